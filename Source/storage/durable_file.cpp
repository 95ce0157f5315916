// Small files written in one step and read with a bound; see durable_file.h.
#include "durable_file.h"

#include <cstdio>

#include "log.h"
#include "platform.h"
#include "reason_text.h"

// Copies the platform's text for the last system error, so each caller takes it right after the
// failing call, before a later call can change it.
static std::string system_reason()
{
    char text[256];
    platform_error_text(text, sizeof text);
    return text;
}

// modification_time: negative for the system's, as platform_close_file takes it.
static bool write_synced(const char* path, const void* bytes, size_t length, bool sync, long long modification_time,
                         char* reason, size_t reason_size)
{
    int file = platform_create_file(path);
    if (file < 0) return reason_text(reason, reason_size, "cannot create %s: %s", path, system_reason().c_str());
    // The sync runs only after a complete write, and never when sync is false.
    bool written = platform_write_file(file, bytes, length) && (!sync || platform_sync_file(file));
    // The cause is taken before the close, which may set a new system error.
    std::string cause = written ? "" : system_reason();
    // The file is closed on every path; a failed close replaces the reason only when the write
    // itself had succeeded, so the first cause is the one reported.
    if (!platform_close_file(file, modification_time) && written) {
        written = false;
        cause = system_reason();
    }
    if (!written) return reason_text(reason, reason_size, "cannot write %s: %s", path, cause.c_str());
    return true;
}

bool storage_write_synced(const char* path, const void* bytes, size_t length, bool sync, char* reason,
                          size_t reason_size)
{
    // -1 leaves the modification time to the system.
    return write_synced(path, bytes, length, sync, -1, reason, reason_size);
}

static void pass_step(const storage_replace_options* options, const char* path, const char* step)
{
    if (options->step != nullptr)
        options->step((std::string("write ") + path + ": " + step).c_str(), options->argument);
}

static bool replace_file(const char* path, const void* bytes, size_t length, char* reason, size_t reason_size,
                         const storage_replace_options* options)
{
    // All zero: one rename attempt, no step callback, the system's modification time.
    static const storage_replace_options plain = {};
    if (options == nullptr) options = &plain;
    // The temporary file sits beside path, in the same folder, so the rename stays within that
    // folder.
    std::string temporary = std::string(path) + ".new";
    // On the disk before the rename publishes it: a power cut finds the old
    // file or the new one whole, never a new name over lost bytes.
    const long long modification_time = options->modification_time > 0 ? options->modification_time : -1;
    if (!write_synced(temporary.c_str(), bytes, length, true, modification_time, reason, reason_size)) {
        // A partly written PATH.new is never left behind.
        remove(temporary.c_str());
        return false;
    }
    pass_step(options, path, "synced, not yet renamed");
    if (platform_move_patiently(temporary.c_str(), path, options->wait_ms) != PLATFORM_OK) {
        // Taken before remove, which could change the last system error.
        std::string cause = system_reason();
        remove(temporary.c_str());
        return reason_text(reason, reason_size, "cannot rename %s to %s: %s", temporary.c_str(), path, cause.c_str());
    }
    pass_step(options, path, "renamed");
    // Examples: "data/trust.txt" gives "data", "/trust.txt" gives "/" (slash at 0 keeps the root),
    // "trust.txt" gives ".".
    std::string folder = path;
    size_t slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? "." : folder.substr(0, slash == 0 ? 1 : slash);
    // Its result is not checked: the rename has already published the file, so the replace counts
    // as done.
    platform_sync_directory(folder.c_str());
    return true;
}

bool storage_replace_file(const char* path, const void* bytes, size_t length, char* reason, size_t reason_size,
                          const storage_replace_options* options)
{
    if (reason != nullptr && reason_size > 0) return replace_file(path, bytes, length, reason, reason_size, options);
    // No caller to hand the reason to: it goes to the log.
    char cause[512] = "";
    if (replace_file(path, bytes, length, cause, sizeof cause, options)) return true;
    log_warn("write %s: %s", path, cause);
    return false;
}

int storage_read_file(const char* path, size_t bytes_max, std::string* text)
{
    // Cleared first, so a missing file leaves text empty.
    text->clear();
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return STORAGE_READ_MISSING;  // errno says why
    // One byte past the bound shows a longer file: with bytes_max 4 and a 10-byte file, 5 bytes
    // are read, 5 > 4 gives STORAGE_READ_TOO_LONG.
    text->resize(bytes_max + 1);
    size_t length = fread(&(*text)[0], 1, text->size(), file);
    // ferror must be asked before fclose, while the stream still exists.
    bool failed = ferror(file) != 0;
    fclose(file);
    // On a failed read, text keeps the bytes read before the error.
    text->resize(length);
    if (failed) return STORAGE_READ_FAILED;
    return length > bytes_max ? STORAGE_READ_TOO_LONG : STORAGE_READ_OK;
}
