// Window and pbuffer buffers as surface instances.  EGL binds the buffers
// of its surfaces to a frame manager as its own records; a read, a copy or
// a frame's load of such a buffer opens one of our surface instances over
// the same memory, which holds the buffer while it lives.
#ifndef GLES_CSTATE_GLES_READ_TARGET_H
#define GLES_CSTATE_GLES_READ_TARGET_H

#include "gles/cframe/cframe_manager.h"

struct cctx_context;
struct cobj_surface_instance;
struct egl_cobj_surface;

// A surface instance of the driver context over the buffer's memory, one
// reference.  0, GLES_STATUS_NO_MEMORY, or GLES_STATUS_FAILED for a buffer
// that cannot be wrapped.
int gles_window_buffer_open(cctx_context* driver_context, egl_cobj_surface* buffer, cobj_surface_instance** out);

// The buffer behind a frame manager's target that is not a surface
// instance (the bound object and its memory operation), opened as above
// in the manager's driver context; GLES_STATUS_FAILED when the target is
// not a buffer EGL bound.  Frame building loads window and pbuffer
// buffers through it.
int gles_frame_target_open(cframe_manager* manager, void* target, cframe_target_memory_fn memory,
                           cobj_surface_instance** out);

#endif
