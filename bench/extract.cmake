# The archive extraction benchmark: bench_extract unpacks one archive, timed by bench_extract.sh.
add_executable(bench_extract ${CMAKE_CURRENT_LIST_DIR}/bench_extract.cpp)
target_link_libraries(bench_extract PRIVATE quorvane_archive)
