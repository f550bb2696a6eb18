/*
 * Hands out GPU buffers that each own a separate memory region, tracked by nodes on a
 * mutex-protected list. Allocation takes a node from a host slab pool and a region from the data
 * client, then returns the region's address and the node in a handle. Freeing a handle, resetting
 * the list and terminating it give both parts back through one helper. Mapping opens no window,
 * because a region's CPU address equals its GPU address.
 */
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem_chunk.h"
#include "umd/utils/core/layout.h"

namespace {

// Added to the caller's flags. Mapping relies on the same-address flag, since it turns a GPU
// address straight into a CPU pointer.
constexpr uint64_t kBlockListFlags = CMEM_FLAG_CPU_READ | CMEM_FLAG_GROWABLE | CMEM_FLAG_SAME_ADDRESS;

cmem_block_list_node* node_of(cutils_list_node* link)
{
    return CONTAINER_OF(link, cmem_block_list_node, link);
}

// Gives a node's region and record back; the caller holds the list mutex
// and has unlinked the node.
void node_put(cmem_block_list* list, cmem_block_list_node* node)
{
    // The node lives in the slab item behind its record, so it must not be touched after the
    // second call.
    cmem_client_free_region(list->data_client, node->region);
    cmem_slab_pool_free(&list->node_pool, node->record);
}

// The caller holds the list mutex. Each link is popped first because it sits inside the node whose
// storage is given back.
void put_all(cmem_block_list* list)
{
    while (cutils_list_node* link = cutils_list_pop_front(&list->nodes)) {
        node_put(list, node_of(link));
    }
}

}  // namespace

int cmem_block_list_init(cmem_block_list* list, cctx_context* context, uint64_t flags)
{
    memset(list, 0, sizeof(*list));
    list->context = context;
    cmem_client* host = nullptr;
    if (cmem_client_create_host(list, context, &host) != 0) {
        return GLES_STATUS_FAILED;
    }
    cmem_provider_request request = {CMEM_REGION_SAME_ADDRESS, flags | kBlockListFlags, 0, 0};
    cmem_provider* provider = cmem_provider_get(&context->memory.manager, &request);
    cmem_client* data =
        provider != nullptr ? cmem_client_create(provider, cmem_channel_counter(context, flags), list) : nullptr;
    if (data == nullptr) {
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    list->flags = flags | kBlockListFlags;
    list->host_client = host;
    list->data_client = data;
    cmem_slab_pool_init(&list->node_pool, host, host, list->flags, sizeof(cmem_block_list_node), 0);
    list->nodes = {nullptr, nullptr};
    // The mutex comes last, so its failure has to undo the pool and both clients, the pool before
    // the host client it draws on.
    if (pthread_mutex_init(&list->mutex, nullptr) != 0) {
        cmem_slab_pool_term(&list->node_pool);
        cmem_client_destroy(data);
        cmem_client_destroy(host);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

void cmem_block_list_term(cmem_block_list* list)
{
    pthread_mutex_lock(&list->mutex);
    // Regions and nodes must go back while their clients and the pool still exist.
    put_all(list);
    pthread_mutex_unlock(&list->mutex);
    cmem_slab_pool_term(&list->node_pool);
    pthread_mutex_destroy(&list->mutex);
    cmem_client_destroy(list->data_client);
    cmem_client_destroy(list->host_client);
    list->data_client = nullptr;
    list->host_client = nullptr;
}

void cmem_block_list_reset(cmem_block_list* list)
{
    cmem_mark_active(list->context);
    pthread_mutex_lock(&list->mutex);
    put_all(list);
    pthread_mutex_unlock(&list->mutex);
}

// On failure the handle gets address 0 and a null node, so freeing it later does nothing.
int cmem_block_list_alloc(cmem_block_list* list, cmem_block_handle* handle, uint64_t reserved, uint64_t committed)
{
    cmem_mark_active(list->context);
    pthread_mutex_lock(&list->mutex);
    uint64_t address = 0;
    cmem_slab_entry* record = cmem_slab_pool_alloc(&list->node_pool, &address);
    cmem_region_desc* region = nullptr;
    if (record != nullptr) {
        uint64_t granted = committed;
        region = cmem_client_alloc_region(list->data_client, &granted, reserved);
        if (region == nullptr) {
            cmem_slab_pool_free(&list->node_pool, record);
        }
    }
    if (region == nullptr) {
        pthread_mutex_unlock(&list->mutex);
        handle->address = 0;
        handle->node = nullptr;
        return GLES_STATUS_GPU_MEMORY;
    }
    cmem_block_list_node* node = reinterpret_cast<cmem_block_list_node*>(address);
    memset(node, 0, sizeof(*node));
    node->list = list;
    node->region = region;
    node->record = record;
    // What the region reserved beyond the request: 8192 reserved for a request of 5000 gives 3192.
    node->slack = region->reserved - reserved;
    cutils_list_push_front(&list->nodes, &node->link);
    pthread_mutex_unlock(&list->mutex);
    handle->address = region->address;
    handle->node = node;
    return 0;
}

void cmem_block_list_free(cmem_block_handle* handle)
{
    // The node is cleared at the end, so a second free through the same handle returns here.
    if (handle == nullptr || handle->node == nullptr) {
        return;
    }
    cmem_block_list_node* node = handle->node;
    cmem_block_list* list = node->list;
    cmem_mark_active(list->context);
    pthread_mutex_lock(&list->mutex);
    cutils_list_remove(&list->nodes, &node->link);
    node_put(list, node);
    pthread_mutex_unlock(&list->mutex);
    handle->node = nullptr;
}

// The handle must hold a live node; unlike the free, this does not test for null.
int cmem_block_map_range(cmem_block_handle* handle, cmem_mapping* mapping, uint64_t offset, uint64_t size)
{
    cmem_block_list_node* node = handle->node;
    cmem_block_list* list = node->list;
    cmem_mark_active(list->context);
    uint64_t reserved = node->region->reserved;
    // Comparing size with reserved - offset avoids overflow in offset + size. With 8192 reserved,
    // offset 4096 allows sizes up to 4096. The limit is the reserved size, not the committed one.
    if (offset > reserved || size > reserved - offset) {
        memset(mapping, 0, sizeof(*mapping));
        return CMEM_MAP_FAILED;  // outside the buffer's address range
    }
    pthread_mutex_lock(&list->mutex);
    cmem_small_map_record* record = static_cast<cmem_small_map_record*>(malloc(sizeof(cmem_small_map_record)));
    pthread_mutex_unlock(&list->mutex);
    if (record == nullptr) {
        memset(mapping, 0, sizeof(*mapping));
        return GLES_STATUS_NO_MEMORY;
    }
    uint8_t* cpu = reinterpret_cast<uint8_t*>(node->region->address + offset);
    record->desc = node->region;
    record->cpu = cpu;
    record->offset = offset;
    record->size = size;
    mapping->cpu = cpu;
    mapping->size = size;
    mapping->gpu = node->region->address + offset;
    mapping->record = record;
    return 0;
}
