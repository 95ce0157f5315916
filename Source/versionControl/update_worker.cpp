// Version check and update of the managed application: the worker that runs
// the update job (update_job.h) off the frame, the settings it hands each job,
// the pacing of the checks and the snapshot the frame reads. Its entry
// points are declared in versionControl.h.
#include "versionControl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "folder_lock.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"
#include "quorvane_config.h"
#include "settings.h"
#include "signed_record.h"
#include "transfer.h"
#include "update_download.h"
#include "update_pace.h"
#include "update_step.h"

static const char server_variable[] = "QUORVANE_UPDATE_SERVER";

// The slowest average a release download may keep unless told otherwise: a
// 30 MiB release may take 17 minutes, where a 1 Mbit/s line needs 4; a server
// that trickles at 2 KB/s, just above the transport's low-speed floor, is
// given up on then rather than after 4 hours.
static const long long default_min_download_rate = 32 * 1024;
static const int default_download_grace_seconds = 60;
// Larger settings are taken for mistakes: a terabyte a second, a day of grace.
static const long long max_download_rate = 1LL << 40;
static const long long max_download_grace_seconds = 24 * 3600;

// ---- Module state ---------------------------------------------------------------

struct version_control_state {
    // The frame and the worker meet here, under lock.
    std::mutex lock;  // guards everything in this group
    std::condition_variable wake;
    bool running;  // the worker thread exists
    bool quitting;
    bool update_requested;
    bool update_cancelled;               // the update shown was cancelled: it shows as idle while it winds down
    bool installing;                     // the install has committed: a cancel changes nothing
    char server_setting[300];            // version_control_set_update_server's text, "" for none
    char channel[RECORD_CHANNEL_BYTES];  // version_control_set_channel's name, "" for the default
    char agent_product[80];              // version_control_set_agent_product's token, "" for the launcher's
    bool discard_archive;                // version_control_set_keep_archive(false)
    long long min_download_rate = default_min_download_rate;      // bytes a second; 0: no bound
    int download_grace_seconds = default_download_grace_seconds;  // ... on top of which this is allowed
    release_public_key key;                                       // the key trusted before the trust file names any
    bool key_chosen;                                              // set from the build setting or by the setter
    bool key_usable;
    long long pane_seen_ms;  // the frame's last call, on the monotonic clock
    version_snapshot published;

    std::thread thread;  // started and joined by the caller's thread only
    // The running job should stop: a cancel, an update asked for, the end.
    std::atomic<bool> cancel_requested;

    // What the jobs know and when the next check is due. Written only by whoever
    // runs the jobs: the worker while it runs, the caller of version_control otherwise.
    update_job_status status;
    update_pace pace{0.0, 1.0, 0.0};  // when the next check is due, on clock()
    long long busy_until_wall;        // pace.busy_until on the wall clock (time_t), 0 when the server is not busy
    double (*clock)();                // null: the program's monotonic clock
    std::minstd_rand jitter{(unsigned)std::random_device{}()};  // spreads the waits after failed checks
    // The hand-over of progress, likewise the job runner's: what was last
    // published, when, and whether a later report is held back.
    update_job_status shown;
    double shown_at;  // monotonic seconds
    bool progress_held;
    // Another launcher held the folder at the last check or update (published
    // as the snapshot's busy), and the recovery at the start was left to it.
    std::atomic<bool> folder_busy;
    std::atomic<bool> recovery_pending;
    // The cost of the update offered (update_download_cost), planned once per
    // version: for cost_version when cost_planned. Under lock, written by the job runner.
    bool cost_planned;
    version_record cost_version;
    long long update_cost = -1;
};

static version_control_state vc;

// ---- Settings ------------------------------------------------------------------------

static double now()
{
    return vc.clock != nullptr ? vc.clock() : monotonic_seconds();
}

void version_control_set_clock(double (*clock)())
{
    vc.clock = clock;
}

bool version_control_set_public_key(const char* base64_line)
{
    release_public_key key;
    if (!release_decode_public_key(base64_line, &key)) {
        log_warn("not a minisign public key, trusted key unchanged: %s", base64_line ? base64_line : "(null)");
        return false;
    }
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.key = key;
    vc.key_chosen = true;
    vc.key_usable = true;
    return true;
}

bool version_control_last_update_installed()
{
    return vc.status.installed_release;
}

void version_control_set_update_server(const char* text)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    snprintf(vc.server_setting, sizeof vc.server_setting, "%s", text != nullptr ? text : "");
}

// The text of version_control_set_update_server when one is set, the
// environment variable when it is set and well formed, the build setting otherwise.
static void choose_update_server(char* base, size_t size)
{
    char setting[sizeof vc.server_setting];
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        snprintf(setting, sizeof setting, "%s", vc.server_setting);
    }
    const char* chosen = setting[0] != '\0' ? setting : getenv(server_variable);
    if (chosen != nullptr && chosen[0] != '\0') {
        if (transfer_server_url(chosen, base, size)) return;
        log_warn("ignoring malformed %s=\"%s\" (expected https://host[:port][/base], http://..., or a name, "
                 "IPv4 address or [IPv6 address], then :port or nothing), using %s",
                 server_variable, chosen, QUORVANE_UPDATE_SERVER);
    }
    if (transfer_server_url(QUORVANE_UPDATE_SERVER, base, size)) return;
    log_warn("malformed build setting %s=\"%s\", using 127.0.0.1", server_variable, QUORVANE_UPDATE_SERVER);
    transfer_server_url("127.0.0.1", base, size);
}

void version_control_update_server(char* text, size_t size)
{
    char base[TRANSFER_URL_BYTES - 32];
    choose_update_server(base, sizeof base);
    snprintf(text, size, "%s", base);
}

void version_control_set_channel(const char* name)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    if (name == nullptr || name[0] == '\0' || !record_channel_valid(name)) {
        if (name != nullptr && name[0] != '\0')
            log_warn("channel \"%s\" is no channel name ([A-Za-z0-9._-], 1 to 32, not starting with '.'), "
                     "using %s",
                     name, RECORD_DEFAULT_CHANNEL);
        vc.channel[0] = '\0';
        return;
    }
    snprintf(vc.channel, sizeof vc.channel, "%s", name);
}

void version_control_set_agent_product(const char* token)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    snprintf(vc.agent_product, sizeof vc.agent_product, "%s", token != nullptr ? token : "");
}

void version_control_user_agent(char* text, size_t size)
{
    char product[sizeof vc.agent_product];
    char channel[RECORD_CHANNEL_BYTES];
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        snprintf(product, sizeof product, "%s",
                 vc.agent_product[0] != '\0' ? vc.agent_product : "QuorvaneLauncher/" QUORVANE_VERSION);
        snprintf(channel, sizeof channel, "%s", vc.channel[0] != '\0' ? vc.channel : RECORD_DEFAULT_CHANNEL);
    }
    update_job_context context = {};
    context.channel = channel;
    context.app = RELEASE_APP_NAME;
    context.agent_product = product;
    context.files = &update_job_app_files;
    update_user_agent(&context, text, size);
}

void version_control_set_keep_archive(bool keep)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.discard_archive = !keep;
}

void version_control_set_min_download_rate(const char* rate, const char* grace_seconds)
{
    long long bytes = settings_number("min_download_rate", rate, max_download_rate, default_min_download_rate);
    long long grace = settings_number("min_download_rate_grace", grace_seconds, max_download_grace_seconds,
                                      default_download_grace_seconds);
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.min_download_rate = bytes;
    vc.download_grace_seconds = (int)grace;
}

bool version_control_finish_interrupted_install()
{
    if (!folder_lock_take(FOLDER_LOCK_APP, 0)) {
        log_info("recovery at the start: %s; the first check that gets the folder recovers", FOLDER_LOCK_BUSY_TEXT);
        vc.recovery_pending = true;
        return false;
    }
    vc.recovery_pending = false;
    bool finished = update_job_finish_interrupted_install();
    folder_lock_release(FOLDER_LOCK_APP);
    return finished;
}

// The folder's lock for one check or update, without waiting: another launcher
// that holds it is updating this folder, and this one tries again next time.
static bool take_folder(const char* what)
{
    if (!folder_lock_take(FOLDER_LOCK_APP, 0)) {
        if (!vc.folder_busy.exchange(true)) log_info("%s: %s; trying again next time", what, FOLDER_LOCK_BUSY_TEXT);
        return false;
    }
    if (vc.folder_busy.exchange(false)) log_info("%s: the folder is free again", what);
    // A recovery the start left to another launcher happens once the folder is ours.
    if (vc.recovery_pending.exchange(false)) update_job_finish_interrupted_install();
    return true;
}

// ---- The job's context ------------------------------------------------------------------

static void publish_locked();

// Progress is handed to the frame at most once per progress_interval while a
// step only counts on: a download reports every piece and an unpacking every
// entry, thousands a second, and each hand-over takes the lock the frame reads
// the snapshot under. With the worker's priority lowered, a frame that found the
// lock held could wait for the worker to get a core back.
static const double progress_interval = 0.020;  // about one frame at 50-60 Hz

// Whether a report only moves the counters of the step already shown (bytes
// received or reused, entries unpacked), short of the step's end.
static bool only_counts_on(const update_job_status* status)
{
    const update_job_status& shown = vc.shown;
    if (status->activity != shown.activity || status->total != shown.total || status->entries != shown.entries ||
        status->online != shown.online || status->withheld != shown.withheld ||
        status->rollout_withheld != shown.rollout_withheld || status->rollout != shown.rollout ||
        status->installed_release != shown.installed_release || strcmp(status->failure, shown.failure) != 0 ||
        strcmp(status->offline_reason, shown.offline_reason) != 0 || strcmp(status->damage, shown.damage) != 0)
        return false;
    if (status->received == shown.received && status->reused == shown.reused && status->unpacked == shown.unpacked)
        return false;
    bool downloaded = status->total >= 0 && status->received >= status->total;
    bool unpacked = status->entries > 0 && status->unpacked >= status->entries;
    return !downloaded && !unpacked;
}

static void publish_status(const update_job_status* status)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    if (status != &vc.status) vc.status = *status;
    publish_locked();
}

// Asked all the time, also while no data comes: a report held back is handed
// over here once its time has come, so the frame never shows it late for long.
static bool job_cancelled(void*)
{
    if (vc.progress_held && monotonic_seconds() - vc.shown_at >= progress_interval) publish_status(&vc.status);
    return vc.cancel_requested.load();
}

static void job_progress(void*, const update_job_status* status)
{
    if (only_counts_on(status) && monotonic_seconds() - vc.shown_at < progress_interval) {
        // vc.status is the job runner's alone: only the published copy needs the lock.
        if (status != &vc.status) vc.status = *status;
        vc.progress_held = true;
        return;
    }
    publish_status(status);
}

// The hand-over at the commit, under the lock: a cancel that came first wins;
// otherwise the update shows as installing, which offers no Cancel, and every
// cancel from now on is refused, so that none is ever offered and then ignored.
static bool job_begin_installing(void*, const update_job_status* status)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    if (vc.cancel_requested.load()) return false;
    vc.installing = true;
    vc.status = *status;
    publish_locked();
    return true;
}

// What one job is handed: the settings as they are when it starts.
struct job_settings {
    char server[TRANSFER_URL_BYTES - 32];
    char channel[RECORD_CHANNEL_BYTES];
    char agent_product[80];
    release_public_key key;
    bool key_usable;
    bool discard_archive;
    long long min_download_rate;
    int download_grace_seconds;
    update_job_context context;
};

static void prepare_job(job_settings* job)
{
    choose_update_server(job->server, sizeof job->server);
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        snprintf(job->channel, sizeof job->channel, "%s", vc.channel[0] != '\0' ? vc.channel : RECORD_DEFAULT_CHANNEL);
        snprintf(job->agent_product, sizeof job->agent_product, "%s",
                 vc.agent_product[0] != '\0' ? vc.agent_product : "QuorvaneLauncher/" QUORVANE_VERSION);
        if (!vc.key_chosen) {
            vc.key_chosen = true;
            vc.key_usable = release_decode_public_key(QUORVANE_UPDATE_PUBLIC_KEY, &vc.key);
        }
        job->key = vc.key;
        job->key_usable = vc.key_usable;
        job->discard_archive = vc.discard_archive;
        job->min_download_rate = vc.min_download_rate;
        job->download_grace_seconds = vc.download_grace_seconds;
    }
    update_job_context& context = job->context;
    context = update_job_context{};
    context.server = job->server;
    context.channel = job->channel;
    context.app = RELEASE_APP_NAME;
    context.agent_product = job->agent_product;
    context.files = &update_job_app_files;
    context.key = job->key_usable ? &job->key : nullptr;
    context.discard_archive = job->discard_archive;
    context.min_download_rate = job->min_download_rate;
    context.download_grace_ms = job->download_grace_seconds * 1000;
    context.cancelled = job_cancelled;
    context.begin_installing = job_begin_installing;
    context.progress = job_progress;
}

// ---- Check and update, paced ----------------------------------------------------------------

// The next check is due when update_pace says: a second after this one, later
// when the server says its record stays current or asks to be left alone, and
// backing off while it cannot be reached.
static void pace_after_check(int outcome, double started)
{
    double random01 = std::uniform_real_distribution<double>(0.0, 1.0)(vc.jitter);
    update_pace_after_check(&vc.pace, outcome, &vc.status, started, random01);
    long long busy_until = 0;
    if (vc.pace.busy_until > 0.0) {
        // Shown to the user as a time of day.
        busy_until = (long long)time(nullptr) + (long long)(vc.pace.busy_until - now() + 0.5);
        log_info("check: the update server is busy; next check in %.0f s", vc.pace.busy_until - now());
    }
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.busy_until_wall = busy_until;
    publish_locked();
}

// The cost of the update offered, shown before the user asks for it: planned
// once per version (the tail, the central directory and the chunk index: a few
// ranged requests), after the check's result is published, so that a slow or
// failing server never holds that back; -1 is shown until it is known, and
// stays when it cannot be. An update asked for meanwhile stops it, and it is
// planned again after an update that did not install, which may have changed
// the kept archive.
static void preview_update_cost()
{
    const update_job_status& status = vc.status;
    if (!status.online || status.withheld || version_compare(status.latest, status.installed) <= 0) return;
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        if (vc.cost_planned && version_equal(vc.cost_version, status.latest)) return;
    }
    if (!take_folder("update cost")) return;
    job_settings job;
    prepare_job(&job);
    job.context.progress = nullptr;
    job.context.begin_installing = nullptr;
    update_job_status scratch = vc.status;
    signed_record record;
    long long cost = -1;
    bool current = update_current_record(&job.context, &scratch, &record);
    if (current && version_equal(record.version, status.latest)) cost = update_download_cost(&job.context, &record);
    folder_lock_release(FOLDER_LOCK_APP);
    std::lock_guard<std::mutex> hold(vc.lock);
    if (vc.cancel_requested.load()) return;  // what was learnt may be cut short: planned again later
    vc.cost_planned = true;
    vc.cost_version = status.latest;
    vc.update_cost = cost;
    publish_locked();
}

static bool check_version()
{
    if (!(now() > vc.pace.next_check)) return vc.status.online;
    const double started = now();
    vc.pace.next_check = started + 1.0;
    log_trace("check: starting at %.3f s", started);
    if (!take_folder("check")) {
        // Nothing learnt: what is known stays, and the snapshot says why no check ran.
        publish_status(&vc.status);
        return vc.status.online;
    }
    job_settings job;
    prepare_job(&job);
    update_job_status status = vc.status;
    int outcome = update_job_check(&job.context, &status);
    folder_lock_release(FOLDER_LOCK_APP);
    if (outcome == UPDATE_CHECK_CANCELLED) {
        // A check that gave way (to an update, or to the end) learnt nothing:
        // what is known stays, and the next check is due at once.
        update_pace_after_check(&vc.pace, outcome, &status, started, 0.5);
        return vc.status.online;
    }
    vc.status = status;
    pace_after_check(outcome, started);
    preview_update_cost();
    return vc.status.online;
}

// The update's start and outcome, for a support log: what was asked, what came of it.
static void log_update_outcome(const update_job_status* status)
{
    char installed[VERSION_TEXT_BYTES];
    version_format(status->installed, installed, sizeof installed);
    if (status->installed_release)
        log_info("update: done, %s installed", installed);
    else if (strcmp(status->failure, "cancelled") == 0)
        log_info("update: cancelled, %s stays installed", installed);
    else
        log_error("update: failed: %s (%s stays installed)", status->failure[0] != '\0' ? status->failure : "unknown",
                  installed);
}

static bool run_update()
{
    if (take_folder("update")) {
        job_settings job;
        prepare_job(&job);
        char latest[VERSION_TEXT_BYTES];
        version_format(vc.status.latest, latest, sizeof latest);
        log_info("update: started, to %s", latest);
        update_job_update(&job.context, &vc.status);
        folder_lock_release(FOLDER_LOCK_APP);
        log_update_outcome(&vc.status);
    } else {
        vc.status.installed_release = false;
        vc.status.activity = VERSION_IDLE;
        snprintf(vc.status.failure, sizeof vc.status.failure, "%s", FOLDER_LOCK_BUSY_TEXT);
    }
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        vc.installing = false;
        // An update that did not install may have changed the kept archive: the cost is planned again.
        if (!vc.status.installed_release) vc.cost_planned = false;
        publish_locked();
    }
    return vc.status.online;
}

bool version_control(bool update)
{
    return update ? run_update() : check_version();
}

// ---- The worker --------------------------------------------------------------------------
// Checks and updates run on one worker thread, so that no frame ever waits on
// the network, the disk or the proof. The frame asks for work and reads what
// the worker has published; the two meet only under vc.lock.

static void publish_locked()
{
    const update_job_status& status = vc.status;
    vc.shown = status;
    vc.shown_at = monotonic_seconds();
    vc.progress_held = false;
    version_snapshot& out = vc.published;
    out.latest = status.latest;
    out.installed = status.installed;
    out.online = status.online;
    out.withheld = status.withheld;
    out.rollout_withheld = status.rollout_withheld;
    out.rollout = status.rollout;
    memcpy(out.offline_reason, status.offline_reason, sizeof out.offline_reason);
    out.activity = status.activity;
    out.received = status.received;
    out.total = status.total;
    out.reused = status.reused;
    // The cost of an update to latest while one is offered: none once it is installed.
    const bool offered = version_compare(status.latest, status.installed) > 0;
    out.update_cost = offered && vc.cost_planned && version_equal(vc.cost_version, status.latest) ? vc.update_cost : -1;
    out.unpacked = status.unpacked;
    out.entries = status.entries;
    memcpy(out.failure, status.failure, sizeof out.failure);
    memcpy(out.damage, status.damage, sizeof out.damage);
    out.busy = vc.folder_busy;
    out.server_busy_until = vc.busy_until_wall;
    // A cancelled update shows as over from the moment of the cancel, while its
    // files are being removed.
    if (vc.update_cancelled && status.activity != VERSION_IDLE) {
        out.activity = VERSION_IDLE;
        out.received = out.reused = 0;
        out.total = -1;
        out.unpacked = out.entries = 0;
        snprintf(out.failure, sizeof out.failure, "cancelled");
    }
    // An update asked for and not yet begun shows as one starting.
    if (vc.update_requested && out.activity == VERSION_IDLE) {
        out.activity = VERSION_DOWNLOADING;
        out.received = 0;
        out.total = -1;
        out.failure[0] = '\0';
    }
}

// Checks run while the frame keeps asking (the pane shows); an update runs
// when the frame has asked for one.
static void worker_main()
{
    // The frame comes first: the download, the hash and the unpacking wait for
    // the cores while it draws. Threads started from here (the hasher, the
    // resolver) inherit this on Linux.
    if (!platform_lower_thread_priority())
        log_warn("worker: its priority could not be lowered; it runs at the frame's");
    std::unique_lock<std::mutex> hold(vc.lock);
    while (!vc.quitting) {
        bool pane_showing = monotonic_ms() - vc.pane_seen_ms < 1500;
        if (vc.update_requested) {
            vc.update_requested = false;
            vc.update_cancelled = false;
            vc.cancel_requested = false;
            hold.unlock();
            run_update();
            hold.lock();
        } else if (pane_showing && now() > vc.pace.next_check) {
            vc.cancel_requested = false;
            hold.unlock();
            check_version();
            hold.lock();
        } else {
            vc.wake.wait_for(hold, std::chrono::milliseconds(50));
            continue;
        }
        publish_locked();
    }
}

// The worker's life: start and stop undo each other, and each is called with
// the lock not held. The transport is the caller's: it is set up before the
// worker starts and ended after every worker stopped (launcher_app.cpp).
static void worker_start()
{
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.quitting = false;
    vc.running = true;
    vc.thread = std::thread(worker_main);
}

static void worker_stop()
{
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        vc.quitting = true;
        vc.update_requested = false;
        vc.cancel_requested = true;
        vc.wake.notify_all();
    }
    vc.thread.join();
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        vc.running = false;
        vc.cancel_requested = false;
    }
}

bool version_control_request(bool update)
{
    bool running;
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        running = vc.running;
    }
    if (!running) worker_start();
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.pane_seen_ms = monotonic_ms();
    if (update && vc.published.activity == VERSION_IDLE) {
        vc.update_requested = true;
        // A check in flight gives way; the update reads the version it offers.
        vc.cancel_requested = true;
        vc.published.activity = VERSION_DOWNLOADING;
        vc.published.received = 0;
        vc.published.total = -1;
        vc.published.failure[0] = '\0';
        vc.wake.notify_all();
    }
    return vc.published.online;
}

void version_control_snapshot(version_snapshot* snapshot)
{
    std::lock_guard<std::mutex> hold(vc.lock);
    *snapshot = vc.published;
    // Nothing is planned before the first check is published.
    if (!vc.cost_planned) snapshot->update_cost = -1;
}

void version_control_cancel()
{
    std::lock_guard<std::mutex> hold(vc.lock);
    if (vc.installing) {
        log_info("cancel refused: the release is being installed and goes in whole");
        return;
    }
    vc.update_requested = false;
    vc.cancel_requested = true;
    // The frame shows the update over at once, whether it had begun or was only asked for.
    if (vc.published.activity != VERSION_IDLE) {
        vc.update_cancelled = true;
        version_snapshot& out = vc.published;
        out.activity = VERSION_IDLE;
        out.received = 0;
        out.total = -1;
        out.unpacked = out.entries = 0;
        snprintf(out.failure, sizeof out.failure, "cancelled");
    }
}

void version_control_stop()
{
    bool running;
    {
        std::lock_guard<std::mutex> hold(vc.lock);
        running = vc.running;
    }
    if (running) worker_stop();
}

void version_control_reset()
{
    version_control_stop();
    vc.status = update_job_status{};
    vc.status.total = -1;
    vc.shown = vc.status;
    vc.progress_held = false;
    update_pace_init(&vc.pace);
    vc.folder_busy = false;
    vc.recovery_pending = false;
    std::lock_guard<std::mutex> hold(vc.lock);
    vc.key_chosen = vc.key_usable = false;
    vc.published = version_snapshot{};
    vc.busy_until_wall = 0;
    vc.cost_planned = false;
    vc.update_cost = -1;
    vc.published.update_cost = -1;
    vc.pane_seen_ms = 0;
    vc.update_cancelled = false;
    vc.installing = false;
    vc.server_setting[0] = '\0';
    vc.channel[0] = '\0';
    vc.agent_product[0] = '\0';
    vc.discard_archive = false;
    vc.min_download_rate = default_min_download_rate;
    vc.download_grace_seconds = default_download_grace_seconds;
}
