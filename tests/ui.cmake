# The launcher's interface: pure checks and real OpenGL frames under a display
# (scripts/test.sh provides Xvfb); the GUI tests skip when there is none.
add_library(quorvane_gui_harness STATIC support/gui_harness.cpp)
target_include_directories(quorvane_gui_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(quorvane_gui_harness PUBLIC quorvane_ui quorvane_shell quorvane_version_control
                      PkgConfig::IMGUI PkgConfig::GLFW3 OpenGL::GL)

foreach(part layout actions versions)
  quorvane_test(test_ui_${part} SOURCES test_ui_${part}.cpp
                LIBS quorvane_gui_harness quorvane_ui quorvane_config quorvane_test_support)
endforeach()

# The download's speed and time left: pure, no display needed.
quorvane_test(test_ui_download_rate SOURCES test_ui_download_rate.cpp LIBS quorvane_ui)
