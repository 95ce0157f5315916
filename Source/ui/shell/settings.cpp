// settings.ini: the user's choice to hide the welcome dialog and the release
// channel; see settings.h.
#include "settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>

bool dontAskAgain = false;

// The channel line's value as read, "" when the file names none.
struct settings_state {
    char channel[64];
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
        dontAskAgain = value != 0;
    // "channel=NAME" on a line of its own, anywhere; the version control
    // judges the name.
    rewind(file);
    settings.channel[0] = '\0';
    char line[128];
    while (fgets(line, sizeof line, file)) {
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

const char* settings_channel()
{
    return settings.channel;
}

void write_settings()
{
    FILE* file = fopen(settings_path, "wb");
    if (!file)
        return;
    fprintf(file, "dontAskAgain=%d\n", dontAskAgain ? 1 : 0);
    if (settings.channel[0] != '\0')
        fprintf(file, "channel=%s\n", settings.channel);
    fclose(file);
}
