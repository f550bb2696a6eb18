#include "gles/cstate/objects/texture/gles_texture_surface_binding.h"

#include "gles/base/gles_status.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"

namespace {

// The usage flag of rows whose levels the GPU can generate.
constexpr uint32_t kMipmapCapable = 0x100;
constexpr uint32_t kBoundFromSurface = GLES_TEXTURE_FLAG_PBUFFER | GLES_TEXTURE_FLAG_EGL_SHARED;

// Work still writing or reading the surface ends before the texture
// samples it, or before the surface goes back to EGL.
int settle(cdeps_tracker* tracker)
{
    return tracker != nullptr ? cdeps_tracker_wait(tracker, nullptr) : 0;
}

}  // namespace

int gles_texture_bind_surface(gles_context* context, cobj_surface* surface, cdeps_tracker* tracker,
                              uint32_t level, uint32_t mipmap, int32_t* name)
{
    // A surface the level cannot hold is refused as not matching the
    // texture (EGL_BAD_MATCH), not as memory that ran out.
    if (level > GLES_TEXTURE_SURFACE_MAX_LEVEL || surface == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t limit = gles_context_max_texture_size(context) >> level;
    if (cobj_surface_get_width(surface) > limit || cobj_surface_get_height(surface) > limit ||
        cobj_surface_get_layer_count(surface) > 1) {
        return GLES_STATUS_FAILED;
    }
    gles_texture* texture = gles_texture_bound(context, GLES_TEXTURE_KIND_2D);
    const cobj_format word = cobj_surface_get_format(surface);
    gles_outside_level def{};
    def.index = level;
    def.surface = surface;
    def.format = gles_format_swizzle(&word);
    def.kind = GLES_OUTSIDE_PBUFFER;
    int status = gles_texture_set_outside_level(texture, &def);
    if (status != 0) {
        return status;
    }
    status = settle(tracker);
    if (status != 0) {
        return status;
    }
    const uint32_t row = def.format.row;
    if (mipmap != 0 && level == 0 && (texture->flags & GLES_TEXTURE_FLAG_GENERATE_MIPMAP) != 0 &&
        row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & kMipmapCapable) != 0) {
        // The generation's errors are the binding's status, not the
        // application's GL error.
        const gles_error_pair saved = gles_error_save(context);
        gles_error_restore(context, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR);
        gles_texture_generate_mipmap(texture);
        const gles_error_pair generated = gles_error_save(context);
        gles_error_restore(context, saved.kind, saved.message);
        if (generated.kind != GLES_ERROR_NONE) {
            status = GLES_STATUS_NO_MEMORY;
        }
    }
    *name = static_cast<int32_t>(gles_texture_name(texture));
    return status;
}

int gles_texture_release_surface(gles_context* context, int32_t name, uint32_t level)
{
    gles_texture* texture = nullptr;
    if (name == 0) {
        texture = context->textures.bindings[GLES_TEXTURE_KIND_2D][GLES_TEXTURE_DEFAULT_SLOT];
        gles_texture_retain(texture);
    } else {
        texture = gles_texture_lookup(context, static_cast<uint32_t>(name));
    }
    if (texture == nullptr) {
        return 0;
    }
    int status = gles_texture_begin_level_update(texture, level, 0);
    if (status != 0) {
        gles_texture_release(texture);
        return status;
    }
    int changed = 0;
    if ((texture->flags & kBoundFromSurface) == kBoundFromSurface) {
        gles_texture_image* image = gles_texture_image_at(texture, level);
        status = settle(image != nullptr ? image->image.active_tracker : nullptr);
        gles_texture_detach_all(texture);
        // EGL asked for this release: it needs no word back.
        context->textures.pending_pbuffer_release = 0;
        gles_texture_drop_views(texture, 1);
        changed = 1;
    } else {
        status = GLES_STATUS_FAILED;
    }
    gles_texture_end_update(texture, changed);
    gles_texture_release(texture);
    return status;
}
