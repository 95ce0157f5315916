// The HTTP/1.0 request and response logic of the download client, written once
// over a minimal byte stream. Paired with http_client.cpp; the platform sockets
// behind the stream are in socket_posix.cpp and socket_w32.cpp.
#pragma once

// A connected byte stream. The counts follow send() and recv().
struct byte_stream {
    // Sends up to length bytes in one call: the count sent, or -1 (cause in last_error).
    int (*send)(const char* bytes, int length);
    // Receives up to length bytes, waiting at most wait_ms for the first of them
    // (less than 0: without a bound): the count, 0 once the peer has closed the
    // connection, HTTP_STREAM_WAITED when nothing came within wait_ms, -1 on failure.
    int (*recv)(char* buffer, int length, int wait_ms);
    // The platform's error code of the last failed send or recv.
    int (*last_error)();
};

enum { HTTP_STREAM_WAITED = -2 };

// Receive sizes of one request.
enum {
    HTTP_STATUS_READ = 64,        // the first receive, which normally holds the status line
    HTTP_HEADER_READ = 512,       // each receive until the blank line that ends the headers
    HTTP_BODY_READ = 65536,       // each receive of the body (at 4 KiB the system calls alone make it slower than curl)
    HTTP_REQUEST_LIMIT = 1024,    // the request text, terminator included
    HTTP_STATUS_LIMIT = 256,      // bytes of reply read without finding the end of the status line: fail
    HTTP_HEADER_LIMIT = 65536     // bytes of reply read without finding the blank line: fail
};

// What one request may cost before it is given up, and who hears of its
// progress. Zero and null fields set no limit and call nobody.
struct http_options {
    int receive_ms;               // the longest wait for the next byte of the reply
    int deadline_ms;              // the whole reply, from the request on
    long long max_body;           // bytes of body
    int low_speed_rate;           // bytes per second that the reply must reach ...
    int low_speed_ms;             // ... over every period of this length
    void* context;                // passed to the three calls below
    void (*on_length)(void* context, long long length);             // a Content-Length header
    void (*on_body)(void* context, const char* bytes, int count);   // each piece of the body, in order
    bool (*cancelled)(void* context);   // asked at least every HTTP_CANCEL_POLL_MS while waiting
};

enum { HTTP_CANCEL_POLL_MS = 100 };

// Sends the text, without its terminator, in one send call.
bool http_send_text(const byte_stream* stream, const char* text);

// The status code of a status line "HTTP/1.x NNN reason" (without its line end),
// or -1 when the text is no such line.
int http_status_code(const char* line, int length);

// One GET for path with a Host line for host; the reply body (everything after
// the first blank line, up to the server's close) replaces the file out. Only a
// status line with the code 200 is success. The body goes to "<out>.part" first,
// renamed over out only after a complete reply: any failure, an exceeded limit
// included, leaves an earlier out as it was. A body of a few KiB that equals
// what out holds already leaves out untouched. options may be null (no limits).
bool http_fetch_to_file(const byte_stream* stream, const char* path, const char* host, const char* out,
                        const http_options* options);
