// PLACEHOLDER bridge between EGL images and GL storage.  EGL keeps its
// image surfaces as egl_cobj_surface records until its colour buffers move
// onto the surface layer; until then a GL object that takes an image gets
// a surface of the layer wrapped around the same memory, and an image made
// from GL storage gets an EGL record wrapped around the surface's memory.
// Every record stands for one surface while either lives: the GL objects
// that take one image get one surface (and so, in a context, one shared
// tracker), and an image made from GL storage gives that storage back.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_EGL_IMAGE_BRIDGE_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_EGL_IMAGE_BRIDGE_H

#include <stdint.h>

struct cctx_context;
struct cobj_surface;
struct egl_cobj_surface;
struct egl_image;
struct gles_context;

enum : int {
    GLES_EGL_IMAGE_SURFACE_OK = 0,
    GLES_EGL_IMAGE_SURFACE_INVALID = 1,     // not an image of the current display
    GLES_EGL_IMAGE_SURFACE_NOT_SHARED = 2,  // not shared as an image, or layered
    GLES_EGL_IMAGE_SURFACE_NO_MEMORY = 3,
};

// The image's storage as a shared surface of the layer, one reference.
int gles_egl_image_acquire_surface(gles_context* context, egl_image* image, cobj_surface** out);
// A new surface of the driver context over the EGL record's memory, one
// reference, holding the record; unlike an image's surface it does not
// stand for the record (a window or pbuffer buffer that a read or a frame's
// load opens for a while).  The codes above, NOT_SHARED for a record
// without planes.
int gles_egl_surface_wrap(cctx_context* driver_context, egl_cobj_surface* record, cobj_surface** out);
// Stores the shared surface into the image (the image takes the
// reference the caller hands over, also on failure): 0, or 2 when no
// record can be made.
int gles_egl_image_store_surface(egl_image* image, cobj_surface* surface);

#endif
