// The update job: the version check and the update of the managed application,
// on the calling thread. Paired with update_job.h. Network work goes through the
// transport (transfer.h), the decision on the signed version record and the
// trust state through signed_record.h and trust_state.h, the release signature
// check through release_signature.h, the unpacking and installing through
// staged_install.h (with the install journal, install_journal.h).
#include "update_job.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "archive.h"
#include "log.h"
#include "platform.h"
#include "signed_record.h"
#include "staged_install.h"
#include "trust_state.h"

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
    status->received = 0;
    status->total = -1;
    status->unpacked = status->entries = 0;
    report(job, status);
}

static void fail_update(const update_job_context* job, update_job_status* status, const char* reason) {
    copy_text(status->failure, sizeof status->failure, job_cancelled(job) ? "cancelled" : reason);
}

// What the download of the release feeds as it arrives.
struct release_download {
    const update_job_context* job;
    update_job_status* status;
    release_proof* proof;
    archive_digest* digest;
};

static bool cancelled_download(void* context) {
    return job_cancelled(static_cast<release_download*>(context)->job);
}

static void heard_length(void* context, long long length) {
    release_download* download = static_cast<release_download*>(context);
    download->status->total = length;
    report(download->job, download->status);
}

// Each piece of the release goes into its proof and its digest as it arrives.
static bool heard_body(void* context, const char* bytes, size_t count) {
    release_download* download = static_cast<release_download*>(context);
    release_proof_update(download->proof, bytes, count);
    archive_digest_update(download->digest, bytes, count);
    download->status->received += (long long)count;
    report(download->job, download->status);
    return true;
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

// Downloads the archive the record names into the job's archive file, feeding
// its proof and digest, then requires the record's size, hash and signature.
// A rejected archive is deleted.
static bool download_release(const update_job_context* job, update_job_status* status, const signed_record* record) {
    const char* archive = job->files->archive;
    char path[RECORD_PATH_BYTES + 1];
    snprintf(path, sizeof path, "/%s", record->archive);
    char url[TRANSFER_URL_BYTES];
    server_path(job, path, url, sizeof url);
    log_trace("Connect");
    set_activity(job, status, VERSION_DOWNLOADING);
    release_download download = {job, status, release_proof_begin(), archive_digest_begin()};
    transfer_options options = {};
    options.low_speed_rate = release_low_speed_rate;
    options.low_speed_ms = release_low_speed_ms;
    options.max_body = record->size;   // a longer reply is cut off at the record's size
    options.context = &download;
    options.on_length = heard_length;
    options.on_body = heard_body;
    options.cancelled = cancelled_download;
    transfer_result result;
    bool accepted = false;
    if (!transfer_get_to_file(url, archive, &options, &result) || result.outcome != TRANSFER_OK) {
        log_trace("update: download of %s failed: %s", url, result.reason);
        fail_update(job, status, result.reason[0] != '\0' ? result.reason : "download failed");
    } else {
        // The archive must be the one the record names (its size and BLAKE2b-512)
        // and carry its own signature by the key that signed the record, for this
        // app and the record's version.
        set_activity(job, status, VERSION_VERIFYING);
        char reason[RELEASE_REASON_BYTES] = "";
        bool matches = archive_digest_matches(download.digest, record, reason, sizeof reason);
        accepted = matches && release_proof_verify(download.proof, &record->signed_by, &record->version, reason,
                                                   sizeof reason);
        if (!accepted) {
            bool deleted = remove(archive) == 0;
            log_trace("release %s rejected: %s%s", archive, reason, deleted ? "" : " (and it could not be deleted)");
            fail_update(job, status, matches ? "signature not valid"
                                             : "the download is not the release the update information names");
        }
    }
    release_proof_end(download.proof);
    archive_digest_end(download.digest);
    return accepted;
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
            }
        }
    }
    status->activity = VERSION_IDLE;
    report(job, status);   // the outcome shows to callers without a worker too
}
