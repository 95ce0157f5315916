// libFuzzer target: reading settings.ini. Any bytes as the file; the value read
// must be a plain true or false that writing and reading again gives back.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fuzz_support.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // settings.ini lives in the working directory.
    if (chdir(fuzz_scratch_dir().c_str()) != 0) abort();
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_write_file("settings.ini", data, size);
    for (bool before : {false, true}) {
        settings_set_dont_ask_again(before);
        read_settings();
        bool read = settings_dont_ask_again();
        write_settings();
        settings_set_dont_ask_again(!read);
        read_settings();
        if (settings_dont_ask_again() != read) {
            dprintf(2, "settings.ini: wrote %d, read back %d\n", read, settings_dont_ask_again());
            abort();
        }
        fuzz_write_file("settings.ini", data, size);
    }
    return 0;
}
