/*
 * Builds small jobs in descriptor memory and enters them into a draw record. Both flush functions
 * start from the same zeroed descriptor with its common flags, add their own cache flags and the
 * stage bit, and register the result. The tessellation function copies the binning descriptor once
 * per pass and chains the copies through the record's last job. Running out of memory and a
 * refused registration return the same status, and what was carved or entered before the failure
 * stays.
 */
#include "gles/cstate/draw/jobs/cstate_job_registration.h"

#include "gles/base/gles_status.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kJobAlignmentLog2 = 6;
cmem_chunk_list* Primary(const cstate_draw_state* state)
{
    // Flushes come from the primary arena whatever arena the draw state has selected.
    return state != nullptr && state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr;
}

uint8_t* CarveFlush(cstate_draw_state* state)
{
    auto* job = static_cast<uint8_t*>(
        cstate_desc_carve(Primary(state), CSTATE_CACHE_FLUSH_JOB_BYTES, kJobAlignmentLog2));
    if (job != nullptr) {
        // The callers set only the flags they want, so the remaining ones must already be zero.
        memset_s(job, CSTATE_CACHE_FLUSH_JOB_BYTES, 0, CSTATE_CACHE_FLUSH_JOB_BYTES);
        cstate_field_store(job, CSTATE_JDH_JOB_TYPE, CSTATE_JOB_TYPE_CACHE_FLUSH);
        cstate_field_store(job, CSTATE_JDH_JOB_BARRIER, 1);
        cstate_field_store(job, CSTATE_CFD_INVALIDATE_GPCRW_CACHE, 1);
        cstate_field_store(job, CSTATE_CFD_CLEAN_L2_RW, 1);
    }
    return job;
}

void Stages(uint8_t* job, int compute)
{
    cstate_field_store(job, compute != 0 ? CSTATE_CFD_COMPUTE_ENABLE : CSTATE_CFD_BINNING_ENABLE, 1);
}

}  // namespace

int cstate_add_cache_flush_job(cstate_draw_record* record, cstate_draw_state* state, int invalidate_l2,
                               int compute)
{
    uint8_t* job = CarveFlush(state);
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cstate_field_store(job, CSTATE_CFD_CLEAN_L2_BYPASS, 1);
    cstate_field_store(job, CSTATE_CFD_INVALIDATE_L2_RW, invalidate_l2 != 0 ? 1 : 0);
    Stages(job, compute);
    cstate_job_registration info{};
    info.record_kind = CSTATE_RECORD_KIND_CACHE_FLUSH;
    return cstate_draw_record_add_job(record, &info, job) < 0 ? GLES_STATUS_GPU_MEMORY : GLES_STATUS_OK;
}

int cstate_add_barrier_job(cstate_draw_state* state, cstate_draw_record* record, int compute)
{
    uint8_t* job = CarveFlush(state);
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Unlike a pass flush, it drops the read-only L2 data and leaves the
    // bypass data alone.
    cstate_field_store(job, CSTATE_CFD_INVALIDATE_L2_RO, 1);
    Stages(job, compute);
    cstate_job_registration info{};
    info.record_kind = CSTATE_RECORD_KIND_CACHE_FLUSH;
    info.second_flag = compute != 0 ? 1 : 0;
    const int32_t index = cstate_draw_record_add_job(record, &info, job);
    if (index < 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The index is kept only once the job is entered, so a failure leaves the record's earlier
    // value in place.
    record->barrier_job = index;
    return GLES_STATUS_OK;
}

int cstate_add_tess_pass_jobs(cstate_draw_record* record, const cstate_job_request* request, const cstate_bjd* bjd,
                              const cstate_job_registration* info, cmem_chunk_list* arena)
{
    for (uint32_t pass = 1; pass <= 2; ++pass) {
        // Each pass needs its own copy because the pass number is stored inside the descriptor;
        // the caller's `bjd` is not changed.
        auto* copy = static_cast<cstate_bjd*>(cstate_desc_carve(arena, CSTATE_BJD_COPY_BYTES, kJobAlignmentLog2));
        if (copy == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        memset_s(copy, CSTATE_BJD_COPY_BYTES, 0, CSTATE_BJD_COPY_BYTES);
        // Without a source descriptor the pass starts from zeros.
        if (bjd != nullptr) {
            memcpy_s(copy, CSTATE_BJD_COPY_BYTES, bjd, CSTATE_BJD_COPY_BYTES);
        }
        gles_block_store(*copy, CSTATE_BJD_OUTPUT_INDEX_ENABLE, 0);
        gles_block_store(*copy, CSTATE_BJD_PROCESSING_PASS, pass);
        cstate_job_registration pass_info = *info;
        // The flush kind, 5, is the base just below the two pass kinds: pass 1 gives 6 and pass 2
        // gives 7.
        pass_info.record_kind = CSTATE_RECORD_KIND_CACHE_FLUSH + pass;
        const int32_t index = cstate_draw_record_add_job(record, &pass_info, copy);
        if (index < 0) {
            return GLES_STATUS_GPU_MEMORY;
        }
        // Because last_job moves on below, pass 1 is tied to the job before it and pass 2 to pass
        // 1. Application draws get no dependency here, but still advance last_job.
        if (request->app_draw == 0 && record->last_job >= 0) {
            cstate_draw_record_add_dependency(record, index, record->last_job);
        }
        record->last_job = index;
    }
    return GLES_STATUS_OK;
}
