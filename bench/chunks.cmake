# Large entries written to resynchronise: bench_chunks packs a folder that way
# and plainly and times both, run by bench_chunks.sh with delta-report.
add_executable(bench_chunks ${CMAKE_CURRENT_LIST_DIR}/bench_chunks.cpp)
target_link_libraries(bench_chunks PRIVATE quorvane_release_publish quorvane_chunk_index PkgConfig::LIBZIP)
