// The version check of the update job: the channel's signed record fetched,
// judged and kept, and the same judgement of the kept record for the update.
// Paired with update_check.cpp.
#pragma once

#include "signed_record.h"
#include "update_context.h"

// The version check: fetches the channel's signed record and its signature,
// keeps them (with the reply's validators) only when they are signed by a
// trusted key, current and not older than the highest version seen, and
// learns the site's key statements when a record is signed by a key not
// trusted yet. Returns an update_check_outcome; status says what is offered.
int update_job_check(const update_job_context* job, update_job_status* status);

// The kept record, checked again now (a check first when none is kept): the
// update installs only what a current, signed record names. false with the
// failure set.
bool update_current_record(const update_job_context* job, update_job_status* status, signed_record* record);
