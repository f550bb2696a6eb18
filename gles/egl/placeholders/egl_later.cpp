// PLACEHOLDER: see egl_later.h.  No context or surface can exist yet, so
// there is never a binding to release and the lists a display holds stay
// empty.
#include "gles/egl/placeholders/egl_later.h"

void egl_context_unbind(egl_context*, int)
{
}

void egl_surface_unbind(egl_surface*)
{
}

void egl_display_destroy_lists(egl_display*, cutils_list* surfaces, cutils_list* contexts)
{
    surfaces->first = surfaces->last = nullptr;
    contexts->first = contexts->last = nullptr;
}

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
