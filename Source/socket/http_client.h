// The HTTP/1.0 request and response logic of the download client, written once
// over a minimal byte stream. Paired with http_client.cpp; the platform sockets
// behind the stream are in socket_posix.cpp and socket_w32.cpp.
#pragma once

// A connected byte stream. The counts follow send() and recv().
struct byte_stream {
    // Sends up to length bytes in one call: the count sent, or -1 (cause in last_error).
    int (*send)(const char* bytes, int length);
    // Receives up to length bytes: the count, 0 once the peer has closed the
    // connection, -1 on failure or when no byte came within the receive bound.
    int (*recv)(char* buffer, int length);
    // The platform's error code of the last failed send or recv.
    int (*last_error)();
};

// Receive sizes of one request.
enum {
    HTTP_STATUS_READ = 64,        // the first receive, tested for "200 OK"
    HTTP_HEADER_READ = 512,       // each receive until the blank line that ends the headers
    HTTP_BODY_READ = 65536,       // each receive of the body (at 4 KiB the system calls alone make it slower than curl)
    HTTP_REQUEST_LIMIT = 1024,    // the request text, terminator included
    HTTP_HEADER_LIMIT = 65536     // bytes of reply read without finding the blank line: fail
};

// Sends the text, without its terminator, in one send call.
bool http_send_text(const byte_stream* stream, const char* text);

// One GET for path with a Host line for host; the reply body (everything after
// the first blank line, up to the server's close) replaces the file out. The
// body goes to "<out>.part" first, renamed over out only after a complete reply:
// any failure leaves an earlier out as it was. A body of a few KiB that equals
// what out holds already leaves out untouched.
bool http_fetch_to_file(const byte_stream* stream, const char* path, const char* host, const char* out);
