// The version grammar: what a maker may write as a version, how it is refused
// otherwise (with a reason, never as 0.0.0), semver's order with the fourth
// number, the version file as hand-written files come (byte order mark, white
// space, members in any order) and the exact text the launcher writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "version_record.h"

namespace {

// Formats into a fixed buffer of VERSION_TEXT_BYTES and returns the text up to its first NUL; the
// return value of version_format is not checked here.
std::string formatted(const version_record& record)
{
    char text[VERSION_TEXT_BYTES];
    version_format(record, text, sizeof text);
    return text;
}

// Parses text that a case expects to be valid. EXPECT_TRUE rather than ASSERT_TRUE means a refused
// text marks the test failed but still returns a record, so the calling loop keeps going.
version_record parsed(const char* text)
{
    version_record record;
    // Starts empty, so the failure message streams a valid string even if the parser writes no
    // reason.
    char reason[VERSION_REASON_BYTES] = "";
    EXPECT_TRUE(version_parse_text(text, strlen(text), &record, reason, sizeof reason)) << text << ": " << reason;
    return record;
}

TEST(version_grammar, accepts_three_or_four_numbers_and_a_semver_pre_release)
{
    struct {
        const char* text;
        int major, minor, patch, build, parts;
        const char* prerelease;
        const char* shown;  // as the interface shows it
    } cases[] = {
        {"1.4.2", 1, 4, 2, 0, 3, "", "1.4.2"},
        {"0.0.0", 0, 0, 0, 0, 3, "", "0.0.0"},
        {"2.10.0", 2, 10, 0, 0, 3, "", "2.10.0"},
        {"1.4.2.0", 1, 4, 2, 0, 4, "", "1.4.2.0"},
        {"1.4.2.17", 1, 4, 2, 17, 4, "", "1.4.2.17"},
        {"1.5.0-beta.1", 1, 5, 0, 0, 3, "beta.1", "1.5.0-beta.1"},
        {"1.5.0-rc-2", 1, 5, 0, 0, 3, "rc-2", "1.5.0-rc-2"},
        {"1.5.0-0.3.7", 1, 5, 0, 0, 3, "0.3.7", "1.5.0-0.3.7"},
        {"1.5.0.3-alpha", 1, 5, 0, 3, 4, "alpha", "1.5.0.3-alpha"},
        {"2147483647.2147483647.2147483647.2147483647", 2147483647, 2147483647, 2147483647, 2147483647, 4, "",
         "2147483647.2147483647.2147483647.2147483647"},
        {" \t1.4.2\r\n", 1, 4, 2, 0, 3, "", "1.4.2"},  // written by hand
    };
    // Each case is checked three ways: the explicit-length parse with a reason, the formatted
    // text, and a second parse of that formatted text through the NUL-terminated version_parse.
    for (const auto& c : cases) {
        version_record record;
        char reason[VERSION_REASON_BYTES] = "";
        // ASSERT, so a refused text stops here before its leftover fields are compared.
        ASSERT_TRUE(version_parse_text(c.text, strlen(c.text), &record, reason, sizeof reason))
            << c.text << ": " << reason;
        EXPECT_EQ(record.major, c.major) << c.text;
        EXPECT_EQ(record.minor, c.minor) << c.text;
        EXPECT_EQ(record.patch, c.patch) << c.text;
        EXPECT_EQ(record.build, c.build) << c.text;
        EXPECT_EQ(record.parts, c.parts) << c.text;
        EXPECT_STREQ(record.prerelease, c.prerelease) << c.text;
        // Formatting drops the surrounding white space of the hand-written case: " \t1.4.2\r\n"
        // shows as "1.4.2".
        EXPECT_EQ(formatted(record), c.shown);
        // The exact form (no white space) reads the same.
        version_record exact;
        EXPECT_EQ(version_parse(c.shown, &exact), true) << c.shown;
        EXPECT_TRUE(version_equal(exact, record)) << c.shown;
    }
}

TEST(version_grammar, refuses_everything_else_with_a_reason_and_leaves_the_record)
{
    // The pair brackets the length limit. Exactly VERSION_PRERELEASE_MAX letters must parse back
    // unchanged, and one more must be refused.
    const std::string long_prerelease = "1.0.0-" + std::string(VERSION_PRERELEASE_MAX + 1, 'a');
    const std::string longest_prerelease = "1.0.0-" + std::string(VERSION_PRERELEASE_MAX, 'a');
    ASSERT_EQ(parsed(longest_prerelease.c_str()).prerelease, std::string(VERSION_PRERELEASE_MAX, 'a'));
    struct {
        std::string text;
        // A fragment that must occur somewhere in the reason (checked with find), not the whole
        // message.
        const char* reason;
    } cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"v1.4.2", "drop the leading \"v\""},
        {"V1.4.2", "drop the leading \"V\""},
        {"1.4", "MAJOR.MINOR.PATCH (three numbers)"},
        {"1", "three numbers"},
        {"1.4-beta", "three numbers"},
        {"1.2.3.4.5", "more than four numbers"},
        {"1.2.3.", "the fourth number is not a number"},
        {"1..3", "MINOR is not a number"},
        {".1.2.3", "MAJOR is not a number"},
        {"1.x.3", "MINOR is not a number"},
        {"-1.2.3", "MAJOR is not a number"},
        {"+1.2.3", "MAJOR is not a number"},
        {"1.2.-3", "PATCH is not a number"},
        {"01.2.3", "MAJOR has a leading zero"},
        {"1.02.3", "MINOR has a leading zero"},
        {"1.2.3.04", "fourth number has a leading zero"},
        {"2147483648.0.0", "MAJOR is larger than 2147483647"},
        {"1.4294967298.0", "MINOR is larger than 2147483647"},  // 2 after wrapping: never read so
        {"1.2.99999999999999999999", "PATCH is larger"},
        {"1.2.3-", "nothing after the '-'"},
        {"1.2.3-beta..1", "empty pre-release identifier"},
        {"1.2.3-beta.", "empty pre-release identifier"},
        {"1.2.3-beta.01", "leading zero"},
        {"1.2.3-beta_1", "'_' is not allowed"},
        {"1.2.3-béta", "is not allowed"},
        {"1.2.3+build.7", "build metadata"},
        {"1.2.3-beta+build.7", "build metadata"},
        {"1.2.3 beta", "unexpected ' '"},
        {"1.2.3x", "unexpected 'x'"},
        {"1. 2.3", "MINOR is not a number"},
        {std::string("1.2.3\0", 6), "unexpected '?'"},
        {long_prerelease, "longer than 63"},
    };
    for (const auto& c : cases) {
        // A sentinel record; a refusal must leave all of it untouched, not half-written.
        version_record record = {7, 7, 7};
        char reason[VERSION_REASON_BYTES] = "";
        // data() with size() passes the embedded NUL of "1.2.3\0" (6 bytes) to the parser, which
        // reports it as '?'.
        EXPECT_FALSE(version_parse_text(c.text.data(), c.text.size(), &record, reason, sizeof reason)) << c.text;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.text << " gave: " << reason;
        EXPECT_TRUE(version_equal(record, version_record{7, 7, 7})) << c.text << " changed the record";
        // The reason quotes what was written, so that a maker finds it.
        std::string trimmed = c.text;
        // Strips leading white space only. For "   " no character survives, so the whole string is
        // erased and the quote check below is skipped.
        trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n") == std::string::npos
                             ? trimmed.size()
                             : trimmed.find_first_not_of(" \t\r\n"));
        // The quote check runs only for non-empty printable ASCII texts of at most 48 bytes. So
        // "1.2.3-béta" (non-ASCII bytes) and the long pre-release are not quoted. "v1.4.2" must
        // appear as version "v1.4.2" in the reason.
        bool printable = !trimmed.empty() && trimmed.size() <= 48;
        for (char ch : trimmed) printable = printable && ch >= 0x20 && ch < 0x7f;
        if (printable) {
            EXPECT_NE(std::string(reason).find("version \"" + trimmed + "\""), std::string::npos)
                << c.text << " gave: " << reason;
        }
        // version_parse reads a C string, so the text with an embedded NUL is skipped: cut at the
        // NUL it would be "1.2.3", which is valid.
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_FALSE(version_parse(c.text.c_str(), &record)) << c.text;
        }
    }
}

TEST(version_grammar, orders_as_semver_with_the_fourth_number_before_the_pre_release)
{
    // Each is newer than all before it (semver 2.0.0's own example first).
    const char* ascending[] = {
        "0.9.9",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.0.1-rc.1",
        "1.0.0.1",
        "1.0.0.2",
        "1.0.0.10",
        "1.0.1-0",
        "1.0.1-9",
        "1.0.1-10",
        "1.0.1-99999999999999999999",
        "1.0.1-a",
        "1.0.1-a-",
        "1.0.1-b",
        "1.0.1",
        "1.2.0",
        "1.10.0",
        "2.0.0-1",
        "2.0.0",
        "2147483647.0.0",
    };
    const size_t count = sizeof ascending / sizeof ascending[0];
    for (size_t i = 0; i < count; i++) {
        for (size_t j = 0; j < count; j++) {
            // Index order is the expected order: i < j means the i-th text is older.
            int expected = i < j ? -1 : i > j ? 1 : 0;
            int order = version_compare(parsed(ascending[i]), parsed(ascending[j]));
            // Only the sign of version_compare is checked, folded to -1, 0 or 1.
            EXPECT_EQ((order > 0) - (order < 0), expected) << ascending[i] << " against " << ascending[j];
            // All texts in the list are distinct, so equality must hold only on the diagonal.
            EXPECT_EQ(version_equal(parsed(ascending[i]), parsed(ascending[j])), i == j)
                << ascending[i] << " against " << ascending[j];
        }
    }
    // The same precedence written two ways is not the same version: a release
    // signed as 1.4.2.0 is not the one a record names as 1.4.2.
    EXPECT_EQ(version_compare(parsed("1.4.2"), parsed("1.4.2.0")), 0);
    // Equality also compares how many numbers were written; compare does not.
    EXPECT_FALSE(version_equal(parsed("1.4.2"), parsed("1.4.2.0")));
    // Records made by code (the interface's 0.0.0, the old three-number form) compare as before.
    EXPECT_TRUE(version_equal(version_record{1, 4, 2}, parsed("1.4.2")));
    // A record with a negative MAJOR, built in code rather than parsed, still sorts below 0.0.0.
    EXPECT_LT(version_compare(version_record{-1, 0, 0}, version_record{0, 0, 0}), 0);
}

TEST(version_file, reads_hand_written_files_in_any_order_with_bom_and_white_space)
{
    struct {
        std::string text;
        const char* version;  // as formatted
    } cases[] = {
        {"{\"version\":\"1.4.2\"}", "1.4.2"},
        {"\xEF\xBB\xBF{\"version\":\"1.4.2\"}", "1.4.2"},  // Notepad's UTF-8
        {"\xEF\xBB\xBF {\r\n  \"version\" : \"1.4.2\"\r\n}\r\n", "1.4.2"},
        {"{\"app\":\"Vintrel\",\"version\":\"1.4.3\"}", "1.4.3"},  // not the first member
        {"{\"notes\":{\"en\":[\"fixes\",1,true,null,{\"x\":-1.5e3}]},\"version\":\"2.0.0\",\"n\":0}", "2.0.0"},
        {"{\"version\":\" 1.4.2 \"}", "1.4.2"},
        {"{\"version\":\"1.4.2.0\"}", "1.4.2.0"},
        {"{\"version\":\"1.5.0-beta.1\"}", "1.5.0-beta.1"},
        {"{\"version\":\"1.\\u0034.2\"}", "1.4.2"},  // an escape is still the text
    };
    for (const auto& c : cases) {
        // Preset so a success that forgot to write the record would show as 7.7.7 in the formatted
        // check.
        version_record record = {7, 7, 7};
        char reason[VERSION_REASON_BYTES] = "";
        EXPECT_TRUE(version_read_file_text(c.text.data(), c.text.size(), &record, reason, sizeof reason))
            << c.text << ": " << reason;
        EXPECT_EQ(formatted(record), c.version) << c.text;
    }
}

TEST(version_file, refuses_what_is_no_version_file_with_a_reason_never_as_zero)
{
    struct {
        std::string text;
        // Fragment expected in the reason. Byte positions count from 0: the unclosed object
        // {"version":"1.4.2" is 18 bytes, so the missing ',' or '}' is reported at byte 18, its
        // end.
        const char* reason;
    } cases[] = {
        {"", "not a version file: expected '{' at byte 0"},
        {"1.4.2", "expected '{'"},
        {"{\"version\":\"v1.4.2\"}", "drop the leading \"v\""},
        {"{\"version\":\"1.4\"}", "three numbers"},
        {"{\"version\":1.4}", "\"version\" is not a string"},
        {"{\"Version\":\"1.4.2\"}", "no \"version\" member"},
        {"{\"version\":\"1.4.2\",\"version\":\"9.9.9\"}", "\"version\" appears twice"},
        {"{\"version\":\"1.4.2\"", "expected ',' or '}' at byte 18"},
        {"{\"version\":\"1.4.2\"}}", "text after the object"},
        {"{\"version\":\"1.4.2\"} x", "text after the object"},
        {"{\"version\":\"1.4.2\",}", "expected a string"},
        {"{\"version\":\"1.4.2\\x\"}", "unknown escape"},
        {"{\"version\":\"1.4.2\\u0000\"}", "NUL in a string"},
        {"{\"version\":\"1.4.2\\ud800\"}", "lone high surrogate"},
        {"{\"version\":\"1.4.\n2\"}", "control character"},
        {"{\"version\":\"1.4.2\",\"n\":01}", "leading zero"},
        {"{\"version\":\"1.4.2\",\"n\":tru}", "expected a value"},
        {"\xEF\xBB{\"version\":\"1.4.2\"}", "expected '{'"},  // half a byte order mark
        {"{\"version\":\"1.4.2\",\"n\":" + std::string(40, '[') + std::string(40, ']') + "}", "nested deeper"},
        {"[\"version\",\"1.4.2\"]", "expected '{'"},
    };
    for (const auto& c : cases) {
        version_record record = {7, 7, 7};
        char reason[VERSION_REASON_BYTES] = "";
        // Besides the false result, each refusal must carry the expected fragment and leave the
        // sentinel record unchanged.
        EXPECT_FALSE(version_read_file_text(c.text.data(), c.text.size(), &record, reason, sizeof reason)) << c.text;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.text << " gave: " << reason;
        EXPECT_TRUE(version_equal(record, version_record{7, 7, 7})) << c.text;
    }
}

TEST(version_file, launcher_writes_the_exact_plain_form_for_three_numbers_and_reads_back_every_form)
{
    char text[128];
    // The return is the text length without its NUL: 1 + 9 ("version" quoted) + 1 + 7 ("1.4.2"
    // quoted) + 1 = 19.
    EXPECT_EQ(version_file_text(parsed("1.4.2"), text, sizeof text), 19);
    EXPECT_STREQ(text, "{\"version\":\"1.4.2\"}");
    // Every accepted form, including a fourth number and a pre-release, is written verbatim
    // between {"version":" and "} and must read back equal.
    for (const char* version : {"0.0.0", "2.10.0", "1.4.2.0", "1.5.0-beta.1", "3.0.0.7-rc.2"}) {
        version_record written = parsed(version);
        int length = version_file_text(written, text, sizeof text);
        ASSERT_GT(length, 0) << version;
        EXPECT_EQ(std::string(text), std::string("{\"version\":\"") + version + "\"}");
        version_record read_back;
        char reason[VERSION_REASON_BYTES] = "";
        // Reads back with the returned length rather than strlen, so the two must agree.
        ASSERT_TRUE(version_read_file_text(text, (size_t)length, &read_back, reason, sizeof reason)) << reason;
        EXPECT_TRUE(version_equal(read_back, written)) << version;
    }
    // An older launcher's reader still finds MAJOR.MINOR.PATCH in the plain form.
    version_record old_reader;
    version_file_text(parsed("2.10.0"), text, sizeof text);
    // A reader taking neither a reason nor its buffer.
    ASSERT_TRUE(version_parse_file_text(text, strlen(text), &old_reader));
    EXPECT_TRUE(version_equal(old_reader, parsed("2.10.0")));
    // Too small a buffer gives -1 and an empty text, never a cut version.
    char small[10];
    // The text for 1.4.2 needs 19 bytes plus its NUL, so 10 bytes cannot hold it.
    EXPECT_EQ(version_file_text(parsed("1.4.2"), small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

}  // namespace
