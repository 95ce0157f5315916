// The launcher's colour palette, shared by the theme and the interface.
#pragma once

#include <imgui.h>

// Each component is a byte value divided by 255, rounded to six decimals.
inline const ImVec4 palette_ink(0.109804f, 0.133333f, 0.149020f, 1.0f);
inline const ImVec4 palette_charcoal(0.207843f, 0.239216f, 0.262745f, 1.0f);
inline const ImVec4 palette_slate(0.301961f, 0.329412f, 0.349020f, 1.0f);
inline const ImVec4 palette_fern(0.286275f, 0.486275f, 0.227451f, 1.0f);
inline const ImVec4 palette_leaf_green(0.501961f, 0.729412f, 0.235294f, 1.0f);
inline const ImVec4 palette_lime(0.780392f, 0.909804f, 0.384314f, 1.0f);
inline const ImVec4 palette_pale_lime(0.905882f, 0.968627f, 0.545098f, 1.0f);
inline const ImVec4 palette_coral(1.0f, 0.419608f, 0.341176f, 1.0f);
inline const ImVec4 palette_off_white(0.933333f, 0.933333f, 0.933333f, 1.0f);
inline const ImVec4 palette_deep_teal(0.090196f, 0.458824f, 0.470588f, 1.0f);
inline const ImVec4 palette_bright_teal(0.007843f, 0.745098f, 0.737255f, 1.0f);
inline const ImVec4 palette_light_teal(0.341176f, 0.819608f, 0.800000f, 1.0f);
