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
#include <mutex>
#include <string>
#include <vector>

#include "host_port.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

// ---- Module state ------------------------------------------------------------------------

// The system's proxy for one scheme and host, as last asked.
struct system_proxy_answer {
    std::string origin;              // "scheme://host[:port]"
    std::string proxy;               // "" for a direct connection
    bool offered;                    // the system had a setting at all
    long long asked_ms;
};

struct transfer_state {
    std::mutex lock;                 // guards initialised and the answers below
    bool initialised;
    std::atomic<int> connect_ms{5000};
    std::atomic<int> receive_ms{10000};
    std::vector<system_proxy_answer> system_proxies;
};

static transfer_state transfer;

static const char user_agent[] = "QuorvaneLauncher/1.0";
static const char ca_bundle_variable[] = "QUORVANE_CA_BUNDLE";
// Big enough that a fast loopback download is not held up by the number of
// write calls; libcurl caps it at 512 KiB.
static const long receive_buffer_bytes = 512L * 1024L;

bool transfer_init() {
    std::lock_guard<std::mutex> hold(transfer.lock);
    if (transfer.initialised) return true;
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        log_trace("transfer_init: %s", curl_easy_strerror(code));
        return false;
    }
    transfer.initialised = true;
    return true;
}

void transfer_shutdown() {
    std::lock_guard<std::mutex> hold(transfer.lock);
    if (!transfer.initialised) return;
    transfer.system_proxies.clear();
    curl_global_cleanup();
    transfer.initialised = false;
}

void transfer_set_bounds(int connect_ms, int receive_ms) {
    transfer.connect_ms = connect_ms;
    transfer.receive_ms = receive_ms;
}

// ---- Small text helpers --------------------------------------------------------------------

static bool starts_with_nocase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; text++, prefix++)
        if (tolower((unsigned char)*text) != tolower((unsigned char)*prefix)) return false;
    return true;
}

static bool contains_nocase(const char* text, const char* part) {
    for (; *text != '\0'; text++)
        if (starts_with_nocase(text, part)) return true;
    return false;
}

// A header's value without the name, leading blanks and the line end.
static void header_value(const char* line, size_t length, size_t name_length, char* value, size_t size) {
    size_t start = name_length;
    while (start < length && (line[start] == ' ' || line[start] == '\t')) start++;
    size_t end = length;
    while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) end--;
    size_t count = std::min(end - start, size - 1);
    memcpy(value, line + start, count);
    value[count] = '\0';
}

// The host named by a URL, for the reasons shown to the user.
static void url_host(const char* url, char* host, size_t size) {
    snprintf(host, size, "%s", "the server");
    CURLU* parts = curl_url();
    char* name = nullptr;
    if (parts != nullptr && curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &name, 0) == CURLUE_OK)
        snprintf(host, size, "%s", name);
    curl_free(name);
    curl_url_cleanup(parts);
}

static bool is_https(const char* url) {
    return starts_with_nocase(url, "https://");
}

// ---- Proxies ---------------------------------------------------------------------------------

// The environment's proxy for a URL's scheme, as libcurl reads it (http_proxy
// only in lower case: the upper-case form can be set by a CGI request's header).
static const char* environment_proxy(const char* url) {
    const char* names_http[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const char** names = is_https(url) ? names_https : names_http;
    size_t count = is_https(url) ? 4 : 3;
    for (size_t i = 0; i < count; i++) {
        const char* value = getenv(names[i]);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

static bool environment_names_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

// How a hop reaches its server, for the settings and for the reasons.
struct proxy_choice {
    char system_proxy[512];   // the system's proxy for this hop, "" for none or when the environment decides
    bool login_given;         // credentials go to the proxy (user info, or the logged-in user on Windows)
};

// The system's answer for a URL's scheme and host, asked again after some
// minutes only: asking runs proxy auto-detection (WPAD) and the proxy script,
// which may take seconds and must not happen at every check of the version.
static bool remembered_system_proxy(const char* url, char* proxy, size_t size) {
    static const long long remember_ms = 10LL * 60 * 1000;
    const char* host_start = strstr(url, "://");
    std::string origin(url, host_start != nullptr ? (size_t)(host_start - url) + 3 : 0);
    if (host_start != nullptr) origin.append(host_start + 3, strcspn(host_start + 3, "/?#"));
    const long long now = monotonic_ms();
    {
        std::lock_guard<std::mutex> hold(transfer.lock);
        for (const system_proxy_answer& answer : transfer.system_proxies)
            if (answer.origin == origin && now - answer.asked_ms < remember_ms) {
                snprintf(proxy, size, "%s", answer.proxy.c_str());
                return answer.offered;
            }
    }
    system_proxy_answer answer;
    answer.origin = origin;
    answer.offered = platform_system_proxy(url, proxy, size);
    answer.proxy = answer.offered ? proxy : "";
    answer.asked_ms = now;
    std::lock_guard<std::mutex> hold(transfer.lock);
    transfer.system_proxies.erase(std::remove_if(transfer.system_proxies.begin(), transfer.system_proxies.end(),
                                                 [&](const system_proxy_answer& a) { return a.origin == origin; }),
                                  transfer.system_proxies.end());
    transfer.system_proxies.push_back(answer);
    return answer.offered;
}

static void choose_proxy(const char* url, proxy_choice* choice) {
    choice->system_proxy[0] = '\0';
    choice->login_given = false;
    if (environment_names_proxies()) {
        const char* proxy = environment_proxy(url);
        choice->login_given = proxy != nullptr && strchr(proxy, '@') != nullptr;
        return;
    }
    if (remembered_system_proxy(url, choice->system_proxy, sizeof choice->system_proxy) &&
        choice->system_proxy[0] != '\0') {
        log_trace("GET %s: through the system proxy %s", url, choice->system_proxy);
        choice->login_given = true;   // as the logged-in user (SSPI), or the user info of the setting
    }
}

// ---- One hop ----------------------------------------------------------------------------------

// What our own checks ended a hop for; libcurl's result tells the rest.
enum hop_stop { STOP_NONE = 0, STOP_CANCELLED, STOP_DEADLINE, STOP_SILENT, STOP_SLOW, STOP_TOO_LARGE, STOP_CALLER };

struct hop {
    const char* url;
    const transfer_options* options;
    transfer_result* result;
    CURL* easy;
    int connect_ms, receive_ms;
    long long request_started_ms;     // of the whole request, for the deadline
    long status;                      // of the reply being received
    char status_text[64];             // its reason phrase
    bool headers_done;
    long long last_byte_ms;           // -1 until the request is on its way
    long long period_start_ms, period_bytes;
    hop_stop stop;
    char error[CURL_ERROR_SIZE];
};

static size_t on_header(char* line, size_t size, size_t count, void* context) {
    hop* h = static_cast<hop*>(context);
    size_t length = size * count;
    h->last_byte_ms = monotonic_ms();
    if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
        // A new reply (after a 100 Continue, or the next of several): forget the last one's.
        h->headers_done = false;
        h->status_text[0] = '\0';
        h->result->etag[0] = h->result->last_modified[0] = '\0';
        const char* space = (const char*)memchr(line, ' ', length);
        if (space != nullptr) {
            size_t offset = (size_t)(space - line) + 1;
            h->status = strtol(space + 1, nullptr, 10);
            if (offset + 4 <= length)
                header_value(line, length, offset + 4, h->status_text, sizeof h->status_text);
        }
        return length;
    }
    if (length <= 2 && (line[0] == '\r' || line[0] == '\n')) {
        h->headers_done = true;
        if (h->status != 200) return length;
        curl_off_t announced = -1;
        curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (h->options->max_body > 0 && announced > h->options->max_body) {
            log_trace("GET %s: announced %lld bytes, more than the %lld allowed", h->url, (long long)announced,
                      h->options->max_body);
            h->stop = STOP_TOO_LARGE;
            return 0;
        }
        if (announced >= 0 && h->options->on_length != nullptr)
            h->options->on_length(h->options->context, (long long)announced);
        return length;
    }
    if (starts_with_nocase(line, "etag:"))
        header_value(line, length, 5, h->result->etag, sizeof h->result->etag);
    else if (starts_with_nocase(line, "last-modified:"))
        header_value(line, length, 14, h->result->last_modified, sizeof h->result->last_modified);
    return length;
}

static size_t on_body(char* bytes, size_t size, size_t count, void* context) {
    hop* h = static_cast<hop*>(context);
    size_t length = size * count;
    h->last_byte_ms = monotonic_ms();
    h->period_bytes += (long long)length;
    if (h->status != 200) return length;   // an error page or a redirect's body: not ours
    h->result->body_bytes += (long long)length;
    if (h->options->max_body > 0 && h->result->body_bytes > h->options->max_body) {
        log_trace("GET %s: body larger than %lld bytes", h->url, h->options->max_body);
        h->stop = STOP_TOO_LARGE;
        return 0;
    }
    if (h->options->on_body != nullptr && !h->options->on_body(h->options->context, bytes, length)) {
        h->stop = STOP_CALLER;
        return 0;
    }
    return length;
}

static bool cancel_asked(const transfer_options* options) {
    return options->cancelled != nullptr && options->cancelled(options->context);
}

// libcurl's own progress calls ask too, so a cancel also ends a busy perform.
static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    hop* h = static_cast<hop*>(context);
    if (cancel_asked(h->options)) {
        h->stop = STOP_CANCELLED;
        return 1;
    }
    return 0;
}

// Whether one of our bounds has passed; sets h->stop and logs the cause.
static bool bound_passed(hop* h, long long now) {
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
        // The wait for bytes starts once the request is on its way.
        curl_off_t sent_at = 0;
        curl_easy_getinfo(h->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
        if (sent_at > 0) h->last_byte_ms = h->period_start_ms = now;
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
static void set_reason(transfer_result* result, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(result->reason, sizeof result->reason, format, arguments);
    va_end(arguments);
}

// The user's reason for a failure that libcurl reports, and its TRACE line.
static void explain_curl_failure(hop* h, CURLcode code, const proxy_choice* proxy) {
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
    case CURLE_COULDNT_RESOLVE_HOST:
        set_reason(h->result, "Update server not found: %s", host);
        return;
    case CURLE_COULDNT_RESOLVE_PROXY:
        set_reason(h->result, "Proxy not found");
        return;
    case CURLE_COULDNT_CONNECT:
        set_reason(h->result, "Could not connect to %s", host);
        return;
    case CURLE_OPERATION_TIMEDOUT:
        set_reason(h->result, "Update server did not answer in time");
        return;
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
    case CURLE_GOT_NOTHING:
        set_reason(h->result, "Update server's reply was cut short");
        return;
    case CURLE_BAD_CONTENT_ENCODING:
        set_reason(h->result, "Update server's reply could not be decoded");
        return;
    default:
        set_reason(h->result, "Update server's reply is not usable");
        return;
    }
}

static void explain_stop(hop* h) {
    switch (h->stop) {
    case STOP_CANCELLED: set_reason(h->result, "Cancelled"); return;
    case STOP_DEADLINE:
    case STOP_SILENT: set_reason(h->result, "Update server did not answer in time"); return;
    case STOP_SLOW: set_reason(h->result, "Update server is too slow"); return;
    case STOP_TOO_LARGE: set_reason(h->result, "Update server's reply is too large"); return;
    case STOP_CALLER: set_reason(h->result, "Could not store the download"); return;
    case STOP_NONE: return;
    }
}

// Where the system's TLS checks nothing by itself (Wine), the system's roots
// are handed to libcurl, which then checks the chain and the name against them.
static void hand_over_system_roots(CURL* easy) {
    size_t length = platform_system_roots_pem(nullptr, 0);
    std::string pem(length + 1, '\0');
    if (length == 0 || platform_system_roots_pem(&pem[0], pem.size()) != length) {
        log_trace("trusted roots: the system store is empty or unreadable; no server will be trusted");
        pem = "-";   // a blob that holds no certificate: every check fails, none passes unchecked
        length = 1;
    }
    struct curl_blob blob = {&pem[0], length, CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

static CURL* make_handle(hop* h, const proxy_choice* proxy, struct curl_slist* headers) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    const transfer_options* o = h->options;
    curl_easy_setopt(easy, CURLOPT_URL, h->url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h->error);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
    // Plain HTTP keeps the one request per connection of HTTP/1.0; HTTPS
    // speaks HTTP/1.1, which TLS hosts and CDNs expect.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, is_https(h->url) ? (long)CURL_HTTP_VERSION_1_1
                                                                    : (long)CURL_HTTP_VERSION_1_0);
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
    }
    if (proxy->system_proxy[0] != '\0') {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy->system_proxy);
        if (strchr(proxy->system_proxy, '@') == nullptr) {
            // As the logged-in user, where the system can (SSPI).
            curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, (long)(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, (long)CURLAUTH_ANY);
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
static CURLcode run_hop(hop* h) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr || curl_multi_add_handle(multi, h->easy) != CURLM_OK) {
        if (multi != nullptr) curl_multi_cleanup(multi);
        snprintf(h->error, sizeof h->error, "%s", "could not start the request");
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode code = CURLE_OK;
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
    // Removing the handle never waits for a name look-up still running: libcurl
    // leaves its thread to end by itself.
    curl_multi_remove_handle(multi, h->easy);
    curl_multi_cleanup(multi);
    return code;
}

// ---- The request ---------------------------------------------------------------------------

static bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool transfer_get(const char* url, const transfer_options* options, transfer_result* result) {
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
        log_trace("GET %s", current);
        result->body_bytes = 0;
        CURLcode code = run_hop(&h);
        result->status = (int)h.status;
        done = true;
        if (code == CURLE_ABORTED_BY_CALLBACK && h.stop != STOP_NONE) {
            explain_stop(&h);
            if (h.stop == STOP_CANCELLED) result->outcome = TRANSFER_CANCELLED;
        } else if (code != CURLE_OK) {
            explain_curl_failure(&h, code, &proxy);
        } else {
            log_trace("GET %s: %ld %s", current, h.status, h.status_text);
            char* next = nullptr;
            if (h.status == 200) {
                result->outcome = TRANSFER_OK;
            } else if (h.status == 304 && conditional) {
                result->outcome = TRANSFER_NOT_MODIFIED;
            } else if (redirect_status(h.status) && curl_easy_getinfo(h.easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
                       next != nullptr) {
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
    if (result->outcome != TRANSFER_OK) result->body_bytes = 0;
    return result->outcome == TRANSFER_OK || result->outcome == TRANSFER_NOT_MODIFIED;
}

// ---- Into a file -----------------------------------------------------------------------------

struct file_sink {
    const transfer_options* caller;
    FILE* file;
    const char* path;
    bool failed;
};

static void sink_length(void* context, long long length) {
    file_sink* sink = static_cast<file_sink*>(context);
    if (sink->caller->on_length != nullptr) sink->caller->on_length(sink->caller->context, length);
}

static bool sink_body(void* context, const char* bytes, size_t count) {
    file_sink* sink = static_cast<file_sink*>(context);
    if (fwrite(bytes, 1, count, sink->file) != count) {
        log_trace("write %s: %s", sink->path, strerror(errno));
        sink->failed = true;
        return false;
    }
    return sink->caller->on_body == nullptr || sink->caller->on_body(sink->caller->context, bytes, count);
}

static bool sink_cancelled(void* context) {
    file_sink* sink = static_cast<file_sink*>(context);
    return sink->caller->cancelled != nullptr && sink->caller->cancelled(sink->caller->context);
}

bool transfer_get_to_file(const char* url, const char* out, const transfer_options* options,
                          transfer_result* result) {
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

// ---- The update server's address -------------------------------------------------------------

bool transfer_server_url(const char* setting, char* base, size_t size) {
    if (setting == nullptr || setting[0] == '\0') return false;
    char text[TRANSFER_URL_BYTES];
    if (strstr(setting, "://") == nullptr) {
        host_port address;
        if (!host_port_parse(setting, &address)) return false;
        char host[sizeof address.host + 2];
        host_port_header_host(&address, host, sizeof host);
        if (address.port_given)
            snprintf(text, sizeof text, "http://%s:%d", host, address.port);
        else
            snprintf(text, sizeof text, "http://%s", host);
    } else {
        if (!starts_with_nocase(setting, "http://") && !starts_with_nocase(setting, "https://")) return false;
        CURLU* parts = curl_url();
        if (parts == nullptr) return false;
        char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *user = nullptr,
             *query = nullptr, *fragment = nullptr;
        bool ok = curl_url_set(parts, CURLUPART_URL, setting, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
                  curl_url_get(parts, CURLUPART_QUERY, &query, 0) == CURLUE_NO_QUERY &&
                  curl_url_get(parts, CURLUPART_FRAGMENT, &fragment, 0) == CURLUE_NO_FRAGMENT &&
                  host[0] != '\0';
        CURLUcode port_code = ok ? curl_url_get(parts, CURLUPART_PORT, &port, 0) : CURLUE_NO_PORT;
        ok = ok && (port_code == CURLUE_OK || port_code == CURLUE_NO_PORT);
        if (ok) {
            for (char* c = host; *c != '\0'; c++) *c = (char)tolower((unsigned char)*c);
            size_t path_length = strlen(path);
            while (path_length > 0 && path[path_length - 1] == '/') path_length--;
            int written = snprintf(text, sizeof text, "%s://%s%s%s%.*s", scheme, host, port ? ":" : "",
                                   port ? port : "", (int)path_length, path);
            ok = written > 0 && written < (int)sizeof text && strchr(text, ' ') == nullptr;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
        curl_free(path);
        curl_free(user);
        curl_free(query);
        curl_free(fragment);
        curl_url_cleanup(parts);
        if (!ok) return false;
    }
    if (strlen(text) >= size) return false;
    snprintf(base, size, "%s", text);
    return true;
}

bool transfer_join_url(const char* base, const char* path, char* url, size_t size) {
    int written = snprintf(url, size, "%s%s", base, path);
    return written > 0 && (size_t)written < size;
}
