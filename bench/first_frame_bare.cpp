// Time-to-first-frame rival: a bare Dear ImGui GLFW/OpenGL 2 program from the
// same packages, with the library's default font, one window, one frame.
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <GL/gl.h>
#include <GLFW/glfw3.h>

int main()
{
    if (!glfwInit()) return 1;
    // The window cannot be resized, so it keeps its 640 x 480 size for the single frame.
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(640, 480, "bare", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    // A swap interval of 1 makes the swap wait for the display's refresh, so the timed frame
    // includes presenting it.
    glfwSwapInterval(1);
    ImGui::CreateContext();
    // Passing true installs the backend's GLFW callbacks, so input reaches Dear ImGui without
    // extra code.
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL2_Init();

    glfwPollEvents();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::Begin("Hello");
    ImGui::Text("First frame");
    ImGui::End();
    ImGui::Render();
    int width = 0, height = 0;
    // The framebuffer size can differ from the window size on scaled displays, so the viewport
    // uses pixels.
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);

    // Teardown runs in reverse order of setup: backends first, then the context, then GLFW.
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
