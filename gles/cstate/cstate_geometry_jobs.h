// The compute passes of an emulated geometry stage: before the rendering
// draw the geometry executable (and, in three-pass mode, two auxiliary
// executables) runs as compute jobs separated by cache flushes, and the
// FCP patches the geometry counters the passes read.
#ifndef GLES_CSTATE_CSTATE_GEOMETRY_JOBS_H
#define GLES_CSTATE_CSTATE_GEOMETRY_JOBS_H

#include <stdint.h>

struct cmem_chunk_list;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;
struct gles_context;

// Stage numbers of the pass records 0, 1 and 2.
inline constexpr uint32_t CSTATE_GEOMETRY_PASS_STAGES[3] = {4, 8, 9};
// The draw record's builder byte that tells a geometry pass was built.
inline constexpr uint32_t CSTATE_RECORD_GEOMETRY_PASS_BYTE = 0;

// The FCP geometry patch: a three-entry C# table, three input words and
// the counter block the passes read.
inline constexpr uint32_t CSTATE_GEOMETRY_PATCH_TABLE_BYTES = 24;
inline constexpr uint32_t CSTATE_GEOMETRY_PATCH_INPUT_BYTES = 12;
inline constexpr uint32_t CSTATE_GEOMETRY_COUNTER_BYTES = 20;
struct cstate_geometry_patch_blocks {
    uint8_t* table;
    uint32_t* input;
    uint8_t* counters;
};
// The context's geometry-emulation values the patch reads.
struct cstate_geometry_emulation {
    uint32_t geometry_word;
    uint32_t pass_word;  // used in one-pass mode only
    uint32_t device_word;
    uint64_t counter_source;
};
// The values the context keeps (none: null).
const cstate_geometry_emulation* cstate_context_geometry_emulation(gles_context* context);

// 0, 2 without a job block, or a failed step's code.
int cstate_build_geometry_pass_jobs(cstate_draw_state* state, const cstate_job_request* request,
                                    cstate_draw_record* record);
// 0, or 1 without memory.
int cstate_alloc_geometry_patch_blocks(cmem_chunk_list* arena, cstate_geometry_patch_blocks* out);
// Fills the input words and the table from the values: 0, or 3 without
// values (nothing is written then).
int cstate_fill_geometry_patch_inputs(const cstate_geometry_emulation* values, uint32_t pass_mode,
                                      uint8_t* table, uint32_t* input, uint64_t counters);

#endif
