// The launcher's look: twelve font slots and the dark theme.
#include "theme.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

namespace {

// A fresh Dear ImGui context with the launcher's fonts and theme, atlas built.
struct themed_context {
    ImGuiContext* context;
    themed_context()
    {
        context = ImGui::CreateContext();
        setup_fonts_and_style();
        ImGui::GetIO().Fonts->Build();
    }
    ~themed_context() { ImGui::DestroyContext(context); }
    ImFont* slot(int index) { return ImGui::GetIO().Fonts->Fonts[index]; }
};

// The alpha pixels of one glyph in the built atlas.
std::vector<unsigned char> glyph_pixels(const ImFontGlyph* glyph)
{
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    int x0 = (int)(glyph->U0 * width + 0.5f), x1 = (int)(glyph->U1 * width + 0.5f);
    int y0 = (int)(glyph->V0 * height + 0.5f), y1 = (int)(glyph->V1 * height + 0.5f);
    std::vector<unsigned char> out;
    for (int y = y0; y < y1; ++y) out.insert(out.end(), pixels + y * width + x0, pixels + y * width + x1);
    return out;
}

}  // namespace

TEST(Theme, AtlasHoldsTwelveFontsAtTheirSizes)
{
    themed_context gui;
    ASSERT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 12);
    const float sizes[12] = {16, 16, 50, 20, 16, 20, 24, 18, 32, 24, 18, 16};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(gui.slot(i)->FontSize, sizes[i]) << "slot " << i;
    EXPECT_EQ(ImGui::GetIO().FontDefault, nullptr) << "no default set: the first font, slot 0, is the default";
}

TEST(Theme, SlotZeroRendersLatinAndTheMergedIcons)
{
    themed_context gui;
    ImFont* font = gui.slot(FONT_REGULAR_16);
    ASSERT_NE(font->FindGlyphNoFallback('A'), nullptr);
    ASSERT_NE(font->FindGlyphNoFallback(0x00E9), nullptr);
    const ImWchar icons[] = {0xE800, 0xE80E, 0xE827, 0xF031, 0xF50D};
    for (ImWchar icon : icons) {
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(icon);
        ASSERT_NE(glyph, nullptr) << std::hex << icon;
        EXPECT_GE(glyph->AdvanceX, 13.0f) << std::hex << icon;
    }
}

TEST(Theme, TheSameCodePointShowsDifferentPicturesInTheTwoIconFonts)
{
    themed_context gui;
    // U+E80E: a pencil in the fontello slots, a warning sign in the list-icon slot.
    const ImFontGlyph* pencil = gui.slot(FONT_ICONS_16)->FindGlyphNoFallback(0xE80E);
    const ImFontGlyph* warning = gui.slot(FONT_LIST_ICONS_18)->FindGlyphNoFallback(0xE80E);
    ASSERT_NE(pencil, nullptr);
    ASSERT_NE(warning, nullptr);
    EXPECT_NE(glyph_pixels(pencil), glyph_pixels(warning));
    EXPECT_EQ(glyph_pixels(pencil), glyph_pixels(gui.slot(FONT_REGULAR_16)->FindGlyphNoFallback(0xE80E)))
        << "slot 0 carries the same fontello pencil at the same size";
}

TEST(Theme, CharactersOutsideAFontsRangesFallBack)
{
    themed_context gui;
    const struct {
        int slot;
        ImWchar code;
    } cases[] = {
        {FONT_REGULAR_50, 0x03A9},     // Greek capital omega
        {FONT_LIST_ICONS_18, 0xF204},  // above the list icons' range
        {FONT_ICONS_16, 'A'},          // the icon fonts hold no Latin
        {FONT_MONTSERRAT_20, 0x0100},  // outside the Latin-1 subset
    };
    for (const auto& c : cases) {
        ImFont* font = gui.slot(c.slot);
        EXPECT_EQ(font->FindGlyphNoFallback(c.code), nullptr) << "slot " << c.slot;
        EXPECT_EQ(font->FindGlyph(c.code), font->FallbackGlyph) << "slot " << c.slot;
    }
}

TEST(Theme, IconSlotsSitThreePixelsHigherAndListIconsDoNot)
{
    themed_context gui;
    // The same fonts rasterised without any offset, in a second atlas.
    ImFontAtlas reference;
    static const ImWchar range[] = {0xE800, 0xF50D, 0};
    ImFontConfig plain;
    plain.FontDataOwnedByAtlas = false;
    plain.PixelSnapH = true;
    plain.GlyphMinAdvanceX = 13.0f;
    ImFontAtlas* live = ImGui::GetIO().Fonts;
    const ImFontConfig& fontello = live->ConfigData[1];  // the merged fontello input
    const ImFontConfig& list_icons = live->ConfigData[8];
    const struct {
        int slot;
        float size;
        const ImFontConfig* input;
        float expected_shift;
    } cases[] = {
        {FONT_ICONS_16, 16, &fontello, -3},
        {FONT_ICONS_20, 20, &fontello, -3},
        {FONT_ICONS_24, 24, &fontello, -3},
        {FONT_LIST_ICONS_18, 18, &list_icons, 0},
    };
    std::vector<ImFont*> unshifted;
    for (const auto& c : cases)
        unshifted.push_back(
            reference.AddFontFromMemoryTTF(c.input->FontData, c.input->FontDataSize, c.size, &plain, range));
    reference.Build();
    for (size_t i = 0; i < unshifted.size(); ++i) {
        const ImFontGlyph* moved = gui.slot(cases[i].slot)->FindGlyphNoFallback(0xE80E);
        const ImFontGlyph* still = unshifted[i]->FindGlyphNoFallback(0xE80E);
        ASSERT_TRUE(moved && still) << "slot " << cases[i].slot;
        EXPECT_FLOAT_EQ(moved->Y0 - still->Y0, cases[i].expected_shift) << "slot " << cases[i].slot;
    }
}

TEST(Theme, StyleVariablesArePushedOnceAndNeverPopped)
{
    themed_context gui;
    ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.WindowRounding, 0.0f);
    EXPECT_EQ(style.ScrollbarSize, 15.0f);
    EXPECT_EQ(style.ScrollbarRounding, 0.0f);
    EXPECT_EQ(style.TabRounding, 0.0f);
    EXPECT_EQ(gui.context->StyleVarStack.Size, 4);
    ImGuiStyle defaults;
    EXPECT_EQ(style.FrameRounding, defaults.FrameRounding);
    EXPECT_EQ(style.WindowPadding.x, defaults.WindowPadding.x);
}

TEST(Theme, ColoursOfTheTable)
{
    const struct {
        int index;
        float r, g, b, a;
    } table[] = {
        {ImGuiCol_Text, 0.933333f, 0.933333f, 0.933333f, 1},
        {ImGuiCol_TextDisabled, 0.5f, 0.5f, 0.5f, 1},
        {ImGuiCol_WindowBg, 0.109804f, 0.133333f, 0.149020f, 1},
        {ImGuiCol_ChildBg, 0, 0, 0, 0},
        {ImGuiCol_PopupBg, 0.109804f, 0.133333f, 0.149020f, 1},
        {ImGuiCol_Border, 0.2f, 0.213f, 0.213f, 1},
        {ImGuiCol_BorderShadow, 0, 0, 0, 0},
        {ImGuiCol_FrameBg, 0.207843f, 0.239216f, 0.262745f, 1},
        {ImGuiCol_FrameBgHovered, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_FrameBgActive, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_TitleBg, 0.207843f, 0.239216f, 0.262745f, 1},
        {ImGuiCol_TitleBgActive, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_TitleBgCollapsed, 0.207843f, 0.239216f, 0.262745f, 1},
        {ImGuiCol_MenuBarBg, 0.109804f, 0.133333f, 0.149020f, 1},
        {ImGuiCol_ScrollbarBg, 0.109804f, 0.133333f, 0.149020f, 1},
        {ImGuiCol_ScrollbarGrab, 0.207843f, 0.239216f, 0.262745f, 1},
        {ImGuiCol_ScrollbarGrabHovered, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_ScrollbarGrabActive, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_CheckMark, 0.501961f, 0.729412f, 0.235294f, 1},
        {ImGuiCol_SliderGrab, 0.501961f, 0.729412f, 0.235294f, 1},
        {ImGuiCol_SliderGrabActive, 0.780392f, 0.909804f, 0.384314f, 1},
        {ImGuiCol_Button, 0.286275f, 0.486275f, 0.227451f, 1},
        {ImGuiCol_ButtonHovered, 0.501961f, 0.729412f, 0.235294f, 1},
        {ImGuiCol_ButtonActive, 0.780392f, 0.909804f, 0.384314f, 1},
        {ImGuiCol_Header, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_HeaderHovered, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_HeaderActive, 0.501961f, 0.729412f, 0.235294f, 1},
        {ImGuiCol_Separator, 0.5f, 0.5f, 0.5f, 1},
        {ImGuiCol_SeparatorHovered, 0.780392f, 0.909804f, 0.384314f, 1},
        {ImGuiCol_SeparatorActive, 0.780392f, 0.909804f, 0.384314f, 1},
        {ImGuiCol_ResizeGrip, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_ResizeGripHovered, 0.501961f, 0.729412f, 0.235294f, 1},
        {ImGuiCol_ResizeGripActive, 0.501961f, 0.729412f, 0.235294f, 1},
        {ImGuiCol_Tab, 0.301961f, 0.329412f, 0.349020f, 1},
        {ImGuiCol_TabHovered, 0.780392f, 0.909804f, 0.384314f, 1},
        {ImGuiCol_TabActive, 0.780392f, 0.909804f, 0.384314f, 1},
        {ImGuiCol_TabUnfocused, 0.2266666f, 0.2572552f, 0.28f, 1},
        {ImGuiCol_TabUnfocusedActive, 0.5513724f, 0.6415688f, 0.3356864f, 1},
        {ImGuiCol_PlotLines, 0.61f, 0.61f, 0.61f, 1},
        {ImGuiCol_PlotLinesHovered, 1.0f, 0.43f, 0.35f, 1},
        {ImGuiCol_PlotHistogram, 0.9f, 0.7f, 0.0f, 1},
        {ImGuiCol_PlotHistogramHovered, 1.0f, 0.6f, 0.0f, 1},
        {ImGuiCol_TextSelectedBg, 0.26f, 0.59f, 0.98f, 0.35f},
        {ImGuiCol_DragDropTarget, 1.0f, 1.0f, 0.0f, 0.9f},
        {ImGuiCol_NavHighlight, 0.26f, 0.59f, 0.98f, 1},
        {ImGuiCol_NavWindowingHighlight, 1.0f, 1.0f, 1.0f, 0.7f},
        {ImGuiCol_NavWindowingDimBg, 0.8f, 0.8f, 0.8f, 0.2f},
        {ImGuiCol_ModalWindowDimBg, 0.0f, 0.0f, 0.0f, 0.5f},
    };
    themed_context gui;
    const ImVec4* colors = ImGui::GetStyle().Colors;
    for (const auto& c : table) {
        EXPECT_NEAR(colors[c.index].x, c.r, 1e-6) << ImGui::GetStyleColorName(c.index);
        EXPECT_NEAR(colors[c.index].y, c.g, 1e-6) << ImGui::GetStyleColorName(c.index);
        EXPECT_NEAR(colors[c.index].z, c.b, 1e-6) << ImGui::GetStyleColorName(c.index);
        EXPECT_NEAR(colors[c.index].w, c.a, 1e-6) << ImGui::GetStyleColorName(c.index);
    }
    // Colours that the theme does not name keep the library's dark defaults.
    ImGuiStyle defaults;
    ImGui::StyleColorsDark(&defaults);
    const int untouched[] = {ImGuiCol_TableHeaderBg, ImGuiCol_TableBorderStrong, ImGuiCol_TableRowBgAlt};
    for (int index : untouched) EXPECT_EQ(colors[index].x, defaults.Colors[index].x) << ImGui::GetStyleColorName(index);
}

TEST(Theme, ADestinationStyleTakesTheColoursButTheVariablesStayOnTheContext)
{
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiStyle destination;
    const ImVec4 before = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    setup_fonts_and_style(&destination);
    EXPECT_NEAR(destination.Colors[ImGuiCol_WindowBg].x, 0.109804f, 1e-6);
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, before.x);
    EXPECT_EQ(ImGui::GetStyle().ScrollbarSize, 15.0f);
    ImGui::DestroyContext(context);
}
