// The launcher's own line at the right of the menu bar, as text: its version;
// while its own update runs, how far that is ("Launcher update: 1.2 of 3.4
// MiB"); once a newer launcher is applied, the offer to restart into it; when
// the last one offered could not be fetched, proven or applied, that. The
// launcher (launcher_app.cpp) draws it from what its update worker knows. Pure.
// Paired with launcher_line.cpp.
#pragma once

#include "version_record.h"

#include <cstddef>

// What the launcher's own update looks like now.
struct launcher_line_state {
    const char* running;        // the running launcher's version, as text
    bool restart_offered;       // a newer launcher is applied and can be started now ...
    version_record waiting;     // ... this one
    bool failed;                // the last launcher release offered could not be fetched, proven or applied
    int activity;               // what its update is doing (a version_activity), VERSION_IDLE when none runs
    long long received, total;  // downloading: bytes so far, of this many (-1: not known)
};

enum launcher_line_kind {
    LAUNCHER_LINE_VERSION,   // "Launcher 1.2.0", greyed
    LAUNCHER_LINE_PROGRESS,  // "Launcher update: 1.2 of 3.4 MiB", greyed
    LAUNCHER_LINE_RESTART,   // "Restart to update to 1.3.0": a menu item
    LAUNCHER_LINE_FAILED     // "Launcher 1.2.0: update failed", in coral, the reason on hover
};

// The line's text and how it is drawn. An update under way shows first: what
// was offered or failed before it is out of date while it runs.
launcher_line_kind launcher_line_text(const launcher_line_state& state, char* text, size_t size);
