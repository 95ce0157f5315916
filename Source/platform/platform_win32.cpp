// Windows implementation of platform.h: _mkdir, _chmod, ShellExecuteA, _spawnl, output
// files and the durable changes of the install journal (FlushFileBuffers, MoveFileEx).
#include "platform.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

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

int platform_remove_link(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    // A directory link or junction goes with RemoveDirectory, which leaves its target alone.
    BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path) : DeleteFileA(path);
    return removed ? 1 : -1;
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

// ---- Output files ----

// Windows refuses by itself to open a read-only file or a directory for writing.
int platform_create_file(const char* path)
{
    int file = -1;
    int flags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL;
    if (_sopen_s(&file, path, flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return -1;
    return file;
}

bool platform_write_file(int file, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        unsigned int chunk = size > (1u << 30) ? (1u << 30) : (unsigned int)size;
        int written = _write(file, bytes, chunk);
        if (written <= 0)
            return false;
        bytes += written;
        size -= (size_t)written;
    }
    return true;
}

bool platform_close_file(int file, long long modification_time)
{
    bool ok = true;
    if (modification_time >= 0) {
        struct __utimbuf64 times;
        times.actime = (__time64_t)modification_time;
        times.modtime = (__time64_t)modification_time;
        ok = _futime64(file, &times) == 0;
    }
    return _close(file) == 0 && ok;
}

// ---- Durable changes ----

static bool flush_handle(int file)
{
    HANDLE handle = (HANDLE)_get_osfhandle(file);
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
}

// FlushFileBuffers needs a handle open for writing: done while the file still has one.
bool platform_begin_sync(int file)
{
    return flush_handle(file);
}

bool platform_finish_sync(const char*)
{
    return true;
}

bool platform_sync_file(int file)
{
    return flush_handle(file);
}

bool platform_sync_directory(const char*)
{
    return true;
}

int platform_move(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_remove_directory(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (attributes != INVALID_FILE_ATTRIBUTES)
            SetLastError(ERROR_DIRECTORY);
        return PLATFORM_FAILED;
    }
    return RemoveDirectoryA(path) ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_open_append(const char* path)
{
    int file = -1;
    if (_sopen_s(&file, path, _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0)
        return -1;
    return file;
}

void platform_error_text(char* text, size_t size)
{
    if (size == 0)
        return;
    DWORD code = GetLastError();
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  text, (DWORD)size, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        text[--length] = '\0';
    if (length == 0)
        snprintf(text, size, "Windows error %lu", (unsigned long)code);
}
