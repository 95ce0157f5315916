// Small helpers shared by the tests; see test_support.h.
#include "test_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#include <cstring>
#else
#include <unistd.h>
#endif

// A new directory of a random name in the system's temporary directory ($TMPDIR
// on POSIX, %TEMP% on Windows); creating it is what claims the name.
temp_dir::temp_dir()
{
    // temp_directory_path fails when the environment names no usable temporary directory; the
    // working directory then serves as the base, so the constructor can still try to make a name
    // there.
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = ".";
    // One generator for the whole process, seeded once, so successive temp_dirs in one run draw
    // different names instead of repeating the same sequence.
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // Only the low 32 bits are used, printed as eight hex digits, so each name is the fixed
        // prefix followed by something like "00a1b2c3".
        snprintf(name, sizeof(name), "quorvane-test-%08llx", (unsigned long long)(random() & 0xffffffffu));
        std::filesystem::path candidate = base / name;
        // create_directory answers false both when the name is already taken and when it fails
        // (error set); either way another random name is tried, up to 100 attempts.
        if (std::filesystem::create_directory(candidate, error)) {
            path = candidate.string();
            return;
        }
    }
    // After 100 failed attempts the constructor throws, so no temp_dir ever exists without a
    // directory of its own behind path.
    throw std::runtime_error("no scratch directory could be made in " + base.string());
}

temp_dir::~temp_dir()
{
    // remove_tree reports no errors, so destruction does not throw; whatever cannot be removed
    // stays behind.
    remove_tree(path);
}

scoped_chdir::scoped_chdir(const std::string& path)
{
    // Saved before the change so the destructor can return; current_path without an error_code
    // throws on failure, so a failed change leaves no object whose destructor would run.
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

scoped_chdir::~scoped_chdir()
{
    // In a fixture that declares a temp_dir before a scoped_chdir into it, this runs first, so the
    // process has left the scratch directory by the time it is removed.
    std::filesystem::current_path(previous);
}

std::string read_file(const std::string& path)
{
    // A missing file leaves the stream failed and the insertion below copies nothing, which gives
    // the "" promised for a missing file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    // trunc drops earlier content, so a shorter write leaves no old bytes at the end; binary keeps
    // line ends as given on Windows.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

bool path_exists(const std::string& path)
{
    std::error_code ec;
    // symlink_status rather than status, so a link whose target is gone still counts as existing;
    // any error gives a status that exists() answers false for.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool is_directory(const std::string& path)
{
    std::error_code ec;
    // Follows links: a link to a directory counts as a directory here.
    return std::filesystem::is_directory(path, ec);
}

#if defined(_WIN32)
bool make_folder_link(const std::string& link, const std::string& target)
{
    // A mount point's reparse data: the target as the system names it ("\\??\\C:\\...") and as it is shown.
    wchar_t full[MAX_PATH];
    // Each byte becomes one wide character, so the paths are expected to be ASCII.
    std::wstring wide_target(target.begin(), target.end());
    if (GetFullPathNameW(wide_target.c_str(), MAX_PATH, full, nullptr) == 0) return false;
    const std::wstring substitute = std::wstring(L"\\??\\") + full;
    const std::wstring print = full;
    // The mount-point form of a reparse buffer: an 8-byte header (tag, data length, reserved),
    // then byte offsets and lengths of both names inside names.
    struct {
        DWORD tag;
        WORD data_length;
        WORD reserved;
        WORD substitute_offset, substitute_length, print_offset, print_length;
        wchar_t names[2 * MAX_PATH + 8];
    } buffer = {};
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.substitute_length = (WORD)(substitute.size() * sizeof(wchar_t));
    // Each name is followed by a NUL wchar_t, so the print name starts after the substitute and
    // its terminator; a substitute of 20 characters is 40 bytes, giving print_offset 42.
    buffer.print_offset = (WORD)(buffer.substitute_length + sizeof(wchar_t));
    buffer.print_length = (WORD)(print.size() * sizeof(wchar_t));
    memcpy(buffer.names, substitute.c_str(), buffer.substitute_length);
    memcpy((char*)buffer.names + buffer.print_offset, print.c_str(), buffer.print_length);
    // data_length counts everything after the 8-byte header: the four WORD fields (8 bytes), both
    // names and both terminators; with the numbers above and a 32-byte print name, 8 + 42 + 32 + 2
    // = 84.
    buffer.data_length = (WORD)(8 + buffer.print_offset + buffer.print_length + sizeof(wchar_t));
    std::wstring wide_link(link.begin(), link.end());
    // A junction is set on an existing empty directory, so the directory is made first.
    if (!CreateDirectoryW(wide_link.c_str(), nullptr)) return false;
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all,
    // FILE_FLAG_OPEN_REPARSE_POINT to act on the directory itself rather than on what it might
    // point to.
    HANDLE handle = CreateFileW(wide_link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    // The size handed over is the 8-byte header plus data_length.
    bool made =
        handle != INVALID_HANDLE_VALUE && DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer,
                                                          8 + buffer.data_length, nullptr, 0, &returned, nullptr);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // Removing the empty directory when the reparse point could not be set leaves nothing at link.
    if (!made) RemoveDirectoryW(wide_link.c_str());
    return made;
}

bool make_unix_link(const std::string& link, const std::string& target)
{
    // Wine's own calls between Windows and Unix names; absent on Windows itself.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    typedef char*(CDECL * to_unix)(const wchar_t*);
    typedef wchar_t*(CDECL * to_dos)(const char*);
    // GetProcAddress finds these exports only under Wine; on Windows both stay null and the
    // function answers false.
    to_unix unix_name = kernel ? (to_unix)(void*)GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    to_dos dos_name = kernel ? (to_dos)(void*)GetProcAddress(kernel, "wine_get_dos_file_name") : nullptr;
    if (unix_name == nullptr || dos_name == nullptr) return false;
    // The Unix name comes from the process heap and is freed here; "" when Wine cannot map the
    // path.
    auto unix_path = [&](const std::string& path) {
        std::wstring wide(path.begin(), path.end());
        char* name = unix_name(wide.c_str());
        std::string text = name ? name : "";
        if (name) HeapFree(GetProcessHeap(), 0, name);
        return text;
    };
    const std::string unix_link = unix_path(link), unix_target = unix_path(target);
    // The Windows-side name of /bin/ln, so CreateProcessW can start that Unix program; it is freed
    // after the start attempt either way.
    wchar_t* ln = dos_name("/bin/ln");
    if (unix_link.empty() || unix_target.empty() || ln == nullptr) return false;
    std::string command = "ln -s \"" + unix_target + "\" \"" + unix_link + "\"";
    std::wstring wide_command(command.begin(), command.end());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    BOOL started =
        CreateProcessW(ln, &wide_command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    HeapFree(GetProcessHeap(), 0, ln);
    if (!started) return false;
    // Waits at most 10 seconds and reads no exit code: success is judged only by the link
    // appearing below.
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Wine may answer the wait before the Unix program is done: the link shows up soon after.
    std::wstring wide_link(link.begin(), link.end());
    // Up to 250 looks 20 ms apart, about five seconds in all, before giving up.
    for (int i = 0; i < 250; i++) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(wide_link.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return true;
        }
        Sleep(20);
    }
    return false;
}

int setenv(const char* name, const char* value, int overwrite)
{
    // As in POSIX: without overwrite an already set variable keeps its value and the call still
    // counts as success.
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

int unsetenv(const char* name)
{
    // _putenv_s with an empty value removes the variable rather than setting it to "".
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif

#if !defined(_WIN32)
bool make_folder_link(const std::string& link, const std::string& target)
{
    // symlink stores target as given; a relative target is resolved from the link's own directory
    // when used.
    return symlink(target.c_str(), link.c_str()) == 0;
}

bool make_unix_link(const std::string& link, const std::string& target)
{
    // On POSIX the same call serves both helpers, since a symbolic link may point at a file or a
    // folder.
    return symlink(target.c_str(), link.c_str()) == 0;
}
#endif

bool read_only_files_hold()
{
    // The probe runs once per process; a function-local static is initialised once even with
    // several threads, and later calls get the cached answer.
    static const bool hold = [] {
        temp_dir probe;
        std::string file = probe / "read-only";
        write_file(file, "x");
        std::error_code ec;
        // Clears every write bit; a failure is ignored here and then shows as the file staying
        // writable, which makes the answer false.
        std::filesystem::permissions(file,
                                     std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove, ec);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        // The open for appending is the actual test: if it succeeds, something (such as root)
        // overrides the mode; the probe directory is removed when probe goes out of scope.
        return !out.is_open();
    }();
    return hold;
}

void remove_tree(const std::string& path)
{
    // One error code serves both the walk and the permission changes, so the first failure of
    // either ends the walk and remove_all then removes what it can.
    std::error_code ec;
    // Read-only files and directories left by tests must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    // The error_code form does not throw; on failure part of the tree may remain.
    std::filesystem::remove_all(path, ec);
}

void write_interrupted_install(const std::string& dir)
{
    namespace fs = std::filesystem;
    // Only what exists at that point is written: there is no rundata/Vintrel.exe, since the old
    // one already sits in ddata/replaced/1.
    fs::create_directories(dir + "/rundata");
    fs::create_directories(dir + "/ddata/staging");
    fs::create_directories(dir + "/ddata/replaced");
    write_file(dir + "/rundata/user.cfg", "the user's settings");
    write_file(dir + "/ddata/replaced/1", "old program");
    write_file(dir + "/ddata/staging/Vintrel.exe", "new program");
    write_file(dir + "/ddata/current_version.json", "{\"version\":\"1.0.0\"}");
    write_file(dir + "/ddata/current_version.json.new", "{\"version\":\"2.0.0\"}");
    write_file(dir + "/ddata/install.journal", "quorvane install journal 1\n"
                                               "release 2.0.0\n"
                                               "step aside rundata/Vintrel.exe\n"
                                               "step place ddata/staging/Vintrel.exe rundata/Vintrel.exe\n"
                                               "step aside ddata/current_version.json\n"
                                               "step place ddata/current_version.json.new ddata/current_version.json\n"
                                               "clear ddata/staging\n"
                                               "clear ddata/current_version.json.new\n"
                                               "end 4\n"
                                               "done 1\n");
}

std::string test_text_bytes(unsigned seed, size_t size)
{
    static const char* words[] = {"vintrel", "frame", "texture", "shader", "sample", "buffer", "index", "vertex",
                                  "level",   "sound", "map",     "mesh",   "cache",  "state",  "light", "scene"};
    // Only raw mt19937 outputs and modulo are used, no distributions, so the same seed gives the
    // same bytes on every standard library.
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        // Modulo picks one of the 16 words in the table.
        text += words[random() % 16];
        // About one separator in nine is a line end, the rest spaces.
        text += (random() % 9 == 0) ? "\n" : " ";
        // About one word in five is followed by a number below 100000, written right after the
        // separator.
        if (random() % 5 == 0) text += std::to_string(random() % 100000);
    }
    // The loop overshoots by up to one word, separator and number; resize cuts to exactly size,
    // possibly in the middle of a word.
    text.resize(size);
    return text;
}

std::string test_mixed_bytes(unsigned seed, size_t size)
{
    std::mt19937 random(seed);
    std::string data;
    // Room for one whole last piece beyond size, so the appends rarely reallocate.
    data.reserve(size + 70000);
    while (data.size() < size) {
        // Pieces are 20000 to 69999 bytes long.
        size_t piece = 20000 + random() % 50000;
        // About one piece in four is random 32-bit words, which deflate cannot shrink; the rest
        // are text-like.
        if (random() % 4 == 0) {
            for (size_t i = 0; i < piece; i += 4) {
                uint32_t value = random();
                // Whole 4-byte words are appended, so a random piece is rounded up to a multiple
                // of four; the final resize trims the total.
                data.append((const char*)&value, 4);
            }
        } else {
            // The seed for each text piece comes from the same generator, so pieces differ from
            // one another yet stay fixed by the outer seed.
            data += test_text_bytes(random(), piece);
        }
    }
    data.resize(size);
    return data;
}
