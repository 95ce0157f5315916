// The log line format: time, padded level name, source location, message, newline.
#include "log.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

static std::string capture(void (*emit)())
{
    testing::internal::CaptureStderr();
    emit();
    return testing::internal::GetCapturedStderr();
}

TEST(Log, EveryLevelIsWrittenWithItsNamePaddedToFiveColumns)
{
    const struct { int level; const char* name; } cases[] = {
        { LOG_TRACE, "TRACE" }, { LOG_DEBUG, "DEBUG" }, { LOG_INFO, "INFO " },
        { LOG_WARN, "WARN " },  { LOG_ERROR, "ERROR" }, { LOG_FATAL, "FATAL" },
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        log_emit(c.level, "Source/transfer/transfer.cpp", 42, "value %d of %s", 7, "x");
        std::string line = testing::internal::GetCapturedStderr();
        std::regex form("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] " + std::string(c.name) +
                        " Source/transfer/transfer\\.cpp:42: value 7 of x\n$");
        EXPECT_TRUE(std::regex_match(line, form)) << line;
    }
}

TEST(Log, MessageEndingInNewlineIsFollowedByAnEmptyLine)
{
    std::string out = capture([] { log_emit(LOG_TRACE, "f.cpp", 1, "sending %s\n", "GET"); });
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 13), "sending GET\n\n");
}

TEST(Log, MacrosPassTheCallersPathRelativeToTheRepositoryAndLine)
{
    int line = 0;
    testing::internal::CaptureStderr();
    log_error("failed to load image"); line = __LINE__;
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" ERROR tests/test_log.cpp:" + std::to_string(line) + ": failed to load image\n"),
              std::string::npos) << out;
}

TEST(Log, LineIsFlushedAtOnce)
{
    // A child that writes one line and dies without flushing its streams must
    // still have delivered the line.
    ASSERT_EXIT({ log_info("last words"); _exit(3); }, testing::ExitedWithCode(3), "INFO  .*: last words");
}

TEST(Log, LongMessagesAreWrittenWhole)
{
    std::string long_text(5000, 'x');
    testing::internal::CaptureStderr();
    log_emit(LOG_TRACE, "f.cpp", 9, "got %s\n", long_text.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" TRACE f.cpp:9: got " + long_text + "\n\n"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
}
