// PLACEHOLDER calls into the GL context state (flush, blob-cache owner)
// and the dependency tracker.
// Those subsystems are built later; these stand-ins keep their interfaces.
#ifndef GLES_EGL_PLACEHOLDERS_GLES_SERVICES_H
#define GLES_EGL_PLACEHOLDERS_GLES_SERVICES_H

#include <stdint.h>

struct cctx_context;

// Nonzero on success.
int gles_context_flush(void* gles_context, int run_prepare);
void gles_context_set_blob_cache_owner(void* gles_context, const void* owner);

struct cdeps_tracker {
    cctx_context* context;
    uint32_t state;
    cdeps_tracker* chained;
};
int cdeps_tracker_init(cdeps_tracker* tracker, cctx_context* context);
void cdeps_tracker_set_state(cdeps_tracker* tracker, uint32_t state);
void cdeps_tracker_term(cdeps_tracker* tracker);

#endif
