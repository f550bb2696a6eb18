// The GPU work of a subpass as the recorder writes it over a real
// command-list pool and command memory: the render command areas and their
// strides, the tiling job with its JIT record and heap-address patch, the
// rendering jobs, and the frame-buffer, render-target and shading-rate
// descriptors, read back as bytes through the descriptor layouts.
#include <gtest/gtest.h>

#include <errno.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace {

using RenderPassTest::CLEAR;
using RenderPassTest::D24S8;
using RenderPassTest::DONT_LOAD;
using RenderPassTest::DONT_STORE;
using RenderPassTest::LOAD;
using RenderPassTest::LogLines;
using RenderPassTest::RGBA8;
using RenderPassTest::STORE;

// L places the field inside its descriptor and `byte` places the descriptor inside the area; byte
// 0 is the tiling job. The value is read from the live area at the time of the call, so the same
// field can differ before and after End, and several tests rely on that.
template <typename L>
uint64_t AreaField(const Core::CommandAreaRender* area, uint64_t byte)
{
    return DescLayout::Load<L>(area->bytes + byte);
}

// A view of a bound image, as the API makes them, without a device.
struct TestView : BoundView {
    // The format alone picks the aspects: a depth-stencil format gets both depth and stencil, any
    // other format gets colour. Passing samples above 1 changes the image, not the view's aspects.
    TestView(uint32_t format, uint32_t width, uint32_t height, uint32_t samples = 1)
        : BoundView(SampledInfo(format, width, height, samples),
                    Core::FormatQuery::IsDepthStencilFormat(format)
                        ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                        : VK_IMAGE_ASPECT_COLOR_BIT)
    {
    }
    // This has to be static because the constructor calls it to build the argument of its own base
    // class, at a point where no part of the TestView exists yet.
    static Core::ImageCreateInfo SampledInfo(uint32_t format, uint32_t width, uint32_t height, uint32_t samples)
    {
        Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, format, width, height);
        info.samples = samples;
        return info;
    }
};

// One job handed to a hardware channel. In these tests the binning jobs come on channel 1 and the
// rendering jobs on channel 0, and the address is that of the job descriptor itself.
struct Emit {
    int32_t channel;
    uint64_t address;
};

// The Emit instructions of a list, in order.
std::vector<Emit> EmitsOf(const Core::CommandList* list)
{
    std::vector<Emit> out;
    const std::vector<uint32_t> words = AllWords(list);
    // The scan tries each word as a possible start instead of stepping by instruction length, so
    // it needs no knowledge of the other instructions in the list. Writing the bound as i + 3 <=
    // size keeps lists shorter than three words out without an unsigned subtraction that would
    // wrap.
    for (size_t i = 0; i + 3 <= words.size(); ++i) {
        for (int32_t channel : {0, 1}) {
            // The address is 48 bits wide: the second word holds the low 32 bits and the lower
            // half of the third word the rest. Words 0x00001000 and 0x00000012 would give
            // 0x1200001000. The upper half of the third word is masked off here but still takes
            // part in the comparison below.
            const uint64_t address = words[i + 1] | static_cast<uint64_t>(words[i + 2] & 0xFFFFU) << 32;
            for (bool chainEnd : {false, true}) {
                // Nothing is decoded. The instruction is encoded again from the candidate channel
                // and address, and all three words must match, so the layout stays known to
                // EmitWords alone. Both chain-end forms are tried because the last Emit of a chain
                // is encoded differently; which form matched is not kept in the result.
                const auto expected = Core::CQ::EmitWords(channel, address, chainEnd);
                if (words[i] == expected[0] && words[i + 1] == expected[1] && words[i + 2] == expected[2]) {
                    out.push_back({channel, address});
                }
            }
        }
    }
    return out;
}

// Drives one render pass instance with a recorder attached to it. A test builds a model, turns it
// into a pass with MakePass, adds a frame buffer, then calls Begin, perhaps Next, and End. The
// areas are remembered by Begin and Next, so the descriptors can still be read after the subpass
// has let go of them.
class SubpassRecorderTest : public PoolFixture {
protected:
    void SetUp() override
    {
        // The base goes first because it prepares the allocators and the pool the instance works
        // with. Serve comes last, as it ties the recorder to the instance's implementation, which
        // Init must have set up; when Init fails, the assertion returns before Serve runs.
        PoolFixture::SetUp();
        ASSERT_EQ(instance.Init(), EC_SUCCESS);
        recorder.Serve(instance.GetImpl());
    }
    void TearDown() override
    {
        // The instance is reset while the fixture's allocators and pool still stand. Tests that
        // reset it themselves reach this line as well, so a second Reset has to be harmless.
        instance.Reset(host);
        PoolFixture::TearDown();
    }

    const Core::Device& Device() const { return *reinterpret_cast<const Core::Device*>(m_deviceStandIn); }

    // The model keeps the allocator of the render pass made from it: it
    // lives as long as the fixture, the pass no longer.
    RenderPassTest::Model& NewModel(uint32_t viewSlots = 1)
    {
        // The order matters: the pass was made from the old model's allocator, and the assignment
        // to `model` below destroys that model. Dropping the frame buffer and the pass afterwards
        // would make the pass give its memory back to an allocator that is gone.
        framebuffer.reset();
        renderPass.reset();
        model = std::make_unique<RenderPassTest::Model>(viewSlots);
        return *model;
    }
    // One subpass writing one cleared and stored RGBA8 colour attachment,
    // and a square frame buffer of layers over a view of it.
    void ColorPass(uint32_t size, uint32_t layers)
    {
        RenderPassTest::Model& m = NewModel();
        RenderPassTest::SubpassRefs refs;
        // The initialiser gives format, samples, load and store operation, then the stencil load
        // and store operations. The returned value is the attachment's index, which the subpass
        // uses as its colour reference and the frame buffer as the position of the view.
        refs.colors = {m.AddAttachment({RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE})};
        ASSERT_EQ(m.AddSubpass(refs), EC_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(MakePass(m));
        // The view is kept in the fixture because the frame buffer holds a pointer to it after
        // this helper returns. Replacing an earlier view is fine at this point, since NewModel has
        // already dropped the frame buffer that pointed at it.
        passColor = std::make_unique<TestView>(RGBA8, size, size);
        MakeFramebuffer(size, size, layers, {&passColor->view});
    }
    // Moves the attachments and subpasses out of the model, so any edit to the model has to come
    // before this call. A failed assertion leaves only this helper, not the test, which is why
    // some callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void MakePass(RenderPassTest::Model& m)
    {
        renderPass =
            std::make_unique<Core::RenderPass>(m.allocator, std::move(m.attachments), std::move(m.subpasses));
        ASSERT_EQ(renderPass->Init(m.allocator, false), EC_SUCCESS);
    }
    // The views must come in the order of the pass's attachment indices. The size and the layer
    // count are passed apart from the views, which lets a test ask for two layers over a plain 2D
    // view, or for none at all. The frame buffer stores the pointers, so the views have to outlive
    // the recording.
    void MakeFramebuffer(uint32_t width, uint32_t height, uint32_t layers, const std::vector<Core::ImageView*>& views)
    {
        Core::Framebuffer::ImageViewVector list(host);
        for (Core::ImageView* view : views) {
            ASSERT_TRUE(list.PushBack(view));
        }
        framebuffer = std::make_unique<Core::Framebuffer>(Device(), width, height, layers, std::move(list));
    }
    // Begins the pass through the same structure an API caller would fill in, with the fixture's
    // objects standing as handles. The areas are copied out even when Begin fails; a failed Begin
    // that leaves the instance without areas therefore also empties the member, and a test can
    // look at either one.
    ErrorCode Begin(VkRect2D area, const std::vector<VkClearValue>& clears = {})
    {
        VkRenderPassBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        info.renderPass = reinterpret_cast<VkRenderPass>(renderPass.get());
        info.framebuffer = reinterpret_cast<VkFramebuffer>(framebuffer.get());
        info.renderArea = area;
        info.clearValueCount = static_cast<uint32_t>(clears.size());
        info.pClearValues = clears.empty() ? nullptr : clears.data();
        const ErrorCode result = instance.Begin(&info, pool, cmd, host);
        const auto& areas = instance.GetImpl().GetRenderCommandAreas();
        // The local reference of the same name hides the member, hence `this->`. The pointers are
        // copied because the instance drops its own list when the subpass is released, while the
        // command memory they point into stays readable.
        this->areas.assign(areas.Begin(), areas.End());
        return result;
    }
    // The state is filled in by position. The second value says whether draws were recorded, and
    // that decides whether the heap and the tiling job are kept; the fifth, false here, would keep
    // the heap at its full size. `areas` is left alone, so after End it still names the slices
    // just finished.
    ErrorCode End(bool draws)
    {
        Core::RenderPassState state = {1, draws, 0xFFFFFFFF, true, false, false};
        Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
        return instance.End(state, pool, cmd, host, emit);
    }
    // Finishes the current subpass, starts the next and then replaces `areas` with the new
    // subpass's slices. A test that needs the earlier slices has to copy them before calling this.
    ErrorCode Next(bool draws)
    {
        Core::RenderPassState state = {1, draws, 0xFFFFFFFF, true, false, false};
        Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
        const ErrorCode result = instance.Next(state, pool, cmd, host, emit);
        const auto& current = instance.GetImpl().GetRenderCommandAreas();
        areas.assign(current.Begin(), current.End());
        return result;
    }
    // Every Emit of every normal list of the pool.
    std::vector<Emit> AllEmits()
    {
        std::vector<Emit> out;
        for (uint64_t i = 0; i < pool.GetNumCommandList(); ++i) {
            const std::vector<Emit> list = EmitsOf(NthList(pool, i));
            out.insert(out.end(), list.begin(), list.end());
        }
        return out;
    }
    // Counts the heap entries that carry one given requirement, such as allocate before or free
    // after. A list's type must be checked before GetImpl, because sync lists share the pool and
    // have a different implementation behind the same handle.
    uint32_t JitEntries(uint32_t requirement)
    {
        uint32_t n = 0;
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
                continue;
            }
            const Core::CommandList* list = (*it).GetImpl<Core::CommandList>();
            for (uint32_t j = 0; j < list->GetJitMemCount(); ++j) {
                n += list->GetJitMemInfo(j).requirement == requirement ? 1 : 0;
            }
        }
        return n;
    }

    // Zeroed storage that stands in for a device: Device() gives out a reference to it, but no
    // Device is ever constructed there. It suits calls that merely pass the device along, not ones
    // that need a working one.
    alignas(16) unsigned char m_deviceStandIn[64] = {};
    Core::RenderPassInstance instance{host};
    Core::SubpassRecorder recorder;
    // Members are destroyed in reverse order, so the frame buffer goes first, then the pass, then
    // the view, and the model with its allocator last. Moving this line below renderPass would
    // destroy the allocator before the pass that uses it.
    std::unique_ptr<RenderPassTest::Model> model;
    std::unique_ptr<TestView> passColor;   // ColorPass's attachment
    std::unique_ptr<Core::RenderPass> renderPass;
    std::unique_ptr<Core::Framebuffer> framebuffer;
    // Pointers into command memory, one for each slice of the subpass most recently begun. They
    // are not owned here.
    std::vector<Core::CommandAreaRender*> areas;
};

// Byte positions inside one area. The tiling job sits at byte 0 and needs no constant; the
// frame-buffer descriptor, the rendering job and the render targets follow at these offsets.
constexpr uint64_t FBD_BYTE = Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
constexpr uint64_t RJD_BYTE = Core::CommandAreaRender::RENDERING_JOB_OFFSET;

uint64_t RtdByte(uint32_t i)
{
    return Core::CommandAreaRender::RENDER_TARGET_OFFSET + Core::CommandAreaRender::RENDER_TARGET_BYTES * i;
}

// ---- areas ----------------------------------------------------------------------------

TEST_F(SubpassRecorderTest, AreaSizeFollowsTheRenderTargetsAndTheShadingRateDescriptor)
{
    // The shading-rate descriptor adds 24 bytes behind the last render target: three colours take
    // 512 bytes without it and 536 with it. An area without any colour target still takes 384.
    struct Case {
        const char* name;
        uint32_t colors;
        bool shadingRate;
        uint64_t size;
    } cases[] = {
        {"three colour attachments", 3, false, 512},
        {"three and a shading-rate attachment", 3, true, 536},
        {"no colour attachment", 0, false, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderPassTest::Model& model = NewModel();
        RenderPassTest::SubpassRefs refs;
        std::vector<Core::ImageView*> viewList;
        std::vector<std::unique_ptr<TestView>> views;
        for (uint32_t i = 0; i < c.colors; ++i) {
            refs.colors.push_back(model.AddAttachment({RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE}));
        }
        // The rate attachment is added in all three cases, even where the subpass does not use it.
        // Its index therefore equals the number of colours, and there is one more view and one
        // more clear value than there are colours.
        const uint32_t rate = model.AddAttachment({VK_FORMAT_R8_UINT, 1, LOAD, DONT_STORE, DONT_LOAD, DONT_STORE});
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        // The shading rate is set directly on the model's subpass, which works only between
        // AddSubpass and MakePass, since MakePass moves the subpasses away.
        if (c.shadingRate) {
            model.subpasses[0].shadingRateInfo.attachment = rate;
            model.subpasses[0].shadingRateInfo.texelSize = 16;
        }
        // The bound is inclusive on purpose: the last round adds the view of the rate attachment.
        // With three colours, rounds 0 to 2 make RGBA8 views and round 3 makes the R8_UINT one.
        for (uint32_t i = 0; i <= c.colors; ++i) {
            const uint32_t format = i < c.colors ? RGBA8 : static_cast<uint32_t>(VK_FORMAT_R8_UINT);
            views.push_back(std::make_unique<TestView>(format, 64, 64));
            viewList.push_back(&views.back()->view);
        }
        MakePass(model);
        MakeFramebuffer(64, 64, 1, viewList);
        ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(c.colors + 1)), EC_SUCCESS);
        EXPECT_EQ(Core::SubpassRecorder::GetCommandAreaRenderSize(instance.GetImpl()), c.size);
        ASSERT_EQ(areas.size(), 1u);
        // The rate attachment must not be counted as a render target, or the descriptor that
        // follows the targets would be looked for in the wrong place.
        const uint32_t n = Core::SubpassRecorder::GetNumRenderTargets(instance.GetImpl());
        EXPECT_EQ(n, c.colors);
        if (c.shadingRate) {
            // A texel size of 16 has region code 1; the descriptors follow
            // the last render target.
            Core::CommandAreaRender* area = areas[0];
            ASSERT_EQ(End(false), EC_SUCCESS);
            EXPECT_EQ(AreaField<DescLayout::Fbd::VrsRegionSize>(area, FBD_BYTE), 1u);
            EXPECT_EQ(AreaField<DescLayout::Fbd::VrsImageEnable>(area, FBD_BYTE), 1u);
            EXPECT_EQ(AreaField<DescLayout::Rjd::VrsImageBound>(area, RJD_BYTE), 1u);
            // GetSrdOffset returns bits, so the division by 8 turns it into the byte offset Load
            // needs. The width is stored as it is, 64, unlike the frame buffer's width, which is
            // stored minus one.
            EXPECT_EQ(DescLayout::Load<DescLayout::Srd::VrsImageWidth>(area->bytes + Core::GetSrdOffset(n) / 8), 64u);
        } else {
            ASSERT_EQ(End(false), EC_SUCCESS);
        }
        // Drops this case's lists so that the next round starts from an empty pool.
        pool.Clear();
    }
}

TEST_F(SubpassRecorderTest, SlicesStartOnWholeStridesOf128Bytes)
{
    // With one slice the stride is the size itself. With several, it is the next multiple of 128
    // above the size, even if the size is already a multiple: 448 gives 512, 512 gives 640, and
    // 536 gives 640 too.
    struct Case {
        uint64_t size;
        uint32_t slices;
        uint64_t stride;
    } cases[] = {{448, 2, 512}, {512, 2, 640}, {512, 1, 512}, {536, 3, 640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Core::SubpassRecorder::GetAreaStride(c.size, c.slices), c.stride);
    }
    // Stepping from the first slice's area finds each slice's own area.
    ASSERT_NO_FATAL_FAILURE(ColorPass(256, 3));
    ASSERT_EQ(Begin({{0, 0}, {256, 256}}), EC_SUCCESS);
    ASSERT_EQ(areas.size(), 3u);
    const uint64_t stride = Core::SubpassRecorder::GetAreaStride(
        Core::SubpassRecorder::GetCommandAreaRenderSize(instance.GetImpl()), 3);
    // Slice 0 must come back unchanged and the others must land on the pointers Begin handed out.
    // This ties the stride function to the spacing the allocation really used, which the table
    // above cannot show.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Core::AdvanceCommandAreaRender(areas[0], i, stride), areas[i]);
    }
    ASSERT_EQ(End(false), EC_SUCCESS);
}

// ---- descriptor values -------------------------------------------------------------------

TEST_F(SubpassRecorderTest, EffectiveTileSizeAndDepthClearValues)
{
    // The code starts at 7 and falls by one for each doubling of what a tile must hold. Four
    // samples are two doublings, so 7 - 2 = 5. Five one-word targets need 160 bits, 2.5 times 64,
    // which also takes two doublings to cover. The last row would fall below zero and is held at
    // 0.
    struct Tile {
        uint32_t n, samples, words, factor, code;
    } tiles[] = {
        {1, 1, 1, 1, 7},   // one RGBA8 target with D24S8
        {1, 4, 1, 1, 5},   // four samples
        {5, 1, 1, 0, 5},   // five RGBA8 targets: 160 bits against 64
        {0, 1, 1, 0, 7},   // no target counts as one
        {8, 4, 16, 2, 0},  // never below code 0
    };
    for (const Tile& t : tiles) {
        SCOPED_TRACE(testing::Message() << t.n << " targets, " << t.samples << " samples");
        EXPECT_EQ(Core::SubpassRecorder::ComputeEffectiveTileSize(t.n, t.samples, t.words, t.factor), t.code);
    }
    // UNORM values are clamped to 0 and 1, scaled by the largest code and rounded: 0.5 x 16777215
    // = 8388607.5 becomes 8388608, and 0.5 x 65535 = 32767.5 becomes 32768. 2.0 clamps to the
    // largest code, while -1.0 and NaN both become 0. FLOAT32 keeps the bit pattern of the float,
    // except that a subnormal such as 1e-40 is written as 0.
    struct Depth {
        float value;
        GpuFbdDepthInternalFormat format;
        uint32_t word;
    } depths[] = {
        {0.5F, GPU_FBD_DEPTH_INTERNAL_UNORM24, 8388608},
        {-1.0F, GPU_FBD_DEPTH_INTERNAL_UNORM24, 0},
        {NAN, GPU_FBD_DEPTH_INTERNAL_UNORM24, 0},
        {2.0F, GPU_FBD_DEPTH_INTERNAL_UNORM24, 16777215},
        {0.5F, GPU_FBD_DEPTH_INTERNAL_UNORM16, 32768},
        {0.5F, GPU_FBD_DEPTH_INTERNAL_FLOAT32, 0x3F000000},
        {1e-40F, GPU_FBD_DEPTH_INTERNAL_FLOAT32, 0},   // not a normal float
    };
    for (const Depth& d : depths) {
        SCOPED_TRACE(d.value);
        EXPECT_EQ(Core::SubpassRecorder::ConvertDepthClearValue(d.value, d.format), d.word);
    }
}

TEST_F(SubpassRecorderTest, FrameBufferDescriptorOfAClearedColourAndDepthPass)
{
    RenderPassTest::Model& model = NewModel();
    RenderPassTest::SubpassRefs refs;
    refs.colors = {model.AddAttachment({RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE})};
    // Depth is cleared and then discarded, while stencil is not loaded but stored. The mix is
    // chosen so that the two halves of a packed format disagree about being written back, which
    // the write-back checks further down depend on.
    refs.depthStencil = model.AddAttachment({D24S8, 1, CLEAR, DONT_STORE, DONT_LOAD, STORE});
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    MakePass(model);
    TestView color(RGBA8, 1920, 1080);
    TestView depth(D24S8, 1920, 1080);
    MakeFramebuffer(1920, 1080, 1, {&color.view, &depth.view});
    std::vector<VkClearValue> clears(2);
    // The vector value-initialises its elements, so the other three channels are zero and the
    // clear colour is plain red with zero alpha.
    clears[0].color.float32[0] = 1.0F;
    clears[1].depthStencil = {0.5F, 0};
    ASSERT_EQ(Begin({{0, 0}, {1920, 1080}}, clears), EC_SUCCESS);
    ASSERT_EQ(areas.size(), 1u);
    // The pointer is taken before End, because the fields read below are those of the finished
    // recording.
    Core::CommandAreaRender* area = areas[0];
    ASSERT_EQ(End(false), EC_SUCCESS);

    EXPECT_EQ(AreaField<DescLayout::Fbd::ApiMode>(area, FBD_BYTE), 2u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::PrefetchDepth>(area, FBD_BYTE), 3u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::IbPartition>(area, FBD_BYTE), 4u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::EffectiveTileSize>(area, FBD_BYTE), 7u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::BboxMinX>(area, FBD_BYTE), 0u);
    // The box is inclusive: a render area 1920 wide starting at 0 ends at pixel 1919, and 1080
    // rows end at 1079.
    EXPECT_EQ(AreaField<DescLayout::Fbd::BboxMaxX>(area, FBD_BYTE), 1919u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::BboxMaxY>(area, FBD_BYTE), 1079u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::Width>(area, FBD_BYTE), 1919u);   // stored minus one
    EXPECT_EQ(AreaField<DescLayout::Fbd::RtNumber>(area, FBD_BYTE), 1u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::NoDepth>(area, FBD_BYTE), 0u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::DepthClearValue>(area, FBD_BYTE), 8388608u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::DepthCleanTileWriteEnable>(area, FBD_BYTE), 1u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::StencilCleanTileWriteEnable>(area, FBD_BYTE), 0u);
    // D24S8 writes depth and stencil in one word: stencil stored, depth
    // discarded still writes the combined word and no separate stencil.
    EXPECT_EQ(AreaField<DescLayout::Fbd::DepthWritebackEnable>(area, FBD_BYTE), 1u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::StencilWritebackEnable>(area, FBD_BYTE), 0u);
    EXPECT_EQ(AreaField<DescLayout::Fbd::DepthWriteFormat>(area, FBD_BYTE), 3u);
    // The link word points at this descriptor with its render-target count.
    const uint64_t fbd = reinterpret_cast<uint64_t>(area->bytes + FBD_BYTE);
    // The link word packs a 64-byte-unit address and a count. The address loses its low 6 bits,
    // keeps the next 26 and moves up to bit 9; the render-target count goes in at bit 1. A
    // descriptor at 0x1000 would give 0x40 << 9 | 2 = 0x8002. Because the low 6 bits are dropped,
    // the descriptor has to start on a 64-byte boundary.
    EXPECT_EQ(AreaField<DescLayout::Fbd::NextFbdPointer>(area, FBD_BYTE), (((fbd >> 6) & 0x3FFFFFF) << 9) | (1U << 1));

    // The rendering job: index 10, bounds in 128 x 64 tiles, its frame buffer.
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(area, RJD_BYTE), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_RENDER));
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobIndex>(area, RJD_BYTE), 10u);
    // The bounds are the indices of the last tile touched, not tile counts: 1919 / 128 = 14 and
    // 1079 / 64 = 16 in whole numbers.
    EXPECT_EQ(AreaField<DescLayout::Rjd::BoundMaxX>(area, RJD_BYTE), 1919u / 128);
    EXPECT_EQ(AreaField<DescLayout::Rjd::BoundMaxY>(area, RJD_BYTE), 1079u / 64);
    // The rendering job carries just the low 32 bits of the descriptor's address. The tiling job's
    // FbdPtr, read in a later test, is compared with the whole address.
    EXPECT_EQ(AreaField<DescLayout::Rjd::FbdPtr>(area, RJD_BYTE), fbd & 0xFFFFFFFFU);
    EXPECT_EQ(AreaField<DescLayout::Rjd::RtNumber>(area, RJD_BYTE), 1u);

    // The render target: written back, its tiles cleared to the clear colour.
    EXPECT_EQ(AreaField<DescLayout::Rtd::WritebackEnable>(area, RtdByte(0)), 1u);
    EXPECT_EQ(AreaField<DescLayout::Rtd::ColorCleanTileWriteEnable>(area, RtdByte(0)), 1u);
    unsigned words[4] = {};
    Core::ClearValue value{};
    value.float32[0] = 1.0F;
    // The expected words come from the library's own conversion, so a failure here points at how
    // the words are placed in the descriptor and not at how the colour is converted.
    Core::FormatQuery::PopulateClearColor(RGBA8, value, true, words);
    EXPECT_EQ(AreaField<DescLayout::Rtd::ColorClearValue0>(area, RtdByte(0)), words[0]);
    EXPECT_EQ(AreaField<DescLayout::Rtd::ColorClearValue3>(area, RtdByte(0)), words[3]);
}

TEST_F(SubpassRecorderTest, RenderTargetEdgeCases)
{
    // The first view format the GPU cannot write.
    uint32_t unwritable = 0;
    // Starts at 1 because 0 is VK_FORMAT_UNDEFINED. Zero therefore also serves as "nothing found":
    // it keeps the loop running and is what the assertion after the loop rules out. Searching
    // avoids tying the test to one format number.
    for (uint32_t f = 1; f < 200 && unwritable == 0; ++f) {
        const auto view = Core::FormatQuery::GetViewFormat(f);
        if (Core::FormatQuery::GetColorWriteFormat(view, 1) == 45) {
            unwritable = f;
        }
    }
    ASSERT_NE(unwritable, 0u);
    std::vector<uint8_t> bytes(512, 0);
    Core::ClearValueVector clears(host);
    ASSERT_TRUE(clears.PushBack(Core::ClearValue{{0.25F, 0.5F, 0.75F, 1.0F}}));
    // In the table, writeFormat 0 means the write format is not compared, and clearWords says
    // whether the first clear word should end up non-zero. `attachment` indexes a clear list that
    // has a single entry, so 1 is one past its end.
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t attachment;
        uint32_t writeFormat;
        bool clearWords;
        const char* module;
        std::string message;
    } cases[] = {
        {"unwritable format", unwritable, 0, 3, true, "BASE",
         "GPU does not support the format(" + std::to_string(unwritable) + ")."},
        {"fewer clear values than the index", RGBA8, 1, 0, false, "CORE",
         "The number of attachments is greater than the number of clearvalues."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is shared by the cases and must be zeroed again, since the second case
        // expects a clear word of zero where the first one leaves a colour.
        std::fill(bytes.begin(), bytes.end(), 0);
        TestView test(c.format, 16, 16);
        const Core::ImageView& view = test.view;
        // The encoder writes into ordinary host bytes here, so the descriptor functions can be
        // called by themselves, with no pass, pool or command memory behind them.
        Core::AreaEncoder encoder(nullptr, bytes.data(), bytes.size(), 0);
        const Core::RtdConfigInfo info = {&view, Core::ATTACHMENT_STORE_OP_STORE, Core::ATTACHMENT_LOAD_OP_CLEAR,
                                          0, 0, c.attachment, &clears, 1, false, true};
        LogLines log;
        Core::SubpassRecorder::ConfigRtd(encoder, 0, info);
        const std::string text = log.Text();
        EXPECT_NE(text.find(c.module), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        if (c.writeFormat != 0) {
            EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteFormat>(bytes.data()), c.writeFormat);
        }
        // Both problems are logged, yet a descriptor is written all the same. The unwritable
        // format falls back to write format 3 and keeps its clear colour; the missing clear value
        // leaves the words at zero. Clean-tile writing stays on in either case.
        const uint64_t clear0 = DescLayout::Load<DescLayout::Rtd::ColorClearValue0>(bytes.data());
        EXPECT_EQ(clear0 != 0, c.clearWords);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorCleanTileWriteEnable>(bytes.data()), 1u);
    }
    // Region sizes of the VRS image's texels.
    struct Vrs {
        // 8, 16 and 32 map to codes 0, 1 and 2. A texel size outside that set, such as 12, ends up
        // with code 0, the same as 8.
        uint32_t texel, code;
    } vrs[] = {{8, 0}, {16, 1}, {32, 2}, {12, 0}};
    for (const Vrs& v : vrs) {
        SCOPED_TRACE(v.texel);
        std::vector<uint8_t> fbd(128, 0);
        Core::AreaEncoder encoder(nullptr, fbd.data(), fbd.size(), 0);
        Core::SubpassRecorder::ConfigFbdVrs(encoder, 0, {v.texel, true, true});
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::VrsRegionSize>(fbd.data()), v.code);
    }
    // The frame descriptor's own API-mode code; the compute flavour has
    // none and is written as Vulkan, with a warning.
    struct Mode {
        Core::ApiMode mode;
        uint32_t code;
        const char* warning;
    } modes[] = {
        {Core::ApiMode::VULKAN, 2, nullptr},
        {Core::ApiMode::GLES, 0, nullptr},
        {Core::ApiMode::COMPUTE, 2, "Not supported apiMode: 2, fake to VK"},
    };
    // Declared outside the loop because FbdConfigInfo keeps a pointer to it. Both it and the
    // descriptor buffer must live until ConfigFbdFrame has run.
    const Core::Range2D area = {0, 0, 16, 16};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.code);
        std::vector<uint8_t> fbd(128, 0);
        Core::AreaEncoder encoder(nullptr, fbd.data(), fbd.size(), 0);
        Core::FbdConfigInfo info = {};
        info.width = 16;
        info.height = 16;
        info.area = &area;
        // The descriptor needs its own address for the link word, so the buffer that is being
        // written is named here as well.
        info.fbd = reinterpret_cast<uint64_t>(fbd.data());
        info.apiMode = m.mode;
        LogLines log;
        Core::SubpassRecorder::ConfigFbdFrame(encoder, 0, info);
        const std::string text = log.Text();
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::ApiMode>(fbd.data()), m.code);
        if (m.warning != nullptr) {
            EXPECT_NE(text.find(m.warning), std::string::npos) << text;
        } else {
            // The two supported modes must stay silent. Searching for the bare word catches any
            // message about the mode, not just the one expected above.
            EXPECT_EQ(text.find("apiMode"), std::string::npos) << text;
        }
    }
}

// ---- YUV output ----------------------------------------------------------------------------

// The YUV frame shaders are the transfer layer's, which this binary does
// not link: a stand-in counts the pre- and post-frame shaders asked for,
// and sets the pre-frame one up with the result it is given.
struct YuvFrameShaderStandIn {
    explicit YuvFrameShaderStandIn(ErrorCode result = EC_SUCCESS)
    {
        preFrames = 0;
        postFrames = 0;
        preFrameResult = result;
        hooks.yuvPreFrameShader = [](const Core::Device&, Core::HostMemAllocator&, Core::CommandMemAllocator&,
                                     Core::ImageView&, Core::CommandAreaFrameShader*, const Core::Range2D&) {
            ++preFrames;
            return preFrameResult;
        };
        hooks.yuvPostFrameShader = [](const Core::Device&, Core::ImageView&, Core::CommandAreaFrameShader*,
                                      const Core::Range2D&) {
            ++postFrames;
            return EC_SUCCESS;
        };
        // The address of a member is registered, not a copy, so this object must stay where it is
        // until the destructor puts the earlier hooks back. A copy would also restore the hooks a
        // second time, hence the deleted copy operations below.
        Core::RegisterTransferHooks(&hooks);
    }
    ~YuvFrameShaderStandIn() { Core::RegisterTransferHooks(before); }
    YuvFrameShaderStandIn(const YuvFrameShaderStandIn&) = delete;
    YuvFrameShaderStandIn& operator=(const YuvFrameShaderStandIn&) = delete;

    static inline uint32_t preFrames = 0;
    static inline uint32_t postFrames = 0;
    static inline ErrorCode preFrameResult = EC_SUCCESS;
    // The default initialiser runs before the constructor's body and so records the hooks that
    // were in place before this object registers its own.
    const Core::TransferHooks* before = Core::GetTransferHooks();
    Core::TransferHooks hooks{};
};

TEST_F(SubpassRecorderTest, AYuvFrameWritesBothPlanesBehindAnRgbTileThatIsNeverStored)
{
    constexpr uint32_t NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    const YuvFrameShaderStandIn frameShaders;
    struct Case {
        const char* name;
        uint32_t loadOp;
        uint32_t storeOp;
    } cases[] = {
        {"cleared and stored", CLEAR, STORE},
        {"cleared, not stored", CLEAR, DONT_STORE},
        {"loaded and stored", LOAD, STORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderPassTest::Model& m = NewModel();
        RenderPassTest::SubpassRefs refs;
        refs.colors = {m.AddAttachment({NV12, 1, c.loadOp, c.storeOp, DONT_LOAD, DONT_STORE})};
        ASSERT_EQ(m.AddSubpass(refs), EC_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(MakePass(m));
        // Both planes of a YUV output must be laid out linearly.
        Core::ImageCreateInfo linear = ImageInfo(VK_IMAGE_TYPE_2D, NV12, 64, 32);
        linear.tiling = VK_IMAGE_TILING_LINEAR;
        linear.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        BoundView yuv(linear, VK_IMAGE_ASPECT_COLOR_BIT);
        MakeFramebuffer(64, 32, 1, {&yuv.view});
        std::vector<VkClearValue> clears(1);
        clears[0].color = {{0.25F, 0.5F, 0.75F, 1.0F}};
        // The counters keep running from case to case, so each case compares against the values
        // taken here instead of against absolute numbers.
        const uint32_t preFrames = YuvFrameShaderStandIn::preFrames;
        const uint32_t postFrames = YuvFrameShaderStandIn::postFrames;
        ASSERT_EQ(Begin({{0, 0}, {64, 32}}, clears), EC_SUCCESS);
        ASSERT_EQ(areas.size(), 1u);
        Core::CommandAreaRender* area = areas[0];
        ASSERT_EQ(End(false), EC_SUCCESS);

        const bool clear = c.loadOp == CLEAR;
        // The planes are read into the tile only when loaded, and the tile's
        // RGB is always converted into them after the frame.
        EXPECT_EQ(YuvFrameShaderStandIn::preFrames - preFrames, clear ? 0u : 1u);
        EXPECT_EQ(YuvFrameShaderStandIn::postFrames - postFrames, 1u);
        const uint64_t stored = c.storeOp == STORE ? 1 : 0;
        // One YUV attachment becomes three render targets: the RGB tile at 0, the luma plane at 1
        // and the chroma plane at 2. The attachment id of a plane's target equals its position.
        EXPECT_EQ(AreaField<DescLayout::Fbd::RtNumber>(area, FBD_BYTE), 3u);
        // RT0 holds the tile's RGB for the post-frame shader alone.
        EXPECT_EQ(AreaField<DescLayout::Rtd::OutputAttachmentId>(area, RtdByte(0)), 0u);
        EXPECT_EQ(AreaField<DescLayout::Rtd::WritebackEnable>(area, RtdByte(0)), 0u);
        struct Plane {
            uint32_t aspect;
            uint64_t writeFormat;
        } planes[] = {{VK_IMAGE_ASPECT_PLANE_0_BIT, 38}, {VK_IMAGE_ASPECT_PLANE_1_BIT, 39}};
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Clean-tile writing is expected for all three targets, including RT0, although RT0 is
            // not written back. The checks after the `continue` hold for the planes alone.
            EXPECT_EQ(AreaField<DescLayout::Rtd::ColorCleanTileWriteEnable>(area, RtdByte(i)), 1u);
            if (i == 0) {
                continue;
            }
            const Plane& plane = planes[i - 1];
            EXPECT_EQ(AreaField<DescLayout::Rtd::OutputAttachmentId>(area, RtdByte(i)), i);
            EXPECT_EQ(AreaField<DescLayout::Rtd::ColorWriteFormat>(area, RtdByte(i)), plane.writeFormat);
            EXPECT_EQ(AreaField<DescLayout::Rtd::YuvEnable>(area, RtdByte(i)), 1u);
            EXPECT_EQ(AreaField<DescLayout::Rtd::ColorWriteAddress>(area, RtdByte(i)),
                      yuv.view.GetImageAddress(plane.aspect));
            EXPECT_EQ(AreaField<DescLayout::Rtd::ColorWriteRowStride>(area, RtdByte(i)),
                      yuv.view.GetLineRowStride(plane.aspect));
            EXPECT_EQ(AreaField<DescLayout::Rtd::WritebackEnable>(area, RtdByte(i)), stored);
            // Both planes clear from the one clear value: 8-bit UNORM lanes.
            EXPECT_EQ(AreaField<DescLayout::Rtd::ColorClearValue0>(area, RtdByte(i)), clear ? 0xFFBF8040u : 0u);
        }
        // If both planes shared an address, the address checks in the loop would pass with the
        // planes swapped. This rules that out.
        EXPECT_NE(yuv.view.GetImageAddress(VK_IMAGE_ASPECT_PLANE_0_BIT),
                  yuv.view.GetImageAddress(VK_IMAGE_ASPECT_PLANE_1_BIT));
        // Reset while this round's view still exists; it goes out of scope when the round ends.
        instance.Reset(host);
    }
}

// A loaded YUV output whose planes cannot be read into the tile would have
// the frame write an empty tile back over the image: the recording fails
// instead of going on without the readback.
TEST_F(SubpassRecorderTest, ALoadedYuvFrameWhoseReadbackCannotBeSetUpFailsTheRecording)
{
    constexpr uint32_t NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    const YuvFrameShaderStandIn frameShaders(EC_FAILURE);
    RenderPassTest::Model& m = NewModel();
    RenderPassTest::SubpassRefs refs;
    refs.colors = {m.AddAttachment({NV12, 1, LOAD, STORE, DONT_LOAD, DONT_STORE})};
    ASSERT_EQ(m.AddSubpass(refs), EC_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(MakePass(m));
    Core::ImageCreateInfo linear = ImageInfo(VK_IMAGE_TYPE_2D, NV12, 64, 32);
    linear.tiling = VK_IMAGE_TILING_LINEAR;
    linear.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    BoundView yuv(linear, VK_IMAGE_ASPECT_COLOR_BIT);
    MakeFramebuffer(64, 32, 1, {&yuv.view});
    LogLines log;
    const ErrorCode begun = Begin({{0, 0}, {64, 32}}, std::vector<VkClearValue>(1));
    // The failure may surface in Begin or in End, and either is accepted. End is called only after
    // a successful Begin, since there is otherwise no subpass to finish.
    const ErrorCode ended = begun == EC_SUCCESS ? End(false) : begun;
    EXPECT_NE(ended, EC_SUCCESS);
    // The constructor set the counter to zero, so the absolute value shows that the readback was
    // asked for exactly once and not tried again after failing.
    EXPECT_EQ(YuvFrameShaderStandIn::preFrames, 1u);
    EXPECT_EQ(log.Count("ERROR", "Config yuv readback shader failed."), 1);
    instance.Reset(host);
}

TEST_F(SubpassRecorderTest, AYuvPassOfAnyOtherShapeDoesNotBegin)
{
    constexpr uint32_t NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    struct Case {
        const char* name;
        // The numbers are attachment indices: 0 is the single attachment the loop adds before the
        // subpasses. The first member of SubpassRefs lists the colours and the third the inputs,
        // so the second case writes and reads the same image.
        std::vector<RenderPassTest::SubpassRefs> subpasses;
        uint32_t samples;
    } cases[] = {
        {"two subpasses", {{{0}}, {{0}}}, 1},
        {"also read as an input", {{{0}, {}, {0}}}, 1},
        {"four samples", {{{0}}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderPassTest::Model& m = NewModel();
        m.AddAttachment({NV12, c.samples, CLEAR, STORE, DONT_LOAD, DONT_STORE});
        for (const RenderPassTest::SubpassRefs& refs : c.subpasses) {
            ASSERT_EQ(m.AddSubpass(refs), EC_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(MakePass(m));
        Core::ImageCreateInfo linear = ImageInfo(VK_IMAGE_TYPE_2D, NV12, 64, 32);
        linear.tiling = VK_IMAGE_TILING_LINEAR;
        // Input usage is there for the case that also reads the image, so that the refusal comes
        // from the shape of the pass and not from a usage the image lacks.
        linear.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
        linear.samples = c.samples;
        BoundView yuv(linear, VK_IMAGE_ASPECT_COLOR_BIT);
        MakeFramebuffer(64, 32, 1, {&yuv.view});
        LogLines log;
        EXPECT_EQ(Begin({{0, 0}, {64, 32}}, std::vector<VkClearValue>(1)), 11u);
        EXPECT_NE(log.Text().find("The YUV output requirements are not fulfilled."), std::string::npos)
            << log.Text();
        // The refusal has to come before any area is allocated. Begin copies the instance's list
        // on failure too, so an empty member means an empty instance.
        EXPECT_TRUE(areas.empty());
        instance.Reset(host);
    }
}

// ---- tiling job, JIT record and heap ------------------------------------------------------

TEST_F(SubpassRecorderTest, TwoSlicesShareOneHeapPatchedAheadOfTheTilingJob)
{
    ASSERT_NO_FATAL_FAILURE(ColorPass(256, 2));
    ASSERT_EQ(Begin({{0, 0}, {256, 256}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    ASSERT_EQ(areas.size(), 2u);
    // Slices are one stride apart.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(areas[1]) - reinterpret_cast<uint8_t*>(areas[0]), 512);

    // The JIT record as recorded: no heap yet, 128 MiB, no slot.
    const Core::JitMem* jit = recorder.GetJitMem();
    ASSERT_NE(jit, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(jit) % 64, 0u);
    // Read as little-endian fields: eight bytes of heap address, all zero, then the size
    // 0x08000000, which is 128 MiB, then a slot of 0xFFFFFFFF for none. The address is zero
    // because the heap is not chosen while recording.
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(jit, expected, sizeof(expected)), 0);

    // The tiling job of the first area, index 2 with a barrier.
    using namespace DescLayout::Jdh;
    EXPECT_EQ(AreaField<JobType>(areas[0], 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_TILING));
    EXPECT_EQ(AreaField<JobIndex>(areas[0], 0), 2u);
    EXPECT_EQ(AreaField<JobBarrier>(areas[0], 0), 1u);
    EXPECT_EQ(AreaField<DescLayout::Tjd::FbdPtr>(areas[0], 0), reinterpret_cast<uint64_t>(areas[0]) + FBD_BYTE);

    // On the binning channel: one DMA job, then the tiling job.
    const std::vector<Emit> emits = EmitsOf(pool.GetCurrentNormal());
    ASSERT_EQ(emits.size(), 2u);
    EXPECT_EQ(emits[0].channel, 1);
    EXPECT_EQ(emits[1].channel, 1);
    EXPECT_EQ(emits[1].address, reinterpret_cast<uint64_t>(areas[0]));
    // The emitted address can be read directly because this command memory has the same address
    // for the CPU and the GPU. The other tests follow job addresses in the same way.
    const uint8_t* dma = reinterpret_cast<const uint8_t*>(emits[0].address);
    EXPECT_EQ(DescLayout::Load<JobBarrier>(dma), 1u);
    EXPECT_EQ(DescLayout::Load<SuppressPrefetch>(dma), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::FcpCmdType>(dma), static_cast<uint64_t>(GPU_FCP_CMD_DMA));
    // The job stores the number of copies minus one, so 1 is added back. Three copies are needed:
    // one for the tiling job and one for each of the two slices.
    ASSERT_EQ(DescLayout::Load<DescLayout::Fcp::Dma::NumDma>(dma) + 1, 3u);
    // The address of the copy list is stored in units of 16 bytes, so the shift by 4 restores it.
    const uint8_t* cmds =
        reinterpret_cast<const uint8_t*>(DescLayout::Load<DescLayout::Fcp::Dma::DmaCmdAddr>(dma) << 4);
    // The heap address is needed at byte 40 of the single tiling job and at byte 112 of each
    // slice's frame-buffer descriptor. Leaving one slice out would have it rendered against a heap
    // address of zero.
    const uint64_t destinations[3] = {reinterpret_cast<uint64_t>(areas[0]) + 40,
                                      reinterpret_cast<uint64_t>(areas[0]) + FBD_BYTE + 112,
                                      reinterpret_cast<uint64_t>(areas[1]) + FBD_BYTE + 112};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* c = cmds + i * DescLayout::DmaCmd::BYTES;
        EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaDstAddr>(c), destinations[i]);
        // All three copies read the first 8 bytes of the JIT record, the heap address that was
        // zero above. Because the copy runs on the GPU ahead of the tiling job, an address filled
        // in after recording still reaches the descriptors. DmaSize is stored minus one.
        EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSrcAddr>(c), reinterpret_cast<uint64_t>(jit));
        EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSize>(c) + 1, 8u);
    }

    // Draws were recorded: the heap is allocated before the binning list
    // and released after the rendering list; the tiling job stays one.
    ASSERT_EQ(End(true), EC_SUCCESS);
    EXPECT_EQ(JitEntries(Core::JIT_MEM_ALLOC_BEFORE), 1u);
    EXPECT_EQ(JitEntries(Core::JIT_MEM_FREE_AFTER), 1u);
    EXPECT_EQ(AreaField<JobType>(areas[0], 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_TILING));
    // Rendering waits for binning; then one rendering job per slice on
    // channel 0, numbered from 10.
    const std::vector<Core::SyncParam> syncs = Syncs();
    ASSERT_EQ(syncs.size(), 1u);
    // The sync masks number the channels differently from Emit. Here bit 0 as the source stands
    // for binning and bit 1 as the destination for rendering, while Emit uses channel 1 for
    // binning and channel 0 for rendering.
    EXPECT_EQ(syncs[0].srcMask, 1u);
    EXPECT_EQ(syncs[0].dstMask, 2u);
    std::vector<uint64_t> rendering;
    for (const Emit& e : AllEmits()) {
        // Null jobs can be emitted on channel 0 as well. They render nothing and are skipped, so
        // the list compares as one job for each slice, in slice order.
        if (e.channel == 0 && e.address != NULL_JOB) {
            rendering.push_back(e.address);
        }
    }
    EXPECT_EQ(rendering, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(areas[0]) + RJD_BYTE,
                                                reinterpret_cast<uint64_t>(areas[1]) + RJD_BYTE}));
    EXPECT_EQ(AreaField<JobIndex>(areas[0], RJD_BYTE), 10u);
    EXPECT_EQ(AreaField<JobIndex>(areas[1], RJD_BYTE), 11u);
    EXPECT_EQ(AreaField<DescLayout::Rjd::LayerId>(areas[1], RJD_BYTE), 1u);
    // RGBA8 alone: tile code 7, so the heap shrinks to 32 MiB, and the
    // tiling job is told of no more than that.
    EXPECT_EQ(jit->size, 0x2000000u);
    EXPECT_EQ(AreaField<DescLayout::Tjd::HeapSize>(areas[0], 0), 0x2000000u - 128);
}

TEST_F(SubpassRecorderTest, HeapSizeFollowsTheFrameBufferAndTheTilingJobFollowsTheHeap)
{
    ASSERT_NO_FATAL_FAILURE(ColorPass(64, 1));
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    ASSERT_EQ(areas.size(), 1u);
    // The test edits the recorded descriptor directly. UpdateHeapSize takes the one-bin flag and
    // the tile code from there, so each row can be tried without building a frame buffer that
    // would lead to it.
    GpuFbd* fbd = reinterpret_cast<GpuFbd*>(areas[0]->bytes + FBD_BYTE);
    struct Case {
        const char* name;
        // One bin needs just 0x80000 bytes, 512 KiB. Otherwise codes 5 and 6 get 32 MiB and code 3
        // gets the full 128 MiB. The last row repeats the one-bin settings with `keep` set and
        // shows that keeping the heap whole takes precedence.
        uint32_t oneBin;
        uint32_t tileCode;
        bool keep;
        uint32_t size;
    } cases[] = {
        {"one bin", 1, 7, false, 0x80000},       {"tile code 6", 0, 6, false, 0x2000000},
        {"tile code 5", 0, 5, false, 0x2000000}, {"tile code 3", 0, 3, false, 0x8000000},
        {"kept whole", 1, 7, true, 0x8000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFbdSetOneBinEnable(fbd, static_cast<GpuFbdOneBinEnable>(c.oneBin));
        GpuFbdSetEffectiveTileSize(fbd, static_cast<GpuFbdEffectiveTileSize>(c.tileCode));
        // UpdateHeapSize reads the keep flag from the instance's state, so the state has to be
        // unpacked first, as End would do.
        instance.GetImpl().UnpackRenderPassStateImpl({1, true, 0xFFFFFFFF, true, c.keep, false});
        recorder.UpdateHeapSize(instance.GetImpl());
        // The same record is resized again and again, and the size must be able to grow: the row
        // with code 3 goes from 32 MiB back to 128 MiB. The size is therefore worked out afresh
        // each time and not reduced from the last one.
        EXPECT_EQ(recorder.GetJitMem()->size, c.size);
        EXPECT_EQ(AreaField<DescLayout::Tjd::HeapSize>(areas[0], 0), c.size - 128);
    }
    ASSERT_EQ(End(true), EC_SUCCESS);
}

TEST_F(SubpassRecorderTest, FrameStartReissuesTheTilingJob)
{
    ASSERT_NO_FATAL_FAILURE(ColorPass(64, 1));
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    const uint64_t tjd = reinterpret_cast<uint64_t>(areas[0]);

    // A slot of 0 records nothing.
    const uint32_t before = pool.GetCurrentNormal()->GetCount();
    // A slot of 0 means that no slot was taken, so there is nothing to copy. The call succeeds and
    // the word count of the list must not move.
    EXPECT_EQ(instance.PatchFrameStartJit(pool, cmd, 0), EC_SUCCESS);
    EXPECT_EQ(pool.GetCurrentNormal()->GetCount(), before);

    // The one-argument form emits the tiling job again.
    ASSERT_EQ(instance.InitiateFrameStart(pool), EC_SUCCESS);
    std::vector<Emit> emits = EmitsOf(pool.GetCurrentNormal());
    ASSERT_FALSE(emits.empty());
    EXPECT_EQ(emits.back().channel, 1);
    EXPECT_EQ(emits.back().address, tjd);

    // A secondary's slot is taken once and reused.
    uint64_t slot = 0;
    ASSERT_EQ(instance.InitiateFrameStart(pool, cmd, slot), EC_SUCCESS);
    const uint64_t first = slot;
    ASSERT_NE(first, 0u);
    ASSERT_EQ(instance.InitiateFrameStart(pool, cmd, slot), EC_SUCCESS);
    EXPECT_EQ(slot, first);

    // The copy into the slot: one DMA job of the 64-byte tiling job, index 6.
    ASSERT_EQ(instance.PatchFrameStartJit(pool, cmd, slot), EC_SUCCESS);
    emits = EmitsOf(pool.GetCurrentNormal());
    const uint8_t* dma = reinterpret_cast<const uint8_t*>(emits.back().address);
    EXPECT_EQ(emits.back().channel, 1);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(dma), 6u);
    const uint8_t* cmdBytes =
        reinterpret_cast<const uint8_t*>(DescLayout::Load<DescLayout::Fcp::Dma::DmaCmdAddr>(dma) << 4);
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaDstAddr>(cmdBytes), slot);
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSrcAddr>(cmdBytes), tjd);
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSize>(cmdBytes) + 1, 64u);
    ASSERT_EQ(End(true), EC_SUCCESS);
}

// ---- failures ------------------------------------------------------------------------

TEST_F(SubpassRecorderTest, WithoutCommandMemoryTheSubpassFailsAndKeepsNothing)
{
    RenderPassTest::Model& model = NewModel();
    ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
    MakePass(model);
    MakeFramebuffer(64, 64, 1, {});
    // Making the kernel's allocation fail is not enough while the allocator still has room of its
    // own. The next line uses that room up, so the areas cannot be served from it.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpSameVaMemory(cmd);
    {
        LogLines log;
        // The areas are the first thing to fail, so Begin stops before it reaches the JIT record.
        // That is why the record's own failure is brought about by a direct call in the second
        // block.
        EXPECT_EQ(Begin({{0, 0}, {64, 64}}), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(log.Count("ERROR", "Memory allocation for render command area failed in BeginSubpass."), 1)
            << log.Text();
    }
    // The failed Begin leaves neither areas nor a record, so nothing later can write through
    // memory that was not obtained.
    EXPECT_TRUE(instance.GetImpl().GetRenderCommandAreas().Empty());
    EXPECT_EQ(recorder.GetJitMem(), nullptr);
    {
        LogLines log;
        EXPECT_EQ(recorder.AllocateJitMem(cmd), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(log.Count("ERROR", "Memory allocation for heap jit mem failed in BeginSubpass."), 1) << log.Text();
    }
    // The injected failure is switched off before the instance is reset, so the clean-up runs with
    // a working kernel model again.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(recorder.GetJitMem(), nullptr);
    instance.Reset(host);
}

// ---- subpass begin and end --------------------------------------------------------------

// A frame buffer without layers leaves a subpass no slice: the subpass
// fails as without areas instead of writing its tiling job through none.
TEST_F(SubpassRecorderTest, AFrameBufferWithoutLayersFailsTheSubpass)
{
    // Zero layers give zero slices. The pass and the view are otherwise normal, so the layer count
    // is the sole cause of the failure.
    ASSERT_NO_FATAL_FAILURE(ColorPass(64, 0));
    LogLines log;
    EXPECT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(log.Count("ERROR", "Memory allocation for render command area failed in BeginSubpass."), 1)
        << log.Text();
    EXPECT_TRUE(instance.GetImpl().GetRenderCommandAreas().Empty());
    EXPECT_EQ(recorder.GetJitMem(), nullptr);
    // No job may have been emitted at all, because the tiling job lives in the first area and
    // there is none.
    EXPECT_TRUE(AllEmits().empty());
    instance.Reset(host);
}


TEST_F(SubpassRecorderTest, APassWithoutDrawsStillRendersWithANullTilingJob)
{
    ASSERT_NO_FATAL_FAILURE(ColorPass(256, 1));
    ASSERT_EQ(Begin({{0, 0}, {256, 256}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    Core::CommandAreaRender* area = areas[0];
    ASSERT_EQ(End(false), EC_SUCCESS);
    // Begin has already emitted the tiling job, and the Emit cannot be taken back. End(false)
    // instead turns the job at that address into a null job, so the channel still finds a valid
    // descriptor there but does no binning.
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(area, 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_NULL));
    EXPECT_EQ(JitEntries(Core::JIT_MEM_ALLOC_BEFORE) + JitEntries(Core::JIT_MEM_FREE_AFTER), 0u);
    // With no binning work there is nothing for rendering to wait on, so no sync is recorded.
    // Rendering still has to run, because the attachment is cleared and stored even without draws.
    EXPECT_TRUE(Syncs().empty());
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(area, RJD_BYTE), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_RENDER));
    bool emitted = false;
    for (const Emit& e : AllEmits()) {
        emitted = emitted || (e.channel == 0 && e.address == reinterpret_cast<uint64_t>(area) + RJD_BYTE);
    }
    EXPECT_TRUE(emitted);
}

// A pass with nothing to render is abandoned: its tiling job, already
// emitted, must not run without a heap.
TEST_F(SubpassRecorderTest, AnAbandonedPassLeavesANullTilingJob)
{
    RenderPassTest::Model& model = NewModel();
    ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
    MakePass(model);
    MakeFramebuffer(64, 64, 1, {});
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}), EC_SUCCESS);
    ASSERT_EQ(areas.size(), 1u);
    // Checked before and after Retreat so that the change is seen to come from Retreat itself:
    // Begin writes a real tiling job and Retreat overwrites it with a null one.
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(areas[0], 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_TILING));
    EXPECT_EQ(instance.Retreat(pool, cmd, host, nullptr, nullptr), EC_SUCCESS);
    // The area can still be read after the instance has let go of it, because the memory belongs
    // to the command allocator. This is what `areas`, copied in Begin, is for.
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(areas[0], 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_NULL));
    EXPECT_EQ(JitEntries(Core::JIT_MEM_ALLOC_BEFORE), 0u);
    EXPECT_TRUE(instance.HasEndRenderpass());
    // The subpass is released: no areas, no JIT record, no rendering jobs.
    EXPECT_TRUE(instance.GetImpl().GetRenderCommandAreas().Empty());
    EXPECT_EQ(recorder.GetJitMem(), nullptr);
    for (const Emit& e : AllEmits()) {
        EXPECT_NE(e.channel, 0);
    }
}

TEST_F(SubpassRecorderTest, AnEmptyRenderAreaEmitsNullRenderingJobs)
{
    ASSERT_NO_FATAL_FAILURE(ColorPass(64, 2));
    // The render area has a width of 0 at x = 16. Its size is legal as data, so Begin succeeds
    // with both slices and the check is left to End.
    ASSERT_EQ(Begin({{16, 0}, {0, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    ASSERT_EQ(areas.size(), 2u);
    LogLines log;
    ASSERT_EQ(End(false), EC_SUCCESS);
    // The warning appears once for the pass, not once for each slice.
    EXPECT_EQ(log.Count("WARNING", "Current renderpass has invalid renderArea or frameBuffer size."), 1);
    std::vector<uint64_t> rendering;
    for (const Emit& e : AllEmits()) {
        if (e.channel == 0 && e.address != NULL_JOB) {
            rendering.push_back(e.address);
        }
    }
    // Both rendering jobs are still emitted at their usual addresses; only their type changes. The
    // number of jobs on the channel is thus the same as for a pass that renders.
    ASSERT_EQ(rendering.size(), 2u);
    for (Core::CommandAreaRender* area : areas) {
        EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(area, RJD_BYTE), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_NULL));
    }
}

TEST_F(SubpassRecorderTest, SlicesOfMultiviewSubpasses)
{
    struct Case {
        const char* name;
        uint32_t viewMask;
        uint32_t loadOp;
        // The mask decides the slices. Mask 3 has the neighbouring views 0 and 1, which share one
        // slice if nothing is loaded and get one each if something is. Mask 5 is binary 101, views
        // 0 and 2, which cannot share; the second slice carries layer 2, the number of its view
        // and not its position.
        std::vector<uint32_t> layers;   // LayerId of each slice's rendering job
        bool vr;
    } cases[] = {
        {"two views, nothing to read back", 3, CLEAR, {0}, true},
        {"two views, one loaded attachment", 3, LOAD, {0, 1}, false},
        {"views 0 and 2", 5, CLEAR, {0, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool.Clear();
        RenderPassTest::Model& model = NewModel(6);
        RenderPassTest::SubpassRefs refs;
        refs.colors = {model.AddAttachment({RGBA8, 1, c.loadOp, STORE, DONT_LOAD, DONT_STORE})};
        ASSERT_EQ(model.AddSubpass(refs, {c.viewMask}), EC_SUCCESS);
        MakePass(model);
        TestView color(RGBA8, 64, 64);
        // The frame buffer has one layer although two of the cases have two slices: in a multiview
        // pass the slice count comes from the view mask, not from the layers.
        MakeFramebuffer(64, 64, 1, {&color.view});
        ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
        ASSERT_EQ(areas.size(), c.layers.size());
        std::vector<Core::CommandAreaRender*> slices = areas;
        ASSERT_EQ(End(false), EC_SUCCESS);
        for (size_t s = 0; s < slices.size(); ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(AreaField<DescLayout::Rjd::LayerId>(slices[s], RJD_BYTE), c.layers[s]);
            EXPECT_EQ(AreaField<DescLayout::Rjd::VrEnable>(slices[s], RJD_BYTE), c.vr ? 1u : 0u);
            EXPECT_EQ(AreaField<DescLayout::Fbd::VrEnable>(slices[s], FBD_BYTE), c.vr ? 1u : 0u);
            // The two flags exclude each other. A slice either covers both views at once or
            // belongs to a multiview pass that takes one view at a time.
            EXPECT_EQ(AreaField<DescLayout::Fbd::MultiViewEnable>(slices[s], FBD_BYTE), c.vr ? 0u : 1u);
        }
    }
}

TEST_F(SubpassRecorderTest, ASubpassShadingSubpassHasNoTilingJob)
{
    RenderPassTest::Model& model = NewModel();
    RenderPassTest::SubpassRefs refs;
    refs.colors = {model.AddAttachment({RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE})};
    refs.bindPoint = VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX;
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    MakePass(model);
    TestView color(RGBA8, 64, 64);
    MakeFramebuffer(64, 64, 1, {&color.view});
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    // A subpass with this bind point does no binning, so it needs no heap. Unlike a pass without
    // draws, whose tiling job is turned null at End, this one has a null job from Begin on, and
    // nothing is emitted for it.
    EXPECT_EQ(recorder.GetJitMem(), nullptr);
    EXPECT_TRUE(EmitsOf(pool.GetCurrentNormal()).empty());
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(areas[0], 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_NULL));
    ASSERT_EQ(End(false), EC_SUCCESS);
}

TEST_F(SubpassRecorderTest, ExternalDependenciesMeetInOneBarrier)
{
    RenderPassTest::Model& model = NewModel();
    RenderPassTest::SubpassRefs refs;
    refs.colors = {model.AddAttachment({RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE})};
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    // A transfer write, then a compute write, both read by the pass.
    const uint64_t transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const uint64_t compute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const uint64_t vertex = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    // The fields are the source subpass, the source and destination stages, and the two access
    // masks, which stay 0 here. They are pushed directly into the model and so must come before
    // MakePass.
    ASSERT_TRUE(model.subpasses[0].incomingDependencies.PushBack({Core::SUBPASS_EXTERNAL, transfer, vertex, 0, 0}));
    ASSERT_TRUE(model.subpasses[0].incomingDependencies.PushBack({Core::SUBPASS_EXTERNAL, compute, vertex, 0, 0}));
    MakePass(model);
    TestView color(RGBA8, 64, 64);
    MakeFramebuffer(64, 64, 1, {&color.view});
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    const std::vector<Core::SyncParam> syncs = Syncs();
    ASSERT_EQ(syncs.size(), 1u);
    // One barrier has to cover both writers, so its source mask is that of the two stages
    // together. The second argument of the conversion is false for the source side and true for
    // the destination side.
    EXPECT_EQ(syncs[0].srcMask, Core::SyncManager::VulkanStageMaskToSyncChannelMask(transfer | compute, false));
    EXPECT_EQ(syncs[0].dstMask, Core::SyncManager::VulkanStageMaskToSyncChannelMask(vertex, true));
    // Guards the check above: if both stages mapped to the same channels as transfer alone,
    // dropping the compute dependency would go unnoticed.
    EXPECT_NE(syncs[0].srcMask, Core::SyncManager::VulkanStageMaskToSyncChannelMask(transfer, false));
    ASSERT_EQ(End(false), EC_SUCCESS);
}

TEST_F(SubpassRecorderTest, RenderingJobIndicesRunAcrossThePass)
{
    RenderPassTest::Model& model = NewModel();
    RenderPassTest::SubpassRefs refs;
    refs.colors = {model.AddAttachment({RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE})};
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    MakePass(model);
    TestView color(RGBA8, 64, 64);
    MakeFramebuffer(64, 64, 2, {&color.view});
    ASSERT_EQ(Begin({{0, 0}, {64, 64}}, std::vector<VkClearValue>(1)), EC_SUCCESS);
    // Next replaces `areas`, so the first subpass's slices are copied now and the second's are
    // appended after it.
    std::vector<Core::CommandAreaRender*> all = areas;
    ASSERT_EQ(Next(false), EC_SUCCESS);
    all.insert(all.end(), areas.begin(), areas.end());
    ASSERT_EQ(End(false), EC_SUCCESS);
    ASSERT_EQ(all.size(), 4u);
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        // Two subpasses of two slices give the indices 10, 11, 12 and 13. The numbering goes on in
        // the second subpass instead of starting again at 10.
        EXPECT_EQ(AreaField<DescLayout::Jdh::JobIndex>(all[i], RJD_BYTE), 10u + i);
    }
}

// ---- suspended and resumed rendering --------------------------------------------------

// One colour target cleared over 64 x 64 in a dynamic rendering with the
// given flags, recorded into `target` with its own recorder.
ErrorCode BeginSuspendable(Core::RenderPassInstance& target, Core::CommandListPool& into,
                           Core::CommandMemAllocator& memory, Core::HostMemAllocator& host,
                           const Core::Device& device, Core::ImageView& view, uint32_t flags, uint32_t layers = 1)
{
    // Both structures start out zeroed, so whatever is not set below stays absent. The attachment
    // structure is used through a pointer and has to live until BeginRendering returns.
    Core::RenderingAttachmentInfo color{};
    color.imageView = &view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = CLEAR;
    color.storeOp = STORE;
    Core::SinglePassRenderingInfo info{};
    info.flags = flags;
    info.renderArea = {{0, 0}, {64, 64}};
    info.layerCount = layers;
    info.sampleCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    return target.BeginRendering(info, into, memory, host, device, nullptr);
}

// Always reports draws, because the tests of suspended rendering look at the heap entries, and a
// pass without draws records none.
ErrorCode EndSuspendable(Core::RenderPassInstance& target, Core::CommandListPool& into,
                         Core::CommandMemAllocator& memory, Core::HostMemAllocator& host)
{
    Core::RenderPassState state = {1, true, 0xFFFFFFFF, true, false, false};
    Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
    return target.End(state, into, memory, host, emit);
}

// The rendering jobs a pool emits on channel 0.
std::vector<uint64_t> RenderingEmits(Core::CommandListPool& from)
{
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < from.GetNumCommandList(); ++i) {
        for (const Emit& e : EmitsOf(NthList(from, i))) {
            if (e.channel == 0 && e.address != NULL_JOB) {
                out.push_back(e.address);
            }
        }
    }
    return out;
}

TEST_F(SubpassRecorderTest, SuspendAndResumeInOneBufferShareAreasAndRenderOnce)
{
    TestView color(RGBA8, 64, 64);
    ASSERT_EQ(BeginSuspendable(instance, pool, cmd, host, Device(), color.view, VK_RENDERING_SUSPENDING_BIT),
              EC_SUCCESS);
    // The list is copied for the later comparison, since the resuming part must come back with
    // this very area.
    const std::vector<Core::CommandAreaRender*> first(instance.GetImpl().GetRenderCommandAreas().Begin(),
                                                      instance.GetImpl().GetRenderCommandAreas().End());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(EndSuspendable(instance, pool, cmd, host), EC_SUCCESS);
    // The first part configures the descriptors and allocates the heap, but
    // renders nothing and keeps the heap.
    EXPECT_EQ(instance.GetRenderingHandle().area, first[0]);
    EXPECT_EQ(instance.GetRenderingHandle().count, 1u);
    EXPECT_TRUE(RenderingEmits(pool).empty());
    EXPECT_EQ(JitEntries(Core::JIT_MEM_ALLOC_BEFORE), 1u);
    EXPECT_EQ(JitEntries(Core::JIT_MEM_FREE_AFTER) + JitEntries(Core::JIT_MEM_FREE_AFTER_RESUMED), 0u);
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(first[0], RJD_BYTE),
              static_cast<uint64_t>(GPU_JDH_JOB_TYPE_RENDER));
    const uint64_t fbdPtr = AreaField<DescLayout::Tjd::FbdPtr>(first[0], 0);

    // The same instance is begun again, so it already holds the suspended part's handle and takes
    // over its areas at once. No patch by a queue is needed, unlike when the resuming part sits in
    // another buffer.
    ASSERT_EQ(BeginSuspendable(instance, pool, cmd, host, Device(), color.view, VK_RENDERING_RESUMING_BIT),
              EC_SUCCESS);
    ASSERT_EQ(instance.GetImpl().GetRenderCommandAreas().Size(), 1u);
    EXPECT_EQ(instance.GetImpl().GetRenderCommandAreas()[0], first[0]);
    ASSERT_EQ(EndSuspendable(instance, pool, cmd, host), EC_SUCCESS);
    // The last part renders the shared area once, releases the first
    // part's heap through a null entry, and leaves nothing to patch.
    EXPECT_EQ(RenderingEmits(pool), (std::vector<uint64_t>{reinterpret_cast<uint64_t>(first[0]) + RJD_BYTE}));
    EXPECT_EQ(JitEntries(Core::JIT_MEM_ALLOC_BEFORE), 1u);
    EXPECT_EQ(JitEntries(Core::JIT_MEM_FREE_AFTER), 0u);
    ASSERT_EQ(JitEntries(Core::JIT_MEM_FREE_AFTER_RESUMED), 1u);
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
            continue;
        }
        const Core::CommandList* list = (*it).GetImpl<Core::CommandList>();
        for (uint32_t j = 0; j < list->GetJitMemCount(); ++j) {
            if (list->GetJitMemInfo(j).requirement == Core::JIT_MEM_FREE_AFTER_RESUMED) {
                // The freeing entry names no record of its own; its requirement says that the heap
                // comes from the part being resumed. Asserting the count before the loop makes
                // sure this line is reached.
                EXPECT_EQ(list->GetJitMemInfo(j).mem, nullptr);
            }
        }
    }
    EXPECT_FALSE(instance.NeedPatchRenderingHandle());
    EXPECT_EQ(instance.GetResumeHandle().area, nullptr);
    EXPECT_FALSE(instance.HasRenderingHandle());
    // The resuming part did not configure the tiling job again.
    EXPECT_EQ(AreaField<DescLayout::Tjd::FbdPtr>(first[0], 0), fbdPtr);
}

// The patch a queue records for a buffer whose rendering resumes the one
// the buffer before it suspended.
class ResumedRenderingPatchTest : public SubpassRecorderTest {
protected:
    // Three parallel lists: position i in each of them describes the same copy.
    struct Dmas {
        std::vector<uint64_t> sources;
        std::vector<uint64_t> destinations;
        std::vector<uint64_t> sizes;
    };

    // The lists of `patch` as kinds, in order: 'S' a sync list, 'N' a
    // normal list; with every Emit of the normal lists.
    static std::string Kinds(Core::CommandListPool& patch)
    {
        std::string kinds;
        for (auto it = patch.Begin(); it != patch.End(); ++it) {
            // An unexpected list type becomes a question mark, so it shows up in the compared
            // string instead of being left out.
            kinds += (*it).GetType() == Core::CommandListBase::TYPE_SYNC     ? 'S'
                     : (*it).GetType() == Core::CommandListBase::TYPE_NORMAL ? 'N'
                                                                              : '?';
        }
        return kinds;
    }
    static std::vector<Core::SyncParam> SyncsOf(Core::CommandListPool& patch)
    {
        std::vector<Core::SyncParam> out;
        for (auto it = patch.Begin(); it != patch.End(); ++it) {
            if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
                out.push_back(*(*it).GetImpl<Core::SyncCommandList>()->GetSyncParam());
            }
        }
        return out;
    }
    // The DMA jobs among `emits`, each of one copy.
    static Dmas DmasOf(const std::vector<Emit>& emits)
    {
        Dmas out;
        for (const Emit& e : emits) {
            const uint8_t* job = reinterpret_cast<const uint8_t*>(e.address);
            // A DMA job has the null job type and is told apart by its command type. The address
            // is compared with NULL_JOB first so that the shared null job is never read as a
            // descriptor, and other jobs, such as the cache flush, drop out on their type.
            if (e.address == NULL_JOB ||
                DescLayout::Load<DescLayout::Jdh::JobType>(job) != static_cast<uint64_t>(GPU_JDH_JOB_TYPE_NULL) ||
                DescLayout::Load<DescLayout::Fcp::FcpCmdType>(job) != static_cast<uint64_t>(GPU_FCP_CMD_DMA)) {
                continue;
            }
            // The count is stored minus one, so 0 means a single copy. Prefetch is not suppressed
            // in these jobs, whereas the heap patch ahead of a tiling job does suppress it.
            EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::Dma::NumDma>(job), 0u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobBarrier>(job), 1u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::SuppressPrefetch>(job), 0u);
            const uint8_t* c =
                reinterpret_cast<const uint8_t*>(DescLayout::Load<DescLayout::Fcp::Dma::DmaCmdAddr>(job) << 4);
            out.sources.push_back(DescLayout::Load<DescLayout::DmaCmd::DmaSrcAddr>(c));
            out.destinations.push_back(DescLayout::Load<DescLayout::DmaCmd::DmaDstAddr>(c));
            out.sizes.push_back(DescLayout::Load<DescLayout::DmaCmd::DmaSize>(c) + 1);
        }
        return out;
    }
    // Raw command memory aligned to 128 bytes. No descriptor is written into it, which is enough
    // for tests that compare only the addresses and sizes of the copies.
    Core::CommandAreaRender* Areas(uint64_t bytes)
    {
        const uint64_t address = cmd.AllocSameVa(bytes, 128, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        EXPECT_NE(address, 0u);
        return reinterpret_cast<Core::CommandAreaRender*>(address);
    }
};

TEST_F(ResumedRenderingPatchTest, ResumingInTheNextBufferIsPatchedInFiveParts)
{
    TestView color(RGBA8, 64, 64);
    // The buffer that suspends.
    ASSERT_EQ(BeginSuspendable(instance, pool, cmd, host, Device(), color.view, VK_RENDERING_SUSPENDING_BIT),
              EC_SUCCESS);
    ASSERT_EQ(EndSuspendable(instance, pool, cmd, host), EC_SUCCESS);
    // The handle is copied by value, as a queue would carry it from one submitted buffer to the
    // next.
    const Core::RenderingHandle suspended = instance.GetRenderingHandle();
    ASSERT_NE(suspended.area, nullptr);
    EXPECT_FALSE(instance.NeedPatchRenderingHandle());

    // The buffer that resumes: areas of its own, kept for the patch.
    Core::CommandListPool resumingPool{host, NULL_JOB, nullptr};
    resumingPool.SetCommandMemAllocator(&cmd);
    Core::RenderPassInstance resuming{host};
    Core::SubpassRecorder resumingRecorder;
    ASSERT_EQ(resuming.Init(), EC_SUCCESS);
    resumingRecorder.Serve(resuming.GetImpl());
    ASSERT_EQ(BeginSuspendable(resuming, resumingPool, cmd, host, Device(), color.view, VK_RENDERING_RESUMING_BIT),
              EC_SUCCESS);
    ASSERT_EQ(EndSuspendable(resuming, resumingPool, cmd, host), EC_SUCCESS);
    // The resuming buffer was recorded without knowing what it resumes. Its rendering job is
    // complete, but the first bytes of its area have to be replaced by those of the suspended
    // area, and the handle kept here says where.
    ASSERT_TRUE(resuming.NeedPatchRenderingHandle());
    const Core::RenderingHandle own = resuming.GetResumeHandle();
    EXPECT_NE(own.area, suspended.area);
    EXPECT_EQ(own.count, 1u);
    EXPECT_FALSE(resuming.HasRenderingHandle());
    // Its rendering job is emitted from its own area.
    EXPECT_EQ(RenderingEmits(resumingPool), (std::vector<uint64_t>{reinterpret_cast<uint64_t>(own.area) + RJD_BYTE}));

    // An empty handle patches nothing.
    Core::CommandListPool patch{host, NULL_JOB, nullptr};
    patch.SetCommandMemAllocator(&cmd);
    // An empty handle is accepted and records nothing, so the same pool can be used for the real
    // patch afterwards.
    EXPECT_EQ(resuming.PatchRenderingHandle(patch, cmd, Core::RenderingHandle{}), EC_SUCCESS);
    EXPECT_EQ(patch.GetNumCommandList(), 0u);

    ASSERT_EQ(resuming.PatchRenderingHandle(patch, cmd, suspended), EC_SUCCESS);
    // The last list is closed first, so that its chain is ended and can be compared below.
    patch.EndCommandList(true);
    ASSERT_FALSE(patch.HasError());
    // Sync, the copies and the flush on the binning channel, sync, barrier.
    EXPECT_EQ(Kinds(patch), "SNSS");
    const std::vector<Core::SyncParam> syncs = SyncsOf(patch);
    ASSERT_EQ(syncs.size(), 3u);
    const uint32_t vertexSrc =
        Core::SyncManager::VulkanStageMaskToSyncChannelMask(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, false);
    const uint32_t vertexDst =
        Core::SyncManager::VulkanStageMaskToSyncChannelMask(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, true);
    // The copies stand between two equal syncs on the vertex stage, so they start after earlier
    // vertex work and later vertex work starts after them. The last sync goes from bit 0, binning,
    // to 31, which sets bits 0 to 4.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(syncs[i].srcMask, vertexSrc);
        EXPECT_EQ(syncs[i].dstMask, vertexDst);
        EXPECT_EQ(syncs[i].msync, nullptr);
        EXPECT_EQ(syncs[i].flags, 0u);
        EXPECT_EQ(syncs[i].callback, nullptr);
    }
    EXPECT_EQ(syncs[2].srcMask, 1u);
    EXPECT_EQ(syncs[2].dstMask, 31u);

    const std::vector<Emit> emits = EmitsOf(NthList(patch, 1));
    ASSERT_GE(emits.size(), 2u);
    for (const Emit& e : emits) {
        EXPECT_EQ(e.channel, 1);
    }
    const Dmas dmas = DmasOf(emits);
    EXPECT_EQ(dmas.sources, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(suspended.area)}));
    EXPECT_EQ(dmas.destinations, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(own.area)}));
    // Only the first 128 bytes of the area move, starting with the tiling job at byte 0. The
    // frame-buffer descriptor and the rendering job of the resuming area stay its own.
    EXPECT_EQ(dmas.sizes, (std::vector<uint64_t>{128}));
    // The flush job follows the copy and ends the chain.
    const std::vector<uint32_t> words = AllWords(NthList(patch, 1));
    const uint64_t flushJob = emits[1].address;
    // EmitsOf does not report whether an Emit ends its chain, so the words are searched again for
    // that one form with the flush job's address.
    const auto ending = Core::CQ::EmitWords(1, flushJob, true);
    bool endsChain = false;
    for (size_t i = 0; i + 3 <= words.size(); ++i) {
        endsChain = endsChain || (words[i] == ending[0] && words[i + 1] == ending[1] && words[i + 2] == ending[2]);
    }
    EXPECT_TRUE(endsChain);
    const uint8_t* flush = reinterpret_cast<const uint8_t*>(flushJob);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(flush), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_CACHE_FLUSH));
    EXPECT_EQ(DescLayout::Load<DescLayout::Cfd::Flags>(flush), 0x673u);
    // TearDown resets just the fixture's instance, so this one is reset here, while its pool is
    // still alive.
    resuming.Reset(host);
}

TEST_F(ResumedRenderingPatchTest, TheCopiesFollowTheResumingSlicesAndMoreThanWereSuspendedFail)
{
    struct Case {
        const char* name;
        // The copies follow the resuming side: three suspended slices and two resuming ones make
        // two copies, and the third source is left alone.
        uint32_t sourceCount;
        uint32_t destinationCount;
        uint32_t copies;
    } cases[] = {
        {"resuming part has fewer slices", 3, 2, 2},
        {"equal", 2, 2, 2},
    };
    Core::CommandAreaRender* source = Areas(512 * 3);
    Core::CommandAreaRender* destination = Areas(256 * 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::CommandListPool patch{host, NULL_JOB, nullptr};
        patch.SetCommandMemAllocator(&cmd);
        // A handle is given as area, stride and slice count. The two strides differ on purpose, so
        // using one side's stride for both would show: copy 1 must go from source + 512 to
        // destination + 256.
        ASSERT_EQ(Core::SubpassRecorder::PatchRenderingHandleInternal(
                      patch, cmd, {source, 512, c.sourceCount}, {destination, 256, c.destinationCount}),
                  EC_SUCCESS);
        patch.EndCommandList(true);
        const Dmas dmas = DmasOf(EmitsOf(NthList(patch, 1)));
        std::vector<uint64_t> sources;
        std::vector<uint64_t> destinations;
        for (uint32_t i = 0; i < c.copies; ++i) {
            sources.push_back(reinterpret_cast<uint64_t>(source) + 512 * i);
            destinations.push_back(reinterpret_cast<uint64_t>(destination) + 256 * i);
        }
        EXPECT_EQ(dmas.sources, sources);
        EXPECT_EQ(dmas.destinations, destinations);
        EXPECT_EQ(dmas.sizes, std::vector<uint64_t>(c.copies, 128));
    }
    // More resuming slices than suspended ones: nothing to copy them from,
    // so the patch is refused before anything is recorded.
    {
        LogLines log;
        Core::CommandListPool refused{host, NULL_JOB, nullptr};
        refused.SetCommandMemAllocator(&cmd);
        EXPECT_EQ(Core::SubpassRecorder::PatchRenderingHandleInternal(refused, cmd, {source, 512, 1},
                                                                      {destination, 256, 3}),
                  EC_OUT_OF_HOST_MEMORY);
        // The counts are compared before the first sync is recorded, so the refused pool stays
        // empty instead of holding half a patch.
        EXPECT_EQ(refused.GetNumCommandList(), 0u);
        EXPECT_EQ(log.Count("ERROR", "A resumed rendering has 3 slices, more than the 1 it resumes."), 1);
    }
    // Without areas on either side there is nothing to patch.
    Core::CommandListPool patch{host, NULL_JOB, nullptr};
    patch.SetCommandMemAllocator(&cmd);
    // One side without an area is a success and not an error. Both directions are tried, as either
    // handle may be the empty one.
    EXPECT_EQ(Core::SubpassRecorder::PatchRenderingHandleInternal(patch, cmd, {source, 512, 1}, {}), EC_SUCCESS);
    EXPECT_EQ(Core::SubpassRecorder::PatchRenderingHandleInternal(patch, cmd, {}, {destination, 256, 1}), EC_SUCCESS);
    EXPECT_EQ(patch.GetNumCommandList(), 0u);
}

}  // namespace
