// The cost of an update from one archive to another. See release_delta_report.h.
// It takes the launcher's road with files instead of a server: the tail in
// as many rounds as zip_delta_tail_missing asks, the plan, the refinement by
// chunks, and the ranges costed by the transport's own planner.
#include "release_delta_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "chunk_index.h"
#include "durable_file.h"
#include "log.h"
#include "platform.h"
#include "reason_text.h"
#include "transfer.h"
#include "zip_delta.h"

// The index beside an archive; false when there is none or it does not read.
static bool index_beside(const char* archive_path, chunk_index* index, long long* size)
{
    std::string bytes;
    std::string path = std::string(archive_path) + ".chunks";
    // Any read result other than STORAGE_READ_OK, such as a missing file or one past
    // CHUNK_INDEX_BYTES_MAX, gives false with nothing logged; only an index that reads but does
    // not parse is warned about.
    if (storage_read_file(path.c_str(), (size_t)CHUNK_INDEX_BYTES_MAX, &bytes) != STORAGE_READ_OK) return false;
    char cause[256];
    if (!chunk_index_parse((const unsigned char*)bytes.data(), bytes.size(), index, cause, sizeof cause)) {
        log_warn("delta report: %s: %s; not used", path.c_str(), cause);
        return false;
    }
    *size = (long long)bytes.size();
    return true;
}

static bool read_range(FILE* file, long long offset, long long length, std::string* bytes)
{
    // The buffer is sized first so fread fills it in place; the result is false unless the seek
    // works and exactly length bytes arrive.
    bytes->resize((size_t)length);
    return platform_seek_stream(file, offset) && fread(&(*bytes)[0], 1, (size_t)length, file) == (size_t)length;
}

bool release_delta_report(const char* old_path, const char* new_path, delta_report* report, char* reason,
                          size_t reason_size)
{
    *report = {};
    FILE* file = fopen(new_path, "rb");
    if (file == nullptr) return reason_text(reason, reason_size, "cannot open %s", new_path);
    const long long size = platform_stream_size(file);
    long long offset = 0, length = 0;
    std::string tail, more;
    // The size is checked first, so a file whose size reads as zero or less never asks
    // zip_delta_tail_range for a tail.
    bool ok = size > 0 && zip_delta_tail_range(size, &offset, &length) && read_range(file, offset, length, &tail);
    report->tail_requests = 1;
    while (ok) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing((const unsigned char*)tail.data(), tail.size(), size, &missing_offset,
                                             &missing_length);
        // Zero means the tail holds all that is needed; a positive answer names a range still
        // missing, and a negative one fails the loop.
        if (missing == 0) break;
        // Rounds are bounded: counting from 1, a read is made only while the count is at most 3,
        // so the tail takes at most four requests and a fifth need fails.
        ok = missing > 0 && report->tail_requests <= 3 && read_range(file, missing_offset, missing_length, &more);
        // The new bytes go in front, so the missing range is taken to end where the bytes already
        // held begin, keeping the buffer in file order.
        tail = more + tail;
        report->tail_requests++;
    }
    fclose(file);
    if (!ok) return reason_text(reason, reason_size, "%s: no zip archive a delta can work from", new_path);
    zip_delta_plan plan;
    if (!zip_delta_plan_build((const unsigned char*)tail.data(), tail.size(), size, old_path, &plan))
        return reason_text(reason, reason_size, "no delta from %s to %s (see the log): the whole archive is fetched",
                           old_path, new_path);

    chunk_index fresh, kept;
    report->chunks_indexed = index_beside(new_path, &fresh, &report->index_size);
    if (report->chunks_indexed) {
        long long ignored = 0;
        char cause[256] = "";
        // OLD's index is taken from beside it when present, else built from the archive itself;
        // when both fail only a warning is logged and the refinement still runs.
        if (!index_beside(old_path, &kept, &ignored) && !chunk_index_of_archive(old_path, &kept, cause, sizeof cause))
            log_warn("delta report: the chunks of %s: %s", old_path, cause);
        zip_delta_plan_use_chunks(&plan, fresh, kept);
    }

    report->archive_size = size;
    report->entries = plan.entries;
    report->entries_reused = plan.entries_reused;
    report->bytes_reused = plan.bytes_reused;
    report->bytes_planned = plan.bytes_to_fetch;
    report->bytes_tail = plan.bytes_in_tail;
    // A chunk is reused when copies cover it whole.
    for (const chunk_index_entry& entry : fresh.entries)
        for (const chunk_index_chunk& chunk : entry.chunks) {
            report->chunks++;
            long long covered = 0;
            // Copy segments and chunks share offsets and overlaps are summed: a chunk at 100 of
            // length 50 with copies over 80..130 and 130..160 gets 30 + 20 = 50 and counts as
            // reused.
            for (const zip_delta_segment& segment : plan.segments) {
                if (segment.source != ZIP_DELTA_COPY) continue;
                long long from = std::max(segment.offset, chunk.offset);
                long long to = std::min(segment.offset + segment.length, chunk.offset + chunk.length);
                if (to > from) covered += to - from;
            }
            if (covered == chunk.length) report->chunks_reused++;
        }
    std::vector<transfer_range> ranges;
    for (const zip_delta_segment& segment : plan.segments)
        if (segment.source == ZIP_DELTA_FETCH) ranges.push_back({segment.offset, segment.length});
    transfer_range_cost cost = {}, one = {};
    // Both planners cost the same fetched ranges: the first as the transport joins them, the
    // second with one range to each request.
    transfer_ranges_cost(ranges.data(), ranges.size(), &cost);
    transfer_ranges_cost_one_per_request(ranges.data(), ranges.size(), &one);
    const int index_requests = report->chunks_indexed ? 1 : 0;
    report->bytes_asked = cost.asked_bytes;
    report->bytes_total = report->bytes_tail + report->index_size + cost.asked_bytes;
    // Example: two tail rounds, an index and ranges costed at 2 requests joined and 5 one per
    // request give 2 + 1 + 2 = 5 and 2 + 1 + 5 = 8.
    report->requests = report->tail_requests + index_requests + cost.requests;
    report->requests_one_range = report->tail_requests + index_requests + one.requests;
    return true;
}

static double share(long long part, long long whole)
{
    // Returns 0 instead of dividing when the whole is 0 or less; 1000 of 40000 prints as 2.50 %.
    return whole > 0 ? 100.0 * (double)part / (double)whole : 0.0;
}

void release_delta_report_print(const delta_report* report, const char* old_path, const char* new_path, FILE* out)
{
    fprintf(out, "update from %s to %s (%lld bytes)\n", old_path, new_path, report->archive_size);
    fprintf(out, "entries:  %d reused, %d fetched\n", report->entries_reused, report->entries - report->entries_reused);
    if (report->chunks_indexed)
        fprintf(out, "chunks:   %d reused, %d fetched (index %s.chunks, %lld bytes)\n", report->chunks_reused,
                report->chunks - report->chunks_reused, new_path, report->index_size);
    else
        fprintf(out, "chunks:   none (no %s.chunks: changed entries are fetched whole)\n", new_path);
    fprintf(out,
            "bytes:    %lld to download (%.2f %% of the archive): %lld tail, %lld index, %lld ranges; %lld reused\n",
            report->bytes_total, share(report->bytes_total, report->archive_size), report->bytes_tail,
            report->index_size, report->bytes_asked, report->bytes_reused);
    fprintf(out, "requests: %d (%d where the server takes one range per request)\n", report->requests,
            report->requests_one_range);
}
