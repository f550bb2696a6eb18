// Renderbuffer storage: the storage commands and the depth hint, and the
// moves of a renderbuffer's storage out of the compressed layout that a
// frame end, a CPU access or an EGL export asks for.
#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/egl/egl_image.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// GL_DEPTH_COMPONENT16, GL_DEPTH32F_STENCIL8 and GL_STENCIL_INDEX8.
constexpr uint32_t kDepth16Row = 17;
// Storage of this row is split in two: the depth goes to the primary surface and the stencil to a
// second surface of kStencilIndex8Row.
constexpr uint32_t kDepth32fStencil8Row = 27;
constexpr uint32_t kStencilIndex8Row = 25;
// What render-target storage is allocated with: the heap flags and the
// usage class of the memory.
constexpr uint64_t kStorageHeapFlags = 15;
// Private copies are allocated with this usage class too; just their heap flags differ.
constexpr uint32_t kStorageUsage = 25;
// The allocation flags and mode of a move out of the compressed layout for
// the CPU or an export.
constexpr uint64_t kPlainCopyFlags = 0x2000000F;
// This bit is part of kPlainCopyFlags (0x2000000F is 0x20000000 plus 15), so a decompression asked
// for with those flags also marks the renderbuffer as a private copy, while one with flags of 15
// would not.
constexpr uint64_t kPrivateCopyFlag = 0x20000000;
constexpr uint32_t kPlainCopyMode = 2;
// What a private copy of plain storage is allocated with.
constexpr uint64_t kPrivateHeapFlags = 2063;
// Results of the private copy beyond the common statuses: no GPU memory
// for the copy, no storage to copy.
constexpr int kNoGpuMemory = 1;
constexpr int kNoStorage = 5;

// The three forms share one path and differ in how the sample count is used: Single ignores it,
// Multisample allocates the surfaces with it, and ImplicitEXT records it but allocates
// single-sampled surfaces.
enum class Variant {
    Single,        // glRenderbufferStorage
    Multisample,   // glRenderbufferStorageMultisample
    ImplicitEXT,   // glRenderbufferStorageMultisampleEXT
};

// The bound object, or null after recording the error.
gles_context_renderbuffer* Bound(gles_context* context)
{
    gles_context_renderbuffer* object = gles_context_renderbuffer_binding(context);
    if (object == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND);
        return nullptr;
    }
    // While pixel local storage is on, a renderbuffer attached to the draw framebuffer may not
    // change its storage. Being attached to some other framebuffer does not matter here.
    if (gles_pixel_local_storage_on(context) && gles_framebuffer_has_renderbuffer(context->framebuffers.draw_framebuffer, object) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_ATTACHMENTS);
        return nullptr;
    }
    return object;
}

// A null surface counts as not compressed, so callers can pass the primary of a renderbuffer
// without storage.
bool Compressed(cobj_surface* surface)
{
    return surface != nullptr && (cobj_surface_get_format(surface) & COBJ_FORMAT_VRLC_BIT) != 0;
}

// This reads the context's copy of the flags, which can lag behind the shared record until a lock
// brings the object up to date. A caller that acts on the answer has to ask again under the lock,
// as gles_renderbuffer_decompress does.
bool EglImage(const gles_context_renderbuffer* object)
{
    return (object->flags & GLES_RENDERBUFFER_FLAG_EGL_IMAGE) != 0;
}

// A render-target surface of the row with its own mutex, or null after
// recording the error.
cobj_surface* CreateSurface(gles_context* context, uint32_t row, int32_t width, int32_t height, uint32_t samples,
                            bool compress, bool depth16)
{
    const cinstr_settings& settings = context->driver_context->settings;
    const uint32_t layout = settings.use_linear_or_tile_mode == 1 ? COBJ_LAYOUT_LINEAR : COBJ_LAYOUT_ADAPTIVE_64;
    cobj_format word = gles_format_gpu_format(context, row, 0, layout, compress ? 1 : 0);
    // Just the format id field is swapped for the 16-bit depth id; the layout and compression bits
    // chosen above stay in the word.
    if (depth16) {
        word = (word & ~(COBJ_FORMAT_ID_MASK << COBJ_FORMAT_ID_SHIFT)) |
               (static_cast<uint64_t>(GLES_RENDERBUFFER_DEPTH16_FORMAT_ID) << COBJ_FORMAT_ID_SHIFT);
    }
    const cobj_size size{static_cast<uint32_t>(width), static_cast<uint32_t>(height), samples};
    cobj_surface* surface = cobj_surface_create(context->driver_context, kStorageHeapFlags, &size, word,
                                                kStorageUsage);
    if (surface == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
        return nullptr;
    }
    // A surface whose mutex cannot be set up is given back at once, so the caller gets either a
    // complete surface or null with the error already recorded, and has nothing to clean up for
    // this one.
    const int status = cobj_surface_init_mutex(surface);
    if (status != 0) {
        cobj_surface_release(surface);
        gles_set_internal_error(context, status);
        return nullptr;
    }
    return surface;
}

// The storage commands' checks: the row, or 0 after recording the
// error; *samples becomes the count the storage uses.
uint32_t CheckRequest(gles_context* context, Variant variant, GLenum target, int32_t* samples, GLenum internalformat,
                      GLsizei width, GLsizei height)
{
    // The order of the checks decides which error is recorded when several arguments are bad: a
    // width of -1 with an unknown format gives INVALID_VALUE, not INVALID_ENUM.
    if (target != GL_RENDERBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return 0;
    }
    if (width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return 0;
    }
    if (height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return 0;
    }
    // 8192 passes and 8193 is refused. Zero passes as well and later leads to a renderbuffer with
    // a format but no surface.
    if (width > GLES_RENDERBUFFER_MAX_SIZE || height > GLES_RENDERBUFFER_MAX_SIZE) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return 0;
    }
    // The accepted formats depend on the context's API version. Row 0 stands for "no such format",
    // which is why this function can return 0 for failure.
    const uint32_t row = gles_format_for_renderbuffer(internalformat, context->api_version);
    if (row == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return 0;
    }
    if (gles_format_storage_allowed() == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_ADDRESS_RANGE_EXCEEDED);
        return 0;
    }
    // A count of 0 needs no sample check, so a multisample command with 0 samples is treated like
    // plain storage. A negative count goes on to gles_renderbuffer_check_samples.
    if (variant == Variant::Single || *samples == 0) {
        return row;
    }
    // A count the format cannot be multisampled with is the operation's
    // error; the sample check would refuse it without recording one.
    const bool multisample_row = (gles_format_table[row].flags & GLES_FORMAT_MULTISAMPLE) != 0;
    // With a limit of 4, a count of 4 on a format without the multisample flag stops here, while 5
    // is left to the sample check below.
    if (!multisample_row && *samples > 0 && static_cast<uint32_t>(*samples) <= gles_max_samples()) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_SAMPLES);
        return 0;
    }
    if (gles_renderbuffer_check_samples(context, row, samples) == 0) {
        return 0;
    }
    return row;
}

// Works in two phases. Checks, settling of the old storage and creation of the new surfaces come
// first and can fail without touching the shared record. Then the level, the flags and this
// context's image are replaced together under the mutex, with no step that can fail, so other
// contexts see either the old storage or the complete new one.
void Storage(gles_context* context, Variant variant, GLenum target, GLsizei requested_samples,
             GLenum internalformat, GLsizei width, GLsizei height)
{
    // This comes before the target check, so too many samples win over a bad target. The EXT form
    // skips it and leaves its count to gles_renderbuffer_check_samples.
    if (variant == Variant::Multisample && requested_samples > static_cast<GLsizei>(gles_max_samples())) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_SAMPLES);
        return;
    }
    int32_t samples = variant == Variant::Single ? 0 : requested_samples;
    const uint32_t row = CheckRequest(context, variant, target, &samples, internalformat, width, height);
    if (row == 0) {
        return;
    }
    gles_context_renderbuffer* object = Bound(context);
    if (object == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    int flushed = 0;
    // The old storage is dealt with before any surface is created, so a failure here has nothing
    // to release. The argument tells storage that belongs to an EGL image (0) from the
    // renderbuffer's own (1).
    int status = gles_framebuffer_attach_surface(context, &object->image, EglImage(object) ? 0 : 1, &flushed);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    // Both stay null when either size is 0. A 0 by 64 request still runs to the end and replaces
    // the old storage with a sized, formatted but empty level.
    cobj_surface* primary = nullptr;
    cobj_surface* stencil = nullptr;
    if (width >= 1 && height >= 1) {
        const cinstr_settings& settings = context->driver_context->settings;
        // Both directions must reach the minimum: 32 by 32 may be compressed, 31 by 500 may not.
        // The setting turns compression off for every size.
        const bool compress = settings.zent_vrlc_disable != 1 && width >= GLES_RENDERBUFFER_MIN_COMPRESSED_SIZE &&
                              height >= GLES_RENDERBUFFER_MIN_COMPRESSED_SIZE;
        // The hint has an effect on GL_DEPTH_COMPONENT16 alone; with other formats it stays set on
        // the object and waits for a later storage command.
        const bool depth16 = (object->flags & GLES_RENDERBUFFER_FLAG_DEPTH16_HINT) != 0 && row == kDepth16Row;
        // The EXT form renders single-sampled and resolves implicitly.
        const uint32_t surface_samples = variant == Variant::ImplicitEXT || samples < 1 ? 1u
                                                                                         : static_cast<uint32_t>(samples);
        primary = CreateSurface(context, row, width, height, surface_samples, compress, depth16);
        if (primary == nullptr) {
            return;
        }
        if (row == kDepth32fStencil8Row) {
            // The stencil surface takes the same size and sample count as the depth surface, but
            // is never compressed and never takes the depth hint.
            stencil = CreateSurface(context, kStencilIndex8Row, width, height, surface_samples, false, false);
            // The tracker is attached just when the stencil surface exists. If the surface is
            // missing, CreateSurface has recorded the error already and status stays 0, so the
            // error is not recorded a second time below.
            status = stencil != nullptr ? gles_image_attach_tracker(&object->image) : 0;
            if (stencil == nullptr || status != 0) {
                if (status != 0) {
                    gles_set_internal_error(context, status);
                }
                cobj_surface_release(primary);
                cobj_surface_release(stencil);
                return;
            }
        }
    }
    gles_renderbuffer* shared = gles_renderbuffer_lock(object);
    gles_image_surface& level = shared->level;
    level.format = gles_format_reference(row);
    gles_image_surface_set_primary(&level, primary);
    // For formats without a split stencil this stores null, which also drops the stencil surface
    // of an earlier GL_DEPTH32F_STENCIL8 storage.
    gles_image_surface_set_stencil(&level, stencil);
    level.size[0] = static_cast<uint32_t>(width);
    level.size[1] = static_cast<uint32_t>(height);
    // This is the count the command settled on, not that of the surface: the EXT form with 4
    // samples stores 4 here over a single-sampled surface, and plain storage stores 0 over a
    // surface made with 1.
    level.sampling = static_cast<uint32_t>(samples);
    // This context's image is brought in line while the mutex is still held, so it matches the
    // level that the other contexts will pick up from the new version.
    gles_image_sync_from_desc(&object->image, &level);
    uint32_t& flags = shared->header.flags;
    // New storage is nobody's image and nobody's private copy: a kept
    // private mark would let the next copy skip making one.
    flags &= ~(GLES_RENDERBUFFER_FLAG_EGL_IMAGE | GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE |
               GLES_RENDERBUFFER_FLAG_PRIVATE_COPY);
    if (variant == Variant::ImplicitEXT) {
        flags |= GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE;
    }
    // The hint lives in this context's copy only, until a newer version
    // replaces the copy.
    object->flags = flags | (object->flags & GLES_RENDERBUFFER_FLAG_DEPTH16_HINT);
    // Every storage command is a change the other contexts must see, even
    // without storage on either side (the format may differ).
    gles_renderbuffer_unlock(object, 1);
    gles_image_mark_framebuffers_dirty(&object->image.framebuffers);
    // Framebuffers that hold this image must know whether to resolve implicitly. Passing 0 matters
    // too, since the previous storage may have come from the EXT form.
    gles_image_set_framebuffers_resolve(&object->image.framebuffers, variant == Variant::ImplicitEXT ? 1 : 0);
    // These are the references from creation. The level holds the surfaces by its own, so they
    // live on after this.
    cobj_surface_release(primary);
    cobj_surface_release(stencil);
}

}  // namespace

void gles_renderbuffer_storage(gles_context* context, GLenum target, GLenum internalformat, GLsizei width,
                               GLsizei height)
{
    Storage(context, Variant::Single, target, 0, internalformat, width, height);
}

void gles_renderbuffer_storage_multisample(gles_context* context, GLenum target, GLsizei samples,
                                           GLenum internalformat, GLsizei width, GLsizei height)
{
    Storage(context, Variant::Multisample, target, samples, internalformat, width, height);
}

void gles_renderbuffer_storage_multisample_ext(gles_context* context, GLenum target, GLsizei samples,
                                               GLenum internalformat, GLsizei width, GLsizei height)
{
    Storage(context, Variant::ImplicitEXT, target, samples, internalformat, width, height);
}

// Makes the renderbuffer use the surface of an EGL image instead of allocating one. Size and
// format are read from the surface, and the storage counts as immutable afterwards. The surface
// reference taken from the image is released on every path that follows.
void gles_egl_image_target_renderbuffer_storage_oes(gles_context* context, GLenum target, GLeglImageOES image)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_context_renderbuffer* object = Bound(context);
    if (object == nullptr) {
        return;
    }
    cobj_surface* surface = egl_image_acquire_surface(static_cast<egl_image*>(image));
    if (surface == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_EGL_IMAGE);
        return;
    }
    // The surface must already be shared and have exactly one layer; anything else is refused
    // before the renderbuffer is touched.
    if (cobj_surface_is_shared(surface) == 0 ||
        cobj_surface_get_layer_count(surface) != 1) {
        cobj_surface_release(surface);
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_EGL_IMAGE);
        return;
    }
    const cobj_format word = cobj_surface_get_format(surface);
    const gles_format format = gles_format_swizzle(&word);
    // Row 0 means that the surface's format has no GL counterpart a renderbuffer could report.
    if (format.row == 0) {
        cobj_surface_release(surface);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_EGL_IMAGE_FORMAT);
        return;
    }
    gles_renderbuffer* shared = gles_renderbuffer_lock(object);
    gles_image_surface& level = shared->level;
    level.format = format;
    gles_image_surface_set_primary(&level, surface);
    // An image brings a single surface, so a separate stencil surface left from earlier storage
    // has to go.
    gles_image_surface_set_stencil(&level, nullptr);
    level.size[0] = cobj_surface_get_width(surface);
    level.size[1] = cobj_surface_get_height(surface);
    level.sampling = 0;
    gles_image_sync_from_desc(&object->image, &level);
    shared->header.flags =
        (shared->header.flags & ~(GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE | GLES_RENDERBUFFER_FLAG_PRIVATE_COPY)) |
        GLES_RENDERBUFFER_FLAG_EGL_IMAGE;
    // The shared flags replace this context's copy, but the depth hint is kept, because it exists
    // in the copy alone and would be lost by a plain assignment.
    object->flags = shared->header.flags | (object->flags & GLES_RENDERBUFFER_FLAG_DEPTH16_HINT);
    gles_renderbuffer_unlock(object, 1);
    gles_image_mark_framebuffers_dirty(&object->image.framebuffers);
    cobj_surface_release(surface);
}

// Sets the hint for later storage commands; storage that exists already keeps its format. Values
// other than GLES_RENDERBUFFER_HINT_DEPTH16 are ignored without an error and do not clear a hint
// set before.
void gles_renderbuffer_hint_qx(gles_context* context, GLenum target, GLint hint)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_context_renderbuffer* object = gles_context_renderbuffer_binding(context);
    if (object == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND);
        return;
    }
    if (hint == GLES_RENDERBUFFER_HINT_DEPTH16) {
        object->flags |= GLES_RENDERBUFFER_FLAG_DEPTH16_HINT;
    }
}

// Moves compressed storage to a plain layout and points this context's framebuffers at the result.
// It returns 0 as well when there was nothing to do, and then may leave *flushed unwritten, so
// callers set it beforehand.
int gles_renderbuffer_decompress(gles_context_renderbuffer* object, uint32_t mode, uint64_t allocation_flags,
                                 int* flushed)
{
    // A quick test without the mutex, on this context's view. It may be out of date, so both
    // conditions are tested again under the lock.
    if (EglImage(object) || !Compressed(object->image.primary)) {
        return 0;
    }
    gles_context* context = object->base.context;
    int status = gles_framebuffer_revalidate(context, &object->image, flushed);
    if (status != 0) {
        return status;
    }
    gles_renderbuffer* shared = gles_renderbuffer_lock(object);
    // Taking the lock may have brought in newer flags: if another context turned the storage into
    // an EGL image meanwhile, it is immutable and must keep its layout.
    if (EglImage(object)) {
        gles_renderbuffer_unlock(object, 0);
        return 0;
    }
    int changed = 0;
    // Another context may have converted the shared level already. Then no second conversion is
    // made and the version stays as it is.
    if (Compressed(shared->level.primary)) {
        const gles_image_layout_request request{&object->image, &shared->level, allocation_flags, mode, nullptr};
        status = gles_image_convert_layout(context, &request, object->image.active_tracker, nullptr);
        if (status == 0) {
            if ((allocation_flags & kPrivateCopyFlag) != 0) {
                shared->header.flags |= GLES_RENDERBUFFER_FLAG_PRIVATE_COPY;
                object->flags |= GLES_RENDERBUFFER_FLAG_PRIVATE_COPY;
            }
            // The result decides both whether the version advances for other contexts and whether
            // the framebuffers here are bound again.
            changed = gles_image_sync_from_desc(&object->image, &shared->level);
        }
    }
    gles_renderbuffer_unlock(object, changed);
    if (changed != 0) {
        gles_image_rebind_framebuffers(&object->image.framebuffers, 1);
    }
    return status;
}

// There are two ways to a private copy. Compressed storage is converted, and the conversion itself
// yields the copy. Plain storage, and storage of an EGL image in either layout, is copied into a
// new surface of the same size and format.
int gles_renderbuffer_make_private(gles_context_renderbuffer* object, int drop_regenerate)
{
    // EGL image storage must not take this way: gles_renderbuffer_decompress returns 0 for it
    // without doing anything, and the caller would believe it had a private copy.
    if (!EglImage(object) && Compressed(object->image.primary)) {
        int flushed = 0;
        return gles_renderbuffer_decompress(object, kPlainCopyMode, kPlainCopyFlags, &flushed);
    }
    if ((object->flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY) != 0) {
        return 0;
    }
    gles_context* context = object->base.context;
    gles_renderbuffer* shared = gles_renderbuffer_lock(object);
    // Another context may have made the copy since this object was last brought up to date, so the
    // shared flag is tested too before a second copy is made.
    if ((shared->header.flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY) != 0) {
        gles_renderbuffer_unlock(object, 0);
        return 0;
    }
    cobj_surface* old_surface = shared->level.primary;
    if (old_surface == nullptr) {
        gles_renderbuffer_unlock(object, 0);
        return kNoStorage;
    }
    cdeps_tracker* tracker = object->image.active_tracker;
    // From here the pending work is settled and forgotten: whatever the
    // outcome, other contexts must look again.
    int status = gles_sync_order_resource(context, tracker);
    if (status == 0) {
        status = gles_resource_resolve_dependencies(tracker);
    }
    // Nothing has been replaced yet, so the old surface stays in the level and the caller gets the
    // status.
    if (status != 0) {
        gles_renderbuffer_unlock(object, 1);
        return status;
    }
    // This has to wait until the dependencies are resolved; discarding them earlier would drop
    // work the old surface still depends on.
    cdeps_tracker_discard(tracker);
    cdeps_tracker_set_state(tracker, CDEPS_STATE_DEFINED);
    const cobj_size size{cobj_surface_get_width(old_surface), cobj_surface_get_height(old_surface),
                         cobj_surface_get_layer_count(old_surface)};
    cobj_surface* copy = cobj_surface_create(context->driver_context, kPrivateHeapFlags, &size,
                                             cobj_surface_get_format(old_surface), kStorageUsage);
    // The renderbuffer keeps its old surface and stays usable, but the private mark is not set, so
    // a later call tries again.
    if (copy == nullptr) {
        gles_renderbuffer_unlock(object, 1);
        return kNoGpuMemory;
    }
    // Cleared before the copy is filled and published, so no user of the new surface finds it
    // still set.
    if (drop_regenerate != 0) {
        copy->regenerate = nullptr;
    }
    status = gles_surface_copy_into_new(tracker, old_surface, copy);
    int changed = 0;
    // The level switches to the copy after the copying has succeeded. On failure the old surface
    // remains in place and the release below gives up the unused copy.
    if (status == 0) {
        gles_image_surface_set_primary(&shared->level, copy);
        changed = gles_image_sync_from_desc(&object->image, &shared->level);
        shared->header.flags |= GLES_RENDERBUFFER_FLAG_PRIVATE_COPY;
        object->flags |= GLES_RENDERBUFFER_FLAG_PRIVATE_COPY;
    }
    cobj_surface_release(copy);
    gles_renderbuffer_unlock(object, 1);
    if (changed != 0) {
        gles_image_rebind_framebuffers(&object->image.framebuffers, 1);
    }
    return status;
}

// Hands the event to the level of compressed storage ahead of a flush. Plain storage and EGL
// images need no such step, and the result is 0 in every case.
int gles_renderbuffer_prepare_flush(gles_context_renderbuffer* object, cmar_event* event)
{
    if (EglImage(object) || !Compressed(object->image.primary)) {
        return 0;
    }
    gles_renderbuffer* shared = gles_renderbuffer_lock(object);
    gles_image_surface_set_event(&shared->level, event);
    // Storing the event is not a change the other contexts must follow, so the version stays.
    gles_renderbuffer_unlock(object, 0);
    // The storage was compressed on entry. If it no longer is, this context's image was replaced
    // in between, for instance by a conversion another context made, and the framebuffers must be
    // bound to the new surface.
    if (!Compressed(object->image.primary)) {
        gles_image_rebind_framebuffers(&object->image.framebuffers, 0);
    }
    return 0;
}

int gles_egl_image_from_renderbuffer(gles_context* context, uint32_t name, cobj_surface** surface)
{
    *surface = nullptr;
    // The lookup gives a reference, which each path below releases.
    gles_context_renderbuffer* object = gles_renderbuffer_lookup(context, name);
    if (object == nullptr) {
        return GLES_STATUS_NOT_ELIGIBLE;
    }
    int flushed = 0;
    int status = gles_framebuffer_revalidate(context, &object->image, &flushed);
    if (status == 0) {
        // The exported surface must be in the plain layout, so compressed storage is converted
        // first. The conversion takes the mutex itself and therefore runs before the lock below.
        status = gles_renderbuffer_decompress(object, kPlainCopyMode, kPlainCopyFlags, &flushed);
    }
    if (status != 0) {
        gles_context_renderbuffer_release(object);
        return status;
    }
    gles_renderbuffer* shared = gles_renderbuffer_lock(object);
    status = gles_image_make_shared(&object->image);
    if (status == 0) {
        // make_shared handed over one reference to the surface, which goes
        // to the caller, and one to the shared tracker, which the image
        // holds already.
        *surface = object->image.primary;
        gles_shared_tracker_release(context, *surface);
        // With this flag set, gles_renderbuffer_decompress and gles_renderbuffer_prepare_flush
        // leave the storage alone, which keeps the exported surface unchanged until a storage
        // command replaces it.
        shared->header.flags |= GLES_RENDERBUFFER_FLAG_EGL_IMAGE;
        object->flags |= GLES_RENDERBUFFER_FLAG_EGL_IMAGE;
    }
    gles_renderbuffer_unlock(object, 0);
    if (status == 0) {
        // Framebuffers are bound again after the mutex is released, and just when sharing
        // succeeded; on failure *surface is still null and the image flag is not set.
        gles_image_rebind_framebuffers(&object->image.framebuffers, 0);
    }
    gles_context_renderbuffer_release(object);
    return status;
}
