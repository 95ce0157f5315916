// BLAKE2b-512 of a file with one named implementation, for bench_blake2b.sh:
//   bench_blake2b sodium FILE    libsodium's crypto_generichash, the file read in 1 MiB pieces
//   bench_blake2b libb2 FILE     libb2's blake2b (built only when libb2 is found)
//   bench_blake2b stream FILE    the launcher's hash thread (stream_hash), fed from this
//                                thread in 512 KiB pieces as the download feeds it
// Prints the hash in lower-case hex, as b2sum does; exit 1 when it cannot.
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#if defined(QUORVANE_BENCH_LIBB2)
#include <blake2.h>
#endif

#include "stream_hash.h"

static void print_hex(const unsigned char* hash, size_t count)
{
    for (size_t i = 0; i < count; i++) printf("%02x", hash[i]);
    printf("\n");
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s sodium|libb2|stream FILE\n", argv[0]);
        return 2;
    }
    FILE* file = fopen(argv[2], "rb");
    if (file == nullptr || sodium_init() < 0) {
        fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    unsigned char hash[64];
    const char* how = argv[1];
    if (strcmp(how, "sodium") == 0) {
        std::vector<unsigned char> buffer(1 << 20);
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, sizeof hash);
        size_t got;
        while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0)
            crypto_generichash_update(&state, buffer.data(), got);
        crypto_generichash_final(&state, hash, sizeof hash);
#if defined(QUORVANE_BENCH_LIBB2)
    } else if (strcmp(how, "libb2") == 0) {
        std::vector<unsigned char> buffer(1 << 20);
        blake2b_state state;
        blake2b_init(&state, sizeof hash);
        size_t got;
        while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0) blake2b_update(&state, buffer.data(), got);
        blake2b_final(&state, hash, sizeof hash);
#endif
    } else if (strcmp(how, "stream") == 0) {
        std::vector<unsigned char> buffer(STREAM_HASH_BUFFER_BYTES);
        stream_hash* hasher = stream_hash_start();
        size_t got;
        while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0)
            if (!stream_hash_feed(hasher, buffer.data(), got)) return 1;
        bool ok = stream_hash_finish(hasher, hash, nullptr);
        stream_hash_stop(hasher);
        if (!ok) return 1;
    } else {
        fprintf(stderr, "%s: no such implementation here\n", how);
        return 2;
    }
    fclose(file);
    print_hex(hash, sizeof hash);
    return 0;
}
