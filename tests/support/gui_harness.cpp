// The interface test window; see gui_harness.h.
#include "gui_harness.h"

#include "key_latch.h"
#include "theme.h"
#include "ui.h"
#include "settings.h"
#include "ui_state.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <backends/imgui_impl_opengl2.h>
#include <GL/gl.h>
#include <GLFW/glfw3.h>

// ---- Module state ----------------------------------------------------------------
gui_fake_version_control gui_fake;
gui_calls gui_seen;

struct glyph_entry {
    const ImFontGlyph* glyph;
    int slot;
};
using glyph_key = std::pair<float, float>;  // U0, V0: a glyph's top-left corner in the atlas

static GLFWwindow* window = nullptr;  // kept for the whole process, with its textures
static ImGuiContext* context = nullptr;
static int frame_number = 0;
static float frame_seconds = 1.0f / 60.0f;  // how far the interface's clock moves a frame
static float mouse_x = -FLT_MAX, mouse_y = -FLT_MAX;
static bool mouse_down = false;
static std::map<glyph_key, glyph_entry> glyphs;  // of every font slot, once the atlas is built
static std::vector<gui_text_run> texts;

// ---- Fakes behind the interface's hooks -------------------------------------------
static bool fake_open_url(const char* url)
{
    gui_seen.urls.push_back(url);
    return true;
}

static bool fake_start_program(const char* path)
{
    gui_seen.programs.push_back(path);
    return true;
}

static bool fake_version_control(bool update)
{
    if (update) {
        gui_seen.update_frames.push_back(frame_number);
        gui_fake.versions.installed = gui_fake.versions.latest;
        return gui_fake.online;
    }
    gui_seen.check_frames.push_back(frame_number);
    if (gui_fake.check_sets_latest) gui_fake.versions.latest = gui_fake.latest;
    return gui_fake.online;
}

static void fake_version_snapshot(version_snapshot* snapshot)
{
    *snapshot = gui_fake.versions;
    snapshot->online = gui_fake.online;
}

static void fake_cancel_update()
{
    gui_fake.cancels++;
}

// ---- Window and context --------------------------------------------------------------
static bool open_window(std::string* reason)
{
    if (window) return true;
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        *reason = "no DISPLAY: run under xvfb-run (scripts/test.sh does)";
        return false;
    }
    if (!glfwInit()) {
        *reason = "glfwInit failed on DISPLAY " + std::string(display);
        return false;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window = glfwCreateWindow(640, 480, "Quorvane Launcher", nullptr, nullptr);
    if (!window) {
        *reason = "no OpenGL window on DISPLAY " + std::string(display);
        glfwTerminate();
        return false;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    return true;
}

bool gui_open(std::string* reason)
{
    if (!open_window(reason)) return false;
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640.0f, 480.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // Keys by their own names, as a platform backend maps them (gui_key).
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    setup_fonts_and_style();
    ImGui_ImplOpenGL2_Init();
    key_latch_init(window);  // as the launcher: gui_key's events go through its callback

    settings_set_dont_ask_again(false);
    gui_fake = gui_fake_version_control();
    gui_seen = gui_calls();
    frame_number = 0;
    frame_seconds = 1.0f / 60.0f;
    mouse_x = mouse_y = -FLT_MAX;
    mouse_down = false;
    glyphs.clear();
    texts.clear();

    const ui_hooks hooks = {fake_open_url, fake_start_program, fake_version_control, fake_version_snapshot,
                            fake_cancel_update};
    ui_set_hooks(&hooks);
    ui_init();  // the interface's flags at their start values, its textures made afresh
    return true;
}

void gui_close()
{
    if (!context) return;
    ui_shutdown();
    key_latch_shutdown();
    ImGui_ImplOpenGL2_Shutdown();
    ImGui::DestroyContext(context);
    context = nullptr;
    ui_set_hooks(nullptr);
}

// ---- Reading texts back from the draw lists ------------------------------------------------
static void index_glyphs()
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (int slot = 0; slot < atlas->Fonts.Size; ++slot)
        for (const ImFontGlyph& glyph : atlas->Fonts[slot]->Glyphs)
            if (glyph.Visible) glyphs[glyph_key(glyph.U0, glyph.V0)] = glyph_entry{&glyph, slot};
}

static void append_utf8(std::string* text, unsigned codepoint)
{
    char bytes[5] = {};
    ImTextCharToUtf8(bytes, codepoint);
    text->append(bytes);
}

// A glyph quad is four vertices written in the order of ImFont::RenderText:
// (x0, y0), (x1, y0), (x1, y1), (x0, y1) with the glyph's texture corners. A
// glyph cut at the right or bottom by a clip rectangle keeps its top-left corner.
static const glyph_entry* glyph_at(const ImDrawVert* v)
{
    auto found = glyphs.find(glyph_key(v[0].uv.x, v[0].uv.y));
    if (found == glyphs.end()) return nullptr;
    const bool quad = v[1].uv.x == v[2].uv.x && v[1].uv.y == v[0].uv.y && v[3].uv.x == v[0].uv.x &&
                      v[3].uv.y == v[2].uv.y && v[1].pos.y == v[0].pos.y && v[3].pos.x == v[0].pos.x;
    return quad ? &found->second : nullptr;
}

static void read_texts(const ImGuiWindow* source)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImVector<ImDrawVert>& vertices = source->DrawList->VtxBuffer;
    gui_text_run* run = nullptr;
    float next_pen_x = 0.0f;
    for (int i = 0; i + 4 <= vertices.Size;) {
        const glyph_entry* entry = glyph_at(&vertices[i]);
        if (!entry) {
            ++i;
            continue;
        }
        const ImDrawVert* v = &vertices[i];
        const ImVec2 pen(v[0].pos.x - entry->glyph->X0, v[0].pos.y - entry->glyph->Y0);
        const float space = atlas->Fonts[entry->slot]->FindGlyph(' ')->AdvanceX;
        const float gap = pen.x - next_pen_x;
        const bool continues = run && run->colour == v[0].col && run->font_slot == entry->slot &&
                               std::fabs(pen.y - run->pos.y) < 0.5f && gap > -0.5f && gap < 3.0f * space;
        if (!continues) {
            texts.push_back(gui_text_run{"", pen, ImRect(v[0].pos, v[2].pos), v[0].col, entry->slot, source});
            run = &texts.back();
        } else {
            for (int n = (int)std::lround(gap / space); n > 0; --n) run->text += ' ';
            run->bounds.Add(ImRect(v[0].pos, v[2].pos));
        }
        append_utf8(&run->text, entry->glyph->Codepoint);
        next_pen_x = pen.x + entry->glyph->AdvanceX;
        i += 4;
    }
}

static void read_frame()
{
    if (glyphs.empty()) index_glyphs();
    texts.clear();
    for (const ImGuiWindow* candidate : GImGui->Windows)
        if (gui_drawn(candidate)) read_texts(candidate);
}

// ---- Frames ------------------------------------------------------------------------------
void gui_frame()
{
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(640.0f, 480.0f);
    io.DeltaTime = frame_seconds;
    io.MousePos = ImVec2(mouse_x, mouse_y);
    io.MouseDown[0] = mouse_down;

    ++frame_number;
    key_latch_new_frame();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui::NewFrame();
    draw_main_screen();
    ImGui::Render();

    glViewport(0, 0, 640, 480);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    read_frame();
}

void gui_set_frame_seconds(float seconds)
{
    frame_seconds = seconds;
}

void gui_mouse(float x, float y, bool down)
{
    mouse_x = x;
    mouse_y = y;
    mouse_down = down;
}

void gui_click(float x, float y)
{
    gui_mouse(x, y, false);
    gui_frame();
    gui_mouse(x, y, true);
    gui_frame();
    gui_mouse(x, y, false);
    gui_frame();
}

// One key event as GLFW hands it to the launcher: through the key latch's
// callback, and into io.KeysDown as the platform backend's callback (which
// chains to the latch's in the launcher) sets it.
static void key_event(ImGuiKey key, int action)
{
    ImGuiIO& io = ImGui::GetIO();
    key_latch_key_callback(window, io.KeyMap[key], 0, action, 0);
    io.KeysDown[io.KeyMap[key]] = action != GLFW_RELEASE;
}

void gui_key(ImGuiKey key)
{
    key_event(key, GLFW_PRESS);
    gui_frame();
    key_event(key, GLFW_RELEASE);
    gui_frame();
}

void gui_key_tap(ImGuiKey key)
{
    key_event(key, GLFW_PRESS);
    key_event(key, GLFW_RELEASE);
    gui_frame();
    gui_frame();  // as long as gui_key: what the press changed shows in this frame
}

void gui_key_held(ImGuiKey key, int frames)
{
    key_event(key, GLFW_PRESS);
    gui_frame();
    for (int frame = 1; frame < frames; ++frame) {
        key_event(key, GLFW_REPEAT);  // the system's key repeat
        gui_frame();
    }
    key_event(key, GLFW_RELEASE);
    gui_frame();
}

void gui_hover(float x, float y)
{
    gui_mouse(x, y, false);
    for (int frame = 0; frame < 3; ++frame) gui_frame();
}

bool gui_click_text(const char* text)
{
    const gui_text_run* run = gui_find_text(text);
    if (!run) return false;
    const ImVec2 centre = run->bounds.GetCenter();
    gui_click(centre.x, centre.y);
    return true;
}

// ---- What the last frame showed ------------------------------------------------------------
int gui_frame_number()
{
    return frame_number;
}

const std::vector<gui_text_run>& gui_texts()
{
    return texts;
}

const gui_text_run* gui_find_text(const char* text, const ImGuiWindow* in)
{
    for (const gui_text_run& run : texts)
        if (run.text == text && (!in || run.window == in)) return &run;
    return nullptr;
}

std::string gui_all_text()
{
    std::string all;
    for (const gui_text_run& run : texts) all += run.text + "\n";
    return all;
}

ImGuiWindow* gui_window(const char* name)
{
    return ImGui::FindWindowByName(name);
}

ImGuiWindow* gui_child(const char* parent, const char* child)
{
    // Child windows are named "<parent>/<child>_<id in hex>".
    const std::string prefix = std::string(parent) + "/" + child + "_";
    for (ImGuiWindow* candidate : GImGui->Windows)
        if (strncmp(candidate->Name, prefix.c_str(), prefix.size()) == 0) return candidate;
    return nullptr;
}

bool gui_drawn(const ImGuiWindow* candidate)
{
    return candidate && candidate->LastFrameActive == ImGui::GetFrameCount();
}

bool gui_image_bounds(const ImGuiWindow* source, int texture, ImRect* bounds)
{
    const ImDrawList* list = source->DrawList;
    const ImTextureID id = (ImTextureID)(uintptr_t)(uint32_t)texture;
    bool found = false;
    ImRect result(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawCmd& command : list->CmdBuffer) {
        if (command.TextureId != id || command.UserCallback) continue;
        for (unsigned n = 0; n < command.ElemCount; ++n) {
            const ImDrawIdx index = list->IdxBuffer[(int)(command.IdxOffset + n)];
            result.Add(list->VtxBuffer[(int)(command.VtxOffset + index)].pos);
            found = true;
        }
    }
    if (found) *bounds = result;
    return found;
}

bool gui_same_rgb(ImU32 packed, const ImVec4& colour)
{
    return (packed & ~IM_COL32_A_MASK) == (ImGui::ColorConvertFloat4ToU32(colour) & ~IM_COL32_A_MASK);
}

bool gui_colour_bounds(const ImGuiWindow* source, const ImVec4& colour, const ImRect& area, ImRect* bounds)
{
    bool found = false;
    ImRect result(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawVert& vertex : source->DrawList->VtxBuffer) {
        if (!gui_same_rgb(vertex.col, colour) || !area.Contains(vertex.pos)) continue;
        result.Add(vertex.pos);
        found = true;
    }
    if (found) *bounds = result;
    return found;
}
