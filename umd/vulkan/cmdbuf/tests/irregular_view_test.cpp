// Irregular colour views (surface layout 3 or 4) through a render pass:
// a lone one sizes the frame, one among several colour targets is rendered
// through a regular fake from the begin to the end of the pass, filled
// from it first and copied back after the end, and dropped by a reset;
// and the superbin patch of the same module.
#include <gtest/gtest.h>

#include "umd/utils/testsupport/log_lines.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/desc/fbd.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/renderpass/renderpass_constraint.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace {

constexpr uint32_t kIrregularFormat = VK_FORMAT_R8G8B8A8_UNORM;

// A bound colour view of a 2D image; irregular when the image's surface
// is given window-system layout 3.
struct IrregularTestView : BoundView {
    IrregularTestView(uint32_t width, uint32_t height, bool irregular, uint64_t address)
        : BoundView(ColorAttachmentInfo(width, height), VK_IMAGE_ASPECT_COLOR_BIT, address,
                    [irregular](Core::Image& image) {
                        if (irregular) {
                            GiveWindowSystemLayout(image);
                        }
                    })
    {
    }
    static Core::ImageCreateInfo ColorAttachmentInfo(uint32_t width, uint32_t height)
    {
        Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, kIrregularFormat, width, height);
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        return info;
    }
    static void GiveWindowSystemLayout(Core::Image& image)
    {
        const Core::Surface* surface = image.GetSurface(kIrregularFormat, VK_IMAGE_ASPECT_COLOR_BIT, 0);
        EXPECT_NE(surface, nullptr);
        if (surface != nullptr) {
            const_cast<Core::Surface*>(surface)->SetSurfaceLayout(0, Gpu::VIEW_IMAGE_LAYOUT_WSI_32X4);
        }
    }
};

struct RecordedCopy {
    const Core::Image* source;
    const Core::Image* destination;
    Core::Range2D area;
};

class IrregularViewTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        ASSERT_EQ(instance.Init(), EC_SUCCESS);
        // The recorder's work, with the view copies observed and taken as
        // recorded: the copy itself is the transfer builder's, which these
        // tests of the fakes' bookkeeping leave out.
        work = *recorder.GetWork();
        work.copyImageView = [](void* user, Core::CommandListPool& pool, Core::CommandMemAllocator&,
                                Core::HostMemAllocator&, const Core::Device*, const Core::AttachmentCopy& copy) {
            auto* self = static_cast<IrregularViewTest*>(user);
            self->copies.push_back({copy.source, copy.destination, copy.area});
            // Words in the pool, as a real copy leaves: the synchronisations
            // around it must not fold into one.
            uint32_t* words = pool.Reserve(3);
            if (words != nullptr) {
                words[0] = words[1] = words[2] = 0;
            }
            return EC_SUCCESS;
        };
        work.beginSubpass = [](void* user, Core::RenderPassInstanceInternal& inst, Core::CommandListPool& pool,
                               Core::CommandMemAllocator& memory, Core::HostMemAllocator& host) {
            auto* self = static_cast<IrregularViewTest*>(user);
            const ErrorCode result = self->recorder.BeginSubpass(inst, pool, memory, host);
            self->areas.push_back(inst.GetRenderCommandAreas().Empty() ? nullptr : inst.GetRenderCommandAreas()[0]);
            return result;
        };
        work.endSubpass = [](void* user, Core::RenderPassInstanceInternal& inst, Core::CommandListPool& pool,
                             Core::CommandMemAllocator& memory, Core::HostMemAllocator& host,
                             Core::EmitCallbackInfo& emit) {
            return static_cast<IrregularViewTest*>(user)->recorder.EndSubpass(inst, pool, memory, host, emit);
        };
        work.invalidateTilingJob = [](void*, Core::RenderPassInstanceInternal& inst, Core::CommandListPool& pool) {
            Core::SubpassRecorder::InvalidateTjd(inst, pool);
        };
        // Every entry that reads its user pointer must read this fixture,
        // not a recorder, once the user is set to it below.
        work.initiateFrameStart = [](void* user, Core::RenderPassInstanceInternal& inst, Core::CommandListPool& pool) {
            return static_cast<IrregularViewTest*>(user)->recorder.InitiateFrameStart(inst, pool);
        };
        work.patchFrameStartJit = [](void* user, Core::RenderPassInstanceInternal& inst, Core::CommandListPool& pool,
                                     Core::CommandMemAllocator& memory, uint64_t slot) {
            return static_cast<IrregularViewTest*>(user)->recorder.PatchFrameStartJit(inst, pool, memory, slot);
        };
        work.cleanup = [](void* user) { static_cast<IrregularViewTest*>(user)->recorder.Cleanup(); };
        work.user = this;
        instance.GetImpl().SetSubpassWork(&work);
    }
    void TearDown() override
    {
        instance.Reset(host);
        PoolFixture::TearDown();
    }

    const Core::Device& Device() const { return *reinterpret_cast<const Core::Device*>(m_deviceStandIn); }

    // Colour attachments 0 and 1 (cleared and stored), one subpass per
    // entry of `subpasses` naming its colour attachments.
    void MakePass(const std::vector<std::vector<uint32_t>>& subpasses)
    {
        model = std::make_unique<RenderPassTest::Model>();
        for (int i = 0; i < 2; ++i) {
            model->AddAttachment({kIrregularFormat, 1, RenderPassTest::CLEAR, RenderPassTest::STORE,
                                  RenderPassTest::DONT_LOAD, RenderPassTest::DONT_STORE});
        }
        for (const std::vector<uint32_t>& colors : subpasses) {
            RenderPassTest::SubpassRefs refs;
            refs.colors = colors;
            ASSERT_EQ(model->AddSubpass(refs), EC_SUCCESS);
        }
        renderPass = std::make_unique<Core::RenderPass>(model->allocator, std::move(model->attachments),
                                                        std::move(model->subpasses));
        ASSERT_EQ(renderPass->Init(model->allocator, false), EC_SUCCESS);
    }
    void MakeFramebuffer(uint32_t width, uint32_t height, const std::vector<Core::ImageView*>& views)
    {
        Core::Framebuffer::ImageViewVector list(host);
        for (Core::ImageView* view : views) {
            ASSERT_TRUE(list.PushBack(view));
        }
        framebuffer = std::make_unique<Core::Framebuffer>(Device(), width, height, 1, std::move(list));
    }
    ErrorCode Begin(VkRect2D area)
    {
        std::vector<VkClearValue> clears(2);
        VkRenderPassBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        info.renderPass = reinterpret_cast<VkRenderPass>(renderPass.get());
        info.framebuffer = reinterpret_cast<VkFramebuffer>(framebuffer.get());
        info.renderArea = area;
        info.clearValueCount = 2;
        info.pClearValues = clears.data();
        return instance.Begin(&info, pool, cmd, host);
    }
    Core::RenderPassState State() const { return {1, true, 0xFFFFFFFF, true, false, false}; }
    ErrorCode Next()
    {
        Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
        return instance.Next(State(), pool, cmd, host, emit);
    }
    ErrorCode End()
    {
        Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
        return instance.End(State(), pool, cmd, host, emit);
    }
    // The synchronisations out of rendering, in recording order, as
    // (source, destination) masks.
    std::vector<std::pair<uint32_t, uint32_t>> RenderingSyncs()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() != Core::CommandListBase::TYPE_SYNC) {
                continue;
            }
            const Core::SyncParam* sync = (*it).GetImpl<Core::SyncCommandList>()->GetSyncParam();
            if (sync->srcMask == 2) {
                out.emplace_back(sync->srcMask, sync->dstMask);
            }
        }
        return out;
    }
    static uint64_t RtdAddress(const Core::CommandAreaRender* area, uint32_t i)
    {
        return DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(
            area->bytes + Core::CommandAreaRender::RENDER_TARGET_OFFSET + Core::CommandAreaRender::RENDER_TARGET_BYTES * i);
    }

    alignas(16) unsigned char m_deviceStandIn[64] = {};
    Core::RenderPassInstance instance{host};
    Core::SubpassRecorder recorder;
    Core::SubpassWork work = {};
    std::unique_ptr<RenderPassTest::Model> model;
    std::unique_ptr<Core::RenderPass> renderPass;
    std::unique_ptr<Core::Framebuffer> framebuffer;
    std::vector<RecordedCopy> copies;
    std::vector<Core::CommandAreaRender*> areas;
};

}  // namespace

TEST_F(IrregularViewTest, ALoneIrregularTargetSizesTheFrameAndIsNotReplaced)
{
    IrregularTestView target(40, 30, true, 0x10000000);
    IrregularTestView unused(64, 64, false, 0x10100000);
    ASSERT_TRUE(Core::RenderpassConstraintInternal::IsIrregular(&target.view));
    MakePass({{0}});
    MakeFramebuffer(64, 64, {&target.view, &unused.view});
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}), EC_SUCCESS);
    EXPECT_TRUE(instance.GetImpl().GetFakeImageViews().Empty());
    EXPECT_EQ(instance.GetImpl().GetImageView(0), &target.view);
    ASSERT_EQ(End(), EC_SUCCESS);
    EXPECT_TRUE(copies.empty());
    EXPECT_TRUE(RenderingSyncs().empty());
    ASSERT_EQ(areas.size(), 1u);
    ASSERT_NE(areas[0], nullptr);
    const uint8_t* fbd = areas[0]->bytes + Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::Width>(fbd), 39u);   // stored minus one
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::Height>(fbd), 29u);
    EXPECT_EQ(RtdAddress(areas[0], 0), target.view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT));
}

TEST_F(IrregularViewTest, ARegularFrameKeepsTheFramebufferSize)
{
    IrregularTestView target(40, 30, false, 0x10000000);
    EXPECT_FALSE(Core::RenderpassConstraintInternal::IsIrregular(&target.view));
    MakePass({{0}});
    MakeFramebuffer(64, 64, {&target.view});
    Core::Size2D size = {64, 48};
    Core::ImageViewVector views(host);
    ASSERT_TRUE(views.PushBack(&target.view));
    Utils::Vector<uint32_t> colors(host);
    ASSERT_TRUE(colors.PushBack(0));
    Core::RenderpassConstraint::PatchFbdSize(size, colors, views);
    EXPECT_EQ(size.width, 64u);
    EXPECT_EQ(size.height, 48u);
}

TEST_F(IrregularViewTest, ASharedIrregularViewGetsOneFakeAndItsContentsBackAfterTheEnd)
{
    IrregularTestView irregular(64, 64, true, 0x10000000);
    IrregularTestView regular(64, 64, false, 0x10100000);
    // Both subpasses name the irregular attachment among two targets.
    MakePass({{0, 1}, {1, 0}});
    MakeFramebuffer(64, 64, {&irregular.view, &regular.view});
    ASSERT_EQ(Begin({{8, 4}, {32, 16}}), EC_SUCCESS);

    const Core::RenderPassInstanceInternal& impl = instance.GetImpl();
    ASSERT_EQ(impl.GetFakeImageViews().Size(), 1u);
    ASSERT_EQ(impl.GetReplacedImageViews().Size(), 1u);
    EXPECT_EQ(impl.GetReplacedImageViews().At(0), &irregular.view);
    Core::ImageView* fake = impl.GetFakeImageViews().At(0);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(impl.GetImageView(0), fake);
    EXPECT_EQ(impl.GetImageView(1), &regular.view);
    EXPECT_FALSE(Core::RenderpassConstraintInternal::IsIrregular(fake));
    EXPECT_EQ(fake->GetFormat(), irregular.view.GetFormat());
    EXPECT_EQ(fake->GetWidth(), 64u);
    EXPECT_EQ(fake->GetHeight(), 64u);
    EXPECT_EQ(fake->GetImage()->GetUsage(), 0x53u);
    const uint64_t fakeAddress = fake->GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(fakeAddress % 4096, 0u);
    // Filled from the attachment over the render area, behind a barrier
    // that orders it after earlier rendering.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].source, irregular.view.GetImage());
    EXPECT_EQ(copies[0].destination, fake->GetImage());
    EXPECT_EQ(copies[0].area.x0, 8u);
    EXPECT_EQ(copies[0].area.y0, 4u);
    EXPECT_EQ(copies[0].area.x1, 40u);
    EXPECT_EQ(copies[0].area.y1, 20u);
    // Ordered after earlier rendering, and before the pass's rendering and
    // the flag writes that follow.
    using Syncs = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(RenderingSyncs(), (Syncs{{2, 2}, {2, 18}}));
    const Core::Image* fakeImage = fake->GetImage();

    ASSERT_EQ(Next(), EC_SUCCESS);
    EXPECT_EQ(impl.GetFakeImageViews().Size(), 1u);
    EXPECT_EQ(impl.GetImageView(0), fake);
    ASSERT_EQ(End(), EC_SUCCESS);

    // Both subpasses rendered into the fake: subpass 0 at location 0,
    // subpass 1 at location 1.
    ASSERT_EQ(areas.size(), 2u);
    ASSERT_NE(areas[0], nullptr);
    ASSERT_NE(areas[1], nullptr);
    EXPECT_EQ(RtdAddress(areas[0], 0), fakeAddress);
    EXPECT_EQ(RtdAddress(areas[0], 1), regular.view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_EQ(RtdAddress(areas[1], 1), fakeAddress);
    // The contents go back after the end, once, and the fake is gone.
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].source, fakeImage);
    EXPECT_EQ(copies[1].destination, irregular.view.GetImage());
    EXPECT_EQ(copies[1].area.x1, 40u);
    EXPECT_EQ(copies[1].area.y1, 20u);
    EXPECT_TRUE(impl.GetFakeImageViews().Empty());
    EXPECT_TRUE(impl.GetReplacedImageViews().Empty());
}

// Until the transfer builders record image copies, the copy into a fake
// fails the begin (and so the recording) rather than leaving the fake's
// contents unwritten behind a success.
TEST_F(IrregularViewTest, AFakeCopyTheTransferBuilderCannotRecordFailsTheBegin)
{
    work.copyImageView = recorder.GetWork()->copyImageView;
    IrregularTestView irregular(64, 64, true, 0x10000000);
    IrregularTestView regular(64, 64, false, 0x10100000);
    MakePass({{0, 1}});
    MakeFramebuffer(64, 64, {&irregular.view, &regular.view});
    EXPECT_EQ(Begin({{0, 0}, {64, 64}}), EC_OUT_OF_HOST_MEMORY);
}

TEST_F(IrregularViewTest, AResetAfterTheBeginDropsTheFakesWithoutACopy)
{
    IrregularTestView irregular(64, 64, true, 0x10000000);
    IrregularTestView regular(64, 64, false, 0x10100000);
    MakePass({{0, 1}});
    MakeFramebuffer(64, 64, {&irregular.view, &regular.view});
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}), EC_SUCCESS);
    ASSERT_EQ(instance.GetImpl().GetFakeImageViews().Size(), 1u);
    ASSERT_EQ(copies.size(), 1u);
    instance.Reset(host);
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_TRUE(instance.GetImpl().GetFakeImageViews().Empty());
    EXPECT_TRUE(instance.GetImpl().GetReplacedImageViews().Empty());
}

// A fake whose real view went missing cannot be copied back: the recovery
// fails with 3 instead of ending as a success with the pixels left behind.
TEST_F(IrregularViewTest, ARecoveryWithoutTheRealViewFails)
{
    IrregularTestView first(64, 64, false, 0x10000000);
    IrregularTestView second(64, 64, false, 0x10100000);
    IrregularTestView real(64, 64, false, 0x10200000);
    Core::ImageViewMap fakes(host);
    Core::ImageViewMap replaced(host);
    ASSERT_TRUE(fakes.Init(10));
    ASSERT_TRUE(replaced.Init(10));
    ASSERT_TRUE(fakes.Emplace(0, &first.view).second);
    ASSERT_TRUE(fakes.Emplace(1, &second.view).second);
    ASSERT_TRUE(replaced.Emplace(0, &real.view).second);
    Utils::Vector<uint32_t> candidates(host);
    const Core::Range2D area = {0, 0, 64, 64};
    Core::ColorAttachmentImageViewInfo info = {&area, &candidates, &instance.GetImpl(), &fakes, &replaced};
    TestSupport::LogLines log;
    EXPECT_EQ(Core::RenderpassConstraint::RecoverIrregularImageViews(pool, cmd, host, &Device(), info), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Get dst image view failed and attachmentIdx is 1."), 1);
    // Attachment 0 was copied back first: the copies go in attachment order.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].source, first.view.GetImage());
    EXPECT_EQ(copies[0].destination, real.view.GetImage());
    // What was copied is still ordered before the rendering that follows.
    using Syncs = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(RenderingSyncs(), (Syncs{{2, 2}, {2, 18}}));
}

TEST_F(IrregularViewTest, MissingCandidateViewsAreSkippedWithAnError)
{
    Core::ImageViewMap fakes(host);
    Core::ImageViewMap replaced(host);
    ASSERT_TRUE(fakes.Init(10));
    ASSERT_TRUE(replaced.Init(10));
    Utils::Vector<uint32_t> candidates(host);
    ASSERT_TRUE(candidates.PushBack(0));
    ASSERT_TRUE(candidates.PushBack(5));
    ASSERT_TRUE(candidates.PushBack(VK_ATTACHMENT_UNUSED));
    ASSERT_TRUE(candidates.PushBack(1));
    const Core::Range2D area = {0, 0, 64, 64};
    Core::ColorAttachmentImageViewInfo info = {&area, &candidates, &instance.GetImpl(), &fakes, &replaced};
    // The instance holds no views: every candidate is out of range, but an
    // unused slot is skipped without a word.
    TestSupport::LogLines log;
    EXPECT_EQ(Core::RenderpassConstraint::ReplaceIrregularImageViews(pool, cmd, host, &Device(), info), EC_SUCCESS);
    const std::string& text = log.Text();
    for (uint32_t index : {0u, 5u, 1u}) {
        const std::string line = "idx(" + std::to_string(index) + ") >= max index(0) or info.imageViews[" +
                                 std::to_string(index) + "] = null";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("idx(4294967295)"), std::string::npos);
    EXPECT_TRUE(fakes.Empty());
    EXPECT_TRUE(copies.empty());
}

// A superbin target takes the four clear words of the group's first target
// of its output attachment and, when asked, writes clean tiles; it keeps
// its own words when it is the first, and every other field either way.
TEST_F(IrregularViewTest, ASuperbinTargetTakesTheFirstTargetsClearColour)
{
    GpuRtd first{};
    DescLayout::Store<DescLayout::Rtd::ColorClearValue0>(first.bytes, 0x11111111u);
    DescLayout::Store<DescLayout::Rtd::ColorClearValue1>(first.bytes, 0x22222222u);
    DescLayout::Store<DescLayout::Rtd::ColorClearValue2>(first.bytes, 0x33333333u);
    DescLayout::Store<DescLayout::Rtd::ColorClearValue3>(first.bytes, 0x44444444u);
    const struct {
        const GpuRtd* first;
        bool clean;
        uint32_t clear[4];
        uint32_t cleanBit;
    } cases[] = {
        {&first, false, {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}, 0},
        {&first, true, {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}, 1},
        {nullptr, true, {0xA0u, 0xA1u, 0xA2u, 0xA3u}, 1},
        {nullptr, false, {0xA0u, 0xA1u, 0xA2u, 0xA3u}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << (c.first != nullptr) << " clean " << c.clean);
        // Render target 1 of two: the patch must land at its base bit only.
        alignas(8) uint8_t targets[2 * DescLayout::Rtd::BYTES] = {};
        uint8_t* own = targets + DescLayout::Rtd::BYTES;
        DescLayout::Store<DescLayout::Rtd::ColorClearValue0>(own, 0xA0u);
        DescLayout::Store<DescLayout::Rtd::ColorClearValue1>(own, 0xA1u);
        DescLayout::Store<DescLayout::Rtd::ColorClearValue2>(own, 0xA2u);
        DescLayout::Store<DescLayout::Rtd::ColorClearValue3>(own, 0xA3u);
        DescLayout::Store<DescLayout::Rtd::WritebackEnable>(own, 1u);
        uint8_t before[sizeof(targets)];
        memcpy(before, targets, sizeof(targets));
        Core::PayloadEncoder<2, Core::CommandListPool> encoder(&pool, targets, sizeof(targets), 0);
        Core::RenderpassConstraintInternal::PatchRtdForSuperbin(encoder, DescLayout::Rtd::BITS, c.first, c.clean);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorClearValue0>(own), c.clear[0]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorClearValue1>(own), c.clear[1]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorClearValue2>(own), c.clear[2]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorClearValue3>(own), c.clear[3]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorCleanTileWriteEnable>(own), c.cleanBit);
        // Nothing else moved: put the patched fields back and compare.
        DescLayout::Store<DescLayout::Rtd::ColorClearValue0>(own, 0xA0u);
        DescLayout::Store<DescLayout::Rtd::ColorClearValue1>(own, 0xA1u);
        DescLayout::Store<DescLayout::Rtd::ColorClearValue2>(own, 0xA2u);
        DescLayout::Store<DescLayout::Rtd::ColorClearValue3>(own, 0xA3u);
        DescLayout::Store<DescLayout::Rtd::ColorCleanTileWriteEnable>(own, 0u);
        EXPECT_EQ(memcmp(before, targets, sizeof(targets)), 0);
    }
}

// Dithering follows the request only for the 16-bit colour-write formats.
TEST(RenderpassConstraintTest, DitheringOnlyForSixteenBitWriteFormats)
{
    const struct {
        VkFormat format;
        bool dithered;
    } cases[] = {
        {VK_FORMAT_R5G6B5_UNORM_PACK16, true},
        {VK_FORMAT_R4G4B4A4_UNORM_PACK16, true},
        {VK_FORMAT_R5G5B5A1_UNORM_PACK16, true},
        {VK_FORMAT_R8G8B8A8_UNORM, false},
        {VK_FORMAT_R16G16B16A16_SFLOAT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const uint32_t write = Core::FormatQuery::GetColorWriteFormat(Core::FormatQuery::GetViewFormat(c.format), 1);
        EXPECT_EQ(Core::RenderpassConstraint::GetDitheringEnableFlag(write, true), c.dithered);
        EXPECT_FALSE(Core::RenderpassConstraint::GetDitheringEnableFlag(write, false));
    }
}
