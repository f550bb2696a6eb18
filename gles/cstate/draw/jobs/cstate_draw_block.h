// The GPU-visible block an application draw's descriptors live in (its
// binning job, draw call, stage bindings, pipeline and dynamic state,
// thread storage, resource mapping and bindless area at fixed offsets),
// the builder that fills it for an application draw, and the fill steps
// the draw builders share: the fragment steps of the program-object path,
// the vertex buffers and the built-in draw's vertex constants.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_BLOCK_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_BLOCK_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"

struct cpom_variant_entry;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;

inline constexpr uint32_t CSTATE_DRAW_BLOCK_BYTES = 1792;
inline constexpr uint32_t CSTATE_DRAW_BLOCK_ALIGN_LOG2 = 8;

// Where each descriptor of the block begins, in bytes.
enum : uint32_t {
    CSTATE_BLOCK_BJD = 0,
    CSTATE_BLOCK_DCD = 192,
    CSTATE_BLOCK_DESCR_TBL = 256,
    CSTATE_BLOCK_PSO = 448,
    CSTATE_BLOCK_DYD = 1152,
    CSTATE_BLOCK_TSD = 1312,
    CSTATE_BLOCK_RMU = 1536,
    CSTATE_BLOCK_BINDLESS = 1664,
};
struct cstate_block_part {
    const char* name;
    uint32_t byte;
    uint32_t bytes;
};
inline constexpr cstate_block_part CSTATE_DRAW_BLOCK_PARTS[] = {
    {"Bjd", CSTATE_BLOCK_BJD, 192},        {"Dcd", CSTATE_BLOCK_DCD, 64},
    {"Dsc", CSTATE_BLOCK_DESCR_TBL, 192},  {"Pso", CSTATE_BLOCK_PSO, CSTATE_PSO_BYTES},
    {"Dyd", CSTATE_BLOCK_DYD, 160},        {"Tsd", CSTATE_BLOCK_TSD, 224},
    {"Rmu", CSTATE_BLOCK_RMU, 128},        {"Bindless", CSTATE_BLOCK_BINDLESS, 128},
};
constexpr bool cstate_draw_block_parts_tile()
{
    uint32_t at = 0;
    for (const cstate_block_part& part : CSTATE_DRAW_BLOCK_PARTS) {
        if (part.byte != at) {
            return false;
        }
        at += part.bytes;
    }
    return at == CSTATE_DRAW_BLOCK_BYTES;
}
static_assert(cstate_draw_block_parts_tile(), "the draw block's descriptors follow each other without gaps");

// The binning job's header fields the block writes.
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_JOB_TYPE = {129, 7};
inline constexpr gles_block_field<cstate_bjd> CSTATE_BJD_DCD_PTR = {256, 32};
inline constexpr gles_block_field_row<cstate_bjd> CSTATE_BJD_HEADER_FIELDS[] = {
    {"JobType", CSTATE_BJD_JOB_TYPE},
    {"DcdPtr", CSTATE_BJD_DCD_PTR},
};
static_assert(gles_block_fields_valid(CSTATE_BJD_HEADER_FIELDS));

// Stage binding descriptors of the descriptor table, in bytes from its
// start.
enum : uint32_t {
    CSTATE_DSC_VS_SBD = 0,
    CSTATE_DSC_FS_SBD = 24,
    CSTATE_DSC_BVS_SBD = 72,
    CSTATE_DSC_TCS_SBD = 120,
    CSTATE_DSC_TES_SBD = 144,
};

// The bindless base record: two set base addresses, then zeroes.
inline constexpr uint32_t CSTATE_BINDLESS_RECORD_BYTES = 36;
inline constexpr uint32_t CSTATE_BINDLESS_RECORD_ALIGN_LOG2 = 7;

// Carves a zeroed block and wires its job header and draw-call pointers;
// null without descriptor memory.
uint8_t* cstate_alloc_draw_block(cstate_draw_state* state);
// With the draw state's bindless switch on, a base record the Dcd's
// BindlessPtr names: 0, or 1 without memory; nothing to do with it off.
int cstate_alloc_bindless_record(cstate_draw_state* state, cstate_dcd* target);
// A zeroed job descriptor of the binning job's size, 64-byte aligned, from
// `list`: 0, or 1 (`out` null) without memory.
inline constexpr uint32_t CSTATE_JOB_DESCRIPTOR_BYTES = 160;
inline constexpr uint32_t CSTATE_JOB_DESCRIPTOR_ALIGN_LOG2 = 6;
int cstate_alloc_job_descriptor(cmem_chunk_list* list, void** out);
struct cframe_frame;
struct cmem_chunk_list;
// The frame whose memory record a draw state names as its `frame` (null:
// none).
cframe_frame* cstate_frame_of(void* frame);
// Makes the draw state carve from the current frame's descriptor arenas
// (the frame the draw state names); nothing without a frame.
void cstate_bind_frame_arenas(cstate_draw_state* state);

// The application draw (job kind 0): 0, 1 without descriptor memory, 2
// for a geometry-pass rendering draw without vertex count, or the first
// failing step's code.
int cstate_build_draw_job(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record);

// The program-object path's fragment steps for a program with a fragment
// stage.  `flags`: rebuild-all, dirty, dirty bit 14.  0, or 3 when a
// target blends in a blend shader the fragment stage cannot be linked to
// (nothing is recorded).
int cstate_program_fragment_steps(cstate_draw_state* state, const cstate_job_request* request,
                                  cstate_draw_record* record, cstate_dcd* dcd, const uint8_t flags[3]);
// The fragment bindings of the variant a blend-shader linkage chose, as
// stage 5 into the descriptor table, and the Fsd's IbCount cleared: 0 or
// the binding step's code.  The draw state's bound variant stays.
int cstate_bind_fragment_variant_bindings(cstate_draw_record* record, cstate_draw_state* state, uint8_t* table,
                                          cstate_pso* pso, const cstate_fragment_variant* variant);
// The vertex-buffer tables of the draw's program record: 0, or the
// tables' failure (3 without a program record).
int cstate_bind_vertex_buffers(cstate_draw_state* state, cstate_dcd* dcd, const cstate_pso* pso,
                               uint32_t has_fragment);
// The vertex constants of a built-in draw, recorded in the current Rmu for
// the binning and rendering vertex groups: 0, or 1 when the constant block
// cannot be built (the Rmu is then left alone).
int cstate_record_internal_vertex_constants(const cpom_variant_entry* variant, cstate_draw_state* state,
                                            void* table, void* frame);

#endif
