// Framebuffer state queries, invalidation, and the orientation and damage
// region of window surfaces.
#include <assert.h>
#include <stdlib.h>

#include <GLES3/gl32.h>

#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"

namespace {

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

// Checks one side of a framebuffer, with draw 1 for the draw side and 0 for the read side, and
// records INVALID_FRAMEBUFFER_OPERATION when it is not complete. Callers that must stay silent,
// such as gles_framebuffer_get_samples, call gles_framebuffer_validate directly instead.
bool Complete(gles_context* context, gles_framebuffer* fb, int draw)
{
    if (gles_framebuffer_validate(fb, draw) == GL_FRAMEBUFFER_COMPLETE) {
        return true;
    }
    gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    return false;
}

bool IsTableRow(const gles_format& format)
{
    // A format's row may lie past the end of gles_format_table, and such a format has no table
    // entry. Test this before any index into the table.
    return format.row < GLES_FORMAT_ROWS;
}

uint32_t RowFlags(const gles_format& format)
{
    // A result of 0 can mean either that the row has no flags or that the format is outside the
    // table. Callers that treat those cases differently must also ask IsTableRow.
    return IsTableRow(format) ? gles_format_table[format.row].flags : 0;
}

uint32_t RowInternalFormat(const gles_format& format)
{
    return IsTableRow(format) ? gles_format_table[format.row].internalformat : 0;
}

bool Populated(const gles_framebuffer* fb, uint32_t bit)
{
    // With a bit of 0 this is false, so a framebuffer without a read buffer counts as having an
    // empty point.
    return (fb->attached_mask & bit) != 0;
}

// The read attachment behind the implementation read format and type:
// false after recording the error of an incomplete framebuffer or one
// without a read buffer; a null attachment when the read buffer names an
// empty point.
bool ReadAttachment(gles_context* context, const gles_framebuffer_attachment** out)
{
    // The out pointer is written only on the path that returns true, so callers must check the
    // result before reading it.
    gles_framebuffer* fb = Block(context).read_framebuffer;
    if (!Complete(context, fb, 0)) {
        return false;
    }
    if (fb->read_buffer == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return false;
    }
    const gles_framebuffer_attachment* attachment = gles_framebuffer_attachment_by_bit(fb, fb->read_buffer);
    *out = attachment != nullptr && Populated(fb, fb->read_buffer) ? attachment : nullptr;
    return true;
}

}  // namespace

// Channels 0 to 3 are red, green, blue and alpha. Returns 0 with an error recorded and leaves out
// untouched when the draw framebuffer is incomplete. Otherwise it returns 1, and an empty first
// colour point gives 0 bits. Only colour attachment 0 is looked at, whatever the draw buffers are.
int gles_get_color_bits(gles_context* context, uint32_t channel, uint32_t* out)
{
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    if (!Complete(context, fb, 1)) {
        return 0;
    }
    const gles_format& format = fb->color[0].format;
    uint32_t bits = 0;
    if (Populated(fb, GLES_ATTACHMENT_COLOUR(0))) {
        const uint32_t needed = channel == 3 ? GLES_FORMAT_HAS_ALPHA : GLES_FORMAT_COLOUR;
        // The flag test stops a table format from reporting bits for a channel it lacks, such as
        // alpha on a format without GLES_FORMAT_HAS_ALPHA. A format outside the table has no flags
        // to consult, so its pixel format alone decides.
        if (!IsTableRow(format) || (RowFlags(format) & needed) != 0) {
            bits = gles_format_component_size(gles_format_to_pixel_format(&format), channel) & 0xFF;
        }
    }
    *out = bits;
    return 1;
}

int gles_get_depth_bits(gles_context* context, uint32_t* out)
{
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    if (!Complete(context, fb, 1)) {
        return 0;
    }
    const gles_format& format = fb->depth.format;
    uint32_t bits = 0;
    // Unlike the colour query, a format outside the table reports 0 bits here. The size is read
    // from component 0 of the pixel format.
    if (Populated(fb, GLES_ATTACHMENT_DEPTH) && IsTableRow(format) && (RowFlags(format) & GLES_FORMAT_HAS_DEPTH) != 0) {
        bits = gles_format_component_size(gles_format_to_pixel_format(&format), 0);
    }
    *out = bits;
    return 1;
}

int gles_get_stencil_bits(gles_context* context, uint32_t* out)
{
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    if (!Complete(context, fb, 1)) {
        return 0;
    }
    const gles_format& format = fb->stencil.format;
    uint32_t bits = 0;
    if (Populated(fb, GLES_ATTACHMENT_STENCIL) && IsTableRow(format) &&
        (RowFlags(format) & GLES_FORMAT_HAS_STENCIL) != 0) {
        // The size comes from the internal format rather than from a pixel format component. A row
        // that carries the stencil flag but has another internal format reports 0, so a new
        // stencil format needs a case here.
        switch (RowInternalFormat(format)) {
        case GL_DEPTH24_STENCIL8:
        case GL_STENCIL_INDEX8:
        case GL_DEPTH32F_STENCIL8:
            bits = 8;
            break;
        default:
            break;
        }
    }
    *out = bits;
    return 1;
}

int gles_get_read_format(gles_context* context, uint32_t* out)
{
    const gles_framebuffer_attachment* attachment = nullptr;
    if (!ReadAttachment(context, &attachment)) {
        return 0;
    }
    // An empty read point is not an error: the query succeeds with GL_RGBA, and gles_get_read_type
    // answers GL_UNSIGNED_BYTE for the same state.
    if (attachment == nullptr) {
        *out = GL_RGBA;
        return 1;
    }
    const gles_format& format = attachment->format;
    const uint32_t base = IsTableRow(format) ? gles_format_table[format.row].baseformat : 0;
    // Three sources are tried in order. A nonzero base format in the table wins; next, a table row
    // without the alpha flag gives GL_RGB; last, the alpha size of the pixel format decides, so 8
    // bits of alpha give GL_RGBA and 0 bits give GL_RGB.
    if (base != 0) {
        *out = base;
    } else if (IsTableRow(format) && (RowFlags(format) & GLES_FORMAT_HAS_ALPHA) == 0) {
        *out = GL_RGB;
    } else {
        *out = gles_format_component_size(gles_format_to_pixel_format(&format), 3) != 0 ? GL_RGBA : GL_RGB;
    }
    return 1;
}

int gles_get_read_type(gles_context* context, uint32_t* out)
{
    const gles_framebuffer_attachment* attachment = nullptr;
    if (!ReadAttachment(context, &attachment)) {
        return 0;
    }
    // This default stands for an empty point, for a format outside the table and for a table row
    // whose type is 0.
    uint32_t type = GL_UNSIGNED_BYTE;
    if (attachment != nullptr && IsTableRow(attachment->format) &&
        gles_format_table[attachment->format.row].type != 0) {
        type = gles_format_table[attachment->format.row].type;
    }
    *out = type;
    return 1;
}

uint32_t gles_framebuffer_get_samples(gles_context* context)
{
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    // An incomplete framebuffer yields 0 without recording an error. Validation also comes before
    // the read of fb->samples, whereas gles_framebuffer_samples returns the stored field with no
    // check.
    if (gles_framebuffer_validate(fb, 1) != GL_FRAMEBUFFER_COMPLETE) {
        return 0;
    }
    return static_cast<uint32_t>(fb->samples);
}

int32_t gles_draw_framebuffer_layers(gles_context* context)
{
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    return gles_framebuffer_validate(fb, 1) == GL_FRAMEBUFFER_COMPLETE ? fb->layers : 0;
}

// Returns 0 only for an incomplete read framebuffer, after recording the error. An empty point, a
// missing read buffer or a format with class 0 all become 1, so callers can tell failure apart
// from having nothing to read.
uint32_t gles_read_framebuffer_type_class(gles_context* context)
{
    gles_framebuffer* fb = Block(context).read_framebuffer;
    if (!Complete(context, fb, 0)) {
        return 0;
    }
    gles_framebuffer_attachment* attachment = gles_framebuffer_attachment_by_bit(fb, fb->read_buffer);
    if (attachment == nullptr || !Populated(fb, fb->read_buffer)) {
        return 1;
    }
    const uint32_t type_class = gles_format_type_class(&attachment->format);
    return type_class != 0 ? type_class : 1;
}

// The getters the state queries read.
int gles_framebuffer_complete(gles_context* context)
{
    // Only tests completeness; no GL error is recorded here, so a state query can ask without
    // changing what the application sees as its error.
    return gles_framebuffer_validate(Block(context).draw_framebuffer, 1) == GL_FRAMEBUFFER_COMPLETE ? 1 : 0;
}

uint32_t gles_framebuffer_samples(gles_context* context)
{
    return static_cast<uint32_t>(Block(context).draw_framebuffer->samples);
}

int gles_framebuffer_red_bits(gles_context* context, uint32_t* out)
{
    return gles_get_color_bits(context, 0, out);
}

int gles_framebuffer_green_bits(gles_context* context, uint32_t* out)
{
    return gles_get_color_bits(context, 1, out);
}

int gles_framebuffer_blue_bits(gles_context* context, uint32_t* out)
{
    return gles_get_color_bits(context, 2, out);
}

int gles_framebuffer_alpha_bits(gles_context* context, uint32_t* out)
{
    return gles_get_color_bits(context, 3, out);
}

int gles_framebuffer_depth_bits(gles_context* context, uint32_t* out)
{
    return gles_get_depth_bits(context, out);
}

int gles_framebuffer_stencil_bits(gles_context* context, uint32_t* out)
{
    return gles_get_stencil_bits(context, out);
}

int gles_framebuffer_read_format(gles_context* context, uint32_t* out)
{
    return gles_get_read_format(context, out);
}

int gles_framebuffer_read_type(gles_context* context, uint32_t* out)
{
    return gles_get_read_type(context, out);
}

void gles_framebuffer_surface(gles_context* context, int32_t* width, int32_t* height, uint32_t* rotation,
                              uint32_t* flip)
{
    // The fields are copied as they stand, with no completeness check.
    const gles_framebuffer* fb = Block(context).draw_framebuffer;
    *width = fb->width;
    *height = fb->height;
    *rotation = fb->orientation;
    *flip = fb->y_flip;
}

uint32_t gles_framebuffer_binding_name(gles_context* context, int read)
{
    const gles_framebuffer_state& block = Block(context);
    return read != 0 ? block.read_framebuffer->name : block.draw_framebuffer->name;
}

uint32_t gles_get_draw_buffer(gles_context* context, uint32_t index)
{
    const gles_framebuffer* fb = Block(context).draw_framebuffer;
    // Name 0 is the default framebuffer, which has a single buffer reported as GL_BACK. Any index
    // above 0 gives GL_NONE there.
    if (fb->name == 0) {
        return index == 0 && fb->draw_buffer_mask != 0 ? GL_BACK : GL_NONE;
    }
    // The index is bounded before it selects a mask bit. For example, index 2 gives
    // GL_COLOR_ATTACHMENT2 when its bit is set in draw_buffer_mask and GL_NONE when it is not.
    return index < GLES_FRAMEBUFFER_COLOURS && (fb->draw_buffer_mask & GLES_ATTACHMENT_COLOUR(index)) != 0
               ? GL_COLOR_ATTACHMENT0 + index
               : GL_NONE;
}

uint32_t gles_get_read_buffer(gles_context* context)
{
    const gles_framebuffer* fb = Block(context).read_framebuffer;
    if (fb->name == 0) {
        return fb->read_buffer == GLES_ATTACHMENT_COLOUR(0) ? GL_BACK : GL_NONE;
    }
    // The read buffer is stored as an attachment bit, so the loop searches for the colour index
    // with that bit and turns it back into an enum. No match, including a read buffer of 0, gives
    // GL_NONE.
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if (fb->read_buffer == GLES_ATTACHMENT_COLOUR(i)) {
            return GL_COLOR_ATTACHMENT0 + i;
        }
    }
    return GL_NONE;
}

namespace {

// The attachment bits of an invalidation list, populated points only.
bool AttachmentsToBits(gles_context* context, gles_framebuffer* fb, int32_t count, const uint32_t* attachments,
                       uint32_t* out)
{
    uint32_t bits = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t bit = gles_attachment_bit_from_enum(context, fb, attachments[i], 1);
        if (bit == 0) {
            // On an application framebuffer, a colour enum from 8 to 31 that maps to no bit is a
            // valid enum beyond the limit, so it gives INVALID_OPERATION. Any other unmapped value
            // gives INVALID_ENUM, as does every unmapped value on framebuffer 0.
            const bool beyond_limit = fb->name != 0 && attachments[i] >= GL_COLOR_ATTACHMENT8 &&
                                      attachments[i] <= GL_COLOR_ATTACHMENT31;
            gles_set_error(context, beyond_limit ? GLES_ERROR_INVALID_OPERATION : GLES_ERROR_INVALID_ENUM,
                           GLES_MESSAGE_INVALID_ATTACHMENT);
            return false;
        }
        // Naming an empty point is allowed and adds nothing. Duplicates in the list merge into the
        // same bit.
        bits |= bit & fb->attached_mask;
    }
    *out = bits;
    return true;
}

// Shared by the three entry points below. Arguments are checked first, so bad ones record errors
// even when the invalidation would then be skipped. A null rectangle means the whole framebuffer,
// and draw selects the side used for validation.
void Invalidate(gles_context* context, uint32_t target, int32_t count, const uint32_t* attachments,
                const int32_t* rectangle, int draw)
{
    gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
    if (fb == nullptr) {
        return;
    }
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NUM_ATTACHMENTS_NEGATIVE);
        return;
    }
    if (count > 0 && attachments == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (rectangle != nullptr) {
        if (rectangle[2] < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
            return;
        }
        if (rectangle[3] < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
            return;
        }
    }
    uint32_t bits = 0;
    if (!AttachmentsToBits(context, fb, count, attachments, &bits)) {
        return;
    }
    if (rectangle != nullptr) {
        // The sums are made in 64 bits because an origin and a size that each fit in 32 bits can
        // overflow when added.
        const int64_t x1 = static_cast<int64_t>(rectangle[0]) + rectangle[2];
        const int64_t y1 = static_cast<int64_t>(rectangle[1]) + rectangle[3];
        // Only a rectangle that covers the whole framebuffer has an effect; a partial one is
        // ignored without an error. With a 100 by 100 framebuffer, origin (-5, 0) and size 105 by
        // 100 pass, while origin (0, 0) and size 99 by 100 return here. Ignoring it is allowed,
        // since invalidation is only a hint.
        if (rectangle[0] > 0 || rectangle[1] > 0 || x1 < fb->max_width || y1 < fb->max_height) {
            return;
        }
    }
    // An incomplete framebuffer, or one without a frame manager, is skipped without an error.
    if (gles_framebuffer_validate(fb, draw) != GL_FRAMEBUFFER_COMPLETE || fb->frame_manager == nullptr) {
        return;
    }
    // Walks the bits upwards and stops after the last colour bit, so an attachment bit placed
    // above the colours would never be visited.
    for (uint32_t bit = 1; bit <= GLES_ATTACHMENT_COLOUR(GLES_FRAMEBUFFER_COLOURS - 1); bit <<= 1) {
        if ((bits & bit) == 0) {
            continue;
        }
        const gles_framebuffer_attachment* attachment = gles_framebuffer_attachment_by_bit(fb, bit);
        cframe_invalidate_attachment(fb->frame_manager, static_cast<uint32_t>(attachment->point),
                                     static_cast<uint32_t>(attachment->color_index));
    }
}

}  // namespace

void gles_invalidate_framebuffer(gles_context* context, uint32_t target, int32_t count, const uint32_t* attachments)
{
    // Every target except GL_READ_FRAMEBUFFER, including GL_FRAMEBUFFER, validates the draw side.
    Invalidate(context, target, count, attachments, nullptr, target != GL_READ_FRAMEBUFFER ? 1 : 0);
}

void gles_invalidate_sub_framebuffer(gles_context* context, uint32_t target, int32_t count,
                                     const uint32_t* attachments, int32_t x, int32_t y, int32_t width, int32_t height)
{
    const int32_t rectangle[4] = {x, y, width, height};
    Invalidate(context, target, count, attachments, rectangle, target != GL_READ_FRAMEBUFFER ? 1 : 0);
}

void gles_discard_framebuffer(gles_context* context, uint32_t target, int32_t count, const uint32_t* attachments)
{
    // Narrower than gles_invalidate_framebuffer: only GL_FRAMEBUFFER is accepted, and the check
    // comes before any look at the list.
    if (target != GL_FRAMEBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    Invalidate(context, target, count, attachments, nullptr, 1);
}

void gles_framebuffer_rect_to_surface(gles_context* context, int which, int32_t* rectangle)
{
    assert((which == 0 || which == 1) && "only the draw (0) and read (1) framebuffers map rectangles");
    // Repeats the asserted condition because assert disappears in builds with NDEBUG; the
    // rectangle is then left unchanged.
    if (which != 0 && which != 1) {
        return;
    }
    const gles_framebuffer* fb = which == 0 ? Block(context).draw_framebuffer : Block(context).read_framebuffer;
    // The rectangle is x, y, width and height, and is rewritten in place using the orientation,
    // flip and size of the chosen framebuffer.
    gles_rect_apply_orientation(rectangle[0], rectangle[1], rectangle[2], rectangle[3], fb->orientation, fb->y_flip,
                                fb->width, fb->height, &rectangle[0], &rectangle[1], &rectangle[2], &rectangle[3]);
}

// Takes count rectangles of four integers each: x, y, width and height. They are clipped to the
// first colour attachment, turned to the surface's orientation and handed to the frame manager as
// corner pairs. A null or empty list clears the region instead.
void gles_set_framebuffer_damage_region(gles_context* context, const int32_t* rectangles, int32_t count)
{
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    if (fb->frame_manager == nullptr) {
        return;
    }
    if (rectangles == nullptr || count <= 0) {
        if (cframe_clear_damage_region(fb->frame_manager) != 0) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        }
        return;
    }
    int32_t w = 0;
    int32_t h = 0;
    gles_framebuffer_attachment_size(fb, &fb->color[0], &w, &h);
    // Sized for the case where every rectangle is kept; kept counts the entries really filled. The
    // array is freed at the end whichever call was made.
    auto* stored = static_cast<cframe_rect*>(calloc(static_cast<size_t>(count), sizeof(cframe_rect)));
    if (stored == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    }
    uint64_t kept = 0;
    bool whole = false;
    for (int32_t i = 0; i < count && !whole; ++i) {
        int64_t x = rectangles[4 * i];
        int64_t y = rectangles[4 * i + 1];
        int64_t rw = rectangles[4 * i + 2];
        int64_t rh = rectangles[4 * i + 3];
        if (x >= w || y >= h) {
            continue;
        }
        // Cutting off the part left of the origin shrinks the width by the same amount: x -10 with
        // width 50 becomes x 0 with width 40. A rectangle wholly outside ends with a width below 1
        // and is dropped below.
        if (x < 0) {
            rw += x;
            x = 0;
        }
        if (y < 0) {
            rh += y;
            y = 0;
        }
        if (rw < 1 || rh < 1) {
            continue;
        }
        // Trims the far edges. With a height of 100, y 80 and height 50 give 20. The 64-bit values
        // keep x + rw from overflowing.
        rw = x + rw > w ? w - x : rw;
        rh = y + rh > h ? h - y : rh;
        // One rectangle that covers the whole surface makes the others pointless, so the loop
        // stops and the region is cleared rather than set.
        if (x == 0 && y == 0 && rw >= w && rh >= h) {
            whole = true;
            break;
        }
        int32_t r[4] = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(rw),
                        static_cast<int32_t>(rh)};
        // Clipping happens before this step, in the caller's coordinates, so w and h must still be
        // the size before the orientation is applied.
        gles_rect_apply_orientation(r[0], r[1], r[2], r[3], fb->orientation, fb->y_flip, w, h, &r[0], &r[1], &r[2],
                                    &r[3]);
        // The stored corners are inclusive, hence the -1: x 0 with width 40 is stored as 0 to 39.
        // Widths and heights of at least 1 keep the far corner from falling below the near one.
        stored[kept++] = {static_cast<uint32_t>(r[0]), static_cast<uint32_t>(r[1]),
                          static_cast<uint32_t>(r[0] + r[2] - 1), static_cast<uint32_t>(r[1] + r[3] - 1)};
    }
    // The region is also cleared when no rectangle survived the clipping.
    const int status = whole || kept == 0 ? cframe_clear_damage_region(fb->frame_manager)
                                          : cframe_set_damage_region(fb->frame_manager, kept, stored);
    if (status != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    free(stored);
}

namespace {

// Region sizes 8, 16 and 32 as codes 0, 1 and 2; -1 for any other.
int32_t RegionCode(int32_t width, int32_t height)
{
    if (width != height) {
        return -1;
    }
    switch (width) {
    case 8:
        return 0;
    case 16:
        return 1;
    case 32:
        return 2;
    default:
        return -1;
    }
}

}  // namespace

void gles_set_shading_rate_image(gles_context* context, uint32_t texture, int32_t region_width,
                                 int32_t region_height)
{
    int32_t code = 0;
    // Texture 0 unbinds the image, so the region size is ignored and not checked. For any other
    // texture the size is checked before the lookup, so this error path has no reference to give
    // back.
    if (texture != 0) {
        code = RegionCode(region_width, region_height);
        if (code < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
    }
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* fb = block.draw_framebuffer;
    void* image = nullptr;
    if (texture != 0) {
        // The lookup result carries a reference that this function owns: each later path must
        // either release it or store it in the framebuffer.
        image = gles_texture_lookup_rate_image(context, texture);
        if (image == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
            return;
        }
    }
    const bool differs = image != fb->shading_rate_image || static_cast<uint8_t>(code) != fb->shading_rate_region;
    // The flush comes before the framebuffer's fields change, and only when the rate image mode is
    // on. If it fails, the new reference is released and the old binding stays as it was.
    if (block.shading_rate_image_mode != 0 && differs) {
        const int status = gles_framebuffer_flush(fb, 1);
        if (status != 0) {
            gles_set_internal_error(context, status);
            if (image != nullptr) {
                gles_context_object_release(static_cast<gles_context_object*>(image));
            }
            return;
        }
    }
    if (image != nullptr && image == fb->shading_rate_image) {
        gles_context_object_release(static_cast<gles_context_object*>(image));
        return;
    }
    // The framebuffer holds one reference to its image. The old one is dropped here and the one
    // from the lookup takes its place, with no further retain.
    if (fb->shading_rate_image != nullptr) {
        gles_context_object_release(static_cast<gles_context_object*>(fb->shading_rate_image));
    }
    fb->shading_rate_image = image;
    fb->shading_rate_region = image != nullptr ? static_cast<uint8_t>(code) : 0;
    // The frame manager describes the image to the passes it builds.
    if (fb->frame_manager != nullptr) {
        // The frame manager receives the region width itself, 8, 16 or 32, while the framebuffer
        // stores the code 0, 1 or 2. Unbinding passes a null image and a width of 0.
        cframe_shading_rate_bind(&fb->frame_manager->shading_rate, image,
                                 image != nullptr ? static_cast<uint8_t>(region_width) : 0);
    }
}
