// libFuzzer target: the version record's readers and its check. Each input is
// a record, then a NUL byte and the record's signature file (no NUL: no
// signature). The record's text goes through the record reader, the version
// file reader and the key statements reader; the pair goes through the whole
// check against the key the seeds were signed with. Whatever is accepted must
// come out the same when written again and read back, and nothing refused may
// change the trust state.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "signed_record.h"
#include "trust_state.h"

static trust_state seed_trust;
static const long long seed_now = 1798765200;  // 2027-01-01T01:00:00Z: the seeds are an hour old

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char reason[RELEASE_REASON_BYTES] = "";
    const std::string seeds = QUORVANE_FUZZ_SEEDS;
    release_public_key key;
    if (!release_read_public_key_file((seeds + "/record_key.pub").c_str(), &key, reason, sizeof reason)) {
        dprintf(2, "fuzz_record: %s\n", reason);
        abort();
    }
    trust_init(&seed_trust, &key);
    // The good seed must pass, or the fuzzing would never get past the signature.
    std::string good = fuzz_read_file(seeds + "/record/good");
    size_t split = good.find('\0');
    record_context context = {&seed_trust, "Vintrel", "stable", seed_now};
    signed_record record;
    record_reason why = {};
    if (split == std::string::npos || record_check(good.data(), split, good.data() + split + 1, good.size() - split - 1,
                                                   &context, &record, &why) != RECORD_ACCEPTED) {
        dprintf(2, "fuzz_record: the good seed is refused: %s: %s\n", why.text, why.detail);
        abort();
    }
    fuzz_quiet_log();
    return 0;
}

static void fail(const char* what, const std::string& text)
{
    dprintf(2, "fuzz_record: %s: \"%s\"\n", what, text.c_str());
    abort();
}

// A record that was read must be written and read back to the same text.
static void check_record_round_trip(const signed_record& record)
{
    char text[RECORD_BYTES_MAX + 1];
    int length = signed_record_text(&record, text, sizeof text);
    if (length < 0) return;  // a hand-written record may be too long in our form; nothing to compare
    signed_record again;
    char reason[RELEASE_REASON_BYTES] = "";
    if (!signed_record_parse(text, (size_t)length, &again, reason, sizeof reason))
        fail("a record written from one that was read is refused", std::string(text, (size_t)length) + ": " + reason);
    char text_again[RECORD_BYTES_MAX + 1];
    int length_again = signed_record_text(&again, text_again, sizeof text_again);
    if (length_again != length || memcmp(text, text_again, (size_t)length) != 0)
        fail("a record read back differs", std::string(text, (size_t)length));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(memchr(bytes, '\0', size));
    size_t record_length = nul != nullptr ? (size_t)(nul - bytes) : size;
    const char* signature = nul != nullptr ? nul + 1 : "";
    size_t signature_length = nul != nullptr ? size - record_length - 1 : 0;
    char reason[RELEASE_REASON_BYTES] = "";

    signed_record record;
    if (signed_record_parse(bytes, record_length, &record, reason, sizeof reason)) check_record_round_trip(record);

    version_record version = {7, 7, 7};
    if (version_read_file_text(bytes, record_length, &version, reason, sizeof reason)) {
        char text[VERSION_TEXT_BYTES];
        version_format(version, text, sizeof text);
        version_record again;
        if (!version_parse(text, &again) || !version_equal(again, version) || version_compare(again, version) != 0)
            fail("a version read from a file does not read back", text);
        char file[VERSION_TEXT_BYTES + 16];
        int length = version_file_text(version, file, sizeof file);
        version_record from_file;
        if (length < 0 || !version_read_file_text(file, (size_t)length, &from_file, reason, sizeof reason) ||
            !version_equal(from_file, version))
            fail("a version file written from a version read does not read back", text);
    } else if (version.major != 7 || version.minor != 7 || version.patch != 7) {
        fail("a refused version file changed the record", std::string(bytes, record_length));
    }

    // The whole check. Refusals and acceptances alike leave the trust state as it was.
    const trust_state before = seed_trust;
    record_context context = {&seed_trust, "Vintrel", "stable", seed_now};
    record_reason why = {};
    signed_record accepted;
    int verdict = record_check(bytes, record_length, signature, signature_length, &context, &accepted, &why);
    if (verdict == RECORD_ACCEPTED) {
        signed_record parsed;
        if (!signed_record_parse(bytes, record_length, &parsed, reason, sizeof reason))
            fail("an accepted record does not parse", std::string(bytes, record_length));
        check_record_round_trip(accepted);
    } else if (why.text[0] == '\0') {
        fail("a record refused without a reason", std::string(bytes, record_length));
    }

    // The same bytes as an api/get_keys file.
    trust_state keys = seed_trust;
    int applied = trust_apply_statements(&keys, bytes, size, reason, sizeof reason);
    if (applied <= 0 && memcmp(&keys, &seed_trust, sizeof keys) != 0)
        fail("key statements that applied nothing changed the trust state", std::string(bytes, record_length));
    if (applied > 0 && keys.key_count == 0)
        fail("key statements left no trusted key", std::string(bytes, record_length));
    if (memcmp(&before, &seed_trust, sizeof before) != 0) fail("the check changed the trust state", "");
    return 0;
}
