// Real servers for the hosting tests, each started by the test on loopback
// ports that were free a moment before, with its own files under the test's
// directory, and stopped when the object goes: a test CA and certificates made
// by tests/support/make_test_ca.sh, nginx with the shipped deploy/nginx sites and a lab of
// redirects and faults, Varnish with deploy/varnish, tinyproxy and squid, and a
// small scripted server for reply framings that nginx does not make. Nothing
// of the host's is touched: no trust store, no system configuration, no
// fixed port. POSIX only. Paired with hosting_servers.cpp.
#pragma once

#include <string>
#include <vector>

#include "test_net.h"

// The full path of a program on PATH or in the system directories where
// Debian puts servers (/usr/sbin, /sbin); "" when there is none.
std::string hosting_find_program(const std::string& name);

// Text with each "@KEY@" of the list replaced by its value.
std::string hosting_fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// Text with the first `from` replaced by `to`; throws when `from` is not there
// (a shipped configuration changed under the test).
std::string hosting_replace_once(std::string text, const std::string& from, const std::string& to);

// A test CA and the server certificates made with it, all with one P-256 key
// (server.key). Every certificate names localhost and 127.0.0.1 unless said.
struct hosting_pki {
    std::string dir;
    std::string ca;           // the test CA: the bundle that makes server.pem trusted
    std::string other_ca;     // another CA, which vouches for none of the servers used
    std::string key;          // the servers' key
    std::string server;       // signed by ca
    std::string wrong_name;   // signed by ca, for wrong.example only
    std::string expired;      // signed by ca, valid in January 2020 only
    std::string untrusted;    // signed by other_ca
    std::string self_signed;  // signed by its own key
    explicit hosting_pki(const std::string& dir);
};

// A server process that is stopped (SIGTERM, then reaped) on destruction.
struct hosting_process {
    test_program program;
    std::string log_path;
    hosting_process() = default;
    ~hosting_process();
    void start(const std::vector<std::string>& arguments, const std::string& log);
    void stop();
    bool running();
    hosting_process(const hosting_process&) = delete;
    hosting_process& operator=(const hosting_process&) = delete;
};

// nginx serving one release directory in several ways at once, from
// tests/hosting/nginx/ (see nginx.conf there for what each port is):
//   http, https, https_redirect    the shipped sites deploy/nginx/vintrel-release.conf and
//                                  vintrel-release-https.conf (with its port-80 redirect server)
//   lab, lab_tls                   the lab paths (lab-locations.conf) over http and https;
//                                  lab on [::1] too where the host has IPv6 loopback (ipv6)
//   wrong_name, expired, untrusted, self_signed, old_tls
//                                  HTTPS with one fault each, else the shipped paths
// Every request is logged to access_log() as
//   PORT STATUS METHOD URI host=HOST bytes=BODY_BYTES via=[VIA] inm=[IF_NONE_MATCH]
//   range=[RANGE] if-range=[IF_RANGE] conn=CONNECTION
// where CONNECTION is nginx's serial number of the connection the request came on.
struct hosting_nginx {
    std::string prefix;
    std::string release;  // the release directory every server answers from
    int http = 0, https = 0, https_redirect = 0, lab = 0, lab_tls = 0;
    int wrong_name = 0, expired = 0, untrusted = 0, self_signed = 0, old_tls = 0;
    bool ipv6 = false;
    hosting_process process;
    hosting_nginx(const std::string& dir, const hosting_pki& pki, const std::string& release);
    std::string access_log() const;
    // The access log's lines that contain every one of the needles.
    std::vector<std::string> log_lines(const std::vector<std::string>& needles) const;
};

// tinyproxy or squid on a free port, optionally with Basic authentication for
// one user. Its log names the target of every request and CONNECT it handled.
struct hosting_proxy {
    enum kind_t { tinyproxy, squid };
    kind_t kind;
    std::string dir;
    int port = 0;
    hosting_process process;
    hosting_proxy(const std::string& dir, kind_t kind, const std::string& user = "", const std::string& password = "");
    std::string log() const;
    // Whether the log names text within a few seconds (squid writes a line
    // when the exchange has ended, which may be after the client is done).
    bool logged(const std::string& text) const;
    // http://[user:password@]127.0.0.1:PORT
    std::string url(const std::string& user_info = "") const;
};

// varnishd with deploy/varnish/vintrel-release.vcl in front of an origin port,
// in its own working directory (-n).
struct hosting_varnish {
    std::string dir;
    int port = 0;
    hosting_process process;
    hosting_varnish(const std::string& dir, int origin_port);
};

// tests/hosting/scripted_server.py serving a release directory with framings
// chosen by the first path segment (see the script).
struct hosting_scripted_server {
    int port = 0;
    hosting_process process;
    hosting_scripted_server(const std::string& dir, const std::string& release);
};

// tests/hosting/range_server.py serving the files of dir as /whole/NAME and
// /cut-K/NAME: Range and If-Range honoured, each reply cut after K bytes (see
// the script), and the whole tree as /site/PATH, whose replies follow the
// words of control(). Its log names the Range, If-Range and status of every request.
struct hosting_range_server {
    int port = 0;
    std::string control_path;
    hosting_process process;
    hosting_range_server(const std::string& work_dir, const std::string& files_dir);
    std::string log() const;
    // Replaces the control words of /site/ (cut-at:N, short-at:N, hold-at:N,
    // trickle:R, no-range) in one step.
    void control(const std::string& words) const;
};

// Python's own static server, `python3 -m http.server`, serving dir: a host
// without Range support (every GET gets the whole file with a 200).
struct hosting_python_http {
    int port = 0;
    hosting_process process;
    hosting_python_http(const std::string& work_dir, const std::string& files_dir);
};

// One run of the release tool in a working directory, with a clean environment:
// the caller's, less every proxy, certificate and QUORVANE_ setting, plus the
// given NAME=value entries. Killed after 60 s.
struct hosting_tool_run {
    int status = -1;  // exit code; -1 when it did not end by itself
    std::string out;
    std::string err;
    std::string text() const
    {
        return "exit " + std::to_string(status) + "\n--- stdout\n" + out + "--- stderr\n" + err;
    }
};
hosting_tool_run hosting_run_tool(const std::string& tool, const std::string& work_dir,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment);

// Publishes a release into the site dir the way a maker does, with
// quorvane-release publish's own code: the archive at releases/, api/get_file,
// and the signed record with its signature, published at `mtime` (seconds
// since the epoch; 0: now), which is also the files' modification time, from
// which nginx makes its validators. Throws without a secret key.
void hosting_publish(const std::string& dir, const std::string& secret_key, const std::string& version,
                     const std::string& archive_text, long long mtime = 0);
