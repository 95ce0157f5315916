// Windows Sockets 2 behind socket.h: the module's one TCP socket, a connect
// bounded in time and receives bounded in time. The request and response logic
// is shared with the POSIX sockets (socket_posix.cpp) in http_client.cpp.
#include "socket.h"

#include "http_client.h"
#include "log.h"
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <string.h>

// ---- Module state --------------------------------------------------------------

static SOCKET client_socket = INVALID_SOCKET;
static struct sockaddr_in server_address;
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

// Connects client_socket to server_address within connect_timeout_ms. The
// socket is non-blocking only while the connection is being made.
static bool connect_within_bound()
{
    u_long non_blocking = 1;
    if (ioctlsocket(client_socket, FIONBIO, &non_blocking) == SOCKET_ERROR) {
        last_error_code = WSAGetLastError();
        return false;
    }
    if (connect(client_socket, (struct sockaddr*)&server_address, (int)sizeof(server_address)) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            last_error_code = error;
            return false;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(client_socket, &writable);
        FD_ZERO(&failed);
        FD_SET(client_socket, &failed);
        struct timeval bound = { connect_timeout_ms / 1000, (connect_timeout_ms % 1000) * 1000 };
        int ready = select(0, nullptr, &writable, &failed, connect_timeout_ms > 0 ? &bound : nullptr);
        if (ready == 0) {
            log_trace("connect timed out after %d ms", connect_timeout_ms);
            last_error_code = WSAETIMEDOUT;
            return false;
        }
        if (ready == SOCKET_ERROR) {
            last_error_code = WSAGetLastError();
            return false;
        }
        if (FD_ISSET(client_socket, &failed)) {
            int code = 0;
            int size = sizeof(code);
            getsockopt(client_socket, SOL_SOCKET, SO_ERROR, (char*)&code, &size);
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

    client_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (client_socket == INVALID_SOCKET) {
        log_trace("Could not create socket : %d", WSAGetLastError());
        // Release the start-up at once, so a caller that does not close leaks nothing.
        socket_close();
        return false;
    }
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
    server_address.sin_port = htons((u_short)port);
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
