// The launcher's fonts and theme; see theme.h. Paired with the embedded font
// files of Source/assets.
#include "theme.h"

#include "assets.h"
#include "imgui_docking.h"
#include "palette.h"

#include <imgui.h>

// ---- Glyph ranges (must outlive the atlas build at the first frame) ---------
static const ImWchar icon_range_a[] = {0xE800, 0xF50D, 0};  // fontello merged into slot 0
// Pairs of first and last code point, ended by a 0. This is the same span as icon_range_a, but
// kept as its own array for the three standalone icon fonts.
static const ImWchar icon_range_b[] = {0xE800, 0xF50D, 0};  // fontello alone, slots 4..6
// A separate, shorter span for the iconlist_ex font, which has its own glyph set.
static const ImWchar icon_range_c[] = {0xE800, 0xF1DE, 0};  // iconlist_ex, slot 7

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

// MergeMode adds the glyphs into the font added just before instead of making a new slot. The
// fontello call in add_fonts must therefore come straight after Open Sans Regular 16, or the icons
// land in another font.
static ImFontConfig merged_icons_config()
{
    ImFontConfig config = list_icons_config();
    config.MergeMode = true;
    return config;
}

static ImFontConfig icons_config()
{
    ImFontConfig config = list_icons_config();
    // Negative y moves every glyph up 3 px, at each of the 16, 20 and 24 px sizes.
    config.GlyphOffset = ImVec2(0.0f, -3.0f);
    return config;
}

static void add_font(const unsigned char* data, unsigned int size, float pixels, const ImFontConfig& config,
                     const ImWchar* ranges)
{
    // The atlas keeps its own copy of config, so add_fonts can pass temporaries. It keeps the
    // ranges pointer, however, which is why the ranges are static. The const_cast only fits the
    // library's non-const parameter.
    ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data), (int)size, pixels, &config, ranges);
}

static void add_fonts()
{
    // The order of the calls below fixes the slot numbers of font_slot in theme.h. The merged
    // fontello call takes no slot, so Open Sans Bold 16 is slot 1. Inserting or reordering a call
    // shifts every later slot.
    const ImFontConfig plain = default_config();
    add_font(asset_open_sans_regular, asset_open_sans_regular_size, 16.0f, plain, nullptr);     // 0
    add_font(asset_fontello, asset_fontello_size, 16.0f, merged_icons_config(), icon_range_a);  // into 0
    add_font(asset_open_sans_bold, asset_open_sans_bold_size, 16.0f, plain, nullptr);           // 1
    add_font(asset_open_sans_regular, asset_open_sans_regular_size, 50.0f, plain, nullptr);     // 2
    add_font(asset_montserrat_regular, asset_montserrat_regular_size, 20.0f, plain, nullptr);   // 3
    const ImFontConfig icons = icons_config();
    const float icon_sizes[] = {16.0f, 20.0f, 24.0f};  // 4, 5, 6
    // Three fonts in the order of icon_sizes: 16 px is slot 4, 20 is 5, 24 is 6.
    for (float pixels : icon_sizes) add_font(asset_fontello, asset_fontello_size, pixels, icons, icon_range_b);
    add_font(asset_iconlist_ex, asset_iconlist_ex_size, 18.0f, list_icons_config(), icon_range_c);  // 7
    // In this order, 32 px is slot 8 and 16 px is slot 11 (FONT_BOLD_16_B), a second bold 16 after
    // slot 1.
    const float bold_sizes[] = {32.0f, 24.0f, 18.0f, 16.0f};                                        // 8..11
    for (float pixels : bold_sizes) add_font(asset_open_sans_bold, asset_open_sans_bold_size, pixels, plain, nullptr);
}

// ---- Theme -------------------------------------------------------------------
static const ImVec4 transparent(0.0f, 0.0f, 0.0f, 0.0f);

// Blends only red, green and blue and forces alpha to 1. For example, t = 0.8 keeps 20% of a and
// takes 80% of b.
static ImVec4 lerp_rgb(const ImVec4& a, const ImVec4& b, float t)
{
    return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, 1.0f);
}

// Only the entries named here are written; any other ImGuiCol entry keeps what destination already
// held.
static void set_colours(ImVec4* colors)
{
    colors[ImGuiCol_Text] = palette_off_white;
    colors[ImGuiCol_TextDisabled] = ImVec4(0.5f, 0.5f, 0.5f, 1.0f);
    colors[ImGuiCol_WindowBg] = palette_ink;
    colors[ImGuiCol_ChildBg] = transparent;
    colors[ImGuiCol_PopupBg] = palette_ink;
    colors[ImGuiCol_Border] = ImVec4(0.2f, 0.213f, 0.213f, 1.0f);
    colors[ImGuiCol_BorderShadow] = transparent;
    colors[ImGuiCol_FrameBg] = palette_charcoal;
    colors[ImGuiCol_FrameBgHovered] = palette_slate;
    colors[ImGuiCol_FrameBgActive] = palette_slate;
    colors[ImGuiCol_TitleBg] = palette_charcoal;
    colors[ImGuiCol_TitleBgActive] = palette_slate;
    colors[ImGuiCol_TitleBgCollapsed] = palette_charcoal;
    colors[ImGuiCol_MenuBarBg] = palette_ink;
    colors[ImGuiCol_ScrollbarBg] = palette_ink;
    colors[ImGuiCol_ScrollbarGrab] = palette_charcoal;
    colors[ImGuiCol_ScrollbarGrabHovered] = palette_slate;
    colors[ImGuiCol_ScrollbarGrabActive] = palette_slate;
    colors[ImGuiCol_CheckMark] = palette_leaf_green;
    colors[ImGuiCol_SliderGrab] = palette_leaf_green;
    colors[ImGuiCol_SliderGrabActive] = palette_lime;
    colors[ImGuiCol_Button] = palette_fern;
    colors[ImGuiCol_ButtonHovered] = palette_leaf_green;
    colors[ImGuiCol_ButtonActive] = palette_lime;
    colors[ImGuiCol_Header] = palette_slate;
    colors[ImGuiCol_HeaderHovered] = palette_slate;
    colors[ImGuiCol_HeaderActive] = palette_leaf_green;
    colors[ImGuiCol_Separator] = ImVec4(0.5f, 0.5f, 0.5f, 1.0f);
    colors[ImGuiCol_SeparatorHovered] = palette_lime;
    colors[ImGuiCol_SeparatorActive] = palette_lime;
    colors[ImGuiCol_ResizeGrip] = palette_slate;
    colors[ImGuiCol_ResizeGripHovered] = palette_leaf_green;
    colors[ImGuiCol_ResizeGripActive] = palette_leaf_green;
    colors[ImGuiCol_Tab] = palette_slate;
    colors[ImGuiCol_TabHovered] = palette_lime;
    colors[ImGuiCol_TabActive] = palette_lime;
    // Reads Tab and TitleBg back from the array, so these two lines must stay after them. For red:
    // 0.301961 + (0.207843 - 0.301961) * 0.8 ≈ 0.226667, mostly the title colour.
    colors[ImGuiCol_TabUnfocused] = lerp_rgb(colors[ImGuiCol_Tab], colors[ImGuiCol_TitleBg], 0.80f);
    colors[ImGuiCol_TabUnfocusedActive] = lerp_rgb(colors[ImGuiCol_TabActive], colors[ImGuiCol_TitleBg], 0.40f);
#ifdef IMGUI_HAS_DOCK
    // This colour index exists only in the docking branch, hence the guard.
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

void setup_fonts_and_style(ImGuiStyle* destination)
{
    add_fonts();

    // Pushed once and never popped: they hold for the whole run.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    // Pushed on the current context whatever destination is, so an ImGui context must exist before
    // this call.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 15.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_TabRounding, 0.0f);

    // Only the colours follow destination; the style variables above always go to the current
    // context's stack.
    ImGuiStyle* style = destination ? destination : &ImGui::GetStyle();
    set_colours(style->Colors);
}
