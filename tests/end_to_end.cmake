# On Windows the same walk is scripts/windows-smoke.sh, under Wine.
if(TARGET quorvane-launcher AND TARGET demo-release AND NOT WIN32)
  add_test(NAME EndToEnd.DemoUpdateAndLaunch
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_end_to_end.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(EndToEnd.DemoUpdateAndLaunch PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 RUN_SERIAL TRUE)
endif()

# The launcher's own update refused: the menu bar says so (the real window).
if(TARGET quorvane-launcher AND TARGET quorvane-release AND NOT WIN32)
  add_test(NAME EndToEnd.LauncherUpdateFailureShowsInTheMenuBar
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_launcher_update_failure.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(EndToEnd.LauncherUpdateFailureShowsInTheMenuBar
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
endif()
