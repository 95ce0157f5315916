// A release archive whose download broke off, kept in ddata so that the next
// attempt goes on from its end: in this run, after Cancel, or after the
// launcher restarts. Paired with partial_download.cpp.
//
// Two files: the partial archive at PATH, and beside it PATH.info, a few lines
// of text that say which download it is (the URL, the reply's validator, and
// the size and BLAKE2b-512 that the signed record gives the whole archive) and
// how many of its bytes are on the disk. A partial file is only a download in
// progress: nothing ever installs it. It goes once the update succeeds, or as
// soon as the record wants another archive (load discards it then).
#pragma once

#include <cstddef>

enum {
    PARTIAL_URL_BYTES = 1024,
    PARTIAL_VALIDATOR_BYTES = 200,
    PARTIAL_HASH_HEX_BYTES = 129,  // 128 lower-case hex digits and the NUL
    PARTIAL_INFO_BYTES_MAX = 4096  // a longer PATH.info is damaged
};

struct partial_download {
    char url[PARTIAL_URL_BYTES];              // where the bytes came from
    char validator[PARTIAL_VALIDATOR_BYTES];  // the reply's strong ETag or Last-Modified; "" when none
    long long size;                           // the whole archive's size, from the signed record
    char blake2b[PARTIAL_HASH_HEX_BYTES];     // its hash from the signed record, lower-case hex
    long long have;                           // bytes of the partial file known to be on the disk
};

enum partial_load_result {
    PARTIAL_NONE = 0,  // no partial download at path
    PARTIAL_FOUND,     // one for the wanted archive: *found holds it, have > 0
    PARTIAL_DISCARDED  // one for another archive, or damaged: both files were deleted
};

// Looks for a partial download of the archive wanted (its url, size and
// blake2b; validator and have are not compared). PARTIAL_FOUND only when
// PATH.info is well-formed and names the same URL, size and hash, and the file
// holds at least `have` bytes (bytes after them are the caller's to cut, as
// transfer_resume_to_file does). Anything else is deleted, with a TRACE line
// that says why.
int partial_download_load(const char* path, const partial_download* wanted, partial_download* found);

// Records the partial file after a cut or a cancel: its data first goes to the
// disk, then PATH.info is written beside it in one step (write, sync, rename),
// so that a power cut leaves either the old record or the new one, never a
// record of bytes that are not there. state->have must not exceed the file's
// length. false with a reason when either could not be written (the caller
// then discards, and the next attempt starts over).
bool partial_download_save(const char* path, const partial_download* state, char* reason, size_t reason_size);

// Deletes the partial file and its record (the update succeeded, or gave up
// on it). Missing files are no failure.
void partial_download_discard(const char* path);
