// The reference update server. Paired with release_server.h. POSIX sockets; each
// accepted connection is non-blocking and driven by poll() with deadlines, so a
// slow or silent client holds the server for a bounded time only.
#include "release_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_port.h"
#include "log.h"

#if defined(_WIN32)

bool release_server_open(release_server* server, const char*, const char*) {
    server->listen_socket = -1;
    fprintf(stderr, "serve is not available on Windows; serve the release directory with nginx (deploy/nginx)\n");
    return false;
}
int release_server_run(release_server*, const std::atomic<int>*) { return -1; }
void release_server_close(release_server*) {}

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// ---- Module constants --------------------------------------------------------------------

static const char version_path[] = "/api/get_version";
static const char file_path[] = "/api/get_file";
static const size_t send_chunk_bytes = 64 * 1024;

// ---- Helpers --------------------------------------------------------------------------------

static long long now_ms() {
    timespec time_now;
    clock_gettime(CLOCK_MONOTONIC, &time_now);
    return (long long)time_now.tv_sec * 1000 + time_now.tv_nsec / 1000000;
}

static bool stopping(const std::atomic<int>* stop) {
    return stop != nullptr && stop->load() != 0;
}

// "a.b.c.d:port": the listening address is read like every other address of
// the tool, but the server listens on IPv4 only.
static bool parse_listen_address(const char* text, sockaddr_in* address) {
    host_port parsed;
    if (!host_port_parse_listen(text, &parsed) || parsed.kind != host_ipv4) return false;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((unsigned short)parsed.port);
    return inet_pton(AF_INET, parsed.host, &address->sin_addr) == 1;
}

// Sends everything or gives up after the send time-out without progress.
static bool send_all(int connection, const char* bytes, size_t length, const std::atomic<int>* stop) {
    while (length > 0) {
        ssize_t sent = send(connection, bytes, length, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            length -= (size_t)sent;
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd waiting = {connection, POLLOUT, 0};
        int ready = poll(&waiting, 1, RELEASE_SERVER_SEND_TIMEOUT_MS);
        if (stopping(stop) || ready == 0 || (ready < 0 && errno != EINTR)) return false;
    }
    return true;
}

// Copies the request line for the log, printable characters only.
static void loggable_request_line(const char* request, char* out, size_t out_size) {
    size_t i = 0;
    for (; i + 1 < out_size && request[i] != '\0' && request[i] != '\r' && request[i] != '\n'; i++) {
        unsigned char c = (unsigned char)request[i];
        out[i] = (c >= 0x20 && c < 0x7f && c != '"') ? (char)c : '?';
    }
    out[i] = '\0';
}

// Reads until the blank line that ends the request. 0: complete; otherwise the
// status to answer (400), or -1 to close without answering.
static int read_request(int connection, char* request, size_t capacity, const std::atomic<int>* stop,
                        const char** problem) {
    size_t length = 0;
    long long deadline = now_ms() + RELEASE_SERVER_READ_TIMEOUT_MS;
    request[0] = '\0';
    for (;;) {
        if (strstr(request, "\r\n\r\n") != nullptr || strstr(request, "\n\n") != nullptr) return 0;
        if (length + 1 >= capacity) {
            *problem = "request too long";
            return 400;
        }
        long long left = deadline - now_ms();
        if (left <= 0) {
            *problem = "request not received in time";
            return -1;
        }
        pollfd waiting = {connection, POLLIN, 0};
        int ready = poll(&waiting, 1, (int)(left < 200 ? left : 200));
        if (stopping(stop)) {
            *problem = "server stopping";
            return -1;
        }
        if (ready <= 0) continue;
        ssize_t got = recv(connection, request + length, capacity - 1 - length, 0);
        if (got == 0) {
            *problem = "client closed the connection before the end of its request";
            return -1;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            *problem = "receive failed";
            return -1;
        }
        if (memchr(request + length, '\0', (size_t)got) != nullptr) {
            *problem = "request holds a zero byte";
            return 400;
        }
        length += (size_t)got;
        request[length] = '\0';
    }
}

static bool send_status(int connection, int status, const char* text, const std::atomic<int>* stop) {
    char reply[256];
    size_t body_length = strlen(text) + 1;
    int length = snprintf(reply, sizeof reply,
                          "HTTP/1.0 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                          "Connection: close\r\n\r\n%s\n", status, text, body_length, text);
    return send_all(connection, reply, (size_t)length, stop);
}

// Answers with the file; the status and the body bytes sent are returned through the pointers.
static void send_file(int connection, const char* path, const char* content_type, const std::atomic<int>* stop,
                      int* status, long long* body_sent) {
    FILE* file = fopen(path, "rb");
    struct stat info;
    if (file == nullptr || fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (file != nullptr) fclose(file);
        *status = 404;
        send_status(connection, 404, "Not Found", stop);
        return;
    }
    *status = 200;
    // Headers longer than 64 bytes: simple clients read the status line apart.
    char headers[256];
    int length = snprintf(headers, sizeof headers,
                          "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n",
                          content_type, (long long)info.st_size);
    bool ok = send_all(connection, headers, (size_t)length, stop);
    char chunk[send_chunk_bytes];
    while (ok) {
        size_t got = fread(chunk, 1, sizeof chunk, file);
        if (got == 0) break;
        ok = send_all(connection, chunk, got, stop);
        if (ok) *body_sent += (long long)got;
    }
    fclose(file);
}

static void serve_connection(release_server* server, int connection, const char* peer,
                             const std::atomic<int>* stop) {
    char request[RELEASE_SERVER_REQUEST_MAX + 1];
    const char* problem = nullptr;
    int result = read_request(connection, request, sizeof request, stop, &problem);
    char line[200];
    loggable_request_line(request, line, sizeof line);
    if (result < 0) {
        log_info("%s \"%s\" closed: %s", peer, line, problem);
        return;
    }
    if (result == 400) {
        send_status(connection, 400, "Bad Request", stop);
        log_info("%s \"%s\" 400 0: %s", peer, line, problem);
        return;
    }
    char method[16] = {0};
    char target[1024] = {0};
    char protocol[16] = {0};
    int fields = sscanf(request, "%15s %1023s %15s", method, target, protocol);
    int status = 404;
    long long body_sent = 0;
    if (fields != 3 || strncmp(protocol, "HTTP/", 5) != 0) {
        status = 400;
        send_status(connection, 400, "Bad Request", stop);
    } else if (strcmp(method, "GET") == 0 && strcmp(target, version_path) == 0) {
        char path[4200];
        snprintf(path, sizeof path, "%s/version.json", server->dir);
        send_file(connection, path, "application/json", stop, &status, &body_sent);
    } else if (strcmp(method, "GET") == 0 && strcmp(target, file_path) == 0) {
        char path[4200];
        snprintf(path, sizeof path, "%s/release.zip", server->dir);
        send_file(connection, path, "application/zip", stop, &status, &body_sent);
    } else {
        send_status(connection, 404, "Not Found", stop);
    }
    log_info("%s \"%s\" %d %lld", peer, line, status, body_sent);
}

// ---- Server ------------------------------------------------------------------------------------

bool release_server_open(release_server* server, const char* dir, const char* listen_address) {
    server->listen_socket = -1;
    server->port = 0;
    if (strlen(dir) >= sizeof server->dir) {
        fprintf(stderr, "release directory name too long: %s\n", dir);
        return false;
    }
    snprintf(server->dir, sizeof server->dir, "%s", dir);
    sockaddr_in address;
    if (!parse_listen_address(listen_address, &address)) {
        fprintf(stderr, "listen address \"%s\" is not IPv4:PORT (for example 127.0.0.1:8080)\n", listen_address);
        return false;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        fprintf(stderr, "cannot create a socket: %s\n", strerror(errno));
        return false;
    }
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(listener, (const sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
        fprintf(stderr, "cannot listen on %s: %s\n", listen_address, strerror(errno));
        close(listener);
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(listener, (sockaddr*)&address, &length);
    server->listen_socket = listener;
    server->port = ntohs(address.sin_port);
    return true;
}

int release_server_run(release_server* server, const std::atomic<int>* stop) {
    while (!stopping(stop)) {
        pollfd waiting = {server->listen_socket, POLLIN, 0};
        int ready = poll(&waiting, 1, 200);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        sockaddr_in peer_address;
        socklen_t peer_length = sizeof peer_address;
        int connection = accept(server->listen_socket, (sockaddr*)&peer_address, &peer_length);
        if (connection < 0) {
            int error = errno;
            if (error == EMFILE || error == ENFILE) poll(nullptr, 0, 50); // out of descriptors: wait a little
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EMFILE || error == ENFILE)
                continue;
            return -1;
        }
        fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
        fcntl(connection, F_SETFD, FD_CLOEXEC);
        char peer[32];
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer_address.sin_addr, host, sizeof host);
        snprintf(peer, sizeof peer, "%s:%u", host, (unsigned)ntohs(peer_address.sin_port));
        serve_connection(server, connection, peer, stop);
        shutdown(connection, SHUT_WR);
        close(connection);
    }
    return 0;
}

void release_server_close(release_server* server) {
    if (server->listen_socket >= 0) close(server->listen_socket);
    server->listen_socket = -1;
}

#endif
