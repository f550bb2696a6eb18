// Draw-time texture and image preparation.
#include "gles/cstate/draw/gles_draw_textures.h"

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/draw/jobs/cstate_desc_fields.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/objects/texture/gles_texture_buffer.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_feedback.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "umd/utils/secure/securec.h"

namespace {

// Dependency kinds of the draw's lists.
enum : uint32_t {
    kKindWrite = 0,
    kKindCompute = 1,
    kKindRead = 2,
    kKindBinning = 3,
};
// Use flags of a sampler-usage item: read by the fragment stage, and by
// compute or a stage before the fragment stage.
constexpr uint8_t kUseFragment = 1u << 0;
constexpr uint8_t kUseEarly = 1u << 1;
// Device flag that keeps a texture sampled and rendered by one draw in
// its layout (the framebuffer is flushed instead).
constexpr uint32_t kDeviceNoFeedbackConversion = 1u << 0;
// Allocation flags of the uncompressed copy of a sampled render target.
constexpr uint64_t kFeedbackConversionFlags = 0x100F;
// Colour attachment i is tested at bit 2 + i of the framebuffer's draw_buffer_mask, so attachment
// 3 is looked up at bit 5.
constexpr uint32_t kFirstColourDrawBit = 2;
constexpr uint32_t kCubeFaces = 6;
// Format ids above the hardware's own whose images are read as another.
constexpr uint32_t kLastHardwareFormat = 255;
// These two ids do not fit the descriptor's 8-bit format field, so gles_image_format_code swaps
// them for the codes below.
constexpr uint32_t kDepthFloatFormat = 258;
constexpr uint32_t kDepthStencilFormat = 259;
constexpr uint32_t kDepthFloatCode = 125;
constexpr uint32_t kDepthStencilCode = 129;
constexpr uint32_t kBufferImageType = 4;

// The image descriptor's fields this preparation writes; the rest comes
// from the surface's own descriptor writer.
constexpr cstate_field kImageAddress{0, 64, 0};
// The first two numbers are the starting bit and the width. The type takes bits 64 to 66, so the
// format can start at 67 and runs to bit 74.
constexpr cstate_field kImageType{64, 3, 0};
constexpr cstate_field kImageFormat{67, 8, 0};
constexpr cstate_field kImageBufferWidth{80, 32, 0};
// Gathers the fields in one table so that the assertion below can check them against the
// descriptor's size at compile time. A field added above belongs here too.
constexpr cstate_field_row kImageFields[] = {
    {"Address", kImageAddress},
    {"Type", kImageType},
    {"Format", kImageFormat},
    {"BufferWidth", kImageBufferWidth},
};
static_assert(cstate_fields_valid(kImageFields, GLES_IMAGE_DESCRIPTOR_SIZE), "image descriptor fields");

gles_texture_context_state& Textures(gles_context* context)
{
    return context->textures;
}

// A dispatch's work goes to the compute frame, which renders into no
// framebuffer: nothing it samples can be rendered by it.
bool ComputeIsTarget(gles_context* context)
{
    // The frame state is tested for null before the comparison; otherwise a draw without one would
    // match a compute manager whose current frame is null as well.
    auto* compute = static_cast<cframe_manager*>(context->compute_frame);
    return compute != nullptr && context->draw_state.frame_state != nullptr &&
           context->draw_state.frame_state == cframe_manager_current_frame(compute);
}

// A null texture works as a wildcard for any texture attachment. A point whose attachment is of
// another type fails on the type test, whatever its object is.
bool Holds(const gles_framebuffer_attachment& point, const gles_texture* texture)
{
    return point.type == GLES_ATTACH_TEXTURE && (texture == nullptr || point.object == texture);
}

// The attachment bits of every point of the framebuffer that holds the
// texture (any texture when null); with `written` only those the draw
// writes, limited to their write-mask bits.
uint64_t AttachmentBits(gles_context* context, const gles_framebuffer* fb, const gles_texture* texture, bool written)
{
    // Without `written` the mask is all ones, so attachment bits pass through unfiltered and the
    // draw buffer test below is skipped as well.
    const uint64_t writes = written ? context->state.effective_write_mask : ~0ull;
    uint64_t bits = 0;
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        // Colour points count as written only when their draw buffer is enabled. Depth and stencil
        // have no such switch and depend on the write mask alone.
        const bool drawn = (fb->draw_buffer_mask & (1u << (kFirstColourDrawBit + i))) != 0;
        if (Holds(fb->color[i], texture) && (!written || drawn)) {
            bits |= CFRAME_COLOUR_BITS(i) & writes;
        }
    }
    if (Holds(fb->depth, texture)) {
        bits |= CFRAME_DEPTH_BIT & writes;
    }
    if (Holds(fb->stencil, texture)) {
        bits |= CFRAME_STENCIL_BITS & writes;
    }
    return bits;
}

// Gives -1 for a texture without levels. Callers must rule that out before using the result as an
// upper bound: Clamp(0, 0, -1) yields -1, which turns into a huge level number once cast to
// unsigned.
int32_t LastLevel(const gles_texture* texture)
{
    return static_cast<int32_t>(texture->levels) - 1;
}

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

// An image may be ordered by a tracker other than its embedded one; when active_tracker is set it
// wins, and using the embedded one would order against the wrong work.
cdeps_tracker* ImageTracker(gles_texture_image* image)
{
    return image->image.active_tracker != nullptr ? image->image.active_tracker : &image->image.tracker;
}

// The texture's tracker of a level: its per-level tracker when it keeps
// them, else its own.
cdeps_tracker* LevelTracker(gles_texture* texture, uint32_t level)
{
    // All four conditions matter: the array may not be made, may be shorter than the level asked
    // for, or may have an empty slot. Each of these falls back to the texture's own tracker.
    if (texture->trackers_made != 0 && texture->trackers != nullptr && level < texture->levels &&
        texture->trackers[level] != nullptr) {
        return texture->trackers[level];
    }
    return &texture->tracker;
}

// True for either way of keeping both aspects: a separate stencil surface beside the primary one,
// or a single pixel format that has depth and stencil bits together.
bool PackedDepthStencil(const gles_texture_image* image)
{
    if (image->image.stencil != nullptr) {
        return true;
    }
    const cobj_format word = gles_format_to_pixel_format(&image->image.format);
    return gles_format_word_has_depth(word) != 0 && gles_format_word_has_stencil(word) != 0;
}

// Carries what the push helpers need to pick dependency kinds. Image units pass flags of 0, so
// their kind follows from `dispatch` alone.
struct Entry {
    gles_draw_call* call;
    int dispatch;
    uint8_t flags;
};

// Lists one read under each kind that must wait for it. A fragment-only item of a draw gets the
// read kind alone; an item with the early flag gets compute and read, plus binning when the call
// has wants_kind3 set. The read kind is pushed in every case, dispatches included.
void PushReads(const Entry& e, void* resource, cdeps_tracker* tracker)
{
    if (e.dispatch != 0 || (e.flags & kUseEarly) != 0) {
        gles_draw_resource_list_push(e.call, kKindCompute, GLES_DRAW_LIST_READS, resource, tracker);
        if (e.call->wants_kind3 != 0) {
            gles_draw_resource_list_push(e.call, kKindBinning, GLES_DRAW_LIST_READS, resource, tracker);
        }
    }
    gles_draw_resource_list_push(e.call, kKindRead, GLES_DRAW_LIST_READS, resource, tracker);
}

// The tracker a draw sampling the texture is ordered by, unless its levels
// are bound from outside surfaces (each level's own then).
cdeps_tracker* SampledTracker(gles_texture* texture)
{
    // Needs a texture with at least one level, since the base level is clamped to the last one
    // below. Both callers return early when there is none.
    cdeps_tracker* tracker = &texture->tracker;
    if (texture->trackers_made != 0) {
        const int32_t base = Clamp(texture->base_level, 0, LastLevel(texture));
        const gles_texture_image* image = gles_texture_image_at(
            texture, gles_texture_grid_index(static_cast<uint32_t>(base), 0, 0, texture->layers, texture->faces));
        // When stencil is sampled out of a packed depth-stencil image, the texture's own tracker
        // is kept even though per-level trackers exist.
        const bool own = (texture->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0 && image != nullptr &&
                         PackedDepthStencil(image);
        if (!own) {
            tracker = LevelTracker(texture, static_cast<uint32_t>(base));
        }
    }
    return tracker;
}

// Step f: the trackers the sampled texture is ordered by.
void PushTextureReads(const Entry& e, gles_texture* texture, cobj_surface_instance* view)
{
    // With no levels there is nothing to order by, and the clamps below would have an empty range.
    const int32_t last = LastLevel(texture);
    if (last < 0) {
        return;
    }
    const int32_t base = Clamp(texture->base_level, 0, last);
    if ((texture->flags & GLES_TEXTURE_FLAG_EGL_SHARED) != 0) {
        // Keeps the range inside the levels that exist and never empty. With 5 levels, a base of 1
        // and a max_level of 1000, top is 4; a max_level of 0 gives top 1, so the base level is
        // still visited.
        const int32_t top = Clamp(texture->max_level, base, last);
        for (int32_t level = base; level <= top; ++level) {
            for (uint32_t layer = 0; layer < texture->layers; ++layer) {
                for (uint32_t face = 0; face < texture->faces; ++face) {
                    gles_texture_image* image = gles_texture_image_at(
                        texture, gles_texture_grid_index(static_cast<uint32_t>(level), layer, face, texture->layers,
                                                         texture->faces));
                    if (image != nullptr) {
                        // The same view is pushed once per image, each time with that image's
                        // tracker, because the images of a shared texture are ordered one by one.
                        PushReads(e, view, ImageTracker(image));
                    }
                }
            }
        }
        return;
    }
    PushReads(e, view, SampledTracker(texture));
}

// A write of the whole texture still running (levels another context
// generated, say) orders the draw as any writer of the texture does.
// Before the view is taken: the lock may bring the texture up to date.
bool WaitForTextureWrite(gles_texture* texture)
{
    // Shared textures are left out because their images have separate trackers, which
    // PushTextureReads handles. The level test also meets the precondition of SampledTracker.
    if (LastLevel(texture) < 0 || (texture->flags & GLES_TEXTURE_FLAG_EGL_SHARED) != 0) {
        return true;
    }
    // Waits on the tracker that PushTextureReads later lists for a texture that is not shared, so
    // both steps order against the same work.
    const int status = gles_texture_wait_event(texture, SampledTracker(texture));
    if (status != 0) {
        gles_set_internal_error(texture->base.context, status);
        return false;
    }
    return true;
}

// Step b: the texture is rendered by the same draw.
bool FeedbackInOneDraw(gles_context* context, const gles_draw_call* call, int dispatch, gles_texture* texture,
                       cobj_surface_instance** view, int mipmapped, uint32_t sampler, uint32_t unit, int* flushed)
{
    // Conversion is chosen only for a draw that rasterizes on a device without the opt-out flag.
    // Dispatches, draws with discard on and flagged devices take the flush path instead.
    const bool converts = dispatch == 0 && (context->state.draw_mode_flags & GLES_DRAW_MODE_DISCARD) == 0 &&
                          (context->driver_context->application_flags & kDeviceNoFeedbackConversion) == 0;
    if (!converts) {
        return gles_texture_flush_if_rendered(texture, view, mipmapped, flushed, unit) != 0;
    }
    // The sampler elements of a draw's list are one program's only when a
    // program is in use; a pipeline's list joins several programs' lists.
    const gles_program_view* programs = call->program_view;
    // The program stays null for dispatches and pipelines, so the attachment check below is not
    // given a program to match the sampler index against.
    const auto* program = programs != nullptr && dispatch == 0 && programs->program_object_flag != 0
                              ? static_cast<const gles_program_binding*>(programs->program_object)
                              : nullptr;
    // No sampled level is attached to the framebuffer, so there is no loop and the caller's view
    // stays as it is.
    if (gles_texture_sampled_level_attached(context, texture, mipmapped, sampler, program) == 0) {
        return true;
    }
    // The caller's view was taken before this conversion, so it is fetched again after success. On
    // failure the error is recorded and the draw is abandoned, unlike the flush in
    // FeedbackAcrossDraws.
    const int status = gles_texture_decompress(texture, 0, 0, 0, kFeedbackConversionFlags, flushed);
    if (status != 0) {
        gles_set_internal_error(context, status);
        CDBG_ERROR(CDBG_MODULE_GLES, "Feedback loop in one draw decompress texture failed, (%u).",
                   static_cast<uint32_t>(status));
        return false;
    }
    *view = gles_texture_get_level_surface(texture, 1, unit, nullptr, nullptr);
    return true;
}

// Step c: the texture was rendered, or what the draw renders was sampled,
// earlier in the frame.
void FeedbackAcrossDraws(gles_context* context, gles_texture* texture, int* flushed)
{
    gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    // Without a framebuffer and its frame manager there are no earlier draws to compare with, and
    // a dispatch does not render into this framebuffer.
    if (fb == nullptr || fb->frame_manager == nullptr || ComputeIsTarget(context)) {
        return;
    }
    // Two separate questions: which attachments hold the sampled texture, whether or not this draw
    // writes them, and which texture attachments this draw writes, whichever texture they hold.
    const uint64_t sampled = AttachmentBits(context, fb, texture, false);
    const uint64_t written = AttachmentBits(context, fb, nullptr, true);
    cframe_manager* manager = fb->frame_manager;
    const uint64_t rendered = manager->attachments.dirty_mask;
    // Catches both orders. If an earlier draw rendered colour 0 and this one samples that texture,
    // `sampled & rendered` is nonzero. If an earlier draw sampled it and this one writes colour 0,
    // the frame token holds the bit and `written` meets it. One flush per draw is enough, hence
    // the test of flushed.
    if (*flushed == 0 &&
        ((sampled & rendered) != 0 || (written & cframe_manager_get_frame_token(manager)) != 0)) {
        const int status = gles_framebuffer_flush(fb, 0);
        if (status == 0) {
            *flushed = 1;
        } else {
            // The draw goes on and samples the attachment as it is.
            CDBG_ERROR(CDBG_MODULE_GLES, "Feedback loop in multi-draws flush failed (%u).",
                       static_cast<uint32_t>(status));
        }
    }
    // Recorded after the test, so that this texture's sampling does not count as an earlier one in
    // its own check. Later draws that write these attachments then find the bits.
    cframe_manager_add_frame_token(manager, sampled);
}

// Entries are keyed by texture, so a texture buffer used by several samplers, or by a sampler and
// an image unit, shares one entry and is synchronized once per draw.
gles_draw_buffer_view* FindBufferView(gles_draw_buffer_view_list& list, const gles_texture* texture)
{
    for (uint32_t i = 0; i < list.count; ++i) {
        if (list.entries[i].texture == texture) {
            return &list.entries[i];
        }
    }
    return nullptr;
}

// Holds a texture buffer's view for the draw: the list keeps one reference
// on each of the three.  Null after recording the failure.
gles_draw_buffer_view* HoldBufferView(gles_context* context, gles_texture* texture, cobj_surface_instance* view,
                                      gles_context_buffer* record)
{
    gles_draw_buffer_view_list& list = Textures(context).buffer_views;
    // The caller's reference on the record passes to this function, so a failure has to release it
    // here. A missing view and a full list are both reported as out of memory.
    if (view == nullptr || list.count == GLES_DRAW_BUFFER_VIEWS) {
        if (record != nullptr) {
            gles_context_buffer_release(record);
        }
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return nullptr;
    }
    // The texture and the view get references of their own because the caller's are not handed
    // over. The record is stored without a retain, as its reference moves into the entry.
    gles_texture_retain(texture);
    cobj_surface_instance_retain(view);
    gles_draw_buffer_view& entry = list.entries[list.count++];
    entry = {texture, view, record};
    return &entry;
}

// A sampled texture buffer.
bool PrepareBufferTexture(gles_context* context, const Entry& e, gles_texture* texture, uint32_t unit)
{
    // Image units are prepared before samplers, so the texture may already be held; syncing again
    // would fetch a second record reference for the same draw.
    gles_draw_buffer_view* held = FindBufferView(Textures(context).buffer_views, texture);
    if (held == nullptr) {
        gles_context_buffer* record = nullptr;
        if (gles_texture_buffer_sync(context, texture, &record) == 0) {
            return false;
        }
        held = HoldBufferView(context, texture, gles_texture_get_level_surface(texture, 1, unit, nullptr, nullptr),
                              record);
        if (held == nullptr) {
            return false;
        }
    }
    // A buffer-backed view is ordered by the buffer's own tracker, so writes made through the
    // buffer are seen; the texture's tracker stands in when sync returned no record.
    cdeps_tracker* tracker = held->record != nullptr ? &held->record->tracker : &texture->tracker;
    if ((e.flags & kUseEarly) != 0) {
        gles_draw_resource_list_push(e.call, kKindCompute, GLES_DRAW_LIST_READS, held->view, tracker);
        if (e.call->wants_kind3 != 0) {
            gles_draw_resource_list_push(e.call, kKindBinning, GLES_DRAW_LIST_READS, held->view, tracker);
        }
    }
    // Here the kinds follow from the item's flags alone. An item with neither flag is held but not
    // listed, whereas PushReads lists the read kind unconditionally.
    if ((e.flags & (kUseFragment | kUseEarly)) != 0) {
        gles_draw_resource_list_push(e.call, kKindRead, GLES_DRAW_LIST_READS, held->view, tracker);
    }
    return true;
}

// Image units: whether the unit's binding can be used at all.
bool UnitUsable(const gles_image_unit& unit)
{
    gles_texture* texture = unit.texture;
    if (texture == nullptr || gles_texture_completeness(texture) == GLES_TEXTURE_NO_BASE) {
        return false;
    }
    // The level must pass the texture's own limits and also exist. With base 1, max_level 3 and 3
    // levels, levels 1 and 2 are usable and level 3 is refused because the last one is 2.
    const int32_t base = texture->base_level < 0 ? 0 : texture->base_level;
    return unit.level >= base && unit.level <= texture->max_level && unit.level < static_cast<int32_t>(texture->levels);
}

// Write-only and read-write access both count as writes, so a unit that also reads is listed once,
// among the writes.
bool Writes(const gles_image_unit& unit)
{
    return unit.access != GL_READ_ONLY;
}

// The grid index of the level image a non-buffer binding names; false
// when its layer lies outside the level.
bool BoundImageIndex(const gles_image_unit& unit, uint32_t* index)
{
    const gles_texture* texture = unit.texture;
    const auto level = static_cast<uint32_t>(unit.level);
    // A negative layer becomes the largest unsigned value, so the range checks below reject it
    // without a test of their own.
    const uint32_t layer = unit.layer < 0 ? UINT32_MAX : static_cast<uint32_t>(unit.layer);
    switch (texture->target) {
    // A cube map has a single layer with six faces, so the bound layer selects the face.
    case GLES_TEXTURE_KIND_CUBE_MAP:
        if (layer >= kCubeFaces) {
            return false;
        }
        *index = gles_texture_grid_index(level, 0, layer, 1, kCubeFaces);
        return true;
    case GLES_TEXTURE_KIND_3D: {
        *index = level;
        // All slices of a 3D level live in one image, so the layer does not change the index; it
        // is checked against the depth only when a single slice is bound.
        const gles_texture_image* image = gles_texture_image_at(texture, level);
        return image != nullptr && (unit.layered != 0 || layer < image->depth);
    }
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        if (layer >= texture->layers) {
            return false;
        }
        *index = gles_texture_grid_index(level, layer, 0, texture->layers, 1);
        return true;
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        // Layers are counted in faces across the whole array. Layer 8 means array layer 1, face 2,
        // and an array of 2 cubes accepts layers 0 to 11.
        if (layer >= static_cast<uint32_t>(texture->layers) * kCubeFaces) {
            return false;
        }
        *index = gles_texture_grid_index(level, layer / kCubeFaces, layer % kCubeFaces, texture->layers, kCubeFaces);
        return true;
    default:
        *index = level;
        return true;
    }
}

// The level images of the binding that the first pass prepares.
template <typename Visit>
void ForEachBoundImage(const gles_image_unit& unit, Visit visit)
{
    const gles_texture* texture = unit.texture;
    const auto level = static_cast<uint32_t>(unit.level);
    // A single-layer binding visits one image, or none when the layer is out of range; that case
    // is not an error here.
    if (unit.layered == 0) {
        uint32_t index = 0;
        if (BoundImageIndex(unit, &index)) {
            visit(index);
        }
        return;
    }
    // The level's slices share one image, so a layered 3D binding needs one visit instead of a
    // walk over layers and faces.
    if (texture->target == GLES_TEXTURE_KIND_3D) {
        visit(level);
        return;
    }
    for (uint32_t layer = 0; layer < texture->layers; ++layer) {
        for (uint32_t face = 0; face < texture->faces; ++face) {
            visit(gles_texture_grid_index(level, layer, face, texture->layers, texture->faces));
        }
    }
}

// First pass over one unit: ready for image access, and the storage a
// write goes to taken through the image's tracker.
bool PrepareUnitStorage(gles_context* context, const gles_image_unit& unit)
{
    gles_texture* texture = unit.texture;
    // A buffer's texels are not kept in level storage of the texture, so there is nothing to
    // convert; DescribeBufferUnit does the whole job in the second pass.
    if (texture->target == GLES_TEXTURE_KIND_BUFFER) {
        return true;
    }
    // Image loads and stores address texels directly, which the
    // compressed layout does not allow.
    int status = gles_texture_decompress(texture, 0, 0, 0, gles_texture_alloc_flags(texture), nullptr);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return false;
    }
    // Set once a write has obtained its storage, which may differ from what cached views of the
    // texture were made from.
    bool changed = false;
    ForEachBoundImage(unit, [&](uint32_t index) {
        gles_texture_image* image = gles_texture_image_at(texture, index);
        // The visitor cannot stop the walk, so after the first failure the remaining visits do
        // nothing and the failing status survives to the check below.
        if (status != 0 || image == nullptr || image->image.primary == nullptr) {
            return;
        }
        cobj_surface_instance* instance = nullptr;
        // A write asks for its instance through the tracker, which can fail. A read takes the
        // surface's current instance, and a null result there is ignored.
        if (Writes(unit)) {
            status = gles_surface_get_instance(ImageTracker(image), image->image.primary, 0, &instance);
            changed = changed || status == 0;
        } else {
            instance = cobj_surface_get_instance(image->image.primary);
        }
        // The instance is fetched for its effect on the surface, not to be used here, so the
        // reference is dropped at once. Keeping it would leak one per visited image.
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
    });
    if (status != 0) {
        gles_set_internal_error(context, status);
        return false;
    }
    // Views made earlier may still name the previous storage. Dropping them makes the next
    // gles_texture_get_level_surface call build from the current one.
    if (changed) {
        gles_texture_drop_views(texture, 0);
    }
    return true;
}

// Second pass, texture buffer: the descriptor names the buffer's texels.
bool DescribeBufferUnit(gles_context* context, const Entry& e, const gles_image_unit& unit, uint8_t* descriptor)
{
    gles_texture* texture = unit.texture;
    gles_draw_buffer_view* held = FindBufferView(Textures(context).buffer_views, texture);
    if (held == nullptr) {
        gles_context_buffer* record = nullptr;
        if (gles_texture_buffer_sync(context, texture, &record) == 0) {
            return false;
        }
        // An image binding needs the record and its instance, because the address, the tracker and
        // the listed resource all come from them. Sampling can do without a record.
        if (record == nullptr || record->instance == nullptr) {
            if (record != nullptr) {
                gles_context_buffer_release(record);
            }
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return false;
        }
        gles_texture_image* level = gles_texture_image_at(texture, 0);
        cobj_surface_instance* view = level != nullptr && level->image.primary != nullptr
                                          ? cobj_surface_get_instance(level->image.primary)
                                          : nullptr;
        held = HoldBufferView(context, texture, view, record);
        // HoldBufferView took its own reference if it succeeded, so the local one is released on
        // both outcomes, before the failure check.
        if (view != nullptr) {
            cobj_surface_instance_release(view);
        }
        if (held == nullptr) {
            return false;
        }
    }
    const uint32_t list = Writes(unit) ? GLES_DRAW_LIST_WRITES : GLES_DRAW_LIST_READS;
    const uint32_t kind = e.dispatch != 0 ? kKindCompute : kKindRead;
    // The buffer's own instance is listed, not the texture view, so the access is ordered against
    // other uses of the buffer.
    gles_draw_resource_list_push(e.call, kind, list, held->record->instance, &held->record->tracker);
    const gles_texture_master* master = gles_texture_master_of(texture);
    const gles_texture_image* level = gles_texture_image_at(texture, 0);
    // The width is counted in texels and comes from the level's surface; without a surface it is
    // 0.
    const uint32_t texels = level != nullptr && level->image.primary != nullptr
                                ? cobj_surface_get_width(level->image.primary)
                                : 0;
    const gles_format binding = gles_format_reference(gles_format_row_for_sized(unit.format));
    // No surface writer runs on this path, so the slot is cleared first; otherwise fields left by
    // the unit's previous binding would stay beside the four written below.
    memset_s(descriptor, GLES_IMAGE_DESCRIPTOR_SIZE, 0, GLES_IMAGE_DESCRIPTOR_SIZE);
    // The texture may cover only part of the buffer, so its offset is added to the start: a buffer
    // at 0x10000 with an offset of 256 gives 0x10100.
    cstate_field_store_raw(descriptor, kImageAddress, gles_context_buffer_address(held->record) + master->buffer_offset);
    cstate_field_store_raw(descriptor, kImageType, kBufferImageType);
    cstate_field_store_raw(descriptor, kImageFormat, gles_image_format_code(gles_format_to_pixel_format(&binding)));
    cstate_field_store_raw(descriptor, kImageBufferWidth, texels);
    return true;
}

// Second pass, other targets: the level image's descriptor, when the
// binding's format has the image's size.
void DescribeImageUnit(const Entry& e, const gles_image_unit& unit, uint32_t slot, uint8_t* descriptor)
{
    gles_texture* texture = unit.texture;
    uint32_t index = 0;
    gles_texture_image* image = BoundImageIndex(unit, &index) ? gles_texture_image_at(texture, index) : nullptr;
    cobj_surface* surface = image != nullptr ? image->image.primary : nullptr;
    const gles_format binding = gles_format_reference(gles_format_row_for_sized(unit.format));
    const cobj_format image_word = surface != nullptr ? cobj_surface_get_format(surface) : 0;
    // Formats may differ as long as a texel has the same size: an RGBA8 binding on an R32F image
    // passes with 32 bits each, while on a 64-bit RGBA16F image it does not. A mismatch is not an
    // error; the unit gets a zero address and the draw goes on.
    if (surface == nullptr || cobj_format_same_total_bits(gles_format_to_pixel_format(&binding), image_word) == 0) {
        cstate_field_store_raw(descriptor, kImageAddress, 0);
        return;
    }
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    if (instance == nullptr || texture->surface == nullptr) {
        // This branch is also reached with a valid instance when only the texture's surface is
        // missing, so the reference has to be dropped here.
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
        cstate_field_store_raw(descriptor, kImageAddress, 0);
        return;
    }
    cobj_surface_view view{};
    cobj_surface_view_init(&view, instance);
    cobj_image_descriptor_write(texture->surface, &view, descriptor, unit.layered,
                                unit.layer < 0 ? 0u : static_cast<uint32_t>(unit.layer));
    cobj_surface_instance_release(instance);
    // Must come after the surface's descriptor writer, so that the code stored here is what
    // remains in the format field.
    cstate_field_store_raw(descriptor, kImageFormat, gles_image_format_code(image_word));
    // Views were dropped when a level was taken for writing.
    gles_texture_get_level_surface(texture, 1, slot, nullptr, nullptr);
    // The call above fills this cached view. If it could not be made, there is no resource to list
    // and the unit adds no dependency.
    if (texture->sampling[0] == nullptr) {
        return;
    }
    // A shared surface is ordered by its image's tracker, so that work from its other users
    // counts; an ordinary one uses the tracker of the bound level.
    cdeps_tracker* tracker = cobj_surface_is_shared(surface) != 0 ? ImageTracker(image)
                                                                  : LevelTracker(texture, static_cast<uint32_t>(unit.level));
    const uint32_t kind = e.dispatch != 0 ? kKindCompute : kKindRead;
    gles_draw_resource_list_push(e.call, kind, Writes(unit) ? GLES_DRAW_LIST_WRITES : GLES_DRAW_LIST_READS,
                                 texture->sampling[0], tracker);
}

// The fixed-function units as a sampler-usage list: every enabled unit
// is read by the fragment stage.
struct FixedList {
    gles_texture_usage items[GLES_TEXTURE_USAGE_ROOM];
    uint32_t count;
};

// Called once per enabled unit, with `user` pointing at the FixedList. Units beyond the list's
// room are ignored, which keeps the array from being overrun.
void AddFixedUnit(void* user, uint32_t unit, uint32_t target)
{
    auto* list = static_cast<FixedList*>(user);
    if (list->count < GLES_TEXTURE_USAGE_ROOM) {
        list->items[list->count++] =
            gles_texture_usage{static_cast<uint16_t>(unit), static_cast<int32_t>(target), kUseFragment, -1};
    }
}

}  // namespace

// Ids up to 255 pass unchanged, so 37 stays 37. Of the larger ones, 258 becomes 125 and 259
// becomes 129; any other, such as 300, gives 0 because it would not fit the 8-bit field.
uint32_t gles_image_format_code(cobj_format word)
{
    const uint32_t id = cobj_format_id(word);
    if (id == kDepthFloatFormat) {
        return kDepthFloatCode;
    }
    if (id == kDepthStencilFormat) {
        return kDepthStencilCode;
    }
    return id > kLastHardwareFormat ? 0 : id;
}

// Accepts both stages or neither. With one alone it records an invalid operation whose message
// names the missing stage, and returns 0 so that the draw is dropped.
int gles_check_tessellation_pair(gles_context* context, int has_control, int has_evaluation)
{
    if ((has_control != 0) == (has_evaluation != 0)) {
        return 1;
    }
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION,
                   has_control != 0 ? GLES_MESSAGE_PPO_NO_TESS_EVALUATION : GLES_MESSAGE_PPO_NO_TESS_CONTROL);
    return 0;
}

int gles_texture_flush_if_rendered(gles_texture* texture, cobj_surface_instance** view, int mipmapped, int* flushed,
                                   uint32_t unit)
{
    gles_context* context = texture->base.context;
    // Success without a flush covers three cases: this draw has flushed already, the work goes to
    // the compute frame, or the sampled level is not attached. The view is then left untouched.
    if (*flushed != 0 || ComputeIsTarget(context) ||
        gles_texture_sampled_level_attached(context, texture, mipmapped, unit, nullptr) == 0) {
        return 1;
    }
    // The view was taken before the flush, so on success it is fetched again below; a caller must
    // use the updated pointer.
    const int status = gles_framebuffer_flush(context->framebuffers.draw_framebuffer, 0);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    *flushed = 1;
    *view = gles_texture_get_level_surface(texture, 1, unit, nullptr, nullptr);
    return 1;
}

int gles_draw_prepare_image_units(gles_context* context, gles_draw_call* call, int dispatch, uint32_t image_units)
{
    gles_texture_context_state& textures = Textures(context);
    const Entry e{call, dispatch, 0};
    // Every unit's storage is settled before any descriptor is written. In a single loop, a later
    // unit writing the same texture could take other storage after an earlier unit's descriptor
    // had already named the old one.
    for (uint32_t i = 0; i < GLES_IMAGE_UNITS; ++i) {
        const gles_image_unit& unit = textures.image_units[i];
        if ((image_units & (1u << i)) != 0 && UnitUsable(unit) && !PrepareUnitStorage(context, unit)) {
            return 0;
        }
    }
    int flushed = 0;
    gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    for (uint32_t i = 0; i < GLES_IMAGE_UNITS; ++i) {
        const gles_image_unit& unit = textures.image_units[i];
        // A skipped unit keeps whatever its descriptor slot held before; nothing is cleared for
        // it.
        if ((image_units & (1u << i)) == 0 || !UnitUsable(unit)) {
            continue;
        }
        // A bound level that is also attached to the draw framebuffer must have its rendering
        // finished first. One flush covers all attachments, so later units skip the check.
        if (flushed == 0 && fb != nullptr && !ComputeIsTarget(context) &&
            gles_texture_attached_to_draw_framebuffer(context, unit.texture, 0, unit.level) != 0) {
            const int status = gles_framebuffer_flush(fb, 0);
            if (status != 0) {
                gles_set_internal_error(context, status);
                return 0;
            }
            flushed = 1;
        }
        uint8_t* descriptor = textures.image_descriptors[i];
        if (unit.texture->target == GLES_TEXTURE_KIND_BUFFER) {
            if (!DescribeBufferUnit(context, e, unit, descriptor)) {
                return 0;
            }
        } else {
            DescribeImageUnit(e, unit, i, descriptor);
        }
    }
    // Set once all units have succeeded, so a failed preparation leaves the previous table pointer
    // in place.
    textures.image_table = &textures.image_descriptors[0][0];
    return 1;
}

int gles_draw_prepare_textures(gles_context* context, gles_draw_call* call, int dispatch,
                               const gles_texture_usage* list, uint32_t count, const gles_binding_table& bindings,
                               uint32_t image_units)
{
    // Image units come first because preparing a write may change a texture's storage and drop its
    // views; sampler views taken earlier could then be out of date.
    if (image_units != 0 && gles_draw_prepare_image_units(context, call, dispatch, image_units) == 0) {
        return 0;
    }
    int flushed = 0;
    bool buffers = false;
    for (uint32_t i = 0; i < count; ++i) {
        const gles_texture_usage& item = list[i];
        // Both values index the binding table below, so they are checked first. The sign test
        // precedes the cast, which would otherwise turn a negative kind into a large positive one.
        if (item.kind < 0 || static_cast<uint32_t>(item.kind) >= GLES_TEXTURE_TARGETS ||
            item.unit >= GLES_TEXTURE_UNITS_MAX) {
            gles_set_internal_error(context, GLES_STATUS_FAILED);
            return 0;
        }
        // Texture buffers are put off to a second loop, after the flushes and conversions that the
        // other textures may cause.
        if (static_cast<uint32_t>(item.kind) == GLES_TEXTURE_KIND_BUFFER) {
            buffers = true;
            continue;
        }
        gles_texture* texture = bindings[item.kind][item.unit];
        if (texture == nullptr) {
            gles_set_internal_error(context, GLES_STATUS_FAILED);
            return 0;
        }
        // Has to precede taking the view, since the wait may bring the texture up to date and a
        // view from before could miss that.
        if (!WaitForTextureWrite(texture)) {
            return 0;
        }
        int mipmapped = 0;
        cobj_surface_instance* view = gles_texture_get_level_surface(texture, 1, item.unit, &mipmapped, nullptr);
        // The list index i identifies the sampler for the attachment check, while item.unit
        // selects the texture unit; the two differ whenever samplers are not bound in order.
        if (!FeedbackInOneDraw(context, call, dispatch, texture, &view, mipmapped, i, item.unit, &flushed)) {
            return 0;
        }
        FeedbackAcrossDraws(context, texture, &flushed);
        // Tested this late because FeedbackInOneDraw may replace the view, and the replacement can
        // be null as well.
        if (view == nullptr) {
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return 0;
        }
        PushTextureReads(Entry{call, dispatch, item.flags}, texture, view);
    }
    // OpenGL ES 1 contexts skip this loop, so a texture buffer item there adds no dependency.
    if (buffers && context->api_version != GLES_API_ES1) {
        for (uint32_t i = 0; i < count; ++i) {
            const gles_texture_usage& item = list[i];
            if (static_cast<uint32_t>(item.kind) != GLES_TEXTURE_KIND_BUFFER) {
                continue;
            }
            gles_texture* texture = bindings[item.kind][item.unit];
            if (texture == nullptr) {
                gles_set_internal_error(context, GLES_STATUS_FAILED);
                return 0;
            }
            if (!PrepareBufferTexture(context, Entry{call, dispatch, item.flags}, texture, item.unit)) {
                return 0;
            }
        }
    }
    return 1;
}

int gles_draw_prepare_program_textures(gles_context* context, gles_draw_call* call,
                                       const gles_binding_table& bindings, int dispatch)
{
    gles_texture_usage list[GLES_TEXTURE_USAGE_ROOM];
    uint32_t count = 0;
    uint32_t image_units = 0;
    if (dispatch != 0) {
        gles_compute_view compute{};
        gles_current_compute_program_view(context, &compute);
        const auto* state = static_cast<const gles_linked_state*>(compute.compute);
        // A failed gather ends the preparation before any texture is touched, so nothing is listed
        // for the call.
        if (gles_program_gather_compute_texture_usage(context, state, list, &count) == 0) {
            return 0;
        }
        // A missing compute program or link result means no image units, not a failure.
        image_units = state != nullptr && state->linked != nullptr ? state->linked->image_unit_mask : 0;
    } else {
        const gles_program_view* view = call->program_view;
        if (view == nullptr || gles_program_gather_texture_usage(context, list, &count, view) == 0) {
            return 0;
        }
        // Checked before any texture work, so an invalid stage pairing causes no flush or
        // conversion.
        if (gles_check_tessellation_pair(context, view->has_tess_control, view->has_tess_evaluation) == 0) {
            return 0;
        }
        image_units = gles_program_image_unit_mask(context, view);
    }
    // Clears bits beyond the supported units, since later loops cover that many; with 8 units the
    // mask would be 0xFF.
    return gles_draw_prepare_textures(context, call, dispatch, list, count, bindings,
                                      image_units & ((1u << GLES_IMAGE_UNITS) - 1));
}

int gles_draw_prepare_fixed_textures(gles_context* context, gles_draw_call* call, const gles_binding_table& bindings)
{
    FixedList list{};
    // The hook calls AddFixedUnit for the enabled units and so builds the list that a program's
    // gather would. Fixed-function draws have no image units and no dispatch form, hence the zeros
    // below.
    gles_fixed_hook_list_enabled_units(context, AddFixedUnit, &list);
    return gles_draw_prepare_textures(context, call, 0, list.items, list.count, bindings, 0);
}

int gles_draw_check_texture_feedback(gles_context* context, gles_draw_call* call, int dispatch)
{
    // The views the previous draw held go with it.
    gles_release_texture_refs(&Textures(context).buffer_views);
    // The references can be dropped only now because the previous draw's lists named these views.
    // This also empties the list, so FindBufferView cannot return an entry from an earlier draw.
    gles_binding_table& bindings = context->textures.bindings;
    if (context->api_version == GLES_API_ES1) {
        return gles_draw_prepare_fixed_textures(context, call, bindings);
    }
    return gles_draw_prepare_program_textures(context, call, bindings, dispatch);
}

void gles_draw_texture_state_save(gles_context* context)
{
    const gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    // Clears the change flag, so that gles_draw_texture_state_changed reports only changes made
    // after this point.
    gles_set_change_flag(context, 0);
    // The order of the four values must match the array in gles_draw_texture_state_changed, which
    // compares them by position. A missing framebuffer is recorded as zeros.
    const uint64_t seen[4] = {fb != nullptr ? fb->attached_mask : 0u, fb != nullptr ? fb->draw_buffer_mask : 0u,
                              context->state.effective_write_mask, context->state.write_effect_mask};
    gles_texture_state_snapshot(context, seen);
}

int gles_draw_texture_state_changed(gles_context* context, const gles_draw_call* call)
{
    const gles_texture_context_state& textures = Textures(context);
    // These cases need no comparison: ES 1 contexts prepare their textures on every draw, and an
    // invalid program view or a raised flag already means the last preparation cannot be reused.
    if (context->api_version == GLES_API_ES1 || call->view_valid != 1 || gles_get_texture_change_flag(context) != 0) {
        return 1;
    }
    const gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    const uint64_t now[4] = {fb != nullptr ? fb->attached_mask : 0u, fb != nullptr ? fb->draw_buffer_mask : 0u,
                             context->state.effective_write_mask, context->state.write_effect_mask};
    // Attachments, draw buffers and write masks decide the feedback checks, so a difference in any
    // of them calls for a new preparation even when the bound textures are the same.
    for (uint32_t i = 0; i < 4; ++i) {
        if (now[i] != textures.snapshot[i]) {
            return 1;
        }
    }
    return 0;
}

// Gives back the references that HoldBufferView stored, with the record optional. Entries are
// cleared and the count is reset, so a second call does nothing.
void gles_release_texture_refs(gles_draw_buffer_view_list* list)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        gles_draw_buffer_view& entry = list->entries[i];
        cobj_surface_instance_release(entry.view);
        if (entry.record != nullptr) {
            gles_context_buffer_release(entry.record);
        }
        gles_texture_release(entry.texture);
        entry = {};
    }
    list->count = 0;
}
