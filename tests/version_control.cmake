# Version check and update, against the reference update server on a thread.
add_library(quorvane_release_fixtures STATIC release_fixtures.cpp)
target_link_libraries(quorvane_release_fixtures PUBLIC
    quorvane_release_signing quorvane_release_server quorvane_test_support PkgConfig::LIBZIP Threads::Threads)
target_include_directories(quorvane_release_fixtures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

quorvane_test(test_version_control SOURCES test_version_control.cpp
    LIBS quorvane_version_control quorvane_release_fixtures)
quorvane_test(test_tampering SOURCES test_tampering.cpp LIBS quorvane_version_control quorvane_release_fixtures)
quorvane_test(test_soak SOURCES test_soak.cpp LIBS quorvane_version_control quorvane_release_fixtures)
