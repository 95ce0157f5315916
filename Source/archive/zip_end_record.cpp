// Finding and reading a zip archive's end record; see zip_end_record.h.
#include "zip_end_record.h"

static const uint32_t end_record_magic = 0x06054b50u;  // "PK\5\6"
static const long long end_record_bytes = 22;          // without its comment
static const long long comment_max = 65535;

// Assembles the bytes least significant first, as le32 does with four.
static unsigned le16(const unsigned char* at)
{
    return (unsigned)at[0] | ((unsigned)at[1] << 8);
}

static uint32_t le32(const unsigned char* at)
{
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

long long zip_find_end_record(const unsigned char* tail, size_t tail_length)
{
    // Signed, so that a tail shorter than 22 bytes starts the loop below zero and the call returns
    // -1 at once.
    const long long length = (long long)tail_length;
    // Walks backward from the last place where 22 bytes fit, so the match nearest the end wins.
    // Example: tail_length 100 starts at i = 78, where a match needs comment length 0.
    for (long long i = length - end_record_bytes; i >= 0 && length - i <= end_record_bytes + comment_max; i--)
        if (le32(tail + i) == end_record_magic && i + end_record_bytes + le16(tail + i + 20) == length) return i;
    return -1;
}

void zip_read_end_record(const unsigned char* record, zip_end_fields* fields)
{
    // Fields start after the four signature bytes; record must hold all 22 bytes.
    fields->disk = le16(record + 4);
    fields->directory_disk = le16(record + 6);
    fields->entries_here = le16(record + 8);
    fields->entries_total = le16(record + 10);
    fields->directory_size = le32(record + 12);
    fields->directory_offset = le32(record + 16);
    fields->comment_length = le16(record + 20);
}
