// The end of central directory record of a zip archive: where it lies among
// the archive's last bytes and what it says. Found the same way by the
// signature check (which reads the archive comment that follows it) and by the
// delta planner (which reads the central directory it points to). Paired with
// zip_end_record.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The record's fields; values of 0xFFFF and 0xFFFFFFFF stand for ones kept in
// the ZIP64 records before it.
struct zip_end_fields {
    unsigned disk;
    unsigned directory_disk;
    unsigned entries_here;
    unsigned entries_total;
    uint32_t directory_size;
    uint32_t directory_offset;
    unsigned comment_length;
};

// Where in tail (an archive's last tail_length bytes) the end record starts
// whose comment runs exactly to the end: the last such place, looked for no
// further back than the longest comment allows. -1 when there is none.
long long zip_find_end_record(const unsigned char* tail, size_t tail_length);

// The fields of the end record that starts at record (its 22 bytes).
void zip_read_end_record(const unsigned char* record, zip_end_fields* fields);
