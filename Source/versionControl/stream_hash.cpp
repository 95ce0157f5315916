// The archive's hash on its own thread: see stream_hash.h.
//
// The queue holds jobs in order: pieces of bytes, a reset, a restore from a
// file. Buffers are taken from a free list and given back after hashing, so a
// long download allocates the queue's buffers once. One mutex guards the
// queue; the hash itself runs outside it, so the download's thread waits on
// the lock only for a copy's time.
#include "stream_hash.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform.h"

namespace {

struct hash_job {
    enum { bytes, reset, restore } kind;
    std::vector<unsigned char> data;  // bytes: its size is the count
    std::string path;                 // restore
    long long length;                 // restore
};

}  // namespace

struct stream_hash {
    std::mutex lock;
    std::condition_variable changed;  // a job queued, taken or done; a cancel
    std::deque<hash_job> queue;
    std::vector<std::vector<unsigned char>> free_buffers;
    bool busy;  // the thread is working on a job taken from the queue
    bool cancelled;
    bool finishing;  // finish was called: no more jobs
    bool quit;
    bool low_priority;  // the starting thread's priority was lowered
    std::thread thread;
    // Owned by the thread while it runs; read by finish once the queue is empty and not busy.
    release_proof* proof;
    bool failed;
};

static void start_anew(stream_hash* hash)
{
    release_proof_end(hash->proof);
    hash->proof = release_proof_begin();
    hash->failed = hash->proof == nullptr;
}

// Hashes the first length bytes of a partial file.
static void restore_from(stream_hash* hash, const std::string& path, long long length)
{
    start_anew(hash);
    if (hash->failed || length <= 0) return;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        log_warn("stream hash restore %s: %s", path.c_str(), strerror(errno));
        hash->failed = true;
        return;
    }
    std::vector<unsigned char> buffer(STREAM_HASH_BUFFER_BYTES);
    long long left = length;
    while (left > 0) {
        {
            std::lock_guard<std::mutex> hold(hash->lock);
            if (hash->cancelled) break;
        }
        size_t got = fread(buffer.data(), 1, (size_t)std::min<long long>(left, (long long)buffer.size()), file);
        if (got == 0) break;
        release_proof_update(hash->proof, buffer.data(), got);
        left -= (long long)got;
    }
    if (left > 0) {
        log_warn("stream hash restore %s: %lld of its first %lld bytes could not be read", path.c_str(), left, length);
        hash->failed = true;
    }
    fclose(file);
}

static void run_hasher(stream_hash* hash)
{
    // The hash runs at the level of the download that feeds it: below the
    // window's frames in the launcher's worker, at full speed in the tools.
    // Windows does not hand a thread's priority on to the threads it starts.
    if (hash->low_priority) platform_lower_thread_priority();
    std::unique_lock<std::mutex> hold(hash->lock);
    for (;;) {
        hash->changed.wait(hold, [&] { return hash->quit || !hash->queue.empty(); });
        if (hash->queue.empty()) return;  // quit with nothing left
        hash_job job = std::move(hash->queue.front());
        hash->queue.pop_front();
        hash->busy = true;
        hold.unlock();
        if (job.kind == hash_job::bytes) {
            if (!hash->failed) release_proof_update(hash->proof, job.data.data(), job.data.size());
        } else if (job.kind == hash_job::reset) {
            start_anew(hash);
        } else {
            restore_from(hash, job.path, job.length);
        }
        hold.lock();
        if (job.kind == hash_job::bytes) {
            job.data.clear();
            hash->free_buffers.push_back(std::move(job.data));
        }
        hash->busy = false;
        hash->changed.notify_all();
    }
}

stream_hash* stream_hash_start()
{
    stream_hash* hash = new (std::nothrow) stream_hash();
    if (hash == nullptr) return nullptr;
    start_anew(hash);
    if (hash->failed) {
        delete hash;
        return nullptr;
    }
    hash->low_priority = platform_thread_priority_lowered();
    try {
        hash->thread = std::thread(run_hasher, hash);
    } catch (...) {
        log_warn("stream hash: cannot start its thread");
        release_proof_end(hash->proof);
        delete hash;
        return nullptr;
    }
    return hash;
}

// Queues a job when there is room, waiting for it; false once cancelled or finishing.
static bool queue_job(stream_hash* hash, std::unique_lock<std::mutex>& hold, hash_job&& job)
{
    hash->changed.wait(hold, [&] { return hash->cancelled || hash->queue.size() < (size_t)STREAM_HASH_QUEUE_BUFFERS; });
    if (hash->cancelled || hash->finishing) return false;
    hash->queue.push_back(std::move(job));
    hash->changed.notify_all();
    return true;
}

bool stream_hash_feed(stream_hash* hash, const void* bytes, size_t count)
{
    if (hash == nullptr) return false;
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    std::unique_lock<std::mutex> hold(hash->lock);
    while (count > 0) {
        if (hash->cancelled || hash->finishing) return false;
        // Small pieces join the last queued buffer while it has room.
        if (!hash->queue.empty() && hash->queue.back().kind == hash_job::bytes &&
            hash->queue.back().data.size() < (size_t)STREAM_HASH_BUFFER_BYTES) {
            std::vector<unsigned char>& last = hash->queue.back().data;
            size_t take = std::min(count, (size_t)STREAM_HASH_BUFFER_BYTES - last.size());
            last.insert(last.end(), at, at + take);
            at += take;
            count -= take;
            continue;
        }
        hash_job job{hash_job::bytes, {}, {}, 0};
        if (!hash->free_buffers.empty()) {
            job.data = std::move(hash->free_buffers.back());
            hash->free_buffers.pop_back();
        }
        job.data.reserve(STREAM_HASH_BUFFER_BYTES);
        size_t take = std::min(count, (size_t)STREAM_HASH_BUFFER_BYTES);
        job.data.assign(at, at + take);
        if (!queue_job(hash, hold, std::move(job))) return false;
        at += take;
        count -= take;
    }
    return !hash->cancelled;
}

void stream_hash_reset(stream_hash* hash)
{
    if (hash == nullptr) return;
    std::unique_lock<std::mutex> hold(hash->lock);
    queue_job(hash, hold, hash_job{hash_job::reset, {}, {}, 0});
}

void stream_hash_restore(stream_hash* hash, const char* path, long long bytes)
{
    if (hash == nullptr) return;
    std::unique_lock<std::mutex> hold(hash->lock);
    queue_job(hash, hold, hash_job{hash_job::restore, {}, path, bytes});
}

bool stream_hash_finish(stream_hash* hash, unsigned char digest[STREAM_HASH_BYTES], long long* size)
{
    if (hash == nullptr) return false;
    std::unique_lock<std::mutex> hold(hash->lock);
    hash->finishing = true;
    hash->changed.wait(hold, [&] { return hash->cancelled || (hash->queue.empty() && !hash->busy); });
    if (hash->cancelled || hash->failed) return false;
    return release_proof_file_hash(hash->proof, digest, size);
}

release_proof* stream_hash_proof(stream_hash* hash)
{
    if (hash == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(hash->lock);
    return hash->finishing && !hash->cancelled && !hash->failed && hash->queue.empty() && !hash->busy ? hash->proof
                                                                                                      : nullptr;
}

void stream_hash_cancel(stream_hash* hash)
{
    if (hash == nullptr) return;
    std::lock_guard<std::mutex> hold(hash->lock);
    hash->cancelled = true;
    hash->queue.clear();
    hash->changed.notify_all();
}

void stream_hash_stop(stream_hash* hash)
{
    if (hash == nullptr) return;
    stream_hash_cancel(hash);
    {
        std::lock_guard<std::mutex> hold(hash->lock);
        hash->quit = true;
        hash->changed.notify_all();
    }
    hash->thread.join();
    release_proof_end(hash->proof);
    delete hash;
}
