// Where the 640 x 480 window goes: its client area centred on the primary monitor.
#pragma once

struct window_position {
    int x;
    int y;
};

enum { LAUNCHER_WINDOW_WIDTH = 640, LAUNCHER_WINDOW_HEIGHT = 480 };

// mode width / 2 - 320, mode height / 2 - 240, each division truncating toward zero.
window_position centred_window_position(int mode_width, int mode_height);
