// The launcher's own update, fetched: the signed record of the app "Launcher"
// below launcher/ of the update server, the archive it names, the proof of
// both, and then self_update_apply. Paired with self_update_fetch.cpp.
//
// This is the seam for the update job: self_update_fetch does the network and
// the proof with the lower modules directly (transfer, signed_record,
// release_signature); the job may take its place, as long as what reaches
// self_update_apply is an archive proven for its version. The worker below
// runs it off the frame at start and then hourly.
//
// The site, as `quorvane-release publish --app Launcher` writes it below launcher/:
//   launcher/api/get_version(.minisig)          the signed record (app "Launcher")
//   launcher/releases/Launcher-VERSION.zip      the archive, signed for app "Launcher"
// (other channels below launcher/channels/NAME/, as for Vintrel). The archive
// holds the launcher's program file at its top (LAUNCHER_PROGRAM_NAME) and
// whatever it needs beside it.
#pragma once

#include <cstddef>

#include "data_paths.h"
#include "release_signature.h"
#include "version_record.h"

#define SELF_UPDATE_DOWNLOAD_FOLDER DATA_FOLDER
#define SELF_UPDATE_DOWNLOAD DATA_LAUNCHER_DOWNLOAD_FILE
#define SELF_UPDATE_SITE_FOLDER "launcher"

enum self_update_fetch_result {
    SELF_UPDATE_UP_TO_DATE = 0,  // no newer release is offered to this installation
    SELF_UPDATE_WAITING,         // a newer release is applied and starts at the next start
    SELF_UPDATE_NO_ANSWER,       // the server could not be asked, or the download failed
    SELF_UPDATE_NOT_PROVEN,      // the record or the archive failed its proof: refused, nothing changed
    SELF_UPDATE_NOT_APPLIED      // proven, but could not be applied (self_update_apply said why)
};

struct self_update_fetch_request {
    const char* server_base;             // the update server's base URL (transfer_server_url)
    const char* channel;                 // null: the default channel
    version_record running;              // the running launcher's version: only newer ones are taken
    const release_public_key* built_in;  // the build's release key
    const char* trust_path;              // the trust state with the keys learned since (read only); null: none
    bool (*cancelled)(void* context);    // asked throughout the transfers; null: never
    void* context;
};

// One check; when a newer signed release is offered, its download, proof and
// application. Returns a self_update_fetch_result; found receives the offered
// version (when a record was accepted), reason why for the failures.
int self_update_fetch(const self_update_fetch_request* request, version_record* found, char* reason,
                      size_t reason_size);

// ---- Off the frame ----------------------------------------------------------------------
// A thread that runs self_update_fetch at its start and then every hour until
// stopped, with the update server of version_control_update_server.

enum { SELF_UPDATE_CHECK_INTERVAL_SECONDS = 3600 };

void self_update_worker_start(const char* server_base, const release_public_key* built_in);
// Cancels a check under way and ends the thread.
void self_update_worker_stop();
// Whether a newer launcher waits for the next start (applied by this run or an
// earlier one); version receives it.
bool self_update_worker_waiting(version_record* version);

// Why the last launcher release offered could not be fetched, proven or
// applied; false when the last check ended well or learnt of no release.
bool self_update_worker_failure(char* reason, size_t reason_size);

// The running launcher's version (the project's version, QUORVANE_VERSION).
version_record self_update_running_version();
