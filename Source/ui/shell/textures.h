// The embedded pictures: the window icon and the three textures of the
// managed application's pane.
#pragma once

struct GLFWimage;

// OpenGL texture names, -1 until created; written once, never deleted.
extern int tile_texture;
extern int banner_texture;
extern int logo_texture;

// Decodes PNG bytes and uploads them as a new linear-filtered, edge-clamped
// RGBA texture, left bound to GL_TEXTURE_2D. Needs a current OpenGL context.
int create_texture_from_png(const unsigned char* png, int length);

// Decodes PNG bytes into image (8-bit RGBA). On failure image->pixels is null
// and the failure is logged. Release the pixels with release_icon_image.
void load_icon_image(const unsigned char* png, int length, GLFWimage* image);
void release_icon_image(GLFWimage* image);

// Fills each texture slot that is still -1 (tile, banner, logo, in that order).
void create_pane_textures();
