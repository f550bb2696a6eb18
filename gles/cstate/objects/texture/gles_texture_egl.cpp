// Texture levels shared with EGL images: a level that becomes an image's
// source, an image installed as level 0 (glEGLImageTargetTexture2DOES),
// and the copy-on-write that keeps an image's contents when the texture
// that gave it is changed afterwards.
#include "gles/cstate/objects/texture/gles_texture_egl.h"

#include <pthread.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_names.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/egl/egl_image.h"

namespace {

// The highest level an image can be made from; levels run from 0 to 13, which is why kLevelSlots
// is 14.
constexpr int32_t kMaxImageLevel = 13;
constexpr uint32_t kCubeFaces = 6;
// Level slots per face. Eligible walks 14 grid slots for a 2D texture and 14 * 6 = 84 for a cube
// map.
constexpr uint32_t kLevelSlots = 14;
// The layout and allocation flags of a level made exportable.
constexpr uint32_t kPlainLayout = 2;
// Differs from kPrivateFlags only in bit 0x800, which the private copies of an orphaned level do
// without.
constexpr uint64_t kExportFlags = 0x180F;
constexpr uint64_t kPrivateFlags = 0x100F;
constexpr uint32_t kTextureUsage = 25;
// The layout sits in bits 24 to 27 of a surface's format word.
constexpr uint32_t kLayoutShift = 24;
constexpr uint64_t kLayoutMask = 0xF;
gles_texture_master* M(const gles_texture* texture)
{
    return gles_texture_master_of(texture);
}

// Which textures may be image sources: a mipmap complete texture, or level 0 of
// one that has only level 0 (every face of it for a cube map).
bool Eligible(gles_texture* texture, uint32_t faces, int32_t level)
{
    // This answer covers the texture as a whole, so ImageFromTexture still has to check that the
    // requested slot has an image.
    if (gles_texture_completeness(texture) == GLES_TEXTURE_MIPMAP_COMPLETE) {
        return true;
    }
    if (level != 0) {
        return false;
    }
    const gles_texture_master* master = M(texture);
    // Slots are ordered by level and then by face, so the first `faces` slots are level 0. For a
    // cube map, slots 0 to 5 must have a surface and slots 6 to 83 must have none; a single
    // missing face or one extra level refuses the texture.
    for (uint32_t slot = 0; slot < kLevelSlots * faces; ++slot) {
        const gles_level_desc* desc = gles_texture_desc_at(master, slot);
        const bool has = desc != nullptr && desc->surface.primary != nullptr;
        if (has != (slot < faces)) {
            return false;
        }
    }
    return true;
}

// Common path of both image sources. It first brings the texture into an exportable form, then,
// inside an update, checks the kind and eligibility, shares the level's surface and flags the
// texture. `out` is null on every failure; on success the caller owns the one reference it
// carries.
int ImageFromTexture(gles_context* context, uint32_t name, int32_t level, uint32_t kind, uint32_t face,
                     cobj_surface** out)
{
    *out = nullptr;
    if (level < 0 || level > kMaxImageLevel || name == 0) {
        return GLES_STATUS_NOT_ELIGIBLE;
    }
    gles_texture* texture = gles_texture_lookup(context, name);
    if (texture == nullptr) {
        return GLES_STATUS_NOT_ELIGIBLE;
    }
    // What the application sees of the GL error state stays as it was.
    const gles_error_pair pending = gles_error_save(context);
    // Starts from a clear error state, so that an error found after the steps below was raised by
    // them and not by an earlier GL call.
    gles_error_restore(context, GLES_ERROR_NONE, static_cast<gles_message_id>(0));
    int status = gles_texture_decompress(texture, kPlainLayout, kExportFlags, nullptr, 1);
    // A buffer texture skips this step and is refused further down, because neither caller asks
    // for the buffer kind.
    if (status == 0 && texture->target != GLES_TEXTURE_KIND_BUFFER) {
        status = gles_texture_make_exportable(texture, 0);
    }
    if (status == 0) {
        // The update is ended only when it was begun; a failure here goes straight to the release
        // of the texture.
        status = gles_texture_begin_update(texture);
        if (status == 0) {
            const uint32_t faces = kind == GLES_TEXTURE_KIND_CUBE_MAP ? kCubeFaces : 1;
            int changed = 0;
            if (texture->target != kind || !Eligible(texture, faces, level)) {
                status = GLES_STATUS_NOT_ELIGIBLE;
            } else {
                // Grid index of the level and face: level 2, face 3 of a cube map is 2 * 6 + 3 =
                // 15. For a 2D texture it is simply the level.
                const uint32_t index = static_cast<uint32_t>(level) * faces + face;
                gles_texture_image* image = gles_texture_image_at(texture, index);
                // Any status other than 0 leaves `out` null and the texture's flags untouched.
                status = image != nullptr ? gles_image_make_shared(&image->image) : GLES_STATUS_NOT_ELIGIBLE;
                if (status == 0) {
                    *out = image->image.primary;
                    // The image holds the shared tracker already.
                    gles_shared_tracker_release(context, *out);
                    // The flags are compared so that the update reports a change only the first
                    // time. A second image taken from another level of the same texture finds both
                    // flags set and reports none.
                    const uint32_t before = M(texture)->header.flags;
                    gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_EGL_IMAGE | GLES_TEXTURE_FLAG_EGL_SHARED, true);
                    changed = before != M(texture)->header.flags ? 1 : 0;
                    status = gles_image_rebind_framebuffers(&image->image.framebuffers, 0);
                }
            }
            gles_texture_end_update(texture, changed);
        }
    }
    // Pairs with the lookup above; the returns before this point happen while no texture is held.
    gles_texture_release(texture);
    // Some steps can raise a GL error without returning a status. Such an error turns an apparent
    // success into an out of memory status.
    const gles_error_pair raised = gles_error_save(context);
    if (raised.kind != GLES_ERROR_NONE && status == 0) {
        status = GLES_STATUS_NO_MEMORY;
    }
    if (pending.kind != GLES_ERROR_NONE) {
        gles_error_restore(context, pending.kind, pending.message);
    }
    // `out` can be set although the call failed, when rebinding the framebuffers failed or an
    // error was raised after the level was shared. Its reference is given back here, so the caller
    // has nothing to release.
    if (status != 0 && *out != nullptr) {
        cobj_surface_release(*out);
        *out = nullptr;
    }
    return status;
}

}  // namespace

int gles_egl_image_from_texture_2d(gles_context* context, uint32_t name, int32_t level, cobj_surface** out)
{
    return ImageFromTexture(context, name, level, GLES_TEXTURE_KIND_2D, 0, out);
}

int gles_egl_image_from_texture_face(gles_context* context, uint32_t name, int32_t level, uint32_t face,
                                     cobj_surface** out)
{
    // A larger face would index into the next level: face 6 of level 0 is slot 6, which is face 0
    // of level 1.
    if (face >= kCubeFaces) {
        *out = nullptr;
        return GLES_STATUS_NOT_ELIGIBLE;
    }
    return ImageFromTexture(context, name, level, GLES_TEXTURE_KIND_CUBE_MAP, face, out);
}

// Makes an outside surface the only surface of one grid slot, records its crop and layout, then
// rebuilds the texture surface and its views. Once the update has begun, each exit must end it,
// and reports a change because the levels were detached by then.
int gles_texture_set_outside_level(gles_texture* texture, const gles_outside_level* def)
{
    int status = gles_texture_begin_level_update(texture, def->index, 0);
    if (status != 0) {
        return status;
    }
    gles_texture_detach_all(texture);
    gles_texture_master* master = M(texture);
    gles_texture_image* image = gles_texture_image_at(texture, def->index);
    if (image == nullptr) {
        image = gles_texture_create_image(texture, def->index);
    }
    gles_level_desc* desc = gles_texture_desc_at(master, def->index);
    // Skipped when the image could not be created, so that one check below covers both
    // allocations.
    if (desc == nullptr && image != nullptr) {
        desc = gles_level_desc_create(master, def->index, master->group);
    }
    if (image == nullptr || desc == nullptr) {
        gles_texture_end_update(texture, 1);
        return GLES_STATUS_NO_MEMORY;
    }
    cobj_size size{};
    cobj_surface_get_size(def->surface, &size);
    desc->surface.format = def->format;
    desc->surface.size[0] = size.width;
    desc->surface.size[1] = size.height;
    desc->surface.sampling = 0;
    // A surface that gives its depth as 0 counts as one layer deep.
    desc->depth = static_cast<uint16_t>(size.depth != 0 ? size.depth : 1);
    (void)gles_image_surface_set_primary(&desc->surface, def->surface);
    (void)gles_image_surface_set_stencil(&desc->surface, nullptr);
    (void)gles_image_update_from_desc(image, desc, 1);
    // The pixels arrive with the surface, with no upload to mark the level as defined.
    cdeps_tracker_set_state(image->image.active_tracker, CDEPS_STATE_DEFINED);
    // Both kinds of outside surface set the shared flag; the second flag tells an EGL image from a
    // pbuffer.
    gles_texture_set_flags(
        texture,
        GLES_TEXTURE_FLAG_EGL_SHARED |
            (def->kind == GLES_OUTSIDE_EGL_IMAGE ? GLES_TEXTURE_FLAG_EGL_IMAGE : GLES_TEXTURE_FLAG_PBUFFER),
        true);
    if (def->has_crop != 0) {
        master->header.flags |= GLES_TEXTURE_FLAG_CROP_BOX;
        // Stored as an origin and an extent in three dimensions, 16 bits for each value taken from
        // the crop. A crop of x 16, y 8, width 640, height 480 becomes {16, 8, 0, 640, 480, 1}.
        const int32_t box[6] = {def->crop[0] & 0xFFFF, def->crop[1] & 0xFFFF, 0, def->crop[2] & 0xFFFF,
                                def->crop[3] & 0xFFFF, 1};
        for (uint32_t i = 0; i < 6; ++i) {
            master->crop_box[i] = box[i];
        }
        master->outside_size[0] = def->outside_size[0];
        master->outside_size[1] = def->outside_size[1];
    } else {
        // Clears what an earlier cropped surface left behind. The old box values stay, and the
        // flag alone says whether they count.
        master->header.flags &= ~GLES_TEXTURE_FLAG_CROP_BOX;
        master->outside_size[0] = 0;
        master->outside_size[1] = 0;
    }
    master->outside_layout =
        static_cast<uint32_t>((cobj_surface_get_format(def->surface) >> kLayoutShift) & kLayoutMask);
    (void)gles_texture_attach_level(texture, def->index);
    // The sync returns nonzero on success, the reverse of the status convention used here.
    status = gles_texture_sync(texture) != 0 ? 0 : GLES_STATUS_NO_MEMORY;
    // Builds the views now, so that running out of memory is reported by this call and not met at
    // a draw. The returned view carries no new reference, so nothing is released.
    if (status == 0 && gles_texture_get_level_surface(texture, 1, gles_get_active_texture_unit(texture->base.context),
                                                      nullptr, nullptr) == nullptr) {
        status = GLES_STATUS_NO_MEMORY;
    }
    gles_texture_end_update(texture, 1);
    return status;
}

void gles_egl_image_target_texture_2d(gles_context* context, GLenum target, GLeglImageOES image)
{
    uint32_t kind = 0;
    if (target == GL_TEXTURE_2D) {
        kind = GLES_TEXTURE_KIND_2D;
    } else if (target == GL_TEXTURE_EXTERNAL_OES) {
        kind = GLES_TEXTURE_KIND_EXTERNAL;
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_texture* texture = gles_texture_bound(context, kind);
    auto* egl = static_cast<egl_image*>(image);
    // This reference is held until the end of the function, across the error branches as well.
    cobj_surface* surface = egl_image_acquire_surface(egl);
    if (surface == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_EGL_IMAGE);
        return;
    }
    const cobj_format word = cobj_surface_get_format(surface);
    gles_outside_level def{};
    def.index = 0;
    def.surface = surface;
    def.format = gles_format_swizzle(&word);
    def.kind = GLES_OUTSIDE_EGL_IMAGE;
    const uint32_t limit = gles_context_max_texture_size(context);
    int32_t full_width = 0;
    int32_t full_height = 0;
    // The full size is the image's size outside the crop; both values stay 0 if the call does not
    // write them.
    def.has_crop = static_cast<uint8_t>(egl_image_get_crop(egl, def.crop, &full_width, &full_height) != 0 ? 1 : 0);
    def.outside_size[0] = static_cast<uint32_t>(full_width);
    def.outside_size[1] = static_cast<uint32_t>(full_height);
    // The checks run in the order format, size, crop, and the first that fails sets the error.
    // Only external textures may have a format row past the table or a crop.
    if (def.format.row >= GLES_FORMAT_ROWS && kind != GLES_TEXTURE_KIND_EXTERNAL) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_EGL_IMAGE_FORMAT);
    } else if (cobj_surface_get_width(surface) > limit || cobj_surface_get_height(surface) > limit) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
    } else if (def.has_crop != 0 && kind != GLES_TEXTURE_KIND_EXTERNAL) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_EGL_IMAGE);
    } else {
        const int status = gles_texture_set_outside_level(texture, &def);
        if (status != 0) {
            gles_texture_update_error(context, status);
        }
        // A failed update may still have emptied the levels, so the current
        // program takes the texture's YUV class either way.
        if (kind == GLES_TEXTURE_KIND_EXTERNAL && context->api_version != GLES_API_ES1) {
            // ES1 contexts are left out because they have no shader programs.
            const uint32_t unit = gles_get_active_texture_unit(context);
            gles_program_texture_binding_changed(context, kind, unit,
                                                 gles_external_texture_yuv_kind(context, kind, unit));
        }
        if (status == 0) {
            // The texture keeps the image's record while it samples it.
            egl_image_ref* previous = static_cast<egl_image_ref*>(texture->egl_image_ref);
            // The new record is acquired before the old one is released, so that targeting the
            // same image again cannot drop its last reference in between.
            texture->egl_image_ref = egl_image_ref_acquire(egl);
            if (previous != nullptr) {
                egl_image_ref_release(previous);
            }
        }
    }
    cobj_surface_release(surface);
}

// Walks the whole grid and replaces each shared surface by a private copy or by nothing, as `mode`
// and `kept` say. Slots without a surface, without an image or with an unshared surface are passed
// over in every mode. The first failure stops the walk, and slots already replaced stay replaced.
int gles_texture_orphan_egl_images(gles_texture* texture, int* changed, int mode, uint32_t kept)
{
    gles_texture_master* master = M(texture);
    gles_context* context = texture->base.context;
    if (master->target != GLES_TEXTURE_KIND_2D && master->target != GLES_TEXTURE_KIND_CUBE_MAP) {
        CDBG_ERROR(CDBG_MODULE_GLES, "Orphan texture target is invalidated, which should be either 2d or cube");
        return GLES_STATUS_FAILED;
    }
    int status = 0;
    int any = 0;
    // Every slot of the grid: 10 levels, 1 layer and 6 faces give 60.
    const uint32_t count = static_cast<uint32_t>(master->levels) * master->layers * master->faces;
    for (uint32_t i = 0; i < count && status == 0; ++i) {
        gles_level_desc* desc = gles_texture_desc_at(master, i);
        gles_texture_image* image = gles_texture_image_at(texture, i);
        cobj_surface* shared = desc != nullptr ? desc->surface.primary : nullptr;
        if (shared == nullptr || image == nullptr || cobj_surface_is_shared(shared) == 0) {
            continue;
        }
        cdeps_tracker* tracker = image->image.active_tracker;
        // Comes before both branches, so a level whose pending work cannot be ordered or resolved
        // keeps its surface.
        status = gles_sync_order_resource(context, tracker);
        if (status == 0) {
            status = gles_resource_resolve_dependencies(tracker);
        }
        if (status != 0) {
            break;
        }
        // With `kept` 2 and four shared slots, mode 1 empties slot 2 and copies 0, 1 and 3; mode 2
        // empties 0, 1 and 3 and copies slot 2. Mode 0 never gets here with true, so all four are
        // copied.
        const bool detach = (mode == 1 && i == kept) || (mode == 2 && i != kept);
        if (detach) {
            (void)gles_image_surface_set_primary(&desc->surface, nullptr);
            any |= gles_image_update_from_desc(image, desc, 1);
            any |= gles_texture_attach_level(texture, i);
            continue;
        }
        // A private copy of the level; the image keeps the shared one.
        cobj_size size{};
        cobj_surface_get_size(shared, &size);
        size.depth = 1;
        cobj_surface* copy = cobj_surface_create(context->driver_context, kPrivateFlags, &size,
                                                 cobj_surface_get_format(shared), kTextureUsage);
        if (copy == nullptr) {
            status = GLES_STATUS_GPU_MEMORY;
            break;
        }
        cobj_surface_instance* from = cobj_surface_get_instance(shared);
        cobj_surface_instance* to = nullptr;
        // `to` stays null when the shared surface gives no instance, which the releases below
        // allow for.
        status = from != nullptr ? gles_surface_get_instance(tracker, copy, 1, &to) : GLES_STATUS_NO_MEMORY;
        if (status == 0) {
            status = gles_upload_copy_instance(context->upload.object, from, tracker, to) != 0 ? GLES_STATUS_NO_MEMORY
                                                                                              : 0;
        }
        // Both instances are released whether or not the copy worked; they are needed only while
        // it is recorded.
        if (from != nullptr) {
            cobj_surface_instance_release(from);
        }
        if (to != nullptr) {
            cobj_surface_instance_release(to);
        }
        if (status != 0) {
            // The shared surface stays the level's: its contents are kept,
            // and the caller reports the failure.
            cobj_surface_release(copy);
            break;
        }
        (void)gles_image_surface_set_primary(&desc->surface, copy);
        // The level has its own reference by now, so the one from the creation goes.
        cobj_surface_release(copy);
        any |= gles_image_update_from_desc(image, desc, 1);
        any |= gles_texture_attach_level(texture, i);
    }
    // Also runs when the walk stopped early, since the views may still read surfaces already
    // replaced. `changed` is written only here, so the caller has to set it beforehand.
    if (any != 0) {
        gles_texture_drop_views(texture, 1);
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_EGL_IMAGE | GLES_TEXTURE_FLAG_EGL_SHARED | GLES_TEXTURE_FLAG_CROP_BOX, false);
        *changed = 1;
    }
    return status;
}

void gles_texture_egl_release(gles_texture* texture)
{
    // Clearing the pointer makes a second call do nothing.
    if (texture->egl_image_ref != nullptr) {
        egl_image_ref_release(static_cast<egl_image_ref*>(texture->egl_image_ref));
        texture->egl_image_ref = nullptr;
    }
}
