// PLACEHOLDER: see gles_framebuffer_later.h.
#include "gles/cstate/placeholders/gles_framebuffer_later.h"

#include "gles/cstate/gles_error.h"
#include "gles/base/cdbg.h"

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
