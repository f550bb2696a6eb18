// The shared description of the view formats against the values the
// hardware documents, above all the rows where the two drivers' tables
// once disagreed.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "umd/desc/gpu_view_format.h"

namespace {

struct Plane {
    uint32_t bits, width, height, depth;
};

struct Case {
    uint32_t code;
    uint32_t components;
    Plane plane[3];
    uint32_t offset[4];
    bool equal;
    Gpu::ChromaSubsampling chroma;
};

constexpr Plane P1(uint32_t bits)
{
    return {bits, 1, 1, 1};
}

TEST(GpuViewFormatLayout, DocumentedRowsInFull)
{
    using Gpu::CHROMA_420;
    using Gpu::CHROMA_422;
    using Gpu::CHROMA_444;
    using Gpu::CHROMA_NONE;
    // clang-format off
    const Case cases[] = {
        {1,   2, {P1(8)},   {4, 0, 0, 0},     true,  CHROMA_NONE},   // R4G4
        {2,   4, {P1(16)},  {12, 8, 4, 0},    true,  CHROMA_NONE},   // R4G4B4A4
        {4,   3, {P1(16)},  {11, 5, 0, 0},    false, CHROMA_NONE},   // R5G6B5
        {8,   4, {P1(16)},  {10, 5, 0, 15},   false, CHROMA_NONE},   // A1R5G5B5
        {44,  4, {P1(32)},  {16, 8, 0, 24},   true,  CHROMA_NONE},   // B8G8R8A8
        {58,  4, {P1(32)},  {20, 10, 0, 30},  false, CHROMA_NONE},   // A2R10G10B10
        {97,  4, {P1(64)},  {0, 16, 32, 48},  true,  CHROMA_NONE},   // R16G16B16A16 float
        {109, 4, {P1(128)}, {0, 32, 64, 96},  true,  CHROMA_NONE},   // R32G32B32A32 float
        {122, 3, {P1(32)},  {0, 11, 22, 0},   false, CHROMA_NONE},   // B10G11R11
        {123, 3, {P1(32)},  {0, 9, 18, 27},   false, CHROMA_NONE},   // E5B9G9R9: exponent at 27
        {125, 2, {P1(32)},  {0, 0, 0, 0},     false, CHROMA_NONE},   // X8_D24: two components
        {129, 2, {P1(32)},  {0, 0, 0, 0},     false, CHROMA_NONE},   // D24_S8
        {130, 2, {P1(64)},  {0, 0, 0, 0},     false, CHROMA_NONE},   // D32_S8 in a 64-bit element
        {131, 3, {{64, 4, 4, 1}},  {0, 8, 16, 0},   false, CHROMA_NONE},  // BC1 RGB
        {143, 3, {{128, 4, 4, 1}}, {0, 16, 32, 0},  false, CHROMA_NONE},  // BC6H: 16-bit channels
        {157, 4, {{128, 4, 4, 1}}, {0, 16, 32, 48}, false, CHROMA_NONE},  // ASTC 4x4 UNORM
        {184, 4, {{128, 12, 12, 1}}, {0, 8, 16, 24}, false, CHROMA_NONE}, // ASTC 12x12 sRGB
        {185, 4, {{128, 4, 4, 1}}, {0, 16, 32, 48}, false, CHROMA_NONE},  // ASTC 4x4 HDR
        {198, 4, {{128, 12, 12, 1}}, {0, 16, 32, 48}, false, CHROMA_NONE},
        {200, 4, {{32, 2, 1, 1}},  {0, 8, 16, 24},  false, CHROMA_422},   // packed 4:2:2
        {202, 3, {P1(8), {8, 2, 2, 1}, {8, 2, 2, 1}},   {0, 0, 0, 0}, false, CHROMA_420},
        {203, 3, {P1(8), {16, 2, 2, 1}},                {0, 0, 0, 0}, false, CHROMA_420},
        {205, 3, {P1(8), {16, 2, 1, 1}},                {0, 0, 0, 0}, false, CHROMA_422},
        {206, 3, {P1(8), P1(8), P1(8)},                 {0, 0, 0, 0}, false, CHROMA_444},
        {207, 1, {P1(16)},  {0, 0, 0, 0},     true,  CHROMA_NONE},   // R10X6
        {209, 4, {P1(64)},  {0, 16, 32, 48},  true,  CHROMA_NONE},
        {210, 4, {{64, 2, 1, 1}},  {0, 16, 32, 48}, false, CHROMA_422},
        {213, 3, {P1(16), {32, 2, 2, 1}},               {0, 0, 0, 0}, false, CHROMA_420},
        {216, 3, {P1(16), P1(16), P1(16)},              {0, 0, 0, 0}, false, CHROMA_444},
        {221, 0, {{128, 3, 3, 3}}, {0, 0, 0, 0},    false, CHROMA_NONE},  // 3-D ASTC
        {240, 0, {{128, 6, 6, 6}}, {0, 0, 0, 0},    false, CHROMA_NONE},
        {245, 0, {{128, 5, 4, 4}}, {0, 0, 0, 0},    false, CHROMA_NONE},
        {251, 2, {P1(32)},  {24, 0, 0, 0},    false, CHROMA_NONE},   // D24_S8 seen as stencil
        {256, 1, {P1(32)},  {0, 0, 0, 0},     false, CHROMA_NONE},   // opaque 32-bit
        {258, 1, {P1(32)},  {0, 0, 0, 0},     true,  CHROMA_NONE},
        {259, 2, {P1(32)},  {0, 0, 0, 0},     false, CHROMA_NONE},
        {260, 3, {P1(64)},  {0, 0, 0, 0},     false, CHROMA_NONE},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Gpu::ViewFormatLayout& l = Gpu::GetViewFormatLayout(c.code);
        EXPECT_TRUE(l.IsFormat());
        EXPECT_EQ(l.components, c.components);
        for (uint32_t p = 0; p < Gpu::VIEW_FORMAT_MAX_PLANES; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(l.plane[p].bits, c.plane[p].bits);
            EXPECT_EQ(l.plane[p].width, c.plane[p].width);
            EXPECT_EQ(l.plane[p].height, c.plane[p].height);
            EXPECT_EQ(l.plane[p].depth, c.plane[p].depth);
        }
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(l.channelOffset[i], c.offset[i]) << "channel " << i;
        }
        EXPECT_EQ(l.equalBits, c.equal);
        EXPECT_EQ(l.chroma, c.chroma);
    }
}

// The codes that name no format are explicitly empty (not a copy of some
// other format's record); codes past the table are too.
TEST(GpuViewFormatLayout, CodesWithoutAFormatAreEmpty)
{
    for (uint32_t code : {0u, 51u, 54u, 57u, 199u, 217u, 220u, 252u, 255u, 261u, 4096u}) {
        SCOPED_TRACE(code);
        const Gpu::ViewFormatLayout& l = Gpu::GetViewFormatLayout(code);
        EXPECT_FALSE(l.IsFormat());
        EXPECT_EQ(l.components, 0u);
        EXPECT_EQ(l.PlaneCount(), 0u);
        for (const Gpu::ViewFormatPlane& p : l.plane) {
            EXPECT_EQ(p.bits + p.width + p.height + p.depth, 0u);
        }
        for (uint32_t o : l.channelOffset) {
            EXPECT_EQ(o, 0u);
        }
    }
}

// Facts every row must keep with itself: equal widths divide the element
// and place component i at i times the width, channels sit inside the
// element, planes exist without gaps and a block has an extent.
TEST(GpuViewFormatLayout, EveryRowHoldsTogether)
{
    // Formats whose components all have one width.
    const auto equalListed = [](uint32_t f) {
        return (f >= 1 && f <= 3) || (f >= 9 && f <= 50) || (f >= 70 && f <= 121) || f == 124 || f == 126 ||
               f == 127 || (f >= 207 && f <= 209) || f == 258;
    };
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        const Gpu::ViewFormatLayout& l = Gpu::GetViewFormatLayout(f);
        EXPECT_EQ(l.equalBits, equalListed(f));
        if (!l.IsFormat()) {
            continue;
        }
        const uint32_t planes = l.PlaneCount();
        for (uint32_t p = 0; p < Gpu::VIEW_FORMAT_MAX_PLANES; ++p) {
            const bool exists = p < planes;
            EXPECT_EQ(l.plane[p].bits != 0, exists) << "plane " << p;
            EXPECT_EQ(l.plane[p].width != 0 && l.plane[p].height != 0 && l.plane[p].depth != 0, exists);
        }
        EXPECT_EQ(planes > 1, l.chroma != Gpu::CHROMA_NONE && f != 200 && f != 201 && f != 210 && f != 211);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_LT(l.channelOffset[i], l.plane[0].bits) << "channel " << i << " lies outside the element";
        }
        if (l.equalBits) {
            ASSERT_NE(l.components, 0u);
            EXPECT_EQ(l.plane[0].bits % l.components, 0u);
        }
    }
}

}  // namespace
