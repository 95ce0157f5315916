# bench_frame: the steady-state cost of one frame of draw_main_screen against Dear
# ImGui's own demo window, in one process; run by bench_frame.sh under a display.
add_executable(bench_frame ${CMAKE_CURRENT_LIST_DIR}/bench_frame.cpp)
target_link_libraries(bench_frame PRIVATE quorvane_ui quorvane_shell PkgConfig::IMGUI PkgConfig::GLFW3 OpenGL::GL)
