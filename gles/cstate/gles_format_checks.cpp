/*
 * Decides whether a texture copy between two formats is allowed, and whether a requested sample
 * count suits a row of the format table. Both checks return 1 to accept and 0 to refuse. The copy
 * check describes both formats, compares them channel by channel and then compares their flags,
 * stopping at the first mismatch, which sets the context's error to invalid operation. The sample
 * check also rewrites the caller's count, but only when it accepts.
 */
#include "gles/cstate/gles_format_checks.h"

#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"
#include "gles/cstate/gles_strings.h"

namespace {

bool Present(const cobj_format_channel& channel)
{
    return channel.bit_width != 0;
}

bool SameIdAndSelectors(const cobj_format& a, const cobj_format& b)
{
    if (cobj_format_id(a) != cobj_format_id(b)) {
        return false;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if (cobj_swizzle.get[c](&a) != cobj_swizzle.get[c](&b)) {
            return false;
        }
    }
    return true;
}

// Always returns false, so a predicate can record the error and fail in one statement; Refuse does
// the same for functions returning int.
bool Fail(gles_context* context, gles_message_id message)
{
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, message);
    return false;
}

int Refuse(gles_context* context, gles_message_id message)
{
    Fail(context, message);
    return 0;
}

}  // namespace

int gles_copy_tex_check_formats(gles_context* context, cobj_format source, cobj_format destination, int relaxed)
{
    cobj_format_desc s;
    cobj_format_desc d;
    cobj_format_describe(&source, &s);
    cobj_format_describe(&destination, &d);
    // Channel types must match in every mode, but widths only here: an 8-bit red into a 5-bit red
    // is refused when this is true and passes otherwise.
    const bool check_widths = relaxed == 0 && context->api_version != GLES_API_ES1;
    auto compare = [&](uint32_t c) {
        if (s.channel[c].channel_type != d.channel[c].channel_type) {
            return Fail(context, GLES_MESSAGE_COPY_TEX_DATA_TYPES);
        }
        if (check_widths && s.channel[c].bit_width != d.channel[c].bit_width) {
            return Fail(context, GLES_MESSAGE_COPY_TEX_CHANNEL_SIZES);
        }
        return true;
    };
    // One channel replicated with alpha one: a luminance texture filled
    // from a source that has only red.
    auto replicated = [&]() {
        const uint32_t want[4] = {0, 0, 0, COBJ_SELECT_ONE};
        for (uint32_t c = 0; c < 4; ++c) {
            if (cobj_swizzle.get[c](&destination) != want[c]) {
                return Fail(context, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL);
            }
        }
        return true;
    };
    // A 10:10:10:2 read buffer copies only into its own format.
    if (!SameIdAndSelectors(source, destination) && s.channel[0].bit_width == 10 && s.channel[1].bit_width == 10 &&
        s.channel[2].bit_width == 10 && s.channel[3].bit_width == 2 && s.channel[0].channel_type == COBJ_CHANNEL_UNORM) {
        // This refusal ignores check_widths, so it also holds for relaxed copies and ES1 contexts.
        return Refuse(context, GLES_MESSAGE_COPY_TEX_DATA_TYPES);
    }
    if (Present(d.channel[0]) && !Present(s.channel[0])) {
        return Refuse(context, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL);
    }
    if (Present(s.channel[0]) && Present(d.channel[0]) && !compare(0)) {
        return 0;
    }
    bool channels_ok = true;
    bool done = false;
    for (uint32_t c = 1; c < 3 && !done; ++c) {
        if (Present(s.channel[c]) && Present(d.channel[c])) {
            channels_ok = compare(c);
            done = !channels_ok;
        } else if (!Present(s.channel[c]) && Present(d.channel[c])) {
            channels_ok = replicated();
            // The replicated test looks at all four selectors, alpha included, so its answer is
            // final and the alpha step below is skipped.
            done = true;
        }
    }
    if (!channels_ok) {
        return 0;
    }
    if (!done) {
        if (Present(s.channel[3]) && Present(d.channel[3])) {
            if (!compare(3)) {
                return 0;
            }
        } else if (!Present(s.channel[3]) && Present(d.channel[3])) {
            // A source without alpha is acceptable only if the destination's alpha selector is a
            // constant, since no stored value is then needed.
            const uint32_t alpha = cobj_swizzle.get[3](&destination);
            if (alpha != COBJ_SELECT_ZERO && alpha != COBJ_SELECT_ONE) {
                return Refuse(context, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL);
            }
        }
    }
    if (cobj_format_flags(&source) != cobj_format_flags(&destination)) {
        return Refuse(context, GLES_MESSAGE_COPY_TEX_SRGB);
    }
    return 1;
}

int gles_renderbuffer_check_samples(gles_context* context, uint32_t row, int32_t* samples)
{
    if (*samples < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SAMPLES_NEGATIVE);
        return 0;
    }
    // The cast cannot wrap, because negative counts have already returned.
    if (*samples == 0 || static_cast<uint32_t>(*samples) > gles_max_samples()) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES);
        return 0;
    }
    // The range test must come first, as it guards the table index. This refusal records no error
    // here, unlike the two above.
    if (row >= GLES_FORMAT_ROWS || (gles_format_table[row].flags & GLES_FORMAT_MULTISAMPLE) == 0) {
        return 0;
    }
    *samples = gles_round_samples(*samples);
    return 1;
}
