// What the pane says about versions: the out-of-date rule, the texts and colours
// of the "Version" tab and the version line per state, the tooltips, when the
// checks run and the one-frame lag of the warning.
#include "gui_harness.h"
#include "test_support.h"
#include "ui.h"
#include "textures.h"
#include "theme.h"
#include "settings.h"
#include "ui_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

const ImVec4 coral(1.0f, 0.419608f, 0.341176f, 1.0f);
const ImVec4 lime(0.780392f, 0.909804f, 0.384314f, 1.0f);
const ImVec4 off_white(0.933333f, 0.933333f, 0.933333f, 1.0f);
const char warning_icon[] = "\xEE\xA0\x8E";

TEST(version_is_out_of_date, compares_major_then_minor_then_patch_signed)
{
    struct out_of_date_case {
        version_record installed, latest;
        bool expected;
    };
    const out_of_date_case cases[] = {
        {{1, 2, 5}, {1, 3, 0}, true},  {{1, 3, 0}, {1, 3, 0}, false},
        {{2, 0, 0}, {1, 5, 3}, false},  // newer than the latest: nothing to install
        {{2, 0, 0}, {1, 0, 0}, false}, {{-1, 0, 0}, {0, 0, 0}, true},
        {{0, 0, 0}, {0, 0, 1}, true},  // nothing installed yet
        {{1, 3, 4}, {1, 3, 5}, true},  {{1, 4, 0}, {1, 3, 9}, false},
    };
    for (const out_of_date_case& c : cases)
        EXPECT_EQ(version_is_out_of_date(c.installed, c.latest), c.expected)
            << c.installed.major << "." << c.installed.minor << "." << c.installed.patch << " against "
            << c.latest.major << "." << c.latest.minor << "." << c.latest.patch;
}

struct ui_versions : gui_test {
    void SetUp() override
    {
        gui_test::SetUp();
        ui_set_welcome_open(false);
    }
};

// The run drawn right after a label in the same window: the value beside it.
const gui_text_run* value_after(const char* label, const ImGuiWindow* window)
{
    const gui_text_run* run = gui_find_text(label, window);
    if (!run || run + 1 == gui_texts().data() + gui_texts().size() || run[1].window != window) return nullptr;
    return run + 1;
}

TEST_F(ui_versions, version_tab_and_version_line_per_state)
{
    struct state_case {
        const char* name;
        bool online;
        version_record installed, latest;
        const char* latest_text;  // null: no "Latest Version:" line
        bool offline_shown;
        const char* installed_text;
        bool out_of_date;  // coral number, warnings and the update button
    };
    const state_case cases[] = {
        {"online, up to date", true, {1, 3, 0}, {1, 3, 0}, "1.3.0", false, "1.3.0", false},
        {"online, out of date", true, {1, 2, 5}, {1, 3, 0}, "1.3.0", false, "1.2.5", true},
        {"online, newer than the latest", true, {2, 0, 0}, {1, 5, 3}, "1.5.3", false, "2.0.0", false},
        {"offline, not out of date", false, {1, 3, 0}, {0, 0, 0}, nullptr, true, "1.3.0", false},
        {"offline, out of date", false, {1, 2, 5}, {1, 3, 0}, nullptr, false, "1.2.5", true},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_fake.online = c.online;
        gui_fake.versions.installed = c.installed;
        gui_fake.versions.latest = c.latest;
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        ImGuiWindow* pane = gui_window("##AppWindow_Vintrel");
        ImGuiWindow* tile = gui_window("##IconWindow_Vintrel");
        ASSERT_TRUE(gui_drawn(tabs));

        const gui_text_run* latest = value_after("Latest Version:", tabs);
        ASSERT_EQ(latest != nullptr, c.latest_text != nullptr);
        if (latest) {
            EXPECT_EQ(latest->text, c.latest_text);
            EXPECT_TRUE(gui_same_rgb(latest->colour, off_white));
            EXPECT_TRUE(gui_same_rgb(gui_find_text("Latest Version:", tabs)->colour, off_white));
            EXPECT_NEAR(latest->pos.x - tabs->Pos.x, 150.0f, 0.5f);
        }
        const gui_text_run* offline = gui_find_text("Offline", tabs);
        ASSERT_EQ(offline != nullptr, c.offline_shown);
        if (offline) {
            EXPECT_TRUE(gui_same_rgb(offline->colour, coral));
        }

        const gui_text_run* installed = value_after("Current Version:", tabs);
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->text, c.installed_text);
        EXPECT_TRUE(gui_same_rgb(installed->colour, c.out_of_date ? coral : off_white));
        EXPECT_NEAR(installed->pos.x - tabs->Pos.x, 150.0f, 0.5f);
        if (offline) {
            EXPECT_LT(offline->pos.y, installed->pos.y) << "Offline belongs on the first line";
        }
        EXPECT_EQ(gui_find_text("Update", tabs) != nullptr, c.out_of_date);

        const gui_text_run* line = value_after("Version:", pane);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text, c.installed_text);
        EXPECT_TRUE(gui_same_rgb(line->colour, c.out_of_date ? coral : lime));
        EXPECT_EQ(gui_find_text(warning_icon, tile) != nullptr, c.out_of_date);
        EXPECT_EQ(gui_find_text(warning_icon, pane) != nullptr, c.out_of_date);
    }
}

// An update server that answered 429 or 503 with Retry-After: the Version tab
// says when the next check comes, in local time, where the offline reason shows;
// once the server answers again the line goes.
TEST_F(ui_versions, a_busy_update_server_shows_when_the_next_check_comes)
{
    const time_t now = time(nullptr);
    const time_t later[] = {now + 90, now + 5 * 3600 + 17 * 60, now + 86400};
    for (time_t until : later) {
        struct tm local = *localtime(&until);
        char expected[64];
        strftime(expected, sizeof expected, "Update server busy; next check at %H:%M", &local);
        SCOPED_TRACE(expected);
        gui_fake.online = false;
        gui_fake.versions = version_snapshot{};
        gui_fake.versions.installed = {1, 3, 0};
        gui_fake.versions.server_busy_until = (long long)until;
        snprintf(gui_fake.versions.offline_reason, sizeof gui_fake.versions.offline_reason, "%s",
                 "Update server answered 503 Service Unavailable");
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        ASSERT_TRUE(gui_drawn(tabs));
        const gui_text_run* busy = gui_find_text(expected, tabs);
        ASSERT_TRUE(busy) << gui_all_text();
        EXPECT_TRUE(gui_same_rgb(busy->colour, coral));
        EXPECT_FALSE(gui_find_text("Update server answered 503 Service Unavailable", tabs));
        EXPECT_FALSE(gui_find_text("Offline", tabs));
    }
    // The server answers again: no busy line.
    gui_fake.online = true;
    gui_fake.versions = version_snapshot{};
    gui_fake.versions.installed = {1, 3, 0};
    gui_fake.versions.latest = {1, 3, 0};
    gui_frame();
    ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
    EXPECT_FALSE(gui_find_text("Update server busy", tabs)) << gui_all_text();
    gui_fake.versions = version_snapshot{};
}

// A newer version whose record was refused, or which the staged rollout has
// not reached here, is never offered: no Update button, no warning; a refused
// record's reason shows where "Offline" would. Versions show in their full form.
TEST_F(ui_versions, a_withheld_version_offers_no_update_and_versions_show_in_full)
{
    version_record beta = {1, 5, 0};
    snprintf(beta.prerelease, sizeof beta.prerelease, "beta.1");
    struct withheld_case {
        const char* name;
        bool online;
        const char* reason;
        version_record latest;
        const char* latest_text;  // null: no "Latest Version:" line
    };
    const withheld_case cases[] = {
        {"record refused", false, "Update information not signed", {1, 3, 0}, nullptr},
        {"record expired", false, "Update information expired on 2027-01-02", {1, 3, 0}, nullptr},
        {"rollout not reached", true, "", beta, "1.5.0-beta.1"},
    };
    for (const withheld_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_fake.online = c.online;
        gui_fake.versions = version_snapshot{};
        gui_fake.versions.installed = {1, 2, 5, 0, 4};
        gui_fake.versions.latest = c.latest;
        gui_fake.versions.withheld = true;
        snprintf(gui_fake.versions.offline_reason, sizeof gui_fake.versions.offline_reason, "%s", c.reason);
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        ImGuiWindow* pane = gui_window("##AppWindow_Vintrel");
        ImGuiWindow* tile = gui_window("##IconWindow_Vintrel");
        ASSERT_TRUE(gui_drawn(tabs));
        const gui_text_run* latest = value_after("Latest Version:", tabs);
        ASSERT_EQ(latest != nullptr, c.latest_text != nullptr);
        if (latest) {
            EXPECT_EQ(latest->text, c.latest_text);
        }
        if (c.reason[0] != '\0') {
            const gui_text_run* reason = gui_find_text(c.reason, tabs);
            ASSERT_TRUE(reason);
            EXPECT_TRUE(gui_same_rgb(reason->colour, coral));
        }
        const gui_text_run* installed = value_after("Current Version:", tabs);
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->text, "1.2.5.0");
        EXPECT_TRUE(gui_same_rgb(installed->colour, off_white));
        EXPECT_EQ(gui_find_text("Update", tabs), nullptr);
        EXPECT_EQ(gui_find_text(warning_icon, tile), nullptr);
        EXPECT_EQ(gui_find_text(warning_icon, pane), nullptr);
    }
    gui_fake.versions = version_snapshot{};
}

// A delta fetches a part of the archive and takes the rest from the archive of
// the installed release: the bar counts what is fetched, and the reused bytes
// show beside it.
TEST_F(ui_versions, a_delta_download_shows_the_bytes_fetched_and_the_bytes_reused)
{
    struct reuse_case {
        long long reused;
        const char* shown;  // null: no reuse line
    };
    const reuse_case cases[] = {{64ll << 20, "64.0 MiB reused"}, {0, nullptr}};
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(c.reused);
        gui_fake.versions.installed = {1, 0, 0};
        gui_fake.versions.latest = {2, 0, 0};
        gui_fake.versions.activity = VERSION_DOWNLOADING;
        gui_fake.versions.received = 1 << 20;
        gui_fake.versions.total = 3 << 20;
        gui_fake.versions.reused = c.reused;
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        EXPECT_TRUE(gui_find_text("1.0 of 3.0 MiB", tabs)) << gui_all_text();
        if (c.shown) {
            const gui_text_run* reused = gui_find_text(c.shown, tabs);
            ASSERT_TRUE(reused) << gui_all_text();
            EXPECT_LE(reused->bounds.Max.x, tabs->InnerClipRect.Max.x) << "whole, not cut at the tab's edge";
        } else
            EXPECT_EQ(gui_all_text().find("reused"), std::string::npos) << gui_all_text();
    }
    gui_fake.versions = version_snapshot{};
}

// Before Update: what pressing it costs, once the worker knows (a delta's plan,
// or the whole archive); nothing while it does not, and nothing once it runs.
TEST_F(ui_versions, the_cost_of_the_update_shows_beside_the_update_button_once_known)
{
    struct cost_case {
        const char* name;
        long long cost;
        int activity;
        const char* shown;  // null: no cost line
    };
    const cost_case cases[] = {
        {"a delta", 3879731, VERSION_IDLE, "Update to 2.0.0: 3.7 MiB to download"},
        {"a small delta", 12800, VERSION_IDLE, "Update to 2.0.0: 12.5 KiB to download"},
        {"the whole archive", 1288490189, VERSION_IDLE, "Update to 2.0.0: 1.2 GiB to download"},
        {"not known yet", -1, VERSION_IDLE, nullptr},
        {"downloading", 3879731, VERSION_DOWNLOADING, nullptr},
    };
    for (const cost_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_fake.versions.installed = {1, 0, 0};
        gui_fake.versions.latest = {2, 0, 0};
        gui_fake.versions.update_cost = c.cost;
        gui_fake.versions.activity = c.activity;
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        if (!c.shown) {
            EXPECT_EQ(gui_all_text().find("to download"), std::string::npos) << gui_all_text();
            continue;
        }
        const gui_text_run* cost = gui_find_text(c.shown, tabs);
        ASSERT_TRUE(cost) << gui_all_text();
        const gui_text_run* update = gui_find_text("Update", tabs);
        ASSERT_TRUE(update);
        EXPECT_GT(cost->bounds.Min.y, update->bounds.Max.y) << "on the line under the Update button";
        EXPECT_LE(cost->bounds.Max.x, tabs->InnerClipRect.Max.x) << "whole, not cut at the tab's edge";
    }
    // The same release without a check that planned it: the line goes.
    gui_fake.versions.activity = VERSION_IDLE;
    gui_fake.versions.update_cost = -1;
    gui_frame();
    EXPECT_EQ(gui_all_text().find("to download"), std::string::npos);
    gui_fake.versions = version_snapshot{};
}

// While downloading, the speed and the time left show under the bar once a
// couple of seconds have given a meaningful speed, and "stalled" when nothing
// comes; the figures count the bytes to fetch (a delta's total).
TEST_F(ui_versions, the_bar_shows_speed_and_time_left_and_a_stall)
{
    gui_fake.versions.installed = {1, 0, 0};
    gui_fake.versions.latest = {2, 0, 0};
    gui_fake.versions.activity = VERSION_DOWNLOADING;
    gui_fake.versions.total = 12ll << 20;
    gui_fake.versions.reused = 30ll << 20;
    ImGuiWindow* tabs = nullptr;
    // 1 MiB a second, in frames of a tenth of a second on the interface's clock.
    const int frames_per_second = 10;
    gui_set_frame_seconds(1.0f / frames_per_second);
    for (int i = 0; i <= 3 * frames_per_second; ++i) {
        gui_fake.versions.received = (long long)i * (1 << 20) / frames_per_second;
        gui_frame();
        tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        if (i == frames_per_second) {
            EXPECT_EQ(gui_all_text().find("/s"), std::string::npos) << "no speed in the first second";
        }
    }
    const gui_text_run* caption = gui_find_text("1.0 MiB/s, 9 s left", tabs);
    ASSERT_TRUE(caption) << gui_all_text();
    EXPECT_TRUE(gui_same_rgb(caption->colour, off_white));
    const gui_text_run* cancel = gui_find_text("Cancel", tabs);
    ASSERT_TRUE(cancel);
    EXPECT_NEAR(caption->pos.y, cancel->pos.y, 3.0f) << "on Cancel's row, under the bar";
    EXPECT_NEAR(caption->pos.x - tabs->Pos.x, 150.0f, 0.5f);
    EXPECT_LE(caption->bounds.Max.x, tabs->InnerClipRect.Max.x);

    // Nothing more arrives for four seconds.
    for (int i = 0; i < 4 * frames_per_second; ++i) gui_frame();
    const gui_text_run* stalled = gui_find_text("stalled", tabs);
    ASSERT_TRUE(stalled) << gui_all_text();
    EXPECT_TRUE(gui_same_rgb(stalled->colour, coral));
    EXPECT_EQ(gui_all_text().find("left"), std::string::npos) << gui_all_text();

    // Over: a later download is measured afresh.
    gui_fake.versions.activity = VERSION_IDLE;
    gui_frame();
    gui_fake.versions.activity = VERSION_DOWNLOADING;
    gui_fake.versions.received = 0;
    gui_frame();
    EXPECT_EQ(gui_all_text().find("stalled"), std::string::npos) << gui_all_text();
    gui_fake.versions = version_snapshot{};
}

TEST_F(ui_versions, an_update_offers_cancel_until_its_install_commits_and_never_after)
{
    struct progress_case {
        int activity;
        const char* shown;
        bool cancel_offered;
    };
    const progress_case cases[] = {
        {VERSION_DOWNLOADING, "Downloading", true},
        {VERSION_VERIFYING, "Verifying signature", true},
        {VERSION_UNPACKING, "Unpacking", true},
        {VERSION_INSTALLING, "Installing...", false},  // committed: the release goes in whatever is pressed
    };
    for (const progress_case& c : cases) {
        SCOPED_TRACE(c.shown);
        gui_fake.versions.installed = {1, 0, 0};
        gui_fake.versions.latest = {2, 0, 0};
        gui_fake.versions.activity = c.activity;
        gui_fake.versions.received = 1 << 20;
        gui_fake.versions.total = 4 << 20;
        gui_fake.versions.unpacked = 3;
        gui_fake.versions.entries = 10;
        gui_fake.cancels = 0;
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        EXPECT_TRUE(gui_find_text(c.shown, tabs)) << gui_all_text();
        EXPECT_FALSE(gui_find_text("Update", tabs));
        EXPECT_EQ(gui_find_text("Cancel", tabs) != nullptr, c.cancel_offered) << gui_all_text();
        if (c.cancel_offered) {
            ASSERT_TRUE(gui_click_text("Cancel"));
            EXPECT_EQ(gui_fake.cancels, 1);
        } else {
            // Where Cancel stood, a click does nothing.
            gui_click(tabs->Pos.x + 300.0f, tabs->Pos.y + 110.0f);
            EXPECT_EQ(gui_fake.cancels, 0);
        }
    }
}

// After a failed update the Version tab says why under the Update button, which
// stays for the next try: with Vintrel running on Windows, that it must be closed
// (a request to the user, shown as it stands).
TEST_F(ui_versions, a_failed_update_says_why_beside_the_update_button)
{
    struct failure_case {
        const char* failure;
        const char* shown;
    };
    const failure_case cases[] = {
        {"Close Vintrel to update", "Close Vintrel to update"},
        {"signature not valid", "Update failed: signature not valid"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.failure);
        gui_fake.versions.installed = {1, 0, 0};
        gui_fake.versions.latest = {2, 0, 0};
        snprintf(gui_fake.versions.failure, sizeof gui_fake.versions.failure, "%s", c.failure);
        gui_seen.update_frames.clear();
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        ASSERT_TRUE(gui_drawn(tabs));
        const gui_text_run* failure = gui_find_text(c.shown, tabs);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(gui_same_rgb(failure->colour, coral));
        const gui_text_run* button = gui_find_text("Update", tabs);
        ASSERT_TRUE(button);
        EXPECT_GT(failure->pos.y, button->pos.y) << "on the line below the button";
        ASSERT_TRUE(gui_click_text("Update"));
        EXPECT_EQ(gui_seen.update_frames.size(), 1u) << "the next try is offered";
    }
    gui_fake.versions = version_snapshot{};
}

// A damaged install was set aside: Vintrel may miss files. The tab says so
// below the Update button, which is offered for the version installed too.
TEST_F(ui_versions, a_damaged_installation_offers_its_own_version_again_and_says_update_repairs_it)
{
    gui_fake.online = true;
    gui_fake.versions = version_snapshot{};
    gui_fake.versions.installed = {1, 0, 0};
    gui_fake.versions.latest = {1, 0, 0};
    snprintf(gui_fake.versions.damage, sizeof gui_fake.versions.damage, "%s",
             "ddata/install.journal is damaged (it cannot be read)");
    gui_seen.update_frames.clear();
    gui_frame();
    ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
    ASSERT_TRUE(gui_drawn(tabs));
    const gui_text_run* said = gui_find_text("Install damaged: Update repairs Vintrel", tabs);
    ASSERT_TRUE(said);
    EXPECT_TRUE(gui_same_rgb(said->colour, coral));
    const gui_text_run* button = gui_find_text("Update", tabs);
    ASSERT_TRUE(button);
    EXPECT_GT(said->pos.y, button->pos.y) << "on the line below the button";
    ASSERT_TRUE(gui_click_text("Update"));
    EXPECT_EQ(gui_seen.update_frames.size(), 1u);

    // Repaired: the same version is no update, and nothing is said.
    gui_fake.versions.damage[0] = '\0';
    gui_frame();
    EXPECT_EQ(gui_find_text("Update", tabs), nullptr);
    EXPECT_EQ(gui_find_text("Install damaged: Update repairs Vintrel", tabs), nullptr);
    gui_fake.versions = version_snapshot{};
}

// A second launcher in a folder that another is updating: the Version tab says
// so in place of the Update button, whether an update is offered or not, and
// LAUNCH still starts Vintrel.
TEST_F(ui_versions, a_second_launcher_says_another_is_updating_the_folder_and_still_launches)
{
    const version_record latest_cases[] = {{2, 0, 0}, {1, 0, 0}};  // an update offered, and none
    for (const version_record& latest : latest_cases) {
        SCOPED_TRACE(latest.major);
        gui_fake.versions.installed = {1, 0, 0};
        gui_fake.versions.latest = latest;
        gui_fake.versions.busy = true;
        snprintf(gui_fake.versions.failure, sizeof gui_fake.versions.failure, "%s",
                 "Another Quorvane Launcher is updating this folder");
        gui_frame();
        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        ASSERT_TRUE(gui_drawn(tabs));
        const gui_text_run* notice = gui_find_text("Another Quorvane Launcher is updating this folder", tabs);
        ASSERT_TRUE(notice) << gui_all_text();
        EXPECT_TRUE(gui_same_rgb(notice->colour, coral));
        EXPECT_FALSE(gui_find_text("Update", tabs)) << "no update is offered while the folder is another's";
        EXPECT_FALSE(gui_find_text("Update failed: Another Quorvane Launcher is updating this folder", tabs));
        gui_seen.programs.clear();
        ASSERT_TRUE(gui_click_text("LAUNCH"));
        EXPECT_EQ(gui_seen.programs.size(), 1u) << "LAUNCH starts Vintrel while another launcher updates";
    }
    gui_fake.versions = version_snapshot{};
}

TEST_F(ui_versions, tooltips_show_while_the_pointer_rests_on_their_item)
{
    gui_fake.versions.installed = {1, 2, 5};
    gui_fake.versions.latest = {1, 3, 0};
    gui_frame();
    ImRect logo;
    ASSERT_TRUE(gui_image_bounds(gui_window("##AppWindow_Vintrel"), ui_texture_name(UI_TEXTURE_LOGO), &logo));
    struct tooltip_case {
        const char* window;
        ImRect item;
        const char* text;
    };
    const tooltip_case cases[] = {
        {"##IconWindow_Vintrel", gui_find_text(warning_icon, gui_window("##IconWindow_Vintrel"))->bounds,
         "Application out of date!"},
        {"##AppWindow_Vintrel", gui_find_text(warning_icon, gui_window("##AppWindow_Vintrel"))->bounds,
         "New version available!"},
        {"##AppWindow_Vintrel", logo, "Visit Quorvane Website"},
    };
    for (const tooltip_case& c : cases) {
        SCOPED_TRACE(c.text);
        gui_mouse(600.0f, 470.0f, false);
        gui_frame();
        EXPECT_FALSE(gui_find_text(c.text));
        gui_hover(c.item.GetCenter().x, c.item.GetCenter().y);
        const gui_text_run* tip = gui_find_text(c.text);
        ASSERT_TRUE(tip);
        EXPECT_EQ(tip->font_slot, FONT_BOLD_16_B);
        EXPECT_TRUE(gui_same_rgb(tip->colour, off_white));
    }
}

TEST_F(ui_versions, first_check_runs_inside_the_first_frame_and_the_warning_lags_one_frame)
{
    gui_fake.check_sets_latest = true;
    gui_fake.latest = {1, 3, 0};
    gui_frame();
    // The "Version" tab's check and the pane's own, both in frame 1.
    EXPECT_EQ(gui_seen.check_frames, std::vector<int>({1, 1}));
    EXPECT_TRUE(gui_seen.update_frames.empty());

    // Frame 1 already prints the new latest version, but not yet the warning.
    ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
    ImGuiWindow* pane = gui_window("##AppWindow_Vintrel");
    ASSERT_TRUE(value_after("Latest Version:", tabs));
    EXPECT_EQ(value_after("Latest Version:", tabs)->text, "1.3.0");
    EXPECT_TRUE(gui_same_rgb(value_after("Current Version:", tabs)->colour, off_white));
    EXPECT_FALSE(gui_find_text("Update"));
    EXPECT_FALSE(gui_find_text(warning_icon));

    gui_frame();
    EXPECT_TRUE(gui_same_rgb(value_after("Current Version:", tabs)->colour, coral));
    EXPECT_TRUE(gui_find_text("Update", tabs));
    EXPECT_TRUE(gui_find_text(warning_icon, pane));
    EXPECT_TRUE(gui_find_text(warning_icon, gui_window("##IconWindow_Vintrel")));
}

}  // namespace
