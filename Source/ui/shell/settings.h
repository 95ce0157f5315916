// settings.ini in the working directory: one line "dontAskAgain=%d\n", and
// "channel=NAME" after it when the user chose a release channel, and
// "keep_release_archive=0" when the maker keeps no release archive in ddata.
#pragma once

// The user's choice to hide the welcome dialog for good (dontAskAgain); false
// until read or chosen.
bool settings_dont_ask_again();
void settings_set_dont_ask_again(bool hide);

// Loads dontAskAgain from settings.ini when the file holds it; otherwise leaves it.
void read_settings();
// The release channel settings.ini names, "" for none (the default channel).
const char* settings_channel();
// Whether the installed release's archive stays in ddata as the next update's
// delta base: true unless settings.ini says keep_release_archive=0.
bool settings_keep_release_archive();
// Stores dontAskAgain in settings.ini (and the channel read, if any), replacing the file; silent when it cannot.
void write_settings();
