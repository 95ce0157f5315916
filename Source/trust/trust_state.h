// The launcher's trust state, kept in ddata: the release keys it trusts, the
// keys it refuses for good, the highest signed version it has seen (the floor
// below which records are refused) and which key signed it, and the
// installation's random identifier, and the freshness keys it learnt. Also the
// key statements that teach it a new key, and the staged-rollout decision.
// Paired with trust_state.cpp.
//
// Plain functions over a caller-owned trust_state: no threads, no network, no
// module state; only trust_load and trust_save touch files (through
// durable_file.h). The update job loads the state, applies the key statements the
// server offers, checks the version record against it (signed_record.h),
// notes the version of an accepted record and saves the state again.
//
// The file (ddata/trust), written atomically, is lines of name=value:
//   key=RW...      a trusted key (the base64 line of a minisign public key file), once or more
//   revoked=RW...  a key refused for good, however it is offered again
//   highest=1.4.3  the floor: the highest version of an accepted signed record
//   highest-by=<key id, 16 hex> 1.4.3
//                  the highest version of an accepted record that this key signed,
//                  once per trusted key that signed one
//   id=<32 hex>    the installation's identifier, made once
//   freshness=RW... a freshness key: it may only say which record is current (freshness.h)
// Lines starting with '#' and names this version does not know are skipped, so
// a launcher from before highest-by reads the file as before, and a file
// without highest-by lines (written by one) keeps its floor.
//
// The floor stands on the keys that signed it. When a key is revoked, what it
// signed is no proof any more (a leaked key may have signed 999.0.0 to stop
// every later release): its highest-by line goes, and the floor falls to the
// highest version that a key still trusted signed, or to none, so that the
// maker's next release with the new key is taken. A floor that no highest-by
// line holds up (from a file without them) cannot be shown to stand on a key
// still trusted, so a revocation withdraws it the same way. The update check
// then sets the floor to the installed version.
//
// A key statement is one line of JSON signed by a trusted key (a detached
// minisign signature, prehashed):
//   {"statement":"trust-key","key":"RW...","revoke":"RW...","published":"2026-01-02T03:04:05Z"}
// It adds "key"; with "revoke" (which may only name the key that signed the
// statement) it also moves the signing key to the refused keys and withdraws
// the floor that key held up (above). The server
// offers the statements one after another in one file (api/get_keys): each
// statement line followed by the four lines of its signature.
//
// A freshness key statement, signed by a trusted release key, lets the release
// key stay offline: the freshness key, kept on the web server, signs short-lived
// statements that the channel's record is still current (freshness.h):
//   {"statement":"freshness-key","key":"RW...","published":"..."}
//   {"statement":"freshness-key","revoke":"RW...","published":"..."}
// The first teaches the key; the second refuses it for good (it goes to the
// revoked keys, so no statement can teach it again; it stays among the
// freshness= lines, which keep the rule on). A freshness key is never
// a release key: it signs no record, no archive and no key statement that the
// launcher accepts, and a statement naming a trusted release key is refused.
// Launchers from before it skip both the statement and the freshness= lines.
#pragma once

#include <cstddef>

#include "release_signature.h"
#include "version_record.h"

enum {
    TRUST_KEYS_MAX = 8,               // trusted keys at once
    TRUST_FRESHNESS_KEYS_MAX = 4,     // freshness keys at once
    TRUST_REVOKED_MAX = 32,           // keys refused for good
    TRUST_ID_BYTES = 16,              // the installation's identifier
    TRUST_FILE_BYTES_MAX = 16384,     // a longer trust file is damaged
    KEY_STATEMENTS_BYTES_MAX = 65536  // the most the launcher reads of api/get_keys
};

// The highest version of an accepted record that one key signed.
struct trust_key_highest {
    unsigned char key_id[RELEASE_KEY_ID_BYTES];
    version_record version;
};

struct trust_state {
    release_public_key keys[TRUST_KEYS_MAX];
    int key_count;
    release_public_key revoked[TRUST_REVOKED_MAX];
    int revoked_count;
    bool seen_any;                                 // highest_seen holds a version
    version_record highest_seen;                   // of the accepted signed records: the floor
    trust_key_highest highest_by[TRUST_KEYS_MAX];  // per trusted key that signed an accepted record
    int highest_by_count;
    unsigned char id[TRUST_ID_BYTES];
    release_public_key freshness[TRUST_FRESHNESS_KEYS_MAX];  // learnt from freshness key statements (and
                                                             // revoked since: those are in revoked too)
    int freshness_count;
};

enum trust_load_result {
    TRUST_LOADED = 0,   // read from the file
    TRUST_FRESH = 1,    // no file yet: the built-in key and a new identifier; save it
    TRUST_DAMAGED = -1  // the file is unreadable: as TRUST_FRESH, and reason says why; save it
};

// The state of a fresh installation: the built-in key, nothing seen, a new random identifier.
void trust_init(trust_state* state, const release_public_key* built_in);

// Reads the trust file at path. The built-in key is trusted as well unless it
// was revoked (a launcher built with a newer key keeps the keys it learned).
// Returns a trust_load_result; the state is usable whatever it returns.
int trust_load(const char* path, const release_public_key* built_in, trust_state* state, char* reason,
               size_t reason_size);

// Writes the trust file atomically (storage_replace_file: a temporary file
// beside it, synced, then renamed over it): a crash leaves the old file or the
// new one, never a mix.
bool trust_save(const char* path, const trust_state* state, char* reason, size_t reason_size);

// Notes the version of an accepted record signed by signed_by (its
// signed_record.signed_by): raises the floor and that key's highest version
// when version is higher. signed_by null: a floor that stands on no key (the
// installed version, after a revocation withdrew the floor). true when the
// state changed.
bool trust_note_version(trust_state* state, const version_record& version, const release_public_key* signed_by);

// The trusted key with this key id, or null (also for a revoked one).
const release_public_key* trust_find_key(const trust_state* state, const unsigned char key_id[RELEASE_KEY_ID_BYTES]);

// Whether a key with this key id or this public key was refused for good.
bool trust_is_revoked(const trust_state* state, const release_public_key* key);
// The same for a signature, which names its key by id alone.
bool trust_is_revoked_id(const trust_state* state, const unsigned char key_id[RELEASE_KEY_ID_BYTES]);

// The learnt freshness key with this key id, or null (also for a revoked one).
const release_public_key* trust_find_freshness_key(const trust_state* state,
                                                   const unsigned char key_id[RELEASE_KEY_ID_BYTES]);

// Whether a freshness key was ever learnt (revoked since or not): then a
// record is current only while a freshness statement names it (freshness.h).
// Revoking a key never turns the rule off, or a stolen key's revocation would
// hand an old record with a long expiry its currency back.
bool trust_requires_freshness(const trust_state* state);

// ---- Key statements ------------------------------------------------------------------------------

enum key_statement_result {
    KEY_STATEMENT_REFUSED = -1,   // damaged, forged, or against the rules; nothing changed
    KEY_STATEMENT_UNCHANGED = 0,  // signed by a key not trusted, or already applied; nothing changed
    KEY_STATEMENT_APPLIED = 1     // a key was learned and/or revoked
};

// Applies one statement (its bytes as signed) with its signature file.
// Returns a key_statement_result; reason says why when it is not APPLIED.
int trust_apply_statement(trust_state* state, const void* statement, size_t statement_length, const char* signature,
                          size_t signature_length, char* reason, size_t reason_size);

// Applies the statements of an api/get_keys file, in whatever order they come
// (again until none changes anything, so a chain A->B->C is learned in one go;
// retirements before the rest, so a retired key's other statements count for nothing).
// Returns how many were applied, or -1 when the file is malformed (nothing
// changed then). reason names the last statement refused or left unapplied.
int trust_apply_statements(trust_state* state, const char* text, size_t length, char* reason, size_t reason_size);

// Writes a statement's text: the new key, and with revoke the signing key
// that it retires ("" and nothing when revoke is null). For the release tool.
// Returns the length, or -1 when it does not fit.
int key_statement_text(const release_public_key* key, const release_public_key* revoke, long long published, char* text,
                       size_t size);

// A freshness key statement's text: it teaches key, or with revoke refuses it
// for good. For the release tool. Returns the length, or -1 when it does not fit.
int freshness_key_statement_text(const release_public_key* key, bool revoke, long long published, char* text,
                                 size_t size);

// ---- Staged rollout ------------------------------------------------------------------------------

// Where this installation falls for this version: 0..9999, from a hash of
// (identifier, version), the same on every run and every platform.
int rollout_bucket(const unsigned char id[TRUST_ID_BYTES], const version_record& version);

// Whether a release rolled out to percent (0..100) of installations is offered
// to this one: its bucket lies in the lowest percent. 0 offers it to none,
// 100 to all, and raising the percentage only adds installations.
bool rollout_offered(const unsigned char id[TRUST_ID_BYTES], const version_record& version, int percent);
