// The download's speed and time left as the pane shows them: the estimator fed
// frame by frame with downloads that run steadily, in bursts, stall and resume,
// and the texts of sizes, speeds, times left and progress; the launcher's own
// line in the menu bar, which shows its own update's progress in the same words.
#include "download_rate.h"
#include "launcher_line.h"
#include "update_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

const double mib = 1024.0 * 1024.0;
const double frame = 1.0 / 60.0;

// Bytes received by t seconds into a download.
typedef long long (*download_curve)(double t);

long long steady(double t)  // 1 MiB a second
{
    return (long long)(t * mib);
}
long long published_in_steps(double t)  // the same, counted a quarter of a second late
{
    return (long long)(std::floor(t * 4.0) / 4.0 * mib);
}
long long bursty(double t)  // 1 MiB at the start of each second
{
    return (long long)((std::floor(t) + 1.0) * mib);
}
long long stalls(double t)  // 1 MiB a second for 5 s, then nothing
{
    return (long long)(std::fmin(t, 5.0) * mib);
}
long long resumes(double t)  // 5 s at 1 MiB/s, 10 s of nothing, then 2 MiB/s
{
    return (long long)((std::fmin(t, 5.0) + 2.0 * std::fmax(t - 15.0, 0.0)) * mib);
}
long long speeds_up(double t)  // 10 s at 1 MiB/s, then 4 MiB/s
{
    return (long long)((std::fmin(t, 10.0) + 4.0 * std::fmax(t - 10.0, 0.0)) * mib);
}
long long begins_again(double t)  // 5 s at 1 MiB/s, then from 0 again (the whole archive after a delta failed)
{
    return (long long)((t < 5.0 ? t : t - 5.0) * mib);
}
long long starts_late(double t)  // 4 s before the first byte, then 1 MiB/s
{
    return (long long)(std::fmax(t - 4.0, 0.0) * mib);
}
long long trickles(double t)  // 10 bytes a second
{
    return (long long)(t * 10.0);
}

TEST(download_rate, speed_and_time_left_over_a_download)
{
    struct rate_case {
        const char* name;
        download_curve curve;
        double seconds;   // fed a frame at a time for this long
        long long total;  // the bytes to fetch
        bool stalled;
        double speed_mib;              // 0: no speed shown
        double tolerance;              // of the speed, relative
        long long left_min, left_max;  // time left, -1 -1: none
    };
    const long long big = 40ll << 20;
    const rate_case cases[] = {
        {"steady, in the first second", steady, 1.0, big, false, 0.0, 0.0, -1, -1},
        {"steady", steady, 10.0, big, false, 1.0, 0.02, 29, 31},
        {"steady, published four times a second", published_in_steps, 10.0, big, false, 1.0, 0.05, 29, 32},
        {"bursty", bursty, 10.5, big, false, 1.0, 0.15, 25, 36},
        {"stalled", stalls, 9.0, big, true, 0.0, 0.0, -1, -1},
        {"resumed, warming up again", resumes, 16.0, big, false, 0.0, 0.0, -1, -1},
        {"resumed", resumes, 20.0, big, false, 2.0, 0.05, 12, 14},
        {"faster", speeds_up, 20.0, 100ll << 20, false, 4.0, 0.05, 12, 14},
        {"begun again, warming up", begins_again, 6.0, big, false, 0.0, 0.0, -1, -1},
        {"first bytes after a silent start, warming up", starts_late, 5.5, big, false, 0.0, 0.0, -1, -1},
        {"after a silent start", starts_late, 7.0, big, false, 1.0, 0.03, 36, 38},
        {"trickle: days left is no estimate", trickles, 10.0, 1ll << 30, false, 10.0 / mib, 0.15, -1, -1},
        {"total not known", steady, 10.0, -1, false, 1.0, 0.02, -1, -1},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.name);
        download_rate rate;
        download_rate_reset(&rate);
        const double start = 1234.5;  // any clock
        const int frames = (int)std::lround(c.seconds / frame);
        long long received = 0;
        for (int i = 0; i <= frames; ++i) {
            received = c.curve(i * frame);
            download_rate_add(&rate, start + i * frame, received);
        }
        const download_estimate estimate =
            download_rate_estimate(rate, start + frames * frame, c.total < 0 ? -1 : c.total - received);
        EXPECT_EQ(estimate.stalled, c.stalled);
        if (c.speed_mib == 0.0)
            EXPECT_EQ(estimate.bytes_per_second, 0.0);
        else
            EXPECT_NEAR(estimate.bytes_per_second / mib, c.speed_mib, c.speed_mib * c.tolerance);
        EXPECT_GE(estimate.seconds_left, c.left_min);
        EXPECT_LE(estimate.seconds_left, c.left_max);
    }
}

TEST(download_rate, nothing_is_known_before_the_first_reading_or_after_a_reset)
{
    download_rate rate;
    download_rate_reset(&rate);
    download_estimate estimate = download_rate_estimate(rate, 100.0, 1000);
    EXPECT_FALSE(estimate.stalled);
    EXPECT_EQ(estimate.bytes_per_second, 0.0);
    EXPECT_EQ(estimate.seconds_left, -1);

    for (int i = 0; i <= 600; ++i) download_rate_add(&rate, i * frame, steady(i * frame));
    ASSERT_GT(download_rate_estimate(rate, 10.0, 1000).bytes_per_second, 0.0);
    download_rate_reset(&rate);
    estimate = download_rate_estimate(rate, 10.0, 1000);
    EXPECT_EQ(estimate.bytes_per_second, 0.0);
    EXPECT_EQ(estimate.seconds_left, -1);

    // Waiting for the first byte is no stall: nothing came that could stop.
    for (int i = 0; i <= 600; ++i) download_rate_add(&rate, i * frame, 0);
    estimate = download_rate_estimate(rate, 10.0, 1000);
    EXPECT_FALSE(estimate.stalled);
    EXPECT_EQ(estimate.bytes_per_second, 0.0);
}

TEST(download_rate, sizes_in_the_unit_that_keeps_them_under_1024)
{
    struct size_case {
        long long bytes;
        const char* text;
    };
    const size_case cases[] = {
        {0, "0 bytes"},       {512, "512 bytes"},           {1023, "1023 bytes"},    {1024, "1.0 KiB"},
        {12800, "12.5 KiB"},  {(1ll << 20) - 1, "1.0 MiB"},  // not "1024.0 KiB"
        {3879731, "3.7 MiB"}, {36700160, "35.0 MiB"},       {1288490189, "1.2 GiB"}, {-5, "0 bytes"},
    };
    for (const size_case& c : cases) {
        char text[32];
        download_size_text(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

TEST(download_rate, captions_say_speed_and_time_left_or_that_nothing_comes)
{
    struct caption_case {
        download_estimate estimate;
        const char* text;
    };
    const caption_case cases[] = {
        {{false, 0.0, -1}, ""},
        {{true, 0.0, -1}, "stalled"},
        {{false, 2.1 * mib, 12}, "2.1 MiB/s, 12 s left"},
        {{false, 2.1 * mib, -1}, "2.1 MiB/s"},
        {{false, 340.0 * 1024.0, 89}, "340.0 KiB/s, 89 s left"},
        {{false, 1.0 * mib, 90}, "1.0 MiB/s, 2 min left"},
        {{false, 1.0 * mib, 30 * 60 + 20}, "1.0 MiB/s, 30 min left"},
        {{false, 1.0 * mib, 2 * 3600 + 5 * 60}, "1.0 MiB/s, 2 h 5 min left"},
        {{false, 500.0, 600}, "500 bytes/s, 10 min left"},
    };
    for (const caption_case& c : cases) {
        char text[64];
        download_estimate_text(c.estimate, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(download_rate, progress_in_mebibytes_of_the_total_when_known)
{
    struct progress_case {
        long long received, total;
        const char* text;
    };
    const progress_case cases[] = {
        {0, 3 << 20, "0.0 of 3.0 MiB"},
        {1 << 20, 3 << 20, "1.0 of 3.0 MiB"},
        {1258291, 3565158, "1.2 of 3.4 MiB"},
        {3565158, 3565158, "3.4 of 3.4 MiB"},
        {512, 36700160, "0.0 of 35.0 MiB"},
        {1258291, -1, "1.2 MiB"},  // the server sent no length
        {0, -1, "0.0 MiB"},
    };
    for (const progress_case& c : cases) {
        char text[64];
        download_progress_text(c.received, c.total, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.received << " of " << c.total;
    }
}

// The launcher's own line: its update's progress while one runs, whatever was
// offered or failed before; otherwise the offer to restart, the failure, or the
// version, as before.
TEST(launcher_line, shows_its_own_update_while_it_runs_and_else_what_it_knows)
{
    struct line_case {
        const char* name;
        bool restart_offered;
        bool failed;
        int activity;
        long long received, total;
        launcher_line_kind kind;
        const char* text;
    };
    const long long mib_bytes = 1 << 20;
    const line_case cases[] = {
        {"nothing under way", false, false, VERSION_IDLE, 0, -1, LAUNCHER_LINE_VERSION, "Launcher 1.2.0"},
        {"downloading", false, false, VERSION_DOWNLOADING, 1258291, 3565158, LAUNCHER_LINE_PROGRESS,
         "Launcher update: 1.2 of 3.4 MiB"},
        {"starting its download", false, false, VERSION_DOWNLOADING, 0, -1, LAUNCHER_LINE_PROGRESS,
         "Launcher update: 0.0 MiB"},
        {"downloading without a length", false, false, VERSION_DOWNLOADING, 2 * mib_bytes, -1, LAUNCHER_LINE_PROGRESS,
         "Launcher update: 2.0 MiB"},
        {"downloading after a failure", false, true, VERSION_DOWNLOADING, mib_bytes, 3 * mib_bytes,
         LAUNCHER_LINE_PROGRESS, "Launcher update: 1.0 of 3.0 MiB"},
        {"downloading a newer one than waits", true, false, VERSION_DOWNLOADING, mib_bytes, 3 * mib_bytes,
         LAUNCHER_LINE_PROGRESS, "Launcher update: 1.0 of 3.0 MiB"},
        {"proving it", false, false, VERSION_VERIFYING, 0, -1, LAUNCHER_LINE_PROGRESS, "Launcher update: verifying"},
        {"applying it", false, false, VERSION_INSTALLING, 0, -1, LAUNCHER_LINE_PROGRESS,
         "Launcher update: installing..."},
        {"applied", true, false, VERSION_IDLE, 0, -1, LAUNCHER_LINE_RESTART, "Restart to update to 1.3.0"},
        {"failed", false, true, VERSION_IDLE, 0, -1, LAUNCHER_LINE_FAILED, "Launcher 1.2.0: update failed"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.name);
        launcher_line_state state = {};
        state.running = "1.2.0";
        state.restart_offered = c.restart_offered;
        state.waiting = {1, 3, 0};
        state.failed = c.failed;
        state.activity = c.activity;
        state.received = c.received;
        state.total = c.total;
        char text[128];
        EXPECT_EQ(launcher_line_text(state, text, sizeof text), c.kind);
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
