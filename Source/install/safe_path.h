// Paths that the launcher reads back from its own files (the install journal,
// the manifests of installed releases, the partial download's record,
// launcher/state) are proven before any of them is used: a torn write, a disk
// error or anyone who can write to ddata must not turn a recovery or a clean-up
// into a deleter of files elsewhere. Paired with safe_path.cpp.
#pragma once

#include <cstddef>

// Whether the length bytes at segment are one plain name: not empty, not "."
// nor "..", without a slash, a backslash or a NUL; on Windows also without a
// colon (a drive or a data stream) and not a name that Windows changes or
// takes for a device (a trailing dot or space, "nul.txt").
bool path_segment_is_plain(const char* segment, size_t length);

// Whether path is folder, a slash, then one or more plain segments separated
// by single slashes ("rundata/data/a.txt" below "rundata"): relative, never
// climbing out, no absolute or drive form, no backslash. folder is the
// program's own ("rundata", "ddata/staging") and is compared as it is written.
bool path_is_below(const char* path, const char* folder);

// Whether no folder on the way from folder (itself not looked at: it may be a
// link the user made, such as rundata on another disk) down to path is a
// symbolic link or, on Windows, a junction or other redirecting reparse point.
// The last segment of path is looked at too when last_too: a step that moves
// a link moves only the link, but a mode set through one changes its target.
// Only for a path that path_is_below(path, folder) has proven. A part of the
// way that does not exist yet is no link; a part that cannot be looked at counts
// as one.
bool path_has_no_link(const char* path, const char* folder, bool last_too);
