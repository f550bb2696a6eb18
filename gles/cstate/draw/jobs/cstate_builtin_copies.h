// Driver-provided uniforms whose values only exist on the GPU when the draw
// runs: the transform-feedback buffer addresses and capacity kept in the
// transform-feedback state block, and the counters the geometry emulation
// passes produce.  They are not written by the CPU; each one becomes a GPU
// copy from the state block or counter block into the stage's constants,
// run by a copy job ahead of the job that reads them.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_BUILTIN_COPIES_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_BUILTIN_COPIES_H

#include <stdint.h>

struct cpom_symbol_table;
struct cstate_bjd;
struct cstate_draw_record;
struct cstate_draw_state;
struct gles_context;

inline constexpr const char CSTATE_BUILTIN_XFB_BUFFERS[4][32] = {
    "gl_orvanta_xfb_buffer0",
    "gl_orvanta_xfb_buffer1",
    "gl_orvanta_xfb_buffer2",
    "gl_orvanta_xfb_buffer3",
};
inline constexpr const char CSTATE_BUILTIN_XFB_VERTEX_CAPACITY[] = "gl_orvanta_xfb_VertexCapacity";
inline constexpr const char CSTATE_BUILTIN_GS_MAX_THREAD_ID[] = "gl_orvanta_GSMaxThreadID";
inline constexpr const char CSTATE_BUILTIN_PRIMITIVES_PER_INSTANCE[] = "gl_orvanta_PrimitiveCountPerInstance";
inline constexpr const char CSTATE_BUILTIN_GS_ROUND_COUNT[] = "gl_orvanta_GSRountCount";

// The transform-feedback state block: four {u64 address, u32} buffer
// entries, then the vertex capacity and the primitive limit.
inline constexpr uint32_t CSTATE_XFB_STATE_ENTRY_BYTES = 12;
inline constexpr uint32_t CSTATE_XFB_STATE_CAPACITY = 48;
inline constexpr uint32_t CSTATE_XFB_STATE_PRIMITIVE_LIMIT = 52;
// The geometry counter block.
inline constexpr uint32_t CSTATE_GEOMETRY_COUNT_WORK = 0;
inline constexpr uint32_t CSTATE_GEOMETRY_COUNT_MAX_THREAD = 4;
inline constexpr uint32_t CSTATE_GEOMETRY_COUNT_ROUNDS = 8;
inline constexpr uint32_t CSTATE_GEOMETRY_COUNT_RENDER = 12;
inline constexpr uint32_t CSTATE_GEOMETRY_COUNT_PRIMITIVES = 16;
// Where a pass job takes its work count.
inline constexpr uint32_t CSTATE_GEOMETRY_JOB_WORK_COUNT = 32;

// The byte offset in the stage's constants at which the executable of
// `stage` reads default-block uniform `symbol` (the binning vertex variant
// for stage 1, the first evaluation variant for stage 3, the bound
// executable's first variant otherwise): 0, or 3 when it reads none.
int cstate_builtin_binding(const cstate_draw_state* state, uint32_t* offset, int32_t symbol,
                           const cpom_symbol_table* symbols, uint32_t stage);

// Queues the copies of the transform-feedback built-ins of the draw job
// whose binning descriptor is `bjd`: 0 (also when nothing is copied), 1
// without descriptor memory, 3 when a built-in the stage reads has no
// place, or the copy job's code.
int cstate_queue_xfb_builtins(cstate_draw_state* state, cstate_draw_record* record, cstate_bjd* bjd);

// Queues the FCP job that computes the geometry counters and the copies of
// the counters into the pass jobs of `block` (`pass_mode` 1: one record,
// else three, `stride` bytes apart): 0, 1 without descriptor memory, 3
// without the context's geometry emulation values or a place for a
// built-in, or a job's code.
int cstate_queue_geometry_builtins(cstate_draw_state* state, gles_context* context, cstate_draw_record* record,
                                   uint8_t* block, uint32_t pass_mode, uint32_t stride);

#endif
