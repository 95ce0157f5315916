// libFuzzer target: the chunk index reader on any bytes. What it accepts must
// keep the index's promises (each entry's chunks follow each other from its
// data offset and cover its data exactly, entries in order without overlap,
// every figure within its bound), must be written back to the very same
// bytes, and must give a covering plan when the delta refines a plan with it
// (the index serving as the new archive's and the kept one's).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chunk_index.h"
#include "fuzz_support.h"
#include "zip_delta.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    chunk_index index;
    char reason[256];
    if (!chunk_index_parse(data, size, &index, reason, sizeof reason)) {
        if (!index.entries.empty()) fuzz_fail("a refused index left entries", (long long)index.entries.size(), 0);
        if (reason[0] == '\0') fuzz_fail("refused without a reason", 0, 0);
        return 0;
    }
    long long previous_end = 0, end = 0;
    for (const chunk_index_entry& entry : index.entries) {
        if (entry.name.empty() || entry.chunks.empty()) fuzz_fail("an entry without a name or chunks", 0, 0);
        if (entry.data_offset < previous_end) fuzz_fail("entries overlap", entry.data_offset, previous_end);
        long long offset = entry.data_offset;
        for (const chunk_index_chunk& chunk : entry.chunks) {
            if (chunk.offset != offset) fuzz_fail("a gap between chunks", chunk.offset, offset);
            if (chunk.length <= 0 || chunk.length > CHUNK_INDEX_CHUNK_BYTES_MAX)
                fuzz_fail("a chunk's length", chunk.length, 0);
            offset += chunk.length;
        }
        if (offset != entry.data_offset + entry.data_length)
            fuzz_fail("chunks do not cover", offset, entry.data_length);
        if (offset > CHUNK_INDEX_OFFSET_MAX) fuzz_fail("past the bound", offset, 0);
        previous_end = end = offset;
    }
    std::string written;
    if (!chunk_index_write(index, &written)) fuzz_fail("an accepted index cannot be written", 0, 0);
    if (written.size() != size || memcmp(written.data(), data, size) != 0)
        fuzz_fail("written back differently", (long long)written.size(), (long long)size);

    // A plan that fetches everything before a tail, refined with the index.
    zip_delta_plan plan = {};
    plan.archive_size = end + 100;
    plan.tail_offset = end;
    if (end > 0) plan.segments.push_back({0, end, ZIP_DELTA_FETCH, -1});
    plan.segments.push_back({end, 100, ZIP_DELTA_TAIL, -1});
    zip_delta_plan_use_chunks(&plan, index, index);
    long long position = 0, fetched = 0;
    for (const zip_delta_segment& segment : plan.segments) {
        if (segment.offset != position || segment.length <= 0)
            fuzz_fail("the plan does not cover", segment.offset, position);
        if (segment.source == ZIP_DELTA_COPY && segment.kept_offset < 0)
            fuzz_fail("a copy from nowhere", segment.offset, 0);
        if (segment.source == ZIP_DELTA_FETCH) fetched += segment.length;
        position += segment.length;
    }
    if (position != plan.archive_size || fetched != plan.bytes_to_fetch)
        fuzz_fail("the plan's sums", position, fetched);
    return 0;
}
