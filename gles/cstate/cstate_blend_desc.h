// The blend descriptors of a draw: the eight per-target blend entries of
// the pipeline-state descriptor filled from the context's blend states,
// and the choice of the targets that blend in a blend shader instead of
// the fixed blend unit.  The draw block that owns these descriptors reads
// them through the field tables below.
#ifndef GLES_CSTATE_CSTATE_BLEND_DESC_H
#define GLES_CSTATE_CSTATE_BLEND_DESC_H

#include <stdint.h>

#include "gles/cstate/cblend_state.h"
#include "gles/cstate/gles_state.h"

struct cblend_shader;
struct gles_context;

#define CSTATE_BLEND_TARGETS 8u
// Bit of the first blend entry in the pipeline-state descriptor, and the
// distance between entries.
#define CSTATE_PSO_BSD_FIRST_BIT 3616u
#define CSTATE_PSO_BSD_BITS 64u

// The pipeline-state descriptor up to its last blend entry.
struct cstate_pso {
    uint8_t bytes[(CSTATE_PSO_BSD_FIRST_BIT + CSTATE_BLEND_TARGETS * CSTATE_PSO_BSD_BITS) / 8];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_pso> = sizeof(cstate_pso);
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RENDERING_DISABLE = {1505, 1};

// Fields of blend entry `target` (the entry's layout is the per-target
// blend word of cblend_state_encode).
struct cstate_bsd_fields {
    gles_block_field<cstate_pso> blend_mode;
    gles_block_field<cstate_pso> color_write_mask;
    gles_block_field<cstate_pso> use_dest;
    gles_block_field<cstate_pso> alpha_to_one;
    gles_block_field<cstate_pso> fp16_suppress;
};
constexpr cstate_bsd_fields cstate_pso_bsd(uint32_t target)
{
    const auto at = [target](gles_block_field<cblend_target_word> f) {
        return gles_block_field<cstate_pso>{
            static_cast<uint16_t>(CSTATE_PSO_BSD_FIRST_BIT + CSTATE_PSO_BSD_BITS * target + f.first), f.width};
    };
    return cstate_bsd_fields{at(CBLEND_WORD_MODE), at(CBLEND_WORD_WRITE_MASK), at(CBLEND_WORD_READS_TARGET),
                             at(CBLEND_WORD_ALPHA_TO_ONE), at(CBLEND_WORD_FP16_SUPPRESS)};
}
inline constexpr gles_block_field_row<cstate_pso> CSTATE_PSO_BLEND_FIELDS[] = {
    {"RenderingDisable", CSTATE_PSO_RENDERING_DISABLE},
    {"Bsd0 BlendMode", cstate_pso_bsd(0).blend_mode},
    {"Bsd0 ColorWriteMask", cstate_pso_bsd(0).color_write_mask},
    {"Bsd0 UseDest", cstate_pso_bsd(0).use_dest},
    {"Bsd0 AlphaToOneEnable", cstate_pso_bsd(0).alpha_to_one},
    {"Bsd0 Fp16SuppressEnable", cstate_pso_bsd(0).fp16_suppress},
    {"Bsd7 BlendMode", cstate_pso_bsd(7).blend_mode},
    {"Bsd7 Fp16SuppressEnable", cstate_pso_bsd(7).fp16_suppress},
};
static_assert(gles_block_fields_valid(CSTATE_PSO_BLEND_FIELDS));

// The fragment, depth-stencil and interpolation descriptors' fields the
// blend step touches.
struct cstate_fsd {
    uint8_t bytes[16];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_fsd> = sizeof(cstate_fsd);
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_SAMPLE_SHADING = {2, 1};

struct cstate_dsd {
    uint8_t bytes[12];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_dsd> = sizeof(cstate_dsd);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_LOAD_CMD_ENABLE = {49, 1};

struct cstate_isd {
    uint8_t bytes[8];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_isd> = sizeof(cstate_isd);
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_LOAD_TILE_ENABLE = {35, 1};

struct cstate_blend_descriptors {
    cstate_pso* pso;
    cstate_fsd* fsd;
    cstate_dsd* dsd;
    cstate_isd* isd;
};

// What the blend step reads of the draw state, the request and the
// fragment program, and what it hands back.
struct cstate_blend_draw {
    uint32_t target_count;
    uint32_t target_mask;  // bit j: target j is attached
    cblend_state* blend_targets[CSTATE_BLEND_TARGETS];
    uint32_t api;                 // the draw state's API: 0 for OpenGL ES 1.1
    const gles_context* context;  // the request's GL context, or none
    // The fragment executable: the channels it writes per target and,
    // with program information, its per-target output types and values.
    uint32_t written_masks[CSTATE_BLEND_TARGETS];
    uint8_t has_program_info;
    uint32_t output_types[CSTATE_BLEND_TARGETS];
    uint32_t output_values[CSTATE_BLEND_TARGETS];
    // The linked fragment program's output word (4 bits per output).
    uint8_t has_linked_program;
    uint64_t linked_outputs;
    // The frame-buffer read mask of the selected fragment variant, when it
    // has executable information.
    uint8_t has_read_mask;
    uint32_t framebuffer_read_mask;
    // Out: the blend shader each target uses (none for fixed function),
    // and whether the draw writes no colour at all.
    cblend_shader* target_words[CSTATE_BLEND_TARGETS];
    uint8_t no_color_output;
};

// Fills the blend entries: 0, or the failure of a blend state's build or
// of a blend-shader lookup, returned at once.
int cstate_pso_build_blend(cstate_blend_draw* draw, const cstate_blend_descriptors* blocks);

#endif
