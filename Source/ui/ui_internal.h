// What the three parts of the interface share inside Source/ui: the palette
// (palette.h), font slots and the hooks of ui.h (kept in ui_state.cpp).
#pragma once

#include "palette.h"
#include "theme.h"
#include "versionControl.h"

#include <imgui.h>

// Pushes the font of an atlas slot (font_slot in theme.h).
inline void push_font_slot(int slot)
{
    ImGui::PushFont(ImGui::GetIO().Fonts->Fonts[slot]);
}

// ---- Hooks (ui_state.cpp) --------------------------------------------------------
bool ui_open_url(const char* url);
bool ui_start_program(const char* path);
bool ui_version_control(bool update);
void ui_cancel_update();
