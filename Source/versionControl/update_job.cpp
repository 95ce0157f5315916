// The update job: the version check and the update of the managed application,
// on the calling thread. Paired with update_job.h. This file holds the update
// itself, from the record to the install; what its steps share is
// update_step.cpp, the check
// and the signed record are update_check.cpp, the download of the archive
// (delta or whole, resumed, proven) is update_download.cpp. The unpacking and
// installing go through staged_install.h (with the install journal,
// install_journal.h).
#include "update_job.h"
#include "update_download.h"

#include <filesystem>
#include <system_error>
#include <cstdio>
#include <cstring>

#include "archive.h"
#include "data_paths.h"
#include "folder_lock.h"
#include "install_journal.h"
#include "log.h"
#include "platform.h"
#include "signed_record.h"
#include "staged_install.h"

// ---- Unpacking and installing ---------------------------------------------------------

// Only the folder's one updater recovers: a journal found while another
// launcher holds the folder is that launcher's live install, not a cut-short one.
bool update_job_finish_interrupted_install()
{
    if (!folder_lock_take(FOLDER_LOCK_APP, 0)) {
        log_info("recovery: %s; its install is left to it", FOLDER_LOCK_BUSY_TEXT);
        return false;
    }
    char reason[512] = "";
    bool recovered = staged_install_recover(reason, sizeof reason);
    if (recovered)
        install_clear_stale(DATA_FOLDER);
    else
        log_error("an interrupted install could not be finished: %s", reason);
    folder_lock_release(FOLDER_LOCK_APP);
    return recovered;
}

// What the staged install hands back as it goes.
struct install_progress {
    const update_job_context* job;
    update_job_status* status;
};

// Each entry unpacked into the staging folder counts towards the progress shown.
static int report_staged_entry(const char*, void* argument)
{
    install_progress* install = static_cast<install_progress*>(argument);
    if (update_cancelled(install->job)) return -1;
    install->status->unpacked++;
    update_report(install->job, install->status);
    return 0;
}

static bool cancelled_install(void* argument)
{
    return update_cancelled(static_cast<install_progress*>(argument)->job);
}

static bool begin_installing(void* argument)
{
    install_progress* install = static_cast<install_progress*>(argument);
    const update_job_context* job = install->job;
    install->status->activity = VERSION_INSTALLING;
    if (job->begin_installing == nullptr || job->begin_installing(job->context, install->status)) return true;
    install->status->activity = VERSION_UNPACKING;
    return false;
}

// The release must fit on the install disk before anything of it is written:
// a full disk in the middle of unpacking would fail anyway, after filling it.
// Learns the number of entries for the progress on the way.
static bool enough_space_for(const update_job_context* job, update_job_status* status)
{
    const char* archive = job->files->archive;
    long long needed = archive_unpacked_size(archive, &status->entries);
    if (needed < 0) return false;
    std::error_code error;
    std::filesystem::space_info space = std::filesystem::space(job->files->install_dir, error);
    if (error) {
        log_warn("free space of %s unknown (%s), unpacking anyway", job->files->install_dir, error.message().c_str());
        return true;
    }
    if ((unsigned long long)needed > space.available) {
        log_warn("not enough space to unpack %s: %lld bytes needed, %llu free", archive, needed,
                 (unsigned long long)space.available);
        update_fail(job, status, "not enough disk space");
        return false;
    }
    return true;
}

// Unpacks into the staging folder, then installs through the install journal:
// until the commit a cancel or a failure leaves the installation as it was; after
// it the release goes in whole, or is undone whole when a file cannot be replaced.
static bool unpack_release(const update_job_context* job, update_job_status* status)
{
    update_set_activity(job, status, VERSION_UNPACKING);
    if (!update_job_finish_interrupted_install()) {
        update_fail(job, status, "an earlier install is unfinished");
        return false;
    }
    if (!enough_space_for(job, status)) return false;
    install_progress install = {job, status};
    staged_install_request request = {
        job->files->archive, status->latest, report_staged_entry,    &install, cancelled_install,
        begin_installing,    &install,       job->files->install_dir};
    char reason[512] = "";
    int result = staged_install_release(&request, reason, sizeof reason);
    if (result == STAGED_INSTALLED) return true;
    log_warn("install of %s failed: %s", job->files->archive, reason);
    if (result == STAGED_NO_FILES)
        update_fail(job, status, "the release holds no files");
    else if (result == STAGED_ROLLED_BACK || result == STAGED_UNFINISHED || result == STAGED_IN_USE)
        update_copy_text(status->failure, sizeof status->failure,
                         reason);  // these say why themselves; no cancel in them
    return false;
}

// The record current now and its archive, downloaded and proven. The app's
// update first asks whether its running program would refuse the install.
static bool fetch_release(const update_job_context* job, update_job_status* status, signed_record* record,
                          bool ask_program_in_use)
{
    status->installed_release = false;
    status->release_refused = false;
    status->failure[0] = '\0';
    update_make_directories(job->files);
    if (!update_current_record(job, status, record)) return false;
    // A running Vintrel on Windows would refuse the install after the whole
    // download: say so before it. The install checks again at its commit.
    if (ask_program_in_use && staged_install_program_in_use(job->files->install_dir)) {
        update_copy_text(status->failure, sizeof status->failure, STAGED_IN_USE_REASON);
        return false;
    }
    status->latest = record->version;
    return update_download_release(job, status, record);
}

bool update_job_fetch(const update_job_context* job, update_job_status* status, signed_record* record)
{
    bool fetched = fetch_release(job, status, record, false);
    status->activity = VERSION_IDLE;
    update_report(job, status);
    return fetched;
}

void update_job_update(const update_job_context* job, update_job_status* status)
{
    signed_record record;
    if (fetch_release(job, status, &record, true)) {
        // The installed version is recorded only once the whole archive is in
        // place, so an interrupted installation keeps offering the update.
        if (!unpack_release(job, status)) {
            log_warn("unpacking %s into %s failed, installed version kept", job->files->archive,
                     job->files->install_dir);
            if (status->failure[0] == '\0') update_fail(job, status, "unpacking failed");
            // A cancelled update leaves nothing behind; a failed one keeps the proven archive.
            if (update_cancelled(job)) update_download_forget_archive(job->files->archive);
        }
        // The journal wrote the version record together with the release.
        read_version_file(job->files->installed, &status->installed);
        if (status->failure[0] == '\0') {
            status->installed_release = version_equal(status->installed, status->latest);
            if (!status->installed_release) update_fail(job, status, "could not record the version");
            // The archive stays as the base of the next update's delta, unless the maker minds the disk.
            if (status->installed_release && job->discard_archive) update_download_forget_archive(job->files->archive);
        }
    }
    update_read_damage(status);  // an install that completed repaired a damaged one
    status->activity = VERSION_IDLE;
    update_report(job, status);  // the outcome shows to callers without a worker too
}
