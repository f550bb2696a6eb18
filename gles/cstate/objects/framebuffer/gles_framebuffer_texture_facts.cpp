#include "gles/cstate/objects/framebuffer/gles_framebuffer_texture_facts.h"

#include <stddef.h>

#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "umd/utils/core/layout.h"

void gles_texture_attachment_facts(const gles_texture* texture, gles_attachment_texture_facts* out)
{
    *out = gles_attachment_texture_facts{};
    out->base_level = texture->base_level;
    // Immutable storage defines every level, so a level other than the
    // base one is always there to render into.
    out->mipmapped_filter = (texture->flags & GLES_TEXTURE_FLAG_IMMUTABLE) == 0 &&
                                    (texture->flags & GLES_TEXTURE_FLAG_MIPMAP_FILTER) != 0
                                ? 1
                                : 0;
    // Only multisample storage can give up fixed locations; every other
    // texture has them, as a renderbuffer does.
    const uint32_t kind = gles_texture_kind(texture);
    const bool multisample = kind == GLES_TEXTURE_KIND_2D_MULTISAMPLE || kind == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY;
    out->fixed_sample_locations = !multisample || (texture->flags & GLES_TEXTURE_FLAG_FIXED_SAMPLES) != 0 ? 1 : 0;
}

int gles_texture_attachment_mipmap_complete(gles_texture* texture)
{
    return gles_texture_completeness(texture) == GLES_TEXTURE_MIPMAP_COMPLETE ? 1 : 0;
}

uint32_t gles_texture_image_depth(const gles_texture* texture, const gles_image* image)
{
    if (gles_texture_kind(texture) != GLES_TEXTURE_KIND_3D) {
        return 1;
    }
    return CONTAINER_OF(image, gles_texture_image, image)->depth;
}
