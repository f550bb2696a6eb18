// PLACEHOLDER: what the dependency tracker asks of frame managers that
// pass building answers later.
#ifndef GLES_CFRAME_CDEPS_FRAME_PLACEHOLDERS_H
#define GLES_CFRAME_CDEPS_FRAME_PLACEHOLDERS_H

#include <stdint.h>

#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"

struct cmar_event;

// 1 when the manager's pass list holds a pass of kind 8 or 9.
int cframe_manager_has_redraw_pass(cframe_manager* manager);

#endif
