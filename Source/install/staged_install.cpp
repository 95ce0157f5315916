// Installing a proven release through a staging folder and the install journal:
// see staged_install.h. Until the commit only ddata changes (the staging folder,
// the new manifest and version record waiting beside it), so a cancel or a
// failure there leaves the installation as it was. The plan handed to the
// journal is made of renames within one file system, which need no free space:
// once the release is unpacked, installing it cannot fail for want of space.
#include "staged_install.h"

#include "data_paths.h"
#include "install_journal.h"
#include "log.h"
#include "platform.h"
#include "reason_text.h"
#include "safe_path.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// ---- Layout ---------------------------------------------------------------------------

// The folder the install under way goes into: its caller's (staged_install_request).
static const char* install_dir = DATA_INSTALL_FOLDER;
static const char staging_dir[] = DATA_STAGING_FOLDER;
static const char manifest_dir[] = DATA_MANIFEST_FOLDER;
static const char version_path[] = DATA_INSTALLED_FILE;
static const char new_version_path[] = DATA_NEW_INSTALLED_FILE;
static const char new_manifest_path[] = DATA_NEW_MANIFEST_FILE;
static const char manifest_header[] = "quorvane manifest 1";

// The version as written everywhere: 1.4.2, 1.4.2.0, 1.5.0-beta.1.
static std::string version_text(const version_record& version)
{
    char text[VERSION_TEXT_BYTES];
    version_format(version, text, sizeof text);
    return text;
}

static std::string manifest_path(const version_record& version)
{
    return std::string(manifest_dir) + "/" + version_text(version) + ".files";
}

// Paths of the release as the manifest and the plan compare them: Windows does
// not tell "Data/a.txt" from "data/a.txt", so there they compare without case.
static std::string path_key(const std::string& path)
{
#if defined(_WIN32)
    std::string key = path;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return key;
#else
    return path;
#endif
}

static fs::file_status status_of(const std::string& path)
{
    std::error_code error;
    return fs::symlink_status(path, error);
}

// ---- Manifests ---------------------------------------------------------------------------

// One file or folder that a release installed, relative to the install folder ("data/a.txt").
struct manifest_entry {
    std::string path;
    bool directory;
    fs::perms mode;  // the release's mode (staged entries only)
};

static std::string manifest_text(const std::vector<manifest_entry>& entries)
{
    std::string text = std::string(manifest_header) + "\n";
    for (const manifest_entry& entry : entries)
        text += std::string(entry.directory ? "d " : "f ") + install_escape_path(entry.path) + "\n";
    return text;
}

static std::string installed(const std::string& relative);

// false when there is no manifest (a release installed before manifests were
// kept) or it cannot be read: then no file counts as the previous release's.
static bool read_manifest(const std::string& path, std::vector<manifest_entry>* entries)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line) || line != manifest_header) {
        log_warn("install: %s is no manifest; no file is taken for the previous release's", path.c_str());
        return false;
    }
    while (std::getline(in, line)) {
        manifest_entry entry;
        if (line.size() < 3 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ' ||
            !install_unescape_path(line.substr(2), &entry.path)) {
            log_warn("install: %s is damaged; no file is taken for the previous release's", path.c_str());
            entries->clear();
            return false;
        }
        // Every entry was a file or folder found in the staging folder: one
        // that leaves the install folder was never written by an install, and
        // the rest of such a file is not taken on its word either.
        if (!path_is_below(installed(entry.path).c_str(), install_dir)) {
            log_warn("install: %s is damaged: its entry \"%s\" is no path below %s; no file is taken for the "
                     "previous release's",
                     path.c_str(), install_escape_path(entry.path).c_str(), install_dir);
            entries->clear();
            return false;
        }
        entry.directory = line[0] == 'd';
        entries->push_back(entry);
    }
    return true;
}

// The release the installation holds now, by its version record.
static bool installed_version(version_record* version)
{
    std::ifstream in(version_path, std::ios::binary);
    if (!in) return false;
    char text[4097];
    in.read(text, sizeof text);
    size_t length = (size_t)in.gcount();
    return length < sizeof text && version_parse_file_text(text, length, version);
}

// ---- The staged release -------------------------------------------------------------------

// Lists the staging folder in walk order (a folder before what it holds), opening
// each folder to its owner on the way: the release's own modes are applied to the
// installed folders last.
static bool list_staged(std::vector<manifest_entry>* entries, char* reason, size_t reason_size)
{
    std::error_code error;
    fs::recursive_directory_iterator it(staging_dir, error), end;
    for (; !error && it != end; it.increment(error)) {
        fs::file_status status = it->symlink_status(error);
        if (error) break;
        std::string relative = it->path().lexically_relative(staging_dir).generic_string();
        if (fs::is_directory(status)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
            if (error) break;
            entries->push_back({relative, true, status.permissions()});
        } else if (fs::is_regular_file(status)) {
            entries->push_back({relative, false, status.permissions()});
        } else {
            log_warn("install: skipping %s: neither a file nor a folder", it->path().string().c_str());
        }
    }
    if (error) {
        reason_text(reason, reason_size, "cannot read %s: %s", staging_dir, error.message().c_str());
        return false;
    }
    // By name: the same release gives the same plan on every system. A folder
    // still comes before what it holds, since its name is their prefix.
    std::sort(entries->begin(), entries->end(),
              [](const manifest_entry& a, const manifest_entry& b) { return a.path < b.path; });
    return true;
}

// Above this many staged files, one wait for the whole file system replaces a
// wait for each file: every fsync waits for a journal commit of its own (about a
// millisecond on an SSD, ten on a disk), so a release of 100,000 small files
// waited minutes for them, while the wait for the file system takes as long as
// its unwritten data. Below it, each file's own wait keeps the install from
// waiting for what other programs write to the same disk.
static const size_t sync_each_file_max = 256;

// Waits until every staged file and folder is on the disk: the journal may only
// commit to renames of data that a power cut cannot take away.
static bool sync_staged(const std::vector<manifest_entry>& entries, const staged_install_request* request, char* reason,
                        size_t reason_size)
{
    if (!install_syncing()) return true;
    size_t files = 0;
    for (const manifest_entry& entry : entries) files += entry.directory ? 0 : 1;
    if (files > sync_each_file_max) {
        if (platform_sync_file_system(staging_dir)) return true;
        char cause[256];
        platform_error_text(cause, sizeof cause);
        reason_text(reason, reason_size, "cannot sync %s: %s", staging_dir, cause);
        return false;
    }
    for (const manifest_entry& entry : entries) {
        if (request->cancelled && request->cancelled(request->context)) return false;
        if (entry.directory) continue;
        std::string path = std::string(staging_dir) + "/" + entry.path;
        if (!platform_finish_sync(path.c_str())) {
            char cause[256];
            platform_error_text(cause, sizeof cause);
            reason_text(reason, reason_size, "cannot sync %s: %s", path.c_str(), cause);
            return false;
        }
    }
    std::vector<std::string> folders = {staging_dir};
    for (const manifest_entry& entry : entries)
        if (entry.directory) folders.push_back(std::string(staging_dir) + "/" + entry.path);
    for (const std::string& folder : folders) platform_sync_directory(folder.c_str());
    return true;
}

// ---- The plan ---------------------------------------------------------------------------------

struct planner {
    install_plan plan;
    std::set<std::string> release_keys;  // every file and folder of the new release
    std::set<std::string> removed;       // paths (below rundata) that earlier steps take away
    std::set<std::string> made;          // folders (below rundata) that earlier steps create
};

static std::string installed(const std::string& relative)
{
    return std::string(install_dir) + "/" + relative;
}

// The folders that hold relative, outermost first ("a", "a/b" for "a/b/c").
static std::vector<std::string> ancestors(const std::string& relative)
{
    std::vector<std::string> found;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        found.push_back(relative.substr(0, slash));
    return found;
}

// Whether every folder above relative is a real folder: a link among them would
// lead a removal outside the install folder.
static bool below_real_folders(const std::string& relative)
{
    for (const std::string& folder : ancestors(relative))
        if (!fs::is_directory(status_of(installed(folder))) || platform_is_link(installed(folder).c_str()) != 0)
            return false;  // the second sees a junction, which MinGW's std::filesystem takes for a folder
    return true;
}

// Whether something stands at relative once the steps planned so far are taken.
static bool stands(const planner* p, const std::string& relative)
{
    if (p->removed.count(path_key(relative))) return false;
    for (const std::string& folder : ancestors(relative))
        if (p->removed.count(path_key(folder)) || p->made.count(path_key(folder))) return false;
    return fs::exists(status_of(installed(relative)));
}

static void add_step(planner* p, int kind, const std::string& path, const std::string& from = "", unsigned int mode = 0)
{
    p->plan.steps.push_back({kind, path, from, mode});
}

// The previous release's files that the new one does not have, then the folders
// this leaves empty. Only what the previous release's manifest names is touched:
// files of the user's own, and folders that still hold any, stay.
static void plan_stale_removal(planner* p, const std::vector<manifest_entry>& previous)
{
    std::set<std::string> folders;
    for (const manifest_entry& entry : previous) {
        for (const std::string& folder : ancestors(entry.path)) folders.insert(folder);
        if (entry.directory) {
            folders.insert(entry.path);
            continue;
        }
        if (p->release_keys.count(path_key(entry.path)) || !below_real_folders(entry.path)) continue;
        fs::file_status status = status_of(installed(entry.path));
        if (!fs::exists(status) || fs::is_directory(status)) continue;
        add_step(p, INSTALL_ASIDE, installed(entry.path));
        p->removed.insert(path_key(entry.path));
    }
    std::vector<std::string> deepest_first(folders.begin(), folders.end());
    std::stable_sort(deepest_first.begin(), deepest_first.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : deepest_first) {
        if (p->release_keys.count(path_key(folder)) || !below_real_folders(folder)) continue;
        fs::file_status status = status_of(installed(folder));
        if (!fs::is_directory(status)) continue;
        bool emptied = true;
        std::error_code error;
        for (fs::directory_iterator it(installed(folder), error), end; !error && it != end; it.increment(error))
            if (!p->removed.count(path_key(folder + "/" + it->path().filename().generic_string()))) emptied = false;
        if (error || !emptied) continue;
        add_step(p, INSTALL_REMOVE_DIRECTORY, installed(folder), "", (unsigned int)status.permissions() & 07777);
        p->removed.insert(path_key(folder));
    }
}

// The new release's files and folders, each where it belongs. Whatever stands in
// the way (an older file, a folder where the release has a file, a file or a
// link where it has a folder) is moved aside first, so nothing is ever written
// through a link.
static void plan_release(planner* p, const std::vector<manifest_entry>& staged)
{
    std::vector<const manifest_entry*> made_folders;
    for (const manifest_entry& entry : staged) {
        std::string target = installed(entry.path);
        bool occupied = stands(p, entry.path);
        if (entry.directory) {
            if (occupied && fs::is_directory(status_of(target))) continue;
            if (occupied) add_step(p, INSTALL_ASIDE, target);
            add_step(p, INSTALL_MAKE_DIRECTORY, target);
            p->made.insert(path_key(entry.path));
            made_folders.push_back(&entry);
            continue;
        }
        if (occupied) add_step(p, INSTALL_ASIDE, target);
        add_step(p, INSTALL_PLACE, target, std::string(staging_dir) + "/" + entry.path);
    }
    // Deepest first, so that a folder closed to its owner never stands above one still to be changed.
    for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it)
        add_step(p, INSTALL_MODE, installed((*it)->path), "", (unsigned int)(*it)->mode & 07777);
}

// A file of ddata that the install replaces: the manifest, the version record.
static void plan_record(planner* p, const std::string& path, const char* waiting)
{
    if (fs::exists(status_of(path))) add_step(p, INSTALL_ASIDE, path);
    add_step(p, INSTALL_PLACE, path, waiting);
}

static bool make_plan(planner* p, const version_record& version, const std::vector<manifest_entry>& staged,
                      char* reason, size_t reason_size)
{
    fs::file_status install_status = status_of(install_dir);
    if (fs::is_symlink(install_status)) {
        std::error_code error;
        install_status = fs::status(install_dir, error);
    }
    if (fs::exists(install_status) && !fs::is_directory(install_status)) {
        reason_text(reason, reason_size, "%s is not a folder", install_dir);
        return false;
    }
    p->plan.release = version_text(version);
    for (const manifest_entry& entry : staged) p->release_keys.insert(path_key(entry.path));

    std::vector<manifest_entry> previous;
    version_record previous_version;
    if (!fs::exists(install_status))
        add_step(p, INSTALL_MAKE_DIRECTORY, install_dir);
    else if (installed_version(&previous_version) && read_manifest(manifest_path(previous_version), &previous))
        plan_stale_removal(p, previous);
    else
        log_trace("install: no manifest of the installed release; files of %s that %s does not replace stay",
                  install_dir, p->plan.release.c_str());

    plan_release(p, staged);
    if (!fs::is_directory(status_of(manifest_dir))) add_step(p, INSTALL_MAKE_DIRECTORY, manifest_dir);
    plan_record(p, manifest_path(version), new_manifest_path);
    plan_record(p, version_path, new_version_path);

    p->plan.clear_afterwards = {staging_dir, new_manifest_path, new_version_path};
    std::error_code error;
    const std::string keep = fs::path(manifest_path(version)).filename().string();
    for (fs::directory_iterator it(manifest_dir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string() != keep)
            p->plan.clear_when_done.push_back(std::string(manifest_dir) + "/" + it->path().filename().string());
    // The release in whole is what a damaged install waited for.
    if (fs::exists(status_of(INSTALL_DAMAGED_PATH))) p->plan.clear_when_done.push_back(INSTALL_DAMAGED_PATH);
    return true;
}

// Whether a file of rundata that the plan moves away is held by a running
// program. On Windows a running Vintrel.exe (or a library it loaded) cannot be
// overwritten, and moving it aside would leave the running program on files of
// two releases: the install stops before the commit instead, and the user is
// asked to close Vintrel. Found by opening each file, before anything changes.
static bool plan_meets_running_program(const install_plan& plan)
{
    const std::string prefix = std::string(install_dir) + "/";
    for (const install_step& step : plan.steps) {
        if (step.kind != INSTALL_ASIDE || step.path.compare(0, prefix.size(), prefix) != 0) continue;
        if (!fs::is_regular_file(status_of(step.path))) continue;
        if (platform_file_in_use(step.path.c_str())) {
            log_warn("install: %s is in use by a running program", step.path.c_str());
            return true;
        }
    }
    return false;
}

// ---- Installing --------------------------------------------------------------------------------

static void clear_work_files()
{
    for (const char* path : {staging_dir, new_manifest_path, new_version_path}) install_clear(path);
}

bool staged_install_recover(char* reason, size_t reason_size)
{
    int outcome = install_journal_recover(reason, reason_size);
    if (install_journal_present()) return false;  // its staged files may still be needed
    // Without a journal nothing of this was ever committed to.
    clear_work_files();
    install_clear(INSTALL_REPLACED_DIR);
    if (outcome == INSTALL_DAMAGED) {
        // The install it described may have been half done: rundata may miss
        // files until a release goes in whole. Kept until then, so that every
        // check says so and offers the update (staged_install_damage).
        char cause[512] = "";
        if (!install_write_synced(INSTALL_DAMAGED_PATH, std::string(reason) + "\n", cause, sizeof cause))
            log_warn("install: %s", cause);
        else if (install_syncing())
            platform_sync_directory(DATA_FOLDER);
    }
    return outcome != INSTALL_UNFINISHED;
}

bool staged_install_damage(char* text, size_t size)
{
    std::ifstream in(INSTALL_DAMAGED_PATH, std::ios::binary);
    if (!in) {
        if (size > 0) text[0] = '\0';
        return false;
    }
    std::string line;
    std::getline(in, line);
    // Its own file, but shown to the user: printable text only.
    for (char& c : line)
        if ((unsigned char)c < ' ' || c == 0x7f) c = '?';
    if (line.empty()) line = INSTALL_JOURNAL_PATH " was damaged";
    snprintf(text, size, "%s", line.c_str());
    return true;
}

static bool cancelled(const staged_install_request* request)
{
    return request->cancelled && request->cancelled(request->context);
}

static bool cancelled_extraction(void* argument)
{
    return cancelled(static_cast<const staged_install_request*>(argument));
}

static int relay_entry(const char* path, void* argument)
{
    const staged_install_request* request = static_cast<const staged_install_request*>(argument);
    return request->entry_callback ? request->entry_callback(path, request->entry_argument) : 0;
}

bool staged_install_program_in_use(const char* folder)
{
    const std::string program = std::string(folder) + "/Vintrel.exe";
    if (!fs::is_regular_file(status_of(program)) || !platform_file_in_use(program.c_str())) return false;
    log_warn("install: %s is in use by a running program", program.c_str());
    return true;
}

// Everything before the commit; false with *result set when the install ends here.
static bool prepare(const staged_install_request* request, planner* p, int* result, char* reason, size_t reason_size)
{
    *result = STAGED_REFUSED;
    // The program itself, before the long unpacking: it is what a user has open.
    if (staged_install_program_in_use(install_dir)) {
        reason_text(reason, reason_size, "%s", STAGED_IN_USE_REASON);
        *result = STAGED_IN_USE;
        return false;
    }
    long long files = archive_file_count(request->archive);
    if (files < 0) {
        reason_text(reason, reason_size, "cannot read %s", request->archive);
        return false;
    }
    if (files == 0) {
        // A release without files would install nothing and remove the whole previous release.
        reason_text(reason, reason_size, "the release holds no files");
        *result = STAGED_NO_FILES;
        return false;
    }
    extract_options options = {relay_entry, (void*)request, cancelled_extraction, install_syncing()};
    bool unpacked = extract_archive_with(request->archive, staging_dir, &options) == 0;
    if (cancelled(request)) {
        *result = STAGED_CANCELLED;
        return false;
    }
    if (!unpacked) {
        reason_text(reason, reason_size, "unpacking %s failed", request->archive);
        return false;
    }
    install_test_point("unpacked");

    std::vector<manifest_entry> staged;
    if (!list_staged(&staged, reason, reason_size)) return false;
    if (!sync_staged(staged, request, reason, reason_size)) {
        *result = cancelled(request) ? STAGED_CANCELLED : STAGED_REFUSED;
        return false;
    }
    if (cancelled(request)) {
        *result = STAGED_CANCELLED;
        return false;
    }
    install_test_point("staged and synced");

    if (!install_write_synced(new_manifest_path, manifest_text(staged), reason, reason_size)) return false;
    char record_text[VERSION_TEXT_BYTES + 16];
    std::string record = version_file_text(request->version, record_text, sizeof record_text) > 0 ? record_text : "";
    if (!install_write_synced(new_version_path, record, reason, reason_size)) return false;
    if (install_syncing()) platform_sync_directory(DATA_FOLDER);
    if (cancelled(request)) {
        *result = STAGED_CANCELLED;
        return false;
    }
    install_test_point("records written");
    if (!make_plan(p, request->version, staged, reason, reason_size)) return false;
    if (plan_meets_running_program(p->plan)) {
        reason_text(reason, reason_size, "%s", STAGED_IN_USE_REASON);
        *result = STAGED_IN_USE;
        return false;
    }
    if (cancelled(request)) {
        *result = STAGED_CANCELLED;
        return false;
    }
    return true;
}

int staged_install_release(const staged_install_request* request, char* reason, size_t reason_size)
{
    if (request->install_dir == nullptr || request->install_dir[0] == '\0') {
        reason_text(reason, reason_size, "no folder to install into");
        return STAGED_REFUSED;
    }
    install_dir = request->install_dir;
    install_test_points_restart();
    if (!staged_install_recover(reason, reason_size)) return STAGED_REFUSED;
    clear_work_files();

    planner p;
    int result = STAGED_REFUSED;
    if (!prepare(request, &p, &result, reason, reason_size)) {
        if (result == STAGED_CANCELLED) {
            install_test_point("stopped by the cancel");
            reason_text(reason, reason_size, "cancelled");
        }
        clear_work_files();
        log_warn("install of %s: %s; the installation is as it was", version_text(request->version).c_str(), reason);
        return result;
    }
    install_test_point("planned");
    if (request->commit && !request->commit(request->context)) {
        install_test_point("stopped by the cancel");
        clear_work_files();
        reason_text(reason, reason_size, "cancelled");
        log_info("install of %s: cancelled before the commit; the installation is as it was", p.plan.release.c_str());
        return STAGED_CANCELLED;
    }
    switch (install_journal_run(&p.plan, reason, reason_size)) {
    case INSTALL_DONE: return STAGED_INSTALLED;
    case INSTALL_NOT_STARTED: clear_work_files(); return STAGED_REFUSED;
    case INSTALL_ROLLED_BACK:
        log_warn("install of %s undone: %s left as it was", p.plan.release.c_str(), install_dir);
        return STAGED_ROLLED_BACK;
    default: return STAGED_UNFINISHED;
    }
}
