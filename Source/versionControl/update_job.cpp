// The update job: the version check and the update of the managed application,
// on the calling thread. Paired with update_job.h. Network work goes through the
// transport (transfer.h), the decision on the signed version record and the
// trust state through signed_record.h and trust_state.h, the release signature
// check through release_signature.h, the unpacking and installing through
// staged_install.h (with the install journal, install_journal.h).
#include "update_job.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "archive.h"
#include "log.h"
#include "platform.h"
#include "signed_record.h"
#include "partial_download.h"
#include "staged_install.h"
#include "stream_hash.h"
#include "trust_state.h"
#include "zip_delta.h"

const update_job_files update_job_app_files = {
    "ddata/version.json",          "ddata/version.json.minisig", "ddata/version.validators", "ddata/trust",
    "ddata/current_version.json",  "ddata/out.zip",              "rundata",
};

// The version reply is one short line; anything longer is no version file.
static const size_t version_file_limit = RECORD_BYTES_MAX;
// A version check gives up after this long, however the server trickles.
static const int version_request_deadline_ms = 15000;
// A release download may take as long as it needs while it moves: it fails only
// below these bytes a second over this period (each receive is bounded on top).
static const int release_low_speed_rate = 1024;
static const int release_low_speed_ms = 30000;

// ---- Small helpers ------------------------------------------------------------------------

static bool job_cancelled(const update_job_context* job) {
    return job->cancelled != nullptr && job->cancelled(job->context);
}

static void report(const update_job_context* job, const update_job_status* status) {
    if (job->progress != nullptr) job->progress(job->context, status);
}

static void copy_text(char* to, size_t size, const char* from) {
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

// The URL of a path below the server's base.
static void server_path(const update_job_context* job, const char* path, char* url, size_t size) {
    if (!transfer_join_url(job->server, path, url, size)) snprintf(url, size, "%s", job->server);
}

// Every file of a check or an update lies beside the record, and the install
// folder is where the release goes: both exist before either starts.
static void make_data_directories(const update_job_files* files) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::path(files->record).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, error);
    if (error) log_trace("make %s: %s", folder.string().c_str(), error.message().c_str());
    platform_make_directory(files->install_dir);
}

static bool path_is_file(const char* path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

static bool read_whole_file(const char* path, char* bytes, size_t capacity, size_t* count) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    *count = fread(bytes, 1, capacity, file);
    bool whole = fgetc(file) == EOF;
    fclose(file);
    return whole;
}

static bool file_holds(const char* path, const char* bytes, size_t count) {
    std::unique_ptr<char[]> held(new char[RECORD_BYTES_MAX + 1]);
    size_t length = 0;
    return read_whole_file(path, held.get(), RECORD_BYTES_MAX + 1, &length) && length == count &&
           memcmp(held.get(), bytes, count) == 0;
}

// Writes bytes to path through a temporary file and a rename, so a reader
// (or a crash) sees the old file or the new one, never a part.
static bool replace_file_with(const char* path, const char* bytes, size_t count) {
    char reason[256] = "";
    if (trust_write_file_atomically(path, bytes, count, reason, sizeof reason)) return true;
    log_trace("write %s: %s", path, reason);
    return false;
}

// ---- Version files ------------------------------------------------------------------

void read_version_file(const char* path, version_record* record) {
    if (record == nullptr) {
        log_trace("passed null pointer, just don't");
        return;
    }
    *record = {0, 0, 0};
    if (path == nullptr) return;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return;
    char text[version_file_limit + 1];
    size_t length = fread(text, 1, sizeof text, file);
    fclose(file);
    // A damaged file reads as 0.0.0, like a missing one: the check offers the
    // update again, and the signature still decides what gets installed.
    char reason[VERSION_REASON_BYTES];
    if (length <= version_file_limit && version_read_file_text(text, length, record, reason, sizeof reason)) return;
    if (length > version_file_limit || !version_parse_file_text(text, length, record)) {
        log_trace("read_version_file: %s is no version file, read as 0.0.0", path);
        *record = {0, 0, 0};
    }
}

// ---- Replies held in memory -------------------------------------------------------------

// A reply held in memory up to its cap; a longer one is counted, not kept, so
// that a record over the cap is refused for its size, not as unreadable.
struct held_reply {
    const update_job_context* job;
    char* bytes;
    size_t capacity;
    size_t count;      // bytes kept
    long long length;  // bytes the server sent
};

// Counting stops well past the cap: a server that keeps sending is cut off.
static bool hold_reply_bytes(void* context, const char* bytes, size_t count) {
    held_reply* reply = static_cast<held_reply*>(context);
    size_t room = reply->capacity - reply->count;
    size_t kept = count < room ? count : room;
    memcpy(reply->bytes + reply->count, bytes, kept);
    reply->count += kept;
    reply->length += (long long)count;
    return reply->length <= (long long)reply->capacity * 4;
}

static bool cancelled_reply(void* context) {
    return job_cancelled(static_cast<held_reply*>(context)->job);
}

// A short GET held in memory: the record, its signature, the key statements.
static bool get_held(const char* url, held_reply* reply, size_t max_body,
                     const char* if_none_match, const char* if_modified_since, transfer_result* result) {
    transfer_options options = {};
    options.deadline_ms = version_request_deadline_ms;
    options.decode_content = true;
    options.max_body = (long long)max_body;
    options.if_none_match = if_none_match;
    options.if_modified_since = if_modified_since;
    options.context = reply;
    options.on_body = hold_reply_bytes;
    options.cancelled = cancelled_reply;
    return transfer_get(url, &options, result);
}

// ---- Validators ----------------------------------------------------------------------------

// The validators are worth sending only while the file they describe is there.
static void read_validators(const char* path, char* etag, size_t etag_size, char* modified, size_t modified_size) {
    etag[0] = modified[0] = '\0';
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        // A validator longer than its buffer was never written by this launcher: cut, it only misses the cache.
        if (strncmp(line, "etag: ", 6) == 0) copy_text(etag, etag_size, line + 6);
        else if (strncmp(line, "last-modified: ", 15) == 0) copy_text(modified, modified_size, line + 15);
    }
    fclose(file);
}

static void write_validators(const char* path, const transfer_result* result) {
    if (result->etag[0] == '\0' && result->last_modified[0] == '\0') {
        remove(path);
        return;
    }
    char text[512];
    int length = snprintf(text, sizeof text, "etag: %s\nlast-modified: %s\n", result->etag, result->last_modified);
    if (length > 0 && length < (int)sizeof text) replace_file_with(path, text, (size_t)length);
}

// ---- Trust ------------------------------------------------------------------------------------

// The trust state: the file, or the key the job was given and a new
// identifier, which are saved at once (the identifier is made only once).
static bool load_trust(const update_job_context* job, trust_state* trust) {
    if (job->key == nullptr) {
        log_trace("no trusted release key in this build: no record can be accepted");
        return false;
    }
    char reason[256] = "";
    int loaded = trust_load(job->files->trust, job->key, trust, reason, sizeof reason);
    if (loaded == TRUST_DAMAGED)
        log_trace("%s is damaged (%s); starting again from the built-in key", job->files->trust, reason);
    if (loaded != TRUST_LOADED && !trust_save(job->files->trust, trust, reason, sizeof reason))
        log_trace("cannot save %s: %s", job->files->trust, reason);
    return true;
}

static void save_trust(const update_job_context* job, const trust_state* trust) {
    char reason[256] = "";
    if (!trust_save(job->files->trust, trust, reason, sizeof reason))
        log_trace("cannot save %s: %s", job->files->trust, reason);
}

// The key statements of the site (api/get_keys; none when it answers 404),
// applied to trust. true when a key was learned or retired (trust is saved then).
static bool learn_keys(const update_job_context* job, trust_state* trust) {
    std::unique_ptr<char[]> bytes(new char[KEY_STATEMENTS_BYTES_MAX]);
    held_reply reply = {job, bytes.get(), KEY_STATEMENTS_BYTES_MAX, 0, 0};
    char url[TRANSFER_URL_BYTES];
    server_path(job, "/api/get_keys", url, sizeof url);
    transfer_result result;
    if (!get_held(url, &reply, KEY_STATEMENTS_BYTES_MAX, nullptr, nullptr, &result) ||
        result.outcome != TRANSFER_OK) {
        log_trace("check: no key statements from %s: %s", url, result.reason);
        return false;
    }
    char reason[256] = "";
    int applied = trust_apply_statements(trust, bytes.get(), reply.count, reason, sizeof reason);
    if (applied <= 0) {
        log_trace("check: the key statements of %s change nothing%s%s", url, reason[0] ? ": " : "", reason);
        return false;
    }
    log_trace("check: %d key statement(s) applied from %s", applied, url);
    save_trust(job, trust);
    return true;
}

// ---- The signed version record -------------------------------------------------------------

// The record and its signature as they came, or as they were kept.
struct record_bytes {
    char record[RECORD_BYTES_MAX];
    size_t record_count;
    long long record_length;     // as sent: over RECORD_BYTES_MAX for a record too long
    char signature[RECORD_SIGNATURE_BYTES_MAX];
    size_t signature_count;
};

static int check_record(const update_job_context* job, const record_bytes* bytes, const trust_state* trust,
                        signed_record* record, record_reason* reason) {
    record_context context = {trust, job->app, job->channel, (long long)time(nullptr)};
    size_t length = bytes->record_length > (long long)bytes->record_count ? (size_t)bytes->record_length
                                                                          : bytes->record_count;
    int verdict = record_check(bytes->record, length, bytes->signature, bytes->signature_count, &context, record,
                               reason);
    if (verdict != RECORD_ACCEPTED) log_trace("version record refused: %s (%s)", reason->text, reason->detail);
    return verdict;
}

static bool read_kept_record(const update_job_files* files, record_bytes* bytes) {
    bytes->record_count = bytes->signature_count = 0;
    if (!read_whole_file(files->record, bytes->record, sizeof bytes->record, &bytes->record_count)) return false;
    bytes->record_length = (long long)bytes->record_count;
    if (!read_whole_file(files->signature, bytes->signature, sizeof bytes->signature, &bytes->signature_count))
        bytes->signature_count = 0;
    return true;
}

// What the check concluded. An accepted record is offered when it is newer
// than the installed version and the rollout has reached this installation.
static void take_record(const signed_record* record, const trust_state* trust, update_job_status* status) {
    status->latest = record->version;
    bool newer = version_compare(record->version, status->installed) > 0;
    status->withheld = !(newer && rollout_offered(trust->id, record->version, record->rollout));
    if (status->withheld && newer)
        log_trace("check: %d%% rollout has not reached this installation yet", record->rollout);
}

// Fetches the record of the channel (and its signature), or keeps what is
// kept on a 304. Returns whether the server answered; bytes then hold what to check.
static bool fetch_record(const update_job_context* job, const char* url, record_bytes* bytes,
                         transfer_result* result, bool* fresh) {
    const update_job_files* files = job->files;
    char etag[128], modified[64];
    read_validators(files->validators, etag, sizeof etag, modified, sizeof modified);
    const bool have_record = path_is_file(files->record) && path_is_file(files->signature);
    held_reply reply = {job, bytes->record, sizeof bytes->record, 0, 0};
    *fresh = false;
    bool answered = get_held(url, &reply, 0, have_record ? etag : nullptr, have_record ? modified : nullptr,
                             result);
    bool cut_off = !answered && reply.length > (long long)reply.capacity;
    if (result->outcome == TRANSFER_CANCELLED) return false;
    if (answered && result->outcome == TRANSFER_NOT_MODIFIED) {
        if (read_kept_record(files, bytes)) return true;
        // The kept record went missing: ask again without validators.
        remove(files->validators);
        return fetch_record(job, url, bytes, result, fresh);
    }
    if (!answered && !cut_off) return false;
    bytes->record_count = reply.count;
    bytes->record_length = reply.length;
    bytes->signature_count = 0;
    *fresh = true;
    if (cut_off) return true;   // too long: refused for its size, no signature needed
    char signature_url[TRANSFER_URL_BYTES];
    snprintf(signature_url, sizeof signature_url, "%s.minisig", url);
    held_reply signature = {job, bytes->signature, sizeof bytes->signature, 0, 0};
    transfer_result signature_result;
    if (get_held(signature_url, &signature, 0, nullptr, nullptr, &signature_result) &&
        signature_result.outcome == TRANSFER_OK)
        bytes->signature_count = signature.count;
    else if (signature_result.outcome == TRANSFER_CANCELLED)
        *result = signature_result;
    else
        log_trace("check: no signature from %s: %s", signature_url, signature_result.reason);
    return result->outcome != TRANSFER_CANCELLED;
}

// Keeps a fresh accepted record and its signature, and the validators that
// let the next check ask for a 304; files that already hold them are left alone.
static void keep_record(const update_job_files* files, const record_bytes* bytes, const transfer_result* result) {
    bool kept = (file_holds(files->record, bytes->record, bytes->record_count) ||
                 replace_file_with(files->record, bytes->record, bytes->record_count)) &&
                (file_holds(files->signature, bytes->signature, bytes->signature_count) ||
                 replace_file_with(files->signature, bytes->signature, bytes->signature_count));
    if (kept) write_validators(files->validators, result);
    else remove(files->validators);
}

int update_job_check(const update_job_context* job, update_job_status* status) {
    const update_job_files* files = job->files;
    read_version_file(files->installed, &status->installed);
    make_data_directories(files);
    char location[RECORD_PATH_BYTES + 32];
    record_location(job->channel, location, sizeof location);
    char path[sizeof location + 1];
    snprintf(path, sizeof path, "/%s", location);
    char url[TRANSFER_URL_BYTES];
    server_path(job, path, url, sizeof url);

    std::unique_ptr<record_bytes> bytes(new record_bytes());
    transfer_result result;
    bool fresh = false;
    bool answered = fetch_record(job, url, bytes.get(), &result, &fresh);
    if (result.outcome == TRANSFER_CANCELLED) {
        // A check that gave way (to an update, or to the end) learnt nothing: what is known stays.
        log_trace("check: cancelled");
        return UPDATE_CHECK_CANCELLED;
    }
    trust_state trust;
    signed_record record;
    record_reason reason = {};
    if (!answered) {
        // Without an answer the kept record is judged again: it may have expired since.
        copy_text(status->offline_reason, sizeof status->offline_reason, result.reason);
        log_trace("check: no answer from %s: %s", url, result.reason);
        if (load_trust(job, &trust) && read_kept_record(files, bytes.get()) &&
            check_record(job, bytes.get(), &trust, &record, &reason) == RECORD_ACCEPTED)
            take_record(&record, &trust, status);
        else
            status->withheld = true;
        status->online = false;
        report(job, status);
        return UPDATE_CHECK_NO_ANSWER;
    }
    int verdict = RECORD_NOT_SIGNED;
    if (!load_trust(job, &trust)) {
        snprintf(reason.text, sizeof reason.text, "Update information not signed");
    } else {
        verdict = check_record(job, bytes.get(), &trust, &record, &reason);
        // A record signed by a key not trusted yet: the site's key statements may name it.
        if (verdict == RECORD_NOT_SIGNED && bytes->signature_count > 0 && learn_keys(job, &trust))
            verdict = check_record(job, bytes.get(), &trust, &record, &reason);
    }
    if (verdict != RECORD_ACCEPTED) {
        // A refused record changes nothing on disk and offers nothing.
        status->online = false;
        status->withheld = true;
        copy_text(status->offline_reason, sizeof status->offline_reason, reason.text);
        report(job, status);
        return UPDATE_CHECK_REFUSED;
    }
    if (trust_note_version(&trust, record.version)) save_trust(job, &trust);
    if (fresh) keep_record(files, bytes.get(), &result);
    take_record(&record, &trust, status);
    status->online = true;
    status->offline_reason[0] = '\0';
    log_trace("done");
    report(job, status);
    return UPDATE_CHECK_ACCEPTED;
}

// ---- The update ---------------------------------------------------------------------------

static void set_activity(const update_job_context* job, update_job_status* status, int activity) {
    status->activity = activity;
    status->received = status->reused = 0;
    status->total = -1;
    status->unpacked = status->entries = 0;
    report(job, status);
}

static void fail_update(const update_job_context* job, update_job_status* status, const char* reason) {
    copy_text(status->failure, sizeof status->failure, job_cancelled(job) ? "cancelled" : reason);
}

// The kept record, checked again now: the update installs only what a
// current, signed record names.
static bool current_record(const update_job_context* job, update_job_status* status, signed_record* record) {
    std::unique_ptr<record_bytes> bytes(new record_bytes());
    trust_state trust;
    record_reason reason = {};
    if (!load_trust(job, &trust)) {
        fail_update(job, status, "Update information not signed");
        return false;
    }
    if (!read_kept_record(job->files, bytes.get())) {
        // Nothing kept (a first update, or ddata was cleared): a check now fetches the record.
        update_job_check(job, status);
        if (!read_kept_record(job->files, bytes.get())) {
            log_trace("update: no version record accepted in %s", job->files->record);
            fail_update(job, status, status->offline_reason[0] != '\0' ? status->offline_reason
                                                                          : "no update information");
            return false;
        }
    }
    if (check_record(job, bytes.get(), &trust, record, &reason) != RECORD_ACCEPTED) {
        fail_update(job, status, reason.text);
        return false;
    }
    return true;
}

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

// Finishes the hash and judges it against the record; reason says why not.
static int prove(stream_hash* hash, const signed_record* record, char* reason, size_t reason_size) {
    unsigned char digest[STREAM_HASH_BYTES];
    long long size = 0;
    if (!stream_hash_finish(hash, digest, &size)) {
        snprintf(reason, reason_size, "the archive could not be hashed");
        return PROOF_NOT_NAMED;
    }
    if (!record_hash_matches(digest, size, record, reason, reason_size)) return PROOF_NOT_NAMED;
    if (!release_proof_verify(stream_hash_proof(hash), &record->signed_by, &record->version, reason, reason_size))
        return PROOF_NOT_SIGNED;
    return PROOF_ACCEPTED;
}

static const char* proof_failure(int proof) {
    return proof == PROOF_NOT_SIGNED ? "signature not valid"
                                     : "the download is not the release the update information names";
}

// A proven file takes the archive's place in one step.
static bool take_as_archive(const char* path, const char* archive) {
    if (platform_move(path, archive) == PLATFORM_OK) return true;
    log_trace("update: cannot move %s to %s", path, archive);
    return false;
}

// What a download feeds as it arrives.
struct release_fetch {
    const update_job_context* job;
    update_job_status* status;
    stream_hash* hash;
    zip_delta_assembly* assembly;   // a delta's ranges go here
    unsigned char* tail;            // a delta's tail goes here ...
    long long tail_offset;          // ... which begins at this offset of the archive
    size_t tail_length;
};

static bool fetch_cancelled(void* context) {
    return job_cancelled(static_cast<release_fetch*>(context)->job);
}

static void heard_length(void* context, long long length) {
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (fetch->status->total < 0) {
        fetch->status->total = length;
        report(fetch->job, fetch->status);
    }
}

static void count_received(release_fetch* fetch, size_t count) {
    fetch->status->received += (long long)count;
    report(fetch->job, fetch->status);
}

// The whole archive: each piece goes to the hasher as it arrives.
static bool heard_body(void* context, const char* bytes, size_t count) {
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (!stream_hash_feed(fetch->hash, bytes, count)) return false;
    count_received(fetch, count);
    return true;
}

// A resumed download goes on from `from`; a 200 starts the file and the hash over.
static void heard_start(void* context, long long from) {
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (from == 0) stream_hash_reset(fetch->hash);
    fetch->status->received = from;
    report(fetch->job, fetch->status);
}

static transfer_options release_options(release_fetch* fetch, long long max_body) {
    transfer_options options = {};
    options.low_speed_rate = release_low_speed_rate;
    options.low_speed_ms = release_low_speed_ms;
    options.max_body = max_body;
    options.context = fetch;
    options.cancelled = fetch_cancelled;
    return options;
}

static void hex_text(const unsigned char* bytes, size_t count, char* text) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * count] = '\0';
}

// The whole archive into the partial file, going on from what an earlier
// attempt left; proven, it becomes the archive. A broken download keeps its
// bytes and what they are for the next attempt; a refused one is deleted.
static bool download_whole(const update_job_context* job, update_job_status* status, const signed_record* record,
                           const char* url) {
    const char* archive = job->files->archive;
    const std::string partial = std::string(archive) + partial_suffix;
    partial_download wanted = {};
    snprintf(wanted.url, sizeof wanted.url, "%s", url);
    wanted.size = record->size;
    hex_text(record->blake2b, sizeof record->blake2b, wanted.blake2b);
    partial_download found = {};
    bool resuming = partial_download_load(partial.c_str(), &wanted, &found) == PARTIAL_FOUND;

    set_activity(job, status, VERSION_DOWNLOADING);
    status->total = record->size;
    release_fetch fetch = {job, status, stream_hash_start(), nullptr, nullptr, 0, 0};
    if (fetch.hash == nullptr) {
        fail_update(job, status, "download failed");
        return false;
    }
    if (resuming) {
        log_trace("update: going on with %s from byte %lld of %lld", partial.c_str(), found.have, record->size);
        stream_hash_restore(fetch.hash, partial.c_str(), found.have);
        status->received = found.have;
    }
    transfer_resume resume = {resuming ? found.have : 0, resuming ? found.validator : nullptr, record->size,
                              heard_start};
    transfer_options options = release_options(&fetch, record->size);
    options.on_length = heard_length;
    options.on_body = heard_body;
    transfer_result result;
    bool fetched = transfer_resume_to_file(url, partial.c_str(), &resume, &options, &result) &&
                   result.outcome == TRANSFER_OK;
    if (!fetched) {
        stream_hash_stop(fetch.hash);
        log_trace("update: download of %s failed: %s", url, result.reason);
        // What is on the disk now, and the validator it was sent under.
        long long kept = result.resumed == TRANSFER_STARTED_OVER ? 0 : (resuming ? found.have : 0);
        if (result.resumed != 0) kept += result.body_bytes;
        partial_download state = wanted;
        const bool strong_etag = result.etag[0] != '\0' && strncmp(result.etag, "W/", 2) != 0;
        snprintf(state.validator, sizeof state.validator, "%s",
                 result.resumed == 0 ? (resuming ? found.validator : "")
                                     : (strong_etag ? result.etag : result.last_modified));
        state.have = kept;
        char reason[256] = "";
        if (kept <= 0 || state.validator[0] == '\0' ||
            !partial_download_save(partial.c_str(), &state, reason, sizeof reason)) {
            if (reason[0] != '\0') log_trace("update: %s not kept: %s", partial.c_str(), reason);
            partial_download_discard(partial.c_str());
        }
        fail_update(job, status, result.reason[0] != '\0' ? result.reason : "download failed");
        return false;
    }
    set_activity(job, status, VERSION_VERIFYING);
    char reason[RELEASE_REASON_BYTES] = "";
    int proof = prove(fetch.hash, record, reason, sizeof reason);
    stream_hash_stop(fetch.hash);
    if (proof != PROOF_ACCEPTED) {
        partial_download_discard(partial.c_str());
        log_trace("release %s rejected: %s", url, reason);
        fail_update(job, status, proof_failure(proof));
        return false;
    }
    remove((partial + ".info").c_str());
    if (!take_as_archive(partial.c_str(), archive)) {
        partial_download_discard(partial.c_str());
        fail_update(job, status, "download failed");
        return false;
    }
    return true;
}

// A delta's tail: each piece lands in the buffer at its place.
static bool heard_tail(void* context, long long offset, const char* bytes, size_t count) {
    release_fetch* fetch = static_cast<release_fetch*>(context);
    long long at = offset - fetch->tail_offset;
    if (at < 0 || at + (long long)count > (long long)fetch->tail_length) return false;
    memcpy(fetch->tail + at, bytes, count);
    count_received(fetch, count);
    return true;
}

// A delta's ranges: each piece goes into the assembly.
static bool heard_range(void* context, long long offset, const char* bytes, size_t count) {
    release_fetch* fetch = static_cast<release_fetch*>(context);
    if (!zip_delta_assemble_feed(fetch->assembly, offset, reinterpret_cast<const unsigned char*>(bytes), count))
        return false;
    count_received(fetch, count);
    return true;
}

static bool assembly_cancelled(void* context) {
    return job_cancelled(static_cast<const update_job_context*>(context));
}

// Fetches bytes [offset, offset + length) of the archive in front of the tail held so far.
static bool fetch_tail(release_fetch* fetch, const char* url, long long archive_size, std::vector<unsigned char>* tail,
                       long long offset, long long length) {
    std::vector<unsigned char> piece((size_t)length);
    fetch->tail = piece.data();
    fetch->tail_offset = offset;
    fetch->tail_length = (size_t)length;
    transfer_range range = {offset, length};
    transfer_options options = release_options(fetch, 0);
    transfer_result result;
    bool fetched = transfer_get_ranges(url, &range, 1, archive_size, heard_tail, &options, &result) &&
                   result.outcome == TRANSFER_OK && result.body_bytes == length;
    if (!fetched) {
        log_trace("update: delta: tail of %s not fetched: %s", url, result.reason[0] ? result.reason : "short reply");
        return false;
    }
    tail->insert(tail->begin(), piece.begin(), piece.end());
    return true;
}

// The archive made from the kept one and the ranges that differ, proven, as
// the archive. false when no delta could be made (the whole download follows),
// with the cause logged; a kept archive that makes an unproven file is deleted.
static bool download_delta(const update_job_context* job, update_job_status* status, const signed_record* record,
                           const char* url) {
    const char* archive = job->files->archive;
    if (!path_is_file(archive)) return false;
    set_activity(job, status, VERSION_DOWNLOADING);
    release_fetch fetch = {job, status, nullptr, nullptr, nullptr, 0, 0};

    // The tail, then whatever of the central directory lies before it.
    long long offset = 0, length = 0;
    if (!zip_delta_tail_range(record->size, &offset, &length)) return false;
    std::vector<unsigned char> tail;
    if (!fetch_tail(&fetch, url, record->size, &tail, offset, length)) return false;
    for (int round = 0;; round++) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing(tail.data(), tail.size(), record->size, &missing_offset, &missing_length);
        if (missing == 0) break;
        if (missing < 0 || round == 3) return false;
        if (!fetch_tail(&fetch, url, record->size, &tail, missing_offset, missing_length)) return false;
    }
    zip_delta_plan plan;
    if (!zip_delta_plan_build(tail.data(), tail.size(), record->size, archive, &plan)) return false;
    log_trace("update: delta: %d of %d entries reused (%lld bytes), %lld bytes in %d ranges to fetch",
              plan.entries_reused, plan.entries, plan.bytes_reused, plan.bytes_to_fetch, plan.fetch_ranges);
    status->total = (long long)tail.size() + plan.bytes_to_fetch;
    status->reused = plan.bytes_reused;
    report(job, status);

    const std::string assembled = std::string(archive) + delta_suffix;
    fetch.assembly = zip_delta_assemble_begin(&plan, archive, tail.data(), tail.size(), assembled.c_str(),
                                              assembly_cancelled, const_cast<update_job_context*>(job));
    if (fetch.assembly == nullptr) return false;
    std::vector<transfer_range> ranges;
    for (const zip_delta_segment& segment : plan.segments)
        if (segment.source == ZIP_DELTA_FETCH) ranges.push_back({segment.offset, segment.length});
    transfer_result result = {};
    transfer_options options = release_options(&fetch, 0);
    bool fetched = ranges.empty() ||
                   (transfer_get_ranges(url, ranges.data(), ranges.size(), record->size, heard_range, &options,
                                        &result) &&
                    result.outcome == TRANSFER_OK);
    if (!fetched) {
        zip_delta_assemble_abort(fetch.assembly);
        log_trace("update: delta: ranges of %s not fetched: %s", url, result.reason);
        return false;
    }
    if (!zip_delta_assemble_finish(fetch.assembly)) return false;

    set_activity(job, status, VERSION_VERIFYING);
    stream_hash* hash = stream_hash_start();
    if (hash == nullptr) {
        remove(assembled.c_str());
        return false;
    }
    stream_hash_restore(hash, assembled.c_str(), record->size);
    char reason[RELEASE_REASON_BYTES] = "";
    int proof = prove(hash, record, reason, sizeof reason);
    stream_hash_stop(hash);
    if (proof != PROOF_ACCEPTED) {
        // Whatever differs lies in the kept archive (the new bytes came for
        // the ranges asked): it is no base for deltas any more.
        log_trace("update: delta: the archive made from %s is refused (%s); it is deleted, the whole archive follows",
                  archive, reason);
        remove(assembled.c_str());
        remove(archive);
        return false;
    }
    return take_as_archive(assembled.c_str(), archive);
}

// Downloads the archive the record names to the job's archive path, proven.
static bool download_release(const update_job_context* job, update_job_status* status, const signed_record* record) {
    char path[RECORD_PATH_BYTES + 1];
    snprintf(path, sizeof path, "/%s", record->archive);
    char url[TRANSFER_URL_BYTES];
    server_path(job, path, url, sizeof url);
    log_trace("Connect");
    if (download_delta(job, status, record, url)) {
        // A whole download of this archive that broke off in an earlier try is not needed any more.
        partial_download_discard((std::string(job->files->archive) + partial_suffix).c_str());
        return true;
    }
    if (job_cancelled(job)) {
        fail_update(job, status, "cancelled");
        return false;
    }
    status->reused = 0;
    return download_whole(job, status, record, url);
}

// ---- Unpacking and installing ---------------------------------------------------------

bool update_job_finish_interrupted_install() {
    char reason[512] = "";
    if (staged_install_recover(reason, sizeof reason)) return true;
    log_trace("an interrupted install could not be finished: %s", reason);
    return false;
}

// What the staged install hands back as it goes.
struct install_progress {
    const update_job_context* job;
    update_job_status* status;
};

// Entries are unpacked into the staging folder; the lines printed for them name
// the place in the install folder that they are about to take.
static int report_staged_entry(const char* path, void* argument) {
    static const char staging_dir[] = "ddata/staging";
    install_progress* install = static_cast<install_progress*>(argument);
    if (job_cancelled(install->job)) return -1;
    install->status->unpacked++;
    report(install->job, install->status);
    const size_t prefix = sizeof staging_dir - 1;
    if (strncmp(path, staging_dir, prefix) != 0) return print_extracted_entry(path, nullptr);
    char installed_path[32768];
    snprintf(installed_path, sizeof installed_path, "%s%s", install->job->files->install_dir, path + prefix);
    return print_extracted_entry(installed_path, nullptr);
}

static bool cancelled_install(void* argument) {
    return job_cancelled(static_cast<install_progress*>(argument)->job);
}

static bool begin_installing(void* argument) {
    install_progress* install = static_cast<install_progress*>(argument);
    const update_job_context* job = install->job;
    install->status->activity = VERSION_INSTALLING;
    if (job->begin_installing == nullptr || job->begin_installing(job->context, install->status)) return true;
    install->status->activity = VERSION_UNPACKING;
    return false;
}

// The release must fit on the install disk before anything of it is written:
// a full disk in the middle of unpacking would fail anyway, after filling it.
// Learns the number of entries for the progress on the way.
static bool enough_space_for(const update_job_context* job, update_job_status* status) {
    const char* archive = job->files->archive;
    long long needed = archive_unpacked_size(archive, &status->entries);
    if (needed < 0) return false;
    std::error_code error;
    std::filesystem::space_info space = std::filesystem::space(job->files->install_dir, error);
    if (error) {
        log_trace("free space of %s unknown (%s), unpacking anyway", job->files->install_dir, error.message().c_str());
        return true;
    }
    if ((unsigned long long)needed > space.available) {
        log_trace("not enough space to unpack %s: %lld bytes needed, %llu free", archive, needed,
                  (unsigned long long)space.available);
        fail_update(job, status, "not enough disk space");
        return false;
    }
    return true;
}

// Unpacks into the staging folder, then installs through the install journal:
// until the commit a cancel or a failure leaves the installation as it was; after
// it the release goes in whole, or is undone whole when a file cannot be replaced.
static bool unpack_release(const update_job_context* job, update_job_status* status) {
    set_activity(job, status, VERSION_UNPACKING);
    if (!update_job_finish_interrupted_install()) {
        fail_update(job, status, "an earlier install is unfinished");
        return false;
    }
    if (!enough_space_for(job, status)) return false;
    install_progress install = {job, status};
    staged_install_request request = {job->files->archive, status->latest, report_staged_entry, &install,
                                      cancelled_install, begin_installing, &install};
    char reason[512] = "";
    int result = staged_install_release(&request, reason, sizeof reason);
    if (result == STAGED_INSTALLED) return true;
    log_trace("install of %s failed: %s", job->files->archive, reason);
    if (result == STAGED_NO_FILES)
        fail_update(job, status, "the release holds no files");
    else if (result == STAGED_ROLLED_BACK || result == STAGED_UNFINISHED || result == STAGED_IN_USE)
        copy_text(status->failure, sizeof status->failure, reason);   // these say why themselves; no cancel in them
    return false;
}

void update_job_update(const update_job_context* job, update_job_status* status) {
    status->installed_release = false;
    status->failure[0] = '\0';
    make_data_directories(job->files);
    signed_record record;
    bool ready = current_record(job, status, &record);
    // A running Vintrel on Windows would refuse the install after the whole
    // download: say so before it. The install checks again at its commit.
    if (ready && staged_install_program_in_use()) {
        copy_text(status->failure, sizeof status->failure, STAGED_IN_USE_REASON);
        ready = false;
    }
    if (ready) {
        status->latest = record.version;
        if (download_release(job, status, &record)) {
            // The installed version is recorded only once the whole archive is in
            // place, so an interrupted installation keeps offering the update.
            if (!unpack_release(job, status)) {
                log_trace("unpacking %s into %s failed, installed version kept", job->files->archive,
                          job->files->install_dir);
                if (status->failure[0] == '\0') fail_update(job, status, "unpacking failed");
                // A cancelled update leaves nothing behind; a failed one keeps the proven archive.
                if (job_cancelled(job) && remove(job->files->archive) != 0)
                    log_trace("cannot remove %s after the cancel: %s", job->files->archive, strerror(errno));
            }
            // The journal wrote the version record together with the release.
            read_version_file(job->files->installed, &status->installed);
            if (status->failure[0] == '\0') {
                status->installed_release = version_equal(status->installed, status->latest);
                if (!status->installed_release) fail_update(job, status, "could not record the version");
                // The archive stays as the base of the next update's delta, unless the maker minds the disk.
                if (status->installed_release && job->discard_archive && remove(job->files->archive) != 0)
                    log_trace("cannot remove %s: %s", job->files->archive, strerror(errno));
            }
        }
    }
    status->activity = VERSION_IDLE;
    report(job, status);   // the outcome shows to callers without a worker too
}
