// The context's draw and read binding points, glDrawBuffers and
// glReadBuffer.  Draw-buffer changes never make a framebuffer dirty: its
// completeness does not depend on them; they reach the draw path through
// the draw-framebuffer-changed flag and the render-target counters.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/texture/gles_texture_jobs.h"

namespace {

constexpr uint32_t kColourAttachmentsNamed = 16;  // GL_COLOR_ATTACHMENT0..15 in glDrawBuffers
constexpr uint32_t kReadAttachmentsNamed = 32;    // GL_COLOR_ATTACHMENT0..31 in glReadBuffer
// Four bits, one for each channel of a colour buffer; being 64-bit, it can be shifted past bit 31
// for higher-numbered colours.
constexpr uint64_t kChannelsOfOneColour = 0xF;

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

// Status 0 means success and leaves the context's error state alone. The callers carry on either
// way, so a failed flush or sync is reported but never stops a bind.
void SetInternal(gles_context* context, int status)
{
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
}

// The draw state's copy of the draw-buffer bits; a change rebuilds the
// render-target layout.
void StoreDrawBufferBits(gles_context* context, uint32_t bits)
{
    gles_draw_state& draw = context->draw_state;
    if (draw.active_draw_buffers == bits) {
        return;
    }
    draw.active_draw_buffers = bits;
    cstate_count_change(context, GLES_COUNTER_DEPTH_STENCIL, 1);
    cstate_count_change(context, GLES_COUNTER_VALUES, 1);
}

// Moves the draw point in a fixed order: sync the incoming frame manager, flush or track the
// outgoing framebuffer, then store the new pointer and refresh the state derived from it. Either
// framebuffer may be null.
void SwitchDrawPoint(gles_context* context, gles_framebuffer* fb)
{
    gles_framebuffer_state& block = Block(context);
    // Binding the same framebuffer again must cost nothing: no flush, no counter change and no
    // changed flag.
    if (fb == block.draw_framebuffer) {
        return;
    }
    if (fb != nullptr && fb->frame_manager != nullptr) {
        SetInternal(context, gles_sync_order_frame_manager(context, fb->frame_manager));
    }
    gles_framebuffer* old = block.draw_framebuffer;
    if (old != nullptr) {
        if (old->name == 0) {
            // The window-system frame is flushed by the swap; here it is
            // only tracked, and only when that flush will submit it: the
            // render list of a frame whose draws were all dropped is never
            // submitted, and glFinish would wait for it for ever.
            if (old->frame_manager != nullptr) {
                // This hook runs only for ES2 contexts, and whether or not the frame goes on to be
                // tracked below.
                if (context->api_version == GLES_API_ES2) {
                    SetInternal(context, gles_query_frame_hook(context, old->frame_manager, 0));
                }
                if (block.default_frame_has_rendering != 0 && gles_frame_flush_submits(old->frame_manager) != 0) {
                    SetInternal(context, gles_frame_track(context, old->frame_manager));
                }
            }
        } else {
            // An application framebuffer is flushed as soon as it leaves the draw point, unlike
            // the window-system one.
            SetInternal(context, gles_framebuffer_flush(old, 0));
        }
    }
    block.draw_framebuffer = fb;
    // Unbinding to null leaves the draw state's bits at their last value; the next non-null bind
    // compares against them.
    if (fb != nullptr) {
        StoreDrawBufferBits(context, fb->draw_buffer_bits);
    }
    gles_framebuffer_mark_draw_changed(&block, fb);
}

}  // namespace

// The read point is a plain pointer store, with no flush or changed flag. Any other value of which
// is ignored.
void gles_context_bind_framebuffer_point(gles_context* context, int which, gles_framebuffer* fb)
{
    if (which == GLES_FRAMEBUFFER_POINT_DRAW) {
        SwitchDrawPoint(context, fb);
    } else if (which == GLES_FRAMEBUFFER_POINT_READ) {
        Block(context).read_framebuffer = fb;
    }
}

int gles_draw_buffer_active(gles_context* context, uint32_t index)
{
    const gles_framebuffer* fb = Block(context).draw_framebuffer;
    // With no draw framebuffer every index counts as active, even one past the colour limit,
    // because this test comes before the range check.
    if (fb == nullptr) {
        return 1;
    }
    if (index >= GLES_FRAMEBUFFER_COLOURS) {
        return 0;
    }
    const uint32_t bit = GLES_ATTACHMENT_COLOUR(index);
    // A colour is active only if glDrawBuffers selected it and something is attached there;
    // selecting an empty attachment is legal but yields 0.
    return (fb->draw_buffer_mask & bit) != 0 && fb->color[index].type != GLES_ATTACH_NONE ? 1 : 0;
}

// GL_BACK becomes GL_COLOR, while GL_COLOR passed in by the caller becomes 0, so the two stay
// distinguishable after translation. Other values pass through unchanged.
uint32_t gles_attachment_enum_for_query(uint32_t attachment)
{
    if (attachment == GL_BACK) {
        return GL_COLOR;
    }
    return attachment == GL_COLOR ? 0 : attachment;
}

// Builds the whole mask in a local and validates every entry before touching the framebuffer, so a
// call that raises an error changes nothing. A draw framebuffer must be bound, since it is
// dereferenced at once.
void gles_draw_buffers(gles_context* context, int32_t n, const uint32_t* bufs)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* fb = block.draw_framebuffer;
    const bool window = fb->name == 0;
    if (window) {
        if (n != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_N);
            return;
        }
        if (bufs == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
            return;
        }
    } else {
        if (n < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE);
            return;
        }
        if (n > static_cast<int32_t>(GLES_FRAMEBUFFER_COLOURS)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_EXCEEDS_DRAW_BUFFERS);
            return;
        }
        // A null array is accepted when n is 0: the loop does not run, the mask stays 0 and all
        // draw buffers are turned off.
        if (bufs == nullptr && n != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
            return;
        }
    }
    uint32_t mask = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t buf = bufs[i];
        // GL_NONE still uses up its position: { GL_NONE, GL_COLOR_ATTACHMENT1 } selects colour 1
        // alone.
        if (buf == GL_NONE) {
            continue;
        }
        if (buf == GL_BACK) {
            if (!window) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_BACK_BUFFER);
                return;
            }
            mask = GLES_ATTACHMENT_COLOUR(0);
            continue;
        }
        if (buf >= GL_COLOR_ATTACHMENT0 && buf < GL_COLOR_ATTACHMENT0 + kColourAttachmentsNamed) {
            const uint32_t number = buf - GL_COLOR_ATTACHMENT0;
            if (window) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION,
                               GLES_MESSAGE_DEFAULT_FRAMEBUFFER_COLOR_ATTACHMENTS);
                return;
            }
            // A name inside the sixteen but beyond the supported colours is an invalid operation,
            // not an invalid enum.
            if (number >= GLES_FRAMEBUFFER_COLOURS) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT);
                return;
            }
            // Entry i may only name attachment i, so { GL_COLOR_ATTACHMENT1 } fails at i = 0. This
            // also rules out naming one attachment twice.
            if (number != static_cast<uint32_t>(i)) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_COLOR_ATTACHMENTS_ORDER);
                return;
            }
            mask |= GLES_ATTACHMENT_COLOUR(number);
            continue;
        }
        gles_set_error(context, window ? GLES_ERROR_INVALID_OPERATION : GLES_ERROR_INVALID_ENUM,
                       GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    // Returning here, ahead of the pixel local storage test, lets a redundant call succeed while
    // that storage is on, and saves the flush.
    if (mask == fb->draw_buffer_mask) {
        return;
    }
    if (gles_pixel_local_storage_on(context)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_DRAW_BUFFERS);
        return;
    }
    // Must come before the fields below are written, so that whatever it flushes still sees the
    // old draw buffers.
    gles_draw_flush_deferred_cb(context);
    fb->draw_buffer_mask = mask;
    fb->color_write_mask = 0;
    fb->draw_buffer_bits = 0;
    // Derives two more forms of the mask: four write bits per colour and one plain bit per colour.
    // Selecting colours 0 and 2 gives color_write_mask 0xF0F and draw_buffer_bits 0x5.
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if ((mask & GLES_ATTACHMENT_COLOUR(i)) != 0) {
            fb->color_write_mask |= kChannelsOfOneColour << (4 * i);
            fb->draw_buffer_bits |= 1u << i;
        }
    }
    block.draw_framebuffer_changed = 1;
    StoreDrawBufferBits(context, fb->draw_buffer_bits);
}

// Only records the selection in the read framebuffer, which must be bound. Nothing is flushed and
// no counter moves.
void gles_read_buffer(gles_context* context, uint32_t src)
{
    gles_framebuffer* fb = Block(context).read_framebuffer;
    const bool window = fb->name == 0;
    uint32_t bit = 0;
    if (src == GL_NONE) {
        bit = 0;
    } else if (src == GL_BACK) {
        if (!window) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_BACK_BUFFER);
            return;
        }
        // The window's back buffer is stored as colour 0, the same bit an application framebuffer
        // uses for its first attachment.
        bit = GLES_ATTACHMENT_COLOUR(0);
    } else if (src >= GL_COLOR_ATTACHMENT0 && src < GL_COLOR_ATTACHMENT0 + kReadAttachmentsNamed) {
        const uint32_t number = src - GL_COLOR_ATTACHMENT0;
        if (window) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_COLOR_ATTACHMENTS);
            return;
        }
        if (number >= GLES_FRAMEBUFFER_COLOURS) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT);
            return;
        }
        bit = GLES_ATTACHMENT_COLOUR(number);
    } else {
        // Unlike glDrawBuffers, an unknown name is an invalid enum here for the window-system
        // framebuffer too.
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    fb->read_buffer = bit;
    // Cleared by any successful call, even one that selects the buffer already in use.
    fb->read_buffer_default = 0;
}
