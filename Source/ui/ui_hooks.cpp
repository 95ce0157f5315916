// The interface's calls to the world outside it, replaceable for tests; see ui.h.
#include "ui.h"
#include "ui_internal.h"

#include "platform.h"
#include "versionControl.h"

// ---- Module state ----------------------------------------------------------------
static const ui_hooks default_hooks = { platform_open_url, platform_start_program, version_control_request,
                                        version_control_snapshot, version_control_cancel };
// Starts as the defaults, so the ui_ wrappers below work even if ui_set_hooks is never called.
static ui_hooks active_hooks = default_hooks;

void ui_set_hooks(const ui_hooks* hooks)
{
    // The whole struct is copied, then each null field is refilled. For example, hooks with only
    // open_url set keep the other four defaults.
    active_hooks = hooks ? *hooks : default_hooks;
    if (!active_hooks.open_url)
        active_hooks.open_url = default_hooks.open_url;
    if (!active_hooks.start_program)
        active_hooks.start_program = default_hooks.start_program;
    if (!active_hooks.version_control)
        active_hooks.version_control = default_hooks.version_control;
    if (!active_hooks.version_snapshot)
        active_hooks.version_snapshot = default_hooks.version_snapshot;
    if (!active_hooks.cancel_update)
        active_hooks.cancel_update = default_hooks.cancel_update;
}

// No null check here or in the wrappers below: ui_set_hooks leaves every field of active_hooks
// non-null.
bool ui_open_url(const char* url)
{
    return active_hooks.open_url(url);
}

bool ui_start_program(const char* path)
{
    return active_hooks.start_program(path);
}

bool ui_version_control(bool update)
{
    return active_hooks.version_control(update);
}

void ui_version_snapshot(version_snapshot* snapshot)
{
    active_hooks.version_snapshot(snapshot);
}

void ui_cancel_update()
{
    active_hooks.cancel_update();
}
