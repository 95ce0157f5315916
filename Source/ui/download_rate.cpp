// The download's speed and time left, smoothed; see download_rate.h.
#include "download_rate.h"

#include <cmath>
#include <cstdio>

// A speed is measured over at least this long: the worker publishes its count
// a few times a second, so a frame-to-frame difference is mostly noise.
static const double sample_seconds = 0.5;
// The time constant of the moving average: bursts of a second or two even out.
static const double smoothing_seconds = 3.0;
// No speed is shown before a measurement is this old: the first samples carry
// the connection's start and the server's first burst.
static const double warm_up_seconds = 2.0;
// Nothing arrived for this long: the download has stalled (longer than the gaps
// of a bursty server).
static const double stall_seconds = 3.0;
// A time left beyond this is no estimate worth showing.
static const double longest_time_left = 48.0 * 3600.0;

void download_rate_reset(download_rate* rate)
{
    *rate = download_rate{};
}

// Starts a measurement at now, keeping whether bytes ever came.
static void measure_from(download_rate* rate, double now, long long received)
{
    rate->started = true;
    rate->sample_start = now;
    rate->sample_bytes = received;
    rate->measured = false;
    rate->rate = 0.0;
    rate->measuring_since = now;
    rate->progress_at = now;
    rate->received = received;
}

void download_rate_add(download_rate* rate, double now, long long received)
{
    if (!rate->started || received < rate->received || now < rate->sample_start) {
        download_rate_reset(rate);
        measure_from(rate, now, received);
        return;
    }
    if (!rate->progressed && received == rate->received) {
        // Still waiting for the first byte (the request, the connection): the
        // measurement begins when bytes flow, not while the server is silent.
        rate->sample_start = rate->measuring_since = rate->progress_at = now;
        return;
    }
    if (received > rate->received) {
        // The first bytes after a stall: what came before says nothing of the
        // speed from now on, and the average would need many seconds to climb back.
        const bool after_stall = rate->progressed && now - rate->progress_at >= stall_seconds;
        rate->progressed = true;
        if (after_stall) {
            measure_from(rate, now, received);
            return;
        }
        rate->progress_at = now;
        rate->received = received;
    }
    const double span = now - rate->sample_start;
    if (span < sample_seconds) return;
    const double sample = (double)(received - rate->sample_bytes) / span;
    if (!rate->measured) {
        rate->rate = sample;
        rate->measured = true;
    } else {
        rate->rate += (1.0 - std::exp(-span / smoothing_seconds)) * (sample - rate->rate);
    }
    rate->sample_start = now;
    rate->sample_bytes = received;
}

download_estimate download_rate_estimate(const download_rate& rate, double now, long long remaining)
{
    download_estimate estimate = {false, 0.0, -1};
    if (!rate.started) return estimate;
    if (rate.progressed && now - rate.progress_at >= stall_seconds) {
        estimate.stalled = true;
        return estimate;
    }
    if (!rate.measured || rate.rate <= 0.0 || now - rate.measuring_since < warm_up_seconds) return estimate;
    estimate.bytes_per_second = rate.rate;
    if (remaining >= 0) {
        const double seconds = std::round((double)remaining / rate.rate);
        if (seconds <= longest_time_left) estimate.seconds_left = (long long)seconds;
    }
    return estimate;
}

void download_size_text(long long bytes, char* text, size_t size)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        snprintf(text, size, "%lld bytes", bytes < 0 ? 0 : bytes);
        return;
    }
    double value = (double)bytes / 1024.0;
    size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": the next unit says it better.
    while (value >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    snprintf(text, size, "%.1f %s", value, units[unit]);
}

static double mebibytes(long long bytes)
{
    return (double)bytes / (1024.0 * 1024.0);
}

void download_progress_text(long long received, long long total, char* text, size_t size)
{
    if (total > 0)
        snprintf(text, size, "%.1f of %.1f MiB", mebibytes(received), mebibytes(total));
    else
        snprintf(text, size, "%.1f MiB", mebibytes(received));
}

// "12 s left", "4 min left", "2 h 5 min left".
static void time_left_text(long long seconds, char* text, size_t size)
{
    if (seconds < 90) {
        snprintf(text, size, "%lld s left", seconds);
        return;
    }
    const long long minutes = (seconds + 30) / 60;
    if (minutes < 90)
        snprintf(text, size, "%lld min left", minutes);
    else
        snprintf(text, size, "%lld h %lld min left", minutes / 60, minutes % 60);
}

void download_estimate_text(const download_estimate& estimate, char* text, size_t size)
{
    if (size == 0) return;
    text[0] = '\0';
    if (estimate.stalled) {
        snprintf(text, size, "stalled");
        return;
    }
    if (estimate.bytes_per_second <= 0.0) return;
    char speed[32];
    download_size_text((long long)estimate.bytes_per_second, speed, sizeof speed);
    if (estimate.seconds_left < 0) {
        snprintf(text, size, "%s/s", speed);
        return;
    }
    char left[32];
    time_left_text(estimate.seconds_left, left, sizeof left);
    snprintf(text, size, "%s/s, %s", speed, left);
}
