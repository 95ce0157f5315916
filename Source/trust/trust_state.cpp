// The trust state: its file, key statements and the rollout decision. See
// trust_state.h. Randomness and hashing are libsodium's.
#include "trust_state.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "durable_file.h"
#include "json_object.h"
#include "name_value.h"
#include "reason_text.h"
#include "platform.h"
#include "utc_time.h"

// ---- Keys in the state -------------------------------------------------------------------------

static bool same_key(const release_public_key& a, const release_public_key& b)
{
    // Both the key id and the key bytes must agree. trust_is_revoked, by contrast, matches on
    // either one.
    return memcmp(a.key_id, b.key_id, RELEASE_KEY_ID_BYTES) == 0 && memcmp(a.key, b.key, RELEASE_PUBLIC_KEY_BYTES) == 0;
}

// A revoked entry matches when either the key id or the key bytes agree. So a key that reuses a
// revoked key's id counts as revoked, and so does a revoked key shown under another id.
bool trust_is_revoked(const trust_state* state, const release_public_key* key)
{
    for (int i = 0; i < state->revoked_count; i++) {
        const release_public_key& revoked = state->revoked[i];
        if (memcmp(revoked.key_id, key->key_id, RELEASE_KEY_ID_BYTES) == 0 ||
            memcmp(revoked.key, key->key, RELEASE_PUBLIC_KEY_BYTES) == 0)
            return true;
    }
    return false;
}

// Compares key ids only. A signature's id can be checked before any key is known for it.
bool trust_is_revoked_id(const trust_state* state, const unsigned char key_id[RELEASE_KEY_ID_BYTES])
{
    for (int i = 0; i < state->revoked_count; i++)
        if (memcmp(state->revoked[i].key_id, key_id, RELEASE_KEY_ID_BYTES) == 0) return true;
    return false;
}

// Stops at the first entry with this id. If that entry is revoked it returns nullptr and does not
// look further. The pointer aims into state->keys, so remove_key or add_key can make it point at
// another key.
const release_public_key* trust_find_key(const trust_state* state, const unsigned char key_id[RELEASE_KEY_ID_BYTES])
{
    for (int i = 0; i < state->key_count; i++) {
        if (memcmp(state->keys[i].key_id, key_id, RELEASE_KEY_ID_BYTES) == 0)
            return trust_is_revoked(state, &state->keys[i]) ? nullptr : &state->keys[i];
    }
    return nullptr;
}

// A revoked freshness key stays listed (see apply_freshness_statement) but is never returned here.
// Statements signed by it are therefore not accepted.
const release_public_key* trust_find_freshness_key(const trust_state* state,
                                                   const unsigned char key_id[RELEASE_KEY_ID_BYTES])
{
    for (int i = 0; i < state->freshness_count; i++) {
        if (memcmp(state->freshness[i].key_id, key_id, RELEASE_KEY_ID_BYTES) == 0)
            return trust_is_revoked(state, &state->freshness[i]) ? nullptr : &state->freshness[i];
    }
    return nullptr;
}

// Counts listed freshness keys, revoked ones included. Revoking the only freshness key keeps
// statements required instead of turning the requirement off.
bool trust_requires_freshness(const trust_state* state)
{
    return state->freshness_count > 0;
}

// Keeps an entry only when it differs from key in both id and bytes, packing the kept ones to the
// front in order. The freed tail is zeroed so trust_save and copies see no stale keys.
static void remove_freshness_key(trust_state* state, const release_public_key& key)
{
    int kept = 0;
    for (int i = 0; i < state->freshness_count; i++)
        if (memcmp(state->freshness[i].key_id, key.key_id, RELEASE_KEY_ID_BYTES) != 0 &&
            memcmp(state->freshness[i].key, key.key, RELEASE_PUBLIC_KEY_BYTES) != 0)
            state->freshness[kept++] = state->freshness[i];
    for (int i = kept; i < state->freshness_count; i++) state->freshness[i] = release_public_key{};
    state->freshness_count = kept;
}

// An exact match on both id and bytes.
static bool has_key(const trust_state* state, const release_public_key& key)
{
    for (int i = 0; i < state->key_count; i++)
        if (same_key(state->keys[i], key)) return true;
    return false;
}

// Adds a key that is neither trusted nor revoked yet; false when there is no room.
static bool add_key(trust_state* state, const release_public_key& key)
{
    // Checks only for room. Callers check for duplicates and revocation first.
    if (state->key_count >= TRUST_KEYS_MAX) return false;
    state->keys[state->key_count++] = key;
    return true;
}

static void remove_key(trust_state* state, const release_public_key& key)
{
    // Removes only the first exact match and shifts later keys down one place, so their order is
    // kept. Any pointer to a later key now points at its neighbour.
    for (int i = 0; i < state->key_count; i++) {
        if (!same_key(state->keys[i], key)) continue;
        for (int j = i + 1; j < state->key_count; j++) state->keys[j - 1] = state->keys[j];
        state->key_count--;
        return;
    }
}

// ---- The floor and the keys that signed it ----------------------------------------------------

static trust_key_highest* highest_of(trust_state* state, const unsigned char key_id[RELEASE_KEY_ID_BYTES])
{
    // A linear search by key id. Each key has at most one entry, because take_trust_line and
    // trust_note_version merge into an existing one.
    for (int i = 0; i < state->highest_by_count; i++)
        if (memcmp(state->highest_by[i].key_id, key_id, RELEASE_KEY_ID_BYTES) == 0) return &state->highest_by[i];
    return nullptr;
}

// Drops the highest-by entries of keys no longer trusted, then lets the floor
// stand only as far as the remaining entries hold it up: after a revocation
// (withdraw_unheld) any floor above them all falls to the highest of them, or
// to none; otherwise (a file read) only a floor that a dropped entry held up
// does, and a floor of a file without entries stays.
static void settle_floor(trust_state* state, bool withdraw_unheld)
{
    // Example: highest_seen 2.0.0, entries A 2.0.0 and B 1.5.0, and A no longer trusted. A is
    // dropped and dropped_floor is set because 2.0.0 >= 2.0.0. B's 1.5.0 is below the floor, so
    // the floor falls to 1.5.0. With B gone too, seen_any is cleared.
    bool dropped_floor = false;
    int kept = 0;
    for (int i = 0; i < state->highest_by_count; i++) {
        const trust_key_highest entry = state->highest_by[i];
        if (trust_find_key(state, entry.key_id) == nullptr) {
            dropped_floor =
                dropped_floor || (state->seen_any && version_compare(entry.version, state->highest_seen) >= 0);
            continue;
        }
        state->highest_by[kept++] = entry;
    }
    for (int i = kept; i < state->highest_by_count; i++) state->highest_by[i] = trust_key_highest{};
    state->highest_by_count = kept;
    // On a file read where no dropped entry reached the floor, the floor stays as written. This
    // holds even when no entry supports it.
    if (!withdraw_unheld && !dropped_floor) return;
    const version_record* held = nullptr;
    for (int i = 0; i < kept; i++)
        if (held == nullptr || version_compare(state->highest_by[i].version, *held) > 0)
            held = &state->highest_by[i].version;
    // No trusted key vouches for any version, so the rollback floor is withdrawn entirely.
    if (held == nullptr) {
        state->seen_any = false;
        state->highest_seen = version_record{0, 0, 0};
    } else if (!state->seen_any || version_compare(*held, state->highest_seen) < 0) {
        state->seen_any = true;
        state->highest_seen = *held;
    }
}

// Returns whether libsodium initialised. The callers shown ignore the result.
static bool sodium_ready()
{
    return sodium_init() >= 0;
}

// ---- State and file -----------------------------------------------------------------------------

void trust_init(trust_state* state, const release_public_key* built_in)
{
    *state = trust_state{};
    // The floor starts at 0.0.0 and is unset, because seen_any stays false.
    state->highest_seen = version_record{0, 0, 0};
    // With no built-in key the state starts trusting nothing, and every record or statement
    // signature then finds no signer.
    if (built_in != nullptr) add_key(state, *built_in);
    sodium_ready();  // randombytes_buf opens its source itself if this failed

    // Each init draws a new installation identifier. A reset state, including after a damaged
    // file, therefore falls into new rollout buckets.
    randombytes_buf(state->id, sizeof state->id);
}

// What reading the file's lines gathers, and where a damaged line is named.
struct trust_reading {
    trust_state* state;
    const char* path;
    char* reason;
    size_t reason_size;
    // Set by an "id" line. read_trust_text treats a file without one as damaged.
    bool have_id;
};

// Takes one line of the file into the state; false with the reason when it is damaged.
static bool take_trust_line(const storage_line& line, void* context)
{
    // Each failure below returns reason_text's result after writing the reason. read_trust_text
    // takes the stop as a damaged file.
    trust_reading* reading = static_cast<trust_reading*>(context);
    trust_state* state = reading->state;
    const char* path = reading->path;
    char* reason = reading->reason;
    const size_t reason_size = reading->reason_size;
    const int line_number = line.number;
    const std::string& name = line.name;
    const std::string& value = line.value;
    release_public_key key;
    if (name == "key" || name == "revoked" || name == "freshness") {
        // The decoder gets c_str(), so an embedded NUL would hide the rest of the value. Such a
        // value is refused.
        if (!release_decode_public_key(value.c_str(), &key) || value.find('\0') != std::string::npos)
            return reason_text(reason, reason_size, "%s line %d: not a minisign public key", path, line_number);
        if (name == "revoked") {
            if (state->revoked_count >= TRUST_REVOKED_MAX)
                return reason_text(reason, reason_size, "%s: more than %d revoked keys", path, TRUST_REVOKED_MAX);
            // Revoked lines are not deduplicated. Each one takes a slot up to TRUST_REVOKED_MAX.
            state->revoked[state->revoked_count++] = key;
        } else if (name == "freshness") {
            // A second freshness line with an id already listed is skipped silently. The first one
            // read is kept.
            for (int i = 0; i < state->freshness_count; i++)
                if (memcmp(state->freshness[i].key_id, key.key_id, RELEASE_KEY_ID_BYTES) == 0) return true;
            if (state->freshness_count >= TRUST_FRESHNESS_KEYS_MAX)
                return reason_text(reason, reason_size, "%s: more than %d freshness keys", path,
                                   TRUST_FRESHNESS_KEYS_MAX);
            state->freshness[state->freshness_count++] = key;
        } else if (!has_key(state, key) && !add_key(state, key)) {
            return reason_text(reason, reason_size, "%s: more than %d keys", path, TRUST_KEYS_MAX);
        }
    } else if (name == "highest") {
        char cause[VERSION_REASON_BYTES];
        // Each "highest" line overwrites the last, so the file's last one is kept, not the
        // largest.
        if (!version_parse_text(value.data(), value.size(), &state->highest_seen, cause, sizeof cause))
            return reason_text(reason, reason_size, "%s line %d: %s", path, line_number, cause);
        state->seen_any = true;
    } else if (name == "highest-by") {
        // "<key id, 16 hex digits> <version>"
        char cause[VERSION_REASON_BYTES];
        trust_key_highest entry = {};
        size_t decoded = 0;
        const char* id_end = nullptr;
        size_t space = value.find(' ');
        // The space must come right after the id's hex digits. An example is "0123456789ABCDEF
        // 1.4.3", with the space at 16 and the version after it. Anything shorter, longer or not
        // hex is refused.
        if (space != 2 * RELEASE_KEY_ID_BYTES ||
            sodium_hex2bin(entry.key_id, sizeof entry.key_id, value.c_str(), space, nullptr, &decoded, &id_end) != 0 ||
            decoded != RELEASE_KEY_ID_BYTES)
            return reason_text(reason, reason_size,
                               "%s line %d: highest-by is not a key id of %d hex digits and a version", path,
                               line_number, 2 * RELEASE_KEY_ID_BYTES);
        // Written as minisign shows a key id (release_key_id_text): its last byte first.
        std::reverse(entry.key_id, entry.key_id + RELEASE_KEY_ID_BYTES);
        if (!version_parse_text(value.data() + space + 1, value.size() - space - 1, &entry.version, cause,
                                sizeof cause))
            return reason_text(reason, reason_size, "%s line %d: %s", path, line_number, cause);
        // Repeated entries for one key merge into the larger version.
        trust_key_highest* known = highest_of(state, entry.key_id);
        if (known != nullptr) {
            if (version_compare(entry.version, known->version) > 0) known->version = entry.version;
        } else if (state->highest_by_count >= TRUST_KEYS_MAX) {
            return reason_text(reason, reason_size, "%s: highest-by for more than %d keys", path, TRUST_KEYS_MAX);
        } else {
            state->highest_by[state->highest_by_count++] = entry;
        }
    } else if (name == "id") {
        size_t decoded = 0;
        const char* value_end = nullptr;
        // Exactly 2 * TRUST_ID_BYTES hex digits. A later "id" line overwrites an earlier one.
        if (value.size() != 2 * TRUST_ID_BYTES ||
            sodium_hex2bin(state->id, sizeof state->id, value.c_str(), value.size(), nullptr, &decoded, &value_end) !=
                0 ||
            decoded != TRUST_ID_BYTES)
            return reason_text(reason, reason_size, "%s line %d: the identifier is not %d hex digits", path,
                               line_number, 2 * TRUST_ID_BYTES);
        reading->have_id = true;
    }
    // Other names: written by a newer launcher; skipped.
    return true;
}

// Reads the file's lines into state (which starts empty). false with the reason when damaged.
static bool read_trust_text(const std::string& text, const char* path, trust_state* state, char* reason,
                            size_t reason_size)
{
    trust_reading reading = {state, path, reason, reason_size, false};
    int line_number = 0;
    // line_number receives the number of the line where reading stopped, for the message below.
    int read = storage_read_lines(text, take_trust_line, &reading, nullptr, &line_number);
    if (read == STORAGE_LINES_STOPPED) return false;  // the line said why
    if (read != STORAGE_LINES_OK)
        return reason_text(reason, reason_size, "%s line %d is not name=value", path, line_number);
    // A file without an identifier is damaged, and trust_load then starts afresh. The loop below
    // runs from the end because remove_key shifts later keys down.
    if (!reading.have_id) return reason_text(reason, reason_size, "%s has no identifier", path);
    // Keys listed as trusted and revoked at once count as revoked.
    for (int i = state->key_count - 1; i >= 0; i--)
        if (trust_is_revoked(state, &state->keys[i])) remove_key(state, state->keys[i]);
    return true;
}

// Always leaves a usable state. It returns TRUST_FRESH for a missing file, TRUST_DAMAGED for an
// unreadable or malformed one (state then reset as by trust_init), and TRUST_LOADED otherwise.
int trust_load(const char* path, const release_public_key* built_in, trust_state* state, char* reason,
               size_t reason_size)
{
    std::string text;
    // A file over TRUST_FILE_BYTES_MAX is not read at all. It counts as damaged below.
    int read = storage_read_file(path, TRUST_FILE_BYTES_MAX, &text);
    if (read == STORAGE_READ_MISSING) {
        trust_init(state, built_in);
        // The reason is filled even for a missing file, from errno as the read left it.
        reason_text(reason, reason_size, "%s: %s", path, strerror(errno));
        return TRUST_FRESH;
    }
    // Reading goes into a separate state, so a file damaged halfway never leaves a partly read
    // state behind.
    trust_state loaded = {};
    loaded.highest_seen = version_record{0, 0, 0};
    bool ok = read == STORAGE_READ_OK;
    if (!ok)
        reason_text(reason, reason_size, "%s cannot be read or is longer than %d bytes", path, TRUST_FILE_BYTES_MAX);
    ok = ok && read_trust_text(text, path, &loaded, reason, reason_size);
    if (!ok) {
        // A damaged file gives a fresh state: a new identifier, no floor, and only the built-in
        // key. Learnt keys and revocations in the file are not kept.
        trust_init(state, built_in);
        return TRUST_DAMAGED;
    }
    // When the list is full of learned keys, they win: they are newer than the build.
    if (built_in != nullptr && !trust_is_revoked(&loaded, built_in) && !has_key(&loaded, *built_in))
        add_key(&loaded, *built_in);
    // A floor held up only by a key no longer trusted (one revoked while a
    // launcher of its own kept highest-by lines unknown to it) falls here.
    settle_floor(&loaded, false);
    *state = loaded;
    // The built-in key is added only when the file neither revokes nor already lists it. add_key
    // quietly does nothing when the list is full.
    return TRUST_LOADED;
}

// Writes one name=value line per entry, in the order keys, revoked, highest, highest-by,
// freshness, id. take_trust_line accepts these in any order and skips unknown names.
bool trust_save(const char* path, const trust_state* state, char* reason, size_t reason_size)
{
    std::string text = "# Written by the launcher: the release keys it trusts, the keys it refuses for good,\n"
                       "# the highest signed version it has seen, and this installation's identifier.\n";
    char key_text[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    for (int i = 0; i < state->key_count; i++) {
        release_public_key_text(&state->keys[i], key_text);
        text += std::string("key=") + key_text + "\n";
    }
    for (int i = 0; i < state->revoked_count; i++) {
        release_public_key_text(&state->revoked[i], key_text);
        text += std::string("revoked=") + key_text + "\n";
    }
    // Without seen_any no "highest" line is written. A reload then leaves seen_any false too.
    if (state->seen_any) {
        char version[VERSION_TEXT_BYTES];
        version_format(state->highest_seen, version, sizeof version);
        text += std::string("highest=") + version + "\n";
    }
    for (int i = 0; i < state->highest_by_count; i++) {
        char version[VERSION_TEXT_BYTES];
        // 16 hex digits and a terminator, as release_key_id_text writes a key id.
        char key_id[17];
        version_format(state->highest_by[i].version, version, sizeof version);
        release_key_id_text(state->highest_by[i].key_id, key_id);
        text += std::string("highest-by=") + key_id + " " + version + "\n";
    }
    for (int i = 0; i < state->freshness_count; i++) {
        release_public_key_text(&state->freshness[i], key_text);
        text += std::string("freshness=") + key_text + "\n";
    }
    char id[2 * TRUST_ID_BYTES + 1];
    // Writes 2 * TRUST_ID_BYTES digits and a terminator, which fills id exactly.
    sodium_bin2hex(id, sizeof id, state->id, sizeof state->id);
    text += std::string("id=") + id + "\n";
    return storage_replace_file(path, text.data(), text.size(), reason, reason_size);
}

bool trust_note_version(trust_state* state, const version_record& version, const release_public_key* signed_by)
{
    bool changed = false;
    if (!state->seen_any || version_compare(version, state->highest_seen) > 0) {
        state->highest_seen = version;
        state->seen_any = true;
        changed = true;
    }
    // A missing or no-longer-trusted signer adds no highest-by entry. Only the overall floor may
    // have moved.
    if (signed_by == nullptr || trust_find_key(state, signed_by->key_id) == nullptr) return changed;
    trust_key_highest* entry = highest_of(state, signed_by->key_id);
    // With the table full, a key without an entry gets none. settle_floor then cannot count its
    // versions after a revocation.
    if (entry == nullptr && state->highest_by_count < TRUST_KEYS_MAX) {
        entry = &state->highest_by[state->highest_by_count++];
        memcpy(entry->key_id, signed_by->key_id, RELEASE_KEY_ID_BYTES);
        entry->version = version;
        return true;
    }
    // An entry only ever rises. A version equal to or below it leaves the entry alone.
    if (entry == nullptr || version_compare(version, entry->version) <= 0) return changed;
    entry->version = version;
    return true;
}

// ---- Key statements --------------------------------------------------------------------------------

int key_statement_text(const release_public_key* key, const release_public_key* revoke, long long published, char* text,
                       size_t size)
{
    // Builds the one-line JSON that trust_apply_statement reads back. "revoke" is present only for
    // a rotation.
    char key_text[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    char revoke_text[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    char time_text[UTC_TIME_TEXT_BYTES];
    release_public_key_text(key, key_text);
    utc_time_format(published, time_text);
    int length;
    if (revoke != nullptr) {
        release_public_key_text(revoke, revoke_text);
        length =
            snprintf(text, size, "{\"statement\":\"trust-key\",\"key\":\"%s\",\"revoke\":\"%s\",\"published\":\"%s\"}",
                     key_text, revoke_text, time_text);
    } else {
        length = snprintf(text, size, "{\"statement\":\"trust-key\",\"key\":\"%s\",\"published\":\"%s\"}", key_text,
                          time_text);
    }
    // Returns -1 when snprintf fails or the text would be cut short. The length never counts the
    // terminator.
    if (length < 0 || (size_t)length >= size) return -1;
    return length;
}

// Writes the reason and yields KEY_STATEMENT_REFUSED in one step, for the many refusals below.
static int refused(char* reason, size_t reason_size, const char* text)
{
    reason_text(reason, reason_size, "%s", text);
    return KEY_STATEMENT_REFUSED;
}

int freshness_key_statement_text(const release_public_key* key, bool revoke, long long published, char* text,
                                 size_t size)
{
    char key_text[RELEASE_PUBLIC_KEY_TEXT_BYTES];
    char time_text[UTC_TIME_TEXT_BYTES];
    release_public_key_text(key, key_text);
    utc_time_format(published, time_text);
    // The member is named "revoke" or "key", as apply_freshness_statement expects exactly one of
    // them.
    int length = snprintf(text, size, "{\"statement\":\"freshness-key\",\"%s\":\"%s\",\"published\":\"%s\"}",
                          revoke ? "revoke" : "key", key_text, time_text);
    if (length < 0 || (size_t)length >= size) return -1;
    return length;
}

// A freshness key statement, its signature already verified by signer (a
// trusted release key): teaches "key" or refuses "revoke" for good.
static int apply_freshness_statement(trust_state* state, const std::vector<json_member>& members,
                                     const release_public_key& signer, char* reason, size_t reason_size)
{
    const json_member* key_member = json_find(members, "key");
    const json_member* revoke_member = json_find(members, "revoke");
    // Exactly one of the two members must be present. Both or neither is refused.
    if ((key_member == nullptr) == (revoke_member == nullptr))
        return refused(reason, reason_size, "freshness key statement: neither \"key\" nor \"revoke\", or both");
    const json_member* named = key_member != nullptr ? key_member : revoke_member;
    release_public_key key;
    if (named->kind != JSON_STRING || named->value.find('\0') != std::string::npos ||
        !release_decode_public_key(named->value.c_str(), &key))
        return refused(reason, reason_size, "freshness key statement: the key is not a minisign public key");
    // A release key must never be taken for a freshness key, nor retired this way (rotate does that).
    for (int i = 0; i < state->key_count; i++)
        if (memcmp(state->keys[i].key_id, key.key_id, RELEASE_KEY_ID_BYTES) == 0 ||
            memcmp(state->keys[i].key, key.key, RELEASE_PUBLIC_KEY_BYTES) == 0 || same_key(key, signer))
            return refused(reason, reason_size, "freshness key statement: the key is a trusted release key");
    char id_text[17];
    release_key_id_text(key.key_id, id_text);
    if (revoke_member != nullptr) {
        // An already revoked key gives UNCHANGED, not APPLIED. trust_apply_statements then does
        // not count it or loop again for it.
        if (trust_is_revoked(state, &key)) {
            reason_text(reason, reason_size, "freshness key statement: key %s was revoked already", id_text);
            return KEY_STATEMENT_UNCHANGED;
        }
        if (state->revoked_count >= TRUST_REVOKED_MAX)
            return refused(reason, reason_size, "freshness key statement: no room for another revoked key");
        // A revoked freshness key stays among the learnt ones, refused (and is
        // put there when it was never learnt): the launcher goes on asking for
        // statements (from another key), so that revoking the only key does not
        // fall back to the record's long expiry, for a launcher that knew the
        // key or one that first hears of it with its revocation.
        state->revoked[state->revoked_count++] = key;
        // Checked by id only, so a revoked key is listed at most once under its id.
        bool listed = false;
        for (int i = 0; i < state->freshness_count; i++)
            listed = listed || memcmp(state->freshness[i].key_id, key.key_id, RELEASE_KEY_ID_BYTES) == 0;
        if (!listed && state->freshness_count < TRUST_FRESHNESS_KEYS_MAX)
            state->freshness[state->freshness_count++] = key;
        return KEY_STATEMENT_APPLIED;
    }
    if (trust_is_revoked(state, &key)) {
        reason_text(reason, reason_size, "freshness key statement: key %s was revoked for good", id_text);
        return KEY_STATEMENT_REFUSED;
    }
    const release_public_key* known = trust_find_freshness_key(state, key.key_id);
    if (known != nullptr) {
        // Same id but different key bytes: the statement is refused, not merged.
        if (!same_key(*known, key)) {
            reason_text(reason, reason_size, "freshness key statement: another key already has the key id %s", id_text);
            return KEY_STATEMENT_REFUSED;
        }
        reason_text(reason, reason_size, "freshness key statement: key %s is learnt already", id_text);
        return KEY_STATEMENT_UNCHANGED;
    }
    // When the list is full, a revoked key makes room: it vouches for nothing anyway.
    for (int i = 0; i < state->freshness_count && state->freshness_count >= TRUST_FRESHNESS_KEYS_MAX; i++)
        if (trust_is_revoked(state, &state->freshness[i])) remove_freshness_key(state, state->freshness[i]);
    // Still full after dropping revoked entries, so the new key is refused.
    if (state->freshness_count >= TRUST_FRESHNESS_KEYS_MAX)
        return refused(reason, reason_size, "freshness key statement: no room for another freshness key");
    state->freshness[state->freshness_count++] = key;
    return KEY_STATEMENT_APPLIED;
}

// Steps run in a fixed order: parse the signature, find a trusted, unrevoked signer by its id,
// verify, then read the JSON. No member of an unverified statement is looked at. It changes state
// only when it returns KEY_STATEMENT_APPLIED.
int trust_apply_statement(trust_state* state, const void* statement, size_t statement_length,
                          const char* signature_text, size_t signature_length, char* reason, size_t reason_size)
{
    char cause[RELEASE_REASON_BYTES];
    char id_text[17];
    std::vector<release_signature> signature(1);
    if (!release_parse_signature(signature_text, signature_length, &signature[0], cause, sizeof cause)) {
        reason_text(reason, reason_size, "key statement: %s", cause);
        return KEY_STATEMENT_REFUSED;
    }
    const release_public_key* signer = trust_find_key(state, signature[0].key_id);
    if (signer == nullptr) {
        // A stranger's statement, or one by a key revoked since: nothing to learn from it.
        release_key_id_text(signature[0].key_id, id_text);
        reason_text(reason, reason_size, "key statement signed by key %s, which is not trusted", id_text);
        // UNCHANGED rather than REFUSED. A later pass of trust_apply_statements can still apply it
        // once another statement has taught the signer.
        return KEY_STATEMENT_UNCHANGED;
    }
    if (!release_verify_message(statement, statement_length, &signature[0], signer, cause, sizeof cause)) {
        reason_text(reason, reason_size, "key statement: %s", cause);
        return KEY_STATEMENT_REFUSED;
    }
    std::vector<json_member> members;
    if (!json_read_object(static_cast<const char*>(statement), statement_length, &members, cause, sizeof cause)) {
        reason_text(reason, reason_size, "key statement unreadable: %s", cause);
        return KEY_STATEMENT_REFUSED;
    }
    const json_member* kind = json_find(members, "statement");
    const json_member* key_member = json_find(members, "key");
    const json_member* revoke_member = json_find(members, "revoke");
    const json_member* published = json_find(members, "published");
    long long published_at = 0;
    const bool freshness = kind != nullptr && kind->kind == JSON_STRING && kind->value == "freshness-key";
    if (!freshness && (kind == nullptr || kind->kind != JSON_STRING || kind->value != "trust-key"))
        return refused(reason, reason_size, "key statement: not a \"trust-key\" statement");
    // Both kinds of statement need a well-formed UTC time, even though this function does not
    // compare it with anything.
    if (published == nullptr || published->kind != JSON_STRING ||
        !utc_time_parse(published->value.data(), published->value.size(), &published_at))
        return refused(reason, reason_size, "key statement: \"published\" is not a UTC time");
    // Freshness statements branch off here. The checks below apply only to "trust-key" statements.
    if (freshness) return apply_freshness_statement(state, members, *signer, reason, reason_size);
    release_public_key new_key;
    if (key_member == nullptr || key_member->kind != JSON_STRING || key_member->value.find('\0') != std::string::npos ||
        !release_decode_public_key(key_member->value.c_str(), &new_key))
        return refused(reason, reason_size, "key statement: \"key\" is not a minisign public key");
    bool revoke = revoke_member != nullptr;
    if (revoke) {
        release_public_key revoked_key;
        if (revoke_member->kind != JSON_STRING ||
            !release_decode_public_key(revoke_member->value.c_str(), &revoked_key))
            return refused(reason, reason_size, "key statement: \"revoke\" is not a minisign public key");
        // A statement can retire only its own signer. One trusted key cannot revoke another.
        if (!same_key(revoked_key, *signer))
            return refused(reason, reason_size, "key statement: a statement may revoke only the key that signed it");
    }
    // Refused when either the id or the key bytes match the signer.
    if (memcmp(new_key.key_id, signer->key_id, RELEASE_KEY_ID_BYTES) == 0 ||
        memcmp(new_key.key, signer->key, RELEASE_PUBLIC_KEY_BYTES) == 0)
        return refused(reason, reason_size, "key statement: the new key is the signing key");
    release_key_id_text(new_key.key_id, id_text);
    if (trust_is_revoked(state, &new_key)) {
        reason_text(reason, reason_size, "key statement: key %s was revoked for good", id_text);
        return KEY_STATEMENT_REFUSED;
    }
    const release_public_key* known = trust_find_key(state, new_key.key_id);
    if (known != nullptr && !same_key(*known, new_key)) {
        reason_text(reason, reason_size, "key statement: another key already has the key id %s", id_text);
        return KEY_STATEMENT_REFUSED;
    }
    bool learn = known == nullptr;
    // A rotation skips the room check, because removing the retired key frees a slot before
    // add_key runs.
    if (learn && state->key_count >= TRUST_KEYS_MAX && !revoke)
        return refused(reason, reason_size, "key statement: no room for another trusted key");
    if (revoke && state->revoked_count >= TRUST_REVOKED_MAX)
        return refused(reason, reason_size, "key statement: no room for another revoked key");
    // Already trusted and no revocation: nothing to do.
    if (!learn && !revoke) {
        reason_text(reason, reason_size, "key statement: key %s is trusted already", id_text);
        return KEY_STATEMENT_UNCHANGED;
    }
    if (revoke) {
        release_public_key retired = *signer;  // signer points into keys, which changes now
        // Removal, then revocation, then settle_floor, and the new key is added only after. The
        // floor is settled against the keys that remain and never counts the new key's empty
        // history.
        remove_key(state, retired);
        state->revoked[state->revoked_count++] = retired;
        // What the retired key signed proves nothing more: nor does the floor it set.
        settle_floor(state, true);
    }
    if (learn) add_key(state, new_key);
    return KEY_STATEMENT_APPLIED;
}

// Returns how many statements applied, or -1 when the text is too long or its lines do not come in
// fives. Statements that applied stay applied even when others are refused.
int trust_apply_statements(trust_state* state, const char* text, size_t length, char* reason, size_t reason_size)
{
    // A null text is read as empty, which yields zero statements and returns 0.
    if (text == nullptr) length = 0;
    if (length > KEY_STATEMENTS_BYTES_MAX) {
        reason_text(reason, reason_size, "key statements: longer than %d bytes", KEY_STATEMENTS_BYTES_MAX);
        return -1;
    }
    // Lines, each without its line end ("\r\n" tolerated); five per statement.
    std::vector<std::pair<size_t, size_t>> lines;
    // Example: "a\r\nb" gives the lines (0,1) and (3,1). The "\r" is dropped, and a last line
    // without a line end still counts.
    for (size_t start = 0; start < length;) {
        const char* newline = static_cast<const char*>(memchr(text + start, '\n', length - start));
        size_t end = newline != nullptr ? (size_t)(newline - text) : length;
        size_t line_end = end;
        if (newline != nullptr && line_end > start && text[line_end - 1] == '\r') line_end--;
        lines.emplace_back(start, line_end - start);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().second == 0) lines.pop_back();
    if (lines.size() % 5 != 0) {
        reason_text(reason, reason_size, "key statements: %zu lines, not five per statement", lines.size());
        return -1;
    }
    struct block {
        std::string statement;
        std::string signature;
    };
    std::vector<block> blocks;
    for (size_t i = 0; i < lines.size(); i += 5) {
        block b;
        b.statement.assign(text + lines[i].first, lines[i].second);
        // Each of the four signature lines gets its line end back, giving the text
        // release_parse_signature is handed.
        for (size_t j = 1; j < 5; j++) b.signature.append(text + lines[i + j].first, lines[i + j].second).append("\n");
        blocks.push_back(std::move(b));
    }
    // Retirements first: when a file holds both a key's retirement and another
    // statement signed by that key, the retirement wins, whatever the order.
    std::stable_partition(blocks.begin(), blocks.end(),
                          [](const block& b) { return b.statement.find("\"revoke\"") != std::string::npos; });
    // Works on a copy. The caller's state is replaced once, after every pass.
    trust_state working = *state;
    int applied = 0;
    bool changed = true;
    char cause[RELEASE_REASON_BYTES] = "";
    // Repeats passes while any statement applied, with at most blocks.size() + 1 passes. Example:
    // block 1 is signed by B and teaches C, block 2 is signed by trusted A and teaches B. Pass 0
    // applies block 2, pass 1 applies block 1, and pass 2 changes nothing and stops.
    for (size_t pass = 0; changed && pass <= blocks.size(); pass++) {
        changed = false;
        for (const block& b : blocks) {
            char statement_reason[RELEASE_REASON_BYTES] = "";
            int result = trust_apply_statement(&working, b.statement.data(), b.statement.size(), b.signature.data(),
                                               b.signature.size(), statement_reason, sizeof statement_reason);
            if (result == KEY_STATEMENT_APPLIED) {
                applied++;
                changed = true;
            } else if (result == KEY_STATEMENT_REFUSED || cause[0] == '\0') {
                snprintf(cause, sizeof cause, "%s", statement_reason);
            }
        }
    }
    *state = working;
    reason_text(reason, reason_size, "%s", cause);
    return applied;
}

// ---- Staged rollout -----------------------------------------------------------------------------------

int rollout_bucket(const unsigned char id[TRUST_ID_BYTES], const version_record& version)
{
    // Any failure of sodium_init is ignored here.
    sodium_ready();  // the hash works without it; it only picks the fastest code
    char text[VERSION_TEXT_BYTES + 16];
    char formatted[VERSION_TEXT_BYTES];
    version_format(version, formatted, sizeof formatted);
    // Hashes the text "rollout " plus the version. A different version gives an unrelated bucket
    // for the same installation.
    int length = snprintf(text, sizeof text, "rollout %s", formatted);
    unsigned char hash[16];
    // Keyed by the identifier: installations spread evenly over the buckets,
    // and each version draws anew, so no installation is always first.
    crypto_generichash(hash, sizeof hash, (const unsigned char*)text, (size_t)length, id, TRUST_ID_BYTES);
    unsigned long long value = 0;
    // The first eight hash bytes, read with hash[0] as the lowest byte.
    for (int i = 7; i >= 0; i--) value = (value << 8) | hash[i];
    // A bucket from 0 to 9999.
    return (int)(value % 10000u);
}

bool rollout_offered(const unsigned char id[TRUST_ID_BYTES], const version_record& version, int percent)
{
    // 0 and below are never offered and 100 and above always are, without hashing.
    if (percent <= 0) return false;
    if (percent >= 100) return true;
    // Example: percent 25 offers buckets 0 to 2499, which is a quarter of the 10000 buckets.
    return rollout_bucket(id, version) < percent * 100;
}
