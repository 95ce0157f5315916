// libFuzzer target: the delta planner and assembler on any bytes. The input is
// one selector byte, then either one archive that serves as both the kept and
// the new one (selector odd), or a kept archive and a new one (selector even:
// four bytes of the kept one's length first). The tail is asked for as a
// caller would, from the new archive's bytes, in at most four rounds. A plan
// must cover the new archive exactly, in order, with copies that lie inside
// the kept archive; the assembly fed with the planned ranges must give a file
// of the new archive's size, and, when kept and new are the same archive,
// that very archive: an entry copied from itself is itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zip_delta.h"

static std::string kept_path, output_path;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kept_path = fuzz_scratch_dir() + "/kept.zip";
    output_path = fuzz_scratch_dir() + "/assembled.zip";
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    bool same = (data[0] & 1) != 0;
    const uint8_t* kept = data + 1;
    size_t kept_size = size - 1;
    const uint8_t* archive = kept;
    size_t archive_size = kept_size;
    if (!same) {
        if (size < 5) return 0;
        uint32_t length =
            (uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 | (uint32_t)data[4] << 24;
        kept = data + 5;
        kept_size = length < size - 5 ? length : size - 5;
        archive = kept + kept_size;
        archive_size = size - 5 - kept_size;
    }
    fuzz_write_file(kept_path, kept, kept_size);

    long long total = (long long)archive_size, offset = 0, length = 0;
    if (!zip_delta_tail_range(total, &offset, &length)) fuzz_fail("no tail range for a size", total, 0);
    for (int round = 0;; round++) {
        long long missing_offset = 0, missing_length = 0;
        int missing = zip_delta_tail_missing(archive + offset, (size_t)length, total, &missing_offset, &missing_length);
        if (missing < 0) return 0;
        if (missing == 0) break;
        if (missing_offset < 0 || missing_length <= 0 || missing_offset + missing_length != offset)
            fuzz_fail("a missing range that does not end at the tail", missing_offset, missing_length);
        if (round == 3) return 0;
        offset = missing_offset;
        length = total - offset;
    }
    zip_delta_plan plan;
    if (!zip_delta_plan_build(archive + offset, (size_t)length, total, kept_path.c_str(), &plan)) return 0;
    long long position = 0;
    for (const zip_delta_segment& segment : plan.segments) {
        if (segment.offset != position || segment.length <= 0)
            fuzz_fail("a segment out of place", segment.offset, position);
        if (segment.source == ZIP_DELTA_COPY &&
            (segment.kept_offset < 0 || segment.kept_offset + segment.length > (long long)kept_size))
            fuzz_fail("a copy outside the kept archive", segment.kept_offset, segment.length);
        if (segment.source == ZIP_DELTA_TAIL && segment.offset < offset)
            fuzz_fail("a tail segment before the tail", segment.offset, offset);
        position += segment.length;
    }
    if (position != total || plan.bytes_reused + plan.bytes_to_fetch + plan.bytes_in_tail != total)
        fuzz_fail("a plan that does not cover the archive", position, total);

    zip_delta_assembly* assembly = zip_delta_assemble_begin(&plan, kept_path.c_str(), archive + offset, (size_t)length,
                                                            output_path.c_str(), nullptr, nullptr);
    if (assembly == nullptr) fuzz_fail("an assembly that does not start", 0, 0);
    for (const zip_delta_segment& segment : plan.segments)
        if (segment.source == ZIP_DELTA_FETCH &&
            !zip_delta_assemble_feed(assembly, segment.offset, archive + segment.offset, (size_t)segment.length))
            fuzz_fail("planned bytes refused", segment.offset, segment.length);
    if (!zip_delta_assemble_finish(assembly)) fuzz_fail("an assembly fed in full that does not finish", 0, 0);
    std::string assembled = fuzz_read_file(output_path);
    if ((long long)assembled.size() != total)
        fuzz_fail("an assembled file of another size", (long long)assembled.size(), total);
    if (same && memcmp(assembled.data(), archive, archive_size) != 0)
        fuzz_fail("an archive assembled from itself that differs", 0, 0);
    remove(output_path.c_str());
    return 0;
}
