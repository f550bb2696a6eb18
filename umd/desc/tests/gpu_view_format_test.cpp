// The shared description of the view formats against the values the
// hardware documents, above all the rows where the two drivers' tables
// once disagreed.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "umd/desc/gpu_format_layout.h"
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

// The width of every component of every row, as the GL driver's channel
// description lists them (components lowest bits first): the Vulkan
// texel layouts and the irregular-bits rows are held to the same widths.
TEST(GpuViewFormatLayout, ComponentWidthsOfEveryRow)
{
    struct Widths {
        uint32_t first, last, step;
        uint32_t bits[4];
    };
    // clang-format off
    const Widths listed[] = {
        {4, 5, 1, {5, 6, 5, 1}},     {131, 134, 1, {5, 6, 5, 1}},  {6, 7, 1, {1, 5, 5, 5}},
        {8, 8, 1, {5, 5, 5, 1}},     {58, 69, 1, {10, 10, 10, 2}}, {210, 216, 1, {10, 10, 10, 10}},
        {122, 122, 1, {11, 11, 10, 0}}, {153, 156, 1, {11, 11, 11, 11}}, {123, 123, 1, {9, 9, 9, 9}},
        {143, 144, 1, {16, 16, 16, 16}}, {157, 183, 2, {16, 16, 16, 16}}, {135, 136, 1, {5, 6, 5, 4}},
        {137, 138, 1, {5, 6, 5, 8}}, {149, 150, 1, {8, 8, 8, 1}},  {139, 142, 1, {8, 8, 8, 8}},
        {145, 148, 1, {8, 8, 8, 8}}, {151, 152, 1, {8, 8, 8, 8}},  {158, 184, 2, {8, 8, 8, 8}},
        {200, 206, 1, {8, 8, 8, 8}}, {125, 125, 1, {24, 8, 0, 0}}, {128, 128, 1, {16, 8, 0, 0}},
        {129, 129, 1, {24, 8, 0, 0}}, {130, 130, 1, {32, 8, 0, 0}}, {259, 259, 1, {8, 24, 0, 0}},
        {260, 260, 1, {32, 8, 24, 0}},
    };
    // clang-format on
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        const Gpu::ViewFormatLayout& l = Gpu::GetViewFormatLayout(f);
        uint32_t expected[4] = {0, 0, 0, 0};
        if (l.equalBits) {
            for (uint32_t i = 0; i < l.components; ++i) {
                expected[i] = l.plane[0].bits / l.components;
            }
        }
        for (const Widths& w : listed) {
            if (f >= w.first && f <= w.last && (f - w.first) % w.step == 0) {
                for (uint32_t i = 0; i < l.components; ++i) {
                    expected[i] = w.bits[i];
                }
            }
        }
        // Every other row (ASTC HDR, 3-D ASTC, the stencil view of D24_S8,
        // the opaque 32-bit elements, the codes without a format) has none.
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(l.componentBits[i], expected[i]) << "component " << i;
        }
    }
}

// The widths of the core Vulkan formats' texels, lowest bits first, as
// their names read (the depth and stencil formats and E5B9G9R9 as listed
// beside them), now taken from the view formats' components.
TEST(GpuFormatLayout, CoreFormatWidthsAsTheirNamesRead)
{
    struct Family {
        uint32_t first, count;
        uint32_t bits[4];
    };
    // clang-format off
    const Family families[] = {
        {1, 1, {4, 4, 0, 0}},  // R4G4_UNORM_PACK8
        {2, 1, {4, 4, 4, 4}},  // R4G4B4A4_UNORM_PACK16
        {3, 1, {4, 4, 4, 4}},  // B4G4R4A4_UNORM_PACK16
        {4, 1, {5, 6, 5, 0}},  // R5G6B5_UNORM_PACK16
        {5, 1, {5, 6, 5, 0}},  // B5G6R5_UNORM_PACK16
        {6, 1, {1, 5, 5, 5}},  // R5G5B5A1_UNORM_PACK16
        {7, 1, {1, 5, 5, 5}},  // B5G5R5A1_UNORM_PACK16
        {8, 1, {5, 5, 5, 1}},  // A1R5G5B5_UNORM_PACK16
        {9, 7, {8, 0, 0, 0}},  // R8
        {16, 7, {8, 8, 0, 0}},  // R8G8
        {23, 7, {8, 8, 8, 0}},  // R8G8B8
        {30, 7, {8, 8, 8, 0}},  // B8G8R8
        {37, 7, {8, 8, 8, 8}},  // R8G8B8A8
        {44, 7, {8, 8, 8, 8}},  // B8G8R8A8
        {51, 7, {8, 8, 8, 8}},  // A8B8G8R8_PACK32
        {58, 6, {10, 10, 10, 2}},  // A2R10G10B10_PACK32
        {64, 6, {10, 10, 10, 2}},  // A2B10G10R10_PACK32
        {70, 7, {16, 0, 0, 0}},  // R16
        {77, 7, {16, 16, 0, 0}},  // R16G16
        {84, 7, {16, 16, 16, 0}},  // R16G16B16
        {91, 7, {16, 16, 16, 16}},  // R16G16B16A16
        {98, 3, {32, 0, 0, 0}},  // R32
        {101, 3, {32, 32, 0, 0}},  // R32G32
        {104, 3, {32, 32, 32, 0}},  // R32G32B32
        {107, 3, {32, 32, 32, 32}},  // R32G32B32A32
        {110, 3, {64, 0, 0, 0}},  // R64
        {113, 3, {64, 64, 0, 0}},  // R64G64
        {116, 3, {64, 64, 64, 0}},  // R64G64B64
        {119, 3, {64, 64, 64, 64}},  // R64G64B64A64
        {122, 1, {11, 11, 10, 0}},  // B10G11R11_UFLOAT_PACK32
        {123, 1, {9, 9, 9, 5}},  // E5B9G9R9_UFLOAT_PACK32
        {124, 1, {16, 0, 0, 0}},  // D16_UNORM
        {125, 1, {24, 8, 0, 0}},  // X8_D24_UNORM_PACK32
        {126, 1, {32, 0, 0, 0}},  // D32_SFLOAT
        {127, 1, {8, 0, 0, 0}},  // S8_UINT
        {128, 1, {16, 8, 0, 0}},  // D16_UNORM_S8_UINT
        {129, 1, {24, 8, 0, 0}},  // D24_UNORM_S8_UINT
        {130, 1, {32, 8, 0, 0}},  // D32_SFLOAT_S8_UINT
    };
    // clang-format on
    uint32_t next = 1;
    for (const Family& family : families) {
        for (uint32_t f = family.first; f < family.first + family.count; ++f) {
            SCOPED_TRACE(f);
            EXPECT_EQ(f, next++) << "the families cover the core formats without gaps";
            const Gpu::FormatLayout layout = Gpu::GetCoreFormatLayout(f);
            for (uint32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(layout.bits[i], family.bits[i]) << "channel " << i;
                EXPECT_EQ(layout.bits[i] != 0, layout.channels[i] != '\0') << "channel " << i;
            }
        }
    }
    EXPECT_EQ(next, 131u);
    for (uint32_t f : {0u, 131u, 184u}) {
        const Gpu::FormatLayout layout = Gpu::GetCoreFormatLayout(f);
        EXPECT_EQ(layout.bits[0] + layout.bits[1] + layout.bits[2] + layout.bits[3], 0u) << f;
    }
}

// The ASTC family as the format list gives it: 2-D 157-198 (LDR UNORM
// and sRGB, then HDR) and 3-D 221-250; the 3-D ones are the volume blocks.
// BC7 (145, 146) shares the 4x4 sRGB ASTC block's layout and is not ASTC.
TEST(GpuViewFormat, AstcFamilyOverEveryCode)
{
    for (uint32_t code = 0; code <= Gpu::VIEW_FORMAT_COUNT; ++code) {
        SCOPED_TRACE(code);
        const bool volume = code >= 221 && code <= 250;
        EXPECT_EQ(Gpu::IsAstcViewFormat(code), (code >= 157 && code <= 198) || volume);
        EXPECT_EQ(Gpu::IsVolumeBlockViewFormat(code), volume);
    }
}

// The two-plane 4:2:0 formats as the format list gives them: 203 (8-bit)
// and 213 (10 bits in 16); the two-plane 4:2:2 ones (205, 215) and the
// three-plane 4:2:0 ones (202, 212) are not.
TEST(GpuViewFormat, TwoPlane420OverEveryCode)
{
    for (uint32_t code = 0; code <= Gpu::VIEW_FORMAT_COUNT; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Gpu::IsTwoPlane420ViewFormat(code), code == 203 || code == 213);
    }
}

}  // namespace
