# The real launcher's window under X (Linux): the longest gap between its buffer
# swaps while update servers make it wait, and Cancel or closing the window in
# the middle of an update. Helpers: swap_gaps (LD_PRELOAD library timing the
# swaps), window_tool (WM_DELETE_WINDOW without a window manager, colours of
# the window read without a server grab),
# slow_server (servers that never answer, never accept, or send slowly) and
# large_release (a release with a gigabyte entry of zeros in a megabyte); the
# cases are run by window/launcher_waits.sh, which bench/bench_frame_gaps.sh runs too.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARGET quorvane-launcher)
  return()
endif()
find_package(X11)
if(NOT X11_FOUND)
  message(STATUS "Window tests: not built (no X11 headers; install libx11-dev)")
  return()
endif()

add_library(swap_gaps SHARED ${CMAKE_CURRENT_SOURCE_DIR}/window/swap_gaps.c)
target_link_libraries(swap_gaps PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(swap_gaps PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/window)
add_executable(window_tool ${CMAKE_CURRENT_SOURCE_DIR}/window/window_tool.c)
target_link_libraries(window_tool PRIVATE X11::X11)
add_executable(slow_server ${CMAKE_CURRENT_SOURCE_DIR}/window/slow_server.cpp)
target_link_libraries(slow_server PRIVATE Threads::Threads)
add_executable(large_release ${CMAKE_CURRENT_SOURCE_DIR}/window/large_release.cpp)
target_link_libraries(large_release PRIVATE quorvane_large_zip)
set_target_properties(window_tool slow_server large_release PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/window)

# Cases that click into the window take screenshots of the whole screen: nothing
# else may draw over it meanwhile.
foreach(case silent tls proxy full drip update cancel close unpack)
  add_test(NAME LauncherWaits.${case}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window/launcher_waits.sh ${case} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(LauncherWaits.${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  if(case MATCHES "update|cancel|close|unpack")
    set_tests_properties(LauncherWaits.${case} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()

# The window left open for 30 s against the shipped nginx site sending
# max-age=10: at most 4 requests for the version record, all on at most 2
# connections (the launcher's own check keeps one of its own).
add_test(NAME LauncherIdle.paced_by_max_age
         COMMAND ${CMAKE_COMMAND} -E env MAX_AGE=10 IDLE_SECONDS=30 MAX_REQUESTS=4 MAX_CONNECTIONS=2
                 ${CMAKE_CURRENT_SOURCE_DIR}/window/launcher_idle.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(LauncherIdle.paced_by_max_age PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# A staged rollout of 10 % that has not reached the installation: with nothing
# installed the Update button is offered and installs; with 1.0.0 installed no
# Update button. The same script runs the Windows launcher under Wine
# (QUORVANE_LAUNCHER, QUORVANE_EMULATOR, QUORVANE_RELEASE_KEY).
foreach(case fresh installed)
  add_test(NAME LauncherRollout.${case}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window/launcher_rollout.sh ${case} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(LauncherRollout.${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
endforeach()

# What the user sees before pressing Update and while it downloads, the welcome
# dialog's keys tapped, and the launcher's own update in the menu bar
# (window/launcher_cost.sh). They type into and click the window: nothing else
# may take the keyboard or draw over it meanwhile.
foreach(case enter escape speed cost-whole cost-delta launcher-update)
  add_test(NAME LauncherCost.${case}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window/launcher_cost.sh ${case} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(LauncherCost.${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
endforeach()
