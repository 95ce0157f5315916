// The launcher's one screen, rebuilt every frame.
#pragma once

// Builds the whole interface; call between ImGui::NewFrame and ImGui::Render.
void draw_main_screen();
