// Installs one release archive the way the launcher does, in a working directory of
// its own: unpacked into ddata/staging, synced, committed through the install
// journal and moved into rundata, with the manifest and the version record.
// --no-sync leaves out every sync, to measure what syncing costs. Timed against
// Info-ZIP unzip by bench_install.sh.
#include "install_journal.h"
#include "staged_install.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv)
{
    bool sync = !(argc == 4 && strcmp(argv[3], "--no-sync") == 0);
    if (argc != 3 && !(argc == 4 && !sync)) {
        fprintf(stderr, "usage: %s ARCHIVE WORK_DIRECTORY [--no-sync]\n", argv[0]);
        return 2;
    }
    std::string archive = std::filesystem::absolute(argv[1]).string();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(argv[2]) / "ddata", error);
    std::filesystem::current_path(argv[2], error);
    if (error) {
        fprintf(stderr, "cannot work in %s: %s\n", argv[2], error.message().c_str());
        return 2;
    }
    install_set_syncing(sync);
    staged_install_request request = { archive.c_str(), { 1, 0, 0 }, nullptr, nullptr, nullptr, nullptr, nullptr };
    char reason[512] = "";
    if (staged_install_release(&request, reason, sizeof reason) != STAGED_INSTALLED) {
        fprintf(stderr, "install failed: %s\n", reason);
        return 1;
    }
    return 0;
}
