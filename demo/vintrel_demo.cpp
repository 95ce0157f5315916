// A stand-in for Vintrel, the application the launcher keeps up to date: a
// small window that shows its name and version. Packed as Vintrel.exe into the
// demo release that the local update server offers.
#include <cstdio>

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#ifndef VINTREL_DEMO_VERSION
// Fallback for builds that do not define the version; it is a string literal, so it is joined at
// compile time into both the window title and the text.
#define VINTREL_DEMO_VERSION "0.0.0"
#endif

// Registered before glfwInit so that a failing initialisation is reported too.
static void report_glfw_error(int error, const char* description)
{
    fprintf(stderr, "Glfw Error %d: %s\n", error, description);
}

int main(int, char**)
{
    glfwSetErrorCallback(report_glfw_error);
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(360, 160, "Vintrel " VINTREL_DEMO_VERSION, nullptr, nullptr);
    if (!window) return 1;
    // Placed near the screen's top-left corner rather than where the platform would choose.
    glfwSetWindowPos(window, 40, 40);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGui::GetIO().IniFilename = nullptr;  // leaves no file in the launcher's folder
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL2_Init();

    // The only exit is the user closing the window; each pass polls events, builds one frame and
    // presents it.
    while (!glfwWindowShouldClose(window)) {
        glfwPollEvents();
        ImGui_ImplOpenGL2_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // Position and size are set every frame so the borderless, unmovable window fills the
        // whole display and tracks its size.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##vintrel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        // The scale is raised only for the title and restored at once, so the lines after it draw
        // at normal size.
        ImGui::SetWindowFontScale(2.0f);
        ImGui::TextColored(ImVec4(0.80f, 0.90f, 0.46f, 1.0f), "VINTREL");
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Text("Version " VINTREL_DEMO_VERSION);
        ImGui::Text("Demo build, started by the Quorvane Launcher.");
        ImGui::End();
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.12f, 0.13f, 0.15f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
        // With the swap interval at 1, this waits for the display, which limits the loop to the
        // refresh rate.
        glfwSwapBuffers(window);
    }

    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
