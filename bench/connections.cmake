# bench_connections: version check cycles over HTTPS on a kept connection
# against the same cycles on a new connection each; run by bench_connections.sh.
add_executable(bench_connections ${CMAKE_CURRENT_LIST_DIR}/bench_connections.cpp)
target_link_libraries(bench_connections PRIVATE quorvane_version_control quorvane_transfer)
