// Image clears, attachment clears, image copies and tile readbacks, each
// recorded into a command buffer's pool and checked through the jobs,
// syncs and build records they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "umd/desc/bjd.h"
#include "umd/desc/resource_desc.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rtd.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/tests/image_info.h"
#include "umd/vulkan/transfer/attachment_clear.h"
#include "umd/vulkan/transfer/image_clear.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/readback.h"
#include "umd/vulkan/transfer/tests/image_transfer_fixture.h"
#include "umd/vulkan/transfer/transfer_mode.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace ImageTransferTests {

// ---- image clear ---------------------------------------------------------

TEST_F(ImageTransferTest, AClearRendersEveryLevelAndLayerOfItsRangeOnce)
{
    // A level and layer pair costs one rendering job, so `renders` is a product. With 3 levels and
    // 4 layers, a base of 1 in both leaves 2 levels and 3 layers, which makes 6. For the 3D image
    // the slices halve with the level, so the counts are added instead.
    const struct {
        const char* name;
        Core::ImageCreateInfo info;
        VkImageSubresourceRange range;
        size_t renders;
    } cases[] = {
        {"all remaining levels and layers from the base", Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 3, 4),
         {kColor, 1, VK_REMAINING_MIP_LEVELS, 1, VK_REMAINING_ARRAY_LAYERS}, 2 * 3},
        {"3D of depth 8: 8, 4, 2, 1 slices",
         [] {
             Core::ImageCreateInfo i = ImageInfo(VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 8, 4, 1);
             // This image comes straight from ImageInfo and not through Info2D, so its transfer
             // usage is set here.
             i.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
             return i;
         }(),
         {kColor, 0, VK_REMAINING_MIP_LEVELS, 0, 1}, 8 + 4 + 2 + 1},
        {"4 samples: layers as any 2D image", Info2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 2, 4),
         {kColor, 0, 1, 0, 2}, 2},
        {"base level = level count: skipped", Info2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 2, 1),
         {kColor, 2, 1, 0, 1}, 0},
        {"base layer = layer count: skipped", Info2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 2),
         {kColor, 0, 1, 2, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts a fresh recording per case. Jobs() and Syncs() read the whole recording, so
        // leftovers of the case before would be counted again.
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage target(c.info);
        Core::ClearValue value = {};
        value.float32[0] = 1.0F;
        // A range that starts past the last level or layer is skipped without an error, so the
        // build succeeds in the two cases with 0 renders as well.
        EXPECT_EQ(Make<Core::TransferType::ClearImage>().Build(target.image, value, 1, &c.range), EC_SUCCESS);
        const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
        EXPECT_EQ(renders.size(), c.renders);
        for (uint64_t job : renders) {
            // Plain renders: no pre-frame load, the tiles start from the clear.
            EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(job)), 0u);
        }
        // The two syncs frame the clear whatever lies between them: they are expected even where
        // no render was recorded.
        EXPECT_EQ(Syncs(), (std::vector<std::pair<uint32_t, uint32_t>>{{8, 2}, {2, 8}}));
    }
}

// D24S8 keeps depth and stencil in one texel, so writing the tiles back writes both. Clearing
// depth alone must therefore load the old stencil into the tiles first, while clearing both has
// nothing to keep.
TEST_F(ImageTransferTest, ADepthOnlyClearOfD24S8KeepsStencilThroughAPreFrameLoad)
{
    const struct {
        const char* name;
        uint32_t aspect;
        uint64_t preFrame;
    } cases[] = {
        {"depth only: stencil loaded first", kDepth, GPU_FBD_PRE_FRAME_SHADER},
        {"depth and stencil: a plain render", kDepth | kStencil, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BoundImage target(Info2D(VK_FORMAT_D24_UNORM_S8_UINT, 32, 32, 1, 2));
        const VkImageSubresourceRange range = {c.aspect, 0, 1, 0, 2};
        Core::ClearValue value = {};
        // The first word of the clear value carries the depth. The stencil value would be the
        // second word, uint32[1], which stays 0 here.
        value.float32[0] = 0.25F;
        EXPECT_EQ(Make<Core::TransferType::ClearImage>().Build(target.image, value, 1, &range), EC_SUCCESS);
        const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
        // One level and two layers give two renders. This is an assertion because the loop below
        // would check nothing on an empty list.
        ASSERT_EQ(renders.size(), 2u);
        for (uint64_t job : renders) {
            EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(job)), c.preFrame);
        }
        // The 2 -> 2 sync once per range of such an image, whatever the
        // aspect; the pool joins it to the opening 8 -> 2.
        EXPECT_EQ(Syncs(), (std::vector<std::pair<uint32_t, uint32_t>>{{8 | 2, 2}, {2, 8}}));
    }
}

// For a two-plane format the frame must not load old contents, and it ends in a post-frame shader,
// which is the step that differs from the plain colour clears above.
TEST_F(ImageTransferTest, AYuvImageIsWrittenOutByItsPostFrameShader)
{
    BoundImage target(Info2D(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 32, 32));
    const VkImageSubresourceRange range = {kColor, 0, 1, 0, 1};
    Core::ClearValue value = {};
    value.float32[1] = 1.0F;
    ASSERT_EQ(Make<Core::TransferType::ClearImage>().Build(target.image, value, 1, &range), EC_SUCCESS);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    // One job serves the single level and layer, although the format has two planes. The next
    // lines index this job.
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(renders[0])), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(FrameOf(renders[0])), GPU_FBD_POST_FRAME_SHADER);
}

// ---- attachment clear ----------------------------------------------------

class AttachmentClearTest : public ImageTransferTest {
protected:
    // Builds a single-sampled target state in which the first `colorCount` slots share one format.
    // A depth or stencil format of 0 means that the state lacks the attachment; a packed format
    // has to be passed for both.
    Core::RenderTargetState State(uint32_t colorCount, uint32_t format0, uint32_t depth = 0, uint32_t stencil = 0)
    {
        Core::RenderTargetState state = {};
        state.sampleCount = 1;
        state.colorAttachmentCount = colorCount;
        for (uint32_t i = 0; i < colorCount; ++i) {
            state.colorFormats[i] = format0;
        }
        state.depthFormat = depth;
        state.stencilFormat = stencil;
        state.valid = true;
        return state;
    }
    // A colour clear of one attachment. The write mask stays 0, which the operation takes as all
    // four channels, so a partial clear has to set colorWriteMask afterwards.
    static Core::AttachmentClear Color(uint32_t index, float r, float g, float b, float a)
    {
        Core::AttachmentClear clear = {};
        clear.aspectMask = kColor;
        clear.colorAttachment = index;
        clear.clearValue.float32[0] = r;
        clear.clearValue.float32[1] = g;
        clear.clearValue.float32[2] = b;
        clear.clearValue.float32[3] = a;
        return clear;
    }
    // Takes an offset and a size, not two corners, then the first layer and the layer count. The
    // defaults name layer 0 alone.
    static ClearRect Rect(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t base = 0, uint32_t count = 1)
    {
        return ClearRect{{{x, y}, {w, h}}, base, count};
    }
};

// Rectangles are regrouped by layer before anything is drawn. Layer 0 takes the first rectangle,
// layer 1 the first and the third, and layer 3 the second: three jobs for four rectangle and layer
// pairs.
TEST_F(AttachmentClearTest, EachTouchedLayerGetsOneBinningJobOfItsOwnRectangles)
{
    const Core::RenderTargetState state = State(1, VK_FORMAT_R8G8B8A8_UNORM);
    const Core::AttachmentClear clear = Color(0, 1.0F, 0.0F, 0.0F, 1.0F);
    // Layers 0-1, then 3 alone; layer 2 has none.
    const ClearRect rects[] = {Rect(0, 0, 8, 8, 0, 2), Rect(4, 4, 4, 4, 3, 1), Rect(2, 2, 2, 2, 1, 1)};
    const Core::ClearAttachmentBuildInfo info = {1, &clear, 3, rects, 0, true};
    Core::ClearAttachmentOutputInfo out = {};
    // Kept in a variable because its builder's record is read after the build.
    auto op = Make<Core::TransferType::ClearAttachment>(state);
    ASSERT_EQ(op.Build(out, info), EC_SUCCESS);
    // The last job's multi-layer info: its layer of the four.
    EXPECT_EQ(op.GetBuilder().GetBuildInfo().multiLayer.layerIndex, 3);
    EXPECT_EQ(op.GetBuilder().GetBuildInfo().multiLayer.layerCount, 4u);
    // Jobs are counted per layer that has work: the span 0 to 3 holds four layers, but layer 2
    // adds none.
    EXPECT_EQ(out.jobCount, 3u);
    EXPECT_EQ(out.attachmentMask, 1u);
    EXPECT_EQ(out.rectCount, 3u);
    // The union of the rectangles with inclusive corners. The first spans 0 to 7 in both
    // directions and contains the other two, so the far corner is 7 and not 8.
    EXPECT_EQ(std::make_tuple(out.x0, out.y0, out.x1, out.y1), std::make_tuple(0u, 0u, 7u, 7u));
    const std::vector<uint64_t> jobs = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(jobs.size(), 3u);
    const struct {
        uint32_t layer;
        uint32_t rects;
    } expected[] = {{0, 1}, {1, 2}, {3, 1}};
    // The jobs must come out in ascending layer order, not in the order of the rectangles, for the
    // index to match the table.
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        // Multi-layer info (L, 4): the draw's one instance starts at L.
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::FirstInstance>(ImageJobBytes(jobs[i])), expected[i].layer);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::InstanceCount>(ImageJobBytes(jobs[i])), 1u);
        // Six vertices per rectangle on the layer, none zero-filled.
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::VertexCount>(ImageJobBytes(jobs[i])), 6 * expected[i].rects);
    }
    // The layer-1 job draws its two rectangles' own corners: the second
    // starts at (2, 2).
    const float* positions = reinterpret_cast<const float*>(jobs[1] + Core::BinningCommandArea::POSITIONS);
    // A vertex takes four floats and a rectangle six vertices, so the second rectangle starts at
    // float 6 * 4 = 24.
    EXPECT_EQ(positions[24], 2.0F);
    EXPECT_EQ(positions[25], 2.0F);
    // One vertex further on, at float 28. The rectangle starts at x = 2 and is 2 wide, so its last
    // pixel is 3 and the drawn edge is 4.
    EXPECT_EQ(positions[6 * 4 + 4], 4.0F);  // (x1 + 1, y0) of the second
}

// Through the command buffer: the pass's end asks the binning-job index
// whether it holds binning work, so a clear that drew moves it once and a
// clear with nothing to draw leaves it; draw enhancement hears of every
// clear, drawn, empty or refused: the load/store analysis marks the cleared
// attachments written, and only a clear of one rectangle over every
// attachment is kept for partial clearing, corners inclusive.
TEST_F(AttachmentClearTest, ACommandBufferClearMovesTheBinningIndexOnceAndAlwaysReachesDrawEnhancement)
{
    Core::CommandBufferInternal& cb = Impl();
    // The state is written straight into the command buffer, so the clear finds its two colour
    // attachments without a render pass being begun.
    cb.GetRenderTargetState() = State(2, VK_FORMAT_R8G8B8A8_UNORM);
    // The first entry clears attachment 1 and the second attachment 0. A case that passes one
    // clear therefore marks 0x2, and a case that passes both marks 0x3.
    const Core::AttachmentClear clears[] = {Color(1, 1.0F, 0.0F, 0.0F, 1.0F), Color(0, 0.0F, 0.0F, 0.0F, 1.0F)};
    // The index is compared relative to this value, so the test does not depend on where a
    // recording starts.
    const uint32_t before = cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    // A width of 0 covers no pixel, so the clear is accepted and draws nothing.
    const ClearRect nothing[] = {Rect(0, 0, 0, 8)};
    // Two layers: two binning jobs, still one step of the index.
    const ClearRect rects[] = {Rect(8192, 0, 4, 4), Rect(2, 3, 8, 9, 0, 2), Rect(0, 0, 4, 4)};
    // Offset (2, 3) and size 8 by 9 give the inclusive far corner (2 + 8 - 1, 3 + 9 - 1) = (9,
    // 11), the rectangle the last case expects to be kept.
    const ClearRect one[] = {Rect(2, 3, 8, 9)};
    // The cases share one recording, and `index` accumulates over them: unchanged, one step,
    // unchanged, one more step. Moving or adding a case changes the values after it.
    const struct {
        const char* name;
        uint32_t attachments;
        uint32_t rectCount;
        const ClearRect* rects;
        ErrorCode result;
        uint32_t index;
        uint32_t writeBack;
        bool partial;
        Core::Range2D kept;
    } cases[] = {
        {"no rectangle to draw", 1, 1, nothing, EC_SUCCESS, before, 0x2, false, {0, 0, 0, 0}},
        {"two of three rectangles on two layers", 2, 3, rects, EC_SUCCESS, before + 1, 0x3, false, {0, 0, 0, 0}},
        {"no rectangles at all", 2, 0, rects, Core::EC_TRANSFER_NO_POOL, before + 1, 0x3, false, {0, 0, 0, 0}},
        {"one rectangle over both attachments", 2, 1, one, EC_SUCCESS, before + 2, 0x3, true, {2, 3, 9, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Draw enhancement is reset per case so that the write-back mask and the kept rectangle
        // show this clear alone. The binning index is left to run on.
        cb.GetDrawEnhance().Reset();
        // The refused clear returns its error and still reports its attachments, which is why its
        // row expects a write-back mask of 0x3.
        EXPECT_EQ(Core::ClearAttachmentsImpl(cb, c.attachments, clears, c.rectCount, c.rects), c.result);
        EXPECT_EQ(cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING), c.index);
        EXPECT_EQ(cb.GetDrawEnhance().GetEnhanceInfo<unsigned int>(Core::DRAW_ENHANCE_WRITE_BACK_MASK), c.writeBack);
        const Core::PartialClearInfo kept = cb.GetDrawEnhance().GetPartialClear().GetPartialClearInfo();
        EXPECT_EQ(kept.recorded, c.partial);
        // Compared in the other cases too: with nothing recorded, the rectangle must read as zeros
        // after the reset.
        EXPECT_EQ(std::make_tuple(kept.rect.x0, kept.rect.y0, kept.rect.x1, kept.rect.y1),
                  std::make_tuple(c.kept.x0, c.kept.y0, c.kept.x1, c.kept.y1));
    }
    // Over all the cases: two jobs from the two-layer clear and one from the last. The rectangle
    // at x = 8192 is dropped and the one at (0, 0) joins the layer 0 job, so neither adds a job.
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 3u);
}

// A rectangle out of range is dropped by itself and does not fail the clear. With all six dropped,
// the build still succeeds and leaves no job on any channel.
TEST_F(AttachmentClearTest, RectanglesTheHardwareCannotTakeAreSkipped)
{
    const Core::RenderTargetState state = State(1, VK_FORMAT_R8G8B8A8_UNORM);
    const Core::AttachmentClear clear = Color(0, 0.0F, 0.0F, 0.0F, 0.0F);
    // One limit is broken per rectangle: layer count 0, layer count 257, base layer 256, offset
    // 8192, width 8193 and width 0. The remaining values are ordinary, so a rectangle that got
    // through would point to its own check.
    const ClearRect rects[] = {Rect(0, 0, 8, 8, 0, 0),   Rect(0, 0, 8, 8, 0, 257), Rect(0, 0, 8, 8, 256, 1),
                               Rect(8192, 0, 8, 8),      Rect(0, 0, 8193, 8),      Rect(0, 0, 0, 8)};
    const Core::ClearAttachmentBuildInfo info = {1, &clear, 6, rects, 0, true};
    Core::ClearAttachmentOutputInfo out = {};
    EXPECT_EQ(Make<Core::TransferType::ClearAttachment>(state).Build(out, info), EC_SUCCESS);
    EXPECT_EQ(out.jobCount, 0u);
    EXPECT_EQ(out.rectCount, 0u);
    EXPECT_TRUE(Emits().empty());
}

// Covers which attachments a clear reaches and what its zero write masks become. Expected masks
// use bit 0 for the first colour slot, 0x100 for depth and 0x200 for stencil.
TEST_F(AttachmentClearTest, AttachmentsTheStateLacksAreSkippedAndZeroMasksMeanAll)
{
    constexpr uint32_t S8 = VK_FORMAT_S8_UINT;
    constexpr uint32_t D24S8 = VK_FORMAT_D24_UNORM_S8_UINT;
    Core::AttachmentClear depth = {};
    depth.aspectMask = kDepth;
    depth.clearValue.float32[0] = 0.5F;
    Core::AttachmentClear stencil = {};
    stencil.aspectMask = kStencil;
    // The stencil value sits in the second word of the clear value. It must come back below as the
    // stencil reference of the draw.
    stencil.clearValue.uint32[1] = 7;
    const struct {
        const char* name;
        Core::RenderTargetState state;
        Core::AttachmentClear clear;
        uint32_t mask;
        uint32_t dsFormat;
    } cases[] = {
        {"colour index 2 of two attachments", State(2, VK_FORMAT_R8G8B8A8_UNORM), Color(2, 1, 1, 1, 1), 0, 0},
        {"colour slot of format 0", State(1, 0), Color(0, 1, 1, 1, 1), 0, 0},
        {"depth into a stencil-only state", State(0, 0, 0, S8), depth, 0x100, S8},
        {"depth with neither format", State(1, VK_FORMAT_R8G8B8A8_UNORM), depth, 0, 0},
        {"stencil with write mask 0", State(0, 0, D24S8, D24S8), stencil, 0x200, D24S8},
        {"colour with write mask 0", State(1, VK_FORMAT_R8G8B8A8_UNORM), Color(0, 1, 1, 1, 1), 1, 0},
    };
    // A fresh operation is made per case, so its attachment mask, formats and write masks come
    // from this clear alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClearRect rect = Rect(0, 0, 4, 4);
        const Core::ClearAttachmentBuildInfo info = {1, &c.clear, 1, &rect, 0, true};
        Core::ClearAttachmentOutputInfo out = {};
        auto op = Make<Core::TransferType::ClearAttachment>(c.state);
        // An attachment that the state lacks is no error: the build succeeds with mask 0 and
        // records no job.
        EXPECT_EQ(op.Build(out, info), EC_SUCCESS);
        EXPECT_EQ(out.attachmentMask, c.mask);
        EXPECT_EQ(out.jobCount, c.mask != 0 ? 1u : 0u);
        // A depth clear into a state with only a stencil format takes that format, S8, as the
        // depth/stencil format. A clear that reaches neither aspect leaves 0.
        EXPECT_EQ(op.GetDsFormat(), c.dsFormat);
        if (c.mask == 0x200) {
            // The clear left its stencil write mask at 0, which is widened to all eight bits.
            EXPECT_EQ(op.GetStencilWriteMask(), 255u);
            EXPECT_EQ(op.GetBuilder().GetBuildInfo().clearInfo.stencilReference, 7u);
        }
        if (c.mask == 1) {
            // 15 is the four channel bits, again from a mask left at 0.
            EXPECT_EQ(op.GetColorWriteMask(0), 15u);
        }
    }
}

// The blend constant is used only when one RGBA8 attachment is cleared in all its channels. The
// other two rows each break one condition: the format, or the channel mask.
TEST_F(AttachmentClearTest, OneFullyWrittenRgba8AttachmentTakesItsColourAsTheBlendConstant)
{
    const struct {
        const char* name;
        uint32_t format;
        uint32_t writeMask;
        bool blend;
    } cases[] = {
        {"RGBA8, full mask", VK_FORMAT_R8G8B8A8_UNORM, 0, true},
        {"RGBA32F", VK_FORMAT_R32G32B32A32_SFLOAT, 0, false},
        {"RGBA8, red only", VK_FORMAT_R8G8B8A8_UNORM, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::RenderTargetState state = State(1, c.format);
        // The channels cover both ends of the range and a middle value, so the conversion to 16
        // bits is checked at 0, at 1 and where it has to round.
        Core::AttachmentClear clear = Color(0, 1.0F, 0.5F, 0.0F, 1.0F);
        // 0 stands for all four channels and 1 for red alone, so the row with mask 1 is the
        // partial one.
        clear.colorWriteMask = c.writeMask;
        const ClearRect rect = Rect(0, 0, 4, 4);
        const Core::ClearAttachmentBuildInfo info = {1, &clear, 1, &rect, 0, true};
        Core::ClearAttachmentOutputInfo out = {};
        auto op = Make<Core::TransferType::ClearAttachment>(state);
        ASSERT_EQ(op.Build(out, info), EC_SUCCESS);
        EXPECT_EQ(op.UsesBlendConstant(), c.blend);
        const Core::ClearAttachmentTransferBuildInfo& record = op.GetBuilder().GetBuildInfo().clearInfo;
        // The flag has to agree between the operation and its build record, since the record is
        // where the constants are stored.
        EXPECT_EQ(record.hasBlendConstColor, c.blend);
        if (c.blend) {
            EXPECT_EQ(record.blendConstColor[0][0], 0xFFFFu);
            // The constants are 16-bit normalised values: 1.0 becomes 65535, and 0.5 * 65535 =
            // 32767.5 rounds up to 32768, which is 0x8000.
            EXPECT_EQ(record.blendConstColor[0][1], 0x8000u);
            EXPECT_EQ(record.blendConstColor[0][2], 0u);
            EXPECT_EQ(record.blendConstColor[0][3], 0xFFFFu);
        }
        // The key's blend-constant bit: the two programs differ.
        const Core::Format formats[8] = {c.format};
        // Both keys are made from the same formats, mask and pipeline state. Only the last
        // generator argument differs, so a difference in the text can come from that bit alone.
        char with[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
        char without[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
        Core::ShaderGenerator::ClearAttachment(formats, 1, 0, 0, 1, true)
            .GetPipelineKey(with, op.GetBuilder().GetGraphicsPipelineCreateInfo());
        Core::ShaderGenerator::ClearAttachment(formats, 1, 0, 0, 1, false)
            .GetPipelineKey(without, op.GetBuilder().GetGraphicsPipelineCreateInfo());
        EXPECT_NE(std::string(with), std::string(without));
    }
}

TEST_F(AttachmentClearTest, TheDepthValueTravelsInTheVerticesDepth)
{
    Core::AttachmentClear depth = {};
    depth.aspectMask = kDepth;
    depth.clearValue.float32[0] = 0.75F;
    // The second clear, of colour in the same state with a depth format, shows that a clear which
    // does not touch depth sends 0 as its vertex depth.
    const Core::AttachmentClear color = Color(0, 0, 0, 0, 0);
    const ClearRect rect = Rect(1, 2, 3, 4);
    const Core::AttachmentClear* const clears[] = {&depth, &color};
    for (const Core::AttachmentClear* clear : clears) {
        // A new recording per clear, so that Jobs() below finds exactly one binning job.
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const Core::RenderTargetState state = State(1, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D32_SFLOAT);
        const Core::ClearAttachmentBuildInfo info = {1, clear, 1, &rect, 0, true};
        Core::ClearAttachmentOutputInfo out = {};
        ASSERT_EQ(Make<Core::TransferType::ClearAttachment>(state).Build(out, info), EC_SUCCESS);
        const std::vector<uint64_t> jobs = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
        ASSERT_EQ(jobs.size(), 1u);
        // The vertices are read straight from the job's command area, at a fixed offset from the
        // job's address.
        const float* v = reinterpret_cast<const float*>(jobs[0] + Core::BinningCommandArea::POSITIONS);
        // Offset (1, 2) and size 3 by 4 reach x = 1 + 3 = 4 and y = 2 + 4 = 6. The two triangles
        // share the diagonal from (4, 2) to (1, 6), so those corners appear twice.
        const float expected[6][2] = {{1, 2}, {4, 2}, {1, 6}, {1, 6}, {4, 2}, {4, 6}};
        for (uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(v[i * 4], expected[i][0]);
            EXPECT_EQ(v[i * 4 + 1], expected[i][1]);
            // The pointer tells which clear this is: the depth clear puts its 0.75 into z at all
            // six vertices.
            EXPECT_EQ(v[i * 4 + 2], clear == &depth ? 0.75F : 0.0F);
            EXPECT_EQ(v[i * 4 + 3], 1.0F);
        }
    }
}

// ---- image copy ----------------------------------------------------------

TEST_F(ImageTransferTest, ACopyLoadsWholeSurfacesAndDrawsEverythingElse)
{
    // Whether a copy draws depends on two things: the region has to cover the whole surface, and
    // all the aspects of the format. The second row covers the surface but copies only depth of a
    // packed format, so it draws, after a readback that keeps the stencil.
    const struct {
        const char* name;
        uint32_t format;
        // The fields run: source aspect, level, first layer and layer count, then the source
        // offset, the same for the destination, and the extent.
        VkImageCopy region;
        Core::TransferModeType mode;
        uint32_t passes;
        size_t binning;  // with the readback of a packed target's other aspect
    } cases[] = {
        {"whole colour surface", VK_FORMAT_R8G8B8A8_UNORM,
         {{kColor, 0, 0, 1}, {0, 0, 0}, {kColor, 0, 0, 1}, {0, 0, 0}, {32, 32, 1}}, Core::TRANSFER_MODE_TYPE_PRE_FRAME,
         1, 0},
        {"whole surface, one aspect of D24S8", VK_FORMAT_D24_UNORM_S8_UINT,
         {{kDepth, 0, 0, 1}, {0, 0, 0}, {kDepth, 0, 0, 1}, {0, 0, 0}, {32, 32, 1}},
         Core::TRANSFER_MODE_TYPE_BINNING_RENDERING, 1, 2},
        {"partial depth and stencil of D32S8", VK_FORMAT_D32_SFLOAT_S8_UINT,
         {{kDepth | kStencil, 0, 0, 1}, {0, 0, 0}, {kDepth | kStencil, 0, 0, 1}, {8, 8, 0}, {16, 16, 1}},
         Core::TRANSFER_MODE_TYPE_BINNING_RENDERING, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        // Bound without a device, so neither image has compression headers. The partial D32S8 copy
        // therefore needs no readback, and its two binning jobs are one draw per pass.
        BoundImage src(Info2D(c.format, 32, 32));
        BoundImage dst(Info2D(c.format, 32, 32));
        auto op = Make<Core::TransferType::CopyImage>(0U);
        ASSERT_EQ(op.Build(src.image, dst.image, 1, &c.region), EC_SUCCESS);
        EXPECT_EQ(op.GetInfo().modeType, c.mode);
        EXPECT_EQ(op.GetInfo().passCount, c.passes);
        const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
        // One frame per pass. An assertion, because the first render is indexed below.
        ASSERT_EQ(renders.size(), c.passes);
        EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), c.binning);
        if (c.mode == Core::TRANSFER_MODE_TYPE_PRE_FRAME) {
            // No program, no draw: the pre-frame load alone.
            EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(renders[0])), GPU_FBD_PRE_FRAME_SHADER);
        }
    }
}

// D32S8 is copied in two passes, depth and then stencil. The operation's record is rewritten as
// the passes go by, so after the build it describes the stencil pass.
TEST_F(ImageTransferTest, AD32S8PartialCopyReadsBackOnlyInItsFirstPass)
{
    BoundImage src(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32));
    BoundImage dst(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32));
    // The 8 by 8 region starts at (3, 3) and ends at pixel 10, well inside the 32 by 32 surface,
    // so the copy is partial and has to draw.
    const VkImageCopy region = {{kDepth | kStencil, 0, 0, 1}, {0, 0, 0}, {kDepth | kStencil, 0, 0, 1}, {3, 3, 0},
                                {8, 8, 1}};
    auto op = Make<Core::TransferType::CopyImage>(0U);
    ASSERT_EQ(op.Build(src.image, dst.image, region), EC_SUCCESS);
    // The record after the last pass: the stencil pass never reads back.
    EXPECT_EQ(op.GetInfo().passAspects[0], kDepth);
    EXPECT_EQ(op.GetInfo().passAspects[1], kStencil);
    // The flag is held twice, by the operation and by the builder's view info. Both must be off,
    // or the stencil pass would read the target back again.
    EXPECT_FALSE(op.GetInfo().needReadback);
    EXPECT_FALSE(op.GetBuilder().GetViewInfo().needReadback);
}

TEST_F(ImageTransferTest, AD32S8PartialCopyIntoACompressedTargetReadsBackOnlyInItsFirstPass)
{
    // Only the destination gets header memory, so only it is compressed.
    Core::Device& device = Device();
    // Supplies the device and its memory allocator. An image initialised with this can get header
    // memory, while one without it stays uncompressed.
    const Core::ImageDeviceInfo withHeaders = {&device, device.GetDevMemAllocator(), Core::ApiMode::VULKAN};
    // The two images lie 0x10000000 apart, so an address found in a descriptor tells which image
    // it belongs to.
    BoundImage src(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32), 0x20000000);
    BoundImage dst(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32), 0x30000000, &withHeaders);
    // A precondition: with a plain destination the first pass would have no reason to read back
    // and the order below would not apply.
    ASSERT_TRUE(Core::IsImageEnableVrlc(dst.image, 0));
    const VkImageCopy region = {{kDepth | kStencil, 0, 0, 1}, {0, 0, 0}, {kDepth | kStencil, 0, 0, 1}, {3, 3, 0},
                                {8, 8, 1}};
    auto op = Make<Core::TransferType::CopyImage>(0U);
    ASSERT_EQ(op.Build(src.image, dst.image, region), EC_SUCCESS);
    // Which image each draw samples, in order: the depth pass reads back
    // the blocks the region cuts, then draws from the source; the stencil
    // pass only draws.
    std::vector<char> reads;
    // Classifies each draw by the image its descriptors name, and so recovers the order of the
    // draws from the recorded memory.
    for (uint64_t draw : Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING)) {
        const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet0BaseAddr>(
            ImageJobBytes(draw + Core::BinningCommandArea::BINDLESS));
        ASSERT_NE(low, 0u);
        // The block holds only the low part of the set's address. The upper 32 bits are taken from
        // the draw, which relies on both lying in the same 4 GiB range.
        const uint64_t set = (draw & ~0xFFFFFFFFULL) | low;
        char read = '?';
        // Walks 256 bytes of the set one descriptor at a time and stops at the first surface
        // address inside either image. A draw that names neither stays '?' and fails the
        // comparison.
        for (uint64_t at = set; at < set + 256 && read == '?'; at += GPU_TSHARP_BYTES) {
            const uint64_t named = DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(ImageJobBytes(at));
            if (named >= 0x20000000 && named < 0x40000000) {
                read = named >= 0x30000000 ? 'd' : 's';
            }
        }
        reads.push_back(read);
    }
    // In order: the readback from the destination and the depth draw from the source make up the
    // first pass, the stencil draw the second.
    EXPECT_EQ(std::string(reads.begin(), reads.end()), "dss");
    // Three draws but two frames: the readback shares the depth pass's frame.
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 2u);
}

TEST_F(ImageTransferTest, EachLayerOfARegionIsOneDrawAtItsOwnLayer)
{
    BoundImage src(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 2));
    BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 2));
    // Source and destination both name layers 0 and 1, and the region is partial, so the copy
    // cannot take the whole-surface path.
    const VkImageCopy region = {{kColor, 0, 0, 2}, {0, 0, 0}, {kColor, 0, 0, 2}, {4, 4, 0}, {8, 8, 1}};
    ASSERT_EQ(Make<Core::TransferType::CopyImage>(0U).Build(src.image, dst.image, region), EC_SUCCESS);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 2u);
    for (uint32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        // Render i must write to the address of layer i, which checks both the target and the
        // order of the frames.
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[layer])),
                  dst.image.GetAddress(VK_FORMAT_R8G8B8A8_UNORM, kColor, 0, layer, 0));
    }
}

// Follows one copy draw from its bindless block to the descriptor set and on to the image address,
// then checks the quad's corners and texel coordinates.
TEST_F(ImageTransferTest, TheCopyDrawReadsTheSourceThroughItsTextureDescriptor)
{
    BoundImage src(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32), 0x20000000);
    BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32), 0x30000000);
    // The offsets differ, 2 in the source and 4 in the destination, so coordinates taken from the
    // wrong side would show up below.
    const VkImageCopy region = {{kColor, 0, 0, 1}, {2, 2, 0}, {kColor, 0, 0, 1}, {4, 4, 0}, {8, 8, 1}};
    ASSERT_EQ(Make<Core::TransferType::CopyImage>(0U).Build(src.image, dst.image, region), EC_SUCCESS);
    const std::vector<uint64_t> draws = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
    // A plain colour target needs no readback, so the copy's own draw is the only binning job.
    ASSERT_EQ(draws.size(), 1u);
    // The draw's source set, named by the bindless block of its area.
    const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet0BaseAddr>(
        ImageJobBytes(draws[0] + Core::BinningCommandArea::BINDLESS));
    const uint64_t set = (draws[0] & ~0xFFFFFFFFULL) | low;
    // With a low part of 0 the scan below would start at the 4 GiB boundary and read memory that
    // is not the set.
    ASSERT_NE(low, 0u);
    // Its one sampled image, wherever the set's layout places it, names the
    // source (and nothing names the destination).
    const uint64_t source = src.image.GetAddress(VK_FORMAT_R8G8B8A8_UNORM, kColor, 0, 0, 0);
    const uint64_t target = dst.image.GetAddress(VK_FORMAT_R8G8B8A8_UNORM, kColor, 0, 0, 0);
    size_t sources = 0;
    size_t targets = 0;
    // All the descriptors in the window are counted, without stopping at a match, because the test
    // must also prove that the destination is not among them.
    for (uint64_t at = set; at < set + 256; at += GPU_TSHARP_BYTES) {
        const uint64_t named = DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(ImageJobBytes(at));
        sources += named == source ? 1 : 0;
        targets += named == target ? 1 : 0;
    }
    EXPECT_EQ(sources, 1u);
    EXPECT_EQ(targets, 0u);
    // The quad covers the destination rectangle, texels from the source's.
    const float* positions = reinterpret_cast<const float*>(draws[0] + Core::BinningCommandArea::POSITIONS);
    // Positions take four floats per vertex, so float 4 is the x of the second vertex: 4 + 8 = 12,
    // the right edge of the destination rectangle.
    EXPECT_EQ(positions[0], 4.0F);
    EXPECT_EQ(positions[4], 12.0F);
    const float* texels = reinterpret_cast<const float*>(draws[0] + Core::BinningCommandArea::TEXCOORDS);
    // Texel coordinates take two floats per vertex, so float 2 is the x of the second vertex: 2 +
    // 8 = 10 in the source.
    EXPECT_EQ(texels[0], 2.0F);
    EXPECT_EQ(texels[2], 10.0F);
}

// A bad region is dropped alone: the valid one next to it is still copied, the build succeeds, and
// the syncs around the copy stay.
TEST_F(ImageTransferTest, InvalidRegionsAreSkippedAndBothSyncsKept)
{
    BoundImage src(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32));
    BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32));
    const VkImageCopy good = {{kColor, 0, 0, 1}, {0, 0, 0}, {kColor, 0, 0, 1}, {0, 0, 0}, {8, 8, 1}};
    // Ten copies of a valid region, nine of them spoilt below in one respect each. Region 9 stays
    // as it is and accounts for the single render expected.
    VkImageCopy regions[10] = {good, good, good, good, good, good, good, good, good, good};
    regions[0].srcOffset.x = 8192;
    regions[1].extent.width = 0;
    regions[2].extent.width = 8193;
    // Levels and layers the one-level, one-layer images lack: drawing them
    // would write past the destination, and "all remaining" layers would
    // draw without end.
    regions[3].srcSubresource.mipLevel = 1;
    regions[4].dstSubresource.mipLevel = 1;
    regions[5].srcSubresource.baseArrayLayer = 1;
    regions[6].dstSubresource.layerCount = 2;
    regions[7].srcSubresource.layerCount = VK_REMAINING_ARRAY_LAYERS;
    regions[7].dstSubresource.layerCount = VK_REMAINING_ARRAY_LAYERS;
    // A layer count of 0 names no layer at all.
    regions[8].srcSubresource.layerCount = 0;
    // Set up before the build, so that the messages logged while it runs are the ones counted.
    TestSupport::LogLines lines;
    ASSERT_EQ(Make<Core::TransferType::CopyImage>(0U).Build(src.image, dst.image, 10, regions), EC_SUCCESS);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 1u);
    // Six messages for nine skipped regions, as many as there are regions with a changed level or
    // layer, 3 to 8. The offset and extent regions, 0 to 2, are expected to add none.
    EXPECT_EQ(lines.Count("CORE", "ERROR", "lies outside its images; skipped."), 6);
    const std::vector<std::pair<uint32_t, uint32_t>> syncs = Syncs();
    // Guards front() and back(), and makes sure that they are two different syncs.
    ASSERT_GE(syncs.size(), 2u);
    EXPECT_EQ(syncs.front(), std::make_pair(8u, 2u));
    EXPECT_EQ(syncs.back(), std::make_pair(2u, 8u));
}

// Answers the compression query from the mip alone. Of four mips it picks 0 and 2, leaving a gap
// and an uncompressed tail, so stopping at the first plain mip or rewriting them all would both
// show.
bool StandInVrlcOnMips0And2(const Core::Image&, uint32_t mip)
{
    return mip == 0 || mip == 2;
}

TEST_F(ImageTransferTest, CompressingRewritesExactlyTheVrlcMipsInCompressMode)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 4, 3));
    auto op = Make<Core::TransferType::CompressImage>(0U);
    // Has to be set before the build, which asks it for the mips. The image is bound without a
    // device and has no compression headers of its own.
    op.SetVrlcQuery(StandInVrlcOnMips0And2);
    ASSERT_EQ(op.Build(image.image), EC_SUCCESS);
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    // Mips 0 and 2, three layers each: whole surfaces, loaded and stored.
    ASSERT_EQ(renders.size(), 6u);
    for (size_t i = 0; i < renders.size(); ++i) {
        SCOPED_TRACE(i);
        // Renders run mip by mip with the layers inside: 0 to 2 are mip 0 and 3 to 5 are mip 2.
        // Render 4, for example, is mip 2 and layer 4 % 3 = 1.
        const uint32_t mip = i < 3 ? 0 : 2;
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(TargetOf(renders[i])),
                  image.image.GetAddress(VK_FORMAT_R8G8B8A8_UNORM, kColor, mip, static_cast<uint32_t>(i % 3), 0));
    }
    // The mode has to reach the builder's view info as well as the operation's own record.
    EXPECT_EQ(op.GetInfo().compressMode, Core::COMPRESS_MODE_COMPRESS);
    EXPECT_EQ(op.GetBuilder().GetViewInfo().compressMode, Core::COMPRESS_MODE_COMPRESS);
}

TEST_F(ImageTransferTest, ACompressedSourceIsDecompressedFirstAndStaysSo)
{
    // Only the source gets header memory, so only it is compressed.
    Core::Device& device = Device();
    const Core::ImageDeviceInfo withHeaders = {&device, device.GetDevMemAllocator(), Core::ApiMode::VULKAN};
    BoundImage src(Info2D(VK_FORMAT_D24_UNORM_S8_UINT, 32, 32), 0x20000000, &withHeaders);
    BoundImage dst(Info2D(VK_FORMAT_D24_UNORM_S8_UINT, 32, 32), 0x30000000);
    // Both preconditions matter: the source must start compressed, and the destination must be
    // plain, so that the work checked below comes from the source alone.
    ASSERT_TRUE(Core::IsImageEnableVrlc(src.image, 0));
    ASSERT_FALSE(Core::IsImageEnableVrlc(dst.image, 0));
    // The region covers the whole surface but only the depth aspect. The copy therefore still
    // draws, and the destination's stencil has to be read back first.
    const VkImageCopy region = {{kDepth, 0, 0, 1}, {0, 0, 0}, {kDepth, 0, 0, 1}, {0, 0, 0}, {32, 32, 1}};
    auto op = Make<Core::TransferType::CopyImage>(0U);
    ASSERT_EQ(op.Build(src.image, dst.image, region), EC_SUCCESS);
    EXPECT_TRUE(op.GetInfo().formatInfo.src.needDecompress);
    // The copy's own draw reads the source as decompressed: its texture
    // descriptor is patched with compression off.
    EXPECT_TRUE(op.GetBuilder().GetBuildInfo().imageInfo.decompressed);
    // The decompression's lists lie between two synchronisations of the
    // rendering channel, and the copy's after the second.
    std::vector<std::string> lists;
    // Turns the pool's lists into labels in recording order, a sync with its two masks or "jobs",
    // so the order can be compared as text.
    for (auto it = Impl().GetCommandListPool()->Begin(); it != Impl().GetCommandListPool()->End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
            const Core::SyncParam* sync = (*it).GetImpl<Core::SyncCommandList>()->GetSyncParam();
            lists.push_back("sync " + std::to_string(sync->srcMask) + ">" + std::to_string(sync->dstMask));
        } else if ((*it).GetImpl<Core::CommandListImpl>()->GetCount() != 0) {
            // Lists without jobs are left out, since an empty one between two syncs would break
            // the expected sequence without meaning anything.
            lists.push_back("jobs");
        }
    }
    const auto first = std::find(lists.begin(), lists.end(), "sync 2>2");
    // Without a match `first` is the end and the distance is 0, so this stops the test before four
    // elements are read from there.
    ASSERT_GE(lists.end() - first, 4);
    EXPECT_EQ(std::vector<std::string>(first, first + 4),
              (std::vector<std::string>{"sync 2>2", "jobs", "sync 2>2", "jobs"}));
    // The decompression (a whole-surface rewrite of the source, no draw),
    // then the copy's own frame; the source is plain from here on.
    const std::vector<uint64_t> renders = Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 2u);
    // The first frame is the decompression: it loads the source's surface through the pre-frame
    // shader and writes it back plain.
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(FrameOf(renders[0])), GPU_FBD_PRE_FRAME_SHADER);
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 2u);  // the stencil readback and the draw
    // The build changes the source image's own state, so an image used here can no longer serve as
    // a compressed source afterwards.
    EXPECT_FALSE(Core::IsImageEnableVrlc(src.image, 0));
}

// ---- tile readback -------------------------------------------------------

class ReadbackTest : public ImageTransferTest {
protected:
    // One colour view and two views of a depth/stencil image description, one per aspect. A
    // readback takes the aspects in separate slots.
    struct Views {
        explicit Views(const Core::ImageCreateInfo& colour, const Core::ImageCreateInfo& ds)
            : color(colour, kColor), depth(ds, kDepth), stencil(ds, kStencil)
        {
        }
        BoundView color;
        BoundView depth;
        BoundView stencil;
    };
};

TEST_F(ReadbackTest, StencilIsReadBackInAPassOfItsOwn)
{
    Views views(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32), Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32));
    // Ten slots in the order of the mask bits: 0 to 7 colour, 8 depth, 9 stencil. Slots that are
    // not named are null, and the masks below select only filled ones.
    Core::ImageView* slots[10] = {&views.color.view};
    slots[8] = &views.depth.view;
    slots[9] = &views.stencil.view;
    // The corners are inclusive, so 0 to 31 covers all 32 pixels in each direction.
    const Core::Range2D area = {0, 0, 31, 31};
    // Mask 0x301 is stencil 0x200, depth 0x100 and colour slot 0. `prefetch` has one entry per
    // expected pass: colour and depth share the first and stencil follows alone.
    const struct {
        const char* name;
        uint32_t mask;
        std::vector<bool> prefetch;
    } cases[] = {
        {"stencil only", 0x200, {true}},
        {"colour, depth and stencil", 0x301, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front().Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        auto op = Make<Core::TransferType::Readback>(0U);
        ASSERT_EQ(op.Build(area, slots, c.mask, 1, 0, Core::TransferType::READBACK_SINGLE_LAYER, 0), EC_SUCCESS);
        // One binning job per pass, so the length of `prefetch` is the expected count.
        EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), c.prefetch.size());
        // The last pass is the stencil pass: stencil mode 2, no texture
        // coordinates, prefetch on.
        EXPECT_EQ(op.GetLastExtraInfo().stencilMode, Core::ShaderGenerator::READBACK_STENCIL_MODE);
        EXPECT_TRUE(op.GetBuilder().GetBuildInfo().binningPrefetch);
        // The single attribute left is the position, since this pass has no texture coordinates.
        EXPECT_EQ(op.GetBuilder().GetGraphicsPipelineCreateInfo().pVertexInputState->attributeCount,
                  1u);
        // The combined format is reported even when only the stencil bit is in the mask.
        EXPECT_EQ(op.GetDsFormat(), static_cast<Core::Format>(VK_FORMAT_D32_SFLOAT_S8_UINT));
    }
}

TEST_F(ReadbackTest, TheFirstPassReadsColourAndDepthWithoutPrefetch)
{
    Views views(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32), Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32));
    Core::ImageView* slots[10] = {&views.color.view};
    // Slot 9 stays null, as mask 0x101 asks for colour slot 0 and depth only.
    slots[8] = &views.depth.view;
    auto op = Make<Core::TransferType::Readback>(0U);
    ASSERT_EQ(op.Build({0, 0, 15, 15}, slots, 0x101, 1, 0, Core::TransferType::READBACK_SINGLE_LAYER, 0),
              EC_SUCCESS);
    // Counted before the second operation below, which records into the same pool and would add to
    // it.
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 1u);
    EXPECT_EQ(op.GetLastExtraInfo().stencilMode, 0u);
    EXPECT_FALSE(op.GetBuilder().GetBuildInfo().binningPrefetch);
    EXPECT_EQ(op.GetBuilder().GetBuildInfo().imageInfo.renderTargetMask, 0x101u);
    // Position and texture coordinates, where the stencil pass has the position alone.
    EXPECT_EQ(op.GetBuilder().GetGraphicsPipelineCreateInfo().pVertexInputState->attributeCount,
              2u);
    EXPECT_FALSE(op.IsMsFromSingleSample());
    // A 4-sample pass over these single-sampled views reads them as such.
    auto multisampled = Make<Core::TransferType::Readback>(0U);
    // Same views, area and mask; only the sample count goes from 1 to 4. The change of mode below
    // therefore comes from a pass that has more samples than its views.
    ASSERT_EQ(multisampled.Build({0, 0, 15, 15}, slots, 0x101, 4, 0, Core::TransferType::READBACK_SINGLE_LAYER, 0),
              EC_SUCCESS);
    EXPECT_TRUE(multisampled.IsMsFromSingleSample());
    EXPECT_TRUE(multisampled.GetLastExtraInfo().msFromSingleSample);
    EXPECT_EQ(multisampled.GetBuilder().GetBuildInfo().sampleCount, 4u);
}

// Checks the generator alone, through its sample mode and its text, without recording anything.
// The search strings are matched literally, so a change of spacing in the generated text breaks
// them.
TEST_F(ReadbackTest, SampleModesFollowTheViewsOfAMultisampledPass)
{
    // Slot 0 is read as float and slot 1 as unsigned integer, so mask 0x3 puts both fetch forms
    // into one text.
    const Core::Format formats[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT};
    const struct {
        const char* name;
        bool fromSingle;
        Core::ShaderGenerator::ReadbackSampleMode mode;
        const char* floatFetch;
        const char* intFetch;
        bool sampleShading;
    } cases[] = {
        {"a single-sampled view", true, Core::ShaderGenerator::READBACK_SAMPLE_FROM_SINGLE,
         "color0 = vec4(texelFetch(tex0, coord, 0));", "color1 = uvec4(texelFetch(tex1, coord, 0));", true},
        {"all views of 4 samples", false, Core::ShaderGenerator::READBACK_SAMPLE_PER_SAMPLE,
         "color0 = vec4(texelFetch(tex0, coord, gl_SampleID));",
         "color1 = uvec4(texelFetch(tex1, coord, gl_SampleID));", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::ShaderGenerator::Readback::ExtraInfo extra;
        // With no attachment to resolve, the samples are read one by one and not averaged.
        extra.resolveMask = 0;
        extra.msFromSingleSample = c.fromSingle;
        Core::ShaderGenerator::Readback generator(formats, 4, 0x3, false, &extra);
        EXPECT_EQ(generator.GetSampleMode(0), c.mode);
        // Slot 8, depth, follows the same rule as the colour slots, even though mask 0x3 does not
        // select it.
        EXPECT_EQ(generator.GetSampleMode(8), c.mode);
        const Core::HostMemAllocator host;
        Core::ShaderGenerator::SourceBuilderInternal<2048> builder(host);
        uint32_t bindings = 0;
        ASSERT_EQ(generator.BuildFragmentShader(builder, bindings), EC_SUCCESS);
        const std::string text = builder.GetSource();
        // One binding per attachment in the mask, tex0 and tex1.
        EXPECT_EQ(bindings, 2u);
        EXPECT_NE(text.find("sampler2DMS tex0"), std::string::npos) << text;
        // For a single-sampled view the fetch names sample 0 for all the samples of the pass;
        // otherwise gl_SampleID picks the matching one.
        EXPECT_NE(text.find(c.floatFetch), std::string::npos) << text;
        EXPECT_NE(text.find(c.intFetch), std::string::npos) << text;
        // The `sample` qualifier on an input makes the fragment shader run once per sample, which
        // both modes expect.
        EXPECT_EQ(text.find("sample in") != std::string::npos, c.sampleShading) << text;
    }
    // Integer attachments alone fetch every sample too, at sample rate.
    {
        Core::ShaderGenerator::Readback::ExtraInfo extra;
        extra.resolveMask = 0;
        Core::ShaderGenerator::Readback generator(formats, 4, 0x2, false, &extra);
        const Core::HostMemAllocator host;
        Core::ShaderGenerator::SourceBuilderInternal<2048> builder(host);
        uint32_t bindings = 0;
        ASSERT_EQ(generator.BuildFragmentShader(builder, bindings), EC_SUCCESS);
        const std::string text = builder.GetSource();
        EXPECT_NE(text.find("sample in"), std::string::npos) << text;
        // The names keep the slot number: the only attachment is still color1 and tex1, and is not
        // renumbered to 0.
        EXPECT_NE(text.find("color1 = uvec4(texelFetch(tex1, coord, gl_SampleID));"), std::string::npos) << text;
    }
    // The 2-sample form of a single-sampled view.
    Core::ShaderGenerator::Readback::ExtraInfo extra;
    extra.msFromSingleSample = true;
    // Two samples have a mode value of their own, apart from the one that four samples gave above.
    EXPECT_EQ(Core::ShaderGenerator::Readback(formats, 2, 1, false, &extra).GetSampleMode(0),
              Core::ShaderGenerator::READBACK_SAMPLE_FROM_SINGLE_2);
}

TEST_F(ReadbackTest, ReadbackKeysPastOneHundredAndTwentyEightBitsStayDistinct)
{
    // Eight colour slots, depth, layers and a blend state of eight
    // attachments: the key runs to about 160 bits, and two keys that differ
    // only in the depth test, near its end, stay two programs.
    Core::Format formats[8];
    for (Core::Format& f : formats) {
        f = VK_FORMAT_R8G8B8A8_UNORM;
    }
    Core::ShaderGenerator::Readback::ExtraInfo extra;
    extra.dsFormat = VK_FORMAT_D32_SFLOAT;
    extra.layerCount = 2;
    // Zeroed states that all count toward the key, because attachmentCount is 8. Their contents
    // stay equal for both keys.
    Core::PipelineColorBlendAttachmentState attachments[8]{};
    Core::PipelineColorBlendStateCreateInfo blend{};
    blend.attachments = attachments;
    blend.attachmentCount = 8;
    Core::PipelineDepthStencilStateCreateInfo depth{};
    Core::GraphicsPipelineCreateInfo info{};
    // The info holds pointers, so the later change to `depth` reaches the second key without
    // setting the info up again.
    info.pColorBlendState = &blend;
    info.pDepthStencilState = &depth;
    char keyA[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    char keyB[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    // 0x1FF is the eight colour bits plus depth, bit 8. One generator makes both keys, which
    // leaves the pipeline state as the only source of a difference.
    Core::ShaderGenerator::Readback generator(formats, 4, 0x1FF, false, &extra);
    ASSERT_TRUE(generator.GetPipelineKey(keyA, info));
    // The single change between the two keys.
    depth.depthTestEnable = VK_TRUE;
    ASSERT_TRUE(generator.GetPipelineKey(keyB, info));
    // A string made from the buffer stops at the first zero byte, so this length also shows that
    // no such byte cuts the key short.
    EXPECT_EQ(std::string(keyA).size(), 48u);
    // A key cut off before the depth test would be equal for both states, and a lookup could then
    // return the program made for the other.
    EXPECT_NE(std::string(keyA), std::string(keyB));
}

}  // namespace ImageTransferTests
