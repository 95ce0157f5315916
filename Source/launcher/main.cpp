// The launcher's entry point. Arguments are ignored. Exit code 0 after the
// window was closed, 1 when GLFW or the window could not be started.
#include "launcher_app.h"

int main(int, char**)
{
    if (!launcher_startup())
        return 1;
    while (!launcher_should_close())
        launcher_run_frame();
    launcher_shutdown();
    return 0;
}
