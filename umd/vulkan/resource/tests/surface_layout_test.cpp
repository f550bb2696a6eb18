// The surface layout of one level and plane: layout codes, blocks, strides
// and sizes of worked images, and what a mip chain writes back for its
// later levels.
#include <gtest/gtest.h>

#include <algorithm>

#include "umd/vulkan/resource/surface_layout.h"

namespace {

using Core::ImageBase;
using Core::MemoryLayoutInfo;
using Core::SurfaceMemoryCreateInfo;

// The format constants carry the numbers Vulkan assigns to these formats, and OPTIMAL and LINEAR
// follow VkImageTiling in the same way, so the tests need no Vulkan header.
constexpr Core::Format R8_UNORM = 9;
constexpr Core::Format R8G8B8_UNORM = 23;
constexpr Core::Format R8G8B8A8_UNORM = 37;
constexpr Core::Format R16G16B16_UNORM = 84;
constexpr Core::Format R64G64B64A64_SFLOAT = 121;
constexpr uint32_t OPTIMAL = 0;
constexpr uint32_t LINEAR = 1;

// Everything not set here stays zero: no imposed stride, no buffer pitch, no header stride, mip
// level 0. The layout code is passed in directly, so a test can also ask for the window-system
// layouts 3 and 4 without going through ConvertTiling.
SurfaceMemoryCreateInfo OneLevel(Core::Format format, uint32_t width, uint32_t height, uint32_t layout)
{
    SurfaceMemoryCreateInfo info = {};
    info.width = width;
    info.height = height;
    info.depth = 1;
    info.mipLevels = 1;
    info.format = format;
    info.layout = layout;
    return info;
}

TEST(SurfaceLayoutTest, WorkedPlanes)
{
    struct Case {
        const char* name;
        Core::Format format;
        uint32_t width, height, samples, tiling;
        uint8_t rowStrideGiven;
        uint32_t givenStride;
        uint8_t fromBuffer;
        uint32_t bufferPitch;
        // Expected:
        uint32_t layout;
        // Blocks across and down. A zero nx marks a linear case, for which the block checks below
        // are skipped.
        uint32_t blockBits, nx, ny;
        uint32_t rowStride, lineRowStride, sliceStride, alignment;
        uint64_t size;
    };
    // The first row, traced: 64 x 64 texels of 4 bytes make a block of 16384 bytes, or 131072
    // bits. 100 texels need 2 blocks each way, so a row of blocks is 32768 bytes, one line of
    // texels is 32768 / 64 = 512, and the slice is 2 * 32768 = 65536. In the linear row 400 bytes
    // are padded to 512, and 100 such rows, 51200 bytes, end at the next multiple of 4096, 53248.
    const Case cases[] = {
        {"100x100 RGBA8 optimal: 64x64 tiles", R8G8B8A8_UNORM, 100, 100, 1, OPTIMAL, 0, 0, 0, 0,
         2, 131072, 2, 2, 32768, 512, 65536, 4096, 65536},
        {"100x100 RGBA8 linear: rows padded to 512", R8G8B8A8_UNORM, 100, 100, 1, LINEAR, 0, 0, 0, 0,
         0, 32, 0, 0, 512, 512, 53248, 4096, 53248},
        {"40x40 R8 optimal: 32x16 blocks, ny 3 rounded to 4", R8_UNORM, 40, 40, 1, OPTIMAL, 0, 0, 0, 0,
         1, 4096, 2, 4, 1024, 64, 4096, 4096, 4096},
        {"24-bit clumps count as 32", R8G8B8_UNORM, 100, 100, 1, OPTIMAL, 0, 0, 0, 0,
         2, 131072, 2, 2, 32768, 512, 65536, 4096, 65536},
        {"48-bit clumps count as 64", R16G16B16_UNORM, 16, 16, 1, LINEAR, 0, 0, 0, 0,
         0, 64, 0, 0, 512, 512, 8192, 4096, 8192},
        {"256-bit clumps", R64G64B64A64_SFLOAT, 100, 100, 1, OPTIMAL, 0, 0, 0, 0,
         2, 1048576, 2, 2, 262144, 4096, 524288, 4096, 524288},
        // Four samples are four slices: nz = 4, three slice strides more.
        {"four samples", R8G8B8A8_UNORM, 64, 64, 4, OPTIMAL, 0, 0, 0, 0,
         2, 131072, 1, 1, 16384, 256, 16384, 4096, 65536},
        {"imposed stride under layout 0", R8G8B8A8_UNORM, 100, 30, 1, LINEAR, 1, 448, 0, 0,
         0, 32, 0, 0, 448, 448, 13440, 1, 13440},
        {"image over a buffer", R8G8B8A8_UNORM, 100, 30, 1, LINEAR, 0, 0, 1, 400,
         0, 32, 0, 0, 400, 400, 12000, 256, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t layout = ImageBase::ConvertTiling({c.width, c.height, 1}, c.format, c.tiling, 0);
        EXPECT_EQ(layout, c.layout);
        SurfaceMemoryCreateInfo info = OneLevel(c.format, c.width, c.height, layout);
        // A given stride or buffer pitch is taken without padding: 448 * 30 = 13440 and 400 * 30 =
        // 12000, while the same width without one is padded to 512. These two cases also expect
        // alignments of 1 and 256 in place of 4096.
        info.rowStrideGiven = c.rowStrideGiven;
        info.rowStride = c.givenStride;
        info.fromBuffer = c.fromBuffer;
        info.bufferRowPitch = c.bufferPitch;
        MemoryLayoutInfo result = {};
        ImageBase::GetSurfaceMemoryLayout(info, c.samples, result);
        EXPECT_EQ(result.blockSizeInBits, c.blockBits);
        if (c.nx != 0) {
            // Rows of blocks are unpadded under layouts 1-4, so the row
            // stride names nx and the slice stride ny.
            EXPECT_EQ(uint64_t{result.rowStride} * 8 / result.blockSizeInBits, c.nx);
            EXPECT_EQ(result.sliceStride / result.rowStride, c.ny);
        }
        EXPECT_EQ(result.rowStride, c.rowStride);
        EXPECT_EQ(result.lineRowStride, c.lineRowStride);
        EXPECT_EQ(result.sliceStride, c.sliceStride);
        EXPECT_EQ(result.alignment, c.alignment);
        EXPECT_EQ(result.size, c.size);
        // With a single level the distance between layers is the level's whole size, samples
        // included: four samples give 4 * 16384 = 65536 for both.
        EXPECT_EQ(result.layerStride, c.size);
        EXPECT_EQ(result.hdrStride, 0u);
    }
}

TEST(SurfaceLayoutTest, TiledImageSwitchesToBlocksWhereALevelGetsSmall)
{
    // 400 texels: levels 0-2 keep at least 64 clumps, level 3 has 50.
    SurfaceMemoryCreateInfo info = OneLevel(R8G8B8A8_UNORM, 400, 400, 2);
    info.mipLevels = 6;
    const uint32_t recorded[] = {2, 2, 2, 1, 1, 1};
    // The levels must run in ascending order on the same info: the layout call writes switchLevel
    // and the power-of-two extent into it at level 3, and levels 4 and 5 are still expected to
    // carry them.
    for (uint32_t level = 0; level < 6; ++level) {
        SCOPED_TRACE(level);
        info.mipLevel = level;
        // The caller supplies the extent of the level itself, so 400 becomes 200, 100, 50, 25 and
        // 12.
        info.width = info.height = std::max(1u, 400u >> level);
        MemoryLayoutInfo result = {};
        ImageBase::GetSurfaceMemoryLayout(info, 1, result);
        EXPECT_EQ(ImageBase::ConvertLayoutForMultiPlane(info), recorded[level]);
        // Level 3 is 50 texels wide, the first below 64, and 50 rounds up to 64. Later levels
        // halve that 64 instead of rounding their own extent.
        if (level >= 3) {
            EXPECT_EQ(info.switchLevel, 3u);
            EXPECT_EQ(info.pow2Width, 64u) << "the power-of-two extent of level 3";
        }
        if (level == 4) {
            // Layer extent 64 >> 1 = 32: 2 x 2 blocks of 16 x 16 RGBA8.
            SurfaceMemoryCreateInfo layer = OneLevel(R8G8B8A8_UNORM, 32, 32, 1);
            MemoryLayoutInfo direct = {};
            ImageBase::GetSurfaceMemoryLayout(layer, 1, direct);
            EXPECT_EQ(result.layerStride, direct.size);
            EXPECT_EQ(result.rowStride, 2048u);
        }
    }
}

TEST(SurfaceLayoutTest, LinearMipChainStridesLayersByThePowerOfTwoExtent)
{
    SurfaceMemoryCreateInfo info = OneLevel(R8G8B8A8_UNORM, 100, 60, 0);
    info.mipLevels = 3;
    // 100 x 60 rounds up to 128 x 64 at level 0, and each later level halves this extent, not its
    // real one: level 1 is 50 x 30 but its layers are strided as 64 x 32.
    const uint32_t layerExtent[][2] = {{128, 64}, {64, 32}, {32, 16}};
    for (uint32_t level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        info.mipLevel = level;
        info.width = std::max(1u, 100u >> level);
        info.height = std::max(1u, 60u >> level);
        MemoryLayoutInfo result = {};
        ImageBase::GetSurfaceMemoryLayout(info, 1, result);
        SurfaceMemoryCreateInfo layer = OneLevel(R8G8B8A8_UNORM, layerExtent[level][0], layerExtent[level][1], 0);
        MemoryLayoutInfo direct = {};
        ImageBase::GetSurfaceMemoryLayout(layer, 1, direct);
        EXPECT_EQ(result.layerStride, direct.size);
    }
    // The written-back extent stays that of level 0 after all three levels, so it is halved on use
    // and not in place.
    EXPECT_EQ(info.pow2Width, 128u);
    EXPECT_EQ(info.pow2Height, 64u);
}

TEST(SurfaceLayoutTest, WindowSystemLayoutsAndImposedStrides)
{
    // Layout 4 makes the width block count odd: 64 clumps = 4 blocks -> 5.
    SurfaceMemoryCreateInfo info = OneLevel(R8G8B8A8_UNORM, 64, 16, 4);
    MemoryLayoutInfo result = {};
    ImageBase::GetSurfaceMemoryLayout(info, 1, result);
    // A block here is 16 x 8 texels of 4 bytes, 512 bytes, so one line of texels takes an eighth
    // of the row of blocks.
    EXPECT_EQ(result.rowStride, 5u * 512);
    EXPECT_EQ(result.lineRowStride, 5u * 512 / 8);
    // Layout 3: 32 x 4 blocks, no rounding; an imposed stride replaces only
    // the row stride.
    info = OneLevel(R8G8B8A8_UNORM, 64, 16, 3);
    ImageBase::GetSurfaceMemoryLayout(info, 1, result);
    // 64 texels make 2 blocks of 32 x 4, and 16 lines make 4 rows of blocks: 4 * 1024 = 4096 bytes
    // a slice.
    EXPECT_EQ(result.rowStride, 2u * 512);
    EXPECT_EQ(result.sliceStride, 4096u);
    info.rowStrideGiven = 1;
    info.rowStride = 8192;
    info.hdrStride = 96;
    ImageBase::GetSurfaceMemoryLayout(info, 1, result);
    EXPECT_EQ(result.rowStride, 8192u);
    // The line and slice strides are derived from the imposed stride: 8192 / 4 lines = 2048, and 4
    // rows of blocks * 8192. Unlike under layout 0, the alignment stays 4096, and the header
    // stride is passed through.
    EXPECT_EQ(result.lineRowStride, 2048u);
    EXPECT_EQ(result.sliceStride, 4u * 8192);
    EXPECT_EQ(result.alignment, 4096u);
    EXPECT_EQ(result.hdrStride, 96u);
}

TEST(SurfaceLayoutTest, LinearForShadingRateAndInvocationMaskUsage)
{
    // The two usage bits force linear even for an optimal image large enough for 64 x 64 tiles.
    // Without them, one side below 64 is enough to drop to 16 x 16 blocks, and 64 itself still
    // gets tiles.
    EXPECT_EQ(ImageBase::ConvertTiling({256, 256, 1}, R8_UNORM, OPTIMAL, 0x100), 0u);
    EXPECT_EQ(ImageBase::ConvertTiling({256, 256, 1}, R8_UNORM, OPTIMAL, 0x40000), 0u);
    EXPECT_EQ(ImageBase::ConvertTiling({256, 63, 1}, R8_UNORM, OPTIMAL, 0), 1u);
    EXPECT_EQ(ImageBase::ConvertTiling({64, 64, 1}, R8_UNORM, OPTIMAL, 0), 2u);
}

}  // namespace
