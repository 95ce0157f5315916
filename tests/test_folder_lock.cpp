// One updater per folder: the lock file itself (held by another process, its
// holder killed, released), the lock inside one process, the update worker and
// the recovery while another launcher holds the folder, the stale work folders
// the next recovery removes, and two real `quorvane-release update` processes
// (and, on Linux with a display, the window beside one) started together in
// one folder again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folder_lock.h"
#include "freshness.h"
#include "platform.h"
#include "release_fixtures.h"
#include "test_net.h"
#include "test_support.h"
#include "trust_state.h"
#include "versionControl.h"

namespace {

namespace fs = std::filesystem;

// Waits up to timeout_ms for a file to exist.
bool wait_for_file(const std::string& path, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (path_exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return path_exists(path);
}

// One try of the lock primitive: whether it could be taken now (it is released again at once).
int try_lock(const std::string& path)
{
    int lock = platform_lock_file(path.c_str());
    if (lock >= 0) {
        platform_unlock_file(lock);
        return PLATFORM_OK;
    }
    return lock;
}

// Taken within timeout_ms: a killed holder's lock is let go by the system as the process ends.
bool free_within(const std::string& path, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (try_lock(path) == PLATFORM_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return try_lock(path) == PLATFORM_OK;
}

// ---- The holder: another process that holds a lock ---------------------------------------------
// Started as this program with the filter below: takes the lock at QUORVANE_TEST_LOCK,
// says so with LOCK.held, releases it when LOCK.release appears (saying so with
// LOCK.released) and runs on until it is stopped (or a minute has passed).

TEST(folder_lock_holder, DISABLED_child)
{
    const char* path = getenv("QUORVANE_TEST_LOCK");
    ASSERT_TRUE(path != nullptr) << "started by the tests below only";
    const std::string lock_path = path;
    int lock = platform_lock_file(path);
    ASSERT_GE(lock, 0) << "the holder could not take " << lock_path;
    write_file(lock_path + ".held", "held");
    for (int waited = 0; waited < 60000; waited += 20) {
        if (lock >= 0 && path_exists(lock_path + ".release")) {
            platform_unlock_file(lock);
            lock = -1;
            write_file(lock_path + ".released", "released");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct holder {
    std::string path;
    test_program program;
    bool running = false;
};

// Starts a holder of the lock at path (relative to the working directory or
// absolute) and waits until it holds it.
void start_holder(holder* h, const std::string& path, const std::string& output)
{
    h->path = path;
    for (const char* end : {".held", ".release", ".released"}) remove((path + end).c_str());
    setenv("QUORVANE_TEST_LOCK", path.c_str(), 1);
    h->program = test_start(
        {test_own_program(), "--gtest_filter=folder_lock_holder.DISABLED_child", "--gtest_also_run_disabled_tests"},
        output);
    unsetenv("QUORVANE_TEST_LOCK");
    h->running = true;
    ASSERT_TRUE(wait_for_file(path + ".held", 20000)) << "the holder never took " << path << ":\n" << read_file(output);
}

void stop_holder(holder* h)
{
    if (!h->running) return;
    test_stop(h->program);
    h->running = false;
}

// ---- The lock primitive ------------------------------------------------------------------------

TEST(folder_lock, the_lock_file_is_free_once_its_holder_releases_it_or_is_killed)
{
    temp_dir work;
    const std::string path = work / "update.lock";
    struct {
        const char* name;
        bool killed;  // the holder is killed; otherwise it releases the lock and runs on
    } cases[] = {
        {"its holder is killed", true},
        {"its holder releases it and runs on", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        holder h;
        start_holder(&h, path, work / "holder.out");
        if (HasFatalFailure()) return;
        // Held by another process: a try fails at once, as busy rather than failed.
        EXPECT_EQ(try_lock(path), PLATFORM_BUSY);
        EXPECT_FALSE(folder_lock_take(path.c_str(), 0));
        EXPECT_FALSE(folder_lock_take(path.c_str(), 200));
        if (c.killed) {
            stop_holder(&h);
        } else {
            write_file(path + ".release", "");
            ASSERT_TRUE(wait_for_file(path + ".released", 20000));
        }
        EXPECT_TRUE(free_within(path, 5000));
        ASSERT_TRUE(folder_lock_take(path.c_str(), 0));
        folder_lock_release(path.c_str());
        stop_holder(&h);
    }
}

TEST(folder_lock, a_take_waits_for_a_holder_that_finishes_within_its_bound)
{
    temp_dir work;
    const std::string path = work / "ddata/update.lock";
    fs::create_directories(work / "ddata");
    holder h;
    start_holder(&h, path, work / "holder.out");
    if (HasFatalFailure()) return;
    std::thread finish([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_file(path + ".release", "");
    });
    EXPECT_TRUE(folder_lock_take(path.c_str(), 20000));
    finish.join();
    EXPECT_TRUE(folder_lock_held(path.c_str()));
    folder_lock_release(path.c_str());
    EXPECT_FALSE(folder_lock_held(path.c_str()));
    stop_holder(&h);
}

TEST(folder_lock, within_one_process_the_holding_thread_may_take_it_again_and_others_wait)
{
    temp_dir work;
    const std::string path = work / "launcher/update.lock";  // its folder is made
    ASSERT_TRUE(folder_lock_take(path.c_str(), 0));
    ASSERT_TRUE(folder_lock_take(path.c_str(), 0));  // the holder again: counted
    bool other = true;
    std::thread([&] { other = folder_lock_take(path.c_str(), 100); }).join();
    EXPECT_FALSE(other) << "another thread of this process took a lock that is held";
    folder_lock_release(path.c_str());
    std::thread([&] { other = folder_lock_take(path.c_str(), 0); }).join();
    EXPECT_FALSE(other) << "the first release let go of a lock taken twice";
    EXPECT_EQ(try_lock(path), PLATFORM_BUSY) << "a second handle of this process got the lock file";
    folder_lock_release(path.c_str());
    EXPECT_EQ(try_lock(path), PLATFORM_OK);
    std::thread([&] {
        other = folder_lock_take(path.c_str(), 0);
        if (other) folder_lock_release(path.c_str());
    }).join();
    EXPECT_TRUE(other);
}

// ---- The update worker beside another launcher -------------------------------------------------

double fake_now = 5000.0;
double fake_clock()
{
    return fake_now;
}

std::vector<std::pair<std::string, std::string>> files_of(const std::string& version)
{
    std::vector<std::pair<std::string, std::string>> files = {
        {"Vintrel.exe", "program " + version + std::string(2000, 'v')},
    };
    for (int i = 0; i < 30; i++)
        files.push_back({"data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                         version + " file " + std::to_string(i) + std::string(1500, 'a' + i % 26)});
    if (version == "1.0.0")
        for (int i = 0; i < 10; i++) files.push_back({"old/o" + std::to_string(i), "only in 1.0.0"});
    return files;
}

// Every file below root by its path relative to root, with its bytes.
std::map<std::string, std::string> listing(const std::string& root)
{
    std::map<std::string, std::string> out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file())
            out[fs::relative(it->path(), root).generic_string()] = read_file(it->path().string());
    return out;
}

std::map<std::string, std::string> expected(const std::string& version)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : files_of(version)) out[entry.first] = entry.second;
    return out;
}

// What install_clear set aside in ddata.
std::vector<std::string> stale_folders(const std::string& ddata)
{
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(ddata, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().find(".stale-") != std::string::npos)
            out.push_back(it->path().filename().string());
    return out;
}

struct folder_lock_worker : ::testing::Test {
    temp_dir work;
    temp_dir site;
    temp_dir keys;
    std::unique_ptr<scoped_chdir> here;
    test_key maker;
    std::unique_ptr<test_server> server;
    holder other;
    void SetUp() override
    {
        here = std::make_unique<scoped_chdir>(work.path);
        version_control_reset();
        version_control_set_clock(fake_clock);
        maker = make_test_key(keys.path, "maker");
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        server = std::make_unique<test_server>(site.path);
        version_control_set_update_server(("127.0.0.1:" + std::to_string(server->port)).c_str());
    }
    void TearDown() override
    {
        stop_holder(&other);
        version_control_reset();
        version_control_set_update_server(nullptr);
    }
    void offer(const std::string& version) { publish_release(maker, site.path, version, files_of(version)); }
    bool check()
    {
        fake_now += 10.0;
        return version_control(false);
    }
};

TEST_F(folder_lock_worker, a_second_launcher_skips_its_checks_and_updates_while_another_holds_the_folder)
{
    offer("1.0.0");
    ASSERT_TRUE(check());
    version_control(true);
    ASSERT_TRUE(version_control_last_update_installed());
    offer("2.0.0");
    const std::string record = read_file("ddata/version.json");

    start_holder(&other, FOLDER_LOCK_APP, work / "holder.out");
    if (HasFatalFailure()) return;
    version_snapshot seen;
    check();
    version_control_snapshot(&seen);
    EXPECT_TRUE(seen.busy);
    EXPECT_EQ(read_file("ddata/version.json"), record) << "a check ran while another launcher held the folder";
    version_control(true);
    version_control_snapshot(&seen);
    EXPECT_FALSE(version_control_last_update_installed());
    EXPECT_STREQ(seen.failure, FOLDER_LOCK_BUSY_TEXT);
    EXPECT_TRUE(seen.busy);
    EXPECT_EQ(listing("rundata"), expected("1.0.0"));

    // The other launcher ends (killed here): the next check and update go ahead.
    stop_holder(&other);
    ASSERT_TRUE(free_within(FOLDER_LOCK_APP, 5000));
    EXPECT_TRUE(check());
    version_control_snapshot(&seen);
    EXPECT_FALSE(seen.busy);
    EXPECT_EQ(seen.latest.major, 2);
    version_control(true);
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(listing("rundata"), expected("2.0.0"));
}

TEST_F(folder_lock_worker, the_journal_of_a_launcher_holding_the_folder_is_left_to_it_and_recovered_once_free)
{
    write_interrupted_install(work.path);
    start_holder(&other, FOLDER_LOCK_APP, work / "holder.out");
    if (HasFatalFailure()) return;
    // Its live install: the second launcher's start touches nothing of it.
    EXPECT_FALSE(version_control_finish_interrupted_install());
    EXPECT_TRUE(path_exists("ddata/install.journal"));
    EXPECT_EQ(read_file("ddata/staging/Vintrel.exe"), "new program");
    EXPECT_EQ(read_file("ddata/replaced/1"), "old program");
    check();
    EXPECT_TRUE(path_exists("ddata/install.journal"));

    // Killed halfway: the first check that gets the folder finishes the install.
    stop_holder(&other);
    ASSERT_TRUE(free_within(FOLDER_LOCK_APP, 5000));
    offer("2.0.0");
    check();
    EXPECT_FALSE(path_exists("ddata/install.journal"));
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "new program");
    EXPECT_EQ(read_file("ddata/current_version.json"), "{\"version\":\"2.0.0\"}");
}

TEST_F(folder_lock_worker, the_recovery_that_holds_the_folder_removes_the_work_folders_set_aside)
{
    fs::create_directories("ddata/staging.stale-1/sub");
    write_file("ddata/staging.stale-1/sub/entry", "half an unpacked release");
    fs::create_directories("ddata/replaced.stale-12");
    write_file("ddata/replaced.stale-12/3", "a file set aside");
    platform_change_mode("ddata/staging.stale-1/sub", 0500);  // a release may close a folder of its own
    write_file("ddata/notes.stale-x", "not ours to remove");
    EXPECT_TRUE(version_control_finish_interrupted_install());
    EXPECT_EQ(stale_folders("ddata"), std::vector<std::string>{"notes.stale-x"});
}

// ---- Two real processes in one folder ----------------------------------------------------------

#if defined(QUORVANE_RELEASE_TOOL)

// The tool's path as the build wrote it; under Wine a path of the build
// machine lies on drive Z:, while the test's folders are on C:.
std::string tool_path()
{
    std::string path = QUORVANE_RELEASE_TOOL;
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
    return path;
}

// The tool's own process, with its output in output.
test_program start_tool(const std::vector<std::string>& arguments, const std::string& output)
{
    std::vector<std::string> command = {tool_path()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_start(command, output);
}

// A site with 1.0.0 and a folder where the tool installed it, then 2.0.0 on the site;
// signed with the build's development key, which the tool trusts.
struct folder_lock_two_processes : ::testing::Test {
    temp_dir dir;
    test_key dev;
    std::unique_ptr<test_server> server;
    std::string template_dir;
    void SetUp() override
    {
        if (std::string(QUORVANE_DEV_SECRET_KEY).empty())
            GTEST_SKIP() << "the build trusts a maker's key: no development key to publish with";
        char reason[512];
        ASSERT_TRUE(release_read_secret_key_file(QUORVANE_DEV_SECRET_KEY, &dev.secret, reason, sizeof reason))
            << reason;
        const std::string site = dir / "site";
        publish_release(dev, site, "1.0.0", files_of("1.0.0"));
        server = std::make_unique<test_server>(site);
        setenv("QUORVANE_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(server->port)).c_str(), 1);
        template_dir = dir / "installed-1.0.0";
        fs::create_directories(template_dir);
        {
            scoped_chdir in(template_dir);
            test_program first = start_tool({"update"}, dir / "first.out");
            ASSERT_EQ(test_wait_exit(first, 60000), 0) << read_file(dir / "first.out");
        }
        ASSERT_EQ(listing(template_dir + "/rundata"), expected("1.0.0"));
        publish_release(dev, site, "2.0.0", files_of("2.0.0"));
    }
    void TearDown() override { unsetenv("QUORVANE_UPDATE_SERVER"); }
    // A fresh copy of the folder with 1.0.0 installed.
    std::string fresh_folder(const std::string& name)
    {
        const std::string folder = dir / name;
        fs::copy(template_dir, folder, fs::copy_options::recursive);
        return folder;
    }
};

// An update that ran beside another in one folder: it installed, or it waited
// its bound and said why; never a record read half rewritten.
void expect_installed_or_told(int code, const std::string& output)
{
    if (code == 0) return;
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("another Quorvane Launcher is still updating this folder"), std::string::npos) << output;
    EXPECT_NE(output.find(FOLDER_LOCK_APP), std::string::npos) << output;
}

TEST_F(folder_lock_two_processes, two_updates_started_together_never_mix_two_releases)
{
    const int runs = 20;
    int waited = 0;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string folder = fresh_folder("run" + std::to_string(run));
        scoped_chdir in(folder);
        // 0 to 190 ms apart: the second starts during the first one's check,
        // download, unpacking or install.
        test_program first = start_tool({"update", "--lock-wait", "60"}, folder + "/a.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(run * 10));
        test_program second = start_tool({"update", "--lock-wait", "60"}, folder + "/b.out");
        const int first_code = test_wait_exit(first, 120000);
        const int second_code = test_wait_exit(second, 120000);
        const std::string outputs = read_file(folder + "/a.out") + read_file(folder + "/b.out");
        expect_installed_or_told(first_code, read_file(folder + "/a.out"));
        expect_installed_or_told(second_code, read_file(folder + "/b.out"));
        EXPECT_TRUE(first_code == 0 || second_code == 0) << outputs;
        EXPECT_EQ(outputs.find("not signed"), std::string::npos) << outputs;
        EXPECT_EQ(listing(folder + "/rundata"), expected("2.0.0")) << outputs;
        EXPECT_EQ(read_file(folder + "/ddata/current_version.json"), "{\"version\":\"2.0.0\"}");
        EXPECT_EQ(stale_folders(folder + "/ddata"), std::vector<std::string>{});
        if (outputs.find("waiting up to 60 s") != std::string::npos) waited++;
        if (HasFailure()) return;
    }
    // Most second starts land while the first holds the folder.
    EXPECT_GT(waited, 0);
}

TEST_F(folder_lock_two_processes, an_update_that_waits_past_its_bound_exits_one_and_says_why)
{
    const std::string folder = fresh_folder("busy");
    scoped_chdir in(folder);
    holder other;
    start_holder(&other, FOLDER_LOCK_APP, folder + "/holder.out");
    if (HasFatalFailure()) return;
    const auto started = std::chrono::steady_clock::now();
    test_program update = start_tool({"update", "--lock-wait", "1"}, folder + "/update.out");
    const int code = test_wait_exit(update, 60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string output = read_file(folder + "/update.out");
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("another Quorvane Launcher is updating this folder (it holds ddata/update.lock); "
                          "waiting up to 1 s"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("try again when it has finished"), std::string::npos) << output;
    EXPECT_GE(seconds, 1.0);
    EXPECT_EQ(listing(folder + "/rundata"), expected("1.0.0"));

    // check likewise; with the holder gone both go ahead.
    test_program check = start_tool({"check", "--lock-wait", "0"}, folder + "/check.out");
    EXPECT_EQ(test_wait_exit(check, 60000), 1);
    EXPECT_NE(read_file(folder + "/check.out").find("still updating this folder"), std::string::npos);
    stop_holder(&other);
    ASSERT_TRUE(free_within(FOLDER_LOCK_APP, 5000));
    update = start_tool({"update", "--lock-wait", "10"}, folder + "/update.out");
    EXPECT_EQ(test_wait_exit(update, 60000), 0) << read_file(folder + "/update.out");
    EXPECT_EQ(listing(folder + "/rundata"), expected("2.0.0"));
}

// ---- Two commands that write one site ----------------------------------------------------------

// A published site whose freshness key the release key vouches for, and a
// launcher's trust that learnt it: what refresh writes is checked as launchers check it.
struct site_lock_test : ::testing::Test {
    temp_dir dir;
    test_key maker = make_test_key(dir.path, "maker");
    test_key fresh = make_test_key(dir.path, "fresh");
    std::string site = dir / "site";
    trust_state trust;
    void SetUp() override
    {
        publish_release(maker, site, "1.0.0", files_of("1.0.0"));
        test_program vouch =
            start_tool({"freshness-key", maker.secret_path, fresh.public_path, site}, dir / "freshness-key.out");
        ASSERT_EQ(test_wait_exit(vouch, 60000), 0) << read_file(dir / "freshness-key.out");
        trust_init(&trust, &maker.public_key);
        const std::string keys = read_file(site + "/api/get_keys");
        char reason[RELEASE_REASON_BYTES] = "";
        ASSERT_EQ(trust_apply_statements(&trust, keys.data(), keys.size(), reason, sizeof reason), 1) << reason;
    }
    // The site's freshness statement names its record as current, as a launcher reads it.
    int statement_verdict(std::string* why)
    {
        const std::string statement = read_file(site + "/" FRESHNESS_LOCATION);
        const std::string record = read_file(site + "/api/get_version");
        freshness_context context = {&trust, RECORD_DEFAULT_CHANNEL, (long long)time(nullptr)};
        freshness_statement found;
        record_reason reason = {};
        int verdict = freshness_check(statement.data(), statement.size(), &context, record.data(), record.size(),
                                      &found, &reason);
        *why = std::string(reason.text) + ": " + reason.detail;
        return verdict;
    }
};

// Two cron jobs' refreshes of one site started together: each writes the
// statement by a PATH.new renamed over it, and the two once renamed each
// other's (or failed to find theirs); now one writes at a time, and every run
// ends with a statement launchers take.
TEST_F(site_lock_test, two_refreshes_started_together_both_write_a_whole_statement)
{
    const int runs = 8;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        test_program first = start_tool({"refresh", fresh.secret_path, site}, dir / "a.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(run * 5));
        test_program second = start_tool({"refresh", fresh.secret_path, site}, dir / "b.out");
        const int first_code = test_wait_exit(first, 60000);
        const int second_code = test_wait_exit(second, 60000);
        const std::string outputs = read_file(dir / "a.out") + read_file(dir / "b.out");
        EXPECT_EQ(first_code, 0) << outputs;
        EXPECT_EQ(second_code, 0) << outputs;
        std::string why;
        EXPECT_EQ(statement_verdict(&why), FRESHNESS_CURRENT) << why << "\n" << outputs;
        EXPECT_FALSE(path_exists(site + "/" FRESHNESS_LOCATION ".new"));
        if (HasFailure()) return;
    }
    // Whether two runs meet depends on the machine's load (under Wine a
    // program takes longer to start than a refresh to run): the case below
    // makes them meet every time.
}

// Two refreshes that both wait for a third holder of the site: once it lets
// go, one writes after the other, and both end with a whole statement.
TEST_F(site_lock_test, two_refreshes_waiting_for_a_holder_write_one_after_the_other)
{
    holder other;
    start_holder(&other, site + "/.quorvane-release.lock", dir / "holder.out");
    if (HasFatalFailure()) return;
    test_program first = start_tool({"refresh", fresh.secret_path, site, "--lock-wait", "60"}, dir / "a.out");
    test_program second = start_tool({"refresh", fresh.secret_path, site, "--lock-wait", "60"}, dir / "b.out");
    const std::string waiting = "another quorvane-release is writing the site " + site;
    for (int waited = 0; waited < 30000; waited += 50) {
        if (read_file(dir / "a.out").find(waiting) != std::string::npos &&
            read_file(dir / "b.out").find(waiting) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(path_exists(site + "/" FRESHNESS_LOCATION)) << "written while the holder held the site";
    write_file(site + "/.quorvane-release.lock.release", "release");
    const int first_code = test_wait_exit(first, 60000);
    const int second_code = test_wait_exit(second, 60000);
    stop_holder(&other);
    const std::string outputs = read_file(dir / "a.out") + read_file(dir / "b.out");
    EXPECT_EQ(first_code, 0) << outputs;
    EXPECT_EQ(second_code, 0) << outputs;
    EXPECT_EQ(count_lines_with(outputs, waiting), 2) << outputs;
    std::string why;
    EXPECT_EQ(statement_verdict(&why), FRESHNESS_CURRENT) << why;
    EXPECT_FALSE(path_exists(site + "/" FRESHNESS_LOCATION ".new"));
}

// While another command holds the site past the bound, refresh writes nothing,
// exits 1 and says which site and what to do; with the holder gone it writes.
TEST_F(site_lock_test, a_refresh_that_waits_past_its_bound_exits_one_and_names_the_site)
{
    test_program first = start_tool({"refresh", fresh.secret_path, site}, dir / "refresh.out");
    ASSERT_EQ(test_wait_exit(first, 60000), 0) << read_file(dir / "refresh.out");
    const std::string statement = read_file(site + "/" FRESHNESS_LOCATION);
    holder other;
    start_holder(&other, site + "/.quorvane-release.lock", dir / "holder.out");
    if (HasFatalFailure()) return;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"refresh", fresh.secret_path, site, "--lock-wait", "1"},
          std::vector<std::string>{"publish", maker.secret_path, dir / "missing", "1.1.0", site, "--lock-wait", "0"}}) {
        SCOPED_TRACE(arguments[0]);
        test_program waiting = start_tool(arguments, dir / "waiting.out");
        const std::string output = [&] {
            const int code = test_wait_exit(waiting, 60000);
            EXPECT_EQ(code, 1);
            return read_file(dir / "waiting.out");
        }();
        EXPECT_NE(output.find("another quorvane-release is still writing the site " + site), std::string::npos)
            << output;
        EXPECT_NE(output.find("run this again when it has finished"), std::string::npos) << output;
    }
    EXPECT_EQ(read_file(site + "/" FRESHNESS_LOCATION), statement);
    stop_holder(&other);
    test_program again = start_tool({"refresh", fresh.secret_path, site, "--lock-wait", "10"}, dir / "refresh.out");
    EXPECT_EQ(test_wait_exit(again, 60000), 0) << read_file(dir / "refresh.out");
    std::string why;
    EXPECT_EQ(statement_verdict(&why), FRESHNESS_CURRENT) << why;
}

#if defined(QUORVANE_LAUNCHER_BINARY)
// The window and the tool in one folder: the window's start-up recovery must
// leave the tool's live install alone, and its checks (one a second while its
// pane shows) must neither break the tool's record nor be broken by it.
TEST_F(folder_lock_two_processes, the_window_and_an_update_started_together_never_mix_two_releases)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh provides Xvfb)";
    const int runs = 20;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string folder = fresh_folder("window" + std::to_string(run));
        write_file(folder + "/settings.ini", "dontAskAgain=1\n");
        scoped_chdir in(folder);
        // Even runs: the update first and the window during its install; odd: the window first.
        const bool update_first = run % 2 == 0;
        const int gap_ms = (run / 2) * 40;
        test_program update, window;
        if (update_first)
            update = start_tool({"update", "--lock-wait", "60"}, folder + "/update.out");
        else
            window = test_start({QUORVANE_LAUNCHER_BINARY}, folder + "/window.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        if (update_first)
            window = test_start({QUORVANE_LAUNCHER_BINARY}, folder + "/window.out");
        else
            update = start_tool({"update", "--lock-wait", "60"}, folder + "/update.out");
        const int code = test_wait_exit(update, 120000);
        // The window checks on for a moment after the install.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        test_stop(window);
        const std::string output = read_file(folder + "/update.out");
        EXPECT_EQ(code, 0) << output << "\nwindow:\n" << read_file(folder + "/window.out");
        EXPECT_EQ(output.find("not signed"), std::string::npos) << output;
        EXPECT_EQ(listing(folder + "/rundata"), expected("2.0.0")) << output;
        EXPECT_EQ(read_file(folder + "/ddata/current_version.json"), "{\"version\":\"2.0.0\"}");
        EXPECT_FALSE(path_exists(folder + "/ddata/install.journal"));
        EXPECT_EQ(stale_folders(folder + "/ddata"), std::vector<std::string>{});
        if (HasFailure()) return;
    }
}
#endif

#endif

}  // namespace
