// Unpacking of zip archives into a directory (over libzip).
#pragma once

// Called after each unpacked entry with its full destination path; a negative
// result stops the extraction.
typedef int (*extract_entry_callback)(const char* path, void* argument);

// 0 when every entry was unpacked and the archive closed cleanly, -1 otherwise.
int extract_archive(const char* archive_path, const char* destination_dir,
                    extract_entry_callback callback, void* argument);

// The sum of the sizes of the archive's entries once unpacked (as its central
// directory states them), or -1 when the archive cannot be read.
long long archive_unpacked_size(const char* archive_path);

// The number of entries of the archive, or -1 when it cannot be read.
int archive_entry_count(const char* archive_path);

// The launcher's entry callback: prints "<path> <argument as hex>\n" to stdout; returns 0.
int print_extracted_entry(const char* path, void* argument);
