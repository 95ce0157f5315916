// Signing release archives. Paired with release_signing.h. The signed message is
// the archive without its comment (release_hash_unsigned_archive), so setting the
// comment afterwards keeps the signature valid.
#include "release_signing.h"

#include <sodium.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform.h"
#include "reason_text.h"

// ---- Helpers ----------------------------------------------------------------------------

static std::string base64_of(const unsigned char* bytes, size_t length)
{
    // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so
    // building the string from data() stops exactly at the end of the base64 text.
    std::vector<char> text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    return std::string(text.data());
}

// Opens the archive and finds its end record; reason names the file on failure.
static FILE* open_archive(const char* archive, const char* mode, zip_end_record* record, char* reason,
                          size_t reason_size)
{
    // On success the caller owns the returned stream and must fclose it; on any failure the stream
    // is already closed and reason holds a message naming the archive.
    FILE* file = fopen(archive, mode);
    if (file == nullptr) {
        reason_text(reason, reason_size, "cannot open %s: %s", archive, strerror(errno));
        return nullptr;
    }
    char cause[RELEASE_REASON_BYTES];
    if (!release_find_end_record(file, record, cause, sizeof cause)) {
        reason_text(reason, reason_size, "%s: %s", archive, cause);
        fclose(file);
        return nullptr;
    }
    return file;
}

// The four lines of a minisign signature file over a BLAKE2b-512 hash (the
// prehashed form), "\n" line ends, as `minisign -S` writes them.
static std::string signature_file_text(const release_secret_key* key, const unsigned char hash[RELEASE_HASH_BYTES],
                                       const char* trusted_comment)
{
    // Layout of the signature line: the two algorithm bytes "ED" (the prehashed form that
    // release_embed_signature insists on), then the key id, then the detached signature over the
    // hash alone.
    unsigned char signature[2 + RELEASE_KEY_ID_BYTES + RELEASE_SIGNATURE_BYTES];
    memcpy(signature, "ED", 2);
    memcpy(signature + 2, key->key_id, RELEASE_KEY_ID_BYTES);
    unsigned char* detached = signature + 2 + RELEASE_KEY_ID_BYTES;
    crypto_sign_detached(detached, nullptr, hash, RELEASE_HASH_BYTES, key->key);

    // The global signature covers the signature and the trusted comment.
    size_t comment_length = strlen(trusted_comment);
    // The global message is the detached signature followed by the trusted comment's bytes without
    // a terminator, so the trusted comment cannot be edited without invalidating the second line.
    std::vector<unsigned char> global_message(detached, detached + RELEASE_SIGNATURE_BYTES);
    global_message.insert(global_message.end(), trusted_comment, trusted_comment + comment_length);
    unsigned char global_signature[RELEASE_SIGNATURE_BYTES];
    crypto_sign_detached(global_signature, nullptr, global_message.data(), global_message.size(), key->key);

    // Every line ends in "\n", including the last; release_parse_signature has to accept this
    // exact text when release_embed_signature later checks an existing comment.
    std::string text = "untrusted comment: signature from quorvane-release secret key\n";
    text += base64_of(signature, sizeof signature) + "\n";
    text += std::string("trusted comment: ") + trusted_comment + "\n";
    text += base64_of(global_signature, sizeof global_signature) + "\n";
    return text;
}

static bool trusted_comment_fits(const char* trusted_comment, char* reason, size_t reason_size)
{
    // Both this length limit and the single-line rule are needed because the comment is written as
    // the third line of the signature text; an embedded line break would shift the fourth line.
    if (strlen(trusted_comment) > RELEASE_TRUSTED_COMMENT_MAX || strpbrk(trusted_comment, "\r\n") != nullptr) {
        reason_text(reason, reason_size, "the trusted comment must be one line of at most %d bytes",
                    RELEASE_TRUSTED_COMMENT_MAX);
        return false;
    }
    return true;
}

// ---- Comment ------------------------------------------------------------------------------

bool release_set_archive_comment(const char* archive, const char* text, size_t length, char* reason, size_t reason_size)
{
    // The zip end record stores the comment length in two bytes, so a longer text could not be
    // described by the field written below.
    if (length > ZIP_COMMENT_MAX) {
        reason_text(reason, reason_size, "the comment for %s is longer than %d bytes", archive, ZIP_COMMENT_MAX);
        return false;
    }
    zip_end_record record;
    FILE* file = open_archive(archive, "r+b", &record, reason, reason_size);
    if (file == nullptr) return false;
    // The length goes into the two-byte field little-endian, as zip requires; a length of 300
    // gives the bytes 0x2c, 0x01.
    unsigned char length_field[2] = {(unsigned char)(length & 0xff), (unsigned char)(length >> 8)};
    bool written = fseek(file, 0, SEEK_SET) == 0;
    // The comment length field lies 20 bytes into the end record, and the comment text follows it
    // directly, so one seek serves both writes.
    written = written && platform_seek_stream(file, record.offset + 20);
    written = written && fwrite(length_field, 1, 2, file) == 2 && fwrite(text, 1, length, file) == length;
    // fclose runs even when a write failed, so the stream is always closed; its result counts
    // because buffered bytes reach the file only when it is flushed.
    written = fclose(file) == 0 && written;
    std::error_code error;
    if (written)
        std::filesystem::resize_file(archive, (uintmax_t)(record.offset + ZIP_END_RECORD_BYTES + length), error);
    if (!written || error) {
        reason_text(reason, reason_size, "cannot write the comment of %s: %s", archive,
                    error ? error.message().c_str() : strerror(errno));
        return false;
    }
    return true;
}

// ---- Sign ------------------------------------------------------------------------------------

bool release_sign_archive_with_comment(const release_secret_key* key, const char* trusted_comment, const char* archive,
                                       char* reason, size_t reason_size)
{
    // libsodium must be initialised before crypto_sign_detached and crypto_generichash are used; a
    // failure here stops before the archive is opened.
    if (sodium_init() < 0) {
        reason_text(reason, reason_size, "libsodium could not be initialised");
        return false;
    }
    if (!trusted_comment_fits(trusted_comment, reason, reason_size)) return false;
    zip_end_record record;
    FILE* file = open_archive(archive, "rb", &record, reason, reason_size);
    if (file == nullptr) return false;
    unsigned char hash[RELEASE_HASH_BYTES];
    // The hash leaves the comment out, so it is the same before and after the signature text is
    // written into that comment below.
    bool hashed = release_hash_unsigned_archive(file, &record, hash);
    // The archive is closed before release_set_archive_comment reopens it for writing, so the two
    // streams never overlap.
    fclose(file);
    if (!hashed) {
        reason_text(reason, reason_size, "cannot read %s", archive);
        return false;
    }

    std::string text = signature_file_text(key, hash, trusted_comment);
    return release_set_archive_comment(archive, text.data(), text.size(), reason, reason_size);
}

bool release_sign_archive(const release_secret_key* key, const version_record* version, const char* archive,
                          char* reason, size_t reason_size)
{
    // The current wall-clock time becomes the timestamp token; release_sign_archive_for builds the
    // rest of the trusted comment.
    return release_sign_archive_for(key, RELEASE_APP_NAME, version, (long long)time(nullptr), archive, reason,
                                    reason_size);
}

bool release_sign_archive_for(const release_secret_key* key, const char* app, const version_record* version,
                              long long timestamp, const char* archive, char* reason, size_t reason_size)
{
    char version_text[VERSION_TEXT_BYTES];
    version_format(*version, version_text, sizeof version_text);
    char trusted[RELEASE_TRUSTED_COMMENT_MAX];
    // snprintf cuts the text to fit the buffer; a very long app name therefore loses the version
    // token rather than overflowing.
    snprintf(trusted, sizeof trusted, "timestamp:%lld app:%s version:%s", timestamp, app, version_text);
    return release_sign_archive_with_comment(key, trusted, archive, reason, reason_size);
}

bool release_sign_message(const release_secret_key* key, const void* message, size_t length,
                          const char* trusted_comment, std::string* signature_text, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) {
        reason_text(reason, reason_size, "libsodium could not be initialised");
        return false;
    }
    if (!trusted_comment_fits(trusted_comment, reason, reason_size)) return false;
    unsigned char hash[RELEASE_HASH_BYTES];
    // The message is hashed with no key into RELEASE_HASH_BYTES bytes, the same prehash that
    // signature_file_text signs for archives.
    crypto_generichash(hash, sizeof hash, static_cast<const unsigned char*>(message), length, nullptr, 0);
    *signature_text = signature_file_text(key, hash, trusted_comment);
    return true;
}

// ---- Embed -------------------------------------------------------------------------------------

int release_embed_signature(const char* archive, const char* signature_path, char* reason, size_t reason_size)
{
    FILE* file = fopen(signature_path, "rb");
    if (file == nullptr) {
        reason_text(reason, reason_size, "cannot open signature file %s: %s", signature_path, strerror(errno));
        // Return 2 marks an I/O failure, distinct from 1, which means the file was read but is
        // unsuitable.
        return 2;
    }
    // Reading one byte more than a comment can hold detects an oversized file without reading all
    // of it: a fread result of ZIP_COMMENT_MAX + 1 means too long.
    std::vector<char> text(ZIP_COMMENT_MAX + 1);
    size_t length = fread(text.data(), 1, text.size(), file);
    fclose(file);
    if (length > ZIP_COMMENT_MAX) {
        reason_text(reason, reason_size, "%s is too long for a zip comment", signature_path);
        return 1;
    }
    std::vector<release_signature> parsed(1);
    char cause[RELEASE_REASON_BYTES];
    // The text is parsed only to check its form and trusted comment; no public key is at hand, so
    // the signature itself is not verified.
    if (!release_parse_signature(text.data(), length, &parsed[0], cause, sizeof cause)) {
        reason_text(reason, reason_size, "%s: %s", signature_path, cause);
        return 1;
    }
    if (memcmp(parsed[0].algorithm, "ED", 2) != 0) {
        reason_text(reason, reason_size,
                    "%s is a legacy (not prehashed) signature; sign again with minisign without -l", signature_path);
        return 1;
    }
    char app[64] = {0};
    version_record version;
    // The trusted comment must carry app and version tokens; app is zero-filled so it is a valid
    // string if the parser writes nothing into it.
    if (!release_parse_trusted_comment(parsed[0].trusted_comment, app, sizeof app, &version, cause, sizeof cause)) {
        reason_text(reason, reason_size, "%s: %s (sign with -t \"app:%s version:X.Y.Z\")", signature_path, cause,
                    RELEASE_APP_NAME);
        return 1;
    }
    if (strcmp(app, RELEASE_APP_NAME) != 0) {
        reason_text(reason, reason_size, "%s is signed for app %s, not %s", signature_path, app, RELEASE_APP_NAME);
        return 1;
    }
    // The signature covers the archive without a comment: an archive that already
    // carries a comment other than a signature cannot have been signed as it is.
    zip_end_record record;
    FILE* archive_file = open_archive(archive, "rb", &record, reason, reason_size);
    if (archive_file == nullptr) return 2;
    // An empty comment can be filled directly; a non-empty one is accepted only if it parses as a
    // signature, which is then replaced.
    bool replaceable = record.comment_length == 0;
    if (!replaceable) {
        // One byte beyond comment_length is reserved in the buffer that release_read_comment
        // fills.
        std::vector<char> old_comment(record.comment_length + 1);
        replaceable =
            release_read_comment(archive_file, &record, old_comment.data()) &&
            release_parse_signature(old_comment.data(), record.comment_length, &parsed[0], cause, sizeof cause);
    }
    fclose(archive_file);
    if (!replaceable) {
        reason_text(reason, reason_size,
                    "%s already has a comment that is not a signature; remove it (zip -z) and sign again", archive);
        return 1;
    }
    // The file's bytes are written unchanged as the comment, so the signature lines keep exactly
    // the form minisign gave them.
    return release_set_archive_comment(archive, text.data(), length, reason, reason_size) ? 0 : 2;
}
