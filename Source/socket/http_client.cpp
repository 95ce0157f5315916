// The HTTP/1.0 request and response logic of the download client: see http_client.h.
// Serves both platform sockets (socket_posix.cpp, socket_w32.cpp).
#include "http_client.h"

#include "log.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// ---- Sending -------------------------------------------------------------------

bool http_send_text(const byte_stream* stream, const char* text)
{
    // A short send is not continued: the requests are a few dozen bytes and
    // the socket is blocking.
    if (stream->send(text, (int)strlen(text)) < 0) {
        log_trace("Send failed with error code : %d", stream->last_error());
        return false;
    }
    return true;
}

// ---- Finding the body ------------------------------------------------------------

// Feeds reply bytes to the search for the first "\r\n\r\n". matched carries the
// number of its bytes already seen at the end of earlier receives, so the blank
// line is found however the receives split it. Returns the offset just past it
// in these bytes, or -1 when they do not complete it.
static int find_header_end(int* matched, const char* bytes, int count)
{
    for (int i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '\r')
            *matched = *matched == 2 ? 3 : 1;
        else if (c == '\n' && (*matched == 1 || *matched == 3))
            *matched += 1;
        else
            *matched = 0;
        if (*matched == 4)
            return i + 1;
    }
    return -1;
}

static bool write_bytes(FILE* file, const char* bytes, int count, const char* file_path)
{
    if (count > 0 && fwrite(bytes, 1, (size_t)count, file) != (size_t)count) {
        log_trace("could not write %s (error %d)", file_path, errno);
        return false;
    }
    return true;
}

// Reads the rest of the reply after the status read (whose count bytes are in
// buffer, which holds HTTP_BODY_READ bytes) and writes its body to file. True only when the server closed the
// connection after a complete header block.
static bool receive_body(const byte_stream* stream, char* buffer, int count, FILE* file,
                         const char* file_path)
{
    int matched = 0;
    long header_bytes = 0;
    bool in_body = false;
    for (;;) {
        if (in_body) {
            if (!write_bytes(file, buffer, count, file_path))
                return false;
        } else {
            int end = find_header_end(&matched, buffer, count);
            if (end >= 0) {
                in_body = true;
                if (!write_bytes(file, buffer + end, count - end, file_path))
                    return false;
            } else if ((header_bytes += count) >= HTTP_HEADER_LIMIT) {
                log_trace("no end of the headers within %d bytes", HTTP_HEADER_LIMIT);
                return false;
            }
        }

        count = stream->recv(buffer, in_body ? HTTP_BODY_READ : HTTP_HEADER_READ);
        if (count < 0) {
            log_trace("recv failed with error code : %d", stream->last_error());
            return false;
        }
        if (count == 0) {
            if (!in_body)
                log_trace("connection closed before the end of the headers");
            return in_body;
        }
    }
}

// ---- One request -----------------------------------------------------------------

// True when two files both hold the same few bytes. A small reply that equals
// what is on disk already (the version file, checked every second) is then
// not renamed over it, which would make the file system flush it each time.
static bool same_small_file(const char* a, const char* b)
{
    enum { limit = 4096 };
    char first[limit + 1], second[limit + 1];
    FILE* fa = fopen(a, "rb");
    if (!fa)
        return false;
    size_t na = fread(first, 1, sizeof(first), fa);
    fclose(fa);
    FILE* fb = fopen(b, "rb");
    if (!fb)
        return false;
    size_t nb = fread(second, 1, sizeof(second), fb);
    fclose(fb);
    return na <= limit && na == nb && memcmp(first, second, na) == 0;
}

bool http_fetch_to_file(const byte_stream* stream, const char* path, const char* host, const char* out)
{
    if (!path || !host || !out) {
        log_trace("request without a path, host or output file");
        return false;
    }
    char request[HTTP_REQUEST_LIMIT];
    int length = snprintf(request, sizeof(request), "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, host);
    if (length < 0 || length >= (int)sizeof(request)) {
        log_trace("request for %s too long for its %d-byte buffer", path, (int)sizeof(request));
        return false;
    }
    char part_path[1024];
    length = snprintf(part_path, sizeof(part_path), "%s.part", out);
    if (length < 0 || length >= (int)sizeof(part_path)) {
        log_trace("output path %s too long", out);
        return false;
    }

    log_trace("sending %s\n", request);
    if (!http_send_text(stream, request)) {
        log_trace("send failed\n");
        return false;
    }

    // The status read: its text is terminated inside the buffer, so searching
    // and logging it stop at the first zero byte received, if any.
    char buffer[HTTP_BODY_READ + 1];
    int count = stream->recv(buffer, HTTP_STATUS_READ);
    if (count < 0)
        log_trace("recv failed with error code : %d", stream->last_error());
    if (count == 0) {
        log_trace("empty reply: the server closed the connection at once");
        return false;
    }
    buffer[count > 0 ? count : 0] = '\0';
    if (!strstr(buffer, "200 OK")) {
        log_trace("invalid response %s\n", buffer);
        return false;
    }
    log_trace("got %s\n", buffer);

    FILE* file = fopen(part_path, "wb");
    if (!file) {
        log_trace("could not open %s for writing (error %d)", part_path, errno);
        return false;
    }
    bool complete = receive_body(stream, buffer, count, file, part_path);
    if (fclose(file) != 0 && complete) {
        log_trace("could not write %s (error %d)", part_path, errno);
        complete = false;
    }
    if (complete && same_small_file(part_path, out)) {
        remove(part_path);
        return true;
    }
    if (complete && platform_replace_file(part_path, out) != PLATFORM_OK) {
        log_trace("could not replace %s", out);
        complete = false;
    }
    if (!complete)
        remove(part_path);
    return complete;
}
