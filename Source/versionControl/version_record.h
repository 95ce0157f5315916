// The version record: three signed 32-bit numbers, major.minor.patch, as the
// version files, the release signatures, the interface and the release tool
// know them. Paired with version_record.cpp.
#pragma once

#include <cstddef>

struct version_record {
    int major;
    int minor;
    int patch;
};

// Exactly "MAJOR.MINOR.PATCH", three decimal numbers from 0 to 2147483647.
// false, and the record unchanged, for anything else.
bool version_parse(const char* text, version_record* record);

// A version file's text: {"version":"MAJOR.MINOR.PATCH"} as the launcher writes
// it, with white space wherever JSON allows it and further members after
// "version". A missing minor or patch reads as 0 ("1.2" is 1.2.0). false, and
// the record unchanged, when the text is no such file or a number lies outside
// a signed 32-bit integer.
bool version_parse_file_text(const char* text, size_t length, version_record* record);

// < 0, 0 or > 0 as a is older than, the same as or newer than b.
int version_compare(const version_record& a, const version_record& b);

inline bool version_equal(const version_record& a, const version_record& b)
{
    return version_compare(a, b) == 0;
}
