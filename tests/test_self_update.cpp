// The launcher's own update, with the real stub: it starts the newest applied
// launcher (tiny stand-ins that print their version) in the working folder; a
// kill at any step of the swap leaves a launcher that starts, the old one or
// the new one, and the next update finishes the work; a launcher that crashes
// at once three times is rolled back to the previous one, with the reason
// logged; a launcher release is fetched through the update job from the
// reference server on the user's channel, proven and applied, refused when
// tampered with, and stopped by a cancel before the switch with nothing applied.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "folder_lock.h"
#include "launcher_versions.h"
#include "monotonic_clock.h"
#include "platform.h"
#include "quorvane_config.h"
#include "freshness.h"
#include "release_fixtures.h"
#include "release_freshness.h"
#include "release_publish.h"
#include "self_update.h"
#include "self_update_worker.h"
#include "test_net.h"
#include "test_support.h"
#include "trust_state.h"

namespace fs = std::filesystem;

namespace {

version_record version_of(const char* text)
{
    version_record version;
    EXPECT_TRUE(version_parse(text, &version)) << text;
    return version;
}

#if defined(_WIN32)
const char* const program_suffix = ".exe";
#else
const char* const program_suffix = "";
#endif

// An installation as the setup program or the package leaves it: program/
// holds the stub and, in app/, the installed launcher; data/ is the working
// folder, where the updates go.
struct installation {
    temp_dir root;
    std::string program_dir = root / "program";
    std::string data = root / "data";
    std::string stub = program_dir + "/QuorvaneLauncher" + program_suffix;

    explicit installation(const char* installed_launcher = FAKE_LAUNCHER_0_9_0)
    {
        fs::create_directories(program_dir + "/app");
        fs::create_directories(data);
        fs::copy_file(QUORVANE_STUB_FILE, stub);
        fs::copy_file(installed_launcher, program_dir + "/app/" + LAUNCHER_PROGRAM_NAME);
    }
};

// A launcher release archive: the program at its top under the launcher's name.
std::string release_archive(const std::string& dir, const std::string& name, const char* program)
{
    const std::string folder = dir + "/" + name;
    fs::create_directories(folder);
    fs::copy_file(program, folder + "/" + LAUNCHER_PROGRAM_NAME, fs::copy_options::overwrite_existing);
    const std::string zip = dir + "/" + name + ".zip";
    char reason[RELEASE_REASON_BYTES];
    EXPECT_TRUE(release_pack_folder(folder.c_str(), zip.c_str(), reason, sizeof reason)) << reason;
    return zip;
}

struct stub_run {
    int code;
    std::string output;
    std::vector<std::string> launchers;  // "launcher VERSION" of each launcher that ran, in order
};

stub_run run_stub(const installation& in, const std::vector<std::string>& arguments = {"--version"})
{
    std::vector<std::string> command = {in.stub};
    command.insert(command.end(), arguments.begin(), arguments.end());
    stub_run run;
    {
        scoped_chdir here(in.data);
        test_program program = test_start(command, in.root.path + "/stub.out");
        run.code = test_wait_exit(program, 120000);
    }
    run.output = read_file(in.root.path + "/stub.out");
    size_t at = 0;
    while ((at = run.output.find("launcher ", at)) != std::string::npos) {
        bool line_start = at == 0 || run.output[at - 1] == '\n';
        size_t end = run.output.find(' ', at + 9);
        if (line_start && end != std::string::npos) run.launchers.push_back(run.output.substr(at, end - at));
        at += 9;
    }
    return run;
}

std::string last_launcher(const stub_run& run)
{
    return run.launchers.empty() ? "(none)" : run.launchers.back();
}

int apply_in(const installation& in, const std::string& archive, const char* version)
{
    scoped_chdir here(in.data);
    char reason[512] = "";
    int result = self_update_apply(archive.c_str(), version_of(version), reason, sizeof reason);
    EXPECT_TRUE(result == SELF_UPDATE_APPLIED || result == SELF_UPDATE_ALREADY || result == SELF_UPDATE_REFUSED)
        << version << ": " << reason;
    return result;
}

// The release archives of the stand-ins, made once.
struct releases {
    temp_dir dir;
    std::string v100 = release_archive(dir.path, "1.0.0", FAKE_LAUNCHER_1_0_0);
    std::string v101 = release_archive(dir.path, "1.0.1", FAKE_LAUNCHER_1_0_1);
    std::string v102 = release_archive(dir.path, "1.0.2", FAKE_LAUNCHER_1_0_2);
    std::string crashing = release_archive(dir.path, "1.0.3", FAKE_LAUNCHER_CRASH);
    std::string v105 = release_archive(dir.path, "1.0.5", FAKE_LAUNCHER_1_0_5);
};

const releases& archives()
{
    static releases* made = new releases();
    return *made;
}

// ---- Starting ----------------------------------------------------------------------------

TEST(stub, starts_the_installed_launcher_until_an_update_is_applied_then_the_newest_in_the_same_working_folder)
{
    installation in;
    stub_run fresh = run_stub(in, {"--version", "two words"});
    EXPECT_EQ(fresh.code, 0) << fresh.output;
    EXPECT_EQ(last_launcher(fresh), "launcher 0.9.0") << fresh.output;
    const std::string cwd = fs::canonical(in.data).u8string();
    EXPECT_NE(fresh.output.find("cwd=" + cwd + " stub=yes --version two words"), std::string::npos) << fresh.output;

    EXPECT_EQ(apply_in(in, archives().v100, "1.0.0"), SELF_UPDATE_APPLIED);
    EXPECT_EQ(apply_in(in, archives().v101, "1.0.1"), SELF_UPDATE_APPLIED);
    EXPECT_EQ(apply_in(in, archives().v101, "1.0.1"), SELF_UPDATE_ALREADY);
    stub_run updated = run_stub(in);
    EXPECT_EQ(updated.code, 0) << updated.output;
    EXPECT_EQ(updated.launchers, std::vector<std::string>{"launcher 1.0.1"}) << updated.output;
    EXPECT_NE(updated.output.find("cwd=" + cwd), std::string::npos) << updated.output;
    // The previous version is kept to go back to; the one before it is gone.
    EXPECT_TRUE(is_directory(in.data + "/launcher/1.0.0"));
    EXPECT_EQ(apply_in(in, archives().v102, "1.0.2"), SELF_UPDATE_APPLIED);
    EXPECT_FALSE(path_exists(in.data + "/launcher/1.0.0"));
    EXPECT_TRUE(is_directory(in.data + "/launcher/1.0.1"));
    EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.2\nprevious=1.0.1\n");
}

#if defined(QUORVANE_LAUNCHER_FILE)
TEST(stub, the_real_launcher_reports_its_version_through_the_stub)
{
    installation in(QUORVANE_LAUNCHER_FILE);
    stub_run run = run_stub(in);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Quorvane Launcher " QUORVANE_VERSION), std::string::npos) << run.output;
}
#endif

// What the stub starts when the newest launcher cannot be: a table.
TEST(stub, passes_over_a_launcher_that_is_gone_or_a_damaged_state)
{
    struct fault {
        const char* what;
        void (*make)(const installation& in);
        const char* starts;
    };
    const fault faults[] = {
        {"the newest version's folder deleted",
         [](const installation& in) { remove_tree(in.data + "/launcher/1.0.1"); }, "launcher 1.0.0"},
        {"both versions' folders deleted",
         [](const installation& in) {
             remove_tree(in.data + "/launcher/1.0.1");
             remove_tree(in.data + "/launcher/1.0.0");
         },
         "launcher 0.9.0"},
        {"the state file damaged",
         [](const installation& in) { write_file(in.data + "/launcher/state", "current=../../x\n"); },
         "launcher 0.9.0"},
        {"the state file emptied", [](const installation& in) { write_file(in.data + "/launcher/state", ""); },
         "launcher 0.9.0"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        installation in;
        apply_in(in, archives().v100, "1.0.0");
        apply_in(in, archives().v101, "1.0.1");
        f.make(in);
        stub_run run = run_stub(in);
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(run.launchers, std::vector<std::string>{f.starts}) << run.output;
    }
}

#if !defined(_WIN32)
// A version folder that is a link leads to a program the update never put
// there: the state naming it is not taken, and the installed launcher starts.
TEST(stub, a_version_folder_reached_through_a_link_is_never_started)
{
    installation in;
    apply_in(in, archives().v100, "1.0.0");
    apply_in(in, archives().v101, "1.0.1");
    const std::string other = in.data + "/other-launcher";
    fs::rename(in.data + "/launcher/1.0.1", other);
    fs::create_directory_symlink(other, in.data + "/launcher/1.0.1");
    stub_run run = run_stub(in);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(run.launchers, std::vector<std::string>{"launcher 0.9.0"}) << run.output;
}
#endif

#if defined(_WIN32)
// A scanner holding the state file for a moment (open without sharing): the
// switch waits it out with growing pauses and the update goes in.
TEST(stub, a_state_file_held_by_another_program_is_waited_for_and_never_leaves_the_launcher_unstartable)
{
    installation in;
    apply_in(in, archives().v100, "1.0.0");
    const std::string state = in.data + "/launcher/state";
    HANDLE held = CreateFileA(state.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    write_file(in.data + "/probe", "x");
    if (platform_move((in.data + "/probe").c_str(), state.c_str()) == PLATFORM_OK) {
        CloseHandle(held);
        GTEST_SKIP() << "this system lets a file held without sharing be replaced (Wine)";
    }
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CloseHandle(held);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(apply_in(in, archives().v101, "1.0.1"), SELF_UPDATE_APPLIED);
    release.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.1");
}
#endif

// ---- Crash-loop rollback ------------------------------------------------------------------

TEST(stub, a_launcher_that_crashes_at_once_three_times_is_rolled_back_to_the_previous_one_for_good)
{
    installation in;
    apply_in(in, archives().v100, "1.0.0");
    EXPECT_EQ(apply_in(in, archives().crashing, "1.0.3"), SELF_UPDATE_APPLIED);
    stub_run run = run_stub(in);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(run.launchers,
              (std::vector<std::string>{"launcher 1.0.3", "launcher 1.0.3", "launcher 1.0.3", "launcher 1.0.0"}))
        << run.output;
#if defined(_WIN32)
    const std::string why = "launcher 1.0.3 failed to start 3 times in a row (the last time: exited with 3 within ";
#else
    const std::string why =
        "launcher 1.0.3 failed to start 3 times in a row (the last time: killed by signal 6 within ";
#endif
    EXPECT_NE(run.output.find(why), std::string::npos) << run.output;
    EXPECT_NE(read_file(in.data + "/launcher/rollback.log").find(why), std::string::npos);
    EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.0\nrefused=1.0.3\n");
    EXPECT_FALSE(path_exists(in.data + "/launcher/crashes"));

    // Never applied again; the next start goes straight to 1.0.0.
    EXPECT_EQ(apply_in(in, archives().crashing, "1.0.3"), SELF_UPDATE_REFUSED);
    stub_run again = run_stub(in);
    EXPECT_EQ(again.launchers, std::vector<std::string>{"launcher 1.0.0"}) << again.output;
    // A later release is taken as usual.
    EXPECT_EQ(apply_in(in, archives().v101, "1.0.1"), SELF_UPDATE_APPLIED);
    EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.1");
}

// A running launcher's self-update rewrites launcher/state while it holds the
// launcher's update lock. A stub that rolls back meanwhile waits for the lock
// and rolls back what the state holds then: the version the self-update
// applied is kept, and the refusal too. (A stub that wrote without the lock
// would write over the applied version, or have its rollback written over.)
TEST(stub, a_rollback_waits_for_the_update_lock_and_keeps_what_the_holder_applied)
{
    installation in;
    apply_in(in, archives().v100, "1.0.0");
    EXPECT_EQ(apply_in(in, archives().crashing, "1.0.3"), SELF_UPDATE_APPLIED);
    scoped_chdir here(in.data);
    ASSERT_TRUE(folder_lock_take(FOLDER_LOCK_LAUNCHER, 0));
    test_program stub = test_start({in.stub, "--version"}, in.root.path + "/stub.out");
    // The stub has decided to roll back: it says so before it writes.
    const double started = monotonic_seconds();
    while (read_file("launcher/rollback.log").find("failed to start 3 times") == std::string::npos &&
           monotonic_seconds() - started < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Time for a stub that does not wait to write its rollback, well within the stub's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file("launcher/state"), "current=1.0.3\nprevious=1.0.0\n") << "written under the lock";
    // The holder applies 1.0.5 over the state it reads, then lets go.
    EXPECT_EQ(apply_in(in, archives().v105, "1.0.5"), SELF_UPDATE_APPLIED);
    folder_lock_release(FOLDER_LOCK_LAUNCHER);
    const int code = test_wait_exit(stub, 120000);
    const std::string output = read_file(in.root.path + "/stub.out");
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("launcher 1.0.3 failed to start 3 times in a row"), std::string::npos) << output;
    EXPECT_NE(output.find("\nlauncher 1.0.5 "), std::string::npos) << "the applied version starts\n" << output;
    EXPECT_EQ(read_file("launcher/state"), "current=1.0.5\nrefused=1.0.3\n");
}

// A lock held past the stub's wait: the stub writes nothing and says why, and
// this start goes back all the same; the crashes stay counted, so the next
// start rolls back at the first failure, and writes it.
TEST(stub, a_rollback_that_cannot_get_the_update_lock_writes_nothing_and_the_next_start_writes_it)
{
    installation in;
    apply_in(in, archives().v100, "1.0.0");
    EXPECT_EQ(apply_in(in, archives().crashing, "1.0.3"), SELF_UPDATE_APPLIED);
    {
        scoped_chdir here(in.data);
        ASSERT_TRUE(folder_lock_take(FOLDER_LOCK_LAUNCHER, 0));
    }
    stub_run held = run_stub(in);
    {
        scoped_chdir here(in.data);
        folder_lock_release(FOLDER_LOCK_LAUNCHER);
    }
    EXPECT_EQ(held.code, 0) << held.output;
    EXPECT_EQ(held.launchers,
              (std::vector<std::string>{"launcher 1.0.3", "launcher 1.0.3", "launcher 1.0.3", "launcher 1.0.0"}))
        << held.output;
    EXPECT_NE(held.output.find("stub: cannot roll back: another launcher holds launcher/update.lock"),
              std::string::npos)
        << held.output;
    EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.3\nprevious=1.0.0\n");
    EXPECT_EQ(read_file(in.data + "/launcher/crashes"), "1.0.3 3\n");

    stub_run next = run_stub(in);
    EXPECT_EQ(next.launchers, (std::vector<std::string>{"launcher 1.0.3", "launcher 1.0.0"})) << next.output;
    EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.0\nrefused=1.0.3\n");
}

// Every way a release can fail to start, against what the stub makes of it: a
// start fails when the program cannot be started, ends by a signal (a crash on
// Windows) or ends with another exit code than 0 within the window; three such
// starts in a row go back to the previous launcher. Exit code 0 (the window
// closed at once) and a launcher that stays up are starts that worked, and
// clear the count that earlier failures left.
TEST(stub, a_release_that_cannot_start_is_rolled_back_with_the_reason_and_one_that_ends_well_or_stays_up_is_kept)
{
    struct exit_kind {
        const char* what;
        void (*make)(const std::string& folder);  // launcher/1.0.5
        bool rolled_back;
        int times_it_ran;    // "launcher 1.0.5" lines: how often it got as far as printing
        const char* reason;  // in rollback.log and the log: "the last time: REASON"
    };
    static const std::string program = std::string("/") + LAUNCHER_PROGRAM_NAME;
    const exit_kind kinds[] = {
#if defined(_WIN32)
        {"a crash (abort)", [](const std::string& folder) { write_file(folder + "/fake-end", "abort"); }, true, 3,
         "exited with 3 within 1 s"},
#else
        {"a crash (abort)", [](const std::string& folder) { write_file(folder + "/fake-end", "abort"); }, true, 3,
         "killed by signal 6 within 1 s"},
        // (Not under Wine, which starts its debugger on an access violation and waits.)
        {"a crash (invalid memory access)",
         [](const std::string& folder) { write_file(folder + "/fake-end", "fault"); }, true, 3,
         "killed by signal 11 within 1 s"},
        {"no run bit", [](const std::string& folder) { fs::permissions(folder + program, fs::perms(0644)); }, true, 0,
         "cannot be started: Permission denied"},
#endif
        {"exit code 1 at once (no window)",
         [](const std::string& folder) { write_file(folder + "/fake-end", "exit 1"); }, true, 3,
         "exited with 1 within 1 s"},
        {"exit code 127 at once", [](const std::string& folder) { write_file(folder + "/fake-end", "exit 127"); }, true,
         3, "exited with 127 within 1 s"},
        {"not a program", [](const std::string& folder) { write_file(folder + program, "not a program\n"); }, true, 0,
         "cannot be started: "},
        {"a shared library missing",
         [](const std::string& folder) {
             // The program needs libqvfakelib; its copy asks for a library that exists nowhere.
             std::string bytes = read_file(FAKE_LAUNCHER_NEEDS_LIBRARY);
             size_t changed = 0;
             for (size_t at = 0; (at = bytes.find("qvfakelib", at)) != std::string::npos; at++, changed++)
                 bytes[at + 8] = 'x';
             EXPECT_GT(changed, 0u);
             write_file(folder + program, bytes);
             fs::permissions(folder + program, fs::perms(0755));
         },
#if defined(_WIN32)
         true, 0, "crashed with 0xC0000135 within 1 s"},
#else
         true, 0, "exited with 127 within 1 s"},
#endif
        {"exit code 0 at once (the user closed the window)", [](const std::string&) {}, false, 1, nullptr},
        {"stays up past the window (a hang is taken as a start that worked)",
         [](const std::string& folder) {
             write_file(folder + "/fake-end", "stay " + std::to_string(LAUNCHER_QUICK_EXIT_MS + 1000));
         },
         false, 1, nullptr},
    };
    for (const exit_kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        installation in;
        apply_in(in, archives().v100, "1.0.0");
        ASSERT_EQ(apply_in(in, archives().v105, "1.0.5"), SELF_UPDATE_APPLIED);
        kind.make(in.data + "/launcher/1.0.5");
        // Two failed starts counted before: a start that works clears them.
        if (!kind.rolled_back) write_file(in.data + "/launcher/crashes", "1.0.5 2\n");
        stub_run run = run_stub(in);
        EXPECT_EQ(run.code, 0) << run.output;
        int ran = 0;
        for (const std::string& launcher : run.launchers) ran += launcher == "launcher 1.0.5";
        EXPECT_EQ(ran, kind.times_it_ran) << run.output;
        EXPECT_FALSE(path_exists(in.data + "/launcher/crashes"));
        if (kind.rolled_back) {
            EXPECT_NE(run.output.find(std::string("failed to start: ") + kind.reason), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("(2 of 3): starting it again"), std::string::npos) << run.output;
            EXPECT_EQ(last_launcher(run), "launcher 1.0.0") << run.output;
            EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.0\nrefused=1.0.5\n");
            const std::string why =
                std::string("launcher 1.0.5 failed to start 3 times in a row (the last time: ") + kind.reason;
            EXPECT_NE(read_file(in.data + "/launcher/rollback.log").find(why), std::string::npos)
                << read_file(in.data + "/launcher/rollback.log");
            EXPECT_NE(run.output.find(why), std::string::npos) << run.output;
        } else {
            EXPECT_EQ(run.launchers, std::vector<std::string>{"launcher 1.0.5"}) << run.output;
            EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.5\nprevious=1.0.0\n");
            EXPECT_FALSE(path_exists(in.data + "/launcher/rollback.log"));
        }
        printf("stub: %-68s -> %s\n", kind.what,
               kind.rolled_back ? read_file(in.data + "/launcher/rollback.log").c_str() : "kept\n");
    }
}

// The launcher gone back to failing at once the same way says that the machine
// cannot start any launcher (no display, a graphics driver that does not load):
// the rollback is undone and nothing is refused. One that fails another way
// is counted as usual.
TEST(stub, a_rollback_is_undone_when_the_launcher_gone_back_to_fails_the_same_way)
{
    struct machine {
        const char* what;
        const char* previous_ends;  // fake-end of launcher/1.0.0
        int code;
        std::vector<std::string> launchers;
        const char* state;
        const char* logged;
    };
    const machine machines[] = {
        {"every launcher exits with 1 (no display)",
         "exit 1",
         1,
         {"launcher 1.0.5", "launcher 1.0.5", "launcher 1.0.5", "launcher 1.0.0"},
         "current=1.0.5\nprevious=1.0.0\n",
         "launcher 1.0.0 fails to start as well (exited with 1 within 1 s): the fault lies with this machine, not "
         "with launcher 1.0.5, which is kept"},
        {"the previous one fails another way",
         "exit 2",
         0,
         {"launcher 1.0.5", "launcher 1.0.5", "launcher 1.0.5", "launcher 1.0.0", "launcher 1.0.0", "launcher 1.0.0",
          "launcher 0.9.0"},
         "refused=1.0.5\nrefused=1.0.0\n",
         "launcher 1.0.0 failed to start 3 times in a row (the last time: exited with 2"},
    };
    for (const machine& m : machines) {
        SCOPED_TRACE(m.what);
        installation in;
        apply_in(in, archives().v100, "1.0.0");
        apply_in(in, archives().v105, "1.0.5");
        write_file(in.data + "/launcher/1.0.5/fake-end", "exit 1");
        write_file(in.data + "/launcher/1.0.0/fake-end", m.previous_ends);
        stub_run run = run_stub(in);
        EXPECT_EQ(run.code, m.code) << run.output;
        EXPECT_EQ(run.launchers, m.launchers) << run.output;
        EXPECT_EQ(read_file(in.data + "/launcher/state"), m.state);
        EXPECT_NE(read_file(in.data + "/launcher/rollback.log").find(m.logged), std::string::npos)
            << read_file(in.data + "/launcher/rollback.log");
        EXPECT_FALSE(path_exists(in.data + "/launcher/crashes"));
        // The next run meets the same machine: the same again (nothing was refused), or the launcher gone back to.
        stub_run again = run_stub(in);
        EXPECT_EQ(again.launchers, m.code == 0 ? std::vector<std::string>{"launcher 0.9.0"} : m.launchers)
            << again.output;
        EXPECT_EQ(read_file(in.data + "/launcher/state"), m.state);
    }
}

TEST(stub, the_only_applied_launcher_crashing_sends_the_stub_back_to_the_installed_one)
{
    installation in;
    apply_in(in, archives().crashing, "1.0.3");
    stub_run run = run_stub(in);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(last_launcher(run), "launcher 0.9.0") << run.output;
    EXPECT_EQ(run.launchers.size(), 4u) << run.output;
}

TEST(stub, crashes_counted_by_an_earlier_start_count_on)
{
    // Two quick crashes were counted before the stub was ended: the next
    // crash is the third.
    installation in;
    apply_in(in, archives().v100, "1.0.0");
    apply_in(in, archives().crashing, "1.0.3");
    write_file(in.data + "/launcher/crashes", "1.0.3 2\n");
    stub_run run = run_stub(in);
    EXPECT_EQ(run.launchers, (std::vector<std::string>{"launcher 1.0.3", "launcher 1.0.0"})) << run.output;
}

// ---- Folders that hold a link ------------------------------------------------------------------

// A link in a folder the self-update removes (an older version, a staging
// folder left behind) goes as itself: what it leads to, outside launcher/,
// stays. Under Wine the link is a Unix one, which Wine cannot remove without
// reaching its target: there the folder stays, and only that is asked.
TEST(self_update, a_link_in_a_folder_it_removes_goes_and_what_it_leads_to_stays)
{
    const struct {
        const char* what;
        const char* link;  // below the working folder
    } rows[] = {
        {"an older version's folder", "launcher/1.0.0/linked"},
        {"a staging folder left behind", "launcher/.staging/linked"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        installation in;
        apply_in(in, archives().v100, "1.0.0");
        apply_in(in, archives().v101, "1.0.1");
        const std::string outside = in.root / "outside";
        fs::create_directories(outside);
        write_file(outside + "/keep.txt", "keep");
        const std::string link = in.data + "/" + row.link;
        fs::create_directories(fs::path(link).parent_path());
        bool removable = make_folder_link(link, outside);
        if (!removable && !make_unix_link(link, outside)) GTEST_SKIP() << "no link can be made here";
        char reason[512] = "";
        int result;
        {
            scoped_chdir here(in.data);
            result = self_update_apply(archives().v102.c_str(), version_of("1.0.2"), reason, sizeof reason);
        }
        EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
        printf("self_update: %-30s -> %s, %s\n", row.what,
               read_file(outside + "/keep.txt") == "keep" ? "outside kept" : "OUTSIDE CHANGED",
               path_exists(fs::path(link).parent_path().string()) ? "the folder stays (a link Wine cannot remove)"
                                                                  : "the folder gone");
        if (!removable) continue;
        EXPECT_EQ(result, SELF_UPDATE_APPLIED) << reason;
        EXPECT_FALSE(path_exists(fs::path(link).parent_path().string()));
        EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.2");
    }
}

// ---- A kill at every step of the swap ----------------------------------------------------------

void kill_at_point(int point, const char*, void* argument)
{
    if (point == *static_cast<int*>(argument)) test_kill_self();
}

void record_point(int, const char* what, void* argument)
{
    static_cast<std::vector<std::string>*>(argument)->push_back(what);
}

// Started by the kill table as this program with the filter below: applies
// QUORVANE_TEST_ARCHIVE as 1.0.2 in QUORVANE_TEST_WORK and ends itself at point QUORVANE_TEST_KILL_AT.
TEST(self_update_kill, DISABLED_child)
{
    const char* work = getenv("QUORVANE_TEST_WORK");
    const char* at = getenv("QUORVANE_TEST_KILL_AT");
    const char* archive = getenv("QUORVANE_TEST_ARCHIVE");
    ASSERT_TRUE(work && at && archive) << "started by the kill table only";
    scoped_chdir here(work);
    static int kill_at = atoi(at);
    launcher_set_test_hook(kill_at_point, &kill_at);
    char reason[512];
    self_update_apply(archive, version_of("1.0.2"), reason, sizeof reason);
    launcher_set_test_hook(nullptr, nullptr);
}

bool killed_child(const installation& in, size_t point)
{
    setenv("QUORVANE_TEST_WORK", in.data.c_str(), 1);
    setenv("QUORVANE_TEST_KILL_AT", std::to_string(point).c_str(), 1);
    setenv("QUORVANE_TEST_ARCHIVE", archives().v102.c_str(), 1);
    test_program child = test_start(
        {test_own_program(), "--gtest_filter=self_update_kill.DISABLED_child", "--gtest_also_run_disabled_tests"},
        in.root.path + "/child.out");
    int code = test_wait_exit(child, 120000);
    for (const char* name : {"QUORVANE_TEST_WORK", "QUORVANE_TEST_KILL_AT", "QUORVANE_TEST_ARCHIVE"}) unsetenv(name);
    if (!test_was_killed(code)) {
        ADD_FAILURE() << "the child was not killed at point " << point << " (exit " << code << "):\n"
                      << read_file(in.root.path + "/child.out");
        return false;
    }
    return true;
}

TEST(self_update_kill, killed_at_any_step_the_stub_starts_the_old_or_the_new_launcher_and_the_next_update_finishes)
{
    // The steps, as an update of 1.0.1 (previous 1.0.0) to 1.0.2 passes them.
    std::vector<std::string> points;
    {
        installation scratch;
        apply_in(scratch, archives().v100, "1.0.0");
        apply_in(scratch, archives().v101, "1.0.1");
        launcher_set_test_hook(record_point, &points);
        apply_in(scratch, archives().v102, "1.0.2");
        launcher_set_test_hook(nullptr, nullptr);
    }
    ASSERT_GE(points.size(), 8u);
    size_t switched = 0;
    for (size_t i = 0; i < points.size(); i++)
        if (points[i] == "write " LAUNCHER_STATE_FILE ": renamed") switched = i + 1;
    ASSERT_NE(switched, 0u) << "no point at the state's rename";

    for (size_t k = 1; k <= points.size(); k++) {
        SCOPED_TRACE("killed at point " + std::to_string(k) + ": " + points[k - 1]);
        installation in;
        apply_in(in, archives().v100, "1.0.0");
        apply_in(in, archives().v101, "1.0.1");
        if (!killed_child(in, k)) continue;
        const bool forward = k >= switched;
        stub_run after_kill = run_stub(in);
        EXPECT_EQ(after_kill.code, 0) << after_kill.output;
        EXPECT_EQ(after_kill.launchers, std::vector<std::string>{forward ? "launcher 1.0.2" : "launcher 1.0.1"})
            << after_kill.output;

        // The next update finishes or redoes the work.
        EXPECT_EQ(apply_in(in, archives().v102, "1.0.2"), forward ? SELF_UPDATE_ALREADY : SELF_UPDATE_APPLIED);
        if (forward) {
            // An update of the same version does nothing; the next version clears what was left.
            EXPECT_TRUE(is_directory(in.data + "/launcher/1.0.1"));
        }
        stub_run next = run_stub(in);
        EXPECT_EQ(next.launchers, std::vector<std::string>{"launcher 1.0.2"}) << next.output;
        EXPECT_FALSE(path_exists(in.data + "/" LAUNCHER_STAGING_FOLDER));
        EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.2\nprevious=1.0.1\n");
        printf("self_update_kill: point %2zu %-52s -> starts %s\n", k, points[k - 1].c_str(),
               last_launcher(after_kill).c_str());
    }
}

// ---- Fetched from the update server --------------------------------------------------------------

// Publishes program as launcher version into site with key, as
// `quorvane-release publish --app Launcher` does.
void publish_launcher(const test_key& key, const std::string& site, const char* version, const char* program,
                      const char* channel = nullptr, int expires_in_days = 14)
{
    temp_dir source;
    fs::copy_file(program, source.path + "/" + LAUNCHER_PROGRAM_NAME);
    publish_options options = {};
    options.source = source.path.c_str();
    options.version = version_of(version);
    options.site_dir = site.c_str();
    options.app = PUBLISH_LAUNCHER_APP;
    options.channel = channel;
    options.expires_in_days = expires_in_days;
    options.rollout = 100;
    options.now = (long long)time(nullptr);
    char reason[RELEASE_REASON_BYTES];
    ASSERT_EQ(release_publish(&key.secret, &options, nullptr, reason, sizeof reason), 0) << reason;
}

// What a pass is asked besides the server: the user's channel, and a cancel
// that the test raises (from the job's progress, or at a step of the apply).
struct pass_options {
    const char* channel = nullptr;
    std::atomic<bool>* cancel = nullptr;
    bool cancel_while_downloading = false;  // raise the cancel once the archive's bytes come
    update_pace* pace = nullptr;            // paced by the check's reply
};

bool cancel_raised(void* context)
{
    const pass_options* options = static_cast<const pass_options*>(context);
    return options->cancel != nullptr && options->cancel->load();
}

void cancel_on_download(void* context, const update_job_status* status)
{
    const pass_options* options = static_cast<const pass_options*>(context);
    if (options->cancel_while_downloading && status->activity == VERSION_DOWNLOADING && status->received > 0)
        *options->cancel = true;
}

int fetch_in(const installation& in, int port, const test_key& key, const char* running,
             std::string* reason_text = nullptr, const pass_options& options = pass_options())
{
    // Nothing below data yet: the first launcher update of a new installation makes its own folders.
    scoped_chdir here(in.data);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    self_update_fetch_request request = {};
    request.server_base = base.c_str();
    request.channel = options.channel;
    request.running = version_of(running);
    request.built_in = &key.public_key;
    request.cancelled = cancel_raised;
    request.progress = cancel_on_download;
    request.context = const_cast<pass_options*>(&options);
    request.pace = options.pace;
    version_record found;
    char reason[512] = "";
    int result = self_update_fetch(&request, &found, reason, sizeof reason);
    if (reason_text != nullptr) *reason_text = reason;
    return result;
}

TEST(self_update_fetch, publish_puts_the_launcher_below_launcher_and_keeps_vintrel_where_it_was)
{
    temp_dir site;
    test_key key = make_test_key(site.path, "maker");
    publish_launcher(key, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1);
    EXPECT_TRUE(path_exists(site.path + "/launcher/api/get_version"));
    EXPECT_TRUE(path_exists(site.path + "/launcher/api/get_version.minisig"));
    EXPECT_EQ(read_file(site.path + "/launcher/api/get_version.signed"),
              read_file(site.path + "/launcher/api/get_version.minisig") +
                  read_file(site.path + "/launcher/api/get_version"));
    EXPECT_TRUE(path_exists(site.path + "/launcher/releases/Launcher-1.0.1.zip"));
    EXPECT_FALSE(path_exists(site.path + "/api/get_version"));
    EXPECT_NE(read_file(site.path + "/launcher/api/get_version").find("\"archive\":\"releases/Launcher-1.0.1.zip\""),
              std::string::npos);
    publish_release(key, site.path, "1.4.2", {{"Vintrel.exe", "program"}});
    EXPECT_NE(read_file(site.path + "/api/get_version").find("\"app\":\"Vintrel\""), std::string::npos);
    EXPECT_NE(read_file(site.path + "/launcher/api/get_version").find("\"app\":\"Launcher\""), std::string::npos);
}

TEST(self_update_fetch, launcher_1_0_0_updates_to_1_0_1_which_starts_at_the_next_start)
{
    temp_dir site;
    test_key key = make_test_key(site.path, "maker");
    publish_launcher(key, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1);
    test_server server(site.path);
    installation in(FAKE_LAUNCHER_1_0_0);
    std::string reason;
    EXPECT_EQ(fetch_in(in, server.port, key, "1.0.0", &reason), SELF_UPDATE_WAITING) << reason;
    EXPECT_FALSE(path_exists(in.data + "/" SELF_UPDATE_DOWNLOAD));
    EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.1");
    // Checked again: it waits already, nothing is downloaded twice; running it, there is nothing newer.
    EXPECT_EQ(fetch_in(in, server.port, key, "1.0.0", &reason), SELF_UPDATE_WAITING) << reason;
    EXPECT_EQ(fetch_in(in, server.port, key, "1.0.1", &reason), SELF_UPDATE_UP_TO_DATE) << reason;
    // An older or equal release on the server is no update.
    EXPECT_EQ(fetch_in(in, server.port, key, "1.0.2", &reason), SELF_UPDATE_UP_TO_DATE) << reason;
}

TEST(self_update_fetch, a_tampered_launcher_release_is_refused_and_the_installed_launcher_still_starts)
{
    struct tampering {
        const char* what;
        void (*make)(const std::string& site, const test_key& maker, const test_key& stranger);
    };
    const tampering tamperings[] = {
        {"the archive changed after it was published",
         [](const std::string& site, const test_key& maker, const test_key&) {
             publish_launcher(maker, site, "1.0.1", FAKE_LAUNCHER_1_0_1);
             const std::string zip = site + "/launcher/releases/Launcher-1.0.1.zip";
             flip_byte(zip, file_size(zip) / 2);
         }},
        {"the release signed by a key the launcher does not trust",
         [](const std::string& site, const test_key&, const test_key& stranger) {
             publish_launcher(stranger, site, "1.0.1", FAKE_LAUNCHER_1_0_1);
         }},
        {"Vintrel's signed record and archive in the launcher's place",
         [](const std::string& site, const test_key& maker, const test_key&) {
             publish_release(maker, site, "1.0.1", {{LAUNCHER_PROGRAM_NAME, "not a launcher"}});
             fs::create_directories(site + "/launcher");
             fs::copy(site + "/api", site + "/launcher/api", fs::copy_options::recursive);
             fs::copy(site + "/releases", site + "/launcher/releases", fs::copy_options::recursive);
         }},
    };
    for (const tampering& t : tamperings) {
        SCOPED_TRACE(t.what);
        temp_dir site;
        test_key maker = make_test_key(site.path, "maker");
        test_key stranger = make_test_key(site.path, "stranger");
        t.make(site.path, maker, stranger);
        test_server server(site.path);
        installation in(FAKE_LAUNCHER_1_0_0);
        std::string reason;
        EXPECT_EQ(fetch_in(in, server.port, maker, "1.0.0", &reason), SELF_UPDATE_NOT_PROVEN) << reason;
        printf("refused: %s: %s\n", t.what, reason.c_str());
        EXPECT_FALSE(path_exists(in.data + "/launcher/state"));
        EXPECT_FALSE(path_exists(in.data + "/" SELF_UPDATE_DOWNLOAD));
        EXPECT_EQ(run_stub(in).launchers, std::vector<std::string>{"launcher 1.0.0"});
    }
}

// The user's channel is the launcher's too: on beta it takes beta's release,
// not stable's newer one, and on stable the other way round.
TEST(self_update_fetch, a_launcher_on_beta_updates_from_beta_and_not_from_the_newer_stable_release)
{
    temp_dir site;
    test_key key = make_test_key(site.path, "maker");
    publish_launcher(key, site.path, "1.0.5", FAKE_LAUNCHER_1_0_5);
    publish_launcher(key, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1, "beta");
    test_server server(site.path);
    struct user {
        const char* channel;
        const char* starts;
    };
    for (const user& u : {user{"beta", "launcher 1.0.1"}, user{nullptr, "launcher 1.0.5"}}) {
        SCOPED_TRACE(u.channel != nullptr ? u.channel : "(the default channel)");
        installation in(FAKE_LAUNCHER_1_0_0);
        pass_options options;
        options.channel = u.channel;
        std::string reason;
        EXPECT_EQ(fetch_in(in, server.port, key, "1.0.0", &reason, options), SELF_UPDATE_WAITING) << reason;
        EXPECT_EQ(last_launcher(run_stub(in)), u.starts);
        EXPECT_NE(read_file(in.data + "/" SELF_UPDATE_RECORD)
                      .find(std::string("\"channel\":\"") + (u.channel != nullptr ? u.channel : "stable") + "\""),
                  std::string::npos);
    }
}

// A launcher built with a key the maker has since replaced: the site's key
// statements (api/get_keys at its root, where `rotate` writes them for both
// apps) are learnt into launcher/trust, and the release the new key signed is taken.
TEST(self_update_fetch, a_launcher_learns_the_sites_key_statements_into_its_trust_and_takes_the_new_keys_release)
{
    temp_dir site;
    test_key built_in = make_test_key(site.path, "old");
    test_key rotated = make_test_key(site.path, "new");
    char why[RELEASE_REASON_BYTES] = "";
    ASSERT_EQ(release_rotate(&built_in.secret, &rotated.public_key, site.path.c_str(), true, (long long)time(nullptr),
                             why, sizeof why),
              0)
        << why;
    publish_launcher(rotated, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1);
    test_server server(site.path);
    installation in(FAKE_LAUNCHER_1_0_0);
    std::string reason;
    EXPECT_EQ(fetch_in(in, server.port, built_in, "1.0.0", &reason), SELF_UPDATE_WAITING) << reason;
    EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.1");
    trust_state trust;
    ASSERT_EQ(trust_load((in.data + "/launcher/trust").c_str(), &built_in.public_key, &trust, why, sizeof why),
              TRUST_LOADED)
        << why;
    EXPECT_NE(trust_find_key(&trust, rotated.public_key.key_id), nullptr);
    EXPECT_TRUE(trust_is_revoked(&trust, &built_in.public_key));
    // Vintrel's trust is its own: the launcher's pass wrote nothing into ddata.
    EXPECT_FALSE(path_exists(in.data + "/ddata"));
}

// The launcher's own site follows the freshness key as Vintrel's does: a
// launcher release published for ten years is taken only once refresh has
// written launcher/api/get_freshness.signed naming it.
TEST(self_update_fetch, a_launcher_release_published_for_long_waits_for_the_freshness_statement_of_its_site)
{
    temp_dir site;
    test_key maker = make_test_key(site.path, "maker");
    test_key fresh = make_test_key(site.path, "fresh");
    publish_launcher(maker, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1, nullptr, 3650);
    char why[RELEASE_REASON_BYTES] = "";
    ASSERT_EQ(release_freshness_key(&maker.secret, &fresh.public_key, site.path.c_str(), false,
                                    (long long)time(nullptr), why, sizeof why),
              0)
        << why;
    test_server server(site.path);
    installation in(FAKE_LAUNCHER_1_0_0);
    std::string reason;
    EXPECT_EQ(fetch_in(in, server.port, maker, "1.0.0", &reason), SELF_UPDATE_NOT_PROVEN) << reason;
    EXPECT_NE(reason.find("not confirmed current"), std::string::npos) << reason;
    EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.0");

    refresh_report report = {};
    ASSERT_EQ(
        release_refresh(&fresh.secret, site.path.c_str(), (long long)time(nullptr), 86400, &report, why, sizeof why), 0)
        << why;
    EXPECT_EQ(report.sites, 1);  // the launcher's own: the site has no Vintrel record
    EXPECT_TRUE(path_exists(site.path + "/launcher/" FRESHNESS_LOCATION));
    EXPECT_EQ(fetch_in(in, server.port, maker, "1.0.0", &reason), SELF_UPDATE_WAITING) << reason;
    EXPECT_EQ(last_launcher(run_stub(in)), "launcher 1.0.1");
    EXPECT_FALSE(path_exists(in.data + "/ddata"));  // Vintrel's trust is its own
}

struct cancel_at_point {
    const char* point;
    std::atomic<bool>* cancel;
};

void raise_cancel_at(int, const char* what, void* argument)
{
    const cancel_at_point* at = static_cast<const cancel_at_point*>(argument);
    if (at->point != nullptr && strcmp(what, at->point) == 0) *at->cancel = true;
}

// A cancel stops the pass wherever it comes up to the switch, with nothing
// applied, and the next pass finishes the update; one that comes after the
// switch finds the release applied whole.
TEST(self_update_fetch, a_cancelled_self_update_applies_nothing_and_the_next_pass_finishes_it)
{
    struct stop {
        const char* what;
        bool while_downloading;
        const char* at_point;  // a step of the apply (launcher_test_point)
        int result;
    };
    const stop stops[] = {
        {"during the download", true, nullptr, SELF_UPDATE_CANCELLED},
        {"while unpacking", false, "apply: staging made", SELF_UPDATE_CANCELLED},
        {"at the last step before the switch", false, "apply: folder in place", SELF_UPDATE_CANCELLED},
        {"at the switch's rename (too late: it goes in whole)", false, "write " LAUNCHER_STATE_FILE ": renamed",
         SELF_UPDATE_WAITING},
    };
    temp_dir site;
    test_key key = make_test_key(site.path, "maker");
    publish_launcher(key, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1);
    test_server server(site.path);
    for (const stop& s : stops) {
        SCOPED_TRACE(s.what);
        installation in(FAKE_LAUNCHER_1_0_0);
        std::atomic<bool> cancel{false};
        pass_options options;
        options.cancel = &cancel;
        options.cancel_while_downloading = s.while_downloading;
        cancel_at_point at = {s.at_point, &cancel};
        launcher_set_test_hook(raise_cancel_at, &at);
        std::string reason;
        EXPECT_EQ(fetch_in(in, server.port, key, "1.0.0", &reason, options), s.result) << reason;
        launcher_set_test_hook(nullptr, nullptr);
        EXPECT_TRUE(cancel.load()) << "the cancel was never raised";
        EXPECT_FALSE(path_exists(in.data + "/" LAUNCHER_STAGING_FOLDER));
        if (s.result == SELF_UPDATE_CANCELLED) {
            EXPECT_EQ(reason, "cancelled");
            EXPECT_FALSE(path_exists(in.data + "/launcher/state"));
            EXPECT_FALSE(path_exists(in.data + "/launcher/1.0.1"));
            EXPECT_EQ(run_stub(in).launchers, std::vector<std::string>{"launcher 1.0.0"});
            EXPECT_EQ(fetch_in(in, server.port, key, "1.0.0", &reason), SELF_UPDATE_WAITING) << reason;
        }
        EXPECT_EQ(read_file(in.data + "/launcher/state"), "current=1.0.1\n");
        EXPECT_FALSE(path_exists(in.data + "/" SELF_UPDATE_DOWNLOAD));
        EXPECT_EQ(run_stub(in).launchers, std::vector<std::string>{"launcher 1.0.1"});
    }
}

#if !defined(_WIN32)
// Python's file server sends Last-Modified and answers a request that sends it
// back with a 304 (it logs each request with its status): the second check of
// an unchanged launcher record asks with the validators, gets a 304 and keeps
// the record without fetching it or its signature again; both come as the one
// object launcher/api/get_version.signed. (Not under Wine: the
// server is a program of the host.)
// The launcher's own check is paced by its reply as Vintrel's is: a busy
// server's Retry-After holds the next pass back past the hour.
TEST(self_update_fetch, a_busy_servers_retry_after_paces_the_next_launcher_check)
{
    int port = 0;
    test_socket listener = test_listen(4, &port);
    ASSERT_NE(listener, no_socket);
    std::string request;
    std::thread one_shot([&] {
        test_socket connection = test_accept(listener, 10000);
        char buffer[1024];
        int got;
        while (request.find("\r\n\r\n") == std::string::npos && test_wait(connection, false, 2000) &&
               (got = test_recv(connection, buffer, sizeof buffer)) > 0)
            request.append(buffer, (size_t)got);
        const char reply[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7200\r\nContent-Length: 0\r\n\r\n";
        test_send(connection, reply, sizeof reply - 1);
        test_shutdown_sending(connection);
        test_close(connection);
    });
    temp_dir site;
    test_key key = make_test_key(site.path, "maker");
    installation in(FAKE_LAUNCHER_1_0_1);
    update_pace pace;
    update_pace_init(&pace);
    pass_options options;
    options.pace = &pace;
    std::string reason;
    const double before = monotonic_seconds();
    EXPECT_EQ(fetch_in(in, port, key, "1.0.1", &reason, options), SELF_UPDATE_NO_ANSWER) << reason;
    one_shot.join();
    test_close(listener);
    EXPECT_EQ(request.rfind("GET /launcher/api/get_version.signed HTTP/", 0), 0u) << request;
    EXPECT_GE(pace.next_check - before, 0.8 * 7200 - 5);
    EXPECT_LE(pace.next_check - before, 1.2 * 7200 + 5);
    EXPECT_EQ(pace.busy_until, pace.next_check);
}

TEST(self_update_fetch, an_unchanged_launcher_record_is_asked_for_with_its_validators_and_a_304_keeps_it)
{
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    temp_dir site;
    test_key key = make_test_key(site.path, "maker");
    publish_launcher(key, site.path, "1.0.1", FAKE_LAUNCHER_1_0_1);
    const int port = unused_port();
    const std::string log = site.path + ".log";
    test_program python = test_start(
        {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.path, std::to_string(port)},
        log);
    bool listening = false;
    for (int i = 0; i < 200 && !listening; i++) {
        test_socket probe = test_connect(port);
        listening = probe != no_socket;
        if (listening)
            test_close(probe);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << read_file(log);

    installation in(FAKE_LAUNCHER_1_0_1);
    std::string reason;
    EXPECT_EQ(fetch_in(in, port, key, "1.0.1", &reason), SELF_UPDATE_UP_TO_DATE) << reason;
    const std::string record = read_file(site.path + "/launcher/api/get_version");
    EXPECT_EQ(read_file(in.data + "/" SELF_UPDATE_RECORD), record);
    const std::string validators = read_file(in.data + "/launcher/version.validators");
    EXPECT_NE(validators.find("last-modified: "), std::string::npos) << validators;
    EXPECT_NE(validators.find("url: http://127.0.0.1:" + std::to_string(port) + "/launcher/api/get_version.signed\n"),
              std::string::npos)
        << validators;
    EXPECT_EQ(fetch_in(in, port, key, "1.0.1", &reason), SELF_UPDATE_UP_TO_DATE) << reason;
    EXPECT_EQ(read_file(in.data + "/" SELF_UPDATE_RECORD), record);
    test_stop(python);
    // Its lines: ... "GET /launcher/api/get_version HTTP/1.x" 304 -
    const std::string requests = read_file(log);
    auto answered = [&requests](const std::string& path, const std::string& status) {
        int count = 0;
        std::istringstream lines(requests);
        for (std::string line; std::getline(lines, line);)
            count += line.find("\"GET " + path + " HTTP/") != std::string::npos &&
                     line.find("\" " + status + " ") != std::string::npos;
        return count;
    };
    // The record and its signature come as one object, and so does the 304.
    EXPECT_EQ(answered("/launcher/api/get_version.signed", "200"), 1) << requests;
    EXPECT_EQ(answered("/launcher/api/get_version.signed", "304"), 1) << requests;
    EXPECT_EQ(answered("/launcher/api/get_version", "200"), 0) << requests;
    EXPECT_EQ(answered("/launcher/api/get_version.minisig", "200"), 0) << requests;
}
#endif

}  // namespace
