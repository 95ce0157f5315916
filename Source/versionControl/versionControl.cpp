// Version check and update of the managed application. Paired with versionControl.h.
// Network work goes through the transport (transfer.h), the release signature
// check through release_signature.h, the unpacking and installing through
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

#include "archive.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"
#include "quorvane_config.h"
#include "release_signature.h"
#include "staged_install.h"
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
    long long pane_seen_ms;                  // the frame's last call, on the monotonic clock
    version_snapshot published;
};

static version_control_state vc;
static version_worker worker;
static std::atomic<bool> cancel_requested; // the running job should stop: cancel, an update, quitting

version_record& latest_version = vc.latest;
version_record& installed_version = vc.installed;

static const char latest_version_path[] = "ddata/version.json";
// The validators (ETag, Last-Modified) of the reply that wrote version.json,
// sent back with the next check so that a server or cache can answer 304.
static const char validators_path[] = "ddata/version.validators";
static const char installed_version_path[] = "ddata/current_version.json";
static const char archive_path[] = "ddata/out.zip";
static const char install_dir[] = "rundata";
static const char server_variable[] = "QUORVANE_UPDATE_SERVER";

// The version reply is one short line; anything longer is no version file.
static const size_t version_file_limit = 4096;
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

// ---- The version reply -------------------------------------------------------------------

// The reply is held in memory: it is written to disk only when it is a whole
// version file, and only when it differs from what is there.
struct version_reply {
    char bytes[version_file_limit];
    size_t count;
};

static bool hold_version_bytes(void* context, const char* bytes, size_t count) {
    version_reply* reply = static_cast<version_reply*>(context);
    if (count > sizeof reply->bytes - reply->count) return false;   // the transport's cap comes first
    memcpy(reply->bytes + reply->count, bytes, count);
    reply->count += count;
    return true;
}

static bool file_holds(const char* path, const char* bytes, size_t count) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    char held[version_file_limit + 1];
    size_t length = fread(held, 1, sizeof held, file);
    fclose(file);
    return length == count && memcmp(held, bytes, count) == 0;
}

// Writes bytes to path through a temporary file and a rename, so a reader
// (or a crash) sees the old file or the new one, never a part.
static bool replace_file_with(const char* path, const char* bytes, size_t count) {
    char part[256];
    snprintf(part, sizeof part, "%s.part", path);
    FILE* file = fopen(part, "wb");
    if (file == nullptr) {
        log_trace("write %s: %s", part, strerror(errno));
        return false;
    }
    bool written = fwrite(bytes, 1, count, file) == count;
    written = fclose(file) == 0 && written;
    if (!written || platform_replace_file(part, path) != PLATFORM_OK) {
        log_trace("write %s: could not write or rename %s", path, part);
        remove(part);
        return false;
    }
    return true;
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

// Takes a 200's body as the latest version record: only a whole version file
// replaces the last good one, so an empty, cut or foreign reply changes nothing.
static void take_version_reply(const version_reply* reply, const transfer_result* result) {
    version_record offered;
    if (reply->count == 0 || !version_parse_file_text(reply->bytes, reply->count, &offered)) {
        log_trace("check: the reply of %zu bytes is no version file; %s kept", reply->count, latest_version_path);
        return;
    }
    if (!file_holds(latest_version_path, reply->bytes, reply->count) &&
        !replace_file_with(latest_version_path, reply->bytes, reply->count))
        return;
    write_validators(result);
}

static void publish_progress();

static bool path_is_file(const char* path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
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

    char url[TRANSFER_URL_BYTES];
    server_path(&server, "/api/get_version", url, sizeof url);
    char etag[128], modified[64];
    read_validators(etag, sizeof etag, modified, sizeof modified);
    const bool have_record = path_is_file(latest_version_path);
    static version_reply reply;   // the worker's alone; off the stack for the tool's small stacks too
    reply.count = 0;
    transfer_options options = {};
    options.deadline_ms = version_request_deadline_ms;
    options.max_body = (long long)version_file_limit;
    options.decode_content = true;
    options.if_none_match = have_record ? etag : nullptr;
    options.if_modified_since = have_record ? modified : nullptr;
    options.context = &reply;
    options.on_body = hold_version_bytes;
    options.cancelled = cancelled_request;
    transfer_result result;
    bool answered = transfer_get(url, &options, &result);
    if (result.outcome == TRANSFER_CANCELLED) {
        // A check that gave way (to an update, or to the end) learnt nothing:
        // what is known stays, and the next check is due at once.
        log_trace("check: cancelled");
        vc.next_check_time = started;
        return vc.server_online;
    }
    if (answered && result.outcome == TRANSFER_OK) take_version_reply(&reply, &result);
    // Without an answer, the last good file is read instead.
    read_version_file(latest_version_path, &vc.latest);
    vc.server_online = answered;
    if (answered) {
        vc.offline_wait = 1.0;
        vc.offline_reason[0] = '\0';
        log_trace("done");
    } else {
        snprintf(vc.offline_reason, sizeof vc.offline_reason, "%s", result.reason);
        log_trace("check: no answer from %s: %s", url, result.reason);
        wait_longer_after_failure(started);
    }
    publish_progress();
    return answered;
}

// The downloaded archive must be signed by the trusted key for this app and
// for the version about to be recorded; proof holds its bytes as they arrived.
// A rejected archive is deleted.
static bool accept_release(release_proof* proof) {
    char reason[RELEASE_REASON_BYTES] = "no trusted release key in this build";
    bool accepted = have_trusted_key() &&
                    release_proof_verify(proof, &vc.trusted_key, &vc.latest, reason, sizeof reason);
    if (accepted) return true;
    bool deleted = remove(archive_path) == 0;
    log_trace("release %s rejected: %s%s", archive_path, reason, deleted ? "" : " (and it could not be deleted)");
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
    snprintf(vc.failure, sizeof vc.failure, "%s", cancel_requested.load() ? "cancelled" : reason);
}

static void heard_length(void*, long long length) {
    vc.total = length;
    publish_progress();
}

// Each piece of the release goes into its proof as it arrives.
static bool heard_body(void* proof, const char* bytes, size_t count) {
    release_proof_update(static_cast<release_proof*>(proof), bytes, count);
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
    else if (result == STAGED_ROLLED_BACK || result == STAGED_UNFINISHED)
        snprintf(vc.failure, sizeof vc.failure, "%s", reason);   // after the commit a cancel played no part
    return false;
}

static bool install_update() {
    vc.last_update_installed = false;
    vc.failure[0] = '\0';
    update_server server;
    choose_update_server(&server);
    make_data_directories();
    char url[TRANSFER_URL_BYTES];
    server_path(&server, "/api/get_file", url, sizeof url);
    log_trace("Connect");
    set_activity(VERSION_DOWNLOADING);
    release_proof* proof = release_proof_begin();
    transfer_options options = {};
    options.low_speed_rate = release_low_speed_rate;
    options.low_speed_ms = release_low_speed_ms;
    options.context = proof;
    options.on_length = heard_length;
    options.on_body = heard_body;
    options.cancelled = cancelled_request;
    transfer_result result;
    if (!transfer_get_to_file(url, archive_path, &options, &result) || result.outcome != TRANSFER_OK) {
        release_proof_end(proof);
        log_trace("update: download of %s failed: %s", url, result.reason);
        fail_update(result.reason[0] != '\0' ? result.reason : "download failed");
        return vc.server_online;
    }
    set_activity(VERSION_VERIFYING);
    bool accepted = accept_release(proof);
    release_proof_end(proof);
    if (!accepted) {
        fail_update("signature not valid");
        return vc.server_online;
    }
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
}
