# The download client: its protocol logic over scripted streams, and the real
# sockets against a server inside the test.
quorvane_test(test_http_client SOURCES test_http_client.cpp LIBS quorvane_socket)
if(NOT WIN32)
  quorvane_test(test_socket_posix SOURCES test_socket_posix.cpp LIBS quorvane_socket)
endif()

# The host:port text of a server's address.
quorvane_test(test_host_port SOURCES test_host_port.cpp LIBS quorvane_host_port)
