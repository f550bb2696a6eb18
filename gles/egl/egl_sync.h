// EGL syncs: fence syncs over the GL layer's fence objects, the native
// sync types the back end would serve, and the fence timeline every EGL
// surface and context carries.
#ifndef GLES_EGL_EGL_SYNC_H
#define GLES_EGL_EGL_SYNC_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cutils.h"

struct cctx_context;
struct cmar_event;
struct egl_display;
struct egl_fence_timeline;
struct gles_fence_sync;

struct egl_sync {
    void (*release)(egl_sync* sync);
    int32_t reference_count;  // atomic; 1 for the display's list
    cutils_list_node link;
    gles_fence_sync* gl_fence;
    cmar_event* completion_event;  // native syncs only
    base_fence native_fence;
    uint32_t type;
    int32_t native_fd;  // -1 when none
    sem_t fence_ready;  // native syncs only
    egl_fence_timeline* timeline;
};

// Display termination, with the display's sync mutex held: the list's
// reference of every sync is dropped and the list emptied.
void egl_display_destroy_syncs(egl_display* display);

// The fence timeline of a surface or context (owner); null on failure.
egl_fence_timeline* egl_fence_timeline_create(cctx_context* driver_context, void* owner);
void egl_fence_timeline_release(egl_fence_timeline* timeline);

#endif
