// The download client on real POSIX sockets, against a server thread inside the
// test on 127.0.0.1 (or ::1): a whole request cycle, names and IPv6 addresses,
// refused and black-holed connections, silent servers ended by the receive bound,
// the bounded name look-up, and the directories socket_init makes.
#include "bounded_call.h"
#include "socket.h"
#include "socket_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netdb.h>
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

// A listener on 127.0.0.1, or on ::1 for AF_INET6, on *port (0: any free port,
// then written back); -1 when the loopback of that family is missing or the port taken.
static int listen_on_loopback(int backlog, int* port, int family = AF_INET)
{
    int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = {};
    socklen_t size;
    if (family == AF_INET6) {
        sockaddr_in6* ipv6 = (sockaddr_in6*)&address;
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_loopback;
        ipv6->sin6_port = htons((uint16_t)*port);
        size = sizeof(*ipv6);
        int only_ipv6 = 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &only_ipv6, sizeof(only_ipv6));
    } else {
        sockaddr_in* ipv4 = (sockaddr_in*)&address;
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ipv4->sin_port = htons((uint16_t)*port);
        size = sizeof(*ipv4);
    }
    if (listener < 0 || bind(listener, (sockaddr*)&address, size) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, (sockaddr*)&address, &size) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? ((sockaddr_in6*)&address)->sin6_port : ((sockaddr_in*)&address)->sin_port);
    return listener;
}

// A listener on the loopback of family whose accept queue is full, so that it
// drops new connection requests unanswered: a peer that never answers a connect.
// Its sockets go to fds; false when this network answers even a full listener.
static bool listen_silently(int family, int* port, std::vector<int>* fds)
{
    int listener = listen_on_loopback(0, port, family);
    if (listener < 0)
        return false;
    fds->push_back(listener);
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    getsockname(listener, (sockaddr*)&address, &size);
    for (int tries = 0; tries < 16; tries++) {
        int filler = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(filler, (sockaddr*)&address, size);
        fds->push_back(filler);
        pollfd wait = { filler, POLLOUT, 0 };
        if (poll(&wait, 1, 300) == 0)
            return true;
    }
    return false;
}

// Accepts one connection, reads the request up to its blank line, sends reply;
// then closes, or with hold_open stays silent until the test ends.
struct one_request_server {
    int listener = -1;
    int port = 0;
    int stop[2] = { -1, -1 };
    std::string request;
    std::thread thread;

    one_request_server(const std::string& reply, bool hold_open, int family = AF_INET)
    {
        port = 0;
        listener = listen_on_loopback(4, &port, family);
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
    std::vector<int> fds;
    bool queue_full = listen_silently(AF_INET, &port, &fds);
    auto close_all = [&] {
        for (int fd : fds)
            close(fd);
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

// ---- Names and IPv6 -------------------------------------------------------------------------------

// The families that the system's look-up gives for name.
static std::vector<int> families_of(const char* name)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<int> families;
    if (getaddrinfo(name, "80", &hints, &found) != 0)
        return families;
    for (addrinfo* at = found; at; at = at->ai_next)
        families.push_back(at->ai_family);
    freeaddrinfo(found);
    return families;
}

TEST_F(SocketPosix, IPv6AddressIsReachedAndNamedInBracketsInTheHostLine)
{
    one_request_server server(head + "over IPv6", false, AF_INET6);
    if (server.listener < 0)
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to listen on";
    ASSERT_TRUE(socket_init()); // makes an IPv4 socket; the connect makes its own for IPv6
    ASSERT_TRUE(socket_connect("::1", server.port));
    EXPECT_TRUE(fetch_to_file("/api/get_version", "[::1]", "ddata/version.json"));
    socket_close();
    server.finish();
    EXPECT_EQ(read_file("ddata/version.json"), "over IPv6");
    EXPECT_EQ(server.request, "GET /api/get_version HTTP/1.0\r\nHost: [::1]\r\n\r\n");
}

TEST_F(SocketPosix, NameWithSeveralAddressesIsTriedAddressByAddress)
{
    // localhost names ::1 and 127.0.0.1 where the system has both; a server on
    // one of them only is still reached, whichever the look-up lists first.
    std::vector<int> families = families_of("localhost");
    bool has_ipv4 = false, has_ipv6 = false;
    for (int family : families) {
        has_ipv4 = has_ipv4 || family == AF_INET;
        has_ipv6 = has_ipv6 || family == AF_INET6;
    }
    if (!has_ipv4 || !has_ipv6)
        GTEST_SKIP() << "localhost does not name both ::1 and 127.0.0.1 here (see /etc/hosts; the test "
                        "two_address_localhost.socket_posix runs this with a hosts file that does)";
    for (int family : { AF_INET, AF_INET6 }) {
        SCOPED_TRACE(family == AF_INET ? "server on 127.0.0.1" : "server on ::1");
        one_request_server server(head + "found", false, family);
        if (server.listener < 0)
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to listen on";
        ASSERT_TRUE(socket_init());
        ASSERT_TRUE(socket_connect("localhost", server.port));
        EXPECT_TRUE(fetch_to_file("/api/get_version", "localhost", "ddata/version.json"));
        socket_close();
        server.finish();
        EXPECT_EQ(read_file("ddata/version.json"), "found");
    }
}

TEST_F(SocketPosix, AddressThatDoesNotAnswerLeavesTimeForTheNext)
{
    // localhost as ::1 then 127.0.0.1: ::1 drops the connect, 127.0.0.1 serves.
    // Each address gets its share of the bound, so the second is still reached.
    std::vector<int> families = families_of("localhost");
    if (families.size() < 2 || families[0] != AF_INET6 || families[1] != AF_INET)
        GTEST_SKIP() << "localhost does not name ::1 first, then 127.0.0.1, here (the test "
                        "two_address_localhost.socket_posix runs this with a hosts file that does)";
    one_request_server server(head + "found", false, AF_INET);
    ASSERT_GE(server.listener, 0);
    int port = server.port;
    std::vector<int> fds;
    bool silent = listen_silently(AF_INET6, &port, &fds);
    auto close_all = [&] {
        for (int fd : fds)
            close(fd);
    };
    if (!silent) {
        close_all();
        GTEST_SKIP() << "no silent listener on ::1 at the server's port (no IPv6 loopback, the port taken, "
                        "or a network that answers full listeners)";
    }
    socket_set_timeouts(1000, 10000);
    ASSERT_TRUE(socket_init());
    bool connected = socket_connect("localhost", server.port);
    EXPECT_TRUE(connected);
    if (connected) {
        EXPECT_TRUE(fetch_to_file("/api/get_version", "localhost", "ddata/version.json"));
    }
    socket_close();
    server.finish();
    close_all();
    EXPECT_EQ(read_file("ddata/version.json"), "found");
}

TEST_F(SocketPosix, NameThatDoesNotResolveFailsWithinTheConnectBound)
{
    // .invalid never resolves; whether the name server says so at once or not
    // at all, the connect gives up by its bound.
    socket_set_timeouts(700, 10000);
    ASSERT_TRUE(socket_init());
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    bool connected = socket_connect("no-such-host.invalid", 80);
    double elapsed = seconds_since(start);
    std::vector<std::string> log = log_messages(testing::internal::GetCapturedStderr());
    EXPECT_FALSE(connected);
    EXPECT_LT(elapsed, 0.7 + 0.5);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("look-up of no-such-host.invalid: ", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "failed to connect to no-such-host.invalid");
}

TEST(CallWithin, ReturnsTheValueOfACallThatEndsInTime)
{
    int value = 0;
    EXPECT_TRUE(call_within<int>(2000, [] { return 42; }, [](int) {}, &value));
    EXPECT_EQ(value, 42);
    value = 0;
    EXPECT_TRUE(call_within<int>(0, [] { return 7; }, [](int) {}, &value)); // no bound: called here
    EXPECT_EQ(value, 7);
}

TEST(CallWithin, GivesUpAtTheBoundAndTheLateValueIsDiscarded)
{
    // A call that blocks longer than the bound, like a look-up whose name server
    // never answers: the caller is back at the bound, and the value that comes
    // late reaches discard, not the caller.
    auto discarded = std::make_shared<std::atomic<int>>(0);
    int value = -1;
    auto start = std::chrono::steady_clock::now();
    bool in_time = call_within<int>(
        200,
        [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            return 99;
        },
        [discarded](int late) { discarded->store(late); }, &value);
    double elapsed = seconds_since(start);
    EXPECT_FALSE(in_time);
    EXPECT_EQ(value, -1);
    EXPECT_GE(elapsed, 0.2);
    EXPECT_LT(elapsed, 1.0);
    for (int waited = 0; discarded->load() == 0 && waited < 5000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(discarded->load(), 99);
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
