// Installs one release archive the way the launcher does, in a working directory of
// its own: unpacked into ddata/staging, synced, committed through the install
// journal and moved into rundata, with the manifest and the version record.
// --no-sync leaves out every sync, to measure what syncing costs. --version names
// the version installed (1.0.0 when not given), so that a second run in the same
// folder installs an update over the first, as the launcher does. Timed against
// Info-ZIP unzip by bench_install.sh and against plain renames by bench_journal.sh.
#include "install_journal.h"
#include "staged_install.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    bool sync = true;
    version_record version = {1, 0, 0};
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; i++) {
        if (strcmp(argv[i], "--no-sync") == 0)
            sync = false;
        else if (strcmp(argv[i], "--version") == 0 && i + 1 < argc && version_parse(argv[i + 1], &version))
            i++;
        else
            usage = true;
    }
    if (usage) {
        fprintf(stderr, "usage: %s ARCHIVE WORK_DIRECTORY [--no-sync] [--version X.Y.Z]\n", argv[0]);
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
    staged_install_request request = {archive.c_str(), version, nullptr, nullptr,
                                      nullptr,         nullptr, nullptr, DATA_INSTALL_FOLDER};
    char reason[512] = "";
    if (staged_install_release(&request, reason, sizeof reason) != STAGED_INSTALLED) {
        fprintf(stderr, "install failed: %s\n", reason);
        return 1;
    }
    return 0;
}
