// glBlitFramebuffer: validation, the geometry worked out on the CPU, and
// the copy as textured-rectangle passes of the draw framebuffer's frame.
// There is no CPU copy path; a multisampled source is resolved region by
// region into a temporary surface first.
#include <fenv.h>
#include <math.h>
#include <stdint.h>

#include <GLES3/gl32.h>

#include "gles/cframe/transfer/cframe_copy_region.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/framebuffer/gles_frame_target_state.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Any bit outside these three makes gles_blit_framebuffer record an invalid value and stop before
// it looks at either framebuffer.
constexpr uint32_t kBufferBits = GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
constexpr uint32_t kCopyWriterKind = 13;
// The resolved temporary surface begins at the source region's origin rounded down to a multiple
// of this, so CopyKind must shift its source corners by the same amount.
constexpr uint32_t kResolveGranule = 32;
constexpr uint32_t kLinearPass = 1;
// Depth kind codes of a frame manager's depth target: a combined
// depth-stencil target copied as depth only, and as both at once.
constexpr uint32_t kDepthKindCombined = 2;
// CopyDepthAndStencil sets this on both managers only for the length of one copy. While it is in
// force a stencil pass writes depth as well, which is why DepthUnderStencil exists.
constexpr uint32_t kDepthKindSwitched = 3;

// Corner i of the reordered list is corner kCornerOrder[orientation][i ^ flip]
// of (x0, y0), (x0, y1), (x1, y0), (x1, y1).
constexpr uint32_t kCornerOrder[4][4] = {{0, 1, 2, 3}, {1, 3, 0, 2}, {3, 2, 1, 0}, {2, 0, 3, 1}};

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

// A bit of 0 yields false, and a mask of several bits yields true as soon as one of them is
// attached.
bool Populated(const gles_framebuffer* fb, uint32_t bit)
{
    return (fb->attached_mask & bit) != 0;
}

// Type classes with the fixed-point and float classes folded together.
uint32_t FoldedClass(const gles_format& format)
{
    const uint32_t type_class = gles_format_type_class(&format);
    // Class 3 counts as class 1, so a blit between the two passes the class comparison and either
    // may be filtered linearly.
    return type_class == 3 ? 1 : type_class;
}

bool CustomYuv(const gles_format& format)
{
    // The row is tested first, so the format word is examined for YUV only when the entry is a
    // custom one.
    return format.row == GLES_FORMAT_CUSTOM && cobj_format_is_yuv(&format.word) != 0;
}

// Tells whether both attachments name the same image, without looking at the rectangles: a blit
// between two separate areas of one image is refused too. Two levels, faces or layers of one
// texture count as different images.
bool SameImage(const gles_framebuffer* read, const gles_framebuffer_attachment* a, const gles_framebuffer* draw,
               const gles_framebuffer_attachment* b)
{
    // Two window attachments are the same image when their framebuffers share a frame manager; the
    // object and level fields are not consulted.
    if (a->type == GLES_ATTACH_WINDOW && b->type == GLES_ATTACH_WINDOW) {
        return read->frame_manager == draw->frame_manager;
    }
    return a->type == b->type && a->object == b->object && a->level == b->level && a->face == b->face &&
           a->msrtt_samples == b->msrtt_samples && a->layered == b->layered && a->layer == b->layer &&
           a->zoffset == b->zoffset;
}

// Returns false only after recording an error. When there is nothing to read or nothing to write,
// it clears the colour bit in the caller's mask and returns true, so that a depth or stencil copy
// in the same call still goes ahead.
bool ValidateColour(gles_context* context, gles_framebuffer* read, gles_framebuffer* draw, bool linear,
                    uint32_t* mask)
{
    // A read buffer of 0 or one with nothing attached leaves the source null, which the test below
    // treats as no colour copy and not as an error.
    gles_framebuffer_attachment* source =
        read->read_buffer != 0 && Populated(read, read->read_buffer)
            ? gles_framebuffer_attachment_by_bit(read, read->read_buffer)
            : nullptr;
    const uint32_t targets = draw->draw_buffer_mask & draw->attached_mask & GLES_ATTACHMENT_ALL_COLOURS;
    if (source == nullptr || targets == 0) {
        *mask &= ~GL_COLOR_BUFFER_BIT;
        return true;
    }
    const gles_format source_format = gles_framebuffer_attachment_format(source);
    const uint32_t source_class = FoldedClass(source_format);
    // This follows the test for missing source or targets, so a linear blit that has no colour to
    // copy does not fail here. It depends on the source alone and is therefore done once, outside
    // the loop.
    if (source_class != 1 && linear) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LINEAR_FILTER_INTEGER);
        return false;
    }
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if ((targets & GLES_ATTACHMENT_COLOUR(i)) == 0) {
            continue;
        }
        const gles_framebuffer_attachment* target = &draw->color[i];
        if (SameImage(read, source, draw, target)) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SAME_READ_DRAW_BUFFER);
            return false;
        }
        const gles_format target_format = gles_framebuffer_attachment_format(target);
        // A multisampled source needs the same pixel format on both sides, swizzle aside. A
        // single-sampled one may change format as long as neither side is a custom YUV format and
        // the folded classes agree.
        if (read->samples != 0) {
            if (cobj_format_equal_ignoring_swizzle(gles_format_to_pixel_format(&source_format),
                                                   gles_format_to_pixel_format(&target_format)) == 0) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RESOLVE_FORMATS_DIFFER);
                return false;
            }
        } else {
            if (CustomYuv(source_format) || CustomYuv(target_format)) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_BUFFER);
                return false;
            }
            if (source_class != FoldedClass(target_format)) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_COLOR_INTEGER_TYPES_DIFFER);
                return false;
            }
        }
    }
    return true;
}

// Depth or stencil: dropped when either side lacks the point.
bool ValidatePlane(gles_context* context, gles_framebuffer* read, gles_framebuffer* draw, uint32_t bit,
                   uint32_t mask_bit, gles_message_id formats_differ, uint32_t* mask)
{
    if ((*mask & mask_bit) == 0) {
        return true;
    }
    // Clearing the bit here lets the final test in gles_blit_framebuffer see an empty mask and
    // return quietly when nothing else was asked for.
    if (!Populated(read, bit) || !Populated(draw, bit)) {
        *mask &= ~mask_bit;
        return true;
    }
    const gles_framebuffer_attachment* source = gles_framebuffer_attachment_by_bit(read, bit);
    const gles_framebuffer_attachment* target = gles_framebuffer_attachment_by_bit(draw, bit);
    if (SameImage(read, source, draw, target)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SAME_READ_DRAW_BUFFER);
        return false;
    }
    const gles_format a = gles_framebuffer_attachment_format(source);
    const gles_format b = gles_framebuffer_attachment_format(target);
    // Depth and stencil get no conversion between formats: the entries must be equal for
    // single-sampled sources as well, unlike colour.
    if (gles_format_entry_equal(&a, &b) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, formats_differ);
        return false;
    }
    return true;
}

// Round to nearest, ties to even, whatever the thread's rounding mode.
class NearestRounding {
public:
    // The rounding mode belongs to the thread and so to the application. It is touched only when
    // it differs, and the destructor puts it back on every way out of the scope.
    NearestRounding() : saved_(fegetround())
    {
        if (saved_ != FE_TONEAREST) {
            fesetround(FE_TONEAREST);
        }
    }
    // A copy would restore the mode a second time when it is destroyed, possibly in the middle of
    // the original's scope.
    NearestRounding(const NearestRounding&) = delete;
    NearestRounding& operator=(const NearestRounding&) = delete;
    ~NearestRounding()
    {
        if (saved_ != FE_TONEAREST) {
            fesetround(saved_);
        }
    }
    // nearbyintf follows the current rounding mode, so the result is ties-to-even only while a
    // NearestRounding object is alive: 2.5 gives 2 and 3.5 gives 4.
    static int32_t Round(float value) { return static_cast<int32_t>(nearbyintf(value)); }

private:
    int saved_;
};

template <typename T>
void Swap(T& a, T& b)
{
    const T t = a;
    a = b;
    b = t;
}

bool Intersect(int32_t* r, const int32_t* with)
{
    r[0] = r[0] > with[0] ? r[0] : with[0];
    r[1] = r[1] > with[1] ? r[1] : with[1];
    r[2] = r[2] < with[2] ? r[2] : with[2];
    r[3] = r[3] < with[3] ? r[3] : with[3];
    return r[0] < r[2] && r[1] < r[3];
}

// The read-side transform of a corner by the read surface's orientation
// and flip.
void ReadCorner(float* x, float* y, uint32_t orientation, int flip, float W, float H)
{
    // Both inputs are copied first because the cases write x before they compute y from the old
    // values.
    const float cx = *x;
    const float cy = *y;
    // W and H are the surface's own size, so for orientations 1 and 3 the incoming y runs along W
    // and x along H. With H = 100, orientation 0 and a flip, y = 10 becomes 90. In orientation 2
    // the flip cancels the vertical turn, so y stays as it is.
    switch (orientation) {
    case 1:
        *x = W - cy;
        *y = flip != 0 ? H - cx : cx;
        break;
    case 2:
        *x = W - cx;
        *y = flip != 0 ? cy : H - cy;
        break;
    case 3:
        *x = cy;
        *y = flip != 0 ? cx : H - cx;
        break;
    default:
        *x = cx;
        *y = flip != 0 ? H - cy : cy;
        break;
    }
}

}  // namespace

// Gives the area that all the named attachments cover, in the application's orientation.
// Attachments of 64x32 and 48x48 give 48x32, or 32x48 when the orientation is 1 or 3. The blit
// masks the bits with attached_mask first, so only populated points are looked up.
void gles_framebuffer_bounds(const gles_framebuffer* fb, uint32_t bits, int32_t* out)
{
    // With no bits set these values survive the loop, and the resulting bounds then limit nothing.
    int32_t w = INT32_MAX;
    int32_t h = INT32_MAX;
    for (uint32_t bit = 1; bit <= GLES_ATTACHMENT_COLOUR(GLES_FRAMEBUFFER_COLOURS - 1); bit <<= 1) {
        if ((bits & bit) == 0) {
            continue;
        }
        const gles_framebuffer_attachment* attachment =
            gles_framebuffer_attachment_by_bit(const_cast<gles_framebuffer*>(fb), bit);
        int32_t aw = 0;
        int32_t ah = 0;
        gles_framebuffer_attachment_size(fb, attachment, &aw, &ah);
        w = aw < w ? aw : w;
        h = ah < h ? ah : h;
    }
    // Attachment sizes are in surface axes, while the caller's rectangles are in the
    // application's; a quarter turn exchanges the two.
    if (fb->orientation == 1 || fb->orientation == 3) {
        Swap(w, h);
    }
    out[0] = 0;
    out[1] = 0;
    out[2] = w;
    out[3] = h;
}

// Returns 0 when scissor or draw bounds leave nothing to draw, which is not an error, and then
// leaves the output unwritten. Otherwise it fills in the destination as edges in draw surface
// coordinates, four unrounded source corners in read surface coordinates, and the integer source
// region around them. The source must have a width and height other than zero, because its span is
// a divisor.
int gles_blit_geometry_compute(gles_context* context, const gles_blit_rectangles* rectangles, uint32_t read_bits,
                               uint32_t draw_bits, gles_blit_geometry* out)
{
    gles_framebuffer* read = Block(context).read_framebuffer;
    gles_framebuffer* draw = Block(context).draw_framebuffer;
    int32_t read_bounds[4];
    gles_framebuffer_bounds(read, read_bits, read_bounds);
    int32_t src[4] = {rectangles->source[0], rectangles->source[1], rectangles->source[2], rectangles->source[3]};
    int32_t dst[4] = {rectangles->destination[0], rectangles->destination[1], rectangles->destination[2],
                      rectangles->destination[3]};
    for (int axis = 0; axis < 2; ++axis) {
        // The source is put in ascending order and the destination ends move with it, so any
        // mirroring now sits in the destination: source 10..0 to 0..20 becomes 0..10 to 20..0.
        if (src[axis] > src[axis + 2]) {
            Swap(src[axis], src[axis + 2]);
            Swap(dst[axis], dst[axis + 2]);
        }
    }
    // The whole geometry, the unrounded source coordinates too, is worked
    // out in round-to-nearest: an application's rounding mode changes
    // neither the rectangles nor the corners.
    const NearestRounding nearest;
    int32_t region[4];
    {
        for (int axis = 0; axis < 2; ++axis) {
            const float s0 = static_cast<float>(src[axis]);
            const float span = static_cast<float>(src[axis + 2]) - s0;
            const float d0 = static_cast<float>(dst[axis]);
            const float dspan = static_cast<float>(dst[axis + 2]) - d0;
            // The part of the source inside the read bounds is carried over to the destination by
            // its fraction of the span. For source 0..100, destination 0..200 and a read width of
            // 50, high is 50 and b = 0 + 50 / 100 * 200 = 100, so the region is 0..100.
            const int32_t low = src[axis] > read_bounds[axis] ? src[axis] : read_bounds[axis];
            const int32_t high = src[axis + 2] < read_bounds[axis + 2] ? src[axis + 2] : read_bounds[axis + 2];
            const int32_t a = NearestRounding::Round(d0 + (static_cast<float>(low) - s0) / span * dspan);
            const int32_t b = NearestRounding::Round(d0 + (static_cast<float>(high) - s0) / span * dspan);
            // A mirrored axis has a negative dspan, which makes a larger than b; the intersections
            // below need ascending edges.
            region[axis] = a < b ? a : b;
            region[axis + 2] = a < b ? b : a;
        }
    }
    const gles_state& s = context->state;
    // The scissor and the draw bounds are applied in the application's coordinates, before
    // anything is turned into surface coordinates.
    if ((s.enable_bits & GLES_BIT_SCISSOR_TEST) != 0 && !Intersect(region, s.scissor)) {
        return 0;
    }
    int32_t draw_bounds[4];
    gles_framebuffer_bounds(draw, draw_bits, draw_bounds);
    if (!Intersect(region, draw_bounds)) {
        return 0;
    }

    // Back to the source: the caller's rectangles again, the destination in
    // ascending order, each inward move of a destination edge moving the
    // paired source edge by the same fraction.
    float sf[4] = {static_cast<float>(rectangles->source[0]), static_cast<float>(rectangles->source[1]),
                   static_cast<float>(rectangles->source[2]), static_cast<float>(rectangles->source[3])};
    float df[4] = {static_cast<float>(rectangles->destination[0]), static_cast<float>(rectangles->destination[1]),
                   static_cast<float>(rectangles->destination[2]), static_cast<float>(rectangles->destination[3])};
    for (int axis = 0; axis < 2; ++axis) {
        // This time the destination is ordered and the source follows, so a mirrored axis shows up
        // as a negative sspan and the corners come out reversed.
        if (df[axis] > df[axis + 2]) {
            Swap(df[axis], df[axis + 2]);
            Swap(sf[axis], sf[axis + 2]);
        }
        // Both spans are taken before either edge moves; otherwise the second adjustment would
        // scale by a source that has already been cut.
        const float dspan = df[axis + 2] - df[axis];
        const float sspan = sf[axis + 2] - sf[axis];
        const float low = static_cast<float>(region[axis]);
        const float high = static_cast<float>(region[axis + 2]);
        const float s0 = sf[axis];
        // Source 0..100 onto destination 0..200, cut to 50..150, gives 0 + 50 / 200 * 100 = 25
        // here and 100 - 50 / 200 * 100 = 75 below. The results stay fractional, so clipping does
        // not change the scale of the picture.
        if (low > df[axis]) {
            sf[axis] = s0 + (low - df[axis]) / dspan * sspan;
        }
        if (high < df[axis + 2]) {
            sf[axis + 2] = sf[axis + 2] - (df[axis + 2] - high) / dspan * sspan;
        }
    }
    // The order is the one kCornerOrder indexes: (x0, y0), (x0, y1), (x1, y0), (x1, y1).
    const float corners[8] = {sf[0], sf[1], sf[0], sf[3], sf[2], sf[1], sf[2], sf[3]};

    // gles_framebuffer_rect_to_surface works on origin and size, so the edges are converted for
    // the call and back again afterwards.
    int32_t destination[4] = {region[0], region[1], region[2] - region[0], region[3] - region[1]};
    gles_framebuffer_rect_to_surface(context, 0, destination);
    out->destination[0] = destination[0];
    out->destination[1] = destination[1];
    out->destination[2] = destination[0] + destination[2];
    out->destination[3] = destination[1] + destination[3];
    // An orientation outside 0 to 3 is treated as 0, which keeps the table index in range.
    const uint32_t orientation = draw->orientation < 4 ? draw->orientation : 0;
    const uint32_t flip = draw->y_flip != 0 ? 1 : 0;
    const float read_w = static_cast<float>(read->width);
    const float read_h = static_cast<float>(read->height);
    for (uint32_t i = 0; i < 4; ++i) {
        // The destination is already in surface coordinates, so the draw side's rotation is made
        // up for by choosing which source corner goes with each of its corners. With orientation 0
        // and a flip, i = 0 picks corner 1, (x0, y1), and i = 1 picks corner 0, which turns the
        // picture over vertically.
        const uint32_t from = kCornerOrder[orientation][i ^ flip];
        float x = corners[2 * from];
        float y = corners[2 * from + 1];
        ReadCorner(&x, &y, read->orientation, read->y_flip, read_w, read_h);
        out->corners[2 * i] = x;
        out->corners[2 * i + 1] = y;
    }

    // The integer source region: the ordered source inside the read bounds,
    // in the read surface's coordinates, cut to the span of the corners.
    int32_t ordered[4] = {rectangles->source[0], rectangles->source[1], rectangles->source[2],
                          rectangles->source[3]};
    for (int axis = 0; axis < 2; ++axis) {
        if (ordered[axis] > ordered[axis + 2]) {
            Swap(ordered[axis], ordered[axis + 2]);
        }
    }
    Intersect(ordered, read_bounds);
    int32_t source[4] = {ordered[0], ordered[1], ordered[2] - ordered[0], ordered[3] - ordered[1]};
    gles_framebuffer_rect_to_surface(context, 1, source);
    const int32_t transformed[4] = {source[0], source[1], source[0] + source[2], source[1] + source[3]};
    for (int axis = 0; axis < 2; ++axis) {
        // Entries 0 and 3 are diagonal opposites in every row of kCornerOrder, flipped or not, so
        // these two alone give the full span on both axes.
        const float a = out->corners[axis];
        const float b = out->corners[6 + axis];
        // Rounding goes outwards so that partly covered texels are included: corners at 25.5 and
        // 75.25 give 25..76. The intersection below then takes back whatever lies outside the
        // readable source.
        out->source[axis] = static_cast<int32_t>(floorf(a < b ? a : b));
        out->source[axis + 2] = static_cast<int32_t>(ceilf(a < b ? b : a));
    }
    Intersect(out->source, transformed);
    return 1;
}

namespace {

// Remembers what UnbindSmallAttachments took off one framebuffer so that RebindAttachments can put
// it back. The arrays have room for depth, stencil and every colour attachment.
struct SavedAttachments {
    uint32_t count = 0;
    // Set once UnbindSmallAttachments has called its flush; RebindAttachments then does not flush
    // again.
    bool flushed = false;
    gles_framebuffer_attachment* attachment[2 + GLES_FRAMEBUFFER_COLOURS] = {};
    // The keep state each attachment had before it was unbound, handed back when its views are
    // bound again.
    uint32_t resolve_flag[2 + GLES_FRAMEBUFFER_COLOURS] = {};
};

void RebindAttachments(gles_context* context, gles_framebuffer* fb, SavedAttachments* saved)
{
    if (!saved->flushed) {
        const int status = gles_framebuffer_flush(fb, 0);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return;
        }
    }
    for (uint32_t i = 0; i < saved->count; ++i) {
        const uint32_t flags = saved->resolve_flag[i];
        const int status = gles_framebuffer_attachment_bind_views(fb, saved->attachment[i], flags, flags);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return;
        }
    }
    // Cleared only after every attachment is bound again, so a further call has nothing left to
    // bind.
    saved->count = 0;
}

// Unbinds the attachments outside the copy that would shrink the render
// area below the region; false after recording an error.
bool UnbindSmallAttachments(gles_context* context, gles_framebuffer* fb, uint32_t taking_part, const int32_t* region,
                            SavedAttachments* saved, bool* unbound)
{
    *unbound = false;
    // The candidates are gathered before anything changes, so a framebuffer without small
    // attachments is neither flushed nor altered.
    gles_framebuffer_attachment* collected[2 + GLES_FRAMEBUFFER_COLOURS];
    uint32_t count = 0;
    for (uint32_t bit = GLES_ATTACHMENT_COLOUR(GLES_FRAMEBUFFER_COLOURS - 1); bit != 0; bit >>= 1) {
        if (!Populated(fb, bit) || (taking_part & bit) != 0) {
            continue;
        }
        gles_framebuffer_attachment* attachment = gles_framebuffer_attachment_by_bit(fb, bit);
        int32_t w = 0;
        int32_t h = 0;
        gles_framebuffer_attachment_size(fb, attachment, &w, &h);
        // The region holds edges, so the right and bottom edges are compared, not the width and
        // height. For a region of 10, 10, 100, 80 a 64x64 attachment is taken off and a 128x128
        // one stays.
        if (w < region[2] || h < region[3]) {
            collected[count++] = attachment;
        }
    }
    if (count == 0) {
        return true;
    }
    // The flush comes before the first unbind, so that work recorded so far goes out with the full
    // set of targets.
    int status = gles_framebuffer_flush(fb, 0);
    saved->flushed = true;
    for (uint32_t i = 0; status == 0 && i < count; ++i) {
        gles_framebuffer_attachment* attachment = collected[i];
        saved->attachment[saved->count] = attachment;
        // The keep state has to be read while the target is still set; the next call replaces it
        // with null.
        saved->resolve_flag[saved->count] = static_cast<uint32_t>(cframe_attachment_keep_state(
            fb->frame_manager, static_cast<uint32_t>(attachment->point), static_cast<uint32_t>(attachment->color_index)));
        status = cframe_set_render_target(fb->frame_manager, static_cast<uint32_t>(attachment->point),
                                          static_cast<uint32_t>(attachment->color_index), nullptr, 0, 0);
        // The entry counts only once the unbind has succeeded, so the rollback below binds exactly
        // the attachments that were really taken off.
        if (status == 0) {
            ++saved->count;
        }
    }
    if (status != 0) {
        gles_set_internal_error(context, status);
        RebindAttachments(context, fb, saved);
        return false;
    }
    *unbound = true;
    return true;
}

// Carries the state of one blit through the copy helpers. The geometry is computed once and shared
// by colour, depth and stencil; only read_depth_kind changes later, in CopyDepthAndStencil.
struct CopyJob {
    gles_context* context;
    gles_framebuffer* draw;
    gles_framebuffer* read;
    gles_blit_geometry geometry;
    uint32_t nearest;
    // Non-zero when the source must first be resolved into a temporary surface, which changes the
    // layer, the tracker and the corner offsets in CopyKind.
    uint32_t resolving;
    uint32_t read_depth_kind;  // the read frame manager's, during the copy
};

// Draws the draw framebuffer's own depth target over the whole of one
// destination, so that a stencil copy in switched mode keeps the depth it
// writes alongside.
int DepthUnderStencil(CopyJob* job, const gles_framebuffer_attachment* target)
{
    cframe_manager* draw_manager = job->draw->frame_manager;
    cobj_surface_instance* depth = nullptr;
    cdeps_tracker* tracker = nullptr;
    int status = gles_read_target_open(job->context, draw_manager, GLES_POINT_DEPTH, 0, &depth, &tracker);
    if (status != 0) {
        return status;
    }
    const float w = static_cast<float>(job->draw->width);
    const float h = static_cast<float>(job->draw->height);
    // The corners match the rectangle's edges one to one, so each depth value lands back on its
    // own pixel.
    const float corners[8] = {0.0f, 0.0f, 0.0f, h, w, 0.0f, w, h};
    const cframe_rect whole = {0, 0, static_cast<uint32_t>(job->draw->width),
                               static_cast<uint32_t>(job->draw->height)};
    cframe_manager_mark_draw(draw_manager);
    status = cframe_add_pass(draw_manager, depth, static_cast<uint32_t>(target->point), 0,
                             static_cast<uint32_t>(target->color_index), 0, tracker, &whole, corners, 8,
                             job->nearest != 0 ? 0 : kLinearPass);
    // Reached whether or not the pass was added, so the reference from the open is dropped in both
    // cases.
    cobj_surface_instance_release(depth);
    return status;
}

// Copies the read attachment of the bit into each destination bit's
// attachment; false after recording an error.
bool CopyKind(CopyJob* job, uint32_t source_bit, uint32_t destination_bits)
{
    // The source is either opened in place or resolved into a temporary surface. After that the
    // two cases share one loop, and a single source instance feeds every destination attachment.
    gles_context* context = job->context;
    gles_framebuffer_attachment* source = gles_framebuffer_attachment_by_bit(job->read, source_bit);
    if (source == nullptr) {
        return false;
    }
    cframe_manager* read_manager = job->read->frame_manager;
    const uint32_t kind = static_cast<uint32_t>(source->point);
    const uint32_t index = static_cast<uint32_t>(source->color_index);
    const gles_blit_geometry& g = job->geometry;
    cobj_surface_instance* instance = nullptr;
    cdeps_tracker* tracker = nullptr;
    cdeps_tracker local;
    bool local_ready = false;
    // An attachment read in place uses its own slice; the resolved copy is read at layer 0, so the
    // value is replaced in that branch.
    uint32_t layer = static_cast<uint32_t>(source->zoffset);
    int status = 0;
    if (job->resolving == 0) {
        // A window's or pbuffer's buffer is opened over its memory.
        status = gles_read_target_open(context, read_manager, kind, index, &instance, &tracker);
    } else {
        layer = 0;
        status = cdeps_tracker_init(&local, context->driver_context);
        // Records that the local tracker was set up, so the cleanup does not terminate one whose
        // initialisation failed.
        local_ready = status == 0;
        if (status == 0) {
            // This region takes origin and size, unlike the cframe_rect further down, which is
            // filled with two corners.
            const cframe_copy_region region = {
                static_cast<uint32_t>(g.source[0]), static_cast<uint32_t>(g.source[1]),
                static_cast<uint32_t>(g.source[2] - g.source[0]), static_cast<uint32_t>(g.source[3] - g.source[1])};
            cmar_event* event = nullptr;
            // A protected texture's contents stay in protected memory.
            const int protected_copy =
                source->type == GLES_ATTACH_TEXTURE &&
                        (static_cast<const gles_texture*>(source->object)->flags & GLES_TEXTURE_FLAG_PROTECTED) != 0
                    ? 1
                    : 0;
            instance = cframe_copy_region_pass(read_manager, &region, kind, index, 0, 0, protected_copy, 1, &event);
            status = instance == nullptr ? GLES_STATUS_NO_MEMORY : 0;
            if (event != nullptr) {
                if (status == 0) {
                    // The resolve's event becomes a writer on the local tracker, which the passes
                    // below receive, so that they depend on the resolve having finished.
                    status = cdeps_add_writer(&local, event, nullptr, kCopyWriterKind);
                }
                // The event is released even when the resolve or the registration failed, since
                // this function holds it.
                cmar_event_release(event);
            }
            tracker = &local;
        }
    }
    if (status == 0) {
        // The resolved copy starts at the region's offset in its granule.
        float corners[8];
        // Even entries are x and odd ones y, hence i % 2. A source region starting at x = 70
        // shifts by 70 - 70 % 32 = 64, so a corner at 70 becomes 6 in the temporary surface.
        for (uint32_t i = 0; i < 8; ++i) {
            const float shift = job->resolving != 0 ? static_cast<float>(g.source[i % 2] -
                                                                         g.source[i % 2] % kResolveGranule)
                                                    : 0.0f;
            corners[i] = g.corners[i] - shift;
        }
        const cframe_rect rect = {static_cast<uint32_t>(g.destination[0]), static_cast<uint32_t>(g.destination[1]),
                                  static_cast<uint32_t>(g.destination[2]), static_cast<uint32_t>(g.destination[3])};
        cframe_manager* draw_manager = job->draw->frame_manager;
        for (uint32_t bit = GLES_ATTACHMENT_COLOUR(GLES_FRAMEBUFFER_COLOURS - 1); status == 0 && bit != 0;
             bit >>= 1) {
            if ((destination_bits & bit) == 0) {
                continue;
            }
            const gles_framebuffer_attachment* target = gles_framebuffer_attachment_by_bit(job->draw, bit);
            // A stencil copy gets this far in switched mode only when no depth was copied. The
            // draw side's own depth is laid down first so that the stencil pass does not replace
            // it with the source's.
            if (source_bit == GLES_ATTACHMENT_STENCIL && job->read_depth_kind == kDepthKindSwitched) {
                status = DepthUnderStencil(job, target);
                if (status != 0) {
                    break;
                }
            }
            cframe_manager_mark_draw(draw_manager);
            status = cframe_add_pass(draw_manager, instance, static_cast<uint32_t>(target->point), layer,
                                     static_cast<uint32_t>(target->color_index), 0, tracker, &rect, corners, 8,
                                     job->nearest != 0 ? 0 : kLinearPass);
        }
    }
    // The instance and the tracker are needed until the last destination's pass is added, so both
    // are let go only after the loop, on failure too.
    if (instance != nullptr) {
        cobj_surface_instance_release(instance);
    }
    if (local_ready) {
        cdeps_tracker_term(&local);
    }
    if (status != 0) {
        gles_set_internal_error(context, status);
        return false;
    }
    return true;
}

// Depth, then stencil.  A stencil copy from a combined depth-stencil
// target switches both frame managers to copying depth and stencil at
// once; the depth copy then carries the stencil.  Whatever happens, both
// managers get back the kind codes they had.
void CopyDepthAndStencil(CopyJob* job, uint32_t read_bits, uint32_t draw_bits)
{
    const bool depth = (read_bits & GLES_ATTACHMENT_DEPTH) != 0;
    const bool stencil = (read_bits & GLES_ATTACHMENT_STENCIL) != 0;
    cframe_manager* read_manager = job->read->frame_manager;
    cframe_manager* draw_manager = job->draw->frame_manager;
    gles_frame_target_state read_state;
    gles_frame_target_state draw_state;
    // Both states are read before any switch, because they are what gets restored at the end; the
    // two managers may have had different kinds.
    gles_frame_target_state_read(read_manager, &read_state);
    gles_frame_target_state_read(draw_manager, &draw_state);
    job->read_depth_kind = read_state.depth_kind;
    bool switched = false;
    if (stencil && read_state.depth_entries > 0 && read_state.flag_word == 0 &&
        read_state.depth_kind == kDepthKindCombined) {
        gles_frame_target_set_depth_kind(read_manager, kDepthKindSwitched);
        gles_frame_target_set_depth_kind(draw_manager, kDepthKindSwitched);
        switched = true;
        // CopyKind looks at this field to decide whether a stencil pass needs depth drawn under
        // it.
        job->read_depth_kind = kDepthKindSwitched;
    }
    bool depth_copied = false;
    bool ok = true;
    if (depth) {
        ok = CopyKind(job, GLES_ATTACHMENT_DEPTH, draw_bits & GLES_ATTACHMENT_DEPTH);
        depth_copied = ok;
    }
    // In switched mode a request for depth and stencil is one CopyKind call, as the depth copy has
    // brought the stencil along. A request for stencil alone still comes through here. A failed
    // depth copy skips the stencil.
    if (ok && stencil && !(depth_copied && job->read_depth_kind == kDepthKindSwitched)) {
        CopyKind(job, GLES_ATTACHMENT_STENCIL, draw_bits & GLES_ATTACHMENT_STENCIL);
    }
    // There must be no early return between the switch above and this point, or the managers would
    // keep the switched kind for later drawing.
    if (switched) {
        gles_frame_target_set_depth_kind(read_manager, read_state.depth_kind);
        gles_frame_target_set_depth_kind(draw_manager, draw_state.depth_kind);
    }
}

}  // namespace

// Carries out a blit that has already been validated: it prepares both framebuffers, computes the
// geometry, takes off attachments that are too small, adds the passes and binds the attachments
// again. It checks no formats or sample counts itself, and nearest is the inverse of the linear
// flag.
void gles_blit_framebuffer_copy(gles_context* context, uint32_t mask, uint32_t nearest,
                                const gles_blit_rectangles* rectangles)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* read = block.read_framebuffer;
    gles_framebuffer* draw = block.draw_framebuffer;
    if (read == nullptr || draw == nullptr || read->frame_manager == nullptr || draw->frame_manager == nullptr) {
        return;
    }
    if (gles_read_framebuffer_prepare(context, rectangles->destination) == 0 ||
        gles_draw_framebuffer_prepare(context) == 0) {
        return;
    }
    const bool colour = (mask & GL_COLOR_BUFFER_BIT) != 0;
    // The literals 1 and 2 have to agree with GLES_ATTACHMENT_DEPTH and GLES_ATTACHMENT_STENCIL,
    // which CopyDepthAndStencil tests in these same words.
    uint32_t read_bits = (colour ? read->read_buffer : 0) | ((mask & GL_DEPTH_BUFFER_BIT) != 0 ? 1u : 0u) |
                         ((mask & GL_STENCIL_BUFFER_BIT) != 0 ? 2u : 0u);
    // Masking by what is attached matters for the geometry too, since the bounds look up an
    // attachment for each bit that is set.
    read_bits &= read->attached_mask;
    uint32_t draw_bits = (colour ? draw->draw_buffer_mask : 0) | ((mask & GL_DEPTH_BUFFER_BIT) != 0 ? 1u : 0u) |
                         ((mask & GL_STENCIL_BUFFER_BIT) != 0 ? 2u : 0u);
    draw_bits &= draw->attached_mask;

    CopyJob job{context, draw, read, {}, nearest, read->samples != 0 && read->view_count == 0 ? 1u : 0u, 0};
    if (gles_blit_geometry_compute(context, rectangles, read_bits, draw_bits, &job.geometry) == 0) {
        return;
    }
    SavedAttachments read_saved;
    SavedAttachments draw_saved;
    // The resolve runs on the read framebuffer's own frame manager, so its small attachments would
    // limit the region as well. Without a resolve the read framebuffer's attachments are left
    // alone.
    if (job.resolving != 0) {
        bool unbound = false;
        if (!UnbindSmallAttachments(context, read, read_bits, job.geometry.source, &read_saved, &unbound)) {
            return;
        }
        // When something was unbound, UnbindSmallAttachments has already flushed; this covers the
        // other case, so the read framebuffer is flushed before the resolve either way.
        if (!unbound) {
            const int status = gles_framebuffer_flush(read, 0);
            if (status != 0) {
                gles_set_internal_error(context, status);
                return;
            }
        }
    }
    bool draw_unbound = false;
    // A failure here skips the copies but falls through to the end, because the read framebuffer
    // may still have attachments to bind again.
    if (UnbindSmallAttachments(context, draw, draw_bits, job.geometry.destination, &draw_saved, &draw_unbound)) {
        const int32_t* d = job.geometry.destination;
        cframe_manager* manager = draw->frame_manager;
        // When the destination covers the whole render area, the old contents of the written
        // attachments are not needed and can be invalidated. If scissor or clipping leaves even
        // one column out, the old pixels there must survive, so nothing is invalidated.
        // Attachments outside draw_bits are left as they are.
        if (d[0] == 0 && d[1] == 0 && d[2] == static_cast<int32_t>(cframe_manager_get_width(manager)) &&
            d[3] == static_cast<int32_t>(cframe_manager_get_height(manager))) {
            for (uint32_t bit = GLES_ATTACHMENT_COLOUR(GLES_FRAMEBUFFER_COLOURS - 1); bit != 0; bit >>= 1) {
                if ((draw_bits & bit) != 0) {
                    const gles_framebuffer_attachment* target = gles_framebuffer_attachment_by_bit(draw, bit);
                    cframe_invalidate_attachment_layer(manager, static_cast<uint32_t>(target->point),
                                                       static_cast<uint32_t>(target->color_index), 0);
                }
            }
        }
        bool ok = true;
        if (colour && (read_bits & read->read_buffer) != 0) {
            ok = CopyKind(&job, read->read_buffer, draw_bits & draw->draw_buffer_mask);
        }
        // A colour copy that failed has recorded its error and stops the depth and stencil copies,
        // but the attachments below are still bound again.
        if (ok) {
            CopyDepthAndStencil(&job, read_bits, draw_bits);
        }
        if (draw_unbound) {
            RebindAttachments(context, draw, &draw_saved);
        }
    }
    if (read_saved.count != 0) {
        RebindAttachments(context, read, &read_saved);
    }
}

// The order of the checks decides which error is recorded when several apply. Empty rectangles and
// an empty mask return only after all of them, so an invalid call is reported even when it would
// copy nothing.
void gles_blit_framebuffer(gles_context* context, int32_t srcX0, int32_t srcY0, int32_t srcX1, int32_t srcY1,
                           int32_t dstX0, int32_t dstY0, int32_t dstX1, int32_t dstY1, uint32_t mask, uint32_t filter)
{
    if ((mask & ~kBufferBits) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_CLEAR_MASK_BITS);
        return;
    }
    if (filter != GL_NEAREST && filter != GL_LINEAR) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_FILTER);
        return;
    }
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* read = block.read_framebuffer;
    gles_framebuffer* draw = block.draw_framebuffer;
    // Completeness is settled before any attachment's format or image is compared.
    if (gles_framebuffer_validate(read, 0) != GL_FRAMEBUFFER_COMPLETE ||
        gles_framebuffer_validate(draw, 1) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return;
    }
    const bool linear = filter == GL_LINEAR;
    // This uses the mask as the caller gave it, so a linear filter with a depth or stencil bit is
    // an error even if neither framebuffer has such an attachment.
    if (linear && (mask & (GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT)) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LINEAR_FILTER_DEPTH_STENCIL);
        return;
    }
    if ((mask & GL_COLOR_BUFFER_BIT) != 0 && !ValidateColour(context, read, draw, linear, &mask)) {
        return;
    }
    // Stencil is looked at only if depth passed, so at most one error is recorded. Each call may
    // clear its own bit in the mask.
    if (!ValidatePlane(context, read, draw, GLES_ATTACHMENT_DEPTH, GL_DEPTH_BUFFER_BIT,
                       GLES_MESSAGE_DEPTH_FORMATS_DIFFER, &mask) ||
        !ValidatePlane(context, read, draw, GLES_ATTACHMENT_STENCIL, GL_STENCIL_BUFFER_BIT,
                       GLES_MESSAGE_STENCIL_FORMATS_DIFFER, &mask)) {
        return;
    }
    // A resolve can neither move, scale nor mirror: source 0..64 onto destination 8..72 fails
    // although the sizes match.
    if (read->samples != 0 &&
        (srcX0 != dstX0 || srcY0 != dstY0 || srcX1 != dstX1 || srcY1 != dstY1)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RESOLVE_RECTANGLES_DIFFER);
        return;
    }
    if (read->view_count > 1) {
        gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_MULTIVIEW_READ);
        return;
    }
    if (draw->samples != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DRAW_FRAMEBUFFER_MULTISAMPLED);
        return;
    }
    // The mask may have become 0 through the checks above. Stopping on zero widths and heights
    // also keeps the geometry from dividing by a zero source span.
    if (mask == 0 || dstX0 == dstX1 || dstY0 == dstY1 || srcX0 == srcX1 || srcY0 == srcY1) {
        return;
    }
    // Placed after the last early return, so a rejected or empty blit does not trigger the flush.
    gles_draw_flush_deferred_cb(context);
    const gles_blit_rectangles rectangles = {{srcX0, srcY0, srcX1, srcY1}, {dstX0, dstY0, dstX1, dstY1}};
    gles_blit_framebuffer_copy(context, mask, linear ? 0 : 1, &rectangles);
}
