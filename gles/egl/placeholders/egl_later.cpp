// PLACEHOLDER: see egl_later.h.  No image or sync can exist yet.
#include "gles/egl/placeholders/egl_later.h"

void egl_display_destroy_images_and_syncs(egl_display*)
{
}

EGLint egl_wl_server_register_providers(void)
{
    return EGL_SUCCESS;
}

// Image attribute checks belong to EGL images, built later; until then the
// built-in check applies to no target.
#include "gles/egl/egl_setup.h"

EGLint egl_image_attribute_validator(void*)
{
    return EGL_BAD_PARAMETER;
}
