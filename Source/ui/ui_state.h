// The interface's state between frames: where the icon column put the tile, which
// application is selected, whether the welcome dialog is open, which links the
// pointer is over, the pane's three textures, the versions read this frame, the
// download's speed measured across frames and the hooks of ui.h. It lives in one
// struct in ui_state.cpp, made by ui_init and ended by ui_shutdown; the parts of
// the interface (and the tests) reach it only through these functions. GUI
// thread only.
#pragma once

#include "download_rate.h"
#include "versionControl.h"

struct ui_anchor {
    float x;
    float y;
};

enum ui_link { UI_LINK_WEBSITE, UI_LINK_SUPPORT, UI_LINK_SAMPLE_DATA, UI_LINK_COUNT };

enum ui_texture { UI_TEXTURE_TILE, UI_TEXTURE_BANNER, UI_TEXTURE_LOGO, UI_TEXTURE_COUNT };

// Puts every flag at its start value (the managed application selected, the
// welcome dialog open, no link hovered, no versions read) and creates the three
// textures. Needs the current OpenGL context; call once before the first frame.
// The hooks chosen with ui_set_hooks stay as they are.
void ui_init();
// Deletes the textures (their slots read -1 again) and puts the flags back, so
// that a later ui_init starts afresh. Needs the same OpenGL context still current.
void ui_shutdown();

// The tile's anchor: written by the icon column, read by the tile in the same frame.
ui_anchor ui_tile_anchor();
void ui_set_tile_anchor(ui_anchor anchor);

// 1: the managed application's pane is shown.
int ui_selected_app();
void ui_select_app(int app);

// Whether the welcome dialog is open in this run; never saved. The user's choice
// to hide it for good is settings_dont_ask_again (settings.h).
bool ui_welcome_open();
void ui_set_welcome_open(bool open);

// Whether the pointer was over a link when it was last drawn.
bool ui_link_hovered(ui_link link);
void ui_set_link_hovered(ui_link link, bool hovered);

// The OpenGL name of a texture, -1 outside ui_init .. ui_shutdown.
int ui_texture_name(ui_texture texture);

// The versions as version control last published them: ui_read_versions takes a
// new snapshot through the hook, ui_versions gives the one last taken.
void ui_read_versions();
const version_snapshot& ui_versions();

// The running download's speed, fed every frame by the pane (download_rate.h);
// reset while no download runs.
download_rate* ui_download_rate();
