// The conversion of one texel channel from one kind and width to another,
// shared by both drivers' per-texel format conversions: the choice is made
// once per region from the two channel descriptions, then applied to every
// texel's raw channel value (the channel's bits, right-aligned: a float
// channel holds its float encoding, a signed integer its two's-complement
// pattern).  The float encodings of 10, 11 and 16 bits are each driver's
// own (a FloatCodec), so each keeps its float library's rounding.
#ifndef UMD_PIXEL_CHANNEL_CONVERT_H
#define UMD_PIXEL_CHANNEL_CONVERT_H

#include <cstdint>

namespace Gpu {
namespace Pixel {

enum class ChannelKind : uint32_t {
    Uint = 0,
    Unorm = 1,  // also sRGB: no transfer-function conversion
    Sint = 2,
    Snorm = 3,
    Float = 4,
    Zero = 5,  // constant zero, no bits
    One = 6,   // constant one, no bits
    Undefined = 7,
};

struct ChannelDesc {
    ChannelKind kind;
    uint8_t bits;
    uint8_t fractionalBits;  // fixed-point channels; 0 for every other
};

enum class ChannelOp : uint32_t {
    ClampUint = 0,     // unsigned integer to unsigned integer
    ResizeSint = 1,    // signed integer to signed integer
    RescaleUnorm = 3,  // unsigned normalised to another width
    UnormToFloat = 4,
    FloatToUnorm = 5,
    ConvertFloat = 6,  // float to float
    Constant = 7,      // a constant source channel
    Copy = 8,          // the value passes unchanged
};

struct ChannelConversion {
    bool clampToUnit;  // float results clamped to [0, 1] (a depth destination)
    bool useDouble;    // RescaleUnorm through scale instead of multiplier and shift
    uint8_t srcBits;
    uint8_t srcFractionalBits;
    uint8_t dstBits;
    uint8_t dstFractionalBits;
    double scale;
    uint64_t multiplier;
    uint32_t shift;
    ChannelOp op;
    uint32_t constant;
};

// Float encodings by width (10: 5-bit exponent and mantissa, unsigned; 11:
// 5 and 6, unsigned; 16: IEEE half) to and from IEEE single bits.
struct FloatCodec {
    uint32_t (*toSingle)(uint32_t bits, uint32_t width);
    uint32_t (*fromSingle)(uint32_t single, uint32_t width);
};

// The encoding of one in a channel of that kind and width; all ones where
// the kind has none.
uint32_t OneOf(ChannelKind kind, uint32_t bits);

// False, with conversion unusable, for a pair that does not convert:
// integers only to their own kind, unsigned normalised to unsigned
// normalised or float, float to float or unsigned normalised, signed
// normalised only to the identical channel, undefined never.
bool ChooseChannelConversion(ChannelConversion& conversion, const ChannelDesc& src, const ChannelDesc& dst,
                             bool clampToUnit);
uint32_t ApplyChannelConversion(const ChannelConversion& conversion, uint32_t value, const FloatCodec& codec);

// v, a float of width `from`, as a float of width `to`; with clamp,
// non-NaN values limited to [0, 1] on the way.  A source width other than
// 10, 11, 16 and 32 reads as 0; a destination width other than those gives
// v back unchanged.
uint32_t RecodeFloat(uint32_t v, uint32_t from, uint32_t to, bool clamp, const FloatCodec& codec);

}  // namespace Pixel
}  // namespace Gpu

#endif
