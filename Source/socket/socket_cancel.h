// The cancel request that the waits of a connect listen to, shared by both
// socket files: set by the caller through socket_set_cancel (socket.h).
#pragma once

#include <algorithm>

enum { SOCKET_CANCEL_POLL_MS = 100 };

// The caller's question "should this stop?", or null.
inline bool (*&socket_cancel_check())()
{
    static bool (*check)() = nullptr;
    return check;
}

inline bool socket_cancelled()
{
    return socket_cancel_check() != nullptr && socket_cancel_check()();
}

// How long one wait may last when left_ms remain (< 0: no bound): short slices
// while someone may cancel, so the request is heard within a tenth of a second.
inline long long socket_wait_slice(long long left_ms)
{
    if (socket_cancel_check() == nullptr)
        return left_ms;
    return left_ms < 0 ? (long long)SOCKET_CANCEL_POLL_MS : std::min<long long>(left_ms, SOCKET_CANCEL_POLL_MS);
}
