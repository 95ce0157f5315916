// Unpacking of zip archives into a directory (over libzip).
#pragma once

#include <stddef.h>

// Called after each unpacked entry with its full destination path; a negative
// result stops the extraction.
typedef int (*extract_entry_callback)(const char* path, void* argument);

// 0 when every entry was unpacked and the archive closed cleanly, -1 otherwise.
int extract_archive(const char* archive_path, const char* destination_dir, extract_entry_callback callback,
                    void* argument);

// What an extraction may be asked beyond extract_archive's arguments.
struct extract_options {
    extract_entry_callback callback;  // as extract_archive's, or null
    void* argument;                   // passed to callback and cancelled
    // Asked before every entry and between the pieces of an entry's data (at
    // least once per 256 KiB written), so that a large entry stops within a
    // moment: true stops the extraction with -1. Null: never.
    bool (*cancelled)(void* argument);
    // Starts each file's data on its way to the disk as the file is finished
    // (platform_begin_sync), for a caller that will publish the files and wait
    // for them with platform_finish_sync first.
    bool sync_files;
};

// extract_archive with options (null: none, as extract_archive).
int extract_archive_with(const char* archive_path, const char* destination_dir, const extract_options* options);

// The number of the archive's entries that are files (not directories, not
// symbolic links), or -1 when the archive cannot be read.
long long archive_file_count(const char* archive_path);

// The sum of the sizes of the archive's entries once unpacked (as its central
// directory states them), or -1 when the archive cannot be read. entry_count,
// when given, receives the number of entries.
long long archive_unpacked_size(const char* archive_path, int* entry_count);

// Why an entry name cannot name a file on Windows, or nullptr when it can: a
// colon (a drive, or an alternate data stream such as "Vintrel.exe:stream"), a
// reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$,
// CONOUT$; with any extension, in any case) or a component that ends in a dot or
// a space, which Windows would silently drop. The extraction refuses such
// entries on Windows; the check itself is the same on every system.
const char* archive_windows_name_problem(const char* name, size_t length);
