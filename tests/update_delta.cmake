# The whole update through the update job against real servers on loopback:
# resuming a cut download (the cutting range server), deltas from the kept
# archive against nginx with the shipped site, the fall-backs to the whole
# download (Python's http.server, a tampered kept archive, no kept archive),
# a trickling server and a short resumed reply, and Cancel or closing in the
# middle of a delta. The test program is POSIX only: the servers are Debian's.
# Under Wine: the Windows tool's delta of a large entry by its chunks, against
# nginx on the Linux side.
if(WIN32 AND CMAKE_HOST_UNIX)
  add_test(NAME WindowsChunkDelta
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hosting/windows_chunk_delta.sh $<TARGET_FILE:quorvane-release>
                   ${CMAKE_BINARY_DIR}/release-key/dev.key)
  set_tests_properties(WindowsChunkDelta PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
if(WIN32)
  return()
endif()
quorvane_test(test_update_delta SOURCES test_update_delta.cpp hosting/hosting_servers.cpp
    LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures quorvane_release_signing)
target_include_directories(test_update_delta PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hosting)
