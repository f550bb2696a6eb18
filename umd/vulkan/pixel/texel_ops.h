// The fast-path ops of the Vulkan engine over the shared op set: its
// enumeration checked against the shared numbering, and the sizes and
// one-texel rules by Vulkan op.  Only for the engine's own code; callers
// use fastpath_convert.h.
#ifndef UMD_VULKAN_PIXEL_TEXEL_OPS_H
#define UMD_VULKAN_PIXEL_TEXEL_OPS_H

#include <cstdint>
#include <cstring>

#include "umd/pixel/texel_ops.h"
#include "umd/vulkan/pixel/fastpath_convert.h"

namespace Core {
namespace TexelOps {

using Op = FastpathConversionOpType;

using OpSizes = Gpu::Pixel::TexelOpSizes;

static_assert(FASTPATH_OP_COUNT == Gpu::Pixel::TEXEL_OP_COUNT);
static_assert(static_cast<uint32_t>(Op::B8G8R8A8_ToAndFrom_R8G8B8A8) == Gpu::Pixel::OP_SWAP_RB &&
              static_cast<uint32_t>(Op::R8G8B8X8_To_R8G8B8A8) == Gpu::Pixel::OP_RGBX_TO_RGBA &&
              static_cast<uint32_t>(Op::R8G8B8_To_R8G8B8A8) == Gpu::Pixel::OP_RGB_TO_RGBA &&
              static_cast<uint32_t>(Op::R8G8B8X8_To_R8G8B8) == Gpu::Pixel::OP_RGBX_TO_RGB &&
              static_cast<uint32_t>(Op::Copy32b) == Gpu::Pixel::OP_COPY_32 &&
              static_cast<uint32_t>(Op::Copy8b) == Gpu::Pixel::OP_COPY_8 &&
              static_cast<uint32_t>(Op::Copy16b) == Gpu::Pixel::OP_COPY_16 &&
              static_cast<uint32_t>(Op::Copy24b) == Gpu::Pixel::OP_COPY_24 &&
              static_cast<uint32_t>(Op::Copy48b) == Gpu::Pixel::OP_COPY_48 &&
              static_cast<uint32_t>(Op::Copy64b) == Gpu::Pixel::OP_COPY_64 &&
              static_cast<uint32_t>(Op::Copy96b) == Gpu::Pixel::OP_COPY_96 &&
              static_cast<uint32_t>(Op::Copy128b) == Gpu::Pixel::OP_COPY_128 &&
              static_cast<uint32_t>(Op::None) == Gpu::Pixel::OP_NONE);

constexpr uint32_t Raw(Op op)
{
    const int32_t i = static_cast<int32_t>(op);
    return i >= 0 ? static_cast<uint32_t>(i) : Gpu::Pixel::OP_NONE;
}

// Indexed by op; None (and every value outside 0..11) takes the last row.
constexpr const OpSizes& SizesOf(Op op)
{
    return Gpu::Pixel::SizesOf(Raw(op));
}

constexpr bool IsWidened(Op op)
{
    return Gpu::Pixel::IsWidened(Raw(op));
}

// Bytes a copy op moves (the destination texel); 0 for the byte-shuffling
// ops 0 to 2 and for None.
constexpr uint32_t CopyBytes(Op op)
{
    return Gpu::Pixel::CopyBytes(Raw(op));
}

// One texel, both addresses valid: the shared rule of the op.
template <Op OP>
inline void Convert(unsigned char* d, const unsigned char* s)
{
    Gpu::Pixel::Convert<Raw(OP)>(d, s);
}

}  // namespace TexelOps
}  // namespace Core

#endif
