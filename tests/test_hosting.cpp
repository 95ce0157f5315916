// Hosting a release anywhere: the release tool's check, update and fetch
// against real servers on loopback, as a maker hosts and a user reaches them.
// HTTPS with a test CA (trusted through QUORVANE_CA_BUNDLE) and certificates
// that are wrong in one way each; the redirects that hosts and CDNs send;
// replies in chunks or compressed; error statuses and the Host header; the
// validators of the version check; proxies with and without a login; and
// Varnish in front of nginx across a publish. The servers and the shipped
// deploy/ configurations are in tests/hosting/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosting_servers.h"
#include "release_fixtures.h"
#include "test_support.h"
#include "utc_time.h"

namespace {

const std::string tool = QUORVANE_RELEASE_TOOL;
const std::string dev_key = QUORVANE_DEV_SECRET_KEY;
const std::string vintrel_142 = "Vintrel 1.4.2 " + std::string(3000, 'v');

std::string url(const std::string& scheme, const std::string& host, int port, const std::string& base = "")
{
    return scheme + "://" + host + ":" + std::to_string(port) + base;
}

std::string at(int port)
{
    return std::to_string(port);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The head of the reply to one plain GET, as any cache between a server and
// the launchers sees it.
std::string reply_head(int port, const std::string& path)
{
    test_socket connection = test_connect(port);
    if (connection == no_socket) return "";
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + at(port) + "\r\nConnection: close\r\n\r\n";
    test_send(connection, request.data(), request.size());
    std::string reply;
    char buffer[4096];
    int got = 0;
    while (test_wait(connection, false, 5000) && (got = test_recv(connection, buffer, sizeof buffer)) > 0)
        reply.append(buffer, (size_t)got);
    test_close(connection);
    return reply.substr(0, reply.find("\r\n\r\n") + 2);  // each line with its end
}

// What a user sees of a check that reached the server.
void expect_online(const hosting_tool_run& run, const std::string& version = "1.4.2")
{
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(contains(run.out, ": online")) << run.text();
    EXPECT_TRUE(contains(run.out, "latest version: " + version)) << run.text();
}

// ... and of one that did not: check exits 1 and names the reason (every part given).
void expect_offline(const hosting_tool_run& run, const std::vector<std::string>& reason)
{
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_FALSE(contains(run.out, ": online")) << run.text();
    for (const auto& part : reason) EXPECT_TRUE(contains(run.out, part)) << "wanted \"" << part << "\"\n" << run.text();
}

struct hosting_test : ::testing::Test {
    temp_dir dir;
    std::string release = dir / "release";
    std::unique_ptr<hosting_pki> pki;
    std::unique_ptr<hosting_nginx> nginx;

    // The signed record the site offers now.
    std::string published_record() { return read_file(release + "/api/get_version"); }

    void SetUp() override
    {
        for (const char* program : {"nginx", "openssl"})
            if (hosting_find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        hosting_publish(release, dev_key, "1.4.2", vintrel_142);
        pki = std::make_unique<hosting_pki>(dir / "pki");
        nginx = std::make_unique<hosting_nginx>(dir.path, *pki, release);
    }

    // The release tool in the launcher directory dir/NAME.
    hosting_tool_run tool_in(const std::string& name, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment)
    {
        return hosting_run_tool(tool, dir / name, arguments, environment);
    }

    // One check or update of the update server at server_url, trusting the test CA.
    hosting_tool_run run(const std::string& name, const std::string& command, const std::string& server_url,
                         std::vector<std::string> environment = {})
    {
        environment.push_back("QUORVANE_UPDATE_SERVER=" + server_url);
        environment.push_back("QUORVANE_CA_BUNDLE=" + pki->ca);
        return tool_in(name, {command}, environment);
    }

    void expect_installed(const std::string& name, const std::string& version = "1.4.2",
                          const std::string& program = vintrel_142)
    {
        std::string client = dir / name;
        EXPECT_EQ(read_file(client + "/ddata/current_version.json"), "{\"version\":\"" + version + "\"}");
        std::string installed = read_file(client + "/rundata/Vintrel.exe");
        EXPECT_TRUE(installed == program) << "rundata/Vintrel.exe holds " << installed.size() << " bytes starting \""
                                          << installed.substr(0, 20) << "\"";
        EXPECT_EQ(read_file(client + "/rundata/data/readme.txt"), "Vintrel " + version + "\n");
    }

    // The access log's lines for requests to port that contain every needle.
    size_t requests(int port, std::vector<std::string> needles)
    {
        needles.insert(needles.begin(), at(port) + " ");
        size_t count = 0;
        for (const auto& line : nginx->log_lines(needles)) count += line.rfind(at(port) + " ", 0) == 0;
        return count;
    }
};

#define SKIP_WITHOUT_SIGNING_KEY()                                                                                     \
    if (dev_key.empty()) GTEST_SKIP() << "this build trusts only a maker's key; no release can be signed here"

// ---- TLS -------------------------------------------------------------------------------------------

using hosting_tls = hosting_test;

TEST_F(hosting_tls, check_and_update_over_https_trust_the_private_ca_of_QUORVANE_CA_BUNDLE)
{
    SKIP_WITHOUT_SIGNING_KEY();
    // The shipped HTTPS site, by name and by address (the certificate names both).
    expect_online(run("by-address", "check", url("https", "127.0.0.1", nginx->https)));
    hosting_tool_run update = run("launcher", "update", url("https", "localhost", nginx->https));
    expect_online(update);
    EXPECT_TRUE(contains(update.out, "update: installed")) << update.text();
    expect_installed("launcher");
    EXPECT_TRUE(read_file(dir / "launcher/ddata/out.zip") == read_file(release + "/api/get_file"))
        << "ddata/out.zip is not the archive served";
    EXPECT_EQ(requests(nginx->https, {"200 GET /api/get_version.signed host=localhost:" + at(nginx->https)}), 1u);
    EXPECT_EQ(requests(nginx->https, {"200 GET /releases/Vintrel-1.4.2.zip"}), 1u);
}

TEST_F(hosting_tls, shipped_http_server_sends_launchers_to_https_and_the_update_follows)
{
    SKIP_WITHOUT_SIGNING_KEY();
    hosting_tool_run update = run("launcher", "update", url("http", "localhost", nginx->https_redirect));
    expect_online(update);
    expect_installed("launcher");
    EXPECT_EQ(requests(nginx->https_redirect, {"301 GET /api/get_version.signed "}), 1u);
    EXPECT_EQ(requests(nginx->https_redirect, {"301 GET /releases/Vintrel-1.4.2.zip"}), 1u);
    EXPECT_EQ(requests(nginx->https, {"200 GET /releases/Vintrel-1.4.2.zip"}), 1u);
}

struct tls_refusal {
    const char* name;
    int hosting_nginx::*port;
    const char* host;
    const char* bundle;  // "ca", "other-ca" or "" for none (the system's roots)
    std::vector<std::string> reason;
};

void PrintTo(const tls_refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

struct hosting_tls_refusal : hosting_test, ::testing::WithParamInterface<tls_refusal> {};

// Each server's certificate is wrong in one way: the check refuses it with its
// reason and the request never goes out over that connection.
TEST_P(hosting_tls_refusal, check_refuses_the_server_with_its_reason)
{
    const tls_refusal& refusal = GetParam();
    int port = (*nginx).*refusal.port;
    std::vector<std::string> environment = {"QUORVANE_UPDATE_SERVER=" + url("https", refusal.host, port)};
    if (std::string(refusal.bundle) == "ca") environment.push_back("QUORVANE_CA_BUNDLE=" + pki->ca);
    if (std::string(refusal.bundle) == "other-ca") environment.push_back("QUORVANE_CA_BUNDLE=" + pki->other_ca);
    hosting_tool_run check = tool_in("launcher", {"check"}, environment);
    expect_offline(check, refusal.reason);
    EXPECT_EQ(requests(port, {}), 0u) << nginx->access_log();
    EXPECT_FALSE(path_exists(dir / "launcher/ddata/version.json"));
}

INSTANTIATE_TEST_SUITE_P(
    hosting, hosting_tls_refusal,
    ::testing::Values(
        tls_refusal{
            "issuer_not_in_the_bundle", &hosting_nginx::untrusted, "localhost", "ca", {"not trusted", "localhost"}},
        tls_refusal{"self_signed", &hosting_nginx::self_signed, "localhost", "ca", {"not trusted", "localhost"}},
        tls_refusal{
            "test_ca_with_the_system_roots", &hosting_nginx::https, "localhost", "", {"not trusted", "localhost"}},
        tls_refusal{
            "bundle_replaces_the_roots", &hosting_nginx::https, "localhost", "other-ca", {"not trusted", "localhost"}},
        tls_refusal{"wrong_name", &hosting_nginx::wrong_name, "localhost", "ca", {"another host", "localhost"}},
        tls_refusal{
            "wrong_name_by_address", &hosting_nginx::wrong_name, "127.0.0.1", "ca", {"another host", "127.0.0.1"}},
        tls_refusal{"expired", &hosting_nginx::expired, "localhost", "ca", {"expired", "localhost"}},
        // No reason of its own is promised for a server stuck at TLS 1.1: only that it is refused.
        tls_refusal{"tls_1_1_only", &hosting_nginx::old_tls, "localhost", "ca", {}}),
    [](const ::testing::TestParamInfo<tls_refusal>& info) { return std::string(info.param.name); });

// ---- Redirects ---------------------------------------------------------------------------------------

struct redirect_case {
    const char* name;
    const char* scheme;  // of the lab server asked first
    const char* base;    // path in front of /api/get_version
};

void PrintTo(const redirect_case& redirect, std::ostream* out)
{
    *out << redirect.name;
}

struct hosting_redirect : hosting_test, ::testing::WithParamInterface<redirect_case> {
    int first_port() { return std::string(GetParam().scheme) == "https" ? nginx->lab_tls : nginx->lab; }
};

TEST_P(hosting_redirect, check_follows_it_to_the_record)
{
    const redirect_case& redirect = GetParam();
    hosting_tool_run check = run("launcher", "check", url(redirect.scheme, "localhost", first_port(), redirect.base));
    expect_online(check);
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json"), published_record());
    EXPECT_EQ(nginx->log_lines({" 200 GET /api/get_version.signed "}).size(), 1u) << nginx->access_log();
}

std::string hops(int count)
{
    std::string base;
    for (int i = 0; i < count; i++) base += "/hop";
    return base;
}

const std::string five_hops = hops(5), six_hops = hops(6);

INSTANTIATE_TEST_SUITE_P(
    hosting, hosting_redirect,
    ::testing::Values(redirect_case{"http_301", "http", "/r301"}, redirect_case{"http_302", "http", "/r302"},
                      redirect_case{"http_303", "http", "/r303"}, redirect_case{"http_307", "http", "/r307"},
                      redirect_case{"http_308", "http", "/r308"}, redirect_case{"https_301", "https", "/r301"},
                      redirect_case{"https_302", "https", "/r302"}, redirect_case{"https_303", "https", "/r303"},
                      redirect_case{"https_307", "https", "/r307"}, redirect_case{"https_308", "https", "/r308"},
                      redirect_case{"five_hops", "http", five_hops.c_str()},
                      redirect_case{"https_five_hops", "https", five_hops.c_str()},
                      redirect_case{"http_to_https", "http", "/to-https"}),
    [](const ::testing::TestParamInfo<redirect_case>& info) { return std::string(info.param.name); });

TEST_F(hosting_test, redirect_to_another_host_carries_that_host_and_its_port)
{
    expect_online(run("launcher", "check", url("http", "127.0.0.1", nginx->lab, "/to-localhost")));
    EXPECT_EQ(requests(nginx->lab, {"302 GET /to-localhost/api/get_version.signed host=127.0.0.1:" + at(nginx->lab)}),
              1u);
    EXPECT_EQ(requests(nginx->lab, {"200 GET /api/get_version.signed host=localhost:" + at(nginx->lab)}), 1u)
        << nginx->access_log();
}

TEST_F(hosting_test, a_sixth_redirect_and_a_loop_are_refused_after_five)
{
    for (const std::string& base : {six_hops, std::string("/loop")}) {
        hosting_tool_run check = run("launcher" + base, "check", url("http", "127.0.0.1", nginx->lab, base));
        expect_offline(check, {"too often"});
    }
    // The first request and five redirects followed; the sixth target is never asked.
    EXPECT_EQ(requests(nginx->lab, {"302 GET /hop"}), 6u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->lab, {"302 GET /loop/api/get_version"}), 6u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->lab, {"GET /api/get_version "}), 0u) << nginx->access_log();
}

TEST_F(hosting_test, redirect_from_https_to_http_is_refused_before_the_http_server_is_asked)
{
    hosting_tool_run check = run("launcher", "check", url("https", "localhost", nginx->lab_tls, "/to-http"));
    expect_offline(check, {"https to http"});
    EXPECT_EQ(requests(nginx->lab_tls, {"301 GET /to-http/api/get_version"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->lab, {}), 0u) << nginx->access_log();

    // fetch: the same refusal, and the file it would write is left as it was.
    write_file(dir / "out.json", "before");
    hosting_tool_run fetch = tool_in(
        "fetcher", {"fetch", url("https", "localhost", nginx->lab_tls, "/to-http/api/get_version"), dir / "out.json"},
        {"QUORVANE_CA_BUNDLE=" + pki->ca});
    EXPECT_EQ(fetch.status, 1) << fetch.text();
    EXPECT_TRUE(contains(fetch.err, "quorvane-release: ")) << fetch.text();
    EXPECT_TRUE(contains(fetch.err, "https to http")) << fetch.text();
    EXPECT_EQ(read_file(dir / "out.json"), "before");
}

// A server cannot make the launcher read its own disk.
TEST_F(hosting_test, redirect_to_a_local_file_is_refused)
{
    expect_offline(run("launcher", "check", url("http", "127.0.0.1", nginx->lab, "/to-file")), {});
    EXPECT_FALSE(path_exists(dir / "launcher/ddata/version.json"));
    write_file(dir / "out.json", "before");
    hosting_tool_run fetch = tool_in(
        "fetcher", {"fetch", url("http", "127.0.0.1", nginx->lab, "/to-file/api/get_version"), dir / "out.json"}, {});
    EXPECT_EQ(fetch.status, 1) << fetch.text();
    EXPECT_EQ(read_file(dir / "out.json"), "before");
}

// A maker keeps the record on their server and the archive in a bucket or CDN,
// behind a redirect to another host, over either scheme.
TEST_F(hosting_test, archive_behind_a_redirect_to_another_host_installs)
{
    SKIP_WITHOUT_SIGNING_KEY();
    std::filesystem::create_directories(release + "/bucket");
    std::filesystem::copy_file(release + "/api/get_file", release + "/bucket/vintrel-release.zip");
    for (const std::string scheme : {"http", "https"}) {
        int port = scheme == "https" ? nginx->lab_tls : nginx->lab;
        // The redirect's target is a TRACE line, which the tool keeps only when asked.
        hosting_tool_run update =
            run(scheme, "update", url(scheme, "127.0.0.1", port, "/bucket-site"), {"QUORVANE_LOG_LEVEL=trace"});
        expect_online(update);
        EXPECT_TRUE(contains(update.out, "update: installed")) << update.text();
        expect_installed(scheme);
        // The log names where the archive was sent.
        EXPECT_TRUE(contains(update.err, scheme + "://localhost:" + at(port) + "/bucket/vintrel-release.zip?"))
            << update.text();
        EXPECT_EQ(requests(port, {"302 GET /bucket-site/releases/Vintrel-1.4.2.zip"}), 1u) << nginx->access_log();
        EXPECT_EQ(requests(port, {"200 GET /bucket/vintrel-release.zip?X-Amz-Expires=300&X-Amz-Signature=5e1f "
                                  "host=localhost:" +
                                  at(port)}),
                  1u)
            << nginx->access_log();
    }
}

// ---- Encodings -------------------------------------------------------------------------------------

// The record and its signature as one object, in chunks: what is kept is the
// record and the signature as published.
TEST_F(hosting_test, version_record_in_chunks_is_stored_as_published)
{
    if (hosting_find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    hosting_scripted_server scripted(dir.path, release);
    expect_online(run("launcher", "check", url("http", "127.0.0.1", scripted.port, "/chunked")));
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json"), published_record());
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json.minisig"), read_file(release + "/api/get_version.minisig"));
    EXPECT_EQ(count_lines_with(read_file(dir / "scripted-server.log"), "chunked /chunked/api/"), 1);
}

struct hosting_encoding : hosting_test, ::testing::WithParamInterface<const char*> {};

// The check asks for nothing compressed: a record is under 4 KiB, and a server
// that compresses tags its validators for the compressed form, which Apache
// then never answers with a 304. A server that compresses all the same (the
// scripted one whatever was asked; nginx's "gzip_static always" with only the
// .gz on its disk) sends bytes that are not what the maker signed: refused as
// unsigned, nothing kept, and the log says why.
TEST_P(hosting_encoding, version_record_compressed_unasked_is_refused_and_nothing_kept)
{
    std::string framing = GetParam();
    std::string server;
    std::unique_ptr<hosting_scripted_server> scripted;
    if (framing == "gzip-static") {
        // A site without the one object: the record itself is what comes compressed.
        std::filesystem::create_directories(release + "/gzip-static");
        write_file(release + "/gzip-static/version.json", published_record());
        ASSERT_EQ(run_command("gzip -n '" + release + "/gzip-static/version.json'"), 0);
        ASSERT_FALSE(path_exists(release + "/gzip-static/version.json"));
        server = url("http", "127.0.0.1", nginx->lab, "/gzip-static");
    } else {
        if (hosting_find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
        scripted = std::make_unique<hosting_scripted_server>(dir.path, release);
        server = url("http", "127.0.0.1", scripted->port, "/" + framing);
    }
    hosting_tool_run check = run("launcher", "check", server);
    expect_offline(check, {"Update information not signed"});
    EXPECT_TRUE(contains(check.err, "came compressed")) << check.text();
    EXPECT_FALSE(path_exists(dir / "launcher/ddata/version.json"));
    EXPECT_FALSE(path_exists(dir / "launcher/ddata/version.json.minisig"));
}

INSTANTIATE_TEST_SUITE_P(hosting, hosting_encoding, ::testing::Values("gzip-static", "gzip", "deflate", "chunked-gzip"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

TEST_F(hosting_test, archive_in_chunks_installs)
{
    SKIP_WITHOUT_SIGNING_KEY();
    if (hosting_find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    hosting_scripted_server scripted(dir.path, release);
    hosting_tool_run update = run("launcher", "update", url("http", "127.0.0.1", scripted.port, "/chunked"));
    expect_online(update);
    EXPECT_TRUE(contains(update.out, "update: installed")) << update.text();
    expect_installed("launcher");
    EXPECT_TRUE(read_file(dir / "launcher/ddata/out.zip") == read_file(release + "/api/get_file"))
        << "ddata/out.zip is not the archive served";
}

TEST_F(hosting_test, body_shorter_than_its_length_fails_and_changes_nothing)
{
    if (hosting_find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    hosting_scripted_server scripted(dir.path, release);
    write_file(dir / "out.zip", "before");
    hosting_tool_run fetch = tool_in(
        "fetcher", {"fetch", url("http", "127.0.0.1", scripted.port, "/short/api/get_file"), dir / "out.zip"}, {});
    EXPECT_EQ(fetch.status, 1) << fetch.text();
    EXPECT_TRUE(contains(fetch.err, "quorvane-release: ")) << fetch.text();
    EXPECT_EQ(read_file(dir / "out.zip"), "before");
    EXPECT_FALSE(path_exists(dir / "out.zip.part"));

    hosting_tool_run check = run("launcher", "check", url("http", "127.0.0.1", scripted.port, "/short"));
    expect_offline(check, {});
    EXPECT_FALSE(path_exists(dir / "launcher/ddata/version.json"));
}

// ---- Status and the Host header ----------------------------------------------------------------------

struct hosting_status : hosting_test, ::testing::WithParamInterface<const char*> {};

// Only a 200 is an answer: any other status is offline, with the status in the reason.
TEST_P(hosting_status, is_not_online_and_changes_nothing)
{
    std::string status = GetParam();
    hosting_tool_run check = run("launcher", "check", url("http", "127.0.0.1", nginx->lab, "/s" + status));
    expect_offline(check, {status});
    if (status == "404") expect_offline(check, {"Update server answered 404 Not Found"});
    EXPECT_FALSE(path_exists(dir / "launcher/ddata/version.json"));

    write_file(dir / "out.zip", "before");
    hosting_tool_run fetch =
        tool_in("fetcher",
                {"fetch", url("http", "127.0.0.1", nginx->lab, "/s" + status + "/api/get_file"), dir / "out.zip"}, {});
    EXPECT_EQ(fetch.status, 1) << fetch.text();
    EXPECT_TRUE(contains(fetch.err, "quorvane-release: ")) << fetch.text();
    EXPECT_TRUE(contains(fetch.err, status)) << fetch.text();
    EXPECT_EQ(read_file(dir / "out.zip"), "before");
    // The check asks for the one object; a 404 (or a bucket's 403) sends it on to
    // the record, as on a site published before the object; then the fetch.
    const size_t asked = status == "404" || status == "403" ? 3u : 2u;
    EXPECT_EQ(requests(nginx->lab, {status + " GET /s" + status + "/api/"}), asked) << nginx->access_log();
}

INSTANTIATE_TEST_SUITE_P(hosting, hosting_status, ::testing::Values("400", "403", "404", "500", "503"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return "status_" + std::string(info.param);
                         });

TEST_F(hosting_test, release_directory_without_a_record_is_a_404_of_the_shipped_site)
{
    std::filesystem::remove(release + "/api/get_version");
    std::filesystem::remove(release + "/api/get_version.signed");
    expect_offline(run("launcher", "check", url("http", "127.0.0.1", nginx->http)),
                   {"Update server answered 404 Not Found"});
}

// A reverse proxy or virtual host that routes on host:port needs the port.
TEST_F(hosting_test, host_header_carries_the_port)
{
    expect_online(run("plain", "check", url("http", "127.0.0.1", nginx->lab)));
    expect_online(run("tls", "check", url("https", "localhost", nginx->lab_tls)));
    EXPECT_EQ(requests(nginx->lab, {"200 GET /api/get_version.signed host=127.0.0.1:" + at(nginx->lab) + " "}), 1u)
        << nginx->access_log();
    EXPECT_EQ(requests(nginx->lab_tls, {"200 GET /api/get_version.signed host=localhost:" + at(nginx->lab_tls) + " "}),
              1u)
        << nginx->access_log();
}

// The older forms of the setting, a host and a port without a scheme, mean http://.
TEST_F(hosting_test, older_server_forms_mean_http)
{
    std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    if (nginx->ipv6) hosts.push_back("[::1]");
    for (const auto& host : hosts) {
        std::string form = host + ":" + at(nginx->lab);
        expect_online(run("launcher-" + host, "check", form));
        EXPECT_EQ(requests(nginx->lab, {"200 GET /api/get_version.signed host=" + form + " "}), 1u)
            << nginx->access_log();
    }
}

// ---- Validators --------------------------------------------------------------------------------------

// Every path carries validators. The version record and its signature may be
// reused by the launcher for the site's max-age (60 s as shipped), never by a
// shared cache without asking (they are fetched apart and must not be paired
// across a publish); the archives never change and may be kept a year;
// api/get_file changes in place and, like the 404 of a release directory
// that is being filled, makes every cache ask the origin first.
TEST_F(hosting_test, shipped_site_sends_validators_and_no_cache_on_both_paths)
{
    const std::pair<const char*, const char*> paths[] = {
        {"/api/get_version", "max-age=60, s-maxage=0"},
        {"/api/get_version.minisig", "max-age=60, s-maxage=0"},
        {"/api/get_version.signed", "max-age=60, s-maxage=10"},
        {"/api/get_file", "no-cache"},
        {"/releases/Vintrel-1.4.2.zip", "public, max-age=31536000, immutable"},
    };
    for (const auto& path : paths) {
        std::string head = reply_head(nginx->http, path.first);
        EXPECT_TRUE(contains(head, " 200 OK\r\n")) << head;
        EXPECT_TRUE(contains(head, "\r\nETag: \"")) << head;
        EXPECT_TRUE(contains(head, "\r\nLast-Modified: ")) << head;
        EXPECT_TRUE(contains(head, "\r\nCache-Control: " + std::string(path.second) + "\r\n")) << head;
        EXPECT_EQ(count_lines_with(head, "Cache-Control:"), 1) << head;
    }
    // The launcher's own releases, below launcher/ of the same site.
    std::filesystem::create_directories(release + "/launcher/api");
    std::filesystem::copy_file(release + "/api/get_version.signed", release + "/launcher/api/get_version.signed");
    std::string head = reply_head(nginx->http, "/launcher/api/get_version.signed");
    EXPECT_TRUE(contains(head, " 200 OK\r\n")) << head;
    EXPECT_TRUE(contains(head, "\r\nETag: \"")) << head;
    std::filesystem::remove(release + "/api/get_version");
    head = reply_head(nginx->http, "/api/get_version");
    EXPECT_TRUE(contains(head, " 404 Not Found\r\n")) << head;
    EXPECT_TRUE(contains(head, "\r\nCache-Control: no-cache\r\n")) << head;
    EXPECT_EQ(count_lines_with(head, "Cache-Control:"), 1) << head;
}

// The shipped site sends validators; the next check sends them back, a 304
// keeps the record, and a publish is seen at once.
TEST_F(hosting_test, version_checks_revalidate_and_a_304_keeps_the_record)
{
    hosting_publish(release, dev_key, "1.4.2", vintrel_142, (long long)time(nullptr) - 120);
    std::string server = url("http", "127.0.0.1", nginx->http);
    expect_online(run("launcher", "check", server));
    expect_online(run("launcher", "check", server));
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json"), published_record());
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_version.signed ", "inm=[]"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"304 GET /api/get_version.signed ", "inm=[\""}), 1u) << nginx->access_log();

    hosting_publish(release, dev_key, "1.5.0", "Vintrel 1.5.0");
    expect_online(run("launcher", "check", server), "1.5.0");
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json"), published_record());
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_version.signed ", "inm=[\""}), 1u) << nginx->access_log();
}

// A site published before the one object: each check asks for it (404) and
// then for the record, with the validators of the record, which answers 304;
// once the site is published with the object, the check takes it alone, and
// its own validators go back to it.
TEST_F(hosting_test, on_a_site_without_the_object_the_records_validators_go_to_the_record)
{
    SKIP_WITHOUT_SIGNING_KEY();
    hosting_publish(release, dev_key, "1.4.2", vintrel_142, (long long)time(nullptr) - 120);
    std::filesystem::remove(release + "/api/get_version.signed");
    std::string server = url("http", "127.0.0.1", nginx->http);
    expect_online(run("launcher", "check", server));
    expect_online(run("launcher", "check", server));
    EXPECT_EQ(requests(nginx->http, {"404 GET /api/get_version.signed ", "inm=[]"}), 2u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_version ", "inm=[]"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"304 GET /api/get_version ", "inm=[\""}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_version.minisig "}), 1u) << nginx->access_log();

    hosting_publish(release, dev_key, "1.4.2", vintrel_142);  // a new record of the same release, with the object
    expect_online(run("launcher", "check", server));
    expect_online(run("launcher", "check", server));
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_version.signed ", "inm=[]"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"304 GET /api/get_version.signed ", "inm=[\""}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"GET /api/get_version "}), 2u) << nginx->access_log();
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json"), published_record());
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json.minisig"), read_file(release + "/api/get_version.minisig"));
}

// ---- Republishing -----------------------------------------------------------------------------------------

// publish with the tool, as a maker runs it.
hosting_tool_run publish_tool(const std::string& work, const std::string& source, const std::string& site,
                              const char* version, int rollout)
{
    return hosting_run_tool(tool, work,
                            {"publish", dev_key, source, version, site, "--rollout", std::to_string(rollout)}, {});
}

// nginx's validators are the modification time in whole seconds and the size:
// a record republished within the second with another rollout (the same
// size) must still change them, or the next check gets a 304 and keeps the
// old record. Tried until the two publishes fall within one second of the clock.
TEST_F(hosting_test, a_record_republished_within_the_same_second_is_seen_by_the_next_check)
{
    SKIP_WITHOUT_SIGNING_KEY();
    const std::string source = dir / "source";
    std::filesystem::create_directories(source + "/data");
    write_file(source + "/Vintrel.exe", "Vintrel 1.5.0");
    write_file(source + "/data/readme.txt", "Vintrel 1.5.0\n");
    const std::string server = url("http", "127.0.0.1", nginx->http);
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string client = "launcher" + std::to_string(attempt);
        // Start early in a second of the clock.
        auto now = std::chrono::system_clock::now().time_since_epoch();
        std::this_thread::sleep_for(std::chrono::seconds(1) -
                                    (now - std::chrono::duration_cast<std::chrono::seconds>(now)));
        hosting_tool_run published = publish_tool(dir.path, source, release, "1.5.0", 10);
        ASSERT_EQ(published.status, 0) << published.text();
        expect_online(run(client, "check", server), "1.5.0");
        const std::string first = published_record();
        published = publish_tool(dir.path, source, release, "1.5.0", 90);
        ASSERT_EQ(published.status, 0) << published.text();
        const std::string second = published_record();
        // Both records say when they were published, in whole seconds.
        const size_t at = first.find("\"published\":");
        same_second = at != std::string::npos && second.compare(at, 34, first, at, 34) == 0;
        ASSERT_TRUE(contains(first, "\"rollout\":10")) << first;
        ASSERT_TRUE(contains(second, "\"rollout\":90")) << second;
        ASSERT_EQ(first.size(), second.size()) << "the same size, as nginx's validators see it";
        expect_online(run(client, "check", server), "1.5.0");
        EXPECT_EQ(read_file(dir / client + "/ddata/version.json"), second) << "the 90 % record, not the 10 % one";
    }
    EXPECT_TRUE(same_second) << "no try fell within one second";
}

// A reader of the record and its signature apart (a site without the one
// object) that checks while the maker republishes again and again never
// pairs a record with another's signature for good: it never says "not signed".
TEST_F(hosting_test, checks_of_the_two_files_while_publish_runs_in_a_loop_never_find_them_unsigned)
{
    SKIP_WITHOUT_SIGNING_KEY();
    const std::string server = url("http", "127.0.0.1", nginx->lab, "/two-files");
    std::atomic<bool> stop{false};
    std::atomic<int> publishes{0};
    test_key key;
    char reason[512] = "";
    ASSERT_TRUE(release_read_secret_key_file(dev_key.c_str(), &key.secret, reason, sizeof reason)) << reason;
    const std::string source = dir / "source.zip";
    make_zip(source, {{"Vintrel.exe", "Vintrel 1.5.0"}, {"data/readme.txt", "Vintrel 1.5.0\n"}});
    std::thread publisher([&] {
        for (int round = 0; !stop.load(); round++) {
            publish_settings settings;
            settings.rollout = 10 + round % 90;  // a new record each time, mostly of the same size
            publish_zip(key, release, "1.5.0", source, settings);
            publishes++;
        }
    });
    int checks = 0, unsigned_seen = 0, asked_again = 0;
    std::string failures;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        hosting_tool_run checked = run("launcher", "check", server);
        checks++;
        asked_again += contains(checked.err, "do not match; asking again");
        if (checked.status != 0 || contains(checked.out, "not signed")) {
            unsigned_seen++;
            if (failures.size() < 4000) failures += checked.text();
        }
    }
    stop = true;
    publisher.join();
    printf("%d checks during %d publishes; %d of them asked for the pair again\n", checks, publishes.load(),
           asked_again);
    EXPECT_EQ(unsigned_seen, 0) << "of " << checks << " checks during " << publishes.load() << " publishes\n"
                                << failures;
    EXPECT_GT(publishes.load(), checks) << "a publish between most checks";
    EXPECT_EQ(requests(nginx->lab, {"404 GET /two-files/api/get_version.signed "}), (size_t)checks)
        << "every check read the two files";
}

// ---- The freshness key from cron ----------------------------------------------------------------------

// A maker whose release key stays offline: a record published for ten years,
// a freshness key, and refresh from cron on the web server. The check takes
// the record while a statement names it, refuses it as expired once the
// statement has ended (here after two seconds), and takes it again after
// cron's next refresh; while the kept statement is far from its expiry a
// check costs the record's request alone, and the statement itself is asked
// for with its validators.
TEST_F(hosting_test, freshness_key_from_cron_keeps_a_ten_year_record_current_and_lets_it_end_between_refreshes)
{
    SKIP_WITHOUT_SIGNING_KEY();
    const std::string maker = dir / "maker";
    std::filesystem::create_directories(maker);
    std::filesystem::copy_file(release + "/releases/Vintrel-1.4.2.zip", maker + "/source.zip");
    auto tool_ok = [&](const std::vector<std::string>& arguments) {
        hosting_tool_run done = tool_in("maker", arguments, {});
        EXPECT_EQ(done.status, 0) << done.text();
    };
    tool_ok({"publish", dev_key, maker + "/source.zip", "1.4.2", release, "--expires-in", "3650"});
    tool_ok({"keygen", maker + "/freshness.pub", maker + "/freshness.key"});
    tool_ok({"freshness-key", dev_key, maker + "/freshness.pub", release});
    const long long refreshed = (long long)time(nullptr);
    tool_ok({"refresh", maker + "/freshness.key", release, "--valid-for-seconds", "2"});
    const std::string server = url("http", "127.0.0.1", nginx->http);
    expect_online(run("launcher", "check", server));
    EXPECT_NE(read_file(dir / "launcher/ddata/trust").find("freshness=RW"), std::string::npos);

    // Cron has not run since: the statement ends, and with it the record's currency.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t((time_t)refreshed + 4));
    char day[UTC_DATE_TEXT_BYTES];
    utc_date_format(refreshed + 3, day);
    expect_offline(run("launcher", "check", server), {std::string("Update information expired on ") + day});

    tool_ok({"refresh", maker + "/freshness.key", release});  // cron's next run: a day's validity
    expect_online(run("launcher", "check", server));
    expect_online(run("launcher", "check", server));
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_freshness.signed ", "inm=[]"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"304 GET /api/get_freshness.signed ", "inm=[\""}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_freshness.signed ", "inm=[\""}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"GET /api/get_freshness.signed "}), 3u) << nginx->access_log();  // not the last
    EXPECT_EQ(requests(nginx->http, {"304 GET /api/get_version.signed "}), 3u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"GET /api/get_keys "}), 2u)
        << nginx->access_log();                                                     // a new record, a new statement
    EXPECT_EQ(read_file(dir / "launcher/ddata/version.json"), published_record());  // never changed by refresh
}

// ---- Proxies ---------------------------------------------------------------------------------------------

struct proxy_case {
    const char* name;
    hosting_proxy::kind_t kind;
    bool login;               // the proxy wants one
    const char* credentials;  // in the proxy URL: "" none, else user:password
    const char* scheme;       // of the update server
    bool online;
    std::vector<std::string> reason;  // when not online
};

void PrintTo(const proxy_case& proxy, std::ostream* out)
{
    *out << proxy.name;
}

struct hosting_proxied : hosting_test, ::testing::WithParamInterface<proxy_case> {};

TEST_P(hosting_proxied, check_goes_through_the_proxy)
{
    const proxy_case& c = GetParam();
    const char* program = c.kind == hosting_proxy::squid ? "squid" : "tinyproxy";
    if (hosting_find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
    hosting_proxy proxy(dir / "proxy", c.kind, c.login ? "vintrel" : "", c.login ? "s3cret" : "");
    bool https = std::string(c.scheme) == "https";
    int port = https ? nginx->https : nginx->http;
    std::string host = https ? "localhost" : "127.0.0.1";
    std::string variable = https ? "https_proxy=" : "http_proxy=";
    hosting_tool_run check = run("launcher", "check", url(c.scheme, host, port), {variable + proxy.url(c.credentials)});
    std::string target = host + ":" + at(port);
    if (c.online) {
        expect_online(check);
        EXPECT_TRUE(proxy.logged((https ? "CONNECT " : "GET http://") + target)) << proxy.log();
        // Plain HTTP passes through the proxy's hands (its Via header); HTTPS through a tunnel.
        EXPECT_EQ(requests(port, {"200 GET /api/get_version.signed ", https ? "via=[]" : program}), 1u)
            << nginx->access_log();
    } else {
        expect_offline(check, c.reason);
        EXPECT_EQ(requests(port, {}), 0u) << nginx->access_log();
    }
}

const bool online = true, offline = false;
const std::vector<std::string> needs_login = {"Proxy needs a login"};
const std::vector<std::string> refused_login = {"Proxy refused the login"};
// tinyproxy 1.11 answers a wrong password with "401 Unauthorized" and a
// WWW-Authenticate header, as if it were the web server, where HTTP wants a
// 407: a client cannot tell that from the server's own 401, so there only
// "not online" is promised. squid answers with the 407.
const std::vector<std::string> tinyproxy_wrong_password = {};

INSTANTIATE_TEST_SUITE_P(
    hosting, hosting_proxied,
    ::testing::Values(
        proxy_case{"tinyproxy_http", hosting_proxy::tinyproxy, false, "", "http", online, {}},
        proxy_case{"tinyproxy_https", hosting_proxy::tinyproxy, false, "", "https", online, {}},
        proxy_case{"tinyproxy_login_http", hosting_proxy::tinyproxy, true, "vintrel:s3cret", "http", online, {}},
        proxy_case{"tinyproxy_login_https", hosting_proxy::tinyproxy, true, "vintrel:s3cret", "https", online, {}},
        proxy_case{"tinyproxy_no_login_http", hosting_proxy::tinyproxy, true, "", "http", offline, needs_login},
        proxy_case{"tinyproxy_no_login_https", hosting_proxy::tinyproxy, true, "", "https", offline, needs_login},
        proxy_case{"tinyproxy_wrong_password_http", hosting_proxy::tinyproxy, true, "vintrel:wrong", "http", offline,
                   tinyproxy_wrong_password},
        proxy_case{"tinyproxy_wrong_password_https", hosting_proxy::tinyproxy, true, "vintrel:wrong", "https", offline,
                   tinyproxy_wrong_password},
        proxy_case{"squid_login_http", hosting_proxy::squid, true, "vintrel:s3cret", "http", online, {}},
        proxy_case{"squid_login_https", hosting_proxy::squid, true, "vintrel:s3cret", "https", online, {}},
        proxy_case{"squid_no_login_http", hosting_proxy::squid, true, "", "http", offline, needs_login},
        proxy_case{"squid_no_login_https", hosting_proxy::squid, true, "", "https", offline, needs_login},
        proxy_case{"squid_wrong_password_http", hosting_proxy::squid, true, "vintrel:wrong", "http", offline,
                   refused_login},
        proxy_case{"squid_wrong_password_https", hosting_proxy::squid, true, "vintrel:wrong", "https", offline,
                   refused_login}),
    [](const ::testing::TestParamInfo<proxy_case>& info) { return std::string(info.param.name); });

// The archive comes through the proxy too: forwarded over http, tunnelled over https.
TEST_F(hosting_test, update_through_a_proxy_with_a_login_installs)
{
    SKIP_WITHOUT_SIGNING_KEY();
    if (hosting_find_program("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
    hosting_proxy proxy(dir / "proxy", hosting_proxy::tinyproxy, "vintrel", "s3cret");
    std::string login = proxy.url("vintrel:s3cret");
    hosting_tool_run plain = run("plain", "update", url("http", "127.0.0.1", nginx->http), {"http_proxy=" + login});
    expect_online(plain);
    expect_installed("plain");
    EXPECT_EQ(requests(nginx->http, {"200 GET /releases/Vintrel-1.4.2.zip", "tinyproxy"}), 1u) << nginx->access_log();
    hosting_tool_run tls = run("tls", "update", url("https", "localhost", nginx->https), {"https_proxy=" + login});
    expect_online(tls);
    expect_installed("tls");
    EXPECT_TRUE(proxy.logged("CONNECT localhost:" + at(nginx->https))) << proxy.log();
    EXPECT_EQ(requests(nginx->https, {"200 GET /releases/Vintrel-1.4.2.zip"}), 1u) << nginx->access_log();
}

TEST_F(hosting_test, all_proxy_is_used_and_no_proxy_bypasses_it)
{
    if (hosting_find_program("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
    hosting_proxy proxy(dir / "proxy", hosting_proxy::tinyproxy);
    std::string plain = url("http", "127.0.0.1", nginx->http), tls = url("https", "localhost", nginx->https);

    expect_online(run("all", "check", plain, {"all_proxy=" + proxy.url()}));
    EXPECT_TRUE(proxy.logged("GET http://127.0.0.1:" + at(nginx->http))) << proxy.log();

    for (const std::string& server : {plain, tls}) {
        expect_online(run(server == plain ? "bypass-http" : "bypass-https", "check", server,
                          {"http_proxy=" + proxy.url(), "https_proxy=" + proxy.url(), "all_proxy=" + proxy.url(),
                           "no_proxy=127.0.0.1,localhost"}));
    }
    // The one check through the proxy: one request, for the record and its signature as one object.
    EXPECT_EQ(count_lines_with(proxy.log(), "GET http://127.0.0.1:" + at(nginx->http)), 1) << proxy.log();
    EXPECT_EQ(count_lines_with(proxy.log(), "CONNECT localhost:"), 0) << proxy.log();
    EXPECT_EQ(requests(nginx->http, {"200 GET /api/get_version.signed ", "via=[]"}), 1u) << nginx->access_log();

    // A proxy that is not there: every check fails, except those no_proxy exempts.
    std::string gone = "http://127.0.0.1:" + at(unused_port());
    expect_offline(run("gone", "check", plain, {"http_proxy=" + gone}), {});
    expect_online(run("gone", "check", plain, {"http_proxy=" + gone, "no_proxy=127.0.0.1"}));
}

// ---- Varnish in front of nginx --------------------------------------------------------------------------

// Two launchers behind the shipped Varnish configuration, with the shipped
// nginx site as its origin, across a publish of 1.1.0 after 1.0.0.
TEST_F(hosting_test, varnish_keeps_the_record_for_its_edge_time_and_the_archive_for_good)
{
    SKIP_WITHOUT_SIGNING_KEY();
    if (hosting_find_program("varnishd").empty()) GTEST_SKIP() << "varnishd is not installed";
    // nginx's validators are made of the file's modification time (in whole
    // seconds) and size; a release of the same size published within the same
    // second as the one before would look unchanged to every cache. Real
    // publishes are minutes apart; here the first one is dated back.
    // A site of its own, starting at 1.0.0: publish refuses to go below the 1.4.2 of the others.
    for (const auto& entry : std::filesystem::directory_iterator(release)) std::filesystem::remove_all(entry.path());
    hosting_publish(release, dev_key, "1.0.0", "Vintrel 1.0.0 " + std::string(3000, 'a'),
                    (long long)time(nullptr) - 120);
    hosting_varnish varnish(dir / "varnish", nginx->http);
    std::string edge = url("http", "127.0.0.1", varnish.port);
    const auto edge_started = std::chrono::steady_clock::now();

    hosting_tool_run first = run("first", "update", edge);
    expect_online(first, "1.0.0");
    expect_installed("first", "1.0.0", "Vintrel 1.0.0 " + std::string(3000, 'a'));

    const std::string vintrel_110 = "Vintrel 1.1.0 " + std::string(3000, 'b');
    hosting_publish(release, dev_key, "1.1.0", vintrel_110);
    // The edge keeps the record 10 s of its own (and serves its copy once more
    // while it fetches the new one): until then the launcher is told of 1.0.0,
    // a whole and signed record, and from then on of 1.1.0.
    hosting_tool_run check = run("first", "check", edge);
    expect_online(check, "1.0.0");
    const auto published = std::chrono::steady_clock::now();
    while (!contains(check.out, "latest version: 1.1.0") &&
           std::chrono::steady_clock::now() - published < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        check = run("first", "check", edge);
    }
    expect_online(check, "1.1.0");
    EXPECT_GE(std::chrono::steady_clock::now() - published, std::chrono::seconds(8));
    hosting_tool_run update = run("first", "update", edge);
    expect_online(update, "1.1.0");
    EXPECT_TRUE(contains(update.out, "update: installed")) << update.text();
    expect_installed("first", "1.1.0", vintrel_110);
    EXPECT_TRUE(read_file(dir / "first/ddata/out.zip") == read_file(release + "/api/get_file"))
        << "ddata/out.zip is not the archive served";

    // The second launcher's archive is the cache's copy: an archive never
    // changes once published, so the origin is not even asked.
    hosting_tool_run second = run("second", "update", edge);
    expect_online(second, "1.1.0");
    expect_installed("second", "1.1.0", vintrel_110);
    EXPECT_TRUE(read_file(dir / "second/ddata/out.zip") == read_file(release + "/api/get_file"))
        << "ddata/out.zip is not the archive served";
    // The origin sent the archive twice, 1.0.0 and 1.1.0, and nothing more of them.
    EXPECT_EQ(requests(nginx->http, {"200 GET /releases/Vintrel-1.0.0.zip"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"200 GET /releases/Vintrel-1.1.0.zip"}), 1u) << nginx->access_log();
    EXPECT_EQ(requests(nginx->http, {"GET /releases/Vintrel-1.1.0.zip"}), 1u) << nginx->access_log();
    // The launchers hear the origin's pacing through the cache.
    std::string head = reply_head(varnish.port, "/api/get_version");
    EXPECT_TRUE(contains(head, "\r\nCache-Control: max-age=60, s-maxage=0\r\n")) << head;

    // The launchers polled the edge many times (every half second while they
    // waited for 1.1.0); the origin was asked for the record once per 10 s of
    // the edge's, however many launchers asked.
    expect_online(run("second", "check", edge), "1.1.0");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - edge_started).count();
    EXPECT_LE(requests(nginx->http, {"GET /api/get_version.signed "}), 2 + (size_t)(elapsed / 10))
        << "in " << elapsed << " s\n"
        << nginx->access_log();
    EXPECT_EQ(read_file(dir / "second/ddata/version.json"), published_record());

    // The one object, and the launcher's own below launcher/, are the VCL's paths: stored and revalidated.
    std::filesystem::create_directories(release + "/launcher/api");
    std::filesystem::copy_file(release + "/api/get_version.signed", release + "/launcher/api/get_version.signed");
    for (const char* path : {"/api/get_version.signed", "/launcher/api/get_version.signed"}) {
        std::string head = reply_head(varnish.port, path);
        EXPECT_TRUE(contains(head, " 200 OK\r\n")) << path << "\n" << head;
        EXPECT_TRUE(contains(head, "\r\nX-Cache: ")) << path << "\n" << head;
    }
}

// The seconds a launcher's log says its next check waits for a busy update
// server ("the update server is busy; next check in 118 s"); -1 when it says
// nothing of the kind.
int busy_wait_logged(const hosting_tool_run& run)
{
    const std::string said = "the update server is busy; next check in ";
    size_t at = run.err.find(said);
    return at == std::string::npos ? -1 : atoi(run.err.c_str() + at + said.size());
}

// The heads of `count` GETs of path sent all at once, as a fleet's checks meet
// at an edge.
std::vector<std::string> reply_heads_at_once(int port, const std::string& path, int count)
{
    std::vector<std::string> heads((size_t)count);
    std::vector<std::thread> askers;
    for (int i = 0; i < count; i++) askers.emplace_back([&, i] { heads[(size_t)i] = reply_head(port, path); });
    for (std::thread& asker : askers) asker.join();
    return heads;
}

// An origin that answers every request 503 (tests/hosting/nginx's lab server,
// switched busy), behind the shipped Varnish configuration. With Retry-After,
// as a host in the middle of a publish or overloaded asks a fleet to wait, the
// edge keeps the reply a few seconds: a storm of checks costs the origin one
// request, and every launcher hears the Retry-After and waits it. Without one,
// each check goes through to the origin as before. Once the origin answers
// again, the edge says so within the few seconds it keeps the 503.
TEST_F(hosting_test, varnish_keeps_a_busy_origins_503_with_retry_after_for_a_few_seconds)
{
    if (hosting_find_program("varnishd").empty()) GTEST_SKIP() << "varnishd is not installed";
    hosting_varnish varnish(dir / "varnish", nginx->lab);
    const std::string edge = url("http", "127.0.0.1", varnish.port);
    const std::string record = "/api/get_version.signed";
    const int storm = 40, launchers = 3;
    const double kept_s = 5;  // the VCL's time for such a reply
    struct busy_case {
        const char* name;
        const char* switch_file;  // below nginx's prefix
        bool retry_after;
    };
    const busy_case cases[] = {
        {"503 alone: passed on, every time", "busy", false},
        {"503 with Retry-After: 120: kept", "busy-retry-after", true},
    };
    std::chrono::steady_clock::time_point stored;
    for (const busy_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string switch_file = nginx->prefix + "/" + c.switch_file;
        write_file(switch_file, "");
        const size_t before = requests(nginx->lab, {"503 GET " + record + " "});
        stored = std::chrono::steady_clock::now();
        std::vector<std::string> heads = reply_heads_at_once(varnish.port, record, storm);
        for (int i = 0; i < launchers; i++) {
            hosting_tool_run check = run("launcher-" + std::string(c.switch_file) + std::to_string(i), "check", edge);
            expect_offline(check, {"503"});
            int wait = busy_wait_logged(check);
            if (c.retry_after) {
                // Its Retry-After, spread by up to a fifth either way.
                EXPECT_GE(wait, 96) << check.text();
                EXPECT_LE(wait, 144) << check.text();
            } else {
                EXPECT_EQ(wait, -1) << check.text();
            }
        }
        heads.push_back(reply_head(varnish.port, record));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - stored).count();
        for (const std::string& head : heads) {
            EXPECT_TRUE(contains(head, " 503 ")) << head;
            EXPECT_EQ(contains(head, "\r\nRetry-After: 120\r\n"), c.retry_after) << head;
        }
        const size_t asked = requests(nginx->lab, {"503 GET " + record + " "}) - before;
        if (c.retry_after) {
            EXPECT_GE(asked, 1u) << nginx->access_log();
            EXPECT_LE(asked, 1 + (size_t)(elapsed / kept_s)) << "in " << elapsed << " s\n" << nginx->access_log();
        } else {
            EXPECT_EQ(asked, (size_t)(storm + launchers + 1)) << nginx->access_log();
        }
        std::filesystem::remove(switch_file);
    }

    // The origin answers again: the edge passes it on once its 503 is no longer kept.
    hosting_tool_run check = run("after", "check", edge);
    while (!contains(check.out, ": online") && std::chrono::steady_clock::now() - stored < std::chrono::seconds(15)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        check = run("after", "check", edge);
    }
    expect_online(check);
    EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - stored).count(), kept_s + 3);
}

// The origin stopped, behind the shipped Varnish configuration: the record the
// edge holds is still served (for a day past its 10 s) to every launcher, while
// a record it never held gets Varnish's own 503, which says Retry-After: 60,
// and the launcher that asked for it waits that long (spread) before it asks
// again instead of backing off from a second.
TEST_F(hosting_test, varnish_serves_its_record_while_the_origin_is_down_and_tells_others_to_wait_a_minute)
{
    SKIP_WITHOUT_SIGNING_KEY();
    if (hosting_find_program("varnishd").empty()) GTEST_SKIP() << "varnishd is not installed";
    hosting_varnish varnish(dir / "varnish", nginx->http);
    const std::string edge = url("http", "127.0.0.1", varnish.port);
    expect_online(run("kept", "check", edge));
    const auto held = std::chrono::steady_clock::now();
    nginx->process.stop();
    test_socket refused = test_connect(nginx->http);
    if (refused != no_socket) test_close(refused);
    ASSERT_EQ(refused, no_socket) << "the origin still answers";

    // The beta channel's record was never asked for: no copy at the edge.
    hosting_tool_run beta = run("beta", "check", edge, {"QUORVANE_CHANNEL=beta"});
    expect_offline(beta, {"503"});
    EXPECT_GE(busy_wait_logged(beta), 48) << beta.text();
    EXPECT_LE(busy_wait_logged(beta), 72) << beta.text();
    std::string head = reply_head(varnish.port, "/channels/beta/api/get_version.signed");
    EXPECT_TRUE(contains(head, " 503 ")) << head;
    EXPECT_TRUE(contains(head, "\r\nRetry-After: 60\r\n")) << head;

    // The stable record, once the edge's 10 s are over: its stale copy, to a
    // launcher that never saw it, as to the one that did.
    std::this_thread::sleep_until(held + std::chrono::seconds(11));
    head = reply_head(varnish.port, "/api/get_version.signed");
    EXPECT_TRUE(contains(head, " 200 OK\r\n")) << head;
    size_t age = head.find("\r\nAge: ");
    EXPECT_GE(age == std::string::npos ? 0 : atoi(head.c_str() + age + 7), 10) << head;
    for (const char* name : {"kept", "new"}) {
        hosting_tool_run check = run(name, "check", edge);
        expect_online(check);
        EXPECT_EQ(busy_wait_logged(check), -1) << check.text();
        EXPECT_EQ(read_file(dir / (std::string(name) + "/ddata/version.json")), published_record());
    }
}

}  // namespace
