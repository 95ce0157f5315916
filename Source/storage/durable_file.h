// Small files of the launcher's own (the trust state, the records beside a
// download, the launcher's versions, the install's records) written so that a
// kill or a power cut finds the old file or the new one whole, never a mix, and
// read back with a bound. Paired with durable_file.cpp.
#pragma once

#include <stddef.h>

#include <string>

// Writes bytes to path (created, or an existing file truncated; never through a
// link), moves them to the disk when sync is true, and closes it. The first half
// of a replace, for a caller that publishes the file by a rename of its own.
// false with "cannot create PATH: cause" or "cannot write PATH: cause" in reason.
bool storage_write_synced(const char* path, const void* bytes, size_t length, bool sync, char* reason,
                          size_t reason_size);

// The ways a replace can differ from the plain one: all zero for it.
struct storage_replace_options {
    // How long the rename may wait for a file held open for a moment by a
    // scanner on Windows (platform_move_patiently); 0: one try.
    int wait_ms;
    // Called between the steps ("write PATH: synced, not yet renamed", "write
    // PATH: renamed"), for the tests that end the program at every step.
    void (*step)(const char* what, void* argument);
    void* argument;
    // > 0: the file's modification time (seconds since 1970, UTC), set before
    // the rename; 0: the time the system gives it.
    long long modification_time;
};

// Replaces path with bytes in one step: PATH.new written and synced, renamed
// over path, then path's folder synced, so that the rename outlives a power
// cut too. A failure leaves path as it was and removes PATH.new; reason says
// "cannot create|write PATH.new: cause" or "cannot rename PATH.new to PATH: cause".
// Without a reason buffer (null) the failure is logged as "write PATH: reason".
bool storage_replace_file(const char* path, const void* bytes, size_t length, char* reason, size_t reason_size,
                          const storage_replace_options* options = nullptr);

enum storage_read_result { STORAGE_READ_OK = 0, STORAGE_READ_MISSING, STORAGE_READ_FAILED, STORAGE_READ_TOO_LONG };

// Reads the whole of a small file into text, at most bytes_max bytes: a longer
// file is STORAGE_READ_TOO_LONG (text then holds its first bytes_max + 1).
// STORAGE_READ_MISSING when it cannot be opened (errno says why), whether
// it is not there or refuses to be read.
int storage_read_file(const char* path, size_t bytes_max, std::string* text);
