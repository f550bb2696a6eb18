// Per-draw coarse depth decisions: whether a draw may cull and accept
// fragments early against the coarse depth buffer, whether it keeps that
// buffer current, and the frame-level memory of those decisions kept in
// the draw record.  Also the two per-draw rules the application-draw
// builder applies in place: a framebuffer without depth or stencil drops
// the depth work, and the sample-shading settlement.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_COARSE_Z_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_COARSE_Z_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"

struct cstate_draw_state;
struct cstate_draw_record;
struct cstate_job_request;

inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_CZ_ENABLE = {289, 1};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_RCZ_TEST_ENABLE = {290, 1};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_BCZ_TEST_ENABLE = {291, 1};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_BCZ_UPDATE_ENABLE = {292, 1};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_DRAW_DISCARD_ENABLE = {293, 1};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_PIPELINE_BARRIER_ENABLE = {294, 1};
// The four coarse-depth bits 289-292 as one field.
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_COARSE_Z_BITS = {289, 4};
inline constexpr gles_block_field_row<cstate_dcd> CSTATE_DCD_FLAG_FIELDS[] = {
    {"CzEnable", CSTATE_DCD_CZ_ENABLE},
    {"RczTestEnable", CSTATE_DCD_RCZ_TEST_ENABLE},
    {"BczTestEnable", CSTATE_DCD_BCZ_TEST_ENABLE},
    {"BczUpdateEnable", CSTATE_DCD_BCZ_UPDATE_ENABLE},
    {"DrawDiscardEnable", CSTATE_DCD_DRAW_DISCARD_ENABLE},
    {"PipelineBarrierEnable", CSTATE_DCD_PIPELINE_BARRIER_ENABLE},
};
static_assert(gles_block_fields_valid(CSTATE_DCD_FLAG_FIELDS));

// Depth-stencil descriptor fields the decisions read and the rules write
// (the first eight bytes are the context's depth-stencil block).
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_DEPTH_TEST_ENABLE = cstate_dsd_field(GLES_DS_DEPTH_TEST);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_DEPTH_WRITE_ENABLE = cstate_dsd_field(GLES_DS_DEPTH_WRITE);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_DEPTH_CMPR_OP = cstate_dsd_field(GLES_DS_DEPTH_FUNC);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_DEPTH_BOUND_ENABLE = {5, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_STENCIL_TEST_ENABLE = cstate_dsd_field(GLES_DS_STENCIL_TEST);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_FRONT_FAIL_OP = cstate_dsd_field(GLES_DS_FRONT_SFAIL);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_FRONT_PASS_OP = cstate_dsd_field(GLES_DS_FRONT_DPASS);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_FRONT_DEPTH_FAIL_OP = cstate_dsd_field(GLES_DS_FRONT_DFAIL);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_FRONT_CMPR_OP = cstate_dsd_field(GLES_DS_FRONT_FUNC);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BACK_FAIL_OP = cstate_dsd_field(GLES_DS_BACK_SFAIL);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BACK_PASS_OP = cstate_dsd_field(GLES_DS_BACK_DPASS);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BACK_DEPTH_FAIL_OP = cstate_dsd_field(GLES_DS_BACK_DFAIL);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BACK_CMPR_OP = cstate_dsd_field(GLES_DS_BACK_FUNC);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BIT31 = cstate_dsd_field(GLES_DS_CREATED);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_ZS_OP_MODE = {36, 2};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_PIXEL_KILL_ENABLE = {38, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_O_MASK_ENABLE = {39, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_O_STENCIL_ENABLE = {48, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_ALPHA_TO_COVERAGE_ENABLE = {62, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_PRE_COVERAGE_NEEDED = {63, 1};
inline constexpr gles_block_field_row<cstate_dsd> CSTATE_DSD_COARSE_Z_FIELDS[] = {
    {"DepthTestEnable", CSTATE_DSD_DEPTH_TEST_ENABLE},
    {"DepthWriteEnable", CSTATE_DSD_DEPTH_WRITE_ENABLE},
    {"DepthCmprOp", CSTATE_DSD_DEPTH_CMPR_OP},
    {"DepthBoundEnable", CSTATE_DSD_DEPTH_BOUND_ENABLE},
    {"StencilTestEnable", CSTATE_DSD_STENCIL_TEST_ENABLE},
    {"StencilFrontFailOp", CSTATE_DSD_FRONT_FAIL_OP},
    {"StencilFrontPassOp", CSTATE_DSD_FRONT_PASS_OP},
    {"StencilFrontDepthFailOp", CSTATE_DSD_FRONT_DEPTH_FAIL_OP},
    {"StencilFrontCmprOp", CSTATE_DSD_FRONT_CMPR_OP},
    {"StencilBackFailOp", CSTATE_DSD_BACK_FAIL_OP},
    {"StencilBackPassOp", CSTATE_DSD_BACK_PASS_OP},
    {"StencilBackDepthFailOp", CSTATE_DSD_BACK_DEPTH_FAIL_OP},
    {"StencilBackCmprOp", CSTATE_DSD_BACK_CMPR_OP},
    {"bit 31", CSTATE_DSD_BIT31},
    {"ZsOpMode", CSTATE_DSD_ZS_OP_MODE},
    {"PixelKillEnable", CSTATE_DSD_PIXEL_KILL_ENABLE},
    {"OMaskEnable", CSTATE_DSD_O_MASK_ENABLE},
    {"ODepthEnable", CSTATE_DSD_O_DEPTH_ENABLE},
    {"DepthDataSource", CSTATE_DSD_DEPTH_DATA_SOURCE},
    {"OStencilEnable", CSTATE_DSD_O_STENCIL_ENABLE},
    {"AlphaToCoverageEnable", CSTATE_DSD_ALPHA_TO_COVERAGE_ENABLE},
    {"PreCoverageNeeded", CSTATE_DSD_PRE_COVERAGE_NEEDED},
};
static_assert(gles_block_fields_valid(CSTATE_DSD_COARSE_Z_FIELDS));

// The frame bytes of a draw record, in order.
enum : uint32_t {
    CSTATE_CZ_FRAME_OFF = 0,
    CSTATE_CZ_FRAME_UPDATE_OFF = 1,
    CSTATE_CZ_FRAME_CULLED = 2,
    CSTATE_CZ_FRAME_DISCARDED = 3,
    CSTATE_CZ_FRAME_UPDATED = 4,
    CSTATE_CZ_DRAW_UPDATES = 5,
};
// The frame's depth direction before a depth-tested draw set one.
inline constexpr uint32_t CSTATE_CZ_NO_DIRECTION = 255;

// Decides the Dcd's coarse-depth and draw-discard bits for a draw with a
// fragment stage once its Pso and Dyd (named by the Dcd) are final.
void cstate_decide_coarse_z(cstate_draw_state* state, cstate_draw_record* record, cstate_dcd* dcd,
                            const cstate_job_request* request);
// With a GL context whose draw framebuffer has neither a depth nor a
// stencil attachment, the draw does no depth or stencil work.
void cstate_drop_depth_for_colour_only_fb(cstate_dcd* dcd, const cstate_job_request* request);
// Settles the sample shading of the Isd, Dsd and Fsd of `pso`.
void cstate_settle_sample_shading(const cstate_draw_state* state, cstate_pso* pso);

#endif
