// The delta update of a release archive from the one kept after the last
// install: releases published with the release tool's own packer, one version
// after another, planned from the new archive's tail alone and assembled from
// the kept archive and the planned ranges of the new one. The assembled file
// must be the new archive byte for byte; a kept archive that was tampered
// with must give a file whose hash is not the signed one; a tail that lies
// must give no plan at all.
#include <gtest/gtest.h>

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunk_index.h"
#include "release_fixtures.h"
#include "release_signature.h"
#include "test_support.h"
#include "transfer.h"
#include "zip_delta.h"

namespace {

namespace fs = std::filesystem;

// ---- Releases ----

using release_files = std::map<std::string, std::string>;  // name -> contents

// count files in eight folders, 500 to 6,000 bytes each.
release_files many_files(int count, unsigned seed = 1)
{
    release_files files;
    for (int i = 0; i < count; i++) {
        char name[64];
        snprintf(name, sizeof name, "data/set%d/sample-file-number-%04d.dat", i % 8, i);
        files[name] = test_text_bytes(seed * 100003u + (unsigned)i, 500 + (size_t)(i * 7919) % 5500);
    }
    files["Vintrel.exe"] = test_text_bytes(seed * 7u + 99991u, 20000);
    return files;
}

struct release_site {
    temp_dir dir;
    test_key key = make_test_key(dir.path, "maker");
    std::string site = dir / "site";

    // Publishes files as version from a folder (packed by the release tool),
    // returns the archive's path.
    std::string publish(const std::string& version, const release_files& files)
    {
        std::string folder = dir / ("source-" + version);
        remove_tree(folder);
        for (const auto& file : files) {
            fs::create_directories(fs::path(folder + "/" + file.first).parent_path());
            write_file(folder + "/" + file.first, file.second);
        }
        publish_options options = {};
        options.source = folder.c_str();
        EXPECT_TRUE(version_parse(version.c_str(), &options.version));
        options.site_dir = site.c_str();
        options.app = RELEASE_APP_NAME;
        options.channel = "stable";
        options.expires_in_days = 14;
        options.rollout = 100;
        options.now = 1700000000;
        publish_report report = {};
        char reason[512] = "";
        EXPECT_EQ(release_publish(&key.secret, &options, &report, reason, sizeof reason), 0) << reason;
        return site + "/" + report.archive;
    }
};

// The packed size of each entry, as libzip reads the archive.
std::map<std::string, long long> compressed_sizes(const std::string& path)
{
    std::map<std::string, long long> sizes;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    EXPECT_NE(archive, nullptr) << path;
    if (archive == nullptr) return sizes;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); i++) {
        zip_stat_t stat;
        if (zip_stat_index(archive, (zip_uint64_t)i, 0, &stat) == 0) sizes[stat.name] = (long long)stat.comp_size;
    }
    zip_close(archive);
    return sizes;
}

std::string blake2b(const std::string& bytes)
{
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, (const unsigned char*)bytes.data(), bytes.size(), nullptr, 0);
    return std::string((const char*)hash, sizeof hash);
}

// ---- The caller's road, with the new archive's bytes as the server ----

struct delta_run {
    bool tail_ok = false;
    int tail_rounds = 0;  // requests for the tail
    bool planned = false;
    zip_delta_plan plan{};
    bool assembled = false;
    std::string output;  // the assembled file
    long long fed = 0;
};

// Fetches the tail as a caller would, plans against kept_path, feeds the
// fetched ranges in reverse order in pieces of 7,000 bytes, and reads back
// what was assembled.
delta_run run_delta(const std::string& new_archive, const std::string& kept_path, const std::string& output_path,
                    const std::function<void(zip_delta_plan*)>& refine = nullptr)
{
    delta_run run;
    const long long size = (long long)new_archive.size();
    long long offset = 0, length = 0;
    if (!zip_delta_tail_range(size, &offset, &length)) return run;
    std::string tail = new_archive.substr((size_t)offset, (size_t)length);
    run.tail_rounds = 1;
    for (;;) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing((const unsigned char*)tail.data(), tail.size(), size, &missing_offset,
                                             &missing_length);
        if (missing < 0) return run;
        if (missing == 0) break;
        // The range asked for must end where the tail begins.
        EXPECT_EQ(missing_offset + missing_length, size - (long long)tail.size());
        if (run.tail_rounds > 3 || missing_offset < 0 || missing_length <= 0 ||
            missing_offset + missing_length != size - (long long)tail.size())
            return run;
        tail = new_archive.substr((size_t)missing_offset, (size_t)missing_length) + tail;
        run.tail_rounds++;
    }
    run.tail_ok = true;
    run.planned =
        zip_delta_plan_build((const unsigned char*)tail.data(), tail.size(), size, kept_path.c_str(), &run.plan);
    if (!run.planned) return run;
    if (refine) refine(&run.plan);
    zip_delta_assembly* assembly =
        zip_delta_assemble_begin(&run.plan, kept_path.c_str(), (const unsigned char*)tail.data(), tail.size(),
                                 output_path.c_str(), nullptr, nullptr);
    EXPECT_NE(assembly, nullptr);
    if (assembly == nullptr) return run;
    std::vector<zip_delta_segment> fetches;
    for (const zip_delta_segment& segment : run.plan.segments)
        if (segment.source == ZIP_DELTA_FETCH) fetches.push_back(segment);
    std::reverse(fetches.begin(), fetches.end());
    for (const zip_delta_segment& segment : fetches) {
        for (long long done = 0; done < segment.length;) {
            long long piece = std::min(segment.length - done, 7000LL);
            EXPECT_TRUE(zip_delta_assemble_feed(assembly, segment.offset + done,
                                                (const unsigned char*)new_archive.data() + segment.offset + done,
                                                (size_t)piece));
            done += piece;
        }
    }
    run.fed = zip_delta_assemble_fetched(assembly);
    run.assembled = zip_delta_assemble_finish(assembly);
    run.output = read_file(output_path);
    return run;
}

// The plan covers the new archive exactly, in order, and its figures add up.
void expect_plan_covers(const zip_delta_plan& plan)
{
    long long position = 0, reused = 0, fetched = 0;
    int ranges = 0;
    for (const zip_delta_segment& segment : plan.segments) {
        EXPECT_EQ(segment.offset, position);
        EXPECT_GT(segment.length, 0);
        position += segment.length;
        if (segment.source == ZIP_DELTA_COPY) reused += segment.length;
        if (segment.source == ZIP_DELTA_FETCH) {
            fetched += segment.length;
            ranges++;
        }
    }
    EXPECT_EQ(position, plan.archive_size);
    EXPECT_EQ(reused, plan.bytes_reused);
    EXPECT_EQ(fetched, plan.bytes_to_fetch);
    EXPECT_EQ(ranges, plan.fetch_ranges);
    EXPECT_EQ(plan.bytes_reused + plan.bytes_to_fetch + plan.bytes_in_tail, plan.archive_size);
}

// ---- Updates between real releases ----

struct update_case {
    const char* name;
    // Makes the kept and the new release's files from the first one's.
    std::function<void(release_files& kept, release_files& next)> change;
    int versions_back;        // 1: kept is the previous release; 2: the one before it
    int new_entries_fetched;  // entries of the new archive not found in the kept one
};

const char* changed_name = "data/set3/sample-file-number-0123.dat";

const update_case update_cases[] = {
    {"one file of 1,000 changed",
     [](release_files&, release_files& next) { next[changed_name] = test_text_bytes(4242, 4000); }, 1, 1},
    {"10 % of the files changed",
     [](release_files&, release_files& next) {
         int i = 0;
         for (auto& file : next)
             if (i++ % 10 == 5) file.second = test_text_bytes(777u + (unsigned)i, file.second.size() + 10);
     },
     1, 100},
    {"a file added",
     [](release_files&, release_files& next) { next["data/set3/added.dat"] = test_text_bytes(5, 3000); }, 1, 1},
    {"a file removed", [](release_files&, release_files& next) { next.erase(changed_name); }, 1, 0},
    {"a file renamed",
     [](release_files&, release_files& next) {
         next["data/set3/renamed.dat"] = next[changed_name];
         next.erase(changed_name);
     },
     1, 1},
    {"two versions back, one file changed in each",
     [](release_files&, release_files& next) {
         next[changed_name] = test_text_bytes(4242, 4000);
         next["data/set5/sample-file-number-0501.dat"] = test_text_bytes(4343, 2000);
     },
     2, 2},
};

class zip_delta_update : public ::testing::TestWithParam<update_case> {};

TEST_P(zip_delta_update, assembles_the_new_archive_from_the_kept_one_and_the_changed_entries)
{
    const update_case& test = GetParam();
    release_site site;
    release_files first = many_files(1000);
    release_files kept_files = first, next_files = first;
    test.change(kept_files, next_files);
    std::string kept = site.publish("1.0.0", kept_files);
    if (test.versions_back == 2) {
        // A release between the two changes the other file only.
        release_files middle = first;
        middle["data/set5/sample-file-number-0501.dat"] = test_text_bytes(1111, 2500);
        site.publish("1.1.0", middle);
    }
    std::string next = site.publish("2.0.0", next_files);
    std::string new_archive = read_file(next);
    ASSERT_GT(new_archive.size(), 500000u);

    delta_run run = run_delta(new_archive, kept, site.dir / "assembled.zip");
    ASSERT_TRUE(run.tail_ok);
    ASSERT_TRUE(run.planned);
    ASSERT_TRUE(run.assembled);
    EXPECT_TRUE(run.output == new_archive) << "the assembled archive differs from the published one";
    EXPECT_EQ(blake2b(run.output), blake2b(new_archive));
    expect_plan_covers(run.plan);
    EXPECT_EQ(run.fed, run.plan.bytes_to_fetch);
    // A central directory of ~1,000 names is larger than the first request.
    EXPECT_EQ(run.tail_rounds, 2);

    // Every entry but the new ones came from the kept archive.
    EXPECT_EQ(run.plan.entries_reused, run.plan.entries - test.new_entries_fetched);
    // What is fetched: the new entries (local header, name, extra field, data)
    // and nothing of the reused ones, however close they lie.
    std::map<std::string, long long> new_sizes = compressed_sizes(next), kept_sizes = compressed_sizes(kept);
    long long changed_bytes = 0;
    int changed = 0;
    for (const auto& entry : new_sizes) {
        auto old = kept_files.find(entry.first);
        bool same = old != kept_files.end() && next_files.count(entry.first) && next_files[entry.first] == old->second;
        if (entry.first.back() == '/' || same) continue;
        changed++;
        changed_bytes += entry.second + 30 + (long long)entry.first.size();
    }
    EXPECT_EQ(changed, test.new_entries_fetched);
    EXPECT_GE(run.plan.bytes_to_fetch, changed_bytes);
    EXPECT_LE(run.plan.bytes_to_fetch, changed_bytes + changed * 64);
    if (changed <= 2) {
        EXPECT_LE(run.plan.fetch_ranges, changed);
    }
    if (changed == 1) {  // that entry alone: local header, name, extra field and data
        EXPECT_LE(run.plan.bytes_to_fetch, changed_bytes + 64);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zip_delta_update, ::testing::ValuesIn(update_cases),
                         [](const ::testing::TestParamInfo<update_case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

// The release tool packs an unchanged file into the very same bytes: its
// entry in the next release is byte for byte the one in the last.
TEST(zip_delta_packing, an_unchanged_file_gives_identical_entry_bytes)
{
    release_site site;
    release_files files = many_files(20);
    std::string kept = site.publish("1.0.0", files);
    files["data/set1/sample-file-number-0009.dat"] = test_text_bytes(31337, 1234);
    std::string next = site.publish("1.0.1", files);
    std::string old_bytes = read_file(kept), new_bytes = read_file(next);
    int same = 0;
    for (const auto& file : files) {
        // The local header with the name, then the data: find it in both.
        std::string name = file.first;
        size_t old_at = old_bytes.find(name), new_at = new_bytes.find(name);
        ASSERT_NE(old_at, std::string::npos);
        ASSERT_NE(new_at, std::string::npos);
        std::string old_entry = old_bytes.substr(old_at - 30, 30 + name.size() + 64);
        std::string new_entry = new_bytes.substr(new_at - 30, 30 + name.size() + 64);
        if (name == "data/set1/sample-file-number-0009.dat")
            EXPECT_NE(old_entry, new_entry);
        else
            same += old_entry == new_entry;
    }
    EXPECT_EQ(same, (int)files.size() - 1);
}

// ---- A kept archive that is not what was installed ----

// One byte of the kept archive changed in an unchanged entry: in its data the
// plan cannot see it (the bytes are copied and only the caller's hash check
// refuses the result); in its local header the entry no longer matches and is
// fetched, so the result is the new archive exactly.
TEST(zip_delta_kept, a_changed_byte_in_the_kept_archive_is_caught)
{
    struct kept_case {
        const char* where;
        long long from_name;  // the flipped byte, from the start of the entry's name in its local header
        bool identical;       // the assembled file is the new archive
        int fetch_ranges;     // 0: not checked
    };
    const kept_case cases[] = {
        {"data", 37 + 100, false, 0},
        // Vintrel.exe, first in the archive, and this entry, far behind it.
        {"local header time", -30 + 10, true, 2},
    };
    for (const kept_case& c : cases) {
        SCOPED_TRACE(c.where);
        release_site site;
        release_files files = many_files(300);  // more than the first request for the tail
        std::string kept = site.publish("1.0.0", files);
        files["Vintrel.exe"] = test_text_bytes(2, 20000);
        std::string new_archive = read_file(site.publish("1.1.0", files));
        std::string kept_bytes = read_file(kept);
        size_t at = kept_bytes.find("data/set2/sample-file-number-0010.dat");
        ASSERT_NE(at, std::string::npos);
        flip_byte(kept, (long long)at + c.from_name);

        delta_run run = run_delta(new_archive, kept, site.dir / "assembled.zip");
        ASSERT_TRUE(run.assembled);
        EXPECT_EQ(run.output.size(), new_archive.size());
        EXPECT_EQ(run.output == new_archive, c.identical);
        if (!c.identical) {
            EXPECT_NE(blake2b(run.output), blake2b(new_archive)) << "the caller's hash check must refuse it";
        }
        if (c.fetch_ranges != 0) {
            EXPECT_EQ(run.plan.fetch_ranges, c.fetch_ranges);
        }
    }
}

TEST(zip_delta_kept, a_missing_or_broken_kept_archive_gives_no_plan)
{
    release_site site;
    release_files files = many_files(10);
    std::string kept = site.publish("1.0.0", files);
    std::string new_archive = read_file(site.publish("1.1.0", files));
    std::string broken = site.dir / "broken.zip";
    write_file(broken, read_file(kept).substr(0, 3000));

    stderr_capture log(site.dir / "stderr.txt");
    EXPECT_FALSE(run_delta(new_archive, site.dir / "absent.zip", site.dir / "out.zip").planned);
    EXPECT_FALSE(run_delta(new_archive, broken, site.dir / "out.zip").planned);
    std::string lines = log.finish();
    EXPECT_EQ(count_lines_with(lines, "zip delta plan: cannot open the kept archive"), 1) << lines;
    EXPECT_EQ(count_lines_with(lines, "zip delta plan: the kept archive"), 1) << lines;
    EXPECT_FALSE(path_exists(site.dir / "out.zip"));
}

// ---- Tails that lie ----

// The offset of the end record in an archive.
size_t end_record_of(const std::string& archive)
{
    for (size_t i = archive.size() - 22;; i--) {
        if (archive.compare(i, 4, "PK\x05\x06") == 0 &&
            i + 22 + ((unsigned char)archive[i + 20] | (unsigned char)archive[i + 21] << 8) == archive.size())
            return i;
        if (i == 0) return std::string::npos;
    }
}

unsigned get16(const std::string& s, size_t at)
{
    return (unsigned char)s[at] | (unsigned char)s[at + 1] << 8;
}
unsigned long get32(const std::string& s, size_t at)
{
    return get16(s, at) | (unsigned long)get16(s, at + 2) << 16;
}
void put16(std::string& s, size_t at, unsigned v)
{
    s[at] = (char)(v & 0xFF);
    s[at + 1] = (char)(v >> 8);
}
void put32(std::string& s, size_t at, unsigned long v)
{
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, size_t at, unsigned long long v)
{
    put32(s, at, v & 0xFFFFFFFFu);
    put32(s, at + 4, v >> 32);
}

// The same archive with ZIP64 end records (as a packer writes for more than
// 65,535 entries or 4 GiB): the end record's fields saturated and the ZIP64
// end record and its locator between the central directory and it.
std::string with_zip64_end(const std::string& archive, long long total_adjust = 0)
{
    size_t end = end_record_of(archive);
    std::string zip64(56 + 20, '\0');
    put32(zip64, 0, 0x06064b50u);
    put64(zip64, 4, 44);
    put16(zip64, 12, 45);
    put16(zip64, 14, 45);
    put64(zip64, 24, (long long)get16(archive, end + 8) + total_adjust);
    put64(zip64, 32, (long long)get16(archive, end + 10) + total_adjust);
    put64(zip64, 40, get32(archive, end + 12));
    put64(zip64, 48, get32(archive, end + 16));
    put32(zip64, 56, 0x07064b50u);
    put64(zip64, 64, end);
    put32(zip64, 72, 1);
    std::string record = archive.substr(end);
    put16(record, 8, 0xFFFF);
    put16(record, 10, 0xFFFF);
    put32(record, 12, 0xFFFFFFFFu);
    put32(record, 16, 0xFFFFFFFFu);
    return archive.substr(0, end) + zip64 + record;
}

TEST(zip_delta_tail, zip64_end_records_are_read)
{
    release_site site;
    release_files files = many_files(300);
    std::string kept = site.publish("1.0.0", files);
    files["Vintrel.exe"] = test_text_bytes(3, 20000);
    std::string new_archive = with_zip64_end(read_file(site.publish("1.1.0", files)));
    delta_run run = run_delta(new_archive, kept, site.dir / "assembled.zip");
    ASSERT_TRUE(run.assembled);
    EXPECT_TRUE(run.output == new_archive);
    EXPECT_EQ(run.plan.fetch_ranges, 1);  // Vintrel.exe
    EXPECT_GT(run.plan.bytes_reused, (run.plan.archive_size - run.plan.bytes_in_tail) * 9 / 10);
}

struct hostile_case {
    const char* name;
    std::function<void(std::string& archive)> damage;
    bool tail_refused;   // by zip_delta_tail_missing; else by zip_delta_plan_build
    const char* logged;  // what the log line says
};

size_t directory_of(const std::string& archive)
{
    return get32(archive, end_record_of(archive) + 16);
}
size_t second_record_of(const std::string& archive)
{
    size_t first = directory_of(archive);
    return first + 46 + get16(archive, first + 28) + get16(archive, first + 30) + get16(archive, first + 32);
}

const hostile_case hostile_cases[] = {
    {"garbage", [](std::string& a) { a = test_text_bytes(9, 200000); }, true, "no end of central directory record"},
    {"cut before its end record", [](std::string& a) { a.resize(end_record_of(a) + 10); }, true,
     "no end of central directory record"},
    {"one entry more counted",
     [](std::string& a) {
         size_t end = end_record_of(a);
         put16(a, end + 8, get16(a, end + 8) + 1);
         put16(a, end + 10, get16(a, end + 10) + 1);
     },
     false, "missing or damaged"},
    {"one entry fewer counted",
     [](std::string& a) {
         size_t end = end_record_of(a);
         put16(a, end + 8, get16(a, end + 8) - 1);
         put16(a, end + 10, get16(a, end + 10) - 1);
     },
     false, "the central directory holds more"},
    {"more entries than the directory can hold",
     [](std::string& a) {
         size_t end = end_record_of(a);
         put16(a, end + 8, 60000);
         put16(a, end + 10, 60000);
     },
     true, "entries cannot fit"},
    {"directory past the end of the file", [](std::string& a) { put32(a, end_record_of(a) + 16, 0xFFFFFF00u); }, true,
     "does not end where the end records begin"},
    {"directory size one short",
     [](std::string& a) { put32(a, end_record_of(a) + 12, get32(a, end_record_of(a) + 12) - 1); }, true,
     "does not end where the end records begin"},
    {"spanned over disks", [](std::string& a) { put16(a, end_record_of(a) + 4, 1); }, true, "spanned"},
    {"entry inside the central directory", [](std::string& a) { put32(a, directory_of(a) + 42, directory_of(a) - 10); },
     false, "overlaps"},
    {"two entries at one offset",
     [](std::string& a) { put32(a, second_record_of(a) + 42, get32(a, directory_of(a) + 42)); }, false, "overlaps"},
    {"a name running past the directory", [](std::string& a) { put16(a, directory_of(a) + 28, 0xFFFF); }, false,
     "runs past the central directory"},
    {"a damaged central record", [](std::string& a) { a[second_record_of(a)] = 'X'; }, false, "missing or damaged"},
    {"ZIP64 sizes without their extra field", [](std::string& a) { put32(a, directory_of(a) + 20, 0xFFFFFFFFu); },
     false, "without a ZIP64 extra field"},
    {"ZIP64 end record counting another entry", [](std::string& a) { a = with_zip64_end(a, 1); }, false,
     "missing or damaged"},
    {"ZIP64 end record without its locator",
     [](std::string& a) {
         a = with_zip64_end(a);
         put32(a, end_record_of(a) - 20, 0x12345678u);
     },
     true, "ZIP64 records that are not there"},
    {"ZIP64 locator pointing past its record",
     [](std::string& a) {
         a = with_zip64_end(a);
         put64(a, end_record_of(a) - 12, end_record_of(a) - 30);
     },
     true, "outside the file"},
};

class zip_delta_hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(zip_delta_hostile, a_tail_that_lies_gives_no_plan_and_a_logged_cause)
{
    const hostile_case& test = GetParam();
    release_site site;
    release_files files = many_files(40);
    std::string kept = site.publish("1.0.0", files);
    files["Vintrel.exe"] = test_text_bytes(3, 20000);
    std::string new_archive = read_file(site.publish("1.1.0", files));
    test.damage(new_archive);

    stderr_capture log(site.dir / "stderr.txt");
    delta_run run = run_delta(new_archive, kept, site.dir / "assembled.zip");
    std::string lines = log.finish();
    EXPECT_EQ(run.tail_ok, !test.tail_refused);
    EXPECT_FALSE(run.planned);
    EXPECT_FALSE(path_exists(site.dir / "assembled.zip"));
    EXPECT_EQ(count_lines_with(lines, test.logged), 1) << lines;
}

INSTANTIATE_TEST_SUITE_P(cases, zip_delta_hostile, ::testing::ValuesIn(hostile_cases),
                         [](const ::testing::TestParamInfo<hostile_case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

// ---- The assembly's bounds ----

struct zip_delta_assembly_test : ::testing::Test {
    release_site site;
    std::string kept, new_archive, tail, output;
    zip_delta_plan plan{};

    void SetUp() override
    {
        release_files files = many_files(200);
        kept = site.publish("1.0.0", files);
        files["data/set0/sample-file-number-0008.dat"] = test_text_bytes(8, 3000);
        files["data/set4/sample-file-number-0020.dat"] = test_text_bytes(20, 3000);
        new_archive = read_file(site.publish("1.1.0", files));
        // Just the central directory and the end record: the rest is planned.
        tail = new_archive.substr(directory_of(new_archive));
        ASSERT_TRUE(zip_delta_plan_build((const unsigned char*)tail.data(), tail.size(), (long long)new_archive.size(),
                                         kept.c_str(), &plan));
        ASSERT_EQ(plan.fetch_ranges, 2);
        output = site.dir / "assembled.zip";
    }
    zip_delta_assembly* begin()
    {
        return zip_delta_assemble_begin(&plan, kept.c_str(), (const unsigned char*)tail.data(), tail.size(),
                                        output.c_str(), nullptr, nullptr);
    }
    bool feed(zip_delta_assembly* assembly, long long offset, long long length)
    {
        return zip_delta_assemble_feed(assembly, offset, (const unsigned char*)new_archive.data() + offset,
                                       (size_t)length);
    }
    const zip_delta_segment& fetch(int which)
    {
        for (const zip_delta_segment& segment : plan.segments)
            if (segment.source == ZIP_DELTA_FETCH && which-- == 0) return segment;
        throw std::runtime_error("no such fetch");
    }
};

TEST_F(zip_delta_assembly_test, bytes_outside_the_fetched_ranges_are_refused)
{
    zip_delta_assembly* assembly = begin();
    ASSERT_NE(assembly, nullptr);
    const zip_delta_segment& first = fetch(0);
    // One byte over the end of a fetched range, into reused bytes.
    EXPECT_FALSE(feed(assembly, first.offset, first.length + 1));
    // The assembly stays failed: even the right bytes no longer help.
    EXPECT_FALSE(feed(assembly, first.offset, first.length));
    EXPECT_FALSE(zip_delta_assemble_finish(assembly));
    EXPECT_FALSE(path_exists(output));
}

TEST_F(zip_delta_assembly_test, a_range_that_never_arrived_fails_the_assembly)
{
    zip_delta_assembly* assembly = begin();
    ASSERT_NE(assembly, nullptr);
    const zip_delta_segment& first = fetch(0);
    const zip_delta_segment& second = fetch(1);
    EXPECT_TRUE(feed(assembly, second.offset, second.length));
    // The first range but its last byte, twice over in overlapping pieces.
    EXPECT_TRUE(feed(assembly, first.offset, first.length / 2 + 10));
    EXPECT_TRUE(feed(assembly, first.offset + first.length / 2, first.length / 2 - 1));
    EXPECT_EQ(zip_delta_assemble_fetched(assembly), plan.bytes_to_fetch - 1 - (first.length % 2));
    EXPECT_FALSE(zip_delta_assemble_finish(assembly));
    EXPECT_FALSE(path_exists(output));
}

TEST_F(zip_delta_assembly_test, bytes_past_the_archive_and_a_foreign_tail_are_refused)
{
    zip_delta_assembly* assembly = begin();
    ASSERT_NE(assembly, nullptr);
    EXPECT_FALSE(feed(assembly, (long long)new_archive.size() - 1, 1));  // in the tail, not fetched
    unsigned char byte = 0;
    EXPECT_FALSE(zip_delta_assemble_feed(assembly, (long long)new_archive.size(), &byte, 1));
    EXPECT_FALSE(zip_delta_assemble_feed(assembly, -1, &byte, 1));
    zip_delta_assemble_abort(assembly);
    EXPECT_FALSE(path_exists(output));
    // A tail shorter than the one planned with.
    EXPECT_EQ(zip_delta_assemble_begin(&plan, kept.c_str(), (const unsigned char*)tail.data(), tail.size() - 1,
                                       output.c_str(), nullptr, nullptr),
              nullptr);
}

TEST_F(zip_delta_assembly_test, ranges_limited_to_one_still_assemble_the_archive)
{
    const zip_delta_segment first = fetch(0), second = fetch(1);
    long long before = plan.bytes_to_fetch;
    zip_delta_plan_limit_ranges(&plan, 1);
    EXPECT_EQ(plan.fetch_ranges, 1);
    EXPECT_EQ(plan.bytes_to_fetch, second.offset + second.length - first.offset);
    EXPECT_EQ(plan.bytes_reused, plan.archive_size - plan.bytes_in_tail - plan.bytes_to_fetch);
    EXPECT_GT(plan.bytes_to_fetch, before);
    expect_plan_covers(plan);
    zip_delta_assembly* assembly = begin();
    ASSERT_NE(assembly, nullptr);
    EXPECT_TRUE(feed(assembly, fetch(0).offset, fetch(0).length));
    EXPECT_TRUE(zip_delta_assemble_finish(assembly));
    EXPECT_TRUE(read_file(output) == new_archive);
}

bool cancel_now(void*)
{
    return true;
}

TEST_F(zip_delta_assembly_test, a_cancelled_assembly_leaves_no_file)
{
    EXPECT_EQ(zip_delta_assemble_begin(&plan, kept.c_str(), (const unsigned char*)tail.data(), tail.size(),
                                       output.c_str(), cancel_now, nullptr),
              nullptr);
    EXPECT_FALSE(path_exists(output));
}

// ---- A release of 100,101 entries ----

void put16(std::string* out, unsigned value)
{
    out->push_back((char)(value & 0xff));
    out->push_back((char)((value >> 8) & 0xff));
}

void put32(std::string* out, uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

void put64(std::string* out, uint64_t value)
{
    put32(out, (uint32_t)value);
    put32(out, (uint32_t)(value >> 32));
}

// A stored zip archive of 100 folders of 1,000 files of 200 bytes and
// Vintrel.exe (100,101 entries, so with ZIP64 end records), written byte by
// byte as a packer does: the 100,000-file case costs a fraction of a second
// this way. changed: every tenth file has other bytes (another CRC-32).
std::string synthetic_release(bool changed)
{
    struct entry {
        std::string name;
        uint32_t crc;
        uint32_t size;
        uint32_t offset;
    };
    std::vector<entry> entries;
    entries.push_back({"Vintrel.exe", 0x5eed, 200, 0});
    for (int folder = 0; folder < 100; folder++) {
        char name[64];
        snprintf(name, sizeof name, "data/set%03d/", folder);
        entries.push_back({name, 0, 0, 0});
        for (int i = folder * 1000; i < folder * 1000 + 1000; i++) {
            snprintf(name, sizeof name, "data/set%03d/file%06d.bin", folder, i);
            entries.push_back({name, (uint32_t)i * 2654435761u ^ (changed && i % 10 == 0 ? 0x80000000u : 0), 200, 0});
        }
    }
    std::string out, data(200, 'v');
    for (entry& e : entries) {
        e.offset = (uint32_t)out.size();
        put32(&out, 0x04034b50u);
        put16(&out, 20), put16(&out, 0), put16(&out, 0), put16(&out, 0x6000), put16(&out, 0x5821);
        put32(&out, e.crc), put32(&out, e.size), put32(&out, e.size);
        put16(&out, (unsigned)e.name.size()), put16(&out, 0);
        out += e.name;
        out.append(data, 0, e.size);
    }
    const uint64_t directory_offset = out.size();
    for (const entry& e : entries) {
        put32(&out, 0x02014b50u);
        put16(&out, 20), put16(&out, 20), put16(&out, 0), put16(&out, 0), put16(&out, 0x6000), put16(&out, 0x5821);
        put32(&out, e.crc), put32(&out, e.size), put32(&out, e.size);
        put16(&out, (unsigned)e.name.size()), put16(&out, 0), put16(&out, 0), put16(&out, 0), put16(&out, 0);
        put32(&out, 0), put32(&out, e.offset);
        out += e.name;
    }
    const uint64_t directory_size = out.size() - directory_offset, end64 = out.size();
    put32(&out, 0x06064b50u), put64(&out, 44), put16(&out, 45), put16(&out, 45), put32(&out, 0), put32(&out, 0);
    put64(&out, entries.size()), put64(&out, entries.size()), put64(&out, directory_size),
        put64(&out, directory_offset);
    put32(&out, 0x07064b50u), put32(&out, 0), put64(&out, end64), put32(&out, 1);
    put32(&out, 0x06054b50u), put16(&out, 0), put16(&out, 0), put16(&out, 0xffff), put16(&out, 0xffff);
    put32(&out, (uint32_t)directory_size), put32(&out, (uint32_t)directory_offset), put16(&out, 0);
    return out;
}

// The update that changes every tenth of 100,000 small files: the plan fetches
// exactly those entries, and what the transport asks of the server for them,
// joints included, stays within 1.1 times the plan, in several requests.
TEST(zip_delta_many_entries, every_tenth_small_file_changed_fetches_within_a_tenth_more_than_planned)
{
    temp_dir dir;
    const std::string kept = dir / "kept.zip";
    write_file(kept, synthetic_release(false));
    const std::string new_archive = synthetic_release(true);
    const long long size = (long long)new_archive.size();

    // The tail as the update fetches it: the central directory and end records.
    long long offset = 0, length = 0;
    ASSERT_TRUE(zip_delta_tail_range(size, &offset, &length));
    for (int round = 0;; round++) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing((const unsigned char*)new_archive.data() + offset, (size_t)length, size,
                                             &missing_offset, &missing_length);
        ASSERT_GE(missing, 0);
        if (missing == 0) break;
        ASSERT_LT(round, 3);
        offset = missing_offset;
        length = size - offset;
    }
    zip_delta_plan plan;
    ASSERT_TRUE(zip_delta_plan_build((const unsigned char*)new_archive.data() + offset, (size_t)length, size,
                                     kept.c_str(), &plan));
    EXPECT_EQ(plan.entries, 100101);
    EXPECT_EQ(plan.entries_reused, 100101 - 10000);
    // Each changed entry alone: its local header, name and data.
    const long long entry_bytes = 30 + (long long)strlen("data/set000/file000000.bin") + 200;
    EXPECT_EQ(plan.fetch_ranges, 10000);
    EXPECT_EQ(plan.bytes_to_fetch, 10000 * entry_bytes);

    std::vector<transfer_range> ranges;
    for (const zip_delta_segment& segment : plan.segments)
        if (segment.source == ZIP_DELTA_FETCH) ranges.push_back({segment.offset, segment.length});
    transfer_range_cost cost;
    transfer_ranges_cost(ranges.data(), ranges.size(), &cost);
    printf("[ 100,101 entries ] plan %lld bytes in %d ranges; asked %lld bytes in %d ranges and %d requests "
           "(%.3f of the plan) of an archive of %lld\n",
           plan.bytes_to_fetch, plan.fetch_ranges, cost.asked_bytes, cost.ranges, cost.requests,
           (double)cost.asked_bytes / (double)plan.bytes_to_fetch, size);
    EXPECT_EQ(cost.wanted_bytes, plan.bytes_to_fetch);
    EXPECT_LE(cost.asked_bytes * 10, plan.bytes_to_fetch * 11)
        << cost.asked_bytes << " bytes asked for a plan of " << plan.bytes_to_fetch;
    EXPECT_GE(cost.requests, cost.ranges / TRANSFER_RANGES_PER_REQUEST);
    EXPECT_GT(cost.requests, 1);
    EXPECT_LT(cost.asked_bytes, size / 5) << "the requests cover the archive";
}

// ---- Chunks of large entries ----

const size_t mib = 1024 * 1024;
const size_t pack_size = 12 * mib;
const char* pack_name = "data/pack.dat";

struct chunk_case {
    const char* name;
    std::function<void(release_files& next)> change;
    long long fetch_at_most;  // of the new archive's bytes, besides its tail
    int entries_fetched;
    bool inside_large_entry;  // the change is inside the large entry: chunks save most of it
};

const chunk_case chunk_cases[] = {
    {"1 MiB overwritten in the middle of a large entry",
     [](release_files& next) { next[pack_name].replace(pack_size / 2, mib, test_mixed_bytes(99, mib)); }, 3 * mib, 1,
     true},
    {"1 MiB inserted in the middle of a large entry",
     [](release_files& next) { next[pack_name].insert(pack_size / 2, test_mixed_bytes(99, mib)); }, 3 * mib, 1, true},
    {"1 MiB deleted in the middle of a large entry",
     [](release_files& next) { next[pack_name].erase(pack_size / 2, mib); }, 2 * mib, 1, true},
    {"a changed small file beside a large one",
     [](release_files& next) { next["Vintrel.exe"] = test_text_bytes(4242, 20000); }, 20000, 1, false},
};

class zip_delta_chunks : public ::testing::TestWithParam<chunk_case> {};

// The plan refined with the chunk indexes (the new release's as published,
// the kept one's rebuilt from the kept archive) fetches the changed chunks
// only, and the archive assembled from it is the new one byte for byte.
TEST_P(zip_delta_chunks, fetches_only_the_chunks_the_kept_archive_lacks)
{
    const chunk_case& test = GetParam();
    static const std::string base = test_mixed_bytes(7, pack_size);
    release_site site;
    release_files first = {{"Vintrel.exe", test_text_bytes(1, 20000)}, {pack_name, base}};
    release_files next = first;
    test.change(next);
    std::string kept = site.publish("1.0.0", first);
    std::string fresh = site.publish("1.1.0", next);
    const std::string new_archive = read_file(fresh);

    chunk_index fresh_index, kept_index;
    char reason[256] = "";
    const std::string index_bytes = read_file(fresh + ".chunks");
    ASSERT_TRUE(chunk_index_parse((const unsigned char*)index_bytes.data(), index_bytes.size(), &fresh_index, reason,
                                  sizeof reason))
        << reason;
    ASSERT_TRUE(chunk_index_of_archive(kept.c_str(), &kept_index, reason, sizeof reason)) << reason;
    // Rebuilt from the kept archive, the kept index is the one published with it.
    std::string kept_bytes;
    ASSERT_TRUE(chunk_index_write(kept_index, &kept_bytes));
    EXPECT_TRUE(kept_bytes == read_file(kept + ".chunks"));

    long long fetch_by_entries = 0;
    delta_run run = run_delta(new_archive, kept, site.dir / "assembled.zip", [&](zip_delta_plan* plan) {
        fetch_by_entries = plan->bytes_to_fetch;
        zip_delta_plan_use_chunks(plan, fresh_index, kept_index);
    });
    ASSERT_TRUE(run.planned);
    expect_plan_covers(run.plan);
    EXPECT_TRUE(run.assembled);
    EXPECT_TRUE(run.output == new_archive) << "the assembled archive differs from the new one";
    EXPECT_EQ(run.plan.entries - run.plan.entries_reused, test.entries_fetched);
    EXPECT_LE(run.plan.bytes_to_fetch, test.fetch_at_most) << "by entries alone: " << fetch_by_entries;
    EXPECT_GT(run.plan.bytes_to_fetch, 0);
    EXPECT_EQ(run.fed, run.plan.bytes_to_fetch);
    if (test.inside_large_entry) {
        EXPECT_GT(fetch_by_entries, 4 * run.plan.bytes_to_fetch) << "the chunks saved little";
    }
}

INSTANTIATE_TEST_SUITE_P(large_entries, zip_delta_chunks, ::testing::ValuesIn(chunk_cases),
                         [](const ::testing::TestParamInfo<chunk_case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

// Chunks that differ in length or hash, or that the plan does not fetch,
// change nothing; a kept chunk anywhere in the kept archive is used.
TEST(zip_delta_chunks_refine, only_identical_chunks_within_fetched_bytes_become_copies)
{
    zip_delta_plan plan = {};
    plan.archive_size = 1000;
    plan.tail_offset = 900;
    plan.segments = {{0, 100, ZIP_DELTA_COPY, 0},
                     {100, 600, ZIP_DELTA_FETCH, -1},
                     {700, 200, ZIP_DELTA_COPY, 500},
                     {900, 100, ZIP_DELTA_TAIL, -1}};
    plan.bytes_reused = 300;
    plan.bytes_to_fetch = 600;
    plan.bytes_in_tail = 100;
    plan.fetch_ranges = 1;
    auto chunk = [](long long offset, long long length, unsigned char tag) {
        chunk_index_chunk c = {};
        c.offset = offset;
        c.length = length;
        memset(c.hash, tag, sizeof c.hash);
        return c;
    };
    chunk_index fresh, kept;
    fresh.entries.push_back(
        {"big",
         150,
         500,
         {chunk(150, 100, 1), chunk(250, 100, 2), chunk(350, 100, 3), chunk(450, 100, 4), chunk(550, 100, 5)}});
    kept.entries.push_back({"old", 2000, 300, {chunk(2000, 100, 2), chunk(2100, 99, 3), chunk(2199, 101, 5)}});
    kept.entries.push_back({"other", 4000, 100, {chunk(4000, 100, 4)}});
    zip_delta_plan_use_chunks(&plan, fresh, kept);
    expect_plan_covers(plan);
    // 250..350 from 2000 (hash 2), 450..550 from 4000 (hash 4); hash 3 and 5 differ in length.
    ASSERT_EQ(plan.segments.size(), 8u);
    EXPECT_EQ(plan.segments[1].offset, 100);
    EXPECT_EQ(plan.segments[1].source, ZIP_DELTA_FETCH);
    EXPECT_EQ(plan.segments[2].offset, 250);
    EXPECT_EQ(plan.segments[2].source, ZIP_DELTA_COPY);
    EXPECT_EQ(plan.segments[2].kept_offset, 2000);
    EXPECT_EQ(plan.segments[4].offset, 450);
    EXPECT_EQ(plan.segments[4].kept_offset, 4000);
    EXPECT_EQ(plan.bytes_to_fetch, 400);
    EXPECT_EQ(plan.fetch_ranges, 3);
    // No index, or one of no use: the plan stays as it was.
    zip_delta_plan before = plan;
    zip_delta_plan_use_chunks(&plan, fresh, chunk_index());
    zip_delta_plan_use_chunks(&plan, chunk_index(), kept);
    EXPECT_EQ(plan.segments.size(), before.segments.size());
    EXPECT_EQ(plan.bytes_to_fetch, before.bytes_to_fetch);
}

}  // namespace
