// POSIX implementation of platform.h: directories, modes, the web browser
// (xdg-open) and starting the managed application (posix_spawn).
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

int platform_make_directory(const char* path)
{
    if (mkdir(path, 0777) == 0)
        return PLATFORM_OK;
    return errno == EEXIST ? PLATFORM_EXISTS : PLATFORM_FAILED;
}

int platform_replace_file(const char* from, const char* to)
{
    return rename(from, to) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_change_mode(const char* path, unsigned int mode)
{
    return chmod(path, (mode_t)(mode & 0777)) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

// Children are started without waiting for them. Ignoring SIGCHLD makes the
// kernel reap them as they exit, so no zombie is left behind.
static void reap_children_automatically()
{
    static bool installed = false;
    if (installed)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    action.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    installed = true;
}

static bool spawn_detached(const char* program, char* const argv[], bool search_path)
{
    reap_children_automatically();
    pid_t pid;
    int status = search_path ? posix_spawnp(&pid, program, nullptr, nullptr, argv, environ)
                             : posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    return status == 0;
}

bool platform_open_url(const char* url)
{
    if (!url)
        return false;
    char* const argv[] = { const_cast<char*>("xdg-open"), const_cast<char*>(url), nullptr };
    return spawn_detached("xdg-open", argv, true);
}

bool platform_start_program(const char* path)
{
    if (!path)
        return false;
    char* const argv[] = { const_cast<char*>(path), nullptr };
    return spawn_detached(path, argv, false);
}
