// Clear values, glClear and its common body down to the frame manager's
// clear.
#include <GLES3/gl32.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// A bit outside these three makes gles_clear reject the whole call, including the valid bits given
// with it.
constexpr uint32_t kClearBits = GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
constexpr int32_t kTileWidth = 32;
constexpr int32_t kTileHeight = 16;
// The channels, and the dither bit: with dithering on, the frame keeps
// the clear values as given instead of rounding them to the targets' bits.
constexpr uint64_t kClearMaskBits = ((1ull << 41) - 1) | GLES_WRITE_MASK_DITHER;

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

// The test is negated on purpose: a NaN fails every comparison, so it lands in the first branch
// and becomes 0 instead of being stored.
float Clamp01(float value)
{
    if (!(value > 0.0f)) {
        return 0.0f;
    }
    return value > 1.0f ? 1.0f : value;
}

}  // namespace

void gles_clear_color(gles_context* context, float red, float green, float blue, float alpha)
{
    float* colour = Block(context).clear_color;
    const float given[4] = {red, green, blue, alpha};
    for (uint32_t i = 0; i < 4; ++i) {
        // Only ES1 clamps here. For the other versions an out-of-range component, such as 2.5, is
        // kept and handed on as given.
        colour[i] = context->api_version == GLES_API_ES1 ? Clamp01(given[i]) : given[i];
    }
}

void gles_set_clear_depth(gles_context* context, float depth)
{
    // Clamping when the value is set lets gles_clear and the getter use the stored depth without
    // checking its range again.
    Block(context).clear_depth = Clamp01(depth);
}

void gles_clear_stencil(gles_context* context, int32_t s)
{
    // All 32 bits are kept so that the getter returns what was given; gles_clear cuts the value to
    // 8 bits when it uses it. 0x1FF reads back as 0x1FF but clears with 0xFF.
    Block(context).clear_stencil = s;
}

float gles_get_clear_color(gles_context* context, uint32_t component)
{
    // The mask keeps the index inside the four stored components; a component of 5 reads element
    // 1.
    return Block(context).clear_color[component & 3];
}

float gles_get_clear_depth(gles_context* context)
{
    return Block(context).clear_depth;
}

int32_t gles_get_clear_stencil(gles_context* context)
{
    return Block(context).clear_stencil;
}

void gles_clear(gles_context* context, uint32_t mask)
{
    if ((mask & ~kClearBits) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_CLEAR_MASK_BITS);
        return;
    }
    if (mask == 0) {
        return;
    }
    const gles_framebuffer_state& block = Block(context);
    gles_clear_value value{};
    uint32_t bits = 0;
    if ((mask & GL_COLOR_BUFFER_BIT) != 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            // Colours travel as raw 32-bit words, so the common body can carry float, signed and
            // unsigned clears without knowing which one it has.
            value.colour[i] = F32ToU32(block.clear_color[i]);
        }
        // Names all colour points, attached or not; gles_clear_masked narrows this to the attached
        // ones that are also draw buffers.
        bits |= GLES_ATTACHMENT_ALL_COLOURS;
    }
    if ((mask & GL_DEPTH_BUFFER_BIT) != 0) {
        value.depth = block.clear_depth;
        bits |= GLES_ATTACHMENT_DEPTH;
    }
    if ((mask & GL_STENCIL_BUFFER_BIT) != 0) {
        value.stencil = static_cast<uint8_t>(block.clear_stencil & 0xFF);
        bits |= GLES_ATTACHMENT_STENCIL;
    }
    // This flush comes before the draw framebuffer is prepared. gles_clear_masked makes the same
    // call for every version, but only after that preparation.
    if (context->api_version == GLES_API_ES2) {
        gles_draw_flush_deferred_cb(context);
    }
    gles_clear_masked(context, bits, &value);
}

// Boxes are edges in the order x0, y0, x1, y1. Returns 1 with the box in out when the clear must
// be limited, or 0 with out left unwritten, so a caller may read out only after a 1.
int gles_clear_rectangle(const int32_t* scissor, const int32_t* damage, int32_t* out)
{
    int32_t box[4] = {};
    if (scissor != nullptr) {
        // Negative edges become 0 because gles_framebuffer_clear later casts them to unsigned; -8
        // would otherwise turn into a huge coordinate.
        box[0] = scissor[0] > 0 ? scissor[0] : 0;
        box[1] = scissor[1] > 0 ? scissor[1] : 0;
        box[2] = scissor[2] > 0 ? scissor[2] : 0;
        box[3] = scissor[3] > 0 ? scissor[3] : 0;
    }
    if (damage != nullptr) {
        // The stored maxima are inclusive.
        const int32_t d[4] = {damage[0], damage[1], damage[2] + 1, damage[3] + 1};
        if (scissor != nullptr) {
            box[0] = d[0] > box[0] ? d[0] : box[0];
            box[1] = d[1] > box[1] ? d[1] : box[1];
            const int32_t x1 = d[2] < box[2] ? d[2] : box[2];
            const int32_t y1 = d[3] < box[3] ? d[3] : box[3];
            // Keeps the box from turning inside out when the two do not overlap. Scissor 0 to 10
            // with damage starting at 20 gives x0 = 20 and x1 = 10, which is raised to 20: an
            // empty box that still counts as a restriction.
            box[2] = x1 > box[0] ? x1 : box[0];
            box[3] = y1 > box[1] ? y1 : box[1];
        } else {
            // Without a scissor, damage whose edges all lie on the 32 by 16 grid needs no
            // rectangle. Inclusive maxima 31 and 15 become edges 32 and 16 and pass; a maximum of
            // 32 becomes 33 and does not.
            const bool aligned = d[0] % kTileWidth == 0 && d[2] % kTileWidth == 0 && d[1] % kTileHeight == 0 &&
                                 d[3] % kTileHeight == 0;
            if (aligned) {
                return 0;
            }
            (void)memcpy_s(box, sizeof(box), d, sizeof(d));
        }
    } else if (scissor == nullptr) {
        return 0;
    }
    (void)memcpy_s(out, sizeof(box), box, sizeof(box));
    return 1;
}

// Where glClear and the glClearBuffer forms meet. bits names the wanted attachments; the result is
// a write mask in which a channel survives only if it was asked for, is attached and is enabled
// for writing.
void gles_clear_masked(gles_context* context, uint32_t bits, const gles_clear_value* value)
{
    gles_state& s = context->state;
    // Rasterizer discard drops clears as well as draws, so this returns without an error and
    // before any framebuffer work.
    if ((s.enable_bits & GLES_BIT_RASTERIZER_DISCARD) != 0) {
        return;
    }
    if (gles_draw_framebuffer_prepare(context) == 0) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    if (fb == nullptr || fb->frame_manager == nullptr) {
        return;
    }

    int32_t scissor[4];
    const bool scissoring = (s.enable_bits & GLES_BIT_SCISSOR_TEST) != 0;
    if (scissoring) {
        scissor[0] = s.scissor[0];
        scissor[1] = s.scissor[1];
        // The state holds scissor edges, but the surface conversion takes an origin and a size.
        // Edges 10 and 50 become origin 10, size 40, and the additions after the call turn the
        // converted pair back into edges.
        scissor[2] = s.scissor[2] - s.scissor[0];
        scissor[3] = s.scissor[3] - s.scissor[1];
        gles_framebuffer_rect_to_surface(context, 0, scissor);
        scissor[2] += scissor[0];
        scissor[3] += scissor[1];
    }
    int32_t damage[4];
    const bool damaged = cframe_manager_has_damage(fb->frame_manager) != 0 &&
                         context->driver_context->settings.zent_vrlc_disable != 1;
    if (damaged) {
        const cframe_rect bounds = cframe_manager_get_damage_bounds(fb->frame_manager);
        damage[0] = static_cast<int32_t>(bounds.x0);
        damage[1] = static_cast<int32_t>(bounds.y0);
        damage[2] = static_cast<int32_t>(bounds.x1);
        damage[3] = static_cast<int32_t>(bounds.y1);
    }
    int32_t rectangle[4];
    const bool restricted =
        gles_clear_rectangle(scissoring ? scissor : nullptr, damaged ? damage : nullptr, rectangle) != 0;

    gles_clear_values values{};
    (void)memcpy_s(values.color[0], sizeof(values.color[0]), value->colour, sizeof(value->colour));
    values.depth = value->depth;
    values.stencil = value->stencil;

    values.blend_word = cblend_state_get_packed_word(&context->blend_states[0]);
    // Depth and stencil need only be attached, while a colour must also be in the draw buffer
    // mask.
    const uint32_t attached = bits & fb->attached_mask;
    const uint32_t colours = attached & fb->draw_buffer_mask;
    uint64_t mask = s.requested_write_mask & kClearMaskBits;
    if ((attached & GLES_ATTACHMENT_DEPTH) == 0) {
        mask &= ~GLES_WRITE_MASK_DEPTH;
    }
    if ((attached & GLES_ATTACHMENT_STENCIL) == 0) {
        mask &= ~GLES_WRITE_MASK_STENCIL;
    }
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if ((colours & GLES_ATTACHMENT_COLOUR(i)) != 0) {
            // Element 0 is the source of the copies and stays filled even when colour 0 is not
            // being cleared; its channels are then removed from the mask instead.
            if (i > 0) {
                (void)memcpy_s(values.color[i], sizeof(values.color[i]), values.color[0],
                               sizeof(values.color[0]));
            }
        } else {
            // Each colour owns four mask bits, so dropping colour 2 removes bits 8 to 11, which is
            // 0xF00.
            mask &= ~(0xFull << (4 * i));
        }
    }
    const uint32_t extra[3] = {s.stencil_write_mask[0] | (s.stencil_write_mask[1] << 8),
                               s.stencil_value_mask[0] | (s.stencil_value_mask[1] << 8), s.depth_func};
    gles_framebuffer_clear(fb, mask, &values, restricted ? rectangle : nullptr, extra);
}

// Needs a framebuffer with a context and a frame manager, and three words in extra. A null
// rectangle means the clear has no box.
void gles_framebuffer_clear(gles_framebuffer* fb, uint64_t channel_mask, const gles_clear_values* values,
                            const int32_t* rectangle, const uint32_t* extra)
{
    gles_context* context = fb->context;
    cframe_manager* manager = fb->frame_manager;
    cframe_manager_set_flag(manager, (context->state.enable_bits & GLES_BIT_DITHER) != 0 ? 1 : 0);
    // If the frame's token shares a channel with this clear, the frame is flushed first. A failed
    // flush is only logged and does not reach result.
    if ((cframe_manager_get_frame_token(manager) & channel_mask) != 0) {
        const int flushed = gles_framebuffer_flush(fb, 0);
        if (flushed != 0) {
            CDBG_ERROR(CDBG_MODULE_GLES, "Fbp clear feedback loop flush failed, (%u).", static_cast<uint32_t>(flushed));
        }
    }
    // Puts the two stencil mask pairs side by side: extra[0] sits in the low 16 bits and extra[1]
    // starts at bit 16, so two words of 0xFFFF give 0xFFFFFFFF.
    const cframe_clear_record record = {extra[0] | (static_cast<uint64_t>(extra[1]) << 16), {0.0f, 0.0f}, extra[2]};
    cframe_clear_block block{};
    (void)memcpy_s(block.colour, sizeof(block.colour), values->color, sizeof(values->color));
    block.depth = values->depth;
    block.stencil = values->stencil;
    cframe_rect box{};
    if (rectangle != nullptr) {
        box = {static_cast<uint32_t>(rectangle[0]), static_cast<uint32_t>(rectangle[1]),
               static_cast<uint32_t>(rectangle[2]), static_cast<uint32_t>(rectangle[3])};
    }
    cmar_event* event = nullptr;
    int result = cframe_clear_rect(manager, &record, channel_mask, &block, rectangle != nullptr ? &box : nullptr,
                                   &event);
    // The event is released here whether or not it was tracked, so a failed clear does not leak
    // it.
    if (event != nullptr) {
        if (result == 0) {
            result = gles_event_track(context, event);
        }
        cmar_event_release(event);
    }
    if (result == 0 && cframe_manager_flush_after_draw(manager) != 0) {
        // Scissored clears are draws: a frame of them that is never flushed
        // is pushed out at its memory bound as a frame of draws is.
        cframe_manager_set_flush_after_draw(manager, 0);
        result = gles_framebuffer_flush(fb, 0);
    }
    cframe_manager* compute = static_cast<cframe_manager*>(context->compute_frame);
    // As the compute flush does, only a frame with work is tracked: an
    // empty one's event never completes.
    if (compute != nullptr && context->framebuffers.compute_pending != 0 &&
        cframe_manager_has_pending_work(compute) != 0) {
        const int tracked = gles_frame_track(context, compute);
        // The compute frame is tracked even after a failed clear, but the earlier error is the one
        // that gets reported.
        if (result == 0) {
            result = tracked;
        }
    }
    if (result != 0) {
        gles_set_internal_error(context, result);
    }
}
