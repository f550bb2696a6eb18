// The EGL_LINUX_DMA_BUF_EXT image importer both back ends' image slots
// send their dma-buf imports to: it checks the attribute list, finds the
// pixel-format word of the fourcc and wraps the planes' descriptors in an
// EGL colour buffer.
#ifndef GLES_EGL_WINSYS_WINSYS_DMABUF_IMPORT_H
#define GLES_EGL_WINSYS_WINSYS_DMABUF_IMPORT_H

#include <EGL/egl.h>
#include <stdint.h>

struct egl_color_buffer;
struct egl_display;

// EGL error word; on EGL_SUCCESS *out carries one reference for the caller,
// on failure it is null.
EGLint winsys_import_dmabuf_image(egl_display* display, EGLClientBuffer buffer, const EGLint* attributes,
                                  egl_color_buffer** out);

// The image slot of both back ends: only EGL_LINUX_DMA_BUF_EXT, on a
// connected display (null: none), is imported; anything else is
// EGL_BAD_PARAMETER with *out null.
EGLint winsys_create_dmabuf_image(egl_display* display, EGLenum target, EGLClientBuffer buffer,
                                  const EGLint* attributes, egl_color_buffer** out);

// EGL_SUCCESS for an attribute a dma-buf image may carry, EGL_BAD_MATCH
// for another target, else EGL_BAD_PARAMETER.
EGLint winsys_check_dmabuf_image_attribute(EGLenum target, EGLint attribute);

// The word a linear RGB buffer of the fourcc is read through: GBM's row,
// else, for the fourccs GBM has no row for but the dma-buf and wl_drm
// formats name (AR30, XR15), the word of the shared DRM row when the
// format check accepts it; 0 for neither.
uint64_t winsys_linear_rgb_word(uint32_t fourcc);

// The bytes behind a dma-buf descriptor; -1 when the descriptor is not an
// open file whose end can be found.
int64_t winsys_dma_buf_size(int fd);

#endif
