// quorvane-release stats: adoption figures from access logs; see release_stats.h.
#include "release_stats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "log.h"
#include "platform.h"
#include "utc_time.h"
#include "version_record.h"

// ---- Reading a line --------------------------------------------------------------------------

static const char app_token[] = "Vintrel/";
// Indexed 0 to 11; log_time matches the three letters of an access-log date against these to get
// the month.
static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over one log line: at moves forward as fields are read and never passes end.
struct line_reader {
    const char* at;
    const char* end;
};

static void skip_spaces(line_reader* r)
{
    while (r->at < r->end && *r->at == ' ') ++r->at;
}

// A field up to the next space.
static bool bare_field(line_reader* r, std::string* field)
{
    skip_spaces(r);
    const char* start = r->at;
    while (r->at < r->end && *r->at != ' ') ++r->at;
    // An empty field means the line ended early or only spaces remained, which makes the line
    // unreadable.
    if (r->at == start) return false;
    field->assign(start, r->at);
    return true;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted field. Apache writes a quote inside as \" and nginx as \x22; both
// escape a backslash. "-" reads as "".
static bool quoted_field(line_reader* r, std::string* field)
{
    skip_spaces(r);
    if (r->at >= r->end || *r->at != '"') return false;
    ++r->at;
    field->clear();
    while (r->at < r->end && *r->at != '"') {
        char c = *r->at++;
        if (c == '\\' && r->at < r->end) {
            char next = *r->at++;
            if (next == 'x' && r->end - r->at >= 2 && hex_value(r->at[0]) >= 0 && hex_value(r->at[1]) >= 0) {
                c = (char)(hex_value(r->at[0]) * 16 + hex_value(r->at[1]));
                r->at += 2;
            } else {
                c = next;
            }
        }
        field->push_back(c);
    }
    // Reaching the end without a closing quote fails the whole field, so a truncated line is not
    // half-read.
    if (r->at >= r->end) return false;
    ++r->at;
    // A dash stands for a missing value in both log formats; it is cleared only after unescaping,
    // so an escaped quote never becomes one.
    if (*field == "-") field->clear();
    return true;
}

// "[17/Dec/2026:03:55:29 +0100]" into seconds since 1970, UTC.
static bool log_time(line_reader* r, long long* seconds)
{
    skip_spaces(r);
    static const size_t length = 28;
    // The bracketed time is a fixed 28 characters; checking both brackets first keeps the offsets
    // read below inside the line.
    if ((size_t)(r->end - r->at) < length || r->at[0] != '[' || r->at[length - 1] != ']') return false;
    // Offsets from t: day at 0, month at 3, year at 7, time at 12, zone sign at 21 and zone digits
    // at 22 to 25.
    const char* t = r->at + 1;
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (memcmp(t + 3, months[m], 3) == 0) month = m;
    if (month < 0 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[20] != ' ' || (t[21] != '+' && t[21] != '-'))
        return false;
    char text[32];
    // "[17/Dec/2026:03:55:29 +0100]" becomes "2026-12-17T03:55:29Z", the local time read as if it
    // were UTC, corrected by the zone below.
    snprintf(text, sizeof text, "%.4s-%02d-%.2sT%.8sZ", t + 7, month + 1, t, t + 12);
    long long utc = 0;
    if (!utc_time_parse(text, strlen(text), &utc)) return false;
    int zone = 0;
    for (int i = 22; i < 26; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        zone = zone * 10 + (t[i] - '0');
    }
    // Zone +0100 gives 100, so 1 hour and 0 minutes, 3600 seconds; a positive zone is ahead of
    // UTC, so 03:55:29 local is 02:55:29 UTC.
    long long offset = (zone / 100) * 3600LL + (zone % 100) * 60LL;
    *seconds = t[21] == '+' ? utc - offset : utc + offset;
    r->at += length;
    return true;
}

static bool whole_number(const std::string& text, long long limit, long long* value)
{
    // At most 18 digits keeps n below 10 to the 18th, so n * 10 + digit cannot overflow a long
    // long.
    if (text.empty() || text.size() > 18) return false;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > limit) return false;
    *value = n;
    return true;
}

// "GET /api/get_version?x HTTP/1.1", or varnishncsa's "GET http://host/api/get_version HTTP/1.1".
// A request line that is not three words (a TLS handshake sent to the http
// port, a scan) is kept with no method and no path.
static void split_request(const std::string& line, stats_request* request)
{
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    request->method.clear();
    request->path.clear();
    // No space, or only one, means fewer than three words: method and path stay empty, and the
    // line still counts for its client.
    if (first == std::string::npos || last == first) return;
    std::string target = line.substr(first + 1, last - first - 1);
    if (target.find(' ') != std::string::npos) return;
    request->method = line.substr(0, first);
    size_t scheme = target.find("://");
    if (scheme != std::string::npos && target.compare(0, 4, "http") == 0) {
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // Query and fragment are dropped so "/api/get_version?x" is classified like
    // "/api/get_version".
    size_t query = target.find_first_of("?#");
    if (query != std::string::npos) target.resize(query);
    request->path = target;
}

bool stats_parse_line(const char* line, size_t length, stats_request* request)
{
    if (line == nullptr || length > STATS_LINE_BYTES_MAX) return false;
    line_reader r = {line, line + length};
    std::string ident, user, request_line, status, bytes, referer;
    // Fields in order: address, ident, user, time, request line, status and byte count, the common
    // log format; any missing field rejects the line.
    if (!bare_field(&r, &request->address) || !bare_field(&r, &ident) || !bare_field(&r, &user) ||
        !log_time(&r, &request->time) || !quoted_field(&r, &request_line) || !bare_field(&r, &status) ||
        !bare_field(&r, &bytes))
        return false;
    long long number = 0;
    // A status must be three digits' worth, 100 to 999, so a stray number in that place marks the
    // line unreadable.
    if (!whole_number(status, 999, &number) || number < 100) return false;
    request->status = (int)number;
    // A dash, written when no body was sent, counts as zero bytes; otherwise at most 2 to the 50th
    // is accepted.
    if (bytes == "-")
        request->bytes = 0;
    else if (!whole_number(bytes, 1LL << 50, &request->bytes))
        return false;
    split_request(request_line, request);
    request->user_agent.clear();
    // The common format ends here; the combined one goes on with the referer and the agent.
    skip_spaces(&r);
    // Anything after the byte count must be two quoted fields, referer and agent; a common-format
    // line ends with an empty agent.
    if (r.at < r.end && (!quoted_field(&r, &referer) || !quoted_field(&r, &request->user_agent))) return false;
    return true;
}

// ---- What a request is -------------------------------------------------------------------------

static bool ends_with(const std::string& text, const char* end)
{
    size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

static bool name_text(const std::string& text)
{
    // Channel names allowed here are 1 to 32 characters of letters, digits, dot, underscore and
    // dash, not starting with a dot.
    if (text.empty() || text.size() > 32 || text[0] == '.') return false;
    for (char c : text)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

int stats_path_kind_of(const std::string& path, std::string* channel)
{
    static const char record[] = "/api/get_version";
    // The bare suffix is tried first; the .minisig and .signed forms count as checks too, each
    // under the same channel.
    for (const char* suffix : {"", ".minisig", ".signed"}) {
        std::string tail = std::string(record) + suffix;
        if (!ends_with(path, tail.c_str())) continue;
        // Below the site's base: [launcher/][channels/NAME/]api/get_version
        std::string before = path.substr(0, path.size() - tail.size());
        std::string name = "stable";
        size_t slash = before.rfind('/');
        std::string last = slash == std::string::npos ? before : before.substr(slash + 1);
        std::string rest = slash == std::string::npos ? "" : before.substr(0, slash);
        if (ends_with(rest, "/channels") || rest == "channels") {
            // A channels segment followed by an invalid name makes the path OTHER, so it is not
            // counted as a check at all.
            if (!name_text(last)) return STATS_PATH_OTHER;
            name = last;
            // Removing "channels" and a trailing slash leaves what precedes the channel part, so a
            // launcher prefix can still be seen below.
            before = rest.substr(0, rest.size() - strlen("channels"));
            if (!before.empty() && before.back() == '/') before.pop_back();
        }
        // "/launcher/api/get_version" yields "launcher/stable", keeping launcher checks apart from
        // the application's.
        if (ends_with(before, "/launcher") || before == "launcher") name = "launcher/" + name;
        if (channel != nullptr) *channel = name;
        return STATS_PATH_CHECK;
    }
    // An archive is any .zip below a releases segment, or the older single-file path ending in
    // /api/get_file.
    if ((path.find("/releases/") != std::string::npos && ends_with(path, ".zip")) || ends_with(path, "/api/get_file"))
        return STATS_PATH_ARCHIVE;
    return STATS_PATH_OTHER;
}

bool stats_agent_installation(const std::string& agent, std::string* version, std::string* channel)
{
    size_t at = 0;
    while ((at = agent.find(app_token, at)) != std::string::npos) {
        // The token counts only at the start or after a space, so "XVintrel/1.0" is not taken;
        // otherwise the search resumes one byte on.
        if (at == 0 || agent[at - 1] == ' ') break;
        at += 1;
    }
    if (at == std::string::npos) return false;
    size_t start = at + strlen(app_token);
    size_t space = agent.find(' ', start);
    std::string text = agent.substr(start, space == std::string::npos ? std::string::npos : space - start);
    version_record parsed;
    // The version is parsed and written back by version_format, so differently spelled forms of
    // one version fall into one group.
    if (text.size() >= VERSION_TEXT_BYTES || !version_parse(text.c_str(), &parsed)) return false;
    char shown[VERSION_TEXT_BYTES];
    version_format(parsed, shown, sizeof shown);
    *version = shown;
    std::string name;
    if (space != std::string::npos) {
        size_t end = agent.find(' ', space + 1);
        name = agent.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    }
    *channel = name_text(name) ? name : "unknown";
    return true;
}

// ---- The figures ------------------------------------------------------------------------------

namespace {

// Totals for one client's requests for one archive path on one day, added up across all its 200
// and 206 replies.
struct download {
    long long bytes = 0;
    bool whole = false;   // a 200 came
    bool ranges = false;  // a 206 came
    std::string path;
};

struct day_figures {
    // Each set holds address and agent joined by a newline, so one client counts once per version
    // or product however many requests it makes.
    std::map<std::string, std::set<std::string>> installations;  // version -> address and agent
    std::map<std::string, std::set<std::string>> programs;       // product -> address and agent
    std::map<std::string, long long> checks;                     // channel -> requests
    std::map<std::string, download> downloads;                   // address, agent, path -> what came
    long long other_clients = 0;                                 // requests naming no installation
};

struct version_order {
    bool operator()(const std::string& a, const std::string& b) const
    {
        version_record va = {0, 0, 0}, vb = {0, 0, 0};
        version_parse(a.c_str(), &va);
        version_parse(b.c_str(), &vb);
        int order = version_compare(va, vb);
        // Ties between strings that parse to the same version are broken by the text itself, so
        // distinct strings stay distinct in a set using this order.
        return order != 0 ? order > 0 : a < b;  // newest first
    }
};

struct stats_state {
    std::map<long long, day_figures> days;     // day number since 1970 -> figures
    std::map<std::string, long long> largest;  // archive path -> its largest 200
    // Sorted newest first by version_order, so begin() is the newest version seen in all logs
    // read.
    std::set<std::string, version_order> versions;
    long long lines = 0, unreadable = 0, too_long = 0;
};

}  // namespace

static std::string product_of(const std::string& agent)
{
    size_t end = agent.find_first_of(" /");
    // The product is the agent's first word up to a space or slash, at most 40 characters:
    // "curl/8.0" gives "curl".
    return agent.substr(0, std::min<size_t>(end, 40));
}

static void count_request(stats_state* state, const stats_request& request)
{
    // Integer division by 86400 gives the UTC day number of the request's time.
    day_figures& day = state->days[request.time / 86400];
    const std::string client = request.address + "\n" + request.user_agent;
    std::string version, channel;
    if (stats_agent_installation(request.user_agent, &version, &channel)) {
        day.installations[version].insert(client);
        day.programs[product_of(request.user_agent)].insert(client);
        state->versions.insert(version);
    } else {
        // Requests whose agent names no installation are counted, but still go on to the path
        // checks below.
        day.other_clients++;
    }
    if (request.method != "GET") return;
    // channel is overwritten here, so checks are grouped by the channel in the path, not the one
    // in the agent.
    int kind = stats_path_kind_of(request.path, &channel);
    if (kind == STATS_PATH_CHECK) {
        day.checks[channel]++;
    } else if (kind == STATS_PATH_ARCHIVE && (request.status == 200 || request.status == 206)) {
        download& d = day.downloads[client + "\n" + request.path];
        d.path = request.path;
        d.bytes += request.bytes;
        (request.status == 200 ? d.whole : d.ranges) = true;
        if (request.status == 200) {
            // The largest 200 for a path is the fallback archive size when no site folder is
            // given.
            long long& largest = state->largest[request.path];
            largest = std::max(largest, request.bytes);
        }
        // The release's version, from its archive's name, may be newer than any installed.
        size_t name = request.path.rfind("/Vintrel-");
        if (name != std::string::npos && ends_with(request.path, ".zip")) {
            // For "/releases/Vintrel-1.4.0.zip" this skips the 9 characters of "/Vintrel-" and the
            // 4 of ".zip", leaving "1.4.0".
            std::string text = request.path.substr(name + 9, request.path.size() - name - 9 - 4);
            version_record parsed;
            char shown[VERSION_TEXT_BYTES];
            if (text.size() < VERSION_TEXT_BYTES && version_parse(text.c_str(), &parsed)) {
                version_format(parsed, shown, sizeof shown);
                state->versions.insert(shown);
            }
        }
    }
}

static bool read_log(stats_state* state, const char* path, char* reason, size_t reason_size)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        snprintf(reason, reason_size, "cannot open %s", path);
        return false;
    }
    std::string line;
    bool over = false;
    char buffer[8192];
    size_t got;
    // finish handles one gathered line: a blank line that was never too long is skipped and not
    // counted among the lines read.
    auto finish = [&]() {
        if (line.empty() && !over) return;
        state->lines++;
        // A trailing carriage return from CRLF line ends is dropped before parsing.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        stats_request request;
        if (over) {
            // An over-long line counts both as too long and as unreadable, so the total unreadable
            // includes it.
            state->too_long++;
            state->unreadable++;
        } else if (stats_parse_line(line.data(), line.size(), &request)) {
            count_request(state, request);
        } else {
            state->unreadable++;
        }
        line.clear();
        over = false;
    };
    // The file is read in 8192-byte blocks and split on newline bytes, so line length does not
    // depend on the block size.
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                finish();
            } else if (!over) {
                line.push_back(buffer[i]);
                if (line.size() > STATS_LINE_BYTES_MAX) {
                    // Its bytes are not kept: a line of gigabytes costs no memory.
                    over = true;
                    line.clear();
                }
            }
        }
    }
    bool failed = ferror(file) != 0;
    fclose(file);
    // This call handles a last line that has no newline at the end of the file.
    finish();
    if (failed) snprintf(reason, reason_size, "reading %s failed", path);
    return !failed;
}

// The archive's size from the site folder: the URL's path below it, or, for a
// site served below a base path, the path without its first segments.
static long long site_size(const char* site_dir, const std::string& path)
{
    std::string below = path;
    while (!below.empty()) {
        while (!below.empty() && below[0] == '/') below.erase(0, 1);
        // Any ".." in the path gives up at once, so no file outside the site folder is opened.
        if (below.empty() || below.find("..") != std::string::npos) return 0;
        FILE* file = fopen((std::string(site_dir) + "/" + below).c_str(), "rb");
        if (file != nullptr) {
            long long size = platform_stream_size(file);
            fclose(file);
            // A file of size zero is passed over, as if not found, and the next shorter path is
            // tried.
            if (size > 0) return size;
        }
        size_t slash = below.find('/');
        if (slash == std::string::npos) return 0;
        below.erase(0, slash);
    }
    return 0;
}

// ---- The report ---------------------------------------------------------------------------------

struct day_summary {
    std::string date;
    long long installations = 0;
    long long started = 0, completed = 0, unknown_size = 0, whole = 0, ranges = 0, checks = 0;
    long long cut_short = 0;    // a 200 that ended below the size
    long long ranges_only = 0;  // 206 replies only, below the size: a delta, or a resume of a download begun
                                // another day, or one cut short; the log cannot tell which
    double reach = 0.0;         // share of the day's installations on the newest version
};

static day_summary summarise(const stats_state& state, const stats_options* options, long long day_number,
                             const day_figures& day)
{
    day_summary s;
    char date[UTC_DATE_TEXT_BYTES];
    utc_date_format(day_number * 86400, date);
    s.date = date;
    // A client seen under two versions that day counts under both, so this total can exceed the
    // number of distinct clients.
    for (const auto& v : day.installations) s.installations += (long long)v.second.size();
    for (const auto& c : day.checks) s.checks += c.second;
    for (const auto& entry : day.downloads) {
        const download& d = entry.second;
        s.started++;
        (d.ranges ? s.ranges : s.whole)++;
        long long size = options->site_dir != nullptr ? site_size(options->site_dir, d.path) : 0;
        if (size == 0) {
            auto largest = state.largest.find(d.path);
            if (largest != state.largest.end()) size = largest->second;
        }
        // Completed means the bytes sent reach the size; short of that, a 200 seen marks it cut
        // short, otherwise only ranges came.
        if (size <= 0)
            s.unknown_size++;
        else if (d.bytes >= size)
            s.completed++;
        else if (d.whole)
            s.cut_short++;
        else
            s.ranges_only++;
    }
    if (!state.versions.empty() && s.installations > 0) {
        // The newest version is taken over all logs, so a day before its release has a reach of
        // zero.
        auto newest = day.installations.find(*state.versions.begin());
        long long on_newest = newest == day.installations.end() ? 0 : (long long)newest->second.size();
        // Three of four installations on the newest version give 0.75, printed as 75%.
        s.reach = (double)on_newest / (double)s.installations;
    }
    return s;
}

static void print_day(FILE* out, const day_figures& day, const day_summary& s, const std::string& newest)
{
    fprintf(out, "%s\n", s.date.c_str());
    fprintf(out, "  installations seen: %lld", s.installations);
    std::vector<std::pair<std::string, size_t>> by_version;
    for (const auto& v : day.installations) by_version.emplace_back(v.first, v.second.size());
    // Sorted with version_order so the day's versions print newest first; programs and checks
    // print in map order, alphabetical.
    std::sort(by_version.begin(), by_version.end(),
              [](const std::pair<std::string, size_t>& a, const std::pair<std::string, size_t>& b) {
                  return version_order()(a.first, b.first);
              });
    const char* separator = " (";
    for (const auto& v : by_version) {
        fprintf(out, "%s%s: %zu", separator, v.first.c_str(), v.second);
        separator = ", ";
    }
    // The closing parenthesis is printed only when at least one version opened the list.
    fprintf(out, "%s\n", by_version.empty() ? "" : ")");
    if (!day.programs.empty()) {
        fprintf(out, "  programs:");
        separator = " ";
        for (const auto& p : day.programs) {
            fprintf(out, "%s%s %zu", separator, p.first.c_str(), p.second.size());
            separator = ", ";
        }
        fprintf(out, "\n");
    }
    fprintf(out, "  checks: %lld", s.checks);
    separator = " (";
    for (const auto& c : day.checks) {
        fprintf(out, "%s%s: %lld", separator, c.first.c_str(), c.second);
        separator = ", ";
    }
    fprintf(out, "%s\n", day.checks.empty() ? "" : ")");
    fprintf(out, "  archive downloads: %lld started, %lld completed", s.started, s.completed);
    if (s.cut_short > 0) fprintf(out, ", %lld cut short", s.cut_short);
    if (s.ranges_only > 0) fprintf(out, ", %lld by ranges only (deltas or resumes)", s.ranges_only);
    if (s.unknown_size > 0) fprintf(out, ", %lld of unknown size", s.unknown_size);
    fprintf(out, "\n  whole (200): %lld, ranges (206: deltas and resumed downloads): %lld\n", s.whole, s.ranges);
    if (!newest.empty() && s.installations > 0)
        fprintf(out, "  rollout reach: %.0f%% of installations seen on %s, the newest version\n", s.reach * 100.0,
                newest.c_str());
    if (day.other_clients > 0) fprintf(out, "  requests naming no installation: %lld\n", day.other_clients);
}

// ---- The page ---------------------------------------------------------------------------------

static std::string escaped(const std::string& text)
{
    // Log text is written into the HTML page; escaping these four characters keeps an agent or
    // version from adding markup.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The chart: a bar a day, each cut by version (the newest at the bottom).
static std::string chart(const stats_state& state, const std::vector<day_summary>& summaries)
{
    static const char* const colours[] = {"#497c3a", "#02bebc", "#ff6b57", "#80ba3c",
                                          "#177578", "#c7e862", "#57d1cc", "#4d5459"};
    const int width = 720, height = 300, left = 48, bottom = 40, top = 16, legend = 150;
    // most starts at 1 so the bar heights below never divide by zero on days without
    // installations.
    long long most = 1;
    for (const day_summary& s : summaries) most = std::max(most, s.installations);
    // With these constants the plot is 522 by 244 pixels; three days give slots of 174 and bars of
    // 60, the cap.
    const int plot_width = width - left - legend, plot_height = height - top - bottom;
    char text[512];
    std::string svg;
    snprintf(text, sizeof text,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
             "font-family=\"sans-serif\" font-size=\"11\">\n",
             width, height, width, height);
    svg += text;
    snprintf(text, sizeof text,
             "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#353d43\"/>\n"
             "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%lld</text><text x=\"%d\" y=\"%d\" "
             "text-anchor=\"end\">0</text>\n",
             left, top + plot_height, left + plot_width, top + plot_height, left - 4, top + 8, most, left - 4,
             top + plot_height);
    svg += text;
    // summaries must hold one entry per day, in the map order of state.days, because the loop
    // below indexes it in step.
    const size_t n = std::max<size_t>(summaries.size(), 1);
    const double slot = (double)plot_width / (double)n;
    const double bar = std::min(60.0, slot * 0.7);
    size_t index = 0;
    for (const auto& entry : state.days) {
        const day_summary& s = summaries[index];
        double x = left + slot * (double)index + (slot - bar) / 2.0;
        double y = top + plot_height;
        size_t colour = 0;
        for (const std::string& version : state.versions) {
            auto found = entry.second.installations.find(version);
            // The colour index advances for every version, present or not, so each version keeps
            // one colour across all bars and the legend.
            size_t c = colour++ % (sizeof colours / sizeof colours[0]);
            if (found == entry.second.installations.end()) continue;
            double h = (double)plot_height * (double)found->second.size() / (double)most;
            // Versions run newest first and each rectangle sits above the previous one, so the
            // newest version is at the bottom of the bar.
            y -= h;
            snprintf(text, sizeof text,
                     "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"><title>%s: %s, "
                     "%zu</title></rect>\n",
                     x, y, bar, h, colours[c], s.date.c_str(), escaped(version).c_str(), found->second.size());
            svg += text;
        }
        snprintf(text, sizeof text, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x + bar / 2.0,
                 top + plot_height + 16, s.date.c_str());
        svg += text;
        ++index;
    }
    size_t colour = 0;
    int row = 0;
    for (const std::string& version : state.versions) {
        size_t c = colour++ % (sizeof colours / sizeof colours[0]);
        // The legend stops at 16 entries, which fill the chart's height at 18 pixels a row.
        if (row >= 16) break;
        int y = top + row * 18;
        snprintf(text, sizeof text,
                 "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">Vintrel "
                 "%s</text>\n",
                 width - legend + 16, y, colours[c], width - legend + 34, y + 10,
                 escaped(version.substr(0, 60)).c_str());
        svg += text;
        ++row;
    }
    svg += "</svg>\n";
    return svg;
}

static bool write_page(const char* path, const stats_state& state, const std::vector<day_summary>& summaries,
                       char* reason, size_t reason_size)
{
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Vintrel adoption</title>\n"
        "<style>body{font-family:sans-serif;background:#eeeeee;color:#1c2226;margin:24px}"
        "table{border-collapse:collapse}td,th{border:1px solid #4d5459;padding:4px 8px;text-align:right;white-space:nowrap}"
        "th{background:#353d43;color:#eeeeee}p.note{max-width:720px}</style></head><body>\n"
        "<h1>Vintrel adoption</h1>\n<h2>Installations seen, by installed version</h2>\n";
    page += chart(state, summaries);
    page += "<p class=\"note\">Installations are an estimate: the distinct pairs of address and User-Agent of a "
            "day (UTC). Installations behind one address with the same system, version and channel count once; "
            "one that updated that day counts under both versions.</p>\n"
            "<table><tr><th>Day (UTC)</th><th>Installations</th><th>Checks</th><th>Downloads started</th>"
            "<th>Completed</th><th>Whole (200)</th><th>Ranges (206)</th><th>Rollout reach</th></tr>\n";
    char row[512];
    for (const day_summary& s : summaries) {
        snprintf(row, sizeof row,
                 "<tr><td>%s</td><td>%lld</td><td>%lld</td><td>%lld</td><td>%lld</td><td>%lld</td><td>%lld</td>"
                 "<td>%.0f%%</td></tr>\n",
                 s.date.c_str(), s.installations, s.checks, s.started, s.completed, s.whole, s.ranges, s.reach * 100.0);
        page += row;
    }
    page += "</table>\n";
    if (!state.versions.empty())
        page += "<p>Rollout reach: the share of the day's installations on " + escaped(*state.versions.begin()) +
                ", the newest version seen.</p>\n";
    page += "</body></html>\n";
    FILE* file = fopen(path, "wb");
    // If the write fails, the stream is still closed before reporting.
    if (file == nullptr || fwrite(page.data(), 1, page.size(), file) != page.size()) {
        if (file != nullptr) fclose(file);
        snprintf(reason, reason_size, "cannot write %s", path);
        return false;
    }
    // fclose flushes the buffered page, so its failure is also reported as a failed write.
    if (fclose(file) != 0) {
        snprintf(reason, reason_size, "cannot write %s", path);
        return false;
    }
    return true;
}

int release_stats(const stats_options* options, FILE* out, char* reason, size_t reason_size)
{
    stats_state state;
    // All logs are read before anything is printed because the newest version and the largest
    // replies depend on every line.
    for (const std::string& log : options->logs) {
        // The first log that cannot be opened or read stops the run with status 1; nothing has
        // been printed yet.
        if (!read_log(&state, log.c_str(), reason, reason_size)) {
            log_error("stats: %s", reason);
            return 1;
        }
    }
    const std::string newest = state.versions.empty() ? "" : *state.versions.begin();
    fprintf(out, "%lld lines read from %zu log(s); %lld unreadable, skipped", state.lines, options->logs.size(),
            state.unreadable);
    if (state.too_long > 0) fprintf(out, " (%lld over %d bytes)", state.too_long, (int)STATS_LINE_BYTES_MAX);
    fprintf(out,
            "\nInstallations are an estimate: the distinct pairs of address and User-Agent of a day (UTC).\n"
            "A download is complete when the bytes sent for the archive to one address and agent that day reach "
            "its size (%s).\n",
            options->site_dir != nullptr ? "from the site folder" : "the largest 200 reply seen for its path");
    std::vector<day_summary> summaries;
    for (const auto& day : state.days) {
        // summaries is filled in day order, the order chart expects when it indexes it alongside
        // state.days.
        summaries.push_back(summarise(state, options, day.first, day.second));
        fprintf(out, "\n");
        print_day(out, day.second, summaries.back(), newest);
    }
    if (options->html_path != nullptr && !write_page(options->html_path, state, summaries, reason, reason_size)) {
        log_error("stats: %s", reason);
        return 1;
    }
    return 0;
}
