// What the update job is handed and hands back: its context (server, channel,
// key, files, cancel and progress), the files it keeps, and the status it
// brings up to date. Types only; the job itself is update_job.h.
#pragma once

#include <cstddef>

#include "release_signature.h"
#include "transfer.h"
#include "version_record.h"

// VERSION_INSTALLING: the release is unpacked and the install journal committed;
// from here the install finishes whatever happens and offers no Cancel.
enum { UPDATE_DAMAGE_BYTES = 320 };

enum version_activity {
    VERSION_IDLE = 0,
    VERSION_DOWNLOADING,
    VERSION_VERIFYING,
    VERSION_UNPACKING,
    VERSION_INSTALLING
};

// What the jobs know. A job is handed what the last one left and brings it up
// to date; a check that gets no answer keeps what was known.
struct update_job_status {
    version_record latest;                       // the version of the last accepted record
    version_record installed;                    // read from the installed version's file at every job
    bool online;                                 // the last check got an answer with an accepted record
    char offline_reason[TRANSFER_REASON_BYTES];  // why it did not, for the user; "" when it did or none is known
    bool withheld;                               // latest is not offered: its record was refused, it is not newer,
                                                 // or the staged rollout has not reached this installation
    bool rollout_withheld;                       // ... and that is only the staged rollout: an installed version
                                                 // waits for its turn (an update may still be forced)
    int rollout;                                 // the accepted record's rollout, percent
    // The update in progress.
    int activity;                         // a version_activity
    long long received, total;            // downloading: bytes fetched so far, of this many (-1: not known)
    long long reused;                     // downloading a delta: bytes taken from the archive kept from the last update
    int unpacked, entries;                // unpacking: entries done, of this many
    char failure[TRANSFER_REASON_BYTES];  // why the last update failed, short ("" when it did not)
    bool release_refused;                 // ... and that was the downloaded archive failing its proof
    bool installed_release;               // the last update installed its release and recorded its version
    // What was damaged when an install's journal was set aside, "" when nothing
    // is: rundata may miss files until the next update puts the release back
    // whole, so that update is offered even for the version installed
    // (staged_install_damage). Read at every job.
    char damage[UPDATE_DAMAGE_BYTES];
    // The last check's reply to its record: its HTTP status (0 when none came) and
    // when it says to ask again (transfer_result's fresh_for_s and retry_after_s,
    // -1 when it says nothing). update_pace.h reads them.
    int reply_status;
    long long fresh_for_s;
    long long retry_after_s;
};

// Where a job keeps its files, relative to the working directory.
struct update_job_files {
    const char* record;                // the last accepted signed record, as the server sent it
    const char* signature;             // its signature
    const char* validators;            // the ETag and Last-Modified of the reply that wrote the record
    const char* trust;                 // the keys trusted, the highest version seen, the installation's identifier
    const char* installed;             // the installed version; null: the caller's status->installed is it (the
                                       // launcher's own is the running program's, which no file can say better)
    const char* archive;               // the downloaded release
    const char* install_dir;           // where the release goes; null: the job installs nothing (update_job_fetch only)
                                       // and no install of the managed application's concerns it
    const char* freshness;             // the last freshness statement that verified (freshness.h); null: none kept
    const char* freshness_validators;  // the ETag and Last-Modified of the reply that brought it
};

// The managed application's: ddata/version.json, ddata/trust, ddata/out.zip, rundata...
extern const update_job_files update_job_app_files;

struct update_job_context {
    const char* server;       // the update server's base URL (transfer_server_url), below which the
                              // app's site lies: api/get_version, releases/...
    const char* keys_server;  // where the site's key statements lie (api/get_keys); null: server. The
                              // keys sign every app of the site, so they are published once, at its root
    const char* channel;      // the release channel's name
    const char* app;          // the app that records and archives must be bound to
    const update_job_files* files;
    const release_public_key* key;  // trusted while the trust file names none; null when the build has none
    bool discard_archive;           // remove the archive once installed; kept, it is the next update's delta base
    // The slowest average a release download may keep: a whole archive must
    // arrive within download_grace_ms plus its size at min_download_rate bytes a
    // second, a delta within the grace plus the bytes it fetches at that rate;
    // else the update fails as too slow, keeping a whole download's bytes for
    // the next try. 0: no such bound (the low-speed floor and the wait for each
    // byte still hold).
    long long min_download_rate;
    int download_grace_ms;
    // Who asks, in the User-Agent of every request of the job (update_user_agent):
    // "PRODUCT (SYSTEM; MACHINE) Vintrel/INSTALLED CHANNEL", for the maker's logs to
    // count installations by version, and nothing that tells one installation from
    // another. agent_product: the program's token, "QuorvaneLauncher/1.0.0"; null
    // or "": the transport's plain token and nothing more. agent_installed: the file
    // of the managed application's installed version it names; null: files->installed
    // (the launcher's own update names Vintrel's, so that every request of an
    // installation reads alike).
    const char* agent_product;
    const char* agent_installed;
    // Asked all the time (inside downloads and large entries too): true stops the
    // job, and an update stopped before its install committed changes nothing.
    bool (*cancelled)(void* context);
    // Asked once, right before the install commits, with the status showing
    // VERSION_INSTALLING: false stops the update as a cancel does; from true on the
    // release goes in whole.
    bool (*begin_installing)(void* context, const update_job_status* status);
    // After every step and every piece of the download or the unpacking.
    void (*progress)(void* context, const update_job_status* status);
    void* context;
};

enum update_check_outcome {
    UPDATE_CHECK_ACCEPTED,   // the server sent a record (or a 304 for the one kept) that was accepted
    UPDATE_CHECK_REFUSED,    // it answered with a record that was refused: nothing changed on disk
    UPDATE_CHECK_NO_ANSWER,  // no answer: the kept record was judged again with the current time
    UPDATE_CHECK_CANCELLED   // stopped on request: nothing learnt, nothing changed
};
