// The launcher's own update, applied: a proven launcher release unpacked into
// a versioned folder of the working folder, and the state switched to it in
// one rename, so that the stub starts it from the next start on. The running
// launcher and the one before it stay untouched. Paired with self_update.cpp;
// the layout is launcher_versions.h's.
//
// A kill or a power cut at any step leaves a launcher that starts: before the
// state's rename the stub starts what it started before, from it on the new
// version. Work left by a cut-short run (the staging folder, a half-removed
// old version) is cleared by the next apply.
#pragma once

#include <cstddef>

#include "version_record.h"

enum self_update_result {
    SELF_UPDATE_APPLIED = 0,  // the stub starts version from the next start on
    SELF_UPDATE_ALREADY,      // version is applied already: nothing done
    SELF_UPDATE_REFUSED,      // the archive or the version cannot be applied: nothing changed
    SELF_UPDATE_FAILED,       // a file could not be written or moved: what starts is unchanged
    SELF_UPDATE_STOPPED       // cancelled before the switch: nothing changed, the next apply starts over
};

// Applies a launcher release archive that was proven to be the maker's
// release of version (the caller checked its signature). Returns a
// self_update_result; reason says why for REFUSED, FAILED and STOPPED.
//
// cancelled (null: never) is asked between the steps and while unpacking, up
// to the switch: true then removes what this apply made and returns STOPPED.
// From the state's rename on the version is applied and the clearing of older
// versions runs to its end whatever is asked, so that no stop leaves a half state.
int self_update_apply(const char* archive, const version_record& version, char* reason, size_t reason_size,
                      bool (*cancelled)(void* context) = nullptr, void* context = nullptr);

// Whether version is applied and waits for the next start (launcher/state
// names it as current) while the running launcher is another version.
bool self_update_pending(const version_record& running, version_record* waiting);
