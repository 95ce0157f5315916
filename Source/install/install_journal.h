// The install journal: every change that an install makes to rundata (and to the
// installed version's record), written to ddata and synced before the first of
// them is made, so that an install cut short by a kill, a crash or a power cut is
// completed or undone at the next start instead of leaving two releases mixed.
// Paired with install_journal.cpp; staged_install.h makes the plans.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "data_paths.h"

// What one step does. Paths are relative to the working directory.
enum install_step_kind {
    INSTALL_ASIDE,             // path moves into the journal's replaced folder, kept for undoing
    INSTALL_PLACE,             // the staged file from moves to path (nothing stands there any more)
    INSTALL_MAKE_DIRECTORY,    // path is created as a directory
    INSTALL_REMOVE_DIRECTORY,  // the empty directory path is removed (kept when no longer empty)
    INSTALL_MODE               // the directory path gets mode (the release's own, applied last)
};

struct install_step {
    int kind;  // an install_step_kind
    std::string path;
    std::string from;   // INSTALL_PLACE only
    unsigned int mode;  // INSTALL_REMOVE_DIRECTORY: given back on undo; INSTALL_MODE: applied
};

struct install_plan {
    std::string release;  // what is installed, for the log ("2.0.0")
    std::vector<install_step> steps;
    std::vector<std::string> clear_afterwards;  // work files and folders, removed when the install ends either way
    std::vector<std::string> clear_when_done;   // removed only once the install is complete
};

enum install_outcome {
    INSTALL_NOTHING,      // recovery: there was no journal
    INSTALL_NOT_STARTED,  // the journal could not be written: nothing was changed
    INSTALL_DONE,         // every step was taken and the work files are gone
    INSTALL_ROLLED_BACK,  // a step failed and every step taken was undone; reason says which and why
    INSTALL_UNFINISHED,   // neither could be finished: the journal stays for the next start
    INSTALL_DAMAGED       // recovery: the journal cannot be read or names a place no install
                          // changes (or a way through a link); nothing of it was done, it was
                          // set aside in ddata/unfinished-install*, reason says why
};

// Where the journal and the files moved aside live.
#define INSTALL_JOURNAL_PATH DATA_JOURNAL_FILE
#define INSTALL_REPLACED_DIR DATA_REPLACED_FOLDER
// Written when a damaged journal was set aside: the installation may miss files
// until an install completes, which removes it (staged_install.h).
#define INSTALL_DAMAGED_PATH DATA_DAMAGED_FILE

// Writes the plan as the journal (synced, then renamed into place: the commit),
// takes its steps in order, recording each one done after it happened, and
// finishes: the directories touched are synced, the journal marked complete, the
// replaced files and work files removed, the journal removed. A step that fails
// is followed by the undoing of every step before it. The replaced folder must
// exist and be empty. reason receives why it was not done.
int install_journal_run(const install_plan* plan, char* reason, size_t reason_size);

// Whether an unfinished install left its journal.
bool install_journal_present();

// Completes or rolls back the install that the journal describes (see
// install_journal.cpp for the direction) and removes the journal. INSTALL_NOTHING
// when there is none. Every path in it is proven first: a journal that cannot be
// read, names a place no install changes or leads through a link is set aside
// with nothing of it done (INSTALL_DAMAGED).
int install_journal_recover(char* reason, size_t reason_size);

// Removes a work folder (or file) with everything in it, making its directories
// writable first (a release may have closed one). A folder that still cannot be
// removed is renamed aside, so that the next install starts from an empty one.
// true when path no longer exists.
bool install_clear(const char* path);

// Removes what install_clear moved aside in folder (NAME.stale-N): nothing of it
// is needed any more. One that still cannot go is logged and stays for the next
// try. The caller must be the folder's only updater (folder_lock.h).
void install_clear_stale(const char* folder);

// Writes text into a new file at path, synced before it is closed unless
// install_syncing() is off (storage_write_synced). The file must not exist.
bool install_write_synced(const char* path, const std::string& text, char* reason, size_t reason_size);

// A path as one field of a line (%XX for bytes up to the space, DEL and '%'), and back.
std::string install_escape_path(const std::string& path);
bool install_unescape_path(const std::string& field, std::string* path);

// For the benchmark that measures what syncing costs: false leaves out every sync
// of the install (the launcher never does). true by default.
void install_set_syncing(bool syncing);
bool install_syncing();

// ---- Test points ----------------------------------------------------------------
// The install passes numbered points (1, 2, ... from install_test_points_restart):
// before and after the commit, before each step, at the completion and at each
// removal after it. A test hook sees each one and may stop the process there.
typedef void (*install_test_hook)(int point, const char* what, void* argument);
void install_set_test_hook(install_test_hook hook, void* argument);
void install_test_points_restart();
void install_test_point(const char* what);
