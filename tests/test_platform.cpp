// The POSIX platform layer: the web browser and the managed application are
// started directly (no shell), with the expected arguments, and never left as
// zombies; a thread's lowered priority (Linux) is its own.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <regex>
#include <cstring>
#include <sys/utsname.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// A small program that records its arguments, one per line, in a file.
void write_recorder(const std::string& path, const std::string& record)
{
    write_file(path, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\n");
    chmod(path.c_str(), 0755);
}

std::string wait_for_file(const std::string& path)
{
    for (int i = 0; i < 100 && !path_exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer finish
    return read_file(path);
}

// Children of this process that have exited but were not reaped.
int zombie_children()
{
    int zombies = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, name, state, parent;
        if (stat >> pid >> name >> state >> parent && parent == self && state == "Z") ++zombies;
    }
    closedir(proc);
    return zombies;
}

}  // namespace

TEST(Platform, WebAddressGoesToXdgOpenAsItsOneArgumentWithoutAShell)
{
    temp_dir dir;
    write_recorder(dir / "xdg-open", dir / "arguments");
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.path + ":" + old_path).c_str(), 1);
    // Characters a shell would act on must reach the browser untouched.
    const std::string address = "https://www.quorvane.com/a b;touch " + dir.path + "/pwned&x=$(id)";
    bool handed_over = platform_open_url(address.c_str());
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(wait_for_file(dir / "arguments"), (dir / "xdg-open") + "\n" + address + "\n");
    EXPECT_FALSE(path_exists(dir / "pwned"));
}

TEST(Platform, ProgramStartsInTheWorkingDirectoryWithItsPathAsOnlyArgumentAndIsReaped)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    mkdir("rundata", 0755);
    write_recorder("rundata/Vintrel.exe", dir / "arguments");
    ASSERT_TRUE(platform_start_program("rundata/Vintrel.exe"));
    EXPECT_EQ(wait_for_file(dir / "arguments"), "rundata/Vintrel.exe\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(zombie_children(), 0) << "an exited program must not stay a zombie";

    EXPECT_FALSE(platform_start_program("rundata/missing.exe")) << "nothing to start";
    EXPECT_FALSE(platform_start_program(nullptr));
}

TEST(Platform, DirectoriesAndModes)
{
    temp_dir dir;
    EXPECT_EQ(platform_make_directory((dir / "d").c_str()), PLATFORM_OK);
    EXPECT_EQ(platform_make_directory((dir / "d").c_str()), PLATFORM_EXISTS);
    EXPECT_EQ(platform_make_directory((dir / "missing/d").c_str()), PLATFORM_FAILED);

    write_file(dir / "f", "x");
    ASSERT_EQ(platform_change_mode((dir / "f").c_str(), 04755), PLATFORM_OK);
    struct stat info;
    ASSERT_EQ(stat((dir / "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-user-ID is never applied";
    EXPECT_EQ(platform_change_mode((dir / "nothing").c_str(), 0644), PLATFORM_FAILED);
}

// The one wait that a staging of many files makes: through any folder of the
// file system; a path that is not there is an error the caller can tell.
TEST(Platform, FileSystemSyncThroughAFolderAndAMissingPathFails)
{
    temp_dir dir;
    write_file(dir / "staged", std::string(100000, 'x'));
    EXPECT_TRUE(platform_sync_file_system(dir.path.c_str()));
    errno = 0;
    EXPECT_FALSE(platform_sync_file_system((dir / "missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

// A thread's own nice value (Linux keeps one per thread, by its id).
static int thread_nice()
{
    return getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
}

// The update's worker lowers itself so that the window's frames get the cores
// first; only that thread sinks, by a fixed step below the main thread, and
// calling again or from a thread it started sinks no further.
TEST(Platform, ASymbolicLinkIsALinkAndNothingElseIs)
{
    temp_dir dir;
    write_file(dir / "f", "x");
    ASSERT_EQ(platform_make_directory((dir / "target").c_str()), PLATFORM_OK);
    ASSERT_TRUE(make_folder_link(dir / "link", dir / "target"));
    ASSERT_TRUE(make_folder_link(dir / "dangling", dir / "nothing"));
    EXPECT_EQ(platform_is_link((dir / "link").c_str()), 1);
    EXPECT_EQ(platform_is_link((dir / "dangling").c_str()), 1);
    EXPECT_EQ(platform_is_link((dir / "target").c_str()), 0);
    EXPECT_EQ(platform_is_link((dir / "f").c_str()), 0);
    EXPECT_EQ(platform_is_link((dir / "nothing").c_str()), 0);
    EXPECT_EQ(platform_is_link((dir / "f/below").c_str()), 0);
}

TEST(Platform, LoweredPriorityIsTheCallingThreadsAloneAndDoesNotCompound)
{
    const int main_nice = getpriority(PRIO_PROCESS, (id_t)getpid());
    const int expected = main_nice + PLATFORM_LOW_PRIORITY_NICE > 19 ? 19 : main_nice + PLATFORM_LOW_PRIORITY_NICE;
    EXPECT_FALSE(platform_thread_priority_lowered());
    int lowered_nice = 0, again_nice = 0, child_nice = 0, sibling_nice = 0;
    bool seen_lowered = false, child_seen_lowered = false, sibling_seen_lowered = true;
    std::thread worker([&] {
        ASSERT_TRUE(platform_lower_thread_priority());
        lowered_nice = thread_nice();
        seen_lowered = platform_thread_priority_lowered();
        ASSERT_TRUE(platform_lower_thread_priority());
        again_nice = thread_nice();
        std::thread child([&] {
            child_seen_lowered = platform_thread_priority_lowered();  // inherited
            platform_lower_thread_priority();
            child_nice = thread_nice();
        });
        child.join();
    });
    worker.join();
    std::thread sibling([&] {
        sibling_seen_lowered = platform_thread_priority_lowered();
        sibling_nice = thread_nice();
    });
    sibling.join();
    EXPECT_EQ(lowered_nice, expected);
    EXPECT_TRUE(seen_lowered);
    EXPECT_EQ(again_nice, expected);
    EXPECT_TRUE(child_seen_lowered);
    EXPECT_EQ(child_nice, expected);
    // The main thread and threads it starts later keep the program's priority.
    EXPECT_EQ(thread_nice(), main_nice);
    EXPECT_FALSE(platform_thread_priority_lowered());
    EXPECT_FALSE(sibling_seen_lowered);
    EXPECT_EQ(sibling_nice, main_nice);
}

// What a User-Agent may say of the system: its name and major.minor, the
// machine's architecture, and nothing that tells this machine from another.
TEST(Platform, SystemTextNamesTheSystemAndNothingOfTheMachine)
{
    char system[64], machine[32];
    platform_system_text(system, sizeof system, machine, sizeof machine);
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_TRUE(std::regex_match(system, std::regex("Linux [0-9]+\\.[0-9]+"))) << system;
    EXPECT_STREQ(machine, names.machine);
    EXPECT_EQ(std::string(system).find(names.nodename), std::string::npos);
    EXPECT_NE(std::string(names.release), std::string(system).substr(6)) << "the whole release is a build's name";
    // Cut to its buffer, never past it.
    char small[8] = "xxxxxxx", tiny[3] = "xx";
    platform_system_text(small, sizeof small, tiny, sizeof tiny);
    EXPECT_EQ(strlen(small), 7u);
    EXPECT_EQ(strlen(tiny), 2u);
}
