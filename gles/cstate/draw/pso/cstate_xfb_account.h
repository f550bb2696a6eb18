// Transform-feedback capture accounting: after a draw is emitted, each
// capture buffer's bytes-used counter advances by the whole primitives the
// draw captured, on the CPU when the vertex count is known there, else by
// an FCP job that updates the state block in GPU memory.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_XFB_ACCOUNT_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_XFB_ACCOUNT_H

#include <stdint.h>

struct cstate_bjd;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;

// The counting FCP job's strides and vertices per primitive.
inline constexpr uint32_t CSTATE_XFB_COUNTING_INPUT_BYTES = 20;

// Points the draw state's capture layout at what the linked program of
// its capture stage (geometry, else tessellation evaluation, else vertex)
// writes; none without such a program.
void cstate_xfb_take_layout(cstate_draw_state* state);
// 0; 1 without descriptor memory; 3 when a primitive has no vertices; or
// the counting job's code.  `bjd` is the draw's binning job descriptor.
int cstate_account_xfb(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                       const cstate_bjd* bjd);

#endif
