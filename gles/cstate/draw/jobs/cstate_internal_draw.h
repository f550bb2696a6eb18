// Pieces of the internal-draw builder (draw-texture commands and the
// built-in shader draws of frame building): the quad index list, the
// depth-stencil descriptor set from the request's switches rather than
// the GL state, and the 16-bit packing of a constant colour.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_INTERNAL_DRAW_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_INTERNAL_DRAW_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_coarse_z.h"

struct cmem_chunk_list;
struct cpom_variant_entry;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;

inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_DEPTH_CLAMP_ENABLE = {33, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_PREFETCH_ATTR_ENABLE = {41, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_NORMAL_ATTR_ENABLE = {42, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_LZ_END_PIPE = {46, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_O_BYPASS_MODE_ENABLE = {47, 1};
inline constexpr gles_block_field_row<cstate_dsd> CSTATE_DSD_INTERNAL_FIELDS[] = {
    {"DepthClampEnable", CSTATE_DSD_DEPTH_CLAMP_ENABLE},
    {"PrefetchAttrEnable", CSTATE_DSD_PREFETCH_ATTR_ENABLE},
    {"NormalAttrEnable", CSTATE_DSD_NORMAL_ATTR_ENABLE},
    {"LzEndPipe", CSTATE_DSD_LZ_END_PIPE},
    {"OBypassModeEnable", CSTATE_DSD_O_BYPASS_MODE_ENABLE},
};
static_assert(gles_block_fields_valid(CSTATE_DSD_INTERNAL_FIELDS));

// The quad's six 16-bit indices at the start of a 256-byte list.
inline constexpr uint32_t CSTATE_INTERNAL_INDEX_LIST_BYTES = 256;
// Depth-stencil kind 3: the target holds depth and stencil.
inline constexpr uint32_t CSTATE_DEPTH_STENCIL_BOTH = 3;

// The request's depth and stencil switches.
struct cstate_internal_ds_switches {
    uint8_t depth_write;
    uint8_t stencil_write;
    uint8_t stencil_test_free;
    uint8_t load_mode;  // 0-3
    uint32_t depth_stencil_kind;
};

// The quad index list, 4-byte aligned from `arena`; null without memory.
uint16_t* cstate_alloc_internal_index_list(cmem_chunk_list* arena);
// The internal draw's depth-stencil descriptor.
void cstate_internal_dsd(cstate_dsd* dsd, const cstate_internal_ds_switches* switches);
// The internal draw (job kind 2): draw-texture commands and the built-in
// draws of frame building.  0 (nothing to build for no instances), 2
// without memory for the draw block, 1 without memory for the index list
// or the vertex constants, 3 for a request the block cannot hold, or the
// first failing step's code.
int cstate_build_internal_draw_job(cstate_draw_state* state, const cstate_job_request* request,
                                   cstate_draw_record* record);
// The constant block of a built-in vertex stage, zeroed, 256-byte aligned
// from the frame's first uniform arena (`frame` is the draw state's frame
// record): at least 32 bytes, the executable's constant size when larger,
// rounded up to 32-byte units, whose count `count` receives.  It holds the
// viewport's half extents and 1.0, or, when the executable names them, its
// kind-23 constants taken from those three values.  0 without memory or
// frame.
uint64_t cstate_build_internal_constants(const cpom_variant_entry* executable, cstate_draw_state* state, void* frame,
                                         uint32_t* count);
// Copies `length` bytes at `offset` of the value record into the block at
// `destination`: 0, or 4 (nothing copied) when either range falls outside.
int cstate_copy_constant_value(uint8_t* block, uint32_t block_size, uint32_t destination, const void* record,
                               uint32_t record_size, uint32_t offset, uint32_t length);

// 1 with `out` packed for classes 1 (half float), 4 (saturated signed
// 16-bit from the float's bits), 5 (saturated unsigned 16-bit from the
// float's bits) and 6 (unorm16); 0 for any other class.
int cstate_pack_color16(uint16_t out[4], const float colour[4], uint32_t numeric_class);

#endif
