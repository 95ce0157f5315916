# bench_download: one request of the transport into a file (transfer_get_to_file),
# run by bench_download.sh.
add_executable(bench_download ${CMAKE_CURRENT_SOURCE_DIR}/bench_download.cpp)
target_link_libraries(bench_download PRIVATE quorvane_transfer)
