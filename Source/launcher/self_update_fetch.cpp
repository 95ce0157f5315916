// The launcher's own update, fetched and proven; see self_update_fetch.h.
#include "self_update_fetch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "folder_lock.h"
#include "launcher_versions.h"
#include "log.h"
#include "platform.h"
#include "quorvane_config.h"
#include "self_update.h"
#include "signed_record.h"
#include "transfer.h"
#include "trust_state.h"

// ---- One check --------------------------------------------------------------------------

// One request's context: the caller's cancel, and the body of a small reply.
struct fetch_context {
    const self_update_fetch_request* request;
    std::string bytes;
    size_t limit;
};

static bool keep_body(void* context, const char* bytes, size_t count)
{
    fetch_context* body = static_cast<fetch_context*>(context);
    if (body->bytes.size() + count > body->limit)
        return false;
    body->bytes.append(bytes, count);
    return true;
}

static bool fetch_cancelled(void* context)
{
    const self_update_fetch_request* request = static_cast<fetch_context*>(context)->request;
    return request->cancelled != nullptr && request->cancelled(request->context);
}

// A reply of at most limit bytes into memory.
static bool get_small(const char* url, fetch_context* body, char* reason, size_t reason_size)
{
    transfer_options options = {};
    options.max_body = (long long)body->limit;
    options.deadline_ms = 60000;
    options.context = body;
    options.on_body = keep_body;
    options.cancelled = fetch_cancelled;
    transfer_result result = {};
    if (!transfer_get(url, &options, &result) || result.outcome != TRANSFER_OK) {
        snprintf(reason, reason_size, "%s: %s", url, result.reason[0] ? result.reason : "no answer");
        return false;
    }
    return true;
}

int self_update_fetch(const self_update_fetch_request* request, version_record* found, char* reason,
                      size_t reason_size)
{
    char location[RECORD_PATH_BYTES];
    if (!record_location(request->channel, location, sizeof location)) {
        snprintf(reason, reason_size, "channel \"%s\" is no channel name", request->channel);
        return SELF_UPDATE_NO_ANSWER;
    }
    const std::string base = std::string(request->server_base) + "/" + SELF_UPDATE_SITE_FOLDER;
    char url[TRANSFER_URL_BYTES];
    fetch_context record_body = {request, std::string(), RECORD_BYTES_MAX};
    fetch_context signature_body = {request, std::string(), RECORD_SIGNATURE_BYTES_MAX};
    if (!transfer_join_url(base.c_str(), (std::string("/") + location).c_str(), url, sizeof url) ||
        !get_small(url, &record_body, reason, reason_size))
        return SELF_UPDATE_NO_ANSWER;
    if (!transfer_join_url(base.c_str(), (std::string("/") + location + ".minisig").c_str(), url, sizeof url) ||
        !get_small(url, &signature_body, reason, reason_size))
        return SELF_UPDATE_NO_ANSWER;

    // The keys that prove Vintrel's records prove the launcher's; the highest
    // version seen is the running launcher's own, so only newer ones pass.
    trust_state trust;
    char cause[RELEASE_REASON_BYTES];
    if (request->trust_path == nullptr ||
        trust_load(request->trust_path, request->built_in, &trust, cause, sizeof cause) == TRUST_DAMAGED)
        trust_init(&trust, request->built_in);
    trust.seen_any = true;
    trust.highest_seen = request->running;

    record_context context = {};
    context.trust = &trust;
    context.app = LAUNCHER_APP_NAME;
    context.channel = request->channel;
    context.now = (long long)time(nullptr);
    signed_record record;
    record_reason refused;
    int verdict = record_check(record_body.bytes.data(), record_body.bytes.size(), signature_body.bytes.data(),
                               signature_body.bytes.size(), &context, &record, &refused);
    if (verdict == RECORD_ROLLBACK)
        return SELF_UPDATE_UP_TO_DATE;
    if (verdict != RECORD_ACCEPTED) {
        snprintf(reason, reason_size, "launcher update information refused: %s (%s)", refused.text, refused.detail);
        return SELF_UPDATE_NOT_PROVEN;
    }
    *found = record.version;
    launcher_versions state;
    if (launcher_versions_read(&state, cause, sizeof cause)) {
        // A version rolled back after crashes is never taken again; one applied
        // already (or a newer one) waits for the next start.
        if (launcher_version_refused(&state, record.version))
            return SELF_UPDATE_UP_TO_DATE;
        if (state.has_current && version_compare(state.current, record.version) >= 0)
            return version_compare(state.current, request->running) > 0 ? SELF_UPDATE_WAITING : SELF_UPDATE_UP_TO_DATE;
    }
    if (version_compare(record.version, request->running) <= 0 ||
        !rollout_offered(trust.id, record.version, record.rollout))
        return SELF_UPDATE_UP_TO_DATE;

    // The archive: no longer than the record says, then its size, hash and own signature.
    if (!transfer_join_url(base.c_str(), (std::string("/") + record.archive).c_str(), url, sizeof url)) {
        snprintf(reason, reason_size, "the record's archive path is too long");
        return SELF_UPDATE_NOT_PROVEN;
    }
    // A launcher in a new folder has no ddata yet: the download's folder is made first.
    if (platform_make_directory(SELF_UPDATE_DOWNLOAD_FOLDER) == PLATFORM_FAILED) {
        platform_error_text(cause, sizeof cause);
        snprintf(reason, reason_size, "cannot make %s: %s", SELF_UPDATE_DOWNLOAD_FOLDER, cause);
        return SELF_UPDATE_NOT_APPLIED;
    }
    transfer_options options = {};
    options.max_body = record.size;
    fetch_context download = {request, std::string(), 0};
    options.context = &download;
    options.cancelled = fetch_cancelled;
    transfer_result result = {};
    if (!transfer_get_to_file(url, SELF_UPDATE_DOWNLOAD, &options, &result) || result.outcome != TRANSFER_OK) {
        snprintf(reason, reason_size, "%s: %s", url, result.reason[0] ? result.reason : "no answer");
        return SELF_UPDATE_NO_ANSWER;
    }
    if (!record_archive_file_matches(SELF_UPDATE_DOWNLOAD, &record, cause, sizeof cause) ||
        !release_verify_archive_of(SELF_UPDATE_DOWNLOAD, &record.signed_by, LAUNCHER_APP_NAME, &record.version, cause,
                                   sizeof cause)) {
        remove(SELF_UPDATE_DOWNLOAD);
        snprintf(reason, reason_size, "the launcher release is not the maker's: %s", cause);
        return SELF_UPDATE_NOT_PROVEN;
    }
    int applied = self_update_apply(SELF_UPDATE_DOWNLOAD, record.version, reason, reason_size);
    remove(SELF_UPDATE_DOWNLOAD);
    if (applied == SELF_UPDATE_APPLIED || applied == SELF_UPDATE_ALREADY)
        return SELF_UPDATE_WAITING;
    return SELF_UPDATE_NOT_APPLIED;
}

version_record self_update_running_version()
{
    version_record version;
    if (!version_parse(QUORVANE_VERSION, &version))
        version = version_record{0, 0, 0};
    return version;
}

// ---- Off the frame ------------------------------------------------------------------------

static struct {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stop;
    std::atomic<bool> cancel{false};
    std::string server_base;
    release_public_key built_in;
    bool waiting;               // a newer launcher is applied and waits for the next start
    version_record waiting_version;
    std::string failure;        // why the last offered launcher release was not applied ("" when none failed)
} worker;

static bool worker_cancelled(void*)
{
    return worker.cancel.load();
}

static void worker_run()
{
    std::unique_lock<std::mutex> hold(worker.lock);
    while (!worker.stop) {
        hold.unlock();
        self_update_fetch_request request = {};
        request.server_base = worker.server_base.c_str();
        request.running = self_update_running_version();
        request.built_in = &worker.built_in;
        request.trust_path = DATA_TRUST_FILE;
        request.cancelled = worker_cancelled;
        version_record found = {0, 0, 0};
        char reason[512] = "";
        // Two launchers in one folder take turns at the launcher's own files: the
        // one that finds them held skips this round and tries again at the next.
        int result = SELF_UPDATE_UP_TO_DATE;
        if (folder_lock_take(FOLDER_LOCK_LAUNCHER, 0)) {
            result = self_update_fetch(&request, &found, reason, sizeof reason);
            folder_lock_release(FOLDER_LOCK_LAUNCHER);
        } else {
            log_info("launcher update: %s; trying again at the next check", FOLDER_LOCK_BUSY_TEXT);
        }
        bool failed = result != SELF_UPDATE_UP_TO_DATE && result != SELF_UPDATE_WAITING;
        if (failed)
            log_warn("launcher update: %s", reason);
        // The user hears of failures that concern a release: a refused record or
        // archive, a download or an install that did not finish. A record that
        // cannot be fetched (offline, or a maker who publishes no launcher
        // releases) is no news for the window.
        bool offered = version_compare(found, version_record{0, 0, 0}) > 0;
        bool shown = failed && (result != SELF_UPDATE_NO_ANSWER || offered);
        version_record waiting;
        bool pending = self_update_pending(request.running, &waiting);
        hold.lock();
        worker.waiting = pending;
        worker.waiting_version = waiting;
        if (shown)
            worker.failure = reason;
        else if (!failed)
            worker.failure.clear();
        worker.wake.wait_for(hold, std::chrono::seconds(SELF_UPDATE_CHECK_INTERVAL_SECONDS),
                             [] { return worker.stop; });
    }
}

void self_update_worker_start(const char* server_base, const release_public_key* built_in)
{
    if (worker.thread.joinable())
        return;
    worker.stop = false;
    worker.cancel = false;
    worker.server_base = server_base;
    worker.built_in = *built_in;
    worker.thread = std::thread(worker_run);
}

void self_update_worker_stop()
{
    if (!worker.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.stop = true;
    }
    worker.cancel = true;
    worker.wake.notify_all();
    worker.thread.join();
}

bool self_update_worker_waiting(version_record* version)
{
    std::lock_guard<std::mutex> hold(worker.lock);
    if (worker.waiting)
        *version = worker.waiting_version;
    return worker.waiting;
}

bool self_update_worker_failure(char* reason, size_t reason_size)
{
    std::lock_guard<std::mutex> hold(worker.lock);
    if (worker.failure.empty())
        return false;
    snprintf(reason, reason_size, "%s", worker.failure.c_str());
    return true;
}
