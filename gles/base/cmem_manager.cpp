/*
 * Hands out GPU and host memory regions to clients and caches what they give back. Providers, one
 * per kind and flag key, keep returned regions in size buckets; a table of per-kind operations
 * does the real allocating, committing and mapping. CPU windows and aliases pin parts of regions,
 * and whatever is neither used nor pinned is counted as reclaimable. Trims run on allocation
 * failure, on threshold checks and from a pool thread woken by a semaphore. One non-recursive
 * mutex per manager guards the lists and byte totals, so internal helpers expect it held; the pool
 * thread must be stopped before cmem_manager_term.
 */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "gles/base/base_kmd.h"
#include "gles/base/base_mem_bits.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cmem.h"
#include "gles/base/gles_status.h"
#include "gles/base/osu.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

using Utils::PAGE_SIZE;
const uint64_t kAll = ~0ull;

// Consecutive reclaim checks that found their context inactive, shared by
// every manager of the process; managers of different contexts update it
// at the same time, so it is atomic.
uint32_t g_idle_counter;

uint8_t size_class_of(uint64_t size)
{
    // Rounds up to a power of two: 4096 gives 12, and 20480 gives 15 because 2^14 is too small and
    // 2^15 holds it.
    return static_cast<uint8_t>(Utils::Pow2U64CeilLog2(size));
}

uint32_t bucket_of(uint8_t size_class)
{
    // Classes 12 to 30 map to buckets 0 to 18; anything smaller or larger shares bucket 19. A
    // 20480-byte region has class 15 and lands in bucket 3.
    return size_class >= 12 && size_class <= 30 ? size_class - 12u : 19u;
}

cutils_mem_counter* channel0(cmem_manager* m)
{
    return &m->context->channels[0];
}

void* record_alloc(cmem_manager* m, size_t size)
{
    // Eight extra bytes in front of the record hold its size, so record_free can credit the
    // counter without being told the size. The result points past that header and must go back
    // through record_free, never plain free. calloc matters too: callers rely on links, counts and
    // owners starting at zero.
    uint64_t* block = static_cast<uint64_t*>(calloc(1, size + 8));
    if (block == nullptr) {
        return nullptr;
    }
    block[0] = size;
    // The header is not charged; record_free subtracts the same stored size, so the channel
    // balances.
    cutils_mem_counter_add(channel0(m), size);
    return block + 1;
}

void record_free(cmem_manager* m, void* record)
{
    // Null is accepted, so error paths can release a pair of records when just one of them was
    // obtained.
    if (record == nullptr) {
        return;
    }
    uint64_t* block = static_cast<uint64_t*>(record) - 1;
    cutils_mem_counter_sub(channel0(m), block[0]);
    free(block);
}

// ---- region-kind operations ---------------------------------------------

struct cmem_kind_ops {
    // Returns 0 on success, having filled the descriptor's handle and address. The third argument
    // carries the wanted committed bytes in and, for GPU kinds, the page-rounded amount out.
    int (*allocate)(cctx_context*, cmem_region_desc*, uint64_t*, uint64_t);
    // The size is the new total for the region, not an increment, so the same call grows a region
    // for cmem_client_commit and shrinks it for cmem_trim_regions.
    int (*commit)(cctx_context*, cmem_region_desc*, uint64_t*);
    int (*query)(cctx_context*, cmem_region_desc*, uint64_t*);
    void (*free)(cctx_context*, cmem_region_desc*);
    // The last two arguments are the flags and the stride in pages. The slot is null for kinds
    // that cannot be aliased, so check it before the call.
    int (*alias_create)(cctx_context*, cmem_alias_record*, uint64_t, uint64_t);
    void (*alias_free)(cctx_context*, cmem_alias_record*);
    // Takes a byte offset and length and fills in window->view. The view may start earlier and
    // reach further than asked, so callers must read its offset and length back.
    int (*map)(cctx_context*, cmem_region*, cmem_window*, uint64_t, uint64_t);
    void (*unmap)(cctx_context*, cmem_window*);
    void (*clean)(cctx_context*, cmem_window_view*, const void*, uint64_t);
    void (*sync)(cctx_context*, cmem_window_view*, const void*, uint64_t);
    // Copied to clients whose key has the GPU-write or CPU-cached flag; other clients get 0.
    uint8_t alignment;
};

uint64_t pages_of(uint64_t bytes)
{
    return Utils::DivCeil(bytes, PAGE_SIZE);
}

int gpu_allocate(cctx_context* context, cmem_region_desc* desc, uint64_t* committed, uint64_t flags)
{
    uint64_t committed_pages = pages_of(*committed);
    uint64_t reserved_pages = pages_of(desc->reserved);
    // 512 small pages make up one 2 MB page, so both counts are raised to a multiple of 512; a
    // request for 3 pages becomes 512.
    if (flags & CMEM_FLAG_2MB_PAGES) {
        committed_pages = Utils::Pow2U64RoundUp(committed_pages, 512);
        reserved_pages = Utils::Pow2U64RoundUp(reserved_pages, 512);
    }
    uint64_t extent = 0;
    if (flags & CMEM_FLAG_GROWABLE) {
        uint64_t minimum = (flags & CMEM_FLAG_BIG_GROWTH) ? 256 : 32;
        // Growth step in pages: 1/256 of the reservation, but at least 32, or 256 with the
        // big-growth flag. A reservation of 16384 pages gives 64; with the big-growth flag it
        // gives 256. Regions that cannot grow pass 0.
        extent = reserved_pages / 256 > minimum ? reserved_pages / 256 : minimum;
    }
    base_mem_request request = {reserved_pages, committed_pages, extent, 0, flags & BASE_MEM_FLAG_KERNEL_MASK};
    uint64_t handle = base_mem_alloc(context, &request);
    if (handle == 0) {
        *committed = 0;
        // A failed call leaves the reservation cleared, which is why region_create sets its inputs
        // again before it retries.
        desc->reserved = 0;
        return GLES_STATUS_GPU_MEMORY;
    }
    desc->handle = handle;
    // The handle carries flag bits below the page size; masking them off leaves the page-aligned
    // address. The unmasked handle has to be kept, because the sync and clean tests read those
    // bits.
    desc->address = handle & ~(PAGE_SIZE - 1);
    desc->reserved = reserved_pages * PAGE_SIZE;
    *committed = committed_pages * PAGE_SIZE;
    return 0;
}

int gpu_commit(cctx_context* context, cmem_region_desc* desc, uint64_t* size)
{
    uint64_t pages = pages_of(*size);
    // Passes the total page count the region should have afterwards, so a smaller number gives
    // pages back.
    int result = base_mem_commit(context, desc->address, pages);
    if (result == 0) {
        *size = pages * PAGE_SIZE;
        return 0;
    }
    // Only -2 is reported as running out of GPU memory; other errors become the general failure.
    return result == -2 ? GLES_STATUS_GPU_MEMORY : GLES_STATUS_FAILED;
}

int gpu_query(cctx_context* context, cmem_region_desc* desc, uint64_t* committed)
{
    uint64_t pages = 0;
    if (base_mem_query(context, desc->handle, &pages) != 0) {
        *committed = 0;
        return GLES_STATUS_FAILED;
    }
    *committed = pages * PAGE_SIZE;
    return 0;
}

void gpu_free(cctx_context* context, cmem_region_desc* desc)
{
    // Frees by the reservation, not by what is committed; gpu_allocate stored the rounded
    // reservation, so the division is exact.
    base_mem_free(context, desc->handle, desc->reserved / PAGE_SIZE);
}

void wrapped_free(cctx_context*, cmem_region_desc*)
{
    // A wrapped allocation belongs to whoever made it.
}

int gpu_alias_create(cctx_context* context, cmem_alias_record* record, uint64_t flags, uint64_t stride_pages)
{
    // A temporary array in the form base_mem_alias takes; it is released right after the call
    // whether or not that succeeds.
    base_mem_alias_entry* triples = static_cast<base_mem_alias_entry*>(
        record_alloc(record->manager, sizeof(base_mem_alias_entry) * record->count));
    if (triples == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint64_t i = 0; i < record->count; ++i) {
        const cmem_alias_entry& e = record->entries[i];
        // An entry without a region becomes a hole, so later entries keep their position in the
        // alias.
        triples[i].address = e.desc != nullptr ? e.desc->handle : BASE_HANDLE_ALIAS_HOLE;
        triples[i].page_offset = e.offset / PAGE_SIZE;
        // Rounds up so that a partly filled last page is still part of the alias: with 4 KB pages,
        // 5000 bytes take 2 pages.
        triples[i].pages = Utils::DivCeil(e.size, PAGE_SIZE);
    }
    // The request's attribute word is fixed (the kernel's record has no
    // flags field); its second word carries the stride, the pages each
    // entry occupies in the alias.  The flags stay with the driver.
    record->flags = flags;
    base_mem_alias_request request = {stride_pages, record->count, triples};
    uint64_t word = 0;
    uint64_t handle = base_mem_alias(context, &request, &word);
    record_free(record->manager, triples);
    if (handle == 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The returned handle is marked valid for storage, while the address below is taken from its
    // page-aligned part.
    record->handle = handle | BASE_HANDLE_VALID;
    record->address = handle & ~(PAGE_SIZE - 1);
    return 0;
}

void gpu_alias_free(cctx_context* context, cmem_alias_record* record)
{
    base_mem_free(context, record->handle, 0);
}

int paged_map(cctx_context* context, cmem_region* region, cmem_window* window, uint64_t offset, uint64_t length)
{
    uint64_t first = offset / PAGE_SIZE;
    // Adds the offset's distance into its first page before rounding up, or the tail would be cut
    // off. With 4 KB pages, offset 5000 and length 4096: first is 1, 904 + 4096 = 5000 bytes, so 2
    // pages are mapped, covering 4096 to 12288.
    uint64_t count = Utils::DivCeil(length + offset % PAGE_SIZE, PAGE_SIZE);
    void* cpu = base_mem_map(context, region->desc.handle, first, count);
    if (cpu == nullptr) {
        return CMEM_MAP_FAILED;
    }
    window->view.cpu = static_cast<uint8_t*>(cpu);
    // Records the page-aligned start, not the offset asked for; view.cpu corresponds to this
    // offset.
    window->view.offset = first * PAGE_SIZE;
    window->view.length = count * PAGE_SIZE;
    return 0;
}

void paged_unmap(cctx_context* context, cmem_window* window)
{
    // Uses the length that paged_map stored, a whole number of pages, so the unmap covers exactly
    // what was mapped.
    base_mem_unmap(context, window->view.desc->handle, window->view.cpu, window->view.length / PAGE_SIZE);
}

int same_address_map(cctx_context* context, cmem_region* region, cmem_window* window, uint64_t, uint64_t)
{
    uint64_t committed = 0;
    gpu_query(context, &region->desc, &committed);
    // CPU and GPU share one address here, so no mapping is made and the window simply spans what
    // is committed at this moment. That is also why this kind pairs with no_unmap.
    window->view.cpu = reinterpret_cast<uint8_t*>(region->desc.address);
    window->view.offset = 0;
    window->view.length = committed;
    return 0;
}

void no_unmap(cctx_context*, cmem_window*)
{
}

void gpu_clean(cctx_context*, cmem_window_view* view, const void* cpu, uint64_t length)
{
    // A clean works on the CPU range alone through base_cache_clean, whereas a sync goes through
    // base_mem_sync with the region's handle.
    if (cmem_region_needs_clean(view->desc)) {
        base_cache_clean(cpu, length);
    }
}

void gpu_sync(cctx_context* context, cmem_window_view* view, const void* cpu, uint64_t length)
{
    if (cmem_region_needs_sync(view->desc)) {
        base_mem_sync(context, view->desc->handle, cpu, length);
    }
}

int host_allocate(cctx_context*, cmem_region_desc* desc, uint64_t*, uint64_t)
{
    // The whole reservation is allocated up front, so committing never needs more memory and
    // host_commit and host_query can report the reservation.
    void* memory = malloc(desc->reserved);
    if (memory == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    desc->address = reinterpret_cast<uint64_t>(memory);
    // Not the pointer: a pointer's low bits would read as handle bits.
    desc->handle = CMEM_HOST_HANDLE;
    return 0;
}

int host_commit(cctx_context*, cmem_region_desc* desc, uint64_t* size)
{
    *size = desc->reserved;
    return 0;
}

int host_query(cctx_context*, cmem_region_desc* desc, uint64_t* committed)
{
    *committed = desc->reserved;
    return 0;
}

void host_free(cctx_context*, cmem_region_desc* desc)
{
    free(reinterpret_cast<void*>(desc->address));
}

int host_map(cctx_context*, cmem_region* region, cmem_window* window, uint64_t, uint64_t)
{
    window->view.cpu = reinterpret_cast<uint8_t*>(region->desc.address);
    window->view.offset = 0;
    window->view.length = region->desc.reserved;
    return 0;
}

void host_nothing(cctx_context*, cmem_window_view*, const void*, uint64_t)
{
}

// Indexed by region kind, so the rows must stay in the order of the kind constants. The all-null
// row belongs to a kind that has no operations.
const cmem_kind_ops g_kind_ops[CMEM_REGION_KIND_COUNT] = {
    {host_allocate, host_commit, host_query, host_free, nullptr, nullptr, host_map, no_unmap, host_nothing,
     host_nothing, 0},
    {gpu_allocate, gpu_commit, gpu_query, gpu_free, gpu_alias_create, gpu_alias_free, same_address_map, no_unmap,
     gpu_clean, gpu_sync, 6},
    {gpu_allocate, gpu_commit, gpu_query, gpu_free, gpu_alias_create, gpu_alias_free, paged_map, paged_unmap,
     gpu_clean, gpu_sync, 6},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {gpu_allocate, gpu_commit, gpu_query, wrapped_free, gpu_alias_create, gpu_alias_free, paged_map, paged_unmap,
     gpu_clean, gpu_sync, 5},
};

const cmem_kind_ops* ops_of(uint32_t kind)
{
    // An out-of-range kind falls back to the unused row instead of reading past the table.
    return &g_kind_ops[kind < CMEM_REGION_KIND_COUNT ? kind : CMEM_REGION_UNUSED];
}

// Host, same-address and paged regions are the manager's own memory:
// counted in region_bytes and the channels, cached and reclaimed.  A
// wrapped region belongs to whoever made its allocation.
bool owned_kind(uint32_t kind)
{
    return kind <= CMEM_REGION_PAGED;
}

// ---- regions ----------------------------------------------------------------

void set_reclaimable(cmem_manager* m, cmem_region* region, uint64_t value)
{
    if (value == region->reclaimable) {
        return;
    }
    // Subtracts the region's old share and adds the new one, so the manager's total stays the sum
    // of the regions' values. Change region->reclaimable only here.
    m->reclaimable_bytes = m->reclaimable_bytes - region->reclaimable + value;
    // A region is on the reclaim list exactly while its value is nonzero. A change from one
    // nonzero value to another keeps its place, so trims start with the region that has been
    // reclaimable longest.
    if (region->reclaimable == 0) {
        cutils_list_push_back(&m->reclaimable, &region->reclaim_link);
    } else if (value == 0) {
        cutils_list_remove(&m->reclaimable, &region->reclaim_link);
    }
    region->reclaimable = value;
}

void recompute_reclaimable(cmem_manager* m, cmem_region* region)
{
    uint64_t value;
    if (region->desc.kind >= CMEM_REGION_WRAPPED) {
        value = 0;
    } else if (region->alias_count != 0) {
        value = 0;   // pinned by an alias, whoever owns it
    } else if (region->owner == nullptr) {
        // A mapping that outlived its handle keeps the memory it points at.
        value = region->mapped_end != 0 || region->small_maps != 0 ? 0 : region->committed;
    } else {
        // A client's region must keep its used bytes and everything up to the end of its furthest
        // mapped window. With 1 MB committed, 256 KB used and a window ending at 384 KB, 384 KB is
        // kept and 640 KB can go.
        uint64_t kept = region->used > region->mapped_end ? region->used : region->mapped_end;
        value = region->committed > kept ? region->committed - kept : 0;
    }
    set_reclaimable(m, region, value);
}

void counter_move(cmem_client* client, cmem_region* region, uint64_t old_size, uint64_t new_size)
{
    if (client == nullptr || client->counter == nullptr || !owned_kind(region->desc.kind)) {
        return;
    }
    // Moves the owner's counter with the region's size, so that the amount cmem_client_free_region
    // later subtracts equals what was added over the region's life.
    cutils_mem_counter_sub(client->counter, old_size);
    cutils_mem_counter_add(client->counter, new_size);
}

void set_committed(cmem_manager* m, cmem_region* region, uint64_t committed)
{
    if (owned_kind(region->desc.kind)) {
        m->region_bytes = m->region_bytes - region->committed + committed;
    }
    // Must run before region->committed is overwritten, since the old size is what the counter
    // gives up.
    counter_move(region->owner, region, region->committed, committed);
    region->committed = committed;
    // Bucket removal finds the list through size_class, so the committed size may change only
    // while the region is out of its bucket, that is, while a client owns it.
    region->size_class = size_class_of(committed);
}

void window_destroy(cmem_manager* m, cmem_window* window)
{
    cmem_region* region = window->region;
    // A window without references sits on the idle list and is counted there; one still in use is
    // not, and unlinking it from that list would corrupt it.
    if (window->refs == 0) {
        cutils_list_remove(&m->idle_windows, &window->idle_link);
        m->idle_window_bytes -= window->view.length;
    }
    cutils_list_remove(&region->windows, &window->region_link);
    m->window_bytes -= window->view.length;
    // Runs before the record is released, because unmapping reads the CPU address and length from
    // the window.
    ops_of(region->desc.kind)->unmap(m->context, window);
    record_free(m, window);
}

void alias_record_destroy(cmem_manager* m, cmem_alias_record* record, cmem_region* dying);

void region_destroy(cmem_manager* m, cmem_region* region)
{
    // Takes down every window, in use or not, so no mapping is left pointing at memory about to be
    // freed.
    while (region->windows.first != nullptr) {
        window_destroy(m, CONTAINER_OF(region->windows.first, cmem_window, region_link));
    }
    // An alias that refers to this region cannot outlive it, so each record naming it is destroyed
    // as a whole, other regions' entries included.
    if (region->alias_count != 0) {
        cutils_list_node* node = m->aliases.first;
        while (node != nullptr) {
            // Read before the record can be destroyed, because the link lives inside it.
            cutils_list_node* next = node->next;
            cmem_alias_record* record = CONTAINER_OF(node, cmem_alias_record, link);
            for (uint64_t i = 0; i < record->count; ++i) {
                if (record->entries[i].desc == &region->desc) {
                    alias_record_destroy(m, record, region);
                    // The entries were freed along with the record, so the inner loop must not go
                    // on reading them.
                    break;
                }
            }
            node = next;
        }
    }
    if (owned_kind(region->desc.kind)) {
        m->region_bytes -= region->committed;
        // Takes the region off the reclaim list and out of the total while its record still
        // exists.
        set_reclaimable(m, region, 0);
    }
    ops_of(region->desc.kind)->free(m->context, &region->desc);
    cutils_list_remove(&m->regions, &region->region_link);
    record_free(m, region);
}

// Creates a region for a provider; wrapped kinds bring their descriptor.
cmem_region* region_create(cmem_provider* provider, uint64_t committed, uint64_t reserved,
                           const cmem_provider_request* wrapped)
{
    cmem_manager* m = provider->manager;
    cmem_region* region = static_cast<cmem_region*>(record_alloc(m, sizeof(cmem_region)));
    if (region == nullptr) {
        return nullptr;
    }
    region->provider = provider;
    region->desc.kind = provider->kind;
    if (wrapped != nullptr) {
        // A wrapped descriptor needs a nonzero page address; flag bits alone do not name an
        // allocation.
        if (wrapped->kind != CMEM_REGION_WRAPPED || (wrapped->handle & ~(PAGE_SIZE - 1)) == 0) {
            record_free(m, region);
            return nullptr;
        }
        // The foreign allocation is taken as fully committed and is not added to region_bytes,
        // matching the owned_kind tests elsewhere.
        region->committed = wrapped->reserved;
        region->desc.reserved = wrapped->reserved;
        region->desc.handle = wrapped->handle;
        region->desc.address = wrapped->handle & ~(PAGE_SIZE - 1);
    } else {
        committed = committed < PAGE_SIZE ? PAGE_SIZE : committed;
        reserved = reserved < PAGE_SIZE ? PAGE_SIZE : reserved;
        const cmem_kind_ops* ops = ops_of(provider->kind);
        uint64_t c = committed;
        region->desc.reserved = reserved;
        if (ops->allocate(m->context, &region->desc, &c, provider->key) != 0) {
            // Out of memory: drop all idle windows and reclaimable regions, then try once more.
            // The caller holds the mutex, which these trims need.
            cmem_trim_windows(m, kAll);
            cmem_trim_regions(m, kAll);
            // The failed attempt may have zeroed both sizes, so the retry starts from the original
            // values again.
            c = committed;
            region->desc.reserved = reserved;
            if (ops->allocate(m->context, &region->desc, &c, provider->key) != 0) {
                record_free(m, region);
                return nullptr;
            }
        }
        region->committed = c;
        if (owned_kind(provider->kind)) {
            m->region_bytes += c;
        }
        if (m->reclaimable_bytes != 0) {
            // New memory is a chance to give old memory back. The new region is on no list yet, so
            // this check cannot trim it.
            cmem_reclaim_check(m, __atomic_load_n(&m->context->memory.activity, __ATOMIC_ACQUIRE));
        }
    }
    region->used = region->committed;
    region->size_class = size_class_of(region->committed);
    cutils_list_push_back(&m->regions, &region->region_link);
    return region;
}

void bucket_insert(cmem_provider* provider, cmem_region* region)
{
    cutils_list* bucket = &provider->buckets[bucket_of(region->size_class)];
    for (cutils_list_node* node = bucket->first; node != nullptr; node = node->next) {
        cmem_region* other = CONTAINER_OF(node, cmem_region, bucket_link);
        // Keeps each bucket sorted by committed size, smallest first, so the first match in
        // cmem_client_alloc_region is also the tightest one in that bucket.
        if (other->committed >= region->committed) {
            cutils_list_insert_before(bucket, &region->bucket_link, node);
            return;
        }
    }
    cutils_list_push_back(bucket, &region->bucket_link);
}

void provider_destroy(cmem_manager* m, cmem_provider* provider)
{
    // Clients left over are released here. A region's owner pointer must not refer to them any
    // more, which cmem_manager_term ensures by clearing owners first.
    while (provider->clients.first != nullptr) {
        cmem_client* client = CONTAINER_OF(provider->clients.first, cmem_client, link);
        cutils_list_remove(&provider->clients, &client->link);
        record_free(m, client);
    }
    provider->client_count = 0;
    for (uint32_t b = 0; b < CMEM_PROVIDER_BUCKETS; ++b) {
        // Just the regions in buckets are reached; a region held by a client is in none and has to
        // be returned beforehand.
        while (provider->buckets[b].first != nullptr) {
            cmem_region* region = CONTAINER_OF(provider->buckets[b].first, cmem_region, bucket_link);
            cutils_list_remove(&provider->buckets[b], &region->bucket_link);
            region_destroy(m, region);
        }
    }
    // The host provider is embedded in the manager rather than allocated as a record, so it must
    // be neither freed nor unlinked here.
    if (provider != &m->host_provider) {
        cutils_list_remove(&m->providers, &provider->list_link);
        record_free(m, provider);
    }
}

void post_wake(cmem_manager* m, bool extra)
{
    // At most one wake is outstanding: wake_posted stays set until the pool thread starts its
    // pass, so a burst of unlocks posts once. The mutex protects the flag.
    if ((extra || m->reclaimable_bytes != 0 || m->idle_window_bytes != 0) && m->thread_running && !m->wake_posted) {
        sem_post(&m->wake);
        m->wake_posted = 1;
    }
}

void trim_regions_by(cmem_manager* m, uint64_t bytes)
{
    cmem_trim_regions(m, bytes);
}

// The pause between a wake-up and its pass, which gathers a burst of
// releases into one pass and holds passes to about ten a second.
constexpr uint64_t kPassDelayNs = 100000000ull;

bool stop_requested(cmem_manager* m)
{
    return __atomic_load_n(&m->stop_request, __ATOMIC_ACQUIRE) != 0;
}

// Waits out the pause before a pass on the wake semaphore, whose only post
// while a wake is pending is the stop request's, so that a stop ends the
// pause at once instead of a context's teardown waiting for it: true when
// the thread is to stop.
bool pause_before_pass(cmem_manager* m)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec deadline = osu_deadline_after(now, kPassDelayNs);
    while (!stop_requested(m)) {
        // A signal interrupting the wait also lands here; the loop then waits again for the same
        // absolute deadline, so the pause does not get longer.
        if (sem_clockwait(&m->wake, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) {
            return stop_requested(m);
        }
    }
    return true;
}

void* pool_thread_main(void* argument)
{
    cmem_manager* m = static_cast<cmem_manager*>(argument);
    prctl(PR_SET_NAME, "gpu-mem-pool", 0, 0, 0);
    for (;;) {
        osu_sem_wait(&m->wake);
        // The stop flag is tested before the mutex is taken, so a stopping thread leaves without
        // starting a pass.
        if (stop_requested(m) || pause_before_pass(m)) {
            return reinterpret_cast<void*>(1);
        }
        pthread_mutex_lock(&m->mutex);
        // Cleared before the work, so that memory released after this pass can post the next wake.
        m->wake_posted = 0;
        uint32_t activity = __atomic_load_n(&m->context->memory.activity, __ATOMIC_ACQUIRE);
        cmem_reclaim_check(m, activity);
        // Takes off the amount this pass has seen instead of storing zero, so anything another
        // thread added meanwhile is left for the next pass.
        __atomic_fetch_sub(&m->context->memory.activity, activity, __ATOMIC_ACQ_REL);
        // Recent activity asks for another pass even when nothing can be reclaimed yet. Once the
        // context is quiet and has nothing reclaimable or idle, no wake is posted and the thread
        // sleeps.
        post_wake(m, activity != 0);
        cctx_mem_report_context(m->context);
        post_wake(m, false);
        pthread_mutex_unlock(&m->mutex);
    }
}

void window_unreference(cmem_manager* m, cmem_window* window);

} // namespace

cmem_region* cmem_region_of(const cmem_region_desc* desc)
{
    // Steps back from the embedded descriptor to its region, so the pointer must be one that
    // cmem_client_alloc_region handed out, not a copy of the descriptor.
    return CONTAINER_OF(const_cast<cmem_region_desc*>(desc), cmem_region, desc);
}

bool cmem_region_needs_sync(const cmem_region_desc* desc)
{
    return desc->kind != CMEM_REGION_HOST && (desc->handle & BASE_HANDLE_NO_SYNC) == 0;
}

bool cmem_region_needs_clean(const cmem_region_desc* desc)
{
    // Stricter than the sync test: either handle bit makes a clean unnecessary, while the no-clean
    // bit alone still lets syncs through.
    return desc->kind != CMEM_REGION_HOST && (desc->handle & (BASE_HANDLE_NO_SYNC | BASE_HANDLE_NO_CLEAN)) == 0;
}

uint32_t cmem_idle_counter(void)
{
    return __atomic_load_n(&g_idle_counter, __ATOMIC_RELAXED);
}

cutils_mem_counter* cmem_channel_counter(cctx_context* context, uint64_t flags)
{
    uint32_t index = static_cast<uint32_t>((flags >> CMEM_FLAG_CHANNEL_SHIFT) & CMEM_FLAG_CHANNEL_MASK);
    // The channel number is cut out of the flags; numbers beyond the table give null, so callers
    // must be ready for no counter.
    return index >= CCTX_MEMORY_CHANNEL_COUNT ? nullptr : context->channel_table[index];
}

int cmem_align_up_offset(uint64_t* x, uint64_t alignment, uint64_t offset)
{
    uint64_t value = *x + offset;
    // Raises *x so that *x + offset is aligned. With x 100, offset 16 and alignment 64, the sum
    // 116 rises to 128 and x becomes 112. The alignment must be a power of two. Wrapping past 64
    // bits, here or in the rounding, returns 1 and leaves *x alone.
    if (value < *x) {
        return 1;
    }
    uint64_t raised = Utils::Pow2U64RoundUp(value, alignment);
    if (raised < value) {
        return 1;
    }
    uint64_t result = raised - offset;
    // Zero counts as failure as well, so a successful result is always nonzero.
    if (result == 0) {
        return 1;
    }
    *x = result;
    return 0;
}

void cmem_mark_active(cctx_context* context)
{
    // Looks before it writes, so repeated calls while the mark is set cause no further stores to
    // the shared field.
    if (__atomic_load_n(&context->memory.activity, __ATOMIC_RELAXED) == 0) {
        __atomic_store_n(&context->memory.activity, 1, __ATOMIC_RELAXED);
    }
}

void cmem_reclaim_check(cmem_manager* m, uint32_t activity)
{
    bool aggressive = false;
    if (activity != 0) {
        __atomic_store_n(&g_idle_counter, 0, __ATOMIC_RELAXED);
    } else {
        uint32_t seen = __atomic_load_n(&g_idle_counter, __ATOMIC_RELAXED);
        uint32_t next;
        do {
            // Counts up to 3 and stays there: the third quiet check in a row, and each one after
            // it, is aggressive until some context shows activity. The compare-exchange reloads
            // seen when another manager got in between.
            next = seen < 3 ? seen + 1 : 3;
        } while (!__atomic_compare_exchange_n(&g_idle_counter, &seen, next, false, __ATOMIC_RELAXED,
                                              __ATOMIC_RELAXED));
        aggressive = next == 3;
    }
    if (!aggressive) {
        // Normal mode tolerates an eighth of all region bytes plus 1 MB shifted by reclaim_shift.
        // With 256 MB of regions and shift 4, trimming starts at 32 + 16 = 48 MB reclaimable and
        // then asks for (48 - 32) / 16 = 1 MB.
        uint64_t floor = m->region_bytes / 8;
        if (m->reclaimable_bytes >= floor + ((1ull << 20) << m->reclaim_shift)) {
            trim_regions_by(m, (m->reclaimable_bytes - floor) >> m->reclaim_shift);
        }
        return;
    }
    uint64_t regions = m->reclaimable_bytes / 4;
    // Quiet mode sheds a quarter of what is left per check, so the cache drains gradually. The
    // one-page minimum makes sure small remainders go too.
    cmem_trim_regions(m, regions > PAGE_SIZE ? regions : PAGE_SIZE);
    uint64_t windows = m->idle_window_bytes / 4;
    cmem_trim_windows(m, windows > PAGE_SIZE ? windows : PAGE_SIZE);
}

int cmem_manager_init(cctx_context* context, cmem_manager* m)
{
    // Returns 1 on success and 0 on failure, unlike the status codes used by the allocation calls.
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        return 0;
    }
    m->context = context;
    // A shift of 3 instead of 4 halves the fixed slack from 16 MB to 8 MB and doubles the share of
    // the excess trimmed at a time.
    m->reclaim_shift = (context->application_flags & 0x20000) ? 3 : 4;
    m->reclaimable_bytes = 0;
    m->idle_window_bytes = 0;
    m->region_bytes = 0;
    m->window_bytes = 0;
    memset(m->hash, 0, sizeof(m->hash));
    m->regions = {nullptr, nullptr};
    m->aliases = {nullptr, nullptr};
    m->reclaimable = {nullptr, nullptr};
    m->idle_windows = {nullptr, nullptr};
    m->providers = {nullptr, nullptr};
    // The embedded host provider does not come from record_alloc, so its buckets and client list
    // have to be zeroed by hand.
    memset(&m->host_provider, 0, sizeof(m->host_provider));
    m->host_provider.manager = m;
    m->host_provider.kind = CMEM_REGION_HOST;
    m->host_provider.key = 0;
    cutils_list_push_back(&m->providers, &m->host_provider.list_link);
    m->wake_posted = 0;
    m->thread_running = 0;
    __atomic_store_n(&m->stop_request, 0, __ATOMIC_RELEASE);
    if (sem_init(&m->wake, 0, 0) != 0) {
        pthread_mutex_destroy(&m->mutex);
        return 0;
    }
    return 1;
}

void cmem_manager_term(cctx_context*, cmem_manager* m)
{
    // No thread may still be waiting on the semaphore, so cmem_pool_thread_stop comes first. This
    // function does not take the mutex and expects no other users of the manager.
    sem_destroy(&m->wake);
    cmem_trim_windows(m, kAll);
    cmem_trim_regions(m, kAll);
    // Aliases go before the regions they pin, while the descriptors in their entries are still
    // valid.
    while (m->aliases.first != nullptr) {
        alias_record_destroy(m, CONTAINER_OF(m->aliases.first, cmem_alias_record, link), nullptr);
    }
    // Regions still owned by clients go back to their providers first.
    cutils_list_node* node = m->regions.first;
    while (node != nullptr) {
        cutils_list_node* next = node->next;
        cmem_region* region = CONTAINER_OF(node, cmem_region, region_link);
        if (region->owner != nullptr) {
            region->owner = nullptr;
            // provider_destroy finds regions through the buckets, so regions still held by clients
            // are placed there to be freed with the rest.
            bucket_insert(region->provider, region);
        }
        node = next;
    }
    cmem_trim_windows(m, kAll);
    provider_destroy(m, &m->host_provider);
    while (m->providers.first != nullptr) {
        cmem_provider* provider = CONTAINER_OF(m->providers.first, cmem_provider, list_link);
        if (provider == &m->host_provider) {
            // provider_destroy leaves the host provider linked, so it is unlinked here; otherwise
            // this loop would not end.
            cutils_list_remove(&m->providers, &provider->list_link);
            continue;
        }
        provider_destroy(m, provider);
    }
    m->providers = {nullptr, nullptr};
    pthread_mutex_destroy(&m->mutex);
}

int cmem_pool_thread_start(cmem_manager* m)
{
    pthread_mutex_lock(&m->mutex);
    if (m->thread_running) {
        pthread_mutex_unlock(&m->mutex);
        return 0;
    }
    __atomic_store_n(&m->stop_request, 0, __ATOMIC_RELEASE);
    m->wake_posted = 0;
    m->thread_running = pthread_create(&m->thread, nullptr, pool_thread_main, m) == 0 ? 1 : 0;
    if (m->thread_running) {
        // The new thread begins by waiting, so this first post gives it one pass even if nothing
        // has been released yet.
        sem_post(&m->wake);
        m->wake_posted = 1;
    }
    int started = m->thread_running;
    pthread_mutex_unlock(&m->mutex);
    return started;
}

void cmem_pool_thread_stop(cmem_manager* m)
{
    pthread_mutex_lock(&m->mutex);
    if (m->thread_running) {
        __atomic_store_n(&m->stop_request, 1, __ATOMIC_RELEASE);
        sem_post(&m->wake);
        // The mutex is released for the join, since the thread may be in the middle of a pass or
        // about to start one and needs the lock to finish.
        pthread_mutex_unlock(&m->mutex);
        pthread_join(m->thread, nullptr);
        pthread_mutex_lock(&m->mutex);
        m->thread_running = 0;
    }
    pthread_mutex_unlock(&m->mutex);
}

void cmem_manager_lock(cmem_manager* m)
{
    pthread_mutex_lock(&m->mutex);
}

void cmem_manager_unlock(cmem_manager* m)
{
    // Each unlock offers the pool thread work, so callers that made memory reclaimable need not
    // wake it themselves. Posted while the mutex is still held, because it reads and sets
    // wake_posted.
    post_wake(m, false);
    pthread_mutex_unlock(&m->mutex);
}

cmem_provider* cmem_provider_default(cmem_manager* m)
{
    return &m->host_provider;
}

cmem_provider* cmem_provider_get(cmem_manager* m, const cmem_provider_request* request)
{
    if (request->kind == CMEM_REGION_HOST) {
        // Host memory has a single provider whatever the flags, so it needs neither the lock nor
        // the hash.
        return &m->host_provider;
    }
    if (request->kind >= CMEM_REGION_KIND_COUNT) {
        return nullptr;
    }
    uint64_t key = request->flags & CMEM_KEY_MASK;
    cmem_manager_lock(m);
    uint32_t slot = static_cast<uint32_t>((key * 27829ull) & 0xffff);
    // Owned kinds share one provider per kind and key. A wrapped request always gets a provider of
    // its own, holding just the one region it describes, and is never put in the hash.
    if (owned_kind(request->kind)) {
        for (cmem_provider* p = m->hash[slot]; p != nullptr; p = p->hash_next) {
            if (p->kind == request->kind && p->key == key) {
                cmem_manager_unlock(m);
                return p;
            }
        }
    }
    cmem_provider* provider = static_cast<cmem_provider*>(record_alloc(m, sizeof(cmem_provider)));
    if (provider == nullptr) {
        cmem_manager_unlock(m);
        return nullptr;
    }
    provider->manager = m;
    provider->kind = request->kind;
    provider->key = key;
    if (owned_kind(request->kind)) {
        provider->hash_next = m->hash[slot];
        m->hash[slot] = provider;
    } else {
        // Kinds that are neither owned nor wrapped are turned away in region_create, which returns
        // null for them.
        cmem_region* region = region_create(provider, 0, 0, request);
        if (region == nullptr) {
            record_free(m, provider);
            cmem_manager_unlock(m);
            return nullptr;
        }
        bucket_insert(provider, region);
    }
    cutils_list_push_back(&m->providers, &provider->list_link);
    cmem_manager_unlock(m);
    return provider;
}

cmem_client* cmem_client_create(cmem_provider* provider, cutils_mem_counter* counter, void*)
{
    cmem_manager* m = provider->manager;
    cmem_manager_lock(m);
    cmem_client* client = static_cast<cmem_client*>(record_alloc(m, sizeof(cmem_client)));
    if (client != nullptr) {
        client->kind = provider->kind;
        client->flags = provider->key;
        client->alignment = (provider->key & (CMEM_FLAG_GPU_WRITE | CMEM_FLAG_CPU_CACHED))
                                ? ops_of(provider->kind)->alignment
                                : 0;
        client->counter = counter;
        client->provider = provider;
        client->context = m->context;
        provider->client_count++;
        cutils_list_push_back(&provider->clients, &client->link);
    }
    cmem_manager_unlock(m);
    return client;
}

void cmem_client_destroy(cmem_client* client)
{
    if (client == nullptr) {
        return;
    }
    cmem_provider* provider = client->provider;
    cmem_manager* m = provider->manager;
    cmem_manager_lock(m);
    cutils_list_remove(&provider->clients, &client->link);
    provider->client_count--;
    record_free(m, client);
    // A wrapped provider goes with its last client. Providers of owned kinds stay with their
    // cached regions until the manager ends, so no hash chain needs unlinking here.
    if (provider->kind >= CMEM_REGION_WRAPPED && provider->client_count == 0) {
        provider_destroy(m, provider);
    }
    cmem_manager_unlock(m);
}

int cmem_client_create_host(void* owner, cctx_context* context, cmem_client** out)
{
    // Host clients are charged to the context's channel 0 and use the provider embedded in the
    // manager, so no provider lookup is needed.
    cmem_manager* m = &context->memory.manager;
    *out = cmem_client_create(&m->host_provider, context->channel_table[0], owner);
    return *out != nullptr ? GLES_STATUS_OK : GLES_STATUS_FAILED;
}

cmem_region_desc* cmem_client_alloc_region(cmem_client* client, uint64_t* committed, uint64_t reserved)
{
    cmem_provider* provider = client->provider;
    cmem_manager* m = provider->manager;
    uint64_t c = *committed < PAGE_SIZE ? PAGE_SIZE : *committed;
    uint64_t r = reserved < PAGE_SIZE ? PAGE_SIZE : reserved;
    cmem_manager_lock(m);
    uint32_t b = size_class_of(c) >= 12 ? size_class_of(c) - 12u : 0u;
    // Starts in the request's own bucket and normally looks one further. For 20480 bytes, b is 3:
    // bucket 3 holds sizes above 16 KB up to 32 KB, and bucket 4 those up to 64 KB.
    uint32_t first = b < 19 ? b : 19;
    uint32_t last;
    if (provider->kind == CMEM_REGION_WRAPPED || (provider->key & CMEM_FLAG_REUSE_ANY)) {
        // These cases search through to the last bucket: a wrapped provider has a single region of
        // any size, and the reuse-any flag accepts oversized ones.
        last = 19;
    } else if (b + 1 <= 18) {
        last = b + 1;
    } else {
        last = 19;
    }
    cmem_region* found = nullptr;
    for (uint32_t bucket = first; bucket <= last && found == nullptr; ++bucket) {
        for (cutils_list_node* node = provider->buckets[bucket].first; node != nullptr; node = node->next) {
            cmem_region* region = CONTAINER_OF(node, cmem_region, bucket_link);
            if (provider->kind == CMEM_REGION_WRAPPED || (region->committed >= c && region->desc.reserved >= r)) {
                found = region;
                break;
            }
        }
    }
    if (found != nullptr && owned_kind(provider->kind)) {
        // Limits waste: a cached region may be at most twice the request in committed and in
        // reserved size. A 40 KB region can serve a 20 KB request, a 48 KB one cannot, and a fresh
        // region is made instead.
        bool fits = ((provider->key & CMEM_FLAG_REUSE_ANY) || found->committed <= 2 * c) &&
                    found->desc.reserved <= 2 * r;
        if (!fits) {
            found = nullptr;
        }
    }
    cmem_region* region = found;
    if (region != nullptr) {
        // Needs the size_class the region was inserted with, and comes before anything that might
        // change it.
        cutils_list_remove(&provider->buckets[bucket_of(region->size_class)], &region->bucket_link);
        region->used = region->committed;
        region->owner = client;
        if (owned_kind(region->desc.kind)) {
            // A region in use again is no longer reclaimable, so a later trim cannot take it from
            // its new owner.
            set_reclaimable(m, region, 0);
        }
    } else if (owned_kind(provider->kind)) {
        region = region_create(provider, c, r, nullptr);
        if (region != nullptr) {
            region->owner = client;
        }
    }
    if (region == nullptr) {
        cmem_manager_unlock(m);
        return nullptr;
    }
    *committed = region->committed;
    if (owned_kind(region->desc.kind) && client->counter != nullptr) {
        // Charges the client for the whole region, which may be larger than requested; the
        // matching subtraction is in cmem_client_free_region.
        cutils_mem_counter_add(client->counter, region->committed);
    }
    cmem_manager_unlock(m);
    return &region->desc;
}

void cmem_client_free_region(cmem_client* client, cmem_region_desc* desc)
{
    cmem_region* region = cmem_region_of(desc);
    cmem_manager* m = client->provider->manager;
    if (client->flags & CMEM_FLAG_GROWABLE) {
        uint64_t size = 0;
        // A growable region may be larger than last recorded, so its size is refreshed before it
        // is credited and sorted into a bucket. The query takes the mutex itself and so has to
        // come before the lock below.
        cmem_client_query(client, desc, &size);
    }
    cmem_manager_lock(m);
    if (owned_kind(region->desc.kind) && client->counter != nullptr) {
        cutils_mem_counter_sub(client->counter, region->committed);
    }
    // Windows still in use stay: their mappings may be released after the
    // region went back, and keep it from being trimmed away until then.
    region->owner = nullptr;
    if (owned_kind(region->desc.kind)) {
        // With no owner and nothing used, the whole committed size becomes reclaimable unless a
        // mapping or alias still pins it.
        region->used = 0;
        recompute_reclaimable(m, region);
    }
    bucket_insert(region->provider, region);
    cmem_manager_unlock(m);
}

int cmem_client_commit(cmem_client* client, cmem_region_desc* desc, uint64_t* size)
{
    cmem_region* region = cmem_region_of(desc);
    cmem_manager* m = client->provider->manager;
    cmem_manager_lock(m);
    uint64_t used = region->used;
    uint64_t s = *size;
    int result = 0;
    // The backend is asked only when the request exceeds what is committed. Lowering the size just
    // lowers used: with 64 KB committed, a request for 16 KB leaves 48 KB for a later trim, and
    // growing back before then costs no backend call.
    if (region->committed < s) {
        uint64_t granted = s;
        result = ops_of(region->desc.kind)->commit(m->context, desc, &granted);
        if (result != 0) {
            // On failure the region keeps its old size, and the caller gets that size back through
            // *size.
            s = used;
        } else {
            set_committed(m, region, granted);
            s = granted;
        }
    }
    *size = s;
    if (s != used) {
        region->used = s;
        recompute_reclaimable(m, region);
    }
    cmem_manager_unlock(m);
    return result;
}

int cmem_client_query(cmem_client* client, cmem_region_desc* desc, uint64_t* size)
{
    cmem_region* region = cmem_region_of(desc);
    cmem_manager* m = client->provider->manager;
    cmem_manager_lock(m);
    uint64_t committed = 0;
    int result = ops_of(region->desc.kind)->query(m->context, desc, &committed);
    if (result == 0) {
        // The backend's figure wins. When it differs from the record, the total, the counter and
        // used all follow it, so newly grown pages are not mistaken for reclaimable ones.
        if (committed != region->committed) {
            set_committed(m, region, committed);
            region->used = committed;
        }
        recompute_reclaimable(m, region);
    }
    *size = region->used;
    cmem_manager_unlock(m);
    return result;
}

void cmem_trim_regions(cmem_manager* m, uint64_t bytes)
{
    uint64_t released = 0;
    while (m->reclaimable.first != nullptr && released < bytes) {
        cmem_region* region = CONTAINER_OF(m->reclaimable.first, cmem_region, reclaim_link);
        // Read before the region is changed or destroyed. It is counted even if the decommit below
        // fails, so the request is still used up.
        released += region->reclaimable;
        if (region->owner != nullptr) {
            // What has to stay: the larger of the used size and the end of the furthest window in
            // use.
            uint64_t n = region->committed - region->reclaimable;
            while (region->windows.first != nullptr) {
                cmem_window* window = CONTAINER_OF(region->windows.first, cmem_window, region_link);
                // Windows are sorted with the furthest end first, so the first one that fits
                // inside the kept part ends the search. Those reaching past it are idle, since a
                // window in use would have raised the kept size, and must go before their pages
                // do.
                if (window->view.offset + window->view.length <= n) {
                    break;
                }
                window_destroy(m, window);
            }
            uint64_t granted = n;
            if (ops_of(region->desc.kind)->commit(m->context, &region->desc, &granted) == 0) {
                set_committed(m, region, n);
            }
            // Also done when the commit fails: it takes the region off the list, and without that
            // the loop would pick the same region again.
            set_reclaimable(m, region, 0);
        } else {
            // A region without an owner is waiting in a bucket and must leave it before its record
            // is freed.
            cutils_list_remove(&region->provider->buckets[bucket_of(region->size_class)], &region->bucket_link);
            region_destroy(m, region);
        }
    }
}

// ---- CPU windows ------------------------------------------------------------

namespace {

void window_unreference(cmem_manager* m, cmem_window* window)
{
    if (--window->refs != 0) {
        return;
    }
    cmem_region* region = window->region;
    m->idle_window_bytes += window->view.length;
    // The mapping is kept after the last reference, so mapping the same range again is cheap; the
    // oldest idle windows are the first that cmem_trim_windows drops.
    cutils_list_push_back(&m->idle_windows, &window->idle_link);
    uint64_t end = window->view.offset + window->view.length;
    // The furthest window in use was just released. The list is sorted by descending end, so the
    // first window with references gives the new limit; with none left it stays 0.
    if (end == region->mapped_end) {
        region->mapped_end = 0;
        for (cutils_list_node* node = region->windows.first; node != nullptr; node = node->next) {
            cmem_window* other = CONTAINER_OF(node, cmem_window, region_link);
            if (other->refs != 0) {
                region->mapped_end = other->view.offset + other->view.length;
                break;
            }
        }
    }
    recompute_reclaimable(m, region);
    if (region->desc.kind == CMEM_REGION_WRAPPED) {
        // Wrapped regions get no window cache. The window has to be on the idle list by now,
        // because window_destroy unlinks a window without references from there.
        window_destroy(m, window);
    }
}

void alias_record_destroy(cmem_manager* m, cmem_alias_record* record, cmem_region* dying)
{
    cutils_list_remove(&m->aliases, &record->link);
    for (uint64_t i = 0; i < record->count; ++i) {
        if (record->entries[i].desc == nullptr) {
            continue;
        }
        cmem_region* region = cmem_region_of(record->entries[i].desc);
        // A region named by several entries was counted once per entry and is released the same
        // way. The dying region is skipped so that it does not return to the reclaim list while
        // being torn down.
        if (region->alias_count != 0 && --region->alias_count == 0 && region != dying) {
            recompute_reclaimable(m, region);
        }
    }
    for (uint64_t i = 0; i < record->count; ++i) {
        if (record->entries[i].desc != nullptr) {
            // The alias is freed once, through the operations of the first real entry; holes have
            // no kind to go by.
            ops_of(record->entries[i].desc->kind)->alias_free(m->context, record);
            break;
        }
    }
    record_free(m, record->entries);
    record_free(m, record);
}

} // namespace

cmem_window_view* cmem_client_map(cmem_client* client, cmem_region_desc* desc, uint64_t offset, uint64_t length)
{
    cmem_region* region = cmem_region_of(desc);
    cmem_manager* m = client->provider->manager;
    cmem_manager_lock(m);
    for (cutils_list_node* node = region->windows.first; node != nullptr; node = node->next) {
        cmem_window* window = CONTAINER_OF(node, cmem_window, region_link);
        uint64_t end = window->view.offset + window->view.length;
        // Ends only get smaller along the list, so once one falls short of the range no later
        // window can cover it.
        if (end < offset + length) {
            break;
        }
        if (window->view.offset <= offset) {
            if (window->refs++ == 0) {
                // An idle window comes back into use and must leave the idle list, or a trim could
                // unmap it under the caller.
                cutils_list_remove(&m->idle_windows, &window->idle_link);
                m->idle_window_bytes -= window->view.length;
                if (end > region->mapped_end) {
                    region->mapped_end = end;
                }
                recompute_reclaimable(m, region);
            }
            cmem_manager_unlock(m);
            return &window->view;
        }
    }
    cmem_window* window = static_cast<cmem_window*>(record_alloc(m, sizeof(cmem_window)));
    if (window == nullptr) {
        cmem_manager_unlock(m);
        return nullptr;
    }
    // Maps at least 32 KB so that nearby requests can share the window, but not beyond the used
    // size.
    uint64_t want = length > 32768 ? length : 32768;
    if (want > region->used) {
        want = region->used;
    }
    uint64_t start = offset;
    if (start + want > region->used) {
        // Slides the window back when it would pass the end. With 40960 bytes used, offset 36864
        // and length 100, want is 32768 and start becomes 8192, so the window ends exactly at
        // 40960. The requested range itself must lie within the used size.
        start = region->used - want;
    }
    window->region = region;
    window->refs = 1;
    window->view.desc = desc;
    if (ops_of(region->desc.kind)->map(m->context, region, window, start, want) != 0) {
        record_free(m, window);
        cmem_manager_unlock(m);
        return nullptr;
    }
    uint64_t end = window->view.offset + window->view.length;
    cutils_list_node* position = nullptr;
    for (cutils_list_node* node = region->windows.first; node != nullptr; node = node->next) {
        cmem_window* other = CONTAINER_OF(node, cmem_window, region_link);
        // Inserts before the first window that ends no later, keeping the order by descending end
        // that the search above, the trim and window_unreference depend on.
        if (other->view.offset + other->view.length <= end) {
            position = node;
            break;
        }
    }
    if (position != nullptr) {
        cutils_list_insert_before(&region->windows, &window->region_link, position);
    } else {
        cutils_list_push_back(&region->windows, &window->region_link);
    }
    m->window_bytes += window->view.length;
    if (end > region->mapped_end) {
        region->mapped_end = end;
    }
    recompute_reclaimable(m, region);
    // Mapping is a chance to drop idle windows; the new one holds a reference and so is not among
    // them.
    if (m->idle_window_bytes != 0) {
        cmem_reclaim_check(m, __atomic_load_n(&m->context->memory.activity, __ATOMIC_ACQUIRE));
    }
    cmem_manager_unlock(m);
    return &window->view;
}

void cmem_client_unmap(cmem_client* client, cmem_window_view* view)
{
    cmem_manager* m = client->provider->manager;
    cmem_window* window = CONTAINER_OF(view, cmem_window, view);
    cmem_manager_lock(m);
    window_unreference(m, window);
    cmem_manager_unlock(m);
}

namespace {

void maintain(cmem_provider* provider, cmem_window_view* view, const void* cpu, uint64_t length, bool sync)
{
    // Memory that is not CPU-cached needs no maintenance, so the common exit does not take the
    // lock.
    if ((provider->key & CMEM_FLAG_CPU_CACHED) == 0) {
        return;
    }
    cmem_manager* m = provider->manager;
    cmem_manager_lock(m);
    const cmem_kind_ops* ops = ops_of(view->desc->kind);
    (sync ? ops->sync : ops->clean)(m->context, view, cpu, length);
    cmem_manager_unlock(m);
}

} // namespace

void cmem_client_clean(cmem_client* client, cmem_window_view* view, const void* cpu, uint64_t length)
{
    maintain(client->provider, view, cpu, length, false);
}

void cmem_client_sync(cmem_client* client, cmem_window_view* view, const void* cpu, uint64_t length)
{
    maintain(client->provider, view, cpu, length, true);
}

void cmem_region_clean(cmem_window_view* view, const void* cpu, uint64_t length)
{
    maintain(cmem_region_of(view->desc)->provider, view, cpu, length, false);
}

void cmem_region_sync(cmem_window_view* view, const void* cpu, uint64_t length)
{
    maintain(cmem_region_of(view->desc)->provider, view, cpu, length, true);
}

void cmem_region_unmap(cmem_window_view* view)
{
    // Finds the manager through the region instead of a client, so a mapping can be released after
    // the region went back to its provider.
    cmem_manager* m = cmem_region_of(view->desc)->provider->manager;
    cmem_window* window = CONTAINER_OF(view, cmem_window, view);
    cmem_manager_lock(m);
    window_unreference(m, window);
    cmem_manager_unlock(m);
}

void cmem_region_small_map(cmem_region_desc* desc, int add)
{
    cmem_region* region = cmem_region_of(desc);
    cmem_manager* m = region->provider->manager;
    cmem_manager_lock(m);
    if (add) {
        // The count holds back an ownerless region as a whole, so dropping the last one can make
        // it reclaimable. A release with no matching add is ignored instead of wrapping the count.
        ++region->small_maps;
    } else if (region->small_maps != 0 && --region->small_maps == 0) {
        recompute_reclaimable(m, region);
    }
    cmem_manager_unlock(m);
}

cctx_context* cmem_region_context(const cmem_region_desc* desc)
{
    return cmem_region_of(desc)->provider->manager->context;
}

void cmem_trim_windows(cmem_manager* m, uint64_t bytes)
{
    uint64_t released = 0;
    // Each pass unlinks the oldest idle window, so the loop ends even when asked for more than
    // there is. Windows in use are not on this list.
    while (m->idle_windows.first != nullptr && released < bytes) {
        cmem_window* window = CONTAINER_OF(m->idle_windows.first, cmem_window, idle_link);
        released += window->view.length;
        window_destroy(m, window);
    }
}

// ---- aliases ----------------------------------------------------------------

int cmem_alias_create(cmem_alias* out, const cmem_handle* handles, uint32_t count)
{
    memset(out, 0, sizeof(*out));
    cmem_manager* m = nullptr;
    uint64_t flags = 0;
    uint64_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (handles[i].address != 0 && handles[i].block != nullptr) {
            const cmem_block* block = handles[i].block;
            cmem_block_allocator* allocator = block->span->allocator;
            flags |= allocator->flags;
            uint64_t usable = block->size - block->front_padding - block->back_padding;
            // The largest usable block sets the stride. With usable sizes 5000 and 9000 and 4 KB
            // pages, each entry takes 3 pages and out->size is 12288, the size of one entry rather
            // than of the whole alias.
            size = usable > size ? usable : size;
            if (m == nullptr) {
                // Handles are expected to belong to one context: the first usable one picks the
                // manager that holds the alias.
                m = &allocator->data_client->context->memory.manager;
            }
        }
    }
    if (count == 0 || m == nullptr) {
        return CMEM_ALIAS_EMPTY;
    }
    cmem_alias_entry* entries = static_cast<cmem_alias_entry*>(record_alloc(m, sizeof(cmem_alias_entry) * count));
    cmem_alias_record* record = static_cast<cmem_alias_record*>(record_alloc(m, sizeof(cmem_alias_record)));
    if (entries == nullptr || record == nullptr) {
        record_free(m, entries);
        record_free(m, record);
        return GLES_STATUS_NO_MEMORY;
    }
    memset_sOptAsm(entries, sizeof(cmem_alias_entry) * count, 0, sizeof(cmem_alias_entry) * count);
    uint32_t kind = CMEM_REGION_HOST;
    for (uint32_t i = 0; i < count; ++i) {
        if (handles[i].address == 0 || handles[i].block == nullptr) {
            continue;
        }
        const cmem_block* block = handles[i].block;
        cmem_region_desc* desc = block->span->region;
        entries[i].desc = desc;
        // The block's usable start as an offset within its region, because the alias is built from
        // region handles and not from addresses.
        entries[i].offset = block->start + block->front_padding - desc->address;
        entries[i].size = block->size - block->front_padding - block->back_padding;
        if (kind == CMEM_REGION_HOST) {
            // Takes the kind of the first region that is not host memory. If all are host memory,
            // there is no alias operation and the call ends with the GPU memory status.
            kind = desc->kind;
        }
    }
    record->manager = m;
    record->count = count;
    record->entries = entries;
    flags = (flags | CMEM_FLAG_SAME_ADDRESS) & CMEM_KEY_MASK;
    const cmem_kind_ops* ops = ops_of(kind);
    int result = ops->alias_create != nullptr
                     ? ops->alias_create(m->context, record, flags, Utils::DivCeil(size, PAGE_SIZE))
                     : 1;
    if (result != 0) {
        record_free(m, entries);
        record_free(m, record);
        return result == GLES_STATUS_NO_MEMORY ? GLES_STATUS_NO_MEMORY : GLES_STATUS_GPU_MEMORY;
    }
    cmem_manager_lock(m);
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].desc != nullptr) {
            cmem_region* region = cmem_region_of(entries[i].desc);
            // Pins each region against trimming, once per entry to match alias_record_destroy.
            // From here on the region's reclaimable size stays 0 until its last alias is gone.
            if (region->alias_count++ == 0) {
                set_reclaimable(m, region, 0);
            }
        }
    }
    cutils_list_push_back(&m->aliases, &record->link);
    cmem_manager_unlock(m);
    out->address = record->address;
    out->size = Utils::Pow2U64RoundUp(size, PAGE_SIZE);
    out->record = record;
    return 0;
}

void cmem_alias_destroy(cmem_alias* alias)
{
    if (alias == nullptr || alias->record == nullptr) {
        return;
    }
    cmem_manager* m = alias->record->manager;
    cmem_manager_lock(m);
    alias_record_destroy(m, alias->record, nullptr);
    cmem_manager_unlock(m);
    // Clearing the record pointer makes a second destroy of the same alias return early.
    memset(alias, 0, sizeof(*alias));
}
