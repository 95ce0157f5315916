// The Windows platform layer: the managed application is started with _spawnl
// and the web pages handed to ShellExecuteA "open", each reaching a stand-in
// program with exactly the expected arguments; directories and the read-only
// attribute; a thread's lowered priority.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <regex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The stand-in's record: its arguments and then "cwd=..." as lines.
std::vector<std::string> wait_for_record(const std::string& path)
{
    for (int i = 0; i < 200 && !path_exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::string text = read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

struct PlatformWin32 : testing::Test {
    temp_dir dir;
    std::string stand_in = dir / "stand_in.exe";
    std::string record = dir / "record.txt";
    void SetUp() override
    {
        // Copied while the working directory is still the build's, whose path
        // names the program.
        ASSERT_TRUE(fs::copy_file(QUORVANE_STAND_IN, stand_in));
        ASSERT_EQ(_putenv_s("QUORVANE_STAND_IN_RECORD", record.c_str()), 0);
    }
};

}  // namespace

TEST_F(PlatformWin32, ProgramStartsInTheWorkingDirectoryWithItsPathAsOnlyArgument)
{
    scoped_chdir in(dir.path);
    ASSERT_EQ(platform_make_directory("rundata"), PLATFORM_OK);
    ASSERT_TRUE(fs::copy_file(stand_in, "rundata\\Vintrel.exe"));
    ASSERT_TRUE(platform_start_program("rundata\\Vintrel.exe"));
    std::vector<std::string> lines = wait_for_record(record);
    ASSERT_EQ(lines.size(), 2u) << read_file(record);
    EXPECT_EQ(lines[0], "rundata\\Vintrel.exe");
    EXPECT_TRUE(fs::equivalent(lines[1].substr(4), dir.path)) << lines[1];

    EXPECT_FALSE(platform_start_program("rundata\\missing.exe")) << "nothing to start";
    EXPECT_FALSE(platform_start_program(nullptr));
}

TEST_F(PlatformWin32, WebAddressReachesTheRegisteredHandlerAsOneArgument)
{
    // A scheme of the test's own whose handler is the stand-in: registered for
    // this user, and in the classes root as well, which older shells and Wine
    // read alone (it may refuse the write; the user's entry serves then).
    const std::string command = "\"" + fs::absolute(stand_in).string() + "\" \"%1\"";
    const struct {
        HKEY root;
        const char* key;
    } places[] = {
        {HKEY_CURRENT_USER, "Software\\Classes\\quorvane-test"},
        {HKEY_CLASSES_ROOT, "quorvane-test"},
    };
    bool registered = false;
    for (const auto& place : places) {
        HKEY scheme = nullptr, open = nullptr;
        if (RegCreateKeyExA(place.root, place.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scheme, nullptr) !=
            ERROR_SUCCESS)
            continue;
        RegSetValueExA(scheme, "URL Protocol", 0, REG_SZ, (const BYTE*)"", 1);
        if (RegCreateKeyExA(scheme, "shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &open, nullptr) ==
            ERROR_SUCCESS) {
            registered |= RegSetValueExA(open, nullptr, 0, REG_SZ, (const BYTE*)command.c_str(),
                                         (DWORD)command.size() + 1) == ERROR_SUCCESS;
            RegCloseKey(open);
        }
        RegCloseKey(scheme);
    }
    ASSERT_TRUE(registered);

    // Characters a command interpreter would act on must reach the handler untouched.
    const std::string address = "quorvane-test://www.quorvane.com/article/199-vintrel?a=1&b=%20|x";
    bool handed_over = platform_open_url(address.c_str());
    std::vector<std::string> lines = wait_for_record(record);
    for (const auto& place : places) RegDeleteTreeA(place.root, place.key);

    ASSERT_TRUE(handed_over);
    ASSERT_EQ(lines.size(), 3u) << read_file(record);
    EXPECT_TRUE(fs::equivalent(lines[0], stand_in)) << lines[0];
    EXPECT_EQ(lines[1], address);
    EXPECT_FALSE(platform_open_url(nullptr));
}

TEST(PlatformWin32Files, DirectoriesAndTheReadOnlyAttribute)
{
    temp_dir dir;
    EXPECT_EQ(platform_make_directory((dir / "d").c_str()), PLATFORM_OK);
    EXPECT_EQ(platform_make_directory((dir / "d").c_str()), PLATFORM_EXISTS);
    EXPECT_EQ(platform_make_directory((dir / "missing/d").c_str()), PLATFORM_FAILED);

    const std::string file = dir / "f";
    write_file(file, "x");
    const struct {
        unsigned int mode;
        bool read_only;
    } cases[] = {
        {0444, true},
        {0644, false},
        {0555, true},
        {0200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(platform_change_mode(file.c_str(), c.mode), PLATFORM_OK);
        DWORD attributes = GetFileAttributesA(file.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.read_only);
    }
    EXPECT_EQ(platform_change_mode((dir / "nothing").c_str(), 0644), PLATFORM_FAILED);
}

// A junction is a link to the install's checks, though std::filesystem of
// MinGW takes it for a folder; removing it leaves what it leads to.
TEST(PlatformWin32Files, AJunctionIsALinkAndGoesAsItself)
{
    temp_dir dir;
    write_file(dir / "f", "x");
    platform_make_directory((dir / "target").c_str());
    write_file(dir / "target/kept.txt", "kept");
    if (!make_folder_link(dir / "junction", dir / "target")) GTEST_SKIP() << "this system makes no junction";
    EXPECT_EQ(platform_is_link((dir / "junction").c_str()), 1);
    EXPECT_EQ(platform_is_link((dir / "target").c_str()), 0);
    EXPECT_EQ(platform_is_link((dir / "f").c_str()), 0);
    EXPECT_EQ(platform_is_link((dir / "nothing").c_str()), 0);
    EXPECT_EQ(platform_is_link((dir / "nothing/below").c_str()), 0);
    EXPECT_EQ(platform_remove_link((dir / "junction").c_str()), 1);
    EXPECT_FALSE(path_exists(dir / "junction"));
    EXPECT_EQ(read_file(dir / "target/kept.txt"), "kept");
}

// The update's worker lowers itself so that the window's frames get the cores
// first: only that thread, and a thread it starts asks to follow it.
TEST(PlatformWin32Priority, LoweredPriorityIsTheCallingThreadsAlone)
{
    EXPECT_FALSE(platform_thread_priority_lowered());
    int lowered = 0, again = 0, sibling = 0;
    bool seen_lowered = false, sibling_seen_lowered = true;
    std::thread worker([&] {
        ASSERT_TRUE(platform_lower_thread_priority());
        lowered = GetThreadPriority(GetCurrentThread());
        seen_lowered = platform_thread_priority_lowered();
        ASSERT_TRUE(platform_lower_thread_priority());
        again = GetThreadPriority(GetCurrentThread());
    });
    worker.join();
    std::thread other([&] {
        sibling_seen_lowered = platform_thread_priority_lowered();
        sibling = GetThreadPriority(GetCurrentThread());
    });
    other.join();
    EXPECT_EQ(lowered, THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(seen_lowered);
    EXPECT_EQ(again, THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_FALSE(platform_thread_priority_lowered());
    EXPECT_FALSE(sibling_seen_lowered);
    EXPECT_EQ(sibling, THREAD_PRIORITY_NORMAL);
}

// What a User-Agent may say of the system: "Windows MAJOR.MINOR" as the
// system itself answers (RtlGetVersion, not the manifest-bound GetVersionEx),
// the machine's architecture, and no computer name.
TEST(PlatformWin32System, SystemTextNamesTheSystemAndNothingOfTheMachine)
{
    char system[64], machine[32];
    platform_system_text(system, sizeof system, machine, sizeof machine);
    EXPECT_TRUE(std::regex_match(system, std::regex("Windows [0-9]+\\.[0-9]+"))) << system;
    EXPECT_TRUE(std::regex_match(machine, std::regex("x86_64|x86|aarch64|arm"))) << machine;
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(std::string(system).find(name), std::string::npos);
}
