// The resource descriptors' values that their layouts fix, one table per
// descriptor: what a given input stores, read back bit by bit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "umd/vulkan/resource/resource_descriptors.h"
#include "umd/vulkan/resource/sampler.h"

namespace {

// Each row sets the descriptor fields directly, runs the patch step, then checks the three level
// fields. The level count is capped at the full mip chain of the largest dimension, the base at
// the last remaining level, and the count at what is left from the base.
TEST(DescriptorValuesTest, TheMipClampLowersLevelsBaseAndCountToTheExtent)
{
    const struct {
        uint32_t width, height, depth, levels, base, count;
        uint32_t expected[3];
    } cases[] = {
        {100, 50, 1, 10, 9, 1, {7, 6, 1}},
        {64, 16, 1, 10, 9, 10, {7, 6, 1}},
        {16, 16, 1, 10, 2, 8, {5, 2, 3}},
        {1, 1, 1, 4, 0, 4, {1, 0, 1}},
        // Already within the extent: unchanged.
        {64, 64, 1, 7, 1, 6, {7, 1, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        Core::DescriptorInfo slot = {};
        GpuTsharp* t = Core::TextureDescriptor::Tsharp(slot);
        GpuTsharpSetWidth(t, c.width);
        GpuTsharpSetHeight(t, c.height);
        GpuTsharpSetDepth(t, c.depth);
        GpuTsharpSetMipLevels(t, c.levels);
        GpuTsharpSetBaseMipLevel(t, c.base);
        GpuTsharpSetLevelCount(t, c.count);
        // The patch works on the slot in place, and t points into that slot, so the reads below
        // see the patched values.
        Core::TextureDescriptor::PatchTextureInfo(slot);
        EXPECT_EQ(GpuTsharpGetMipLevels(t), c.expected[0]);
        EXPECT_EQ(GpuTsharpGetBaseMipLevel(t), c.expected[1]);
        EXPECT_EQ(GpuTsharpGetLevelCount(t), c.expected[2]);
    }
}

TEST(DescriptorValuesTest, SamplerLevelsOfDetailAnisotropyAndComparison)
{
    const struct {
        float lod;
        uint32_t stored;
    } lods[] = {{1.0f, 64}, {14.0f, 896}, {20.0f, 896}, {-0.5f, 0x7E0}, {-20.0f, 0x480}, {0.0078125f, 1},
                {NAN, 0}};
    for (const auto& l : lods) {
        SCOPED_TRACE(l.lod);
        Core::SamplerCreateInfo info = {};
        info.minLod = l.lod;
        info.maxLod = l.lod;
        info.mipLodBias = l.lod;
        GpuSsharp s = {};
        Core::SamplerDescriptor::Build(info, s);
        EXPECT_EQ(GpuSsharpGetMinLod(&s), l.stored);
        EXPECT_EQ(GpuSsharpGetMaxLod(&s), l.stored);
        EXPECT_EQ(GpuSsharpGetMipLodBias(&s), l.stored);
        // Comparison off stores "always"; cube filtering always crosses faces.
        EXPECT_EQ(GpuSsharpGetCompareOp(&s), 7u);
        EXPECT_EQ(GpuSsharpGetSeamlessCubemap(&s), 1u);
    }
    const struct {
        float anisotropy;
        uint32_t stored;
    } anisotropies[] = {{16.5f, 15}, {4.9f, 3}, {1.0f, 0}};
    for (const auto& a : anisotropies) {
        SCOPED_TRACE(a.anisotropy);
        Core::SamplerCreateInfo info = {};
        info.anisotropyEnable = VK_TRUE;
        info.maxAnisotropy = a.anisotropy;
        GpuSsharp s = {};
        Core::SamplerDescriptor::Build(info, s);
        EXPECT_EQ(GpuSsharpGetAnisotropyEnable(&s), 1u);
        EXPECT_EQ(DescLayout::GetBits(&s, 55, 4), a.stored);
    }
}

TEST(DescriptorValuesTest, BufferSizesRoundToTheirUnitAndDynamicIndicesAreStored)
{
    const struct {
        uint32_t range;
        uint32_t storage;
        // Storage sizes round up to 4 bytes and uniform sizes to 16, so 17 becomes 20 and 32,
        // while an exact 16 stays as it is.
        uint32_t uniform;
    } sizes[] = {{13, 16, 16}, {16, 16, 16}, {17, 20, 32}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.range);
        std::array<uint8_t, 32> usharp{};
        std::array<uint8_t, 16> csharp{};
        Core::ImageDescriptor::BuildStorageBuffer(usharp.data(), 0x1000, c.range);
        Core::UniformDescriptor::Build(csharp.data(), 0x1000, c.range);
        EXPECT_EQ(DescLayout::GetBits(usharp.data(), 80, 32), c.storage);
        EXPECT_EQ(DescLayout::GetBits(csharp.data(), 64, 32), c.uniform);
    }
    const struct {
        uint32_t index;
        uint32_t enable;
        // An index of 0xFFFFFFFF means no dynamic index and clears both fields. Other values keep
        // their low 4 bits, so 17 stores 1.
        uint32_t stored;
    } indices[] = {{3, 1, 3}, {0xFFFFFFFF, 0, 0}, {17, 1, 1}};
    for (const auto& c : indices) {
        SCOPED_TRACE(c.index);
        std::array<uint8_t, 32> usharp{};
        std::array<uint8_t, 16> csharp{};
        Core::ImageDescriptor::BuildStorageBuffer(usharp.data(), 0x1000, 64, c.index);
        Core::UniformDescriptor::Build(csharp.data(), 0x1000, 64, c.index);
        EXPECT_EQ(DescLayout::GetBits(csharp.data(), 96, 1), c.enable);
        EXPECT_EQ(DescLayout::GetBits(csharp.data(), 97, 4), c.stored);
        // These bits lie past the first 16 bytes, so the storage buffer needs the larger 32-byte
        // array.
        EXPECT_EQ(DescLayout::GetBits(usharp.data(), 134, 1), c.enable);
        EXPECT_EQ(DescLayout::GetBits(usharp.data(), 135, 4), c.stored);
    }
}

}  // namespace
