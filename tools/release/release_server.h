// The reference update server of the release tool: serves a release directory
// over HTTP/1.0, one request per connection, one connection at a time.
// Paired with release_server.cpp.
// DIR is a site written by `quorvane-release publish`: GET /PATH answers the
// file DIR/PATH for the site's paths only: api/get_version,
// api/get_version.minisig, api/get_version.signed, api/get_keys, api/get_file,
// releases/FILE, the same below channels/NAME/, and keys/FILE (names of
// [A-Za-z0-9._-], not starting with a dot). A directory of the older form is
// served too, where the site has no such file:
//   GET /api/get_version  ->  DIR/version.json
//   GET /api/get_file     ->  DIR/release.zip
// Anything else is answered "404 Not Found"; a request that is too long or
// malformed "400 Bad Request". Every request is logged in one line.
#pragma once

#include <atomic>

enum {
    RELEASE_SERVER_REQUEST_MAX = 8192,      // bytes of request line and headers
    RELEASE_SERVER_READ_TIMEOUT_MS = 5000,  // to receive the whole request
    RELEASE_SERVER_SEND_TIMEOUT_MS = 30000  // without progress while sending a reply
};

struct release_server {
    int listen_socket;  // -1 when closed
    int port;           // the port bound (useful with port 0)
    char dir[4096];
};

// Binds and listens on "IPv4:port" (port 0: any free port). false with a message
// on standard error when the address is malformed or cannot be bound.
bool release_server_open(release_server* server, const char* dir, const char* listen_address);

// Serves connections one after another until *stop becomes non-zero (checked at
// least every 200 ms; a signal that interrupts the wait is noticed at once).
// Returns 0 when stopped, -1 when the listening socket failed.
int release_server_run(release_server* server, const std::atomic<int>* stop);

void release_server_close(release_server* server);
