// The tests' own sockets and child processes, the same on POSIX and Windows:
// loopback servers inside a test, probes, and programs started with their
// output in a file. Paired with test_net.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef intptr_t test_socket;
const test_socket no_socket = -1;

// A TCP listener on 127.0.0.1; port 0 in *port: any free port, written back.
test_socket test_listen(int backlog, int* port);
// The next connection, or no_socket when none comes within timeout_ms.
test_socket test_accept(test_socket listener, int timeout_ms);
// A connection to 127.0.0.1:port, made in blocking mode; no_socket when refused.
test_socket test_connect(int port);
// Starts a connection to 127.0.0.1:port without waiting for it.
test_socket test_connect_start(int port);
// Whether the socket becomes readable (or, with for_writing, writable) within timeout_ms.
bool test_wait(test_socket socket, bool for_writing, int timeout_ms);
// send and recv; -1 on failure.
int test_send(test_socket socket, const char* bytes, size_t length);
int test_recv(test_socket socket, char* bytes, size_t capacity);
void test_shutdown_sending(test_socket socket);
void test_close(test_socket socket);
// Closes with a reset (RST) instead of an orderly end, as a crashed peer does.
void test_reset(test_socket socket);

// Whether this Windows program runs under Wine rather than Windows (false on POSIX).
bool test_under_wine();

// The error codes that the download client writes into its log lines: errno
// values on POSIX, Windows Sockets codes on Windows.
extern const int test_error_connection_refused;
extern const int test_error_timed_out;
extern const int test_error_connection_reset;

// A program running beside the test.
struct test_program {
    intptr_t handle = -1;  // process id on POSIX, process handle on Windows
};
// Starts arguments[0] (searched on PATH when it holds no directory) with the
// arguments; its standard output and error go to output_path.
test_program test_start(const std::vector<std::string>& arguments, const std::string& output_path);
// Its exit code, or -1 when it did not end within timeout_ms (it is killed then).
int test_wait_exit(test_program& program, int timeout_ms);
// Asks it to stop (SIGTERM; on Windows it is terminated) and reaps it.
void test_stop(test_program& program);

// The path of this test program, to start it again as a child.
std::string test_own_program();
// Ends this process at once, as SIGKILL or the task manager would: no clean-up,
// no buffers flushed (on Windows TerminateProcess with exit code 137).
void test_kill_self();
// Whether a child's exit code from test_wait_exit says it was ended that way.
bool test_was_killed(int exit_code);
