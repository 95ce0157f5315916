// Range requests against real servers on loopback, as a user's broken
// download and an update's delta meet them: a scripted static host that cuts
// every reply short (tests/hosting/range_server.py), nginx, which honours
// Range, If-Range and several ranges in one request, and Python's
// http.server, which knows no Range at all. What the caller sees is asserted:
// the file's bytes, whether the download went on or started over, the bytes
// handed on, and the requests the servers logged.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosting_servers.h"
#include "test_support.h"
#include "transfer.h"

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// Bytes that no two offsets share a pattern of, so a byte in the wrong place shows.
std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = (char)(generator() & 0xff);
    return bytes;
}

// Sets a file's modification time: nginx and the range server make their
// validators of it, and a rewritten file must not keep the old one by chance.
void set_mtime(const std::string& path, long long seconds)
{
    struct timeval times[2] = {{(time_t)seconds, 0}, {(time_t)seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

struct range_servers : ::testing::Test {
    temp_dir dir;
    std::string files = dir / "release";
    std::string archive = random_bytes(3 * 1024 * 1024 + 517, 15);
    std::unique_ptr<hosting_pki> pki;
    std::unique_ptr<hosting_nginx> nginx;
    std::unique_ptr<hosting_range_server> cutter;

    void SetUp() override
    {
        for (const char* program : {"nginx", "openssl", "python3"})
            if (hosting_find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        std::filesystem::create_directories(files + "/releases");
        write_file(files + "/releases/vintrel-1.4.2.zip", archive);
        set_mtime(files + "/releases/vintrel-1.4.2.zip", 1700000000);
        pki = std::make_unique<hosting_pki>(dir / "pki");
        nginx = std::make_unique<hosting_nginx>(dir.path, *pki, files);
        cutter = std::make_unique<hosting_range_server>(dir.path, files + "/releases");
    }

    std::string cut_url(size_t bytes)
    {
        return "http://127.0.0.1:" + std::to_string(cutter->port) + "/cut-" + std::to_string(bytes) +
               "/vintrel-1.4.2.zip";
    }
    std::string range_server_url(const std::string& mode)
    {
        return "http://127.0.0.1:" + std::to_string(cutter->port) + "/" + mode + "/vintrel-1.4.2.zip";
    }
    std::string nginx_url() { return "http://127.0.0.1:" + std::to_string(nginx->lab) + "/releases/vintrel-1.4.2.zip"; }
    std::string nginx_lines(const std::vector<std::string>& needles)
    {
        std::string text;
        for (const std::string& line : nginx->log_lines(needles)) text += line + "\n";
        return text;
    }
};

// ---- Resume ------------------------------------------------------------------------------

// What the caller learns of one attempt, and what it saw on the way.
struct attempt {
    bool answered = false;
    transfer_result result{};
    long long started_from = -1;  // on_start's offset, -1 when it was not called
    long long handed_on = 0;      // bytes seen by on_body
    long long length = -1;        // on_length's whole length
};

struct attempt_context {
    attempt* seen;
};

attempt resume_once(const std::string& url, const std::string& path, long long have, const std::string& validator,
                    long long file_size)
{
    attempt a;
    attempt_context context = {&a};
    transfer_options options = {};
    options.context = &context;
    options.on_body = [](void* c, const char*, size_t count) {
        static_cast<attempt_context*>(c)->seen->handed_on += (long long)count;
        return true;
    };
    options.on_length = [](void* c, long long length) { static_cast<attempt_context*>(c)->seen->length = length; };
    transfer_resume resume = {have, validator.c_str(), file_size, [](void* c, long long from) {
                                  static_cast<attempt_context*>(c)->seen->started_from = from;
                              }};
    a.answered = transfer_resume_to_file(url.c_str(), path.c_str(), &resume, &options, &a.result);
    return a;
}

long long file_length(const std::string& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? -1 : (long long)size;
}

// A download cut again and again goes on from where it stopped, with either
// validator, until the file equals the served one; no byte comes twice.
TEST_F(range_servers, ACutDownloadGoesOnFromItsEndUntilTheFileIsWhole)
{
    struct validator_case {
        const char* name;
        bool etag;
    };
    for (const validator_case& c : {validator_case{"ETag", true}, validator_case{"Last-Modified", false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string("partial-") + c.name + ".zip");
        const size_t cut = 700 * 1024;
        const size_t log_start = cutter->log().size();
        attempt first = resume_once(cut_url(cut), path, 0, "", (long long)archive.size());
        EXPECT_FALSE(first.answered);
        EXPECT_EQ(first.result.resumed, TRANSFER_STARTED_OVER);
        EXPECT_EQ(first.started_from, 0);
        EXPECT_EQ(first.result.reason, std::string("Update server's reply was cut short"));
        ASSERT_EQ(file_length(path), first.result.body_bytes);
        ASSERT_GT(first.result.body_bytes, 0);
        std::string validator = c.etag ? first.result.etag : first.result.last_modified;
        ASSERT_NE(validator, "");
        long long have = first.result.body_bytes;
        int attempts = 1;
        bool done = false;
        while (!done && attempts < 20) {
            attempt next = resume_once(cut_url(cut), path, have, validator, (long long)archive.size());
            attempts++;
            ASSERT_EQ(next.result.resumed, TRANSFER_RESUMED) << next.result.reason;
            EXPECT_EQ(next.started_from, have);
            EXPECT_EQ(next.length, (long long)archive.size());
            EXPECT_EQ(next.handed_on, next.result.body_bytes);
            have += next.result.body_bytes;
            ASSERT_EQ(file_length(path), have);
            done = next.answered;
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(attempts, (int)((archive.size() + cut - 1) / cut));
        EXPECT_TRUE(read_file(path) == archive) << "the resumed file differs from the served one";
        std::string log = cutter->log().substr(log_start);
        EXPECT_EQ(count_of(log, "if-range=[" + validator + "] 206 "), (size_t)attempts - 1) << log;
        // What the server sent, all told: each byte once.
        long long sent = 0;
        for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
            sent += atoll(log.c_str() + log.rfind(' ', end) + 1);
        EXPECT_EQ(sent, (long long)archive.size()) << log;
    }
}

// The validator of one host is good at another that makes the same (nginx's
// ETag): the rest comes from nginx with a 206, and a weak ETag is never sent.
TEST_F(range_servers, NginxContinuesTheFileOnAStrongValidatorAndAWeakOneStartsOver)
{
    const std::string path = dir / "partial.zip";
    attempt first = resume_once(cut_url(1000000), path, 0, "", (long long)archive.size());
    ASSERT_EQ(first.result.body_bytes, 1000000) << first.result.reason;
    attempt rest = resume_once(nginx_url(), path, 1000000, first.result.etag, (long long)archive.size());
    EXPECT_TRUE(rest.answered) << rest.result.reason;
    EXPECT_EQ(rest.result.status, 206);
    EXPECT_EQ(rest.result.resumed, TRANSFER_RESUMED);
    EXPECT_EQ(rest.result.body_bytes, (long long)archive.size() - 1000000);
    EXPECT_EQ(std::string(rest.result.etag), std::string(first.result.etag));
    EXPECT_TRUE(read_file(path) == archive);
    EXPECT_EQ(nginx
                  ->log_lines({"206 GET /releases/vintrel-1.4.2.zip", "range=[bytes=1000000-]",
                               "if-range=[" + std::string(first.result.etag) + "]"})
                  .size(),
              1u)
        << nginx->access_log();

    write_file(path, archive.substr(0, 5000));
    const std::string weak = "W/" + std::string(first.result.etag);
    attempt over = resume_once(nginx_url(), path, 5000, weak, (long long)archive.size());
    EXPECT_TRUE(over.answered) << over.result.reason;
    EXPECT_EQ(over.result.resumed, TRANSFER_STARTED_OVER);
    EXPECT_EQ(over.started_from, 0);
    EXPECT_TRUE(read_file(path) == archive);
    EXPECT_TRUE(contains(nginx_lines({"200 GET /releases/vintrel-1.4.2.zip"}), "range=[] if-range=[]"))
        << nginx->access_log();
}

// The file changed on the server since the cut (another ETag), or the server
// ignores Range: the whole file comes with a 200 and replaces the partial one.
TEST_F(range_servers, AChangedFileOrAServerWithoutRangeStartsTheFileOver)
{
    const std::string path = dir / "partial.zip";
    attempt first = resume_once(cut_url(300000), path, 0, "", (long long)archive.size());
    ASSERT_EQ(first.result.body_bytes, 300000) << first.result.reason;

    hosting_python_http plain(dir.path, files + "/releases");
    struct over_case {
        const char* name;
        std::string url;
        bool change_file;
    };
    std::string served = archive;
    for (const over_case& c :
         {over_case{"changed ETag at nginx", nginx_url(), true},
          over_case{"http.server ignores Range",
                    "http://127.0.0.1:" + std::to_string(plain.port) + "/vintrel-1.4.2.zip", false}}) {
        SCOPED_TRACE(c.name);
        write_file(path, archive.substr(0, 300000));
        if (c.change_file) {
            served = random_bytes(archive.size(), 16);  // same size, other bytes, a later time
            write_file(files + "/releases/vintrel-1.4.2.zip", served);
            set_mtime(files + "/releases/vintrel-1.4.2.zip", 1700000100);
        }
        attempt over = resume_once(c.url, path, 300000, first.result.etag, (long long)archive.size());
        EXPECT_TRUE(over.answered) << over.result.reason;
        EXPECT_EQ(over.result.status, 200);
        EXPECT_EQ(over.result.resumed, TRANSFER_STARTED_OVER);
        EXPECT_EQ(over.started_from, 0);
        EXPECT_EQ(over.result.body_bytes, (long long)served.size());
        EXPECT_TRUE(read_file(path) == served) << "the file was not started over from the served bytes";
    }
    EXPECT_EQ(nginx->log_lines({"200 GET /releases/vintrel-1.4.2.zip", "range=[bytes=300000-]"}).size(), 1u)
        << nginx->access_log();
}

// A reply that does not fit what was asked fails with a reason, and the
// partial file keeps its bytes for the next attempt.
TEST_F(range_servers, AReplyThatDoesNotFitFailsAndKeepsThePartialFile)
{
    const std::string path = dir / "partial.zip";
    attempt first = resume_once(cut_url(200000), path, 0, "", (long long)archive.size());
    ASSERT_EQ(first.result.body_bytes, 200000);
    // The signed record names another size than the file on the server has.
    attempt other_size = resume_once(nginx_url(), path, 200000, first.result.etag, (long long)archive.size() + 1);
    EXPECT_FALSE(other_size.answered);
    EXPECT_EQ(other_size.result.outcome, TRANSFER_FAILED);
    EXPECT_EQ(std::string(other_size.result.reason), "Update server's reply to a Range request is not usable");
    EXPECT_EQ(other_size.started_from, -1);
    EXPECT_TRUE(read_file(path) == archive.substr(0, 200000));
    // The file is gone from the server.
    attempt missing = resume_once(nginx_url() + ".gone", path, 200000, first.result.etag, (long long)archive.size());
    EXPECT_FALSE(missing.answered);
    EXPECT_EQ(std::string(missing.result.reason), "Update server answered 404 Not Found");
    EXPECT_TRUE(read_file(path) == archive.substr(0, 200000));
}

// ---- Ranged fetch --------------------------------------------------------------------------

// The bytes a ranged fetch handed on, each by its offset, and how often each
// byte came.
struct gathered {
    std::string bytes;
    std::vector<unsigned char> times;
    long long calls = 0;
    explicit gathered(size_t size) : bytes(size, '\0'), times(size, 0) {}
};

bool gather(void* context, long long offset, const char* bytes, size_t count)
{
    gathered* g = static_cast<gathered*>(context);
    if (offset < 0 || (size_t)offset + count > g->bytes.size()) return false;
    memcpy(&g->bytes[(size_t)offset], bytes, count);
    for (size_t i = 0; i < count; i++) g->times[(size_t)offset + i]++;
    g->calls++;
    return true;
}

// Every asked byte came once and holds the served byte; nothing else came.
void expect_exactly(const gathered& g, const std::string& served, const std::vector<transfer_range>& ranges)
{
    std::vector<bool> asked(served.size(), false);
    for (const transfer_range& r : ranges)
        for (long long i = r.offset; i < r.offset + r.length; i++) asked[(size_t)i] = true;
    size_t wrong = 0, twice = 0, unasked = 0, missing = 0;
    for (size_t i = 0; i < served.size(); i++) {
        if (g.times[i] > 1) twice++;
        if (g.times[i] > 0 && !asked[i]) unasked++;
        if (asked[i] && g.times[i] == 0) missing++;
        if (g.times[i] > 0 && g.bytes[i] != served[i]) wrong++;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(unasked, 0u);
    EXPECT_EQ(missing, 0u);
}

// The bytes asked for, an overlap counted once.
long long asked_bytes(const std::vector<transfer_range>& ranges, size_t size)
{
    std::vector<bool> asked(size, false);
    for (const transfer_range& r : ranges)
        for (long long i = r.offset; i < r.offset + r.length; i++) asked[(size_t)i] = true;
    long long count = 0;
    for (bool a : asked) count += a;
    return count;
}

// Ranges as a delta asks for them: some far apart, some a few hundred bytes
// apart (joined), one overlapping another, and out of order.
std::vector<transfer_range> delta_ranges()
{
    return {{2000000, 70000},     {100, 4000},     {4300, 1000},           {5200, 900},
            {900000, 128 * 1024}, {950000, 20000}, {3 * 1024 * 1024, 517}, {1500000, 1}};
}

TEST_F(range_servers, NginxSendsExactlyTheAskedRangesInOneMultipartReply)
{
    std::vector<transfer_range> ranges = delta_ranges();
    gathered g(archive.size());
    transfer_options options = {};
    options.context = &g;
    transfer_result result;
    ASSERT_TRUE(transfer_get_ranges(nginx_url().c_str(), ranges.data(), ranges.size(), (long long)archive.size(),
                                    gather, &options, &result))
        << result.reason;
    expect_exactly(g, archive, ranges);
    const long long asked = asked_bytes(ranges, archive.size());
    EXPECT_EQ(asked, 4000 + 1800 + 128 * 1024 + 1 + 70000 + 517);
    EXPECT_EQ(result.body_bytes, asked);
    EXPECT_EQ(result.requests, 1);
    std::vector<std::string> lines = nginx->log_lines({"206 GET /releases/vintrel-1.4.2.zip"});
    ASSERT_EQ(lines.size(), 1u) << nginx->access_log();
    // The joints of less than 4 KiB went as one range: five ranges, not eight.
    EXPECT_TRUE(
        contains(lines[0], "range=[bytes=100-6099,900000-1031071,1500000-1500000,2000000-2069999,3145728-3146244]"))
        << lines[0];
    long long sent = atoll(lines[0].substr(lines[0].find("bytes=") + 6).c_str());
    EXPECT_LE(sent, asked + 300 + 5 * 200) << "nginx sent more than the ranges, their joints and the framing";
}

TEST_F(range_servers, ManyRangesGoInFewRequestsWithinTheHeaderBound)
{
    // 400 ranges of 100 bytes, 6000 bytes apart: none joins its neighbour, and
    // their Range header is too long for one request.
    std::vector<transfer_range> ranges;
    for (long long i = 0; i < 400; i++) ranges.push_back({i * 6100, 100});
    gathered g(archive.size());
    transfer_options options = {};
    options.context = &g;
    transfer_result result;
    ASSERT_TRUE(transfer_get_ranges(nginx_url().c_str(), ranges.data(), ranges.size(), (long long)archive.size(),
                                    gather, &options, &result))
        << result.reason;
    expect_exactly(g, archive, ranges);
    EXPECT_EQ(result.body_bytes, 40000);
    size_t requests = nginx->log_lines({"206 GET /releases/vintrel-1.4.2.zip"}).size();
    EXPECT_EQ((int)requests, result.requests);
    EXPECT_GE(requests, 2u);
    EXPECT_LE(requests, 4u);
}

// Hosts that answer several ranges otherwise: with one joined 206, or with the
// whole file (single ranges only). Both still give exactly the asked bytes.
// The host of single ranges is asked once more after its refusal: the five
// spans lie less than a request's cost apart, and come as one range.
TEST_F(range_servers, HostsWithoutMultipartRepliesStillGiveExactlyTheAskedBytes)
{
    struct host_case {
        const char* mode;
        int requests;  // all told
    };
    std::vector<transfer_range> ranges = delta_ranges();
    for (const host_case& c : {host_case{"merge", 1}, host_case{"whole", 1 + 1}}) {
        SCOPED_TRACE(c.mode);
        gathered g(archive.size());
        transfer_options options = {};
        options.context = &g;
        transfer_result result;
        ASSERT_TRUE(transfer_get_ranges(range_server_url(c.mode).c_str(), ranges.data(), ranges.size(),
                                        (long long)archive.size(), gather, &options, &result))
            << result.reason << "\n"
            << cutter->log();
        expect_exactly(g, archive, ranges);
        EXPECT_EQ(result.body_bytes, asked_bytes(ranges, archive.size()));
        EXPECT_EQ(result.requests, c.requests) << cutter->log();
    }
}

TEST_F(range_servers, AServerWithoutRangeSupportIsReportedSoTheCallerDownloadsTheWhole)
{
    hosting_python_http plain(dir.path, files + "/releases");
    const std::string url = "http://127.0.0.1:" + std::to_string(plain.port) + "/vintrel-1.4.2.zip";
    struct ask_case {
        const char* name;
        std::vector<transfer_range> ranges;
    };
    for (const ask_case& c : {ask_case{"several ranges", delta_ranges()}, ask_case{"one range", {{1000, 5000}}}}) {
        SCOPED_TRACE(c.name);
        gathered g(archive.size());
        transfer_options options = {};
        options.context = &g;
        transfer_result result;
        EXPECT_FALSE(transfer_get_ranges(url.c_str(), c.ranges.data(), c.ranges.size(), (long long)archive.size(),
                                         gather, &options, &result));
        EXPECT_TRUE(result.no_range_support);
        EXPECT_EQ(result.outcome, TRANSFER_FAILED);
        EXPECT_EQ(std::string(result.reason), "Update server does not support Range requests");
        EXPECT_EQ(g.calls, 0);
        EXPECT_EQ(result.body_bytes, 0);
        EXPECT_LE(result.requests, 2);
    }
}

// A tenth of a release of 1,000 entries changed: 100 ranges, every tenth
// slice of the archive. nginx takes them in one multi-range request; Varnish
// with the shipped configuration (in front of the shipped nginx site) refuses
// several ranges (416) rather than passing them to the origin, a bucket
// answers them with the whole object (the range server's whole mode, as S3):
// after that one refusal the ranges come in a few joined spans, the whole
// object given up on at its headers, and still exactly the asked bytes.
TEST_F(range_servers, AThousandEntryDeltaFromHostsOfOneRangePerRequestTakesFewRequests)
{
    const long long entry = (long long)archive.size() / 1000;
    std::vector<transfer_range> ranges;
    for (long long i = 3; i < 1000; i += 10) ranges.push_back({i * entry, entry - 100});
    std::unique_ptr<hosting_varnish> varnish;
    if (!hosting_find_program("varnishd").empty())
        varnish = std::make_unique<hosting_varnish>(dir / "varnish", nginx->http);
    struct host_case {
        const char* name;
        std::string url;
        int min_requests, max_requests;
    };
    const host_case hosts[] = {
        {"nginx", nginx_url(), 1, 1},
        {"varnish", varnish ? "http://127.0.0.1:" + std::to_string(varnish->port) + "/releases/vintrel-1.4.2.zip" : "",
         2, 12},
        {"bucket", range_server_url("whole"), 2, 12},
    };
    for (const host_case& c : hosts) {
        SCOPED_TRACE(c.name);
        if (c.url.empty()) {
            printf("[ %s ] skipped: not installed\n", c.name);
            continue;
        }
        gathered g(archive.size());
        transfer_options options = {};
        options.context = &g;
        transfer_result result;
        ASSERT_TRUE(transfer_get_ranges(c.url.c_str(), ranges.data(), ranges.size(), (long long)archive.size(), gather,
                                        &options, &result))
            << result.reason;
        expect_exactly(g, archive, ranges);
        EXPECT_EQ(result.body_bytes, asked_bytes(ranges, archive.size()));
        printf("[ %s ] %zu ranges in %d requests\n", c.name, ranges.size(), result.requests);
        EXPECT_GE(result.requests, c.min_requests);
        EXPECT_LE(result.requests, c.max_requests);
    }
    if (varnish) {
        // Varnish's origin (the shipped site's port) sent the archive once, whole,
        // and never saw a Range request: the ranges came from the cache.
        const std::string origin = std::to_string(nginx->http) + " ";
        size_t archive_requests = 0, ranged = 0;
        for (const std::string& line : nginx->log_lines({" GET /releases/vintrel-1.4.2.zip"})) {
            if (line.rfind(origin, 0) != 0) continue;
            archive_requests++;
            ranged += !contains(line, "range=[]");
        }
        EXPECT_EQ(ranged, 0u) << nginx->access_log();
        EXPECT_GE(archive_requests, 1u) << nginx->access_log();
        EXPECT_EQ(nginx->log_lines({origin + "200 GET /releases/vintrel-1.4.2.zip"}).size(), 1u) << nginx->access_log();
    }
}

// A pre-signed link (the range server's sign-K: a 302 to a new link that
// serves K requests, then answers 403). One place asked in two calls, as a
// delta asks for a piece of its tail and then its ranges: the redirect is asked once and
// every later request goes to the link; a link that expires sends the client
// back to the address once, and a second expiry fails the fetch.
TEST_F(range_servers, ARedirectIsFollowedOnceAndAnExpiredLinkIsAskedAgainOnce)
{
    struct link_case {
        const char* name;
        int uses;          // requests a link serves
        bool fetched;      // both calls succeed
        size_t redirects;  // the redirecting address asked
        int links_used;    // distinct links asked
    };
    const link_case cases[] = {
        {"a link that lasts", 100, true, 1, 1},
        {"a link that expires once", 2, true, 2, 2},
        {"links that expire every time", 1, false, 2, 2},
    };
    const std::vector<transfer_range> tail = {{2500000, 65536}};
    const std::vector<transfer_range> ranges = delta_ranges();
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mode = "sign-" + std::to_string(c.uses);
        const size_t log_before = cutter->log().size();
        transfer_place place;
        ASSERT_TRUE(transfer_place_init(&place, range_server_url(mode).c_str()));
        gathered g(archive.size());
        transfer_options options = {};
        options.context = &g;
        transfer_result first{}, second{};
        bool fetched = transfer_get_ranges_at(&place, tail.data(), tail.size(), (long long)archive.size(), gather,
                                              &options, &first) &&
                       transfer_get_ranges_at(&place, ranges.data(), ranges.size(), (long long)archive.size(), gather,
                                              &options, &second);
        // The server logs a request once it has sent the reply, which may be
        // after the client is done: wait for a line for each request sent.
        std::string log;
        for (int wait = 0; wait < 150; wait++) {
            log = cutter->log().substr(log_before);
            if ((int)count_of(log, " vintrel-1.4.2.zip range=") >= first.requests + second.requests) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(fetched, c.fetched) << second.reason << "\n" << log;
        EXPECT_EQ(count_of(log, mode + " vintrel-1.4.2.zip"), c.redirects) << log;
        // The link's requests are logged as signed-N-K; N counts the links made.
        std::set<std::string> links;
        for (size_t at = log.find("signed-"); at != std::string::npos; at = log.find("signed-", at + 1))
            links.insert(log.substr(at, log.find(' ', at) - at));
        EXPECT_EQ((int)links.size(), c.links_used) << log;
        if (c.fetched) {
            std::vector<transfer_range> all = ranges;
            all.insert(all.end(), tail.begin(), tail.end());
            expect_exactly(g, archive, all);
            EXPECT_NE(std::string(place.landed).find("/signed-"), std::string::npos) << place.landed;
        } else {
            EXPECT_EQ(second.status, 403);
            EXPECT_EQ(std::string(second.reason).rfind("Update server answered 403", 0), 0u) << second.reason;
        }
    }
}

}  // namespace
