// What the user's clicks do: the welcome dialog's OK button and check box (with
// settings.ini), the menu item, the update button, LAUNCH, the three links, the
// logo and the tile, and the dialog's keys. Real OpenGL frames with a simulated
// mouse and keyboard.
#include "gui_harness.h"
#include "quorvane_config.h"
#include "test_support.h"
#include "textures.h"
#include "settings.h"
#include "ui_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using testing::ElementsAre;

struct ui_actions : gui_test {};

bool welcome_drawn()
{
    return gui_drawn(gui_window("helperWindow##hw"));
}

bool click_image(const char* window, int texture)
{
    ImRect rect;
    if (!gui_image_bounds(gui_window(window), texture, &rect)) return false;
    gui_click(rect.GetCenter().x, rect.GetCenter().y);
    return true;
}

TEST_F(ui_actions, ok_saves_the_unticked_choice_and_hides_the_dialog)
{
    gui_frame();
    ASSERT_TRUE(welcome_drawn());
    ASSERT_TRUE(gui_click_text("OK"));
    EXPECT_FALSE(ui_welcome_open());
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=0\n");
    gui_frame();
    EXPECT_FALSE(welcome_drawn());
}

TEST_F(ui_actions, ticking_the_box_saves_at_once_and_hides_the_dialog_from_the_next_frame)
{
    gui_frame();
    ASSERT_TRUE(gui_click_text("Close and don't show this window again."));
    EXPECT_TRUE(settings_dont_ask_again());
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=1\n");
    EXPECT_TRUE(welcome_drawn()) << "the frame of the tick still draws the dialog";
    gui_frame();
    EXPECT_FALSE(welcome_drawn());
}

// Enter presses OK (and saves as OK does); Escape closes the dialog for this run
// and saves nothing. The update offered behind the dialog is not pressed by
// either, nor by keys pressed once the dialog is gone. A key counts however it
// comes: down for a frame, tapped within one frame (down and up before the
// frame reads the keys), or held with the system's repeat (one press, one action).
TEST_F(ui_actions, enter_presses_ok_and_escape_closes_the_dialog_and_neither_reaches_the_pane)
{
    struct key_case {
        const char* name;
        ImGuiKey key;
        const char* saved;  // settings.ini afterwards, null: not written
    };
    const key_case cases[] = {
        {"Enter", ImGuiKey_Enter, "dontAskAgain=0\n"},
        {"keypad Enter", ImGuiKey_KeyPadEnter, "dontAskAgain=0\n"},
        {"Escape", ImGuiKey_Escape, nullptr},
    };
    struct press_case {
        const char* name;
        void (*press)(ImGuiKey key);
    };
    const press_case presses[] = {
        {"a frame down", gui_key},
        {"tapped within one frame", gui_key_tap},
        {"held with repeats", [](ImGuiKey key) { gui_key_held(key, 4); }},
    };
    for (const press_case& p : presses) {
        for (const key_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + p.name);
            std::remove("settings.ini");
            ui_set_welcome_open(true);
            gui_fake.versions.installed = {1, 0, 0};
            gui_fake.versions.latest = {2, 0, 0};  // the Update button waits behind the dialog
            gui_seen.update_frames.clear();
            gui_frame();
            ASSERT_TRUE(welcome_drawn());

            p.press(c.key);
            EXPECT_FALSE(ui_welcome_open());
            EXPECT_FALSE(welcome_drawn());
            if (c.saved)
                EXPECT_EQ(read_file("settings.ini"), c.saved);
            else
                EXPECT_FALSE(std::ifstream("settings.ini").good()) << "Escape wrote settings.ini";

            // The dialog is gone: the keys now do nothing at all.
            for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter, ImGuiKey_Escape}) p.press(key);
            EXPECT_FALSE(welcome_drawn());
            EXPECT_TRUE(gui_seen.update_frames.empty()) << "a key pressed the Update button";
            EXPECT_TRUE(gui_find_text("Update")) << "the Update button is still offered";
        }
    }
}

// A press counts in the frame after it and in no later one: the dialog opened
// again from the menu is not closed by an Escape pressed while it was away.
TEST_F(ui_actions, a_key_press_is_gone_after_the_frame_that_read_it)
{
    ui_set_welcome_open(false);
    gui_frame();
    gui_key_tap(ImGuiKey_Escape);
    gui_key_tap(ImGuiKey_Enter);
    ui_set_welcome_open(true);
    gui_frame();
    gui_frame();
    EXPECT_TRUE(ui_welcome_open());
    EXPECT_TRUE(welcome_drawn());
    EXPECT_FALSE(std::ifstream("settings.ini").good()) << "an old Enter pressed OK";
}

TEST_F(ui_actions, menu_item_reopens_the_dialog_in_the_same_frame_without_saving)
{
    write_file("settings.ini", "dontAskAgain=1\n");
    settings_set_dont_ask_again(true);
    gui_frame();
    ASSERT_FALSE(welcome_drawn());

    ASSERT_TRUE(gui_click_text("Settings"));
    ASSERT_TRUE(gui_click_text("Welcome Window")) << "the Settings menu did not open";
    EXPECT_TRUE(ui_welcome_open());
    EXPECT_FALSE(settings_dont_ask_again());
    EXPECT_TRUE(welcome_drawn());
    EXPECT_EQ(read_file("settings.ini"), "dontAskAgain=1\n");
}

TEST_F(ui_actions, update_button_runs_one_update_and_goes_away_when_up_to_date)
{
    ui_set_welcome_open(false);
    gui_fake.versions.installed = {1, 2, 5};
    gui_fake.versions.latest = {1, 3, 0};
    gui_frame();
    ASSERT_TRUE(gui_click_text("Update"));
    EXPECT_THAT(gui_seen.update_frames, ElementsAre(gui_frame_number()));
    EXPECT_EQ(gui_fake.versions.installed.minor, 3);
    gui_frame();
    EXPECT_FALSE(gui_find_text("Update"));
    EXPECT_EQ(gui_seen.update_frames.size(), 1u);
}

TEST_F(ui_actions, launch_starts_the_program_once_per_press)
{
    ui_set_welcome_open(false);
    gui_frame();
#if defined(_WIN32)
    const std::string program = "rundata\\Vintrel.exe";
#else
    const std::string program = "rundata/Vintrel.exe";
#endif
    ASSERT_TRUE(gui_click_text("LAUNCH"));
    EXPECT_THAT(gui_seen.programs, ElementsAre(program));
    gui_frame();
    ASSERT_TRUE(gui_click_text("LAUNCH"));
    EXPECT_THAT(gui_seen.programs, ElementsAre(program, program));
}

// While the release goes into rundata, LAUNCH starts nothing: the program's
// files are half old, half new until the install is over.
TEST_F(ui_actions, launch_starts_nothing_while_the_release_is_being_installed)
{
    ui_set_welcome_open(false);
    struct launch_case {
        int activity;
        size_t started;
    };
    const launch_case cases[] = {
        {VERSION_DOWNLOADING, 1}, {VERSION_VERIFYING, 1}, {VERSION_UNPACKING, 0},
        {VERSION_INSTALLING, 0},  {VERSION_IDLE, 1},
    };
    for (const launch_case& c : cases) {
        SCOPED_TRACE(c.activity);
        gui_fake.versions.activity = c.activity;
        gui_seen.programs.clear();
        gui_frame();
        ASSERT_TRUE(gui_click_text("LAUNCH"));
        gui_frame();
        EXPECT_EQ(gui_seen.programs.size(), c.started);
    }
    gui_fake.versions = version_snapshot{};
}

TEST_F(ui_actions, links_and_logo_open_their_exact_addresses)
{
    ui_set_welcome_open(false);
    gui_frame();
    gui_frame();  // a new tab bar shows its tabs from its second frame
    ASSERT_TRUE(gui_click_text("Resources"));
    const size_t checks_before = gui_seen.check_frames.size();
    gui_frame();
    EXPECT_EQ(gui_seen.check_frames.size(), checks_before + 1) << "one check a frame outside the Version tab";

    struct link_case {
        const char* label;
        std::string address;
    };
    const link_case links[] = {
        {"VISIT QUORVANE WEBSITE", QUORVANE_WEBSITE_URL "/"},
        {"GET VINTREL SUPPORT", QUORVANE_SUPPORT_URL "/category/226-overview"},
        {"DOWNLOAD SAMPLE DATA", QUORVANE_SUPPORT_URL "/article/199-vintrel"},
    };
    for (const link_case& link : links) {
        gui_seen.urls.clear();
        ASSERT_TRUE(gui_click_text(link.label)) << link.label;
        EXPECT_THAT(gui_seen.urls, ElementsAre(link.address)) << link.label;
    }
    gui_seen.urls.clear();
    ASSERT_TRUE(click_image("##AppWindow_Vintrel", ui_texture_name(UI_TEXTURE_LOGO)));
    EXPECT_THAT(gui_seen.urls, ElementsAre(std::string(QUORVANE_WEBSITE_URL "/")));
}

TEST_F(ui_actions, link_takes_its_hover_colour_from_the_frame_after_the_pointer_arrives)
{
    const ImVec4 deep_teal(0.090196f, 0.458824f, 0.470588f, 1.0f);
    const ImVec4 light_teal(0.341176f, 0.819608f, 0.800000f, 1.0f);
    ui_set_welcome_open(false);
    gui_frame();
    gui_frame();  // a new tab bar shows its tabs from its second frame
    ASSERT_TRUE(gui_click_text("Resources"));
    gui_mouse(0.0f, 470.0f, false);
    gui_frame();
    const gui_text_run* link = gui_find_text("GET VINTREL SUPPORT");
    ASSERT_TRUE(link);
    EXPECT_TRUE(gui_same_rgb(link->colour, deep_teal));

    gui_mouse(link->bounds.GetCenter().x, link->bounds.GetCenter().y, false);
    gui_frame();  // hovered now, still in the resting colour
    link = gui_find_text("GET VINTREL SUPPORT");
    EXPECT_TRUE(gui_same_rgb(link->colour, deep_teal));
    gui_frame();
    link = gui_find_text("GET VINTREL SUPPORT");
    EXPECT_TRUE(gui_same_rgb(link->colour, light_teal));
    EXPECT_TRUE(gui_same_rgb(gui_find_text("DOWNLOAD SAMPLE DATA")->colour, deep_teal));
}

TEST_F(ui_actions, tile_click_selects_the_application_and_keeps_its_pane)
{
    ui_set_welcome_open(false);
    ui_select_app(0);
    gui_frame();
    EXPECT_FALSE(gui_drawn(gui_window("##AppWindow_Vintrel")));
    ASSERT_TRUE(click_image("##IconWindow_Vintrel", ui_texture_name(UI_TEXTURE_TILE)));
    EXPECT_EQ(ui_selected_app(), 1);
    EXPECT_TRUE(gui_drawn(gui_window("##AppWindow_Vintrel")));
    ASSERT_TRUE(click_image("##IconWindow_Vintrel", ui_texture_name(UI_TEXTURE_TILE)));
    EXPECT_EQ(ui_selected_app(), 1);
    EXPECT_TRUE(gui_drawn(gui_window("##AppWindow_Vintrel")));
}

}  // namespace
