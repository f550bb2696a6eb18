/*
 * Manages the memory blocks that a frame gives to GPU work. Two allocation lists share the
 * context, and a block's kind picks its list and how much memory is committed at once. Allocation
 * writes a header at the start of the block through a short CPU mapping; the GPU work then
 * advances the header's fill offset, and the overflow check maps the header again to compare fill
 * with size. The lists must be initialised before any allocation.
 */
#include "gles/cframe/cframe_memory_block.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"

namespace {

constexpr uint64_t kOrdinaryFlags = 0x22000000Full;
constexpr uint64_t kLargeFlags = 0xA2000000Full;
// What each kind commits at first; the GPU grows the rest on demand.
constexpr uint64_t kOrdinaryFirstCommit = 64;
constexpr uint64_t kLargeFirstCommit = 0x100000;

uint64_t smaller(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

}  // namespace

int cframe_memory_blocks_init(cframe_memory_blocks* blocks, cctx_context* context, cframe_frame* frame)
{
    blocks->context = context;
    blocks->frame = frame;
    int result = cmem_block_list_init(&blocks->ordinary, context, kOrdinaryFlags);
    if (result != 0) {
        return result;
    }
    result = cmem_block_list_init(&blocks->large, context, kLargeFlags);
    // With the first list undone here, a failed init leaves the caller nothing to terminate.
    if (result != 0) {
        cmem_block_list_term(&blocks->ordinary);
    }
    return result;
}

void cframe_memory_blocks_term(cframe_memory_blocks* blocks)
{
    cmem_block_list_term(&blocks->large);
    cmem_block_list_term(&blocks->ordinary);
}

cframe_memory_block* cframe_memory_block_alloc(cframe_memory_blocks* blocks, uint64_t size, uint32_t kind)
{
    // A larger block would not be what its caller asked for, and its work
    // could only overflow it: refused before anything is taken.
    if (size > CFRAME_MEMORY_BLOCK_MAX) {
        return nullptr;
    }
    cframe_memory_block* block = static_cast<cframe_memory_block*>(calloc(1, sizeof(cframe_memory_block)));
    if (block == nullptr) {
        return nullptr;
    }
    block->owner = blocks;
    cmem_block_list* list = kind == 0 ? &blocks->ordinary : &blocks->large;
    // Never commits more than the block holds: a size of 4096 commits 64 bytes for kind 0 and 4096
    // for another kind, while 0x200000 of another kind commits 0x100000.
    const uint64_t first_commit = smaller(size, kind == 0 ? kOrdinaryFirstCommit : kLargeFirstCommit);
    if (cmem_block_list_alloc(list, &block->memory, size, first_commit) != 0) {
        free(block);
        return nullptr;
    }
    cmem_mapping mapping = {};
    if (cmem_block_map_range(&block->memory, &mapping, 0, CFRAME_MEMORY_BLOCK_FIRST_FILL) != 0) {
        // The block owns list memory from here on, so a plain free of the record would leak it.
        cframe_memory_block_free(block);
        return nullptr;
    }
    // The size limit of 0x20000000 keeps the narrowing to 32 bits lossless.
    const cframe_memory_block_header header = {block->memory.address, static_cast<uint32_t>(size),
                                               CFRAME_MEMORY_BLOCK_FIRST_FILL};
    memcpy(mapping.cpu, &header, sizeof(header));
    // The flush comes before the mapping is released, so that the GPU finds the header and not
    // stale memory.
    cmem_map_flush(&mapping);
    cmem_map_release(&mapping);
    return block;
}

void cframe_memory_block_free(cframe_memory_block* block)
{
    if (block == nullptr) {
        return;
    }
    cmem_block_list_free(&block->memory);
    free(block);
}

int cframe_memory_block_overflowed(cframe_memory_block* block)
{
    cmem_mapping mapping = {};
    if (cmem_block_map_range(&block->memory, &mapping, 0, CFRAME_MEMORY_BLOCK_HEADER_BYTES) != 0) {
        return 1;
    }
    // Drops stale cached data first, since the GPU changed the header behind the CPU's back.
    cmem_map_invalidate(&mapping);
    cframe_memory_block_header header;
    memcpy(&header, mapping.cpu, sizeof(header));
    cmem_map_release(&mapping);
    // A block filled exactly to its end still counts as good: with size 4096, a fill of 4096 gives
    // 0 and 4160 gives 1.
    return header.fill > header.size ? 1 : 0;
}
