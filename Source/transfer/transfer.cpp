// One HTTP or HTTPS request over libcurl: see transfer.h.
//
// Each request runs on libcurl's multi interface, driven by a loop of our own
// that wakes at least every TRANSFER_CANCEL_POLL_MS: the loop, not libcurl's
// progress calls (which slow to one a second while nothing moves), is what
// makes a cancel, the deadline and the wait for each byte take effect at
// once, during a name look-up or a TLS handshake as much as in the body.
// Redirects are followed here rather than by libcurl, so that each hop is
// logged with its target and a downgrade anywhere in the chain is refused.
#include "transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"
#include "reason_text.h"
#include "transfer_proxy.h"

// ---- Module state ------------------------------------------------------------------------

// What is kept between requests, so that a launcher that asks every second
// pays for one connection, not one a second: the TCP and TLS connection
// itself, the TLS session (a short handshake when a connection must be made
// again), the name look-up, the trusted roots as parsed, and the proxy's wish
// for a login.
//
// Connections live in a few long-lived multi handles, each driving one request
// at a time: a request takes the multi handle given back last (the warmest),
// or makes one when every multi handle is in use, and gives it back at its
// end. With one worker asking, every request runs on the same multi handle and
// its connections; with the check and the launcher's own update running at
// once, each runs on its own, and they take turns afterwards. A connection
// cache shared across threads through a share handle (CURL_LOCK_DATA_CONNECT)
// would be the simpler form, but libcurl's shared connection cache is not safe
// for transfers in several threads at once (its known bug 11.11); a multi
// handle used by one thread at a time is. Name look-ups and TLS sessions do not
// belong to a connection and are shared by all requests through the share
// handle, whose locks are below. The parsed roots are kept by libcurl per
// multi handle (CURLOPT_CA_CACHE_TIMEOUT, 24 h by default, OpenSSL builds).
//
// libcurl closes, rather than keeps, a connection whose request ended before
// its reply did (a cancel, a bound, a refused or cut body), so that no later
// request reads what was left of another's reply.
//
// A reply over HTTP/1 can also run past its own end: bytes after its
// Content-Length, after its last chunk, or after a 304, which has no body.
// Whatever of them libcurl reads with the reply it drops (and past a
// Content-Length it closes the connection), but what it has not read stays on
// the connection, and the next request on it would read those bytes as the
// start of its own reply: a failure, or another reply taken for its own.
// libcurl 7.88 (Debian 12's, and the one the Windows build is made from) asks
// of a kept connection only whether the server closed it, and reuses one with
// bytes waiting. So a connection found with bytes waiting, when its reply ends
// or when it would carry the next request, is never reused: its multi handle
// is closed with all it kept, and the request goes on a new one. A normal
// reply leaves nothing waiting, and its connection is kept as before.

// Idle multi handles kept: one for each request that may run at once (the
// app's worker and the launcher's own), and a spare.
enum { IDLE_MULTIS_KEPT = 3 };

// The sockets of the connections that one multi handle kept, the most recent
// last: libcurl keeps up to four per multi handle with one request at a time.
enum { KEPT_SOCKETS = 4 };

// A multi handle and the sockets of the connections it kept for the next request.
struct kept_multi {
    CURLM* multi;
    curl_socket_t sockets[KEPT_SOCKETS];
    size_t socket_count;
};

struct transfer_state {
    std::mutex lock;  // guards initialised, share and idle
    bool initialised;
    CURLSH* share;                                // DNS answers and TLS sessions of every request
    std::mutex share_locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data, as libcurl asks
    // Multi handles not in use, the last given back at the end. A plain array:
    // a program that ends without transfer_shutdown still holds them in static
    // storage to the end, where a leak checker finds them, rather than in a
    // vector freed by its destructor before the checker looks.
    kept_multi idle[IDLE_MULTIS_KEPT];
    size_t idle_count;
    std::mutex roots_lock;  // guards the two below
    bool roots_loaded;
    std::string roots_pem;  // the system's roots (where they are handed over), read once
    std::atomic<int> connect_ms{5000};
    std::atomic<int> receive_ms{10000};
    std::atomic<bool> fresh_connections{false};
};

static transfer_state transfer;

static const char user_agent[] = "QuorvaneLauncher/1.0";
static const char ca_bundle_variable[] = "QUORVANE_CA_BUNDLE";
// Big enough that a fast loopback download is not held up by the number of
// write calls; libcurl caps it at 512 KiB.
static const long receive_buffer_bytes = 512L * 1024L;

static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    transfer.share_locks[data].lock();
}

static void unlock_shared(CURL*, curl_lock_data data, void*)
{
    transfer.share_locks[data].unlock();
}

static CURLSH* make_share()
{
    CURLSH* share = curl_share_init();
    if (share == nullptr) return nullptr;
    bool made = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared) == CURLSHE_OK &&
                curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared) == CURLSHE_OK &&
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!made) {
        curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

bool transfer_init()
{
    std::lock_guard<std::mutex> hold(transfer.lock);
    if (transfer.initialised) return true;
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        log_error("transfer_init: %s", curl_easy_strerror(code));
        return false;
    }
    transfer.share = make_share();
    // Requests work without it, each with its own look-ups and full handshakes.
    if (transfer.share == nullptr) log_warn("transfer_init: cannot share name look-ups and TLS sessions");
    transfer.initialised = true;
    return true;
}

void transfer_shutdown()
{
    std::lock_guard<std::mutex> hold(transfer.lock);
    if (!transfer.initialised) return;
    // The multi handles first: closing their connections may still use the share.
    for (size_t i = 0; i < transfer.idle_count; i++) curl_multi_cleanup(transfer.idle[i].multi);
    transfer.idle_count = 0;
    if (transfer.share != nullptr) curl_share_cleanup(transfer.share);
    transfer.share = nullptr;
    transfer_proxy_forget();
    {
        std::lock_guard<std::mutex> roots(transfer.roots_lock);
        transfer.roots_loaded = false;
        transfer.roots_pem.clear();
    }
    curl_global_cleanup();
    transfer.initialised = false;
}

void transfer_set_bounds(int connect_ms, int receive_ms)
{
    transfer.connect_ms = connect_ms;
    transfer.receive_ms = receive_ms;
}

void transfer_set_fresh_connections(bool fresh)
{
    transfer.fresh_connections = fresh;
}

// Whether bytes wait unread on one of the sockets: bytes past the end of the
// last reply on its connection (or its end, when the server closed it). Asked
// through libcurl's own wait, without waiting, on every system alike. A check
// that cannot be made counts as bytes waiting: the connections are then given
// up, which costs only a new one.
static bool bytes_waiting(CURLM* multi, const curl_socket_t* sockets, size_t count)
{
    if (count == 0) return false;
    curl_waitfd waits[KEPT_SOCKETS];
    for (size_t i = 0; i < count; i++) waits[i] = {sockets[i], CURL_WAIT_POLLIN, 0};
    int ready = 0;
    if (curl_multi_wait(multi, waits, (unsigned)count, 0, &ready) != CURLM_OK) return true;
    for (size_t i = 0; i < count; i++)
        if ((waits[i].revents & CURL_WAIT_POLLIN) != 0) return true;
    return false;
}

// A multi handle for one request, with the connections it kept: the one given
// back last whose connections have nothing waiting; one whose connections do is
// closed here, before a request could read what waits.
static kept_multi take_multi()
{
    while (!transfer.fresh_connections) {
        kept_multi kept;
        {
            std::lock_guard<std::mutex> hold(transfer.lock);
            if (transfer.idle_count == 0) break;
            kept = transfer.idle[--transfer.idle_count];
        }
        if (!bytes_waiting(kept.multi, kept.sockets, kept.socket_count)) return kept;
        log_trace("kept connection: bytes (or its end) came after its last reply; closed, not reused");
        curl_multi_cleanup(kept.multi);
    }
    kept_multi made{};
    made.multi = curl_multi_init();
    return made;
}

static void give_back_multi(const kept_multi& kept)
{
    if (!transfer.fresh_connections) {
        std::lock_guard<std::mutex> hold(transfer.lock);
        if (transfer.initialised && transfer.idle_count < IDLE_MULTIS_KEPT) {
            transfer.idle[transfer.idle_count++] = kept;
            return;
        }
    }
    curl_multi_cleanup(kept.multi);
}

// Notes the socket of a connection that the multi handle kept, the most recent
// last. One that libcurl closed later (found dead, or the oldest of too many)
// stays noted until the multi handle goes; if its number is given to another
// socket or file meanwhile, the check may find that one readable, which costs
// no more than a new connection.
static void note_kept_socket(kept_multi* kept, curl_socket_t socket)
{
    size_t at = 0;
    while (at < kept->socket_count && kept->sockets[at] != socket) at++;
    if (at == kept->socket_count && kept->socket_count == KEPT_SOCKETS) at = 0;  // the oldest goes
    if (at < kept->socket_count) {
        memmove(&kept->sockets[at], &kept->sockets[at + 1], (kept->socket_count - at - 1) * sizeof socket);
        kept->socket_count--;
    }
    kept->sockets[kept->socket_count++] = socket;
}

// ---- Small text helpers --------------------------------------------------------------------

static bool starts_with_nocase(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; text++, prefix++)
        if (tolower((unsigned char)*text) != tolower((unsigned char)*prefix)) return false;
    return true;
}

static bool contains_nocase(const char* text, const char* part)
{
    for (; *text != '\0'; text++)
        if (starts_with_nocase(text, part)) return true;
    return false;
}

// A header's value without the name, leading blanks and the line end.
static void header_value(const char* line, size_t length, size_t name_length, char* value, size_t size)
{
    size_t start = name_length;
    while (start < length && (line[start] == ' ' || line[start] == '\t')) start++;
    size_t end = length;
    while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) end--;
    size_t count = std::min(end - start, size - 1);
    memcpy(value, line + start, count);
    value[count] = '\0';
}

// ---- When to ask again ------------------------------------------------------------------

// What a reply says about when to ask again. Its header lines come in any
// order (Expires may come before the Date it is measured from), so they are
// gathered here and worked out once the reply's headers are complete.
struct reply_pacing {
    long long max_age;  // the smallest Cache-Control max-age seen, -1 when none
    bool no_cache;      // no-cache or no-store: the body is not current for a moment
    char date[64];
    char expires[64];
    char retry_after[64];
};

// Further off than anyone means; the callers cap far below it.
static const long long pacing_seconds_max = 1LL << 40;

static void pacing_forget(reply_pacing* pacing)
{
    pacing->max_age = -1;
    pacing->no_cache = false;
    pacing->date[0] = pacing->expires[0] = pacing->retry_after[0] = '\0';
}

// A count of seconds: digits only, white space around them; -1 when it is none.
static long long pacing_seconds(const char* text, size_t length)
{
    while (length > 0 && (*text == ' ' || *text == '\t')) text++, length--;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) length--;
    if (length == 0) return -1;
    long long value = 0;
    for (size_t i = 0; i < length; i++) {
        if (!isdigit((unsigned char)text[i])) return -1;
        value = std::min(value * 10 + (text[i] - '0'), pacing_seconds_max);
    }
    return value;
}

// One Cache-Control line: its directives, comma-separated, names in any case,
// a value quoted or not. A max-age that is no number means not current (as
// a cache must take it), and of several the smallest counts.
static void pacing_cache_control(reply_pacing* pacing, const char* value)
{
    for (const char* at = value; *at != '\0';) {
        const char* end = strchr(at, ',');
        size_t length = end != nullptr ? (size_t)(end - at) : strlen(at);
        const char* name = at;
        while (length > 0 && (*name == ' ' || *name == '\t')) name++, length--;
        const char* equals = (const char*)memchr(name, '=', length);
        size_t name_length = equals != nullptr ? (size_t)(equals - name) : length;
        while (name_length > 0 && (name[name_length - 1] == ' ' || name[name_length - 1] == '\t')) name_length--;
        std::string directive(name, name_length);
        for (char& c : directive) c = (char)tolower((unsigned char)c);
        if ((directive == "no-cache" && equals == nullptr) || directive == "no-store") {
            pacing->no_cache = true;
        } else if (directive == "max-age") {
            long long seconds = 0;
            if (equals != nullptr) {
                std::string given(equals + 1, length - (size_t)(equals + 1 - name));
                size_t first = given.find_first_not_of(" \t\"");
                size_t last = given.find_last_not_of(" \t\"");
                seconds = first == std::string::npos ? -1 : pacing_seconds(given.c_str() + first, last - first + 1);
            }
            if (seconds < 0) seconds = 0;
            pacing->max_age = pacing->max_age < 0 ? seconds : std::min(pacing->max_age, seconds);
        }
        if (end == nullptr) break;
        at = end + 1;
    }
}

// An HTTP date as seconds since the epoch, -1 when it is none.
static long long pacing_date(const char* text)
{
    if (text[0] == '\0') return -1;
    time_t when = curl_getdate(text, nullptr);
    return when == (time_t)-1 ? -1 : (long long)when;
}

// The reply's headers are complete: how long its body stays current, and how
// long it asks to be left alone. Dates count from the reply's own Date, so that
// a clock that is wrong here or there does not change the wait; without a Date,
// from the local clock.
static void pacing_conclude(const reply_pacing* pacing, transfer_result* result)
{
    long long date = pacing_date(pacing->date);
    const long long reference = date >= 0 ? date : (long long)time(nullptr);
    if (pacing->no_cache) {
        result->fresh_for_s = 0;
    } else if (pacing->max_age >= 0) {
        result->fresh_for_s = pacing->max_age;
    } else if (pacing->expires[0] != '\0') {
        // An Expires that is no date ("0", "-1") means already expired.
        long long expires = pacing_date(pacing->expires);
        result->fresh_for_s = expires < 0 ? 0 : std::min(std::max(expires - reference, 0LL), pacing_seconds_max);
    } else {
        result->fresh_for_s = -1;
    }
    result->retry_after_s = -1;
    if (pacing->retry_after[0] != '\0') {
        long long seconds = pacing_seconds(pacing->retry_after, strlen(pacing->retry_after));
        if (seconds < 0) {
            long long when = pacing_date(pacing->retry_after);
            if (when >= 0) seconds = std::min(std::max(when - reference, 0LL), pacing_seconds_max);
        }
        if (seconds < 0)
            log_trace("Retry-After \"%s\" is neither seconds nor a date; taken as none", pacing->retry_after);
        result->retry_after_s = seconds;
    }
}

// The host named by a URL, for the reasons shown to the user.
static void url_host(const char* url, char* host, size_t size)
{
    snprintf(host, size, "%s", "the server");
    CURLU* parts = curl_url();
    char* name = nullptr;
    if (parts != nullptr && curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &name, 0) == CURLUE_OK)
        snprintf(host, size, "%s", name);
    curl_free(name);
    curl_url_cleanup(parts);
}

static bool is_https(const char* url)
{
    return starts_with_nocase(url, "https://");
}

// ---- One hop ----------------------------------------------------------------------------------

// What our own checks ended a hop for; libcurl's result tells the rest.
enum hop_stop {
    STOP_NONE = 0,
    STOP_CANCELLED,
    STOP_DEADLINE,
    STOP_SILENT,
    STOP_SLOW,
    STOP_TOO_LARGE,
    STOP_CALLER,
    STOP_NO_RANGES,
    STOP_BAD_RANGE
};

// What a Range request expects of its reply, and how the reply's body is read.
// A hop without one (a plain GET) takes a 200 only.
struct range_reply {
    bool resume;          // one range to the end of the file, or the whole file anew
    long long from;       // resume: the first byte asked for
    long long file_size;  // the whole file's size, checked against Content-Range; 0: unknown
    void (*on_start)(void* context, long long from);  // resume: before the first byte of the body
    long long expected;  // resume: the body bytes an accepted 206 announces; 0: none accepted
    // Ranged fetch: the bytes still wanted (start -> end, exclusive), each handed on once.
    std::map<long long, long long>* needed;
    transfer_range_bytes on_bytes;
    long long cap;        // the most body bytes a 206 may carry, framing included
    long long delivered;  // bytes handed to on_bytes
    long long received;   // body bytes of 206 replies, framing included
    // The reply being received; reset by each status line.
    char content_type[256];
    bool content_range_given;
    long long first, last, total;                   // its Content-Range; total -1 for "*"
    enum { BODY_NONE, BODY_ONE, BODY_PARTS } body;  // how a 206 of a ranged fetch is read
    long long at;                                   // offset in the file of the next data byte
    long long left;                                 // data bytes left of the current range
    std::string delimiter;                          // "--" + the multipart boundary
    std::string line;                               // the framing line being collected
    enum { PART_SEEK, PART_HEADERS, PART_DATA, PART_END } part;
    long long framing;  // framing bytes seen, against a flood of them
    // The address the request ended at, its redirects followed.
    std::string landed;
};

struct hop {
    const char* url;
    const transfer_options* options;
    transfer_result* result;
    range_reply* ranged;  // null for a plain GET
    CURL* easy;
    int connect_ms, receive_ms;
    long long request_started_ms;  // of the whole request, for the deadline
    long status;                   // of the reply being received
    char status_text[64];          // its reason phrase
    reply_pacing pacing;           // its headers that say when to ask again
    bool headers_done;
    long long body_cap;      // bytes of the accepted body; 0: no cap
    long long last_byte_ms;  // -1 until the request is on its way
    long long period_start_ms, period_bytes;
    hop_stop stop;
    char error[CURL_ERROR_SIZE];
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), the one form a 206 may carry.
static bool parse_content_range(const char* value, long long* first, long long* last, long long* total)
{
    if (!starts_with_nocase(value, "bytes ")) return false;
    const char* at = value + 6;
    char* end = nullptr;
    if (!isdigit((unsigned char)*at)) return false;
    *first = strtoll(at, &end, 10);
    if (*end != '-' || !isdigit((unsigned char)end[1])) return false;
    *last = strtoll(end + 1, &end, 10);
    if (*end != '/') return false;
    if (end[1] == '*' && end[2] == '\0') {
        *total = -1;
    } else {
        if (!isdigit((unsigned char)end[1])) return false;
        *total = strtoll(end + 1, &end, 10);
        if (*end != '\0' || *last >= *total) return false;
    }
    return *first >= 0 && *first <= *last;
}

// The boundary parameter of a multipart/byteranges Content-Type, quoted or not.
static bool multipart_boundary(const char* type, std::string* boundary)
{
    if (!starts_with_nocase(type, "multipart/byteranges")) return false;
    for (const char* at = type; *at != '\0'; at++) {
        if (!starts_with_nocase(at, "boundary=")) continue;
        at += 9;
        std::string value;
        if (*at == '"') {
            for (at++; *at != '\0' && *at != '"'; at++) value += *at;
        } else {
            for (; *at != '\0' && *at != ';' && *at != ' '; at++) value += *at;
        }
        // RFC 2046: 1 to 70 characters.
        if (value.empty() || value.size() > 70) return false;
        *boundary = value;
        return true;
    }
    return false;
}

// Hands on the part of [offset, offset + count) that is still wanted, each byte
// once, and forgets it. false when the caller refused the bytes.
static bool deliver_range_bytes(hop* h, long long offset, const char* bytes, size_t count)
{
    range_reply* r = h->ranged;
    const long long end = offset + (long long)count;
    auto it = r->needed->upper_bound(offset);
    if (it != r->needed->begin()) --it;
    while (it != r->needed->end() && it->first < end) {
        long long from = std::max(it->first, offset), to = std::min(it->second, end);
        if (from >= to) {
            ++it;
            continue;
        }
        if (!r->on_bytes(h->options->context, from, bytes + (from - offset), (size_t)(to - from))) return false;
        r->delivered += to - from;
        long long wanted_from = it->first, wanted_to = it->second;
        it = r->needed->erase(it);
        if (wanted_from < from) r->needed->emplace(wanted_from, from);
        if (to < wanted_to) it = r->needed->emplace(to, wanted_to).first;
    }
    return true;
}

// The checks of one Content-Range against what was asked; logs why not.
static bool content_range_fits(hop* h, long long first, long long last, long long total)
{
    range_reply* r = h->ranged;
    if (r->file_size > 0 && total >= 0 && total != r->file_size) {
        log_trace("GET %s: the file on the server has %lld bytes, not the %lld expected", h->url, total, r->file_size);
        return false;
    }
    if (r->file_size > 0 && last >= r->file_size) {
        log_trace("GET %s: range %lld-%lld lies beyond the %lld bytes expected", h->url, first, last, r->file_size);
        return false;
    }
    return true;
}

// One multipart/byteranges body, as it comes: framing lines, then each part's
// data, handed on by its offset.
static bool read_parts(hop* h, const char* bytes, size_t count)
{
    range_reply* r = h->ranged;
    static const size_t line_max = 1024;             // a part's header line
    static const long long framing_max = 64 * 1024;  // between and around the parts, all told
    while (count > 0) {
        if (r->part == range_reply::PART_DATA) {
            size_t take = (size_t)std::min((long long)count, r->left);
            if (!deliver_range_bytes(h, r->at, bytes, take)) {
                h->stop = STOP_CALLER;
                return false;
            }
            r->at += (long long)take;
            r->left -= (long long)take;
            bytes += take;
            count -= take;
            if (r->left == 0) r->part = range_reply::PART_SEEK;
            continue;
        }
        const char* end_of_line = (const char*)memchr(bytes, '\n', count);
        size_t take = end_of_line != nullptr ? (size_t)(end_of_line - bytes) + 1 : count;
        r->framing += (long long)take;
        if (r->line.size() + take > line_max || r->framing > framing_max) {
            log_trace("GET %s: multipart reply with a framing line or framing longer than allowed", h->url);
            h->stop = STOP_BAD_RANGE;
            return false;
        }
        r->line.append(bytes, take);
        bytes += take;
        count -= take;
        if (end_of_line == nullptr) break;
        while (!r->line.empty() && (r->line.back() == '\n' || r->line.back() == '\r')) r->line.pop_back();
        std::string line;
        line.swap(r->line);
        if (r->part == range_reply::PART_SEEK) {
            if (line == r->delimiter) {
                r->part = range_reply::PART_HEADERS;
                r->content_range_given = false;
            } else if (line == r->delimiter + "--") {
                r->part = range_reply::PART_END;
            }
            // Anything else is preamble, the line end after a part, or epilogue.
        } else if (r->part == range_reply::PART_HEADERS) {
            if (line.empty()) {
                if (!r->content_range_given) {
                    log_trace("GET %s: a part of the multipart reply has no Content-Range", h->url);
                    h->stop = STOP_BAD_RANGE;
                    return false;
                }
                r->part = range_reply::PART_DATA;
                r->at = r->first;
                r->left = r->last - r->first + 1;
            } else if (starts_with_nocase(line.c_str(), "content-range:")) {
                char value[128];
                header_value(line.c_str(), line.size(), 14, value, sizeof value);
                if (!parse_content_range(value, &r->first, &r->last, &r->total) ||
                    !content_range_fits(h, r->first, r->last, r->total)) {
                    log_trace("GET %s: part with Content-Range \"%s\" refused", h->url, value);
                    h->stop = STOP_BAD_RANGE;
                    return false;
                }
                r->content_range_given = true;
            }
        }
    }
    return true;
}

// The end of a reply's headers for a Range request: whether its body is taken,
// and how. Sets h->stop when the reply is refused.
static bool range_headers_done(hop* h)
{
    range_reply* r = h->ranged;
    if (r->resume) {
        if (h->status == 200) {
            if (r->from > 0) log_trace("GET %s: whole file in answer to bytes=%lld-; starting over", h->url, r->from);
            h->result->resumed = TRANSFER_STARTED_OVER;
            if (r->file_size > 0) h->body_cap = r->file_size;
            if (r->on_start != nullptr) r->on_start(h->options->context, 0);
            return true;
        }
        if (!r->content_range_given || r->first != r->from || r->total < 0 || r->last != r->total - 1 ||
            !content_range_fits(h, r->first, r->last, r->total)) {
            log_trace("GET %s: 206 does not continue from byte %lld to the end", h->url, r->from);
            h->stop = STOP_BAD_RANGE;
            return false;
        }
        h->result->resumed = TRANSFER_RESUMED;
        h->body_cap = r->expected = r->total - r->from;
        if (r->on_start != nullptr) r->on_start(h->options->context, r->from);
        return true;
    }
    if (h->status == 200) {
        log_trace("GET %s: whole file in answer to a Range request", h->url);
        h->stop = STOP_NO_RANGES;
        return false;
    }
    r->line.clear();
    r->framing = 0;
    if (multipart_boundary(r->content_type, &r->delimiter)) {
        r->delimiter = "--" + r->delimiter;
        r->body = range_reply::BODY_PARTS;
        r->part = range_reply::PART_SEEK;
        return true;
    }
    if (r->content_range_given && content_range_fits(h, r->first, r->last, r->total)) {
        r->body = range_reply::BODY_ONE;
        r->at = r->first;
        r->left = r->last - r->first + 1;
        return true;
    }
    log_trace("GET %s: 206 with neither a multipart body nor a usable Content-Range", h->url);
    h->stop = STOP_BAD_RANGE;
    return false;
}

static size_t on_header(char* line, size_t size, size_t count, void* context)
{
    hop* h = static_cast<hop*>(context);
    size_t length = size * count;
    h->last_byte_ms = monotonic_ms();
    if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
        // A new reply (after a 100 Continue, or the next of several): forget the last one's.
        h->headers_done = false;
        h->status_text[0] = '\0';
        h->result->etag[0] = h->result->last_modified[0] = '\0';
        h->result->fresh_for_s = h->result->retry_after_s = -1;
        pacing_forget(&h->pacing);
        if (h->ranged != nullptr) {
            h->ranged->content_type[0] = '\0';
            h->ranged->content_range_given = false;
            h->ranged->body = range_reply::BODY_NONE;
        }
        const char* space = (const char*)memchr(line, ' ', length);
        if (space != nullptr) {
            size_t offset = (size_t)(space - line) + 1;
            h->status = strtol(space + 1, nullptr, 10);
            if (offset + 4 <= length) header_value(line, length, offset + 4, h->status_text, sizeof h->status_text);
        }
        return length;
    }
    if (length <= 2 && (line[0] == '\r' || line[0] == '\n')) {
        h->headers_done = true;
        pacing_conclude(&h->pacing, h->result);
        h->body_cap = h->options->max_body;
        if (h->ranged != nullptr && (h->status == 200 || h->status == 206)) {
            if (!range_headers_done(h)) return 0;
            if (h->status == 206 && !h->ranged->resume) return length;  // read by parts, not handed on
        } else if (h->status != 200) {
            return length;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (h->body_cap > 0 && announced > h->body_cap) {
            log_trace("GET %s: announced %lld bytes, more than the %lld allowed", h->url, (long long)announced,
                      h->body_cap);
            h->stop = STOP_TOO_LARGE;
            return 0;
        }
        if (announced >= 0 && h->options->on_length != nullptr)
            h->options->on_length(h->options->context, (long long)announced);
        return length;
    }
    if (starts_with_nocase(line, "etag:")) {
        header_value(line, length, 5, h->result->etag, sizeof h->result->etag);
    } else if (starts_with_nocase(line, "last-modified:")) {
        header_value(line, length, 14, h->result->last_modified, sizeof h->result->last_modified);
    } else if (starts_with_nocase(line, "cache-control:")) {
        char value[256];
        header_value(line, length, 14, value, sizeof value);
        pacing_cache_control(&h->pacing, value);
    } else if (starts_with_nocase(line, "expires:")) {
        header_value(line, length, 8, h->pacing.expires, sizeof h->pacing.expires);
    } else if (starts_with_nocase(line, "date:")) {
        header_value(line, length, 5, h->pacing.date, sizeof h->pacing.date);
    } else if (starts_with_nocase(line, "retry-after:")) {
        header_value(line, length, 12, h->pacing.retry_after, sizeof h->pacing.retry_after);
    } else if (h->ranged != nullptr && starts_with_nocase(line, "content-type:")) {
        header_value(line, length, 13, h->ranged->content_type, sizeof h->ranged->content_type);
    } else if (h->ranged != nullptr && starts_with_nocase(line, "content-range:")) {
        char value[128];
        header_value(line, length, 14, value, sizeof value);
        range_reply* r = h->ranged;
        r->content_range_given = parse_content_range(value, &r->first, &r->last, &r->total);
        if (!r->content_range_given) log_trace("GET %s: Content-Range \"%s\" not understood", h->url, value);
    }
    return length;
}

static size_t on_body(char* bytes, size_t size, size_t count, void* context)
{
    hop* h = static_cast<hop*>(context);
    size_t length = size * count;
    h->last_byte_ms = monotonic_ms();
    h->period_bytes += (long long)length;
    range_reply* r = h->ranged;
    if (h->status == 206 && r != nullptr && !r->resume) {
        r->received += (long long)length;
        if (r->received > r->cap) {
            log_trace("GET %s: ranged reply larger than the %lld bytes asked for", h->url, r->cap);
            h->stop = STOP_TOO_LARGE;
            return 0;
        }
        if (r->body == range_reply::BODY_PARTS) return read_parts(h, bytes, length) ? length : 0;
        size_t take = (size_t)std::min((long long)length, r->left);
        if (take < length) {
            log_trace("GET %s: 206 body longer than its Content-Range", h->url);
            h->stop = STOP_BAD_RANGE;
            return 0;
        }
        if (!deliver_range_bytes(h, r->at, bytes, take)) {
            h->stop = STOP_CALLER;
            return 0;
        }
        r->at += (long long)take;
        r->left -= (long long)take;
        return length;
    }
    // An error page or a redirect's body is not ours; a resumed 206 is.
    if (h->status != 200 && !(h->status == 206 && r != nullptr)) return length;
    h->result->body_bytes += (long long)length;
    if (h->body_cap > 0 && h->result->body_bytes > h->body_cap) {
        log_trace("GET %s: body larger than %lld bytes", h->url, h->body_cap);
        h->stop = STOP_TOO_LARGE;
        return 0;
    }
    if (h->options->on_body != nullptr && !h->options->on_body(h->options->context, bytes, length)) {
        h->stop = STOP_CALLER;
        return 0;
    }
    return length;
}

static bool cancel_asked(const transfer_options* options)
{
    return options->cancelled != nullptr && options->cancelled(options->context);
}

// libcurl's own progress calls ask too, so a cancel also ends a busy perform.
static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    hop* h = static_cast<hop*>(context);
    if (cancel_asked(h->options)) {
        h->stop = STOP_CANCELLED;
        return 1;
    }
    return 0;
}

// Whether one of our bounds has passed; sets h->stop and logs the cause.
static bool bound_passed(hop* h, long long now)
{
    const transfer_options* o = h->options;
    if (cancel_asked(o)) {
        h->stop = STOP_CANCELLED;
        log_trace("GET %s: cancelled", h->url);
        return true;
    }
    if (o->deadline_ms > 0 && now - h->request_started_ms >= o->deadline_ms) {
        h->stop = STOP_DEADLINE;
        log_trace("GET %s: reply not complete within %d ms", h->url, o->deadline_ms);
        return true;
    }
    if (h->last_byte_ms < 0) {
        // The wait for bytes starts once the request is on its way (on a kept
        // connection that may be within the first microsecond: its size tells).
        curl_off_t sent_at = 0;
        long request_bytes = 0;
        curl_easy_getinfo(h->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
        curl_easy_getinfo(h->easy, CURLINFO_REQUEST_SIZE, &request_bytes);
        if (sent_at > 0 || request_bytes > 0) h->last_byte_ms = h->period_start_ms = now;
    } else if (h->receive_ms > 0 && now - h->last_byte_ms >= h->receive_ms) {
        h->stop = STOP_SILENT;
        log_trace("GET %s: no data received for %d ms", h->url, h->receive_ms);
        return true;
    }
    if (o->low_speed_ms > 0 && h->last_byte_ms >= 0 && now - h->period_start_ms >= o->low_speed_ms) {
        long long period = now - h->period_start_ms;
        if (h->period_bytes * 1000 < (long long)o->low_speed_rate * period) {
            h->stop = STOP_SLOW;
            log_trace("GET %s: reply slower than %d bytes/s for %lld ms", h->url, o->low_speed_rate, period);
            return true;
        }
        h->period_start_ms = now;
        h->period_bytes = 0;
    }
    return false;
}

// Reasons are cut to size: a very long host name still leaves a usable line.
static void set_reason(transfer_result* result, const char* format, ...) LOG_PRINTF_FORMAT(2, 3);
static void set_reason(transfer_result* result, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    reason_text_list(result->reason, sizeof result->reason, format, arguments);
    va_end(arguments);
}

// The user's reason for a failure that libcurl reports, and its TRACE line.
static void explain_curl_failure(hop* h, CURLcode code, const proxy_choice* proxy)
{
    char host[256];
    url_host(h->url, host, sizeof host);
    const char* text = h->error[0] != '\0' ? h->error : curl_easy_strerror(code);
    log_trace("GET %s: %s (curl %d)", h->url, text, (int)code);
    long connect_code = 0;
    curl_easy_getinfo(h->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // Only the proxy answers a CONNECT: some proxies say 401 for a wrong login.
    if (connect_code == 407 || connect_code == 401) {
        set_reason(h->result, proxy->login_given ? "Proxy refused the login" : "Proxy needs a login");
        return;
    }
    if (connect_code != 0 && connect_code / 100 != 2) {
        set_reason(h->result, "Proxy answered %ld", connect_code);
        return;
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: set_reason(h->result, "Update server not found: %s", host); return;
    case CURLE_COULDNT_RESOLVE_PROXY: set_reason(h->result, "Proxy not found"); return;
    case CURLE_COULDNT_CONNECT: set_reason(h->result, "Could not connect to %s", host); return;
    case CURLE_OPERATION_TIMEDOUT: set_reason(h->result, "Update server did not answer in time"); return;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        // OpenSSL and Schannel name the same faults differently.
        if (contains_nocase(text, "expired"))
            set_reason(h->result, "Certificate expired: %s", host);
        else if (contains_nocase(text, "match") || contains_nocase(text, "WRONG_PRINCIPAL"))
            set_reason(h->result, "Certificate is for another host: %s", host);
        else if (code == CURLE_SSL_CACERT_BADFILE)
            set_reason(h->result, "Trusted certificates unreadable (%s)", ca_bundle_variable);
        else if (code != CURLE_SSL_CONNECT_ERROR || contains_nocase(text, "certificate") ||
                 contains_nocase(text, "UNTRUSTED"))
            set_reason(h->result, "Certificate not trusted: %s", host);
        else
            set_reason(h->result, "Secure connection to %s failed", host);
        return;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: set_reason(h->result, "Update server's reply was cut short"); return;
    case CURLE_BAD_CONTENT_ENCODING: set_reason(h->result, "Update server's reply could not be decoded"); return;
    default: set_reason(h->result, "Update server's reply is not usable"); return;
    }
}

static void explain_stop(hop* h)
{
    switch (h->stop) {
    case STOP_CANCELLED: set_reason(h->result, "Cancelled"); return;
    case STOP_DEADLINE:
    case STOP_SILENT: set_reason(h->result, "Update server did not answer in time"); return;
    case STOP_SLOW: set_reason(h->result, "Update server is too slow"); return;
    case STOP_TOO_LARGE: set_reason(h->result, "Update server's reply is too large"); return;
    case STOP_CALLER: set_reason(h->result, "Could not store the download"); return;
    case STOP_NO_RANGES: set_reason(h->result, "Update server does not support Range requests"); return;
    case STOP_BAD_RANGE: set_reason(h->result, "Update server's reply to a Range request is not usable"); return;
    case STOP_NONE: return;
    }
}

// Where the system's TLS checks nothing by itself (Wine), the system's roots
// are handed to libcurl, which then checks the chain and the name against them.
// They are read from the system once per process: reading them costs more than
// a check's whole request.
static void hand_over_system_roots(CURL* easy)
{
    std::lock_guard<std::mutex> hold(transfer.roots_lock);
    if (!transfer.roots_loaded) {
        size_t length = platform_system_roots_pem(nullptr, 0);
        std::string pem(length + 1, '\0');
        if (length == 0 || platform_system_roots_pem(&pem[0], pem.size()) != length) {
            log_warn("trusted roots: the system store is empty or unreadable; no server will be trusted");
            pem = "-";  // a blob that holds no certificate: every check fails, none passes unchecked
        } else {
            pem.resize(length);
        }
        transfer.roots_pem = pem;
        transfer.roots_loaded = true;
    }
    struct curl_blob blob = {&transfer.roots_pem[0], transfer.roots_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

// libcurl keeps the roots it parsed from a bundle file for the next
// connections, but not when a directory of roots (CURLOPT_CAPATH) is named as
// well, which Debian's libcurl does by default (/etc/ssl/certs beside
// /etc/ssl/certs/ca-certificates.crt): the bundle was then parsed again for
// every handshake. Where the default bundle is there, it alone is used; the
// distribution builds it from the same roots as the directory.
static void use_default_bundle_alone(CURL* easy)
{
    char* bundle = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) != CURLE_OK || bundle == nullptr) return;
    FILE* file = fopen(bundle, "rb");
    if (file == nullptr) return;
    fclose(file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

// The caller's User-Agent when it can go into a header line as it is: printable
// ASCII only (no line end, no byte a server could read as another header), and
// short. The caller builds it from settings and records; whatever slipped through
// there stops here.
static const char* agent_of(const transfer_options* o)
{
    if (o == nullptr || o->user_agent == nullptr || o->user_agent[0] == '\0') return user_agent;
    size_t length = 0;
    for (const char* c = o->user_agent; *c != '\0'; ++c, ++length) {
        if (*c < 0x20 || *c > 0x7e || length + 1 >= TRANSFER_USER_AGENT_BYTES) {
            log_trace("user agent: refused (a byte outside printable ASCII, or over %d bytes); \"%s\" sent",
                      TRANSFER_USER_AGENT_BYTES - 1, user_agent);
            return user_agent;
        }
    }
    return o->user_agent;
}

static CURL* make_handle(hop* h, const proxy_choice* proxy, struct curl_slist* headers)
{
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    const transfer_options* o = h->options;
    curl_easy_setopt(easy, CURLOPT_URL, h->url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h->error);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent_of(o));
    // HTTP/1.1 keeps the connection for the next request. Over TLS, HTTP/2 is
    // offered where libcurl has it (the server picks, ALPN); a libcurl without
    // it refuses the setting and HTTP/1.1 stays.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    if (is_https(h->url)) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_2TLS);
    if (transfer.fresh_connections) {
        // The benchmarks' rival: every request on a connection of its own, with
        // a full handshake and its own look-up, as when nothing was kept.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    } else if (transfer.share != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, transfer.share);
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)h->connect_ms);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(_WIN32)
    // A private or offline CA publishes no revocation list; Schannel then
    // refuses every certificate unless revocation is checked where it can be.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_REVOKE_BEST_EFFORT);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, (long)CURLSSLOPT_REVOKE_BEST_EFFORT);
#endif
    const char* ca_bundle = getenv(ca_bundle_variable);
    if (ca_bundle != nullptr && ca_bundle[0] != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca_bundle);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else if (!platform_system_checks_certificates()) {
        hand_over_system_roots(easy);
    } else {
        use_default_bundle_alone(easy);
    }
    if (proxy->system_proxy[0] != '\0') {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy->system_proxy);
        if (strchr(proxy->system_proxy, '@') == nullptr) {
            // As the logged-in user, where the system can (SSPI).
            curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, (long)(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        }
    } else {
        // Any method the proxy asks for costs a first request without a login
        // and its 407; a proxy that asked for Basic before is sent it at once.
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxy->basic_up_front ? (long)CURLAUTH_BASIC : (long)CURLAUTH_ANY);
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (o->decode_content) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, h);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, h);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, h);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    return easy;
}

// Runs one hop to its end; the result code of libcurl, or CURLE_ABORTED_BY_CALLBACK
// when one of our bounds (h->stop) ended it.
static CURLcode run_hop(hop* h)
{
    kept_multi kept = take_multi();
    CURLM* multi = kept.multi;
    if (multi == nullptr || curl_multi_add_handle(multi, h->easy) != CURLM_OK) {
        if (multi != nullptr) give_back_multi(kept);
        snprintf(h->error, sizeof h->error, "%s", "could not start the request");
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode code = CURLE_OK;
    bool ended = false;  // the transfer came to its end in libcurl
    for (;;) {
        int running = 0;
        CURLMcode step = curl_multi_perform(multi, &running);
        if (step != CURLM_OK) {
            snprintf(h->error, sizeof h->error, "%s", curl_multi_strerror(step));
            code = CURLE_RECV_ERROR;
            break;
        }
        if (h->stop != STOP_NONE) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (running == 0) {
            int left = 0;
            CURLMsg* message = curl_multi_info_read(multi, &left);
            code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
            if (h->stop != STOP_NONE) code = CURLE_ABORTED_BY_CALLBACK;
            ended = true;
            break;
        }
        if (bound_passed(h, monotonic_ms())) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // A fifth of the promised bound: the rest is left for ending the request
        // and the caller's clean-up, on a loaded machine too.
        curl_multi_poll(multi, nullptr, 0, TRANSFER_CANCEL_POLL_MS / 5, nullptr);
    }
    // The connection libcurl kept for the next request, if it kept one: known
    // only while the request is still in the multi handle. Bytes already
    // waiting on it are past the end of this reply. Not over HTTP/2, whose
    // frames tell each reply's end, and where a server may send a frame at any
    // time (a PING) that libcurl reads itself before it reuses the connection.
    curl_socket_t socket = CURL_SOCKET_BAD;
    long version = 0;
    bool usable = true;
    if (ended && curl_easy_getinfo(h->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        version != CURL_HTTP_VERSION_2_0 && curl_easy_getinfo(h->easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
        if (bytes_waiting(multi, &socket, 1)) {
            log_trace("GET %s: bytes past the end of the reply wait on its connection; closed, not reused", h->url);
            usable = false;
        } else {
            note_kept_socket(&kept, socket);
        }
    }
    // Removing the handle never waits for a name look-up still running: libcurl
    // leaves its thread to end by itself. A request removed before its reply
    // ended takes its connection with it (closed, never kept half read).
    curl_multi_remove_handle(multi, h->easy);
    if (usable)
        give_back_multi(kept);
    else
        curl_multi_cleanup(multi);
    return code;
}

// ---- The request ---------------------------------------------------------------------------

static bool redirect_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request, redirects followed: a plain GET (ranged null), or a Range
// request whose extra header lines come in `lines`.
static bool run_request(const char* url, const transfer_options* options, const std::vector<std::string>& lines,
                        range_reply* ranged, transfer_result* result)
{
    static const transfer_options no_options = {};
    if (options == nullptr) options = &no_options;
    *result = transfer_result{};
    result->outcome = TRANSFER_FAILED;
    if (url == nullptr || !transfer_init()) {
        set_reason(result, "Update server's address is not usable");
        return false;
    }
    const bool conditional = (options->if_none_match != nullptr && options->if_none_match[0] != '\0') ||
                             (options->if_modified_since != nullptr && options->if_modified_since[0] != '\0');
    struct curl_slist* headers = nullptr;
    char line[256];
    if (options->if_none_match != nullptr && options->if_none_match[0] != '\0') {
        snprintf(line, sizeof line, "If-None-Match: %s", options->if_none_match);
        headers = curl_slist_append(headers, line);
    }
    if (options->if_modified_since != nullptr && options->if_modified_since[0] != '\0') {
        snprintf(line, sizeof line, "If-Modified-Since: %s", options->if_modified_since);
        headers = curl_slist_append(headers, line);
    }
    for (const std::string& extra : lines) headers = curl_slist_append(headers, extra.c_str());

    char current[TRANSFER_URL_BYTES];
    snprintf(current, sizeof current, "%s", url);
    const long long started = monotonic_ms();
    bool done = false;
    for (int hops = 0; !done; hops++) {
        proxy_choice proxy;
        choose_proxy(current, &proxy);
        hop h{};
        h.url = current;
        h.options = options;
        h.result = result;
        h.ranged = ranged;
        h.connect_ms = options->connect_ms > 0 ? options->connect_ms : transfer.connect_ms.load();
        h.receive_ms = options->receive_ms > 0 ? options->receive_ms : transfer.receive_ms.load();
        h.request_started_ms = started;
        h.last_byte_ms = -1;
        h.period_start_ms = monotonic_ms();
        h.easy = make_handle(&h, &proxy, headers);
        if (h.easy == nullptr) {
            log_trace("GET %s: cannot make a request", current);
            set_reason(result, "Update server's address is not usable");
            break;
        }
        if (lines.empty())
            log_trace("GET %s", current);
        else
            log_trace("GET %s (%s)", current, lines[0].c_str());
        result->body_bytes = 0;
        result->fresh_for_s = result->retry_after_s = -1;  // a hop that gets no reply says nothing
        result->requests++;
        CURLcode code = run_hop(&h);
        result->status = (int)h.status;
        long proxy_methods = 0;
        if (curl_easy_getinfo(h.easy, CURLINFO_PROXYAUTH_AVAIL, &proxy_methods) == CURLE_OK)
            proxy_asked_for_login(&proxy, (unsigned long)proxy_methods);
        done = true;
        if (code == CURLE_ABORTED_BY_CALLBACK && h.stop != STOP_NONE) {
            explain_stop(&h);
            if (h.stop == STOP_CANCELLED) result->outcome = TRANSFER_CANCELLED;
            if (h.stop == STOP_NO_RANGES) result->no_range_support = true;
            if (h.stop == STOP_DEADLINE) result->deadline_passed = true;
        } else if (code != CURLE_OK) {
            explain_curl_failure(&h, code, &proxy);
        } else {
            log_trace("GET %s: %ld %s", current, h.status, h.status_text);
            char* next = nullptr;
            if (h.status == 206 && ranged != nullptr && ranged->resume && ranged->expected > 0 &&
                result->body_bytes < ranged->expected) {
                // A server that sends a Content-Length shorter than its range, or
                // none and closes early: the connection ends cleanly, but the file
                // lacks its end. The bytes that came are good for the next attempt.
                // (A 200 tells no end but its length: one shorter than the file
                // expected is another file, for the caller's proof to refuse.)
                log_trace("GET %s: %ld with %lld of the %lld body bytes announced; cut short", current, h.status,
                          result->body_bytes, ranged->expected);
                set_reason(result, "Update server's reply was cut short");
            } else if (h.status == 200 || (h.status == 206 && ranged != nullptr)) {
                result->outcome = TRANSFER_OK;
            } else if (h.status == 304 && conditional) {
                result->outcome = TRANSFER_NOT_MODIFIED;
            } else if (redirect_status(h.status) &&
                       curl_easy_getinfo(h.easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
                if (hops + 1 > TRANSFER_MAX_REDIRECTS) {
                    log_trace("GET %s: redirect %ld to %s is one too many (at most %d)", current, h.status, next,
                              TRANSFER_MAX_REDIRECTS);
                    set_reason(result, "Update server redirects too often");
                } else if (is_https(current) && !is_https(next)) {
                    log_trace("GET %s: redirect %ld to %s refused: a downgrade from https", current, h.status, next);
                    set_reason(result, "Redirect from https to http refused");
                } else if (strlen(next) >= sizeof current) {
                    log_trace("GET %s: redirect %ld to an address of %zu bytes refused", current, h.status,
                              strlen(next));
                    set_reason(result, "Update server's reply is not usable");
                } else {
                    log_trace("GET %s: redirect %ld to %s", current, h.status, next);
                    snprintf(current, sizeof current, "%s", next);
                    done = false;
                }
            } else if (h.status == 407) {
                set_reason(result, proxy.login_given ? "Proxy refused the login" : "Proxy needs a login");
            } else {
                set_reason(result, "Update server answered %ld%s%s", h.status, h.status_text[0] != '\0' ? " " : "",
                           h.status_text);
            }
        }
        curl_easy_cleanup(h.easy);
    }
    curl_slist_free_all(headers);
    if (ranged != nullptr) ranged->landed = current;
    // A resumed download keeps the count of what reached the file: the caller
    // records it as the partial file's new length.
    if (result->outcome != TRANSFER_OK && ranged == nullptr) result->body_bytes = 0;
    return result->outcome == TRANSFER_OK || result->outcome == TRANSFER_NOT_MODIFIED;
}

bool transfer_get(const char* url, const transfer_options* options, transfer_result* result)
{
    return run_request(url, options, {}, nullptr, result);
}

// ---- Into a file -----------------------------------------------------------------------------

struct file_sink {
    const transfer_options* caller;
    FILE* file;
    const char* path;
    bool failed;
};

static void sink_length(void* context, long long length)
{
    file_sink* sink = static_cast<file_sink*>(context);
    if (sink->caller->on_length != nullptr) sink->caller->on_length(sink->caller->context, length);
}

static bool sink_body(void* context, const char* bytes, size_t count)
{
    file_sink* sink = static_cast<file_sink*>(context);
    if (fwrite(bytes, 1, count, sink->file) != count) {
        log_trace("write %s: %s", sink->path, strerror(errno));
        sink->failed = true;
        return false;
    }
    return sink->caller->on_body == nullptr || sink->caller->on_body(sink->caller->context, bytes, count);
}

static bool sink_cancelled(void* context)
{
    file_sink* sink = static_cast<file_sink*>(context);
    return sink->caller->cancelled != nullptr && sink->caller->cancelled(sink->caller->context);
}

bool transfer_get_to_file(const char* url, const char* out, const transfer_options* options, transfer_result* result)
{
    static const transfer_options no_options = {};
    if (options == nullptr) options = &no_options;
    char part[4096];
    if (snprintf(part, sizeof part, "%s.part", out) >= (int)sizeof part) {
        *result = transfer_result{};
        result->outcome = TRANSFER_FAILED;
        set_reason(result, "Could not store the download");
        log_trace("GET %s: output path too long", url);
        return false;
    }
    file_sink sink = {options, fopen(part, "wb"), part, false};
    if (sink.file == nullptr) {
        *result = transfer_result{};
        result->outcome = TRANSFER_FAILED;
        set_reason(result, "Could not store the download");
        log_trace("open %s: %s", part, strerror(errno));
        return false;
    }
    setvbuf(sink.file, nullptr, _IOFBF, 1 << 20);
    transfer_options through = *options;
    through.context = &sink;
    through.on_length = sink_length;
    through.on_body = sink_body;
    through.cancelled = sink_cancelled;
    bool answered = transfer_get(url, &through, result);
    bool closed = fclose(sink.file) == 0;
    if (answered && result->outcome == TRANSFER_OK && closed && !sink.failed &&
        platform_replace_file(part, out) == PLATFORM_OK)
        return true;
    if (answered && result->outcome == TRANSFER_OK) {
        log_trace("store %s: could not write or rename %s", out, part);
        result->outcome = TRANSFER_FAILED;
        set_reason(result, "Could not store the download");
        answered = false;
    }
    remove(part);
    return answered;
}

// ---- Range requests ---------------------------------------------------------------------------

// A strong validator only: a weak ETag names a file that may differ byte for
// byte, and If-Range with it must not be sent (RFC 9110, 13.1.5).
static bool usable_validator(const char* validator)
{
    return validator != nullptr && validator[0] != '\0' && !starts_with_nocase(validator, "W/") &&
           strlen(validator) < 200;
}

const char* transfer_resume_validator(const transfer_result* result)
{
    if (usable_validator(result->etag)) return result->etag;
    return usable_validator(result->last_modified) ? result->last_modified : "";
}

struct resume_sink {
    const transfer_options* caller;
    const transfer_resume* resume;
    const char* path;
    FILE* file;
    long long from;     // where the reply's body begins in the file
    long long written;  // bytes of the reply in the file
    bool failed;
};

static void resume_start(void* context, long long from)
{
    resume_sink* sink = static_cast<resume_sink*>(context);
    sink->from = from;
    if (from > 0) {
        // The kept bytes, and nothing after them, then the reply at their end.
        std::error_code error;
        std::filesystem::resize_file(sink->path, (uintmax_t)from, error);
        if (error) {
            log_trace("resume %s: cannot cut it to %lld bytes: %s", sink->path, from, error.message().c_str());
        } else {
            sink->file = fopen(sink->path, "ab");
            if (sink->file == nullptr) log_trace("open %s: %s", sink->path, strerror(errno));
        }
    } else {
        sink->file = fopen(sink->path, "wb");
        if (sink->file == nullptr) log_trace("open %s: %s", sink->path, strerror(errno));
    }
    if (sink->file == nullptr) sink->failed = true;
    if (!sink->failed && sink->resume->on_start != nullptr) sink->resume->on_start(sink->caller->context, from);
}

static void resume_length(void* context, long long length)
{
    resume_sink* sink = static_cast<resume_sink*>(context);
    if (sink->caller->on_length != nullptr) sink->caller->on_length(sink->caller->context, sink->from + length);
}

static bool resume_body(void* context, const char* bytes, size_t count)
{
    resume_sink* sink = static_cast<resume_sink*>(context);
    if (sink->failed) return false;
    // Each piece reaches the system before the caller hears of it (no buffer of
    // ours holds it back), so that a caller that syncs the file and records its
    // length as it grows loses no more than the piece in hand to a kill.
    if (fwrite(bytes, 1, count, sink->file) != count || fflush(sink->file) != 0) {
        log_trace("write %s: %s", sink->path, strerror(errno));
        sink->failed = true;
        return false;
    }
    sink->written += (long long)count;
    return sink->caller->on_body == nullptr || sink->caller->on_body(sink->caller->context, bytes, count);
}

static bool resume_cancelled(void* context)
{
    resume_sink* sink = static_cast<resume_sink*>(context);
    return sink->caller->cancelled != nullptr && sink->caller->cancelled(sink->caller->context);
}

bool transfer_resume_to_file(const char* url, const char* path, const transfer_resume* resume,
                             const transfer_options* options, transfer_result* result)
{
    static const transfer_options no_options = {};
    if (options == nullptr) options = &no_options;
    long long from = resume->have_bytes;
    const char* why_over = nullptr;
    if (from <= 0)
        from = 0;
    else if (!usable_validator(resume->validator))
        why_over = "no strong validator";
    else if (resume->file_size > 0 && from >= resume->file_size)
        why_over = "the partial file is not shorter than the whole";
    else {
        std::error_code error;
        uintmax_t size = std::filesystem::file_size(path, error);
        if (error || (long long)size < from) why_over = "the partial file is shorter than recorded";
    }
    if (why_over != nullptr) {
        log_trace("resume %s: starting over: %s", path, why_over);
        from = 0;
    }
    std::vector<std::string> lines;
    if (from > 0) {
        lines.push_back("Range: bytes=" + std::to_string(from) + "-");
        lines.push_back(std::string("If-Range: ") + resume->validator);
    }
    range_reply ranged{};
    ranged.resume = true;
    ranged.from = from;
    ranged.file_size = resume->file_size;
    ranged.on_start = resume_start;
    resume_sink sink = {options, resume, path, nullptr, 0, 0, false};
    transfer_options through = *options;
    through.decode_content = false;  // ranges count the bytes of the file as stored
    through.if_none_match = through.if_modified_since = nullptr;
    through.context = &sink;
    through.on_length = resume_length;
    through.on_body = resume_body;
    through.cancelled = resume_cancelled;
    bool answered = run_request(url, &through, lines, &ranged, result);
    bool closed = sink.file == nullptr || fclose(sink.file) == 0;
    result->body_bytes = sink.written;
    if (answered && (sink.failed || !closed || sink.file == nullptr)) {
        log_trace("store %s: could not write it", path);
        result->outcome = TRANSFER_FAILED;
        set_reason(result, "Could not store the download");
        answered = false;
    }
    return answered;
}

// Adds [from, to) to the set of wanted bytes, merged with what it touches.
static void want_bytes(std::map<long long, long long>* needed, long long from, long long to)
{
    auto it = needed->upper_bound(from);
    if (it != needed->begin() && std::prev(it)->second >= from) --it;
    while (it != needed->end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = needed->erase(it);
    }
    needed->emplace(from, to);
}

// The gaps between wanted ranges (start -> end) that are fetched with them:
// the shortest first, each of at most TRANSFER_RANGE_GAP_BYTES, all of them
// together at most 1/TRANSFER_RANGE_JOIN_SHARE of the wanted bytes. Chosen once
// for the whole fetch, so that the bound holds over all of its requests.
static std::map<long long, long long> choose_joints(const std::map<long long, long long>& needed)
{
    long long wanted = 0, previous_end = -1;
    std::vector<std::pair<long long, long long>> gaps;  // length, start
    for (const auto& range : needed) {
        wanted += range.second - range.first;
        if (previous_end >= 0 && range.first - previous_end <= TRANSFER_RANGE_GAP_BYTES)
            gaps.push_back({range.first - previous_end, previous_end});
        previous_end = range.second;
    }
    std::sort(gaps.begin(), gaps.end());
    std::map<long long, long long> joints;
    const long long allowed = wanted / TRANSFER_RANGE_JOIN_SHARE;
    long long used = 0;
    for (const auto& gap : gaps) {
        if (used + gap.first > allowed) break;
        used += gap.first;
        joints.emplace(gap.second, gap.second + gap.first);
    }
    return joints;
}

// The gaps fetched with the wanted ranges from a server that takes one range
// per request: every gap that costs less to receive than another request
// (TRANSFER_RANGE_REQUEST_COST_BYTES). Each gap is weighed alone, since joining
// one changes the price of no other: the fewest bytes and requests together.
static std::map<long long, long long> one_per_request_joints(const std::map<long long, long long>& needed)
{
    std::map<long long, long long> joints;
    long long previous_end = -1;
    for (const auto& range : needed) {
        if (previous_end >= 0 && range.first - previous_end < TRANSFER_RANGE_REQUEST_COST_BYTES)
            joints.emplace(previous_end, range.first);
        previous_end = range.second;
    }
    return joints;
}

// The wanted bytes as the spans to ask for: neighbours joined where the gap
// between them lies within a chosen joint (after a cut reply a gap may be wider,
// and is then not fetched).
static std::vector<std::pair<long long, long long>> joined_spans(const std::map<long long, long long>& needed,
                                                                 const std::map<long long, long long>& joints)
{
    std::vector<std::pair<long long, long long>> spans;
    for (const auto& wanted : needed) {
        bool joined = false;
        if (!spans.empty()) {
            auto joint = joints.upper_bound(spans.back().second);
            joined = joint != joints.begin() && std::prev(joint)->second >= wanted.first;
        }
        if (joined)
            spans.back().second = wanted.second;
        else
            spans.push_back(wanted);
    }
    return spans;
}

// The Range header of the next request: the spans from first on, as many as one
// request carries (one alone when the server takes one range per request).
// Returns how many it holds.
static size_t next_request(const std::vector<std::pair<long long, long long>>& spans, size_t first, bool multi,
                           std::string* header)
{
    *header = "Range: bytes=";
    size_t used = 0;
    for (size_t i = first; i < spans.size(); i++) {
        std::string item = std::to_string(spans[i].first) + "-" + std::to_string(spans[i].second - 1);
        if (used > 0 && (!multi || used >= TRANSFER_RANGES_PER_REQUEST ||
                         header->size() + 1 + item.size() > TRANSFER_RANGE_HEADER_BYTES))
            break;
        *header += (used > 0 ? "," : "") + item;
        used++;
    }
    return used;
}

// What the planner asks for, multi-range or one range per request.
static void ranges_cost(const transfer_range* ranges, size_t count, bool multi, transfer_range_cost* cost)
{
    *cost = transfer_range_cost{};
    std::map<long long, long long> needed;
    for (size_t i = 0; i < count; i++)
        if (ranges[i].offset >= 0 && ranges[i].length > 0)
            want_bytes(&needed, ranges[i].offset, ranges[i].offset + ranges[i].length);
    for (const auto& wanted : needed) cost->wanted_bytes += wanted.second - wanted.first;
    const std::vector<std::pair<long long, long long>> spans =
        joined_spans(needed, multi ? choose_joints(needed) : one_per_request_joints(needed));
    for (const auto& span : spans) cost->asked_bytes += span.second - span.first;
    cost->ranges = (int)spans.size();
    std::string header;
    for (size_t first = 0; first < spans.size(); first += next_request(spans, first, multi, &header)) cost->requests++;
}

void transfer_ranges_cost(const transfer_range* ranges, size_t count, transfer_range_cost* cost)
{
    ranges_cost(ranges, count, true, cost);
}

void transfer_ranges_cost_one_per_request(const transfer_range* ranges, size_t count, transfer_range_cost* cost)
{
    ranges_cost(ranges, count, false, cost);
}

bool transfer_place_init(transfer_place* place, const char* url)
{
    *place = transfer_place{};
    if (url == nullptr || strlen(url) >= sizeof place->url) return false;
    snprintf(place->url, sizeof place->url, "%s", url);
    return true;
}

// Keeps where a request's redirects led, for the next requests to go straight there.
static void remember_landing(transfer_place* place, const std::string& landed)
{
    if (landed.empty() || landed.size() >= sizeof place->landed || landed == place->landed) return;
    if (landed == place->url) {
        place->landed[0] = '\0';
        return;
    }
    log_trace("GET %s: led to %s; the file's next requests go there", place->url, landed.c_str());
    snprintf(place->landed, sizeof place->landed, "%s", landed.c_str());
}

// A failure where a redirect led that a link past its time gives: a bucket
// says 403 (S3, GCS) or 400 (not taken: servers also say 400 to several
// ranges), a CDN's signed link 401, 404 or 410.
static bool landing_expired(int status)
{
    return status == 401 || status == 403 || status == 404 || status == 410;
}

bool transfer_get_ranges(const char* url, const transfer_range* ranges, size_t count, long long file_size,
                         transfer_range_bytes on_bytes, const transfer_options* options, transfer_result* result)
{
    transfer_place place;
    if (!transfer_place_init(&place, url)) {
        *result = transfer_result{};
        result->outcome = TRANSFER_FAILED;
        set_reason(result, "Update server's address is not usable");
        log_trace("GET: address missing or longer than %d bytes", (int)TRANSFER_URL_BYTES - 1);
        return false;
    }
    return transfer_get_ranges_at(&place, ranges, count, file_size, on_bytes, options, result);
}

bool transfer_get_ranges_at(transfer_place* place, const transfer_range* ranges, size_t count, long long file_size,
                            transfer_range_bytes on_bytes, const transfer_options* options, transfer_result* result)
{
    static const transfer_options no_options = {};
    if (options == nullptr) options = &no_options;
    *result = transfer_result{};
    result->outcome = TRANSFER_FAILED;
    const char* url = place->url;
    std::map<long long, long long> needed;
    for (size_t i = 0; i < count; i++) {
        const transfer_range& r = ranges[i];
        if (r.offset < 0 || r.length < 0 || (file_size > 0 && r.offset + r.length > file_size)) {
            log_trace("GET %s: range %lld+%lld lies outside the file", url, r.offset, r.length);
            set_reason(result, "Update server's reply to a Range request is not usable");
            return false;
        }
        if (r.length > 0) want_bytes(&needed, r.offset, r.offset + r.length);
    }
    bool multi = !place->one_range_per_request;
    long long delivered = 0;
    const long long started = monotonic_ms();
    // Chosen for the whole fetch, so that the bounds hold over all of its
    // requests; chosen again for what is left when the server turns out to
    // take one range per request.
    std::map<long long, long long> joints = multi ? choose_joints(needed) : one_per_request_joints(needed);
    auto one_range_from_now_on = [&]() {
        multi = false;
        place->one_range_per_request = true;
        joints = one_per_request_joints(needed);
    };
    while (!needed.empty()) {
        const std::vector<std::pair<long long, long long>> spans = joined_spans(needed, joints);
        std::string header;
        const size_t used = next_request(spans, 0, multi, &header);
        const long long span_bytes = spans[used - 1].second - spans[0].first;
        transfer_options once = *options;
        once.decode_content = false;
        once.if_none_match = once.if_modified_since = nullptr;
        once.on_body = nullptr;
        once.on_length = nullptr;
        if (options->deadline_ms > 0) {
            long long left = options->deadline_ms - (monotonic_ms() - started);
            once.deadline_ms = (int)std::max(1LL, left);
        }
        range_reply ranged{};
        ranged.file_size = file_size;
        ranged.needed = &needed;
        ranged.on_bytes = on_bytes;
        // From the first span's start to the last one's end (a server may send the
        // gaps too, as one range) and, per part, room for its framing.
        ranged.cap = span_bytes + (long long)used * 256 + 1024;
        const bool at_landing = place->landed[0] != '\0';
        transfer_result one;
        bool answered = run_request(at_landing ? place->landed : url, &once, {header}, &ranged, &one);
        int requests = result->requests + one.requests;
        delivered += ranged.delivered;
        *result = one;
        result->requests = requests;
        result->body_bytes = delivered;
        if (answered) {
            remember_landing(place, ranged.landed);
            if (used > 1 && ranged.body == range_reply::BODY_ONE) {
                log_trace("GET %s: one range in answer to %zu; one range per request from now on", url, used);
                one_range_from_now_on();
            }
            if (ranged.delivered == 0) {
                log_trace("GET %s: the 206 held none of the bytes asked for", url);
                result->outcome = TRANSFER_FAILED;
                set_reason(result, "Update server's reply to a Range request is not usable");
                return false;
            }
            continue;
        }
        if (one.outcome == TRANSFER_CANCELLED) return false;
        if (at_landing && !place->asked_again && landing_expired(one.status)) {
            log_trace("GET %s: %d where it led (%s); asking it again", url, one.status, place->landed);
            place->landed[0] = '\0';
            place->asked_again = true;
            result->outcome = TRANSFER_FAILED;
            result->reason[0] = '\0';
            continue;
        }
        const bool refused = one.no_range_support || one.status == 400 || one.status == 416 || one.status == 501;
        if (used > 1 && refused && ranged.delivered == 0) {
            log_trace("GET %s: %zu ranges in one request refused (%d); one range per request from now on", url, used,
                      one.status);
            remember_landing(place, ranged.landed);
            one_range_from_now_on();
            result->no_range_support = false;
            result->outcome = TRANSFER_FAILED;
            result->reason[0] = '\0';
            continue;
        }
        return false;
    }
    result->outcome = TRANSFER_OK;
    result->reason[0] = '\0';
    result->body_bytes = delivered;
    return true;
}
