// Installing a proven release: unpacked into a staging folder first, synced, then
// moved into the install folder through the install journal (install_journal.h),
// together with the installed version's record and the release's manifest, and
// the files of the previous release that this one no longer has removed. Paired
// with staged_install.cpp.
//
// The layout, relative to the working directory:
//   rundata/                        the installed release
//   ddata/current_version.json      its version
//   ddata/manifests/X.Y.Z.files     what release X.Y.Z installed into rundata
//   ddata/staging/                  the release being unpacked
//   ddata/install.journal, ddata/replaced/   an install under way (install_journal.h)
//   ddata/install.damaged           an install whose journal was damaged was set aside; removed
//                                   by the next install that completes
#pragma once

#include <cstddef>

#include "archive.h"
#include "data_paths.h"
#include "version_record.h"

struct staged_install_request {
    const char* archive;                    // the release archive, already proven to be the maker's
    version_record version;                 // the version it is signed for
    extract_entry_callback entry_callback;  // after each unpacked entry (its path in the staging folder)
    void* entry_argument;
    // Asked again and again until the commit (inside large entries too, and
    // between any two steps of the preparation): true stops the install, and
    // nothing of the installation has changed.
    bool (*cancelled)(void* context);
    // Asked once, right before the journal commits: false cancels as above. From
    // a true answer on the install is no longer cancellable. Null: always true.
    bool (*commit)(void* context);
    void* context;
    // The folder the release goes into (the managed application's:
    // DATA_INSTALL_FOLDER, the one place the install journal lets an install change).
    const char* install_dir;
};

enum staged_install_result {
    STAGED_INSTALLED,    // the release, its version record and manifest are in place
    STAGED_CANCELLED,    // stopped before the commit: nothing changed
    STAGED_REFUSED,      // the release or the installation cannot be installed: nothing changed
    STAGED_NO_FILES,     // the release holds no files (it would install nothing): refused, nothing changed
    STAGED_IN_USE,       // a file it would replace is held by a running program (Windows): the reason
                         // is STAGED_IN_USE_REASON, for the user; refused, nothing changed
    STAGED_ROLLED_BACK,  // a step failed after the commit and the installation is as it was
    STAGED_UNFINISHED    // neither finished nor undone: the journal stays for the next start
};

// What the user is told when the installed program runs and blocks the install.
#define STAGED_IN_USE_REASON "Close Vintrel to update"

// Installs the release; reason receives why it was not installed. An unfinished
// install left by an earlier run is recovered first (staged_install_recover).
int staged_install_release(const staged_install_request* request, char* reason, size_t reason_size);

// Whether the installed program (FOLDER/Vintrel.exe) is held by a running
// Vintrel, so that it cannot be replaced (Windows only; logged when it is).
bool staged_install_program_in_use(const char* folder);

// To be called at every start, before anything reads rundata or the installed
// version: completes or rolls back an install that was cut short (see
// install_journal.cpp for which), and removes the work folders of one that was
// never committed. false when an install was left that could not be finished.
// A journal that is damaged (it cannot be read, names a place no install
// changes or leads through a link) is set aside untouched, and the
// installation is marked damaged (staged_install_damage) until the next
// install completes: that install puts the release back whole.
bool staged_install_recover(char* reason, size_t reason_size);

// Whether a damaged install was set aside since the last install completed:
// rundata may miss files, and the next update repairs it. text receives what
// was damaged ("" when nothing was).
bool staged_install_damage(char* text, size_t size);
