// settings.ini: which files turn the welcome dialog off, and what a save writes.
#include "settings.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

TEST(Settings, ReadingFollowsTheFormattedInputRules)
{
    const struct { const char* content; bool expected; } cases[] = {
        { "dontAskAgain=1\n", true },
        { "dontAskAgain=1", true },
        { "dontAskAgain=1\r\n", true },
        { "dontAskAgain=0\n", false },
        { "dontAskAgain=7\n", true },
        { "dontAskAgain=-1\n", true },
        { "dontAskAgain= 1\n", true },          // the conversion skips white space
        { "dontAskAgain= 0\n", false },
        { "dontAskAgain=1\ndontAskAgain=0\n", true },  // only the first line counts
        { " dontAskAgain=1\n", false },         // nothing may precede the key
        { "DontAskAgain=1\n", false },
        { "\xEF\xBB\xBF" "dontAskAgain=1\n", false },
        { "dontAskAgain=yes\n", false },
        { "", false },
        { "dontAskAgain=\n", false },
    };
    temp_dir dir;
    scoped_chdir in(dir.path);
    for (const auto& c : cases) {
        write_file("settings.ini", c.content);
        dontAskAgain = false;
        read_settings();
        EXPECT_EQ(dontAskAgain, c.expected) << "file: \"" << c.content << "\"";
    }
}

TEST(Settings, MissingOrUnparsableFileLeavesTheFlagAsItWas)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    dontAskAgain = true;
    read_settings();                       // no file at all
    EXPECT_TRUE(dontAskAgain);
    write_file("settings.ini", "garbage");
    read_settings();
    EXPECT_TRUE(dontAskAgain);
    dontAskAgain = false;
}

TEST(Settings, SaveWritesExactlyOneLineOfFifteenBytes)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    write_file("settings.ini", "dontAskAgain=-1\nother=5\nmore lines\n");
    read_settings();
    ASSERT_TRUE(dontAskAgain);
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=1\n");   // -1 becomes 1, further lines dropped
    dontAskAgain = false;
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=0\n");
}

TEST(Settings, UnwritableFileKeepsTheChoiceInMemoryOnly)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    // A read-only directory stops everyone but root; a directory in the
    // file's place stops root too. A Windows folder's read-only attribute stops
    // no one, so there it is always the directory.
#if defined(_WIN32)
    bool as_root = true;
#else
    bool as_root = geteuid() == 0;
#endif
    if (as_root)
        std::filesystem::create_directory("settings.ini");
    else
        chmod(dir.path.c_str(), 0555);
    dontAskAgain = true;
    write_settings();                      // must neither crash nor report
    EXPECT_EQ(is_directory("settings.ini"), as_root);
    EXPECT_EQ(path_exists("settings.ini"), as_root);
    EXPECT_TRUE(dontAskAgain);
    dontAskAgain = false;
    read_settings();
    EXPECT_FALSE(dontAskAgain) << "nothing was stored for the next start";
    chmod(dir.path.c_str(), 0755);
}

// The release channel: a line "channel=NAME" anywhere in the file; writing
// the file again keeps it, and a file without it means the default channel.
TEST(Settings, ChannelLineIsReadAndKept)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    write_file("settings.ini", "dontAskAgain=1\r\nchannel=beta\r\n");
    dontAskAgain = false;
    read_settings();
    EXPECT_TRUE(dontAskAgain);
    EXPECT_STREQ(settings_channel(), "beta");
    dontAskAgain = false;
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=0\nchannel=beta\n");

    write_file("settings.ini", "dontAskAgain=0\n");
    read_settings();
    EXPECT_STREQ(settings_channel(), "");
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=0\n");
}
