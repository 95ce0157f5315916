// The signed version record: what the update server says the latest release
// is, signed by the maker, with the archive's path, size and hash, and an
// expiry, so that a stale mirror or cache can neither freeze the launcher on
// an old version nor pair a record with another release's archive. Paired
// with signed_record.cpp. Pure: no threads, no network, no files (but
// record_archive_file_matches, which reads the archive it is given).
//
// The record (api/get_version, or channels/NAME/api/get_version) is one JSON
// object, "version" first so that launchers that read only the version still
// find it:
//   {"version":"1.4.3","app":"Vintrel","channel":"stable",
//    "archive":"releases/Vintrel-1.4.3.zip","size":1234567,"blake2b":"<128 hex digits>",
//    "published":"2026-01-02T03:04:05Z","expires":"2026-01-16T03:04:05Z","rollout":100}
// written on one line with a line end. A release whose archive has large
// entries written to resynchronise also names its chunk index (the archive's
// path with ".chunks"), proven like the archive: "chunks_size":61234,
// "chunks_blake2b":"<128 hex digits>" after "rollout", both or neither.
// Launchers before the index ignore the two, as they do any member they do
// not know. Its signature is a stock minisign
// signature file beside it (api/get_version.minisig), prehashed, so that
// `minisign -Vm api/get_version -p KEY.pub` checks it. "archive" is a path
// below the update server's base address, whatever channel the record is for.
#pragma once

#include <cstddef>

#include "release_signature.h"
#include "trust_state.h"
#include "version_record.h"

enum {
    RECORD_BYTES_MAX = 4096,            // a longer record is refused unread
    RECORD_SIGNATURE_BYTES_MAX = 4096,  // the most worth reading of api/get_version.minisig
    RECORD_CLOCK_SKEW_SECONDS = 3600,   // a record counts as current until an hour after its expiry
    RECORD_APP_BYTES = 64,
    RECORD_CHANNEL_BYTES = 33,  // channel names: 1 to 32 of [A-Za-z0-9._-], not starting with '.'
    RECORD_PATH_BYTES = 256,
    RECORD_HASH_BYTES = 64,  // BLAKE2b-512 of the archive as served
    RECORD_REASON_TEXT_BYTES = 112
};

#define RECORD_DEFAULT_CHANNEL "stable"

// The largest chunk index a record may name (the index's own bound).
static const long long RECORD_CHUNKS_BYTES_MAX = 64LL * 1024 * 1024;

struct signed_record {
    version_record version;
    char app[RECORD_APP_BYTES];
    char channel[RECORD_CHANNEL_BYTES];
    char archive[RECORD_PATH_BYTES];  // below the update server's base: segments of [A-Za-z0-9._-], no ".."
    long long size;                   // of the archive, bytes, at least 1
    unsigned char blake2b[RECORD_HASH_BYTES];
    long long published;    // seconds since 1970, UTC
    long long expires;      // after published
    int rollout;            // percent of installations offered the release, 0..100
    long long chunks_size;  // of the chunk index beside the archive (its path + ".chunks"); 0: none
    unsigned char chunks_blake2b[RECORD_HASH_BYTES];  // BLAKE2b-512 of the chunk index
    release_public_key signed_by;                     // set by record_check: the trusted key that signed the record,
                                                      // which the archive's own signature must be made with too
};

enum record_verdict {
    RECORD_ACCEPTED = 0,
    RECORD_TOO_LARGE,   // over RECORD_BYTES_MAX
    RECORD_NOT_SIGNED,  // no signature, a malformed or forged one, or a key not trusted (or revoked)
    RECORD_UNREADABLE,  // signed, but not a version record
    RECORD_WRONG_APP,
    RECORD_WRONG_CHANNEL,
    RECORD_EXPIRED,  // more than RECORD_CLOCK_SKEW_SECONDS past its expiry
    RECORD_ROLLBACK  // older than the highest signed version seen
};

// Why a record was refused: one short line for the user ("Update information
// not signed", "Update information expired on 2027-01-02") and the cause for
// the log ("signed with key 0123456789ABCDEF, which is not trusted").
struct record_reason {
    char text[RECORD_REASON_TEXT_BYTES];
    char detail[RELEASE_REASON_BYTES];
};

// What the record is checked against.
struct record_context {
    const trust_state* trust;  // the keys, and the highest version seen
    const char* app;           // RELEASE_APP_NAME
    const char* channel;       // the channel setting; RECORD_DEFAULT_CHANNEL when null
    long long now;             // seconds since 1970, UTC
};

// The whole decision on a record and its signature file, as downloaded: the
// size, then the signature (before anything of the record is parsed), then
// app, channel, expiry and rollback. Returns a record_verdict; *result is
// filled only when it is RECORD_ACCEPTED (with the key that signed it), and
// reason only when it is not.
// Changes nothing: the caller notes the version (trust_note_version), saves
// the trust state and keeps the record only after an acceptance.
int record_check(const void* record, size_t record_length, const void* signature, size_t signature_length,
                 const record_context* context, signed_record* result, record_reason* reason);

// Reads a record's text (no signature check). false, with the reason, for
// anything that is not a complete, well-formed record; unknown members are
// allowed (a newer tool may add some), missing ones are not.
bool signed_record_parse(const char* text, size_t length, signed_record* record, char* reason, size_t reason_size);

// The record's text as the release tool writes it (the form above, with a
// line end). Returns the length, or -1 when the record's fields are not valid
// or it does not fit (or is longer than RECORD_BYTES_MAX).
int signed_record_text(const signed_record* record, char* text, size_t size);

// Whether name is a channel name: 1 to 32 of [A-Za-z0-9._-], not starting with '.'.
bool record_channel_valid(const char* name);

// Where a channel's record lies below the update server's base address:
// "api/get_version" for the default channel, "channels/NAME/api/get_version"
// for any other. Its signature is the same path with ".minisig", and the two
// as one file (the signature's lines, then the record's bytes) the same path
// with RECORD_OBJECT_SUFFIX. false when the name is not valid or size is too small.
bool record_location(const char* channel, char* path, size_t size);

#define RECORD_OBJECT_SUFFIX ".signed"

// Where the signature's lines end at the front of a one-file object (the
// record's, or a freshness statement): after its fourth line end; 0 when there
// is none within RECORD_SIGNATURE_BYTES_MAX.
size_t record_object_signature_length(const char* bytes, size_t count);

// ---- The archive against the record ----------------------------------------------------------------
// The update downloads the record's archive path, stops at the record's size
// (a longer reply is cut there and refused), and compares size and hash before
// anything is installed; the archive's own signature is checked as well.

// Whether an archive of size bytes with this BLAKE2b-512 hash is the one the
// record names (the size is compared first; hash may be null when it differs).
// false with the reason.
bool record_hash_matches(const unsigned char hash[RECORD_HASH_BYTES], long long size, const signed_record* record,
                         char* reason, size_t reason_size);

// BLAKE2b-512 and size of an archive fed in as it arrives: begin, update with
// every byte in order, then matches once, and end.
struct archive_digest;

// null when there is no memory (matches then fails).
archive_digest* archive_digest_begin();
void archive_digest_update(archive_digest* digest, const void* bytes, size_t count);
// Whether what was fed in is the record's archive: the same size, the same hash.
bool archive_digest_matches(archive_digest* digest, const signed_record* record, char* reason, size_t reason_size);
void archive_digest_end(archive_digest* digest);

// The same for a file.
bool record_archive_file_matches(const char* path, const signed_record* record, char* reason, size_t reason_size);
