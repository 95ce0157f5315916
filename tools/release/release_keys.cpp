// Release signing keys in minisign's file formats. Paired with release_keys.h.
// Built into the release tool, and on its own with QUORVANE_KEYGEN_MAIN by
// cmake/release_key.cmake to make the development key pair at configure time,
// so it needs nothing but libsodium and the C library.
//
// Secret key file, second line, base64 of 158 bytes:
//   "Ed" | KDF algorithm (0,0: unencrypted) | "B2" | salt[32] | opslimit[8] | memlimit[8]
//   | key id[8] | Ed25519 secret key[64] | BLAKE2b-256("Ed" | key id | secret key)[32]
// Public key file, second line, base64 of "Ed" | key id[8] | Ed25519 public key[32].
#include "release_keys.h"

#include <sodium.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

// ---- Module constants ---------------------------------------------------------------

enum {
    // With the layout above, the offsets add up as 2 ("Ed") + 2 (KDF) + 2 ("B2") + 32 (salt) + 8 +
    // 8 (limits) = 54 for the key id, 54 + 8 = 62 for the secret key, 62 + 64 = 126 for the
    // checksum, and 126 + 32 = 158 in all.
    secret_file_bytes = 158,
    secret_kdf_at = 2,
    secret_checksum_algorithm_at = 4,
    secret_key_id_at = 54,
    secret_key_at = 62,
    secret_checksum_at = 126,
    checksum_bytes = 32,
    // With the 8-byte id and the 32-byte Ed25519 public key, this comes to 2 + 8 + 32 = 42 bytes.
    public_file_bytes = 2 + RELEASE_KEY_ID_BYTES + RELEASE_PUBLIC_KEY_BYTES
};

// ---- Helpers ----------------------------------------------------------------------------

#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 3, 4)))
#elif defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 3, 4)))
#endif
static void
set_reason(char* reason, size_t reason_size, const char* format, ...)
{
    // A null or empty buffer lets callers skip the reason, and vsnprintf truncates a long message
    // to fit the buffer.
    if (reason == nullptr || reason_size == 0) return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, reason_size, format, arguments);
    va_end(arguments);
}

// Bytes are taken from last to first, so the id prints as one little-endian number: id bytes 01 02
// 03 04 05 06 07 08 give "0807060504030201". text needs 16 hex digits plus the terminator.
static void key_id_text(const unsigned char* key_id, char text[17])
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < RELEASE_KEY_ID_BYTES; i++) {
        unsigned char byte = key_id[RELEASE_KEY_ID_BYTES - 1 - i];
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 15];
    }
    text[16] = '\0';
}

// Unkeyed 32-byte BLAKE2b over "Ed", the id and the full 64-byte secret key, matching the last
// field of the secret file.
static void secret_checksum(const unsigned char* key_id, const unsigned char* secret, unsigned char* out)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum_bytes);
    crypto_generichash_update(&state, (const unsigned char*)"Ed", 2);
    crypto_generichash_update(&state, key_id, RELEASE_KEY_ID_BYTES);
    crypto_generichash_update(&state, secret, RELEASE_SECRET_KEY_BYTES);
    crypto_generichash_final(&state, out, checksum_bytes);
}

// Creates a new file that only its owner may read and write; null when it exists.
static FILE* create_new_file(const char* path, bool secret)
{
#if defined(_WIN32)
    // On Windows, secret changes nothing, and _O_EXCL still refuses an existing file.
    int descriptor = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) return nullptr;
    (void)secret;
    return _fdopen(descriptor, "wb");
#else
    // O_EXCL makes creation fail with EEXIST instead of truncating an existing key, which
    // write_key_file turns into its "remove it first" hint.
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL, secret ? 0600 : 0644);
    if (descriptor < 0) return nullptr;
    if (secret) fchmod(descriptor, 0600);  // whatever the umask
    return fdopen(descriptor, "wb");
#endif
}

static bool write_key_file(const char* path, bool secret, const char* comment, const unsigned char* bytes,
                           size_t length, char* reason, size_t reason_size)
{
    // Sized for the secret file, the larger of the two payloads, so the 42-byte public payload
    // fits as well.
    char base64[sodium_base64_ENCODED_LEN(secret_file_bytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, bytes, length, sodium_base64_VARIANT_ORIGINAL);
    FILE* file = create_new_file(path, secret);
    if (file == nullptr) {
        set_reason(reason, reason_size, "cannot create %s: %s%s", path, strerror(errno),
                   errno == EEXIST ? " (remove it first or choose another name)" : "");
        return false;
    }
    bool written = fprintf(file, "untrusted comment: %s\n%s\n", comment, base64) > 0;
    // fclose is checked too, because buffered bytes may only fail to reach the disk on flush. The
    // partial file is removed so that a retry is not refused by O_EXCL.
    if (fclose(file) != 0 || !written) {
        set_reason(reason, reason_size, "cannot write %s", path);
        remove(path);
        return false;
    }
    return true;
}

// ---- Key pair ---------------------------------------------------------------------------

bool release_generate_key_pair(const char* public_path, const char* secret_path, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) {
        set_reason(reason, reason_size, "libsodium could not be initialised");
        return false;
    }
    unsigned char public_key[RELEASE_PUBLIC_KEY_BYTES];
    unsigned char secret_file[secret_file_bytes];
    // Zeroing leaves the KDF bytes at 0,0, which marks the key unencrypted, and leaves the salt
    // and both limits at zero.
    memset(secret_file, 0, sizeof secret_file);
    memcpy(secret_file, "Ed", 2);
    memcpy(secret_file + secret_checksum_algorithm_at, "B2", 2);
    unsigned char* key_id = secret_file + secret_key_id_at;
    unsigned char* secret_key = secret_file + secret_key_at;
    randombytes_buf(key_id, RELEASE_KEY_ID_BYTES);
    // The 64-byte secret key (seed, then public half) is written straight into its place in the
    // file buffer, so the checksum on the next line hashes exactly the stored bytes.
    crypto_sign_keypair(public_key, secret_key);
    secret_checksum(key_id, secret_key, secret_file + secret_checksum_at);

    unsigned char public_file[public_file_bytes];
    memcpy(public_file, "Ed", 2);
    memcpy(public_file + 2, key_id, RELEASE_KEY_ID_BYTES);
    memcpy(public_file + 2 + RELEASE_KEY_ID_BYTES, public_key, RELEASE_PUBLIC_KEY_BYTES);
    char id[17];
    key_id_text(key_id, id);
    char public_comment[64];
    snprintf(public_comment, sizeof public_comment, "minisign public key %s", id);

    // The secret file goes first. If the public file then fails, the secret file is removed, so
    // neither half of a pair is left alone and a rerun is not blocked.
    bool ok = write_key_file(secret_path, true, "minisign secret key (unencrypted)", secret_file, sizeof secret_file,
                             reason, reason_size);
    if (ok &&
        !write_key_file(public_path, false, public_comment, public_file, sizeof public_file, reason, reason_size)) {
        remove(secret_path);
        ok = false;
    }
    // Wiped on success and failure alike, since the buffer holds the secret key.
    sodium_memzero(secret_file, sizeof secret_file);
    return ok;
}

bool release_read_secret_key_file(const char* path, release_secret_key* key, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) {
        set_reason(reason, reason_size, "libsodium could not be initialised");
        return false;
    }
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        set_reason(reason, reason_size, "cannot open secret key file %s: %s", path, strerror(errno));
        return false;
    }
    char lines[2][1100] = {{0}};
    bool have_lines =
        fgets(lines[0], sizeof lines[0], file) != nullptr && fgets(lines[1], sizeof lines[1], file) != nullptr;
    fclose(file);
    unsigned char bytes[secret_file_bytes];
    // length stops at the line ending. Requiring end to reach it later rejects trailing characters
    // that base64 decoding would otherwise ignore.
    size_t length = have_lines ? strcspn(lines[1], "\r\n") : 0;
    size_t decoded = 0;
    const char* end = nullptr;
    // Checks form only: the comment line, exactly 158 decoded bytes, and the "Ed"/"B2" tags. The
    // KDF check follows separately, so that an encrypted key gets its own message.
    bool ok = have_lines && strncmp(lines[0], "untrusted comment:", 18) == 0 &&
              sodium_base642bin(bytes, sizeof bytes, lines[1], length, nullptr, &decoded, &end,
                                sodium_base64_VARIANT_ORIGINAL) == 0 &&
              decoded == sizeof bytes && end == lines[1] + length && memcmp(bytes, "Ed", 2) == 0 &&
              memcmp(bytes + secret_checksum_algorithm_at, "B2", 2) == 0;
    // The lines hold the secret key in base64, so they are wiped as soon as they have been
    // decoded.
    sodium_memzero(lines, sizeof lines);
    if (!ok) {
        set_reason(reason, reason_size, "%s is not a minisign secret key file", path);
        sodium_memzero(bytes, sizeof bytes);
        return false;
    }
    if (memcmp(bytes + secret_kdf_at, "\0\0", 2) != 0) {
        set_reason(reason, reason_size,
                   "%s is an encrypted (password-protected) secret key; sign with `minisign -S` and "
                   "embed the signature, or remove the password with `minisign -C -s %s -W`",
                   path, path);
        sodium_memzero(bytes, sizeof bytes);
        return false;
    }
    memcpy(key->key_id, bytes + secret_key_id_at, RELEASE_KEY_ID_BYTES);
    memcpy(key->key, bytes + secret_key_at, RELEASE_SECRET_KEY_BYTES);
    // The checksum, unless zero (minisign 0.11 leaves it zero in unencrypted keys),
    // and the key's public half must both agree with the seed.
    unsigned char checksum[checksum_bytes];
    unsigned char zero[checksum_bytes] = {0};
    secret_checksum(key->key_id, key->key, checksum);
    const unsigned char* stored = bytes + secret_checksum_at;
    unsigned char public_key[RELEASE_PUBLIC_KEY_BYTES];
    unsigned char derived[RELEASE_SECRET_KEY_BYTES];
    // The seed is the first 32 bytes of key->key. Rebuilding the 64 bytes from it and comparing
    // catches a stored public half that does not belong to the seed.
    crypto_sign_seed_keypair(public_key, derived, key->key);
    bool consistent = (memcmp(stored, zero, checksum_bytes) == 0 || memcmp(stored, checksum, checksum_bytes) == 0) &&
                      memcmp(derived, key->key, RELEASE_SECRET_KEY_BYTES) == 0;
    sodium_memzero(derived, sizeof derived);
    sodium_memzero(bytes, sizeof bytes);
    if (!consistent) {
        set_reason(reason, reason_size, "%s is damaged: its checksum does not match the key", path);
        // On failure the key is wiped, so the caller never keeps a key that failed the check.
        sodium_memzero(key, sizeof *key);
        return false;
    }
    return true;
}

void release_public_key_of(const release_secret_key* secret, release_public_key* key)
{
    memcpy(key->key_id, secret->key_id, RELEASE_KEY_ID_BYTES);
    // libsodium takes the public key from the last 32 bytes of the 64-byte secret key, so this
    // trusts the half that release_read_secret_key_file has already checked against the seed.
    crypto_sign_ed25519_sk_to_pk(key->key, secret->key);
}

// ---- Configure-time development key -------------------------------------------------------

#if defined(QUORVANE_KEYGEN_MAIN)
int main(int argc, char** argv)
{
    // Exit status 2 means wrong usage and 1 means generation failed, with the reason printed to
    // stderr.
    if (argc != 3) {
        fprintf(stderr, "usage: %s PUBLIC_KEY_FILE SECRET_KEY_FILE\n", argv[0]);
        return 2;
    }
    char reason[RELEASE_REASON_BYTES];
    if (!release_generate_key_pair(argv[1], argv[2], reason, sizeof reason)) {
        fprintf(stderr, "%s\n", reason);
        return 1;
    }
    return 0;
}
#endif
