// The launcher's own line in the menu bar, as text; see launcher_line.h.
#include "launcher_line.h"

#include "download_rate.h"
#include "update_context.h"

#include <cstdio>

// Checks run in order of precedence. A download, verification or installation in progress wins
// over an offered restart, which wins over a failure, and only then is the plain running version
// shown. The returned kind tells the caller which of these the text is.
launcher_line_kind launcher_line_text(const launcher_line_state& state, char* text, size_t size)
{
    if (state.activity == VERSION_DOWNLOADING) {
        char progress[64];
        download_progress_text(state.received, state.total, progress, sizeof progress);
        snprintf(text, size, "Launcher update: %s", progress);
        return LAUNCHER_LINE_PROGRESS;
    }
    if (state.activity == VERSION_VERIFYING) {
        snprintf(text, size, "Launcher update: verifying");
        return LAUNCHER_LINE_PROGRESS;
    }
    if (state.activity == VERSION_UNPACKING || state.activity == VERSION_INSTALLING) {
        // Three dots: the fonts hold Latin-1 only, without the ellipsis.
        snprintf(text, size, "Launcher update: installing...");
        return LAUNCHER_LINE_PROGRESS;
    }
    if (state.restart_offered) {
        char version[VERSION_TEXT_BYTES];
        // waiting is the version that the restart would bring, formatted as in "1.4.2" or
        // "1.5.0-beta.1".
        version_format(state.waiting, version, sizeof version);
        snprintf(text, size, "Restart to update to %s", version);
        return LAUNCHER_LINE_RESTART;
    }
    if (state.failed) {
        // running is printed as it stands, already being text.
        snprintf(text, size, "Launcher %s: update failed", state.running);
        return LAUNCHER_LINE_FAILED;
    }
    snprintf(text, size, "Launcher %s", state.running);
    return LAUNCHER_LINE_VERSION;
}
