// Small jobs the FCP runs ahead of a draw's or dispatch's work: FCP
// operations fed from a packed command template (indirect dispatch counts,
// geometry-pass counters, transform-feedback counting, bin sorting) and
// DMA copy lists.  Templates are packed once per distinct input and kept
// in a per-context cache; jobs copy them by value.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_FCP_JOBS_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_FCP_JOBS_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cstate/draw/jobs/cstate_desc_fields.h"

struct cctx_context;
struct gles_context;
struct cstate_draw_state;
struct cstate_draw_record;
struct cstate_job_request;

// The FCP command descriptor (16 bytes), operation variant.
inline constexpr uint32_t CSTATE_FCP_BYTES = 16;
inline constexpr cstate_field CSTATE_FCP_CMD_ENABLE = {0, 1, 0};
inline constexpr cstate_field CSTATE_FCP_CMD_TYPE = {1, 2, 0};
inline constexpr cstate_field CSTATE_FCP_TYPE = {8, 6, 0};
inline constexpr cstate_field CSTATE_FCP_MCU_EN = {14, 1, 0};
inline constexpr cstate_field CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES = {15, 8, 0};
inline constexpr cstate_field CSTATE_FCP_NUM_PACK_CMD = {23, 9, 0};
inline constexpr cstate_field CSTATE_FCP_CMD_ADDR = {32, 32, 0};
inline constexpr cstate_field CSTATE_FCP_CSHARP_ADDR = {64, 32, 0};
inline constexpr cstate_field CSTATE_FCP_PACK_CMD_ADDR = {96, 32, 0};
inline constexpr cstate_field_row CSTATE_FCP_FIELDS[] = {
    {"FcpCmdEnable", CSTATE_FCP_CMD_ENABLE},
    {"FcpCmdType", CSTATE_FCP_CMD_TYPE},
    {"FcpType", CSTATE_FCP_TYPE},
    {"McuEn", CSTATE_FCP_MCU_EN},
    {"NumCSharpBufEntries", CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES},
    {"NumPackCmd", CSTATE_FCP_NUM_PACK_CMD},
    {"FcpCmdAddr", CSTATE_FCP_CMD_ADDR},
    {"CsharpAddr", CSTATE_FCP_CSHARP_ADDR},
    {"PackCmdAddr", CSTATE_FCP_PACK_CMD_ADDR},
};
static_assert(cstate_fields_valid(CSTATE_FCP_FIELDS, CSTATE_FCP_BYTES));
// The DMA-list variant of the same 16 bytes.
inline constexpr cstate_field CSTATE_FCP_DMA_CMD_ADDR = {3, 44, 0};  // address / 16
inline constexpr cstate_field CSTATE_FCP_NUM_DMA = {64, 10, 1};
inline constexpr cstate_field_row CSTATE_FCP_DMA_FIELDS[] = {
    {"FcpCmdEnable", CSTATE_FCP_CMD_ENABLE},
    {"FcpCmdType", CSTATE_FCP_CMD_TYPE},
    {"DmaCmdAddr", CSTATE_FCP_DMA_CMD_ADDR},
    {"NumDma", CSTATE_FCP_NUM_DMA},
};
static_assert(cstate_fields_valid(CSTATE_FCP_DMA_FIELDS, CSTATE_FCP_BYTES));

// FcpCmd (16 bytes); sizes in 16-byte units.
inline constexpr uint32_t CSTATE_FCP_CMD_BYTES = 16;
inline constexpr cstate_field CSTATE_FCPCMD_INST_ADDR = {0, 44, 0};  // address / 16
inline constexpr cstate_field CSTATE_FCPCMD_INST_SIZE = {44, 10, 0};
inline constexpr cstate_field CSTATE_FCPCMD_TOTAL_SIZE = {54, 10, 0};
inline constexpr cstate_field CSTATE_FCPCMD_INPUT_SIZE = {64, 10, 0};
inline constexpr cstate_field CSTATE_FCPCMD_NUM_OUTPUT = {74, 10, 0};
inline constexpr cstate_field CSTATE_FCPCMD_OUTPUT_CMD_ADDR = {84, 32, 0};
inline constexpr cstate_field CSTATE_FCPCMD_DMA_OUT_SIZE = {116, 10, 0};
inline constexpr cstate_field_row CSTATE_FCPCMD_FIELDS[] = {
    {"FcpInstAddr", CSTATE_FCPCMD_INST_ADDR},
    {"FcpInstSize", CSTATE_FCPCMD_INST_SIZE},
    {"TotalSize", CSTATE_FCPCMD_TOTAL_SIZE},
    {"InputSize", CSTATE_FCPCMD_INPUT_SIZE},
    {"NumOutput", CSTATE_FCPCMD_NUM_OUTPUT},
    {"OutputCmdAddr", CSTATE_FCPCMD_OUTPUT_CMD_ADDR},
    {"DmaOutSize", CSTATE_FCPCMD_DMA_OUT_SIZE},
};
static_assert(cstate_fields_valid(CSTATE_FCPCMD_FIELDS, CSTATE_FCP_CMD_BYTES));

// FcpOutCmd (8 bytes).
inline constexpr uint32_t CSTATE_FCP_OUT_CMD_BYTES = 8;
inline constexpr cstate_field CSTATE_FCPOUT_DMA_OUT_ADDR = {0, 44, 0};  // address / 16
inline constexpr cstate_field CSTATE_FCPOUT_OUTPUT_TCM_ADDR = {44, 10, 0};
inline constexpr cstate_field CSTATE_FCPOUT_DMA_OUT_SIZE = {54, 10, 0};
inline constexpr cstate_field_row CSTATE_FCPOUT_FIELDS[] = {
    {"DmaOutAddr", CSTATE_FCPOUT_DMA_OUT_ADDR},
    {"FcpOutputTcmAddr", CSTATE_FCPOUT_OUTPUT_TCM_ADDR},
    {"DmaOutSize", CSTATE_FCPOUT_DMA_OUT_SIZE},
};
static_assert(cstate_fields_valid(CSTATE_FCPOUT_FIELDS, CSTATE_FCP_OUT_CMD_BYTES));

// FcpCsharp (8 bytes), one entry of an FCP input table; bits 62-63 are
// never written.
inline constexpr uint32_t CSTATE_FCP_CSHARP_BYTES = 8;
inline constexpr cstate_field CSTATE_FCPCS_ADDRESS = {0, 48, 0};
inline constexpr cstate_field CSTATE_FCPCS_JUMP_EN = {48, 1, 0};
inline constexpr cstate_field CSTATE_FCPCS_SIZE = {49, 13, 0};
inline constexpr cstate_field_row CSTATE_FCPCS_FIELDS[] = {
    {"Address", CSTATE_FCPCS_ADDRESS},
    {"CsharpJumpEn", CSTATE_FCPCS_JUMP_EN},
    {"Size", CSTATE_FCPCS_SIZE},
};
static_assert(cstate_fields_valid(CSTATE_FCPCS_FIELDS, CSTATE_FCP_CSHARP_BYTES));
// One C# entry: the address keeps its low 48 bits, the size counts the
// entry's units.
void cstate_store_fcp_csharp(uint8_t* entry, uint64_t address, uint32_t jump, uint32_t units);

// FcpPkc (4 bytes), one input package.
inline constexpr uint32_t CSTATE_FCP_PKC_BYTES = 4;
inline constexpr cstate_field CSTATE_FCPPKC_INDEX = {0, 8, 0};
inline constexpr cstate_field CSTATE_FCPPKC_OFFSET = {8, 12, 0};
inline constexpr cstate_field CSTATE_FCPPKC_SIZE = {20, 12, 0};
inline constexpr cstate_field_row CSTATE_FCPPKC_FIELDS[] = {
    {"Index", CSTATE_FCPPKC_INDEX},
    {"Offset", CSTATE_FCPPKC_OFFSET},
    {"Size", CSTATE_FCPPKC_SIZE},
};
static_assert(cstate_fields_valid(CSTATE_FCPPKC_FIELDS, CSTATE_FCP_PKC_BYTES));

// DmaCmd (16 bytes); bits 123-127 are never written.
inline constexpr uint32_t CSTATE_DMA_CMD_BYTES = 16;
inline constexpr cstate_field CSTATE_DMA_DST_ADDR = {0, 48, 0};
inline constexpr cstate_field CSTATE_DMA_SRC_ADDR = {48, 48, 0};
inline constexpr cstate_field CSTATE_DMA_SIZE = {96, 27, 1};
inline constexpr cstate_field_row CSTATE_DMA_CMD_FIELDS[] = {
    {"DmaDstAddr", CSTATE_DMA_DST_ADDR},
    {"DmaSrcAddr", CSTATE_DMA_SRC_ADDR},
    {"DmaSize", CSTATE_DMA_SIZE},
};
static_assert(cstate_fields_valid(CSTATE_DMA_CMD_FIELDS, CSTATE_DMA_CMD_BYTES));

// The job header of every job a descriptor builder carves, at byte 16 of
// the job.  Bit 128 belongs to the frame manager and is never written.
inline constexpr uint32_t CSTATE_JOB_HEADER_BYTE = 16;
inline constexpr cstate_field CSTATE_JDH_JOB_TYPE = {129, 7, 0};
inline constexpr cstate_field CSTATE_JDH_JOB_BARRIER = {136, 1, 0};
inline constexpr cstate_field CSTATE_JDH_SUPPRESS_PREFETCH = {139, 1, 0};
enum : uint32_t {
    CSTATE_JOB_TYPE_NULL = 0,
    CSTATE_JOB_TYPE_CACHE_FLUSH = 2,
    CSTATE_JOB_TYPE_COMPUTE = 3,
    CSTATE_JOB_TYPE_BINNING = 4,
};

// FCP job (64 bytes) and DMA job (32 bytes).
inline constexpr uint32_t CSTATE_FCP_JOB_BYTES = 64;
inline constexpr uint32_t CSTATE_FCP_JOB_CMD_BYTE = 32;
inline constexpr uint32_t CSTATE_FCP_JOB_OUT_CMD_BYTE = 48;
inline constexpr uint32_t CSTATE_DMA_JOB_BYTES = 32;

// Builder types, by the job that requests them.
enum cstate_fcp_builder_type : uint32_t {
    CSTATE_FCP_INDIRECT_DISPATCH = 0,
    CSTATE_FCP_GEOMETRY_COUNTERS = 1,
    CSTATE_FCP_XFB_COUNTING = 2,
    CSTATE_FCP_BIN_SORT = 3,
    CSTATE_FCP_UNUSED_OPERATION = 4,
    CSTATE_FCP_BUILDER_COUNT = 5,
};

// What a builder packs and the cache keeps: the three descriptors as an
// FCP job holds them, with the per-job addresses 0.
struct cstate_fcp_template {
    uint8_t fcp[CSTATE_FCP_BYTES];
    uint8_t cmd[CSTATE_FCP_CMD_BYTES];
    uint8_t out_cmd[CSTATE_FCP_OUT_CMD_BYTES];
};

// The bin sort's input: the count n, the tile columns w and rows h.
struct cstate_fcp_bin_sort_input {
    uint32_t count;
    uint32_t columns;
    uint32_t rows;
};

// What a requester hands over.
struct cstate_fcp_job_request {
    uint64_t csharp_table;
    uint64_t dma_output;
    const void* input;  // may be null
    uint32_t builder_type;
};

// Where a fetched template goes.
struct cstate_fcp_job_slots {
    uint8_t* fcp;
    uint8_t* cmd;
    uint8_t* out_cmd;
    uint64_t csharp_table;
    uint64_t dma_output;
};

// GPU memory the builders' package tables live in, kept until the cache
// goes.
struct cstate_fcp_memory {
    cctx_context* context;
    cmem_handle* handles;
    uint32_t count;
    uint32_t capacity;
};

struct cstate_fcp_memory_block {
    cmem_handle* handle;
    cmem_mapping mapping;
};

struct cstate_descriptor_cache {
    cctx_context* context;
    cutils_uintmap map;
    pthread_mutex_t mutex;
    uint8_t map_ready;
    uint8_t mutex_ready;
    cstate_fcp_memory memory;
};

// One builder's operations; builders carry no data.
struct cstate_fcp_builder {
    int (*init)(void);
    int (*build)(cstate_fcp_memory* memory, const void* input, cstate_fcp_template* out);
    uint64_t (*key)(const void* input);
    uint32_t (*type)(void);
};

struct cstate_descriptor_builders {
    cctx_context* context;
    const cstate_fcp_builder* builders[CSTATE_FCP_BUILDER_COUNT];
    cstate_descriptor_cache* cache;
};

// The builder of a type (null above 4).
const cstate_fcp_builder* cstate_fcp_builder_of(uint32_t type);

// The context's set: made when its draw-state module starts (on failure
// the set stays null and FCP requests fail with 3) and released with it.
int cstate_descriptor_builders_init(gles_context* context);
// The last step of the GL state module: the context's set, 0, or 2 when it
// cannot be made (the slot then stays empty and the module fails).
int cstate_draw_state_complete(gles_context* context);
void cstate_descriptor_builders_term(gles_context* context);
cstate_descriptor_builders* cstate_get_descriptor_builders(gles_context* context);
// 0 with *out set, 2 when memory runs out or a builder's init fails
// (its code).
int cstate_create_descriptor_builders(cctx_context* context, cstate_descriptor_builders** out);
void cstate_destroy_descriptor_builders(cstate_descriptor_builders* set);

// Copies the template of (type, input) into the slots, building it on the
// first request; 0, 2 without memory, 3 for an unknown type, or the
// build's code.
int cstate_fetch_descriptor(cstate_descriptor_builders* set, uint32_t type, const void* input,
                            const cstate_fcp_job_slots* slots);
// The same for frame building, from a render list's cache (the frame's
// descriptor fetch).
int cstate_frame_descriptor_fetch(cstate_descriptor_cache* cache, uint32_t kind, const void* input,
                                  const cframe_descriptor_slots* slots);
int cstate_fetch_descriptor_impl(cstate_descriptor_builders* set, const cstate_fcp_job_slots* slots, uint32_t type,
                                 const void* input);

// Cache internals.
int cstate_descriptor_cache_init(cstate_descriptor_cache* cache, cctx_context* context);
void cstate_descriptor_cache_term(cstate_descriptor_cache* cache);
const cstate_fcp_template* cstate_descriptor_cache_find(cstate_descriptor_cache* cache, uint64_t key);
// 0 with *out the key's template (built now, or by another thread in the
// meantime), 2 without memory, or the build's code.
int cstate_descriptor_cache_build(cstate_descriptor_cache* cache, uint64_t key, const cstate_fcp_builder* builder,
                                  const void* input, const cstate_fcp_template** out);
int cstate_fcp_memory_alloc(cstate_fcp_memory* memory, uint64_t size, uint32_t alignment_log2, cmem_handle** out);
int cstate_fcp_memory_map(cmem_handle* handle, cmem_mapping* mapping);
void cstate_fcp_memory_unmap(cmem_mapping* mapping);
void cstate_fcp_memory_term(cstate_fcp_memory* memory);

// 0; 1 without descriptor memory; 3 when the context has no builder set
// or the type is unknown; else the fetch's code.  `flag` goes into the
// job entry's second flag byte.
int cstate_add_fcp_job(cstate_draw_record* record, gles_context* context, cstate_draw_state* state,
                       const cstate_fcp_job_request* request, uint8_t flag);

struct cstate_dma_copy_list {
    const uint64_t* sources;
    const uint64_t* destinations;
    const uint32_t* sizes;  // bytes
    uint32_t count;
};
// 0 (nothing for an empty list) or 1 without descriptor memory or when the
// record is full.  `arena` 0 is the primary arena, 1 the alternate one.
int cstate_add_dma_copies(cstate_draw_record* record, cstate_draw_state* state, const cstate_dma_copy_list* copies,
                          uint32_t arena, uint32_t record_kind);
int cstate_add_dma_copy(cstate_draw_record* record, cstate_draw_state* state, uint64_t source,
                        uint64_t destination, uint32_t size, uint8_t flag);

// Writes the null job header of an FCP or DMA job.
void cstate_write_null_job_header(uint8_t* job);

#endif
