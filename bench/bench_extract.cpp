// Unpacks one zip archive into a directory with extract_archive, as the launcher does
// (without its per-entry print). Timed against Info-ZIP unzip by bench_extract.sh.
#include "archive.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    return extract_archive(argv[1], argv[2], nullptr, nullptr) == 0 ? 0 : 1;
}
