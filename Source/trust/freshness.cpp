// The freshness statement. See freshness.h. Signatures and hashes are
// libsodium's, through release_signature.
#include "freshness.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "json_object.h"
#include "reason_text.h"
#include "utc_time.h"

// Members whose key starts with this prefix name a channel's record hash. The rest of the key is
// the channel, so "channel:stable" gives the channel "stable". freshness_statement_text writes the
// prefix and freshness_statement_parse strips it.
static const char channel_prefix[] = "channel:";
// Shown to the user for every refusal except an expired statement, which names its expiry day
// instead.
static const char not_current[] = "Update information not confirmed current";

// Unkeyed BLAKE2b at RECORD_HASH_BYTES length. refresh uses it to name the record and
// freshness_check uses it on the record the launcher holds, so two byte-for-byte equal records
// give equal hashes.
void freshness_record_hash(const void* record, size_t length, unsigned char hash[RECORD_HASH_BYTES])
{
    if (sodium_init() < 0) memset(hash, 0, RECORD_HASH_BYTES);  // crypto_generichash works without it
    crypto_generichash(hash, RECORD_HASH_BYTES, static_cast<const unsigned char*>(record), length, nullptr, 0);
}

bool freshness_statement_text(const std::vector<freshness_entry>& entries, long long published, long long expires,
                              std::string* text)
{
    // Everything is refused before any text is built: no entries, more than
    // FRESHNESS_CHANNELS_MAX, a negative published time, or expires not later than published.
    // *text is left untouched on every false return.
    if (entries.empty() || entries.size() > FRESHNESS_CHANNELS_MAX || expires <= published || published < 0)
        return false;
    char published_text[UTC_TIME_TEXT_BYTES];
    char expires_text[UTC_TIME_TEXT_BYTES];
    // Both times are written as UTC text, which is the form time_of reads back with
    // utc_time_parse.
    utc_time_format(published, published_text);
    utc_time_format(expires, expires_text);
    std::string out = std::string("{\"statement\":\"freshness\",\"published\":\"") + published_text +
                      "\",\"expires\":\"" + expires_text + "\"";
    // A bad name or a repeat found at any entry ends the call with false and nothing written,
    // since out only reaches *text after the loop.
    for (size_t i = 0; i < entries.size(); i++) {
        if (!record_channel_valid(entries[i].channel)) return false;
        // Each entry is compared with every earlier one. With at most FRESHNESS_CHANNELS_MAX (64)
        // entries that is at most 64·63/2 = 2016 comparisons.
        for (size_t j = 0; j < i; j++)
            if (strcmp(entries[i].channel, entries[j].channel) == 0) return false;
        char hash[2 * RECORD_HASH_BYTES + 1];
        // The hash is written as hex: two digits per byte plus the terminating NUL, which is the
        // size of hash.
        sodium_bin2hex(hash, sizeof hash, entries[i].record_hash, RECORD_HASH_BYTES);
        out += std::string(",\"") + channel_prefix + entries[i].channel + "\":\"" + hash + "\"";
    }
    // The line end is part of the signed bytes. The parser accepts it because white space after
    // the object is allowed.
    out += "}\n";
    *text = out;
    return true;
}

// Fails with the same reason whether the member is missing, is not a string, or holds text that
// utc_time_parse rejects. The reason names the member, for example "\"expires\" is not a UTC
// time".
static bool time_of(const std::vector<json_member>& members, const char* name, long long* value, char* reason,
                    size_t reason_size)
{
    const json_member* member = json_find(members, name);
    if (member == nullptr || member->kind != JSON_STRING ||
        !utc_time_parse(member->value.data(), member->value.size(), value))
        return reason_text(reason, reason_size, "\"%s\" is not a UTC time", name);
    return true;
}

bool freshness_statement_parse(const char* text, size_t length, freshness_statement* statement, char* reason,
                               size_t reason_size)
{
    std::vector<json_member> members;
    char cause[RELEASE_REASON_BYTES];
    // The JSON reader's cause, which carries the byte offset, is wrapped so that the caller sees
    // "not JSON: ...".
    if (!json_read_object(text, length, &members, cause, sizeof cause))
        return reason_text(reason, reason_size, "not JSON: %s", cause);
    const json_member* kind = json_find(members, "statement");
    // The "statement" member must be exactly the string "freshness". Any other signed JSON object
    // is refused here, before its times or hashes are read.
    if (kind == nullptr || kind->kind != JSON_STRING || kind->value != "freshness")
        return reason_text(reason, reason_size, "not a \"freshness\" statement");
    // Results build up in a local copy, so *statement is only written once the whole text has been
    // read.
    freshness_statement parsed = {};
    if (!time_of(members, "published", &parsed.published, reason, reason_size) ||
        !time_of(members, "expires", &parsed.expires, reason, reason_size))
        return false;
    // This is the same rule freshness_statement_text keeps. It keeps expires − published positive
    // for freshness_due.
    if (parsed.expires <= parsed.published)
        return reason_text(reason, reason_size, "\"expires\" is not after \"published\"");
    // Keys are matched on their first strlen("channel:") = 8 bytes. A key of just "channel:"
    // leaves an empty name for record_channel_valid to judge.
    const size_t prefix = strlen(channel_prefix);
    // No channel can appear twice here, because json_read_object refuses a key that repeats.
    for (const json_member& member : members) {
        if (member.key.compare(0, prefix, channel_prefix) != 0) continue;  // other members: a newer tool's
        freshness_entry entry = {};
        const std::string name = member.key.substr(prefix);
        // name.c_str() stops at an embedded NUL, so the find makes sure the name checked is the
        // whole key. The reason quotes at most 60 bytes of the key.
        if (!record_channel_valid(name.c_str()) || name.find('\0') != std::string::npos)
            return reason_text(reason, reason_size, "\"%.60s\" names no channel", member.key.c_str());
        size_t decoded = 0;
        const char* end = nullptr;
        // The length is checked first, so sodium_hex2bin only ever sees exactly
        // 2*RECORD_HASH_BYTES characters. A decode that stops short leaves decoded below
        // RECORD_HASH_BYTES and is refused.
        if (member.kind != JSON_STRING || member.value.size() != 2 * RECORD_HASH_BYTES ||
            sodium_hex2bin(entry.record_hash, sizeof entry.record_hash, member.value.data(), member.value.size(),
                           nullptr, &decoded, &end) != 0 ||
            decoded != RECORD_HASH_BYTES)
            return reason_text(reason, reason_size, "\"%.60s\" is not %d hex digits", member.key.c_str(),
                               2 * RECORD_HASH_BYTES);
        // Checked before the push, so at most FRESHNESS_CHANNELS_MAX entries are kept. One more
        // channel member fails the whole parse rather than being dropped.
        if (parsed.entries.size() >= FRESHNESS_CHANNELS_MAX)
            return reason_text(reason, reason_size, "more than %d channels", FRESHNESS_CHANNELS_MAX);
        // snprintf bounds the copy to entry.channel and always terminates it.
        snprintf(entry.channel, sizeof entry.channel, "%s", name.c_str());
        parsed.entries.push_back(entry);
    }
    *statement = parsed;
    return true;
}

// ---- The decision ------------------------------------------------------------------------------

static int refuse(record_reason* reason, int verdict, const char* text, const char* detail)
{
    // reason may be null when a caller wants only the verdict. Both strings are cut to their
    // buffers. Returning the verdict lets each refusal be a single return statement.
    if (reason != nullptr) {
        snprintf(reason->text, sizeof reason->text, "%s", text);
        snprintf(reason->detail, sizeof reason->detail, "%s", detail);
    }
    return verdict;
}

int freshness_check(const void* object, size_t length, const freshness_context* context, const void* record,
                    size_t record_length, freshness_statement* result, record_reason* reason)
{
    char detail[RELEASE_REASON_BYTES];
    // cause is 64 bytes smaller than detail, so it fits inside detail together with the wording
    // around it.
    char cause[RELEASE_REASON_BYTES - 64];
    // An absent or empty object counts as missing, not as unreadable.
    if (object == nullptr || length == 0)
        return refuse(reason, FRESHNESS_MISSING, not_current, "no freshness statement names the version record");
    // The size is capped before anything is parsed, so an oversized object costs no signature
    // work.
    if (length > FRESHNESS_BYTES_MAX) {
        snprintf(detail, sizeof detail, "the freshness statement is %zu bytes, more than %d", length,
                 FRESHNESS_BYTES_MAX);
        return refuse(reason, FRESHNESS_UNREADABLE, not_current, detail);
    }
    const char* bytes = static_cast<const char*>(object);
    // This is the byte count of the signature lines in front of the statement; 0 means none were
    // found. The statement is everything after them.
    const size_t signature = record_object_signature_length(bytes, length);
    // Holds the single parsed signature in heap storage.
    std::vector<release_signature> parsed(1);
    if (signature == 0 || !release_parse_signature(bytes, signature, &parsed[0], cause, sizeof cause)) {
        snprintf(detail, sizeof detail, "the freshness statement's signature: %s",
                 signature == 0 ? "no signature lines before the statement" : cause);
        return refuse(reason, FRESHNESS_NOT_SIGNED, not_current, detail);
    }
    // Only a learnt freshness key with the signature's key id is found. With no context or no
    // trust state, nothing is found and the statement is refused as unsigned.
    const release_public_key* key = context != nullptr && context->trust != nullptr
                                        ? trust_find_freshness_key(context->trust, parsed[0].key_id)
                                        : nullptr;
    if (key == nullptr) {
        char id[17];
        release_key_id_text(parsed[0].key_id, id);
        // Revocation only changes the wording of the detail. Both cases return
        // FRESHNESS_NOT_SIGNED.
        const bool revoked =
            context != nullptr && context->trust != nullptr && trust_is_revoked_id(context->trust, parsed[0].key_id);
        snprintf(detail, sizeof detail, "the freshness statement is signed with key %s, which %s", id,
                 revoked ? "was revoked" : "is no learnt freshness key");
        return refuse(reason, FRESHNESS_NOT_SIGNED, not_current, detail);
    }
    const char* text = bytes + signature;
    const size_t text_length = length - signature;
    // The signature covers only the statement bytes after the signature lines, hashed in one piece
    // by release_verify_message.
    if (!release_verify_message(text, text_length, &parsed[0], key, cause, sizeof cause)) {
        snprintf(detail, sizeof detail, "the freshness statement's signature: %s", cause);
        return refuse(reason, FRESHNESS_NOT_SIGNED, not_current, detail);
    }
    freshness_statement statement;
    // Parsing comes after verification, so bytes that are not signed never reach the JSON reader.
    if (!freshness_statement_parse(text, text_length, &statement, cause, sizeof cause)) {
        snprintf(detail, sizeof detail, "the signed freshness statement is unreadable: %s", cause);
        return refuse(reason, FRESHNESS_UNREADABLE, not_current, detail);
    }
    statement.signed_by = *key;
    // result is filled before the expiry and channel checks. A caller therefore gets the statement
    // also for an EXPIRED, NO_CHANNEL or OTHER_RECORD verdict.
    if (result != nullptr) *result = statement;
    char expires_at[UTC_TIME_TEXT_BYTES];
    utc_time_format(statement.expires, expires_at);
    // The comparison is strict with no skew allowance. At now == expires the statement still
    // counts; one second later it has expired.
    if (context->now > statement.expires) {
        char day[UTC_DATE_TEXT_BYTES];
        char now[UTC_TIME_TEXT_BYTES];
        char shown[RECORD_REASON_TEXT_BYTES];
        utc_date_format(statement.expires, day);
        utc_time_format(context->now, now);
        snprintf(shown, sizeof shown, "Update information expired on %s", day);
        snprintf(detail, sizeof detail, "the freshness statement expired at %s; it is %s", expires_at, now);
        return refuse(reason, FRESHNESS_EXPIRED, shown, detail);
    }
    const char* channel = context->channel != nullptr ? context->channel : RECORD_DEFAULT_CHANNEL;
    const freshness_entry* entry = nullptr;
    // The loop would keep the last match, but a parsed statement never names one channel twice.
    for (const freshness_entry& candidate : statement.entries)
        if (strcmp(candidate.channel, channel) == 0) entry = &candidate;
    if (entry == nullptr) {
        snprintf(detail, sizeof detail, "the freshness statement (until %s) names no record for channel %s", expires_at,
                 channel);
        return refuse(reason, FRESHNESS_NO_CHANNEL, not_current, detail);
    }
    unsigned char hash[RECORD_HASH_BYTES];
    freshness_record_hash(record, record_length, hash);
    // A null record is refused as another record. sodium_memcmp compares all the bytes in constant
    // time.
    if (record == nullptr || sodium_memcmp(hash, entry->record_hash, RECORD_HASH_BYTES) != 0) {
        snprintf(detail, sizeof detail, "the freshness statement (until %s) names another record for channel %s",
                 expires_at, channel);
        return refuse(reason, FRESHNESS_OTHER_RECORD, not_current, detail);
    }
    return FRESHNESS_CURRENT;
}

bool freshness_due(const freshness_statement* statement, long long now)
{
    // Validity is positive for any parsed statement. Example: published 0 and expires 86400 give
    // validity 86400. The statement is due once (86400 − now)·4 ≤ 86400, that is from now = 64800,
    // the last six hours.
    const long long validity = statement->expires - statement->published;
    return (statement->expires - now) * 4 <= validity;
}

bool freshness_record_long_lived(const signed_record* record)
{
    // The comparison is strict: a record valid for exactly 14·86400 = 1209600 seconds is not
    // long-lived.
    return record->expires - record->published > FRESHNESS_ORDINARY_RECORD_SECONDS;
}
