// Unpacking of zip archives into a directory, over libzip. Paired with archive.h.
//
// Every entry is written below the destination in the order of the archive's
// central directory: the directories its path needs are created first, its data is
// streamed to the file, its stored Unix mode is applied, and the caller's callback
// hears of it. The first failure, or a cancel (asked before each entry and between
// the pieces of one), stops the extraction; entries already written stay.
#include "archive.h"

#include "log.h"
#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <zip.h>

// ---- Limits and the per-call work area ----

// The longest destination name and the longest full path of an entry, in characters.
static const size_t path_max_length = 32766;
static const size_t path_buffer_size = 32768;
static const size_t data_buffer_size = 256 * 1024;

// External attributes: bit 29 lies in the Unix file-type field and is set for
// symbolic links; 0x10 is the MS-DOS directory attribute.
static const zip_uint32_t link_attribute_bit = 0x20000000u;
static const zip_uint32_t dos_directory_attribute = 0x10u;

// Everything one extraction needs, allocated once per call and reused for every entry.
struct extraction {
    char path[path_buffer_size];  // destination prefix, then the current entry's name
    char made[path_buffer_size];  // the directory the last walk ended in (it exists)
    size_t made_length;           // 0 before the first walk
    unsigned char data[data_buffer_size];
    extract_options options;
    // Modes of directory entries, applied once every entry is in: a directory
    // the archive closes to its owner must still take its own files first.
    std::vector<std::pair<std::string, unsigned int>> directory_modes;
};

// ---- Names and paths ----

static bool is_name_separator(char c)
{
    return c == '/' || c == '\\';
}

// Separators of paths on this system: the slash everywhere, the backslash on Windows.
static bool is_path_separator(char c)
{
    return c == '/' || c == PLATFORM_SEPARATOR;
}

// True when a component of the entry name, between slashes or backslashes, is "..".
static bool climbs_out(const char* name, size_t length)
{
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i == length || is_name_separator(name[i])) {
            if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
            start = i + 1;
        }
    }
    return false;
}

static bool same_letters(const char* text, size_t length, const char* upper_case)
{
    if (strlen(upper_case) != length) return false;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if ((c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c) != upper_case[i]) return false;
    }
    return true;
}

// A device name whatever follows its first dot: "nul.txt" is the device too.
static bool is_reserved_device_name(const char* component, size_t length)
{
    size_t base = 0;
    while (base < length && component[base] != '.') base++;
    while (base > 0 && component[base - 1] == ' ') base--;
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : devices)
        if (same_letters(component, base, device)) return true;
    if (base == 4 && component[3] >= '1' && component[3] <= '9')
        return same_letters(component, 3, "COM") || same_letters(component, 3, "LPT");
    return false;
}

const char* archive_windows_name_problem(const char* name, size_t length)
{
    if (memchr(name, ':', length) != nullptr) return "a colon names a drive or a data stream on Windows";
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i < length && !is_name_separator(name[i])) continue;
        const char* component = name + start;
        size_t component_length = i - start;
        start = i + 1;
        if (component_length == 0) continue;
        if (is_reserved_device_name(component, component_length)) return "a reserved device name on Windows";
        bool dots_only = component_length <= 2 && component[0] == '.' && component[component_length - 1] == '.';
        char last = component[component_length - 1];
        if (!dots_only && (last == '.' || last == ' ')) return "Windows drops a dot or a space at the end of a name";
    }
    return nullptr;
}

// Windows paths may begin with a drive, "C:"; the walk never creates that part.
static size_t drive_prefix_length(const char* path)
{
    if (PLATFORM_SEPARATOR != '\\') return 0;
    char c = path[0];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter && path[1] == ':' ? 2 : 0;
}

// Creates one directory. One that exists already is no failure, but a symbolic
// link in its place is replaced by a directory: it is never followed.
static int make_directory(const char* path)
{
    int made = platform_make_directory(path);
    if (made == PLATFORM_EXISTS) {
        int link = platform_remove_link(path);
        made = link < 0 ? PLATFORM_FAILED : link > 0 ? platform_make_directory(path) : PLATFORM_OK;
    }
    return made == PLATFORM_FAILED ? -1 : 0;
}

// Creates every directory named by the full path up to each of its separators: the
// destination, its parents and the directories of the entry's name. The final
// component is never created here. The directory the previous walk ended in and its
// parents are known to exist and are not asked for again, so archives that keep
// a directory's files together cost one creation per directory.
static int make_directories(extraction* work, size_t length)
{
    char* path = work->path;
    size_t start = drive_prefix_length(path);

    size_t common = 0;
    while (common < work->made_length && common < length && path[common] == work->made[common]) common++;

    size_t last = 0;
    for (size_t position = start + 1; position < length; position++) {
        char separator = path[position];
        if (!is_path_separator(separator)) continue;
        last = position;
        if (position <= common && (position == work->made_length || is_path_separator(work->made[position]))) continue;
        path[position] = '\0';
        if (make_directory(path) != 0) {
            log_trace("cannot create directory %s", path);
            path[position] = separator;
            work->made_length = 0;
            return -1;
        }
        path[position] = separator;
    }
    if (last != work->made_length || last > common) {
        memcpy(work->made, path, last);
        work->made_length = last;
    }
    return 0;
}

// ---- Entries ----
// Streams one file entry's data into the file at the full path and gives the file the
// entry's modification time. Reading to the end of the entry lets libzip check its
// size and CRC, so a damaged entry is a failure, not a silently wrong file.
static int write_entry_data(zip_t* archive, zip_uint64_t index, const zip_stat_t* stat, extraction* work)
{
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) {
        log_trace("cannot read entry %s: %s", work->path, zip_strerror(archive));
        return -1;
    }
    int file = platform_remove_link(work->path) < 0 ? -1 : platform_create_file(work->path);
    if (file < 0) {
        log_trace("cannot write file %s", work->path);
        zip_fclose(entry);
        return -1;
    }

    bool ok = true;
    zip_uint64_t written = 0;
    for (;;) {
        // A single entry may hold a gigabyte: a cancel is heard between its pieces.
        if (work->options.cancelled && work->options.cancelled(work->options.argument)) {
            log_trace("extraction cancelled in the middle of %s", work->path);
            ok = false;
            break;
        }
        zip_int64_t got = zip_fread(entry, work->data, sizeof work->data);
        if (got < 0) {
            log_trace("cannot read entry %s: %s", work->path, zip_file_strerror(entry));
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!platform_write_file(file, work->data, (size_t)got)) {
            log_trace("cannot write file %s", work->path);
            ok = false;
            break;
        }
        written += (zip_uint64_t)got;
    }
    if (ok && (stat->valid & ZIP_STAT_SIZE) && written != stat->size) {
        log_trace("entry %s gave %llu bytes instead of %llu", work->path, (unsigned long long)written,
                  (unsigned long long)stat->size);
        ok = false;
    }

    if (ok && work->options.sync_files && !platform_begin_sync(file)) {
        log_trace("cannot sync file %s", work->path);
        ok = false;
    }
    long long modified = ok && (stat->valid & ZIP_STAT_MTIME) ? (long long)stat->mtime : -1;
    if (!platform_close_file(file, modified) && ok) {
        log_trace("cannot finish file %s", work->path);
        ok = false;
    }
    if (zip_fclose(entry) != 0 && ok) {
        log_trace("cannot finish entry %s", work->path);
        ok = false;
    }
    return ok ? 0 : -1;
}

// One entry: name check, full path, directories, data, mode, callback.
static int extract_entry(zip_t* archive, zip_uint64_t index, extraction* work, size_t prefix_length)
{
    extract_entry_callback callback = work->options.callback;
    void* argument = work->options.argument;
    if (work->options.cancelled && work->options.cancelled(argument)) {
        log_trace("extraction cancelled before entry %llu", (unsigned long long)index);
        return -1;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) {
        log_trace("cannot read the information of entry %llu: %s", (unsigned long long)index, zip_strerror(archive));
        return -1;
    }

    const char* name = stat.name;
    size_t name_length = strlen(name);
    if (climbs_out(name, name_length)) {
        log_trace("refusing entry %s: a \"..\" component leaves the destination", name);
        return -1;
    }
    if (PLATFORM_SEPARATOR == '\\') {
        if (const char* problem = archive_windows_name_problem(name, name_length)) {
            log_trace("refusing entry %s: %s", name, problem);
            return -1;
        }
    }
    if (prefix_length + name_length > path_max_length) {
        log_trace("refusing entry %s: its full path is longer than %zu characters", name, path_max_length);
        return -1;
    }

    // Where the slash is the only separator, a backslash of the name separates too.
    char* path = work->path;
    for (size_t i = 0; i < name_length; i++) {
        char c = name[i];
        path[prefix_length + i] = (c == '\\' && PLATFORM_SEPARATOR == '/') ? '/' : c;
    }
    size_t length = prefix_length + name_length;
    path[length] = '\0';

    if (make_directories(work, length) != 0) return -1;

    bool link = (host == ZIP_OPSYS_UNIX || host == ZIP_OPSYS_OS_X) && (attributes & link_attribute_bit);
    if (!link) {
        bool named_directory = name_length > 0 && is_name_separator(name[name_length - 1]);
        bool directory = named_directory || (attributes & dos_directory_attribute);
        if (named_directory) {
            // Its own directory was made at the final separator by the walk.
        } else if (attributes & dos_directory_attribute) {
            if (make_directory(path) != 0) {
                log_trace("cannot create directory %s", path);
                return -1;
            }
        } else if (write_entry_data(archive, index, &stat, work) != 0) {
            return -1;
        }

        unsigned int mode = attributes >> 16;
        if (mode != 0 && directory) {
            work->directory_modes.emplace_back(path, mode);
        } else if (mode != 0 && platform_change_mode(path, mode) != PLATFORM_OK) {
            log_trace("cannot apply mode %o to %s", mode, path);
            return -1;
        }
    }

    if (callback && callback(path, argument) < 0) {
        log_trace("extraction stopped by the entry callback at %s", path);
        return -1;
    }
    return 0;
}

// Applies the deferred directory modes, deepest directory first, so that no
// directory is closed before those below it have been changed.
static int apply_directory_modes(extraction* work)
{
    auto depth = [](const std::string& path) { return std::count_if(path.begin(), path.end(), is_path_separator); };
    std::stable_sort(work->directory_modes.begin(), work->directory_modes.end(),
                     [&](const auto& a, const auto& b) { return depth(a.first) > depth(b.first); });
    for (const auto& [path, mode] : work->directory_modes) {
        if (platform_change_mode(path.c_str(), mode) != PLATFORM_OK) {
            log_trace("cannot apply mode %o to %s", mode, path.c_str());
            return -1;
        }
    }
    return 0;
}

// ---- Extraction ----

int extract_archive(const char* archive_path, const char* destination_dir, extract_entry_callback callback,
                    void* argument)
{
    extract_options options = {callback, argument, nullptr, false};
    return extract_archive_with(archive_path, destination_dir, &options);
}

int extract_archive_with(const char* archive_path, const char* destination_dir, const extract_options* options)
{
    if (!archive_path || !destination_dir) {
        log_trace("extract_archive: no archive path or no destination");
        return -1;
    }
    size_t destination_length = strlen(destination_dir);
    if (destination_length == 0 || destination_length > path_max_length) {
        log_trace("extract_archive: destination name of %zu characters (1 to %zu allowed)", destination_length,
                  path_max_length);
        return -1;
    }

    int error = 0;
    zip_t* archive = zip_open(archive_path, ZIP_RDONLY, &error);
    if (!archive) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, error);
        log_trace("cannot open archive %s: %s", archive_path, zip_error_strerror(&reason));
        zip_error_fini(&reason);
        return -1;
    }

    int result = 0;
    extraction* work = new (std::nothrow) extraction;
    if (!work) {
        log_warn("no memory to extract %s", archive_path);
        result = -1;
    } else {
        memcpy(work->path, destination_dir, destination_length);
        size_t prefix_length = destination_length;
        if (!is_path_separator(work->path[prefix_length - 1])) work->path[prefix_length++] = PLATFORM_SEPARATOR;
        work->path[prefix_length] = '\0';
        work->made_length = 0;
        work->options = options ? *options : extract_options{nullptr, nullptr, nullptr, false};

        zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count && result == 0; i++)
            result = extract_entry(archive, (zip_uint64_t)i, work, prefix_length);
        if (result == 0) result = apply_directory_modes(work);
        delete work;
    }

    if (zip_close(archive) != 0) {
        log_trace("cannot close archive %s: %s", archive_path, zip_strerror(archive));
        zip_discard(archive);
        result = -1;
    }
    if (result == 0) log_trace("extracted %s into %s", archive_path, destination_dir);
    return result;
}

long long archive_unpacked_size(const char* archive_path, int* entry_count)
{
    int error = 0;
    zip_t* archive = archive_path ? zip_open(archive_path, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        log_trace("cannot open archive %s (libzip error %d)", archive_path ? archive_path : "(none)", error);
        return -1;
    }
    unsigned long long total = 0;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; i++) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, (zip_uint64_t)i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
            log_trace("cannot read the size of entry %lld of %s: %s", (long long)i, archive_path,
                      zip_strerror(archive));
            zip_discard(archive);
            return -1;
        }
        // Sizes past 2^62 say the archive is damaged; capping keeps the sum in range.
        total += std::min<unsigned long long>(stat.size, 1ull << 62);
        if (total > (1ull << 62)) total = 1ull << 62;
    }
    zip_discard(archive);
    if (entry_count) *entry_count = count > INT32_MAX ? INT32_MAX : (int)count;
    return (long long)total;
}

long long archive_file_count(const char* archive_path)
{
    int error = 0;
    zip_t* archive = archive_path ? zip_open(archive_path, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        log_trace("cannot open archive %s (libzip error %d)", archive_path ? archive_path : "(none)", error);
        return -1;
    }
    long long files = 0;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; i++) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        if (zip_stat_index(archive, (zip_uint64_t)i, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
            zip_file_get_external_attributes(archive, (zip_uint64_t)i, 0, &host, &attributes) != 0) {
            log_trace("cannot read entry %lld of %s: %s", (long long)i, archive_path, zip_strerror(archive));
            zip_discard(archive);
            return -1;
        }
        // The same tests as the extraction's: what it would write as a file.
        size_t length = strlen(stat.name);
        bool link = (host == ZIP_OPSYS_UNIX || host == ZIP_OPSYS_OS_X) && (attributes & link_attribute_bit);
        bool directory =
            (length > 0 && is_name_separator(stat.name[length - 1])) || (attributes & dos_directory_attribute);
        if (!link && !directory) files++;
    }
    zip_discard(archive);
    return files;
}
