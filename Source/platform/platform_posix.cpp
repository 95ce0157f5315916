// POSIX implementation of platform.h: directories, modes, the web browser
// (xdg-open), starting the managed application (posix_spawn), output files,
// the durable changes of the install journal (fsync, rename) and the programs
// the launcher's stub starts and waits for (fork, execv, waitpid).
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <string>
#include <vector>

extern char** environ;

int platform_make_directory(const char* path)
{
    if (mkdir(path, 0777) == 0) return PLATFORM_OK;
    return errno == EEXIST ? PLATFORM_EXISTS : PLATFORM_FAILED;
}

int platform_replace_file(const char* from, const char* to)
{
    return rename(from, to) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_remove_link(const char* path)
{
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
    return unlink(path) == 0 ? 1 : -1;
}

int platform_is_link(const char* path)
{
    struct stat status;
    if (lstat(path, &status) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    return S_ISLNK(status.st_mode) ? 1 : 0;
}

// Notes the first entry of a tree removal that could not go.
static void note_removal_failure(const std::string& entry, std::string* failure)
{
    if (failure->empty()) *failure = entry + ": " + strerror(errno);
}

// Removes everything in the open folder (shown: its path, for the cause).
// Each folder below is opened relative to its parent and never through a
// link (O_NOFOLLOW), so an entry swapped for a link meanwhile is not entered.
static void empty_folder(int folder, const std::string& shown, std::string* failure)
{
    int listing = dup(folder);
    DIR* entries = listing < 0 ? nullptr : fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        note_removal_failure(shown, failure);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(entries))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(entries);
    for (const std::string& name : names) {
        const std::string entry = shown + "/" + name;
        struct stat status;
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) note_removal_failure(entry, failure);
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0) {
                empty_folder(below, entry, failure);
                close(below);
            }
        }
        if (unlinkat(folder, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            note_removal_failure(entry, failure);
    }
}

int platform_remove_tree(const char* path, char* cause, size_t cause_size)
{
    std::string failure;
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno == ENOENT) return PLATFORM_OK;
        note_removal_failure(path, &failure);
    } else if (!S_ISDIR(status.st_mode)) {
        if (unlink(path) != 0 && errno != ENOENT) note_removal_failure(path, &failure);
    } else {
        int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0) {
            empty_folder(folder, path, &failure);
            close(folder);
        }
        if (rmdir(path) != 0 && errno != ENOENT) note_removal_failure(path, &failure);
    }
    if (failure.empty()) return PLATFORM_OK;
    if (cause_size > 0) snprintf(cause, cause_size, "%s", failure.c_str());
    return PLATFORM_FAILED;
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
    if (installed) return;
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
    if (!url) return false;
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url), nullptr};
    return spawn_detached("xdg-open", argv, true);
}

// libcurl reads the proxy variables of the environment itself; POSIX desktops
// have no one system setting beyond them.
bool platform_system_proxy(const char*, char* proxy, size_t size)
{
    if (proxy && size > 0) proxy[0] = '\0';
    return false;
}

// libcurl checks certificates itself, against the system's CA bundle.
bool platform_system_checks_certificates()
{
    return true;
}

// libcurl is built with the system's CA bundle as its default.
size_t platform_system_roots_pem(char* pem, size_t size)
{
    if (pem && size > 0) pem[0] = '\0';
    return 0;
}

bool platform_start_program(const char* path)
{
    if (!path) return false;
    char* const argv[] = {const_cast<char*>(path), nullptr};
    return spawn_detached(path, argv, false);
}

// ---- Output files ----

int platform_create_file(const char* path)
{
    int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file >= 0 || errno != EEXIST) return file;
    // The name exists. O_NONBLOCK keeps a FIFO without a reader from blocking the open;
    // the checks below refuse it anyway, like links, devices and read-only files.
    file = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return -1;
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IWUSR) == 0 ||
        ftruncate(file, 0) != 0 || fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(file);
        errno = EACCES;
        return -1;
    }
    return file;
}

bool platform_write_file(int file, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(file, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= (size_t)written;
    }
    return true;
}

bool platform_close_file(int file, long long modification_time)
{
    bool ok = true;
    if (modification_time >= 0) {
        struct timespec times[2];
        times[0].tv_sec = (time_t)modification_time;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ok = futimens(file, times) == 0;
    }
    return close(file) == 0 && ok;
}

// ---- Durable changes ----

bool platform_begin_sync(int file)
{
#if defined(__linux__)
    // Only queues the write-back; the wait comes in platform_finish_sync.
    return sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
#else
    (void)file;
    return true;
#endif
}

bool platform_finish_sync(const char* path)
{
    int file = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return false;
    bool synced = fsync(file) == 0;
    int saved = errno;
    close(file);
    errno = saved;
    return synced;
}

bool platform_sync_file_system(const char* path)
{
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
#if defined(__linux__)
    // Reports a write-back error of the file system that no one has seen yet (Linux 5.8 on).
    bool synced = syncfs(file) == 0;
#else
    sync();
    bool synced = true;
#endif
    int saved = errno;
    close(file);
    errno = saved;
    return synced;
}

bool platform_lower_thread_priority()
{
#if defined(__linux__)
    // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id sets
    // that one. The level is counted from the main thread's (whose id is the
    // process id), so a thread started by a lowered one sinks no further.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, (id_t)getpid());
    if (base == -1 && errno != 0) return false;
    int lowered = base + PLATFORM_LOW_PRIORITY_NICE > 19 ? 19 : base + PLATFORM_LOW_PRIORITY_NICE;
    return setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), lowered) == 0;
#else
    return false;
#endif
}

bool platform_thread_priority_lowered()
{
#if defined(__linux__)
    errno = 0;
    int base = getpriority(PRIO_PROCESS, (id_t)getpid());
    int own = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    return errno == 0 && own > base;
#else
    return false;
#endif
}

bool platform_sync_file(int file)
{
    return fsync(file) == 0;
}

bool platform_sync_written(const char* path, long long* length)
{
    int file = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return false;
    struct stat status;
    bool synced = fstat(file, &status) == 0;
#if defined(__linux__)
    // The data and the length that reaches it; the times can wait.
    synced = synced && fdatasync(file) == 0;
#else
    synced = synced && fsync(file) == 0;
#endif
    int saved = errno;
    close(file);
    errno = saved;
    if (synced) *length = (long long)status.st_size;
    return synced;
}

bool platform_sync_directory(const char* path)
{
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    bool synced = fsync(directory) == 0;
    int saved = errno;
    close(directory);
    errno = saved;
    return synced;
}

int platform_move(const char* from, const char* to)
{
    return rename(from, to) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

bool platform_file_in_use(const char*)
{
    return false;
}

int platform_remove_directory(const char* path)
{
    return rmdir(path) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_open_append(const char* path)
{
    return open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

// ---- Locks between processes ----

// flock's lock belongs to the open file description: a second open of the same
// file, in this process or another, is refused until the first is closed, and
// a forked child shares the description only until its exec closes it.
int platform_lock_file(const char* path)
{
    int file = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file < 0) return PLATFORM_FAILED;
    if (flock(file, LOCK_EX | LOCK_NB) == 0) return file;
    int cause = errno;
    close(file);
    errno = cause;
    return cause == EWOULDBLOCK ? PLATFORM_BUSY : PLATFORM_FAILED;
}

void platform_unlock_file(int lock)
{
    if (lock < 0) return;
    flock(lock, LOCK_UN);
    close(lock);
}

void platform_error_text(char* text, size_t size)
{
    if (size == 0) return;
    snprintf(text, size, "%s", strerror(errno));
}

// ---- Programs that are waited for ----

// The child tells an exec that failed through a pipe that closes by itself
// when the exec succeeds (close-on-exec): the parent reads the child's errno,
// or nothing at all once the new program runs. So "cannot be started" (no run
// bit, not a program, no such file) comes back from here as -1 with errno set,
// as CreateProcess does on Windows, rather than as an exit code of 127 that a
// program could have chosen itself.
platform_program platform_spawn(const char* path, const char* const* arguments)
{
    int report[2];
#if defined(__linux__)
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
#else
    if (pipe(report) != 0) return -1;
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    fcntl(report[1], F_SETFD, FD_CLOEXEC);
#endif
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        int saved = errno;
        close(report[0]);
        close(report[1]);
        errno = saved;
        return -1;
    }
    if (child == 0) {
        close(report[0]);
#if defined(__linux__)
        // The stub that waits for the launcher stands for it: when the stub is
        // ended (a session's end, a test's clean-up), the launcher ends too.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
#endif
        execv(path, const_cast<char* const*>(arguments));
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof error) {
        // The child ends at once: reaped here, so no zombie stays behind.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        errno = error;
        return -1;
    }
    return (platform_program)child;
}

static bool is_crash_signal(int signal_number)
{
    switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP: return true;
    default: return false;
    }
}

int platform_wait_program(platform_program program, int timeout_ms, platform_program_end* end)
{
    int waited_ms = 0;
    for (;;) {
        int status = 0;
        pid_t got = waitpid((pid_t)program, &status, timeout_ms < 0 ? 0 : WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == (pid_t)program) {
            if (WIFSIGNALED(status)) {
                end->code = 128 + WTERMSIG(status);
                end->crashed = is_crash_signal(WTERMSIG(status));
                end->signal = WTERMSIG(status);
            } else {
                end->code = WEXITSTATUS(status);
                end->crashed = false;
                end->signal = 0;
            }
            return 1;
        }
        if (waited_ms >= timeout_ms) return 0;
        platform_sleep_ms(10);
        waited_ms += 10;
    }
}

void platform_stop_program(platform_program program)
{
    kill((pid_t)program, SIGTERM);
}

bool platform_own_program_path(char* path, size_t size)
{
    if (size == 0) return false;
    ssize_t length = readlink("/proc/self/exe", path, size - 1);
    if (length <= 0 || (size_t)length >= size - 1) return false;
    path[length] = '\0';
    return true;
}

void platform_sleep_ms(int milliseconds)
{
    struct timespec wait = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {}
}

bool platform_seek_stream(FILE* file, long long offset)
{
    return fseeko(file, (off_t)offset, SEEK_SET) == 0;
}

long long platform_stream_size(FILE* file)
{
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    return (long long)ftello(file);
}

int platform_move_patiently(const char* from, const char* to, int)
{
    return platform_move(from, to);
}

bool platform_set_environment(const char* name, const char* value)
{
    return setenv(name, value, 1) == 0;
}

void platform_system_text(char* system, size_t system_size, char* machine, size_t machine_size)
{
    struct utsname names;
    if (uname(&names) != 0) {
        snprintf(system, system_size, "unknown");
        snprintf(machine, machine_size, "unknown");
        return;
    }
    // The release's leading major.minor only: "6.1.0-18-amd64" names a build
    // of a distribution, a step toward telling machines apart.
    unsigned major = 0, minor = 0;
    if (sscanf(names.release, "%u.%u", &major, &minor) == 2)
        snprintf(system, system_size, "%.32s %u.%u", names.sysname, major, minor);
    else
        snprintf(system, system_size, "%.32s", names.sysname);
    snprintf(machine, machine_size, "%.32s", names.machine);
}
