// Large files compressed so that a change inside them changes only the
// compressed bytes near it. The file is cut at content-defined places (a
// rolling hash over its bytes fires), so an insertion or a deletion moves the
// later cuts along with the content instead of shifting every chunk; each
// chunk is deflated from a fresh state and ends with a full flush (an empty
// stored block that leaves the stream byte-aligned), so its compressed bytes
// depend on its own content alone. Concatenated, the chunks are still one
// standard raw deflate stream (only the last one ends with the final block),
// which any unzip reads. Paired with resync_deflate.cpp; the chunk index
// (chunk_index.h) finds the same cuts again in an archive.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries larger than this are written to resynchronise: below it, a whole
// entry is about what one chunk lookup saves, and plain deflate stays.
static const long long RESYNC_ENTRY_THRESHOLD = 4LL * 1024 * 1024;

// Chunk sizes before compression: at least the minimum (fewer index entries
// and little loss from each chunk's fresh dictionary), at most the maximum
// (what a change far from any cut costs), about the minimum plus 128 KiB on
// average.
static const size_t RESYNC_CHUNK_MIN = 64 * 1024;
static const size_t RESYNC_CHUNK_MAX = 1024 * 1024;
static const int RESYNC_CHUNK_AVERAGE_BITS = 17;

// An entry is stored rather than deflated when deflate saves less than this
// share (in per cent) of its size: already-compressed assets.
static const int RESYNC_STORE_BELOW_SAVING_PERCENT = 3;

// The length of the chunk that starts at data[0], of which available bytes are
// given: the first place at or past RESYNC_CHUNK_MIN where the rolling hash
// fires, else available, else RESYNC_CHUNK_MAX. The cut depends only on the
// bytes when available is at least RESYNC_CHUNK_MAX or runs to the file's end,
// which is how both the writer and the index call it.
size_t resync_chunk_length(const unsigned char* data, size_t available);

// What resync_deflate_file wrote.
struct resync_deflated {
    bool stored;                // deflate gained too little: the entry is to be stored as it is
    long long size;             // the input's size
    long long compressed_size;  // the deflate stream's size (0 when stored)
    uint32_t crc;               // CRC-32 of the input
};

// Compresses input_path into output_path as one raw deflate stream cut as
// above (level 9). When deflate saves too little the output is removed and
// result->stored is set. False, with the reason written, when a file cannot be
// read or written.
bool resync_deflate_file(const char* input_path, const char* output_path, resync_deflated* result, char* reason,
                         size_t reason_size);
