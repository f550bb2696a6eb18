// PLACEHOLDER: see gles_texture_mipmap_later.h.
#include "gles/cstate/placeholders/gles_texture_mipmap_later.h"

#include "gles/cstate/gles_texture.h"
#include "gles/cstate/placeholders/gles_placeholder.h"

// Runs the mipmap plan first and records the unsupported-command error only when the plan returns
// non-zero; *changed starts at 0 and is then left to the plan.
void gles_texture_generate_mipmaps_gpu(gles_texture* texture, int* changed)
{
    *changed = 0;
    uint32_t size[3] = {0, 0, 0};
    uint32_t layers = 0;
    uint32_t last = 0;
    if (gles_texture_mipmap_prepare(texture, changed, size, &layers, &last) == 0) {
        return;
    }
    gles_placeholder_report(texture->base.context, GLES_PLACEHOLDER_FAILS);
}
