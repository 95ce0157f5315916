// The pacing of the version checks (update_pace.h).
#include "update_pace.h"

#include <algorithm>

// Once a second: the most often a launcher asks, whatever a server says.
static const double min_wait_s = 1.0;

// The caller's randomness, in [0, 1): the middle when it is not.
static double unit(double random01)
{
    return random01 < 0.0 || !(random01 < 1.0) ? 0.5 : random01;
}

// A wait spread by up to a fifth either way, so that a fleet that was turned
// away together does not come back together.
static double spread(double wait, double random01)
{
    return wait * (0.8 + 0.4 * unit(random01));
}

void update_pace_init(update_pace* pace)
{
    pace->next_check = 0.0;
    pace->offline_wait = min_wait_s;
    pace->busy_until = 0.0;
}

// The back-off's next step: 1 s doubling to a minute.
static double back_off_step(update_pace* pace)
{
    double wait = std::max(pace->offline_wait, min_wait_s);
    pace->offline_wait = std::min(wait * 2.0, (double)UPDATE_PACE_MAX_OFFLINE_WAIT_S);
    return wait;
}

double update_pace_after_check(update_pace* pace, int outcome, const update_job_status* status, double started,
                               double random01)
{
    if (outcome == UPDATE_CHECK_CANCELLED) {
        // A check that gave way learnt nothing: the next one is due at once.
        pace->next_check = started;
        return pace->next_check;
    }
    pace->busy_until = 0.0;
    const int code = status->reply_status;
    if (outcome == UPDATE_CHECK_NO_ANSWER) {
        double wait = back_off_step(pace);
        // A server that asks to be left alone for a while is: its wait replaces
        // the back-off's step, which grows on underneath for when it stops asking.
        // A Retry-After under a second (0, or a date already past) asks for no wait
        // at all, which in a storm of such replies would mean a request a second
        // from every launcher: the back-off stands then, as without the header.
        bool busy = (code == 429 || code == 503) && status->retry_after_s >= (long long)min_wait_s;
        if (busy) wait = (double)std::min(status->retry_after_s, (long long)UPDATE_PACE_MAX_WAIT_S);
        pace->next_check = started + std::max(spread(wait, random01), min_wait_s);
        if (busy) pace->busy_until = pace->next_check;
        return pace->next_check;
    }
    // An answer, its record accepted or refused: the server's word on how long it
    // stays current holds the next request back, within a second and a day. Not
    // spread while all is well: the launchers' own start times already spread the
    // fleet, and a cache serves the record alike to all of them.
    // The first answer after a busy server or an unreachable one is different:
    // the launchers it turned away come back within the spread of the same wait,
    // and an exact max-age from there would keep them together for good, a wave
    // every max-age at the edge. That one wait is drawn from a max-age to twice
    // it instead (at most a day), so that their checks from then on fall anywhere
    // in the max-age, however close together they came back. Never shorter than
    // the max-age: the server's word only ever makes a launcher ask less often,
    // and the fleet coming back adds no checks of its own to the edge's load.
    const bool after_silence = pace->offline_wait > min_wait_s;
    pace->offline_wait = min_wait_s;
    double wait = min_wait_s;
    if ((code == 200 || code == 304) && status->fresh_for_s >= 0) {
        wait =
            (double)std::min(std::max(status->fresh_for_s, (long long)min_wait_s), (long long)UPDATE_PACE_MAX_WAIT_S);
        if (after_silence) wait = std::min(wait * (1.0 + unit(random01)), (double)UPDATE_PACE_MAX_WAIT_S);
    }
    pace->next_check = started + wait;
    return pace->next_check;
}
