// settings.ini: the user's choice to hide the welcome dialog, the release
// channel and the maker's settings of the update; see settings.h.
#include "settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// What settings.ini holds, as read or as chosen since.
struct settings_state {
    bool dontAskAgain;         // the welcome dialog stays hidden for good
    char channel[64];          // "" when the file names none
    bool keep_archive_given;   // a keep_release_archive= line was read ...
    bool keep_archive;         // ... with this value
    // The values of min_download_rate= and min_download_rate_grace= as
    // written, "" when absent; the version control judges them.
    char min_download_rate[24];
    char min_download_rate_grace[24];
    char log_level[16];        // log_level= as written, "" when absent; the log judges it
};
static settings_state settings;

static const char* const settings_path = "settings.ini";

// When line is "KEY=VALUE": the value, up to the line's end, into value (cut to
// fit), and true.
static bool read_value(const char* line, const char* key, char* value, size_t size)
{
    size_t key_length = strlen(key);
    if (strncmp(line, key, key_length) != 0)
        return false;
    size_t length = strcspn(line + key_length, "\r\n");
    if (length >= size)
        length = size - 1;
    memcpy(value, line + key_length, length);
    value[length] = '\0';
    return true;
}

void read_settings()
{
    FILE* file = fopen(settings_path, "rb");
    if (!file)
        return;
    int value = 0;
    if (fscanf(file, "dontAskAgain=%d\n", &value) == 1)
        settings.dontAskAgain = value != 0;
    // "channel=NAME" on a line of its own, anywhere; the version control
    // judges the name.
    rewind(file);
    settings.channel[0] = '\0';
    settings.keep_archive_given = false;
    settings.min_download_rate[0] = settings.min_download_rate_grace[0] = '\0';
    settings.log_level[0] = '\0';
    char line[128];
    while (fgets(line, sizeof line, file)) {
        if (read_value(line, "min_download_rate=", settings.min_download_rate, sizeof settings.min_download_rate) ||
            read_value(line, "min_download_rate_grace=", settings.min_download_rate_grace,
                       sizeof settings.min_download_rate_grace) ||
            read_value(line, "log_level=", settings.log_level, sizeof settings.log_level))
            continue;
        // "keep_release_archive=0": the maker's choice to keep no release
        // archive in ddata (no deltas then); anything but 0 keeps it.
        if (strncmp(line, "keep_release_archive=", 21) == 0) {
            settings.keep_archive_given = true;
            settings.keep_archive = !(line[21] == '0' && strcspn(line + 22, "\r\n") == 0);
            continue;
        }
        if (strncmp(line, "channel=", 8) != 0)
            continue;
        size_t length = strcspn(line + 8, "\r\n");
        if (length < sizeof settings.channel) {
            memcpy(settings.channel, line + 8, length);
            settings.channel[length] = '\0';
        }
    }
    fclose(file);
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
    FILE* file = fopen(settings_path, "wb");
    if (!file)
        return;
    fprintf(file, "dontAskAgain=%d\n", settings.dontAskAgain ? 1 : 0);
    if (settings.channel[0] != '\0')
        fprintf(file, "channel=%s\n", settings.channel);
    if (settings.keep_archive_given)
        fprintf(file, "keep_release_archive=%d\n", settings.keep_archive ? 1 : 0);
    if (settings.min_download_rate[0] != '\0')
        fprintf(file, "min_download_rate=%s\n", settings.min_download_rate);
    if (settings.min_download_rate_grace[0] != '\0')
        fprintf(file, "min_download_rate_grace=%s\n", settings.min_download_rate_grace);
    if (settings.log_level[0] != '\0')
        fprintf(file, "log_level=%s\n", settings.log_level);
    fclose(file);
}
