// The download of the update job: the archive a signed record names, as a
// delta or whole, resumed, proven. Paired with update_download.cpp.
#pragma once

#include "signed_record.h"
#include "update_context.h"

// Downloads the archive the record names to the job's archive path, proven.
// false with the failure set.
bool update_download_release(const update_job_context* job, update_job_status* status, const signed_record* record);
