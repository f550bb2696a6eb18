// CMEM, the GPU memory module of libzentgl: the memory manager with its
// providers, clients, regions, CPU windows and aliases; the heap with its
// block allocator; the slab, handle-slab and linear allocators.
#ifndef GLES_BASE_CMEM_H
#define GLES_BASE_CMEM_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "gles/base/base_mem_bits.h"
#include "gles/base/cutils.h"
#include "gles/base/cutils_bits.h"

struct cctx_context;

// Results of the mapping and alias operations besides the shared status
// codes: a range that cannot be mapped, and an alias with nothing to alias.
enum {
    CMEM_MAP_FAILED = 2,
    CMEM_ALIAS_EMPTY = 2,
};

// Region kinds: CMEM's own classification of backing memory, each with its
// fixed table of operations (not the kernel's memory kinds).
enum cmem_region_kind : uint32_t {
    CMEM_REGION_HOST = 0,          // host memory from the C allocator
    CMEM_REGION_SAME_ADDRESS = 1,  // GPU memory CPU-mapped at its GPU address when allocated
    CMEM_REGION_PAGED = 2,         // GPU memory CPU-mapped on demand, by page range
    CMEM_REGION_UNUSED = 3,
    CMEM_REGION_WRAPPED = 4,       // an existing GPU allocation wrapped for sub-allocation
    CMEM_REGION_KIND_COUNT = 5,
};

#define CMEM_PROVIDER_HASH_SIZE 65536u
#define CMEM_PROVIDER_BUCKETS 20u
#define CMEM_BIN_COUNT 86u

struct cmem_region_desc {
    uint32_t kind;
    uint64_t address;
    uint64_t reserved;
    uint64_t handle;
};

struct cmem_manager;
struct cmem_region;

struct cmem_provider {
    cmem_manager* manager;
    cutils_list_node list_link;
    cmem_provider* hash_next;
    uint32_t kind;
    uint64_t key;
    uint32_t client_count;
    cutils_list clients;
    cutils_list buckets[CMEM_PROVIDER_BUCKETS];
};

struct cmem_client {
    uint32_t kind;
    uint64_t flags;
    uint8_t alignment;
    cutils_mem_counter* counter;
    cutils_list_node link;
    cmem_provider* provider;
    cctx_context* context;
};

// What allocators see of a CPU window.
struct cmem_window_view {
    cmem_region_desc* desc;
    uint8_t* cpu;
    uint64_t offset;
    uint64_t length;
};

struct cmem_window {
    cutils_list_node region_link;
    cmem_region* region;
    uint32_t refs;
    cutils_list_node idle_link;
    cmem_window_view view;
};

struct cmem_region {
    cmem_client* owner;
    cutils_list_node region_link;
    cutils_list windows;
    uint8_t size_class;
    cmem_provider* provider;
    cutils_list_node bucket_link;
    cutils_list_node reclaim_link;
    uint64_t alias_count;
    uint64_t small_maps;  // live same-address mappings (they have no window)
    uint64_t mapped_end;
    uint64_t used;
    uint64_t committed;
    uint64_t reclaimable;
    cmem_region_desc desc;
};

struct cmem_alias_entry {
    cmem_region_desc* desc;
    uint64_t offset;
    uint64_t size;
};

struct cmem_alias_record {
    cmem_manager* manager;
    uint64_t count;
    cmem_alias_entry* entries;
    cutils_list_node link;
    uint64_t handle;
    uint64_t address;
    // The aliased heaps' flags, OR-ed, with the same-address flag: the
    // kernel's alias record has no field for them, so they stay here.
    uint64_t flags;
};

struct cmem_alias {
    uint64_t address;
    uint64_t size;
    cmem_alias_record* record;
};

struct cmem_provider_request {
    uint32_t kind;
    uint64_t flags;
    uint64_t reserved;
    uint64_t handle;
};

struct cmem_manager {
    cutils_list regions;
    cutils_list aliases;
    cctx_context* context;
    pthread_mutex_t mutex;
    cutils_list reclaimable;
    cutils_list idle_windows;
    cmem_provider* hash[CMEM_PROVIDER_HASH_SIZE];
    cutils_list providers;
    cmem_provider host_provider;
    pthread_t thread;
    sem_t wake;
    uint8_t wake_posted;
    uint8_t thread_running;
    int32_t stop_request;
    uint8_t reclaim_shift;
    uint64_t reclaimable_bytes;
    uint64_t idle_window_bytes;
    uint64_t region_bytes;
    uint64_t window_bytes;
};

// Slab pool of fixed-size items.
struct cmem_slab_page;

struct cmem_slab_entry {
    cmem_slab_entry* next;
    cmem_slab_page* page;
};

struct cmem_slab_pool {
    cutils_list pages;
    cmem_client* index_client;
    cmem_client* data_client;
    uint64_t slack;
    uint64_t offset;
    uint64_t flags;
    uint8_t stride_exponent;
    uint8_t page_exponent;
};

struct cmem_slab_page {
    cutils_list_node link;
    cmem_slab_entry* free_head;
    uint64_t first_item;
    uint32_t used;
    uint32_t capacity;
    cmem_slab_pool* pool;
    cmem_region_desc* data_region;
    cmem_region_desc* index_region;
    cmem_slab_entry entries[1];
};

struct cmem_slab_item_info {
    cmem_slab_pool* pool;
    cmem_region_desc* data_region;
    uint64_t address;
    uint64_t size;
};

// Heap.
struct cmem_span;

struct cmem_block {
    cutils_list_node span_link;
    cutils_list_node bin_link;
    uint64_t start;
    uint64_t size;
    cmem_span* span;
    int32_t bin;  // -1 while allocated
    cmem_slab_entry* record;
    uint64_t front_padding;
    uint64_t back_padding;
};

struct cmem_block_allocator;

struct cmem_span {
    cutils_list_node list_link;
    cutils_list blocks;
    uint64_t start;
    uint64_t size;
    cmem_block_allocator* allocator;
    cmem_region_desc* region;
    cmem_slab_entry* record;
    uint32_t allocated;
};

struct cmem_block_allocator {
    cutils_list spans;
    uint8_t min_span_log2;
    uint64_t flags;
    cmem_slab_pool block_pool;
    cmem_slab_pool span_pool;
    cmem_client* data_client;
    cmem_client* host_client;
    uint64_t min_block_alignment;
    cutils_list bins[CMEM_BIN_COUNT];
};

struct cmem_heap {
    cctx_context* context;
    pthread_mutex_t mutex;
    cmem_block_allocator allocator;
    cmem_client* data_client;
};

struct cmem_handle {
    uint64_t address;
    cmem_block* block;
};

struct cmem_small_map_record {
    cmem_region_desc* desc;
    uint8_t* cpu;
    uint64_t offset;
    uint64_t size;
};

struct cmem_mapping {
    uint8_t* cpu;
    uint64_t size;
    uint64_t gpu;
    void* record;  // cmem_window_view* or cmem_small_map_record*
};

// Slab, handle slab, linear.
struct cmem_slab {
    cctx_context* context;
    pthread_mutex_t mutex;
    cmem_slab_pool pool;
};

struct cmem_handle_slab {
    cctx_context* context;
    pthread_mutex_t mutex;
    cmem_slab_pool pool;
};

struct cmem_slab_handle {
    uint64_t address;
    cmem_slab_entry* entry;
};

struct cmem_linear_core;

struct cmem_linear_block {
    cmem_slab_entry* record;
    cutils_list_node link;
    cmem_linear_core* core;
    cmem_region_desc* region;
    uint64_t used;
};

struct cmem_linear_mark {
    cmem_slab_entry* record;
    cmem_linear_block* block;
    uint64_t start;
    cutils_list_node link;
};

struct cmem_linear_core {
    uint64_t flags;
    uint8_t block_exponent;
    uint8_t line_break;
    cmem_slab_pool mark_pool;
    cmem_slab_pool block_pool;
    cutils_list marks;
    cutils_list current;
    cutils_list spare;
    cmem_client* data_client;
    cmem_client* host_client;
};

struct cmem_linear {
    cctx_context* context;
    pthread_mutex_t mutex;
    cmem_linear_core core;
};

// The memory state of a driver context.
struct cmem_context_state {
    uint32_t activity;
    uint32_t initialised;
    cmem_manager manager;
    cmem_heap program_heap;
    cmem_heap default_heap;
};

// Module row.
int cmem_module_init(cctx_context* context);
void cmem_module_term(cctx_context* context);
void cmem_mark_active(cctx_context* context);

// Manager.
int cmem_manager_init(cctx_context* context, cmem_manager* manager);
void cmem_manager_term(cctx_context* context, cmem_manager* manager);
int cmem_pool_thread_start(cmem_manager* manager);
void cmem_pool_thread_stop(cmem_manager* manager);
void cmem_manager_lock(cmem_manager* manager);
void cmem_manager_unlock(cmem_manager* manager);
cmem_provider* cmem_provider_get(cmem_manager* manager, const cmem_provider_request* request);
cmem_provider* cmem_provider_default(cmem_manager* manager);
cmem_client* cmem_client_create(cmem_provider* provider, cutils_mem_counter* counter, void* owner);
void cmem_client_destroy(cmem_client* client);
int cmem_client_create_host(void* owner, cctx_context* context, cmem_client** out);
cmem_region_desc* cmem_client_alloc_region(cmem_client* client, uint64_t* committed, uint64_t reserved);
void cmem_client_free_region(cmem_client* client, cmem_region_desc* desc);
int cmem_client_commit(cmem_client* client, cmem_region_desc* desc, uint64_t* size);
int cmem_client_query(cmem_client* client, cmem_region_desc* desc, uint64_t* size);
void cmem_trim_regions(cmem_manager* manager, uint64_t bytes);
void cmem_trim_windows(cmem_manager* manager, uint64_t bytes);
cmem_region* cmem_region_of(const cmem_region_desc* desc);
// Whether CPU writes to a region need a kernel sync, or a data-cache clean,
// before the GPU reads them: never for host regions, and for GPU regions
// unless the kernel layer marked the memory as not needing it.  Every sync
// and clean decision of CMEM goes through these two.
bool cmem_region_needs_sync(const cmem_region_desc* desc);
bool cmem_region_needs_clean(const cmem_region_desc* desc);
uint32_t cmem_idle_counter(void);
void cmem_reclaim_check(cmem_manager* manager, uint32_t activity);
// The channel counter a flag word selects (none for 15).
cutils_mem_counter* cmem_channel_counter(cctx_context* context, uint64_t flags);
int cmem_align_up_offset(uint64_t* x, uint64_t alignment, uint64_t offset);

// Windows and aliases.
cmem_window_view* cmem_client_map(cmem_client* client, cmem_region_desc* desc, uint64_t offset, uint64_t length);
void cmem_client_unmap(cmem_client* client, cmem_window_view* view);
void cmem_client_clean(cmem_client* client, cmem_window_view* view, const void* cpu, uint64_t length);
void cmem_client_sync(cmem_client* client, cmem_window_view* view, const void* cpu, uint64_t length);
// The same through the region's provider, for mappings that may outlive the
// region's owner: a mapping released after its handle was freed.
void cmem_region_clean(cmem_window_view* view, const void* cpu, uint64_t length);
void cmem_region_sync(cmem_window_view* view, const void* cpu, uint64_t length);
void cmem_region_unmap(cmem_window_view* view);
void cmem_region_small_map(cmem_region_desc* desc, int add);
cctx_context* cmem_region_context(const cmem_region_desc* desc);
int cmem_alias_create(cmem_alias* out, const cmem_handle* handles, uint32_t count);
void cmem_alias_destroy(cmem_alias* alias);

// Heap.
uint32_t cmem_bin_of(uint64_t size);
int cmem_heap_init(cmem_heap* heap, cctx_context* context, uint8_t min_span_log2, uint64_t flags);
int cmem_heap_init_imported(cmem_heap* heap, cctx_context* context, uint64_t address_word, uint64_t pages);
void cmem_heap_term(cmem_heap* heap);
int cmem_heap_alloc(cmem_heap* heap, cmem_handle* handle, uint64_t size, uint32_t alignment_log2);
int cmem_heap_alloc_at(cmem_heap* heap, cmem_handle* handle, uint64_t offset, uint64_t size);
void cmem_handle_free(cmem_handle* handle);
uint64_t cmem_handle_size(const cmem_handle* handle);
uint64_t cmem_handle_heap_flags(const cmem_handle* handle);
int cmem_handle_external_address(const cmem_handle* handle, uint64_t* address);
int cmem_handle_map(cmem_handle* handle, cmem_mapping* mapping);
int cmem_handle_map_range(cmem_handle* handle, cmem_mapping* mapping, uint64_t offset, uint64_t size);
void cmem_map_release(cmem_mapping* mapping);
void cmem_map_flush(cmem_mapping* mapping);
void cmem_map_invalidate(cmem_mapping* mapping);
void cmem_map_noop(cmem_mapping* mapping);

// Slab pool and the small-object allocators.
void cmem_slab_pool_init(cmem_slab_pool* pool, cmem_client* index_client, cmem_client* data_client, uint64_t flags,
                         uint64_t item_size, uint64_t offset);
cmem_slab_entry* cmem_slab_pool_alloc(cmem_slab_pool* pool, uint64_t* address);
void cmem_slab_pool_free(cmem_slab_pool* pool, cmem_slab_entry* entry);
void cmem_slab_pool_reset(cmem_slab_pool* pool);
void cmem_slab_pool_term(cmem_slab_pool* pool);

int cmem_slab_init(cmem_slab* slab, cctx_context* context, uint64_t item_size, uint64_t flags);
void* cmem_slab_alloc(cmem_slab* slab);
void cmem_slab_free(void* pointer);
void cmem_slab_term(cmem_slab* slab);

int cmem_handle_slab_init(cmem_handle_slab* slab, cctx_context* context, uint64_t item_size, uint64_t flags);
int cmem_handle_slab_alloc(cmem_handle_slab* slab, cmem_slab_handle* handle);
void cmem_handle_slab_free(cmem_slab_handle* handle);
void cmem_handle_slab_reset(cmem_handle_slab* slab);
void cmem_handle_slab_term(cmem_handle_slab* slab);
void cmem_handle_cache_clean(cmem_slab_handle* handle, const void* cpu, uint64_t size);
void cmem_handle_sync_range(cmem_slab_handle* handle, const void* cpu, uint64_t size);

int cmem_linear_init(cmem_linear* linear, cctx_context* context, uint8_t block_exponent, uint64_t flags);
void* cmem_linear_alloc(cmem_linear* linear, uint64_t size);
cmem_linear_mark* cmem_linear_alloc_block(cmem_linear* linear);
void cmem_linear_free(cmem_linear_mark* mark);
void cmem_linear_reset(cmem_linear* linear);
void cmem_linear_term(cmem_linear* linear);
void cmem_chunk_sync_ranges(cmem_linear_mark* start, cmem_linear_mark* end);

#endif
