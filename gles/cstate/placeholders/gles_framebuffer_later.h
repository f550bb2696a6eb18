// PLACEHOLDER services of the framebuffer objects that renderbuffer storage
// calls.  Until framebuffer objects exist the only framebuffer is the
// window-system one, which attaches no GL image: no image has framebuffers
// to mark, rebind or flush, and no bound draw framebuffer attaches a
// renderbuffer.  Converting an image's storage out of the compressed
// layout waits for the image conversion passes and fails.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H

#include <stdint.h>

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
// What storage changes do to the framebuffers that attach an image.
void gles_image_mark_framebuffers_dirty(gles_image* image);
void gles_image_set_framebuffers_resolve(gles_image* image, uint8_t implicit_resolve);
void gles_image_rebind_framebuffers(gles_image* image, int preserve);
// Re-creates the descriptor's compressed surface in the plain layout,
// ordered after the image's work: 0 or a status.
int gles_image_convert_layout(gles_context* context, gles_image* image, gles_image_surface* description,
                              uint64_t allocation_flags, uint32_t mode);

#endif
