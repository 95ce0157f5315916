// Version check and update of the managed application.
#pragma once

struct version_record {
    int major;
    int minor;
    int patch;
};

// What the update server offers (ddata/version.json) and what is installed
// (ddata/current_version.json). Read by the interface every frame.
extern version_record latest_version;
extern version_record installed_version;

// Reads a version file written as {"version":"MAJOR.MINOR.PATCH"}; a missing
// file gives 0.0.0.
void read_version_file(const char* path, version_record* record);

// false: the version check, at most once per second; returns whether the last
// check reached the update server. true: download, check and install the latest release.
bool version_control(bool update);

// The clock that paces the check, in seconds (glfwGetTime in the launcher).
void version_control_set_clock(double (*clock)());
