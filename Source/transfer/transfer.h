// One HTTP or HTTPS request whose reply body is streamed to the caller, over
// libcurl: the only module that talks to the network. Paired with transfer.cpp.
//
// What it guarantees to every caller, whatever the server does:
//   - only a 200 is an answer (a 304 too, for a request that sent validators);
//     every other outcome carries one short reason for the user, and its cause
//     in a TRACE line ("operation: cause");
//   - redirects (301, 302, 303, 307, 308) are followed, at most five, across
//     hosts; http -> https is allowed, https -> http refused as a downgrade;
//   - HTTPS checks the certificate and host name with the system's roots (or
//     those of QUORVANE_CA_BUNDLE), TLS 1.2 or newer; there is no way to turn
//     verification off;
//   - the connect bound, the wait for each byte, the deadline, the low-speed
//     limit and the body cap end the request as failed;
//   - a cancel is heard within TRANSFER_CANCEL_POLL_MS, in every phase,
//     the name look-up and the TLS handshake included.
// Proxies: libcurl reads https_proxy, http_proxy, no_proxy and all_proxy; where
// none is set, the system's proxy setting (Windows) is used.
#pragma once

#include <stddef.h>

enum {
    TRANSFER_CANCEL_POLL_MS = 100,
    TRANSFER_MAX_REDIRECTS = 5,
    TRANSFER_REASON_BYTES = 96,
    TRANSFER_URL_BYTES = 1024
};

// What one request may cost and who hears of it. Zero and null fields set no
// limit and call nobody.
struct transfer_options {
    int connect_ms;                  // look-up, connect, proxy and TLS handshake of each hop; 0: the module's bound
    int receive_ms;                  // the longest wait for the next byte; 0: the module's bound
    int deadline_ms;                 // the whole request, redirects included
    long long max_body;              // bytes of body; a larger announced length fails before any byte
    int low_speed_rate;              // bytes per second that the body must reach ...
    int low_speed_ms;                // ... over every period of this length
    bool decode_content;             // ask for gzip or deflate and hand on the decoded body
    const char* if_none_match;       // validators of an earlier 200 (null or "": none)
    const char* if_modified_since;
    void* context;                   // passed to the three calls below
    void (*on_length)(void* context, long long length);              // the 200's Content-Length
    bool (*on_body)(void* context, const char* bytes, size_t count); // each piece of the 200's body; false stops
    bool (*cancelled)(void* context);
};

enum transfer_outcome { TRANSFER_OK = 0, TRANSFER_NOT_MODIFIED, TRANSFER_FAILED, TRANSFER_CANCELLED };

struct transfer_result {
    int outcome;                          // a transfer_outcome
    int status;                           // the last reply's HTTP status, 0 when none came
    long long body_bytes;                 // of the 200, as handed on
    char reason[TRANSFER_REASON_BYTES];   // why it is no answer, for the user; "" for TRANSFER_OK and NOT_MODIFIED
    char etag[128];                       // the 200's validators, "" when it sent none
    char last_modified[64];
};

// Module life: curl's global state. transfer_get starts it on first use; the
// launcher calls init before its worker starts and shutdown after it ended.
bool transfer_init();
void transfer_shutdown();

// The module's bounds for requests whose options leave them at 0 (milliseconds;
// defaults: connect 5000, receive 10000). For tests.
void transfer_set_bounds(int connect_ms, int receive_ms);

// One GET of url (http:// or https://). true for TRANSFER_OK and
// TRANSFER_NOT_MODIFIED; result (required) tells which, or why not.
bool transfer_get(const char* url, const transfer_options* options, transfer_result* result);

// The body of a 200 replaces the file out: it goes to "<out>.part" first and is
// renamed over out only when complete. Any other outcome leaves out as it was
// and no part file. options may be null.
bool transfer_get_to_file(const char* url, const char* out, const transfer_options* options,
                          transfer_result* result);

// ---- The update server's address ------------------------------------------------------

// The update server setting as a base URL without a trailing slash:
// "https://host[:port][/base]" and "http://..." as they are (scheme and host
// lower-cased), and the older forms "host", "host:port", "[v6]" and "[v6]:port",
// which mean http://. false for anything else (another scheme, user info, a query,
// a fragment, a malformed host or port), base untouched.
bool transfer_server_url(const char* setting, char* base, size_t size);

// base + path, where path starts with '/'. false when it does not fit.
bool transfer_join_url(const char* base, const char* path, char* url, size_t size);
