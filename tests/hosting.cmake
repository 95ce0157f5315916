# Hosting a release anywhere: the release tool against real servers started by
# the tests on loopback (nginx with deploy/nginx over http and https, Varnish
# with deploy/varnish, tinyproxy, squid, a scripted Python server). A test whose
# server program is missing is skipped. POSIX only: the servers are Debian's.
if(WIN32)
  return()
endif()
quorvane_test(test_hosting SOURCES test_hosting.cpp hosting/hosting_servers.cpp
    LIBS quorvane_release_fixtures quorvane_release_signing)
add_dependencies(test_hosting quorvane-release)
target_include_directories(test_hosting PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hosting)
target_compile_definitions(test_hosting PRIVATE
    QUORVANE_RELEASE_TOOL="$<TARGET_FILE:quorvane-release>"
    QUORVANE_DEV_SECRET_KEY="${QUORVANE_DEV_SECRET_KEY}")
