// Packing a folder with large files two ways and timing both: as the release
// tool packs it (large entries written to resynchronise, and the chunk index
// found in the archive as publish does) and plainly (every entry deflated at
// level 9 in one stream, as the tool packed before). Prints "name value"
// lines for bench_chunks.sh. Exit 1 when packing fails, 2 on usage.
//   bench_chunks FOLDER WORK_DIR
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "chunk_index.h"
#include "release_publish.h"

namespace fs = std::filesystem;

static double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every file of folder deflated at level 9 by libzip, sorted by name.
static bool pack_plainly(const std::string& folder, const std::string& zip_path)
{
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) names.push_back(fs::relative(item.path(), folder).generic_string());
    std::sort(names.begin(), names.end());
    int error = 0;
    zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) return false;
    for (const std::string& name : names) {
        zip_source_t* source = zip_source_file(archive, (folder + "/" + name).c_str(), 0, -1);
        zip_int64_t index = source != nullptr ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 || zip_set_file_compression(archive, (zip_uint64_t)index, ZIP_CM_DEFLATE, 9) != 0) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_chunks FOLDER WORK_DIR\n");
        return 2;
    }
    const std::string folder = argv[1], work = argv[2];
    const std::string plain = work + "/plain.zip", resync = work + "/resync.zip";

    auto start = std::chrono::steady_clock::now();
    if (!pack_plainly(folder, plain)) {
        fprintf(stderr, "bench_chunks: cannot pack %s plainly\n", folder.c_str());
        return 1;
    }
    double plain_seconds = seconds_since(start);

    start = std::chrono::steady_clock::now();
    char reason[512] = "";
    chunk_index index;
    std::string index_bytes;
    if (!release_pack_folder(folder.c_str(), resync.c_str(), reason, sizeof reason) ||
        !chunk_index_of_archive(resync.c_str(), &index, reason, sizeof reason) ||
        !chunk_index_write(index, &index_bytes)) {
        fprintf(stderr, "bench_chunks: %s\n", reason);
        return 1;
    }
    double resync_seconds = seconds_since(start);
    size_t chunks = 0;
    for (const chunk_index_entry& entry : index.entries) chunks += entry.chunks.size();

    printf("plain_bytes %lld\n", (long long)fs::file_size(plain));
    printf("resync_bytes %lld\n", (long long)fs::file_size(resync));
    printf("plain_seconds %.3f\n", plain_seconds);
    printf("resync_seconds %.3f\n", resync_seconds);
    printf("index_bytes %zu\n", index_bytes.size());
    printf("chunks %zu\n", chunks);
    fs::remove(plain);
    fs::remove(resync);
    return 0;
}
