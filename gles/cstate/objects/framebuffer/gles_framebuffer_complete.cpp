// Framebuffer completeness.  Judging an attachment is also where its
// surfaces become render targets of the framebuffer's frame manager, so a
// framebuffer that passed stays bound until something marks it dirty.
#include <stdlib.h>

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer_texture_facts.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/utils/core/bits.h"

#ifndef GL_FRAMEBUFFER_INCOMPLETE_VIEW_TARGETS_OVR
// Supplies the multiview status for extension headers that do not define it.
#define GL_FRAMEBUFFER_INCOMPLETE_VIEW_TARGETS_OVR 0x9633
#endif

namespace {

// Marks a size or layer count that no attachment has set yet. gles_framebuffer_validate writes it
// before the walk, and the first attachment judged replaces it.
constexpr int32_t kUnset = -1;  // all bits set
constexpr int32_t kSamplesUnset = 255;
constexpr uint8_t kFixedLocationsUnset = 255;
// Checked before the per-view records are allocated, so it also bounds that allocation.
constexpr int32_t kMaxViews = 256;
constexpr uint32_t kPackedDepthStencilId = 129;

// Render-target flags and attachment options the frame manager takes.
constexpr uint32_t kTargetImplicitResolve = 2;
constexpr uint32_t kTargetYuv = 8;
constexpr uint32_t kTargetTexture = 128;
enum : uint8_t {
    kOptionSingleSample = 0,
    kOptionImplicitResolve = 1,
    kOptionMultisample = 3,
};

bool IsEs2(const gles_context* context)
{
    return context->api_version == GLES_API_ES2;
}

bool CustomYuv(const gles_format& format)
{
    // The row is tested first, so the custom format word is examined only for custom formats.
    return format.row == GLES_FORMAT_CUSTOM && cobj_format_is_yuv(&format.word) != 0;
}

uint32_t RowFlags(const gles_format& format)
{
    // The bound protects the table lookup. A row past the table has no flags and so fails every
    // flag test in Renderable.
    return format.row < GLES_FORMAT_ROWS ? gles_format_table[format.row].flags : 0;
}

bool Renderable(const gles_framebuffer_attachment* attachment, const gles_format& format)
{
    switch (attachment->point) {
    case GLES_POINT_DEPTH:
        return (RowFlags(format) & GLES_FORMAT_DEPTH) != 0;
    case GLES_POINT_STENCIL:
        return (RowFlags(format) & GLES_FORMAT_STENCIL) != 0;
    default:
        // Custom formats are judged by their view format instead of the table flags, and only at a
        // colour point.
        if (format.row == GLES_FORMAT_CUSTOM) {
            return Gpu::IsTwoPlane420ViewFormat(format.format_id);
        }
        return (RowFlags(format) & GLES_FORMAT_COLOUR_RENDERABLE) != 0;
    }
}

gles_texture* TextureOf(const gles_framebuffer_attachment* attachment)
{
    // A null result is how callers tell a renderbuffer from a texture, so it is not an error in
    // itself.
    return attachment->type == GLES_ATTACH_TEXTURE ? static_cast<gles_texture*>(attachment->object) : nullptr;
}

uint32_t ImageSamples(const gles_image* image)
{
    return image->sampling;
}

uint32_t ImageDepth(const gles_framebuffer_attachment* attachment, const gles_image* image)
{
    gles_texture* texture = TextureOf(attachment);
    return texture != nullptr ? gles_texture_image_depth(texture, image) : 1;
}

// The slice of a deep (3D) image a view renders into: the view's own for
// a layered attachment, else the attached one.
uint32_t ViewSlice(const gles_framebuffer_attachment* attachment, const gles_image* image, uint32_t view)
{
    if (ImageDepth(attachment, image) <= 1) {
        return 0;
    }
    // With zoffset 5, an unlayered attachment renders into slice 5 for any view, while a layered
    // one uses slice 3 for view 3.
    return attachment->layered != 0 ? view : static_cast<uint32_t>(attachment->zoffset);
}

void RetainInstance(void* instance)
{
    // The wrappers take void pointers because the target record stores them as plain function
    // pointers next to the instance.
    cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(instance));
}

void ReleaseInstance(void* instance)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
}

// Fills the target record of one surface, taking a reference on its
// current instance; false when the surface has none.
bool DescribeTarget(cobj_surface* surface, cdeps_tracker* tracker, cframe_render_target* out)
{
    if (surface == nullptr || tracker == nullptr) {
        return false;
    }
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    // Both failing returns come before the record is written, so a failed slot holds no reference
    // to give back.
    if (instance == nullptr) {
        return false;
    }
    const cobj_surface_body* body = cobj_surface_instance_body(instance);
    *out = cframe_render_target{};
    // The reference taken above now belongs to the record; ReleaseTargets gives it back.
    out->instance = instance;
    out->retain = RetainInstance;
    out->release = ReleaseInstance;
    out->tracker = tracker;
    out->width = body->width;
    out->height = body->height;
    out->format = body->format;
    out->surface_instance = 1;
    out->surface = surface;
    return true;
}

void ReleaseTargets(cframe_render_target* targets, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (targets[i].instance != nullptr) {
            ReleaseInstance(targets[i].instance);
            // Clearing the pointer makes a second release of the same record harmless.
            targets[i].instance = nullptr;
        }
    }
}

// Per-view target records: on the stack for one view, one heap block for
// more.
class ViewTargets {
public:
    ViewTargets() = default;
    // A copy would release the same references twice, and its pointer could still aim at the other
    // object's single_ record.
    ViewTargets(const ViewTargets&) = delete;
    ViewTargets& operator=(const ViewTargets&) = delete;
    ~ViewTargets()
    {
        // Runs on every way out of the functions that use this class, so their early returns need
        // no cleanup. References go before the block that holds them. After a failed Allocate the
        // count is 0 and free gets null, which does nothing.
        ReleaseTargets(targets_, filled_);
        if (targets_ != &single_) {
            free(targets_);
        }
    }
    // Call it once, before Slot or Data, and check the result. A count of 0 is treated as 1.
    bool Allocate(uint32_t count)
    {
        if (count <= 1) {
            targets_ = &single_;
            return true;
        }
        // Zeroed memory leaves the instance null in slots that are not filled yet.
        targets_ = static_cast<cframe_render_target*>(calloc(count, sizeof(cframe_render_target)));
        return targets_ != nullptr;
    }
    cframe_render_target* Slot(uint32_t view) { return &targets_[view]; }
    // Takes the number of leading slots that hold references, not an index. Slots past it are not
    // released, so it must be raised as soon as a slot is described.
    void Filled(uint32_t count) { filled_ = count; }
    const cframe_render_target* Data() const { return targets_; }

private:
    cframe_render_target single_{};
    cframe_render_target* targets_ = nullptr;
    uint32_t filled_ = 0;
};

// The surface and tracker a view renders to: a stencil point of a
// two-plane image uses the stencil plane.
void ViewSurface(const gles_framebuffer_attachment* attachment, const gles_image* image, cobj_surface** surface,
                 cdeps_tracker** tracker)
{
    // A stencil point whose image has no separate stencil surface falls through to the primary
    // one.
    if (attachment->point == GLES_POINT_STENCIL && image->stencil != nullptr) {
        *surface = image->stencil;
        *tracker = image->stencil_tracker;
        return;
    }
    *surface = image->primary;
    *tracker = image->active_tracker;
}

uint32_t Fail(gles_framebuffer_attachment* attachment, uint32_t status)
{
    // Also used to record success: validation ends by passing GL_FRAMEBUFFER_COMPLETE through
    // here, so the attachment's status always matches the returned one.
    attachment->status = static_cast<int32_t>(status);
    return status;
}

uint32_t ExecutionFailed(gles_framebuffer* fb, gles_framebuffer_attachment* attachment)
{
    // Raises a GL error as well as returning a status, unlike the ordinary incomplete cases, which
    // only return one.
    gles_set_error(fb->context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    return Fail(attachment, GL_FRAMEBUFFER_UNSUPPORTED);
}

// Views 1.. of a multi-view attachment at the base level must match view 0.
bool ViewsMatch(const gles_framebuffer_attachment* attachment, const gles_image* first)
{
    for (int32_t k = 1; k < attachment->view_total; ++k) {
        const gles_image* image = gles_framebuffer_attachment_image(attachment, static_cast<uint32_t>(k));
        // A view with no image counts as a mismatch. Only width, height and format row are
        // compared.
        if (image == nullptr || image->size[0] != first->size[0] || image->size[1] != first->size[1] ||
            image->format.row != first->format.row) {
            return false;
        }
    }
    return true;
}

// What the test gathers across the attachments it judges.
struct Tally {
    uint32_t attachments = 0;
    // Compared with attachments at the end: implicit resolve on some points but not on others is a
    // multisample mismatch.
    uint32_t implicit = 0;
    uint32_t layered_set = 0;  // bit 1 layered, bit 0 not
    uint64_t view_set = 0;     // bit (multiview views)
    bool first_colour_texture_seen = false;
    uint32_t first_colour_kind = 0;
    // Set when the colour points are not all textures of one kind. A single colour renderbuffer is
    // enough to set it.
    bool mixed = false;
    bool external_yuv = false;
};

void Count(Tally* tally, const gles_framebuffer_attachment* attachment)
{
    ++tally->attachments;
    if (attachment->implicit_resolve != 0) {
        ++tally->implicit;
    }
    // Ends as 1 for all unlayered, 2 for all layered and 3 for a mixture.
    tally->layered_set |= attachment->layered != 0 ? 2u : 1u;
    const uint32_t views = static_cast<uint32_t>(attachment->multiview_views);
    // One bit for each distinct view count, so two attachments with 2 views both set bit 2 and
    // leave one bit in the set. Counts of 64 and up share bit 63, which keeps the shift inside 64
    // bits.
    tally->view_set |= views < 64 ? 1ull << views : 1ull << 63;
    // Depth and stencil take part in the counts above, but the texture kind checks below concern
    // colour points only.
    if (attachment->point != GLES_POINT_COLOUR) {
        return;
    }
    gles_texture* texture = TextureOf(attachment);
    if (texture == nullptr) {
        tally->mixed = true;
        return;
    }
    const uint32_t kind = gles_texture_kind(texture);
    if (CustomYuv(attachment->format) && kind == GLES_TEXTURE_KIND_EXTERNAL) {
        tally->external_yuv = true;
    }
    if (!tally->first_colour_texture_seen) {
        tally->first_colour_texture_seen = true;
        tally->first_colour_kind = kind;
    } else if (kind != tally->first_colour_kind) {
        tally->mixed = true;
    }
}

// Binds the one populated point of a packed depth-stencil image as the
// other point too.  false after recording the failure.
bool MirrorPackedDepthStencil(gles_framebuffer* fb)
{
    const bool depth = (fb->attached_mask & GLES_ATTACHMENT_DEPTH) != 0;
    const bool stencil = (fb->attached_mask & GLES_ATTACHMENT_STENCIL) != 0;
    // With both points populated, or neither, there is nothing to mirror.
    if (depth == stencil) {
        return true;
    }
    gles_framebuffer_attachment* attachment = depth ? &fb->depth : &fb->stencil;
    const gles_image* first = gles_framebuffer_attachment_image(attachment, 0);
    // The row must be checked before it indexes the format table. An image that is not packed is
    // not a failure, so this reports success.
    if (first == nullptr || first->format.row >= GLES_FORMAT_ROWS ||
        gles_format_table[first->format.row].format_id != kPackedDepthStencilId) {
        return true;
    }
    const uint32_t count = attachment->view_total > 0 ? static_cast<uint32_t>(attachment->view_total) : 1;
    ViewTargets targets;
    bool described = targets.Allocate(count);
    uint32_t filled = 0;
    // Stops at the first view that cannot be described; filled then counts just the slots that
    // hold references.
    while (described && filled < count) {
        const gles_image* image = gles_framebuffer_attachment_image(attachment, filled);
        described = image != nullptr &&
                    DescribeTarget(image->primary, image->active_tracker, targets.Slot(filled));
        if (described) {
            targets.Slot(filled)->slice = ViewSlice(attachment, image, filled);
        }
        filled += described ? 1 : 0;
    }
    // Must come before the failure return below, so that the destructor releases what the loop
    // collected.
    targets.Filled(filled);
    uint32_t flags = attachment->implicit_resolve != 0 ? kTargetImplicitResolve : 0;
    if (CustomYuv(attachment->format)) {
        flags |= kTargetYuv;
    }
    // The opposite point: a populated depth point binds the same surfaces as stencil, and the
    // other way round.
    const uint32_t kind = depth ? GLES_POINT_STENCIL : GLES_POINT_DEPTH;
    if (!described || cframe_set_render_target(fb->frame_manager, kind, 0, targets.Data(), count, flags) != 0) {
        gles_set_error(fb->context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
        return false;
    }
    return true;
}

// Runs once the attachments have passed, or for a framebuffer with none. It passes the agreed
// sample and view counts to the frame manager and clears the dirty mark, so a later failure in the
// caller has to set that mark again.
void ProgramFrameManager(gles_framebuffer* fb, const Tally& tally, int draw)
{
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        const gles_framebuffer_attachment& colour = fb->color[i];
        if ((fb->attached_mask & GLES_ATTACHMENT_COLOUR(i)) == 0) {
            continue;
        }
        // Up to one sample needs no resolve. Above that, the choice between implicit resolve and
        // plain multisampling is made per colour point.
        const uint8_t option = fb->samples <= 1             ? kOptionSingleSample
                               : colour.implicit_resolve != 0 ? kOptionImplicitResolve
                                                              : kOptionMultisample;
        cframe_set_attachment_option(fb->frame_manager, GLES_POINT_COLOUR, i, option);
    }
    // Two samples give mode 1, four give mode 2 and any other count mode 0. The resolve value is 0
    // up to one sample, 1 if any attachment resolves implicitly, else 3.
    const uint32_t mode = fb->samples == 2 ? 1 : (fb->samples == 4 ? 2 : 0);
    const uint32_t resolve = fb->samples <= 1 ? 0 : (tally.implicit > 0 ? 1 : 3);
    cframe_manager_set_target_mode(fb->frame_manager, mode, resolve);

    uint32_t view_count = 0;
    if (Utils::IsPow2<uint64_t>(tally.view_set)) {
        // When the attachments agree, the single set bit's position is the view count: a set of 4
        // has bit 2, so there are 2 views.
        view_count = CtzU64(tally.view_set);
    }
    // The comparison has to come before view_count is overwritten. Only a draw validation reports
    // the change.
    if (draw == 1 && view_count != fb->view_count) {
        cstate_count_change(fb->context, GLES_COUNTER_VIEW_COUNT, 1);
    }
    fb->view_count = view_count;

    fb->no_blend_mask = 0;
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if (CustomYuv(fb->color[i].format)) {
            fb->no_blend_mask |= GLES_ATTACHMENT_COLOUR(i);
        }
    }
    cframe_manager_set_options(fb->frame_manager, 1, 1);
    // From here gles_framebuffer_validate returns complete at once, until something marks the
    // framebuffer dirty again.
    fb->dirty = 0;
    gles_framebuffer_mark_draw_changed(&fb->context->framebuffers, fb);
}

}  // namespace

// Binds the attachment's current surfaces without judging completeness or touching its status.
// Either all views are bound or none: if one lacks an image or a surface, the point is set to no
// targets with missing_flags.
int gles_framebuffer_attachment_bind_views(gles_framebuffer* fb, gles_framebuffer_attachment* attachment,
                                           uint32_t flags, uint32_t missing_flags, int no_acquire)
{
    const uint32_t view_total = attachment->view_total > 0 ? static_cast<uint32_t>(attachment->view_total) : 1;
    ViewTargets targets;
    if (!targets.Allocate(view_total)) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint32_t collected = 0;
    for (; collected < view_total; ++collected) {
        const gles_image* image = gles_framebuffer_attachment_image(attachment, collected);
        cobj_surface* surface = nullptr;
        cdeps_tracker* tracker = nullptr;
        if (image != nullptr) {
            ViewSurface(attachment, image, &surface, &tracker);
        }
        if (image == nullptr || !DescribeTarget(surface, tracker, targets.Slot(collected))) {
            break;
        }
        targets.Slot(collected)->slice = ViewSlice(attachment, image, collected);
        // Raised after each view, so breaking out at the next one still releases those already
        // collected.
        targets.Filled(collected + 1);
    }
    if (collected < view_total) {
        // A view without storage leaves the point unbound.
        return cframe_set_render_target(fb->frame_manager, static_cast<uint32_t>(attachment->point),
                                        static_cast<uint32_t>(attachment->color_index), nullptr, 0, missing_flags,
                                        no_acquire);
    }
    return cframe_set_render_target(fb->frame_manager, static_cast<uint32_t>(attachment->point),
                                    static_cast<uint32_t>(attachment->color_index), targets.Data(), view_total,
                                    flags, no_acquire);
}

int gles_framebuffer_attachment_rebind(gles_framebuffer* fb, gles_framebuffer_attachment* attachment, int preserve)
{
    // With no frame manager there is no binding to refresh, so this counts as success.
    if (fb->frame_manager == nullptr) {
        return 0;
    }
    constexpr uint32_t kRebind = 4;
    constexpr uint32_t kReplace = 1;
    const uint32_t resolve = attachment->implicit_resolve != 0 ? kTargetImplicitResolve : 0;
    // With implicit resolve, full is 4 + 2 + 1 = 7 when contents may be dropped and 4 + 2 = 6 when
    // they are preserved. If a view lacks storage, the preserving case uses 6 and the other just
    // 1.
    const uint32_t full = kRebind | resolve | (preserve == 0 ? kReplace : 0);
    const uint32_t missing = preserve != 0 ? kRebind | resolve : kReplace;
    // Contents kept across the new storage are stored from the old
    // targets first: the pending frame does not carry over.
    return gles_framebuffer_attachment_bind_views(fb, attachment, full, missing, preserve);
}

// Flat images report layer 0 for any view. For a layered multiview attachment the offset is added:
// view 1 with zoffset 4 gives layer 5, and without multiview it gives 1.
uint32_t gles_framebuffer_attachment_layer(const gles_framebuffer_attachment* attachment, uint32_t view)
{
    const gles_image* first = gles_framebuffer_attachment_image(attachment, 0);
    if (first == nullptr || ImageDepth(attachment, first) <= 1) {
        return 0;
    }
    const uint32_t zoffset = static_cast<uint32_t>(attachment->zoffset);
    const uint32_t layer = attachment->layered != 0 ? view : zoffset;
    return attachment->multiview_views != 0 ? layer + zoffset : layer;
}

// Judges one attachment, merges its size, layers and samples into the framebuffer's running values
// and binds its surfaces. The caller must have reset those values and made sure there is a frame
// manager.
uint32_t gles_framebuffer_validate_attachment(gles_framebuffer* fb, gles_framebuffer_attachment* attachment)
{
    if (attachment->view_total > kMaxViews) {
        return Fail(attachment, GL_FRAMEBUFFER_UNSUPPORTED);
    }
    const uint32_t view_total = attachment->view_total > 0 ? static_cast<uint32_t>(attachment->view_total) : 1;
    ViewTargets targets;
    if (!targets.Allocate(view_total)) {
        return ExecutionFailed(fb, attachment);
    }
    if (attachment->type != GLES_ATTACH_TEXTURE && attachment->type != GLES_ATTACH_RENDERBUFFER) {
        return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    }
    gles_texture* texture = TextureOf(attachment);
    // The image lookup checks the level, layer and face against the grid.
    const gles_image* first = gles_framebuffer_attachment_image(attachment, 0);
    if (first == nullptr) {
        return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    }
    const uint32_t depth = ImageDepth(attachment, first);
    // The unsigned comparison also rejects a negative zoffset, which becomes a very large number.
    if (first->size[0] == 0 || first->size[1] == 0 || depth == 0 ||
        static_cast<uint32_t>(attachment->zoffset) >= depth) {
        return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    }
    gles_context* context = fb->context;
    // A renderbuffer counts as having fixed sample locations, so it cannot be combined with a
    // texture that reports otherwise.
    uint8_t fixed_locations = 1;
    if (texture != nullptr) {
        gles_attachment_texture_facts facts{};
        gles_texture_attachment_facts(texture, &facts);
        fixed_locations = facts.fixed_sample_locations;
        if (IsEs2(context)) {
            // At the base level the views are compared directly, as one differing size or format
            // makes the attachment incomplete.
            if (view_total >= 2 && attachment->level == facts.base_level && !ViewsMatch(attachment, first)) {
                return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
            }
            // A colour level other than the base level needs a complete mipmap chain, but only if
            // the texture's filter uses mipmaps.
            if (attachment->point == GLES_POINT_COLOUR && attachment->level != facts.base_level &&
                facts.mipmapped_filter != 0 && gles_texture_attachment_mipmap_complete(texture) == 0) {
                return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
            }
        }
    }
    const gles_format format = first->format;
    // Takes the image's own format, because attachment->format is not written until the attachment
    // has got through these checks.
    if (!Renderable(attachment, format)) {
        return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    }

    uint32_t status = GL_FRAMEBUFFER_COMPLETE;
    const int32_t width = static_cast<int32_t>(first->size[0]);
    const int32_t height = static_cast<int32_t>(first->size[1]);
    const int32_t views = static_cast<int32_t>(view_total);
    if (IsEs2(context)) {
        // Here sizes may differ: width and height shrink to the smallest attachment while the
        // maxima keep the largest. Widths 640 and 512 leave width 512 and max_width 640.
        fb->width = fb->width == kUnset || width < fb->width ? width : fb->width;
        fb->height = fb->height == kUnset || height < fb->height ? height : fb->height;
        fb->max_width = width > fb->max_width ? width : fb->max_width;
        fb->max_height = height > fb->max_height ? height : fb->max_height;
        fb->layers = fb->layers == kUnset || views < fb->layers ? views : fb->layers;
    } else if (fb->width == kUnset) {
        fb->width = fb->max_width = width;
        fb->height = fb->max_height = height;
        fb->layers = views;
    } else if (fb->width != width || fb->height != height || fb->layers != views) {
        status = GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS;
    }

    const uint32_t image_samples = ImageSamples(first);
    // The larger count wins, so a single-sample image attached with msrtt_samples of 4 counts as 4
    // and matches a true four-sample attachment.
    const int32_t s = static_cast<int32_t>(image_samples > attachment->msrtt_samples ? image_samples
                                                                                      : attachment->msrtt_samples);
    if (fb->samples == kSamplesUnset || fb->samples == s) {
        fb->samples = s;
    } else {
        // Replaces an earlier dimensions status, so when both differ the multisample one is
        // reported.
        status = GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE;
    }
    if (fb->fixed_sample_locations == kFixedLocationsUnset) {
        fb->fixed_sample_locations = fixed_locations;
    } else if (fb->fixed_sample_locations != fixed_locations) {
        status = GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE;
    }
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return Fail(attachment, status);
    }

    // A deep image (3D or layered) gives every view from view 0's image;
    // the frame manager takes the views in order, one per layer.
    for (uint32_t k = 0; k < view_total; ++k) {
        const gles_image* image = depth == 1 ? gles_framebuffer_attachment_image(attachment, k) : first;
        cobj_surface* surface = nullptr;
        cdeps_tracker* tracker = nullptr;
        if (image != nullptr) {
            ViewSurface(attachment, image, &surface, &tracker);
        }
        // Views already described are released by the destructor on this return, and nothing has
        // been bound yet.
        if (image == nullptr || !DescribeTarget(surface, tracker, targets.Slot(k))) {
            return Fail(attachment, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
        }
        targets.Slot(k)->slice = ViewSlice(attachment, image, k);
        targets.Filled(k + 1);
    }

    // Stored only now, for Count, ProgramFrameManager and MirrorPackedDepthStencil, which read the
    // format from the attachment.
    attachment->format = format;
    uint32_t flags = texture != nullptr ? kTargetTexture : 0;
    if (attachment->implicit_resolve != 0) {
        flags |= kTargetImplicitResolve;
    }
    if (CustomYuv(format)) {
        flags |= kTargetYuv;
    }
    if (cframe_set_render_target(fb->frame_manager, static_cast<uint32_t>(attachment->point),
                                 static_cast<uint32_t>(attachment->color_index), targets.Data(), view_total,
                                 flags) != 0) {
        return ExecutionFailed(fb, attachment);
    }
    return Fail(attachment, GL_FRAMEBUFFER_COMPLETE);
}

// Walks depth, stencil and then the colours, applies the rules that span attachments, and only
// then programs the frame manager. draw says whether a view count change is reported.
uint32_t gles_framebuffer_validate(gles_framebuffer* fb, int draw)
{
    // A clean framebuffer passed earlier and its targets are still bound, so the whole walk is
    // skipped.
    if (fb->dirty == 0) {
        return GL_FRAMEBUFFER_COMPLETE;
    }
    if (fb->frame_manager == nullptr) {
        return GL_FRAMEBUFFER_UNDEFINED;
    }
    Tally tally;
    // With nothing attached the default size stands in for one. Width and height must both be
    // non-zero, and a layer count of 0 becomes 1.
    if (fb->attached_mask == 0) {
        const gles_framebuffer_defaults& defaults = fb->defaults;
        if (defaults.width == 0 || defaults.height == 0) {
            return GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT;
        }
        fb->layers = defaults.layers != 0 ? defaults.layers : 1;
        fb->width = fb->max_width = defaults.width;
        fb->height = fb->max_height = defaults.height;
        const int laid_out = cframe_manager_set_layout(fb->frame_manager, static_cast<uint32_t>(defaults.width),
                                                       static_cast<uint32_t>(defaults.height),
                                                       static_cast<uint32_t>(fb->layers));
        fb->samples = defaults.samples;
        if (laid_out != 0) {
            return GL_FRAMEBUFFER_UNDEFINED;
        }
    } else {
        // The merging in gles_framebuffer_validate_attachment depends on these markers; left-over
        // values from an earlier pass would look like a mismatch.
        fb->samples = kSamplesUnset;
        fb->width = fb->height = fb->layers = kUnset;
        fb->max_width = fb->max_height = 0;
        fb->fixed_sample_locations = kFixedLocationsUnset;
        gles_framebuffer_attachment* order[2 + GLES_FRAMEBUFFER_COLOURS] = {&fb->depth, &fb->stencil};
        for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
            order[2 + i] = &fb->color[i];
        }
        const uint32_t bits[2] = {GLES_ATTACHMENT_DEPTH, GLES_ATTACHMENT_STENCIL};
        uint32_t running = GL_FRAMEBUFFER_COMPLETE;
        // Stops at the first attachment that fails, so the remaining ones are neither judged nor
        // bound.
        for (uint32_t n = 0; n < 2 + GLES_FRAMEBUFFER_COLOURS && running == GL_FRAMEBUFFER_COMPLETE; ++n) {
            const uint32_t bit = n < 2 ? bits[n] : GLES_ATTACHMENT_COLOUR(n - 2);
            if ((fb->attached_mask & bit) == 0) {
                continue;
            }
            gles_framebuffer_attachment* attachment = order[n];
            running = gles_framebuffer_validate_attachment(fb, attachment);
            // The failing attachment is counted too, so the rules below take it into account.
            Count(&tally, attachment);
            // Depth and stencil from two objects cannot share one plane.
            if (n == 1 && running == GL_FRAMEBUFFER_COMPLETE &&
                (fb->attached_mask & GLES_ATTACHMENT_DEPTH_STENCIL) == GLES_ATTACHMENT_DEPTH_STENCIL &&
                fb->depth.object != fb->stencil.object) {
                running = GL_FRAMEBUFFER_UNSUPPORTED;
            }
        }
        const bool yuv_mixed = tally.external_yuv && tally.mixed;
        // These checks come before running is looked at, so a view, YUV or layer conflict is
        // reported in place of an attachment's own failure.
        if (tally.view_set != 0 && !Utils::IsPow2<uint64_t>(tally.view_set)) {
            return yuv_mixed ? GL_FRAMEBUFFER_UNSUPPORTED : GL_FRAMEBUFFER_INCOMPLETE_VIEW_TARGETS_OVR;
        }
        if (yuv_mixed) {
            return GL_FRAMEBUFFER_UNSUPPORTED;
        }
        // 3 means layered and unlayered points together. All layered, which is 2, still fails if
        // the colour points are of mixed kinds.
        if (tally.layered_set == 3u || (tally.layered_set == 2u && tally.mixed)) {
            return GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS;
        }
        if (running != GL_FRAMEBUFFER_COMPLETE) {
            return running;
        }
        if (tally.implicit != 0 && tally.implicit != tally.attachments && fb->samples != 0) {
            return GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE;
        }
    }
    ProgramFrameManager(fb, tally, draw);
    // Has to follow the programming above, which cleared the dirty mark. Setting it again on
    // failure makes the next call validate from the start.
    if (!MirrorPackedDepthStencil(fb)) {
        fb->dirty = 1;
        return GL_FRAMEBUFFER_UNSUPPORTED;
    }
    // Tests the maxima, not width and height, since those may have shrunk to a smaller attachment
    // and would hide an oversized one.
    if (fb->max_width > GLES_FRAMEBUFFER_MAX_SIZE || fb->max_height > GLES_FRAMEBUFFER_MAX_SIZE) {
        fb->dirty = 1;
        return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    }
    return GL_FRAMEBUFFER_COMPLETE;
}
