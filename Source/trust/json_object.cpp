// The strict reader of one JSON object. See json_object.h. A recursive-descent
// reader over RFC 8259's grammar; it never allocates more than the decoded
// strings of the top-level members, and nesting is bounded.
#include "json_object.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---- Reader state (one per call, on the caller's stack) ---------------------------------

struct json_reader {
    // start is kept only so that fail can report how far at has moved from the beginning.
    const char* start;
    const char* at;
    const char* end;
    // May be null or have zero size; fail then writes nothing.
    char* reason;
    size_t reason_size;
};

#if defined(__MINGW32__)
// Lets the compiler check each call's format against its arguments. MinGW needs the gnu_printf
// archetype so that conversions like %zu are accepted.
__attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 2, 3)))
#endif
static bool
fail(json_reader* reader, const char* format, ...)
{
    // Always returns false, so callers can write "return fail(...)" at each point of failure.
    if (reader->reason == nullptr || reader->reason_size == 0) return false;
    char cause[200];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(cause, sizeof cause, format, arguments);
    va_end(arguments);
    // The offset is where at stands when the fault is found. For example, a missing colon after a
    // 10-byte key string at the start gives "expected ':' at byte 12".
    snprintf(reader->reason, reader->reason_size, "%s at byte %zu", cause, (size_t)(reader->at - reader->start));
    return false;
}

static void skip_space(json_reader* reader)
{
    // Only the four JSON white space bytes are skipped. The byte order mark is taken once, at the
    // start, by read_members.
    while (reader->at < reader->end &&
           (*reader->at == ' ' || *reader->at == '\t' || *reader->at == '\r' || *reader->at == '\n'))
        reader->at++;
}

static bool take(json_reader* reader, char c)
{
    if (reader->at < reader->end && *reader->at == c) {
        reader->at++;
        return true;
    }
    return false;
}

// ---- Strings -------------------------------------------------------------------------------

static int hex_value(char c)
{
    // Accepts both cases of hex digit; -1 for any other byte lets read_hex4 name the escape as
    // bad.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool read_hex4(json_reader* reader, unsigned* value)
{
    // All four bytes must be present before any is read, so an escape cut off by the end of the
    // text is reported as short.
    if (reader->end - reader->at < 4) return fail(reader, "short \\u escape");
    unsigned number = 0;
    for (int i = 0; i < 4; i++) {
        int digit = hex_value(reader->at[i]);
        if (digit < 0) return fail(reader, "bad \\u escape");
        number = number * 16 + (unsigned)digit;
    }
    reader->at += 4;
    *value = number;
    return true;
}

static void append_utf8(std::string* out, unsigned code)
{
    // Encodes one code point as one to four UTF-8 bytes. For example, 0xE9 becomes 0xC3 0xA9.
    // read_string never passes a lone surrogate here.
    if (code < 0x80) {
        out->push_back((char)code);
    } else if (code < 0x800) {
        out->push_back((char)(0xC0 | (code >> 6)));
        out->push_back((char)(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back((char)(0xE0 | (code >> 12)));
        out->push_back((char)(0x80 | ((code >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (code & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (code >> 18)));
        out->push_back((char)(0x80 | ((code >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((code >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (code & 0x3F)));
    }
}

// A string at the reader (its opening quote next), decoded into out when out is not null.
// A NUL, escaped or not, is refused: every consumer handles these strings as C text.
static bool read_string(json_reader* reader, std::string* out)
{
    // Called with at on the opening quote. At the end, at stands just past the closing quote.
    if (!take(reader, '"')) return fail(reader, "expected a string");
    while (true) {
        if (reader->at == reader->end) return fail(reader, "unterminated string");
        unsigned char c = (unsigned char)*reader->at;
        if (c == '"') {
            reader->at++;
            return true;
        }
        // Raw bytes below 0x20, NUL included, are refused. Bytes of 0x80 and above are copied as
        // they are.
        if (c < 0x20) return fail(reader, "control character 0x%02x in a string", c);
        if (c != '\\') {
            if (out) out->push_back((char)c);
            reader->at++;
            continue;
        }
        reader->at++;
        if (reader->at == reader->end) return fail(reader, "unterminated string");
        char escape = *reader->at++;
        unsigned code = 0;
        switch (escape) {
        case '"': code = '"'; break;
        case '\\': code = '\\'; break;
        case '/': code = '/'; break;
        case 'b': code = '\b'; break;
        case 'f': code = '\f'; break;
        case 'n': code = '\n'; break;
        case 'r': code = '\r'; break;
        case 't': code = '\t'; break;
        case 'u':
            if (!read_hex4(reader, &code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return fail(reader, "lone low surrogate in a string");
            if (code >= 0xD800 && code <= 0xDBFF) {
                unsigned low = 0;
                if (!(take(reader, '\\') && take(reader, 'u'))) return fail(reader, "lone high surrogate in a string");
                if (!read_hex4(reader, &low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail(reader, "lone high surrogate in a string");
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if (code == 0) return fail(reader, "NUL in a string");
            break;
        // Steps back one byte so the reported offset points at the unknown escape letter.
        default: reader->at--; return fail(reader, "unknown escape \\%c in a string", escape);
        }
        if (out) append_utf8(out, code);
    }
}

// ---- Numbers and other values ------------------------------------------------------------------

static bool digit_at(const json_reader* reader)
{
    return reader->at < reader->end && *reader->at >= '0' && *reader->at <= '9';
}

// Follows the JSON number grammar: an optional minus, then either a single 0 or digits not
// starting with 0, an optional fraction and an optional exponent. The text is kept as written and
// never converted. "-" alone or "01" is refused.
static bool read_number(json_reader* reader, std::string* out)
{
    const char* first = reader->at;
    take(reader, '-');
    if (take(reader, '0')) {
        if (digit_at(reader)) return fail(reader, "number with a leading zero");
    } else if (digit_at(reader)) {
        while (digit_at(reader)) reader->at++;
    } else {
        return fail(reader, "expected a value");
    }
    if (take(reader, '.')) {
        if (!digit_at(reader)) return fail(reader, "expected a digit after the decimal point");
        while (digit_at(reader)) reader->at++;
    }
    if (take(reader, 'e') || take(reader, 'E')) {
        // At most one sign is taken after e or E.
        if (!take(reader, '+')) take(reader, '-');
        if (!digit_at(reader)) return fail(reader, "expected a digit in the exponent");
        while (digit_at(reader)) reader->at++;
    }
    if (out) out->assign(first, (size_t)(reader->at - first));
    return true;
}

static bool read_literal(json_reader* reader, const char* word)
{
    size_t length = strlen(word);
    // The word must match byte for byte, so "tru" or "nul" is reported as "expected a value".
    if ((size_t)(reader->end - reader->at) < length || memcmp(reader->at, word, length) != 0)
        return fail(reader, "expected a value");
    reader->at += length;
    return true;
}

static bool skip_value(json_reader* reader, int depth);

static bool skip_container(json_reader* reader, int depth, char close, bool keyed)
{
    // Depth is checked on entry. Member values start at depth 1, so a value of 15 nested arrays
    // passes and one of 16 is refused.
    if (depth >= JSON_DEPTH_MAX) return fail(reader, "values nested deeper than %d", JSON_DEPTH_MAX);
    // Only reached from skip_value, which has seen the bracket at this position.
    reader->at++;  // the opening bracket
    skip_space(reader);
    // An empty container closes at once. A trailing comma fails, because the loop then expects a
    // value or a key.
    if (take(reader, close)) return true;
    while (true) {
        skip_space(reader);
        if (keyed) {
            if (!read_string(reader, nullptr)) return false;
            skip_space(reader);
            if (!take(reader, ':')) return fail(reader, "expected ':'");
            skip_space(reader);
        }
        if (!skip_value(reader, depth + 1)) return false;
        skip_space(reader);
        if (take(reader, close)) return true;
        if (!take(reader, ',')) return fail(reader, "expected ',' or '%c'", close);
    }
}

static bool skip_value(json_reader* reader, int depth)
{
    // The first byte picks the reader. Anything else goes to read_number, which reports "expected
    // a value" when no number starts here.
    if (reader->at == reader->end) return fail(reader, "expected a value");
    switch (*reader->at) {
    case '"': return read_string(reader, nullptr);
    case '{': return skip_container(reader, depth, '}', true);
    case '[': return skip_container(reader, depth, ']', false);
    case 't': return read_literal(reader, "true");
    case 'f': return read_literal(reader, "false");
    case 'n': return read_literal(reader, "null");
    default: return read_number(reader, nullptr);
    }
}

// ---- The object -----------------------------------------------------------------------------------

static bool read_members(json_reader* reader, std::vector<json_member>* members)
{
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    // A byte order mark is skipped only at the very first byte, before any white space.
    if (reader->end - reader->at >= 3 && memcmp(reader->at, bom, 3) == 0) reader->at += 3;
    skip_space(reader);
    if (!take(reader, '{')) return fail(reader, "expected '{'");
    skip_space(reader);
    if (!take(reader, '}')) {
        while (true) {
            skip_space(reader);
            json_member member;
            if (!read_string(reader, &member.key)) return false;
            // Each new key is looked up among the keys read so far. Keys never hold a NUL, so
            // comparing with c_str() compares the whole key.
            if (json_find(*members, member.key.c_str()) != nullptr)
                return fail(reader, "member \"%.40s\" appears twice", member.key.c_str());
            skip_space(reader);
            if (!take(reader, ':')) return fail(reader, "expected ':'");
            skip_space(reader);
            // The value's first byte decides its kind. Values that are neither strings nor numbers
            // are checked and skipped as JSON_OTHER with an empty value, at depth 1 below the top
            // object.
            if (reader->at < reader->end && *reader->at == '"') {
                member.kind = JSON_STRING;
                if (!read_string(reader, &member.value)) return false;
            } else if (reader->at < reader->end && (*reader->at == '-' || (*reader->at >= '0' && *reader->at <= '9'))) {
                member.kind = JSON_NUMBER;
                if (!read_number(reader, &member.value)) return false;
            } else {
                member.kind = JSON_OTHER;
                if (!skip_value(reader, 1)) return false;
            }
            // Members are kept in text order.
            members->push_back(std::move(member));
            skip_space(reader);
            if (take(reader, '}')) break;
            if (!take(reader, ',')) return fail(reader, "expected ',' or '}'");
        }
    }
    skip_space(reader);
    // Only white space may follow the closing brace, so a second object or stray text fails.
    if (reader->at != reader->end) return fail(reader, "text after the object");
    return true;
}

bool json_read_object(const char* text, size_t length, std::vector<json_member>* members, char* reason,
                      size_t reason_size)
{
    // Cleared here and again on failure, so the caller never sees a partial list.
    members->clear();
    json_reader reader = {text, text, text + length, reason, reason_size};
    if (text == nullptr) {
        // For null text the reader is pointed at an empty string, so the reason reads "no text at
        // byte 0".
        reader.end = reader.at = reader.start = "";
        return fail(&reader, "no text");
    }
    if (!read_members(&reader, members)) {
        members->clear();
        return false;
    }
    return true;
}

const json_member* json_find(const std::vector<json_member>& members, const char* key)
{
    // Returns the first match. Lists from json_read_object never hold a key twice.
    for (const auto& member : members)
        if (member.key == key) return &member;
    return nullptr;
}
