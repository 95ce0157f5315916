// A stand-in for the programs the launcher hands work to (the managed
// application, the browser): it writes the arguments it was given, one per
// line, then "cwd=" and its working directory, into the file named by
// QUORVANE_STAND_IN_RECORD, and exits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    const char* record = getenv("QUORVANE_STAND_IN_RECORD");
    if (!record) return 2;
    std::string text;
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    std::error_code error;
    text += "cwd=" + std::filesystem::current_path(error).string() + "\n";
    // Written under another name and renamed, so a reader never sees half of it.
    std::string part = std::string(record) + ".part";
    FILE* out = fopen(part.c_str(), "wb");
    if (!out) return 1;
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    std::filesystem::rename(part, record, error);
    return error ? 1 : 0;
}
