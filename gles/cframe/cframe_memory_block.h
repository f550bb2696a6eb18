// Frame memory blocks: GPU-writable blocks that a frame hands to shaders,
// each starting with a header {block address, usable size, fill offset}
// that the GPU work advances and the frame checks once the work is done.
#ifndef GLES_CFRAME_CFRAME_MEMORY_BLOCK_H
#define GLES_CFRAME_CFRAME_MEMORY_BLOCK_H

#include <stdint.h>

#include "gles/base/cmem_chunk.h"

struct cctx_context;
struct cframe_frame;

// Largest block a frame hands out; larger requests are refused.
#define CFRAME_MEMORY_BLOCK_MAX 0x20000000ull
#define CFRAME_MEMORY_BLOCK_HEADER_BYTES 16u
// The fill offset of a fresh block: its work writes from here on.
#define CFRAME_MEMORY_BLOCK_FIRST_FILL 64u

// The header at the start of every block, in GPU memory.
struct cframe_memory_block_header {
    uint64_t address;
    uint32_t size;
    uint32_t fill;
};
static_assert(sizeof(cframe_memory_block_header) == CFRAME_MEMORY_BLOCK_HEADER_BYTES);

// The two block allocators of one frame: kind 0, and every other kind.
struct cframe_memory_blocks {
    cctx_context* context;
    cframe_frame* frame;
    cmem_block_list ordinary;
    cmem_block_list large;
};

struct cframe_memory_block {
    cframe_memory_block* next;  // the next block of the render list
    cframe_memory_blocks* owner;
    cmem_block_handle memory;
};

int cframe_memory_blocks_init(cframe_memory_blocks* blocks, cctx_context* context, cframe_frame* frame);
void cframe_memory_blocks_term(cframe_memory_blocks* blocks);
cframe_memory_block* cframe_memory_block_alloc(cframe_memory_blocks* blocks, uint64_t size, uint32_t kind);
void cframe_memory_block_free(cframe_memory_block* block);
// 1 when the work wrote past the block's size, or its header cannot be
// read; else 0.
int cframe_memory_block_overflowed(cframe_memory_block* block);

#endif
