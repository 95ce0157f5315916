// Planning and assembling a new zip archive from the kept one. See zip_delta.h.
//
// The central directory is read by a small parser of its own, since libzip
// opens whole archives only, and here the new archive exists as its last
// bytes alone. Every length and offset in those bytes is checked against the
// bytes at hand and the archive's size before it is used: the tail comes from
// a server and is proven only after the assembly.
//
// Why a copy is exact: an entry's bytes are its local header (30 bytes, the
// name, the local extra field), its data and, with flag bit 3, a data
// descriptor. The central record repeats every local header field but the
// local extra field's length. A deterministic packer (quorvane-release
// publish) writes the same local header for the same central record, so the
// plan copies an entry when the central records agree and the kept entry's
// local header repeats them, and takes the local extra field's length, which
// the new archive does not tell before it is fetched, from the distance to the
// next entry: the new entry must span exactly as many bytes as the kept one.
// Should a packer still differ in the local extra bytes, the assembled file
// fails its hash, and the caller downloads the whole archive.
#include "zip_delta.h"

#include "chunk_index.h"
#include "log.h"
#include "platform.h"
#include "reason_text.h"
#include "zip_end_record.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>

// ---- Zip format constants ----

static const uint32_t local_header_magic = 0x04034b50u;
static const uint32_t central_header_magic = 0x02014b50u;
static const uint32_t zip64_end_record_magic = 0x06064b50u;
static const uint32_t zip64_locator_magic = 0x07064b50u;
// Record sizes without their variable parts; each is checked against the bytes at hand before any
// field inside is read.
static const long long local_header_bytes = 30;
static const long long central_header_bytes = 46;
static const long long end_record_bytes = 22;
static const long long zip64_locator_bytes = 20;
static const long long zip64_end_record_bytes = 56;  // without its extensible data
// The end record's comment length is a u16, so the end record starts at most 22 + 65535 bytes
// before the file's end, and find_directory asks for that much tail before it declares none.
static const long long comment_max = 65535;
// Header ID of the ZIP64 extended information block inside an extra field.
static const unsigned zip64_extra_id = 0x0001;
// General purpose flag bit 3: the CRC and sizes follow the data in a descriptor, and the local
// header may hold zeros for them.
static const unsigned flag_data_descriptor = 0x0008;
// Kept bytes are copied through a buffer of this size, with cancellation checked between pieces.
static const size_t copy_buffer_bytes = 1024 * 1024;

// ---- Little-endian fields ----

static unsigned le16(const unsigned char* at)
{
    // Built from single bytes, so unaligned fields read the same on any host byte order: the bytes
    // 50 4B give 0x4B50.
    return (unsigned)at[0] | ((unsigned)at[1] << 8);
}

static uint32_t le32(const unsigned char* at)
{
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

static uint64_t le64(const unsigned char* at)
{
    // Low word first: the bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
    return (uint64_t)le32(at) | ((uint64_t)le32(at + 4) << 32);
}

// ---- Large files ----

static bool read_at(FILE* file, long long offset, unsigned char* bytes, size_t count)
{
    // Seeks with a long long offset through platform_seek_stream; a short read counts as failure,
    // so true means all count bytes arrived.
    return platform_seek_stream(file, offset) && fread(bytes, 1, count, file) == count;
}

// ---- The central directory ----

// One central directory record, its ZIP64 values resolved.
struct directory_entry {
    std::string name;
    // Fields as read from the central record, kept raw so that they can be compared field by field
    // with a local header and with the kept archive's record.
    unsigned version_needed;
    unsigned flags;
    unsigned method;
    unsigned time;
    unsigned date;
    uint32_t crc;
    // Start as the record's 32-bit values; read_central_extra replaces any that are 0xFFFFFFFF
    // with the ZIP64 block's 64-bit value.
    uint64_t compressed;
    uint64_t uncompressed;
    uint64_t local_offset;
    std::string extra;  // the central extra field without its ZIP64 block
    long long span;     // bytes from local_offset to the next entry or the directory
};

// Where an archive's central directory lies, from its end records.
struct directory_place {
    // After find_directory returns 0 these are the ZIP64 end record's values whenever the archive
    // has one.
    long long directory_offset;
    long long directory_size;
    long long entry_count;
};

// The end records of an archive of size bytes, of which tail holds the last
// tail_length. 0: found, *place set. 1: *need_from is the first byte that must
// be in the tail too. -1: malformed; cause written.
static int find_directory(const unsigned char* tail, size_t tail_length, long long size, directory_place* place,
                          long long* need_from, std::string* cause)
{
    // Refusing here, before any subtraction, keeps tail_start non-negative.
    if (size < end_record_bytes || (long long)tail_length > size) {
        *cause = "an archive of " + std::to_string(size) + " bytes cannot end in " + std::to_string(tail_length);
        return -1;
    }
    // The archive offset of tail[0]; archive offsets below become tail indexes by subtracting it.
    const long long tail_start = size - (long long)tail_length;
    // The end record: its comment runs exactly to the end of the file.
    long long end = zip_find_end_record(tail, tail_length);
    // With no end record in the tail, the tail is widened to the furthest place an end record
    // could start, or the whole file if smaller: an archive of 10,000,000 bytes with a tail of
    // 65,536 gets need_from 9,934,443; with that tail already held the archive has none.
    if (end < 0) {
        long long reach = std::min(size, end_record_bytes + comment_max);
        if ((long long)tail_length < reach) {
            *need_from = size - reach;
            return 1;
        }
        *cause = "no end of central directory record";
        return -1;
    }
    zip_end_fields fields;
    zip_read_end_record(tail + end, &fields);
    const unsigned disk = fields.disk, directory_disk = fields.directory_disk;
    const unsigned here = fields.entries_here, total = fields.entries_total;
    const uint32_t directory_size = fields.directory_size, directory_offset = fields.directory_offset;
    // The archive offset where the end records begin; with ZIP64 it moves back to the ZIP64 end
    // record, because the directory must end right there.
    long long records_start = tail_start + end;
    place->entry_count = total;
    place->directory_size = directory_size;
    place->directory_offset = directory_offset;
    // Any field at its all-ones maximum defers to the ZIP64 records; otherwise the 16- and 32-bit
    // values are final.
    bool zip64 = here == 0xFFFFu || total == 0xFFFFu || directory_size == 0xFFFFFFFFu ||
                 directory_offset == 0xFFFFFFFFu || disk == 0xFFFFu || directory_disk == 0xFFFFu;
    // Only single-disk archives pass: both disk numbers 0 and the entries on this disk equal to
    // the total.
    if (!zip64 && (disk != 0 || directory_disk != 0 || here != total)) {
        *cause = "a spanned archive";
        return -1;
    }
    if (zip64) {
        // The ZIP64 locator is the 20 bytes just before the end record and needs room for a
        // 56-byte ZIP64 end record before it.
        long long locator = records_start - zip64_locator_bytes;
        if (locator < zip64_end_record_bytes) {
            *cause = "the ZIP64 locator would lie before the file";
            return -1;
        }
        // Rather than read outside the tail, ask for bytes from the locator on; the caller retries
        // with the wider tail.
        if (locator < tail_start) {
            *need_from = locator;
            return 1;
        }
        const unsigned char* at = tail + (locator - tail_start);
        if (le32(at) != zip64_locator_magic) {
            *cause = "the end record asks for ZIP64 records that are not there";
            return -1;
        }
        // Locator layout: magic, the disk holding the ZIP64 end record (must be 0), that record's
        // offset, the total disk count (must be 1).
        uint64_t end64 = le64(at + 8);
        if (le32(at + 4) != 0 || le32(at + 16) != 1) {
            *cause = "a spanned archive (ZIP64)";
            return -1;
        }
        // Compared as unsigned before any cast to long long, so an offset near 2^64 is refused
        // rather than turned negative.
        if (end64 > (uint64_t)(locator - zip64_end_record_bytes)) {
            *cause = "the ZIP64 end record lies outside the file";
            return -1;
        }
        if ((long long)end64 < tail_start) {
            *need_from = (long long)end64;
            return 1;
        }
        at = tail + ((long long)end64 - tail_start);
        // record_size counts the bytes after its 12-byte lead (magic and size field); this
        // requires the record, any extensible data included, to end exactly where the locator
        // starts.
        uint64_t record_size = le64(at + 4);
        if (le32(at) != zip64_end_record_magic || record_size != (uint64_t)(locator - (long long)end64 - 12)) {
            *cause = "a damaged ZIP64 end record";
            return -1;
        }
        // After the two disk numbers at 16 and 20 come the entries on this disk, the total
        // entries, and the directory's size and offset.
        uint64_t here64 = le64(at + 24), total64 = le64(at + 32);
        uint64_t size64 = le64(at + 40), offset64 = le64(at + 48);
        if (le32(at + 16) != 0 || le32(at + 20) != 0 || here64 != total64) {
            *cause = "a spanned archive (ZIP64)";
            return -1;
        }
        // Values the end record states in full must be the ZIP64 record's.
        if ((total != 0xFFFFu && total != total64) || (directory_size != 0xFFFFFFFFu && directory_size != size64) ||
            (directory_offset != 0xFFFFFFFFu && directory_offset != offset64)) {
            *cause = "the end record and the ZIP64 end record disagree";
            return -1;
        }
        // Bounding each 64-bit value by the file size makes the casts below exact and keeps later
        // long long sums from overflowing.
        if (size64 > (uint64_t)size || offset64 > (uint64_t)size || total64 > (uint64_t)size) {
            *cause = "the ZIP64 end record states more than the file holds";
            return -1;
        }
        place->entry_count = (long long)total64;
        place->directory_size = (long long)size64;
        place->directory_offset = (long long)offset64;
        records_start = (long long)end64;
    }
    // The central directory right before the end records: what every packer writes.
    if (place->directory_offset > records_start || place->directory_size != records_start - place->directory_offset) {
        *cause = "the central directory does not end where the end records begin";
        return -1;
    }
    // Each record takes at least 46 bytes, so a 4600-byte directory holds at most 100 entries;
    // this also caps the reserve in read_directory.
    if (place->entry_count > place->directory_size / central_header_bytes) {
        *cause = std::to_string(place->entry_count) + " entries cannot fit a central directory of " +
                 std::to_string(place->directory_size) + " bytes";
        return -1;
    }
    // Everything from the directory to the file's end must fit ZIP_DELTA_TAIL_MAX, which bounds
    // the memory a tail or the kept file's end may take.
    if (size - place->directory_offset > ZIP_DELTA_TAIL_MAX) {
        *cause = "a central directory of " + std::to_string(place->directory_size) + " bytes";
        return -1;
    }
    // Asked for only after every other check, so a tail widened to the directory's start makes the
    // next call return 0.
    if (place->directory_offset < tail_start) {
        *need_from = place->directory_offset;
        return 1;
    }
    // 0 means the directory, from directory_offset to the end records, lies wholly in the tail.
    return 0;
}

// Resolves the ZIP64 values of one central record from its extra field, and
// keeps the other extra blocks in entry->extra.
static bool read_central_extra(const unsigned char* extra, size_t length, directory_entry* entry, bool* disk_in_zip64,
                               std::string* cause)
{
    // A 32-bit field at 0xFFFFFFFF means its value is in the ZIP64 block, which holds only such
    // values, in the order uncompressed, compressed, local offset, then disk.
    bool need_uncompressed = entry->uncompressed == 0xFFFFFFFFu;
    bool need_compressed = entry->compressed == 0xFFFFFFFFu;
    bool need_offset = entry->local_offset == 0xFFFFFFFFu;
    bool found = false;
    size_t at = 0;
    // Each block is an id (u16), a size (u16) and its data; every bound is tested by subtracting
    // from length, so nothing wraps.
    while (at < length) {
        if (length - at < 4) {
            *cause = "a truncated extra field in " + entry->name;
            return false;
        }
        unsigned id = le16(extra + at), block = le16(extra + at + 2);
        if (length - at - 4 < block) {
            *cause = "an extra field running past its record in " + entry->name;
            return false;
        }
        const unsigned char* data = extra + at + 4;
        // Only the first ZIP64 block is read; a second one is kept in extra like any other block
        // and so takes part in comparing records.
        if (id == zip64_extra_id && !found) {
            found = true;
            // used counts the ZIP64 bytes consumed; four or more left afterwards hold the disk
            // number, which read_directory needs before it accepts the 0xFFFF disk marker.
            size_t used = 0;
            uint64_t* wanted[3] = {need_uncompressed ? &entry->uncompressed : nullptr,
                                   need_compressed ? &entry->compressed : nullptr,
                                   need_offset ? &entry->local_offset : nullptr};
            for (uint64_t* value : wanted) {
                if (value == nullptr) continue;
                if (block - used < 8) {
                    *cause = "a ZIP64 extra field too short for its values in " + entry->name;
                    return false;
                }
                *value = le64(data + used);
                used += 8;
            }
            *disk_in_zip64 = block - used >= 4;
        } else {
            // Other blocks are kept whole, header included; leaving out the ZIP64 block, which
            // carries the local offset, lets the records of two archives compare equal when only
            // their offsets differ.
            entry->extra.append((const char*)extra + at, 4 + (size_t)block);
        }
        at += 4 + (size_t)block;
    }
    // A marker with no ZIP64 block would leave 0xFFFFFFFF standing as a real size or offset.
    if ((need_uncompressed || need_compressed || need_offset) && !found) {
        *cause = "ZIP64 sizes without a ZIP64 extra field in " + entry->name;
        return false;
    }
    return true;
}

// Reads the place->entry_count records of the central directory at
// directory (place->directory_size bytes) of an archive of size bytes, and
// gives each entry its span. False, cause written, when the records do not
// fill the directory exactly or the entries overlap.
static bool read_directory(const unsigned char* directory, const directory_place& place,
                           std::vector<directory_entry>* entries, std::string* cause)
{
    entries->clear();
    // Bounded, since find_directory kept entry_count at or below directory_size / 46.
    entries->reserve((size_t)place.entry_count);
    const long long length = place.directory_size;
    long long at = 0;
    for (long long i = 0; i < place.entry_count; i++) {
        // The 46 fixed bytes must remain before any of their fields is read.
        if (length - at < central_header_bytes || le32(directory + at) != central_header_magic) {
            *cause = "central record " + std::to_string(i) + " is missing or damaged";
            return false;
        }
        const unsigned char* record = directory + at;
        // Name, extra field and comment follow the fixed part in that order; their lengths sit at
        // offsets 28, 30 and 32.
        unsigned name_length = le16(record + 28), extra_length = le16(record + 30), comment_length = le16(record + 32);
        // At most 46 + 3 × 65535 bytes, compared with what is left of the directory before any
        // variable part is read.
        long long record_length = central_header_bytes + name_length + extra_length + comment_length;
        if (length - at < record_length) {
            *cause = "central record " + std::to_string(i) + " runs past the central directory";
            return false;
        }
        directory_entry entry;
        entry.version_needed = le16(record + 6);
        entry.flags = le16(record + 8);
        entry.method = le16(record + 10);
        entry.time = le16(record + 12);
        entry.date = le16(record + 14);
        entry.crc = le32(record + 16);
        entry.compressed = le32(record + 20);
        entry.uncompressed = le32(record + 24);
        entry.local_offset = le32(record + 42);
        entry.name.assign((const char*)record + central_header_bytes, name_length);
        unsigned disk = le16(record + 34);
        bool disk_in_zip64 = false;
        if (!read_central_extra(record + central_header_bytes + name_length, extra_length, &entry, &disk_in_zip64,
                                cause))
            return false;
        // Disk 0 is required, or the 0xFFFF marker with a disk number carried in the ZIP64 block.
        if (disk != 0 && !(disk == 0xFFFFu && disk_in_zip64)) {
            *cause = entry.name + " lies on another disk";
            return false;
        }
        // Set below once every record is read, since a span needs the next entry by offset.
        entry.span = 0;
        entries->push_back(std::move(entry));
        at += record_length;
    }
    // The counted records must use the directory exactly; bytes left over mean records the count
    // does not cover.
    if (at != length) {
        *cause =
            "the end record counts " + std::to_string(place.entry_count) + " entries, the central directory holds more";
        return false;
    }
    // Spans: from each entry to the next one in the file, the last to the directory.
    std::vector<size_t> order(entries->size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // Sorted by local offset, as directory order need not match file order; two records at one
    // offset leave the first a distance of 0, which fails the check below.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return (*entries)[a].local_offset < (*entries)[b].local_offset; });
    for (size_t k = 0; k < order.size(); k++) {
        directory_entry& entry = (*entries)[order[k]];
        uint64_t next = k + 1 < order.size() ? (*entries)[order[k + 1]].local_offset : (uint64_t)place.directory_offset;
        // The least an entry can occupy: the 30-byte header, its name and, with a descriptor, 12
        // bytes (CRC and two 32-bit sizes); the local extra may be empty.
        uint64_t least =
            (uint64_t)local_header_bytes + entry.name.size() + ((entry.flags & flag_data_descriptor) ? 12 : 0);
        // Three unsigned steps, none of which can wrap: offset 100, next 200, a 10-byte name and
        // no descriptor give least 40 and room 60, so the compressed size may be at most 60.
        if (entry.local_offset > next || next - entry.local_offset < least ||
            next - entry.local_offset - least < entry.compressed) {
            *cause = entry.name + " overlaps the next entry or the central directory";
            return false;
        }
        // The span holds header, local extra, data and any descriptor, so the plan can copy or
        // fetch an entry as one run.
        entry.span = (long long)(next - entry.local_offset);
    }
    return true;
}

// The central directory of an archive given as its tail (complete).
static bool directory_of_tail(const unsigned char* tail, size_t tail_length, long long size, directory_place* place,
                              std::vector<directory_entry>* entries, std::string* cause)
{
    long long need_from = 0;
    // Unlike directory_of_file this cannot read more, so a request for earlier bytes is an error.
    int found = find_directory(tail, tail_length, size, place, &need_from, cause);
    if (found == 1) {
        *cause = "the tail lacks the bytes from " + std::to_string(need_from);
        return false;
    }
    if (found != 0) return false;
    // Safe because a return of 0 proved the directory lies inside the tail.
    const unsigned char* directory = tail + (place->directory_offset - (size - (long long)tail_length));
    return read_directory(directory, *place, entries, cause);
}

// The central directory of the archive open as file: its tail read as the
// new archive's is fetched, in at most three rounds.
static bool directory_of_file(FILE* file, long long* size, directory_place* place,
                              std::vector<directory_entry>* entries, std::string* cause)
{
    *size = platform_stream_size(file);
    // A negative size is taken as failure.
    if (*size < 0) {
        *cause = "cannot tell its size";
        return false;
    }
    // Starts with the tail a server is asked for first, the last ZIP_DELTA_TAIL_BYTES or the whole
    // file, so the kept archive is read the way the new one is.
    long long from = *size - std::min(*size, ZIP_DELTA_TAIL_BYTES);
    std::vector<unsigned char> tail;
    // The first read plus up to three widenings, each from the earlier offset find_directory asks
    // for.
    for (int round = 0; round < 4; round++) {
        try {
            // A very large request fails with bad_alloc and is reported instead of escaping.
            tail.resize((size_t)(*size - from));
        } catch (const std::bad_alloc&) {
            *cause = "no memory for its central directory";
            return false;
        }
        if (!read_at(file, from, tail.data(), tail.size())) {
            *cause = "cannot read its end";
            return false;
        }
        long long need_from = 0;
        int found = find_directory(tail.data(), tail.size(), *size, place, &need_from, cause);
        if (found < 0) return false;
        // The directory's offset made relative to from, the archive offset of tail[0].
        if (found == 0) return read_directory(tail.data() + (place->directory_offset - from), *place, entries, cause);
        from = need_from;
    }
    *cause = "its end records keep pointing further back";
    return false;
}

// ---- Tail ----

bool zip_delta_tail_range(long long archive_size, long long* offset, long long* length)
{
    // A negative size gives no range; an archive smaller than ZIP_DELTA_TAIL_BYTES is fetched
    // whole.
    if (archive_size < 0) return false;
    *length = std::min(archive_size, ZIP_DELTA_TAIL_BYTES);
    *offset = archive_size - *length;
    return true;
}

int zip_delta_tail_missing(const unsigned char* tail, size_t tail_length, long long archive_size,
                           long long* missing_offset, long long* missing_length)
{
    directory_place place;
    long long need_from = 0;
    std::string cause;
    int found = find_directory(tail, tail_length, archive_size, &place, &need_from, &cause);
    if (found < 0) {
        log_trace("zip delta tail: %s", cause.c_str());
        return -1;
    }
    // The missing bytes run from need_from to the current tail's start, to be prepended: archive
    // 10,000,000, tail 65,536 from 9,934,464, need_from 9,000,000 gives 934,464 bytes.
    if (found == 1) {
        *missing_offset = need_from;
        *missing_length = archive_size - (long long)tail_length - need_from;
    }
    // As find_directory: 0 complete, 1 more bytes needed, -1 unusable with the cause only logged.
    return found;
}

// ---- Planning ----

// Appends a segment, joining it to the last one when they continue each other.
static void add_segment(std::vector<zip_delta_segment>* segments, long long offset, long long length, int source,
                        long long kept_offset)
{
    // Lengths of 0 or less arise from clamping to the tail offset and are dropped.
    if (length <= 0) return;
    if (!segments->empty()) {
        zip_delta_segment& last = segments->back();
        // Copies join only when the kept bytes also continue, so a joined copy stays one
        // contiguous read of the kept archive.
        if (last.source == source && last.offset + last.length == offset &&
            (source != ZIP_DELTA_COPY || last.kept_offset + last.length == kept_offset)) {
            last.length += length;
            return;
        }
    }
    // kept_offset is -1 for every segment that is not a copy.
    segments->push_back({offset, length, source, source == ZIP_DELTA_COPY ? kept_offset : -1});
}

// Recounts the plan's figures from its segments.
static void count_plan(zip_delta_plan* plan)
{
    plan->bytes_reused = plan->bytes_to_fetch = 0;
    // Everything from tail_offset to the end comes from the tail already held.
    plan->bytes_in_tail = plan->archive_size - plan->tail_offset;
    plan->fetch_ranges = 0;
    for (const zip_delta_segment& segment : plan->segments) {
        if (segment.source == ZIP_DELTA_COPY) plan->bytes_reused += segment.length;
        if (segment.source == ZIP_DELTA_FETCH) {
            plan->bytes_to_fetch += segment.length;
            // Adjacent fetches have been joined by add_segment, so this counts separate ranges to
            // request.
            plan->fetch_ranges++;
        }
    }
}

// Fetches the reused runs between two fetched ranges instead of copying them,
// the shortest first, while there are more than max_ranges fetched ranges.
static void join_gaps(zip_delta_plan* plan, int max_ranges)
{
    std::vector<zip_delta_segment>& segments = plan->segments;
    // A gap: the copies from segments[first] up to segments[last - 1], a fetch on either side.
    struct gap {
        size_t first, last;
        long long length;
    };
    std::vector<gap> gaps;
    // (size_t)-1 marks that no fetch has been seen yet.
    size_t previous_fetch = (size_t)-1;
    int ranges = 0;
    for (size_t i = 0; i < segments.size(); i++) {
        if (segments[i].source != ZIP_DELTA_FETCH) continue;
        ranges++;
        // A gap exists only when segments lie between two fetches; those are copies, since the
        // tail segment comes last.
        if (previous_fetch != (size_t)-1 && previous_fetch + 1 < i) {
            // The gap's length: from the end of the earlier fetch to the start of the later one.
            long long length = segments[i].offset - (segments[previous_fetch].offset + segments[previous_fetch].length);
            gaps.push_back({previous_fetch + 1, i, length});
        }
        previous_fetch = i;
    }
    // A stable sort keeps gaps of equal length in file order, so the earlier one is joined first.
    std::stable_sort(gaps.begin(), gaps.end(), [](const gap& a, const gap& b) { return a.length < b.length; });
    for (const gap& g : gaps) {
        // Each joined gap merges two ranges into one: 5 ranges with max_ranges 3 turn the two
        // shortest gaps into fetches.
        if (ranges <= max_ranges) break;
        for (size_t i = g.first; i < g.last; i++) {
            segments[i].source = ZIP_DELTA_FETCH;
            segments[i].kept_offset = -1;
        }
        ranges--;
    }
    // Adding every segment afresh merges the converted copies with the fetches on either side.
    std::vector<zip_delta_segment> joined;
    for (const zip_delta_segment& segment : segments)
        add_segment(&joined, segment.offset, segment.length, segment.source, segment.kept_offset);
    segments = std::move(joined);
    count_plan(plan);
}

void zip_delta_plan_limit_ranges(zip_delta_plan* plan, int max_ranges)
{
    // A limit of 0 or less leaves the plan as it is.
    if (plan != nullptr && max_ranges > 0) join_gaps(plan, max_ranges);
}

// Whether the kept entry's local header at its offset repeats the new entry's
// central record, and its bytes run as far as the new entry's.
static bool kept_local_header_agrees(FILE* kept, const directory_entry& entry, const directory_entry& old)
{
    // The name is matched by lookup, so the kept header holds this many bytes before its extra
    // field.
    std::vector<unsigned char> header((size_t)local_header_bytes + entry.name.size());
    if (!read_at(kept, (long long)old.local_offset, header.data(), header.size())) return false;
    const unsigned char* at = header.data();
    bool descriptor = (entry.flags & flag_data_descriptor) != 0;
    // With a data descriptor the local header may hold 0 for the sizes and CRC; 0xFFFFFFFF defers
    // to a ZIP64 local extra.
    auto size_field_agrees = [&](uint32_t field, uint64_t value) {
        return field == value || field == 0xFFFFFFFFu || (descriptor && field == 0);
    };
    if (le32(at) != local_header_magic || le16(at + 4) != entry.version_needed || le16(at + 6) != entry.flags ||
        le16(at + 8) != entry.method || le16(at + 10) != entry.time || le16(at + 12) != entry.date ||
        !(le32(at + 14) == entry.crc || (descriptor && le32(at + 14) == 0)) ||
        !size_field_agrees(le32(at + 18), entry.compressed) || !size_field_agrees(le32(at + 22), entry.uncompressed) ||
        le16(at + 26) != entry.name.size() ||
        memcmp(at + local_header_bytes, entry.name.data(), entry.name.size()) != 0)
        return false;
    // What the kept entry uses before any descriptor: header, name, its own local extra (length at
    // offset 28) and the data.
    uint64_t used = (uint64_t)local_header_bytes + entry.name.size() + le16(at + 28) + entry.compressed;
    if (used > (uint64_t)old.span) return false;
    uint64_t rest = (uint64_t)old.span - used;
    // The rest must be a descriptor: 12 or 16 bytes (with signature) for 32-bit sizes, 20 or 24
    // for 64-bit; without one nothing may remain. Span 1,000,100, name 10, extra 0 and data
    // 1,000,044 leave 16, a signed descriptor.
    return descriptor ? rest == 12 || rest == 16 || rest == 20 || rest == 24 : rest == 0;
}

static bool same_central_record(const directory_entry& a, const directory_entry& b)
{
    // The name is matched by lookup; equal spans make the new entry take exactly the kept entry's
    // bytes, which gives its local extra the kept one's length.
    return a.version_needed == b.version_needed && a.flags == b.flags && a.method == b.method && a.time == b.time &&
           a.date == b.date && a.crc == b.crc && a.compressed == b.compressed && a.uncompressed == b.uncompressed &&
           a.extra == b.extra && a.span == b.span;
}

bool zip_delta_plan_build(const unsigned char* tail, size_t tail_length, long long archive_size, const char* kept_path,
                          zip_delta_plan* plan)
{
    std::string cause;
    directory_place place;
    std::vector<directory_entry> entries;
    if (tail == nullptr || plan == nullptr || kept_path == nullptr) {
        log_trace("zip delta plan: no tail, plan or kept archive given");
        return false;
    }
    // The tail must be complete here; zip_delta_tail_missing is how a caller learns which earlier
    // bytes it still needs.
    if (!directory_of_tail(tail, tail_length, archive_size, &place, &entries, &cause)) {
        log_trace("zip delta plan: the new archive's tail: %s", cause.c_str());
        return false;
    }
    FILE* kept = fopen(kept_path, "rb");
    if (kept == nullptr) {
        log_trace("zip delta plan: cannot open the kept archive %s", kept_path);
        return false;
    }
    long long kept_size = 0;
    directory_place kept_place;
    std::vector<directory_entry> kept_entries;
    if (!directory_of_file(kept, &kept_size, &kept_place, &kept_entries, &cause)) {
        fclose(kept);
        log_trace("zip delta plan: the kept archive %s: %s", kept_path, cause.c_str());
        return false;
    }
    // By name; a name the kept archive holds twice is not reused.
    std::unordered_map<std::string, long long> kept_by_name;
    for (size_t i = 0; i < kept_entries.size(); i++) {
        auto placed = kept_by_name.emplace(kept_entries[i].name, (long long)i);
        // -1 marks the name as held twice, so neither kept entry is copied.
        if (!placed.second) placed.first->second = -1;
    }

    // New entries are walked by offset so segments are appended in file order, which add_segment's
    // joining and the later passes rely on.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return entries[a].local_offset < entries[b].local_offset; });

    const long long tail_offset = archive_size - (long long)tail_length;
    std::vector<zip_delta_segment> segments;
    int reused = 0;
    long long position = 0;
    // Stops at the tail: everything from tail_offset on is the tail segment, so an entry starting
    // there adds nothing.
    for (size_t k = 0; k < order.size() && position < tail_offset; k++) {
        const directory_entry& entry = entries[order[k]];
        long long offset = (long long)entry.local_offset;
        // Bytes before this entry that no entry covers are fetched.
        add_segment(&segments, position, std::min(offset, tail_offset) - position, ZIP_DELTA_FETCH, -1);
        position = std::min(offset, tail_offset);
        // An entry crossing into the tail is cut at tail_offset; its later part comes from the
        // tail.
        long long end = std::min(offset + entry.span, tail_offset);
        auto found = kept_by_name.find(entry.name);
        // Copy only when the name is unique in the kept archive, the central records agree (span
        // included) and the kept local header repeats the record.
        bool copy = found != kept_by_name.end() && found->second >= 0 &&
                    same_central_record(entry, kept_entries[(size_t)found->second]) &&
                    kept_local_header_agrees(kept, entry, kept_entries[(size_t)found->second]);
        if (copy) {
            reused++;
            // The copy spans the whole entry, so kept bytes from kept_offset map one to one onto
            // the new entry's.
            add_segment(&segments, position, end - position, ZIP_DELTA_COPY,
                        (long long)kept_entries[(size_t)found->second].local_offset);
        } else {
            add_segment(&segments, position, end - position, ZIP_DELTA_FETCH, -1);
        }
        position = end;
    }
    fclose(kept);
    // Covers whatever the entries left before the tail, for example the whole front of an archive
    // without entries.
    add_segment(&segments, position, tail_offset - position, ZIP_DELTA_FETCH, -1);
    // The plan now covers [0, archive_size) in order, without gaps or overlap, which segment_at
    // relies on.
    add_segment(&segments, tail_offset, archive_size - tail_offset, ZIP_DELTA_TAIL, -1);

    plan->archive_size = archive_size;
    plan->tail_offset = tail_offset;
    plan->segments = std::move(segments);
    plan->entries = (int)entries.size();
    plan->entries_reused = reused;
    count_plan(plan);
    log_trace(
        "zip delta plan: %d of %d entries reused, %lld bytes copied, %lld to fetch in %d ranges, %lld in the tail",
        reused, plan->entries, plan->bytes_reused, plan->bytes_to_fetch, plan->fetch_ranges, plan->bytes_in_tail);
    return true;
}

// ---- Chunks ----

void zip_delta_plan_use_chunks(zip_delta_plan* plan, const chunk_index& fresh, const chunk_index& kept)
{
    if (plan == nullptr) return;
    // The kept archive's chunks by hash and length; the first place of each will do.
    auto key_of = [](const chunk_index_chunk& chunk) {
        // The key is the 32 hash bytes followed by the length's raw bytes, so equal hashes with
        // different lengths do not match.
        std::string key((const char*)chunk.hash, sizeof chunk.hash);
        key.append((const char*)&chunk.length, sizeof chunk.length);
        return key;
    };
    std::unordered_map<std::string, long long> kept_at;
    for (const chunk_index_entry& entry : kept.entries)
        for (const chunk_index_chunk& chunk : entry.chunks)
            if (chunk.offset >= 0 && chunk.length > 0) kept_at.emplace(key_of(chunk), chunk.offset);
    // The new archive's chunks the kept one holds, in the order of the file.
    struct match {
        long long offset, end, kept_offset;
    };
    std::vector<match> matches;
    for (const chunk_index_entry& entry : fresh.entries)
        for (const chunk_index_chunk& chunk : entry.chunks) {
            // Chunks outside the new archive are skipped; offset > archive_size - length avoids
            // overflowing offset + length.
            if (chunk.offset < 0 || chunk.length <= 0 || chunk.offset > plan->archive_size - chunk.length) continue;
            auto found = kept_at.find(key_of(chunk));
            if (found != kept_at.end()) matches.push_back({chunk.offset, chunk.offset + chunk.length, found->second});
        }
    if (matches.empty()) return;
    // Sorted by offset so one forward index, first, can walk them against the segments in file
    // order.
    std::sort(matches.begin(), matches.end(), [](const match& a, const match& b) { return a.offset < b.offset; });

    std::vector<zip_delta_segment> segments;
    size_t first = 0;
    for (const zip_delta_segment& segment : plan->segments) {
        long long position = segment.offset, end = segment.offset + segment.length;
        // Only fetched ranges are replaced; copies and the tail pass through unchanged.
        if (segment.source != ZIP_DELTA_FETCH) {
            add_segment(&segments, segment.offset, segment.length, segment.source, segment.kept_offset);
            continue;
        }
        while (first < matches.size() && matches[first].end <= position) first++;
        // Matches ending at or before this segment's start cannot reach it or any later segment,
        // so first skips them for good.
        for (size_t i = first; i < matches.size() && matches[i].offset < end; i++) {
            // The chunk is clipped to the segment and to what earlier matches already took
            // (position).
            long long from = std::max(matches[i].offset, position), to = std::min(matches[i].end, end);
            if (to <= from) continue;
            add_segment(&segments, position, from - position, ZIP_DELTA_FETCH, -1);
            // The kept offset moves by as much as the clip cut from the chunk's start: a chunk at
            // 1000 here and 5000 in the kept archive, clipped to start at 1200, copies from 5200.
            add_segment(&segments, from, to - from, ZIP_DELTA_COPY,
                        matches[i].kept_offset + (from - matches[i].offset));
            position = to;
        }
        add_segment(&segments, position, end - position, ZIP_DELTA_FETCH, -1);
    }
    long long fetched_before = plan->bytes_to_fetch;
    plan->segments = std::move(segments);
    count_plan(plan);
    log_trace("zip delta plan: %zu chunks held by the kept archive, %lld bytes to fetch instead of %lld in %d ranges",
              matches.size(), plan->bytes_to_fetch, fetched_before, plan->fetch_ranges);
}

// ---- Entries of an archive on disk ----

bool zip_delta_entries_of_archive(const char* path, std::vector<zip_delta_entry_data>* entries, char* reason,
                                  size_t reason_size)
{
    entries->clear();
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return reason_text(reason, reason_size, "cannot open %s", path);
    long long size = 0;
    directory_place place;
    std::vector<directory_entry> directory;
    std::string cause;
    if (!directory_of_file(file, &size, &place, &directory, &cause)) {
        fclose(file);
        return reason_text(reason, reason_size, "%s: %s", path, cause.c_str());
    }
    // Sorted by offset so local headers are read in file order.
    std::sort(directory.begin(), directory.end(),
              [](const directory_entry& a, const directory_entry& b) { return a.local_offset < b.local_offset; });
    for (const directory_entry& entry : directory) {
        unsigned char header[local_header_bytes];
        // Only the 30 fixed bytes are read; the name comes from the central record.
        if (!read_at(file, (long long)entry.local_offset, header, sizeof header) ||
            le32(header) != local_header_magic) {
            fclose(file);
            return reason_text(reason, reason_size, "%s: the local header of %s is missing or damaged", path,
                               entry.name.c_str());
        }
        // The data starts after the local header, its name and its local extra, with both lengths
        // taken from the local header, since the local extra may differ from the central one.
        long long header_length = local_header_bytes + le16(header + 26) + le16(header + 28);
        // Header and compressed data must both fit the entry's span.
        if (header_length > entry.span || entry.span - header_length < (long long)entry.compressed) {
            fclose(file);
            return reason_text(reason, reason_size, "%s: the data of %s runs past its place", path, entry.name.c_str());
        }
        entries->push_back({entry.name, entry.method, entry.flags, (long long)entry.local_offset + header_length,
                            (long long)entry.compressed, (long long)entry.uncompressed});
    }
    fclose(file);
    return true;
}

// ---- Assembly ----

struct zip_delta_assembly {
    // Not owned: the plan must outlive the assembly, since feed and finish read its segments.
    const zip_delta_plan* plan;
    std::string output_path;
    FILE* output;
    // Set by a failed feed; later feeds return false and finish removes the output.
    bool failed;
    std::map<long long, long long> filled;  // fed ranges within fetches: start -> end, disjoint, not touching
};

static void close_and_remove(zip_delta_assembly* assembly)
{
    if (assembly->output != nullptr) fclose(assembly->output);
    assembly->output = nullptr;
    remove(assembly->output_path.c_str());
}

static bool write_at(FILE* output, long long offset, const unsigned char* bytes, size_t count)
{
    // A seek before each write lets fed ranges arrive in any order.
    return platform_seek_stream(output, offset) && fwrite(bytes, 1, count, output) == count;
}

zip_delta_assembly* zip_delta_assemble_begin(const zip_delta_plan* plan, const char* kept_path,
                                             const unsigned char* tail, size_t tail_length, const char* output_path,
                                             bool (*cancelled)(void* argument), void* argument)
{
    // The tail given must be exactly the plan's, archive_size - tail_offset bytes.
    if (plan == nullptr || kept_path == nullptr || output_path == nullptr ||
        (long long)tail_length != plan->archive_size - plan->tail_offset || (tail == nullptr && tail_length != 0)) {
        log_trace("zip delta assembly: the tail is not the plan's");
        return nullptr;
    }
    // nothrow new and the catch turn every allocation failure into a null return rather than an
    // exception.
    zip_delta_assembly* assembly = new (std::nothrow) zip_delta_assembly();
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(copy_buffer_bytes);
        if (assembly != nullptr) assembly->output_path = output_path;
    } catch (const std::bad_alloc&) {
        delete assembly;
        assembly = nullptr;
    }
    if (assembly == nullptr) {
        log_warn("zip delta assembly: no memory");
        return nullptr;
    }
    assembly->plan = plan;
    assembly->failed = false;
    FILE* kept = fopen(kept_path, "rb");
    assembly->output = fopen(output_path, "wb");
    const char* failure = kept == nullptr               ? "cannot open the kept archive"
                          : assembly->output == nullptr ? "cannot create the new archive"
                                                        : nullptr;
    // Writes everything not fetched: the tail and every copy from the kept archive; fetch segments
    // are left for zip_delta_assemble_feed.
    for (size_t i = 0; failure == nullptr && i < plan->segments.size(); i++) {
        const zip_delta_segment& segment = plan->segments[i];
        if (segment.source == ZIP_DELTA_TAIL) {
            // skip is the segment's position within the tail.
            long long skip = segment.offset - plan->tail_offset;
            if (skip < 0 || segment.length > (long long)tail_length - skip ||
                !write_at(assembly->output, segment.offset, tail + skip, (size_t)segment.length))
                failure = "cannot write the tail";
            continue;
        }
        if (segment.source != ZIP_DELTA_COPY) continue;
        for (long long done = 0; failure == nullptr && done < segment.length;) {
            // Checked before each piece of at most copy_buffer_bytes, so a long copy can stop
            // partway.
            if (cancelled != nullptr && cancelled(argument)) {
                failure = "cancelled";
                break;
            }
            size_t piece = (size_t)std::min(segment.length - done, (long long)buffer.size());
            if (!read_at(kept, segment.kept_offset + done, buffer.data(), piece))
                failure = "cannot read the kept archive";
            else if (!write_at(assembly->output, segment.offset + done, buffer.data(), piece))
                failure = "cannot write the new archive";
            done += (long long)piece;
        }
    }
    if (kept != nullptr) fclose(kept);
    // On any failure the partial output is deleted and nothing is returned to free.
    if (failure != nullptr) {
        log_trace("zip delta assembly: %s (%s, %s)", failure, kept_path, output_path);
        close_and_remove(assembly);
        delete assembly;
        return nullptr;
    }
    return assembly;
}

// The index of the segment that holds offset (the plan covers [0, archive_size)).
static size_t segment_at(const zip_delta_plan* plan, long long offset)
{
    // The first segment starting after offset, less one, is the one holding it; segments at 0, 500
    // and 900 and offset 700 give index 1.
    auto after = std::upper_bound(plan->segments.begin(), plan->segments.end(), offset,
                                  [](long long value, const zip_delta_segment& s) { return value < s.offset; });
    return (size_t)(after - plan->segments.begin()) - 1;
}

bool zip_delta_assemble_feed(zip_delta_assembly* assembly, long long offset, const unsigned char* bytes, size_t count)
{
    // A failed assembly refuses all further bytes; only finish or abort release it.
    if (assembly == nullptr || assembly->failed) return false;
    if (count == 0) return true;
    const zip_delta_plan* plan = assembly->plan;
    // Tested in subtraction form so that offset + count cannot overflow.
    if (bytes == nullptr || offset < 0 || offset >= plan->archive_size ||
        (long long)count > plan->archive_size - offset) {
        log_trace("zip delta assembly: %zu bytes at %lld lie outside the archive of %lld bytes", count, offset,
                  plan->archive_size);
        assembly->failed = true;
        return false;
    }
    const long long end = offset + (long long)count;
    // Every segment the range touches must be a fetch; other bytes would overwrite what was
    // written from the kept archive or the tail.
    for (size_t i = segment_at(plan, offset); i < plan->segments.size() && plan->segments[i].offset < end; i++) {
        if (plan->segments[i].source != ZIP_DELTA_FETCH) {
            log_trace("zip delta assembly: bytes %lld..%lld were not asked for (%lld..%lld is not fetched)", offset,
                      end - 1, plan->segments[i].offset, plan->segments[i].offset + plan->segments[i].length - 1);
            assembly->failed = true;
            return false;
        }
    }
    // Written before it is recorded, so filled holds only ranges that reached the file.
    if (!write_at(assembly->output, offset, bytes, count)) {
        log_trace("zip delta assembly: cannot write %s", assembly->output_path.c_str());
        assembly->failed = true;
        return false;
    }
    // Record [offset, end), joined with every range it touches.
    long long start = offset, stop = end;
    // A range ending exactly at start joins too (>=), keeping filled disjoint and not touching:
    // with {0→100, 200→300}, feeding 100..200 leaves 0→300.
    auto it = assembly->filled.upper_bound(start);
    if (it != assembly->filled.begin() && std::prev(it)->second >= start) --it;
    while (it != assembly->filled.end() && it->first <= stop) {
        start = std::min(start, it->first);
        stop = std::max(stop, it->second);
        it = assembly->filled.erase(it);
    }
    assembly->filled.emplace(start, stop);
    return true;
}

long long zip_delta_assemble_fetched(const zip_delta_assembly* assembly)
{
    // Ranges are disjoint, so the sum counts distinct bytes; bytes fed twice count once.
    long long total = 0;
    if (assembly != nullptr)
        for (const auto& range : assembly->filled) total += range.second - range.first;
    return total;
}

bool zip_delta_assemble_finish(zip_delta_assembly* assembly)
{
    if (assembly == nullptr) return false;
    const zip_delta_plan* plan = assembly->plan;
    bool complete = !assembly->failed;
    for (const zip_delta_segment& segment : plan->segments) {
        // Ranges never touch, so a fetch segment is complete only when the range starting at or
        // before it reaches its end.
        if (!complete || segment.source != ZIP_DELTA_FETCH) continue;
        auto it = assembly->filled.upper_bound(segment.offset);
        bool covered = it != assembly->filled.begin() && std::prev(it)->second >= segment.offset + segment.length;
        if (!covered) {
            log_trace("zip delta assembly: bytes %lld..%lld of %s never arrived", segment.offset,
                      segment.offset + segment.length - 1, assembly->output_path.c_str());
            complete = false;
        }
    }
    if (complete) {
        // The output's size must equal the archive's exactly.
        long long size = platform_stream_size(assembly->output);
        bool flushed = fflush(assembly->output) == 0;
        bool closed = fclose(assembly->output) == 0;
        // Cleared so close_and_remove does not close the file a second time.
        assembly->output = nullptr;
        if (!flushed || !closed || size != plan->archive_size) {
            log_trace("zip delta assembly: %s holds %lld bytes, not %lld", assembly->output_path.c_str(), size,
                      plan->archive_size);
            complete = false;
        }
    }
    // An incomplete output is removed; a complete one stays at output_path.
    if (!complete) close_and_remove(assembly);
    // Freed in every case, so the handle must not be used after finish.
    delete assembly;
    return complete;
}

void zip_delta_assemble_abort(zip_delta_assembly* assembly)
{
    if (assembly == nullptr) return;
    // The partial output is removed, however much was fed.
    close_and_remove(assembly);
    delete assembly;
}
