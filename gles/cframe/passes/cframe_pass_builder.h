// The draw path's part of the frame's built-in pass draws (preloads,
// redraws, surface and fill passes): the built-in program of a pass and
// the descriptors of its quad draw, built through the frame manager's own
// draw state so that the application's draw state is never disturbed.
// The library installs it as frame building's pass builder when it loads.
#ifndef GLES_CFRAME_PASSES_CFRAME_PASS_BUILDER_H
#define GLES_CFRAME_PASSES_CFRAME_PASS_BUILDER_H

#include <stdint.h>

#include "gles/cframe/jobs/cframe_layer_jobs.h"

// The built-in copy program of a pass kind for colour target `index` of
// the manager's attachments (kinds 2 and 8), or the depth (1) or stencil
// (0) copy; none for another kind or when it cannot be built.
void* cstate_pass_builtin_program(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t sample_index,
                                  uint32_t samples);
// The pass's quad drawn with the program into its target, its source
// sampled on texture unit 0: the jobs go into the draw record as its
// layer entries.  0, 1 when frame memory or the record's room runs out,
// 2 without a draw state, program or pipeline, or the descriptor build's
// status.
int cstate_pass_prepare_draw(cframe_manager* manager, void* program, const cframe_pass_draw* pass,
                             cstate_draw_record* draw);

extern const cframe_pass_builder cstate_pass_builder;

#endif
