// The launcher's own update, applied; see self_update.h.
#include "self_update.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "archive.h"
#include "folder_lock.h"
#include "launcher_versions.h"
#include "log.h"
#include "platform.h"

namespace fs = std::filesystem;

// Waits until every file unpacked into folder is on the disk, then the folders' entries.
static bool sync_tree(const std::string& folder)
{
    std::error_code error;
    bool ok = true;
    for (fs::recursive_directory_iterator it(fs::u8path(folder), error), end; !error && it != end;
         it.increment(error)) {
        fs::file_status status = it->symlink_status(error);
        if (error) break;
        if (fs::is_regular_file(status))
            ok = platform_finish_sync(it->path().u8string().c_str()) && ok;
        else if (fs::is_directory(status))
            ok = platform_sync_directory(it->path().u8string().c_str()) && ok;
    }
    return ok && !error && platform_sync_directory(folder.c_str());
}

// A link someone left in a version folder goes as itself, never what it leads to.
static bool remove_tree(const std::string& path, std::string* cause)
{
    char reason[640];
    if (platform_remove_tree(path.c_str(), reason, sizeof reason) == PLATFORM_OK) return true;
    *cause = reason;
    return false;
}

// Removes the version folders that are neither current nor previous. One that
// cannot go (a launcher still running from it holds its program on Windows)
// stays for a later update.
static void remove_older_folders(const launcher_versions& state)
{
    std::error_code error;
    for (fs::directory_iterator it(fs::u8path(LAUNCHER_FOLDER), error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().u8string();
        version_record version;
        if (!it->is_directory(error) || !version_parse(name.c_str(), &version)) continue;
        if ((state.has_current && version_equal(version, state.current)) ||
            (state.has_previous && version_equal(version, state.previous)))
            continue;
        launcher_test_point("apply: removing an older version");
        std::string cause;
        if (!remove_tree(it->path().u8string(), &cause))
            log_warn("launcher update: %s stays for now: %s", it->path().u8string().c_str(), cause.c_str());
    }
}

// The caller's cancel, asked between the steps and while unpacking.
struct apply_cancel {
    bool (*cancelled)(void* context);
    void* context;
};

static bool apply_cancelled(void* argument)
{
    const apply_cancel* cancel = static_cast<const apply_cancel*>(argument);
    return cancel->cancelled != nullptr && cancel->cancelled(cancel->context);
}

// A stop before the switch: what this apply made goes (folder: the versioned
// folder when it was moved in already, else null), the state stays as it was.
static int stopped(const char* folder, char* reason, size_t reason_size)
{
    std::string cause;
    if (!remove_tree(LAUNCHER_STAGING_FOLDER, &cause))
        log_info("launcher update: %s stays until the next update: %s", LAUNCHER_STAGING_FOLDER, cause.c_str());
    if (folder != nullptr && !remove_tree(folder, &cause))
        log_info("launcher update: %s stays until the next update: %s", folder, cause.c_str());
    log_info("launcher update: cancelled before the switch; nothing applied");
    snprintf(reason, reason_size, "cancelled");
    return SELF_UPDATE_STOPPED;
}

static int apply_locked(const char* archive, const version_record& version, char* reason, size_t reason_size,
                        apply_cancel cancel)
{
    launcher_test_point("apply: started");
    char version_text[VERSION_TEXT_BYTES];
    version_format(version, version_text, sizeof version_text);
    launcher_versions state;
    char cause[320];
    if (!launcher_versions_read(&state, cause, sizeof cause)) {
        // The stub starts the installed launcher while the state is damaged;
        // the new state replaces it.
        log_warn("launcher update: %s; written anew", cause);
        state = launcher_versions();
    }
    if (state.has_current && version_equal(state.current, version)) return SELF_UPDATE_ALREADY;
    if (launcher_version_refused(&state, version)) {
        snprintf(reason, reason_size, "launcher %s was rolled back after it crashed at start", version_text);
        return SELF_UPDATE_REFUSED;
    }
    if (state.has_previous && version_equal(state.previous, version)) {
        snprintf(reason, reason_size, "launcher %s is the previous version", version_text);
        return SELF_UPDATE_REFUSED;
    }

    if (apply_cancelled(&cancel)) return stopped(nullptr, reason, reason_size);

    // A staging folder left by a run that was cut short goes first.
    std::string remove_cause;
    if (!remove_tree(LAUNCHER_STAGING_FOLDER, &remove_cause)) {
        snprintf(reason, reason_size, "cannot clear %s: %s", LAUNCHER_STAGING_FOLDER, remove_cause.c_str());
        return SELF_UPDATE_FAILED;
    }
    if (platform_make_directory(LAUNCHER_FOLDER) == PLATFORM_FAILED ||
        platform_make_directory(LAUNCHER_STAGING_FOLDER) != PLATFORM_OK) {
        platform_error_text(cause, sizeof cause);
        snprintf(reason, reason_size, "cannot make %s: %s", LAUNCHER_STAGING_FOLDER, cause);
        return SELF_UPDATE_FAILED;
    }
    launcher_test_point("apply: staging made");

    extract_options options = {};
    options.sync_files = true;
    options.argument = &cancel;
    options.cancelled = apply_cancelled;
    int extracted = extract_archive_with(archive, LAUNCHER_STAGING_FOLDER, &options);
    if (apply_cancelled(&cancel)) return stopped(nullptr, reason, reason_size);
    if (extracted != 0) {
        remove_tree(LAUNCHER_STAGING_FOLDER, &remove_cause);
        snprintf(reason, reason_size, "cannot unpack %s (the log says why)", archive);
        return SELF_UPDATE_FAILED;
    }
    launcher_test_point("apply: unpacked");
    std::error_code error;
    const std::string program = std::string(LAUNCHER_STAGING_FOLDER) + "/" + LAUNCHER_PROGRAM_NAME;
    if (!fs::is_regular_file(fs::u8path(program), error)) {
        remove_tree(LAUNCHER_STAGING_FOLDER, &remove_cause);
        snprintf(reason, reason_size, "the launcher release %s holds no %s at its top: not a release for this system",
                 version_text, LAUNCHER_PROGRAM_NAME);
        return SELF_UPDATE_REFUSED;
    }
    if (!sync_tree(LAUNCHER_STAGING_FOLDER)) {
        platform_error_text(cause, sizeof cause);
        remove_tree(LAUNCHER_STAGING_FOLDER, &remove_cause);
        snprintf(reason, reason_size, "cannot sync %s: %s", LAUNCHER_STAGING_FOLDER, cause);
        return SELF_UPDATE_FAILED;
    }
    launcher_test_point("apply: synced");
    if (apply_cancelled(&cancel)) return stopped(nullptr, reason, reason_size);

    // The versioned folder: never current nor previous here, so a folder of that
    // name is what an earlier run left (or a version that was removed from the
    // state) and goes.
    char folder[LAUNCHER_PATH_BYTES];
    launcher_version_folder(version, folder, sizeof folder);
    if (!remove_tree(folder, &remove_cause)) {
        snprintf(reason, reason_size, "cannot remove the earlier %s: %s", folder, remove_cause.c_str());
        return SELF_UPDATE_FAILED;
    }
    if (platform_move_patiently(LAUNCHER_STAGING_FOLDER, folder, LAUNCHER_LOCK_WAIT_MS) != PLATFORM_OK) {
        platform_error_text(cause, sizeof cause);
        snprintf(reason, reason_size, "cannot rename %s to %s: %s", LAUNCHER_STAGING_FOLDER, folder, cause);
        return SELF_UPDATE_FAILED;
    }
    platform_sync_directory(LAUNCHER_FOLDER);
    launcher_test_point("apply: folder in place");
    // The last moment to stop: the folder is neither current nor previous
    // yet, so it goes and nothing has changed. From the rename below on the
    // version is applied whatever is asked.
    if (apply_cancelled(&cancel)) return stopped(folder, reason, reason_size);

    // The switch: one rename of the state file.
    launcher_versions next = state;
    next.has_previous = state.has_current;
    next.previous = state.current;
    next.has_current = true;
    next.current = version;
    if (!launcher_versions_write(&next, cause, sizeof cause)) {
        snprintf(reason, reason_size, "%s", cause);
        return SELF_UPDATE_FAILED;
    }
    launcher_set_crash_count(version, 0);
    remove_older_folders(next);
    launcher_test_point("apply: done");
    log_info("launcher update: %s applied; it starts from the next start on", version_text);
    return SELF_UPDATE_APPLIED;
}

int self_update_apply(const char* archive, const version_record& version, char* reason, size_t reason_size,
                      bool (*cancelled)(void* context), void* context)
{
    // The stub changes launcher/state too (a rollback, a version that is gone):
    // the state is read and switched while the launcher's update lock is held,
    // so that neither write undoes the other. The self-update's worker holds
    // the lock already; a take of the same thread passes at once.
    if (!folder_lock_take(FOLDER_LOCK_LAUNCHER, LAUNCHER_STATE_LOCK_WAIT_MS)) {
        snprintf(reason, reason_size, "%s (%s is held)", FOLDER_LOCK_BUSY_TEXT, FOLDER_LOCK_LAUNCHER);
        return SELF_UPDATE_FAILED;
    }
    apply_cancel cancel = {cancelled, context};
    int result = apply_locked(archive, version, reason, reason_size, cancel);
    folder_lock_release(FOLDER_LOCK_LAUNCHER);
    return result;
}

bool self_update_pending(const version_record& running, version_record* waiting)
{
    launcher_versions state;
    char cause[320];
    if (!launcher_versions_read(&state, cause, sizeof cause) || !state.has_current ||
        version_compare(state.current, running) <= 0)
        return false;
    *waiting = state.current;
    return true;
}
