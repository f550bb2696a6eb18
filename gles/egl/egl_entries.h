// Extension entry points that egl.h and eglext.h declare only as pointer
// types; this driver defines them as functions.
#ifndef GLES_EGL_EGL_ENTRIES_H
#define GLES_EGL_EGL_ENTRIES_H

#include <EGL/egl.h>
#include <EGL/eglext.h>

extern "C" {
// Declares the image, sync, damage, platform, dma-buf query and blob cache functions with C
// linkage. A source that defines one of them includes this header, as egl_image.cpp does for image
// creation and destruction, so the compiler rejects a definition whose parameters or return type
// drift from the declaration, and the symbol keeps its unmangled name.
EGLImageKHR eglCreateImageKHR(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLint*);
EGLBoolean eglDestroyImageKHR(EGLDisplay, EGLImageKHR);
EGLSyncKHR eglCreateSyncKHR(EGLDisplay, EGLenum, const EGLint*);
EGLBoolean eglDestroySyncKHR(EGLDisplay, EGLSyncKHR);
EGLint eglClientWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR);
EGLBoolean eglGetSyncAttribKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLint*);
EGLint eglWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint);
// Same signature as the KHR form below: a rectangle array, then its count.
EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay, EGLSurface, const EGLint*, EGLint);
EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay, EGLSurface, const EGLint*, EGLint);
EGLBoolean eglSetDamageRegionKHR(EGLDisplay, EGLSurface, EGLint*, EGLint);
EGLDisplay eglGetPlatformDisplayEXT(EGLenum, void*, const EGLint*);
EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay, EGLConfig, void*, const EGLint*);
EGLSurface eglCreatePlatformPixmapSurfaceEXT(EGLDisplay, EGLConfig, void*, const EGLint*);
EGLBoolean eglQueryDmaBufFormatsEXT(EGLDisplay, EGLint, EGLint*, EGLint*);
EGLBoolean eglQueryDmaBufModifiersEXT(EGLDisplay, EGLint, EGLint, EGLuint64KHR*, EGLBoolean*, EGLint*);
void eglSetBlobCacheFuncsANDROID(EGLDisplay, EGLSetBlobFuncANDROID, EGLGetBlobFuncANDROID);
}

#endif
