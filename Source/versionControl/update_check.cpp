// The version check of the update job (update_job.h): the channel's signed
// record and its signature fetched (or a 304 for the one kept), judged against
// the trust state (signed_record.h, trust_state.h), kept when accepted; and the
// same judgement of the kept record for the update.
//
// The record and its signature come as one object: beside the record
// (api/get_version) a site holds api/get_version.signed (RECORD_OBJECT_SUFFIX),
// which is the lines of the minisign signature file exactly as in
// get_version.minisig (four lines, each ending in "\n"), then the bytes of
// the record exactly as in get_version. One request fetches both, its
// validators make the next check a 304, and no cache can hand out a record
// with another record's signature, as it can while it holds one of two files
// longer than the other. An object that does not split there (no fourth line
// end within RECORD_SIGNATURE_BYTES_MAX) has no signature and is refused as
// unsigned. A site without the object (404, 410, or a bucket's 403 for a key
// it does not hold) is asked for the record and its .minisig apart, at every
// check: the next publish may add the object. What is kept is the record and
// its signature as two files either way (update_job_files), and the
// validators of the reply that brought them, with its URL, so that they go
// back to that URL only.
//
// Once the trust state holds a freshness key (freshness.h), an accepted record
// passes one gate more: a freshness statement must name it. The statement
// (api/get_freshness.signed beside the record's api/, one for every channel
// of the site) is asked for only then, with the validators of the last one,
// and not at all while the kept one names the record and has more than a
// quarter of its validity left: a 304 for the record then costs one request,
// as it does without a freshness key. The key statements (api/get_keys) are
// read when a new record valid for longer than publish's default comes (the
// mark of a maker who keeps the release key offline) and when a new freshness
// statement comes, so that a freshness key is learnt with the next such record
// and a revocation with the next statement.
#include "update_check.h"
#include "update_step.h"

#include <memory>
#include <string>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "durable_file.h"
#include "freshness.h"
#include "log.h"
#include "name_value.h"
#include "platform.h"
#include "signed_record.h"
#include "trust_state.h"

// The validators' file holds a URL and two short lines; a longer one was never written here.
static const size_t validators_bytes_max = 4096;

// The one object: the signature's lines, then the record.
static const size_t object_bytes_max = RECORD_SIGNATURE_BYTES_MAX + RECORD_BYTES_MAX;

// A version check gives up after this long, however the server trickles.
static const int version_request_deadline_ms = 15000;

// A record and signature fetched apart that do not match are asked for again
// this many times, after a pause growing by this much each time.
static const int pair_tries = 3;
static const int pair_pause_ms = 100;

// ---- Files ----------------------------------------------------------------------------------

static bool read_whole_file(const char* path, char* bytes, size_t capacity, size_t* count)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    *count = fread(bytes, 1, capacity, file);
    bool whole = fgetc(file) == EOF;
    fclose(file);
    return whole;
}

static bool file_holds(const char* path, const char* bytes, size_t count)
{
    std::unique_ptr<char[]> held(new char[RECORD_BYTES_MAX + 1]);
    size_t length = 0;
    return read_whole_file(path, held.get(), RECORD_BYTES_MAX + 1, &length) && length == count &&
           memcmp(held.get(), bytes, count) == 0;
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
static bool hold_reply_bytes(void* context, const char* bytes, size_t count)
{
    held_reply* reply = static_cast<held_reply*>(context);
    size_t room = reply->capacity - reply->count;
    size_t kept = count < room ? count : room;
    memcpy(reply->bytes + reply->count, bytes, kept);
    reply->count += kept;
    reply->length += (long long)count;
    return reply->length <= (long long)reply->capacity * 4;
}

static bool cancelled_reply(void* context)
{
    return update_cancelled(static_cast<held_reply*>(context)->job);
}

// A short GET held in memory: the record, its signature, the key statements.
static bool get_held(const char* url, held_reply* reply, size_t max_body, const char* if_none_match,
                     const char* if_modified_since, transfer_result* result)
{
    char agent[TRANSFER_USER_AGENT_BYTES];
    update_user_agent(reply->job, agent, sizeof agent);
    transfer_options options = {};
    options.user_agent = agent;
    options.deadline_ms = version_request_deadline_ms;
    // Never compressed: a record is under 4 KiB, and a server that compresses
    // marks its validators for the compressed form (Apache's "-gzip" ETag), which
    // it then does not recognise when they come back: no 304 ever.
    options.decode_content = false;
    options.max_body = (long long)max_body;
    options.if_none_match = if_none_match;
    options.if_modified_since = if_modified_since;
    options.context = reply;
    options.on_body = hold_reply_bytes;
    options.cancelled = cancelled_reply;
    return transfer_get(url, &options, result);
}

// ---- Validators ----------------------------------------------------------------------------

// The ETag and Last-Modified of the reply that wrote the kept record, and the
// URL it came from (the object's, or the record's on a site without it): they
// are sent back to that URL only, and only while the files they describe are there.
struct validators {
    char url[TRANSFER_URL_BYTES];
    char etag[128];
    char modified[64];
};

static bool take_validator(const storage_line& line, void* context)
{
    validators* found = static_cast<validators*>(context);
    // A validator longer than its buffer was never written by this launcher: cut, it only misses the cache.
    if (line.name == "url")
        update_copy_text(found->url, sizeof found->url, line.value.c_str());
    else if (line.name == "etag")
        update_copy_text(found->etag, sizeof found->etag, line.value.c_str());
    else if (line.name == "last-modified")
        update_copy_text(found->modified, sizeof found->modified, line.value.c_str());
    return true;
}

// A file without a URL (written before the record came as one object) names no
// URL to send its validators to: the first check fetches the object whole.
static void read_validators(const char* path, validators* found)
{
    found->url[0] = found->etag[0] = found->modified[0] = '\0';
    std::string text;
    if (storage_read_file(path, validators_bytes_max, &text) != STORAGE_READ_OK) return;
    storage_lines_options options = {};
    options.separator = ": ";
    options.skip_other_lines = true;
    storage_read_lines(text, take_validator, found, &options);
}

static void write_validators(const char* path, const char* url, const transfer_result* result)
{
    if (result->etag[0] == '\0' && result->last_modified[0] == '\0') {
        remove(path);
        return;
    }
    char text[TRANSFER_URL_BYTES + 256];
    int length =
        snprintf(text, sizeof text, "url: %s\netag: %s\nlast-modified: %s\n", url, result->etag, result->last_modified);
    if (length > 0 && length < (int)sizeof text)
        storage_replace_file(path, text, (size_t)length, nullptr, 0);
    else
        remove(path);
}

// ---- Trust ------------------------------------------------------------------------------------

// The trust state: the file, or the key the job was given and a new
// identifier, which are saved at once (the identifier is made only once).
static bool load_trust(const update_job_context* job, trust_state* trust)
{
    if (job->key == nullptr) {
        log_warn("no trusted release key in this build: no record can be accepted");
        return false;
    }
    char reason[256] = "";
    int loaded = trust_load(job->files->trust, job->key, trust, reason, sizeof reason);
    if (loaded == TRUST_DAMAGED)
        log_warn("%s is damaged (%s); starting again from the built-in key", job->files->trust, reason);
    if (loaded != TRUST_LOADED && !trust_save(job->files->trust, trust, reason, sizeof reason))
        log_warn("cannot save %s: %s", job->files->trust, reason);
    return true;
}

static void save_trust(const update_job_context* job, const trust_state* trust)
{
    char reason[256] = "";
    if (!trust_save(job->files->trust, trust, reason, sizeof reason))
        log_warn("cannot save %s: %s", job->files->trust, reason);
}

// The key statements of the site (api/get_keys; none when it answers 404),
// applied to trust. true when a key was learned or retired (trust is saved then).
// A retired key takes the floor it held up with it (trust_state.h); a floor
// that no key still trusted holds up becomes the installed version.
static bool learn_keys(const update_job_context* job, trust_state* trust, const version_record& installed)
{
    std::unique_ptr<char[]> bytes(new char[KEY_STATEMENTS_BYTES_MAX]);
    held_reply reply = {job, bytes.get(), KEY_STATEMENTS_BYTES_MAX, 0, 0};
    char url[TRANSFER_URL_BYTES];
    update_keys_path(job, url, sizeof url);
    transfer_result result;
    if (!get_held(url, &reply, KEY_STATEMENTS_BYTES_MAX, nullptr, nullptr, &result) || result.outcome != TRANSFER_OK) {
        log_trace("check: no key statements from %s: %s", url, result.reason);
        return false;
    }
    char reason[256] = "";
    const bool had_floor = trust->seen_any;
    const version_record floor = trust->highest_seen;
    int applied = trust_apply_statements(trust, bytes.get(), reply.count, reason, sizeof reason);
    if (applied <= 0) {
        log_trace("check: the key statements of %s change nothing%s%s", url, reason[0] ? ": " : "", reason);
        return false;
    }
    log_info("check: %d key statement(s) applied from %s", applied, url);
    if (had_floor && (!trust->seen_any || version_compare(trust->highest_seen, floor) != 0)) {
        static const version_record none = {0, 0, 0};
        if (!trust->seen_any && version_compare(installed, none) > 0) trust_note_version(trust, installed, nullptr);
        char was[VERSION_TEXT_BYTES];
        char now[VERSION_TEXT_BYTES] = "none";
        version_format(floor, was, sizeof was);
        if (trust->seen_any) version_format(trust->highest_seen, now, sizeof now);
        log_info("check: the highest version seen, %s, stood on a key revoked now: withdrawn, the floor is %s", was,
                 now);
    }
    save_trust(job, trust);
    return true;
}

// ---- The signed version record -------------------------------------------------------------

// The record and its signature as they came, or as they were kept.
struct record_bytes {
    char record[RECORD_BYTES_MAX];
    size_t record_count;
    long long record_length;  // as sent: over RECORD_BYTES_MAX for a record too long
    char signature[RECORD_SIGNATURE_BYTES_MAX];
    size_t signature_count;
    char source[TRANSFER_URL_BYTES];  // the URL of the reply that brought them fresh
};

static int check_record(const update_job_context* job, const record_bytes* bytes, const trust_state* trust,
                        signed_record* record, record_reason* reason)
{
    record_context context = {trust, job->app, job->channel, (long long)time(nullptr)};
    size_t length =
        bytes->record_length > (long long)bytes->record_count ? (size_t)bytes->record_length : bytes->record_count;
    int verdict =
        record_check(bytes->record, length, bytes->signature, bytes->signature_count, &context, record, reason);
    if (verdict != RECORD_ACCEPTED) log_warn("version record refused: %s (%s)", reason->text, reason->detail);
    return verdict;
}

static bool read_kept_record(const update_job_files* files, record_bytes* bytes)
{
    bytes->record_count = bytes->signature_count = 0;
    if (!read_whole_file(files->record, bytes->record, sizeof bytes->record, &bytes->record_count)) return false;
    bytes->record_length = (long long)bytes->record_count;
    if (!read_whole_file(files->signature, bytes->signature, sizeof bytes->signature, &bytes->signature_count))
        bytes->signature_count = 0;
    return true;
}

// What the check concluded. An accepted record is offered when it is newer
// than the installed version and the rollout has reached this installation.
// The rollout paces updates of an installed version only: an installation
// with nothing installed (its installed version file missing, or unreadable,
// which reads as 0.0.0) has nothing to keep working and no other way to get
// the application, so it takes the record's version at once. The launcher's
// own job keeps no such file (its installed version is the running program's)
// and is always paced.
static void take_record(const update_job_context* job, const signed_record* record, const trust_state* trust,
                        update_job_status* status)
{
    static const version_record nothing = {0, 0, 0};
    status->latest = record->version;
    status->rollout = record->rollout;
    status->rollout_withheld = false;
    bool newer = version_compare(record->version, status->installed) > 0;
    // A damaged installation takes the release offered whatever its version
    // and the rollout: waiting would leave it missing files.
    if (status->damage[0] != '\0') {
        status->withheld = false;
        return;
    }
    const bool nothing_installed = job->files->installed != nullptr && version_equal(status->installed, nothing);
    status->withheld = !(newer && (nothing_installed || rollout_offered(trust->id, record->version, record->rollout)));
    status->rollout_withheld = status->withheld && newer;
    if (status->rollout_withheld)
        log_trace("check: %d%% rollout has not reached this installation yet", record->rollout);
}

// One GET of url (the object's or the record's), with the validators that came
// from that URL while the record they describe is kept.
static bool get_record_reply(const update_job_context* job, const char* url, const validators* kept, held_reply* reply,
                             transfer_result* result)
{
    const update_job_files* files = job->files;
    const bool send =
        strcmp(kept->url, url) == 0 && update_path_is_file(files->record) && update_path_is_file(files->signature);
    return get_held(url, reply, 0, send ? kept->etag : nullptr, send ? kept->modified : nullptr, result);
}

// A reply compressed though the check asked for nothing compressed is not the
// bytes the maker signed: it is refused as unsigned, and the log tells the
// maker why (a gzip member, or a zlib stream as HTTP's "deflate" means it).
static void log_if_compressed(const char* url, const char* bytes, size_t count)
{
    if (count < 2) return;
    unsigned first = (unsigned char)bytes[0], second = (unsigned char)bytes[1];
    const char* form = first == 0x1f && second == 0x8b                      ? "gzip"
                       : first == 0x78 && ((first << 8) | second) % 31 == 0 ? "deflate"
                                                                            : nullptr;
    if (form != nullptr)
        log_warn("check: %s came compressed (%s) though none was asked for; the server must send it as it is", url,
                 form);
}

// The object's two parts into bytes. One that does not split leaves both
// empty: refused as unsigned, whatever else it holds.
static void split_object(const char* url, const held_reply* reply, record_bytes* bytes)
{
    bytes->record_count = bytes->signature_count = 0;
    bytes->record_length = 0;
    log_if_compressed(url, reply->bytes, reply->count);
    size_t signature = record_object_signature_length(reply->bytes, reply->count);
    if (signature == 0) {
        log_warn("check: %s holds no signature lines before a record (%lld bytes)", url, reply->length);
        return;
    }
    memcpy(bytes->signature, reply->bytes, signature);
    bytes->signature_count = signature;
    size_t record = reply->count - signature;
    bytes->record_count = record < sizeof bytes->record ? record : sizeof bytes->record;
    memcpy(bytes->record, reply->bytes + signature, bytes->record_count);
    bytes->record_length = reply->length - (long long)signature;
}

// A site made before the record came as one object answers it with 404 (a
// bucket that does not list its keys with 403): it is asked for the two files.
static bool object_missing(const transfer_result* result)
{
    return result->outcome == TRANSFER_FAILED &&
           (result->status == 404 || result->status == 410 || result->status == 403);
}

static bool fetch_record(const update_job_context* job, const char* url, record_bytes* bytes, transfer_result* result,
                         bool* fresh);

// A 304 keeps what is kept; when that went missing meanwhile, the record is
// asked for again without validators.
static bool keep_on_304(const update_job_context* job, const char* url, record_bytes* bytes, transfer_result* result,
                        bool* fresh)
{
    if (read_kept_record(job->files, bytes)) return true;
    remove(job->files->validators);
    return fetch_record(job, url, bytes, result, fresh);
}

// The record and its signature apart, from a site without the object.
static bool fetch_record_files(const update_job_context* job, const char* url, const validators* kept,
                               record_bytes* bytes, transfer_result* result, bool* fresh)
{
    held_reply reply = {job, bytes->record, sizeof bytes->record, 0, 0};
    bool answered = get_record_reply(job, url, kept, &reply, result);
    bool cut_off = !answered && reply.length > (long long)reply.capacity;
    if (result->outcome == TRANSFER_CANCELLED) return false;
    if (answered && result->outcome == TRANSFER_NOT_MODIFIED) return keep_on_304(job, url, bytes, result, fresh);
    if (!answered && !cut_off) return false;
    bytes->record_count = reply.count;
    bytes->record_length = reply.length;
    bytes->signature_count = 0;
    log_if_compressed(url, bytes->record, bytes->record_count);
    update_copy_text(bytes->source, sizeof bytes->source, url);
    *fresh = true;
    if (cut_off) return true;  // too long: refused for its size, no signature needed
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
        log_warn("check: no signature from %s: %s", signature_url, signature_result.reason);
    return result->outcome != TRANSFER_CANCELLED;
}

// The record and its signature apart are two requests, and a publish can
// rename its two files between them. publish renames the signature first and
// the record last (release_publish.h), and the check asks for the record first
// and the signature last: so the signature a check gets is never older than
// the record, and the one misreading possible is an old record with the new
// signature, while the check's two requests straddle the publish's renames.
// The record follows within one rename: the pair asked for again a moment
// later is whole. (Renaming the record first would let a check that asks
// between the renames pair the new record with the old signature too, and a
// check could not tell which of the two to wait for.) No order of two renames
// keeps two requests from straddling them: the second look is what makes the
// pair read whole. false when cancelled meanwhile.
static bool pause_before_asking_again(const update_job_context* job, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (update_cancelled(job)) return false;
        platform_sleep_ms(10);
    }
    return !update_cancelled(job);
}

// Whether a trusted key's signature covers other bytes than the record's: the
// refusal that a pair read across a publish gives (a key not trusted is another matter).
static bool signed_for_other_bytes(const record_bytes* bytes, const trust_state* trust)
{
    std::unique_ptr<release_signature> parsed(new release_signature());
    char cause[RELEASE_REASON_BYTES];
    if (!release_parse_signature(bytes->signature, bytes->signature_count, parsed.get(), cause, sizeof cause))
        return false;
    const release_public_key* key = trust_find_key(trust, parsed->key_id);
    return key != nullptr &&
           !release_verify_message(bytes->record, bytes->record_count, parsed.get(), key, cause, sizeof cause);
}

// Fetches the record of the channel and its signature (as one object, or
// apart from a site without it), or keeps what is kept on a 304. Returns
// whether the server answered; bytes then hold what to check.
static bool fetch_record(const update_job_context* job, const char* url, record_bytes* bytes, transfer_result* result,
                         bool* fresh)
{
    validators kept;
    read_validators(job->files->validators, &kept);
    *fresh = false;
    char object_url[TRANSFER_URL_BYTES];
    int length = snprintf(object_url, sizeof object_url, "%s%s", url, RECORD_OBJECT_SUFFIX);
    if (length < 0 || length >= (int)sizeof object_url)
        return fetch_record_files(job, url, &kept, bytes, result, fresh);
    std::unique_ptr<char[]> object(new char[object_bytes_max]);
    held_reply reply = {job, object.get(), object_bytes_max, 0, 0};
    bool answered = get_record_reply(job, object_url, &kept, &reply, result);
    bool cut_off = !answered && reply.length > (long long)reply.capacity;
    if (result->outcome == TRANSFER_CANCELLED) return false;
    if (answered && result->outcome == TRANSFER_NOT_MODIFIED) return keep_on_304(job, url, bytes, result, fresh);
    if (answered || cut_off) {
        // Too long, it still splits: the record's part is refused for its size.
        split_object(object_url, &reply, bytes);
        update_copy_text(bytes->source, sizeof bytes->source, object_url);
        *fresh = true;
        return true;
    }
    if (!object_missing(result)) return false;
    log_trace("check: %s: %s; asking for the record and its signature apart", object_url, result->reason);
    return fetch_record_files(job, url, &kept, bytes, result, fresh);
}

// Keeps a fresh accepted record and its signature, and the validators that
// let the next check ask for a 304; files that already hold them are left alone.
static void keep_record(const update_job_files* files, const record_bytes* bytes, const transfer_result* result)
{
    bool kept = (file_holds(files->record, bytes->record, bytes->record_count) ||
                 storage_replace_file(files->record, bytes->record, bytes->record_count, nullptr, 0)) &&
                (file_holds(files->signature, bytes->signature, bytes->signature_count) ||
                 storage_replace_file(files->signature, bytes->signature, bytes->signature_count, nullptr, 0));
    if (kept)
        write_validators(files->validators, bytes->source, result);
    else
        remove(files->validators);
}

// ---- Freshness ---------------------------------------------------------------------------------

// The statement kept beside the record, as it came; empty when there is none.
static void read_kept_freshness(const update_job_files* files, std::string* object)
{
    object->clear();
    if (files->freshness == nullptr ||
        storage_read_file(files->freshness, FRESHNESS_BYTES_MAX, object) != STORAGE_READ_OK)
        object->clear();
}

static int judge_statement(const update_job_context* job, const trust_state* trust, const std::string& object,
                           const record_bytes* bytes, freshness_statement* statement, record_reason* reason)
{
    freshness_context context = {trust, job->channel, (long long)time(nullptr)};
    return freshness_check(object.data(), object.size(), &context, bytes->record, bytes->record_count, statement,
                           reason);
}

// Keeps a statement that verified, with the validators of its reply, unless
// the kept one is newer.
static void keep_freshness(const update_job_context* job, const std::string& object,
                           const freshness_statement& statement, bool kept_verified, const freshness_statement& kept,
                           const char* url, const transfer_result* result)
{
    const update_job_files* files = job->files;
    if (files->freshness == nullptr || (kept_verified && kept.published > statement.published)) return;
    if (!storage_replace_file(files->freshness, object.data(), object.size(), nullptr, 0)) return;
    if (files->freshness_validators != nullptr) write_validators(files->freshness_validators, url, result);
}

// The gate of a record that record_check accepted. Without a freshness key
// learnt, the record's own expiry is the whole rule (RECORD_ACCEPTED). With
// one, the record is current only while a statement names it: the kept one
// alone while it is far from its expiry, else the site's, asked for when ask
// (a check that reached the server; never for a judgement of what is kept).
// Returns RECORD_ACCEPTED, or the record's verdict when a key statement read
// on the way changed it, or RECORD_EXPIRED with the reason, or
// freshness_cancelled when the job was asked to stop meanwhile.
static const int freshness_cancelled = -1;

static int judge_freshness(const update_job_context* job, trust_state* trust, const record_bytes* bytes, bool ask,
                           const version_record& installed, bool* keys_read, record_reason* reason)
{
    if (!trust_requires_freshness(trust)) return RECORD_ACCEPTED;
    const update_job_files* files = job->files;
    std::string kept;
    read_kept_freshness(files, &kept);
    freshness_statement kept_statement = {};
    record_reason kept_reason = {};
    int kept_verdict = judge_statement(job, trust, kept, bytes, &kept_statement, &kept_reason);
    const bool kept_verified = kept_verdict != FRESHNESS_MISSING && kept_verdict != FRESHNESS_NOT_SIGNED &&
                               kept_verdict != FRESHNESS_UNREADABLE;
    if (kept_verdict == FRESHNESS_CURRENT && (!ask || !freshness_due(&kept_statement, (long long)time(nullptr))))
        return RECORD_ACCEPTED;
    record_reason chosen = kept_reason;
    if (ask) {
        char url[TRANSFER_URL_BYTES];
        update_server_path(job, "/" FRESHNESS_LOCATION, url, sizeof url);
        validators known = {};
        if (files->freshness_validators != nullptr) read_validators(files->freshness_validators, &known);
        const bool send = !kept.empty() && strcmp(known.url, url) == 0;
        std::unique_ptr<char[]> buffer(new char[FRESHNESS_BYTES_MAX]);
        held_reply reply = {job, buffer.get(), FRESHNESS_BYTES_MAX, 0, 0};
        transfer_result result;
        bool answered = get_held(url, &reply, FRESHNESS_BYTES_MAX, send ? known.etag : nullptr,
                                 send ? known.modified : nullptr, &result);
        if (result.outcome == TRANSFER_CANCELLED) return freshness_cancelled;
        if (answered && result.outcome == TRANSFER_OK) {
            // A new statement: the key statements may teach the key that signed it, or revoke one.
            if (!*keys_read) {
                *keys_read = true;
                if (learn_keys(job, trust, installed)) {
                    signed_record record;
                    int verdict = check_record(job, bytes, trust, &record, reason);
                    if (verdict != RECORD_ACCEPTED) return verdict;
                    if (!trust_requires_freshness(trust)) return RECORD_ACCEPTED;
                    kept_verdict = judge_statement(job, trust, kept, bytes, &kept_statement, &kept_reason);
                }
            }
            const std::string fresh(buffer.get(), reply.count);
            freshness_statement statement = {};
            int verdict = judge_statement(job, trust, fresh, bytes, &statement, &chosen);
            if (verdict != FRESHNESS_MISSING && verdict != FRESHNESS_NOT_SIGNED && verdict != FRESHNESS_UNREADABLE)
                keep_freshness(job, fresh, statement, kept_verified, kept_statement, url, &result);
            if (verdict == FRESHNESS_CURRENT) return RECORD_ACCEPTED;
        } else if (answered && result.outcome == TRANSFER_NOT_MODIFIED) {
            log_trace("check: %s not modified", url);
        } else {
            log_warn("check: no freshness statement from %s: %s", url, result.reason);
        }
    }
    // What is kept, judged with the keys as they are now: a kept statement
    // that still names the record keeps it current until it expires.
    if (kept_verdict == FRESHNESS_CURRENT) return RECORD_ACCEPTED;
    if (!ask || chosen.text[0] == '\0') chosen = kept_reason;
    log_warn("version record refused: %s (%s)", chosen.text, chosen.detail);
    *reason = chosen;
    return RECORD_EXPIRED;
}

int update_job_check(const update_job_context* job, update_job_status* status)
{
    const update_job_files* files = job->files;
    // Without a file the caller set the installed version; without an install
    // folder no install of the managed application's damage concerns this job.
    if (files->installed != nullptr) read_version_file(files->installed, &status->installed);
    if (files->install_dir != nullptr) update_read_damage(status);
    update_make_directories(files);
    char location[RECORD_PATH_BYTES + 32];
    record_location(job->channel, location, sizeof location);
    char path[sizeof location + 1];
    snprintf(path, sizeof path, "/%s", location);
    char url[TRANSFER_URL_BYTES];
    update_server_path(job, path, url, sizeof url);

    std::unique_ptr<record_bytes> bytes(new record_bytes());
    transfer_result result;
    bool fresh = false;
    bool answered = fetch_record(job, url, bytes.get(), &result, &fresh);
    if (result.outcome == TRANSFER_CANCELLED) {
        // A check that gave way (to an update, or to the end) learnt nothing: what is known stays.
        log_trace("check: cancelled");
        return UPDATE_CHECK_CANCELLED;
    }
    // What the reply says about the next check, for whoever paces them (update_pace.h).
    status->reply_status = result.status;
    status->fresh_for_s = result.fresh_for_s;
    status->retry_after_s = result.retry_after_s;
    trust_state trust;
    signed_record record;
    record_reason reason = {};
    if (!answered) {
        // Without an answer the kept record is judged again: it may have expired since.
        update_copy_text(status->offline_reason, sizeof status->offline_reason, result.reason);
        log_warn("check: no answer from %s: %s", url, result.reason);
        bool keys_read = true;  // no answer: nothing more is asked for
        if (load_trust(job, &trust) && read_kept_record(files, bytes.get()) &&
            check_record(job, bytes.get(), &trust, &record, &reason) == RECORD_ACCEPTED &&
            judge_freshness(job, &trust, bytes.get(), false, status->installed, &keys_read, &reason) ==
                RECORD_ACCEPTED) {
            take_record(job, &record, &trust, status);
        } else {
            status->withheld = true;
            status->rollout_withheld = false;
        }
        status->online = false;
        update_report(job, status);
        return UPDATE_CHECK_NO_ANSWER;
    }
    int verdict = RECORD_NOT_SIGNED;
    bool keys_read = false;
    if (!load_trust(job, &trust)) {
        snprintf(reason.text, sizeof reason.text, "Update information not signed");
    } else {
        verdict = check_record(job, bytes.get(), &trust, &record, &reason);
        // Fetched apart, a pair may have straddled a publish (see pause_before_asking_again).
        for (int again = 1; verdict == RECORD_NOT_SIGNED && fresh && strcmp(bytes->source, url) == 0 &&
                            again <= pair_tries && signed_for_other_bytes(bytes.get(), &trust);
             again++) {
            log_info("check: the record and the signature of %s do not match; asking again (%d of %d)", url, again,
                     pair_tries);
            validators kept;
            read_validators(files->validators, &kept);
            fresh = false;
            if (!pause_before_asking_again(job, again * pair_pause_ms) ||
                !fetch_record_files(job, url, &kept, bytes.get(), &result, &fresh)) {
                if (!update_cancelled(job) && result.outcome != TRANSFER_CANCELLED) break;
                log_trace("check: cancelled");
                return UPDATE_CHECK_CANCELLED;
            }
            verdict = check_record(job, bytes.get(), &trust, &record, &reason);
        }
        // A record signed by a key not trusted yet: the site's key statements
        // may name it. A record below the highest version seen: they may
        // retire the key that signed that version (a leaked key's fast-forward).
        if ((verdict == RECORD_NOT_SIGNED && bytes->signature_count > 0) || verdict == RECORD_ROLLBACK) {
            keys_read = true;
            if (learn_keys(job, &trust, status->installed))
                verdict = check_record(job, bytes.get(), &trust, &record, &reason);
        }
        // A new record published for long: the key statements may have taught
        // a freshness key since the last one (one request more per such
        // record, not per check; ordinary records cost nothing more).
        if (verdict == RECORD_ACCEPTED && fresh && !keys_read && freshness_record_long_lived(&record) &&
            !file_holds(files->record, bytes->record, bytes->record_count)) {
            keys_read = true;
            if (learn_keys(job, &trust, status->installed))
                verdict = check_record(job, bytes.get(), &trust, &record, &reason);
        }
        if (verdict == RECORD_ACCEPTED)
            verdict = judge_freshness(job, &trust, bytes.get(), true, status->installed, &keys_read, &reason);
        if (verdict == freshness_cancelled) {
            log_trace("check: cancelled");
            return UPDATE_CHECK_CANCELLED;
        }
    }
    if (verdict != RECORD_ACCEPTED) {
        // A refused record changes nothing on disk and offers nothing.
        status->online = false;
        status->withheld = true;
        status->rollout_withheld = false;
        update_copy_text(status->offline_reason, sizeof status->offline_reason, reason.text);
        update_report(job, status);
        return UPDATE_CHECK_REFUSED;
    }
    if (trust_note_version(&trust, record.version, &record.signed_by)) save_trust(job, &trust);
    if (fresh) keep_record(files, bytes.get(), &result);
    take_record(job, &record, &trust, status);
    status->online = true;
    status->offline_reason[0] = '\0';
    char latest[VERSION_TEXT_BYTES], installed[VERSION_TEXT_BYTES];
    version_format(record.version, latest, sizeof latest);
    version_format(status->installed, installed, sizeof installed);
    log_info("check: %s names %s, installed %s: %s", url, latest, installed,
             status->withheld ? "no update offered" : "the update is offered");
    update_report(job, status);
    return UPDATE_CHECK_ACCEPTED;
}
// ---- For the update -------------------------------------------------------------------------

// The kept record, checked again now: the update installs only what a
// current, signed record names.
bool update_current_record(const update_job_context* job, update_job_status* status, signed_record* record)
{
    std::unique_ptr<record_bytes> bytes(new record_bytes());
    trust_state trust;
    record_reason reason = {};
    if (!load_trust(job, &trust)) {
        update_fail(job, status, "Update information not signed");
        return false;
    }
    if (!read_kept_record(job->files, bytes.get())) {
        // Nothing kept (a first update, or ddata was cleared): a check now fetches the record.
        update_job_check(job, status);
        if (!read_kept_record(job->files, bytes.get())) {
            log_warn("update: no version record accepted in %s", job->files->record);
            update_fail(job, status,
                        status->offline_reason[0] != '\0' ? status->offline_reason : "no update information");
            return false;
        }
    }
    bool keys_read = true;  // only what is kept is judged here
    if (check_record(job, bytes.get(), &trust, record, &reason) != RECORD_ACCEPTED ||
        judge_freshness(job, &trust, bytes.get(), false, status->installed, &keys_read, &reason) != RECORD_ACCEPTED) {
        update_fail(job, status, reason.text);
        return false;
    }
    return true;
}
