// The chunk index of a release archive (releases/<App>-<version>.zip.chunks,
// beside the archive): for each large entry written to resynchronise
// (resync_deflate.h), the chunks its compressed bytes are cut into, each with
// its place in the archive and a BLAKE2b-256 hash. A launcher holding the
// previous archive compares hashes and fetches only the chunks it lacks.
// Paired with chunk_index.cpp.
//
// The file, all integers little-endian, offsets implied (each entry's chunks
// follow each other from its data offset and cover its data exactly):
//   magic      8 bytes  "QVCHUNKS"
//   version    u32      1
//   entries    u32      at most CHUNK_INDEX_ENTRIES_MAX
//   then per entry, in the order of data_offset (entries never overlap):
//     name_length u16   1 to 65535
//     name        name_length bytes (the entry's name in the archive, UTF-8)
//     data_offset u64   the first byte of the entry's compressed data in the archive
//     data_length u64   its compressed size
//     chunks      u32   at least 1, at most CHUNK_INDEX_CHUNKS_MAX over the whole file
//     then per chunk:
//       length    u32   1 to CHUNK_INDEX_CHUNK_BYTES_MAX
//       hash      32 bytes, BLAKE2b-256 of the archive's bytes [offset, offset + length)
// and nothing after the last entry. About 36 bytes per chunk: some 60 KB for a
// 256 MiB entry of 200 KiB chunks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

static const size_t CHUNK_INDEX_HASH_BYTES = 32;
static const unsigned CHUNK_INDEX_VERSION = 1;
// Bounds that a parsed index keeps to (a larger one is refused, not cut).
static const long long CHUNK_INDEX_BYTES_MAX = 64LL * 1024 * 1024;
static const long long CHUNK_INDEX_ENTRIES_MAX = 1000000;
static const long long CHUNK_INDEX_CHUNKS_MAX = 1000000;
static const long long CHUNK_INDEX_CHUNK_BYTES_MAX = 64LL * 1024 * 1024;
// No archive of ours comes near 2^50 bytes (1 PiB); offsets beyond are refused.
static const long long CHUNK_INDEX_OFFSET_MAX = 1LL << 50;

// compressed bytes [offset, offset + length) of the archive, hash = BLAKE2b-256 of those bytes
struct chunk_index_chunk {
    long long offset;
    long long length;
    unsigned char hash[32];
};

// chunks cover the entry's data in order
struct chunk_index_entry {
    std::string name;
    long long data_offset;
    long long data_length;
    std::vector<chunk_index_chunk> chunks;
};

struct chunk_index {
    std::vector<chunk_index_entry> entries;
};

// Reads an index file's bytes. False, with the reason written (never a
// crash, whatever the bytes), for a wrong magic or version, a count that does
// not match the bytes, chunks that do not cover their entry exactly, entries
// that overlap or are out of order, a bound above exceeded, or bytes left over.
bool chunk_index_parse(const unsigned char* bytes, size_t size, chunk_index* index, char* reason, size_t reason_size);

// The file's bytes for an index. False when the index breaks a rule that
// chunk_index_parse checks (so that what is written always reads back).
bool chunk_index_write(const chunk_index& index, std::string* bytes);

// the chunks of the large entries of an archive on disk, found the same way publish cut them
// (for a kept archive whose own index was not kept); entries not written to resynchronise are left out
bool chunk_index_of_archive(const char* archive_path, chunk_index* index, char* reason, size_t reason_size);
