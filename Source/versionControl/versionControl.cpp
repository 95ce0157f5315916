// Version check and update of the managed application. Paired with versionControl.h.
// Network work goes through the download client (socket.h), the unpacking through
// extract_archive (archive.h), the release signature check through release_signature.h.
#include "versionControl.h"

#include <filesystem>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive.h"
#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"
#include "quorvane_config.h"
#include "release_signature.h"
#include "socket.h"
#include "staged_install.h"

// ---- Module state ---------------------------------------------------------------

version_record latest_version;
version_record installed_version;
static double next_check_time;
static bool server_online;
static double (*clock_function)();           // null: the module's own monotonic clock
static release_public_key trusted_key;
static bool trusted_key_chosen;              // set from the build setting or by the setter
static bool trusted_key_usable;
static bool last_update_installed;

static const char latest_version_path[] = "ddata/version.json";
static const char installed_version_path[] = "ddata/current_version.json";
static const char archive_path[] = "ddata/out.zip";
static const char install_dir[] = "rundata";
static const char staging_dir[] = "ddata/staging";
static const char replaced_dir[] = "ddata/replaced";
static const char server_variable[] = "QUORVANE_UPDATE_SERVER";

// The version reply is one short line; anything longer is no version file.
static const size_t version_file_limit = 4096;
// A version check gives up after this long, however the server trickles.
static const http_limits version_request_limits = {15000, (long long)version_file_limit, 0, 0};
// A release download may take as long as it needs while it moves: it fails only
// below 1 KiB/s over 30 s (each receive is bounded by the socket on top).
static const http_limits release_request_limits = {0, 0, 1024, 30000};

// The update server: an IPv4 address literal and a port.
struct update_server {
    char host[16];
    int port;
};

// ---- Clock, key and server setting ------------------------------------------------

static double now() {
    return clock_function != nullptr ? clock_function() : monotonic_seconds();
}

void version_control_set_clock(double (*clock)()) {
    clock_function = clock;
}

bool version_control_set_public_key(const char* base64_line) {
    release_public_key key;
    if (!release_decode_public_key(base64_line, &key)) {
        log_trace("not a minisign public key, trusted key unchanged: %s", base64_line ? base64_line : "(null)");
        return false;
    }
    trusted_key = key;
    trusted_key_chosen = true;
    trusted_key_usable = true;
    return true;
}

bool version_control_last_update_installed() {
    return last_update_installed;
}

static bool have_trusted_key() {
    if (!trusted_key_chosen) {
        trusted_key_chosen = true;
        trusted_key_usable = release_decode_public_key(QUORVANE_UPDATE_PUBLIC_KEY, &trusted_key);
    }
    return trusted_key_usable;
}

// "a.b.c.d" or "a.b.c.d:port", nothing else.
static bool parse_server_setting(const char* text, update_server* server) {
    const char* at = text;
    for (int part = 0; part < 4; part++) {
        int digits = 0;
        int value = 0;
        while (*at >= '0' && *at <= '9' && digits < 4) {
            value = value * 10 + (*at - '0');
            at++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (part < 3) {
            if (*at != '.') return false;
            at++;
        }
    }
    size_t host_length = (size_t)(at - text);
    int port = 80;
    if (*at == ':') {
        at++;
        int digits = 0;
        port = 0;
        while (*at >= '0' && *at <= '9' && digits < 6) {
            port = port * 10 + (*at - '0');
            at++;
            digits++;
        }
        if (digits == 0 || port < 1 || port > 65535) return false;
    }
    if (*at != '\0') return false;
    memcpy(server->host, text, host_length);
    server->host[host_length] = '\0';
    server->port = port;
    return true;
}

// The environment variable when it is set and well formed, the build setting otherwise.
static void choose_update_server(update_server* server) {
    const char* variable = getenv(server_variable);
    if (variable != nullptr && variable[0] != '\0') {
        if (parse_server_setting(variable, server)) return;
        log_trace("ignoring malformed %s=\"%s\" (expected IPv4 address[:port]), using %s", server_variable,
                  variable, QUORVANE_UPDATE_SERVER);
    }
    if (parse_server_setting(QUORVANE_UPDATE_SERVER, server)) return;
    log_trace("malformed build setting %s=\"%s\", using 127.0.0.1", server_variable, QUORVANE_UPDATE_SERVER);
    snprintf(server->host, sizeof server->host, "127.0.0.1");
    server->port = 80;
}

void version_control_update_server(char* text, size_t size) {
    update_server server;
    choose_update_server(&server);
    snprintf(text, size, "%s:%d", server.host, server.port);
}

// ---- Version files ------------------------------------------------------------------

void read_version_file(const char* path, version_record* record) {
    if (record == nullptr) {
        log_trace("passed null pointer, just don't");
        return;
    }
    *record = {0, 0, 0};
    if (path == nullptr) return;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return;
    char text[version_file_limit + 1];
    size_t length = fread(text, 1, sizeof text, file);
    fclose(file);
    // A damaged file reads as 0.0.0, like a missing one: the check offers the
    // update again, and the signature still decides what gets installed.
    if (length > version_file_limit || !version_parse_file_text(text, length, record)) {
        log_trace("read_version_file: %s is no version file, read as 0.0.0", path);
        *record = {0, 0, 0};
    }
}

static bool write_installed_version(const version_record* version) {
    FILE* file = fopen(installed_version_path, "w");
    if (file == nullptr) return false;
    bool written = fprintf(file, "{\"version\":\"%d.%d.%d\"}", version->major, version->minor, version->patch) > 0;
    return fclose(file) == 0 && written;
}

// ---- Check and update ------------------------------------------------------------------

static bool check_version() {
    if (!(now() > next_check_time)) return server_online;
    read_version_file(installed_version_path, &installed_version);
    next_check_time = now() + 1.0;
    log_trace("try connection %f %f", next_check_time, now());
    update_server server;
    choose_update_server(&server);

    log_trace("InitSocket");
    if (!socket_init()) {
        log_trace("failed Connect return false");
        server_online = false;
        return false;
    }
    log_trace("Connect");
    if (!socket_connect(server.host, server.port)) {
        socket_close();
        log_trace("failed Connect return false");
        server_online = false;
        return false;
    }
    // A failed download leaves the previous file, which is read instead.
    fetch_to_file("/api/get_version", server.host, latest_version_path, &version_request_limits);
    read_version_file(latest_version_path, &latest_version);
    server_online = true;
    socket_close();
    log_trace("done");
    return true;
}

// The downloaded archive must be signed by the trusted key for this app and
// for the version about to be recorded. A rejected archive is deleted.
static bool accept_release() {
    char reason[RELEASE_REASON_BYTES] = "no trusted release key in this build";
    bool accepted = have_trusted_key() &&
                    release_verify_archive(archive_path, &trusted_key, &latest_version, reason, sizeof reason);
    if (accepted) return true;
    bool deleted = remove(archive_path) == 0;
    log_trace("release %s rejected: %s%s", archive_path, reason, deleted ? "" : " (and it could not be deleted)");
    return false;
}

// ---- Unpacking --------------------------------------------------------------------

// Entries are unpacked into the staging folder; the lines printed for them name
// the place in the install folder that they are about to take.
static int report_staged_entry(const char* path, void* argument) {
    const size_t prefix = sizeof staging_dir - 1;
    if (strncmp(path, staging_dir, prefix) != 0) return print_extracted_entry(path, argument);
    char installed_path[32768];
    snprintf(installed_path, sizeof installed_path, "%s%s", install_dir, path + prefix);
    return print_extracted_entry(installed_path, argument);
}

// The release must fit on the install disk before anything of it is written:
// a full disk in the middle of unpacking would fail anyway, after filling it.
static bool enough_space_for(const char* archive) {
    long long needed = archive_unpacked_size(archive);
    if (needed < 0) return false;
    std::error_code error;
    std::filesystem::space_info space = std::filesystem::space(install_dir, error);
    if (error) {
        log_trace("free space of %s unknown (%s), unpacking anyway", install_dir, error.message().c_str());
        return true;
    }
    if ((unsigned long long)needed > space.available) {
        log_trace("not enough space to unpack %s: %lld bytes needed, %llu free", archive, needed,
                  (unsigned long long)space.available);
        return false;
    }
    return true;
}

// Unpacks into the staging folder, then moves the whole release into the
// install folder at once: a failure at any point leaves the installation as it was.
static bool unpack_release() {
    if (!staged_install_clear(staging_dir) || !enough_space_for(archive_path)) return false;
    bool unpacked = extract_archive(archive_path, staging_dir, report_staged_entry, nullptr) == 0;
    bool installed = unpacked && staged_install_move(staging_dir, install_dir, replaced_dir);
    staged_install_clear(staging_dir);
    return installed;
}

static bool install_update() {
    last_update_installed = false;
    update_server server;
    choose_update_server(&server);
    if (!socket_init()) {
        log_trace("failed Connect");
        return false;
    }
    log_trace("Connect");
    if (!socket_connect(server.host, server.port)) {
        socket_close();
        return server_online;
    }
    if (!fetch_to_file("/api/get_file", server.host, archive_path, &release_request_limits) || !accept_release()) {
        socket_close();
        return server_online;
    }
    // The installed version is recorded only once the whole archive is in
    // place, so an interrupted installation keeps offering the update.
    if (!unpack_release()) {
        log_trace("unpacking %s into %s failed, installed version kept", archive_path, install_dir);
        socket_close();
        return server_online;
    }
    if (!write_installed_version(&latest_version)) log_trace("cannot write %s", installed_version_path);
    read_version_file(installed_version_path, &installed_version);
    last_update_installed = version_equal(installed_version, latest_version);
    socket_close();
    return server_online;
}

bool version_control(bool update) {
    return update ? install_update() : check_version();
}
