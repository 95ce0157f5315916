// quorvane-release stats: adoption figures from a web server's ordinary access
// logs (nginx's and Apache's "combined" format, varnishncsa's default, which is
// the same shape with the whole URL in the request), read through the
// User-Agent that launchers send: "PRODUCT (SYSTEM; MACHINE) Vintrel/VERSION
// CHANNEL". Per day (UTC): installations seen by version, checks by channel,
// archive downloads started and completed, deltas against whole downloads, and
// the rollout's reach; optionally one self-contained HTML page with a chart.
// Paired with release_stats.cpp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

enum { STATS_LINE_BYTES_MAX = 16384 };  // a longer line is counted as unreadable

// One request of the log, as far as the figures need it.
struct stats_request {
    std::string address;     // the client's address, as logged
    long long time;          // seconds since 1970, UTC
    std::string method;      // GET, HEAD ...
    std::string path;        // the URL's path, without scheme, host or query
    int status;              // the reply's status
    long long bytes;         // body bytes sent; 0 for "-"
    std::string user_agent;  // "" for "-"
};

// Reads one log line (without its line end). false for a line of another shape,
// a date that is no date, or one over STATS_LINE_BYTES_MAX bytes.
bool stats_parse_line(const char* line, size_t length, stats_request* request);

// What a request of the release site is.
enum stats_path_kind {
    STATS_PATH_OTHER = 0,
    STATS_PATH_CHECK,    // the record of a channel: api/get_version, .minisig, .signed
    STATS_PATH_ARCHIVE,  // a release archive: releases/NAME.zip
};
// The kind of a path, and for a check its channel ("stable", a channel's name,
// or "launcher/NAME" for the launcher's own site).
int stats_path_kind_of(const std::string& path, std::string* channel);

// The installed version and channel a User-Agent names ("Vintrel/1.4.2 stable");
// false when it names none (a browser, a launcher from before).
bool stats_agent_installation(const std::string& agent, std::string* version, std::string* channel);

struct stats_options {
    std::vector<std::string> logs;
    const char* html_path;  // null: no page
    const char* site_dir;   // null: archive sizes from the largest 200 of each path
};

// Reads the logs and prints the report to out. 0 done, 1 a log could not be
// read or the page not written (reason says which), lines it cannot read are
// counted in the report, never a failure.
int release_stats(const stats_options* options, FILE* out, char* reason, size_t reason_size);
