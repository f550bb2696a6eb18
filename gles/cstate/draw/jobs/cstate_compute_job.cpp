/*
 * Builds the GPU job of a compute dispatch in one block of the frame's descriptor memory and
 * registers it in the draw record. The group counts and the local size are checked first; then the
 * block is carved and filled with shader code and bindings, dispatch dimensions, thread storage
 * settings and stage constants. An indirect dispatch also records the GPU work that patches this
 * block, ahead of the compute job itself. The first failing step ends the build with its status,
 * so the compute job is registered only once the earlier steps have succeeded.
 */
#include "gles/cstate/draw/jobs/cstate_compute_job.h"

#include <string.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kComputeStage = 0;
constexpr uint32_t kTableAlignmentLog2 = 8;
constexpr uint32_t kInputAlignmentLog2 = 4;
constexpr uint32_t kNumWorkGroupsBytes = 12;
constexpr char kNumWorkGroups[] = "gl_orvanta_NumWorkGroups";

// Rounds up to the number of bits that can index value items: 5 gives 32 - clz(4) = 3, and 8 also
// gives 3. The early return covers 1, for which __builtin_clz(0) would be undefined.
uint32_t CeilLog2(uint32_t value)
{
    return value <= 1 ? 0 : 32u - static_cast<uint32_t>(__builtin_clz(value - 1));
}

// Descriptor memory has the same address for the CPU and the GPU, so a pointer's value can go into
// a descriptor unchanged.
uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// The direct path passes this word to the dimension setup and the indirect path hands it to the
// FCP job, so both work from the same value. It is 0 without a driver context.
uint32_t ComputeProperties(const cstate_job_request* request)
{
    gles_context* context = request->context;
    return context != nullptr && context->driver_context != nullptr
               ? base_gpu_prop_compute_word(context->driver_context)
               : 0;
}

// The indirect dispatch's FCP job, and the copy of the counts into the
// work-group-count builtin when the program reads it.
int AddIndirectPatch(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                     uint8_t* block, const cpom_variant_entry* binding)
{
    cmem_chunk_list* arena = state->desc_arenas->primary;
    auto* table = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_INDIRECT_TABLE_BYTES, kTableAlignmentLog2));
    auto* input = static_cast<uint32_t*>(
        table != nullptr ? cstate_desc_carve(arena, 2 * sizeof(uint32_t), kInputAlignmentLog2) : nullptr);
    if (table == nullptr || input == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Carved memory is not cleared, so the table is zeroed before its entries are stored. The two
    // input words need no clearing because both are written below.
    memset_s(table, CSTATE_INDIRECT_TABLE_BYTES, 0, CSTATE_INDIRECT_TABLE_BYTES);
    const uint64_t address = request->indirect_address;
    // The table entry for the counts starts at a 16-byte boundary, so the FCP job gets the
    // remaining byte offset separately as its first input word.
    const uint32_t k = static_cast<uint32_t>(address % 16);
    input[0] = k;
    input[1] = ComputeProperties(request);
    cstate_store_fcp_csharp(table, Address(input), 0, 1);
    cstate_store_fcp_csharp(table + CSTATE_FCP_CSHARP_BYTES, Address(block), 0, CSTATE_INDIRECT_JOB_UNITS);
    // Covers the offset plus the 12 bytes of counts, rounded up to 16-byte units. With k = 4 the
    // counts end at byte 16 and (4 + 27) >> 4 = 1 unit is enough; with k = 8 they end at byte 20
    // and take 2.
    cstate_store_fcp_csharp(table + 2 * CSTATE_FCP_CSHARP_BYTES, address & ~uint64_t{15}, 0, (k + 27) >> 4);
    const cstate_fcp_job_request fcp = {Address(table), Address(block) + CSTATE_INDIRECT_PATCH_OFFSET, input,
                                        CSTATE_FCP_INDIRECT_DISPATCH};
    int status = cstate_add_fcp_job(record, request->context, state, &fcp, 1);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    const cpom_linked_program* linked = cstate_stage_linked_info(state, kComputeStage);
    int32_t symbol = -1;
    // Only a program that reads the work-group count needs the copy; for others the FCP job alone
    // completes the patch.
    if (linked == nullptr || cpom_symbols_has_active(&linked->symbols, &symbol, kNumWorkGroups) == 0) {
        return GLES_STATUS_OK;
    }
    uint32_t offset = 0;
    status = cpom_symbols_stage_binding(&linked->symbols, binding, symbol, &offset, cpom_stage_slot_at(kComputeStage));
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The address is read back out of the job block, so the block's resource mapping must be
    // filled before this function runs.
    const uint64_t area = cstate_compute_rmu_address(block);
    if (area == 0) {
        // Without a uniform area the copy would land at the bottom of the
        // address space.
        CDBG_ERROR(CDBG_MODULE_CSTATE, "indirect dispatch: the program reads %s but has no uniform area",
                   kNumWorkGroups);
        return GLES_STATUS_FAILED;
    }
    return cstate_add_dma_copy(record, state, address, area + offset, kNumWorkGroupsBytes, 1);
}

}  // namespace

// The work-group local size is returned twice: as the third registered size and as the input of
// the slot count. Both must come from the same variant.
cstate_executable_storage cstate_executable_storage_of(const cpom_variant_entry* binding)
{
    cstate_executable_storage storage{};
    if (binding != nullptr && binding->variant != nullptr) {
        const cpom_stage_variant& variant = *binding->variant;
        // The same first and second sizes a draw registers for its stages.
        storage.sizes[0] = variant.word116;
        storage.sizes[1] = variant.tls_size;
        storage.sizes[2] = variant.wls_size;
        storage.workgroup_local = variant.wls_size;
    }
    return storage;
}

int cstate_bind_stage_code(cstate_draw_record* record, cstate_draw_state* state, uint8_t* target,
                           const cpom_variant_entry* binding)
{
    cpom_executable_copy_code_view(binding, target);
    auto* sbd = reinterpret_cast<cstate_sbd*>(target + CSTATE_CSD_SBD_OFFSET);
    return cstate_build_stage_sbd_alt(record, state, state->mode, sbd, binding);
}

void cstate_reset_thread_storage(cstate_tsd* tsd, const cpom_variant_entry* binding)
{
    gles_block_store(*tsd, CSTATE_TSD_LOCAL_ATOMIC_ENABLE, 0);
    gles_block_store(*tsd, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE, 1);
    gles_block_store(*tsd, CSTATE_TSD_MAX_FREE_LINE_USAGE, 0);
    gles_block_store(*tsd, CSTATE_TSD_SINGLE_GPC, 0);
    // Without an executable the slot count is worked out from 0 local bytes.
    cstate_set_wls_slots(tsd, cstate_executable_storage_of(binding).workgroup_local);
}

uint64_t cstate_compute_rmu_address(const uint8_t* job)
{
    return cstate_stage_uniform_block(job + CSTATE_COMPUTE_RMU_OFFSET, kComputeStage).address;
}

int cstate_build_compute_job(cstate_draw_state* state, const cstate_job_request* request,
                             cstate_draw_record* record)
{
    const uint32_t* groups = request->groups;
    // This test comes before the indirect flag is looked at, so an indirect dispatch must also
    // arrive with three non-zero counts or no job is built for it.
    if (groups[0] == 0 || groups[1] == 0 || groups[2] == 0) {
        return GLES_STATUS_OK;
    }
    const cpom_linked_program* linked = cstate_stage_linked_info(state, kComputeStage);
    if (linked == nullptr || linked->local_size_present == 0) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t local[3] = {linked->local_size[0], linked->local_size[1], linked->local_size[2]};
    if (local[0] == 0 || local[1] == 0 || local[2] == 0) {
        return GLES_STATUS_FAILED;
    }
    // Adds up the bits that the six dimensions need together. A local size of 8x8x1 with 16x16x1
    // groups takes 3 + 3 + 0 + 4 + 4 + 0 = 14 bits.
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        bits += CeilLog2(local[i]) + CeilLog2(groups[i]);
    }
    if (bits > CSTATE_JOB_DIMENSION_BITS) {
        return GLES_STATUS_FAILED;
    }
    // Selects the primary arenas, matching the constants step below, which carves from the primary
    // list directly.
    state->arena_select = 0;
    // A dispatch's descriptors come from the frame it is recorded into.
    cstate_bind_frame_arenas(state);
    // Binding changes nothing when the draw state has no frame, so the arenas can still be null
    // here.
    if (state->desc_arenas == nullptr) {
        return GLES_STATUS_FAILED;
    }
    uint8_t* block = cstate_alloc_compute_job_block(state, state->desc_arenas);
    if (block == nullptr) {
        return GLES_STATUS_FAILED;
    }
    auto* cjd = reinterpret_cast<cstate_cjd*>(block);
    auto* csd = reinterpret_cast<cstate_csd*>(block + CSTATE_COMPUTE_CSD_OFFSET);
    auto* tsd = reinterpret_cast<cstate_tsd*>(block + CSTATE_COMPUTE_TSD_OFFSET);
    const auto* binding = static_cast<const cpom_variant_entry*>(state->compute_variant);
    gles_block_store(*cjd, CSTATE_CJD_JOB_TYPE, CSTATE_JOB_TYPE_COMPUTE);
    if (cstate_bind_stage_code(record, state, csd->bytes, binding) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t threads = local[0] * local[1] * local[2];
    // Rounds the threads of one work group up to whole warps of 64 or 32. A 10x10x1 group has 100
    // threads: 2 warps of 64 or 4 of 32. The mode is read from the shader descriptor, so the stage
    // code must be bound first.
    const uint32_t warps = gles_block_load(*csd, CSTATE_CSD_SIMD_MODE) != 0 ? (threads + 63) / 64 : (threads + 31) / 32;
    const cstate_dispatch_info info = {warps, ComputeProperties(request), 0};
    int status = cstate_set_dispatch_dimensions(cjd, csd, local, groups, &info);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    gles_block_store(*cjd, CSTATE_CJD_WORKGROUP_ID_MODE, 0);
    gles_block_store(*cjd, CSTATE_CJD_GLOBAL_OFFSET_ID, 0);
    cstate_reset_thread_storage(tsd, binding);
    // The constants step reports its folding job through this index, which is linked to the
    // compute job once that job has an index of its own.
    int32_t folding = -1;
    status = cstate_emit_stage_constants(request, record, state, state->desc_arenas->primary, &folding, binding,
                                         Address(csd) + CSTATE_CSD_SBD_OFFSET, nullptr, nullptr,
                                         CSTATE_FOLD_STAGE_COMPUTE, CSTATE_CONSTANTS_DIRTY_COMPUTE);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The patch rewrites dispatch fields in the block on the GPU, so it is recorded after the CPU
    // has written them and before the job that reads them is registered.
    if (request->indirect != 0) {
        status = AddIndirectPatch(state, request, record, block, binding);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    const cstate_executable_storage storage = cstate_executable_storage_of(binding);
    cstate_job_registration job{};
    job.record_kind = CSTATE_RECORD_KIND_COMPUTE;
    job.size_1 = storage.sizes[0];
    job.size_2 = storage.sizes[1];
    job.size_3 = storage.sizes[2];
    job.first_flag = request->indirect;
    job.second_flag = 1;
    const int32_t index = cstate_draw_record_add_job(record, &job, block);
    if (index < 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cstate_draw_record_add_dependency(record, index, folding);
    return GLES_STATUS_OK;
}
