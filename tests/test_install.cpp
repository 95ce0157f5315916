// Crash-safe installs: an install killed at any point leaves, after the next
// start, exactly the release before it or exactly the new one; a file that
// cannot be moved at any step undoes the install and says why; the previous
// release's files that the new one does not have are removed, the user's stay;
// a release without files is refused; Cancel stops the work within 100 ms in
// every step before the commit, and is never heeded after it. A Vintrel that
// runs from rundata is never replaced on Windows: the install asks to close it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zip.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "install_journal.h"
#include "large_zip.h"
#include "platform.h"
#include "release_fixtures.h"
#include "release_signing.h"
#include "staged_install.h"
#include "test_net.h"
#include "test_support.h"
#include "versionControl.h"

namespace fs = std::filesystem;

namespace {

// ---- Releases ---------------------------------------------------------------------------

struct release_entry {
    std::string name;  // a folder's name ends in a slash
    std::string data;
    unsigned int mode = 0;  // Unix mode bits; 0: libzip's default
};

void make_release(const std::string& path, const std::vector<release_entry>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const release_entry& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(archive, e.name.c_str(), 0);
        } else {
            void* copy = malloc(e.data.size() + 1);
            memcpy(copy, e.data.data(), e.data.size());
            index = zip_file_add(archive, e.name.c_str(), zip_source_buffer(archive, copy, e.data.size(), 1), 0);
        }
        ASSERT_GE(index, 0) << e.name;
        if (e.mode != 0) {
            bool folder = e.name.back() == '/';
            zip_uint32_t attributes = (zip_uint32_t)((folder ? 040000 : 0100000) | e.mode) << 16;
            ASSERT_EQ(zip_file_set_external_attributes(archive, (zip_uint64_t)index, 0, ZIP_OPSYS_UNIX, attributes), 0);
        }
    }
    ASSERT_EQ(zip_close(archive), 0);
}

// 1.0.0 and 2.0.0 differ in every way a release can: a file changes, files come
// and go, a file becomes a folder, a folder and its subfolder go, a folder with
// its own mode comes.
const std::vector<release_entry> release_1 = {
    {"Vintrel.exe", "old program"},
    {"data/readme.txt", "old readme"},
    {"data/old_only.txt", "only in 1.0.0"},
    {"legacy/a.dll", "a"},
    {"legacy/sub/b.dll", "b"},
    {"plugins", "plugins was a file"},
    {"keep/default.sav", "the default save"},
};
const std::vector<release_entry> release_2 = {
    {"Vintrel.exe", "new program"},
    {"data/readme.txt", "new readme"},
    {"data/new_only.txt", "only in 2.0.0"},
    {"plugins/x.dll", "x"},
    {"newdir/", "", 0750},
    {"newdir/c.txt", "c"},
};
const version_record version_1 = {1, 0, 0};
const version_record version_2 = {2, 0, 0};

std::string version_file(const std::string& version)
{
    return "{\"version\":\"" + version + "\"}";
}

// What the user has: every path below rundata with its kind and contents, and
// the installed version's record.
typedef std::map<std::string, std::string> installation_state;

installation_state installation()
{
    installation_state found;
    std::error_code error;
    for (fs::recursive_directory_iterator it("rundata", error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().lexically_relative("rundata").generic_string();
        fs::file_status status = it->symlink_status();
        found[name] = fs::is_directory(status) ? "folder"
                      : fs::is_symlink(status) ? "link"
                                               : "file: " + read_file(it->path().string());
    }
    found["(version record)"] =
        path_exists("ddata/current_version.json") ? read_file("ddata/current_version.json") : "(none)";
    return found;
}

// What 2.0.0 over 1.0.0 with the user's two files gives.
installation_state expected_release_2()
{
    return {
        {"Vintrel.exe", "file: new program"},
        {"data", "folder"},
        {"data/readme.txt", "file: new readme"},
        {"data/new_only.txt", "file: only in 2.0.0"},
        {"plugins", "folder"},
        {"plugins/x.dll", "file: x"},
        {"newdir", "folder"},
        {"newdir/c.txt", "file: c"},
        {"keep", "folder"},  // the user's save keeps the folder of 1.0.0
        {"keep/user.sav", "file: the user's save"},
        {"user.cfg", "file: the user's settings"},
        {"(version record)", version_file("2.0.0")},
    };
}

// Nothing of an install is left in ddata but the installed release's manifest.
void expect_no_leftovers(const std::string& version)
{
    for (const char* path : {"ddata/install.journal", "ddata/install.journal.new", "ddata/staging", "ddata/replaced",
                             "ddata/manifest.new", "ddata/current_version.json.new"})
        EXPECT_FALSE(path_exists(path)) << path;
    std::vector<std::string> manifests;
    std::error_code error;
    for (fs::directory_iterator it("ddata/manifests", error), end; !error && it != end; it.increment(error))
        manifests.push_back(it->path().filename().string());
    EXPECT_EQ(manifests, std::vector<std::string>{version + ".files"});
}

int install(const std::string& archive, const version_record& version, std::string* reason = nullptr)
{
    staged_install_request request = {archive.c_str(), version, nullptr, nullptr,
                                      nullptr,         nullptr, nullptr, DATA_INSTALL_FOLDER};
    char text[512] = "";
    int result = staged_install_release(&request, text, sizeof text);
    if (reason) *reason = text;
    return result;
}

// The archives, made once for the whole program.
struct release_archives {
    temp_dir dir;
    std::string one = dir / "1.0.0.zip";
    std::string two = dir / "2.0.0.zip";
    release_archives()
    {
        make_release(one, release_1);
        make_release(two, release_2);
    }
};
const release_archives& archives()
{
    static release_archives made;
    return made;
}

// An installation of 1.0.0, made by the installer, and the user's files beside it.
void install_release_1()
{
    fs::create_directories("ddata");
    std::string reason;
    ASSERT_EQ(install(archives().one, version_1, &reason), STAGED_INSTALLED) << reason;
    write_file("rundata/user.cfg", "the user's settings");
    write_file("rundata/keep/user.sav", "the user's save");
}

// ---- Test points ----------------------------------------------------------------------------

struct point_log {
    std::vector<std::string> names;
};

void log_point(int, const char* what, void* argument)
{
    static_cast<point_log*>(argument)->names.push_back(what);
}

// The points one whole install of 2.0.0 over 1.0.0 passes, in order (1-based).
std::vector<std::string> install_points()
{
    temp_dir work;
    scoped_chdir here(work.path);
    install_release_1();
    point_log seen;
    install_set_test_hook(log_point, &seen);
    int result = install(archives().two, version_2);
    install_set_test_hook(nullptr, nullptr);
    EXPECT_EQ(result, STAGED_INSTALLED);
    return seen.names;
}

// The number of the first point whose name begins with start.
size_t point_number(const std::vector<std::string>& points, const std::string& start)
{
    for (size_t i = 0; i < points.size(); i++)
        if (points[i].rfind(start, 0) == 0) return i + 1;
    ADD_FAILURE() << "no point \"" << start << "...\"";
    return 0;
}

// ---- The child that is killed -----------------------------------------------------------------
// Started by the kill table as this program with the filter below: it installs
// 2.0.0 (or recovers) in QUORVANE_TEST_WORK and ends itself at point QUORVANE_TEST_KILL_AT.

void kill_at_point(int point, const char*, void* argument)
{
    if (point == *static_cast<int*>(argument)) test_kill_self();
}

TEST(install_kill, DISABLED_child)
{
    const char* work = getenv("QUORVANE_TEST_WORK");
    const char* at = getenv("QUORVANE_TEST_KILL_AT");
    const char* phase = getenv("QUORVANE_TEST_PHASE");
    ASSERT_TRUE(work && at && phase) << "started by the kill table only";
    scoped_chdir here(work);
    static int kill_at = atoi(at);
    install_set_test_hook(kill_at_point, &kill_at);
    if (strcmp(phase, "recover") == 0) {
        install_test_points_restart();
        version_control_finish_interrupted_install();
    } else {
        install(getenv("QUORVANE_TEST_ARCHIVE"), version_2);
    }
    install_set_test_hook(nullptr, nullptr);
}

// Runs the child in work and returns whether it was killed (rather than ending).
bool killed_child(const std::string& work, const std::string& phase, size_t point)
{
    setenv("QUORVANE_TEST_WORK", work.c_str(), 1);
    setenv("QUORVANE_TEST_KILL_AT", std::to_string(point).c_str(), 1);
    setenv("QUORVANE_TEST_PHASE", phase.c_str(), 1);
    setenv("QUORVANE_TEST_ARCHIVE", archives().two.c_str(), 1);
    test_program child = test_start(
        {test_own_program(), "--gtest_filter=install_kill.DISABLED_child", "--gtest_also_run_disabled_tests"},
        work + "/child.out");
    int code = test_wait_exit(child, 120000);
    for (const char* name :
         {"QUORVANE_TEST_WORK", "QUORVANE_TEST_KILL_AT", "QUORVANE_TEST_PHASE", "QUORVANE_TEST_ARCHIVE"})
        unsetenv(name);
    if (!test_was_killed(code)) {
        ADD_FAILURE() << "the child was not killed at point " << point << " (exit " << code << "):\n"
                      << read_file(work + "/child.out");
        return false;
    }
    return true;
}

// ---- The kill table --------------------------------------------------------------------------

TEST(install_kill, killed_at_any_point_the_next_start_finds_exactly_the_old_or_exactly_the_new_release)
{
    const std::vector<std::string> points = install_points();
    ASSERT_GE(points.size(), 20u);
    const size_t committed = point_number(points, "journal committed");
    const installation_state release_2_state = expected_release_2();

    for (size_t k = 1; k <= points.size(); k++) {
        SCOPED_TRACE("killed at point " + std::to_string(k) + ": " + points[k - 1]);
        temp_dir work;
        scoped_chdir here(work.path);
        install_release_1();
        const installation_state release_1_state = installation();
        if (!killed_child(work.path, "install", k)) continue;

        // The next start.
        EXPECT_TRUE(version_control_finish_interrupted_install());
        installation_state found = installation();
        // Before the commit nothing of rundata had changed; from it on the install is completed.
        bool forward = k >= committed;
        EXPECT_EQ(found, forward ? release_2_state : release_1_state);
        expect_no_leftovers(forward ? "2.0.0" : "1.0.0");
        printf("install_kill: point %2zu %-40s -> %s\n", k, points[k - 1].c_str(),
               found == release_2_state   ? "2.0.0 whole"
               : found == release_1_state ? "1.0.0 whole"
                                          : "MIXED");
    }
}

TEST(install_kill, a_recovery_killed_in_turn_is_completed_by_the_start_after)
{
    const std::vector<std::string> points = install_points();
    const size_t first_step = point_number(points, "step 1:");
    const size_t complete = point_number(points, "complete");
    for (size_t k : {first_step + 3, complete}) {
        // How many points a recovery from there passes.
        size_t recovery_points = 0;
        {
            temp_dir work;
            scoped_chdir here(work.path);
            install_release_1();
            ASSERT_TRUE(killed_child(work.path, "install", k));
            point_log seen;
            install_set_test_hook(log_point, &seen);
            install_test_points_restart();
            EXPECT_TRUE(version_control_finish_interrupted_install());
            install_set_test_hook(nullptr, nullptr);
            recovery_points = seen.names.size();
        }
        ASSERT_GE(recovery_points, 2u);
        for (size_t j : {(size_t)1, recovery_points / 2, recovery_points}) {
            SCOPED_TRACE("install killed at point " + std::to_string(k) + ", recovery killed at its point " +
                         std::to_string(j));
            temp_dir work;
            scoped_chdir here(work.path);
            install_release_1();
            ASSERT_TRUE(killed_child(work.path, "install", k));
            if (!killed_child(work.path, "recover", j)) continue;
            EXPECT_TRUE(version_control_finish_interrupted_install());
            EXPECT_EQ(installation(), expected_release_2());
            expect_no_leftovers("2.0.0");
        }
    }
}

// ---- A file that cannot be moved ---------------------------------------------------------------
// At step k one path of the step is made immovable: on Windows its file is held
// open without sharing (a running program, a virus scanner); on POSIX its folder
// is closed to writing. The install stops there, undoes what it did and names the
// path and the system's reason; the start after the obstruction is gone finds
// exactly the old release.

struct obstruction {
    std::string target;  // the step to obstruct, as its point names it ("step 7: place ...")
    std::vector<std::string> blocked;
#if defined(_WIN32)
    std::vector<HANDLE> handles;
#endif
};

// "step N: KIND PATH" or "step N: place PATH from FROM": the path the step moves and what it names.
bool parse_step_point(const std::string& what, std::string* kind, std::string* path, std::string* from)
{
    size_t colon = what.find(": ");
    if (what.rfind("step ", 0) != 0 || colon == std::string::npos) return false;
    std::string rest = what.substr(colon + 2);
    size_t space = rest.find(' ');
    *kind = rest.substr(0, space);
    *path = rest.substr(space + 1);
    size_t from_at = path->find(" from ");
    *from = from_at == std::string::npos ? "" : path->substr(from_at + 6);
    if (from_at != std::string::npos) path->resize(from_at);
    return true;
}

void obstruct_at(int, const char* what, void* argument)
{
    obstruction* o = static_cast<obstruction*>(argument);
    if (o->target != what) return;
    std::string kind, path, from;
    parse_step_point(what, &kind, &path, &from);
#if defined(_WIN32)
    // The file that the step moves, held open without sharing.
    std::string file = kind == "place" ? from : path;
    HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) o->handles.push_back(handle);
    o->blocked.push_back(file);
#else
    std::string folder = fs::path(path).parent_path().generic_string();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    o->blocked.push_back(folder);
#endif
}

void lift(obstruction* o)
{
#if defined(_WIN32)
    for (HANDLE handle : o->handles) CloseHandle(handle);
    o->handles.clear();
#else
    std::error_code error;  // a folder that the undoing removed is gone
    for (const std::string& folder : o->blocked)
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
#endif
}

TEST(install_obstructed, a_file_that_cannot_be_moved_at_any_step_undoes_the_install_and_says_why)
{
#if !defined(_WIN32)
    if (!read_only_files_hold())
        GTEST_SKIP() << "root moves files out of closed folders; the unprivileged run covers this";
#endif
    const std::vector<std::string> points = install_points();
    int obstructed = 0;
    for (const std::string& point : points) {
        std::string kind, path, from;
        if (!parse_step_point(point, &kind, &path, &from)) continue;
        // Removing an emptied folder and applying a mode cannot fail an install;
        // on Windows only files can be held open.
        if (kind == "rmdir" || kind == "mode") continue;
#if defined(_WIN32)
        if (kind == "mkdir") continue;
#endif
        SCOPED_TRACE(point);
        temp_dir work;
        scoped_chdir here(work.path);
        install_release_1();
#if defined(_WIN32)
        if (kind == "aside" && !fs::is_regular_file(path)) continue;  // a folder moves as a whole
#endif
        const installation_state before = installation();
        obstruction o;
        o.target = point;
        install_set_test_hook(obstruct_at, &o);
        std::string reason;
        int result = install(archives().two, version_2, &reason);
        install_set_test_hook(nullptr, nullptr);
        ASSERT_FALSE(o.blocked.empty()) << "the step was not reached";
        obstructed++;
        EXPECT_TRUE(result == STAGED_ROLLED_BACK || result == STAGED_UNFINISHED) << result << ": " << reason;
        EXPECT_NE(reason.find(path), std::string::npos) << reason;
        if (result == STAGED_ROLLED_BACK) {
            EXPECT_EQ(installation(), before);
        } else {
            // Closing a folder keeps the undoing out of it too: the journal waits for the next start.
            EXPECT_TRUE(path_exists("ddata/install.journal"));
        }
        lift(&o);
        EXPECT_TRUE(version_control_finish_interrupted_install());
        EXPECT_EQ(installation(), before);
        expect_no_leftovers("1.0.0");
        printf("install_obstructed: %-55s -> %s: %s\n", point.c_str(),
               result == STAGED_ROLLED_BACK ? "rolled back" : "undone at the next start", reason.c_str());
    }
    EXPECT_GE(obstructed, 8);
}

// ---- A running Vintrel ----------------------------------------------------------------------------
// rundata/Vintrel.exe replaced by a program that runs until it is ended: on
// Windows the demo Vintrel (its window on the test display), which Windows (and
// Wine) keep from being overwritten while it runs; on POSIX a copy of sleep, whose
// file may be replaced under it.

struct running_vintrel {
#if defined(_WIN32)
    PROCESS_INFORMATION process = {};
#else
    pid_t pid = -1;
#endif
    bool running = false;
    std::string why_not;

    running_vintrel()
    {
        std::error_code error;
#if defined(_WIN32)
        // Removed first: mingw's copy_file refuses overwrite_existing with "File exists".
        fs::remove("rundata/Vintrel.exe", error);
        fs::copy_file(QUORVANE_DEMO_VINTREL, "rundata/Vintrel.exe", error);
        if (error) {
            why_not = "cannot copy the demo Vintrel: " + error.message();
            return;
        }
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        char command[] = "rundata\\Vintrel.exe";
        if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            why_not = "cannot start the demo Vintrel";
            return;
        }
        // Its file is held from the start; it still has to open its window to stay.
        for (int i = 0; i < 100 && !platform_file_in_use("rundata/Vintrel.exe"); ++i) Sleep(50);
        Sleep(500);
        if (WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT) {
            why_not = "the demo Vintrel ended at once (no display for its window?)";
            return;
        }
#else
        fs::remove("rundata/Vintrel.exe", error);
        fs::copy_file("/bin/sleep", "rundata/Vintrel.exe", error);
        if (error) {
            why_not = "cannot copy /bin/sleep: " + error.message();
            return;
        }
        pid = fork();
        if (pid == 0) {
            execl("rundata/Vintrel.exe", "rundata/Vintrel.exe", "600", (char*)nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, WNOHANG) != 0) {
            why_not = "the copy of sleep did not stay";
            pid = -1;
            return;
        }
#endif
        running = true;
    }

    bool still_running()
    {
#if defined(_WIN32)
        return running && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
#else
        int status = 0;
        return running && waitpid(pid, &status, WNOHANG) == 0;
#endif
    }

    void stop()
    {
#if defined(_WIN32)
        if (process.hProcess) {
            TerminateProcess(process.hProcess, 0);
            WaitForSingleObject(process.hProcess, 10000);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
            process = {};
        }
#else
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
#endif
        running = false;
    }

    ~running_vintrel()
    {
        stop();
    }
};

TEST(install_in_use, a_running_vintrel_is_never_replaced_on_windows_and_the_install_asks_to_close_it)
{
    temp_dir work;
    scoped_chdir here(work.path);
    install_release_1();
    running_vintrel vintrel;
    if (!vintrel.running) GTEST_SKIP() << vintrel.why_not;
    const installation_state before = installation();
    std::string reason;
    int result = install(archives().two, version_2, &reason);
#if defined(_WIN32)
    EXPECT_TRUE(platform_file_in_use("rundata/Vintrel.exe"));
    EXPECT_EQ(result, STAGED_IN_USE) << reason;
    EXPECT_EQ(reason, "Close Vintrel to update");
    EXPECT_EQ(installation(), before) << "nothing is half-installed";
    expect_no_leftovers("1.0.0");
    EXPECT_TRUE(vintrel.still_running());

    // A library of the old release that it loaded is held the same way (opened
    // without write sharing) and found in the plan, before the commit too.
    vintrel.stop();
    EXPECT_FALSE(platform_file_in_use("rundata/Vintrel.exe"));
    const installation_state closed = installation();
    HANDLE library =
        CreateFileA("rundata/legacy/a.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(library, INVALID_HANDLE_VALUE);
    EXPECT_EQ(install(archives().two, version_2, &reason), STAGED_IN_USE) << reason;
    EXPECT_EQ(reason, "Close Vintrel to update");
    EXPECT_EQ(installation(), closed);
    expect_no_leftovers("1.0.0");
    CloseHandle(library);

    // Closed, it is replaced by the next try.
    ASSERT_EQ(install(archives().two, version_2, &reason), STAGED_INSTALLED) << reason;
#else
    // A running program's file is replaced like any other: it keeps the old one until it ends.
    EXPECT_FALSE(platform_file_in_use("rundata/Vintrel.exe"));
    ASSERT_EQ(result, STAGED_INSTALLED) << reason;
    EXPECT_TRUE(vintrel.still_running());
#endif
    EXPECT_EQ(installation(), expected_release_2());
    expect_no_leftovers("2.0.0");
}

// ---- Stale files ----------------------------------------------------------------------------------

TEST(install_stale, an_update_removes_the_previous_release_files_it_no_longer_has_and_keeps_the_users)
{
    temp_dir work;
    scoped_chdir here(work.path);
    install_release_1();
    fs::create_directories("rundata/legacy/user");  // a folder of the user's own inside one that goes: it stays
    std::string reason;
    ASSERT_EQ(install(archives().two, version_2, &reason), STAGED_INSTALLED) << reason;
    installation_state expected = expected_release_2();
    expected["legacy"] = "folder";
    expected["legacy/user"] = "folder";
    EXPECT_EQ(installation(), expected);
    expect_no_leftovers("2.0.0");
#if !defined(_WIN32)
    EXPECT_EQ((unsigned)fs::status("rundata/newdir").permissions() & 0777, 0750u);
#endif

    // The same release again changes nothing and keeps its manifest.
    ASSERT_EQ(install(archives().two, version_2, &reason), STAGED_INSTALLED) << reason;
    EXPECT_EQ(installation(), expected);
    expect_no_leftovers("2.0.0");
}

TEST(install_stale, without_a_manifest_of_the_installed_release_nothing_is_taken_for_stale)
{
    // An installation made before manifests were kept: everything it holds stays
    // unless the new release replaces it.
    temp_dir work;
    scoped_chdir here(work.path);
    fs::create_directories("rundata/legacy");
    fs::create_directories("ddata");
    write_file("rundata/Vintrel.exe", "old program");
    write_file("rundata/legacy/a.dll", "a");
    write_file("ddata/current_version.json", version_file("1.0.0"));
    std::string reason;
    ASSERT_EQ(install(archives().two, version_2, &reason), STAGED_INSTALLED) << reason;
    installation_state found = installation();
    EXPECT_EQ(found["Vintrel.exe"], "file: new program");
    EXPECT_EQ(found["legacy/a.dll"], "file: a");
    EXPECT_EQ(found["(version record)"], version_file("2.0.0"));
    expect_no_leftovers("2.0.0");
}

TEST(install_stale, a_fresh_installation_gets_rundata_the_release_and_its_records)
{
    temp_dir work;
    scoped_chdir here(work.path);
    fs::create_directories("ddata");
    std::string reason;
    ASSERT_EQ(install(archives().two, version_2, &reason), STAGED_INSTALLED) << reason;
    installation_state expected = expected_release_2();
    expected.erase("keep");
    expected.erase("keep/user.sav");
    expected.erase("user.cfg");
    EXPECT_EQ(installation(), expected);
    expect_no_leftovers("2.0.0");
}

// ---- Refusals -------------------------------------------------------------------------------------

TEST(install_refusals, a_release_without_files_is_refused_and_changes_nothing)
{
    temp_dir work;
    scoped_chdir here(work.path);
    install_release_1();
    const installation_state before = installation();
    // libzip writes no archive without entries: the end record alone is one.
    write_file(work / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    make_release(work / "folders.zip", {{"data/", ""}, {"data/sub/", ""}});
    for (const char* archive : {"empty.zip", "folders.zip"}) {
        SCOPED_TRACE(archive);
        std::string reason;
        EXPECT_EQ(install(work / archive, version_2, &reason), STAGED_NO_FILES);
        EXPECT_EQ(reason, "the release holds no files");
        EXPECT_EQ(installation(), before);
        expect_no_leftovers("1.0.0");
    }
}

TEST(install_refusals, an_install_folder_that_is_a_file_is_refused_before_anything_changes)
{
    temp_dir work;
    scoped_chdir here(work.path);
    fs::create_directories("ddata");
    write_file("rundata", "a file where the install folder belongs");
    std::string reason;
    EXPECT_EQ(install(archives().two, version_2, &reason), STAGED_REFUSED);
    EXPECT_EQ(reason, "rundata is not a folder");
    EXPECT_EQ(read_file("rundata"), "a file where the install folder belongs");
    EXPECT_FALSE(path_exists("ddata/current_version.json"));
    EXPECT_FALSE(path_exists("ddata/staging"));
}

// ---- Damaged journals and manifests ----------------------------------------------------------------
// A journal or a manifest is read back from ddata, where a torn write, a disk
// error or anyone who can write there may have put anything: none of their
// paths is used before it is proven to be one an install names, below its
// folder, and not reached through a link. Sentinel files beside the working
// folder show that nothing outside changed.

// Everything below root: each path with its kind and contents.
std::map<std::string, std::string> tree(const std::string& root)
{
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        fs::file_status status = it->symlink_status();
        std::string name = it->path().lexically_relative(root).generic_string();
        found[name] = fs::is_symlink(status)     ? "link"
                      : fs::is_directory(status) ? "folder"
                                                 : "file: " + read_file(it->path().string());
    }
    return found;
}

// The places beside the working folder that hostile lines name: {abs} the
// outside folder written with slashes, {native} with the system's separator,
// {back} with backslashes.
struct outside_folder {
    std::string path;
    explicit outside_folder(const std::string& root) : path(root + "/outside")
    {
        fs::create_directories(path + "/dir");
        fs::create_directories(path + "/empty");
        write_file(path + "/sentinel.txt", "sentinel");
        write_file(path + "/dir/s.txt", "sentinel in a folder");
        write_file(path + "/file", "a foreign file");
    }
    std::string fill(std::string line) const
    {
        const std::string absolute = fs::absolute(path).generic_string();
        std::string back = absolute;
        for (char& c : back)
            if (c == '/') c = '\\';
        const std::string native = PLATFORM_SEPARATOR == '/' ? absolute : back;
        for (const auto& token : std::vector<std::pair<std::string, std::string>>{
                 {"{abs}", absolute}, {"{native}", native}, {"{back}", back}}) {
            for (size_t at; (at = line.find(token.first)) != std::string::npos;)
                line.replace(at, token.first.size(), install_escape_path(token.second));
        }
        return line;
    }
};

// The journal of an install of 2.0.0 cut short after its first step (data/readme.txt
// moved aside), with one more line; rundata misses that file until a release goes in whole.
void write_hostile_journal(const outside_folder& outside, const std::string& line)
{
    const std::string filled = outside.fill(line);
    std::vector<std::string> steps = {"step aside rundata/data/readme.txt"};
    std::vector<std::string> clears = {"clear ddata/staging"};
    (filled.rfind("step ", 0) == 0 ? steps : clears).push_back(filled);
    std::string text = "quorvane install journal 1\nrelease 2.0.0\n";
    for (const std::string& l : steps) text += l + "\n";
    for (const std::string& l : clears) text += l + "\n";
    text += "end " + std::to_string(steps.size()) + "\ndone 1\n";
    fs::create_directories("ddata/replaced");
    fs::rename("rundata/data/readme.txt", "ddata/replaced/1");
    write_file("ddata/install.journal", text);
}

struct hostile_line {
    const char* line;
    bool needs_link;  // rundata/linked leads to the outside folder "dir"
};

const hostile_line hostile_journal_lines[] = {
    {"step aside rundata/../../outside/sentinel.txt", false},
    {"step aside rundata/data/../../../outside/sentinel.txt", false},
    {"step aside rundata/data/..", false},
    {"step aside rundata/./data/old_only.txt", false},
    {"step aside rundata//data/old_only.txt", false},
    {"step aside {abs}/sentinel.txt", false},
    {"step aside {native}/dir/s.txt", false},
    {"step aside {back}\\sentinel.txt", false},
    {"step aside \\\\?\\{back}\\sentinel.txt", false},
    {"step aside C:\\outside\\sentinel.txt", false},
    {"step aside C:/outside/sentinel.txt", false},
    {"step aside rundata\\..\\..\\outside\\sentinel.txt", false},
    {"step aside rundata/data\\..\\..\\..\\outside\\sentinel.txt", false},
    {"step aside rundata/x%00/../../../outside/sentinel.txt", false},
    {"step aside ddata/trust", false},
    {"step place {abs}/file rundata/x", false},
    {"step place ddata/staging/../../../outside/file rundata/x", false},
    {"step place ddata/staging/Vintrel.exe {abs}/placed", false},
    {"step rmdir {abs}/empty 755", false},
    {"step rmdir rundata/../../outside/empty 755", false},
    {"step mkdir ../outside/made", false},
    {"step mode {abs}/dir 0", false},
    {"clear {abs}/dir", false},
    {"clear ../outside/dir", false},
    {"clear rundata", false},
    {"clear-when-done ddata/manifests/../../../outside/dir", false},
    {"clear-when-done {abs}", false},
    {"step frobnicate rundata/Vintrel.exe", false},
    {"step aside rundata/linked/s.txt", true},
    {"step place ddata/staging/Vintrel.exe rundata/linked/placed", true},
    {"step mode rundata/linked 0", true},
    {"clear-when-done ddata/manifests/linked/s.txt", true},
};

// An installation of 1.0.0 with the user's files, made once and copied into
// the working folder for each row of the tables (copying is quicker than
// installing, under Wine most of all).
void copy_release_1_installation()
{
    static temp_dir made;
    static bool done = [] {
        scoped_chdir here(made.path);
        install_release_1();
        return true;
    }();
    (void)done;
    for (const fs::directory_entry& entry : fs::directory_iterator(made.path))
        fs::copy(entry.path(), entry.path().filename(), fs::copy_options::recursive);
}

// The tables' installs need no syncing: no power is cut here.
struct without_syncing {
    without_syncing() { install_set_syncing(false); }
    ~without_syncing() { install_set_syncing(true); }
};

// One case of the tables: a scratch root holding the folder that must stay as
// it is (outside/) and the launcher's folder (work/), the current directory
// while the case runs.
struct damage_scene {
    temp_dir root;
    outside_folder outside{root.path};
    scoped_chdir here{made(root / "work")};
    static std::string made(const std::string& folder)
    {
        fs::create_directories(folder);
        return folder;
    }
};

TEST(install_damaged, a_hostile_journal_is_set_aside_untouched_and_the_next_update_repairs_rundata)
{
    without_syncing fast;
    int linked_rows = 0;
    for (const hostile_line& row : hostile_journal_lines) {
        SCOPED_TRACE(row.line);
        damage_scene scene;
        const outside_folder& outside = scene.outside;
        copy_release_1_installation();
        if (row.needs_link) {
            if (!make_folder_link("rundata/linked", outside.path + "/dir") ||
                !make_folder_link("ddata/manifests/linked", outside.path + "/dir")) {
                printf("install_damaged: no link can be made here, skipping \"%s\"\n", row.line);
                continue;
            }
            linked_rows++;
        }
        const installation_state whole = installation();
        const std::map<std::string, std::string> outside_before = tree(outside.path);
        write_hostile_journal(outside, row.line);
        const installation_state interrupted = installation();

        char reason[512] = "";
        EXPECT_TRUE(staged_install_recover(reason, sizeof reason)) << reason;
        EXPECT_EQ(tree(outside.path), outside_before);
        EXPECT_EQ(installation(), interrupted) << "recovery changed rundata";
        EXPECT_FALSE(path_exists("ddata/install.journal"));
        EXPECT_TRUE(path_exists("ddata/unfinished-install/install.journal"));
        EXPECT_EQ(read_file("ddata/unfinished-install/replaced/1"), "old readme");
        char damage[512] = "";
        EXPECT_TRUE(staged_install_damage(damage, sizeof damage));
        EXPECT_NE(std::string(damage).find("ddata/install.journal is damaged"), std::string::npos) << damage;
        EXPECT_NE(std::string(damage).find("ddata/unfinished-install"), std::string::npos) << damage;

        // The way out: the release installed, put back whole, even the same version.
        std::string why;
        ASSERT_EQ(install(archives().one, version_1, &why), STAGED_INSTALLED) << why;
        EXPECT_EQ(installation(), whole);
        EXPECT_FALSE(staged_install_damage(damage, sizeof damage)) << damage;
        EXPECT_EQ(tree(outside.path), outside_before);
    }
#if defined(_WIN32)
    // Wine (8.0) makes no junction: there the rows through a link cannot run.
    if (linked_rows == 0)
        printf("install_damaged: this system makes no junction; the rows through a link did not run\n");
    else
#endif
        EXPECT_EQ(linked_rows, 4) << "rows through a link skipped";
}

// The other side: an install that meets a link where the release has a folder
// moves the link aside first, and its journal goes through that place only
// after that step. Recovered, it is completed, and nothing outside changes.
TEST(install_damaged, a_journal_that_moves_a_link_aside_before_going_below_its_place_is_no_damage)
{
    without_syncing fast;
    damage_scene scene;
    const outside_folder& outside = scene.outside;
    install_release_1();
    if (!make_folder_link("rundata/linked", outside.path + "/dir")) GTEST_SKIP() << "no link can be made here";
    const std::map<std::string, std::string> outside_before = tree(outside.path);
    fs::create_directories("ddata/staging/linked");
    fs::create_directories("ddata/replaced");
    write_file("ddata/staging/linked/x.txt", "x");
    write_file("ddata/install.journal", "quorvane install journal 1\nrelease 1.0.0\n"
                                        "step aside rundata/linked\nstep mkdir rundata/linked\n"
                                        "step place ddata/staging/linked/x.txt rundata/linked/x.txt\n"
                                        "step mode rundata/linked 755\nclear ddata/staging\nend 4\n");
    char reason[512] = "";
    EXPECT_TRUE(staged_install_recover(reason, sizeof reason)) << reason;
    char damage[512] = "";
    EXPECT_FALSE(staged_install_damage(damage, sizeof damage)) << damage;
    installation_state found = installation();
    EXPECT_EQ(found["linked"], "folder");
    EXPECT_EQ(found["linked/x.txt"], "file: x");
    EXPECT_EQ(tree(outside.path), outside_before);
    EXPECT_FALSE(path_exists("ddata/install.journal"));
    EXPECT_FALSE(path_exists("ddata/unfinished-install"));
}

struct hostile_entry {
    const char* entry;
    bool manifest_taken;  // a sound manifest: the previous release's other stale files go
};

const hostile_entry hostile_manifest_entries[] = {
    {"f ../../outside/sentinel.txt", false},
    {"f real/../../../outside/sentinel.txt", false},
    {"f data/../../../outside/dir/s.txt", false},
    {"f {abs}/sentinel.txt", false},
    {"f {back}\\sentinel.txt", false},
    {"f \\\\?\\{back}\\sentinel.txt", false},
    {"f C:\\outside\\sentinel.txt", false},
    {"f ..\\..\\outside\\sentinel.txt", false},
    {"f data/./readme.txt", false},
    {"f data//readme.txt", false},
    {"d ../../outside/empty", false},
    {"f linked/s.txt", true},
};

TEST(install_damaged, a_manifest_entry_that_leaves_rundata_is_never_removed_and_the_manifest_is_not_taken)
{
    without_syncing fast;
    for (const hostile_entry& row : hostile_manifest_entries) {
        SCOPED_TRACE(row.entry);
        damage_scene scene;
        const outside_folder& outside = scene.outside;
        copy_release_1_installation();
        if (std::string(row.entry).find("linked") != std::string::npos &&
            !make_folder_link("rundata/linked", outside.path + "/dir")) {
            printf("install_damaged: no link can be made here, skipping \"%s\"\n", row.entry);
            continue;
        }
        const std::map<std::string, std::string> outside_before = tree(outside.path);
        const std::string manifest = "ddata/manifests/1.0.0.files";
        write_file(manifest, read_file(manifest) + outside.fill(row.entry) + "\n");

        std::string why;
        ASSERT_EQ(install(archives().two, version_2, &why), STAGED_INSTALLED) << why;
        EXPECT_EQ(tree(outside.path), outside_before);
        installation_state found = installation();
        EXPECT_EQ(found["Vintrel.exe"], "file: new program");
        EXPECT_EQ(found["(version record)"], version_file("2.0.0"));
        // Not taken: the stale files of 1.0.0 stay, as without a manifest.
        EXPECT_EQ(found.count("data/old_only.txt"), row.manifest_taken ? 0u : 1u);
        expect_no_leftovers("2.0.0");
        char damage[512];
        EXPECT_FALSE(staged_install_damage(damage, sizeof damage)) << damage;
    }
}

// ---- Cancel, off the frame ------------------------------------------------------------------------
// The worker that the window drives, against the reference update server.

struct install_worker : ::testing::Test {
    temp_dir work, served, keys;
    std::unique_ptr<scoped_chdir> here;
    test_key maker;
    std::unique_ptr<test_server> server;

    void SetUp() override
    {
        here = std::make_unique<scoped_chdir>(work.path);
        version_control_reset();
        version_control_set_clock(nullptr);
        maker = make_test_key(keys.path, "maker");
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        server = std::make_unique<test_server>(served.path);
        version_control_set_update_server(("127.0.0.1:" + std::to_string(server->port)).c_str());
        install_release_1();
    }

    void TearDown() override
    {
        version_control_stop();
        install_set_test_hook(nullptr, nullptr);
        version_control_set_update_server(nullptr);
    }

    // The server offers 2.0.0: release 2 with a gigabyte of zeros in data/huge.bin when huge.
    void offer_2(bool huge)
    {
        fs::create_directories(served / "releases");
        const std::string archive = served / "releases/Vintrel-2.0.0.zip";
        if (huge) {
            ASSERT_TRUE(make_zip_with_zeros(archive, {{"Vintrel.exe", "new program"}}, "data/huge.bin", 1024));
        } else {
            fs::copy_file(archives().two, archive, fs::copy_options::overwrite_existing);
        }
        char reason[RELEASE_REASON_BYTES];
        ASSERT_TRUE(release_sign_archive_with_comment(&maker.secret, "app:Vintrel version:2.0.0", archive.c_str(),
                                                      reason, sizeof reason))
            << reason;
        write_signed_record(maker, served.path, "2.0.0", "releases/Vintrel-2.0.0.zip");
        ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.latest.major == 2; }, 10.0));
    }

    static version_snapshot published()
    {
        version_snapshot s;
        version_control_snapshot(&s);
        return s;
    }

    // Asks as the frame does until done says yes or seconds pass.
    static bool wait_for(const std::function<bool(const version_snapshot&)>& done, double seconds)
    {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
            version_control_request(false);
            if (done(published())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Milliseconds from start until the cancelled update has ended: its archive is gone.
    static double ms_until_the_archive_is_gone(std::chrono::steady_clock::time_point start)
    {
        while (path_exists("ddata/out.zip") && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    void expect_release_1_kept(const installation_state& before)
    {
        EXPECT_EQ(installation(), before);
        EXPECT_FALSE(path_exists("ddata/out.zip"));
        EXPECT_FALSE(path_exists("ddata/staging"));
        expect_no_leftovers("1.0.0");
    }
};

// When the install stopped after a cancel (before it removes what it unpacked).
struct stop_watch {
    std::atomic<long long> stopped_ns{0};
};

void note_the_stop(int, const char* what, void* argument)
{
    if (strcmp(what, "stopped by the cancel") == 0)
        static_cast<stop_watch*>(argument)->stopped_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
}

double ms_between(std::chrono::steady_clock::time_point start, long long end_ns)
{
    return (double)(end_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) /
           1e6;
}

// The work stops within 100 ms of the cancel; removing what was unpacked and the
// archive follows (the window shows the update over at once meanwhile).
TEST_F(install_worker, cancel_or_close_inside_a_gigabyte_entry_stops_the_unpacking_within_100_ms)
{
    offer_2(true);
    const installation_state before = installation();
    stop_watch watch;
    install_set_test_hook(note_the_stop, &watch);
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close (version_control_stop)" : "cancel");
        version_control_request(true);
        ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_UNPACKING; }, 20.0));
        auto big_enough = [] {
            std::error_code error;
            return fs::file_size("ddata/staging/data/huge.bin", error) >= (32u << 20) && !error;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!big_enough() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(big_enough()) << "the entry was never being written";
        std::error_code error;
        ASSERT_LT(fs::file_size("ddata/staging/data/huge.bin", error), 1024u << 20) << "unpacked before the cancel";
        watch.stopped_ns = 0;
        auto start = std::chrono::steady_clock::now();
        double ended;
        if (close) {
            version_control_stop();
            ended = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        } else {
            version_control_cancel();
            version_snapshot right_after = published();
            EXPECT_EQ(right_after.activity, VERSION_IDLE);
            EXPECT_STREQ(right_after.failure, "cancelled");
            ended = ms_until_the_archive_is_gone(start);
        }
        ASSERT_NE(watch.stopped_ns.load(), 0) << "the install never stopped for the cancel";
        double stopped = ms_between(start, watch.stopped_ns);
        printf("install_worker: %s inside the gigabyte entry: the unpacking stopped %.1f ms later, its files and "
               "the archive were gone %.1f ms later\n",
               close ? "close" : "cancel", stopped, ended);
        EXPECT_LT(stopped, 100.0);
        EXPECT_LT(ended, 1000.0);
        expect_release_1_kept(before);
    }
}

TEST_F(install_worker, cancel_between_the_steps_before_the_commit_stops_within_100_ms)
{
    offer_2(false);
    const installation_state before = installation();
    for (const char* step : {"unpacked", "staged and synced", "records written", "planned"}) {
        SCOPED_TRACE(step);
        struct cancel_at {
            std::string point;
            std::atomic<bool> done{false};
            std::chrono::steady_clock::time_point when;
            stop_watch watch;
        } at;
        at.point = step;
        install_set_test_hook(
            [](int number, const char* what, void* argument) {
                cancel_at* a = static_cast<cancel_at*>(argument);
                note_the_stop(number, what, &a->watch);
                if (a->point != what) return;
                a->when = std::chrono::steady_clock::now();
                version_control_cancel();  // the user's click, at exactly this moment
                a->done = true;
            },
            &at);
        version_control_request(true);
        ASSERT_TRUE(wait_for([&](const version_snapshot&) { return at.done.load(); }, 10.0));
        double ended = ms_until_the_archive_is_gone(at.when);
        ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_IDLE; }, 5.0));
        install_set_test_hook(nullptr, nullptr);
        ASSERT_NE(at.watch.stopped_ns.load(), 0) << "the install never stopped for the cancel";
        double stopped = ms_between(at.when, at.watch.stopped_ns);
        printf("install_worker: cancel at \"%s\": the install stopped %.1f ms later, its files and the archive "
               "were gone %.1f ms later\n",
               step, stopped, ended);
        EXPECT_LT(stopped, 100.0);
        EXPECT_LT(ended, 1000.0);
        EXPECT_STREQ(published().failure, "cancelled");
        EXPECT_EQ(published().installed.major, 1);
        expect_release_1_kept(before);
    }
}

TEST_F(install_worker, once_the_install_commits_a_cancel_is_not_offered_and_the_release_goes_in_whole)
{
    offer_2(false);
    for (const char* step : {"journal written", "journal committed", "step 1:", "complete"}) {
        SCOPED_TRACE(step);
        // Each row starts from 1.0.0 again.
        version_control_stop();
        remove_tree("rundata");
        remove_tree("ddata");
        install_release_1();
        struct cancel_at {
            std::string point;
            std::atomic<bool> done{false};
            int activity_seen = -1;
        } at;
        at.point = step;
        install_set_test_hook(
            [](int, const char* what, void* argument) {
                cancel_at* a = static_cast<cancel_at*>(argument);
                if (std::string(what).rfind(a->point, 0) != 0 || a->done) return;
                version_snapshot s;
                version_control_snapshot(&s);
                a->activity_seen = s.activity;  // what the window shows at this moment
                version_control_cancel();
                a->done = true;
            },
            &at);
        version_control_request(true);
        ASSERT_TRUE(
            wait_for([&](const version_snapshot& s) { return at.done.load() && s.activity == VERSION_IDLE; }, 10.0));
        install_set_test_hook(nullptr, nullptr);
        EXPECT_EQ(at.activity_seen, VERSION_INSTALLING);
        version_snapshot after = published();
        EXPECT_STREQ(after.failure, "");
        EXPECT_EQ(after.installed.major, 2);
        EXPECT_EQ(installation(), expected_release_2());
        expect_no_leftovers("2.0.0");
    }
}

TEST_F(install_worker, an_update_cancelled_as_soon_as_asked_for_shows_idle_at_once_and_stays_so)
{
    offer_2(false);
    const installation_state before = installation();
    version_control_request(true);
    EXPECT_EQ(published().activity, VERSION_DOWNLOADING);
    version_control_cancel();
    EXPECT_EQ(published().activity, VERSION_IDLE);
    EXPECT_STREQ(published().failure, "cancelled");
    // It does not come back: no download, no unpacking shows, for as long as the check takes again.
    EXPECT_FALSE(wait_for([](const version_snapshot& s) { return s.activity != VERSION_IDLE; }, 1.5));
    expect_release_1_kept(before);
}

// The Version tab shows the worker's failure: with Vintrel running, that is the
// request to close it, and the installed release stays whole.
TEST_F(install_worker, an_update_while_vintrel_runs_says_close_vintrel_to_update_on_windows)
{
    running_vintrel vintrel;
    if (!vintrel.running) GTEST_SKIP() << vintrel.why_not;
    offer_2(false);
    const installation_state before = installation();
    version_control_request(true);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_IDLE; }, 10.0));
#if defined(_WIN32)
    EXPECT_STREQ(published().failure, "Close Vintrel to update");
    EXPECT_EQ(published().installed.major, 1);
    EXPECT_EQ(installation(), before);
    expect_no_leftovers("1.0.0");
#else
    EXPECT_STREQ(published().failure, "");
    EXPECT_EQ(published().installed.major, 2);
    EXPECT_EQ(installation(), expected_release_2());
#endif
}

TEST_F(install_worker, a_signed_release_without_files_is_refused_with_its_reason)
{
    const installation_state before = installation();
    fs::create_directories(served / "releases");
    const std::string archive = served / "releases/Vintrel-2.0.0.zip";
    write_file(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_sign_archive_with_comment(&maker.secret, "app:Vintrel version:2.0.0", archive.c_str(), reason,
                                                  sizeof reason))
        << reason;
    write_signed_record(maker, served.path, "2.0.0", "releases/Vintrel-2.0.0.zip");
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.latest.major == 2; }, 10.0));
    version_control_request(true);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_IDLE; }, 10.0));
    EXPECT_STREQ(published().failure, "the release holds no files");
    EXPECT_EQ(published().installed.major, 1);
    EXPECT_EQ(installation(), before);
}

// The window's road: a damaged install shows in the snapshot the Version tab
// draws, the installed version itself is offered again (it would not be
// otherwise), and the update puts the release back.
TEST_F(install_worker, a_damaged_install_is_offered_its_own_version_again_and_the_update_repairs_it)
{
    const installation_state whole = installation();
    fs::create_directories(served / "releases");
    const std::string archive = served / "releases/Vintrel-1.0.0.zip";
    fs::copy_file(archives().one, archive, fs::copy_options::overwrite_existing);
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_sign_archive_with_comment(&maker.secret, "app:Vintrel version:1.0.0", archive.c_str(), reason,
                                                  sizeof reason))
        << reason;
    write_signed_record(maker, served.path, "1.0.0", "releases/Vintrel-1.0.0.zip");
    temp_dir elsewhere;
    outside_folder outside(elsewhere.path);
    write_hostile_journal(outside, "step aside {abs}/sentinel.txt");

    version_control_finish_interrupted_install();
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.online && s.latest.major == 1; }, 10.0));
    EXPECT_FALSE(published().withheld);
    EXPECT_NE(std::string(published().damage).find("ddata/install.journal is damaged"), std::string::npos)
        << published().damage;
    EXPECT_FALSE(path_exists("rundata/data/readme.txt"));
    version_control_request(true);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_IDLE; }, 10.0));
    EXPECT_STREQ(published().failure, "");
    EXPECT_STREQ(published().damage, "");
    EXPECT_EQ(installation(), whole);
    EXPECT_EQ(read_file(outside.path + "/sentinel.txt"), "sentinel");
    // Repaired, the same version is no update any more.
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.withheld; }, 10.0));
}

// ---- Clearing a work folder that holds links ------------------------------------------------

// A work folder (the staging folder, one set aside) may hold a link that a
// user or another program made: clearing it removes the link, never what it
// leads to. Each row links from inside "staging" to the outside folder; under
// Wine the folder junction cannot be made (the row says so), and a link made
// on the Unix side shows as a reparse point that Wine cannot remove without
// reaching its target, so the folder is moved aside whole instead.
TEST(install_clear, a_link_below_a_work_folder_goes_as_itself_and_what_it_leads_to_stays)
{
    struct row {
        const char* what;
        const char* link;    // below the working folder
        const char* target;  // below the outside folder
        bool (*make)(const std::string& link, const std::string& target);
    };
    const row rows[] = {
        {"a plain tree", nullptr, nullptr, nullptr},
        {"a folder link deep in the tree", "staging/a/b/linked", "dir", make_folder_link},
        {"a folder link made on the Unix side", "staging/a/unix-linked", "dir", make_unix_link},
        {"a file link made on the Unix side (POSIX)", "staging/a/file-link", "file", make_unix_link},
        {"the work folder itself a link", "staging", "dir", make_folder_link},
    };
    int made = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
#if defined(_WIN32)
        // Wine makes the link a Unix one; deleting it through Windows calls deletes its target.
        if (r.make == make_unix_link && strcmp(r.target, "file") == 0) continue;
#else
        if (r.make == make_unix_link && strcmp(r.target, "dir") == 0) continue;  // the folder link row is the same here
#endif
        damage_scene scene;
        if (strcmp(r.link ? r.link : "", "staging") != 0) {
            fs::create_directories("staging/a/b/c");
            write_file("staging/a/b/c/data.bin", "data");
            write_file("staging/top.txt", "top");
        }
        if (r.link != nullptr) {
            fs::create_directories(fs::path(r.link).parent_path().empty() ? "." : fs::path(r.link).parent_path());
            if (!r.make(r.link, fs::absolute(scene.outside.path + "/" + r.target).string())) {
                printf("install_clear: %s cannot be made here; the row did not run\n", r.what);
                continue;
            }
            made++;
        }
        const std::map<std::string, std::string> outside_before = tree(scene.outside.path);
        ASSERT_EQ(outside_before.size(), 5u);
        EXPECT_TRUE(install_clear("staging"));
        EXPECT_FALSE(path_exists("staging"));
        EXPECT_EQ(tree(scene.outside.path), outside_before);
        // A folder moved aside (a link that cannot go) goes with the next clearing, or stays: never its target.
        install_clear_stale(".");
        EXPECT_EQ(tree(scene.outside.path), outside_before);
        printf("install_clear: %-44s -> %s%s\n", r.what,
               tree(scene.outside.path) == outside_before ? "cleared, outside kept" : "OUTSIDE CHANGED",
               path_exists("staging.stale-1") ? " (moved aside: its link cannot be removed here)" : "");
    }
#if !defined(_WIN32)
    EXPECT_EQ(made, 3) << "rows through a link skipped";
#endif
}

}  // namespace
