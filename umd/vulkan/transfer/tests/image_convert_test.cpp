// Image conversions recorded into a command buffer's pool: the quad path
// and the Y'CbCr path, their views, programs, constants and jobs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "umd/desc/fbd.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/transfer/image_convert.h"
#include "umd/vulkan/transfer/tests/image_transfer_fixture.h"

namespace ImageTransferTests {

class ImageConvertTest : public ImageTransferTest {
protected:
    static Core::ImageCopyInfo Region(VkOffset3D srcOffset, VkExtent3D extent, uint32_t layers = 1)
    {
        Core::ImageCopyInfo info{};
        info.region = {{kColor, 0, 0, layers}, {srcOffset.x, srcOffset.y, 0}, {kColor, 0, 0, layers}, {0, 0, 0},
                       {extent.width, extent.height, extent.depth}};
        return info;
    }
    static Core::SamplerYcbcrConversion Conversion(uint32_t format, uint32_t model)
    {
        Core::SamplerYcbcrConversionCreateInfo create{};
        create.format = format;
        create.ycbcrModel = model;
        Core::SamplerYcbcrConversion conversion;
        conversion.Init(create);
        return conversion;
    }
    float m_vertices[16] = {};
    float m_texcoords[12] = {};
};

constexpr uint32_t kYuv = VK_FORMAT_G8B8G8R8_422_UNORM;

// The pre-frame shader maps its coordinate into the source window given in
// normalised coordinates of the source level, counted in clumps (two
// texels wide for 4:2:2). The second window differs in every axis, so that
// an x read for a y, or a width for a height, changes the constants.
TEST_F(ImageConvertTest, TheYcbcrPathDrawsAFrameShaderOverTheSourceWindow)
{
    const struct {
        VkExtent2D source;
        VkOffset3D offset;
        VkExtent3D extent;
        float constants[4];
    } cases[] = {
        {{256, 128}, {64, 32, 0}, {128, 64, 1}, {0.25F, 0.25F, 0.5F, 0.5F}},
        // 128 x 64 clumps; the window at clump (32, 8), 64 x 48 clumps.
        {{256, 64}, {64, 8, 0}, {128, 48, 1}, {0.25F, 0.125F, 0.5F, 0.75F}},
    };
    size_t rendered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height));
        BoundImage src(Info2D(kYuv, c.source.width, c.source.height), 0x10000000);
        BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, c.source.width, c.source.height), 0x20000000);
        const Core::SamplerYcbcrConversion conversion = Conversion(kYuv, 1);
        auto op = Make<Core::TransferType::ConvertImage>();
        ASSERT_EQ(op.BuildWithGpu(src.image, dst.image, Region(c.offset, c.extent), m_vertices, m_texcoords,
                                  &conversion, false),
                  EC_SUCCESS);
        EXPECT_EQ(op.GetConversionKind(), Core::TransferType::CONVERSION_KIND_YCBCR);
        // The bytes the shader reads, as 32-bit floats.
        const float(&constants)[4] = op.GetShaderConstants();
        std::array<uint32_t, 4> bytes{};
        std::array<uint32_t, 4> expected{};
        memcpy(bytes.data(), constants, sizeof(bytes));
        memcpy(expected.data(), c.constants, sizeof(expected));
        EXPECT_EQ(bytes, expected) << constants[0] << ", " << constants[1] << ", " << constants[2] << ", "
                                   << constants[3];
        EXPECT_EQ(op.GetBuilder().GetShaderGeneratorBuf(), static_cast<const void*>(constants));
        EXPECT_EQ(op.GetBuilder().GetBuildInfo().kind, Core::TRANSFER_KIND_CONVERT_YUV_IMAGE);
        EXPECT_NE(op.GetBuilder().GetBuildInfo().yuvSampler, nullptr);
        // One frame-shader render each, nothing binned.
        const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
        ASSERT_EQ(renders.size(), ++rendered);
        EXPECT_TRUE(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).empty());
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(renders.back())), GPU_FBD_PRE_FRAME_SHADER);
    }
}

// Programs are kept per conversion: equal conversions share one whatever
// sampler object carries them, different ones never meet.
TEST_F(ImageConvertTest, EachConversionHasAProgramOfItsOwn)
{
    BoundImage src(Info2D(kYuv, 64, 64), 0x10000000);
    BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 64, 64), 0x20000000);
    const Core::SamplerYcbcrConversion first = Conversion(kYuv, 1);
    const Core::SamplerYcbcrConversion same = Conversion(kYuv, 1);
    const Core::SamplerYcbcrConversion other = Conversion(kYuv, 2);
    const Core::SamplerYcbcrConversion* conversions[] = {&first, &first, &same, &other};
    const Core::Program* programs[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        auto op = Make<Core::TransferType::ConvertImage>();
        ASSERT_EQ(op.BuildWithGpu(src.image, dst.image, Region({0, 0, 0}, {64, 64, 1}), m_vertices, m_texcoords,
                                  conversions[i], false),
                  EC_SUCCESS);
        ASSERT_EQ(op.GetProgram(programs[i]), EC_SUCCESS);
    }
    EXPECT_EQ(programs[0], programs[1]);
    EXPECT_EQ(programs[0], programs[2]);
    EXPECT_NE(programs[0], programs[3]);
}

// The quad path: one binned draw of the caller's quad per layer, with
// three-component texture coordinates; sRGB pairs move their bytes through
// UNORM views on both sides.
TEST_F(ImageConvertTest, TheQuadPathDrawsOneQuadPerLayer)
{
    const struct {
        const char* name;
        uint32_t src;
        uint32_t dst;
        uint32_t layers;
        uint32_t srcView;
        uint32_t dstView;
    } cases[] = {
        {"RGBA8 into RGBA8, three layers", VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 3,
         VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
        {"sRGB RGBA8 into sRGB R8", VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8_SRGB, 1, VK_FORMAT_R8G8B8A8_UNORM,
         VK_FORMAT_R8_UNORM},
        {"sRGB RGBA8 into sRGB R8G8", VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8_SRGB, 1, VK_FORMAT_R8G8B8A8_UNORM,
         VK_FORMAT_R8G8_UNORM},
        {"sRGB RGBA8 into sRGB RGBA8 decodes", VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB, 1,
         VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage src(Info2D(c.src, 32, 32, 1, c.layers), 0x10000000);
        BoundImage dst(Info2D(c.dst, 32, 32, 1, c.layers), 0x20000000);
        auto op = Make<Core::TransferType::ConvertImage>();
        ASSERT_EQ(op.BuildWithGpu(src.image, dst.image, Region({0, 0, 0}, {16, 16, 1}, c.layers), m_vertices,
                                  m_texcoords, nullptr, false),
                  EC_SUCCESS);
        EXPECT_EQ(op.GetInfo().formatInfo.src.viewFormat, c.srcView);
        EXPECT_EQ(op.GetInfo().formatInfo.dst.viewFormat, c.dstView);
        EXPECT_EQ(op.GetBuilder().GetTextureCoords().componentCount, 3u);
        EXPECT_EQ(op.GetBuilder().GetTextureCoords().coords, m_texcoords);
        EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), c.layers);
        EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), c.layers);
    }
}

// A 3D source converts one destination layer per source slice.
TEST_F(ImageConvertTest, A3dSourceConvertsEachSliceIntoALayer)
{
    Core::ImageCreateInfo volume = ImageInfo(VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 4, 1, 1);
    volume.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    BoundImage src(volume, 0x10000000);
    BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 4), 0x20000000);
    Core::ImageCopyInfo info = Region({0, 0, 0}, {16, 16, 4});
    info.region.dstSubresource.layerCount = 4;
    auto op = Make<Core::TransferType::ConvertImage>();
    ASSERT_EQ(op.BuildWithGpu(src.image, dst.image, info, m_vertices, m_texcoords, nullptr, false), EC_SUCCESS);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 4u);
}

}  // namespace ImageTransferTests
