// The whole update through the launcher's update job (version_control) against
// real servers on loopback: a download cut again and again that resumes where
// it stopped (tests/hosting/range_server.py, which cuts, holds, or ignores
// Range as the test tells it), deltas from the kept archive against nginx with
// the shipped site (Range and multi-range), the fall-backs to the whole
// download (a tampered kept archive, Python's http.server without Range, no
// kept archive), a server that trickles or sends a resumed reply short, and a
// cancel or a close in the middle of a delta. What a user
// would see is asserted: the installed release is the signed one, byte for
// byte, and what the servers logged that they sent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosting_servers.h"
#include "release_fixtures.h"
#include "test_net.h"
#include "test_support.h"
#include "transfer.h"
#include "versionControl.h"

namespace fs = std::filesystem;

namespace {

double fake_now = 1000.0;
double fake_clock()
{
    return fake_now;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- Releases ----------------------------------------------------------------------------

// A release's files, by path.
using tree = std::map<std::string, std::string>;

// count files in a few folders: most of a few KiB, every 100th of `large`
// bytes; random bytes, which deflate does not shrink, so sizes are the archive's.
tree make_tree(int count, size_t large, uint64_t seed)
{
    std::mt19937 sizes((unsigned)seed);
    static const char* const folders[] = {"bin", "data/set00", "data/set01", "data/set02", "assets/textures", "docs"};
    tree files;
    files["Vintrel.exe"] = seeded_bytes(large, seed ^ 0x5151);
    for (int i = 1; i < count; i++) {
        char name[64];
        snprintf(name, sizeof name, "%s/file%04d.bin", folders[i % 6], i);
        size_t size = i % 100 == 50 ? large : 2000 + sizes() % 28000;
        files[name] = seeded_bytes(size, seed * 1000003 + (uint64_t)i);
    }
    return files;
}

// The i-th file of a tree in name order (any file: small or large, whichever lies there).
std::string nth_name(const tree& files, size_t i)
{
    auto at = files.begin();
    std::advance(at, (long)(i % files.size()));
    return at->first;
}

std::string largest_name(const tree& files)
{
    return std::max_element(files.begin(), files.end(),
                            [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); })
        ->first;
}

// Publishes the files as version from a folder, packed as a maker's release is
// (deterministic: an unchanged file gives the same entry bytes). Returns the
// archive's path below the site.
std::string publish_tree(const test_key& key, const std::string& site, const std::string& version, const tree& files)
{
    std::string source = site + ".source-" + version;
    fs::remove_all(source);
    for (const auto& file : files) {
        fs::create_directories(fs::path(source + "/" + file.first).parent_path());
        write_file(source + "/" + file.first, file.second);
    }
    std::string archive = publish_zip(key, site, version, source);
    fs::remove_all(source);
    stamp_published_later(site);
    return archive;
}

// The entries of a zip archive as it lies: each entry's span from its local
// header to the next entry (or the central directory), and where the central
// directory starts. Enough of the format for the archives publish writes (no ZIP64).
struct zip_layout {
    std::map<std::string, std::pair<long long, long long>> spans;  // name -> (offset, length)
    long long directory = -1;
    long long size = 0;
};

unsigned read16(const std::string& b, size_t at)
{
    return (unsigned char)b[at] | (unsigned char)b[at + 1] << 8;
}
unsigned long read32(const std::string& b, size_t at)
{
    return read16(b, at) | (unsigned long)read16(b, at + 2) << 16;
}

zip_layout layout_of(const std::string& path)
{
    std::string bytes = read_file(path);
    zip_layout layout;
    layout.size = (long long)bytes.size();
    size_t end = std::string::npos;
    for (size_t at = bytes.size() >= 22 ? bytes.size() - 22 : 0; at != std::string::npos && at + 22 <= bytes.size();
         at--) {
        if (read32(bytes, at) == 0x06054b50 && at + 22 + read16(bytes, at + 20) == bytes.size()) {
            end = at;
            break;
        }
        if (at == 0) break;
    }
    if (end == std::string::npos) return layout;
    layout.directory = (long long)read32(bytes, end + 16);
    std::vector<std::pair<long long, std::string>> starts;
    for (size_t at = (size_t)layout.directory; at + 46 <= end && read32(bytes, at) == 0x02014b50;) {
        size_t name = read16(bytes, at + 28), extra = read16(bytes, at + 30), comment = read16(bytes, at + 32);
        starts.push_back({(long long)read32(bytes, at + 42), bytes.substr(at + 46, name)});
        at += 46 + name + extra + comment;
    }
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < starts.size(); i++) {
        long long next = i + 1 < starts.size() ? starts[i + 1].first : layout.directory;
        layout.spans[starts[i].second] = {starts[i].first, next - starts[i].first};
    }
    return layout;
}

// Every file below root with its contents.
tree files_below(const std::string& root)
{
    tree found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) found[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
    return found;
}

// ---- Logs ------------------------------------------------------------------------------------

// A server log's lines that contain needle.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (contains(line, needle)) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The body bytes of nginx's lines ("bytes=N") or the range server's (the last field).
long long nginx_bytes(const std::string& line)
{
    return atoll(line.c_str() + line.find(" bytes=") + 7);
}
long long range_server_bytes(const std::string& line)
{
    return atoll(line.c_str() + line.rfind(' ') + 1);
}

// ---- The fixture ------------------------------------------------------------------------

struct update_road : ::testing::Test {
    temp_dir dir;
    std::string site = dir / "site";  // what every server answers from
    test_key maker;
    std::unique_ptr<scoped_chdir> in_work;
    std::unique_ptr<hosting_pki> pki;
    std::unique_ptr<hosting_nginx> nginx;
    std::unique_ptr<hosting_range_server> cutter;
    std::string server_url;

    void SetUp() override
    {
        for (const char* program : {"nginx", "openssl", "python3"})
            if (hosting_find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        fs::create_directories(site);
        fs::create_directories(dir / "keys");
        maker = make_test_key(dir / "keys", "maker");
        work_in("launcher");
    }

    void TearDown() override
    {
        version_control_reset();
        version_control_set_update_server(nullptr);
        in_work.reset();
    }

    // The launcher's working directory from now on, and a launcher started
    // afresh in it: nothing in memory, what ddata holds on disk.
    void work_in(const std::string& name)
    {
        in_work.reset();
        fs::create_directories(dir / name);
        in_work = std::make_unique<scoped_chdir>(dir / name);
        restart_launcher();
    }

    void restart_launcher()
    {
        version_control_reset();
        version_control_set_clock(fake_clock);
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        if (!server_url.empty()) version_control_set_update_server(server_url.c_str());
    }

    void use_server(const std::string& url)
    {
        server_url = url;
        version_control_set_update_server(url.c_str());
    }
    void use_nginx()
    {
        if (!nginx) {
            pki = std::make_unique<hosting_pki>(dir / "pki");
            nginx = std::make_unique<hosting_nginx>(dir.path, *pki, site);
        }
        use_server("http://127.0.0.1:" + std::to_string(nginx->http));  // the shipped site's configuration
    }
    void use_range_server()
    {
        if (!cutter) cutter = std::make_unique<hosting_range_server>(dir.path, site);
        use_server("http://127.0.0.1:" + std::to_string(cutter->port) + "/site");
    }

    // A version check (due at once), then the update; whether it installed.
    bool check_and_update()
    {
        fake_now += 61.0;
        if (!version_control(false)) return false;
        version_control(true);
        return version_control_last_update_installed();
    }

    // Another try of the update of the kept record, as the user's next click.
    bool update_again()
    {
        version_control(true);
        return version_control_last_update_installed();
    }

    static std::string failure()
    {
        version_snapshot shown;
        version_control_snapshot(&shown);
        return shown.failure;
    }

    // The release at archive_below is what is installed: every file of it in
    // rundata, its version recorded, and its archive kept as the next delta's base.
    void expect_installed(const tree& files, const std::string& version, const std::string& archive_below,
                          bool archive_kept = true)
    {
        EXPECT_TRUE(files_below("rundata") == files) << "rundata is not the release " << version;
        EXPECT_EQ(read_file("ddata/current_version.json"), "{\"version\":\"" + version + "\"}");
        if (archive_kept)
            EXPECT_TRUE(read_file("ddata/out.zip") == read_file(site + "/" + archive_below))
                << "the kept archive is not the signed one";
        else
            EXPECT_FALSE(path_exists("ddata/out.zip"));
        for (const char* left : {"ddata/out.zip.partial", "ddata/out.zip.partial.info", "ddata/out.zip.delta"})
            EXPECT_FALSE(path_exists(left)) << left << " was left behind";
    }
};

// ---- Resume --------------------------------------------------------------------------------

// Ten cuts at seeded random places of a 6 MB archive: each costs one more try,
// which goes on where the last one stopped, until the release installs. What
// happens between the tries makes the cases: nothing, the launcher restarts,
// the archive gets another ETag, or the server stops honouring Range.
TEST_F(update_road, ACutDownloadResumesUntilTheSignedReleaseInstalls)
{
    enum between { nothing, restart, new_etag, range_ignored };
    struct resume_case {
        const char* name;
        between what;      // between every two tries (restart), or after the fourth
        bool resumes_all;  // every byte comes once, but for what a start-over costs
    };
    const resume_case cases[] = {
        {"cut 10 times", nothing, true},
        {"the launcher restarts between tries", restart, true},
        {"the archive's ETag changes midway", new_etag, false},
        {"the server starts ignoring Range", range_ignored, false},
    };
    const tree files = make_tree(60, 600000, 7);
    int number = 0;
    for (const resume_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site);
        const std::string archive = publish_tree(maker, site, "1.0.0", files);
        const std::string archive_path = site + "/" + archive;
        const long long size = file_size(archive_path);
        std::mt19937_64 seeded(1234 + (unsigned)number);
        std::set<long long> points;
        while (points.size() < 10) points.insert(1 + (long long)(seeded() % (uint64_t)(size - 1)));
        std::string words;
        for (long long point : points) words += "cut-at:" + std::to_string(point) + " ";
        use_range_server();
        cutter->control(words);
        work_in("resume-" + std::to_string(number++));
        const size_t log_start = cutter->log().size();

        bool installed = check_and_update();
        int tries = 1;
        while (!installed && tries < 30) {
            EXPECT_TRUE(path_exists("ddata/out.zip.partial")) << "try " << tries << ": " << failure();
            EXPECT_TRUE(path_exists("ddata/out.zip.partial.info"));
            EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));
            if (c.what == restart) restart_launcher();
            if (tries == 4) {
                if (c.what == new_etag) {
                    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
                    ASSERT_EQ(utimes(archive_path.c_str(), times), 0);
                }
                if (c.what == range_ignored) {
                    std::vector<long long> left(std::next(points.begin(), 4), points.end());
                    std::string rest = "no-range";
                    for (long long point : left) rest += " cut-at:" + std::to_string(point);
                    cutter->control(rest);
                }
            }
            installed = update_again();
            tries++;
        }
        ASSERT_TRUE(installed) << failure() << "\n" << cutter->log().substr(log_start);
        EXPECT_EQ(tries, 11) << "one try per cut, and the last one whole";
        expect_installed(files, "1.0.0", archive);

        std::string log;  // the archive's requests
        for (const std::string& line : lines_with(cutter->log().substr(log_start), "site " + archive + " "))
            log += line + "\n";
        long long sent = 0;
        for (const std::string& line : lines_with(log, "site ")) sent += range_server_bytes(line);
        const long long twice = sent - size;
        const long long fourth_cut = *std::next(points.begin(), 3);
        printf("[ %s ] archive %lld bytes, sent %lld, fetched twice %lld (%.4f of the archive)\n", c.name, size, sent,
               twice, (double)twice / (double)size);
        if (c.resumes_all) {
            EXPECT_LE(twice, size / 20) << log;
            EXPECT_EQ(twice, 0) << "every byte the server sent before a cut was kept\n" << log;
            EXPECT_EQ(lines_with(log, "] 206 ").size(), 10u) << log;
        } else if (c.what == new_etag) {
            // The try after the change asked with the old validator and got the whole file: it started over.
            EXPECT_EQ(twice, fourth_cut) << log;
            EXPECT_EQ(lines_with(log, "] 200 ").size(), 2u) << log;
        } else {
            // Each later try asked to resume, and each got the file from its start.
            EXPECT_EQ(lines_with(log, "range=[bytes=").size(), 10u) << log;
            EXPECT_EQ(lines_with(log, "] 200 ").size(), 8u) << log;
        }
    }
}

// ---- Deltas against nginx -------------------------------------------------------------------

// What one update case publishes after the installed 1.0.0: a list of trees,
// the last of which is the update (the others are published and skipped, as a
// user who updates rarely skips them).
struct delta_case {
    const char* name;
    std::vector<tree> (*versions)(const tree& installed);
};

tree changed(tree files, const std::vector<std::string>& names, uint64_t seed)
{
    for (const std::string& name : names) files[name] = seeded_bytes(files[name].size(), seed++);
    return files;
}

const delta_case delta_cases[] = {
    {"one file changed", [](const tree& base) { return std::vector<tree>{changed(base, {nth_name(base, 151)}, 900)}; }},
    {"10% of the files changed",
     [](const tree& base) {
         std::vector<std::string> names;
         for (size_t i = 3; i < base.size(); i += 10) names.push_back(nth_name(base, i));
         return std::vector<tree>{changed(base, names, 901)};
     }},
    {"a file added",
     [](const tree& base) {
         tree next = base;
         next["data/set02/added.bin"] = seeded_bytes(150000, 902);
         return std::vector<tree>{next};
     }},
    {"a file removed",
     [](const tree& base) {
         tree next = base;
         next.erase(nth_name(base, 400));
         return std::vector<tree>{next};
     }},
    {"a file renamed",
     [](const tree& base) {
         tree next = base;
         std::string name = nth_name(base, 650);
         next["docs/renamed.bin"] = next[name];
         next.erase(name);
         return std::vector<tree>{next};
     }},
    {"an update from two versions back",
     [](const tree& base) {
         tree middle = changed(base, {nth_name(base, 20)}, 903);
         return std::vector<tree>{middle, changed(middle, {nth_name(base, 700)}, 904)};
     }},
};

// A release of 1,000 files and about 20 MB, installed, then each case: nginx
// sends at most the entries that are new or changed, the tail and 64 KiB, in at
// most four requests for the archive, and the update installs exactly the signed release.
TEST_F(update_road, ADeltaFetchesTheChangedEntriesAndTheTailOnly)
{
    const tree base = make_tree(1000, 400000, 11);
    use_nginx();
    publish_tree(maker, site, "1.0.0", base);
    work_in("base");
    ASSERT_TRUE(check_and_update()) << failure();
    const std::string base_site = dir / "base-site";
    fs::copy(site, base_site, fs::copy_options::recursive);

    int number = 0;
    for (const delta_case& c : delta_cases) {
        SCOPED_TRACE(c.name);
        number++;
        fs::remove_all(site + "/api");
        fs::remove_all(site + "/releases");
        fs::copy(base_site, site, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const std::string work = "case-" + std::to_string(number);
        fs::copy(dir / "base", dir / work, fs::copy_options::recursive);
        work_in(work);

        std::vector<tree> versions = c.versions(base);
        std::string archive, version;
        for (size_t i = 0; i < versions.size(); i++) {
            version = "1." + std::to_string(number) + "." + std::to_string(i);
            archive = publish_tree(maker, site, version, versions[i]);
        }
        const tree& next = versions.back();
        ASSERT_TRUE(check_and_update()) << failure();
        expect_installed(next, version, archive);

        // What had to come: the entries whose name and contents the installed release lacks.
        const zip_layout layout = layout_of(site + "/" + archive);
        ASSERT_GT(layout.directory, 0);
        long long needed = 0;
        int entries = 0;
        for (const auto& file : next) {
            auto was = base.find(file.first);
            if (was != base.end() && was->second == file.second) continue;
            needed += layout.spans.at(file.first).second;
            entries++;
        }
        const long long tail = layout.size - layout.directory;
        // Ranges closer than 4 KiB are joined, and each part of a multipart reply has its headers.
        const long long allowed = needed + tail + 64 * 1024 + (entries > 1 ? (entries - 1) * 4300LL : 0);
        std::vector<std::string> lines = nginx->log_lines({" GET /" + archive + " "});
        long long sent = 0;
        for (const std::string& line : lines) {
            sent += nginx_bytes(line);
            EXPECT_TRUE(contains(line, " 206 GET ")) << line;
        }
        printf("[ %s ] archive %lld bytes, %d entries new or changed (%lld bytes), tail %lld: nginx sent %lld "
               "bytes in %zu requests (%.4f of the archive)\n",
               c.name, layout.size, entries, needed, tail, sent, lines.size(), (double)sent / (double)layout.size);
        EXPECT_LE(sent, allowed);
        EXPECT_LE(lines.size(), 4u);
        EXPECT_GE(lines.size(), 1u);
    }
}

// 2,200 files of 200 bytes, every tenth changed: 220 entries a few KiB apart,
// more than one request holds, the shape of a release of 100,000 small files
// at a fiftieth of its size (test_zip_delta plans that one in full).
// Joining every close pair would fetch nearly the whole archive in one range;
// nginx must send no more than the changed entries and a tenth of them, with
// each part's framing, and in several requests.
TEST_F(update_road, ManySmallChangedEntriesCostTheirOwnBytesInSeveralRequests)
{
    tree base;
    base["Vintrel.exe"] = seeded_bytes(20000, 77);
    for (int i = 0; i < 2200; i++) {
        char name[64];
        snprintf(name, sizeof name, "data/set%02d/file%05d.bin", i % 20, i);
        base[name] = seeded_bytes(200, 5000 + (uint64_t)i);
    }
    use_nginx();
    publish_tree(maker, site, "1.0.0", base);
    ASSERT_TRUE(check_and_update()) << failure();
    std::vector<std::string> names;
    for (size_t i = 0; i < base.size(); i += 10) names.push_back(nth_name(base, i));
    const tree next = changed(base, names, 990);
    const std::string archive = publish_tree(maker, site, "1.1.0", next);
    ASSERT_TRUE(check_and_update()) << failure();
    expect_installed(next, "1.1.0", archive);

    const zip_layout layout = layout_of(site + "/" + archive);
    long long needed = 0;
    for (const std::string& name : names) needed += layout.spans.at(name).second;
    const long long tail = layout.size - layout.directory;
    std::vector<std::string> lines = nginx->log_lines({" GET /" + archive + " "});
    long long sent = 0;
    for (const std::string& line : lines) sent += nginx_bytes(line);
    printf("[ every tenth small file ] archive %lld bytes, %zu entries changed (%lld bytes), tail %lld: nginx sent "
           "%lld bytes in %zu requests\n",
           layout.size, names.size(), needed, tail, sent, lines.size());
    // The tail's requests fetch at most the last 64 KiB beyond the central directory.
    EXPECT_LE(sent, needed + needed / 10 + (long long)names.size() * 160 + tail + 64 * 1024);
    EXPECT_GE(lines.size(), 1u + names.size() / TRANSFER_RANGES_PER_REQUEST);
}

// A kept archive that is not what was installed (a byte of a reused entry
// changed on the disk): the archive made from it is refused by the proof, the
// log says so, and the whole archive comes and installs.
TEST_F(update_road, ATamperedKeptArchiveIsRefusedAndTheWholeArchiveInstalls)
{
    const tree base = make_tree(120, 300000, 21);
    use_nginx();
    publish_tree(maker, site, "1.0.0", base);
    ASSERT_TRUE(check_and_update()) << failure();
    const std::string unchanged = largest_name(base);
    const tree next = changed(base, {nth_name(base, 7)}, 905);
    ASSERT_NE(nth_name(base, 7), unchanged);
    const std::string archive = publish_tree(maker, site, "1.1.0", next);
    const auto span = layout_of("ddata/out.zip").spans.at(unchanged);
    flip_byte("ddata/out.zip", span.first + span.second / 2);

    std::string log;
    {
        stderr_capture capture(dir / "update.log");
        EXPECT_TRUE(check_and_update()) << failure();
        log = capture.finish();
    }
    expect_installed(next, "1.1.0", archive);
    EXPECT_TRUE(contains(log, "delta: the archive made from ddata/out.zip is refused")) << log;
    std::vector<std::string> whole = nginx->log_lines({" 200 GET /" + archive + " "});
    ASSERT_EQ(whole.size(), 1u) << nginx->access_log();
    EXPECT_EQ(nginx_bytes(whole[0]), file_size(site + "/" + archive));
}

// Python's http.server knows no Range: the tail's request gets the whole file
// with a 200, the log says why, and the whole download installs.
TEST_F(update_road, AHostWithoutRangeGetsTheWholeDownload)
{
    hosting_python_http python(dir.path, site);
    use_server("http://127.0.0.1:" + std::to_string(python.port));
    const tree base = make_tree(120, 300000, 31);
    publish_tree(maker, site, "1.0.0", base);
    ASSERT_TRUE(check_and_update()) << failure();
    ASSERT_TRUE(path_exists("ddata/out.zip"));
    const tree next = changed(base, {nth_name(base, 9)}, 906);
    const std::string archive = publish_tree(maker, site, "1.1.0", next);

    std::string log;
    {
        stderr_capture capture(dir / "update.log");
        EXPECT_TRUE(check_and_update()) << failure();
        log = capture.finish();
    }
    expect_installed(next, "1.1.0", archive);
    EXPECT_TRUE(contains(log, "update: delta: tail of") && contains(log, "does not support Range requests")) << log;
}

// keep_release_archive=0: no archive stays after the install, and the next
// update downloads the whole archive, in one plain request.
TEST_F(update_road, WithoutAKeptArchiveTheNextUpdateDownloadsWhole)
{
    version_control_set_keep_archive(false);
    use_nginx();
    const tree base = make_tree(120, 300000, 41);
    const std::string first = publish_tree(maker, site, "1.0.0", base);
    ASSERT_TRUE(check_and_update()) << failure();
    expect_installed(base, "1.0.0", first, false);
    const tree next = changed(base, {nth_name(base, 11)}, 907);
    const std::string archive = publish_tree(maker, site, "1.1.0", next);
    ASSERT_TRUE(check_and_update()) << failure();
    expect_installed(next, "1.1.0", archive, false);
    std::vector<std::string> lines = nginx->log_lines({" GET /" + archive + " "});
    ASSERT_EQ(lines.size(), 1u) << nginx->access_log();
    EXPECT_TRUE(contains(lines[0], " 200 GET ") && contains(lines[0], "range=[]")) << lines[0];
    EXPECT_EQ(nginx_bytes(lines[0]), file_size(site + "/" + archive));
}

// A delta whose ranges are cut and whose whole download is cut too: the next
// try makes the delta, installs, and leaves no partial download behind.
TEST_F(update_road, ADeltaAfterACutWholeDownloadLeavesNoPartialFile)
{
    const tree base = make_tree(120, 300000, 51);
    publish_tree(maker, site, "1.0.0", base);
    use_range_server();
    ASSERT_TRUE(check_and_update()) << failure();
    const std::string name = largest_name(base);
    const tree next = changed(base, {name}, 908);
    const std::string archive = publish_tree(maker, site, "1.1.0", next);
    const auto span = layout_of(site + "/" + archive).spans.at(name);
    // The first cut lies in the changed entry (the delta's range), the second in the whole download after it.
    cutter->control("cut-at:" + std::to_string(span.first + span.second / 2) +
                    " cut-at:" + std::to_string(span.first + span.second / 2));
    EXPECT_FALSE(check_and_update());
    EXPECT_TRUE(path_exists("ddata/out.zip.partial")) << failure();
    ASSERT_TRUE(update_again()) << failure() << "\n" << cutter->log();
    expect_installed(next, "1.1.0", archive);
}

// ---- A slow server and a short reply ----------------------------------------------------------

// The archive's requests in the range server's log since log_start, once
// there are at least `count` (the server logs a reply when it has sent it, or
// seen the client go). Not a timing: a bound on the wait for the server's word.
std::vector<std::string> archive_lines(const hosting_range_server& server, size_t log_start, const std::string& archive,
                                       size_t count = 1)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines;
    for (;;) {
        lines = lines_with(server.log().substr(log_start), "site " + archive + " ");
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

long long seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// A server that sends the archive at 2 KB/s, above the 1 KiB/s floor that a
// stalled download fails at: with the slowest average set to 32,000 bytes a
// second after 1 s, a release of about 80 KB is given up on after about 3.5 s,
// long before the trickle would have brought it, on both ways a download
// goes: a whole download that resumes, and a delta from the kept archive. The
// failure names the slow server, a whole download keeps what came (the next
// try goes on from it), a delta leaves the kept archive as it was and does
// not fall back to the whole download; the next try at full speed installs.
TEST_F(update_road, ATrickleFailsWithinItsBoundOnBothPathsAndThePartialIsKept)
{
    struct trickle_case {
        const char* name;
        bool delta;
    };
    const int trickle_rate = 2000;
    const long long min_rate = 32000, grace_seconds = 1;
    int number = 0;
    for (const trickle_case& c : {trickle_case{"a resumed whole download", false}, trickle_case{"a delta", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site);
        const tree base = make_tree(4, 30000, 71);
        const std::string first = publish_tree(maker, site, "1.0.0", base);
        use_range_server();
        cutter->control("");
        work_in("trickle-" + std::to_string(number++));
        tree next = base;
        std::string archive = first, version = "1.0.0";
        long long kept_before = 0;
        if (c.delta) {
            ASSERT_TRUE(check_and_update()) << failure();
            next = changed(base, {largest_name(base)}, 910);
            version = "1.1.0";
            archive = publish_tree(maker, site, version, next);
            fake_now += 61.0;
            ASSERT_TRUE(version_control(false));
        } else {
            cutter->control("cut-at:10000");
            EXPECT_FALSE(check_and_update());
            ASSERT_EQ(file_size("ddata/out.zip.partial"), 10000) << failure();
            kept_before = 10000;
        }
        const std::string kept_archive = path_exists("ddata/out.zip") ? read_file("ddata/out.zip") : "";
        const long long size = file_size(site + "/" + archive);
        const long long to_fetch = c.delta ? std::min(size, 64LL * 1024) : size - kept_before;
        const long long bound = grace_seconds + size / min_rate + 1;  // the whole archive's time, rounded up
        ASSERT_GT(to_fetch / trickle_rate, bound + 8) << "the trickle must need far longer than the bound";

        cutter->control("trickle:" + std::to_string(trickle_rate));
        version_control_set_min_download_rate(std::to_string(min_rate).c_str(), std::to_string(grace_seconds).c_str());
        const size_t log_start = cutter->log().size();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(update_again());
        const long long took = seconds_since(started);
        printf("[ %s ] %lld-byte archive at %d bytes a second: \"%s\" after %lld s (bound %lld s)\n", c.name, size,
               trickle_rate, failure().c_str(), took, bound);
        EXPECT_EQ(failure().rfind("Update server too slow: ", 0), 0u) << failure();
        EXPECT_GE(took, grace_seconds);
        EXPECT_LE(took, bound + 4) << failure() << "\n" << cutter->log().substr(log_start);
        EXPECT_TRUE(files_below("rundata") == (c.delta ? base : tree{})) << "rundata changed";
        EXPECT_EQ(path_exists("ddata/current_version.json"), c.delta);
        EXPECT_FALSE(path_exists("ddata/out.zip.delta"));
        const std::vector<std::string> asked = archive_lines(*cutter, log_start, archive);
        ASSERT_FALSE(asked.empty());
        for (const std::string& line : asked)
            EXPECT_TRUE(contains(line, " 206 ")) << "no whole download after the slow one\n" << line;
        long long kept_after = 0;
        if (c.delta) {
            EXPECT_TRUE(read_file("ddata/out.zip") == kept_archive) << "the kept archive changed";
            EXPECT_FALSE(path_exists("ddata/out.zip.partial"));
        } else {
            ASSERT_TRUE(path_exists("ddata/out.zip.partial.info"));
            kept_after = file_size("ddata/out.zip.partial");
            EXPECT_GT(kept_after, kept_before) << "what the trickle brought is kept";
            EXPECT_TRUE(contains(asked[0], "range=[bytes=10000-]")) << asked[0];
        }

        // At full speed the next try installs, going on from what was kept.
        cutter->control("");
        const size_t retry_start = cutter->log().size();
        ASSERT_TRUE(update_again()) << failure() << "\n" << cutter->log().substr(retry_start);
        expect_installed(next, version, archive);
        const std::vector<std::string> retried = archive_lines(*cutter, retry_start, archive);
        ASSERT_FALSE(retried.empty());
        if (!c.delta) {
            EXPECT_TRUE(contains(retried[0], "range=[bytes=" + std::to_string(kept_after) + "-]")) << retried[0];
        }
    }
}

// A resumed 206 whose Content-Length, and so its body, is shorter than the
// range its Content-Range announces: a cut, though the connection ended
// cleanly. The update fails saying so, the partial file keeps the bytes that
// came, and the next try goes on from their end and installs.
TEST_F(update_road, AShortResumedReplyKeepsThePartialAndTheNextTryCompletes)
{
    const tree files = make_tree(8, 200000, 81);
    const std::string archive = publish_tree(maker, site, "1.0.0", files);
    use_range_server();
    cutter->control("cut-at:100000");
    EXPECT_FALSE(check_and_update());
    ASSERT_EQ(file_size("ddata/out.zip.partial"), 100000) << failure();

    cutter->control("short-at:250000");
    size_t log_start = cutter->log().size();
    EXPECT_FALSE(update_again());
    EXPECT_EQ(failure(), "Update server's reply was cut short");
    std::vector<std::string> asked = archive_lines(*cutter, log_start, archive);
    ASSERT_EQ(asked.size(), 1u) << cutter->log().substr(log_start);
    EXPECT_TRUE(contains(asked[0], "range=[bytes=100000-]") && contains(asked[0], " 206 150000")) << asked[0];
    EXPECT_EQ(file_size("ddata/out.zip.partial"), 250000) << "the short reply's bytes are kept";
    EXPECT_TRUE(path_exists("ddata/out.zip.partial.info"));
    EXPECT_TRUE(read_file("ddata/out.zip.partial") == read_file(site + "/" + archive).substr(0, 250000));

    log_start = cutter->log().size();
    ASSERT_TRUE(update_again()) << failure() << "\n" << cutter->log().substr(log_start);
    expect_installed(files, "1.0.0", archive);
    asked = archive_lines(*cutter, log_start, archive);
    ASSERT_EQ(asked.size(), 1u) << cutter->log().substr(log_start);
    EXPECT_TRUE(contains(asked[0], "range=[bytes=250000-]") && contains(asked[0], " 206 ")) << asked[0];
}

// ---- A download killed at any moment ------------------------------------------------------------

// The bytes a partial record claims ("have=N" in PATH.info); -1 when there is none.
long long recorded_bytes(const std::string& info_path)
{
    const std::string text = read_file(info_path);
    const size_t at = text.find("\nhave=");
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + 6);
}

// Started by the kill table as this program with the filter below: a launcher
// in QUORVANE_TEST_WORK checks and updates from QUORVANE_TEST_SERVER, trusting
// QUORVANE_TEST_KEY, until the table kills it.
TEST(update_kill, DISABLED_child)
{
    const char* work = getenv("QUORVANE_TEST_WORK");
    const char* server = getenv("QUORVANE_TEST_SERVER");
    const char* key = getenv("QUORVANE_TEST_KEY");
    ASSERT_TRUE(work && server && key) << "started by the kill table only";
    scoped_chdir here(work);
    version_control_set_clock(fake_clock);
    ASSERT_TRUE(version_control_set_public_key(key));
    version_control_set_update_server(server);
    fake_now += 61.0;
    ASSERT_TRUE(version_control(false));
    version_control(true);
}

// SIGKILL at ten points of a throttled whole download, each in a launcher of
// its own: the download is cut at point-1 elevenths (at once), then goes on at
// the throttle, and the kill comes within the next eleventh. The record beside
// the partial file never claims more than the file holds, nor a byte that is
// not the archive's, and the next start goes on from it and installs, the runs
// fetching at most 1.05 x the archive in all.
TEST_F(update_road, ADownloadKilledAtAnyPointResumesFromItsRecord)
{
    const tree files = make_tree(60, 1200000, 91);
    const std::string archive = publish_tree(maker, site, "1.0.0", files);
    const std::string whole = read_file(site + "/" + archive);
    const long long size = (long long)whole.size();
    use_range_server();
    const long long rate = size / 8;  // the whole download would take 8 s
    const long long eleventh = size / 11;
    long long worst = 0;
    int behind = 0;  // kills after which the file held more than its record claimed
    for (int point = 1; point <= 10; point++) {
        SCOPED_TRACE("killed at point " + std::to_string(point) + " of 11");
        const std::string name = "kill-" + std::to_string(point);
        const std::string work = dir / name;
        work_in(name);
        const size_t log_start = cutter->log().size();
        const long long cut = eleventh * (point - 1);
        if (cut > 0) {
            cutter->control("cut-at:" + std::to_string(cut));
            ASSERT_FALSE(check_and_update());
            ASSERT_EQ(recorded_bytes("ddata/out.zip.partial.info"), cut) << failure();
        }
        cutter->control("trickle:" + std::to_string(rate));

        setenv("QUORVANE_TEST_WORK", work.c_str(), 1);
        setenv("QUORVANE_TEST_SERVER", server_url.c_str(), 1);
        setenv("QUORVANE_TEST_KEY", maker.public_line.c_str(), 1);
        test_program child = test_start(
            {test_own_program(), "--gtest_filter=update_kill.DISABLED_child", "--gtest_also_run_disabled_tests"},
            work + "/child.out");
        for (const char* variable : {"QUORVANE_TEST_WORK", "QUORVANE_TEST_SERVER", "QUORVANE_TEST_KEY"})
            unsetenv(variable);
        // Once the first bytes of the reply are in the file, the kill comes 0.9 of an eleventh later.
        const auto waited = std::chrono::steady_clock::now();
        std::error_code error;
        while (!(fs::exists(work + "/ddata/out.zip.partial", error) &&
                 (long long)fs::file_size(work + "/ddata/out.zip.partial", error) > cut) &&
               std::chrono::steady_clock::now() - waited < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(8000 * 9 / 110));
        kill((pid_t)child.handle, SIGKILL);
        ASSERT_TRUE(test_was_killed(test_wait_exit(child, 20000))) << read_file(work + "/child.out");

        // What the kill left, before anything reads it.
        const std::string partial = read_file(work + "/ddata/out.zip.partial");
        const long long have = recorded_bytes(work + "/ddata/out.zip.partial.info");
        ASSERT_GE(have, 0) << "no record beside the partial file\n" << read_file(work + "/child.out");
        ASSERT_LE(have, (long long)partial.size()) << "the record claims more than the file holds";
        EXPECT_TRUE(partial.compare(0, (size_t)have, whole, 0, (size_t)have) == 0)
            << "the bytes the record claims are not the archive's";
        if ((long long)partial.size() > have) behind++;

        // The next start, at full speed.
        cutter->control("");
        restart_launcher();
        ASSERT_TRUE(check_and_update()) << failure() << "\n" << cutter->log().substr(log_start);
        expect_installed(files, "1.0.0", archive);
        const size_t runs = cut > 0 ? 3 : 2;
        const std::vector<std::string> asked = archive_lines(*cutter, log_start, archive, runs);
        ASSERT_EQ(asked.size(), runs) << cutter->log().substr(log_start);
        // The server logs an exchange when it ends, and the killed run's ends when
        // the server notices the kill: its line may come after the next run's.
        size_t next = runs - 1;
        if (have > 0) {
            const std::string from = "range=[bytes=" + std::to_string(have) + "-]";
            if (!contains(asked[next], from) && contains(asked[runs - 2], from)) next = runs - 2;
            EXPECT_TRUE(contains(asked[next], from)) << asked[runs - 2] << "\n" << asked.back();
        }
        long long fetched = 0;
        for (const std::string& line : asked) fetched += range_server_bytes(line);
        const long long killed_run = range_server_bytes(asked[next == runs - 1 ? runs - 2 : runs - 1]),
                        next_run = range_server_bytes(asked[next]);
        EXPECT_LE(fetched * 100, size * 105) << "killed run " << killed_run << ", next " << next_run;
        worst = std::max(worst, fetched);
        printf("download_kill: point %2d: from %7lld the killed run fetched %7lld of %lld bytes, file %7zu, "
               "record %7lld; next run %7lld; in all %.3f x\n",
               point, cut, killed_run, size, partial.size(), have, next_run, (double)fetched / (double)size);
    }
    EXPECT_GT(behind, 0) << "no kill came between two records: the table does not test going on from behind";
    printf("download_kill: worst %.3f x the archive\n", (double)worst / (double)size);
}

// What a kill leaves between two records: the file holds bytes after those its
// record claims (here not the archive's, to tell if they were kept), or the
// record claims the whole archive (the kill came while it was being proven).
// The next try keeps exactly the recorded bytes, hashes exactly them, fetches
// the rest only, and installs.
TEST_F(update_road, AFileAheadOfItsRecordGoesOnFromTheRecord)
{
    struct ahead_case {
        const char* name;
        long long extra;    // bytes not the archive's appended after the recorded ones
        bool whole_record;  // the file and its record hold the whole archive
    };
    const ahead_case cases[] = {
        {"bytes beyond the record that are not the archive's", 50000, false},
        {"the whole archive recorded, its proof cut short", 0, true},
    };
    const tree files = make_tree(8, 200000, 93);
    const std::string archive = publish_tree(maker, site, "1.0.0", files);
    const std::string whole = read_file(site + "/" + archive);
    const long long size = (long long)whole.size();
    use_range_server();
    int number = 0;
    for (const ahead_case& c : cases) {
        SCOPED_TRACE(c.name);
        work_in("ahead-" + std::to_string(number++));
        cutter->control("cut-at:150000");
        EXPECT_FALSE(check_and_update());
        ASSERT_EQ(recorded_bytes("ddata/out.zip.partial.info"), 150000) << failure();
        long long from = 150000;
        if (c.whole_record) {
            write_file("ddata/out.zip.partial", whole);
            std::string info = read_file("ddata/out.zip.partial.info");
            const size_t at = info.find("\nhave=150000\n");
            ASSERT_NE(at, std::string::npos) << info;
            info.replace(at, 13, "\nhave=" + std::to_string(size) + "\n");
            write_file("ddata/out.zip.partial.info", info);
            from = size;
        } else {
            write_file("ddata/out.zip.partial", read_file("ddata/out.zip.partial") + seeded_bytes((size_t)c.extra, 5));
        }
        restart_launcher();
        cutter->control("");
        const size_t log_start = cutter->log().size();
        ASSERT_TRUE(check_and_update()) << failure() << "\n" << cutter->log().substr(log_start);
        expect_installed(files, "1.0.0", archive);
        const std::vector<std::string> asked = lines_with(cutter->log().substr(log_start), "site " + archive + " ");
        if (from == size) {
            EXPECT_TRUE(asked.empty()) << "nothing is left to fetch\n" << cutter->log().substr(log_start);
        } else {
            ASSERT_EQ(asked.size(), 1u) << cutter->log().substr(log_start);
            EXPECT_TRUE(contains(asked[0], "range=[bytes=" + std::to_string(from) + "-]")) << asked[0];
            EXPECT_EQ(range_server_bytes(asked[0]), size - from) << asked[0];
        }
    }
}

// ---- Cancel and close in the middle of a delta ------------------------------------------------

// The server holds the delta's range half sent; the user cancels, or closes the
// launcher. Nothing installed changes, the kept archive stays the base, no
// assembled file is left, and the progress showed the bytes reused meanwhile.
TEST_F(update_road, CancelOrCloseInTheMiddleOfADeltaChangesNothing)
{
    struct stop_case {
        const char* name;
        bool close;
    };
    const tree base = make_tree(120, 2000000, 61);
    use_range_server();
    int number = 0;
    for (const stop_case& c : {stop_case{"Cancel", false}, stop_case{"closing the launcher", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site);
        publish_tree(maker, site, "1.0.0", base);
        work_in("stop-" + std::to_string(number));
        ASSERT_TRUE(check_and_update()) << failure();
        const std::string kept = read_file("ddata/out.zip");
        const tree installed = files_below("rundata");
        const std::string name = largest_name(base);
        const tree next = changed(base, {name}, 909 + (uint64_t)number);
        const std::string version = "1.1." + std::to_string(number++);
        const std::string archive = publish_tree(maker, site, version, next);
        const auto span = layout_of(site + "/" + archive).spans.at(name);
        const size_t log_start = cutter->log().size();
        cutter->control("hold-at:" + std::to_string(span.first + span.second / 2));

        fake_now += 61.0;
        ASSERT_TRUE(version_control(false));
        ASSERT_TRUE(version_control_request(true));
        // Not a timing: a bound on the wait for the server's word, which comes unless the update never asks.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!contains(cutter->log().substr(log_start), "holding ") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(contains(cutter->log().substr(log_start), "holding ")) << cutter->log().substr(log_start);
        version_snapshot shown;
        version_control_snapshot(&shown);
        EXPECT_EQ(shown.activity, VERSION_DOWNLOADING);
        EXPECT_GT(shown.reused, 0);
        EXPECT_EQ(shown.total + shown.reused, file_size(site + "/" + archive)) << "fetched and reused make the archive";
        EXPECT_GT(shown.received, 0);
        EXPECT_LE(shown.received, shown.total);

        if (!c.close) {
            version_control_cancel();
            version_control_snapshot(&shown);
            EXPECT_EQ(shown.activity, VERSION_IDLE);
            EXPECT_STREQ(shown.failure, "cancelled");
        }
        version_control_stop();  // the launcher's window closes: the worker ends
        EXPECT_TRUE(files_below("rundata") == installed);
        EXPECT_EQ(read_file("ddata/current_version.json"), "{\"version\":\"1.0.0\"}");
        EXPECT_TRUE(read_file("ddata/out.zip") == kept) << "the kept archive changed";
        EXPECT_FALSE(path_exists("ddata/out.zip.delta"));
        EXPECT_FALSE(path_exists("ddata/out.zip.partial"));

        // The next update makes the delta after all.
        cutter->control("");
        restart_launcher();
        const size_t retry_start = cutter->log().size();
        ASSERT_TRUE(check_and_update()) << failure();
        expect_installed(next, version, archive);
        EXPECT_TRUE(lines_with(cutter->log().substr(retry_start), " 200 ").size() == 1u)
            << "only the record and its signature, one object, come whole\n"
            << cutter->log().substr(retry_start);
    }
}

// ---- Requests per update ---------------------------------------------------------------------

// 1,000 files of 1 to 3 KiB in a few folders: a release's count of files at a
// small size, so that installing it twice takes a few seconds.
tree thousand_small_files(uint64_t seed)
{
    tree files;
    std::mt19937 sizes((unsigned)seed);
    for (int i = 0; i < 1000; i++) {
        char name[64];
        snprintf(name, sizeof name, "data/set%02d/file%04d.bin", i % 8, i);
        files[name] = seeded_bytes(1024 + sizes() % 2048, seed * 7919 + (uint64_t)i);
    }
    return files;
}

// Every tenth file of the tree, new contents of the same size.
tree tenth_changed(const tree& base, uint64_t seed)
{
    std::vector<std::string> names;
    for (size_t i = 4; i < base.size(); i += 10) names.push_back(nth_name(base, i));
    return changed(base, names, seed);
}

// The update's requests for the archive at url, as its log names them.
size_t archive_requests(const std::string& log, const std::string& url)
{
    return lines_with(log, "GET " + url + " (Range: ").size();
}

// The archive behind a redirect to a bucket, with the query of a pre-signed
// link (the nginx lab's /bucket-site): the delta's first request follows the
// redirect, and its later ones (the rest of the tail, the ranges) go straight
// to the bucket; the redirecting address is asked once.
TEST_F(update_road, ADeltaBehindARedirectAsksTheRedirectOnceAndGoesWhereItLed)
{
    use_nginx();
    use_server("http://127.0.0.1:" + std::to_string(nginx->lab) + "/bucket-site");
    const tree base = thousand_small_files(61);
    fs::create_directories(site + "/bucket");
    const std::string bucket = site + "/bucket/vintrel-release.zip";
    const std::string first = publish_tree(maker, site, "1.0.0", base);
    fs::copy_file(site + "/" + first, bucket, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(check_and_update()) << failure();
    const tree next = tenth_changed(base, 62);
    const std::string archive = publish_tree(maker, site, "1.1.0", next);
    fs::copy_file(site + "/" + archive, bucket, fs::copy_options::overwrite_existing);

    std::string log;
    {
        stderr_capture capture(dir / "update.log");
        EXPECT_TRUE(check_and_update()) << failure();
        log = capture.finish();
    }
    expect_installed(next, "1.1.0", archive);
    EXPECT_TRUE(contains(log, "delta: ")) << log;
    EXPECT_EQ(nginx->log_lines({" 302 GET /bucket-site/" + archive + " "}).size(), 1u) << nginx->access_log();
    const std::vector<std::string> ranged = nginx->log_lines({" GET /bucket/vintrel-release.zip?"});
    // The whole 1.0.0, then the delta's tail and ranges, each a 206 of the bucket.
    ASSERT_GE(ranged.size(), 3u) << nginx->access_log();
    for (size_t i = 1; i < ranged.size(); i++) EXPECT_TRUE(contains(ranged[i], " 206 GET ")) << ranged[i];
    EXPECT_EQ(nginx->log_lines({" GET /bucket-site/"}).size() - nginx->log_lines({" GET /bucket-site/api/"}).size(), 2u)
        << "one redirect for each update, no more\n"
        << nginx->access_log();
}

// Hosts that take one range per request: Varnish with the shipped
// configuration (416 to several ranges) in front of nginx, and a bucket that
// answers several ranges with the whole object (the range server's site, as
// S3 does). A tenth of a 1,000-file release changed is 100 ranges; after one
// refused request they are joined into a few spans, and the whole object is
// given up on at its headers, never read.
TEST_F(update_road, ADeltaFromAHostOfOneRangePerRequestTakesFewRequests)
{
    struct host_case {
        const char* name;
        const char* program;  // needed on this machine
    };
    use_nginx();
    const tree base = thousand_small_files(71);
    publish_tree(maker, site, "1.0.0", base);
    work_in("base");
    ASSERT_TRUE(check_and_update()) << failure();
    const std::string base_site = dir / "base-site";
    fs::copy(site, base_site, fs::copy_options::recursive);
    std::unique_ptr<hosting_varnish> varnish;

    int number = 0;
    for (const host_case& c : {host_case{"varnish", "varnishd"}, host_case{"bucket", "python3"}}) {
        SCOPED_TRACE(c.name);
        number++;
        if (hosting_find_program(c.program).empty()) {
            printf("[ %s ] skipped: %s is not installed\n", c.name, c.program);
            continue;
        }
        fs::remove_all(site + "/api");
        fs::remove_all(site + "/releases");
        fs::copy(base_site, site, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(dir / "base", dir / c.name, fs::copy_options::recursive);
        work_in(c.name);
        if (number == 1) {
            varnish = std::make_unique<hosting_varnish>(dir / "varnish", nginx->http);
            use_server("http://127.0.0.1:" + std::to_string(varnish->port));
        } else {
            use_range_server();
        }
        const tree next = tenth_changed(base, 72);
        const std::string version = "1.1." + std::to_string(number);
        const std::string archive = publish_tree(maker, site, version, next);

        std::string log;
        {
            stderr_capture capture(dir / (std::string(c.name) + ".log"));
            EXPECT_TRUE(check_and_update()) << failure();
            log = capture.finish();
        }
        expect_installed(next, version, archive);
        const size_t requests = archive_requests(log, server_url + "/" + archive);
        printf("[ %s ] %s; %zu requests for the archive\n", c.name,
               lines_with(log, "delta: ").empty() ? "no delta" : lines_with(log, "delta: ")[0].c_str(), requests);
        EXPECT_FALSE(lines_with(log, "entries reused").empty()) << log;
        EXPECT_LE(requests, 12u) << log;
        EXPECT_GE(requests, 2u) << log;
        EXPECT_LE(lines_with(log, "whole file in answer to a Range request").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, "one range per request from now on").size(), 1u) << log;
    }
}

// ---- Chunks inside large entries -------------------------------------------------------------

const size_t mib = 1024 * 1024;
const size_t pack_bytes = 64 * mib;  // a large entry, cut in chunks by publish

// A release of one large entry between two small files. Edits take new bytes
// of seeds far from these: bytes the kept archive holds anywhere are copied.
tree with_pack(uint64_t seed)
{
    tree files;
    files["Vintrel.exe"] = seeded_bytes(300000, seed);
    files["data/pack.bin"] = seeded_bytes(pack_bytes, seed + 1);
    files["docs/readme.txt"] = seeded_bytes(20000, seed + 2);
    return files;
}

enum pack_edit { overwritten, inserted, deleted };

// 1 MiB of the pack overwritten, inserted or deleted at `at`.
tree edit_pack(tree files, pack_edit edit, size_t at, uint64_t seed)
{
    std::string& pack = files["data/pack.bin"];
    if (edit == overwritten) pack.replace(at, mib, seeded_bytes(mib, seed));
    if (edit == inserted) pack.insert(at, seeded_bytes(mib, seed));
    if (edit == deleted) pack.erase(at, mib);
    return files;
}

// What nginx sent for an archive and its chunk index from a point of its log on.
struct sent_bytes {
    long long archive = 0, index = 0;
    size_t archive_requests = 0, index_requests = 0;
    std::string lines;
};

sent_bytes sent_since(const hosting_nginx& nginx, size_t log_start, const std::string& archive)
{
    sent_bytes sent;
    const std::string log = nginx.access_log().substr(log_start);
    for (const std::string& line : lines_with(log, " GET /" + archive + " ")) {
        sent.archive += nginx_bytes(line);
        sent.archive_requests++;
        sent.lines += line + "\n";
    }
    for (const std::string& line : lines_with(log, " GET /" + archive + ".chunks ")) {
        sent.index += nginx_bytes(line);
        sent.index_requests++;
        sent.lines += line + "\n";
    }
    return sent;
}

long long shown_cost()
{
    version_snapshot shown;
    version_control_snapshot(&shown);
    return shown.update_cost;
}

// The chunk index kept beside the kept archive, without its first line (which
// names the archive); "" when none is kept.
std::string kept_index()
{
    if (!path_exists("ddata/out.zip.chunks")) return "";
    const std::string text = read_file("ddata/out.zip.chunks");
    return text.substr(text.find('\n') + 1);
}

struct chunk_case {
    const char* name;
    bool from_first;  // the kept archive is 1.0.0's, kept without its index (a whole download); else 1.0.1's,
                      // kept with its index by the delta that installed it
    std::vector<tree> (*versions)(const tree& kept);  // published in turn; the last is the update
    long long new_bytes;                              // of content that no kept chunk holds
    bool uses_index;
    bool kept_index_of_another_archive;  // the kept index's first line names an archive of another size
};

const chunk_case chunk_cases[] = {
    {"1 MiB overwritten in the middle of the large entry", false,
     [](const tree& kept) { return std::vector<tree>{edit_pack(kept, overwritten, 32 * mib, 5001)}; }, (long long)mib,
     true, false},
    {"1 MiB inserted in the middle of the large entry", false,
     [](const tree& kept) { return std::vector<tree>{edit_pack(kept, inserted, 32 * mib, 5002)}; }, (long long)mib,
     true, false},
    {"1 MiB deleted in the middle of the large entry", false,
     [](const tree& kept) { return std::vector<tree>{edit_pack(kept, deleted, 32 * mib, 5003)}; }, 0, true, false},
    {"a small file changed beside the large entry", false,
     [](const tree& kept) { return std::vector<tree>{changed(kept, {"docs/readme.txt"}, 5004)}; }, 20000, false, false},
    {"1 MiB overwritten, the kept index naming another archive", false,
     [](const tree& kept) { return std::vector<tree>{edit_pack(kept, overwritten, 40 * mib, 5007)}; }, (long long)mib,
     true, true},
    {"an update from two versions back, no kept index", true,
     [](const tree& kept) {
         tree middle = edit_pack(kept, overwritten, 8 * mib, 5005);
         return std::vector<tree>{middle, edit_pack(middle, overwritten, 48 * mib, 5006)};
     },
     2 * (long long)mib, true, false},
};

// A release whose large entry changes a little: installed whole (1.0.0), then
// by a delta (1.0.1, 1 MiB overwritten at 16 MiB), which cuts the kept
// archive's chunks itself and keeps the new release's proven index; then each
// case. nginx sends the tail, the index and the chunks the kept archive lacks,
// a small share of the entry in at most four requests for the archive; the
// update installs the signed release; the index stays with the archive; and the
// cost shown before Update, planned once per version, is what the update fetched.
TEST_F(update_road, AChangedLargeEntryFetchesOnlyTheChunksTheKeptArchiveLacks)
{
    const tree first = with_pack(1000);
    const tree second = edit_pack(first, overwritten, 16 * mib, 5000);
    use_nginx();
    publish_tree(maker, site, "1.0.0", first);
    work_in("first");
    ASSERT_TRUE(check_and_update()) << failure();
    EXPECT_FALSE(path_exists("ddata/out.zip.chunks")) << "a whole download has no index to keep";
    const std::string first_site = dir / "first-site";
    fs::copy(site, first_site, fs::copy_options::recursive);

    const std::string second_archive = publish_tree(maker, site, "1.0.1", second);
    ASSERT_TRUE(path_exists(site + "/" + second_archive + ".chunks")) << "publish wrote no chunk index";
    fs::copy(dir / "first", dir / "second", fs::copy_options::recursive);
    work_in("second");
    size_t log_start = nginx->access_log().size();
    ASSERT_TRUE(check_and_update()) << failure();
    expect_installed(second, "1.0.1", second_archive);
    sent_bytes sent = sent_since(*nginx, log_start, second_archive);
    printf("[ 1.0.0 -> 1.0.1, the kept archive cut in chunks ] nginx sent %lld bytes of the archive in %zu "
           "requests and %lld of the index\n",
           sent.archive, sent.archive_requests, sent.index);
    EXPECT_LE(sent.archive + sent.index, (long long)(3 * mib)) << sent.lines;
    EXPECT_TRUE(kept_index() == read_file(site + "/" + second_archive + ".chunks")) << "the proven index is kept";
    const std::string second_site = dir / "second-site";
    fs::copy(site, second_site, fs::copy_options::recursive);

    int number = 0;
    for (const chunk_case& c : chunk_cases) {
        SCOPED_TRACE(c.name);
        number++;
        fs::remove_all(site + "/api");
        fs::remove_all(site + "/releases");
        fs::copy(c.from_first ? first_site : second_site, site,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const std::string work = "chunks-" + std::to_string(number);
        fs::copy(dir / (c.from_first ? "first" : "second"), dir / work, fs::copy_options::recursive);
        work_in(work);
        if (c.kept_index_of_another_archive) {
            // Left by a kill between the archive's replacement and the index's (which the
            // order of the two prevents): the index is not believed, the archive is cut instead.
            const std::string text = read_file("ddata/out.zip.chunks");
            write_file("ddata/out.zip.chunks", "quorvane-kept-chunks 12345 00" + text.substr(text.find('\n')));
        }

        const std::vector<tree> versions = c.versions(c.from_first ? first : second);
        std::string archive, version;
        for (size_t i = 0; i < versions.size(); i++) {
            version = "1." + std::to_string(number) + "." + std::to_string(i);
            archive = publish_tree(maker, site, version, versions[i]);
        }
        log_start = nginx->access_log().size();
        stderr_capture capture(dir / (work + ".log"));
        fake_now += 61.0;
        ASSERT_TRUE(version_control(false));
        const long long cost = shown_cost();
        fake_now += 61.0;
        ASSERT_TRUE(version_control(false));
        EXPECT_EQ(shown_cost(), cost) << "planned again";
        const sent_bytes previewed = sent_since(*nginx, log_start, archive);
        version_control(true);
        const std::string log = capture.finish();
        ASSERT_TRUE(version_control_last_update_installed()) << failure();
        EXPECT_EQ(contains(log, "ddata/out.zip.chunks is not used"), c.kept_index_of_another_archive) << log;
        expect_installed(versions.back(), version, archive);

        sent = sent_since(*nginx, log_start, archive);
        const long long total = sent.archive + sent.index;
        const long long entry = (long long)versions.back().at("data/pack.bin").size();
        printf("[ %s ] cost shown %lld; nginx sent %lld bytes of the archive in %zu requests (%zu for the "
               "preview) and %lld of the index: %.4f of the large entry\n",
               c.name, cost, sent.archive, sent.archive_requests, previewed.archive_requests, sent.index,
               (double)total / (double)entry);
        EXPECT_LE(total, c.new_bytes + (long long)(2 * mib)) << sent.lines;
        EXPECT_LE(sent.archive_requests, 4u) << sent.lines;
        EXPECT_EQ(sent.index_requests, c.uses_index ? 1u : 0u) << sent.lines;
        // The cost counts each range's bytes; nginx adds each part's headers.
        EXPECT_GE(total, cost) << sent.lines;
        EXPECT_LE(total, cost + 4096) << sent.lines;
        if (c.uses_index)
            EXPECT_TRUE(kept_index() == read_file(site + "/" + archive + ".chunks")) << "the proven index is kept";
        else
            EXPECT_EQ(kept_index(), "") << "an index kept beside another release's archive";
    }
}

// The index that the record names but the server holds wrong or not at all:
// refused by its proof, or not found; the changed entry comes whole (the
// entry-level delta of releases without an index), and the update installs.
TEST_F(update_road, AChunkIndexThatFailsItsProofGivesWayToTheEntryLevelDelta)
{
    struct index_case {
        const char* name;
        const char* logged;
        void (*spoil)(const std::string& index_path);
    };
    const index_case cases[] = {
        {"tampered", "is refused", [](const std::string& path) { flip_byte(path, file_size(path) / 2); }},
        {"missing", "not fetched", [](const std::string& path) { fs::remove(path); }},
    };
    const tree first = with_pack(2000);
    use_nginx();
    publish_tree(maker, site, "1.0.0", first);
    work_in("first");
    ASSERT_TRUE(check_and_update()) << failure();
    int number = 0;
    for (const index_case& c : cases) {
        SCOPED_TRACE(c.name);
        number++;
        fs::copy(dir / "first", dir / c.name, fs::copy_options::recursive);
        work_in(c.name);
        const tree next = edit_pack(first, overwritten, 20 * mib, 6000 + (uint64_t)number);
        const std::string version = "1." + std::to_string(number) + ".0";
        const std::string archive = publish_tree(maker, site, version, next);
        c.spoil(site + "/" + archive + ".chunks");
        const size_t log_start = nginx->access_log().size();
        std::string log;
        {
            stderr_capture capture(dir / (std::string(c.name) + ".log"));
            EXPECT_TRUE(check_and_update()) << failure();
            log = capture.finish();
        }
        expect_installed(next, version, archive);
        EXPECT_TRUE(contains(log, "chunk index") && contains(log, c.logged)) << log;
        const sent_bytes sent = sent_since(*nginx, log_start, archive);
        printf("[ %s index ] nginx sent %lld bytes of the archive in %zu requests\n", c.name, sent.archive,
               sent.archive_requests);
        EXPECT_GE(sent.archive, (long long)pack_bytes) << "the entry came whole\n" << sent.lines;
        EXPECT_LE(sent.archive, (long long)(pack_bytes + mib)) << "a delta, not the whole archive\n" << sent.lines;
        EXPECT_EQ(kept_index(), "") << "an index that failed its proof is kept";
    }
}

// Where no delta can be made the cost shown is the whole archive: a host
// without Range (Python's http.server) and a launcher that keeps no archive.
TEST_F(update_road, TheCostShownIsTheWholeArchiveWhereNoDeltaCanBeMade)
{
    struct whole_case {
        const char* name;
        bool python;
    };
    std::unique_ptr<hosting_python_http> python;
    int number = 0;
    for (const whole_case& c : {whole_case{"a host without Range", true}, whole_case{"no archive kept", false}}) {
        SCOPED_TRACE(c.name);
        number++;
        fs::remove_all(site);
        fs::create_directories(site);
        if (c.python) {
            if (!python) python = std::make_unique<hosting_python_http>(dir.path, site);
            use_server("http://127.0.0.1:" + std::to_string(python->port));
        } else {
            use_nginx();
        }
        work_in("whole-" + std::to_string(number));
        version_control_set_keep_archive(c.python);
        const tree base = make_tree(20, 300000, 3000 + (uint64_t)number);
        publish_tree(maker, site, "1.0.0", base);
        ASSERT_TRUE(check_and_update()) << failure();
        const tree next = changed(base, {nth_name(base, 5)}, 3010 + (uint64_t)number);
        const std::string archive = publish_tree(maker, site, "1.1.0", next);
        fake_now += 61.0;
        ASSERT_TRUE(version_control(false));
        EXPECT_EQ(shown_cost(), file_size(site + "/" + archive));
        ASSERT_TRUE(update_again()) << failure();
        expect_installed(next, "1.1.0", archive, c.python);
        EXPECT_EQ(shown_cost(), -1) << "nothing to update to";
    }
}

}  // namespace
