// Publishing releases and rotating keys. See release_publish.h. Archives are
// packed with libzip; every file of the site is written beside its place and
// renamed over it, so a web server never serves half a file.
#include "release_publish.h"

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "chunk_index.h"
#include "durable_file.h"
#include "log.h"
#include "platform.h"
#include "reason_text.h"
#include "release_signature.h"
#include "release_signing.h"
#include "resync_deflate.h"
#include "signed_record.h"
#include "trust_state.h"
#include "utc_time.h"

namespace fs = std::filesystem;

// ---- Module constants ----------------------------------------------------------------------

enum { refused = 1, io_error = 2 };

static const zip_uint16_t dos_date_1980_01_01 = (0 << 9) | (1 << 5) | 1;  // year 1980 + 0, January, 1st
static const zip_uint16_t dos_time_midnight = 0;
static const zip_uint32_t deflate_level = 9;

// ---- Helpers ----------------------------------------------------------------------------------

static int fail(int status, char* reason, size_t reason_size, const std::string& text)
{
    reason_text(reason, reason_size, "%s", text.c_str());
    return status;
}

static bool read_whole_file(const std::string& path, std::string* bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes->clear();
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// ---- Replacing a file ------------------------------------------------------------------------------

// The modification time a file replacing path gets: now in whole seconds, as
// the web server reads them, or a second past the replaced file's when that
// is not earlier (replaced twice within a second, it may lie ahead already).
static long long replacing_modification_time(const char* path)
{
    long long modified = (long long)time(nullptr);
    struct stat replaced;
    if (stat(path, &replaced) == 0 && (long long)replaced.st_mtime >= modified)
        modified = (long long)replaced.st_mtime + 1;
    return modified;
}

bool publish_replace_file(const char* path, const std::string& bytes, char* reason, size_t reason_size)
{
    storage_replace_options options = {};
    options.modification_time = replacing_modification_time(path);
    return storage_replace_file(path, bytes.data(), bytes.size(), reason, reason_size, &options);
}

static std::string system_reason()
{
    char text[256];
    platform_error_text(text, sizeof text);
    return text;
}

// Copies a file over target as publish_replace_file replaces one, in pieces:
// an archive of several GiB never has to fit in memory. TARGET.new is
// written, synced, given its modification time, renamed over target and the
// folder synced; a failure removes it and leaves target as it was.
static bool copy_atomically(const std::string& from, const std::string& target, char* reason, size_t reason_size)
{
    FILE* input = fopen(from.c_str(), "rb");
    if (input == nullptr) return reason_text(reason, reason_size, "cannot read %s: %s", from.c_str(), strerror(errno));
    const std::string temporary = target + ".new";
    int output = platform_create_file(temporary.c_str());
    if (output < 0) {
        fclose(input);
        return reason_text(reason, reason_size, "cannot create %s: %s", temporary.c_str(), system_reason().c_str());
    }
    std::vector<char> buffer(1 << 20);
    bool written = true;
    size_t got;
    while (written && (got = fread(buffer.data(), 1, buffer.size(), input)) > 0)
        written = platform_write_file(output, buffer.data(), got);
    const bool read = ferror(input) == 0;
    const std::string read_cause = read ? "" : strerror(errno);
    fclose(input);
    written = written && platform_sync_file(output);
    std::string cause = written ? "" : system_reason();
    if (!platform_close_file(output, replacing_modification_time(target.c_str())) && written) {
        written = false;
        cause = system_reason();
    }
    if (!read || !written) {
        remove(temporary.c_str());
        if (!read) return reason_text(reason, reason_size, "cannot read %s: %s", from.c_str(), read_cause.c_str());
        return reason_text(reason, reason_size, "cannot write %s: %s", temporary.c_str(), cause.c_str());
    }
    if (platform_move_patiently(temporary.c_str(), target.c_str(), 0) != PLATFORM_OK) {
        cause = system_reason();
        remove(temporary.c_str());
        return reason_text(reason, reason_size, "cannot rename %s to %s: %s", temporary.c_str(), target.c_str(),
                           cause.c_str());
    }
    const size_t slash = target.find_last_of("/\\");
    platform_sync_directory(slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash).c_str());
    return true;
}

// BLAKE2b-512 and size of a whole file.
static bool hash_file(const std::string& path, unsigned char hash[RECORD_HASH_BYTES], long long* size)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, RECORD_HASH_BYTES);
    std::vector<unsigned char> buffer(65536);
    size_t got;
    *size = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        crypto_generichash_update(&state, buffer.data(), got);
        *size += (long long)got;
    }
    bool ok = ferror(file) == 0;
    fclose(file);
    crypto_generichash_final(&state, hash, RECORD_HASH_BYTES);
    return ok;
}

// BLAKE2b-512 of a zip archive without its comment: what its signature signs,
// and what stays the same when it is signed again.
static bool hash_unsigned(const std::string& path, unsigned char hash[RELEASE_HASH_BYTES], char* reason,
                          size_t reason_size)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        reason_text(reason, reason_size, "cannot open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    zip_end_record record;
    char cause[RELEASE_REASON_BYTES];
    bool ok = release_find_end_record(file, &record, cause, sizeof cause);
    if (!ok) reason_text(reason, reason_size, "%s: %s", path.c_str(), cause);
    if (ok && !release_hash_unsigned_archive(file, &record, hash)) {
        reason_text(reason, reason_size, "cannot read %s", path.c_str());
        ok = false;
    }
    fclose(file);
    return ok;
}

// ---- Packing ----------------------------------------------------------------------------------------

struct pack_entry {
    std::string name;  // in the archive: '/' separators, folders ending in '/'
    fs::path path;
    bool folder;
    bool executable;
};

static bool list_folder(const fs::path& folder, std::vector<pack_entry>* entries, char* reason, size_t reason_size)
{
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        fs::file_status status = it->symlink_status(error);
        if (error) break;
        std::string name = it->path().lexically_relative(folder).generic_u8string();
        if (fs::is_symlink(status)) {
            reason_text(reason, reason_size,
                        "%s is a symbolic link; a release holds files and folders only (copy what it points to)",
                        it->path().u8string().c_str());
            return false;
        }
        if (fs::is_directory(status)) {
            entries->push_back({name + "/", it->path(), true, true});
        } else if (fs::is_regular_file(status)) {
            bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            entries->push_back({name, it->path(), false, executable});
        } else {
            reason_text(reason, reason_size, "%s is neither a file nor a folder", it->path().u8string().c_str());
            return false;
        }
    }
    if (error) {
        reason_text(reason, reason_size, "cannot read the folder %s: %s", folder.u8string().c_str(),
                    error.message().c_str());
        return false;
    }
    std::sort(entries->begin(), entries->end(),
              [](const pack_entry& a, const pack_entry& b) { return a.name < b.name; });
    return true;
}

// An entry's data deflated already (resync_deflate.h), handed to libzip as a
// source that says so in its stat: libzip then copies the bytes as they are
// into the entry instead of compressing them again.
struct deflated_source {
    std::string path;
    FILE* file;
    zip_stat_t stat;
    zip_error_t error;
};

static zip_int64_t deflated_source_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    deflated_source* source = (deflated_source*)user;
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->file = fopen(source->path.c_str(), "rb");
        if (source->file == nullptr) {
            zip_error_set(&source->error, ZIP_ER_OPEN, errno);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_READ: {
        size_t got = fread(data, 1, (size_t)length, source->file);
        if (got < length && ferror(source->file)) {
            zip_error_set(&source->error, ZIP_ER_READ, errno);
            return -1;
        }
        return (zip_int64_t)got;
    }
    case ZIP_SOURCE_CLOSE:
        if (source->file != nullptr) fclose(source->file);
        source->file = nullptr;
        return 0;
    case ZIP_SOURCE_STAT:
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&source->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        memcpy(data, &source->stat, sizeof(zip_stat_t));
        return sizeof(zip_stat_t);
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        if (source->file != nullptr) fclose(source->file);
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// The source of a large file: written to resynchronise into deflated_path
// (removed by the caller once the archive is closed), or the file itself,
// stored, when deflate gains too little. *method is the one to set.
static zip_source_t* large_file_source(zip_t* archive, const pack_entry& entry, const std::string& deflated_path,
                                       zip_int32_t* method, char* reason, size_t reason_size)
{
    resync_deflated deflated;
    if (!resync_deflate_file(entry.path.u8string().c_str(), deflated_path.c_str(), &deflated, reason, reason_size))
        return nullptr;
    if (deflated.stored) {
        *method = ZIP_CM_STORE;
        return zip_source_file(archive, entry.path.u8string().c_str(), 0, -1);
    }
    *method = ZIP_CM_DEFAULT;  // the source's own: deflate, written as it is
    deflated_source* source = new deflated_source();
    source->path = deflated_path;
    source->file = nullptr;
    zip_stat_init(&source->stat);
    source->stat.valid =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    source->stat.size = (zip_uint64_t)deflated.size;
    source->stat.comp_size = (zip_uint64_t)deflated.compressed_size;
    source->stat.comp_method = ZIP_CM_DEFLATE;
    source->stat.encryption_method = ZIP_EM_NONE;
    source->stat.crc = deflated.crc;
    zip_error_init(&source->error);
    zip_source_t* made = zip_source_function(archive, deflated_source_callback, source);
    if (made == nullptr) {
        zip_error_fini(&source->error);
        delete source;
    }
    return made;
}

bool release_pack_folder(const char* folder, const char* zip_path, char* reason, size_t reason_size)
{
    std::vector<pack_entry> entries;
    if (!list_folder(fs::u8path(folder), &entries, reason, reason_size)) return false;
    if (std::none_of(entries.begin(), entries.end(), [](const pack_entry& entry) { return !entry.folder; })) {
        reason_text(reason, reason_size, "%s holds no files", folder);
        return false;
    }
    int error = 0;
    zip_t* archive = zip_open(zip_path, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        reason_text(reason, reason_size, "cannot create %s (libzip error %d)", zip_path, error);
        return false;
    }
    // Large files deflated beforehand, one temporary file each beside the archive until it is closed.
    std::vector<std::string> deflated_files;
    auto remove_deflated = [&]() {
        for (const std::string& path : deflated_files) remove(path.c_str());
    };
    for (const pack_entry& entry : entries) {
        zip_int64_t index;
        zip_int32_t method = ZIP_CM_DEFLATE;
        char cause[512] = "";
        if (entry.folder) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            std::error_code size_error;
            zip_source_t* source;
            if ((long long)fs::file_size(entry.path, size_error) > RESYNC_ENTRY_THRESHOLD && !size_error) {
                deflated_files.push_back(std::string(zip_path) + "." + std::to_string(deflated_files.size()) +
                                         ".deflate");
                source = large_file_source(archive, entry, deflated_files.back(), &method, cause, sizeof cause);
            } else {
                source = zip_source_file(archive, entry.path.u8string().c_str(), 0, -1);
            }
            index = source != nullptr ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0 && source != nullptr) zip_source_free(source);
        }
        zip_uint32_t mode = entry.folder ? 040755u : entry.executable ? 0100755u : 0100644u;
        bool ok = index >= 0 &&
                  (entry.folder || method == ZIP_CM_DEFAULT ||
                   zip_set_file_compression(archive, (zip_uint64_t)index, method,
                                            method == ZIP_CM_DEFLATE ? deflate_level : 0) == 0) &&
                  zip_file_set_dostime(archive, (zip_uint64_t)index, dos_time_midnight, dos_date_1980_01_01, 0) == 0 &&
                  zip_file_set_external_attributes(archive, (zip_uint64_t)index, 0, ZIP_OPSYS_UNIX,
                                                   (mode << 16) | (entry.folder ? 0x10u : 0u)) == 0;
        if (!ok) {
            reason_text(reason, reason_size, "cannot add %s to %s: %s", entry.name.c_str(), zip_path,
                        cause[0] != '\0' ? cause : zip_strerror(archive));
            zip_discard(archive);
            remove(zip_path);
            remove_deflated();
            return false;
        }
    }
    if (zip_close(archive) != 0) {
        reason_text(reason, reason_size, "cannot write %s: %s", zip_path, zip_strerror(archive));
        zip_discard(archive);
        remove(zip_path);
        remove_deflated();
        return false;
    }
    remove_deflated();
    return true;
}

// ---- Publish ---------------------------------------------------------------------------------------------

// Whether the key that signed the record at record_path (its .minisig) is one
// that the site's key statements revoke, checked as a launcher that trusts it
// would apply them (a revocation is signed by the key it retires). The key's
// id goes into id_text.
static bool signer_revoked(const char* site_dir, const std::string& record_path, char id_text[17])
{
    std::string signature_text;
    std::string statements;
    release_signature signature;
    char cause[RELEASE_REASON_BYTES];
    if (!read_whole_file(record_path + ".minisig", &signature_text) ||
        !release_parse_signature(signature_text.data(), signature_text.size(), &signature, cause, sizeof cause) ||
        !read_whole_file(std::string(site_dir) + "/api/get_keys", &statements))
        return false;
    release_key_id_text(signature.key_id, id_text);
    // The statement that retires a key names it in full: "revoke":"RW...".
    static const char marker[] = "\"revoke\":\"";
    for (size_t at = statements.find(marker); at != std::string::npos; at = statements.find(marker, at + 1)) {
        const size_t start = at + strlen(marker);
        const size_t end = statements.find('"', start);
        if (end == std::string::npos) break;
        release_public_key key;
        if (!release_decode_public_key(statements.substr(start, end - start).c_str(), &key) ||
            memcmp(key.key_id, signature.key_id, sizeof key.key_id) != 0)
            continue;
        trust_state trust;
        trust_init(&trust, &key);
        trust_apply_statements(&trust, statements.data(), statements.size(), cause, sizeof cause);
        if (trust_is_revoked(&trust, &key)) return true;
    }
    return false;
}

// The unsigned archive of the source, at staging.
static int stage_source(const char* source, const std::string& staging, char* reason, size_t reason_size)
{
    std::error_code error;
    fs::path path = fs::u8path(source);
    if (fs::is_directory(path, error))
        return release_pack_folder(source, staging.c_str(), reason, reason_size) ? 0 : io_error;
    if (!fs::is_regular_file(path, error))
        return fail(io_error, reason, reason_size, std::string(source) + " is neither a folder nor a zip archive");
    if (!copy_atomically(source, staging, reason, reason_size)) return io_error;
    unsigned char hash[RELEASE_HASH_BYTES];
    if (!hash_unsigned(staging, hash, reason, reason_size)) {
        remove(staging.c_str());
        return io_error;
    }
    return 0;
}

int release_publish(const release_secret_key* key, const publish_options* options, publish_report* report, char* reason,
                    size_t reason_size)
{
    if (sodium_init() < 0) return fail(io_error, reason, reason_size, "libsodium could not be initialised");
    const char* app = options->app != nullptr ? options->app : RELEASE_APP_NAME;
    const char* channel = options->channel != nullptr ? options->channel : RECORD_DEFAULT_CHANNEL;
    char version_text[VERSION_TEXT_BYTES];
    version_format(options->version, version_text, sizeof version_text);
    if (!record_channel_valid(channel))
        return fail(io_error, reason, reason_size,
                    std::string("channel \"") + channel +
                        "\" is not 1 to 32 of A-Z a-z 0-9 . _ - (not starting with '.')");
    if (options->rollout < 0 || options->rollout > 100)
        return fail(io_error, reason, reason_size, "the rollout is a percentage from 0 to 100");
    if (options->expires_in_days < 1 || options->expires_in_days > 3650)
        return fail(io_error, reason, reason_size, "--expires-in takes 1 to 3650 days");

    // Below the site: the default channel at its root, any other below channels/NAME/.
    const std::string prefix =
        strcmp(channel, RECORD_DEFAULT_CHANNEL) == 0 ? "" : std::string("channels/") + channel + "/";
    const std::string name = std::string(app) + "-" + version_text + ".zip";
    // The launcher's own releases live below launcher/, beside Vintrel's.
    const std::string folder = strcmp(app, PUBLISH_LAUNCHER_APP) == 0 ? std::string(PUBLISH_LAUNCHER_FOLDER) + "/" : "";
    const std::string site =
        std::string(options->site_dir) + (folder.empty() ? "" : "/" + folder.substr(0, folder.size() - 1));
    const std::string archive_below = prefix + "releases/" + name;
    const std::string archive_path = site + "/" + archive_below;
    const std::string record_path = site + "/" + prefix + "api/get_version";
    std::error_code error;
    fs::create_directories(fs::u8path(site + "/" + prefix + "releases"), error);
    if (!error) fs::create_directories(fs::u8path(site + "/" + prefix + "api"), error);
    if (error)
        return fail(io_error, reason, reason_size, "cannot make the folders of " + site + ": " + error.message());

    // Launchers that saw a version refuse older ones: say so now, not after
    // publishing. Unless the key that signed it is revoked: launchers that
    // learn the revocation drop the floor it set, and take an older version.
    std::string current;
    signed_record published = {};
    char cause[RELEASE_REASON_BYTES];
    if (report != nullptr) report->passed_version[0] = report->passed_key[0] = '\0';
    if (read_whole_file(record_path, &current) &&
        signed_record_parse(current.data(), current.size(), &published, cause, sizeof cause) &&
        version_compare(published.version, options->version) > 0) {
        char newer[VERSION_TEXT_BYTES];
        version_format(published.version, newer, sizeof newer);
        char revoked_id[17];
        if (!signer_revoked(options->site_dir, record_path, revoked_id))
            return fail(refused, reason, reason_size,
                        record_path + " names " + newer + ", newer than " + version_text + "; launchers that saw " +
                            newer + " refuse older versions: publish a version above it");
        log_info("publish: %s names %s, signed by key %s, which %s/api/get_keys revokes: publishing %s below it",
                 record_path.c_str(), newer, revoked_id, options->site_dir, version_text);
        if (report != nullptr) {
            snprintf(report->passed_version, sizeof report->passed_version, "%s", newer);
            snprintf(report->passed_key, sizeof report->passed_key, "%s", revoked_id);
        }
    }

    // The archive: a version keeps its archive for good.
    const std::string staging = site + "/" + prefix + "releases/." + name + ".new";
    int staged = stage_source(options->source, staging, reason, reason_size);
    if (staged != 0) return staged;
    release_public_key public_key;
    release_public_key_of(key, &public_key);
    bool kept = fs::exists(fs::u8path(archive_path), error);
    if (kept) {
        unsigned char old_hash[RELEASE_HASH_BYTES];
        unsigned char new_hash[RELEASE_HASH_BYTES];
        bool hashed = hash_unsigned(archive_path, old_hash, reason, reason_size) &&
                      hash_unsigned(staging, new_hash, reason, reason_size);
        remove(staging.c_str());
        if (!hashed) return io_error;
        if (memcmp(old_hash, new_hash, sizeof old_hash) != 0)
            return fail(refused, reason, reason_size,
                        archive_path + " holds other contents for " + app + " " + version_text +
                            "; a published version never changes: publish the new contents as a new version");
        // Signed before a key rotation (or by hand): sign it again with this key.
        // Only the signature in its comment changes, never its contents.
        if (!release_verify_archive_of(archive_path.c_str(), &public_key, app, &options->version, cause,
                                       sizeof cause)) {
            std::error_code copied;
            fs::copy_file(fs::u8path(archive_path), fs::u8path(staging), fs::copy_options::overwrite_existing, copied);
            if (copied)
                reason_text(reason, reason_size, "cannot copy %s: %s", archive_path.c_str(), copied.message().c_str());
            bool resigned = !copied &&
                            release_sign_archive_for(key, app, &options->version, options->now, staging.c_str(), reason,
                                                     reason_size) &&
                            copy_atomically(staging, archive_path, reason, reason_size);
            remove(staging.c_str());
            if (!resigned) return io_error;
        }
    } else {
        if (!release_sign_archive_for(key, app, &options->version, options->now, staging.c_str(), reason,
                                      reason_size)) {
            remove(staging.c_str());
            return io_error;
        }
        if (platform_replace_file(staging.c_str(), archive_path.c_str()) != PLATFORM_OK) {
            remove(staging.c_str());
            return fail(io_error, reason, reason_size, "cannot rename " + staging + " to " + archive_path);
        }
    }
    if (!copy_atomically(archive_path, site + "/" + prefix + "api/get_file", reason, reason_size)) return io_error;

    // The chunk index beside the archive, found in the archive as it is served
    // (signed), so that it holds exactly the archive's chunks. None when no
    // entry was written to resynchronise, or when a maker's zip is laid out in
    // a way the index cannot describe (such a zip was published before the
    // index existed and still is; its deltas fetch changed entries whole).
    chunk_index chunks;
    std::string chunks_bytes;
    if (!chunk_index_of_archive(archive_path.c_str(), &chunks, cause, sizeof cause)) {
        log_warn("publish: no chunk index for %s: %s", archive_path.c_str(), cause);
        chunks.entries.clear();
    }
    const std::string chunks_path = archive_path + ".chunks";
    if (!chunks.entries.empty() && !chunk_index_write(chunks, &chunks_bytes)) {
        log_warn("publish: no chunk index for %s: more chunks than an index holds", archive_path.c_str());
        chunks_bytes.clear();
    }
    if (!chunks_bytes.empty()) {
        if (!storage_replace_file(chunks_path.c_str(), chunks_bytes.data(), chunks_bytes.size(), reason, reason_size,
                                  nullptr))
            return io_error;
    } else {
        remove(chunks_path.c_str());
    }

    // The record and its signature, after the archive they name.
    signed_record record = {};
    record.version = options->version;
    snprintf(record.app, sizeof record.app, "%s", app);
    snprintf(record.channel, sizeof record.channel, "%s", channel);
    snprintf(record.archive, sizeof record.archive, "%s", archive_below.c_str());
    if (!hash_file(archive_path, record.blake2b, &record.size))
        return fail(io_error, reason, reason_size, "cannot read " + archive_path);
    record.published = options->now;
    record.expires = options->now + (long long)options->expires_in_days * 86400;
    record.rollout = options->rollout;
    if (!chunks_bytes.empty()) {
        record.chunks_size = (long long)chunks_bytes.size();
        crypto_generichash(record.chunks_blake2b, sizeof record.chunks_blake2b,
                           (const unsigned char*)chunks_bytes.data(), chunks_bytes.size(), nullptr, 0);
    }
    char text[RECORD_BYTES_MAX + 1];
    int length = signed_record_text(&record, text, sizeof text);
    if (length < 0)
        return fail(io_error, reason, reason_size,
                    std::string("cannot write a version record for app \"") + app +
                        "\" (names are 1 to 63 of A-Z a-z 0-9 . _ -)");
    char trusted[RELEASE_TRUSTED_COMMENT_MAX];
    snprintf(trusted, sizeof trusted, "timestamp:%lld file:get_version app:%s version:%s channel:%s", options->now, app,
             version_text, channel);
    std::string signature;
    if (!release_sign_message(key, text, (size_t)length, trusted, &signature, reason, reason_size)) return io_error;
    if (!release_write_record_files(record_path.c_str(), text, (size_t)length, signature.data(), signature.size(),
                                    reason, reason_size))
        return io_error;

    if (report != nullptr) {
        snprintf(report->archive, sizeof report->archive, "%s%s", folder.c_str(), archive_below.c_str());
        snprintf(report->record, sizeof report->record, "%s%sapi/get_version", folder.c_str(), prefix.c_str());
        report->size = record.size;
        report->archive_kept = kept;
        report->chunks_size = record.chunks_size;
    }
    return 0;
}

// ---- The record's files ---------------------------------------------------------------------------------

bool release_write_record_files(const char* record_path, const char* record, size_t record_length,
                                const char* signature, size_t signature_length, char* reason, size_t reason_size)
{
    std::string object(signature, signature_length);
    object.append(record, record_length);
    const std::string path = record_path;
    // The object first: a launcher that finds it never reads the two files, so
    // the moment between their two renames is seen only by older launchers and
    // other readers of the two. Within the two, the signature first and the
    // record last: a reader that asks for the record first (the launcher's
    // check) then never holds a signature older than its record, and can only
    // misread a pair whose requests straddled the renames, as an old record
    // with the new signature, which the record's next rename ends: asked again
    // a moment later, the pair is whole. The other order would also pair the
    // new record with the old signature for a reader that asks between the
    // renames, and leave it unable to tell which of the two is behind.
    return publish_replace_file((path + RECORD_OBJECT_SUFFIX).c_str(), object, reason, reason_size) &&
           publish_replace_file((path + ".minisig").c_str(), std::string(signature, signature_length), reason,
                                reason_size) &&
           publish_replace_file(path.c_str(), std::string(record, record_length), reason, reason_size);
}

// ---- Rotate -------------------------------------------------------------------------------------------------

int release_rotate(const release_secret_key* old_key, const release_public_key* new_key, const char* site_dir,
                   bool revoke_old, long long now, char* reason, size_t reason_size)
{
    if (sodium_init() < 0) return fail(io_error, reason, reason_size, "libsodium could not be initialised");
    release_public_key old_public;
    release_public_key_of(old_key, &old_public);
    if (memcmp(old_public.key_id, new_key->key_id, RELEASE_KEY_ID_BYTES) == 0)
        return fail(io_error, reason, reason_size, "the new key is the old key (the same key id)");
    char statement[512];
    int length = key_statement_text(new_key, revoke_old ? &old_public : nullptr, now, statement, sizeof statement);
    if (length < 0) return fail(io_error, reason, reason_size, "cannot write the key statement");
    char old_id[17];
    char new_id[17];
    release_key_id_text(old_public.key_id, old_id);
    release_key_id_text(new_key->key_id, new_id);
    return publish_key_statement(old_key, statement, (size_t)length, site_dir,
                                 std::string(old_id) + "-" + new_id + ".json", now, reason, reason_size);
}

int publish_key_statement(const release_secret_key* signer, const char* statement, size_t length, const char* site_dir,
                          const std::string& file_name, long long now, char* reason, size_t reason_size)
{
    char trusted[64];
    snprintf(trusted, sizeof trusted, "timestamp:%lld file:key-statement", now);
    std::string signature;
    if (!release_sign_message(signer, statement, length, trusted, &signature, reason, reason_size)) return io_error;

    const std::string site = site_dir;
    std::error_code error;
    fs::create_directories(fs::u8path(site + "/api"), error);
    if (!error) fs::create_directories(fs::u8path(site + "/keys"), error);
    if (error)
        return fail(io_error, reason, reason_size, "cannot make the folders of " + site + ": " + error.message());
    const std::string single = site + "/keys/" + file_name;
    const std::string keys_path = site + "/api/get_keys";
    std::string statements;
    if (fs::exists(fs::u8path(keys_path), error) && !read_whole_file(keys_path, &statements))
        return fail(io_error, reason, reason_size, "cannot read " + keys_path);
    if (!statements.empty() && statements.back() != '\n') statements += "\n";
    statements += std::string(statement, length) + "\n" + signature;
    if (statements.size() > KEY_STATEMENTS_BYTES_MAX)
        return fail(io_error, reason, reason_size,
                    keys_path + " would be longer than launchers read; leave out statements about retired keys");
    if (!publish_replace_file(single.c_str(), std::string(statement, length), reason, reason_size) ||
        !publish_replace_file((single + ".minisig").c_str(), signature, reason, reason_size) ||
        !publish_replace_file(keys_path.c_str(), statements, reason, reason_size))
        return io_error;
    return 0;
}
