// What the steps of the update job share: see update_step.h.
#include "update_step.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <cstdio>
#include <cstring>

#include "data_paths.h"
#include "log.h"
#include "platform.h"
#include "signed_record.h"
#include "staged_install.h"
#include "transfer.h"

const update_job_files update_job_app_files = {
    DATA_RECORD_FILE,    DATA_SIGNATURE_FILE, DATA_VALIDATORS_FILE,
    DATA_TRUST_FILE,     DATA_INSTALLED_FILE, DATA_ARCHIVE_FILE,
    DATA_INSTALL_FOLDER, DATA_FRESHNESS_FILE, DATA_FRESHNESS_VALIDATORS_FILE,
};

// The version reply is one short line; anything longer is no version file.
static const size_t version_file_limit = RECORD_BYTES_MAX;

// ---- Small helpers ------------------------------------------------------------------------

bool update_cancelled(const update_job_context* job)
{
    return job->cancelled != nullptr && job->cancelled(job->context);
}

void update_report(const update_job_context* job, const update_job_status* status)
{
    if (job->progress != nullptr) job->progress(job->context, status);
}

void update_copy_text(char* to, size_t size, const char* from)
{
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

// The URL of a path below the server's base.
void update_server_path(const update_job_context* job, const char* path, char* url, size_t size)
{
    if (!transfer_join_url(job->server, path, url, size)) snprintf(url, size, "%s", job->server);
}

void update_keys_path(const update_job_context* job, char* url, size_t size)
{
    const char* server = job->keys_server != nullptr ? job->keys_server : job->server;
    if (!transfer_join_url(server, "/api/get_keys", url, size)) snprintf(url, size, "%s", server);
}

// Every file of a check or an update lies beside the record, and the install
// folder is where the release goes: both exist before either starts.
void update_make_directories(const update_job_files* files)
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::path(files->record).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, error);
    if (error) log_warn("make %s: %s", folder.string().c_str(), error.message().c_str());
    if (files->install_dir != nullptr) platform_make_directory(files->install_dir);
}

void update_read_damage(update_job_status* status)
{
    staged_install_damage(status->damage, sizeof status->damage);
}

bool update_path_is_file(const char* path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// ---- Version files ------------------------------------------------------------------

void read_version_file(const char* path, version_record* record)
{
    if (record == nullptr) {
        log_error("read_version_file: no record to read %s into", path != nullptr ? path : "(no path)");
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
    char reason[VERSION_REASON_BYTES];
    if (length <= version_file_limit && version_read_file_text(text, length, record, reason, sizeof reason)) return;
    if (length > version_file_limit || !version_parse_file_text(text, length, record)) {
        log_warn("read_version_file: %s is no version file, read as 0.0.0", path);
        *record = {0, 0, 0};
    }
}
// ---- Who asks ------------------------------------------------------------------------------

// Whether text is a product token, NAME/VERSION of letters, digits and . _ - + /.
static bool product_token(const char* text)
{
    if (text == nullptr || text[0] == '\0' || strlen(text) > 64) return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (!isalnum((unsigned char)*c) && strchr("._-+/", *c) == nullptr) return false;
    return true;
}

// What the system says of itself, kept to letters, digits, '.', '_', '-' and
// spaces: it goes inside the comment's parentheses, between its separators.
static void keep_plain(char* text)
{
    for (char* c = text; *c != '\0'; ++c)
        if (!isalnum((unsigned char)*c) && strchr("._- ", *c) == nullptr) *c = '_';
}

void update_user_agent(const update_job_context* job, char* text, size_t size)
{
    if (size == 0) return;
    text[0] = '\0';
    if (job->agent_product == nullptr || job->agent_product[0] == '\0') return;
    if (!product_token(job->agent_product)) {
        log_warn("user agent: \"%.64s\" is no product token; the plain one is sent", job->agent_product);
        return;
    }
    char system[64], machine[32];
    platform_system_text(system, sizeof system, machine, sizeof machine);
    keep_plain(system);
    keep_plain(machine);
    version_record installed = {0, 0, 0};
    read_version_file(job->agent_installed != nullptr ? job->agent_installed : job->files->installed, &installed);
    char version[VERSION_TEXT_BYTES];
    version_format(installed, version, sizeof version);
    // The channel came from settings or a command's environment: only a channel
    // name goes into the header, else the default that the job reads instead.
    const char* channel = record_channel_valid(job->channel) ? job->channel : RECORD_DEFAULT_CHANNEL;
    snprintf(text, size, "%s (%s; %s) %s/%s %s", job->agent_product, system, machine, RELEASE_APP_NAME, version,
             channel);
}

// ---- The update ---------------------------------------------------------------------------

void update_set_activity(const update_job_context* job, update_job_status* status, int activity)
{
    status->activity = activity;
    status->received = status->reused = 0;
    status->total = -1;
    status->unpacked = status->entries = 0;
    update_report(job, status);
}

void update_fail(const update_job_context* job, update_job_status* status, const char* reason)
{
    update_copy_text(status->failure, sizeof status->failure, update_cancelled(job) ? "cancelled" : reason);
}
