// The embedded fonts and pictures: each array holds exactly its file, the
// pictures are the PNG files the screens and the window icon expect, and the
// fonts carry the characters the font atlas asks for, read with the same
// stb libraries the launcher uses. Pairs with Source/assets/assets.h.
#include "assets.h"
#include "test_support.h"

#include <stb_image.h>
#include <stb_truetype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// ---- Tables -------------------------------------------------------------------

struct embedded_asset {
    // Path under Source/assets; the byte test prefixes it with QUORVANE_SOURCE_DIR and
    // "/Source/assets/" to find the file on disk.
    const char* file;  // relative to Source/assets
    const unsigned char* data;
    unsigned int size;
};

// Each of the nine embedded arrays is paired with the file it must match byte for byte. Adding an
// embedded asset without a row here leaves it unchecked.
static const embedded_asset all_assets[] = {
    {"fonts/OpenSans-Regular.ttf", asset_open_sans_regular, asset_open_sans_regular_size},
    {"fonts/OpenSans-Bold.ttf", asset_open_sans_bold, asset_open_sans_bold_size},
    {"fonts/Montserrat-Regular.ttf", asset_montserrat_regular, asset_montserrat_regular_size},
    {"fonts/fontello.ttf", asset_fontello, asset_fontello_size},
    {"fonts/iconlist_ex.ttf", asset_iconlist_ex, asset_iconlist_ex_size},
    {"images/window_icon.png", asset_window_icon, asset_window_icon_size},
    {"images/tile_vintrel.png", asset_tile_vintrel, asset_tile_vintrel_size},
    {"images/banner_vintrel.png", asset_banner_vintrel, asset_banner_vintrel_size},
    {"images/maker_logo.png", asset_maker_logo, asset_maker_logo_size},
};

// The width and height a picture must report, both in its IHDR header and after stb_image decodes
// it.
struct picture {
    const char* name;
    const unsigned char* data;
    unsigned int size;
    int width, height;
};

// Expected dimensions of each picture. For example, the banner is 1585 by 269, so a decode gives
// 426365 pixels; the colour tests compare their counts against half of that.
static const picture all_pictures[] = {
    {"window_icon", asset_window_icon, asset_window_icon_size, 256, 256},
    {"tile_vintrel", asset_tile_vintrel, asset_tile_vintrel_size, 128, 128},
    {"banner_vintrel", asset_banner_vintrel, asset_banner_vintrel_size, 1585, 269},
    {"maker_logo", asset_maker_logo, asset_maker_logo_size, 512, 128},
};

// Code points of the two icon fonts (fontello maps its "block" glyph twice).
static const int fontello_code_points[] = {
    0xE800, 0xE801, 0xE802, 0xE803, 0xE804, 0xE805, 0xE806, 0xE807, 0xE808, 0xE809, 0xE80A, 0xE80B, 0xE80C, 0xE80D,
    0xE80E, 0xE80F, 0xE810, 0xE811, 0xE812, 0xE813, 0xE814, 0xE815, 0xE816, 0xE817, 0xE818, 0xE819, 0xE81A, 0xE81F,
    0xE820, 0xE821, 0xE826, 0xE827, 0xF031, 0xF13E, 0xF15C, 0xF204, 0xF205, 0xF255, 0xF256, 0xF50D,
};
// Unlike fontello, each of these 25 code points has its own glyph, so distinct_glyphs equals the
// list length.
static const int iconlist_ex_code_points[] = {
    0xE800, 0xE801, 0xE802, 0xE803, 0xE804, 0xE805, 0xE806, 0xE807, 0xE808, 0xE809, 0xE80A, 0xE80B, 0xE80C,
    0xE80D, 0xE80E, 0xE80F, 0xE810, 0xE811, 0xF0ED, 0xF0EE, 0xF127, 0xF128, 0xF129, 0xF12A, 0xF1DE,
};

// count is the number of listed entries, duplicates included. distinct_glyphs is how many glyphs
// those entries reach once duplicates are merged. The icon test requires the font to hold exactly
// distinct_glyphs plus one glyph.
struct icon_font {
    const char* family;
    const unsigned char* data;
    const int* code_points;
    size_t count;
    int distinct_glyphs;
};

// std::size keeps count in step with the arrays, but distinct_glyphs is written by hand.
// Fontello's 40 entries reach 39 glyphs because one glyph sits at two code points.
static const icon_font icon_fonts[] = {
    {"fontello", asset_fontello, fontello_code_points, std::size(fontello_code_points), 39},
    {"iconlist_ex", asset_iconlist_ex, iconlist_ex_code_points, std::size(iconlist_ex_code_points), 25},
};

// ---- Helpers --------------------------------------------------------------------

struct rgba {
    // Four bytes in the order stb_image writes them when asked for four channels.
    unsigned char r, g, b, a;
    // Alpha is compared too, so an opaque colour never matches the same colour half transparent.
    bool operator==(const rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A decoded picture as row-major RGBA. An empty pixels vector means stb_image could not decode the
// data.
struct decoded {
    int width = 0, height = 0;
    std::vector<rgba> pixels;
    // Row-major index y * width + x. On a 128-wide tile, (1, 2) reads pixel 257. Callers keep x
    // and y inside the image.
    rgba at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // Counts exact four-channel matches only, so smoothed edge pixels of a near colour are not
    // counted.
    size_t count(rgba colour) const { return size_t(std::count(pixels.begin(), pixels.end(), colour)); }
};

static decoded decode(const unsigned char* data, unsigned int size)
{
    decoded image;
    int channels = 0;
    // The final 4 makes stb expand every image to RGBA, whatever it stores; channels receives the
    // file's own channel count.
    unsigned char* pixels = stbi_load_from_memory(data, int(size), &image.width, &image.height, &channels, 4);
    // On failure the image comes back with no pixels, and the callers' width assertions stop
    // before at() is used.
    if (pixels == nullptr) return image;
    image.pixels.resize(size_t(image.width) * size_t(image.height));
    // Copies width * height * 4 bytes straight into the rgba vector. This relies on rgba being
    // four consecutive unsigned chars.
    std::copy(pixels, pixels + image.pixels.size() * 4, reinterpret_cast<unsigned char*>(image.pixels.data()));
    // The buffer belongs to stb_image and must be freed by it once the copy is done.
    stbi_image_free(pixels);
    return image;
}

static std::vector<rgba> corners(const decoded& image)
{
    // Order is top-left, top-right, bottom-left, bottom-right. The image must hold at least one
    // pixel.
    return {image.at(0, 0), image.at(image.width - 1, 0), image.at(0, image.height - 1),
            image.at(image.width - 1, image.height - 1)};
}

static uint32_t big_endian_32(const unsigned char* p)
{
    // PNG stores integers big-endian, so the IHDR length bytes 00 00 00 0D give 13.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static std::string hex(int code_point)
{
    char text[16];
    // At least four hex digits: 0x20 prints as "U+0020" and 0xE80E as "U+E80E".
    std::snprintf(text, sizeof text, "U+%04X", code_point);
    return text;
}

static bool load_font(stbtt_fontinfo* font, const unsigned char* data)
{
    // Index 0 picks the first font in the data. A negative offset means the data is not a font
    // stb_truetype recognises.
    int offset = stbtt_GetFontOffsetForIndex(data, 0);
    return offset >= 0 && stbtt_InitFont(font, data, offset) != 0;
}

// Name table entry (Windows platform, Unicode BMP, English) as ASCII; "" when missing.
static std::string font_name(const stbtt_fontinfo* font, int name_id)
{
    int length = 0;
    // The Microsoft/Unicode BMP entries are big-endian UTF-16.
    const char* utf16 = stbtt_GetFontNameString(font, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                                STBTT_MS_LANG_ENGLISH, name_id);
    std::string name;
    // Keeps the low byte of each two-byte unit. That turns ASCII names such as "Bold" into plain
    // text; an odd trailing byte is dropped.
    for (int i = 0; utf16 != nullptr && i + 1 < length; i += 2) name += utf16[i + 1];
    return name;
}

static std::vector<stbtt_vertex> outline(const stbtt_fontinfo* font, int code_point)
{
    stbtt_vertex* vertices = nullptr;
    // A glyph with no outline, or a failed lookup, yields a count of zero or less.
    int count = stbtt_GetCodepointShape(font, code_point, &vertices);
    // Clamping the count at zero makes a missing outline an empty vector, which the callers assert
    // against.
    std::vector<stbtt_vertex> shape(vertices, vertices + std::max(count, 0));
    stbtt_FreeShape(font, vertices);
    return shape;
}

// Coverage (0..255) at the middle of the code point's bitmap when rasterised at pixel_height.
static int middle_coverage(const stbtt_fontinfo* font, int code_point, float pixel_height)
{
    int width = 0, height = 0;
    // Scales the font so its ascent-to-descent height is pixel_height pixels.
    float scale = stbtt_ScaleForPixelHeight(font, pixel_height);
    unsigned char* bitmap = stbtt_GetCodepointBitmap(font, scale, scale, code_point, &width, &height, nullptr, nullptr);
    // Samples the centre byte at (height / 2) * width + width / 2; a 60-by-60 bitmap reads index
    // 1830. An empty bitmap yields -1, which no coverage check accepts.
    int value = bitmap != nullptr && width > 0 && height > 0 ? bitmap[(height / 2) * width + width / 2] : -1;
    stbtt_FreeBitmap(bitmap, nullptr);
    return value;
}

// ---- Every asset ------------------------------------------------------------------

TEST(Assets, EveryArrayHoldsExactlyTheBytesOfItsFile)
{
    for (const auto& asset : all_assets) {
        // Tags every failure in this iteration with the file's path.
        SCOPED_TRACE(asset.file);
        std::string file = read_file(std::string(QUORVANE_SOURCE_DIR) + "/Source/assets/" + asset.file);
        // An empty read stops this file before the size comparison, so a missing file is not
        // reported as a size mismatch.
        ASSERT_FALSE(file.empty());
        // Sizes must match first; std::equal reads as many bytes from data as the file has.
        ASSERT_EQ(asset.size, file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), reinterpret_cast<const char*>(asset.data)));
    }
}

// ---- Pictures ----------------------------------------------------------------------

TEST(Pictures, EachIsANonInterlacedEightBitRgbaPngOfItsSizeThatDecodes)
{
    // The fixed eight-byte PNG file signature.
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& p : all_pictures) {
        SCOPED_TRACE(p.name);
        // 33 bytes covers the signature (8), the IHDR length and type (8), its 13 data bytes and
        // its CRC (4). Every header byte read below lies inside that.
        ASSERT_GE(p.size, 33u);
        EXPECT_TRUE(std::equal(signature, signature + 8, p.data));
        const unsigned char* ihdr = p.data + 8;
        // IHDR must be the first chunk and its data exactly 13 bytes. Width sits at +8, height at
        // +12, bit depth at +16, colour type at +17 and interlace method at +20.
        EXPECT_EQ(big_endian_32(ihdr), 13u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ihdr + 4), 4), "IHDR");
        EXPECT_EQ(big_endian_32(ihdr + 8), uint32_t(p.width));
        EXPECT_EQ(big_endian_32(ihdr + 12), uint32_t(p.height));
        EXPECT_EQ(ihdr[16], 8) << "bit depth";
        EXPECT_EQ(ihdr[17], 6) << "colour type (RGBA)";
        EXPECT_EQ(ihdr[20], 0) << "interlace method";

        int width = 0, height = 0, channels = 0;
        // Asking for 4 channels while checking channels == 4 confirms the file itself stores RGBA
        // and was not expanded by stb.
        unsigned char* pixels = stbi_load_from_memory(p.data, int(p.size), &width, &height, &channels, 4);
        ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
        EXPECT_EQ(width, p.width);
        EXPECT_EQ(height, p.height);
        EXPECT_EQ(channels, 4);
        stbi_image_free(pixels);
    }
}

TEST(Pictures, TileIsMostlyTheLightGreenSquareWithADarkGreyLetter)
{
    decoded tile = decode(asset_tile_vintrel, asset_tile_vintrel_size);
    ASSERT_EQ(tile.width, 128);
    const rgba green = {199, 232, 99, 255};
    // More than half of the 16384 pixels, so more than 8192, must be exactly this green.
    EXPECT_GT(tile.count(green), tile.pixels.size() / 2);
    for (const auto& corner : corners(tile)) EXPECT_EQ(corner, green);
    size_t transparent = 0, dark_grey = 0;
    for (const auto& p : tile.pixels) {
        transparent += p.a != 255;
        // Dark grey means every channel is under 100 and the channels differ by less than 25. (60,
        // 62, 70) qualifies; (60, 90, 40) does not, with a spread of 50.
        dark_grey += p.r < 100 && p.g < 100 && p.b < 100 && std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) < 25;
    }
    EXPECT_EQ(transparent, 0u);
    EXPECT_GT(dark_grey, 500u) << "the letter";
}

TEST(Pictures, BannerIsAnOpaqueDarkGroundWithTheLightGreenWordmark)
{
    decoded banner = decode(asset_banner_vintrel, asset_banner_vintrel_size);
    ASSERT_EQ(banner.width, 1585);
    const rgba ground = {30, 34, 37, 255};
    for (const auto& corner : corners(banner)) EXPECT_EQ(corner, ground);
    // Over half of the banner's 426365 pixels, so more than 213182, must be the exact ground
    // colour.
    EXPECT_GT(banner.count(ground), banner.pixels.size() / 2);
    EXPECT_GT(banner.count({204, 230, 117, 255}), 5000u) << "the wordmark";
    // Not one pixel of the banner may be even partly transparent.
    EXPECT_TRUE(std::all_of(banner.pixels.begin(), banner.pixels.end(), [](const rgba& p) { return p.a == 255; }));
}

TEST(Pictures, MakerLogoIsOffWhiteWithATealAccentOnTransparency)
{
    decoded logo = decode(asset_maker_logo, asset_maker_logo_size);
    ASSERT_EQ(logo.width, 512);
    // Only alpha is checked at the corners, so fully transparent pixels may carry any colour.
    for (const auto& corner : corners(logo)) EXPECT_EQ(corner.a, 0);
    size_t transparent =
        size_t(std::count_if(logo.pixels.begin(), logo.pixels.end(), [](const rgba& p) { return p.a == 0; }));
    // More than 32768 of the logo's 65536 pixels are fully transparent.
    EXPECT_GT(transparent, logo.pixels.size() / 2);
    EXPECT_GT(logo.count({238, 238, 238, 255}), 1000u) << "the off-white wordmark";
    EXPECT_GT(logo.count({2, 190, 188, 255}), 1000u) << "the bright-teal accent";
}

TEST(Pictures, WindowIconIsWhiteAndBlackOnTransparency)
{
    decoded icon = decode(asset_window_icon, asset_window_icon_size);
    ASSERT_EQ(icon.width, 256);
    for (const auto& corner : corners(icon)) EXPECT_EQ(corner.a, 0);
    EXPECT_GT(icon.count({255, 255, 255, 255}), 5000u);
    EXPECT_GT(icon.count({0, 0, 0, 255}), 5000u);
    // Edges are smoothed, but nothing is coloured: every visible pixel is a grey.
    for (const auto& p : icon.pixels) {
        if (p.a > 0) {
            // ASSERT ends the test at the first coloured pixel instead of reporting thousands of
            // them.
            ASSERT_TRUE(p.r == p.g && p.g == p.b) << int(p.r) << "," << int(p.g) << "," << int(p.b);
        }
    }
}

// ---- Fonts -----------------------------------------------------------------------------

TEST(Fonts, TextFontsLoadWithTheirFamilyAndTheLatin1CharactersTheAtlasRasterises)
{
    // Name ID 1 in each font must give its family name. Both Open Sans weights share a family, and
    // the Bold weight is told apart by name ID 2 below.
    const struct {
        const char* family;
        const unsigned char* data;
    } text_fonts[] = {
        {"Open Sans", asset_open_sans_regular},
        {"Open Sans", asset_open_sans_bold},
        {"Montserrat", asset_montserrat_regular},
    };
    for (const auto& f : text_fonts) {
        stbtt_fontinfo font;
        ASSERT_TRUE(load_font(&font, f.data)) << f.family;
        EXPECT_EQ(font_name(&font, 1), f.family);
        for (int c = 0x20; c <= 0xFF; ++c) {
            // Printable ASCII 0x20 to 0x7E and Latin-1 0xA0 to 0xFF; DEL and the C1 controls 0x7F
            // to 0x9F are skipped. Glyph index 0 is .notdef, meaning the character is missing.
            if (c < 0x7F || c >= 0xA0) {
                EXPECT_NE(stbtt_FindGlyphIndex(&font, c), 0) << f.family << " " << hex(c);
            }
        }
    }
    stbtt_fontinfo open_sans_bold;
    ASSERT_TRUE(load_font(&open_sans_bold, asset_open_sans_bold));
    EXPECT_EQ(font_name(&open_sans_bold, 2), "Bold");
}

TEST(Fonts, MontserratIsCutToLatin1)
{
    stbtt_fontinfo font;
    ASSERT_TRUE(load_font(&font, asset_montserrat_regular));
    EXPECT_NE(stbtt_FindGlyphIndex(&font, 0x00E9), 0) << "e acute";
    // Each of these code points lies above 0xFF, so a font reduced to Latin-1 maps none of them.
    for (int c : {0x0100, 0x0152, 0x20AC, 0x0410}) EXPECT_EQ(stbtt_FindGlyphIndex(&font, c), 0) << hex(c);
}

TEST(Fonts, IconFontsMapExactlyTheirListedCodePointsToOutlines)
{
    for (const auto& f : icon_fonts) {
        SCOPED_TRACE(f.family);
        stbtt_fontinfo font;
        ASSERT_TRUE(load_font(&font, f.data));
        EXPECT_EQ(font_name(&font, 1), f.family);

        // The std::set drops duplicate code points, and glyphs collects the distinct glyph indices
        // they reach.
        std::set<int> listed(f.code_points, f.code_points + f.count), glyphs;
        for (int c : listed) {
            int glyph = stbtt_FindGlyphIndex(&font, c);
            EXPECT_NE(glyph, 0) << hex(c);
            // A code point mapped to a glyph without an outline would draw nothing, so every
            // listed glyph must have one.
            EXPECT_FALSE(stbtt_IsGlyphEmpty(&font, glyph)) << hex(c);
            glyphs.insert(glyph);
        }
        EXPECT_EQ(int(glyphs.size()), f.distinct_glyphs);
        // numGlyphs counts .notdef too, so fontello must hold 40 glyphs and iconlist_ex 26.
        EXPECT_EQ(font.numGlyphs, f.distinct_glyphs + 1) << "the icons and .notdef, nothing else";

        // Nothing else in the icon range, and no letters.
        for (int c = 0xE000; c <= 0xF8FF; ++c) {
            if (listed.count(c) == 0) {
                ASSERT_EQ(stbtt_FindGlyphIndex(&font, c), 0) << hex(c);
            }
        }
        // Space, question mark, capital A and U+FFFD must all fall back to glyph 0.
        for (int c : {0x20, 0x3F, 0x41, 0xFFFD}) EXPECT_EQ(stbtt_FindGlyphIndex(&font, c), 0) << hex(c);
    }
}

TEST(Fonts, FontelloShowsOneBlockGlyphAtBothOfItsCodePoints)
{
    stbtt_fontinfo font;
    ASSERT_TRUE(load_font(&font, asset_fontello));
    // Two code points mapping to one glyph index is what makes fontello's 40 entries only 39
    // glyphs.
    EXPECT_EQ(stbtt_FindGlyphIndex(&font, 0xE802), stbtt_FindGlyphIndex(&font, 0xE818));
}

TEST(Fonts, EditInFontelloAndAttentionCircledInIconlistExAreDifferentPictures)
{
    stbtt_fontinfo fontello, iconlist_ex;
    ASSERT_TRUE(load_font(&fontello, asset_fontello));
    ASSERT_TRUE(load_font(&iconlist_ex, asset_iconlist_ex));
    // U+E80E exists in both fonts, so a lookup in the wrong font would still succeed. Comparing
    // the outlines tells the two pictures apart.
    std::vector<stbtt_vertex> pencil = outline(&fontello, 0xE80E), warning = outline(&iconlist_ex, 0xE80E);
    ASSERT_FALSE(pencil.empty());
    ASSERT_FALSE(warning.empty());
    bool same =
        pencil.size() == warning.size() &&
        std::equal(pencil.begin(), pencil.end(), warning.begin(), [](const stbtt_vertex& a, const stbtt_vertex& b) {
            // The cx1 and cy1 fields of stbtt_vertex are left out of the comparison.
            return a.x == b.x && a.y == b.y && a.cx == b.cx && a.cy == b.cy && a.type == b.type;
        });
    EXPECT_FALSE(same);
    // The circled warning sign is round: its box is as tall as it is wide; the pencil is not drawn in a circle.
    int x0, y0, x1, y1;
    ASSERT_TRUE(stbtt_GetCodepointBox(&iconlist_ex, 0xE80E, &x0, &y0, &x1, &y1));
    // Box width and height in font units must be equal.
    EXPECT_EQ(x1 - x0, y1 - y0);
}

TEST(Fonts, ProgressStepsRasteriseFromAnEmptyRingToAFullDisc)
{
    stbtt_fontinfo font;
    ASSERT_TRUE(load_font(&font, asset_iconlist_ex));
    // The messages call 0xE806 "progress-0" and 0xE80D "progress-7"; the codes in between are the
    // steps of the loop below. At 64 px, the first has no ink at its centre and the last is more
    // than 200/255 covered.
    EXPECT_EQ(middle_coverage(&font, 0xE806, 64.0f), 0) << "progress-0: the ring's hole stays open";
    EXPECT_GT(middle_coverage(&font, 0xE80D, 64.0f), 200) << "progress-7: filled";
    for (int c = 0xE806; c <= 0xE80D; ++c) {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // At scale 1.0 the box is in font units, so each step must span 1536 units across.
        stbtt_GetCodepointBitmapBox(&font, c, 1.0f, 1.0f, &x0, &y0, &x1, &y1);
        EXPECT_EQ(x1 - x0, 1536) << hex(c) << ": every step has the same ring";
    }
}
