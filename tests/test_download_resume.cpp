// A broken download that goes on later, below the transport: the record of a
// partial archive in ddata (what load keeps, what it throws away, and that a
// save survives as a whole), and the archive's hash on its own thread, which
// must give libsodium's BLAKE2b-512 of the same bytes however they are cut,
// restore itself from a partial file, and prove a signed release as the proof
// of a whole file does. Portable: the same cases run under Wine.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "partial_download.h"
#include "release_fixtures.h"
#include "stream_hash.h"
#include "test_support.h"

namespace {

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = (char)(generator() & 0xff);
    return bytes;
}

std::string hex(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string sodium_blake2b(const std::string& bytes)
{
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, (const unsigned char*)bytes.data(), bytes.size(), nullptr, 0);
    return hex(digest, sizeof digest);
}

// ---- The partial download's record ----------------------------------------------------------

partial_download wanted_download(const std::string& data)
{
    partial_download d{};
    snprintf(d.url, sizeof d.url, "%s", "https://updates.example.com/releases/Vintrel-1.4.3.zip");
    d.size = (long long)data.size();
    snprintf(d.blake2b, sizeof d.blake2b, "%s", sodium_blake2b(data).c_str());
    return d;
}

struct PartialDownload : ::testing::Test {
    temp_dir dir;
    std::string path = dir / "download.partial";
    std::string archive = random_bytes(200000, 3);

    // A partial download of the first `have` bytes, saved as a cut leaves it.
    partial_download save_partial(long long have, const char* validator = "\"6553f100-30d40\"")
    {
        partial_download d = wanted_download(archive);
        snprintf(d.validator, sizeof d.validator, "%s", validator);
        d.have = have;
        write_file(path, archive.substr(0, (size_t)have));
        char reason[256] = "";
        EXPECT_TRUE(partial_download_save(path.c_str(), &d, reason, sizeof reason)) << reason;
        return d;
    }
};

TEST_F(PartialDownload, ASavedDownloadLoadsBackForTheSameArchive)
{
    partial_download saved = save_partial(70000);
    EXPECT_FALSE(path_exists(path + ".info.new"));
    partial_download wanted = wanted_download(archive);
    partial_download found{};
    ASSERT_EQ(partial_download_load(path.c_str(), &wanted, &found), PARTIAL_FOUND);
    EXPECT_STREQ(found.url, saved.url);
    EXPECT_STREQ(found.validator, "\"6553f100-30d40\"");
    EXPECT_EQ(found.size, (long long)archive.size());
    EXPECT_STREQ(found.blake2b, saved.blake2b);
    EXPECT_EQ(found.have, 70000);
    EXPECT_TRUE(read_file(path) == archive.substr(0, 70000));

    // A later save (after the next cut) replaces the record whole.
    save_partial(150000, "Tue, 14 Nov 2023 22:13:20 GMT");
    ASSERT_EQ(partial_download_load(path.c_str(), &wanted, &found), PARTIAL_FOUND);
    EXPECT_EQ(found.have, 150000);
    EXPECT_STREQ(found.validator, "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(PartialDownload, LoadDeletesAPartialDownloadThatIsNotTheWantedOne)
{
    struct load_case {
        const char* name;
        void (*change_wanted)(partial_download*);
        std::string info;  // "" keeps what save wrote
        bool cut_file;     // the file lost bytes the record promises
        bool drop_info;
    };
    const partial_download base = wanted_download(archive);
    const std::string good_info = std::string("url=") + base.url +
                                  "\nvalidator=\"x\"\nsize=" + std::to_string(archive.size()) +
                                  "\nblake2b=" + base.blake2b + "\nhave=70000\n";
    const load_case cases[] = {
        {"another URL", [](partial_download* w) { w->url[8] = 'X'; }, "", false, false},
        {"another size", [](partial_download* w) { w->size += 1; }, "", false, false},
        {"another hash", [](partial_download* w) { w->blake2b[0] = w->blake2b[0] == '0' ? '1' : '0'; }, "", false,
         false},
        {"file shorter than recorded", nullptr, "", true, false},
        {"no record beside the file", nullptr, "", false, true},
        {"record without have", nullptr, good_info.substr(0, good_info.find("have=")), false, false},
        {"key given twice", nullptr, good_info + "size=5\n", false, false},
        {"unknown key", nullptr, good_info + "colour=blue\n", false, false},
        {"have beyond size", nullptr,
         std::string("url=") + base.url + "\nvalidator=\nsize=10\nblake2b=" + base.blake2b + "\nhave=70000\n", false,
         false},
        {"hash in upper case", nullptr,
         std::string("url=") + base.url + "\nvalidator=\nsize=" + std::to_string(archive.size()) +
             "\nblake2b=" + std::string(128, 'A') + "\nhave=70000\n",
         false, false},
        {"size not a number", nullptr,
         std::string("url=") + base.url + "\nvalidator=\nsize=-5\nblake2b=" + base.blake2b + "\nhave=70000\n", false,
         false},
        {"record too long", nullptr, good_info + "# " + std::string(PARTIAL_INFO_BYTES_MAX, 'x') + "\n", false, false},
        {"validator with a control character", nullptr,
         std::string("url=") + base.url + "\nvalidator=\"x\"\rRange: bytes=0-\nsize=" + std::to_string(archive.size()) +
             "\nblake2b=" + base.blake2b + "\nhave=70000\n",
         false, false},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        save_partial(70000);
        if (!c.info.empty()) write_file(path + ".info", c.info);
        if (c.cut_file) write_file(path, archive.substr(0, 69999));
        if (c.drop_info) remove((path + ".info").c_str());
        partial_download wanted = base;
        if (c.change_wanted != nullptr) c.change_wanted(&wanted);
        partial_download found{};
        EXPECT_EQ(partial_download_load(path.c_str(), &wanted, &found), PARTIAL_DISCARDED);
        EXPECT_FALSE(path_exists(path));
        EXPECT_FALSE(path_exists(path + ".info"));
    }
    // A record written by hand in the documented form, comments and CRLF included, is kept.
    save_partial(70000);
    std::string by_hand = "# comment\r\n" + good_info;
    write_file(path + ".info", by_hand);
    partial_download found{};
    EXPECT_EQ(partial_download_load(path.c_str(), &base, &found), PARTIAL_FOUND);
    EXPECT_STREQ(found.validator, "\"x\"");
}

#if !defined(_WIN32)
// A partial file (or its record) that is a link would have the download go on
// in whatever it leads to: it is discarded as a link, and that stays as it was.
TEST_F(PartialDownload, APartialFileOrRecordThatIsALinkIsDiscardedAndWhatItLeadsToKept)
{
    const partial_download base = wanted_download(archive);
    for (const std::string& linked : {path, path + ".info"}) {
        SCOPED_TRACE(linked);
        save_partial(70000);
        const std::string elsewhere = dir / "elsewhere";
        std::filesystem::rename(linked, elsewhere);
        std::filesystem::create_symlink(elsewhere, linked);
        const std::string kept = read_file(elsewhere);
        partial_download found{};
        EXPECT_EQ(partial_download_load(path.c_str(), &base, &found), PARTIAL_DISCARDED);
        EXPECT_FALSE(path_exists(path));
        EXPECT_FALSE(path_exists(path + ".info"));
        EXPECT_EQ(read_file(elsewhere), kept);
        remove(elsewhere.c_str());
    }
}
#endif

TEST_F(PartialDownload, NothingThereIsNoneAndDiscardRemovesBoth)
{
    partial_download wanted = wanted_download(archive);
    partial_download found{};
    EXPECT_EQ(partial_download_load(path.c_str(), &wanted, &found), PARTIAL_NONE);
    save_partial(1000);
    partial_download_discard(path.c_str());
    EXPECT_FALSE(path_exists(path));
    EXPECT_FALSE(path_exists(path + ".info"));
    EXPECT_EQ(partial_download_load(path.c_str(), &wanted, &found), PARTIAL_NONE);
    partial_download_discard(path.c_str());  // nothing there: no failure
}

TEST_F(PartialDownload, SaveRefusesARecordOfBytesThatAreNotThere)
{
    write_file(path, archive.substr(0, 1000));
    partial_download d = wanted_download(archive);
    char reason[256] = "";
    struct save_case {
        const char* name;
        long long have;
        const char* url;
    };
    for (const save_case& c : {save_case{"more than the file holds", 1001, d.url},
                               save_case{"more than the archive", (long long)archive.size() + 1, d.url},
                               save_case{"a URL with a line end", 10, "http://a\nhave=5"}}) {
        SCOPED_TRACE(c.name);
        partial_download bad = d;
        bad.have = c.have;
        snprintf(bad.url, sizeof bad.url, "%s", c.url);
        reason[0] = '\0';
        EXPECT_FALSE(partial_download_save(path.c_str(), &bad, reason, sizeof reason));
        EXPECT_NE(std::string(reason), "");
        EXPECT_FALSE(path_exists(path + ".info"));
    }
}

// A download in progress, written as the transport writes it (a C stream,
// here with a buffer that holds bytes back from the system): its record is
// there before the first byte, follows the file every PARTIAL_RECORD_BYTES_MIN
// bytes (for this small archive) or every PARTIAL_RECORD_MS, and never claims
// bytes that have not reached the file on the disk.
TEST_F(PartialDownload, ADownloadInProgressIsRecordedBeforeItsFirstByteAndAsItGrows)
{
    ASSERT_LE((long long)archive.size() / PARTIAL_RECORD_SHARE, (long long)PARTIAL_RECORD_BYTES_MIN);
    ASSERT_EQ(PARTIAL_RECORD_BYTES_MIN, 32 * 1024) << "the steps below are cut to it";
    const partial_download wanted = wanted_download(archive);
    partial_download found{};
    auto on_disk = [&]() -> long long {
        return partial_download_load(path.c_str(), &wanted, &found) == PARTIAL_FOUND ? found.have : -1;
    };
    write_file(path, archive.substr(0, 30000));
    FILE* file = fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::vector<char> buffer(1 << 20);  // the stream's own (glibc ignores the size of one it allocates)
    setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    long long at = 30000;
    auto write = [&](long long count, bool flush) {
        ASSERT_EQ(fwrite(archive.data() + at, 1, (size_t)count, file), (size_t)count);
        if (flush) {
            ASSERT_EQ(fflush(file), 0);
        }
        at += count;
    };
    partial_download state = wanted;
    snprintf(state.validator, sizeof state.validator, "%s", "\"6553f100-30d40\"");
    partial_recorder* recorder = partial_download_record_start(path.c_str(), &state, 30000);
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(on_disk(), 30000) << "before the first byte";
    EXPECT_STREQ(found.validator, "\"6553f100-30d40\"");
    // The records are written on the recorder's thread: wait for the one expected.
    auto recorded_soon = [&](long long expected) {
        for (int i = 0; i < 500 && partial_download_recorded(recorder) != expected; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return partial_download_recorded(recorder);
    };

    write(20000, true);
    partial_download_record_progress(recorder, 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(partial_download_recorded(recorder), 30000) << "no record is due yet";

    // Due, but what the stream still holds is not on the disk: not claimed.
    write(20000, false);
    partial_download_record_progress(recorder, 20000);
    EXPECT_EQ(recorded_soon(50000), 50000);
    EXPECT_EQ(on_disk(), 50000);

    write(70000, true);
    partial_download_record_progress(recorder, 70000);
    EXPECT_EQ(recorded_soon(140000), 140000);

    // A slow line: a record each PARTIAL_RECORD_MS, whatever the bytes.
    write(1000, true);
    partial_download_record_progress(recorder, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(partial_download_recorded(recorder), 140000);
    std::this_thread::sleep_for(std::chrono::milliseconds(PARTIAL_RECORD_MS));
    write(1000, true);
    partial_download_record_progress(recorder, 1000);
    EXPECT_EQ(recorded_soon(142000), 142000);
    partial_download_record_stop(recorder);
    EXPECT_EQ(on_disk(), 142000);
    EXPECT_EQ(fclose(file), 0);
    EXPECT_FALSE(path_exists(path + ".info.new"));
    EXPECT_TRUE(read_file(path).substr(0, 142000) == archive.substr(0, 142000));
}

// A reply without a validator cannot be resumed: an earlier record goes, and none is written.
TEST_F(PartialDownload, AReplyWithoutAValidatorLeavesNoRecord)
{
    save_partial(70000);
    ASSERT_TRUE(path_exists(path + ".info"));
    write_file(path, "");  // the reply starts the file over
    partial_download state = wanted_download(archive);
    partial_recorder* recorder = partial_download_record_start(path.c_str(), &state, 0);
    EXPECT_EQ(recorder, nullptr);
    EXPECT_FALSE(path_exists(path + ".info"));
    partial_download_record_progress(recorder, 100000);  // the download goes on without one
    partial_download_record_stop(recorder);
    EXPECT_FALSE(path_exists(path + ".info"));
}

// ---- The hash on its own thread -------------------------------------------------------------

// Feeds bytes in pieces of the given sizes (cycled) and finishes.
std::string threaded_blake2b(const std::string& bytes, const std::vector<size_t>& pieces, long long* size)
{
    stream_hash* hash = stream_hash_start();
    EXPECT_NE(hash, nullptr);
    size_t at = 0, i = 0;
    while (at < bytes.size()) {
        size_t take = std::min(pieces[i++ % pieces.size()], bytes.size() - at);
        EXPECT_TRUE(stream_hash_feed(hash, bytes.data() + at, take));
        at += take;
    }
    unsigned char digest[STREAM_HASH_BYTES];
    std::string text = stream_hash_finish(hash, digest, size) ? hex(digest, sizeof digest) : "failed";
    stream_hash_stop(hash);
    return text;
}

TEST(StreamHash, EqualsLibsodiumForEverySizeAndEveryCutting)
{
    ASSERT_GE(sodium_init(), 0);
    const size_t sizes[] = {0, 1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 3 * 1024 * 1024 + 77};
    const std::vector<std::vector<size_t>> cuttings = {
        {1 << 20}, {512 * 1024}, {1, 7, 4096, 65536, 100003}, {65536 + 22}, {STREAM_HASH_BUFFER_BYTES + 1}};
    for (size_t size : sizes) {
        std::string bytes = random_bytes(size, (unsigned)size);
        std::string expected = sodium_blake2b(bytes);
        for (const auto& cutting : cuttings) {
            if (size > 1024 * 1024 && cutting[0] == 1) continue;  // a byte at a time over MiBs is slow, not stronger
            SCOPED_TRACE("size " + std::to_string(size) + ", first piece " + std::to_string(cutting[0]));
            long long hashed = -1;
            EXPECT_EQ(threaded_blake2b(bytes, cutting, &hashed), expected);
            EXPECT_EQ(hashed, (long long)size);
        }
    }
}

TEST(StreamHash, RestoreFromAPartialFileThenGoingOnGivesTheWholeHash)
{
    temp_dir dir;
    std::string whole = random_bytes(2 * 1024 * 1024 + 5, 9);
    write_file(dir / "partial", whole.substr(0, 1300000) + "bytes after the recorded end");
    std::string expected = sodium_blake2b(whole);
    for (long long have : {0LL, 1LL, 65536LL, 1300000LL}) {
        SCOPED_TRACE("restored " + std::to_string(have));
        stream_hash* hash = stream_hash_start();
        ASSERT_NE(hash, nullptr);
        // Bytes fed before a restore (an attempt that broke off) are forgotten.
        EXPECT_TRUE(stream_hash_feed(hash, "stale", 5));
        stream_hash_restore(hash, (dir / "partial").c_str(), have);
        EXPECT_TRUE(stream_hash_feed(hash, whole.data() + have, whole.size() - (size_t)have));
        unsigned char digest[STREAM_HASH_BYTES];
        long long size = 0;
        ASSERT_TRUE(stream_hash_finish(hash, digest, &size));
        EXPECT_EQ(hex(digest, sizeof digest), expected);
        EXPECT_EQ(size, (long long)whole.size());
        stream_hash_stop(hash);
    }
    // A download that starts over: reset forgets what came before.
    stream_hash* hash = stream_hash_start();
    EXPECT_TRUE(stream_hash_feed(hash, whole.data(), 1000));
    stream_hash_reset(hash);
    EXPECT_TRUE(stream_hash_feed(hash, whole.data(), whole.size()));
    unsigned char digest[STREAM_HASH_BYTES];
    ASSERT_TRUE(stream_hash_finish(hash, digest, nullptr));
    EXPECT_EQ(hex(digest, sizeof digest), expected);
    stream_hash_stop(hash);
    // A partial file shorter than the restore asks for fails the hash.
    hash = stream_hash_start();
    stream_hash_restore(hash, (dir / "partial").c_str(), 2000000);
    stream_hash_feed(hash, whole.data() + 2000000, whole.size() - 2000000);
    EXPECT_FALSE(stream_hash_finish(hash, digest, nullptr));
    EXPECT_EQ(stream_hash_proof(hash), nullptr);
    stream_hash_stop(hash);
}

// The one pass proves the archive's signature too: the proof the hasher fed
// verifies a signed release, and refuses it with one byte changed.
TEST(StreamHash, ItsProofVerifiesASignedReleaseAndRefusesAChangedOne)
{
    temp_dir dir;
    test_key key = make_test_key(dir.path, "maker");
    std::string below = publish_release(
        key, dir / "site", "1.4.2", {{"Vintrel.exe", random_bytes(900000, 4)}, {"data/readme.txt", "Vintrel 1.4.2\n"}});
    std::string archive = read_file(dir / "site" + "/" + below);
    version_record expected{};
    ASSERT_TRUE(release_parse_version("1.4.2", &expected));
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "a byte changed" : "as published");
        std::string bytes = archive;
        if (changed) bytes[1000] ^= 1;
        stream_hash* hash = stream_hash_start();
        for (size_t at = 0; at < bytes.size(); at += 16384)
            ASSERT_TRUE(stream_hash_feed(hash, bytes.data() + at, std::min<size_t>(16384, bytes.size() - at)));
        unsigned char digest[STREAM_HASH_BYTES];
        ASSERT_TRUE(stream_hash_finish(hash, digest, nullptr));
        EXPECT_EQ(hex(digest, sizeof digest), sodium_blake2b(bytes));
        char reason[RELEASE_REASON_BYTES] = "";
        EXPECT_EQ(release_proof_verify(stream_hash_proof(hash), &key.public_key, &expected, reason, sizeof reason),
                  !changed)
            << reason;
        stream_hash_stop(hash);
    }
}

// The producer waits only while the queue is full, and a cancel releases it at once.
TEST(StreamHash, CancelReleasesAFeedThatWaitsAndRefusesMore)
{
    stream_hash* hash = stream_hash_start();
    ASSERT_NE(hash, nullptr);
    std::atomic<bool> fed_all{false};
    std::string piece(STREAM_HASH_BUFFER_BYTES, 'x');
    std::thread producer([&] {
        // Far more than the queue holds: the feed must block, then be released by the cancel.
        for (int i = 0; i < 100000; i++)
            if (!stream_hash_feed(hash, piece.data(), piece.size())) return;
        fed_all = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto asked = std::chrono::steady_clock::now();
    stream_hash_cancel(hash);
    producer.join();
    auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(fed_all);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1000);
    EXPECT_FALSE(stream_hash_feed(hash, "more", 4));
    unsigned char digest[STREAM_HASH_BYTES];
    EXPECT_FALSE(stream_hash_finish(hash, digest, nullptr));
    stream_hash_stop(hash);
    stream_hash_stop(nullptr);
}

}  // namespace
