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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "test_support.h"

void make_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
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

test_key make_test_key(const std::string& dir, const std::string& name) {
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

test_server::test_server(const std::string& dir) {
    if (!release_server_open(&server, dir.c_str(), "127.0.0.1:0")) throw std::runtime_error("server did not open");
    port = server.port;
    thread = std::thread([this] { release_server_run(&server, &stop); });
}

test_server::~test_server() {
    stop.store(1);
    if (thread.joinable()) thread.join();
    release_server_close(&server);
}

int unused_port() {
    int port = 0;
    test_close(test_listen(1, &port));
    return port;
}

stderr_capture::stderr_capture(const std::string& file) : path(file) {
    fflush(stderr);
    saved = dup(2);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(target, 2);
    close(target);
}

std::string stderr_capture::finish() {
    if (saved >= 0) {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
    }
    return read_file(path);
}

stderr_capture::~stderr_capture() { finish(); }

int run_command(const std::string& command) {
    int status = system(command.c_str());
#if defined(_WIN32)
    return status; // the command interpreter's exit code as it is
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool have_program(const char* name) {
#if defined(_WIN32)
    return run_command(std::string("where ") + name + " >NUL 2>&1") == 0;
#else
    return run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
#endif
}

void flip_byte(const std::string& path, long long offset) {
    std::string bytes = read_file(path);
    if (offset < 0 || offset >= (long long)bytes.size()) throw std::runtime_error("offset outside " + path);
    bytes[(size_t)offset] ^= 0x01;
    write_file(path, bytes);
}

long long file_size(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? -1 : (long long)size;
}

int count_lines_with(const std::string& text, const std::string& needle) {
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
