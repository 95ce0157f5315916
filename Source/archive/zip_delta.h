// Updating a zip archive from the one kept after the last install: which bytes
// of the new archive can be copied from the kept one and which must be
// fetched, worked out from the new archive's central directory alone, and the
// assembly of the new file from both. No network: the caller fetches the
// tail and the planned ranges (HTTP Range) and feeds the bytes in. Paired
// with zip_delta.cpp.
//
// The road, for a caller that knows the new archive's size (signed record):
//   1. zip_delta_tail_range(size)               -> the last bytes to fetch first
//   2. zip_delta_tail_missing(tail, size)       -> 1: fetch the range it names,
//      put those bytes in front of the tail and ask again (at most three
//      rounds); 0: the tail holds the whole central directory; -1: give up
//   3. zip_delta_plan_build(tail, size, kept)   -> the plan, or false: give up
//   4. zip_delta_assemble_begin(plan, ...)      -> writes the copied bytes and the tail
//      zip_delta_assemble_feed(...)             <- the fetched ranges, in any order
//      zip_delta_assemble_finish(...)           -> true when every planned byte is in
//   5. check the new file's size, hash and signature as for a full download.
// "Give up" always means the full download; every such cause is logged.
// The plan only reasons about bytes: whether they are the release's is proven
// by the hash and the signature in step 5, never by the plan.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct chunk_index;

// How many bytes at the end of the new archive are asked for first. The
// central directory costs about 46 bytes plus the name per entry, so 64 KiB
// holds it for some 700 entries of 50-character names in one request; a
// larger one costs one more, exact request. Bytes of the tail before the
// central directory are not lost: the plan takes them from the tail.
static const long long ZIP_DELTA_TAIL_BYTES = 64 * 1024;

// The largest tail (central directory and end records) that a delta works
// with; an archive with a larger one is downloaded whole. 64 MiB is a
// central directory of about a million entries.
static const long long ZIP_DELTA_TAIL_MAX = 64LL * 1024 * 1024;

// The plan fetches exactly the bytes the kept archive cannot give: every
// reused run is copied, however short. Whether two fetched ranges near each
// other are asked for as one is the transport's to weigh (transfer.h), within
// a bound on the bytes this adds; a plan that joined runs here too would move
// that bound.

// The most ranges worth asking for in one multi-range request: each takes about
// 25 bytes of the Range header, whose whole line a server such as nginx holds
// to 8 KiB by default (large_client_header_buffers); 200 leave room for the
// rest of the request.
static const int ZIP_DELTA_RANGES_PER_REQUEST = 200;

// Where a segment's bytes come from.
enum zip_delta_source {
    ZIP_DELTA_COPY = 0,   // the kept archive, at kept_offset
    ZIP_DELTA_FETCH = 1,  // the new archive on the server, at offset
    ZIP_DELTA_TAIL = 2,   // the tail the caller fetched already
};

// length bytes of the new archive at offset.
struct zip_delta_segment {
    long long offset;
    long long length;
    int source;             // zip_delta_source
    long long kept_offset;  // ZIP_DELTA_COPY only; -1 otherwise
};

// The new archive [0, archive_size) as segments in order, without gaps or
// overlaps; neighbouring segments never have the same source unless both are
// copies from places of the kept archive that do not follow each other.
struct zip_delta_plan {
    long long archive_size;
    long long tail_offset;  // the tail covers [tail_offset, archive_size)
    std::vector<zip_delta_segment> segments;
    long long bytes_reused;    // sum of the copies
    long long bytes_to_fetch;  // sum of the fetches (the tail not counted)
    long long bytes_in_tail;   // archive_size - tail_offset
    int entries;               // in the new archive
    int entries_reused;        // copied from the kept archive
    int fetch_ranges;          // the number of ZIP_DELTA_FETCH segments
};

// The range to fetch first: the last ZIP_DELTA_TAIL_BYTES of the archive, or
// all of it when it is smaller. False for a negative size.
bool zip_delta_tail_range(long long archive_size, long long* offset, long long* length);

// Whether tail (the last tail_length bytes of an archive of archive_size bytes)
// holds the end record, any ZIP64 end records and the whole central
// directory. 0: it does. 1: the bytes [*missing_offset, *missing_offset +
// *missing_length) are needed in front of it; fetch them, prepend them and ask
// again. -1: the tail is no zip archive's, or not one a delta can work from
// (spanned, central directory not right before the end records, larger than
// ZIP_DELTA_TAIL_MAX); the cause is logged.
int zip_delta_tail_missing(const unsigned char* tail, size_t tail_length, long long archive_size,
                           long long* missing_offset, long long* missing_length);

// Plans the new archive from its tail (complete as zip_delta_tail_missing
// says) and the kept archive at kept_path. An entry is copied when the kept
// archive has one of the same name whose central record agrees on version
// needed, flags, method, time, date, CRC-32, both sizes and extra fields
// (without the ZIP64 one, which holds offsets), whose own local header repeats
// all of these and the name, and whose bytes (local header, data, data
// descriptor) span exactly as many bytes as the new entry's do up to the next
// entry. Everything else is fetched. False, with the cause logged, when the
// tail or the kept archive is malformed: truncated, offsets outside the file,
// entries that overlap, an entry count that does not match the directory,
// inconsistent ZIP64 records; the same for a kept archive that is missing or
// cannot be read, since a plan that fetches nearly everything is no better
// than the full download.
bool zip_delta_plan_build(const unsigned char* tail, size_t tail_length, long long archive_size, const char* kept_path,
                          zip_delta_plan* plan);

// turns the fetched bytes of the plan that the kept archive holds as identical chunks (same hash and
// length) into copies from the kept archive; updates bytes_reused, bytes_to_fetch, fetch_ranges.
// fresh is the new archive's index, kept the kept archive's (its own index or
// chunk_index_of_archive). A chunk is copied from wherever the kept archive
// holds it, in any entry. Chunks of fresh outside the plan's fetched bytes are
// left alone; whether the copies are right is proven with the whole file.
void zip_delta_plan_use_chunks(zip_delta_plan* plan, const chunk_index& fresh, const chunk_index& kept);

// Joins the fetched ranges separated by the shortest reused runs (which are
// then fetched too) until there are at most max_ranges of them: for a server
// that answers one range per request, or a plan to be fetched in one request.
void zip_delta_plan_limit_ranges(zip_delta_plan* plan, int max_ranges);

// Where one entry's data lies in an archive on disk.
struct zip_delta_entry_data {
    std::string name;
    unsigned method;         // 0 stored, 8 deflated, ...
    unsigned flags;          // general purpose bits (bit 0: encrypted)
    long long data_offset;   // the first byte of its compressed data, after the local header
    long long compressed;    // compressed size
    long long uncompressed;  // size once unpacked
};

// The entries of the archive at path, read from its central directory and
// local headers with the same checks as the planner's. False, with the reason
// written, for an archive that is malformed or cannot be read.
bool zip_delta_entries_of_archive(const char* path, std::vector<zip_delta_entry_data>* entries, char* reason,
                                  size_t reason_size);

// One assembly of a new archive from a plan; see the functions below.
struct zip_delta_assembly;

// Creates (or truncates) output_path and writes the plan's copies, read from
// kept_path, and its tail (tail_length bytes, the tail given to the planner).
// cancelled, when given, is asked between pieces of at most 1 MiB: true stops
// with null. Null on any failure (logged); the output is then removed. The
// plan must stay alive until the assembly ends.
zip_delta_assembly* zip_delta_assemble_begin(const zip_delta_plan* plan, const char* kept_path,
                                             const unsigned char* tail, size_t tail_length, const char* output_path,
                                             bool (*cancelled)(void* argument), void* argument);

// count fetched bytes of the new archive, the first at offset. Ranges may come
// in any order and in pieces; a piece may repeat bytes fed before. False (and
// nothing written) when any of the bytes lies outside the plan's fetched
// segments, or when the file cannot be written; the assembly then stays failed.
bool zip_delta_assemble_feed(zip_delta_assembly* assembly, long long offset, const unsigned char* bytes, size_t count);

// The fed bytes so far that lie within the plan's fetched segments (repeats counted once).
long long zip_delta_assemble_fetched(const zip_delta_assembly* assembly);

// Ends the assembly: true when every fetched segment was fed in full, nothing
// failed and the file holds exactly archive_size bytes. On false (the first
// missing range is logged) the output is removed. Frees the assembly.
bool zip_delta_assemble_finish(zip_delta_assembly* assembly);

// Ends an assembly without finishing it: closes and removes the output. Frees it.
void zip_delta_assemble_abort(zip_delta_assembly* assembly);
