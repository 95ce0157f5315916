// The HTTP/1.0 download client: one GET per connection, body streamed to a file.
// Implemented over the platform's sockets in socket_w32.cpp (Winsock) and
// socket_posix.cpp; the request and response logic is shared (http_client.cpp).
#pragma once

#include "http_client.h"

// One request cycle: socket_init, socket_connect, fetch_to_file, socket_close.
bool socket_init();
bool socket_connect(const char* host, int port);
bool socket_send(const char* text);
int socket_close();
// options (may be null): what the request may cost before it fails and who hears
// of its progress (http_client.h); a receive_ms of 0 takes the receive bound below.
bool fetch_to_file(const char* path, const char* host, const char* out, const http_options* options = nullptr);

// A question that the connect's waits ask every tenth of a second; true ends
// the connect as failed. Null: none. Set once, from any thread before the cycle.
void socket_set_cancel(bool (*cancelled)());

// Bounds on the waits of a request (milliseconds), for the cycles that follow:
// making the connection, and each receive of the reply (the time without a byte).
// Past either the request fails. 0 or less: no bound. Defaults: connect 1500, receive 10000.
void socket_set_timeouts(int connect_ms, int receive_ms);
