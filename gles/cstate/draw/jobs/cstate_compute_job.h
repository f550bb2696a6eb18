// The job of a compute dispatch: one compute job block (job descriptor,
// shader, thread storage and resource mapping) with the compute stage's
// constant folding, and for an indirect dispatch the FCP job that
// rewrites the job's dispatch fields from the indirect buffer on the GPU.
// The stage-code and thread-storage steps are shared with the passes of
// an emulated geometry stage.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_COMPUTE_JOB_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_COMPUTE_JOB_H

#include <stdint.h>

struct cpom_variant_entry;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;
struct cstate_tsd;

// The compute job's record kind.
inline constexpr uint32_t CSTATE_RECORD_KIND_COMPUTE = 2;
// The indirect dispatch's FCP input: three C# entries.
inline constexpr uint32_t CSTATE_INDIRECT_TABLE_BYTES = 24;
// The FCP rewrites the job from byte 16 on.
inline constexpr uint32_t CSTATE_INDIRECT_PATCH_OFFSET = 16;
inline constexpr uint32_t CSTATE_INDIRECT_JOB_UNITS = 35;
// The widest dispatch the job dimensions describe, in bits.
inline constexpr uint32_t CSTATE_JOB_DIMENSION_BITS = 61;

// What the job record and the thread storage read of a stage executable:
// the three storage sizes a job registers (the program's own word, the
// thread-local bytes the frame's thread storage is sized from and the
// work-group local bytes), and the work-group local size the slot count
// of the thread storage descriptor is worked out from.
struct cstate_executable_storage {
    uint32_t sizes[3];
    uint32_t workgroup_local;  // bytes
};
// All zero without an executable.
cstate_executable_storage cstate_executable_storage_of(const cpom_variant_entry* binding);

// 0 (also for a dispatch with a zero count: nothing is built), 1 out of
// descriptor memory, 3 without a program, with a failed stage step or when
// the dispatch does not fit the job's dimensions, or a step's code.
int cstate_build_compute_job(cstate_draw_state* state, const cstate_job_request* request,
                             cstate_draw_record* record);
// Copies the executable's code view into the shader descriptor `target`
// and fills the binding descriptor that follows it for the draw state's
// mode as stage slot; the binding step's result.
int cstate_bind_stage_code(cstate_draw_record* record, cstate_draw_state* state, uint8_t* target,
                           const cpom_variant_entry* binding);
void cstate_reset_thread_storage(cstate_tsd* tsd, const cpom_variant_entry* binding);
// The GPU address of the compute stage's uniform area of a compute job.
uint64_t cstate_compute_rmu_address(const uint8_t* job);

#endif
