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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "release_fixtures.h"
#include "release_signing.h"
#include "test_net.h"
#include "test_support.h"
#include "versionControl.h"

namespace {

// ---- Fixture ------------------------------------------------------------------------------

double fake_now = 1000.0;
double fake_clock() { return fake_now; }

const std::string exe_bytes = std::string("MZ\x90\0\x03 Vintrel build\r\n\r\n", 22) + std::string(3000, 'x');
const std::string readme_bytes = "sample data\n";

bool same(const version_record& a, int major, int minor, int patch) {
    return a.major == major && a.minor == minor && a.patch == patch;
}

std::string version_file(const std::string& version) { return "{\"version\":\"" + version + "\"}"; }

struct version_control_test : ::testing::Test {
    temp_dir work;    // the launcher's working directory
    temp_dir release; // what the update server serves
    temp_dir keys;
    std::unique_ptr<scoped_chdir> in_work;
    test_key maker;
    std::unique_ptr<test_server> server;

    void SetUp() override {
        in_work = std::make_unique<scoped_chdir>(work.path);
        version_control_reset();
        version_control_set_clock(fake_clock);
        fake_now += 100.0; // past any check of an earlier test
        latest_version = {0, 0, 0};
        installed_version = {0, 0, 0};
        maker = make_test_key(keys.path, "maker");
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        server = std::make_unique<test_server>(release.path);
        point_at(server->port);
    }

    void TearDown() override {
        version_control_set_update_server(nullptr);
        unsetenv("QUORVANE_UPDATE_SERVER");
    }

    void point_at(int port) { version_control_set_update_server(("127.0.0.1:" + std::to_string(port)).c_str()); }

    // The server offers version (version.json) and an unsigned release archive.
    void offer_unsigned(const std::string& version) {
        write_file(release / "version.json", version_file(version));
        make_zip(release / "release.zip", {{"Vintrel.exe", exe_bytes}, {"data/readme.txt", readme_bytes}});
    }

    void offer_signed(const std::string& version, const std::string& trusted_comment, const test_key& key) {
        offer_unsigned(version);
        char reason[RELEASE_REASON_BYTES];
        ASSERT_TRUE(release_sign_archive_with_comment(&key.secret, trusted_comment.c_str(),
                                                      (release / "release.zip").c_str(), reason, sizeof reason))
            << reason;
    }

    void offer(const std::string& version) { offer_signed(version, "app:Vintrel version:" + version, maker); }

    // What an earlier installation left in ddata.
    void record_installed(const std::string& version) {
        std::filesystem::create_directories("ddata");
        write_file("ddata/current_version.json", version_file(version));
    }

    // A check that is due, however long the back-off after an unreachable server.
    bool check() {
        fake_now += 61.0;
        return version_control(false);
    }

    // Why the last check got no answer, as the Version tab shows it.
    static std::string offline_reason() {
        version_snapshot shown;
        version_control_snapshot(&shown);
        return shown.offline_reason;
    }
};

// ---- Version files ------------------------------------------------------------------------

TEST(read_version_file, reads_the_written_form_json_spacing_and_never_wraps) {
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
        {"{\"version\":\"4294967298.0.0\"}", 0, 0, 0}, // out of range: unreadable, not 2.0.0
        {"{\"version\":\"2147483648.0.0\"}", 0, 0, 0},
        {"{\"version\":\"1.99999999999999999999.0\"}", 0, 0, 0},
        {"{\"version\":\"1.2.3.4\"}", 0, 0, 0},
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

TEST(read_version_file, null_record_is_logged_and_the_caller_goes_on) {
    temp_dir dir;
    write_file(dir / "v.json", version_file("1.2.3"));
    stderr_capture log(dir / "log.txt");
    read_version_file((dir / "v.json").c_str(), nullptr);
    std::string lines = log.finish();
    EXPECT_EQ(count_lines_with(lines, "passed null pointer, just don't"), 1) << lines;
}

// ---- Check ----------------------------------------------------------------------------------

TEST_F(version_control_test, first_check_reads_both_records_and_later_checks_reread_the_installed_one) {
    offer("1.4.2");
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    EXPECT_TRUE(same(installed_version, 0, 0, 0)); // fresh installation
    EXPECT_EQ(read_file("ddata/version.json"), version_file("1.4.2"));
    EXPECT_TRUE(is_directory("rundata"));

    record_installed("1.3.0");
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(installed_version, 1, 3, 0));
}

TEST_F(version_control_test, second_call_within_the_second_does_no_network_or_file_work) {
    offer("1.4.2");
    ASSERT_TRUE(check());
    remove_tree("ddata");
    remove_tree("rundata");
    offer("9.9.9");
    server.reset(); // a check now could not even connect

    fake_now += 0.5;
    stderr_capture log(work / "log.txt");
    EXPECT_TRUE(version_control(false)); // the first call's result
    std::string lines = log.finish();
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    EXPECT_FALSE(path_exists("ddata"));
    EXPECT_FALSE(path_exists("rundata"));
    EXPECT_EQ(lines, "");

    fake_now += 0.6; // more than a second after the first check started
    EXPECT_FALSE(version_control(false));
    EXPECT_TRUE(path_exists("ddata"));
}

TEST_F(version_control_test, unreachable_server_keeps_the_latest_version_and_rereads_the_installed_one) {
    offer("1.4.2");
    ASSERT_TRUE(check());
    point_at(unused_port());
    record_installed("1.0.0");
    stderr_capture log(work / "log.txt");
    EXPECT_FALSE(check());
    std::string lines = log.finish();
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    EXPECT_TRUE(same(installed_version, 1, 0, 0));
    EXPECT_EQ(count_lines_with(lines, "check: no answer from http://127.0.0.1:"), 1) << lines;
    EXPECT_EQ(offline_reason(), "Could not connect to 127.0.0.1");
    EXPECT_FALSE(check()); // and again a second later
}

TEST_F(version_control_test, error_status_is_no_answer_and_keeps_the_previous_version_file) {
    offer("1.4.2");
    ASSERT_TRUE(check());
    remove((release / "version.json").c_str()); // the server now answers 404
    latest_version = {0, 0, 0};
    EXPECT_FALSE(check()); // reached, but a 404 says nothing about the version
    EXPECT_EQ(offline_reason(), "Update server answered 404 Not Found");
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    EXPECT_EQ(read_file("ddata/version.json"), version_file("1.4.2"));
    offer("1.4.2");
    EXPECT_TRUE(check());
    EXPECT_EQ(offline_reason(), "");
}

TEST_F(version_control_test, server_setting_port_goes_to_the_connection_and_the_host_line) {
    // A one-shot listener that records the request and answers 404.
    int port = 0;
    test_socket listener = test_listen(1, &port);
    ASSERT_NE(listener, no_socket);
    std::string request;
    std::thread one_shot([&] {
        test_socket connection = test_accept(listener, 10000);
        char buffer[512];
        int got;
        while (request.find("\r\n\r\n") == std::string::npos && (got = test_recv(connection, buffer, sizeof buffer)) > 0)
            request.append(buffer, (size_t)got);
        const char reply[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        test_send(connection, reply, sizeof reply - 1);
        test_close(connection);
    });
    point_at(port);
    EXPECT_FALSE(check());
    one_shot.join();
    test_close(listener);
    // A reverse proxy that routes on host:port needs the port in the Host line.
    EXPECT_EQ(request.rfind("GET /api/get_version HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos) << request;
}

TEST_F(version_control_test, offline_checks_back_off_to_a_minute_and_return_to_every_second) {
    // The times at which checks ran, read back from their "try connection" lines.
    auto check_times = [&](double until) {
        stderr_capture log(work / "log.txt");
        for (; fake_now < until; fake_now += 0.05) version_control(false);
        std::string lines = log.finish();
        std::vector<double> times;
        for (size_t at = lines.find("try connection "); at != std::string::npos;
             at = lines.find("try connection ", at + 1)) {
            double next = 0, started = 0;
            sscanf(lines.c_str() + at, "try connection %lf %lf", &next, &started);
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
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    for (size_t i = 2; i < online.size(); i++) EXPECT_NEAR(online[i] - online[i - 1], 1.0, 0.06);
}

TEST_F(version_control_test, malformed_server_setting_is_logged_and_the_build_setting_used) {
    // The environment variable, read when no server was set by the program (no worker runs here).
    version_control_set_update_server(nullptr);
    for (const char* bad : {"updates..example.com", "::1", "[::1", "127.0.0.1:99999", "127.0.0.256", "127.0.0.1:",
                            " 127.0.0.1"}) {
        setenv("QUORVANE_UPDATE_SERVER", bad, 1);
        stderr_capture log(work / "log.txt");
        check();
        std::string lines = log.finish();
        EXPECT_EQ(count_lines_with(lines, std::string("ignoring malformed QUORVANE_UPDATE_SERVER=\"") + bad), 1)
            << lines;
    }
}

TEST_F(version_control_test, a_server_set_by_the_program_comes_before_the_environment_and_empty_goes_back_to_it) {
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

TEST_F(version_control_test, server_setting_by_name_reaches_the_reference_server) {
    offer("1.4.2");
    version_control_set_update_server(("localhost:" + std::to_string(server->port)).c_str());
    EXPECT_TRUE(check());
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    char shown[300];
    version_control_update_server(shown, sizeof shown);
    EXPECT_EQ(std::string(shown), "http://localhost:" + std::to_string(server->port));
}

TEST_F(version_control_test, server_setting_with_an_ipv6_address_reaches_a_server_on_ipv6) {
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
    listen(listener, 1);
    std::string request;
    std::thread one_shot([&] {
        int connection = accept(listener, nullptr, nullptr);
        char buffer[512];
        ssize_t got;
        while (request.find("\r\n\r\n") == std::string::npos && (got = recv(connection, buffer, sizeof buffer, 0)) > 0)
            request.append(buffer, (size_t)got);
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + version_file("2.0.1");
        send(connection, reply.data(), reply.size(), 0);
        close(connection);
    });
    std::string setting = "[::1]:" + std::to_string(ntohs(address.sin6_port));
    version_control_set_update_server(setting.c_str());
    EXPECT_TRUE(check());
    one_shot.join();
    close(listener);
    EXPECT_TRUE(same(latest_version, 2, 0, 1));
    EXPECT_NE(request.find("\r\nHost: " + setting + "\r\n"), std::string::npos) << request;
    char shown[300];
    version_control_update_server(shown, sizeof shown);
    EXPECT_EQ(std::string(shown), "http://" + setting);
#endif
}

TEST_F(version_control_test, server_name_that_does_not_resolve_reads_as_offline_within_the_connect_bound) {
    offer("1.4.2");
    ASSERT_TRUE(check());
    version_control_set_update_server(("no-such-host.invalid:" + std::to_string(server->port)).c_str());
    stderr_capture log(work / "log.txt");
    auto start = std::chrono::steady_clock::now();
    bool online = check();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string lines = log.finish();
    EXPECT_FALSE(online);
    EXPECT_LT(elapsed, 5.0 + 0.5); // the connect bound, look-up included
    EXPECT_EQ(count_lines_with(lines, "check: no answer from http://no-such-host.invalid:"), 1) << lines;
    EXPECT_EQ(offline_reason(), "Update server not found: no-such-host.invalid");
    EXPECT_TRUE(same(latest_version, 1, 4, 2)); // what the last check read stays
}

// ---- Update -----------------------------------------------------------------------------------

TEST_F(version_control_test, update_installs_a_signed_release_and_records_it) {
    offer("1.4.2");
    ASSERT_TRUE(check());
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_TRUE(same(installed_version, 1, 4, 2));
    EXPECT_TRUE(same(latest_version, 1, 4, 2));
    EXPECT_EQ(read_file("ddata/current_version.json"), "{\"version\":\"1.4.2\"}"); // 19 bytes, no line end
    EXPECT_EQ(read_file("ddata/out.zip"), read_file(release / "release.zip"));
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), exe_bytes);
    EXPECT_EQ(read_file("rundata/data/readme.txt"), readme_bytes);
}

TEST_F(version_control_test, rejected_release_changes_nothing_and_is_deleted) {
    test_key stranger = make_test_key(keys.path, "stranger");
    struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"unsigned", [&] { offer_unsigned("1.4.2"); }, "no signature"},
        {"tampered", [&] { offer("1.4.2"); flip_byte(release / "release.zip", 60); },
         "does not match the archive"},
        {"wrong key", [&] { offer_signed("1.4.2", "app:Vintrel version:1.4.2", stranger); }, "not with the trusted key"},
        {"wrong app", [&] { offer_signed("1.4.2", "app:Othrel version:1.4.2", maker); }, "not Vintrel"},
        {"version mismatch", [&] { offer_signed("1.4.2", "app:Vintrel version:1.4.1", maker); },
         "signed for version 1.4.1, expected 1.4.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree("rundata");
        record_installed("1.0.0");
        c.make();
        ASSERT_TRUE(check());
        ASSERT_TRUE(same(latest_version, 1, 4, 2));
        stderr_capture log(work / "log.txt");
        EXPECT_TRUE(version_control(true)); // the server was online
        std::string lines = log.finish();
        EXPECT_FALSE(version_control_last_update_installed());
        EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
        EXPECT_TRUE(same(installed_version, 1, 0, 0));
        EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));
        EXPECT_FALSE(path_exists("ddata/out.zip"));
        EXPECT_EQ(count_lines_with(lines, "rejected"), 1) << lines;
        EXPECT_EQ(count_lines_with(lines, c.reason), 1) << lines;
    }
}

TEST_F(version_control_test, failed_download_changes_nothing) {
    offer("1.4.2");
    remove((release / "release.zip").c_str()); // 404
    record_installed("1.0.0");
    ASSERT_TRUE(check());
    EXPECT_TRUE(version_control(true));
    EXPECT_FALSE(version_control_last_update_installed());
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
    EXPECT_TRUE(same(installed_version, 1, 0, 0));
    EXPECT_FALSE(path_exists("rundata/Vintrel.exe"));

    server.reset(); // and with the server gone
    EXPECT_TRUE(version_control(true)); // still the last check's verdict
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
}

TEST_F(version_control_test, unpacking_failure_keeps_the_installed_version_and_the_update_offered) {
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
    EXPECT_TRUE(same(installed_version, 1, 0, 0));
    EXPECT_FALSE(same(installed_version, latest_version.major, latest_version.minor, latest_version.patch));
    EXPECT_TRUE(path_exists("ddata/out.zip")); // authentic, kept for the next try
    EXPECT_EQ(count_lines_with(lines, "installed version kept"), 1) << lines;
}

TEST_F(version_control_test, full_disk_while_unpacking_leaves_the_installed_files_as_they_were) {
    // The new release's second entry is too big for the space left: nothing of
    // the release may reach rundata, not even its first entry.
    write_file(release / "version.json", version_file("1.4.2"));
    make_zip(release / "release.zip", {{"Vintrel.exe", "new program"}, {"data/big.bin", std::string(1 << 20, '\0')}});
    char reason[RELEASE_REASON_BYTES];
    ASSERT_TRUE(release_sign_archive_with_comment(&maker.secret, "app:Vintrel version:1.4.2",
                                                  (release / "release.zip").c_str(), reason, sizeof reason))
        << reason;
    record_installed("1.0.0");
    std::filesystem::create_directories("rundata/data");
    write_file("rundata/Vintrel.exe", "old program");
    write_file("rundata/data/user.cfg", "kept");
    ASSERT_TRUE(check());

#if !defined(_WIN32) // Windows has no file-size limit to stand in for a full disk.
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

} // namespace
