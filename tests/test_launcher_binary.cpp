// The real launcher binary: its exit code without a display, and its window
// on an X display (Xvfb in CI): size, title and centring.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

static const std::string launcher = QUORVANE_BINARY_DIR "/Source/launcher/quorvane-launcher";

static std::string command_output(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

static int number_after(const std::string& text, const std::string& label)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + R"(\s*(-?\d+))"))) return -100000;
    return std::stoi(match[1]);
}

TEST(LauncherBinary, ExitsWithOneAndTheGlfwErrorLineWithoutADisplay)
{
    temp_dir dir;
    std::string command =
        "cd '" + dir.path + "' && env -u DISPLAY -u WAYLAND_DISPLAY '" + launcher + "' 2>&1; echo \"exit=$?\"";
    std::string out = command_output(command);
    EXPECT_NE(out.find(" ERROR Source/launcher/launcher_app.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(": glfw: "), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

TEST(LauncherBinary, FinishesAnInterruptedInstallBeforeAnythingElse)
{
    // Even a launcher that cannot open its window has completed the install
    // that a kill or a power cut cut short: it is the first thing it does.
    temp_dir dir;
    write_interrupted_install(dir.path);
    std::string command =
        "cd '" + dir.path + "' && env -u DISPLAY -u WAYLAND_DISPLAY '" + launcher + "' 2>&1; echo \"exit=$?\"";
    std::string out = command_output(command);
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir / "rundata/Vintrel.exe"), "new program") << out;
    EXPECT_EQ(read_file(dir / "rundata/user.cfg"), "the user's settings");
    EXPECT_EQ(read_file(dir / "ddata/current_version.json"), "{\"version\":\"2.0.0\"}");
    EXPECT_FALSE(path_exists(dir / "ddata/install.journal"));
    EXPECT_FALSE(path_exists(dir / "ddata/replaced"));
}

TEST(LauncherBinary, ShowsA640By480WindowCentredOnTheScreen)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh provides Xvfb)";
    temp_dir dir;
    write_file(dir / "settings.ini", "dontAskAgain=1\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        setenv("QUORVANE_UPDATE_SERVER", "127.0.0.1:9", 1);  // nothing listens: checks fail fast
        execl(launcher.c_str(), launcher.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The window shows up at GLFW's default place first and is moved right
    // after; wait for it to settle where it belongs (or give up after 10 s).
    std::string root = command_output("xwininfo -root");
    int screen_width = number_after(root, "Width:"), screen_height = number_after(root, "Height:");
    int expected_x = screen_width / 2 - 320, expected_y = screen_height / 2 - 240;
    // Other tests may have windows of the same title open: the launcher's own
    // window is the one its process owns (--all: both conditions, not either).
    const std::string find_window =
        "xdotool search --all --pid " + std::to_string(pid) + " --name '^Quorvane Launcher$' 2>/dev/null | head -n 1";
    std::string info;
    for (int i = 0; i < 100; ++i) {
        std::string id = command_output(find_window);
        info = id.empty() ? "" : command_output("xwininfo -id " + id + " 2>/dev/null");
        if (number_after(info, "Absolute upper-left X:") == expected_x &&
            number_after(info, "Absolute upper-left Y:") == expected_y)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_NE(info.find("Absolute upper-left X"), std::string::npos) << "no window titled \"Quorvane Launcher\"";
    EXPECT_EQ(number_after(info, "Width:"), 640);
    EXPECT_EQ(number_after(info, "Height:"), 480);
    EXPECT_EQ(number_after(info, "Absolute upper-left X:"), expected_x);
    EXPECT_EQ(number_after(info, "Absolute upper-left Y:"), expected_y);
}
