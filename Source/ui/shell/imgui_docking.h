// Names that only the docking branch of Dear ImGui defines. With a library
// built without docking they are 0 and the docking colour is left alone.
#pragma once

#include <imgui.h>

#ifdef IMGUI_HAS_DOCK
#define LAUNCHER_CONFIG_DOCKING_ENABLE ImGuiConfigFlags_DockingEnable
#define LAUNCHER_WINDOW_NO_DOCKING ImGuiWindowFlags_NoDocking
#else
#define LAUNCHER_CONFIG_DOCKING_ENABLE 0
#define LAUNCHER_WINDOW_NO_DOCKING 0
#endif
