// The reference update server. Paired with release_server.h. POSIX sockets or
// Windows Sockets; each accepted connection is non-blocking and driven by poll()
// (WSAPoll) with deadlines, so a slow or silent client holds the server for a
// bounded time only.
#include "release_server.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_port.h"
#include "log.h"
#include "monotonic_clock.h"
#include "signed_record.h"

#include <sys/stat.h>

#if defined(_WIN32)

// Windows Sockets: the few names of the server that differ from POSIX. Socket
// handles are kept in an int (release_server.listen_socket); Windows hands out
// small handle values, far below INT_MAX.
#include <winsock2.h>
#include <ws2tcpip.h>

typedef SOCKET socket_handle;
#define SHUT_WR SD_SEND
// Windows has no SIGPIPE, so send needs no flags here; on POSIX, MSG_NOSIGNAL makes a send to a
// peer that has gone away return an error instead of raising SIGPIPE and ending the process.
static const int send_flags = 0;
// Maps the Windows Sockets codes that the shared code tests to their errno names, so one set of
// comparisons (EWOULDBLOCK, EINTR, ECONNABORTED, EMFILE) serves both platforms; any other code is
// returned as it is.
static int socket_error()
{
    switch (int error = WSAGetLastError()) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINTR: return EINTR;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAEMFILE: return EMFILE;
    default: return error;
    }
}
// The text lives in one static buffer, so each call overwrites the text of the call before.
static const char* socket_error_text()
{
    static char text[32];
    snprintf(text, sizeof text, "Windows Sockets error %d", WSAGetLastError());
    return text;
}
// With no sockets this only sleeps for the time-out and reports none ready; release_server_run
// uses that as a short pause when it runs out of descriptors.
static int poll(pollfd* sockets, unsigned long count, int timeout_ms)
{
    if (count == 0) {
        Sleep((DWORD)timeout_ms);
        return 0;
    }
    return WSAPoll(sockets, count, timeout_ms);
}
static void close_socket(socket_handle handle)
{
    closesocket(handle);
}
static void make_non_blocking(socket_handle handle)
{
    u_long on = 1;
    ioctlsocket(handle, FIONBIO, &on);
}
// Asks for Windows Sockets 2.2; each successful start is matched by stop_sockets on the failure
// paths of release_server_open or in release_server_close.
static bool start_sockets()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
static void stop_sockets()
{
    WSACleanup();
}
static socket_handle new_listener()
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int socket_handle;
#define INVALID_SOCKET (-1)
static const int send_flags = MSG_NOSIGNAL;
static int socket_error()
{
    return errno;
}
static const char* socket_error_text()
{
    return strerror(errno);
}
static void close_socket(socket_handle handle)
{
    close(handle);
}
static void make_non_blocking(socket_handle handle)
{
    // Adds O_NONBLOCK to the flags the socket already has, so recv and send return at once and
    // read_request and send_all do all the waiting through poll with their deadlines.
    fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
    // Close-on-exec keeps accepted connections out of any program this process starts.
    fcntl(handle, F_SETFD, FD_CLOEXEC);
}
static bool start_sockets()
{
    return true;
}
static void stop_sockets() {}
static socket_handle new_listener()
{
    // SOCK_CLOEXEC sets close-on-exec on the listener as it is created, with no window between
    // creation and a separate fcntl.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

#endif

// ---- Module constants --------------------------------------------------------------------

static const char version_path[] = "/api/get_version";
// The two paths also served from a plain directory: version.json and release.zip answer them when
// the site holds no api/ file of that name.
static const char file_path[] = "/api/get_file";
// Size of the stack buffer send_file reads the file through, one piece at a time.
static const size_t send_chunk_bytes = 64 * 1024;

// ---- Helpers --------------------------------------------------------------------------------

static long long now_ms()
{
    // A monotonic clock keeps the read deadline steady when the wall clock is set back or forward.
    return monotonic_ms();
}

// A null stop pointer means the caller never asks the server to stop.
static bool stopping(const std::atomic<int>* stop)
{
    return stop != nullptr && stop->load() != 0;
}

// "a.b.c.d:port": the listening address is read like every other address of
// the tool, but the server listens on IPv4 only.
static bool parse_listen_address(const char* text, sockaddr_in* address)
{
    host_port parsed;
    // Only an IPv4 host is accepted. The port may be 0, which bind turns into a free port that
    // release_server_open reads back.
    if (!host_port_parse_listen(text, &parsed) || parsed.kind != host_ipv4) return false;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((unsigned short)parsed.port);
    // inet_pton returns 1 only for a valid dotted address; 0 or -1 make the whole parse fail.
    return inet_pton(AF_INET, parsed.host, &address->sin_addr) == 1;
}

// Sends everything or gives up after the send time-out without progress.
static bool send_all(socket_handle connection, const char* bytes, size_t length, const std::atomic<int>* stop)
{
    while (length > 0) {
        // Each send is capped at 1 MiB so the length fits the int that send takes on Windows; a 3
        // MiB reply goes out in at least three calls.
        int piece = length > (1u << 20) ? (1 << 20) : (int)length;
        int sent = (int)send(connection, bytes, piece, send_flags);
        if (sent > 0) {
            bytes += sent;
            length -= (size_t)sent;
            continue;
        }
        int error = socket_error();
        // A would-block, an interrupted call or a send of zero bytes falls through to waiting for
        // the socket to take more; any other error gives up at once.
        if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return false;
        pollfd waiting = {connection, POLLOUT, 0};
        // The time-out counts from the last send that made progress, so a client that reads slowly
        // but steadily is never cut off.
        int ready = poll(&waiting, 1, RELEASE_SERVER_SEND_TIMEOUT_MS);
        // A stop request, a wait that timed out, or a poll error other than EINTR all end the
        // reply; the caller then closes the connection.
        if (stopping(stop) || ready == 0 || (ready < 0 && socket_error() != EINTR)) return false;
    }
    return true;
}

// Copies the request line for the log, printable characters only.
static void loggable_request_line(const char* request, char* out, size_t out_size)
{
    size_t i = 0;
    // Stops at the end of the first line or when out is full, whichever comes first.
    for (; i + 1 < out_size && request[i] != '\0' && request[i] != '\r' && request[i] != '\n'; i++) {
        unsigned char c = (unsigned char)request[i];
        // Quotes are replaced because the log wraps the line in quotes; for example GET /a"b
        // becomes GET /a?b.
        out[i] = (c >= 0x20 && c < 0x7f && c != '"') ? (char)c : '?';
    }
    out[i] = '\0';
}

// Reads until the blank line that ends the request. 0: complete; otherwise the
// status to answer (400), or -1 to close without answering.
static int read_request(socket_handle connection, char* request, size_t capacity, const std::atomic<int>* stop,
                        const char** problem)
{
    size_t length = 0;
    // One deadline covers the whole request, so a client that sends a byte now and then is still
    // cut off after RELEASE_SERVER_READ_TIMEOUT_MS in all.
    long long deadline = now_ms() + RELEASE_SERVER_READ_TIMEOUT_MS;
    request[0] = '\0';
    for (;;) {
        // The terminator is looked for before each read, and a bare blank line (two LFs) is
        // accepted as well as CRLF CRLF.
        if (strstr(request, "\r\n\r\n") != nullptr || strstr(request, "\n\n") != nullptr) return 0;
        // The buffer is full (one byte kept for the terminating zero) and no blank line has come:
        // the request is answered with 400.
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
        // Waits at most 200 ms at a time, so a stop request is noticed within that; a time-out or
        // an interrupted wait loops back to check the deadline again.
        int ready = poll(&waiting, 1, (int)(left < 200 ? left : 200));
        if (stopping(stop)) {
            *problem = "server stopping";
            return -1;
        }
        if (ready <= 0) continue;
        // Reads at most the room left, keeping one byte for the zero that ends the text.
        int got = (int)recv(connection, request + length, (int)(capacity - 1 - length), 0);
        if (got == 0) {
            *problem = "client closed the connection before the end of its request";
            return -1;
        }
        if (got < 0) {
            int error = socket_error();
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            *problem = "receive failed";
            return -1;
        }
        // A zero byte would end the text early for strstr and sscanf, hiding the rest of what was
        // received, so such a request is refused.
        if (memchr(request + length, '\0', (size_t)got) != nullptr) {
            *problem = "request holds a zero byte";
            return 400;
        }
        length += (size_t)got;
        request[length] = '\0';
    }
}

static bool send_status(socket_handle connection, int status, const char* text, const std::atomic<int>* stop)
{
    char reply[256];
    // The body is the text and a newline, hence the extra byte; "Not Found" (9 characters) gives
    // Content-Length 10.
    size_t body_length = strlen(text) + 1;
    int length = snprintf(reply, sizeof reply,
                          "HTTP/1.0 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                          "Connection: close\r\n\r\n%s\n",
                          status, text, body_length, text);
    return send_all(connection, reply, (size_t)length, stop);
}

// A published site (quorvane-release publish): the request path names one of
// its files, and nothing else below the directory is ever served:
//   [launcher/][channels/NAME/]api/{get_version,get_version.minisig,get_version.signed,get_file,get_keys,
//                                   get_freshness.signed}
//   [launcher/][channels/NAME/]releases/FILE    keys/FILE
// where NAME and FILE are [A-Za-z0-9._-] not starting with a dot; launcher/
// holds the launcher's own releases (publish --app Launcher).
static bool site_name(const char* name, size_t length)
{
    // An empty name, or one starting with a dot, is refused, so ".", ".." and hidden files are
    // never named; '/' and '\' are not among the characters allowed.
    if (length == 0 || name[0] == '.') return false;
    for (size_t i = 0; i < length; i++)
        if (!isalnum((unsigned char)name[i]) && name[i] != '.' && name[i] != '_' && name[i] != '-') return false;
    return true;
}

static bool site_path_valid(const char* target)
{
    // The target is taken as sent, so a query string makes it match nothing here and the request
    // gets 404.
    if (target[0] != '/' || strlen(target) > 1000) return false;
    const char* rest = target + 1;
    // The launcher/ prefix is taken off first, so every form below also holds under /launcher/,
    // keys/ included.
    if (strncmp(rest, "launcher/", 9) == 0) rest += 9;
    // keys/ is looked for before channels/, so a key statement is reached only at the top of the
    // site or under launcher/, never below a channel.
    if (strncmp(rest, "keys/", 5) == 0) return site_name(rest + 5, strlen(rest + 5)) && !strchr(rest + 5, '/');
    // For example /channels/beta/api/get_version: the name "beta" is checked, and rest becomes
    // "api/get_version" for the tests below.
    if (strncmp(rest, "channels/", 9) == 0) {
        const char* slash = strchr(rest + 9, '/');
        if (slash == nullptr || !site_name(rest + 9, (size_t)(slash - (rest + 9)))) return false;
        rest = slash + 1;
    }
    if (strncmp(rest, "releases/", 9) == 0) return site_name(rest + 9, strlen(rest + 9)) && !strchr(rest + 9, '/');
    static const char* const files[] = {
        "api/get_version", "api/get_version.minisig", "api/get_version" RECORD_OBJECT_SUFFIX, "api/get_file",
        "api/get_keys",    "api/get_freshness.signed"};
    for (const char* file : files)
        if (strcmp(rest, file) == 0) return true;
    return false;
}

// The file of the site that target names, when the site holds it.
static bool site_file(const char* dir, const char* target, char* path, size_t size)
{
    if (!site_path_valid(target)) return false;
    size_t dir_length = strlen(dir), target_length = strlen(target);
    // The target already starts with '/', so dir and target are joined as they are; the extra byte
    // is for the terminating zero.
    if (dir_length + target_length + 1 > size) return false;
    memcpy(path, dir, dir_length);
    memcpy(path + dir_length, target, target_length + 1);
    struct stat info;
    // Only a regular file that exists counts; when it is absent the request falls through to the
    // plain-directory paths in serve_connection.
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

static const char* content_type_of(const char* target)
{
    size_t length = strlen(target);
    if (length > 4 && strcmp(target + length - 4, ".zip") == 0) return "application/zip";
    if (strcmp(target, file_path) == 0 || (length > 12 && strcmp(target + length - 12, "/api/get_file") == 0))
        return "application/zip";
    if (length > 8 && strcmp(target + length - 8, ".minisig") == 0) return "text/plain";
    if (length > 7 && strcmp(target + length - 7, RECORD_OBJECT_SUFFIX) == 0) return "text/plain";
    if (length > 12 && strcmp(target + length - 12, "/api/get_keys") == 0) return "text/plain";
    return "application/json";
}

// Answers with the file; the status and the body bytes sent are returned through the pointers.
static void send_file(socket_handle connection, const char* path, const char* content_type,
                      const std::atomic<int>* stop, int* status, long long* body_sent)
{
    FILE* file = fopen(path, "rb");
    struct stat info;
    // The size comes from the opened file itself, so Content-Length matches the bytes read even if
    // the site replaced the file by rename after site_file looked at it.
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
        // Only pieces that were sent completely are counted, so the log shows how much of the body
        // the client was sent.
        if (ok) *body_sent += (long long)got;
    }
    fclose(file);
}

static void serve_connection(release_server* server, socket_handle connection, const char* peer,
                             const std::atomic<int>* stop)
{
    // One byte more than the longest request, for the terminating zero.
    char request[RELEASE_SERVER_REQUEST_MAX + 1];
    const char* problem = nullptr;
    int result = read_request(connection, request, sizeof request, stop, &problem);
    char line[200];
    // The line is made before the result is checked, so even a failed read is logged; an empty
    // read logs "".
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
    // Only the first line is parsed; a line with fewer than three words, such as one with no
    // protocol, gives fewer fields and a 400.
    int fields = sscanf(request, "%15s %1023s %15s", method, target, protocol);
    int status = 404;
    long long body_sent = 0;
    // Leaves room for the directory, a target of up to 1000 characters, and "/version.json".
    char path[sizeof server->dir + 1100];
    if (fields != 3 || strncmp(protocol, "HTTP/", 5) != 0) {
        status = 400;
        send_status(connection, 400, "Bad Request", stop);
    } else if (strcmp(method, "GET") == 0 && site_file(server->dir, target, path, sizeof path)) {
        send_file(connection, path, content_type_of(target), stop, &status, &body_sent);
    } else if (strcmp(method, "GET") == 0 && strcmp(target, version_path) == 0) {
        snprintf(path, sizeof path, "%s/version.json", server->dir);
        send_file(connection, path, "application/json", stop, &status, &body_sent);
    } else if (strcmp(method, "GET") == 0 && strcmp(target, file_path) == 0) {
        snprintf(path, sizeof path, "%s/release.zip", server->dir);
        send_file(connection, path, "application/zip", stop, &status, &body_sent);
    } else {
        send_status(connection, 404, "Not Found", stop);
    }
    // status stays 404 for the last branch, and body_sent stays 0 whenever no file was sent.
    log_info("%s \"%s\" %d %lld", peer, line, status, body_sent);
}

// ---- Server ------------------------------------------------------------------------------------

bool release_server_open(release_server* server, const char* dir, const char* listen_address)
{
    // Set first, so release_server_close does nothing after a failed open.
    server->listen_socket = -1;
    server->port = 0;
    // Strictly shorter than the buffer, so the terminating zero fits.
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
    if (!start_sockets()) {
        fprintf(stderr, "cannot start Windows Sockets\n");
        return false;
    }
    socket_handle listener = new_listener();
    if (listener == INVALID_SOCKET) {
        fprintf(stderr, "cannot create a socket: %s\n", socket_error_text());
        stop_sockets();
        return false;
    }
#if !defined(_WIN32)
    // A port in TIME_WAIT can be listened on again at once (Windows allows that
    // by default; there the option would let another program share the port).
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
    // Up to 64 pending connections wait in the backlog while one is being served.
    if (bind(listener, (const sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
        fprintf(stderr, "cannot listen on %s: %s\n", listen_address, socket_error_text());
        close_socket(listener);
        stop_sockets();
        return false;
    }
    socklen_t length = sizeof address;
    // Reads back the address actually bound, so a listen address with port 0 leaves the assigned
    // port in server->port.
    getsockname(listener, (sockaddr*)&address, &length);
    server->listen_socket = (int)listener;
    server->port = ntohs(address.sin_port);
    return true;
}

int release_server_run(release_server* server, const std::atomic<int>* stop)
{
    // Serves one connection at a time on the calling thread; the 200 ms wait on the listener lets
    // a stop request end the loop within that time.
    while (!stopping(stop)) {
        pollfd waiting = {(socket_handle)server->listen_socket, POLLIN, 0};
        int ready = poll(&waiting, 1, 200);
        if (ready < 0 && socket_error() != EINTR) return -1;
        if (ready <= 0) continue;
        sockaddr_in peer_address;
        socklen_t peer_length = sizeof peer_address;
        socket_handle connection = accept((socket_handle)server->listen_socket, (sockaddr*)&peer_address, &peer_length);
        if (connection == INVALID_SOCKET) {
            int error = socket_error();
            // When out of descriptors the pending connection stays in the backlog and poll would
            // report it again at once, so a 50 ms pause keeps the loop from spinning.
            if (error == EMFILE || error == ENFILE) poll(nullptr, 0, 50);  // out of descriptors: wait a little
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EMFILE || error == ENFILE)
                continue;
            return -1;
        }
        make_non_blocking(connection);
        char peer[32];
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer_address.sin_addr, host, sizeof host);
        snprintf(peer, sizeof peer, "%s:%u", host, (unsigned)ntohs(peer_address.sin_port));
        serve_connection(server, connection, peer, stop);
        // Half-closes after the reply, so the client sees the end of the stream, before the handle
        // is closed.
        shutdown(connection, SHUT_WR);
        close_socket(connection);
    }
    return 0;
}

void release_server_close(release_server* server)
{
    // A negative socket means the server is not open or is already closed, which makes a second
    // call harmless.
    if (server->listen_socket < 0) return;
    close_socket((socket_handle)server->listen_socket);
    server->listen_socket = -1;
    stop_sockets();
}
