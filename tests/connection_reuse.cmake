# Kept connections against real servers on loopback, through the update job:
# version checks and a delta update over HTTPS to nginx with the shipped site,
# and checks through a proxy that wants a login. POSIX only: the servers are Debian's.
if(WIN32)
  return()
endif()
quorvane_test(test_connection_reuse SOURCES test_connection_reuse.cpp hosting/hosting_servers.cpp
    LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures quorvane_release_signing)
target_include_directories(test_connection_reuse PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hosting)
