// A partial archive download and its record beside it: see partial_download.h.
//
// PATH.info, as written:
//   # Written by the launcher: a release archive being downloaded ...
//   url=http://host/releases/Vintrel-1.4.3.zip
//   validator="6553f100-300205"
//   size=3146245
//   blake2b=<128 hex digits>
//   have=716800
// Every key once, in any order; lines starting with '#' are comments.
#include "partial_download.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "durable_file.h"
#include "log.h"
#include "monotonic_clock.h"
#include "name_value.h"
#include "platform.h"
#include "reason_text.h"

static std::string info_path(const char* path)
{
    return std::string(path) + ".info";
}

static bool is_hash_hex(const char* text)
{
    size_t length = strlen(text);
    if (length != PARTIAL_HASH_HEX_BYTES - 1) return false;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return true;
}

// A decimal count of bytes, nothing around it.
static bool parse_count(const std::string& text, long long* value)
{
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *value = atoll(text.c_str());
    return true;
}

// What reading PATH.info has found so far: every key once.
struct info_reading {
    partial_download* info;
    const char** why;
    bool url, validator, size, blake2b, have;
};

// Takes one line of PATH.info; false (with the cause in why) when it is not of the form above.
static bool take_info_line(const storage_line& line, void* context)
{
    info_reading* reading = static_cast<info_reading*>(context);
    partial_download* info = reading->info;
    const char** why = reading->why;
    const std::string& key = line.name;
    const std::string& value = line.value;
    bool* seen = key == "url"         ? &reading->url
                 : key == "validator" ? &reading->validator
                 : key == "size"      ? &reading->size
                 : key == "blake2b"   ? &reading->blake2b
                 : key == "have"      ? &reading->have
                                      : nullptr;
    if (seen == nullptr) return *why = "an unknown key", false;
    if (*seen) return *why = "a key given twice", false;
    *seen = true;
    if (key == "url") {
        if (value.empty() || value.size() >= sizeof info->url) return *why = "an unusable url", false;
        snprintf(info->url, sizeof info->url, "%s", value.c_str());
    } else if (key == "validator") {
        if (value.size() >= sizeof info->validator) return *why = "a validator too long", false;
        // It goes back to the server in a header: printable text only.
        for (char c : value)
            if ((unsigned char)c < ' ' || (unsigned char)c >= 0x7f) return *why = "an unusable validator", false;
        snprintf(info->validator, sizeof info->validator, "%s", value.c_str());
    } else if (key == "size") {
        if (!parse_count(value, &info->size)) return *why = "an unusable size", false;
    } else if (key == "have") {
        if (!parse_count(value, &info->have)) return *why = "an unusable count of bytes", false;
    } else {
        if (!is_hash_hex(value.c_str())) return *why = "an unusable hash", false;
        snprintf(info->blake2b, sizeof info->blake2b, "%s", value.c_str());
    }
    return true;
}

// Reads PATH.info into *info; false (with the cause in why) when it is not
// exactly the form above.
static bool read_info(const std::string& text, partial_download* info, const char** why)
{
    *info = partial_download{};
    info->size = info->have = -1;
    info_reading reading = {info, why, false, false, false, false, false};
    int read = storage_read_lines(text, take_info_line, &reading);
    if (read == STORAGE_LINES_STOPPED) return false;  // why says it
    if (read != STORAGE_LINES_OK) return *why = "a line without '='", false;
    if (!(reading.url && reading.validator && reading.size && reading.blake2b && reading.have))
        return *why = "a key missing", false;
    if (info->have > info->size) return *why = "more bytes than the whole archive", false;
    return true;
}

int partial_download_load(const char* path, const partial_download* wanted, partial_download* found)
{
    const std::string info_file = info_path(path);
    std::error_code error;
    bool data_there = std::filesystem::exists(path, error);
    bool info_there = std::filesystem::exists(info_file, error);
    if (!data_there && !info_there) return PARTIAL_NONE;
    const char* why = nullptr;
    partial_download info;
    if (!info_there) {
        why = "no record beside it";
    } else if (platform_is_link(path) != 0 || platform_is_link(info_file.c_str()) != 0) {
        // A download is written on through its file: never into what a link leads to.
        why = "it or its record is a link";
    } else {
        std::string text;
        int read = storage_read_file(info_file.c_str(), PARTIAL_INFO_BYTES_MAX, &text);
        if (read == STORAGE_READ_MISSING || read == STORAGE_READ_FAILED)
            why = "its record cannot be read";
        else if (read == STORAGE_READ_TOO_LONG)
            why = "its record is too long";
        else if (!read_info(text, &info, &why))
            ;  // why says it
        else if (strcmp(info.url, wanted->url) != 0)
            why = "it is of another URL";
        else if (info.size != wanted->size)
            why = "the record now wants another size";
        else if (strcmp(info.blake2b, wanted->blake2b) != 0)
            why = "the record now wants another hash";
        else if (info.have <= 0)
            why = "it holds no bytes";
        else {
            uintmax_t length_on_disk = std::filesystem::file_size(path, error);
            if (error || (long long)length_on_disk < info.have) why = "the file is shorter than recorded";
        }
    }
    if (why != nullptr) {
        log_warn("partial download %s: discarded: %s", path, why);
        partial_download_discard(path);
        return PARTIAL_DISCARDED;
    }
    *found = info;
    log_trace("partial download %s: %lld of %lld bytes from %s", path, info.have, info.size, info.url);
    return PARTIAL_FOUND;
}

static bool recordable(const partial_download* state)
{
    return strchr(state->url, '\n') == nullptr && strchr(state->validator, '\n') == nullptr &&
           is_hash_hex(state->blake2b) && state->have >= 0 && state->have <= state->size;
}

// Replaces PATH.info with state, as it is: the caller has synced the bytes it claims.
static bool write_record(const char* path, const partial_download* state, char* reason, size_t reason_size)
{
    std::string text = "# Written by the launcher: a release archive being downloaded, to go on from its end.\n";
    text += std::string("url=") + state->url + "\n";
    text += std::string("validator=") + state->validator + "\n";
    text += "size=" + std::to_string(state->size) + "\n";
    text += std::string("blake2b=") + state->blake2b + "\n";
    text += "have=" + std::to_string(state->have) + "\n";
    return storage_replace_file(info_path(path).c_str(), text.data(), text.size(), reason, reason_size);
}

bool partial_download_save(const char* path, const partial_download* state, char* reason, size_t reason_size)
{
    if (!recordable(state)) return reason_text(reason, reason_size, "%s: not a download that can be recorded", path);
    // The bytes first: a record must never promise what the disk lost.
    long long on_disk = 0;
    if (!platform_sync_written(path, &on_disk)) return reason_text(reason, reason_size, "cannot sync %s", path);
    if (on_disk < state->have)
        return reason_text(reason, reason_size, "%s holds fewer than %lld bytes", path, state->have);
    return write_record(path, state, reason, reason_size);
}

// ---- The recorder -------------------------------------------------------------------------

struct partial_recorder {
    std::mutex lock;
    std::condition_variable changed;  // a record due, or the end
    std::thread thread;
    std::string path;
    partial_download state;  // state.have: the bytes the record on the disk claims; -1 before one
    long long every;         // bytes between two records
    // Under the lock: written by the download's thread, read by the recorder's.
    long long written;   // bytes of the file the writer has handed on
    long long since;     // of them, since the last record was asked for
    long long asked_ms;  // when it was asked for, on the monotonic clock
    bool due;            // a record is asked for
    bool quit;
    bool failed;  // a record could not be written: no more are tried
};

// Syncs the file, then records the bytes the sync covered (never more than the
// writer had handed on: bytes beyond them are an earlier attempt's, to be cut).
// On the recorder's thread, outside the lock.
static bool record_now(partial_recorder* recorder, long long written)
{
    long long on_disk = 0;
    char reason[256] = "";
    partial_download state = recorder->state;
    if (!platform_sync_written(recorder->path.c_str(), &on_disk)) {
        reason_text(reason, sizeof reason, "cannot sync %s", recorder->path.c_str());
    } else {
        state.have = std::min(on_disk, written);
        if (!recordable(&state))
            reason_text(reason, sizeof reason, "%s: not a download that can be recorded", recorder->path.c_str());
        else
            write_record(recorder->path.c_str(), &state, reason, sizeof reason);
    }
    if (reason[0] != '\0') {
        // The download goes on; a kill now costs it all, a cut still records it at its end.
        log_warn("partial download %s: not recorded while it runs: %s", recorder->path.c_str(), reason);
        return false;
    }
    std::lock_guard<std::mutex> hold(recorder->lock);
    recorder->state.have = state.have;
    return true;
}

static void run_recorder(partial_recorder* recorder)
{
    std::unique_lock<std::mutex> hold(recorder->lock);
    for (;;) {
        recorder->changed.wait(hold, [&] { return recorder->quit || recorder->due; });
        if (recorder->quit) return;
        recorder->due = false;
        long long written = recorder->written;
        hold.unlock();
        bool recorded = record_now(recorder, written);
        hold.lock();
        if (!recorded) {
            recorder->failed = true;
            return;
        }
    }
}

partial_recorder* partial_download_record_start(const char* path, const partial_download* state, long long from)
{
    if (state->validator[0] == '\0') {
        // A record that names another reply's validator would resume this file against it.
        std::error_code error;
        std::filesystem::remove(info_path(path), error);
        log_trace("partial download %s: not recorded: the reply has no validator to resume against", path);
        return nullptr;
    }
    partial_recorder* recorder = new (std::nothrow) partial_recorder();
    if (recorder == nullptr) return nullptr;
    recorder->path = path;
    recorder->state = *state;
    recorder->state.have = -1;
    recorder->every = std::min<long long>(
        PARTIAL_RECORD_BYTES_MAX, std::max<long long>(PARTIAL_RECORD_BYTES_MIN, state->size / PARTIAL_RECORD_SHARE));
    recorder->written = std::max(0LL, from);
    recorder->asked_ms = monotonic_ms();
    // The first record, before the first byte, is written here: only then may the bytes come.
    if (!record_now(recorder, recorder->written)) {
        delete recorder;
        return nullptr;
    }
    try {
        recorder->thread = std::thread(run_recorder, recorder);
    } catch (...) {
        log_warn("partial download %s: cannot start the recorder's thread", path);
        delete recorder;
        return nullptr;
    }
    return recorder;
}

void partial_download_record_progress(partial_recorder* recorder, long long count)
{
    if (recorder == nullptr) return;
    std::lock_guard<std::mutex> hold(recorder->lock);
    recorder->written += count;
    recorder->since += count;
    if (recorder->failed || recorder->due) return;
    long long now = monotonic_ms();
    if (recorder->since >= recorder->every || now - recorder->asked_ms >= PARTIAL_RECORD_MS) {
        recorder->since = 0;
        recorder->asked_ms = now;
        recorder->due = true;
        recorder->changed.notify_all();
    }
}

long long partial_download_recorded(partial_recorder* recorder)
{
    if (recorder == nullptr) return -1;
    std::lock_guard<std::mutex> hold(recorder->lock);
    return recorder->state.have;
}

void partial_download_record_stop(partial_recorder* recorder)
{
    if (recorder == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(recorder->lock);
        recorder->quit = true;
        recorder->changed.notify_all();
    }
    if (recorder->thread.joinable()) recorder->thread.join();
    delete recorder;
}

void partial_download_discard(const char* path)
{
    // The record first: a partial file without one is discarded on the next load anyway.
    std::error_code error;
    std::filesystem::remove(info_path(path), error);
    std::filesystem::remove(info_path(path) + ".new", error);
    std::filesystem::remove(path, error);
}
