// PLACEHOLDER: see gles_framebuffer_later.h.
#include "gles/cstate/placeholders/gles_framebuffer_later.h"

#include <string.h>

#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"
#include "gles/base/cdbg.h"

void gles_context_detach_renderbuffer(gles_context*, gles_context_renderbuffer*)
{
}

int gles_draw_framebuffer_has_renderbuffer(gles_context*, const gles_context_renderbuffer*)
{
    return 0;
}

int gles_framebuffer_attach_surface(gles_context*, gles_image*, int, int* flushed)
{
    if (flushed != nullptr) {
        *flushed = 0;
    }
    return 0;
}

int gles_framebuffer_revalidate(gles_context*, gles_image*, int* flushed)
{
    if (flushed != nullptr) {
        *flushed = 0;
    }
    return 0;
}

int gles_image_convert_layout(gles_context*, gles_image*, gles_image_surface*, uint64_t, uint32_t)
{
    // Reached from EGL as well as from GL commands: no command to name, so
    // one line for the process.
    static int logged = 0;
    if (__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED) == 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "image layout conversion is not built: compressed storage stays as it is");
    }
    return GLES_STATUS_FAILED;
}

void gles_read_framebuffer_describe(gles_context* context, gles_read_framebuffer_facts* out)
{
    memset(out, 0, sizeof(*out));
    out->populated = gles_get_read_buffer(context) != GL_NONE ? 1 : 0;
    out->view_count = 1;
    out->samples = gles_framebuffer_samples(context);
}
