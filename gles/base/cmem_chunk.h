// Chunk lists: the arena frame building writes its command and data
// records into.  Memory comes in chunks of at least 2^(minimum exponent)
// bytes, handed out whole or by bump allocation inside the newest chunk;
// chunks are grouped in sets that are released together, and with
// CMEM_FLAG_RETAIN released chunks are cached and reused, stale ones being
// given back after 180 set changes.  The plain flavour keeps its chunks in
// host memory, the flagged flavour in same-address GPU memory.
//
// Block lists: growable same-address GPU buffers, each its own region,
// reserved in full and committed in part.
#ifndef GLES_BASE_CMEM_CHUNK_H
#define GLES_BASE_CMEM_CHUNK_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"

struct cmem_chunk_pool;

struct cmem_chunk {
    cutils_list_node set_link;  // in its set, or in the pool's cache
    uint64_t used;
    uint32_t epoch_stamp;
    cmem_slab_entry* record;
    cmem_region_desc* region;
    cmem_chunk_pool* pool;
};

struct cmem_chunk_set {
    cutils_list chunks;  // newest first
    uint64_t total;
    cutils_list_node retired_link;
    cmem_chunk_pool* pool;
    cmem_slab_entry* record;  // none for the pool's embedded set
};

struct cmem_chunk_pool {
    cmem_chunk_set* current;
    cmem_chunk* clean_chunk;
    uint64_t clean_offset;
    cmem_chunk_set first_set;
    pthread_mutex_t set_mutex;
    uint32_t epoch;
    cutils_list cached;  // most recently released first
    cmem_client* data_client;
    uint64_t flags;
    uint32_t min_exponent;
    pthread_mutex_t record_mutex;
    cmem_slab_pool record_pool;
    cutils_list retired;  // newest first
    cmem_client* host_client;
};

struct cmem_chunk_list {
    cctx_context* context;
    cmem_chunk_pool pool;
};

int cmem_chunk_list_init(cmem_chunk_list* list, cctx_context* context, uint32_t min_exponent, uint64_t flags,
                         cmem_chunk_set** current);
int cmem_chunk_list_init_flagged(cmem_chunk_list* list, cctx_context* context, uint32_t min_exponent,
                                 uint64_t flags, cmem_chunk_set** current);
void cmem_chunk_list_term(cmem_chunk_list* list);
void cmem_chunk_list_term2(cmem_chunk_list* list);
void cmem_chunk_list_reset(cmem_chunk_list* list, cmem_chunk_set** current);
void cmem_chunk_list_reset2(cmem_chunk_list* list, cmem_chunk_set** current);
cmem_chunk_set* cmem_chunk_list_new_chunk(cmem_chunk_list* list);
cmem_chunk_set* cmem_chunk_list_new_chunk2(cmem_chunk_list* list);
void cmem_chunk_release(cmem_chunk_set* set);
void cmem_chunk_release2(cmem_chunk_set* set);

cmem_chunk* cmem_pool_chunk_alloc(cmem_chunk_pool* pool, uint64_t size, uint32_t alignment_exponent);
void* cmem_chunk_bump_alloc(cmem_chunk_list* list, uint64_t size);
uint64_t cmem_chunk_list_used_size(const cmem_chunk_set* set);
void cmem_chunk_list_cache_clean(cmem_chunk_set* set);
void cmem_chunk_list_cache_clean_chunks(cmem_chunk_set* set);
void cmem_chunk_list_cache_clean_range(cmem_chunk_set* set, const void* pointer, uint64_t size);

// Block lists.
struct cmem_block_list {
    cctx_context* context;
    pthread_mutex_t mutex;
    cutils_list nodes;  // newest first
    uint64_t flags;
    cmem_slab_pool node_pool;
    cmem_client* data_client;
    cmem_client* host_client;
};

struct cmem_block_list_node {
    cutils_list_node link;
    cmem_block_list* list;
    cmem_region_desc* region;
    cmem_slab_entry* record;
    uint64_t slack;
};

struct cmem_block_handle {
    uint64_t address;  // GPU address, equal to the CPU address
    cmem_block_list_node* node;
};

int cmem_block_list_init(cmem_block_list* list, cctx_context* context, uint64_t flags);
void cmem_block_list_term(cmem_block_list* list);
void cmem_block_list_reset(cmem_block_list* list);
int cmem_block_list_alloc(cmem_block_list* list, cmem_block_handle* handle, uint64_t reserved, uint64_t committed);
void cmem_block_list_free(cmem_block_handle* handle);
int cmem_block_map_range(cmem_block_handle* handle, cmem_mapping* mapping, uint64_t offset, uint64_t size);

#endif
