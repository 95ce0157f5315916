// What the steps of the update job share: cancel and progress, the failure
// for the user, the server's paths, the job's folders, and the version files.
// Paired with update_step.cpp; used by update_check.cpp, update_download.cpp
// and update_job.cpp, and by nothing outside the job.
#pragma once

#include <cstddef>

#include "update_context.h"

// Whether the job's caller asks it to stop.
bool update_cancelled(const update_job_context* job);
// Hands the status to the job's caller.
void update_report(const update_job_context* job, const update_job_status* status);
// from into to, cut to fit.
void update_copy_text(char* to, size_t size, const char* from);
// The URL of a path (starting with '/') below the server's base.
void update_server_path(const update_job_context* job, const char* path, char* url, size_t size);
// The URL of the site's key statements (job->keys_server's, else the server's).
void update_keys_path(const update_job_context* job, char* url, size_t size);
// The folder of the job's files and the install folder (when it has one), made when missing.
void update_make_directories(const update_job_files* files);
bool update_path_is_file(const char* path);
// Whether an install's journal was found damaged and set aside: status->damage.
void update_read_damage(update_job_status* status);

// The User-Agent of the job's requests (see update_job_context's agent_product),
// "" when the job names no product; read anew for each request, so that it names
// what is installed at that moment.
void update_user_agent(const update_job_context* job, char* text, size_t size);

// A new step of the update, its counters at zero, reported.
void update_set_activity(const update_job_context* job, update_job_status* status, int activity);
// The update's failure for the user: "cancelled" when the caller asked it to stop.
void update_fail(const update_job_context* job, update_job_status* status, const char* reason);

// Reads a version file written as {"version":"MAJOR.MINOR.PATCH"} (or a longer
// version of the grammar, version_record.h); a missing or unreadable file gives
// 0.0.0. A null record is logged and nothing else happens.
void read_version_file(const char* path, version_record* record);
