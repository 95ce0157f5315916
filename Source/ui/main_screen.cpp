// The launcher's main screen: menu bar, icon column and app container, then the
// managed application (vintrel_app.cpp) and the welcome dialog (welcome_dialog.cpp).
#include "ui.h"
#include "ui_internal.h"
#include "ui_state.h"

#include "imgui_docking.h"
#include "settings.h"

#include <imgui.h>

// The icon column and the app container: fixed, behind everything drawn later.
static const ImGuiWindowFlags background_window_flags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
    LAUNCHER_WINDOW_NO_DOCKING;

// The greeting box inside the app container.
static const ImGuiWindowFlags greeting_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                               ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                               ImGuiWindowFlags_NoCollapse;

static const char greeting[] = "Welcome to the Quorvane Launcher! Select an application to get started!";

// ---- Menu bar --------------------------------------------------------------------
static void draw_menu_bar()
{
    push_font_slot(FONT_BOLD_16);
    if (ImGui::BeginMainMenuBar()) {
        ImGui::SetCursorPosX(5.0f);
        if (ImGui::BeginMenu("Settings##settingsMenu", true)) {
            if (ImGui::MenuItem("Welcome Window", nullptr, false, true)) {
                // Shown again at once; saved only by the dialog itself.
                settings_set_dont_ask_again(false);
                ui_set_welcome_open(true);
            }
            ImGui::EndMenu();
        }
        ImGui::EndMainMenuBar();
    }
    ImGui::PopFont();
}

// ---- Icon column: only places the tiles' anchor -----------------------------------
static void draw_icon_column(const ImVec2& viewport)
{
    ImGui::SetNextWindowPos(ImVec2(0.0f, 20.0f));
    ImGui::SetNextWindowSize(ImVec2(viewport.x / 6.0f, viewport.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette_slate);
    ImGui::Begin("##IconWindow", nullptr, background_window_flags);
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() * 0.5f, 32.0f));
    ui_set_tile_anchor(ui_anchor{ImGui::GetCursorPosX(), ImGui::GetCursorPosY()});
    ImGui::PopStyleColor(1);
    ImGui::End();
}

// ---- App container with its greeting ----------------------------------------------
static void draw_app_container(const ImVec2& viewport)
{
    ImGui::SetNextWindowPos(ImVec2(viewport.x / 6.0f, 20.0f));
    ImGui::SetNextWindowSize(ImVec2(5.0f * viewport.x / 6.0f + 1.0f, viewport.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette_charcoal);
    ImGui::Begin("##AppWindow_Container", nullptr, background_window_flags);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette_ink);
    const float t = ImGui::CalcTextSize(greeting, nullptr, false, -1.0f).x;
    ImGui::SetCursorPos(
        ImVec2(ImGui::GetWindowWidth() * 0.5f - (t + 20.0f) * 0.5f, ImGui::GetWindowHeight() * 0.5f - 20.0f));
    ImGui::BeginChild("##splashContainer", ImVec2(t + 20.0f, 40.0f), true, greeting_flags);
    ImGui::Text("%s", greeting);
    ImGui::EndChild();
    ImGui::PopStyleColor(2);
    ImGui::End();
}

void draw_main_screen()
{
    const ImVec2 viewport = ImGui::GetMainViewport()->Size;
    draw_menu_bar();
    draw_icon_column(viewport);
    draw_app_container(viewport);
    draw_vintrel_app();
    draw_welcome_dialog();
}
