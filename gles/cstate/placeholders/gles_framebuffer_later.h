// PLACEHOLDER for the image layout conversion that renderbuffer storage
// calls: converting an image's storage out of the compressed layout waits
// for the image conversion passes and fails.  PLACEHOLDER as well for the
// draw-time preparation of attachment storage, which needs the depth kind
// of the frame manager's render-target state that is not kept yet.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H

#include <stdint.h>

struct gles_context;
struct gles_framebuffer;
struct gles_image;
struct gles_image_surface;

// Re-creates the descriptor's compressed surface in the plain layout,
// ordered after the image's work: 0 or a status.
int gles_image_convert_layout(gles_context* context, gles_image* image, gles_image_surface* description,
                              uint64_t allocation_flags, uint32_t mode);

// Moves out of the compressed layout what the targets cannot draw to in
// it: colour storage by the colour rule, and depth storage whenever it is
// compressed, since which depth kinds need it cannot be told yet.  0 or
// a status.
int gles_framebuffer_prepare_attachments_for_draw(gles_framebuffer* fb);

#endif
