// The hashing part of the release signature check alone, for bench_signature.sh:
// finds the end record and streams BLAKE2b-512 (libsodium) over the signed message.
//   bench_signature_hash ARCHIVE      prints the hash in hex; exit 1 when it cannot
#include <sodium.h>

#include <cstdio>

#include "release_signature.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    zip_end_record record;
    char reason[RELEASE_REASON_BYTES];
    unsigned char hash[RELEASE_HASH_BYTES];
    if (file == nullptr || !release_find_end_record(file, &record, reason, sizeof reason) ||
        !release_hash_unsigned_archive(file, &record, hash)) {
        fprintf(stderr, "cannot hash %s\n", argv[1]);
        return 1;
    }
    fclose(file);
    char hex[2 * RELEASE_HASH_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    printf("%s\n", hex);
    return 0;
}
