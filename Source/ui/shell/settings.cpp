// settings.ini: the user's choice to hide the welcome dialog and the release
// channel; see settings.h.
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
};
static settings_state settings;

static const char* const settings_path = "settings.ini";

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
    char line[128];
    while (fgets(line, sizeof line, file)) {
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
    fclose(file);
}
