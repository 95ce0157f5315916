# quorvane-release stats: reading access logs (both platforms), and on POSIX the
# figures of a fleet of the tool against real nginx, Apache and Varnish.
quorvane_test(test_release_stats SOURCES test_release_stats.cpp LIBS quorvane_release_stats)

if(NOT WIN32)
  add_test(NAME ReleaseStats.AdoptionFleet
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hosting/adoption_fleet.sh $<TARGET_FILE:quorvane-release>
                   "${QUORVANE_DEV_SECRET_KEY}")
  set_tests_properties(ReleaseStats.AdoptionFleet PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
