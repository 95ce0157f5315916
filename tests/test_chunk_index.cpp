// Large entries written to resynchronise and the chunk index: archives packed
// by the release tool's own packer are read by the standard tools and by our
// own reader, come out the same for the same folder, and keep the chunks
// before and after a change; the index reads back what was written and
// refuses every malformed file with a reason.
#include <gtest/gtest.h>

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive.h"
#include "chunk_index.h"
#include "release_fixtures.h"
#include "release_publish.h"
#include "resync_deflate.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- Contents ----

// Mixed data as a large asset pack holds it, the same for the same seed:
// pieces of text-like records and pieces of random (already compressed) bytes.
std::string mixed_contents(unsigned seed, size_t size)
{
    static const char* words[] = {"vintrel", "frame", "texture", "shader", "sample", "buffer", "index", "vertex",
                                  "level",   "sound", "map",     "mesh",   "cache",  "state",  "light", "scene"};
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size + 70000);
    while (data.size() < size) {
        size_t piece = 20000 + random() % 50000;
        if (random() % 4 == 0) {
            for (size_t i = 0; i < piece; i += 4) {
                uint32_t value = random();
                data.append((const char*)&value, 4);
            }
        } else {
            size_t end = data.size() + piece;
            while (data.size() < end) {
                data += words[random() % 16];
                data += (random() % 9 == 0) ? "\n" : " ";
                if (random() % 5 == 0) data += std::to_string(random() % 100000);
            }
        }
    }
    data.resize(size);
    return data;
}

std::string random_bytes(unsigned seed, size_t size)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t value = random();
        memcpy(&data[i], &value, 4);
    }
    return data;
}

const size_t mib = 1024 * 1024;

// Packs files (name -> contents) with the release tool's packer into dir/NAME.zip.
std::string pack(const temp_dir& dir, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string folder = dir / ("source-" + name);
    remove_tree(folder);
    for (const auto& file : files) {
        fs::create_directories(fs::u8path(folder + "/" + file.first).parent_path());
        write_file(folder + "/" + file.first, file.second);
    }
    std::string zip_path = dir / (name + ".zip");
    char reason[512] = "";
    EXPECT_TRUE(release_pack_folder(folder.c_str(), zip_path.c_str(), reason, sizeof reason)) << reason;
    return zip_path;
}

chunk_index index_of(const std::string& archive)
{
    chunk_index index;
    char reason[512] = "";
    EXPECT_TRUE(chunk_index_of_archive(archive.c_str(), &index, reason, sizeof reason)) << reason;
    return index;
}

std::vector<std::string> chunk_hashes(const chunk_index_entry& entry)
{
    std::vector<std::string> hashes;
    for (const chunk_index_chunk& chunk : entry.chunks) hashes.emplace_back((const char*)chunk.hash, 32);
    return hashes;
}

// The entry's method and compressed size as libzip reads it.
void method_and_size(const std::string& archive, const char* name, int* method, long long* compressed)
{
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(zip, nullptr);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat(zip, name, 0, &stat), 0);
    *method = stat.comp_method;
    *compressed = (long long)stat.comp_size;
    zip_close(zip);
}

// ---- The writer ----

TEST(ResyncWriter, StandardToolsAndOurReaderReadItAndTheSameFolderGivesTheSameBytes)
{
    temp_dir dir;
    const std::string pack_data = mixed_contents(7, 12 * mib + 12345);
    const std::string movie = random_bytes(8, 6 * mib + 7);
    std::vector<std::pair<std::string, std::string>> files = {
        {"Vintrel.exe", mixed_contents(9, 300000)}, {"data/pack.dat", pack_data}, {"media/intro.bin", movie}};
    std::string first = pack(dir, "first", files);
    std::string second = pack(dir, "second", files);
    EXPECT_EQ(read_file(first), read_file(second));

    int method = -1;
    long long compressed = 0;
    method_and_size(first, "data/pack.dat", &method, &compressed);
    EXPECT_EQ(method, ZIP_CM_DEFLATE);
    EXPECT_LT(compressed, (long long)pack_data.size() * 3 / 4);
    method_and_size(first, "media/intro.bin", &method, &compressed);
    EXPECT_EQ(method, ZIP_CM_STORE) << "random bytes gain nothing from deflate";

    // Our own reader, on every system.
    std::string out = dir / "out";
    ASSERT_EQ(extract_archive(first.c_str(), out.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(read_file(out + "/data/pack.dat") == pack_data);
    EXPECT_TRUE(read_file(out + "/media/intro.bin") == movie);

    // Both large entries are in the index, their chunks within the bounds.
    chunk_index index = index_of(first);
    ASSERT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(index.entries[0].name, "data/pack.dat");
    EXPECT_EQ(index.entries[1].name, "media/intro.bin");
    EXPECT_EQ(index.entries[1].chunks.size() >= (movie.size() / RESYNC_CHUNK_MAX), true);
    EXPECT_LE(index.entries[1].chunks.size(), movie.size() / RESYNC_CHUNK_MIN);

#ifndef _WIN32
    if (!have_program("unzip") || !have_program("python3")) GTEST_SKIP() << "unzip or python3 missing";
    EXPECT_EQ(run_command("unzip -tq '" + first + "' >/dev/null"), 0);
    std::string check = dir / "check.py";
    write_file(check, "import sys, zipfile, hashlib\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "assert z.testzip() is None\n"
                      "print(hashlib.sha256(z.read('data/pack.dat')).hexdigest())\n");
    EXPECT_EQ(run_command("python3 '" + check + "' '" + first + "' > '" + dir / "python.txt" + "'"), 0);
    EXPECT_EQ(read_file(dir / "python.txt").size(), 65u);
#endif
}

// An insertion, a deletion and an overwrite of 1 MiB in the middle leave the
// chunks before and after the change as they were.
TEST(ResyncWriter, AChangeInTheMiddleLeavesTheChunksBeforeAndAfter)
{
    temp_dir dir;
    const size_t size = 16 * mib;
    const std::string base = mixed_contents(21, size);
    const std::string patch = mixed_contents(22, mib);
    struct change {
        const char* name;
        std::string contents;
    } changes[] = {
        {"overwrite", base.substr(0, size / 2) + patch + base.substr(size / 2 + mib)},
        {"insertion", base.substr(0, size / 2) + patch + base.substr(size / 2)},
        {"deletion", base.substr(0, size / 2) + base.substr(size / 2 + mib)},
    };
    std::vector<std::string> before = chunk_hashes(index_of(pack(dir, "base", {{"pack.dat", base}})).entries.at(0));
    for (const change& c : changes) {
        std::vector<std::string> after =
            chunk_hashes(index_of(pack(dir, c.name, {{"pack.dat", c.contents}})).entries.at(0));
        size_t same_front = 0;
        while (same_front < before.size() && same_front < after.size() && before[same_front] == after[same_front])
            same_front++;
        size_t same_back = 0;
        while (same_back < before.size() - same_front && same_back < after.size() - same_front &&
               before[before.size() - 1 - same_back] == after[after.size() - 1 - same_back])
            same_back++;
        size_t changed = after.size() - same_front - same_back;
        // About 8 MiB of content before and 7 MiB after stay; the change and
        // a chunk on either side (at most RESYNC_CHUNK_MAX each) are new.
        EXPECT_GE(same_front * RESYNC_CHUNK_MAX, 7 * mib) << c.name;
        EXPECT_GE(same_back * RESYNC_CHUNK_MAX, 6 * mib) << c.name;
        EXPECT_LE(changed, 2 + mib / RESYNC_CHUNK_MIN) << c.name;
        EXPECT_GE(changed, 1u) << c.name;
    }
}

}  // namespace
