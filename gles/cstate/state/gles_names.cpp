// Name tables, name caches and the shared/per-context object records.
// The table operations take no lock: the commands of shared kinds hold the
// table mutex around them, container kinds need none.
#include "gles/base/gles_status.h"
#include "gles/cstate/state/gles_names.h"

#include <stdlib.h>
#include <string.h>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"

namespace {

// The highest 32-bit name. Names run from 1 to this value, and FreshName starts over at 1 after
// it.
constexpr uint32_t kLastName = 0xFFFFFFFFu;

void* MapAlloc(void*, size_t size)
{
    return malloc(size);
}

// A cached name indexes gles_name_cache::slots directly, so the bound is exclusive: 5119 is
// cached, 5120 is not. Name 0 is left out because it names no object.
bool Cached(uint32_t name)
{
    return name != 0 && name < GLES_NAME_CACHE_SLOTS;
}

// Names too large for the caches leave the counter alone, so creating and deleting them does not
// empty any cache. The release order pairs with the acquire load in gles_name_cache_lookup.
void CountChange(gles_name_table* table, uint32_t name)
{
    if (Cached(name)) {
        __atomic_add_fetch(&table->change_count, 1, __ATOMIC_RELEASE);
    }
}

// Tests for the key, not the value, because a generated but unbound name maps to null.
bool Known(const gles_name_table* table, uint32_t name)
{
    return cutils_uintmap_contains(&table->names, name) != 0;
}

// The next fresh name after `from`, stepping past names in use once the
// name space has wrapped.
uint32_t FreshName(gles_name_table* table)
{
    uint32_t candidate = table->highest_name + 1;
    // Adding 1 to the last name gives 0, which is not a valid name, so the search restarts at 1.
    // The wrapped flag stays set, and later calls keep probing.
    if (table->highest_name == kLastName) {
        table->wrapped = 1;
        candidate = 1;
    } else if (table->wrapped == 0) {
        // Before the first wrap no name above highest_name is in use, so no probe is needed.
        // gles_name_table_insert keeps this true by raising highest_name.
        return candidate;
    }
    // The loop ends because gles_name_table_gen has already checked that enough names are free.
    while (candidate == 0 || Known(table, candidate)) {
        ++candidate;
    }
    return candidate;
}

// Takes back the names a failed gles_name_table_gen had already reserved. highest_name is not
// lowered.
void Unwind(gles_name_table* table, const uint32_t* out, uint32_t written)
{
    for (uint32_t i = 0; i < written; ++i) {
        cutils_uintmap_remove(&table->names, out[i], nullptr);
    }
}

// A null prev or next marks an end of the list, where the object's first or last pointer has to
// move instead. The caller holds the table mutex, and a walk must read next beforehand, since both
// links are cleared here.
void Unlink(gles_context_object* record)
{
    gles_object_header* object = record->object;
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        object->first = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    } else {
        object->last = record->prev;
    }
    record->next = nullptr;
    record->prev = nullptr;
}

// Drops one reference of a record whose object link the caller's lock
// guards; at the last one the record leaves the object and is destroyed.
void DropLinked(gles_context_object* record)
{
    if (__atomic_sub_fetch(&record->refcount, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    gles_object_header* object = record->object;
    if (object != nullptr) {
        Unlink(record);
        // Cleared before destroy runs, so a destroy that calls gles_context_object_unlink returns
        // early instead of locking the table mutex the caller already holds.
        record->object = nullptr;
        gles_object_release(object);
    }
    record->destroy(record);
}

// Visitor for gles_resource_flush_and_wait. An entry without an event has nothing to wait for, and
// a negative wait result becomes status 3.
int32_t WaitAccess(cdeps_entry* entry, void*, int32_t)
{
    if (entry->event == nullptr) {
        return 0;
    }
    cmar_event* event = entry->event;
    return cmar_events_wait(1, &event) < 0 ? 3 : 0;
}

}  // namespace

// Zeroing makes highest_name 0, so the first fresh name is 1. If the mutex cannot be made, the
// maps are not yet set up and need no gles_name_table_term.
int gles_name_table_init(gles_name_table* table)
{
    memset(table, 0, sizeof(*table));
    if (pthread_mutex_init(&table->mutex, nullptr) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    cutils_uintmap_init(&table->names, nullptr, MapAlloc, free);
    cutils_uintmap_init(&table->free_names, nullptr, MapAlloc, free);
    return 0;
}

// No object reference is dropped here; an owner does that beforehand, for instance through
// gles_name_table_for_each.
void gles_name_table_term(gles_name_table* table)
{
    cutils_uintmap_term(&table->names);
    cutils_uintmap_term(&table->free_names);
    pthread_mutex_destroy(&table->mutex);
    memset(table, 0, sizeof(*table));
}

// Hands out deleted names first, then fresh ones: with 3 in the free set and highest_name 7, a
// request for three gives 3, 8 and 9. change_count stays as it is, because a reserved name has no
// object that a cache could hold.
int gles_name_table_gen(gles_name_table* table, uint32_t count, uint32_t* out)
{
    // Written as a subtraction because count plus the live names could wrap: 5 live names and a
    // count of 0xFFFFFFFF would add up to 4 in 32 bits and pass.
    if (count > kLastName - table->names.live) {
        return 0;
    }
    uint32_t written = 0;
    while (written < count && table->free_names.live != 0) {
        cutils_uintmap_iter iter;
        // The iterator is made anew on each pass because the entry it yields is removed from the
        // map below.
        cutils_uintmap_iter_init(&iter, &table->free_names);
        uint64_t key = 0;
        if (cutils_uintmap_iter_next(&iter, &key, nullptr) != GLES_STATUS_OK) {
            break;
        }
        const auto name = static_cast<uint32_t>(key);
        // Reserved before it leaves the free set, so if this insertion fails the name is still
        // waiting there.
        if (cutils_uintmap_insert(&table->names, name, nullptr) != 0) {
            Unwind(table, out, written);
            return 0;
        }
        cutils_uintmap_remove(&table->free_names, name, nullptr);
        out[written++] = name;
    }
    while (written < count) {
        const uint32_t name = FreshName(table);
        if (cutils_uintmap_insert(&table->names, name, nullptr) != 0) {
            Unwind(table, out, written);
            return 0;
        }
        table->highest_name = name;
        out[written++] = name;
    }
    return 1;
}

// Frees the name only; the object's references are the caller's business, as in
// gles_shared_names_delete. Name 0 and unknown names are ignored.
void gles_name_table_delete(gles_name_table* table, uint32_t name)
{
    if (name == 0 || cutils_uintmap_remove(&table->names, name, nullptr) != 0) {
        return;
    }
    // A name that cannot wait in the free set is simply not reused first.
    (void)cutils_uintmap_insert(&table->free_names, name, nullptr);
    CountChange(table, name);
}

int gles_name_table_insert(gles_name_table* table, uint32_t name, void* object)
{
    if (name == 0 || cutils_uintmap_insert(&table->names, name, object) != 0) {
        return 0;
    }
    // A program may bind a deleted name without generating it again. Left in the free set, it
    // would be handed out while in use.
    cutils_uintmap_remove(&table->free_names, name, nullptr);
    // Keeps FreshName's unprobed path right: binding 100 while highest_name is 7 makes 101 the
    // next fresh name.
    if (name > table->highest_name) {
        table->highest_name = name;
    }
    CountChange(table, name);
    return 1;
}

int gles_name_table_lookup(gles_name_table* table, uint32_t name)
{
    return name != 0 && Known(table, name) ? 1 : 0;
}

// Null stands both for an unknown name and for one generated but never bound;
// gles_name_table_lookup tells them apart.
void* gles_name_table_object(gles_name_table* table, uint32_t name)
{
    void* object = nullptr;
    if (name == 0 || cutils_uintmap_lookup(&table->names, name, &object) != 0) {
        return nullptr;
    }
    return object;
}

void gles_name_table_for_each(gles_name_table* table, void (*function)(void* object, void* data), void* data)
{
    // The function may release the object; the table keeps its entry.
    cutils_uintmap_iter iter;
    cutils_uintmap_iter_init(&iter, &table->names);
    uint64_t key = 0;
    void* object = nullptr;
    while (cutils_uintmap_iter_next(&iter, &key, &object) == GLES_STATUS_OK) {
        if (object != nullptr) {
            function(object, data);
        }
    }
}

// A zero stamp matches a new table's zero change_count, and warmup starts at 0, so such a cache
// can fill at once.
void gles_name_cache_init(gles_name_cache* cache)
{
    memset(cache, 0, sizeof(*cache));
}

void gles_name_cache_reset(gles_name_cache* cache)
{
    // The count spares an empty cache the scan of all its slots. The warmup restarts either way.
    if (cache->count != 0) {
        for (gles_context_object*& slot : cache->slots) {
            if (slot != nullptr) {
                gles_context_object_release(slot);
                slot = nullptr;
            }
        }
        cache->count = 0;
    }
    cache->warmup = GLES_NAME_CACHE_WARMUP;
}

void gles_name_cache_term(gles_name_cache* cache)
{
    gles_name_cache_reset(cache);
}

// Returns a record with a reference the caller must release, or null for a miss. The stamp is
// compared before the name is looked at, so even a lookup of an uncached name drops outdated
// records.
gles_context_object* gles_name_cache_lookup(gles_name_cache* cache, gles_name_table* table, uint32_t name)
{
    const uint32_t stamp = __atomic_load_n(&table->change_count, __ATOMIC_ACQUIRE);
    if (stamp != cache->stamp) {
        gles_name_cache_reset(cache);
        cache->stamp = stamp;
        return nullptr;
    }
    if (!Cached(name)) {
        return nullptr;
    }
    // During the warmup lookups miss and stores are refused, so a table that changes often does
    // not cause constant refilling. The 50th cacheable lookup brings the count to 0, a store after
    // it is accepted, and the 51st can hit.
    if (cache->warmup != 0) {
        --cache->warmup;
        return nullptr;
    }
    gles_context_object* record = cache->slots[name];
    if (record != nullptr) {
        gles_context_object_retain(record);
    }
    return record;
}

void gles_name_cache_store(gles_name_cache* cache, gles_context_object* record)
{
    // A record already unlinked from its object counts as name 0, which Cached rejects.
    const uint32_t name = record->object != nullptr ? record->object->name : 0;
    if (!Cached(name) || cache->warmup != 0 || cache->slots[name] != nullptr) {
        return;
    }
    // The slot owns a reference of its own, given back by gles_name_cache_reset.
    gles_context_object_retain(record);
    cache->slots[name] = record;
    ++cache->count;
}

int gles_name_table_insert_cached(gles_name_cache* cache, gles_name_table* table, gles_object_header* object)
{
    const uint32_t before = __atomic_load_n(&table->change_count, __ATOMIC_ACQUIRE);
    if (gles_name_table_insert(table, object->name, object) == 0) {
        return 0;
    }
    // Absorbs the cache's own insertion so it does not empty itself: stamp 7 with counter 7
    // becomes 8 and 8. A stamp that was already behind stays behind, so the next lookup still
    // resets. The caller holds the table mutex for shared kinds, so no other change falls between.
    if (Cached(object->name) && cache->stamp == before) {
        cache->stamp = before + 1;
    }
    return 1;
}

int gles_object_header_init(gles_object_header* header, uint32_t name, void (*destroy)(gles_object_header*))
{
    header->destroy = destroy;
    // This first reference belongs to the name; gles_object_unbind_everywhere drops it.
    header->refcount = 1;
    header->version = 1;
    if (pthread_mutex_init(&header->mutex, nullptr) != 0) {
        return 0;
    }
    header->name = name;
    header->label = nullptr;
    header->first = nullptr;
    header->last = nullptr;
    header->flags = 0;
    return 1;
}

// Relaxed order is enough because the caller already holds a reference or a lock that keeps the
// object alive.
void gles_object_retain(gles_object_header* object)
{
    __atomic_add_fetch(&object->refcount, 1, __ATOMIC_RELAXED);
}

void gles_object_release(gles_object_header* object)
{
    if (__atomic_sub_fetch(&object->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        object->destroy(object);
    }
}

// Accepts null. The cast relies on the header being the first thing in the object's record.
void gles_object_release_if_set(void* object)
{
    if (object != nullptr) {
        gles_object_release(static_cast<gles_object_header*>(object));
    }
}

// Finds the calling context's record or has create make one; either way the caller gets a
// reference to release. The table mutex must be held, since it guards the list walked here.
gles_context_object* gles_object_get_context_record(gles_object_header* object, gles_context* context,
                                                    gles_context_object_create_fn create)
{
    for (gles_context_object* record = object->first; record != nullptr; record = record->next) {
        if (record->context == context) {
            gles_context_object_retain(record);
            return record;
        }
    }
    pthread_mutex_lock(&object->mutex);
    gles_context_object* record = create(context, object);
    pthread_mutex_unlock(&object->mutex);
    return record;
}

// Links the record at the head of the object's list, so the caller must hold the table mutex.
void gles_context_object_init(gles_context_object* record, gles_context* context, gles_object_header* object,
                              void (*destroy)(gles_context_object*))
{
    record->context = context;
    record->object = object;
    record->destroy = destroy;
    record->refcount = 1;
    // An object header starts at version 1, so a new record counts as out of date until it first
    // synchronises.
    record->version = 0;
    record->prev = nullptr;
    record->next = object->first;
    if (object->first != nullptr) {
        object->first->prev = record;
    } else {
        object->last = record;
    }
    object->first = record;
    gles_object_retain(object);
    // The caller's reference is the 1 set above, and a second one belongs to the link until
    // DropLinked takes it. A deleted object's record gets no second one, so it ends with its last
    // user.
    if ((object->flags & GLES_OBJECT_DELETED) == 0) {
        gles_context_object_retain(record);
    }
}

void gles_context_object_retain(gles_context_object* record)
{
    __atomic_add_fetch(&record->refcount, 1, __ATOMIC_RELAXED);
}

// Unlike DropLinked, this leaves the object's list alone and expects destroy to deal with the
// link.
void gles_context_object_release(gles_context_object* record)
{
    if (__atomic_sub_fetch(&record->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        record->destroy(record);
    }
}

void gles_context_object_unlink(gles_context_object* record, pthread_mutex_t* table_mutex)
{
    gles_object_header* object = record->object;
    if (object == nullptr) {
        return;
    }
    pthread_mutex_lock(table_mutex);
    Unlink(record);
    record->object = nullptr;
    pthread_mutex_unlock(table_mutex);
    // Released after unlocking, because this may be the last reference and destroy then runs
    // outside the table mutex. The local copy is needed since the record's pointer is already
    // cleared.
    gles_object_release(object);
}

// Drops the link's reference of this context's record; the caller holds the table mutex. It
// returns at once because DropLinked may have destroyed the record, whose next must not be read.
void gles_object_detach_context(gles_object_header* object, gles_context* context)
{
    for (gles_context_object* record = object->first; record != nullptr; record = record->next) {
        if (record->context == context) {
            DropLinked(record);
            return;
        }
    }
}

void gles_object_unbind_everywhere(gles_object_header* object, gles_context* context,
                                   void (*unbind)(gles_context_object* record))
{
    // The object outlives the walk: the name's reference is dropped last.
    gles_context_object* record = object->first;
    while (record != nullptr) {
        // Read first, since DropLinked may destroy the record.
        gles_context_object* next = record->next;
        // Only the calling context's bindings are undone. Another context that still has the
        // object bound keeps its record through its own reference, and that record keeps the
        // object alive.
        if (record->context == context) {
            unbind(record);
        }
        DropLinked(record);
        record = next;
    }
    // From here on gles_context_object_init gives new records no link reference.
    object->flags |= GLES_OBJECT_DELETED;
    gles_object_release(object);
}

// Takes the table mutex itself, so the caller must not hold it.
int gles_name_table_has_object(gles_name_table* table, uint32_t name)
{
    pthread_mutex_lock(&table->mutex);
    const int known = gles_name_table_object(table, name) != nullptr ? 1 : 0;
    pthread_mutex_unlock(&table->mutex);
    return known;
}

void gles_shared_names_delete(gles_context* context, gles_name_table* table, gles_name_cache* cache, int32_t n,
                              const uint32_t* names, void (*unbind)(gles_context_object* record))
{
    for (int32_t i = 0; i < n; ++i) {
        if (names[i] != 0 && names[i] < GLES_NAME_CACHE_SLOTS) {
            // Done before the table mutex is taken, because releasing a record can run a destroy
            // that locks it through gles_context_object_unlink. One reset empties every slot,
            // hence the break.
            gles_name_cache_reset(cache);
            break;
        }
    }
    pthread_mutex_lock(&table->mutex);
    for (int32_t i = 0; i < n; ++i) {
        auto* header = static_cast<gles_object_header*>(gles_name_table_object(table, names[i]));
        if (header != nullptr) {
            gles_object_unbind_everywhere(header, context, unbind);
        }
        // Runs for names without an object too, so generated but unbound names are freed. A name
        // listed twice is gone by its second turn and is skipped.
        gles_name_table_delete(table, names[i]);
    }
    pthread_mutex_unlock(&table->mutex);
}

// Flushes all accessors, then waits on each entry's event. A flush failure is returned unchanged
// before any wait, while a failed wait gives 3.
int gles_resource_flush_and_wait(cdeps_tracker* tracker)
{
    const int flushed = cdeps_flush_accessors(tracker, nullptr);
    if (flushed != 0) {
        return flushed;
    }
    return cdeps_tracker_visit_all(tracker, WaitAccess, nullptr) != 0 ? 3 : 0;
}

// Flushes only the writers, and passes on the status of either step as it is.
int gles_resource_resolve_dependencies(cdeps_tracker* tracker)
{
    const int flushed = cdeps_flush_writers(tracker, nullptr);
    if (flushed != 0) {
        return flushed;
    }
    return cdeps_tracker_wait(tracker, nullptr);
}

void gles_name_table_set_label(gles_context* context, gles_name_table* table, uint32_t name, char* label,
                               gles_label_store_fn store)
{
    pthread_mutex_lock(&table->mutex);
    auto* object = static_cast<gles_object_header*>(gles_name_table_object(table, name));
    // Called under the mutex so that no other thread can delete the object while its label is
    // replaced. The slot's address is passed because store may change the pointer itself.
    store(context, object != nullptr ? &object->label : nullptr, label);
    pthread_mutex_unlock(&table->mutex);
}

void gles_name_table_get_label(gles_context* context, gles_name_table* table, uint32_t name, int32_t buf_size,
                               int32_t* length, char* buf, gles_label_copy_fn copy)
{
    pthread_mutex_lock(&table->mutex);
    auto* object = static_cast<gles_object_header*>(gles_name_table_object(table, name));
    // The mutex keeps the label in place during the copy; copy must therefore not call a function
    // that locks this table.
    copy(context, object != nullptr ? &object->label : nullptr, buf_size, length, buf);
    pthread_mutex_unlock(&table->mutex);
}
