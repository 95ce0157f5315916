# The download client: its protocol logic over scripted streams, and the real
# sockets against a server inside the test.
quorvane_test(test_http_client SOURCES test_http_client.cpp LIBS quorvane_socket)
if(NOT WIN32)
  quorvane_test(test_socket_posix SOURCES test_socket_posix.cpp LIBS quorvane_socket)
  # Again where localhost names ::1 and 127.0.0.1, so a name's addresses are tried in turn.
  add_test(NAME two_address_localhost.socket_posix
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_with_two_address_localhost.sh $<TARGET_FILE:test_socket_posix>
                   --gtest_filter=SocketPosix.NameWithSeveralAddressesIsTriedAddressByAddress:SocketPosix.AddressThatDoesNotAnswerLeavesTimeForTheNext)
  set_tests_properties(two_address_localhost.socket_posix PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()

# The host:port text of a server's address.
quorvane_test(test_host_port SOURCES test_host_port.cpp LIBS quorvane_host_port)
