// quorvane-release: the maker's release tool. One function per command:
// keygen, sign, embed, verify (release_keys, release_signing, release_signature),
// publish and rotate (release_publish),
// serve (release_server), check and update (the launcher's versionControl),
// fetch (the transport), extract (the archive module) and stats (release_stats).
// Exit status: 0 success, 1 a verification, check or request failed, 2 usage or I/O error.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <sys/stat.h>

#include "archive.h"
#include "folder_lock.h"
#include "freshness.h"
#include "log.h"
#include "quorvane_config.h"
#include "release_delta_report.h"
#include "release_freshness.h"
#include "release_keys.h"
#include "release_publish.h"
#include "release_server.h"
#include "release_signature.h"
#include "release_signing.h"
#include "release_stats.h"
#include "signed_record.h"
#include "transfer.h"
#include "utc_time.h"
#include "versionControl.h"

// ---- Module state ----------------------------------------------------------------------

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// Set to 1 by request_stop when SIGINT or SIGTERM arrives while serve runs. command_serve hands
// its address to release_server_run, so the server loop can see the request. It is atomic so that
// the handler's store is seen by that loop without a lock.
static std::atomic<int> stop_requested{0};

// The lock file in a site that publish, rotate, freshness-key and refresh hold
// while they write it: each replaces a file by writing PATH.new beside it and
// renaming it, and two at once on one site (two cron jobs, a publish during a
// refresh) would write and rename each other's PATH.new, or read a file the
// other is rewriting. The shipped web server configuration serves only the
// site's own paths, never this file.
#define SITE_LOCK_FILE ".quorvane-release.lock"

// Printed on standard error by usage and on standard output for help, --help and -h. Adjacent
// literals splice in SITE_LOCK_FILE, FOLDER_LOCK_APP and QUORVANE_UPDATE_SERVER at compile time,
// so each of those macros must expand to a string literal.
static const char usage_text[] =
    "usage: quorvane-release COMMAND ...\n"
    "  keygen PUBLIC_KEY_FILE SECRET_KEY_FILE   make a minisign key pair (secret key unencrypted, mode 0600)\n"
    "  sign SECRET_KEY_FILE VERSION ARCHIVE     sign ARCHIVE for Vintrel VERSION; the signature goes into its comment\n"
    "                                           (an archive without files is refused)\n"
    "  embed ARCHIVE MINISIG_FILE               put a signature made by minisign into ARCHIVE's comment\n"
    "  verify PUBLIC_KEY_FILE VERSION ARCHIVE   check ARCHIVE as the launcher does\n"
    "  publish SECRET_KEY_FILE SOURCE VERSION SITE_DIR [--expires-in DAYS] [--rollout PERCENT]\n"
    "          [--channel NAME] [--app NAME]\n"
    "                                           publish SOURCE (a folder, packed the same way every time,\n"
    "                                           or a zip) as VERSION into the static site SITE_DIR:\n"
    "                                           releases/APP-VERSION.zip, api/get_file and the signed record\n"
    "                                           api/get_version(.minisig), and api/get_version.signed: the\n"
    "                                           lines of get_version.minisig, then the bytes of get_version,\n"
    "                                           as one file, which launchers fetch (the two files where it\n"
    "                                           is missing); other channels below channels/NAME/.\n"
    "                                           Defaults: 14 days, rollout 100, channel stable, app Vintrel.\n"
    "                                           Again for the same version: a new record (rollout, expiry).\n"
    "                                           --app Launcher: the launcher's own release (a folder or zip\n"
    "                                           with its program at the top), below SITE_DIR/launcher/\n"
    "  rotate OLD_SECRET_KEY_FILE NEW_PUBLIC_KEY_FILE SITE_DIR [--revoke-old]\n"
    "                                           publish a statement, signed by the old key, that launchers\n"
    "                                           trust the new key (and with --revoke-old never the old one)\n"
    "  freshness-key RELEASE_SECRET_KEY_FILE FRESHNESS_PUBLIC_KEY_FILE SITE_DIR [--revoke]\n"
    "                                           publish a statement, signed by the release key, that the\n"
    "                                           freshness key may vouch that records are current (with\n"
    "                                           --revoke: that it never may again). Launchers that learn it\n"
    "                                           take a record only while a refresh names it; the release key\n"
    "                                           can then stay offline and records keep a long --expires-in\n"
    "  refresh FRESHNESS_SECRET_KEY_FILE SITE_DIR [--valid-for HOURS]\n"
    "                                           sign, with the freshness key, api/get_freshness.signed: the\n"
    "                                           signature's lines, then a statement naming each channel's\n"
    "                                           current record by its BLAKE2b-512 hash, valid for HOURS\n"
    "                                           (default 24, 1 to 720); the same below launcher/ when the\n"
    "                                           launcher's own site is there. It never changes a record and\n"
    "                                           replaces the statement by a rename (a failed run leaves the\n"
    "                                           last one): run it from cron on the web server, for example\n"
    "                                           every 30 minutes, and once right after each publish\n"
    "  publish, rotate, freshness-key and refresh take [--lock-wait SECONDS] too: one of them writes a site at a\n"
    "                                           time (holding SITE_DIR/" SITE_LOCK_FILE "); another waits up to\n"
    "                                           SECONDS (default 120, 0: not at all), then exits 1\n"
    "  serve --dir DIR [--listen IP:PORT]       serve a published site DIR (or DIR/version.json and DIR/release.zip)\n"
    "                                           over HTTP (default 127.0.0.1:8080)\n"
    "  check [--insecure-unsigned] [--lock-wait SECONDS]\n"
    "                                           one version check in the current directory (--insecure-unsigned:\n"
    "                                           only print the version of the record, signed or not); exit 1\n"
    "                                           also while a damaged install waits for update to repair it;\n"
    "                                           \"withheld: N % rollout ...\" when a staged rollout has not\n"
    "                                           reached this installation yet\n"
    "  update [--force] [--lock-wait SECONDS]   a version check, then the update, in the current directory;\n"
    "                                           a version that a staged rollout withholds from this\n"
    "                                           installation is not installed (exit 0, \"update: withheld\"),\n"
    "                                           unless --force; nothing installed gets it at any rollout\n"
    "                                           check and update wait while another Quorvane Launcher updates\n"
    "                                           the folder (it holds " FOLDER_LOCK_APP "), up to SECONDS\n"
    "                                           (default 120, 0: not at all), then exit 1\n"
    "  fetch URL OUT                            one GET of URL (http:// or https://) into OUT\n"
    "  extract ARCHIVE DEST                     unpack ARCHIVE into DEST\n"
    "  stats LOG... [--html OUT.html] [--site DIR]\n"
    "                                           adoption from the web server's access logs (nginx or Apache\n"
    "                                           combined, varnishncsa's default): per day (UTC) installations\n"
    "                                           seen by Vintrel version (an estimate), checks, downloads started\n"
    "                                           and completed, deltas, the rollout's reach; --html: one page\n"
    "                                           with a chart; --site: archive sizes from the published site\n"
    "  delta-report OLD.zip NEW.zip             what a launcher holding OLD.zip would download to update to\n"
    "                                           NEW.zip: entries and chunks reused and fetched, bytes, requests\n"
    "                                           (with NEW.zip.chunks beside NEW.zip, as publish writes it)\n"
    "VERSION is MAJOR.MINOR.PATCH, with an optional fourth number and -PRERELEASE (1.4.2, 1.4.2.0, 1.5.0-beta.1).\n"
    "The update server of check and update is $QUORVANE_UPDATE_SERVER, or " QUORVANE_UPDATE_SERVER ":\n"
    "https://host[:port][/base], http://..., or host[:port] and [IPv6]:port for http://.\n"
    "Their channel is $QUORVANE_CHANNEL, or stable (other channels: channels/NAME/api/get_version).\n"
    "An update's download must average $QUORVANE_MIN_DOWNLOAD_RATE bytes a second (default 32768; 0: no bound)\n"
    "after $QUORVANE_MIN_DOWNLOAD_RATE_GRACE seconds (default 60).\n"
    "Proxies: https_proxy, http_proxy, all_proxy, no_proxy; $QUORVANE_CA_BUNDLE replaces the trusted roots.\n"
    "The log on standard error keeps the lines from $QUORVANE_LOG_LEVEL up (trace, debug, info, warn, error, fatal;\n"
    "default info).\n";

static int usage(const char* problem)
{
    // main passes nullptr when no command is given at all; then only the usage text is printed,
    // with no problem line before it.
    if (problem != nullptr) fprintf(stderr, "quorvane-release: %s\n", problem);
    fputs(usage_text, stderr);
    // Returning exit_usage (2) lets every command write "return usage(...)" to print the message
    // and leave with the usage status in one step.
    return exit_usage;
}

static bool parse_version_argument(const char* text, version_record* version)
{
    // On success the parsed version is already in *version and nothing is printed.
    if (release_parse_version(text, version)) return true;
    char reason[VERSION_REASON_BYTES];
    // Its return value is ignored: release_parse_version has already refused the text, so this
    // second parse serves only to fill reason for the message below.
    version_parse_text(text, strlen(text), version, reason, sizeof reason);
    fprintf(stderr, "quorvane-release: %s (write MAJOR.MINOR.PATCH, for example 1.4.2)\n", reason);
    return false;
}

// Only opens and closes the file, so sign, embed, verify and delta-report can refuse a missing or
// unreadable path with a plain message (exit 2) before any key is read or archive parsed.
static bool readable_file(const char* path)
{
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
static bool holds_files(const char* archive)
{
    // A negative count means the zip could not be read; zero means it reads but holds no files;
    // each case gets its own message.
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

static void print_versions()
{
    // Both versions are formatted up front, although the latest one is printed only when a record
    // was accepted.
    char latest[VERSION_TEXT_BYTES], installed[VERSION_TEXT_BYTES];
    version_snapshot known;
    version_control_snapshot(&known);
    version_format(known.latest, latest, sizeof latest);
    version_format(known.installed, installed, sizeof installed);
    // Without an accepted record (refused, expired, none kept while offline) no
    // latest version is known: 0.0.0 would read as a release the server offers.
    if (!known.online && known.withheld)
        printf("latest version: unknown (%s)\n", known.offline_reason[0] != '\0' ? known.offline_reason : "Offline");
    else
        printf("latest version: %s\n", latest);
    printf("installed version: %s\n", installed);
}

// "online", or why the last check got no answer, as the window says it.
static void print_update_server(bool online)
{
    // The server address comes from version control, so it is the $QUORVANE_UPDATE_SERVER value or
    // the built-in default that check and update actually used.
    char server[TRANSFER_URL_BYTES];
    version_control_update_server(server, sizeof server);
    version_snapshot last;
    version_control_snapshot(&last);
    // An empty offline_reason reads as "Offline", the same word print_versions falls back to.
    const char* reason = last.offline_reason[0] != '\0' ? last.offline_reason : "Offline";
    printf("update server %s: %s\n", server, online ? "online" : reason);
    // When offline, the reason goes to standard error as well, so a cron job that keeps only
    // standard error still learns why the check failed.
    if (!online) fprintf(stderr, "quorvane-release: %s\n", reason);
}

// Says what was damaged when an install's journal was set aside, and the way
// out; false when nothing is damaged.
static bool report_damage()
{
    version_snapshot last;
    version_control_snapshot(&last);
    // An empty damage text means nothing was set aside; only then does this return false without
    // printing.
    if (last.damage[0] == '\0') return false;
    fprintf(stderr,
            "quorvane-release: the installation is damaged: %s\n"
            "quorvane-release: rundata may miss files; 'quorvane-release update' (or Update in the launcher) puts "
            "the release back whole\n",
            last.damage);
    return true;
}

// The staged rollout's part in what the last check offered: a line only when
// it is why nothing is offered. true when it is.
static bool print_withheld()
{
    version_snapshot last;
    version_control_snapshot(&last);
    // Only an online check can be withheld by a rollout; an offline one prints nothing here,
    // because the offline reason is already shown by print_update_server.
    if (!last.online || !last.rollout_withheld) return false;
    // "%%" prints a literal percent sign, for example "withheld: 25 % rollout has not reached this
    // installation".
    printf("withheld: %d %% rollout has not reached this installation\n", last.rollout);
    return true;
}

static void request_stop(int)
{
    // Runs inside a signal handler, so it does nothing but store to the atomic flag.
    stop_requested.store(1);
}

// ---- Commands --------------------------------------------------------------------------------

static int command_keygen(int argc, char** argv)
{
    // main strips the command word, so argv[0] here is PUBLIC_KEY_FILE and argv[1] is
    // SECRET_KEY_FILE.
    if (argc != 2) return usage("keygen takes PUBLIC_KEY_FILE SECRET_KEY_FILE");
    char reason[RELEASE_REASON_BYTES];
    if (!release_generate_key_pair(argv[0], argv[1], reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_usage;
    }
    release_public_key key;
    // Reads back the public key just written, only to print its key id; its result is not checked,
    // because the generation above succeeded.
    release_read_public_key_file(argv[0], &key, reason, sizeof reason);
    char id[17];
    release_key_id_text(key.key_id, id);
    printf("key %s: public key in %s, secret key in %s (keep it secret)\n", id, argv[0], argv[1]);
    return exit_ok;
}

static int command_sign(int argc, char** argv)
{
    if (argc != 3) return usage("sign takes SECRET_KEY_FILE VERSION ARCHIVE");
    version_record version;
    // The version and the archive are checked before the secret key is read, so a typo or an empty
    // archive never loads the key.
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
    // The secret key is cleared from the stack once its id has been copied out, before either
    // return below.
    memset(&key, 0, sizeof key);
    if (!signed_ok) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_usage;
    }
    printf("signed %s for %s %s with key %s\n", argv[2], RELEASE_APP_NAME, argv[1], id);
    return exit_ok;
}

static int command_embed(int argc, char** argv)
{
    if (argc != 2) return usage("embed takes ARCHIVE MINISIG_FILE");
    if (!readable_file(argv[0])) return exit_usage;
    // Unlike sign, an archive without files here leaves with exit 1, not 2.
    if (!holds_files(argv[0])) return exit_failed;
    char reason[RELEASE_REASON_BYTES];
    // release_embed_signature returns the exit status itself, and a nonzero one is passed through
    // unchanged.
    int result = release_embed_signature(argv[0], argv[1], reason, sizeof reason);
    if (result != 0) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return result;
    }
    printf("embedded %s into %s; check it with: quorvane-release verify PUBLIC_KEY_FILE VERSION %s\n", argv[1], argv[0],
           argv[0]);
    return exit_ok;
}

static int command_verify(int argc, char** argv)
{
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
    // A rejected archive is a failed verification (exit 1); unreadable inputs above are usage or
    // I/O errors (exit 2).
    if (!release_verify_archive(argv[2], &key, &version, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s rejected: %s\n", argv[2], reason);
        return exit_failed;
    }
    printf("%s: good signature for %s %s\n", argv[2], RELEASE_APP_NAME, argv[1]);
    return exit_ok;
}

// A whole number from low to high, digits only.
static bool parse_count(const char* text, long low, long high, long* value)
{
    // Accepts digits only: no sign, no space, no hex and no empty text. Leading zeros pass, so
    // "007" gives 7. At most 9 digits keeps the value below 1,000,000,000, which strtol can return
    // even where long is 32 bits.
    if (text == nullptr || *text == '\0' || strlen(text) > 9 || strspn(text, "0123456789") != strlen(text))
        return false;
    long number = strtol(text, nullptr, 10);
    // The range check is inclusive, and *value is left untouched on any refusal.
    if (number < low || number > high) return false;
    *value = number;
    return true;
}

static bool read_secret_key(const char* path, release_secret_key* key)
{
    char reason[RELEASE_REASON_BYTES];
    // Prints the reason on failure, so the publish, rotate and refresh commands can just return
    // exit_usage.
    if (release_read_secret_key_file(path, key, reason, sizeof reason)) return true;
    fprintf(stderr, "quorvane-release: %s\n", reason);
    return false;
}

static int command_publish(int argc, char** argv)
{
    static const char form[] =
        "publish takes SECRET_KEY_FILE SOURCE VERSION SITE_DIR [--expires-in DAYS] [--rollout PERCENT] "
        "[--channel NAME] [--app NAME]";
    // The four positional arguments must come first; options are read only from index 4 on.
    if (argc < 4) return usage(form);
    // Zeroed first, then given the defaults the usage text promises: 14 days, rollout 100, the
    // default channel and the default app.
    publish_options options = {};
    options.source = argv[1];
    options.site_dir = argv[3];
    options.app = RELEASE_APP_NAME;
    options.channel = RECORD_DEFAULT_CHANNEL;
    options.expires_in_days = 14;
    options.rollout = 100;
    // Taken once: the same moment dates the record and the expiry printed below, so the two always
    // agree.
    options.now = (long long)time(nullptr);
    for (int i = 4; i < argc; i++) {
        // value is nullptr when the option is the last word; each branch below must refuse that
        // case.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;
        if (strcmp(argv[i], "--expires-in") == 0) {
            if (!parse_count(value, 1, 3650, &number))
                return usage("--expires-in takes a number of days from 1 to 3650");
            options.expires_in_days = (int)number;
        } else if (strcmp(argv[i], "--rollout") == 0) {
            if (!parse_count(value, 0, 100, &number)) return usage("--rollout takes a percentage from 0 to 100");
            options.rollout = (int)number;
        } else if (strcmp(argv[i], "--channel") == 0) {
            if (!record_channel_valid(value))
                return usage("--channel takes a name of 1 to 32 of A-Z a-z 0-9 . _ - (not starting with '.')");
            options.channel = value;
        } else if (strcmp(argv[i], "--app") == 0) {
            if (value == nullptr || *value == '\0') return usage("--app takes the application's name");
            options.app = value;
        } else {
            return usage(form);
        }
        // Skips the option's value, which was consumed above, so every option takes exactly two
        // words.
        i++;
    }
    // The version is parsed only after the options, so a malformed option is reported before a bad
    // version.
    if (!parse_version_argument(argv[2], &options.version)) return exit_usage;
    release_secret_key key;
    if (!read_secret_key(argv[0], &key)) return exit_usage;
    publish_report report = {};
    char reason[RELEASE_REASON_BYTES];
    // A result of 1 maps to exit 1 (a failed step) and any other nonzero result to exit 2.
    int result = release_publish(&key, &options, &report, reason, sizeof reason);
    char id[17];
    release_key_id_text(key.key_id, id);
    // The key id is taken before the secret key is cleared, and the key is cleared on both the
    // success and the failure path.
    memset(&key, 0, sizeof key);
    if (result != 0) {
        fprintf(stderr, "quorvane-release: nothing published: %s\n", reason);
        return result == 1 ? exit_failed : exit_usage;
    }
    char version[VERSION_TEXT_BYTES];
    version_format(options.version, version, sizeof version);
    char expires[UTC_TIME_TEXT_BYTES];
    // The expiry shown is recomputed from now and the days, for example 14 days gives now +
    // 1,209,600 seconds.
    utc_time_format(options.now + (long long)options.expires_in_days * 86400, expires);
    const char* site = options.site_dir;
    printf("published %s %s on channel %s (rollout %d%%, expires %s, signed with key %s):\n", options.app, version,
           options.channel, options.rollout, expires, id);
    printf("  %s/%s (%lld bytes, %s)\n", site, report.archive, report.size,
           report.archive_kept ? "kept: published before" : "new");
    // Prints the record path without its trailing "get_version" (11 characters) and then appends
    // get_file. So "api/get_version" gives "api/get_file", and "channels/beta/api/get_version"
    // gives "channels/beta/api/get_file". This relies on report.record ending in get_version.
    printf("  %s/%.*sget_file (the same bytes)\n", site, (int)(strlen(report.record) - strlen("get_version")),
           report.record);
    printf("  %s/%s and %s/%s.minisig\n", site, report.record, site, report.record);
    // RECORD_OBJECT_SUFFIX names the combined file, holding the signature's lines and then the
    // record, that launchers fetch.
    printf("  %s/%s%s (the two as one file, which launchers fetch)\n", site, report.record, RECORD_OBJECT_SUFFIX);
    printf("check it with: minisign -Vm %s/%s -p PUBLIC_KEY_FILE\n", site, report.record);
    // passed_version is set only when the channel's previous record was signed by a key the site's
    // statements revoke; an empty one prints nothing.
    if (report.passed_version[0] != '\0')
        printf("the channel's record named %s, signed by key %s, which the site's key statements revoke: launchers\n"
               "that learn the revocation drop the floor that key set and take %s (unless a key they still trust\n"
               "signed a higher version)\n",
               report.passed_version, report.passed_key, version);
    // Launchers that learnt a freshness key refuse a record that no statement
    // names yet: until cron's next refresh this release would look withdrawn.
    const std::string statement = std::string(site) + "/" +
                                  (strcmp(options.app, PUBLISH_LAUNCHER_APP) == 0 ? PUBLISH_LAUNCHER_FOLDER "/" : "") +
                                  FRESHNESS_LOCATION;
    struct stat seen;
    // The statement's existence alone is taken as a sign that the site is refreshed with a
    // freshness key; only a hint is printed, and the exit status stays 0.
    if (stat(statement.c_str(), &seen) == 0)
        printf("%s is refreshed with a freshness key: run quorvane-release refresh FRESHNESS_SECRET_KEY_FILE %s now,\n"
               "or launchers that know the key refuse this record as not current until the next refresh\n",
               site, site);
    return exit_ok;
}

static int command_rotate(int argc, char** argv)
{
    // --revoke-old counts only as the fourth word; any other fourth word, or more words, falls
    // through to usage.
    bool revoke_old = argc == 4 && strcmp(argv[3], "--revoke-old") == 0;
    if (argc != 3 && !revoke_old)
        return usage("rotate takes OLD_SECRET_KEY_FILE NEW_PUBLIC_KEY_FILE SITE_DIR [--revoke-old]");
    release_secret_key old_key;
    if (!read_secret_key(argv[0], &old_key)) return exit_usage;
    release_public_key new_key;
    char reason[RELEASE_REASON_BYTES];
    if (!release_read_public_key_file(argv[1], &new_key, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        // The old secret key is cleared on this early return too, not only after release_rotate.
        memset(&old_key, 0, sizeof old_key);
        return exit_usage;
    }
    int result =
        release_rotate(&old_key, &new_key, argv[2], revoke_old, (long long)time(nullptr), reason, sizeof reason);
    char old_id[17];
    char new_id[17];
    release_key_id_text(old_key.key_id, old_id);
    release_key_id_text(new_key.key_id, new_id);
    memset(&old_key, 0, sizeof old_key);
    if (result != 0) {
        fprintf(stderr, "quorvane-release: no key statement published: %s\n", reason);
        // Every nonzero result from release_rotate is reported as exit 2, unlike publish and
        // refresh, which tell 1 from 2.
        return exit_usage;
    }
    printf("key statement in %s/api/get_keys: launchers that trust key %s now also trust key %s\n", argv[2], old_id,
           new_id);
    // This line is printed only with --revoke-old, after the line that says the new key is now
    // trusted.
    if (revoke_old) printf("and they refuse key %s for good\n", old_id);
    printf("publish with the new key from now on%s: quorvane-release publish NEW_SECRET_KEY_FILE ...\n",
           revoke_old ? " (and publish the current release again with it: records signed by the old key are refused)"
                      : "");
    return exit_ok;
}

static int command_freshness_key(int argc, char** argv)
{
    // --revoke is accepted only as the fourth word; with three words the statement grants the
    // freshness key instead.
    bool revoke = argc == 4 && strcmp(argv[3], "--revoke") == 0;
    if (argc != 3 && !revoke)
        return usage("freshness-key takes RELEASE_SECRET_KEY_FILE FRESHNESS_PUBLIC_KEY_FILE SITE_DIR [--revoke]");
    release_secret_key release_key;
    if (!read_secret_key(argv[0], &release_key)) return exit_usage;
    release_public_key freshness_key;
    char reason[RELEASE_REASON_BYTES];
    if (!release_read_public_key_file(argv[1], &freshness_key, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        // The release key is cleared before this early return as well as after the statement is
        // written.
        memset(&release_key, 0, sizeof release_key);
        return exit_usage;
    }
    int result = release_freshness_key(&release_key, &freshness_key, argv[2], revoke, (long long)time(nullptr), reason,
                                       sizeof reason);
    char release_id[17];
    char freshness_id[17];
    release_key_id_text(release_key.key_id, release_id);
    release_key_id_text(freshness_key.key_id, freshness_id);
    memset(&release_key, 0, sizeof release_key);
    if (result != 0) {
        fprintf(stderr, "quorvane-release: no key statement published: %s\n", reason);
        return exit_usage;
    }
    // The printed advice differs: a revocation warns that records are refused until another key
    // refreshes the site, a grant asks for a refresh now and from cron.
    if (revoke) {
        printf("key statement in %s/api/get_keys: launchers that trust key %s refuse freshness key %s for good\n",
               argv[2], release_id, freshness_id);
        printf("until another freshness key refreshes the site, they refuse its records as not current\n");
    } else {
        printf("key statement in %s/api/get_keys: launchers that trust key %s learn freshness key %s\n", argv[2],
               release_id, freshness_id);
        printf("from then on they take a record only while a refresh names it: run now, and from cron:\n"
               "  quorvane-release refresh FRESHNESS_SECRET_KEY_FILE %s\n",
               argv[2]);
    }
    return exit_ok;
}

static int command_refresh(int argc, char** argv)
{
    static const char form[] = "refresh takes FRESHNESS_SECRET_KEY_FILE SITE_DIR [--valid-for HOURS]";
    // Either no option at all (24 hours) or exactly one option with its value.
    if (argc != 2 && argc != 4) return usage(form);
    long long valid_for = 24 * 3600;
    if (argc == 4) {
        long number = 0;
        // --valid-for-seconds is for the tests, which watch a statement expire.
        if (strcmp(argv[2], "--valid-for") == 0 && parse_count(argv[3], 1, 720, &number))
            valid_for = (long long)number * 3600;
        else if (strcmp(argv[2], "--valid-for-seconds") == 0 && parse_count(argv[3], 1, 720 * 3600, &number))
            valid_for = number;
        else
            return usage("--valid-for takes a number of hours from 1 to 720");
    }
    release_secret_key key;
    if (!read_secret_key(argv[0], &key)) return exit_usage;
    // One timestamp serves both the statement's validity and the expiry printed below.
    const long long now = (long long)time(nullptr);
    refresh_report report = {};
    char reason[RELEASE_REASON_BYTES];
    int result = release_refresh(&key, argv[1], now, valid_for, &report, reason, sizeof reason);
    char id[17];
    release_key_id_text(key.key_id, id);
    memset(&key, 0, sizeof key);
    if (result != 0) {
        // A failed refresh never replaces the current statement, so launchers keep the last one
        // until it expires.
        fprintf(stderr, "quorvane-release: no freshness statement written (the last one stays): %s\n", reason);
        return result == 1 ? exit_failed : exit_usage;
    }
    char expires[UTC_TIME_TEXT_BYTES];
    utc_time_format(now + valid_for, expires);
    printf("refreshed %s: %d record(s) in %d statement(s) current until %s, signed with freshness key %s\n", argv[1],
           report.channels, report.sites, expires, id);
    return exit_ok;
}

static int command_serve(int argc, char** argv)
{
    const char* dir = nullptr;
    const char* listen_address = "127.0.0.1:8080";
    for (int i = 0; i < argc; i++) {
        // An option given without its value falls to the usage branch; a repeated option silently
        // replaces the earlier value.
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
    // A path that does not exist and a path that is not a directory both give the same message and
    // exit 2.
    if (stat(dir, &info) != 0 || !(info.st_mode & S_IFDIR)) {
        fprintf(stderr, "quorvane-release: %s is not a directory (it should be a site written by publish)\n", dir);
        return exit_usage;
    }
    release_server server;
    // The server is opened before the signal handlers are set, so a failure to bind returns at
    // once with exit 2.
    if (!release_server_open(&server, dir, listen_address)) return exit_usage;
#if defined(_WIN32)
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
#else
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;  // no SA_RESTART: the wait ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    char address[64];
    snprintf(address, sizeof address, "%s", listen_address);
    char* colon = strrchr(address, ':');
    if (colon != nullptr) *colon = '\0';
    printf("serving %s at http://%s:%d/\n", dir, address, server.port);
    // Flushed so that a script reading a pipe sees the address before the server starts waiting.
    fflush(stdout);
    int result = release_server_run(&server, &stop_requested);
    release_server_close(&server);
    // Any nonzero result from the server loop is reported as exit 2.
    return result == 0 ? exit_ok : exit_usage;
}

// Reads the version of an unsigned record ({"version":"x.y.z"}, as servers
// made before the signed record answer) and only prints it: nothing is kept
// and the launcher never acts on such a record.
static bool hold_unsigned_record(void* context, const char* bytes, size_t count)
{
    std::string* text = static_cast<std::string*>(context);
    // Refuses the chunk once the total would pass 4096 bytes, the same bound as options.max_body,
    // so an oversized answer is never buffered.
    if (text->size() + count > 4096) return false;
    text->append(bytes, count);
    return true;
}

static int check_insecure_unsigned()
{
    char server[TRANSFER_URL_BYTES], url[TRANSFER_URL_BYTES];
    version_control_update_server(server, sizeof server);
    // The URL is always the default channel's /api/get_version path; a joined URL that does not
    // fit in the buffer counts as a usage error.
    if (!transfer_join_url(server, "/api/get_version", url, sizeof url)) return usage("update server address too long");
    std::string text;
    char agent[TRANSFER_USER_AGENT_BYTES];
    version_control_user_agent(agent, sizeof agent);
    transfer_options options = {};
    options.user_agent = agent;
    // A 15-second deadline bounds the whole request, since a one-off check should not hang in a
    // script.
    options.deadline_ms = 15000;
    options.max_body = 4096;
    // Never compressed, as check asks for the record: the server's validators
    // and its log then count the same request the same way.
    options.decode_content = false;
    options.context = &text;
    options.on_body = hold_unsigned_record;
    transfer_result result;
    // Either a transport failure or any outcome other than TRANSFER_OK gives exit 1, with the
    // transport's reason printed.
    if (!transfer_get(url, &options, &result) || result.outcome != TRANSFER_OK) {
        fprintf(stderr, "quorvane-release: GET %s: %s\n", url, result.reason);
        return exit_failed;
    }
    version_record version;
    char reason[VERSION_REASON_BYTES] = "";
    // Parses the body as the version file's text; bad or missing JSON gives exit 1 with the
    // parser's reason.
    if (!version_read_file_text(text.data(), text.size(), &version, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s: %s\n", url, reason);
        return exit_failed;
    }
    char shown[VERSION_TEXT_BYTES];
    version_format(version, shown, sizeof shown);
    printf("latest version (unsigned, not verified; the launcher does not act on it): %s\n", shown);
    return exit_ok;
}

// How long check and update wait for another launcher to finish with the folder.
static const long default_lock_wait_seconds = 120;

// Reads [--lock-wait SECONDS] as the only option of check and update.
static bool parse_lock_wait(int argc, char** argv, long* seconds)
{
    *seconds = default_lock_wait_seconds;
    // With no arguments the default of 120 seconds stands; otherwise exactly "--lock-wait N" with
    // N from 0 to 86400 is accepted.
    if (argc == 0) return true;
    return argc == 2 && strcmp(argv[0], "--lock-wait") == 0 && parse_count(argv[1], 0, 86400, seconds);
}

// Takes the folder for the whole command: recovery, check and update see no
// other launcher's half-done work, and none sees theirs. While another holds it
// this waits up to seconds; false, with the reason printed, when it still does.
static bool take_folder(long seconds)
{
    // First tries without waiting, so the waiting message is printed only when another launcher
    // really holds the folder.
    if (folder_lock_take(FOLDER_LOCK_APP, 0)) return true;
    fprintf(stderr,
            "quorvane-release: another Quorvane Launcher is updating this folder (it holds %s); "
            "waiting up to %ld s for it to finish\n",
            FOLDER_LOCK_APP, seconds);
    // The wait is passed in milliseconds; 86400 s gives 86,400,000 ms, which fits an int.
    if (folder_lock_take(FOLDER_LOCK_APP, (int)(seconds * 1000))) return true;
    fprintf(stderr,
            "quorvane-release: another Quorvane Launcher is still updating this folder after %ld s (it holds "
            "%s): nothing done; try again when it has finished\n",
            seconds, FOLDER_LOCK_APP);
    return false;
}

static int command_check(int argc, char** argv)
{
    // --insecure-unsigned must stand alone; it takes no folder lock and reads nothing in the
    // folder.
    if (argc == 1 && strcmp(argv[0], "--insecure-unsigned") == 0) return check_insecure_unsigned();
    long wait = 0;
    if (!parse_lock_wait(argc, argv, &wait))
        return usage("check takes --lock-wait SECONDS (0 to 86400), or --insecure-unsigned, or nothing");
    // The lock is held before the interrupted install is finished, so recovery and the check never
    // overlap another launcher's work.
    if (!take_folder(wait)) return exit_failed;
    version_control_set_channel(getenv("QUORVANE_CHANNEL"));
    version_control_finish_interrupted_install();
    bool online = version_control(false);
    // Released before printing; everything printed below comes from the snapshot the check left
    // behind.
    folder_lock_release(FOLDER_LOCK_APP);
    print_update_server(online);
    print_versions();
    print_withheld();
    bool damaged = report_damage();
    // Exit 0 needs both an answer from the server and an undamaged install; a withheld rollout
    // alone does not fail the check.
    return online && !damaged ? exit_ok : exit_failed;
}

// update honours the staged rollout as the window does: a version withheld
// from an installed version is not installed, and that is no failure (exit 0,
// "update: withheld"): a script run on many machines does what the maker asked.
// --force installs it anyway.
static int command_update(int argc, char** argv)
{
    bool force = false;
    char* options[2];
    int count = 0;
    // A first --force is taken as the flag; every other word goes to options. A third such word
    // sets count to 3 to mark too many. "update --force --lock-wait 30" leaves options
    // ["--lock-wait", "30"]. A second --force becomes an option that parse_lock_wait refuses.
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--force") == 0 && !force)
            force = true;
        else if (count < 2)
            options[count++] = argv[i];
        else
            count = 3;
    }
    long wait = 0;
    if (count > 2 || !parse_lock_wait(count, options, &wait))
        return usage("update takes [--force] [--lock-wait SECONDS (0 to 86400)]");
    if (!take_folder(wait)) return exit_failed;
    version_control_set_channel(getenv("QUORVANE_CHANNEL"));
    // The two rate settings are passed as raw environment text; the defaults named in the usage
    // text apply when they are unset.
    version_control_set_min_download_rate(getenv("QUORVANE_MIN_DOWNLOAD_RATE"),
                                          getenv("QUORVANE_MIN_DOWNLOAD_RATE_GRACE"));
    version_control_finish_interrupted_install();
    bool online = version_control(false);
    version_snapshot checked;
    version_control_snapshot(&checked);
    // Decided from the snapshot of the check just made: an online answer that the rollout
    // withholds, with no --force, means nothing is installed.
    const bool waits = online && checked.rollout_withheld && !force;
    // The second call, with true, performs the update; it is skipped offline and while the rollout
    // withholds the version.
    if (online && !waits) version_control(true);
    folder_lock_release(FOLDER_LOCK_APP);
    if (waits) {
        print_update_server(online);
        printf("update: withheld, not installed (--force installs it)\n");
        print_versions();
        print_withheld();
        // A withheld version is no failure: exit 0, so a script run on many machines does not
        // report an error.
        return exit_ok;
    }
    // The install counts only when the server answered and version control reports that its last
    // update installed.
    bool installed = online && version_control_last_update_installed();
    print_update_server(online);
    version_snapshot last;
    version_control_snapshot(&last);
    // The failure text is printed only when an online update did not install and version control
    // recorded why.
    if (online && !installed && last.failure[0] != '\0') fprintf(stderr, "quorvane-release: %s\n", last.failure);
    printf("update: %s\n", installed ? "installed" : "not installed (see the log on standard error)");
    print_versions();
    bool damaged = report_damage();
    // Even a successful install leaves with exit 1 when the snapshot still reports damage.
    return installed && !damaged ? exit_ok : exit_failed;
}

static int command_fetch(int argc, char** argv)
{
    if (argc != 2) return usage("fetch takes URL OUT");
    // Only the two schemes are accepted here; anything else is a usage error before the transport
    // is touched.
    if (strncmp(argv[0], "http://", 7) != 0 && strncmp(argv[0], "https://", 8) != 0)
        return usage("URL starts with http:// or https://");
    // Named as check and update name the tool; the bytes come as the server
    // stores them (never compressed), as the launcher downloads an archive.
    char agent[TRANSFER_USER_AGENT_BYTES];
    version_control_user_agent(agent, sizeof agent);
    transfer_options options = {};
    options.user_agent = agent;
    options.decode_content = false;
    transfer_result result;
    // On failure the message says OUT is left as it was, and points to the log for the cause.
    if (!transfer_get_to_file(argv[0], argv[1], &options, &result)) {
        fprintf(stderr, "quorvane-release: GET %s: %s (%s left as it was; the log above has the cause)\n", argv[0],
                result.reason, argv[1]);
        return exit_failed;
    }
    // body_bytes is the count of bytes received, which with decode_content off is the size the
    // server stored.
    printf("fetched %s into %s (%lld bytes)\n", argv[0], argv[1], result.body_bytes);
    return exit_ok;
}

// extract lists each entry as it is unpacked, one path a line.
static int print_unpacked_entry(const char* path, void*)
{
    // Returns 0 after each entry, printing the paths in the order extract_archive reports them.
    printf("%s\n", path);
    return 0;
}

static int command_extract(int argc, char** argv)
{
    if (argc != 2) return usage("extract takes ARCHIVE DEST");
    // Any nonzero result from extract_archive gives one message with both paths and exit 1.
    if (extract_archive(argv[0], argv[1], print_unpacked_entry, nullptr) != 0) {
        fprintf(stderr, "quorvane-release: unpacking %s into %s failed\n", argv[0], argv[1]);
        return exit_failed;
    }
    return exit_ok;
}

// stats reads every log it is given; a line it cannot read is counted, never fatal.
static int command_stats(int argc, char** argv)
{
    static const char form[] = "stats takes LOG... [--html OUT.html] [--site DIR]";
    stats_options options = {};
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--html") == 0 || strcmp(argv[i], "--site") == 0) {
            // Both options need a value; one given last is a usage error.
            if (i + 1 >= argc) return usage(form);
            (argv[i][2] == 'h' ? options.html_path : options.site_dir) = argv[i + 1];
            ++i;
        } else if (strncmp(argv[i], "--", 2) == 0) {
            return usage(form);
        } else {
            options.logs.push_back(argv[i]);
        }
    }
    // At least one log is required; options alone are a usage error.
    if (options.logs.empty()) return usage(form);
    char reason[512] = "";
    // Any failure of release_stats is exit 1 with its reason.
    if (release_stats(&options, stdout, reason, sizeof reason) != 0) {
        fprintf(stderr, "quorvane-release: stats: %s\n", reason);
        return exit_failed;
    }
    if (options.html_path != nullptr) printf("\npage written: %s\n", options.html_path);
    return exit_ok;
}

// ---- Writing a site, one command at a time --------------------------------------------------------

// How long a command that writes a site waits for another that writes it: a
// publish of a large release takes a while.
static const long default_site_wait_seconds = 120;

// Takes [--lock-wait SECONDS] out of a site command's arguments, wherever it
// stands. false when it is there with no number from 0 to 86400.
static bool take_lock_wait_option(int* argc, char** argv, long* seconds)
{
    *seconds = default_site_wait_seconds;
    // Only the first --lock-wait is taken out; a second one stays in argv, where each site command
    // refuses it as an unknown or surplus argument.
    for (int i = 0; i < *argc; i++) {
        if (strcmp(argv[i], "--lock-wait") != 0) continue;
        if (i + 1 >= *argc || !parse_count(argv[i + 1], 0, 86400, seconds)) return false;
        // Shifts the remaining words down by two, so the command and site_index see the positional
        // arguments where they expect them. ["--lock-wait", "30", KEY, SITE] becomes [KEY, SITE]
        // with argc 2.
        for (int j = i; j + 2 < *argc; j++) argv[j] = argv[j + 2];
        *argc -= 2;
        return true;
    }
    return true;
}

// Runs a command that writes the site named by its argument site_index while
// it holds the site's lock, waiting up to --lock-wait SECONDS for another that
// holds it; exit 1, nothing done, when it still does. A site that is not
// there yet is written without: there is no lock file to share before it is.
static int with_site(int (*command)(int, char**), int site_index, int argc, char** argv)
{
    long seconds = 0;
    if (!take_lock_wait_option(&argc, argv, &seconds))
        return usage("--lock-wait takes a number of seconds from 0 to 86400");
    struct stat info;
    // With too few arguments the command still runs unlocked, so it prints its own usage message.
    if (site_index >= argc || stat(argv[site_index], &info) != 0 || !(info.st_mode & S_IFDIR))
        return command(argc, argv);
    const char* site = argv[site_index];
    // The lock file lives inside the site itself, so every command writing the same site contends
    // for the same file.
    const std::string lock = std::string(site) + "/" SITE_LOCK_FILE;
    // A first try without waiting: the waiting message appears only when another run holds the
    // lock.
    if (!folder_lock_take(lock.c_str(), 0)) {
        fprintf(stderr,
                "quorvane-release: another quorvane-release is writing the site %s (it holds %s); waiting up to %ld s "
                "for it to finish\n",
                site, lock.c_str(), seconds);
        // seconds * 1000 is at most 86,400,000 ms, within int.
        if (!folder_lock_take(lock.c_str(), (int)(seconds * 1000))) {
            fprintf(stderr,
                    "quorvane-release: another quorvane-release is still writing the site %s after %ld s (it holds "
                    "%s): nothing done; run this again when it has finished, or wait longer with --lock-wait "
                    "SECONDS\n",
                    site, seconds, lock.c_str());
            return exit_failed;
        }
    }
    // Each command returns normally on every path, so the lock is always released here, whatever
    // code it gives.
    int code = command(argc, argv);
    folder_lock_release(lock.c_str());
    return code;
}

// ---- Entry point --------------------------------------------------------------------------------

// The commands that use the network own the transport while they run, as the
// launcher does around its workers.
static int with_transport(int (*command)(int, char**), int argc, char** argv)
{
    // If the transport cannot start, the command never runs, and exit 1 is returned.
    if (!transfer_init()) {
        fprintf(stderr, "quorvane-release: cannot set up the transport (libcurl)\n");
        return exit_failed;
    }
    // Every request names the tool, not the launcher, in its User-Agent: a
    // scripted fleet of them shows in the maker's figures as what it is.
    // The channel too, which the User-Agent names (check and update read from it).
    version_control_set_agent_product("QuorvaneRelease/" QUORVANE_VERSION);
    // The channel is set before the command so the User-Agent names it on the first request.
    version_control_set_channel(getenv("QUORVANE_CHANNEL"));
    int code = command(argc, argv);
    // The transport is shut down after every command, whatever code it returns.
    transfer_shutdown();
    return code;
}

// delta-report OLD.zip NEW.zip
static int command_delta_report(int argc, char** argv)
{
    if (argc != 2) return usage("delta-report takes OLD.zip NEW.zip");
    // Both archives must be readable before any comparison; the chunk file beside NEW.zip is not
    // checked here.
    if (!readable_file(argv[0]) || !readable_file(argv[1])) return exit_usage;
    delta_report report;
    char reason[RELEASE_REASON_BYTES];
    // A failed report is exit 1 with its reason; only a successful one is printed.
    if (!release_delta_report(argv[0], argv[1], &report, reason, sizeof reason)) {
        fprintf(stderr, "quorvane-release: %s\n", reason);
        return exit_failed;
    }
    release_delta_report_print(&report, argv[0], argv[1], stdout);
    return exit_ok;
}

int main(int argc, char** argv)
{
    // A maker at a terminal or in cron reads the tool's own messages, warnings
    // and errors; the steps of each request (TRACE, DEBUG) are for a support
    // log and come with QUORVANE_LOG_LEVEL=trace.
    log_set_level(LOG_INFO);
    log_use_level_setting(nullptr);
    // A bare "quorvane-release" prints the usage text on standard error and exits 2.
    if (argc < 2) return usage(nullptr);
    const char* command = argv[1];
    // Commands receive only the words after the command name, so each command's argv[0] is its
    // first operand.
    int count = argc - 2;
    char** arguments = argv + 2;
    if (strcmp(command, "keygen") == 0) return command_keygen(count, arguments);
    if (strcmp(command, "sign") == 0) return command_sign(count, arguments);
    if (strcmp(command, "embed") == 0) return command_embed(count, arguments);
    if (strcmp(command, "verify") == 0) return command_verify(count, arguments);
    // The number is the index of SITE_DIR among the command's operands: 3 for publish, 2 for
    // rotate and freshness-key, 1 for refresh.
    if (strcmp(command, "publish") == 0) return with_site(command_publish, 3, count, arguments);
    if (strcmp(command, "rotate") == 0) return with_site(command_rotate, 2, count, arguments);
    if (strcmp(command, "freshness-key") == 0) return with_site(command_freshness_key, 2, count, arguments);
    if (strcmp(command, "refresh") == 0) return with_site(command_refresh, 1, count, arguments);
    if (strcmp(command, "serve") == 0) return command_serve(count, arguments);
    // Only check, update and fetch use the network, so only they start and stop the transport;
    // serve, extract, stats and delta-report run without it.
    if (strcmp(command, "check") == 0) return with_transport(command_check, count, arguments);
    if (strcmp(command, "update") == 0) return with_transport(command_update, count, arguments);
    if (strcmp(command, "fetch") == 0) return with_transport(command_fetch, count, arguments);
    if (strcmp(command, "extract") == 0) return command_extract(count, arguments);
    if (strcmp(command, "stats") == 0) return command_stats(count, arguments);
    if (strcmp(command, "delta-report") == 0) return command_delta_report(count, arguments);
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 || strcmp(command, "help") == 0) {
        // Asked-for help goes to standard output with exit 0, unlike the usage printed on a
        // mistake.
        fputs(usage_text, stdout);
        return exit_ok;
    }
    char problem[128];
    // snprintf truncates a long command name to fit the 128-byte message.
    snprintf(problem, sizeof problem, "unknown command \"%s\"", command);
    return usage(problem);
}
