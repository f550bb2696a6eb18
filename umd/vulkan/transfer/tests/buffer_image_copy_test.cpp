// Buffer-to-image copies on the GPU route, recorded into a command
// buffer's pool and checked through the working record, the parameter
// block and the jobs and syncs they leave.
#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "umd/desc/bindless.h"
#include "umd/desc/fbd.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/transfer/buffer_image_copy.h"
#include "umd/vulkan/transfer/transfer_device_data.h"
#include "umd/vulkan/transfer/tests/buffer_image_copy_fixture.h"
#include "umd/vulkan/transfer/tests/image_transfer_fixture.h"

namespace ImageTransferTests {

using BufferToImageTest = BufferToImageRecording<ImageTransferTest>;
using ImageToBufferTest = ImageToBufferRecording<ImageTransferTest>;

TEST_F(BufferToImageTest, RegionsTheHardwareCannotTakeAreSkippedBetweenBothSyncs)
{
    const struct {
        const char* name;
        uint32_t samples;
        VkBufferImageCopy region;
    } cases[] = {
        {"4 samples", 4, Region(16, 16)},
        {"row length 8193", 1, Region(16, 16, 1, 8193)},
        {"offset x 8192", 1, {0, 0, 0, {kColor, 0, 0, 1}, {8192, 0, 0}, {16, 16, 1}}},
        {"extent width 0", 1, Region(0, 16)},
        {"extent height 8193", 1, Region(16, 8193)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 1, c.samples));
        EXPECT_EQ(Make<Core::TransferType::CopyBufferToImage>().Build(m_buffer, image.image, 1, &c.region),
                  EC_SUCCESS);
        EXPECT_TRUE(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).empty());
        EXPECT_EQ(Syncs(), Bracket());
    }
}

TEST_F(BufferToImageTest, AWholeSurfaceIsOneFrameShaderPassAndEverythingElseBinsAndRenders)
{
    const struct {
        const char* name;
        uint32_t format;
        VkBufferImageCopy region;
        uint32_t drawMode;
        uint32_t texelFactor;
        size_t binning;  // binning syncs to rendering after its job
    } cases[] = {
        {"whole RGBA8 surface", VK_FORMAT_R8G8B8A8_UNORM, Region(32, 32), Core::BUFFER_IMAGE_DRAW_FRAME_SHADER, 1,
         0},
        {"half the width", VK_FORMAT_R8G8B8A8_UNORM, Region(16, 32), Core::BUFFER_IMAGE_DRAW_BINNING_RENDERING, 1,
         1},
        {"whole R8G8B8 surface", VK_FORMAT_R8G8B8_UNORM, Region(32, 32), Core::BUFFER_IMAGE_DRAW_BINNING_RENDERING,
         3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage image(Info2D(c.format, 32, 32));
        auto op = Make<Core::TransferType::CopyBufferToImage>();
        ASSERT_EQ(op.Build(m_buffer, image.image, 1, &c.region), EC_SUCCESS);
        const Core::BufferImageCopyTransferInfo& info = op.GetInfo();
        EXPECT_EQ(info.drawMode, c.drawMode);
        EXPECT_EQ(info.texelFactor, c.texelFactor);
        const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
        ASSERT_EQ(renders.size(), 1u);
        EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), c.binning);
        std::vector<std::pair<uint32_t, uint32_t>> syncs = {{8, 2}, {1, 2}, {2, 8}};
        if (c.binning == 0) {
            syncs = Bracket();
            // The frame shader runs before the frame: no tiling, no binning.
            EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(renders[0])), GPU_FBD_PRE_FRAME_SHADER);
        }
        EXPECT_EQ(Syncs(), syncs);
        if (c.texelFactor == 3) {
            // The buffer is read as one-channel texels, three to a texel.
            EXPECT_EQ(Core::FormatQuery::GetBitsPerClump(info.formatInfo.bufferViewFormat, 0, false), 8u);
            EXPECT_EQ(info.texRegion.width, 3 * 32u);
        }
    }
}

// A copy's program is found again without its key once the device has
// looked it up; whatever copies came before, it is the program a fresh
// build of the copy's generator gives.  Eighteen formats and draw modes in
// turn: more than the memo keeps, so the later ones take the key's way.
TEST_F(BufferToImageTest, EachCopyGetsTheProgramOfItsOwnFormatsAndDrawMode)
{
    ASSERT_GE(Core::TransferInternal::m_deviceDataIndex, 0);
    const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM,     VK_FORMAT_R8_UNORM,       VK_FORMAT_R8G8B8_UNORM,
                                VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32_UINT,       VK_FORMAT_R8G8_SNORM,
                                VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R16_SINT,       VK_FORMAT_B8G8R8A8_UNORM};
    const VkBufferImageCopy regions[] = {Region(32, 32), Region(16, 32)};
    std::vector<std::pair<const Core::Program*, uint32_t>> seen;  // with the draw mode
    for (int pass = 0; pass < 2; ++pass) {
        for (const VkFormat format : formats) {
            for (const VkBufferImageCopy& region : regions) {
                SCOPED_TRACE(testing::Message() << "pass " << pass << " format " << format << " width "
                                                << region.imageExtent.width);
                Front().Reset(0);
                ASSERT_EQ(Begin(), EC_SUCCESS);
                BoundImage image(Info2D(format, 32, 32));
                auto op = Make<Core::TransferType::CopyBufferToImage>();
                ASSERT_EQ(op.Build(m_buffer, image.image, 1, &region), EC_SUCCESS);
                const Core::Program* found = nullptr;
                ASSERT_EQ(op.GetProgram(found), EC_SUCCESS);
                const Core::BufferImageTransferFormatInfo& f = op.GetInfo().formatInfo;
                Core::ShaderGenerator::CopyBufferToImage generator(
                    f.imageShaderFormat, f.bufferShaderFormat,
                    op.GetInfo().drawMode != Core::BUFFER_IMAGE_DRAW_BINNING_RENDERING, false);
                const Core::Program* fresh = nullptr;
                ASSERT_EQ(generator.Build(Device(), op.GetBuilder().GetGraphicsPipelineCreateInfo(), fresh),
                          EC_SUCCESS);
                EXPECT_EQ(found, fresh);
                if (pass == 0) {
                    seen.emplace_back(fresh, op.GetInfo().drawMode);
                }
            }
        }
    }
    // A format's whole and half-width copies drawn differently (frame
    // shader, binning) never share a program; a three-component format
    // bins both.
    for (size_t i = 0; i + 1 < seen.size(); i += 2) {
        EXPECT_EQ(seen[i].first == seen[i + 1].first, seen[i].second == seen[i + 1].second) << formats[i / 2];
    }
}

TEST_F(BufferToImageTest, EachLayerIsADrawFromA256ByteAlignedViewPlusItsTexelOffset)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 3));
    // Rows of 40 texels, 32 rows: a layer pitch of 0x1400 bytes, which
    // keeps the lead of 100 bytes (25 texels of 4 bytes) on every layer.
    const struct {
        const char* name;
        uint32_t layers;
        std::vector<uint64_t> viewBases;
    } cases[] = {
        {"one layer", 1, {0x10000}},
        {"three layers", 3, {0x10000, 0x11400, 0x12800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        auto op = Make<Core::TransferType::CopyBufferToImage>();
        const VkBufferImageCopy region = Region(16, 32, c.layers, 40);
        ASSERT_EQ(op.Build(m_buffer, image.image, 1, &region), EC_SUCCESS);
        EXPECT_EQ(op.GetInfo().texelOffset, 25u);
        const auto* params = static_cast<const uint32_t*>(op.GetBuilder().GetShaderGeneratorBuf());
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(params[0], 40u);
        EXPECT_EQ(params[1], 25u);
        EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), c.layers);
        const std::vector<uint64_t> draws = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
        ASSERT_EQ(draws.size(), c.layers);
        for (size_t i = 0; i < draws.size(); ++i) {
            SCOPED_TRACE(i);
            // The draw's one texel view, in the set named by the bindless
            // block of its area, starts at the layer's 256-byte boundary.
            const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet0BaseAddr>(
                ImageJobBytes(draws[i] + Core::BinningCommandArea::BINDLESS));
            ASSERT_NE(low, 0u);
            const uint64_t set = (draws[i] & ~0xFFFFFFFFULL) | low;
            size_t named = 0;
            for (uint64_t at = set; at < set + 256; at += GPU_TSHARP_BYTES) {
                named += DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(ImageJobBytes(at)) == c.viewBases[i];
            }
            EXPECT_EQ(named, 1u);
        }
    }
}

TEST_F(BufferToImageTest, DepthAndStencilKeptApartAreTwoPassesOverEveryLayerStencilLast)
{
    BoundImage image(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32, 1, 2));
    VkBufferImageCopy region = Region(16, 16, 2);
    region.imageSubresource.aspectMask = kDepth | kStencil;
    auto op = Make<Core::TransferType::CopyBufferToImage>();
    ASSERT_EQ(op.BuildWithGpu(image.image, region, m_buffer, Core::ConvertExtraInfo{}), EC_SUCCESS);
    // The record keeps the last pass: stencil.
    EXPECT_EQ(op.GetInfo().formatInfo.imageAspect, kStencil);
    EXPECT_EQ(op.GetInfo().drawMode, Core::BUFFER_IMAGE_DRAW_BINNING_RENDERING);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 2u * 2u);
}

TEST_F(BufferToImageTest, TheOneRegionFormRecordsWhatTheCommandWouldSkipWithoutSyncs)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32));
    const VkBufferImageCopy region = Region(16, 16, 1, 8193);
    Core::ConvertExtraInfo extra{};
    extra.bufferFormat = VK_FORMAT_R8G8B8A8_UNORM;
    ASSERT_EQ(Make<Core::TransferType::ConvertBufferToImage>().BuildWithGpu(image.image, region, m_buffer, extra),
              EC_SUCCESS);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 1u);
    // Only the binning draw's own sync to rendering.
    EXPECT_EQ(Syncs(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}}));
}

// A region the buffer cannot hold fails before any of its layers is built.
TEST_F(BufferToImageTest, ALayerPastTheBufferEndFailsTheRegionAndRecordsNoLayer)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 3));
    // The second layer would start right at the end.
    m_buffer.size = 32 * 32 * 4;
    const VkBufferImageCopy region = Region(32, 32, 3);
    EXPECT_EQ(Make<Core::TransferType::CopyBufferToImage>().Build(m_buffer, image.image, 1, &region), EC_FAILURE);
    EXPECT_TRUE(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).empty());
}

// Rows off the 512-byte grid are drawn as 512-byte rows whose first one
// starts at the layer's first texel and whose last one ends at its last,
// so the bytes around the region are never drawn or reloaded.
TEST_F(ImageToBufferTest, LayersOnTheGridAreOneDrawAndOthersRowsThatNeverReachPastTheRegion)
{
    const struct {
        const char* name;
        VkBufferImageCopy region;
        bool aligned;
        std::vector<Draw> draws;
        uint32_t texelOffset;
        uint32_t tailLength;
    } cases[] = {
        {"width 128 at a 512-byte boundary, two layers",
         Region(0, 128, 4, 2),
         true,
         {{0, 0, 127, 3, 0x10000}, {0, 0, 127, 3, 0x10800}},
         0,
         0},
        {"offset 100, 64 x 4",
         Region(100, 64, 4),
         false,
         {{25, 0, 127, 0, 0x10000}, {0, 0, 127, 0, 0x10200}, {0, 0, 24, 0, 0x10400}},
         25,
         25},
        {"rows of 128 at offset 256, height 2",
         Region(256, 128, 2),
         false,
         {{64, 0, 127, 0, 0x10000}, {0, 0, 127, 0, 0x10200}, {0, 0, 63, 0, 0x10400}},
         64,
         64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 128, 4, 1, 2));
        auto op = Make<Core::TransferType::CopyImageToBuffer>();
        ASSERT_EQ(op.Build(image.image, m_buffer, 1, &c.region), EC_SUCCESS);
        const Core::BufferImageCopyTransferInfo& info = op.GetInfo();
        EXPECT_EQ(info.bufferAligned, c.aligned);
        EXPECT_FALSE(info.needReadback);
        EXPECT_EQ(info.texelOffset, c.texelOffset);
        EXPECT_EQ(info.tailLength, c.tailLength);
        EXPECT_EQ(Draws(), c.draws);
        const auto* params = static_cast<const uint32_t*>(op.GetBuilder().GetShaderGeneratorBuf());
        ASSERT_NE(params, nullptr);
        if (c.aligned) {
            const Core::TransferRegion range = info.drawRange;
            EXPECT_EQ(std::vector<uint32_t>({range.range.x0, range.range.y0, range.range.x1, range.range.y1,
                                             range.width, range.height}),
                      std::vector<uint32_t>({0, 0, 127, 3, 128, 4}));
        } else {
            // W 128, H 2: the tail row is drawn after both whole rows.
            EXPECT_EQ(params[4], c.texelOffset);
            EXPECT_EQ(params[6], 128u);
            EXPECT_EQ(params[7], 2u);
        }
    }
}

TEST_F(ImageToBufferTest, GapsBetweenRowsAreReloadedOnlyInsideTheRegionsSpan)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 64, 4));
    // Rows of 80 texels: 16 texels of other data between the rows.
    const VkBufferImageCopy region = Region(100, 64, 2, 1, 80);
    auto op = Make<Core::TransferType::CopyImageToBuffer>();
    ASSERT_EQ(op.Build(image.image, m_buffer, 1, &region), EC_SUCCESS);
    EXPECT_TRUE(op.GetInfo().needReadback);
    // 25 + 80 + 64 = 169 texels: the narrow first row, then the tail.
    EXPECT_EQ(Draws(), (std::vector<Draw>{{25, 0, 127, 0, 0x10000}, {0, 0, 40, 0, 0x10200}}));
}

TEST_F(ImageToBufferTest, MultisampledSourcesAreReadWithAProgramOfTheirOwn)
{
    BoundImage single(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 128, 4));
    BoundImage multi(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 128, 4, 1, 1, 4));
    const VkBufferImageCopy region = Region(0, 128, 4);
    auto first = Make<Core::TransferType::CopyImageToBuffer>();
    auto second = Make<Core::TransferType::CopyImageToBuffer>();
    auto sampled = Make<Core::TransferType::CopyImageToBuffer>();
    ASSERT_EQ(first.Build(single.image, m_buffer, 1, &region), EC_SUCCESS);
    ASSERT_EQ(second.Build(single.image, m_buffer, 1, &region), EC_SUCCESS);
    ASSERT_EQ(sampled.Build(multi.image, m_buffer, 1, &region), EC_SUCCESS);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 3u);
    const Core::Program* programs[3] = {};
    ASSERT_EQ(first.GetProgram(programs[0]), EC_SUCCESS);
    ASSERT_EQ(second.GetProgram(programs[1]), EC_SUCCESS);
    ASSERT_EQ(sampled.GetProgram(programs[2]), EC_SUCCESS);
    EXPECT_EQ(programs[0], programs[1]);
    EXPECT_NE(programs[0], programs[2]);
}

TEST_F(ImageToBufferTest, RegionsTheHardwareCannotTakeAreSkippedBetweenBothSyncs)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 128, 4));
    VkBufferImageCopy region = Region(0, 128, 4);
    region.bufferImageHeight = 8193;
    EXPECT_EQ(Make<Core::TransferType::CopyImageToBuffer>().Build(image.image, m_buffer, 1, &region), EC_SUCCESS);
    EXPECT_TRUE(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).empty());
    EXPECT_EQ(Syncs(), (std::vector<std::pair<uint32_t, uint32_t>>{{8, 2}, {2, 8}}));
}

TEST_F(ImageToBufferTest, EveryClassOfSourceFormatGetsAProgramThatBuilds)
{
    const struct {
        uint32_t format;
        uint32_t aspect;
    } cases[] = {
        {VK_FORMAT_R8G8B8_UNORM, kColor},         {VK_FORMAT_R32_UINT, kColor},
        {VK_FORMAT_R16G16B16A16_SINT, kColor},    {VK_FORMAT_D32_SFLOAT, kDepth},
        {VK_FORMAT_D24_UNORM_S8_UINT, kDepth},    {VK_FORMAT_D24_UNORM_S8_UINT, kStencil},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        SCOPED_TRACE(c.aspect);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage image(Info2D(c.format, 128, 4));
        for (const uint64_t offset : {0, 100}) {
            VkBufferImageCopy region = Region(offset, 128, 4);
            region.imageSubresource.aspectMask = c.aspect;
            EXPECT_EQ(Make<Core::TransferType::CopyImageToBuffer>().Build(image.image, m_buffer, 1, &region),
                      EC_SUCCESS);
        }
        EXPECT_GE(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 2u);
    }
}

}  // namespace ImageTransferTests
