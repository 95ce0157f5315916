// The launcher's own update: the worker, and its pass through the update job;
// see self_update_worker.h.
#include "self_update_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "folder_lock.h"
#include "launcher_versions.h"
#include "log.h"
#include "monotonic_clock.h"
#include "quorvane_config.h"
#include "self_update.h"
#include "signed_record.h"
#include "update_job.h"

const update_job_files self_update_job_files = {
    DATA_LAUNCHER_RECORD_FILE,
    DATA_LAUNCHER_SIGNATURE_FILE,
    DATA_LAUNCHER_VALIDATORS_FILE,
    DATA_LAUNCHER_TRUST_FILE,
    nullptr,
    DATA_LAUNCHER_DOWNLOAD_FILE,
    nullptr,
    DATA_LAUNCHER_FRESHNESS_FILE,
    DATA_LAUNCHER_FRESHNESS_VALIDATORS_FILE,
};

// ---- One pass ---------------------------------------------------------------------------

static bool pass_cancelled(void* context)
{
    const self_update_fetch_request* request = static_cast<const self_update_fetch_request*>(context);
    return request->cancelled != nullptr && request->cancelled(request->context);
}

static void pass_progress(void* context, const update_job_status* status)
{
    const self_update_fetch_request* request = static_cast<const self_update_fetch_request*>(context);
    if (request->progress != nullptr) request->progress(request->context, status);
}

// The user's channel as Vintrel's checks read it: a name that is no channel name is the default.
static const char* channel_of(const self_update_fetch_request* request)
{
    char location[RECORD_PATH_BYTES];
    if (request->channel == nullptr || request->channel[0] == '\0') return RECORD_DEFAULT_CHANNEL;
    if (!record_location(request->channel, location, sizeof location)) {
        log_info("launcher update: \"%.40s\" is no channel name; the default channel is read", request->channel);
        return RECORD_DEFAULT_CHANNEL;
    }
    return request->channel;
}

int self_update_fetch(const self_update_fetch_request* request, version_record* found, char* reason, size_t reason_size)
{
    const std::string base = std::string(request->server_base) + "/" + SELF_UPDATE_SITE_FOLDER;
    update_job_context job = {};
    job.server = base.c_str();
    job.keys_server = request->server_base;
    job.channel = channel_of(request);
    job.app = LAUNCHER_APP_NAME;
    // Its requests name the launcher and Vintrel's installed version, as the app's do.
    job.agent_product = "QuorvaneLauncher/" QUORVANE_VERSION;
    job.agent_installed = DATA_INSTALLED_FILE;
    job.files = &self_update_job_files;
    job.key = request->built_in;
    job.cancelled = pass_cancelled;
    job.progress = pass_progress;
    job.context = const_cast<self_update_fetch_request*>(request);
    // Only a release newer than the running launcher is offered.
    update_job_status status = {};
    status.installed = request->running;
    status.total = -1;

    const double started = monotonic_seconds();
    int checked = update_job_check(&job, &status);
    if (request->pace != nullptr) {
        static thread_local std::minstd_rand jitter{(unsigned)std::random_device{}()};
        update_pace_after_check(request->pace, checked, &status, started,
                                std::uniform_real_distribution<double>(0.0, 1.0)(jitter));
    }
    if (checked == UPDATE_CHECK_CANCELLED) {
        snprintf(reason, reason_size, "cancelled");
        return SELF_UPDATE_CANCELLED;
    }
    if (checked == UPDATE_CHECK_NO_ANSWER) {
        snprintf(reason, reason_size, "launcher update information: %s",
                 status.offline_reason[0] != '\0' ? status.offline_reason : "no answer");
        return SELF_UPDATE_NO_ANSWER;
    }
    if (checked == UPDATE_CHECK_REFUSED) {
        snprintf(reason, reason_size, "launcher update information refused: %s", status.offline_reason);
        return SELF_UPDATE_NOT_PROVEN;
    }
    *found = status.latest;
    char cause[320];
    launcher_versions state;
    if (launcher_versions_read(&state, cause, sizeof cause)) {
        // A version rolled back after crashes is never taken again; one applied
        // already (or a newer one) waits for the next start.
        if (launcher_version_refused(&state, status.latest)) return SELF_UPDATE_UP_TO_DATE;
        if (state.has_current && version_compare(state.current, status.latest) >= 0)
            return version_compare(state.current, request->running) > 0 ? SELF_UPDATE_WAITING : SELF_UPDATE_UP_TO_DATE;
    }
    if (status.withheld) return SELF_UPDATE_UP_TO_DATE;

    // The archive: downloaded (resumed, or as a delta of one kept), hashed as
    // it comes and proven by the record's size, hash and its own signature.
    signed_record record;
    if (!update_job_fetch(&job, &status, &record)) {
        if (pass_cancelled(job.context)) {
            snprintf(reason, reason_size, "cancelled");
            return SELF_UPDATE_CANCELLED;
        }
        if (status.release_refused) {
            snprintf(reason, reason_size, "the launcher release is not the maker's: %s", status.failure);
            return SELF_UPDATE_NOT_PROVEN;
        }
        snprintf(reason, reason_size, "launcher release download: %s", status.failure);
        return SELF_UPDATE_NO_ANSWER;
    }
    // The proven archive goes into a folder of its own; its size says nothing more.
    status.activity = VERSION_INSTALLING;
    pass_progress(job.context, &status);
    int applied = self_update_apply(SELF_UPDATE_DOWNLOAD, record.version, reason, reason_size, request->cancelled,
                                    request->context);
    // A stopped or failed apply keeps the proven archive: the next check's
    // download takes every entry from it.
    if (applied == SELF_UPDATE_STOPPED) return SELF_UPDATE_CANCELLED;
    if (applied != SELF_UPDATE_FAILED && remove(SELF_UPDATE_DOWNLOAD) != 0)
        log_info("launcher update: cannot remove %s", SELF_UPDATE_DOWNLOAD);
    if (applied == SELF_UPDATE_APPLIED || applied == SELF_UPDATE_ALREADY) return SELF_UPDATE_WAITING;
    return SELF_UPDATE_NOT_APPLIED;
}

version_record self_update_running_version()
{
    version_record version;
    if (!version_parse(QUORVANE_VERSION, &version)) version = version_record{0, 0, 0};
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
    std::string channel;
    release_public_key built_in;
    bool waiting;  // a newer launcher is applied and waits for the next start
    version_record waiting_version;
    std::string failure;  // why the last offered launcher release was not applied ("" when none failed)
    // What the pass under way is doing, for the window: a version_activity
    // (VERSION_IDLE between passes) and the download's bytes, of total (-1: not known).
    int activity;
    long long received, total;
} worker;

static bool worker_cancelled(void*)
{
    return worker.cancel.load();
}

// The job's reports, handed to the frame (self_update_worker_progress).
static void worker_progress(void*, const update_job_status* status)
{
    std::lock_guard<std::mutex> hold(worker.lock);
    worker.activity = status->activity;
    worker.received = status->received;
    worker.total = status->total;
}

static void worker_run()
{
    update_pace pace;
    update_pace_init(&pace);
    std::unique_lock<std::mutex> hold(worker.lock);
    while (!worker.stop) {
        hold.unlock();
        self_update_fetch_request request = {};
        request.server_base = worker.server_base.c_str();
        request.channel = worker.channel.c_str();
        request.running = self_update_running_version();
        request.built_in = &worker.built_in;
        request.cancelled = worker_cancelled;
        request.progress = worker_progress;
        request.pace = &pace;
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
        // A pass cancelled by the stop is no failure: the next start goes on from it.
        bool failed =
            result != SELF_UPDATE_UP_TO_DATE && result != SELF_UPDATE_WAITING && result != SELF_UPDATE_CANCELLED;
        if (failed) log_warn("launcher update: %s", reason);
        // The user hears of failures that concern a release: a refused record or
        // archive, a download or an install that did not finish. A record that
        // cannot be fetched (offline, or a maker who publishes no launcher
        // releases) is no news for the window.
        bool offered = version_compare(found, version_record{0, 0, 0}) > 0;
        bool shown = failed && (result != SELF_UPDATE_NO_ANSWER || offered);
        version_record waiting;
        bool pending = self_update_pending(request.running, &waiting);
        hold.lock();
        worker.activity = VERSION_IDLE;
        worker.waiting = pending;
        worker.waiting_version = waiting;
        if (shown)
            worker.failure = reason;
        else if (!failed)
            worker.failure.clear();
        // Once an hour, or later when the server's reply asked for that.
        double wait = std::max((double)SELF_UPDATE_CHECK_INTERVAL_SECONDS, pace.next_check - monotonic_seconds());
        if (wait > SELF_UPDATE_CHECK_INTERVAL_SECONDS)
            log_info("launcher update: next check in %.0f s, as the update server asked", wait);
        worker.wake.wait_for(hold, std::chrono::duration<double>(wait), [] { return worker.stop; });
    }
}

void self_update_worker_start(const char* server_base, const char* channel, const release_public_key* built_in)
{
    if (worker.thread.joinable()) return;
    worker.stop = false;
    worker.cancel = false;
    worker.server_base = server_base;
    worker.channel = channel != nullptr ? channel : "";
    worker.built_in = *built_in;
    worker.activity = VERSION_IDLE;
    worker.thread = std::thread(worker_run);
}

void self_update_worker_stop()
{
    if (!worker.thread.joinable()) return;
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
    if (worker.waiting) *version = worker.waiting_version;
    return worker.waiting;
}

bool self_update_worker_failure(char* reason, size_t reason_size)
{
    std::lock_guard<std::mutex> hold(worker.lock);
    if (worker.failure.empty()) return false;
    snprintf(reason, reason_size, "%s", worker.failure.c_str());
    return true;
}

void self_update_worker_progress(int* activity, long long* received, long long* total)
{
    std::lock_guard<std::mutex> hold(worker.lock);
    *activity = worker.activity;
    *received = worker.received;
    *total = worker.total;
}
