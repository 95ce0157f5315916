// One updater per folder: the lock that the launcher window and the release
// tool hold while they recover an interrupted install, check or update, so
// that two of them started in one working folder take turns instead of mixing
// two releases in rundata or reading a record while the other rewrites it.
// The lock is a file held with platform_lock_file: the system lets it go when
// its holder ends, killed too, so a crash never leaves the folder locked.
// Paired with folder_lock.cpp.
#pragma once

#include "data_paths.h"

// Vintrel's files: ddata and rundata (the records, the trust, the archive, the
// journal, the install).
#define FOLDER_LOCK_APP DATA_APP_LOCK_FILE
// The launcher's own update (launcher/ and its download): a lock of its own, so
// that the window's two workers never hold one file through two handles.
#define FOLDER_LOCK_LAUNCHER DATA_LAUNCHER_LOCK_FILE

// What a second launcher shows and says while another holds the folder.
#define FOLDER_LOCK_BUSY_TEXT "Another Quorvane Launcher is updating this folder"

// Takes the lock at path (its folder is made when missing), trying again for up
// to wait_ms (0: once) while another holder has it. false when another process,
// or another thread of this one, holds it still. The thread that holds a lock
// may take it again: each take is matched by one folder_lock_release, and the
// lock goes with the last. A lock file that cannot be opened or locked at all
// (a file system without locks) is logged and the caller goes on without it:
// a folder the system cannot lock must not stop every update for good.
bool folder_lock_take(const char* path, int wait_ms);

// Gives back one take of the calling thread.
void folder_lock_release(const char* path);

// Whether the calling thread holds the lock at path.
bool folder_lock_held(const char* path);
