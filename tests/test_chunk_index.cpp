// Large entries written to resynchronise and the chunk index: archives packed
// by the release tool's own packer are read by the standard tools and by our
// own reader, come out the same for the same folder, and keep the chunks
// before and after a change; the index reads back what was written and
// refuses every malformed file with a reason.
#include <gtest/gtest.h>

#include <sodium.h>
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
#include "release_delta_report.h"
#include "release_fixtures.h"
#include "release_publish.h"
#include "resync_deflate.h"
#include "signed_record.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- Contents ----

std::string random_bytes(unsigned seed, size_t size)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        // std::mt19937 yields 32-bit values, copied four bytes at a time. The last size % 4 bytes
        // stay zero: for 6 MiB + 7 the final 3 bytes are zero.
        uint32_t value = random();
        memcpy(&data[i], &value, 4);
    }
    // The same seed always gives the same bytes, which the same-folder-same-bytes test depends on.
    return data;
}

const size_t mib = 1024 * 1024;

void write_with_folders(const std::string& path, const std::string& bytes)
{
    // u8path keeps non-ASCII paths intact on Windows; every missing parent folder is created
    // before the write.
    fs::create_directories(fs::u8path(path).parent_path());
    write_file(path, bytes);
}

// Packs files (name -> contents) with the release tool's packer into dir/NAME.zip.
std::string pack(const temp_dir& dir, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string folder = dir / ("source-" + name);
    // Removing the folder first keeps files from an earlier pack under the same name from being
    // packed again.
    remove_tree(folder);
    for (const auto& file : files) {
        fs::create_directories(fs::u8path(folder + "/" + file.first).parent_path());
        write_file(folder + "/" + file.first, file.second);
    }
    std::string zip_path = dir / (name + ".zip");
    char reason[512] = "";
    // EXPECT rather than ASSERT, because this helper returns a value. The path is returned even
    // when packing fails, and later reads then fail visibly.
    EXPECT_TRUE(release_pack_folder(folder.c_str(), zip_path.c_str(), reason, sizeof reason)) << reason;
    return zip_path;
}

chunk_index index_of(const std::string& archive)
{
    chunk_index index;
    char reason[512] = "";
    // On failure the test is marked failed and an empty index is returned.
    EXPECT_TRUE(chunk_index_of_archive(archive.c_str(), &index, reason, sizeof reason)) << reason;
    return index;
}

std::vector<std::string> chunk_hashes(const chunk_index_entry& entry)
{
    std::vector<std::string> hashes;
    // Each 32-byte hash becomes a std::string, so whole chunk lists can be compared with ==.
    for (const chunk_index_chunk& chunk : entry.chunks) hashes.emplace_back((const char*)chunk.hash, 32);
    return hashes;
}

// The entry's method and compressed size as libzip reads it.
void method_and_size(const std::string& archive, const char* name, int* method, long long* compressed)
{
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
    // ASSERT inside a void helper returns only from the helper; the caller then sees method and
    // compressed unchanged.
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
    // A bit over 12 MiB of compressible bytes and 6 MiB of random bytes. These two files go into
    // the index, while the 300000-byte program stays out.
    const std::string pack_data = test_mixed_bytes(7, 12 * mib + 12345);
    const std::string movie = random_bytes(8, 6 * mib + 7);
    std::vector<std::pair<std::string, std::string>> files = {
        {"Vintrel.exe", test_mixed_bytes(9, 300000)}, {"data/pack.dat", pack_data}, {"media/intro.bin", movie}};
    std::string first = pack(dir, "first", files);
    std::string second = pack(dir, "second", files);
    // Packing the same folder twice must give identical archives, byte for byte.
    EXPECT_EQ(read_file(first), read_file(second));

    int method = -1;
    long long compressed = 0;
    method_and_size(first, "data/pack.dat", &method, &compressed);
    EXPECT_EQ(method, ZIP_CM_DEFLATE);
    // Deflate must save at least a quarter of the roughly 12 MiB.
    EXPECT_LT(compressed, (long long)pack_data.size() * 3 / 4);
    method_and_size(first, "media/intro.bin", &method, &compressed);
    EXPECT_EQ(method, ZIP_CM_STORE) << "random bytes gain nothing from deflate";

    // Our own reader, on every system.
    std::string out = dir / "out";
    // The two null arguments are passed for the extractor's remaining parameters.
    ASSERT_EQ(extract_archive(first.c_str(), out.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(read_file(out + "/data/pack.dat") == pack_data);
    EXPECT_TRUE(read_file(out + "/media/intro.bin") == movie);

    // Both large entries are in the index, their chunks within the bounds.
    chunk_index index = index_of(first);
    // Only the two large entries are indexed, in archive order; Vintrel.exe is absent.
    ASSERT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(index.entries[0].name, "data/pack.dat");
    EXPECT_EQ(index.entries[1].name, "media/intro.bin");
    // A bound on the chunk count: at least the entry size over RESYNC_CHUNK_MAX, at most the entry
    // size over RESYNC_CHUNK_MIN.
    EXPECT_EQ(index.entries[1].chunks.size() >= (movie.size() / RESYNC_CHUNK_MAX), true);
    EXPECT_LE(index.entries[1].chunks.size(), movie.size() / RESYNC_CHUNK_MIN);

#ifndef _WIN32
    // GTEST_SKIP here skips only the outside-tool checks; everything above has already run.
    if (!have_program("unzip") || !have_program("python3")) GTEST_SKIP() << "unzip or python3 missing";
    EXPECT_EQ(run_command("unzip -tq '" + first + "' >/dev/null"), 0);
    std::string check = dir / "check.py";
    write_file(check, "import sys, zipfile, hashlib\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "assert z.testzip() is None\n"
                      "print(hashlib.sha256(z.read('data/pack.dat')).hexdigest())\n");
    EXPECT_EQ(run_command("python3 '" + check + "' '" + first + "' > '" + dir / "python.txt" + "'"), 0);
    // A SHA-256 hex digest is 64 characters, plus the newline print adds.
    EXPECT_EQ(read_file(dir / "python.txt").size(), 65u);
#endif
}

// An insertion, a deletion and an overwrite of 1 MiB in the middle leave the
// chunks before and after the change as they were: in compressed bytes, the
// chunks up to the change (half the entry) and after it (a third) are the
// same, and what changed is about the 1 MiB and a chunk on either side.
TEST(ResyncWriter, AChangeInTheMiddleLeavesTheChunksBeforeAndAfter)
{
    temp_dir dir;
    // Every change happens at size / 2, that is at 6 MiB into 12 MiB.
    const size_t size = 12 * mib;
    const std::string base = test_mixed_bytes(21, size);
    const std::string patch = test_mixed_bytes(22, mib);
    struct change {
        const char* name;
        std::string contents;
    } changes[] = {
        {"overwrite", base.substr(0, size / 2) + patch + base.substr(size / 2 + mib)},
        {"insertion", base.substr(0, size / 2) + patch + base.substr(size / 2)},
        {"deletion", base.substr(0, size / 2) + base.substr(size / 2 + mib)},
    };
    // The chunk hashes of the unchanged entry, which each change is measured against.
    chunk_index_entry before = index_of(pack(dir, "base", {{"pack.dat", base}})).entries.at(0);
    std::vector<std::string> old_hashes = chunk_hashes(before);
    for (const change& c : changes) {
        chunk_index_entry after = index_of(pack(dir, c.name, {{"pack.dat", c.contents}})).entries.at(0);
        std::vector<std::string> new_hashes = chunk_hashes(after);
        size_t front = 0;
        long long front_bytes = 0, back_bytes = 0;
        // Walks forward while the old and new hash lists agree, adding up the new chunks'
        // compressed lengths.
        while (front < old_hashes.size() && front < new_hashes.size() && old_hashes[front] == new_hashes[front])
            front_bytes += after.chunks[front++].length;
        size_t back = 0;
        // Walks back from both ends while hashes agree. The bound stops it before the chunks the
        // front walk already matched.
        while (back < old_hashes.size() - front && back < new_hashes.size() - front &&
               old_hashes[old_hashes.size() - 1 - back] == new_hashes[new_hashes.size() - 1 - back])
            back_bytes += after.chunks[new_hashes.size() - 1 - ++back].length;
        // Whatever neither walk matched counts as changed, in compressed bytes of the new entry.
        long long changed = after.data_length - front_bytes - back_bytes;
        // The change starts halfway, so the front match must reach 40%. Behind the change about
        // half remains, but only 25% is required, which leaves room for a chunk on either side.
        EXPECT_GE(front_bytes, after.data_length * 40 / 100) << c.name;
        EXPECT_GE(back_bytes, after.data_length * 25 / 100) << c.name;
        EXPECT_LE(changed, after.data_length * 30 / 100) << c.name;
        EXPECT_GT(changed, 0) << c.name;
    }
}

// ---- The index file ----

chunk_index sample_index()
{
    chunk_index index;
    // Offset 100 stands for the bytes before the first entry's data.
    long long offset = 100;
    for (int e = 0; e < 2; e++) {
        chunk_index_entry entry;
        entry.name = e == 0 ? "data/pack.dat" : "media/intro.bin";
        entry.data_offset = offset;
        for (int c = 0; c < 3; c++) {
            chunk_index_chunk chunk = {};
            chunk.offset = offset;
            // Lengths 70000 to 70002 in entry 0 sum to 210003, and 71000 to 71002 in entry 1 to
            // 213003. Chunks follow one another without gaps.
            chunk.length = 70000 + e * 1000 + c;
            // Each chunk gets its own byte pattern, so a hash read back from the wrong chunk shows
            // up.
            for (size_t i = 0; i < sizeof chunk.hash; i++) chunk.hash[i] = (unsigned char)(e * 64 + c * 8 + i);
            entry.chunks.push_back(chunk);
            offset += chunk.length;
        }
        entry.data_length = offset - entry.data_offset;
        index.entries.push_back(entry);
        // Entry 0 ends at 100 + 210003 = 210103, so entry 1's data starts at 210603.
        offset += 500;  // the next entry's local header
    }
    return index;
}

void put_le(std::string* bytes, size_t at, uint64_t value, int count)
{
    // Little-endian: value 0x0102 with count 2 writes 0x02 and then 0x01 at position at.
    for (int i = 0; i < count; i++) (*bytes)[at + (size_t)i] = (char)((value >> (8 * i)) & 0xFF);
}

TEST(ChunkIndexFile, ReadsBackWhatIsWrittenAndRefusesEveryMalformedFileWithAReason)
{
    const chunk_index index = sample_index();
    std::string good;
    ASSERT_TRUE(chunk_index_write(index, &good));
    // 16 header bytes; per entry 2 + name + 20, then 36 per chunk.
    ASSERT_EQ(good.size(), 16u + (22 + 13 + 3 * 36) + (22 + 15 + 3 * 36));
    chunk_index read;
    char reason[256] = "";
    ASSERT_TRUE(chunk_index_parse((const unsigned char*)good.data(), good.size(), &read, reason, sizeof reason))
        << reason;
    ASSERT_EQ(read.entries.size(), 2u);
    for (size_t e = 0; e < 2; e++) {
        EXPECT_EQ(read.entries[e].name, index.entries[e].name);
        EXPECT_EQ(read.entries[e].data_offset, index.entries[e].data_offset);
        EXPECT_EQ(read.entries[e].data_length, index.entries[e].data_length);
        ASSERT_EQ(read.entries[e].chunks.size(), 3u);
        for (size_t c = 0; c < 3; c++) {
            EXPECT_EQ(read.entries[e].chunks[c].offset, index.entries[e].chunks[c].offset);
            EXPECT_EQ(read.entries[e].chunks[c].length, index.entries[e].chunks[c].length);
            EXPECT_EQ(memcmp(read.entries[e].chunks[c].hash, index.entries[e].chunks[c].hash, 32), 0);
        }
    }

    // From the layout: 8 bytes of magic, a version at 8, the entry count at 12, then the first
    // entry's 2-byte name length at 16.
    const size_t entry1 = 16;               // first entry's name length
    // fixed1 is 31: data offset at 31, data length at 39 and chunk count at 47, each as wide as
    // put_le writes below.
    const size_t fixed1 = entry1 + 2 + 13;  // its data offset, data length, chunk count
    const size_t chunk1 = fixed1 + 20;      // its first chunk's length
    // entry2 is 51 + 108 = 159, and fixed2 is 176, where entry 1's data offset begins.
    const size_t entry2 = chunk1 + 3 * 36;  // the second entry
    const size_t fixed2 = entry2 + 2 + 15;
    // Each case patches one little-endian field of a fresh copy of the good bytes.
    auto changed = [&](size_t at, uint64_t value, int count) {
        std::string bytes = good;
        put_le(&bytes, at, value, count);
        return bytes;
    };
    struct {
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"", "no magic"},
        {"QVCHUNK", "no magic"},
        {changed(0, 'X', 1), "no magic"},
        {changed(8, 2, 4), "version 2"},
        {changed(12, 10, 4), "10 entries do not fit"},
        {changed(12, 0xFFFFFFFFu, 4), "entries do not fit"},
        {changed(12, 1, 4), "bytes after the last entry"},
        {good + "x", "bytes after the last entry"},
        {changed(entry1, 0, 2), "has no name"},
        {changed(entry1, 0xFFFF, 2), "is cut short"},
        {changed(fixed1, 1LL << 51, 8), "past any archive's size"},
        {changed(fixed1 + 8, (1LL << 50) - 50, 8), "past any archive's size"},
        {changed(fixed1 + 16, 0, 4), "has no chunks"},
        {changed(fixed1 + 16, 8, 4), "counts 8 chunks that the bytes do not hold"},
        {changed(fixed1 + 16, 0xFFFFFFFFu, 4), "chunks that the bytes do not hold"},
        {changed(fixed1 + 16, 2, 4), "cover"},
        {changed(chunk1, 0, 4), "a chunk of 0 bytes"},
        {changed(chunk1, (64LL << 20) + 1, 4), "a chunk of"},
        {changed(chunk1, 70004, 4), "run past"},
        {changed(chunk1, 69999, 4), "cover 210002 of its 210003"},
        {changed(fixed1 + 8, 210004, 8), "cover 210003 of its 210004"},
        {changed(fixed2, 100 + 210003 - 1, 8), "overlaps or comes before"},
        {changed(fixed2, 50, 8), "overlaps or comes before"},
    };
    for (const auto& c : cases) {
        chunk_index parsed;
        // Seeding one entry checks that a refused parse leaves the output empty, not half-filled.
        parsed.entries.resize(1);
        char why[256] = "";
        EXPECT_FALSE(chunk_index_parse((const unsigned char*)c.bytes.data(), c.bytes.size(), &parsed, why, sizeof why))
            << c.reason;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.reason << " gave: " << why;
        EXPECT_TRUE(parsed.entries.empty()) << c.reason;
    }
    // Every shorter file is refused too, whatever byte it ends on.
    for (size_t length = 0; length < good.size(); length++) {
        chunk_index parsed;
        EXPECT_FALSE(chunk_index_parse((const unsigned char*)good.data(), length, &parsed, reason, sizeof reason))
            << length;
    }
    // What the parser would refuse is not written either.
    chunk_index overlapping = index;
    // Entry 1 moved to 210003 starts inside entry 0, which ends at 210103.
    overlapping.entries[1].data_offset -= 600;
    std::string bytes;
    EXPECT_FALSE(chunk_index_write(overlapping, &bytes));
    chunk_index gap = index;
    // The file stores no chunk offsets, so a gap could not be read back. The writer must refuse
    // it.
    gap.entries[0].chunks[1].offset += 1;
    EXPECT_FALSE(chunk_index_write(gap, &bytes));
}

// ---- Publish ----

struct published {
    // The publisher's return code, 0 on success, along with its report and its reason text.
    int status;
    publish_report report;
    std::string reason;
};

published publish_folder(const std::string& site, const std::string& folder, const char* version)
{
    publish_options options = {};
    // options keeps pointers into folder and site, which outlive the call because both are the
    // caller's.
    options.source = folder.c_str();
    EXPECT_TRUE(version_parse(version, &options.version));
    options.site_dir = site.c_str();
    options.app = RELEASE_APP_NAME;
    options.channel = "stable";
    options.expires_in_days = 14;
    options.rollout = 100;
    // A fixed clock makes expiry in the signed record independent of when the test runs.
    options.now = 1700000000;
    // Static, so every publish in this process signs with one key generated on first use, and the
    // site's releases share a signer.
    static temp_dir keys;
    static test_key key = make_test_key(keys.path, "maker");
    published result = {};
    char reason[512] = "";
    result.status = release_publish(&key.secret, &options, &result.report, reason, sizeof reason);
    result.reason = reason;
    return result;
}

signed_record record_of(const std::string& site)
{
    // The signed record the publish wrote for the site's latest release.
    std::string text = read_file(site + "/api/get_version");
    signed_record record = {};
    char reason[256] = "";
    EXPECT_TRUE(signed_record_parse(text.data(), text.size(), &record, reason, sizeof reason)) << reason << text;
    return record;
}

// publish writes the index beside the archive, exactly the archive's chunks
// (each hash that of the archive's bytes there), and the signed record names
// it by size and hash; a release without large entries has neither.
TEST(PublishChunks, WritesTheIndexBesideTheArchiveAndTheRecordNamesIt)
{
    temp_dir dir;
    std::string folder = dir / "source";
    write_with_folders(folder + "/Vintrel.exe", test_mixed_bytes(31, 200000));
    write_with_folders(folder + "/data/pack.dat", test_mixed_bytes(32, 6 * mib));
    std::string site = dir / "site";
    published first = publish_folder(site, folder, "1.0.0");
    ASSERT_EQ(first.status, 0) << first.reason;
    const std::string archive_path = site + "/" + first.report.archive;
    // The index sits at the archive's path plus ".chunks".
    const std::string index_bytes = read_file(archive_path + ".chunks");
    ASSERT_FALSE(index_bytes.empty());
    EXPECT_EQ(first.report.chunks_size, (long long)index_bytes.size());

    signed_record record = record_of(site);
    EXPECT_EQ(record.chunks_size, (long long)index_bytes.size());
    unsigned char hash[RECORD_HASH_BYTES];
    // crypto_generichash is libsodium's BLAKE2b; the record must carry the hash of exactly these
    // index bytes.
    crypto_generichash(hash, sizeof hash, (const unsigned char*)index_bytes.data(), index_bytes.size(), nullptr, 0);
    EXPECT_EQ(memcmp(hash, record.chunks_blake2b, sizeof hash), 0);

    chunk_index index;
    char reason[256] = "";
    ASSERT_TRUE(
        chunk_index_parse((const unsigned char*)index_bytes.data(), index_bytes.size(), &index, reason, sizeof reason))
        << reason;
    // Only the 6 MiB data/pack.dat is indexed; the 200000-byte program is not.
    ASSERT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(index.entries[0].name, "data/pack.dat");
    std::string rebuilt;
    // Rebuilding the index from the published archive must reproduce the file byte for byte.
    ASSERT_TRUE(chunk_index_write(index_of(archive_path), &rebuilt));
    EXPECT_TRUE(rebuilt == index_bytes) << "the index is not what the archive holds";
    const std::string archive = read_file(archive_path);
    for (const chunk_index_chunk& chunk : index.entries[0].chunks) {
        unsigned char chunk_hash[32];
        ASSERT_LE(chunk.offset + chunk.length, (long long)archive.size());
        // Each chunk's hash must be BLAKE2b-256 of the archive's own bytes at its offset and
        // length.
        crypto_generichash(chunk_hash, sizeof chunk_hash, (const unsigned char*)archive.data() + chunk.offset,
                           (size_t)chunk.length, nullptr, 0);
        EXPECT_EQ(memcmp(chunk_hash, chunk.hash, 32), 0) << chunk.offset;
    }

    // Small files only: no index, and the record names none.
    std::string small = dir / "small";
    write_with_folders(small + "/Vintrel.exe", test_mixed_bytes(33, 200000));
    published second = publish_folder(site, small, "1.0.1");
    ASSERT_EQ(second.status, 0) << second.reason;
    EXPECT_EQ(second.report.chunks_size, 0);
    EXPECT_FALSE(fs::exists(fs::u8path(site + "/" + second.report.archive + ".chunks")));
    // The record text has no chunks field at all when the release has no index.
    EXPECT_EQ(read_file(site + "/api/get_version").find("chunks"), std::string::npos);
    EXPECT_EQ(record_of(site).chunks_size, 0);
}

// A zip handed to publish is published as it is: its large entry, deflated
// the ordinary way, is not indexed (a delta fetches it whole).
TEST(PublishChunks, AZipSourceIsKeptAsItIsAndItsPlainlyDeflatedEntriesAreNotIndexed)
{
    temp_dir dir;
    std::string zip_path = dir / "maker.zip";
    // make_zip writes the large entry with ordinary deflate, not the resynchronising writer.
    make_zip(zip_path, {{"Vintrel.exe", "program"}, {"data/pack.dat", test_mixed_bytes(41, 5 * mib)}});
    std::string site = dir / "site";
    test_key key = make_test_key(dir.path, "maker");
    std::string archive_below = publish_zip(key, site, "1.0.0", zip_path);
    EXPECT_FALSE(fs::exists(fs::u8path(site + "/" + archive_below + ".chunks")));
    EXPECT_EQ(record_of(site).chunks_size, 0);
    // Even rebuilt from the archive, the index is empty, because no entry was written for resync.
    EXPECT_TRUE(index_of(site + "/" + archive_below).entries.empty());
}

// ---- delta-report ----

// The report of 1 MiB overwritten in a large entry, as the tool prints it:
// one entry fetched, a few chunks, the bytes adding up to tail, index and
// ranges, and the requests of the launcher's road.
TEST(DeltaReport, ShowsWhatALauncherHoldingTheOldArchiveWouldFetch)
{
    temp_dir dir;
    const std::string base = test_mixed_bytes(51, 12 * mib);
    std::string changed = base;
    // 1 MiB replaced at 6 MiB, inside a 12 MiB entry.
    changed.replace(6 * mib, mib, test_mixed_bytes(52, mib));
    std::string site = dir / "site";
    std::string old_folder = dir / "old", new_folder = dir / "new";
    write_with_folders(old_folder + "/Vintrel.exe", "program 1");
    write_with_folders(old_folder + "/data/pack.dat", base);
    write_with_folders(new_folder + "/Vintrel.exe", "program 2");
    write_with_folders(new_folder + "/data/pack.dat", changed);
    published first = publish_folder(site, old_folder, "1.0.0");
    published second = publish_folder(site, new_folder, "1.1.0");
    ASSERT_EQ(first.status, 0) << first.reason;
    ASSERT_EQ(second.status, 0) << second.reason;
    std::string old_zip = site + "/" + first.report.archive, new_zip = site + "/" + second.report.archive;
    // The old release's index is not kept: it is rebuilt from the archive.
    fs::remove(fs::u8path(old_zip + ".chunks"));

    delta_report report;
    char reason[256] = "";
    ASSERT_TRUE(release_delta_report(old_zip.c_str(), new_zip.c_str(), &report, reason, sizeof reason)) << reason;
    EXPECT_EQ(report.archive_size, file_size(new_zip));
    // The data/ directory entry counts too; only Vintrel.exe, with unchanged size and different
    // bytes, is not reused.
    EXPECT_EQ(report.entries, 3);  // data/, data/pack.dat, Vintrel.exe
    EXPECT_EQ(report.entries_reused, 1);
    EXPECT_TRUE(report.chunks_indexed);
    EXPECT_EQ(report.index_size, second.report.chunks_size);
    EXPECT_GT(report.chunks, 20);
    EXPECT_GE(report.chunks - report.chunks_reused, 1);
    // At most the chunks a 1 MiB change can span at minimum chunk size, plus one chunk on each
    // side.
    EXPECT_LE(report.chunks - report.chunks_reused, 2 + (int)(mib / RESYNC_CHUNK_MIN));
    // The download is the archive's tail, the new index and the byte ranges asked for; asked may
    // exceed planned.
    EXPECT_EQ(report.bytes_total, report.bytes_tail + report.index_size + report.bytes_asked);
    EXPECT_GE(report.bytes_asked, report.bytes_planned);
    EXPECT_LE(report.bytes_total, 3 * (long long)mib);
    EXPECT_EQ(report.tail_requests, 1);
    EXPECT_GE(report.requests, 3);  // the tail, the index, the ranges
    // Splitting into one range per request can only keep the request count the same or raise it.
    EXPECT_GE(report.requests_one_range, report.requests);

    std::string printed_path = dir / "report.txt";
    FILE* out = fopen(printed_path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    release_delta_report_print(&report, old_zip.c_str(), new_zip.c_str(), out);
    fclose(out);
    const std::string printed = read_file(printed_path);
    char line[256];
    // The printed summary must show these counts exactly as the report holds them.
    snprintf(line, sizeof line, "entries:  1 reused, 2 fetched\nchunks:   %d reused, %d fetched (index ",
             report.chunks_reused, report.chunks - report.chunks_reused);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    snprintf(line, sizeof line, "bytes:    %lld to download", report.bytes_total);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    snprintf(line, sizeof line, "requests: %d (%d where the server takes one range per request)", report.requests,
             report.requests_one_range);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;

    // Without the new index, the changed entry is fetched whole.
    fs::remove(fs::u8path(new_zip + ".chunks"));
    delta_report whole;
    ASSERT_TRUE(release_delta_report(old_zip.c_str(), new_zip.c_str(), &whole, reason, sizeof reason)) << reason;
    EXPECT_FALSE(whole.chunks_indexed);
    EXPECT_GT(whole.bytes_total, 3 * report.bytes_total);
    // Two requests: the tail and the one whole entry.
    EXPECT_EQ(whole.requests, 2);
}

}  // namespace
