// The launcher's own update: the worker that runs it off the frame (at start,
// then hourly), and the one pass it makes: the update job (update_job.h) checks
// the signed record of the app "Launcher" on the user's channel and downloads
// and proves the archive it names, and self_update_apply (self_update.h)
// applies it in the launcher's own way. Paired with self_update_worker.cpp.
//
// The site, as `quorvane-release publish --app Launcher` writes it below launcher/:
//   launcher/api/get_version(.minisig)          the signed record (app "Launcher")
//   launcher/releases/Launcher-VERSION.zip      the archive, signed for app "Launcher"
// (other channels below launcher/channels/NAME/, as for Vintrel; the key
// statements are the site's, at api/get_keys of its root, since the same keys
// sign both apps). The archive holds the launcher's program file at its top
// (LAUNCHER_PROGRAM_NAME) and whatever it needs beside it.
//
// The job's files, below launcher/ of the working folder beside the launcher's
// versions (launcher_versions.h), apart from Vintrel's in ddata/:
//   launcher/version.json(.minisig)   the last accepted launcher record and its signature
//   launcher/version.validators       its reply's ETag and Last-Modified: the next check may get a 304
//   launcher/trust                    the keys trusted, the highest launcher version seen, the rollout id
//   launcher/update.zip               the proven archive until it is applied (.partial while a
//                                     download is cut short, resumed by the next check)
// The installed version is no file: it is the running launcher's (QUORVANE_VERSION),
// since what launcher/state names may not have started yet, and the stub may
// have gone back from it.
#pragma once

#include <cstddef>

#include "data_paths.h"
#include "release_signature.h"
#include "update_context.h"
#include "update_pace.h"
#include "version_record.h"

#define SELF_UPDATE_SITE_FOLDER "launcher"
#define SELF_UPDATE_RECORD DATA_LAUNCHER_RECORD_FILE
#define SELF_UPDATE_DOWNLOAD DATA_LAUNCHER_DOWNLOAD_FILE

// The update job's files for the launcher (above).
extern const update_job_files self_update_job_files;

enum self_update_fetch_result {
    SELF_UPDATE_UP_TO_DATE = 0,  // no newer release is offered to this installation
    SELF_UPDATE_WAITING,         // a newer release is applied and starts at the next start
    SELF_UPDATE_NO_ANSWER,       // the server could not be asked, or the download failed
    SELF_UPDATE_NOT_PROVEN,      // the record or the archive failed its proof: refused, nothing changed
    SELF_UPDATE_NOT_APPLIED,     // proven, but could not be applied (self_update_apply said why)
    SELF_UPDATE_CANCELLED        // stopped on request before the switch: nothing applied; a cut
                                 // download resumes and a proven archive is used at the next check
};

struct self_update_fetch_request {
    const char* server_base;             // the update server's base URL (transfer_server_url)
    const char* channel;                 // the user's channel, as Vintrel's; null, "" or no channel name: the default
    version_record running;              // the running launcher's version: only newer ones are taken
    const release_public_key* built_in;  // the build's release key, trusted until launcher/trust names others
    bool (*cancelled)(void* context);    // asked throughout the transfers and the apply; null: never
    void (*progress)(void* context, const update_job_status* status);  // the job's steps and bytes; null: none
    void* context;
    // When set, the check's reply paces the next one (update_pace.h): the worker
    // waits at least until pace->next_check (monotonic seconds), which a server's
    // long max-age or its Retry-After on a 429 or 503 puts past the hour.
    update_pace* pace;
};

// One check; when a newer signed release is offered, its download, proof and
// application. Returns a self_update_fetch_result; found receives the offered
// version (when a record was accepted), reason why for the failures.
int self_update_fetch(const self_update_fetch_request* request, version_record* found, char* reason,
                      size_t reason_size);

// ---- Off the frame ----------------------------------------------------------------------
// A thread that runs self_update_fetch at its start and then every hour (or
// later, as the server's reply to the check asks: update_pace.h) until
// stopped. The transport is the caller's (transfer_init before the start,
// transfer_shutdown after the stop).

enum { SELF_UPDATE_CHECK_INTERVAL_SECONDS = 3600 };

// channel: as self_update_fetch_request's.
void self_update_worker_start(const char* server_base, const char* channel, const release_public_key* built_in);
// Cancels a check under way and ends the thread.
void self_update_worker_stop();
// Whether a newer launcher waits for the next start (applied by this run or an
// earlier one); version receives it.
bool self_update_worker_waiting(version_record* version);

// Why the last launcher release offered could not be fetched, proven or
// applied; false when the last check ended well or learnt of no release.
bool self_update_worker_failure(char* reason, size_t reason_size);

// What the launcher's update is doing now: activity a version_activity
// (VERSION_IDLE between checks, VERSION_INSTALLING while the proven release is
// applied) and, while downloading, the bytes so far of total (-1: not known).
void self_update_worker_progress(int* activity, long long* received, long long* total);

// The running launcher's version (the project's version, QUORVANE_VERSION).
version_record self_update_running_version();
