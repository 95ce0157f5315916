// settings.ini: the user's choice to hide the welcome dialog; see settings.h.
#include "settings.h"

#include <cstdio>

bool dontAskAgain = false;

static const char* const settings_path = "settings.ini";

void read_settings()
{
    FILE* file = fopen(settings_path, "rb");
    if (!file)
        return;
    int value = 0;
    if (fscanf(file, "dontAskAgain=%d\n", &value) == 1)
        dontAskAgain = value != 0;
    fclose(file);
}

void write_settings()
{
    FILE* file = fopen(settings_path, "wb");
    if (!file)
        return;
    fprintf(file, "dontAskAgain=%d\n", dontAskAgain ? 1 : 0);
    fclose(file);
}
