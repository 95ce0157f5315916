// A tiny stand-in for a launcher version, for the stub's tests: prints
// "launcher VERSION", its arguments and its working folder, and whether it was
// started by the stub (QUORVANE_STUB), then ends with exit code 0. Built once
// per version (FAKE_LAUNCHER_VERSION); with FAKE_LAUNCHER_CRASHES it prints the
// same, then crashes at once (abort), as a broken release would.
//
// A file "fake-end" beside the program changes how it ends, for the table of
// the ways a release can fail to start: "exit N" ends with exit code N at once
// (1 is what a launcher that cannot open its window returns), "abort" crashes,
// "fault" crashes by an invalid memory access,
// "stay MS" keeps running for MS milliseconds, then ends with 0. With
// FAKE_LAUNCHER_LIBRARY it also calls a function of a shared library, so that a
// copy whose library is missing cannot start.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#if defined(FAKE_LAUNCHER_LIBRARY)
extern "C" int fake_launcher_library_answer();
#endif

int main(int argc, char** argv)
{
    std::error_code error;
    printf("launcher %s cwd=%s stub=%s", FAKE_LAUNCHER_VERSION, std::filesystem::current_path(error).u8string().c_str(),
           getenv("QUORVANE_STUB") != nullptr ? "yes" : "no");
    for (int i = 1; i < argc; i++) printf(" %s", argv[i]);
    printf("\n");
    fflush(stdout);
#if defined(FAKE_LAUNCHER_LIBRARY)
    if (fake_launcher_library_answer() != 42) return 2;
#endif
#if defined(FAKE_LAUNCHER_CRASHES)
    abort();
#else
    const std::filesystem::path end_file = std::filesystem::u8path(argv[0]).parent_path() / "fake-end";
    FILE* file = fopen(end_file.u8string().c_str(), "rb");
    if (file == nullptr) return 0;
    char how[64] = "";
    long value = 0;
    int read = fscanf(file, "%63s %ld", how, &value);
    fclose(file);
    if (read >= 1 && strcmp(how, "abort") == 0) abort();
    if (read >= 1 && strcmp(how, "fault") == 0) {
        // An invalid memory access: SIGSEGV, or 0xC0000005 on Windows. On POSIX
        // the signal is sent as the system would, with its default action: a
        // sanitizer build would otherwise catch the access itself and exit with 1.
#if defined(_WIN32)
        int* volatile nowhere = nullptr;
        *nowhere = 1;
#else
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
#endif
    }
    if (read == 2 && strcmp(how, "exit") == 0) {
        printf("cannot start the window\n");
        fflush(stdout);
        return (int)value;
    }
    if (read == 2 && strcmp(how, "stay") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(value));
    return 0;
#endif
}
