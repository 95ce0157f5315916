// Version check and update of the managed application: the worker that runs
// the update job (update_job.h) off the frame, and its settings. Implemented by
// update_worker.cpp; the release signature check it relies on is release_signature.h.
#pragma once

#include <cstddef>

#include "update_job.h"
#include "version_record.h"

// Runs on the calling thread, not to be mixed with a running worker (the release
// tool and the tests use it). Each check and update holds the folder's lock
// (folder_lock.h, FOLDER_LOCK_APP) while it runs and never waits for it: while
// another launcher holds it, the check is skipped and the update fails with
// FOLDER_LOCK_BUSY_TEXT (the snapshot's busy says so). A caller that holds the
// lock already (the release tool, which waits for it) keeps it. false: the version check, at most once per second: it fetches the
// channel's signed version record (signed_record.h) and its signature, keeps it in ddata/version.json
// (and .minisig) only when it is signed by a trusted key, current and not older than the highest
// version seen (ddata/trust); returns whether the last check got an answer with such a record
// (version_control_snapshot tells why not, "Update information not signed" for example).
// true: checks the kept record again, downloads the archive it names (no longer than its size),
// requires its size, hash and own signature, and installs it; returns whether the last check got an answer.
// The server is the build setting QUORVANE_UPDATE_SERVER, overridden by the
// environment variable of the same name: https://host[:port][/base], http://...,
// or the older host, host:port and [IPv6]:port, which mean http:// (see
// transfer_server_url), read at every check and update.
bool version_control(bool update);

// ---- Off the frame ------------------------------------------------------------------
// The interface never waits: checks and updates run on a worker thread owned by
// this module, and the frame reads what the worker last published.

struct version_snapshot {
    version_record latest;
    version_record installed;
    bool online;                       // the last check got an answer (a 200, or a 304 for the record held)
    char offline_reason[96];           // why it got none, or why its record was refused ("Update information not
                                       // signed"), for the user; "" when it did or no reason is known
    bool withheld;                     // latest is not offered: its record was refused, or the staged rollout has
                                       // not reached this installation; the interface offers no update then
    int activity;                      // a version_activity: what the update is doing, VERSION_IDLE when none runs
    long long received;                // downloading: bytes so far
    long long total;                   // downloading: the bytes to fetch, -1 when not known
    long long reused;                  // downloading a delta: bytes taken from the archive of the last update
    long long update_cost;             // the bytes an update to latest would fetch (its delta's plan, or the
                                       // archive's size when there is no delta); -1 while not known
    int unpacked;                      // unpacking: entries done ...
    int entries;                       // ... of this many
    char failure[96];                  // why the last update failed, short ("" when it did not)
    char damage[UPDATE_DAMAGE_BYTES];  // what was damaged when an install's journal was set aside ("" when
                                       // nothing is): rundata may miss files, the update is offered to repair it
    bool busy;                         // another Quorvane Launcher held this folder at the last check or update,
                                       // which was skipped (FOLDER_LOCK_BUSY_TEXT); the next one tries again
    long long server_busy_until;       // the update server answered the last check 429 or 503 with Retry-After:
                                       // the time (time_t, UTC) the next check waits for; 0 when it did not
    bool rollout_withheld;             // latest is withheld only because the staged rollout has not reached this
                                       // installation (an installed version waits for its turn)
    int rollout;                       // the accepted record's rollout, percent
};

// The frame's call, as often as it likes: false asks for checks (at most one a
// second, later after the server could not be reached, and only while the frame
// keeps asking); true asks for an update unless one runs. Returns at once
// whether the last check reached the server. Starts the worker on first use.
bool version_control_request(bool update);

// What the worker last published.
void version_control_snapshot(version_snapshot* snapshot);

// Stops the running update (or check) within a tenth of a second, in any step
// before the install commits: the download and the unpacked files are deleted, and
// rundata and the installed version stay as they were. The snapshot shows no
// update (and the failure "cancelled") at once. Once the install has committed
// (VERSION_INSTALLING) a cancel changes nothing: the release goes in.
void version_control_cancel();

// Cancels what runs and ends the worker; the next request starts a new one.
void version_control_stop();

// Ends the worker and forgets everything: records, pacing, trusted key. For tests.
void version_control_reset();

// The clock that paces the check, in seconds (glfwGetTime in the launcher).
// Without one, a monotonic clock of the module's own is used.
void version_control_set_clock(double (*clock)());

// Replaces the trusted release key (the base64 line of a minisign public key
// file; the build setting QUORVANE_UPDATE_PUBLIC_KEY by default). false, and
// the key unchanged, when the line is no minisign public key.
bool version_control_set_public_key(const char* base64_line);

// The release channel that the checks and updates from now on read (the
// caller's setting: settings.ini's channel, QUORVANE_CHANNEL); null, "" or a
// name that is no channel name mean the default, "stable".
void version_control_set_channel(const char* name);

// The product token that the User-Agent of the checks and updates from now on
// begins with (update_job_context's agent_product): "QuorvaneLauncher/VERSION"
// unless set; the release tool names itself. null or "": back to the default.
void version_control_set_agent_product(const char* token);

// The User-Agent that a check or update sends now (the product token, the
// system, the installed version, the channel), for a request of the caller's
// own that names itself the same way.
void version_control_user_agent(char* text, size_t size);

// Whether the archive of an installed release stays in ddata (ddata/out.zip, the
// default): the next update then fetches only the entries that changed (a
// delta). false removes it after each install, for makers who mind the disk;
// every update then downloads the whole archive. Safe while the worker runs.
void version_control_set_keep_archive(bool keep);

// The slowest average a release download may keep, as the settings give it
// (settings.ini's min_download_rate= and min_download_rate_grace=, the release
// tool's QUORVANE_MIN_DOWNLOAD_RATE and QUORVANE_MIN_DOWNLOAD_RATE_GRACE):
// rate in bytes a second, "0" turning the bound off, and grace in seconds. A
// whole archive must then arrive within the grace plus its size at the rate
// (each try: a resumed one may be answered with the whole file), a delta
// within the grace plus the bytes it fetches; else the update fails with
// "Update server too slow: 1.2 MiB of 30.0 MiB in 17 min", and a whole
// download keeps its bytes for the next try. null or "" mean the default
// (32768 bytes a second after 60 s); text that is no such number is logged and
// means the default too. Safe while the worker runs.
void version_control_set_min_download_rate(const char* rate, const char* grace_seconds);

// Whether the last update installed the release: signature accepted, archive
// unpacked and the installed version recorded.
bool version_control_last_update_installed();

// The update server that the next check or update will use, as its base URL.
void version_control_update_server(char* text, size_t size);

// Sets the update server for the checks and updates that start from now on, in
// the form of QUORVANE_UPDATE_SERVER; null or "" goes back to that environment
// variable or the build setting. Safe while the worker runs (unlike setenv).
void version_control_set_update_server(const char* text);

// Completes or rolls back an install that a kill or a power cut interrupted
// (staged_install.h), before anything reads rundata or the installed version:
// the launcher and the release tool call it first thing. false, with the reason
// logged, when an install was left that could not be finished; then the next
// update tries again first. A damaged journal is set aside untouched instead:
// the snapshot's damage says so until the next update has put the release back.
// Only the folder's one updater recovers (folder_lock.h): while another launcher
// holds the folder its journal is its live install, so this leaves it (false)
// and the first check or update that gets the folder recovers instead.
bool version_control_finish_interrupted_install();
