// A tiny stand-in for a launcher version, for the stub's tests: prints
// "launcher VERSION", its arguments and its working folder, and whether it was
// started by the stub (QUORVANE_STUB), then ends with exit code 0. Built once
// per version (FAKE_LAUNCHER_VERSION); with FAKE_LAUNCHER_CRASHES it prints the
// same, then crashes at once (abort), as a broken release would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    std::error_code error;
    printf("launcher %s cwd=%s stub=%s", FAKE_LAUNCHER_VERSION, std::filesystem::current_path(error).u8string().c_str(),
           getenv("QUORVANE_STUB") != nullptr ? "yes" : "no");
    for (int i = 1; i < argc; i++)
        printf(" %s", argv[i]);
    printf("\n");
    fflush(stdout);
#if defined(FAKE_LAUNCHER_CRASHES)
    abort();
#else
    return 0;
#endif
}
