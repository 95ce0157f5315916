// The launcher's own files: the "name=value" lines every line file of it is
// read with, and the replace that a kill or a power cut never leaves half done.
#include "durable_file.h"
#include "name_value.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

// Every line the walk hands over, as "number:name|value;".
static bool collect(const storage_line& line, void* context)
{
    *static_cast<std::string*>(context) += std::to_string(line.number) + ":" + line.name + "|" + line.value + ";";
    return true;
}

TEST(NameValueLines, EachFormOfLineIsTakenAsTheFilesAlwaysWere)
{
    const std::string long_value(STORAGE_LINE_BYTES_MAX, 'x');  // the line is longer than the bound by "a="
    const struct {
        const char* name;
        std::string text;
        bool lenient;
        const char* separator;
        int result;
        std::string lines;
        int ended_at;
    } cases[] = {
        {"plain", "a=1\nb=2\n", false, nullptr, STORAGE_LINES_OK, "1:a|1;2:b|2;", 2},
        {"CRLF", "a=1\r\nb=2\r\n", false, nullptr, STORAGE_LINES_OK, "1:a|1;2:b|2;", 2},
        {"no final newline", "a=1\nb=2", false, nullptr, STORAGE_LINES_OK, "1:a|1;2:b|2;", 2},
        {"'=' in the value", "url=http://h/?x=1&y=2\n", false, nullptr, STORAGE_LINES_OK, "1:url|http://h/?x=1&y=2;",
         1},
        {"empty name and value", "=v\nk=\n", false, nullptr, STORAGE_LINES_OK, "1:|v;2:k|;", 2},
        {"blank and comment lines", "# c=1\n\r\n\na=1\n#\n", false, nullptr, STORAGE_LINES_OK, "4:a|1;", 5},
        {"a CR inside stays", "a=1\r2\n", false, nullptr, STORAGE_LINES_OK, "1:a|1\r2;", 1},
        {"strict: a line without '='", "a=1\nnonsense\nb=2\n", false, nullptr, STORAGE_LINES_NOT_NAME_VALUE, "1:a|1;",
         2},
        {"lenient: a line without '=' passed over", "a=1\nnonsense\nb=2\n", true, nullptr, STORAGE_LINES_OK,
         "1:a|1;3:b|2;", 3},
        {"strict: an overlong line", "a=1\na=" + long_value + "\nb=2\n", false, nullptr, STORAGE_LINES_TOO_LONG,
         "1:a|1;", 2},
        {"lenient: an overlong line passed over", "a=1\na=" + long_value + "\nb=2", true, nullptr, STORAGE_LINES_OK,
         "1:a|1;3:b|2;", 3},
        {"a line as long as the bound", "a=" + long_value.substr(2) + "\n", false, nullptr, STORAGE_LINES_OK,
         "1:a|" + long_value.substr(2) + ";", 1},
        {"another separator", "etag: \"x: y\"\nlast-modified: Mon\nother\n", true, ": ", STORAGE_LINES_OK,
         "1:etag|\"x: y\";2:last-modified|Mon;", 3},
        {"empty text", "", false, nullptr, STORAGE_LINES_OK, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_lines_options options = {};
        options.skip_other_lines = c.lenient;
        options.separator = c.separator;
        std::string lines;
        int ended_at = 0;
        EXPECT_EQ(storage_read_lines(c.text, collect, &lines, &options, &ended_at), c.result);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(ended_at, c.ended_at);
    }
}

static bool stop_at_b(const storage_line& line, void* context)
{
    collect(line, context);
    return line.name != "b";
}

TEST(NameValueLines, AVisitorThatRefusesALineEndsTheWalkThere)
{
    std::string lines;
    int ended_at = 0;
    EXPECT_EQ(storage_read_lines("a=1\nb=2\nc=3\n", stop_at_b, &lines, nullptr, &ended_at), STORAGE_LINES_STOPPED);
    EXPECT_EQ(lines, "1:a|1;2:b|2;");
    EXPECT_EQ(ended_at, 2);
}

// The replace and its reasons, as the trust state, the launcher's versions and
// a download's record see them.
TEST(DurableFile, ReplaceLeavesTheNewFileOrTheOldOneAndSaysWhy)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    char reason[512] = "";
    write_file("kept", "old");
    ASSERT_TRUE(storage_replace_file("kept", "new bytes", 9, reason, sizeof reason)) << reason;
    EXPECT_EQ(read_file("kept"), "new bytes");
    EXPECT_FALSE(path_exists("kept.new"));

    // A folder where the file would go: the rename fails, the old stays, the temporary goes.
    std::filesystem::create_directories("folder/in");
    write_file("folder/in/x", "");
    EXPECT_FALSE(storage_replace_file("folder/in", "b", 1, reason, sizeof reason));
    EXPECT_EQ(std::string(reason).find("cannot rename folder/in.new to folder/in: "), 0u) << reason;
    EXPECT_FALSE(path_exists("folder/in.new"));
    EXPECT_EQ(read_file("folder/in/x"), "");

    // No folder to write into: the temporary cannot be made.
    EXPECT_FALSE(storage_replace_file("missing/file", "b", 1, reason, sizeof reason));
    EXPECT_EQ(std::string(reason).find("cannot create missing/file.new: "), 0u) << reason;

    // The steps between, in order, for the tests that end the process at each.
    std::string steps;
    storage_replace_options options = {};
    options.step = [](const char* what, void* argument) {
        *static_cast<std::string*>(argument) += std::string(what) + ";";
    };
    options.argument = &steps;
    ASSERT_TRUE(storage_replace_file("kept", "x", 1, reason, sizeof reason, &options)) << reason;
    EXPECT_EQ(steps, "write kept: synced, not yet renamed;write kept: renamed;");
}

// A modification time given is the replaced file's time, in whole seconds, on
// every platform (Windows sets it through its own file times); none given, the
// system's clock sets it.
TEST(DurableFile, ReplaceSetsTheModificationTimeItIsGiven)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    char reason[256] = "";
    struct stat written;
    for (long long when : {1700000000LL, (long long)time(nullptr) + 2}) {
        storage_replace_options options = {};
        options.modification_time = when;
        ASSERT_TRUE(storage_replace_file("record", "abc", 3, reason, sizeof reason, &options)) << reason;
        ASSERT_EQ(stat("record", &written), 0);
        EXPECT_EQ((long long)written.st_mtime, when);
        EXPECT_EQ(read_file("record"), "abc");
    }
    const long long before = (long long)time(nullptr);
    ASSERT_TRUE(storage_replace_file("record", "de", 2, reason, sizeof reason)) << reason;
    ASSERT_EQ(stat("record", &written), 0);
    EXPECT_GE((long long)written.st_mtime, before - 1);
    EXPECT_LE((long long)written.st_mtime, (long long)time(nullptr) + 1);
}

TEST(DurableFile, ReadIsBoundedAndTellsAMissingFileFromALongOne)
{
    temp_dir dir;
    scoped_chdir in(dir.path);
    std::string text;
    EXPECT_EQ(storage_read_file("none", 8, &text), STORAGE_READ_MISSING);
    write_file("eight", "12345678");
    EXPECT_EQ(storage_read_file("eight", 8, &text), STORAGE_READ_OK);
    EXPECT_EQ(text, "12345678");
    EXPECT_EQ(storage_read_file("eight", 7, &text), STORAGE_READ_TOO_LONG);
}
