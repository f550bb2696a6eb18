// The draw of an ES 2.0+ program object or program pipeline: one binning
// job per draw whose pipeline-state and dynamic-state descriptors are the
// program's cached copies of the current frame whenever nothing they
// depend on changed since its last draw.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_PROGRAM_DRAW_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_PROGRAM_DRAW_H

#include <stdint.h>

struct cstate_dcd;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_fragment_variant;
struct cstate_job_request;
struct cstate_program_state;

// The program draw block: resource mapping, binning job, draw call, and
// the frame's shared bindless block and thread storage while the frame
// has none yet.
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_RMU = 0;
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_BJD = 64;
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_DCD = 256;
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_BINDLESS = 512;
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_TSD = 576;
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_BYTES = 600;
inline constexpr uint32_t CSTATE_PROGRAM_BLOCK_SHARED_BYTES = 512;
inline constexpr uint32_t CSTATE_PROGRAM_DESCR_TBL_BYTES = 168;

// 0, 1 out of descriptor memory, 2 without a frame, or a step's code.
int cstate_prepare_program_draw(cstate_draw_state* state, const cstate_job_request* request,
                                cstate_draw_record* record, cstate_program_state* program);
// With a fragment variant, builds its resource bindings as stage 5 into
// the descriptor table the Dcd names and clears the Fsd's IbCount; 0 or
// the binding step's code.
int cstate_bind_extra_fragment_executable(cstate_draw_record* record, cstate_draw_state* state, cstate_dcd* dcd,
                                          const cstate_fragment_variant* executable);

#endif
