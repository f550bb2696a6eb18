/*
 * Bump-allocates GPU memory that the CPU writes at the same address, from chunks that each own one
 * region and are grouped into sets. Allocations go to the newest chunk of the current set;
 * starting a new set retires the current one until it is released. Released chunks are freed or
 * cached for later chunk allocations. set_mutex guards the retired and cached lists and the epoch,
 * record_mutex the slab pool of chunk and set records. The current set is filled without a lock,
 * so allocating, starting sets and cleaning on one list must not overlap.
 */
#include "gles/base/cmem_chunk.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

// Chunks older than this many set changes are given back, one per chunk
// allocation.
constexpr uint32_t kStaleAge = 181;

cmem_chunk* chunk_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, cmem_chunk, set_link);
}

cmem_chunk_set* set_of_retired(cutils_list_node* node)
{
    return CONTAINER_OF(node, cmem_chunk_set, retired_link);
}

cctx_context* pool_context(const cmem_chunk_pool* pool)
{
    return pool->data_client->context;
}

uint64_t chunk_size(const cmem_chunk* chunk)
{
    return chunk->region->reserved;
}

void empty_set(cmem_chunk_set* set, cmem_chunk_pool* pool)
{
    set->chunks = {nullptr, nullptr};
    set->total = 0;
    set->retired_link = {nullptr, nullptr};
    set->pool = pool;
}

// May run with set_mutex held, so the lock order is set_mutex, then record_mutex.
void record_put(cmem_chunk_pool* pool, cmem_slab_entry* record)
{
    pthread_mutex_lock(&pool->record_mutex);
    cmem_slab_pool_free(&pool->record_pool, record);
    pthread_mutex_unlock(&pool->record_mutex);
}

// The returned storage is the slab item itself. The caller must keep the entry, because only the
// entry can give the item back.
void* record_take(cmem_chunk_pool* pool, cmem_slab_entry** record)
{
    uint64_t address = 0;
    pthread_mutex_lock(&pool->record_mutex);
    *record = cmem_slab_pool_alloc(&pool->record_pool, &address);
    pthread_mutex_unlock(&pool->record_mutex);
    return *record != nullptr ? reinterpret_cast<void*>(address) : nullptr;
}

void chunk_free(cmem_chunk_pool* pool, cmem_chunk* chunk)
{
    chunk->used = 0;
    cmem_client_free_region(pool->data_client, chunk->region);
    record_put(pool, chunk->record);
}

// A released chunk is cached with the retain flag, freed otherwise.
void chunk_release(cmem_chunk_pool* pool, cmem_chunk* chunk)
{
    if ((pool->flags & CMEM_FLAG_RETAIN) != 0) {
        chunk->used = 0;
        // The stamp dates the release for the age test. Pushing to the front keeps the cache
        // ordered newest first, which the search in cmem_pool_chunk_alloc depends on. The caller
        // holds set_mutex.
        chunk->epoch_stamp = pool->epoch;
        cutils_list_push_front(&pool->cached, &chunk->set_link);
        return;
    }
    chunk_free(pool, chunk);
}

void set_release_chunks(cmem_chunk_pool* pool, cmem_chunk_set* set)
{
    while (cutils_list_node* node = cutils_list_pop_front(&set->chunks)) {
        chunk_release(pool, chunk_of(node));
    }
    set->total = 0;
}

// The set's record goes back to the pool; the embedded set has none.
void set_drop(cmem_chunk_pool* pool, cmem_chunk_set* set)
{
    set_release_chunks(pool, set);
    if (set->record != nullptr) {
        record_put(pool, set->record);
    }
}

// Overwrites the embedded set without releasing anything, so its chunks must be gone and it must
// be off the retired list. The clean position is dropped because it points into the former current
// set.
void make_embedded_current(cmem_chunk_pool* pool)
{
    pool->clean_chunk = nullptr;
    pool->clean_offset = 0;
    empty_set(&pool->first_set, pool);
    pool->first_set.record = nullptr;
    pool->current = &pool->first_set;
    pool->epoch += 1;
}

// Unsigned subtraction copes with a wrapped epoch: stamp 0xFFFFFFFE and epoch 2 give 4, less one
// for the wrapped case, so 3.
uint32_t chunk_age(uint32_t epoch, uint32_t stamp)
{
    uint32_t age = epoch - stamp;
    return epoch < stamp ? age - 1 : age;
}

// The bounds are offsets into the region, and an empty range is skipped. A temporary view with the
// region's address as its CPU address takes the place of a mapped window.
void clean_range(cmem_chunk_pool* pool, cmem_region_desc* region, uint64_t from, uint64_t to)
{
    if (to <= from || !cmem_region_needs_clean(region)) {
        return;
    }
    cmem_window_view view = {region, reinterpret_cast<uint8_t*>(region->address), 0, region->reserved};
    cmem_client_clean(pool->data_client, &view, reinterpret_cast<const void*>(region->address + from), to - from);
}

int list_init(cmem_chunk_list* list, cctx_context* context, uint32_t min_exponent, uint64_t flags,
              cmem_chunk_set** current, bool flagged)
{
    cmem_manager* manager = &context->memory.manager;
    cmem_chunk_pool* pool = &list->pool;
    memset(list, 0, sizeof(*list));
    list->context = context;
    cmem_client* host = nullptr;
    if (cmem_client_create_host(list, context, &host) != 0) {
        return GLES_STATUS_FAILED;
    }
    cmem_provider* provider = cmem_provider_default(manager);
    uint64_t pool_flags = flags;
    // The flagged form asks for its own GPU-only, same-address provider. The plain form uses the
    // default provider, so there the flags steer just the counter choice and the pool's retain and
    // clean decisions.
    if (flagged) {
        cmem_provider_request request = {CMEM_REGION_SAME_ADDRESS,
                                         flags | CMEM_FLAG_SAME_ADDRESS | BASE_MEM_FLAG_GPU_ONLY, 0, 0};
        provider = cmem_provider_get(manager, &request);
        pool_flags = flags | BASE_MEM_FLAG_GPU_ONLY;
    }
    cmem_client* data =
        provider != nullptr ? cmem_client_create(provider, cmem_channel_counter(context, flags), list) : nullptr;
    if (data == nullptr) {
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    pool->epoch = 0;
    pool->data_client = data;
    pool->host_client = host;
    pool->flags = pool_flags;
    pool->min_exponent = min_exponent;
    if (pthread_mutex_init(&pool->set_mutex, nullptr) != 0) {
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    if (pthread_mutex_init(&pool->record_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&pool->set_mutex);
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    // One slab pool serves both chunk and set records, so an item must fit the larger.
    uint64_t item = sizeof(cmem_chunk) > sizeof(cmem_chunk_set) ? sizeof(cmem_chunk) : sizeof(cmem_chunk_set);
    cmem_slab_pool_init(&pool->record_pool, host, host, 0, item, 0);
    pool->cached = {nullptr, nullptr};
    pool->retired = {nullptr, nullptr};
    make_embedded_current(pool);
    if (current != nullptr) {
        *current = pool->current;
    }
    return 0;
}

void list_term(cmem_chunk_list* list)
{
    cmem_chunk_pool* pool = &list->pool;
    pthread_mutex_lock(&pool->set_mutex);
    if (pool->current != nullptr) {
        // Set records are not returned one by one here, because the whole record pool ends below.
        set_release_chunks(pool, pool->current);
    }
    while (cutils_list_node* node = cutils_list_pop_front(&pool->retired)) {
        set_release_chunks(pool, set_of_retired(node));
    }
    // Drained last: with the retain flag, the releases above put their chunks into this cache.
    while (cutils_list_node* node = cutils_list_pop_front(&pool->cached)) {
        chunk_free(pool, chunk_of(node));
    }
    pool->current = nullptr;
    pthread_mutex_unlock(&pool->set_mutex);
    cmem_slab_pool_term(&pool->record_pool);
    pthread_mutex_destroy(&pool->record_mutex);
    pthread_mutex_destroy(&pool->set_mutex);
    cmem_client_destroy(pool->data_client);
    cmem_client_destroy(pool->host_client);
    pool->data_client = nullptr;
    pool->host_client = nullptr;
}

// Ends the current and the retired sets, so set pointers held by callers go stale. With the retain
// flag their regions stay cached for the next chunks.
void list_reset(cmem_chunk_list* list, cmem_chunk_set** current)
{
    cmem_chunk_pool* pool = &list->pool;
    cmem_mark_active(list->context);
    pthread_mutex_lock(&pool->set_mutex);
    if (pool->current != nullptr) {
        set_drop(pool, pool->current);
    }
    while (cutils_list_node* node = cutils_list_pop_front(&pool->retired)) {
        set_drop(pool, set_of_retired(node));
    }
    // Must follow both drains, since the embedded set may be the current one or sit on the retired
    // list.
    make_embedded_current(pool);
    pthread_mutex_unlock(&pool->set_mutex);
    if (current != nullptr) {
        *current = pool->current;
    }
}

// The former current set is only retired: its chunks stay valid until it is released or the list
// is reset or terminated. If no record can be had, the result is null and the current set stays in
// use.
cmem_chunk_set* list_new_set(cmem_chunk_list* list)
{
    cmem_chunk_pool* pool = &list->pool;
    cmem_mark_active(list->context);
    if (pool->current == nullptr) {
        pthread_mutex_lock(&pool->set_mutex);
        make_embedded_current(pool);
        pthread_mutex_unlock(&pool->set_mutex);
        return pool->current;
    }
    cmem_slab_entry* record = nullptr;
    cmem_chunk_set* set = static_cast<cmem_chunk_set*>(record_take(pool, &record));
    if (set == nullptr) {
        return nullptr;
    }
    empty_set(set, pool);
    set->record = record;
    // The saved position lies in the former set's chunks; kept, it would make the next clean walk
    // the wrong list.
    pool->clean_chunk = nullptr;
    pool->clean_offset = 0;
    // Threads releasing retired sets stamp cached chunks with the epoch.
    pthread_mutex_lock(&pool->set_mutex);
    pool->epoch += 1;
    cutils_list_push_front(&pool->retired, &pool->current->retired_link);
    pthread_mutex_unlock(&pool->set_mutex);
    pool->current = set;
    return set;
}

void set_release(cmem_chunk_set* set)
{
    if (set == nullptr) {
        return;
    }
    cmem_chunk_pool* pool = set->pool;
    cmem_mark_active(pool_context(pool));
    pthread_mutex_lock(&pool->set_mutex);
    // The current set is not on this list, so releasing it does nothing until a new set has
    // replaced it.
    if (cutils_list_contains(&pool->retired, &set->retired_link)) {
        cutils_list_remove(&pool->retired, &set->retired_link);
        set_drop(pool, set);
    }
    pthread_mutex_unlock(&pool->set_mutex);
}

}  // namespace

int cmem_chunk_list_init(cmem_chunk_list* list, cctx_context* context, uint32_t min_exponent, uint64_t flags,
                         cmem_chunk_set** current)
{
    return list_init(list, context, min_exponent, flags, current, false);
}

int cmem_chunk_list_init_flagged(cmem_chunk_list* list, cctx_context* context, uint32_t min_exponent,
                                 uint64_t flags, cmem_chunk_set** current)
{
    return list_init(list, context, min_exponent, flags, current, true);
}

void cmem_chunk_list_term(cmem_chunk_list* list)
{
    list_term(list);
}

void cmem_chunk_list_term2(cmem_chunk_list* list)
{
    list_term(list);
}

void cmem_chunk_list_reset(cmem_chunk_list* list, cmem_chunk_set** current)
{
    list_reset(list, current);
}

void cmem_chunk_list_reset2(cmem_chunk_list* list, cmem_chunk_set** current)
{
    list_reset(list, current);
}

cmem_chunk_set* cmem_chunk_list_new_chunk(cmem_chunk_list* list)
{
    return list_new_set(list);
}

cmem_chunk_set* cmem_chunk_list_new_chunk2(cmem_chunk_list* list)
{
    return list_new_set(list);
}

void cmem_chunk_release(cmem_chunk_set* set)
{
    set_release(set);
}

void cmem_chunk_release2(cmem_chunk_set* set)
{
    set_release(set);
}

// Adds a cached or new chunk to the current set, with room for size bytes at the given alignment.
// pool->current must not be null; it is not tested here.
cmem_chunk* cmem_pool_chunk_alloc(cmem_chunk_pool* pool, uint64_t size, uint32_t alignment_exponent)
{
    if (alignment_exponent >= 64) {
        return nullptr;
    }
    // The slack covers the worst case of aligning the start. Size 100 with exponent 3 needs 107
    // bytes; a min_exponent of 16 raises that to 65536.
    uint64_t slack = (1ull << alignment_exponent) - 1;
    if (size > UINT64_MAX - slack) {
        return nullptr;
    }
    uint64_t need = size + slack;
    uint64_t minimum = pool->min_exponent < 64 ? 1ull << pool->min_exponent : UINT64_MAX;
    if (need < minimum) {
        need = minimum;
    }

    pthread_mutex_lock(&pool->set_mutex);
    cmem_chunk* best = nullptr;
    cmem_chunk* victim = nullptr;
    bool old_seen = false;
    // One pass finds the smallest chunk that fits and a stale one to free. The cache runs from
    // newest to oldest, so after the first stale chunk the rest need no age test and the last
    // victim chosen is the oldest. A chunk becomes best or victim, not both, so the two removals
    // below never hit the same one.
    for (cutils_list_node* node = pool->cached.first; node != nullptr; node = node->next) {
        cmem_chunk* chunk = chunk_of(node);
        if (chunk_size(chunk) >= need && (best == nullptr || chunk_size(chunk) < chunk_size(best))) {
            best = chunk;
        } else if (old_seen) {
            victim = chunk;
        } else if (chunk_age(pool->epoch, chunk->epoch_stamp) >= kStaleAge) {
            victim = chunk;
            old_seen = true;
        }
    }
    // A cached chunk serves only requests of at least half its size.
    if (best != nullptr && need < chunk_size(best) - chunk_size(best) / 2) {
        best = nullptr;
    }
    if (best != nullptr) {
        cutils_list_remove(&pool->cached, &best->set_link);
        best->used = 0;
    }
    if (victim != nullptr) {
        cutils_list_remove(&pool->cached, &victim->set_link);
        chunk_free(pool, victim);
    }
    // The chosen chunk is already off the cache, so no other thread can take it, and a new region
    // is allocated without holding the lock.
    pthread_mutex_unlock(&pool->set_mutex);

    cmem_chunk* chunk = best;
    if (chunk == nullptr) {
        cmem_slab_entry* record = nullptr;
        chunk = static_cast<cmem_chunk*>(record_take(pool, &record));
        if (chunk == nullptr) {
            return nullptr;
        }
        uint64_t committed = need;
        cmem_region_desc* region = cmem_client_alloc_region(pool->data_client, &committed, need);
        if (region == nullptr) {
            record_put(pool, record);
            return nullptr;
        }
        memset(chunk, 0, sizeof(*chunk));
        chunk->record = record;
        chunk->region = region;
        chunk->pool = pool;
        chunk->used = 0;
    }
    cmem_chunk_set* set = pool->current;
    // The bump allocator looks only at the front chunk, so the previous chunk's unused tail is
    // left behind. The total grows by the reserved size, not by the bytes handed out.
    cutils_list_push_front(&set->chunks, &chunk->set_link);
    set->total += chunk_size(chunk);
    return chunk;
}

void* cmem_chunk_bump_alloc(cmem_chunk_list* list, uint64_t size)
{
    cmem_chunk_pool* pool = &list->pool;
    cmem_mark_active(list->context);
    if (pool->current == nullptr) {
        return nullptr;
    }
    cutils_list_node* head = pool->current->chunks.first;
    if (head != nullptr) {
        cmem_chunk* chunk = chunk_of(head);
        uint64_t base = chunk->region->address;
        uint64_t at = base + chunk->used;
        if (at >= base && at <= UINT64_MAX - 7) {
            // With base 0x10000 and used 13, x is 0x10010 and offset 16; a size of 20 then sets
            // used to 36.
            uint64_t x = Utils::Pow2U64RoundUp(at, 8);
            uint64_t offset = x - base;
            if (x != 0 && offset <= chunk_size(chunk) && size <= chunk_size(chunk) - offset) {
                chunk->used = offset + size;
                return reinterpret_cast<void*>(x);
            }
        }
    }
    // Exponent 3 matches the 8-byte rounding below; its slack of 7 ensures that size still fits
    // afterwards.
    cmem_chunk* chunk = cmem_pool_chunk_alloc(pool, size, 3);
    if (chunk == nullptr) {
        return nullptr;
    }
    uint64_t base = chunk->region->address;
    uint64_t x = Utils::Pow2U64RoundUp(base, 8);
    chunk->used = x - base + size;
    return reinterpret_cast<void*>(x);
}

// Counts whole chunks: a set with one 65536-byte chunk reports 65536 even if 100 bytes are in use.
uint64_t cmem_chunk_list_used_size(const cmem_chunk_set* set)
{
    return set->total;
}

// The argument only leads to the pool. What gets cleaned is the pool's current set, from where the
// last clean stopped.
void cmem_chunk_list_cache_clean(cmem_chunk_set* set)
{
    cmem_chunk_pool* pool = set->pool;
    cmem_mark_active(pool_context(pool));
    if ((pool->flags & CMEM_FLAG_CPU_CACHED) == 0 || pool->current == nullptr) {
        return;
    }
    cmem_chunk_set* current = pool->current;
    if (current->chunks.first == nullptr) {
        return;
    }
    cmem_chunk* newest = chunk_of(current->chunks.first);
    // Later bump allocations start on a fresh line, so lines cleaned now
    // are not written again.
    uint64_t line = 1ull << pool->data_client->alignment;
    // With 64-byte lines, used 100 becomes 128, capped at the chunk's size.
    uint64_t rounded = Utils::Pow2U64RoundUp(newest->used, line);
    newest->used = rounded < chunk_size(newest) ? rounded : chunk_size(newest);

    cmem_chunk* start = pool->clean_chunk;
    uint64_t from = pool->clean_offset;
    // Nothing cleaned in this set yet, so start at the oldest chunk. It is last in the list
    // because chunks are pushed to the front, and the walk goes through prev towards the newest.
    if (start == nullptr) {
        start = chunk_of(current->chunks.last);
        from = 0;
    }
    for (cutils_list_node* node = &start->set_link; node != nullptr; node = node->prev) {
        cmem_chunk* chunk = chunk_of(node);
        clean_range(pool, chunk->region, chunk == start ? from : 0, chunk->used);
        if (chunk == newest) {
            break;
        }
    }
    pool->clean_chunk = newest;
    pool->clean_offset = newest->used;
}

// Cleans the given set from the start of each chunk, whether current or retired, and leaves the
// saved clean position alone.
void cmem_chunk_list_cache_clean_chunks(cmem_chunk_set* set)
{
    cmem_chunk_pool* pool = set->pool;
    cmem_mark_active(pool_context(pool));
    if ((pool->flags & CMEM_FLAG_CPU_CACHED) == 0) {
        return;
    }
    for (cutils_list_node* node = set->chunks.last; node != nullptr; node = node->prev) {
        cmem_chunk* chunk = chunk_of(node);
        clean_range(pool, chunk->region, 0, chunk->used);
    }
}

// If the pointer lies in no chunk of this set, nothing is cleaned.
void cmem_chunk_list_cache_clean_range(cmem_chunk_set* set, const void* pointer, uint64_t size)
{
    cmem_chunk_pool* pool = set->pool;
    cmem_mark_active(pool_context(pool));
    if ((pool->flags & CMEM_FLAG_CPU_CACHED) == 0 || size == 0) {
        return;
    }
    uint64_t at = reinterpret_cast<uint64_t>(pointer);
    for (cutils_list_node* node = set->chunks.first; node != nullptr; node = node->next) {
        cmem_chunk* chunk = chunk_of(node);
        uint64_t base = chunk->region->address;
        if (at >= base && at - base < chunk_size(chunk)) {
            // In a 4096-byte chunk, offset 4000 and size 200 give 4200, which is cut to 4096; a
            // sum that wraps is cut the same way.
            uint64_t end = at - base + size;
            // Never clean past the chunk the pointer lies in.
            if (end > chunk_size(chunk) || end < at - base) {
                end = chunk_size(chunk);
            }
            clean_range(pool, chunk->region, at - base, end);
            return;
        }
    }
}
