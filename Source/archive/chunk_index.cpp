// Reading, writing and rebuilding chunk indexes. See chunk_index.h.
//
// Rebuilding the index of an archive on disk finds the cuts the way the
// writer made them: the entry's content is cut again with the same rolling
// hash (resync_deflate.h), and for a deflated entry each cut must fall where
// the compressed stream is byte-aligned at a block boundary (zlib's inflate
// with Z_BLOCK stops there), which is where the writer's full flush put it.
// A deflated entry where any cut has no such place was written some other
// way and is left out; so is every entry not larger than the threshold.
#include "chunk_index.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "log.h"
#include "platform.h"
#include "reason_text.h"
#include "resync_deflate.h"
#include "zip_delta.h"

// ---- Module constants ----

static const char index_magic[8] = {'Q', 'V', 'C', 'H', 'U', 'N', 'K', 'S'};
static const size_t header_bytes = 16;       // magic, version, entry count
static const size_t entry_fixed_bytes = 22;  // name length, data offset, data length, chunk count
static const size_t chunk_bytes = 4 + CHUNK_INDEX_HASH_BYTES;
static const unsigned method_stored = 0;
static const unsigned method_deflated = 8;
static const unsigned flag_encrypted = 0x0001;

// ---- Little-endian fields ----

static uint64_t read_le(const unsigned char* at, int bytes)
{
    // Reads the first byte as the least significant, so {0x34, 0x12} with a width of 2 gives
    // 0x1234; `bytes` is at most 8 for the result to fit.
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = (value << 8) | at[i];
    return value;
}

static void append_le(std::string* bytes, uint64_t value, int count)
{
    // Writes the low byte first, the layout read_le expects; bits above 8 * count are dropped, so
    // callers check ranges themselves.
    for (int i = 0; i < count; i++) bytes->push_back((char)((value >> (8 * i)) & 0xFF));
}

// ---- Parse and write ----

bool chunk_index_parse(const unsigned char* bytes, size_t size, chunk_index* index, char* reason, size_t reason_size)
{
    // Cleared first, and filled only by the move at the end, so every failure leaves the index
    // empty. A null pointer with size 0 fails at the magic check below.
    index->entries.clear();
    if (bytes == nullptr && size != 0) return reason_text(reason, reason_size, "no bytes");
    if ((long long)size > CHUNK_INDEX_BYTES_MAX)
        return reason_text(reason, reason_size, "%zu bytes, more than a chunk index may have", size);
    if (size < header_bytes || memcmp(bytes, index_magic, sizeof index_magic) != 0)
        return reason_text(reason, reason_size, "not a chunk index (no magic)");
    uint64_t version = read_le(bytes + 8, 4);
    if (version != CHUNK_INDEX_VERSION)
        return reason_text(reason, reason_size, "chunk index version %llu, this program reads %u",
                           (unsigned long long)version, CHUNK_INDEX_VERSION);
    // The count is bounded against the bytes before the reserve below, so a forged count cannot
    // force a large allocation: each entry needs at least its 22 fixed bytes, one name byte and
    // one chunk.
    uint64_t entry_count = read_le(bytes + 12, 4);
    // Every entry takes at least its fixed part, a byte of name and one chunk.
    if (entry_count > (uint64_t)CHUNK_INDEX_ENTRIES_MAX ||
        entry_count > (size - header_bytes) / (entry_fixed_bytes + 1 + chunk_bytes))
        return reason_text(reason, reason_size, "%llu entries do not fit in %zu bytes", (unsigned long long)entry_count,
                           size);
    size_t at = header_bytes;
    long long chunks_total = 0;
    long long previous_end = 0;
    std::vector<chunk_index_entry> entries;
    entries.reserve((size_t)entry_count);
    for (uint64_t e = 0; e < entry_count; e++) {
        // The reading position never passes `size`, so these subtractions cannot wrap.
        if (size - at < 2) return reason_text(reason, reason_size, "entry %llu is cut short", (unsigned long long)e);
        size_t name_length = (size_t)read_le(bytes + at, 2);
        if (name_length == 0) return reason_text(reason, reason_size, "entry %llu has no name", (unsigned long long)e);
        // The 22 fixed bytes include the 2 already read for the name length, so this covers the
        // name plus the remaining 20 fixed bytes.
        if (size - at < entry_fixed_bytes + name_length)
            return reason_text(reason, reason_size, "entry %llu is cut short", (unsigned long long)e);
        chunk_index_entry entry;
        entry.name.assign((const char*)bytes + at + 2, name_length);
        at += 2 + name_length;
        uint64_t data_offset = read_le(bytes + at, 8), data_length = read_le(bytes + at + 8, 8);
        uint64_t chunk_count = read_le(bytes + at + 16, 4);
        at += 20;
        // Each value is bounded before their sum is tested, so the sum stays in range before it is
        // compared.
        if (data_offset > (uint64_t)CHUNK_INDEX_OFFSET_MAX || data_length > (uint64_t)CHUNK_INDEX_OFFSET_MAX ||
            data_offset + data_length > (uint64_t)CHUNK_INDEX_OFFSET_MAX)
            return reason_text(reason, reason_size, "%s lies past any archive's size", entry.name.c_str());
        // Entries must be listed in data order without overlapping. An entry may start exactly
        // where the previous one ended.
        if ((long long)data_offset < previous_end)
            return reason_text(reason, reason_size, "%s overlaps or comes before the entry listed before it",
                               entry.name.c_str());
        if (chunk_count == 0) return reason_text(reason, reason_size, "%s has no chunks", entry.name.c_str());
        // The subtraction form keeps the running total from overflowing. The second test stops
        // `resize` below from allocating chunks the remaining bytes cannot describe.
        if (chunk_count > (uint64_t)(CHUNK_INDEX_CHUNKS_MAX - chunks_total) || chunk_count > (size - at) / chunk_bytes)
            return reason_text(reason, reason_size, "%s counts %llu chunks that the bytes do not hold",
                               entry.name.c_str(), (unsigned long long)chunk_count);
        chunks_total += (long long)chunk_count;
        entry.data_offset = (long long)data_offset;
        entry.data_length = (long long)data_length;
        entry.chunks.resize((size_t)chunk_count);
        long long offset = entry.data_offset;
        const long long end = entry.data_offset + entry.data_length;
        // Chunk offsets are not stored; each one is the previous chunk's end. For example,
        // data_offset 100 with lengths 40 and 60 gives chunks at 100 and 140 that end at 200.
        for (chunk_index_chunk& chunk : entry.chunks) {
            long long length = (long long)read_le(bytes + at, 4);
            if (length == 0 || length > CHUNK_INDEX_CHUNK_BYTES_MAX)
                return reason_text(reason, reason_size, "%s has a chunk of %lld bytes", entry.name.c_str(), length);
            // Compared as a remaining length, so a large length cannot overflow `offset + length`.
            if (length > end - offset)
                return reason_text(reason, reason_size, "the chunks of %s run past its %lld bytes of data",
                                   entry.name.c_str(), entry.data_length);
            chunk.offset = offset;
            chunk.length = length;
            memcpy(chunk.hash, bytes + at + 4, CHUNK_INDEX_HASH_BYTES);
            offset += length;
            at += chunk_bytes;
        }
        // The chunks must cover the entry's data exactly, with no gap left at the end.
        if (offset != end)
            return reason_text(reason, reason_size, "the chunks of %s cover %lld of its %lld bytes of data",
                               entry.name.c_str(), offset - entry.data_offset, entry.data_length);
        previous_end = end;
        entries.push_back(std::move(entry));
    }
    // Trailing bytes are refused, so a parsed index accounts for every byte of its input.
    if (at != size) return reason_text(reason, reason_size, "%zu bytes after the last entry", size - at);
    index->entries = std::move(entries);
    return true;
}

bool chunk_index_write(const chunk_index& index, std::string* bytes)
{
    // Writes the layout chunk_index_parse reads. When this returns false, `bytes` holds a partial
    // output that must not be used.
    bytes->assign(index_magic, sizeof index_magic);
    append_le(bytes, CHUNK_INDEX_VERSION, 4);
    append_le(bytes, index.entries.size(), 4);
    // The count was already appended, truncated to 4 bytes, but false discards the whole output
    // anyway.
    if ((long long)index.entries.size() > CHUNK_INDEX_ENTRIES_MAX) return false;
    long long previous_end = 0;
    long long chunks_total = 0;
    for (const chunk_index_entry& entry : index.entries) {
        // These are the rules the parser enforces: a non-empty name that fits the 2-byte length,
        // at least one chunk, and data in order and within range. The first entry's offset may not
        // be negative, since previous_end starts at 0.
        if (entry.name.empty() || entry.name.size() > 0xFFFF || entry.chunks.empty() ||
            entry.data_offset < previous_end || entry.data_length < 0 ||
            entry.data_offset > CHUNK_INDEX_OFFSET_MAX - entry.data_length)
            return false;
        chunks_total += (long long)entry.chunks.size();
        if (chunks_total > CHUNK_INDEX_CHUNKS_MAX) return false;
        append_le(bytes, entry.name.size(), 2);
        bytes->append(entry.name);
        append_le(bytes, (uint64_t)entry.data_offset, 8);
        append_le(bytes, (uint64_t)entry.data_length, 8);
        append_le(bytes, entry.chunks.size(), 4);
        long long offset = entry.data_offset;
        for (const chunk_index_chunk& chunk : entry.chunks) {
            // Only lengths are written, because the parser rebuilds offsets as a running sum. The
            // chunks given here must therefore be contiguous from data_offset.
            if (chunk.offset != offset || chunk.length <= 0 || chunk.length > CHUNK_INDEX_CHUNK_BYTES_MAX) return false;
            append_le(bytes, (uint64_t)chunk.length, 4);
            bytes->append((const char*)chunk.hash, CHUNK_INDEX_HASH_BYTES);
            offset += chunk.length;
        }
        if (offset != entry.data_offset + entry.data_length) return false;
        previous_end = offset;
    }
    // The size limit can only be judged once everything is written.
    return (long long)bytes->size() <= CHUNK_INDEX_BYTES_MAX;
}

// ---- Rebuilding an archive's index ----

// The content of an entry cut as the writer cuts it, fed piece by piece:
// a chunk is cut once RESYNC_CHUNK_MAX bytes are held, the rest at the end.
struct content_cutter {
    // Content not yet cut. Cutting waits until 2 * RESYNC_CHUNK_MAX bytes are held, so each erase
    // moves a buffer at most that large.
    std::vector<unsigned char> held;
    long long consumed = 0;       // content bytes before held[0]
    std::vector<long long> cuts;  // content offsets where a chunk ends, the last one included

    // Cuts chunk after chunk while at least RESYNC_CHUNK_MAX bytes remain, so each cut is chosen
    // from a full window. With at_end set, it also cuts whatever is left. The erase happens once
    // per call, not once per chunk.
    void cut_while(bool at_end)
    {
        size_t start = 0;
        while (held.size() - start >= RESYNC_CHUNK_MAX || (at_end && start < held.size())) {
            size_t length = resync_chunk_length(held.data() + start, held.size() - start);
            start += length;
            consumed += (long long)length;
            cuts.push_back(consumed);
        }
        held.erase(held.begin(), held.begin() + (long)start);
    }
    void feed(const unsigned char* bytes, size_t count)
    {
        held.insert(held.end(), bytes, bytes + count);
        if (held.size() >= 2 * RESYNC_CHUNK_MAX) cut_while(false);
    }
};

static bool read_at(FILE* file, long long offset, unsigned char* bytes, size_t count)
{
    return platform_seek_stream(file, offset) && fread(bytes, 1, count, file) == count;
}

// The compressed ends of the chunks of a deflated entry (offsets from its
// data's start), or false when the entry was not written to resynchronise.
static bool deflated_chunk_ends(FILE* file, const zip_delta_entry_data& entry, std::vector<long long>* ends,
                                std::string* cause)
{
    // A negative window means raw deflate: zip entries carry no zlib header or trailer.
    z_stream stream = {};
    if (inflateInit2(&stream, -15) != Z_OK) {
        *cause = "zlib cannot start inflating";
        return false;
    }
    std::vector<unsigned char> input(256 * 1024), output(256 * 1024);
    // Content offset -> the last byte-aligned block boundary there (compressed offset).
    std::unordered_map<long long, long long> aligned;
    content_cutter cutter;
    // Counted here, as zlib's totals are 32 bits wide on Windows.
    long long read = 0, produced = 0;
    int status = Z_OK;
    bool ok = platform_seek_stream(file, entry.data_offset);
    while (ok && status != Z_STREAM_END) {
        // Reads at most the rest of the entry's compressed bytes, so bytes of the next entry are
        // never fed to zlib.
        size_t want = (size_t)std::min<long long>((long long)input.size(), entry.compressed - read);
        // Input is refilled only once zlib has used all of it, so `read - avail_in` is always the
        // compressed offset consumed so far.
        if (stream.avail_in == 0 && want > 0) {
            if (fread(input.data(), 1, want, file) != want) {
                *cause = "cannot read its data";
                ok = false;
                break;
            }
            read += (long long)want;
            stream.next_in = input.data();
            stream.avail_in = (uInt)want;
        }
        stream.next_out = output.data();
        stream.avail_out = (uInt)output.size();
        // Z_BLOCK makes inflate return at every deflate block boundary, so each boundary can be
        // examined below.
        status = inflate(&stream, Z_BLOCK);
        // Nothing is left to read, zlib holds no input, and it cannot go on: the stream is cut
        // short before its end.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && want == 0) {
            *cause = "its deflate stream does not end within its data";
            ok = false;
            break;
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            *cause = std::string("its deflate stream is damaged: ") + (stream.msg != nullptr ? stream.msg : "");
            ok = false;
            break;
        }
        cutter.feed(output.data(), output.size() - stream.avail_out);
        produced += (long long)(output.size() - stream.avail_out);
        // Bit 128 means inflate stopped just after an end-of-block code; the low 3 bits are the
        // unused bits of the last byte, so 0 means the boundary is byte-aligned. A later boundary
        // at the same content offset overwrites the earlier one.
        if ((stream.data_type & 128) != 0 && (stream.data_type & 7) == 0)
            aligned[produced] = read - (long long)stream.avail_in;
    }
    inflateEnd(&stream);
    if (!ok) return false;
    // The stream must end exactly at the entry's compressed size and inflate to exactly its stated
    // uncompressed size.
    if (read - (long long)stream.avail_in != entry.compressed || produced != entry.uncompressed) {
        *cause = "its deflate stream does not fill its sizes";
        return false;
    }
    cutter.cut_while(true);
    ends->clear();
    // The last cut is the end of the content; it is replaced at the end by the compressed size, so
    // the last chunk also takes the bytes after the final boundary.
    for (size_t i = 0; i + 1 < cutter.cuts.size(); i++) {
        auto found = aligned.find(cutter.cuts[i]);
        if (found == aligned.end()) {
            *cause = "not written to resynchronise (a cut falls inside a deflate block)";
            return false;
        }
        // Two cuts at one compressed offset would make a chunk of zero bytes, which
        // chunk_index_write refuses.
        if (!ends->empty() && found->second <= ends->back()) {
            *cause = "an empty chunk";
            return false;
        }
        ends->push_back(found->second);
    }
    ends->push_back(entry.compressed);
    return true;
}

// The ends of the chunks of a stored entry: its content, cut.
static bool stored_chunk_ends(FILE* file, const zip_delta_entry_data& entry, std::vector<long long>* ends,
                              std::string* cause)
{
    content_cutter cutter;
    std::vector<unsigned char> buffer(256 * 1024);
    if (!platform_seek_stream(file, entry.data_offset)) {
        *cause = "cannot read its data";
        return false;
    }
    // Stored data is its own content, so content cuts are data offsets directly.
    for (long long done = 0; done < entry.compressed;) {
        size_t want = (size_t)std::min<long long>((long long)buffer.size(), entry.compressed - done);
        if (fread(buffer.data(), 1, want, file) != want) {
            *cause = "cannot read its data";
            return false;
        }
        cutter.feed(buffer.data(), want);
        done += (long long)want;
    }
    cutter.cut_while(true);
    *ends = cutter.cuts;
    return true;
}

// BLAKE2b-256 of each chunk of an entry, from the archive's bytes.
static bool hash_chunks(FILE* file, chunk_index_entry* entry, std::string* cause)
{
    std::vector<unsigned char> buffer(256 * 1024);
    // Each chunk gets its own unkeyed hash of CHUNK_INDEX_HASH_BYTES bytes. read_at seeks for
    // every piece, since each chunk's position comes from the index.
    for (chunk_index_chunk& chunk : entry->chunks) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, CHUNK_INDEX_HASH_BYTES);
        for (long long done = 0; done < chunk.length;) {
            size_t want = (size_t)std::min<long long>((long long)buffer.size(), chunk.length - done);
            if (!read_at(file, chunk.offset + done, buffer.data(), want)) {
                *cause = "cannot read its data";
                return false;
            }
            crypto_generichash_update(&state, buffer.data(), want);
            done += (long long)want;
        }
        crypto_generichash_final(&state, chunk.hash, CHUNK_INDEX_HASH_BYTES);
    }
    return true;
}

bool chunk_index_of_archive(const char* archive_path, chunk_index* index, char* reason, size_t reason_size)
{
    index->entries.clear();
    // sodium_init returns a negative value only on failure; calling it again is allowed.
    if (sodium_init() < 0) return reason_text(reason, reason_size, "libsodium could not be initialised");
    std::vector<zip_delta_entry_data> entries;
    if (!zip_delta_entries_of_archive(archive_path, &entries, reason, reason_size)) return false;
    FILE* file = fopen(archive_path, "rb");
    if (file == nullptr) return reason_text(reason, reason_size, "cannot open %s: %s", archive_path, strerror(errno));
    for (const zip_delta_entry_data& entry : entries) {
        // Entries up to the threshold are skipped. So are those with general-purpose flag bit 0
        // set, whose data is encrypted and cannot be cut by its content.
        if (entry.uncompressed <= RESYNC_ENTRY_THRESHOLD || (entry.flags & flag_encrypted) != 0) continue;
        std::vector<long long> ends;
        std::string cause;
        bool cut = false;
        // An entry marked stored but with differing sizes is not plain content, so it falls to the
        // final branch and is left out.
        if (entry.method == method_stored && entry.compressed == entry.uncompressed)
            cut = stored_chunk_ends(file, entry, &ends, &cause);
        else if (entry.method == method_deflated)
            cut = deflated_chunk_ends(file, entry, &ends, &cause);
        else
            cause = "neither stored nor deflated";
        // An entry that cannot be cut is only logged and skipped. A read failure while hashing, by
        // contrast, fails the whole rebuild.
        if (!cut) {
            log_trace("chunk index: %s of %s left out: %s", entry.name.c_str(), archive_path, cause.c_str());
            continue;
        }
        chunk_index_entry chunked;
        chunked.name = entry.name;
        chunked.data_offset = entry.data_offset;
        chunked.data_length = entry.compressed;
        long long start = 0;
        for (long long end : ends) {
            // Ends are relative to the data's start. For example, data_offset 1000 with ends {300,
            // 500} gives chunks (1000, 300) and (1300, 200).
            chunk_index_chunk chunk = {};
            chunk.offset = entry.data_offset + start;
            chunk.length = end - start;
            chunked.chunks.push_back(chunk);
            start = end;
        }
        // The index is cleared so that a failed rebuild never returns a partial list of entries.
        if (!hash_chunks(file, &chunked, &cause)) {
            fclose(file);
            index->entries.clear();
            return reason_text(reason, reason_size, "%s of %s: %s", entry.name.c_str(), archive_path, cause.c_str());
        }
        index->entries.push_back(std::move(chunked));
    }
    fclose(file);
    log_trace("chunk index: %zu resynchronising entries in %s", index->entries.size(), archive_path);
    return true;
}
