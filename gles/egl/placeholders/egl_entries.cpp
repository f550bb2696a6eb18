// PLACEHOLDER EGL entry points of images and syncs, which are built later.  The run-time entry
// table names them already.  The two image entries are exported, so that an application gets the same
// function from eglGetProcAddress as from the library; until images exist they check the display and refuse
// every request as one for an unsupported source (EGL_BAD_PARAMETER), and no handle can name an image.  The
// sync entries fail with EGL_BAD_ACCESS and are not exported: the work that builds an entry replaces it here
// and lists it in exports.map.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"

#include "gles/egl/egl_qorvix.h"
#include "gles/egl/egl_thread.h"

namespace {

template <typename T>
T refuse(T failure)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state != nullptr) {
        state->error = EGL_BAD_ACCESS;
    }
    return failure;
}

} // namespace

extern "C" {

EGLImageKHR eglCreateImageKHR(EGLDisplay dpy, EGLContext, EGLenum, EGLClientBuffer, const EGLint*)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_NO_IMAGE_KHR;
    }
    state->error = EGL_BAD_PARAMETER;
    egl_display_release(display);
    return EGL_NO_IMAGE_KHR;
}
EGLBoolean eglDestroyImageKHR(EGLDisplay dpy, EGLImageKHR)
{
    // No image is ever on a display's list: every handle is an unknown one.
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    state->error = EGL_BAD_PARAMETER;
    egl_display_release(display);
    return EGL_FALSE;
}
EGLSyncKHR eglCreateSyncKHR(EGLDisplay, EGLenum, const EGLint*)
{
    return refuse<EGLSyncKHR>(EGL_NO_SYNC_KHR);
}
EGLBoolean eglDestroySyncKHR(EGLDisplay, EGLSyncKHR)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLint eglClientWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR)
{
    return refuse<EGLint>(EGL_FALSE);
}
EGLBoolean eglGetSyncAttribKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLint*)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLint eglWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint)
{
    return refuse<EGLint>(EGL_FALSE);
}

}  // extern "C"
