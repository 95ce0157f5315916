// The HTTP/1.0 request and response logic of the download client: see http_client.h.
// Serves both platform sockets (socket_posix.cpp, socket_w32.cpp).
#include "http_client.h"

#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

#include <algorithm>
#include <cctype>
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
    long long written;                  // body bytes so far
    long long max_body;                 // 0: no cap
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
    sink->written += count;
    if (sink->max_body > 0 && sink->written > sink->max_body) {
        log_trace("reply body larger than %lld bytes", sink->max_body);
        return false;
    }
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

// ---- Receiving within the limits -------------------------------------------------------

struct reply_reader {
    const byte_stream* stream;
    http_options options;
    long long started_ms;
    long long period_start_ms;      // of the low-speed check
    long long period_bytes;
    char header_line[64];           // the start of the header line being received
    int header_line_length;
};

static void start_reading(reply_reader* reader, const byte_stream* stream, const http_options* options)
{
    reader->stream = stream;
    if (options)
        reader->options = *options;
    else
        memset(&reader->options, 0, sizeof reader->options);
    reader->started_ms = reader->period_start_ms = monotonic_ms();
    reader->period_bytes = 0;
    reader->header_line_length = 0;
}

// The longest a single wait may last: up to the next byte's bound, the
// deadline, and the next look at the cancel request. -1: no bound. Logs and
// returns 0 when a bound has passed.
static long long next_wait(const reply_reader* reader, long long last_byte_ms, long long now)
{
    const http_options& o = reader->options;
    long long wait = -1;
    if (o.receive_ms > 0) {
        wait = last_byte_ms + o.receive_ms - now;
        if (wait <= 0) {
            log_trace("no data received for %d ms", o.receive_ms);
            return 0;
        }
    }
    if (o.deadline_ms > 0) {
        long long left = reader->started_ms + o.deadline_ms - now;
        if (left <= 0) {
            log_trace("reply not complete within %d ms", o.deadline_ms);
            return 0;
        }
        wait = wait < 0 ? left : std::min(wait, left);
    }
    if (o.cancelled)
        wait = wait < 0 ? (long long)HTTP_CANCEL_POLL_MS : std::min<long long>(wait, HTTP_CANCEL_POLL_MS);
    return wait;
}

// One receive: the count, 0 once the server has closed, -1 on a failure, an
// exceeded limit or a cancelled request (the cause is logged).
static int receive(reply_reader* reader, char* buffer, int length)
{
    const http_options& o = reader->options;
    const long long asked_ms = monotonic_ms();
    int count;
    for (;;) {
        if (o.cancelled && o.cancelled(o.context)) {
            log_trace("request cancelled");
            return -1;
        }
        long long wait = next_wait(reader, asked_ms, monotonic_ms());
        if (wait == 0)
            return -1;
        count = reader->stream->recv(buffer, length, (int)wait);
        if (count != HTTP_STREAM_WAITED)
            break;
    }
    if (count < 0) {
        log_trace("recv failed with error code : %d", reader->stream->last_error());
        return -1;
    }
    if (o.low_speed_ms > 0 && count > 0) {
        long long now = monotonic_ms();
        reader->period_bytes += count;
        long long period = now - reader->period_start_ms;
        if (period >= o.low_speed_ms) {
            if (reader->period_bytes * 1000 < (long long)o.low_speed_rate * period) {
                log_trace("reply slower than %d bytes/s for %lld ms", o.low_speed_rate, period);
                return -1;
            }
            reader->period_start_ms = now;
            reader->period_bytes = 0;
        }
    }
    return count;
}

// Watches the header lines go by for Content-Length, which only feeds progress:
// the body still ends where the connection ends.
static void scan_headers(reply_reader* reader, const char* bytes, int count)
{
    if (!reader->options.on_length)
        return;
    static const char name[] = "content-length:";
    const int name_length = (int)sizeof(name) - 1;
    for (int i = 0; i < count; i++) {
        char c = bytes[i];
        if (c != '\n') {
            if (reader->header_line_length < (int)sizeof(reader->header_line) - 1)
                reader->header_line[reader->header_line_length++] = c;
            continue;
        }
        const char* line = reader->header_line;
        int length = reader->header_line_length;
        reader->header_line_length = 0;
        int at = 0;
        while (at < name_length && at < length && (char)tolower((unsigned char)line[at]) == name[at])
            at++;
        if (at < name_length)
            continue;
        while (at < length && (line[at] == ' ' || line[at] == '\t'))
            at++;
        long long value = 0;
        int digits = 0;
        for (; at < length && line[at] >= '0' && line[at] <= '9' && digits < 18; at++, digits++)
            value = value * 10 + (line[at] - '0');
        if (digits > 0)
            reader->options.on_length(reader->options.context, value);
    }
}

static bool deliver_body(reply_reader* reader, body_sink* sink, const char* bytes, int count)
{
    if (count <= 0)
        return true;
    if (!sink_write(sink, bytes, count))
        return false;
    if (reader->options.on_body)
        reader->options.on_body(reader->options.context, bytes, count);
    return true;
}

// ---- The status line -----------------------------------------------------------------------

int http_status_code(const char* line, int length)
{
    static const char version[] = "HTTP/1.";
    const int version_length = (int)sizeof(version) - 1;
    if (length < version_length + 5 || memcmp(line, version, (size_t)version_length) != 0)
        return -1;
    int at = version_length;
    if (line[at] < '0' || line[at] > '9')
        return -1;
    at++;
    if (line[at] != ' ')
        return -1;
    while (at < length && line[at] == ' ')
        at++;
    if (length - at < 3)
        return -1;
    int code = 0;
    for (int i = 0; i < 3; i++, at++) {
        if (line[at] < '0' || line[at] > '9')
            return -1;
        code = code * 10 + (line[at] - '0');
    }
    return at == length || line[at] == ' ' ? code : -1;
}

// Where the status line ended: the bytes after it in the last receive, and how
// much of a blank line it began.
struct status_line_end {
    int count;          // bytes of the last receive, in the buffer
    int next;           // offset in the buffer just past the status line's line feed
    int blank_matched;  // 2 when the line ended in "\r\n": its end starts the blank line's search
};

// Receives until the status line is whole: the first receive asks for the status
// read, later ones (a line split across segments) for header reads. False (logged)
// when the reply has no valid status line with the code 200.
static bool receive_status_line(reply_reader* reader, char* buffer, status_line_end* end)
{
    char line[HTTP_STATUS_LIMIT + 1];
    int length = 0;
    line[0] = '\0';
    for (int asked = HTTP_STATUS_READ;; asked = HTTP_HEADER_READ) {
        int count = receive(reader, buffer, asked);
        if (count == 0 && length == 0) {
            log_trace("empty reply: the server closed the connection at once");
            return false;
        }
        if (count <= 0)
            break;
        const char* feed = (const char*)memchr(buffer, '\n', (size_t)count);
        int take = feed ? (int)(feed - buffer) : count;
        if (take > HTTP_STATUS_LIMIT - length)
            take = HTTP_STATUS_LIMIT - length;
        memcpy(line + length, buffer, (size_t)take);
        length += take;
        line[length] = '\0';
        if (feed && length < HTTP_STATUS_LIMIT) {
            bool carriage_return = length > 0 && line[length - 1] == '\r';
            if (carriage_return)
                line[--length] = '\0';
            if (http_status_code(line, length) != 200)
                break;
            log_trace("got %s\n", line);
            end->count = count;
            end->next = (int)(feed - buffer) + 1;
            end->blank_matched = carriage_return ? 2 : 0;
            return true;
        }
        if (length >= HTTP_STATUS_LIMIT)
            break;
    }
    log_trace("invalid response %s\n", line);
    return false;
}

// Reads the rest of the reply after the status line (the bytes of the last
// receive are in buffer, which holds HTTP_BODY_READ bytes) and hands its body to
// sink. True only when the server closed the connection after a complete header
// block.
static bool receive_body(reply_reader* reader, char* buffer, const status_line_end* status, body_sink* sink)
{
    int matched = status->blank_matched;
    long header_bytes = 0;
    bool in_body = false;
    const char* bytes = buffer + status->next;
    int count = status->count - status->next;
    for (;;) {
        if (in_body) {
            if (!deliver_body(reader, sink, bytes, count))
                return false;
        } else {
            int end = find_header_end(&matched, bytes, count);
            scan_headers(reader, bytes, end >= 0 ? end : count);
            if (end >= 0) {
                in_body = true;
                if (!deliver_body(reader, sink, bytes + end, count - end))
                    return false;
            } else if ((header_bytes += count) >= HTTP_HEADER_LIMIT) {
                log_trace("no end of the headers within %d bytes", HTTP_HEADER_LIMIT);
                return false;
            }
        }

        bytes = buffer;
        count = receive(reader, buffer, in_body ? HTTP_BODY_READ : HTTP_HEADER_READ);
        if (count < 0)
            return false;
        if (count == 0) {
            if (!in_body)
                log_trace("connection closed before the end of the headers");
            return in_body;
        }
    }
}

// ---- One request -----------------------------------------------------------------

bool http_fetch_to_file(const byte_stream* stream, const char* path, const char* host, const char* out,
                        const http_options* options)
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

    char buffer[HTTP_BODY_READ];
    reply_reader reader;
    start_reading(&reader, stream, options);
    status_line_end status;
    if (!receive_status_line(&reader, buffer, &status))
        return false;

    body_sink sink;
    sink.part_path = part_path;
    sink.file = nullptr;
    sink.held_count = 0;
    sink.written = 0;
    sink.max_body = reader.options.max_body;
    bool complete = receive_body(&reader, buffer, &status, &sink);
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
