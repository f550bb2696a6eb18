// Texture surface layout rules: when a texture's levels stop being made in
// the framebuffer-compressed layout (small first images, images beyond
// 8192, CPU uploads into levels the GPU wrote recently), and the two
// conversions that move existing levels: to the plain layout, and into
// exportable memory.
#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/objects/gles_image.h"

namespace {

// The small rule: a first image whose smaller side, measured at the base
// size, is at most this never gets compressed levels.
constexpr uint32_t kSmallSide = 15;
// The big rule: beyond this a level cannot be compressed.
constexpr uint32_t kBigSide = 8192;
// The upload rule: a level the GPU wrote within this many flushes leaves
// the compressed layout before the CPU writes into it.
constexpr uint32_t kRecentFlushes = 9;
constexpr uint32_t kPlainLayout = 2;
constexpr uint64_t kLevelFlags = 0x100F;
constexpr uint64_t kExportableFlags = 0x2000100F;
constexpr uint64_t kExportableBit = 0x20000000;
constexpr uint32_t kConversionUsage = 89;

gles_texture_master* M(const gles_texture* texture)
{
    return gles_texture_master_of(texture);
}

uint32_t GridCount(const gles_texture* texture)
{
    return static_cast<uint32_t>(texture->levels) * texture->layers * texture->faces;
}

bool Compressed(cobj_surface* surface)
{
    return surface != nullptr && (cobj_surface_get_format(surface) & COBJ_FORMAT_VRLC_BIT) != 0;
}

bool RuleTarget(const gles_texture* texture)
{
    const uint32_t t = texture->target;
    return t != GLES_TEXTURE_KIND_EXTERNAL && t != GLES_TEXTURE_KIND_3D && t != GLES_TEXTURE_KIND_BUFFER &&
           (texture->flags & (GLES_TEXTURE_FLAG_PBUFFER | GLES_TEXTURE_FLAG_NO_COMPRESSION)) == 0;
}

// A level without a surface has nothing to convert: counting it would
// mark the texture converted (and exportable) with its levels unmoved.
bool StartsConversion(const gles_texture_image* image)
{
    return Compressed(image->image.primary) && cobj_surface_is_shared(image->image.primary) == 0;
}

bool AnyStartsConversion(const gles_texture* texture)
{
    for (uint32_t i = 0; i < GridCount(texture); ++i) {
        if (texture->grid[i] != nullptr && StartsConversion(texture->grid[i])) {
            return true;
        }
    }
    return false;
}

// Rebinds the framebuffers of every level image: the first failure.
int AfterWork(gles_texture* texture)
{
    int status = 0;
    for (uint32_t i = 0; i < GridCount(texture) && status == 0; ++i) {
        if (texture->grid[i] != nullptr) {
            status = gles_image_rebind_framebuffers(&texture->grid[i]->image.framebuffers, 1);
        }
    }
    gles_texture_drop_views(texture, 1);
    return status;
}

// An arena laid out as the master record's main arena and backed with
// memory of the given flags, or null.
cobj_image* MakeArena(gles_texture* texture, uint64_t flags)
{
    cctx_context* driver = texture->base.context->driver_context;
    const cobj_image* model = M(texture)->arenas[0];
    cobj_image* made = model != nullptr ? cobj_image_create(driver) : nullptr;
    if (made != nullptr && cobj_image_planes_alloc(driver, flags, made, model) != 0) {
        cobj_image_release(made);
        made = nullptr;
    }
    return made;
}

// An arena for the plain layout of the master record's main arena: a
// compressed arena's levels keep the places of their payload planes in a
// single plane of that size.  Null when it cannot be made.
cobj_image* MakePlainArena(gles_texture* texture, uint64_t flags)
{
    const cobj_image* model = M(texture)->arenas[0];
    if (model == nullptr || model->combined == 0) {
        return MakeArena(texture, flags);
    }
    cctx_context* driver = texture->base.context->driver_context;
    cobj_image* made = cobj_image_create(driver);
    if (made != nullptr && cobj_image_alloc_single(driver, flags, made, model) != 0) {
        cobj_image_release(made);
        made = nullptr;
    }
    return made;
}

// A new surface for a level moving to memory of the given flags: placed
// in the arena at the old surface's place when the old one lives in an
// arena, else a plain surface of its size and format.  Null when it
// cannot be made.
cobj_surface* NewLevelSurface(cctx_context* driver, cobj_surface* old, uint64_t flags, cobj_image* arena)
{
    cobj_surface_instance* current = cobj_surface_get_instance(old);
    cobj_surface_body* body = current != nullptr ? cobj_surface_instance_body(current) : nullptr;
    cobj_surface* made = nullptr;
    if (body != nullptr && body->storage.has_storage != 0 && arena != nullptr) {
        cobj_storage_request request{};
        request.extent = cobj_size{body->width, body->height, body->layers != 0 ? body->layers : 1u};
        request.storage = body->storage;
        made = cobj_surface_create_for_storage(driver, flags, &request, body->format, kConversionUsage);
        if (made != nullptr) {
            cobj_surface_instance_copy_planes(made->instance, current, arena);
        }
    } else {
        cobj_size size{};
        cobj_surface_get_size(old, &size);
        made = cobj_surface_create(driver, flags, &size, cobj_surface_get_format(old), kConversionUsage);
    }
    if (current != nullptr) {
        cobj_surface_instance_release(current);
    }
    return made;
}

// One level into new memory of the given flags: 0 or a status.
int MoveLevel(gles_texture* texture, uint32_t index, gles_level_desc* desc, gles_texture_image* image, int keep,
              cobj_image* arena, uint64_t flags)
{
    gles_context* context = texture->base.context;
    cdeps_tracker* tracker = image->image.active_tracker;
    int status = gles_sync_order_resource(context, tracker);
    if (status == 0) {
        status = gles_resource_resolve_dependencies(tracker);
    }
    if (status != 0) {
        return status;
    }
    cdeps_tracker_discard(tracker);
    cdeps_tracker_set_state(tracker, CDEPS_STATE_DEFINED);
    cobj_surface* old = desc->surface.primary;
    cobj_surface* moved = NewLevelSurface(context->driver_context, old, flags, arena);
    if (moved == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    if (keep != 0) {
        moved->regenerate = nullptr;
    }
    status = gles_surface_copy_into_new(tracker, old, moved);
    if (status == 0) {
        gles_image_surface_set_primary(&desc->surface, moved);
        (void)gles_image_update_from_desc(image, desc, 1);
        (void)gles_texture_attach_level(texture, index);
    }
    cobj_surface_release(moved);
    return status;
}

}  // namespace

int gles_texture_is_small(const gles_texture* texture, uint32_t index, uint32_t width, uint32_t height,
                          uint32_t depth)
{
    if (width == 0 || height == 0 || depth != 1 || !RuleTarget(texture)) {
        return 0;
    }
    const uint32_t level = index / (static_cast<uint32_t>(texture->faces) * texture->layers);
    const uint64_t side = static_cast<uint64_t>(width < height ? width : height) << level;
    return side <= kSmallSide ? 1 : 0;
}

void gles_texture_check_small(gles_texture* texture, uint32_t index, uint32_t width, uint32_t height, uint32_t depth)
{
    if (gles_texture_is_small(texture, index, width, height, depth) == 0) {
        return;
    }
    for (uint32_t i = 0; i < GridCount(texture); ++i) {
        if (texture->grid[i] != nullptr && texture->grid[i]->image.primary != nullptr) {
            return;
        }
    }
    gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_NO_COMPRESSION, true);
}

void gles_texture_check_big(gles_texture* texture, uint32_t level, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || !RuleTarget(texture)) {
        return;
    }
    const uint64_t side = static_cast<uint64_t>(width > height ? width : height) << level;
    if (side > kBigSide) {
        (void)gles_texture_decompress(texture, kPlainLayout, gles_texture_alloc_flags(texture), nullptr, 1);
    }
}

int gles_texture_check_upload_layout(gles_texture* texture, uint32_t index)
{
    const gles_texture_image* image = gles_texture_image_at(texture, index);
    if (image == nullptr || !Compressed(image->image.primary)) {
        return 0;
    }
    const uint32_t counter = texture->base.context->framebuffers.flush_serial;
    if (image->flush_stamp > counter || counter - image->flush_stamp <= kRecentFlushes) {
        return gles_texture_decompress(texture, kPlainLayout, kLevelFlags, nullptr, 1);
    }
    return 0;
}

int gles_texture_decompress(gles_texture* texture, uint32_t layout, uint64_t allocation_flags, int* flushed, int mark)
{
    if (!AnyStartsConversion(texture)) {
        return 0;
    }
    int status = gles_texture_flush_if_attached(texture, flushed);
    if (status != 0) {
        return status;
    }
    status = gles_texture_lock(texture);
    if (status != 0) {
        return status;
    }
    if (!AnyStartsConversion(texture)) {
        gles_texture_end_update(texture, 1);
        return AfterWork(texture);
    }
    gles_context* context = texture->base.context;
    gles_texture_master* master = M(texture);
    // Immutable storage converts whole: its views read the levels as one
    // array, so every level moves into one new arena laid out for the
    // plain layout, keeping its place.  The stencil halves of packed depth
    // and stencil storage are never compressed and stay in their arena.
    cobj_image* arena = nullptr;
    if ((master->header.flags & GLES_TEXTURE_FLAG_ARENAS) != 0) {
        arena = MakePlainArena(texture, allocation_flags);
        if (arena == nullptr) {
            gles_texture_end_update(texture, 0);
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    for (uint32_t i = 0; i < GridCount(texture) && status == 0; ++i) {
        gles_texture_image* image = texture->grid[i];
        gles_level_desc* desc = gles_texture_desc_at(master, i);
        if (image == nullptr || desc == nullptr || desc->surface.primary == nullptr) {
            continue;
        }
        if (!StartsConversion(image)) {
            if (arena != nullptr) {
                status = MoveLevel(texture, i, desc, image, 0, arena, allocation_flags);
            }
            continue;
        }
        const gles_image_layout_request request{&image->image, &desc->surface, allocation_flags, layout, arena};
        status = gles_image_convert_layout(context, &request, image->image.active_tracker, desc->surface.event);
        if (status == 0) {
            (void)gles_image_update_from_desc(image, desc, mark);
            (void)gles_texture_attach_level(texture, i);
        }
        gles_texture_set_level_event(master, i, nullptr);
    }
    if (status == 0 && arena != nullptr) {
        cobj_image_release(master->arenas[0]);
        master->arenas[0] = arena;
        arena = nullptr;
    }
    // Levels already moved hold the new arena themselves.
    cobj_image_release(arena);
    if (status != 0) {
        gles_texture_end_update(texture, 1);
        gles_texture_drop_views(texture, 1);
        return status;
    }
    if ((allocation_flags & kExportableBit) != 0) {
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_EXPORTABLE, true);
    }
    gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_NO_COMPRESSION, true);
    gles_texture_end_update(texture, 1);
    return AfterWork(texture);
}

int gles_texture_decompress(gles_texture* texture, uint32_t, uint32_t, uint32_t, uint64_t allocation_flags,
                            int* flushed)
{
    return gles_texture_decompress(texture, kPlainLayout, allocation_flags, flushed, 1);
}

int gles_texture_make_exportable(gles_texture* texture, int keep)
{
    int status = gles_texture_decompress(texture, kPlainLayout, kExportableFlags, nullptr, 1);
    if (status != 0 || (texture->flags & GLES_TEXTURE_FLAG_EXPORTABLE) != 0) {
        return status;
    }
    status = gles_texture_begin_update(texture);
    if (status != 0) {
        return status;
    }
    gles_texture_master* master = M(texture);
    if ((master->header.flags & GLES_TEXTURE_FLAG_EXPORTABLE) != 0) {
        gles_texture_end_update(texture, 0);
        return 0;
    }
    // Immutable storage moves whole: its levels keep their places in a new
    // arena, as the texture's views read them as one array.  The stencil
    // halves of packed depth and stencil storage stay where they are, and
    // so does their arena.
    cobj_image* arena = nullptr;
    const bool in_arenas = (master->header.flags & GLES_TEXTURE_FLAG_ARENAS) != 0;
    if (in_arenas) {
        arena = MakeArena(texture, kExportableFlags);
        if (arena == nullptr) {
            gles_texture_end_update(texture, 0);
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    for (uint32_t i = 0; i < GridCount(texture) && status == 0; ++i) {
        gles_level_desc* desc = gles_texture_desc_at(master, i);
        gles_texture_image* image = gles_texture_image_at(texture, i);
        if (desc == nullptr || desc->surface.primary == nullptr || image == nullptr) {
            continue;
        }
        status = MoveLevel(texture, i, desc, image, keep, arena, kExportableFlags);
    }
    if (status == 0) {
        if (arena != nullptr) {
            cobj_image_release(master->arenas[0]);
            master->arenas[0] = arena;
            arena = nullptr;
        }
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_EXPORTABLE, true);
    }
    // Levels already moved hold the new arena themselves.
    cobj_image_release(arena);
    gles_texture_drop_views(texture, 1);
    gles_texture_end_update(texture, 1);
    return status;
}
