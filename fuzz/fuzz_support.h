// Helpers shared by the libFuzzer targets in this folder: a scratch folder per
// process, writing an input to a file, a quiet log, and the report of a broken
// invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A fresh folder under $TMPDIR (or /tmp) for this process, made on the first call.
const std::string& fuzz_scratch_dir();

// Writes size bytes to path, replacing it; aborts when it cannot, since a
// target that cannot set up its input would otherwise fuzz nothing.
void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size);

// The whole file, or "" when it is missing.
std::string fuzz_read_file(const std::string& path);

// The module log writes a line to stderr per failure; at hundreds of thousands
// of runs that is most of the time spent. libFuzzer and the sanitizers keep
// their own handle on the terminal, so only the C stream the log uses is
// pointed at /dev/null; the targets report their own findings with
// dprintf(2, ...), which still reaches the terminal.
void fuzz_quiet_log();

// A broken invariant: "TARGET: WHAT (A, B)" on the terminal (the target being
// the program's name), then abort, so that libFuzzer keeps the input that did it.
[[noreturn]] void fuzz_fail(const char* what, long long a, long long b);

// Removes everything below dir (dir itself stays), making directories
// writable first so that modes applied by the code under test never block it.
void fuzz_empty_dir(const std::string& dir);
