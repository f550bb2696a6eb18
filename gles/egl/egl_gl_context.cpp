/*
 * Forwards EGL's GL context calls to the operations table of the registered client API, which is
 * fetched again on every call. Creation and destruction add a step of their own: EGL's window
 * state is attached once the table has made the context, and detached before the table destroys
 * it.
 */
#include "gles/egl/egl_gl_context.h"

#include "gles/egl/egl_surface_frames.h"

namespace {

const egl_gl_context_ops* Ops()
{
    return egl_client_api_get()->context;
}

}  // namespace

gles_context* egl_gl_context_create(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                                    int debug, int robust_access, int lose_on_reset, uint32_t priority)
{
    const egl_gl_context_ops* ops = Ops();
    if (ops == nullptr) {
        return nullptr;
    }
    // EGL never asks for protected content.
    gles_context* context =
        ops->create(driver_context, share, major, minor, debug, robust_access, lose_on_reset, priority, 0);
    // A nonzero attach result means there is no window state to detach, so the context goes
    // straight back to the table instead of through egl_gl_context_destroy.
    if (context != nullptr && egl_gl_window_state_attach(context) != 0) {
        ops->destroy(context);
        return nullptr;
    }
    return context;
}

void egl_gl_context_destroy(gles_context* context)
{
    const egl_gl_context_ops* ops = Ops();
    if (context == nullptr || ops == nullptr) {
        return;
    }
    // Detaching needs a live context, so it comes before the destroy.
    egl_gl_window_state_detach(context);
    ops->destroy(context);
}

uint32_t egl_gl_context_api_level(const gles_context* context)
{
    return Ops()->api_level(context);
}

void egl_gl_context_copy_api_level(gles_api_request* request, const gles_context* share)
{
    Ops()->copy_api_level(request, share);
}

uint32_t egl_gl_context_priority(const gles_context* context)
{
    return Ops()->priority(context);
}

gles_share_group* egl_gl_context_share_group(const gles_context* context)
{
    return Ops()->share_group(context);
}

void egl_gl_share_group_notify_current(void)
{
    const egl_gl_context_ops* ops = Ops();
    if (ops != nullptr) {
        ops->notify_current();
    }
}

void egl_gl_flush_deferred(gles_context* context)
{
    const egl_gl_context_ops* ops = Ops();
    if (ops != nullptr && context != nullptr) {
        ops->flush_deferred(context);
    }
}
