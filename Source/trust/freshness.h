// The freshness statement: a short-lived proof, signed by a freshness key,
// that a channel's record is still the current one, so that the release key
// can stay offline while records keep a long expiry. Paired with freshness.cpp.
// Pure: no threads, no network, no files.
//
// The release key makes a key a freshness key with a key statement
// (trust_state.h); from then on the launcher takes a record as current only
// while its own expiry has not passed AND a statement signed by a learnt,
// unrevoked freshness key, not expired, names the record's exact bytes by
// their hash for the launcher's channel. A freshness key can therefore only
// keep alive a record that the release key signed; it can never offer
// anything new, and a revoked one keeps nothing alive.
//
// `quorvane-release refresh` writes the statement at api/get_freshness.signed
// of a site (FRESHNESS_LOCATION; the launcher's own site below launcher/ the
// same way), one object as api/get_version.signed is: the four lines of a
// minisign signature file (prehashed), then the statement's bytes:
//   {"statement":"freshness","published":"2026-01-02T03:04:05Z","expires":"2026-01-03T03:04:05Z",
//    "channel:stable":"<128 hex digits>","channel:beta":"<128 hex digits>"}
// with a line end; each "channel:NAME" is BLAKE2b-512 of the bytes of that
// channel's api/get_version as served.
//
// Its expiry has no clock skew allowance, unlike the record's: the statement
// is renewed long before it ends (every half hour from cron for a day's
// validity), and that margin is what covers a launcher's clock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "signed_record.h"
#include "trust_state.h"

#define FRESHNESS_LOCATION "api/get_freshness.signed"

enum {
    FRESHNESS_BYTES_MAX = 16384,  // the whole object; a longer one is refused unread
    FRESHNESS_CHANNELS_MAX = 64
};

struct freshness_entry {
    char channel[RECORD_CHANNEL_BYTES];
    unsigned char record_hash[RECORD_HASH_BYTES];  // BLAKE2b-512 of the record's bytes
};

struct freshness_statement {
    long long published;  // seconds since 1970, UTC
    long long expires;    // after published
    std::vector<freshness_entry> entries;
    release_public_key signed_by;  // set by freshness_check: the freshness key that signed it
};

enum freshness_verdict {
    FRESHNESS_CURRENT = 0,  // the statement names this record and has not expired
    FRESHNESS_MISSING,      // no statement
    FRESHNESS_NOT_SIGNED,   // no valid signature by a learnt, unrevoked freshness key
    FRESHNESS_UNREADABLE,   // signed, but not a freshness statement
    FRESHNESS_EXPIRED,      // past its expiry
    FRESHNESS_NO_CHANNEL,   // it names no record for this channel
    FRESHNESS_OTHER_RECORD  // it names another record for this channel
};

// What a statement is checked against.
struct freshness_context {
    const trust_state* trust;  // the learnt freshness keys
    const char* channel;       // RECORD_DEFAULT_CHANNEL when null
    long long now;             // seconds since 1970, UTC
};

// The whole decision on a statement (the object as fetched: signature lines,
// then the statement) for the record's exact bytes. Returns a
// freshness_verdict; *result is filled whenever the signature verified (so
// also for an expired statement or one naming another record), reason (in the
// user's words as an expired record's, and the cause for the log) whenever
// it is not FRESHNESS_CURRENT.
int freshness_check(const void* object, size_t length, const freshness_context* context, const void* record,
                    size_t record_length, freshness_statement* result, record_reason* reason);

// Whether a current statement should be asked for again: less than a quarter
// of its validity is left. Until then a kept one serves every check alone.
bool freshness_due(const freshness_statement* statement, long long now);

// The statement's bytes as refresh signs them (with a line end). false when an
// entry's channel is no channel name, names repeat, there are none or too many,
// or expires is not after published.
bool freshness_statement_text(const std::vector<freshness_entry>& entries, long long published, long long expires,
                              std::string* text);

// Reads a statement's bytes (no signature check). false with the reason.
bool freshness_statement_parse(const char* text, size_t length, freshness_statement* statement, char* reason,
                               size_t reason_size);

// Whether a record is valid for longer than the 14 days that publish gives by
// default: the mark of a maker who keeps the release key offline behind a
// freshness key. The check reads the site's key statements when such a record
// is new, and so learns the freshness key, while a site of ordinary records
// keeps its one request per check.
enum { FRESHNESS_ORDINARY_RECORD_SECONDS = 14 * 86400 };
bool freshness_record_long_lived(const signed_record* record);

// BLAKE2b-512 of a record's bytes, as a statement names it.
void freshness_record_hash(const void* record, size_t length, unsigned char hash[RECORD_HASH_BYTES]);
