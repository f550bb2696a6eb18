// PLACEHOLDER: see egl_later.h.
#include "gles/egl/placeholders/egl_later.h"

EGLint egl_wl_server_register_providers(void)
{
    return EGL_SUCCESS;
}
