// The fixed set of whole-texel conversions of the CPU fast paths, shared
// by both drivers: four 8-bit RGB(A) conversions and plain copies of 1- to
// 16-byte texels, the texel sizes each reads and writes, and the one-texel
// rules every kernel is built from.  The Vulkan engine and the GL engine
// number the ops alike (each checks it against its own enumeration).
#ifndef UMD_PIXEL_TEXEL_OPS_H
#define UMD_PIXEL_TEXEL_OPS_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Gpu {
namespace Pixel {

enum TexelOp : uint32_t {
    OP_SWAP_RB = 0,       // 4 -> 4: bytes 0 and 2 swapped
    OP_RGBX_TO_RGBA = 1,  // 4 -> 4: byte 3 = 255
    OP_RGB_TO_RGBA = 2,   // 3 -> 4: byte 3 = 255
    OP_RGBX_TO_RGB = 3,   // 4 -> 3, in a 4-byte slot
    OP_COPY_32 = 4,
    OP_COPY_8 = 5,
    OP_COPY_16 = 6,
    OP_COPY_24 = 7,  // slot 4
    OP_COPY_48 = 8,  // slot 8
    OP_COPY_64 = 9,
    OP_COPY_96 = 10,  // slot 16
    OP_COPY_128 = 11,
    OP_NONE = 12,  // no op fits; every value from 12 up acts as this
};

constexpr uint32_t TEXEL_OP_COUNT = 12;

// Bytes of a texel: the source texel, the destination texel, and the slot
// (the texel rounded up to a power of two) that a texel takes on the
// block side of a reorder and on the destination side of a rotation.
struct TexelOpSizes {
    uint8_t src;
    uint8_t dst;
    uint8_t slot;
};

inline constexpr TexelOpSizes TEXEL_OP_SIZES[TEXEL_OP_COUNT + 1] = {
    {4, 4, 4},  {4, 4, 4},  {3, 4, 4},    {4, 3, 4},    {4, 4, 4}, {1, 1, 1}, {2, 2, 2},
    {3, 3, 4},  {6, 6, 8},  {8, 8, 8},    {12, 12, 16}, {16, 16, 16},
    {1, 1, 1},  // none
};

constexpr const TexelOpSizes& SizesOf(uint32_t op)
{
    return TEXEL_OP_SIZES[op < TEXEL_OP_COUNT ? op : TEXEL_OP_COUNT];
}

// The ops whose three-channel texel is widened into a four-channel slot.
constexpr bool IsWidened(uint32_t op)
{
    return op == OP_COPY_24 || op == OP_COPY_48 || op == OP_COPY_96;
}

// Bytes a copying op moves (its destination texel); 0 for the byte-
// shuffling ops 0 to 2 and for none.
constexpr uint32_t CopyBytes(uint32_t op)
{
    return op >= OP_RGBX_TO_RGB && op < TEXEL_OP_COUNT ? SizesOf(op).dst : 0;
}

// Copies whose source, destination and slot are one size: two adjacent
// texels of a row move as one copy.
constexpr bool IsPlainSlotCopy(uint32_t op)
{
    return CopyBytes(op) != 0 && SizesOf(op).src == SizesOf(op).slot && SizesOf(op).dst == SizesOf(op).slot;
}

constexpr uint8_t OPAQUE_ALPHA = 255;

// One texel; both addresses valid.  Ops 3 and 7 write three bytes and
// leave the rest of a 4-byte slot as it was.
template <uint32_t OP>
inline void Convert(uint8_t* d, const uint8_t* s)
{
    if constexpr (OP == OP_SWAP_RB) {
        const uint8_t s0 = s[0];
        const uint8_t s1 = s[1];
        const uint8_t s2 = s[2];
        const uint8_t s3 = s[3];
        d[0] = s2;
        d[1] = s1;
        d[2] = s0;
        d[3] = s3;
    } else if constexpr (OP == OP_RGBX_TO_RGBA || OP == OP_RGB_TO_RGBA) {
        const uint8_t s0 = s[0];
        const uint8_t s1 = s[1];
        const uint8_t s2 = s[2];
        d[0] = s0;
        d[1] = s1;
        d[2] = s2;
        d[3] = OPAQUE_ALPHA;
    } else if constexpr (CopyBytes(OP) != 0) {
        memcpy(d, s, CopyBytes(OP));
    }
}

// One widened texel (ops 7, 8, 10) with the pad value in the slot's fourth
// channel: its low 8 bits at byte 3, its low 16 bits at bytes 6..7, all 32
// bits at bytes 12..15, in the host's byte order.
template <uint32_t OP>
inline void ConvertPadded(uint8_t* d, const uint8_t* s, uint32_t pad)
{
    static_assert(IsWidened(OP));
    memcpy(d, s, CopyBytes(OP));
    if constexpr (OP == OP_COPY_24) {
        d[3] = static_cast<uint8_t>(pad);
    } else if constexpr (OP == OP_COPY_48) {
        const uint16_t half = static_cast<uint16_t>(pad);
        memcpy(d + 6, &half, sizeof(half));
    } else {
        memcpy(d + 12, &pad, sizeof(pad));
    }
}

// Calls f with the op as a compile-time constant (a std::integral_constant
// of uint32_t); values from 12 up call it with OP_NONE.
template <typename F>
inline decltype(auto) Dispatch(uint32_t op, F&& f)
{
    switch (op) {
#define KREL_PIXEL_OP_CASE(n) \
    case n:                   \
        return f(std::integral_constant<uint32_t, n>{});
        KREL_PIXEL_OP_CASE(0)
        KREL_PIXEL_OP_CASE(1)
        KREL_PIXEL_OP_CASE(2)
        KREL_PIXEL_OP_CASE(3)
        KREL_PIXEL_OP_CASE(4)
        KREL_PIXEL_OP_CASE(5)
        KREL_PIXEL_OP_CASE(6)
        KREL_PIXEL_OP_CASE(7)
        KREL_PIXEL_OP_CASE(8)
        KREL_PIXEL_OP_CASE(9)
        KREL_PIXEL_OP_CASE(10)
        KREL_PIXEL_OP_CASE(11)
#undef KREL_PIXEL_OP_CASE
        default:
            return f(std::integral_constant<uint32_t, OP_NONE>{});
    }
}

}  // namespace Pixel
}  // namespace Gpu

#endif
