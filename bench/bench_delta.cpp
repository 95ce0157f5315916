// The delta update's figures for one pair of archives: takes the tail of NEW as
// a caller fetches it (first request, then the exact missing range), plans
// against KEPT, assembles OUT from KEPT and the planned ranges of NEW, checks
// that OUT is NEW byte for byte, and prints "name value" lines for
// bench_delta.sh. Exit 1 when the delta fails or OUT differs, 2 on usage.
//   bench_delta KEPT NEW OUT
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zip_delta.h"

static bool read_range(FILE* file, long long offset, long long length, std::vector<unsigned char>* bytes)
{
    // The vector takes the full length before the seek. On a short read it keeps that size and the
    // function returns false.
    bytes->resize((size_t)length);
#if defined(_WIN32)
    if (_fseeki64(file, offset, SEEK_SET) != 0) return false;
#else
    if (fseeko(file, (off_t)offset, SEEK_SET) != 0) return false;
#endif
    return fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
}

// A file that cannot be opened makes the result false. Files of different length differ at the
// first piece where the two reads return different counts.
static bool same_files(const char* a, const char* b)
{
    FILE* first = fopen(a, "rb");
    FILE* second = fopen(b, "rb");
    bool same = first != nullptr && second != nullptr;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        size_t got_x = fread(x.data(), 1, x.size(), first), got_y = fread(y.data(), 1, y.size(), second);
        same = got_x == got_y && memcmp(x.data(), y.data(), got_x) == 0;
        // Checked after the comparison, so the last, empty round of two files of equal length
        // leaves same true.
        if (got_x == 0) break;
    }
    if (first != nullptr) fclose(first);
    if (second != nullptr) fclose(second);
    return same;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_delta KEPT NEW OUT\n");
        return 2;
    }
    FILE* next = fopen(argv[2], "rb");
    if (next == nullptr) {
        fprintf(stderr, "bench_delta: cannot open %s\n", argv[2]);
        return 2;
    }
    // The size of NEW comes from its end position, read with a 64-bit tell so that archives past 2
    // GiB are measured.
    fseek(next, 0, SEEK_END);
#if defined(_WIN32)
    long long size = _ftelli64(next);
#else
    long long size = (long long)ftello(next);
#endif
    // The clock starts before the tail is read, so plan_seconds includes fetching the tail as well
    // as planning.
    auto start = std::chrono::steady_clock::now();
    long long offset = 0, length = 0, tail_fetched = 0;
    int requests = 1;
    std::vector<unsigned char> tail, more;
    // The first request's range is derived from the archive size alone.
    zip_delta_tail_range(size, &offset, &length);
    read_range(next, offset, length, &tail);
    tail_fetched = length;
    for (;;) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing(tail.data(), tail.size(), size, &missing_offset, &missing_length);
        // The cap is checked before the break. Trace: requests goes 1, 2, 3 as the missing ranges
        // are fetched, and a fourth pass fails even when nothing is missing. A successful tail
        // phase therefore uses at most three requests.
        if (missing < 0 || requests > 3) {
            fprintf(stderr, "bench_delta: the tail of %s does not do\n", argv[2]);
            return 1;
        }
        if (missing == 0) break;
        read_range(next, missing_offset, missing_length, &more);
        // The missing bytes lie before the tail already held, so they are put in front of it.
        tail.insert(tail.begin(), more.begin(), more.end());
        tail_fetched += missing_length;
        requests++;
    }
    zip_delta_plan plan;
    if (!zip_delta_plan_build(tail.data(), tail.size(), size, argv[1], &plan)) {
        fprintf(stderr, "bench_delta: no plan\n");
        return 1;
    }
    // The plan's fetch ranges are capped to what one request may carry, matching the single
    // multi-range request counted below.
    zip_delta_plan_limit_ranges(&plan, ZIP_DELTA_RANGES_PER_REQUEST);
    auto planned = std::chrono::steady_clock::now();
    zip_delta_assembly* assembly =
        zip_delta_assemble_begin(&plan, argv[1], tail.data(), tail.size(), argv[3], nullptr, nullptr);
    if (assembly == nullptr) return 1;
    for (const zip_delta_segment& segment : plan.segments) {
        // Only ranges to fetch are read from NEW and fed at their own offsets. Segments of other
        // sources are not fed here.
        if (segment.source != ZIP_DELTA_FETCH) continue;
        read_range(next, segment.offset, segment.length, &more);
        zip_delta_assemble_feed(assembly, segment.offset, more.data(), more.size());
    }
    // All fetched segments count as one request. A plan with nothing to fetch adds none.
    if (plan.fetch_ranges > 0) requests++;  // one multi-range request
    bool assembled = zip_delta_assemble_finish(assembly);
    auto done = std::chrono::steady_clock::now();
    fclose(next);
    // OUT is compared only when assembly succeeded. The exit code is 1 unless it matches NEW.
    bool same = assembled && same_files(argv[2], argv[3]);
    printf("archive_bytes %lld\n", size);
    printf("entries %d\n", plan.entries);
    printf("entries_reused %d\n", plan.entries_reused);
    printf("tail_bytes %lld\n", tail_fetched);
    printf("ranged_bytes %lld\n", plan.bytes_to_fetch);
    printf("fetch_ranges %d\n", plan.fetch_ranges);
    printf("reused_bytes %lld\n", plan.bytes_reused);
    printf("requests %d\n", requests);
    printf("plan_seconds %.3f\n", std::chrono::duration<double>(planned - start).count());
    printf("assemble_seconds %.3f\n", std::chrono::duration<double>(done - planned).count());
    printf("identical %d\n", same ? 1 : 0);
    return same ? 0 : 1;
}
