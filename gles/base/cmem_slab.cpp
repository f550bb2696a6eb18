/*
 * Sub-allocators over client memory regions, in layers. The slab pool cuts pages into equal
 * power-of-two items and keeps each page's bookkeeping in a separate index region, so it never
 * touches item memory itself. Two locked wrappers use it: one hides the entry pointer in front of
 * the item, the other returns it in a handle. The linear allocator bumps an offset through a list
 * of blocks, draws its block and mark records from two such pools, and gives blocks back as marks
 * are freed from the oldest on. The pool functions take no lock; the wrappers' allocate, free and
 * reset calls do.
 */
#include <stddef.h>
#include <string.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

// The entries array sits inside the page, so pointer subtraction gives the slot number that
// cmem_slab_pool_alloc scales into an item address.
uint32_t entry_index(const cmem_slab_entry* entry)
{
    return static_cast<uint32_t>(entry - entry->page->entries);
}

// Makes every entry of the page free, whatever was handed out before. Each entry links to the one
// below it and the head is the top one, so with a capacity of 64 the items come out as 63, 62 and
// so on down to 0. Both fields of each entry are written, so the array needs no clearing
// beforehand.
void chain_free_entries(cmem_slab_page* page)
{
    for (uint32_t i = 0; i < page->capacity; ++i) {
        page->entries[i].page = page;
        page->entries[i].next = i > 0 ? &page->entries[i - 1] : nullptr;
    }
    page->free_head = page->capacity > 0 ? &page->entries[page->capacity - 1] : nullptr;
    page->used = 0;
}

// The page header lives inside its own index region, so the page must be unlinked first and must
// not be read after the second free.
void page_release(cmem_slab_pool* pool, cmem_slab_page* page)
{
    cutils_list_remove(&pool->pages, &page->link);
    cmem_region_desc* index_region = page->index_region;
    cmem_client_free_region(pool->data_client, page->data_region);
    cmem_client_free_region(pool->index_client, index_region);
}

// Adds one page at the front of the list and returns it, or null with everything taken so far
// given back. A returned page has at least one free entry, which cmem_slab_pool_alloc relies on
// when it takes free_head unchecked.
cmem_slab_page* page_add(cmem_slab_pool* pool)
{
    uint64_t size = 1ull << pool->page_exponent;
    uint64_t committed = size;
    cmem_region_desc* data = cmem_client_alloc_region(pool->data_client, &committed, size);
    if (data == nullptr) {
        return nullptr;
    }
    uint64_t stride = 1ull << pool->stride_exponent;
    uint64_t first = data->address;
    if (cmem_align_up_offset(&first, stride, pool->offset) != 0) {
        cmem_client_free_region(pool->data_client, data);
        return nullptr;
    }
    // The count comes from what the region really reserved, less the bytes skipped to reach the
    // first item, so it can differ from page size divided by stride.
    uint64_t end = data->address + data->reserved;
    uint64_t capacity = first < end ? (end - first) / stride : 0;
    // Capacity is stored in 32 bits, and a page without room for a single item would be useless to
    // the caller; both cases hand the region back.
    if (capacity > 0xffffffffull || capacity == 0) {
        cmem_client_free_region(pool->data_client, data);
        return nullptr;
    }
    // An entry is two pointers, 16 bytes on a 64-bit target, and the 4 extra units leave 64 bytes
    // for the page fields in front of the array. 64 items thus need 16 * 68 = 1088 bytes.
    uint64_t index_bytes = 16 * (capacity + 4);
    uint64_t index_committed = index_bytes;
    cmem_region_desc* index = cmem_client_alloc_region(pool->index_client, &index_committed, index_bytes);
    if (index == nullptr) {
        cmem_client_free_region(pool->data_client, data);
        return nullptr;
    }
    cmem_slab_page* page = reinterpret_cast<cmem_slab_page*>(index->address);
    // Only the header is cleared; chain_free_entries fills in the entries, using the capacity set
    // below.
    memset(page, 0, offsetof(cmem_slab_page, entries));
    page->first_item = first;
    page->capacity = static_cast<uint32_t>(capacity);
    page->pool = pool;
    page->data_region = data;
    page->index_region = index;
    chain_free_entries(page);
    cutils_list_push_front(&pool->pages, &page->link);
    return page;
}

// The host-memory client and the data client on the default provider that
// a slab or a linear allocator owns; neither when one cannot be had.
int CreateClients(void* owner, cctx_context* context, uint64_t flags, cmem_client** host, cmem_client** data)
{
    if (cmem_client_create_host(owner, context, host) != 0) {
        return GLES_STATUS_FAILED;
    }
    *data = cmem_client_create(cmem_provider_default(&context->memory.manager), cmem_channel_counter(context, flags),
                               owner);
    if (*data == nullptr) {
        cmem_client_destroy(*host);
        *host = nullptr;
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

// Ends a slab's mutex and pool, then the two clients the pool drew from.
void TermLockedPool(pthread_mutex_t* mutex, cmem_slab_pool* pool)
{
    // The client pointers are read out first, and the clients are destroyed last because
    // cmem_slab_pool_term still frees every page's regions through them.
    pthread_mutex_destroy(mutex);
    cmem_client* data = pool->data_client;
    cmem_client* host = pool->index_client;
    cmem_slab_pool_term(pool);
    cmem_client_destroy(data);
    cmem_client_destroy(host);
}

} // namespace

// The pool borrows both clients and does not destroy them; they must outlive it. Pages store the
// pool's address, so the pool must stay where it is once it has handed out items.
void cmem_slab_pool_init(cmem_slab_pool* pool, cmem_client* index_client, cmem_client* data_client, uint64_t flags,
                         uint64_t item_size, uint64_t offset)
{
    pool->pages = {nullptr, nullptr};
    pool->index_client = index_client;
    pool->data_client = data_client;
    pool->flags = flags;
    pool->offset = offset;
    // Items are spaced by the item size rounded up to a power of two, and no closer than the data
    // client's alignment, which is also an exponent. For 100 bytes and an alignment of 6, the
    // stride exponent is 7 (128 bytes) and the slack 28.
    uint8_t stride = static_cast<uint8_t>(Utils::Pow2U64CeilLog2(item_size));
    if (stride < data_client->alignment) {
        stride = data_client->alignment;
    }
    pool->stride_exponent = stride;
    // A page holds about 64 items but is never smaller than 4096 bytes: stride exponent 7 gives
    // 2^13 = 8192, while 4 gives 2^12.
    pool->page_exponent = static_cast<uint8_t>(stride + 6 > 12 ? stride + 6 : 12);
    pool->slack = (1ull << stride) - item_size;
}

// Looks at the first page only. That is enough because full pages go to the back and a page that
// gets an entry back goes to the front, so a full first page means that all are full and a new one
// is needed. Returns null when no page can be added.
cmem_slab_entry* cmem_slab_pool_alloc(cmem_slab_pool* pool, uint64_t* address)
{
    cmem_slab_page* page = pool->pages.first != nullptr ? CONTAINER_OF(pool->pages.first, cmem_slab_page, link)
                                                        : nullptr;
    if (page == nullptr || page->free_head == nullptr) {
        page = page_add(pool);
        if (page == nullptr) {
            return nullptr;
        }
    }
    cmem_slab_entry* entry = page->free_head;
    page->free_head = entry->next;
    entry->next = nullptr;
    page->used++;
    // With a first item at 0x1000, a stride of 64 and slot 63, the address is 0x1000 + 63 * 64 =
    // 0x1fc0.
    if (address != nullptr) {
        *address = page->first_item + static_cast<uint64_t>(entry_index(entry)) * (1ull << pool->stride_exponent);
    }
    // The page has just become full; moving it behind the others keeps pages with free entries in
    // front. If it is already last, the order is right.
    if (page->free_head == nullptr && pool->pages.last != &page->link) {
        cutils_list_remove(&pool->pages, &page->link);
        cutils_list_push_back(&pool->pages, &page->link);
    }
    return entry;
}

// Puts the entry at the head of its page's chain, so it is the next one handed out from that page.
// Null is ignored, but an entry must not be freed twice, since the used count would drop too far.
void cmem_slab_pool_free(cmem_slab_pool* pool, cmem_slab_entry* entry)
{
    if (entry == nullptr) {
        return;
    }
    cmem_slab_page* page = entry->page;
    page->used--;
    // Without the retain flag an empty page goes back to the clients at once. The entry lives in
    // that page's index region, so nothing may touch it afterwards.
    if (page->used == 0 && (pool->flags & CMEM_FLAG_RETAIN) == 0) {
        page_release(pool, page);
        return;
    }
    entry->next = page->free_head;
    page->free_head = entry;
    // This page now has a free entry, so it must come before any full page for the first-page test
    // in cmem_slab_pool_alloc to hold.
    cutils_list_remove(&pool->pages, &page->link);
    cutils_list_push_front(&pool->pages, &page->link);
}

// Frees all items at once; entries still held by callers become invalid either way. With the
// retain flag the pages stay and are chained afresh, otherwise they are released.
void cmem_slab_pool_reset(cmem_slab_pool* pool)
{
    if ((pool->flags & CMEM_FLAG_RETAIN) == 0) {
        cmem_slab_pool_term(pool);
        return;
    }
    for (cutils_list_node* node = pool->pages.first; node != nullptr; node = node->next) {
        chain_free_entries(CONTAINER_OF(node, cmem_slab_page, link));
    }
}

void cmem_slab_pool_term(cmem_slab_pool* pool)
{
    while (pool->pages.first != nullptr) {
        page_release(pool, CONTAINER_OF(pool->pages.first, cmem_slab_page, link));
    }
}

// ---- slab ---------------------------------------------------------------------

int cmem_slab_init(cmem_slab* slab, cctx_context* context, uint64_t item_size, uint64_t flags)
{
    cmem_client* host = nullptr;
    cmem_client* data = nullptr;
    if (CreateClients(slab, context, flags, &host, &data) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    // Each item grows by 8 bytes for the entry pointer that cmem_slab_alloc stores in front of it.
    // A 24-byte request becomes 32 and still fits a 32-byte stride if the client's alignment
    // allows it.
    cmem_slab_pool_init(&slab->pool, host, data, flags, item_size + 8, 8);
    if (pthread_mutex_init(&slab->mutex, nullptr) != 0) {
        cmem_slab_pool_term(&slab->pool);
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    slab->context = context;
    return 0;
}

// Returns the address just past the 8-byte header, or null when the pool cannot supply an item.
void* cmem_slab_alloc(cmem_slab* slab)
{
    cmem_mark_active(slab->context);
    pthread_mutex_lock(&slab->mutex);
    uint64_t address = 0;
    cmem_slab_entry* entry = cmem_slab_pool_alloc(&slab->pool, &address);
    pthread_mutex_unlock(&slab->mutex);
    if (entry == nullptr) {
        return nullptr;
    }
    // The header can be written after unlocking because the item already belongs to this caller
    // alone.
    memcpy(reinterpret_cast<void*>(address), &entry, sizeof(entry));
    return reinterpret_cast<void*>(address + 8);
}

// Needs no slab argument: the 8 bytes before the pointer give the entry, which leads to its page,
// the page's pool and the slab around that pool. The pointer must therefore come from
// cmem_slab_alloc, and a caller that writes in front of its item breaks the lookup.
void cmem_slab_free(void* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    cmem_slab_entry* entry;
    memcpy(&entry, static_cast<uint8_t*>(pointer) - 8, sizeof(entry));
    cmem_slab_pool* pool = entry->page->pool;
    cmem_slab* slab = CONTAINER_OF(pool, cmem_slab, pool);
    cmem_mark_active(slab->context);
    pthread_mutex_lock(&slab->mutex);
    cmem_slab_pool_free(pool, entry);
    pthread_mutex_unlock(&slab->mutex);
}

void cmem_slab_term(cmem_slab* slab)
{
    TermLockedPool(&slab->mutex, &slab->pool);
}

// ---- handle slab ------------------------------------------------------------

int cmem_handle_slab_init(cmem_handle_slab* slab, cctx_context* context, uint64_t item_size, uint64_t flags)
{
    cmem_manager* m = &context->memory.manager;
    cmem_client* host = nullptr;
    if (cmem_client_create_host(slab, context, &host) != 0) {
        return GLES_STATUS_FAILED;
    }
    // The same-address flag is added to the provider request only; the pool keeps the caller's
    // flags, which the cache functions below test.
    cmem_provider_request request = {1, flags | CMEM_FLAG_SAME_ADDRESS, 0, 0};
    cmem_provider* provider = cmem_provider_get(m, &request);
    cmem_client* data =
        provider != nullptr ? cmem_client_create(provider, cmem_channel_counter(context, flags), slab) : nullptr;
    if (data == nullptr) {
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    // The item carries no header here, so the size is passed unchanged with an offset of 0; the
    // entry travels in the caller's handle instead.
    cmem_slab_pool_init(&slab->pool, host, data, flags, item_size, 0);
    if (pthread_mutex_init(&slab->mutex, nullptr) != 0) {
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    slab->context = context;
    return 0;
}

// On failure the handle is zeroed, so passing it to cmem_handle_slab_free later does nothing.
int cmem_handle_slab_alloc(cmem_handle_slab* slab, cmem_slab_handle* handle)
{
    cmem_mark_active(slab->context);
    pthread_mutex_lock(&slab->mutex);
    uint64_t address = 0;
    cmem_slab_entry* entry = cmem_slab_pool_alloc(&slab->pool, &address);
    pthread_mutex_unlock(&slab->mutex);
    if (entry == nullptr) {
        handle->address = 0;
        handle->entry = nullptr;
        return GLES_STATUS_GPU_MEMORY;
    }
    handle->address = address;
    handle->entry = entry;
    return 0;
}

void cmem_handle_slab_free(cmem_slab_handle* handle)
{
    if (handle == nullptr || handle->entry == nullptr) {
        return;
    }
    cmem_slab_pool* pool = handle->entry->page->pool;
    cmem_handle_slab* slab = CONTAINER_OF(pool, cmem_handle_slab, pool);
    cmem_mark_active(slab->context);
    pthread_mutex_lock(&slab->mutex);
    cmem_slab_pool_free(pool, handle->entry);
    pthread_mutex_unlock(&slab->mutex);
    // Clearing the entry makes a second free through the same handle a no-op. The address keeps
    // its old value, so test the entry to see whether the handle is live. Copies of the handle are
    // not updated.
    handle->entry = nullptr;
}

// Handles given out before this call keep their entry pointers, which no longer stand for an
// allocation; they must not be freed or synced afterwards.
void cmem_handle_slab_reset(cmem_handle_slab* slab)
{
    cmem_mark_active(slab->context);
    pthread_mutex_lock(&slab->mutex);
    cmem_slab_pool_reset(&slab->pool);
    pthread_mutex_unlock(&slab->mutex);
}

void cmem_handle_slab_term(cmem_handle_slab* slab)
{
    TermLockedPool(&slab->mutex, &slab->pool);
}

// The handle must hold a live entry, since its page is read before the size is tested. The clean
// is skipped for an empty range, for memory without the CPU-cached flag, and when the region
// reports no need.
void cmem_handle_cache_clean(cmem_slab_handle* handle, const void* cpu, uint64_t size)
{
    cmem_slab_pool* pool = handle->entry->page->pool;
    cmem_handle_slab* slab = CONTAINER_OF(pool, cmem_handle_slab, pool);
    cmem_mark_active(slab->context);
    if (size == 0 || (pool->flags & CMEM_FLAG_CPU_CACHED) == 0 ||
        !cmem_region_needs_clean(handle->entry->page->data_region)) {
        return;
    }
    base_cache_clean(cpu, size);
}

// Same conditions as cmem_handle_cache_clean, but it asks the region about syncing and passes the
// region's handle on with the range.
void cmem_handle_sync_range(cmem_slab_handle* handle, const void* cpu, uint64_t size)
{
    cmem_slab_pool* pool = handle->entry->page->pool;
    cmem_handle_slab* slab = CONTAINER_OF(pool, cmem_handle_slab, pool);
    cmem_mark_active(slab->context);
    const cmem_region_desc* region = handle->entry->page->data_region;
    if (size == 0 || (pool->flags & CMEM_FLAG_CPU_CACHED) == 0 || !cmem_region_needs_sync(region)) {
        return;
    }
    base_mem_sync(slab->context, region->handle, cpu, size);
}

// ---- linear -------------------------------------------------------------------

namespace {

cmem_linear* linear_of(cmem_linear_core* core)
{
    return CONTAINER_OF(core, cmem_linear, core);
}

cmem_linear_block* block_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, cmem_linear_block, link);
}

// Places n bytes aligned to 2^b in a block; 0 when it does not fit.
uint64_t place(cmem_linear_core* core, cmem_linear_block* block, uint64_t n, uint32_t b)
{
    uint64_t u = block->used;
    if (core->line_break) {
        uint64_t line = 1ull << core->data_client->alignment;
        u = Utils::Pow2U64RoundUp(u, line);
    }
    // Rejecting a full block and an oversized n here keeps the sum for the end offset below from
    // wrapping around.
    if (u >= block->region->reserved || n > block->region->reserved) {
        return 0;
    }
    uint64_t x = block->region->address + u;
    if (cmem_align_up_offset(&x, 1ull << b, 0) != 0) {
        return 0;
    }
    uint64_t end = x - block->region->address + n;
    if (end > block->region->reserved) {
        return 0;
    }
    block->used = end;
    core->line_break = 0;
    return x;
}

// The region goes first, because the block structure that names it lives in the pool record freed
// next.
void block_give_back(cmem_linear_core* core, cmem_linear_block* block)
{
    cmem_client_free_region(core->data_client, block->region);
    cmem_slab_pool_free(&core->block_pool, block->record);
}

// Takes a block out of the current list. With the retain flag it is emptied and kept as spare, so
// every spare block has a used count of 0; cmem_linear_alloc_block depends on that.
void retire(cmem_linear_core* core, cmem_linear_block* block)
{
    cutils_list_remove(&core->current, &block->link);
    if (core->flags & CMEM_FLAG_RETAIN) {
        block->used = 0;
        cutils_list_push_front(&core->spare, &block->link);
    } else {
        block_give_back(core, block);
    }
}

// The block structure itself is an item of block_pool, while its region comes from the data
// client. The new block goes to the front, which keeps the current list ordered newest first.
cmem_linear_block* new_block(cmem_linear_core* core, uint64_t size)
{
    uint64_t committed = size;
    cmem_region_desc* region = cmem_client_alloc_region(core->data_client, &committed, size);
    if (region == nullptr) {
        return nullptr;
    }
    uint64_t address = 0;
    cmem_slab_entry* record = cmem_slab_pool_alloc(&core->block_pool, &address);
    if (record == nullptr) {
        cmem_client_free_region(core->data_client, region);
        return nullptr;
    }
    cmem_linear_block* block = reinterpret_cast<cmem_linear_block*>(address);
    memset(block, 0, sizeof(*block));
    block->record = record;
    block->core = core;
    block->region = region;
    cutils_list_push_front(&core->current, &block->link);
    return block;
}

// Tries the newest block, then the spare ones, then a new one. Once another block takes the front,
// the room left in the earlier one is not used again until it has been retired. The caller holds
// the mutex.
void* core_alloc(cmem_linear_core* core, uint64_t n, uint32_t b)
{
    if (core->current.first != nullptr) {
        uint64_t x = place(core, block_of(core->current.first), n, b);
        if (x != 0) {
            return reinterpret_cast<void*>(x);
        }
    }
    for (cutils_list_node* node = core->spare.first; node != nullptr; node = node->next) {
        cmem_linear_block* block = block_of(node);
        uint64_t x = place(core, block, n, b);
        if (x != 0) {
            // The node changes lists here, so the loop must end at once; its next pointer no
            // longer leads through the spare list.
            cutils_list_remove(&core->spare, node);
            cutils_list_push_front(&core->current, node);
            return reinterpret_cast<void*>(x);
        }
    }
    // Keeps the padding sum and the rounding to a power of two below within 64 bits.
    if (n > (1ull << 62)) {
        return nullptr;
    }
    // Allows for the worst alignment padding. For n = 5000 and b = 3 the need is 5007, so a block
    // exponent of 12 grows to 13, or 8192 bytes. The larger exponent stays in force for later
    // blocks.
    uint64_t need = n + (1ull << b) - 1;
    if ((1ull << core->block_exponent) < need) {
        core->block_exponent = static_cast<uint8_t>(Utils::Pow2U64CeilLog2(need));
    }
    cmem_linear_block* block = new_block(core, 1ull << core->block_exponent);
    if (block == nullptr) {
        return nullptr;
    }
    uint64_t x = place(core, block, n, b);
    if (x == 0) {
        cutils_list_remove(&core->current, &block->link);
        block_give_back(core, block);
        return nullptr;
    }
    return reinterpret_cast<void*>(x);
}

} // namespace

int cmem_linear_init(cmem_linear* linear, cctx_context* context, uint8_t block_exponent, uint64_t flags)
{
    cmem_client* host = nullptr;
    cmem_client* data = nullptr;
    if (CreateClients(linear, context, flags, &host, &data) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    cmem_linear_core* core = &linear->core;
    core->flags = flags;
    core->block_exponent = block_exponent;
    core->line_break = 0;
    // Marks and block records both live in host memory, so the host client serves as index and
    // data client alike. Only the retain flag is passed on.
    cmem_slab_pool_init(&core->mark_pool, host, host, flags & CMEM_FLAG_RETAIN, sizeof(cmem_linear_mark), 0);
    cmem_slab_pool_init(&core->block_pool, host, host, flags & CMEM_FLAG_RETAIN, sizeof(cmem_linear_block), 0);
    core->marks = {nullptr, nullptr};
    core->current = {nullptr, nullptr};
    core->spare = {nullptr, nullptr};
    core->data_client = data;
    core->host_client = host;
    if (pthread_mutex_init(&linear->mutex, nullptr) != 0) {
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    linear->context = context;
    return 0;
}

void* cmem_linear_alloc(cmem_linear* linear, uint64_t size)
{
    cmem_mark_active(linear->context);
    pthread_mutex_lock(&linear->mutex);
    // An exponent of 3 gives every allocation 8-byte alignment.
    void* result = core_alloc(&linear->core, size, 3);
    pthread_mutex_unlock(&linear->mutex);
    return result;
}

// Records the current position as a mark; allocations made after it belong to it until the next
// mark. Every mark gets a block from the current list, even if nothing has been allocated yet,
// because cmem_linear_free finds the allocator through that block.
cmem_linear_mark* cmem_linear_alloc_block(cmem_linear* linear)
{
    cmem_mark_active(linear->context);
    cmem_linear_core* core = &linear->core;
    pthread_mutex_lock(&linear->mutex);
    uint64_t address = 0;
    cmem_slab_entry* record = cmem_slab_pool_alloc(&core->mark_pool, &address);
    if (record == nullptr) {
        pthread_mutex_unlock(&linear->mutex);
        return nullptr;
    }
    cmem_linear_mark* mark = reinterpret_cast<cmem_linear_mark*>(address);
    memset(mark, 0, sizeof(*mark));
    mark->record = record;
    if (core->current.first != nullptr) {
        mark->block = block_of(core->current.first);
        mark->start = mark->block->used;
    } else if (core->spare.first != nullptr) {
        cutils_list_node* node = core->spare.first;
        cutils_list_remove(&core->spare, node);
        cutils_list_push_front(&core->current, node);
        mark->block = block_of(node);
        mark->start = 0;
    } else {
        mark->block = new_block(core, 1ull << core->block_exponent);
        if (mark->block == nullptr) {
            cmem_slab_pool_free(&core->mark_pool, record);
            pthread_mutex_unlock(&linear->mutex);
            return nullptr;
        }
        mark->start = 0;
    }
    // Makes the next successful allocation start on a fresh 2^alignment boundary, so data before
    // and after the mark never share a line. The mark keeps the unrounded offset.
    core->line_break = 1;
    cutils_list_push_front(&core->marks, &mark->link);
    pthread_mutex_unlock(&linear->mutex);
    return mark;
}

// Marks may be freed in any order, but memory is released only with the oldest. Take blocks A, B
// and C, oldest first, with marks in A and C: freeing A's mark retires A and B. Freeing C's mark
// first retires nothing, and A's mark then takes all three.
void cmem_linear_free(cmem_linear_mark* mark)
{
    if (mark == nullptr) {
        return;
    }
    // Fetched before any block is retired, since that may free the block this mark points to.
    cmem_linear_core* core = mark->block->core;
    cmem_linear* linear = linear_of(core);
    cmem_mark_active(linear->context);
    pthread_mutex_lock(&linear->mutex);
    if (core->marks.last == &mark->link) {
        // The oldest mark: retire the blocks older than the next mark's block.
        cmem_linear_block* keep = nullptr;
        // Marks are listed newest first, so the previous link is the next newer mark. With no
        // other mark left, keep stays null and every current block is retired.
        if (mark->link.prev != nullptr) {
            keep = CONTAINER_OF(mark->link.prev, cmem_linear_mark, link)->block;
        }
        while (core->current.last != nullptr) {
            cmem_linear_block* oldest = block_of(core->current.last);
            if (oldest == keep) {
                break;
            }
            retire(core, oldest);
        }
    }
    cutils_list_remove(&core->marks, &mark->link);
    cmem_slab_pool_free(&core->mark_pool, mark->record);
    pthread_mutex_unlock(&linear->mutex);
}

// Drops all blocks and marks at once; pointers and marks from before are invalid. The block pool
// is not reset, because with the retain flag the spare blocks still have their records in it.
void cmem_linear_reset(cmem_linear* linear)
{
    cmem_mark_active(linear->context);
    cmem_linear_core* core = &linear->core;
    pthread_mutex_lock(&linear->mutex);
    while (core->current.first != nullptr) {
        retire(core, block_of(core->current.last));
    }
    cmem_slab_pool_reset(&core->mark_pool);
    core->marks = {nullptr, nullptr};
    pthread_mutex_unlock(&linear->mutex);
}

// Takes no lock, so all other use must have ended. The order matters: blocks and marks go back
// first, then the pools that hold their records, then the clients behind those pools.
void cmem_linear_term(cmem_linear* linear)
{
    cmem_linear_core* core = &linear->core;
    while (core->marks.first != nullptr) {
        cmem_linear_mark* mark = CONTAINER_OF(core->marks.first, cmem_linear_mark, link);
        cutils_list_remove(&core->marks, &mark->link);
        cmem_slab_pool_free(&core->mark_pool, mark->record);
    }
    while (core->current.first != nullptr) {
        cmem_linear_block* block = block_of(core->current.first);
        cutils_list_remove(&core->current, &block->link);
        block_give_back(core, block);
    }
    while (core->spare.first != nullptr) {
        cmem_linear_block* block = block_of(core->spare.first);
        cutils_list_remove(&core->spare, &block->link);
        block_give_back(core, block);
    }
    cmem_slab_pool_term(&core->mark_pool);
    cmem_slab_pool_term(&core->block_pool);
    cmem_client_destroy(core->data_client);
    cmem_client_destroy(core->host_client);
    pthread_mutex_destroy(&linear->mutex);
}

// Syncs what was allocated between two live marks, with start the older one. Say start is at 100
// with an alignment of 6, its block is filled to 4000, and end is at 256 in the next block: the
// ranges are 128 to 4000 and 0 to 256.
void cmem_chunk_sync_ranges(cmem_linear_mark* start, cmem_linear_mark* end)
{
    cmem_linear_core* core = start->block->core;
    cmem_linear* linear = linear_of(core);
    cmem_mark_active(linear->context);
    if ((core->flags & CMEM_FLAG_CPU_CACHED) == 0) {
        return;
    }
    // Blocks run newest first in the current list: walk from the start
    // mark's block toward the head.
    for (cutils_list_node* node = &start->block->link; node != nullptr; node = node->prev) {
        cmem_linear_block* block = block_of(node);
        uint64_t from = 0;
        if (block == start->block) {
            uint64_t line = 1ull << core->data_client->alignment;
            // Rounds up as place does after a mark, so the line shared with older data is left
            // out. If nothing was allocated after the mark, the start passes the end and the range
            // is skipped.
            from = Utils::Pow2U64RoundUp(start->start, line);
        }
        uint64_t to = block == end->block ? end->start : block->used;
        if (to > from && cmem_region_needs_sync(block->region)) {
            base_mem_sync(linear->context, block->region->handle,
                          reinterpret_cast<void*>(block->region->address + from), to - from);
        }
        if (block == end->block) {
            break;
        }
    }
}
