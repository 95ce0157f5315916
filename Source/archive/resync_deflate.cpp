// Resynchronising deflate of large files. See resync_deflate.h.
//
// The rolling hash is a gear hash: h = (h << 1) + gear[byte]. After 64 bytes
// a byte's contribution has been shifted out, so the hash at a place depends
// on the 64 bytes before it alone, and the same content cuts the same way
// wherever it sits in the file. The cut tests the hash's top bits, which mix
// the most bytes. The gear table is fixed (a splitmix64 sequence from a fixed
// seed): changing it would move every cut and end all reuse between releases
// written before and after.
#include "resync_deflate.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log.h"
#include "reason_text.h"

// ---- The cut ----

static std::array<uint64_t, 256> make_gear_table()
{
    std::array<uint64_t, 256> table;
    uint64_t state = 0x51c7a3d2e8f4b609ull;
    for (uint64_t& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

size_t resync_chunk_length(const unsigned char* data, size_t available)
{
    static const std::array<uint64_t, 256> gear = make_gear_table();
    static const uint64_t mask = ((1ull << RESYNC_CHUNK_AVERAGE_BITS) - 1) << (64 - RESYNC_CHUNK_AVERAGE_BITS);
    size_t end = available < RESYNC_CHUNK_MAX ? available : RESYNC_CHUNK_MAX;
    if (end <= RESYNC_CHUNK_MIN) return end;
    // The hash at RESYNC_CHUNK_MIN needs only the 64 bytes before it.
    uint64_t hash = 0;
    for (size_t i = RESYNC_CHUNK_MIN - 64; i < RESYNC_CHUNK_MIN; i++) hash = (hash << 1) + gear[data[i]];
    for (size_t i = RESYNC_CHUNK_MIN; i < end; i++) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & mask) == 0) return i + 1;
    }
    return end;
}

// ---- The writer ----

// Deflates one chunk from a fresh state onto output; the last one ends the stream.
static bool deflate_chunk(z_stream* stream, const unsigned char* data, size_t length, bool last,
                          std::vector<unsigned char>* buffer, FILE* output, long long* written)
{
    if (deflateReset(stream) != Z_OK) return false;
    stream->next_in = const_cast<unsigned char*>(data);
    stream->avail_in = (uInt)length;
    int flush = last ? Z_FINISH : Z_FULL_FLUSH;
    for (;;) {
        stream->next_out = buffer->data();
        stream->avail_out = (uInt)buffer->size();
        int status = deflate(stream, flush);
        if (status == Z_STREAM_ERROR) return false;
        size_t produced = buffer->size() - stream->avail_out;
        if (produced > 0 && fwrite(buffer->data(), 1, produced, output) != produced) return false;
        *written += (long long)produced;
        if (last ? status == Z_STREAM_END : stream->avail_out != 0) return true;
    }
}

bool resync_deflate_file(const char* input_path, const char* output_path, resync_deflated* result, char* reason,
                         size_t reason_size)
{
    *result = {};
    FILE* input = fopen(input_path, "rb");
    if (input == nullptr) return reason_text(reason, reason_size, "cannot open %s: %s", input_path, strerror(errno));
    FILE* output = fopen(output_path, "wb");
    if (output == nullptr) {
        fclose(input);
        return reason_text(reason, reason_size, "cannot create %s: %s", output_path, strerror(errno));
    }
    z_stream stream = {};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        fclose(input);
        fclose(output);
        remove(output_path);
        return reason_text(reason, reason_size, "zlib cannot start deflating");
    }
    // Room for two chunks: a chunk is cut only once RESYNC_CHUNK_MAX bytes (or the rest) are at hand.
    std::vector<unsigned char> data(2 * RESYNC_CHUNK_MAX);
    std::vector<unsigned char> buffer(256 * 1024);
    size_t held = 0;
    bool at_end = false;
    bool ok = true;
    const char* failure = "";
    uLong crc = crc32(0L, Z_NULL, 0);
    while (ok) {
        if (!at_end && held < RESYNC_CHUNK_MAX) {
            size_t got = fread(data.data() + held, 1, data.size() - held, input);
            if (ferror(input)) {
                ok = false;
                failure = "cannot read the input";
                break;
            }
            crc = crc32(crc, data.data() + held, (uInt)got);
            held += got;
            result->size += (long long)got;
            if (held < data.size()) at_end = feof(input) != 0 || got == 0;
            continue;
        }
        if (held == 0) {
            // An empty input still needs a stream that ends.
            ok = deflate_chunk(&stream, data.data(), 0, true, &buffer, output, &result->compressed_size);
            if (!ok) failure = "cannot write the output";
            break;
        }
        size_t length = resync_chunk_length(data.data(), held);
        bool last = at_end && length == held;
        ok = deflate_chunk(&stream, data.data(), length, last, &buffer, output, &result->compressed_size);
        if (!ok) {
            failure = "cannot write the output";
            break;
        }
        memmove(data.data(), data.data() + length, held - length);
        held -= length;
        if (last) break;
    }
    deflateEnd(&stream);
    fclose(input);
    if (fclose(output) != 0 && ok) {
        ok = false;
        failure = "cannot write the output";
    }
    if (!ok) {
        remove(output_path);
        return reason_text(reason, reason_size, "deflating %s into %s: %s", input_path, output_path, failure);
    }
    result->crc = (uint32_t)crc;
    long long saved = result->size - result->compressed_size;
    if (saved * 100 < result->size * RESYNC_STORE_BELOW_SAVING_PERCENT) {
        result->stored = true;
        result->compressed_size = 0;
        remove(output_path);
    }
    log_trace("resync deflate: %s, %lld bytes, %s", input_path, result->size,
              result->stored ? "stored (deflate gains too little)" : "deflated");
    return true;
}
