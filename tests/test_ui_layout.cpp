// Geometry and texts of the launcher's screen in its fixed 640 x 480 window:
// windows, images, buttons, the two drawn lines and the welcome box, read back
// from real OpenGL frames.
#include "gui_harness.h"
#include "test_support.h"
#include "textures.h"
#include "theme.h"
#include "settings.h"
#include "ui_state.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include <GL/gl.h>
#include <gtest/gtest.h>

namespace {

const float tolerance = 0.5f;
const ImVec4 charcoal(0.207843f, 0.239216f, 0.262745f, 1.0f);
const ImVec4 slate(0.301961f, 0.329412f, 0.349020f, 1.0f);
const ImVec4 lime(0.780392f, 0.909804f, 0.384314f, 1.0f);
const ImVec4 ink(0.109804f, 0.133333f, 0.149020f, 1.0f);
const ImVec4 off_white(0.933333f, 0.933333f, 0.933333f, 1.0f);
const char warning_icon[] = "\xEE\xA0\x8E";
const ImRect whole_screen(-1000.0f, -1000.0f, 2000.0f, 2000.0f);

struct ui_layout : gui_test {};

void expect_near(const char* what, ImVec2 actual, float x, float y)
{
    EXPECT_NEAR(actual.x, x, tolerance) << what << " x";
    EXPECT_NEAR(actual.y, y, tolerance) << what << " y";
}

// Text width as ImGui::CalcTextSize gives it: rounded up to a whole pixel.
float text_width(int slot, const char* text)
{
    ImFont* font = ImGui::GetIO().Fonts->Fonts[slot];
    return std::floor(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text).x + 0.99999f);
}

// Everything on screen in one frame: the pane out of date so that both warnings
// show, the welcome dialog open on top.
TEST_F(ui_layout, screen_rectangles_match_the_fixed_window)
{
    gui_fake.versions.installed = {1, 2, 5};
    gui_fake.versions.latest = {1, 3, 0};
    gui_frame();

    expect_near("tile_anchor", ImVec2(ui_tile_anchor().x, ui_tile_anchor().y), 53.333f, 32.0f);

    // Dear ImGui puts windows on whole pixels, rounding position and size down.
    struct window_case {
        const char* parent;  // null: a top-level window
        const char* name;
        float x, y, w, h;  // screen coordinates as laid out
    };
    const window_case windows[] = {
        {nullptr, "##IconWindow", 0.0f, 20.0f, 106.667f, 480.0f},
        {nullptr, "##AppWindow_Container", 106.667f, 20.0f, 534.333f, 480.0f},
        {nullptr, "##IconWindow_Vintrel", 3.333f, 32.0f, 100.0f, 64.0f},
        {nullptr, "##AppWindow_Vintrel", 106.667f, 20.0f, 534.333f, 480.0f},
        {"##AppWindow_Vintrel", "##splashContainer", 106.667f + 27.167f, 20.0f + 24.0f, 480.0f, 120.0f},
        {"##AppWindow_Vintrel", "##ReleaseNotes_Header", 106.667f + 27.167f, 20.0f + 150.0f, 480.0f, 240.0f},
        {nullptr, "helperWindow##hw", 0.0f, 0.0f, 640.0f, 480.0f},
        {"helperWindow##hw", "helperFrame##hf", 70.0f, 157.5f, 500.0f, 165.0f},
    };
    for (const window_case& c : windows) {
        SCOPED_TRACE(c.name);
        ImGuiWindow* window = c.parent ? gui_child(c.parent, c.name) : gui_window(c.name);
        ASSERT_TRUE(gui_drawn(window));
        EXPECT_FLOAT_EQ(window->Pos.x, std::floor(c.x));
        EXPECT_FLOAT_EQ(window->Pos.y, std::floor(c.y));
        EXPECT_FLOAT_EQ(window->Size.x, std::floor(c.w));
        EXPECT_FLOAT_EQ(window->Size.y, std::floor(c.h));
    }

    // Inside the windows: the tile in screen coordinates, the rest in the pane's.
    ImGuiWindow* tile = gui_window("##IconWindow_Vintrel");
    ImGuiWindow* pane = gui_window("##AppWindow_Vintrel");
    ImGuiWindow* banner_box = gui_child("##AppWindow_Vintrel", "##splashContainer");
    const ImVec2 p = pane->Pos;
    ImRect rect;

    ASSERT_TRUE(gui_image_bounds(tile, ui_texture_name(UI_TEXTURE_TILE), &rect));
    expect_near("tile image", rect.Min, 21.333f, 32.0f);
    expect_near("tile image size", rect.GetSize(), 64.0f, 64.0f);
    const gui_text_run* tile_warning = gui_find_text(warning_icon, tile);
    ASSERT_TRUE(tile_warning);
    expect_near("tile warning", tile_warning->pos, 67.333f, 32.0f);

    ASSERT_TRUE(gui_image_bounds(banner_box, ui_texture_name(UI_TEXTURE_BANNER), &rect));
    expect_near("banner", rect.Min - p, 27.167f - 40.0f, 24.0f + 15.2f);
    expect_near("banner size", rect.GetSize(), 560.0f, 89.6f);

    ASSERT_TRUE(gui_colour_bounds(pane, lime, ImRect(p.x + 10.0f, p.y + 300.0f, p.x + 300.0f, p.y + 480.0f), &rect));
    expect_near("LAUNCH", rect.Min - p, 27.167f, 400.0f);
    expect_near("LAUNCH size", rect.GetSize(), 100.0f, 40.0f);

    const gui_text_run* version = gui_find_text("Version:", pane);
    ASSERT_TRUE(version);
    expect_near("version line", version->pos - p, 137.167f, 410.0f);
    const gui_text_run* lower_warning = gui_find_text(warning_icon, pane);
    ASSERT_TRUE(lower_warning);
    expect_near("lower warning", lower_warning->pos - p, 126.167f, 390.0f);

    ASSERT_TRUE(gui_image_bounds(pane, ui_texture_name(UI_TEXTURE_LOGO), &rect));
    expect_near("logo", rect.Min - p, 379.167f, 400.0f);
    expect_near("logo size", rect.GetSize(), 128.0f, 32.0f);

    // The greeting box: 20 wider than its text, 40 high, centred on the container.
    const char greeting[] = "Welcome to the Quorvane Launcher! Select an application to get started!";
    ImGuiWindow* container = gui_window("##AppWindow_Container");
    ImGuiWindow* greeting_box = gui_child("##AppWindow_Container", "##splashContainer");
    ASSERT_TRUE(gui_drawn(greeting_box));
    EXPECT_TRUE(gui_find_text(greeting, greeting_box));
    const float t = text_width(FONT_REGULAR_16, greeting);
    expect_near("greeting size", greeting_box->Size, t + 20.0f, 40.0f);
    expect_near("greeting centre", greeting_box->Pos + greeting_box->Size * 0.5f - container->Pos,
                container->Size.x * 0.5f, container->Size.y * 0.5f);
}

TEST_F(ui_layout, accent_stripe_and_separator_lie_at_fixed_screen_positions)
{
    ui_set_welcome_open(false);
    gui_frame();
    ImGuiWindow* pane = gui_window("##AppWindow_Vintrel");
    ASSERT_TRUE(gui_drawn(pane));

    // The stripe is the only lime left of the LAUNCH button; the separator the only slate near y 405.
    ImRect stripe, separator;
    ASSERT_TRUE(gui_colour_bounds(pane, lime, ImRect(100.0f, 0.0f, 125.0f, 600.0f), &stripe));
    EXPECT_NEAR(stripe.GetCenter().x, 110.667f, tolerance);
    EXPECT_NEAR(stripe.Min.y, 20.0f, tolerance);
    EXPECT_NEAR(stripe.Max.y, 500.0f, tolerance);
    EXPECT_GE(stripe.GetWidth(), 3.0f);
    EXPECT_LE(stripe.GetWidth(), 5.0f + 0.01f);  // 3 px and a pixel of anti-aliasing on each side

    ASSERT_TRUE(gui_colour_bounds(pane, slate, ImRect(0.0f, 395.0f, 640.0f, 415.0f), &separator));
    EXPECT_NEAR(separator.Min.x, 130.0f, tolerance);
    EXPECT_NEAR(separator.Max.x, 610.0f, tolerance);
    EXPECT_NEAR(separator.GetCenter().y, 405.0f, tolerance);
}

TEST_F(ui_layout, welcome_box_texts_title_centred_and_check_box_forty_before_the_edge)
{
    gui_frame();
    ImGuiWindow* box = gui_child("helperWindow##hw", "helperFrame##hf");
    ASSERT_TRUE(gui_drawn(box));

    struct text_case {
        const char* text;
        int slot;
        ImVec4 colour;
    };
    const text_case texts[] = {
        {"Welcome to the Quorvane Launcher!", FONT_BOLD_24, off_white},
        {"We are developing more features so please pardon the limited functionality.", FONT_REGULAR_16, off_white},
        {"For now, enjoy the latest version of Vintrel.", FONT_REGULAR_16, off_white},
        {"Want to learn more? Check out the links provided in the Resources section.", FONT_REGULAR_16, off_white},
        {"OK", FONT_BOLD_16, ink},
        {"Close and don't show this window again.", FONT_BOLD_16, off_white},
    };
    for (const text_case& c : texts) {
        SCOPED_TRACE(c.text);
        const gui_text_run* run = gui_find_text(c.text, box);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->font_slot, c.slot);
        EXPECT_TRUE(gui_same_rgb(run->colour, c.colour));
    }

    const char title[] = "Welcome to the Quorvane Launcher!";
    const gui_text_run* title_run = gui_find_text(title, box);
    EXPECT_NEAR(title_run->pos.x - box->Pos.x + text_width(FONT_BOLD_24, title) * 0.5f, 250.0f, tolerance);

    ImRect ok, checkbox;
    ASSERT_TRUE(gui_colour_bounds(box, lime, whole_screen, &ok));
    EXPECT_NEAR(ok.Min.y - box->Pos.y, 135.0f, tolerance);
    EXPECT_NEAR(ok.GetWidth(), 120.0f, tolerance);
    ASSERT_TRUE(gui_colour_bounds(box, charcoal, whole_screen, &checkbox));  // the box's frame
    const float c = text_width(FONT_BOLD_16, "Close and don't show this window again.");
    EXPECT_NEAR(checkbox.Min.x - box->Pos.x, 500.0f - (c + 40.0f), tolerance);
    EXPECT_NEAR(checkbox.Min.y, ok.Min.y, tolerance);
}

// The Version tab at its fullest: the lines under the version numbers (the cost
// of the update and a failure under it; the bar, Cancel and the speed) fit the
// tab box whole, none over another, with a long version and a long failure.
TEST_F(ui_layout, version_tab_lines_stay_inside_the_tab_box_and_apart)
{
    ui_set_welcome_open(false);
    struct tab_case {
        const char* name;
        int activity;
        int frames;            // a tenth of a second each, with 6 MiB more received
        const char* expected;  // a text the frame must show
    };
    const tab_case cases[] = {
        {"before Update", VERSION_IDLE, 1, "Update to 12.10.3-beta.12: 1023.9 GiB to download"},
        // Two seconds and a bit at 60 MiB/s: the speed and hours left show.
        {"downloading", VERSION_DOWNLOADING, 24, "60.0 MiB/s, 4 h 51 min left"},
    };
    for (const tab_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_fake.versions = version_snapshot{};
        gui_fake.versions.installed = {1, 0, 0};
        gui_fake.versions.latest = {12, 10, 3};
        snprintf(gui_fake.versions.latest.prerelease, sizeof gui_fake.versions.latest.prerelease, "beta.12");
        gui_fake.versions.update_cost = 1099404214681ll;  // 1023.9 GiB
        snprintf(gui_fake.versions.failure, sizeof gui_fake.versions.failure, "%s",
                 "Update server answered 503 Service Unavailable");
        gui_fake.versions.activity = c.activity;
        gui_fake.versions.total = 1023ll << 30;
        gui_fake.versions.reused = 1023ll << 30;
        gui_set_frame_seconds(0.1f);
        for (int i = 0; i < c.frames; ++i) {
            gui_fake.versions.received = (long long)i * (6 << 20);
            gui_frame();
        }

        ImGuiWindow* tabs = gui_child("##AppWindow_Vintrel", "##ReleaseNotes_Header");
        ASSERT_TRUE(gui_drawn(tabs));
        ASSERT_TRUE(gui_find_text(c.expected, tabs)) << gui_all_text();
        std::vector<const gui_text_run*> runs;
        for (const gui_text_run& run : gui_texts())
            if (run.window == tabs) runs.push_back(&run);
        for (const gui_text_run* run : runs) {
            SCOPED_TRACE(run->text);
            EXPECT_GE(run->bounds.Min.x, tabs->InnerClipRect.Min.x);
            EXPECT_LE(run->bounds.Max.x, tabs->InnerClipRect.Max.x);
            EXPECT_LE(run->bounds.Max.y, tabs->InnerClipRect.Max.y);
            for (const gui_text_run* other : runs) {
                if (other != run) {
                    EXPECT_FALSE(run->bounds.Overlaps(other->bounds)) << "over " << other->text;
                }
            }
        }
    }
    gui_fake.versions = version_snapshot{};
}

// Every push of the interface is popped in the same frame; the theme's four
// style variables stay; the three textures exist from the first frame on.
TEST_F(ui_layout, frames_leave_style_stacks_as_they_found_them_and_create_textures_once)
{
    ImGuiContext& g = *GImGui;
    const int style_vars = g.StyleVarStack.Size;
    gui_fake.versions.latest = {0, 0, 1};  // warnings, tooltips and the update button in play
    gui_frame();
    const int textures[] = {ui_texture_name(UI_TEXTURE_TILE), ui_texture_name(UI_TEXTURE_BANNER),
                            ui_texture_name(UI_TEXTURE_LOGO)};
    for (int texture : textures) {
        EXPECT_NE(texture, -1);
        EXPECT_TRUE(glIsTexture((GLuint)texture));
    }
    EXPECT_NE(textures[0], textures[1]);
    EXPECT_NE(textures[1], textures[2]);
    EXPECT_NE(textures[0], textures[2]);

    const gui_text_run* warning = gui_find_text(warning_icon, gui_window("##AppWindow_Vintrel"));
    ASSERT_TRUE(warning);
    ui_set_welcome_open(false);  // the backdrop would hide the tooltips
    gui_hover(warning->bounds.GetCenter().x, warning->bounds.GetCenter().y);
    EXPECT_TRUE(gui_find_text("New version available!"));
    EXPECT_EQ(g.ColorStack.Size, 0);
    EXPECT_EQ(g.FontStack.Size, 0);
    EXPECT_EQ(g.StyleVarStack.Size, style_vars);
    EXPECT_EQ(ui_texture_name(UI_TEXTURE_TILE), textures[0]);
    EXPECT_EQ(ui_texture_name(UI_TEXTURE_BANNER), textures[1]);
    EXPECT_EQ(ui_texture_name(UI_TEXTURE_LOGO), textures[2]);
}

// Shutdown mirrors init: the textures are deleted in the context that made them
// and every flag goes back to its start value, so a second start of the
// interface draws as the first did, with textures of its own.
TEST_F(ui_layout, shutdown_deletes_the_textures_and_init_starts_the_interface_afresh)
{
    gui_frame();
    const int first[] = {ui_texture_name(UI_TEXTURE_TILE), ui_texture_name(UI_TEXTURE_BANNER),
                         ui_texture_name(UI_TEXTURE_LOGO)};
    ui_select_app(0);
    ui_set_welcome_open(false);
    ui_set_link_hovered(UI_LINK_SUPPORT, true);

    ui_shutdown();
    for (int texture : first)
        EXPECT_FALSE(glIsTexture((GLuint)texture)) << "texture " << texture << " outlived the shutdown";
    EXPECT_EQ(ui_texture_name(UI_TEXTURE_TILE), -1);
    EXPECT_EQ(ui_texture_name(UI_TEXTURE_BANNER), -1);
    EXPECT_EQ(ui_texture_name(UI_TEXTURE_LOGO), -1);

    ui_init();
    EXPECT_EQ(ui_selected_app(), 1);
    EXPECT_TRUE(ui_welcome_open());
    EXPECT_FALSE(ui_link_hovered(UI_LINK_SUPPORT));
    for (ui_texture texture : {UI_TEXTURE_TILE, UI_TEXTURE_BANNER, UI_TEXTURE_LOGO})
        EXPECT_TRUE(glIsTexture((GLuint)ui_texture_name(texture)));

    gui_frame();
    ImRect rect;
    EXPECT_TRUE(gui_image_bounds(gui_window("##IconWindow_Vintrel"), ui_texture_name(UI_TEXTURE_TILE), &rect));
    EXPECT_TRUE(gui_image_bounds(gui_window("##AppWindow_Vintrel"), ui_texture_name(UI_TEXTURE_LOGO), &rect))
        << "the pane is shown again";
    EXPECT_TRUE(gui_find_text("Welcome to the Quorvane Launcher!")) << "the welcome dialog is open again";
}

}  // namespace
