// What the three files of the update job share: update_job.cpp (the update
// and its install, and these helpers), update_check.cpp (the version check and
// the signed record) and update_download.cpp (the archive, delta or whole).
// Not for any other caller: they use update_job.h.
#pragma once

#include <cstddef>

#include "signed_record.h"
#include "update_job.h"

// Whether the job's caller asks it to stop.
bool update_cancelled(const update_job_context* job);
// Hands the status to the job's caller.
void update_report(const update_job_context* job, const update_job_status* status);
// from into to, cut to fit.
void update_copy_text(char* to, size_t size, const char* from);
// The URL of a path (starting with '/') below the server's base.
void update_server_path(const update_job_context* job, const char* path, char* url, size_t size);
// The folder of the job's files and the install folder, made when missing.
void update_make_directories(const update_job_files* files);
bool update_path_is_file(const char* path);
// Whether an install's journal was found damaged and set aside: status->damage.
void update_read_damage(update_job_status* status);

// A new step of the update, its counters at zero, reported.
void update_set_activity(const update_job_context* job, update_job_status* status, int activity);
// The update's failure for the user: "cancelled" when the caller asked it to stop.
void update_fail(const update_job_context* job, update_job_status* status, const char* reason);

// The kept record, checked again now (a check first when none is kept): the
// update installs only what a current, signed record names. false with the
// failure set.
bool update_current_record(const update_job_context* job, update_job_status* status, signed_record* record);

// Downloads the archive the record names to the job's archive path, proven.
// false with the failure set.
bool update_download_release(const update_job_context* job, update_job_status* status, const signed_record* record);
