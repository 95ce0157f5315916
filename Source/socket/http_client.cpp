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

// ---- Where the body goes ------------------------------------------------------------

// The body goes to <out>.part. A body that ends within the first few KiB is
// held in memory first: when it equals what <out> already holds (the version
// file, fetched every second), nothing on disk is touched at all.
enum { small_body_bytes = 4096 };

struct body_sink {
    const char* part_path;
    FILE* file;                         // opened once the body outgrows held
    char held[small_body_bytes];
    int held_count;
};

static bool append_to_part(body_sink* sink, const char* bytes, int count)
{
    if (fwrite(bytes, 1, (size_t)count, sink->file) != (size_t)count) {
        log_trace("could not write %s (error %d)", sink->part_path, errno);
        return false;
    }
    return true;
}

// Opens <out>.part and moves the held bytes into it.
static bool open_part_file(body_sink* sink)
{
    sink->file = fopen(sink->part_path, "wb");
    if (!sink->file) {
        log_trace("could not open %s for writing (error %d)", sink->part_path, errno);
        return false;
    }
    return sink->held_count == 0 || append_to_part(sink, sink->held, sink->held_count);
}

static bool sink_write(body_sink* sink, const char* bytes, int count)
{
    if (count <= 0)
        return true;
    if (!sink->file && sink->held_count + count <= small_body_bytes) {
        memcpy(sink->held + sink->held_count, bytes, (size_t)count);
        sink->held_count += count;
        return true;
    }
    return (sink->file || open_part_file(sink)) && append_to_part(sink, bytes, count);
}

// True when the file at path holds exactly the held body.
static bool file_holds(const char* path, const body_sink* sink)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    char bytes[small_body_bytes + 1];
    size_t count = fread(bytes, 1, sizeof(bytes), file);
    fclose(file);
    return count == (size_t)sink->held_count && memcmp(bytes, sink->held, count) == 0;
}

// Reads the rest of the reply after the status read (whose count bytes are in
// buffer, which holds HTTP_BODY_READ bytes) and hands its body to sink. True
// only when the server closed the connection after a complete header block.
static bool receive_body(const byte_stream* stream, char* buffer, int count, body_sink* sink)
{
    int matched = 0;
    long header_bytes = 0;
    bool in_body = false;
    for (;;) {
        if (in_body) {
            if (!sink_write(sink, buffer, count))
                return false;
        } else {
            int end = find_header_end(&matched, buffer, count);
            if (end >= 0) {
                in_body = true;
                if (!sink_write(sink, buffer + end, count - end))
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

    body_sink sink;
    sink.part_path = part_path;
    sink.file = nullptr;
    sink.held_count = 0;
    bool complete = receive_body(stream, buffer, count, &sink);
    if (complete && !sink.file) {
        // The whole body is held: the file on disk may hold it already.
        if (file_holds(out, &sink))
            return true;
        complete = open_part_file(&sink);
    }
    if (sink.file && fclose(sink.file) != 0 && complete) {
        log_trace("could not write %s (error %d)", part_path, errno);
        complete = false;
    }
    if (complete && platform_replace_file(part_path, out) != PLATFORM_OK) {
        log_trace("could not replace %s", out);
        complete = false;
    }
    if (!complete)
        remove(part_path);
    return complete;
}
