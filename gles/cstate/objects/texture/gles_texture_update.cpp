// Texture synchronisation and the update protocol: texture objects follow
// their master record, every texture command locks the record for its
// change and ends it with a version step; the level grid grows, level
// images are made with their trackers and attached to the texture
// surface; framebuffers reach level images through here.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "gles/cframe/cframe_shading_rate.h"
#include "gles/cframe/cframe_target_texture.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_gl_context.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "umd/utils/secure/securec.h"

namespace {

// The placeholder format of a texture surface before its levels decide.
constexpr uint32_t kPlaceholderFormatId = 256;
// Converts between a cube's index and the layer-face numbers that cube-map array commands count
// in.
constexpr uint32_t kCubeFaces = 6;

// The master record holds the state that textures of several contexts follow; a gles_texture is
// one context's copy of it, with surfaces and trackers of its own.
gles_texture_master* M(const gles_texture* texture)
{
    return gles_texture_master_of(texture);
}

// Targets whose level is made of several grid slots, by face or by layer. Their levels get a
// tracker of their own between the texture's tracker and those of the images. A 3D level is a
// single slot with a depth, so it is not among them.
bool Layered(uint32_t target)
{
    return target == GLES_TEXTURE_KIND_CUBE_MAP || target == GLES_TEXTURE_KIND_2D_ARRAY ||
           target == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY || target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
}

uint8_t SurfaceDims(uint32_t target)
{
    switch (target) {
    case GLES_TEXTURE_KIND_CUBE_MAP:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        return COBJ_DIMS_CUBE;
    case GLES_TEXTURE_KIND_3D:
        return COBJ_DIMS_3D;
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        return COBJ_DIMS_MULTISAMPLE;
    case GLES_TEXTURE_KIND_BUFFER:
        return COBJ_DIMS_1D;
    default:
        return COBJ_DIMS_2D;
    }
}

// With levels limited to 0xFF and layers to 0xFFFF by gles_texture_grow_grid, six faces give
// 100,268,550 slots at most, which fits 32 bits.
uint32_t Count(uint32_t levels, uint32_t layers, uint32_t faces)
{
    return levels * layers * faces;
}

// A texture with the EGL image flag never counts as current, so each refresh or lock synchronises
// it again. For the others, the acquire load pairs with the release store of
// gles_texture_end_update: whoever sees the new version also sees the changes made before it.
bool Current(const gles_texture* texture)
{
    const gles_texture_master* master = M(texture);
    return (__atomic_load_n(&master->header.flags, __ATOMIC_RELAXED) & GLES_TEXTURE_FLAG_EGL_IMAGE) == 0 &&
           texture->base.version == __atomic_load_n(&master->header.version, __ATOMIC_ACQUIRE);
}

// Each pointer is nulled after its release, so calling this twice in a row is harmless.
void ReleaseSampling(gles_texture* texture)
{
    for (cobj_surface_instance*& instance : texture->sampling) {
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
            instance = nullptr;
        }
    }
}

// With the bits cleared the texture no longer reads as mipmap complete, which would otherwise let
// gles_texture_attach_level skip its work.
void ResetCompleteness(gles_texture* texture)
{
    texture->flags &= ~GLES_TEXTURE_FLAG_COMPLETENESS;
}

// The synchronisation's tracker array of the record's level
// capacity, with per-level trackers for the layered targets.  Null when
// nothing changes; *failed on failure.
cdeps_tracker** GrowTrackers(gles_texture* texture, const gles_texture_master* master, bool* failed)
{
    *failed = false;
    // Null with *failed false means that the present array stays in use, which is not an error.
    if (master->levels == texture->levels) {
        return nullptr;
    }
    // The zeroed entries matter for targets that are not layered: they stay null until
    // gles_texture_link_tracker enters the image's own tracker.
    auto** trackers = static_cast<cdeps_tracker**>(calloc(master->levels, sizeof(cdeps_tracker*)));
    if (trackers == nullptr) {
        *failed = true;
        return nullptr;
    }
    if (Layered(texture->target)) {
        gles_context* context = texture->base.context;
        // Trackers are made for the added levels only. Going from 2 levels to 5 makes 2, 3 and 4,
        // and the loop further down carries 0 and 1 over.
        for (uint32_t level = texture->levels; level < master->levels; ++level) {
            cdeps_tracker* tracker = gles_context_alloc_tracker(context);
            if (tracker == nullptr || cdeps_tracker_init(tracker, context->driver_context) != 0) {
                // A tracker whose init failed is freed without being terminated; those made in
                // earlier rounds were initialised and need both steps.
                if (tracker != nullptr) {
                    cmem_slab_free(tracker);
                }
                for (uint32_t made = texture->levels; made < level; ++made) {
                    cdeps_tracker_term(trackers[made]);
                    cmem_slab_free(trackers[made]);
                }
                free(trackers);
                *failed = true;
                return nullptr;
            }
            cdeps_tracker_link_child(&texture->tracker, tracker);
            trackers[level] = tracker;
        }
        texture->trackers_made = 1;
    }
    // The pointers move, not the trackers, so both arrays name the same lower levels until one of
    // the arrays is freed.
    for (uint32_t level = 0; level < texture->levels && texture->trackers != nullptr; ++level) {
        trackers[level] = texture->trackers[level];
    }
    return trackers;
}

// Undoes GrowTrackers when the grid could not follow. It needs texture->levels to be the old count
// still, because the entries below it belong to the array that stays in use and must not be
// terminated.
void DropTrackers(gles_texture* texture, cdeps_tracker** trackers)
{
    if (trackers == nullptr) {
        return;
    }
    if (Layered(texture->target)) {
        for (uint32_t level = texture->levels; level < M(texture)->levels; ++level) {
            cdeps_tracker_term(trackers[level]);
            cmem_slab_free(trackers[level]);
        }
    }
    free(trackers);
}

// The level-image grid and the texture surface of the record's
// shape.  False on failure, with nothing changed.
bool GrowGrid(gles_texture* texture, const gles_texture_master* master)
{
    if (master->levels == texture->levels && master->layers == texture->layers && master->grid != nullptr &&
        texture->grid != nullptr) {
        return true;
    }
    const uint32_t faces = master->faces;
    const uint32_t count = Count(master->levels, master->layers, faces);
    // At least one slot is asked for, since calloc may answer null for a size of zero and that
    // would read as memory that ran out.
    auto** grid = static_cast<gles_texture_image**>(calloc(count != 0 ? count : 1, sizeof(gles_texture_image*)));
    if (grid == nullptr) {
        return false;
    }
    gles_context* context = texture->base.context;
    cobj_texture* surface = nullptr;
    uint8_t dims = SurfaceDims(texture->target);
    if ((master->header.flags & GLES_TEXTURE_FLAG_ARENAS) != 0) {
        dims = static_cast<uint8_t>(dims | COBJ_DIMS_LEVELS_AS_ARRAY);
    }
    cobj_texture_desc desc{};
    desc.size = cobj_size{1, 1, 1};
    desc.format = gles_format_placeholder_word(kPlaceholderFormatId);
    desc.levels = master->levels;
    desc.layers = master->layers;
    // The last step that can fail comes before the texture is touched, so failure has just the new
    // grid to free.
    if (cobj_texture_create(&surface, context->driver_context, dims, &desc) != 0) {
        free(grid);
        return false;
    }
    // A level's block is layers * faces slots, so more layers move every level but the first. With
    // one face, going from 1 layer to 3 moves level 1 from slot 1 to slot 3, which is why the copy
    // goes level by level.
    const uint32_t old_block = static_cast<uint32_t>(texture->layers) * faces;
    const uint32_t new_block = static_cast<uint32_t>(master->layers) * faces;
    for (uint32_t level = 0; level < texture->levels && texture->grid != nullptr; ++level) {
        (void)memcpy_s(grid + level * new_block, (count - level * new_block) * sizeof(gles_texture_image*),
                       texture->grid + level * old_block, old_block * sizeof(gles_texture_image*));
    }
    // Frees the pointer array alone; the images it named now belong to the new grid.
    free(texture->grid);
    texture->grid = grid;
    texture->levels = master->levels;
    texture->layers = master->layers;
    texture->faces = master->faces;
    if (texture->surface != nullptr) {
        cobj_texture_release(texture->surface);
    }
    texture->surface = surface;
    if (texture->target == GLES_TEXTURE_KIND_BUFFER) {
        cobj_texture_set_buffer(surface, 1);
    }
    // The new surface has to be given the swizzle here: CopyState compares the texture's copy with
    // the record's and would not send one that had not changed.
    int32_t swizzle[4];
    for (uint32_t i = 0; i < 4; ++i) {
        swizzle[i] = static_cast<int32_t>(master->swizzle[i]);
    }
    cobj_texture_set_swizzle(surface, swizzle);
    // The sampling instances were made for the surface just replaced, and completeness was judged
    // on the old grid.
    ReleaseSampling(texture);
    ResetCompleteness(texture);
    return true;
}

// Flags and parameters.  True when the views must go.
bool CopyState(gles_texture* texture, const gles_texture_master* master)
{
    bool drop = false;
    // The flags in GLES_TEXTURE_OWN_FLAGS describe this context's copy and survive; all others are
    // taken from the record.
    texture->flags = (texture->flags & GLES_TEXTURE_OWN_FLAGS) | (master->header.flags & ~GLES_TEXTURE_OWN_FLAGS);
    if (texture->surface != nullptr && memcmp(texture->swizzle, master->swizzle, sizeof(texture->swizzle)) != 0) {
        int32_t swizzle[4];
        for (uint32_t i = 0; i < 4; ++i) {
            swizzle[i] = static_cast<int32_t>(master->swizzle[i]);
        }
        cobj_texture_set_swizzle(texture->surface, swizzle);
        drop = true;
    }
    (void)memcpy_s(texture->swizzle, sizeof(texture->swizzle), master->swizzle, sizeof(master->swizzle));
    texture->base_level = master->base_level;
    texture->max_level = master->max_level;
    (void)memcpy_s(texture->border_colour, sizeof(texture->border_colour), master->border_colour,
                   sizeof(master->border_colour));
    texture->astc_precision = master->astc_precision;
    texture->min_lod = master->min_lod;
    texture->max_lod = master->max_lod;
    texture->lod_bias = master->lod_bias;
    texture->max_anisotropy = master->max_anisotropy;
    (void)memcpy_s(texture->crop_rect, sizeof(texture->crop_rect), master->crop_rect, sizeof(master->crop_rect));
    if (texture->surface != nullptr) {
        // The box keeps its origin from index 0 and its size from index 3, so the element at index
        // 2 takes no part.
        cobj_crop crop{};
        crop.x = static_cast<uint32_t>(master->crop_box[0]);
        crop.y = static_cast<uint32_t>(master->crop_box[1]);
        crop.width = static_cast<uint32_t>(master->crop_box[3]);
        crop.height = static_cast<uint32_t>(master->crop_box[4]);
        const int32_t mode = (master->header.flags & GLES_TEXTURE_FLAG_CROP_BOX) != 0 ? 1 : 0;
        // A nonzero answer drops the views, as a changed swizzle does.
        if (cobj_texture_set_crop(texture->surface, mode, &crop) != 0) {
            drop = true;
        }
    }
    texture->outside_size[0] = master->outside_size[0];
    texture->outside_size[1] = master->outside_size[1];
    gles_sampler_state& sampler = texture->sampler;
    // Both comparisons are made before the copies below, which would erase the difference.
    const bool sampler_changed = sampler.word != master->sampler_word || sampler.second_word != master->second_word ||
                                 sampler.srgb_skip != master->srgb_skip;
    const bool border_changed =
        memcmp(sampler.border_converted, master->border_converted, sizeof(sampler.border_converted)) != 0;
    sampler.word = master->sampler_word;
    sampler.second_word = master->second_word;
    sampler.srgb_skip = master->srgb_skip;
    (void)memcpy_s(sampler.border_converted, sizeof(sampler.border_converted), master->border_converted,
                   sizeof(master->border_converted));
    // The sampler words and the converted border colour are marked apart, so a new border alone
    // does not mark the sampler dirty.
    if (sampler_changed) {
        gles_sampler_state_mark_sampler_dirty(&sampler);
    }
    if (border_changed) {
        gles_sampler_state_mark_texture_dirty(&sampler);
    }
    return drop;
}

// Takes face before layer, the reverse of gles_texture_grid_index. Swapping the two compiles
// without complaint and names another slot.
uint32_t IndexOf(const gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer)
{
    return gles_texture_grid_index(level, layer, face, texture->layers, texture->faces);
}

// For a cube-map array, layer is the cube's index and face the side within it, as in the grid.
bool Inside(const gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer)
{
    return level < texture->levels && face < texture->faces && layer < texture->layers;
}

bool CompressedLayout(cobj_surface* surface)
{
    return surface != nullptr && (cobj_surface_get_format(surface) & COBJ_FORMAT_VRLC_BIT) != 0;
}

}  // namespace

// Faces vary fastest, then layers, then levels. With 4 layers and 6 faces, level 2, layer 1, face
// 3 is (2 * 4 + 1) * 6 + 3 = 57.
uint32_t gles_texture_grid_index(uint32_t level, uint32_t layer, uint32_t face, uint32_t layers, uint32_t faces)
{
    return (level * layers + layer) * faces + face;
}

// Null stands both for an index outside the grid and for a slot without an image yet, so callers
// that create images test the range separately.
gles_texture_image* gles_texture_image_at(const gles_texture* texture, uint32_t index)
{
    if (texture->grid == nullptr || index >= Count(texture->levels, texture->layers, texture->faces)) {
        return nullptr;
    }
    return texture->grid[index];
}

// The record's counterpart of gles_texture_image_at. The grid it reads may be replaced by
// gles_texture_grow_grid, so the master's mutex should be held.
gles_level_desc* gles_texture_desc_at(const gles_texture_master* master, uint32_t index)
{
    if (master->grid == nullptr || index >= Count(master->levels, master->layers, master->faces)) {
        return nullptr;
    }
    return master->grid[index];
}

// Stores the new description without looking at what the slot held, so the slot must be empty; a
// description already there would be lost.
gles_level_desc* gles_level_desc_create(gles_texture_master* master, uint32_t index, gles_share_group*)
{
    if (master->grid == nullptr || index >= Count(master->levels, master->layers, master->faces)) {
        return nullptr;
    }
    auto* desc = static_cast<gles_level_desc*>(calloc(1, sizeof(gles_level_desc)));
    if (desc == nullptr) {
        return nullptr;
    }
    gles_image_surface_init(&desc->surface);
    master->grid[index] = desc;
    return desc;
}

// Answers 1 when the grid is large enough, 0 on failure with the record unchanged. The caller
// holds the master's mutex. For a cube-map array, layer is a layer-face number: 17 needs 17 / 6 +
// 1 = 3 cubes.
int gles_texture_grow_grid(gles_texture_master* master, uint32_t level, uint32_t layer)
{
    const bool cube_array = master->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
    const uint32_t needed_levels = level + 1;
    // A cube-map array's layer capacity counts cubes; the cube of the
    // face named is the last one needed, whichever face it is.
    const uint32_t needed_layers = cube_array ? layer / kCubeFaces + 1 : layer + 1;
    if (needed_levels <= master->levels && needed_layers <= master->layers) {
        return 1;
    }
    // Each dimension keeps its larger value, so asking for more layers never loses levels and the
    // other way round.
    const uint32_t levels = needed_levels > master->levels ? needed_levels : master->levels;
    const uint32_t layers = needed_layers > master->layers ? needed_layers : master->layers;
    assert(!cube_array || layers * kCubeFaces > layer);
    // The counts are stored in 8 and 16 bits; larger ones would be cut off and no longer match the
    // size of the grid.
    if (levels > 0xFF || layers > 0xFFFF) {
        return 0;
    }
    const uint32_t faces = master->faces;
    const uint32_t count = Count(levels, layers, faces);
    if (count == 0) {
        return 0;
    }
    auto** grid = static_cast<gles_level_desc**>(calloc(count, sizeof(gles_level_desc*)));
    if (grid == nullptr) {
        return 0;
    }
    // As in GrowGrid, a larger layer count changes the distance between levels, so each level's
    // block is copied to its new place.
    const uint32_t old_block = static_cast<uint32_t>(master->layers) * faces;
    const uint32_t new_block = layers * faces;
    for (uint32_t l = 0; l < master->levels && master->grid != nullptr; ++l) {
        (void)memcpy_s(grid + l * new_block, (count - l * new_block) * sizeof(gles_level_desc*),
                       master->grid + l * old_block, old_block * sizeof(gles_level_desc*));
    }
    free(master->grid);
    master->grid = grid;
    // The step makes every context's copy differ from the record, this one included, so the next
    // lock or refresh grows its grid to match.
    __atomic_add_fetch(&master->header.version, 1, __ATOMIC_ACQ_REL);
    master->levels = static_cast<uint8_t>(levels);
    master->layers = static_cast<uint16_t>(layers);
    return 1;
}

// Makes the image of an empty slot and hangs its tracker below the texture's. The slot is filled
// only after the init succeeded, so a failure leaves it null.
gles_texture_image* gles_texture_create_image(gles_texture* texture, uint32_t index)
{
    if (texture->grid == nullptr || index >= Count(texture->levels, texture->layers, texture->faces)) {
        return nullptr;
    }
    auto* image = static_cast<gles_texture_image*>(calloc(1, sizeof(gles_texture_image)));
    if (image == nullptr) {
        return nullptr;
    }
    if (gles_image_init(texture->base.context, &image->image) != 0) {
        free(image);
        return nullptr;
    }
    texture->grid[index] = image;
    gles_texture_link_tracker(texture, index, &image->image.tracker, 0);
    return image;
}

// Places an image's tracker in the tree: below its level's tracker for layered targets, directly
// below the texture's for the others. A tracker that already has a parent is left where it is.
void gles_texture_link_tracker(gles_texture* texture, uint32_t index, cdeps_tracker* tracker, int keep)
{
    if (tracker->parent != nullptr) {
        return;
    }
    // With 6 faces and 1 layer, index 20 belongs to level 20 / 6 = 3.
    const uint32_t level = index / (static_cast<uint32_t>(texture->faces) * texture->layers);
    if (Layered(texture->target)) {
        cdeps_tracker* parent = texture->trackers != nullptr && level < texture->levels ? texture->trackers[level]
                                                                                        : nullptr;
        // Falls back to the texture's tracker when the level has none, so the image is still part
        // of the tree.
        cdeps_tracker_link_child(parent != nullptr ? parent : &texture->tracker, tracker);
        return;
    }
    cdeps_tracker_link_child(&texture->tracker, tracker);
    // Here a level is a single image, whose tracker also serves as the level's. A nonzero keep
    // leaves the present entry alone.
    if (keep == 0 && texture->trackers != nullptr && level < texture->levels) {
        texture->trackers[level] = tracker;
    }
}

// The depth is copied even when the surface part did not change, and it does not count as a change
// in the answer. With mark set, framebuffers using the image are marked dirty on a change.
int gles_image_update_from_desc(gles_texture_image* image, const gles_level_desc* desc, int mark)
{
    const int changed = gles_image_sync_from_desc(&image->image, &desc->surface);
    image->depth = desc->depth;
    if (changed != 0 && mark != 0) {
        gles_image_mark_framebuffers_dirty(&image->image.framebuffers);
    }
    return changed;
}

// Brings the context's copy up to the record; the caller holds the master's mutex. Trackers and
// grid come first, since the later steps index by the new shape, then the parameters, then each
// defined level. Answers 1 on success and 0 on failure, and a failure leaves the version behind so
// that the next use tries again.
int gles_texture_sync(gles_texture* texture)
{
    gles_texture_master* master = M(texture);
    bool failed = false;
    cdeps_tracker** trackers = GrowTrackers(texture, master, &failed);
    if (failed) {
        return 0;
    }
    // GrowTrackers counted on the old level count, which GrowGrid changes.
    cdeps_tracker** old_trackers = texture->trackers;
    const uint8_t old_levels = texture->levels;
    if (!GrowGrid(texture, master)) {
        texture->levels = old_levels;
        DropTrackers(texture, trackers);
        return 0;
    }
    if (trackers != nullptr) {
        // Frees the array only: the trackers it named were carried into the new one.
        free(old_trackers);
        texture->trackers = trackers;
    }
    bool drop = CopyState(texture, master);
    bool reset = false;
    bool ok = true;
    // GrowGrid has given both grids the same shape, so one index names the same level, layer and
    // face in each.
    const uint32_t count = Count(master->levels, master->layers, master->faces);
    for (uint32_t i = 0; i < count; ++i) {
        const gles_level_desc* desc = master->grid[i];
        if (desc == nullptr) {
            continue;
        }
        gles_texture_image* image = texture->grid[i];
        if (image == nullptr) {
            image = gles_texture_create_image(texture, i);
            // One image that cannot be made does not stop the rest; the loop goes on and the
            // failure is answered at the end.
            if (image == nullptr) {
                ok = false;
                drop = true;
                reset = true;
                continue;
            }
        }
        if (gles_image_update_from_desc(image, desc, 1) != 0) {
            gles_texture_attach_level(texture, i);
            // The level has new contents, so what its tracker recorded is discarded, except for a
            // shared surface, whose tracker is kept.
            if (image->image.primary == nullptr || cobj_surface_is_shared(image->image.primary) == 0) {
                cdeps_tracker_discard(&image->image.tracker);
            }
            drop = true;
            reset = true;
        } else if (gles_texture_attach_level(texture, i) != 0) {
            drop = true;
        }
    }
    if (drop) {
        ReleaseSampling(texture);
    }
    if (reset) {
        ResetCompleteness(texture);
    }
    if (!ok) {
        return 0;
    }
    // Taken last, when every level has followed; from here on Current lets the texture pass
    // without a sync, unless it has the EGL image flag.
    texture->base.version = __atomic_load_n(&master->header.version, __ATOMIC_ACQUIRE);
    return 1;
}

// The usual case takes no mutex, just the version comparison. Answers 1 when up to date, the
// opposite sense of gles_texture_lock, where 0 is success.
int gles_texture_refresh(gles_texture* texture)
{
    if (Current(texture)) {
        return 1;
    }
    gles_texture_master* master = M(texture);
    pthread_mutex_lock(&master->header.mutex);
    const int synced = gles_texture_sync(texture);
    pthread_mutex_unlock(&master->header.mutex);
    return synced;
}

// On 0 the master's mutex is held and the texture is up to date; the caller must finish with
// gles_texture_end_update, which unlocks it. On failure the mutex is already released and must not
// be unlocked again.
int gles_texture_lock(gles_texture* texture)
{
    gles_texture_master* master = M(texture);
    pthread_mutex_lock(&master->header.mutex);
    // The version is compared under the mutex, so no other context can step it between this test
    // and the caller's change.
    if (Current(texture) || gles_texture_sync(texture) != 0) {
        return 0;
    }
    pthread_mutex_unlock(&master->header.mutex);
    return GLES_STATUS_NO_MEMORY;
}

// Only the current draw framebuffer is looked at. *flushed is set before the flush and never
// cleared here, so the caller starts it at 0 and finds it set even when the flush fails.
int gles_texture_flush_if_attached(gles_texture* texture, int* flushed)
{
    gles_framebuffer* fb = texture->base.context->framebuffers.draw_framebuffer;
    if (fb == nullptr || gles_framebuffer_has_texture(fb, texture) == 0) {
        return 0;
    }
    if (flushed != nullptr) {
        *flushed = 1;
    }
    return gles_framebuffer_flush(fb, 0);
}

// The flush comes before the lock, so draws into the texture are dealt with before it changes and
// the mutex is not held meanwhile. On any nonzero status nothing is locked.
int gles_texture_begin_update(gles_texture* texture)
{
    const int status = gles_texture_flush_if_attached(texture, nullptr);
    if (status != 0) {
        return status;
    }
    return gles_texture_lock(texture);
}

// As gles_texture_begin_update, but it also makes room for the level and refuses immutable
// textures. The layer is a layer-face number for cube-map arrays, as gles_texture_grow_grid
// expects.
int gles_texture_begin_level_update(gles_texture* texture, uint32_t level, uint32_t layer)
{
    const int status = gles_texture_flush_if_attached(texture, nullptr);
    if (status != 0) {
        return status;
    }
    gles_texture_master* master = M(texture);
    pthread_mutex_lock(&master->header.mutex);
    // Read from the record under its mutex, since the texture's copy of the flags may be out of
    // date at this point.
    if ((master->header.flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0) {
        pthread_mutex_unlock(&master->header.mutex);
        return GLES_STATUS_IMMUTABLE;
    }
    // Growing comes first because it steps the version: Current then fails and the sync extends
    // this context's grid before the caller uses it.
    if (gles_texture_grow_grid(master, level, layer) != 0 && (Current(texture) || gles_texture_sync(texture) != 0)) {
        return 0;
    }
    pthread_mutex_unlock(&master->header.mutex);
    return GLES_STATUS_NO_MEMORY;
}

// Ends what a successful lock or begin call started and releases the master's mutex. With changed
// 0 it merely unlocks, and no other context synchronises because of it.
void gles_texture_end_update(gles_texture* texture, int changed)
{
    gles_texture_master* master = M(texture);
    gles_context* context = texture->base.context;
    if (changed != 0) {
        const uint32_t old = master->header.version;
        __atomic_store_n(&master->header.version, old + 1, __ATOMIC_RELEASE);
        // From version 7 on both sides, record and texture go to 8 together, and this context need
        // not sync its own change. A texture still at 6 stays there and syncs later.
        if (texture->base.version == old) {
            texture->base.version = old + 1;
        }
        gles_set_change_flag(context, 1);
    }
    pthread_mutex_unlock(&master->header.mutex);
    // EGL hears of a pbuffer binding the texture let go of only now, with
    // every texture mutex released.
    const uint32_t released = context->textures.pending_pbuffer_release;
    // Taken and cleared before EGL is called, so one release is reported once.
    context->textures.pending_pbuffer_release = 0;
    if (released != 0) {
        egl_surface_drop_tex_binding(static_cast<int32_t>(released), egl_gl_context_share_group(context));
    }
}

void gles_texture_update_error(gles_context* context, int status)
{
    // Immutability has a code of its own: a failed flush of the
    // framebuffer the texture is attached to answers GLES_STATUS_FAILED,
    // which is the flush's failure (or the context's loss), not the
    // texture's.
    if (status == GLES_STATUS_IMMUTABLE) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_IMMUTABLE);
    } else {
        gles_set_internal_error(context, status);
    }
}

// Puts the level's surface into its slot of the texture surface and answers nonzero when that
// changed something. It answers 0 without touching the surface for a level below the base or an
// empty slot.
int gles_texture_attach_level(gles_texture* texture, uint32_t index)
{
    const uint32_t completeness = texture->flags & GLES_TEXTURE_FLAG_COMPLETENESS;
    // A mipmap-complete texture whose views have moved is left as it is, and with the base level
    // outside the grid there is no level to count slots from.
    if ((completeness == GLES_TEXTURE_MIPMAP_COMPLETE && (texture->flags & GLES_TEXTURE_FLAG_VIEWS_MOVED) != 0) ||
        texture->base_level < 0 || static_cast<uint32_t>(texture->base_level) >= texture->levels ||
        texture->surface == nullptr) {
        return 0;
    }
    const gles_texture_image* image = gles_texture_image_at(texture, index);
    if (image == nullptr) {
        return 0;
    }
    const uint32_t per_level = static_cast<uint32_t>(texture->faces) * texture->layers;
    const uint32_t level = index / per_level;
    uint32_t face = 0;
    uint32_t layer = 0;
    switch (texture->target) {
    case GLES_TEXTURE_KIND_CUBE_MAP:
        face = index % per_level;
        break;
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        layer = index % per_level;
        break;
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        // With 2 cubes per level and 6 faces, index 20 is level 1: layer 20 / 6 - 2 = 1 and face
        // 20 % 12 - 6 = 2.
        layer = index / texture->faces - texture->layers * level;
        face = index % per_level - texture->faces * layer;
        break;
    default:
        break;
    }
    const auto base = static_cast<uint32_t>(texture->base_level);
    if (level < base) {
        return 0;
    }
    // Stencil sampling needs the separate stencil surface; an image without one falls back to its
    // primary surface.
    cobj_surface* surface = (texture->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0 && image->image.stencil != nullptr
                                ? image->image.stencil
                                : image->image.primary;
    // Slots count from the base level, not from level 0. With base 1, 2 layers and 6 faces, level
    // 2, layer 1, face 2 has grid index 32 and slot 2 + 6 * (1 + 2) = 20.
    const uint64_t slot = face + static_cast<uint64_t>(texture->faces) * (layer + (level - base) * texture->layers);
    const int changed = cobj_texture_set_level_surface(texture->surface, slot, surface);
    if (changed != 0) {
        gles_set_change_flag(texture->base.context, 1);
    }
    return changed;
}

// Used after this context wrote a level whose surface may be new. It does nothing when the slot
// already had that surface; otherwise the views made before go.
void gles_texture_attach_written_level(gles_texture* texture, uint32_t index)
{
    if (gles_texture_attach_level(texture, index) == 0) {
        return;
    }
    gles_texture_master* master = M(texture);
    pthread_mutex_lock(&master->header.mutex);
    const uint32_t old = master->header.version;
    // The step makes other contexts sync. A texture that is behind keeps its old version, so that
    // its own sync still takes place.
    if (texture->base.version == old) {
        __atomic_store_n(&master->header.version, old + 1, __ATOMIC_RELEASE);
        texture->base.version = old + 1;
    }
    pthread_mutex_unlock(&master->header.mutex);
    ReleaseSampling(texture);
}

// The same by coordinates; those outside the grid are ignored without an error.
void gles_texture_attach_written_level(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer)
{
    if (Inside(texture, level, face, layer)) {
        gles_texture_attach_written_level(texture, IndexOf(texture, level, face, layer));
    }
}

// The image is lent and stays the texture's; null means outside the grid or not made yet.
gles_image* gles_texture_level_image(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer)
{
    if (!Inside(texture, level, face, layer)) {
        return nullptr;
    }
    gles_texture_image* image = gles_texture_image_at(texture, IndexOf(texture, level, face, layer));
    return image != nullptr ? &image->image : nullptr;
}

// Finds the level's image for a framebuffer, or makes an empty one: the first pass looks, creates
// the level if it is missing, and the second pass looks again. A level that exists goes through
// the lock so that its surface is up to date before it is handed out.
int gles_texture_get_attachment_image(gles_image** out, gles_texture* texture, uint32_t level, uint32_t face,
                                      uint32_t layer)
{
    for (int pass = 0; pass < 2; ++pass) {
        gles_image* image = gles_texture_level_image(texture, level, face, layer);
        if (image != nullptr) {
            const int status = gles_texture_lock(texture);
            if (status != 0) {
                return status;
            }
            const int made = image->primary != nullptr ? cobj_surface_init_mutex(image->primary) : 0;
            // Unlocks without a version step, because giving the surface its mutex changes nothing
            // that other contexts copy.
            gles_texture_end_update(texture, 0);
            if (made != 0) {
                return made;
            }
            *out = image;
            return 0;
        }
        if (pass == 1) {
            break;
        }
        const bool cube_array = texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
        // Here layer counts cubes, while growing expects a layer-face number, so the last face of
        // the cube is passed: cube 2 becomes 2 * 6 + 5 = 17, which needs 3 cubes.
        const int status =
            gles_texture_begin_level_update(texture, level, cube_array ? layer * kCubeFaces + kCubeFaces - 1 : layer);
        // Immutable storage gains no levels, so the caller gets success with a null image instead
        // of an error.
        if (status == GLES_STATUS_IMMUTABLE) {
            *out = nullptr;
            return 0;
        }
        if (status != 0) {
            return status;
        }
        // The region has no width or height and the format is that of row 0, so the level exists
        // without texels until something defines it.
        gles_image_region region{};
        region.depth = 1;
        region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
        const gles_format none = gles_format_reference(0);
        int changed = 0;
        const int defined = gles_texture_define_image(texture, IndexOf(texture, level, face, layer), &region, &none,
                                                      &changed);
        // Ended before the result is tested, so the mutex is released on failure too.
        gles_texture_end_update(texture, changed);
        if (defined == 0) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    return 0;
}

// Clears *image first, because gles_texture_get_attachment_image leaves it unwritten when it fails
// or when the second pass still finds no image.
int gles_texture_attachment_image(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer,
                                  gles_image** image)
{
    *image = nullptr;
    return gles_texture_get_attachment_image(image, texture, level, face, layer);
}

// The surface at index 0, the first face and layer of level 0, speaks for the texture, whatever
// its base level; 0 stands for no surface.
cobj_format gles_texture_base_format(const gles_texture* texture)
{
    const gles_texture_image* image = gles_texture_image_at(texture, 0);
    return image != nullptr && image->image.primary != nullptr ? cobj_surface_get_format(image->image.primary) : 0;
}

cobj_format gles_texture_format_word(const gles_texture* texture)
{
    return gles_texture_base_format(texture);
}

// Answers 1 when the description was filled. The output is cleared first, so a failure leaves
// zeros and not the values of an earlier call.
int gles_texture_describe_level(gles_texture* texture, cframe_shading_rate_image* out)
{
    *out = cframe_shading_rate_image{};
    cobj_memory_record memory{};
    cobj_surface_instance* view = gles_texture_get_level_surface(texture, 1, 0, nullptr, nullptr);
    if (view == nullptr || cobj_texture_memory_record(view, &memory) == 0) {
        return 0;
    }
    out->address = memory.address;
    out->row_stride = memory.row_stride;
    out->surface_stride = memory.surface_stride;
    out->width = memory.width;
    out->height = memory.height;
    out->depth = memory.depth;
    // The description's layout flag stays clear for every rate image.
    out->layout = 0;
    return 1;
}

namespace {

// The frame's callbacks answer 0 for success, the opposite of gles_texture_describe_level, so the
// result is turned round.
int DescribeRateImage(void* image, cframe_shading_rate_image* out)
{
    return gles_texture_describe_level(static_cast<gles_texture*>(image), out) != 0 ? 0 : 1;
}

// The level a frame reads of a bound rate image: what it samples first,
// with the tracker its writers are recorded in.
int CurrentRateImage(void* image, cobj_surface_instance** instance, cdeps_tracker** tracker)
{
    *instance = nullptr;
    *tracker = nullptr;
    const auto* texture = static_cast<const gles_texture*>(image);
    const int32_t last = static_cast<int32_t>(texture->levels) - 1;
    // A base level past the end reads the last level. A texture without levels has last = -1,
    // which gives a negative level and so no image.
    const int32_t level = texture->base_level < last ? texture->base_level : last;
    gles_texture_image* level_image =
        level >= 0 ? gles_texture_image_at(texture, static_cast<uint32_t>(level)) : nullptr;
    if (level_image == nullptr || level_image->image.primary == nullptr) {
        return 1;
    }
    *instance = cobj_surface_get_instance(level_image->image.primary);
    *tracker = level_image->image.active_tracker != nullptr ? level_image->image.active_tracker
                                                             : &level_image->image.tracker;
    // An image without an instance is reported as a failure, though *tracker has been set by then;
    // callers go by the result.
    return *instance != nullptr ? 0 : 1;
}

const cframe_shading_rate_image_ops kRateImageOps = {DescribeRateImage, CurrentRateImage};

// The image of a level a frame renders into: its first layer and face.
gles_texture_image* TargetLevel(const gles_texture* texture, uint32_t level)
{
    // A level without a primary surface counts as missing, so the two callbacks below can use the
    // surface without a test of their own.
    if (level >= texture->levels) {
        return nullptr;
    }
    gles_texture_image* image =
        gles_texture_image_at(texture, gles_texture_grid_index(level, 0, 0, texture->layers, texture->faces));
    return image != nullptr && image->image.primary != nullptr ? image : nullptr;
}

// Size and layer count come from the texture's present state; the output is left unwritten when
// the level is missing.
int DescribeTargetLevel(void* texture, uint32_t level, cframe_target_texture_level* out)
{
    const auto* t = static_cast<const gles_texture*>(texture);
    const gles_texture_image* image = TargetLevel(t, level);
    if (image == nullptr) {
        return 1;
    }
    cobj_size size{};
    cobj_surface_get_size(image->image.primary, &size);
    out->width = size.width;
    out->height = size.height;
    out->multisampled =
        t->target == GLES_TEXTURE_KIND_2D_MULTISAMPLE || t->target == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY ? 1 : 0;
    out->layers = t->layers;
    return 0;
}

// The active tracker, where there is one, takes the place of the image's own, so the frame orders
// itself against the work recorded there.
int CurrentTargetLevel(void* texture, uint32_t level, cobj_surface_instance** instance, cdeps_tracker** tracker)
{
    *instance = nullptr;
    *tracker = nullptr;
    gles_texture_image* image = TargetLevel(static_cast<const gles_texture*>(texture), level);
    if (image == nullptr) {
        return 1;
    }
    *instance = cobj_surface_get_instance(image->image.primary);
    *tracker = image->image.active_tracker != nullptr ? image->image.active_tracker : &image->image.tracker;
    return *instance != nullptr ? 0 : 1;
}

const cframe_target_texture_ops kTargetOps = {DescribeTargetLevel, CurrentTargetLevel};

}  // namespace

// Hands over a pointer to a static table, which stays valid for the life of the program;
// gles_texture_register_frame_target_ops does the same for render targets.
void gles_texture_register_rate_image_ops()
{
    cframe_shading_rate_set_image_ops(&kRateImageOps);
}

void gles_texture_register_frame_target_ops()
{
    cframe_target_texture_ops_register(&kTargetOps);
}

// With reset 0 the views go but the completeness found earlier is kept, which suits changes that
// leave the levels as they were.
void gles_texture_drop_views(gles_texture* texture, int reset)
{
    ReleaseSampling(texture);
    if (reset != 0) {
        ResetCompleteness(texture);
    }
}

// A slot without a description is passed over silently. The master's mutex is held, as
// gles_texture_record_level_write does.
void gles_texture_set_level_event(gles_texture_master* master, uint32_t index, cmar_event* event)
{
    gles_level_desc* desc = gles_texture_desc_at(master, index);
    if (desc != nullptr) {
        gles_image_surface_set_event(&desc->surface, event);
    }
}

// The new event is retained before the old one is released, so setting the same event again cannot
// drop its last reference. Null clears the event.
void gles_texture_set_event(gles_texture_master* master, cmar_event* event)
{
    if (event != nullptr) {
        cmar_event_retain(event);
    }
    cmar_event* old = master->pending_event;
    master->pending_event = event;
    if (old != nullptr) {
        cmar_event_release(old);
    }
}

// The event is lent without a reference; the master's mutex must stay held while it is used, since
// gles_texture_set_event may release it.
cmar_event* gles_texture_get_event(const gles_texture_master* master)
{
    return master->pending_event;
}

// Does not block until the write ends: the pending event is added to the tracker as a writer, so
// later work on the resource is ordered after it. The lock keeps the event in place meanwhile.
int gles_texture_wait_event(gles_texture* texture, cdeps_tracker* tracker)
{
    int status = gles_texture_lock(texture);
    if (status != 0) {
        return status;
    }
    cmar_event* event = gles_texture_get_event(M(texture));
    // A write that has completed needs no ordering, so the tracker is left alone.
    if (event != nullptr && cmar_event_status(event) != CMAR_EVENT_COMPLETE) {
        // The write fills the texture: what follows reads defined texels.
        cdeps_tracker_set_state(tracker, CDEPS_STATE_DEFINED);
        status = gles_sync_order_resource(texture->base.context, tracker);
        if (status == 0) {
            status = cdeps_add_writer(tracker, event, nullptr, CDEPS_ACCESS_OUTSIDE);
        }
    }
    gles_texture_end_update(texture, 0);
    return status;
}

// Answers 0 by 0 for a texture without a surface, because the crop starts out zeroed.
void gles_texture_crop_size(const gles_texture* texture, uint32_t* width, uint32_t* height)
{
    cobj_crop crop{};
    if (texture->surface != nullptr) {
        (void)cobj_texture_get_crop(texture->surface, &crop);
    }
    *width = crop.width;
    *height = crop.height;
}

// Records the event of a write with the level's description in the master record. This concerns
// levels without a surface, or with a compressed-layout surface that is not shared; any other
// level answers 0 at once.
int gles_texture_record_level_write(gles_texture* texture, uint32_t index, cmar_event* event)
{
    gles_texture_image* image = gles_texture_image_at(texture, index);
    if (image == nullptr) {
        return 0;
    }
    cobj_surface* surface = image->image.primary;
    if (surface != nullptr && (!CompressedLayout(surface) || cobj_surface_is_shared(surface) != 0)) {
        return 0;
    }
    const int status = gles_texture_lock(texture);
    if (status != 0) {
        return status;
    }
    gles_texture_set_level_event(M(texture), index, event);
    gles_texture_end_update(texture, 0);
    // The surface is read again because the lock may have synchronised the texture: if it now has
    // one without the compressed layout, the framebuffers using the image are bound to it anew.
    if (image->image.primary != nullptr && !CompressedLayout(image->image.primary)) {
        return gles_image_rebind_framebuffers(&image->image.framebuffers, 0);
    }
    return 0;
}

// Entry by coordinates for gles_texture_record_level_write; the event comes untyped and must be a
// cmar_event. A level outside the grid counts as success.
int gles_texture_prepare_flush(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer, void* event)
{
    if (!Inside(texture, level, face, layer)) {
        return 0;
    }
    return gles_texture_record_level_write(texture, IndexOf(texture, level, face, layer),
                                           static_cast<cmar_event*>(event));
}
