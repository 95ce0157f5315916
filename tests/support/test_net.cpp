// The tests' own sockets and child processes; see test_net.h.
#include "test_net.h"

#include <chrono>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

typedef SOCKET native_socket;
// The platform's codes for a refused, timed-out and reset connection, under the same names on both
// systems, so tests can compare a socket error against them.
const int test_error_connection_refused = WSAECONNREFUSED;
const int test_error_timed_out = WSAETIMEDOUT;
const int test_error_connection_reset = WSAECONNRESET;

// Windows Sockets stay started for the whole test program.
static bool sockets_started = [] {
    // Runs while the program's statics are initialised, so the socket calls below find Windows
    // Sockets 2.2 already started; it is never cleaned up.
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
static native_socket native(test_socket socket)
{
    return (native_socket)socket;
}
static void set_blocking(native_socket socket, bool blocking)
{
    // FIONBIO takes a nonzero value to make the socket non-blocking and zero to make it blocking
    // again.
    u_long non_blocking = blocking ? 0 : 1;
    ioctlsocket(socket, FIONBIO, &non_blocking);
}
static int poll_one(pollfd* wait, int timeout_ms)
{
    return WSAPoll(wait, 1, timeout_ms);
}
static void close_native(native_socket socket)
{
    closesocket(socket);
}
#else
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
typedef int native_socket;
const int test_error_connection_refused = ECONNREFUSED;
const int test_error_timed_out = ETIMEDOUT;
const int test_error_connection_reset = ECONNRESET;
// socket() and accept() return -1 on failure here, so this lets the same INVALID_SOCKET checks
// serve both systems.
#define INVALID_SOCKET (-1)

static native_socket native(test_socket socket)
{
    return (native_socket)socket;
}
static void set_blocking(native_socket socket, bool blocking)
{
    // Read, then write back with only O_NONBLOCK changed, so the socket's other status flags are
    // kept.
    int flags = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}
static int poll_one(pollfd* wait, int timeout_ms)
{
    return poll(wait, 1, timeout_ms);
}
static void close_native(native_socket socket)
{
    close(socket);
}
#endif

bool test_under_wine()
{
#if defined(_WIN32)
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding it tells
    // the two apart.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// ---- Sockets ------------------------------------------------------------------------------

static sockaddr_in loopback(int port)
{
    sockaddr_in address;
    // Zeroing first clears sin_zero and any other fields the system does not expect set.
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    return address;
}

static native_socket new_socket()
{
#if defined(_WIN32)
    return socket(AF_INET, SOCK_STREAM, 0);
#else
    // SOCK_CLOEXEC keeps test sockets out of the programs that test_start spawns.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

test_socket test_listen(int backlog, int* port)
{
    native_socket listener = new_socket();
    if (listener == INVALID_SOCKET) return no_socket;
    // *port is both input and output: 0 asks the system for a free loopback port, and getsockname
    // then writes the port actually bound back into *port.
    sockaddr_in address = loopback(*port);
    socklen_t size = sizeof(address);
    if (bind(listener, (sockaddr*)&address, size) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, (sockaddr*)&address, &size) != 0) {
        close_native(listener);
        return no_socket;
    }
    *port = ntohs(address.sin_port);
    return (test_socket)listener;
}

bool test_wait(test_socket socket, bool for_writing, int timeout_ms)
{
    pollfd wait;
    wait.fd = native(socket);
    wait.events = for_writing ? POLLOUT : POLLIN;
    wait.revents = 0;
    // False on a timeout or a failed poll, and also when poll reports only an error or hang-up
    // flag without the readiness that was asked for.
    return poll_one(&wait, timeout_ms) > 0 && (wait.revents & (for_writing ? POLLOUT : POLLIN));
}

test_socket test_accept(test_socket listener, int timeout_ms)
{
    // accept is only called once the listener is readable, so a pending connection is already
    // queued and the wait is bounded by timeout_ms.
    if (!test_wait(listener, false, timeout_ms)) return no_socket;
    native_socket connection = accept(native(listener), nullptr, nullptr);
    return connection == INVALID_SOCKET ? no_socket : (test_socket)connection;
}

test_socket test_connect(int port)
{
    native_socket probe = new_socket();
    if (probe == INVALID_SOCKET) return no_socket;
    sockaddr_in address = loopback(port);
    // A blocking connect: a refused connection closes the socket and returns no_socket, leaving
    // the error in errno or WSAGetLastError.
    if (connect(probe, (sockaddr*)&address, sizeof(address)) != 0) {
        close_native(probe);
        return no_socket;
    }
    return (test_socket)probe;
}

test_socket test_connect_start(int port)
{
    native_socket probe = new_socket();
    if (probe == INVALID_SOCKET) return no_socket;
    // The socket is left non-blocking, so connect returns at once, usually still in progress; its
    // result is ignored and the caller learns the outcome by waiting for writing with test_wait.
    set_blocking(probe, false);
    sockaddr_in address = loopback(port);
    connect(probe, (sockaddr*)&address, sizeof(address));
    return (test_socket)probe;
}

int test_send(test_socket socket, const char* bytes, size_t length)
{
#if defined(_WIN32)
    return send(native(socket), bytes, (int)length, 0);
#else
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the whole test program.
    return (int)send(native(socket), bytes, length, MSG_NOSIGNAL);
#endif
}

int test_recv(test_socket socket, char* bytes, size_t capacity)
{
    // Returns the number of bytes read, 0 once the peer has closed its sending side, and a
    // negative value on error.
    return (int)recv(native(socket), bytes, (int)capacity, 0);
}

void test_shutdown_sending(test_socket socket)
{
#if defined(_WIN32)
    // Half-closes the connection: the peer reads end of stream, while this side can still receive.
    shutdown(native(socket), SD_SEND);
#else
    shutdown(native(socket), SHUT_WR);
#endif
}

void test_close(test_socket socket)
{
    // no_socket is skipped, so a failed connect or accept can be closed without a check.
    if (socket != no_socket) close_native(native(socket));
}

void test_reset(test_socket socket)
{
    if (socket == no_socket) return;
    // A zero linger time turns the close into a reset.
    struct linger abort_on_close;
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    // The peer's next receive then fails with the connection-reset error rather than seeing an
    // orderly end.
    setsockopt(native(socket), SOL_SOCKET, SO_LINGER, (const char*)&abort_on_close, sizeof(abort_on_close));
    close_native(native(socket));
}

// ---- Programs ------------------------------------------------------------------------------

#if defined(_WIN32)

// One argument quoted for the command line that the C runtime splits again.
static std::string quoted(const std::string& argument)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are only special before a quote: n of them followed by a quote become 2n + 1
        // and the quote, and elsewhere they stay as they are. For a\"b, one backslash before the
        // quote gives three, so the result is "a\\\"b".
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

test_program test_start(const std::vector<std::string>& arguments, const std::string& output_path)
{
    test_program program;
    std::string command;
    for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + quoted(argument);
    // The output handle is made inheritable and passed as both stdout and stderr, so everything
    // the child prints lands in output_path.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE output = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) return program;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process;
    // CreateProcessA may write into the command line buffer, so it gets the string's own mutable
    // storage; with no application name the program is taken from the first quoted argument.
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        program.handle = (intptr_t)process.hProcess;
    }
    // The child holds its own inherited copy of the output handle, so the parent's copy is closed
    // whether or not the start succeeded.
    CloseHandle(output);
    return program;
}

int test_wait_exit(test_program& program, int timeout_ms)
{
    if (program.handle == -1) return -1;
    HANDLE process = (HANDLE)program.handle;
    int result = -1;
    if (WaitForSingleObject(process, (DWORD)timeout_ms) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        result = (int)code;
    } else {
        // On timeout the process is terminated and waited for, -1 is returned, and either way the
        // handle is closed and reset so a second call returns -1.
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
    program.handle = -1;
    return result;
}

void test_stop(test_program& program)
{
    if (program.handle == -1) return;
    // Terminated at once with exit code 1; test_wait_exit then closes its handle.
    TerminateProcess((HANDLE)program.handle, 1);
    test_wait_exit(program, 10000);
}

#else

test_program test_start(const std::vector<std::string>& arguments, const std::string& output_path)
{
    test_program program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on output_path (created or truncated, mode 0600), and
    // descriptor 2 is then duplicated from it so stderr goes to the same file.
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash; the child inherits this process's
    // environment.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) program.handle = pid;
    posix_spawn_file_actions_destroy(&actions);
    return program;
}

int test_wait_exit(test_program& program, int timeout_ms)
{
    if (program.handle == -1) return -1;
    pid_t pid = (pid_t)program.handle;
    // The handle is cleared before waiting, so every path out leaves the program without a
    // process.
    program.handle = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polled every 20 ms: a normal exit gives its status, an end by a signal gives -2; a
        // timeout of 10000 ms allows about 500 polls.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Past the deadline the child is killed and reaped with a blocking wait, so no zombie is left,
    // and -1 is returned.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

void test_stop(test_program& program)
{
    if (program.handle == -1) return;
    // Asked to end with SIGTERM; if it has not exited within 10 s, test_wait_exit kills it with
    // SIGKILL.
    kill((pid_t)program.handle, SIGTERM);
    test_wait_exit(program, 10000);
}

#endif

#if defined(_WIN32)
std::string test_own_program()
{
    char path[MAX_PATH * 4];
    // A null module asks for this executable's own path; the returned length excludes the
    // terminating zero.
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

void test_kill_self()
{
    // test_was_killed on Windows recognises this exit code, since a terminated process there
    // leaves only an exit code.
    TerminateProcess(GetCurrentProcess(), 137);
}

bool test_was_killed(int exit_code)
{
    return exit_code == 137;
}
#else
std::string test_own_program()
{
    char path[4096];
    // readlink does not add a terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, (size_t)length) : std::string();
}

void test_kill_self()
{
    // SIGKILL cannot be caught, so the process ends at once without destructors or exit handlers,
    // and a parent's test_wait_exit reports -2.
    kill(getpid(), SIGKILL);
}

bool test_was_killed(int exit_code)
{
    return exit_code == -2;  // test_wait_exit's "ended by a signal"
}
#endif
