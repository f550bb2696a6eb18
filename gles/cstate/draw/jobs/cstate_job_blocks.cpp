/*
 * Carves and fills the memory blocks behind compute jobs, and packs a dispatch's sizes into the
 * job descriptor. Both allocators zero their block and then wire each descriptor to the records at
 * fixed offsets behind it, so the caller gets records whose internal pointers are set and whose
 * other fields are zero. The thread-storage functions and the dimension packing fill in fields of
 * such records. The packing reads the control level and total size from the shader descriptor, so
 * those must be stored before it runs.
 */
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"

#include <string.h>

#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "umd/utils/core/bits.h"

namespace {

// Warps a shader core runs at once for each dynamic program control level.
constexpr uint32_t kWarpLimit[] = {64, 64, 32, 20, 16, 12, 10, 8, 6, 4};
constexpr uint32_t kHighestLevel = sizeof(kWarpLimit) / sizeof(kWarpLimit[0]) - 1;
constexpr uint32_t kJobCountShift = 13;
constexpr uint32_t kMaxTasksPerCore = 32;
constexpr uint32_t kWlsBytesPerCore = 8192;
constexpr uint32_t kMaxWlsSlots = 32;

uint32_t Low32(const void* pointer)
{
    // The descriptor's pointer fields are 32 bits wide, so the upper half of the address is
    // dropped here.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Points the job descriptor at the records that follow it in its block.
void WireRecord(uint8_t* record)
{
    cstate_cjd& cjd = *reinterpret_cast<cstate_cjd*>(record);
    gles_block_store(cjd, CSTATE_CJD_CSD_PTR, Low32(record + CSTATE_COMPUTE_CSD_OFFSET));
    gles_block_store(cjd, CSTATE_CJD_TSD_PTR, Low32(record + CSTATE_COMPUTE_TSD_OFFSET));
    gles_block_store(cjd, CSTATE_CJD_RMU_PTR, Low32(record + CSTATE_COMPUTE_RMU_OFFSET));
    gles_block_store(cjd, CSTATE_CJD_BINDLESS_PTR, Low32(record + CSTATE_COMPUTE_BINDLESS_OFFSET));
}

uint32_t CeilLog2(uint32_t value)
{
    return Utils::Pow2U32CeilLog2(value);
}

}  // namespace

uint8_t* cstate_alloc_compute_job_block(cstate_draw_state* state, const cstate_desc_arenas* arenas)
{
    cmem_chunk_list* arena = state->arena_select != 0 ? arenas->alternate : arenas->primary;
    auto* block = static_cast<uint8_t*>(
        cstate_desc_carve(arena, CSTATE_COMPUTE_BLOCK_SIZE, CSTATE_JOB_BLOCK_ALIGNMENT_LOG2));
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, 0, CSTATE_COMPUTE_BLOCK_SIZE);
    WireRecord(block);
    // Reached only after a successful carve, so a failed allocation leaves the previous mapping
    // current.
    state->current_rmu = block + CSTATE_COMPUTE_RMU_OFFSET;
    return block;
}

uint8_t* cstate_alloc_geometry_job_block(cmem_chunk_list* arena, uint32_t pass_mode, uint32_t* stride)
{
    *stride = CSTATE_GEOMETRY_RECORD_STRIDE;
    const uint32_t records = pass_mode == 1 ? 1 : CSTATE_GEOMETRY_RECORDS_MULTI;
    const uint32_t size = records * CSTATE_GEOMETRY_RECORD_STRIDE;
    auto* block = static_cast<uint8_t*>(cstate_desc_carve(arena, size, CSTATE_JOB_BLOCK_ALIGNMENT_LOG2));
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, 0, size);
    for (uint32_t i = 0; i < records; ++i) {
        WireRecord(block + i * CSTATE_GEOMETRY_RECORD_STRIDE);
    }
    return block;
}

void cstate_set_wls_slots(cstate_tsd* tsd, uint32_t size)
{
    if (size == 0) {
        gles_block_store(*tsd, CSTATE_TSD_WLS_SLOTS, 0);
        gles_block_store(*tsd, CSTATE_TSD_MAX_SM_IN_LSC, 0);
    } else {
        // The field stores slots minus one in five bits, hence the clamp to 1 to 32: 1024 bytes
        // give 8 slots and store 7, 100 bytes give 81, cut to 32, and 16384 bytes give 0, raised
        // to 1, and store 0. MAX_SM_IN_LSC tells that last 0 from the 0 of no local memory.
        uint32_t slots = kWlsBytesPerCore / size;
        if (slots > kMaxWlsSlots) {
            slots = kMaxWlsSlots;
        }
        if (slots == 0) {
            slots = 1;
        }
        gles_block_store(*tsd, CSTATE_TSD_MAX_SM_IN_LSC, 1);
        gles_block_store(*tsd, CSTATE_TSD_WLS_SLOTS, slots - 1);
    }
    gles_block_store(*tsd, CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE, 0);
    gles_block_store(*tsd, CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE, 0);
}

void cstate_reset_internal_thread_storage(cstate_tsd* tsd)
{
    gles_block_store(*tsd, CSTATE_TSD_LOCAL_ATOMIC_ENABLE, 0);
    gles_block_store(*tsd, CSTATE_TSD_MAX_FREE_LINE_USAGE, 0);
    gles_block_store(*tsd, CSTATE_TSD_SINGLE_GPC, 0);
    gles_block_store(*tsd, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE, 1);
    cstate_set_wls_slots(tsd, 0);
}

int cstate_set_dispatch_dimensions(cstate_cjd* cjd, const cstate_csd* csd, const uint32_t local_size[3],
                                   const uint32_t groups[3], const cstate_dispatch_info* info)
{
    // Widened before multiplying, so 65536 x 65536 x 1 is seen as 2^32 and refused instead of
    // wrapping to 0.
    const uint64_t total = static_cast<uint64_t>(groups[0]) * groups[1] * groups[2];
    if (total > UINT32_MAX) {
        return CSTATE_DISPATCH_REFUSED;
    }
    // Each size gets just the bits its largest index needs. Local size 8x4x1 with 10x3x2 groups
    // gives bx 3, by 2, gx 4 and gy 2, so the job splits are 13, 17 and 19; the invocation part is
    // 7 | 3 << 3 = 31 and the group part 9 << 13 | 2 << 17 | 1 << 19.
    const uint32_t bx = CeilLog2(local_size[0]);
    const uint32_t by = CeilLog2(local_size[1]);
    const uint32_t gx = CeilLog2(groups[0]);
    const uint32_t gy = CeilLog2(groups[1]);

    gles_block_store(*cjd, CSTATE_CJD_WORKGROUP_YSPLIT, bx);
    gles_block_store(*cjd, CSTATE_CJD_WORKGROUP_ZSPLIT, bx + by);
    gles_block_store(*cjd, CSTATE_CJD_JOB_XSPLIT, kJobCountShift);
    gles_block_store(*cjd, CSTATE_CJD_JOB_YSPLIT, kJobCountShift + gx);
    gles_block_store(*cjd, CSTATE_CJD_JOB_ZSPLIT, kJobCountShift + gx + gy);

    const uint64_t invocation = static_cast<uint64_t>(local_size[0] - 1) |
                                static_cast<uint64_t>(local_size[1] - 1) << bx |
                                static_cast<uint64_t>(local_size[2] - 1) << (bx + by);
    const uint64_t dimensions = (invocation | static_cast<uint64_t>(groups[0] - 1) << kJobCountShift |
                                 static_cast<uint64_t>(groups[1] - 1) << (kJobCountShift + gx) |
                                 static_cast<uint64_t>(groups[2] - 1) << (kJobCountShift + gx + gy)) &
                                ((1ull << 61) - 1);
    gles_block_store(*cjd, CSTATE_CJD_JOB_DIMENSIONS_LOW, static_cast<uint32_t>(dimensions));
    gles_block_store(*cjd, CSTATE_CJD_JOB_DIMENSIONS_HIGH, static_cast<uint32_t>(dimensions >> 32));
    gles_block_store(*cjd, CSTATE_CJD_END_INVOCATION_ID, static_cast<uint32_t>(invocation) & 0x1FFF);

    // Levels past the table's end behave as its highest level.
    uint32_t level = gles_block_load(*csd, CSTATE_CSD_DYNAMIC_PROGRAM_CONTROL_LEVEL);
    if (level > kHighestLevel) {
        level = kHighestLevel;
    }
    // The stored total size is at most 63, so the quotient is at least 1 and the cap at least 8
    // before the level's limit applies. A stored 15 gives 8 * (64 / 16) = 32.
    uint32_t cap = 8 * (64 / (gles_block_load(*csd, CSTATE_CSD_TOTAL_SIZE) + 1));
    if (cap > kWarpLimit[level]) {
        cap = kWarpLimit[level];
    }
    const uint32_t warps = info->warps_per_group != 0 ? info->warps_per_group : 1;
    uint32_t per = cap / warps;
    if (per > kMaxTasksPerCore) {
        per = kMaxTasksPerCore;
    }
    uint64_t n = info->properties == 0 ? total : total / (4ull * info->properties);
    if (n == 0) {
        n = 1;
    }
    const uint32_t m = n < per ? static_cast<uint32_t>(n) : per;
    // With a cap of 32, 4 warps per group and 60 groups, m is 8 and the split 13 + 3 = 16. When a
    // group takes more warps than the cap, m is 0 and the split stays at 13.
    gles_block_store(*cjd, CSTATE_CJD_JOB_TASK_SPLIT, m <= 1 ? kJobCountShift : kJobCountShift + CeilLog2(m));
    return 0;
}
