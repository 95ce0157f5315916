// The embedded pictures turned into the window icon and OpenGL textures. Which
// textures exist, and for how long, is the interface's business (ui_state.h).
#pragma once

struct GLFWimage;

// Decodes PNG bytes and uploads them as a new linear-filtered, edge-clamped
// RGBA texture, left bound to GL_TEXTURE_2D. Needs a current OpenGL context.
int create_texture_from_png(const unsigned char* png, int length);

// Decodes PNG bytes into image (8-bit RGBA). On failure image->pixels is null
// and the failure is logged. Release the pixels with release_icon_image.
void load_icon_image(const unsigned char* png, int length, GLFWimage* image);
void release_icon_image(GLFWimage* image);

// Deletes a texture made by create_texture_from_png. Needs the context it was made in.
void delete_texture(int name);
