// Windows Sockets 2 behind socket.h: the module's one TCP socket, a connect
// bounded in time and receives bounded in time. The request and response logic
// is shared with the POSIX sockets (socket_posix.cpp) in http_client.cpp.
#include "socket.h"

#include "bounded_call.h"
#include "http_client.h"
#include "socket_cancel.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <string.h>
#include <string>

// ---- Module state --------------------------------------------------------------

static SOCKET client_socket = INVALID_SOCKET;
static int client_family = AF_UNSPEC;      // the address family client_socket was made for
static bool client_socket_tried = false;   // a connect was tried on it: it needs replacing for the next
static bool looked_up_by_thread = false;   // the last look-up's list holds a start-up of its own
static bool winsock_started = false;
static int connect_timeout_ms = 1500;
static int receive_timeout_ms = 10000;
static int last_error_code = 0;

// ---- The byte stream of http_client ------------------------------------------------

static int stream_send(const char* bytes, int length)
{
    int sent = send(client_socket, bytes, length, 0);
    if (sent == SOCKET_ERROR) {
        last_error_code = WSAGetLastError();
        return -1;
    }
    return sent;
}

static int stream_recv(char* buffer, int length, int wait_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(client_socket, &readable);
    struct timeval wait = { wait_ms / 1000, (wait_ms % 1000) * 1000 };
    int ready = select(0, &readable, nullptr, nullptr, wait_ms >= 0 ? &wait : nullptr);
    if (ready == 0)
        return HTTP_STREAM_WAITED;
    if (ready == SOCKET_ERROR) {
        last_error_code = WSAGetLastError();
        return -1;
    }
    int received = recv(client_socket, buffer, length, 0);
    if (received == SOCKET_ERROR) {
        last_error_code = WSAGetLastError();
        return -1;
    }
    return received;
}

static int stream_last_error() { return last_error_code; }

static const byte_stream socket_stream = { stream_send, stream_recv, stream_last_error };

// ---- Connecting ----------------------------------------------------------------------

// A new client_socket of the address family to be tried; the earlier one, if
// any, is closed (a socket whose connect failed cannot be used again).
static bool open_socket(int family)
{
    if (client_socket != INVALID_SOCKET)
        closesocket(client_socket);
    client_socket = socket(family, SOCK_STREAM, 0);
    if (client_socket == INVALID_SOCKET) {
        last_error_code = WSAGetLastError();
        log_trace("Could not create socket : %d", last_error_code);
        return false;
    }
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
// the caller past the connect bound. bound_ms <= 0: no bound. The thread holds
// its own start-up of Windows Sockets, so a late answer can still be freed
// after the request cycle has released its own.
static struct addrinfo* look_up(const char* host, int port, int bound_ms)
{
    char service[8];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) == 0)
        return found;

    hints.ai_flags = 0;
    std::string name = host;
    std::string port_text = service;
    lookup_result result = { EAI_AGAIN, nullptr };
    bool in_time = call_within<lookup_result>(
        bound_ms,
        [name, port_text, hints]() {
            lookup_result answer = { EAI_FAIL, nullptr };
            WSADATA winsock_data;
            if (WSAStartup(MAKEWORD(2, 2), &winsock_data) != 0)
                return answer;
            answer.status = getaddrinfo(name.c_str(), port_text.c_str(), &hints, &answer.found);
            if (answer.status != 0)
                WSACleanup(); // a found list keeps its start-up until it is freed
            return answer;
        },
        [](lookup_result late) {
            if (late.status == 0) {
                freeaddrinfo(late.found);
                WSACleanup();
            }
        },
        &result);
    if (!in_time) {
        log_trace("look-up of %s: no answer within %d ms", host, bound_ms);
        return nullptr;
    }
    if (result.status != 0) {
        log_trace("look-up of %s: error %d", host, result.status);
        return nullptr;
    }
    looked_up_by_thread = true;
    return result.found;
}

// Frees what look_up returned, with the start-up its thread held for it.
static void free_looked_up(struct addrinfo* found)
{
    freeaddrinfo(found);
    if (looked_up_by_thread)
        WSACleanup();
    looked_up_by_thread = false;
}

// Connects client_socket to address within bound_ms (<= 0: no bound). The
// socket is non-blocking only while the connection is being made.
static bool connect_within_bound(const struct sockaddr* address, int size, int bound_ms)
{
    u_long non_blocking = 1;
    if (ioctlsocket(client_socket, FIONBIO, &non_blocking) == SOCKET_ERROR) {
        last_error_code = WSAGetLastError();
        return false;
    }
    if (connect(client_socket, address, size) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            last_error_code = error;
            return false;
        }
        fd_set writable, failed;
        long long deadline = monotonic_ms() + bound_ms;
        int ready;
        for (;;) {
            long long left = bound_ms > 0 ? deadline - monotonic_ms() : -1;
            if (bound_ms > 0 && left <= 0) {
                ready = 0;
                break;
            }
            FD_ZERO(&writable);
            FD_SET(client_socket, &writable);
            FD_ZERO(&failed);
            FD_SET(client_socket, &failed);
            long long slice = socket_wait_slice(left);
            struct timeval wait = { (long)(slice / 1000), (long)(slice % 1000) * 1000 };
            ready = select(0, nullptr, &writable, &failed, slice >= 0 ? &wait : nullptr);
            if (ready != 0)
                break;
            if (socket_cancelled()) {
                last_error_code = WSAECANCELLED;
                return false;
            }
        }
        if (ready == 0) {
            last_error_code = WSAETIMEDOUT;
            return false;
        }
        if (ready == SOCKET_ERROR) {
            last_error_code = WSAGetLastError();
            return false;
        }
        if (FD_ISSET(client_socket, &failed)) {
            int code = 0;
            int code_size = sizeof(code);
            getsockopt(client_socket, SOL_SOCKET, SO_ERROR, (char*)&code, &code_size);
            last_error_code = code != 0 ? code : WSAECONNREFUSED;
            return false;
        }
    }
    u_long blocking = 0;
    if (ioctlsocket(client_socket, FIONBIO, &blocking) == SOCKET_ERROR) {
        last_error_code = WSAGetLastError();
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
    if (winsock_started)
        socket_close(); // left open by an earlier cycle

    log_trace("Initialising Winsock...");
    WSADATA winsock_data;
    int error = WSAStartup(MAKEWORD(2, 2), &winsock_data);
    if (error != 0) {
        log_trace("Failed. Error Code : %d", error);
        return false;
    }
    winsock_started = true;
    log_trace("Initialised.");

    if (!open_socket(AF_INET)) {
        // Release the start-up at once, so a caller that does not close leaks nothing.
        socket_close();
        return false;
    }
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
                last_error_code = WSAETIMEDOUT;
                break;
            }
            bound = (int)(left / untried > 0 ? left / untried : 1);
        }
        if ((client_socket == INVALID_SOCKET || client_socket_tried || client_family != address->ai_family)
            && !open_socket(address->ai_family))
            continue;
        client_socket_tried = true;
        connected = connect_within_bound(address->ai_addr, (int)address->ai_addrlen, bound);
    }
    free_looked_up(found);
    if (!connected) {
        if (last_error_code == WSAETIMEDOUT)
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

// The result of WSACleanup, or 0 when Windows Sockets was not started.
int socket_close()
{
    if (client_socket != INVALID_SOCKET)
        closesocket(client_socket);
    client_socket = INVALID_SOCKET;
    if (!winsock_started)
        return 0;
    winsock_started = false;
    return WSACleanup();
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
