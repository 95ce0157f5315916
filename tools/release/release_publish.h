// Publishing releases as a static site that any web server or bucket serves
// as it is, and rotating the signing key. Paired with release_publish.cpp.
//
// The site (SITE_DIR), for the default channel:
//   releases/<App>-<version>.zip   the signed archive, at a path that never changes meaning
//   api/get_file                   the same bytes, for launchers that know only that path
//   api/get_version                the signed version record (signed_record.h)
//   api/get_version.minisig        its stock minisign signature
//   api/get_version.signed         the two as one file: the lines of get_version.minisig exactly
//                                  as they are there, then the bytes of get_version, so that a
//                                  cache can only ever hand out a signature with its own record
//   api/get_keys                   the key statements, one after another (trust_state.h)
//   keys/<OLD>-<NEW>.json[.minisig] each statement on its own, for `minisign -Vm`
// and for any other channel the same below channels/NAME/ (releases/ and api/;
// the key statements are the site's, for every channel).
//
// The launcher's own releases (app PUBLISH_LAUNCHER_APP) go below launcher/ of
// the site, laid out the same way (launcher/api/get_version, launcher/releases/
// Launcher-<version>.zip, ...), so that they never take Vintrel's place; the
// record's archive path is relative to launcher/, where the launcher looks.
#pragma once

#include <cstddef>
#include <string>

#include "release_keys.h"
#include "version_record.h"

#define PUBLISH_LAUNCHER_APP "Launcher"
#define PUBLISH_LAUNCHER_FOLDER "launcher"

struct publish_options {
    const char* source;  // a folder (packed deterministically) or a zip archive
    version_record version;
    const char* site_dir;
    const char* app;      // RELEASE_APP_NAME by default
    const char* channel;  // "stable" by default
    int expires_in_days;  // 14 by default
    int rollout;          // percent, 100 by default
    long long now;        // seconds since 1970: the time published
};

// What publishing did, for the tool's report.
struct publish_report {
    char archive[300];  // the archive's path below the site (launcher/... for the launcher)
    long long size;
    bool archive_kept;      // the version's archive was there already, with the same contents
    long long chunks_size;  // the chunk index written beside the archive (its path + ".chunks"); 0: none
    char record[300];       // the record's path below the site
    // The newer version the channel's record named when its signing key is one
    // that the site's key statements revoke (and that key's id): the release
    // went below it, for launchers that learn the revocation drop the floor
    // that key set. "" when there was none.
    char passed_version[VERSION_TEXT_BYTES];
    char passed_key[17];
};

// Packs a folder into a zip file, the same bytes for the same folder every
// time: entries sorted by path, folders as entries of their own, every time
// 1980-01-01 00:00, deflate at level 9, modes 0755 for folders and
// executables and 0644 for other files. Files over RESYNC_ENTRY_THRESHOLD are
// written to resynchronise (resync_deflate.h): deflated chunk by chunk, or
// stored when deflate gains little. Symbolic links and other special files
// are refused.
bool release_pack_folder(const char* folder, const char* zip_path, char* reason, size_t reason_size);

// Publishes a release: packs or copies the source, signs it (archive comment,
// bound to app and version), writes the archive, api/get_file, the chunk index
// beside the archive when it has large entries written to resynchronise
// (named by the record), and the signed version record of the channel. A zip
// archive given as the source is published byte for byte, never repacked: its
// signature and hash stay those of the file the maker handed in; its stored
// large entries, and deflated ones written to resynchronise (as a folder
// published by this tool), are indexed, any other large entry is fetched
// whole by a delta. A version published before keeps its archive
// (publishing it again, for example with another rollout, signs a new record);
// other contents under a published version, or a version older than the
// channel's record, are refused (the latter unless the key that signed the
// record is revoked by the site's key statements). Returns 0, 1 when refused, 2 on an I/O error;
// reason says why.
int release_publish(const release_secret_key* key, const publish_options* options, publish_report* report, char* reason,
                    size_t reason_size);

// Writes bytes to path by rename, durably, and never leaves path with the same
// modification time in whole seconds as the file it replaces. Web servers make
// their validators from the modification time in whole seconds and the size
// (nginx's ETag and Last-Modified): a file replaced within the same second by
// one of the same size (a record republished with another rollout) would keep
// them, and a launcher's conditional request would get a 304 for the old one.
// The new file's time is now, or one second past the replaced file's when that
// is not earlier (so it may lie a second or two ahead of the clock). Every file
// of a site that is replaced goes through here. false with the reason on an
// I/O error, path then as it was.
bool publish_replace_file(const char* path, const std::string& bytes, char* reason, size_t reason_size);

// Writes a record and its signature as a site holds them: record_path, its
// ".minisig", and the one object RECORD_OBJECT_SUFFIX (the signature's
// lines, then the record's bytes), each by publish_replace_file. The object
// goes first: once it is there launchers read only it, and it never pairs a
// record with another's signature; the two files follow, the signature before
// the record, for stock minisign and for older launchers. A reader of the two
// that asks for the record first then never gets a signature older than the
// record, and when the pair straddles the renames, asking again a moment later
// reads it whole (the launcher's check does; update_check.cpp says why that
// order). false with the reason on an I/O error.
bool release_write_record_files(const char* record_path, const char* record, size_t record_length,
                                const char* signature, size_t signature_length, char* reason, size_t reason_size);

// Signs statement (length bytes) with signer and publishes it: appended to
// api/get_keys of site_dir, where launchers read the key statements, and
// alone as keys/<file_name> with its .minisig for `minisign -Vm`. Returns 0,
// or 2 on an I/O error (the site unchanged but for the folders).
int publish_key_statement(const release_secret_key* signer, const char* statement, size_t length, const char* site_dir,
                          const std::string& file_name, long long now, char* reason, size_t reason_size);

// Publishes a key statement signed by old_key that makes launchers trust
// new_key, and with revoke_old refuse old_key for good: appends it to
// api/get_keys and writes it to keys/. Returns 0, or 2 on an I/O error.
int release_rotate(const release_secret_key* old_key, const release_public_key* new_key, const char* site_dir,
                   bool revoke_old, long long now, char* reason, size_t reason_size);
