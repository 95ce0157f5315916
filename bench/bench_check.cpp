// One version check cycle (version_control in check mode: version files, directories,
// connect, GET /api/get_version, store, read back) against a bare TCP GET of the same
// resource (connect, send, receive until close), and a GET that stores the body as
// `curl -o` does, interleaved, for bench_check.sh. Works in a fresh directory under
// $BENCH_DIR (default /tmp).
//   bench_check PORT [ROUNDS]      prints the medians and the ratios
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "versionControl.h"

static double fake_now = 1000.0;
static double fake_clock() { return fake_now; }

static double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The same request as the launcher's, received to the end; true when it came back whole.
// With store, the reply is also written to a file as `curl -o` would (fopen "wb").
static bool bare_get(int port, const char* store = nullptr) {
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    bool ok = connect(connection, (sockaddr*)&address, sizeof address) == 0;
    static const char request[] = "GET /api/get_version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && send(connection, request, sizeof request - 1, 0) == (ssize_t)(sizeof request - 1);
    char buffer[4096];
    size_t total = 0;
    ssize_t got;
    FILE* file = store != nullptr && ok ? fopen(store, "wb") : nullptr;
    while (ok && (got = recv(connection, buffer, sizeof buffer, 0)) > 0) {
        total += (size_t)got;
        if (file != nullptr) fwrite(buffer, 1, (size_t)got, file);
    }
    if (file != nullptr) fclose(file);
    close(connection);
    return ok && total > 0;
}

static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [ROUNDS]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int rounds = argc > 2 ? atoi(argv[2]) : 2000;
    std::string server = "127.0.0.1:" + std::to_string(port);
    setenv("QUORVANE_UPDATE_SERVER", server.c_str(), 1);
    version_control_set_clock(fake_clock);
    std::string pattern = std::string(getenv("BENCH_DIR") ? getenv("BENCH_DIR") : "/tmp") + "/bench-check-XXXXXX";
    char* work = pattern.data();
    if (mkdtemp(work) == nullptr || chdir(work) != 0) return 2;

    std::vector<double> check_times, get_times, store_times;
    int failures = 0;
    for (int round = -50; round < rounds; round++) { // 50 rounds of warm-up
        fake_now += 2.0;
        double start = seconds_now();
        bool checked = version_control(false);
        double middle = seconds_now();
        bool got = bare_get(port);
        double end = seconds_now();
        bool stored = bare_get(port, "stored.json");
        double last = seconds_now();
        if (!checked || !got || !stored) failures++;
        if (round >= 0) {
            check_times.push_back(middle - start);
            get_times.push_back(end - middle);
            store_times.push_back(last - end);
        }
    }
    version_snapshot known;
    version_control_snapshot(&known);
    if (failures > 0 || known.latest.major + known.latest.minor + known.latest.patch == 0) {
        fprintf(stderr, "bench_check: %d failed rounds, latest version %d.%d.%d\n", failures, known.latest.major,
                known.latest.minor, known.latest.patch);
        return 1;
    }
    double check_median = median(check_times), get_median = median(get_times), store_median = median(store_times);
    printf("check cycle:           median %8.1f us over %d rounds (in %s)\n", check_median * 1e6, rounds, work);
    printf("bare GET:              median %8.1f us\n", get_median * 1e6);
    printf("GET stored to a file:  median %8.1f us\n", store_median * 1e6);
    printf("ratio check/bare GET: %.2f (goal <= 1.5); check/GET stored: %.2f\n", check_median / get_median,
           check_median / store_median);
    std::string cleanup = std::string("rm -rf ") + work;
    return system(cleanup.c_str()) == 0 ? 0 : 0;
}
