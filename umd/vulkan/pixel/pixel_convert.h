// Per-texel format conversion: source and destination walked clump by
// clump, the four channels R, G, B, A of every source texel unpacked into
// 32-bit raw values, each converted from the source channel's kind and
// width to the destination channel's, and packed into the destination
// texel.  Every decision is taken once per region before the first texel
// is touched; an unsupported pair gives EC_FAILURE and nothing is written.
#ifndef UMD_VULKAN_PIXEL_PIXEL_CONVERT_H
#define UMD_VULKAN_PIXEL_PIXEL_CONVERT_H

#include <cstdint>

#include "umd/pixel/channel_convert.h"
#include "umd/vulkan/pixel/clump_range.h"

namespace Core {

enum TransferPixelChannel : uint32_t {
    TRANSFER_PIXEL_CHANNEL_R = 0,
    TRANSFER_PIXEL_CHANNEL_G = 1,
    TRANSFER_PIXEL_CHANNEL_B = 2,
    TRANSFER_PIXEL_CHANNEL_A = 3,
};

struct TransferPixelRange {
    TransferClumpRange clumps;
    SurfaceFormatPixelInfo pixelInfo;
    uint32_t channelMask[4];  // 2^bits - 1, all ones for 32 bits and more
};

// The channel conversions both drivers share: the op and the record of
// one channel's conversion.
using TransferConvertOp = Gpu::Pixel::ChannelOp;
using TransferChannelConversion = Gpu::Pixel::ChannelConversion;

struct TransferConversionSummary {
    TransferConvertOp op;
    TransferConvertOp firstOp;
    uint32_t uniformity;  // 0 nothing decided, 1 all channels firstOp so far, 2 mixed
};

ErrorCode PixelRangeInitFromArray(TransferPixelRange& range, const PixelArray& array, const Dimensions& extent);
void PixelRangeReadFirst(const TransferPixelRange& range, unsigned (&values)[4]);
void PixelRangeWriteFirst(const TransferPixelRange& range, const unsigned (&values)[4]);
void PixelRangeAdvance(TransferPixelRange& range);
TransferPixelChannelType PixelRangeGetChannelType(const TransferPixelRange& range, TransferPixelChannel channel);
uint32_t PixelRangeGetChannelBits(const TransferPixelRange& range, TransferPixelChannel channel);
uint32_t PixelRangeGetChannelFractionalBits(const TransferPixelRange& range, TransferPixelChannel channel);

// The conversion of one channel from the source's kind and width to the
// destination's; EC_FAILURE for an unsupported pair.
ErrorCode TransferChooseChannelConversion(TransferChannelConversion& conversion, TransferConversionSummary& summary,
                                          const PixelInfoSlot& src, const PixelInfoSlot& dst, bool clampToUnit);
uint32_t TransferApplyChannelConversion(const TransferChannelConversion& conversion, uint32_t value);

// Converts the region; EC_FAILURE, with nothing written, for an unsupported
// format or pair; an extent with a 0 writes nothing and gives EC_SUCCESS.
ErrorCode TransferConvert(const PixelArray& dst, const PixelArray& src, const Dimensions& extent);

}  // namespace Core

#endif
