# The download client: its protocol logic over scripted streams, and the real
# sockets against a server inside the test.
quorvane_test(test_http_client SOURCES test_http_client.cpp LIBS quorvane_socket)
quorvane_test(test_socket SOURCES test_socket.cpp LIBS quorvane_socket)
