// The GL context operations EGL calls, reached through the client API that
// the GL layers register; each is a no-op or fails when none is registered.
#ifndef GLES_EGL_EGL_GL_CONTEXT_H
#define GLES_EGL_EGL_GL_CONTEXT_H

#include "gles/egl/egl_client_api.h"

// A new GL context with EGL's binding record attached; null on failure.
gles_context* egl_gl_context_create(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                                    int debug, int robust_access, int lose_on_reset, uint32_t priority);
void egl_gl_context_destroy(gles_context* context);
uint32_t egl_gl_context_api_level(const gles_context* context);
void egl_gl_context_copy_api_level(gles_api_request* request, const gles_context* share);
uint32_t egl_gl_context_priority(const gles_context* context);
gles_share_group* egl_gl_context_share_group(const gles_context* context);
void egl_gl_share_group_notify_current(void);
void egl_gl_flush_deferred(gles_context* context);

#endif
