// One request of the transport into a file, for bench_download.sh:
// bench_download URL OUT. Exit code 0 when the body was stored.
#include "transfer.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL OUT\n", argv[0]);
        return 2;
    }
    transfer_result result;
    bool ok = transfer_get_to_file(argv[1], argv[2], nullptr, &result);
    if (!ok) fprintf(stderr, "bench_download: %s\n", result.reason);
    return ok ? 0 : 1;
}
