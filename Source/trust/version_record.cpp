// Version records: parsing, formatting, comparing. See version_record.h.
#include "version_record.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "json_object.h"
#include "reason_text.h"

// ---- Helpers ---------------------------------------------------------------------------

// The text as a reason may quote it: at most 48 bytes, anything unprintable as '?'.
static void quotable(const char* text, size_t length, char out[52])
{
    // Only the first 48 bytes are copied. With "..." and the NUL this fills out's 52 bytes
    // exactly. A '"' becomes '?' because reasons put the quoted text between double quotes.
    size_t shown = length < 48 ? length : 48;
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = (unsigned char)text[i];
        out[i] = c >= 0x20 && c < 0x7f && c != '"' ? (char)c : '?';
    }
    // Always terminates out, appending "..." only when bytes were cut off.
    strcpy(out + shown, length > shown ? "..." : "");
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number at *at (with a sign where signed is true) within an int;
// *at moves past it. false when there is no digit or the value does not fit.
static bool parse_number(const char** at, const char* end, bool sign_allowed, int* value)
{
    const char* p = *at;
    bool negative = false;
    // A sign with no digit after it still fails at the next check.
    if (sign_allowed && p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return false;
    long long number = 0;
    // The negative limit is 2147483648, so INT_MIN itself fits while INT_MAX + 1 does not.
    const long long limit = negative ? -(long long)INT_MIN : INT_MAX;
    while (p < end && is_digit(*p)) {
        number = number * 10 + (*p++ - '0');
        // Checked after each digit, so number stays below ten times the limit and cannot overflow
        // long long.
        if (number > limit) return false;
    }
    *value = (int)(negative ? -number : number);
    *at = p;
    return true;
}

// ---- The grammar ---------------------------------------------------------------------------

static const char* const part_names[4] = {"MAJOR", "MINOR", "PATCH", "the fourth number"};

// One number of the version: digits without a leading zero, within int.
static bool parse_part(const char** at, const char* end, int index, int* value, const char* shown, char* reason,
                       size_t reason_size)
{
    const char* p = *at;
    if (p == end || !is_digit(*p)) {
        reason_text(reason, reason_size, "version \"%s\": %s is not a number", shown, part_names[index]);
        return false;
    }
    // "0" alone is a valid part while "01" is refused; "0.1.2" passes because the next byte is a
    // '.'.
    if (*p == '0' && p + 1 < end && is_digit(p[1])) {
        reason_text(reason, reason_size, "version \"%s\": %s has a leading zero", shown, part_names[index]);
        return false;
    }
    // The first byte is already known to be a digit, so the only failure left here is a value
    // beyond INT_MAX.
    if (!parse_number(at, end, false, value)) {
        reason_text(reason, reason_size, "version \"%s\": %s is larger than %d", shown, part_names[index], INT_MAX);
        return false;
    }
    return true;
}

// Semver's pre-release: dot-separated identifiers of [0-9A-Za-z-], none empty,
// numeric ones without a leading zero.
static bool parse_prerelease(const char* p, const char* end, char* out, const char* shown, char* reason,
                             size_t reason_size)
{
    size_t length = (size_t)(end - p);
    if (length == 0) {
        reason_text(reason, reason_size, "version \"%s\": nothing after the '-'", shown);
        return false;
    }
    // Bounds the copy below to VERSION_PRERELEASE_MAX bytes, which with the NUL fits the record's
    // buffer.
    if (length > VERSION_PRERELEASE_MAX) {
        reason_text(reason, reason_size, "version \"%s\": the pre-release is longer than %d characters", shown,
                    VERSION_PRERELEASE_MAX);
        return false;
    }
    const char* identifier = p;
    // Each '.' and the end close one identifier. "beta..1" or a trailing '.' yields an empty
    // identifier, and "beta.01" fails the leading-zero rule, while "rc.0" passes.
    for (const char* q = p;; q++) {
        if (q == end || *q == '.') {
            size_t identifier_length = (size_t)(q - identifier);
            if (identifier_length == 0) {
                reason_text(reason, reason_size, "version \"%s\": an empty pre-release identifier", shown);
                return false;
            }
            bool numeric = true;
            for (const char* r = identifier; r < q; r++) numeric = numeric && is_digit(*r);
            if (numeric && identifier_length > 1 && *identifier == '0') {
                reason_text(reason, reason_size, "version \"%s\": a numeric pre-release identifier has a leading zero",
                            shown);
                return false;
            }
            // The end has been checked as a closing identifier, so the loop stops only after the
            // last one is validated.
            if (q == end) break;
            identifier = q + 1;
            continue;
        }
        char c = *q;
        bool allowed = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!allowed) {
            reason_text(reason, reason_size,
                        "version \"%s\": '%c' is not allowed in a pre-release (0-9, A-Z, a-z, '-')", shown,
                        c >= 0x20 && c < 0x7f ? c : '?');
            return false;
        }
    }
    // The record's buffer is written only after the whole pre-release passed.
    memcpy(out, p, length);
    out[length] = '\0';
    return true;
}

// Exactly the grammar over [text, end).
static bool parse_grammar(const char* text, const char* end, version_record* record, char* reason, size_t reason_size)
{
    char shown[52];
    // Computed first so that every reason below can quote the offending text.
    quotable(text, (size_t)(end - text), shown);
    if (text == end) {
        reason_text(reason, reason_size, "the version is empty");
        return false;
    }
    if (*text == 'v' || *text == 'V') {
        reason_text(reason, reason_size, "version \"%s\": drop the leading \"%c\"", shown, *text);
        return false;
    }
    // Starts from the defaults: build 0, parts 3 and an empty pre-release.
    version_record parsed;
    int numbers[4] = {0, 0, 0, 0};
    const char* at = text;
    int count = 0;
    // Reads up to four numbers joined by '.'. "1.2" stops at count 2 and fails the next test.
    // "1.2.3.4.5" stops at count 4 with at on a '.', which the test after it reports.
    while (true) {
        if (!parse_part(&at, end, count, &numbers[count], shown, reason, reason_size)) return false;
        count++;
        if (count == 4 || at == end || *at != '.') break;
        at++;
    }
    if (count < 3) {
        reason_text(reason, reason_size, "version \"%s\": a version is MAJOR.MINOR.PATCH (three numbers)", shown);
        return false;
    }
    if (at < end && *at == '.') {
        reason_text(reason, reason_size, "version \"%s\": more than four numbers", shown);
        return false;
    }
    parsed.major = numbers[0];
    parsed.minor = numbers[1];
    parsed.patch = numbers[2];
    parsed.build = numbers[3];
    parsed.parts = count;
    if (at < end && *at == '-') {
        // Any '+' after the '-' is reported as build metadata rather than as a bad pre-release
        // character. For example, "1.0.0-rc+1" gets the clearer message.
        const char* plus = (const char*)memchr(at, '+', (size_t)(end - at));
        if (plus != nullptr) {
            reason_text(reason, reason_size, "version \"%s\": build metadata (\"+...\") is not supported", shown);
            return false;
        }
        if (!parse_prerelease(at + 1, end, parsed.prerelease, shown, reason, reason_size)) return false;
        // parse_prerelease consumed everything to end, so nothing is left over.
        at = end;
    }
    // Leftovers such as "1.2.3x" or "1.2.3+meta" without a pre-release end up here.
    if (at < end) {
        if (*at == '+')
            reason_text(reason, reason_size, "version \"%s\": build metadata (\"+...\") is not supported", shown);
        else
            reason_text(reason, reason_size, "version \"%s\": unexpected '%c' after the numbers", shown,
                        (unsigned char)*at >= 0x20 && (unsigned char)*at < 0x7f ? *at : '?');
        return false;
    }
    *record = parsed;
    return true;
}

bool version_parse(const char* text, version_record* record)
{
    if (text == nullptr) return false;
    // Neither white space nor a reason: the whole NUL-terminated text must match the grammar.
    return parse_grammar(text, text + strlen(text), record, nullptr, 0);
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool version_parse_text(const char* text, size_t length, version_record* record, char* reason, size_t reason_size)
{
    // A null pointer gets the same reason as empty text.
    if (text == nullptr) {
        reason_text(reason, reason_size, "the version is empty");
        return false;
    }
    const char* begin = text;
    const char* end = text + length;
    while (begin < end && is_space(*begin)) begin++;
    while (end > begin && is_space(end[-1])) end--;
    // Text of only white space trims to nothing and is reported as empty.
    return parse_grammar(begin, end, record, reason, reason_size);
}

// ---- Version files ------------------------------------------------------------------------------

static void skip_space(const char** at, const char* end)
{
    while (*at < end && is_space(**at)) (*at)++;
}

static bool expect(const char** at, const char* end, const char* literal)
{
    size_t length = strlen(literal);
    // The length test comes first, so memcmp never reads past end.
    if ((size_t)(end - *at) < length || memcmp(*at, literal, length) != 0) return false;
    *at += length;
    return true;
}

// The file's tolerant reading: numbers may carry signs and leading zeros, and no pre-release or
// fourth number is read.
bool version_parse_file_text(const char* text, size_t length, version_record* record)
{
    if (!text) return false;
    const char* at = text;
    const char* end = text + length;
    int parts[3] = {0, 0, 0};
    skip_space(&at, end);
    if (!expect(&at, end, "{")) return false;
    skip_space(&at, end);
    if (!expect(&at, end, "\"version\"")) return false;
    skip_space(&at, end);
    if (!expect(&at, end, ":")) return false;
    skip_space(&at, end);
    if (!expect(&at, end, "\"")) return false;
    for (int i = 0; i < 3; i++) {
        if (!parse_number(&at, end, true, &parts[i])) return false;
        if (i == 2 || !expect(&at, end, ".")) break;
    }
    if (!expect(&at, end, "\"")) return false;
    skip_space(&at, end);
    // After a ',' the remaining members are not examined at all.
    if (!expect(&at, end, "}") && !expect(&at, end, ",")) return false;
    *record = {parts[0], parts[1], parts[2]};
    return true;
}

bool version_read_file_text(const char* text, size_t length, version_record* record, char* reason, size_t reason_size)
{
    std::vector<json_member> members;
    char cause[VERSION_REASON_BYTES];
    // The parser's own reason is kept in cause and wrapped so the caller sees which step failed.
    if (!json_read_object(text, length, &members, cause, sizeof cause)) {
        reason_text(reason, reason_size, "not a version file: %s", cause);
        return false;
    }
    const json_member* version = json_find(members, "version");
    if (version == nullptr) {
        reason_text(reason, reason_size, "not a version file: no \"version\" member");
        return false;
    }
    if (version->kind != JSON_STRING) {
        reason_text(reason, reason_size,
                    "not a version file: \"version\" is not a string (write \"version\":\"1.4.2\")");
        return false;
    }
    // The string goes through version_parse_text, so white space inside the quotes, as in " 1.4.2
    // ", is accepted and trimmed.
    return version_parse_text(version->value.data(), version->value.size(), record, reason, reason_size);
}

// ---- Formatting ------------------------------------------------------------------------------------

void version_format(const version_record& record, char* text, size_t size)
{
    if (text == nullptr || size == 0) return;
    int length = record.parts == 4
                     ? snprintf(text, size, "%d.%d.%d.%d", record.major, record.minor, record.patch, record.build)
                     : snprintf(text, size, "%d.%d.%d", record.major, record.minor, record.patch);
    // The pre-release is appended only when the numbers fit whole. %.*s never reads past
    // VERSION_PRERELEASE_MAX bytes; for example 1.5.0 and "beta.1" give "1.5.0-beta.1".
    if (length >= 0 && (size_t)length < size && record.prerelease[0] != '\0')
        snprintf(text + length, size - (size_t)length, "-%.*s", (int)VERSION_PRERELEASE_MAX, record.prerelease);
}

int version_file_text(const version_record& record, char* text, size_t size)
{
    if (text == nullptr || size == 0) return -1;
    char version[VERSION_TEXT_BYTES];
    version_format(record, version, sizeof version);
    // For 1.4.2 this writes {"version":"1.4.2"}, 19 bytes, and returns 19.
    int length = snprintf(text, size, "{\"version\":\"%s\"}", version);
    // A truncated file text would be malformed, so it is replaced by "" and -1.
    if (length < 0 || (size_t)length >= size) {
        text[0] = '\0';
        return -1;
    }
    return length;
}

// ---- Order -------------------------------------------------------------------------------------------

static int compare_numbers(long long a, long long b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Semver's precedence of two pre-releases, both non-empty.
static int compare_prereleases(const char* a, const char* b)
{
    while (true) {
        // strcspn gives the length of the current identifier up to the next '.' or the NUL.
        size_t a_length = strcspn(a, ".");
        size_t b_length = strcspn(b, ".");
        // Numeric when the run of digits covers the whole identifier.
        bool a_numeric = a_length > 0 && strspn(a, "0123456789") >= a_length;
        bool b_numeric = b_length > 0 && strspn(b, "0123456789") >= b_length;
        int order = 0;
        if (a_numeric && b_numeric) {
            // No leading zeros: the longer number is the larger.
            order = a_length != b_length ? compare_numbers((long long)a_length, (long long)b_length)
                                         : memcmp(a, b, a_length);
        } else if (a_numeric != b_numeric) {
            order = a_numeric ? -1 : 1;  // numeric identifiers come first
        } else {
            // Alphanumeric identifiers compare byte by byte in ASCII. A proper prefix is lower, so
            // "alpha" < "alphab", and "RC" < "rc" because upper case sorts first.
            size_t common = a_length < b_length ? a_length : b_length;
            order = memcmp(a, b, common);
            if (order == 0) order = compare_numbers((long long)a_length, (long long)b_length);
        }
        if (order != 0) return order < 0 ? -1 : 1;
        bool a_more = a[a_length] == '.';
        bool b_more = b[b_length] == '.';
        // With equal identifiers so far, the side that ends first is older: "beta" vs "beta.1"
        // gives compare_numbers(0, 1) = -1. Both ending gives 0.
        if (!a_more || !b_more) return compare_numbers(a_more, b_more);  // more identifiers: newer
        a += a_length + 1;
        b += b_length + 1;
    }
}

int version_compare(const version_record& a, const version_record& b)
{
    int order = compare_numbers(a.major, b.major);
    if (order == 0) order = compare_numbers(a.minor, b.minor);
    if (order == 0) order = compare_numbers(a.patch, b.patch);
    if (order == 0) order = compare_numbers(a.parts == 4 ? a.build : 0, b.parts == 4 ? b.build : 0);
    if (order != 0) return order;
    bool a_pre = a.prerelease[0] != '\0';
    bool b_pre = b.prerelease[0] != '\0';
    // Neither side having a pre-release gives 0. Only a having one gives -1 and only b having one
    // gives 1, so 1.0.0-beta < 1.0.0.
    if (!a_pre || !b_pre) return compare_numbers(b_pre, a_pre);  // a release is newer than its pre-releases
    return compare_prereleases(a.prerelease, b.prerelease);
}

bool version_equal(const version_record& a, const version_record& b)
{
    return version_compare(a, b) == 0 && (a.parts == 4) == (b.parts == 4) &&
           strncmp(a.prerelease, b.prerelease, sizeof a.prerelease) == 0;
}
