// The vendor EGL extensions of this driver.
#ifndef GLES_EGL_EGL_QORVIX_H
#define GLES_EGL_EGL_QORVIX_H

#include <EGL/egl.h>

#define EGL_QORVIX_partial_update 1

extern "C" EGLBoolean eglSetDamageRegionQORVIX(EGLDisplay dpy, EGLSurface surface, EGLint* rects, EGLint n_rects);

#endif
