// Contexts and surfaces are built: their headers are included for the
// files that reach them through this one.
#ifndef GLES_EGL_PLACEHOLDERS_EGL_LATER_H
#define GLES_EGL_PLACEHOLDERS_EGL_LATER_H

#include <EGL/egl.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_surface.h"

struct egl_display;

// Destroys what a display's terminated lists held.
void egl_display_destroy_lists(egl_display* display, cutils_list* surfaces, cutils_list* contexts);

#endif
