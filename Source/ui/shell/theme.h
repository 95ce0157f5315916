// The launcher's fonts (twelve font-atlas slots) and its dark theme with green accents.
#pragma once

struct ImGuiStyle;

// Font-atlas slots: the index into ImGui::GetIO().Fonts->Fonts.
enum font_slot {
    FONT_REGULAR_16 = 0,  // Open Sans Regular 16 px with the fontello icons merged in
    FONT_BOLD_16 = 1,
    FONT_REGULAR_50 = 2,
    FONT_MONTSERRAT_20 = 3,
    FONT_ICONS_16 = 4,  // fontello alone, 3 px higher
    FONT_ICONS_20 = 5,
    FONT_ICONS_24 = 6,
    FONT_LIST_ICONS_18 = 7,  // iconlist_ex
    FONT_BOLD_32 = 8,
    FONT_BOLD_24 = 9,
    FONT_BOLD_18 = 10,
    FONT_BOLD_16_B = 11,
    FONT_SLOT_COUNT = 12
};

// Adds the twelve fonts to the current context's atlas (not built here) and
// sets the theme: four style variables pushed on the current context, the
// colours written into destination, or the current style when it is null.
void setup_fonts_and_style(ImGuiStyle* destination = nullptr);
