// The compute passes of an emulated geometry stage: before the rendering
// draw the geometry executable (and, in three-pass mode, two auxiliary
// executables) runs as compute jobs separated by cache flushes, and the
// FCP patches the geometry counters the passes read.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_GEOMETRY_JOBS_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_GEOMETRY_JOBS_H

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
// The context's geometry-emulation values the patch reads: the input
// words (the geometry stage's maximum output vertices, the vertices each
// output primitive has room for per output vertex, the draw's instance
// count), the counter source the counters are derived from (the primitives
// query block of the draw's binning job; 0 without one: the builtins step
// then carves one from the draw's frame holding `primitives`, which only
// a direct draw knows on the CPU) and, for an indirect draw, where its
// instance count lies on the GPU (0 for a direct draw).
struct cstate_geometry_emulation {
    uint32_t geometry_word;
    uint32_t pass_word;  // used in one-pass mode only
    uint32_t device_word;
    uint64_t counter_source;
    uint64_t pending_instances;
    uint32_t primitives;  // the input primitives of all instances
};
// The values the context keeps (none: null).
const cstate_geometry_emulation* cstate_context_geometry_emulation(gles_context* context);

// The counter source of one geometry draw: the input primitives of all
// instances (u64 at 0) and the primitives written so far (u64 at 8, 0), in
// an area of the size the patch table names.
inline constexpr uint32_t CSTATE_GEOMETRY_SOURCE_BYTES = 160;
inline constexpr uint32_t CSTATE_GEOMETRY_SOURCE_PRIMITIVES = 0;
inline constexpr uint32_t CSTATE_GEOMETRY_SOURCE_WRITTEN = 8;
// Where the patch's input words lie in the input block.
inline constexpr uint32_t CSTATE_GEOMETRY_INPUT_INSTANCES = 8;

// The one-pass mode: the rendering draw's vertex count is the counter
// patch's bound (three passes patch in the count their last pass writes).
inline constexpr uint32_t CSTATE_GEOMETRY_ONE_PASS = 1;

// The geometry set-up of a draw with a geometry stage, ahead of its pass:
// puts the draw state's geometry pass in one-pass mode, or in three-pass
// mode where a `vertex_room` of 0 leaves one pass nothing to bound the
// output by and the program has the auxiliary passes' executables (stage
// slots 8 and 9), and keeps in
// `values`, which the context then names, the input words, the draw's
// input primitives, the instance count's address of an indirect draw
// (`indirect_instances`, 0 for a direct one) and, as the counter source,
// the spare block its binning job counts its primitives into (taken from
// the draw state).
// `vertex_room` is the layout count of a stage with a layout record, else
// twice its invocations: the patch's vertex count for the rendering draw is
// the maximum output vertices x `vertex_room` x the primitives made.
void cstate_setup_geometry_emulation(cstate_draw_state* state, gles_context* context,
                                     cstate_geometry_emulation* values, uint32_t instances, uint32_t primitives,
                                     uint32_t vertex_room, uint64_t indirect_instances);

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
