// The freshness key on the release side. See release_freshness.h.
#include "release_freshness.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "durable_file.h"
#include "freshness.h"
#include "log.h"
#include "reason_text.h"
#include "release_publish.h"
#include "release_signing.h"
#include "signed_record.h"
#include "trust_state.h"

namespace fs = std::filesystem;

// Statuses returned below, 0 being success: refused when a site has nothing to state, io_error for
// other failures; release_refresh merges two sites' statuses with io_error taking precedence.
enum { refused = 1, io_error = 2 };

static int fail(int status, char* reason, size_t reason_size, const std::string& text)
{
    reason_text(reason, reason_size, "%s", text.c_str());
    return status;
}

// ---- The release key's statement ------------------------------------------------------------------

int release_freshness_key(const release_secret_key* release_key, const release_public_key* freshness_key,
                          const char* site_dir, bool revoke, long long now, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) return fail(io_error, reason, reason_size, "libsodium could not be initialised");
    release_public_key release_public;
    release_public_key_of(release_key, &release_public);
    // Either match, the same key id or the same public key bytes, refuses the statement with
    // io_error.
    if (memcmp(release_public.key_id, freshness_key->key_id, RELEASE_KEY_ID_BYTES) == 0 ||
        memcmp(release_public.key, freshness_key->key, RELEASE_PUBLIC_KEY_BYTES) == 0)
        return fail(io_error, reason, reason_size,
                    "the freshness key is the release key; make a key of its own (quorvane-release keygen)");
    char statement[512];
    int length = freshness_key_statement_text(freshness_key, revoke, now, statement, sizeof statement);
    // A negative length from the statement writer fails the statement before anything is signed or
    // published.
    if (length < 0) return fail(io_error, reason, reason_size, "cannot write the freshness key statement");
    char id[17];
    release_key_id_text(freshness_key->key_id, id);
    // The file name carries the freshness key's id and, for a revocation, -revoke, so a key's
    // statement and its revocation are published as different files.
    return publish_key_statement(release_key, statement, (size_t)length, site_dir,
                                 std::string("freshness-") + id + (revoke ? "-revoke" : "") + ".json", now, reason,
                                 reason_size);
}

// ---- Refresh -------------------------------------------------------------------------------------------

// The bytes of a channel's record as launchers fetch them: the record part of
// the one object, else the record file. false when neither can be read.
static bool record_as_fetched(const std::string& record_path, std::string* record)
{
    std::string object;
    if (storage_read_file((record_path + RECORD_OBJECT_SUFFIX).c_str(), RECORD_SIGNATURE_BYTES_MAX + RECORD_BYTES_MAX,
                          &object) == STORAGE_READ_OK) {
        // The record starts after the fourth newline of the object: for lines a, b, c and d
        // followed by REC, the search ends at 8 and the record is REC. With fewer than four
        // newlines the plain record file is read instead.
        size_t at = 0;
        for (int lines = 0; lines < 4 && at != std::string::npos; lines++) {
            at = object.find('\n', at);
            if (at != std::string::npos) at++;
        }
        if (at != std::string::npos) {
            *record = object.substr(at);
            return true;
        }
    }
    return storage_read_file(record_path.c_str(), RECORD_BYTES_MAX, record) == STORAGE_READ_OK;
}

// Adds the channel whose record lies at below (relative to site) to entries,
// when it reads as a record of that channel; else says why on the log.
static void add_channel(const std::string& site, const std::string& below, std::vector<freshness_entry>* entries)
{
    const std::string path = site + "/" + below;
    std::string record;
    // A record that cannot be read at all is skipped with no warning.
    if (!record_as_fetched(path, &record)) return;
    signed_record parsed;
    char cause[RELEASE_REASON_BYTES];
    char location[RECORD_PATH_BYTES + 32];
    if (!signed_record_parse(record.data(), record.size(), &parsed, cause, sizeof cause)) {
        log_warn("refresh: %s left out: %s", path.c_str(), cause);
        return;
    }
    // The record's own channel must map back to the path it was found at, so a record lying in
    // another channel's place is left out rather than named for the wrong channel.
    if (!record_location(parsed.channel, location, sizeof location) || below != location) {
        log_warn("refresh: %s left out: its record is for channel %s, which lies elsewhere", path.c_str(),
                 parsed.channel);
        return;
    }
    // Past FRESHNESS_CHANNELS_MAX entries later channels are dropped; the default comes first and
    // the rest in sorted order, so names that sort last are lost.
    if (entries->size() >= FRESHNESS_CHANNELS_MAX) {
        log_warn("refresh: %s left out: a statement names at most %d channels", path.c_str(), FRESHNESS_CHANNELS_MAX);
        return;
    }
    freshness_entry entry = {};
    snprintf(entry.channel, sizeof entry.channel, "%s", parsed.channel);
    // The hash covers the bytes as launchers fetch them, the record part of the object when there
    // is one, not the object file.
    freshness_record_hash(record.data(), record.size(), entry.record_hash);
    entries->push_back(entry);
}

// The channels of one site (the default at its root, the others below channels/).
static std::vector<freshness_entry> channels_of(const std::string& site)
{
    std::vector<freshness_entry> entries;
    char location[RECORD_PATH_BYTES + 32];
    record_location(RECORD_DEFAULT_CHANNEL, location, sizeof location);
    add_channel(site, location, &entries);
    std::error_code error;
    std::vector<std::string> names;
    // The error_code overloads end the walk quietly on any error, so a site with no channels/
    // folder names only its default channel.
    for (fs::directory_iterator it(fs::u8path(site + "/channels"), error), end; !error && it != end;
         it.increment(error))
        if (it->is_directory(error)) names.push_back(it->path().filename().u8string());
    std::sort(names.begin(), names.end());
    // A folder is used only for a valid channel name that has a location; the default is skipped
    // as it was added above, so it is never named twice.
    for (const std::string& name : names)
        if (record_channel_valid(name.c_str()) && name != RECORD_DEFAULT_CHANNEL &&
            record_location(name.c_str(), location, sizeof location))
            add_channel(site, location, &entries);
    return entries;
}

static int refresh_site(const release_secret_key* key, const std::string& site, long long now, long long valid_for,
                        refresh_report* report, char* reason, size_t reason_size)
{
    std::vector<freshness_entry> entries = channels_of(site);
    // A site with no readable record is refused rather than failed, which lets release_refresh
    // still succeed on the launcher's site.
    if (entries.empty()) return fail(refused, reason, reason_size, "no version record to name in " + site);
    std::string statement;
    // The statement runs from now to now + valid_for: now 1000 and valid_for 3600 give an end of
    // 4600.
    if (!freshness_statement_text(entries, now, now + valid_for, &statement))
        return fail(io_error, reason, reason_size, "cannot write the freshness statement of " + site);
    char trusted[96];
    snprintf(trusted, sizeof trusted, "timestamp:%lld file:freshness", now);
    std::string signature;
    if (!release_sign_message(key, statement.data(), statement.size(), trusted, &signature, reason, reason_size))
        return io_error;
    const std::string object = signature + statement;
    const std::string path = site + "/" + FRESHNESS_LOCATION;
    std::error_code error;
    fs::create_directories(fs::u8path(path).parent_path(), error);
    // A statement replaced within the second of the last one, of the same size,
    // must still change the validators a launcher's conditional request sends.
    if (!publish_replace_file(path.c_str(), object, reason, reason_size)) return io_error;
    // Counts grow only after a successful write, into one report shared by both sites.
    report->sites++;
    report->channels += (int)entries.size();
    return 0;
}

int release_refresh(const release_secret_key* freshness_key, const char* site_dir, long long now, long long valid_for,
                    refresh_report* report, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) return fail(io_error, reason, reason_size, "libsodium could not be initialised");
    if (valid_for < 1) return fail(io_error, reason, reason_size, "the statement must be valid for some time");
    refresh_report done = {};
    const std::string site = site_dir;
    int result = refresh_site(freshness_key, site, now, valid_for, &done, reason, reason_size);
    // The launcher's own site, when it has one, the same way; a site may hold only that one.
    const std::string launcher = site + "/" + PUBLISH_LAUNCHER_FOLDER;
    std::error_code error;
    // The launcher's site is tried only when the main site did not end in io_error and the
    // launcher folder holds an api folder.
    if (result != io_error && fs::is_directory(fs::u8path(launcher + "/api"), error)) {
        char launcher_reason[RELEASE_REASON_BYTES] = "";
        int launcher_result =
            refresh_site(freshness_key, launcher, now, valid_for, &done, launcher_reason, sizeof launcher_reason);
        // A launcher io_error wins with its reason; a launcher success makes the whole succeed
        // even when the main site was refused; when both are refused the launcher's reason is
        // kept.
        if (launcher_result == io_error || (launcher_result != 0 && result != 0))
            reason_text(reason, reason_size, "%s", launcher_reason);
        if (launcher_result == io_error)
            result = io_error;
        else if (launcher_result == 0)
            result = 0;
    }
    // report may be null; when given it gets the counts of the sites that succeeded, even when the
    // result is a failure.
    if (report != nullptr) *report = done;
    return result;
}
