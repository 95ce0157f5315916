# The transport: replies, redirects, validators, bounds and cancel against a
# scripted server inside the test (portable), and the update server setting.
quorvane_test(test_transfer SOURCES test_transfer.cpp LIBS quorvane_transfer quorvane_release_fixtures)

# Under Wine: the Windows tool's update over https (Schannel) and through a
# proxy, against nginx and tinyproxy on the Linux side.
if(WIN32 AND CMAKE_HOST_UNIX AND TARGET demo-release)
  add_test(NAME WindowsHosting.HttpsAndProxy
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hosting/windows_hosting.sh $<TARGET_FILE:quorvane-release>
                   ${CMAKE_BINARY_DIR}/demo/release)
  set_tests_properties(WindowsHosting.HttpsAndProxy PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
