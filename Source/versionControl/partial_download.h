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

// ---- A download in progress ----
// The record is kept current while the bytes arrive, so that a kill, a logout
// or a power cut at any moment costs only the bytes since the last record: it
// is written once the reply is accepted, before its first byte, then again
// whenever PARTIAL_RECORD_MS have passed or PARTIAL_RECORD_SHARE-th of the
// archive (within the bounds below) has arrived since the last one. Each time
// the file's bytes go to the disk first, then the record is replaced, so that
// it never claims more than the disk holds. The syncs run on a thread of the
// recorder's own: the download never waits for the disk, and a slow disk only
// makes the records fewer.
enum {
    PARTIAL_RECORD_MS = 1000,
    PARTIAL_RECORD_SHARE = 64,
    PARTIAL_RECORD_BYTES_MIN = 32 * 1024,
    PARTIAL_RECORD_BYTES_MAX = 4 * 1024 * 1024
};

struct partial_recorder;

// Starts recording a download whose reply was just accepted: the file at path
// holds `from` bytes of the archive (cut to them), and the reply's bytes follow
// them. state names the archive and the validator the reply came under;
// without a validator nothing could resume it, and any record is deleted
// rather than written (null is returned then, as when the recorder cannot
// start: the download goes on without one, logged). path must outlive the recorder.
partial_recorder* partial_download_record_start(const char* path, const partial_download* state, long long from);

// Tells that the writer has handed `count` more bytes of the file to the
// system; a record that falls due is written on the recorder's thread. Cheap:
// never waits for the disk. null is fine.
void partial_download_record_progress(partial_recorder* recorder, long long count);

// The bytes the record on the disk claims now (-1 when none could be written).
long long partial_download_recorded(partial_recorder* recorder);

// Waits for a record being written, ends the thread and frees the recorder
// (null is fine). The file and its record stay as they are.
void partial_download_record_stop(partial_recorder* recorder);

// Deletes the partial file and its record (the update succeeded, or gave up
// on it). Missing files are no failure.
void partial_download_discard(const char* path);
