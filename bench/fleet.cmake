# The fleet simulation: bench_fleet runs many launchers' version checks (the
# update job's own, paced by update_pace) against one server; run by
# bench_fleet.sh in front of Varnish and nginx. A benchmark, not a test.
add_executable(bench_fleet ${CMAKE_CURRENT_LIST_DIR}/bench_fleet.cpp)
target_link_libraries(bench_fleet PRIVATE quorvane_version_control Threads::Threads)
