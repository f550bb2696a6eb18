/*
 * Maps strings to pointers in an open-addressed table that also remembers insertion order. Every
 * operation measures and hashes the key, then probes through the shared cutils_table::find; the
 * list threaded through the buckets serves iteration, rebuilding and the release of copied keys.
 * The table starts on buckets inside its own struct and moves to allocated ones, twice as many
 * each time, as it fills. Removal leaves a deleted mark that a later insertion may reuse and a
 * rebuild drops. Nothing here locks, so callers that share a table must serialise their calls.
 */
#include <string.h>

#include "gles/base/cutils.h"
#include "gles/base/cutils_table.h"
#include "umd/utils/secure/securec.h"

namespace {

// Deleted buckets point at this text; they are recognised by its address.
const char g_deleted_key[] = "<dummy>";

// Cheapest test first: the stored hash rejects nearly all other keys, an identical pointer and
// length accept without reading the text, and only then are the bytes compared.
bool keys_equal(const cutils_strdict_bucket* bucket, uint32_t hash, const char* key, uint64_t length)
{
    if (bucket->hash != hash) {
        return false;
    }
    if (bucket->key == key && bucket->key_length == length) {
        return true;
    }
    return cutils_key_compare(bucket->key, bucket->key_length, key, length) == 0;
}

// Measures a key; 0 for an invalid one (empty or over the limit).
uint64_t key_length_of(const char* key)
{
    if (key == nullptr) {
        return 0;
    }
    // Looking one byte past the limit tells a key of exactly the maximum length, which is valid,
    // from a longer one.
    size_t length = cutils_strnlen(key, CUTILS_STRDICT_MAX_KEY + 1);
    return length > CUTILS_STRDICT_MAX_KEY ? 0 : length;
}

// Returns the bucket holding the key, or -1; `slot` receives the bucket an
// insertion would use.
int32_t find(const cutils_strdict* table, uint32_t hash, const char* key, uint64_t length, int32_t* slot)
{
    return cutils_table::find(
        table->buckets, table->mask, hash, hash >> 6,
        [](const cutils_strdict_bucket& b) { return b.key == nullptr; },
        [](const cutils_strdict_bucket& b) { return b.key == g_deleted_key; },
        [&](const cutils_strdict_bucket& b, uint32_t) { return keys_equal(&b, hash, key, length); }, slot);
}

// Walks the insertion list, so it must run before first is reset or the buckets are wiped. Keys
// stored without a copy have a null owned_key and stay the caller's.
void release_owned_keys(cutils_strdict* table)
{
    for (int32_t i = table->first; i >= 0; i = table->buckets[i].next) {
        cutils_strdict_bucket* bucket = &table->buckets[i];
        if (bucket->owned_key != nullptr && table->free != nullptr) {
            table->free(bucket->owned_key);
        }
        bucket->owned_key = nullptr;
    }
}

// Places a live entry into an empty or deleted slot during a rebuild or an
// insertion.
void place(cutils_strdict* table, int32_t slot, uint32_t hash, const char* key, uint64_t length, void* value,
           char* owned)
{
    cutils_strdict_bucket* bucket = &table->buckets[slot];
    // used counts live and deleted buckets together. A reused deleted bucket is in that count
    // already, so only a formerly empty one raises it.
    if (bucket->key == nullptr) {
        table->used++;
    }
    table->live++;
    bucket->hash = hash;
    bucket->key = key;
    bucket->key_length = length;
    bucket->value = value;
    bucket->owned_key = owned;
    cutils_table::link_last(table, slot);
}

// Rebuilds into twice the buckets, following the old insertion list so that the order survives.
// Owned keys move by pointer and stored hashes are reused, so no text is copied or hashed again.
// If the allocation fails the table is unchanged.
int grow(cutils_strdict* table)
{
    uint32_t old_count = table->mask + 1;
    uint32_t new_count = old_count * 2;
    cutils_strdict_bucket* fresh = static_cast<cutils_strdict_bucket*>(
        table->allocate(table->user_data, sizeof(cutils_strdict_bucket) * new_count));
    if (fresh == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    memset(fresh, 0, sizeof(cutils_strdict_bucket) * new_count);
    cutils_strdict_bucket* old = table->buckets;
    int32_t chain = table->first;
    table->buckets = fresh;
    table->mask = new_count - 1;
    table->used = 0;
    table->live = 0;
    table->first = -1;
    table->last = -1;
    for (int32_t i = chain; i >= 0; i = old[i].next) {
        const cutils_strdict_bucket* entry = &old[i];
        int32_t slot = -1;
        // The keys are distinct and the new table has no deleted marks, so this finds an empty
        // bucket to place the entry in.
        find(table, entry->hash, entry->key, entry->key_length, &slot);
        place(table, slot, entry->hash, entry->key, entry->key_length, entry->value, entry->owned_key);
    }
    // The old array can go only now, since the loop read its links to the end; the inline array is
    // part of the table and is not freed.
    if (old != table->inline_buckets && table->free != nullptr) {
        table->free(old);
    }
    return GLES_STATUS_OK;
}

} // namespace

// FNV-1a with its usual 32-bit constants, but fed from the last byte to the first. The index runs
// from length down to 1 because an unsigned counter could not pass below zero to end the loop.
uint32_t cutils_strdict_hash(const char* key, uint64_t length)
{
    uint32_t hash = 0x811C9DC5u;
    for (uint64_t i = length; i >= 1; --i) {
        hash = (hash ^ static_cast<unsigned char>(key[i - 1])) * 0x01000193u;
    }
    return hash;
}

// Orders by the shared prefix first and by length after that: "ab" against "abc" agrees on two
// bytes, so the shorter key gives -1. With an empty side memcmp is not called.
int cutils_key_compare(const char* a, uint64_t a_length, const char* b, uint64_t b_length)
{
    uint64_t common = a_length < b_length ? a_length : b_length;
    int order = common == 0 ? 0 : memcmp(a, b, common);
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    if (a_length == b_length) {
        return 0;
    }
    return a_length < b_length ? -1 : 1;
}

void cutils_strdict_init(cutils_strdict* table, void* user_data, cutils_alloc_fn allocate, cutils_free_fn free_fn)
{
    memset(table->inline_buckets, 0, sizeof(table->inline_buckets));
    table->used = 0;
    table->live = 0;
    table->mask = CUTILS_STRDICT_INLINE_BUCKETS - 1;
    // The table now points into itself, so a byte copy or move of the struct would leave buckets
    // aimed at the old place.
    table->buckets = table->inline_buckets;
    table->first = -1;
    table->last = -1;
    table->user_data = user_data;
    table->allocate = allocate;
    table->free = free_fn;
}

// Leaves an empty table on its inline buckets with the allocator functions kept, so it can be
// filled again without another init.
void cutils_strdict_term(cutils_strdict* table)
{
    release_owned_keys(table);
    if (table->buckets != table->inline_buckets && table->free != nullptr) {
        table->free(table->buckets);
    }
    table->buckets = table->inline_buckets;
    table->mask = CUTILS_STRDICT_INLINE_BUCKETS - 1;
    memset(table->inline_buckets, 0, sizeof(table->inline_buckets));
    table->used = 0;
    table->live = 0;
    table->first = -1;
    table->last = -1;
}

// Keeps a grown bucket array at its size, so refilling the table needs no new growth up to the
// same load.
void cutils_strdict_clear(cutils_strdict* table)
{
    release_owned_keys(table);
    table->used = 0;
    table->live = 0;
    table->first = -1;
    table->last = -1;
    memset(table->buckets, 0, sizeof(cutils_strdict_bucket) * (table->mask + 1));
}

int cutils_strdict_insert(cutils_strdict* table, const char* key, void* value, int copy_key)
{
    // Grows once used reaches five eighths of the buckets: with 32 of them, at 20, since 20 * 8 =
    // 5 * 32. Deleted marks count too, because they lengthen probes just as live entries do. The
    // free buckets this leaves are what ends a search for an absent key early.
    if (static_cast<uint64_t>(table->used) * 8 >= 5ull * (table->mask + 1)) {
        int result = grow(table);
        if (result != GLES_STATUS_OK) {
            return result;
        }
    }
    uint64_t length = key_length_of(key);
    if (length == 0) {
        return GLES_STATUS_FAILED;
    }
    char* owned = nullptr;
    const char* stored = key;
    if (copy_key) {
        // The copy holds exactly length bytes and no terminator, so a stored key must be read
        // together with key_length.
        owned = static_cast<char*>(table->allocate(table->user_data, length));
        if (owned == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        cutils_string_copy(owned, length, key, length);
        stored = owned;
    }
    uint32_t hash = cutils_strdict_hash(key, length);
    int32_t slot = -1;
    int32_t found = find(table, hash, key, length, &slot);
    if (slot < 0) {
        // Every bucket is live or deleted; growth keeps this from happening.
        if (owned != nullptr && table->free != nullptr) {
            table->free(owned);
        }
        return GLES_STATUS_NO_MEMORY;
    }
    cutils_strdict_bucket* bucket = &table->buckets[slot];
    // The key exists: its value and key storage are replaced, while its place in the insertion
    // order and the counts stay as they were.
    if (found >= 0) {
        if (bucket->owned_key != nullptr && table->free != nullptr) {
            table->free(bucket->owned_key);
        }
        bucket->hash = hash;
        bucket->key = stored;
        bucket->key_length = length;
        bucket->value = value;
        bucket->owned_key = owned;
        return GLES_STATUS_OK;
    }
    place(table, slot, hash, stored, length, value, owned);
    return GLES_STATUS_OK;
}

int cutils_strdict_lookup(const cutils_strdict* table, const char* key, void** value)
{
    uint64_t length = key_length_of(key);
    // An invalid key is never probed and reads as absent. Since a stored value may be null, only
    // the status tells a null value from a missing key.
    int32_t found = length == 0 ? -1 : find(table, cutils_strdict_hash(key, length), key, length, nullptr);
    if (found < 0) {
        if (value != nullptr) {
            *value = nullptr;
        }
        return GLES_STATUS_FAILED;
    }
    if (value != nullptr) {
        *value = table->buckets[found].value;
    }
    return GLES_STATUS_OK;
}

int cutils_strdict_contains(const cutils_strdict* table, const char* key)
{
    return cutils_strdict_lookup(table, key, nullptr) == GLES_STATUS_OK ? 1 : 0;
}

int cutils_strdict_remove(cutils_strdict* table, const char* key, void** value)
{
    uint64_t length = key_length_of(key);
    int32_t found = length == 0 ? -1 : find(table, cutils_strdict_hash(key, length), key, length, nullptr);
    if (found < 0) {
        if (value != nullptr) {
            *value = nullptr;
        }
        return GLES_STATUS_FAILED;
    }
    cutils_strdict_bucket* bucket = &table->buckets[found];
    if (value != nullptr) {
        *value = bucket->value;
    }
    // Must come before the links are reset below, because it uses them to join the neighbours.
    cutils_table::unlink(table, found);
    if (bucket->owned_key != nullptr && table->free != nullptr) {
        table->free(bucket->owned_key);
    }
    bucket->hash = 0;
    // Marked deleted rather than emptied: an empty bucket ends a search, and keys placed further
    // along the same probe sequence would be lost. used therefore stays the same and only live
    // drops.
    bucket->key = g_deleted_key;
    bucket->key_length = 7;
    bucket->value = nullptr;
    bucket->next = -1;
    bucket->prev = -1;
    bucket->owned_key = nullptr;
    table->live--;
    return GLES_STATUS_OK;
}

uint32_t cutils_strdict_size(const cutils_strdict* table)
{
    return table->live;
}

void cutils_strdict_iter_init(cutils_strdict_iter* iter, const cutils_strdict* table)
{
    iter->table = table;
    iter->index = table->first;
}

const char* cutils_strdict_iter_next(cutils_strdict_iter* iter, uint64_t* key_length, void** value)
{
    if (iter->index < 0) {
        if (key_length != nullptr) {
            *key_length = 0;
        }
        if (value != nullptr) {
            *value = nullptr;
        }
        return nullptr;
    }
    const cutils_strdict_bucket* bucket = &iter->table->buckets[iter->index];
    // Advanced before returning, so the caller may remove the entry just handed out. An insertion
    // may rebuild the table and move entries to other buckets, which makes index meaningless.
    iter->index = bucket->next;
    if (key_length != nullptr) {
        *key_length = bucket->key_length;
    }
    if (value != nullptr) {
        *value = bucket->value;
    }
    return bucket->key;
}

void cutils_strdict_iter_init_reverse(cutils_strdict_iter* iter, const cutils_strdict* table)
{
    iter->table = table;
    iter->index = table->last;
}

const char* cutils_strdict_iter_next_reverse(cutils_strdict_iter* iter, uint64_t* key_length, void** value)
{
    if (iter->index < 0) {
        if (key_length != nullptr) {
            *key_length = 0;
        }
        if (value != nullptr) {
            *value = nullptr;
        }
        return nullptr;
    }
    const cutils_strdict_bucket* bucket = &iter->table->buckets[iter->index];
    iter->index = bucket->prev;
    if (key_length != nullptr) {
        *key_length = bucket->key_length;
    }
    if (value != nullptr) {
        *value = bucket->value;
    }
    return bucket->key;
}
