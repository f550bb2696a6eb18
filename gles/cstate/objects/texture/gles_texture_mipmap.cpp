// Mipmap generation requests: glGenerateMipmap and glGenerateMipmapOES,
// the automatic generation of OpenGL ES 1.1 after an upload into level 0,
// and the plan the generator validates and sizes its work by.
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/state/gles_context_records.h"
#include "gles/cstate/objects/texture/gles_texture_jobs.h"

namespace {

// The usage flag of rows whose levels the GPU can generate.
constexpr uint32_t kMipmapCapable = 0x100;
// Turns a count of whole cubes into grid layers for cube map arrays when the grid is grown.
constexpr uint32_t kCubeFaces = 6;
// Copy-on-write modes of the levels shared with EGL images.
constexpr int kCopyEveryLevel = 0;
constexpr int kKeepBaseLevel = 2;

// The bound is tested first, so a row past the end of gles_format_table counts as not capable and
// is never used as an index.
bool MipmapRow(uint32_t row)
{
    return row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & kMipmapCapable) != 0;
}

// Counts the shifts needed to reach zero: 0 gives 0, 1 gives 1, 5 gives 3 and 256 gives 9. For a
// nonzero size this is the length of its full mipmap chain.
uint32_t BitLength(uint32_t value)
{
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

}  // namespace

void gles_generate_mipmap(gles_context* context, GLenum target)
{
    int32_t index = 0;
    if (gles_texture_target_index(context, GLES_TEXTURE_MASK_GENERATE_MIPMAP, target, &index, nullptr) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    // A null result ends the request without an error being set here.
    gles_texture* texture = gles_texture_bound_for_update(context, static_cast<uint32_t>(index));
    if (texture == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_texture_generate_mipmap(texture);
}

void gles_texture_generate_mipmap(gles_texture* texture)
{
    // The generator runs between begin and end. When begin fails, its status becomes the error and
    // end is not called.
    const int status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(texture->base.context, status);
        return;
    }
    int changed = 0;
    gles_texture_generate_mipmaps_gpu(texture, &changed);
    gles_texture_end_update(texture, changed);
}

// Unlike gles_texture_generate_mipmap, this neither begins nor ends an update; the changed value
// goes back to the caller. An index at or above the face count, or a row that is not capable,
// returns 0 without an error.
int gles_texture_auto_mipmap(gles_texture* texture, uint32_t index)
{
    if ((texture->flags & GLES_TEXTURE_FLAG_GENERATE_MIPMAP) == 0 || index >= texture->faces) {
        return 0;
    }
    const gles_texture_image* image = gles_texture_image_at(texture, index);
    if (image == nullptr || !MipmapRow(image->image.format.row)) {
        return 0;
    }
    int changed = 0;
    gles_texture_generate_mipmaps_gpu(texture, &changed);
    return changed;
}

// Returns 1 when the plan is ready and 0 when there is nothing to generate or an error was set.
// The outputs are filled in stages, so after a 0 some may be unwritten. The caller must initialize
// size, because it is read even when the base level has no surface to fill it.
int gles_texture_mipmap_prepare(gles_texture* texture, int* changed, uint32_t* size, uint32_t* layers, uint32_t* last)
{
    gles_context* context = texture->base.context;
    gles_texture_master* master = gles_texture_master_of(texture);
    const bool immutable = (texture->flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0;
    const uint32_t levels = texture->levels;
    uint32_t base = texture->base_level < 0 ? 0 : static_cast<uint32_t>(texture->base_level);
    const uint32_t max = texture->max_level < 0 ? 0 : static_cast<uint32_t>(texture->max_level);
    *last = max;
    // Immutable storage clamps the base into its levels: with 4 levels, base 9 becomes 3. Testing
    // levels for 0 first keeps the subtraction from wrapping.
    if (immutable && levels != 0 && base > levels - 1) {
        base = levels - 1;
    }
    const uint32_t faces = master->faces;
    const uint32_t stride = master->layers;
    const gles_level_desc* desc = nullptr;
    // The grid index is only formed once the base is known to lie inside the grid; otherwise desc
    // stays null and the request is refused.
    if (master->grid != nullptr && faces != 0 && stride != 0 && base < master->levels) {
        desc = gles_texture_desc_at(master, gles_texture_grid_index(base, 0, 0, stride, faces));
    }
    if (desc == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return 0;
    }
    cobj_surface* primary = desc->surface.primary;
    if (primary != nullptr) {
        cobj_size extent{};
        cobj_surface_get_size(primary, &extent);
        size[0] = extent.width;
        size[1] = extent.height;
        size[2] = extent.depth;
    }
    const uint32_t width = primary != nullptr ? size[0] : 0;
    if (texture->target == GLES_TEXTURE_KIND_CUBE_MAP || texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY) {
        // Face 0 is the reference, so the loop starts at 1. A face without a surface counts as
        // width 0 and matches only if face 0 has none either.
        for (uint32_t face = 1; face < faces; ++face) {
            const gles_level_desc* other =
                gles_texture_desc_at(master, gles_texture_grid_index(base, 0, face, stride, faces));
            const uint32_t other_width =
                other != nullptr && other->surface.primary != nullptr ? cobj_surface_get_width(other->surface.primary)
                                                                     : 0;
            if (other == nullptr || gles_format_entry_equal(&other->surface.format, &desc->surface.format) == 0 ||
                other_width != width) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_CUBE_INCOMPLETE);
                return 0;
            }
        }
    }
    if (!MipmapRow(desc->surface.format.row)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MIPMAP_FORMAT);
        return 0;
    }
    // An empty base level ends quietly, with no error. Past this point the largest side is at
    // least 1, so the bit length below is at least 1 and the chain cannot end before the base.
    if (size[0] == 0 || size[1] == 0 || size[2] == 0) {
        return 0;
    }
    *layers = 1;
    if (texture->target == GLES_TEXTURE_KIND_2D_ARRAY || texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY) {
        *layers = gles_texture_highest_layer(texture, base, base);
    }
    *changed = 0;
    if ((master->header.flags & GLES_TEXTURE_FLAG_EGL_IMAGE) != 0 &&
        (texture->flags & GLES_TEXTURE_FLAG_COMPLETENESS) != GLES_TEXTURE_MIPMAP_COMPLETE) {
        // The images keep what they share.  A 2D texture's base level gets
        // a private copy the generator reads, and its other shared levels,
        // which the generator is about to replace, are let go; other
        // targets copy every shared level.
        const bool two_d = texture->target == GLES_TEXTURE_KIND_2D;
        const int status = gles_texture_orphan_egl_images(texture, changed, two_d ? kKeepBaseLevel : kCopyEveryLevel,
                                                          gles_texture_grid_index(base, 0, 0, stride, faces));
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
    }
    uint32_t largest = size[0] > size[1] ? size[0] : size[1];
    largest = largest > size[2] ? largest : size[2];
    // The chain ends where the largest side reaches 1. A 256 by 64 by 1 base at level 2 has bit
    // length 9, so the chain ends at level 10; a max level of 5 would end it at 5.
    const uint32_t chain = base + BitLength(largest) - 1;
    *last = max < chain ? max : chain;
    // Immutable textures only have last cut to their existing levels, and return before the grid
    // is grown.
    if (immutable) {
        *last = levels != 0 && *last > levels - 1 ? levels - 1 : *last;
        return 1;
    }
    const bool cube_array = texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
    // The last layer is an index into the grid, where each cube takes six entries: 2 cubes give
    // 11, 5 plain array layers give 4, and a single layer gives 0.
    const uint32_t last_layer = cube_array ? *layers * kCubeFaces - 1 : *layers - 1;
    // Taken before the grid grows, so that a version change made by the growth is noticed and the
    // texture is synced with its master. Read afterwards, the two would always match.
    const uint32_t version = master->header.version;
    if (gles_texture_grow_grid(master, *last, last_layer) == 0 ||
        (master->header.version != version && gles_texture_sync(texture) == 0)) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    return 1;
}
