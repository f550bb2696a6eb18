// PLACEHOLDER of the EGL dma-buf image importer, which is built later.
// Until then every import is refused, so the back ends' image slots exist
// and fail cleanly.
#ifndef GLES_EGL_PLACEHOLDERS_DMABUF_IMPORT_H
#define GLES_EGL_PLACEHOLDERS_DMABUF_IMPORT_H

#include <EGL/egl.h>

struct egl_color_buffer;
struct egl_display;

// EGL_BAD_ALLOC with *out null until the importer exists.
EGLint winsys_import_dmabuf_image(egl_display* display, EGLClientBuffer buffer, const EGLint* attributes,
                                  egl_color_buffer** out);

#endif
