/*
 * Maps 64-bit integers to pointers, keeping a lone entry inside the map struct and allocating a
 * hash table only when a second key arrives. The single flag selects the form, and each operation
 * branches on it before reading u. In table form, find locates buckets, insert_table fills them
 * and grow rebuilds the table with twice as many, while a linked list through the buckets keeps
 * insertion order. A map does not return to the single form until it is terminated.
 */
#include <string.h>

#include "gles/base/cutils.h"
#include "gles/base/cutils_table.h"

namespace {

const uint32_t kInitialBits = 5;

// Multiplicative hashing. The product is not cut to 32 bits, so the result can exceed the table
// size and users must mask it: with 5 bits, key 1 gives 19, but key 2 gives 39, whose home bucket
// is 39 & 31 = 7.
uint64_t hash_of(uint64_t key, uint32_t bits)
{
    return (key * 0x9E406CB5ull) >> (32 - bits);
}

// Returns the bucket holding the key, or -1; `slot` receives the bucket an
// insertion would use (-1 when every bucket is taken).
int32_t find(const cutils_uintmap* map, uint64_t key, int32_t* slot)
{
    uint64_t hash = hash_of(key, map->u.table.bits);
    return cutils_table::find(
        map->buckets, map->u.table.mask, static_cast<uint32_t>(hash), static_cast<uint32_t>(key >> 6),
        [](const cutils_uintmap_bucket& b) { return b.state == CUTILS_UINTMAP_EMPTY; },
        [](const cutils_uintmap_bucket& b) { return b.state == CUTILS_UINTMAP_DELETED; },
        // At the home bucket the key alone decides; further along the
        // stored hash must agree as well.
        [&](const cutils_uintmap_bucket& b, uint32_t visited) {
            return b.key == key && (visited == 0 || b.hash == hash);
        },
        slot);
}

// Inserts or overwrites without checking the load; the callers make room first. An overwrite
// changes the value and leaves order and counts alone.
int insert_table(cutils_uintmap* map, uint64_t key, void* value)
{
    int32_t slot = -1;
    int32_t found = find(map, key, &slot);
    if (slot < 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    cutils_uintmap_bucket* bucket = &map->buckets[slot];
    bucket->hash = hash_of(key, map->u.table.bits);
    bucket->value = value;
    if (found >= 0) {
        return GLES_STATUS_OK;
    }
    // A reused deleted bucket was counted in used when first filled, so counting it again would
    // trigger growth too early.
    if (bucket->state == CUTILS_UINTMAP_EMPTY) {
        map->u.table.used++;
    }
    map->live++;
    bucket->key = key;
    bucket->state = CUTILS_UINTMAP_USED;
    cutils_table::link_last(map, slot);
    return GLES_STATUS_OK;
}

cutils_uintmap_bucket* allocate_buckets(cutils_uintmap* map, uint32_t bits)
{
    size_t bytes = sizeof(cutils_uintmap_bucket) << bits;
    void* memory = map->allocate(map->user_data, bytes);
    if (memory != nullptr) {
        // Zeroed memory is a valid empty table only as long as CUTILS_UINTMAP_EMPTY is zero.
        memset(memory, 0, bytes);
    }
    return static_cast<cutils_uintmap_bucket*>(memory);
}

// Doubles the table and re-enters the live entries in insertion order, which also discards the
// deleted marks. The new array is obtained before the map is touched, so a failure leaves the map
// as it was.
int grow(cutils_uintmap* map)
{
    uint32_t bits = map->u.table.bits + 1;
    cutils_uintmap_bucket* fresh = allocate_buckets(map, bits);
    if (fresh == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cutils_uintmap_bucket* old = map->buckets;
    int32_t chain = map->first;
    map->buckets = fresh;
    map->u.table.bits = bits;
    map->u.table.mask = (1u << bits) - 1;
    map->u.table.used = 0;
    map->live = 0;
    map->first = -1;
    map->last = -1;
    for (int32_t i = chain; i >= 0; i = old[i].next) {
        // Goes through insert_table so that each hash is computed anew: it depends on bits, and a
        // stale one would hide entries that lie beyond their home bucket. With twice the buckets a
        // free slot is certain, so the result needs no check.
        insert_table(map, old[i].key, old[i].value);
    }
    if (map->free != nullptr) {
        map->free(old);
    }
    return GLES_STATUS_OK;
}

} // namespace

// Applies the same masking as the probe, giving the bucket where a search for the key starts.
uint32_t cutils_uintmap_home(uint64_t key, uint32_t bits)
{
    return static_cast<uint32_t>(hash_of(key, bits)) & ((1u << bits) - 1);
}

void cutils_uintmap_init(cutils_uintmap* map, void* user_data, cutils_alloc_fn allocate, cutils_free_fn free_fn)
{
    memset(map, 0, sizeof(*map));
    map->user_data = user_data;
    // No buckets exist yet; the first entry will go into u.one, so a map of one entry never calls
    // the allocator.
    map->single = 1;
    map->allocate = allocate;
    map->free = free_fn;
    map->first = -1;
    map->last = -1;
}

void cutils_uintmap_term(cutils_uintmap* map)
{
    if (!map->single && map->buckets != nullptr && map->free != nullptr) {
        map->free(map->buckets);
    }
    map->buckets = nullptr;
    map->single = 1;
    map->live = 0;
    memset(&map->u, 0, sizeof(map->u));
    map->first = -1;
    map->last = -1;
}

void cutils_uintmap_clear(cutils_uintmap* map)
{
    // Enough for the single form, where u.one is read as an entry only while live is 1. The table
    // form keeps its array at the current size.
    map->live = 0;
    if (!map->single) {
        map->u.table.used = 0;
        map->first = -1;
        map->last = -1;
        memset(map->buckets, 0, sizeof(cutils_uintmap_bucket) << map->u.table.bits);
    }
}

int cutils_uintmap_insert(cutils_uintmap* map, uint64_t key, void* value)
{
    if (map->single) {
        if (map->live == 0) {
            map->u.one.key = key;
            map->u.one.value = value;
            map->live = 1;
            return GLES_STATUS_OK;
        }
        if (map->u.one.key == key) {
            map->u.one.value = value;
            return GLES_STATUS_OK;
        }
        // Allocated before anything changes, so on failure the map still holds its one entry.
        cutils_uintmap_bucket* buckets = allocate_buckets(map, kInitialBits);
        if (buckets == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // The entry is saved before u.table is filled in, since both forms live in u.
        uint64_t old_key = map->u.one.key;
        void* old_value = map->u.one.value;
        map->single = 0;
        map->buckets = buckets;
        map->u.table.used = 0;
        map->u.table.bits = kInitialBits;
        map->u.table.mask = (1u << kInitialBits) - 1;
        map->live = 0;
        map->first = -1;
        map->last = -1;
        // The older entry goes in first, which keeps it ahead of the new one in the insertion
        // order.
        insert_table(map, old_key, old_value);
        return insert_table(map, key, value);
    }
    // Grows when used, deleted marks included, reaches half the buckets: a table of 32 grows to 64
    // on the insertion that finds 16 used.
    if (static_cast<uint64_t>(map->u.table.used) * 2 >= static_cast<uint64_t>(map->u.table.mask) + 1) {
        // The table stops at 2^31 buckets, the largest power of two whose indices all fit the
        // int32_t links. From there deleted buckets are reused, and insertion is refused once 2^30
        // entries are live.
        if (map->u.table.bits < 31) {
            int result = grow(map);
            if (result != GLES_STATUS_OK) {
                return result;
            }
        } else if (map->live >= (map->u.table.mask + 1u) / 2) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    return insert_table(map, key, value);
}

int cutils_uintmap_lookup(const cutils_uintmap* map, uint64_t key, void** value)
{
    if (map->single) {
        if (map->live == 1 && map->u.one.key == key) {
            if (value != nullptr) {
                *value = map->u.one.value;
            }
            return GLES_STATUS_OK;
        }
    } else {
        int32_t found = find(map, key, nullptr);
        if (found >= 0) {
            if (value != nullptr) {
                *value = map->buckets[found].value;
            }
            return GLES_STATUS_OK;
        }
    }
    if (value != nullptr) {
        *value = nullptr;
    }
    return GLES_STATUS_FAILED;
}

int cutils_uintmap_contains(const cutils_uintmap* map, uint64_t key)
{
    return cutils_uintmap_lookup(map, key, nullptr) == GLES_STATUS_OK ? 1 : 0;
}

int cutils_uintmap_remove(cutils_uintmap* map, uint64_t key, void** value)
{
    if (value != nullptr) {
        *value = nullptr;
    }
    if (map->single) {
        if (map->live == 1 && map->u.one.key == key) {
            // Only the count drops; u.one keeps its contents, so the value can still be read just
            // below.
            map->live = 0;
            if (value != nullptr) {
                *value = map->u.one.value;
            }
            return GLES_STATUS_OK;
        }
        return GLES_STATUS_FAILED;
    }
    int32_t found = find(map, key, nullptr);
    if (found < 0) {
        return GLES_STATUS_FAILED;
    }
    cutils_uintmap_bucket* bucket = &map->buckets[found];
    if (value != nullptr) {
        *value = bucket->value;
    }
    cutils_table::unlink(map, found);
    bucket->next = -1;
    bucket->prev = -1;
    bucket->value = nullptr;
    // The mark keeps probe sequences that pass through this bucket intact. The old key stays in
    // place but cannot match, because find tests for the deleted state before it compares keys.
    bucket->state = CUTILS_UINTMAP_DELETED;
    map->live--;
    return GLES_STATUS_OK;
}

void cutils_uintmap_iter_init(cutils_uintmap_iter* iter, const cutils_uintmap* map)
{
    iter->map = map;
    // In the single form index is a count of entries left, 1 or 0; in the table form it is a
    // bucket number, with -1 for the end. An insertion that switches the form therefore
    // invalidates a running iterator.
    iter->index = map->single ? static_cast<int32_t>(map->live) : map->first;
}

void cutils_uintmap_iter_init_reverse(cutils_uintmap_iter* iter, const cutils_uintmap* map)
{
    iter->map = map;
    iter->index = map->single ? static_cast<int32_t>(map->live) : map->last;
}

// Shared step of both directions. At the end it returns GLES_STATUS_FAILED and leaves key and
// value unwritten, so callers must test the status before using them.
static int iter_step(cutils_uintmap_iter* iter, uint64_t* key, void** value, bool forward)
{
    const cutils_uintmap* map = iter->map;
    if (map->single) {
        if (iter->index <= 0) {
            return GLES_STATUS_FAILED;
        }
        iter->index = 0;
        if (key != nullptr) {
            *key = map->u.one.key;
        }
        if (value != nullptr) {
            *value = map->u.one.value;
        }
        return GLES_STATUS_OK;
    }
    if (iter->index < 0) {
        return GLES_STATUS_FAILED;
    }
    const cutils_uintmap_bucket* bucket = &map->buckets[iter->index];
    // Moved on before the entry is handed out, so the caller may remove that entry and continue.
    iter->index = forward ? bucket->next : bucket->prev;
    if (key != nullptr) {
        *key = bucket->key;
    }
    if (value != nullptr) {
        *value = bucket->value;
    }
    return GLES_STATUS_OK;
}

int cutils_uintmap_iter_next(cutils_uintmap_iter* iter, uint64_t* key, void** value)
{
    return iter_step(iter, key, value, true);
}

int cutils_uintmap_iter_next_reverse(cutils_uintmap_iter* iter, uint64_t* key, void** value)
{
    return iter_step(iter, key, value, false);
}
