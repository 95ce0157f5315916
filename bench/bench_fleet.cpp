// A fleet of launchers in one process, for bench_fleet.sh: each launcher has its
// own folder (record, signature, validators, trust state with its own install
// identity, installed version) and runs the update job's real version check
// (update_job_check) on the schedule that update_pace gives it, against one
// update server. A pool of threads takes whichever launcher is due next.
//
// Time runs SCALE times faster than the wall clock: every launcher's clock (the
// one its pace reads) is the wall clock since the start times SCALE, so that a
// rule of one second waits 1/SCALE s. What the server says in its replies
// (max-age, Retry-After) is read in the same scaled seconds.
//
//   bench_fleet SERVER_URL PUBLIC_KEY_FILE FLEET_DIR LAUNCHERS SCALE END OUT_PREFIX [options]
//     --threads T             the pool (default 32)
//     --spread S              first checks spread evenly over S scaled seconds (default 60)
//     --control PROGRAM       run as `PROGRAM ACTION` for each --at, on its own thread
//     --at T:ACTION           ... at T scaled seconds
//     --download VERSION      a launcher offered this version downloads it once (update_job_fetch)
//                             and records it as installed
//   Writes OUT_PREFIX.clock (the wall clock at scaled time 0 and the scale),
//   .events (scaled time, action, and when it ended), .seen (scaled time,
//   launcher, the latest version it knows and whether it is offered, at each
//   change), .bins (per scaled second: checks started, their outcomes, the
//   schedule's lag, downloads).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "release_signature.h"
#include "transfer.h"
#include "update_job.h"
#include "update_pace.h"
#include "version_record.h"

// ---- The fleet -----------------------------------------------------------------------------

struct launcher {
    std::string record, signature, validators, trust, installed, archive;
    update_job_files files;
    update_job_context context;
    update_job_status status;
    update_pace pace;
    version_record known;  // what the last check left, to log changes
    bool offered;
    bool downloaded;
};

struct bin {
    std::atomic<int> checks{0}, accepted{0}, refused{0}, no_answer{0}, downloads{0}, download_failures{0};
    std::atomic<long long> lag_us_sum{0}, lag_us_max{0};
};

struct fleet_state {
    std::vector<launcher> launchers;
    double scale;
    double end;
    std::chrono::steady_clock::time_point start;
    // Due launchers, earliest first: (scaled time, index).
    std::priority_queue<std::pair<double, int>, std::vector<std::pair<double, int>>, std::greater<>> due;
    std::deque<std::pair<double, int>> ready;  // due now, for the pool
    std::mutex lock;                           // guards due, ready, stopping, seen_file
    std::condition_variable changed;           // due has a new earliest, or stopping
    std::condition_variable ready_changed;
    bool stopping;
    std::unique_ptr<bin[]> bins;
    int bin_count;
    FILE* seen_file;
    bool download_set;
    version_record download_version;
    release_public_key key;
};

static fleet_state fleet;

static double scaled_now()
{
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - fleet.start;
    return since.count() * fleet.scale;
}

static std::chrono::steady_clock::time_point wall_time_of(double scaled)
{
    auto offset = std::chrono::duration<double>(scaled / fleet.scale);
    return fleet.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset);
}

static bin* bin_at(double scaled)
{
    int index = (int)scaled;
    if (index < 0) index = 0;
    if (index >= fleet.bin_count) index = fleet.bin_count - 1;
    return &fleet.bins[index];
}

static bool write_text(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}

static bool set_up_launcher(launcher* l, const std::string& folder, const char* server)
{
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    l->record = folder + "/version.json";
    l->signature = folder + "/version.json.minisig";
    l->validators = folder + "/version.validators";
    l->trust = folder + "/trust";
    l->installed = folder + "/current_version.json";
    l->archive = folder + "/out.zip";
    // Every launcher starts with 1.0.0 installed and nothing else known.
    if (!write_text(l->installed, "{\"version\":\"1.0.0\"}\n")) return false;
    l->files = update_job_files{l->record.c_str(),
                                l->signature.c_str(),
                                l->validators.c_str(),
                                l->trust.c_str(),
                                l->installed.c_str(),
                                l->archive.c_str(),
                                nullptr,
                                nullptr,  // no freshness statement kept: the fleet's site has no freshness key
                                nullptr};
    l->context = update_job_context{};
    l->context.server = server;
    l->context.channel = "stable";
    l->context.app = "Vintrel";
    l->context.files = &l->files;
    l->context.key = &fleet.key;
    l->context.discard_archive = true;
    l->status = update_job_status{};
    update_pace_init(&l->pace);
    l->known = {0, 0, 0};
    l->offered = false;
    l->downloaded = false;
    return true;
}

// ---- One launcher's turn -------------------------------------------------------------------

static void note_seen(int index, launcher* l, double when)
{
    bool offered = !l->status.withheld && version_compare(l->status.latest, l->status.installed) > 0;
    if (version_compare(l->status.latest, l->known) == 0 && offered == l->offered) return;
    l->known = l->status.latest;
    l->offered = offered;
    char text[VERSION_TEXT_BYTES];
    version_format(l->status.latest, text, sizeof text);
    std::lock_guard<std::mutex> hold(fleet.lock);
    fprintf(fleet.seen_file, "%.3f %d %s %d\n", when, index, text, offered ? 1 : 0);
}

// A launcher offered the version asked for downloads it once, as a user who
// presses the update button would, and records it as installed.
static void maybe_download(launcher* l, double when)
{
    if (!fleet.download_set || l->downloaded || !l->offered ||
        version_compare(l->status.latest, fleet.download_version) != 0)
        return;
    l->downloaded = true;
    signed_record record;
    update_job_status status = l->status;
    if (update_job_fetch(&l->context, &status, &record)) {
        bin_at(when)->downloads++;
        char text[VERSION_TEXT_BYTES];
        version_format(record.version, text, sizeof text);
        write_text(l->installed, std::string("{\"version\":\"") + text + "\"}\n");
        remove(l->archive.c_str());
    } else {
        bin_at(when)->download_failures++;
    }
}

static void run_turn(int index, std::mt19937_64* random, double due)
{
    launcher* l = &fleet.launchers[(size_t)index];
    const double started = scaled_now();
    bin* b = bin_at(started);
    b->checks++;
    long long lag_us = (long long)((started - due) / fleet.scale * 1e6);
    if (lag_us < 0) lag_us = 0;
    b->lag_us_sum += lag_us;
    long long seen_max = b->lag_us_max.load();
    while (lag_us > seen_max && !b->lag_us_max.compare_exchange_weak(seen_max, lag_us)) {}
    int outcome = update_job_check(&l->context, &l->status);
    if (outcome == UPDATE_CHECK_ACCEPTED) b->accepted++;
    if (outcome == UPDATE_CHECK_REFUSED) b->refused++;
    if (outcome == UPDATE_CHECK_NO_ANSWER) b->no_answer++;
    const double finished = scaled_now();
    note_seen(index, l, finished);
    maybe_download(l, finished);
    double random01 = std::uniform_real_distribution<double>(0.0, 1.0)(*random);
    double next = update_pace_after_check(&l->pace, outcome, &l->status, started, random01);
    std::lock_guard<std::mutex> hold(fleet.lock);
    bool earliest = fleet.due.empty() || next < fleet.due.top().first;
    fleet.due.push({next, index});
    if (earliest) fleet.changed.notify_all();
}

// Hands each launcher to the pool when it is due: one thread waits for the
// clock, so that the pool is not woken all at once for every turn.
static void dispatcher()
{
    std::unique_lock<std::mutex> hold(fleet.lock);
    while (!fleet.stopping) {
        if (fleet.due.empty()) {
            fleet.changed.wait(hold);
            continue;
        }
        auto next = fleet.due.top();
        if (next.first > scaled_now()) {
            fleet.changed.wait_until(hold, wall_time_of(next.first));
            continue;
        }
        fleet.due.pop();
        fleet.ready.push_back(next);
        fleet.ready_changed.notify_one();
    }
}

static void worker(unsigned seed)
{
    std::mt19937_64 random(seed);
    std::unique_lock<std::mutex> hold(fleet.lock);
    for (;;) {
        if (fleet.stopping) return;
        if (fleet.ready.empty()) {
            fleet.ready_changed.wait(hold);
            continue;
        }
        auto next = fleet.ready.front();
        fleet.ready.pop_front();
        hold.unlock();
        run_turn(next.second, &random, next.first);
        hold.lock();
    }
}

// ---- Events --------------------------------------------------------------------------------

struct event {
    double at;
    std::string action;
};

static void run_events(const std::string& control, const std::vector<event>& events, FILE* log)
{
    for (const event& e : events) {
        std::this_thread::sleep_until(wall_time_of(e.at));
        double began = scaled_now();
        std::string command = control + " " + e.action;
        int status = system(command.c_str());
        fprintf(log, "%.3f %s %.3f %d\n", began, e.action.c_str(), scaled_now(), status);
        fflush(log);
    }
}

// ---- Main ----------------------------------------------------------------------------------

static int usage()
{
    fprintf(stderr, "usage: bench_fleet SERVER_URL PUBLIC_KEY_FILE FLEET_DIR LAUNCHERS SCALE END OUT_PREFIX "
                    "[--threads T] [--spread S] [--control PROGRAM] [--at T:ACTION]... [--download VERSION]\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 8) return usage();
    const char* server = argv[1];
    const std::string folder = argv[3];
    const int count = atoi(argv[4]);
    fleet.scale = atof(argv[5]);
    fleet.end = atof(argv[6]);
    const std::string out = argv[7];
    int threads = 32;
    double spread = 60.0;
    std::string control;
    std::vector<event> events;
    for (int i = 8; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--threads") {
            threads = atoi(value.c_str());
        } else if (option == "--spread") {
            spread = atof(value.c_str());
        } else if (option == "--control") {
            control = value;
        } else if (option == "--at") {
            size_t colon = value.find(':');
            if (colon == std::string::npos) return usage();
            events.push_back({atof(value.substr(0, colon).c_str()), value.substr(colon + 1)});
            if (events.back().at >= fleet.end) events.pop_back();
        } else if (option == "--download") {
            if (!version_parse(value.c_str(), &fleet.download_version)) return usage();
            fleet.download_set = true;
        } else {
            return usage();
        }
    }
    if (count < 1 || fleet.scale <= 0 || fleet.end <= 0 || threads < 1 || (!events.empty() && control.empty()))
        return usage();
    std::sort(events.begin(), events.end(), [](const event& a, const event& b) { return a.at < b.at; });

    char reason[256];
    if (!release_read_public_key_file(argv[2], &fleet.key, reason, sizeof reason)) {
        fprintf(stderr, "bench_fleet: %s\n", reason);
        return 2;
    }
    // Thousands of launchers: only what goes wrong is worth a line.
    log_set_level(LOG_ERROR);
    log_use_level_setting(nullptr);
    if (!transfer_init()) return 2;

    fleet.launchers.resize((size_t)count);
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/L%05d", i);
        if (!set_up_launcher(&fleet.launchers[(size_t)i], folder + name, server)) {
            fprintf(stderr, "bench_fleet: cannot set up %s%s\n", folder.c_str(), name);
            return 2;
        }
    }
    fleet.bin_count = (int)fleet.end + 2;
    fleet.bins.reset(new bin[(size_t)fleet.bin_count]);
    fleet.seen_file = fopen((out + ".seen").c_str(), "w");
    FILE* events_file = fopen((out + ".events").c_str(), "w");
    FILE* clock_file = fopen((out + ".clock").c_str(), "w");
    if (fleet.seen_file == nullptr || events_file == nullptr || clock_file == nullptr) {
        fprintf(stderr, "bench_fleet: cannot write %s.*\n", out.c_str());
        return 2;
    }

    // The first checks spread evenly, as a fleet's launchers open at any time.
    std::mt19937_64 random(20261217);
    for (int i = 0; i < count; i++) {
        double first = spread * std::uniform_real_distribution<double>(0.0, 1.0)(random);
        fleet.due.push({first, i});
    }
    fleet.start = std::chrono::steady_clock::now();
    double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    fprintf(clock_file, "%.6f %.6f\n", epoch, fleet.scale);
    fclose(clock_file);

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(worker, 1000u + (unsigned)i);
    std::thread dispatch(dispatcher);
    std::thread events_thread(run_events, control, events, events_file);
    std::this_thread::sleep_until(wall_time_of(fleet.end));
    {
        std::lock_guard<std::mutex> hold(fleet.lock);
        fleet.stopping = true;
        fleet.changed.notify_all();
        fleet.ready_changed.notify_all();
    }
    dispatch.join();
    for (std::thread& t : pool) t.join();
    events_thread.join();
    fclose(events_file);
    fclose(fleet.seen_file);

    FILE* bins_file = fopen((out + ".bins").c_str(), "w");
    if (bins_file == nullptr) return 2;
    fprintf(bins_file,
            "# second checks accepted refused no_answer lag_mean_ms lag_max_ms downloads download_failures\n");
    for (int i = 0; i < fleet.bin_count; i++) {
        const bin& b = fleet.bins[(size_t)i];
        int checks = b.checks.load();
        fprintf(bins_file, "%d %d %d %d %d %.2f %.2f %d %d\n", i, checks, b.accepted.load(), b.refused.load(),
                b.no_answer.load(), checks > 0 ? (double)b.lag_us_sum.load() / checks / 1000.0 : 0.0,
                (double)b.lag_us_max.load() / 1000.0, b.downloads.load(), b.download_failures.load());
    }
    fclose(bins_file);
    transfer_shutdown();
    return 0;
}
