// The launcher's own versions in the working folder, which the stub reads at
// every start and the self-update writes. Paired with launcher_versions.cpp.
//
//   launcher/state               which version starts: lines of name=value
//       current=1.0.1            the newest applied version (none: the installed launcher)
//       previous=1.0.0           the one before it, kept to go back to (none: the installed launcher)
//       refused=1.0.2            a version that was rolled back; never applied again (once or more)
//   launcher/1.0.1/<program>     each applied version in its own folder, never changed once in place
//   launcher/crashes             "VERSION COUNT": failed starts in a row of that version
//   launcher/.staging/           a version being unpacked (the self-update's, removed when seen again)
//
// The installed launcher is the one that the setup program or the package put
// beside the stub (app/<program>); it is what starts when the state names
// nothing or names a folder that is gone. Files here are replaced whole:
// written beside their place, synced, renamed over it, so that a kill or a
// power cut finds the old file or the new one.
#pragma once

#include <cstddef>

#include "data_paths.h"
#include "version_record.h"

#define LAUNCHER_FOLDER DATA_LAUNCHER_FOLDER
#define LAUNCHER_STATE_FILE DATA_LAUNCHER_STATE_FILE
#define LAUNCHER_CRASHES_FILE DATA_LAUNCHER_CRASHES_FILE
#define LAUNCHER_STAGING_FOLDER DATA_LAUNCHER_STAGING_FOLDER
#define LAUNCHER_INSTALLED_FOLDER "app"  // beside the stub
#if defined(_WIN32)
#define LAUNCHER_PROGRAM_NAME "QuorvaneLauncher.exe"
#else
#define LAUNCHER_PROGRAM_NAME "quorvane-launcher"
#endif
// The app name that launcher releases are signed for.
#define LAUNCHER_APP_NAME "Launcher"

enum {
    LAUNCHER_REFUSED_MAX = 16,
    LAUNCHER_PATH_BYTES = 512,
    LAUNCHER_QUICK_EXIT_MS = 5000,      // a failure sooner than this after the start is a failed start
    LAUNCHER_CRASHES_TO_ROLL_BACK = 3,  // failed starts in a row that send the stub back
    LAUNCHER_LOCK_WAIT_MS = 10000,      // how long a rename waits for a file held by a scanner
    // How long the stub, and a self-update called on its own, wait for the
    // launcher's update lock (launcher/update.lock) before changing the state.
    LAUNCHER_STATE_LOCK_WAIT_MS = 3000
};

struct launcher_versions {
    bool has_current;
    version_record current;
    bool has_previous;
    version_record previous;
    int refused_count;
    version_record refused[LAUNCHER_REFUSED_MAX];
};

// Reads launcher/state. No file (nothing applied yet) is no failure: the state
// is then empty. false, with the state empty and reason set, for a file that
// cannot be read or is damaged.
bool launcher_versions_read(launcher_versions* state, char* reason, size_t reason_size);

// Replaces launcher/state (making launcher/ when needed). false, and the file
// as it was, when it cannot be written.
bool launcher_versions_write(const launcher_versions* state, char* reason, size_t reason_size);

// launcher/VERSION and launcher/VERSION/<program>.
void launcher_version_folder(const version_record& version, char* path, size_t size);
void launcher_version_program(const version_record& version, char* path, size_t size);

bool launcher_version_refused(const launcher_versions* state, const version_record& version);
// Adds version to the refused ones (the oldest entry gives way when full).
void launcher_refuse_version(launcher_versions* state, const version_record& version);

// The quick crashes in a row counted for version (0 when launcher/crashes names another).
int launcher_crash_count(const version_record& version);
// Sets the count; 0 removes the file. false when it cannot be written.
bool launcher_set_crash_count(const version_record& version, int count);

// Writes bytes to path in one step (storage_replace_file): path.new written and
// synced, renamed over path (waiting out a file held for a moment), the folder
// synced; the steps between are test points.
bool launcher_write_file_atomically(const char* path, const char* bytes, size_t length, char* reason,
                                    size_t reason_size);

// ---- Test points ----------------------------------------------------------------
// The self-update and the writes above pass named points in order; a test hook
// sees each one (numbered from 1 since the hook was set) and may end the
// process there, as a kill or a power cut would.
typedef void (*launcher_test_hook)(int point, const char* what, void* argument);
void launcher_set_test_hook(launcher_test_hook hook, void* argument);
void launcher_test_point(const char* what);
