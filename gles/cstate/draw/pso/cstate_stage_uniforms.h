// The uniform block of each shader stage as the draw's resource-mapping
// block records it: stage slots 0, 4, 6, 8 and 9 share the binning-vertex
// and compute group; the vertex slots 1 and 7, tessellation control 2,
// tessellation evaluation 3 and fragment 5 have one group each.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_UNIFORMS_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_UNIFORMS_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_desc_fields.h"

// The resource-mapping block (36 bytes): per group a count byte whose low
// seven bits hold the size in 32-byte units minus one, and a 32-bit slot
// whose low 28 bits hold the address in 16-byte units.
namespace cstate_rmu {
inline constexpr uint32_t BYTES = 36;
inline constexpr cstate_field BvsCsRtRmuCount{0, 7, 1};
inline constexpr cstate_field TcsRmuCount{8, 7, 1};
inline constexpr cstate_field TesRmuCount{16, 7, 1};
inline constexpr cstate_field AvsRmuCount{24, 7, 1};
inline constexpr cstate_field VsRmuCount{32, 7, 1};
inline constexpr cstate_field FsRmuCount{40, 7, 1};
inline constexpr cstate_field FcsRmuCount{48, 7, 1};
inline constexpr cstate_field BvsCsRtRmuAddr{64, 28, 0};
inline constexpr cstate_field TcsRmuAddr{96, 28, 0};
inline constexpr cstate_field TesRmuAddr{128, 28, 0};
inline constexpr cstate_field AvsRmuAddr{160, 28, 0};
inline constexpr cstate_field VsRmuAddr{192, 28, 0};
inline constexpr cstate_field FsRmuAddr{224, 28, 0};
inline constexpr cstate_field FcsRmuAddr{256, 28, 0};
inline constexpr cstate_field_row kFields[] = {
    {"BvsCsRtRmuCount", BvsCsRtRmuCount}, {"TcsRmuCount", TcsRmuCount}, {"TesRmuCount", TesRmuCount},
    {"AvsRmuCount", AvsRmuCount},         {"VsRmuCount", VsRmuCount},   {"FsRmuCount", FsRmuCount},
    {"FcsRmuCount", FcsRmuCount},         {"BvsCsRtRmuAddr", BvsCsRtRmuAddr},
    {"TcsRmuAddr", TcsRmuAddr},           {"TesRmuAddr", TesRmuAddr},   {"AvsRmuAddr", AvsRmuAddr},
    {"VsRmuAddr", VsRmuAddr},             {"FsRmuAddr", FsRmuAddr},     {"FcsRmuAddr", FcsRmuAddr},
};
static_assert(cstate_fields_valid(kFields, BYTES));
}  // namespace cstate_rmu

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
