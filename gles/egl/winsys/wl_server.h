// The compositor side of the buffer-sharing protocol and wl_drm, and the
// three entry points of EGL_WL_bind_wayland_display (reached through
// eglGetProcAddress only).
#ifndef GLES_EGL_WINSYS_WL_SERVER_H
#define GLES_EGL_WINSYS_WL_SERVER_H

#include <EGL/egl.h>

struct wl_display;
struct wl_resource;

// Called once by the one-time EGL set-up: the bound-display mutex and the
// four providers (image import, image attribute, extension, entry points).
EGLint wl_server_register(void);

EGLBoolean eglBindWaylandDisplayWL(EGLDisplay dpy, struct wl_display* display);
EGLBoolean eglUnbindWaylandDisplayWL(EGLDisplay dpy, struct wl_display* display);
EGLBoolean eglQueryWaylandBufferWL(EGLDisplay dpy, struct wl_resource* buffer, EGLint attribute, EGLint* value);

#endif
