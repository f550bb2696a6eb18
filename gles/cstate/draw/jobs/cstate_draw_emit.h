// Entering an application draw's built descriptors into its draw record:
// the storage sizes its executables need, the constant folding of its
// vertex and fragment stages, the binning job and, for a tessellated
// draw, the two earlier binning passes.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_EMIT_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_EMIT_H

#include <stdint.h>

struct cstate_bjd;
struct cstate_dcd;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;
struct cstate_job_registration;

// The largest first and second storage sizes of the executables the draw
// runs (both 0 unless the bound pipeline's storage flag is set).
void cstate_draw_storage_sizes(const cstate_draw_state* state, uint32_t* size_1, uint32_t* size_2);

// 0 or the first failing step's code.  `dcd` is the draw's call
// descriptor, whose stage binding table the constant folding reads.
int cstate_emit_draw_jobs(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                          cstate_bjd* bjd, const cstate_dcd* dcd);
// The program-object path's registration, with the transform-feedback
// steps around it.
int cstate_emit_draw_jobs_xfb(cstate_draw_state* state, const cstate_job_request* request,
                              cstate_draw_record* record, cstate_bjd* bjd, const cstate_dcd* dcd);

#endif
