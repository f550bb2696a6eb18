// The render-pass instance as a command buffer drives it, over a real
// command-list pool and command memory on the emulated device: the checks
// of a begin (render area, frame-buffer size, attachments), the slots of a
// dynamic rendering, the state a subpass end takes over and the lifecycle.
// The sequencing of begin, next and end is also run over a scripted
// internal part whose subpass steps can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/renderpass/render_pass_instance_common.h"
#include "umd/vulkan/renderpass/yuv_output.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

// An internal part whose subpass steps report what a test chooses.
class ScriptedInstanceInternal : public RenderPassInstanceCommon<ScriptedInstanceInternal> {
public:
    using Common = RenderPassInstanceCommon<ScriptedInstanceInternal>;
    // Needs nothing beyond the allocator that the common part takes. The script below starts with
    // plain success, so a test sets just the step it wants to fail.
    explicit ScriptedInstanceInternal(HostMemAllocator& allocator) : Common(allocator) {}

    ErrorCode InitImpl() { return EC_SUCCESS; }
    // The count lets a test tell a subpass that was begun from one that was skipped. After a
    // failed Next it must still be 1, from the Begin alone.
    ErrorCode BeginSubpass(CommandListPool&, CommandMemAllocator&, HostMemAllocator&)
    {
        ++begins;
        return beginResult;
    }
    // Counted before the scripted result is returned, so a failing end is counted like a good one.
    ErrorCode EndSubpass(CommandListPool&, CommandMemAllocator&, HostMemAllocator&, EmitCallbackInfo&)
    {
        ++ends;
        return endResult;
    }
    // Has no result to script. The count shows that the suffix work ran even though EndSubpass had
    // just reported an error.
    void EndSubpassSuffix(CommandListPool&, CommandMemAllocator&, HostMemAllocator&) { ++suffixes; }
    // Clears the inherited active flag itself, because this override stands in for the part that
    // would otherwise do it.
    ErrorCode Retreat(CommandListPool&, CommandMemAllocator&, HostMemAllocator&, EmitCallback, const void*)
    {
        m_active = false;
        return EC_SUCCESS;
    }
    // A failure here is what Begin and BeginRendering return to their caller, and it stops them
    // before BeginSubpass.
    ErrorCode ReplaceIrregularImageViews(CommandListPool&, CommandMemAllocator&, HostMemAllocator&)
    {
        return replaceResult;
    }
    // Unlike the replacing step, a failure here is logged by End and does not become its result.
    ErrorCode RecoverIrregularImageViews(CommandListPool&, CommandMemAllocator&, HostMemAllocator&)
    {
        return recoverResult;
    }
    void DestroyFakeImageViews(HostMemAllocator&) {}
    void Cleanup(HostMemAllocator&) {}
    // The declaration hides the base's function of the same name, so the call has to be qualified
    // with Common. Written without it, the function would call itself without end.
    void UnpackRenderPassStateImpl(const RenderPassState& state) { Common::UnpackRenderPassStateImpl(state); }

    // Start from 0 in each test, since gtest builds a new fixture object, and with it a new
    // scripted instance, per test.
    int begins = 0;
    int ends = 0;
    int suffixes = 0;
    // A result stays in force until the test changes it, so one failure set before a Begin also
    // applies to a BeginRendering that follows.
    ErrorCode beginResult = EC_SUCCESS;
    ErrorCode endResult = EC_SUCCESS;
    ErrorCode replaceResult = EC_SUCCESS;
    ErrorCode recoverResult = EC_SUCCESS;
};

// Instantiates the common part's members for the scripted type in this translation unit. It stands
// after the class because those members call the scripted steps, which need the complete type.
template class RenderPassInstanceCommon<ScriptedInstanceInternal>;

}  // namespace Core

namespace {

using RenderPassTest::CLEAR;
using RenderPassTest::DONT_LOAD;
using RenderPassTest::DONT_STORE;
using RenderPassTest::LOAD;
using RenderPassTest::LogLines;
using RenderPassTest::RGBA8;
using RenderPassTest::STORE;
using RenderPassTest::UNUSED;

// Serves two checks: the subpass index of an instance with no pass running, and the resolve
// reference of a colour attachment that has no resolve view.
constexpr uint32_t NONE = 0xFFFFFFFF;

// The mask and the readback flag are the two values the tests vary. The other flags are fixed to
// true, so a test can also see that they reach the internal part through Next.
Core::RenderPassState StateOf(uint32_t mask, bool readback)
{
    return {1, true, mask, readback, true, true};
}

// Copies into a standard vector, which gtest can compare with an expected list in one check and
// print element by element on failure.
std::vector<uint32_t> Std(const Utils::Vector<uint32_t>& v)
{
    return std::vector<uint32_t>(v.Begin(), v.End());
}

// Drives a real instance with the pool, command memory and host allocator of PoolFixture. The
// helpers build the objects a begin points at; those objects are locals of the test and have to
// live at least until the pass has ended or been abandoned.
class RenderPassInstanceTest : public PoolFixture {
protected:
    // The base fixture comes first because Init belongs on top of a working pool and allocator. A
    // failed ASSERT here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override
    {
        PoolFixture::SetUp();
        ASSERT_EQ(instance.Init(), EC_SUCCESS);
    }
    // Reverse order of SetUp: the instance is reset while the base fixture is still up. The reset
    // can call into an attached subpass-work table, so a test that attaches one must keep it alive
    // until now or detach it.
    void TearDown() override
    {
        instance.Reset(host);
        PoolFixture::TearDown();
    }

    // Only the device's address is kept by what these tests begin.
    const Core::Device& Device() const { return *reinterpret_cast<const Core::Device*>(m_deviceStandIn); }

    // Moves the attachments and subpasses out of the model, so a model makes one render pass. It
    // must still outlive that pass's set-up, as its allocator is used too, which is why the tests
    // declare the model first.
    std::unique_ptr<Core::RenderPass> MakeRenderPass(RenderPassTest::Model& model)
    {
        auto renderPass =
            std::make_unique<Core::RenderPass>(model.allocator, std::move(model.attachments), std::move(model.subpasses));
        // EXPECT rather than ASSERT, because a function that returns a value cannot contain
        // gtest's fatal checks.
        EXPECT_EQ(renderPass->Init(model.allocator, false), EC_SUCCESS);
        return renderPass;
    }

    // One colour attachment in `subpasses` subpasses.
    std::unique_ptr<Core::RenderPass> ColorPass(RenderPassTest::Model& model, uint32_t subpasses = 1,
                                                RenderPassTest::Attachment attachment = {})
    {
        // The subpasses below refer to attachment 0, so the model must come in without attachments
        // of its own.
        model.AddAttachment(attachment);
        for (uint32_t i = 0; i < subpasses; ++i) {
            EXPECT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);
        }
        return MakeRenderPass(model);
    }

    // Stores the view pointers, not copies, so the views must outlive the framebuffer's use. An
    // empty list gives a framebuffer without views, whose begin then has to supply them in its
    // chain.
    std::unique_ptr<Core::Framebuffer> MakeFramebuffer(uint32_t width, uint32_t height,
                                                       const std::vector<Core::ImageView*>& views)
    {
        Core::Framebuffer::ImageViewVector list(host);
        for (Core::ImageView* view : views) {
            EXPECT_TRUE(list.PushBack(view));
        }
        return std::make_unique<Core::Framebuffer>(Device(), width, height, 1, std::move(list));
    }

    // The handles are simply the objects' addresses; the const_cast is needed because a Vulkan
    // handle has no const form. Clear values are left at count 0 and null, and a test that wants
    // them fills them in afterwards. The structure chained through next is referenced, so it must
    // live until the begin.
    static VkRenderPassBeginInfo BeginInfo(const Core::RenderPass& renderPass, const Core::Framebuffer& framebuffer,
                                           VkRect2D area, const void* next = nullptr)
    {
        VkRenderPassBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        info.pNext = next;
        info.renderPass = reinterpret_cast<VkRenderPass>(const_cast<Core::RenderPass*>(&renderPass));
        info.framebuffer = reinterpret_cast<VkFramebuffer>(const_cast<Core::Framebuffer*>(&framebuffer));
        info.renderArea = area;
        return info;
    }

    ErrorCode Begin(const VkRenderPassBeginInfo& info) { return instance.Begin(&info, pool, cmd, host); }
    // The last argument is the handle of a suspended rendering; these tests have none. The
    // sequencing tests call their scripted part directly when they want to pass one.
    ErrorCode BeginRendering(const Core::SinglePassRenderingInfo& info)
    {
        return instance.BeginRendering(info, pool, cmd, host, Device(), nullptr);
    }
    // By default the state asks for everything to be written back and read back, for tests that do
    // not look at the state. The emit callbacks are all null.
    ErrorCode Next(const Core::RenderPassState& state = StateOf(0xFFFFFFFF, true))
    {
        Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
        return instance.Next(state, pool, cmd, host, emit);
    }
    ErrorCode End(const Core::RenderPassState& state = StateOf(0xFFFFFFFF, true))
    {
        Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
        return instance.End(state, pool, cmd, host, emit);
    }
    Core::RenderPassInstanceInternal& Impl() { return instance.GetImpl(); }

    // Everything not set stays zero: no flags, no view mask, no depth or stencil attachment and
    // nothing chained. The colour array is referenced rather than copied, so it has to outlive the
    // call that begins the rendering.
    static Core::SinglePassRenderingInfo Rendering(VkRect2D area, uint32_t count = 0,
                                                   const Core::RenderingAttachmentInfo* colors = nullptr)
    {
        Core::SinglePassRenderingInfo info{};
        info.renderArea = area;
        info.layerCount = 1;
        info.sampleCount = 1;
        info.colorAttachmentCount = count;
        info.pColorAttachments = colors;
        return info;
    }

    // The resolve mode follows from whether a resolve view is given. The two layouts differ on
    // purpose of telling them apart: a slot showing GENERAL must have taken the resolve layout,
    // not the image's own.
    static Core::RenderingAttachmentInfo Attachment(Core::ImageView* view, Core::ImageView* resolve = nullptr)
    {
        Core::RenderingAttachmentInfo a{};
        a.imageView = view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        a.resolveMode = resolve != nullptr ? VK_RESOLVE_MODE_AVERAGE_BIT : 0;
        a.resolveImageView = resolve;
        a.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
        a.loadOp = CLEAR;
        a.storeOp = STORE;
        return a;
    }

    // The second corner is exclusive: offset (10, 20) with extent 30 x 40 gives 10, 20, 40, 60. A
    // failure is reported at these lines and not at the caller's, so loops add a SCOPED_TRACE to
    // name the case.
    static void ExpectBox(const Core::Range2D& box, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
    {
        EXPECT_EQ(box.x0, x0);
        EXPECT_EQ(box.y0, y0);
        EXPECT_EQ(box.x1, x1);
        EXPECT_EQ(box.y1, y1);
    }

    // Plain zeroed storage whose address passes for a device. No Device object lives in it, so it
    // suits calls that keep the address and do not look behind it.
    alignas(16) unsigned char m_deviceStandIn[64] = {};
    // Belongs to the fixture, so it outlives the locals of a test body and is reset in TearDown
    // after they are gone.
    Core::RenderPassInstance instance{host};
};

// A negative offset refuses the begin, whereas an offset at or past the framebuffer's edge only
// empties the area and logs a warning. The extent is limited to 8192 and not to the framebuffer:
// on 200 x 100, an extent of 10000 still gives a box of 8192.
TEST_F(RenderPassInstanceTest, RenderAreaOfARenderPass)
{
    struct Case {
        const char* name;
        VkRect2D area;
        ErrorCode result;
        const char* level;    // of the line logged, or null
        const char* message;
        Core::Range2D box;
    };
    // The framebuffer below is 200 x 100, so x = 200 is the first offset outside it and y = 150
    // lies well past its height. In the last case the corner is 10 + 30 = 40 and 20 + 40 = 60.
    const Case cases[] = {
        {"negative x", {{-1, 0}, {100, 100}}, EC_OUT_OF_HOST_MEMORY, "ERROR", "Invalid renderarea in renderpass.", {}},
        {"negative y", {{0, -5}, {10, 10}}, EC_OUT_OF_HOST_MEMORY, "ERROR", "Invalid renderarea in renderpass.", {}},
        {"x at the framebuffer's width",
         {{200, 0}, {50, 50}},
         EC_SUCCESS,
         "WARNING",
         "Wrong offset and all parameters of renderarea are set to 0.",
         {0, 0, 0, 0}},
        {"y past the framebuffer's height",
         {{0, 150}, {50, 50}},
         EC_SUCCESS,
         "WARNING",
         "Wrong offset and all parameters of renderarea are set to 0.",
         {0, 0, 0, 0}},
        {"extent limited to 8192", {{0, 0}, {10000, 10000}}, EC_SUCCESS, nullptr, nullptr, {0, 0, 8192, 8192}},
        {"inside", {{10, 20}, {30, 40}}, EC_SUCCESS, nullptr, nullptr, {10, 20, 40, 60}},
    };
    RenderPassTest::Model model;
    auto renderPass = ColorPass(model);
    Core::ImageView view(RGBA8, 1, 200, 100);
    auto framebuffer = MakeFramebuffer(200, 100, {&view});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case. Two cases in a row expect the same warning exactly once, which
        // would fail if lines carried over.
        LogLines log;
        EXPECT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, c.area)), c.result);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.level, c.message), 1) << log.Text();
        }
        if (c.result != EC_SUCCESS) {
            // A refused begin leaves the instance idle.
            EXPECT_TRUE(instance.HasEndRenderpass());
            EXPECT_EQ(instance.GetSubpassIndex(), NONE);
        } else {
            // The pass proceeds, empty area or not.
            EXPECT_FALSE(instance.HasEndRenderpass());
            EXPECT_EQ(instance.GetSubpassIndex(), 0u);
            ExpectBox(instance.GetBoundBox(), c.box.x0, c.box.y0, c.box.x1, c.box.y1);
            EXPECT_EQ(End(), EC_SUCCESS);
        }
        // Runs after refused begins as well as ended passes, so no case depends on how the one
        // before it finished.
        instance.Reset(host);
    }
}

// The chained device areas replace the area of the begin info, and the first one counts: (1, 2)
// with 3 x 4 ends at (4, 6). The second would have given 5, 6, 12, 14, and the begin's own area 0,
// 0, 200, 100.
TEST_F(RenderPassInstanceTest, ADeviceGroupBeginRendersItsFirstDeviceArea)
{
    RenderPassTest::Model model;
    auto renderPass = ColorPass(model);
    Core::ImageView view(RGBA8, 1, 200, 100);
    auto framebuffer = MakeFramebuffer(200, 100, {&view});
    const VkRect2D areas[] = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
    VkDeviceGroupRenderPassBeginInfo group{};
    group.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO;
    group.deviceRenderAreaCount = 2;
    group.pDeviceRenderAreas = areas;
    ASSERT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {200, 100}}, &group)), EC_SUCCESS);
    ExpectBox(instance.GetBoundBox(), 1, 2, 4, 6);
    EXPECT_EQ(End(), EC_SUCCESS);
}

// With no framebuffer to compare against, the offset is checked against the fixed limit of 8192
// alone.
TEST_F(RenderPassInstanceTest, RenderAreaOfADynamicRendering)
{
    struct Case {
        const char* name;
        VkRect2D area;
        ErrorCode result;
        const char* level;
        const char* message;
        Core::Range2D box;
    };
    // Offset 8192 is the first one that empties the area. The limit applies to the far corner, not
    // to the extent: from x = 100 an extent of 10000 stops at 8192, and from row 8191 a single row
    // remains.
    const Case cases[] = {
        {"negative x", {{-1, 0}, {10, 10}}, EC_OUT_OF_HOST_MEMORY, "ERROR", "Invalid renderarea in rendering.", {}},
        {"offset past 8191",
         {{8192, 0}, {10, 10}},
         EC_SUCCESS,
         "WARNING",
         "Wrong offset and all parameters of renderarea are set to 0.",
         {0, 0, 0, 0}},
        {"extent limited from the offset", {{100, 0}, {10000, 10000}}, EC_SUCCESS, nullptr, nullptr, {100, 0, 8192, 8192}},
        {"one row left", {{0, 8191}, {10, 10}}, EC_SUCCESS, nullptr, nullptr, {0, 8191, 10, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        EXPECT_EQ(BeginRendering(Rendering(c.area)), c.result);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.level, c.message), 1) << log.Text();
        }
        if (c.result == EC_SUCCESS) {
            ExpectBox(instance.GetBoundBox(), c.box.x0, c.box.y0, c.box.x1, c.box.y1);
            EXPECT_EQ(End(), EC_SUCCESS);
        } else {
            EXPECT_TRUE(instance.HasEndRenderpass());
        }
        instance.Reset(host);
    }
}

// The frame buffer of a dynamic rendering ends where its own area ends; an
// area reaching past the 32-bit range gives the largest frame buffer, never
// a wrapped one smaller than the area rendered.
TEST_F(RenderPassInstanceTest, DynamicFrameBufferEndsWithTheArea)
{
    struct Case {
        const char* name;
        VkRect2D area;
        uint32_t width;
        uint32_t height;
        Core::Range2D box;
    };
    // The first case ends at 10 + 100 = 110 and 20 + 50 = 70. In the second, 5 + 0xFFFFFFFF would
    // wrap to 4 and 5 + 0xFFFFFFFC to 1, so the sums have to stop at 0xFFFFFFFF. The bound box is
    // limited to 8192 independently of that.
    const Case cases[] = {
        {"offset plus extent", {{10, 20}, {100, 50}}, 110, 70, {10, 20, 110, 70}},
        {"past the 32-bit range", {{5, 5}, {0xFFFFFFFF, 0xFFFFFFFC}}, 0xFFFFFFFF, 0xFFFFFFFF, {5, 5, 8192, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(BeginRendering(Rendering(c.area)), EC_SUCCESS);
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferWidth(), c.width);
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferHeight(), c.height);
        ExpectBox(instance.GetBoundBox(), c.box.x0, c.box.y0, c.box.x1, c.box.y1);
        EXPECT_EQ(End(), EC_SUCCESS);
        instance.Reset(host);
    }
}

// The framebuffer is 1024 x 768 and its view 512 x 512. If the attachment is loaded or stored, the
// smaller of the two sizes wins in each direction; if its contents are neither read nor kept, the
// view does not restrict the size.
TEST_F(RenderPassInstanceTest, FrameBufferSizeIsBoundedByTheViewsWhoseContentsAreUsed)
{
    struct Case {
        const char* name;
        RenderPassTest::Attachment attachment;
        bool depthStencil;
        uint32_t width;
        uint32_t height;
    };
    // The operations are listed as load, store, stencil load, stencil store. Stencil operations
    // count only where the format has stencil: they shrink the size for D24S8 but are ignored for
    // RGBA8 and D16, although those cases ask for both a stencil load and store.
    const Case cases[] = {
        {"colour loaded", {RGBA8, 1, LOAD, DONT_STORE, DONT_LOAD, DONT_STORE}, false, 512, 512},
        {"colour stored", {RGBA8, 1, CLEAR, STORE, DONT_LOAD, DONT_STORE}, false, 512, 512},
        {"colour cleared and discarded", {RGBA8, 1, CLEAR, DONT_STORE, LOAD, STORE}, false, 1024, 768},
        {"stencil of D24S8 loaded",
         {RenderPassTest::D24S8, 1, CLEAR, DONT_STORE, LOAD, DONT_STORE},
         true,
         512,
         512},
        {"D16 has no stencil to load", {RenderPassTest::D16, 1, CLEAR, DONT_STORE, LOAD, STORE}, true, 1024, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model per case, since making the render pass empties it.
        RenderPassTest::Model model;
        model.AddAttachment(c.attachment);
        RenderPassTest::SubpassRefs refs;
        if (c.depthStencil) {
            refs.depthStencil = 0;
        } else {
            refs.colors = {0};
        }
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        auto renderPass = MakeRenderPass(model);
        Core::ImageView view(c.attachment.format, 1, 512, 512);
        auto framebuffer = MakeFramebuffer(1024, 768, {&view});
        // Covers the whole framebuffer, beyond the view, so the recorded size cannot have come
        // from a small render area.
        ASSERT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {1024, 768}})), EC_SUCCESS);
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferWidth(), c.width);
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferHeight(), c.height);
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferNumLayers(), 1u);
        // Ending the pass is enough for the next case to begin on the same instance without a
        // reset. It also has to happen before this case's view, framebuffer and render pass go out
        // of scope.
        EXPECT_EQ(End(), EC_SUCCESS);
    }
}

TEST_F(RenderPassInstanceTest, AnImagelessFramebufferTakesTheViewsOfTheBegin)
{
    RenderPassTest::Model model;
    auto renderPass = ColorPass(model);
    // No views of its own, while the render pass has one attachment.
    auto framebuffer = MakeFramebuffer(64, 64, {});
    {
        LogLines log;
        // Nothing is chained, so there are 0 views for 1 attachment and the begin is refused.
        EXPECT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}})), EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(log.Count("ERROR", "The size of imageviews is smaller than the size of attahcments."), 1);
        EXPECT_TRUE(instance.HasEndRenderpass());
    }
    instance.Reset(host);
    Core::ImageView view(RGBA8, 1, 64, 64);
    // A view of none among the views of the begin is refused, not kept for
    // the subpasses to render through.
    const VkImageView withNone[2] = {reinterpret_cast<VkImageView>(&view), VK_NULL_HANDLE};
    VkRenderPassAttachmentBeginInfo attachments{};
    attachments.sType = VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO;
    attachments.attachmentCount = 2;
    attachments.pAttachments = withNone;
    {
        LogLines log;
        EXPECT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}}, &attachments)),
                  EC_OUT_OF_HOST_MEMORY);
        // The number in the message is the index in the chained list. The render pass has a single
        // attachment, so the check covers surplus views as well and not just those the attachments
        // need.
        EXPECT_EQ(log.Count("ERROR", "Imageview(1) of the attachment begin info is nullptr in renderpass."), 1)
            << log.Text();
        EXPECT_TRUE(instance.HasEndRenderpass());
    }
    instance.Reset(host);
    // The chained structure is reused with one valid view, which matches the attachment count
    // exactly.
    const VkImageView handle = reinterpret_cast<VkImageView>(&view);
    attachments.attachmentCount = 1;
    attachments.pAttachments = &handle;
    ASSERT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}}, &attachments)), EC_SUCCESS);
    ASSERT_EQ(instance.GetImageViews().Size(), 1u);
    // The handle comes back as the very object it was made from.
    EXPECT_EQ(instance.GetImageViews()[0], &view);
    EXPECT_EQ(End(), EC_SUCCESS);
}

// The same render pass runs twice, first without and then with clear values, and is given the same
// state at Next. Only the presence of the clear values can therefore explain the different
// write-back mask and readback flag.
TEST_F(RenderPassInstanceTest, ClearValuesMakeEveryAttachmentWrittenBackAndReadBack)
{
    RenderPassTest::Model model;
    // Two subpasses, so that Next has one to move to before End.
    auto renderPass = ColorPass(model, 2);
    Core::ImageView view(RGBA8, 1, 64, 64);
    auto framebuffer = MakeFramebuffer(64, 64, {&view});

    // Without clear values the command buffer's state decides.
    ASSERT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}})), EC_SUCCESS);
    EXPECT_TRUE(instance.GetClearValues().Empty());
    ASSERT_EQ(Next(StateOf(0x5, false)), EC_SUCCESS);
    EXPECT_EQ(instance.GetSubpassIndex(), 1u);
    EXPECT_EQ(Impl().GetWriteBackMask(), 0x5u);
    EXPECT_FALSE(Impl().GetDepthStencilReadback());
    EXPECT_TRUE(Impl().GetHasBinningJobs());
    EXPECT_TRUE(Impl().GetKeepHeapSize());
    EXPECT_TRUE(Impl().GetForceVulkan());
    // End unpacks its own state too, so the mask goes from 0x5 to 0x3. It stays readable after the
    // pass has ended.
    ASSERT_EQ(End(StateOf(0x3, false)), EC_SUCCESS);
    EXPECT_EQ(Impl().GetWriteBackMask(), 0x3u);

    VkClearValue clears[2] = {};
    clears[0].color.uint32[0] = 0x11223344;
    clears[1].depthStencil = {0.5f, 7};
    VkRenderPassBeginInfo info = BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}});
    // Two values for one attachment: the list is kept at the length the application gave, not cut
    // to the attachment count.
    info.clearValueCount = 2;
    info.pClearValues = clears;
    ASSERT_EQ(Begin(info), EC_SUCCESS);
    ASSERT_EQ(instance.GetClearValues().Size(), 2u);
    // Compared as bytes because VkClearValue is a union, which has no comparison of its own.
    EXPECT_EQ(std::memcmp(&instance.GetClearValues()[0], &clears[0], sizeof(VkClearValue)), 0);
    EXPECT_EQ(std::memcmp(&instance.GetClearValues()[1], &clears[1], sizeof(VkClearValue)), 0);
    ASSERT_EQ(Next(StateOf(0x5, false)), EC_SUCCESS);
    // The state said 0x5 and no readback, yet every bit is set and readback is on, because this
    // pass holds clear values.
    EXPECT_EQ(Impl().GetWriteBackMask(), 0xFFFFFFFFu);
    EXPECT_TRUE(Impl().GetDepthStencilReadback());
    EXPECT_EQ(End(StateOf(0x5, false)), EC_SUCCESS);
}

// Both ways out of a pass are tried in turn on the same instance. Whatever was left behind, such
// as views, clear values or damage rectangles, would show in the two passes begun afterwards.
TEST_F(RenderPassInstanceTest, AnEndedOrAbandonedPassLeavesNothingForTheNext)
{
    RenderPassTest::Model model;
    auto renderPass = ColorPass(model, 2);
    Core::ImageView view(RGBA8, 1, 100, 100);
    auto framebuffer = MakeFramebuffer(100, 100, {&view});
    // Smaller than the render area of 100 x 100, so the bound box tells which was used: the damage
    // gives 10, 10, 30, 30.
    const VkRect2D damage[] = {{{10, 10}, {20, 20}}};
    VkRenderPassDamageRegionBeginInfo region{};
    region.sType = VK_STRUCTURE_TYPE_RENDER_PASS_DAMAGE_REGION_BEGIN_INFO;
    region.regionCount = 1;
    region.pRegions = damage;
    VkClearValue clear = {};
    for (bool retreat : {false, true}) {
        SCOPED_TRACE(retreat ? "retreat" : "end");
        VkRenderPassBeginInfo info = BeginInfo(*renderPass, *framebuffer, {{0, 0}, {100, 100}}, &region);
        info.clearValueCount = 1;
        info.pClearValues = &clear;
        ASSERT_EQ(Begin(info), EC_SUCCESS);
        ExpectBox(instance.GetBoundBox(), 10, 10, 30, 30);
        EXPECT_EQ(Impl().GetDamageRects().Size(), 1u);
        EXPECT_EQ(instance.GetNumSubpasses(), 2u);
        if (retreat) {
            // Abandons the pass while still in subpass 0 of 2, without the Next that the other
            // branch needs to reach the last subpass.
            EXPECT_EQ(instance.Retreat(pool, cmd, host, nullptr, nullptr), EC_SUCCESS);
        } else {
            ASSERT_EQ(Next(), EC_SUCCESS);
            EXPECT_EQ(End(), EC_SUCCESS);
        }
        EXPECT_EQ(instance.GetSubpassIndex(), NONE);
        EXPECT_TRUE(instance.HasEndRenderpass());
        EXPECT_TRUE(instance.GetImageViews().Empty());
        EXPECT_TRUE(instance.GetClearValues().Empty());
        EXPECT_TRUE(Impl().GetDamageRects().Empty());
        EXPECT_EQ(instance.GetNumSubpasses(), 0u);

        // A dynamic rendering begun next numbers its slots from 0, and a
        // render pass begun without clear values or damage has none.
        Core::ImageView color(RGBA8, 1, 100, 100);
        const Core::RenderingAttachmentInfo attachment = Attachment(&color);
        ASSERT_EQ(BeginRendering(Rendering({{0, 0}, {100, 100}}, 1, &attachment)), EC_SUCCESS);
        ASSERT_EQ(instance.GetImageViews().Size(), 1u);
        EXPECT_EQ(instance.GetImageViews()[0], &color);
        // Slot numbers are positions in the view list. A view left over from the render pass would
        // have pushed this attachment to slot 1.
        EXPECT_EQ(Std(Impl().GetDynamicSubpasses()[0].colorAttachments.attachments), std::vector<uint32_t>{0});
        EXPECT_EQ(End(), EC_SUCCESS);
        ASSERT_EQ(Begin(BeginInfo(*renderPass, *framebuffer, {{0, 0}, {100, 100}})), EC_SUCCESS);
        EXPECT_TRUE(instance.GetClearValues().Empty());
        EXPECT_TRUE(Impl().GetDamageRects().Empty());
        // With no damage chained, the box is the whole render area again and not the 10 to 30 of
        // the earlier pass.
        ExpectBox(instance.GetBoundBox(), 0, 0, 100, 100);
        // Leaves the instance idle for the second round of the loop.
        EXPECT_EQ(instance.Retreat(pool, cmd, host, nullptr, nullptr), EC_SUCCESS);
    }
}

// In this rendering colour i takes slot 2i and its resolve slot 2i + 1. The second attachment has
// no resolve view, yet slot 3 is still reserved for it, with a null view and no reference from the
// subpass.
TEST_F(RenderPassInstanceTest, DynamicRenderingSlotsInterleaveColourAndResolve)
{
    Core::ImageView first(RGBA8, 4, 64, 64);
    Core::ImageView firstResolve(RGBA8, 1, 64, 64);
    Core::ImageView second(RenderPassTest::RGBA16F, 4, 64, 64);
    const Core::RenderingAttachmentInfo colors[] = {Attachment(&first, &firstResolve), Attachment(&second)};
    Core::SinglePassRenderingInfo info = Rendering({{0, 0}, {64, 64}}, 2, colors);
    info.flags = VK_RENDERING_SUSPENDING_BIT;
    info.ditheringRequest = 1;
    info.framebufferId = 9;
    ASSERT_EQ(BeginRendering(info), EC_SUCCESS);

    const Core::AttachmentVector& slots = Impl().GetDynamicAttachments();
    ASSERT_EQ(slots.Size(), 4u);
    const Core::Subpass& subpass = Impl().GetDynamicSubpasses()[0];
    // The colours sit in slots 0 and 2. The resolve list below runs parallel to this one, so the
    // second colour's entry is NONE rather than missing.
    EXPECT_EQ(Std(subpass.colorAttachments.attachments), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(Std(subpass.resolveAttachments.attachments), (std::vector<uint32_t>{1, NONE}));
    const std::vector<Core::ImageView*> views(instance.GetImageViews().Begin(), instance.GetImageViews().End());
    EXPECT_EQ(views, (std::vector<Core::ImageView*>{&first, &firstResolve, &second, nullptr}));
    // One clear value per slot, empty slot included, so a slot number indexes the clear values as
    // well as the views.
    EXPECT_EQ(instance.GetClearValues().Size(), 4u);
    // Colour slots take the view's format and samples and the attachment's
    // operations; a resolve slot is never loaded and always stored.
    EXPECT_EQ(slots[0].format, RGBA8);
    EXPECT_EQ(slots[0].samples, 4u);
    EXPECT_EQ(slots[0].loadOp, CLEAR);
    // RGBA8 is given no stencil operations, although the attachment itself asks for CLEAR and
    // STORE.
    EXPECT_EQ(slots[0].stencilLoadOp, DONT_LOAD);
    EXPECT_EQ(slots[0].stencilStoreOp, DONT_STORE);
    EXPECT_EQ(slots[1].samples, 1u);
    EXPECT_EQ(slots[1].loadOp, DONT_LOAD);
    EXPECT_EQ(slots[1].storeOp, STORE);
    // The resolve slot takes the attachment's resolve layout; the image layout would have been the
    // colour-optimal one.
    EXPECT_EQ(slots[1].initialLayout, static_cast<uint32_t>(VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_EQ(slots[2].format, RenderPassTest::RGBA16F);
    // The reserved slot without a view has format 0 and a sample count that no real view here has.
    EXPECT_EQ(slots[3].format, 0u);
    EXPECT_EQ(slots[3].samples, 0x7FFFFFFFu);
    // One entry when there is no view mask; a multiview rendering has more.
    EXPECT_EQ(slots[0].firstUse.Size(), 1u);

    EXPECT_TRUE(instance.GetResumeOrSuspend());
    EXPECT_EQ(instance.GetFlags(), static_cast<uint32_t>(VK_RENDERING_SUSPENDING_BIT));
    EXPECT_EQ(Impl().GetDitheringRequest(), 1u);
    EXPECT_EQ(Impl().GetFramebufferId(), 9u);
    // A rendering with attachments always holds clear values.
    ASSERT_EQ(End(StateOf(0x1, false)), EC_SUCCESS);
    // End was given mask 0x1 and no readback, and the clear values overrode both.
    EXPECT_EQ(Impl().GetWriteBackMask(), 0xFFFFFFFFu);
    EXPECT_TRUE(Impl().GetDepthStencilReadback());
}

TEST_F(RenderPassInstanceTest, DynamicRenderingEdgeCases)
{
    // A colour attachment without a view still takes a slot.
    {
        const Core::RenderingAttachmentInfo empty = Attachment(nullptr);
        ASSERT_EQ(BeginRendering(Rendering({{0, 0}, {8, 8}}, 1, &empty)), EC_SUCCESS);
        // One slot and not two, as no attachment of this rendering has a resolve view.
        ASSERT_EQ(Impl().GetDynamicAttachments().Size(), 1u);
        EXPECT_EQ(Impl().GetDynamicAttachments()[0].samples, 0x7FFFFFFFu);
        ASSERT_EQ(instance.GetImageViews().Size(), 1u);
        EXPECT_EQ(instance.GetImageViews()[0], nullptr);
        EXPECT_EQ(End(), EC_SUCCESS);
    }
    // Depth only: the stencil aspect is absent and neither loaded nor
    // stored; a depth resolve adds a slot that stores both aspects.
    {
        Core::ImageView depthView(RenderPassTest::D24S8, 4, 8, 8);
        Core::ImageView resolveView(RenderPassTest::D24S8, 1, 8, 8);
        Core::RenderingAttachmentInfo depth = Attachment(&depthView, &resolveView);
        // Both operations differ from the helper's CLEAR and STORE, so the slot checks prove that
        // they were taken from this attachment.
        depth.loadOp = LOAD;
        depth.storeOp = DONT_STORE;
        Core::SinglePassRenderingInfo info = Rendering({{0, 0}, {8, 8}});
        info.pDepthAttachment = &depth;
        ASSERT_EQ(BeginRendering(info), EC_SUCCESS);
        const Core::AttachmentVector& slots = Impl().GetDynamicAttachments();
        ASSERT_EQ(slots.Size(), 2u);
        EXPECT_EQ(slots[0].loadOp, LOAD);
        EXPECT_EQ(slots[0].storeOp, DONT_STORE);
        EXPECT_EQ(slots[0].stencilLoadOp, DONT_LOAD);
        EXPECT_EQ(slots[0].stencilStoreOp, DONT_STORE);
        EXPECT_EQ(slots[0].depthAspectAbsent, 0u);
        // The view's format does have stencil, but no stencil attachment was given, so the aspect
        // is marked absent for this rendering.
        EXPECT_EQ(slots[0].stencilAspectAbsent, 1u);
        EXPECT_EQ(slots[1].loadOp, DONT_LOAD);
        EXPECT_EQ(slots[1].storeOp, STORE);
        EXPECT_EQ(slots[1].stencilLoadOp, DONT_LOAD);
        EXPECT_EQ(slots[1].stencilStoreOp, STORE);
        EXPECT_EQ(slots[1].samples, 1u);
        const Core::Subpass& subpass = Impl().GetDynamicSubpasses()[0];
        // With no colour attachments the depth slot comes first at 0, and its resolve follows at
        // 1.
        EXPECT_EQ(subpass.depthStencilAttachment, 0u);
        EXPECT_EQ(subpass.depthStencilResolveAttachment, 1u);
        EXPECT_EQ(End(), EC_SUCCESS);
    }
    // Multiview: six per-view use entries; the frame buffer spans the
    // area's far corner.
    {
        Core::ImageView view(RGBA8, 1, 128, 128);
        const Core::RenderingAttachmentInfo color = Attachment(&view);
        Core::SinglePassRenderingInfo info = Rendering({{10, 20}, {100, 50}}, 1, &color);
        info.viewMask = 0b11;
        ASSERT_EQ(BeginRendering(info), EC_SUCCESS);
        // The mask names two views, yet there are six entries: the size is not the number of bits
        // set in the mask.
        EXPECT_EQ(Impl().GetDynamicAttachments()[0].firstUse.Size(), 6u);
        EXPECT_EQ(Impl().GetDynamicAttachments()[0].lastUse.Size(), 6u);
        // The area ends at 10 + 100 = 110 and 20 + 50 = 70. The view of 128 x 128 is larger in
        // both directions, so it does not reduce the result.
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferWidth(), 110u);
        EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferHeight(), 70u);
        EXPECT_EQ(End(), EC_SUCCESS);
    }
    // Shading-rate texels: a supported square is kept, anything else is 8.
    struct Texel {
        VkExtent2D size;
        uint32_t recorded;
    };
    // 16 x 8 is not square and 64 x 64 is square but not supported, so both are recorded as 8; 16
    // x 16 is kept as 16.
    for (const Texel& t : {Texel{{16, 8}, 8}, Texel{{16, 16}, 16}, Texel{{64, 64}, 8}}) {
        SCOPED_TRACE(t.size.width);
        Core::ImageView rate(VK_FORMAT_R8_UINT, 1, 8, 8);
        VkRenderingFragmentShadingRateAttachmentInfoKHR chained{};
        chained.sType = VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR;
        chained.imageView = reinterpret_cast<VkImageView>(&rate);
        chained.shadingRateAttachmentTexelSize = t.size;
        Core::SinglePassRenderingInfo info = Rendering({{0, 0}, {64, 64}});
        info.pNext = &chained;
        ASSERT_EQ(BeginRendering(info), EC_SUCCESS);
        const Core::ShadingRateInfo& recorded = Impl().GetDynamicSubpasses()[0].shadingRateInfo;
        EXPECT_EQ(recorded.texelSize, t.recorded);
        // The chained handle is recorded as the view object itself.
        EXPECT_EQ(recorded.imageView, &rate);
        EXPECT_EQ(End(), EC_SUCCESS);
    }
    // Only suspending and resuming renderings resume or suspend.
    for (uint32_t flags : {1u, 2u, 4u}) {
        Core::SinglePassRenderingInfo info = Rendering({{0, 0}, {8, 8}});
        info.flags = flags;
        ASSERT_EQ(BeginRendering(info), EC_SUCCESS);
        EXPECT_EQ(instance.GetResumeOrSuspend(), flags != 1) << flags;
        EXPECT_EQ(End(), EC_SUCCESS);
    }
}

TEST_F(RenderPassInstanceTest, RangeConstructOrdersTheCorners)
{
    Core::Range2D box{};
    // The corners arrive in the wrong order on both axes. Each axis is sorted on its own: 10 and 4
    // give x0 = 4 and x1 = 10, 20 and 8 give y0 = 8 and y1 = 20.
    box.Construct(10, 20, 4, 8);
    ExpectBox(box, 4, 8, 10, 20);
}

// The sequencing alone, over an internal part whose steps fail on demand.
class InstanceSequencingTest : public RenderPassInstanceTest {
protected:
    // Separate from the fixture's own instance, which stays idle in these tests. The pool, command
    // memory and object helpers are shared with it.
    Core::ScriptedInstanceInternal scripted{host};
    Core::EmitCallbackInfo emit = {nullptr, nullptr, nullptr, nullptr};
};

TEST_F(InstanceSequencingTest, AFailedSubpassEndStillMovesOnOrEndsThePass)
{
    RenderPassTest::Model model;
    // With three subpasses, the one reached after the failed Next is not the last, so the End
    // further down also ends a pass that has subpasses left.
    auto renderPass = ColorPass(model, 3);
    Core::ImageView view(RGBA8, 1, 64, 64);
    auto framebuffer = MakeFramebuffer(64, 64, {&view});
    const VkRenderPassBeginInfo info = BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}});
    ASSERT_EQ(scripted.Begin(&info, pool, cmd, host), EC_SUCCESS);
    EXPECT_EQ(scripted.begins, 1);

    // Next: the error, one subpass further on, and no subpass begun.
    scripted.endResult = EC_OUT_OF_DEVICE_MEMORY;
    EXPECT_EQ(scripted.Next(StateOf(0, false), pool, cmd, host, emit), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(scripted.GetSubpassIndex(), 1u);
    // The count is still the one from Begin: subpass 1 became current without being begun.
    EXPECT_EQ(scripted.begins, 1);
    EXPECT_FALSE(scripted.HasEndRenderpass());

    // End: the error, and the pass still ends.
    EXPECT_EQ(scripted.End(StateOf(0, false), pool, cmd, host, emit), EC_OUT_OF_DEVICE_MEMORY);
    // EndSubpass failed in both the Next and the End, yet the suffix ran once in all.
    EXPECT_EQ(scripted.suffixes, 1);
    EXPECT_TRUE(scripted.HasEndRenderpass());
    EXPECT_EQ(scripted.GetSubpassIndex(), NONE);
    EXPECT_TRUE(scripted.GetImageViews().Empty());
}

TEST_F(InstanceSequencingTest, IrregularViewFailuresAreLogged)
{
    RenderPassTest::Model model;
    auto renderPass = ColorPass(model);
    Core::ImageView view(RGBA8, 1, 64, 64);
    auto framebuffer = MakeFramebuffer(64, 64, {&view});
    const VkRenderPassBeginInfo info = BeginInfo(*renderPass, *framebuffer, {{0, 0}, {64, 64}});
    {
        LogLines log;
        // Stays set for the following block, so the dynamic rendering fails at the same step.
        scripted.replaceResult = EC_FAILURE;
        EXPECT_EQ(scripted.Begin(&info, pool, cmd, host), EC_FAILURE);
        EXPECT_EQ(log.Count("ERROR", "Replace the irregular image views failed in BeginRenderpass."), 1);
        EXPECT_EQ(scripted.HasEndRenderpass(), true);
        // The replacement comes before the first subpass, so its failure leaves nothing begun that
        // would have to be undone.
        EXPECT_EQ(scripted.begins, 0);
    }
    {
        LogLines log;
        EXPECT_EQ(scripted.BeginRendering(Rendering({{0, 0}, {8, 8}}), pool, cmd, host, Device(), nullptr), EC_FAILURE);
        EXPECT_EQ(log.Count("ERROR", "Replace the irregular image views failed in BeginRendering."), 1);
    }
    scripted.Reset(host);
    scripted.replaceResult = EC_SUCCESS;
    scripted.recoverResult = EC_FAILURE;
    ASSERT_EQ(scripted.Begin(&info, pool, cmd, host), EC_SUCCESS);
    LogLines log;
    // The pass has been recorded by the time the views are recovered, so the caller sees success
    // and the log line is the one trace of the failure.
    EXPECT_EQ(scripted.End(StateOf(0, false), pool, cmd, host, emit), EC_SUCCESS);
    EXPECT_EQ(log.Count("ERROR", "Recover the irregular image views failed in EndRenderpass."), 1);
    EXPECT_TRUE(scripted.HasEndRenderpass());
}

TEST_F(InstanceSequencingTest, AHandleGivenToAResumingRenderingBecomesItsSuspendHandle)
{
    // Room for the two areas of the handle at its stride of 128 bytes: 2 x 128 = 256.
    alignas(128) unsigned char areas[256] = {};
    const Core::RenderingHandle handle = {reinterpret_cast<Core::CommandAreaRender*>(areas), 128, 2};
    Core::SinglePassRenderingInfo info = Rendering({{0, 0}, {8, 8}});
    info.flags = VK_RENDERING_RESUMING_BIT;
    ASSERT_EQ(scripted.BeginRendering(info, pool, cmd, host, Device(), &handle), EC_SUCCESS);
    EXPECT_TRUE(scripted.HasRenderingHandle());
    // The same pointer comes back: the instance refers to the caller's areas and does not copy
    // them.
    EXPECT_EQ(scripted.GetRenderingHandle().area, handle.area);
    EXPECT_EQ(scripted.GetRenderingHandle().stride, 128u);
    EXPECT_EQ(scripted.GetRenderingHandle().count, 2u);
    EXPECT_EQ(scripted.End(StateOf(0, false), pool, cmd, host, emit), EC_SUCCESS);
    // Only a reset forgets it.
    EXPECT_TRUE(scripted.HasRenderingHandle());
    scripted.Reset(host);
    EXPECT_FALSE(scripted.HasRenderingHandle());
}

}  // namespace

namespace {

// What the shared table's functions were called with, per test.
std::vector<std::pair<const char*, void*>> g_sharedWorkCalls;

}  // namespace

// One subpass-work table serves many instances (every command buffer's
// recorder shares one): each instance hands its functions its own user
// pointer, and the one-argument form the table's.
TEST_F(RenderPassInstanceTest, ASharedSubpassWorkTableGetsEachInstancesUser)
{
    // The list is global, so entries from an earlier test have to be dropped.
    g_sharedWorkCalls.clear();
    // Static: the fixture's instance outlives the test body.
    static Core::SubpassWork table = {};
    // The functions capture nothing and write to the global list instead, so the user pointer is
    // the only thing that tells one instance's call from another's.
    table.pipelineStageSync = [](void* user, Core::CommandListPool&, uint32_t, uint32_t) {
        g_sharedWorkCalls.emplace_back("barrier", user);
    };
    table.cleanup = [](void* user) { g_sharedWorkCalls.emplace_back("cleanup", user); };
    table.initiateFrameStart = [](void* user, Core::RenderPassInstanceInternal&, Core::CommandListPool&) {
        g_sharedWorkCalls.emplace_back("frame start", user);
        return EC_SUCCESS;
    };
    // Just three distinct addresses to recognise; their values are not read.
    int first = 0;
    int second = 0;
    int own = 0;
    Core::RenderPassInstance other{host};
    Core::RenderPassInstance third{host};
    // The table's own user is still null, so a call that used it instead of the pointer given here
    // would show up as a null user.
    Impl().SetSubpassWork(&table, &first);
    other.GetImpl().SetSubpassWork(&table, &second);
    static Core::SubpassWork withUser = {};
    // Copied after the functions were set, so this table has the same three functions and differs
    // in its user alone.
    withUser = table;
    withUser.user = &own;
    third.GetImpl().SetSubpassWork(&withUser);

    // The first instance comes again at the end, to show that work done through the others on the
    // same table did not change its user.
    const struct {
        Core::RenderPassInstanceInternal* instance;
        void* user;
    } cases[] = {{&Impl(), &first}, {&other.GetImpl(), &second}, {&third.GetImpl(), &own}, {&Impl(), &first}};
    for (const auto& c : cases) {
        g_sharedWorkCalls.clear();
        // Goes to the table's pipelineStageSync, which notes itself as "barrier".
        c.instance->RecordPipelineStageSync(pool, 2, 2);
        EXPECT_EQ(c.instance->InitiateFrameStart(pool), EC_SUCCESS);
        c.instance->Cleanup(host);
        const std::vector<std::pair<const char*, void*>> expected = {
            {"barrier", c.user}, {"frame start", c.user}, {"cleanup", c.user}};
        // Fatal, because the loop below indexes both lists by the expected length.
        ASSERT_EQ(g_sharedWorkCalls.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // Compares the text; EXPECT_EQ on two const char pointers would compare their
            // addresses.
            EXPECT_STREQ(g_sharedWorkCalls[i].first, expected[i].first);
            EXPECT_EQ(g_sharedWorkCalls[i].second, expected[i].second) << g_sharedWorkCalls[i].first;
        }
    }
    // The fixture's reset must not call into this test's locals.
    Impl().SetSubpassWork(nullptr);
}
