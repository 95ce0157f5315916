# Version check and update, against the reference update server on a thread.
add_library(quorvane_release_fixtures STATIC release_fixtures.cpp)
target_link_libraries(quorvane_release_fixtures PUBLIC
    quorvane_release_signing quorvane_release_publish quorvane_release_server quorvane_test_support PkgConfig::LIBZIP Threads::Threads)
target_include_directories(quorvane_release_fixtures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

quorvane_test(test_version_control SOURCES test_version_control.cpp
    LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures)
quorvane_test(test_tampering SOURCES test_tampering.cpp LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures)

# Crash-safe installs: the kill table (the test program starts itself again as
# the child that is killed), files that cannot be moved, stale files, Cancel.
quorvane_test(test_install SOURCES test_install.cpp
    LIBS quorvane_version_control quorvane_release_fixtures quorvane_large_zip PkgConfig::LIBZIP)
if(WIN32 AND TARGET vintrel-demo)
  # The demo Vintrel runs from rundata while an update tries to replace it.
  add_dependencies(test_install vintrel-demo)
  target_compile_definitions(test_install PRIVATE QUORVANE_DEMO_VINTREL="$<TARGET_FILE:vintrel-demo>")
endif()

# The update road against misbehaving servers, broken archives and installations
# in the way; its scripted server, links and modes are POSIX's.
if(UNIX)
  quorvane_test(test_update_faults SOURCES test_update_faults.cpp
      LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures PkgConfig::LIBZIP)

  # The permission faults again as an unprivileged user (CI runs as root, which ignores modes).
  add_test(NAME unprivileged.update_faults
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_unprivileged.sh $<TARGET_FILE:test_update_faults>)
  add_test(NAME unprivileged.archive
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_unprivileged.sh $<TARGET_FILE:test_archive>)
  add_test(NAME unprivileged.install_obstructed
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_unprivileged.sh $<TARGET_FILE:test_install>
                   --gtest_filter=install_obstructed.*)
  set_tests_properties(unprivileged.update_faults unprivileged.archive unprivileged.install_obstructed
                       PROPERTIES TIMEOUT 300)
endif()

# Descriptors and memory are counted in /proc/self.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  quorvane_test(test_soak SOURCES test_soak.cpp LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures)
endif()

# When the next check may start after each kind of reply: pure, no server.
quorvane_test(test_update_pace SOURCES test_update_pace.cpp LIBS quorvane_version_control)
