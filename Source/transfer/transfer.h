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
// Connections are kept and reused by the requests of one process (HTTP/1.1
// keep-alive, HTTP/2 over TLS where libcurl has it), with TLS sessions and
// name look-ups; a request that ended before its reply did closes its own.
// Proxies: libcurl reads https_proxy, http_proxy, no_proxy and all_proxy; where
// none is set, the system's proxy setting (Windows) is used.
#pragma once

#include <stddef.h>

// The update server's address (transfer_server_url, transfer_join_url), declared
// with the transport so that its callers find it where they always did.
#include "transfer_server_url.h"

enum {
    TRANSFER_CANCEL_POLL_MS = 100,
    TRANSFER_MAX_REDIRECTS = 5,
    TRANSFER_REASON_BYTES = 96,
    TRANSFER_URL_BYTES = 1024,
    TRANSFER_USER_AGENT_BYTES = 256
};

// What one request may cost and who hears of it. Zero and null fields set no
// limit and call nobody.
struct transfer_options {
    int connect_ms;             // look-up, connect, proxy and TLS handshake of each hop; 0: the module's bound
    int receive_ms;             // the longest wait for the next byte; 0: the module's bound
    int deadline_ms;            // the whole request, redirects included
    long long max_body;         // bytes of body; a larger announced length fails before any byte
    int low_speed_rate;         // bytes per second that the body must reach ...
    int low_speed_ms;           // ... over every period of this length
    bool decode_content;        // ask for gzip or deflate and hand on the decoded body
    const char* if_none_match;  // validators of an earlier 200 (null or "": none)
    const char* if_modified_since;
    // The User-Agent header: who asks, for the server's logs. null or "": the plain
    // product token. One with a byte outside printable ASCII, or longer than
    // TRANSFER_USER_AGENT_BYTES - 1, could break the request's header: the plain
    // token goes instead, and a TRACE line says why.
    const char* user_agent;
    void* context;                                                    // passed to the three calls below
    void (*on_length)(void* context, long long length);               // the 200's Content-Length
    bool (*on_body)(void* context, const char* bytes, size_t count);  // each piece of the 200's body; false stops
    bool (*cancelled)(void* context);
};

enum transfer_outcome { TRANSFER_OK = 0, TRANSFER_NOT_MODIFIED, TRANSFER_FAILED, TRANSFER_CANCELLED };
enum transfer_resume_outcome { TRANSFER_RESUMED = 1, TRANSFER_STARTED_OVER };

struct transfer_result {
    int outcome;                         // a transfer_outcome
    int status;                          // the last reply's HTTP status, 0 when none came
    long long body_bytes;                // of the 200, as handed on
    char reason[TRANSFER_REASON_BYTES];  // why it is no answer, for the user; "" for TRANSFER_OK and NOT_MODIFIED
    char etag[128];                      // the 200's (or 206's) validators, "" when it sent none
    char last_modified[64];
    int resumed;            // transfer_resume_to_file: a transfer_resume_outcome, 0 before a reply
    bool no_range_support;  // a Range request got the whole file (a 200)
    bool deadline_passed;   // options->deadline_ms ended it (the reason is the one of a silence)
    int requests;           // requests sent, each redirect hop counted
    // When the last reply says to ask again, in seconds from its arrival; -1 when it says nothing.
    // fresh_for_s: how long its body stays current: Cache-Control max-age (the smallest of several;
    // no-cache or no-store: 0), else Expires minus the reply's Date (or the local clock when it sent
    // none; an Expires that is no date: 0). retry_after_s: Retry-After, as seconds or an HTTP date
    // (a date already past: 0); one that is neither counts as none. Either saturates at 2^40 s.
    long long fresh_for_s = -1;
    long long retry_after_s = -1;
};

// Module life: curl's global state, owned by the program: the launcher
// (launcher_app.cpp) calls init before either of its workers starts and
// shutdown after both have ended, so no request is in flight when curl's global
// state goes. A program that never calls init gets it at its first request.
bool transfer_init();
void transfer_shutdown();

// The module's bounds for requests whose options leave them at 0 (milliseconds;
// defaults: connect 5000, receive 10000). For tests.
void transfer_set_bounds(int connect_ms, int receive_ms);

// For benchmarks, to weigh what kept connections save: with true, every
// request from then on goes on a new connection of its own, with a full TLS
// handshake and its own name look-up, closed at its end. The product never
// calls it; false (the default) keeps and reuses them.
void transfer_set_fresh_connections(bool fresh);

// One GET of url (http:// or https://). true for TRANSFER_OK and
// TRANSFER_NOT_MODIFIED; result (required) tells which, or why not.
bool transfer_get(const char* url, const transfer_options* options, transfer_result* result);

// The body of a 200 replaces the file out: it goes to "<out>.part" first and is
// renamed over out only when complete. Any other outcome leaves out as it was
// and no part file. options may be null.
bool transfer_get_to_file(const char* url, const char* out, const transfer_options* options, transfer_result* result);

// ---- Range requests ----------------------------------------------------------------------

// A download that goes on from a partial file.
struct transfer_resume {
    long long have_bytes;   // N: the file's first N bytes are kept (a longer file is cut to N)
    const char* validator;  // strong ETag or Last-Modified of the reply that began the file;
                            // null, "" or a weak ETag (W/...): the download starts over
    long long file_size;    // the whole file's size (the signed record's); 0: unknown
    // Called once the reply is accepted, before its first byte: from N when the
    // 206 continues the file, from 0 when a 200 starts it over. Gets options->context.
    void (*on_start)(void* context, long long from);
};

// Continues the file at path with "Range: bytes=N-" and "If-Range: validator":
//   - a 206 whose Content-Range starts at N and whose total is file_size (when
//     given) appends: result->resumed is TRANSFER_RESUMED;
//   - a 200 (the file changed, or the server ignores Range) writes the file
//     anew from byte 0: TRANSFER_STARTED_OVER;
//   - anything else fails with a reason, and the file keeps its N bytes;
//   - a 206 whose body ends before the end its Content-Range announces is cut
//     short, though the connection ended cleanly (a Content-Length as short,
//     or none): it fails with "Update server's reply was cut short", and the
//     file keeps what did arrive, for the next attempt to go on from.
// Without a usable validator, or when N is 0 or not below file_size, it is a
// plain GET that starts over. options->on_body sees the bytes written now (each
// piece is in the file, handed to the system, before on_body hears of it), and
// options->on_length the whole file's length. Whatever the outcome, the file
// holds what arrived, closed, for the caller to record: N (TRANSFER_RESUMED)
// or 0 (TRANSFER_STARTED_OVER) + result->body_bytes bytes; while resumed is 0
// no reply was taken and the file is as it was. The result's validators are
// the reply's. A file that cannot be opened or written fails with "Could not
// store the download". The If-None-Match and decoding options are not used.
bool transfer_resume_to_file(const char* url, const char* path, const transfer_resume* resume,
                             const transfer_options* options, transfer_result* result);

// The validator of a reply that a later If-Range can send: its ETag when that
// is strong, else its Last-Modified; "" when it sent neither usable.
const char* transfer_resume_validator(const transfer_result* result);

// One byte range of a file: length bytes from offset.
struct transfer_range {
    long long offset;
    long long length;
};

// Each piece of a wanted range, with its offset in the file; false stops.
// Gets options->context.
typedef bool (*transfer_range_bytes)(void* context, long long offset, const char* bytes, size_t count);

enum {
    // A gap of at most this many bytes between two wanted ranges may be fetched
    // with them, making one range of the two: a part of a multipart reply costs
    // about 100 bytes of framing and a range in the request about 20, and servers
    // and CDNs cap the number of ranges (Apache at 200) and the header's size
    // (the shipped nginx site at 4 KiB). Joints are taken shortest first, and only
    // while all of them together stay within TRANSFER_RANGE_JOIN_SHARE of the
    // wanted bytes: a run of changed small entries a few hundred bytes apart is
    // joined where that is cheap, and a spread of ten thousand such entries still
    // costs its own bytes, not the archive's.
    TRANSFER_RANGE_GAP_BYTES = 4096,
    // The joints fetched beyond the wanted bytes stay within 1/TRANSFER_RANGE_JOIN_SHARE
    // of them (a tenth). A share, not bytes per range: the promise is on the total,
    // whatever the layout, and the price of not joining is one request for about
    // every TRANSFER_RANGES_PER_REQUEST ranges, a round trip that costs less than
    // a tenth of the bytes on any line where ranges are worth asking for.
    TRANSFER_RANGE_JOIN_SHARE = 10,
    // The longest Range header line of one request; more ranges go in the next
    // request. The shipped nginx site accepts header lines of 4 KiB.
    TRANSFER_RANGE_HEADER_BYTES = 3000,
    // The most ranges in one request: Apache (MaxRanges) answers more with the
    // whole file, which would cost the archive and end multi-range requests.
    TRANSFER_RANGES_PER_REQUEST = 200,
    // What one more request costs, in bytes, on a server that takes one range
    // per request (Varnish, S3 and the CDNs before them): a gap shorter than this
    // between two wanted spans is fetched with them, since asking for the second
    // span on its own would take longer than receiving the gap. A request there
    // costs a round trip and the server's first byte: about 50 ms to an edge,
    // another round trip from the edge to the origin where the edge revalidates
    // (the shipped Varnish site does), 50 to 100 ms of first-byte latency at a
    // bucket; 150 ms all told is a fair middle. At 100 Mbit/s, about the median
    // home line, that is 1.9 MB: 2 MiB. A slower line pays more for the joints
    // than it saves (at 20 Mbit/s a joint of 2 MiB is 0.8 s against 0.15 s), but
    // never more than the whole archive, which is the delta's fall-back anyway;
    // a faster one gains. A release of 40 MB with a tenth of its thousand files
    // changed (100 ranges) then takes 7 spans, fetching 27 MB, instead of 100
    // requests for 4 MB.
    TRANSFER_RANGE_REQUEST_COST_BYTES = 2 * 1024 * 1024
};

// Fetches the given ranges of url (any order; overlaps are merged) and hands
// each wanted byte once to on_bytes, never more than the sum asked for.
// Neighbouring ranges are coalesced across short gaps (TRANSFER_RANGE_GAP_BYTES,
// TRANSFER_RANGE_JOIN_SHARE) and sent as multi-range requests of at most
// TRANSFER_RANGES_PER_REQUEST ranges and TRANSFER_RANGE_HEADER_BYTES of header,
// multipart/byteranges replies read. A server that answers a multi-range request
// with one range, refuses it (400, 416, 501) or sends the whole file (a 200,
// given up on at its headers) is asked one range per request from then on, its
// spans joined across every gap shorter than TRANSFER_RANGE_REQUEST_COST_BYTES.
// A redirect is followed once: the later requests go where it led (see
// transfer_place). file_size (when not 0) must be the total of every
// Content-Range. A 200 to a single-range request fails with
// result->no_range_support and the reason "Update server does not support
// Range requests": the caller then downloads the whole file. result->requests
// counts the requests; result->body_bytes the bytes handed on.
bool transfer_get_ranges(const char* url, const transfer_range* ranges, size_t count, long long file_size,
                         transfer_range_bytes on_bytes, const transfer_options* options, transfer_result* result);

// One file asked for in several calls (a delta's tail, then its ranges), and
// what was learnt of its server on the way. A pre-signed link to a bucket or a
// CDN is asked for once: every later request goes straight to where the first
// one's redirects led, not through the redirect again. When that place fails
// later (403, 404, 410, 401: a link that expired) the address is asked once
// more, redirects and all, and the request repeated where it now leads; a
// second such failure is the request's. Redirects keep their rules wherever
// they come (at most TRANSFER_MAX_REDIRECTS per request, https -> http refused).
struct transfer_place {
    char url[TRANSFER_URL_BYTES];     // the address the caller names
    char landed[TRANSFER_URL_BYTES];  // where its redirects led; "" while none did
    bool asked_again;                 // landed failed once and url was asked again
    bool one_range_per_request;       // the server refused multi-range requests
};

// A place for url, nothing learnt yet; false (and an empty place) when url is
// too long to keep.
bool transfer_place_init(transfer_place* place, const char* url);

// transfer_get_ranges at a place, which keeps what it learns for the next call.
bool transfer_get_ranges_at(transfer_place* place, const transfer_range* ranges, size_t count, long long file_size,
                            transfer_range_bytes on_bytes, const transfer_options* options, transfer_result* result);

// What transfer_get_ranges asks a server for, given these ranges, when the
// server answers every multi-range request in full.
struct transfer_range_cost {
    long long wanted_bytes;  // the bytes of the ranges, an overlap counted once
    long long asked_bytes;   // the bytes of the ranges sent: the wanted ones and the joints between them
    int ranges;              // ranges sent, after joining
    int requests;
};
void transfer_ranges_cost(const transfer_range* ranges, size_t count, transfer_range_cost* cost);

// The same for a server known to take one range per request: the spans it is
// asked for once the refusal was heard (not counting the refused request).
void transfer_ranges_cost_one_per_request(const transfer_range* ranges, size_t count, transfer_range_cost* cost);
