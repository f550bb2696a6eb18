/*
 * Hands out growable GPU heaps and keeps returned ones on a per-module list, so a later request of
 * the same virtual size can reuse one instead of allocating. A heap leaves through
 * cframe_heap_cache_get and comes back through cframe_heap_cache_put, which tries to shrink it and
 * then caches it, or frees it when the list is full. The list and its count change together under
 * heap_cache_lock, while allocating, shrinking and freeing run outside it. The module's default
 * heap answers requests for zero committed pages and is neither cached nor freed here.
 */
#include <stdint.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_module.h"
#include "umd/utils/core/layout.h"

namespace {

// Growable heaps: CPU- and GPU-accessible, grown 128 pages at a time.
constexpr uint64_t kHeapFlags = 0xA0F;
constexpr uint64_t kGrowthPages = 128;
// Returned heaps shrink towards this floor, large ones by a sixteenth.
constexpr uint64_t kShrinkFloorPages = 128;
// Up to 2063 pages a sixteenth is at most 128, the fixed step; 2064 / 16 = 129 is the first that
// exceeds it.
constexpr uint64_t kLargeHeapPages = 2063;

cframe_heap* heap_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, cframe_heap, link);
}

// Subtracts the smaller from the larger, so the unsigned result cannot wrap. Both values are cut
// to 32 bits first.
uint32_t distance(uint64_t a, uint64_t b)
{
    const uint32_t x = static_cast<uint32_t>(a);
    const uint32_t y = static_cast<uint32_t>(b);
    return x > y ? x - y : y - x;
}

void heap_free(cframe_heap* heap)
{
    if (heap->address != 0) {
        base_mem_free(heap->context, heap->address, heap->virtual_size / Utils::PAGE_SIZE);
    }
    cmem_slab_free(heap);
}

// Picks the cached heap of this virtual size whose committed size is
// closest to the request (ties: the most recently returned); null when none.
cframe_heap* take_cached(cframe_module_state* state, uint32_t commit_pages, uint32_t virtual_pages)
{
    const uint64_t virtual_size = static_cast<uint64_t>(virtual_pages) * Utils::PAGE_SIZE;
    pthread_mutex_lock(&state->heap_cache_lock);
    cframe_heap* best = nullptr;
    uint32_t best_distance = UINT32_MAX;
    for (cutils_list_node* node = state->heap_cache.first; node != nullptr; node = node->next) {
        cframe_heap* heap = heap_of(node);
        if (heap->virtual_size != virtual_size) {
            continue;
        }
        const uint32_t d = distance(heap->committed_pages, commit_pages);
        if (best == nullptr || d < best_distance) {
            best = heap;
            best_distance = d;
            if (d == 0) {
                break;
            }
        }
    }
    if (best != nullptr) {
        // Unlinked under the same lock as the search, so no other thread can pick this heap too.
        cutils_list_remove(&state->heap_cache, &best->link);
        --state->heap_cache_count;
    }
    pthread_mutex_unlock(&state->heap_cache_lock);
    return best;
}

}  // namespace

// A cached heap is returned as it stands, so its committed size may differ from commit_pages. Null
// means that the record or its memory could not be allocated.
cframe_heap* cframe_heap_cache_get(cctx_context* context, uint32_t commit_pages, uint32_t virtual_pages)
{
    cframe_module_state* state = cframe_module_of(context);
    if (commit_pages == 0) {
        return &state->default_heap;
    }
    if (context->settings.zent_cframe_always_new_heap != 1) {
        if (cframe_heap* cached = take_cached(state, commit_pages, virtual_pages)) {
            return cached;
        }
    }
    cframe_heap* heap = static_cast<cframe_heap*>(cmem_slab_alloc(&state->heap_slab));
    if (heap == nullptr) {
        return nullptr;
    }
    const base_mem_request request = {virtual_pages, commit_pages, kGrowthPages, 0, kHeapFlags};
    const uint64_t address = base_mem_alloc(context, &request);
    if (address == 0) {
        cmem_slab_free(heap);
        return nullptr;
    }
    heap->context = context;
    heap->address = address;
    heap->virtual_size = static_cast<uint32_t>(static_cast<uint64_t>(virtual_pages) * Utils::PAGE_SIZE);
    heap->committed_pages = 0;
    heap->link = {};
    return heap;
}

void cframe_heap_cache_put(cframe_heap* heap)
{
    cframe_module_state* state = cframe_module_of(heap->context);
    if (heap == &state->default_heap) {
        return;
    }
    // Stays 0 when the query fails; the heap is then cached as if nothing were committed.
    uint64_t committed = 0;
    if (base_mem_query(heap->context, heap->address, &committed) == 0) {
        const uint64_t step = committed > kLargeHeapPages ? committed / 16 : kShrinkFloorPages;
        // Pages above the floor, or 0 below it. With 4096 committed the step is 256 and 3840
        // remain; with 200 the excess of 72 wins over the step of 128, leaving 128.
        const uint64_t excess = committed - (committed < kShrinkFloorPages ? committed : kShrinkFloorPages);
        const uint64_t shrink = step < excess ? step : excess;
        // A refused shrink leaves the heap at the size it has.
        if (shrink > 0 && base_mem_commit(heap->context, heap->address, committed - shrink) == 0) {
            committed -= shrink;
        }
    }
    heap->committed_pages = committed;
    pthread_mutex_lock(&state->heap_cache_lock);
    if (state->heap_cache_count < CFRAME_HEAP_CACHE_LIMIT) {
        ++state->heap_cache_count;
        cutils_list_push_front(&state->heap_cache, &heap->link);
        // The list owns the heap now; a pointer still set after the unlock means it was full.
        heap = nullptr;
    }
    pthread_mutex_unlock(&state->heap_cache_lock);
    if (heap != nullptr) {
        heap_free(heap);
    }
}

uint64_t cframe_heap_committed_pages(const cframe_heap* heap)
{
    cframe_module_state* state = cframe_module_of(heap->context);
    uint64_t committed = 0;
    if (heap == &state->default_heap || base_mem_query(heap->context, heap->address, &committed) != 0) {
        return 0;
    }
    return committed;
}

void cframe_heap_cache_empty(cframe_module_state* state)
{
    pthread_mutex_lock(&state->heap_cache_lock);
    // The whole list is detached under the lock, so the frees below run without holding it.
    cutils_list cached = state->heap_cache;
    state->heap_cache = {};
    state->heap_cache_count = 0;
    pthread_mutex_unlock(&state->heap_cache_lock);
    while (cutils_list_node* node = cutils_list_pop_front(&cached)) {
        heap_free(heap_of(node));
    }
}
