// The launcher's fonts and pictures, compiled in as static read-only byte arrays.
// The arrays are generated at build time from the files beside this header.
#pragma once

#define QUORVANE_ASSET(name)                                                                                           \
    extern "C" const unsigned char name[];                                                                             \
    extern "C" const unsigned int name##_size;

// Fonts
QUORVANE_ASSET(asset_open_sans_regular)   // fonts/OpenSans-Regular.ttf
QUORVANE_ASSET(asset_open_sans_bold)      // fonts/OpenSans-Bold.ttf
QUORVANE_ASSET(asset_montserrat_regular)  // fonts/Montserrat-Regular.ttf (U+0020..U+00FF subset)
QUORVANE_ASSET(asset_fontello)            // fonts/fontello.ttf (39 icons, U+E800..U+F50D)
QUORVANE_ASSET(asset_iconlist_ex)         // fonts/iconlist_ex.ttf (25 icons, U+E800..U+F1DE)

// Pictures (8-bit RGBA PNG)
QUORVANE_ASSET(asset_window_icon)     // images/window_icon.png, 256 x 256
QUORVANE_ASSET(asset_tile_vintrel)    // images/tile_vintrel.png, 128 x 128
QUORVANE_ASSET(asset_banner_vintrel)  // images/banner_vintrel.png, 1585 x 269
QUORVANE_ASSET(asset_maker_logo)      // images/maker_logo.png, 512 x 128

#undef QUORVANE_ASSET
