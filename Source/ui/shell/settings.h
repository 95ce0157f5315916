// settings.ini in the working directory: one line "dontAskAgain=%d\n".
#pragma once

// The user's choice to hide the welcome dialog for good; false until read.
extern bool dontAskAgain;

// Loads dontAskAgain from settings.ini when the file holds it; otherwise leaves it.
void read_settings();
// Stores dontAskAgain in settings.ini, replacing the file; silent when it cannot.
void write_settings();
