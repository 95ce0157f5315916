// Key presses kept from one frame to the next; see key_latch.h.
#include "key_latch.h"

#include <GLFW/glfw3.h>

#include <bitset>

// ---- Module state ----------------------------------------------------------------------
struct key_latch_data {
    GLFWwindow* window;        // where the callback is installed, null outside init .. shutdown
    GLFWkeyfun previous;       // the callback it replaced, called after it
    std::bitset<512> waiting;  // pressed since the current frame began (io.KeysDown's size)
    std::bitset<512> pressed;  // pressed before the current frame began, after the one before
};
static key_latch_data latch = {nullptr, nullptr, {}, {}};

void key_latch_init(GLFWwindow* window)
{
    latch.waiting.reset();
    latch.pressed.reset();
    latch.window = window;
    latch.previous = glfwSetKeyCallback(window, key_latch_key_callback);
}

void key_latch_shutdown()
{
    if (latch.window != nullptr) glfwSetKeyCallback(latch.window, latch.previous);
    latch = key_latch_data{nullptr, nullptr, {}, {}};
}

void key_latch_key_callback(GLFWwindow* window, int key, int scancode, int action, int mods)
{
    // GLFW_KEY_UNKNOWN (-1) and codes past the table are keys the interface cannot name.
    if (action == GLFW_PRESS && key >= 0 && (size_t)key < latch.waiting.size()) latch.waiting.set((size_t)key);
    if (latch.previous != nullptr) latch.previous(window, key, scancode, action, mods);
}

void key_latch_new_frame()
{
    latch.pressed = latch.waiting;
    latch.waiting.reset();
}

bool key_latch_pressed(ImGuiKey key)
{
    const int index = ImGui::GetKeyIndex(key);
    return index >= 0 && (size_t)index < latch.pressed.size() && latch.pressed.test((size_t)index);
}
