// The download client over the platform's sockets (socket_posix.cpp or
// socket_w32.cpp), against a server thread inside the test on 127.0.0.1: a
// whole request cycle, refused and black-holed connections, silent servers
// ended by the receive bound, replies in pieces, a reset inside the body, and
// the directories socket_init makes. Built for both platforms.
#include "socket.h"
#include "socket_test_support.h"
#include "test_net.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// ---- A server inside the test ----------------------------------------------------------

// Accepts one connection, reads the request up to its blank line, sends reply;
// then closes, or with hold_open stays silent until the test ends. A reply in
// pieces is sent one piece at a time with a pause between them, and with
// reset_at_end the connection ends in a reset instead of a close.
struct one_request_server {
    test_socket listener = no_socket;
    int port = 0;
    std::atomic<bool> stop{ false };
    std::string request;
    std::thread thread;

    one_request_server(const std::string& reply, bool hold_open)
        : one_request_server(std::vector<std::string>{ reply }, hold_open, false)
    {
    }

    one_request_server(const std::vector<std::string>& pieces, bool hold_open, bool reset_at_end)
    {
        listener = test_listen(4, &port);
        if (listener == no_socket)
            return;
        thread = std::thread([this, pieces, hold_open, reset_at_end] { serve(pieces, hold_open, reset_at_end); });
    }

    void serve(const std::vector<std::string>& pieces, bool hold_open, bool reset_at_end)
    {
        test_socket connection = no_socket;
        for (int waited = 0; connection == no_socket && waited < 10000 && !stop; waited += 50)
            connection = test_accept(listener, 50);
        if (connection == no_socket)
            return;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int count = test_recv(connection, buffer, sizeof(buffer));
            if (count <= 0)
                break;
            request.append(buffer, (size_t)count);
        }
        for (size_t piece = 0; piece < pieces.size(); ++piece) {
            if (piece > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const std::string& reply = pieces[piece];
            for (size_t sent = 0; sent < reply.size();) {
                int count = test_send(connection, reply.data() + sent, reply.size() - sent);
                if (count <= 0)
                    break;
                sent += (size_t)count;
            }
        }
        for (int waited = 0; hold_open && waited < 20000 && !stop; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reset_at_end) {
            // Reset while the client waits for more of the body, as a server that crashes does.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            test_reset(connection);
        }
        else
            test_close(connection);
    }

    // Ends a held connection and waits for the server; request is complete after it.
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    ~one_request_server()
    {
        finish();
        test_close(listener);
    }
};

// ---- Fixture -------------------------------------------------------------------------------

static const std::string head = "HTTP/1.0 200 OK\r\nServer: quorvane-test\r\nContent-Type: application/zip\r\n\r\n";
static const std::string old_contents = "the archive of an earlier run";

static std::string body_of(size_t size)
{
    std::string body;
    for (size_t i = 0; body.size() < size; i++)
        body += (char)(i * 13 % 251);
    return body;
}

static const std::vector<std::string> init_lines = { "Initialising Winsock...", "Initialised.", "Socket created." };

// init_lines followed by more.
static std::vector<std::string> after_init(std::vector<std::string> more)
{
    more.insert(more.begin(), init_lines.begin(), init_lines.end());
    return more;
}

static double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SocketClient : public testing::Test {
protected:
    temp_dir dir;
    scoped_chdir in_dir{ dir.path };
    void TearDown() override
    {
        socket_close();
        socket_set_timeouts(1500, 10000);
    }
};

// ---- A whole request cycle -------------------------------------------------------------------

TEST_F(SocketClient, RequestCycleStoresTheBodyAndLogsEachStep)
{
    const std::string body = body_of(3 << 20);
    for (const char* host : { "127.0.0.1", "localhost" }) {
        SCOPED_TRACE(host);
        one_request_server server(head + body, false);
        ASSERT_GT(server.port, 0);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(socket_init());
        ASSERT_TRUE(socket_connect(host, server.port));
        bool fetched = fetch_to_file("/api/get_file", host, "ddata/out.zip");
        EXPECT_EQ(socket_close(), 0);
        std::vector<std::string> log = log_messages(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(fetched);
        EXPECT_TRUE(read_file("ddata/out.zip") == body) << "the stored body differs";
        std::string request = "GET /api/get_file HTTP/1.0\r\nHost: " + std::string(host) + "\r\n\r\n";
        EXPECT_EQ(log, after_init({ "sending " + request + "\n", "got HTTP/1.0 200 OK\n" }));
        server.finish();
        EXPECT_EQ(server.request, request);
        EXPECT_TRUE(is_directory("rundata"));
    }
}

// ---- Connections that fail --------------------------------------------------------------------

TEST_F(SocketClient, ConnectionThatIsRefusedOrCannotBeAddressedFails)
{
    // A port that was bound once and is not listening refuses connections.
    int closed_port = 0;
    test_socket probe = test_listen(1, &closed_port);
    ASSERT_NE(probe, no_socket);
    test_close(probe);

    const struct { const char* host; int port; std::string line; } cases[] = {
        { "127.0.0.1", closed_port, "connect failed with error code : " + std::to_string(test_error_connection_refused) },
        { "127.0.0.1", 0, "failed to connect to 127.0.0.1" },
        { "127.0.0.1", 70000, "failed to connect to 127.0.0.1" },
        { "", 80, "failed to connect to " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(socket_init());
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(socket_connect(c.host, c.port));
        EXPECT_LT(seconds_since(start), 1.0);
        EXPECT_EQ(log_messages(testing::internal::GetCapturedStderr()), after_init({ c.line }));
        socket_close();
    }
}

TEST_F(SocketClient, ConnectThatGetsNoAnswerEndsAtTheConnectBound)
{
    // A listener whose accept queue is full drops new connection requests
    // unanswered: the connect waits until its bound.
    int port = 0;
    test_socket listener = test_listen(0, &port);
    ASSERT_NE(listener, no_socket);
    std::vector<test_socket> fillers;
    bool queue_full = false;
    while (!queue_full && fillers.size() < 16) {
        test_socket filler = test_connect_start(port);
        fillers.push_back(filler);
        queue_full = !test_wait(filler, true, 300);
    }
    auto close_all = [&] {
        for (test_socket filler : fillers)
            test_close(filler);
        test_close(listener);
    };
    if (!queue_full) {
        close_all();
        GTEST_SKIP() << "this network answers every connection to a full listener; no silent peer to test against";
    }

    socket_set_timeouts(300, 300);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(socket_init());
    auto start = std::chrono::steady_clock::now();
    bool connected = socket_connect("127.0.0.1", port);
    double elapsed = seconds_since(start);
    std::vector<std::string> log = log_messages(testing::internal::GetCapturedStderr());
    close_all();

    EXPECT_FALSE(connected);
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, 3.0);
    EXPECT_EQ(log, after_init({ "connect timed out after 300 ms",
                                "connect failed with error code : " + std::to_string(test_error_timed_out) }));
}

// ---- Servers that stop sending ------------------------------------------------------------------

TEST_F(SocketClient, ServerThatFallsSilentEndsTheRequestAtTheReceiveBound)
{
    const std::string timed_out = "no data received for 300 ms";
    const struct { const char* name; std::string reply; std::vector<std::string> last_lines; } cases[] = {
        { "silent from the start", "", { timed_out, "invalid response \n" } },
        { "silent inside the body", head + body_of(200000), { timed_out } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        one_request_server server(c.reply, true);
        socket_set_timeouts(300, 300);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(socket_init());
        write_file("ddata/out.zip", old_contents);
        ASSERT_TRUE(socket_connect("127.0.0.1", server.port));
        auto start = std::chrono::steady_clock::now();
        bool fetched = fetch_to_file("/api/get_file", "127.0.0.1", "ddata/out.zip");
        double elapsed = seconds_since(start);
        std::vector<std::string> log = log_messages(testing::internal::GetCapturedStderr());
        socket_close();

        EXPECT_FALSE(fetched);
        EXPECT_GE(elapsed, 0.25);
        EXPECT_LT(elapsed, 3.0);
        ASSERT_GE(log.size(), c.last_lines.size());
        EXPECT_EQ(std::vector<std::string>(log.end() - (long)c.last_lines.size(), log.end()), c.last_lines);
        EXPECT_EQ(read_file("ddata/out.zip"), old_contents);
        EXPECT_FALSE(path_exists("ddata/out.zip.part"));
    }
}

// ---- Replies in pieces and resets ------------------------------------------------------------

TEST_F(SocketClient, ReplyArrivingInPiecesGivesTheWholeBody)
{
    const std::string body = body_of(50000);
    // The status line, the header lines and the body each arrive on their own,
    // the body in uneven pieces.
    one_request_server server({ "HTTP/1.0 200 OK\r\n", "Server: quorvane-test\r\nContent-Type: application/zip\r\n\r\n",
                                body.substr(0, 1), body.substr(1, 4095), body.substr(4096, 20000), body.substr(24096) },
                              false, false);
    ASSERT_GT(server.port, 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(socket_init());
    ASSERT_TRUE(socket_connect("127.0.0.1", server.port));
    bool fetched = fetch_to_file("/api/get_file", "127.0.0.1", "ddata/out.zip");
    testing::internal::GetCapturedStderr();
    socket_close();
    EXPECT_TRUE(fetched);
    EXPECT_TRUE(read_file("ddata/out.zip") == body) << "the stored body differs";
}

TEST_F(SocketClient, ResetInsideTheBodyFailsAndKeepsTheEarlierFile)
{
    if (test_under_wine())
        GTEST_SKIP() << "under Wine the test server's reset reaches the client as an orderly end of the connection";
    one_request_server server({ head + body_of(30000) }, false, true);
    ASSERT_GT(server.port, 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(socket_init());
    write_file("ddata/out.zip", old_contents);
    ASSERT_TRUE(socket_connect("127.0.0.1", server.port));
    bool fetched = fetch_to_file("/api/get_file", "127.0.0.1", "ddata/out.zip");
    std::string log = testing::internal::GetCapturedStderr();
    socket_close();
    EXPECT_FALSE(fetched) << log;
    EXPECT_EQ(read_file("ddata/out.zip"), old_contents);
    EXPECT_FALSE(path_exists("ddata/out.zip.part"));
    EXPECT_NE(log.find("error code : " + std::to_string(test_error_connection_reset)), std::string::npos) << log;
}

// ---- The directories of socket_init ------------------------------------------------------------

TEST_F(SocketClient, DirectoriesAreMadeEvenWhenNoSocketCanBeCreated)
{
#if defined(_WIN32)
    // Windows has no limit on open files to make the socket creation fail with.
#else
    // The child may open no more files, so its socket cannot be created.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!freopen("child.log", "w", stderr))
            _exit(2);
        struct rlimit limit = { 0, 0 };
        setrlimit(RLIMIT_NOFILE, &limit);
        _exit(socket_init() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(is_directory("ddata"));
    EXPECT_TRUE(is_directory("rundata"));
    EXPECT_EQ(log_messages(read_file("child.log")),
              (std::vector<std::string>{ init_lines[0], init_lines[1],
                                         "Could not create socket : " + std::to_string(EMFILE) }));
#endif

    // An ordinary start-up makes them too, and an existing one is kept as it is.
    remove_tree("rundata");
    std::filesystem::create_directory("ddata");
    write_file("ddata/keep", "x");
    testing::internal::CaptureStderr();
    bool initialised = socket_init();
    EXPECT_EQ(log_messages(testing::internal::GetCapturedStderr()), init_lines);
    EXPECT_TRUE(initialised);
    EXPECT_TRUE(is_directory("rundata"));
    EXPECT_EQ(read_file("ddata/keep"), "x");
}
