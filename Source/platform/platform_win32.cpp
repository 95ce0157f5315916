// Windows implementation of platform.h: _mkdir, MoveFileExA, _chmod, ShellExecuteA and _spawnl.
#include "platform.h"

#include <direct.h>
#include <errno.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>

int platform_make_directory(const char* path)
{
    if (_mkdir(path) == 0)
        return PLATFORM_OK;
    return errno == EEXIST ? PLATFORM_EXISTS : PLATFORM_FAILED;
}

int platform_replace_file(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_change_mode(const char* path, unsigned int mode)
{
    // Windows knows only read-only or not: the owner-write bit decides.
    int windows_mode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
    return _chmod(path, windows_mode) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

bool platform_open_url(const char* url)
{
    if (!url)
        return false;
    HINSTANCE result = ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);
    return (INT_PTR)result > 32;
}

bool platform_start_program(const char* path)
{
    if (!path)
        return false;
    return _spawnl(_P_NOWAIT, path, path, nullptr) != -1;
}
