// Version check cycles (version_control in check mode) over HTTPS against one
// server: on the connection, TLS session and name look-up the process kept,
// against the same cycle with a new connection, a full handshake and a look-up
// each time (transfer_set_fresh_connections), interleaved round by round.
// Then a run of checks on the kept connection between two mark requests
// (/bench-mark/start and /bench-mark/end), for bench_connections.sh to weigh in
// the server's log. Works in a fresh directory under $BENCH_DIR (default /tmp).
//   bench_connections URL PUBLIC_KEY_FILE [ROUNDS [WEIGHED]]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transfer.h"
#include "versionControl.h"

static double fake_now = 1000.0;
static double fake_clock()
{
    return fake_now;
}

static double seconds_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One check that is due; its time in seconds, or -1 when it did not reach the server.
// The clock moves past the longest wait a server may ask for (a day): the shipped
// site's max-age would otherwise keep the next check from being due at all, and
// the cycle would be timed without a request.
static double timed_check()
{
    fake_now += 2.0 * 24 * 3600;
    double start = seconds_now();
    bool checked = version_control(false);
    double took = seconds_now() - start;
    return checked ? took : -1.0;
}

static void mark(const std::string& server, const char* name)
{
    transfer_result result;
    transfer_get((server + "/bench-mark/" + name).c_str(), nullptr, &result);  // a 404, logged
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s URL PUBLIC_KEY_FILE [ROUNDS [WEIGHED]]\n", argv[0]);
        return 2;
    }
    std::string server = argv[1];
    int rounds = argc > 3 ? atoi(argv[3]) : 300;
    int weighed = argc > 4 ? atoi(argv[4]) : 100;
    setenv("QUORVANE_UPDATE_SERVER", server.c_str(), 1);
    FILE* key_file = fopen(argv[2], "rb");
    char line[256] = "", key_line[256] = "";
    while (key_file != nullptr && fgets(line, sizeof line, key_file) != nullptr)
        if (strncmp(line, "untrusted comment:", 18) != 0) snprintf(key_line, sizeof key_line, "%s", line);
    if (key_file != nullptr) fclose(key_file);
    key_line[strcspn(key_line, "\r\n")] = '\0';
    version_control_set_clock(fake_clock);
    if (!transfer_init() || !version_control_set_public_key(key_line)) {
        fprintf(stderr, "bench_connections: cannot set up the transport or the key\n");
        return 2;
    }
    std::string pattern = std::string(getenv("BENCH_DIR") ? getenv("BENCH_DIR") : "/tmp") + "/bench-conn-XXXXXX";
    char* work = pattern.data();
    if (mkdtemp(work) == nullptr || chdir(work) != 0) return 2;

    std::vector<double> kept, fresh;
    int failures = 0;
    for (int round = -20; round < rounds; round++) {  // 20 rounds of warm-up
        transfer_set_fresh_connections(false);
        double on_kept = timed_check();
        transfer_set_fresh_connections(true);
        double on_fresh = timed_check();
        transfer_set_fresh_connections(false);
        if (on_kept < 0 || on_fresh < 0) failures++;
        if (round >= 0) {
            kept.push_back(on_kept);
            fresh.push_back(on_fresh);
        }
    }
    mark(server, "start");
    for (int i = 0; i < weighed; i++)
        if (timed_check() < 0) failures++;
    mark(server, "end");
    if (failures > 0) {
        fprintf(stderr, "bench_connections: %d failed checks\n", failures);
        return 1;
    }
    double kept_median = median(kept), fresh_median = median(fresh);
    printf("check cycle, kept connection:  median %8.1f us over %d rounds\n", kept_median * 1e6, rounds);
    printf("check cycle, new connection:   median %8.1f us\n", fresh_median * 1e6);
    printf("ratio kept/new: %.3f (goal <= 0.3)\n", kept_median / fresh_median);
    printf("weighed checks: %d\n", weighed);
    std::string cleanup = std::string("rm -rf ") + work;
    return system(cleanup.c_str()) == 0 ? 0 : 0;
}
