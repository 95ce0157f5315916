// The speed and the time left of a download as the pane shows them: an estimator
// fed with the bytes received so far at each frame's time (a smoothed average
// over a few seconds), and the texts for sizes, speeds and times left. Pure: the
// caller keeps the estimator (ui_state.cpp) and gives the clock.
#pragma once

#include <cstddef>

struct download_rate {
    bool started;            // fed since the last reset
    bool progressed;         // some bytes arrived since the last reset
    double sample_start;     // seconds: where the sample being gathered began ...
    long long sample_bytes;  // ... and the bytes received then
    bool measured;           // rate holds at least one sample
    double rate;             // bytes a second, smoothed
    double measuring_since;  // when the current measurement began (the start, or the end of a stall)
    double progress_at;      // when received last grew
    long long received;      // the last count fed
};

struct download_estimate {
    bool stalled;             // nothing arrived for a few seconds: no speed, no time left
    double bytes_per_second;  // 0 while not yet meaningful
    long long seconds_left;   // -1 while not known
};

// Forgets everything: the next download is measured afresh.
void download_rate_reset(download_rate* rate);

// One reading: received bytes at now (seconds on a monotonic clock). A count
// that falls (a download begun again) starts the measurement afresh.
void download_rate_add(download_rate* rate, double now, long long received);

// What the readings so far say at now, with remaining bytes still to come (-1:
// not known). No speed in the first seconds of a download or after a stall, and
// no time left when it would be absurd (longer than two days).
download_estimate download_rate_estimate(const download_rate& rate, double now, long long remaining);

// "512 bytes", "12.5 KiB", "3.7 MiB", "1.2 GiB": one decimal, the unit that keeps
// the number under 1024, as the launcher's other sizes.
void download_size_text(long long bytes, char* text, size_t size);

// A download's progress as the bar and the launcher's line show it: "1.2 of 3.4
// MiB", or "1.2 MiB" while the total is not known (total < 1). Always in MiB, so
// that the two figures read alike and the first grows smoothly.
void download_progress_text(long long received, long long total, char* text, size_t size);

// The caption under the bar: "2.1 MiB/s, 12 s left", "2.1 MiB/s" (no time left
// known), "stalled", or "" while nothing meaningful is known.
void download_estimate_text(const download_estimate& estimate, char* text, size_t size);
