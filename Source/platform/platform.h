// The few operating-system services the launcher needs, one implementation per OS:
// platform_posix.cpp (Linux and other POSIX systems) and platform_win32.cpp.
#pragma once

#include <stddef.h>

enum platform_result { PLATFORM_OK = 0, PLATFORM_FAILED = -1, PLATFORM_EXISTS = -2 };

// Creates one directory (not its parents). PLATFORM_EXISTS when it is already there.
int platform_make_directory(const char* path);

// Renames the file from to the path to, replacing a file already there in one step.
int platform_replace_file(const char* from, const char* to);

// When path itself is a symbolic link (on Windows also a junction), removes the
// link, never what it points to. 1 when a link was removed, 0 when path is no
// link (or does not exist), -1 when the link could not be removed.
int platform_remove_link(const char* path);

// Applies permission bits to a path. Only the bits in 0777 are ever applied.
// On Windows only the owner-write bit (0200) has an effect.
int platform_change_mode(const char* path, unsigned int mode);

// Opens a web address in the user's browser. Returns false when it could not be handed over.
bool platform_open_url(const char* url);

// The proxy that the user's system settings choose for url, as libcurl takes it
// ("http://host:port"), written into proxy; "" when they say to connect directly.
// false when the system has no proxy setting to offer (always on POSIX, where
// libcurl reads https_proxy, http_proxy, no_proxy and all_proxy itself).
bool platform_system_proxy(const char* url, char* proxy, size_t size);

// Starts a program by its path (relative to the working directory) without waiting for it.
// The child inherits the environment and working directory; its only argument is its path.
bool platform_start_program(const char* path);

// ---- Output files (written in one pass, as the archive extraction does) ----

// Opens a file for writing from its start: creates it (mode 0666 less the umask) or
// truncates an existing one in place. Only regular files are written, never through a
// symbolic link; an existing file whose owner-write bit (0200) is clear is read-only
// for every user and is refused. Returns a handle >= 0, or -1.
int platform_create_file(const char* path);

// Writes all size bytes to a handle from platform_create_file. false on any failure.
bool platform_write_file(int file, const void* data, size_t size);

// Sets the file's access and modification time to modification_time (seconds since
// 1970, UTC) unless it is negative, then closes the handle. false when either fails;
// the handle is closed in any case.
bool platform_close_file(int file, long long modification_time);

// The platform's own directory separator.
#if defined(_WIN32)
#define PLATFORM_SEPARATOR '\\'
#else
#define PLATFORM_SEPARATOR '/'
#endif
