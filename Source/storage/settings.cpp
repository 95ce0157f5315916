// settings.ini: the user's choice to hide the welcome dialog, the release
// channel and the maker's settings of the update; see settings.h.
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "data_paths.h"
#include "durable_file.h"
#include "log.h"
#include "name_value.h"

// What settings.ini holds, as read or as chosen since.
struct settings_state {
    bool dontAskAgain;        // the welcome dialog stays hidden for good
    char channel[64];         // "" when the file names none
    bool keep_archive_given;  // a keep_release_archive= line was read ...
    bool keep_archive;        // ... with this value
    // The values of min_download_rate= and min_download_rate_grace= as
    // written, "" when absent; the version control judges them.
    char min_download_rate[24];
    char min_download_rate_grace[24];
    char log_level[16];  // log_level= as written, "" when absent; the log judges it
};
static settings_state settings;

// More than any settings.ini the launcher or a maker writes.
static const size_t settings_bytes_max = 65536;

// A value cut to fit its buffer, as a line longer than the buffer always was.
static void copy_value(const std::string& value, char* to, size_t size)
{
    size_t length = value.size() < size ? value.size() : size - 1;
    memcpy(to, value.data(), length);
    to[length] = '\0';
}

static bool take_line(const storage_line& line, void*)
{
    // "dontAskAgain=N" counts only as the file's first line, read as a
    // formatted integer (white space before it skipped).
    int value = 0;
    if (line.number == 1 && line.name == "dontAskAgain" && sscanf(line.value.c_str(), "%d", &value) == 1)
        settings.dontAskAgain = value != 0;
    if (line.name == "min_download_rate")
        copy_value(line.value, settings.min_download_rate, sizeof settings.min_download_rate);
    else if (line.name == "min_download_rate_grace")
        copy_value(line.value, settings.min_download_rate_grace, sizeof settings.min_download_rate_grace);
    else if (line.name == "log_level")
        copy_value(line.value, settings.log_level, sizeof settings.log_level);
    else if (line.name == "keep_release_archive") {
        // "keep_release_archive=0": the maker's choice to keep no release
        // archive in ddata (no deltas then); anything but 0 keeps it.
        settings.keep_archive_given = true;
        settings.keep_archive = line.value != "0";
    } else if (line.name == "channel" && line.value.size() < sizeof settings.channel) {
        // "channel=NAME" on a line of its own, anywhere; the version control
        // judges the name. A longer one is no channel and is passed over.
        copy_value(line.value, settings.channel, sizeof settings.channel);
    }
    return true;
}

void read_settings()
{
    std::string text;
    int read = storage_read_file(DATA_SETTINGS_FILE, settings_bytes_max, &text);
    if (read == STORAGE_READ_MISSING) return;
    if (read != STORAGE_READ_OK)
        log_warn("read %s: %s; what of it could be read counts", DATA_SETTINGS_FILE,
                 read == STORAGE_READ_TOO_LONG ? "longer than it may be" : "a read failed");
    settings.channel[0] = '\0';
    settings.keep_archive_given = false;
    settings.min_download_rate[0] = settings.min_download_rate_grace[0] = '\0';
    settings.log_level[0] = '\0';
    // Lines it does not know (a later launcher's, a comment) are passed over.
    storage_lines_options options = {};
    options.skip_other_lines = true;
    storage_read_lines(text, take_line, nullptr, &options);
}

long long settings_number(const char* name, const char* text, long long max, long long fallback)
{
    if (text == nullptr || text[0] == '\0') return fallback;
    long long value = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9' && value <= max; c++) value = value * 10 + (*c - '0');
    if (*c == '\0' && value <= max) return value;
    log_warn("%s \"%s\" is no number from 0 to %lld, using %lld", name, text, max, fallback);
    return fallback;
}

bool settings_dont_ask_again()
{
    return settings.dontAskAgain;
}

void settings_set_dont_ask_again(bool hide)
{
    settings.dontAskAgain = hide;
}

const char* settings_channel()
{
    return settings.channel;
}

bool settings_keep_release_archive()
{
    return !settings.keep_archive_given || settings.keep_archive;
}

const char* settings_min_download_rate()
{
    return settings.min_download_rate;
}

const char* settings_min_download_rate_grace()
{
    return settings.min_download_rate_grace;
}

const char* settings_log_level()
{
    return settings.log_level;
}

void write_settings()
{
    FILE* file = fopen(DATA_SETTINGS_FILE, "wb");
    if (!file) return;
    fprintf(file, "dontAskAgain=%d\n", settings.dontAskAgain ? 1 : 0);
    if (settings.channel[0] != '\0') fprintf(file, "channel=%s\n", settings.channel);
    if (settings.keep_archive_given) fprintf(file, "keep_release_archive=%d\n", settings.keep_archive ? 1 : 0);
    if (settings.min_download_rate[0] != '\0') fprintf(file, "min_download_rate=%s\n", settings.min_download_rate);
    if (settings.min_download_rate_grace[0] != '\0')
        fprintf(file, "min_download_rate_grace=%s\n", settings.min_download_rate_grace);
    if (settings.log_level[0] != '\0') fprintf(file, "log_level=%s\n", settings.log_level);
    fclose(file);
}
