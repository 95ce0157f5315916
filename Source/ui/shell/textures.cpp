// The embedded pictures turned into the window icon and OpenGL textures; see textures.h.
// Uses only OpenGL 1.1 entry points, which the system GL library exports.
#include "textures.h"

#include "log.h"

#if defined(_WIN32)
#include <windows.h>
#endif
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <stb_image.h>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif

// A 1 x 1 transparent pixel stands in for a picture that cannot be decoded, so
// that the slot still names a valid texture and drawing it shows nothing.
static const unsigned char transparent_pixel[4] = {0, 0, 0, 0};

int create_texture_from_png(const unsigned char* png, int length)
{
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(png, length, &width, &height, &channels, 4);
    if (!pixels) log_error("failed to decode texture image: %s", stbi_failure_reason());

    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (pixels) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        stbi_image_free(pixels);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, transparent_pixel);
    }
    return (int)name;
}

void load_icon_image(const unsigned char* png, int length, GLFWimage* image)
{
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(png, length, &width, &height, &channels, 4);
    if (!pixels) log_error("failed to load image");
    image->width = pixels ? width : 0;
    image->height = pixels ? height : 0;
    image->pixels = pixels;
}

void release_icon_image(GLFWimage* image)
{
    if (image->pixels) stbi_image_free(image->pixels);
    image->pixels = nullptr;
}

void delete_texture(int name)
{
    const GLuint texture = (GLuint)name;
    glDeleteTextures(1, &texture);
}
