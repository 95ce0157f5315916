// The download client on real POSIX sockets, against a server thread inside the
// test on 127.0.0.1: a whole request cycle, refused and black-holed connections,
// silent servers ended by the receive bound, and the directories socket_init makes.
#include "socket.h"
#include "socket_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- A server inside the test ----------------------------------------------------------

static int listen_on_loopback(int backlog, int* port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, (sockaddr*)&address, size) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, (sockaddr*)&address, &size) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return listener;
}

// Accepts one connection, reads the request up to its blank line, sends reply;
// then closes, or with hold_open stays silent until the test ends.
struct one_request_server {
    int listener = -1;
    int port = 0;
    int stop[2] = { -1, -1 };
    std::string request;
    std::thread thread;

    one_request_server(const std::string& reply, bool hold_open)
    {
        listener = listen_on_loopback(4, &port);
        if (listener < 0 || pipe(stop) != 0)
            return;
        thread = std::thread([this, reply, hold_open] { serve(reply, hold_open); });
    }

    void serve(const std::string& reply, bool hold_open)
    {
        pollfd waits[2] = { { listener, POLLIN, 0 }, { stop[0], POLLIN, 0 } };
        if (poll(waits, 2, 10000) <= 0 || !(waits[0].revents & POLLIN))
            return;
        int connection = accept(listener, nullptr, nullptr);
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
            if (count <= 0)
                break;
            request.append(buffer, (size_t)count);
        }
        for (size_t sent = 0; sent < reply.size();) {
            ssize_t count = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += (size_t)count;
        }
        if (hold_open) {
            pollfd wait = { stop[0], POLLIN, 0 };
            poll(&wait, 1, 20000);
        }
        close(connection);
    }

    // Ends a held connection and waits for the server; request is complete after it.
    void finish()
    {
        if (stop[1] >= 0 && write(stop[1], "x", 1) < 0)
            perror("stop");
        if (thread.joinable())
            thread.join();
    }

    ~one_request_server()
    {
        finish();
        for (int fd : { listener, stop[0], stop[1] })
            if (fd >= 0)
                close(fd);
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

class SocketPosix : public testing::Test {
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

TEST_F(SocketPosix, RequestCycleStoresTheBodyAndLogsEachStep)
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

TEST_F(SocketPosix, ConnectionThatIsRefusedOrCannotBeAddressedFails)
{
    // A port that was bound once and is not listening refuses connections.
    int closed_port = 0;
    int probe = listen_on_loopback(1, &closed_port);
    ASSERT_GE(probe, 0);
    close(probe);

    const struct { const char* host; int port; std::string line; } cases[] = {
        { "127.0.0.1", closed_port, "connect failed with error code : " + std::to_string(ECONNREFUSED) },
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

TEST_F(SocketPosix, ConnectThatGetsNoAnswerEndsAtTheConnectBound)
{
    // A listener whose accept queue is full drops new connection requests
    // unanswered: the connect waits until its bound.
    int port = 0;
    int listener = listen_on_loopback(0, &port);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    bool queue_full = false;
    while (!queue_full && fillers.size() < 16) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((uint16_t)port);
        connect(filler, (sockaddr*)&address, sizeof(address));
        fillers.push_back(filler);
        pollfd wait = { filler, POLLOUT, 0 };
        queue_full = poll(&wait, 1, 300) == 0;
    }
    auto close_all = [&] {
        for (int fd : fillers)
            close(fd);
        close(listener);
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
                                "connect failed with error code : " + std::to_string(ETIMEDOUT) }));
}

// ---- Servers that stop sending ------------------------------------------------------------------

TEST_F(SocketPosix, ServerThatFallsSilentEndsTheRequestAtTheReceiveBound)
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

// ---- The directories of socket_init ------------------------------------------------------------

TEST_F(SocketPosix, DirectoriesAreMadeEvenWhenNoSocketCanBeCreated)
{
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

    // An ordinary start-up makes them too, and an existing one is kept as it is.
    remove_tree("rundata");
    write_file("ddata/keep", "x");
    testing::internal::CaptureStderr();
    bool initialised = socket_init();
    EXPECT_EQ(log_messages(testing::internal::GetCapturedStderr()), init_lines);
    EXPECT_TRUE(initialised);
    EXPECT_TRUE(is_directory("rundata"));
    EXPECT_EQ(read_file("ddata/keep"), "x");
}
