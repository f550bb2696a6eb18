// Render passes and dynamic renderings recorded through the system's loader
// on the emulated device: what vkEndCommandBuffer reports after refused and
// accepted begins, the invalid uses that are refused, and host memory given
// back; and, linked in, the command buffer's state around a pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "loader_device.h"
#include "recording_fixture.h"
#include "test_allocator.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/rendering_info.h"

namespace {

using RenderPassTest::LogLines;

// Makes its pool, render passes and framebuffer with the callbacks of one counting allocator. The
// tests check what the recording reports, and TearDown then checks that the allocator has nothing
// left outstanding, so a leak in any recorded path fails the test that recorded it.
class RenderPassLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the lines below would go on with a device that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, &m_host.callbacks, &m_pool), VK_SUCCESS);
        m_renderPass = MakeRenderPass(1);
        m_twoSubpasses = MakeRenderPass(2);
        // MakeRenderPass reports a failure without stopping the test and returns a null handle, so
        // SetUp has to stop here before the framebuffer is made from it.
        ASSERT_NE(m_renderPass, VK_NULL_HANDLE);
        ASSERT_NE(m_twoSubpasses, VK_NULL_HANDLE);
        // The render areas in the tests are measured against this 200 x 100 size. The same
        // framebuffer is used with both render passes.
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, m_twoSubpasses, 0,
                                         nullptr, 200, 100, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fb, &m_host.callbacks, &m_framebuffer), VK_SUCCESS);
    }
    void TearDown() override
    {
        // Without a device there is nothing to destroy. With one, a handle that SetUp did not get
        // to is still null, and Vulkan lets the destroy calls take null.
        if (m_device != VK_NULL_HANDLE) {
            // Destroying the pool also frees the command buffers allocated from it, which is why
            // the tests free none themselves. It has to happen before the live count is read.
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, &m_host.callbacks);
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_framebuffer, &m_host.callbacks);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_renderPass, &m_host.callbacks);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_twoSubpasses, &m_host.callbacks);
            // Everything the pool, the command buffers, their render-pass
            // instances and the render-pass objects took is back.
            EXPECT_EQ(m_host.Live(), 0);
        }
        LoaderDevice::TearDown();
    }

    // Subpasses without attachments, each depending on the one before.
    VkRenderPass MakeRenderPass(uint32_t subpasses)
    {
        std::vector<VkSubpassDescription> descriptions(subpasses);
        for (VkSubpassDescription& d : descriptions) {
            d = {};
            d.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        }
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.subpassCount = subpasses;
        info.pSubpasses = descriptions.data();
        VkRenderPass renderPass = VK_NULL_HANDLE;
        // The failure is non-fatal because googletest's fatal assertions need a function returning
        // void; the handle then stays null for the caller to check.
        EXPECT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &info, &m_host.callbacks, &renderPass), VK_SUCCESS);
        return renderPass;
    }

    // Allocates a new primary buffer at each call, so an error left by one case cannot reach the
    // next. The buffer stays allocated until the pool is destroyed.
    VkCommandBuffer BeginBuffer()
    {
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(cb, &begin), VK_SUCCESS);
        return cb;
    }

    // Carries no clear values; a test that wants them copies the result and fills them in.
    VkRenderPassBeginInfo PassBegin(VkRenderPass renderPass, VkRect2D area) const
    {
        return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass, m_framebuffer, area, 0, nullptr};
    }

    CountingAllocator m_host;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkRenderPass m_twoSubpasses = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
};

// Three kinds of area give three outcomes. An x of -1 is an error that End reports. An x of 200 is
// the framebuffer's width, one past its last column 199, and gives a warning while the recording
// stays good. The area that covers the framebuffer exactly is accepted.
TEST_F(RenderPassLoaderTest, TheRenderAreaDecidesWhatEndCommandBufferReports)
{
    struct Case {
        const char* name;
        VkRect2D area;
        VkResult end;
        // Null together with message where the case looks for no log line; the log is then not
        // examined.
        const char* level;
        const char* message;
    };
    const Case cases[] = {
        {"negative offset", {{-1, 0}, {100, 100}}, VK_ERROR_OUT_OF_HOST_MEMORY, "ERROR",
         "Invalid renderarea in renderpass."},
        {"offset past the framebuffer", {{200, 0}, {50, 50}}, VK_SUCCESS, "WARNING",
         "Wrong offset and all parameters of renderarea are set to 0."},
        {"inside", {{0, 0}, {200, 100}}, VK_SUCCESS, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBuffer cb = BeginBuffer();
        const VkRenderPassBeginInfo begin = PassBegin(m_renderPass, c.area);
        // Made anew for each case, so the count of 1 below belongs to this case alone.
        LogLines log;
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.level, c.message), 1) << log.Text();
        }
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), c.end);
    }
}

// Records every accepted form into one buffer: a pass through the first-version calls, one through
// the second-version calls, one ended early, and two dynamic renderings. Each has to be closed
// completely before the next begins, because a begin inside an open pass is refused.
TEST_F(RenderPassLoaderTest, RenderPassesAndDynamicRenderingsRecord)
{
    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo begin = PassBegin(m_twoSubpasses, {{0, 0}, {200, 100}});
    VkClearValue clear = {};
    // A copy that adds one clear value, so that the second pass has something to store although
    // its render pass has no attachments. The plain one is used again further down.
    VkRenderPassBeginInfo cleared = begin;
    cleared.clearValueCount = 1;
    cleared.pClearValues = &clear;
    const VkSubpassBeginInfo subpassBegin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo subpassEnd{VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
    // Read after the buffer has been allocated and begun, so a higher number later is due to the
    // commands recorded in between.
    const uint64_t allocations = m_host.Allocations();
    LogLines log;
    {
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // Moves from subpass 0 to subpass 1, the last of the two; one more step would be refused.
        KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        KREL_LOADER_FN(vkCmdBeginRenderPass2)(cb, &cleared, &subpassBegin);
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, &subpassBegin, &subpassEnd);
        KREL_LOADER_FN(vkCmdEndRenderPass2)(cb, &subpassEnd);
        // Ending at the first subpass ends the ones left as well.
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);

        // Ten colour attachments without views, then one with a depth
        // attachment of none.
        std::vector<VkRenderingAttachmentInfo> colors(10);
        // Each attachment is zeroed first, which leaves its image view null. The clear load
        // operation is set all the same, so a clear without a view has to be accepted.
        for (VkRenderingAttachmentInfo& a : colors) {
            a = {};
            a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        }
        VkRenderingInfo rendering{};
        rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rendering.renderArea = {{0, 0}, {64, 64}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 10;
        rendering.pColorAttachments = colors.data();
        KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
        KREL_LOADER_FN(vkCmdEndRendering)(cb);
        // The same structure is used again, so the count and the pointer to the ten attachments
        // are cleared together. What remains has two views (mask 0x3) and is marked as suspending.
        rendering.colorAttachmentCount = 0;
        rendering.pColorAttachments = nullptr;
        rendering.viewMask = 0x3;
        rendering.flags = VK_RENDERING_SUSPENDING_BIT;
        KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
        KREL_LOADER_FN(vkCmdEndRendering)(cb);
    }
    // Only error lines count against the test; a warning would pass.
    EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
    // The instance keeps clear values and dynamic attachments in the
    // pool's memory; the fixture checks that all of it comes back.
    EXPECT_GT(m_host.Allocations(), allocations);
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // A recording begun again starts from a reset instance.
    VkCommandBufferBeginInfo again{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(cb, &again), VK_SUCCESS);
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
}

// Every refusal ends in the same result from End, the host-memory error, so it is the log message
// that tells the causes apart. A case with a null message is checked by the result alone.
TEST_F(RenderPassLoaderTest, RefusedRecordingsFailEndCommandBuffer)
{
    struct Case {
        const char* name;
        std::function<void(VkCommandBuffer)> record;
        const char* message;
    };
    const VkRenderPassBeginInfo one = PassBegin(m_renderPass, {{0, 0}, {200, 100}});
    // The render pass is real and the area is not empty, so the missing framebuffer is what gets
    // the begin refused.
    const VkRenderPassBeginInfo noFramebuffer = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_renderPass,
                                                 VK_NULL_HANDLE, {{0, 0}, {1, 1}}, 0, nullptr};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 64}};
    rendering.layerCount = 1;
    const Case cases[] = {
        {"a colour count without attachments",
         [&](VkCommandBuffer cb) {
             // Changes a copy, because the rendering case further down needs the shared structure
             // in its valid form. A count of 1 with a null array is the whole mistake.
             VkRenderingInfo bad = rendering;
             bad.colorAttachmentCount = 1;
             KREL_LOADER_FN(vkCmdBeginRendering)(cb, &bad);
         },
         nullptr},
        {"no framebuffer",
         [&](VkCommandBuffer cb) { KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &noFramebuffer, VK_SUBPASS_CONTENTS_INLINE); },
         "Renderpass or framebuffer is nullptr in renderpass."},
        {"next subpass at the last subpass",
         [&](VkCommandBuffer cb) {
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
             // The pass has one subpass and stands at index 0. The next would be index 1, which is
             // not below the count of 1, hence "subpass(0) of 1" in the expected message.
             KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
         },
         "No subpass after subpass(0) of 1 in NextSubpass."},
        {"next subpass outside a pass",
         [&](VkCommandBuffer cb) { KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE); }, "No subpass."},
        {"a begin inside a pass",
         [&](VkCommandBuffer cb) {
             // The first begin is valid and leaves the pass open; the second passes the very same
             // structure, so only the open pass can be the reason for refusing it.
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
         },
         "A renderpass is already begun in BeginRenderpass."},
        {"a rendering inside a pass",
         [&](VkCommandBuffer cb) {
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
             // A render pass and a dynamic rendering exclude each other just as two render passes
             // do; the message names the call that was refused.
             KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
         },
         "A renderpass is already begun in BeginRendering."},
        {"an end without a pass", [&](VkCommandBuffer cb) { KREL_LOADER_FN(vkCmdEndRenderPass)(cb); },
         "No renderpass to end."},
        {"an end of rendering without one", [&](VkCommandBuffer cb) { KREL_LOADER_FN(vkCmdEndRendering)(cb); },
         "No renderpass to end."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBuffer cb = BeginBuffer();
        LogLines log;
        c.record(cb);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count("ERROR", c.message), 1) << log.Text();
        }
        // The refused calls return nothing, so this is the first place where an application learns
        // of them.
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_ERROR_OUT_OF_HOST_MEMORY);
    }
}

TEST_F(RenderPassLoaderTest, CallsWithoutTheirStructuresAreIgnored)
{
    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo begin = PassBegin(m_twoSubpasses, {{0, 0}, {200, 100}});
    const VkSubpassBeginInfo subpassBegin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo subpassEnd{VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
    LogLines log;
    {
        // None of these four may open a pass. If one did, the valid begin below would be refused
        // as a begin inside a pass, and the error check at the end would catch it.
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, nullptr, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBeginRenderPass2)(cb, &begin, nullptr);
        KREL_LOADER_FN(vkCmdBeginRenderPass2)(cb, nullptr, &subpassBegin);
        KREL_LOADER_FN(vkCmdBeginRendering)(cb, nullptr);
        // Inside a pass, the version-2 forms without their structures do
        // nothing either: the pass still has both subpasses to end.
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // The pass stands at subpass 0 of 2 and the three incomplete calls must leave it there.
        // Had either step counted, the pass would be at subpass 1 and the complete step below
        // would have no subpass left; had the end counted, that step would be outside a pass. Both
        // are errors, so a clean log shows that all three were ignored.
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, nullptr, &subpassEnd);
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, &subpassBegin, nullptr);
        KREL_LOADER_FN(vkCmdEndRenderPass2)(cb, nullptr);
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, &subpassBegin, &subpassEnd);
        KREL_LOADER_FN(vkCmdEndRenderPass2)(cb, &subpassEnd);
    }
    EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
}

// The secondary is recorded first, and left empty, because it has to be ended before a primary may
// execute it. The test then follows it through the pass and on to the queue.
TEST_F(RenderPassLoaderTest, SecondariesExecuteInsideAPass)
{
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                            VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &secondary), VK_SUCCESS);
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.renderPass = m_twoSubpasses;
    // Must match the place of execution: the primary steps once from subpass 0, so the secondary
    // runs in subpass 1.
    inheritance.subpass = 1;
    inheritance.framebuffer = m_framebuffer;
    // The continue flag says that the secondary runs wholly inside a render pass; without it
    // Vulkan ignores the pass, subpass and framebuffer given here.
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(secondary, &begin), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(secondary), VK_SUCCESS);

    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo pass = PassBegin(m_twoSubpasses, {{0, 0}, {200, 100}});
    // Both subpasses are declared as filled by secondaries, so the primary records no drawing of
    // its own in them.
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &pass, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    KREL_LOADER_FN(vkCmdExecuteCommands)(cb, 1, &secondary);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    // Fatal, so that a recording that failed is not submitted.
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // What was recorded runs on the emulated device.
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    EXPECT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The submission has no fence, so waiting for the queue is what makes sure the buffers are no
    // longer in use when TearDown destroys their pool.
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
}

// The command buffer's own state around a pass, linked in.
class RenderPassStateTest : public RecordingTest {};

// Takes one buffer through a render pass, a suspending rendering and a multiview rendering, and
// reads its state between the calls. The entry points return nothing, so the state is read through
// Impl().
TEST_F(RenderPassStateTest, APassResetsTheBinningIndexAndEndsOutsideAPass)
{
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(m_device, &info, nullptr, &renderPass), VK_SUCCESS);
    // Three layers, so that the layer count found in the render target state can be traced to the
    // framebuffer: the render pass names none.
    const VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 0,
                                         nullptr, 64, 32, 3};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(m_device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);

    // Any value other than 10 would do. Beginning the pass has to put the index back to 10; the
    // rendering below starts from 12 to show the same for the other kind of begin.
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 13;
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass, framebuffer,
                                      {{0, 0}, {64, 32}}, 0, nullptr};
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    EXPECT_TRUE(Impl().InRenderPass());
    EXPECT_TRUE(Impl().GetRenderTargetState().valid);
    EXPECT_EQ(Impl().GetRenderTargetState().layerCount, 3u);
    EXPECT_EQ(Impl().GetRenderPassInstance().GetSubpassIndex(), 0u);
    vkCmdEndRenderPass(m_cb);
    // The end closes the pass and invalidates the render targets, but the instance stays readable
    // and remembers that it was ended.
    EXPECT_FALSE(Impl().InRenderPass());
    EXPECT_FALSE(Impl().GetRenderTargetState().valid);
    EXPECT_TRUE(Impl().GetRenderPassInstance().HasEndRenderpass());

    // A suspending rendering leaves no areas yet, so it is no suspended
    // instance of the buffer.
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 32}};
    rendering.layerCount = 1;
    rendering.flags = VK_RENDERING_SUSPENDING_BIT;
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 12;
    vkCmdBeginRendering(m_cb, &rendering);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    // The suspension shows in both the instance and the render target state, while the buffer's
    // own pointer to a suspending pass stays null.
    EXPECT_TRUE(Impl().GetRenderPassInstance().GetResumeOrSuspend());
    EXPECT_TRUE(Impl().GetRenderTargetState().suspendResume);
    EXPECT_EQ(Impl().GetSuspendingRenderPass(), nullptr);
    vkCmdEndRendering(m_cb);

    // At most eight colour attachments are rendered; a multiview rendering
    // has one layer whatever it asks for.
    std::vector<VkRenderingAttachmentInfo> colors(10);
    for (VkRenderingAttachmentInfo& a : colors) {
        a = {};
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    }
    // The structure still carries the suspending flag from the rendering above, which has to go or
    // this one would suspend as well.
    rendering.flags = 0;
    rendering.viewMask = 0x3;
    rendering.layerCount = 4;
    rendering.colorAttachmentCount = 10;
    rendering.pColorAttachments = colors.data();
    vkCmdBeginRendering(m_cb, &rendering);
    // Read while the rendering is open. The ten attachments asked for come out as 8 in both
    // places, although none of them has a view, so the size counts slots and not real views. The
    // four layers asked for come out as 1 because the view mask is not zero.
    const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
    EXPECT_EQ(instance.GetImageViews().Size(), 8u);
    EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferNumLayers(), 1u);
    EXPECT_EQ(Impl().GetRenderTargetState().colorAttachmentCount, 8u);
    vkCmdEndRendering(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    // These two were made by the test itself and are unknown to the fixture, so they must go
    // before TearDown destroys the device.
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, renderPass, nullptr);
}

// Without command memory a slice renders every tile, and no render command
// area is handed out.
TEST_F(RenderPassStateTest, WithoutCommandMemoryNoTileMaskOrCommandArea)
{
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();
    // The kernel model is made to refuse command memory before the allocator's own supply is used
    // up. The other way round, the allocator could ask for more and the requests below might
    // succeed.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(memory, {31U});
    Core::RenderingInfo info;
    info.SetFrameBuffer(1920, 1080, 1);
    Core::DamageRectVector rects(Impl().GetHostMemAllocator());
    // One 16 x 16 rectangle in a 1920 x 1080 frame damages a small part of it, so there is
    // something for a tile mask to leave out.
    ASSERT_TRUE(rects.PushBack(Rect2D{{0, 0}, {16, 16}}));
    Core::DamageRegion::TemInfo tem = {};
    LogLines log;
    // The answer is kept and checked after the kernel model works again. The check on the next
    // line is non-fatal, so a failure there still reaches the call that lifts the refusal.
    const bool configured = Core::DamageRegion::DisposeTemConfig(memory, info, rects, 2, tem);
    EXPECT_EQ(Core::CallocCommandAreaRender(memory, Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0)), nullptr);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_FALSE(configured);
    EXPECT_EQ(tem.mask, nullptr);
    // Exactly one line: the failed tile mask logs it, and the refused command area must not add a
    // second.
    EXPECT_EQ(log.Count("ERROR", "Alloc tem memory failed."), 1) << log.Text();
}

}  // namespace
