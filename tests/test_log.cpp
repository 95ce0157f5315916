// The log line format: time, padded level name, source location, message,
// newline; and the threshold that drops the lines below it.
#include "log.h"
#include "test_support.h"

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
    const struct {
        int level;
        const char* name;
    } cases[] = {
        {LOG_TRACE, "TRACE"}, {LOG_DEBUG, "DEBUG"}, {LOG_INFO, "INFO "},
        {LOG_WARN, "WARN "},  {LOG_ERROR, "ERROR"}, {LOG_FATAL, "FATAL"},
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
    testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;  // the line of the call below
    log_error("failed to load image");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" ERROR tests/test_log.cpp:" + std::to_string(line) + ": failed to load image\n"),
              std::string::npos)
        << out;
}

TEST(Log, LineIsFlushedAtOnce)
{
    // A child that writes one line and dies without flushing its streams must
    // still have delivered the line.
    ASSERT_EXIT(
        {
            log_info("last words");
            _exit(3);
        },
        testing::ExitedWithCode(3), "INFO  .*: last words");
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

// The threshold, as QUORVANE_LOG_LEVEL and settings.ini's log_level= set it:
// which of the six levels still reach the log, and what a value that names no
// level leaves behind.
TEST(Log, TheThresholdFromTheEnvironmentOrTheSettingDropsTheLinesBelowIt)
{
    const char* const names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    const struct {
        const char* environment;  // null: unset
        const char* setting;      // null: settings.ini names none
        int kept_from;            // the lowest level still written
        const char* complaint;    // part of the WARN line about a bad value, null for none
    } cases[] = {
        {nullptr, nullptr, LOG_TRACE, nullptr},  // the default keeps every step
        {nullptr, "trace", LOG_TRACE, nullptr},
        {nullptr, "debug", LOG_DEBUG, nullptr},
        {nullptr, "INFO", LOG_INFO, nullptr},
        {nullptr, "Warn", LOG_WARN, nullptr},
        {nullptr, "error", LOG_ERROR, nullptr},
        {nullptr, "fatal", LOG_FATAL, nullptr},
        {"error", "trace", LOG_ERROR, nullptr},  // the environment wins
        {"WARN", nullptr, LOG_WARN, nullptr},
        {"", "info", LOG_INFO, nullptr},  // empty is unset
        {"loud", "info", LOG_INFO, "QUORVANE_LOG_LEVEL=\"loud\" names no level"},
        {nullptr, "verbose", LOG_TRACE, "log_level=\"verbose\" in settings.ini names no level"},
        {nullptr, "info ", LOG_TRACE, "log_level=\"info \" in settings.ini names no level"},
        {"warning", "errors", LOG_TRACE, "QUORVANE_LOG_LEVEL=\"warning\" names no level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("environment ") + (c.environment ? c.environment : "unset") + ", setting " +
                     (c.setting ? c.setting : "none"));
        log_set_level(LOG_TRACE);
        if (c.environment != nullptr)
            setenv("QUORVANE_LOG_LEVEL", c.environment, 1);
        else
            unsetenv("QUORVANE_LOG_LEVEL");
        testing::internal::CaptureStderr();
        log_use_level_setting(c.setting);
        for (int level = LOG_TRACE; level <= LOG_FATAL; level++) log_emit(level, "f.cpp", 1, "line of level %d", level);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log_get_level(), c.kept_from);
        for (int level = LOG_TRACE; level <= LOG_FATAL; level++) {
            bool written = out.find(std::string(names[level]) + " f.cpp:1: line of level " + std::to_string(level) +
                                    "\n") != std::string::npos;
            EXPECT_EQ(written, level >= c.kept_from) << names[level] << "\n" << out;
        }
        if (c.complaint != nullptr) {
            EXPECT_NE(out.find(" WARN  Source/log/log.cpp:"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find(c.complaint != nullptr ? c.complaint : "names no level") != std::string::npos,
                  c.complaint != nullptr)
            << out;
    }
    unsetenv("QUORVANE_LOG_LEVEL");
    log_set_level(LOG_TRACE);
}
