// Image blits, the per-target attachment blit and multisample resolves,
// each recorded into a command buffer's pool and checked through the
// coordinates, views and jobs they leave.
#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "umd/desc/fbd.h"
#include "umd/desc/resource_desc.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/transfer/image_blit.h"
#include "umd/vulkan/transfer/image_mipmap.h"
#include "umd/vulkan/transfer/image_resolve.h"
#include "umd/vulkan/transfer/tests/image_blit_draws.h"
#include "umd/vulkan/transfer/tests/image_transfer_fixture.h"
#include "umd/vulkan/transfer/transfer_mode.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace ImageTransferTests {

namespace {

// Starts from the fixture's ImageInfo for a 3D image and then replaces the usage outright instead
// of adding to it, so the three flags set here are the complete set: source and destination of
// transfers, and sampled.
Core::ImageCreateInfo Info3D(uint32_t format, uint32_t width, uint32_t height, uint32_t depth)
{
    Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_3D, format, width, height, depth);
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    return info;
}

// Takes the source pair first, then the destination pair. The second corner of a pair is
// exclusive, and a pair may run backwards to ask for a mirror. Both subresources are colour, mip
// 0, layer 0, one layer; a test that needs another aspect, mip or layer overwrites them in the
// result.
VkImageBlit Blit(VkOffset3D src0, VkOffset3D src1, VkOffset3D dst0, VkOffset3D dst1)
{
    return {{kColor, 0, 0, 1}, {src0, src1}, {kColor, 0, 0, 1}, {dst0, dst1}};
}

}  // namespace

class ImageBlitTest : public ImageTransferTest {};

// Inclusive rectangles and the draw's quad: the destination always runs
// left to right, a mirror lies in the source coordinates, whose corners
// span texel edges (3..0 runs from 4 to 0).
TEST_F(ImageBlitTest, MirrorsEndUpInTheSourceCoordinates)
{
    // The first two cases expect the same result, because a mirror on either side ends up in the
    // source. Source edges 4 to 0 become the inclusive range 3..0, with x0 greater than x1 marking
    // the mirror, while the texture coordinates keep the edges 4 and 0. In the third case the
    // destination edges 2 and 6 become the range 2..5, and the quad's positions stay at 2 and 6.
    const struct {
        const char* name;
        VkImageBlit region;
        Core::Range2D src;
        Core::Range2D dst;
        float u0, u1;  // the quad's left and right texture coordinate
        float x0, x1;  // and positions
    } cases[] = {
        {"source x (4, 0) into destination (0, 4)", Blit({4, 0, 0}, {0, 4, 1}, {0, 0, 0}, {4, 4, 1}), {3, 0, 0, 3},
         {0, 0, 3, 3}, 4.0F, 0.0F, 0.0F, 4.0F},
        {"destination given right to left", Blit({0, 0, 0}, {4, 4, 1}, {4, 0, 0}, {0, 4, 1}), {3, 0, 0, 3},
         {0, 0, 3, 3}, 4.0F, 0.0F, 0.0F, 4.0F},
        {"scaled, no mirror", Blit({0, 0, 0}, {8, 8, 1}, {2, 2, 0}, {6, 6, 1}), {0, 0, 7, 7}, {2, 2, 5, 5}, 0.0F,
         8.0F, 2.0F, 6.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Jobs counts what the command buffer has recorded so far, so each case starts from an
        // emptied one. Without the reset the second case would find the first case's draw too and
        // fail the check for a single draw.
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage src(Info2D(kRgba8, 16, 16));
        BoundImage dst(Info2D(kRgba8, 16, 16));
        auto op = Make<Core::TransferType::BlitImage>(0U);
        ASSERT_EQ(op.Build(src.image, dst.image, 1, &c.region, VK_FILTER_NEAREST), EC_SUCCESS);
        const Core::Range2D& s = op.GetInfo().srcRegion.range;
        const Core::Range2D& d = op.GetInfo().dstRegion.range;
        EXPECT_EQ(std::vector<uint32_t>({s.x0, s.y0, s.x1, s.y1}),
                  std::vector<uint32_t>({c.src.x0, c.src.y0, c.src.x1, c.src.y1}));
        EXPECT_EQ(std::vector<uint32_t>({d.x0, d.y0, d.x1, d.y1}),
                  std::vector<uint32_t>({c.dst.x0, c.dst.y0, c.dst.x1, c.dst.y1}));
        const std::vector<uint64_t> draws = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
        ASSERT_EQ(draws.size(), 1u);
        // Corners 0 and 1 are the left and right ends of one edge of the quad, and element 0 is
        // the horizontal coordinate. The comparison can be exact, as the expected values are small
        // whole numbers that a float holds without rounding.
        EXPECT_EQ(TexCorner(draws[0], 3, 0)[0], c.u0);
        EXPECT_EQ(TexCorner(draws[0], 3, 1)[0], c.u1);
        EXPECT_EQ(Position(draws[0], 0)[0], c.x0);
        EXPECT_EQ(Position(draws[0], 1)[0], c.x1);
        EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 1u);
    }
}

// Each destination slice samples the source at its centre in source
// texels, through one view of the whole volume.
TEST_F(ImageBlitTest, A3DBlitDrawsOneSliceAtATimeSamplingTheSliceCentres)
{
    BoundImage src(Info3D(kRgba8, 8, 8, 4), 0x20000000);
    BoundImage dst(Info3D(kRgba8, 8, 8, 2), 0x30000000);
    const VkImageBlit region = Blit({0, 0, 0}, {8, 8, 4}, {0, 0, 0}, {8, 8, 2});
    auto op = Make<Core::TransferType::BlitImage>(0U);
    ASSERT_EQ(op.Build(src.image, dst.image, 1, &region, VK_FILTER_LINEAR), EC_SUCCESS);
    // The source stays on layer 0, since its depth is reached through the third texture
    // coordinate. The destination's two slices are counted where an array image would have its
    // layers.
    EXPECT_EQ(op.GetInfo().srcLayers[0], 0u);
    EXPECT_EQ(op.GetInfo().srcLayers[2], 0u);
    EXPECT_EQ(op.GetInfo().dstLayers[1], 2u);
    const std::vector<uint64_t> draws = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(draws.size(), 2u);
    // Four source slices shrink to two, so a destination slice covers two source texels in depth
    // and its centre lies at (slice + 0.5) * 2: 1.0 for slice 0 and 3.0 for slice 1. The four
    // corners share that depth, so it does not vary across the quad.
    const float depths[2] = {1.0F, 3.0F};
    for (uint32_t slice = 0; slice < 2; ++slice) {
        SCOPED_TRACE(slice);
        for (uint32_t corner = 0; corner < 4; ++corner) {
            EXPECT_EQ(TexCorner(draws[slice], 3, corner)[2], depths[slice]);
        }
    }
    EXPECT_FALSE(op.GetBuilder().GetBuildInfo().nearestFilter);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 2u);
    // Different colour write addresses show that the second draw moved on to the next slice and
    // did not overwrite the first.
    EXPECT_NE(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[0])),
              DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[1])));
}

// A 2D source into slices 1 and 2 of a volume: each slice of the
// destination's depth range gets the one source layer.
TEST_F(ImageBlitTest, A2DSourceFillsEverySliceOfA3DDestinationRange)
{
    BoundImage src(Info2D(kRgba8, 8, 8), 0x20000000);
    BoundImage dst(Info3D(kRgba8, 8, 8, 4), 0x30000000);
    // The destination's z pair 1 to 3 is exclusive at its end, so it names slices 1 and 2. The
    // source's z pair 0 to 1 is the single depth of a 2D image.
    const VkImageBlit region = Blit({0, 0, 0}, {8, 8, 1}, {0, 0, 1}, {8, 8, 3});
    auto op = Make<Core::TransferType::BlitImage>(0U);
    ASSERT_EQ(op.Build(src.image, dst.image, 1, &region, VK_FILTER_LINEAR), EC_SUCCESS);
    EXPECT_EQ(op.GetInfo().srcLayers[2], 0u);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 2u);
    const uint64_t volume = dst.image.GetAddress(kRgba8, kColor, 0, 0, 0);
    const uint64_t slice = dst.image.GetSurfaceStride(kRgba8, kColor, 0, 0);
    // With a stride of 0 the expected addresses of both slices would be equal, and the loop below
    // could not tell a draw into the wrong slice from a right one.
    ASSERT_NE(slice, 0u);
    for (uint32_t i = 0; i < 2; ++i) {
        // Render i goes to slice 1 + i, so the expected address is one stride past the volume's
        // start for the first render and two strides for the second.
        SCOPED_TRACE(i);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[i])),
                  volume + (1 + i) * slice);
    }
}

// A pair that spans nothing is skipped (it would wrap below 0 made
// inclusive); the syncs around the command stay.
TEST_F(ImageBlitTest, EmptyPairsAreSkippedAndDepthStencilOfD32S8TakesTwoPasses)
{
    BoundImage src(Info2D(kRgba8, 16, 16));
    BoundImage dst(Info2D(kRgba8, 16, 16));
    // The first region is empty in the source's x (4 to 4), the second in the destination's y (2
    // to 2), so an empty pair on either side is enough to drop a region. The third is valid and
    // gives the one render counted below.
    const VkImageBlit regions[3] = {
        Blit({4, 0, 0}, {4, 4, 1}, {0, 0, 0}, {4, 4, 1}),
        Blit({0, 0, 0}, {4, 4, 1}, {0, 2, 0}, {4, 2, 1}),
        Blit({0, 0, 0}, {4, 4, 1}, {0, 0, 0}, {4, 4, 1}),
    };
    ASSERT_EQ(Make<Core::TransferType::BlitImage>(0U).Build(src.image, dst.image, 3, regions, VK_FILTER_NEAREST),
              EC_SUCCESS);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 1u);
    const std::vector<std::pair<uint32_t, uint32_t>> syncs = Syncs();
    ASSERT_GE(syncs.size(), 2u);
    // In these pairs 1 stands for binning and 2 for rendering. The pair that opens the command is
    // mirrored by the one that closes it, and both must be there whatever number of regions was
    // dropped in between.
    EXPECT_EQ(syncs.front(), std::make_pair(8u, 2u));
    EXPECT_EQ(syncs.back(), std::make_pair(2u, 8u));

    // The second half starts a new recording, so that its two renders are counted without the
    // colour blit's one.
    Front().Reset(0);
    ASSERT_EQ(Begin(), EC_SUCCESS);
    BoundImage depthSrc(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16));
    BoundImage depthDst(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16));
    VkImageBlit both = Blit({0, 0, 0}, {16, 16, 1}, {0, 0, 0}, {16, 16, 1});
    both.srcSubresource.aspectMask = both.dstSubresource.aspectMask = kDepth | kStencil;
    auto op = Make<Core::TransferType::BlitImage>(0U);
    ASSERT_EQ(op.Build(depthSrc.image, depthDst.image, 1, &both, VK_FILTER_NEAREST), EC_SUCCESS);
    // One region gives two passes with a render each. The info describes the pass built last, so
    // finding the stencil aspect on both sides means that depth went first.
    EXPECT_EQ(op.GetInfo().passCount, 2u);
    EXPECT_EQ(op.GetInfo().formatInfo.src.aspect, kStencil);
    EXPECT_EQ(op.GetInfo().formatInfo.dst.aspect, kStencil);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 2u);
}

// ---- per-target blits ------------------------------------------------------

namespace {

// Describes an unscaled blit of a whole surface at mip 0, layer 0. The value initialisation leaves
// the colour mask and the binning-only flag at 0, so a test must set the mask for the colour slots
// it fills. Every target slot, the depth/stencil one included, is preset to the colour aspect; a
// depth or stencil blit has to overwrite the aspect of its slot.
Core::ImageBlitExtra Extra(uint32_t srcAspect, uint32_t width, uint32_t height)
{
    Core::ImageBlitExtra extra{};
    extra.src = {srcAspect, 0, 0, 1};
    for (Core::BlitSubresource& t : extra.targets) {
        t = {kColor, 0, 0, 1};
    }
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // The corners go left to right, then top to bottom. Positions have four components and texture
    // coordinates three, in texels instead of 0..1; with equal x and y in both, a pixel reads the
    // texel at its own place.
    const float positions[4][4] = {{0, 0, 0, 1}, {w, 0, 0, 1}, {0, h, 0, 1}, {w, h, 0, 1}};
    const float texels[4][3] = {{0, 0, 0}, {w, 0, 0}, {0, h, 0}, {w, h, 0}};
    for (uint32_t v = 0; v < 4; ++v) {
        for (uint32_t c = 0; c < 4; ++c) {
            extra.vertexCoords[v][c] = positions[v][c];
        }
        for (uint32_t c = 0; c < 3; ++c) {
            extra.texCoords[v][c] = texels[v][c];
        }
    }
    return extra;
}

}  // namespace

// D24S8 keeps depth and stencil together in one 32-bit texel, so a blit that draws stencil alone
// still has to bring in the depth that shares the texel. The test follows this from the request to
// the readback view.
TEST_F(ImageBlitTest, AStencilOnlyBlitIntoD24S8ReadsItsDepthBack)
{
    BoundImage src(Info2D(VK_FORMAT_D24_UNORM_S8_UINT, 16, 16), 0x20000000);
    BoundImage dst(Info2D(VK_FORMAT_D24_UNORM_S8_UINT, 16, 16), 0x30000000);
    const Core::Image* targets[Core::BLIT_TARGET_SLOTS] = {};
    targets[Core::BLIT_DEPTH_STENCIL_TARGET] = &dst.image;
    Core::ImageBlitExtra extra = Extra(kStencil, 16, 16);
    extra.targets[Core::BLIT_DEPTH_STENCIL_TARGET].aspectMask = kStencil;
    auto op = Make<Core::TransferType::BlitImage>(0U);
    ASSERT_EQ(op.Build(src.image, nullptr, targets, extra), EC_SUCCESS);
    // Entry 0 now stands for the depth/stencil target.
    EXPECT_EQ(targets[0], &dst.image);
    // Build changes the caller's own arrays: slot 0 held no image and a colour aspect before the
    // call, and now holds the depth/stencil entry. Arrays that have been through Build must be
    // filled again before they can describe another blit.
    EXPECT_EQ(extra.targets[0].aspectMask, kStencil);
    EXPECT_EQ(op.GetInfo().renderTargetMask, static_cast<uint32_t>(Core::RENDER_TARGET_STENCIL));
    EXPECT_TRUE(op.GetInfo().needReadback);
    const Core::TransferImageViewInfo& view = op.GetBuilder().GetViewInfo();
    // The two masks are complementary: stencil is what gets drawn, depth is what gets read back.
    // The depth slot therefore needs a view of its own.
    EXPECT_EQ(view.readbackMask, static_cast<uint32_t>(Core::RENDER_TARGET_DEPTH));
    EXPECT_NE(view.readbackViews[Core::TRANSFER_DEPTH_SLOT], nullptr);
    EXPECT_TRUE(view.needReadback);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 1u);
    EXPECT_EQ(extra.binningJobs, 2u);
}

TEST_F(ImageBlitTest, TheBinningOnlyFlagEmitsTheDrawAlone)
{
    // The last three arguments of Info2D are mips, layers and samples. The source has four samples
    // and no intermediate image is passed, so nothing is resolved beforehand and the draw stands
    // by itself.
    BoundImage src(Info2D(kRgba8, 16, 16, 1, 1, 4), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16), 0x30000000);
    const Core::Image* targets[Core::BLIT_TARGET_SLOTS] = {&dst.image};
    Core::ImageBlitExtra extra = Extra(kColor, 16, 16);
    extra.colorTargetMask = 1;
    extra.binningOnly = 1;
    ASSERT_EQ(Make<Core::TransferType::BlitImage>(0U).Build(src.image, nullptr, targets, extra), EC_SUCCESS);
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 1u);
    // Neither a render nor a sync is recorded, so such a draw relies on the pass around it to be
    // rendered and ordered. The job count still comes back to the caller through the request.
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 0u);
    EXPECT_EQ(Syncs().size(), 0u);
    EXPECT_EQ(extra.binningJobs, 1u);
}

// Through the command buffer: a blit that emits binning work moves the
// binning-job index once, so the pass it sits in is known to hold binning
// jobs; a failed one records its code and leaves the index.
TEST_F(ImageBlitTest, TheAttachmentBlitMovesTheBinningIndexOnlyWhenItEmits)
{
    BoundImage src(Info2D(kRgba8, 16, 16, 1, 1, 4), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16), 0x30000000);
    const Core::Image* targets[Core::BLIT_TARGET_SLOTS] = {&dst.image};
    Core::ImageBlitExtra extra = Extra(kColor, 16, 16);
    extra.colorTargetMask = 1;
    extra.binningOnly = 1;
    Core::CommandBufferInternal& cb = Impl();
    // The index must be read before the call, as the check below is on the difference.
    // BlitAttachment's result is read from the command buffer's error state.
    const uint32_t before = cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    Core::BlitAttachment(cb, src.image, nullptr, targets, extra);
    EXPECT_EQ(cb.GetErrorState(), EC_SUCCESS);
    EXPECT_EQ(extra.binningJobs, 1u);
    EXPECT_EQ(cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING), before + 1);
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 1u);
}

// The multisampled source is resolved into the intermediate image between
// two rendering syncs; the blit then reads the intermediate image.
TEST_F(ImageBlitTest, AMultisampledSourceIsResolvedIntoTheIntermediateFirst)
{
    // The three images are bound at different addresses, so a render's colour write address tells
    // which image it wrote.
    BoundImage src(Info2D(kRgba8, 16, 16, 1, 1, 4), 0x20000000);
    BoundImage middle(Info2D(kRgba8, 16, 16), 0x30000000);
    BoundImage dst(Info2D(kRgba8, 16, 16), 0x40000000);
    const Core::Image* targets[Core::BLIT_TARGET_SLOTS] = {&dst.image};
    Core::ImageBlitExtra extra = Extra(kColor, 16, 16);
    extra.colorTargetMask = 1;
    auto op = Make<Core::TransferType::BlitImage>(0U);
    ASSERT_EQ(op.Build(src.image, &middle.image, targets, extra), EC_SUCCESS);
    // The pairs are compared in recorded order: wait, resolve draw, wait, blit draw. The second
    // wait on rendering keeps the blit from sampling the intermediate image before the resolve has
    // written it.
    const std::vector<std::pair<uint32_t, uint32_t>> syncs = Syncs();
    // Rendering waits on rendering around the resolve's draw; each draw
    // syncs its binning to its rendering.
    EXPECT_EQ(syncs, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}, {1, 2}, {2, 2}, {1, 2}}));
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[0])),
              middle.image.GetAddress(kRgba8, kColor, 0, 0, 0));
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[1])),
              dst.image.GetAddress(kRgba8, kColor, 0, 0, 0));
    // The blit draws from a single-sampled view: the intermediate image.
    EXPECT_EQ(op.GetBuilder().GetBuildInfo().sampleCount, 1u);
}

// Targets 0 and 2 with slot 1 empty: both present targets get views, the
// empty slot none.
TEST_F(ImageBlitTest, ATargetMaskWithAGapBuildsAViewForEveryPresentTarget)
{
    BoundImage src(Info2D(kRgba8, 16, 16), 0x20000000);
    BoundImage first(Info2D(kRgba8, 16, 16), 0x30000000);
    BoundImage third(Info2D(kRgba8, 16, 16), 0x40000000);
    const Core::Image* targets[Core::BLIT_TARGET_SLOTS] = {&first.image, nullptr, &third.image};
    Core::ImageBlitExtra extra = Extra(kColor, 16, 16);
    // Bit i of the mask selects slot i, so 0x5 is slots 0 and 2 and agrees with the array above.
    // Both targets are written by a single render, not by one render for each.
    extra.colorTargetMask = 0x5;
    auto op = Make<Core::TransferType::BlitImage>(0U);
    ASSERT_EQ(op.Build(src.image, nullptr, targets, extra), EC_SUCCESS);
    EXPECT_EQ(op.GetInfo().renderTargetMask, 0x5u);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 1u);
    EXPECT_EQ(op.GetBuilder().GetViewInfo().renderViews[1], nullptr);
    EXPECT_NE(op.GetBuilder().GetViewInfo().renderViews[0], nullptr);
}

// The frame is laid out from slot 0: a colour request whose slot 0 is empty
// is refused before anything is recorded.
TEST_F(ImageBlitTest, AColourRequestWithoutSlotZeroIsRefused)
{
    BoundImage src(Info2D(kRgba8, 16, 16), 0x20000000);
    BoundImage second(Info2D(kRgba8, 16, 16), 0x30000000);
    const Core::Image* targets[Core::BLIT_TARGET_SLOTS] = {nullptr, &second.image};
    Core::ImageBlitExtra extra = Extra(kColor, 16, 16);
    // The mask names slot 1, which does hold an image, so mask and array agree and the empty slot
    // 0 is what causes the refusal.
    extra.colorTargetMask = 0x2;
    // The size of the recording is taken beforehand because a refused blit must leave no half of a
    // command behind: not a job, and not an opening sync either.
    const size_t before = Recorded().size();
    EXPECT_EQ(Make<Core::TransferType::BlitImage>(0U).Build(src.image, nullptr, targets, extra), EC_FAILURE);
    EXPECT_EQ(Recorded().size(), before);
    EXPECT_EQ(extra.binningJobs, 0u);
}

// ---- resolves --------------------------------------------------------------------

TEST_F(ImageBlitTest, ConstructRegionAddsTheViewsBaseLayers)
{
    BoundImage src(Info2D(kRgba8, 16, 16, 1, 6, 4), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16, 1, 6), 0x30000000);
    Core::ImageView srcView(Core::ApiMode::VULKAN);
    Core::ImageView dstView(Core::ApiMode::VULKAN);
    Core::HostMemAllocator host;
    // The views start at layer 4 of the source and layer 0 of the destination. Asking for layer 1
    // below must give image layers 4 + 1 = 5 and 0 + 1 = 1, since a resolve region counts from the
    // image's first layer and not from the view's.
    ASSERT_EQ(Core::ConfigImageView(src.image, {kColor, 0, 1, 4, 1}, srcView, host, 0), EC_SUCCESS);
    ASSERT_EQ(Core::ConfigImageView(dst.image, {kColor, 0, 1, 0, 1}, dstView, host, 0), EC_SUCCESS);
    // The range is inclusive, {x0, y0, x1, y1}, while a resolve region takes an offset and a size:
    // 9 - 2 + 1 = 8 wide and 5 - 3 + 1 = 3 high. Source and destination share the offset (2, 3),
    // as a resolve does not move or scale.
    const VkImageResolve r =
        Core::TransferType::ResolveImage::ConstructRegion(srcView, dstView, Core::Range2D{2, 3, 9, 5}, 1, kColor);
    EXPECT_EQ(r.srcSubresource.baseArrayLayer, 5u);
    EXPECT_EQ(r.dstSubresource.baseArrayLayer, 1u);
    EXPECT_EQ(r.srcSubresource.mipLevel, 0u);
    EXPECT_EQ(r.dstSubresource.mipLevel, 0u);
    EXPECT_EQ(r.srcSubresource.layerCount, 1u);
    EXPECT_EQ(std::vector<int32_t>({r.srcOffset.x, r.srcOffset.y, r.srcOffset.z}), std::vector<int32_t>({2, 3, 0}));
    EXPECT_EQ(std::vector<int32_t>({r.dstOffset.x, r.dstOffset.y, r.dstOffset.z}), std::vector<int32_t>({2, 3, 0}));
    EXPECT_EQ(std::vector<uint32_t>({r.extent.width, r.extent.height, r.extent.depth}),
              std::vector<uint32_t>({8, 3, 1}));
}

TEST_F(ImageBlitTest, AResolveSkipsRegionsTheHardwareCannotAddressAndDrawsEachLayer)
{
    BoundImage src(Info2D(kRgba8, 16, 16, 1, 2, 4), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16, 1, 2), 0x30000000);
    VkImageResolve regions[2] = {};
    // A width of 8193 is one more than 8192, and the region is dropped without failing the
    // command. The second region covers two layers, so two renders are expected; four would mean
    // that the first region had been drawn as well.
    regions[0] = {{kColor, 0, 0, 2}, {0, 0, 0}, {kColor, 0, 0, 2}, {0, 0, 0}, {8193, 8, 1}};
    regions[1] = {{kColor, 0, 0, 2}, {0, 0, 0}, {kColor, 0, 0, 2}, {4, 4, 0}, {8, 8, 1}};
    auto op = Make<Core::TransferType::ResolveImage>(0U);
    ASSERT_EQ(op.Build(src.image, dst.image, 2, regions), EC_SUCCESS);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 2u);
    for (uint32_t layer = 0; layer < 2; ++layer) {
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[layer])),
                  dst.image.GetAddress(kRgba8, kColor, 0, layer, 0));
    }
    // The draw reads the four samples of the source.
    EXPECT_EQ(op.GetBuilder().GetBuildInfo().sampleCount, 4u);
    EXPECT_EQ(op.GetInfo().dstSamples, 1u);
    const std::vector<std::pair<uint32_t, uint32_t>> syncs = Syncs();
    ASSERT_GE(syncs.size(), 2u);
    EXPECT_EQ(syncs.front(), std::make_pair(8u, 2u));
    EXPECT_EQ(syncs.back(), std::make_pair(2u, 8u));
}

// A region naming a mip or layers outside its image would draw through a
// surface address of 0: blits and resolves skip it, keep the command's
// syncs, and still draw the valid region after it.
TEST_F(ImageBlitTest, RegionsOutsideTheirImagesAreSkipped)
{
    // The blits' images have mips 0 and 1 and layers 0 and 1; the multisampled source of the
    // resolves has mip 0 alone. Mip 2 and layer 2 are thus the first values past the end, and base
    // layer 1 with two layers starts inside but ends at layer 2. A region with no layers counts as
    // outside too.
    BoundImage src(Info2D(kRgba8, 16, 16, 2, 2), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16, 2, 2), 0x30000000);
    BoundImage multi(Info2D(kRgba8, 16, 16, 1, 2, 4), 0x40000000);
    const VkImageSubresourceLayers fine = {kColor, 0, 0, 1};
    const struct {
        const char* name;
        VkImageSubresourceLayers src;
        VkImageSubresourceLayers dst;
    } cases[] = {
        {"source mip past the image", {kColor, 2, 0, 1}, fine},
        {"destination mip past the image", fine, {kColor, 5, 0, 1}},
        {"source layer past the image", {kColor, 0, 2, 1}, fine},
        {"destination layers running past the image", fine, {kColor, 0, 1, 2}},
        {"no layers", {kColor, 0, 0, 0}, {kColor, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        // The bad region comes first and a valid one second, so the test also shows that skipping
        // goes on to the next region instead of ending the command.
        VkImageBlit blits[2] = {Blit({0, 0, 0}, {8, 8, 1}, {0, 0, 0}, {8, 8, 1}),
                                Blit({0, 0, 0}, {8, 8, 1}, {0, 0, 0}, {8, 8, 1})};
        blits[0].srcSubresource = c.src;
        blits[0].dstSubresource = c.dst;
        ASSERT_EQ(Make<Core::TransferType::BlitImage>(0U).Build(src.image, dst.image, 2, blits, VK_FILTER_NEAREST),
                  EC_SUCCESS);
        VkImageResolve resolves[2] = {{c.src, {0, 0, 0}, c.dst, {0, 0, 0}, {8, 8, 1}},
                                      {fine, {0, 0, 0}, fine, {0, 0, 0}, {8, 8, 1}}};
        ASSERT_EQ(Make<Core::TransferType::ResolveImage>(0U).Build(multi.image, dst.image, 2, resolves), EC_SUCCESS);
        // The valid blit and the valid resolve, each into layer 0 of mip 0.
        const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
        ASSERT_EQ(renders.size(), 2u);
        for (uint64_t render : renders) {
            EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(render)),
                      dst.image.GetAddress(kRgba8, kColor, 0, 0, 0));
        }
        const std::vector<std::pair<uint32_t, uint32_t>> syncs = Syncs();
        // One opening and one closing pair for each of the two commands, blit and resolve. A
        // skipped region neither adds a pair nor takes one away.
        EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(8u, 2u)), 2);
        EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(2u, 8u)), 2);
    }
}

// ---- mipmaps ---------------------------------------------------------------------

TEST(MipmapDepths, EachDestinationSliceFoldsTwoSourceDepths)
{
    // The results are the centres of source depths 2 * slice and 2 * slice + 1, normalised by the
    // source depth. For depth 8 and slice 3 these are 6.5 / 8 = 0.8125 and 7.5 / 8 = 0.9375. With
    // depth 1 there is no second depth, as 1.5 / 1 would lie outside the volume, so both results
    // are the one centre, 0.5.
    const struct {
        uint32_t srcDepth;
        uint32_t slice;
        float z0, z1;
    } cases[] = {
        {8, 0, 0.0625F, 0.1875F},
        {8, 3, 0.8125F, 0.9375F},
        {2, 0, 0.25F, 0.75F},
        {1, 0, 0.5F, 0.5F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.srcDepth << " slice " << c.slice);
        // Normalised depths are not negative, so an output that the call fails to write shows up
        // as a mismatch.
        float z0 = -1.0F;
        float z1 = -1.0F;
        Core::TransferType::GetMipmapDepthCoords(c.srcDepth, c.slice, z0, z1);
        EXPECT_FLOAT_EQ(z0, c.z0);
        EXPECT_FLOAT_EQ(z1, c.z1);
    }
}

namespace {

// Goes from mip 0 to mip 1 of the same image, starting at layer 0. No offsets are given, and
// srgbAsUnorm stays 0 unless a test sets it.
Core::ImageGenMipmap MipRegion(uint32_t layers)
{
    Core::ImageGenMipmap region{};
    region.srcSubresource = {kColor, 0, 0, layers};
    region.dstSubresource = {kColor, 1, 0, layers};
    return region;
}

}  // namespace

TEST_F(ImageBlitTest, AMipOfA2DArrayIsOnePreFrameRenderPerLayer)
{
    BoundImage image(Info2D(kRgba8, 32, 32, 2, 6));
    const Core::ImageGenMipmap region = MipRegion(6);
    ASSERT_EQ(Make<Core::TransferType::GenMipmap>().Build(image.image, 1, &region), EC_SUCCESS);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 6u);
    for (uint32_t layer = 0; layer < 6; ++layer) {
        SCOPED_TRACE(layer);
        // The pre-frame shader fills the target without a quad. That is why the checks after the
        // loop find no binning jobs, and no syncs from binning to rendering either.
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(renders[layer])), GPU_FBD_PRE_FRAME_SHADER);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrameTexcoordMode>(FrameOf(renders[layer])), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[layer])),
                  image.image.GetAddress(kRgba8, kColor, 1, layer, 0));
    }
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 0u);
    EXPECT_TRUE(Syncs().empty());
}

TEST_F(ImageBlitTest, A3DMipDrawsEverySliceAfterOneRenderingSyncPerRegion)
{
    BoundImage image(Info3D(kRgba8, 16, 16, 8));
    Core::ImageGenMipmap regions[2] = {MipRegion(1), MipRegion(1)};
    auto op = Make<Core::TransferType::GenMipmap>();
    ASSERT_EQ(op.Build(image.image, 2, regions), EC_SUCCESS);
    EXPECT_EQ(op.GetInfo().srcDepth, 8u);
    // The destination has half the source's depth, 8 / 2 = 4 slices. Two regions of four slices
    // make the eight renders and eight binning jobs expected below.
    EXPECT_EQ(op.GetInfo().dstDepth, 4u);
    // The record holds the last slice's depths.
    EXPECT_FLOAT_EQ(op.GetInfo().depthCoords[0], 0.8125F);
    EXPECT_FLOAT_EQ(op.GetInfo().depthCoords[1], 0.9375F);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 8u);
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 8u);
    size_t renderingSyncs = 0;
    for (const auto& sync : Syncs()) {
        // The list also holds the syncs of the draws themselves, from binning to rendering, so
        // just the rendering-to-rendering pairs are counted. Two for eight draws means one for a
        // region, not one for a slice.
        renderingSyncs += sync == std::make_pair(2u, 2u) ? 1 : 0;
    }
    EXPECT_EQ(renderingSyncs, 2u);
}

// sRGB images written as UNORM: the destination views change format, and
// the sampler skips the decode.
TEST_F(ImageBlitTest, SrgbAsUnormWritesThroughUnormViews)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_SRGB, 32, 32, 2));
    Core::ImageGenMipmap region = MipRegion(1);
    region.srgbAsUnorm = 1;
    auto op = Make<Core::TransferType::GenMipmap>();
    ASSERT_EQ(op.Build(image.image, 1, &region), EC_SUCCESS);
    EXPECT_EQ(op.GetInfo().dst.viewFormat, static_cast<Core::Format>(VK_FORMAT_R8G8B8A8_UNORM));
    // The source view stays sRGB, so the sampler has to skip the decode for the encoded values to
    // pass through. Were the texels decoded, the UNORM view would store linear values without
    // encoding them again, and the mip would come out too dark.
    EXPECT_EQ(op.GetInfo().src.viewFormat, static_cast<Core::Format>(VK_FORMAT_R8G8B8A8_SRGB));
    EXPECT_TRUE(op.GetBuilder().GetBuildInfo().srgbSkipDecode);
}

}  // namespace ImageTransferTests
