// The fast-path texel conversions as compile-time kernels: the reorder and
// rotation kernels are instantiated per op, so each moves its texels with
// fixed-size copies the compiler turns into plain loads and stores.  Only
// for the engine's own kernels; callers use fastpath_convert.h.
#ifndef UMD_VULKAN_PIXEL_TEXEL_OPS_H
#define UMD_VULKAN_PIXEL_TEXEL_OPS_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "umd/vulkan/pixel/fastpath_convert.h"

namespace Core {
namespace TexelOps {

using Op = FastpathConversionOpType;

struct OpSizes {
    uint8_t src;
    uint8_t dst;
    uint8_t slot;
};

// Indexed by op; row 12 is None (and every value outside 0..11).
constexpr OpSizes OP_SIZES[FASTPATH_OP_COUNT + 1] = {
    {4, 4, 4}, {4, 4, 4}, {3, 4, 4}, {4, 3, 4}, {4, 4, 4},   {1, 1, 1},  {2, 2, 2},
    {3, 3, 4}, {6, 6, 8}, {8, 8, 8}, {12, 12, 16}, {16, 16, 16}, {1, 1, 1},
};

constexpr const OpSizes& SizesOf(Op op)
{
    const int32_t i = static_cast<int32_t>(op);
    return OP_SIZES[i >= 0 && i < FASTPATH_OP_COUNT ? i : FASTPATH_OP_COUNT];
}

constexpr bool IsWidened(Op op)
{
    return op == Op::Copy24b || op == Op::Copy48b || op == Op::Copy96b;
}

// Bytes a copy op moves (the destination texel); 0 for the byte-shuffling
// ops 0 to 2 and for None.
constexpr uint32_t CopyBytes(Op op)
{
    return static_cast<int32_t>(op) >= 3 && static_cast<int32_t>(op) < FASTPATH_OP_COUNT ? SizesOf(op).dst : 0;
}

constexpr uint8_t OPAQUE_ALPHA = 255;

// One texel, both addresses valid.
template <Op OP>
inline void Convert(unsigned char* d, const unsigned char* s)
{
    if constexpr (OP == Op::B8G8R8A8_ToAndFrom_R8G8B8A8) {
        const unsigned char s0 = s[0];
        const unsigned char s1 = s[1];
        const unsigned char s2 = s[2];
        const unsigned char s3 = s[3];
        d[0] = s2;
        d[1] = s1;
        d[2] = s0;
        d[3] = s3;
    } else if constexpr (OP == Op::R8G8B8X8_To_R8G8B8A8 || OP == Op::R8G8B8_To_R8G8B8A8) {
        const unsigned char s0 = s[0];
        const unsigned char s1 = s[1];
        const unsigned char s2 = s[2];
        d[0] = s0;
        d[1] = s1;
        d[2] = s2;
        d[3] = OPAQUE_ALPHA;
    } else if constexpr (CopyBytes(OP) != 0) {
        memcpy(d, s, CopyBytes(OP));
    }
}

// One widened texel with its fake alpha in the slot's fourth channel.
template <Op OP>
inline void ConvertFake(unsigned char* d, const unsigned char* s, uint32_t fakeAlpha)
{
    static_assert(IsWidened(OP));
    memcpy(d, s, CopyBytes(OP));
    if constexpr (OP == Op::Copy24b) {
        d[3] = static_cast<unsigned char>(fakeAlpha);
    } else if constexpr (OP == Op::Copy48b) {
        const uint16_t alpha = static_cast<uint16_t>(fakeAlpha);
        memcpy(d + 6, &alpha, sizeof(alpha));
    } else {
        memcpy(d + 12, &fakeAlpha, sizeof(fakeAlpha));
    }
}

// Calls f with the op as a compile-time constant; None and values outside
// 0..11 call it with None.
template <typename F>
inline decltype(auto) Dispatch(Op op, F&& f)
{
    switch (op) {
        case Op::B8G8R8A8_ToAndFrom_R8G8B8A8:
            return f(std::integral_constant<Op, Op::B8G8R8A8_ToAndFrom_R8G8B8A8>{});
        case Op::R8G8B8X8_To_R8G8B8A8:
            return f(std::integral_constant<Op, Op::R8G8B8X8_To_R8G8B8A8>{});
        case Op::R8G8B8_To_R8G8B8A8:
            return f(std::integral_constant<Op, Op::R8G8B8_To_R8G8B8A8>{});
        case Op::R8G8B8X8_To_R8G8B8:
            return f(std::integral_constant<Op, Op::R8G8B8X8_To_R8G8B8>{});
        case Op::Copy32b:
            return f(std::integral_constant<Op, Op::Copy32b>{});
        case Op::Copy8b:
            return f(std::integral_constant<Op, Op::Copy8b>{});
        case Op::Copy16b:
            return f(std::integral_constant<Op, Op::Copy16b>{});
        case Op::Copy24b:
            return f(std::integral_constant<Op, Op::Copy24b>{});
        case Op::Copy48b:
            return f(std::integral_constant<Op, Op::Copy48b>{});
        case Op::Copy64b:
            return f(std::integral_constant<Op, Op::Copy64b>{});
        case Op::Copy96b:
            return f(std::integral_constant<Op, Op::Copy96b>{});
        case Op::Copy128b:
            return f(std::integral_constant<Op, Op::Copy128b>{});
        default:
            return f(std::integral_constant<Op, Op::None>{});
    }
}

}  // namespace TexelOps
}  // namespace Core

#endif
