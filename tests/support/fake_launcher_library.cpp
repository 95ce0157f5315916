// The shared library that one stand-in launcher needs (FAKE_LAUNCHER_LIBRARY in
// fake_launcher.cpp): its copy without the library cannot start.
#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FAKE_EXPORT int fake_launcher_library_answer()
{
    return 42;
}
