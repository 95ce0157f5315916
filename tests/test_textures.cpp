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
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace {

struct gl_window {
    GLFWwindow* window = nullptr;
    gl_window()
    {
        if (!getenv("DISPLAY") || !glfwInit())
            return;
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(64, 64, "textures", nullptr, nullptr);
        if (window)
            glfwMakeContextCurrent(window);
    }
    ~gl_window()
    {
        if (window)
            glfwDestroyWindow(window);
        glfwTerminate();
    }
};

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

TEST(Textures, PaneTexturesAreCreatedOnceWithTheirSizesAndFiltering)
{
    gl_window gl;
    if (!gl.window)
        GTEST_SKIP() << "no display for an OpenGL context";
    ASSERT_EQ(tile_texture, -1);
    ASSERT_EQ(banner_texture, -1);
    ASSERT_EQ(logo_texture, -1);

    create_pane_textures();
    const struct { int* slot; int width, height; } cases[] = {
        { &tile_texture, 128, 128 }, { &banner_texture, 1585, 269 }, { &logo_texture, 512, 128 },
    };
    std::set<int> names;
    for (const auto& c : cases) {
        int name = *c.slot;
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
    EXPECT_EQ(names.size(), 3u) << "three distinct names";

    int before[] = { tile_texture, banner_texture, logo_texture };
    create_pane_textures();
    EXPECT_EQ(tile_texture, before[0]);
    EXPECT_EQ(banner_texture, before[1]);
    EXPECT_EQ(logo_texture, before[2]);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST(Textures, UndecodableImageGivesAnEmptyTextureAndALogLine)
{
    gl_window gl;
    if (!gl.window)
        GTEST_SKIP() << "no display for an OpenGL context";
    const unsigned char garbage[] = "not a png at all";
    testing::internal::CaptureStderr();
    int name = create_texture_from_png(garbage, sizeof(garbage));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(name, 0);
    EXPECT_EQ(level_parameter(name, GL_TEXTURE_WIDTH), 1);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

TEST(Textures, WindowIconDecodesToRgbaAndFailsWithTheErrorLine)
{
    GLFWimage image;
    load_icon_image(asset_window_icon, (int)asset_window_icon_size, &image);
    ASSERT_NE(image.pixels, nullptr);
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
    EXPECT_EQ(image.pixels[3], 0) << "the corner is transparent";
    release_icon_image(&image);
    EXPECT_EQ(image.pixels, nullptr);

    const unsigned char truncated[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0 };
    testing::internal::CaptureStderr();
    load_icon_image(truncated, sizeof(truncated), &image);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_NE(log.find(" ERROR Source/ui/shell/textures.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(": failed to load image\n"), std::string::npos) << log;
}
