// What the driver reads of images and image views: level extents, plane
// addresses, strides, layouts and prebuilt descriptor slots, read from the
// surfaces a real image lays out for itself.
#include <gtest/gtest.h>

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace {

// Lays out real images with no device behind them, binds each at a chosen address and compares
// what images and views answer with hand-worked numbers or with the surface records. The usual
// path is InitBoundImage, then a view built from AccessorViewInfo, then reads through that view.
// The order matters: surfaces get their addresses from the bind, and the view's create info points
// at the image, so the image is declared first and destroyed last. The sampler checks stand apart
// and need no image.
constexpr Core::Format ACCESSOR_RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;
// Two planes with 4:2:0 subsampling: one byte of luma per texel, then a chroma plane of half the
// width and height with two bytes per texel.
constexpr Core::Format ACCESSOR_NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

// An image made as the API makes it, without a device, and placed at a GPU
// address as a bind of that address would.
::testing::AssertionResult InitBoundImage(Core::Image& image, const Core::ImageCreateInfo& info, uint64_t address)
{
    // Init has to come first, since it lays out the surfaces that the bind then places. Returning
    // an AssertionResult lets the caller's ASSERT_TRUE stop the test and still print the error
    // code; a fatal gtest assertion cannot be used in a function that returns a value.
    const ErrorCode init = image.Init(info, Core::HostMemAllocator(), nullptr);
    if (init != EC_SUCCESS) {
        return ::testing::AssertionFailure() << "Init returned " << init;
    }
    // The address is only a number here: the tests do arithmetic on it and never read through it,
    // so no memory has to exist behind it.
    const ErrorCode bind = image.BindMemory(nullptr, address, nullptr, nullptr);
    if (bind != EC_SUCCESS) {
        return ::testing::AssertionFailure() << "BindMemory returned " << bind;
    }
    return ::testing::AssertionSuccess();
}

// Describes a view of exactly one level and one layer. For a 2D view of a 3D image, baseLayer
// selects a depth slice instead of an array layer.
Core::ImageViewCreateInfo AccessorViewInfo(Core::Image& image, VkImageViewType type, Core::Format format,
                                           uint32_t aspect, uint32_t baseLevel = 0, uint32_t baseLayer = 0)
{
    Core::ImageViewCreateInfo info = {};
    info.image = &image;
    info.viewType = static_cast<uint32_t>(type);
    info.format = format;
    // Order is aspect, first level, level count, first layer, layer count. Level 1 with layer 3 of
    // a colour image becomes {COLOR, 1, 1, 3, 1}.
    info.subresourceRange = {aspect, baseLevel, 1, baseLayer, 1};
    return info;
}

TEST(ImageAccessorTest, LevelExtentsNeverDropBelowOne)
{
    Core::Image image;
    // Five levels are numbered 0 to 4, so the loop's last step, level 5, already asks for an
    // extent past the mip chain and must still get 1.
    ASSERT_TRUE(InitBoundImage(image, ImageInfo(VK_IMAGE_TYPE_3D, ACCESSOR_RGBA8, 16, 4, 8, 5), 0x100000));
    // Each entry is the extent shifted right by the level, raised to 1 when the shift gives 0. The
    // height of 4 runs 4, 2, 1, and then 4 >> 3 is 0 and reads as 1.
    const uint32_t widths[] = {16, 8, 4, 2, 1, 1};
    const uint32_t heights[] = {4, 2, 1, 1, 1, 1};
    const uint32_t depths[] = {8, 4, 2, 1, 1, 1};
    for (uint32_t level = 0; level < 6; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(image.GetWidth(level), widths[level]);
        EXPECT_EQ(image.GetHeight(level), heights[level]);
        EXPECT_EQ(image.GetDepth(level), depths[level]);
    }
    EXPECT_EQ(image.GetWidth(31), 1u);
    // Shifting a 32-bit value by 32 or more is undefined in C++, so a level of 40 has to be caught
    // before the shift; level 31 above is the last one that may be shifted.
    EXPECT_EQ(image.GetWidth(40), 1u) << "no shift past the width of the extent";

    Core::ImageView view(Core::ApiMode::VULKAN);
    ASSERT_EQ(view.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_3D, ACCESSOR_RGBA8,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, 2),
                                nullptr),
              0u);
    // The view answers for its base level, here 2: 16 >> 2 is 4, and 4 >> 2 is 1.
    EXPECT_EQ(view.GetWidth(), 4u);
    EXPECT_EQ(view.GetHeight(), 1u);
}

TEST(ImageAccessorTest, SliceOfALargeVolumeKeepsItsHighAddressBits)
{
    // A 4096 x 4096 x 128 volume of RGBA8: every depth slice is 64 MiB, so
    // slice 64 lies 4 GiB past the first.
    constexpr uint64_t base = 0x0000004000000000ULL;
    Core::Image image;
    ASSERT_TRUE(InitBoundImage(image, ImageInfo(VK_IMAGE_TYPE_3D, ACCESSOR_RGBA8, 4096, 4096, 128, 2), base));
    // Index 0 picks the main surface array, and index 1 is the separate stencil used further down.
    // With one layer the array is indexed by level, and with one level by layer.
    const Core::Surface* surfaces = image.GetSeparateSuface(0);
    ASSERT_NE(surfaces, nullptr);
    // 4096 x 4096 x 4 bytes is 2^26, which fits in 32 bits, but 64 such slices make 2^32. A 32-bit
    // product would wrap to 0 and slice 64 would get the address of slice 0.
    ASSERT_EQ(surfaces[0].GetPlaneSliceStride(0), 64u << 20);
    ASSERT_EQ(surfaces[0].GetPlaneAddr(0), base);

    Core::ImageView view(Core::ApiMode::VULKAN);
    ASSERT_EQ(view.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, ACCESSOR_RGBA8,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 64),
                                nullptr),
              0u);
    // The slice is carried by the address alone. Were 64 also kept as the base layer, it would be
    // counted twice, and the volume has only one array layer.
    EXPECT_EQ(view.GetInternalBaseArrayLayer(), 0u);
    EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT), base + (64ULL << 26));
    // Any aspect outside colour, depth and plane 0 takes the slow path.
    EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_METADATA_BIT), base + (64ULL << 26));
    // Strides and layout come from layer 0 of the level, not from the slice.
    EXPECT_EQ(view.GetLineRowStride(VK_IMAGE_ASPECT_COLOR_BIT), surfaces[0].GetPlaneLineRowStride(0));
    EXPECT_EQ(view.GetLineRowStride(VK_IMAGE_ASPECT_COLOR_BIT), 4096u * 4);
    // 4096 rows of 16,384 bytes give the 64 MiB of one slice.
    EXPECT_EQ(view.GetSurfaceStride(VK_IMAGE_ASPECT_COLOR_BIT), 64u << 20);
    EXPECT_EQ(view.GetSurfaceLayout(VK_IMAGE_ASPECT_COLOR_BIT), surfaces[0].GetSurfaceLayout(0));

    Core::ImageView level1(Core::ApiMode::VULKAN);
    ASSERT_EQ(level1.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, ACCESSOR_RGBA8,
                                                   VK_IMAGE_ASPECT_COLOR_BIT, 1, 3),
                                  nullptr),
              0u);
    EXPECT_EQ(level1.GetSurfaceStride(VK_IMAGE_ASPECT_COLOR_BIT), 16u << 20);
    // Level 1 is 2048 x 2048, so its slices are 16 MiB and slice 3 starts 48 MiB after the level
    // does. The offset uses the stride of the view's own level; with level 0's stride it would be
    // 192 MiB.
    EXPECT_EQ(level1.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT), surfaces[1].GetPlaneAddr(0) + 3 * (16u << 20));
    // A colour image has no separate stencil, so this aspect falls back to the same plane and
    // slice.
    EXPECT_EQ(level1.GetImageAddress(VK_IMAGE_ASPECT_STENCIL_BIT), surfaces[1].GetPlaneAddr(0) + 3 * (16u << 20));
    EXPECT_EQ(level1.GetWidth(), 2048u);
}

TEST(ImageAccessorTest, ArrayViewsReadTheirLayerAndPlaneAspectsTheirPlane)
{
    Core::Image image;
    // One level and three layers. A luma plane of 100 x 100 bytes holds 10,000 bytes of texels but
    // takes 16,384 in memory, so the layer offsets below use the padded size.
    ASSERT_TRUE(InitBoundImage(image, ImageInfo(VK_IMAGE_TYPE_2D, ACCESSOR_NV12, 100, 100, 1, 1, 3),
                               0x10000000));
    const Core::Surface* surfaces = image.GetSeparateSuface(0);
    ASSERT_NE(surfaces, nullptr);
    ASSERT_EQ(surfaces[2].GetPlaneCount(), 2);
    Core::ImageView view(Core::ApiMode::VULKAN);
    ASSERT_EQ(view.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, ACCESSOR_NV12,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 2),
                                nullptr),
              0u);
    // Per level, the luma of all layers precedes the chroma.
    EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT), 0x10000000u + 2 * 16384);
    EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_PLANE_0_BIT), 0x10000000u + 2 * 16384);
    // The expected address comes from the record of layer 2, plane 1, because the chroma offset
    // depends on the padding of both planes.
    EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_PLANE_1_BIT), surfaces[2].GetPlaneAddr(1));
    // Strictly greater: past the 3 x 16384 bytes of luma come the chroma planes of layers 0 and 1
    // before that of layer 2.
    EXPECT_GT(view.GetImageAddress(VK_IMAGE_ASPECT_PLANE_1_BIT), 0x10000000u + 3 * 16384);
    // The chroma plane is too small for tiles and keeps its own layout.
    EXPECT_EQ(view.GetSurfaceLayout(VK_IMAGE_ASPECT_COLOR_BIT), 2u);
    EXPECT_EQ(view.GetSurfaceLayout(VK_IMAGE_ASPECT_PLANE_1_BIT), 1u);
    EXPECT_EQ(view.GetSurfaceStride(VK_IMAGE_ASPECT_PLANE_1_BIT), surfaces[2].GetPlaneSliceStride(1));
    EXPECT_EQ(view.GetLineRowStride(VK_IMAGE_ASPECT_PLANE_1_BIT), surfaces[2].GetPlaneLineRowStride(1));
    EXPECT_EQ(view.GetSurfaceStride(VK_IMAGE_ASPECT_COLOR_BIT), 16384u);
    // Chroma is 50 x 50 texels of two bytes, 5,000 bytes before padding, so answering with the
    // luma stride would be caught here.
    EXPECT_LT(view.GetSurfaceStride(VK_IMAGE_ASPECT_PLANE_1_BIT), 16384u);
    // The image's own row stride and the view's line row stride are different records.
    EXPECT_EQ(image.GetPlaneRowStride(ACCESSOR_NV12, VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 2),
              surfaces[2].GetPlaneRowStride(1));

    EXPECT_EQ(Core::GetPlaneIndex(VK_IMAGE_ASPECT_PLANE_2_BIT), 2u);
    // With several plane bits set the lowest one wins, so planes 1 and 2 together give index 1.
    EXPECT_EQ(Core::GetPlaneIndex(VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_PLANE_2_BIT), 1u);
    EXPECT_EQ(Core::GetPlaneIndex(VK_IMAGE_ASPECT_PLANE_0_BIT), 0u);
}

TEST(ImageAccessorTest, StencilDescriptorSlotOfDepthStencilViews)
{
    struct Case {
        const char* name;
        VkFormat format;
        uint32_t aspect;
        // Slot expected from GetStencilTextureDescAddress. It depends on the format and not on the
        // view's aspect: D32S8 gives 1 for its depth view as well.
        uint32_t stencilSlot;
        // Slot expected from GetAddressByAspect, which follows the view's aspect: for D32S8, 0 for
        // depth and 1 for stencil. D24S8 has both in one surface, so its stencil view stays at 0.
        uint32_t byAspectSlot;
    };
    const Case cases[] = {
        {"D24S8 stencil view", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0},
        {"D32S8 depth view", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, 1, 0},
        {"D32S8 stencil view", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 1, 1},
    };
    constexpr uint64_t base = 0x20000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        ASSERT_TRUE(InitBoundImage(image, ImageInfo(VK_IMAGE_TYPE_2D, c.format, 64, 64, 1), base));
        Core::ImageView view(Core::ApiMode::VULKAN);
        ASSERT_EQ(view.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, c.format, c.aspect), nullptr), 0u);
        // The plain texture descriptor is slot 0 whichever aspect the view was made for.
        EXPECT_EQ(view.GetTextureDescAddress(), view.GetAddressByPlaneIndex(0));
        EXPECT_EQ(view.GetStencilTextureDescAddress(), view.GetAddressByPlaneIndex(c.stencilSlot));
        EXPECT_EQ(view.GetAddressByAspect(), view.GetAddressByPlaneIndex(c.byAspectSlot));
        // Only D32S8 keeps its stencil apart, after the whole 64 x 64 x 32-bit depth surface.
        const bool separate = c.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        // The aspect passed in decides, not the one the view was made with, so the D32S8 depth
        // view also finds stencil. 64 x 64 x 4 is 16,384 bytes, which puts it at 0x20004000.
        EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_STENCIL_BIT), separate ? base + 16384 : base);
        EXPECT_EQ(view.GetImageAddress(VK_IMAGE_ASPECT_DEPTH_BIT), base);
        // A separate stencil is plane 0 of its own surface array, so its stride comes from array
        // 1; D24S8 shares the stride of array 0.
        EXPECT_EQ(view.GetLineRowStride(VK_IMAGE_ASPECT_STENCIL_BIT),
                  separate ? image.GetSeparateSuface(1)[0].GetPlaneLineRowStride(0)
                           : image.GetSeparateSuface(0)[0].GetPlaneLineRowStride(0));
    }
}

TEST(ImageAccessorTest, SubresourcesOutsideTheSurfacesAnswerZeros)
{
    // Neither an image that was never initialised nor a level or layer past
    // the image reads outside the surface arrays.
    Core::Image blank;
    EXPECT_EQ(blank.GetLineRowStride(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0), 0u);
    EXPECT_EQ(blank.GetSurfaceStride(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0), 0u);
    EXPECT_EQ(blank.GetSurfaceLayout(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0), 0u);
    EXPECT_EQ(blank.GetAddress(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0), 0u);

    Core::Image image;
    ASSERT_TRUE(InitBoundImage(image, ImageInfo(VK_IMAGE_TYPE_2D, ACCESSOR_RGBA8, 64, 64, 1, 2, 2), 0x100000));
    // The last valid pair, level 1 and layer 1, has to answer nonzero. Without it the zeros below
    // could come from an accessor that always returns 0.
    EXPECT_NE(image.GetLineRowStride(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1), 0u);
    EXPECT_EQ(image.GetLineRowStride(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 2, 0), 0u);
    // Level and layer are each held to their own limit: level 1 exists, but layer 2 of a two-layer
    // image does not.
    EXPECT_EQ(image.GetSurfaceStride(ACCESSOR_RGBA8, VK_IMAGE_ASPECT_COLOR_BIT, 1, 2), 0u);
    // A depth-stencil view format over an image without a stencil surface.
    EXPECT_EQ(image.GetSurfaceLayout(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0), 0u);
}

TEST(ImageAccessorTest, EnhancementFlagsAreTheImages)
{
    Core::Image image;
    // Two layers, so that each view below covers a different subresource of the same image.
    ASSERT_TRUE(InitBoundImage(image, ImageInfo(VK_IMAGE_TYPE_2D, ACCESSOR_RGBA8, 8, 8, 1, 1, 2), 0x100000));
    Core::ImageView first(Core::ApiMode::VULKAN);
    Core::ImageView second(Core::ApiMode::VULKAN);
    ASSERT_EQ(first.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, ACCESSOR_RGBA8,
                                                  VK_IMAGE_ASPECT_COLOR_BIT, 0, 0),
                                 nullptr),
              0u);
    ASSERT_EQ(second.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, ACCESSOR_RGBA8,
                                                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1),
                                  nullptr),
              0u);
    // The reverse flag is the image's: written through one view, read
    // through a view of another layer.
    EXPECT_EQ(second.GetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE), 0u);
    first.SetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, Core::VRLC_REVERSE_BOTH);
    EXPECT_EQ(second.GetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE), 3u);
    // The image's getter takes level and layer explicitly, where a view supplies its own. Layer 1
    // sees what was written through the view of layer 0.
    EXPECT_EQ((image.GetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, 0, 1)), 3u);
    EXPECT_FALSE(image.IsVrlcCompress()) << "the reverse flag is not the compression flag";
    // Block alignment is a range query: through a surface index it reads false.
    EXPECT_FALSE(second.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_BLOCK_ALIGNED));
    // Read-only and unknown properties take no writes.
    first.SetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_ENABLE, true);
    // 40 is not a known property; writing it must change nothing and reading it gives false.
    first.SetEnhanceInfo<bool>(static_cast<Core::EnhanceFlag>(40), true);
    EXPECT_FALSE(first.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_ENABLE));
    EXPECT_FALSE(first.GetEnhanceInfo<bool>(static_cast<Core::EnhanceFlag>(40)));
    // The coarse-Z reusable mark starts true and, once cleared, stays so.
    EXPECT_TRUE(first.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_REUSABLE));
    EXPECT_FALSE(first.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_USED));
    first.SetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_REUSABLE, false);
    first.SetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_REUSABLE, true);
    // Set to false and then to true through the first view, the mark still reads false through the
    // second: the write of true is ignored, and the state belongs to the image.
    EXPECT_FALSE(second.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_REUSABLE));
    // The used mark goes the other way, from false to true, and is written through the second view
    // and read through the first.
    second.SetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_USED, true);
    EXPECT_TRUE(first.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CZ_BUFFER_USED));
}

TEST(ImageAccessorTest, SamplersAnswerTheirConversion)
{
    const uint32_t components[4] = {1, 2, 3, 4};
    const Core::SamplerYcbcrConversion conversion(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, components);
    const Core::Sampler withConversion(&conversion);
    const Core::Sampler plain;
    // Compares pointers, so the sampler has to hand back the very object it was given. That object
    // must outlive the sampler, which is why it is declared first.
    EXPECT_EQ(withConversion.GetSamplerYcbcrConversion(), &conversion);
    EXPECT_EQ(plain.GetSamplerYcbcrConversion(), nullptr);
}

TEST(ImageAccessorTest, ReadbackPatchMakesOneLayer)
{
    struct Case {
        const char* name;
        VkImageType imageType;
        GpuTsharpViewType viewType;
        GpuTsharpViewType patchedType;
        uint32_t depth;
        uint32_t patchedDepth;
        uint32_t patchedBase;
        uint32_t patchedCount;
    };
    // The patch is asked for layer 3 of a descriptor whose base is 2, so a patched base is 5 with
    // a count of 1. A cube becomes 2D and its depth goes from 2 cubes to 12 faces; a slice view of
    // a volume takes the image's full depth of 32. A texel buffer has no layers to select and
    // keeps all its fields.
    const Case cases[] = {
        {"2D array", VK_IMAGE_TYPE_2D, GPU_TSHARP_VIEW_TYPE_2D, GPU_TSHARP_VIEW_TYPE_2D, 4, 4, 2 + 3, 1},
        {"cube", VK_IMAGE_TYPE_2D, GPU_TSHARP_VIEW_TYPE_CUBE, GPU_TSHARP_VIEW_TYPE_2D, 2, 12, 2 + 3, 1},
        {"3D slice", VK_IMAGE_TYPE_3D, GPU_TSHARP_VIEW_TYPE_2D, GPU_TSHARP_VIEW_TYPE_2D, 1, 32, 2 + 3, 1},
        {"texel buffer unchanged", VK_IMAGE_TYPE_2D, GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER,
         GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER, 4, 4, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool volume = c.imageType == VK_IMAGE_TYPE_3D;
        Core::Image image;
        // Vulkan allows a 3D image just one array layer, so the volume gets 32 slices and the
        // others get 6 layers.
        ASSERT_TRUE(InitBoundImage(
            image, ImageInfo(c.imageType, ACCESSOR_RGBA8, 16, 16, volume ? 32 : 1, 1, volume ? 1 : 6),
            0x100000));
        Core::ImageView view(Core::ApiMode::VULKAN);
        // The view is a single-layer 2D one in each case. The type being patched comes from the
        // descriptor filled below, and the view leads the patch to its image.
        ASSERT_EQ(view.InitInternal(AccessorViewInfo(image, VK_IMAGE_VIEW_TYPE_2D, ACCESSOR_RGBA8,
                                                     VK_IMAGE_ASPECT_COLOR_BIT),
                                    nullptr),
                  0u);
        GpuTsharp tsharp{};
        GpuTsharpSetViewType(&tsharp, c.viewType);
        GpuTsharpSetDepth(&tsharp, c.depth);
        GpuTsharpSetBaseArrayLayer(&tsharp, 2);
        GpuTsharpSetLayerCount(&tsharp, 6);
        Core::ResourcesConstraint::PatchTsharpForReadback(tsharp, 3, view);
        EXPECT_EQ(GpuTsharpGetViewType(&tsharp), c.patchedType);
        EXPECT_EQ(GpuTsharpGetDepth(&tsharp), c.patchedDepth);
        EXPECT_EQ(GpuTsharpGetBaseArrayLayer(&tsharp), c.patchedBase);
        EXPECT_EQ(GpuTsharpGetLayerCount(&tsharp), c.patchedCount);
        // Depth - 1 from bit 108, base layer from 128, count - 1 from 139.
        EXPECT_EQ(DescLayout::GetBits(tsharp.bytes, 108, 11), c.patchedDepth - 1);
        // A getter and setter sharing a wrong bit position would still agree with each other, so
        // the raw bits are read too. The cube stores its depth of 12 as 11 and its count of 1 as
        // 0.
        EXPECT_EQ(DescLayout::GetBits(tsharp.bytes, 139, 11), c.patchedCount - 1);
    }
}

}  // namespace
