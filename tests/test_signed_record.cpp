// The signed version record and the trust state: which records are trusted
// and why the others are not (each refused for its own reason, changing
// nothing), the archive against its record, the trust file, key rotation, the
// freshness key and its statements, and the staged rollout. Everything here is the launcher's own decision, made
// without a network, so it runs on both platforms.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "durable_file.h"
#include "freshness.h"
#include "release_keys.h"
#include "release_signing.h"
#include "signed_record.h"
#include "test_support.h"
#include "trust_state.h"
#include "utc_time.h"

// Buckets of fixed identifiers, the same on every run and platform.
#define ROLLOUT_BUCKET_ZERO_143 1332
// Pinned results of rollout_bucket for fixed identifiers, compared in the rollout test; any change
// to how buckets are drawn changes these numbers and fails that test on every platform alike.
#define ROLLOUT_BUCKET_COUNTING_143 7652
#define ROLLOUT_BUCKET_COUNTING_BETA 83

namespace {

// ---- Helpers ---------------------------------------------------------------------------------

struct key_pair {
    // Secret half used by sign(); its key_id is drawn at random and copied into public_key, so a
    // signature names the key that can check it.
    release_secret_key secret;
    release_public_key public_key;
};

// Draws a new signing pair through libsodium for each call, so maker, stranger, retired and
// rotation keys in one test never share a key or an identifier.
key_pair make_key()
{
    key_pair pair;
    // sodium_init returns 0 on first success and 1 when already initialised, and a negative value
    // on failure, hence the check for at least zero before any random bytes are drawn.
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(pair.secret.key_id, sizeof pair.secret.key_id);
    crypto_sign_keypair(pair.public_key.key, pair.secret.key);
    // The public half must carry the same key_id as the secret half; trust_find_key and the
    // signature check look keys up by this identifier.
    memcpy(pair.public_key.key_id, pair.secret.key_id, sizeof pair.secret.key_id);
    return pair;
}

// Turns an RFC 3339 UTC text into seconds since the epoch, failing the test on text that does not
// parse; for example "2027-01-02T00:00:00Z" gives 1798848000.
long long utc(const char* text)
{
    // Stays -1 when parsing fails, so a bad time text shows as an impossible time rather than
    // zero.
    long long seconds = -1;
    EXPECT_TRUE(utc_time_parse(text, strlen(text), &seconds)) << text;
    return seconds;
}

// What the release tool would publish for 1.4.3 on the stable channel.
signed_record sample_record(const char* version = "1.4.3")
{
    // Zero-initialised so members that are not set, such as chunks_size and signed_by, start at
    // zero; chunks_size 0 means the record names no chunk index.
    signed_record record = {};
    EXPECT_TRUE(version_parse(version, &record.version)) << version;
    snprintf(record.app, sizeof record.app, "Vintrel");
    snprintf(record.channel, sizeof record.channel, "stable");
    snprintf(record.archive, sizeof record.archive, "releases/Vintrel-%s.zip", version);
    // Size and hash agree: both describe the five bytes "12345", so the record is consistent with
    // itself and only the test's changes make it wrong.
    record.size = 5;
    // The hash length is sizeof record.blake2b, which the parser writes and reads as 128 hex
    // digits.
    crypto_generichash(record.blake2b, sizeof record.blake2b, (const unsigned char*)"12345", 5, nullptr, 0);
    // Published at 2027-01-01T00:00:00Z and expiring a day later, so now_fresh, an hour after
    // publishing, lies inside its validity.
    record.published = utc("2027-01-01T00:00:00Z");
    record.expires = utc("2027-01-02T00:00:00Z");
    // Rollout 100 offers the release to every installation, so no rollout draw can hide it in the
    // record tests.
    record.rollout = 100;
    return record;
}

// Serialises a record through signed_record_text; a length of zero or less fails the test and
// yields an empty string, which no later check accepts.
std::string record_text(const signed_record& record)
{
    // One byte more than the largest record, leaving room for the terminator that
    // signed_record_text writes.
    char text[RECORD_BYTES_MAX + 1];
    int length = signed_record_text(&record, text, sizeof text);
    EXPECT_GT(length, 0);
    return length > 0 ? std::string(text, (size_t)length) : std::string();
}

// Signs the exact bytes of message with the secret key, producing the text of a signature file;
// the trusted comment defaults to the publishing second 1798761600.
std::string sign(const key_pair& key, const std::string& message,
                 const char* trusted_comment = "timestamp:1798761600 file:get_version")
{
    std::string signature;
    // Receives release_sign_message's reason on failure so the failing expectation shows why
    // signing did not work.
    char reason[RELEASE_REASON_BYTES] = "";
    EXPECT_TRUE(release_sign_message(&key.secret, message.data(), message.size(), trusted_comment, &signature, reason,
                                     sizeof reason))
        << reason;
    return signature;
}

// Everything one record_check call reports: its verdict, the short text a user reads, the detail,
// and the record it parsed.
struct outcome {
    int verdict;
    std::string text;
    std::string detail;
    signed_record record;
};

// Builds the context record_check judges against, the trust state, app name, channel and clock, so
// each test can vary one of them; channel defaults to stable.
outcome check(const std::string& record, const std::string& signature, const trust_state& trust, long long now,
              const char* channel = "stable")
{
    // The app name here must equal the record's "app" member, else the verdict is
    // RECORD_WRONG_APP.
    record_context context = {&trust, "Vintrel", channel, now};
    outcome result = {};
    record_reason reason = {};
    // record_check takes the trust state through the context only, so it cannot note a version;
    // the caller does that after acceptance.
    result.verdict = record_check(record.data(), record.size(), signature.data(), signature.size(), &context,
                                  &result.record, &reason);
    // The reason's C strings are copied so the outcome outlives the local record_reason.
    result.text = reason.text;
    result.detail = reason.detail;
    return result;
}

// The state of a launcher built with key, that has seen nothing yet.
trust_state trusting(const key_pair& key)
{
    // trust_init gives a state that trusts only key, has seen no version and holds a newly drawn
    // installation identifier, as the trust_state test shows.
    trust_state state;
    trust_init(&state, &key.public_key);
    return state;
}

// Bytewise comparison of the whole structure, used to show that a refused call changed no key
// list, floor or identifier.
bool same_state(const trust_state& a, const trust_state& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The base64 line of a signature file's second line with its algorithm bytes replaced.
std::string with_algorithm(const std::string& signature, const char* algorithm)
{
    // Start and end of the signature file's second line, the base64 of the signature itself.
    size_t line = signature.find('\n') + 1;
    size_t line_end = signature.find('\n', line);
    // 74 bytes are the decoded minisign signature: two algorithm bytes, the key identifier and the
    // 64-byte signature.
    unsigned char raw[74];
    size_t length = 0;
    EXPECT_EQ(sodium_base642bin(raw, sizeof raw, signature.data() + line, line_end - line, nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    // Only the two algorithm bytes change, so the key identifier and signature bytes stay valid
    // and the algorithm check alone can refuse it.
    memcpy(raw, algorithm, 2);
    char encoded[120];
    sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    // The re-encoded line takes the place of the old one; the other lines of the file are kept as
    // they were.
    return std::string(signature).replace(line, line_end - line, encoded);
}

// 1798761600 is 2027-01-01T00:00:00Z, that is 1798848000 for 2027-01-02 minus 86400; adding 3600
// gives the clock most record tests run at.
const long long now_fresh = 1798761600 + 3600;  // 2027-01-01T01:00:00Z: an hour after publishing

// ---- The record's decision ------------------------------------------------------------------------

TEST(record_check, accepts_a_current_record_signed_by_a_trusted_key)
{
    key_pair maker = make_key();
    trust_state trust = trusting(maker);
    const std::string text = record_text(sample_record());
    // rfind with position 0 only matches at the start, so this checks that "version" is the first
    // member of the written record.
    EXPECT_EQ(text.rfind("{\"version\":\"1.4.3\",", 0), 0u) << "older launchers read the version first: " << text;
    const std::string signature = sign(maker, text);
    outcome result = check(text, signature, trust, now_fresh);
    ASSERT_EQ(result.verdict, RECORD_ACCEPTED) << result.text << ": " << result.detail;
    EXPECT_TRUE(version_equal(result.record.version, sample_record().version));
    EXPECT_STREQ(result.record.archive, "releases/Vintrel-1.4.3.zip");
    EXPECT_EQ(result.record.size, 5);
    EXPECT_EQ(memcmp(result.record.blake2b, sample_record().blake2b, RECORD_HASH_BYTES), 0);
    EXPECT_EQ(result.record.rollout, 100);
    EXPECT_EQ(result.record.expires, utc("2027-01-02T00:00:00Z"));
    // signed_by names the trusted key that verified the record; the update job passes it to
    // trust_note_version so each floor remembers its signer.
    EXPECT_EQ(memcmp(&result.record.signed_by, &maker.public_key, sizeof maker.public_key), 0);
    // "\r\n" line ends (a signature file saved on Windows) verify alike.
    std::string crlf = signature;
    // Inserts "\r" before each "\n"; the step of 2 skips the inserted "\r" and the "\n" just
    // found, so no line end is converted twice.
    for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
    EXPECT_EQ(check(text, crlf, trust, now_fresh).verdict, RECORD_ACCEPTED);
    // A record written by hand in another member order, with white space, signed as it is.
    const std::string hand =
        " {\"rollout\": 50, \"version\": \"1.5.0-beta.1\", \"app\":\"Vintrel\", \"channel\":\"beta\",\n"
        "  \"archive\":\"channels/beta/releases/v.zip\", \"size\": 5, \"blake2b\":\"" +
        text.substr(text.find("\"blake2b\":\"") + 11, 128) +
        "\", \"published\":\"2027-01-01T00:00:00Z\", \"expires\":\"2027-01-02T00:00:00Z\", \"notes\":[\"x\"]}\r\n";
    // Judged on the beta channel because the hand-written record names beta; on stable it would be
    // RECORD_WRONG_CHANNEL.
    outcome beta = check(hand, sign(maker, hand), trust, now_fresh, "beta");
    ASSERT_EQ(beta.verdict, RECORD_ACCEPTED) << beta.detail;
    EXPECT_EQ(beta.record.rollout, 50);
    EXPECT_STREQ(beta.record.version.prerelease, "beta.1");
}

TEST(record_check, refuses_each_record_for_its_own_reason_and_changes_nothing)
{
    key_pair maker = make_key();
    key_pair stranger = make_key();
    key_pair retired = make_key();
    trust_state trust = trusting(maker);
    // The retired key is written straight into the revoked list, so its signatures are refused as
    // revoked rather than as unknown.
    trust.revoked[trust.revoked_count++] = retired.public_key;
    // Notes 1.4.3 as the highest version seen, with no signer, so 1.4.2 and 1.4.3-rc.1 below are
    // refused as going back.
    trust_note_version(&trust, sample_record("1.4.3").version, nullptr);

    signed_record half_rolled_out = sample_record();
    // A rollout of 50 lets the changed-byte cases below raise its first digit to 6 and stay a
    // valid percentage; with 100 the change would give 200.
    half_rolled_out.rollout = 50;
    const std::string good = record_text(half_rolled_out);
    const std::string good_signature = sign(maker, good);
    signed_record stale_record = sample_record();
    const std::string stale = record_text(stale_record);
    signed_record other_app = sample_record();
    snprintf(other_app.app, sizeof other_app.app, "Vintrel2");
    signed_record beta = sample_record();
    snprintf(beta.channel, sizeof beta.channel, "beta");
    // Exactly 4096 bytes is allowed; one more is not.
    std::string padded = good;
    // Adds a "pad" member of N bytes of x plus 9 bytes of markup two bytes before the end; N =
    // RECORD_BYTES_MAX - good.size() - 9 makes the total exactly RECORD_BYTES_MAX.
    padded.insert(padded.size() - 2, ",\"pad\":\"" + std::string(RECORD_BYTES_MAX - good.size() - 9, 'x') + "\"");
    ASSERT_EQ(padded.size(), (size_t)RECORD_BYTES_MAX);
    ASSERT_EQ(check(padded, sign(maker, padded), trust, now_fresh).verdict, RECORD_ACCEPTED);
    std::string oversized = padded;
    // One more x inside the pad string makes the record one byte too long, 4097 bytes, while
    // keeping it well-formed JSON.
    oversized.insert(oversized.size() - 3, "x");
    // ",\"size\":5" is 9 bytes; erasing them leaves a well-formed record without a size member.
    const std::string missing_size = std::string(good).erase(good.find(",\"size\":5"), 9);
    char statement[512];
    // A key statement signed by the maker is trusted text but no record, so it is refused as
    // unreadable with no "version".
    ASSERT_GT(key_statement_text(&stranger.public_key, nullptr, 1798761600, statement, sizeof statement), 0);

    struct refusal {
        std::string name;
        std::string record;
        std::string signature;
        long long now;
        int verdict;
        std::string text;
        std::string detail;
    };
    // Both expiry cases are measured from this second: an hour past it is still accepted, an hour
    // and a second is not.
    const long long expires = utc("2027-01-02T00:00:00Z");
    std::vector<refusal> cases = {
        {"unsigned", good, "", now_fresh, RECORD_NOT_SIGNED, "Update information not signed", "no signature"},
        {"signature of nonsense", good, "untrusted comment: x\nnonsense\n", now_fresh, RECORD_NOT_SIGNED,
         "Update information not signed", "not a minisign signature"},
        {"signed by another key", good, sign(stranger, good), now_fresh, RECORD_NOT_SIGNED,
         "Update information not signed", "is not trusted"},
        {"signed by a revoked key", good, sign(retired, good), now_fresh, RECORD_NOT_SIGNED,
         "Update information not signed", "was revoked"},
        {"legacy signature", good, with_algorithm(good_signature, "Ed"), now_fresh, RECORD_NOT_SIGNED,
         "Update information not signed", "legacy"},
        {"another record's signature", good, sign(maker, record_text(sample_record("1.4.4"))), now_fresh,
         RECORD_NOT_SIGNED, "Update information not signed", "does not match"},
        {"expired an hour and a second ago", stale, sign(maker, stale), expires + 3601, RECORD_EXPIRED,
         "Update information expired on 2027-01-02", "2027-01-02T00:00:00Z"},
        {"expired a month ago", stale, sign(maker, stale), expires + 30 * 86400, RECORD_EXPIRED,
         "Update information expired on 2027-01-02", "an hour of clock skew"},
        {"rollback below the highest seen", record_text(sample_record("1.4.2")),
         sign(maker, record_text(sample_record("1.4.2"))), now_fresh, RECORD_ROLLBACK,
         "Update information goes back to 1.4.2", "older than 1.4.3 seen before"},
        {"rollback to a pre-release of the highest seen", record_text(sample_record("1.4.3-rc.1")),
         sign(maker, record_text(sample_record("1.4.3-rc.1"))), now_fresh, RECORD_ROLLBACK,
         "Update information goes back to 1.4.3-rc.1", "older than 1.4.3"},
        {"over 4 KiB", oversized, sign(maker, oversized), now_fresh, RECORD_TOO_LARGE, "Update information too large",
         "4097 bytes"},
        {"another app's record", record_text(other_app), sign(maker, record_text(other_app)), now_fresh,
         RECORD_WRONG_APP, "Update information is for another app", "for app Vintrel2, not Vintrel"},
        {"another channel's record", record_text(beta), sign(maker, record_text(beta)), now_fresh, RECORD_WRONG_CHANNEL,
         "Update information is for another channel (beta)", "channel beta, not stable"},
        {"signed, but no size", missing_size, sign(maker, missing_size), now_fresh, RECORD_UNREADABLE,
         "Update information unreadable", "no \"size\""},
        {"a key statement in place of the record", statement, sign(maker, statement), now_fresh, RECORD_UNREADABLE,
         "Update information unreadable", "no \"version\""},
    };
    // A changed byte in each signed field, each change still a well-formed
    // record, and in each line of the signature file.
    // (rollout 50 in the good record, so that a changed digit is still a percentage)
    const char* fields[] = {"\"version\":\"",
                            "\"app\":\"",
                            "\"channel\":\"",
                            "\"archive\":\"",
                            "\"size\":",
                            "\"blake2b\":\"",
                            "\"published\":\"2027-01-01T00:00:0",
                            "\"expires\":\"2027-01-02T00:00:0",
                            "\"rollout\":"};
    // For each signed field, changes the first byte after its prefix and keeps the old signature,
    // so only the signature check can refuse the result.
    for (const char* field : fields) {
        size_t at = good.find(field);
        ASSERT_NE(at, std::string::npos) << field;
        std::string changed = good;
        char& c = changed[at + strlen(field)];
        // Keeps digits digits and hex digits hex: 9 becomes 8, f becomes e, 0 to 8 and a to e go
        // up by one, any other byte flips its low bit; rollout 50 becomes 60, published 00:00:00
        // becomes 00:00:01.
        c = c == '9'                                         ? '8'
            : c == 'f'                                       ? 'e'
            : (c >= '0' && c < '9') || (c >= 'a' && c < 'f') ? (char)(c + 1)
                                                             : (char)(c ^ 0x01);
        signed_record still_readable;
        char reason[RELEASE_REASON_BYTES] = "";
        // Each changed record must still parse, proving that its refusal below comes from the
        // signature, not from the record's form.
        ASSERT_TRUE(signed_record_parse(changed.data(), changed.size(), &still_readable, reason, sizeof reason))
            << field << ": " << reason;
        cases.push_back({std::string("a changed byte in ") + field, changed, good_signature, now_fresh,
                         RECORD_NOT_SIGNED, "Update information not signed", "does not match"});
    }
    // Start offsets of the signature file's second, third and fourth lines: the signature, the
    // trusted comment and the signature over the trusted comment.
    size_t second_line = good_signature.find('\n') + 1;
    size_t third_line = good_signature.find('\n', second_line) + 1;
    size_t fourth_line = good_signature.find('\n', third_line) + 1;
    // Twenty characters into each line changes either a signature byte or the trusted comment's
    // text, both of which the check must refuse.
    for (size_t at : {second_line + 20, third_line + 20, fourth_line + 20}) {
        std::string changed = good_signature;
        // Swapping A and B guarantees the byte differs whatever it was before.
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        cases.push_back({"a changed byte in signature line at " + std::to_string(at), good, changed, now_fresh,
                         RECORD_NOT_SIGNED, "Update information not signed", ""});
    }

    // A copy taken before the loop, against which each refusal is checked for having left the
    // trust state unchanged.
    const trust_state before = trust;
    for (const auto& c : cases) {
        outcome result = check(c.record, c.signature, trust, c.now);
        EXPECT_EQ(result.verdict, c.verdict) << c.name << ": " << result.text << ": " << result.detail;
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
        EXPECT_TRUE(same_state(trust, before)) << c.name;
    }
    // The edges of the clock skew, and the same version as the highest seen.
    EXPECT_EQ(check(stale, sign(maker, stale), trust, expires).verdict, RECORD_ACCEPTED);
    EXPECT_EQ(check(stale, sign(maker, stale), trust, expires + 3600).verdict, RECORD_ACCEPTED);
    EXPECT_EQ(check(good, good_signature, trust, now_fresh).verdict, RECORD_ACCEPTED);
}

TEST(record_check, a_refused_record_leaves_the_trust_file_and_the_kept_record_as_they_were)
{
    // The update job's sequence: check; only on acceptance note the version,
    // save the state and keep the record. Refusals must leave both files.
    temp_dir dir;
    key_pair maker = make_key();
    trust_state trust = trusting(maker);
    const std::string trust_path = dir / "trust";
    const std::string kept_path = dir / "version.json";
    // Mirrors the update job: check, and only on acceptance note the version, save the trust file
    // when the floor rose, and replace the kept record.
    auto take = [&](const std::string& record, const std::string& signature, long long now) {
        outcome result = check(record, signature, trust, now);
        if (result.verdict != RECORD_ACCEPTED) return result.verdict;
        char reason[RELEASE_REASON_BYTES] = "";
        // trust_note_version returns true only when the version is above the highest seen, so the
        // trust file is rewritten only when the floor rises.
        if (trust_note_version(&trust, result.record.version, &result.record.signed_by)) {
            EXPECT_TRUE(trust_save(trust_path.c_str(), &trust, reason, sizeof reason)) << reason;
        }
        EXPECT_TRUE(storage_replace_file(kept_path.c_str(), record.data(), record.size(), reason, sizeof reason))
            << reason;
        return result.verdict;
    };
    const std::string v143 = record_text(sample_record("1.4.3"));
    ASSERT_EQ(take(v143, sign(maker, v143), now_fresh), RECORD_ACCEPTED);
    const std::string trust_file = read_file(trust_path);
    // The saved trust file holds the floor as a "highest=" line of its own.
    EXPECT_NE(trust_file.find("\nhighest=1.4.3\n"), std::string::npos) << trust_file;
    EXPECT_EQ(read_file(kept_path), v143);

    const std::string v142 = record_text(sample_record("1.4.2"));
    const std::string v144 = record_text(sample_record("1.4.4"));
    EXPECT_EQ(take(v142, sign(maker, v142), now_fresh), RECORD_ROLLBACK);
    EXPECT_EQ(take(v144, "", now_fresh), RECORD_NOT_SIGNED);
    EXPECT_EQ(take(v144, sign(make_key(), v144), now_fresh), RECORD_NOT_SIGNED);
    // 2027-03-01 lies far past the record's expiry and the hour of skew, so this signed 1.4.4 is
    // refused as expired.
    EXPECT_EQ(take(v144, sign(maker, v144), utc("2027-03-01T00:00:00Z")), RECORD_EXPIRED);
    EXPECT_EQ(read_file(trust_path), trust_file);
    EXPECT_EQ(read_file(kept_path), v143);
    // No ".new" file is left beside either file after the saves and refusals.
    EXPECT_FALSE(path_exists(trust_path + ".new"));
    EXPECT_FALSE(path_exists(kept_path + ".new"));
}

// ---- The record's text ---------------------------------------------------------------------------------

TEST(signed_record, reads_what_the_tool_writes_and_refuses_malformed_fields)
{
    const std::string good = record_text(sample_record("1.5.0-beta.1"));
    signed_record read;
    char reason[RELEASE_REASON_BYTES] = "";
    ASSERT_TRUE(signed_record_parse(good.data(), good.size(), &read, reason, sizeof reason)) << reason;
    // Parsing what the writer wrote and writing it again gives the same bytes, so the writer's
    // member order and format are stable.
    EXPECT_EQ(record_text(read), good);

    // Replaces the first occurrence of from in the good record, failing the test when from is
    // absent.
    auto replaced = [&](const char* from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, strlen(from), to);
    };
    // Each case breaks one rule and names the reason the parser must give; the "g" case inserts a
    // non-hex digit and then erases the digit after it, so the hash keeps its 128 characters.
    struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {replaced("\"version\":\"1.5.0-beta.1\"", "\"version\":\"v1.5.0\""), "drop the leading"},
        {replaced("\"version\":\"1.5.0-beta.1\"", "\"version\":150"), "\"version\" is not a string"},
        {replaced("\"app\":\"Vintrel\"", "\"app\":\"\""), "\"app\" is not a name"},
        {replaced("\"app\":\"Vintrel\"", "\"app\":\"Vin trel\""), "\"app\" is not a name"},
        {replaced("\"channel\":\"stable\"", "\"channel\":\"../x\""), "not a channel name"},
        {replaced("\"channel\":\"stable\"", "\"channel\":\"" + std::string(33, 'b') + "\""), "not a channel name"},
        {replaced("releases/Vintrel", "../Vintrel"), "\"archive\" is not a relative path"},
        {replaced("releases/Vintrel", "/releases/Vintrel"), "\"archive\" is not a relative path"},
        {replaced("releases/Vintrel", "releases//Vintrel"), "\"archive\" is not a relative path"},
        {replaced("releases/Vintrel", "releases/./Vintrel"), "\"archive\" is not a relative path"},
        {replaced("releases/Vintrel", "https://elsewhere.example/Vintrel"), "\"archive\" is not a relative path"},
        {replaced("releases/Vintrel", "releases/Vintrel?x=1&"), "\"archive\" is not a relative path"},
        {replaced("releases/Vintrel", "releases\\\\Vintrel"), "\"archive\" is not a relative path"},
        {replaced("\"size\":5", "\"size\":0"), "\"size\" is 0"},
        {replaced("\"size\":5", "\"size\":-5"), "\"size\" is not a whole number"},
        {replaced("\"size\":5", "\"size\":5.0"), "\"size\" is not a whole number"},
        {replaced("\"size\":5", "\"size\":5e3"), "\"size\" is not a whole number"},
        {replaced("\"size\":5", "\"size\":\"5\""), "\"size\" is not a whole number"},
        {replaced("\"size\":5", "\"size\":99999999999999999999"), "\"size\" is not a whole number"},
        {replaced("\"blake2b\":\"", "\"blake2b\":\"0"), "\"blake2b\" is not 128 hex digits"},
        {replaced("\"blake2b\":\"", "\"blake2b\":\"g").erase(good.find("\"blake2b\":\"") + 12, 1),
         "\"blake2b\" is not 128 hex digits"},
        {replaced("\"rollout\":100", "\"rollout\":101"), "\"rollout\" is 101, not from 0 to 100"},
        {replaced("\"rollout\":100", "\"rollout\":true"), "\"rollout\" is not a whole number"},
        {replaced("2027-01-02T00:00:00Z", "2027-02-30T00:00:00Z"), "\"expires\" is not a UTC time"},
        {replaced("2027-01-02T00:00:00Z", "2027-01-02T00:00:00+01:00"), "\"expires\" is not a UTC time"},
        {replaced("2027-01-02T00:00:00Z", "2027-01-01T00:00:00Z"), "\"expires\" is not after \"published\""},
        {replaced("\"published\":", "\"published_at\":"), "no \"published\""},
        {replaced(",\"rollout\":100", ""), "no \"rollout\""},
        {replaced("}", ",\"version\":\"9.9.9\"}"), "appears twice"},
        {good.substr(0, good.size() - 3), "not JSON"},
    };
    for (const auto& c : cases) {
        signed_record record = {};
        // A sentinel size that a refused parse must leave as it was, showing that the output
        // record is only written on success.
        record.size = 77;
        char why[RELEASE_REASON_BYTES] = "";
        EXPECT_FALSE(signed_record_parse(c.text.data(), c.text.size(), &record, why, sizeof why)) << c.text;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.text << " gave: " << why;
        EXPECT_EQ(record.size, 77) << "changed on refusal: " << c.text;
    }
}

// A record that names the release's chunk index reads back with it; one
// without names none; the two members come together, within their bounds.
TEST(signed_record, names_the_chunk_index_with_its_size_and_hash)
{
    signed_record with = sample_record();
    with.chunks_size = 61234;
    // Bytes 255, 254, 253, and so on, so the hash text starts "fffefdfc", which the search below
    // expects.
    for (size_t i = 0; i < sizeof with.chunks_blake2b; i++) with.chunks_blake2b[i] = (unsigned char)(255 - i);
    const std::string text = record_text(with);
    // The chunk members are written after the others, size first, then the hash in lower-case hex.
    EXPECT_NE(text.find(",\"chunks_size\":61234,\"chunks_blake2b\":\"fffefdfc"), std::string::npos) << text;
    signed_record read;
    char reason[RELEASE_REASON_BYTES] = "";
    ASSERT_TRUE(signed_record_parse(text.data(), text.size(), &read, reason, sizeof reason)) << reason;
    EXPECT_EQ(read.chunks_size, 61234);
    EXPECT_EQ(memcmp(read.chunks_blake2b, with.chunks_blake2b, RECORD_HASH_BYTES), 0);
    EXPECT_EQ(record_text(read), text);

    const std::string without = record_text(sample_record());
    EXPECT_EQ(without.find("chunks"), std::string::npos);
    // read still holds 61234 from the record above, so a zero afterwards shows the parser clears
    // chunks_size for a record without chunk members.
    ASSERT_TRUE(signed_record_parse(without.data(), without.size(), &read, reason, sizeof reason)) << reason;
    EXPECT_EQ(read.chunks_size, 0);

    auto replaced = [&](const char* from, const std::string& to) {
        std::string changed = text;
        size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, strlen(from), to);
    };
    // Either chunk member alone is refused, as are a zero or too large size, a quoted size and a
    // hash that is short or not hex.
    struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {replaced(",\"chunks_size\":61234", ""), "come together"},
        {replaced(",\"chunks_blake2b\":\"", ",\"other\":\""), "come together"},
        {replaced("\"chunks_size\":61234", "\"chunks_size\":0"), "\"chunks_size\" is 0"},
        {replaced("\"chunks_size\":61234", "\"chunks_size\":67108865"), "\"chunks_size\" is 67108865"},
        {replaced("\"chunks_size\":61234", "\"chunks_size\":\"61234\""), "\"chunks_size\" is not a whole number"},
        {replaced("\"chunks_blake2b\":\"ff", "\"chunks_blake2b\":\"f"), "\"chunks_blake2b\" is not 128 hex digits"},
        {replaced("\"chunks_blake2b\":\"ff", "\"chunks_blake2b\":\"zz"), "\"chunks_blake2b\" is not 128 hex digits"},
    };
    for (const auto& c : cases) {
        signed_record record = {};
        char why[RELEASE_REASON_BYTES] = "";
        EXPECT_FALSE(signed_record_parse(c.text.data(), c.text.size(), &record, why, sizeof why)) << c.text;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.text << " gave: " << why;
    }
    // Bounds the writer keeps too.
    with.chunks_size = RECORD_CHUNKS_BYTES_MAX + 1;
    char out[RECORD_BYTES_MAX + 1];
    EXPECT_EQ(signed_record_text(&with, out, sizeof out), -1);
}

TEST(signed_record, channels_have_their_own_record_location)
{
    char path[128];
    // A null channel and "stable" share the root location; every other valid channel gets a path
    // under channels/NAME/.
    ASSERT_TRUE(record_location(nullptr, path, sizeof path));
    EXPECT_STREQ(path, "api/get_version");
    ASSERT_TRUE(record_location("stable", path, sizeof path));
    EXPECT_STREQ(path, "api/get_version");
    ASSERT_TRUE(record_location("beta", path, sizeof path));
    EXPECT_STREQ(path, "channels/beta/api/get_version");
    // Empty names, names starting with a dot, path separators, spaces and query characters are
    // refused both as a location and as a channel name.
    for (const char* bad : {"", ".hidden", "../stable", "a/b", "with space", "x?y"}) {
        EXPECT_FALSE(record_location(bad, path, sizeof path)) << bad;
        EXPECT_FALSE(record_channel_valid(bad)) << bad;
    }
    // "channels/beta/api/get_version" does not fit in 10 bytes, so the call fails rather than
    // cutting the path.
    EXPECT_FALSE(record_location("beta", path, 10));
}

TEST(utc_time, reads_and_writes_rfc3339_utc_only)
{
    struct {
        const char* text;
        long long seconds;
    } good[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:00:00Z", 951825600},
        {"2027-01-02T00:00:00Z", 1798848000},
        {"2038-01-19T03:14:08Z", 2147483648LL},  // past 32-bit time
        {"9999-12-31T23:59:59Z", 253402300799LL},
    };
    // Each good text parses to its number of seconds and formats back to the same text, including
    // past 2038 and up to year 9999.
    for (const auto& c : good) {
        long long seconds = -1;
        ASSERT_TRUE(utc_time_parse(c.text, strlen(c.text), &seconds)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        char text[UTC_TIME_TEXT_BYTES];
        utc_time_format(seconds, text);
        EXPECT_STREQ(text, c.text);
    }
    char day[UTC_DATE_TEXT_BYTES];
    // 1798848000 + 86399 is the last second of 2027-01-02, so the date still reads as that day.
    utc_date_format(1798848000 + 86399, day);
    EXPECT_STREQ(day, "2027-01-02");
    // Refused: date only, no Z, a space or lower-case z, bad months, Feb 29 in 2027 and 2100, Apr
    // 31, hour 24, minute or second 60, before 1970, a sign, a fraction.
    for (const char* bad :
         {"", "2027-01-02", "2027-01-02T00:00:00", "2027-01-02 00:00:00Z", "2027-01-02T00:00:00z",
          "2027-13-01T00:00:00Z", "2027-00-01T00:00:00Z", "2027-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
          "2027-04-31T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T00:60:00Z", "2027-01-01T00:00:60Z",
          "1969-12-31T23:59:59Z", "+027-01-01T00:00:00Z", "2027-01-01T00:00:00.5Z"}) {
        // A sentinel that a refused parse must not overwrite.
        long long seconds = 7;
        EXPECT_FALSE(utc_time_parse(bad, strlen(bad), &seconds)) << bad;
        EXPECT_EQ(seconds, 7) << bad;
    }
}

// ---- The archive against the record ------------------------------------------------------------------

TEST(archive_digest, only_the_records_bytes_match_whole_or_in_pieces)
{
    // 100003 bytes, large enough that the piece sizes below split it many ways.
    const std::string archive = std::string(100000, 'z') + "end";
    signed_record record = sample_record();
    // The record describes this archive exactly: its size and its BLAKE2b hash.
    record.size = (long long)archive.size();
    crypto_generichash(record.blake2b, sizeof record.blake2b, (const unsigned char*)archive.data(), archive.size(),
                       nullptr, 0);
    struct {
        const char* name;
        std::string bytes;
        bool matches;
        const char* reason;
    } cases[] = {
        {"the archive", archive, true, ""},
        {"a byte longer", archive + "!", false, "longer than the 100003 bytes"},
        {"a byte shorter", archive.substr(1), false, "is 100002 bytes, the update information says 100003"},
        {"another archive of the same size", std::string(archive).replace(500, 1, "y"), false, "hash"},
        {"empty", "", false, "is 0 bytes"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        // One piece larger than the archive, single bytes, and 4096-byte pieces; 100003 bytes in
        // 4096-byte pieces are 24 full pieces and a last one of 1699.
        for (size_t piece : {(size_t)1000000, (size_t)1, (size_t)4096}) {
            archive_digest* digest = archive_digest_begin();
            for (size_t at = 0; at < c.bytes.size(); at += piece)
                archive_digest_update(digest, c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            char reason[RELEASE_REASON_BYTES] = "";
            EXPECT_EQ(archive_digest_matches(digest, &record, reason, sizeof reason), c.matches) << c.name;
            EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.name << ": " << reason;
            // A digest answers once: asking again cannot match.
            EXPECT_FALSE(archive_digest_matches(digest, &record, reason, sizeof reason)) << c.name;
            // Frees the digest from archive_digest_begin; each begin in the loop has its own end.
            archive_digest_end(digest);
        }
        write_file(dir / "archive.zip", c.bytes);
        char reason[RELEASE_REASON_BYTES] = "";
        // The file path gives the same verdict and reason as the digest fed in pieces.
        EXPECT_EQ(record_archive_file_matches((dir / "archive.zip").c_str(), &record, reason, sizeof reason), c.matches)
            << c.name;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
    char reason[RELEASE_REASON_BYTES] = "";
    // A missing archive is no match, with a reason saying the file cannot be opened.
    EXPECT_FALSE(record_archive_file_matches((dir / "missing.zip").c_str(), &record, reason, sizeof reason));
    EXPECT_NE(std::string(reason).find("cannot open"), std::string::npos) << reason;
}

// ---- The trust file ------------------------------------------------------------------------------------------

TEST(trust_state, is_made_once_kept_across_runs_and_saved_atomically)
{
    temp_dir dir;
    key_pair built_in = make_key();
    const std::string path = dir / "trust";
    char reason[RELEASE_REASON_BYTES] = "";

    trust_state first;
    // With no trust file the state is new: TRUST_FRESH, one built-in key and no version seen.
    EXPECT_EQ(trust_load(path.c_str(), &built_in.public_key, &first, reason, sizeof reason), TRUST_FRESH);
    EXPECT_EQ(first.key_count, 1);
    EXPECT_NE(trust_find_key(&first, built_in.public_key.key_id), nullptr);
    EXPECT_FALSE(first.seen_any);
    // Two fresh installations draw different identifiers.
    trust_state other;
    trust_init(&other, &built_in.public_key);
    // Each trust_init draws its own installation identifier, so two new installations differ.
    EXPECT_NE(memcmp(first.id, other.id, TRUST_ID_BYTES), 0);

    // Only a strictly higher version is noted: 1.4.3 rises, then 1.4.2 below and 1.4.3 again are
    // refused.
    EXPECT_TRUE(trust_note_version(&first, sample_record("1.4.3").version, &built_in.public_key));
    EXPECT_FALSE(trust_note_version(&first, sample_record("1.4.2").version, &built_in.public_key));
    EXPECT_FALSE(trust_note_version(&first, sample_record("1.4.3").version, &built_in.public_key));
    ASSERT_TRUE(trust_save(path.c_str(), &first, reason, sizeof reason)) << reason;
    EXPECT_FALSE(path_exists(path + ".new"));

    trust_state again;
    // Reading the saved file gives TRUST_LOADED with the same identifier and floor.
    EXPECT_EQ(trust_load(path.c_str(), &built_in.public_key, &again, reason, sizeof reason), TRUST_LOADED) << reason;
    EXPECT_EQ(memcmp(again.id, first.id, TRUST_ID_BYTES), 0) << "the identifier is made once";
    EXPECT_TRUE(again.seen_any);
    EXPECT_TRUE(version_equal(again.highest_seen, sample_record("1.4.3").version));
    EXPECT_EQ(again.key_count, 1);

    // Saving again replaces the file in one step, whatever was there.
    EXPECT_TRUE(trust_note_version(&again, sample_record("2.0.0-rc.1").version, &built_in.public_key));
    ASSERT_TRUE(trust_save(path.c_str(), &again, reason, sizeof reason)) << reason;
    trust_state third;
    EXPECT_EQ(trust_load(path.c_str(), &built_in.public_key, &third, reason, sizeof reason), TRUST_LOADED);
    EXPECT_TRUE(same_state(third, again));

    // A launcher rebuilt with a newer key keeps what it learned and trusts its own key too.
    key_pair rebuilt = make_key();
    trust_state newer_build;
    // Loading with another built-in key keeps everything in the file and adds the new key, giving
    // two trusted keys and the same identifier.
    EXPECT_EQ(trust_load(path.c_str(), &rebuilt.public_key, &newer_build, reason, sizeof reason), TRUST_LOADED);
    EXPECT_EQ(newer_build.key_count, 2);
    EXPECT_NE(trust_find_key(&newer_build, rebuilt.public_key.key_id), nullptr);
    EXPECT_NE(trust_find_key(&newer_build, built_in.public_key.key_id), nullptr);
    EXPECT_EQ(memcmp(newer_build.id, first.id, TRUST_ID_BYTES), 0);
}

TEST(trust_state, a_damaged_file_falls_back_to_the_built_in_key_with_a_reason)
{
    temp_dir dir;
    key_pair built_in = make_key();
    char key_line[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    release_public_key_text(&built_in.public_key, key_line);
    // A valid identifier line of 32 hex digits, used in cases that must fail on another line.
    const std::string id = "id=00112233445566778899aabbccddeeff\n";
    struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"garbage", "line 1 is not name=value"},
        {std::string("key=") + key_line + "\n", "has no identifier"},
        {"key=RWQnotakey\n" + id, "line 1: not a minisign public key"},
        {std::string("key=") + key_line + "\nhighest=1.4\n" + id, "line 2: version \"1.4\""},
        {std::string("key=") + key_line + "\nid=0011\n", "the identifier is not 32 hex digits"},
        {std::string(TRUST_FILE_BYTES_MAX + 1, '#'), "longer than 16384 bytes"},
    };
    // Every damaged file loads as TRUST_DAMAGED with a reason, and the state falls back to the
    // built-in key alone with no floor.
    for (const auto& c : cases) {
        write_file(dir / "trust", c.text);
        trust_state state;
        char reason[RELEASE_REASON_BYTES] = "";
        EXPECT_EQ(trust_load((dir / "trust").c_str(), &built_in.public_key, &state, reason, sizeof reason),
                  TRUST_DAMAGED)
            << c.text;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.text << " gave: " << reason;
        EXPECT_EQ(state.key_count, 1);
        EXPECT_NE(trust_find_key(&state, built_in.public_key.key_id), nullptr);
        EXPECT_FALSE(state.seen_any);
    }
    // Comments, "\r\n" and names of a newer launcher are no damage.
    write_file(dir / "trust", std::string("# note\r\nkey=") + key_line + "\r\nfuture=1\r\n" + id);
    trust_state state;
    char reason[RELEASE_REASON_BYTES] = "";
    EXPECT_EQ(trust_load((dir / "trust").c_str(), &built_in.public_key, &state, reason, sizeof reason), TRUST_LOADED)
        << reason;
    // The identifier's hex is read byte for byte: the first byte 00 and the last ff.
    EXPECT_EQ(state.id[0], 0x00);
    EXPECT_EQ(state.id[15], 0xff);
}

// ---- Key rotation -----------------------------------------------------------------------------------------

// A statement and its signature as the block of an api/get_keys file.
std::string statement_block(const key_pair& signer, const release_public_key& key, bool revoke)
{
    // With revoke the statement also revokes the signer's own key; without it, it only teaches
    // key.
    char text[512];
    EXPECT_GT(key_statement_text(&key, revoke ? &signer.public_key : nullptr, 1798761600, text, sizeof text), 0);
    // The statement line plus the signature's four lines give the five lines per statement that
    // trust_apply_statements expects.
    return std::string(text) + "\n" + sign(signer, text);
}

int apply(trust_state* state, const key_pair& signer, const release_public_key& key, bool revoke,
          std::string* why = nullptr)
{
    char text[512];
    EXPECT_GT(key_statement_text(&key, revoke ? &signer.public_key : nullptr, 1798761600, text, sizeof text), 0);
    std::string signature = sign(signer, text);
    char reason[RELEASE_REASON_BYTES] = "";
    // Applies a single statement; the result is KEY_STATEMENT_APPLIED, KEY_STATEMENT_UNCHANGED or
    // KEY_STATEMENT_REFUSED, and the reason is handed back when why is given.
    int result =
        trust_apply_statement(state, text, strlen(text), signature.data(), signature.size(), reason, sizeof reason);
    if (why != nullptr) *why = reason;
    return result;
}

TEST(key_rotation, built_with_a_rotated_to_b_accepts_b_and_refuses_a_after_revoking_it)
{
    temp_dir dir;
    key_pair a = make_key();
    key_pair b = make_key();
    trust_state trust = trusting(a);
    const std::string v150 = record_text(sample_record("1.5.0"));
    const std::string v151 = record_text(sample_record("1.5.1"));
    // Before any statement only A is trusted, so B's signature is not trusted.
    ASSERT_EQ(check(v150, sign(b, v150), trust, now_fresh).verdict, RECORD_NOT_SIGNED) << "B is not known yet";

    // A vouches for B and retires itself; the file keeps that across runs.
    std::string why;
    // A teaches B and revokes itself in one statement.
    ASSERT_EQ(apply(&trust, a, b.public_key, true, &why), KEY_STATEMENT_APPLIED) << why;
    char reason[RELEASE_REASON_BYTES] = "";
    ASSERT_TRUE(trust_save((dir / "trust").c_str(), &trust, reason, sizeof reason)) << reason;
    trust_state reloaded;
    ASSERT_EQ(trust_load((dir / "trust").c_str(), &a.public_key, &reloaded, reason, sizeof reason), TRUST_LOADED)
        << reason;
    // Although A is the built-in key passed to trust_load, the file's revocation wins after a
    // reload.
    EXPECT_TRUE(same_state(reloaded, trust)) << "the built-in A stays revoked after a restart";

    outcome accepted = check(v150, sign(b, v150), reloaded, now_fresh);
    EXPECT_EQ(accepted.verdict, RECORD_ACCEPTED) << accepted.detail;
    outcome refused = check(v151, sign(a, v151), reloaded, now_fresh);
    EXPECT_EQ(refused.verdict, RECORD_NOT_SIGNED);
    EXPECT_NE(refused.detail.find("was revoked"), std::string::npos) << refused.detail;

    // A, revoked, can no longer teach a key, and B cannot bring A back.
    key_pair e = make_key();
    const trust_state before = reloaded;
    // A statement signed by revoked A counts as unsigned by a trusted key: nothing changes and the
    // reason says not trusted.
    EXPECT_EQ(apply(&reloaded, a, e.public_key, false, &why), KEY_STATEMENT_UNCHANGED);
    EXPECT_NE(why.find("not trusted"), std::string::npos) << why;
    // Even trusted B cannot teach a revoked key again; the refusal says revoked for good.
    EXPECT_EQ(apply(&reloaded, b, a.public_key, false, &why), KEY_STATEMENT_REFUSED);
    EXPECT_NE(why.find("revoked for good"), std::string::npos) << why;
    EXPECT_TRUE(same_state(reloaded, before));
}

// A leaked key signs 999.0.0 and a launcher records it: every later release
// would go back. Retiring that key withdraws the floor it set; a floor that a
// key still trusted signed stands.
TEST(key_rotation, a_floor_signed_by_a_key_revoked_since_is_withdrawn_and_one_signed_by_a_key_still_trusted_stands)
{
    // A is trusted at first and leaks; B stays trusted; C is the key A rotates to when revoked.
    key_pair a = make_key();  // the old key, leaked
    key_pair b = make_key();  // the maker's other key, trusted throughout
    key_pair c = make_key();  // the key a rotation moves to
    struct situation {
        const char* what;
        const char* signed_by_a;  // the highest version A signed ("" for none)
        const char* signed_by_b;
        bool old_file;  // the floor was read from a file without highest-by lines
        bool revoke_a;
        const char* floor;  // after it: "" for none
    };
    const situation situations[] = {
        {"A signed the floor, A revoked, B signed less", "999.0.0", "1.5.0", false, true, "1.5.0"},
        {"A signed the floor, A revoked, nothing else signed", "999.0.0", "", false, true, ""},
        {"B signed the floor, A revoked", "1.5.0", "999.0.0", false, true, "999.0.0"},
        {"A and B signed the same floor, A revoked", "999.0.0", "999.0.0", false, true, "999.0.0"},
        {"A signed the floor, nothing revoked", "999.0.0", "1.5.0", false, false, "999.0.0"},
        {"a floor from a file without highest-by, nothing revoked", "999.0.0", "", true, false, "999.0.0"},
        {"a floor from a file without highest-by, A revoked", "999.0.0", "", true, true, ""},
    };
    for (const situation& s : situations) {
        SCOPED_TRACE(s.what);
        temp_dir dir;
        trust_state trust = trusting(a);
        // B is taught before anything is signed, so records signed by either key are accepted.
        ASSERT_EQ(apply(&trust, a, b.public_key, false), KEY_STATEMENT_APPLIED);
        // Noted as they came, the lower first (a lower one after would be refused as going back).
        std::vector<std::pair<const key_pair*, const char*>> signed_records = {{&a, s.signed_by_a},
                                                                               {&b, s.signed_by_b}};
        // The lower version is noted first; A's 999.0.0 with B's 1.5.0 puts B first, since after
        // 999.0.0 the 1.5.0 record would be a rollback.
        if (s.signed_by_b[0] != '\0' &&
            version_compare(sample_record(s.signed_by_b).version, sample_record(s.signed_by_a).version) < 0)
            std::swap(signed_records[0], signed_records[1]);
        for (const auto& signer : signed_records) {
            if (signer.second[0] == '\0') continue;
            const std::string text = record_text(sample_record(signer.second));
            outcome accepted = check(text, sign(*signer.first, text), trust, now_fresh);
            ASSERT_EQ(accepted.verdict, RECORD_ACCEPTED) << accepted.detail;
            // Noting with signed_by records, per key, the highest version that key signed; these
            // become highest-by lines in the file.
            trust_note_version(&trust, accepted.record.version, &accepted.record.signed_by);
        }
        char reason[RELEASE_REASON_BYTES] = "";
        ASSERT_TRUE(trust_save((dir / "trust").c_str(), &trust, reason, sizeof reason)) << reason;
        std::string file = read_file(dir / "trust");
        // 16 hex digits of the key identifier and the terminator.
        char a_id[17];
        release_key_id_text(a.public_key.key_id, a_id);
        EXPECT_NE(file.find(std::string("highest-by=") + a_id + " " + s.signed_by_a + "\n"), std::string::npos) << file;
        if (s.old_file) {
            // As a launcher from before highest-by wrote it.
            for (size_t at; (at = file.find("highest-by=")) != std::string::npos;)
                file.erase(at, file.find('\n', at) + 1 - at);
            write_file(dir / "trust", file);
        }
        trust_state loaded;
        ASSERT_EQ(trust_load((dir / "trust").c_str(), &a.public_key, &loaded, reason, sizeof reason), TRUST_LOADED)
            << reason;
        // An old file loses its highest-by lines, so it can only match the saved state when left
        // unchanged.
        if (!s.old_file) {
            EXPECT_TRUE(same_state(loaded, trust));
        }
        if (s.revoke_a) {
            // A revokes itself and teaches C; a floor only A held up is withdrawn, one B also
            // signed stands.
            ASSERT_EQ(apply(&loaded, a, c.public_key, true), KEY_STATEMENT_APPLIED);
        }
        // No floor is left when only revoked A signed it, or when an old file cannot show any
        // trusted signer.
        EXPECT_EQ(loaded.seen_any, s.floor[0] != '\0');
        if (s.floor[0] != '\0') {
            EXPECT_TRUE(version_equal(loaded.highest_seen, sample_record(s.floor).version));
        }
        // The new key's 2.0.0 is taken unless a floor a key still trusted signed stands above it.
        const std::string next = record_text(sample_record("2.0.0"));
        // C signs when A was revoked, since A can no longer sign; otherwise B does.
        outcome taken = check(next, sign(s.revoke_a ? c : b, next), loaded, now_fresh);
        // Only a standing 999.0.0 floor lies above 2.0.0; a 1.5.0 floor or none lets 2.0.0
        // through.
        const bool floor_above = s.floor[0] != '\0' && std::string(s.floor) == "999.0.0";
        EXPECT_EQ(taken.verdict, floor_above ? RECORD_ROLLBACK : RECORD_ACCEPTED) << taken.detail;
        // Saved and read again, the withdrawn floor stays withdrawn.
        ASSERT_TRUE(trust_save((dir / "trust").c_str(), &loaded, reason, sizeof reason)) << reason;
        trust_state again;
        ASSERT_EQ(trust_load((dir / "trust").c_str(), &a.public_key, &again, reason, sizeof reason), TRUST_LOADED);
        // The withdrawn floor does not return when the state is saved and loaded again.
        EXPECT_TRUE(same_state(again, loaded));
    }
}

// A highest-by line of a key that the same file lists as revoked holds up no
// floor: the floor falls as the file is read.
TEST(key_rotation, a_highest_by_line_of_a_revoked_key_in_the_file_holds_up_no_floor)
{
    temp_dir dir;
    key_pair a = make_key();
    key_pair b = make_key();
    char a_line[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    char b_line[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    release_public_key_text(&a.public_key, a_line);
    release_public_key_text(&b.public_key, b_line);
    char a_id[17];
    char b_id[17];
    release_key_id_text(a.public_key.key_id, a_id);
    release_key_id_text(b.public_key.key_id, b_id);
    // A file trusting B, revoking A, with floor 999.0.0 held up by A's highest-by line and 1.5.0
    // by B's.
    write_file(dir / "trust", std::string("key=") + b_line + "\nrevoked=" + a_line +
                                  "\nhighest=999.0.0\nhighest-by=" + a_id + " 999.0.0\nhighest-by=" + b_id +
                                  " 1.5.0\nid=00112233445566778899aabbccddeeff\n");
    trust_state state;
    char reason[RELEASE_REASON_BYTES] = "";
    ASSERT_EQ(trust_load((dir / "trust").c_str(), &b.public_key, &state, reason, sizeof reason), TRUST_LOADED)
        << reason;
    EXPECT_TRUE(state.seen_any);
    // A's line is dropped while the file is read, so the floor falls to B's 1.5.0 and one
    // highest-by entry remains.
    EXPECT_TRUE(version_equal(state.highest_seen, sample_record("1.5.0").version));
    EXPECT_EQ(state.highest_by_count, 1);
    // Damaged highest-by lines are a damaged file, as any other line.
    for (const std::string& line : {std::string("highest-by=") + a_id + "\n", std::string("highest-by=XYZ 1.0.0\n"),
                                    std::string("highest-by=") + b_id + " 1.5\n"}) {
        write_file(dir / "trust", std::string("key=") + b_line + "\n" + line + "id=00112233445566778899aabbccddeeff\n");
        EXPECT_EQ(trust_load((dir / "trust").c_str(), &b.public_key, &state, reason, sizeof reason), TRUST_DAMAGED)
            << line;
    }
}

TEST(key_rotation, statements_that_teach_nothing_change_nothing)
{
    key_pair a = make_key();
    key_pair b = make_key();
    key_pair c = make_key();
    key_pair stranger = make_key();
    trust_state trust = trusting(a);
    ASSERT_EQ(apply(&trust, a, b.public_key, false), KEY_STATEMENT_APPLIED);
    const trust_state before = trust;

    char text[512];
    // A statement teaching C, signed by A; most cases below derive from it.
    ASSERT_GT(key_statement_text(&c.public_key, nullptr, 1798761600, text, sizeof text), 0);
    std::string good_signature = sign(a, text);
    std::string changed_text = text;
    // Flips the low bit of a character a few places into the key text after its RW prefix, so the
    // signature no longer matches.
    changed_text[changed_text.find("\"key\":\"RW") + 12] ^= 0x01;
    char revoke_other[512];
    // Teaches C but revokes B while A signs it; only a key revoking itself is allowed.
    ASSERT_GT(key_statement_text(&c.public_key, &b.public_key, 1798761600, revoke_other, sizeof revoke_other), 0);
    char self[512];
    ASSERT_GT(key_statement_text(&a.public_key, nullptr, 1798761600, self, sizeof self), 0);
    const std::string record = record_text(sample_record());
    // "trust-key" is 9 characters; changing its last letter leaves a statement of an unknown kind.
    std::string no_kind = std::string(text).replace(std::string(text).find("trust-key"), 9, "trust-kex");
    char known[512];
    // B is trusted already, so teaching it again changes nothing.
    ASSERT_GT(key_statement_text(&b.public_key, nullptr, 1798761600, known, sizeof known), 0);
    struct {
        const char* name;
        std::string statement;
        std::string signature;
        int result;
        const char* reason;
    } cases[] = {
        {"signed by a stranger", text, sign(stranger, text), KEY_STATEMENT_UNCHANGED, "not trusted"},
        {"a changed byte", changed_text, good_signature, KEY_STATEMENT_REFUSED, "does not match"},
        {"unsigned", text, "", KEY_STATEMENT_REFUSED, "no signature"},
        {"revoking another key than its signer", revoke_other, sign(a, revoke_other), KEY_STATEMENT_REFUSED,
         "only the key that signed it"},
        {"naming its own signer", self, sign(a, self), KEY_STATEMENT_REFUSED, "the new key is the signing key"},
        {"a version record", record, sign(a, record), KEY_STATEMENT_REFUSED, "not a \"trust-key\" statement"},
        {"another kind of statement", no_kind, sign(a, no_kind), KEY_STATEMENT_REFUSED, "not a \"trust-key\""},
        {"a key known already", known, sign(a, known), KEY_STATEMENT_UNCHANGED, "trusted already"},
    };
    // Each case starts from its own copy of the trust state, and every one must leave it equal to
    // before.
    for (const auto& c : cases) {
        trust_state state = trust;
        char reason[RELEASE_REASON_BYTES] = "";
        EXPECT_EQ(trust_apply_statement(&state, c.statement.data(), c.statement.size(), c.signature.data(),
                                        c.signature.size(), reason, sizeof reason),
                  c.result)
            << c.name << ": " << reason;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.name << ": " << reason;
        EXPECT_TRUE(same_state(state, before)) << c.name;
    }
}

TEST(key_rotation, a_chain_of_statements_is_learned_in_any_order_from_one_file)
{
    key_pair a = make_key();
    key_pair b = make_key();
    key_pair c = make_key();
    key_pair stranger = make_key();
    trust_state trust = trusting(a);
    // The newest first, and a stranger's statement among them.
    const std::string file = statement_block(b, c.public_key, true) +
                             statement_block(stranger, stranger.public_key, false) +
                             statement_block(a, b.public_key, true);
    char reason[RELEASE_REASON_BYTES] = "";
    // Newest first: B's statement cannot apply until A's teaches B, so the two trusted statements
    // are learned in any order and the stranger's is skipped, giving 2.
    EXPECT_EQ(trust_apply_statements(&trust, file.data(), file.size(), reason, sizeof reason), 2) << reason;
    EXPECT_EQ(trust_find_key(&trust, a.public_key.key_id), nullptr);
    EXPECT_EQ(trust_find_key(&trust, b.public_key.key_id), nullptr);
    EXPECT_NE(trust_find_key(&trust, c.public_key.key_id), nullptr);
    // A revoked itself for B and B for C, so two keys are revoked and only C is trusted.
    EXPECT_EQ(trust.revoked_count, 2);
    // A statement signed by a key that the same file retires counts for nothing, wherever it stands.
    key_pair e = make_key();
    trust_state racing = trusting(a);
    const std::string raced = statement_block(a, e.public_key, false) + statement_block(a, b.public_key, true);
    // A's teaching of E is ignored because the same file revokes A, even though it comes first;
    // only A's rotation to B counts.
    EXPECT_EQ(trust_apply_statements(&racing, raced.data(), raced.size(), reason, sizeof reason), 1) << reason;
    EXPECT_EQ(trust_find_key(&racing, e.public_key.key_id), nullptr);
    EXPECT_NE(trust_find_key(&racing, b.public_key.key_id), nullptr);
    // Offered again at the next check, the same file changes nothing more.
    const trust_state learned = trust;
    // Offering the same file again applies nothing and leaves the state unchanged.
    EXPECT_EQ(trust_apply_statements(&trust, file.data(), file.size(), reason, sizeof reason), 0) << reason;
    EXPECT_TRUE(same_state(trust, learned));
    // A file that is not five lines per statement is refused whole.
    trust_state fresh = trusting(a);
    const trust_state untouched = fresh;
    std::string cut = statement_block(a, b.public_key, true) + "extra line\n";
    // One extra line makes the line count no multiple of five, and the whole file is refused with
    // -1.
    EXPECT_EQ(trust_apply_statements(&fresh, cut.data(), cut.size(), reason, sizeof reason), -1);
    EXPECT_NE(std::string(reason).find("not five per statement"), std::string::npos) << reason;
    EXPECT_TRUE(same_state(fresh, untouched));
    // An empty file holds no statements and applies none.
    EXPECT_EQ(trust_apply_statements(&fresh, "", 0, reason, sizeof reason), 0);
}

// ---- Staged rollout --------------------------------------------------------------------------------------------

TEST(rollout, ten_percent_of_ten_thousand_installations_and_the_same_ones_every_run)
{
    ASSERT_GE(sodium_init(), 0);
    const version_record version = sample_record("1.4.3").version;
    const version_record next = sample_record("1.4.4").version;
    // Ten thousand random installation identifiers, so the share offered can be counted.
    std::vector<std::vector<unsigned char>> ids(10000, std::vector<unsigned char>(TRUST_ID_BYTES));
    for (auto& id : ids) randombytes_buf(id.data(), id.size());
    int offered = 0;
    int offered_next = 0;
    int both = 0;
    for (const auto& id : ids) {
        // The decision depends only on identifier, version and percentage, so asking twice gives
        // the same answer.
        bool now = rollout_offered(id.data(), version, 10);
        EXPECT_EQ(rollout_offered(id.data(), version, 10), now) << "the same decision every time";
        offered += now;
        bool later = rollout_offered(id.data(), next, 10);
        offered_next += later;
        both += now && later;
        // Raising the percentage only adds installations; 0 stops, 100 offers to all.
        bool before = false;
        // Walking up the percentages, once offered an installation stays offered.
        for (int percent : {0, 1, 5, 10, 25, 50, 99, 100}) {
            bool at = rollout_offered(id.data(), version, percent);
            EXPECT_TRUE(at || !before) << percent;
            before = at;
        }
        EXPECT_FALSE(rollout_offered(id.data(), version, 0));
        EXPECT_TRUE(rollout_offered(id.data(), version, 100));
    }
    // 10 % of 10000 is 1000; the bounds allow random spread around it.
    EXPECT_GE(offered, 850);
    EXPECT_LE(offered, 1150);
    EXPECT_GE(offered_next, 850);
    EXPECT_LE(offered_next, 1150);
    // Each version draws anew: the same tenth is not always first (about 1% overlap, not 10%).
    EXPECT_LT(both, 300);

    // Run to run and platform to platform: buckets of fixed identifiers.
    unsigned char zero[TRUST_ID_BYTES] = {0};
    unsigned char counting[TRUST_ID_BYTES];
    for (int i = 0; i < TRUST_ID_BYTES; i++) counting[i] = (unsigned char)i;
    EXPECT_EQ(rollout_bucket(zero, version), ROLLOUT_BUCKET_ZERO_143);
    EXPECT_EQ(rollout_bucket(counting, version), ROLLOUT_BUCKET_COUNTING_143);
    EXPECT_EQ(rollout_bucket(counting, sample_record("1.5.0-beta.1").version), ROLLOUT_BUCKET_COUNTING_BETA);
}

// ---- The freshness key ---------------------------------------------------------------------------------

// A freshness key statement (teach, or with revoke refuse) by signer, applied.
int apply_freshness(trust_state* state, const key_pair& signer, const release_public_key& key, bool revoke,
                    std::string* why = nullptr)
{
    char text[512];
    // Unlike a release key statement, the revoke flag here refuses the key named itself.
    EXPECT_GT(freshness_key_statement_text(&key, revoke, 1798761600, text, sizeof text), 0);
    // The trusted comment names a key statement file, as for the release key statements.
    std::string signature = sign(signer, text, "timestamp:1798761600 file:key-statement");
    char reason[RELEASE_REASON_BYTES] = "";
    int result =
        trust_apply_statement(state, text, strlen(text), signature.data(), signature.size(), reason, sizeof reason);
    if (why != nullptr) *why = reason;
    return result;
}

// A freshness statement as refresh writes it: the signature's lines, then the
// statement naming each (channel, record bytes).
std::string freshness_object(const key_pair& signer, const std::vector<std::pair<std::string, std::string>>& records,
                             long long published, long long expires)
{
    std::vector<freshness_entry> entries;
    for (const auto& record : records) {
        freshness_entry entry = {};
        snprintf(entry.channel, sizeof entry.channel, "%s", record.first.c_str());
        // The hash is taken over the record's exact bytes, so a record differing in any byte is
        // another record to the statement.
        freshness_record_hash(record.second.data(), record.second.size(), entry.record_hash);
        entries.push_back(entry);
    }
    std::string text;
    EXPECT_TRUE(freshness_statement_text(entries, published, expires, &text));
    // The signature comes first and the statement text after it, the order freshness_check reads.
    return sign(signer, text, "timestamp:1798761600 file:freshness") + text;
}

// The launcher's whole decision on a record under a fake clock, as the check
// makes it: the record's own, then (once a freshness key is learnt) the statement's.
struct fresh_outcome {
    bool accepted;
    std::string text;
    std::string detail;
};

fresh_outcome judge(const std::string& record, const std::string& signature, const std::string& statement,
                    const trust_state& trust, long long now, const char* channel = "stable")
{
    outcome first = check(record, signature, trust, now, channel);
    // A refused record is refused whatever the statement says, so the record's own text and detail
    // are reported.
    if (first.verdict != RECORD_ACCEPTED) return {false, first.text, first.detail};
    // Until a freshness key has been learned, the record's own expiry alone decides.
    if (!trust_requires_freshness(&trust)) return {true, "", ""};
    freshness_context context = {&trust, channel, now};
    record_reason reason = {};
    freshness_statement found;
    // Checks that the statement is signed by a learned freshness key, is current at now and names
    // these record bytes for the channel.
    int verdict =
        freshness_check(statement.data(), statement.size(), &context, record.data(), record.size(), &found, &reason);
    return {verdict == FRESHNESS_CURRENT, reason.text, reason.detail};
}

TEST(freshness, a_record_is_current_only_while_a_statement_by_a_learnt_key_names_it)
{
    key_pair maker = make_key();
    key_pair fresh = make_key();
    key_pair stranger = make_key();
    key_pair revoked = make_key();
    signed_record long_lived = sample_record();
    // A ten-year expiry, so only the freshness statement keeps the record current.
    long_lived.expires = utc("2036-12-29T00:00:00Z");  // ten years: the freshness key keeps it current
    const std::string record = record_text(long_lived);
    const std::string signature = sign(maker, record);
    const std::string expired_record = record_text(sample_record());  // expires 2027-01-02T00:00:00Z
    const std::string expired_signature = sign(maker, expired_record);
    // Differs only in rollout, so its bytes and hash differ and a statement naming it does not
    // name record.
    signed_record other = long_lived;
    other.rollout = 50;
    const std::string other_record = record_text(other);

    trust_state learnt = trusting(maker);
    // fresh is taught; revoked is taught and then revoked, so its statements are refused as
    // revoked rather than unknown.
    ASSERT_EQ(apply_freshness(&learnt, maker, fresh.public_key, false), KEY_STATEMENT_APPLIED);
    ASSERT_EQ(apply_freshness(&learnt, maker, revoked.public_key, false), KEY_STATEMENT_APPLIED);
    ASSERT_EQ(apply_freshness(&learnt, maker, revoked.public_key, true), KEY_STATEMENT_APPLIED);
    const trust_state none = trusting(maker);

    const long long day = 86400;
    const long long published = utc("2027-03-01T00:00:00Z");
    // Six hours after the statement's publishing, inside its one-day validity.
    const long long now = published + 6 * 3600;
    const std::string current = freshness_object(fresh, {{"stable", record}}, published, published + day);
    const std::string not_current = "Update information not confirmed current";
    // Cases: the last second of a statement is accepted and the next refused, with no added skew;
    // wrong record, key, channel or bytes, or no statement, are refused.
    struct {
        const char* name;
        const trust_state* trust;
        std::string record, signature, statement;
        long long now;
        const char* channel;
        bool accepted;
        std::string text;  // what the user reads (its start)
        std::string detail;
    } cases[] = {
        {"a statement naming the record", &learnt, record, signature, current, now, "stable", true, "", ""},
        {"the statement at its last second", &learnt, record, signature, current, published + day, "stable", true, "",
         ""},
        {"the statement a second past its expiry", &learnt, record, signature, current, published + day + 1, "stable",
         false, "Update information expired on 2027-03-02", "the freshness statement expired at 2027-03-02T00:00:00Z"},
        {"the record's own expiry passed, a statement naming it", &learnt, expired_record, expired_signature,
         freshness_object(fresh, {{"stable", expired_record}}, published, published + day), now, "stable", false,
         "Update information expired on 2027-01-02", "the version record expired"},
        {"a statement naming another record", &learnt, record, signature,
         freshness_object(fresh, {{"stable", other_record}}, published, published + day), now, "stable", false,
         not_current, "names another record for channel stable"},
        {"a statement by a key not learnt", &learnt, record, signature,
         freshness_object(stranger, {{"stable", record}}, published, published + day), now, "stable", false,
         not_current, "which is no learnt freshness key"},
        {"a statement by the release key itself", &learnt, record, signature,
         freshness_object(maker, {{"stable", record}}, published, published + day), now, "stable", false, not_current,
         "which is no learnt freshness key"},
        {"a statement by a revoked freshness key", &learnt, record, signature,
         freshness_object(revoked, {{"stable", record}}, published, published + day), now, "stable", false, not_current,
         "which was revoked"},
        {"a statement for another channel", &learnt, record, signature,
         freshness_object(fresh, {{"beta", record}}, published, published + day), now, "stable", false, not_current,
         "names no record for channel stable"},
        {"a statement with a flipped byte", &learnt, record, signature,
         std::string(current).replace(current.size() - 3, 1, current[current.size() - 3] == '0' ? "1" : "0"), now,
         "stable", false, not_current, "does not match"},
        {"no statement once a freshness key is learnt", &learnt, record, signature, "", now, "stable", false,
         not_current, "no freshness statement"},
        {"no freshness key: the record's own expiry", &none, record, signature, "", now, "stable", true, "", ""},
        {"no freshness key, the record expired", &none, expired_record, expired_signature, current, now, "stable",
         false, "Update information expired on 2027-01-02", "the version record expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_outcome result = judge(c.record, c.signature, c.statement, *c.trust, c.now, c.channel);
        EXPECT_EQ(result.accepted, c.accepted) << result.text << " (" << result.detail << ")";
        EXPECT_EQ(result.text.rfind(c.text, 0), 0u) << result.text;
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    }
    // A kept statement is asked for again only in the last quarter of its validity.
    freshness_statement statement = {};
    statement.published = published;
    statement.expires = published + day;
    // day * 3 / 4 is 64800 seconds, so the statement is due again from 18 hours after publishing,
    // not one second earlier.
    EXPECT_FALSE(freshness_due(&statement, published + day * 3 / 4 - 1));
    EXPECT_TRUE(freshness_due(&statement, published + day * 3 / 4));
}

TEST(freshness, key_statements_teach_and_revoke_freshness_keys_which_never_count_as_release_keys)
{
    temp_dir dir;
    key_pair maker = make_key();
    key_pair fresh = make_key();
    key_pair second = make_key();
    trust_state trust = trusting(maker);
    EXPECT_FALSE(trust_requires_freshness(&trust));

    // A freshness key cannot teach itself, nor another key (it is no release key).
    trust_state before = trust;
    std::string why;
    // A freshness key is no release key, so it cannot sign a statement teaching itself.
    EXPECT_EQ(apply_freshness(&trust, fresh, fresh.public_key, false, &why), KEY_STATEMENT_UNCHANGED) << why;
    EXPECT_TRUE(same_state(trust, before));
    // Once the maker teaches a freshness key, every record also needs a current freshness
    // statement.
    EXPECT_EQ(apply_freshness(&trust, maker, fresh.public_key, false), KEY_STATEMENT_APPLIED);
    EXPECT_TRUE(trust_requires_freshness(&trust));
    EXPECT_NE(trust_find_freshness_key(&trust, fresh.public_key.key_id), nullptr);
    EXPECT_EQ(trust_find_key(&trust, fresh.public_key.key_id), nullptr);  // never a release key
    before = trust;
    // A freshness key can teach neither another freshness key nor a release key.
    EXPECT_EQ(apply_freshness(&trust, fresh, second.public_key, false, &why), KEY_STATEMENT_UNCHANGED) << why;
    EXPECT_EQ(apply(&trust, fresh, second.public_key, false, &why), KEY_STATEMENT_UNCHANGED) << why;
    EXPECT_TRUE(same_state(trust, before));
    // A release key is never taken for a freshness key, nor retired as one.
    EXPECT_EQ(apply_freshness(&trust, maker, maker.public_key, false, &why), KEY_STATEMENT_REFUSED) << why;
    EXPECT_EQ(apply_freshness(&trust, maker, maker.public_key, true, &why), KEY_STATEMENT_REFUSED) << why;
    EXPECT_NE(trust_find_key(&trust, maker.public_key.key_id), nullptr);

    // Kept in the trust file, and read back.
    ASSERT_TRUE(trust_save((dir / "trust").c_str(), &trust, nullptr, 0));
    trust_state loaded;
    ASSERT_EQ(trust_load((dir / "trust").c_str(), &maker.public_key, &loaded, nullptr, 0), TRUST_LOADED);
    EXPECT_NE(trust_find_freshness_key(&loaded, fresh.public_key.key_id), nullptr);

    // Revoked: refused for good, yet the rule stays (the record's long expiry
    // never counts alone again), and no statement teaches the key again.
    EXPECT_EQ(apply_freshness(&loaded, maker, fresh.public_key, true), KEY_STATEMENT_APPLIED);
    EXPECT_EQ(trust_find_freshness_key(&loaded, fresh.public_key.key_id), nullptr);
    // Revoking the only freshness key keeps the rule, so the record's long expiry never decides
    // alone again.
    EXPECT_TRUE(trust_requires_freshness(&loaded));
    // A revoked freshness key cannot be taught again.
    EXPECT_EQ(apply_freshness(&loaded, maker, fresh.public_key, false, &why), KEY_STATEMENT_REFUSED) << why;
    ASSERT_TRUE(trust_save((dir / "trust").c_str(), &loaded, nullptr, 0));
    ASSERT_EQ(trust_load((dir / "trust").c_str(), &maker.public_key, &trust, nullptr, 0), TRUST_LOADED);
    EXPECT_EQ(trust_find_freshness_key(&trust, fresh.public_key.key_id), nullptr);
    EXPECT_TRUE(trust_requires_freshness(&trust));
    // Another key takes its place, from a file of statements in any order.
    std::string keys;
    for (bool revoke : {false, true}) {
        char text[512];
        const release_public_key& key = revoke ? fresh.public_key : second.public_key;
        ASSERT_GT(freshness_key_statement_text(&key, revoke, 1798761600, text, sizeof text), 0);
        keys += std::string(text) + "\n" + sign(maker, text, "timestamp:1798761600 file:key-statement");
    }
    char reason[RELEASE_REASON_BYTES] = "";
    // Teaching second applies; revoking fresh, revoked already, changes nothing, so one statement
    // counts.
    EXPECT_EQ(trust_apply_statements(&trust, keys.data(), keys.size(), reason, sizeof reason), 1) << reason;
    EXPECT_NE(trust_find_freshness_key(&trust, second.public_key.key_id), nullptr);
    EXPECT_EQ(trust_find_freshness_key(&trust, fresh.public_key.key_id), nullptr);
}

}  // namespace
