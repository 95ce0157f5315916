// One version check cycle (version_control in check mode: version files, trust state,
// a conditional GET of the signed record object, its signature checked) against the
// least that any check of a signed record must do: one bare TCP GET of the same
// object (connect, send, receive until close), split into the signature's lines and
// the record, and the Ed25519 check of the one over the other, with no file, no HTTP
// library and no state; and the same GET storing the object as `curl -o` does. The
// object is the one the launcher asks for first: api/get_version.signed
// (RECORD_OBJECT_SUFFIX), the minisign signature's four lines, then the record.
// Interleaved, for bench_check.sh. Works in a fresh directory under $BENCH_DIR
// (default /tmp).
//   bench_check PORT PUBLIC_KEY_FILE [ROUNDS]      prints the medians and the ratios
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

#include "release_signature.h"
#include "signed_record.h"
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

// A request for path, received to the end into reply; true when something came back.
// With store, the reply is also written to a file as `curl -o` would (fopen "wb").
static bool bare_get(int port, const char* path, std::string* reply, const char* store = nullptr)
{
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    bool ok = connect(connection, (sockaddr*)&address, sizeof address) == 0;
    std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && send(connection, request.data(), request.size(), 0) == (ssize_t)request.size();
    reply->clear();
    char buffer[4096];
    size_t total = 0;
    ssize_t got;
    FILE* file = store != nullptr && ok ? fopen(store, "wb") : nullptr;
    while (ok && (got = recv(connection, buffer, sizeof buffer, 0)) > 0) {
        total += (size_t)got;
        reply->append(buffer, (size_t)got);
        if (file != nullptr) fwrite(buffer, 1, (size_t)got, file);
    }
    if (file != nullptr) fclose(file);
    close(connection);
    return ok && total > 0;
}

// The body of a reply (after the blank line ending its head).
static std::string body_of(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The signature's lines of a signed record object: up to the end of its fourth
// line; the record is the rest.
static size_t signature_length(const std::string& object)
{
    size_t at = 0;
    for (int line = 0; line < 4; line++) {
        at = object.find('\n', at);
        if (at == std::string::npos) return std::string::npos;
        at++;
    }
    return at;
}

// The object's GET and the signature's check: true when the record is signed by key.
static bool bare_signed_check(int port, const release_public_key* key, bool store)
{
    static const std::string path = std::string("/api/get_version") + RECORD_OBJECT_SUFFIX;
    std::string reply;
    if (!bare_get(port, path.c_str(), &reply, store ? "stored.signed" : nullptr)) return false;
    const std::string object = body_of(reply);
    const size_t split = signature_length(object);
    if (split == std::string::npos) return false;
    release_signature parsed;
    char reason[256];
    return release_parse_signature(object.data(), split, &parsed, reason, sizeof reason) &&
           release_verify_message(object.data() + split, object.size() - split, &parsed, key, reason, sizeof reason);
}

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT PUBLIC_KEY_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    release_public_key key;
    char reason[256];
    if (!release_read_public_key_file(argv[2], &key, reason, sizeof reason)) {
        fprintf(stderr, "bench_check: %s\n", reason);
        return 2;
    }
    int port = atoi(argv[1]);
    int rounds = argc > 3 ? atoi(argv[3]) : 2000;
    std::string server = "127.0.0.1:" + std::to_string(port);
    setenv("QUORVANE_UPDATE_SERVER", server.c_str(), 1);
    version_control_set_clock(fake_clock);
    // The transport is the caller's, as the launcher's is around its workers.
    if (!transfer_init()) return 2;
    std::string pattern = std::string(getenv("BENCH_DIR") ? getenv("BENCH_DIR") : "/tmp") + "/bench-check-XXXXXX";
    char* work = pattern.data();
    if (mkdtemp(work) == nullptr || chdir(work) != 0) return 2;

    std::vector<double> check_times, get_times, store_times;
    int failures = 0;
    for (int round = -50; round < rounds; round++) {  // 50 rounds of warm-up
        fake_now += 2.0;
        double start = seconds_now();
        bool checked = version_control(false);
        double middle = seconds_now();
        bool got = bare_signed_check(port, &key, false);
        double end = seconds_now();
        bool stored = bare_signed_check(port, &key, true);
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
    printf("bare GET + Ed25519:    median %8.1f us\n", get_median * 1e6);
    printf("the same, stored:      median %8.1f us\n", store_median * 1e6);
    printf("ratio check/bare signed check: %.2f (goal <= 1.5); check/the same stored: %.2f\n",
           check_median / get_median, check_median / store_median);
    std::string cleanup = std::string("rm -rf ") + work;
    return system(cleanup.c_str()) == 0 ? 0 : 0;
}
