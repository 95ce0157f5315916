// When the next version check may start, after each kind of reply: the
// server's max-age or Expires, its Retry-After on a 429 or 503, the back-off
// while it cannot be reached, the first max-age after either drawn from one to
// two of it, and never more than one check a second. The pacing is pure: the clock and
// the spread are the test's.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

// What the checks before the one under test got.
enum prior_checks {
    fresh,             // none: the launcher just started
    after_busy,        // a 503 with Retry-After: 120
    after_back_off,    // no answer, twice
    busy_then_answer,  // a 503 with Retry-After: 120, then a 304 with max-age=60
    busy_then_cancel,  // a 503 with Retry-After: 120, then a check that gave way
};

void go_through(update_pace* pace, prior_checks prior)
{
    const update_job_status busy = reply(503, none, 120);
    const update_job_status silent = reply(0, none, none);
    const update_job_status answer = reply(304, 60, none);
    double at = started - 1000.0;
    if (prior == after_busy || prior == busy_then_answer || prior == busy_then_cancel)
        at = update_pace_after_check(pace, UPDATE_CHECK_NO_ANSWER, &busy, at, 0.5);
    if (prior == after_back_off)
        for (int i = 0; i < 2; i++) at = update_pace_after_check(pace, UPDATE_CHECK_NO_ANSWER, &silent, at, 0.5);
    if (prior == busy_then_answer) update_pace_after_check(pace, UPDATE_CHECK_ACCEPTED, &answer, at, 0.5);
    if (prior == busy_then_cancel) update_pace_after_check(pace, UPDATE_CHECK_CANCELLED, &answer, at, 0.5);
}

TEST(update_pace, each_reply_sets_the_time_of_the_next_check)
{
    struct pace_case {
        const char* name;
        prior_checks prior;
        int outcome;
        int code;
        long long fresh_for_s, retry_after_s;
        double random01;
        double wait;  // next check - started
        bool busy;
    };
    const pace_case cases[] = {
        {"200, max-age=60", fresh, UPDATE_CHECK_ACCEPTED, 200, 60, none, 0.5, 60.0, false},
        {"304, max-age=10", fresh, UPDATE_CHECK_ACCEPTED, 304, 10, none, 0.9, 10.0, false},
        {"200, Expires an hour after Date", fresh, UPDATE_CHECK_ACCEPTED, 200, 3600, none, 0.1, 3600.0, false},
        {"200, neither header: once a second", fresh, UPDATE_CHECK_ACCEPTED, 200, none, none, 0.5, 1.0, false},
        {"304, neither header", fresh, UPDATE_CHECK_ACCEPTED, 304, none, none, 0.5, 1.0, false},
        {"200, max-age=0 or no-cache: still a second", fresh, UPDATE_CHECK_ACCEPTED, 200, 0, none, 0.5, 1.0, false},
        {"200, max-age of a week: a day", fresh, UPDATE_CHECK_ACCEPTED, 200, 7 * 86400, none, 0.5, 86400.0, false},
        {"200, max-age=2^40: a day", fresh, UPDATE_CHECK_ACCEPTED, 200, 1LL << 40, none, 0.5, 86400.0, false},
        {"200 whose record was refused: the max-age stands", fresh, UPDATE_CHECK_REFUSED, 200, 60, none, 0.5, 60.0,
         false},
        {"200 with a Retry-After: not busy", fresh, UPDATE_CHECK_ACCEPTED, 200, none, 120, 0.5, 1.0, false},
        {"503, Retry-After: 120", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 120, 0.5, 120.0, true},
        {"429, Retry-After: 120, earliest spread", fresh, UPDATE_CHECK_NO_ANSWER, 429, none, 120, 0.0, 96.0, true},
        {"429, Retry-After: 120, latest spread", fresh, UPDATE_CHECK_NO_ANSWER, 429, none, 120, 0.999, 143.952, true},
        {"503, Retry-After as a date 2 h ahead", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 7200, 0.5, 7200.0, true},
        {"503, Retry-After: 1", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 1, 0.5, 1.0, true},
        {"503, Retry-After: 1, earliest spread: still a second", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 1, 0.0, 1.0,
         true},
        {"503, Retry-After of two days: a day", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 2 * 86400, 0.5, 86400.0,
         true},
        {"503, absurd Retry-After: a day", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 1LL << 40, 0.5, 86400.0, true},
        {"503, Retry-After in the past (0): the back-off", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, 0, 0.5, 1.0,
         false},
        {"503 without Retry-After: the back-off", fresh, UPDATE_CHECK_NO_ANSWER, 503, none, none, 0.5, 1.0, false},
        {"429 without Retry-After, spread", fresh, UPDATE_CHECK_NO_ANSWER, 429, none, none, 0.999, 1.1996, false},
        {"500 with Retry-After: the back-off", fresh, UPDATE_CHECK_NO_ANSWER, 500, none, 120, 0.5, 1.0, false},
        {"no answer at all", fresh, UPDATE_CHECK_NO_ANSWER, 0, none, none, 0.5, 1.0, false},
        {"a 200 cut off: no answer, max-age unheard", fresh, UPDATE_CHECK_NO_ANSWER, 200, 60, none, 0.5, 1.0, false},
        {"cancelled: due at once", fresh, UPDATE_CHECK_CANCELLED, 200, 60, 120, 0.5, 0.0, false},
        // The first answer after a busy server or the back-off: a wait drawn from
        // its max-age to twice it (at most a day); the answers after it: the max-age.
        {"after a Retry-After, 200, max-age=60: drawn", after_busy, UPDATE_CHECK_ACCEPTED, 200, 60, none, 0.5, 90.0,
         false},
        {"after a Retry-After, 304, latest draw", after_busy, UPDATE_CHECK_ACCEPTED, 304, 60, none, 0.999, 119.94,
         false},
        {"after a Retry-After, 304, earliest draw: the max-age", after_busy, UPDATE_CHECK_ACCEPTED, 304, 60, none, 0.0,
         60.0, false},
        {"after a Retry-After, a draw out of range: the middle", after_busy, UPDATE_CHECK_ACCEPTED, 304, 60, none, 7.0,
         90.0, false},
        {"after a Retry-After, max-age=1", after_busy, UPDATE_CHECK_ACCEPTED, 304, 1, none, 0.5, 1.5, false},
        {"after the back-off, 304, max-age=60: drawn", after_back_off, UPDATE_CHECK_ACCEPTED, 304, 60, none, 0.25, 75.0,
         false},
        {"after the back-off, a record refused: drawn", after_back_off, UPDATE_CHECK_REFUSED, 200, 60, none, 0.75,
         105.0, false},
        {"after the back-off, a week's max-age: a day", after_back_off, UPDATE_CHECK_ACCEPTED, 200, 7 * 86400, none,
         0.5, 86400.0, false},
        {"after the back-off, max-age of 20 h: drawn, at most a day", after_back_off, UPDATE_CHECK_ACCEPTED, 200,
         20 * 3600, none, 0.5, 86400.0, false},
        {"after the back-off, max-age of 10 h: drawn", after_back_off, UPDATE_CHECK_ACCEPTED, 200, 10 * 3600, none, 0.5,
         54000.0, false},
        {"after the back-off, neither header: once a second", after_back_off, UPDATE_CHECK_ACCEPTED, 200, none, none,
         0.9, 1.0, false},
        {"after the back-off, a 404: once a second", after_back_off, UPDATE_CHECK_REFUSED, 404, 60, none, 0.9, 1.0,
         false},
        {"after a Retry-After and a cancelled check: drawn", busy_then_cancel, UPDATE_CHECK_ACCEPTED, 304, 60, none,
         0.1, 66.0, false},
        {"after a Retry-After and an answer: the max-age", busy_then_answer, UPDATE_CHECK_ACCEPTED, 304, 60, none, 0.1,
         60.0, false},
        {"after a Retry-After, busy again", after_busy, UPDATE_CHECK_NO_ANSWER, 503, none, 120, 0.5, 120.0, true},
        {"after a Retry-After, no answer: the back-off's second step", after_busy, UPDATE_CHECK_NO_ANSWER, 0, none,
         none, 0.5, 2.0, false},
    };
    for (const pace_case& c : cases) {
        SCOPED_TRACE(c.name);
        update_pace pace;
        update_pace_init(&pace);
        go_through(&pace, c.prior);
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

// A whole fleet turned away at once by a busy server (one edge's stored 503,
// say) comes back within the spread of its Retry-After, all at once. The first
// answer then spreads their next checks over a whole max-age, and from there
// on each keeps to the max-age exactly: one check a minute each, evenly over
// the minute, where an exact first max-age would have kept them in one wave
// for good (and one spread by a fifth either way would leave tenths of the
// minute with half the share of others).
TEST(update_pace, a_fleet_turned_away_together_spreads_over_its_max_age_and_keeps_to_it)
{
    const int launchers = 2000;
    const update_job_status busy = reply(503, none, 120);
    const update_job_status answer = reply(304, 60, none);
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    int tenths[10] = {};
    for (int i = 0; i < launchers; i++) {
        update_pace pace;
        update_pace_init(&pace);
        update_pace_after_check(&pace, UPDATE_CHECK_ACCEPTED, &answer, started - 60.0, draw(random));
        double back = update_pace_after_check(&pace, UPDATE_CHECK_NO_ANSWER, &busy, started, draw(random));
        ASSERT_GE(back - started, 96.0);
        ASSERT_LE(back - started, 144.0);
        double at = update_pace_after_check(&pace, UPDATE_CHECK_ACCEPTED, &answer, back, draw(random));
        ASSERT_GE(at - back, 60.0);
        ASSERT_LT(at - back, 120.0);
        for (int round = 0; round < 5; round++) {
            double next = update_pace_after_check(&pace, UPDATE_CHECK_ACCEPTED, &answer, at, draw(random));
            ASSERT_EQ(next - at, 60.0) << "launcher " << i << ", round " << round;
            at = next;
        }
        tenths[(int)(std::fmod(at - started, 60.0) / 6.0)]++;
    }
    for (int tenth = 0; tenth < 10; tenth++)
        EXPECT_NEAR(tenths[tenth], launchers / 10, launchers / 40)
            << "seconds " << 6 * tenth << " to " << 6 * tenth + 6 << " of each minute";
}

// Whatever a reply says, the next check is at least a second away (a cancelled
// check aside, which sent nothing that counts) and at most a day and a fifth.
TEST(update_pace, no_reply_makes_checks_more_often_than_once_a_second)
{
    const int outcomes[] = {UPDATE_CHECK_ACCEPTED, UPDATE_CHECK_REFUSED, UPDATE_CHECK_NO_ANSWER};
    const int codes[] = {0, 200, 304, 404, 429, 500, 503};
    const long long seconds[] = {-1, 0, 1, 2, 59, 86400, 86401, 1LL << 40};
    const double spreads[] = {0.0, 0.5, 0.999999, -3.0, 7.0};
    for (prior_checks prior : {fresh, after_busy, after_back_off})
        for (int outcome : outcomes)
            for (int code : codes)
                for (long long fresh_s : seconds)
                    for (long long retry : seconds)
                        for (double random01 : spreads) {
                            update_pace pace;
                            update_pace_init(&pace);
                            go_through(&pace, prior);
                            for (int round = 0; round < 8; round++) {
                                update_job_status status = reply(code, fresh_s, retry);
                                double next = update_pace_after_check(&pace, outcome, &status, started, random01);
                                ASSERT_GE(next - started, 1.0)
                                    << prior << " " << outcome << " " << code << " " << fresh_s << " " << retry;
                                ASSERT_LE(next - started, 86400.0 * 1.2);
                            }
                        }
}

}  // namespace
