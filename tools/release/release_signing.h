// Signing release archives: the signature goes into the zip archive comment.
// Paired with release_signing.cpp; the format and its check are release_signature.h.
#pragma once

#include <cstddef>
#include <string>

#include "release_keys.h"
#include "release_signature.h"

// Signs the archive for app Vintrel at version with minisign's prehashed
// Ed25519 and writes the four-line signature into its comment, in place.
// An existing comment (an earlier signature) is replaced.
bool release_sign_archive(const release_secret_key* key, const version_record* version, const char* archive,
                          char* reason, size_t reason_size);

// The same for any app, with the given timestamp in the trusted comment
// ("timestamp:T app:APP version:VERSION").
bool release_sign_archive_for(const release_secret_key* key, const char* app, const version_record* version,
                              long long timestamp, const char* archive, char* reason, size_t reason_size);

// The same with a trusted comment of the caller's (for makers who add their own
// key:value tokens; the launcher needs app:Vintrel and version:MAJOR.MINOR.PATCH in it).
bool release_sign_archive_with_comment(const release_secret_key* key, const char* trusted_comment, const char* archive,
                                       char* reason, size_t reason_size);

// Puts a signature file made by the stock minisign over the archive (with an
// empty comment) into the archive's comment. The signature must be prehashed
// and name app Vintrel and a version; it is not verified here (no public key).
// 0 embedded, 1 the signature file or archive comment is unsuitable, 2 I/O error.
int release_embed_signature(const char* archive, const char* signature_path, char* reason, size_t reason_size);

// Replaces the archive comment with text (empty: no comment), in place.
bool release_set_archive_comment(const char* archive, const char* text, size_t length, char* reason,
                                 size_t reason_size);

// A detached minisign signature file over a message held in memory: the four
// lines `minisign -S` writes (prehashed), so that `minisign -Vm FILE` verifies
// the file holding message with the signature in FILE.minisig.
bool release_sign_message(const release_secret_key* key, const void* message, size_t length,
                          const char* trusted_comment, std::string* signature_text, char* reason, size_t reason_size);
