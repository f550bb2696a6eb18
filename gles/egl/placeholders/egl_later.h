// PLACEHOLDER records and calls of EGL contexts and surfaces, and of the
// Wayland server side, which are built later.  They hold only what the
// thread state, displays and set-up read today; the context and surface
// work replaces this file.
#ifndef GLES_EGL_PLACEHOLDERS_EGL_LATER_H
#define GLES_EGL_PLACEHOLDERS_EGL_LATER_H

#include <EGL/egl.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct egl_display;

struct egl_context {
    cutils_list_node link;
    egl_display* display;
    void* gles_context;
};

enum egl_surface_kind : uint32_t {
    EGL_SURFACE_KIND_WINDOW = 1,
    EGL_SURFACE_KIND_PBUFFER = 2,
};

struct egl_surface {
    cutils_list_node link;
    egl_display* display;
    uint32_t kind;
    // eglBindTexImage's record of the texture level a pbuffer is bound to.
    uint8_t bound_to_texture;
    int32_t binding_key;
    void* binding_share_group;
};

// Releases a context's binding: the normal form unbinds the GL context's
// default framebuffers, the detach form (unload) only detaches them.
void egl_context_unbind(egl_context* context, int detach);
// Drops the make-current reference of a surface.
void egl_surface_unbind(egl_surface* surface);
// Destroys what a display's terminated lists held.
void egl_display_destroy_lists(egl_display* display, cutils_list* surfaces, cutils_list* contexts);
void egl_display_destroy_images_and_syncs(egl_display* display);
// Registers the Wayland server side's providers with the set-up registry.
EGLint egl_wl_server_register_providers(void);

#endif
