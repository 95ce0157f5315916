// Soak: 10,000 version checks in a row against the reference update server on
// loopback. Open descriptors and resident memory are printed at the start and
// the end and must stay flat: a descriptor or a buffer lost per check would
// end a launcher left running for days (it checks every second).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_UNDER_SANITIZER 1
#endif
#endif
#ifdef SOAK_UNDER_SANITIZER
// The sanitizer runtime's own count (sanitizer/allocator_interface.h, which
// only clang installs).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "release_fixtures.h"
#include "test_support.h"
#include "known_versions.h"
#include "versionControl.h"

namespace {

double fake_now = 1000.0;
double fake_clock()
{
    return fake_now;
}

const int cycles = 10000;
const int warm_up_cycles = 100;       // first-use allocations of the C library and the log
const long rss_tolerance_kib = 2048;  // allocator slack, not growth per check
const long live_tolerance_kib = 64;   // under a sanitizer, see below

int count_descriptors()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;  // the listing's own descriptor included, the same at every count
}

// The server thread closes its side of the last connection a moment after the
// check has returned, so one count may catch that socket still open. A lost
// descriptor stays lost: the fewest seen over half a second is the figure.
int open_descriptors()
{
    int fewest = count_descriptors();
    for (int i = 0; i < 50; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fewest = std::min(fewest, count_descriptors());
    }
    return fewest;
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Under AddressSanitizer freed memory is held back in a quarantine (256 MiB by
// default) to catch late uses, so resident memory grows with every allocation
// until the quarantine is full, leak or not; ThreadSanitizer's shadow memory and
// its records of every lock and thread grow as well. There the bytes the program
// still holds, which the sanitizer's allocator counts, take the place of RSS.
long live_kib()
{
#ifdef SOAK_UNDER_SANITIZER
    return (long)(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return -1;
#endif
}

TEST(soak, ten_thousand_checks_keep_descriptors_and_memory_flat)
{
    temp_dir work, release;
    scoped_chdir in_work(work.path);
    version_control_set_clock(fake_clock);
    temp_dir keys;
    test_key maker = make_test_key(keys.path, "maker");
    ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
    publish_release(maker, release.path, "1.4.2", {{"Vintrel.exe", "MZ program"}});
    test_server server(release.path);
    version_control_set_update_server(("127.0.0.1:" + std::to_string(server.port)).c_str());

    int failed = 0;
    auto run_checks = [&](int count) {
        for (int i = 0; i < count; i++) {
            fake_now += 2.0;  // each call is a real check, not the once-a-second answer
            if (!version_control(false) || known_latest().major != 1 || known_latest().minor != 4 ||
                known_latest().patch != 2)
                failed++;
        }
    };

    stderr_capture log(work / "soak.log");  // two log lines per check and one of the server's
    int fds_at_start = open_descriptors();
    long rss_at_start = resident_kib(), live_at_start = live_kib();
    run_checks(warm_up_cycles);
    int fds_after_warm_up = open_descriptors();
    long rss_after_warm_up = resident_kib(), live_after_warm_up = live_kib();
    run_checks(cycles - warm_up_cycles);
    int fds_at_end = open_descriptors();
    long rss_at_end = resident_kib(), live_at_end = live_kib();
    log.finish();

    printf("soak: %d checks, %d failed\n", cycles, failed);
    printf("soak: open descriptors %d at the start, %d after %d checks, %d at the end\n", fds_at_start,
           fds_after_warm_up, warm_up_cycles, fds_at_end);
    printf("soak: resident memory %ld KiB at the start, %ld KiB after %d checks, %ld KiB at the end\n", rss_at_start,
           rss_after_warm_up, warm_up_cycles, rss_at_end);
    EXPECT_EQ(failed, 0);
    // The transport keeps what it made for the first request for the next ones:
    // its handle's wake-up descriptors and a connection. That much is held from
    // the first check on; nothing more may pile up after it.
    EXPECT_LE(fds_at_end, fds_at_start + 3);
    EXPECT_EQ(fds_at_end, fds_after_warm_up);
#ifdef SOAK_UNDER_SANITIZER
    printf("soak: memory held (the sanitizer's count) %ld KiB at the start, %ld KiB after %d checks, %ld KiB at "
           "the end\n",
           live_at_start, live_after_warm_up, warm_up_cycles, live_at_end);
    EXPECT_LE(live_at_end - live_after_warm_up, live_tolerance_kib);
#else
    (void)live_at_start;
    (void)live_after_warm_up;
    (void)live_at_end;
    EXPECT_LE(rss_at_end - rss_after_warm_up, rss_tolerance_kib);
#endif
    version_control_set_update_server(nullptr);
}

}  // namespace
