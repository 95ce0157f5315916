// The program's one monotonic clock: it never jumps with the wall clock, so the
// bounds and pacings measured with it hold across time-zone and clock changes.
#pragma once

#include <chrono>

inline double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline long long monotonic_ms()
{
    using namespace std::chrono;
    return (long long)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
