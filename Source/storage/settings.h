// settings.ini in the working directory, the launcher's settings that the
// interface and the update both read: one line "dontAskAgain=%d\n", and
// "channel=NAME" after it when the user chose a release channel,
// "keep_release_archive=0" when the maker keeps no release archive in ddata,
// and "min_download_rate=BYTES" and "min_download_rate_grace=SECONDS" when the
// maker sets the slowest average a release download may keep, and
// "log_level=LEVEL" when the log keeps only lines from LEVEL up.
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
// The texts of min_download_rate= (bytes a second, 0: no bound) and
// min_download_rate_grace= (seconds), as written; "" when the file has none.
// version_control_set_min_download_rate judges them.
const char* settings_min_download_rate();
const char* settings_min_download_rate_grace();
// The text of log_level= as written, "" when the file has none;
// log_use_level_setting judges it.
const char* settings_log_level();
// Stores dontAskAgain in settings.ini (and the channel and update settings
// read, if any), replacing the file; silent when it cannot.
void write_settings();

// A setting of decimal digits (min_download_rate=, min_download_rate_grace=)
// as a number from 0 to max; fallback (logged as "name \"text\" is no
// number...") for anything else, and silently for "" or null.
long long settings_number(const char* name, const char* text, long long max, long long fallback);
