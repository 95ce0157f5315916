// The download of the update job (update_job.h): the archive the signed record
// names, as a delta from the archive kept from the last update (zip_delta.h) or
// whole into a partial file that resumes (partial_download.h), hashed on a
// thread of its own (stream_hash.h), and proven before it takes the archive's
// place.
#include "update_download.h"
#include "update_step.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "log.h"
#include "monotonic_clock.h"
#include "partial_download.h"
#include "platform.h"
#include "signed_record.h"
#include "stream_hash.h"
#include "zip_delta.h"

// A release download fails below these bytes a second over this period (each
// receive is bounded on top), and when it takes longer than its size allows
// at the job's slowest average (update_job_context's min_download_rate): a
// server that trickles just above the floor would otherwise hold an update
// for hours.
static const int release_low_speed_rate = 1024;
static const int release_low_speed_ms = 30000;

// ---- The download ------------------------------------------------------------------------
// The archive the record names comes one of two ways, and lands at the job's
// archive path only once it is proven (its size and BLAKE2b-512 the record's,
// its own signature by the record's key for the record's version):
//   - a delta: the new archive's central directory is fetched, every entry
//     that the archive kept from the last update already holds is copied from
//     it, and only the rest is fetched with Range requests;
//   - the whole archive, into a partial file that a cut, a cancel or a restart
//     leaves for the next attempt to go on from (Range and If-Range).
// A delta that cannot be made or is not proven gives way to the whole download.
// The hash runs on a thread of its own (stream_hash.h), beside the download.

static const char partial_suffix[] = ".partial";
static const char delta_suffix[] = ".delta";

// Proof outcomes.
enum { PROOF_ACCEPTED, PROOF_NOT_NAMED, PROOF_NOT_SIGNED };

// Finishes the hash and judges it against the record and the job's app; reason says why not.
static int prove(const update_job_context* job, stream_hash* hash, const signed_record* record, char* reason,
                 size_t reason_size)
{
    unsigned char digest[STREAM_HASH_BYTES];
    long long size = 0;
    if (!stream_hash_finish(hash, digest, &size)) {
        snprintf(reason, reason_size, "the archive could not be hashed");
        return PROOF_NOT_NAMED;
    }
    if (!record_hash_matches(digest, size, record, reason, reason_size)) return PROOF_NOT_NAMED;
    if (!release_proof_verify_of(stream_hash_proof(hash), &record->signed_by, job->app, &record->version, reason,
                                 reason_size))
        return PROOF_NOT_SIGNED;
    return PROOF_ACCEPTED;
}

static const char* proof_failure(int proof)
{
    return proof == PROOF_NOT_SIGNED ? "signature not valid"
                                     : "the download is not the release the update information names";
}

// A proven file takes the archive's place in one step.
static bool take_as_archive(const char* path, const char* archive)
{
    if (platform_move(path, archive) == PLATFORM_OK) return true;
    log_warn("update: cannot move %s to %s", path, archive);
    return false;
}

struct whole_record;

// What a download feeds as it arrives, and the time it is allowed.
struct release_fetch {
    const update_job_context* job;
    update_job_status* status;
    stream_hash* hash;
    zip_delta_assembly* assembly;  // a delta's ranges go here
    unsigned char* tail;           // a delta's tail goes here ...
    long long tail_offset;         // ... which begins at this offset of the archive
    size_t tail_length;
    long long started_ms;  // when this download began, on the monotonic clock
    long long allowed_ms;  // how long it may take from then; 0: no bound
    long long wanted;      // the bytes it fetches, as known so far
    long long fetched;     // the bytes that came
    bool too_slow;         // the time allowed ran out
    whole_record* record;  // the whole download's partial file; null for a delta
    char agent[TRANSFER_USER_AGENT_BYTES];  // the User-Agent of its requests
};

// The whole download's partial file and its record, kept current as its bytes arrive.
struct whole_record {
    const char* path;
    partial_download wanted;       // the archive; validator: the one a resume sent, "" when none
    const transfer_result* reply;  // its validators, once its headers are in
    partial_recorder* recorder;    // from the reply's start to the transfer's end
};

static release_fetch fetch_begin(const update_job_context* job, update_job_status* status)
{
    release_fetch fetch = {};
    fetch.job = job;
    fetch.status = status;
    fetch.started_ms = monotonic_ms();
    update_user_agent(job, fetch.agent, sizeof fetch.agent);
    return fetch;
}

// ---- The slowest average ---------------------------------------------------------------------

// The time a download of `bytes` may take: the grace, for the connection and a
// slow start, then the bytes at the slowest average; at least a millisecond.
// 0 when the bound is off.
static long long allowance_ms(const update_job_context* job, long long bytes)
{
    const long long rate = job->min_download_rate;
    if (rate <= 0) return 0;
    bytes = std::max(0LL, bytes);
    const long long seconds = bytes / rate;
    if (seconds > INT_MAX / 1000) return INT_MAX;
    const long long ms = std::max(0, job->download_grace_ms) + seconds * 1000 + bytes % rate * 1000 / rate;
    return std::min<long long>(INT_MAX, std::max(1LL, ms));
}

// Now that the download is known to fetch `bytes` in all, it may take this long.
static void allow_for(release_fetch* fetch, long long bytes)
{
    fetch->wanted = bytes;
    fetch->allowed_ms = allowance_ms(fetch->job, bytes);
}

// The deadline of the next request: what is left of the time allowed (at
// least a millisecond, so that a download already late ends at once).
static int deadline_left(const release_fetch* fetch)
{
    if (fetch->allowed_ms <= 0) return 0;
    long long left = fetch->started_ms + fetch->allowed_ms - monotonic_ms();
    return (int)std::min<long long>(INT_MAX, std::max(1LL, left));
}

static void size_text(long long bytes, char* text, size_t size)
{
    if (bytes < 1024)
        snprintf(text, size, "%lld bytes", bytes);
    else if (bytes < 1024 * 1024)
        snprintf(text, size, "%lld KiB", bytes / 1024);
    else
        snprintf(text, size, "%.1f MiB", (double)bytes / (1024.0 * 1024.0));
}

// The update's failure when the time allowed ran out: "Update server too slow:
// 1.2 MiB of 30.0 MiB in 17 min", the bytes that came of those this download
// fetches, and how long it ran.
static void fail_too_slow(const update_job_context* job, update_job_status* status, const release_fetch* fetch)
{
    char got[32], of[32], took[32];
    size_text(fetch->fetched, got, sizeof got);
    size_text(fetch->wanted, of, sizeof of);
    long long seconds = (monotonic_ms() - fetch->started_ms + 500) / 1000;
    if (seconds < 120)
        snprintf(took, sizeof took, "%lld s", seconds);
    else
        snprintf(took, sizeof took, "%lld min", (seconds + 30) / 60);
    char reason[128];  // the failure keeps what fits
    snprintf(reason, sizeof reason, "Update server too slow: %s of %s in %s", got, of, took);
    log_warn("update: %s: it was allowed %lld ms (%d ms, then %lld bytes a second)", reason, fetch->allowed_ms,
             job->download_grace_ms, job->min_download_rate);
    update_fail(job, status, reason);
}

static bool fetch_cancelled(void* context)
{
    return update_cancelled(static_cast<release_fetch*>(context)->job);
}

static void heard_length(void* context, long long length)
{
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (fetch->status->total < 0) {
        fetch->status->total = length;
        update_report(fetch->job, fetch->status);
    }
}

static void count_received(release_fetch* fetch, size_t count)
{
    fetch->fetched += (long long)count;
    fetch->status->received += (long long)count;
    update_report(fetch->job, fetch->status);
}

// The whole archive: each piece goes to the hasher as it arrives.
static bool heard_body(void* context, const char* bytes, size_t count)
{
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (!stream_hash_feed(fetch->hash, bytes, count)) return false;
    count_received(fetch, count);
    if (fetch->record != nullptr) partial_download_record_progress(fetch->record->recorder, (long long)count);
    return true;
}

// A resumed download goes on from `from`; a 200 starts the file and the hash over.
static void heard_start(void* context, long long from)
{
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (from == 0) stream_hash_reset(fetch->hash);
    fetch->status->received = from;
    fetch->wanted = fetch->status->total - from;
    update_report(fetch->job, fetch->status);
    whole_record* record = fetch->record;
    if (record != nullptr) {
        // Recorded before the first byte, under the validator this reply came with
        // (a 206 may leave it out: it is the one the resume sent).
        partial_download state = record->wanted;
        const char* validator = transfer_resume_validator(record->reply);
        if (validator[0] != '\0' || from == 0) snprintf(state.validator, sizeof state.validator, "%s", validator);
        partial_download_record_stop(record->recorder);
        record->recorder = partial_download_record_start(record->path, &state, from);
    }
}

static transfer_options release_options(release_fetch* fetch, long long max_body)
{
    transfer_options options = {};
    options.user_agent = fetch->agent;
    options.low_speed_rate = release_low_speed_rate;
    options.low_speed_ms = release_low_speed_ms;
    options.max_body = max_body;
    options.deadline_ms = deadline_left(fetch);
    options.context = fetch;
    options.cancelled = fetch_cancelled;
    return options;
}

// The whole archive into the partial file, going on from what an earlier
// attempt left; proven, it becomes the archive. A broken download keeps its
// bytes and what they are for the next attempt; a refused one is deleted.
static bool download_whole(const update_job_context* job, update_job_status* status, const signed_record* record,
                           const char* url)
{
    const char* archive = job->files->archive;
    const std::string partial = std::string(archive) + partial_suffix;
    partial_download wanted = {};
    snprintf(wanted.url, sizeof wanted.url, "%s", url);
    wanted.size = record->size;
    sodium_bin2hex(wanted.blake2b, sizeof wanted.blake2b, record->blake2b, sizeof record->blake2b);
    partial_download found = {};
    bool resuming = partial_download_load(partial.c_str(), &wanted, &found) == PARTIAL_FOUND;

    update_set_activity(job, status, VERSION_DOWNLOADING);
    status->total = record->size;
    release_fetch fetch = fetch_begin(job, status);
    // Each try is allowed the whole archive's time, though it may need only its
    // rest: the server may answer a resume with the whole file (the file
    // changed, or it ignores Range), and the deadline is set before the reply.
    allow_for(&fetch, record->size);
    fetch.hash = stream_hash_start();
    if (fetch.hash == nullptr) {
        update_fail(job, status, "download failed");
        return false;
    }
    if (resuming) {
        log_trace("update: going on with %s from byte %lld of %lld", partial.c_str(), found.have, record->size);
        stream_hash_restore(fetch.hash, partial.c_str(), found.have);
        status->received = found.have;
        fetch.wanted = record->size - found.have;
    }
    transfer_result result = {};
    whole_record kept_record = {partial.c_str(), wanted, &result, nullptr};
    if (resuming) snprintf(kept_record.wanted.validator, sizeof kept_record.wanted.validator, "%s", found.validator);
    fetch.record = &kept_record;
    bool fetched;
    if (resuming && found.have == record->size) {
        // Every byte came before a kill cut the proof short: only the proof is left.
        log_trace("update: %s holds the whole archive", partial.c_str());
        result.outcome = TRANSFER_OK;
        fetched = true;
    } else {
        transfer_resume resume = {resuming ? found.have : 0, resuming ? found.validator : nullptr, record->size,
                                  heard_start};
        transfer_options options = release_options(&fetch, record->size);
        options.on_length = heard_length;
        options.on_body = heard_body;
        fetched =
            transfer_resume_to_file(url, partial.c_str(), &resume, &options, &result) && result.outcome == TRANSFER_OK;
        // The file is closed: what follows records it, proves it or moves it.
        partial_download_record_stop(kept_record.recorder);
        kept_record.recorder = nullptr;
    }
    if (!fetched) {
        stream_hash_stop(fetch.hash);
        log_warn("update: download of %s failed: %s", url, result.reason);
        // What is on the disk now, and the validator it was sent under.
        long long kept = result.resumed == TRANSFER_STARTED_OVER ? 0 : (resuming ? found.have : 0);
        if (result.resumed != 0) kept += result.body_bytes;
        partial_download state = wanted;
        snprintf(state.validator, sizeof state.validator, "%s",
                 result.resumed == 0 ? (resuming ? found.validator : "") : transfer_resume_validator(&result));
        state.have = kept;
        char reason[256] = "";
        if (kept <= 0 || state.validator[0] == '\0' ||
            !partial_download_save(partial.c_str(), &state, reason, sizeof reason)) {
            if (reason[0] != '\0') log_warn("update: %s not kept: %s", partial.c_str(), reason);
            partial_download_discard(partial.c_str());
        }
        if (result.deadline_passed)
            fail_too_slow(job, status, &fetch);
        else
            update_fail(job, status, result.reason[0] != '\0' ? result.reason : "download failed");
        return false;
    }
    update_set_activity(job, status, VERSION_VERIFYING);
    char reason[RELEASE_REASON_BYTES] = "";
    int proof = prove(job, fetch.hash, record, reason, sizeof reason);
    stream_hash_stop(fetch.hash);
    if (proof != PROOF_ACCEPTED) {
        partial_download_discard(partial.c_str());
        log_warn("release %s rejected: %s", url, reason);
        status->release_refused = true;
        update_fail(job, status, proof_failure(proof));
        return false;
    }
    // Moved, the partial file's record names nothing any more: it goes too.
    bool taken = take_as_archive(partial.c_str(), archive);
    partial_download_discard(partial.c_str());
    if (!taken) update_fail(job, status, "download failed");
    return taken;
}

// A delta's tail: each piece lands in the buffer at its place.
static bool heard_tail(void* context, long long offset, const char* bytes, size_t count)
{
    release_fetch* fetch = static_cast<release_fetch*>(context);
    long long at = offset - fetch->tail_offset;
    if (at < 0 || at + (long long)count > (long long)fetch->tail_length) return false;
    memcpy(fetch->tail + at, bytes, count);
    count_received(fetch, count);
    return true;
}

// A delta's ranges: each piece goes into the assembly.
static bool heard_range(void* context, long long offset, const char* bytes, size_t count)
{
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (!zip_delta_assemble_feed(fetch->assembly, offset, reinterpret_cast<const unsigned char*>(bytes), count))
        return false;
    count_received(fetch, count);
    return true;
}

static bool assembly_cancelled(void* context)
{
    return update_cancelled(static_cast<const update_job_context*>(context));
}

// Fetches bytes [offset, offset + length) of the archive in front of the tail held so far.
static bool fetch_tail(release_fetch* fetch, transfer_place* place, long long archive_size,
                       std::vector<unsigned char>* tail, long long offset, long long length)
{
    std::vector<unsigned char> piece((size_t)length);
    fetch->tail = piece.data();
    fetch->tail_offset = offset;
    fetch->tail_length = (size_t)length;
    transfer_range range = {offset, length};
    transfer_options options = release_options(fetch, 0);
    transfer_result result;
    bool fetched = transfer_get_ranges_at(place, &range, 1, archive_size, heard_tail, &options, &result) &&
                   result.outcome == TRANSFER_OK && result.body_bytes == length;
    if (!fetched) {
        log_warn("update: delta: tail of %s not fetched: %s", place->url,
                 result.reason[0] ? result.reason : "short reply");
        fetch->too_slow = result.deadline_passed;
        return false;
    }
    tail->insert(tail->begin(), piece.begin(), piece.end());
    return true;
}

// The archive made from the kept one and the ranges that differ, proven, as
// the archive. false when no delta could be made (the whole download follows),
// with the cause logged; a kept archive that makes an unproven file is deleted.
// A delta that ran out of the time its bytes allow sets *too_slow and the
// update's failure: the whole archive would come slower still.
static bool download_delta(const update_job_context* job, update_job_status* status, const signed_record* record,
                           const char* url, bool* too_slow)
{
    const char* archive = job->files->archive;
    if (!update_path_is_file(archive)) return false;
    update_set_activity(job, status, VERSION_DOWNLOADING);
    release_fetch fetch = fetch_begin(job, status);
    *too_slow = false;
    // Every request of the delta asks the one place: a redirect (a pre-signed
    // link to a bucket) is followed by the first request only, and the server's
    // refusal of several ranges per request is learnt once.
    transfer_place place;
    if (!transfer_place_init(&place, url)) return false;

    // The tail, then whatever of the central directory lies before it; the
    // time allowed grows with each piece the delta is found to need.
    long long offset = 0, length = 0;
    if (!zip_delta_tail_range(record->size, &offset, &length)) return false;
    std::vector<unsigned char> tail;
    allow_for(&fetch, length);
    bool tail_fetched = fetch_tail(&fetch, &place, record->size, &tail, offset, length);
    for (int round = 0; tail_fetched; round++) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing(tail.data(), tail.size(), record->size, &missing_offset, &missing_length);
        if (missing == 0) break;
        if (missing < 0 || round == 3) return false;
        allow_for(&fetch, fetch.wanted + missing_length);
        tail_fetched = fetch_tail(&fetch, &place, record->size, &tail, missing_offset, missing_length);
    }
    if (!tail_fetched) {
        if (fetch.too_slow) {
            *too_slow = true;
            fail_too_slow(job, status, &fetch);
        }
        return false;
    }
    zip_delta_plan plan;
    if (!zip_delta_plan_build(tail.data(), tail.size(), record->size, archive, &plan)) return false;
    log_trace("update: delta: %d of %d entries reused (%lld bytes), %lld bytes in %d ranges to fetch",
              plan.entries_reused, plan.entries, plan.bytes_reused, plan.bytes_to_fetch, plan.fetch_ranges);
    status->total = (long long)tail.size() + plan.bytes_to_fetch;
    status->reused = plan.bytes_reused;
    update_report(job, status);
    allow_for(&fetch, status->total);

    const std::string assembled = std::string(archive) + delta_suffix;
    fetch.assembly = zip_delta_assemble_begin(&plan, archive, tail.data(), tail.size(), assembled.c_str(),
                                              assembly_cancelled, const_cast<update_job_context*>(job));
    if (fetch.assembly == nullptr) return false;
    std::vector<transfer_range> ranges;
    for (const zip_delta_segment& segment : plan.segments)
        if (segment.source == ZIP_DELTA_FETCH) ranges.push_back({segment.offset, segment.length});
    transfer_result result = {};
    transfer_options options = release_options(&fetch, 0);
    bool fetched = ranges.empty() || (transfer_get_ranges_at(&place, ranges.data(), ranges.size(), record->size,
                                                             heard_range, &options, &result) &&
                                      result.outcome == TRANSFER_OK);
    if (!fetched) {
        zip_delta_assemble_abort(fetch.assembly);
        log_warn("update: delta: ranges of %s not fetched: %s", url, result.reason);
        if (result.deadline_passed) {
            *too_slow = true;
            fail_too_slow(job, status, &fetch);
        }
        return false;
    }
    if (!zip_delta_assemble_finish(fetch.assembly)) return false;

    update_set_activity(job, status, VERSION_VERIFYING);
    stream_hash* hash = stream_hash_start();
    if (hash == nullptr) {
        remove(assembled.c_str());
        return false;
    }
    stream_hash_restore(hash, assembled.c_str(), record->size);
    char reason[RELEASE_REASON_BYTES] = "";
    int proof = prove(job, hash, record, reason, sizeof reason);
    stream_hash_stop(hash);
    if (proof != PROOF_ACCEPTED) {
        // Whatever differs lies in the kept archive (the new bytes came for
        // the ranges asked): it is no base for deltas any more.
        log_warn("update: delta: the archive made from %s is refused (%s); it is deleted, the whole archive follows",
                 archive, reason);
        remove(assembled.c_str());
        remove(archive);
        return false;
    }
    return take_as_archive(assembled.c_str(), archive);
}

// Downloads the archive the record names to the job's archive path, proven.
bool update_download_release(const update_job_context* job, update_job_status* status, const signed_record* record)
{
    char path[RECORD_PATH_BYTES + 1];
    snprintf(path, sizeof path, "/%s", record->archive);
    char url[TRANSFER_URL_BYTES];
    update_server_path(job, path, url, sizeof url);
    log_trace("update: downloading %s", url);
    bool too_slow = false;
    if (download_delta(job, status, record, url, &too_slow)) {
        // A whole download of this archive that broke off in an earlier try is not needed any more.
        partial_download_discard((std::string(job->files->archive) + partial_suffix).c_str());
        return true;
    }
    if (too_slow) return false;
    if (update_cancelled(job)) {
        update_fail(job, status, "cancelled");
        return false;
    }
    status->reused = 0;
    return download_whole(job, status, record, url);
}
