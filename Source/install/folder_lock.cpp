// One updater per folder; see folder_lock.h.
#include "folder_lock.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

// ---- Module state ------------------------------------------------------------------

// One lock held by this process: its file's handle (-1 when the system could
// not lock it and the holder goes on without), the thread that holds it and
// how many takes it has not given back yet.
struct held_lock {
    std::string path;
    int handle;
    std::thread::id owner;
    int depth;
};

struct folder_lock_state {
    std::mutex guard;   // guards held
    held_lock held[4];  // the app's and the launcher's, with room to spare
};

static folder_lock_state locks;

// How often a waiting take tries again.
static const int retry_ms = 50;

static held_lock* find_locked(const char* path)
{
    for (held_lock& lock : locks.held)
        if (lock.depth > 0 && lock.path == path) return &lock;
    return nullptr;
}

static void make_parent_folder(const char* path)
{
    std::string folder(path);
    size_t slash = folder.find_last_of("/\\");
    if (slash == std::string::npos || slash == 0) return;
    folder.resize(slash);
    if (platform_make_directory(folder.c_str()) == PLATFORM_FAILED) {
        char cause[160];
        platform_error_text(cause, sizeof cause);
        log_warn("make %s: %s", folder.c_str(), cause);
    }
}

// One try. 1 taken, 0 held by another, under the guard.
static int try_take_locked(const char* path)
{
    const std::thread::id self = std::this_thread::get_id();
    if (held_lock* lock = find_locked(path)) {
        if (lock->owner != self) return 0;
        lock->depth++;
        return 1;
    }
    held_lock* slot = nullptr;
    for (held_lock& lock : locks.held)
        if (lock.depth == 0) slot = &lock;
    if (slot == nullptr) {
        log_error("lock %s: too many locks held at once", path);
        return 0;
    }
    make_parent_folder(path);
    int handle = platform_lock_file(path);
    if (handle == PLATFORM_BUSY) return 0;
    if (handle < 0) {
        char cause[160];
        platform_error_text(cause, sizeof cause);
        log_warn("lock %s: %s; going on without it", path, cause);
        handle = -1;
    }
    slot->path = path;
    slot->handle = handle;
    slot->owner = self;
    slot->depth = 1;
    return 1;
}

bool folder_lock_take(const char* path, int wait_ms)
{
    const long long started = monotonic_ms();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(locks.guard);
            if (try_take_locked(path) == 1) return true;
        }
        long long waited = monotonic_ms() - started;
        if (waited >= wait_ms) {
            if (wait_ms > 0) log_info("lock %s: held by another Quorvane Launcher after %lld ms", path, waited);
            return false;
        }
        long long left = wait_ms - waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(left < retry_ms ? left : retry_ms));
    }
}

void folder_lock_release(const char* path)
{
    std::lock_guard<std::mutex> hold(locks.guard);
    held_lock* lock = find_locked(path);
    if (lock == nullptr || lock->owner != std::this_thread::get_id()) {
        log_error("lock %s: released by a thread that does not hold it", path);
        return;
    }
    if (--lock->depth > 0) return;
    platform_unlock_file(lock->handle);
    lock->handle = -1;
    lock->path.clear();
}

bool folder_lock_held(const char* path)
{
    std::lock_guard<std::mutex> hold(locks.guard);
    held_lock* lock = find_locked(path);
    return lock != nullptr && lock->owner == std::this_thread::get_id();
}
