// When the next version check may start, from what the last one met: the
// caller's schedule for update_job_check. Paired with update_pace.cpp; times
// are seconds on the caller's clock.
#pragma once

#include "update_context.h"

struct update_pace {
    double next_check;    // the earliest the next check may start
    double offline_wait;  // the wait after the next check that gets no answer (0: the first)
    double busy_until;    // the server asked for no request before this
};

void update_pace_init(update_pace* pace);

// After a check that started at `started`, with its outcome (an
// update_check_outcome) and the status it left; random01 in [0,1) spreads the
// waits, so that a fleet does not come back all at once. Returns
// pace->next_check.
double update_pace_after_check(update_pace* pace, int outcome, const update_job_status* status, double started,
                               double random01);
