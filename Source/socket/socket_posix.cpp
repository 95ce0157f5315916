// POSIX sockets behind socket.h: the module's one TCP socket, a connect bounded
// in time and receives bounded in time. The request and response logic is
// shared with the Windows sockets (socket_w32.cpp) in http_client.cpp.
#include "socket.h"

#include "http_client.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- Module state --------------------------------------------------------------

static int client_socket = -1;
static struct sockaddr_in server_address;
static int connect_timeout_ms = 1500;
static int receive_timeout_ms = 10000;
static int last_error_code = 0;

#if defined(MSG_NOSIGNAL)
static const int send_flags = MSG_NOSIGNAL; // a reset connection fails the send instead of raising SIGPIPE
#else
static const int send_flags = 0;
#endif

// ---- The byte stream of http_client ------------------------------------------------

static int stream_send(const char* bytes, int length)
{
    ssize_t sent;
    do
        sent = send(client_socket, bytes, (size_t)length, send_flags);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        last_error_code = errno;
    return (int)sent;
}

static int stream_recv(char* buffer, int length, int wait_ms)
{
    struct pollfd readable = { client_socket, POLLIN, 0 };
    long long deadline = monotonic_ms() + wait_ms;
    int ready;
    do {
        long long left = wait_ms >= 0 ? deadline - monotonic_ms() : -1;
        ready = poll(&readable, 1, wait_ms >= 0 ? (int)(left > 0 ? left : 0) : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return HTTP_STREAM_WAITED;
    if (ready < 0) {
        last_error_code = errno;
        return -1;
    }
    ssize_t received;
    do
        received = recv(client_socket, buffer, (size_t)length, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        last_error_code = errno;
    return (int)received;
}

static int stream_last_error() { return last_error_code; }

static const byte_stream socket_stream = { stream_send, stream_recv, stream_last_error };

// ---- Connecting ----------------------------------------------------------------------

// Connects client_socket to server_address within connect_timeout_ms. The
// socket is non-blocking only while the connection is being made.
static bool connect_within_bound()
{
    int flags = fcntl(client_socket, F_GETFL, 0);
    if (flags < 0 || fcntl(client_socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        last_error_code = errno;
        return false;
    }
    if (connect(client_socket, (struct sockaddr*)&server_address, sizeof(server_address)) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            last_error_code = errno;
            return false;
        }
        long long deadline = monotonic_ms() + connect_timeout_ms;
        struct pollfd wait = { client_socket, POLLOUT, 0 };
        int ready;
        do {
            long long left = connect_timeout_ms > 0 ? deadline - monotonic_ms() : -1;
            ready = poll(&wait, 1, connect_timeout_ms > 0 ? (int)(left > 0 ? left : 0) : -1);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            log_trace("connect timed out after %d ms", connect_timeout_ms);
            last_error_code = ETIMEDOUT;
            return false;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (ready < 0 || getsockopt(client_socket, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
            error = errno;
        if (error != 0) {
            last_error_code = error;
            return false;
        }
    }
    if (fcntl(client_socket, F_SETFL, flags) < 0) {
        last_error_code = errno;
        return false;
    }
    return true;
}

// ---- socket.h --------------------------------------------------------------------------

void socket_set_timeouts(int connect_ms, int receive_ms)
{
    connect_timeout_ms = connect_ms;
    receive_timeout_ms = receive_ms;
}

bool socket_init()
{
    // The output files of the updates all lie in ddata; existing directories are the normal case.
    platform_make_directory("ddata");
    platform_make_directory("rundata");
    if (client_socket >= 0)
        socket_close(); // left open by an earlier cycle

    log_trace("Initialising Winsock...");
    log_trace("Initialised.");
    int type = SOCK_STREAM;
#if defined(SOCK_CLOEXEC)
    type |= SOCK_CLOEXEC; // not inherited by the managed application
#endif
    client_socket = socket(AF_INET, type, 0);
    if (client_socket < 0) {
        log_trace("Could not create socket : %d", errno);
        return false;
    }
#if defined(SO_NOSIGPIPE)
    int on = 1;
    setsockopt(client_socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
    log_trace("Socket created.");
    return true;
}

bool socket_connect(const char* host, int port)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (!host || port < 1 || port > 65535 || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        log_trace("failed to connect to %s", host ? host : "(no host)");
        return false;
    }
    memset(&server_address, 0, sizeof(server_address));
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons((uint16_t)port);
    server_address.sin_addr = ((const struct sockaddr_in*)found->ai_addr)->sin_addr;
    freeaddrinfo(found);

    if (!connect_within_bound()) {
        log_trace("connect failed with error code : %d", last_error_code);
        return false;
    }
    return true;
}

bool socket_send(const char* text)
{
    return http_send_text(&socket_stream, text);
}

int socket_close()
{
    int result = 0;
    if (client_socket >= 0)
        result = close(client_socket);
    client_socket = -1;
    return result;
}

bool fetch_to_file(const char* path, const char* host, const char* out, const http_options* options)
{
    http_options bounded = {};
    if (options)
        bounded = *options;
    if (bounded.receive_ms <= 0)
        bounded.receive_ms = receive_timeout_ms;
    return http_fetch_to_file(&socket_stream, path, host, out, &bounded);
}
