// EGL images: the record behind an EGLImageKHR, a reference to GPU storage
// that GL textures and renderbuffers of any context can take as theirs,
// made from a GL texture level or renderbuffer or from a client buffer
// that a registry provider or the back end wraps in a colour buffer.
#ifndef GLES_EGL_EGL_IMAGE_H
#define GLES_EGL_EGL_IMAGE_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct cobj_surface;
struct egl_color_buffer;
struct egl_display;
struct egl_image_ref;

struct egl_image {
    cobj_surface* surface;  // one reference
    cutils_list_node link;
    int32_t plane0_memory_kind;
    const uint32_t* plane0_memory_data;
    uint64_t total_memory_size;
    int32_t crop[4];  // x, y, width, height; width or height 0: no crop
    int32_t full_crop[2];
    cobj_surface* alternative_surface;  // one reference, or null
    EGLClientBuffer client_buffer;
    int32_t alternative_in_use;
    egl_image_ref* reference;
};

// What GL objects that use an image hold: it outlives the image, whose
// pointer it loses when the image is destroyed.
struct egl_image_ref {
    void (*release)(egl_image_ref* record);
    int32_t reference_count;  // atomic; 1 for the image itself
    egl_image* image;         // atomic; null once destroyed
};

// Handed to image-source providers of the registry (the first word is set
// to the provider's user data) and, in the same shape, to the back end.
struct egl_image_source_request {
    void* user_data;
    egl_display* display;
    EGLClientBuffer buffer;
    EGLenum target;
    const EGLint* attributes;
    egl_color_buffer** out;
};

// For the GL object code.  The image's surface with one new reference, or
// null when the image is not on the list of the display of the calling
// thread's current context.
cobj_surface* egl_image_acquire_surface(egl_image* image);
egl_image_ref* egl_image_ref_acquire(egl_image* image);
void egl_image_ref_release(egl_image_ref* record);
egl_image* egl_image_ref_get_image(egl_image_ref* record);
// 1 when the source state of an image with an alternative surface changed
// since it was last asked (storing the new one), else 0.
int egl_image_alt_changed(egl_image* image);
// 1 with the crop rectangle and full crop size, 0 when there is no crop.
int egl_image_get_crop(const egl_image* image, int32_t rectangle[4], int32_t* full_width, int32_t* full_height);

// Display termination, with the display's image-list mutex held.
void egl_display_destroy_images(egl_display* display);

#endif
