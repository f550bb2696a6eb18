// Client buffers of the window system as the storage of GL buffer objects.
#ifndef GLES_EGL_EGL_EXTERNAL_BUFFER_H
#define GLES_EGL_EGL_EXTERNAL_BUFFER_H

#include <EGL/egl.h>
#include <stdint.h>

struct cobj_surface;

// The byte size of the client buffer's dma-buf (0 when it cannot be
// measured).  EGL_BAD_PARAMETER when the current display's back end gives
// no dma-buf for client buffers; the back end's error otherwise.
EGLint egl_external_buffer_size(EGLClientBuffer buffer, uint64_t* size);
// A surface, one reference, whose only instance is the first `size` bytes
// of the client buffer's memory imported with the memory flags; such a
// surface never makes new instances.  EGL_BAD_PARAMETER when the buffer
// gives no dma-buf, EGL_BAD_ALLOC when the import fails.
EGLint egl_external_buffer_import(EGLClientBuffer buffer, uint64_t size, uint64_t flags, cobj_surface** out);

#endif
