// The archive's hash on a thread of its own, fed from the download's buffers,
// so that an update costs about the longer of download and hash rather than
// their sum. Paired with stream_hash.cpp.
//
// One pass of BLAKE2b-512 serves both proofs of an archive: the hasher feeds a
// release_proof (the signature's prehash) and gives the whole file's hash (the
// signed record's) from the same state. The download hands its pieces to
// stream_hash_feed, which copies them into a bounded queue and returns at once
// unless the queue is full: memory stays at STREAM_HASH_QUEUE_BUFFERS x
// STREAM_HASH_BUFFER_BYTES whatever the archive's size, and a hash slower than
// the line holds the download back rather than piling up bytes.
#pragma once

#include <cstddef>

#include "release_signature.h"

enum {
    STREAM_HASH_BYTES = RELEASE_HASH_BYTES,  // BLAKE2b-512
    STREAM_HASH_BUFFER_BYTES = 512 * 1024,   // libcurl's largest piece
    STREAM_HASH_QUEUE_BUFFERS = 8
};

struct stream_hash;

// Starts the hashing thread with nothing fed. null when no memory, no thread
// or no libsodium.
stream_hash* stream_hash_start();

// Queues a copy of the bytes, which follow all fed before. Blocks only while
// the queue is full. false once cancelled or failed (the caller stops feeding).
bool stream_hash_feed(stream_hash* hash, const void* bytes, size_t count);

// Forgets everything fed: the download starts over from byte 0.
void stream_hash_reset(stream_hash* hash);

// Forgets everything fed, then hashes the first `bytes` bytes of the partial
// file at path, on the hashing thread: a resumed download goes on from there.
// The file is read before any byte fed after this call. A file shorter than
// `bytes` or unreadable fails the hash (a TRACE line says why), and finish
// then returns false.
void stream_hash_restore(stream_hash* hash, const char* path, long long bytes);

// Waits until every queued byte is hashed. true with the whole file's
// BLAKE2b-512 and its size when nothing failed; the proof (stream_hash_proof)
// can then be verified. Feeding after finish is refused.
bool stream_hash_finish(stream_hash* hash, unsigned char digest[STREAM_HASH_BYTES], long long* size);

// The signature's proof over the same bytes, for release_proof_verify after
// finish returned true; owned by the hasher (null before finish).
release_proof* stream_hash_proof(stream_hash* hash);

// Drops what is queued and unblocks a waiting feed: the download was cancelled
// or failed. Any thread may call it; the hasher still needs stream_hash_stop.
void stream_hash_cancel(stream_hash* hash);

// Cancels what is left, ends the thread and frees the hasher (null is fine).
void stream_hash_stop(stream_hash* hash);
