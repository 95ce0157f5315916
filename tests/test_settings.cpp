// settings.ini: which files turn the welcome dialog off, and what a save writes.
#include "settings.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

TEST(Settings, ReadingFollowsTheFormattedInputRules)
{
    const struct {
        const char* content;
        bool expected;
    } cases[] = {
        {"dontAskAgain=1\n", true},
        {"dontAskAgain=1", true},
        {"dontAskAgain=1\r\n", true},
        {"dontAskAgain=0\n", false},
        {"dontAskAgain=7\n", true},
        {"dontAskAgain=-1\n", true},
        {"dontAskAgain= 1\n", true},  // the conversion skips white space
        {"dontAskAgain= 0\n", false},
        {"dontAskAgain=1\ndontAskAgain=0\n", true},  // only the first line counts
        {" dontAskAgain=1\n", false},                // nothing may precede the key
        {"DontAskAgain=1\n", false},
        {"\xEF\xBB\xBF"
         "dontAskAgain=1\n",
         false},
        {"dontAskAgain=yes\n", false},
        {"", false},
        {"dontAskAgain=\n", false},
    };
    temp_dir dir;
    scoped_chdir in(dir.path);
    for (const auto& c : cases) {
        write_file("settings.ini", c.content);
        settings_set_dont_ask_again(false);
        read_settings();
        EXPECT_EQ(settings_dont_ask_again(), c.expected) << "file: \"" << c.content << "\"";
    }
}

TEST(Settings, MissingOrUnparsableFileLeavesTheFlagAsItWas)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    settings_set_dont_ask_again(true);
    read_settings();  // no file at all
    EXPECT_TRUE(settings_dont_ask_again());
    write_file("settings.ini", "garbage");
    read_settings();
    EXPECT_TRUE(settings_dont_ask_again());
    settings_set_dont_ask_again(false);
}

TEST(Settings, SaveWritesExactlyOneLineOfFifteenBytes)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    write_file("settings.ini", "dontAskAgain=-1\nother=5\nmore lines\n");
    read_settings();
    ASSERT_TRUE(settings_dont_ask_again());
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=1\n");  // -1 becomes 1, further lines dropped
    settings_set_dont_ask_again(false);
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
    settings_set_dont_ask_again(true);
    write_settings();  // must neither crash nor report
    EXPECT_EQ(is_directory("settings.ini"), as_root);
    EXPECT_EQ(path_exists("settings.ini"), as_root);
    EXPECT_TRUE(settings_dont_ask_again());
    settings_set_dont_ask_again(false);
    read_settings();
    EXPECT_FALSE(settings_dont_ask_again()) << "nothing was stored for the next start";
    chmod(dir.path.c_str(), 0755);
}

// The release channel: a line "channel=NAME" anywhere in the file; writing
// the file again keeps it, and a file without it means the default channel.
TEST(Settings, ChannelLineIsReadAndKept)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    write_file("settings.ini", "dontAskAgain=1\r\nchannel=beta\r\n");
    settings_set_dont_ask_again(false);
    read_settings();
    EXPECT_TRUE(settings_dont_ask_again());
    EXPECT_STREQ(settings_channel(), "beta");
    settings_set_dont_ask_again(false);
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=0\nchannel=beta\n");

    write_file("settings.ini", "dontAskAgain=0\n");
    read_settings();
    EXPECT_STREQ(settings_channel(), "");
    write_settings();
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=0\n");
}

// The maker's choice to keep no release archive in ddata: only
// "keep_release_archive=0" turns the kept archive (and deltas) off, and writing
// the file again keeps the line as it was read.
TEST(Settings, KeepReleaseArchiveLineIsReadAndKept)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    struct keep_case {
        const char* content;
        bool keep;
        const char* written;
    };
    const keep_case cases[] = {
        {"dontAskAgain=0\n", true, "dontAskAgain=0\n"},
        {"dontAskAgain=0\nkeep_release_archive=0\n", false, "dontAskAgain=0\nkeep_release_archive=0\n"},
        {"dontAskAgain=0\r\nkeep_release_archive=0\r\n", false, "dontAskAgain=0\nkeep_release_archive=0\n"},
        {"keep_release_archive=0\ndontAskAgain=1\n", false, "dontAskAgain=0\nkeep_release_archive=0\n"},
        {"dontAskAgain=0\nkeep_release_archive=1\n", true, "dontAskAgain=0\nkeep_release_archive=1\n"},
        {"dontAskAgain=0\nkeep_release_archive=00\n", true, "dontAskAgain=0\nkeep_release_archive=1\n"},
        {"dontAskAgain=0\nkeep_release_archive=\n", true, "dontAskAgain=0\nkeep_release_archive=1\n"},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file("settings.ini", c.content);
        read_settings();
        EXPECT_EQ(settings_keep_release_archive(), c.keep);
        settings_set_dont_ask_again(false);
        write_settings();
        EXPECT_EQ(read_file("settings.ini"), c.written);
    }
}

// The maker's slowest download rate: the two lines are read as written
// (the version control judges them) and kept when the file is written again.
TEST(Settings, DownloadRateLinesAreReadAndKept)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    struct rate_case {
        const char* content;
        const char* rate;
        const char* grace;
        const char* written;
    };
    const rate_case cases[] = {
        {"dontAskAgain=0\n", "", "", "dontAskAgain=0\n"},
        {"dontAskAgain=0\r\nmin_download_rate=65536\r\nmin_download_rate_grace=30\r\n", "65536", "30",
         "dontAskAgain=0\nmin_download_rate=65536\nmin_download_rate_grace=30\n"},
        {"min_download_rate_grace=5\ndontAskAgain=1\nmin_download_rate=0\n", "0", "5",
         "dontAskAgain=0\nmin_download_rate=0\nmin_download_rate_grace=5\n"},
        {"dontAskAgain=0\nmin_download_rate=fast\n", "fast", "", "dontAskAgain=0\nmin_download_rate=fast\n"},
        {"dontAskAgain=0\nmin_download_rate=\n", "", "", "dontAskAgain=0\n"},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file("settings.ini", c.content);
        read_settings();
        EXPECT_STREQ(settings_min_download_rate(), c.rate);
        EXPECT_STREQ(settings_min_download_rate_grace(), c.grace);
        settings_set_dont_ask_again(false);
        write_settings();
        EXPECT_EQ(read_file("settings.ini"), c.written);
    }
}

// The log's threshold: log_level= is read as written (the log judges it) and
// kept when the file is written again.
TEST(Settings, LogLevelLineIsReadAndKept)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    const struct {
        const char* content;
        const char* level;
        const char* written;
    } cases[] = {
        {"dontAskAgain=0\n", "", "dontAskAgain=0\n"},
        {"dontAskAgain=0\r\nlog_level=INFO\r\nchannel=beta\r\n", "INFO",
         "dontAskAgain=0\nchannel=beta\nlog_level=INFO\n"},
        {"log_level=loud\ndontAskAgain=1\n", "loud", "dontAskAgain=0\nlog_level=loud\n"},
        {"dontAskAgain=0\nlog_level=\n", "", "dontAskAgain=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file("settings.ini", c.content);
        read_settings();
        EXPECT_STREQ(settings_log_level(), c.level);
        settings_set_dont_ask_again(false);
        write_settings();
        EXPECT_EQ(read_file("settings.ini"), c.written);
    }
}
