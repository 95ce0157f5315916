// The launcher's fonts and theme; see theme.h. Paired with the embedded font
// files of Source/assets.
#include "theme.h"

#include "assets.h"
#include "imgui_docking.h"

#include <imgui.h>

// ---- Glyph ranges (must outlive the atlas build at the first frame) ---------
static const ImWchar icon_range_a[] = { 0xE800, 0xF50D, 0 };   // fontello merged into slot 0
// Each range array is a list of first/last code point pairs ending in 0, as the atlas reads it;
// icon_range_a and icon_range_b hold the same span but serve different fonts.
static const ImWchar icon_range_b[] = { 0xE800, 0xF50D, 0 };   // fontello alone, slots 4..6
static const ImWchar icon_range_c[] = { 0xE800, 0xF1DE, 0 };   // iconlist_ex, slot 7

// The atlas copies the embedded bytes instead of taking them over: they are
// static data and must never reach the atlas's free().
static ImFontConfig default_config()
{
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    return config;
}

// Icons snap to whole pixels and advance at least 13 px: the list icons as
// they are, the merged icons added into the font before them, the icons alone
// raised by 3 px.
static ImFontConfig list_icons_config()
{
    ImFontConfig config = default_config();
    config.PixelSnapH = true;
    config.GlyphMinAdvanceX = 13.0f;
    return config;
}

static ImFontConfig merged_icons_config()
{
    ImFontConfig config = list_icons_config();
    // MergeMode puts the glyphs into the font added just before, so a font with this config must
    // be added directly after the font it extends (slot 0 in add_fonts); otherwise it lands in the
    // wrong font.
    config.MergeMode = true;
    return config;
}

static ImFontConfig icons_config()
{
    ImFontConfig config = list_icons_config();
    // A negative y offset moves every glyph up; this config is used only for the standalone icon
    // fonts (slots 4 to 6).
    config.GlyphOffset = ImVec2(0.0f, -3.0f);
    return config;
}

static void add_font(const unsigned char* data, unsigned int size, float pixels,
                     const ImFontConfig& config, const ImWchar* ranges)
{
    // AddFontFromMemoryTTF takes a non-const pointer, hence the const_cast; the atlas keeps the
    // ranges pointer until it builds, and null ranges select the atlas's default range.
    ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data), (int)size,
                                               pixels, &config, ranges);
}

// The slot numbers are positions in the atlas's font list, where the merged font takes no slot of
// its own; adding or removing a call in the middle shifts every later slot.
static void add_fonts()
{
    const ImFontConfig plain = default_config();
    // Slot 0 is added first, so ImGui uses it as the default font unless io.FontDefault is set.
    add_font(asset_open_sans_regular, asset_open_sans_regular_size, 16.0f, plain, nullptr);  // 0
    // This must stay right after slot 0: merge mode adds these icons into the font added last.
    add_font(asset_fontello, asset_fontello_size, 16.0f, merged_icons_config(), icon_range_a); // into 0
    add_font(asset_open_sans_bold, asset_open_sans_bold_size, 16.0f, plain, nullptr);        // 1
    add_font(asset_open_sans_regular, asset_open_sans_regular_size, 50.0f, plain, nullptr);  // 2
    add_font(asset_montserrat_regular, asset_montserrat_regular_size, 20.0f, plain, nullptr);// 3
    const ImFontConfig icons = icons_config();
    // The loop reuses one config: slot 4 is 16 px, slot 5 is 20 px, slot 6 is 24 px.
    const float icon_sizes[] = { 16.0f, 20.0f, 24.0f };                                    // 4, 5, 6
    for (float pixels : icon_sizes)
        add_font(asset_fontello, asset_fontello_size, pixels, icons, icon_range_b);
    // No GlyphOffset here, so these icons sit on the baseline as drawn.
    add_font(asset_iconlist_ex, asset_iconlist_ex_size, 18.0f, list_icons_config(), icon_range_c); // 7
    // Taken in array order: slot 8 is 32 px, 9 is 24 px, 10 is 18 px, 11 is 16 px.
    const float bold_sizes[] = { 32.0f, 24.0f, 18.0f, 16.0f };                             // 8..11
    for (float pixels : bold_sizes)
        add_font(asset_open_sans_bold, asset_open_sans_bold_size, pixels, plain, nullptr);
}

// ---- Theme -------------------------------------------------------------------
static const ImVec4 off_white(0.933333f, 0.933333f, 0.933333f, 1.0f);
static const ImVec4 ink(0.109804f, 0.133333f, 0.149020f, 1.0f);
static const ImVec4 charcoal(0.207843f, 0.239216f, 0.262745f, 1.0f);
static const ImVec4 slate(0.301961f, 0.329412f, 0.349020f, 1.0f);
static const ImVec4 fern(0.286275f, 0.486275f, 0.227451f, 1.0f);
static const ImVec4 leaf_green(0.501961f, 0.729412f, 0.235294f, 1.0f);
static const ImVec4 lime(0.780392f, 0.909804f, 0.384314f, 1.0f);
// Alpha 0 makes the entries that use it (child background, border shadow) draw nothing, so the
// parent window's background shows through.
static const ImVec4 transparent(0.0f, 0.0f, 0.0f, 0.0f);

// Mixes only red, green and blue and always returns alpha 1; t = 0 gives a, t = 1 gives b.
static ImVec4 lerp_rgb(const ImVec4& a, const ImVec4& b, float t)
{
    return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, 1.0f);
}

// colors is the style's ImGuiCol-indexed array; an entry not assigned below keeps whatever value
// the style held before.
static void set_colours(ImVec4* colors)
{
    colors[ImGuiCol_Text] = off_white;
    colors[ImGuiCol_TextDisabled] = ImVec4(0.5f, 0.5f, 0.5f, 1.0f);
    colors[ImGuiCol_WindowBg] = ink;
    colors[ImGuiCol_ChildBg] = transparent;
    colors[ImGuiCol_PopupBg] = ink;
    colors[ImGuiCol_Border] = ImVec4(0.2f, 0.213f, 0.213f, 1.0f);
    colors[ImGuiCol_BorderShadow] = transparent;
    colors[ImGuiCol_FrameBg] = charcoal;
    colors[ImGuiCol_FrameBgHovered] = slate;
    colors[ImGuiCol_FrameBgActive] = slate;
    colors[ImGuiCol_TitleBg] = charcoal;
    colors[ImGuiCol_TitleBgActive] = slate;
    colors[ImGuiCol_TitleBgCollapsed] = charcoal;
    colors[ImGuiCol_MenuBarBg] = ink;
    colors[ImGuiCol_ScrollbarBg] = ink;
    colors[ImGuiCol_ScrollbarGrab] = charcoal;
    colors[ImGuiCol_ScrollbarGrabHovered] = slate;
    colors[ImGuiCol_ScrollbarGrabActive] = slate;
    colors[ImGuiCol_CheckMark] = leaf_green;
    colors[ImGuiCol_SliderGrab] = leaf_green;
    colors[ImGuiCol_SliderGrabActive] = lime;
    colors[ImGuiCol_Button] = fern;
    colors[ImGuiCol_ButtonHovered] = leaf_green;
    colors[ImGuiCol_ButtonActive] = lime;
    colors[ImGuiCol_Header] = slate;
    colors[ImGuiCol_HeaderHovered] = slate;
    colors[ImGuiCol_HeaderActive] = leaf_green;
    colors[ImGuiCol_Separator] = ImVec4(0.5f, 0.5f, 0.5f, 1.0f);
    colors[ImGuiCol_SeparatorHovered] = lime;
    colors[ImGuiCol_SeparatorActive] = lime;
    colors[ImGuiCol_ResizeGrip] = slate;
    colors[ImGuiCol_ResizeGripHovered] = leaf_green;
    colors[ImGuiCol_ResizeGripActive] = leaf_green;
    colors[ImGuiCol_Tab] = slate;
    colors[ImGuiCol_TabHovered] = lime;
    colors[ImGuiCol_TabActive] = lime;
    // Reads Tab and TitleBg back from the array, so both must be assigned above; with red 0.301961
    // and 0.207843 at t = 0.80 the result's red is 0.301961 - 0.094118 × 0.8 ≈ 0.226667.
    colors[ImGuiCol_TabUnfocused] = lerp_rgb(colors[ImGuiCol_Tab], colors[ImGuiCol_TitleBg], 0.80f);
    // TabActive's red 0.780392 moves 40 % toward TitleBg's 0.207843: 0.780392 - 0.572549 × 0.4 ≈
    // 0.551372.
    colors[ImGuiCol_TabUnfocusedActive] = lerp_rgb(colors[ImGuiCol_TabActive], colors[ImGuiCol_TitleBg], 0.40f);
#ifdef IMGUI_HAS_DOCK
    // This colour exists only when the docking build defines IMGUI_HAS_DOCK.
    colors[ImGuiCol_DockingEmptyBg] = ImVec4(0.2f, 0.2f, 0.2f, 1.0f);
#endif
    colors[ImGuiCol_PlotLines] = ImVec4(0.61f, 0.61f, 0.61f, 1.0f);
    colors[ImGuiCol_PlotLinesHovered] = ImVec4(1.0f, 0.43f, 0.35f, 1.0f);
    colors[ImGuiCol_PlotHistogram] = ImVec4(0.9f, 0.7f, 0.0f, 1.0f);
    colors[ImGuiCol_PlotHistogramHovered] = ImVec4(1.0f, 0.6f, 0.0f, 1.0f);
    colors[ImGuiCol_TextSelectedBg] = ImVec4(0.26f, 0.59f, 0.98f, 0.35f);
    colors[ImGuiCol_DragDropTarget] = ImVec4(1.0f, 1.0f, 0.0f, 0.9f);
    colors[ImGuiCol_NavHighlight] = ImVec4(0.26f, 0.59f, 0.98f, 1.0f);
    colors[ImGuiCol_NavWindowingHighlight] = ImVec4(1.0f, 1.0f, 1.0f, 0.7f);
    colors[ImGuiCol_NavWindowingDimBg] = ImVec4(0.8f, 0.8f, 0.8f, 0.2f);
    colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0.0f, 0.0f, 0.0f, 0.5f);
}

// A null destination styles the live context; either way a context must exist, since add_fonts
// goes through GetIO.
void setup_fonts_and_style(ImGuiStyle* destination)
{
    add_fonts();

    // Pushed once and never popped: they hold for the whole run.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    // PushStyleVar always changes the current context's style, not destination, so these sizes
    // never reach a separate destination struct.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 15.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_TabRounding, 0.0f);

    // Colours go to destination when one is given; the pushed variables above do not.
    ImGuiStyle* style = destination ? destination : &ImGui::GetStyle();
    set_colours(style->Colors);
}
