// The few operating-system services the launcher needs, one implementation per OS:
// platform_posix.cpp (Linux and other POSIX systems) and platform_win32.cpp.
#pragma once

#include <stddef.h>
#include <stdio.h>

enum platform_result { PLATFORM_OK = 0, PLATFORM_FAILED = -1, PLATFORM_EXISTS = -2, PLATFORM_BUSY = -3 };

// Creates one directory (not its parents). PLATFORM_EXISTS when it is already there.
int platform_make_directory(const char* path);

// Renames the file from to the path to, replacing a file already there in one step.
int platform_replace_file(const char* from, const char* to);

// When path itself is a symbolic link (on Windows also a junction), removes the
// link, never what it points to. 1 when a link was removed, 0 when path is no
// link (or does not exist), -1 when the link could not be removed.
int platform_remove_link(const char* path);

// Removes path and everything below it. A symbolic link met on the way (on
// Windows also a junction or another link-like reparse point) goes as itself:
// the walk never enters it, so nothing outside the tree is removed or changed.
// path in UTF-8; nothing there is no failure. PLATFORM_OK when path is gone;
// PLATFORM_FAILED when something stays, with cause ("ENTRY: the system's
// reason") naming the first entry that could not go. The rest is removed all
// the same. Modes are left as they are: a read-only entry may stay.
// On Wine a link made on the Unix side cannot be removed through Windows
// calls without reaching what it leads to: a folder link stays there (and is
// the cause), never entered.
int platform_remove_tree(const char* path, char* cause, size_t cause_size);

// Whether path itself is a symbolic link, or on Windows a junction or another
// reparse point that leads elsewhere (a name surrogate; a cloud file's
// placeholder is none). 1 when it is, 0 when it is not or does not exist
// (nor its folder), -1 when it cannot be looked at.
int platform_is_link(const char* path);

// Applies permission bits to a path. Only the bits in 0777 are ever applied.
// On Windows only the owner-write bit (0200) has an effect.
int platform_change_mode(const char* path, unsigned int mode);

// Opens a web address in the user's browser. Returns false when it could not be handed over.
bool platform_open_url(const char* url);

// The proxy that the user's system settings choose for url, as libcurl takes it
// ("http://host:port"), written into proxy; "" when they say to connect directly.
// false when the system has no proxy setting to offer (always on POSIX, where
// libcurl reads https_proxy, http_proxy, no_proxy and all_proxy itself).
bool platform_system_proxy(const char* url, char* proxy, size_t size);

// The certificates of the system's store of trusted roots as PEM text, for a TLS
// library that is to check servers against exactly those (libcurl's
// CURLOPT_CAINFO_BLOB). Written into pem, with a terminating NUL, when it fits in
// size bytes; returns the text's length either way (call with size 0 to learn it).
// 0 when the system offers no such store (always on POSIX, where libcurl reads
// the system's CA bundle itself). On Windows: the ROOT stores of the user and of
// the machine. Windows' own Schannel checks against them by itself (and fetches a
// missing root from Windows Update); Wine's Schannel checks nothing, so there
// these are what a check can go by.
size_t platform_system_roots_pem(char* pem, size_t size);

// Whether the TLS that libcurl uses here checks a server's certificate against
// the system's roots by itself. Windows' Schannel does; Wine's Schannel checks
// nothing, so there the roots of platform_system_roots_pem must be handed over.
bool platform_system_checks_certificates();

// Lowers the calling thread's scheduling priority below the program's other
// threads, for long work that can wait while the window draws (an update's
// download, hash and unpacking): on a machine with few cores the frame's thread
// then gets the processor first whenever it has a frame to make. Calling it
// again, or from a thread a lowered one started, lowers no further. On Linux the
// thread's nice value becomes the main thread's plus PLATFORM_LOW_PRIORITY_NICE
// (setpriority on its thread id, which Linux applies to that thread alone, and
// which threads it starts inherit); on Windows it becomes
// THREAD_PRIORITY_BELOW_NORMAL, which still runs whenever a core is free. false
// when the system refused or has no per-thread priority to lower (other POSIX
// systems, where setpriority would lower the whole process).
bool platform_lower_thread_priority();
#define PLATFORM_LOW_PRIORITY_NICE 10

// Whether platform_lower_thread_priority lowered the calling thread (or, on
// Linux, the thread that started it): for a thread that starts a helper of its
// own and wants it at its own level on every system.
bool platform_thread_priority_lowered();

// Starts a program by its path (relative to the working directory) without waiting for it.
// The child inherits the environment and working directory; its only argument is its path.
bool platform_start_program(const char* path);

// ---- Output files (written in one pass, as the archive extraction does) ----

// Opens a file for writing from its start: creates it (mode 0666 less the umask) or
// truncates an existing one in place. Only regular files are written, never through a
// symbolic link; an existing file whose owner-write bit (0200) is clear is read-only
// for every user and is refused. Returns a handle >= 0, or -1.
int platform_create_file(const char* path);

// Writes all size bytes to a handle from platform_create_file. false on any failure.
bool platform_write_file(int file, const void* data, size_t size);

// Sets the file's access and modification time to modification_time (seconds since
// 1970, UTC) unless it is negative, then closes the handle. false when either fails;
// the handle is closed in any case.
bool platform_close_file(int file, long long modification_time);

// ---- Durable changes (the install journal) ----
// A power cut must find either the state before a change or the state after it.
// Data is synced before the rename that publishes it, and on POSIX the directory
// after the renames in it; on Windows the renames themselves are written through.

// Starts moving what was written to a handle of platform_create_file onto the disk,
// before it is closed; platform_finish_sync waits for it. On Linux this only starts
// the write-back (sync_file_range), so that many files travel together and one wait
// at the end finds most of them there. On Windows the whole flush happens here
// (FlushFileBuffers), since the closed file may be made read-only and could not be
// opened for writing again. Elsewhere it does nothing and the wait does all.
bool platform_begin_sync(int file);

// Waits until a closed file's data and size are on the disk: fsync through a fresh
// read-only descriptor on POSIX; on Windows platform_begin_sync did it already.
bool platform_finish_sync(const char* path);

// Waits until everything written to the file system that holds path is on the
// disk, the files' data and the directories' entries alike: syncfs on Linux
// (sync elsewhere on POSIX). For thousands of files one wait instead of one
// each: an fsync of each file waits for a journal commit of its own. On Windows
// platform_begin_sync flushed every file and renames are written through: nothing to do.
bool platform_sync_file_system(const char* path);

// Syncs an open handle of platform_create_file now (fsync, FlushFileBuffers).
bool platform_sync_file(int file);

// Waits until what has been written so far to the file at path, through any
// handle (another one may still be writing it), is on the disk, and gives in
// *length the file's length that this covers: the length is read before the
// sync, so bytes written meanwhile are never counted. fdatasync through a fresh
// descriptor on POSIX; FlushFileBuffers through a fresh handle on Windows (it
// needs write access, shared with the writer). false when the file cannot be
// opened or synced; a link is not followed.
bool platform_sync_written(const char* path, long long* length);

// Makes the entries of a directory (files created, renamed or removed in it) durable:
// fsync of the directory on POSIX. On Windows renames are written through
// (platform_move) and NTFS keeps its own metadata journal, so there is nothing to do.
bool platform_sync_directory(const char* path);

// Renames from to to in one step, within one file system; a file at to is replaced,
// a directory at to is not. On Windows the call returns only once the rename is on
// the disk (MOVEFILE_WRITE_THROUGH).
int platform_move(const char* from, const char* to);

// Whether a running program holds the file, so that it cannot be replaced: on
// Windows a program's own file (and any file opened without sharing) refuses to
// be opened for writing with a sharing violation while the program runs. Always
// false on POSIX, where a running program's file is replaced like any other (the
// program keeps the old one until it ends). Opening the file changes nothing in it.
bool platform_file_in_use(const char* path);

// Removes an empty directory (never a link to one). PLATFORM_FAILED otherwise.
int platform_remove_directory(const char* path);

// Opens an existing file for appending (the journal's marks). A handle >= 0, or -1.
int platform_open_append(const char* path);

// The system's reason for the last failed call of this file on this thread
// ("Permission denied", "The process cannot access the file because it is being
// used by another process."), without a line end.
void platform_error_text(char* text, size_t size);

// ---- Locks between processes (one updater per folder) ----

// Takes an exclusive lock on the file at path (created when missing; on POSIX
// never through a symbolic link) without waiting: flock on POSIX, LockFileEx on
// Windows. A handle >= 0 while it is held; PLATFORM_BUSY when another handle
// holds it (another process, or another handle of this one); PLATFORM_FAILED
// when the file cannot be opened or locked (platform_error_text says why). The
// system releases the lock when the handle is closed or the process ends in any
// way, killed too; programs started later never inherit the handle.
int platform_lock_file(const char* path);

// Releases a lock of platform_lock_file and closes its handle.
void platform_unlock_file(int lock);

// The platform's own directory separator.
#if defined(_WIN32)
#define PLATFORM_SEPARATOR '\\'
#else
#define PLATFORM_SEPARATOR '/'
#endif

// ---- Programs that are waited for (the launcher's stub) ----
// A running program: a process id on POSIX, a process handle on Windows.
typedef long long platform_program;

// How a program ended. crashed: killed by a fault rather than ending by itself
// (on POSIX a signal such as SIGSEGV or SIGABRT, code 128 + the signal; on
// Windows an NTSTATUS error code such as 0xC0000005, or 3, which abort() leaves).
// signal: on POSIX the signal that ended it, whatever it was (SIGKILL too);
// 0 when it ended by itself, and always on Windows.
struct platform_program_end {
    int code;
    bool crashed;
    int signal;
};

// Starts path with arguments (arguments[0] is the program's name; null
// terminated) in the working directory, with the environment and the standard
// handles of this process. -1 when it could not be started, with the system's
// reason for platform_error_text ("Permission denied" for a file without its
// run bit, "Exec format error" for one that is no program, "%1 is not a valid
// Win32 application."): on POSIX too, where the program is started in a child
// process, the exec's failure is reported here and not as the child's exit.
// A program that starts but cannot load a library it needs is started: it
// ends at once (127 from the dynamic loader on Linux, 0xC0000135 on Windows).
// Not for a process that uses platform_start_program too: on POSIX that one
// has the system reap every child, so none could be waited for.
platform_program platform_spawn(const char* path, const char* const* arguments);

// Waits up to timeout_ms (negative: for as long as it runs) for the program to
// end. 1 when it ended (end filled in, the program released), 0 when it still
// runs, -1 when it cannot be waited for.
int platform_wait_program(platform_program program, int timeout_ms, platform_program_end* end);

// Asks a program to stop (SIGTERM on POSIX; on Windows it is terminated).
void platform_stop_program(platform_program program);

// The full path of the running program's file.
bool platform_own_program_path(char* path, size_t size);

// Sleeps for about this many milliseconds.
void platform_sleep_ms(int milliseconds);

// platform_move, tried again while it fails for a reason that passes: on
// Windows a sharing or lock violation, or access denied, which is how a file
// held open for a moment by an antivirus scanner or an indexer (or a program
// of the folder still running) shows. The waits double from 10 ms up to
// 500 ms, for at most total_ms in all; any other failure ends at once.
// POSIX has no such locks: there it is one try.
int platform_move_patiently(const char* from, const char* to, int total_ms);

// Sets an environment variable of this process (and of the programs it starts).
bool platform_set_environment(const char* name, const char* value);

// ---- Large files through stdio (archives past 2 GiB, where long is 32 bits on Windows) ----

// Moves a stream to offset from its start. false when it cannot.
bool platform_seek_stream(FILE* file, long long offset);

// A stream's size in bytes, leaving it at its end; -1 when it cannot be told.
long long platform_stream_size(FILE* file);

// ---- The system, as a User-Agent may name it ----------------------------------------------------

// The system's name and its major.minor version ("Linux 6.1", "Windows 10.0") and
// the machine's architecture ("x86_64", "aarch64", "x86"), with nothing that tells
// one machine from another: no host name, no build or patch level. Each is cut to
// fit its buffer; what cannot be told reads "unknown".
void platform_system_text(char* system, size_t system_size, char* machine, size_t machine_size);
