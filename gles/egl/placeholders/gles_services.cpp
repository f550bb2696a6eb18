// PLACEHOLDER: see gles_services.h.  The flush goes to the GL layer when
// one is registered.
#include "gles/egl/placeholders/gles_services.h"

#include <stddef.h>

#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_surface_frames.h"

// Without a GL layer there is no GL work to flush; a window's buffer is
// still prepared first when asked, as the frame would need it.
int gles_context_flush(void* gles_context, int run_prepare)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->flush != nullptr) {
        return ops->flush(static_cast<::gles_context*>(gles_context), run_prepare);
    }
    egl_gl_window_state* state = egl_gl_window_state_of(static_cast<::gles_context*>(gles_context));
    if (run_prepare != 0 && state != nullptr && state->prepare[0] != nullptr) {
        return state->prepare[0](gles_context, 0, state->prepare_data[0]) == 0;
    }
    return 1;
}

void gles_context_set_blob_cache_owner(void*, const void*)
{
}
