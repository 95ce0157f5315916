// A blocking call that has no time-out of its own (the system's name look-up),
// made to give up at a bound: it runs on a short-lived thread, and the caller
// waits for it at most bound_ms. Shared by the socket files of both platforms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

// Runs call() and stores its value in *result; true when it ended within bound_ms.
// false, *result untouched, when it did not (or no thread could be started).
// When the wait ends first the thread runs on alone, and hands its value to
// discard() when the call returns at last, so nothing it allocated leaks.
// The caller's thread never waits past the bound; bound_ms <= 0 waits without bound.
template <typename T>
bool call_within(int bound_ms, std::function<T()> call, std::function<void(T)> discard, T* result) {
    if (bound_ms <= 0) {
        *result = call();
        return true;
    }
    struct shared_state {
        std::mutex lock;
        std::condition_variable done_signal;
        bool done = false;
        bool abandoned = false;
        T value{};
    };
    auto state = std::make_shared<shared_state>();
    try {
        std::thread([state, call, discard]() {
            T value = call();
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->abandoned) {
                discard(value);
                return;
            }
            state->value = value;
            state->done = true;
            state->done_signal.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return false; // no thread to be had: running the call here could pass the bound
    }
    std::unique_lock<std::mutex> guard(state->lock);
    bool in_time = state->done_signal.wait_for(guard, std::chrono::milliseconds(bound_ms),
                                               [&]() { return state->done; });
    if (!in_time) {
        state->abandoned = true;
        return false;
    }
    *result = state->value;
    return true;
}
