// The flags shared by the parts of the interface; see ui_state.h.
#include "ui_state.h"

ui_anchor tile_anchor = { 0.0f, 0.0f };
int selected_app = 1;
bool welcome_open = true;
