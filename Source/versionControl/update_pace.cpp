// When the next version check may start: see update_pace.h. A check at most
// once a second; after one that got no answer the wait grows from 1 s,
// doubling to 60 s, each wait spread by up to a fifth either way.
#include "update_pace.h"

#include <algorithm>

static const double check_interval = 1.0;
static const double first_offline_wait = 1.0;
static const double longest_offline_wait = 60.0;
static const double spread = 0.2;

void update_pace_init(update_pace* pace)
{
    pace->next_check = 0.0;
    pace->offline_wait = 0.0;
    pace->busy_until = 0.0;
}

double update_pace_after_check(update_pace* pace, int outcome, const update_job_status* status, double started,
                               double random01)
{
    (void)status;
    if (outcome == UPDATE_CHECK_CANCELLED) {
        // Nothing was learnt: the next check is due at once.
        pace->next_check = started;
    } else if (outcome == UPDATE_CHECK_NO_ANSWER) {
        double wait = std::max(pace->offline_wait, first_offline_wait);
        pace->next_check = started + wait * (1.0 - spread + 2.0 * spread * random01);
        pace->offline_wait = std::min(wait * 2.0, longest_offline_wait);
    } else {
        pace->next_check = started + check_interval;
        pace->offline_wait = 0.0;
    }
    return pace->next_check;
}
