if(WIN32)
  # The stand-in that _spawnl and ShellExecuteA reach in the Windows platform tests.
  add_executable(test_stand_in support/stand_in.cpp)
  quorvane_test(test_platform_win32 SOURCES test_platform_win32.cpp LIBS quorvane_platform)
  add_dependencies(test_platform_win32 test_stand_in)
  target_compile_definitions(test_platform_win32 PRIVATE QUORVANE_STAND_IN="$<TARGET_FILE:test_stand_in>")
  # The system proxy tests change the user's Internet Settings, which every
  # program of the Wine prefix reads: nothing else runs beside them.
  add_executable(test_system_proxy test_system_proxy.cpp)
  target_link_libraries(test_system_proxy PRIVATE quorvane_platform quorvane_test_support GTest::gtest Threads::Threads)
  gtest_discover_tests(test_system_proxy DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
else()
  quorvane_test(test_platform SOURCES test_platform.cpp LIBS quorvane_platform)
endif()
