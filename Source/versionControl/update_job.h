// The update job: one version check, or one update of the managed application
// (or the download of the launcher's own), run to its end on the calling
// thread. It owns no thread, no schedule and no setting: its caller (the worker
// in update_worker.cpp, the release tool through it, the launcher's own update
// in self_update_worker.cpp) hands it the server, the channel, the key and the
// files, and asks for cancel and progress through the context; what the job learns comes back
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

// The update without its install, for a caller that installs the release its
// own way (the launcher's own update, self_update.h): the kept record judged
// again (checking first when none is kept), the archive it names downloaded
// (a delta, or whole and resumed) and proven by its size, hash and own
// signature in the one pass of the download. true with record set and the
// proven archive at job->files->archive; false with status->failure set
// (status->release_refused when the archive failed its proof, "cancelled" when
// stopped). update_job_update is this and then the staged install.
bool update_job_fetch(const update_job_context* job, update_job_status* status, signed_record* record);

// Completes or rolls back an install that a kill or a power cut interrupted.
// false, with the reason logged, when one was left that could not be finished.
bool update_job_finish_interrupted_install();
