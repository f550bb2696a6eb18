/*
 * Carves sub-allocations out of larger memory regions. A heap wraps one block allocator, which
 * obtains regions as spans, cuts each span into address-ordered blocks and files the free blocks
 * by size in bins. Allocation searches the bins, falls back to a new span, then splits the block
 * it found; freeing merges a block with its free neighbours or gives the whole span back. A handle
 * leads to its heap through block, span and allocator, so freeing and mapping take no heap
 * argument. The internal helpers take no lock themselves: the public allocate, free and map calls
 * hold the heap mutex around them.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

// 5 MiB. For requests above this size, allocate() raises the smallest remainder worth splitting
// off from 8 bytes to size - 1.
const uint64_t kBigBlock = 0x500000;

// The two heaps of every context: shader code, and everything else.
const uint64_t kProgramHeapFlags = CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE | CMEM_FLAG_GPU_READ |
                                   BASE_MEM_FLAG_PROGRAM | CMEM_FLAG_SAME_ADDRESS | BASE_MEM_FLAG_GPU_ONLY |
                                   BASE_MEM_FLAG_ATTR_29 | CMEM_FLAG_CHANNEL(4);
const uint64_t kDefaultHeapFlags = CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE | CMEM_FLAG_GPU_READ |
                                   CMEM_FLAG_GPU_WRITE | CMEM_FLAG_SAME_ADDRESS | BASE_MEM_FLAG_GPU_ONLY;
// Pins the combined bit values, so changing any of the flag constants stops the build here instead
// of silently altering both heaps.
static_assert(kProgramHeapFlags == 0x20020102017ull && kDefaultHeapFlags == 0x10200full);

// Accepts null because the callers walk to prev and next links, which are null at the ends of a
// span.
cmem_block* block_of_span_link(cutils_list_node* node)
{
    return node != nullptr ? CONTAINER_OF(node, cmem_block, span_link) : nullptr;
}

cmem_block* block_of_bin_link(cutils_list_node* node)
{
    return CONTAINER_OF(node, cmem_block, bin_link);
}

// Keeps each bin sorted by ascending size. allocate() depends on this twice: the last node is the
// largest block of the bin, and the first block that fits is the smallest that does.
void bin_insert(cmem_block_allocator* a, cmem_block* block)
{
    uint32_t bin = cmem_bin_of(block->size);
    block->bin = static_cast<int32_t>(bin);
    cutils_list* list = &a->bins[bin];
    for (cutils_list_node* node = list->first; node != nullptr; node = node->next) {
        if (block_of_bin_link(node)->size >= block->size) {
            cutils_list_insert_before(list, &block->bin_link, node);
            return;
        }
    }
    cutils_list_push_back(list, &block->bin_link);
}

// A bin of -1 means the block is not in a free list, either because it is allocated or because it
// is brand new, so calling this for such a block does nothing.
void bin_remove(cmem_block_allocator* a, cmem_block* block)
{
    if (block->bin >= 0) {
        cutils_list_remove(&a->bins[block->bin], &block->bin_link);
        block->bin = -1;
    }
}

cmem_block* block_record(cmem_block_allocator* a)
{
    uint64_t address = 0;
    cmem_slab_entry* entry = cmem_slab_pool_alloc(&a->block_pool, &address);
    if (entry == nullptr) {
        return nullptr;
    }
    cmem_block* block = reinterpret_cast<cmem_block*>(address);
    memset(block, 0, sizeof(*block));
    block->record = entry;
    // Zero is a valid bin number, so the cleared record has to be marked as unbinned explicitly.
    block->bin = -1;
    return block;
}

// Drops the span with all its blocks, allocated ones included, so handles into it dangle
// afterwards. The caller must know that none of them is still in use.
void span_release(cmem_block_allocator* a, cmem_span* span)
{
    while (span->blocks.first != nullptr) {
        cmem_block* block = block_of_span_link(span->blocks.first);
        cutils_list_remove(&span->blocks, &block->span_link);
        bin_remove(a, block);
        cmem_slab_pool_free(&a->block_pool, block->record);
    }
    cutils_list_remove(&a->spans, &span->list_link);
    // The span lives inside its own record, so the region pointer is read out before that record
    // goes back to the pool.
    cmem_region_desc* region = span->region;
    cmem_slab_pool_free(&a->span_pool, span->record);
    cmem_client_free_region(a->data_client, region);
}

// Gets a region for at least the wanted bytes and wraps it in a span with one block covering it
// all. That block is left out of the bins and the span's allocated count stays 0; block_split()
// must follow, or the caller must release the span.
cmem_span* span_new(cmem_block_allocator* a, uint64_t wanted)
{
    uint64_t align = a->min_block_alignment;
    uint64_t w = wanted > align ? wanted : align;
    uint64_t rounded = Utils::Pow2U64RoundUp(w, align);
    uint64_t minimum = 1ull << a->min_span_log2;
    uint64_t size = minimum > rounded ? minimum : rounded;
    cmem_region_desc* region = nullptr;
    uint64_t committed = 0;
    // Asks for the generous size first and halves it on failure while it still covers the need.
    // With an alignment of 8, a 4096-byte minimum and 100 bytes wanted, it tries 4096, 2048, 1024,
    // 512, 256 and 128, then gives up.
    while (size >= w) {
        committed = size;
        region = cmem_client_alloc_region(a->data_client, &committed, size);
        if (region != nullptr) {
            break;
        }
        size /= 2;
    }
    if (region == nullptr) {
        return nullptr;
    }
    uint64_t span_address = 0;
    cmem_slab_entry* span_entry = cmem_slab_pool_alloc(&a->span_pool, &span_address);
    cmem_block* block = span_entry != nullptr ? block_record(a) : nullptr;
    if (block == nullptr) {
        if (span_entry != nullptr) {
            cmem_slab_pool_free(&a->span_pool, span_entry);
        }
        cmem_client_free_region(a->data_client, region);
        return nullptr;
    }
    cmem_span* span = reinterpret_cast<cmem_span*>(span_address);
    memset(span, 0, sizeof(*span));
    span->record = span_entry;
    span->allocator = a;
    span->region = region;
    // The region may start off alignment. The bytes skipped at the front and the odd tail are lost
    // to the span, so its size can end up below what was wanted; callers check again.
    uint64_t start = Utils::Pow2U64RoundUp(region->address, align);
    span->start = start;
    uint64_t lost = start - region->address;
    span->size = committed > lost ? ((committed - lost) & ~(align - 1)) : 0;
    block->start = span->start;
    block->size = span->size;
    block->span = span;
    cutils_list_push_back(&span->blocks, &block->span_link);
    cutils_list_push_front(&a->spans, &span->list_link);
    return span;
}

// Cuts n bytes at address x out of the unbinned or free block k, which must contain that range.
// Remainders of at least m bytes become free blocks; smaller ones stay in k as padding. With
// alignment 8 and m 8, taking 0x14 bytes at 0x1010 from a 0x100-byte block at 0x1000 gives a free
// 0x10 in front, k at 0x1010 with size 0x18 and 4 bytes of back padding, and a free 0xD8 at
// 0x1028.
int block_split(cmem_block_allocator* a, cmem_block* k, uint64_t x, uint64_t n, uint64_t m)
{
    uint64_t align = a->min_block_alignment;
    uint64_t front = x - k->start;
    uint64_t back = k->size - n - front;
    uint64_t f = front & ~(align - 1);
    uint64_t g = back & ~(align - 1);
    // Both records are obtained before anything is changed, so on failure k is still intact and in
    // its bin.
    cmem_block* F = nullptr;
    cmem_block* G = nullptr;
    if (f >= m && f != 0) {
        F = block_record(a);
        if (F == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    if (g >= m && g != 0) {
        G = block_record(a);
        if (G == nullptr) {
            if (F != nullptr) {
                cmem_slab_pool_free(&a->block_pool, F->record);
            }
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    cmem_span* span = k->span;
    if (F != nullptr) {
        F->start = k->start;
        F->size = f;
        F->span = span;
        // The front piece goes before k and the back piece after it, which keeps the span's list
        // in address order. Merging in block_free() and the walk in cmem_heap_alloc_at() rely on
        // that order.
        cutils_list_insert_before(&span->blocks, &F->span_link, &k->span_link);
    } else {
        f = 0;
    }
    if (G != nullptr) {
        G->start = k->start + k->size - g;
        G->size = g;
        G->span = span;
        cutils_list_insert_after(&span->blocks, &G->span_link, &k->span_link);
    } else {
        g = 0;
    }
    k->start += f;
    k->size -= f + g;
    k->front_padding = front - f;
    k->back_padding = back - g;
    // Must come after the last failure exit, and removal uses the stored bin number, so it works
    // although k's size has already changed.
    bin_remove(a, k);
    if (F != nullptr) {
        bin_insert(a, F);
    }
    if (G != nullptr) {
        bin_insert(a, G);
    }
    span->allocated++;
    return 0;
}

// Finds or creates room for size bytes at the requested alignment, raised to the data client's own
// if that is larger. The handle is written on success alone.
int allocate(cmem_block_allocator* a, cmem_handle* handle, uint64_t size, uint32_t alignment_log2, uint64_t offset)
{
    uint32_t exponent = alignment_log2 > a->data_client->alignment ? alignment_log2 : a->data_client->alignment;
    // Keeps the shift below within 64 bits.
    if (exponent > 62) {
        return GLES_STATUS_GPU_MEMORY;
    }
    uint64_t A = 1ull << exponent;
    if (size > ~0ull - A) {
        return GLES_STATUS_GPU_MEMORY;  // no span could hold it
    }
    uint64_t e;
    // Small requests with a coarse alignment start searching at a bin whose blocks fit even with
    // the worst padding. For 24 bytes aligned to 64 with 8-byte blocks, e is 24 - 8 + 64 = 80, so
    // the search starts at bin 9 and smaller blocks that might have fitted by luck are passed
    // over.
    if ((a->flags & CMEM_FLAG_EXACT_BINS) || size > 511 || a->min_block_alignment >= A) {
        e = size;
    } else {
        e = size - a->min_block_alignment + A;
    }
    uint32_t start_bin = cmem_bin_of(e);
    cutils_list* first_list = &a->bins[start_bin];
    // The last block is the largest of its bin; if even that is too small, or the bin is empty,
    // scanning it is pointless.
    if (first_list->last == nullptr || block_of_bin_link(first_list->last)->size < size) {
        start_bin++;
    }
    cmem_block* chosen = nullptr;
    uint64_t chosen_x = 0;
    for (uint32_t bin = start_bin; bin < CMEM_BIN_COUNT && chosen == nullptr; ++bin) {
        for (cutils_list_node* node = a->bins[bin].first; node != nullptr; node = node->next) {
            cmem_block* block = block_of_bin_link(node);
            uint64_t x = block->start;
            if (cmem_align_up_offset(&x, A, offset) != 0) {
                continue;
            }
            uint64_t padding = x - block->start;
            // Tested before the subtraction below, which would otherwise wrap for a block that
            // ends before the aligned address.
            if (padding > block->size) {
                continue;
            }
            if (block->size - padding >= size) {
                chosen = block;
                chosen_x = x;
                break;
            }
        }
    }
    cmem_span* created = nullptr;
    if (chosen == nullptr) {
        // The extra A - 1 bytes cover the worst padding: 0x100 bytes aligned to 0x1000 ask for
        // 0x10FF.
        created = span_new(a, A + size - 1);
        if (created == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        chosen = block_of_span_link(created->blocks.first);
        chosen_x = chosen->start;
        // The new span may be smaller than asked for, so the fit is checked again. It holds no
        // allocation yet and can be released whole.
        if (cmem_align_up_offset(&chosen_x, A, offset) != 0 || chosen_x - chosen->start + size > chosen->size) {
            span_release(a, created);
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    // A big allocation keeps a remainder smaller than size - 1 as padding: 0x600000 bytes taken
    // from a 0xA00000 block leave 0x400000, which is not split off. It becomes usable again when
    // the block is freed.
    uint64_t minimum = (size > kBigBlock && offset == 0) ? size - 1 : 8;
    if (block_split(a, chosen, chosen_x, size, minimum) != 0) {
        if (created != nullptr) {
            span_release(a, created);
        }
        return GLES_STATUS_GPU_MEMORY;
    }
    handle->address = chosen_x;
    handle->block = chosen;
    return 0;
}

// Returns k to the free state. Merging at once means two free blocks are never adjacent in a span,
// so looking one block to each side is enough.
void block_free(cmem_block_allocator* a, cmem_block* k)
{
    cmem_span* span = k->span;
    // The last allocation of a span takes the region with it, and k's record too, so nothing may
    // touch k after this. With CMEM_FLAG_RETAIN the span stays as one free block.
    if (span->allocated == 1 && (a->flags & CMEM_FLAG_RETAIN) == 0) {
        span_release(a, span);
        return;
    }
    span->allocated--;
    k->front_padding = 0;
    k->back_padding = 0;
    cmem_block* prev = block_of_span_link(k->span_link.prev);
    // A bin number of 0 or more marks the neighbour as free. Its record is absorbed into k, and it
    // has to leave its bin and the span's list before the record is returned.
    if (prev != nullptr && prev->bin >= 0) {
        k->start = prev->start;
        k->size += prev->size;
        bin_remove(a, prev);
        cutils_list_remove(&span->blocks, &prev->span_link);
        cmem_slab_pool_free(&a->block_pool, prev->record);
    }
    cmem_block* next = block_of_span_link(k->span_link.next);
    if (next != nullptr && next->bin >= 0) {
        k->size += next->size;
        bin_remove(a, next);
        cutils_list_remove(&span->blocks, &next->span_link);
        cmem_slab_pool_free(&a->block_pool, next->record);
    }
    bin_insert(a, k);
}

// Works because the allocator is embedded in the heap, so a heap must not be moved while blocks
// exist.
cmem_heap* heap_of(const cmem_block* block)
{
    return CONTAINER_OF(block->span->allocator, cmem_heap, allocator);
}

void allocator_init(cmem_block_allocator* a, cmem_client* host, cmem_client* data, uint64_t flags, uint8_t min_span)
{
    memset(a, 0, sizeof(*a));
    a->data_client = data;
    a->host_client = host;
    a->flags = flags;
    a->min_span_log2 = min_span;
    uint64_t alignment = 1ull << data->alignment;
    // At least 8 bytes, which matches the 8-byte steps of the small bins. It is a power of two, as
    // the masks in span_new() and block_split() need.
    a->min_block_alignment = alignment > 8 ? alignment : 8;
    // Block and span records come from the host client, not from the data memory they describe, so
    // bookkeeping takes no space in the spans.
    cmem_slab_pool_init(&a->block_pool, host, host, 0, sizeof(cmem_block), 0);
    cmem_slab_pool_init(&a->span_pool, host, host, 0, sizeof(cmem_span), 0);
}

// Spans go first because their release returns records to the two pools.
void allocator_term(cmem_block_allocator* a)
{
    while (a->spans.first != nullptr) {
        span_release(a, CONTAINER_OF(a->spans.first, cmem_span, list_link));
    }
    cmem_slab_pool_term(&a->block_pool);
    cmem_slab_pool_term(&a->span_pool);
}

// Creates the host client, the data client, the allocator and the mutex in that order, and undoes
// the finished steps when a later one fails, so a failed heap needs no cmem_heap_term().
int heap_setup(cmem_heap* heap, cctx_context* context, const cmem_provider_request* request, uint64_t heap_flags,
               uint8_t min_span)
{
    cmem_manager* m = &context->memory.manager;
    cmem_client* host = nullptr;
    if (cmem_client_create_host(heap, context, &host) != 0) {
        return GLES_STATUS_FAILED;
    }
    cmem_provider* provider = cmem_provider_get(m, request);
    cmem_client* data = provider != nullptr
                            ? cmem_client_create(provider, cmem_channel_counter(context, request->flags), heap)
                            : nullptr;
    if (data == nullptr) {
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    allocator_init(&heap->allocator, host, data, heap_flags, min_span);
    heap->context = context;
    heap->data_client = data;
    if (pthread_mutex_init(&heap->mutex, nullptr) != 0) {
        allocator_term(&heap->allocator);
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

// Picks the kind of region from the flags: any GPU access gives same-address or paged memory, none
// gives host memory. Host requests drop the CPU access bits, so heaps differing in those alone
// produce the same request.
cmem_provider_request request_for(uint64_t flags)
{
    cmem_provider_request request = {0, 0, 0, 0};
    if (flags & (CMEM_FLAG_GPU_READ | CMEM_FLAG_GPU_WRITE)) {
        request.kind = (flags & CMEM_FLAG_SAME_ADDRESS) ? CMEM_REGION_SAME_ADDRESS : CMEM_REGION_PAGED;
        request.flags = flags;
    } else {
        request.kind = CMEM_REGION_HOST;
        request.flags = flags & ~(CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE);
    }
    if (request.flags & CMEM_FLAG_IMPORT) {
        request.flags |= CMEM_FLAG_IMPORT_KEY;
    }
    return request;
}

} // namespace

// Maps a size to its bin. Below 512 bytes bins are 8 bytes wide, with 0 to 15 sharing bin 0 and
// 504 to 511 in bin 62. From 512 on there is one bin per power of two: 512 to 1023 in bin 63, 1024
// in bin 64, and everything from 2^31 up in bin 85.
uint32_t cmem_bin_of(uint64_t size)
{
    if (size < 512) {
        uint64_t bin = size / 8;
        return static_cast<uint32_t>((bin > 1 ? bin : 1) - 1);
    }
    if (size >= (1ull << 32)) {
        return 85;
    }
    return Utils::Pow2U64FloorLog2(size) + 54;
}

int cmem_heap_init(cmem_heap* heap, cctx_context* context, uint8_t min_span_log2, uint64_t flags)
{
    uint64_t heap_flags = flags;
    // GPU-visible heaps are forced to same-address memory unless they are imports, which keep the
    // flags they were given.
    if ((flags & (CMEM_FLAG_GPU_READ | CMEM_FLAG_GPU_WRITE)) && (flags & CMEM_FLAG_IMPORT) == 0) {
        heap_flags |= CMEM_FLAG_SAME_ADDRESS;
    }
    cmem_provider_request request = request_for(heap_flags);
    return heap_setup(heap, context, &request, heap_flags, min_span_log2);
}

// Builds a heap whose flags are queried rather than chosen by the caller. With a nonzero address
// word the request carries the word and the byte size; with zero it is an ordinary request made
// from the queried flags.
int cmem_heap_init_imported(cmem_heap* heap, cctx_context* context, uint64_t address_word, uint64_t pages)
{
    uint32_t queried = 0;
    int result = base_mem_query_flags(context, address_word, &queried);
    if (result != 0) {
        return result;
    }
    uint64_t flags = queried;
    cmem_provider_request request;
    if (address_word != 0) {
        request = {4, flags | CMEM_FLAG_IMPORT_KEY, pages * Utils::PAGE_SIZE, address_word};
    } else {
        request = request_for(flags);
    }
    // The import key bit goes into the request but not into the heap's own flags. A minimum span
    // exponent of 0 lets the allocation size alone decide how large a span is.
    return heap_setup(heap, context, &request, flags, 0);
}

// No other thread may be using the heap, since the mutex goes first. The host client is destroyed
// last because the record pools draw on it.
void cmem_heap_term(cmem_heap* heap)
{
    pthread_mutex_destroy(&heap->mutex);
    cmem_client* host = heap->allocator.host_client;
    allocator_term(&heap->allocator);
    cmem_client_destroy(heap->data_client);
    cmem_client_destroy(host);
}

int cmem_heap_alloc(cmem_heap* heap, cmem_handle* handle, uint64_t size, uint32_t alignment_log2)
{
    cmem_mark_active(heap->context);
    pthread_mutex_lock(&heap->mutex);
    int result = allocate(&heap->allocator, handle, size, alignment_log2, 0);
    pthread_mutex_unlock(&heap->mutex);
    // A cleared handle can be passed to cmem_handle_free() without effect.
    if (result != 0) {
        handle->address = 0;
        handle->block = nullptr;
    }
    return result;
}

// Allocates at a fixed distance from the start of the heap's oldest span, creating that span if
// the heap is empty. It fails if the range is taken, reaches past the span, or the offset is not a
// multiple of the data client's alignment.
int cmem_heap_alloc_at(cmem_heap* heap, cmem_handle* handle, uint64_t offset, uint64_t size)
{
    cmem_mark_active(heap->context);
    cmem_block_allocator* a = &heap->allocator;
    int result = GLES_STATUS_GPU_MEMORY;
    pthread_mutex_lock(&heap->mutex);
    uint64_t granule = 1ull << a->data_client->alignment;
    // The second test keeps offset + size from wrapping in the comparisons below.
    if (offset % granule == 0 && size <= ~0ull - offset) {
        if (a->spans.first == nullptr) {
            cmem_span* span = span_new(a, offset + size);
            if (span != nullptr) {
                cmem_block* block = block_of_span_link(span->blocks.first);
                if (offset + size <= span->size && block_split(a, block, span->start + offset, size, 1) == 0) {
                    handle->address = span->start + offset;
                    handle->block = block;
                    result = 0;
                } else {
                    span_release(a, span);
                }
            }
        } else {
            // New spans are pushed to the front, so the last one is the oldest and stays the base
            // for offsets while newer spans come and go.
            cmem_span* span = CONTAINER_OF(a->spans.last, cmem_span, list_link);
            for (cutils_list_node* node = span->blocks.first; node != nullptr; node = node->next) {
                cmem_block* block = block_of_span_link(node);
                // Blocks are in address order, so once one starts beyond the offset no later block
                // can contain it.
                if (block->start - span->start > offset) {
                    break;
                }
                if (block->bin >= 0 && block->start + block->size >= span->start + offset + size) {
                    // A minimum of 1 splits off every aligned remainder, leaving the space around
                    // the range available for later offsets.
                    if (block_split(a, block, span->start + offset, size, 1) == 0) {
                        handle->address = span->start + offset;
                        handle->block = block;
                        result = 0;
                    }
                    break;
                }
            }
        }
    }
    pthread_mutex_unlock(&heap->mutex);
    if (result != 0) {
        handle->address = 0;
        handle->block = nullptr;
    }
    return result;
}

void cmem_handle_free(cmem_handle* handle)
{
    if (handle == nullptr || handle->block == nullptr) {
        return;
    }
    cmem_heap* heap = heap_of(handle->block);
    cmem_mark_active(heap->context);
    pthread_mutex_lock(&heap->mutex);
    block_free(&heap->allocator, handle->block);
    pthread_mutex_unlock(&heap->mutex);
    // Makes a second free of the same handle harmless; copies of the handle still hold the stale
    // block pointer. The address is left as it was.
    handle->block = nullptr;
}

// Gives back exactly the size asked for, since the padding holds whatever rounding added: in the
// split of 0x14 bytes, 0x18 - 0 - 4. The handle must hold a block.
uint64_t cmem_handle_size(const cmem_handle* handle)
{
    const cmem_block* b = handle->block;
    return b->size - b->front_padding - b->back_padding;
}

uint64_t cmem_handle_heap_flags(const cmem_handle* handle)
{
    return handle->block->span->allocator->flags;
}

// Returns 1 and stores the handle value without its marker bits if the region was imported,
// otherwise 0 with the output untouched. A null address merely asks the question.
int cmem_handle_external_address(const cmem_handle* handle, uint64_t* address)
{
    const cmem_region_desc* region = handle->block->span->region;
    if (region->kind == CMEM_REGION_HOST) {
        return 0;
    }
    int imported = (region->handle & BASE_HANDLE_IMPORTED) != 0 ? 1 : 0;
    if (imported && address != nullptr) {
        *address = region->handle & ~BASE_HANDLE_BITS;
    }
    return imported;
}

int cmem_handle_map_range(cmem_handle* handle, cmem_mapping* mapping, uint64_t offset, uint64_t size)
{
    // Cleared first, so a failed mapping can be released or flushed without effect.
    memset(mapping, 0, sizeof(*mapping));
    cmem_block* block = handle->block;
    cmem_heap* heap = heap_of(block);
    cmem_mark_active(heap->context);
    uint64_t usable_start = block->start + block->front_padding;
    uint64_t usable = block->size - block->front_padding - block->back_padding;
    // A range reaching outside the allocation would hand out memory of its
    // neighbours.
    if (offset > usable || (size != ~0ull && size > usable - offset)) {
        return CMEM_MAP_FAILED;
    }
    // A size of all ones means up to the end of the allocation.
    uint64_t n = size == ~0ull ? usable - offset : size;
    cmem_region_desc* desc = block->span->region;
    // Measured from the region's address, not the span's start, because the span may begin a
    // little later after alignment.
    uint64_t r = usable_start + offset - desc->address;
    int result = 0;
    pthread_mutex_lock(&heap->mutex);
    // Same-address GPU memory needs no window; anything else is mapped
    // through one, which is also what releasing the mapping expects.
    if ((heap->allocator.flags & CMEM_FLAG_SAME_ADDRESS) && desc->kind == CMEM_REGION_SAME_ADDRESS) {
        cmem_small_map_record* record = static_cast<cmem_small_map_record*>(malloc(sizeof(cmem_small_map_record)));
        if (record == nullptr) {
            result = GLES_STATUS_NO_MEMORY;
        } else {
            // Marks the region as having one more direct mapping; cmem_map_release() makes the
            // matching call with 0 and frees the record.
            cmem_region_small_map(desc, 1);
            record->desc = desc;
            record->cpu = reinterpret_cast<uint8_t*>(handle->address + offset);
            record->offset = r;
            record->size = n;
            mapping->cpu = record->cpu;
            mapping->size = n;
            mapping->gpu = handle->address + offset;
            mapping->record = record;
        }
    } else {
        cmem_window_view* view = cmem_client_map(heap->data_client, desc, r, n);
        if (view == nullptr) {
            result = GLES_STATUS_NO_MEMORY;
        } else {
            // The window may begin before the requested byte: for r = 0x1234 in a view starting at
            // 0x1000, the pointer moves 0x234 bytes in.
            mapping->cpu = view->cpu + r - view->offset;
            mapping->size = n;
            mapping->gpu = handle->address + offset;
            mapping->record = view;
        }
    }
    pthread_mutex_unlock(&heap->mutex);
    return result;
}

int cmem_handle_map(cmem_handle* handle, cmem_mapping* mapping)
{
    return cmem_handle_map_range(handle, mapping, 0, ~0ull);
}

// The region is reached through the record, not through the handle's owner:
// the handle may have been freed and the region given back first.
void cmem_map_release(cmem_mapping* mapping)
{
    if (mapping == nullptr || mapping->cpu == nullptr || mapping->record == nullptr) {
        return;
    }
    // Both record types must keep the region pointer as their first member, because the kind of
    // record is known only after the region has been read through it.
    cmem_region_desc* desc = *static_cast<cmem_region_desc**>(mapping->record);
    cmem_mark_active(cmem_region_context(desc));
    if (desc->kind == CMEM_REGION_SAME_ADDRESS) {
        cmem_region_small_map(desc, 0);
        free(mapping->record);
    } else {
        cmem_region_unmap(static_cast<cmem_window_view*>(mapping->record));
    }
    // Clearing the mapping turns a repeated release into a no-op.
    memset(mapping, 0, sizeof(*mapping));
}

namespace {

// Shared body of flush and invalidate: sync selects cmem_region_sync(), otherwise
// cmem_region_clean() runs, both over the mapped bytes alone.
void maintain_mapping(cmem_mapping* mapping, bool sync)
{
    if (mapping == nullptr || mapping->record == nullptr) {
        return;   // a zeroed or released mapping has nothing to maintain
    }
    cmem_region_desc* desc = *static_cast<cmem_region_desc**>(mapping->record);
    cmem_mark_active(cmem_region_context(desc));
    cmem_window_view* view = static_cast<cmem_window_view*>(mapping->record);
    // Same-address memory has no window; the region's own view serves.
    cmem_window_view whole = {desc, reinterpret_cast<uint8_t*>(desc->address), 0, desc->reserved};
    if (desc->kind == CMEM_REGION_SAME_ADDRESS) {
        view = &whole;
    }
    if (sync) {
        cmem_region_sync(view, mapping->cpu, mapping->size);
    } else {
        cmem_region_clean(view, mapping->cpu, mapping->size);
    }
}

} // namespace

void cmem_map_flush(cmem_mapping* mapping)
{
    maintain_mapping(mapping, false);
}

void cmem_map_invalidate(cmem_mapping* mapping)
{
    maintain_mapping(mapping, true);
}

void cmem_map_noop(cmem_mapping*)
{
}

// Returns nonzero on success, like cmem_manager_init() but unlike cmem_heap_init(), which returns
// 0. Both heaps use a minimum span of 2^12 bytes.
int cmem_module_init(cctx_context* context)
{
    cmem_context_state* memory = &context->memory;
    __atomic_store_n(&memory->activity, 0, __ATOMIC_RELAXED);
    int ok = cmem_manager_init(context, &memory->manager);
    if (ok) {
        cmem_pool_thread_start(&memory->manager);
        if (cmem_heap_init(&memory->program_heap, context, 12, kProgramHeapFlags) != 0) {
            ok = 0;
        } else if (cmem_heap_init(&memory->default_heap, context, 12, kDefaultHeapFlags) != 0) {
            cmem_heap_term(&memory->program_heap);
            ok = 0;
        }
        // Reached with both heaps absent or already torn down, so just the thread and then the
        // manager remain to be undone.
        if (!ok) {
            cmem_pool_thread_stop(&memory->manager);
            cmem_manager_term(context, &memory->manager);
        }
    }
    // The memory-report thread may already see the context: it reads the
    // module only after an acquire load of the flag finds it set.
    __atomic_store_n(&memory->initialised, ok ? 1U : 0U, __ATOMIC_RELEASE);
    return ok;
}

void cmem_module_term(cctx_context* context)
{
    cmem_context_state* memory = &context->memory;
    // The flag stays clear after a failed setup and after an earlier teardown, so calling this
    // then does nothing.
    if (!__atomic_load_n(&memory->initialised, __ATOMIC_ACQUIRE)) {
        return;
    }
    // The heaps go before the manager because releasing their spans and clients still needs it.
    cmem_heap_term(&memory->default_heap);
    cmem_heap_term(&memory->program_heap);
    cmem_pool_thread_stop(&memory->manager);
    cmem_manager_term(context, &memory->manager);
    __atomic_store_n(&memory->initialised, 0U, __ATOMIC_RELEASE);
}
