/*
 * Hands out aligned pieces of a chunk list by bumping the used count of the chunk at the head of
 * the current set, and takes a new chunk when the piece does not fit. Pieces are not freed one by
 * one here.
 */
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"

#include "gles/base/cmem_chunk.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

void* cstate_desc_carve(cmem_chunk_list* list, uint64_t size, uint32_t alignment_exponent)
{
    if (list == nullptr || alignment_exponent >= 32) {
        return nullptr;
    }
    cmem_chunk_pool* pool = &list->pool;
    if (pool->current == nullptr) {
        return nullptr;
    }
    const uint64_t alignment = 1ull << alignment_exponent;
    cutils_list_node* head = pool->current->chunks.first;
    if (head != nullptr) {
        cmem_chunk* chunk = CONTAINER_OF(head, cmem_chunk, set_link);
        const uint64_t base = chunk->region->address;
        const uint64_t limit = chunk->region->reserved;
        const uint64_t at = base + chunk->used;
        if (at >= base && at <= UINT64_MAX - (alignment - 1)) {
            // With base 0x1000, 0x14 bytes used and 16-byte alignment, x is 0x1020 and the offset
            // 0x20; a 0x30-byte piece then leaves used at 0x50.
            const uint64_t x = Utils::Pow2U64RoundUp(at, alignment);
            const uint64_t offset = x - base;
            // Comparing size with the space left avoids the overflow that offset + size could hit.
            if (x != 0 && offset <= limit && size <= limit - offset) {
                chunk->used = offset + size;
                return reinterpret_cast<void*>(x);
            }
        }
    }
    cmem_chunk* chunk = cmem_pool_chunk_alloc(pool, size, alignment_exponent);
    if (chunk == nullptr) {
        return nullptr;
    }
    const uint64_t base = chunk->region->address;
    if (base > UINT64_MAX - (alignment - 1)) {
        return nullptr;
    }
    const uint64_t x = Utils::Pow2U64RoundUp(base, alignment);
    chunk->used = x - base + size;
    return reinterpret_cast<void*>(x);
}
