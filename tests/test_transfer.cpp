// The transport against a server inside the test that answers each path with a
// script of its own: which replies are answers, what file each leaves, the
// reason a user would read, redirects, validators, bounds and cancel. Portable:
// the same cases run under Wine. Real web servers, TLS and proxies are in
// test_hosting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "release_fixtures.h"
#include "test_net.h"
#include "test_support.h"
#include "transfer.h"

namespace {

// ---- A scripted server ------------------------------------------------------------------------

// One step of a reply: bytes to send, a pause, or a reset of the connection.
struct step {
    enum { bytes, pause, reset } kind;
    std::string data;
    int ms;
};
step send_bytes(const std::string& data)
{
    return {step::bytes, data, 0};
}
step pause_for(int ms)
{
    return {step::pause, "", ms};
}
step reset_connection()
{
    return {step::reset, "", 0};
}

// Answers each connection by the path of its request; every request is kept.
// With keep_alive, a connection is read for the next request after each reply
// (the replies must then tell their length); else it is closed.
struct scripted_server {
    test_socket listener = no_socket;
    int port = 0;
    std::atomic<bool> keep_alive{false};
    std::atomic<int> connections{0};
    std::atomic<int> replies_sent{0};  // replies whose every step is done
    std::map<std::string, std::vector<step>> scripts;
    std::mutex lock;
    std::vector<std::string> requests;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit scripted_server(std::map<std::string, std::vector<step>> by_path) : scripts(std::move(by_path))
    {
        listener = test_listen(16, &port);
        thread = std::thread([this] { serve(); });
    }
    ~scripted_server()
    {
        stop = true;
        thread.join();
        test_close(listener);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    void serve()
    {
        std::vector<std::thread> answers;
        while (!stop) {
            test_socket connection = test_accept(listener, 50);
            if (connection != no_socket) answers.emplace_back([this, connection] { answer(connection); });
        }
        for (std::thread& t : answers) t.join();
    }

    void answer(test_socket connection)
    {
        connections++;
        bool reset = false;
        for (bool first = true; !reset && (first || keep_alive); first = false) {
            std::string request;
            char buffer[1024];
            // A kept connection waits for its next request as long as the test runs:
            // a slow machine must not make the test's client open another.
            const int idle_limit_ms = first ? 2000 : 60000;
            for (int idle_ms = 0; request.find("\r\n\r\n") == std::string::npos && idle_ms < idle_limit_ms && !stop;) {
                if (!test_wait(connection, false, 50)) {
                    idle_ms += 50;
                    continue;
                }
                int got = test_recv(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, (size_t)got);
            }
            if (!first && request.empty()) break;  // the client is done with the connection
            std::string path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : "";
            {
                std::lock_guard<std::mutex> hold(lock);
                requests.push_back(request);
            }
            for (const step& s : scripts[path]) {
                if (stop) break;
                if (s.kind == step::bytes) {
                    test_send(connection, s.data.data(), s.data.size());
                } else if (s.kind == step::pause) {
                    for (int waited = 0; waited < s.ms && !stop; waited += 10)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                } else {
                    test_reset(connection);
                    reset = true;
                    break;
                }
            }
            replies_sent++;
        }
        if (!reset) {
            test_shutdown_sending(connection);
            test_close(connection);
        }
    }

    // Waits (at most a few seconds) until n replies were sent whole, their late
    // steps included.
    bool wait_for_replies(int n)
    {
        for (int waited = 0; replies_sent.load() < n && waited < 5000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return replies_sent.load() >= n;
    }

    std::string request(size_t i)
    {
        std::lock_guard<std::mutex> hold(lock);
        return i < requests.size() ? requests[i] : "";
    }
    size_t request_count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return requests.size();
    }
};

std::string ok_reply(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string redirect_to(int status, const std::string& location)
{
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 5\r\n\r\nmoved";
}

// A body that holds every byte value, zero bytes and blank lines included.
std::string binary_body(size_t size)
{
    std::string body;
    for (size_t i = 0; i < size; i++) body += (char)(i * 7 % 256);
    return body + "\r\n\r\n";
}

const std::string record = "{\"version\":\"1.2.3\"}";
const std::string gzip_record("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4b\x2d\x2a\xce\xcc\xcf\x53\xb2"
                              "\x52\x32\xd4\x33\xd2\x33\x56\xaa\x05\x00\xd7\x7f\x9c\x75\x13\x00\x00\x00",
                              39);
const std::string deflate_record("\x78\x9c\xab\x56\x2a\x4b\x2d\x2a\xce\xcc\xcf\x53\xb2\x52\x32\xd4\x33\xd2\x33\x56"
                                 "\xaa\x05\x00\x3f\xde\x05\xb3",
                                 27);
const std::string earlier = "what an earlier run left";

struct Transfer : ::testing::Test {
    temp_dir work;
    std::string out;
    void SetUp() override
    {
        out = work / "out.bin";
        transfer_set_bounds(1500, 500);  // a silent server costs half a second, not ten
    }
    void TearDown() override { transfer_set_bounds(5000, 10000); }
};

// ---- Replies: what is an answer, and what it leaves ---------------------------------------------

TEST_F(Transfer, EachReplyGivesItsOutcomeFileAndReason)
{
    const std::string body = binary_body(300000);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 70000) {
        std::string piece = body.substr(at, 70000);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const struct {
        const char* name;
        std::vector<step> reply;
        bool decode;
        int outcome;
        int status;
        const char* reason;  // the user's line; "" for an answer
        std::string file;    // what out holds afterwards
    } cases[] = {
        {"200 with a length", {send_bytes(ok_reply(body))}, false, TRANSFER_OK, 200, "", body},
        {"200 to the close", {send_bytes("HTTP/1.0 200 OK\r\n\r\n" + body)}, false, TRANSFER_OK, 200, "", body},
        {"200 in pieces",
         {send_bytes("HTTP/1.0 20"), pause_for(30), send_bytes("0 OK\r\nA: b\r"), pause_for(30),
          send_bytes("\n\r\n" + body.substr(0, 10)), pause_for(30), send_bytes(body.substr(10))},
         false,
         TRANSFER_OK,
         200,
         "",
         body},
        {"chunked", {send_bytes(chunked)}, false, TRANSFER_OK, 200, "", body},
        {"gzip",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 39\r\n\r\n" + gzip_record)},
         true,
         TRANSFER_OK,
         200,
         "",
         record},
        {"deflate",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + deflate_record)},
         true,
         TRANSFER_OK,
         200,
         "",
         record},
        {"404",
         {send_bytes("HTTP/1.1 404 Not Found\r\nX-Note: 200 OK\r\n\r\n" + body)},
         false,
         TRANSFER_FAILED,
         404,
         "Update server answered 404 Not Found",
         earlier},
        {"500",
         {send_bytes("HTTP/1.0 500 Internal Server Error\r\n\r\noops")},
         false,
         TRANSFER_FAILED,
         500,
         "Update server answered 500 Internal Server Error",
         earlier},
        {"400",
         {send_bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")},
         false,
         TRANSFER_FAILED,
         400,
         "Update server answered 400 Bad Request",
         earlier},
        {"407 from a proxy",
         {send_bytes("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")},
         false,
         TRANSFER_FAILED,
         407,
         "Proxy needs a login",
         earlier},
        {"304 to a plain request",
         {send_bytes("HTTP/1.1 304 Not Modified\r\n\r\n")},
         false,
         TRANSFER_FAILED,
         304,
         "Update server answered 304 Not Modified",
         earlier},
        {"body shorter than its length",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")},
         false,
         TRANSFER_FAILED,
         200,
         "Update server's reply was cut short",
         earlier},
        {"reset in the body",
         {send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + body.substr(0, 1000)), pause_for(50),
          reset_connection()},
         false,
         TRANSFER_FAILED,
         200,
         "Update server's reply was cut short",
         earlier},
        {"reset before any byte",
         {reset_connection()},
         false,
         TRANSFER_FAILED,
         0,
         "Update server's reply was cut short",
         earlier},
        {"close before any byte", {}, false, TRANSFER_FAILED, 0, "Update server's reply was cut short", earlier},
        {"silence", {pause_for(1500)}, false, TRANSFER_FAILED, 0, "Update server did not answer in time", earlier},
        {"not HTTP",
         {send_bytes("SSH-2.0-OpenSSH_9.2\r\n" + body)},
         false,
         TRANSFER_FAILED,
         0,
         "Update server's reply is not usable",
         earlier},
        {"broken gzip",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + record)},
         true,
         TRANSFER_FAILED,
         200,
         "Update server's reply could not be decoded",
         earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(out, earlier);
        scripted_server server({{"/file", c.reply}});
        transfer_options options = {};
        options.decode_content = c.decode;
        transfer_result result;
        auto start = std::chrono::steady_clock::now();
        bool answered = transfer_get_to_file(server.url("/file").c_str(), out.c_str(), &options, &result);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
        EXPECT_EQ(answered, c.outcome == TRANSFER_OK);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.status, c.status);
        EXPECT_STREQ(result.reason, c.reason);
        EXPECT_TRUE(read_file(out) == c.file) << read_file(out).size() << " bytes";
        EXPECT_FALSE(path_exists(out + ".part"));
    }
}

TEST_F(Transfer, RequestIsHttp11WithThePortInTheHostLineAndTheValidatorsGiven)
{
    scripted_server server({{"/api/get_version", {send_bytes("HTTP/1.1 304 Not Modified\r\nETag: \"b\"\r\n\r\n")}}});
    transfer_options options = {};
    options.if_none_match = "\"a1\"";
    options.if_modified_since = "Tue, 15 Dec 2026 10:00:00 GMT";
    transfer_result result;
    EXPECT_TRUE(transfer_get(server.url("/api/get_version").c_str(), &options, &result));
    EXPECT_EQ(result.outcome, TRANSFER_NOT_MODIFIED);
    std::string request = server.request(0);
    EXPECT_EQ(request.rfind("GET /api/get_version HTTP/1.1\r\n", 0), 0u) << request;
    for (std::string line : {"Host: 127.0.0.1:" + std::to_string(server.port), std::string("If-None-Match: \"a1\""),
                             std::string("If-Modified-Since: Tue, 15 Dec 2026 10:00:00 GMT")})
        EXPECT_NE(request.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << request;
}

// The caller's User-Agent goes as given; one that could break the request's
// header (a line end, a byte outside printable ASCII, too long) never does: the
// plain product token goes instead.
TEST_F(Transfer, UserAgentGoesAsGivenUnlessItCouldBreakTheHeader)
{
    const std::string plain = "QuorvaneLauncher/1.0";
    const std::string good = "QuorvaneLauncher/1.0.0 (Linux 6.1; x86_64) Vintrel/1.4.2 stable";
    struct agent_case {
        std::string given;
        std::string sent;
    } cases[] = {
        {good, good},
        {"", plain},
        {"Q/1 stable\r\nX-Injected: 1", plain},
        {"Q/1 caf\xc3\xa9", plain},
        {std::string(TRANSFER_USER_AGENT_BYTES, 'a'), plain},
        {std::string(TRANSFER_USER_AGENT_BYTES - 1, 'a'), std::string(TRANSFER_USER_AGENT_BYTES - 1, 'a')},
    };
    for (const agent_case& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 40));
        scripted_server server({{"/api/get_version", {send_bytes(ok_reply(record))}}});
        transfer_options options = {};
        options.user_agent = c.given.c_str();
        transfer_result result;
        EXPECT_TRUE(transfer_get(server.url("/api/get_version").c_str(), &options, &result));
        std::string request = server.request(0);
        EXPECT_NE(request.find("\r\nUser-Agent: " + c.sent + "\r\n"), std::string::npos) << request;
        EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
    }
}

TEST_F(Transfer, ValidatorsOfTheAnswerAreHandedBack)
{
    scripted_server server({{"/v",
                             {send_bytes("HTTP/1.1 200 OK\r\nETag: W/\"5f-1\"\r\nLast-Modified: Tue, 15 Dec "
                                         "2026 10:00:00 GMT\r\nContent-Length: 19\r\n\r\n" +
                                         record)}}});
    transfer_result result;
    ASSERT_TRUE(transfer_get(server.url("/v").c_str(), nullptr, &result));
    EXPECT_STREQ(result.etag, "W/\"5f-1\"");
    EXPECT_STREQ(result.last_modified, "Tue, 15 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(result.body_bytes, 19);
}

// ---- When to ask again ------------------------------------------------------------------------------

// An HTTP date (IMF-fixdate) for a time given as seconds since the epoch.
std::string http_date(long long when)
{
    time_t t = (time_t)when;
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&t));
    return text;
}

// What a reply's headers say about the next request, as the caller gets it:
// seconds its body stays current, and seconds it asks to be left alone.
TEST_F(Transfer, ReplyHeadersSayHowLongTheBodyStaysCurrentAndWhenToAskAgain)
{
    const long long date = 1797465600;  // Thu, 17 Dec 2026 00:00:00 GMT, the replies' Date
    const std::string dated = "Date: " + http_date(date) + "\r\n";
    const long long local = (long long)time(nullptr);
    struct pacing_case {
        const char* name;
        std::string status_and_headers;
        long long fresh_for_s, retry_after_s;
        long long slack;  // for replies without a Date, measured from the clock here: 1 (and the seconds gone by)
    };
    const pacing_case cases[] = {
        {"max-age", "200 OK\r\n" + dated + "Cache-Control: max-age=60\r\n", 60, -1, 0},
        {"max-age among others, in capitals, quoted",
         "200 OK\r\nCache-Control: public, MAX-AGE=\"30\", must-revalidate\r\n", 30, -1, 0},
        {"no-cache", "200 OK\r\n" + dated + "Cache-Control: no-cache\r\n", 0, -1, 0},
        {"no-store beats max-age", "200 OK\r\nCache-Control: no-store, max-age=60\r\n", 0, -1, 0},
        {"no-cache for a field only is no no-cache", "200 OK\r\nCache-Control: no-cache=\"Set-Cookie\", max-age=5\r\n",
         5, -1, 0},
        {"two lines: the smaller max-age", "200 OK\r\nCache-Control: max-age=600\r\nCache-Control: max-age=60\r\n", 60,
         -1, 0},
        {"a max-age that is no number: not current", "200 OK\r\nCache-Control: max-age=soon\r\n", 0, -1, 0},
        {"a max-age past reason", "200 OK\r\nCache-Control: max-age=99999999999999999999\r\n", 1LL << 40, -1, 0},
        {"Expires before its Date", "200 OK\r\nExpires: " + http_date(date + 120) + "\r\n" + dated, 120, -1, 0},
        {"Expires and max-age: max-age",
         "200 OK\r\n" + dated + "Expires: " + http_date(date + 3600) + "\r\nCache-Control: max-age=60\r\n", 60, -1, 0},
        {"Expires in the past", "200 OK\r\n" + dated + "Expires: " + http_date(date - 60) + "\r\n", 0, -1, 0},
        {"Expires that is no date", "200 OK\r\n" + dated + "Expires: 0\r\n", 0, -1, 0},
        {"Expires without Date: from the clock here", "200 OK\r\nExpires: " + http_date(local + 300) + "\r\n", 300, -1,
         1},
        {"neither", "200 OK\r\n" + dated + "ETag: \"a\"\r\n", -1, -1, 0},
        {"304 with max-age", "304 Not Modified\r\n" + dated + "Cache-Control: max-age=10\r\n", 10, -1, 0},
        {"503, Retry-After in seconds", "503 Service Unavailable\r\n" + dated + "Retry-After: 120\r\n", -1, 120, 0},
        {"429, Retry-After as a date",
         "429 Too Many Requests\r\n" + dated + "Retry-After: " + http_date(date + 3600) + "\r\n", -1, 3600, 0},
        {"503, Retry-After as a date already past",
         "503 Service Unavailable\r\n" + dated + "Retry-After: " + http_date(date - 600) + "\r\n", -1, 0, 0},
        {"503, Retry-After as a date without Date",
         "503 Service Unavailable\r\nRetry-After: " + http_date(local + 900) + "\r\n", -1, 900, 1},
        {"503, Retry-After in the year 9999",
         "503 Service Unavailable\r\n" + dated + "Retry-After: Fri, 31 Dec 9999 23:59:59 GMT\r\n", -1,
         253402300799LL - date, 0},
        {"503, Retry-After neither seconds nor a date", "503 Service Unavailable\r\nRetry-After: later\r\n", -1, -1, 0},
        {"503, Retry-After negative", "503 Service Unavailable\r\nRetry-After: -5\r\n", -1, -1, 0},
        {"503 without Retry-After", "503 Service Unavailable\r\n" + dated, -1, -1, 0},
    };
    for (const pacing_case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server({{"/v",
                                 {send_bytes("HTTP/1.1 " + c.status_and_headers + "Content-Length: " +
                                             std::to_string(record.size()) + "\r\n\r\n" + record)}}});
        transfer_options options = {};
        options.if_none_match = "\"a\"";  // so that a 304 is an answer
        transfer_result result;
        transfer_get(server.url("/v").c_str(), &options, &result);
        EXPECT_EQ(result.status, atoi(c.status_and_headers.c_str()));
        // Without a Date the wait counts from the clock when the reply came, which
        // is later than when the case was written by the seconds gone by since.
        const long long gone_by = c.slack != 0 ? (long long)time(nullptr) - local : 0;
        const long long fresh_slack = c.fresh_for_s > 0 ? c.slack : 0;
        const long long retry_slack = c.retry_after_s > 0 ? c.slack : 0;
        EXPECT_LE(result.fresh_for_s, c.fresh_for_s + fresh_slack);
        EXPECT_GE(result.fresh_for_s, c.fresh_for_s - fresh_slack - (fresh_slack != 0 ? gone_by : 0));
        EXPECT_LE(result.retry_after_s, c.retry_after_s + retry_slack);
        EXPECT_GE(result.retry_after_s, c.retry_after_s - retry_slack - (retry_slack != 0 ? gone_by : 0));
    }
}

// After a redirect, what the last reply says counts, not the redirect's; and a
// result that no reply reached says nothing.
TEST_F(Transfer, OnlyTheLastReplySaysWhenToAskAgain)
{
    scripted_server server({{"/final", {send_bytes(ok_reply(record))}}});
    scripted_server mover({{"/start",
                            {send_bytes("HTTP/1.1 302 Found\r\nLocation: " + server.url("/final") +
                                        "\r\nCache-Control: max-age=600\r\nRetry-After: 60\r\n"
                                        "Content-Length: 0\r\n\r\n")}}});
    transfer_result result;
    ASSERT_TRUE(transfer_get(mover.url("/start").c_str(), nullptr, &result));
    EXPECT_EQ(result.fresh_for_s, -1);
    EXPECT_EQ(result.retry_after_s, -1);

    int port = 0;
    test_socket closed = test_listen(1, &port);
    test_close(closed);
    EXPECT_FALSE(transfer_get(("http://127.0.0.1:" + std::to_string(port) + "/v").c_str(), nullptr, &result));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.fresh_for_s, -1);
    EXPECT_EQ(result.retry_after_s, -1);
}

// ---- Redirects ------------------------------------------------------------------------------------

TEST_F(Transfer, RedirectsAreFollowedUpToFiveHopsAndEachIsLogged)
{
    scripted_server server({{"/final", {send_bytes(ok_reply(record))}}});
    std::map<std::string, std::vector<step>> hops;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        scripted_server mover({{"/start", {send_bytes(redirect_to(status, server.url("/final")))}}});
        transfer_result result;
        stderr_capture log(work / "log.txt");
        EXPECT_TRUE(transfer_get_to_file(mover.url("/start").c_str(), out.c_str(), nullptr, &result));
        std::string lines = log.finish();
        EXPECT_EQ(read_file(out), record);
        EXPECT_EQ(count_lines_with(lines, "redirect " + std::to_string(status) + " to " + server.url("/final")), 1)
            << lines;
    }

    // A chain of n hops: /hop1 -> /hop2 -> ... -> /hopn -> /final, relative Locations included.
    auto chain = [&](int n) {
        std::map<std::string, std::vector<step>> scripts = {{"/final", {send_bytes(ok_reply(record))}}};
        for (int i = 1; i <= n; i++)
            scripts["/hop" + std::to_string(i)] = {
                send_bytes(redirect_to(302, i == n ? "/final" : "/hop" + std::to_string(i + 1)))};
        return scripts;
    };
    {
        scripted_server five(chain(5));
        transfer_result result;
        EXPECT_TRUE(transfer_get(five.url("/hop1").c_str(), nullptr, &result));
        EXPECT_EQ(result.body_bytes, (long long)record.size());
    }
    {
        scripted_server six(chain(6));
        transfer_result result;
        EXPECT_FALSE(transfer_get(six.url("/hop1").c_str(), nullptr, &result));
        EXPECT_STREQ(result.reason, "Update server redirects too often");
        EXPECT_EQ(six.request_count(), 6u);  // the sixth Location is never asked for
    }
    {
        scripted_server loop(
            {{"/a", {send_bytes(redirect_to(301, "/b"))}}, {"/b", {send_bytes(redirect_to(301, "/a"))}}});
        transfer_result result;
        write_file(out, earlier);
        EXPECT_FALSE(transfer_get_to_file(loop.url("/a").c_str(), out.c_str(), nullptr, &result));
        EXPECT_STREQ(result.reason, "Update server redirects too often");
        EXPECT_EQ(read_file(out), earlier);
    }
}

// ---- Bounds, caps and cancel --------------------------------------------------------------------------

transfer_options limits(int deadline_ms, long long max_body, int low_speed_rate = 0, int low_speed_ms = 0)
{
    transfer_options options = {};
    options.deadline_ms = deadline_ms;
    options.max_body = max_body;
    options.low_speed_rate = low_speed_rate;
    options.low_speed_ms = low_speed_ms;
    return options;
}

TEST_F(Transfer, LimitsEndTheRequestAndKeepTheEarlierFileButASteadyReplyPasses)
{
    const std::string body = binary_body(200000);
    const struct {
        const char* name;
        std::vector<step> reply;
        transfer_options options;
        const char* reason;
        bool deadline_passed;  // what the caller learns besides the reason: the deadline ended it
    } cases[] = {
        {"announced length over the cap",
         {send_bytes(ok_reply(body))},
         limits(0, 4096),
         "Update server's reply is too large",
         false},
        {"unannounced body over the cap",
         {send_bytes("HTTP/1.0 200 OK\r\n\r\n" + body)},
         limits(0, 4096),
         "Update server's reply is too large",
         false},
        {"trickle past the deadline",
         {send_bytes("HTTP/1.0 200 OK\r\n\r\n"), send_bytes("a"), pause_for(300), send_bytes("b"), pause_for(300),
          send_bytes("c"), pause_for(300), send_bytes("d")},
         limits(700, 0),
         "Update server did not answer in time",
         true},
        // The same reason, but the wait for the next byte (half a second here) ended it.
        {"silent within the deadline",
         {send_bytes("HTTP/1.0 200 OK\r\n\r\na"), pause_for(1500), send_bytes("b")},
         limits(5000, 0),
         "Update server did not answer in time",
         false},
        {"below the low speed",
         {send_bytes("HTTP/1.0 200 OK\r\n\r\nab"), pause_for(300), send_bytes("c"), pause_for(300), send_bytes("d"),
          pause_for(300), send_bytes("e")},
         limits(0, 0, 1000, 500),
         "Update server is too slow",
         false},
        // Within every limit, though it pauses: arrives whole.
        {"steady above the low speed",
         {send_bytes("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 1000)), pause_for(300),
          send_bytes(body.substr(1000, 1000)), pause_for(300), send_bytes(body.substr(2000, 1000)), pause_for(300),
          send_bytes(body.substr(3000))},
         limits(5000, 0, 1000, 500),
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(out, earlier);
        scripted_server server({{"/f", c.reply}});
        transfer_result result;
        const bool whole = c.reason[0] == '\0';
        EXPECT_EQ(transfer_get_to_file(server.url("/f").c_str(), out.c_str(), &c.options, &result), whole);
        EXPECT_STREQ(result.reason, c.reason);
        EXPECT_EQ(result.deadline_passed, c.deadline_passed);
        EXPECT_TRUE(read_file(out) == (whole ? body : earlier));
        EXPECT_FALSE(path_exists(out + ".part"));
    }
}

// ---- Kept connections ----------------------------------------------------------------------------

std::string kept_reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool cancel_after_first_bytes(void* context, const char*, size_t)
{
    *static_cast<bool*>(context) = true;
    return true;
}
bool cancel_once_bytes_came(void* context)
{
    return *static_cast<bool*>(context);
}

// Requests one after another go on the connection the first one opened. A
// request that ended before its reply did (cancelled in the body, a body over
// the cap, a silence on the kept connection, which the wait for bytes still
// ends) does not leave its connection for the next one, which gets its own
// reply whole on a new connection. The benchmarks' setting opens one per request.
TEST_F(Transfer, KeptConnectionCarriesTheNextRequestsButNotOneEndedEarly)
{
    const std::string body = binary_body(100000);
    scripted_server server(
        {{"/v", {send_bytes(kept_reply(record))}},
         {"/big",
          {send_bytes(kept_reply(body).substr(0, 2000)), pause_for(1000), send_bytes(kept_reply(body).substr(2000))}},
         {"/silent", {pause_for(1500)}}});
    server.keep_alive = true;
    const std::string url = server.url("/v");
    bool cancel = false;
    transfer_options cancelling = {};
    cancelling.context = &cancel;
    cancelling.on_body = cancel_after_first_bytes;
    cancelling.cancelled = cancel_once_bytes_came;
    const transfer_options capped = limits(0, 4096);
    const struct {
        const char* name;
        const char* path;
        const transfer_options* options;
        int outcome;
        int connections;  // opened so far
    } steps[] = {
        {"first", "/v", nullptr, TRANSFER_OK, 1},
        {"second", "/v", nullptr, TRANSFER_OK, 1},
        {"third", "/v", nullptr, TRANSFER_OK, 1},
        {"cancelled in the body", "/big", &cancelling, TRANSFER_CANCELLED, 1},
        {"after the cancel", "/v", nullptr, TRANSFER_OK, 2},
        {"over the cap", "/big", &capped, TRANSFER_FAILED, 2},
        {"after the cap", "/v", nullptr, TRANSFER_OK, 3},
        {"silent on the kept connection", "/silent", nullptr, TRANSFER_FAILED, 3},
        {"after the silence", "/v", nullptr, TRANSFER_OK, 4},
        {"and again", "/v", nullptr, TRANSFER_OK, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        std::string got;
        transfer_options options = s.options != nullptr ? *s.options : transfer_options{};
        if (s.options == nullptr) {
            options.context = &got;
            options.on_body = [](void* context, const char* bytes, size_t count) {
                static_cast<std::string*>(context)->append(bytes, count);
                return true;
            };
        }
        transfer_result result;
        transfer_get(server.url(s.path).c_str(), &options, &result);
        EXPECT_EQ(result.outcome, s.outcome) << result.reason;
        if (s.outcome == TRANSFER_OK) {
            EXPECT_TRUE(got == record) << got.size() << " bytes: " << got.substr(0, 40);
        }
        EXPECT_EQ(server.connections.load(), s.connections);
    }

    transfer_set_fresh_connections(true);
    for (int i = 0; i < 3; i++) {
        transfer_result result;
        EXPECT_TRUE(transfer_get(url.c_str(), nullptr, &result)) << result.reason;
    }
    transfer_set_fresh_connections(false);
    EXPECT_EQ(server.connections.load(), 7);
}

// A reply that runs past its end (bytes after its Content-Length, after the
// last chunk, or after a 304, which has no body) leaves those bytes on the
// connection, at once or in a later write. The reply itself is an answer; the
// next request must not read the leftover as the start of its own reply (a
// failure, or worse, another reply taken for its own): it goes on a new
// connection and gets its reply whole, and that connection is kept for the one
// after. Leftovers that came in the same read as the reply's end libcurl reads
// and drops with it (past a Content-Length it also closes the connection), so
// after a last chunk or a 304 nothing is left on the connection, which may
// then carry the next request.
TEST_F(Transfer, AConnectionWhoseReplyRanPastItsEndIsNotReused)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n";
    const std::string garbage = "garbage past the end\r\n";
    // Leftover bytes that read as a whole reply of their own.
    const std::string smuggled = kept_reply("not the record");
    const struct {
        const char* name;
        std::vector<step> reply;
        bool conditional;   // sent with a validator, so that the 304 is an answer
        bool left_waiting;  // the leftover waits on the connection: the next request must open another
    } cases[] = {
        {"past the length, in the same write", {send_bytes(head + "hello" + garbage)}, false, true},
        {"past the length, a whole reply in the same write", {send_bytes(head + "hello" + smuggled)}, false, true},
        {"past the length, with the body after the head",
         {send_bytes(head), pause_for(30), send_bytes("hello" + garbage)},
         false,
         true},
        {"past the length, in a later write",
         {send_bytes(head + "hello"), pause_for(30), send_bytes(garbage)},
         false,
         true},
        {"past the length, a whole reply in a later write",
         {send_bytes(head + "hello"), pause_for(30), send_bytes(smuggled)},
         false,
         true},
        {"past the last chunk, in the same write", {send_bytes(chunked + garbage)}, false, false},
        {"past the last chunk, in a later write",
         {send_bytes(chunked), pause_for(30), send_bytes(garbage)},
         false,
         true},
        {"after a 304, in the same write", {send_bytes(not_modified + garbage)}, true, false},
        {"after a 304, in a later write", {send_bytes(not_modified), pause_for(30), send_bytes(garbage)}, true, true},
    };
    auto collect = [](void* context, const char* bytes, size_t count) {
        static_cast<std::string*>(context)->append(bytes, count);
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server({{"/past", c.reply}, {"/v", {send_bytes(kept_reply(record))}}});
        server.keep_alive = true;
        std::string got;
        transfer_options options = {};
        options.context = &got;
        options.on_body = collect;
        if (c.conditional) options.if_none_match = "\"a\"";
        transfer_result result;
        EXPECT_TRUE(transfer_get(server.url("/past").c_str(), &options, &result)) << result.reason;
        EXPECT_EQ(result.outcome, c.conditional ? TRANSFER_NOT_MODIFIED : TRANSFER_OK);
        EXPECT_EQ(got, c.conditional ? "" : "hello");
        ASSERT_TRUE(server.wait_for_replies(1));  // the leftover is on its way, the late write included
        options.if_none_match = nullptr;
        int connections = 0;
        for (const char* which : {"the next request", "the one after"}) {
            SCOPED_TRACE(which);
            got.clear();
            EXPECT_TRUE(transfer_get(server.url("/v").c_str(), &options, &result)) << result.reason;
            EXPECT_EQ(got, record);
            if (connections == 0) {
                connections = server.connections.load();
                if (c.left_waiting)
                    EXPECT_EQ(connections, 2);
                else
                    EXPECT_LE(connections, 2);
            } else {
                EXPECT_EQ(server.connections.load(), connections);  // the connection is kept again
            }
        }
        EXPECT_EQ(server.request_count(), 3u);
    }
}

// A download that goes on from a partial file of 1,000 bytes (of 4,000): a 206
// whose body ends before the end its Content-Range announces is cut short even
// when the connection ends cleanly (a Content-Length as short as the body, or
// none and a close), and the file keeps what came for the next attempt; a
// whole reply is an answer. The file's length is what the caller records.
TEST_F(Transfer, AResumedReplyShorterThanItsRangeIsCutAndKeepsWhatCame)
{
    const std::string file = binary_body(3996);
    ASSERT_EQ(file.size(), 4000u);
    const std::string validator = "\"5f-fa0\"";
    const std::string range =
        "HTTP/1.1 206 Partial Content\r\nETag: " + validator + "\r\nContent-Range: bytes 1000-3999/4000\r\n";
    const std::string whole = "HTTP/1.1 200 OK\r\nETag: " + validator + "\r\n";
    const struct {
        const char* name;
        std::string reply;
        int resumed;
        const char* reason;  // "" for an answer
        std::string left;    // the file afterwards
    } cases[] = {
        {"206 whole", range + "Content-Length: 3000\r\n\r\n" + file.substr(1000), TRANSFER_RESUMED, "", file},
        {"206 with a Content-Length as short as its body",
         range + "Content-Length: 1200\r\n\r\n" + file.substr(1000, 1200), TRANSFER_RESUMED,
         "Update server's reply was cut short", file.substr(0, 2200)},
        {"206 without a length, closed early", range + "\r\n" + file.substr(1000, 500), TRANSFER_RESUMED,
         "Update server's reply was cut short", file.substr(0, 1500)},
        {"206 cut before its Content-Length", range + "Content-Length: 3000\r\n\r\n" + file.substr(1000, 700),
         TRANSFER_RESUMED, "Update server's reply was cut short", file.substr(0, 1700)},
        // A 200 announces no end of the file but its own: shorter than the file
        // expected, it is another file, which the caller's proof refuses.
        {"200 that starts over, shorter than the file", whole + "Content-Length: 2500\r\n\r\n" + file.substr(0, 2500),
         TRANSFER_STARTED_OVER, "", file.substr(0, 2500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(out, file.substr(0, 1000));
        scripted_server server({{"/f", {send_bytes(c.reply)}}});
        transfer_resume resume = {1000, validator.c_str(), 4000, nullptr};
        transfer_result result;
        const bool answered = c.reason[0] == '\0';
        EXPECT_EQ(transfer_resume_to_file(server.url("/f").c_str(), out.c_str(), &resume, nullptr, &result), answered);
        EXPECT_EQ(result.outcome, answered ? TRANSFER_OK : TRANSFER_FAILED);
        EXPECT_STREQ(result.reason, c.reason);
        EXPECT_EQ(result.resumed, c.resumed);
        EXPECT_TRUE(read_file(out) == c.left) << read_file(out).size() << " bytes";
        EXPECT_EQ((c.resumed == TRANSFER_RESUMED ? 1000 : 0) + result.body_bytes, (long long)c.left.size());
        EXPECT_NE(server.request(0).find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << server.request(0);
    }
}

TEST_F(Transfer, CancelIsHeardWithinATenthOfASecondWhileTheServerIsSilentOrSending)
{
    transfer_set_bounds(5000, 10000);
    const std::string body = binary_body(100000);
    std::vector<step> endless = {send_bytes("HTTP/1.0 200 OK\r\n\r\n")};
    for (int i = 0; i < 400; i++) endless.push_back(send_bytes(body)), endless.push_back(pause_for(10));
    for (auto reply : {std::vector<step>{pause_for(5000)}, endless}) {
        scripted_server server({{"/f", reply}});
        std::atomic<long long> asked_ms{0};
        transfer_options options = {};
        options.context = &asked_ms;
        options.cancelled = [](void* context) { return static_cast<std::atomic<long long>*>(context)->load() != 0; };
        transfer_result result;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            asked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
        });
        write_file(out, earlier);
        EXPECT_FALSE(transfer_get_to_file(server.url("/f").c_str(), out.c_str(), &options, &result));
        long long ended =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        canceller.join();
        EXPECT_EQ(result.outcome, TRANSFER_CANCELLED);
        // The poll's tenth of a second and a little scheduling. Under Wine the
        // request thread wakes late after a silent wait (50 to 260 ms measured on
        // a loaded two-core machine), which is Wine's, not the transport's.
        EXPECT_LT(ended - asked_ms.load(), test_under_wine() ? 400 : 150);
        EXPECT_EQ(read_file(out), earlier);
        EXPECT_FALSE(path_exists(out + ".part"));
    }
}

TEST_F(Transfer, ConnectionRefusedAndUnknownNamesSayWhy)
{
    int port = 0;
    test_socket closed = test_listen(1, &port);
    test_close(closed);  // nothing listens there now
    const struct {
        std::string url;
        const char* reason;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/f", "Could not connect to 127.0.0.1"},
        {"http://no-such-host.invalid/f", "Update server not found: no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        transfer_result result;
        EXPECT_FALSE(transfer_get(c.url.c_str(), nullptr, &result));
        EXPECT_STREQ(result.reason, c.reason);
        EXPECT_EQ(result.status, 0);
    }
}

// ---- The update server setting ---------------------------------------------------------------------

TEST(TransferServerUrl, AcceptsUrlsAndTheOlderFormsAndRefusesTheRest)
{
    const struct {
        const char* setting;
        const char* base;  // null: refused
    } cases[] = {
        {"https://updates.example.com", "https://updates.example.com"},
        {"https://Updates.Example.com:8443/vintrel/", "https://updates.example.com:8443/vintrel"},
        {"http://192.0.2.7/a/b//", "http://192.0.2.7/a/b"},
        {"HTTPS://cdn.example.net/releases", "https://cdn.example.net/releases"},
        {"http://[2001:db8::7]:8080", "http://[2001:db8::7]:8080"},
        {"updates.example.com", "http://updates.example.com"},
        {"updates.example.com:8080", "http://updates.example.com:8080"},
        {"192.0.2.7", "http://192.0.2.7"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"[::1]", "http://[::1]"},
        {"ftp://updates.example.com", nullptr},
        {"file:///etc/passwd", nullptr},
        {"https://user:secret@updates.example.com", nullptr},
        {"https://updates.example.com/?channel=beta", nullptr},
        {"https://updates.example.com/#top", nullptr},
        {"https://updates.example.com:99999", nullptr},
        {"https://", nullptr},
        {"updates..example.com", nullptr},
        {"::1", nullptr},
        {"127.0.0.1:", nullptr},
        {" 127.0.0.1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        char base[256] = "untouched";
        EXPECT_EQ(transfer_server_url(c.setting, base, sizeof base), c.base != nullptr);
        EXPECT_STREQ(base, c.base != nullptr ? c.base : "untouched");
    }
    char url[64];
    EXPECT_TRUE(transfer_join_url("https://h.example/base", "/api/get_version", url, sizeof url));
    EXPECT_STREQ(url, "https://h.example/base/api/get_version");
    EXPECT_FALSE(
        transfer_join_url("https://h.example/a-long-base-path-that-does-not-fit", "/api/get_version", url, sizeof url));
}

}  // namespace

// ---- How ranges are grouped into requests -----------------------------------------------------

// Range layouts as deltas meet them, against what is asked of the server: the
// joints fetched with the ranges never cost more than a tenth of the wanted
// bytes, and many ranges go in several requests, none of them the whole file.
TEST(TransferRangeGrouping, JointsStayWithinATenthAndManyRangesGoInSeveralRequests)
{
    struct layout {
        const char* name;
        long long count, length, gap;  // count ranges of length bytes, gap bytes apart
        long long asked;               // bytes asked for, joints included
        int ranges;                    // after joining
        int min_requests, max_requests;
    };
    const long long limit = TRANSFER_RANGE_GAP_BYTES;
    const layout layouts[] = {
        // Touching ranges are one range, with nothing added.
        {"dense", 1000, 100, 0, 100000, 1, 1, 1},
        // Far apart: never joined; 1,000 ranges take 5 requests by their number,
        // more when the header fills first.
        {"sparse", 1000, 100, 1 << 20, 100000, 1000, 5, 8},
        // A gap as long as the ranges: joints for a tenth of the bytes, the
        // earliest first among equals, and no more.
        {"alternating small gaps", 10000, 250, 250, 2500000 + 250000, 9000, 45, 60},
        // Gaps exactly at the join limit join while the tenth allows: 100 KiB
        // ranges leave room for all 99 joints.
        {"gap at the join limit", 100, 100 * 1024, limit, 100 * 100 * 1024 + 99 * limit, 1, 1, 1},
        {"gap one byte past the limit", 100, 100 * 1024, limit + 1, 100 * 100 * 1024, 100, 1, 1},
        // A changed small file in ten: 246 bytes every 2,460; the tenth pays for 111 joints.
        {"every tenth small entry", 10000, 246, 2214, 2460000 + 111 * 2214, 10000 - 111, 50, 70},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        std::vector<transfer_range> ranges;
        for (long long i = 0; i < l.count; i++) ranges.push_back({i * (l.length + l.gap), l.length});
        // The order given does not matter.
        std::reverse(ranges.begin(), ranges.end());
        transfer_range_cost cost;
        transfer_ranges_cost(ranges.data(), ranges.size(), &cost);
        EXPECT_EQ(cost.wanted_bytes, l.count * l.length);
        EXPECT_LE(cost.asked_bytes, cost.wanted_bytes + cost.wanted_bytes / TRANSFER_RANGE_JOIN_SHARE);
        EXPECT_EQ(cost.asked_bytes, l.asked);
        EXPECT_EQ(cost.ranges, l.ranges);
        EXPECT_GE(cost.requests, l.min_requests);
        EXPECT_LE(cost.requests, l.max_requests);
        EXPECT_GE((long long)cost.requests * TRANSFER_RANGES_PER_REQUEST, cost.ranges);
    }
}

// What a delta costs at a server that takes several ranges per request and at
// one that takes one range per request (Varnish, a bucket), for the same
// wanted ranges. There a gap shorter than a request's cost in bytes
// (TRANSFER_RANGE_REQUEST_COST_BYTES) is fetched rather than paid for with a
// request of its own; a longer one is not. Multi-range requests keep their
// own joints, a tenth of the wanted bytes at most.
TEST(TransferRangeGrouping, OneRangePerRequestJoinsTheGapsCheaperThanARequest)
{
    struct cost_case {
        const char* name;
        long long count, length, gap, other_gap;  // count ranges of length bytes, gaps alternating gap, other_gap
        long long multi_asked;
        int multi_requests;
        long long single_asked;
        int single_requests;
    };
    const long long request = TRANSFER_RANGE_REQUEST_COST_BYTES;
    const cost_case cases[] = {
        // A tenth of a 40 MB release of 1,000 entries of 40 KB: 100 ranges 9
        // entries apart. Multi-range: the ranges alone in one request; one
        // range per request: one span from the first to the last instead of 100.
        {"a tenth of 1,000 entries of 40 KB", 100, 40000, 360000, 360000, 4000000, 1, 4000000 + 99 * 360000, 1},
        // Ranges touching: one range, nothing added, on either server.
        {"touching", 1000, 100, 0, 0, 100000, 1, 100000, 1},
        // A byte under a request's cost is fetched; at the cost it is not.
        {"gaps a byte under a request", 10, 1000, request - 1, request - 1, 10000, 1, 10000 + 9 * (request - 1), 1},
        {"gaps at a request", 10, 1000, request, request, 10000, 1, 10000, 10},
        // Gaps of 1 and 3 MiB in turn: the short ones joined, the long ones paid
        // with a request: 20 ranges in 10 requests.
        {"gaps of 1 and 3 MiB in turn", 20, 1000, 1 << 20, 3 << 20, 20000, 1, 20000 + 10 * (1 << 20), 10},
        // A 1 GB archive with 100 changed entries 10 MB apart: no joint is worth
        // its bytes; 100 requests instead of 1 GB.
        {"100 entries 10 MB apart", 100, 50000, 10000000, 10000000, 5000000, 1, 5000000, 100},
        // Small entries 4,500 bytes apart: too far for a multi-range joint, so
        // 1,000 ranges fill 6 Range headers; one range per request joins them all.
        {"every tenth small entry", 1000, 500, 4500, 4500, 500000, 6, 500000 + 999 * 4500, 1},
    };
    printf("%-36s %14s %9s %14s %9s\n", "wanted ranges", "multi bytes", "requests", "single bytes", "requests");
    for (const cost_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<transfer_range> ranges;
        long long at = 0;
        for (long long i = 0; i < c.count; i++) {
            ranges.push_back({at, c.length});
            at += c.length + (i % 2 == 0 ? c.gap : c.other_gap);
        }
        std::reverse(ranges.begin(), ranges.end());
        transfer_range_cost multi, single;
        transfer_ranges_cost(ranges.data(), ranges.size(), &multi);
        transfer_ranges_cost_one_per_request(ranges.data(), ranges.size(), &single);
        printf("%-36s %14lld %9d %14lld %9d\n", c.name, multi.asked_bytes, multi.requests, single.asked_bytes,
               single.requests);
        EXPECT_EQ(multi.wanted_bytes, c.count * c.length);
        EXPECT_EQ(single.wanted_bytes, c.count * c.length);
        EXPECT_EQ(multi.asked_bytes, c.multi_asked);
        EXPECT_EQ(multi.requests, c.multi_requests);
        EXPECT_EQ(single.asked_bytes, c.single_asked);
        EXPECT_EQ(single.requests, c.single_requests);
        EXPECT_EQ(single.ranges, single.requests);
        // Never more than the span from the first wanted byte to the last.
        EXPECT_LE(single.asked_bytes, ranges.front().offset + ranges.front().length);
    }
}
