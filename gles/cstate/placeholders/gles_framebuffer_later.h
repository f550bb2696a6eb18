// PLACEHOLDER services of the framebuffer attachments that renderbuffer
// storage and the pixel-read front ends call.  Framebuffer objects exist,
// but nothing attaches a texture or renderbuffer to them yet: no bound
// draw framebuffer attaches a renderbuffer, none has one to detach or
// revalidate.  The read framebuffer is described without its attachment
// (populated from the read buffer, no frame manager).  Converting an
// image's storage out of the compressed layout waits for the image
// conversion passes and fails.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"

struct cframe_manager;
struct gles_context;
struct gles_context_renderbuffer;
struct gles_image;
struct gles_image_surface;

// Drops the renderbuffer from the bound draw and read framebuffers.
void gles_context_detach_renderbuffer(gles_context* context, gles_context_renderbuffer* object);
// 1 when the bound draw framebuffer attaches the renderbuffer.
int gles_draw_framebuffer_has_renderbuffer(gles_context* context, const gles_context_renderbuffer* object);
// When the bound draw framebuffer is not dirty and attaches the image:
// optionally discards the image's contents from its frame, sets *flushed
// and flushes it; 0 or a status.
int gles_framebuffer_attach_surface(gles_context* context, gles_image* image, int discard, int* flushed);
// The same without the discard.
int gles_framebuffer_revalidate(gles_context* context, gles_image* image, int* flushed);
// Re-creates the descriptor's compressed surface in the plain layout,
// ordered after the image's work: 0 or a status.
int gles_image_convert_layout(gles_context* context, gles_image* image, gles_image_surface* description,
                              uint64_t allocation_flags, uint32_t mode);

// What the read front ends ask of the bound read framebuffer.
struct gles_read_framebuffer_facts {
    uint8_t application;       // an application framebuffer, not the window-system one
    uint8_t populated;         // the read buffer names an attached point
    uint8_t implicit_resolve;  // the read attachment resolves implicitly
    uint8_t external_texture;  // the read attachment is a GL_TEXTURE_EXTERNAL_OES texture
    uint8_t egl_image_target;  // the read attachment is a renderbuffer that is an EGL image target
    uint32_t view_count;
    uint32_t samples;
    uint32_t color_index;
    uint32_t layer;
    // The read attachment's cached format word; 0 when none is bound in
    // the frame manager.
    cobj_format format;
    cframe_manager* manager;  // null when the framebuffer has none
};
void gles_read_framebuffer_describe(gles_context* context, gles_read_framebuffer_facts* out);

#endif
