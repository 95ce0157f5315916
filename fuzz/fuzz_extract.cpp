// libFuzzer target: extract_archive on any bytes as a zip archive, into a
// scratch folder. Every path that the extraction opens, makes, renames, links,
// removes or changes the mode of must lie inside that folder once links are
// resolved: the file system calls are wrapped at link time (-Wl,--wrap, see
// CMakeLists.txt), so the launcher's own code, platform_posix.cpp included,
// goes through the checks below. A path outside aborts the run. After a
// successful extraction the files written may not add up to more than the
// archive's stated unpacked size, which the free-space check relies on.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "fuzz_support.h"

static bool guarding = false;  // only during extract_archive; the harness itself is not checked
static std::string allowed;    // the destination, as a real path

// The real path of an absolute or cwd-relative path (dirfd AT_FDCWD) or one
// relative to an open directory. The final component is resolved only when
// the call follows it; components that do not exist yet are appended as they are.
static std::string resolve(int dirfd, const char* path, bool follow_final)
{
    std::string full;
    if (path[0] == '/') {
        full = path;
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) abort();
        } else {
            std::string link = "/proc/self/fd/" + std::to_string(dirfd);
            ssize_t length = readlink(link.c_str(), base, sizeof base - 1);
            if (length < 0) abort();
            base[length] = '\0';
        }
        full = std::string(base) + "/" + path;
    }
    while (full.size() > 1 && full.back() == '/') full.pop_back();

    std::string head = full;
    std::string tail;
    if (!follow_final) {
        size_t slash = head.rfind('/');
        tail = head.substr(slash);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    // Resolve the longest prefix that exists.
    for (;;) {
        char real[PATH_MAX];
        if (realpath(head.c_str(), real)) return std::string(real) + tail;
        size_t slash = head.rfind('/');
        if (slash == std::string::npos || head == "/") return full;
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

static bool inside(const std::string& real)
{
    if (real.find("/../") != std::string::npos || (real.size() >= 3 && real.compare(real.size() - 3, 3, "/..") == 0))
        return false;  // a ".." after a component that does not exist yet
    return real == allowed || (real.compare(0, allowed.size(), allowed) == 0 && real[allowed.size()] == '/');
}

static void check(const char* operation, int dirfd, const char* path, bool follow_final)
{
    if (!guarding || !path) return;
    std::string real = resolve(dirfd, path, follow_final);
    if (!inside(real)) {
        dprintf(2, "fuzz_extract: %s(\"%s\") reaches %s, outside %s\n", operation, path, real.c_str(), allowed.c_str());
        abort();
    }
}

// O_CREAT with O_EXCL, or O_NOFOLLOW, never goes through a final link.
static bool open_follows(int flags)
{
    return !(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
}

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

extern "C" {
int __real_open(const char*, int, ...);
int __real_open64(const char*, int, ...);
int __real_openat(int, const char*, int, ...);
int __real_openat64(int, const char*, int, ...);
int __real_creat(const char*, mode_t);
FILE* __real_fopen(const char*, const char*);
FILE* __real_fopen64(const char*, const char*);
int __real_mkdir(const char*, mode_t);
int __real_mkdirat(int, const char*, mode_t);
int __real_rename(const char*, const char*);
int __real_renameat(int, const char*, int, const char*);
int __real_renameat2(int, const char*, int, const char*, unsigned);
int __real_chmod(const char*, mode_t);
int __real_fchmodat(int, const char*, mode_t, int);
int __real_unlink(const char*);
int __real_unlinkat(int, const char*, int);
int __real_rmdir(const char*);
int __real_remove(const char*);
int __real_symlink(const char*, const char*);
int __real_symlinkat(const char*, int, const char*);
int __real_link(const char*, const char*);
int __real_linkat(int, const char*, int, const char*, int);
int __real_truncate(const char*, off_t);
int __real_utimensat(int, const char*, const struct timespec*, int);
int __real_chown(const char*, uid_t, gid_t);
int __real_lchown(const char*, uid_t, gid_t);

int __wrap_open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    check("open", AT_FDCWD, path, open_follows(flags));
    return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    check("open64", AT_FDCWD, path, open_follows(flags));
    return __real_open64(path, flags, mode);
}
int __wrap_openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    check("openat", dirfd, path, open_follows(flags));
    return __real_openat(dirfd, path, flags, mode);
}
int __wrap_openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    check("openat64", dirfd, path, open_follows(flags));
    return __real_openat64(dirfd, path, flags, mode);
}
int __wrap_creat(const char* path, mode_t mode)
{
    check("creat", AT_FDCWD, path, true);
    return __real_creat(path, mode);
}
FILE* __wrap_fopen(const char* path, const char* mode)
{
    check("fopen", AT_FDCWD, path, true);
    return __real_fopen(path, mode);
}
FILE* __wrap_fopen64(const char* path, const char* mode)
{
    check("fopen64", AT_FDCWD, path, true);
    return __real_fopen64(path, mode);
}
int __wrap_mkdir(const char* path, mode_t mode)
{
    check("mkdir", AT_FDCWD, path, false);
    return __real_mkdir(path, mode);
}
int __wrap_mkdirat(int dirfd, const char* path, mode_t mode)
{
    check("mkdirat", dirfd, path, false);
    return __real_mkdirat(dirfd, path, mode);
}
int __wrap_rename(const char* from, const char* to)
{
    check("rename", AT_FDCWD, from, false);
    check("rename", AT_FDCWD, to, false);
    return __real_rename(from, to);
}
int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    check("renameat", from_dir, from, false);
    check("renameat", to_dir, to, false);
    return __real_renameat(from_dir, from, to_dir, to);
}
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    check("renameat2", from_dir, from, false);
    check("renameat2", to_dir, to, false);
    return __real_renameat2(from_dir, from, to_dir, to, flags);
}
int __wrap_chmod(const char* path, mode_t mode)
{
    check("chmod", AT_FDCWD, path, true);
    return __real_chmod(path, mode);
}
int __wrap_fchmodat(int dirfd, const char* path, mode_t mode, int flags)
{
    check("fchmodat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    return __real_fchmodat(dirfd, path, mode, flags);
}
int __wrap_unlink(const char* path)
{
    check("unlink", AT_FDCWD, path, false);
    return __real_unlink(path);
}
int __wrap_unlinkat(int dirfd, const char* path, int flags)
{
    check("unlinkat", dirfd, path, false);
    return __real_unlinkat(dirfd, path, flags);
}
int __wrap_rmdir(const char* path)
{
    check("rmdir", AT_FDCWD, path, false);
    return __real_rmdir(path);
}
int __wrap_remove(const char* path)
{
    check("remove", AT_FDCWD, path, false);
    return __real_remove(path);
}
int __wrap_symlink(const char* target, const char* path)
{
    check("symlink", AT_FDCWD, path, false);
    return __real_symlink(target, path);
}
int __wrap_symlinkat(const char* target, int dirfd, const char* path)
{
    check("symlinkat", dirfd, path, false);
    return __real_symlinkat(target, dirfd, path);
}
int __wrap_link(const char* from, const char* to)
{
    check("link", AT_FDCWD, from, false);
    check("link", AT_FDCWD, to, false);
    return __real_link(from, to);
}
int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    check("linkat", from_dir, from, flags & AT_SYMLINK_FOLLOW);
    check("linkat", to_dir, to, false);
    return __real_linkat(from_dir, from, to_dir, to, flags);
}
int __wrap_truncate(const char* path, off_t length)
{
    check("truncate", AT_FDCWD, path, true);
    return __real_truncate(path, length);
}
int __wrap_utimensat(int dirfd, const char* path, const struct timespec* times, int flags)
{
    if (path)  // a null path changes the open file dirfd itself
        check("utimensat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    return __real_utimensat(dirfd, path, times, flags);
}
int __wrap_chown(const char* path, uid_t owner, gid_t group)
{
    check("chown", AT_FDCWD, path, true);
    return __real_chown(path, owner, group);
}
int __wrap_lchown(const char* path, uid_t owner, gid_t group)
{
    check("lchown", AT_FDCWD, path, false);
    return __real_lchown(path, owner, group);
}
}  // extern "C"

static int check_reported_path(const char* path, void*)
{
    check("callback", AT_FDCWD, path, false);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The destination is given relative to the working directory, "out", so the
    // extraction's walk over the destination's own parents stays inside too.
    const std::string& scratch = fuzz_scratch_dir();
    if (chdir(scratch.c_str()) != 0 || mkdir((scratch + "/out").c_str(), 0700) != 0) abort();
    allowed = scratch + "/out";
    // Something to reach for outside: a sibling folder a link or "../" would hit.
    mkdir((scratch + "/outside").c_str(), 0700);
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_write_file("input.zip", data, size);
    guarding = true;
    int extracted = extract_archive("input.zip", "out", check_reported_path, nullptr);
    guarding = false;
    if (extracted == 0) {
        long long stated = archive_unpacked_size("input.zip", nullptr);
        long long written = 0;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(allowed, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file(error)) written += (long long)it->file_size(error);
        if (stated < 0 || written > stated) {
            dprintf(2, "fuzz_extract: %lld bytes written, the archive states %lld\n", written, stated);
            abort();
        }
    }
    fuzz_empty_dir(allowed);
    return 0;
}
