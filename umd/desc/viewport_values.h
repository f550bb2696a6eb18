// What the viewport, scissor and depth-bound writers store in the dynamic
// state and the internal uniform block: the values formed from the API's
// floats and rectangles, and the viewport's prebuilt batch of eight
// instructions.  The command-buffer writers decide when; this fixes what.
#ifndef UMD_DESC_VIEWPORT_VALUES_H
#define UMD_DESC_VIEWPORT_VALUES_H

#include <array>
#include <cmath>
#include <cstdint>

#include "umd/desc/dyd.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/gpu_float.h"

namespace Gpu {

// A float's single-precision bits with denormals stored as +0.
inline uint32_t FlushedFloatBits(float value)
{
    return Utils::GpuFloat_1_8_23_FlushSubnormal(F32ToU32(value));
}

// The scissor rectangle as stored: minima and exclusive ends.
struct ScissorBox {
    uint32_t minX = 1;
    uint32_t minY = 1;
    uint32_t endX = 1;
    uint32_t endY = 1;
};

constexpr uint32_t SCISSOR_LIMIT = 8192;

// The origin, taken as unsigned, is held to 0xFFFF and the extent to 8192;
// an axis whose end is below 1, is not past its origin or lies beyond
// 0xFFFF makes the whole rectangle empty, stored as (1, 1)..(1, 1) so that
// no pixel passes.  A negative origin thus empties the rectangle.
inline ScissorBox MakeScissorBox(int32_t x, int32_t y, uint32_t width, uint32_t height)
{
    auto axis = [](int32_t origin, uint32_t extent, uint32_t& lo, uint32_t& end) {
        const uint32_t u = static_cast<uint32_t>(origin);
        const int64_t o = u < 0xFFFF ? u : 0xFFFF;
        const int64_t e = o + (extent < SCISSOR_LIMIT ? extent : SCISSOR_LIMIT);
        if (e < 1 || o >= e || e > 0xFFFF) {
            return false;
        }
        auto clamp = [](int64_t v) {
            return static_cast<uint32_t>(v < 0 ? 0 : (v > SCISSOR_LIMIT ? SCISSOR_LIMIT : v));
        };
        lo = clamp(o);
        end = clamp(e);
        return true;
    };
    ScissorBox box;
    ScissorBox out;
    if (!axis(x, width, out.minX, out.endX) || !axis(y, height, out.minY, out.endY)) {
        return box;
    }
    return out;
}

// Viewport 0 as the dynamic state and the internal uniform block hold it.
struct ViewportValues {
    uint32_t xOffset = 0;
    uint32_t yOffset = 0;
    uint32_t zOffset = 0;
    int32_t minX = 0;
    int32_t minY = 0;
    int32_t maxX = 0;
    int32_t maxY = 0;
    uint32_t minZ = 0;
    uint32_t maxZ = 0;
    uint32_t zScaleBypass = 0;
    // Internal uniform words 0, 4, 8 and 12.
    float halfWidth = 0.0F;
    float halfHeight = 0.0F;
    float depthScale = 0.0F;
    float zero = 0.0F;
};

// Whole pixels, never below 0 (the writers clamp all four edges) and held
// inside the signed 32-bit field.
inline int32_t ViewportEdge(float value)
{
    const double f = std::floor(static_cast<double>(value));
    if (!(f > 0.0)) {
        return 0;
    }
    return f >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(f);
}

// depthMidpoint: the depth offset is the middle of the range instead of
// its minimum (the other depth convention).
inline ViewportValues MakeViewportValues(float x, float y, float width, float height, float minDepth,
                                         float maxDepth, bool depthMidpoint = false)
{
    ViewportValues v;
    v.xOffset = FlushedFloatBits(x + width / 2.0F);
    v.yOffset = FlushedFloatBits(y + height / 2.0F);
    v.minX = ViewportEdge(x);
    v.maxX = ViewportEdge(x + width);
    const float y1 = y + height;
    v.minY = ViewportEdge(y < y1 ? y : y1);
    v.maxY = ViewportEdge(y < y1 ? y1 : y);
    const uint32_t a = FlushedFloatBits(minDepth);
    const uint32_t b = FlushedFloatBits(maxDepth);
    const float lo = U32ToF32(a) < U32ToF32(b) ? U32ToF32(a) : U32ToF32(b);
    const float hi = U32ToF32(a) < U32ToF32(b) ? U32ToF32(b) : U32ToF32(a);
    v.minZ = FlushedFloatBits(lo);
    v.maxZ = FlushedFloatBits(hi);
    v.halfWidth = width * 0.5F;
    v.halfHeight = height * 0.5F;
    if (a == b) {
        v.zScaleBypass = 1;
        v.zOffset = 0;
        v.depthScale = 1.0F;
    } else {
        v.zOffset = depthMidpoint ? FlushedFloatBits((U32ToF32(a) + U32ToF32(b)) / 2.0F) : a;
        v.depthScale = U32ToF32(b) - U32ToF32(a);
    }
    return v;
}

// A depth bound clamped to [0, 1] (NaN to 0), denormals flushed.
inline uint32_t DepthBoundBits(float bound)
{
    const float c = bound > 0.0F ? (bound > 1.0F ? 1.0F : bound) : 0.0F;
    return FlushedFloatBits(c);
}

constexpr unsigned VIEWPORT_PAYLOAD_WORDS = 24;

// The eight instructions of a viewport write, for the dynamic state at
// bit 4096 and the internal uniform block at bit 15360: the four Vpd
// pairs, MaxZ, ZScaleBypass, the half extent and the depth scale.
inline std::array<unsigned int, VIEWPORT_PAYLOAD_WORDS> BuildViewportPayload(const ViewportValues& v)
{
    using E = Core::PayloadEncoder<1, Core::CommandPayloads>;
    namespace Vpd = DescLayout::Vpd;
    namespace Iu = Core::InternalUniform;
    constexpr unsigned DYD = DescLayout::Dyd::STATE_BASE_BIT;
    constexpr unsigned MISC = Iu::COMMAND_AREA_BASE_BIT;
    std::array<unsigned int, VIEWPORT_PAYLOAD_WORDS> words{};
    EncUtil::SetDesc<E, 0, DYD, Vpd::Offsets>(words, Vpd::Offsets::Pack(v.xOffset, v.yOffset));
    EncUtil::SetDesc<E, 3, DYD, Vpd::ZOffsetMinX>(words, Vpd::ZOffsetMinX::Pack(v.zOffset, v.minX));
    EncUtil::SetDesc<E, 6, DYD, Vpd::MinYMaxX>(words, Vpd::MinYMaxX::Pack(v.minY, v.maxX));
    EncUtil::SetDesc<E, 9, DYD, Vpd::MaxYMinZ>(words, Vpd::MaxYMinZ::Pack(v.maxY, v.minZ));
    EncUtil::SetDesc<E, 12, DYD, Core::MergeDesc<Vpd::MaxZ>>(words, v.maxZ);
    EncUtil::SetDesc<E, 15, DYD, Core::MergeDesc<DescLayout::Dyd::ZScaleBypass>>(words, v.zScaleBypass);
    EncUtil::SetDesc<E, 18, MISC, Iu::ViewportHalfExtent>(words,
                                                          Iu::ViewportHalfExtent::Pack(v.halfWidth, v.halfHeight));
    EncUtil::SetDesc<E, 21, MISC, Iu::ViewportDepthRange>(words, Iu::ViewportDepthRange::Pack(v.depthScale, v.zero));
    return words;
}

}  // namespace Gpu

#endif
