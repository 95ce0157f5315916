// The launcher's entry point. Exit code 0 after the window was closed, 1 when
// GLFW or the window could not be started. "--version" prints the launcher's
// version and ends (for the stub's tests and for users); other arguments are ignored.
#include <cstdio>
#include <cstring>

#include "launcher_app.h"
#include "quorvane_config.h"

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Quorvane Launcher %s\n", QUORVANE_VERSION);
        return 0;
    }
    if (!launcher_startup()) return 1;
    while (!launcher_should_close()) launcher_run_frame();
    launcher_shutdown();
    return 0;
}
