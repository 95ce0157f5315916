// A real OpenGL 2 window for the interface tests: a hidden 640 x 480 GLFW window,
// a fresh Dear ImGui context with the launcher's fonts and theme, the OpenGL 2
// renderer, frames of draw_main_screen driven by hand with a simulated mouse, and
// fakes behind the interface's hooks (ui.h) that record what it asked of the world.
// What a frame showed is read back from its draw lists: texts (glyph by glyph,
// with colour and font), images (by texture) and coloured shapes.
// Paired with gui_harness.cpp.
#pragma once

#ifndef IMGUI_DEFINE_MATH_OPERATORS
#define IMGUI_DEFINE_MATH_OPERATORS  // ImVec2 arithmetic in the tests
#endif

#include "test_support.h"
#include "versionControl.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

// What the fake version control does: a check returns online and, when
// check_sets_latest is on, sets versions.latest to latest; an update sets
// versions.installed to versions.latest. The interface reads versions.
struct gui_fake_version_control {
    bool online = true;
    bool check_sets_latest = false;
    version_record latest = {0, 0, 0};
    version_snapshot versions = {};
    int cancels = 0;
};

// What the interface asked of the world; frames are numbered from 1 after gui_open.
struct gui_calls {
    std::vector<std::string> urls;
    std::vector<std::string> programs;
    std::vector<int> check_frames;
    std::vector<int> update_frames;
};

extern gui_fake_version_control gui_fake;
extern gui_calls gui_seen;

// One run of text as drawn: glyphs of one font and colour on one line, a gap of
// one space advance read as a space. pos is the pen position of the first glyph
// (the text item's top-left corner); bounds the union of the glyph quads.
struct gui_text_run {
    std::string text;  // UTF-8
    ImVec2 pos;
    ImRect bounds;
    ImU32 colour;
    int font_slot;
    const ImGuiWindow* window;
};

// Opens the window (once per process) and a fresh Dear ImGui context, puts the
// fakes behind the hooks and starts the interface (ui_init: its flags at their
// start values, welcome dialog open and application selected, its textures made);
// both version records 0.0.0, the fake and the record reset. False, with the
// reason, when there is no display or no OpenGL.
bool gui_open(std::string* reason);
// Ends the interface (ui_shutdown deletes its textures) and the Dear ImGui
// context, and brings back the interface's own hooks.
void gui_close();

// One frame of draw_main_screen with the mouse where gui_mouse left it.
void gui_frame();
void gui_mouse(float x, float y, bool down);
// How far the interface's clock (ImGui::GetTime) moves in each following frame:
// 1/60 s from gui_open on; longer for what takes seconds to show.
void gui_set_frame_seconds(float seconds);
// Move there (one frame), press (one frame), release (one frame).
void gui_click(float x, float y);
// Presses a key (one frame down, one frame up).
void gui_key(ImGuiKey key);
// Taps a key: pressed and released before one frame, as a quick tap whose two
// events both arrive between two frames; then one more frame, as gui_key.
void gui_key_tap(ImGuiKey key);
// Holds a key down for frames frames, repeating as the system's key repeat
// does, then releases it (one more frame).
void gui_key_held(ImGuiKey key, int frames);
// Rests the pointer there for three frames: hovering is known from the frame
// after the pointer arrives, and a new tooltip sizes itself unseen in its first.
void gui_hover(float x, float y);
// Clicks the middle of a text drawn in the last frame; false when there was none.
bool gui_click_text(const char* text);

// Frame number of the last frame (1 = the first after gui_open).
int gui_frame_number();

// Texts of the last frame, window by window in display order, each in drawing order.
const std::vector<gui_text_run>& gui_texts();
// The first run whose text is exactly text (inside window, unless null).
const gui_text_run* gui_find_text(const char* text, const ImGuiWindow* window = nullptr);
// Every run of the last frame, one a line.
std::string gui_all_text();

// A window by its name; a child window by its parent's name and its own.
ImGuiWindow* gui_window(const char* name);
ImGuiWindow* gui_child(const char* parent, const char* child);
// Whether the window was drawn in the last frame.
bool gui_drawn(const ImGuiWindow* window);
// Bounds of what a window drew with a texture (an OpenGL name) in the last frame.
bool gui_image_bounds(const ImGuiWindow* window, int texture, ImRect* bounds);
// Bounds of the vertices in a window's draw list whose colour has the RGB of
// colour, limited to those inside area (screen coordinates). False when none.
bool gui_colour_bounds(const ImGuiWindow* window, const ImVec4& colour, const ImRect& area, ImRect* bounds);
// Whether a packed vertex colour has the RGB of colour.
bool gui_same_rgb(ImU32 packed, const ImVec4& colour);

// A test with the interface open in a scratch working directory (settings.ini
// lands there); skipped, with the reason, where there is no display.
struct gui_test : testing::Test {
    temp_dir dir;
    scoped_chdir here{dir.path};
    void SetUp() override
    {
        std::string reason;
        if (!gui_open(&reason)) GTEST_SKIP() << reason;
    }
    void TearDown() override { gui_close(); }
};
