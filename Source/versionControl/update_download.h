// The download of the update job: the archive a signed record names, as a
// delta or whole, resumed, proven. Paired with update_download.cpp.
#pragma once

#include "signed_record.h"
#include "update_context.h"

// Downloads the archive the record names to the job's archive path, proven.
// false with the failure set. A delta also keeps the release's proven chunk
// index beside the archive (the archive's path and ".chunks"), for the next delta.
bool update_download_release(const update_job_context* job, update_job_status* status, const signed_record* record);

// The bytes the download of the record's release would fetch, planned as the
// download plans it (the tail, the central directory and the chunk index are
// fetched, the ranges are not): the delta's, or the archive's size when no
// delta can be made (no kept archive, a server without Range). -1 when the
// plan could not be made (the server failed, cancelled). What it fetched is
// held for the download of the same release, which then starts from it.
// Makes no change on disk; the caller holds the folder's lock.
long long update_download_cost(const update_job_context* job, const signed_record* record);

// Removes the kept archive and the chunk index kept with it, the index first:
// no kill between the two leaves an index beside another release's archive.
void update_download_forget_archive(const char* archive);
