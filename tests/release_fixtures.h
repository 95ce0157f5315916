// Fixtures shared by the release tool and version-control tests: zip archives,
// key pairs, the reference update server on a thread, captured standard error,
// commands run through the shell. Paired with release_fixtures.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "release_keys.h"
#include "release_publish.h"
#include "release_server.h"

// A zip archive made with libzip from (name, contents) pairs, deflated.
void make_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A fresh key pair written as NAME.pub and NAME.key into dir.
struct test_key {
    std::string public_path;
    std::string secret_path;
    std::string public_line;  // the base64 line of the public key file
    release_secret_key secret;
    release_public_key public_key;
};
test_key make_test_key(const std::string& dir, const std::string& name);

// How a test release is published; the defaults are quorvane-release publish's.
struct publish_settings {
    int rollout = 100;
    const char* channel = nullptr;  // "stable"
    int expires_in_days = 14;
    long long now = 0;  // the time published; 0: now
};

// Publishes a release of entries (packed into a zip) as version into the site
// dir, signed with key, as `quorvane-release publish` does: the archive at
// releases/, api/get_file and the signed record with its signature. Returns
// the archive's path below the site ("releases/Vintrel-1.4.2.zip"). Throws
// when publishing is refused.
std::string publish_release(const test_key& key, const std::string& site, const std::string& version,
                            const std::vector<std::pair<std::string, std::string>>& entries,
                            const publish_settings& settings = publish_settings());

// The same with a ready zip archive as the source.
std::string publish_zip(const test_key& key, const std::string& site, const std::string& version,
                        const std::string& zip_path, const publish_settings& settings = publish_settings());

// Writes a signed record (its signature, and the two as one object, as
// publish does) into the site naming the archive
// at archive_below (its true size and hash), for version, as publish would but
// with whatever archive the test placed there: a record for an archive signed
// for another app or version, or by another key, so that the archive's own
// signature is what refuses it.
void write_signed_record(const test_key& key, const std::string& site, const std::string& version,
                         const std::string& archive_below, const publish_settings& settings = publish_settings());

// The record's path below the site for a channel (null: the default one).
std::string record_path_of(const char* channel = nullptr);

// The reference update server serving dir on a free loopback port, on its own thread.
struct test_server {
    release_server server{};
    std::atomic<int> stop{0};
    std::thread thread;
    int port = 0;
    explicit test_server(const std::string& dir);
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;
};

// A loopback port on which nothing listens (bound once, then released).
int unused_port();

// Standard error goes to a file until finish() (or destruction) and is returned by finish().
struct stderr_capture {
    int saved = -1;
    std::string path;
    explicit stderr_capture(const std::string& file);
    std::string finish();
    ~stderr_capture();
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
};

// Exit status of a shell command (-1 when it did not exit normally).
int run_command(const std::string& command);

// Whether a program is on PATH.
bool have_program(const char* name);

// XORs one byte of a file with 0x01.
void flip_byte(const std::string& path, long long offset);

// Size of a file in bytes.
long long file_size(const std::string& path);

// Number of lines of text that contain needle.
int count_lines_with(const std::string& text, const std::string& needle);

// Sets the modification time of the record files of a published site
// (api/get_version, its signature, the signed record, api/get_file) 10 s after
// the time of the last call, which lies in the past: servers make their
// validators of the modification time in seconds (and nginx of the size too),
// and two records published within one second would look alike to them.
void stamp_published_later(const std::string& site);

// size bytes of a generator seeded with seed: the same bytes for the same seed,
// and random enough that deflate leaves them as they are (a release of them is
// as large as its files).
std::string seeded_bytes(size_t size, uint64_t seed);
