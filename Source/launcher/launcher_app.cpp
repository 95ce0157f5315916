// The launcher's start-up, frame and shutdown; see launcher_app.h.
// Everything runs on one thread; the frame loop in main is the only scheduler.
#include "launcher_app.h"

#include "assets.h"
#include "imgui_docking.h"
#include "key_latch.h"
#include "launcher_line.h"
#include "log.h"
#include "palette.h"
#include "settings.h"
#include "textures.h"
#include "theme.h"
#include "platform.h"
#include "quorvane_config.h"
#include "release_signature.h"
#include "self_update_worker.h"
#include "transfer.h"
#include "ui.h"
#include "ui_state.h"
#include "versionControl.h"
#include "window_position.h"

#include <cstdio>
#include <cstdlib>

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#if defined(_WIN32)
#include <windows.h>
#endif
#include <GL/gl.h>
#include <GLFW/glfw3.h>

// ---- Module state ------------------------------------------------------------------
struct launcher_data {
    GLFWwindow* window;
    ImGuiContext* context;  // lives until the process ends
};
static launcher_data launcher = {nullptr, nullptr};

static void report_glfw_error(int error, const char* description)
{
    log_error("glfw: %d %s", error, description != nullptr ? description : "");
}

// Centres the client area on the primary monitor; where GLFW knows no primary
// monitor or mode, the window stays where GLFW put it.
static void centre_window(const GLFWvidmode* mode)
{
    if (!mode) return;
    window_position position = centred_window_position(mode->width, mode->height);
    glfwSetWindowPos(launcher.window, position.x, position.y);
}

static void set_window_icon()
{
    GLFWimage image;
    load_icon_image(asset_window_icon, (int)asset_window_icon_size, &image);
    if (!image.pixels) return;
    glfwSetWindowIcon(launcher.window, 1, &image);
    release_icon_image(&image);
}

static double glfw_clock()
{
    return glfwGetTime();
}

// The launcher's own line at the right of the menu bar (launcher_line.h): its
// version; while its own update runs, how far that is; once a newer launcher is
// applied, "Restart to update"; when the last one offered could not be
// fetched, proven or applied, that in coral, the reason on hover. Drawn after
// the interface into the same menu bar (Dear ImGui appends to it).
static void draw_launcher_menu()
{
    if (!ImGui::BeginMainMenuBar()) return;
    const char* stub = getenv("QUORVANE_STUB");
    char failure[512];
    launcher_line_state state = {};
    state.running = QUORVANE_VERSION;
    state.restart_offered = self_update_worker_waiting(&state.waiting) && stub != nullptr && stub[0] != '\0';
    state.failed = !state.restart_offered && self_update_worker_failure(failure, sizeof failure);
    self_update_worker_progress(&state.activity, &state.received, &state.total);
    char label[VERSION_TEXT_BYTES + 64];
    const launcher_line_kind kind = launcher_line_text(state, label, sizeof label);
    const float width = ImGui::CalcTextSize(label).x + 16.0f;
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - width);
    if (kind == LAUNCHER_LINE_FAILED) {
        ImGui::TextColored(palette_coral, "%s", label);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", failure);
    } else if (kind != LAUNCHER_LINE_RESTART) {
        ImGui::TextDisabled("%s", label);
    } else if (ImGui::MenuItem(label)) {
        // The stub starts the newest launcher; this one closes as the user would close it.
        if (platform_start_program(stub)) glfwSetWindowShouldClose(launcher.window, GLFW_TRUE);
    }
    ImGui::EndMainMenuBar();
}

// Starts the launcher's own update checks off the frame, when the build has a
// release key, on the channel that Vintrel's updates read.
static void start_self_update(const char* channel)
{
    release_public_key key;
    char server[TRANSFER_URL_BYTES];
    if (!release_decode_public_key(QUORVANE_UPDATE_PUBLIC_KEY, &key)) return;
    version_control_update_server(server, sizeof server);
    self_update_worker_start(server, channel, &key);
}

void launcher_run_frame()
{
    glfwPollEvents();
    key_latch_new_frame();  // the presses the events just brought are this frame's
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    draw_main_screen();
    draw_launcher_menu();

    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(launcher.window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(launcher.window);
}

bool launcher_startup()
{
    // The log's threshold first, so that the recovery below logs by it too:
    // settings.ini is neither rundata nor the installed version.
    read_settings();
    log_use_level_setting(settings_log_level());
    // An update cut short by a kill or a power cut is completed or undone before
    // anything reads rundata or the installed version.
    version_control_finish_interrupted_install();
    // The release channel, of Vintrel and of the launcher alike: QUORVANE_CHANNEL,
    // or settings.ini's, or the default.
    const char* channel = getenv("QUORVANE_CHANNEL");
    if (channel == nullptr || channel[0] == '\0') channel = settings_channel();
    version_control_set_channel(channel);
    version_control_set_keep_archive(settings_keep_release_archive());
    version_control_set_min_download_rate(settings_min_download_rate(), settings_min_download_rate_grace());

    glfwSetErrorCallback(report_glfw_error);
    if (!glfwInit()) return false;
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    launcher.window =
        glfwCreateWindow(LAUNCHER_WINDOW_WIDTH, LAUNCHER_WINDOW_HEIGHT, "Quorvane Launcher", nullptr, nullptr);
    if (!launcher.window) return false;
    centre_window(mode);
    set_window_icon();
    glfwMakeContextCurrent(launcher.window);
    // The renderer and the textures use OpenGL 1.1 entry points only, which the
    // system's GL library exports: there is nothing to load.
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    launcher.context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange | LAUNCHER_CONFIG_DOCKING_ENABLE;
    setup_fonts_and_style();
    // The key latch first: the backend's key callback, installed next, chains to it.
    key_latch_init(launcher.window);
    ImGui_ImplGlfw_InitForOpenGL(launcher.window, true);
    ImGui_ImplOpenGL2_Init();
    ui_init();  // the interface's flags and textures, in this window's context
    version_control_set_clock(glfw_clock);
    // The transport serves both workers (Vintrel's starts at the first frame
    // that asks for a check): it is set up before either and ended after both.
    if (!transfer_init()) log_warn("transfer: cannot set up the transport; every request will fail");
    start_self_update(channel);
    return true;
}

bool launcher_should_close()
{
    return glfwWindowShouldClose(launcher.window);
}

void launcher_shutdown()
{
    // An update in flight stops here: its partial download is deleted and the
    // installation stays as it was. The worker reads the GLFW clock, so it ends first.
    version_control_stop();
    self_update_worker_stop();
    transfer_shutdown();
    ui_shutdown();  // its textures go while their context is still current
    // The Dear ImGui context lives until the process ends.
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();  // puts the key latch's callback back ...
    key_latch_shutdown();       // ... which puts back none
    glfwDestroyWindow(launcher.window);
    glfwTerminate();
    launcher.window = nullptr;
}
