// Moving an unpacked release from its staging folder into the install folder,
// all or nothing. Paired with staged_install.cpp.
#pragma once

// Moves every file and directory below staging to the same place below install.
// What stands in the way (an older file, a directory where the release has a
// file, a file where it has a directory, a symbolic link) is moved aside into
// the folder replaced first, so nothing is ever written through a link. When any
// step fails, every step is undone and install is left as it was; true once the
// whole release is in place. Files of install that the release does not carry stay.
// Directories keep their owner's write access while files move in; the modes the
// release gave its new directories are applied last.
bool staged_install_move(const char* staging, const char* install, const char* replaced);

// Removes a work folder of the installer with everything in it, making its
// directories writable first (a release may have left one unwritable). A folder
// that still cannot be removed is renamed aside, so the next update starts from
// an empty one. true when path no longer exists.
bool staged_install_clear(const char* path);
