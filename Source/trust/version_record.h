// The version number (the version record), not the signed record of a release
// (signed_record.h): major.minor.patch as three signed 32-bit numbers, as the
// version files, the release signatures, the signed version record, the
// interface and the release tool know them, with an optional fourth number
// (1.4.2.0, as Windows version blocks write them) and an optional semver
// pre-release (1.5.0-beta.1). Paired with version_record.cpp.
//
// The grammar, for every version this program reads from a maker:
//   MAJOR.MINOR.PATCH[.BUILD][-PRERELEASE]
// each number decimal from 0 to 2147483647 without leading zeros; PRERELEASE
// semver's dot-separated identifiers of [0-9A-Za-z-] (numeric ones without
// leading zeros), at most VERSION_PRERELEASE_MAX bytes. Nothing else: no
// leading "v", no build metadata ("+..."), no signs.
//
// Order is semver's precedence with the fourth number between the patch and
// the pre-release (a missing one counts as 0): 1.0.0-beta < 1.0.0 = 1.0.0.0 <
// 1.0.0.1 < 1.0.1-rc.1 < 1.0.1. Equality is stricter: the same text, so an
// archive signed for 1.4.2.0 is not the release a record names as 1.4.2.
#pragma once

#include <cstddef>

enum {
    VERSION_PRERELEASE_MAX = 63,  // bytes of the pre-release, without its '-'
    VERSION_TEXT_BYTES = 128,     // room for any formatted version and its NUL
    VERSION_REASON_BYTES = 200    // room for any reason below
};

struct version_record {
    int major;
    int minor;
    int patch;
    int build = 0;                                     // the fourth number; 0 when there is none
    int parts = 3;                                     // 4 when the version has its fourth number
    char prerelease[VERSION_PRERELEASE_MAX + 1] = {};  // "" for a release
};

// Exactly the grammar above, nothing around it. false, and the record
// unchanged, for anything else.
bool version_parse(const char* text, version_record* record);

// The grammar above with white space around it allowed, for a version written
// by hand. false, the record unchanged and reason set (quoting the text) for
// anything else, for example "version \"v1.4.2\": drop the leading \"v\"".
bool version_parse_text(const char* text, size_t length, version_record* record, char* reason, size_t reason_size);

// A version file's text as launchers before the version grammar read it: {"version":"1.4.2"}
// with JSON white space anywhere. A missing minor or patch reads as 0 ("1.2"
// is 1.2.0), a number may carry a sign, further members may follow "version".
// false, and the record unchanged, when the text is no such file or a number
// lies outside a signed 32-bit integer.
bool version_parse_file_text(const char* text, size_t length, version_record* record);

// A version file or version record written by a maker or by the release tool:
// one JSON object with a "version" member in the grammar above, anywhere among
// other members of any kind, with a UTF-8 byte order mark and JSON white space
// allowed. false, the record unchanged and reason set for anything else; never
// a silent 0.0.0.
bool version_read_file_text(const char* text, size_t length, version_record* record, char* reason, size_t reason_size);

// The version as people read it: "1.4.2", "1.4.2.0", "1.5.0-beta.1". Always NUL-terminated.
void version_format(const version_record& record, char* text, size_t size);

// The version file's text: for MAJOR.MINOR.PATCH exactly
// "{\"version\":\"%d.%d.%d\"}" (what every launcher reads), for the longer
// forms the same with the formatted version. No line end. Returns the length,
// or -1 when it does not fit (text then holds "").
int version_file_text(const version_record& record, char* text, size_t size);

// < 0, 0 or > 0 as a is older than, of the same precedence as or newer than b.
int version_compare(const version_record& a, const version_record& b);

// The same version, written the same way.
bool version_equal(const version_record& a, const version_record& b);
