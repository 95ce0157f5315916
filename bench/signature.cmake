# bench_signature_hash: the hashing part of the release signature check alone
# (end record, streamed BLAKE2b-512 of the signed message), run by bench_signature.sh.
add_executable(bench_signature_hash ${CMAKE_CURRENT_LIST_DIR}/bench_signature_hash.cpp)
target_link_libraries(bench_signature_hash PRIVATE quorvane_release_signature)
