// Version check and update of the managed application. Paired with versionControl.h.
// Network work goes through the transport (transfer.h), the decision on the
// signed version record and the trust state through signed_record.h and
// trust_state.h, the release signature check through release_signature.h, the unpacking and installing through
// staged_install.h (with the install journal, install_journal.h).
#include "versionControl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"
#include "quorvane_config.h"
#include "release_signature.h"
#include "signed_record.h"
#include "staged_install.h"
#include "trust_state.h"
#include "transfer.h"

// ---- Module state ---------------------------------------------------------------

// What the checks and updates know. Written only by whoever runs them: the
// worker while it is running, the caller of version_control otherwise.
struct version_control_state {
    version_record latest;
    version_record installed;
    double next_check_time;
    double offline_wait;                     // seconds before the next check after one that could not connect
    bool server_online;
    char offline_reason[TRANSFER_REASON_BYTES];   // why the last check got no answer, "" when it did or none is known
    double (*clock)();                       // null: the program's monotonic clock
    release_public_key trusted_key;
    bool trusted_key_chosen;                 // set from the build setting or by the setter
    bool trusted_key_usable;
    bool last_update_installed;
    bool withheld;                           // the latest version is not offered: its record was refused,
                                             // it is not newer, or the rollout has not reached this installation
    // The update in progress, for the snapshot.
    int activity;
    long long received, total;
    int unpacked, entries;
    char failure[TRANSFER_REASON_BYTES];
};

// The worker that runs checks and updates off the frame, and what it publishes.
struct version_worker {
    std::mutex lock;                         // guards everything below but thread
    std::condition_variable wake;
    std::thread thread;
    bool running;
    bool quitting;
    bool update_requested;
    bool update_cancelled;                   // the update shown was cancelled: it shows as idle while it winds down
    bool installing;                         // the install has committed: a cancel changes nothing
    char server_setting[300];                // version_control_set_update_server's text, "" for none
    char channel[RECORD_CHANNEL_BYTES];      // version_control_set_channel's name, "" for the default
    long long pane_seen_ms;                  // the frame's last call, on the monotonic clock
    version_snapshot published;
};

static version_control_state vc;
static version_worker worker;
static std::atomic<bool> cancel_requested; // the running job should stop: cancel, an update, quitting

version_record& latest_version = vc.latest;
version_record& installed_version = vc.installed;

// The last accepted signed record and its signature, as the server sent them.
static const char latest_version_path[] = "ddata/version.json";
static const char latest_signature_path[] = "ddata/version.json.minisig";
// The keys trusted, the highest version seen, the installation's identifier.
static const char trust_path[] = "ddata/trust";
// The validators (ETag, Last-Modified) of the reply that wrote version.json,
// sent back with the next check so that a server or cache can answer 304.
static const char validators_path[] = "ddata/version.validators";
static const char installed_version_path[] = "ddata/current_version.json";
static const char archive_path[] = "ddata/out.zip";
static const char install_dir[] = "rundata";
static const char server_variable[] = "QUORVANE_UPDATE_SERVER";

// The version reply is one short line; anything longer is no version file.
static const size_t version_file_limit = RECORD_BYTES_MAX;
// A version check gives up after this long, however the server trickles.
static const int version_request_deadline_ms = 15000;
// A release download may take as long as it needs while it moves: it fails only
// below these bytes a second over this period (each receive is bounded on top).
static const int release_low_speed_rate = 1024;
static const int release_low_speed_ms = 30000;

// The update server: the base URL that the two request paths are appended to.
struct update_server {
    char base[TRANSFER_URL_BYTES - 32];
};

// ---- Clock, key and server setting ------------------------------------------------

static double now() {
    return vc.clock != nullptr ? vc.clock() : monotonic_seconds();
}

void version_control_set_clock(double (*clock)()) {
    vc.clock = clock;
}

bool version_control_set_public_key(const char* base64_line) {
    release_public_key key;
    if (!release_decode_public_key(base64_line, &key)) {
        log_trace("not a minisign public key, trusted key unchanged: %s", base64_line ? base64_line : "(null)");
        return false;
    }
    vc.trusted_key = key;
    vc.trusted_key_chosen = true;
    vc.trusted_key_usable = true;
    return true;
}

bool version_control_last_update_installed() {
    return vc.last_update_installed;
}

static bool have_trusted_key() {
    if (!vc.trusted_key_chosen) {
        vc.trusted_key_chosen = true;
        vc.trusted_key_usable = release_decode_public_key(QUORVANE_UPDATE_PUBLIC_KEY, &vc.trusted_key);
    }
    return vc.trusted_key_usable;
}

// A well-formed setting fills server; anything else leaves it alone.
static bool parse_server_setting(const char* text, update_server* server) {
    return transfer_server_url(text, server->base, sizeof server->base);
}

// The URL of one of the server's two paths.
static void server_path(const update_server* server, const char* path, char* url, size_t size) {
    if (!transfer_join_url(server->base, path, url, size)) snprintf(url, size, "%s", server->base);
}

// The text of version_control_set_update_server when one is set, the environment
// variable otherwise (null when neither is): read by each job as it starts.
static const char* configured_update_server(char* text, size_t size) {
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        snprintf(text, size, "%s", worker.server_setting);
    }
    return text[0] != '\0' ? text : getenv(server_variable);
}

void version_control_set_update_server(const char* text) {
    std::lock_guard<std::mutex> hold(worker.lock);
    snprintf(worker.server_setting, sizeof worker.server_setting, "%s", text != nullptr ? text : "");
}

// The environment variable when it is set and well formed, the build setting otherwise.
static void choose_update_server(update_server* server) {
    char setting[sizeof worker.server_setting];
    const char* variable = configured_update_server(setting, sizeof setting);
    if (variable != nullptr && variable[0] != '\0') {
        if (parse_server_setting(variable, server)) return;
        log_trace("ignoring malformed %s=\"%s\" (expected https://host[:port][/base], http://..., or a name, "
                  "IPv4 address or [IPv6 address], then :port or nothing), using %s",
                  server_variable, variable, QUORVANE_UPDATE_SERVER);
    }
    if (parse_server_setting(QUORVANE_UPDATE_SERVER, server)) return;
    log_trace("malformed build setting %s=\"%s\", using 127.0.0.1", server_variable, QUORVANE_UPDATE_SERVER);
    parse_server_setting("127.0.0.1", server);
}

void version_control_update_server(char* text, size_t size) {
    update_server server;
    choose_update_server(&server);
    snprintf(text, size, "%s", server.base);
}

// ---- Version files ------------------------------------------------------------------

void read_version_file(const char* path, version_record* record) {
    if (record == nullptr) {
        log_trace("passed null pointer, just don't");
        return;
    }
    *record = {0, 0, 0};
    if (path == nullptr) return;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return;
    char text[version_file_limit + 1];
    size_t length = fread(text, 1, sizeof text, file);
    fclose(file);
    // A damaged file reads as 0.0.0, like a missing one: the check offers the
    // update again, and the signature still decides what gets installed.
    char reason[VERSION_REASON_BYTES];
    if (length <= version_file_limit && version_read_file_text(text, length, record, reason, sizeof reason)) return;
    if (length > version_file_limit || !version_parse_file_text(text, length, record)) {
        log_trace("read_version_file: %s is no version file, read as 0.0.0", path);
        *record = {0, 0, 0};
    }
}

// ---- Check and update ------------------------------------------------------------------

static bool cancelled_request(void*) {
    return cancel_requested.load();
}

// Every file of a check or an update lies in ddata, and rundata is where the
// release goes: both exist before either starts.
static void make_data_directories() {
    platform_make_directory("ddata");
    platform_make_directory(install_dir);
}

// After a check that could not reach the server the next one waits longer:
// 1 s doubling to 60 s, each wait spread by up to a fifth either way, so that
// many launchers do not all return at once to a server coming back.
static void wait_longer_after_failure(double started) {
    static std::minstd_rand jitter((unsigned)std::random_device{}());
    double wait = vc.offline_wait < 1.0 ? 1.0 : vc.offline_wait;
    vc.next_check_time = started + wait * std::uniform_real_distribution<double>(0.8, 1.2)(jitter);
    vc.offline_wait = std::min(wait * 2.0, 60.0);
}

// ---- The signed version record -------------------------------------------------------------

// A reply held in memory up to its cap; a longer one is counted, not kept, so
// that a record over the cap is refused for its size, not as unreadable.
struct held_reply {
    char* bytes;
    size_t capacity;
    size_t count;      // bytes kept
    long long length;  // bytes the server sent
};

// Counting stops well past the cap: a server that keeps sending is cut off.
static bool hold_reply_bytes(void* context, const char* bytes, size_t count) {
    held_reply* reply = static_cast<held_reply*>(context);
    size_t room = reply->capacity - reply->count;
    size_t kept = count < room ? count : room;
    memcpy(reply->bytes + reply->count, bytes, kept);
    reply->count += kept;
    reply->length += (long long)count;
    return reply->length <= (long long)reply->capacity * 4;
}

static bool read_whole_file(const char* path, char* bytes, size_t capacity, size_t* count) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    *count = fread(bytes, 1, capacity, file);
    bool whole = fgetc(file) == EOF;
    fclose(file);
    return whole;
}

static bool file_holds(const char* path, const char* bytes, size_t count) {
    static char held[RECORD_BYTES_MAX + 1];   // the worker's alone
    size_t length = 0;
    return read_whole_file(path, held, sizeof held, &length) && length == count && memcmp(held, bytes, count) == 0;
}

// Writes bytes to path through a temporary file and a rename, so a reader
// (or a crash) sees the old file or the new one, never a part.
static bool replace_file_with(const char* path, const char* bytes, size_t count) {
    char reason[256] = "";
    if (trust_write_file_atomically(path, bytes, count, reason, sizeof reason)) return true;
    log_trace("write %s: %s", path, reason);
    return false;
}

static void copy_text(char* to, size_t size, const char* from) {
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

// The validators are worth sending only while the file they describe is there.
static void read_validators(char* etag, size_t etag_size, char* modified, size_t modified_size) {
    etag[0] = modified[0] = '\0';
    FILE* file = fopen(validators_path, "rb");
    if (file == nullptr) return;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        // A validator longer than its buffer was never written by this launcher: cut, it only misses the cache.
        if (strncmp(line, "etag: ", 6) == 0) copy_text(etag, etag_size, line + 6);
        else if (strncmp(line, "last-modified: ", 15) == 0) copy_text(modified, modified_size, line + 15);
    }
    fclose(file);
}

static void write_validators(const transfer_result* result) {
    if (result->etag[0] == '\0' && result->last_modified[0] == '\0') {
        remove(validators_path);
        return;
    }
    char text[512];
    int length = snprintf(text, sizeof text, "etag: %s\nlast-modified: %s\n", result->etag, result->last_modified);
    if (length > 0 && length < (int)sizeof text) replace_file_with(validators_path, text, (size_t)length);
}

static void publish_progress();

static bool path_is_file(const char* path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The channel that the next check or update reads.
static void chosen_channel(char* channel, size_t size) {
    std::lock_guard<std::mutex> hold(worker.lock);
    snprintf(channel, size, "%s", worker.channel[0] != '\0' ? worker.channel : RECORD_DEFAULT_CHANNEL);
}

void version_control_set_channel(const char* name) {
    std::lock_guard<std::mutex> hold(worker.lock);
    if (name == nullptr || name[0] == '\0' || !record_channel_valid(name)) {
        if (name != nullptr && name[0] != '\0')
            log_trace("channel \"%s\" is no channel name ([A-Za-z0-9._-], 1 to 32, not starting with '.'), "
                      "using %s", name, RECORD_DEFAULT_CHANNEL);
        worker.channel[0] = '\0';
        return;
    }
    snprintf(worker.channel, sizeof worker.channel, "%s", name);
}

// The launcher's trust state: the file in ddata, or the built-in key and a new
// identifier, which are saved at once (the identifier is made only once).
static bool load_trust(trust_state* trust) {
    if (!have_trusted_key()) {
        log_trace("no trusted release key in this build: no record can be accepted");
        return false;
    }
    char reason[256] = "";
    int loaded = trust_load(trust_path, &vc.trusted_key, trust, reason, sizeof reason);
    if (loaded == TRUST_DAMAGED) log_trace("%s is damaged (%s); starting again from the built-in key", trust_path, reason);
    if (loaded != TRUST_LOADED && !trust_save(trust_path, trust, reason, sizeof reason))
        log_trace("cannot save %s: %s", trust_path, reason);
    return true;
}

static void save_trust(const trust_state* trust) {
    char reason[256] = "";
    if (!trust_save(trust_path, trust, reason, sizeof reason)) log_trace("cannot save %s: %s", trust_path, reason);
}

// The key statements of the site (api/get_keys; none when it answers 404),
// applied to trust. true when a key was learned or retired (trust is saved then).
static bool learn_keys(const update_server* server, trust_state* trust) {
    static char bytes[KEY_STATEMENTS_BYTES_MAX];   // the worker's alone
    held_reply reply = {bytes, sizeof bytes, 0, 0};
    char url[TRANSFER_URL_BYTES];
    server_path(server, "/api/get_keys", url, sizeof url);
    transfer_options options = {};
    options.deadline_ms = version_request_deadline_ms;
    options.max_body = KEY_STATEMENTS_BYTES_MAX;
    options.context = &reply;
    options.on_body = hold_reply_bytes;
    options.cancelled = cancelled_request;
    transfer_result result;
    if (!transfer_get(url, &options, &result) || result.outcome != TRANSFER_OK) {
        log_trace("check: no key statements from %s: %s", url, result.reason);
        return false;
    }
    char reason[256] = "";
    int applied = trust_apply_statements(trust, bytes, reply.count, reason, sizeof reason);
    if (applied <= 0) {
        log_trace("check: the key statements of %s change nothing%s%s", url, reason[0] ? ": " : "", reason);
        return false;
    }
    log_trace("check: %d key statement(s) applied from %s", applied, url);
    save_trust(trust);
    return true;
}

// The record and its signature as they came, or as they were kept.
struct record_bytes {
    char record[RECORD_BYTES_MAX];
    size_t record_count;
    long long record_length;     // as sent: over RECORD_BYTES_MAX for a record too long
    char signature[RECORD_SIGNATURE_BYTES_MAX];
    size_t signature_count;
};

static int check_record(const record_bytes* bytes, const trust_state* trust, const char* channel,
                        signed_record* record, record_reason* reason) {
    record_context context = {trust, RELEASE_APP_NAME, channel, (long long)time(nullptr)};
    size_t length = bytes->record_length > (long long)bytes->record_count ? (size_t)bytes->record_length
                                                                          : bytes->record_count;
    int verdict = record_check(bytes->record, length, bytes->signature, bytes->signature_count, &context, record,
                               reason);
    if (verdict != RECORD_ACCEPTED) log_trace("version record refused: %s (%s)", reason->text, reason->detail);
    return verdict;
}

static bool read_kept_record(record_bytes* bytes) {
    bytes->record_count = bytes->signature_count = 0;
    if (!read_whole_file(latest_version_path, bytes->record, sizeof bytes->record, &bytes->record_count)) return false;
    bytes->record_length = (long long)bytes->record_count;
    if (!read_whole_file(latest_signature_path, bytes->signature, sizeof bytes->signature, &bytes->signature_count))
        bytes->signature_count = 0;
    return true;
}

// What the check concluded, in the module's state. An accepted record is
// offered when it is newer than the installed version and the rollout has
// reached this installation.
static void take_record(const signed_record* record, const trust_state* trust) {
    vc.latest = record->version;
    vc.withheld = !(version_compare(record->version, vc.installed) > 0 &&
                    rollout_offered(trust->id, record->version, record->rollout));
    if (vc.withheld && version_compare(record->version, vc.installed) > 0)
        log_trace("check: %d%% rollout has not reached this installation yet", record->rollout);
}

// Fetches the record of the channel (and its signature), or keeps what is
// kept on a 304. Returns whether the server answered; bytes then hold what to check.
static bool fetch_record(const char* base_url, record_bytes* bytes, transfer_result* result, bool* fresh) {
    char etag[128], modified[64];
    read_validators(etag, sizeof etag, modified, sizeof modified);
    const bool have_record = path_is_file(latest_version_path) && path_is_file(latest_signature_path);
    held_reply reply = {bytes->record, sizeof bytes->record, 0, 0};
    transfer_options options = {};
    options.deadline_ms = version_request_deadline_ms;
    options.decode_content = true;
    options.if_none_match = have_record ? etag : nullptr;
    options.if_modified_since = have_record ? modified : nullptr;
    options.context = &reply;
    options.on_body = hold_reply_bytes;
    options.cancelled = cancelled_request;
    *fresh = false;
    bool answered = transfer_get(base_url, &options, result);
    bool cut_off = !answered && reply.length > (long long)reply.capacity;
    if (result->outcome == TRANSFER_CANCELLED) return false;
    if (answered && result->outcome == TRANSFER_NOT_MODIFIED) {
        if (read_kept_record(bytes)) return true;
        // The kept record went missing: ask again without validators.
        remove(validators_path);
        return fetch_record(base_url, bytes, result, fresh);
    }
    if (!answered && !cut_off) return false;
    bytes->record_count = reply.count;
    bytes->record_length = reply.length;
    bytes->signature_count = 0;
    *fresh = true;
    if (cut_off) return true;   // too long: refused for its size, no signature needed
    char url[TRANSFER_URL_BYTES];
    snprintf(url, sizeof url, "%s.minisig", base_url);
    held_reply signature = {bytes->signature, sizeof bytes->signature, 0, 0};
    transfer_options signature_options = {};
    signature_options.deadline_ms = version_request_deadline_ms;
    signature_options.decode_content = true;
    signature_options.context = &signature;
    signature_options.on_body = hold_reply_bytes;
    signature_options.cancelled = cancelled_request;
    transfer_result signature_result;
    if (transfer_get(url, &signature_options, &signature_result) && signature_result.outcome == TRANSFER_OK)
        bytes->signature_count = signature.count;
    else if (signature_result.outcome == TRANSFER_CANCELLED)
        *result = signature_result;
    else
        log_trace("check: no signature from %s: %s", url, signature_result.reason);
    return result->outcome != TRANSFER_CANCELLED;
}

static bool check_version() {
    if (!(now() > vc.next_check_time)) return vc.server_online;
    read_version_file(installed_version_path, &vc.installed);
    const double started = now();
    vc.next_check_time = started + 1.0;
    log_trace("try connection %f %f", vc.next_check_time, now());
    update_server server;
    choose_update_server(&server);
    make_data_directories();
    char channel[RECORD_CHANNEL_BYTES];
    chosen_channel(channel, sizeof channel);
    char location[RECORD_PATH_BYTES + 32];
    record_location(channel, location, sizeof location);
    char path[sizeof location + 1];
    snprintf(path, sizeof path, "/%s", location);
    char url[TRANSFER_URL_BYTES];
    server_path(&server, path, url, sizeof url);

    static record_bytes bytes;   // the worker's alone; off the stack for the tool's small stacks too
    transfer_result result;
    bool fresh = false;
    bool answered = fetch_record(url, &bytes, &result, &fresh);
    if (result.outcome == TRANSFER_CANCELLED) {
        // A check that gave way (to an update, or to the end) learnt nothing:
        // what is known stays, and the next check is due at once.
        log_trace("check: cancelled");
        vc.next_check_time = started;
        return vc.server_online;
    }
    if (!answered) {
        // Without an answer the kept record is judged again: it may have expired since.
        snprintf(vc.offline_reason, sizeof vc.offline_reason, "%s", result.reason);
        log_trace("check: no answer from %s: %s", url, result.reason);
        trust_state trust;
        signed_record record;
        record_reason reason;
        if (load_trust(&trust) && read_kept_record(&bytes) &&
            check_record(&bytes, &trust, channel, &record, &reason) == RECORD_ACCEPTED)
            take_record(&record, &trust);
        else
            vc.withheld = true;
        vc.server_online = false;
        wait_longer_after_failure(started);
        publish_progress();
        return false;
    }
    vc.offline_wait = 1.0;
    trust_state trust;
    signed_record record;
    record_reason reason = {};
    int verdict = RECORD_NOT_SIGNED;
    if (!load_trust(&trust)) {
        snprintf(reason.text, sizeof reason.text, "Update information not signed");
    } else {
        verdict = check_record(&bytes, &trust, channel, &record, &reason);
        // A record signed by a key not trusted yet: the site's key statements may name it.
        if (verdict == RECORD_NOT_SIGNED && bytes.signature_count > 0 && learn_keys(&server, &trust))
            verdict = check_record(&bytes, &trust, channel, &record, &reason);
    }
    if (verdict != RECORD_ACCEPTED) {
        // A refused record changes nothing on disk and offers nothing.
        vc.server_online = false;
        vc.withheld = true;
        copy_text(vc.offline_reason, sizeof vc.offline_reason, reason.text);
        publish_progress();
        return false;
    }
    if (trust_note_version(&trust, record.version)) save_trust(&trust);
    if (fresh) {
        bool kept = (file_holds(latest_version_path, bytes.record, bytes.record_count) ||
                     replace_file_with(latest_version_path, bytes.record, bytes.record_count)) &&
                    (file_holds(latest_signature_path, bytes.signature, bytes.signature_count) ||
                     replace_file_with(latest_signature_path, bytes.signature, bytes.signature_count));
        if (kept) write_validators(&result);
        else remove(validators_path);
    }
    take_record(&record, &trust);
    vc.server_online = true;
    vc.offline_reason[0] = '\0';
    log_trace("done");
    publish_progress();
    return true;
}

// The downloaded archive must be the one the record names (its size and
// BLAKE2b-512) and carry its own signature by the key that signed the record,
// for this app and the record's version; the proof and the digest hold its
// bytes as they arrived. A rejected archive is deleted.
static void fail_update(const char* reason);

static bool accept_release(release_proof* proof, archive_digest* digest, const signed_record* record) {
    char reason[RELEASE_REASON_BYTES] = "";
    bool matches = archive_digest_matches(digest, record, reason, sizeof reason);
    bool accepted = matches && release_proof_verify(proof, &record->signed_by, &record->version, reason, sizeof reason);
    if (accepted) return true;
    bool deleted = remove(archive_path) == 0;
    log_trace("release %s rejected: %s%s", archive_path, reason, deleted ? "" : " (and it could not be deleted)");
    fail_update(matches ? "signature not valid" : "the download is not the release the update information names");
    return false;
}

// ---- Progress -------------------------------------------------------------------------

static void publish_locked();

static void publish_progress() {
    std::lock_guard<std::mutex> hold(worker.lock);
    publish_locked();
}

static void set_activity(int activity) {
    vc.activity = activity;
    vc.received = 0;
    vc.total = -1;
    vc.unpacked = vc.entries = 0;
    publish_progress();
}

static void fail_update(const char* reason) {
    copy_text(vc.failure, sizeof vc.failure, cancel_requested.load() ? "cancelled" : reason);
}

static void heard_length(void*, long long length) {
    vc.total = length;
    publish_progress();
}

// What the download of the release feeds as it arrives.
struct release_download {
    release_proof* proof;
    archive_digest* digest;
};

// Each piece of the release goes into its proof and its digest as it arrives.
static bool heard_body(void* context, const char* bytes, size_t count) {
    release_download* download = static_cast<release_download*>(context);
    release_proof_update(download->proof, bytes, count);
    archive_digest_update(download->digest, bytes, count);
    vc.received += count;
    publish_progress();
    return true;
}

// ---- Unpacking and installing ---------------------------------------------------------

bool version_control_finish_interrupted_install() {
    char reason[512] = "";
    if (staged_install_recover(reason, sizeof reason)) return true;
    log_trace("an interrupted install could not be finished: %s", reason);
    return false;
}

// Entries are unpacked into the staging folder; the lines printed for them name
// the place in the install folder that they are about to take.
static int report_staged_entry(const char* path, void* argument) {
    static const char staging_dir[] = "ddata/staging";
    if (cancel_requested.load()) return -1;
    vc.unpacked++;
    publish_progress();
    const size_t prefix = sizeof staging_dir - 1;
    if (strncmp(path, staging_dir, prefix) != 0) return print_extracted_entry(path, argument);
    char installed_path[32768];
    snprintf(installed_path, sizeof installed_path, "%s%s", install_dir, path + prefix);
    return print_extracted_entry(installed_path, argument);
}

// The release must fit on the install disk before anything of it is written:
// a full disk in the middle of unpacking would fail anyway, after filling it.
// Learns the number of entries for the progress on the way.
static bool enough_space_for(const char* archive) {
    long long needed = archive_unpacked_size(archive, &vc.entries);
    if (needed < 0) return false;
    std::error_code error;
    std::filesystem::space_info space = std::filesystem::space(install_dir, error);
    if (error) {
        log_trace("free space of %s unknown (%s), unpacking anyway", install_dir, error.message().c_str());
        return true;
    }
    if ((unsigned long long)needed > space.available) {
        log_trace("not enough space to unpack %s: %lld bytes needed, %llu free", archive, needed,
                  (unsigned long long)space.available);
        fail_update("not enough disk space");
        return false;
    }
    return true;
}

static bool cancelled_install(void*) {
    return cancel_requested.load();
}

// The hand-over at the commit, under the worker's lock: a cancel that came first
// wins; otherwise the update shows as installing, which offers no Cancel, and every
// cancel from now on is refused, so that none is ever offered and then ignored.
static bool begin_installing(void*) {
    std::lock_guard<std::mutex> hold(worker.lock);
    if (cancel_requested.load()) return false;
    worker.installing = true;
    vc.activity = VERSION_INSTALLING;
    publish_locked();
    return true;
}

// Unpacks into the staging folder, then installs through the install journal:
// until the commit a cancel or a failure leaves the installation as it was; after
// it the release goes in whole, or is undone whole when a file cannot be replaced.
static bool unpack_release() {
    set_activity(VERSION_UNPACKING);
    if (!version_control_finish_interrupted_install()) {
        fail_update("an earlier install is unfinished");
        return false;
    }
    if (!enough_space_for(archive_path)) return false;
    staged_install_request request = {archive_path, vc.latest, report_staged_entry, nullptr,
                                      cancelled_install, begin_installing, nullptr};
    char reason[512] = "";
    int result = staged_install_release(&request, reason, sizeof reason);
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.installing = false;
    }
    if (result == STAGED_INSTALLED) return true;
    log_trace("install of %s failed: %s", archive_path, reason);
    if (result == STAGED_NO_FILES)
        fail_update("the release holds no files");
    else if (result == STAGED_ROLLED_BACK || result == STAGED_UNFINISHED || result == STAGED_IN_USE)
        snprintf(vc.failure, sizeof vc.failure, "%s", reason);   // after the commit a cancel played no part
    return false;
}

// The kept record, checked again now: the update installs only what a
// current, signed record names.
static bool current_record(signed_record* record) {
    static record_bytes bytes;   // the worker's alone
    trust_state trust;
    record_reason reason = {};
    char channel[RECORD_CHANNEL_BYTES];
    chosen_channel(channel, sizeof channel);
    if (!load_trust(&trust)) {
        fail_update("Update information not signed");
        return false;
    }
    if (!read_kept_record(&bytes)) {
        // Nothing kept (a first update, or ddata was cleared): a check now fetches the record.
        vc.next_check_time = -1.0e300;
        check_version();
        if (!read_kept_record(&bytes)) {
            log_trace("update: no version record accepted in %s", latest_version_path);
            fail_update(vc.offline_reason[0] != '\0' ? vc.offline_reason : "no update information");
            return false;
        }
    }
    if (check_record(&bytes, &trust, channel, record, &reason) != RECORD_ACCEPTED) {
        fail_update(reason.text);
        return false;
    }
    return true;
}

static bool install_update() {
    vc.last_update_installed = false;
    vc.failure[0] = '\0';
    update_server server;
    choose_update_server(&server);
    make_data_directories();
    signed_record record;
    if (!current_record(&record)) return vc.server_online;
    vc.latest = record.version;
    char path[RECORD_PATH_BYTES + 1];
    snprintf(path, sizeof path, "/%s", record.archive);
    char url[TRANSFER_URL_BYTES];
    server_path(&server, path, url, sizeof url);
    log_trace("Connect");
    set_activity(VERSION_DOWNLOADING);
    release_download download = {release_proof_begin(), archive_digest_begin()};
    transfer_options options = {};
    options.low_speed_rate = release_low_speed_rate;
    options.low_speed_ms = release_low_speed_ms;
    options.max_body = record.size;   // a longer reply is cut off at the record's size
    options.context = &download;
    options.on_length = heard_length;
    options.on_body = heard_body;
    options.cancelled = cancelled_request;
    transfer_result result;
    if (!transfer_get_to_file(url, archive_path, &options, &result) || result.outcome != TRANSFER_OK) {
        release_proof_end(download.proof);
        archive_digest_end(download.digest);
        log_trace("update: download of %s failed: %s", url, result.reason);
        fail_update(result.reason[0] != '\0' ? result.reason : "download failed");
        return vc.server_online;
    }
    set_activity(VERSION_VERIFYING);
    bool accepted = accept_release(download.proof, download.digest, &record);
    release_proof_end(download.proof);
    archive_digest_end(download.digest);
    if (!accepted) return vc.server_online;
    // The installed version is recorded only once the whole archive is in
    // place, so an interrupted installation keeps offering the update.
    if (!unpack_release()) {
        log_trace("unpacking %s into %s failed, installed version kept", archive_path, install_dir);
        if (vc.failure[0] == '\0') fail_update("unpacking failed");
        // A cancelled update leaves nothing behind; a failed one keeps the proven archive.
        if (cancel_requested.load() && remove(archive_path) != 0)
            log_trace("cannot remove %s after the cancel: %s", archive_path, strerror(errno));
        read_version_file(installed_version_path, &vc.installed);
        return vc.server_online;
    }
    // The journal wrote the version record together with the release.
    read_version_file(installed_version_path, &vc.installed);
    vc.last_update_installed = version_equal(vc.installed, vc.latest);
    if (!vc.last_update_installed) fail_update("could not record the version");
    return vc.server_online;
}

static bool run_update() {
    bool result = install_update();
    vc.activity = VERSION_IDLE;
    publish_progress();   // the outcome shows to callers without a worker too
    return result;
}

bool version_control(bool update) {
    return update ? run_update() : check_version();
}

// ---- The worker --------------------------------------------------------------------------
// Checks and updates run on one worker thread, so that no frame ever waits on
// the network, the disk or the proof. The frame asks for work and reads what
// the worker has published; the two meet only under worker.lock.

static void publish_locked() {
    version_snapshot& out = worker.published;
    out.latest = vc.latest;
    out.installed = vc.installed;
    out.online = vc.server_online;
    out.withheld = vc.withheld;
    memcpy(out.offline_reason, vc.offline_reason, sizeof out.offline_reason);
    out.activity = vc.activity;
    out.received = vc.received;
    out.total = vc.total;
    out.unpacked = vc.unpacked;
    out.entries = vc.entries;
    memcpy(out.failure, vc.failure, sizeof out.failure);
    // A cancelled update shows as over from the moment of the cancel, while its
    // files are being removed.
    if (worker.update_cancelled && vc.activity != VERSION_IDLE) {
        out.activity = VERSION_IDLE;
        out.received = 0;
        out.total = -1;
        out.unpacked = out.entries = 0;
        snprintf(out.failure, sizeof out.failure, "cancelled");
    }
    // An update asked for and not yet begun shows as one starting.
    if (worker.update_requested && out.activity == VERSION_IDLE) {
        out.activity = VERSION_DOWNLOADING;
        out.received = 0;
        out.total = -1;
        out.failure[0] = '\0';
    }
}

// Checks run while the frame keeps asking (the pane shows); an update runs
// when the frame has asked for one.
static void worker_main() {
    std::unique_lock<std::mutex> hold(worker.lock);
    while (!worker.quitting) {
        bool pane_showing = monotonic_ms() - worker.pane_seen_ms < 1500;
        if (worker.update_requested) {
            worker.update_requested = false;
            worker.update_cancelled = false;
            cancel_requested = false;
            hold.unlock();
            run_update();
            hold.lock();
        } else if (pane_showing && now() > vc.next_check_time) {
            cancel_requested = false;
            hold.unlock();
            check_version();
            hold.lock();
        } else {
            worker.wake.wait_for(hold, std::chrono::milliseconds(50));
            continue;
        }
        publish_locked();
    }
}

bool version_control_request(bool update) {
    std::lock_guard<std::mutex> hold(worker.lock);
    if (!worker.running) {
        transfer_init();
        worker.quitting = false;
        worker.running = true;
        worker.thread = std::thread(worker_main);
    }
    worker.pane_seen_ms = monotonic_ms();
    if (update && worker.published.activity == VERSION_IDLE) {
        worker.update_requested = true;
        // A check in flight gives way; the update reads the version it offers.
        cancel_requested = true;
        worker.published.activity = VERSION_DOWNLOADING;
        worker.published.received = 0;
        worker.published.total = -1;
        worker.published.failure[0] = '\0';
        worker.wake.notify_all();
    }
    return worker.published.online;
}

void version_control_snapshot(version_snapshot* snapshot) {
    std::lock_guard<std::mutex> hold(worker.lock);
    *snapshot = worker.published;
}

void version_control_cancel() {
    std::lock_guard<std::mutex> hold(worker.lock);
    if (worker.installing) {
        log_trace("cancel refused: the release is being installed and goes in whole");
        return;
    }
    worker.update_requested = false;
    cancel_requested = true;
    // The frame shows the update over at once, whether it had begun or was only asked for.
    if (worker.published.activity != VERSION_IDLE) {
        worker.update_cancelled = true;
        version_snapshot& out = worker.published;
        out.activity = VERSION_IDLE;
        out.received = 0;
        out.total = -1;
        out.unpacked = out.entries = 0;
        snprintf(out.failure, sizeof out.failure, "cancelled");
    }
}

void version_control_stop() {
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        if (!worker.running) return;
        worker.quitting = true;
        worker.update_requested = false;
        cancel_requested = true;
        worker.wake.notify_all();
    }
    worker.thread.join();
    transfer_shutdown();   // started with the worker
    std::lock_guard<std::mutex> hold(worker.lock);
    worker.running = false;
    cancel_requested = false;
}

void version_control_reset() {
    version_control_stop();
    double (*clock)() = vc.clock;
    vc = version_control_state{};
    vc.clock = clock;
    vc.total = -1;
    std::lock_guard<std::mutex> hold(worker.lock);
    worker.published = version_snapshot{};
    worker.pane_seen_ms = 0;
    worker.update_cancelled = false;
    worker.installing = false;
    worker.server_setting[0] = '\0';
    worker.channel[0] = '\0';
}
