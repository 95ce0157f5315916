// libFuzzer target: the version record reader. Any bytes as the file; whatever
// record comes out must survive being written in the stored form and read again.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "versionControl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz_scratch_dir() + "/version.json";
    fuzz_write_file(path, data, size);
    version_record record = {7, 7, 7};
    read_version_file(path.c_str(), &record);

    char text[64];
    int length = snprintf(text, sizeof text, "{\"version\":\"%d.%d.%d\"}", record.major, record.minor, record.patch);
    fuzz_write_file(path, (const uint8_t*)text, (size_t)length);
    version_record again = {7, 7, 7};
    read_version_file(path.c_str(), &again);
    if (again.major != record.major || again.minor != record.minor || again.patch != record.patch) {
        dprintf(2, "version file: read %d.%d.%d, wrote %s, read back %d.%d.%d\n", record.major, record.minor,
                record.patch, text, again.major, again.minor, again.patch);
        abort();
    }
    return 0;
}
