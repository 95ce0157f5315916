// Version records: parsing, comparing. See version_record.h.
#include "version_record.h"

#include <climits>
#include <cstring>

// A decimal number at *at (with a sign where signed is true) within an int;
// *at moves past it. false when there is no digit or the value does not fit.
static bool parse_number(const char** at, const char* end, bool sign_allowed, int* value)
{
    // Works on a copy of the cursor, so *at moves only when a number was read; a failed parse
    // leaves the caller's position where it was.
    const char* p = *at;
    bool negative = false;
    if (sign_allowed && p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    if (p == end || *p < '0' || *p > '9')
        return false;
    long long number = 0;
    // The limit is 2147483648 for a negative number, so "-2147483648" fits an int. It is checked
    // after each digit in long long, which cannot overflow first: "2147483648" without a sign
    // passes nine digits and fails on the tenth.
    const long long limit = negative ? -(long long)INT_MIN : INT_MAX;
    while (p < end && *p >= '0' && *p <= '9') {
        number = number * 10 + (*p++ - '0');
        if (number > limit)
            return false;
    }
    *value = (int)(negative ? -number : number);
    *at = p;
    return true;
}

bool version_parse(const char* text, version_record* record)
{
    if (!text)
        return false;
    const char* at = text;
    const char* end = text + strlen(text);
    int parts[3];
    for (int i = 0; i < 3; i++) {
        if (!parse_number(&at, end, false, &parts[i]))
            return false;
        // A '.' must follow the first two numbers and is consumed here, so "1.2" fails on the
        // missing third number and "1..2.3" fails at the second dot.
        if (i < 2 && (at == end || *at++ != '.'))
            return false;
    }
    // Any trailing text, a space or newline included, refuses the whole text: "1.2.3\n" is
    // rejected.
    if (at != end)
        return false;
    *record = { parts[0], parts[1], parts[2] };
    return true;
}

static void skip_space(const char** at, const char* end)
{
    while (*at < end && (**at == ' ' || **at == '\t' || **at == '\r' || **at == '\n'))
        (*at)++;
}

static bool expect(const char** at, const char* end, const char* literal)
{
    size_t length = strlen(literal);
    if ((size_t)(end - *at) < length || memcmp(*at, literal, length) != 0)
        return false;
    *at += length;
    return true;
}

bool version_parse_file_text(const char* text, size_t length, version_record* record)
{
    if (!text)
        return false;
    const char* at = text;
    const char* end = text + length;
    // Zeroed so that the parts the loop leaves out read as 0.
    int parts[3] = { 0, 0, 0 };
    skip_space(&at, end);
    if (!expect(&at, end, "{"))
        return false;
    skip_space(&at, end);
    if (!expect(&at, end, "\"version\""))
        return false;
    skip_space(&at, end);
    if (!expect(&at, end, ":"))
        return false;
    skip_space(&at, end);
    if (!expect(&at, end, "\""))
        return false;
    for (int i = 0; i < 3; i++) {
        // Unlike version_parse, a sign is allowed here, so "-1.2.3" reads with major -1.
        if (!parse_number(&at, end, true, &parts[i]))
            return false;
        // Stops at the first number not followed by a dot: "1" gives 1.0.0. In "1." the dot is
        // consumed, the next parse finds no digit and the text fails.
        if (i == 2 || !expect(&at, end, "."))
            break;
    }
    if (!expect(&at, end, "\""))
        return false;
    skip_space(&at, end);
    // Nothing after the closing brace or the comma is read, so later members are never checked.
    if (!expect(&at, end, "}") && !expect(&at, end, ","))
        return false;
    *record = { parts[0], parts[1], parts[2] };
    return true;
}

// Major decides first, then minor, then patch: 1.10.0 against 1.9.5 returns 1 because 10 > 9.
int version_compare(const version_record& a, const version_record& b)
{
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    return 0;
}
