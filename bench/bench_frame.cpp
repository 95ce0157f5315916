// Steady-state cost of one frame of the launcher's interface: draw_main_screen
// (welcome dialog closed, "Version" tab open, out of date so that every element
// shows) against ImGui::ShowDemoWindow, each in its own Dear ImGui context with
// the launcher's fonts and theme, in alternating blocks of frames on one OpenGL
// window. The version check is replaced by a stub: its network cost, once a
// second, is bench_check's subject. Prints medians in microseconds.
//   bench_frame [blocks] [frames per block]
#include "theme.h"
#include "ui.h"
#include "ui_state.h"
#include "versionControl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <imgui.h>
#include <backends/imgui_impl_opengl2.h>
#include <GL/gl.h>
#include <GLFW/glfw3.h>

static bool stub_version_control(bool)
{
    return true;
}

// An installed version older than the latest: the warnings and the update button are drawn.
static void stub_version_snapshot(version_snapshot* snapshot)
{
    *snapshot = version_snapshot{};
    snapshot->online = true;
    snapshot->installed = {1, 2, 5};
    snapshot->latest = {1, 3, 0};
}

// The demo window over the whole 640 x 480 window, as the launcher's screen is
// (the demo places itself at first use, so it is moved by name once it exists).
static void draw_demo()
{
    ImGui::SetWindowPos("Dear ImGui Demo", ImVec2(0.0f, 0.0f));
    ImGui::SetWindowSize("Dear ImGui Demo", ImVec2(640.0f, 480.0f));
    ImGui::ShowDemoWindow(nullptr);
}

struct subject {
    const char* name;
    void (*draw)();
    ImGuiContext* context;
    std::vector<double> draw_us;   // the draw call alone
    std::vector<double> frame_us;  // NewFrame to the OpenGL draw calls, swap excluded
};

static ImGuiContext* make_context()
{
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640.0f, 480.0f);
    setup_fonts_and_style();
    ImGui_ImplOpenGL2_Init();
    return context;
}

static void run_frame(subject* s, bool record)
{
    using clock = std::chrono::steady_clock;
    ImGui::SetCurrentContext(s->context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(640.0f, 480.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);

    const auto start = clock::now();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui::NewFrame();
    const auto draw_start = clock::now();
    s->draw();
    const auto draw_end = clock::now();
    ImGui::Render();
    glViewport(0, 0, 640, 480);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    const auto end = clock::now();
    if (record) {
        s->draw_us.push_back(std::chrono::duration<double, std::micro>(draw_end - draw_start).count());
        s->frame_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
}

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char** argv)
{
    const int blocks = argc > 1 ? atoi(argv[1]) : 20;
    const int frames = argc > 2 ? atoi(argv[2]) : 100;
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(640, 480, "bench_frame", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);

    const ui_hooks hooks = {nullptr, nullptr, stub_version_control, stub_version_snapshot, nullptr};
    ui_set_hooks(&hooks);
    ui_init();  // the textures, in this window's context
    ui_set_welcome_open(false);

    subject subjects[] = {{"draw_main_screen", draw_main_screen, make_context(), {}, {}},
                          {"ShowDemoWindow", draw_demo, make_context(), {}, {}}};
    for (subject& s : subjects)
        for (int i = 0; i < 100; ++i)  // warm-up: atlas, textures, tab bar, window sizes
            run_frame(&s, false);
    for (int block = 0; block < blocks; ++block)
        for (subject& s : subjects)
            for (int i = 0; i < frames; ++i) run_frame(&s, true);

    for (subject& s : subjects)
        printf("%-17s draw %8.1f us   whole frame %8.1f us   (median of %zu frames)\n", s.name, median(s.draw_us),
               median(s.frame_us), s.draw_us.size());
    printf("ratio draw_main_screen / ShowDemoWindow: draw %.2f, whole frame %.2f\n",
           median(subjects[0].draw_us) / median(subjects[1].draw_us),
           median(subjects[0].frame_us) / median(subjects[1].frame_us));
    printf("draw_main_screen share of a 60 Hz frame: %.2f %% (goal < 1 %%)\n",
           median(subjects[0].draw_us) / (1e6 / 60.0) * 100.0);

    for (subject& s : subjects) {
        ImGui::SetCurrentContext(s.context);
        ImGui_ImplOpenGL2_Shutdown();
        ImGui::DestroyContext(s.context);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
