// Zip archives with a huge entry of zeros; see large_zip.h. The zip records are
// written field by field (little-endian), without zip64: every size stays below 4 GiB.
#include "large_zip.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

const unsigned int mebibyte = 1u << 20;

void put16(std::string& out, unsigned int value)
{
    out += (char)(value & 0xff);
    out += (char)((value >> 8) & 0xff);
}

void put32(std::string& out, uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

struct written_entry {
    std::string name;
    uint32_t crc, packed, size, offset;
    unsigned int method;
};

// One MiB of zeros as raw deflate blocks that end on a byte boundary with the
// compressor's history cleared (Z_FULL_FLUSH): the piece decodes alone, so copies
// of it one after the other decode to as many MiB.
std::string deflated_mebibyte_of_zeros()
{
    std::string zeros(mebibyte, '\0');
    std::string out(compressBound(mebibyte) + 64, '\0');
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
    stream.next_in = (Bytef*)zeros.data();
    stream.avail_in = mebibyte;
    stream.next_out = (Bytef*)&out[0];
    stream.avail_out = (uInt)out.size();
    int result = deflate(&stream, Z_FULL_FLUSH);
    size_t length = out.size() - stream.avail_out;
    deflateEnd(&stream);
    return result == Z_OK && stream.avail_in == 0 ? out.substr(0, length) : std::string();
}

// What the local and the central header say alike, from the version needed
// to the name's length: version 2.0 needed, no flags, 1980-01-01 00:00.
void put_entry_fields(std::string& out, const written_entry& entry)
{
    put16(out, 20);
    put16(out, 0);
    put16(out, entry.method);
    put16(out, 0);
    put16(out, (0 << 9) | (1 << 5) | 1);
    put32(out, entry.crc);
    put32(out, entry.packed);
    put32(out, entry.size);
    put16(out, (unsigned int)entry.name.size());
}

std::string local_header(const written_entry& entry)
{
    std::string out;
    put32(out, 0x04034b50);
    put_entry_fields(out, entry);
    put16(out, 0);
    return out + entry.name;
}

std::string central_header(const written_entry& entry)
{
    std::string out;
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | 20);  // made on Unix, zip 2.0
    put_entry_fields(out, entry);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, (uint32_t)0100644 << 16);
    put32(out, entry.offset);
    return out + entry.name;
}

}  // namespace

bool make_zip_with_zeros(const std::string& path, const std::vector<std::pair<std::string, std::string>>& small,
                         const std::string& huge_name, unsigned int huge_mib)
{
    const std::string piece = deflated_mebibyte_of_zeros();
    if (piece.empty() || huge_mib >= 4096) return false;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = true;
    uint32_t offset = 0;
    std::vector<written_entry> entries;
    auto write = [&](const std::string& bytes) {
        ok = ok && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        offset += (uint32_t)bytes.size();
    };
    for (const auto& entry : small) {
        written_entry written = {entry.first,
                                 (uint32_t)crc32(0, (const Bytef*)entry.second.data(), (uInt)entry.second.size()),
                                 (uint32_t)entry.second.size(),
                                 (uint32_t)entry.second.size(),
                                 offset,
                                 0};
        write(local_header(written));
        write(entry.second);
        entries.push_back(written);
    }
    const std::string zeros(mebibyte, '\0');
    const uLong mebibyte_crc = crc32(0, (const Bytef*)zeros.data(), mebibyte);
    uLong crc = 0;
    for (unsigned int i = 0; i < huge_mib; i++)
        crc = i == 0 ? mebibyte_crc : crc32_combine(crc, mebibyte_crc, mebibyte);
    const std::string last_block("\x03\x00", 2);  // a final, empty block with fixed codes
    written_entry huge = {huge_name,           (uint32_t)crc, (uint32_t)(piece.size() * huge_mib + last_block.size()),
                          huge_mib * mebibyte, offset,        8};
    write(local_header(huge));
    for (unsigned int i = 0; i < huge_mib; i++) write(piece);
    write(last_block);
    entries.push_back(huge);

    const uint32_t directory_offset = offset;
    for (const written_entry& entry : entries) write(central_header(entry));
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, (unsigned int)entries.size());
    put16(end, (unsigned int)entries.size());
    put32(end, offset - directory_offset);
    put32(end, directory_offset);
    put16(end, 0);
    write(end);
    return fclose(file) == 0 && ok;
}
