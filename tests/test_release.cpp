// Release signatures, keys, the release tool and the update servers: the signed
// message and every region of the archive under it, interoperation with the stock
// minisign both ways, key files, the tool's exit statuses, the reference server,
// and a check and update with the tool against nginx using deploy/nginx.
#include <gtest/gtest.h>

#include <sodium.h>
#include <zip.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_config.h"
#include "release_fixtures.h"
#include "release_signature.h"
#include "release_signing.h"
#include "test_support.h"
#include "trust_state.h"

extern char** environ;

namespace {

// ---- Helpers ---------------------------------------------------------------------------------

const std::string tool = QUORVANE_RELEASE_TOOL;
// The version that sign, verify and verify_streamed use unless a caller passes another; the
// archives the tests sign are checked against 1.4.2.
const version_record v142 = {1, 4, 2};

// Wraps text in single quotes so the shell reads a path with spaces as one word.
std::string shell_quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Builds the sample release: a 5003-byte "Vintrel.exe" and a small data/readme.txt, which later
// tests read back after an install.
void make_release(const std::string& path)
{
    make_zip(path, {{"Vintrel.exe", std::string(5000, 'e') + "end"}, {"data/readme.txt", "sample data\n"}});
}

// Signs archive in place by writing the signature into its zip comment. A failure stops the
// calling test, with the library's reason as the message.
void sign(const test_key& key, const std::string& archive, const version_record& version = v142)
{
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_sign_archive(&key.secret, &version, archive.c_str(), reason, sizeof reason)) << reason;
}

// The proof while downloading, fed the archive in pieces of the given sizes in turn.
bool verify_streamed(const test_key& key, const std::string& bytes, const std::vector<size_t>& pieces, std::string* why,
                     const version_record& version = v142)
{
    // The proof is opened once, fed in order, verified and then ended; the reason text is copied
    // out before the end so it outlives the proof.
    release_proof* proof = release_proof_begin();
    for (size_t at = 0, i = 0; at < bytes.size(); i++) {
        // Piece sizes are taken in turn, wrapping round with i % pieces.size(), so pieces must not
        // be empty. The last piece is cut to what remains: with 10 bytes and pieces {4}, the feeds
        // are 4, 4 and 2.
        size_t count = std::min(pieces[i % pieces.size()], bytes.size() - at);
        release_proof_update(proof, bytes.data() + at, count);
        at += count;
    }
    char reason[RELEASE_REASON_BYTES] = "";
    bool ok = release_proof_verify(proof, &key.public_key, &version, reason, sizeof reason);
    release_proof_end(proof);
    *why = reason;
    return ok;
}

// The check of the file and the proof while downloading, which must agree.
bool verify(const test_key& key, const std::string& archive, std::string* why = nullptr,
            const version_record& version = v142)
{
    // The reason starts empty so that an unset reason compares equal between the two checks below.
    char reason[RELEASE_REASON_BYTES] = "";
    bool ok = release_verify_archive(archive.c_str(), &key.public_key, &version, reason, sizeof reason);
    if (why != nullptr) *why = reason;
    // A missing file has no bytes to feed, so only the file check's result counts.
    if (!path_exists(archive)) return ok;  // nothing to stream
    std::string streamed_why;
    // The mixed sizes (single bytes, odd sevens, pages and large blocks) make the pieces straddle
    // every internal boundary at different places.
    bool streamed = verify_streamed(key, read_file(archive), {1, 7, 4096, 65536, 100000}, &streamed_why, version);
    // Both ways must reach the same verdict and the same reason, so a test that checks one reason
    // checks both paths.
    EXPECT_EQ(streamed, ok) << archive;
    EXPECT_EQ(streamed_why, reason) << archive;
    return ok;
}

// Reads a little-endian 16-bit zip field; bytes 0x16 0x00 give 22.
unsigned le16(const std::string& bytes, size_t at)
{
    return (unsigned char)bytes[at] | ((unsigned char)bytes[at + 1] << 8);
}

// Reads a little-endian 32-bit zip field as two 16-bit halves, the high half shifted up by 16.
unsigned long le32(const std::string& bytes, size_t at)
{
    return le16(bytes, at) | ((unsigned long)le16(bytes, at + 2) << 16);
}

// Finds the last end-of-central-directory signature, since a zip's end record sits near its end;
// gives npos when the bytes hold none.
size_t end_record_offset(const std::string& bytes)
{
    return bytes.rfind(std::string("PK\x05\x06", 4));
}

// The end record's fixed part is 22 bytes, so the comment begins 22 bytes after its signature and,
// in these archives, runs to the end of the file.
std::string archive_comment(const std::string& path)
{
    std::string bytes = read_file(path);
    return bytes.substr(end_record_offset(bytes) + 22);
}

// Replaces the archive's comment with text, which may be empty or not a signature at all; tests
// use it to plant malformed comments.
void set_comment(const std::string& archive, const std::string& text)
{
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_set_archive_comment(archive.c_str(), text.data(), text.size(), reason, sizeof reason))
        << reason;
}

// libsodium's generic hash is BLAKE2b; asking for 64 bytes gives the 512-bit form, printed as 128
// hex digits plus the terminating NUL.
std::string blake2b_hex(const std::string& bytes)
{
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, (const unsigned char*)bytes.data(), bytes.size(), nullptr, 0);
    char hex[129];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

// Builds a shell command line running the release tool with arguments already quoted by the
// caller.
std::string tool_command(const std::string& arguments)
{
    return shell_quoted(tool) + " " + arguments;
}

// Starts a program with arguments; its output goes to log_path.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& log_path)
{
    // Standard output is opened on the log and then duplicated onto standard error, so both
    // streams land in one file in the order written.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0], which lets callers name "nginx" bare. Any spawn
    // error reports -1 and no child is left running.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a child up to a bound; -1 when it did not end in time (it is then killed).
int wait_exit(pid_t pid, int seconds)
{
    // Polls every 20 ms instead of blocking, so a child that hangs costs at most the bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // An exit by signal returns -2, apart from the -1 that means the time ran out.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The stuck child is killed and then reaped, so no zombie stays behind for the following
    // tests.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// True when something accepts a TCP connection on the loopback port; the probe socket is closed at
// once either way.
bool port_answers(int port)
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    bool ok = connect(probe, (sockaddr*)&address, sizeof address) == 0;
    close(probe);
    return ok;
}

// Retries the probe every 20 ms until a started server is listening or the time runs out.
bool wait_for_port(int port, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_answers(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One raw exchange: sends request, returns everything until the server closes.
std::string http_exchange(int port, const std::string& request)
{
    // The 10-second receive time-out bounds the read loop when a server never closes the
    // connection.
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    timeval limit = {10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(connection, (sockaddr*)&address, sizeof address) == 0) {
        // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE in the test
        // process. A failed connect skips this and returns an empty reply.
        send(connection, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t got;
        while ((got = recv(connection, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, (size_t)got);
    }
    close(connection);
    return reply;
}

// Each test gets a fresh directory and a key pair named "maker" in it. The members are set up in
// declaration order, so dir must come before maker and archive, which both use its path.
struct release_test : ::testing::Test {
    temp_dir dir;
    test_key maker = make_test_key(dir.path, "maker");
    std::string archive = dir / "release.zip";
};

// ---- The signed message and its regions --------------------------------------------------------

TEST_F(release_test, signed_message_is_the_archive_before_its_comment_was_set)
{
    // The unsigned bytes are kept so they can be compared with the signed file and hashed on their
    // own.
    make_release(archive);
    std::string unsigned_bytes = read_file(archive);
    sign(maker, archive);
    std::string signed_bytes = read_file(archive);
    ASSERT_GT(signed_bytes.size(), unsigned_bytes.size());
    // Same bytes up to the comment length field; the comment runs to the end of the file.
    size_t end_record = end_record_offset(signed_bytes);
    // The first end_record + 20 bytes, everything up to the comment length field, must be
    // unchanged by signing.
    EXPECT_EQ(signed_bytes.compare(0, end_record + 20, unsigned_bytes, 0, end_record + 20), 0);
    // The comment length field must equal the bytes left after the 22-byte end record, so the
    // comment reaches exactly to the end of the file.
    EXPECT_EQ(le16(signed_bytes, end_record + 20), signed_bytes.size() - end_record - 22);

    FILE* file = fopen(archive.c_str(), "rb");
    zip_end_record record;
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_find_end_record(file, &record, reason, sizeof reason)) << reason;
    unsigned char hash[64];
    // The library's hash of the signed file, read as if it had no comment, must equal BLAKE2b-512
    // of the bytes from before signing. This shows the signed message is the original archive.
    ASSERT_TRUE(release_hash_unsigned_archive(file, &record, hash));
    fclose(file);
    char hex[129];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    EXPECT_EQ(hex, blake2b_hex(unsigned_bytes));

    std::string why;
    EXPECT_TRUE(verify(maker, archive, &why)) << why;
    sign(maker, archive);  // signing again replaces the comment
    // Signing again replaces the old comment, and the new one has the same length for the same key
    // and version, so the file size is unchanged.
    EXPECT_EQ(read_file(archive).size(), signed_bytes.size());
    EXPECT_TRUE(verify(maker, archive, &why)) << why;
}

TEST_F(release_test, a_flipped_byte_in_any_signed_region_is_rejected)
{
    make_release(archive);
    sign(maker, archive);
    const std::string good = read_file(archive);
    size_t end_record = end_record_offset(good);
    // The central directory's start offset is the 32-bit field 16 bytes into the end record.
    size_t directory = le32(good, end_record + 16);
    // The first local header sits at offset 0. Its 30 fixed bytes are followed by the name and the
    // extra field, whose lengths are at offsets 26 and 28, so this is where the first entry's data
    // begins.
    size_t first_data = 30 + le16(good, 26) + le16(good, 28);
    std::string comment = good.substr(end_record + 22);
    // The comment's first line is the untrusted comment, so the signature line begins after its
    // first newline.
    size_t signature_line = end_record + 22 + comment.find('\n') + 1;
    // "\ntrusted comment: " is 18 characters, so adding 18 lands on the first character of the
    // trusted comment's text.
    size_t trusted_line = end_record + 22 + comment.find("\ntrusted comment: ") + 18;  // its text
    // Searching back from size - 2 skips the comment's final newline, so this finds the start of
    // the last line, the signature over the trusted comment.
    size_t global_line = end_record + 22 + comment.rfind('\n', comment.size() - 2) + 1;
    struct {
        const char* region;
        size_t offset;
    } cases[] = {
        {"entry header", 14},  // the first entry's CRC
        {"entry data", first_data + 3},
        {"central directory", directory + 20},
        {"end record", end_record + 16},  // the directory offset
        {"end record entry count", end_record + 10},
        {"signature line", signature_line + 20},
        {"trusted comment", trusted_line + 2},
        {"comment signature line", global_line + 5},
    };
    // Each case starts again from the good bytes, so exactly one byte differs from the signed
    // file.
    for (const auto& c : cases) {
        write_file(archive, good);
        flip_byte(archive, (long long)c.offset);
        std::string why;
        EXPECT_FALSE(verify(maker, archive, &why)) << c.region;
        EXPECT_FALSE(why.empty()) << c.region;
    }
    // The good bytes must still verify, so each failure above came from its own flipped byte and
    // not from the rewriting.
    write_file(archive, good);
    EXPECT_TRUE(verify(maker, archive));
}

TEST_F(release_test, proof_while_downloading_holds_back_the_tail_of_large_archives)
{
    // Stored and incompressible: the archive is several times the held-back tail.
    std::string noise(300000, '\0');
    randombytes_buf(noise.data(), noise.size());
    make_zip(archive, {{"Vintrel.exe", noise}, {"data/readme.txt", "sample data\n"}});
    sign(maker, archive);
    const std::string good = read_file(archive);
    // A streamed proof cannot tell where the comment begins until it has seen the end, so it holds
    // back the largest possible end record: 22 fixed bytes plus a 65535-byte comment.
    const size_t tail = 22 + 65535;
    // The archive must be more than three tails long so that bytes are fed on through both
    // hold-back boundaries.
    ASSERT_GT(good.size(), 3 * tail);
    for (const std::vector<size_t>& pieces :
         std::vector<std::vector<size_t>>{{good.size()}, {1}, {65536}, {tail}, {tail + 1}, {2 * tail - 1, 3}}) {
        std::string why;
        EXPECT_TRUE(verify_streamed(maker, good, pieces, &why)) << pieces[0] << ": " << why;
    }
    // A flipped byte anywhere, on either side of each hold-back boundary, is found.
    for (size_t offset : {(size_t)40, good.size() - 2 * tail - 1, good.size() - 2 * tail, good.size() - tail - 1,
                          good.size() - tail, end_record_offset(good) - 1}) {
        std::string bad = good;
        bad[offset] ^= 0x01;
        std::string why;
        EXPECT_FALSE(verify_streamed(maker, bad, {65536}, &why)) << offset;
        // Every such flip leaves a well-formed signature, so the reason must be a mismatch of the
        // hashed archive and not a parse failure.
        EXPECT_NE(why.find("does not match"), std::string::npos) << offset << ": " << why;
    }
}

TEST_F(release_test, malformed_legacy_and_foreign_comments_are_refused)
{
    make_release(archive);
    sign(maker, archive);
    const std::string signature = archive_comment(archive);
    // The same signature marked as minisign's legacy (not prehashed) form.
    std::string legacy = signature;
    // The second comment line is the base64 signature. minisign's signature is 74 bytes: a 2-byte
    // algorithm, an 8-byte key id and a 64-byte signature.
    size_t line = legacy.find('\n') + 1;
    size_t line_end = legacy.find('\n', line);
    unsigned char raw[74];
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(raw, sizeof raw, legacy.data() + line, line_end - line, nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    // Lowering the algorithm's second letter turns minisign's prehashed "ED" into its legacy "Ed",
    // while the key id and signature bytes stay as they were.
    raw[1] = 'd';
    char encoded[120];
    sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    // Only the signature line is swapped, so the legacy form is refused for its algorithm alone.
    legacy.replace(line, line_end - line, encoded);

    struct {
        const char* name;
        std::string comment;
        const char* reason;
    } cases[] = {
        {"no comment", "", "no signature"},
        {"plain text", "Vintrel 1.4.2 release\n", "not four"},
        {"five lines", signature + "extra\n", "more than four lines"},
        {"binary", std::string("untrusted comment: \x01\x02\n", 22) + signature.substr(signature.find('\n') + 1),
         "not a minisign signature"},
        {"bad base64", "untrusted comment: x\nnot*base64\ntrusted comment: app:Vintrel version:1.4.2\nAAAA\n",
         "not base64"},
        {"legacy", legacy, "legacy"},
        {"carriage return in place of the final line end", signature.substr(0, signature.size() - 1) + "\r",
         "comment signature line is not base64"},
        {"changed trusted comment",
         std::string(signature).replace(signature.find("version:1.4.2"), 13, "version:1.4.2 x:y"), "does not verify"},
    };
    // Each case replaces the whole comment and checks that the reason text names the expected
    // fault.
    for (const auto& c : cases) {
        set_comment(archive, c.comment);
        std::string why;
        EXPECT_FALSE(verify(maker, archive, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    std::string crlf = signature;
    // Puts a CR before every LF. The step of 2 moves past the inserted CR and its LF, so each LF
    // is handled once and the loop ends.
    for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
    // A comment with CRLF line ends throughout must still verify.
    set_comment(archive, crlf);
    std::string why;
    EXPECT_TRUE(verify(maker, archive, &why)) << why;
}

TEST_F(release_test, damaged_and_odd_archives_are_refused_without_harm)
{
    make_release(archive);
    sign(maker, archive);
    const std::string good = read_file(archive);
    size_t end_record = end_record_offset(good);
    std::string spanned = good;
    // Offset 4 of the end record is the number of this disk; any value but 0 marks a spanned
    // archive.
    spanned[end_record + 4] = 1;  // disk number
    struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty", "", "not a zip archive"},
        {"short", "PK\x05\x06", "not a zip archive"},
        {"no end record", std::string(100000, 'z'), "no end of central directory"},
        {"bytes after the comment", good + "trailing", "no end of central directory"},
        {"cut short", good.substr(0, good.size() - 10), "no end of central directory"},
        {"cut before the end record", good.substr(0, end_record), "no end of central directory"},
        {"spanned", spanned, "spanned"},
    };
    for (const auto& c : cases) {
        write_file(archive, c.bytes);
        std::string why;
        EXPECT_FALSE(verify(maker, archive, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    std::string why;
    // A missing file is reported as unopenable; verify does not stream it because the path does
    // not exist.
    EXPECT_FALSE(verify(maker, dir / "missing.zip", &why));
    EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
}

TEST_F(release_test, trusted_comment_needs_app_and_version_once_and_allows_other_tokens)
{
    struct {
        const char* comment;
        bool accepted;
    } cases[] = {
        {"app:Vintrel version:1.4.2", true},
        {"timestamp:1700000000\tapp:Vintrel  version:1.4.2 channel:stable hashed", true},
        {"version:1.4.2 app:Vintrel", true},
        {"app:Vintrel", false},
        {"version:1.4.2", false},
        {"app:Vintrel version:1.4.2 version:1.4.2", false},
        {"app:Vintrel app:Vintrel version:1.4.2", false},
        {"app:Vintrel version:1.4", false},
        {"app:Vintrel version:1.4.2.0", false},
        {"app:Vintrel version:v1.4.2", false},
        {"app:Vintrel version:1.4.99999999999", false},
        {"app:Vintrel2 version:1.4.2", false},
        {"app:vintrel version:1.4.2", false},
        {"app:Vintrel version:1.4.3", false},
    };
    make_release(archive);
    // The same archive is signed again for each case, each time replacing the previous comment.
    for (const auto& c : cases) {
        char reason[RELEASE_REASON_BYTES];
        ASSERT_TRUE(release_sign_archive_with_comment(&maker.secret, c.comment, archive.c_str(), reason, sizeof reason))
            << reason;
        std::string why;
        EXPECT_EQ(verify(maker, archive, &why), c.accepted) << c.comment << ": " << why;
    }
}

// ---- Keys ------------------------------------------------------------------------------------------

TEST_F(release_test, keygen_writes_minisign_files_with_a_private_unencrypted_secret_key)
{
    struct stat info;
    ASSERT_EQ(stat(maker.secret_path.c_str(), &info), 0);
    // Only the owner may read or write the secret key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string secret = read_file(maker.secret_path);
    size_t line = secret.find('\n') + 1;
    std::string base64 = secret.substr(line, secret.find('\n', line) - line);
    // The second line of a minisign secret key file decodes to 158 bytes.
    unsigned char raw[158];
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(raw, sizeof raw, base64.data(), base64.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(length, 158u);
    // The first bytes are the signature algorithm, then the key-derivation algorithm, then the
    // checksum algorithm; zero bytes in the middle mean no key derivation, so the key is stored
    // unencrypted.
    EXPECT_EQ(std::string((char*)raw, 6), std::string("Ed\0\0B2", 6));  // no KDF: unencrypted

    char id[17];
    release_key_id_text(maker.public_key.key_id, id);
    // The public key file's first line must name the key by its 16-hex-digit id.
    EXPECT_EQ(read_file(maker.public_path).rfind(std::string("untrusted comment: minisign public key ") + id, 0), 0u);

    char reason[RELEASE_REASON_BYTES];
    // Key generation refuses when either file exists: here the public path does. The existing
    // secret must stay the same, and the new secret must not be written.
    EXPECT_FALSE(release_generate_key_pair(maker.public_path.c_str(), (dir / "other.key").c_str(), reason,
                                           sizeof reason));  // never overwrites
    EXPECT_EQ(read_file(maker.secret_path), secret);
    EXPECT_FALSE(path_exists(dir / "other.key"));

    // An encrypted key is refused with advice; a damaged one is noticed.
    release_secret_key key;
    std::string encrypted = secret;
    // Only the first four base64 characters change, which rewrites the algorithm header so that
    // the key reads as encrypted.
    encrypted.replace(line, 4, "RWRT");  // "Ed" "Sc"
    write_file(dir / "encrypted.key", encrypted);
    EXPECT_FALSE(release_read_secret_key_file((dir / "encrypted.key").c_str(), &key, reason, sizeof reason));
    EXPECT_NE(std::string(reason).find("encrypted"), std::string::npos) << reason;
    std::string damaged = secret;
    // One base64 character inside the key material is changed, always to a different letter, and
    // reading the key must fail.
    damaged[line + 100] = damaged[line + 100] == 'A' ? 'B' : 'A';
    write_file(dir / "damaged.key", damaged);
    EXPECT_FALSE(release_read_secret_key_file((dir / "damaged.key").c_str(), &key, reason, sizeof reason));
}

TEST(release_build_key, configure_made_development_key_matches_the_trusted_key)
{
    std::string secret_path = QUORVANE_DEV_SECRET_KEY;
    // An empty path means the build was configured with a maker's key and has no development key
    // to compare.
    if (secret_path.empty()) GTEST_SKIP() << "this build trusts a maker's key";
    struct stat info;
    ASSERT_EQ(stat(secret_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    release_secret_key secret;
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_read_secret_key_file(secret_path.c_str(), &secret, reason, sizeof reason)) << reason;
    release_public_key derived;
    release_public_key_of(&secret, &derived);
    release_public_key trusted;
    ASSERT_TRUE(release_decode_public_key(QUORVANE_UPDATE_PUBLIC_KEY, &trusted));
    // The public key derived from the development secret must equal, byte for byte, the key the
    // build trusts for updates.
    EXPECT_EQ(memcmp(&derived, &trusted, sizeof trusted), 0);
}

// ---- Interoperation with the stock minisign ---------------------------------------------------------

TEST_F(release_test, our_signature_verifies_with_minisign_on_the_archive_without_comment)
{
    // The interoperation tests run only where the minisign program is installed.
    if (!have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
    make_release(archive);
    sign(maker, archive);
    // The embedded comment is exactly a .minisig file's contents; clearing the comment then
    // restores the archive that was signed.
    write_file(dir / "release.zip.minisig", archive_comment(archive));
    set_comment(archive, "");
    EXPECT_EQ(run_command("minisign -V -q -p " + shell_quoted(maker.public_path) + " -m " + shell_quoted(archive)), 0);
    // Offset 40 lies in the first entry, so minisign must then refuse the changed archive.
    flip_byte(archive, 40);
    EXPECT_NE(run_command("minisign -V -q -p " + shell_quoted(maker.public_path) + " -m " + shell_quoted(archive) +
                          " 2>/dev/null"),
              0);
}

TEST_F(release_test, minisign_signature_is_accepted_after_embed_and_its_keys_work_with_ours)
{
    if (!have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
    make_release(archive);
    // Our secret key signs with minisign...
    ASSERT_EQ(run_command("minisign -S -s " + shell_quoted(maker.secret_path) + " -m " + shell_quoted(archive) +
                          " -t 'timestamp:1 app:Vintrel version:1.4.2' >/dev/null"),
              0);
    char reason[RELEASE_REASON_BYTES];
    // Embedding moves the detached .minisig into the archive comment; status 0 means it was
    // embedded.
    ASSERT_EQ(release_embed_signature(archive.c_str(), (archive + ".minisig").c_str(), reason, sizeof reason), 0)
        << reason;
    std::string why;
    EXPECT_TRUE(verify(maker, archive, &why)) << why;
    EXPECT_EQ(
        run_command(tool_command("verify " + shell_quoted(maker.public_path) + " 1.4.2 " + shell_quoted(archive)) +
                    " >/dev/null"),
        0);

    // ...and minisign's own unencrypted key signs with ours.
    std::string stock_public = dir / "stock.pub";
    std::string stock_secret = dir / "stock.key";
    // -W writes minisign's key without a password, the only kind our tool accepts, as the key test
    // shows.
    ASSERT_EQ(run_command("minisign -G -W -p " + shell_quoted(stock_public) + " -s " + shell_quoted(stock_secret) +
                          " >/dev/null"),
              0);
    ASSERT_EQ(run_command(tool_command("sign " + shell_quoted(stock_secret) + " 1.4.2 " + shell_quoted(archive)) +
                          " >/dev/null"),
              0);
    EXPECT_EQ(run_command(tool_command("verify " + shell_quoted(stock_public) + " 1.4.2 " + shell_quoted(archive)) +
                          " >/dev/null"),
              0);

    // The legacy format is refused at embedding.
    set_comment(archive, "");
    ASSERT_EQ(run_command("minisign -S -l -s " + shell_quoted(maker.secret_path) + " -m " + shell_quoted(archive) +
                          " -x " + shell_quoted(dir / "legacy.minisig") + " -t 'app:Vintrel version:1.4.2' >/dev/null"),
              0);
    // Status 1 separates a refused signature from the usage and file errors that give 2.
    EXPECT_EQ(release_embed_signature(archive.c_str(), (dir / "legacy.minisig").c_str(), reason, sizeof reason), 1);
    EXPECT_NE(std::string(reason).find("legacy"), std::string::npos) << reason;
}

// ---- The tool's exit statuses ------------------------------------------------------------------------

TEST_F(release_test, tool_exit_status_tells_success_failure_and_usage)
{
    // The statuses are 0 for success, 1 when a check or network request fails, and 2 for bad usage
    // or local input the tool cannot use.
    make_release(archive);
    write_file(dir / "not-a-zip", "plain text");
    write_file(dir / "bad.minisig", "untrusted comment: x\nnonsense\n");
    std::string pub = shell_quoted(maker.public_path);
    std::string key = shell_quoted(maker.secret_path);
    std::string zip = shell_quoted(archive);
    struct {
        std::string arguments;
        int status;
    } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"sign " + key + " 1.4 " + zip, 2},
        {"sign " + shell_quoted(dir / "missing.key") + " 1.4.2 " + zip, 2},
        {"sign " + key + " 1.4.2 " + shell_quoted(dir / "not-a-zip"), 2},
        {"verify " + pub + " 1.4.2 " + zip, 1},  // not signed yet
        {"sign " + key + " 1.4.2 " + zip, 0},
        {"verify " + pub + " 1.4.2 " + zip, 0},
        {"verify " + pub + " 1.4.3 " + zip, 1},
        {"verify " + pub + " 1.4.2 " + shell_quoted(dir / "missing.zip"), 2},
        {"verify " + pub + " 1.4.2", 2},
        {"keygen " + pub + " " + shell_quoted(dir / "new.key"), 2},  // exists
        {"embed " + zip + " " + shell_quoted(dir / "bad.minisig"), 1},
        {"embed " + zip + " " + shell_quoted(dir / "missing.minisig"), 2},
        {"serve --dir " + shell_quoted(dir / "missing"), 2},
        {"serve --dir " + shell_quoted(dir.path) + " --listen nowhere", 2},
        {"fetch http://127.0.0.1:" + std::to_string(unused_port()) + "/api/get_version " + shell_quoted(dir / "out"),
         1},
        {"fetch 127.0.0.1:8080/api/get_version out", 2},  // a URL names its scheme
        {"fetch ftp://127.0.0.1/api/get_version out", 2},
        {"fetch http://127.0.0.1:0x/api/get_version " + shell_quoted(dir / "out"), 1},
        {"fetch http://[::1/api/get_version " + shell_quoted(dir / "out"), 1},
        {"fetch http://no-such-host.invalid/api/get_version " + shell_quoted(dir / "out"), 1},
        {"fetch http://127.0.0.1/api/get_version", 2},
        {"serve --dir " + shell_quoted(dir.path) + " --listen 127.0.0.1", 2},  // a listener needs its port
        {"extract " + shell_quoted(dir / "not-a-zip") + " " + shell_quoted(dir / "x"), 1},
        {"extract " + zip + " " + shell_quoted(dir / "unpacked"), 0},
        {"check extra", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_command(tool_command(c.arguments) + " >/dev/null 2>&1"), c.status) << c.arguments;
    }
    // The extract case above wrote its entries under unpacked.
    EXPECT_EQ(read_file(dir / "unpacked/data/readme.txt"), "sample data\n");
    // extract lists each unpacked entry on standard output, one path a line.
    EXPECT_EQ(run_command(tool_command("extract " + zip + " " + shell_quoted(dir / "listed")) + " >" +
                          shell_quoted(dir / "listed.txt") + " 2>/dev/null"),
              0);
    const std::string listed = read_file(dir / "listed.txt");
    EXPECT_NE(listed.find("listed/data/readme.txt\n"), std::string::npos) << listed;
    // No listed line may end in " 0"; each line holds only a path.
    EXPECT_EQ(listed.find(" 0\n"), std::string::npos) << listed;
}

TEST_F(release_test, an_archive_without_files_is_refused_before_anything_is_signed_or_embedded)
{
    // libzip writes no archive without entries: the end record alone is one.
    write_file(dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    int error = 0;
    zip_t* folders = zip_open((dir / "folders.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(folders, nullptr);
    // An archive holding only a folder entry also counts as holding no files.
    ASSERT_GE(zip_dir_add(folders, "data/", 0), 0);
    ASSERT_EQ(zip_close(folders), 0);
    write_file(dir / "any.minisig", "untrusted comment: x\nnonsense\n");
    for (const char* name : {"empty.zip", "folders.zip"}) {
        SCOPED_TRACE(name);
        // The bytes are kept so the archive can be compared after each refused command.
        const std::string zip = dir / name, before = read_file(zip);
        const struct {
            std::string arguments;
            int status;
        } cases[] = {
            {"sign " + shell_quoted(maker.secret_path) + " 2.0.0 " + shell_quoted(zip), 2},
            {"embed " + shell_quoted(zip) + " " + shell_quoted(dir / "any.minisig"), 1},
        };
        for (const auto& c : cases) {
            // sign refuses with 2 and embed with 1; both print the same message about the empty
            // release.
            EXPECT_EQ(run_command(tool_command(c.arguments) + " >" + shell_quoted(dir / "out.txt") + " 2>&1"), c.status)
                << c.arguments;
            std::string said = read_file(dir / "out.txt");
            EXPECT_NE(said.find(zip + " holds no files; the launcher refuses such a release"), std::string::npos)
                << said;
            // Neither command may write to the archive before refusing it.
            EXPECT_EQ(read_file(zip), before) << "the archive was changed";
        }
    }
}

TEST_F(release_test, check_and_update_finish_an_interrupted_install_before_reading_the_installed_version)
{
    // check and update each get their own folder holding an interrupted install.
    for (const char* command : {"check", "update"}) {
        SCOPED_TRACE(command);
        const std::string client = dir / command;
        // The unused port guarantees no server answers, so the command fails with 1 after its
        // local work.
        write_interrupted_install(client);
        // No server: the command fails, but only after the install was finished.
        std::string environment = "cd " + shell_quoted(client) +
                                  " && QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(unused_port()) + " ";
        EXPECT_EQ(run_command(environment + tool_command(command) + " >out.txt 2>log.txt"), 1);
        // The output names 2.0.0, so the journal was finished before the installed version was
        // read.
        EXPECT_NE(read_file(client + "/out.txt").find("installed version: 2.0.0"), std::string::npos)
            << read_file(client + "/out.txt") << read_file(client + "/log.txt");
        // The new program is in place and the user's settings are kept.
        EXPECT_EQ(read_file(client + "/rundata/Vintrel.exe"), "new program");
        EXPECT_EQ(read_file(client + "/rundata/user.cfg"), "the user's settings");
        EXPECT_EQ(read_file(client + "/ddata/current_version.json"), "{\"version\":\"2.0.0\"}");
        // The journal, the set-aside files and the staging folder are all removed once the install
        // has been finished.
        for (const char* gone : {"ddata/install.journal", "ddata/replaced", "ddata/staging"})
            EXPECT_FALSE(path_exists(client + "/" + gone)) << gone;
    }
}

// ---- Server names ------------------------------------------------------------------------------

// Publishes 1.4.2 into site with the build's development key, which the tool
// trusts; false when the build has none (it trusts a maker's key).
bool publish_with_dev_key(const std::string& site)
{
    // An empty development key path means the tool trusts a maker's key, so a release signed here
    // could not be installed.
    const std::string dev_key = QUORVANE_DEV_SECRET_KEY;
    if (dev_key.empty()) return false;
    // The source zip is written beside the site folder, so publishing does not add it to the site.
    std::string source = site + "-source.zip";
    make_release(source);
    return run_command(tool_command("publish " + shell_quoted(dev_key) + " " + shell_quoted(source) + " 1.4.2 " +
                                    shell_quoted(site)) +
                       " >/dev/null") == 0;
}

// A journal that names a file outside rundata is damaged: check takes none of
// it, keeps failing with the way out until update has put the release back
// whole (the same version as installed), and then passes.
TEST_F(release_test, a_damaged_journal_makes_check_fail_until_update_puts_the_release_back)
{
    if (std::string(QUORVANE_DEV_SECRET_KEY).empty()) GTEST_SKIP() << "no development key to publish with";
    const std::string site = dir / "site";
    ASSERT_TRUE(publish_with_dev_key(site));
    test_server server(site);
    const std::string client = dir / "client";
    std::filesystem::create_directories(client);
    const std::string environment =
        "cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(server.port) + " ";
    auto run = [&](const char* command) {
        return run_command(environment + tool_command(command) + " >out.txt 2>log.txt");
    };
    // A first update installs 1.4.2, so rundata holds a whole release that the damage below can
    // break.
    ASSERT_EQ(run("update"), 0) << read_file(client + "/log.txt");
    write_file(client + "/sentinel.txt", "sentinel");
    std::filesystem::create_directories(client + "/ddata/replaced");
    // readme.txt is moved aside as the journal's first step describes, so a real install would
    // bring it back.
    std::filesystem::rename(client + "/rundata/data/readme.txt", client + "/ddata/replaced/1");
    // The second step names a path that leaves rundata through "..", which makes the whole journal
    // damaged.
    write_file(client + "/ddata/install.journal",
               "quorvane install journal 1\nrelease 1.4.2\n"
               "step aside rundata/data/readme.txt\nstep aside rundata/../sentinel.txt\nend 2\ndone 1\n");

    // check runs twice to show it changes nothing: the sentinel outside rundata stays, and
    // readme.txt stays set aside.
    for (int run_number = 1; run_number <= 2; run_number++) {
        SCOPED_TRACE("check " + std::to_string(run_number));
        EXPECT_EQ(run("check"), 1);
        const std::string said = read_file(client + "/log.txt");
        EXPECT_NE(said.find("quorvane-release: the installation is damaged: ddata/install.journal is damaged (step 2 "
                            "(aside) names rundata/../sentinel.txt"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("'quorvane-release update' (or Update in the launcher) puts the release back whole"),
                  std::string::npos)
            << said;
        EXPECT_EQ(read_file(client + "/sentinel.txt"), "sentinel");
        EXPECT_FALSE(path_exists(client + "/rundata/data/readme.txt"));
    }
    // update reinstalls the same version from the server and clears the damage, after which check
    // passes.
    EXPECT_EQ(run("update"), 0) << read_file(client + "/log.txt");
    EXPECT_NE(read_file(client + "/out.txt").find("installed version: 1.4.2"), std::string::npos);
    EXPECT_EQ(read_file(client + "/rundata/data/readme.txt"), "sample data\n");
    EXPECT_EQ(read_file(client + "/sentinel.txt"), "sentinel");
    EXPECT_EQ(run("check"), 0) << read_file(client + "/log.txt");
}

// A client folder whose installation a rollout of percent of version does
// not reach: its trust file (the development key, an identifier found by counting).
void trust_unreached(const std::string& client, const char* version, int percent)
{
    release_secret_key secret;
    release_public_key key;
    char reason[RELEASE_REASON_BYTES];
    // The key must match the one the tool trusts, or the saved trust file would not be accepted.
    ASSERT_TRUE(release_read_secret_key_file(QUORVANE_DEV_SECRET_KEY, &secret, reason, sizeof reason)) << reason;
    release_public_key_of(&secret, &key);
    version_record v;
    ASSERT_TRUE(version_parse(version, &v));
    trust_state trust;
    trust_init(&trust, &key);
    // The id starts at zero and is counted upward in its first two bytes until the rollout no
    // longer offers version to it.
    memset(trust.id, 0, sizeof trust.id);
    // The loop ends at the first id not offered, or after 65535 tries; the assertion below rejects
    // the case where none was found.
    for (int i = 1; i < 65536 && rollout_offered(trust.id, v, percent); i++) {
        trust.id[0] = (unsigned char)i;
        trust.id[1] = (unsigned char)(i >> 8);
    }
    ASSERT_FALSE(rollout_offered(trust.id, v, percent));
    std::filesystem::create_directories(client + "/ddata");
    ASSERT_TRUE(trust_save((client + "/ddata/trust").c_str(), &trust, reason, sizeof reason)) << reason;
}

// update honours the staged rollout as the window does, --force installs past
// it, and check says when the rollout is why nothing is offered; nothing
// installed gets the release at any rollout.
TEST_F(release_test, update_honours_the_rollout_and_force_installs_past_it)
{
    const std::string dev_key = QUORVANE_DEV_SECRET_KEY;
    if (dev_key.empty()) GTEST_SKIP() << "no development key to publish with";
    const std::string site = dir / "site";
    const std::string source = dir / "source.zip";
    make_release(source);
    auto publish = [&](const char* version, int rollout) {
        return run_command(tool_command("publish " + shell_quoted(dev_key) + " " + shell_quoted(source) + " " +
                                        version + " " + shell_quoted(site) + " --rollout " + std::to_string(rollout)) +
                           " >/dev/null");
    };
    // 1.0.0 at a full rollout lets the installed client take its first release.
    ASSERT_EQ(publish("1.0.0", 100), 0);
    test_server server(site);
    const std::string installed = dir / "installed";
    const std::string fresh = dir / "fresh";
    // Both clients get an id that a 10 % rollout of 1.2.0 does not reach. Only "installed" is
    // given 1.0.0 before 1.2.0 is published.
    trust_unreached(installed, "1.2.0", 10);
    trust_unreached(fresh, "1.2.0", 10);
    auto run = [&](const std::string& client, const char* command) {
        return run_command("cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=127.0.0.1:" +
                           std::to_string(server.port) + " " + tool_command(command) + " >out.txt 2>log.txt");
    };
    ASSERT_EQ(run(installed, "update"), 0) << read_file(installed + "/log.txt");
    ASSERT_EQ(read_file(installed + "/ddata/current_version.json"), "{\"version\":\"1.0.0\"}");
    ASSERT_EQ(publish("1.2.0", 10), 0);

    const std::string withheld = "withheld: 10 % rollout has not reached this installation\n";
    // A withheld release is not a failure, so check exits 0 and names the rollout below the
    // versions.
    EXPECT_EQ(run(installed, "check"), 0) << read_file(installed + "/log.txt");
    std::string out = read_file(installed + "/out.txt");
    EXPECT_NE(out.find("latest version: 1.2.0\ninstalled version: 1.0.0\n" + withheld), std::string::npos) << out;

    EXPECT_EQ(run(installed, "update"), 0) << "a withheld update is no failure: " << read_file(installed + "/log.txt");
    out = read_file(installed + "/out.txt");
    EXPECT_NE(out.find("update: withheld, not installed (--force installs it)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(withheld), std::string::npos) << out;
    // The withheld update left the installed version at 1.0.0.
    EXPECT_EQ(read_file(installed + "/ddata/current_version.json"), "{\"version\":\"1.0.0\"}");

    // Nothing installed: the same rollout gives it the release, and check says nothing of a rollout.
    EXPECT_EQ(run(fresh, "check"), 0) << read_file(fresh + "/log.txt");
    out = read_file(fresh + "/out.txt");
    EXPECT_EQ(out.find("withheld"), std::string::npos) << out;
    EXPECT_EQ(run(fresh, "update"), 0) << read_file(fresh + "/log.txt");
    EXPECT_NE(read_file(fresh + "/out.txt").find("update: installed\n"), std::string::npos);
    EXPECT_EQ(read_file(fresh + "/ddata/current_version.json"), "{\"version\":\"1.2.0\"}");

    // --force installs past the rollout, and --lock-wait 5 lets the command wait for the install
    // lock instead of failing at once.
    EXPECT_EQ(run(installed, "update --lock-wait 5 --force"), 0) << read_file(installed + "/log.txt");
    out = read_file(installed + "/out.txt");
    EXPECT_NE(out.find("update: installed\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(installed + "/ddata/current_version.json"), "{\"version\":\"1.2.0\"}");
    EXPECT_EQ(run(installed, "check"), 0);
    // Once installed, check no longer reports the release as withheld.
    EXPECT_EQ(read_file(installed + "/out.txt").find("withheld"), std::string::npos);
}

TEST_F(release_test, fetch_takes_a_url_and_check_a_server_name)
{
    if (std::string(QUORVANE_DEV_SECRET_KEY).empty()) GTEST_SKIP() << "no development key to publish with";
    ASSERT_TRUE(publish_with_dev_key(dir.path));
    test_server server(dir.path);
    // The server is named "localhost", so the tool must resolve a host name and not only a numeric
    // address.
    std::string at = "localhost:" + std::to_string(server.port);
    std::string client = dir / "client";
    std::filesystem::create_directories(client);
    EXPECT_EQ(run_command("cd " + shell_quoted(client) + " && " +
                          tool_command("fetch http://" + at + "/api/get_version fetched.json") +
                          " >fetch.txt 2>fetch.log"),
              0)
        << read_file(client + "/fetch.log");
    // fetch writes exactly the body the server stores.
    EXPECT_EQ(read_file(client + "/fetched.json"), read_file(dir / "api/get_version"));

    std::string environment = "cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=" + at + " ";
    EXPECT_EQ(run_command(environment + tool_command("check") + " >check.txt 2>check.log"), 0)
        << read_file(client + "/check.log");
    std::string shown = read_file(client + "/check.txt");
    EXPECT_NE(shown.find("update server http://" + at + ": online"), std::string::npos) << shown;
    EXPECT_NE(shown.find("latest version: 1.4.2"), std::string::npos) << shown;

    // A server that answers, but not with the record, is not online; check says why.
    environment = "cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=http://" + at + "/elsewhere ";
    EXPECT_EQ(run_command(environment + tool_command("check") + " >check.txt 2>check.log"), 1);
    shown = read_file(client + "/check.txt");
    EXPECT_NE(shown.find("update server http://" + at + "/elsewhere: Update server answered 404 Not Found"),
              std::string::npos)
        << shown;
    // The 404 is logged once on standard error, not once per attempt or per layer.
    EXPECT_EQ(count_lines_with(read_file(client + "/check.log"), "quorvane-release: Update server answered 404"), 1);
}

// A loopback server that answers every request with one reply and keeps each
// request's head (up to the blank line), for the headers the tool sends.
struct recording_server {
    // The listener is left at -1 and port at 0 when setting up fails.
    int listener = -1;
    int port = 0;
    std::string reply;
    std::vector<std::string> requests;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit recording_server(const std::string& body)
    {
        // The reply is built once, with Content-Length and Connection: close, and sent unchanged
        // to every request.
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address is zeroed, so its port is 0 and the kernel picks a free one; getsockname
        // reads back which.
        socklen_t length = sizeof address;
        if (bind(listener, (sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
            getsockname(listener, (sockaddr*)&address, &length) != 0)
            return;
        port = ntohs(address.sin_port);
        // The thread starts last, after every member including guard has been constructed.
        thread = std::thread([this] { serve(); });
    }
    void serve()
    {
        while (!stop.load()) {
            pollfd waiting = {listener, POLLIN, 0};
            // Waiting at most 50 ms for a connection lets the loop see stop soon after the
            // destructor sets it.
            if (poll(&waiting, 1, 50) <= 0) continue;
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            timeval limit = {5, 0};
            // The 5-second receive time-out keeps a client that sends nothing from blocking the
            // single serving thread for good.
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[4096];
            ssize_t got;
            // Reads until the blank line that ends the head, or until the peer closes or the
            // time-out expires; a body is not read.
            while (head.find("\r\n\r\n") == std::string::npos && (got = recv(connection, buffer, sizeof buffer, 0)) > 0)
                head.append(buffer, (size_t)got);
            {
                // requests is shared with taken(), which runs on the test thread.
                std::lock_guard<std::mutex> hold(guard);
                requests.push_back(head);
            }
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(connection);
        }
    }
    // Hands over the requests recorded so far and leaves the list empty, so each command's
    // requests are checked apart from the others.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(guard);
        std::vector<std::string> all;
        all.swap(requests);
        return all;
    }
    ~recording_server()
    {
        // Stop is set and the thread joined before the listener is closed, so the loop never polls
        // a closed descriptor.
        stop.store(true);
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
    // Declared after thread, but serve only runs after the constructor has finished, and the
    // destructor joins before any member is destroyed.
    std::mutex guard;
};

// A request header's value ("" when the request has none).
std::string header_value(const std::string& request, const std::string& name)
{
    // The key starts with CRLF, so the request line never matches, and the name must match its
    // case as written.
    const std::string key = "\r\n" + name + ": ";
    size_t at = request.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // The value runs to the end of its line; a head without a CRLF after the value would give the
    // rest of the head.
    return request.substr(at, request.find("\r\n", at) - at);
}

// Every request of the tool names the tool as check does, and none asks for a
// compressed body: the server's log counts each for what it is, and a file
// fetched is the bytes the server stores.
TEST_F(release_test, every_request_of_the_tool_names_it_and_asks_for_no_compression)
{
    recording_server server("{\"version\":\"1.4.2\"}");
    ASSERT_NE(server.port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(server.port);
    std::string client = dir / "client";
    std::filesystem::create_directories(client);
    // The adjacent string literals join into the agent prefix, which ends at the opening
    // parenthesis.
    const std::string agent = "QuorvaneRelease/" QUORVANE_VERSION " (";
    // Both check forms and a fetch must send the same agent, so requests of every kind are
    // recorded.
    for (const std::string& command : {std::string("check --lock-wait 0"), std::string("check --insecure-unsigned"),
                                       "fetch http://" + at + "/api/get_version fetched.json"}) {
        SCOPED_TRACE(command);
        run_command("cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=" + at + " QUORVANE_CHANNEL=beta " +
                    tool_command(command) + " >out.txt 2>err.txt");
        const std::vector<std::string> requests = server.taken();
        ASSERT_FALSE(requests.empty()) << read_file(client + "/err.txt");
        for (const std::string& request : requests) {
            const std::string sent = header_value(request, "User-Agent");
            EXPECT_EQ(sent.rfind(agent, 0), 0u) << request;
            // The agent ends with the app name, version 0.0.0 for a client with nothing installed,
            // and the channel from QUORVANE_CHANNEL.
            EXPECT_NE(sent.find(") Vintrel/0.0.0 beta"), std::string::npos) << request;
            // The tool sends no Accept-Encoding header at all, so the body is never compressed.
            EXPECT_EQ(header_value(request, "Accept-Encoding"), "") << request;
        }
    }
    // The recorded server answers every request with the record, so fetch stored exactly those
    // bytes.
    EXPECT_EQ(read_file(client + "/fetched.json"), "{\"version\":\"1.4.2\"}");
}

// The log on standard error keeps INFO and up unless QUORVANE_LOG_LEVEL says
// otherwise: a maker reads the tool's messages, warnings and errors, and asks
// for the steps of each request when a support case needs them.
TEST_F(release_test, the_log_keeps_info_and_up_unless_quorvane_log_level_asks_for_more)
{
    std::string client = dir / "client";
    std::filesystem::create_directories(client);
    struct {
        const char* level;  // QUORVANE_LOG_LEVEL, "" for none
        bool traces;        // TRACE lines on standard error
        bool warns;         // WARN lines
    } cases[] = {
        {"", false, true},
        {"trace", true, true},
        {"error", false, false},
    };
    // No server listens on an unused port, so each run fails to connect and logs a warning and an
    // error.
    const std::string server = "QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(unused_port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // An empty level adds nothing to the command, and env -u below also removes any value
        // inherited from the test's environment.
        const std::string level = c.level[0] != '\0' ? std::string(" QUORVANE_LOG_LEVEL=") + c.level : "";
        EXPECT_EQ(run_command("cd " + shell_quoted(client) + " && env -u QUORVANE_LOG_LEVEL " + server + level + " " +
                              tool_command("check --lock-wait 0") + " >out.txt 2>err.txt"),
                  1);
        const std::string log = read_file(client + "/err.txt");
        EXPECT_EQ(count_lines_with(log, " TRACE ") > 0, c.traces) << log;
        if (!c.traces) {
            // Without TRACE there must be no DEBUG either, since the default is INFO and up.
            EXPECT_EQ(count_lines_with(log, " DEBUG "), 0) << log;
        }
        // The error level hides warnings, which the default and trace levels both show.
        EXPECT_EQ(count_lines_with(log, " WARN ") > 0, c.warns) << log;
        // The tool's own message about the failure stays whatever the level.
        EXPECT_EQ(count_lines_with(log, "quorvane-release: Could not connect"), 1) << log;
    }
}

// A server of the older kind answers the unsigned {"version":"x.y.z"}: check
// refuses it and says why; check --insecure-unsigned only prints its version.
TEST_F(release_test, unsigned_record_is_refused_by_check_and_only_printed_by_insecure_unsigned)
{
    std::string client = dir / "client";
    std::filesystem::create_directories(client);
    struct {
        const char* record;
        int insecure_status;
        const char* shown;
    } cases[] = {
        {"{\"version\":\"1.4.2\"}", 0, "not act on it): 1.4.2"},
        {"\xEF\xBB\xBF{ \"notes\": \"x\", \"version\": \"1.5.0-beta.1\" }\n", 0, "not act on it): 1.5.0-beta.1"},
        {"{\"version\":\"v1.4.2\"}", 1, "drop the leading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // Each case is the record served at /api/get_version from version.json, by a new server
        // started over the same directory.
        write_file(dir / "version.json", c.record);
        test_server server(dir.path);
        std::string environment =
            "cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(server.port) + " ";
        // check exits 1 for every unsigned record, including those whose versions are valid.
        EXPECT_EQ(run_command(environment + tool_command("check") + " >check.txt 2>check.log"), 1);
        EXPECT_NE(read_file(client + "/check.txt").find(": Update information not signed"), std::string::npos)
            << read_file(client + "/check.txt");
        // No version is known from a refused record: the reason stands where the version would.
        EXPECT_NE(read_file(client + "/check.txt").find("latest version: unknown (Update information not signed)"),
                  std::string::npos)
            << read_file(client + "/check.txt");
        // A refused record is not stored in ddata.
        EXPECT_FALSE(path_exists(client + "/ddata/version.json"));
        // --insecure-unsigned prints a valid version with a warning not to act on it, and exits 1
        // with advice for a version written with a leading v.
        EXPECT_EQ(run_command(environment + tool_command("check --insecure-unsigned") + " >out.txt 2>err.txt"),
                  c.insecure_status);
        EXPECT_NE((read_file(client + "/out.txt") + read_file(client + "/err.txt")).find(c.shown), std::string::npos)
            << read_file(client + "/out.txt") << read_file(client + "/err.txt");
    }
}

// ---- The reference server --------------------------------------------------------------------------------

TEST_F(release_test, server_answers_the_two_paths_and_404_or_400_otherwise)
{
    write_file(dir / "version.json", "{\"version\":\"1.4.2\"}");
    make_release(archive);
    test_server server(dir.path);
    // The reply keeps the HTTP/1.0 of the request.
    std::string version_reply = http_exchange(server.port, "GET /api/get_version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(version_reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << version_reply;
    // 19 is the length of the record body {"version":"1.4.2"}.
    EXPECT_NE(version_reply.find("Content-Length: 19\r\n"), std::string::npos);
    EXPECT_EQ(version_reply.substr(version_reply.find("\r\n\r\n") + 4), "{\"version\":\"1.4.2\"}");
    EXPECT_GT(version_reply.find("\r\n\r\n"), 64u);  // simple clients read the status line apart

    // A request without a Host header is answered too, with the stored archive as the body.
    std::string file_reply = http_exchange(server.port, "GET /api/get_file HTTP/1.0\r\n\r\n");
    EXPECT_EQ(file_reply.substr(file_reply.find("\r\n\r\n") + 4), read_file(archive));

    struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {"GET /version.json HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {"GET /api/get_version?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {"POST /api/get_file HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {"GET /api/../version.json HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {"nonsense\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        std::string reply = http_exchange(server.port, c.request);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.request << " -> " << reply;
    }
    // A 20000-byte header line must be refused with 400 instead of being read in whole.
    std::string huge = "GET /api/get_version HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
    EXPECT_EQ(http_exchange(server.port, huge).rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);

    // With version.json gone, the version path gives 404.
    remove((dir / "version.json").c_str());
    EXPECT_EQ(http_exchange(server.port, "GET /api/get_version HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
}

TEST_F(release_test, server_handles_many_connections_and_outlasts_a_silent_client)
{
    write_file(dir / "version.json", "{\"version\":\"1.4.2\"}");
    test_server server(dir.path);
    int answered = 0;
    // 300 requests one after another, each on a new connection, must all receive the whole record.
    for (int i = 0; i < 300; i++) {
        std::string reply = http_exchange(server.port, "GET /api/get_version HTTP/1.0\r\n\r\n");
        if (reply.size() > 19 && reply.compare(reply.size() - 19, 19, "{\"version\":\"1.4.2\"}") == 0) answered++;
    }
    EXPECT_EQ(answered, 300);

    // A client that connects and says nothing is dropped after the read time-out.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)server.port);
    ASSERT_EQ(connect(silent, (sockaddr*)&address, sizeof address), 0);
    auto start = std::chrono::steady_clock::now();
    std::string reply = http_exchange(server.port, "GET /api/get_version HTTP/1.0\r\n\r\n");
    auto waited = std::chrono::steady_clock::now() - start;
    close(silent);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u);
    // The reply must come within the server's read time-out plus 3 seconds of slack.
    EXPECT_LT(waited, std::chrono::seconds(RELEASE_SERVER_READ_TIMEOUT_MS / 1000 + 3));
}

TEST_F(release_test, serve_command_ends_cleanly_on_sigterm_and_sigint)
{
    write_file(dir / "version.json", "{\"version\":\"1.4.2\"}");
    for (int signal_number : {SIGTERM, SIGINT}) {
        // Each signal gets a new server on a new port.
        int port = unused_port();
        pid_t pid = spawn({tool, "serve", "--dir", dir.path, "--listen", "127.0.0.1:" + std::to_string(port)},
                          dir / "serve.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_port(port, 5)) << read_file(dir / "serve.log");
        EXPECT_NE(http_exchange(port, "GET /api/get_version HTTP/1.0\r\n\r\n").find("{\"version\":\"1.4.2\"}"),
                  std::string::npos);
        kill(pid, signal_number);
        // Exit status 0 within 3 seconds shows the signal ended the server in order and not by a
        // crash.
        EXPECT_EQ(wait_exit(pid, 3), 0) << read_file(dir / "serve.log");
        // The access log line carries the request, the status and the 19 body bytes, once for the
        // single request.
        EXPECT_EQ(count_lines_with(read_file(dir / "serve.log"), "\"GET /api/get_version HTTP/1.0\" 200 19"), 1);
    }
}

// ---- nginx with deploy/nginx ---------------------------------------------------------------------------------

std::string replace_once(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    // A configuration that no longer contains the expected text throws, so the test fails instead
    // of starting nginx with the stock settings.
    if (at == std::string::npos) throw std::runtime_error("not in the site configuration: " + from);
    return text.replace(at, from.size(), to);
}

TEST_F(release_test, tool_checks_and_updates_against_nginx_serving_the_deploy_configuration)
{
    if (!have_program("nginx")) GTEST_SKIP() << "nginx is not installed";
    std::string dev_key = QUORVANE_DEV_SECRET_KEY;
    std::string release = dir / "release";
    std::string prefix = dir / "nginx";
    std::string client = dir / "client";
    // The temp folder must exist before nginx starts, since the configuration below points nginx's
    // temporary paths into it.
    for (const auto& path : {release, prefix + "/tmp", client}) std::filesystem::create_directories(path);
    if (dev_key.empty()) GTEST_SKIP() << "no development key to publish with";
    ASSERT_TRUE(publish_with_dev_key(release));

    std::string deploy = std::string(QUORVANE_SOURCE_DIR) + "/deploy/nginx";
    pid_t pid = -1;
    int port = 0;
    // A chosen port may be taken before nginx binds it, so up to three ports are tried.
    for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
        port = unused_port();
        std::string site = read_file(deploy + "/vintrel-release.conf");
        // The deploy configuration is rewritten to listen on loopback at the chosen port, to serve
        // the published release, and to include the locations file from the source tree.
        site = replace_once(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
        site = replace_once(site, "root /srv/vintrel-release;", "root " + release + ";");
        site = replace_once(site, "/etc/nginx/snippets/vintrel-release-locations.conf",
                            deploy + "/vintrel-release-locations.conf");
        std::string t = prefix + "/tmp/";
        // nginx stays in the foreground with one process, so the spawned pid is the server itself;
        // its pid file, logs and temporary paths all stay under the prefix.
        write_file(prefix + "/nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + prefix +
                                               "/nginx.pid;\n"
                                               "error_log " +
                                               prefix +
                                               "/error.log;\nevents { worker_connections 64; }\n"
                                               "http {\n  access_log " +
                                               prefix +
                                               "/access.log;\n"
                                               "  client_body_temp_path " +
                                               t + "body;\n  proxy_temp_path " + t +
                                               "proxy;\n"
                                               "  fastcgi_temp_path " +
                                               t + "fastcgi;\n  uwsgi_temp_path " + t +
                                               "uwsgi;\n"
                                               "  scgi_temp_path " +
                                               t + "scgi;\n" + site + "}\n");
        pid = spawn({"nginx", "-e", prefix + "/error.log", "-p", prefix, "-c", prefix + "/nginx.conf"},
                    prefix + "/stdout.log");
        // nginx that started but is not listening within 5 seconds is killed and reaped, and the
        // next attempt tries another port.
        if (pid > 0 && !wait_for_port(port, 5)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ASSERT_GT(pid, 0) << read_file(prefix + "/error.log");

    std::string environment =
        "cd " + shell_quoted(client) + " && QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(port) + " ";
    EXPECT_EQ(run_command(environment + tool_command("check") + " >check.txt 2>check.log"), 0)
        << read_file(client + "/check.log");
    EXPECT_NE(read_file(client + "/check.txt").find("latest version: 1.4.2"), std::string::npos);
    // check stores the record it fetched, which must equal the published api/get_version.
    EXPECT_EQ(read_file(client + "/ddata/version.json"), read_file(release + "/api/get_version"));
    std::string not_found = http_exchange(port, "GET /version.json HTTP/1.0\r\n\r\n");
    // The deploy configuration serves only the api paths, so the bare file name must give 404.
    EXPECT_NE(not_found.find("404"), std::string::npos) << not_found;

    if (!dev_key.empty()) {
        EXPECT_EQ(run_command(environment + tool_command("update") + " >update.txt 2>update.log"), 0)
            << read_file(client + "/update.log");
        EXPECT_EQ(read_file(client + "/ddata/current_version.json"), "{\"version\":\"1.4.2\"}");
        // update keeps the downloaded archive as ddata/out.zip, byte for byte the published
        // api/get_file.
        EXPECT_EQ(read_file(client + "/ddata/out.zip"), read_file(release + "/api/get_file"));
        EXPECT_EQ(read_file(client + "/rundata/data/readme.txt"), "sample data\n");
    }
    // SIGTERM stops nginx, and any normal exit within 5 seconds is accepted.
    kill(pid, SIGTERM);
    EXPECT_GE(wait_exit(pid, 5), 0);
}

}  // namespace
