# The delta update benchmark: bench_delta plans and assembles one update, run by bench_delta.sh.
add_executable(bench_delta ${CMAKE_CURRENT_LIST_DIR}/bench_delta.cpp)
target_link_libraries(bench_delta PRIVATE quorvane_zip_delta)
