// The index scan-range cache of an element buffer's per-context record:
// the lowest and highest index of index ranges already scanned, in a
// least-recently-used table that grows by doubling to 1024 entries and
// forgets exactly the entries a write overlaps.
#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_context_records.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kFnvStart = 0x050C5D1Fu;
constexpr uint32_t kFnvPrime = 0x01000193u;

// Allocation callback for the hash map. Its memory comes from malloc because
// gles_buffer_scan_ranges_create pairs it with plain free.
void* MapAlloc(void*, size_t size)
{
    return malloc(size);
}

gles_scan_range* EntryOf(cutils_list_node* node)
{
    return CONTAINER_OF(node, gles_scan_range, link);
}

// Marks an entry as most recently used. It is unlinked first because its node may sit in the list
// only once.
void ToFront(gles_context_buffer* record, gles_scan_range* entry)
{
    cutils_list_remove(&record->scan_lru, &entry->link);
    cutils_list_push_front(&record->scan_lru, &entry->link);
}

// Frees an entry without releasing memory. Hash 0 marks it free, and moving it to the back keeps
// free entries behind those in use, so gles_buffer_scan_range_get need only look at the last node
// to find one.
void Forget(gles_context_buffer* record, gles_scan_range* entry)
{
    if (entry->hash != 0) {
        cutils_uintmap_remove(&record->scan_map, entry->hash, nullptr);
        entry->hash = 0;
    }
    cutils_list_remove(&record->scan_lru, &entry->link);
    cutils_list_push_back(&record->scan_lru, &entry->link);
}

// Shared failure exit of the grow step. Passing null is fine, since free ignores it.
void Fail(gles_context* context, gles_scan_range* entries)
{
    free(entries);
    gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
}

}  // namespace

// FNV-1a style hash over 11 bytes of the key. Mode and length contribute only their low 24 bits,
// so a length above 0xFFFFFF hashes like its low three bytes; different keys can therefore share a
// hash, and the lookup must compare the full fields.
uint32_t gles_scan_key_hash(const gles_scan_key* key)
{
    const uint8_t bytes[11] = {
        static_cast<uint8_t>(key->type),         static_cast<uint8_t>(key->offset),
        static_cast<uint8_t>(key->offset >> 8),  static_cast<uint8_t>(key->offset >> 16),
        static_cast<uint8_t>(key->offset >> 24), static_cast<uint8_t>(key->mode),
        static_cast<uint8_t>(key->mode >> 8),    static_cast<uint8_t>(key->mode >> 16),
        static_cast<uint8_t>(key->length),       static_cast<uint8_t>(key->length >> 8),
        static_cast<uint8_t>(key->length >> 16)};
    uint32_t hash = kFnvStart;
    // Stops one byte early: the last byte is only XORed in, with no multiplication after it.
    for (uint32_t i = 0; i + 1 < sizeof(bytes); ++i) {
        hash = (hash ^ bytes[i]) * kFnvPrime;
    }
    hash ^= bytes[sizeof(bytes) - 1];
    // 0 is reserved for free entries, so a key that hashes to 0 is stored under 1.
    return hash != 0 ? hash : 1;
}

// Starts with an empty map and list, then lets the grow step build the first table. That step
// frees scan_entries, so the pointer must be null on entry.
int gles_buffer_scan_ranges_create(gles_context* context, gles_context_buffer* record)
{
    cutils_uintmap_init(&record->scan_map, nullptr, MapAlloc, free);
    record->scan_lru = cutils_list{};
    record->scan_capacity = 0;
    return gles_buffer_scan_ranges_grow(context, record, GLES_SCAN_RANGES_FIRST);
}

// Moves the table to a larger array and returns 1, or returns 0 with the old array, list and
// capacity still in place. Success frees the old array, so entry pointers obtained earlier become
// invalid.
int gles_buffer_scan_ranges_grow(gles_context* context, gles_context_buffer* record, uint32_t capacity)
{
    const uint32_t old_capacity = record->scan_capacity;
    if (capacity <= old_capacity) {
        return 1;
    }
    auto* entries = static_cast<gles_scan_range*>(malloc(sizeof(gles_scan_range) * capacity));
    if (entries == nullptr) {
        Fail(context, nullptr);
        return 0;
    }
    const size_t room = sizeof(gles_scan_range) * capacity;
    const size_t old_bytes = sizeof(gles_scan_range) * old_capacity;
    if (old_capacity != 0 && memcpy_s(entries, room, record->scan_entries, old_bytes) != 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "memcpy_failed");
        Fail(context, entries);
        return 0;
    }
    // Zeroing the new tail gives those entries hash 0, which marks them free.
    if (memset_s(reinterpret_cast<uint8_t*>(entries) + old_bytes, room - old_bytes, 0, room - old_bytes) != 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "memset_failed");
        Fail(context, entries);
        return 0;
    }
    // The copies take the place of the old entries in the map and the
    // recency list, in the old order.
    cutils_list lru{};
    for (cutils_list_node* node = record->scan_lru.first; node != nullptr; node = node->next) {
        gles_scan_range* old = EntryOf(node);
        // An entry keeps its index in the new array, so old and copy can be found from each other
        // by subtraction.
        gles_scan_range* copy = &entries[old - record->scan_entries];
        // The byte copy brought along links into the old array; they must be cleared before the
        // copy joins the new list.
        copy->link = cutils_list_node{};
        if (old->hash != 0) {
            if (cutils_uintmap_insert(&record->scan_map, old->hash, copy) != 0) {
                // Point the hashes re-entered so far back at the old entries.
                for (cutils_list_node* back = record->scan_lru.first; back != node; back = back->next) {
                    gles_scan_range* was = EntryOf(back);
                    if (was->hash != 0) {
                        (void)cutils_uintmap_insert(&record->scan_map, was->hash, was);
                    }
                }
                Fail(context, entries);
                return 0;
            }
        }
        cutils_list_push_back(&lru, &copy->link);
    }
    // Reserve the map's room for the new entries now, so that storing a
    // range later never needs memory: enter and remove placeholder keys.
    uint64_t key = old_capacity + 1;
    const uint64_t first_key = key;
    for (uint32_t i = old_capacity; i < capacity; ++i) {
        // Skips keys already held by live hashes. Growing from 8 to 16 starts at key 9; if a live
        // hash is 10, the placeholders are 9, 11, 12 and so on.
        while (cutils_uintmap_contains(&record->scan_map, key) != 0) {
            ++key;
        }
        if (cutils_uintmap_insert(&record->scan_map, key, &entries[i]) != 0) {
            // Undoes the placeholders. A live hash within this key range also points into the new
            // array and is removed too; the loop after this one enters it again, pointing at its
            // old entry.
            for (uint64_t k = first_key; k < key; ++k) {
                void* value = nullptr;
                if (cutils_uintmap_lookup(&record->scan_map, k, &value) == 0 &&
                    value >= static_cast<void*>(entries) && value < static_cast<void*>(entries + capacity)) {
                    const int err = cutils_uintmap_remove(&record->scan_map, k, nullptr);
                    CDBG_ERROR(CDBG_MODULE_GLES, "remove the dictionary of scan ranges, err=%u.",
                               static_cast<unsigned>(err));
                }
            }
            for (cutils_list_node* node = lru.first; node != nullptr; node = node->next) {
                gles_scan_range* copy = EntryOf(node);
                if (copy->hash != 0) {
                    (void)cutils_uintmap_insert(&record->scan_map, copy->hash,
                                                &record->scan_entries[copy - entries]);
                }
            }
            Fail(context, entries);
            return 0;
        }
        entries[i].hash = static_cast<uint32_t>(key);
        cutils_list_push_back(&lru, &entries[i].link);
        ++key;
    }
    // Placeholders leave only after all of them were in the map together; removing each at once
    // would have made room for just one.
    for (uint32_t i = old_capacity; i < capacity; ++i) {
        cutils_uintmap_remove(&record->scan_map, entries[i].hash, nullptr);
        entries[i].hash = 0;
    }
    // Nothing can fail from here on, so the record switches to the new array, list and capacity
    // together.
    free(record->scan_entries);
    record->scan_entries = entries;
    record->scan_lru = lru;
    record->scan_capacity = capacity;
    return 1;
}

// Finds or claims the entry for a key and makes it the most recent. When fresh_out is 1, the
// entry's stored result does not belong to this key and the caller has to scan. The table must
// already hold at least one entry.
gles_scan_range* gles_buffer_scan_range_get(gles_context* context, gles_context_buffer* record,
                                            const gles_scan_key* key, int* fresh_out)
{
    const uint32_t hash = gles_scan_key_hash(key);
    void* found = nullptr;
    if (cutils_uintmap_lookup(&record->scan_map, hash, &found) == 0) {
        auto* entry = static_cast<gles_scan_range*>(found);
        *fresh_out = 0;
        // Same hash but another key: the entry is taken over in place. Its hash stays valid, so
        // the map needs no change.
        if (entry->offset != key->offset || entry->length != key->length || entry->mode != key->mode ||
            entry->type != key->type) {
            entry->offset = key->offset;
            entry->length = key->length;
            entry->mode = key->mode;
            entry->type = key->type;
            *fresh_out = 1;
        }
        ToFront(record, entry);
        return entry;
    }
    gles_scan_range* entry = EntryOf(record->scan_lru.last);
    // Free entries gather at the back, so a last entry in use means the table is full.
    if (entry->hash != 0) {
        const uint32_t doubled = record->scan_capacity * 2;
        // At 512 entries this gives 1024; at 1024 the cap leaves the capacity unchanged, so the
        // oldest entry is recycled instead.
        const uint32_t capacity = doubled < GLES_SCAN_RANGES_MAX ? doubled : GLES_SCAN_RANGES_MAX;
        if (record->scan_capacity < capacity && gles_buffer_scan_ranges_grow(context, record, capacity) != 0) {
            // Growing freed the old array, so the entry must be read again; the last node is now a
            // new, free one.
            entry = EntryOf(record->scan_lru.last);
        } else {
            // Reached at the size limit or when growing failed: the least recently used range
            // gives up its place.
            entry = EntryOf(record->scan_lru.last);
            cutils_uintmap_remove(&record->scan_map, entry->hash, nullptr);
            entry->hash = 0;
        }
    }
    entry->hash = hash;
    entry->offset = key->offset;
    entry->length = key->length;
    entry->mode = key->mode;
    entry->type = key->type;
    // The room was reserved when the table grew.
    (void)cutils_uintmap_insert(&record->scan_map, hash, entry);
    *fresh_out = 1;
    ToFront(record, entry);
    return entry;
}

// Without this, a key whose entry was claimed but never filled would next be reported as already
// scanned.
void gles_buffer_scan_range_drop(gles_context_buffer* record, gles_scan_range* entry)
{
    Forget(record, entry);
}

// The recency list can stay as it is: with every entry free, any order keeps free ones at the
// back.
void gles_buffer_scan_ranges_clear(gles_context_buffer* record)
{
    for (uint32_t i = 0; i < record->scan_capacity; ++i) {
        record->scan_entries[i].hash = 0;
    }
    cutils_uintmap_clear(&record->scan_map);
}

void gles_buffer_scan_ranges_invalidate(gles_context_buffer* record, uint64_t offset, uint64_t size)
{
    // Clamps the end to the largest 64-bit value, so a huge size means "to the end" instead of
    // wrapping round.
    const uint64_t end = size > ~0ull - offset ? ~0ull : offset + size;
    // Walks the array rather than the list, because Forget relinks nodes on the way.
    for (uint32_t i = 0; i < record->scan_capacity; ++i) {
        gles_scan_range* entry = &record->scan_entries[i];
        // Both ranges exclude their end. An entry at offset 16 with length 8 survives a write
        // starting at 24 but not one at 23. The cast widens the sum before it can wrap.
        if (entry->hash != 0 && entry->offset < end && offset < static_cast<uint64_t>(entry->offset) + entry->length) {
            Forget(record, entry);
        }
    }
}

// Resets the pointer and capacity, so a second call returns at once.
void gles_buffer_scan_ranges_free(gles_context_buffer* record)
{
    if (record->scan_entries == nullptr) {
        return;
    }
    cutils_uintmap_term(&record->scan_map);
    free(record->scan_entries);
    record->scan_entries = nullptr;
    record->scan_capacity = 0;
    record->scan_lru = cutils_list{};
}

// Hands out the buffer's instance for reading, with 0 as success. On any failure out stays null. A
// mapped buffer is refused unless its storage has the persistent flag.
int gles_buffer_get_storage_for_read(gles_context* context, gles_context_buffer* record,
                                     cobj_surface_instance** out)
{
    *out = nullptr;
    if (record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        return GLES_STATUS_FAILED;
    }
    int status = gles_sync_order_resource(context, &record->tracker);
    // Dependencies are resolved only once ordering succeeded, and the first failing status is the
    // one returned.
    if (status == 0) {
        status = gles_resource_resolve_dependencies(&record->tracker);
    }
    if (status == 0) {
        *out = record->instance;
    }
    return status;
}
