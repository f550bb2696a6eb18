// PLACEHOLDER: see gles_framebuffer_texture_later.h.
#include "gles/cstate/placeholders/gles_framebuffer_texture_later.h"

#include "gles/base/cdbg.h"

// Reports every texture's facts as unknown; they are cleared before 0 is returned, so a caller
// never reads stale values, and only the first call in the process logs.
int gles_texture_attachment_facts(gles_texture*, gles_attachment_texture_facts* out)
{
    *out = gles_attachment_texture_facts{};
    static int logged = 0;
    if (__atomic_exchange_n(&logged, 1, __ATOMIC_ACQ_REL) == 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "texture attachments cannot be judged complete yet");
    }
    return 0;
}

uint32_t gles_texture_image_depth(const gles_texture*, const gles_image*)
{
    return 0;
}
