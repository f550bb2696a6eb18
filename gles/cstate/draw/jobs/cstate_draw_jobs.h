// The per-draw fields of a draw block's job descriptors: the binning job
// descriptor's draw parameters, index and indirect buffers, query,
// transform-feedback and pass fields; the draw-call descriptor's
// occlusion query and private thread-storage copies; the small steps of
// the built-in quad draw; and the adapter that enters a job into the draw
// record.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_JOBS_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_JOBS_H

#include <stdint.h>

#include "gles/base/gles_status.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"

struct cstate_draw_state;
struct cstate_job_request;

// The binning job descriptor (160 bytes; a draw block keeps 192 for it).
// 48-bit addresses are a low word and a 16-bit high half.
struct cstate_bjd {
    uint8_t bytes[160];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_bjd> = sizeof(cstate_bjd);
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_DRAW_COUNT = {288, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_MDI_STRIDE = {320, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_MDI_TYPE = {352, 3};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INDEX_TYPE = {355, 2};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_PRIMITIVES_QUERY_ENABLE = {357, 1};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_TRANSFORM_FEEDBACK_ENABLE = {358, 1};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_DRAW_INSTANCE = {359, 1};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_COMPRESS_INSTANCE_ID = {361, 1};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_COMPRESS_PRIMITIVE_ID = {362, 1};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_OUTPUT_INDEX_ENABLE = {365, 1};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_BTC_ALLOC_WARP_BURST = {373, 2};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_BTC_ALLOC_PATCH_BURST = {375, 2};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_PROCESSING_PASS = {377, 4};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INSTANCE_COUNT = {384, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_FIRST_INSTANCE = {416, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_VERTEX_COUNT = {448, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_FIRST_INDEX = {480, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_VERTEX_OFFSET = {512, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INDEX_BUFFER_SIZE = {544, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_MDI_BUFFER_LOW = {576, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_MDI_BUFFER_HIGH = {608, 16};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INDEX_BUFFER_ADDR_LOW = {640, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH = {672, 16};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_LOW = {832, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_HIGH = {864, 16};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_LOW = {960, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_HIGH = {992, 16};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_PRIMITIVES_QUERY_RESULT_PTR = {1088, 32};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_MAX_XF_PRIMITIVE = {1120, 32};
inline constexpr gles_block_field_row<cstate_bjd> CSTATE_BJD_FIELDS[] = {
    {"DrawCount", CSTATE_BJD_DRAW_COUNT},
    {"MdiStride", CSTATE_BJD_MDI_STRIDE},
    {"MdiType", CSTATE_BJD_MDI_TYPE},
    {"IndexType", CSTATE_BJD_INDEX_TYPE},
    {"PrimitivesQueryEnable", CSTATE_BJD_PRIMITIVES_QUERY_ENABLE},
    {"TransformFeedbackEnable", CSTATE_BJD_TRANSFORM_FEEDBACK_ENABLE},
    {"DrawInstance", CSTATE_BJD_DRAW_INSTANCE},
    {"CompressInstanceId", CSTATE_BJD_COMPRESS_INSTANCE_ID},
    {"CompressPrimitiveId", CSTATE_BJD_COMPRESS_PRIMITIVE_ID},
    {"OutputIndexEnable", CSTATE_BJD_OUTPUT_INDEX_ENABLE},
    {"BtcAllocWarpBurst", CSTATE_BJD_BTC_ALLOC_WARP_BURST},
    {"BtcAllocPatchBurst", CSTATE_BJD_BTC_ALLOC_PATCH_BURST},
    {"ProcessingPass", CSTATE_BJD_PROCESSING_PASS},
    {"InstanceCount", CSTATE_BJD_INSTANCE_COUNT},
    {"FirstInstance", CSTATE_BJD_FIRST_INSTANCE},
    {"VertexCount", CSTATE_BJD_VERTEX_COUNT},
    {"FirstIndex", CSTATE_BJD_FIRST_INDEX},
    {"VertexOffset", CSTATE_BJD_VERTEX_OFFSET},
    {"IndexBufferSize", CSTATE_BJD_INDEX_BUFFER_SIZE},
    {"MdiBuffer low", CSTATE_BJD_MDI_BUFFER_LOW},
    {"MdiBuffer high", CSTATE_BJD_MDI_BUFFER_HIGH},
    {"IndexBufferAddr low", CSTATE_BJD_INDEX_BUFFER_ADDR_LOW},
    {"IndexBufferAddr high", CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH},
    {"InternalIndexBufferPtr low", CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_LOW},
    {"InternalIndexBufferPtr high", CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_HIGH},
    {"LevelFactorBufferPtr low", CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_LOW},
    {"LevelFactorBufferPtr high", CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_HIGH},
    {"PrimitivesQueryResultPtr", CSTATE_BJD_PRIMITIVES_QUERY_RESULT_PTR},
    {"MaxXfPrimitive", CSTATE_BJD_MAX_XF_PRIMITIVE},
};
static_assert(gles_block_fields_valid(CSTATE_BJD_FIELDS));

// The draw-call descriptor (64 bytes): pointer fields hold the low 32 bits
// of an address in the window of the descriptor itself.
struct cstate_dcd {
    uint8_t bytes[64];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_dcd> = sizeof(cstate_dcd);
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_OCCLUSION_RESULT_PTR = {0, 30};  // address / 4
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_OCCLUSION_QUERY_MODE = {30, 2};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_BINNING_VTX_BUF_ST_PTR = {32, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR = {64, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_PSO_PTR = {96, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_DYD_PTR = {128, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_DESCR_TBL_PTR = {160, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_RMU_PTR = {192, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_BINDLESS_PTR = {224, 32};
inline constexpr gles_block_field<cstate_dcd> CSTATE_DCD_TSD_PTR = {256, 32};
inline constexpr gles_block_field_row<cstate_dcd> CSTATE_DCD_FIELDS[] = {
    {"OcclusionqueryResultPtr", CSTATE_DCD_OCCLUSION_RESULT_PTR},
    {"OcclusionQueryMode", CSTATE_DCD_OCCLUSION_QUERY_MODE},
    {"BinningVtxBufStPtr", CSTATE_DCD_BINNING_VTX_BUF_ST_PTR},
    {"RenderingVtxBufStPtr", CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR},
    {"PsoPtr", CSTATE_DCD_PSO_PTR},
    {"DydPtr", CSTATE_DCD_DYD_PTR},
    {"DescrTblPtr", CSTATE_DCD_DESCR_TBL_PTR},
    {"RmuPtr", CSTATE_DCD_RMU_PTR},
    {"BindlessPtr", CSTATE_DCD_BINDLESS_PTR},
    {"TsdPtr", CSTATE_DCD_TSD_PTR},
};
static_assert(gles_block_fields_valid(CSTATE_DCD_FIELDS));

// The draw's index record, the binding of resource slot 864.
struct cstate_index_record {
    uint64_t address;
    uint32_t size;
    uint32_t offset;  // bytes before the first index
};

// A stage executable as the thread-storage step reads it.
struct cstate_stage_flags {
    uint32_t flags;  // bit 28: single-instance warps
};
inline constexpr uint32_t CSTATE_EXECUTABLE_SINGLE_INST_WARP = 1u << 28;

// Spare blocks (the primitive counts of a query the draw keeps itself).
inline constexpr uint32_t CSTATE_SPARE_BLOCK_SIZE = 160;
inline constexpr uint32_t CSTATE_TSD_COPY_SIZE = 24;

// 0 with the draw state's spare block carved, or 1 with it null.
int cstate_alloc_spare_dyd(cstate_draw_state* state, uint32_t alignment_exponent);
// Whether the rendering vertex inputs or the vertex descriptor ask for
// the instance index.
uint32_t cstate_pso_needs_instance_step(const cstate_pso* pso);
// 0, or 1 when the spare block a query needs cannot be carved (the draw
// then fails instead of losing its primitive counts).
int cstate_fill_bjd(const cstate_job_request* request, cstate_draw_state* state, cstate_bjd* bjd, const cstate_dcd* dcd);
// 0, or 1 when a thread-storage copy cannot be carved or the descriptor
// names no shared thread storage.  `binning` and
// `rendering` are the vertex executables (null: none).
int cstate_fill_dcd(cstate_dcd* dcd, cstate_draw_state* state, const cstate_stage_flags* binning,
                    const cstate_stage_flags* rendering);
void cstate_pso_enable_rendering(cstate_pso* pso, uint32_t n);
void cstate_pso_enable_binning(cstate_pso* pso, uint32_t n);

// What the job registration enters through cstate_register_job.
struct cstate_job_entry_block {
    cstate_job_registration info;
    int32_t index;
    cstate_draw_record* record;
    void* job;
};
// 0 with the entry index stored, or 1 when the draw record is full.
int cstate_register_job(cstate_job_entry_block* block);

// The built-in quad draw: six 16-bit indices from `list` (null: none).
void cstate_fill_internal_quad_bjd(cstate_bjd* bjd, const void* list, uint32_t size);
void cstate_bind_internal_vertex_buffer(const cstate_job_request* request, cstate_dcd* dcd);

// The descriptor a pointer field names, in the window of its holder; null
// for a field that names nothing (0).
void* cstate_desc_follow(const void* holder, uint32_t low);

#endif
