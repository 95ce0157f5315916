// Time-to-first-frame probe: the launcher's own start-up and first frame
// (twelve-font atlas, three textures, first version check), then exit.
#include "launcher_app.h"

int main()
{
    if (!launcher_startup()) return 1;
    launcher_run_frame();
    launcher_shutdown();
    return 0;
}
