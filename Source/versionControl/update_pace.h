// When the next version check may start: once a second while the update server
// says nothing, later when it says its record stays current (Cache-Control
// max-age, Expires) or asks to be left alone (a 429 or 503 with Retry-After),
// and backing off while it cannot be reached. The server may only make a
// launcher ask less often, never more than once a second. The first answer
// after such a wait or back-off is followed by a wait drawn from one to two
// max-ages, so that a fleet turned away together does not stay together; every
// other max-age is kept exactly. Pure: the caller brings the clock and the
// randomness. Implemented by update_pace.cpp.
#pragma once

#include "update_context.h"

enum {
    UPDATE_PACE_MAX_WAIT_S = 24 * 3600,  // the longest any reply holds the next check back
    UPDATE_PACE_MAX_OFFLINE_WAIT_S = 60  // the back-off's longest wait while the server cannot be reached
};

// Seconds on the caller's clock.
struct update_pace {
    double next_check;    // the earliest the next check may start
    double offline_wait;  // the back-off's next wait, before its spread; above a second while the last
                          // checks got no answer (a busy server's among them)
    double busy_until;    // while a 429 or 503 with Retry-After holds the checks back: next_check; else 0
};

void update_pace_init(update_pace* pace);

// After a check that started at `started`, with its outcome (an update_check_outcome)
// and the status it left (reply_status, fresh_for_s, retry_after_s); random01 in
// [0, 1) spreads the waits that many launchers would otherwise end together
// (the back-off, a Retry-After, the first max-age after either).
// Returns pace->next_check.
double update_pace_after_check(update_pace* pace, int outcome, const update_job_status* status, double started,
                               double random01);
