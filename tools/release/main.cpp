// quorvane-release: the maker's release tool. One function per command:
// keygen, sign, embed, verify (release_keys, release_signing, release_signature),
// serve (release_server), check and update (the launcher's versionControl),
// fetch (the download client) and extract (the archive module).
// Exit status: 0 success, 1 a verification, check or request failed, 2 usage or I/O error.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "archive.h"
#include "host_port.h"
#include "quorvane_config.h"
#include "release_keys.h"
#include "release_server.h"
#include "release_signature.h"
#include "release_signing.h"
#include "socket.h"
#include "versionControl.h"

// ---- Module state ----------------------------------------------------------------------

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

static std::atomic<int> stop_requested{0};

static const char usage_text[] =
    "usage: quorvane-release COMMAND ...\n"
    "  keygen PUBLIC_KEY_FILE SECRET_KEY_FILE   make a minisign key pair (secret key unencrypted, mode 0600)\n"
    "  sign SECRET_KEY_FILE VERSION ARCHIVE     sign ARCHIVE for Vintrel VERSION; the signature goes into its comment\n"
    "                                           (an archive without files is refused)\n"
    "  embed ARCHIVE MINISIG_FILE               put a signature made by minisign into ARCHIVE's comment\n"
    "  verify PUBLIC_KEY_FILE VERSION ARCHIVE   check ARCHIVE as the launcher does\n"
    "  serve --dir DIR [--listen IP:PORT]       serve DIR/version.json and DIR/release.zip (default 127.0.0.1:8080)\n"
    "  check                                    one version check in the current directory\n"
    "  update                                   a version check, then the update, in the current directory\n"
    "  fetch HOST[:PORT] PATH OUT               one GET of PATH into OUT\n"
    "  extract ARCHIVE DEST                     unpack ARCHIVE into DEST\n"
    "HOST is a DNS name, an IPv4 address or an IPv6 address in brackets ([::1]:8080); PORT is 80 when left out.\n"
    "The update server of check and update is $QUORVANE_UPDATE_SERVER, or " QUORVANE_UPDATE_SERVER ", in the same forms.\n";

static int usage(const char* problem) {
    if (problem != nullptr) fprintf(stderr, "quorvane-release: %s\n", problem);
    fputs(usage_text, stderr);
    return exit_usage;
}

static bool parse_version_argument(const char* text, version_record* version) {
    if (release_parse_version(text, version)) return true;
    fprintf(stderr, "quorvane-release: version \"%s\" is not MAJOR.MINOR.PATCH (for example 1.4.2)\n", text);
    return false;
}

static bool readable_file(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "quorvane-release: cannot open %s\n", path);
        return false;
    }
    fclose(file);
    return true;
}

// A release must hold files: the launcher refuses one without (it would install
// nothing), so the tool refuses to make one, before anything is signed. false,
// with the message printed, when the archive holds none or cannot be read.
static bool holds_files(const char* archive) {
    long long files = archive_file_count(archive);
    if (files < 0) {
        fprintf(stderr, "quorvane-release: %s is no zip archive that can be read\n", archive);
        return false;
    }
    if (files == 0) {
        fprintf(stderr,
                "quorvane-release: %s holds no files; the launcher refuses such a release. Pack the release's "
                "files into it (for example: cd RELEASE_DIR && zip -r %s .) and sign again\n",
                archive, archive);
        return false;
    }
    return true;
}

static void print_versions() {
    printf("latest version: %d.%d.%d\n", latest_version.major, latest_version.minor, latest_version.patch);
    printf("installed version: %d.%d.%d\n", installed_version.major, installed_version.minor,
           installed_version.patch);
}

static void print_update_server(bool online) {
    char server[sizeof(host_port::host) + 16];
    version_control_update_server(server, sizeof server);
    printf("update server %s: %s\n", server, online ? "online" : "unreachable");
}

static void request_stop(int) {
    stop_requested.store(1);
}

// ---- Commands --------------------------------------------------------------------------------

static int command_keygen(int argc, char** argv) {
    if (argc != 2) return usage("keygen takes PUBLIC_KEY_FILE SECRET_KEY_FILE");
    char reason[RELEASE_REASON_BYTES];
    if (!release_generate_key_pair(argv[0], argv[1], reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_usage;
    }
    release_public_key key;
    release_read_public_key_file(argv[0], &key, reason, sizeof reason);
    char id[17];
    release_key_id_text(key.key_id, id);
    printf("key %s: public key in %s, secret key in %s (keep it secret)\n", id, argv[0], argv[1]);
    return exit_ok;
}

static int command_sign(int argc, char** argv) {
    if (argc != 3) return usage("sign takes SECRET_KEY_FILE VERSION ARCHIVE");
    version_record version;
    if (!parse_version_argument(argv[1], &version)) return exit_usage;
    if (!readable_file(argv[2]) || !holds_files(argv[2])) return exit_usage;
    release_secret_key key;
    char reason[RELEASE_REASON_BYTES];
    if (!release_read_secret_key_file(argv[0], &key, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_usage;
    }
    bool signed_ok = release_sign_archive(&key, &version, argv[2], reason, sizeof reason);
    char id[17];
    release_key_id_text(key.key_id, id);
    memset(&key, 0, sizeof key);
    if (!signed_ok) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_usage;
    }
    printf("signed %s for %s %s with key %s\n", argv[2], RELEASE_APP_NAME, argv[1], id);
    return exit_ok;
}

static int command_embed(int argc, char** argv) {
    if (argc != 2) return usage("embed takes ARCHIVE MINISIG_FILE");
    if (!readable_file(argv[0])) return exit_usage;
    if (!holds_files(argv[0])) return exit_failed;
    char reason[RELEASE_REASON_BYTES];
    int result = release_embed_signature(argv[0], argv[1], reason, sizeof reason);
    if (result != 0) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return result;
    }
    printf("embedded %s into %s; check it with: quorvane-release verify PUBLIC_KEY_FILE VERSION %s\n", argv[1],
           argv[0], argv[0]);
    return exit_ok;
}

static int command_verify(int argc, char** argv) {
    if (argc != 3) return usage("verify takes PUBLIC_KEY_FILE VERSION ARCHIVE");
    version_record version;
    if (!parse_version_argument(argv[1], &version)) return exit_usage;
    release_public_key key;
    char reason[RELEASE_REASON_BYTES];
    if (!release_read_public_key_file(argv[0], &key, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_usage;
    }
    if (!readable_file(argv[2])) return exit_usage;
    if (!release_verify_archive(argv[2], &key, &version, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s rejected: %s\n", argv[2], reason);
        return exit_failed;
    }
    printf("%s: good signature for %s %s\n", argv[2], RELEASE_APP_NAME, argv[1]);
    return exit_ok;
}

static int command_serve(int argc, char** argv) {
    const char* dir = nullptr;
    const char* listen_address = "127.0.0.1:8080";
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listen_address = argv[++i];
        } else {
            return usage("serve takes --dir DIR [--listen IP:PORT]");
        }
    }
    if (dir == nullptr) return usage("serve needs --dir DIR");
    struct stat info;
    if (stat(dir, &info) != 0 || !(info.st_mode & S_IFDIR)) {
        fprintf(stderr, "quorvane-release: %s is not a directory (it should hold version.json and release.zip)\n",
                dir);
        return exit_usage;
    }
    release_server server;
    if (!release_server_open(&server, dir, listen_address)) return exit_usage;
#if defined(_WIN32)
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
#else
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop; // no SA_RESTART: the wait ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    char address[64];
    snprintf(address, sizeof address, "%s", listen_address);
    char* colon = strrchr(address, ':');
    if (colon != nullptr) *colon = '\0';
    printf("serving %s at http://%s:%d/\n", dir, address, server.port);
    fflush(stdout);
    int result = release_server_run(&server, &stop_requested);
    release_server_close(&server);
    return result == 0 ? exit_ok : exit_usage;
}

static int command_check(int argc, char**) {
    if (argc != 0) return usage("check takes no arguments");
    version_control_finish_interrupted_install();
    bool online = version_control(false);
    print_update_server(online);
    print_versions();
    return online ? exit_ok : exit_failed;
}

static int command_update(int argc, char**) {
    if (argc != 0) return usage("update takes no arguments");
    version_control_finish_interrupted_install();
    bool online = version_control(false);
    if (online) version_control(true);
    bool installed = online && version_control_last_update_installed();
    print_update_server(online);
    printf("update: %s\n", installed ? "installed" : "not installed (see the log on standard error)");
    print_versions();
    return installed ? exit_ok : exit_failed;
}

static int command_fetch(int argc, char** argv) {
    if (argc != 3) return usage("fetch takes HOST[:PORT] PATH OUT");
    host_port server;
    if (!host_port_parse(argv[0], &server))
        return usage("HOST is a name, an IPv4 address or an [IPv6 address], then :PORT (1..65535) or nothing for 80");
    char header_host[sizeof server.host + 2];
    host_port_header_host(&server, header_host, sizeof header_host);
    bool ok = socket_init() && socket_connect(server.host, server.port) && fetch_to_file(argv[1], header_host, argv[2]);
    socket_close();
    if (!ok) {
        fprintf(stderr, "quorvane-release: GET %s from %s failed (see the log above)\n", argv[1], argv[0]);
        return exit_failed;
    }
    printf("fetched http://%s%s into %s\n", argv[0], argv[1], argv[2]);
    return exit_ok;
}

static int command_extract(int argc, char** argv) {
    if (argc != 2) return usage("extract takes ARCHIVE DEST");
    if (extract_archive(argv[0], argv[1], print_extracted_entry, nullptr) != 0) {
        fprintf(stderr, "quorvane-release: unpacking %s into %s failed\n", argv[0], argv[1]);
        return exit_failed;
    }
    return exit_ok;
}

// ---- Entry point --------------------------------------------------------------------------------

int main(int argc, char** argv) {
    if (argc < 2) return usage(nullptr);
    const char* command = argv[1];
    int count = argc - 2;
    char** arguments = argv + 2;
    if (strcmp(command, "keygen") == 0) return command_keygen(count, arguments);
    if (strcmp(command, "sign") == 0) return command_sign(count, arguments);
    if (strcmp(command, "embed") == 0) return command_embed(count, arguments);
    if (strcmp(command, "verify") == 0) return command_verify(count, arguments);
    if (strcmp(command, "serve") == 0) return command_serve(count, arguments);
    if (strcmp(command, "check") == 0) return command_check(count, arguments);
    if (strcmp(command, "update") == 0) return command_update(count, arguments);
    if (strcmp(command, "fetch") == 0) return command_fetch(count, arguments);
    if (strcmp(command, "extract") == 0) return command_extract(count, arguments);
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 || strcmp(command, "help") == 0) {
        fputs(usage_text, stdout);
        return exit_ok;
    }
    char problem[128];
    snprintf(problem, sizeof problem, "unknown command \"%s\"", command);
    return usage(problem);
}
