// The launcher's life cycle: start-up, one frame, shutdown. main.cpp runs it;
// the first-frame benchmark drives the same code.
#pragma once

// Reads settings.ini, opens the window, sets up Dear ImGui and the interface. Returns false
// when GLFW or the window cannot be started (GLFW has reported why).
bool launcher_startup();
// True once the user has asked to close the window.
bool launcher_should_close();
// Polls events, builds the interface, renders and presents one frame.
void launcher_run_frame();
// Ends the interface (its textures), shuts the backends down, destroys the window
// and ends GLFW.
void launcher_shutdown();
