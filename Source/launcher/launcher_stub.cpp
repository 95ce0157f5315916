// The launcher's stub: the small program that the setup program and the
// package install under the launcher's name, and that never changes. It starts
// the newest applied launcher (launcher/<version>/ in the working folder, as
// launcher/state names it) with the same arguments and working folder, waits
// for it and ends with its exit code. When that launcher fails to start three
// times in a row, the stub goes back to the previous one (or to the installed
// launcher beside it, app/<program>), refuses that version for good and says
// why in its log and in launcher/rollback.log. A folder that is gone is passed
// over the same way.
//
// A start fails when, within LAUNCHER_QUICK_EXIT_MS of it, the launcher
//   - cannot be started at all (no run bit, not a program, a file the system
//     refuses): the reason is the system's;
//   - ends by a signal (on Windows: with an NTSTATUS error code, as a crash
//     or a missing DLL leaves it);
//   - ends with any other exit code than 0. The launcher itself ends with 1
//     only when it cannot open its window, and a missing shared library ends
//     it with 127 from the dynamic loader: a release that cannot start.
// Not a failure:
//   - exit code 0 within the window: the user closed the window at once (or
//     asked for --version); the launcher worked.
//   - a launcher still running at the end of the window, whatever it does
//     after: it started. A launcher that hangs is taken as one that works,
//     since the stub cannot tell a hung window from a user reading it; a crash
//     later on is no failed start either.
// Each start that works clears the count; the count survives the stub
// (launcher/crashes), so failed starts in a row over several runs add up.
// When the launcher gone back to fails at once the same way, the fault is the
// machine's (no display, a broken graphics driver) and the rollback is undone.
//
// The stub changes launcher/state only while it holds the launcher's update
// lock (launcher/update.lock), which a running launcher's self-update holds
// while it rewrites the state: it reads the state afresh under the lock and
// makes its change to that, so neither write undoes the other (a rollback, or
// a version applied meanwhile). When the lock stays held past
// LAUNCHER_STATE_LOCK_WAIT_MS the stub writes nothing, logs why, and this
// start goes by the change it would have made.
//
// The launcher finds the stub through QUORVANE_STUB, to start it again for
// "Restart to update". Exit code: the launcher's; 127 when none could be started.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "folder_lock.h"
#include "launcher_versions.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

// Writes a line to the log and to launcher/rollback.log, which a user or a
// maker finds where standard error goes nowhere (a program without a console).
static void note_rollback(const char* line)
{
    log_warn("%s", line);
    platform_make_directory(LAUNCHER_FOLDER);
    FILE* file = fopen(LAUNCHER_FOLDER "/rollback.log", "ab");
    if (file == nullptr) return;
    char when[32];
    time_t now = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&now));
    fprintf(file, "%s %s\n", when, line);
    fclose(file);
}

struct candidate {
    std::string program;
    bool versioned;   // one of launcher/<version>/, which can be rolled back
    bool is_current;  // the state's current (else its previous)
    version_record version;
};

static bool program_exists(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    fclose(file);
    return true;
}

static bool same_state(const launcher_versions& a, const launcher_versions& b)
{
    if (a.has_current != b.has_current || (a.has_current && !version_equal(a.current, b.current))) return false;
    if (a.has_previous != b.has_previous || (a.has_previous && !version_equal(a.previous, b.previous))) return false;
    if (a.refused_count != b.refused_count) return false;
    for (int i = 0; i < a.refused_count; i++)
        if (!version_equal(a.refused[i], b.refused[i])) return false;
    return true;
}

// A change of launcher/state, made to the state as it is read under the lock.
typedef void (*state_change)(launcher_versions* state, const void* argument);

// Changes launcher/state under the launcher's update lock: reads it afresh,
// lets change adapt it and writes it; written (when not null) receives what
// was written. false, with nothing written and the reason logged, when the
// lock stays held past LAUNCHER_STATE_LOCK_WAIT_MS or the state cannot be
// read or written. what: the change, for the log ("roll back").
static bool change_state(const char* what, state_change change, const void* argument, launcher_versions* written)
{
    if (!folder_lock_take(FOLDER_LOCK_LAUNCHER, LAUNCHER_STATE_LOCK_WAIT_MS)) {
        log_warn("stub: cannot %s: another launcher holds %s (it is updating itself) past %d ms; %s is left as it is "
                 "and this start goes by the change all the same",
                 what, FOLDER_LOCK_LAUNCHER, (int)LAUNCHER_STATE_LOCK_WAIT_MS, LAUNCHER_STATE_FILE);
        return false;
    }
    launcher_versions state;
    char reason[320];
    bool done = launcher_versions_read(&state, reason, sizeof reason);
    if (done) {
        change(&state, argument);
        done = launcher_versions_write(&state, reason, sizeof reason);
    }
    folder_lock_release(FOLDER_LOCK_LAUNCHER);
    if (!done) log_error("stub: cannot %s: %s", what, reason);
    if (done && written != nullptr) *written = state;
    return done;
}

// The state no longer names the version (its program is gone).
static void drop_version(launcher_versions* state, const void* argument)
{
    const version_record& gone = *static_cast<const version_record*>(argument);
    if (state->has_current && version_equal(state->current, gone)) state->has_current = false;
    if (state->has_previous && version_equal(state->previous, gone)) state->has_previous = false;
}

// The launcher to start: the state's current, else its previous, else the
// installed one. A named version whose program is gone is dropped from the
// state; when the state written then differs from what this start knew
// (another launcher changed it meanwhile), the choice starts again from it.
// unwritten: set when a drop could not be written, so that the caller goes by
// this state rather than the file's for the rest of this start.
static candidate choose(launcher_versions* state, const std::string& installed, bool* unwritten)
{
    char program[LAUNCHER_PATH_BYTES];
    char version[VERSION_TEXT_BYTES];
    int rereads = 0;
    for (int which = 0; which < 2; which++) {
        bool named = which == 0 ? state->has_current : state->has_previous;
        if (!named) continue;
        const version_record v = which == 0 ? state->current : state->previous;
        launcher_version_program(v, program, sizeof program);
        if (program_exists(program)) return candidate{program, true, which == 0, v};
        version_format(v, version, sizeof version);
        char line[LAUNCHER_PATH_BYTES + 160];
        snprintf(line, sizeof line, "launcher %s is gone (%s missing): starting the one before it", version, program);
        note_rollback(line);
        drop_version(state, &v);
        launcher_versions written;
        if (!change_state("drop a launcher that is gone from " LAUNCHER_STATE_FILE, drop_version, &v, &written)) {
            *unwritten = true;
        } else if (!same_state(written, *state) && rereads++ < LAUNCHER_REFUSED_MAX) {
            *state = written;
            which = -1;
        }
    }
    return candidate{installed, false, false, version_record()};
}

// The rollback of a version: refused for good, and the one before it named
// in its place.
static void roll_back_change(launcher_versions* state, const void* argument)
{
    const version_record& bad = *static_cast<const version_record*>(argument);
    launcher_refuse_version(state, bad);
    if (state->has_current && version_equal(state->current, bad)) {
        state->has_current = state->has_previous;
        state->current = state->previous;
        state->has_previous = false;
    } else if (state->has_previous && version_equal(state->previous, bad)) {
        state->has_previous = false;
    }
}

// After the third failed start in a row of a version: back to the one before
// it, for good. why: how the last start failed. written receives the state
// written; false when it could not be (the state is rolled back in memory only).
static bool roll_back(launcher_versions* state, const candidate& bad, int failures, const char* why,
                      launcher_versions* written)
{
    char version[VERSION_TEXT_BYTES];
    version_format(bad.version, version, sizeof version);
    char line[VERSION_TEXT_BYTES + 640];
    snprintf(line, sizeof line,
             "launcher %s failed to start %d times in a row (the last time: %s): going back to the previous launcher",
             version, failures, why);
    note_rollback(line);
    roll_back_change(state, &bad.version);
    if (!change_state("roll back", roll_back_change, &bad.version, written)) return false;
    // The state read under the lock may name a version applied meanwhile: this start goes by it.
    *state = *written;
    launcher_set_crash_count(bad.version, 0);
    return true;
}

// A failed start's reason without its time: "exited with 1", "killed by signal 11".
static std::string failure_kind(const char* why)
{
    const char* within = strstr(why, " within ");
    return within == nullptr ? std::string(why) : std::string(why, (size_t)(within - why));
}

// Undoes a rollback: the state before it comes back when the state is still
// the one the rollback wrote; when another launcher changed it since (a new
// version applied), only the refusal is lifted.
struct undo {
    launcher_versions before;
    launcher_versions rolled_back;
    version_record version;
};

static void undo_change(launcher_versions* state, const void* argument)
{
    const undo& u = *static_cast<const undo*>(argument);
    if (same_state(*state, u.rolled_back)) {
        *state = u.before;
        return;
    }
    int kept = 0;
    for (int i = 0; i < state->refused_count; i++)
        if (!version_equal(state->refused[i], u.version)) state->refused[kept++] = state->refused[i];
    state->refused_count = kept;
}

// The launcher gone back to fails at once the same way (the same exit code,
// signal or reason): what fails is this machine (no display to open a window
// on, a graphics driver that does not load), not the release gone back from.
// The rollback is undone, so that such a machine does not refuse every
// release it is given; the stub ends with the failure. rolled_back: the state
// the rollback wrote (null when it wrote none: nothing to undo).
static void put_back(const launcher_versions& before, const launcher_versions* rolled_back, const candidate& bad,
                     const candidate& fallback, const char* why)
{
    char version[VERSION_TEXT_BYTES];
    char fallback_name[VERSION_TEXT_BYTES + 16] = "the installed launcher";
    version_format(bad.version, version, sizeof version);
    if (fallback.versioned) {
        strcpy(fallback_name, "launcher ");
        version_format(fallback.version, fallback_name + strlen(fallback_name), VERSION_TEXT_BYTES);
    }
    char line[2 * VERSION_TEXT_BYTES + 640];
    snprintf(line, sizeof line,
             "%s fails to start as well (%s): the fault lies with this machine, not with launcher %s, which is kept",
             fallback_name, why, version);
    note_rollback(line);
    if (rolled_back == nullptr) return;
    const undo u = {before, *rolled_back, bad.version};
    change_state("undo the rollback", undo_change, &u, nullptr);
}

// How a start that ended within the window went: false when it worked (exit
// code 0); else true, with why it failed.
static bool start_failed(const platform_program_end& end, double seconds, char* why, size_t size)
{
    int within = (int)ceil(seconds);
    if (within < 1) within = 1;
    if (end.signal > 0)
        snprintf(why, size, "killed by signal %d within %d s", end.signal, within);
    else if (end.crashed && end.code != 3)
        snprintf(why, size, "crashed with 0x%08X within %d s", (unsigned)end.code, within);
    else if (end.code != 0)
        snprintf(why, size, "exited with %d within %d s", end.code, within);
    else
        return false;
    return true;
}

int main(int argc, char** argv)
{
    // The stub reads no settings.ini: only QUORVANE_LOG_LEVEL sets its threshold.
    log_use_level_setting(nullptr);
    char own[LAUNCHER_PATH_BYTES];
    if (!platform_own_program_path(own, sizeof own)) {
        log_error("stub: cannot tell where this program lies");
        return 127;
    }
    std::string folder(own);
    size_t slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    const std::string installed =
        folder + PLATFORM_SEPARATOR + LAUNCHER_INSTALLED_FOLDER + PLATFORM_SEPARATOR + LAUNCHER_PROGRAM_NAME;
    platform_set_environment("QUORVANE_STUB", own);

    // One version can fail its way out, so this ends: with the launcher gone
    // back to (at the latest the installed one), whose exit code is the stub's.
    bool went_back = false;
    launcher_versions before_rollback = {};
    launcher_versions rollback_written = {};
    bool rollback_was_written = false;
    candidate rolled_back = {};
    std::string rolled_back_kind;
    // A change that could not be written (the lock stayed held) holds for
    // the rest of this start: the state is then this one, not the file's.
    launcher_versions state = {};
    bool unwritten = false;
    for (int attempt = 0; attempt < (LAUNCHER_CRASHES_TO_ROLL_BACK + 1) * 3; attempt++) {
        char reason[320];
        if (!unwritten && !launcher_versions_read(&state, reason, sizeof reason))
            log_warn("stub: %s: starting the installed launcher", reason);
        candidate next = choose(&state, installed, &unwritten);
        std::vector<const char*> arguments;
        arguments.push_back(next.program.c_str());
        for (int i = 1; i < argc; i++) arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        char why[400];
        int code = 127;
        const double started = monotonic_seconds();
        platform_program program = platform_spawn(next.program.c_str(), arguments.data());
        if (program == -1) {
            platform_error_text(reason, sizeof reason);
            log_error("stub: cannot start %s: %s", next.program.c_str(), reason);
            snprintf(why, sizeof why, "cannot be started: %s", reason);
        } else {
            platform_program_end end = {};
            int waited = platform_wait_program(program, LAUNCHER_QUICK_EXIT_MS, &end);
            if (waited == 0) {
                // Past the window: this version starts.
                if (next.versioned && launcher_crash_count(next.version) > 0) launcher_set_crash_count(next.version, 0);
                waited = platform_wait_program(program, -1, &end);
                return waited == 1 ? end.code : 1;
            }
            if (waited < 0) {
                log_error("stub: cannot wait for %s", next.program.c_str());
                return 1;
            }
            code = end.code;
            if (!start_failed(end, monotonic_seconds() - started, why, sizeof why)) {
                if (next.versioned && launcher_crash_count(next.version) > 0) launcher_set_crash_count(next.version, 0);
                return end.code;
            }
        }
        if (went_back && failure_kind(why) == rolled_back_kind) {
            put_back(before_rollback, rollback_was_written ? &rollback_written : nullptr, rolled_back, next, why);
            return code;
        }
        if (!next.versioned) {
            log_error("stub: the installed launcher %s failed to start: %s", next.program.c_str(), why);
            return code;
        }
        int failures = launcher_crash_count(next.version) + 1;
        launcher_set_crash_count(next.version, failures);
        if (failures >= LAUNCHER_CRASHES_TO_ROLL_BACK) {
            went_back = true;
            before_rollback = state;
            rolled_back = next;
            rolled_back_kind = failure_kind(why);
            rollback_was_written = roll_back(&state, next, failures, why, &rollback_written);
            if (!rollback_was_written) unwritten = true;
        } else {
            log_warn("stub: %s failed to start: %s (%d of %d): starting it again", next.program.c_str(), why, failures,
                     (int)LAUNCHER_CRASHES_TO_ROLL_BACK);
        }
    }
    log_error("stub: no launcher keeps running");
    return 1;
}
