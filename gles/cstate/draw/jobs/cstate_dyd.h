// The dynamic-state descriptor every draw job points at: viewport
// transform, depth range, scissor, sample pattern, line width, shading
// rate and the blend constant of each render target, built from the draw
// state's raster template and viewport record.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DYD_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DYD_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_desc_fields.h"
#include "gles/cstate/state/gles_state.h"

struct cstate_draw_state;
struct cstate_draw_record;
struct cstate_job_request;
struct cstate_dsd;
struct cstate_isd;

inline constexpr uint32_t CSTATE_DYD_BYTES = 160;
inline constexpr cstate_field CSTATE_DYD_X_OFFSET = {0, 32, 0};
inline constexpr cstate_field CSTATE_DYD_Y_OFFSET = {32, 32, 0};
inline constexpr cstate_field CSTATE_DYD_Z_OFFSET = {64, 32, 0};
inline constexpr cstate_field CSTATE_DYD_MIN_X = {96, 32, 0};
inline constexpr cstate_field CSTATE_DYD_MIN_Y = {128, 32, 0};
inline constexpr cstate_field CSTATE_DYD_MAX_X = {160, 32, 0};
inline constexpr cstate_field CSTATE_DYD_MAX_Y = {192, 32, 0};
inline constexpr cstate_field CSTATE_DYD_MIN_Z = {224, 32, 0};
inline constexpr cstate_field CSTATE_DYD_MAX_Z = {256, 32, 0};
inline constexpr cstate_field CSTATE_DYD_SCISSOR_MIN_X = {288, 16, 0};
inline constexpr cstate_field CSTATE_DYD_SCISSOR_MIN_Y = {304, 16, 0};
inline constexpr cstate_field CSTATE_DYD_SCISSOR_MAX_X = {320, 16, 0};
inline constexpr cstate_field CSTATE_DYD_SCISSOR_MAX_Y = {336, 16, 0};
inline constexpr cstate_field CSTATE_DYD_SAMPLE_LOCATION = {384, 32, 0};
inline constexpr cstate_field CSTATE_DYD_LINE_WIDTH = {416, 32, 0};
inline constexpr cstate_field CSTATE_DYD_Z_SCALE_BYPASS = {608, 16, 0};
inline constexpr cstate_field CSTATE_DYD_VRS_DRAW_VALUE = {624, 4, 0};
inline constexpr cstate_field CSTATE_DYD_VRS_DRAW_VALUE_ENABLE = {628, 1, 0};
inline constexpr cstate_field CSTATE_DYD_VRS_MERGE_MODE = {629, 3, 0};
inline constexpr cstate_field CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE = {632, 1, 0};
// Blend constant of render target i.
inline constexpr uint32_t CSTATE_DYD_DBD_FIRST_BIT = 704;
inline constexpr uint32_t CSTATE_DYD_DBD_BITS = 64;
constexpr cstate_field cstate_dyd_blend_const(uint32_t target, uint32_t channel)
{
    return {static_cast<uint16_t>(CSTATE_DYD_DBD_FIRST_BIT + CSTATE_DYD_DBD_BITS * target + 16 * channel), 16, 0};
}
inline constexpr cstate_field_row CSTATE_DYD_FIELDS[] = {
    {"XOffset", CSTATE_DYD_X_OFFSET},
    {"YOffset", CSTATE_DYD_Y_OFFSET},
    {"ZOffset", CSTATE_DYD_Z_OFFSET},
    {"MinX", CSTATE_DYD_MIN_X},
    {"MinY", CSTATE_DYD_MIN_Y},
    {"MaxX", CSTATE_DYD_MAX_X},
    {"MaxY", CSTATE_DYD_MAX_Y},
    {"MinZ", CSTATE_DYD_MIN_Z},
    {"MaxZ", CSTATE_DYD_MAX_Z},
    {"ScissorMinX", CSTATE_DYD_SCISSOR_MIN_X},
    {"ScissorMinY", CSTATE_DYD_SCISSOR_MIN_Y},
    {"ScissorMaxX", CSTATE_DYD_SCISSOR_MAX_X},
    {"ScissorMaxY", CSTATE_DYD_SCISSOR_MAX_Y},
    {"SampleLocation", CSTATE_DYD_SAMPLE_LOCATION},
    {"LineWidth", CSTATE_DYD_LINE_WIDTH},
    {"ZScaleBypass", CSTATE_DYD_Z_SCALE_BYPASS},
    {"VrsDrawValue", CSTATE_DYD_VRS_DRAW_VALUE},
    {"VrsDrawValueEnable", CSTATE_DYD_VRS_DRAW_VALUE_ENABLE},
    {"VrsMergeMode", CSTATE_DYD_VRS_MERGE_MODE},
    {"VrsDrawImageEnable", CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE},
    {"Dbd0 BlendConstR", cstate_dyd_blend_const(0, 0)},
    {"Dbd0 BlendConstA", cstate_dyd_blend_const(0, 3)},
    {"Dbd7 BlendConstR", cstate_dyd_blend_const(7, 0)},
    {"Dbd7 BlendConstA", cstate_dyd_blend_const(7, 3)},
};
static_assert(cstate_fields_valid(CSTATE_DYD_FIELDS, CSTATE_DYD_BYTES));
static_assert(GLES_DEPTH_BIAS_BLOCK_SIZE == CSTATE_DYD_BYTES, "the raster template is a Dyd");

// Sample patterns: 4-bit x and y positions per sample in 1/16 pixel.
inline constexpr uint32_t CSTATE_SAMPLE_PATTERN_ONE = 0x88;
inline constexpr uint32_t CSTATE_SAMPLE_PATTERN_TWO = 0x44CC;
inline constexpr uint32_t CSTATE_SAMPLE_PATTERN_FOUR = 0xEAA26E26;

// The shading-rate value a draw falls back to.
inline constexpr uint32_t CSTATE_VRS_DEFAULT_RATE = 5;
// Fragment information flags that force the default rate, and those that
// do so under forced per-sample shading unless the per-sample word's
// bit 0, 1 or 2 allows them.
inline constexpr uint32_t CSTATE_FRAGMENT_INFO_FORCE_DEFAULT_RATE = 0x415;
inline constexpr uint32_t CSTATE_FRAGMENT_INFO_PER_SAMPLE_A = 0x2;
inline constexpr uint32_t CSTATE_FRAGMENT_INFO_PER_SAMPLE_B = 0x800;
inline constexpr uint32_t CSTATE_FRAGMENT_INFO_PER_SAMPLE_C = 0x1000;

// Fills `dyd` (160 bytes) for the draw.
void cstate_build_dyd(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                      uint8_t* dyd);
// Keeps the sample pattern of `samples` in the raster template.
void cstate_set_sample_pattern(uint8_t* raster_template, uint32_t samples);
// Nonzero when the viewport or the scissor has no width or no height.
int cstate_viewport_is_empty(const cstate_draw_state* state);
// Switches the tile read on for the depth-stencil and interpolation
// descriptors.
void cstate_enable_tile_load(cstate_dsd* dsd, cstate_isd* isd);
// The 16-bit blend constant of one channel for a target of colour-write
// code `code`.
uint16_t cstate_pack_blend_constant(uint32_t code, float value);

#endif
