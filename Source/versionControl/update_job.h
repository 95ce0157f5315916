// The update job: one version check, or one update of the managed application,
// run to its end on the calling thread. It owns no thread, no schedule and no
// setting: its caller (the worker in update_worker.cpp, or the release tool
// through it) hands it the server, the channel, the key and the files, and asks
// for cancel and progress through the context; what the job learns comes back
// in the status it was given. Paired with update_job.cpp; the check is
// update_check.h, the download update_download.h, what they share update_step.h.
#pragma once

#include "update_check.h"
#include "update_context.h"
#include "update_step.h"

// The update: judges the kept record again (checking first when none is kept),
// downloads the archive it names (no longer than its size), requires its size,
// hash and own signature, and installs it through the staged install.
// status->installed_release says whether it went in, status->failure why not.
void update_job_update(const update_job_context* job, update_job_status* status);

// Completes or rolls back an install that a kill or a power cut interrupted.
// false, with the reason logged, when one was left that could not be finished.
bool update_job_finish_interrupted_install();

