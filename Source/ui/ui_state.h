// Plain flags shared by the parts of the interface, on the GUI thread only.
#pragma once

struct ui_anchor {
    float x;
    float y;
};

extern ui_anchor tile_anchor;   // where the icon column puts the managed application's tile
extern int selected_app;        // 1: the managed application's pane is shown
extern bool welcome_open;       // the welcome dialog is open in this run
// The user's choice to hide the welcome dialog is dontAskAgain, owned by settings.h.
