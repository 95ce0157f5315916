// The install journal: see install_journal.h.
//
// The journal is a text file, one record a line, paths escaped (%XX for bytes up
// to the space, DEL and the percent sign):
//
//   quorvane install journal 1
//   release 2.0.0
//   step aside rundata/old.dll                 -> ddata/replaced/<step number>
//   step place ddata/staging/new.dll rundata/new.dll
//   step mkdir rundata/plugins
//   step rmdir rundata/legacy 755               (octal mode to give back on undo)
//   step mode rundata/plugins 700
//   clear ddata/staging
//   clear-when-done ddata/manifests/1.0.0.files
//   end 5                                       (the number of steps: the record is whole)
//
// It is written under another name, synced and renamed into place: from that
// moment (the commit) the install is decided. Lines appended while it runs:
// "done N" after step N happened, "complete" once every step is on the disk,
// "rollback REASON" when a step failed, "undone N" as steps are undone and
// "rolled-back" at the end of that.
//
// Every step can tell by looking at the disk whether it happened, and taking or
// undoing it twice changes nothing. So the marks are not synced one by one: a
// power cut may lose the last few, and the recovery, which looks at every step,
// finds what happened anyway. The marks that matter for the direction
// ("complete", "rollback") are synced.
#include "install_journal.h"

#include "durable_file.h"
#include "log.h"
#include "platform.h"
#include "reason_text.h"
#include "safe_path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// ---- Module state -----------------------------------------------------------------

struct install_journal_state {
    bool not_syncing;  // the benchmark's comparison only
    // A test sets and clears its hook from its own thread while the worker may still be
    // passing points after a cancel was published; the lock keeps hook and argument a pair.
    std::mutex hook_lock;
    install_test_hook hook;
    void* hook_argument;
    int point;  // test points passed since the last restart
};

static install_journal_state journal;

static const char journal_header[] = "quorvane install journal 1";
static const char journal_new_path[] = INSTALL_JOURNAL_PATH ".new";
static const char journal_dir[] = DATA_FOLDER;

void install_set_test_hook(install_test_hook hook, void* argument)
{
    std::lock_guard<std::mutex> hold(journal.hook_lock);
    journal.hook = hook;
    journal.hook_argument = argument;
}

void install_set_syncing(bool syncing)
{
    journal.not_syncing = !syncing;
}

bool install_syncing()
{
    return !journal.not_syncing;
}

void install_test_points_restart()
{
    std::lock_guard<std::mutex> hold(journal.hook_lock);
    journal.point = 0;
}

void install_test_point(const char* what)
{
    std::lock_guard<std::mutex> hold(journal.hook_lock);
    journal.point++;
    if (journal.hook) journal.hook(journal.point, what, journal.hook_argument);
}

// ---- Small helpers ------------------------------------------------------------------

static std::string system_reason()
{
    char text[256];
    platform_error_text(text, sizeof text);
    return text;
}

static bool exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

static bool is_real_directory(const std::string& path)
{
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

static std::string parent_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

static std::string aside_path(size_t step_number)
{
    return std::string(INSTALL_REPLACED_DIR) + "/" + std::to_string(step_number);
}

std::string install_escape_path(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f || c == '%') {
            char code[4];
            snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += (char)c;
        }
    }
    return out;
}

bool install_unescape_path(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isxdigit((unsigned char)text[i + 1]) || !isxdigit((unsigned char)text[i + 2]))
            return false;
        char byte = (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
        if (byte == '\0') return false;  // no path holds one, and every call would end it there
        *out += byte;
        i += 2;
    }
    return !out->empty();
}

// ---- Writing files durably ------------------------------------------------------------

bool install_write_synced(const char* path, const std::string& text, char* reason, size_t reason_size)
{
    return storage_write_synced(path, text.data(), text.size(), install_syncing(), reason, reason_size);
}

static void sync_directory(const std::string& path)
{
    if (install_syncing() && !platform_sync_directory(path.c_str()))
        log_warn("install: cannot sync the folder %s: %s", path.c_str(), system_reason().c_str());
}

// ---- Clearing work folders --------------------------------------------------------------

// Gives the owner full access to every directory and write access to every file
// below path (links are left alone: changing a mode through one would reach
// outside; on Windows std::filesystem takes a junction for a folder, so the
// platform tells them), so that all of it can be removed.
static void make_tree_removable(const fs::path& path)
{
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error || fs::is_symlink(status) || platform_is_link(path.string().c_str()) != 0) return;
    if (!fs::is_directory(status)) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
        return;
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        make_tree_removable(it->path());
}

// Removes path with all below it; a link or junction there goes as itself,
// never what it leads to. A tree that does not go at once (a read-only file)
// is made removable and tried again. false, with cause, when something stays.
static bool remove_tree(const char* path, std::string* cause)
{
    char reason[640];
    // Most work folders go at the first try; opening every folder first would
    // double the work (and a cancelled update waits for it).
    if (platform_remove_tree(path, reason, sizeof reason) == PLATFORM_OK) return true;
    make_tree_removable(path);
    if (platform_remove_tree(path, reason, sizeof reason) == PLATFORM_OK) return true;
    *cause = reason;
    return false;
}

bool install_clear(const char* path)
{
    std::error_code error;
    std::string cause;
    if (remove_tree(path, &cause)) return true;
    log_warn("cannot remove %s: %s", path, cause.c_str());
    for (int n = 1; n < 1000; n++) {
        std::string stale = std::string(path) + ".stale-" + std::to_string(n);
        if (fs::exists(fs::symlink_status(stale, error))) continue;
        fs::rename(path, stale, error);
        if (!error) {
            log_trace("moved %s aside to %s", path, stale.c_str());
            return true;
        }
        log_warn("cannot move %s aside: %s", path, error.message().c_str());
        return false;
    }
    return false;
}

void install_clear_stale(const char* folder)
{
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        size_t mark = name.rfind(".stale-");
        if (mark != std::string::npos && mark > 0 && name.size() > mark + 7 &&
            name.find_first_not_of("0123456789", mark + 7) == std::string::npos)
            stale.push_back(it->path());
    }
    for (const fs::path& path : stale) {
        std::string cause;
        if (!remove_tree(path.string().c_str(), &cause))
            log_warn("remove %s: %s; it stays for the next update", path.string().c_str(), cause.c_str());
        else
            log_trace("removed %s, set aside by an earlier install", path.string().c_str());
    }
}

// ---- The journal file ---------------------------------------------------------------------

static const char* const kind_names[] = {"aside", "place", "mkdir", "rmdir", "mode"};

static std::string journal_text(const install_plan* plan)
{
    std::string text = std::string(journal_header) + "\nrelease " + install_escape_path(plan->release) + "\n";
    for (const install_step& step : plan->steps) {
        text += std::string("step ") + kind_names[step.kind] + " ";
        if (step.kind == INSTALL_PLACE) text += install_escape_path(step.from) + " ";
        text += install_escape_path(step.path);
        if (step.kind == INSTALL_REMOVE_DIRECTORY || step.kind == INSTALL_MODE) {
            char mode[16];
            snprintf(mode, sizeof mode, " %o", step.mode & 07777);
            text += mode;
        }
        text += "\n";
    }
    for (const std::string& path : plan->clear_afterwards) text += "clear " + install_escape_path(path) + "\n";
    for (const std::string& path : plan->clear_when_done) text += "clear-when-done " + install_escape_path(path) + "\n";
    return text + "end " + std::to_string(plan->steps.size()) + "\n";
}

// What a journal on the disk says: the plan and how far it got.
struct journal_record {
    install_plan plan;
    size_t done;  // the highest step marked done
    bool complete;
    bool rolling_back;
    bool rolled_back;
    std::string rollback_reason;
};

static bool parse_step(std::istringstream& fields, install_step* step)
{
    std::string kind, first, second, mode;
    fields >> kind >> first;
    step->kind = -1;
    for (int k = 0; k < 5; k++)
        if (kind == kind_names[k]) step->kind = k;
    if (step->kind < 0 || !install_unescape_path(first, &step->path)) return false;
    step->mode = 0;
    if (step->kind == INSTALL_PLACE) {
        step->from = step->path;
        fields >> second;
        if (!install_unescape_path(second, &step->path)) return false;
    } else if (step->kind == INSTALL_REMOVE_DIRECTORY || step->kind == INSTALL_MODE) {
        fields >> mode;
        if (mode.empty() || mode.find_first_not_of("01234567") != std::string::npos) return false;
        step->mode = (unsigned int)strtoul(mode.c_str(), nullptr, 8);
    }
    std::string extra;
    return !(fields >> extra);
}

// false for a journal that is not whole or not one of ours.
static bool read_journal(journal_record* record)
{
    std::ifstream in(INSTALL_JOURNAL_PATH, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A last line without its line end was cut short by the power cut: it never happened.
    size_t whole = all.rfind('\n');
    all = whole == std::string::npos ? std::string() : all.substr(0, whole + 1);
    std::istringstream lines(all);
    std::string line;
    *record = journal_record();
    if (!std::getline(lines, line) || line != journal_header) return false;
    bool ended = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, value;
        fields >> word;
        if (!ended) {
            if (word == "release") {
                fields >> value;
                install_unescape_path(value, &record->plan.release);
            } else if (word == "step") {
                install_step step;
                if (!parse_step(fields, &step)) return false;
                record->plan.steps.push_back(step);
            } else if (word == "clear" || word == "clear-when-done") {
                fields >> value;
                std::string path;
                if (!install_unescape_path(value, &path)) return false;
                (word == "clear" ? record->plan.clear_afterwards : record->plan.clear_when_done).push_back(path);
            } else if (word == "end") {
                size_t count = 0;
                fields >> count;
                if (count != record->plan.steps.size()) return false;
                ended = true;
            } else {
                return false;
            }
            continue;
        }
        if (word == "done") {
            size_t step = 0;
            fields >> step;
            record->done = std::max(record->done, step);
        } else if (word == "complete") {
            record->complete = true;
        } else if (word == "rollback") {
            record->rolling_back = true;
            std::getline(fields, record->rollback_reason);
            if (!record->rollback_reason.empty() && record->rollback_reason[0] == ' ')
                record->rollback_reason.erase(0, 1);
        } else if (word == "rolled-back") {
            record->rolled_back = true;
        }
    }
    return ended;
}

// ---- Where a journal may lead ---------------------------------------------------------------
// A journal read back names only the places an install of staged_install.h
// names: the install folder and what is below it, and in ddata the staging
// folder, the manifests, the version record and the two records waiting
// beside it. Anything else, and any way that goes through a link, makes the
// journal damaged: none of it is taken then.

enum place_form {
    PLACE_ITSELF,  // the path named, exactly
    PLACE_BELOW,   // plain segments below it
    PLACE_FILE_IN  // one plain segment below it
};

struct journal_place {
    const char* name;
    int form;
};

static const journal_place replaced_places[] = {
    {DATA_INSTALL_FOLDER, PLACE_BELOW}, {DATA_MANIFEST_FOLDER, PLACE_FILE_IN}, {DATA_INSTALLED_FILE, PLACE_ITSELF}};
static const journal_place staged_places[] = {{DATA_STAGING_FOLDER, PLACE_BELOW},
                                              {DATA_NEW_MANIFEST_FILE, PLACE_ITSELF},
                                              {DATA_NEW_INSTALLED_FILE, PLACE_ITSELF}};
static const journal_place folder_places[] = {
    {DATA_INSTALL_FOLDER, PLACE_ITSELF}, {DATA_INSTALL_FOLDER, PLACE_BELOW}, {DATA_MANIFEST_FOLDER, PLACE_ITSELF}};
static const journal_place installed_places[] = {{DATA_INSTALL_FOLDER, PLACE_BELOW}};
static const journal_place work_places[] = {{DATA_STAGING_FOLDER, PLACE_ITSELF},
                                            {DATA_NEW_MANIFEST_FILE, PLACE_ITSELF},
                                            {DATA_NEW_INSTALLED_FILE, PLACE_ITSELF}};
static const journal_place done_places[] = {{DATA_MANIFEST_FOLDER, PLACE_FILE_IN},
                                            {INSTALL_DAMAGED_PATH, PLACE_ITSELF}};

template <size_t count>
static bool in_places(const std::string& path, const journal_place (&places)[count])
{
    for (const journal_place& place : places) {
        if (place.form == PLACE_ITSELF
                ? path == place.name
                : path_is_below(path.c_str(), place.name) &&
                      (place.form == PLACE_BELOW || path.find('/', strlen(place.name) + 1) == std::string::npos))
            return true;
    }
    return false;
}

// The top folder a path lies in ("rundata", "ddata"): the user may have made
// that one a link (rundata on another disk); nothing below it may be one.
static std::string top_folder(const std::string& path)
{
    return path.substr(0, path.find('/'));
}

// Whether the way to path is free of links, except for the folders that an
// earlier step moves aside (whatever stands there, a link too, is gone by the
// time this step is taken, and is back only after it is undone).
static bool way_is_free(const std::string& path, bool last_too, const std::set<std::string>& moved_aside)
{
    std::string from = top_folder(path);
    for (size_t slash = path.find('/', from.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (!moved_aside.count(folder)) continue;
        if (!path_has_no_link(folder.c_str(), from.c_str(), false)) return false;
        from = folder;
    }
    return path_has_no_link(path.c_str(), from.c_str(), last_too && !moved_aside.count(path));
}

// Why the journal's plan cannot be taken as it is, or "" when every path in it
// is one an install names and the way to each is free of links.
static std::string journal_path_problem(const install_plan& plan)
{
    if (platform_is_link(INSTALL_REPLACED_DIR) != 0) return std::string(INSTALL_REPLACED_DIR) + " is a link";
    std::set<std::string> moved_aside;
    for (size_t i = 0; i < plan.steps.size(); i++) {
        const install_step& step = plan.steps[i];
        const std::string named = "step " + std::to_string(i + 1) + " (" + kind_names[step.kind] + ") ";
        bool allowed = false;
        switch (step.kind) {
        case INSTALL_ASIDE: allowed = in_places(step.path, replaced_places); break;
        case INSTALL_PLACE: allowed = in_places(step.path, replaced_places); break;
        case INSTALL_MAKE_DIRECTORY: allowed = in_places(step.path, folder_places); break;
        case INSTALL_REMOVE_DIRECTORY:
        case INSTALL_MODE: allowed = in_places(step.path, installed_places); break;
        }
        if (!allowed) return named + "names " + step.path + ", no place an install changes";
        if (step.kind == INSTALL_PLACE && !in_places(step.from, staged_places))
            return named + "takes " + step.from + ", no file an install unpacked";
        // A mode is set through a link; a staged file that is a link was never unpacked.
        if (!way_is_free(step.path, step.kind == INSTALL_MODE, moved_aside))
            return named + "goes through a link to " + step.path;
        if (step.kind == INSTALL_PLACE && !way_is_free(step.from, true, moved_aside))
            return named + "goes through a link to " + step.from;
        if (step.kind == INSTALL_ASIDE) moved_aside.insert(step.path);
    }
    for (const std::string& path : plan.clear_afterwards)
        if (!in_places(path, work_places) || !way_is_free(path, false, moved_aside))
            return "clear " + path + " is no work file of an install";
    for (const std::string& path : plan.clear_when_done)
        if (!in_places(path, done_places) || !way_is_free(path, false, moved_aside))
            return "clear-when-done " + path + " is no file an install replaces";
    return "";
}

// The journal's marks, appended as the install goes.
struct journal_writer {
    int file = -1;
};

static void append_mark(journal_writer* writer, const std::string& line, bool synced)
{
    if (writer->file < 0) return;
    std::string text = line + "\n";
    if (!platform_write_file(writer->file, text.data(), text.size()) ||
        (synced && install_syncing() && !platform_sync_file(writer->file)))
        log_warn("install: cannot add \"%s\" to %s: %s", line.c_str(), INSTALL_JOURNAL_PATH, system_reason().c_str());
}

static void close_journal(journal_writer* writer)
{
    if (writer->file >= 0) platform_close_file(writer->file, -1);
    writer->file = -1;
}

// ---- Steps: take, undo, and tell whether they happened ------------------------------------------

// Renames from to to; reason names the path the user knows (named) and the system's cause.
static bool move(const std::string& from, const std::string& to, const char* what, const std::string& named,
                 char* reason, size_t size)
{
    if (platform_move(from.c_str(), to.c_str()) == PLATFORM_OK) return true;
    reason_text(reason, size, "cannot %s %s: %s", what, named.c_str(), system_reason().c_str());
    return false;
}

// Takes step number (1-based) unless the disk shows it happened already.
static bool take_step(const install_step& step, size_t number, char* reason, size_t size)
{
    switch (step.kind) {
    case INSTALL_ASIDE:
        // Gone from its place and not kept means someone else removed it: nothing to keep.
        if (exists(aside_path(number)) || !exists(step.path)) return true;
        return move(step.path, aside_path(number), "replace", step.path, reason, size);
    case INSTALL_PLACE:
        if (!exists(step.from)) {
            if (exists(step.path)) return true;
            reason_text(reason, size, "the unpacked %s is missing", step.from.c_str());
            return false;
        }
        return move(step.from, step.path, "put in place", step.path, reason, size);
    case INSTALL_MAKE_DIRECTORY: {
        if (is_real_directory(step.path)) return true;
        if (platform_make_directory(step.path.c_str()) == PLATFORM_OK) return true;
        reason_text(reason, size, "cannot create the folder %s: %s", step.path.c_str(), system_reason().c_str());
        return false;
    }
    case INSTALL_REMOVE_DIRECTORY:
        // A folder that is not empty any more holds something of someone else's: it stays.
        if (exists(step.path) && platform_remove_directory(step.path.c_str()) != PLATFORM_OK)
            log_trace("install: keeping the folder %s: %s", step.path.c_str(), system_reason().c_str());
        return true;
    case INSTALL_MODE:
        if (platform_change_mode(step.path.c_str(), step.mode) != PLATFORM_OK)
            log_warn("install: cannot apply the mode %o to %s: %s", step.mode, step.path.c_str(),
                     system_reason().c_str());
        return true;
    }
    return false;
}

// Undoes step number unless the disk shows it did not happen (or was undone).
static bool undo_step(const install_step& step, size_t number, char* reason, size_t size)
{
    switch (step.kind) {
    case INSTALL_ASIDE:
        if (!exists(aside_path(number))) return true;
        return move(aside_path(number), step.path, "put back", step.path, reason, size);
    case INSTALL_PLACE:
        if (exists(step.from) || !exists(step.path)) return true;
        return move(step.path, step.from, "take back", step.path, reason, size);
    case INSTALL_MAKE_DIRECTORY:
        if (!is_real_directory(step.path) || platform_remove_directory(step.path.c_str()) == PLATFORM_OK) return true;
        reason_text(reason, size, "cannot remove the folder %s: %s", step.path.c_str(), system_reason().c_str());
        return false;
    case INSTALL_REMOVE_DIRECTORY:
        if (exists(step.path)) return true;
        if (platform_make_directory(step.path.c_str()) != PLATFORM_OK) {
            reason_text(reason, size, "cannot create the folder %s again: %s", step.path.c_str(),
                        system_reason().c_str());
            return false;
        }
        platform_change_mode(step.path.c_str(), step.mode);
        return true;
    case INSTALL_MODE:
        // The folder goes with the undoing of its creation; its owner must be able to empty it first.
        if (is_real_directory(step.path)) platform_change_mode(step.path.c_str(), step.mode | 0700);
        return true;
    }
    return false;
}

// Makes the renames and removals of the steps durable: every folder they touched.
static void sync_touched_directories(const install_plan* plan)
{
    std::set<std::string> folders = {journal_dir, INSTALL_REPLACED_DIR};
    for (const install_step& step : plan->steps) {
        folders.insert(parent_of(step.path));
        if (step.kind == INSTALL_PLACE) folders.insert(parent_of(step.from));
    }
    for (const std::string& folder : folders)
        if (is_real_directory(folder)) sync_directory(folder);
}

// ---- Finishing ----------------------------------------------------------------------------------

// Removes what the install leaves behind, then the journal itself: after that
// nothing is left to recover. The replaced files go only once the install is
// complete or undone, and the journal last.
static void finish(const install_plan* plan, bool complete, journal_writer* writer)
{
    close_journal(writer);
    std::vector<std::string> paths = {INSTALL_REPLACED_DIR};
    paths.insert(paths.end(), plan->clear_afterwards.begin(), plan->clear_afterwards.end());
    if (complete) paths.insert(paths.end(), plan->clear_when_done.begin(), plan->clear_when_done.end());
    for (const std::string& path : paths) {
        install_clear(path.c_str());
        install_test_point(("removed " + path).c_str());
    }
    sync_directory(journal_dir);
    if (remove(INSTALL_JOURNAL_PATH) != 0)
        log_warn("install: cannot remove %s: %s", INSTALL_JOURNAL_PATH, strerror(errno));
    sync_directory(journal_dir);
}

// Undoes steps count..1. true when every one was undone; then the journal goes.
static bool roll_back(const install_plan* plan, size_t count, const char* why, journal_writer* writer, char* reason,
                      size_t reason_size)
{
    log_warn("install of %s: rolling back: %s", plan->release.c_str(), why);
    append_mark(writer, std::string("rollback ") + why, true);
    bool undone = true;
    for (size_t number = count; number >= 1; number--) {
        const install_step& step = plan->steps[number - 1];
        char cause[512] = "";
        if (undo_step(step, number, cause, sizeof cause)) {
            append_mark(writer, "undone " + std::to_string(number), false);
        } else {
            // The others are undone all the same: the fewer left over, the better.
            log_warn("install: %s", cause);
            if (undone) reason_text(reason, reason_size, "%s (and %s)", why, cause);
            undone = false;
        }
    }
    sync_touched_directories(plan);
    if (!undone) {
        log_error("install of %s: could not be undone wholly; %s stays for the next start", plan->release.c_str(),
                  INSTALL_JOURNAL_PATH);
        close_journal(writer);
        return false;
    }
    append_mark(writer, "rolled-back", true);
    finish(plan, false, writer);
    reason_text(reason, reason_size, "%s", why);
    log_info("install of %s: rolled back, the installation is as it was", plan->release.c_str());
    return true;
}

// Takes steps first..count, then completes. On a failure, everything is undone.
static int go_forward(const install_plan* plan, size_t first, journal_writer* writer, char* reason, size_t reason_size)
{
    const size_t count = plan->steps.size();
    for (size_t number = first; number <= count; number++) {
        const install_step& step = plan->steps[number - 1];
        std::string point = "step " + std::to_string(number) + ": " + kind_names[step.kind] + " " + step.path;
        if (step.kind == INSTALL_PLACE) point += " from " + step.from;
        install_test_point(point.c_str());
        char cause[512] = "";
        if (!take_step(step, number, cause, sizeof cause)) {
            log_warn("install of %s: step %zu of %zu failed: %s", plan->release.c_str(), number, count, cause);
            return roll_back(plan, number, cause, writer, reason, reason_size) ? INSTALL_ROLLED_BACK
                                                                               : INSTALL_UNFINISHED;
        }
        append_mark(writer, "done " + std::to_string(number), false);
    }
    sync_touched_directories(plan);
    append_mark(writer, "complete", true);
    install_test_point("complete");
    finish(plan, true, writer);
    log_info("install of %s: complete (%zu steps)", plan->release.c_str(), count);
    return INSTALL_DONE;
}

// ---- Running and recovering -------------------------------------------------------------------

int install_journal_run(const install_plan* plan, char* reason, size_t reason_size)
{
    if (install_journal_present()) {
        reason_text(reason, reason_size, "an unfinished install is in the way (%s)", INSTALL_JOURNAL_PATH);
        return INSTALL_NOT_STARTED;
    }
    // The replaced folder starts empty: what is in it after a kill is this install's.
    if (!install_clear(INSTALL_REPLACED_DIR) || platform_make_directory(INSTALL_REPLACED_DIR) != PLATFORM_OK) {
        reason_text(reason, reason_size, "cannot create %s: %s", INSTALL_REPLACED_DIR, system_reason().c_str());
        return INSTALL_NOT_STARTED;
    }
    if (!install_write_synced(journal_new_path, journal_text(plan), reason, reason_size)) {
        remove(journal_new_path);
        return INSTALL_NOT_STARTED;
    }
    install_test_point("journal written");
    if (platform_move(journal_new_path, INSTALL_JOURNAL_PATH) != PLATFORM_OK) {
        reason_text(reason, reason_size, "cannot commit %s: %s", INSTALL_JOURNAL_PATH, system_reason().c_str());
        remove(journal_new_path);
        return INSTALL_NOT_STARTED;
    }
    sync_directory(journal_dir);
    install_test_point("journal committed");
    log_trace("install of %s: committed, %zu steps", plan->release.c_str(), plan->steps.size());

    journal_writer writer;
    writer.file = platform_open_append(INSTALL_JOURNAL_PATH);
    if (writer.file < 0)
        log_warn("install: cannot open %s to mark the steps: %s (the recovery would look at every step)",
                 INSTALL_JOURNAL_PATH, system_reason().c_str());
    int outcome = go_forward(plan, 1, &writer, reason, reason_size);
    close_journal(&writer);
    return outcome;
}

bool install_journal_present()
{
    return exists(INSTALL_JOURNAL_PATH);
}

// Which way an interrupted install goes at the next start:
//  - "complete": every step is on the disk; only the removal of the replaced
//    files and the work files was cut short. It is finished.
//  - "rollback": a step had failed for good (a locked or closed file) and the
//    undoing was cut short. Going forward would meet the same failure, so the
//    undoing goes on, to the release installed before.
//  - otherwise the install is completed (rolled forward). By the time the journal
//    was committed, the release had been proven to be the maker's, unpacked whole
//    and synced into ddata/staging, and the window had stopped offering Cancel
//    ("Installing..."): what is left are renames within the same disk, which need
//    neither the network nor free space. Completing gives the user the release
//    they asked for and were told was being installed; undoing would throw a
//    proven release away and make them download it again. Should a step fail
//    (a file locked by a running Vintrel.exe, a staged file gone), every step is
//    undone instead, as during the install itself.
// Each step is looked at on the disk, not taken on the journal's word: the
// marks of the last steps may not have reached the disk before a power cut.
int install_journal_recover(char* reason, size_t reason_size)
{
    remove(journal_new_path);  // never committed: nothing was changed after it
    if (!install_journal_present()) return INSTALL_NOTHING;
    journal_record record;
    std::string problem = read_journal(&record) ? journal_path_problem(record.plan) : "it cannot be read";
    if (!problem.empty()) {
        // Not ours or damaged: nothing can be done safely with rundata, nor
        // anywhere else it names. What the journal kept is set aside where no
        // install will remove it; the next update puts the release back whole.
        std::string kept = DATA_UNFINISHED_FOLDER;
        for (int n = 2; exists(kept) && n < 1000; n++) kept = DATA_UNFINISHED_FOLDER "-" + std::to_string(n);
        platform_make_directory(kept.c_str());
        platform_move(INSTALL_JOURNAL_PATH, (kept + "/install.journal").c_str());
        if (exists(INSTALL_REPLACED_DIR)) platform_move(INSTALL_REPLACED_DIR, (kept + "/replaced").c_str());
        reason_text(reason, reason_size,
                    "%s is damaged (%s); nothing of it was done, it and the files it kept are in %s",
                    INSTALL_JOURNAL_PATH, problem.c_str(), kept.c_str());
        log_warn("install: %s", reason);
        return INSTALL_DAMAGED;
    }
    log_warn("install of %s was interrupted (%zu of %zu steps marked done%s%s)", record.plan.release.c_str(),
             record.done, record.plan.steps.size(), record.complete ? ", complete" : "",
             record.rolling_back ? ", rolling back" : "");
    journal_writer writer;
    writer.file = platform_open_append(INSTALL_JOURNAL_PATH);
    int outcome;
    if (record.complete || record.rolled_back) {
        finish(&record.plan, record.complete, &writer);
        outcome = record.complete ? INSTALL_DONE : INSTALL_ROLLED_BACK;
        reason_text(reason, reason_size, "%s", record.rollback_reason.c_str());
    } else if (record.rolling_back) {
        outcome = roll_back(&record.plan, record.plan.steps.size(), record.rollback_reason.c_str(), &writer, reason,
                            reason_size)
                      ? INSTALL_ROLLED_BACK
                      : INSTALL_UNFINISHED;
    } else {
        outcome = go_forward(&record.plan, 1, &writer, reason, reason_size);
    }
    close_journal(&writer);
    log_info("install of %s: recovery %s", record.plan.release.c_str(),
             outcome == INSTALL_DONE          ? "completed it"
             : outcome == INSTALL_ROLLED_BACK ? "rolled it back"
                                              : "could not finish it");
    return outcome;
}
