# Range requests of the transport against real servers on loopback: resuming a
# cut download (a scripted cutting server, nginx, Python's http.server without
# Range support) and the ranged fetch of a delta (nginx's multipart/byteranges).
# POSIX only: the servers are Debian's.
if(WIN32)
  return()
endif()
quorvane_test(test_transfer_ranges SOURCES test_transfer_ranges.cpp hosting/hosting_servers.cpp
    LIBS quorvane_transfer quorvane_release_fixtures quorvane_release_signing)
target_include_directories(test_transfer_ranges PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hosting)
