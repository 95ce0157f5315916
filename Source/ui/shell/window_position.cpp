// Centring of the launcher window; see window_position.h.
#include "window_position.h"

window_position centred_window_position(int mode_width, int mode_height)
{
    // C++ integer division truncates toward zero, as the placement rule wants.
    return {mode_width / 2 - LAUNCHER_WINDOW_WIDTH / 2, mode_height / 2 - LAUNCHER_WINDOW_HEIGHT / 2};
}
