/*
 * Turns a filled binning job descriptor into recorded jobs and the dependencies between them.
 * cstate_emit_draw_jobs first sizes the storage the draw's shader variants need, then emits vertex
 * constants, tessellation passes, the binning job and fragment constants in that order, stopping
 * at the first nonzero status. The transform feedback entry point wraps it, queueing built-in work
 * before and accounting after. The calls share the draw record, whose last_job links one draw's
 * binning job to a later one.
 */
#include "gles/cstate/draw/jobs/cstate_draw_emit.h"

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_xfb_account.h"

namespace {

constexpr uint32_t kStageVertex = CSTATE_FOLD_STAGE_VERTEX;
constexpr uint32_t kStageFragment = CSTATE_FOLD_STAGE_FRAGMENT;
constexpr uint32_t kDirtyVertex = 1;
constexpr uint32_t kDirtyFragment = 0;
constexpr uint32_t kPassBinning = 3;

const cpom_variant_entry* Variant(const void* slot)
{
    return static_cast<const cpom_variant_entry*>(slot);
}

// True when at least one of the given bits is set, so a test for two stages together has to
// compare the masked value instead, as the tessellation check below does.
bool Has(const cstate_draw_state* state, uint32_t bit)
{
    return (state->stage_mask & bit) != 0;
}

cmem_chunk_list* PrimaryArena(const cstate_draw_state* state)
{
    return state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr;
}

// Raises each running maximum independently and leaves both alone for a missing entry or variant.
// With sizes 64 and 0, a variant holding 32 and 16 gives 64 and 16.
void TakeSizes(const cpom_variant_entry* entry, uint32_t* size_1, uint32_t* size_2)
{
    if (entry == nullptr || entry->variant == nullptr) {
        return;
    }
    // The executable's first storage size and its thread-local storage.
    const cpom_stage_variant& variant = *entry->variant;
    *size_1 = variant.word116 > *size_1 ? variant.word116 : *size_1;
    *size_2 = variant.tls_size > *size_2 ? variant.tls_size : *size_2;
}

}  // namespace

// Both results are zeroed before the first return, so a draw without a pipeline, or whose
// special_flag is not 1, reports 0 and 0.
void cstate_draw_storage_sizes(const cstate_draw_state* state, uint32_t* size_1, uint32_t* size_2)
{
    *size_1 = 0;
    *size_2 = 0;
    const auto* pipeline = reinterpret_cast<const cpom_pipeline*>(state->pipeline);
    if (pipeline == nullptr || pipeline->special_flag != 1) {
        return;
    }
    const cstate_draw_program* program = state->draw_program;
    const bool geometry = Has(state, CSTATE_STAGE_BIT_GEOMETRY);
    // This mode counts just the geometry variants and the fragment variant. The return keeps the
    // vertex and tessellation variants out of the maximum.
    if (state->mode == CSTATE_MODE_GEOMETRY_RENDERING) {
        if (program != nullptr) {
            TakeSizes(program->geometry_binning, size_1, size_2);
            TakeSizes(program->geometry_rendering, size_1, size_2);
        }
        if (Has(state, CSTATE_STAGE_BIT_FRAGMENT)) {
            TakeSizes(Variant(state->fragment_variant), size_1, size_2);
        }
        return;
    }
    const uint32_t both_tess = CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION;
    if (Has(state, CSTATE_STAGE_BIT_VERTEX)) {
        TakeSizes(Variant(state->vertex_variants[1]), size_1, size_2);
        // The other vertex variant counts only for active transform feedback with the vertex stage
        // last. One tessellation bit alone does not rule it out: both must be set for the masks to
        // be equal.
        if (state->xfb_was_active != 0 && !geometry && (state->stage_mask & both_tess) != both_tess) {
            TakeSizes(Variant(state->vertex_variants[0]), size_1, size_2);
        }
    }
    if (program != nullptr && Has(state, CSTATE_STAGE_BIT_TESS_CONTROL)) {
        TakeSizes(program->tess_control[state->instance_input != 0 ? 1 : 0], size_1, size_2);
    }
    if (program != nullptr && Has(state, CSTATE_STAGE_BIT_TESS_EVALUATION)) {
        TakeSizes(cstate_tes_variant_entry(state, 0), size_1, size_2);
        // Without a geometry stage the second evaluation variant runs too.
        if (!geometry) {
            TakeSizes(cstate_tes_variant_entry(state, 1), size_1, size_2);
        }
    }
    // With a geometry stage, the fragment variant is counted in the geometry rendering mode above
    // instead.
    if (Has(state, CSTATE_STAGE_BIT_FRAGMENT) && !geometry) {
        TakeSizes(Variant(state->fragment_variant), size_1, size_2);
    }
}

int cstate_emit_draw_jobs(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                          cstate_bjd* bjd, const cstate_dcd* dcd)
{
    // cstate_draw_storage_sizes
    uint32_t size_1 = 0;
    uint32_t size_2 = 0;
    cstate_draw_storage_sizes(state, &size_1, &size_2);
    // The vertex stage's constants, as a job of their own when it has some.
    int32_t vertex_job = -1;
    // The index stays -1 unless a job is emitted, which the dependency step below tests.
    int status = cstate_emit_stage_constants(request, record, state, PrimaryArena(state), &vertex_job,
                                    Variant(state->vertex_variants[1]), 0, bjd->bytes, dcd, kStageVertex,
                                    kDirtyVertex);
    if (status != 0) {
        return status;
    }
    // The binning job's registration.
    const cstate_job_registration info{CSTATE_RECORD_KIND_BINNING, size_1, size_2, 0, request->indirect, 0};
    // Tessellation adds its passes ahead of the binning job.
    if (Has(state, CSTATE_STAGE_BIT_TESS_EVALUATION) && state->mode != CSTATE_MODE_GEOMETRY_RENDERING) {
        // The pass is stored before the call so that the descriptor already carries it when the
        // tessellation jobs are added.
        gles_block_store(*bjd, CSTATE_BJD_PROCESSING_PASS, kPassBinning);
        status = cstate_add_tess_pass_jobs(record, request, bjd, &info, PrimaryArena(state));
        if (status != 0) {
            return status;
        }
    }
    // cstate_register_job
    cstate_job_entry_block entry{info, -1, record, bjd};
    status = cstate_register_job(&entry);
    if (status != 0) {
        return status;
    }
    // Valid only once registration has succeeded, so the layer count and dependencies have to come
    // after it.
    const int32_t index = entry.index;
    // The frame manager marks that many layers for the job.
    if (Has(state, CSTATE_STAGE_BIT_GEOMETRY)) {
        cstate_draw_record_job(record, index)->count = state->layer_count;
    }
    // The binning job waits for the vertex constants' job.
    if (vertex_job != -1) {
        cstate_draw_record_add_dependency(record, index, vertex_job);
    }
    // A draw not issued by the application waits for the previously recorded job. This must read
    // last_job before the assignment below, or the job would depend on itself.
    if (request->app_draw == 0) {
        cstate_draw_record_add_dependency(record, index, record->last_job);
    }
    record->last_job = index;
    // The fragment stage's target words and constants.
    if (Has(state, CSTATE_STAGE_BIT_FRAGMENT)) {
        cstate_copy_target_words(state, record);
        int32_t fragment_job = -1;
        // A failure here comes after the binning job is registered and last_job has moved; neither
        // is undone.
        return cstate_emit_stage_constants(request, record, state, PrimaryArena(state), &fragment_job,
                                  Variant(state->fragment_variant), 0, nullptr, dcd, kStageFragment, kDirtyFragment);
    }
    return 0;
}

int cstate_emit_draw_jobs_xfb(cstate_draw_state* state, const cstate_job_request* request,
                              cstate_draw_record* record, cstate_bjd* bjd, const cstate_dcd* dcd)
{
    int status;
    // The built-ins are queued ahead of the draw's own jobs, and only when feedback is active as
    // well as on the slow path.
    if (state->xfb_was_active != 0 && state->xfb_slow_path != 0) {
        status = cstate_queue_xfb_builtins(state, record, bjd);
        if (status != 0) {
            return status;
        }
    }
    status = cstate_emit_draw_jobs(state, request, record, bjd, dcd);
    if (status != 0) {
        return status;
    }
    // Accounting runs only after the draw's jobs were emitted successfully, and its status becomes
    // the result.
    if (state->xfb_was_active != 0) {
        return cstate_account_xfb(state, request, record, bjd);
    }
    return 0;
}
