// large_release: writes a release archive with one huge entry of zeros for the
// window tests (the launcher closed in the middle of unpacking it), beside small
// entries read from files. The archive stays about a megabyte per gigabyte.
//   large_release OUT.zip HUGE_NAME MIB [NAME FILE]...
#include "large_zip.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 4 || (argc - 4) % 2 != 0) {
        fprintf(stderr, "usage: %s OUT.zip HUGE_NAME MIB [NAME FILE]...\n", argv[0]);
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> small;
    for (int i = 4; i < argc; i += 2) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        if (!in) {
            fprintf(stderr, "large_release: cannot read %s\n", argv[i + 1]);
            return 2;
        }
        small.emplace_back(argv[i], std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    if (!make_zip_with_zeros(argv[1], small, argv[2], (unsigned int)strtoul(argv[3], nullptr, 10))) {
        fprintf(stderr, "large_release: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
