# bench_check: version check cycles against bare TCP GETs of the same resource,
# interleaved in one process; run by bench_check.sh against the reference server.
add_executable(bench_check ${CMAKE_CURRENT_LIST_DIR}/bench_check.cpp)
target_link_libraries(bench_check PRIVATE quorvane_version_control)
