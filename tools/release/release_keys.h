// Release signing keys in minisign's file formats: making a key pair and reading
// an unencrypted secret key. Paired with release_keys.cpp, which also builds on
// its own (QUORVANE_KEYGEN_MAIN) as the configure-time maker of the development key.
#pragma once

#include <cstddef>

#include "release_signature.h"

// A minisign secret key: key id and the Ed25519 secret key (seed and public half).
struct release_secret_key {
    unsigned char key_id[RELEASE_KEY_ID_BYTES];
    unsigned char key[RELEASE_SECRET_KEY_BYTES];
};

// Writes a new key pair: the public key file ("untrusted comment: minisign
// public key <ID>" and the base64 line) and the secret key file, unencrypted
// (KDF algorithm bytes zero), created with mode 0600. Refuses to overwrite.
bool release_generate_key_pair(const char* public_path, const char* secret_path, char* reason, size_t reason_size);

// Reads an unencrypted minisign secret key file (ours, or `minisign -G -W`).
// Encrypted keys are refused with a reason saying how to make an unencrypted one.
bool release_read_secret_key_file(const char* path, release_secret_key* key, char* reason, size_t reason_size);

// The public half of a secret key.
void release_public_key_of(const release_secret_key* secret, release_public_key* key);
