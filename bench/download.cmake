# bench_download: one request cycle of the download client (socket_init,
# socket_connect, fetch_to_file, socket_close), run by bench_download.sh.
add_executable(bench_download ${CMAKE_CURRENT_SOURCE_DIR}/bench_download.cpp)
target_link_libraries(bench_download PRIVATE quorvane_socket)
