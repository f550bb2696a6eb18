// The uniform block of each shader stage as the draw's resource-mapping
// block records it: stage slots 0, 4, 6, 8 and 9 share the binning-vertex
// and compute group; the vertex slots 1 and 7, tessellation control 2,
// tessellation evaluation 3 and fragment 5 have one group each.
#ifndef GLES_CSTATE_CSTATE_STAGE_UNIFORMS_H
#define GLES_CSTATE_CSTATE_STAGE_UNIFORMS_H

#include <stdint.h>

struct cstate_stage_uniform_ref {
    uint64_t address;
    uint32_t size_count;  // in 32-byte units
};

// `rmu` is the 36-byte block.  A zero address writes nothing; the block
// keeps a count of 1 to 128 units and the address's bits 4-31 (the
// frame's descriptor window gives the rest), each in the low bits of its
// field's slot, the slot's other bits kept.  Slot 1 also fills the group
// of slot 6.  Unknown slots write nothing.
void cstate_record_stage_uniforms(void* rmu, uint32_t stage_slot, uint64_t address, uint32_t size_count);
// {0, 0} for a group without a block or an unknown slot.
cstate_stage_uniform_ref cstate_stage_uniform_block(const void* rmu, uint32_t stage_slot);

#endif
