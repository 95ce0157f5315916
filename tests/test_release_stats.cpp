// quorvane-release stats' reading of access logs: the lines of nginx, Apache
// and varnishncsa as they write them, lines of other shapes, what a path is
// and what a User-Agent names. Pure text, so it runs on both platforms; the
// figures of a real fleet against real servers are tests/hosting/adoption_fleet.sh.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "release_stats.h"

namespace {

// Checks the access-log reading of quorvane-release stats with pure string tests and no files.
// Each row of the line table pairs a raw log line with the fields `stats_parse_line` must put into
// a `stats_request`. A row marked unreadable must only be refused, so its remaining fields are
// placeholders. Separate tests check how `stats_path_kind_of` sorts request paths and how
// `stats_agent_installation` reads a User-Agent. The tests share no state beyond constant tables,
// so they can run in any order.
struct line_case {
    const char* what;
    const char* line;
    bool readable;
    const char* address;
    long long time;
    const char* method;
    const char* path;
    int status;
    long long bytes;
    const char* agent;
};

// 2026-12-17T03:55:29Z
const long long t0 = 1797479729LL;

// Every readable row expects time t0, including the zoned ones: 04:55:29 at +0100 and 22:55:29 the
// day before at -0500 both come to 03:55:29 UTC, so the parser must apply the offset. A "-" byte
// count reads as 0, and a "-" or absent agent reads as empty. The TLS-looking request line is
// still readable, but with empty method and path. The query string is dropped, and a full
// varnishncsa URL keeps only its path.
const line_case line_cases[] = {
    {"nginx combined",
     "203.0.113.7 - - [17/Dec/2026:03:55:29 +0000] \"GET /api/get_version.signed HTTP/1.1\" 200 679 "
     "\"-\" \"QuorvaneLauncher/1.0.0 (Linux 6.1; x86_64) Vintrel/1.4.2 stable\"",
     true, "203.0.113.7", t0, "GET", "/api/get_version.signed", 200, 679,
     "QuorvaneLauncher/1.0.0 (Linux 6.1; x86_64) Vintrel/1.4.2 stable"},
    {"nginx escapes a quote as \\x22",
     "203.0.113.7 - - [17/Dec/2026:03:55:29 +0000] \"GET /a HTTP/1.1\" 404 0 \"-\" \"odd \\x22agent\\x22\"", true,
     "203.0.113.7", t0, "GET", "/a", 404, 0, "odd \"agent\""},
    {"Apache combined, a zone east of UTC, the query dropped",
     "2001:db8::1 - alice [17/Dec/2026:04:55:29 +0100] \"GET /channels/beta/api/get_version?x=1 HTTP/1.1\" 304 - "
     "\"http://example.com/\" \"QuorvaneLauncher/1.0.0 (Windows 10.0; x86_64) Vintrel/1.0.0 beta\"",
     true, "2001:db8::1", t0, "GET", "/channels/beta/api/get_version", 304, 0,
     "QuorvaneLauncher/1.0.0 (Windows 10.0; x86_64) Vintrel/1.0.0 beta"},
    {"Apache escapes a quote as \\\"",
     "10.0.0.1 - - [16/Dec/2026:22:55:29 -0500] \"GET /b HTTP/1.0\" 200 12 \"-\" \"say \\\"hi\\\"\"", true, "10.0.0.1",
     t0, "GET", "/b", 200, 12, "say \"hi\""},
    {"varnishncsa: the whole URL in the request",
     "127.0.0.1 - - [17/Dec/2026:03:55:29 +0000] \"GET http://localhost:6081/releases/Vintrel-1.1.0.zip HTTP/1.1\" "
     "206 65536 \"-\" \"QuorvaneRelease/1.0.0 (Linux 6.18; x86_64) Vintrel/1.0.0 stable\"",
     true, "127.0.0.1", t0, "GET", "/releases/Vintrel-1.1.0.zip", 206, 65536,
     "QuorvaneRelease/1.0.0 (Linux 6.18; x86_64) Vintrel/1.0.0 stable"},
    {"common format, no agent", "10.0.0.1 - - [17/Dec/2026:03:55:29 +0000] \"HEAD /x HTTP/1.1\" 200 -", true,
     "10.0.0.1", t0, "HEAD", "/x", 200, 0, ""},
    {"a request line that is no request",
     "10.0.0.1 - - [17/Dec/2026:03:55:29 +0000] \"\\x16\\x03\\x01\" 400 157 \"-\" \"-\"", true, "10.0.0.1", t0, "", "",
     400, 157, ""},
    {"no date", "10.0.0.1 - - [yesterday] \"GET / HTTP/1.1\" 200 1 \"-\" \"-\"", false, "", 0, "", "", 0, 0, ""},
    {"a month that is none", "10.0.0.1 - - [17/Dex/2026:03:55:29 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"-\"", false,
     "", 0, "", "", 0, 0, ""},
    {"a status that is no number", "10.0.0.1 - - [17/Dec/2026:03:55:29 +0000] \"GET / HTTP/1.1\" OK 1 \"-\" \"-\"",
     false, "", 0, "", "", 0, 0, ""},
    {"cut off inside the agent", "10.0.0.1 - - [17/Dec/2026:03:55:29 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"Quorv",
     false, "", 0, "", "", 0, 0, ""},
    {"an error log's line", "2026/12/17 03:55:29 [error] 12#12: *1 open() failed", false, "", 0, "", "", 0, 0, ""},
    {"empty", "", false, "", 0, "", "", 0, 0, ""},
};

TEST(ReleaseStats, ReadsTheLinesOfEachServer)
{
    for (const line_case& c : line_cases) {
        // Labels any failure with the row's description, since the loop body is shared by all
        // rows.
        SCOPED_TRACE(c.what);
        // Zero-initialised so that each row starts from empty fields.
        stats_request request = {};
        // ASSERT leaves the whole test on a wrong verdict, so later rows are not run after such a
        // failure.
        ASSERT_EQ(stats_parse_line(c.line, strlen(c.line), &request), c.readable);
        // Refused rows carry dummy fields that are never compared.
        if (!c.readable) continue;
        EXPECT_EQ(request.address, c.address);
        EXPECT_EQ(request.time, c.time);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.status, c.status);
        EXPECT_EQ(request.bytes, c.bytes);
        EXPECT_EQ(request.user_agent, c.agent);
    }
}

// The path alone is STATS_LINE_BYTES_MAX bytes, so the line as a whole is over the limit. The rest
// is well formed, which leaves length as the only ground for refusal.
TEST(ReleaseStats, RefusesALineOverItsLimitAndOddBytes)
{
    std::string line = "10.0.0.1 - - [17/Dec/2026:03:55:29 +0000] \"GET /";
    line += std::string(STATS_LINE_BYTES_MAX, 'a');
    line += " HTTP/1.1\" 200 1 \"-\" \"-\"";
    // Left uninitialised because only the return value is checked.
    stats_request request;
    EXPECT_FALSE(stats_parse_line(line.data(), line.size(), &request));
    // Holds control bytes, 0xff, a terminal escape, empty quotes, a blank bracket and a lone
    // backslash. `sizeof odd - 1` leaves out the terminating NUL.
    const char odd[] = "\x01\xff\x1b[2J \"\" [ ] \\";
    EXPECT_FALSE(stats_parse_line(odd, sizeof odd - 1, &request));
}

// `channel` is compared only for rows whose kind is STATS_PATH_CHECK.
struct path_case {
    const char* path;
    int kind;
    const char* channel;
};

TEST(ReleaseStats, TellsChecksAndArchivesFromOtherPaths)
{
    // The channel defaults to "stable". A /launcher prefix adds "launcher/" in front of it, and
    // another leading segment such as /base is allowed. Only the .minisig and .signed suffixes
    // still count as a check, and a ".." segment makes the path other.
    const path_case cases[] = {
        {"/api/get_version", STATS_PATH_CHECK, "stable"},
        {"/api/get_version.minisig", STATS_PATH_CHECK, "stable"},
        {"/api/get_version.signed", STATS_PATH_CHECK, "stable"},
        {"/base/channels/beta/api/get_version.signed", STATS_PATH_CHECK, "beta"},
        {"/launcher/api/get_version.signed", STATS_PATH_CHECK, "launcher/stable"},
        {"/launcher/channels/beta/api/get_version", STATS_PATH_CHECK, "launcher/beta"},
        {"/releases/Vintrel-1.4.2.zip", STATS_PATH_ARCHIVE, ""},
        {"/channels/beta/releases/Vintrel-1.5.0-beta.1.zip", STATS_PATH_ARCHIVE, ""},
        {"/api/get_file", STATS_PATH_ARCHIVE, ""},
        {"/releases/Vintrel-1.4.2.zip.chunks", STATS_PATH_OTHER, ""},
        {"/api/get_keys", STATS_PATH_OTHER, ""},
        {"/api/get_version.bak", STATS_PATH_OTHER, ""},
        {"/channels/../api/get_version", STATS_PATH_OTHER, ""},
        {"/", STATS_PATH_OTHER, ""},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new string for each row, so a channel left over from an earlier row cannot pass.
        std::string channel;
        EXPECT_EQ(stats_path_kind_of(c.path, &channel), c.kind);
        if (c.kind == STATS_PATH_CHECK) {
            EXPECT_EQ(channel, c.channel);
        }
    }
}

// The version is the token after "Vintrel/" and the channel is the word after it.
TEST(ReleaseStats, ReadsTheInstallationAnAgentNames)
{
    std::string version, channel;
    ASSERT_TRUE(stats_agent_installation("QuorvaneLauncher/1.0.0 (Windows 10.0; x86_64) Vintrel/1.4.2 stable", &version,
                                         &channel));
    EXPECT_EQ(version, "1.4.2");
    EXPECT_EQ(channel, "stable");
    ASSERT_TRUE(stats_agent_installation("QuorvaneRelease/1.0.0 (Linux 6.1; x86_64) Vintrel/1.5.0-beta.1 beta",
                                         &version, &channel));
    EXPECT_EQ(version, "1.5.0-beta.1");
    EXPECT_EQ(channel, "beta");
    // An unrecognised channel word is still accepted, but is reported as "unknown".
    ASSERT_TRUE(
        stats_agent_installation("QuorvaneLauncher/1.0.0 (Linux 6.1; x86_64) Vintrel/2.0.0 <b>", &version, &channel));
    EXPECT_EQ(channel, "unknown");
    // Refused because no Vintrel token follows the product.
    EXPECT_FALSE(stats_agent_installation("QuorvaneLauncher/1.0", &version, &channel));
    EXPECT_FALSE(stats_agent_installation("Mozilla/5.0 (X11; Linux x86_64)", &version, &channel));
    // Refused because no QuorvaneLauncher or QuorvaneRelease product comes first, even though a
    // "Vintrel/" token with a version is present.
    EXPECT_FALSE(stats_agent_installation("NotVintrel/1.0.0 stable", &version, &channel));
    // Refused because one part of the version is not a number.
    EXPECT_FALSE(stats_agent_installation("QuorvaneLauncher/1.0.0 (x) Vintrel/1.x.0 stable", &version, &channel));
}

}  // namespace
