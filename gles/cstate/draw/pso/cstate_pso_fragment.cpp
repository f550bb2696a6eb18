/*
 * Builds the interpolation descriptor of a draw's fragment stage and makes the last corrections
 * across the Pso's parts. The build step starts from an already filled descriptor, adapts it to
 * the sample count and removes the point coordinate when the draw is not points. The finishing
 * step runs after the other parts are stored, because it derives component counts, sample mask and
 * load bits from several of them at once. The sample helpers are shared with the code that builds
 * the whole Pso.
 */
#include "gles/cstate/draw/pso/cstate_pso_fragment.h"

#include <string.h>

#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"

namespace {

constexpr uint32_t kPointsCode = 1;
constexpr uint32_t kIndexBits = 0x7F;
constexpr uint32_t kPointCoordComponents = 2;
constexpr uint32_t kInstructionBudget = 256;

// Without a filled source the descriptor keeps its present contents, and only the sample fields
// below are set.
void TakeFilled(cstate_isd* isd, const cstate_isd_source* source, uint32_t samples)
{
    if (source != nullptr && source->filled != nullptr) {
        memcpy(isd->bytes, source->filled->bytes, sizeof(isd->bytes));
    }
    const uint32_t mask = gles_block_load(*isd, CSTATE_ISD_SAMPLE_MASK);
    // Keeps the high byte and sets the low one fully: 0x1203 becomes 0x12FF.
    gles_block_store(*isd, CSTATE_ISD_SAMPLE_MASK, (mask & 0xFF00u) | 0xFFu);
    gles_block_store(*isd, CSTATE_ISD_MSAA_MODE, cstate_msaa_mode(samples));
}

}  // namespace

// Only 2 and 4 samples have a mode of their own; 1, 8 or any other count gives 0.
uint32_t cstate_msaa_mode(uint32_t samples)
{
    return samples == 2 ? 1 : samples == 4 ? 2 : 0;
}

uint32_t cstate_draw_sample_count(const cstate_draw_state* state, uint32_t sample_count)
{
    uint32_t samples = sample_count;
    for (uint32_t i = 0; i < state->target_count && i < 8; ++i) {
        // A target counts only if it is enabled, has a format and a positive sample count. The
        // sign is checked before the cast, as a negative value would turn into a huge unsigned
        // one.
        if ((state->target_mask >> i & 1u) != 0 && state->targets[i].format != nullptr &&
            state->targets[i].samples > 0 && static_cast<uint32_t>(state->targets[i].samples) > samples) {
            samples = static_cast<uint32_t>(state->targets[i].samples);
        }
    }
    return samples;
}

// Removes the two point-coordinate components and moves the attributes behind them down by two.
// With W and Z present, first is 2 + 1 + 1 = 4, so index 6 becomes 4 while index 3 stays.
void cstate_isd_drop_point_coord(cstate_isd* isd, uint32_t special_outputs)
{
    gles_block_store(*isd, CSTATE_ISD_POINT_COORD_IN_PEB, 0);
    const uint32_t first = kPointCoordComponents + gles_block_load(*isd, CSTATE_ISD_W_IN_PEB) +
                           gles_block_load(*isd, CSTATE_ISD_Z_IN_PEB) + gles_block_load(*isd, CSTATE_ISD_PID_IN_PEB);
    const uint32_t normals = gles_block_load(*isd, CSTATE_ISD_NUM_NORMAL_ATTR);
    for (uint32_t i = 0; i < normals && i < CSTATE_ISD_NAD_COUNT; ++i) {
        const uint32_t index = gles_block_load(*isd, cstate_isd_nad_attr(i));
        if ((index & CSTATE_ISD_NO_ATTRIBUTE) != 0) {
            continue;
        }
        // Compared before the shift, because special_outputs is matched against the index as it
        // was first laid out.
        if (index == special_outputs) {
            gles_block_store(*isd, cstate_isd_nad_attr(i), CSTATE_ISD_NO_ATTRIBUTE);
        } else if (index >= first) {
            gles_block_store(*isd, cstate_isd_nad_attr(i), index - kPointCoordComponents);
        }
    }
    const uint32_t prefetches = gles_block_load(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR);
    for (uint32_t i = 0; i < prefetches && i < CSTATE_ISD_PFD_COUNT; ++i) {
        const uint32_t index = gles_block_load(*isd, cstate_isd_pfd_attr(i));
        // Only the low seven bits are compared, but the whole value is reduced. As first is at
        // least 2, the subtraction cannot borrow from the bits above: 0x85 becomes 0x83.
        if ((index & kIndexBits) >= first) {
            gles_block_store(*isd, cstate_isd_pfd_attr(i), index - kPointCoordComponents);
        }
    }
}

// Takes the sample count as given, with no look at targets, executable flags or topology.
void cstate_isd_build_internal(cstate_isd* isd, const cstate_isd_source* source, uint32_t sample_count)
{
    TakeFilled(isd, source, sample_count);
}

void cstate_pso_build_isd(cstate_pso* pso, const cstate_draw_state* state, uint32_t sample_count,
                          const cstate_job_request* request, const cstate_isd_source* source)
{
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    TakeFilled(isd, source, cstate_draw_sample_count(state, sample_count));
    if (source != nullptr && (source->flag_word & CSTATE_EXEC_FLAG_SINGLE_INST_WARP) != 0) {
        gles_block_store(*isd, CSTATE_ISD_SINGLE_INST_WARP_ENABLE, 1);
    }
    if (request->topology != kPointsCode && gles_block_load(*isd, CSTATE_ISD_POINT_COORD_IN_PEB) != 0) {
        // Without a source no entry can match the passed value, since entries carrying that bit
        // are skipped first.
        cstate_isd_drop_point_coord(isd, source != nullptr ? source->special_outputs : CSTATE_ISD_NO_ATTRIBUTE);
    }
}

// A pipe that ends early loads no tile, so the request is cleared in both descriptors to keep them
// consistent.
void cstate_dsd_drop_load_tile(cstate_dsd* dsd, cstate_isd* isd)
{
    if (gles_block_load(*dsd, CSTATE_DSD_EZ_END_PIPE) != 0) {
        gles_block_store(*isd, CSTATE_ISD_LOAD_TILE_ENABLE, 0);
        gles_block_store(*dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 0);
    }
}

// Expects the tessellation, vertex, fragment, depth-stencil, interpolation and raster parts to be
// stored already.
void cstate_pso_finish_fragment(cstate_fragment_loads* loads, cstate_pso* pso, const cstate_job_request* request,
                                uint32_t restart_flag, const cstate_fragment_program* program)
{
    *loads = {};
    auto* tess = cstate_pso_part<cstate_tess>(pso, CSTATE_PSO_TESS_BYTE);
    auto* vsd = cstate_pso_part<cstate_vsd>(pso, CSTATE_PSO_VSD_BYTE);
    auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    auto* rsd = cstate_pso_part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
    // Tessellation turns primitive restart off regardless of the request. Otherwise a zero
    // restart_flag leaves the bit untouched.
    if (gles_block_load(*tess, CSTATE_TESS_TESS_ON) != 0) {
        gles_block_store(*pso, CSTATE_PSO_PRIM_RESTART_ENABLE, 0);
    } else if (restart_flag != 0) {
        gles_block_store(*pso, CSTATE_PSO_PRIM_RESTART_ENABLE, request->restart_mode != 0 ? 1 : 0);
    }
    // The two stages' instruction buffers share one budget.
    if (gles_block_load(*fsd, CSTATE_FSD_IB_COUNT) + gles_block_load(*vsd, CSTATE_VSD_IB_COUNT) > kInstructionBudget) {
        // The vertex side gives way: 200 and 100 exceed 256, so its count becomes 0 and the
        // fragment count stays. A sum of exactly 256 is kept.
        gles_block_store(*vsd, CSTATE_VSD_IB_COUNT, 0);
    }
    if (program == nullptr || program->has_fragment == 0) {
        return;
    }
    // With neither a shader nor bypass there is no fragment work, so the pipe ends early. The last
    // call below reacts to this bit.
    if (gles_block_load(*fsd, CSTATE_FSD_FS_ON) == 0 && gles_block_load(*isd, CSTATE_ISD_BYPASS_ENABLE) == 0) {
        gles_block_store(*dsd, CSTATE_DSD_EZ_END_PIPE, 1);
    }
    // With a point coordinate, W and a vertex output size of 3 this is 2 + 1 + 12 = 15. A point
    // coordinate dropped earlier no longer counts.
    const uint32_t components = 2 * gles_block_load(*isd, CSTATE_ISD_POINT_COORD_IN_PEB) +
                                gles_block_load(*isd, CSTATE_ISD_PID_IN_PEB) +
                                gles_block_load(*isd, CSTATE_ISD_W_IN_PEB) + gles_block_load(*isd, CSTATE_ISD_Z_IN_PEB) +
                                4 * gles_block_load(*vsd, CSTATE_VSD_OUTPUT_SIZE);
    gles_block_store(*isd, CSTATE_ISD_NUM_PEB_COMP, components);
    if (program->mark_unset != nullptr) {
        program->mark_unset(isd);
    }
    // The raster descriptor gets the same count as the interpolation one, so the two agree.
    gles_block_store(*rsd, CSTATE_RSD_NUM_PEB_COMP, components);
    // Replaces the provisional mask from TakeFilled, so the raster descriptor has to be built
    // before this.
    gles_block_store(*isd, CSTATE_ISD_SAMPLE_MASK, gles_block_load(*rsd, CSTATE_RSD_SAMPLE_MASK));
    const bool attachment = gles_block_load(*isd, CSTATE_ISD_LOAD_ATTACHMENT_ENABLE) != 0;
    loads->load = gles_block_load(*isd, CSTATE_ISD_LOAD_TILE_ENABLE) != 0 || attachment ||
                  gles_block_load(*isd, CSTATE_ISD_RESOLVE_ENABLE) != 0;
    gles_block_store(*dsd, CSTATE_DSD_LOAD_CMD_ENABLE, loads->load);
    loads->load_depth = program->last_stage_reads_framebuffer != 0 || attachment;
    gles_block_store(*dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE, loads->load_depth);
    // Must come last, as the load command bit it may clear is stored just above.
    cstate_dsd_drop_load_tile(dsd, isd);
}
