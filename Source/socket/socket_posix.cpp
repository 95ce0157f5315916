// POSIX sockets behind socket.h: the module's one TCP socket, a connect bounded
// in time and receives bounded in time. The request and response logic is
// shared with the Windows sockets (socket_w32.cpp) in http_client.cpp.
#include "socket.h"

#include "bounded_call.h"
#include "http_client.h"
#include "socket_cancel.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// ---- Module state --------------------------------------------------------------

static int client_socket = -1;
static int client_family = AF_UNSPEC;     // the address family client_socket was made for
static bool client_socket_tried = false;  // a connect was tried on it: it needs replacing for the next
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

// A new client_socket of the address family to be tried; the earlier one, if
// any, is closed (a socket whose connect failed cannot be used again).
static bool open_socket(int family)
{
    if (client_socket >= 0)
        close(client_socket);
    int type = SOCK_STREAM;
#if defined(SOCK_CLOEXEC)
    type |= SOCK_CLOEXEC; // not inherited by the managed application
#endif
    client_socket = socket(family, type, 0);
    if (client_socket < 0) {
        last_error_code = errno;
        log_trace("Could not create socket : %d", errno);
        return false;
    }
#if defined(SO_NOSIGPIPE)
    int on = 1;
    setsockopt(client_socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
    client_family = family;
    client_socket_tried = false;
    return true;
}

struct lookup_result {
    int status;
    struct addrinfo* found;
};

// The addresses of host for port, IPv4 and IPv6. An address literal is read at
// once; a name is looked up on a thread of its own, because the system's
// look-up has no time-out and a name server that does not answer would hold
// the caller past the connect bound. bound_ms <= 0: no bound.
static struct addrinfo* look_up(const char* host, int port, int bound_ms)
{
    char service[8];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) == 0)
        return found;

    hints.ai_flags = AI_NUMERICSERV;
    std::string name = host;
    std::string port_text = service;
    lookup_result result = { EAI_AGAIN, nullptr };
    bool in_time = call_within<lookup_result>(
        bound_ms,
        [name, port_text, hints]() {
            lookup_result answer = { 0, nullptr };
            answer.status = getaddrinfo(name.c_str(), port_text.c_str(), &hints, &answer.found);
            return answer;
        },
        [](lookup_result late) {
            if (late.status == 0 && late.found)
                freeaddrinfo(late.found);
        },
        &result);
    if (!in_time) {
        log_trace("look-up of %s: no answer within %d ms", host, bound_ms);
        return nullptr;
    }
    if (result.status != 0) {
        log_trace("look-up of %s: %s", host, gai_strerror(result.status));
        return nullptr;
    }
    return result.found;
}

// Connects client_socket to address within bound_ms (<= 0: no bound). The
// socket is non-blocking only while the connection is being made.
static bool connect_within_bound(const struct sockaddr* address, socklen_t size, int bound_ms)
{
    int flags = fcntl(client_socket, F_GETFL, 0);
    if (flags < 0 || fcntl(client_socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        last_error_code = errno;
        return false;
    }
    if (connect(client_socket, address, size) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            last_error_code = errno;
            return false;
        }
        long long deadline = monotonic_ms() + bound_ms;
        struct pollfd wait = { client_socket, POLLOUT, 0 };
        int ready;
        for (;;) {
            long long left = bound_ms > 0 ? deadline - monotonic_ms() : -1;
            if (bound_ms > 0 && left <= 0) {
                ready = 0;
                break;
            }
            ready = poll(&wait, 1, (int)socket_wait_slice(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 0)
                break;
            if (socket_cancelled()) {
                last_error_code = ECANCELED;
                return false;
            }
        }
        if (ready == 0) {
            last_error_code = ETIMEDOUT;
            return false;
        }
        int error = 0;
        socklen_t error_size = sizeof(error);
        if (ready < 0 || getsockopt(client_socket, SOL_SOCKET, SO_ERROR, &error, &error_size) < 0)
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

void socket_set_cancel(bool (*cancelled)())
{
    socket_cancel_check() = cancelled;
}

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
    if (!open_socket(AF_INET))
        return false;
    log_trace("Socket created.");
    return true;
}

// The look-up and the connects together stay within the connect bound: the
// addresses are tried in the order the look-up gives them, each with an equal
// share of the time left, so one that drops packets cannot use up the time of
// the next (an IPv6 address that goes nowhere, then the IPv4 one that answers).
bool socket_connect(const char* host, int port)
{
    long long deadline = monotonic_ms() + connect_timeout_ms;
    struct addrinfo* found = nullptr;
    if (host && host[0] != '\0' && port >= 1 && port <= 65535)
        found = look_up(host, port, connect_timeout_ms);
    if (!found) {
        log_trace("failed to connect to %s", host ? host : "(no host)");
        return false;
    }
    int untried = 0;
    for (struct addrinfo* address = found; address; address = address->ai_next)
        untried++;
    bool connected = false;
    for (struct addrinfo* address = found; address && !connected; address = address->ai_next, untried--) {
        int bound = 0;
        if (connect_timeout_ms > 0) {
            long long left = deadline - monotonic_ms();
            if (left <= 0) {
                last_error_code = ETIMEDOUT;
                break;
            }
            bound = (int)(left / untried > 0 ? left / untried : 1);
        }
        if ((client_socket < 0 || client_socket_tried || client_family != address->ai_family)
            && !open_socket(address->ai_family))
            continue;
        client_socket_tried = true;
        connected = connect_within_bound(address->ai_addr, address->ai_addrlen, bound);
    }
    freeaddrinfo(found);
    if (!connected) {
        if (last_error_code == ETIMEDOUT)
            log_trace("connect timed out after %d ms", connect_timeout_ms);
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
