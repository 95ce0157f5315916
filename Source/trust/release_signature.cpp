// Release signatures: minisign signatures in the zip archive comment. Paired with
// release_signature.h. All cryptography is libsodium's: BLAKE2b (crypto_generichash),
// Ed25519 (crypto_sign_verify_detached) and base64 (sodium_base642bin).
#include "release_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "platform.h"
#include "reason_text.h"
#include "zip_end_record.h"

// ---- Module constants ---------------------------------------------------------

static const char untrusted_prefix[] = "untrusted comment: ";
// The third line of a signature file must begin with this prefix. What follows it is the trusted
// comment.
static const char trusted_prefix[] = "trusted comment: ";
// Archive files are hashed in reads of this size, so the memory used stays the same whatever the
// archive's size.
static const size_t hash_chunk_bytes = 64 * 1024;  // stays in the L2 cache while hashed

// ---- Small helpers ----------------------------------------------------------------

// Decodes standard base64 (with padding) that must give exactly `expected` bytes.
static bool decode_base64_exact(const char* text, size_t length, unsigned char* out, size_t expected)
{
    size_t decoded = 0;
    const char* end = nullptr;
    // Needs exactly `expected` bytes, no more and no less. out's room is exactly `expected`, so
    // longer input fails inside sodium. decoded must also equal expected, and end must reach the
    // last character, so trailing bytes are refused too.
    if (sodium_base642bin(out, expected, text, length, nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return decoded == expected && end == text + length;
}

// ---- Keys -------------------------------------------------------------------------

bool release_decode_public_key(const char* base64_line, release_public_key* key)
{
    if (base64_line == nullptr || key == nullptr) return false;
    size_t length = strlen(base64_line);
    // Trailing line ends and spaces are trimmed, so a line read with fgets decodes. Leading white
    // space is not trimmed and fails.
    while (length > 0 &&
           (base64_line[length - 1] == '\n' || base64_line[length - 1] == '\r' || base64_line[length - 1] == ' '))
        length--;
    // Key line layout: two algorithm bytes, then the key id, then the Ed25519 public key.
    unsigned char raw[2 + RELEASE_KEY_ID_BYTES + RELEASE_PUBLIC_KEY_BYTES];
    if (!decode_base64_exact(base64_line, length, raw, sizeof raw)) return false;
    // A public key carries "Ed" whether its signatures are the prehashed form or not.
    if (raw[0] != 'E' || raw[1] != 'd') return false;
    memcpy(key->key_id, raw + 2, RELEASE_KEY_ID_BYTES);
    memcpy(key->key, raw + 2 + RELEASE_KEY_ID_BYTES, RELEASE_PUBLIC_KEY_BYTES);
    return true;
}

void release_public_key_text(const release_public_key* key, char text[RELEASE_PUBLIC_KEY_TEXT_BYTES])
{
    // Rebuilds the same layout that release_decode_public_key reads. The text buffer must hold the
    // base64 and its terminating NUL.
    unsigned char raw[2 + RELEASE_KEY_ID_BYTES + RELEASE_PUBLIC_KEY_BYTES];
    raw[0] = 'E';
    raw[1] = 'd';
    memcpy(raw + 2, key->key_id, RELEASE_KEY_ID_BYTES);
    memcpy(raw + 2 + RELEASE_KEY_ID_BYTES, key->key, RELEASE_PUBLIC_KEY_BYTES);
    sodium_bin2base64(text, RELEASE_PUBLIC_KEY_TEXT_BYTES, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
}

bool release_read_public_key_file(const char* path, release_public_key* key, char* reason, size_t reason_size)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        reason_text(reason, reason_size, "cannot open public key file %s: %s", path, strerror(errno));
        return false;
    }
    // fgets keeps at most 1099 bytes of a line. A longer line is cut and then fails to decode.
    char first[1100] = {0};
    char second[1100] = {0};
    bool have_first = fgets(first, sizeof first, file) != nullptr;
    bool have_second = have_first && fgets(second, sizeof second, file) != nullptr;
    fclose(file);
    // "untrusted comment: ..." then the key line; a file of the bare key line also does.
    const char* line = nullptr;
    // If the first line is an untrusted comment, the key is on the second line. Otherwise the
    // first line itself must be the key.
    if (have_first && strncmp(first, untrusted_prefix, strlen(untrusted_prefix)) == 0)
        line = have_second ? second : nullptr;
    else if (have_first)
        line = first;
    if (line == nullptr || !release_decode_public_key(line, key)) {
        reason_text(reason, reason_size,
                    "%s is not a minisign public key file (expected an \"untrusted comment:\" line "
                    "and the base64 key line)",
                    path);
        return false;
    }
    return true;
}

void release_key_id_text(const unsigned char key_id[RELEASE_KEY_ID_BYTES], char text[17])
{
    static const char digits[] = "0123456789ABCDEF";
    // The id is written from its last byte to its first, as upper-case hex digits, two per byte.
    for (int i = 0; i < RELEASE_KEY_ID_BYTES; i++) {
        unsigned char byte = key_id[RELEASE_KEY_ID_BYTES - 1 - i];
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 15];
    }
    text[16] = '\0';
}

// ---- Archive ------------------------------------------------------------------------

// Searches the last bytes of an archive of size bytes (tail, which starts at
// tail_start) for the end record, as release_find_end_record describes.
static bool find_end_record_in(const unsigned char* tail, size_t tail_length, long long size, zip_end_record* record,
                               char* reason, size_t reason_size)
{
    // A file smaller than one end record cannot hold one.
    if (size < ZIP_END_RECORD_BYTES) {
        reason_text(reason, reason_size, "not a zip archive (%lld bytes)", size);
        return false;
    }
    // Gives the record's index within tail, or a negative value when no record ends the file.
    const long long i = zip_find_end_record(tail, tail_length);
    if (i < 0)
        return reason_text(reason, reason_size,
                           "not a zip archive (no end of central directory record ending the file)");
    // Converts the index in tail to a file offset. Example: size 100000 with a full tail of 22 +
    // 65535 = 65557 bytes, and i = 65535, gives 100000 − 65557 + 65535 = 99978. That is a record
    // in the last 22 bytes with an empty comment.
    const long long offset = size - (long long)tail_length + i;
    zip_end_fields fields;
    zip_read_end_record(tail + i, &fields);
    // Refuses any record that names a disk other than 0, or whose count of entries here differs
    // from the total.
    if (fields.disk != 0 || fields.directory_disk != 0 || fields.entries_here != fields.entries_total)
        return reason_text(reason, reason_size, "spanned zip archives are not supported");
    // 0xFFFF / 0xFFFFFFFF stand for values kept in the ZIP64 records before this one.
    bool zip64 = fields.entries_total == 0xFFFFu || fields.directory_size == 0xFFFFFFFFul ||
                 fields.directory_offset == 0xFFFFFFFFul;
    // A plain archive's central directory must end at or before the end record. With the record at
    // 99978, an offset of 90000 and a size of 10000 is refused.
    if (!zip64 && (long long)fields.directory_offset + (long long)fields.directory_size > offset)
        return reason_text(reason, reason_size, "damaged zip archive: its central directory lies outside the file");
    record->offset = offset;
    record->file_size = size;
    // The comment begins right after the record, at offset + ZIP_END_RECORD_BYTES, which is where
    // release_read_comment reads it.
    record->comment_length = fields.comment_length;
    return true;
}

bool release_find_end_record(FILE* file, zip_end_record* record, char* reason, size_t reason_size)
{
    long long size = platform_stream_size(file);
    if (size < 0) {
        reason_text(reason, reason_size, "cannot determine the archive's size");
        return false;
    }
    // The record and its comment lie within the last 22 + 65535 bytes.
    long long tail_start = size - (ZIP_END_RECORD_BYTES + ZIP_COMMENT_MAX);
    // A file shorter than 22 + 65535 bytes is read whole as its tail.
    if (tail_start < 0) tail_start = 0;
    size_t tail_length = (size_t)(size - tail_start);
    std::vector<unsigned char> tail(tail_length);
    // The whole tail, up to 65557 bytes, is read into memory in one fread.
    if (!platform_seek_stream(file, tail_start) || fread(tail.data(), 1, tail_length, file) != tail_length) {
        reason_text(reason, reason_size, "cannot read the end of the archive");
        return false;
    }
    return find_end_record_in(tail.data(), tail_length, size, record, reason, reason_size);
}

bool release_hash_unsigned_archive(FILE* file, const zip_end_record* record, unsigned char hash[RELEASE_HASH_BYTES])
{
    if (sodium_init() < 0) return false;
    if (!platform_seek_stream(file, 0)) return false;
    crypto_generichash_state state;
    if (crypto_generichash_init(&state, nullptr, 0, RELEASE_HASH_BYTES) != 0) return false;
    std::vector<unsigned char> buffer(hash_chunk_bytes);
    // The end record's comment length field sits 20 bytes into the record. Everything up to it is
    // hashed, then two zero bytes, so the hash is that of the archive with an empty comment. The
    // comment itself is never hashed.
    long long remaining = record->offset + 20;  // everything before the comment length field
    while (remaining > 0) {
        size_t want = remaining < (long long)buffer.size() ? (size_t)remaining : buffer.size();
        size_t got = fread(buffer.data(), 1, want, file);
        // A read that gives nothing before the count is reached fails, rather than hashing fewer
        // bytes.
        if (got == 0) return false;
        crypto_generichash_update(&state, buffer.data(), got);
        remaining -= (long long)got;
    }
    static const unsigned char no_comment[2] = {0, 0};
    crypto_generichash_update(&state, no_comment, sizeof no_comment);
    return crypto_generichash_final(&state, hash, RELEASE_HASH_BYTES) == 0;
}

bool release_read_comment(FILE* file, const zip_end_record* record, char* text)
{
    if (!platform_seek_stream(file, record->offset + ZIP_END_RECORD_BYTES)) return false;
    // text must have room for comment_length + 1 bytes. release_verify_archive_of passes
    // ZIP_COMMENT_MAX + 1.
    if (fread(text, 1, record->comment_length, file) != record->comment_length) return false;
    text[record->comment_length] = '\0';
    return true;
}

// ---- Signature text ---------------------------------------------------------------------

bool release_parse_signature(const char* text, size_t length, release_signature* signature, char* reason,
                             size_t reason_size)
{
    if (length == 0) {
        reason_text(reason, reason_size, "the archive carries no signature (its comment is empty)");
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        // Only printable ASCII, tab, CR and LF are allowed. The first other byte is reported with
        // its position, for example "byte 0x00 at 5".
        if (!(c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c < 0x7f))) {
            reason_text(reason, reason_size, "not a minisign signature (byte 0x%02x at %zu)", c, i);
            return false;
        }
    }
    // Split into lines: "\n" ends a line, a "\r" before it is dropped.
    const char* lines[4];
    size_t line_lengths[4];
    size_t count = 0;
    size_t start = 0;
    // A last line without "\n" still counts. A "\n" at the very end adds no empty fifth line,
    // because start then equals length. "a\nb\nc\nd\n" gives four lines.
    while (start < length) {
        const char* newline = (const char*)memchr(text + start, '\n', length - start);
        size_t end = newline ? (size_t)(newline - text) : length;
        // The check happens before a fifth line would be stored, so lines never overflows.
        if (count == 4) {
            reason_text(reason, reason_size, "not a minisign signature (more than four lines)");
            return false;
        }
        size_t line_length = end - start;
        // Only a "\r" that ends a line before its "\n": a lone one at the very end
        // is a changed byte, not a line end, and must not verify.
        if (newline && line_length > 0 && text[start + line_length - 1] == '\r') line_length--;
        lines[count] = text + start;
        line_lengths[count] = line_length;
        count++;
        start = end + 1;
    }
    if (count != 4) {
        reason_text(reason, reason_size, "not a minisign signature (%zu lines, not four)", count);
        return false;
    }
    // The first line only needs the prefix. The rest of it is never used.
    if (line_lengths[0] < strlen(untrusted_prefix) ||
        memcmp(lines[0], untrusted_prefix, strlen(untrusted_prefix)) != 0) {
        reason_text(reason, reason_size, "malformed signature: the first line is not an untrusted comment");
        return false;
    }
    unsigned char raw[2 + RELEASE_KEY_ID_BYTES + RELEASE_SIGNATURE_BYTES];
    // The second line decodes to the algorithm, the key id and the signature over the signed
    // bytes' hash.
    if (!decode_base64_exact(lines[1], line_lengths[1], raw, sizeof raw)) {
        reason_text(reason, reason_size, "malformed signature: the signature line is not base64 of 74 bytes");
        return false;
    }
    memcpy(signature->algorithm, raw, 2);
    memcpy(signature->key_id, raw + 2, RELEASE_KEY_ID_BYTES);
    memcpy(signature->signature, raw + 2 + RELEASE_KEY_ID_BYTES, RELEASE_SIGNATURE_BYTES);
    size_t prefix = strlen(trusted_prefix);
    if (line_lengths[2] < prefix || memcmp(lines[2], trusted_prefix, prefix) != 0) {
        reason_text(reason, reason_size, "malformed signature: the third line is not a trusted comment");
        return false;
    }
    // This is the trusted comment without its prefix. trusted_comment needs room for
    // RELEASE_TRUSTED_COMMENT_MAX bytes plus the NUL.
    size_t comment_length = line_lengths[2] - prefix;
    if (comment_length > RELEASE_TRUSTED_COMMENT_MAX) {
        reason_text(reason, reason_size, "malformed signature: the trusted comment is longer than %d bytes",
                    RELEASE_TRUSTED_COMMENT_MAX);
        return false;
    }
    memcpy(signature->trusted_comment, lines[2] + prefix, comment_length);
    signature->trusted_comment[comment_length] = '\0';
    // The fourth line is the global signature. check_signature_envelope verifies it over the
    // signature bytes followed by the trusted comment.
    if (!decode_base64_exact(lines[3], line_lengths[3], signature->global_signature, RELEASE_SIGNATURE_BYTES)) {
        reason_text(reason, reason_size, "malformed signature: the comment signature line is not base64 of 64 bytes");
        return false;
    }
    return true;
}

bool release_parse_version(const char* text, version_record* version)
{
    return version_parse(text, version);
}

bool release_parse_trusted_comment(const char* comment, char* app, size_t app_size, version_record* version,
                                   char* reason, size_t reason_size)
{
    int apps = 0;
    int versions = 0;
    const char* at = comment;
    // Tokens are split on spaces and tabs. Tokens other than app: and version: are ignored.
    while (*at != '\0') {
        while (*at == ' ' || *at == '\t') at++;
        if (*at == '\0') break;
        const char* token = at;
        while (*at != '\0' && *at != ' ' && *at != '\t') at++;
        size_t token_length = (size_t)(at - token);
        // The token must be longer than its prefix, so "app:" with nothing after it is not
        // counted. The same holds for "version:".
        if (token_length > 4 && memcmp(token, "app:", 4) == 0) {
            apps++;
            size_t value_length = token_length - 4;
            // app is cut to app_size − 1 bytes. A repeated app: token overwrites the earlier one,
            // but the count then fails the check below.
            if (value_length >= app_size) value_length = app_size - 1;
            memcpy(app, token + 4, value_length);
            app[value_length] = '\0';
        } else if (token_length > 8 && memcmp(token, "version:", 8) == 0) {
            versions++;
            size_t value_length = token_length - 8;
            char cause[VERSION_REASON_BYTES] = "";
            // Tokens end at spaces and tabs; a line end left inside one is no part of a version.
            bool exact =
                memchr(token + 8, '\r', value_length) == nullptr && memchr(token + 8, '\n', value_length) == nullptr;
            if (!exact) snprintf(cause, sizeof cause, "version holds a line end");
            if (!exact || !version_parse_text(token + 8, value_length, version, cause, sizeof cause)) {
                reason_text(reason, reason_size, "the trusted comment's %s", cause);
                return false;
            }
        }
    }
    // Exactly one of each is required, so a comment with two versions cannot leave the reader to
    // choose between them.
    if (apps != 1 || versions != 1) {
        reason_text(reason, reason_size, "the trusted comment must hold app:%s and version:VERSION exactly once each",
                    RELEASE_APP_NAME);
        return false;
    }
    return true;
}

// ---- Verification ------------------------------------------------------------------------

// The signature file's own checks, whatever it signs: the prehashed form, made
// by key, and the trusted comment's signature valid.
static bool check_signature_envelope(const release_signature* signature, const release_public_key* key, char* reason,
                                     size_t reason_size)
{
    char wanted_id[17];
    char found_id[17];
    // "Ed" marks a signature made over the file's bytes. Only "ED" is accepted: a signature over
    // the BLAKE2b hash.
    if (memcmp(signature->algorithm, "Ed", 2) == 0) {
        reason_text(reason, reason_size,
                    "legacy (not prehashed) minisign signature; sign with minisign 0.10 or later without -l");
        return false;
    }
    if (memcmp(signature->algorithm, "ED", 2) != 0) {
        reason_text(reason, reason_size, "unknown signature algorithm");
        return false;
    }
    // A wrong key is reported by its id, before any Ed25519 work is done.
    if (memcmp(signature->key_id, key->key_id, RELEASE_KEY_ID_BYTES) != 0) {
        release_key_id_text(key->key_id, wanted_id);
        release_key_id_text(signature->key_id, found_id);
        reason_text(reason, reason_size, "signed with key %s, not with the trusted key %s", found_id, wanted_id);
        return false;
    }
    size_t comment_length = strlen(signature->trusted_comment);
    // The global signature covers the 64 signature bytes followed by the trusted comment. The app
    // and version in that comment therefore cannot change without the key.
    std::vector<unsigned char> global_message(RELEASE_SIGNATURE_BYTES + comment_length);
    memcpy(global_message.data(), signature->signature, RELEASE_SIGNATURE_BYTES);
    memcpy(global_message.data() + RELEASE_SIGNATURE_BYTES, signature->trusted_comment, comment_length);
    if (crypto_sign_verify_detached(signature->global_signature, global_message.data(), global_message.size(),
                                    key->key) != 0) {
        reason_text(reason, reason_size, "the trusted comment's signature does not verify");
        return false;
    }
    return true;
}

// Everything but the archive's hash: the signature text in the comment, the key,
// the trusted comment's own signature, app and version. Cheap, so it runs first.
static bool check_signature_text(const char* comment, size_t length, const release_public_key* key,
                                 const char* expected_app, const version_record* expected, release_signature* signature,
                                 char* reason, size_t reason_size)
{
    // Holds at most 63 bytes of app name; a longer one is cut and then fails the strcmp below.
    char app[64] = {0};
    version_record signed_version = {0, 0, 0};
    // Every check in this function runs before the archive is hashed, so a wrong key, app or
    // version is reported without reading the archive.
    if (!release_parse_signature(comment, length, signature, reason, reason_size)) return false;
    if (!check_signature_envelope(signature, key, reason, reason_size)) return false;
    if (!release_parse_trusted_comment(signature->trusted_comment, app, sizeof app, &signed_version, reason,
                                       reason_size))
        return false;
    if (strcmp(app, expected_app) != 0) {
        reason_text(reason, reason_size, "signed for app %s, not %s", app, expected_app);
        return false;
    }
    if (!version_equal(signed_version, *expected)) {
        char signed_text[VERSION_TEXT_BYTES];
        char expected_text[VERSION_TEXT_BYTES];
        version_format(signed_version, signed_text, sizeof signed_text);
        version_format(*expected, expected_text, sizeof expected_text);
        reason_text(reason, reason_size, "signed for version %s, expected %s", signed_text, expected_text);
        return false;
    }
    return true;
}

static bool check_archive_hash(const release_signature* signature, const unsigned char hash[RELEASE_HASH_BYTES],
                               const release_public_key* key, char* reason, size_t reason_size)
{
    // The signature is over the BLAKE2b hash of the archive with its comment emptied, not over the
    // archive bytes.
    if (crypto_sign_verify_detached(signature->signature, hash, RELEASE_HASH_BYTES, key->key) != 0) {
        reason_text(reason, reason_size, "the signature does not match the archive");
        return false;
    }
    return true;
}

bool release_verify_archive(const char* path, const release_public_key* key, const version_record* expected,
                            char* reason, size_t reason_size)
{
    // Verifies for RELEASE_APP_NAME.
    return release_verify_archive_of(path, key, RELEASE_APP_NAME, expected, reason, reason_size);
}

bool release_verify_archive_of(const char* path, const release_public_key* key, const char* app,
                               const version_record* expected, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) {
        reason_text(reason, reason_size, "libsodium could not be initialised");
        return false;
    }
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        reason_text(reason, reason_size, "cannot open %s: %s", path, strerror(errno));
        return false;
    }
    zip_end_record record;
    // Room for the longest possible zip comment plus a NUL.
    std::vector<char> comment(ZIP_COMMENT_MAX + 1);
    std::vector<release_signature> signature(1);
    unsigned char hash[RELEASE_HASH_BYTES];
    // Each step runs only if every earlier one succeeded. The file is closed once, at the end, on
    // every path after fopen.
    bool ok = release_find_end_record(file, &record, reason, reason_size);
    if (ok && !release_read_comment(file, &record, comment.data())) {
        reason_text(reason, reason_size, "cannot read the archive comment");
        ok = false;
    }
    ok = ok && check_signature_text(comment.data(), record.comment_length, key, app, expected, &signature[0], reason,
                                    reason_size);
    // The archive is hashed only after the cheap text checks pass, since hashing reads the whole
    // file.
    if (ok && !release_hash_unsigned_archive(file, &record, hash)) {
        reason_text(reason, reason_size, "cannot read the archive");
        ok = false;
    }
    ok = ok && check_archive_hash(&signature[0], hash, key, reason, reason_size);
    fclose(file);
    return ok;
}

bool release_verify_message(const void* message, size_t length, const release_signature* signature,
                            const release_public_key* key, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) {
        reason_text(reason, reason_size, "libsodium could not be initialised");
        return false;
    }
    if (!check_signature_envelope(signature, key, reason, reason_size)) return false;
    unsigned char hash[RELEASE_HASH_BYTES];
    // The message is hashed in one call, matching the prehashed form that check_signature_envelope
    // required.
    crypto_generichash(hash, sizeof hash, static_cast<const unsigned char*>(message), length, nullptr, 0);
    if (crypto_sign_verify_detached(signature->signature, hash, sizeof hash, key->key) != 0) {
        reason_text(reason, reason_size, "the signature does not match the signed file");
        return false;
    }
    return true;
}

// ---- The proof while downloading -------------------------------------------------------------
// Everything but the last 22 + 65535 bytes is hashed as it arrives; those are
// held back, since the end record and its comment lie among them and the
// comment length field must be hashed as zero.

enum { proof_tail_bytes = ZIP_END_RECORD_BYTES + ZIP_COMMENT_MAX };

// Holds a download's running hash. release_proof_begin makes it, release_proof_update feeds it,
// and release_proof_verify_of or release_proof_file_hash read it. release_proof_end frees it.
struct release_proof {
    crypto_generichash_state state;
    // Once size reaches one tail's length, held always keeps at least the last proof_tail_bytes
    // fed, so the end record and its comment are in it.
    std::vector<unsigned char> held;  // the bytes not yet hashed, at most 2 tails
    long long size;                   // bytes fed in all
    // Set when init fails, and by release_proof_verify_of once the state is final. Later verify or
    // file-hash calls are then refused.
    bool failed;
};

release_proof* release_proof_begin()
{
    if (sodium_init() < 0) return nullptr;
    // Returns null when allocation fails. release_proof_update ignores a null proof, and verify
    // reports that the archive could not be hashed.
    release_proof* proof = new (std::nothrow) release_proof;
    if (proof == nullptr) return nullptr;
    proof->size = 0;
    proof->failed = crypto_generichash_init(&proof->state, nullptr, 0, RELEASE_HASH_BYTES) != 0;
    // Reserving twice a tail up front lets the inserts below add bytes without growing held.
    proof->held.reserve(2 * proof_tail_bytes);
    return proof;
}

void release_proof_update(release_proof* proof, const void* bytes, size_t count)
{
    if (proof == nullptr) return;
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    proof->size += (long long)count;
    while (count > 0) {
        // held is filled up to two tails. Then the older tail is hashed and dropped. Example, one
        // tail T = 65557: feeding 200000 bytes hashes T, then T again, and leaves 68886 bytes
        // held. 131114 + 68886 = 200000.
        size_t room = 2 * proof_tail_bytes - proof->held.size();
        size_t take = count < room ? count : room;
        proof->held.insert(proof->held.end(), at, at + take);
        at += take;
        count -= take;
        if (proof->held.size() == 2 * proof_tail_bytes) {
            // Hash all but one tail's worth and keep that.
            crypto_generichash_update(&proof->state, proof->held.data(), proof_tail_bytes);
            proof->held.erase(proof->held.begin(), proof->held.begin() + proof_tail_bytes);
        }
    }
}

bool release_proof_verify(release_proof* proof, const release_public_key* key, const version_record* expected,
                          char* reason, size_t reason_size)
{
    return release_proof_verify_of(proof, key, RELEASE_APP_NAME, expected, reason, reason_size);
}

bool release_proof_verify_of(release_proof* proof, const release_public_key* key, const char* app,
                             const version_record* expected, char* reason, size_t reason_size)
{
    if (proof == nullptr || proof->failed) {
        reason_text(reason, reason_size, "the archive could not be hashed");
        return false;
    }
    // The tail as release_find_end_record reads it from a file.
    size_t tail_length = std::min(proof->held.size(), (size_t)proof_tail_bytes);
    size_t tail_offset = proof->held.size() - tail_length;
    const unsigned char* tail = proof->held.data() + tail_offset;
    zip_end_record record;
    if (!find_end_record_in(tail, tail_length, proof->size, &record, reason, reason_size)) return false;
    // held starts at file offset size − held.size(). With size 200000 and 68886 bytes held, a
    // record at 199978 sits at index 68864 of held.
    const size_t record_at = (size_t)(record.offset - (proof->size - (long long)proof->held.size()));
    std::vector<char> comment(record.comment_length + 1);
    memcpy(comment.data(), proof->held.data() + record_at + ZIP_END_RECORD_BYTES, record.comment_length);
    comment[record.comment_length] = '\0';
    std::vector<release_signature> signature(1);
    // The signature text is checked before the hash is finished, the same order as for a file.
    if (!check_signature_text(comment.data(), record.comment_length, key, app, expected, &signature[0], reason,
                              reason_size))
        return false;
    static const unsigned char no_comment[2] = {0, 0};
    unsigned char hash[RELEASE_HASH_BYTES];
    // Hashes the held bytes up to the comment length field, then two zero bytes. This is the same
    // hash release_hash_unsigned_archive makes from a file, since the earlier bytes were already
    // hashed in order.
    crypto_generichash_update(&proof->state, proof->held.data(), record_at + 20);
    crypto_generichash_update(&proof->state, no_comment, sizeof no_comment);
    // Marked before finalising, so no later call finalises or extends this state again.
    proof->failed = true;  // the state is final now
    if (crypto_generichash_final(&proof->state, hash, RELEASE_HASH_BYTES) != 0) {
        reason_text(reason, reason_size, "the archive could not be hashed");
        return false;
    }
    return check_archive_hash(&signature[0], hash, key, reason, reason_size);
}

void release_proof_end(release_proof* proof)
{
    // Deleting a null proof does nothing.
    delete proof;
}

bool release_proof_file_hash(const release_proof* proof, unsigned char hash[RELEASE_HASH_BYTES], long long* size)
{
    if (proof == nullptr || proof->failed) return false;
    // The state is plain data: a copy goes on while the proof's own stays where it is.
    crypto_generichash_state copy = proof->state;
    // The copy also hashes the held bytes, comment included, so the result is the hash of every
    // byte fed: the file as downloaded.
    crypto_generichash_update(&copy, proof->held.data(), proof->held.size());
    if (crypto_generichash_final(&copy, hash, RELEASE_HASH_BYTES) != 0) return false;
    if (size != nullptr) *size = proof->size;
    return true;
}
