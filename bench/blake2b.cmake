# bench_blake2b: BLAKE2b-512 of a file by libsodium, by libb2 (when its
# development package is installed) and by the launcher's hash thread, run by
# bench_blake2b.sh against coreutils' b2sum.
add_executable(bench_blake2b ${CMAKE_CURRENT_LIST_DIR}/bench_blake2b.cpp)
target_link_libraries(bench_blake2b PRIVATE quorvane_download_resume PkgConfig::SODIUM)
if(NOT WIN32)
  pkg_check_modules(LIBB2 QUIET IMPORTED_TARGET libb2)
  if(LIBB2_FOUND)
    target_link_libraries(bench_blake2b PRIVATE PkgConfig::LIBB2)
    target_compile_definitions(bench_blake2b PRIVATE QUORVANE_BENCH_LIBB2)
  endif()
endif()
