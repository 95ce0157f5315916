// The freshness key on the release side: the release key's statement that a
// freshness key may vouch for records' currency (or that it may no more), and
// the refresh that the freshness key signs, from cron on the web server, so
// that the release key stays offline while records keep a long expiry. Paired
// with release_freshness.cpp; the formats and their check are trust_state.h
// and freshness.h.
//
// What refresh writes, for the site and (when SITE_DIR/launcher/api/get_version
// is there) for the launcher's own site below launcher/ the same way:
//   api/get_freshness.signed   the four lines of the minisign signature (made
//                              with the freshness key), then the statement naming
//                              each channel's record (api/get_version and
//                              channels/NAME/api/get_version) by BLAKE2b-512 of its
//                              bytes as launchers fetch them (the record part of
//                              get_version.signed, else get_version), and an expiry
// Refresh only reads the records: it never changes one. The statement replaces
// the last one by a rename (storage_replace_file: written beside it, synced,
// renamed), so a run that fails, or is killed, leaves the last statement whole.
#pragma once

#include <cstddef>

#include "release_keys.h"

// Publishes the release key's statement that freshness_key may vouch for
// records' currency (with revoke: that it never may again), appending it to
// api/get_keys and writing it to keys/freshness-<ID>.json (-revoke.json) with
// its .minisig. Returns 0, or 2 on an I/O error or a freshness key that is the
// release key itself.
int release_freshness_key(const release_secret_key* release_key, const release_public_key* freshness_key,
                          const char* site_dir, bool revoke, long long now, char* reason, size_t reason_size);

// What refresh did, for the tool's report.
struct refresh_report {
    int sites;     // statements written (the site, and the launcher's own)
    int channels;  // records named in all
};

// Writes each statement of the site, valid from now for valid_for seconds,
// signed by freshness_key. A record that cannot be read is left out with a
// warning on the log; a site without any readable record is an error.
// Returns 0, 1 when there is no record to name, 2 on an I/O error.
int release_refresh(const release_secret_key* freshness_key, const char* site_dir, long long now, long long valid_for,
                    refresh_report* report, char* reason, size_t reason_size);
