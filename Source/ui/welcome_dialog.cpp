// The welcome dialog: a dimmed backdrop over the whole window with a framed box,
// an OK button and a check box whose choice settings.ini keeps (settings.h).
// Enter presses OK and Escape closes it. Drawn last by draw_main_screen (main_screen.cpp).
#include "ui.h"
#include "ui_internal.h"
#include "ui_state.h"

#include "imgui_docking.h"
#include "key_latch.h"
#include "settings.h"

#include <imgui.h>

static const ImGuiWindowFlags backdrop_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                               ImGuiWindowFlags_NoCollapse | LAUNCHER_WINDOW_NO_DOCKING;

static const float box_width = 500.0f;
static const float box_height = 165.0f;

static const char title[] = "Welcome to the Quorvane Launcher!";
static const char body[] = " \n We are developing more features so please pardon the limited functionality.\n"
                           " For now, enjoy the latest version of Vintrel. \n \n"
                           " Want to learn more? Check out the links provided in the Resources section.";
static const char checkbox_text[] = "Close and don't show this window again.";

void draw_welcome_dialog()
{
    if (settings_dont_ask_again() || !ui_welcome_open()) return;
    // Dear ImGui wants the close flag by address; with the title bar hidden only
    // the OK button below changes it. Stored back once the dialog is drawn.
    bool open = true;
    // The keys as people expect of a dialog. While it is shown the keyboard is
    // its own (and the backdrop takes the mouse): nothing behind it reads keys.
    // Presses come latched (key_latch.h): a tap shorter than a frame counts,
    // and a held key acts once.
    const bool enter = key_latch_pressed(ImGuiKey_Enter) || key_latch_pressed(ImGuiKey_KeyPadEnter);
    const bool escape = key_latch_pressed(ImGuiKey_Escape);
    ImGui::CaptureKeyboardFromApp(true);

    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetMainViewport()->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.5f));
    ImGui::Begin("helperWindow##hw", &open, backdrop_flags);

    const ImVec2 backdrop = ImGui::GetWindowSize();
    ImGui::SetNextWindowPos(ImVec2(backdrop.x * 0.5f - box_width * 0.5f, backdrop.y * 0.5f - box_height * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette_ink);
    push_font_slot(FONT_BOLD_24);
    ImGui::BeginChild("helperFrame##hf", ImVec2(box_width, box_height), true, 0);

    const float t = ImGui::CalcTextSize(title).x;
    ImGui::SetCursorPosX(box_width * 0.5f - 0.5f * t);
    ImGui::Text("%s", title);

    push_font_slot(FONT_REGULAR_16);
    ImGui::Text("%s", body);
    ImGui::PopFont();

    ImGui::SetCursorPosY(box_height - 30.0f);
    ImGui::PushStyleColor(ImGuiCol_Button, palette_lime);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette_pale_lime);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette_pale_lime);
    ImGui::PushStyleColor(ImGuiCol_Text, palette_ink);
    push_font_slot(FONT_BOLD_16);
    if (ImGui::Button("OK##okButton", ImVec2(120.0f, 0.0f)) || enter) {
        open = false;
        write_settings();  // stores the current choice, 0 when the box was never ticked
    } else if (escape) {
        open = false;  // closed for this run, like a window's close box: nothing to save
    }
    ImGui::PopStyleColor(4);

    const float c = ImGui::CalcTextSize(checkbox_text).x;
    ImGui::SameLine(box_width - (c + 40.0f));
    bool hide = settings_dont_ask_again();
    if (ImGui::Checkbox("Close and don't show this window again.##cb", &hide)) {
        settings_set_dont_ask_again(hide);
        write_settings();  // the new choice, at once
    }

    ImGui::PopFont();
    ImGui::EndChild();
    ImGui::PopFont();
    ImGui::PopStyleColor(1);
    ImGui::End();
    ImGui::PopStyleColor(1);
    ui_set_welcome_open(open);
}
