// The download of the update job (update_job.h): the archive the signed record
// names, as a delta from the archive kept from the last update (zip_delta.h) or
// whole into a partial file that resumes (partial_download.h), hashed on a
// thread of its own (stream_hash.h), and proven before it takes the archive's
// place. The same plan of a delta, made without fetching its ranges, gives the
// cost of an update before the user asks for it (update_download_cost).
#include "update_download.h"
#include "update_step.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <sodium.h>

#include "chunk_index.h"
#include "durable_file.h"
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
// The chunk index of a release lies beside its archive on the server, and the
// kept archive's beside it in ddata.
static const char chunks_suffix[] = ".chunks";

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

// The chunk index kept with the archive goes before the archive is replaced (below).
static void forget_kept_index(const char* archive);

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
    long long started_ms;                   // when this download began, on the monotonic clock
    long long allowed_ms;                   // how long it may take from then; 0: no bound
    long long wanted;                       // the bytes it fetches, as known so far
    long long fetched;                      // the bytes that came
    bool too_slow;                          // the time allowed ran out
    bool no_range;                          // the server answered a Range request with the whole file
    whole_record* record;                   // the whole download's partial file; null for a delta
    char agent[TRANSFER_USER_AGENT_BYTES];  // the User-Agent of its requests
    std::string* index;                     // a delta's chunk index goes here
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
    forget_kept_index(archive);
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
        fetch->no_range = result.no_range_support;
        return false;
    }
    tail->insert(tail->begin(), piece.begin(), piece.end());
    return true;
}

// ---- The chunk index ---------------------------------------------------------------------
// A release whose large entries are written so that they resynchronise names
// its chunk index in the record (chunk_index.h): where each large entry's
// chunks lie and their hashes. A changed large entry then costs only the
// chunks the kept archive does not hold as well: they are found by the index
// kept with the kept archive, else by cutting the kept archive's large entries
// the way publish cut them. The index is believed only once proven by the
// record's size and BLAKE2b-512; any doubt leaves the entry-level plan as it was.
// Even a wrong kept index costs no more than that plan: the assembled archive
// is proven as always, and one that fails gives way to the whole download.

// An index larger than this is not fetched: a 4 GiB release cut in 64 KiB
// chunks takes some 3 MiB.
static const long long chunk_index_max_bytes = 32LL * 1024 * 1024;
// The index is fetched only for a plan that fetches a run of at least this
// many bytes: large entries are cut in chunks, runs shorter than this are
// small entries, which the index cannot make cheaper.
static const long long chunk_index_worth_run = 1024 * 1024;

// The kept index's first line names the archive it describes (its size and
// BLAKE2b-512, the record's), then the index follows as the server sent it.
static const char kept_index_tag[] = "quorvane-kept-chunks";

static std::string kept_index_path(const char* archive)
{
    return std::string(archive) + chunks_suffix;
}

// The kept index goes first, before its archive is replaced or removed, so
// that no kill between the two steps leaves it beside another archive. One
// that cannot be removed does not hold the update up: it names its archive's
// size, and an index believed wrongly costs no more than a delta that fails
// its proof.
static void forget_kept_index(const char* archive)
{
    const std::string path = kept_index_path(archive);
    if (remove(path.c_str()) != 0 && update_path_is_file(path.c_str()))
        log_warn("update: cannot remove %s: %s", path.c_str(), strerror(errno));
}

void update_download_forget_archive(const char* archive)
{
    forget_kept_index(archive);
    if (remove(archive) != 0 && update_path_is_file(archive))
        log_warn("update: cannot remove %s: %s", archive, strerror(errno));
}

// Keeps the proven index of the release whose archive now lies at archive.
static void keep_index(const char* archive, const signed_record* record, const std::string& index)
{
    char hex[RECORD_HASH_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, record->blake2b, sizeof record->blake2b);
    const std::string bytes =
        std::string(kept_index_tag) + " " + std::to_string(record->size) + " " + hex + "\n" + index;
    const std::string path = kept_index_path(archive);
    char reason[256] = "";
    if (storage_replace_file(path.c_str(), bytes.data(), bytes.size(), reason, sizeof reason))
        log_trace("update: the chunk index of %s kept as %s", archive, path.c_str());
    else
        log_warn("update: %s not kept: %s", path.c_str(), reason);
}

static long long size_of_file(const char* path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? -1 : (long long)size;
}

// The chunks the kept archive holds: by the index kept with it when there is
// one that names an archive of its size, else cut from the archive itself.
static bool kept_chunks(const char* archive, chunk_index* kept)
{
    const std::string path = kept_index_path(archive);
    std::string bytes;
    char reason[256] = "";
    if (storage_read_file(path.c_str(), (size_t)chunk_index_max_bytes + 256, &bytes) == STORAGE_READ_OK) {
        const size_t line_end = bytes.find('\n');
        const std::string line = bytes.substr(0, line_end == std::string::npos ? 0 : line_end);
        char tag[sizeof kept_index_tag + 1] = "";
        long long size = -1;
        bool named = sscanf(line.c_str(), "%21s %lld", tag, &size) == 2 && strcmp(tag, kept_index_tag) == 0;
        if (!named)
            snprintf(reason, sizeof reason, "its first line is not %s SIZE BLAKE2B", kept_index_tag);
        else if (size != size_of_file(archive))
            snprintf(reason, sizeof reason, "it describes an archive of %lld bytes", size);
        else if (chunk_index_parse(reinterpret_cast<const unsigned char*>(bytes.data()) + line_end + 1,
                                   bytes.size() - line_end - 1, kept, reason, sizeof reason))
            return true;
        log_info("update: delta: %s is not used (%s); the chunks of %s are found in it", path.c_str(), reason, archive);
    }
    *kept = chunk_index{};
    if (chunk_index_of_archive(archive, kept, reason, sizeof reason)) return true;
    log_warn("update: delta: the chunks of %s cannot be found: %s", archive, reason);
    return false;
}

// Whether bytes are the index the record names: its size and BLAKE2b-512.
static bool chunk_index_proven(const signed_record* record, const std::string& bytes, char* reason, size_t reason_size)
{
    if ((long long)bytes.size() != record->chunks_size) {
        snprintf(reason, reason_size, "%zu bytes where the update information names %lld", bytes.size(),
                 record->chunks_size);
        return false;
    }
    stream_hash* hash = stream_hash_start();
    unsigned char digest[STREAM_HASH_BYTES];
    long long size = 0;
    bool hashed = hash != nullptr && stream_hash_feed(hash, bytes.data(), bytes.size()) &&
                  stream_hash_finish(hash, digest, &size);
    stream_hash_stop(hash);
    if (!hashed) {
        snprintf(reason, reason_size, "it could not be hashed");
        return false;
    }
    if (sodium_memcmp(digest, record->chunks_blake2b, sizeof digest) != 0) {
        snprintf(reason, reason_size, "its BLAKE2b-512 is not the one the update information names");
        return false;
    }
    return true;
}

static bool heard_index(void* context, const char* bytes, size_t count)
{
    release_fetch* fetch = static_cast<release_fetch*>(context);
    fetch->index->append(bytes, count);
    count_received(fetch, count);
    return true;
}

// The record's chunk index, fetched whole (no longer than the record says).
static bool fetch_chunk_index(release_fetch* fetch, const signed_record* record, const char* url, std::string* bytes)
{
    char index_url[TRANSFER_URL_BYTES];
    if (snprintf(index_url, sizeof index_url, "%s%s", url, chunks_suffix) >= (int)sizeof index_url) return false;
    bytes->clear();
    fetch->index = bytes;
    transfer_options options = release_options(fetch, record->chunks_size);
    options.on_body = heard_index;
    transfer_result result = {};
    bool fetched = transfer_get(index_url, &options, &result) && result.outcome == TRANSFER_OK;
    fetch->index = nullptr;
    if (!fetched) {
        log_warn("update: delta: chunk index %s not fetched: %s", index_url, result.reason);
        fetch->too_slow = result.deadline_passed;
    }
    return fetched;
}

// Whether the plan fetches a run long enough to be part of a large entry.
static bool fetches_long_run(const zip_delta_plan* plan)
{
    for (const zip_delta_segment& segment : plan->segments)
        if (segment.source == ZIP_DELTA_FETCH && segment.length >= chunk_index_worth_run) return true;
    return false;
}

// ---- The plan of a delta ----------------------------------------------------------------------
// One road for the download and for the preview of its cost: the tail and the
// central directory, then the chunk index where it pays, as ranged requests to
// one place. The preview keeps what it fetched (download_state) and the
// download of the same release starts from it.

struct delta_plan {
    transfer_place place;
    std::vector<unsigned char> tail;  // the new archive's last bytes, from plan.tail_offset
    std::string index;                // the release's chunk index, proven; "" when the plan did not use one
    zip_delta_plan plan;
};

enum {
    PLAN_MADE,      // the plan is made
    PLAN_NO_DELTA,  // no delta can be made (no kept archive, a server without Range, a malformed
                    // archive): the whole archive is the cost
    PLAN_STOPPED    // the server failed, the time ran out or the job was cancelled: nothing is known
};

// What the last preview fetched, for the download of that same release.
struct download_state {
    std::mutex lock;  // the app's worker and the launcher's own update may plan at once
    std::string url;
    long long size = 0;
    unsigned char blake2b[RECORD_HASH_BYTES] = {};
    transfer_place place;  // where its redirects led, and whether the server takes several ranges a request
    std::vector<unsigned char> tail;
    std::string index;  // proven; "" when none was fetched
};
static download_state downloads;

static bool same_release(const download_state& held, const char* url, const signed_record* record)
{
    return held.url == url && held.size == record->size &&
           memcmp(held.blake2b, record->blake2b, sizeof held.blake2b) == 0;
}

static void hold_planning(const char* url, const signed_record* record, const delta_plan* delta)
{
    std::lock_guard<std::mutex> hold(downloads.lock);
    downloads.url = url;
    downloads.size = record->size;
    memcpy(downloads.blake2b, record->blake2b, sizeof downloads.blake2b);
    downloads.place = delta->place;
    downloads.tail = delta->tail;
    downloads.index = delta->index;
}

// What a preview of this release held, handed over once: the download goes
// where the preview's redirect led, and its tail and index count as fetched.
static void take_held(release_fetch* fetch, const char* url, const signed_record* record, delta_plan* delta)
{
    std::lock_guard<std::mutex> hold(downloads.lock);
    if (!same_release(downloads, url, record)) return;
    delta->place = downloads.place;
    delta->tail.swap(downloads.tail);
    delta->index.swap(downloads.index);
    fetch->status->received += (long long)(delta->tail.size() + delta->index.size());
    downloads.url.clear();
    downloads.tail.clear();
    downloads.index.clear();
}

// The tail, then whatever of the central directory lies before it; the time
// allowed grows with each piece the delta is found to need.
static int plan_tail(release_fetch* fetch, const signed_record* record, delta_plan* delta)
{
    long long offset = 0, length = 0;
    if (!zip_delta_tail_range(record->size, &offset, &length)) return PLAN_NO_DELTA;
    allow_for(fetch, fetch->wanted + length);
    bool tail_fetched = fetch_tail(fetch, &delta->place, record->size, &delta->tail, offset, length);
    for (int round = 0; tail_fetched; round++) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing(delta->tail.data(), delta->tail.size(), record->size, &missing_offset,
                                             &missing_length);
        if (missing == 0) return PLAN_MADE;
        if (missing < 0 || round == 3) return PLAN_NO_DELTA;
        allow_for(fetch, fetch->wanted + missing_length);
        tail_fetched = fetch_tail(fetch, &delta->place, record->size, &delta->tail, missing_offset, missing_length);
    }
    if (fetch->no_range) return PLAN_NO_DELTA;
    return PLAN_STOPPED;
}

// Refines the entry-level plan with the chunk index when the record names one
// and the plan fetches runs of large entries. Any doubt keeps the plan as it was.
static void plan_chunks(release_fetch* fetch, const signed_record* record, const char* url, const char* kept_archive,
                        delta_plan* delta)
{
    if (record->chunks_size <= 0 || !fetches_long_run(&delta->plan)) {
        delta->index.clear();
        return;
    }
    if (record->chunks_size > chunk_index_max_bytes || record->chunks_size >= delta->plan.bytes_to_fetch) {
        log_info("update: delta: chunk index of %lld bytes not fetched for %lld bytes of entries", record->chunks_size,
                 delta->plan.bytes_to_fetch);
        delta->index.clear();
        return;
    }
    char reason[256] = "";
    if (!delta->index.empty() && !chunk_index_proven(record, delta->index, reason, sizeof reason))
        delta->index.clear();  // held for another record's release
    if (delta->index.empty()) {
        allow_for(fetch, fetch->wanted + record->chunks_size);
        if (!fetch_chunk_index(fetch, record, url, &delta->index)) {
            delta->index.clear();
            return;
        }
        if (!chunk_index_proven(record, delta->index, reason, sizeof reason)) {
            log_warn("update: delta: the chunk index of %s is refused (%s); changed entries come whole", url, reason);
            delta->index.clear();
            return;
        }
    }
    chunk_index fresh, kept;
    if (!chunk_index_parse(reinterpret_cast<const unsigned char*>(delta->index.data()), delta->index.size(), &fresh,
                           reason, sizeof reason)) {
        log_warn("update: delta: the chunk index of %s is not read (%s); changed entries come whole", url, reason);
        delta->index.clear();
        return;
    }
    if (!kept_chunks(kept_archive, &kept)) return;  // the index is still the new archive's, kept with it
    const long long entries_fetch = delta->plan.bytes_to_fetch;
    zip_delta_plan_use_chunks(&delta->plan, fresh, kept);
    log_trace("update: delta: the chunks the kept archive holds cut %lld bytes to fetch to %lld in %d ranges",
              entries_fetch, delta->plan.bytes_to_fetch, delta->plan.fetch_ranges);
}

// The delta's plan from the archive kept at kept_archive; the download takes
// what a preview of the same release held.
static int plan_delta(release_fetch* fetch, const signed_record* record, const char* url, const char* kept_archive,
                      bool take_preview, delta_plan* delta)
{
    if (!update_path_is_file(kept_archive)) return PLAN_NO_DELTA;
    // Every request of the delta asks the one place: a redirect (a pre-signed
    // link to a bucket) is followed by the first request only, and the server's
    // refusal of several ranges per request is learnt once.
    if (!transfer_place_init(&delta->place, url)) return PLAN_NO_DELTA;
    if (take_preview) take_held(fetch, url, record, delta);
    if (delta->tail.empty()) {
        int tail = plan_tail(fetch, record, delta);
        if (tail != PLAN_MADE) return tail;
    } else {
        log_trace("update: delta: the tail of %s fetched for the preview of its cost is used", url);
    }
    if (!zip_delta_plan_build(delta->tail.data(), delta->tail.size(), record->size, kept_archive, &delta->plan))
        return PLAN_NO_DELTA;
    log_trace("update: delta: %d of %d entries reused (%lld bytes), %lld bytes in %d ranges to fetch",
              delta->plan.entries_reused, delta->plan.entries, delta->plan.bytes_reused, delta->plan.bytes_to_fetch,
              delta->plan.fetch_ranges);
    plan_chunks(fetch, record, url, kept_archive, delta);
    if (update_cancelled(fetch->job)) return PLAN_STOPPED;
    return PLAN_MADE;
}

static std::vector<transfer_range> fetched_ranges(const zip_delta_plan* plan)
{
    std::vector<transfer_range> ranges;
    for (const zip_delta_segment& segment : plan->segments)
        if (segment.source == ZIP_DELTA_FETCH) ranges.push_back({segment.offset, segment.length});
    return ranges;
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
    *too_slow = false;
    if (!update_path_is_file(archive)) return false;
    update_set_activity(job, status, VERSION_DOWNLOADING);
    release_fetch fetch = fetch_begin(job, status);
    delta_plan delta;
    if (plan_delta(&fetch, record, url, archive, true, &delta) != PLAN_MADE) {
        if (fetch.too_slow) {
            *too_slow = true;
            fail_too_slow(job, status, &fetch);
        }
        return false;
    }
    const zip_delta_plan& plan = delta.plan;
    status->total = status->received + plan.bytes_to_fetch;
    status->reused = plan.bytes_reused;
    update_report(job, status);
    allow_for(&fetch, status->total);

    const std::string assembled = std::string(archive) + delta_suffix;
    fetch.assembly = zip_delta_assemble_begin(&plan, archive, delta.tail.data(), delta.tail.size(), assembled.c_str(),
                                              assembly_cancelled, const_cast<update_job_context*>(job));
    if (fetch.assembly == nullptr) return false;
    const std::vector<transfer_range> ranges = fetched_ranges(&plan);
    transfer_result result = {};
    transfer_options options = release_options(&fetch, 0);
    bool fetched = ranges.empty() || (transfer_get_ranges_at(&delta.place, ranges.data(), ranges.size(), record->size,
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
        update_download_forget_archive(archive);
        return false;
    }
    forget_kept_index(archive);
    if (!take_as_archive(assembled.c_str(), archive)) return false;
    if (!delta.index.empty()) keep_index(archive, record, delta.index);
    return true;
}

long long update_download_cost(const update_job_context* job, const signed_record* record)
{
    char path[RECORD_PATH_BYTES + 1];
    snprintf(path, sizeof path, "/%s", record->archive);
    char url[TRANSFER_URL_BYTES];
    update_server_path(job, path, url, sizeof url);
    update_job_status scratch = {};
    scratch.total = -1;
    release_fetch fetch = fetch_begin(job, &scratch);
    delta_plan delta;
    int planned = plan_delta(&fetch, record, url, job->files->archive, false, &delta);
    if (planned == PLAN_NO_DELTA) {
        log_info("update: cost of %s: %lld bytes, the whole archive (no delta)", url, record->size);
        return record->size;
    }
    if (planned != PLAN_MADE) {
        log_info("update: cost of %s not known: its plan was not made", url);
        return -1;
    }
    hold_planning(url, record, &delta);
    // What the transport will ask for: the ranges and the short gaps it joins them across.
    const std::vector<transfer_range> ranges = fetched_ranges(&delta.plan);
    transfer_range_cost asked = {};
    if (delta.place.one_range_per_request)
        transfer_ranges_cost_one_per_request(ranges.data(), ranges.size(), &asked);
    else
        transfer_ranges_cost(ranges.data(), ranges.size(), &asked);
    const long long cost = (long long)delta.tail.size() + (long long)delta.index.size() + asked.asked_bytes;
    log_info("update: cost of %s: %lld bytes (tail %zu, chunk index %zu, %lld in %d requests), %lld reused", url, cost,
             delta.tail.size(), delta.index.size(), asked.asked_bytes, asked.requests, delta.plan.bytes_reused);
    return std::min(cost, record->size);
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
