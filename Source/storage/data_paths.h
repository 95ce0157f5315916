// Where the launcher keeps its files, relative to its working folder: the one
// place that spells them, so that the update, the install, the locks, the
// launcher's own versions and the release tool agree on every name.
#pragma once

// ---- The managed application (Vintrel) ----
#define DATA_FOLDER "ddata"                                      // the launcher's records of the application
#define DATA_INSTALL_FOLDER "rundata"                            // the installed release
#define DATA_RECORD_FILE DATA_FOLDER "/version.json"             // the last accepted signed record
#define DATA_SIGNATURE_FILE DATA_FOLDER "/version.json.minisig"  // its signature
#define DATA_VALIDATORS_FILE DATA_FOLDER "/version.validators"   // ETag and Last-Modified of its reply
#define DATA_TRUST_FILE DATA_FOLDER "/trust"                     // keys, highest version, identifier
#define DATA_FRESHNESS_FILE DATA_FOLDER "/freshness.signed"      // the last freshness statement that verified
#define DATA_FRESHNESS_VALIDATORS_FILE DATA_FOLDER "/freshness.validators"  // ETag and Last-Modified of its reply
#define DATA_INSTALLED_FILE DATA_FOLDER "/current_version.json"             // the installed version
#define DATA_ARCHIVE_FILE DATA_FOLDER "/out.zip"                            // the downloaded release
#define DATA_STAGING_FOLDER DATA_FOLDER "/staging"                          // a release being unpacked
#define DATA_MANIFEST_FOLDER DATA_FOLDER "/manifests"                       // what each release installed
#define DATA_NEW_MANIFEST_FILE DATA_FOLDER "/manifest.new"                  // the manifest before the commit
#define DATA_NEW_INSTALLED_FILE DATA_INSTALLED_FILE ".new"                  // the version record before the commit
#define DATA_JOURNAL_FILE DATA_FOLDER "/install.journal"                    // an install under way
#define DATA_REPLACED_FOLDER DATA_FOLDER "/replaced"                        // what it moved aside
#define DATA_DAMAGED_FILE DATA_FOLDER "/install.damaged"                    // a damaged install was set aside
#define DATA_UNFINISHED_FOLDER DATA_FOLDER "/unfinished-install"            // such an install, kept for a look
#define DATA_APP_LOCK_FILE DATA_FOLDER "/update.lock"                       // one updater of ddata and rundata

// ---- The launcher's own versions ----
#define DATA_LAUNCHER_FOLDER "launcher"
#define DATA_LAUNCHER_STATE_FILE DATA_LAUNCHER_FOLDER "/state"
#define DATA_LAUNCHER_CRASHES_FILE DATA_LAUNCHER_FOLDER "/crashes"
#define DATA_LAUNCHER_STAGING_FOLDER DATA_LAUNCHER_FOLDER "/.staging"
#define DATA_LAUNCHER_LOCK_FILE DATA_LAUNCHER_FOLDER "/update.lock"                // one updater of launcher/
#define DATA_LAUNCHER_RECORD_FILE DATA_LAUNCHER_FOLDER "/version.json"             // its last accepted signed record
#define DATA_LAUNCHER_SIGNATURE_FILE DATA_LAUNCHER_FOLDER "/version.json.minisig"  // its signature
#define DATA_LAUNCHER_VALIDATORS_FILE DATA_LAUNCHER_FOLDER "/version.validators"   // ETag and Last-Modified
#define DATA_LAUNCHER_TRUST_FILE DATA_LAUNCHER_FOLDER "/trust"                     // keys learnt for it
#define DATA_LAUNCHER_FRESHNESS_FILE DATA_LAUNCHER_FOLDER "/freshness.signed"      // its freshness statement
#define DATA_LAUNCHER_FRESHNESS_VALIDATORS_FILE DATA_LAUNCHER_FOLDER "/freshness.validators"
#define DATA_LAUNCHER_DOWNLOAD_FILE DATA_LAUNCHER_FOLDER "/update.zip"  // a launcher release, proven

// ---- The user's and the maker's settings ----
#define DATA_SETTINGS_FILE "settings.ini"
