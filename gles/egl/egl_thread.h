// Per-thread EGL state: the thread's current context and surfaces and its
// last error, the error convention every entry point follows, and the
// lookup through which GL entry points find their GL context.
#ifndef GLES_EGL_EGL_THREAD_H
#define GLES_EGL_EGL_THREAD_H

#include <EGL/egl.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct egl_context;
struct egl_surface;
struct egl_display;

struct egl_thread_state {
    egl_context* context;
    egl_surface* read;
    egl_surface* draw;
    uint32_t error;
    cutils_list_node link;
    uint8_t listed;
};

// The calling thread's record, created (and the one-time set-up referenced)
// on first use; null when it cannot be created.
egl_thread_state* egl_thread_state_get(void);
// The record if the thread has one; never creates.
egl_thread_state* egl_thread_state_peek(void);
// The GL context of the calling thread, null when it has none.
void* egl_get_current_gles_context(void);
// Thread-exit callback of the OS layer.
void egl_thread_state_free(void* record);
// Releases every listed thread's binding (library unload).
void egl_thread_state_release_all(void);

// Releases the record's current binding: the one sequence of
// eglReleaseThread, thread exit, the unload path and eglMakeCurrent's
// release branch.  `at_unload` selects the variant of the unload path: no
// flush, the context's detach release.  The old context's display, when
// eglTerminate left it in use, is terminated now, unless it is
// `held_display`, on which the caller holds a use reference and which the
// caller terminates itself.  EGL_BAD_ALLOC when the flush failed and the
// draw surface was not destroyed (the binding is released all the same),
// else EGL_SUCCESS.
EGLint egl_thread_release_current(egl_thread_state* state, int at_unload, egl_display* held_display);

// Make-current bookkeeping of the fast path; the caller holds static
// mutex 8.  `had_context` says whether the thread had a current context
// before this binding.
void egl_fast_path_binding_made(int had_context, void* gles_context);
// The count of threads with a current context dropped by one.
void egl_fast_path_binding_released(void);

// What the fast path holds, for tests.
struct egl_fast_path_view {
    int enabled;
    int thread_count;
    void* cached;
};
egl_fast_path_view egl_fast_path_snapshot(void);

#endif
