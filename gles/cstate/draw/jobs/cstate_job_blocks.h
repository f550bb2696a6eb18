// Compute job blocks: the compute job descriptor with its shader
// descriptor, thread storage, resource mapping and bindless area carved as
// one record; the thread-storage fields of work-group local memory; and the
// packing of a dispatch's work-group size and counts into the job
// descriptor.  Dispatches and the emulated geometry stage's passes run as
// these jobs.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_JOB_BLOCKS_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_JOB_BLOCKS_H

#include <stdint.h>

#include "gles/cstate/state/gles_state.h"

struct cstate_draw_state;
struct cstate_desc_arenas;
struct cmem_chunk_list;

// The compute job descriptor (96 bytes; its job header at bit 0).
struct cstate_cjd {
    uint8_t bytes[96];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_cjd> = sizeof(cstate_cjd);
// The 61-bit job dimensions word spans two 32-bit units.
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_TYPE = {129, 7};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_DIMENSIONS_LOW = {256, 32};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_DIMENSIONS_HIGH = {288, 29};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_WORKGROUP_YSPLIT = {320, 5};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_WORKGROUP_ZSPLIT = {325, 5};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_XSPLIT = {330, 6};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_YSPLIT = {336, 6};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_ZSPLIT = {342, 6};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_WORKGROUP_ID_MODE = {348, 1};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_GLOBAL_OFFSET_ID = {352, 13};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_END_INVOCATION_ID = {365, 13};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_JOB_TASK_SPLIT = {378, 6};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_CSD_PTR = {384, 32};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_TSD_PTR = {416, 32};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_RMU_PTR = {512, 32};
inline constexpr gles_block_field<cstate_cjd> CSTATE_CJD_BINDLESS_PTR = {544, 32};
inline constexpr gles_block_field_row<cstate_cjd> CSTATE_CJD_FIELDS[] = {
    {"JobType", CSTATE_CJD_JOB_TYPE},
    {"JobDimensions low", CSTATE_CJD_JOB_DIMENSIONS_LOW},
    {"JobDimensions high", CSTATE_CJD_JOB_DIMENSIONS_HIGH},
    {"WorkgroupYsplit", CSTATE_CJD_WORKGROUP_YSPLIT},
    {"WorkgroupZsplit", CSTATE_CJD_WORKGROUP_ZSPLIT},
    {"JobXsplit", CSTATE_CJD_JOB_XSPLIT},
    {"JobYsplit", CSTATE_CJD_JOB_YSPLIT},
    {"JobZsplit", CSTATE_CJD_JOB_ZSPLIT},
    {"WorkgroupIdMode", CSTATE_CJD_WORKGROUP_ID_MODE},
    {"GlobalOffsetId", CSTATE_CJD_GLOBAL_OFFSET_ID},
    {"EndInvocationId", CSTATE_CJD_END_INVOCATION_ID},
    {"JobTaskSplit", CSTATE_CJD_JOB_TASK_SPLIT},
    {"CsdPtr", CSTATE_CJD_CSD_PTR},
    {"TsdPtr", CSTATE_CJD_TSD_PTR},
    {"RmuPtr", CSTATE_CJD_RMU_PTR},
    {"BindlessPtr", CSTATE_CJD_BINDLESS_PTR},
};
static_assert(gles_block_fields_valid(CSTATE_CJD_FIELDS));

// The compute shader descriptor (32 bytes).
struct cstate_csd {
    uint8_t bytes[32];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_csd> = sizeof(cstate_csd);
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_CS_ON = {0, 1};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_SIMD_MODE = {1, 1};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_INPUT_GID = {2, 1};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_TOTAL_SIZE = {4, 6};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_IB_PARTITION = {10, 3};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_INPUT_SUB_GID = {13, 1};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_INPUT_LOCAL_INDEX = {14, 1};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_IB_COUNT = {20, 8};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_DYNAMIC_PROGRAM_CONTROL_LEVEL = {28, 4};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_PC = {32, 32};
// The storage table of the binding descriptor that follows the code.
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_USHARP_ADDR = {160, 28};
inline constexpr gles_block_field<cstate_csd> CSTATE_CSD_USHARP_COUNT = {188, 4};
inline constexpr gles_block_field_row<cstate_csd> CSTATE_CSD_FIELDS[] = {
    {"CsOn", CSTATE_CSD_CS_ON},
    {"SimdMode", CSTATE_CSD_SIMD_MODE},
    {"InputGid", CSTATE_CSD_INPUT_GID},
    {"TotalSize", CSTATE_CSD_TOTAL_SIZE},
    {"IbPartition", CSTATE_CSD_IB_PARTITION},
    {"InputSubGid", CSTATE_CSD_INPUT_SUB_GID},
    {"InputLocalIndex", CSTATE_CSD_INPUT_LOCAL_INDEX},
    {"IbCount", CSTATE_CSD_IB_COUNT},
    {"DynamicProgramControlLevel", CSTATE_CSD_DYNAMIC_PROGRAM_CONTROL_LEVEL},
    {"Pc", CSTATE_CSD_PC},
    {"UsharpAddr", CSTATE_CSD_USHARP_ADDR},
    {"UsharpCount", CSTATE_CSD_USHARP_COUNT},
};
static_assert(gles_block_fields_valid(CSTATE_CSD_FIELDS));

// The thread-storage descriptor (24 bytes).
struct cstate_tsd {
    uint8_t bytes[24];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_tsd> = sizeof(cstate_tsd);
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_TLS_SIZE = {0, 5};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE = {5, 1};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_LOCAL_ATOMIC_ENABLE = {6, 1};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_MAX_VTCGTC_LINE_USAGE = {7, 2};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE = {9, 1};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_MAX_FREE_LINE_USAGE = {10, 2};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_WLS_SIZE_SCALE = {21, 5};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_SINGLE_GPC = {34, 1};
// The work-group local slots a shader core holds, minus one.
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_WLS_SLOTS = {38, 5};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_MAX_SM_IN_LSC = {43, 2};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_TLS_BASE_LOW = {64, 32};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_TLS_BASE_HIGH = {96, 32};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_WLS_BASE_LOW = {128, 32};
inline constexpr gles_block_field<cstate_tsd> CSTATE_TSD_WLS_BASE_HIGH = {160, 32};
inline constexpr gles_block_field_row<cstate_tsd> CSTATE_TSD_FIELDS[] = {
    {"TlsSize", CSTATE_TSD_TLS_SIZE},
    {"BinningSingleInstWarpEnable", CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE},
    {"LocalAtomicEnable", CSTATE_TSD_LOCAL_ATOMIC_ENABLE},
    {"MaxVtcgtcLineUsage", CSTATE_TSD_MAX_VTCGTC_LINE_USAGE},
    {"RenderingSingleInstWarpEnable", CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE},
    {"MaxFreeLineUsage", CSTATE_TSD_MAX_FREE_LINE_USAGE},
    {"WlsSizeScale", CSTATE_TSD_WLS_SIZE_SCALE},
    {"SingleGpc", CSTATE_TSD_SINGLE_GPC},
    {"WlsSlots", CSTATE_TSD_WLS_SLOTS},
    {"MaxSmInLsc", CSTATE_TSD_MAX_SM_IN_LSC},
    {"TlsBasePtr low", CSTATE_TSD_TLS_BASE_LOW},
    {"TlsBasePtr high", CSTATE_TSD_TLS_BASE_HIGH},
    {"WlsBasePtr low", CSTATE_TSD_WLS_BASE_LOW},
    {"WlsBasePtr high", CSTATE_TSD_WLS_BASE_HIGH},
};
static_assert(gles_block_fields_valid(CSTATE_TSD_FIELDS));

// Where the records of a compute job block lie, in bytes from its start.
inline constexpr uint32_t CSTATE_COMPUTE_CSD_OFFSET = 96;
inline constexpr uint32_t CSTATE_COMPUTE_TSD_OFFSET = 128;
inline constexpr uint32_t CSTATE_COMPUTE_RMU_OFFSET = 384;
inline constexpr uint32_t CSTATE_COMPUTE_BINDLESS_OFFSET = 512;
inline constexpr uint32_t CSTATE_COMPUTE_BLOCK_SIZE = 548;
inline constexpr uint32_t CSTATE_GEOMETRY_RECORD_STRIDE = 768;
inline constexpr uint32_t CSTATE_GEOMETRY_RECORDS_MULTI = 3;
inline constexpr uint32_t CSTATE_JOB_BLOCK_ALIGNMENT_LOG2 = 8;

// Status of a dispatch the job descriptor cannot describe.
inline constexpr int CSTATE_DISPATCH_REFUSED = 3;

// What the compute builder knows of a dispatch besides its sizes: the
// warps one work group takes (at least 1) and the compute properties word.
struct cstate_dispatch_info {
    uint32_t warps_per_group;
    uint32_t properties;
    uint32_t reserved;
};

// A zero-filled, wired compute job block (548 bytes, 256-byte aligned)
// from the draw state's selected arena; its resource mapping becomes the
// draw state's current one.  Null when no memory.
uint8_t* cstate_alloc_compute_job_block(cstate_draw_state* state, const cstate_desc_arenas* arenas);
// One wired record (pass mode 1) or three 768 bytes apart (any other
// mode), zero-filled; `stride` receives 768.  Null when no memory.
uint8_t* cstate_alloc_geometry_job_block(cmem_chunk_list* arena, uint32_t pass_mode, uint32_t* stride);

// Work-group local storage of `size` bytes per work group.
void cstate_set_wls_slots(cstate_tsd* tsd, uint32_t size);
// The internal draw's reset: what the compute reset does without an
// executable.
void cstate_reset_internal_thread_storage(cstate_tsd* tsd);

// Packs the work-group size and counts (all at least 1) and the task split
// read from `csd`.  0, or CSTATE_DISPATCH_REFUSED (nothing written) when
// the total work-group count does not fit 32 bits.
int cstate_set_dispatch_dimensions(cstate_cjd* cjd, const cstate_csd* csd, const uint32_t local_size[3],
                                   const uint32_t groups[3], const cstate_dispatch_info* info);

#endif
