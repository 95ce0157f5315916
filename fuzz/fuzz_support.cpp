// Helpers shared by the libFuzzer targets; see fuzz_support.h.
#include "fuzz_support.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

// Gives the fuzz targets one scratch folder per process, file write and read helpers, a quiet
// stderr stream, an aborting invariant report and a folder emptier. The scratch folder is made
// once by mkdtemp and returned as a canonical path. Setup failures abort, so no target runs on an
// input it could not set up.
const std::string& fuzz_scratch_dir()
{
    static const std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvane-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            perror("fuzz: cannot make a scratch folder");
            abort();
        }
        return std::filesystem::canonical(pattern).string();
    }();
    return dir;
}

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    // The size check is needed because fwrite of zero bytes returns 0, which would otherwise count
    // as a failed write for an empty input.
    if (!file || (size > 0 && fwrite(data, 1, size, file) != size) || fclose(file) != 0) {
        perror(("fuzz: cannot write " + path).c_str());
        abort();
    }
}

std::string fuzz_read_file(const std::string& path)
{
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    // A missing file reads as "", the same as an empty one.
    if (!file) return bytes;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    fclose(file);
    return bytes;
}

void fuzz_quiet_log()
{
    FILE* null_stream = fopen("/dev/null", "w");
    if (null_stream) stderr = null_stream;
}

void fuzz_fail(const char* what, long long a, long long b)
{
    dprintf(2, "%s: %s (%lld, %lld)\n", program_invocation_short_name, what, a, b);
    abort();
}

void fuzz_empty_dir(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Owner rwx lets remove_all enter each directory; links are skipped so permissions never
        // act through them.
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    for (const auto& entry : fs::directory_iterator(dir, error)) fs::remove_all(entry.path(), error);
    // Errors only end the loops above; a folder left non-empty is caught here.
    if (!fs::is_empty(dir, error) || error) {
        dprintf(2, "fuzz: cannot empty %s\n", dir.c_str());
        abort();
    }
}
