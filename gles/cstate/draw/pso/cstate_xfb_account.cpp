/*
 * Tracks how much a draw captures into its transform-feedback buffers. One function copies the
 * capture strides of the last vertex-processing stage into the draw state. The other uses them to
 * advance each buffer's fill on the CPU or, on the slow path, queues a job through which the GPU
 * does the counting. The layout must be taken before a draw is accounted for, since without one
 * the CPU path adds nothing.
 */
#include "gles/cstate/draw/pso/cstate_xfb_account.h"

#include "gles/base/gles_status.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// One past the highest stage number, 9, so it cannot match a real stage.
constexpr uint32_t kNoCaptureStage = 10;
constexpr uint32_t kInputAlignmentLog2 = 8;
constexpr uint32_t kBuffers = 4;
// Capture-buffer kinds from 2 on are not counted.
constexpr uint32_t kCountedKinds = 2;

int CountOnGpu(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
               const cstate_bjd* bjd, uint32_t per_primitive)
{
    cmem_chunk_list* counting = state->desc_arenas != nullptr ? state->desc_arenas->counting : nullptr;
    auto* input = static_cast<uint8_t*>(cstate_desc_carve(counting, CSTATE_XFB_COUNTING_INPUT_BYTES,
                                                          kInputAlignmentLog2));
    if (input == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Words 0-3 carry the strides and word 4 the vertices per primitive. A buffer that is absent
    // or not counted keeps stride 0.
    uint32_t words[5] = {};
    const cstate_xfb_layout* layout = state->xfb_layout;
    for (uint32_t k = 0; layout != nullptr && k < layout->count && k < kBuffers; ++k) {
        if (layout->mode[k] < kCountedKinds) {
            words[k] = layout->stride[k];
        }
    }
    words[4] = per_primitive;
    memcpy_s(input, CSTATE_XFB_COUNTING_INPUT_BYTES, words, sizeof(words));

    // The job descriptor holds only the low half of the query address, so the full one is rebuilt
    // from the descriptor's own address. It must therefore be filled in before this call; 0 means
    // no query.
    const uint32_t query_low = gles_block_load(*bjd, CSTATE_BJD_PRIMITIVES_QUERY_RESULT_PTR);
    const uint64_t query = query_low != 0 ? Utils::GpuDescriptorAddrGet64addrFrom32addr(
                                                reinterpret_cast<uintptr_t>(bjd), query_low)
                                          : 0;
    // The command unit reads the state block, the query word and the
    // counting input through the transform-feedback overflow descriptor.
    cmem_chunk_list* primary = state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr;
    gles_xfb_overflow_record table{};
    if (gles_xfb_write_overflow_descriptor(state, primary, reinterpret_cast<uintptr_t>(input), query, &table) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The job is queued only once its input and descriptor are written, so a memory failure above
    // returns without adding one.
    const cstate_fcp_job_request fcp = {table.descriptor, table.parameters, nullptr, table.kind};
    return cstate_add_fcp_job(record, request->context, state, &fcp, 0);
}

}  // namespace

void cstate_xfb_take_layout(cstate_draw_state* state)
{
    const uint32_t stages = cstate_pipeline_stage_flags(state);
    uint32_t stage = kNoCaptureStage;
    // Capture takes the output of the last stage before rasterization, hence geometry before
    // tessellation evaluation before vertex.
    if ((stages & CSTATE_STAGE_BIT_GEOMETRY) != 0) {
        stage = CPOM_STAGE_GEOMETRY;
    } else if ((stages & CSTATE_STAGE_BIT_TESS_EVALUATION) != 0) {
        stage = CPOM_STAGE_TESS_EVAL;
    } else if ((stages & CSTATE_STAGE_BIT_VERTEX) != 0) {
        stage = CPOM_STAGE_VERTEX;
    }
    const cpom_linked_program* program = stage != kNoCaptureStage ? cstate_stage_linked_info(state, stage) : nullptr;
    if (program == nullptr) {
        state->xfb_layout = nullptr;
        return;
    }
    const cpom_xfb_varying_list& varyings = program->symbols.xfb;
    cstate_xfb_layout& layout = state->xfb_capture;
    layout = {};
    layout.count = varyings.buffer_count < kBuffers ? varyings.buffer_count : kBuffers;
    for (uint32_t k = 0; k < layout.count; ++k) {
        layout.stride[k] = varyings.buffers[k].stride;
        // A buffer no varying is written to needs no memory of its own.
        layout.mode[k] = varyings.buffers[k].empty;
    }
    // Points into the draw state itself, so the layout lives as long as the state and the next
    // call overwrites it.
    state->xfb_layout = &layout;
}

int cstate_account_xfb(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                       const cstate_bjd* bjd)
{
    // A geometry-emulated draw counts in its rendering draw.
    if ((state->stage_mask & CSTATE_STAGE_BIT_GEOMETRY) != 0 && state->mode != CSTATE_MODE_GEOMETRY_RENDERING) {
        return GLES_STATUS_OK;
    }
    const uint32_t per_primitive = gles_xfb_vertices_per_primitive(state->xfb_primitive_code);
    if (state->xfb_slow_path != 0) {
        return CountOnGpu(state, request, record, bjd, per_primitive);
    }
    uint64_t vertices;
    const uint32_t n = request->instance_count;
    if (n == 1) {
        // The 64-bit arithmetic lets a range from 0 to 0xFFFFFFFF give 2^32 instead of wrapping to
        // 0.
        vertices = uint64_t{request->last} - request->first + 1;
    } else {
        const uint32_t w = request->vertex_out_byte;
        // The byte packs an odd factor above a 5-bit shift: w = 34 gives (2 * 1 + 1) << 2 = 12
        // vertices per instance, so 24 for two instances.
        vertices = uint64_t{n} * ((2ull * (w >> 5) + 1) << (w & 31));
    }
    // Must come before the modulo below, which would otherwise divide by zero.
    if (per_primitive == 0) {
        return GLES_STATUS_FAILED;
    }
    // A trailing incomplete primitive is not counted: 11 vertices at 3 per primitive become 9,
    // which advances a buffer of stride 16 by 144.
    const uint64_t whole = vertices - vertices % per_primitive;
    const cstate_xfb_layout* layout = state->xfb_layout;
    if (layout == nullptr || state->xfb_streams == nullptr) {
        return GLES_STATUS_OK;
    }
    for (uint32_t k = 0; k < layout->count && k < kBuffers; ++k) {
        state->xfb_streams->buffers[k].used += whole * layout->stride[k];
    }
    return GLES_STATUS_OK;
}
