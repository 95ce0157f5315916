// The download client's request and response logic over a scripted byte stream:
// the request bytes, the receive sizes, which file a reply leaves and what is logged.
#include "http_client.h"
#include "socket_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// ---- A scripted stream ---------------------------------------------------------------

// One arrival of bytes from the server; a receive never returns bytes of two
// arrivals. A reset fails this and every later receive.
struct arrival {
    // The bytes this arrival hands out, possibly over several receives when a receive asks for
    // fewer.
    std::string bytes;
    // When true, the arrival carries no bytes and fake_recv returns -1 on reaching it; `next` is
    // never advanced past it, so every later receive fails as well.
    bool reset;
};
// Builds an ordinary arrival of the given bytes.
static arrival data(const std::string& bytes) { return { bytes, false }; }
static const arrival reset_connection = { "", true };

// State shared by fake_send, fake_recv and the tests. script() clears the reading position and the
// records for each fetch, but the three knobs `send_fails`, `pause_ms` and `bytes_per_receive`
// persist until SetUp or a test resets them.
static struct {
    std::vector<arrival> arrivals;
    // `next` indexes the arrival being read and `offset` counts its bytes already handed out.
    size_t next = 0, offset = 0;
    bool send_fails = false;
    std::vector<std::string> sent;  // one entry per send call
    std::vector<int> asked;         // the size asked by each receive
    std::vector<int> waits;         // the wait bound given to each receive
    int pause_ms = 0;               // how long each receive takes
    int bytes_per_receive = 0;      // at most this many bytes a receive (0: as asked)
} fake;

// Records each send as one entry of the whole buffer, so a request split over several sends would
// show up as several entries.
static int fake_send(const char* bytes, int length)
{
    if (fake.send_fails)
        return -1;
    fake.sent.emplace_back(bytes, (size_t)length);
    return length;
}

// Hands out the scripted arrivals in order. The asked size and wait bound are recorded before
// anything else, so receives that end the stream or fail are counted too.
static int fake_recv(char* buffer, int length, int wait_ms)
{
    fake.asked.push_back(length);
    fake.waits.push_back(wait_ms);
    // The pause applies to every receive, including those that return 0 or -1.
    if (fake.pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.pause_ms));
    // Only receives after the first are capped, so with `bytes_per_receive` = 1 the first receive
    // still gets up to its asked size in one piece.
    if (fake.bytes_per_receive > 0 && fake.asked.size() > 1) // the status read comes whole
        length = std::min(length, fake.bytes_per_receive);
    if (fake.asked.size() > 100000)
        return 0; // a client that keeps receiving after a reset ends here, and fails its test
    // Past the last arrival the stream reports a clean close.
    if (fake.next == fake.arrivals.size())
        return 0;
    const arrival& a = fake.arrivals[fake.next];
    if (a.reset)
        return -1;
    // Bounded by both the asked size and what remains of the current arrival. For example, a
    // 100-byte arrival read with 64-byte receives gives 64 and then 36, never bytes of the next
    // arrival.
    size_t count = std::min((size_t)length, a.bytes.size() - fake.offset);
    memcpy(buffer, a.bytes.data() + fake.offset, count);
    fake.offset += count;
    // Moves to the next arrival only once this one is used up, and restarts the offset for it.
    if (fake.offset == a.bytes.size()) {
        fake.next++;
        fake.offset = 0;
    }
    return (int)count;
}

// EPIPE goes with a failing send and ECONNRESET otherwise; the expected log lines use these same
// codes.
static int fake_last_error() { return fake.send_fails ? EPIPE : ECONNRESET; }

// The stream given to the client, built from the three fake functions.
static const byte_stream fake_stream = { fake_send, fake_recv, fake_last_error };

struct outcome {
    bool result;
    std::vector<std::string> log;
};

// Loads a new script and clears the records of the previous fetch. The knobs are left as they are.
static void script(const std::vector<arrival>& arrivals)
{
    fake.arrivals = arrivals;
    fake.next = fake.offset = 0;
    fake.sent.clear();
    fake.asked.clear();
    fake.waits.clear();
}

// Runs one download against the script and returns its result together with the stderr messages,
// split by log_messages. The defaults match the request shown in `sending_line`.
static outcome fetch(const std::vector<arrival>& arrivals, const char* path = "/api/get_file",
                     const char* host = "10.0.0.7", const char* out = "out.zip", const http_options* options = nullptr)
{
    script(arrivals);
    // Capture starts before the call, so every message the call writes is collected.
    testing::internal::CaptureStderr();
    bool result = http_fetch_to_file(&fake_stream, path, host, out, options);
    return { result, log_messages(testing::internal::GetCapturedStderr()) };
}

// ---- Replies ---------------------------------------------------------------------------

static const std::string head_1_0 =
    "HTTP/1.0 200 OK\r\nServer: quorvane-test\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";
// Identical to head_1_0 except for the protocol version.
static const std::string head_1_1 =
    "HTTP/1.1 200 OK\r\nServer: quorvane-test\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";

// A body that holds every byte value, zero bytes and blank lines included.
static std::string binary_body(size_t size)
{
    // The length 13 is given explicitly because the literal contains zero bytes, and a char
    // pointer alone would end at the first of them.
    std::string body = std::string("PK\0\0\r\n\r\n\0\r\n\r\n", 13);
    // Since 7 and 256 share no factor, any 256 consecutive values of i yield every byte value
    // once.
    for (size_t i = 0; body.size() < size; i++)
        body += (char)(i * 7 % 256);
    return body;
}

// The request as the client logs it: the request text followed by one extra newline, for the
// default path and host.
static const std::string sending_line = "sending GET /api/get_file HTTP/1.0\r\nHost: 10.0.0.7\r\n\r\n\n";
// The status line as logged: up to its line end, without it.
static std::string status_text(const std::string& reply)
{
    // Cuts at the first '\n' (the whole reply if there is none), then drops trailing '\r's. For
    // example, "HTTP/1.0 200 OK\r\n..." gives "HTTP/1.0 200 OK". A line of nothing but '\r' gives
    // an empty string, because npos + 1 wraps to 0.
    std::string line = reply.substr(0, reply.find('\n'));
    return line.substr(0, line.find_last_not_of('\r') + 1);
}
static std::string got_line(const std::string& reply) { return "got " + status_text(reply) + "\n"; }
static std::string invalid_line(const std::string& reply) { return "invalid response " + status_text(reply) + "\n"; }
// Uses ECONNRESET because fake_last_error returns it whenever sends work.
static std::string recv_failed_line() { return "recv failed with error code : " + std::to_string(ECONNRESET); }

// Each filler line is 10 + 28 + 2 = 40 bytes, and lines are added only while one more still fits
// below `size`. The result is therefore between size - 40 and size - 1 bytes long. It has no
// closing blank line; callers append the "\r\n".
static std::string header_block(size_t size)
{
    std::string head = "HTTP/1.0 200 OK\r\n";
    while (head.size() + 40 < size)
        head += "X-Filler: " + std::string(28, 'f') + "\r\n";
    return head;
}

// ---- Fixture ---------------------------------------------------------------------------

static const std::string old_contents = "the archive of an earlier run";

// Each test runs with a fresh temporary directory as its working directory. out.zip starts out
// holding old_contents, so a test can tell whether a failed fetch left it untouched.
class HttpClient : public testing::Test {
protected:
    temp_dir dir;
    // Members are constructed in declaration order, so `dir` must stay above `in_dir`, which is
    // initialized from its path.
    scoped_chdir in_dir{ dir.path };
    void SetUp() override
    {
        write_file("out.zip", old_contents);
        // These knobs outlive script(), and a test that stops early on a failed ASSERT would
        // otherwise leave them set for the next test.
        fake.send_fails = false;
        fake.pause_ms = 0;
        fake.bytes_per_receive = 0;
    }
};

// ---- Replies and the file they leave ---------------------------------------------------------

TEST_F(HttpClient, EachReplyGivesItsResultFileAndLogLines)
{
    const std::string body = binary_body(10000);
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nServer: quorvane-test\r\nContent-Length: 9\r\n\r\nnot found";
    const std::string moved = "HTTP/1.1 302 Found\r\nServer: quorvane-test\r\nContent-Type: text/plain\r\n"
                              "X-Note: 200 OK\r\n\r\nelsewhere";
    // Keeps "200 OK" out of the first 64 bytes, the size of the status read. A later test asserts
    // the opposite placement.
    ASSERT_EQ(moved.substr(0, 64).find("200 OK"), std::string::npos);
    // A single header line of about 2000 bytes, longer than the 512-byte header receives.
    const std::string long_line = "HTTP/1.0 200 OK\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n";
    // With the closing "\r\n", this header block ends past 65536 bytes, while many_headers ends
    // below that limit.
    const std::string too_many_headers = header_block(70000) + "\r\n";
    const std::string many_headers = header_block(60000) + "\r\n";
    // head_1_0 is 92 bytes, so its first 80 bytes stop inside the Connection line, before the
    // blank line.
    const std::string closed_early = head_1_0.substr(0, 80);

    // `file` is what out.zip must hold afterwards and `log` is the complete sequence of messages.
    // A reset during the status read is expected to log the receive failure and then an invalid
    // response with empty text.
    const struct {
        const char* name;
        std::vector<arrival> reply;
        bool result;
        std::string file;
        std::vector<std::string> log;
    } cases[] = {
        { "HTTP/1.0 200 OK", { data(head_1_0 + body) }, true, body, { sending_line, got_line(head_1_0) } },
        { "HTTP/1.1 200 OK", { data(head_1_1 + body) }, true, body, { sending_line, got_line(head_1_1) } },
        { "404 Not Found", { data(not_found) }, false, old_contents, { sending_line, invalid_line(not_found) } },
        { "200 OK only in a header line", { data(moved) }, false, old_contents, { sending_line, invalid_line(moved) } },
        { "empty reply", {}, false, old_contents,
          { sending_line, "empty reply: the server closed the connection at once" } },
        { "zero-length body", { data(head_1_0) }, true, "", { sending_line, got_line(head_1_0) } },
        { "body equal to the earlier file", { data(head_1_0 + old_contents) }, true, old_contents,
          { sending_line, got_line(head_1_0) } },
        { "body that is only blank lines and zero bytes", { data(head_1_0 + std::string("\r\n\r\n\0\0\r\n\r\n", 10)) },
          true, std::string("\r\n\r\n\0\0\r\n\r\n", 10), { sending_line, got_line(head_1_0) } },
        { "whole reply inside the status read", { data("HTTP/1.0 200 OK\r\n\r\nhello") }, true, "hello",
          { sending_line, "got HTTP/1.0 200 OK\n" } },
        { "header line longer than the header read", { data(long_line + body) }, true, body,
          { sending_line, got_line(long_line) } },
        { "60 KiB of headers", { data(many_headers + body) }, true, body, { sending_line, got_line(many_headers) } },
        { "64 KiB of headers", { data(too_many_headers + body) }, false, old_contents,
          { sending_line, got_line(too_many_headers), "no end of the headers within 65536 bytes" } },
        { "closed inside the headers", { data(closed_early) }, false, old_contents,
          { sending_line, got_line(closed_early), "connection closed before the end of the headers" } },
        { "reset during the status read", { reset_connection }, false, old_contents,
          { sending_line, recv_failed_line(), "invalid response \n" } },
        { "reset during the headers", { data(closed_early), reset_connection }, false, old_contents,
          { sending_line, got_line(closed_early), recv_failed_line() } },
        { "reset during the body", { data(head_1_0 + body.substr(0, 6000)), reset_connection }, false, old_contents,
          { sending_line, got_line(head_1_0), recv_failed_line() } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = fetch(c.reply);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(read_file("out.zip"), c.file);
        // Whether the fetch succeeds or fails, no .part file may remain.
        EXPECT_FALSE(path_exists("out.zip.part"));
        EXPECT_EQ(o.log, c.log);
        // Restores the earlier file so each case starts from the same state.
        write_file("out.zip", old_contents);
    }
}

TEST_F(HttpClient, BodyIsFoundWhereverTheReceivesSplitTheBlankLine)
{
    // The reply is cut into three arrivals at every pair of positions up to 4 bytes
    // apart, the status line included.
    const std::string body = std::string("ab\r\n\r\ncd\0ef\r\n", 13);
    // The three heads place the closing blank line inside the 64-byte status read, across byte 64,
    // and inside the later header reads.
    const std::string heads[] = {
        "HTTP/1.0 200 OK\r\n\r\n",                                          // ends inside the status read
        "HTTP/1.0 200 OK\r\nServer: quorvane-test\r\nX-Pad: 123456789012345\r\n\r\n", // ends across byte 64
        head_1_0,                                                           // ends inside the header read
    };
    // At 66 bytes, the final "\r\n\r\n" occupies bytes 62 to 65, so it straddles the end of the
    // status read.
    ASSERT_EQ(heads[1].size(), 66u);
    int checked = 0;
    for (const std::string& head : heads) {
        const std::string reply = head + body;
        // p and q are the two cut points, with q at most 4 bytes after p. Empty pieces are
        // skipped, so p == q or q at the end give only two arrivals.
        for (size_t p = 1; p <= reply.size(); p++) {
            for (size_t q = p; q <= std::min(p + 4, reply.size()); q++) {
                std::vector<arrival> arrivals;
                for (const std::string& piece : { reply.substr(0, p), reply.substr(p, q - p), reply.substr(q) })
                    if (!piece.empty())
                        arrivals.push_back(data(piece));
                outcome o = fetch(arrivals);
                // The head length and the cut points identify which split failed.
                ASSERT_TRUE(o.result) << head.size() << " " << p << " " << q;
                ASSERT_EQ(read_file("out.zip"), body) << head.size() << " " << p << " " << q;
                checked++;
            }
        }
    }
    // A lower bound showing the loops really covered many splits of all three heads.
    EXPECT_GT(checked, 3 * 5 * 13);
}

// ---- The status line ---------------------------------------------------------------------

TEST(HttpStatusLine, OnlyAnHttp1StatusLineGivesItsCode)
{
    // As tabled: a code is returned only for a line that starts exactly with "HTTP/1." and a
    // version digit, followed by exactly three digits. Extra spaces between fields are accepted. A
    // later "200 OK" does not override the code that comes first. Anything else gives -1.
    const struct { const char* line; int code; } cases[] = {
        { "HTTP/1.0 200 OK", 200 },
        { "HTTP/1.1 200 OK", 200 },
        { "HTTP/1.1 200", 200 },
        { "HTTP/1.0  200  OK", 200 },
        { "HTTP/1.1 404 Not Found", 404 },
        { "HTTP/1.1 500 200 OK", 500 },
        { "HTTP/1.0 2000 OK", -1 },
        { "HTTP/1.0 20 OK", -1 },
        { "HTTP/1.0 2x0 OK", -1 },
        { "HTTP/2 200 OK", -1 },
        { "HTTP/1. 200 OK", -1 },
        { "http/1.0 200 OK", -1 },
        { " HTTP/1.0 200 OK", -1 },
        { "ICY 200 OK", -1 },
        { "200 OK", -1 },
        { "", -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_status_code(c.line, (int)strlen(c.line)), c.code) << c.line;
}

TEST_F(HttpClient, StatusLineIsReadToItsEndAndOnlyCode200Succeeds)
{
    const std::string body = binary_body(3000);
    const std::string header_with_200 = "HTTP/1.1 404 Not Found\r\nX-Note: 200 OK\r\n\r\nthe error page";
    ASSERT_NE(header_with_200.substr(0, 64).find("200 OK"), std::string::npos);
    // 315 bytes with no line end; the expected log keeps only the first 256 of them.
    const std::string endless = "HTTP/1.0 200 OK" + std::string(300, ' ');
    const struct {
        const char* name;
        std::vector<arrival> reply;
        bool result;
        std::string last_line;
    } cases[] = {
        { "split after the code", { data("HTTP/1.0 200"), data(" OK\r\n\r\n" + body) }, true, "got HTTP/1.0 200 OK\n" },
        { "one byte at a time", [&] { std::vector<arrival> a; for (char c : head_1_0 + body) a.push_back(data(std::string(1, c))); return a; }(),
          true, "got HTTP/1.0 200 OK\n" },
        { "line end without carriage return", { data("HTTP/1.0 200 OK\n\r\n\r\n" + body) }, true, "got HTTP/1.0 200 OK\n" },
        { "404 with 200 OK in a header", { data(header_with_200) }, false, "invalid response HTTP/1.1 404 Not Found\n" },
        { "garbage", { data("\x16\x03\x01 hello\r\n\r\n" + body) }, false, "invalid response \x16\x03\x01 hello\n" },
        { "closed inside the status line", { data("HTTP/1.0 20") }, false, "invalid response HTTP/1.0 20\n" },
        { "status line without an end", { data(endless) }, false, "invalid response " + endless.substr(0, 256) + "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = fetch(c.reply);
        EXPECT_EQ(o.result, c.result);
        // On success the file holds the body; on failure it keeps the earlier contents.
        EXPECT_EQ(read_file("out.zip"), c.result ? body : old_contents);
        ASSERT_FALSE(o.log.empty());
        // Entry 0 is the sending line, so entry 1 is the message reporting the status line.
        EXPECT_EQ(o.log[1], c.last_line);
        write_file("out.zip", old_contents);
    }
}

// ---- Limits --------------------------------------------------------------------------------

static http_options limits(int deadline_ms, long long max_body, int low_speed_rate, int low_speed_ms)
{
    http_options options = {};
    options.deadline_ms = deadline_ms;
    options.max_body = max_body;
    options.low_speed_rate = low_speed_rate;
    options.low_speed_ms = low_speed_ms;
    return options;
}

TEST_F(HttpClient, BodyOverItsCapFailsAndKeepsTheEarlierFile)
{
    const http_options capped = limits(0, 4096, 0, 0);
    // A body of exactly 4096 bytes passes; one byte more fails.
    const struct { size_t size; bool result; } cases[] = { { 4096, true }, { 4097, false }, { 1000000, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string body = binary_body(c.size);
        // The path and host differ from the defaults, and only the last log line is compared.
        outcome o = fetch({ data(head_1_0 + body) }, "/api/get_version", "H", "out.zip", &capped);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(read_file("out.zip"), c.result ? body : old_contents);
        EXPECT_FALSE(path_exists("out.zip.part"));
        if (!c.result) {
            EXPECT_EQ(o.log.back(), "reply body larger than 4096 bytes");
        }
        // A capped reply stops being read at the cap, however much the server has.
        if (c.size == 1000000) {
            // With a 92-byte head, the reads are 64, then 512, then one 64 KiB body read that
            // already passes 4096. Fewer than 5 receives means the client stops there.
            EXPECT_LT(fake.asked.size(), 5u);
        }
        write_file("out.zip", old_contents);
    }
}

TEST_F(HttpClient, TricklingReplyEndsAtTheDeadlineOrBelowTheLowSpeed)
{
    // Each receive takes 20 ms and brings one byte: 50 bytes/s, never silent for long.
    fake.pause_ms = 20;
    fake.bytes_per_receive = 1;
    // At 50 bytes/s, 100000 bytes would take about 2000 s, so only the limits can end this fetch
    // within the 3 s allowed below.
    const std::string reply = head_1_0 + binary_body(100000);
    const struct {
        const char* name;
        http_options options;
        std::string last_line;
    } cases[] = {
        { "deadline", limits(300, 0, 0, 0), "reply not complete within 300 ms" },
        { "low speed", limits(0, 0, 1000, 200), "reply slower than 1000 bytes/s for " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        outcome o = fetch({ data(reply) }, "/api/get_file", "10.0.0.7", "out.zip", &c.options);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(o.result);
        EXPECT_LT(seconds, 3.0);
        EXPECT_EQ(read_file("out.zip"), old_contents);
        EXPECT_FALSE(path_exists("out.zip.part"));
        ASSERT_FALSE(o.log.empty());
        // Only the prefix is compared, because the rest of the low-speed message varies.
        EXPECT_EQ(o.log.back().substr(0, c.last_line.size()), c.last_line);
        // No receive may wait past the deadline.
        for (int wait : fake.waits)
            EXPECT_LE(wait, c.options.deadline_ms > 0 ? c.options.deadline_ms : -1);
    }
    // Restores full speed for the reply below.
    fake.pause_ms = 0;
    fake.bytes_per_receive = 0;

    // The same limits let a reply through that keeps up.
    const std::string body = binary_body(200000);
    // Arriving whole with no pause, this body ends far within both limits.
    const http_options both = limits(300, 0, 1000, 200);
    EXPECT_TRUE(fetch({ data(head_1_0 + body) }, "/api/get_file", "10.0.0.7", "out.zip", &both).result);
    EXPECT_EQ(read_file("out.zip"), body);
}

TEST_F(HttpClient, ReceivesAsk64ThenHeaderReadsOf512ThenBodyReadsOf64KiB)
{
    // 17 + 8 + 1500 + 2 + 2 = 1529 bytes of head.
    const std::string head = "HTTP/1.0 200 OK\r\nX-Long: " + std::string(1500, 'a') + "\r\n\r\n";
    const std::string body = binary_body(300000);
    ASSERT_TRUE(fetch({ data(head + body) }).result);
    EXPECT_EQ(read_file("out.zip"), body);

    // The status read asks 64 bytes, then header reads of 512 follow until the bytes seen cover
    // the head: 64, 576, 1088 give three of them. Every later receive must ask 65536.
    std::vector<int> expected = { 64 };
    for (size_t seen = 64; seen < head.size(); seen += 512)
        expected.push_back(512);
    while (expected.size() < fake.asked.size())
        expected.push_back(65536);
    EXPECT_EQ(fake.asked, expected);
    // Requires the three header reads and at least four body reads, since the padding above would
    // otherwise accept a shorter run.
    EXPECT_GE(fake.asked.size(), 1 + 3 + 4u);
}

// ---- The request -------------------------------------------------------------------------

TEST_F(HttpClient, RequestIsOneGetLineAndHostLineInOneSend)
{
    outcome o = fetch({ data(head_1_0 + "{\"version\":\"1.2.3\"}") }, "/api/get_version", "H", "version.json");
    EXPECT_TRUE(o.result);
    // Exactly one send, carrying the whole request.
    EXPECT_EQ(fake.sent, std::vector<std::string>{ "GET /api/get_version HTTP/1.0\r\nHost: H\r\n\r\n" });
    EXPECT_EQ(read_file("version.json"), "{\"version\":\"1.2.3\"}");
}

TEST_F(HttpClient, RequestThatDoesNotFitItsBufferIsNotSent)
{
    // "GET " + path + " HTTP/1.0\r\nHost: H\r\n\r\n" is path + 26 bytes; the buffer holds 1023 and the terminator.
    const struct { size_t path_length; bool sent; } cases[] = { { 997, true }, { 998, false }, { 5000, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_length);
        // The path starts with '/' and is path_length bytes in total.
        std::string path = "/" + std::string(c.path_length - 1, 'p');
        outcome o = fetch({ data(head_1_0 + "new") }, path.c_str(), "H");
        EXPECT_EQ(o.result, c.sent);
        EXPECT_EQ(fake.sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(fake.sent[0].size(), 1023u);
            EXPECT_EQ(read_file("out.zip"), "new");
        } else {
            // A request that is not sent leads to no receive, and the log holds only the too-long
            // message, with no sending line.
            EXPECT_TRUE(fake.asked.empty());
            EXPECT_EQ(read_file("out.zip"), old_contents);
            EXPECT_EQ(o.log, std::vector<std::string>{ "request for " + path + " too long for its 1024-byte buffer" });
        }
        write_file("out.zip", old_contents);
    }
}

TEST_F(HttpClient, FailedSendEndsTheRequestBeforeAnyReceive)
{
    fake.send_fails = true;
    outcome o = fetch({ data(head_1_0 + "new") });
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_EQ(read_file("out.zip"), old_contents);
    // The error code is EPIPE because fake_last_error returns it while sends fail.
    EXPECT_EQ(o.log, (std::vector<std::string>{ sending_line, "Send failed with error code : " + std::to_string(EPIPE),
                                                "send failed\n" }));
}

// ---- The output file ---------------------------------------------------------------------

TEST_F(HttpClient, OutputThatCannotBeWrittenFailsAndLeavesNoPartFile)
{
    // A directory named like the output, so the download cannot take its place.
    ASSERT_EQ(mkdir("taken", 0755), 0);
    const std::string long_name(1100, 'n');
    const struct { std::string out; std::string last_line; } cases[] = {
        { "missing/out.zip", "could not open missing/out.zip.part for writing (error " + std::to_string(ENOENT) + ")" },
        { "taken", "could not replace taken" },
        { long_name, "output path " + long_name + " too long" },
    };
    for (const auto& c : cases) {
        // Only the first 20 characters are traced, so the long name does not flood the output.
        SCOPED_TRACE(c.out.substr(0, 20));
        outcome o = fetch({ data(head_1_0 + "new") }, "/api/get_file", "10.0.0.7", c.out.c_str());
        EXPECT_FALSE(o.result);
        ASSERT_FALSE(o.log.empty());
        EXPECT_EQ(o.log.back(), c.last_line);
        EXPECT_FALSE(path_exists(c.out + ".part"));
    }
    // The failed replace must leave the directory in place.
    EXPECT_TRUE(is_directory("taken"));
}

TEST_F(HttpClient, WriteFailureInTheBodyKeepsTheEarlierFile)
{
    // The child may write at most 4 KiB to any file: the body of 100 KB cannot be stored.
    const std::string reply = head_1_0 + binary_body(100000);
    // Flushes buffered output before the fork, so the parent and the child do not both write it.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's log goes to a file the parent reads afterwards; exit code 2 marks a failure
        // to redirect.
        if (!freopen("child.log", "w", stderr))
            _exit(2);
        // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
        // process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = { 4096, 4096 };
        setrlimit(RLIMIT_FSIZE, &limit);
        // After fork, the child has its own copy of `fake`, so this script does not touch the
        // parent's.
        script({ data(reply) });
        // _exit leaves the child without running the test framework's exit handling. Its status
        // carries the result: 0 for success, 1 for failure.
        _exit(http_fetch_to_file(&fake_stream, "/api/get_file", "10.0.0.7", "out.zip", nullptr) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child must have finished normally and reported a failed download.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file("out.zip"), old_contents);
    EXPECT_FALSE(path_exists("out.zip.part"));
    std::vector<std::string> log = log_messages(read_file("child.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "could not write out.zip.part (error " + std::to_string(EFBIG) + ")");
}
