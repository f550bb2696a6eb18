// The pixel-read front ends: glReadPixels and glReadnPixels validate the
// read against the bound read framebuffer before the read-pixel internals
// convert and copy the pixels; and the read framebuffer as the source of
// the copy-to-texture commands.
#ifndef GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_READ_PIXELS_H
#define GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_READ_PIXELS_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cobj/cobj_format.h"

struct cdeps_tracker;
struct cframe_manager;
struct cobj_surface_instance;
struct gles_context;

void gles_read_pixels(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                      GLenum type, void* pixels);
// glReadnPixels and its EXT and KHR forms: writes stay within bufSize.
void gles_readn_pixels(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                       GLenum type, GLsizei bufSize, void* pixels);

// The read-pixel internals.  The check gives 1 when the pair may be read
// from the read attachment, else 0 after recording the error.
int gles_read_pixels_check_format(gles_context* context, GLenum format, GLenum type);
// 1 when the read ran or had nothing to read, else 0.  buf_size is
// INT64_MAX for glReadPixels; pixels is the pack-buffer offset while a
// GL_PIXEL_PACK_BUFFER is bound.
int gles_read_pixels_perform(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                             GLenum type, int64_t buf_size, void* pixels);
// Clamps {x, y, width, height} to a width x height area.
void gles_rect_clamp(int32_t* rectangle, int32_t width, int32_t height);

// What a copy-to-texture command asks of the read framebuffer.
struct gles_copy_request {
    int32_t x;
    int32_t y;
    uint32_t layer;
    cobj_format destination_format;
    uint32_t last;
};

// Where its texels come from.
struct gles_copy_source {
    cobj_surface_instance* instance;  // one reference
    int32_t x;
    int32_t y;
    uint32_t attachment_layer;
    uint32_t request_layer;
    uint32_t last;
    uint32_t count;
};

// 1 with the source (the caller releases its instance) and the tracker
// the copy records its read in, else 0 after recording the error.
int gles_read_framebuffer_source(gles_context* context, gles_copy_source* source, const gles_copy_request* request,
                                 cdeps_tracker** tracker);

// The surface instance a read or copy takes its pixels from for the
// target bound at (kind, index) of the frame manager, one reference, with
// the target's tracker: the bound instance itself (window-system buffers
// are bound as their surfaces' instances too).  0, or a status.
int gles_read_target_open(gles_context* context, cframe_manager* manager, uint32_t kind, uint32_t index,
                          cobj_surface_instance** instance, cdeps_tracker** tracker);

#endif
