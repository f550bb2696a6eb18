// PLACEHOLDER for the image layout conversion that renderbuffer storage
// calls: converting an image's storage out of the compressed layout waits
// for the image conversion passes and fails.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H

#include <stdint.h>

struct gles_context;
struct gles_image;
struct gles_image_surface;

// Re-creates the descriptor's compressed surface in the plain layout,
// ordered after the image's work: 0 or a status.
int gles_image_convert_layout(gles_context* context, gles_image* image, gles_image_surface* description,
                              uint64_t allocation_flags, uint32_t mode);

#endif
