// Fixtures shared by the release tool and version-control tests; see release_fixtures.h.
#include "release_fixtures.h"
#include "test_net.h"

#include <zip.h>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "release_signing.h"
#include "signed_record.h"
#include "test_support.h"

#include <sodium.h>

void make_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed for " + path);
    for (const auto& entry : entries) {
        // libzip reads the buffer at zip_close; keep a copy alive until then.
        void* copy = malloc(entry.second.size() + 1);
        memcpy(copy, entry.second.data(), entry.second.size());
        zip_source_t* source = zip_source_buffer(archive, copy, entry.second.size(), 1);
        if (source == nullptr || zip_file_add(archive, entry.first.c_str(), source, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip_file_add failed for " + entry.first);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed for " + path);
}

test_key make_test_key(const std::string& dir, const std::string& name)
{
    test_key key;
    key.public_path = dir + "/" + name + ".pub";
    key.secret_path = dir + "/" + name + ".key";
    char reason[RELEASE_REASON_BYTES];
    if (!release_generate_key_pair(key.public_path.c_str(), key.secret_path.c_str(), reason, sizeof reason) ||
        !release_read_secret_key_file(key.secret_path.c_str(), &key.secret, reason, sizeof reason) ||
        !release_read_public_key_file(key.public_path.c_str(), &key.public_key, reason, sizeof reason))
        throw std::runtime_error(reason);
    std::string text = read_file(key.public_path);
    size_t start = text.find('\n') + 1;
    key.public_line = text.substr(start, text.find('\n', start) - start);
    return key;
}

std::string publish_zip(const test_key& key, const std::string& site, const std::string& version,
                        const std::string& zip_path, const publish_settings& settings)
{
    publish_options options = {};
    options.source = zip_path.c_str();
    if (!version_parse(version.c_str(), &options.version)) throw std::runtime_error("not a version: " + version);
    options.site_dir = site.c_str();
    options.app = RELEASE_APP_NAME;
    options.channel = settings.channel != nullptr ? settings.channel : "stable";
    options.expires_in_days = settings.expires_in_days;
    options.rollout = settings.rollout;
    options.now = settings.now != 0 ? settings.now : (long long)time(nullptr);
    publish_report report = {};
    char reason[512] = "";
    if (release_publish(&key.secret, &options, &report, reason, sizeof reason) != 0)
        throw std::runtime_error("publish " + version + " refused: " + reason);
    return report.archive;
}

std::string publish_release(const test_key& key, const std::string& site, const std::string& version,
                            const std::vector<std::pair<std::string, std::string>>& entries,
                            const publish_settings& settings)
{
    std::filesystem::create_directories(site);
    // Beside the site, named after it: tests that run at once each publish
    // from their own file, and the site holds only what publish wrote.
    std::string source = std::filesystem::path(site).lexically_normal().string();
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    source += ".source-" + version + ".zip";
    make_zip(source, entries);
    std::string archive = publish_zip(key, site, version, source, settings);
    std::filesystem::remove(source);
    return archive;
}

void write_signed_record(const test_key& key, const std::string& site, const std::string& version,
                         const std::string& archive_below, const publish_settings& settings)
{
    signed_record record = {};
    if (!version_parse(version.c_str(), &record.version)) throw std::runtime_error("not a version: " + version);
    const char* channel = settings.channel != nullptr ? settings.channel : "stable";
    snprintf(record.app, sizeof record.app, "%s", RELEASE_APP_NAME);
    snprintf(record.channel, sizeof record.channel, "%s", channel);
    snprintf(record.archive, sizeof record.archive, "%s", archive_below.c_str());
    std::string archive = read_file(site + "/" + archive_below);
    record.size = (long long)archive.size();
    crypto_generichash(record.blake2b, sizeof record.blake2b, (const unsigned char*)archive.data(), archive.size(),
                       nullptr, 0);
    record.published = settings.now != 0 ? settings.now : (long long)time(nullptr);
    record.expires = record.published + (long long)settings.expires_in_days * 86400;
    record.rollout = settings.rollout;
    char text[RECORD_BYTES_MAX + 1];
    int length = signed_record_text(&record, text, sizeof text);
    if (length < 0) throw std::runtime_error("record does not fit");
    std::string signature;
    char reason[RELEASE_REASON_BYTES];
    if (!release_sign_message(&key.secret, text, (size_t)length, ("file:get_version version:" + version).c_str(),
                              &signature, reason, sizeof reason))
        throw std::runtime_error(reason);
    std::string path = site + "/" + record_path_of(settings.channel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!release_write_record_files(path.c_str(), text, (size_t)length, signature.data(), signature.size(), reason,
                                    sizeof reason))
        throw std::runtime_error(reason);
}

std::string record_path_of(const char* channel)
{
    if (channel == nullptr || strcmp(channel, "stable") == 0) return "api/get_version";
    return std::string("channels/") + channel + "/api/get_version";
}

test_server::test_server(const std::string& dir)
{
    if (!release_server_open(&server, dir.c_str(), "127.0.0.1:0")) throw std::runtime_error("server did not open");
    port = server.port;
    thread = std::thread([this] { release_server_run(&server, &stop); });
}

test_server::~test_server()
{
    stop.store(1);
    if (thread.joinable()) thread.join();
    release_server_close(&server);
}

int unused_port()
{
    int port = 0;
    test_close(test_listen(1, &port));
    return port;
}

stderr_capture::stderr_capture(const std::string& file) : path(file)
{
    fflush(stderr);
    saved = dup(2);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(target, 2);
    close(target);
}

std::string stderr_capture::finish()
{
    if (saved >= 0) {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
    }
    return read_file(path);
}

stderr_capture::~stderr_capture()
{
    finish();
}

int run_command(const std::string& command)
{
    int status = system(command.c_str());
#if defined(_WIN32)
    return status;  // the command interpreter's exit code as it is
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool have_program(const char* name)
{
#if defined(_WIN32)
    return run_command(std::string("where ") + name + " >NUL 2>&1") == 0;
#else
    return run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
#endif
}

void flip_byte(const std::string& path, long long offset)
{
    std::string bytes = read_file(path);
    if (offset < 0 || offset >= (long long)bytes.size()) throw std::runtime_error("offset outside " + path);
    bytes[(size_t)offset] ^= 0x01;
    write_file(path, bytes);
}

long long file_size(const std::string& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? -1 : (long long)size;
}

int count_lines_with(const std::string& text, const std::string& needle)
{
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) count++;
        start = end + 1;
    }
    return count;
}

std::string seeded_bytes(size_t size, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = generator();
        memcpy(&bytes[i], &word, std::min<size_t>(8, size - i));
    }
    return bytes;
}

void stamp_published_later(const std::string& site)
{
    static const std::filesystem::file_time_type first =
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    static int published = 0;
    const std::filesystem::file_time_type when = first + std::chrono::seconds(10 * ++published);
    std::error_code error;
    for (const char* file :
         {"/api/get_version", "/api/get_version.minisig", "/api/get_version.signed", "/api/get_file"})
        std::filesystem::last_write_time(site + file, when, error);
}
