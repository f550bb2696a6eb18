// PLACEHOLDER calls into the GL context state (flush, blob-cache owner).
// That subsystem is built later; these stand-ins keep its interface.
// Dependency trackers are built: their header is included for the files
// that reach them through this one.
#ifndef GLES_EGL_PLACEHOLDERS_GLES_SERVICES_H
#define GLES_EGL_PLACEHOLDERS_GLES_SERVICES_H

#include <stdint.h>

#include "gles/cframe/cdeps_tracker.h"

// Nonzero on success.
int gles_context_flush(void* gles_context, int run_prepare);
void gles_context_set_blob_cache_owner(void* gles_context, const void* owner);

#endif
