// Version check and update against the reference update server on a thread:
// the version files, the once-a-second check, and the update with its signature
// check, in a scratch working directory per test.
#include <gtest/gtest.h>

#include <csignal>
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "release_fixtures.h"
#include "release_freshness.h"
#include "release_signing.h"
#include "test_net.h"
#include "test_support.h"
#include "known_versions.h"
#include "trust_state.h"
#include "utc_time.h"
#include "versionControl.h"

namespace {

// ---- Fixture ------------------------------------------------------------------------------

double fake_now = 1000.0;
double fake_clock()
{
    return fake_now;
}

const std::string exe_bytes = std::string("MZ\x90\0\x03 Vintrel build\r\n\r\n", 22) + std::string(3000, 'x');
const std::string readme_bytes = "sample data\n";

bool same(const version_record& a, int major, int minor, int patch)
{
    return a.major == major && a.minor == minor && a.patch == patch;
}

std::string version_file(const std::string& version)
{
    return "{\"version\":\"" + version + "\"}";
}

// A listener on a thread that answers its next connections with these
// replies, one each, in order, and keeps each request as it came.
struct replies_in_order {
    test_socket listener = no_socket;
    int port = 0;
    std::vector<std::string> requests;
    std::thread thread;

    explicit replies_in_order(const std::vector<std::string>& replies) : requests(replies.size())
    {
        listener = test_listen((int)replies.size(), &port);
        thread = std::thread([this, replies] {
            for (size_t i = 0; i < replies.size(); i++) {
                test_socket connection = test_accept(listener, 10000);
                if (connection == no_socket) return;
                char buffer[512];
                int got;
                while (requests[i].find("\r\n\r\n") == std::string::npos &&
                       (got = test_recv(connection, buffer, sizeof buffer)) > 0)
                    requests[i].append(buffer, (size_t)got);
                test_send(connection, replies[i].data(), replies[i].size());
                test_close(connection);
            }
        });
    }
    void join()
    {
        if (thread.joinable()) thread.join();
    }
    ~replies_in_order()
    {
        join();
        test_close(listener);
    }
};

std::string ok_reply(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct version_control_test : ::testing::Test {
    temp_dir work;     // the launcher's working directory
    temp_dir release;  // what the update server serves
    temp_dir keys;
    std::unique_ptr<scoped_chdir> in_work;
    test_key maker;
    std::unique_ptr<test_server> server;

    void SetUp() override
    {
        in_work = std::make_unique<scoped_chdir>(work.path);
        version_control_reset();
        version_control_set_clock(fake_clock);
        fake_now += 100.0;  // past any check of an earlier test
        maker = make_test_key(keys.path, "maker");
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        server = std::make_unique<test_server>(release.path);
        point_at(server->port);
    }

    void TearDown() override
    {
        version_control_set_update_server(nullptr);
        unsetenv("QUORVANE_UPDATE_SERVER");
    }

    void point_at(int port) { version_control_set_update_server(("127.0.0.1:" + std::to_string(port)).c_str()); }

    // The files of every test release.
    static std::vector<std::pair<std::string, std::string>> release_files()
    {
        return {{"Vintrel.exe", exe_bytes}, {"data/readme.txt", readme_bytes}};
    }

    // The server's site starts empty again.
    void clear_site()
    {
        for (const auto& entry : std::filesystem::directory_iterator(release.path))
            std::filesystem::remove_all(entry.path());
    }

    // The server offers version in the older, unsigned form: the record
    // {"version":"x.y.z"} and an archive signed for it.
    void offer_unsigned(const std::string& version)
    {
        clear_site();
        std::filesystem::create_directories(release / "api");
        write_file(release / "api/get_version", version_file(version));
        make_zip(release / "api/get_file", release_files());
        char reason[RELEASE_REASON_BYTES];
        ASSERT_TRUE(release_sign_archive_with_comment(&maker.secret, ("app:Vintrel version:" + version).c_str(),
                                                      (release / "api/get_file").c_str(), reason, sizeof reason))
            << reason;
    }

    // The server offers version as published with key; returns the archive's path below the site.
    std::string offer(const std::string& version, const test_key& key, const publish_settings& settings = {})
    {
        clear_site();
        return publish_release(key, release.path, version, release_files(), settings);
    }
    std::string offer(const std::string& version) { return offer(version, maker); }

    // A record by the maker for version that names an archive of these files
    // signed with trusted_comment by key: the archive's own signature must refuse it.
    std::string offer_archive_signed(const std::string& version, const std::string& trusted_comment,
                                     const test_key& key)
    {
        std::string archive = offer(version);
        make_zip(release / archive, release_files());
        char reason[RELEASE_REASON_BYTES];
        if (!release_sign_archive_with_comment(&key.secret, trusted_comment.c_str(), (release / archive).c_str(),
                                               reason, sizeof reason))
            ADD_FAILURE() << reason;
        write_signed_record(maker, release.path, version, archive);
        return archive;
    }

    // The site's record and signature as one object again, made from the two
    // files as they are now (a signature file gone: the record alone).
    void rejoin_object()
    {
        const std::string signature = release / "api/get_version.minisig";
        write_file(release / "api/get_version.signed",
                   (path_exists(signature) ? read_file(signature) : "") + read_file(release / "api/get_version"));
    }

    // The site as a release tool that wrote no one object left it.
    void drop_object() { std::filesystem::remove(release / "api/get_version.signed"); }

    // What an earlier installation left in ddata.
    void record_installed(const std::string& version)
    {
        std::filesystem::create_directories("ddata");
        write_file("ddata/current_version.json", version_file(version));
    }

    // A check that is due, however long the back-off after an unreachable server.
    bool check()
    {
        fake_now += 61.0;
        return version_control(false);
    }

    // Why the last check got no answer, as the Version tab shows it.
    static std::string offline_reason()
    {
        version_snapshot shown;
        version_control_snapshot(&shown);
        return shown.offline_reason;
    }
};

// ---- Version files ------------------------------------------------------------------------

TEST(read_version_file, reads_the_written_form_json_spacing_and_never_wraps)
{
    struct {
        const char* text;
        int major, minor, patch;
    } cases[] = {
        {"{\"version\":\"1.4.2\"}", 1, 4, 2},
        {"{\"version\":\"2.10.0\"}", 2, 10, 0},
        {"{\"version\":\"1.2\"}", 1, 2, 0},
        {"{\"version\":\"1.4.2\"}\n", 1, 4, 2},
        {"{\"version\": \"2.0.0\"}", 2, 0, 0},  // as Python's json.dumps writes it
        {" {\r\n\t\"version\" :\n \"3.1.4\" \r\n}\n", 3, 1, 4},
        {"{\"version\":\"1.2.3\",\"notes\":\"x\"}", 1, 2, 3},
        {"{\"version\":\"2147483647.0.-2147483648\"}", 2147483647, 0, -2147483648},
        {"{\"version\":\"4294967298.0.0\"}", 0, 0, 0},  // out of range: unreadable, not 2.0.0
        {"{\"version\":\"2147483648.0.0\"}", 0, 0, 0},
        {"{\"version\":\"1.99999999999999999999.0\"}", 0, 0, 0},
        {"{\"version\":\"1.2.3.4\"}", 1, 2, 3},  // the fourth number (1.2.3.4), as written for such releases
        {"{\"version\":\"1. 2.3\"}", 0, 0, 0},
        {"{\"version\":\"1.2.3\"", 0, 0, 0},
        {"{\"version\":1.2}", 0, 0, 0},
        {"1.2.3", 0, 0, 0},
        {"", 0, 0, 0},
        {"not json at all", 0, 0, 0},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        write_file(dir / "v.json", c.text);
        version_record record = {7, 7, 7};
        read_version_file((dir / "v.json").c_str(), &record);
        EXPECT_TRUE(same(record, c.major, c.minor, c.patch))
            << "\"" << c.text << "\" gave " << record.major << "." << record.minor << "." << record.patch;
    }
    version_record missing = {7, 7, 7};
    read_version_file((dir / "missing.json").c_str(), &missing);
    EXPECT_TRUE(same(missing, 0, 0, 0));
}

TEST(read_version_file, null_record_is_logged_and_the_caller_goes_on)
{
    temp_dir dir;
    write_file(dir / "v.json", version_file("1.2.3"));
    stderr_capture log(dir / "log.txt");
    read_version_file((dir / "v.json").c_str(), nullptr);
    std::string lines = log.finish();
    EXPECT_EQ(count_lines_with(lines, " ERROR "), 1) << lines;
    EXPECT_EQ(count_lines_with(lines, "read_version_file: no record to read "), 1) << lines;
}

// ---- Check ----------------------------------------------------------------------------------

TEST_F(version_control_test, first_check_reads_both_records_and_later_checks_reread_the_installed_one)
{
    offer("1.4.2");
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    EXPECT_TRUE(same(known_installed(), 0, 0, 0));  // fresh installation
    EXPECT_EQ(read_file("ddata/version.json"), read_file(release / "api/get_version"));
    EXPECT_EQ(read_file("ddata/version.json.minisig"), read_file(release / "api/get_version.minisig"));
    EXPECT_TRUE(is_directory("rundata"));

    record_installed("1.3.0");
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(known_installed(), 1, 3, 0));
}

TEST_F(version_control_test, second_call_within_the_second_does_no_network_or_file_work)
{
    offer("1.4.2");
    ASSERT_TRUE(check());
    remove_tree("ddata");
    remove_tree("rundata");
    offer("9.9.9");
    server.reset();  // a check now could not even connect

    fake_now += 0.5;
    stderr_capture log(work / "log.txt");
    EXPECT_TRUE(version_control(false));  // the first call's result
    std::string lines = log.finish();
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    EXPECT_FALSE(path_exists("ddata"));
    EXPECT_FALSE(path_exists("rundata"));
    EXPECT_EQ(lines, "");

    fake_now += 0.6;  // more than a second after the first check started
    EXPECT_FALSE(version_control(false));
    EXPECT_TRUE(path_exists("ddata"));
}

TEST_F(version_control_test, unreachable_server_keeps_the_latest_version_and_rereads_the_installed_one)
{
    offer("1.4.2");
    ASSERT_TRUE(check());
    point_at(unused_port());
    record_installed("1.0.0");
    stderr_capture log(work / "log.txt");
    EXPECT_FALSE(check());
    std::string lines = log.finish();
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    EXPECT_TRUE(same(known_installed(), 1, 0, 0));
    EXPECT_EQ(count_lines_with(lines, "check: no answer from http://127.0.0.1:"), 1) << lines;
    EXPECT_EQ(offline_reason(), "Could not connect to 127.0.0.1");
    EXPECT_FALSE(check());  // and again a second later
}

TEST_F(version_control_test, error_status_is_no_answer_and_keeps_the_previous_version_file)
{
    offer("1.4.2");
    ASSERT_TRUE(check());
    const std::string record = read_file(release / "api/get_version");
    remove((release / "api/get_version").c_str());  // the server now answers 404
    drop_object();
    // A launcher started afresh: it knows only what ddata holds.
    version_control_reset();
    ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
    point_at(server->port);
    ASSERT_TRUE(same(known_latest(), 0, 0, 0));
    EXPECT_FALSE(check());  // reached, but a 404 says nothing about the version
    EXPECT_EQ(offline_reason(), "Update server answered 404 Not Found");
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));  // the kept record, still current
    EXPECT_EQ(read_file("ddata/version.json"), record);
    offer("1.4.2");
    EXPECT_TRUE(check());
    EXPECT_EQ(offline_reason(), "");
}

TEST_F(version_control_test, server_setting_port_goes_to_the_connection_and_the_host_line)
{
    // The one object missing (a site published before it), the record and its
    // signature apart, by a key not trusted, so that the key statements are asked for too.
    test_key stranger = make_test_key(keys.path, "stranger");
    offer("1.4.2", stranger);
    const char not_found[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    replies_in_order server({not_found, ok_reply(read_file(release / "api/get_version")),
                             ok_reply(read_file(release / "api/get_version.minisig")), not_found});
    point_at(server.port);
    EXPECT_FALSE(check());
    server.join();
    EXPECT_EQ(offline_reason(), "Update information not signed");
    const char* const lines[] = {"GET /api/get_version.signed HTTP/1.1\r\n", "GET /api/get_version HTTP/1.1\r\n",
                                 "GET /api/get_version.minisig HTTP/1.1\r\n", "GET /api/get_keys HTTP/1.1\r\n"};
    for (size_t i = 0; i < 4; i++) {
        const std::string& request = server.requests[i];
        EXPECT_EQ(request.rfind(lines[i], 0), 0u) << request;
        // A reverse proxy that routes on host:port needs the port in the Host line.
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"), std::string::npos)
            << request;
        // Nothing compressed is asked for: a server that compresses tags its
        // validators for that form and never answers them with a 304.
        EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos) << request;
    }
}

TEST_F(version_control_test, offline_checks_back_off_to_a_minute_and_return_to_every_second)
{
    // The times at which checks ran, read back from their "check: starting at" lines.
    auto check_times = [&](double until) {
        stderr_capture log(work / "log.txt");
        for (; fake_now < until; fake_now += 0.05) version_control(false);
        std::string lines = log.finish();
        std::vector<double> times;
        for (size_t at = lines.find("check: starting at "); at != std::string::npos;
             at = lines.find("check: starting at ", at + 1)) {
            double started = 0;
            sscanf(lines.c_str() + at, "check: starting at %lf", &started);
            times.push_back(started);
        }
        return times;
    };
    point_at(unused_port());
    std::vector<double> offline = check_times(fake_now + 400.0);
    ASSERT_GE(offline.size(), 9u);
    double wait = 1.0;
    for (size_t i = 1; i < offline.size(); i++, wait = std::min(wait * 2.0, 60.0)) {
        double gap = offline[i] - offline[i - 1];
        EXPECT_GE(gap, 0.8 * wait - 0.06) << "check " << i;
        EXPECT_LE(gap, 1.2 * wait + 0.06) << "check " << i;
    }

    // The server is back: the next due check reaches it, and from then on once a second.
    offer("1.4.2");
    point_at(server->port);
    std::vector<double> online = check_times(fake_now + 80.0);
    ASSERT_GE(online.size(), 10u);
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    for (size_t i = 2; i < online.size(); i++) EXPECT_NEAR(online[i] - online[i - 1], 1.0, 0.06);
}

// A server that answers the record's path with one fixed reply (and every other
// path with 404), counting the requests for the record.
struct fixed_reply_server {
    test_socket listener = no_socket;
    int port = 0;
    std::string reply;
    std::atomic<int> record_requests{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit fixed_reply_server(std::string text) : reply(std::move(text))
    {
        listener = test_listen(16, &port);
        thread = std::thread([this] {
            while (!stop) {
                test_socket connection = test_accept(listener, 50);
                if (connection == no_socket) continue;
                std::string request;
                char buffer[1024];
                int got;
                while (request.find("\r\n\r\n") == std::string::npos && test_wait(connection, false, 2000) &&
                       (got = test_recv(connection, buffer, sizeof buffer)) > 0)
                    request.append(buffer, (size_t)got);
                bool record = request.rfind("GET /api/get_version HTTP/", 0) == 0;
                if (record) record_requests++;
                std::string answer = record ? reply : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                test_send(connection, answer.data(), answer.size());
                test_shutdown_sending(connection);
                test_close(connection);
            }
        });
    }
    ~fixed_reply_server()
    {
        stop = true;
        thread.join();
        test_close(listener);
    }
};

// The server's word paces the checks: after a 503 with Retry-After the next
// request waits that long (spread by a fifth) and the snapshot says until when;
// after a 200 with max-age (its record refused, but the reply current), that long.
TEST_F(version_control_test, the_servers_max_age_and_retry_after_pace_the_checks)
{
    struct paced_case {
        const char* name;
        std::string reply;
        double earliest, latest;  // seconds from the first check to the second
        bool busy;
    };
    const paced_case cases[] = {
        {"503 with Retry-After: 600",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 600\r\nContent-Length: 0\r\n\r\n", 480.0, 720.0, true},
        {"200 with max-age=30",
         "HTTP/1.1 200 OK\r\nCache-Control: max-age=30\r\nContent-Length: 19\r\n\r\n" + version_file("1.0.0"), 30.0,
         30.0, false},
    };
    for (const paced_case& c : cases) {
        SCOPED_TRACE(c.name);
        version_control_reset();
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        fixed_reply_server paced(c.reply);
        point_at(paced.port);
        fake_now += 100.0;
        const double first = fake_now;
        EXPECT_FALSE(version_control(false));
        ASSERT_EQ(paced.record_requests.load(), 1);
        version_snapshot shown;
        version_control_snapshot(&shown);
        if (c.busy) {
            long long now = (long long)time(nullptr);
            EXPECT_GE(shown.server_busy_until, now + (long long)c.earliest - 2);
            EXPECT_LE(shown.server_busy_until, now + (long long)c.latest + 2);
        } else {
            EXPECT_EQ(shown.server_busy_until, 0);
        }
        double second = 0;
        for (fake_now = first; fake_now < first + 800.0 && second == 0; fake_now += 0.25) {
            version_control(false);
            if (paced.record_requests.load() > 1) second = fake_now;
        }
        EXPECT_GE(second - first, c.earliest);
        EXPECT_LE(second - first, c.latest + 0.25);
    }
}

TEST_F(version_control_test, malformed_server_setting_is_logged_and_the_build_setting_used)
{
    // The environment variable, read when no server was set by the program (no worker runs here).
    version_control_set_update_server(nullptr);
    for (const char* bad :
         {"updates..example.com", "::1", "[::1", "127.0.0.1:99999", "127.0.0.256", "127.0.0.1:", " 127.0.0.1"}) {
        setenv("QUORVANE_UPDATE_SERVER", bad, 1);
        stderr_capture log(work / "log.txt");
        check();
        std::string lines = log.finish();
        EXPECT_EQ(count_lines_with(lines, std::string("ignoring malformed QUORVANE_UPDATE_SERVER=\"") + bad), 1)
            << lines;
    }
}

TEST_F(version_control_test, a_server_set_by_the_program_comes_before_the_environment_and_empty_goes_back_to_it)
{
    setenv("QUORVANE_UPDATE_SERVER", "192.0.2.1:81", 1);
    char shown[300];
    version_control_set_update_server("127.0.0.1:8123");
    version_control_update_server(shown, sizeof shown);
    EXPECT_EQ(std::string(shown), "http://127.0.0.1:8123");
    for (const char* back : {"", (const char*)nullptr}) {
        version_control_set_update_server("127.0.0.1:8123");
        version_control_set_update_server(back);
        version_control_update_server(shown, sizeof shown);
        EXPECT_EQ(std::string(shown), "http://192.0.2.1:81");
    }
}

// ---- Server names and IPv6 -------------------------------------------------------------------

TEST_F(version_control_test, server_setting_by_name_reaches_the_reference_server)
{
    offer("1.4.2");
    version_control_set_update_server(("localhost:" + std::to_string(server->port)).c_str());
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    char shown[300];
    version_control_update_server(shown, sizeof shown);
    EXPECT_EQ(std::string(shown), "http://localhost:" + std::to_string(server->port));
}

TEST_F(version_control_test, server_setting_with_an_ipv6_address_reaches_a_server_on_ipv6)
{
#if defined(_WIN32)
    GTEST_SKIP() << "its IPv6 listener is written with POSIX sockets; the POSIX run covers this";
#else
    // The reference server listens on IPv4 only: a one-shot listener on ::1 stands in.
    int listener = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (listener < 0 || bind(listener, (sockaddr*)&address, sizeof address) != 0) {
        if (listener >= 0) close(listener);
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to listen on";
    }
    socklen_t length = sizeof address;
    getsockname(listener, (sockaddr*)&address, &length);
    listen(listener, 2);
    // The record and its signature as one object, as published.
    offer("2.0.1");
    const std::string bodies[] = {read_file(release / "api/get_version.signed")};
    std::string request;
    std::thread one_shot([&] {
        for (const std::string& body : bodies) {
            int connection = accept(listener, nullptr, nullptr);
            char buffer[512];
            ssize_t got;
            std::string received;
            while (received.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(connection, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, (size_t)got);
            if (request.empty()) request = received;
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
            send(connection, reply.data(), reply.size(), 0);
            close(connection);
        }
    });
    std::string setting = "[::1]:" + std::to_string(ntohs(address.sin6_port));
    version_control_set_update_server(setting.c_str());
    EXPECT_TRUE(check());
    one_shot.join();
    close(listener);
    EXPECT_TRUE(same(known_latest(), 2, 0, 1));
    EXPECT_NE(request.find("\r\nHost: " + setting + "\r\n"), std::string::npos) << request;
    char shown[300];
    version_control_update_server(shown, sizeof shown);
    EXPECT_EQ(std::string(shown), "http://" + setting);
#endif
}

TEST_F(version_control_test, server_name_that_does_not_resolve_reads_as_offline_within_the_connect_bound)
{
    offer("1.4.2");
    ASSERT_TRUE(check());
    version_control_set_update_server(("no-such-host.invalid:" + std::to_string(server->port)).c_str());
    stderr_capture log(work / "log.txt");
    auto start = std::chrono::steady_clock::now();
    bool online = check();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string lines = log.finish();
    EXPECT_FALSE(online);
    EXPECT_LT(elapsed, 5.0 + 0.5);  // the connect bound, look-up included
    EXPECT_EQ(count_lines_with(lines, "check: no answer from http://no-such-host.invalid:"), 1) << lines;
    EXPECT_EQ(offline_reason(), "Update server not found: no-such-host.invalid");
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));  // what the last check read stays
}

// ---- Update -----------------------------------------------------------------------------------

TEST_F(version_control_test, update_installs_a_signed_release_and_records_it)
{
    std::string archive = offer("1.4.2");
    ASSERT_TRUE(check());
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_TRUE(same(known_installed(), 1, 4, 2));
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    EXPECT_EQ(read_file("ddata/current_version.json"), "{\"version\":\"1.4.2\"}");  // 19 bytes, no line end
    EXPECT_EQ(read_file("ddata/out.zip"), read_file(release / archive));
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), exe_bytes);
    EXPECT_EQ(read_file("rundata/data/readme.txt"), readme_bytes);
}

// The slowest average a download may keep, as settings.ini or the release
// tool's environment give it: decimal digits (0 turns the bound off) are taken
// as they are; anything else is logged with the value and the default used, so
// a release from a fast server still installs.
TEST_F(version_control_test, a_download_rate_setting_that_is_no_number_is_logged_and_the_default_used)
{
    const struct {
        const char* rate;
        const char* grace;
        const char* logged;  // the log line's start; null: none
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"0", "0", nullptr},
        {"1048576", "86400", nullptr},
        {"12x", "", "min_download_rate \"12x\" is no number from 0 to 1099511627776, using 32768"},
        {"-5", nullptr, "min_download_rate \"-5\" is no number"},
        {"99999999999999999999", nullptr, "min_download_rate \"99999999999999999999\" is no number"},
        {"", " 60", "min_download_rate_grace \" 60\" is no number from 0 to 86400, using 60"},
        {"", "86401", "min_download_rate_grace \"86401\" is no number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate ? c.rate : "(null)") + " / " + (c.grace ? c.grace : "(null)"));
        stderr_capture log(work / "log.txt");
        version_control_set_min_download_rate(c.rate, c.grace);
        std::string lines = log.finish();
        EXPECT_EQ(count_lines_with(lines, "is no number"), c.logged ? 1 : 0) << lines;
        if (c.logged) {
            EXPECT_EQ(count_lines_with(lines, c.logged), 1) << lines;
        }
    }
    std::string archive = offer("1.4.2");
    ASSERT_TRUE(check());
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("ddata/out.zip"), read_file(release / archive));
}

TEST_F(version_control_test, rejected_release_changes_nothing_and_is_deleted)
{
    test_key stranger = make_test_key(keys.path, "stranger");
    struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"tampered", [&] { flip_byte(release / offer("1.4.2"), 60); }, "is not the one the update information names"},
        {"tampered, in the record too",
         [&] {
             std::string archive = offer("1.4.2");
             flip_byte(release / archive, 60);
             write_signed_record(maker, release.path, "1.4.2", archive);
         },
         "does not match the archive"},
        {"wrong key", [&] { offer_archive_signed("1.4.2", "app:Vintrel version:1.4.2", stranger); },
         "not with the trusted key"},
        {"wrong app", [&] { offer_archive_signed("1.4.2", "app:Othrel version:1.4.2", maker); }, "not Vintrel"},
        {"version mismatch", [&] { offer_archive_signed("1.4.2", "app:Vintrel version:1.4.1", maker); },
         "signed for version 1.4.1, expected 1.4.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree("rundata");
        record_installed("1.0.0");
        c.make();
        ASSERT_TRUE(check());
        ASSERT_TRUE(same(known_latest(), 1, 4, 2));
        stderr_capture log(work / "log.txt");
        EXPECT_TRUE(version_control(true));  // the server was online
        std::string lines = log.finish();
        EXPECT_FALSE(version_control_last_update_installed());
        EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
        EXPECT_TRUE(same(known_installed(), 1, 0, 0));
        EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));
        EXPECT_FALSE(path_exists("ddata/out.zip"));
        EXPECT_EQ(count_lines_with(lines, "rejected"), 1) << lines;
        EXPECT_EQ(count_lines_with(lines, c.reason), 1) << lines;
    }
}

TEST_F(version_control_test, failed_download_changes_nothing)
{
    remove((release / offer("1.4.2")).c_str());  // 404
    record_installed("1.0.0");
    ASSERT_TRUE(check());
    EXPECT_TRUE(version_control(true));
    EXPECT_FALSE(version_control_last_update_installed());
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
    EXPECT_TRUE(same(known_installed(), 1, 0, 0));
    EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));

    server.reset();                      // and with the server gone
    EXPECT_TRUE(version_control(true));  // still the last check's verdict
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
}

TEST_F(version_control_test, unpacking_failure_keeps_the_installed_version_and_the_update_offered)
{
    offer("1.4.2");
    record_installed("1.0.0");
    ASSERT_TRUE(check());
    remove_tree("rundata");
    write_file("rundata", "a file where the install directory should be");
    stderr_capture log(work / "log.txt");
    EXPECT_TRUE(version_control(true));
    std::string lines = log.finish();
    EXPECT_FALSE(version_control_last_update_installed());
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
    EXPECT_TRUE(same(known_installed(), 1, 0, 0));
    EXPECT_FALSE(same(known_installed(), known_latest().major, known_latest().minor, known_latest().patch));
    EXPECT_TRUE(path_exists("ddata/out.zip"));  // authentic, kept for the next try
    EXPECT_EQ(count_lines_with(lines, "installed version kept"), 1) << lines;
}

TEST_F(version_control_test, full_disk_while_unpacking_leaves_the_installed_files_as_they_were)
{
    // The new release's second entry is too big for the space left: nothing of
    // the release may reach rundata, not even its first entry.
    publish_release(maker, release.path, "1.4.2",
                    {{"Vintrel.exe", "new program"}, {"data/big.bin", std::string(1 << 20, '\0')}});
    record_installed("1.0.0");
    std::filesystem::create_directories("rundata/data");
    write_file("rundata/Vintrel.exe", "old program");
    write_file("rundata/data/user.cfg", "kept");
    ASSERT_TRUE(check());

// Windows has no file-size limit to stand in for a full disk; ThreadSanitizer
// cannot follow a child forked beside the server's thread that starts the
// hasher's thread (the other builds run this part).
#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
    // The file-size limit stands in for a full disk, in a child process so
    // that the limit ends with it; the server thread keeps serving the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        version_control(true);
        _exit(version_control_last_update_installed() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the update must not report success";
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "old program");
    EXPECT_EQ(read_file("rundata/data/user.cfg"), "kept");
    EXPECT_FALSE(path_exists("rundata/data/big.bin"));
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
    EXPECT_FALSE(path_exists("ddata/staging"));
#endif

    // With room enough the same release goes in whole, next to the user's file.
    fake_now += 2.0;
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "new program");
    EXPECT_EQ(read_file("rundata/data/big.bin").size(), 1u << 20);
    EXPECT_EQ(read_file("rundata/data/user.cfg"), "kept");
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.4.2"));
    EXPECT_FALSE(path_exists("ddata/staging"));
}

}  // namespace

// ---- The signed version record ------------------------------------------------------------------

namespace {

// What a check or an update may change: the kept record, the trust state, the
// installed version, the validators and what is installed.
std::string disk_state()
{
    std::string state;
    for (const char* file :
         {"ddata/version.json", "ddata/version.json.minisig", "ddata/trust", "ddata/current_version.json",
          "ddata/version.validators", "ddata/out.zip", "rundata/Vintrel.exe"})
        state += std::string(file) + "=" + (path_exists(file) ? read_file(file) : "(none)") + "\n";
    return state;
}

version_snapshot shown()
{
    version_snapshot s;
    version_control_snapshot(&s);
    return s;
}

}  // namespace

TEST_F(version_control_test, a_refused_record_changes_nothing_on_disk_and_offers_nothing)
{
    test_key stranger = make_test_key(keys.path, "stranger");
    const long long day = 86400, hour = 3600, now = (long long)time(nullptr);
    record_installed("1.0.0");
    offer("1.4.2");
    ASSERT_TRUE(check());
    ASSERT_FALSE(shown().withheld);
    const std::string before = disk_state();

    publish_settings expired;  // expired an hour and a minute ago: past the allowed clock skew
    expired.now = now - 14 * day - hour - 60;
    struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"unsigned", [&] { offer_unsigned("1.5.0"); }, "Update information not signed"},
        {"signed by another key", [&] { offer("1.5.0", stranger); }, "Update information not signed"},
        {"a flipped byte in the version",
         [&] {
             offer("1.5.0");
             flip_byte(release / "api/get_version", 13);
         },
         "Update information not signed"},
        {"a flipped byte in the size",
         [&] {
             offer("1.5.0");
             std::string record = read_file(release / "api/get_version");
             flip_byte(release / "api/get_version", (long long)record.find("\"size\":") + 8);
         },
         "Update information not signed"},
        {"a flipped byte in the expiry",
         [&] {
             offer("1.5.0");
             std::string record = read_file(release / "api/get_version");
             flip_byte(release / "api/get_version", (long long)record.find("\"expires\":") + 12);
         },
         "Update information not signed"},
        {"no signature file",
         [&] {
             offer("1.5.0");
             remove((release / "api/get_version.minisig").c_str());
         },
         "Update information not signed"},
        {"expired", [&] { offer("1.5.0", maker, expired); }, "Update information expired on "},
        {"rollback below the highest version seen", [&] { offer("1.3.0"); }, "Update information goes back to 1.3.0"},
        {"for another channel",
         [&] {
             publish_settings beta;
             beta.channel = "beta";
             offer("1.5.0", maker, beta);
             std::filesystem::create_directories(release / "api");
             std::filesystem::copy_file(release / "channels/beta/api/get_version", release / "api/get_version");
             std::filesystem::copy_file(release / "channels/beta/api/get_version.minisig",
                                        release / "api/get_version.minisig");
         },
         "Update information is for another channel (beta)"},
        {"over 4 KiB",
         [&] {
             offer("1.5.0");
             write_file(release / "api/get_version", read_file(release / "api/get_version") + std::string(5000, ' '));
         },
         "Update information too large"},
    };
    // Each as the one object, which holds the same pair (a signature that does
    // not match its record; a record alone, which does not split), and as the
    // two files of a site without it.
    for (bool one_object : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (one_object ? ", as one object" : ", as two files"));
            c.make();
            if (one_object)
                rejoin_object();
            else
                drop_object();
            EXPECT_FALSE(check());
            version_snapshot s = shown();
            EXPECT_EQ(std::string(s.offline_reason).rfind(c.reason, 0), 0u) << s.offline_reason;
            EXPECT_TRUE(s.withheld);  // no Update button
            EXPECT_FALSE(same(s.latest, 1, 5, 0));
            EXPECT_EQ(disk_state(), before);
        }
    }

    // At the edge of the clock skew (expired 59 minutes ago) the record still counts;
    // counted from now, not from the start of a table that takes a while under Wine.
    publish_settings edge;
    edge.now = (long long)time(nullptr) - 14 * day - hour + 60;
    offer("1.5.0", maker, edge);
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(known_latest(), 1, 5, 0));
    EXPECT_FALSE(shown().withheld);
}

// ---- One object per check -------------------------------------------------------------------

// The reference server's log lines for requests of path answered with status.
static int served(const std::string& lines, const std::string& path, int status)
{
    int count = 0;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        count += line.find("\"GET " + path + " HTTP/") != std::string::npos &&
                 line.find("\" " + std::to_string(status) + " ") != std::string::npos;
    return count;
}

TEST_F(version_control_test, a_first_check_is_one_request_for_the_record_and_its_signature_as_one_object)
{
    offer("1.4.2");
    stderr_capture log(work / "log.txt");
    ASSERT_TRUE(check());
    std::string lines = log.finish();
    EXPECT_EQ(count_lines_with(lines, "\"GET /"), 1) << lines;
    EXPECT_EQ(served(lines, "/api/get_version.signed", 200), 1) << lines;
    // Kept as the two files, split from the object.
    EXPECT_EQ(read_file("ddata/version.json"), read_file(release / "api/get_version"));
    EXPECT_EQ(read_file("ddata/version.json.minisig"), read_file(release / "api/get_version.minisig"));
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
}

TEST_F(version_control_test, a_site_without_the_one_object_is_asked_for_the_two_files_and_the_next_check_tries_it_again)
{
    offer("1.4.2");
    drop_object();  // published by an older tool
    stderr_capture first(work / "first.txt");
    ASSERT_TRUE(check());
    std::string lines = first.finish();
    EXPECT_EQ(served(lines, "/api/get_version.signed", 404), 1) << lines;
    EXPECT_EQ(served(lines, "/api/get_version", 200), 1) << lines;
    EXPECT_EQ(served(lines, "/api/get_version.minisig", 200), 1) << lines;
    EXPECT_EQ(read_file("ddata/version.json"), read_file(release / "api/get_version"));
    EXPECT_EQ(read_file("ddata/version.json.minisig"), read_file(release / "api/get_version.minisig"));
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));

    // The site is published again with the object: the next check takes it alone.
    offer("1.5.0");
    stderr_capture second(work / "second.txt");
    ASSERT_TRUE(check());
    lines = second.finish();
    EXPECT_EQ(count_lines_with(lines, "\"GET /"), 1) << lines;
    EXPECT_EQ(served(lines, "/api/get_version.signed", 200), 1) << lines;
    EXPECT_TRUE(same(known_latest(), 1, 5, 0));
    EXPECT_EQ(read_file("ddata/version.json"), read_file(release / "api/get_version"));
}

// A cache that keeps the object of 1.4.2 while the origin publishes 1.5.0:
// the launcher reads 1.4.2, its record with its own signature, until the cache
// lets go. Two files held for different times paired 1.4.2's record with
// 1.5.0's signature, which no check can accept.
TEST_F(version_control_test, an_old_object_held_by_a_cache_never_pairs_a_record_with_another_signature)
{
    offer("1.4.2");
    const std::string old_object = read_file(release / "api/get_version.signed");
    const std::string old_record = read_file(release / "api/get_version");
    const std::string old_signature = read_file(release / "api/get_version.minisig");
    offer("1.5.0");
    write_file(release / "api/get_version.signed", old_object);
    ASSERT_TRUE(check()) << offline_reason();
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    EXPECT_EQ(read_file("ddata/version.json"), old_record);
    EXPECT_EQ(read_file("ddata/version.json.minisig"), old_signature);

    // The same moment with two files: 1.4.2's record, 1.5.0's signature.
    drop_object();
    write_file(release / "api/get_version", old_record);
    EXPECT_FALSE(check());
    EXPECT_EQ(offline_reason(), "Update information not signed");
    EXPECT_EQ(read_file("ddata/version.json.minisig"), old_signature);

    offer("1.5.0");
    ASSERT_TRUE(check()) << offline_reason();
    EXPECT_TRUE(same(known_latest(), 1, 5, 0));
    EXPECT_EQ(read_file("ddata/version.json"), read_file(release / "api/get_version"));
    EXPECT_EQ(read_file("ddata/version.json.minisig"), read_file(release / "api/get_version.minisig"));
}

// An object that does not split into a signature's four lines and a record is
// refused as unsigned, and nothing is kept.
TEST_F(version_control_test, an_object_that_does_not_split_is_refused_as_unsigned)
{
    record_installed("1.0.0");
    offer("1.4.2");
    ASSERT_TRUE(check());
    const std::string before = disk_state();
    const std::string signature = read_file(release / "api/get_version.minisig");
    const std::string three_lines = signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1);
    const std::string cases[] = {
        "",                                       // empty
        "untrusted comment: x\n",                 // too short
        three_lines,                              // the signature without its last line, no record
        three_lines + "{\"version\":\"1.5.0\"}",  // ... and a record after it
        std::string(100000, 'x'),                 // no line end at all, and longer than a record and signature
    };
    for (const std::string& object : cases) {
        SCOPED_TRACE(object.substr(0, 40));
        write_file(release / "api/get_version.signed", object);
        EXPECT_FALSE(check());
        EXPECT_EQ(offline_reason(), "Update information not signed");
        EXPECT_TRUE(shown().withheld);
        EXPECT_EQ(disk_state(), before);
    }
}

TEST_F(version_control_test, a_kept_record_is_judged_again_at_every_check_and_update)
{
    // What a check accepted long ago and kept: by now it has expired.
    temp_dir old_site;
    publish_settings long_ago;
    long_ago.now = (long long)time(nullptr) - 30 * 86400;
    publish_release(maker, old_site.path, "1.4.2", release_files(), long_ago);
    record_installed("1.0.0");
    write_file("ddata/version.json", read_file(old_site / "api/get_version"));
    write_file("ddata/version.json.minisig", read_file(old_site / "api/get_version.minisig"));
    server.reset();  // no answer: the kept record is all there is
    EXPECT_FALSE(check());
    EXPECT_TRUE(shown().withheld);
    version_control(true);
    EXPECT_EQ(std::string(shown().failure).rfind("Update information expired on ", 0), 0u) << shown().failure;
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
    EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));
}

TEST_F(version_control_test, mix_and_match_of_record_and_archive_is_refused_before_anything_is_installed)
{
    // The record of one release with the archive of the other, as a cache that
    // holds them for different times hands them out.
    record_installed("0.9.0");
    struct {
        const char* name;
        const char* record_version;
        const char* archive_version;
    } cases[] = {
        {"the 1.0.0 record with the 1.1.0 archive", "1.0.0", "1.1.0"},
        {"the 1.1.0 record with the 1.0.0 archive", "1.1.0", "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir other;
        std::string served_archive = publish_release(maker, other.path, c.archive_version,
                                                     {{"Vintrel.exe", std::string("program ") + c.archive_version}});
        std::string archive = offer(c.record_version);
        write_file(release / archive, read_file(other / served_archive));
        ASSERT_TRUE(check());
        const std::string before = disk_state();
        stderr_capture log(work / "log.txt");
        version_control(true);
        std::string lines = log.finish();
        EXPECT_FALSE(version_control_last_update_installed());
        EXPECT_STREQ(shown().failure, "the download is not the release the update information names");
        EXPECT_EQ(count_lines_with(lines, "rejected"), 1) << lines;
        EXPECT_EQ(disk_state(), before);
        EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));
    }
}

TEST_F(version_control_test, an_archive_longer_than_its_record_says_is_stopped_at_the_size)
{
    record_installed("1.0.0");
    std::string archive = offer("1.4.2");
    const long long size = file_size(release / archive);
    write_file(release / archive, read_file(release / archive) + std::string(1 << 20, 'x'));
    ASSERT_TRUE(check());
    const std::string before = disk_state();
    version_control(true);
    EXPECT_FALSE(version_control_last_update_installed());
    EXPECT_STRNE(shown().failure, "");
    EXPECT_LE(shown().received, size);
    EXPECT_EQ(disk_state(), before);
    EXPECT_FALSE(path_exists("ddata/out.zip.part"));
}

TEST_F(version_control_test, a_rollout_of_zero_is_never_offered_and_of_a_hundred_always)
{
    record_installed("1.0.0");
    publish_settings none;
    none.rollout = 0;
    offer("1.4.2", maker, none);
    ASSERT_TRUE(check());
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    EXPECT_TRUE(shown().withheld);
    publish_settings all;
    all.rollout = 100;
    offer("1.4.2", maker, all);
    ASSERT_TRUE(check());
    EXPECT_FALSE(shown().withheld);
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
}

// An installation identifier whose bucket for version a rollout of percent
// reaches (or does not), found by counting.
static std::vector<unsigned char> installation_id(const std::string& version, int percent, bool reached)
{
    version_record v;
    EXPECT_TRUE(version_parse(version.c_str(), &v));
    std::vector<unsigned char> id(TRUST_ID_BYTES, 0);
    for (int i = 0; i < 65536; i++) {
        id[0] = (unsigned char)i;
        id[1] = (unsigned char)(i >> 8);
        if (rollout_offered(id.data(), v, percent) == reached) return id;
    }
    ADD_FAILURE() << "no identifier found";
    return id;
}

TEST_F(version_control_test, a_staged_rollout_paces_installed_versions_and_never_withholds_from_nothing_installed)
{
    // (installed version file, rollout, bucket reached, offered)
    struct {
        const char* name;
        const char* installed;  // the file's text; null: no file
        int rollout;
        bool reached;
        bool offered;
    } cases[] = {
        {"nothing installed, 10 % not reaching it", nullptr, 10, false, true},
        {"nothing installed, halted at 0 %", nullptr, 0, false, true},
        {"an unreadable version file reads as nothing installed", "{\"version\":", 10, false, true},
        {"1.0.0 installed, 10 % not reaching it", "{\"version\":\"1.0.0\"}", 10, false, false},
        {"1.0.0 installed, 10 % reaching it", "{\"version\":\"1.0.0\"}", 10, true, true},
        {"1.0.0 installed, halted at 0 %", "{\"version\":\"1.0.0\"}", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        version_control_reset();
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        point_at(server->port);
        std::filesystem::remove_all("ddata");
        std::filesystem::remove_all("rundata");
        std::filesystem::create_directories("ddata");
        if (c.installed != nullptr) write_file("ddata/current_version.json", c.installed);
        trust_state trust;
        trust_init(&trust, &maker.public_key);
        std::vector<unsigned char> id = installation_id("1.2.0", c.rollout, c.reached);
        memcpy(trust.id, id.data(), TRUST_ID_BYTES);
        char reason[256];
        ASSERT_TRUE(trust_save("ddata/trust", &trust, reason, sizeof reason)) << reason;
        publish_settings settings;
        settings.rollout = c.rollout;
        offer("1.2.0", maker, settings);

        ASSERT_TRUE(check());
        EXPECT_TRUE(same(known_latest(), 1, 2, 0));
        EXPECT_EQ(shown().withheld, !c.offered);
        EXPECT_EQ(shown().rollout_withheld, !c.offered) << "withheld by the rollout alone";
        EXPECT_EQ(shown().rollout, c.rollout);
        if (c.offered) {
            // What the window's Update button does.
            EXPECT_TRUE(version_control(true));
            EXPECT_TRUE(version_control_last_update_installed()) << shown().failure;
            EXPECT_EQ(read_file("rundata/Vintrel.exe"), exe_bytes);
            ASSERT_TRUE(check());
            EXPECT_TRUE(shown().withheld) << "up to date";
            EXPECT_FALSE(shown().rollout_withheld);
        }
    }
}

// The launcher's own update keeps no installed version file: its version is
// the running program's, so even a launcher that reports 0.0.0 is paced by
// the rollout like any installed version.
TEST_F(version_control_test, the_launchers_own_job_is_always_paced_by_the_rollout)
{
    const update_job_files files = {"ddata/self/version.json",
                                    "ddata/self/version.json.minisig",
                                    "ddata/self/validators",
                                    "ddata/self/trust",
                                    nullptr,
                                    "ddata/self/out.zip",
                                    nullptr,
                                    nullptr,
                                    nullptr};
    std::filesystem::create_directories("ddata/self");
    trust_state trust;
    trust_init(&trust, &maker.public_key);
    std::vector<unsigned char> id = installation_id("1.2.0", 10, false);
    memcpy(trust.id, id.data(), TRUST_ID_BYTES);
    char reason[256];
    ASSERT_TRUE(trust_save(files.trust, &trust, reason, sizeof reason)) << reason;
    publish_settings settings;
    settings.rollout = 10;
    offer("1.2.0", maker, settings);
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port);
    update_job_context job = {};
    job.server = base.c_str();
    job.channel = "stable";
    job.app = "Vintrel";
    job.files = &files;
    job.key = &maker.public_key;
    for (const char* running : {"1.0.0", "0.0.0"}) {
        SCOPED_TRACE(running);
        update_job_status status = {};
        status.total = -1;
        ASSERT_TRUE(version_parse(running, &status.installed));
        ASSERT_EQ(update_job_check(&job, &status), UPDATE_CHECK_ACCEPTED) << status.offline_reason;
        EXPECT_TRUE(status.withheld);
        EXPECT_TRUE(status.rollout_withheld);
        EXPECT_EQ(status.rollout, 10);
    }
}

TEST_F(version_control_test, a_channel_reads_its_own_record_and_installs_its_own_archive)
{
    clear_site();
    publish_release(maker, release.path, "1.4.2", release_files());
    publish_settings beta;
    beta.channel = "beta";
    publish_release(maker, release.path, "2.0.0-beta.1", {{"Vintrel.exe", "beta program"}}, beta);
    ASSERT_TRUE(check());
    EXPECT_TRUE(same(known_latest(), 1, 4, 2));
    version_control_set_channel("beta");
    ASSERT_TRUE(check());
    char text[VERSION_TEXT_BYTES];
    version_format(known_latest(), text, sizeof text);
    EXPECT_STREQ(text, "2.0.0-beta.1");
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "beta program");
    EXPECT_EQ(read_file("ddata/current_version.json"), "{\"version\":\"2.0.0-beta.1\"}");
    version_control_set_channel(nullptr);
}

TEST_F(version_control_test, a_rotated_key_is_learned_and_the_revoked_one_refused)
{
    // The launcher trusts the maker's key A; the maker moves to B and retires A.
    test_key b = make_test_key(keys.path, "b");
    clear_site();
    publish_release(maker, release.path, "1.4.2", release_files());
    ASSERT_TRUE(check());
    char reason[512] = "";
    ASSERT_EQ(release_rotate(&maker.secret, &b.public_key, release.path.c_str(), true, (long long)time(nullptr), reason,
                             sizeof reason),
              0)
        << reason;
    publish_release(b, release.path, "1.5.0", {{"Vintrel.exe", "signed by B"}});
    ASSERT_TRUE(check());
    EXPECT_TRUE(same(known_latest(), 1, 5, 0));
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "signed by B");
    EXPECT_NE(read_file("ddata/trust").find("revoked="), std::string::npos);

    // A later release signed with the retired key A is refused.
    publish_release(maker, release.path, "1.6.0", {{"Vintrel.exe", "signed by A"}});
    EXPECT_FALSE(check());
    EXPECT_STREQ(shown().offline_reason, "Update information not signed");
    EXPECT_TRUE(same(known_latest(), 1, 5, 0));
    EXPECT_TRUE(shown().withheld);
    version_control(true);  // at most 1.5.0 again, the record kept
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "signed by B");
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.5.0"));
}

// A leaked copy of the maker's old key A signs 999.0.0, which the launcher
// checks and records as the highest version seen. The maker rotates to B with
// --revoke-old and publishes 2.0.0 with B: the revocation withdraws the floor
// that A set, and 2.0.0 is taken and installed. The floor that B then sets
// still refuses a lower version. With B learnt before the leak (a rotation
// without --revoke-old earlier), the record that goes back is what makes the
// launcher read the key statements again.
void a_fast_forward_by_a_retired_key_is_withdrawn(version_control_test& t, bool successor_known_before)
{
    test_key b = make_test_key(t.keys.path, "b");
    t.record_installed("1.0.0");
    t.clear_site();
    char reason[512] = "";
    if (successor_known_before) {
        ASSERT_EQ(release_rotate(&t.maker.secret, &b.public_key, t.release.path.c_str(), false,
                                 (long long)time(nullptr), reason, sizeof reason),
                  0)
            << reason;
        publish_release(b, t.release.path, "1.1.0", {{"Vintrel.exe", "1.1.0 signed by B"}});
        ASSERT_TRUE(t.check()) << shown().offline_reason;
        ASSERT_TRUE(same(known_latest(), 1, 1, 0));
    }
    publish_release(t.maker, t.release.path, "999.0.0", {{"Vintrel.exe", "signed by the leaked A"}});
    ASSERT_TRUE(t.check()) << shown().offline_reason;
    ASSERT_TRUE(same(known_latest(), 999, 0, 0));
    ASSERT_NE(read_file("ddata/trust").find("\nhighest=999.0.0\n"), std::string::npos) << read_file("ddata/trust");

    // The maker takes the forged record down, retires A and publishes 2.0.0 with B.
    std::filesystem::remove(t.release / "api/get_version");
    std::filesystem::remove(t.release / "api/get_version.minisig");
    ASSERT_EQ(release_rotate(&t.maker.secret, &b.public_key, t.release.path.c_str(), true, (long long)time(nullptr),
                             reason, sizeof reason),
              0)
        << reason;
    publish_release(b, t.release.path, "2.0.0", {{"Vintrel.exe", "2.0.0 signed by B"}});
    EXPECT_TRUE(t.check()) << shown().offline_reason;
    EXPECT_TRUE(same(known_latest(), 2, 0, 0));
    EXPECT_FALSE(shown().withheld);
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed()) << shown().failure;
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "2.0.0 signed by B");
    const std::string trust = read_file("ddata/trust");
    char b_id[17];
    release_key_id_text(b.public_key.key_id, b_id);
    EXPECT_NE(trust.find("\nhighest=2.0.0\n"), std::string::npos) << trust;
    EXPECT_NE(trust.find(std::string("\nhighest-by=") + b_id + " 2.0.0\n"), std::string::npos) << trust;
    EXPECT_EQ(trust.find("999.0.0"), std::string::npos) << trust;
    EXPECT_NE(trust.find("revoked="), std::string::npos) << trust;

    // B still trusted: the floor it signed refuses what goes back below it.
    std::filesystem::remove(t.release / "api/get_version");
    publish_release(b, t.release.path, "1.9.0", {{"Vintrel.exe", "1.9.0 signed by B"}});
    EXPECT_FALSE(t.check());
    EXPECT_STREQ(shown().offline_reason, "Update information goes back to 1.9.0");
    EXPECT_TRUE(same(known_latest(), 2, 0, 0));
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), "2.0.0 signed by B");
}

TEST_F(version_control_test,
       a_fast_forward_signed_by_a_key_retired_since_is_withdrawn_and_the_new_keys_release_installs)
{
    a_fast_forward_by_a_retired_key_is_withdrawn(*this, false);
}

TEST_F(version_control_test, a_fast_forward_by_a_retired_key_is_withdrawn_when_the_new_key_was_trusted_before)
{
    a_fast_forward_by_a_retired_key_is_withdrawn(*this, true);
}

// ---- The freshness key ----------------------------------------------------------------------

// A site whose maker keeps the release key offline: records published for
// long, a freshness key taught by the release key's statement, and refresh
// signing the statement with the freshness key. The wall clock is faked the
// way the record's own expiry is above: by refreshing as if at another time.
struct freshness_test : version_control_test {
    test_key fresh;
    publish_settings long_lived;

    void SetUp() override
    {
        version_control_test::SetUp();
        fresh = make_test_key(keys.path, "fresh");
        long_lived.expires_in_days = 3650;
    }

    // The release key's statement about key, as `quorvane-release freshness-key` writes it.
    void teach(const test_key& key, bool revoke = false)
    {
        char reason[RELEASE_REASON_BYTES] = "";
        ASSERT_EQ(release_freshness_key(&maker.secret, &key.public_key, release.path.c_str(), revoke,
                                        (long long)time(nullptr), reason, sizeof reason),
                  0)
            << reason;
    }

    // `quorvane-release refresh` as if run at the time at.
    void refresh(const test_key& key, long long at, long long valid_for = 86400)
    {
        refresh_report report = {};
        char reason[RELEASE_REASON_BYTES] = "";
        ASSERT_EQ(release_refresh(&key.secret, release.path.c_str(), at, valid_for, &report, reason, sizeof reason), 0)
            << reason;
    }

    // Publishes the archive the site holds at archive_below again, with other
    // settings, as a maker republishes a release: the same bytes. A zip packed
    // afresh from the same files differs once a second has passed (its times),
    // and publish refuses other contents for a published version.
    void republish(const std::string& version, const std::string& archive_below, const publish_settings& settings)
    {
        const std::string copy = keys / "republished.zip";
        std::filesystem::remove(copy);  // MinGW's copy_file refuses to overwrite, whatever its options say
        std::filesystem::copy_file(release / archive_below, copy);
        publish_zip(maker, release.path, version, copy, settings);
    }

    // A launcher that starts afresh: nothing in ddata, nothing known.
    void start_afresh(const char* channel = nullptr)
    {
        std::filesystem::remove_all("ddata");
        version_control_reset();
        version_control_set_clock(fake_clock);
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        point_at(server->port);
        version_control_set_channel(channel);
    }
};

static std::string utc_day(long long seconds)
{
    char day[UTC_DATE_TEXT_BYTES];
    utc_date_format(seconds, day);
    return day;
}

TEST_F(freshness_test, once_a_freshness_key_is_learnt_the_check_takes_a_record_only_while_a_statement_names_it)
{
    const long long day = 86400, hour = 3600, now = (long long)time(nullptr);
    const std::string not_current = "Update information not confirmed current";
    test_key stranger = make_test_key(keys.path, "stranger");
    publish_settings expired;  // past its own expiry and the clock skew
    expired.now = now - 14 * day - hour - 60;
    publish_settings republished = long_lived;
    republished.rollout = 50;
    publish_settings beta = long_lived;
    beta.channel = "beta";
    struct {
        const char* name;
        std::function<void()> make;
        const char* channel;
        std::string reason;  // "": accepted
    } cases[] = {
        {"a current statement names the record",
         [&] {
             offer("1.4.2", maker, long_lived);
             teach(fresh);
             refresh(fresh, now);
         },
         nullptr, ""},
        {"the record's own expiry passed",
         [&] {
             offer("1.4.2", maker, expired);
             teach(fresh);
             refresh(fresh, now);
         },
         nullptr, "Update information expired on " + utc_day(expired.now + 14 * day)},
        {"the statement expired an hour ago",
         [&] {
             offer("1.4.2", maker, long_lived);
             teach(fresh);
             refresh(fresh, now - day - hour, day);
         },
         nullptr, "Update information expired on " + utc_day(now - hour)},
        {"the statement names the record a republish replaced",
         [&] {
             const std::string archive = offer("1.4.2", maker, long_lived);
             teach(fresh);
             refresh(fresh, now);
             republish("1.4.2", archive, republished);
         },
         nullptr, not_current},
        {"a statement by a key the release key never named",
         [&] {
             offer("1.4.2", maker, long_lived);
             teach(fresh);
             refresh(stranger, now);
         },
         nullptr, not_current},
        {"a statement by a revoked freshness key",
         [&] {
             offer("1.4.2", maker, long_lived);
             teach(fresh);
             teach(fresh, true);
             refresh(fresh, now);
         },
         nullptr, not_current},
        {"a statement naming another channel's record only",
         [&] {
             const std::string archive = offer("1.4.2", maker, long_lived);
             teach(fresh);
             refresh(fresh, now);
             republish("1.4.2", archive, beta);
         },
         "beta", not_current},
        {"no statement once a freshness key is known",
         [&] {
             offer("1.4.2", maker, long_lived);
             teach(fresh);
         },
         nullptr, not_current},
        {"no freshness key: the record's own expiry",
         [&] {
             offer("1.4.2", maker, long_lived);
             refresh(stranger, now - 2 * day);
         },
         nullptr, ""},
        {"no freshness key, the record expired", [&] { offer("1.4.2", maker, expired); }, nullptr,
         "Update information expired on "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh(c.channel);
        c.make();
        bool online = check();
        version_snapshot s = shown();
        if (c.reason.empty()) {
            EXPECT_TRUE(online) << s.offline_reason;
            EXPECT_TRUE(same(s.latest, 1, 4, 2));
            EXPECT_FALSE(s.withheld);  // Update offered
            EXPECT_TRUE(path_exists("ddata/version.json"));
        } else {
            EXPECT_FALSE(online);
            EXPECT_EQ(std::string(s.offline_reason).rfind(c.reason, 0), 0u) << s.offline_reason;
            EXPECT_TRUE(s.withheld);                          // no Update button
            EXPECT_FALSE(path_exists("ddata/version.json"));  // nothing kept
        }
    }
    version_control_set_channel(nullptr);
}

// A stolen freshness key: it keeps the maker's old record alive, but no record,
// archive or key statement signed with it offers a release; once the release
// key revokes it, it keeps nothing alive, and another freshness key takes over.
TEST_F(freshness_test, a_stolen_freshness_key_keeps_an_old_record_alive_until_revoked_and_never_offers_a_release)
{
    const long long day = 86400, hour = 3600, now = (long long)time(nullptr);
    offer("1.4.2", maker, long_lived);
    teach(fresh);
    refresh(fresh, now - day - 6 * hour, day);  // the maker's last refresh ended six hours ago
    EXPECT_FALSE(check());
    EXPECT_EQ(offline_reason(), "Update information expired on " + utc_day(now - 6 * hour));

    // The thief refreshes: 1.4.2 is current again (five hours left, asked for at every check).
    refresh(fresh, now - 19 * hour, day);
    EXPECT_TRUE(check()) << offline_reason();
    EXPECT_TRUE(same(shown().latest, 1, 4, 2));
    const std::string kept = read_file("ddata/version.json");

    // It cannot offer 1.5.0: a record and archive signed with it, named by its
    // statement, and a key statement of its own teaching the thief's key.
    const std::string site_copy = keys / "site";
    std::filesystem::copy(release.path, site_copy, std::filesystem::copy_options::recursive);
    test_key thief = make_test_key(keys.path, "thief");
    for (const test_key* signer : {&fresh, &thief}) {
        SCOPED_TRACE(signer == &fresh ? "signed with the freshness key" : "signed with a key it taught");
        // Each signer packs its own 1.5.0 (made in another second, the zip's
        // times differ, and publish keeps a published version's contents).
        std::filesystem::remove(release / "releases/Vintrel-1.5.0.zip");
        std::filesystem::remove(release / "releases/Vintrel-1.5.0.zip.chunks");
        publish_release(*signer, release.path, "1.5.0", release_files(), long_lived);
        char reason[RELEASE_REASON_BYTES] = "";
        ASSERT_EQ(
            release_rotate(&fresh.secret, &thief.public_key, release.path.c_str(), false, now, reason, sizeof reason),
            0)
            << reason;
        refresh(fresh, now - 19 * hour, day);
        EXPECT_FALSE(check());
        EXPECT_EQ(offline_reason(), "Update information not signed");
        EXPECT_FALSE(same(shown().latest, 1, 5, 0));
        EXPECT_TRUE(shown().withheld);
        EXPECT_EQ(read_file("ddata/version.json"), kept);
        EXPECT_EQ(read_file("ddata/trust").find(thief.public_line), std::string::npos);
    }

    // The maker revokes it; the thief's next statement keeps nothing alive.
    clear_site();
    for (const auto& entry : std::filesystem::directory_iterator(site_copy))
        std::filesystem::copy(entry.path(), release / entry.path().filename().string(),
                              std::filesystem::copy_options::recursive);
    teach(fresh, true);
    refresh(fresh, now - 19 * hour, day);
    EXPECT_FALSE(check());
    EXPECT_EQ(offline_reason(), "Update information not confirmed current");
    EXPECT_TRUE(shown().withheld);

    // A new freshness key, taught by the release key, takes over.
    test_key second = make_test_key(keys.path, "second");
    teach(second);
    refresh(second, now);
    EXPECT_TRUE(check()) << offline_reason();
    EXPECT_TRUE(same(shown().latest, 1, 4, 2));
    EXPECT_FALSE(shown().withheld);
}
