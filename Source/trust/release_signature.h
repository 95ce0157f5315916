// Release signatures: the check that a release archive comes unaltered from its maker.
// Paired with release_signature.cpp.
//
// A release is a zip archive whose archive comment holds a minisign signature
// file (four lines). The signature is minisign's prehashed Ed25519 ("ED") over
// the archive as it was before the comment was set: the same bytes up to the
// end-of-central-directory record, with that record's comment length 0 and
// nothing after it. The trusted comment names the application and the version:
// "app:Vintrel version:MAJOR.MINOR.PATCH" among other key:value tokens.
// docs/releases.md describes the format for makers.
#pragma once

#include <cstddef>
#include <cstdio>

#include "version_record.h"

#define RELEASE_APP_NAME "Vintrel"

enum {
    RELEASE_KEY_ID_BYTES = 8,
    RELEASE_PUBLIC_KEY_BYTES = 32,
    RELEASE_SECRET_KEY_BYTES = 64,
    RELEASE_SIGNATURE_BYTES = 64,
    RELEASE_HASH_BYTES = 64,             // BLAKE2b-512 of the signed message
    RELEASE_TRUSTED_COMMENT_MAX = 8192,  // as minisign
    RELEASE_REASON_BYTES = 320,          // room for any reason text below
    ZIP_END_RECORD_BYTES = 22,           // end-of-central-directory record without its comment
    ZIP_COMMENT_MAX = 65535
};

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct release_public_key {
    unsigned char key_id[RELEASE_KEY_ID_BYTES];
    unsigned char key[RELEASE_PUBLIC_KEY_BYTES];
};

// A minisign signature file, decoded.
struct release_signature {
    unsigned char algorithm[2];  // "ED" (prehashed); "Ed" is the refused legacy form
    unsigned char key_id[RELEASE_KEY_ID_BYTES];
    unsigned char signature[RELEASE_SIGNATURE_BYTES];
    char trusted_comment[RELEASE_TRUSTED_COMMENT_MAX + 1];
    unsigned char global_signature[RELEASE_SIGNATURE_BYTES];
};

// Where the end-of-central-directory record of a zip file lies.
struct zip_end_record {
    long long offset;         // of the record's signature "PK\5\6"
    long long file_size;      // offset + 22 + comment_length, always
    unsigned comment_length;  // the archive comment runs exactly to the end of the file
};

// ---- Keys -------------------------------------------------------------------

// Decodes the base64 line of a minisign public key file ("Ed" + key id + key).
// Writes a failure's reason (printf-style) into reason when there is room for one.

bool release_decode_public_key(const char* base64_line, release_public_key* key);

// The base64 line of a minisign public key file for key ("RW..." and 56 characters).
enum { RELEASE_PUBLIC_KEY_TEXT_BYTES = 57 };
void release_public_key_text(const release_public_key* key, char text[RELEASE_PUBLIC_KEY_TEXT_BYTES]);

// Reads a minisign public key file (its second line; a file of the bare base64 line also does).
bool release_read_public_key_file(const char* path, release_public_key* key, char* reason, size_t reason_size);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
void release_key_id_text(const unsigned char key_id[RELEASE_KEY_ID_BYTES], char text[17]);

// ---- Archive ------------------------------------------------------------------

// Finds the end-of-central-directory record: searching backwards from the end,
// the last one whose comment runs exactly to the end of the file. Refuses
// files too short, spanned archives and records that point outside the file.
bool release_find_end_record(FILE* file, zip_end_record* record, char* reason, size_t reason_size);

// BLAKE2b-512 of the signed message, read as a stream: the file up to the
// record's comment length field, then two zero bytes in place of it.
bool release_hash_unsigned_archive(FILE* file, const zip_end_record* record, unsigned char hash[RELEASE_HASH_BYTES]);

// Reads the archive comment into text (room for comment_length + 1 bytes), NUL-terminated.
bool release_read_comment(FILE* file, const zip_end_record* record, char* text);

// ---- Signature text -----------------------------------------------------------

// Parses the four lines of a minisign signature file (printable text, "\n"
// line ends, "\r\n" tolerated, final line end optional).
bool release_parse_signature(const char* text, size_t length, release_signature* signature, char* reason,
                             size_t reason_size);

// Finds app:NAME and version:VERSION among the white-space separated tokens of
// a trusted comment. Each must be present exactly once.
bool release_parse_trusted_comment(const char* comment, char* app, size_t app_size, version_record* version,
                                   char* reason, size_t reason_size);

// Reads a version in the grammar of version_record.h (MAJOR.MINOR.PATCH with
// an optional fourth number and pre-release), nothing around it.
bool release_parse_version(const char* text, version_record* version);

// ---- Verification -------------------------------------------------------------

// The whole check of a release archive: a well-formed signature in its comment,
// made by key, both signatures valid, app Vintrel, version equal to expected.
// On failure reason names the cause in one sentence.
bool release_verify_archive(const char* path, const release_public_key* key, const version_record* expected,
                            char* reason, size_t reason_size);

// The same for another app's archive (the release tool publishes for any app).
bool release_verify_archive_of(const char* path, const release_public_key* key, const char* app,
                               const version_record* expected, char* reason, size_t reason_size);

// A detached signature file over a message held in memory, as `minisign -V`
// checks it: the prehashed form only (BLAKE2b-512 of the message), made by key
// (its key id first), and the trusted comment's signature valid. The trusted
// comment is not interpreted: the caller reads what it needs from it.
bool release_verify_message(const void* message, size_t length, const release_signature* signature,
                            const release_public_key* key, char* reason, size_t reason_size);

// ---- Proof while downloading ---------------------------------------------------
// The same check over an archive fed in as it arrives, so that the proof needs
// no second read of the file: begin, update with every byte in order, then
// verify once (a proof verifies once), and end.
struct release_proof;

// null when no memory or no libsodium (verify then fails).
release_proof* release_proof_begin();
void release_proof_update(release_proof* proof, const void* bytes, size_t count);
bool release_proof_verify(release_proof* proof, const release_public_key* key, const version_record* expected,
                          char* reason, size_t reason_size);
// The same for another app's archive (the launcher's own releases).
bool release_proof_verify_of(release_proof* proof, const release_public_key* key, const char* app,
                             const version_record* expected, char* reason, size_t reason_size);
void release_proof_end(release_proof* proof);

// BLAKE2b-512 of every byte fed in so far, the whole file as it came (the
// signed record's hash), and how many there were. The proof hashes that file
// but for its last tail anyway, so this costs only that tail: one pass of the
// hash serves both the record and the signature. Call it before verify;
// false after verify or when the proof could not hash.
bool release_proof_file_hash(const release_proof* proof, unsigned char hash[RELEASE_HASH_BYTES], long long* size);
