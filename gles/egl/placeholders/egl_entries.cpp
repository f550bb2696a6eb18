// PLACEHOLDER EGL entry points of contexts, surfaces, make-current, the
// swap path, images and syncs, which are built later.  The run-time entry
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
EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay, EGLSurface, const EGLint*, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay, EGLSurface, const EGLint*, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglSetDamageRegionKHR(EGLDisplay, EGLSurface, EGLint*, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglCopyBuffers(EGLDisplay, EGLSurface, EGLNativePixmapType)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLContext eglCreateContext(EGLDisplay, EGLConfig, EGLContext, const EGLint*)
{
    return refuse<EGLContext>(EGL_NO_CONTEXT);
}
EGLSurface eglCreatePbufferSurface(EGLDisplay, EGLConfig, const EGLint*)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLSurface eglCreatePixmapSurface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint*)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLSurface eglCreateWindowSurface(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint*)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLBoolean eglDestroyContext(EGLDisplay, EGLContext)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglDestroySurface(EGLDisplay, EGLSurface)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLDisplay eglGetCurrentDisplay(void)
{
    return refuse<EGLDisplay>(EGL_NO_DISPLAY);
}
EGLSurface eglGetCurrentSurface(EGLint)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLBoolean eglMakeCurrent(EGLDisplay, EGLSurface, EGLSurface, EGLContext)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglQueryContext(EGLDisplay, EGLContext, EGLint, EGLint*)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglQuerySurface(EGLDisplay, EGLSurface, EGLint, EGLint*)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglSwapBuffers(EGLDisplay, EGLSurface)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglWaitNative(EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglBindTexImage(EGLDisplay, EGLSurface, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglReleaseTexImage(EGLDisplay, EGLSurface, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglSurfaceAttrib(EGLDisplay, EGLSurface, EGLint, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLBoolean eglSwapInterval(EGLDisplay, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}
EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLContext eglGetCurrentContext(void)
{
    return refuse<EGLContext>(EGL_NO_CONTEXT);
}
EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay, EGLConfig, void*, const EGLint*)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLSurface eglCreatePlatformPixmapSurfaceEXT(EGLDisplay, EGLConfig, void*, const EGLint*)
{
    return refuse<EGLSurface>(EGL_NO_SURFACE);
}
EGLBoolean eglSetDamageRegionQORVIX(EGLDisplay, EGLSurface, EGLint*, EGLint)
{
    return refuse<EGLBoolean>(EGL_FALSE);
}

}  // extern "C"
