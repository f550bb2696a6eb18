/*
 * Builds the compute jobs that run a geometry stage ahead of the draw that renders its output, and
 * the memory blocks of the patch that goes with them. Setup comes first: it chooses one or three
 * passes and leaves the patch's values with the context. The pass builder then flushes, takes one
 * block with a slot per pass, fills the slots, queues the builtins and registers the jobs, the
 * geometry pass last. The draw state carries the pass mode, the current stage and the RMU pointer
 * between these steps, and record->last_job is the chain on which a newly registered pass waits.
 */
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"

#include <string.h>

#include "gles/base/gles_status.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"
#include "gles/cstate/draw/jobs/cstate_compute_job.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kOnePass = CSTATE_GEOMETRY_ONE_PASS;
constexpr uint32_t kThreePasses = 3;
// A log2 value: 8 asks for blocks that start on a 256-byte boundary.
constexpr uint32_t kPatchAlignmentLog2 = 8;
// The dispatch every pass runs with: fixed splits and 256 invocations.
constexpr uint32_t kWorkgroupSplit = 8;
constexpr uint32_t kJobXsplit = 13;
constexpr uint32_t kJobYZsplit = 32;
// The index of the last invocation, not a count, so 256 invocations are stored as 255.
constexpr uint32_t kEndInvocationId = 255;
constexpr uint32_t kJobTaskSplit = 13;
constexpr uint32_t kJobDimensions = 0xFF;
// The unit counts match 16-byte units rounded up: 12 input bytes take 1, the 160 bytes of the
// counter source take 10 and 20 counter bytes take 2. A change to one of the block sizes has to be
// carried over here.
constexpr uint32_t kInputUnits = 1;
constexpr uint32_t kCounterSourceUnits = 10;
constexpr uint32_t kCounterUnits = 2;

uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// The variant a pass runs: the executable's first.
const cpom_variant_entry* PassBinding(const cstate_draw_state* state, uint32_t stage)
{
    // Null means there is no executable for the stage, which is what setup tests before it chooses
    // three passes.
    return cstate_first_variant(cstate_stage_program(state, stage));
}

// Fills one pass's slot: the job header at its start, then the CSD, TSD and RMU at fixed offsets
// behind it. It leaves state->mode and state->current_rmu on this pass, so a caller that fills
// several slots has to set both again. A failed step returns its code with the slot partly filled.
int FillPass(cstate_draw_state* state, cstate_draw_record* record, uint8_t* job, uint32_t stage)
{
    auto* cjd = reinterpret_cast<cstate_cjd*>(job);
    auto* csd = reinterpret_cast<cstate_csd*>(job + CSTATE_COMPUTE_CSD_OFFSET);
    auto* tsd = reinterpret_cast<cstate_tsd*>(job + CSTATE_COMPUTE_TSD_OFFSET);
    const cpom_variant_entry* binding = PassBinding(state, stage);
    // Stage and RMU go into the draw state before the calls below, because the buffer table
    // builder is handed neither of them and can learn them from the state alone.
    state->mode = stage;
    state->current_rmu = job + CSTATE_COMPUTE_RMU_OFFSET;
    gles_block_store(*cjd, CSTATE_CJD_JOB_TYPE, CSTATE_JOB_TYPE_COMPUTE);
    int status = cstate_bind_stage_code(record, state, csd->bytes, binding);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    uint64_t table = 0;
    uint32_t count = 0;
    status = cstate_build_geometry_buffer_table(state, state->desc_arenas->primary, &table, &count);
    if (table != 0 && count != 0) {
        // The field holds address bits 4 to 31, that is the table's place in 16-byte units:
        // 0x12345680 is stored as 0x01234568.
        gles_block_store(*csd, CSTATE_CSD_USHARP_ADDR, static_cast<uint32_t>((table >> 4) & 0x0FFFFFFF));
        // Stored less one, so a single entry is held as 0. The test for a zero count above keeps
        // the subtraction from wrapping.
        gles_block_store(*csd, CSTATE_CSD_USHARP_COUNT, count - 1);
    }
    if (status != GLES_STATUS_OK) {
        return status;
    }
    cstate_reset_thread_storage(tsd, binding);
    gles_block_store(*cjd, CSTATE_CJD_WORKGROUP_YSPLIT, kWorkgroupSplit);
    gles_block_store(*cjd, CSTATE_CJD_WORKGROUP_ZSPLIT, kWorkgroupSplit);
    gles_block_store(*cjd, CSTATE_CJD_JOB_XSPLIT, kJobXsplit);
    gles_block_store(*cjd, CSTATE_CJD_JOB_YSPLIT, kJobYZsplit);
    gles_block_store(*cjd, CSTATE_CJD_JOB_ZSPLIT, kJobYZsplit);
    gles_block_store(*cjd, CSTATE_CJD_WORKGROUP_ID_MODE, 0);
    gles_block_store(*cjd, CSTATE_CJD_GLOBAL_OFFSET_ID, 0);
    gles_block_store(*cjd, CSTATE_CJD_END_INVOCATION_ID, kEndInvocationId);
    gles_block_store(*cjd, CSTATE_CJD_JOB_TASK_SPLIT, kJobTaskSplit);
    gles_block_store(*cjd, CSTATE_CJD_JOB_DIMENSIONS_LOW, kJobDimensions);
    gles_block_store(*cjd, CSTATE_CJD_JOB_DIMENSIONS_HIGH, 0);
    gles_block_store(*csd, CSTATE_CSD_INPUT_GID, 0);
    gles_block_store(*csd, CSTATE_CSD_INPUT_SUB_GID, 0);
    gles_block_store(*csd, CSTATE_CSD_INPUT_LOCAL_INDEX, 1);
    return GLES_STATUS_OK;
}

// Enters pass `job` after the remembered last job, then the cache flush
// that separates it from what follows.
int RegisterPass(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                 uint8_t* job, uint32_t stage, int invalidate_l2)
{
    const cstate_executable_storage storage = cstate_executable_storage_of(PassBinding(state, stage));
    cstate_job_registration info{};
    info.record_kind = CSTATE_RECORD_KIND_COMPUTE;
    // The sizes come from the pass's own executable, so passes with different storage needs are
    // entered with different numbers.
    info.size_1 = storage.sizes[0];
    info.size_2 = storage.sizes[1];
    info.size_3 = storage.sizes[2];
    info.first_flag = request->indirect;
    info.second_flag = 0;
    const int32_t index = cstate_draw_record_add_job(record, &info, job);
    // Leaves before last_job changes, so a job that was not entered never becomes the one later
    // work waits on.
    if (index < 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // last_job has to be read here before the next line replaces it; in the other order the job
    // would depend on itself.
    cstate_draw_record_add_dependency(record, index, record->last_job);
    record->last_job = index;
    // Auxiliary passes come here with invalidate_l2 0 and the geometry pass with 1, so that
    // request goes out just once, on the flush behind the last pass.
    return cstate_add_cache_flush_job(record, state, invalidate_l2, 1);
}

}  // namespace

// A null context gives the same answer as a context that keeps no values, so the caller has one
// case to test.
const cstate_geometry_emulation* cstate_context_geometry_emulation(gles_context* context)
{
    return context != nullptr ? static_cast<const cstate_geometry_emulation*>(context->geometry_emulation) : nullptr;
}

// Has to run before cstate_build_geometry_pass_jobs, which takes its number of passes from the
// mode stored here.
void cstate_setup_geometry_emulation(cstate_draw_state* state, gles_context* context,
                                     cstate_geometry_emulation* values, uint32_t instances, uint32_t primitives,
                                     uint32_t vertex_room, uint64_t indirect_instances)
{
    // One pass sizes the rendering draw by the room each output primitive
    // is given (the counter patch's output table).  Without that room it
    // cannot bound the output: three passes then count what the stage
    // wrote, where the program has the auxiliary passes' executables.
    const bool counted = vertex_room == 0 && PassBinding(state, CSTATE_GEOMETRY_PASS_STAGES[1]) != nullptr &&
                         PassBinding(state, CSTATE_GEOMETRY_PASS_STAGES[2]) != nullptr;
    // A room of 6 gives one pass. A room of 0 gives three when stages 8 and 9 both have an
    // executable, and falls back to one when either is missing.
    state->geometry_pass_mode = counted ? kThreePasses : kOnePass;
    const auto* indices = reinterpret_cast<const cstate_geometry_indices*>(state->geometry_record);
    *values = {};
    // Without a geometry record the maximum vertex count is 0 rather than left over from an
    // earlier draw, since the whole structure was cleared above.
    values->geometry_word = indices != nullptr ? indices->max_vertices : 0;
    values->pass_word = vertex_room;
    values->device_word = instances;
    values->pending_instances = indirect_instances;
    values->primitives = primitives;
    // The draw's binning job ahead of the pass counts the primitives it
    // assembles, an indirect draw's from its commands, into its spare
    // block: the patch reads them there.  Taking the block leaves none for
    // a later draw whose binning job carved no fresh one.
    values->counter_source = Address(state->spare_block);
    state->spare_block = nullptr;
    // The context keeps the pointer and not a copy, so the caller's structure must outlive
    // whatever reads it through the context.
    context->geometry_emulation = values;
}

// Carves the three blocks in turn, trying the next one only if the one before succeeded, so the
// test of the last pointer covers them all. On failure `out` stays cleared, and blocks already
// carved are left with the arena.
int cstate_alloc_geometry_patch_blocks(cmem_chunk_list* arena, cstate_geometry_patch_blocks* out)
{
    *out = {};
    auto* table = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_GEOMETRY_PATCH_TABLE_BYTES,
                                                          kPatchAlignmentLog2));
    auto* input = static_cast<uint32_t*>(
        table != nullptr ? cstate_desc_carve(arena, CSTATE_GEOMETRY_PATCH_INPUT_BYTES, kPatchAlignmentLog2)
                         : nullptr);
    auto* counters = static_cast<uint8_t*>(
        input != nullptr ? cstate_desc_carve(arena, CSTATE_GEOMETRY_COUNTER_BYTES, kPatchAlignmentLog2) : nullptr);
    if (counters == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset_s(table, CSTATE_GEOMETRY_PATCH_TABLE_BYTES, 0, CSTATE_GEOMETRY_PATCH_TABLE_BYTES);
    memset_s(input, CSTATE_GEOMETRY_PATCH_INPUT_BYTES, 0, CSTATE_GEOMETRY_PATCH_INPUT_BYTES);
    // This clear gives the counters their starting zero; the input words and the table are filled
    // later, by cstate_fill_geometry_patch_inputs.
    memset_s(counters, CSTATE_GEOMETRY_COUNTER_BYTES, 0, CSTATE_GEOMETRY_COUNTER_BYTES);
    *out = {table, input, counters};
    return GLES_STATUS_OK;
}

int cstate_fill_geometry_patch_inputs(const cstate_geometry_emulation* values, uint32_t pass_mode,
                                      uint8_t* table, uint32_t* input, uint64_t counters)
{
    if (values == nullptr || table == nullptr || input == nullptr) {
        return GLES_STATUS_FAILED;
    }
    input[0] = values->geometry_word;
    // A room of 4 is passed on as 4 in one-pass mode and as 0 in three-pass mode, where the output
    // is counted instead of bounded.
    input[1] = pass_mode == kOnePass ? values->pass_word : 0;
    input[2] = values->device_word;
    // The table's order is fixed: the input words, then the counter source, then the counters. The
    // source address may be 0 here, when setup found no spare block.
    cstate_store_fcp_csharp(table, Address(input), 0, kInputUnits);
    cstate_store_fcp_csharp(table + CSTATE_FCP_CSHARP_BYTES, values->counter_source, 0, kCounterSourceUnits);
    cstate_store_fcp_csharp(table + 2 * CSTATE_FCP_CSHARP_BYTES, counters, 0, kCounterUnits);
    return GLES_STATUS_OK;
}

// Relies on the mode chosen by setup. The slots are filled before a pass is registered, so a
// failure while filling leaves no pass job in the record.
int cstate_build_geometry_pass_jobs(cstate_draw_state* state, const cstate_job_request* request,
                                    cstate_draw_record* record)
{
    // The rendering draw after this pass copies its vertex count from where
    // this pass's builtins keep it, never from an earlier pass's memory.
    state->geometry_builtins_address = 0;
    state->geometry_pending_patch = {};
    int status = cstate_add_cache_flush_job(record, state, 0, 0);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    state->arena_select = 0;
    if (state->desc_arenas == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const uint32_t pass_mode = state->geometry_pass_mode;
    uint32_t stride = 0;
    uint8_t* block = cstate_alloc_geometry_job_block(state->desc_arenas->primary, pass_mode, &stride);
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const uint32_t passes = pass_mode == kOnePass ? 1 : 3;
    // Slots lie `stride` bytes apart: with three passes, offsets 0, stride and 2 x stride hold
    // stages 4, 8 and 9. The geometry pass is in the first slot although it is registered last.
    for (uint32_t i = 0; i < passes; ++i) {
        status = FillPass(state, record, block + i * stride, CSTATE_GEOMETRY_PASS_STAGES[i]);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    // The builder leaves the draw state on the geometry pass itself.
    state->mode = CSTATE_GEOMETRY_PASS_STAGES[0];
    state->current_rmu = block + CSTATE_COMPUTE_RMU_OFFSET;
    // Handed the filled block before a pass is registered, so jobs this step enters in the record
    // stand ahead of the passes.
    status = cstate_queue_geometry_builtins(state, request->context, record, block, pass_mode, stride);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The auxiliary passes run first, in record order, each behind the one
    // before; the geometry pass itself comes last.
    for (uint32_t i = 1; i < passes; ++i) {
        status = RegisterPass(state, request, record, block + i * stride, CSTATE_GEOMETRY_PASS_STAGES[i], 0);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    // With three passes the registration order is therefore stages 8, 9 and 4; with one pass the
    // loop above does nothing.
    status = RegisterPass(state, request, record, block, CSTATE_GEOMETRY_PASS_STAGES[0], 1);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // Set after the last registration has succeeded, so a build that failed part way does not mark
    // the record.
    record->builder_bytes[CSTATE_RECORD_GEOMETRY_PASS_BYTE] = 1;
    return GLES_STATUS_OK;
}
