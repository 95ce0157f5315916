// Kept connections, through the launcher's update job (version_control) in this
// process, against real servers on loopback: version checks over HTTPS to
// nginx with the shipped site ride one connection, as do all requests of a
// delta update; a proxy that asked for a Basic login once is sent it with
// every later request. What nginx and the proxy logged is what is asserted
// (nginx numbers its connections in the log: conn=N).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosting_servers.h"
#include "release_fixtures.h"
#include "test_support.h"
#include "transfer.h"
#include "versionControl.h"

namespace fs = std::filesystem;

namespace {

double fake_now = 1000.0;
double fake_clock()
{
    return fake_now;
}

using entries = std::vector<std::pair<std::string, std::string>>;

// 80 files of 8 KiB of random bytes (deflate leaves them as they are), the
// ones named in `changed` made anew with another seed.
entries release_files(const std::set<int>& changed = {})
{
    entries files = {{"Vintrel.exe", seeded_bytes(60000, 1)}};
    for (int i = 0; i < 80; i++)
        files.push_back({"data/file" + std::to_string(i) + ".bin", seeded_bytes(8192, changed.count(i) ? 900 + i : i)});
    return files;
}

// Sets an environment variable for the test, as it was before at its end.
struct scoped_environment {
    std::string name;
    bool had;
    std::string before;
    scoped_environment(const std::string& variable, const std::string& value) : name(variable)
    {
        const char* now = getenv(name.c_str());
        had = now != nullptr;
        if (had) before = now;
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~scoped_environment()
    {
        if (had)
            setenv(name.c_str(), before.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// The value of "conn=N" in an nginx log line.
std::string connection_of(const std::string& line)
{
    size_t at = line.rfind(" conn=");
    return at == std::string::npos ? "" : line.substr(at + 6);
}

struct connection_reuse : ::testing::Test {
    temp_dir dir;
    std::string site = dir / "site";
    test_key maker;
    std::unique_ptr<hosting_pki> pki;
    std::unique_ptr<hosting_nginx> nginx;
    std::unique_ptr<scoped_chdir> in_work;
    std::unique_ptr<scoped_environment> trust;

    void SetUp() override
    {
        for (const char* program : {"nginx", "openssl"})
            if (hosting_find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        fs::create_directories(site);
        fs::create_directories(dir / "keys");
        maker = make_test_key(dir / "keys", "maker");
        pki = std::make_unique<hosting_pki>(dir / "pki");
        nginx = std::make_unique<hosting_nginx>(dir.path, *pki, site);
        trust = std::make_unique<scoped_environment>("QUORVANE_CA_BUNDLE", pki->ca);
        fs::create_directories(dir / "launcher");
        in_work = std::make_unique<scoped_chdir>(dir / "launcher");
        version_control_reset();
        version_control_set_clock(fake_clock);
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
    }

    void TearDown() override
    {
        version_control_reset();
        version_control_set_update_server(nullptr);
        in_work.reset();
        trust.reset();
    }

    void publish(const std::string& version, const entries& files)
    {
        publish_release(maker, site, version, files);
        stamp_published_later(site);
    }

    // A version check that is due (the last one a minute ago); whether it reached the server.
    bool check()
    {
        fake_now += 61.0;
        return version_control(false);
    }

    bool check_and_update()
    {
        if (!check()) return false;
        version_control(true);
        return version_control_last_update_installed();
    }

    // The log lines of the requests to port, from line `from` on.
    std::vector<std::string> requests_to(int port, size_t from = 0)
    {
        std::vector<std::string> lines = nginx->log_lines({std::to_string(port) + " "});
        std::vector<std::string> to_port;
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i].rfind(std::to_string(port) + " ", 0) == 0) to_port.push_back(lines[i]);
        return to_port;
    }

    static std::string failure()
    {
        version_snapshot shown;
        version_control_snapshot(&shown);
        return shown.failure;
    }
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Twenty version checks of one launcher: one TLS connection carries them all,
// the first fetching the record and the rest revalidating it (304).
TEST_F(connection_reuse, twenty_checks_over_https_ride_one_connection)
{
    publish("1.0.0", release_files());
    version_control_set_update_server(("https://localhost:" + std::to_string(nginx->https)).c_str());
    for (int i = 0; i < 20; i++) ASSERT_TRUE(check()) << "check " << i << ": " << failure();
    const std::vector<std::string> lines = requests_to(nginx->https);
    std::set<std::string> connections;
    size_t records = 0, not_modified = 0;
    for (const std::string& line : lines) {
        connections.insert(connection_of(line));
        if (line.find(" GET /api/get_version.signed ") == std::string::npos) continue;
        records++;
        not_modified += line.find(" 304 GET ") != std::string::npos;
    }
    EXPECT_EQ(records, 20u) << joined(lines);
    EXPECT_EQ(not_modified, 19u) << joined(lines);
    EXPECT_EQ(connections.size(), 1u) << joined(lines);
    EXPECT_EQ(connections.count(""), 0u) << "no conn= in the log:\n" << joined(lines);
}

// An update of a few changed files fetches them as ranges of the new archive:
// the check, the archive's name and every range request go on one connection.
TEST_F(connection_reuse, a_delta_update_rides_one_connection)
{
    version_control_set_update_server(("https://localhost:" + std::to_string(nginx->https)).c_str());
    publish("1.0.0", release_files());
    ASSERT_TRUE(check_and_update()) << failure();
    const size_t before = nginx->log_lines({}).size();

    publish("1.1.0", release_files({3, 40, 77}));
    ASSERT_TRUE(check_and_update()) << failure();
    const std::vector<std::string> lines = requests_to(nginx->https, before);
    std::set<std::string> connections;
    size_t ranges = 0;
    for (const std::string& line : lines) {
        connections.insert(connection_of(line));
        ranges += line.find(" 206 GET /releases/") != std::string::npos;
    }
    EXPECT_GE(ranges, 1u) << "not a delta:\n" << joined(lines);
    EXPECT_GE(lines.size(), 2u) << joined(lines);  // the check and at least one range
    EXPECT_EQ(connections.size(), 1u) << joined(lines);
}

// A proxy that wants a Basic login: the first request goes without it (any
// method may be asked for) and gets a 407; every later one carries the login.
TEST_F(connection_reuse, a_proxy_login_goes_up_front_after_the_first_407)
{
    if (hosting_find_program("squid").empty()) GTEST_SKIP() << "squid is not installed";
    hosting_proxy proxy(dir / "proxy", hosting_proxy::squid, "vintrel", "s3cret");
    publish("1.0.0", release_files());
    scoped_environment through("http_proxy", proxy.url("vintrel:s3cret"));
    version_control_set_update_server(("http://127.0.0.1:" + std::to_string(nginx->http)).c_str());
    const int checks = 5;
    for (int i = 0; i < checks; i++) ASSERT_TRUE(check()) << "check " << i << ": " << failure();
    std::string target = "GET http://127.0.0.1:" + std::to_string(nginx->http) + "/api/get_version.signed ";
    // squid logs an exchange once it has ended, which may be after the client is done.
    const int expected = checks + 1;  // the 407's request too
    for (int waited = 0; waited < 5000 && count_lines_with(proxy.log(), target) < expected; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_lines_with(proxy.log(), "/407 "), 1) << proxy.log();
    EXPECT_EQ(count_lines_with(proxy.log(), target), expected) << proxy.log();
}

}  // namespace
