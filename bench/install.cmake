# The install benchmark: bench_install installs one release as the launcher does
# (journal and syncing), timed by bench_install.sh.
add_executable(bench_install ${CMAKE_CURRENT_LIST_DIR}/bench_install.cpp)
target_link_libraries(bench_install PRIVATE quorvane_version_control)
