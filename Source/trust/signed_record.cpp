// The signed version record. See signed_record.h. Signatures and hashes are
// libsodium's, through release_signature.
#include "signed_record.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "json_object.h"
#include "reason_text.h"
#include "utc_time.h"

// ---- Helpers ------------------------------------------------------------------------------------

static bool name_character(char c)
{
    // Only ASCII letters, digits, '.', '_' and '-' pass, so a value made of them needs no escaping
    // when signed_record_text writes it between JSON quotes and none of them has a special meaning
    // in a URL path.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// 1 to max_length name characters, not starting with '.'.
static bool valid_name(const std::string& text, size_t max_length)
{
    // The length limit is in characters and leaves room for the NUL in the fixed fields. Example:
    // "beta-2" passes, while "", ".hidden" and "a b" fail.
    if (text.empty() || text.size() > max_length || text[0] == '.') return false;
    for (char c : text)
        if (!name_character(c)) return false;
    return true;
}

// A relative path of name-character segments: nothing that climbs out of the
// base address, no empty segment, nothing a URL would read as more than a path.
static bool valid_archive_path(const std::string& text)
{
    // The length must stay below RECORD_PATH_BYTES so that the copy into the archive field keeps
    // its terminator.
    if (text.empty() || text.size() >= RECORD_PATH_BYTES) return false;
    size_t start = 0;
    // Walks the path one '/'-separated segment at a time. "win/x64/app.zip" passes; "/a", "a/",
    // "a//b" and "../a" each yield an empty, "." or ".." segment and fail.
    while (true) {
        size_t end = text.find('/', start);
        std::string segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment)
            if (!name_character(c)) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Writes the reason and returns null both when the member is absent and when it is present but not
// a JSON string, so callers only test for null.
static const json_member* string_member(const std::vector<json_member>& members, const char* name, char* reason,
                                        size_t reason_size)
{
    const json_member* member = json_find(members, name);
    if (member == nullptr) {
        reason_text(reason, reason_size, "no \"%s\"", name);
        return nullptr;
    }
    if (member->kind != JSON_STRING) {
        reason_text(reason, reason_size, "\"%s\" is not a string", name);
        return nullptr;
    }
    return member;
}

// A member that must be a whole number from low to high, written as digits.
static bool integer_member(const std::vector<json_member>& members, const char* name, long long low, long long high,
                           long long* value, char* reason, size_t reason_size)
{
    const json_member* member = json_find(members, name);
    if (member == nullptr) return reason_text(reason, reason_size, "no \"%s\"", name);
    const std::string& text = member->value;
    // At most 18 digits keeps the value below 10^18, so the accumulation below cannot overflow a
    // long long. A sign, decimal point or exponent fails the digit test, so "-1", "1.0" and "1e3"
    // are refused.
    bool digits = member->kind == JSON_NUMBER && !text.empty() && text.size() <= 18;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) return reason_text(reason, reason_size, "\"%s\" is not a whole number", name);
    long long number = 0;
    for (char c : text) number = number * 10 + (c - '0');
    // Out-of-range values are reported with the number read, e.g. a rollout of 150 gives
    // "\"rollout\" is 150, not from 0 to 100".
    if (number < low || number > high)
        return reason_text(reason, reason_size, "\"%s\" is %lld, not from %lld to %lld", name, number, low, high);
    *value = number;
    return true;
}

static bool time_member(const std::vector<json_member>& members, const char* name, long long* value, char* reason,
                        size_t reason_size)
{
    // The member must be a JSON string first; only then is its text given to the UTC parser.
    const json_member* member = string_member(members, name, reason, reason_size);
    if (member == nullptr) return false;
    if (!utc_time_parse(member->value.data(), member->value.size(), value))
        return reason_text(reason, reason_size, "\"%s\" is not a UTC time like 2026-01-02T03:04:05Z", name);
    return true;
}

// ---- Parse and write ------------------------------------------------------------------------------

static const long long size_max = 1LL << 50;  // a petabyte: anything larger is a mistake

bool signed_record_parse(const char* text, size_t length, signed_record* record, char* reason, size_t reason_size)
{
    // The length limit is checked before any JSON is read.
    if (length > RECORD_BYTES_MAX) return reason_text(reason, reason_size, "longer than %d bytes", RECORD_BYTES_MAX);
    std::vector<json_member> members;
    char cause[RELEASE_REASON_BYTES];
    if (!json_read_object(text, length, &members, cause, sizeof cause))
        return reason_text(reason, reason_size, "not JSON: %s", cause);
    // Fields are filled into a zeroed local and copied to *record only at the end, so *record is
    // left untouched by every failure. The zeroing also leaves chunks_size at 0 when there is no
    // chunk index.
    signed_record parsed = {};
    // Members are checked in a fixed order, and the first failure is the reason reported.
    const json_member* version = string_member(members, "version", reason, reason_size);
    if (version == nullptr) return false;
    if (!version_parse_text(version->value.data(), version->value.size(), &parsed.version, cause, sizeof cause))
        return reason_text(reason, reason_size, "%s", cause);
    const json_member* app = string_member(members, "app", reason, reason_size);
    if (app == nullptr) return false;
    if (!valid_name(app->value, RECORD_APP_BYTES - 1))
        return reason_text(reason, reason_size, "\"app\" is not a name (1 to %d of A-Z a-z 0-9 . _ -)",
                           RECORD_APP_BYTES - 1);
    const json_member* channel = string_member(members, "channel", reason, reason_size);
    if (channel == nullptr) return false;
    if (!valid_name(channel->value, RECORD_CHANNEL_BYTES - 1))
        return reason_text(reason, reason_size, "\"channel\" is not a channel name");
    const json_member* archive = string_member(members, "archive", reason, reason_size);
    if (archive == nullptr) return false;
    if (!valid_archive_path(archive->value))
        return reason_text(reason, reason_size, "\"archive\" is not a relative path of A-Z a-z 0-9 . _ - and '/'");
    const json_member* hash = string_member(members, "blake2b", reason, reason_size);
    if (hash == nullptr) return false;
    size_t decoded = 0;
    const char* hash_end = nullptr;
    // The exact-length test together with a null ignore set means any character other than a hex
    // digit, or any extra one, makes the hash fail. decoded is compared in addition as a second
    // check.
    if (hash->value.size() != 2 * RECORD_HASH_BYTES ||
        sodium_hex2bin(parsed.blake2b, sizeof parsed.blake2b, hash->value.data(), hash->value.size(), nullptr, &decoded,
                       &hash_end) != 0 ||
        decoded != RECORD_HASH_BYTES)
        return reason_text(reason, reason_size, "\"blake2b\" is not %d hex digits", 2 * RECORD_HASH_BYTES);
    long long rollout = 0;
    // Each helper writes its own reason, so a failure here returns false with that reason already
    // set.
    if (!integer_member(members, "size", 1, size_max, &parsed.size, reason, reason_size) ||
        !integer_member(members, "rollout", 0, 100, &rollout, reason, reason_size) ||
        !time_member(members, "published", &parsed.published, reason, reason_size) ||
        !time_member(members, "expires", &parsed.expires, reason, reason_size))
        return false;
    if (parsed.expires <= parsed.published)
        return reason_text(reason, reason_size, "\"expires\" is not after \"published\"");
    // The chunk index: both members or neither.
    const json_member* chunks_size = json_find(members, "chunks_size");
    const json_member* chunks_hash = json_find(members, "chunks_blake2b");
    // A record with only one of the two chunk members is refused. A record with neither is
    // accepted with no chunk index.
    if ((chunks_size == nullptr) != (chunks_hash == nullptr))
        return reason_text(reason, reason_size, "\"chunks_size\" and \"chunks_blake2b\" come together");
    if (chunks_size != nullptr) {
        if (!integer_member(members, "chunks_size", 1, RECORD_CHUNKS_BYTES_MAX, &parsed.chunks_size, reason,
                            reason_size))
            return false;
        // chunks_blake2b was found above without a kind check; this call refuses it when it is not
        // a string.
        if (string_member(members, "chunks_blake2b", reason, reason_size) == nullptr) return false;
        if (chunks_hash->value.size() != 2 * RECORD_HASH_BYTES ||
            sodium_hex2bin(parsed.chunks_blake2b, sizeof parsed.chunks_blake2b, chunks_hash->value.data(),
                           chunks_hash->value.size(), nullptr, &decoded, &hash_end) != 0 ||
            decoded != RECORD_HASH_BYTES)
            return reason_text(reason, reason_size, "\"chunks_blake2b\" is not %d hex digits", 2 * RECORD_HASH_BYTES);
    }
    parsed.rollout = (int)rollout;
    // These copies cannot truncate, because valid_name and valid_archive_path have already bounded
    // each length below its field size.
    snprintf(parsed.app, sizeof parsed.app, "%s", app->value.c_str());
    snprintf(parsed.channel, sizeof parsed.channel, "%s", channel->value.c_str());
    snprintf(parsed.archive, sizeof parsed.archive, "%s", archive->value.c_str());
    *record = parsed;
    return true;
}

int signed_record_text(const signed_record* record, char* text, size_t size)
{
    // On every failure the function returns -1 and text is left empty, so a caller never sees
    // partial output.
    if (text == nullptr || size == 0) return -1;
    text[0] = '\0';
    char version[VERSION_TEXT_BYTES];
    version_format(record->version, version, sizeof version);
    // Writing the version and reading it back proves that the text form parses. The other tests
    // repeat signed_record_parse's rules, so whatever is written can be read back. They also keep
    // the unescaped app, channel and archive strings free of quotes and backslashes.
    version_record check;
    if (!version_parse(version, &check) || !valid_name(record->app, RECORD_APP_BYTES - 1) ||
        !valid_name(record->channel, RECORD_CHANNEL_BYTES - 1) || !valid_archive_path(record->archive) ||
        record->size < 1 || record->size > size_max || record->rollout < 0 || record->rollout > 100 ||
        record->expires <= record->published || record->published < 0 || record->chunks_size < 0 ||
        record->chunks_size > RECORD_CHUNKS_BYTES_MAX)
        return -1;
    // The chunk members are written only when chunks_size is above 0, matching the parser's
    // both-or-neither rule. An empty string adds nothing to the output.
    char chunks[64 + 2 * RECORD_HASH_BYTES] = "";
    if (record->chunks_size > 0) {
        char chunks_hash[2 * RECORD_HASH_BYTES + 1];
        sodium_bin2hex(chunks_hash, sizeof chunks_hash, record->chunks_blake2b, RECORD_HASH_BYTES);
        snprintf(chunks, sizeof chunks, ",\"chunks_size\":%lld,\"chunks_blake2b\":\"%s\"", record->chunks_size,
                 chunks_hash);
    }
    char hash[2 * RECORD_HASH_BYTES + 1];
    sodium_bin2hex(hash, sizeof hash, record->blake2b, RECORD_HASH_BYTES);
    char published[UTC_TIME_TEXT_BYTES];
    char expires[UTC_TIME_TEXT_BYTES];
    utc_time_format(record->published, published);
    utc_time_format(record->expires, expires);
    int length = snprintf(text, size,
                          "{\"version\":\"%s\",\"app\":\"%s\",\"channel\":\"%s\",\"archive\":\"%s\",\"size\":%lld,"
                          "\"blake2b\":\"%s\",\"published\":\"%s\",\"expires\":\"%s\",\"rollout\":%d%s}\n",
                          version, record->app, record->channel, record->archive, record->size, hash, published,
                          expires, record->rollout, chunks);
    // Output that did not fit, or that is longer than the parser accepts, counts as a failure and
    // is not returned truncated.
    if (length < 0 || (size_t)length >= size || length > RECORD_BYTES_MAX) {
        text[0] = '\0';
        return -1;
    }
    return length;
}

bool record_channel_valid(const char* name)
{
    // A null name counts as invalid here and is not read.
    return name != nullptr && valid_name(name, RECORD_CHANNEL_BYTES - 1);
}

size_t record_object_signature_length(const char* bytes, size_t count)
{
    // A minisign signature file is four lines: two comments, two base64 lines.
    const int signature_lines = 4;
    // The scan never looks past RECORD_SIGNATURE_BYTES_MAX bytes. The result counts bytes up to
    // and including the fourth '\n', so "a\nb\nc\nd\n{...}" gives 8. The result is 0 when fewer
    // than four line ends are found within the limit.
    size_t limit = count < (size_t)RECORD_SIGNATURE_BYTES_MAX ? count : (size_t)RECORD_SIGNATURE_BYTES_MAX;
    int lines = 0;
    for (size_t i = 0; i < limit; i++)
        if (bytes[i] == '\n' && ++lines == signature_lines) return i + 1;
    return 0;
}

bool record_location(const char* channel, char* path, size_t size)
{
    // A null channel means the default one. The default's record is at "api/get_version" and any
    // other channel's is below "channels/NAME/", e.g. "channels/beta/api/get_version".
    if (channel == nullptr) channel = RECORD_DEFAULT_CHANNEL;
    if (!record_channel_valid(channel) || path == nullptr) return false;
    int length = strcmp(channel, RECORD_DEFAULT_CHANNEL) == 0
                     ? snprintf(path, size, "api/get_version")
                     : snprintf(path, size, "channels/%s/api/get_version", channel);
    // Returns false when the path was truncated or snprintf failed.
    return length > 0 && (size_t)length < size;
}

// ---- The decision ----------------------------------------------------------------------------------

static int refuse(record_reason* reason, int verdict, const char* text, const char* detail)
{
    // reason may be null; the verdict is returned either way.
    if (reason != nullptr) {
        snprintf(reason->text, sizeof reason->text, "%s", text);
        snprintf(reason->detail, sizeof reason->detail, "%s", detail);
    }
    return verdict;
}

int record_check(const void* record, size_t record_length, const void* signature, size_t signature_length,
                 const record_context* context, signed_record* result, record_reason* reason)
{
    static const char not_signed[] = "Update information not signed";
    char detail[RELEASE_REASON_BYTES];
    char text[RECORD_REASON_TEXT_BYTES];
    // Cheap size and presence checks come first, then the signature is checked, and the JSON is
    // parsed only after the signature over those exact bytes has verified. The record's own
    // contents are then compared with the context: app, channel, expiry and rollback, in that
    // order.
    if (record_length > RECORD_BYTES_MAX) {
        snprintf(detail, sizeof detail, "the version record is %zu bytes, more than %d", record_length,
                 RECORD_BYTES_MAX);
        return refuse(reason, RECORD_TOO_LARGE, "Update information too large", detail);
    }
    if (signature == nullptr || signature_length == 0)
        return refuse(reason, RECORD_NOT_SIGNED, not_signed, "the version record has no signature");
    if (context == nullptr || context->trust == nullptr)
        return refuse(reason, RECORD_NOT_SIGNED, not_signed, "no trusted key to check the version record with");
    if (signature_length > RECORD_SIGNATURE_BYTES_MAX) {
        snprintf(detail, sizeof detail, "the signature is %zu bytes, more than %d", signature_length,
                 RECORD_SIGNATURE_BYTES_MAX);
        return refuse(reason, RECORD_NOT_SIGNED, not_signed, detail);
    }
    // A release_signature holds an 8 KiB trusted comment, so it is kept in a vector on the heap
    // rather than on the stack.
    std::vector<release_signature> parsed(1);
    // cause is smaller than detail by 64 bytes, leaving room for the prefix text that is added
    // before it.
    char cause[RELEASE_REASON_BYTES - 64];
    if (!release_parse_signature(static_cast<const char*>(signature), signature_length, &parsed[0], cause,
                                 sizeof cause)) {
        snprintf(detail, sizeof detail, "the version record's signature: %s", cause);
        return refuse(reason, RECORD_NOT_SIGNED, not_signed, detail);
    }
    // Only a key found in the trust list is used. When no key is found, the key id is looked up
    // again to tell a revoked key from an unknown one in the detail.
    const release_public_key* key = trust_find_key(context->trust, parsed[0].key_id);
    if (key == nullptr) {
        char id[17];
        release_key_id_text(parsed[0].key_id, id);
        snprintf(detail, sizeof detail, "the version record is signed with key %s, which %s", id,
                 trust_is_revoked_id(context->trust, parsed[0].key_id) ? "was revoked" : "is not trusted");
        return refuse(reason, RECORD_NOT_SIGNED, not_signed, detail);
    }
    if (!release_verify_message(record, record_length, &parsed[0], key, cause, sizeof cause)) {
        snprintf(detail, sizeof detail, "the version record's signature: %s", cause);
        return refuse(reason, RECORD_NOT_SIGNED, not_signed, detail);
    }
    signed_record read;
    if (!signed_record_parse(static_cast<const char*>(record), record_length, &read, cause, sizeof cause)) {
        snprintf(detail, sizeof detail, "the signed version record is unreadable: %s", cause);
        return refuse(reason, RECORD_UNREADABLE, "Update information unreadable", detail);
    }
    // A null app or channel in the context means RELEASE_APP_NAME or the default channel.
    const char* app = context->app != nullptr ? context->app : RELEASE_APP_NAME;
    if (strcmp(read.app, app) != 0) {
        snprintf(detail, sizeof detail, "the version record is for app %s, not %s", read.app, app);
        return refuse(reason, RECORD_WRONG_APP, "Update information is for another app", detail);
    }
    const char* channel = context->channel != nullptr ? context->channel : RECORD_DEFAULT_CHANNEL;
    if (strcmp(read.channel, channel) != 0) {
        snprintf(text, sizeof text, "Update information is for another channel (%s)", read.channel);
        snprintf(detail, sizeof detail, "the version record is for channel %s, not %s", read.channel, channel);
        return refuse(reason, RECORD_WRONG_CHANNEL, text, detail);
    }
    // The record stays acceptable until RECORD_CLOCK_SKEW_SECONDS past its expiry. With expires at
    // T, a now of T plus the skew passes and one second later is refused.
    if (context->now > read.expires + RECORD_CLOCK_SKEW_SECONDS) {
        char day[UTC_DATE_TEXT_BYTES];
        char expired_at[UTC_TIME_TEXT_BYTES];
        char now[UTC_TIME_TEXT_BYTES];
        utc_date_format(read.expires, day);
        utc_time_format(read.expires, expired_at);
        utc_time_format(context->now, now);
        snprintf(text, sizeof text, "Update information expired on %s", day);
        snprintf(detail, sizeof detail, "the version record expired at %s; it is %s (an hour of clock skew allowed)",
                 expired_at, now);
        return refuse(reason, RECORD_EXPIRED, text, detail);
    }
    // The check applies only once some version has been recorded as seen. Because the comparison
    // is strictly less than, re-offering the highest seen version is accepted.
    if (context->trust->seen_any && version_compare(read.version, context->trust->highest_seen) < 0) {
        char offered[VERSION_TEXT_BYTES];
        char seen[VERSION_TEXT_BYTES];
        version_format(read.version, offered, sizeof offered);
        version_format(context->trust->highest_seen, seen, sizeof seen);
        // %.40s bounds the version inside the short user-facing text; the detail carries it in
        // full.
        snprintf(text, sizeof text, "Update information goes back to %.40s", offered);
        snprintf(detail, sizeof detail, "the version record offers %s, older than %s seen before", offered, seen);
        return refuse(reason, RECORD_ROLLBACK, text, detail);
    }
    // The result records which trusted key verified it, and result may be null when only the
    // verdict is wanted.
    read.signed_by = *key;
    if (result != nullptr) *result = read;
    return RECORD_ACCEPTED;
}

// ---- The archive against the record -------------------------------------------------------------------

struct archive_digest {
    // The streaming BLAKE2b state, together with the count of bytes fed so far. size becomes -1
    // once the state has been finalised.
    crypto_generichash_state state;
    long long size;
};

archive_digest* archive_digest_begin()
{
    // libsodium is initialised before any hash is set up. No memory or no libsodium both give
    // null, which later calls accept.
    if (sodium_init() < 0) return nullptr;
    archive_digest* digest = new (std::nothrow) archive_digest;
    if (digest == nullptr) return nullptr;
    digest->size = 0;
    crypto_generichash_init(&digest->state, nullptr, 0, RECORD_HASH_BYTES);
    return digest;
}

void archive_digest_update(archive_digest* digest, const void* bytes, size_t count)
{
    // A null digest is ignored, so a caller can feed bytes without checking begin's result; the
    // failure is reported by archive_digest_matches.
    if (digest == nullptr || count == 0) return;
    crypto_generichash_update(&digest->state, static_cast<const unsigned char*>(bytes), count);
    digest->size += (long long)count;
}

bool record_hash_matches(const unsigned char hash[RECORD_HASH_BYTES], long long size, const signed_record* record,
                         char* reason, size_t reason_size)
{
    // The sizes are compared before the hash, so hash may be null whenever the size differs: the
    // memcmp is reached only at equal sizes. sodium_memcmp takes the same time wherever the bytes
    // differ.
    if (size > record->size)
        return reason_text(reason, reason_size, "the archive is longer than the %lld bytes the update information says",
                           record->size);
    if (size != record->size)
        return reason_text(reason, reason_size, "the archive is %lld bytes, the update information says %lld", size,
                           record->size);
    if (sodium_memcmp(hash, record->blake2b, RECORD_HASH_BYTES) != 0)
        return reason_text(reason, reason_size,
                           "the archive's BLAKE2b-512 hash is not the one the update information names");
    return true;
}

bool archive_digest_matches(archive_digest* digest, const signed_record* record, char* reason, size_t reason_size)
{
    if (digest == nullptr) return reason_text(reason, reason_size, "the archive could not be hashed");
    // A size mismatch is reported without finalising the state.
    if (digest->size != record->size) return record_hash_matches(nullptr, digest->size, record, reason, reason_size);
    unsigned char hash[RECORD_HASH_BYTES];
    crypto_generichash_final(&digest->state, hash, sizeof hash);
    // After finalising, size is -1, which can never equal a record size of at least 1, so any
    // later call reports a size mismatch.
    digest->size = -1;  // final: a second call cannot match
    return record_hash_matches(hash, record->size, record, reason, reason_size);
}

void archive_digest_end(archive_digest* digest)
{
    // Deleting null is allowed, so end is also safe after a failed begin.
    delete digest;
}

bool record_archive_file_matches(const char* path, const signed_record* record, char* reason, size_t reason_size)
{
    // The file is read in 64 KiB pieces through one digest and then matched against the record.
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return reason_text(reason, reason_size, "cannot open %s: %s", path, strerror(errno));
    archive_digest* digest = archive_digest_begin();
    std::vector<unsigned char> buffer(64 * 1024);
    size_t got;
    // Never past the record's size and one byte more: enough to tell a longer file.
    long long budget = record->size + 1;
    while (budget > 0 &&
           (got = fread(buffer.data(), 1, (size_t)std::min<long long>(budget, (long long)buffer.size()), file)) > 0) {
        archive_digest_update(digest, buffer.data(), got);
        budget -= (long long)got;
    }
    // A read error is noted before closing and takes precedence over the match, so a short read is
    // reported as unreadable rather than as a wrong size.
    bool read_error = ferror(file) != 0;
    fclose(file);
    bool ok = !read_error ? archive_digest_matches(digest, record, reason, reason_size)
                          : reason_text(reason, reason_size, "cannot read %s", path);
    archive_digest_end(digest);
    return ok;
}
