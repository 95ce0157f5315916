// The managed application, Vintrel: its tile in the icon column and its pane with
// banner, version tab, resource links, LAUNCH button, version line and logo.
// Drawn by draw_main_screen (main_screen.cpp); talks to versionControl.h (update_worker.cpp).
#include "ui.h"
#include "ui_internal.h"
#include "ui_state.h"

#include "data_paths.h"
#include "download_rate.h"
#include "folder_lock.h"
#include "imgui_docking.h"
#include "quorvane_config.h"
#include "staged_install.h"
#include "versionControl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <imgui.h>

// ---- Fixed texts and addresses -----------------------------------------------------
static const char website_address[] = QUORVANE_WEBSITE_URL "/";
static const char support_address[] = QUORVANE_SUPPORT_URL "/category/226-overview";
static const char sample_data_address[] = QUORVANE_SUPPORT_URL "/article/199-vintrel";

#if defined(_WIN32)
static const char program_path[] = DATA_INSTALL_FOLDER "\\Vintrel.exe";
#else
static const char program_path[] = DATA_INSTALL_FOLDER "/Vintrel.exe";
#endif

// A damaged install was set aside (versions.damage says which): Vintrel may miss files.
static const char ui_damage_text[] = "Install damaged: Update repairs Vintrel";

static const char warning_icon[] = "\xEE\xA0\x8E";  // U+E80E attention-circled in iconlist_ex

// The tile window and the pane.
static const ImGuiWindowFlags app_window_flags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse | LAUNCHER_WINDOW_NO_DOCKING;

static ImTextureID texture_id(int texture)
{
    return (ImTextureID)(uintptr_t)(uint32_t)texture;
}

bool version_is_out_of_date(const version_record& installed, const version_record& latest)
{
    return version_compare(installed, latest) < 0;
}

// ---- Tile ----------------------------------------------------------------------------
static void draw_tile(bool out_of_date)
{
    ImGui::SetNextWindowSize(ImVec2(100.0f, 64.0f));
    const ui_anchor anchor = ui_tile_anchor();
    ImGui::SetNextWindowPos(ImVec2(anchor.x - 50.0f, anchor.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette_lime);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##IconWindow_Vintrel", nullptr, app_window_flags);

    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() * 0.5f - 32.0f, 0.0f));
    if (ImGui::ImageButton(texture_id(ui_texture_name(UI_TEXTURE_TILE)), ImVec2(64.0f, 64.0f), ImVec2(0.0f, 0.0f),
                           ImVec2(1.0f, 1.0f), 0, ImVec4(0.0f, 0.0f, 0.0f, 0.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f)))
        ui_select_app(1);

    if (out_of_date) {
        ImGui::SetCursorPos(ImVec2(64.0f, 0.0f));
        push_font_slot(FONT_LIST_ICONS_18);
        ImGui::TextColored(palette_coral, "%s", warning_icon);
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup)) {
            ImGui::BeginTooltip();
            push_font_slot(FONT_BOLD_16_B);
            ImGui::TextColored(palette_off_white, "Application out of date!");
            ImGui::PopFont();
            ImGui::EndTooltip();
        }
        ImGui::PopFont();
    }

    ImGui::End();
    ImGui::PopStyleColor(1);
    ImGui::PopStyleVar(1);
}

// ---- Pane: banner ---------------------------------------------------------------------
static void draw_banner()
{
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() * 0.5f - 240.0f, ImGui::GetWindowHeight() / 20.0f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette_ink);
    ImGui::BeginChild("##splashContainer", ImVec2(480.0f, 120.0f), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Wider than the box by 40 on each side; the box clips it.
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() * 0.5f - 280.0f, ImGui::GetWindowHeight() * 0.5f - 44.8f));
    ImGui::Image(texture_id(ui_texture_name(UI_TEXTURE_BANNER)), ImVec2(560.0f, 89.6f), ImVec2(0.0f, 0.0f),
                 ImVec2(1.0f, 1.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f), ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::EndChild();
    ImGui::PopStyleColor(1);
}

// ---- Pane: "Version" tab -----------------------------------------------------------------
// In place of the Update button while an update runs: what it is doing, and
// Cancel until the install has committed. From then on the release goes in
// whatever is pressed, so no Cancel is offered that would be ignored.
static void draw_update_progress()
{
    const version_snapshot& versions = ui_versions();
    if (versions.activity == VERSION_INSTALLING) {
        // Three dots: the fonts hold Latin-1 only, without the ellipsis.
        ImGui::TextColored(palette_off_white, "Installing...");
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, palette_off_white);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette_slate);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, palette_leaf_green);
    if (versions.activity == VERSION_DOWNLOADING) {
        if (versions.total > 0) {
            float done = (float)((double)versions.received / (double)versions.total);
            char label[64];
            download_progress_text(versions.received, versions.total, label, sizeof label);
            ImGui::TextUnformatted("Downloading");
            ImGui::SameLine(150.0f);
            ImGui::ProgressBar(done > 1.0f ? 1.0f : done, ImVec2(200.0f, 0.0f), label);
            // A delta: what the archive of the installed release gave, not fetched.
            if (versions.reused > 0) {
                char reused[32];
                download_size_text(versions.reused, reused, sizeof reused);
                ImGui::SameLine();
                ImGui::Text("%s reused", reused);
            }
        } else {
            char label[64];
            download_progress_text(versions.received, versions.total, label, sizeof label);
            ImGui::Text("Downloading");
            ImGui::SameLine(150.0f);
            ImGui::Text("%s", label);
        }
    } else if (versions.activity == VERSION_VERIFYING) {
        ImGui::Text("Verifying signature");
    } else {
        ImGui::Text("Unpacking");
        ImGui::SameLine(150.0f);
        if (versions.entries > 0)
            ImGui::ProgressBar((float)versions.unpacked / (float)versions.entries, ImVec2(200.0f, 0.0f), nullptr);
        ImGui::SameLine();
        ImGui::Text("%d of %d", versions.unpacked, versions.entries);
    }
    ImGui::PopStyleColor(3);
    ImGui::PushStyleColor(ImGuiCol_Button, palette_slate);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette_coral);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette_coral);
    ImGui::PushStyleColor(ImGuiCol_Text, palette_off_white);
    if (ImGui::SmallButton("    Cancel    ##cancelUpdate")) ui_cancel_update();
    ImGui::PopStyleColor(4);
    // Under the bar, on Cancel's row so that nothing moves when it appears: the
    // speed and the time left once they mean something, or that nothing comes.
    if (versions.activity == VERSION_DOWNLOADING) {
        // A delta's total is the bytes it fetches: the time left counts only those.
        const long long remaining =
            versions.total > 0 && versions.received <= versions.total ? versions.total - versions.received : -1;
        const download_estimate estimate = download_rate_estimate(*ui_download_rate(), ImGui::GetTime(), remaining);
        char caption[64];
        download_estimate_text(estimate, caption, sizeof caption);
        if (caption[0] != '\0') {
            ImGui::SameLine(150.0f);
            ImGui::TextColored(estimate.stalled ? palette_coral : palette_off_white, "%s", caption);
        }
    }
}

// "Update server busy; next check at HH:MM", the time of day here.
static void server_busy_text(long long until, char* text, size_t size)
{
    time_t when = (time_t)until;
    struct tm local;
#if defined(_WIN32)
    bool known = localtime_s(&local, &when) == 0;
#else
    bool known = localtime_r(&when, &local) != nullptr;
#endif
    char clock[16] = "";
    if (!known || strftime(clock, sizeof clock, "%H:%M", &local) == 0) {
        snprintf(text, size, "Update server busy");
        return;
    }
    snprintf(text, size, "Update server busy; next check at %s", clock);
}

static void draw_version_tab(bool out_of_date)
{
    const bool online = ui_version_control(false);
    ui_read_versions();  // what a check finished since the frame began shows at once
    const version_snapshot& versions = ui_versions();

    ImGui::SetCursorPosY(50.0f);
    push_font_slot(FONT_BOLD_18);
    if (online) {
        ImGui::TextColored(palette_off_white, "Latest Version:");
        ImGui::SameLine(150.0f);
        char latest[VERSION_TEXT_BYTES];
        version_format(versions.latest, latest, sizeof latest);
        ImGui::TextColored(palette_off_white, "%s", latest);
    } else if (!out_of_date) {
        // Why the server gave no answer, when that is known ("Update server
        // answered 404 Not Found", "Proxy needs a login"); the plain word otherwise.
        // A server that asked to be left alone says when the launcher asks again.
        if (versions.server_busy_until != 0) {
            char busy[96];
            server_busy_text(versions.server_busy_until, busy, sizeof busy);
            ImGui::TextColored(palette_coral, "%s", busy);
        } else if (versions.offline_reason[0] != '\0')
            ImGui::TextColored(palette_coral, "%s", versions.offline_reason);
        else
            ImGui::TextColored(palette_coral, "Offline");
    }

    ImGui::TextColored(palette_off_white, "Current Version:");
    ImGui::SameLine(150.0f);
    char installed[VERSION_TEXT_BYTES];
    version_format(versions.installed, installed, sizeof installed);
    ImGui::TextColored(out_of_date ? palette_coral : palette_off_white, "%s", installed);

    if (versions.activity != VERSION_IDLE) {
        draw_update_progress();
    } else if (versions.busy) {
        // A second launcher in this folder: its checks and updates wait until the
        // other has finished (each frame's check tries again); LAUNCH still works.
        ImGui::TextColored(palette_coral, "%s", FOLDER_LOCK_BUSY_TEXT);
    } else if (out_of_date) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Button, palette_deep_teal);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette_bright_teal);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette_light_teal);
        ImGui::PushStyleColor(ImGuiCol_Text, palette_off_white);
        push_font_slot(FONT_BOLD_18);
        if (ImGui::SmallButton("    Update    ##updateVintrel"))
            ui_version_control(true);  // runs off the frame; its progress shows from the next frame
        ImGui::PopFont();
        ImGui::PopStyleColor(4);
        // What pressing it costs, once the worker has planned it; nothing before
        // (no placeholder that would move the lines below when the figure comes).
        if (versions.update_cost > 0) {
            char latest[VERSION_TEXT_BYTES];
            version_format(versions.latest, latest, sizeof latest);
            char cost[32];
            download_size_text(versions.update_cost, cost, sizeof cost);
            ImGui::TextColored(palette_light_teal, "Update to %s: %s to download", latest, cost);
        }
        // "Close Vintrel to update" asks the user to act; it is no failure to report.
        if (strcmp(versions.failure, STAGED_IN_USE_REASON) == 0)
            ImGui::TextColored(palette_coral, "%s", versions.failure);
        else if (versions.failure[0] != '\0')
            ImGui::TextColored(palette_coral, "Update failed: %s", versions.failure);
    }
    // What was damaged is in the log; the tab says what it means and the way out.
    if (versions.damage[0] != '\0' && versions.activity == VERSION_IDLE)
        ImGui::TextColored(palette_coral, "%s", ui_damage_text);

    ImGui::EndTabItem();
    ImGui::PopFont();
}

// ---- Pane: "Resources" tab -----------------------------------------------------------------
// One link: drawn in its hover colour from the frame after the pointer reaches it.
static void draw_link(const char* label, const char* address, ui_link link)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ui_link_hovered(link) ? palette_light_teal : palette_deep_teal);
    ImGui::Text("%s", label);
    ImGui::PopStyleColor(1);
    ui_set_link_hovered(link, ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped));
    if (ImGui::IsItemClicked(0)) ui_open_url(address);  // a failure to open it stays silent
}

static void draw_resources_tab()
{
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 12.0f);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, palette_slate);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, palette_leaf_green);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, palette_leaf_green);
    push_font_slot(FONT_BOLD_18);

    const ImVec2 m = ImGui::GetWindowContentRegionMax();
    ImGui::BeginChild("##ReleaseNotesContainer", ImVec2(m.x - 10.0f, m.y - 40.0f), true, ImGuiWindowFlags_NoBackground);
    draw_link("VISIT QUORVANE WEBSITE", website_address, UI_LINK_WEBSITE);
    draw_link("GET VINTREL SUPPORT", support_address, UI_LINK_SUPPORT);
    draw_link("DOWNLOAD SAMPLE DATA", sample_data_address, UI_LINK_SAMPLE_DATA);
    ImGui::EndChild();
    ImGui::EndTabItem();

    ImGui::PopFont();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(1);
}

// ---- Pane: tab box ----------------------------------------------------------------------------
static void draw_tab_box(bool out_of_date)
{
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() * 0.5f - 240.0f, 150.0f));
    ImGui::BeginChild("##ReleaseNotes_Header", ImVec2(480.0f, 240.0f), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    push_font_slot(FONT_BOLD_24);
    ImGui::PushStyleColor(ImGuiCol_Text, palette_charcoal);  // the tab labels
    if (ImGui::BeginTabBar("##Tabs", ImGuiTabBarFlags_NoCloseWithMiddleMouseButton | ImGuiTabBarFlags_NoTooltip)) {
        if (ImGui::BeginTabItem("Version", nullptr, 0)) draw_version_tab(out_of_date);
        if (ImGui::BeginTabItem("Resources", nullptr, 0)) draw_resources_tab();
        ImGui::EndTabBar();
    }
    ImGui::PopStyleColor(1);
    ImGui::PopFont();
    ImGui::EndChild();
}

// ---- Pane: LAUNCH, version line, warning and logo ------------------------------------------------
static void draw_launch_button()
{
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() * 0.5f - 240.0f, ImGui::GetWindowHeight() - 80.0f));
    push_font_slot(FONT_BOLD_24);
    ImGui::PushStyleColor(ImGuiCol_Button, palette_lime);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette_pale_lime);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette_pale_lime);
    ImGui::PushStyleColor(ImGuiCol_Text, palette_ink);
    // While the release goes into rundata its files are half old, half new:
    // Vintrel starts again once the install is over.
    const int activity = ui_versions().activity;
    const bool installing = activity == VERSION_UNPACKING || activity == VERSION_INSTALLING;
    ImGui::BeginDisabled(installing);
    if (ImGui::Button("LAUNCH##launchVintrel", ImVec2(100.0f, 40.0f)))
        ui_start_program(program_path);  // not waited for; a failure stays silent
    ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
}

static void draw_version_line(bool out_of_date)
{
    const float width = ImGui::GetWindowWidth();
    const float height = ImGui::GetWindowHeight();

    ImGui::SetCursorPos(ImVec2(width * 0.5f - 240.0f + 100.0f + 10.0f, height - 80.0f + 40.0f * 0.25f));
    push_font_slot(FONT_BOLD_18);
    ImGui::Text("Version:");
    ImGui::SameLine();
    char installed[VERSION_TEXT_BYTES];
    version_format(ui_versions().installed, installed, sizeof installed);
    ImGui::TextColored(out_of_date ? palette_coral : palette_lime, "%s", installed);
    ImGui::PopFont();

    if (out_of_date) {
        ImGui::SetCursorPos(ImVec2(width * 0.5f - 240.0f + 100.0f - 1.0f, height - 90.0f));
        push_font_slot(FONT_LIST_ICONS_18);
        ImGui::TextColored(palette_coral, "%s", warning_icon);
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup)) {
            ImGui::BeginTooltip();
            push_font_slot(FONT_BOLD_16_B);
            ImGui::Text("New version available!");
            ImGui::PopFont();
            ImGui::EndTooltip();
        }
        ImGui::PopFont();
    }

    ImGui::SetCursorPos(ImVec2(width * 0.5f + 240.0f - 128.0f, height - 80.0f));
    ImGui::Image(texture_id(ui_texture_name(UI_TEXTURE_LOGO)), ImVec2(128.0f, 32.0f), ImVec2(0.0f, 0.0f),
                 ImVec2(1.0f, 1.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f), ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup)) {
        ImGui::BeginTooltip();
        push_font_slot(FONT_BOLD_16_B);
        ImGui::Text("Visit Quorvane Website");
        ImGui::PopFont();
        ImGui::EndTooltip();
    }
    if (ImGui::IsItemClicked(0)) ui_open_url(website_address);
}

// ---- One frame ----------------------------------------------------------------------------------
void draw_vintrel_app()
{
    // Taken before this frame's checks: a newer latest version found by them
    // raises the warning from the next frame on.
    ui_read_versions();
    const version_snapshot& versions = ui_versions();
    // The download's speed is measured every frame, whichever tab is open.
    if (versions.activity == VERSION_DOWNLOADING)
        download_rate_add(ui_download_rate(), ImGui::GetTime(), versions.received);
    else
        download_rate_reset(ui_download_rate());
    // A version whose record was refused, or which the staged rollout has not
    // reached here, is never offered. A damaged installation is offered the
    // release whatever its version: the update puts its files back.
    const bool out_of_date = !versions.withheld && (version_is_out_of_date(versions.installed, versions.latest) ||
                                                    versions.damage[0] != '\0');

    draw_tile(out_of_date);
    if (ui_selected_app() != 1) return;

    const ImVec2 viewport = ImGui::GetMainViewport()->Size;
    ImGui::SetNextWindowPos(ImVec2(viewport.x / 6.0f, 20.0f));
    ImGui::SetNextWindowSize(ImVec2(5.0f * viewport.x / 6.0f + 1.0f, viewport.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette_charcoal);
    ImGui::Begin("##AppWindow_Vintrel", nullptr, app_window_flags);

    // Accent stripe along the pane's left edge, at fixed screen heights.
    const ImVec2 p = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x + 4.0f, 20.0f), ImVec2(p.x + 4.0f, 500.0f),
                                        ImGui::GetColorU32(palette_lime), 3.0f);

    draw_banner();
    draw_tab_box(out_of_date);

    // Separator under the tab box, placed on the viewport's width at a fixed height.
    const float separator_x = viewport.x * 0.5f - 240.0f + 50.0f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(separator_x, 405.0f), ImVec2(separator_x + 480.0f, 405.0f),
                                        ImGui::GetColorU32(palette_slate), 1.0f);

    ui_version_control(false);  // the check, whichever tab is open; at most one real check a second

    draw_launch_button();
    draw_version_line(out_of_date);

    ImGui::End();
    ImGui::PopStyleColor(1);
}
