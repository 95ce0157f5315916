// Real servers for the hosting tests; see hosting_servers.h.
#include "hosting_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "release_fixtures.h"
#include "release_signing.h"
#include "signed_record.h"
#include "test_support.h"

// Read by hosting_run_tool, which passes the test's own environment on to the tool, minus the
// entries it drops.
extern char** environ;

namespace {

// The source tree root comes from a compile-time definition, so the tests read the shipped deploy
// configuration and the harness templates in place.
const std::string source_dir = QUORVANE_SOURCE_DIR;
const std::string harness_dir = source_dir + "/tests/hosting";
const std::string deploy_dir = source_dir + "/deploy";

// Wraps text in single quotes so the shell takes a path with spaces as one word.
std::string shell_quoted(const std::string& text)
{
    return "'" + text + "'";
}

void make_directory(const std::string& path)
{
    // Succeeds when the folder is already there, creating any missing parents; a failure throws a
    // filesystem error.
    std::filesystem::create_directories(path);
}

// Runs a shell command in dir with its output appended to dir/commands.log;
// throws with that log when it fails.
void run_in(const std::string& dir, const std::string& command)
{
    // The log is appended to by every call in dir, so a failure message also carries the output of
    // earlier commands there.
    std::string log = dir + "/commands.log";
    // The cd runs first, so relative paths in command resolve inside dir; the braces send the
    // output of every part of command, not only the last, into the log.
    if (run_command("cd " + shell_quoted(dir) + " && { " + command + "; } >>" + shell_quoted(log) + " 2>&1") != 0)
        throw std::runtime_error("failed: " + command + "\n" + read_file(log));
}

bool port_answers(int port)
{
    // A connection is made only when something accepts on the loopback port; it is closed at once,
    // with nothing sent.
    test_socket probe = test_connect(port);
    if (probe == no_socket) return false;
    test_close(probe);
    return true;
}

// Distinct loopback ports on which nothing listened a moment ago.
std::vector<int> free_ports(size_t count)
{
    // The set drops any port unused_port hands out twice, so the loop runs until count distinct
    // ports are there; they come back in ascending order.
    std::set<int> ports;
    while (ports.size() < count) ports.insert(unused_port());
    return {ports.begin(), ports.end()};
}

// Whether process pid itself listens on 127.0.0.1:port. An answer on the port
// is not enough: ports are picked free, but a server of another test may take
// one first, and then answers in place of this one, which fails to bind.
bool listens(pid_t pid, int port)
{
    // The kernel's table of IPv4 TCP sockets; its first line is a header, skipped below.
    std::ifstream table("/proc/net/tcp");
    std::string line, slot, local, remote, state, skip, inode;
    char wanted[32];
    // The local address as the table writes it, with the port in four upper-case hex digits: port
    // 8080 gives "0100007F:1F90".
    snprintf(wanted, sizeof wanted, "0100007F:%04X", (unsigned)port);
    std::getline(table, line);
    std::set<std::string> sockets;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // Columns are slot, local address, remote address, state, five skipped columns, then the
        // socket's inode.
        fields >> slot >> local >> remote >> state >> skip >> skip >> skip >> skip >> skip >> inode;
        // State 0A is a listening socket; the inode is put in the form that a socket's link under
        // /proc/<pid>/fd points to.
        if (local == wanted && state == "0A") sockets.insert("socket:[" + inode + "]");
    }
    std::error_code error;
    // With an error code, a process that is gone yields no entries instead of throwing, and
    // listens returns false.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The error tested is the one of this entry's read_symlink, which resets it on success.
        if (!error && sockets.count(target) != 0) return true;
    }
    return false;
}

// Starts a server with start() until it listens on all of its ports, with new
// ports when another program took one of them first.
template <typename Start>
void start_on_free_ports(hosting_process& process, size_t port_count, const std::string& what, Start start,
                         int seconds = 10)
{
    // Three tries, each with freshly picked ports; after the third the log of the last try goes
    // into the exception.
    for (int attempt = 0; attempt < 3; attempt++) {
        std::vector<int> ports = free_ports(port_count);
        start(ports);
        // The handle was just set by process.start inside start(), so it is this try's pid.
        pid_t pid = (pid_t)process.program.handle;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Waiting ends early when the server exits, as it does when it cannot bind, so a lost port
        // costs no full time-out.
        while (process.running() && std::chrono::steady_clock::now() < deadline) {
            // Every port must be held by this very pid; one missing means keep waiting.
            if (std::all_of(ports.begin(), ports.end(), [&](int port) { return listens(pid, port); })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stopped before the next try so a half-started server holds none of the old ports.
        process.stop();
    }
    throw std::runtime_error(what + " did not start:\n" + read_file(process.log_path));
}

}  // namespace

std::string hosting_find_program(const std::string& name)
{
    // Fixed system folders go after PATH, so programs kept in sbin folders are found even when
    // PATH lacks them, while PATH entries still take precedence.
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    // The last entry ends at the string's end; start then passes size and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        // end > start skips empty PATH entries, which would otherwise look in the root folder; the
        // first executable match wins, and "" means none.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

std::string hosting_fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& value : values) {
        // Placeholders have the form @NAME@; search resumes after the inserted value, so a value
        // holding its own key is not replaced again: @HTTP@ becoming "8080" resumes four
        // characters on.
        std::string key = "@" + value.first + "@";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.second.size()))
            text.replace(at, key.size(), value.second);
    }
    return text;
}

std::string hosting_replace_once(std::string text, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced; a shipped file whose text changed makes the test
    // throw instead of silently keeping a production setting.
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the configuration: " + from);
    return text.replace(at, from.size(), to);
}

// ---- Certificates ---------------------------------------------------------------------------------

hosting_pki::hosting_pki(const std::string& path) : dir(path)
{
    make_directory(dir);
    // The script runs inside dir, so the paths set below are read from there; run_in throws when
    // it exits non-zero.
    run_in(dir, shell_quoted(source_dir + "/tests/support/make_test_ca.sh") +
                    " --other-ca --wrong-name wrong.example --expired --self-signed . localhost 127.0.0.1");
    ca = dir + "/ca.pem";
    other_ca = dir + "/other-ca.pem";
    key = dir + "/server.key";
    server = dir + "/server.pem";
    wrong_name = dir + "/wrong-name.pem";
    expired = dir + "/expired.pem";
    untrusted = dir + "/untrusted.pem";
    self_signed = dir + "/self-signed.pem";
}

// ---- Processes ------------------------------------------------------------------------------------

hosting_process::~hosting_process()
{
    // Stopping on destruction keeps a server from outliving the test object that started it.
    stop();
}

void hosting_process::start(const std::vector<std::string>& arguments, const std::string& log)
{
    // One program per object: any earlier one is stopped before the next starts.
    stop();
    log_path = log;
    // execv needs writable char pointers, taken from these copies, which stay alive until the exec
    // in the child.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether the parent it was born to is still there.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A test that is killed (a ctest time-out, a crash) takes its servers along.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would ever come, so the child
        // leaves instead of running orphaned.
        if (getppid() != parent) _exit(126);
        // The log is truncated at every start and takes both standard output and standard error.
        int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0) _exit(126);
        dup2(output, 1);
        dup2(output, 2);
        // execv does no PATH lookup, so argv[0] must be a path; 126 marks a set-up failure and 127
        // a failed exec, told apart in the exit status.
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("cannot start " + arguments[0]);
    program.handle = pid;
}

void hosting_process::stop()
{
    // A handle of -1 means there is no program to stop.
    if (program.handle != -1) test_stop(program);
}

bool hosting_process::running()
{
    if (program.handle == -1) return false;
    int status = 0;
    // With WNOHANG, 0 means still running; otherwise the child has been reaped or cannot be waited
    // for, and dropping the handle keeps a later stop from acting on that pid.
    if (waitpid((pid_t)program.handle, &status, WNOHANG) == 0) return true;
    program.handle = -1;
    return false;
}

// ---- nginx ----------------------------------------------------------------------------------------

hosting_nginx::hosting_nginx(const std::string& dir, const hosting_pki& pki, const std::string& release_dir)
    : prefix(dir + "/nginx"), release(release_dir)
{
    // Creates the prefix folder along with its tmp folder before any configuration is written into
    // it.
    make_directory(prefix + "/tmp");
    std::string nginx = hosting_find_program("nginx");
    // Binding a socket to the IPv6 loopback at port 0 tells whether this host has one; without it
    // the lab site gets a comment in place of its [::1] listen line, which nginx could not bind.
    test_socket probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    ipv6 = probe >= 0 && bind((int)probe, (sockaddr*)&loopback, sizeof loopback) == 0;
    if (probe >= 0) close((int)probe);
    // Ten ports in a fixed order; each try writes every configuration again with that try's ports.
    start_on_free_ports(process, 10, "nginx", [&](const std::vector<int>& ports) {
        http = ports[0], https = ports[1], https_redirect = ports[2], lab = ports[3], lab_tls = ports[4];
        wrong_name = ports[5], expired = ports[6], untrusted = ports[7], self_signed = ports[8], old_tls = ports[9];
        auto port = [](int number) { return std::to_string(number); };
        // The shipped sites include the locations snippet by its installed path; it is pointed at
        // the repository copy so the test checks the file in the tree.
        std::string snippet = "/etc/nginx/snippets/vintrel-release-locations.conf";
        std::string locations = deploy_dir + "/nginx/vintrel-release-locations.conf";

        std::string site = read_file(deploy_dir + "/nginx/vintrel-release.conf");
        site = hosting_replace_once(site, "listen 80;", "listen 127.0.0.1:" + port(http) + ";");
        site = hosting_replace_once(site, "root /srv/vintrel-release;", "root " + release + ";");
        site = hosting_replace_once(site, snippet, locations);
        write_file(prefix + "/site-http.conf", site);

        std::string tls = read_file(deploy_dir + "/nginx/vintrel-release-https.conf");
        tls = hosting_replace_once(tls, "listen 443 ssl;", "listen 127.0.0.1:" + port(https) + " ssl;");
        tls = hosting_replace_once(tls, "listen 80;", "listen 127.0.0.1:" + port(https_redirect) + ";");
        tls = hosting_replace_once(tls, "root /srv/vintrel-release;", "root " + release + ";");
        tls = hosting_replace_once(tls, "/etc/letsencrypt/live/updates.example.com/fullchain.pem", pki.server);
        tls = hosting_replace_once(tls, "/etc/letsencrypt/live/updates.example.com/privkey.pem", pki.key);
        tls = hosting_replace_once(tls, snippet, locations);
        // The shipped redirect leaves the port out (443 is the default); here it is not.
        tls = hosting_replace_once(tls, "https://$host$request_uri", "https://$host:" + port(https) + "$request_uri");
        write_file(prefix + "/site-https.conf", tls);

        // Values for the @NAME@ placeholders of the harness templates filled just below.
        std::vector<std::pair<std::string, std::string>> values = {
            {"PREFIX", prefix},
            {"RELEASE", release},
            {"PKI", pki.dir},
            {"DEPLOY", deploy_dir + "/nginx"},
            {"HTTP", port(http)},
            {"HTTPS", port(https)},
            {"HTTPS_REDIRECT", port(https_redirect)},
            {"LAB", port(lab)},
            {"LAB_TLS", port(lab_tls)},
            {"WRONG_NAME", port(wrong_name)},
            {"EXPIRED", port(expired)},
            {"UNTRUSTED", port(untrusted)},
            {"SELF_SIGNED", port(self_signed)},
            {"OLD_TLS", port(old_tls)},
            {"LAB_IPV6", ipv6 ? "listen [::1]:" + port(lab) + ";" : "# no IPv6 loopback here"}};
        for (const char* name : {"nginx.conf", "lab-locations.conf"})
            write_file(prefix + "/" + name, hosting_fill(read_file(harness_dir + "/nginx/" + name), values));
        // Emptied at each start so access_log sees only requests of this run.
        write_file(prefix + "/access.log", "");
        // -e sends nginx's errors to the prefix from the very start, before the configuration is
        // read.
        process.start({nginx, "-e", prefix + "/error.log", "-p", prefix, "-c", prefix + "/nginx.conf"},
                      prefix + "/output.log");
    });
}

// nginx writes a request's log line after its last byte went out, so a client
// may be done before its line is there. One worker serves requests one event
// at a time: once a later request's line is written, every earlier one is too.
std::string hosting_nginx::access_log() const
{
    // Shared by every instance, so each call's path is distinct: the second call asks for
    // "/log-mark/2".
    static int marks = 0;
    std::string mark = "/log-mark/" + std::to_string(++marks);
    test_socket connection = test_connect(lab);
    if (connection != no_socket) {
        std::string request = "GET " + mark + " HTTP/1.0\r\n\r\n";
        test_send(connection, request.data(), request.size());
        char buffer[1024];
        // Reads until the server closes or five seconds pass with nothing to read.
        while (test_wait(connection, false, 5000) && test_recv(connection, buffer, sizeof buffer) > 0) {}
        test_close(connection);
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        text = read_file(prefix + "/access.log");
        // The space after the mark keeps "/log-mark/1" from matching a line for "/log-mark/12".
        if (text.find(mark + " ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    std::string requests;  // the log without the marks
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        // A search that finds nothing before this line's end means the line has no mark; mark
        // lines of this and all earlier calls are dropped.
        if (text.find(" /log-mark/", start) >= end) requests.append(text, start, end - start);
        start = end;
    }
    return requests;
}

std::vector<std::string> hosting_nginx::log_lines(const std::vector<std::string>& needles) const
{
    std::vector<std::string> lines;
    // Each call sends a fresh mark first, so lines of requests finished before the call are
    // present.
    std::string text = access_log();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // A line is kept only when it holds every needle; with no needles every line is kept.
        bool all = std::all_of(needles.begin(), needles.end(),
                               [&](const std::string& needle) { return line.find(needle) != std::string::npos; });
        if (all) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// ---- Proxies --------------------------------------------------------------------------------------

hosting_proxy::hosting_proxy(const std::string& path, kind_t which, const std::string& user,
                             const std::string& password)
    : kind(which), dir(path)
{
    make_directory(dir);
    if (kind == tinyproxy) {
        std::string program = hosting_find_program("tinyproxy");
        start_on_free_ports(process, 1, "tinyproxy", [&](const std::vector<int>& ports) {
            // The lambda writes the member, so port always holds the last try's value.
            port = ports[0];
            std::string config = "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nTimeout 30\n"
                                 "LogFile \"" +
                                 dir +
                                 "/proxy.log\"\nLogLevel Info\n"
                                 "PidFile \"" +
                                 dir + "/tinyproxy.pid\"\nMaxClients 50\nAllow 127.0.0.1\n";
            // Credentials are written into the configuration only when a user is given; otherwise
            // anyone on loopback may use the proxy.
            if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
            write_file(dir + "/tinyproxy.conf", config);
            // -d keeps tinyproxy in the foreground, so the started pid is the one that must own
            // the port.
            process.start({program, "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/output.log");
        });
        return;
    }
    // Squid drops root for its own user ("proxy" on Debian), which then writes
    // the logs and runs the password helper: it needs a way into this
    // directory, through the test's private directories above it (up to the
    // first one that others may already pass, such as /tmp).
    if (geteuid() == 0) {
        // The proxy's own folder is opened to everyone so squid's user can write logs and read the
        // password file.
        chmod(dir.c_str(), 0777);
        for (auto at = std::filesystem::path(dir).parent_path(); at != at.root_path(); at = at.parent_path()) {
            struct stat info;
            // The walk stops at the first folder that cannot be read, that others may already
            // pass, or that another user owns.
            if (stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) != 0 || info.st_uid != geteuid()) break;
            // Adds only the execute bit for others, keeping every other mode bit.
            chmod(at.c_str(), (info.st_mode & 07777) | S_IXOTH);
        }
    }
    std::string program = hosting_find_program("squid");
    std::string helper = "/usr/lib/squid/basic_ncsa_auth";
    if (!user.empty())
        run_in(dir, "printf '%s:%s\\n' " + shell_quoted(user) + " \"$(openssl passwd -apr1 " + shell_quoted(password) +
                        ")\" >passwd && chmod 644 passwd");
    start_on_free_ports(process, 1, "squid", [&](const std::vector<int>& ports) {
        port = ports[0];
        std::string config = "http_port 127.0.0.1:" + std::to_string(port) +
                             "\n"
                             "visible_hostname quorvane-test-proxy\n"
                             "pid_filename " +
                             dir +
                             "/squid.pid\n"
                             "cache_log " +
                             dir +
                             "/cache.log\n"
                             "access_log stdio:" +
                             dir +
                             "/proxy.log\n"
                             "coredump_dir " +
                             dir +
                             "\n"
                             "netdb_filename none\npinger_enable off\n"
                             "cache deny all\ncache_mem 1 MB\nshutdown_lifetime 0 seconds\n";
        // With a user, only requests that log in are let through; without one, every request from
        // localhost is.
        if (!user.empty())
            config += "auth_param basic program " + helper + " " + dir +
                      "/passwd\n"
                      "auth_param basic realm quorvane-test\n"
                      "acl login proxy_auth REQUIRED\nhttp_access allow localhost login\n";
        else
            config += "http_access allow localhost\n";
        // Squid takes the first matching rule, so this last one refuses whatever the lines above
        // did not allow.
        config += "http_access deny all\n";
        write_file(dir + "/squid.conf", config);
        // -N keeps squid in the foreground, so the started pid is the one that must own the port.
        process.start({program, "-N", "-f", dir + "/squid.conf"}, dir + "/output.log");
    });
}

std::string hosting_proxy::log() const
{
    // Both kinds are configured to write requests to proxy.log in dir.
    return read_file(dir + "/proxy.log");
}

bool hosting_proxy::logged(const std::string& text) const
{
    // A proxy may log a request after its response went out, so the log is polled for up to five
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string hosting_proxy::url(const std::string& user_info) const
{
    return "http://" + (user_info.empty() ? "" : user_info + "@") + "127.0.0.1:" + std::to_string(port);
}

// ---- Varnish ---------------------------------------------------------------------------------------

hosting_varnish::hosting_varnish(const std::string& path, int origin_port) : dir(path)
{
    make_directory(dir);
    std::string vcl = read_file(deploy_dir + "/varnish/vintrel-release.vcl");
    // The shipped backend port is pointed at the test's origin server; replace_once throws if that
    // text is gone.
    vcl = hosting_replace_once(vcl, ".port = \"8080\";", ".port = \"" + std::to_string(origin_port) + "\";");
    write_file(dir + "/vintrel-release.vcl", vcl);
    std::string program = hosting_find_program("varnishd");
    // -j none: no separate user for the cache process, which could not enter the
    // test's private directory; -T none: no management port to pick.
    start_on_free_ports(
        process, 1, "varnishd",
        [&](const std::vector<int>& ports) {
            port = ports[0];
            process.start({program, "-F", "-j", "none", "-n", dir + "/work", "-T", "none", "-a",
                           "127.0.0.1:" + std::to_string(port), "-f", dir + "/vintrel-release.vcl", "-s", "malloc,64m"},
                          dir + "/output.log");
        },
        30);
}

// ---- The scripted server -------------------------------------------------------------------------------

// Starts a Python server of this folder that binds a free port itself and
// writes it into port_file; returns that port once the server answers on it.
static int start_python_server(hosting_process& process, const std::string& script, const std::string& argument,
                               const std::string& port_file, const std::string& log, const std::string& what)
{
    // The system python3 is preferred; PATH is searched only without it.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : hosting_find_program("python3");
    process.start({python, harness_dir + "/" + script, argument, port_file}, log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process.running() && std::chrono::steady_clock::now() < deadline) {
        // The file may be missing or half written; atoi then gives 0 and the loop tries again.
        int port = atoi(read_file(port_file).c_str());
        // The server bound the port itself, so an answer on it is taken as this server's.
        if (port > 0 && port_answers(port)) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(what + " did not start:\n" + read_file(process.log_path));
}

hosting_scripted_server::hosting_scripted_server(const std::string& dir, const std::string& release)
{
    port = start_python_server(process, "scripted_server.py", release, dir + "/scripted-server.port",
                               dir + "/scripted-server.log", "the scripted server");
}

hosting_range_server::hosting_range_server(const std::string& dir, const std::string& files)
{
    std::string port_file = dir + "/range-server.port";
    // The control file sits beside the port file, with a fixed suffix.
    control_path = port_file + ".control";
    port = start_python_server(process, "range_server.py", files, port_file, dir + "/range-server.log",
                               "the range server");
}

std::string hosting_range_server::log() const
{
    return read_file(process.log_path);
}

void hosting_range_server::control(const std::string& words) const
{
    // Written under another name and renamed over the control file, so a reader sees the old words
    // or the new ones, never half a line.
    write_file(control_path + ".new", words + "\n");
    std::filesystem::rename(control_path + ".new", control_path);
}

hosting_python_http::hosting_python_http(const std::string& dir, const std::string& files)
{
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : hosting_find_program("python3");
    start_on_free_ports(process, 1, "python3 -m http.server", [&](const std::vector<int>& ports) {
        port = ports[0];
        // http.server takes its port as the last, positional argument.
        process.start({python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", files, std::to_string(port)},
                      dir + "/http-server.log");
    });
}

// ---- The release tool ------------------------------------------------------------------------------

hosting_tool_run hosting_run_tool(const std::string& tool, const std::string& work_dir,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment)
{
    std::vector<std::string> entries;
    // Proxy settings in any case (HTTPS_PROXY, no_proxy), names starting with QUORVANE_ and
    // certificate settings are dropped, so the tool sees only what the test passes for them.
    for (char** entry = environ; *entry != nullptr; entry++) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return (char)tolower(c); });
        // Longer than six, so a name that is only "_proxy" is kept.
        bool dropped = lower.size() > 6 && lower.compare(lower.size() - 6, 6, "_proxy") == 0;
        dropped = dropped || name.rfind("QUORVANE_", 0) == 0 || name == "CURL_CA_BUNDLE" || name == "SSL_CERT_FILE" ||
                  name == "SSL_CERT_DIR" || name == "CURL_HOME";
        if (!dropped) entries.push_back(text);
    }
    // The test's own entries are appended after the inherited ones.
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    // argv[0] is the tool itself, and execve does no PATH lookup, so tool must be a path.
    std::vector<std::string> argument_copies = {tool};
    argument_copies.insert(argument_copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argument_copies) argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    make_directory(work_dir);
    // Output files sit beside work_dir, named after it, so they never enter the folder the tool
    // works in.
    std::string out_path = work_dir + ".stdout", err_path = work_dir + ".stderr";
    hosting_tool_run run;
    pid_t pid = fork();
    if (pid == 0) {
        // SIGKILL on the parent's death, so a killed test leaves no tool running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The tool runs inside work_dir, so its relative paths resolve there.
        if (out < 0 || err < 0 || chdir(work_dir.c_str()) != 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        // Killed after sixty seconds and reaped, so no zombie is left.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // -1 stands for a time-out or a death by signal; otherwise the exit code, where 126 and 127
    // mark a failed set-up or exec in the child.
    run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

// ---- Publishing -------------------------------------------------------------------------------------

void hosting_publish(const std::string& dir, const std::string& secret_key, const std::string& version,
                     const std::string& archive_text, long long mtime)
{
    make_directory(dir);
    // A folder: publish packs it the same way every time, so publishing the
    // same release again keeps its archive.
    // Beside the site and named after it, so servers published at once never
    // share a source folder.
    std::string source = std::filesystem::path(dir).lexically_normal().string();
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    source += ".publish-source";
    // Removed first, so files of an earlier publish never enter the archive.
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source + "/data");
    write_file(source + "/Vintrel.exe", archive_text);
    write_file(source + "/data/readme.txt", "Vintrel " + version + "\n");
    char reason[512] = "";
    test_key key;
    if (secret_key.empty()) throw std::runtime_error("no key to publish with");
    if (!release_read_secret_key_file(secret_key.c_str(), &key.secret, reason, sizeof reason))
        throw std::runtime_error("cannot read the signing key: " + std::string(reason));
    publish_settings settings;
    settings.now = mtime;
    std::string archive = publish_zip(key, dir, version, source, settings);
    std::filesystem::remove_all(source);
    // An mtime of 0 leaves the files' times as publishing set them.
    if (mtime != 0) {
        // Access and modification times both become mtime.
        struct timeval times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
        // The archive name is joined to dir like the api files, so publish_zip's result is used as
        // a path inside dir.
        for (const std::string& file :
             {archive, std::string("api/get_file"), std::string("api/get_version"),
              std::string("api/get_version.minisig"), std::string("api/get_version" RECORD_OBJECT_SUFFIX)})
            utimes((dir + "/" + file).c_str(), times);
    }
}
