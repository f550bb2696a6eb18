// PLACEHOLDER EGL entry points of images and syncs, which are built later.  The run-time entry
// table names them already; each fails with EGL_BAD_ACCESS.  They are not exported: the work that builds
// an entry replaces it here and lists it in exports.map.
#include <EGL/egl.h>
#include <EGL/eglext.h>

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

EGLImageKHR eglCreateImageKHR(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLint*)
{
    return refuse<EGLImageKHR>(EGL_NO_IMAGE_KHR);
}
EGLBoolean eglDestroyImageKHR(EGLDisplay, EGLImageKHR)
{
    return refuse<EGLBoolean>(EGL_FALSE);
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
