// The POSIX platform layer: the web browser and the managed application are
// started directly (no shell), with the expected arguments, and never left as
// zombies.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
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
    for (int i = 0; i < 100 && !path_exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // let the writer finish
    return read_file(path);
}

// Children of this process that have exited but were not reaped.
int zombie_children()
{
    int zombies = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, name, state, parent;
        if (stat >> pid >> name >> state >> parent && parent == self && state == "Z")
            ++zombies;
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
