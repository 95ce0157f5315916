// When the next version check may start, after each kind of reply: the
// server's max-age or Expires, its Retry-After on a 429 or 503, the back-off
// while it cannot be reached, and never more than one check a second. The
// pacing is pure: the clock and the spread are the test's.
#include <gtest/gtest.h>

#include <string>

#include "update_pace.h"

namespace {

const double started = 1000.0;
const long long none = -1;

update_job_status reply(int code, long long fresh_for_s, long long retry_after_s)
{
    update_job_status status = {};
    status.reply_status = code;
    status.fresh_for_s = fresh_for_s;
    status.retry_after_s = retry_after_s;
    return status;
}

TEST(update_pace, each_reply_sets_the_time_of_the_next_check)
{
    struct pace_case {
        const char* name;
        int outcome;
        int code;
        long long fresh_for_s, retry_after_s;
        double random01;
        double wait;  // next check - started
        bool busy;
    };
    const pace_case cases[] = {
        {"200, max-age=60", UPDATE_CHECK_ACCEPTED, 200, 60, none, 0.5, 60.0, false},
        {"304, max-age=10", UPDATE_CHECK_ACCEPTED, 304, 10, none, 0.9, 10.0, false},
        {"200, Expires an hour after Date", UPDATE_CHECK_ACCEPTED, 200, 3600, none, 0.1, 3600.0, false},
        {"200, neither header: once a second", UPDATE_CHECK_ACCEPTED, 200, none, none, 0.5, 1.0, false},
        {"304, neither header", UPDATE_CHECK_ACCEPTED, 304, none, none, 0.5, 1.0, false},
        {"200, max-age=0 or no-cache: still a second", UPDATE_CHECK_ACCEPTED, 200, 0, none, 0.5, 1.0, false},
        {"200, max-age of a week: a day", UPDATE_CHECK_ACCEPTED, 200, 7 * 86400, none, 0.5, 86400.0, false},
        {"200, max-age=2^40: a day", UPDATE_CHECK_ACCEPTED, 200, 1LL << 40, none, 0.5, 86400.0, false},
        {"200 whose record was refused: the max-age stands", UPDATE_CHECK_REFUSED, 200, 60, none, 0.5, 60.0, false},
        {"200 with a Retry-After: not busy", UPDATE_CHECK_ACCEPTED, 200, none, 120, 0.5, 1.0, false},
        {"503, Retry-After: 120", UPDATE_CHECK_NO_ANSWER, 503, none, 120, 0.5, 120.0, true},
        {"429, Retry-After: 120, earliest spread", UPDATE_CHECK_NO_ANSWER, 429, none, 120, 0.0, 96.0, true},
        {"429, Retry-After: 120, latest spread", UPDATE_CHECK_NO_ANSWER, 429, none, 120, 0.999, 143.952, true},
        {"503, Retry-After as a date 2 h ahead", UPDATE_CHECK_NO_ANSWER, 503, none, 7200, 0.5, 7200.0, true},
        {"503, Retry-After: 1", UPDATE_CHECK_NO_ANSWER, 503, none, 1, 0.5, 1.0, true},
        {"503, Retry-After: 1, earliest spread: still a second", UPDATE_CHECK_NO_ANSWER, 503, none, 1, 0.0, 1.0, true},
        {"503, Retry-After of two days: a day", UPDATE_CHECK_NO_ANSWER, 503, none, 2 * 86400, 0.5, 86400.0, true},
        {"503, absurd Retry-After: a day", UPDATE_CHECK_NO_ANSWER, 503, none, 1LL << 40, 0.5, 86400.0, true},
        {"503, Retry-After in the past (0): the back-off", UPDATE_CHECK_NO_ANSWER, 503, none, 0, 0.5, 1.0, false},
        {"503 without Retry-After: the back-off", UPDATE_CHECK_NO_ANSWER, 503, none, none, 0.5, 1.0, false},
        {"429 without Retry-After, spread", UPDATE_CHECK_NO_ANSWER, 429, none, none, 0.999, 1.1996, false},
        {"500 with Retry-After: the back-off", UPDATE_CHECK_NO_ANSWER, 500, none, 120, 0.5, 1.0, false},
        {"no answer at all", UPDATE_CHECK_NO_ANSWER, 0, none, none, 0.5, 1.0, false},
        {"a 200 cut off: no answer, max-age unheard", UPDATE_CHECK_NO_ANSWER, 200, 60, none, 0.5, 1.0, false},
        {"cancelled: due at once", UPDATE_CHECK_CANCELLED, 200, 60, 120, 0.5, 0.0, false},
    };
    for (const pace_case& c : cases) {
        SCOPED_TRACE(c.name);
        update_pace pace;
        update_pace_init(&pace);
        update_job_status status = reply(c.code, c.fresh_for_s, c.retry_after_s);
        double next = update_pace_after_check(&pace, c.outcome, &status, started, c.random01);
        EXPECT_EQ(next, pace.next_check);
        EXPECT_NEAR(next - started, c.wait, 1e-6);
        EXPECT_EQ(pace.busy_until, c.busy ? next : 0.0);
    }
}

// While the server cannot be reached the waits double from a second to a
// minute, each spread by a fifth either way; a busy server's Retry-After takes
// the place of a step without resetting the back-off; an answer resets it.
TEST(update_pace, the_back_off_doubles_to_a_minute_and_an_answer_resets_it)
{
    update_pace pace;
    update_pace_init(&pace);
    const update_job_status silent = reply(0, none, none);
    const update_job_status busy = reply(503, none, 30);
    const update_job_status answer = reply(304, none, none);
    struct step {
        const update_job_status* status;
        int outcome;
        double random01;
        double wait;
    };
    const step steps[] = {
        {&silent, UPDATE_CHECK_NO_ANSWER, 0.5, 1.0},  {&silent, UPDATE_CHECK_NO_ANSWER, 0.5, 2.0},
        {&silent, UPDATE_CHECK_NO_ANSWER, 0.0, 3.2},  {&busy, UPDATE_CHECK_NO_ANSWER, 0.5, 30.0},
        {&silent, UPDATE_CHECK_NO_ANSWER, 0.5, 16.0}, {&silent, UPDATE_CHECK_NO_ANSWER, 0.5, 32.0},
        {&silent, UPDATE_CHECK_NO_ANSWER, 0.5, 60.0}, {&silent, UPDATE_CHECK_NO_ANSWER, 0.999, 71.976},
        {&answer, UPDATE_CHECK_ACCEPTED, 0.5, 1.0},   {&silent, UPDATE_CHECK_NO_ANSWER, 0.5, 1.0},
    };
    double at = started;
    int i = 0;
    for (const step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        double next = update_pace_after_check(&pace, s.outcome, s.status, at, s.random01);
        EXPECT_NEAR(next - at, s.wait, 1e-6);
        at = next + 0.25;
    }
}

// Whatever a reply says, the next check is at least a second away (a cancelled
// check aside, which sent nothing that counts) and at most a day and a fifth.
TEST(update_pace, no_reply_makes_checks_more_often_than_once_a_second)
{
    const int outcomes[] = {UPDATE_CHECK_ACCEPTED, UPDATE_CHECK_REFUSED, UPDATE_CHECK_NO_ANSWER};
    const int codes[] = {0, 200, 304, 404, 429, 500, 503};
    const long long seconds[] = {-1, 0, 1, 2, 59, 86400, 86401, 1LL << 40};
    const double spreads[] = {0.0, 0.5, 0.999999, -3.0, 7.0};
    for (int outcome : outcomes)
        for (int code : codes)
            for (long long fresh : seconds)
                for (long long retry : seconds)
                    for (double random01 : spreads) {
                        update_pace pace;
                        update_pace_init(&pace);
                        for (int round = 0; round < 8; round++) {
                            update_job_status status = reply(code, fresh, retry);
                            double next = update_pace_after_check(&pace, outcome, &status, started, random01);
                            ASSERT_GE(next - started, 1.0) << outcome << " " << code << " " << fresh << " " << retry;
                            ASSERT_LE(next - started, 86400.0 * 1.2);
                        }
                    }
}

}  // namespace
