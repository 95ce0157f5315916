// Proving paths read back from the launcher's own files: see safe_path.h.
#include "safe_path.h"

#include <cstring>
#include <string>

#include "archive.h"
#include "platform.h"

bool path_segment_is_plain(const char* segment, size_t length)
{
    if (length == 0 || (length == 1 && segment[0] == '.') || (length == 2 && segment[0] == '.' && segment[1] == '.'))
        return false;
    for (size_t i = 0; i < length; i++)
        if (segment[i] == '/' || segment[i] == '\\' || segment[i] == '\0') return false;
#if defined(_WIN32)
    // The same rule the unpacking of a release applies there: no name it would
    // refuse can be the launcher's own.
    if (archive_windows_name_problem(segment, length) != nullptr) return false;
#endif
    return true;
}

bool path_is_below(const char* path, const char* folder)
{
    const size_t folder_length = strlen(folder);
    if (folder_length == 0 || strncmp(path, folder, folder_length) != 0 || path[folder_length] != '/') return false;
    const char* segment = path + folder_length + 1;
    for (;;) {
        const char* slash = strchr(segment, '/');
        size_t length = slash != nullptr ? (size_t)(slash - segment) : strlen(segment);
        if (!path_segment_is_plain(segment, length)) return false;
        if (slash == nullptr) return true;
        segment = slash + 1;
    }
}

bool path_has_no_link(const char* path, const char* folder, bool last_too)
{
    const std::string whole(path);
    for (size_t slash = whole.find('/', strlen(folder) + 1); slash != std::string::npos;
         slash = whole.find('/', slash + 1))
        if (platform_is_link(whole.substr(0, slash).c_str()) != 0) return false;
    return !last_too || platform_is_link(path) == 0;
}
