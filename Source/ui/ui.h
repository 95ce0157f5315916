// The launcher's one screen, rebuilt every frame: the main screen (main_screen.cpp),
// the managed application's tile and pane (vintrel_app.cpp) and the welcome
// dialog (welcome_dialog.cpp). Their shared flags are in ui_state.h.
#pragma once

#include "versionControl.h"

// Builds the whole interface; call between ImGui::NewFrame and ImGui::Render.
void draw_main_screen();

// The managed application's tile and, while it is selected, its pane. Called by
// draw_main_screen once per frame, after tile_anchor is set.
void draw_vintrel_app();

// The welcome dialog over the whole window while it is open. Called last by
// draw_main_screen once per frame.
void draw_welcome_dialog();

// Whether installed is older than latest: major, then minor, then patch, signed.
bool version_is_out_of_date(const version_record& installed, const version_record& latest);

// ---- Seams ----------------------------------------------------------------------
// What the interface calls outside itself, and where it reads the versions. By
// default: platform_open_url, platform_start_program, version_control_request,
// version_control_snapshot and version_control_cancel.
struct ui_hooks {
    bool (*open_url)(const char* url);
    bool (*start_program)(const char* path);
    bool (*version_control)(bool update);
    void (*version_snapshot)(version_snapshot* snapshot);
    void (*cancel_update)();
};

// Replaces the hooks (a null field keeps its default); null brings back all the
// defaults. For tests and benchmarks.
void ui_set_hooks(const ui_hooks* hooks);
