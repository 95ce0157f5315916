// Version check and update of the managed application. Paired with versionControl.cpp;
// the release signature check it relies on is release_signature.h.
#pragma once

#include <cstddef>

#include "version_record.h"

// What the update server offers (ddata/version.json) and what is installed
// (ddata/current_version.json). Read by the interface every frame.
extern version_record latest_version;
extern version_record installed_version;

// Reads a version file written as {"version":"MAJOR.MINOR.PATCH"}; a missing
// file gives 0.0.0. A null record is logged and nothing else happens.
void read_version_file(const char* path, version_record* record);

// false: the version check, at most once per second; returns whether the last
// check reached the update server. true: download, check and install the latest
// release; returns false when no socket could be made, whether the server was
// online otherwise.
// The server is the build setting QUORVANE_UPDATE_SERVER, overridden by the
// environment variable of the same name ("host" or "host:port", IPv4, port 80
// by default), read at every check and update.
bool version_control(bool update);

// The clock that paces the check, in seconds (glfwGetTime in the launcher).
// Without one, a monotonic clock of the module's own is used.
void version_control_set_clock(double (*clock)());

// Replaces the trusted release key (the base64 line of a minisign public key
// file; the build setting QUORVANE_UPDATE_PUBLIC_KEY by default). false, and
// the key unchanged, when the line is no minisign public key.
bool version_control_set_public_key(const char* base64_line);

// Whether the last update installed the release: signature accepted, archive
// unpacked and the installed version recorded.
bool version_control_last_update_installed();

// The update server that the next check or update will use, as "host:port".
void version_control_update_server(char* text, size_t size);
