// Carving descriptor records out of a frame's descriptor memory: the
// records the GPU reads (job descriptors, resource tables, constant
// blocks) sit in the frame's chunk lists, whose addresses are the same for
// the CPU and the GPU.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DESC_ARENA_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DESC_ARENA_H

#include <stdint.h>

struct cmem_chunk_list;

// The descriptor arenas of a frame a builder carves from: the primary one
// (index 0 of the frame's directory), the alternate one the draw state's
// arena-select flag picks, and the one of the spare blocks (index 9).
// The uses of a frame's arena directory the draw path carves from.
enum : uint32_t {
    CSTATE_FRAME_USE_PRIMARY = 0,
    CSTATE_FRAME_USE_ALTERNATE = 1,
    CSTATE_FRAME_USE_UNIFORM = 2,
    CSTATE_FRAME_USE_COUNTING = 4,
    CSTATE_FRAME_USE_SPARE = 9,
};

struct cstate_desc_arenas {
    cmem_chunk_list* primary;
    cmem_chunk_list* alternate;
    cmem_chunk_list* spare;
    cmem_chunk_list* counting = nullptr;  // index 4: transform-feedback counting inputs
};

// `size` bytes aligned to 2^alignment_exponent from the newest chunk of the
// list, or from a new chunk of that alignment when the newest one is full;
// null when the list has no current set, no memory, or the arithmetic would
// pass the top of the address space.  The bytes are not cleared.
void* cstate_desc_carve(cmem_chunk_list* list, uint64_t size, uint32_t alignment_exponent);

#endif
