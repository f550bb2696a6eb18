/*
 * Turns a sampler border colour into four hardware words laid out as a view format stores its
 * channels. The format row supplies the numeric class, the per-channel maximum codes and the word
 * each channel goes to, and some formats take the words from the selectors in the format word
 * instead. Integer colours are converted and stored first and return early; float colours then
 * settle their class, luminance and sRGB handling before conversion. Both paths end either in
 * back-to-back packing or in one store per channel, and words that no channel names keep the
 * caller's contents.
 */
#include "gles/cstate/draw/pso/cstate_border_color.h"

#include <math.h>
#include <string.h>

#include "umd/desc/gpu_view_format.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/utils_math.h"

const uint32_t cstate_border_max_values[CSTATE_BORDER_MAX_VECTORS][4] = {
    {255, 255, 255, 255},
    {127, 127, 127, 127},
    {1023, 1023, 1023, 3},
    {511, 511, 511, 1},
    {65535, 65535, 65535, 65535},
    {32767, 32767, 32767, 32767},
    {15360, 15360, 15360, 15360},  // the half float 1.0
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
    {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u},  // the float 1.0
    {16777215, 16777215, 16777215, 16777215},
};

namespace {

// These values are compared with the row's numeric_class, so they must match the numbering of the
// format rows. A class not handled yields zero codes for an integer colour but leaves the words
// untouched for a float colour.
enum : uint32_t {
    kClassUnorm = 1,
    kClassSnorm = 2,
    kClassUint = 3,
    kClassSint = 4,
    kClassHalf = 7,
    kClassFloat = 8,
};
// Output words run from 0 to 3; a selector of 4 or more stores nothing, which also keeps the index
// inside the array.
constexpr uint32_t kAbsent = 4;
// View formats whose channels pack into consecutive words.
constexpr uint32_t kPacked1010102Uint = 68;
constexpr uint32_t kPacked1010102Unorm = 64;
constexpr uint32_t kPackedSmallA = 4;
constexpr uint32_t kPackedSmallB = 6;
constexpr uint32_t kHalfUnsignedFormat = 123;
constexpr uint32_t kHalfSmallFormat = 122;
constexpr uint32_t kAstcDecodeUnorm = 1;
constexpr uint32_t kAstcDecodeNone = 3;
// Bit 0 of the format word's fifth byte: the word's selectors name the
// output words of integer formats 251 and 41.
constexpr uint64_t kSelectorWordsBit = 1ull << 32;

bool FloatSelectorFormat(uint32_t view_format)
{
    switch (view_format) {
    case 9:
    case 16:
    case 76:
    case 83:
    case 100:
    case 103:
        return true;
    default:
        return false;
    }
}

float Clamp(float value, float low, float high)
{
    // NaN fails both comparisons below and would pass through unchanged, so it is turned into 0
    // first, or into the lower bound when that is positive.
    if (isnan(value)) {
        return low > 0.0f ? low : 0.0f;
    }
    return value < low ? low : (value > high ? high : value);
}

float SrgbEncode(float linear)
{
    return linear < 0.0031308f ? linear * 12.92f : 1.055f * powf(linear, 0.41666f) - 0.055f;
}

// Channel codes packed back to back, lowest channel first, into 8-bit
// words: each channel is as wide as its largest code.
void PackConsecutive(uint32_t words[4], const uint32_t codes[4], const uint32_t max[4])
{
    uint64_t stream = 0;
    uint32_t at = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        // The zero test is needed because __builtin_clz(0) is undefined. A maximum of 1023 gives
        // width 10 and 3 gives width 2.
        const uint32_t width = max[c] == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(max[c]));
        // The mask keeps a code, such as a sign-extended negative, out of its neighbours' bits.
        // With maxima 1023, 1023, 1023, 3 and only channel 0 at 1023, the words become 255, 3, 0,
        // 0.
        stream |= static_cast<uint64_t>(codes[c] & max[c]) << at;
        at += width;
    }
    for (uint32_t w = 0; w < 4; ++w) {
        words[w] = static_cast<uint32_t>(stream >> (8 * w)) & 0xFF;
    }
}

int64_t SignedCode(uint32_t numeric_class, int32_t value, uint32_t max)
{
    // Widened to 64 bits so that a maximum of 0xFFFFFFFF stays positive and -m - 1 cannot
    // overflow.
    const int64_t m = max;
    switch (numeric_class) {
    case kClassUnorm:
        return value > 0 ? m : 0;
    case kClassSnorm:
        return value > 0 ? m : (value < 0 ? -m : 0);
    case kClassUint:
        return value > 0 ? (value < m ? value : m) : 0;
    case kClassSint:
        // The signed range reaches one further below zero: with a maximum of 127, -200 becomes
        // -128, whereas the snorm case stops at -127.
        return value < -m - 1 ? -m - 1 : (value > m ? m : value);
    default:
        return 0;
    }
}

uint32_t UnsignedCode(uint32_t numeric_class, uint32_t value, uint32_t max)
{
    switch (numeric_class) {
    case kClassUnorm:
        return value != 0 ? max : 0;
    case kClassUint:
        return value < max ? value : max;
    default:
        return 0;
    }
}

uint32_t HalfCode(uint32_t view_format, uint32_t channel, float value)
{
    float low = -65504.0f;
    float high = 65504.0f;
    if (view_format == kHalfUnsignedFormat) {
        low = 0.0f;
        high = 65408.0f;
    } else if (view_format == kHalfSmallFormat) {
        low = 0.0f;
        high = channel == 2 ? 64512.0f : 65024.0f;
    }
    // Clamping before the conversion turns infinities and oversized values into the largest
    // allowed finite value; 65504 is the largest finite half float.
    return InnerF32ToF16(Clamp(value, low, high));
}

}  // namespace

void cstate_encode_border_color(uint32_t words[4], uint32_t view_format, uint32_t astc_decode_mode,
                                cobj_format format, const cstate_hw_format_row* row,
                                const cstate_border_color* color)
{
    // An index past the table falls back to its last row instead of reading out of bounds.
    const uint32_t vector = row->max_vector < CSTATE_BORDER_MAX_VECTORS ? row->max_vector : CSTATE_BORDER_MAX_VECTORS - 1;
    const uint32_t* max = cstate_border_max_values[vector];
    uint32_t output[4];
    for (uint32_t c = 0; c < 4; ++c) {
        output[c] = row->channel_word[c];
    }

    if (color->kind == CSTATE_BORDER_SIGNED || color->kind == CSTATE_BORDER_UNSIGNED) {
        if ((view_format == 251 || view_format == 41) && (format & kSelectorWordsBit) != 0) {
            for (uint32_t c = 0; c < 4; ++c) {
                output[c] = cobj_swizzle.get[c](&format);
            }
        }
        uint32_t codes[4];
        for (uint32_t c = 0; c < 4; ++c) {
            if (color->kind == CSTATE_BORDER_SIGNED) {
                // A negative code is stored as full 32-bit two's complement, so -128 becomes
                // 0xFFFFFF80.
                codes[c] = static_cast<uint32_t>(
                    SignedCode(row->numeric_class, static_cast<int32_t>(color->values[c]), max[c]));
            } else {
                codes[c] = UnsignedCode(row->numeric_class, color->values[c], max[c]);
            }
        }
        if (view_format == kPacked1010102Uint) {
            PackConsecutive(words, codes, max);
            return;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            if (output[c] < kAbsent) {
                words[output[c]] = codes[c];
            }
        }
        return;
    }
    if (color->kind != CSTATE_BORDER_FLOAT) {
        return;
    }

    uint32_t numeric_class = row->numeric_class;
    // For ASTC without sRGB the decode mode replaces the row's class, while the maxima still come
    // from the row.
    if (Gpu::IsAstcViewFormat(view_format) && row->srgb == 0) {
        if (astc_decode_mode == kAstcDecodeNone) {
            for (uint32_t c = 0; c < 4; ++c) {
                if (output[c] < kAbsent) {
                    words[output[c]] = 0;
                }
            }
            return;
        }
        numeric_class = astc_decode_mode == kAstcDecodeUnorm ? kClassUnorm : kClassHalf;
    }
    if (FloatSelectorFormat(view_format)) {
        for (uint32_t c = 0; c < 4; ++c) {
            output[c] = cobj_swizzle.get[c](&format);
        }
    }
    uint32_t source[4] = {color->values[0], color->values[1], color->values[2], color->values[3]};
    // Luminance colours repeat channel 0 in channels 1 and 2; channel 3 keeps its own value.
    if (color->luminance != CSTATE_BORDER_RGBA) {
        source[1] = source[0];
        source[2] = source[0];
    }
    uint32_t codes[4];
    bool handled = true;
    for (uint32_t c = 0; c < 4; ++c) {
        const float value = U32ToF32(source[c]);
        switch (numeric_class) {
        case kClassUnorm: {
            float v = Clamp(value, 0.0f, 1.0f);
            // Alpha stays linear. The clamp comes first, so powf never receives a negative value.
            if (c < 3 && row->srgb != 0 && color->skip_srgb_decode == 0) {
                v = SrgbEncode(v);
            }
            // The conversion truncates: 0.5 with a maximum of 255 gives 127.
            codes[c] = static_cast<uint32_t>(v * static_cast<float>(max[c]));
            break;
        }
        case kClassSnorm:
        case kClassSint:
            // The step through int32_t is needed because converting a negative float straight to
            // an unsigned type is undefined.
            codes[c] = static_cast<uint32_t>(static_cast<int32_t>(Clamp(value, -1.0f, 1.0f) * static_cast<float>(max[c])));
            break;
        case kClassUint:
            codes[c] = static_cast<uint32_t>(Clamp(value, 0.0f, 1.0f) * static_cast<float>(max[c]));
            break;
        case kClassHalf:
            codes[c] = HalfCode(view_format, c, value);
            break;
        case kClassFloat:
            // The raw float bits pass through unclamped, so NaN and infinity are kept.
            codes[c] = source[c];
            break;
        default:
            handled = false;
            break;
        }
    }
    // Leaves before any store, since codes holds no value for an unhandled class.
    if (!handled) {
        return;
    }
    if (numeric_class == kClassUnorm &&
        (view_format == kPacked1010102Unorm || view_format == kPackedSmallA || view_format == kPackedSmallB)) {
        PackConsecutive(words, codes, max);
        return;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if (output[c] < kAbsent) {
            words[output[c]] = codes[c];
        }
    }
}
