// Key presses kept from one frame to the next. Dear ImGui 1.86's GLFW backend
// only sets and clears io.KeysDown as the key events come; a key pressed and
// released within one frame (a quick tap, a fast typist, a macro tool) is down
// and up again before the frame reads it, and ImGui::IsKeyPressed never sees
// it. The launcher's own GLFW key callback latches every press here instead;
// the interface asks key_latch_pressed. Keys are the platform backend's key
// indices (GLFW key codes), as io.KeyMap maps ImGuiKey to them. GUI thread only.
// Paired with key_latch.cpp.
#pragma once

#include <imgui.h>

struct GLFWwindow;

// Installs key_latch_key_callback on the window, chained to the key callback
// installed before it. Call before ImGui_ImplGlfw_InitForOpenGL(window, true),
// whose own callback then chains to this one (and puts it back at its shutdown).
// Starts with nothing latched.
void key_latch_init(GLFWwindow* window);
// Puts back the callback found by key_latch_init (call after
// ImGui_ImplGlfw_Shutdown) and forgets every press.
void key_latch_shutdown();

// The GLFW key callback: a press (not a repeat) is latched for the next frame;
// then the callback found at key_latch_init is called. Public, as the backends'
// callbacks are, for a caller that installs its callbacks itself.
void key_latch_key_callback(GLFWwindow* window, int key, int scancode, int action, int mods);

// Begins a frame: the presses latched since the last call are this frame's, and
// the next ones wait for the next frame. Call once a frame after glfwPollEvents.
void key_latch_new_frame();

// Whether the key was pressed since the frame before this one began: once per
// press however short, and held keys do not repeat.
bool key_latch_pressed(ImGuiKey key);
