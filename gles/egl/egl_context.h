// EGL contexts: the record behind an EGLContext, pairing a GL context with
// the display, config and version it was made for, its reference count and
// destroy semaphore, and the flags make-current keeps.
#ifndef GLES_EGL_EGL_CONTEXT_H
#define GLES_EGL_EGL_CONTEXT_H

#include <EGL/egl.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct cmar_queue;
struct egl_display;
struct egl_fence_timeline;
struct gles_context;

struct egl_context {
    // First: the display's context list walks the records through it.
    cutils_list_node link;
    egl_display* display;
    uint32_t config_id;
    uint32_t major;
    uint32_t minor;
    struct gles_context* gles_context;
    sem_t destroyed;
    void (*release_callback)(egl_context* context);
    int32_t reference_count;  // atomic
    cmar_queue* job_queue;
    egl_fence_timeline* fence_timeline;
    uint8_t robust_access;
    uint8_t lose_on_reset;
    uint8_t current;
    uint8_t first_bind_pending;
};

// EGL_SUCCESS with one reference when the context is on the display's
// list, else EGL_BAD_CONTEXT.
EGLint egl_context_acquire(egl_display* display, egl_context* context);
void egl_context_retain(egl_context* context);
void egl_context_release(egl_context* context);
// Ends the context's binding; the caller holds static mutex 8.
void egl_context_unbind(egl_context* context, int detach);
// Display termination: drops the list's reference of every context of the
// detached list and destroys those that are not current.
void egl_context_list_destroy(cutils_list* contexts);

#endif
