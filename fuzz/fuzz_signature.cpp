// libFuzzer target: the release signature in the zip comment. Each input is a
// whole archive file, checked with release_verify_archive against the key the
// seed archives were signed with, and proven again as the download does it,
// fed in pieces to release_proof: the two must agree. The text parsers also
// get the raw bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "release_signature.h"

static release_public_key seed_key;
static const version_record signed_version = {1, 2, 3};  // what the seeds name

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char reason[RELEASE_REASON_BYTES] = "";
    const std::string seeds = QUORVANE_FUZZ_SEEDS;
    if (!release_read_public_key_file((seeds + "/signature_key.pub").c_str(), &seed_key, reason, sizeof reason)) {
        dprintf(2, "fuzz_signature: %s\n", reason);
        abort();
    }
    // The seeds must pass, or the fuzzing would never reach the signature checks.
    if (!release_verify_archive((seeds + "/signature/good.zip").c_str(), &seed_key, &signed_version, reason,
                                sizeof reason)) {
        dprintf(2, "fuzz_signature: the good seed is refused: %s\n", reason);
        abort();
    }
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz_scratch_dir() + "/release.zip";
    fuzz_write_file(path, data, size);
    char reason[RELEASE_REASON_BYTES];
    bool file_accepted = release_verify_archive(path.c_str(), &seed_key, &signed_version, reason, sizeof reason);

    // Pieces of several sizes, where the first byte says, as a download's
    // receives would cut them.
    static const size_t piece_sizes[] = {1, 13, 64, 1000, 4096};
    release_proof* proof = release_proof_begin();
    size_t which = size > 0 ? data[0] : 0;
    for (size_t at = 0; at < size; which++) {
        size_t piece = std::min(piece_sizes[which % 5], size - at);
        release_proof_update(proof, data + at, piece);
        at += piece;
    }
    char proof_reason[RELEASE_REASON_BYTES] = "";
    bool proof_accepted = release_proof_verify(proof, &seed_key, &signed_version, proof_reason, sizeof proof_reason);
    release_proof_end(proof);
    if (proof_accepted != file_accepted) {
        dprintf(2, "fuzz_signature: the file check %s (%s), the streamed proof %s (%s)\n",
                file_accepted ? "accepts" : "refuses", file_accepted ? "" : reason,
                proof_accepted ? "accepts" : "refuses", proof_accepted ? "" : proof_reason);
        abort();
    }

    // The parsers on their own, with the bytes as a comment and as text.
    std::vector<release_signature> signature(1);
    release_parse_signature((const char*)data, size, signature.data(), reason, sizeof reason);
    std::string text((const char*)data, size);
    char app[64];
    version_record version;
    release_parse_trusted_comment(text.c_str(), app, sizeof app, &version, reason, sizeof reason);
    release_parse_version(text.c_str(), &version);
    return 0;
}
