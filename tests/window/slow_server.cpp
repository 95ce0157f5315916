// slow_server: update servers that make a client wait, for the window tests and
// benchmarks and for the demo (POSIX). Listens on a free loopback port, prints
// "port N" on its first line of output, and runs until it is killed.
// serve listens on PORT when given.
//   slow_server silent          accepts every connection and never answers
//   slow_server full            never accepts, and fills its own accept queue so
//                               that new connects get no answer at all; prints
//                               "unfilled" and exits 77 where loopback answers
//                               every connect anyway
//   slow_server serve DIR RATE [PORT]
//                               answers like the reference server
//                               (a published site's files by their path, or
//                               /api/get_version: DIR/version.json,
//                               /api/get_file: DIR/release.zip, with Content-Length)
//                               but sends each body at RATE bytes a second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

static int listen_on_loopback(int backlog, int* port)
{
    int wanted = *port;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)wanted);
    socklen_t size = sizeof(address);
    int reuse = 1;  // a port given again right after a run is free to take
    if (listener >= 0) setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (listener < 0 || bind(listener, (sockaddr*)&address, size) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, (sockaddr*)&address, &size) != 0) {
        perror("slow_server: listen");
        exit(2);
    }
    *port = ntohs(address.sin_port);
    return listener;
}

static void announce(int port)
{
    printf("port %d\n", port);
    fflush(stdout);
}

static void sleep_forever()
{
    for (;;) pause();
}

static int serve_silently()
{
    int port = 0;
    int listener = listen_on_loopback(16, &port);
    announce(port);
    std::vector<int> held;  // kept open, never read or written
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        held.push_back(connection);
        fprintf(stderr, "slow_server: holding connection %zu open without a word\n", held.size());
    }
}

// A listener with an accept queue of one that nobody accepts: once connections
// fill it, the kernel drops further connection requests without an answer.
static int serve_with_full_queue()
{
    int port = 0;
    listen_on_loopback(0, &port);  // open until the end, never accepted from
    std::vector<int> fillers;
    bool full = false;
    while (!full && fillers.size() < 16) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((uint16_t)port);
        connect(filler, (sockaddr*)&address, sizeof(address));
        fillers.push_back(filler);
        pollfd wait = {filler, POLLOUT, 0};
        full = poll(&wait, 1, 300) == 0;
    }
    if (!full) {
        printf("unfilled\n");
        return 77;
    }
    announce(port);
    sleep_forever();
    return 0;
}

static bool send_all(int connection, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t sent = send(connection, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= (size_t)sent;
    }
    return true;
}

static void answer(int connection, const std::string& dir, double rate)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            close(connection);
            return;
        }
        request.append(buffer, (size_t)got);
    }
    std::string path = request.compare(0, 4, "GET ") == 0 ? request.substr(4, request.find(' ', 4) - 4) : "";
    // A published site's file by its path; the older two names otherwise.
    std::string file;
    if (path.size() > 1 && path[0] == '/' && path.find("/.") == std::string::npos &&
        std::ifstream(dir + path, std::ios::binary).good() && path.back() != '/')
        file = dir + path;
    else
        file = path == "/api/get_version" ? dir + "/version.json" : path == "/api/get_file" ? dir + "/release.zip" : "";
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in) {
        const char reply[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        send_all(connection, reply, sizeof reply - 1);
        close(connection);
        return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    fprintf(stderr, "slow_server: %s, %zu bytes at %.0f bytes/s\n", path.c_str(), body.size(), rate);
    if (!send_all(connection, head.data(), head.size())) {
        close(connection);
        return;
    }
    // Paced in steps of a twentieth of a second (or one byte, when slower).
    size_t step = rate >= 20.0 ? (size_t)(rate / 20.0) : 1;
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < body.size();) {
        size_t piece = std::min(step, body.size() - sent);
        if (!send_all(connection, body.data() + sent, piece)) break;
        sent += piece;
        std::this_thread::sleep_until(start + std::chrono::duration<double>((double)sent / rate));
    }
    close(connection);
}

static int serve_slowly(const std::string& dir, double rate, int port)
{
    int listener = listen_on_loopback(16, &port);
    announce(port);
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0) std::thread(answer, connection, dir, rate).detach();
    }
}

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "silent" && argc == 2) return serve_silently();
    if (mode == "full" && argc == 2) return serve_with_full_queue();
    if (mode == "serve" && (argc == 4 || argc == 5) && atof(argv[3]) > 0)
        return serve_slowly(argv[2], atof(argv[3]), argc == 5 ? atoi(argv[4]) : 0);
    fprintf(stderr, "usage: slow_server silent | full | serve DIR BYTES_PER_SECOND [PORT]\n");
    return 2;
}
