// PLACEHOLDER: see dmabuf_import.h.
#include "gles/egl/placeholders/dmabuf_import.h"

#include "gles/base/cdbg.h"

// Clears the output before it logs and returns EGL_BAD_ALLOC, so a refused caller holds a null
// buffer.
EGLint winsys_import_dmabuf_image(egl_display*, EGLClientBuffer, const EGLint*, egl_color_buffer** out)
{
    *out = nullptr;
    CDBG_ERROR(CDBG_MODULE_EGL, "dma-buf image import is not available");
    return EGL_BAD_ALLOC;
}
