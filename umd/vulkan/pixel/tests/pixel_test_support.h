// What the pixel engine's tests share: surfaces filled with random bytes,
// pixel arrays over them, and plain scalar references of the block orders
// and the fast-path texel ops, written from the layout's description rather
// than from the engine's code.
#ifndef UMD_VULKAN_PIXEL_TESTS_PIXEL_TEST_SUPPORT_H
#define UMD_VULKAN_PIXEL_TESTS_PIXEL_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "umd/vulkan/pixel/fastpath_convert.h"
#include "umd/vulkan/pixel/surface_format.h"

namespace PixelTest {

// The order of the sixteen 4x4 quads of a 16x16 block, by quad row, then
// quad column.
constexpr uint32_t QUAD_ORDER[4][4] = {{2, 3, 4, 5}, {1, 0, 7, 6}, {14, 15, 8, 9}, {13, 12, 11, 10}};

// The two-bit interleave of a 4x4 quad.
inline uint32_t Interleave(uint32_t u, uint32_t v)
{
    return (u & 1) + 2 * (v & 1) + 4 * ((u >> 1) & 1) + 8 * ((v >> 1) & 1);
}

// T(x, y) of a 16x16 block.
inline uint32_t BlockSlot(uint32_t x, uint32_t y)
{
    return 16 * QUAD_ORDER[(y % 16) / 4][(x % 16) / 4] + Interleave(x % 4, y % 4);
}

// Block (bx, by) of a 64x64 tile.
inline uint32_t TileBlock(uint32_t bx, uint32_t by)
{
    return Interleave(bx % 4, by % 4);
}

struct OpShape {
    uint32_t src;
    uint32_t dst;
    uint32_t slot;
};

inline OpShape ShapeOf(Core::FastpathConversionOpType op)
{
    static const OpShape shapes[12] = {{4, 4, 4}, {4, 4, 4}, {3, 4, 4}, {4, 3, 4}, {4, 4, 4},    {1, 1, 1},
                                       {2, 2, 2}, {3, 3, 4}, {6, 6, 8}, {8, 8, 8}, {12, 12, 16}, {16, 16, 16}};
    const int i = static_cast<int>(op);
    return i >= 0 && i < 12 ? shapes[i] : OpShape{1, 1, 1};
}

// The per-texel effect of an op, written byte by byte; with fake, the
// widened ops fill the slot's fourth channel.
inline void ReferenceTexel(uint8_t* d, const uint8_t* s, Core::FastpathConversionOpType op, bool fake,
                           uint32_t fakeAlpha)
{
    using Op = Core::FastpathConversionOpType;
    switch (op) {
        case Op::B8G8R8A8_ToAndFrom_R8G8B8A8: {
            const uint8_t t[4] = {s[2], s[1], s[0], s[3]};
            std::memcpy(d, t, 4);
            return;
        }
        case Op::R8G8B8X8_To_R8G8B8A8:
        case Op::R8G8B8_To_R8G8B8A8: {
            const uint8_t t[4] = {s[0], s[1], s[2], 255};
            std::memcpy(d, t, 4);
            return;
        }
        default:
            break;
    }
    const uint32_t n = ShapeOf(op).dst;
    std::memmove(d, s, n);
    if (fake && (op == Op::Copy24b || op == Op::Copy48b || op == Op::Copy96b)) {
        for (uint32_t b = n; b < ShapeOf(op).slot; ++b) {
            d[b] = static_cast<uint8_t>(fakeAlpha >> (8 * (b - n)));
        }
    }
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// A surface format of an API format with its own view format and default
// swizzle.
inline Core::SurfaceFormat FormatOf(Core::Format format, uint32_t layout)
{
    Core::SurfaceFormat f{};
    f.format = format;
    f.viewFormat = Core::FormatQuery::GetViewFormat(format);
    f.layout = layout;
    const uint32_t(&swizzle)[4] = Core::FormatQuery::GetSwizzles(f.viewFormat);
    std::memcpy(f.swizzle, swizzle, sizeof(f.swizzle));
    return f;
}

}  // namespace PixelTest

#endif
