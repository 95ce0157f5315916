// The embedded pictures as OpenGL textures and as the window icon, with a real
// GL context (Mesa's software renderer under Xvfb in CI).
#include "assets.h"
#include "textures.h"

#include <gtest/gtest.h>
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdlib>
#include <set>
#include <string>

#ifndef GL_CLAMP_TO_EDGE
// Defined only when gl.h lacks it, so the wrap-mode checks below compile with headers that do not
// declare it.
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace {

// window stays null when DISPLAY is unset, GLFW fails to start or no window can be made, and each
// GL test then skips; the hidden window is there only to make its context current.
struct gl_window {
    GLFWwindow* window = nullptr;
    gl_window()
    {
        if (!getenv("DISPLAY") || !glfwInit()) return;
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(64, 64, "textures", nullptr, nullptr);
        if (window) glfwMakeContextCurrent(window);
    }
    ~gl_window()
    {
        if (window) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

// Both helpers bind the texture to GL_TEXTURE_2D before querying, so the texture stays bound
// afterwards; level_parameter reads level 0 only.
int texture_parameter(int name, GLenum parameter)
{
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, (GLuint)name);
    glGetTexParameteriv(GL_TEXTURE_2D, parameter, &value);
    return value;
}

int level_parameter(int name, GLenum parameter)
{
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, (GLuint)name);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, parameter, &value);
    return value;
}

}  // namespace

TEST(Textures, PanePicturesBecomeTexturesOfTheirSizesWithLinearFilteringUntilDeleted)
{
    gl_window gl;
    if (!gl.window) GTEST_SKIP() << "no display for an OpenGL context";
    const struct {
        const unsigned char* png;
        size_t size;
        int width, height;
    } cases[] = {
        {asset_tile_vintrel, asset_tile_vintrel_size, 128, 128},
        {asset_banner_vintrel, asset_banner_vintrel_size, 1585, 269},
        {asset_maker_logo, asset_maker_logo_size, 512, 128},
    };
    std::set<int> names;
    for (const auto& c : cases) {
        int name = create_texture_from_png(c.png, (int)c.size);
        EXPECT_GT(name, 0);
        EXPECT_TRUE(glIsTexture((GLuint)name));
        names.insert(name);
        EXPECT_EQ(level_parameter(name, GL_TEXTURE_WIDTH), c.width);
        EXPECT_EQ(level_parameter(name, GL_TEXTURE_HEIGHT), c.height);
        EXPECT_EQ(texture_parameter(name, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
        EXPECT_EQ(texture_parameter(name, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
        EXPECT_EQ(texture_parameter(name, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(texture_parameter(name, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    }
    // A set of three names proves that no two calls returned the same texture name.
    EXPECT_EQ(names.size(), 3u) << "three distinct names";

    for (int name : names) {
        delete_texture(name);
        EXPECT_FALSE(glIsTexture((GLuint)name)) << "texture " << name << " is still there";
    }
    // Checked once at the end, so a GL error raised anywhere in creating, querying or deleting the
    // three textures fails the test.
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST(Textures, UndecodableImageGivesAnEmptyTextureAndALogLine)
{
    gl_window gl;
    if (!gl.window) GTEST_SKIP() << "no display for an OpenGL context";
    const unsigned char garbage[] = "not a png at all";
    testing::internal::CaptureStderr();
    int name = create_texture_from_png(garbage, sizeof(garbage));
    std::string log = testing::internal::GetCapturedStderr();
    // An undecodable image still gets a real texture name, and its level 0 is one pixel wide.
    EXPECT_GT(name, 0);
    EXPECT_EQ(level_parameter(name, GL_TEXTURE_WIDTH), 1);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

TEST(Textures, WindowIconDecodesToRgbaAndFailsWithTheErrorLine)
{
    // Icon decoding makes no GL calls, so this test needs no window and runs without a display.
    GLFWimage image;
    load_icon_image(asset_window_icon, (int)asset_window_icon_size, &image);
    ASSERT_NE(image.pixels, nullptr);
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
    // Byte 3 is the alpha of the first pixel in RGBA order.
    EXPECT_EQ(image.pixels[3], 0) << "the corner is transparent";
    release_icon_image(&image);
    EXPECT_EQ(image.pixels, nullptr);

    const unsigned char truncated[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
    testing::internal::CaptureStderr();
    load_icon_image(truncated, sizeof(truncated), &image);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(image.pixels, nullptr);
    // The file path and the message are searched for separately, so whatever text lies between
    // them is not checked.
    EXPECT_NE(log.find(" ERROR Source/ui/shell/textures.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(": failed to load image\n"), std::string::npos) << log;
}
