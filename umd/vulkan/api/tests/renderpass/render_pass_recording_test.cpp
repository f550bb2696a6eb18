// Render passes and dynamic renderings recorded through the system's loader
// on the emulated device: what vkEndCommandBuffer reports after refused and
// accepted begins, the invalid uses that are refused, and host memory given
// back; and, linked in, the command buffer's state around a pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/rendering_info.h"

namespace {

using RenderPassTest::LogLines;

// Records passes through the loader and judges them by two things: the driver's log lines and the
// result of vkEndCommandBuffer, since the vkCmd calls return nothing. SetUp makes a command pool,
// a one-subpass and a two-subpass render pass and a framebuffer, with m_host as their allocator.
// TearDown destroys them through the same callbacks and then expects no live host allocation, so a
// test that makes further objects with m_host must destroy them before it ends.
class RenderPassLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        // A failed ASSERT leaves just the function it stands in, so the base SetUp can return here
        // with a fatal failure recorded. Without this check the calls below would run on a device
        // that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, &m_host.callbacks, &m_pool), VK_SUCCESS);
        m_renderPass = MakeRenderPass(1);
        m_twoSubpasses = MakeRenderPass(2);
        // MakeRenderPass reports a failure without stopping the test and hands back a null handle,
        // so these two checks are what stops SetUp before the framebuffer is made from a missing
        // pass.
        ASSERT_NE(m_renderPass, VK_NULL_HANDLE);
        ASSERT_NE(m_twoSubpasses, VK_NULL_HANDLE);
        // The framebuffer has no attachments and measures 200 by 100 with one layer. The render
        // areas in the tests are chosen against this size: an x offset of 200 already lies past
        // the last column, 199.
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, m_twoSubpasses, 0,
                                         nullptr, 200, 100, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fb, &m_host.callbacks, &m_framebuffer), VK_SUCCESS);
    }
    void TearDown() override
    {
        // The device is null when the base SetUp failed, and then nothing was made. If SetUp
        // stopped later, the handles not reached are still null, which the Vulkan destroy commands
        // accept.
        if (m_device != VK_NULL_HANDLE) {
            // Destroying the pool also frees the command buffers allocated from it, so the tests
            // do not free theirs one by one. It goes first because those buffers were recorded
            // with the framebuffer and passes destroyed next.
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, &m_host.callbacks);
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_framebuffer, &m_host.callbacks);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_renderPass, &m_host.callbacks);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_twoSubpasses, &m_host.callbacks);
            // Everything the pool, the command buffers, their render-pass
            // instances and the render-pass objects took is back.
            EXPECT_EQ(m_host.Live(), 0);
        }
        // The base goes last: the destroy calls above still need the device.
        LoaderDevice::TearDown();
    }

    // Subpasses without attachments, each depending on the one before.
    VkRenderPass MakeRenderPass(uint32_t subpasses)
    {
        const EmptyPassInfo info(subpasses);
        VkRenderPass renderPass = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void. On failure the handle stays null and the caller has to check
        // it.
        EXPECT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &info.info, &m_host.callbacks, &renderPass),
                  VK_SUCCESS);
        return renderPass;
    }

    // Returns a primary buffer from m_pool that is already recording. Tests that loop over cases
    // call it once for each case, so a recording error in one case does not carry over to the
    // next.
    VkCommandBuffer BeginBuffer()
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(m_pool, cb);   // a failure is the test's; the caller goes on
        return cb;
    }

    // Builds a begin over the fixture's framebuffer with no clear values and no chained structure.
    // The area is not checked here, so tests can pass one that the driver must refuse; those
    // needing clear values change a copy.
    VkRenderPassBeginInfo PassBegin(VkRenderPass renderPass, VkRect2D area) const
    {
        return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass, m_framebuffer, area, 0, nullptr};
    }

    // Both the allocator handed to the driver and the meter of the leak check. An object created
    // with its callbacks must be destroyed with them too, or the live count in TearDown is off.
    CountingAllocator m_host;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkRenderPass m_twoSubpasses = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
};

TEST_F(RenderPassLoaderTest, TheRenderAreaDecidesWhatEndCommandBufferReports)
{
    // One render area with the expected end result and log line. A null message means that the log
    // is not checked, and level is then null as well.
    struct Case {
        const char* name;
        VkRect2D area;
        VkResult end;
        const char* level;
        const char* message;
    };
    // An offset of -1 is an error kept until the end of the recording. An offset of 200 in a
    // framebuffer 200 wide leaves nothing to render, which is only a warning: the area becomes
    // zero and the recording succeeds. The last area covers the framebuffer exactly, 0 + 200 and 0
    // + 100, and must count as inside.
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
        LogLines log;
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // The end is recorded even where the begin was refused. The check below counts just the
        // named message, so a further line logged by this call does not disturb it.
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.level, c.message), 1) << log.Text();
        }
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), c.end);
    }
}

// Records passes through both versions of the commands and then dynamic renderings in one command
// buffer, so each begin also proves that the end before it left the buffer outside a pass. One
// error at any point would show in the log and in the final result.
TEST_F(RenderPassLoaderTest, RenderPassesAndDynamicRenderingsRecord)
{
    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo begin = PassBegin(m_twoSubpasses, {{0, 0}, {200, 100}});
    VkClearValue clear = {};
    // A copy of the begin with one clear value, although the pass has no attachments. It gives the
    // instance clear values to store, which is part of the host memory growth checked further
    // down.
    VkRenderPassBeginInfo cleared = begin;
    cleared.clearValueCount = 1;
    cleared.pClearValues = &clear;
    const VkSubpassBeginInfo subpassBegin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo subpassEnd{VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
    // Read after the buffer was begun, so that the growth checked later comes from recording the
    // passes and not from allocating the buffer.
    const uint64_t allocations = m_host.Allocations();
    LogLines log;
    {
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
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
        // Clearing the structure leaves imageView null, which in Vulkan means that nothing is
        // written to the attachment. The entries must still be accepted, although ten are more
        // than the eight the driver renders.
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
        // The same structure is reused, so the colour count and pointer are reset together; a
        // count without an array is refused. The depth pointer has been null since the structure
        // was initialised.
        rendering.colorAttachmentCount = 0;
        rendering.pColorAttachments = nullptr;
        // Mask 0x3 selects views 0 and 1. This part suspends and no resuming rendering follows in
        // the recording, yet vkEndCommandBuffer is still expected to succeed.
        rendering.viewMask = 0x3;
        rendering.flags = VK_RENDERING_SUSPENDING_BIT;
        KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
        KREL_LOADER_FN(vkCmdEndRendering)(cb);
    }
    // Looks for the error level alone, so warnings are allowed here.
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

// A pass with nothing in it is abandoned: its tiling job never runs and
// the chain is closed by the binning-only cache flush.  What the queue
// submits still completes, and the fence signals.
TEST_F(RenderPassLoaderTest, AnEmptyPassCompletesWithItsFence)
{
    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo begin = PassBegin(m_renderPass, {{0, 0}, {200, 100}});
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    // The fence starts unsignalled, as its flags are 0, so a signalled status after the wait can
    // only come from the submission.
    ASSERT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &fenceInfo, &m_host.callbacks, &fence), VK_SUCCESS);
    // The limit is 20 * 1000 * 1000 * 1000, which is 20 seconds in the nanoseconds Vulkan counts
    // its timeouts in. The ull suffix makes the product 64-bit; it would not fit in 32 bits.
    EXPECT_EQ(SubmitAndWait(cb, fence, 20ull * 1000 * 1000 * 1000), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, fence), VK_SUCCESS);
    // The fence was allocated through m_host and TearDown does not know it, so it has to go here
    // for the live count to reach zero.
    KREL_LOADER_FN(vkDestroyFence)(m_device, fence, &m_host.callbacks);
}

// Records one invalid sequence in each buffer. The commands cannot return an error, so the refusal
// is remembered by the command buffer and comes out of vkEndCommandBuffer, in each case as
// VK_ERROR_OUT_OF_HOST_MEMORY; the log line is what tells the cases apart.
TEST_F(RenderPassLoaderTest, RefusedRecordingsFailEndCommandBuffer)
{
    // A null message marks a refusal whose log line is not checked; the end result still is.
    struct Case {
        const char* name;
        std::function<void(VkCommandBuffer)> record;
        const char* message;
    };
    const VkRenderPassBeginInfo one = PassBegin(m_renderPass, {{0, 0}, {200, 100}});
    // Has a valid render pass and a null framebuffer, so the refusal is due to the framebuffer
    // alone.
    const VkRenderPassBeginInfo noFramebuffer = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_renderPass,
                                                 VK_NULL_HANDLE, {{0, 0}, {1, 1}}, 0, nullptr};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 64}};
    rendering.layerCount = 1;
    const Case cases[] = {
        {"a colour count without attachments",
         [&](VkCommandBuffer cb) {
             // Works on a copy, because a later case needs the shared structure valid. The array
             // pointer stays null while the count says 1.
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
             // The pass has a single subpass, so at index 0 there is no next one: 0 + 1 already
             // equals the count of 1. The message carries both numbers.
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
             KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
         },
         "No subpass after subpass(0) of 1 in NextSubpass."},
        {"next subpass outside a pass",
         [&](VkCommandBuffer cb) { KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE); }, "No subpass."},
        {"a begin inside a pass",
         [&](VkCommandBuffer cb) {
             // The first begin is valid and leaves the pass open, so the error must come from the
             // second one. No end is recorded, since the nested begin is the fault being tested.
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
         },
         "A renderpass is already begun in BeginRenderpass."},
        {"a rendering inside a pass",
         [&](VkCommandBuffer cb) {
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &one, VK_SUBPASS_CONTENTS_INLINE);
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
            // Exactly one line is expected, so an error reported twice on its way up would fail as
            // well.
            EXPECT_EQ(log.Count("ERROR", c.message), 1) << log.Text();
        }
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_ERROR_OUT_OF_HOST_MEMORY);
    }
}

// A missing structure makes the call do nothing, without an error. This differs from the refused
// recordings, which fail vkEndCommandBuffer. The valid calls at the end serve as the proof,
// because they would log errors if an ignored call had changed the pass state.
TEST_F(RenderPassLoaderTest, CallsWithoutTheirStructuresAreIgnored)
{
    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo begin = PassBegin(m_twoSubpasses, {{0, 0}, {200, 100}});
    const VkSubpassBeginInfo subpassBegin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo subpassEnd{VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
    LogLines log;
    {
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, nullptr, VK_SUBPASS_CONTENTS_INLINE);
        // The begin info is valid here and just the subpass info is missing. Had this call opened
        // a pass, the valid begin further down would be refused as already inside one.
        KREL_LOADER_FN(vkCmdBeginRenderPass2)(cb, &begin, nullptr);
        KREL_LOADER_FN(vkCmdBeginRenderPass2)(cb, nullptr, &subpassBegin);
        KREL_LOADER_FN(vkCmdBeginRendering)(cb, nullptr);
        // Inside a pass, the version-2 forms without their structures do
        // nothing either: the pass still has both subpasses to end.
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // The pass has two subpasses and stands at index 0. If one of these two calls had advanced
        // it, the complete vkCmdNextSubpass2 below would find no subpass left; if the end without
        // its structure had closed it, that call would be outside a pass. Either would log an
        // error.
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, nullptr, &subpassEnd);
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, &subpassBegin, nullptr);
        KREL_LOADER_FN(vkCmdEndRenderPass2)(cb, nullptr);
        KREL_LOADER_FN(vkCmdNextSubpass2)(cb, &subpassBegin, &subpassEnd);
        KREL_LOADER_FN(vkCmdEndRenderPass2)(cb, &subpassEnd);
    }
    EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
}

// Runs an empty secondary in the second subpass of a pass and submits the result. The secondary is
// ended before the primary executes it, as Vulkan requires.
TEST_F(RenderPassLoaderTest, SecondariesExecuteInsideAPass)
{
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                            VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &secondary), VK_SUCCESS);
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.renderPass = m_twoSubpasses;
    // Index 1 matches the place of the execute call, which comes after one vkCmdNextSubpass. Pass
    // and framebuffer are likewise those of the primary's begin.
    inheritance.subpass = 1;
    inheritance.framebuffer = m_framebuffer;
    // The continue flag is what makes the inherited pass, subpass and framebuffer count; without
    // it, Vulkan ignores them for a secondary.
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(secondary, &begin), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(secondary), VK_SUCCESS);

    VkCommandBuffer cb = BeginBuffer();
    const VkRenderPassBeginInfo pass = PassBegin(m_twoSubpasses, {{0, 0}, {200, 100}});
    // Both subpasses are declared as filled by secondaries. Vulkan allows vkCmdExecuteCommands
    // inside a subpass begun with these contents, so the second declaration is the one the execute
    // call relies on.
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &pass, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    KREL_LOADER_FN(vkCmdExecuteCommands)(cb, 1, &secondary);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // What was recorded runs on the emulated device.
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    EXPECT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The submission has no fence, so the queue is drained instead. The buffers must be finished
    // before TearDown destroys their pool.
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
}

// Begins whose attachments come from the begin itself: an imageless
// framebuffer's views, a device group's areas, a dynamic rendering's
// resolve, depth and stencil attachments.  Each records, or is refused with
// its line, and the fixture checks that all host memory comes back.
TEST_F(RenderPassLoaderTest, BeginsWithAttachmentsFromTheBeginRecordOrAreRefused)
{
    VkAttachmentDescription attachment{};
    attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpasses[2] = {};
    subpasses[0].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpasses[0].colorAttachmentCount = 1;
    subpasses[0].pColorAttachments = &reference;
    // Both subpasses render to the same attachment. Two are needed because the shared recording
    // below steps to a next subpass before it ends the pass.
    subpasses[1] = subpasses[0];
    VkRenderPassCreateInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    passInfo.attachmentCount = 1;
    passInfo.pAttachments = &attachment;
    passInfo.subpassCount = 2;
    passInfo.pSubpasses = subpasses;
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &passInfo, &m_host.callbacks, &pass), VK_SUCCESS);
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    const VkFramebufferAttachmentImageInfo image{VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENT_IMAGE_INFO, nullptr, 0,
                                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 64, 64, 1, 1, &format};
    const VkFramebufferAttachmentsCreateInfo images{VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO, nullptr, 1,
                                                    &image};
    // With the imageless flag, the framebuffer is given a count of 1 and no view array: the image
    // info chained to it describes the attachment, and the view itself must come with each begin.
    const VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, &images,
                                         VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT, pass, 1, nullptr, 64, 64, 1};
    VkFramebuffer imageless = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fbInfo, &m_host.callbacks, &imageless), VK_SUCCESS);

    // Views cannot be made through the loader yet: a view of none stands in
    // for the application's view and is refused.
    const VkImageView noView = VK_NULL_HANDLE;
    // Two ways to have no usable view: here an array whose one entry is null, and below a count of
    // 1 with a null array. The driver reports them differently, as the cases show.
    const VkRenderPassAttachmentBeginInfo views{VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO, nullptr, 1,
                                                &noView};
    const VkRenderPassAttachmentBeginInfo noViews{VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO, nullptr, 1,
                                                  nullptr};
    // The two arrays hold the same areas in opposite order, one valid and one with a negative
    // offset. Together they show that the first entry decides: with the valid one first the begin
    // is accepted despite the bad second entry, and the other way round it is refused.
    const VkRect2D goodFirst[2] = {{{0, 0}, {32, 32}}, {{-5, 0}, {1, 1}}};
    const VkRect2D badFirst[2] = {{{-5, 0}, {1, 1}}, {{0, 0}, {32, 32}}};
    const VkDeviceGroupRenderPassBeginInfo groupGood{VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO, nullptr,
                                                     1, 2, goodFirst};
    const VkDeviceGroupRenderPassBeginInfo groupBad{VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO, nullptr,
                                                    1, 2, badFirst};
    const VkClearValue clears[2] = {};

    VkRenderingAttachmentInfo colors[3] = {};
    // The colour attachments ask for an averaging resolve but have neither an image view nor a
    // resolve view, so the driver must cope with a resolve mode that has nothing to work on.
    for (VkRenderingAttachmentInfo& c : colors) {
        c.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        c.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        c.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    }
    VkRenderingAttachmentInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    const VkRenderingAttachmentInfo stencil = depth;
    // The largest extent a 32-bit size can hold, from offset 0, stands for the whole surface. It
    // must be accepted, so area arithmetic on it must not turn it into an invalid area.
    const VkRect2D wholeDevice[1] = {{{0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}}};
    const VkDeviceGroupRenderPassBeginInfo groupRendering{VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO,
                                                          nullptr, 1, 1, wholeDevice};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    // The offset of 5 makes the area end at 5 + 64 = 69, away from the origin in both directions.
    rendering.renderArea = {{5, 5}, {64, 64}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 3;
    rendering.pColorAttachments = colors;
    rendering.pDepthAttachment = &depth;
    rendering.pStencilAttachment = &stencil;

    // Unlike a null message in the other case tables, a null message here demands that no error at
    // all was logged.
    struct Case {
        const char* name;
        std::function<void(VkCommandBuffer)> record;
        VkResult end;
        const char* message;
    };
    // Over the imageless framebuffer, or over the fixture's framebuffer
    // without attachments.
    auto pass2 = [&](const void* chain, VkRect2D area, bool isImageless = true) {
        const VkRenderPass renderPass = isImageless ? pass : m_twoSubpasses;
        const VkFramebuffer framebuffer = isImageless ? imageless : m_framebuffer;
        // The handles are captured by value because they are locals of the outer lambda and gone
        // once it returns. The chain is copied as a pointer only, so the structures it points to
        // must live until the cases have run.
        return [=, this](VkCommandBuffer cb) {
            VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, chain, renderPass, framebuffer, area,
                                        2, clears};
            KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
            // Next subpass and end are recorded after a refused begin too. The errors they log
            // have other texts than the begin's message, so that message is still counted once.
            KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
            KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        };
    };
    // Expected texts are compared with the logged lines letter for letter, including their
    // spelling. The two device-area cases use the fixture's framebuffer without attachments, so a
    // view cannot be the reason for a refusal; their begin areas are the opposite of the device
    // area, {-1, -1} with the good one and {0, 0} with the bad one, to show which of them is used.
    const Case cases[] = {
        {"imageless without views", pass2(nullptr, {{0, 0}, {64, 64}}), VK_ERROR_OUT_OF_HOST_MEMORY,
         "The size of imageviews is smaller than the size of attahcments."},
        {"imageless with a null view array", pass2(&noViews, {{0, 0}, {64, 64}}), VK_ERROR_OUT_OF_HOST_MEMORY,
         "The size of imageviews is smaller than the size of attahcments."},
        {"imageless with a view of none", pass2(&views, {{0, 0}, {64, 64}}), VK_ERROR_OUT_OF_HOST_MEMORY,
         "Imageview(0) of the attachment begin info is nullptr in renderpass."},
        {"the first device area replaces a bad area", pass2(&groupGood, {{-1, -1}, {0, 0}}, false), VK_SUCCESS,
         nullptr},
        {"a bad first device area", pass2(&groupBad, {{0, 0}, {64, 64}}, false), VK_ERROR_OUT_OF_HOST_MEMORY,
         "Invalid renderarea in renderpass."},
        {"resolve, depth and stencil without views",
         [&](VkCommandBuffer cb) {
             KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
             KREL_LOADER_FN(vkCmdEndRendering)(cb);
         },
         VK_SUCCESS, nullptr},
        {"stencil only, multiview, over the whole device",
         [&](VkCommandBuffer cb) {
             // A copy, so that the other cases keep the depth attachment. Stencil remains without
             // depth, the mask selects all 32 views and the chained area replaces the one in the
             // structure.
             VkRenderingInfo r = rendering;
             r.pNext = &groupRendering;
             r.pDepthAttachment = nullptr;
             r.viewMask = 0xFFFFFFFF;
             KREL_LOADER_FN(vkCmdBeginRendering)(cb, &r);
             KREL_LOADER_FN(vkCmdEndRendering)(cb);
         },
         VK_SUCCESS, nullptr},
        {"a negative rendering area",
         [&](VkCommandBuffer cb) {
             VkRenderingInfo r = rendering;
             r.renderArea = {{0, -1}, {64, 64}};
             KREL_LOADER_FN(vkCmdBeginRendering)(cb, &r);
         },
         VK_ERROR_OUT_OF_HOST_MEMORY, "Invalid renderarea in rendering."},
        {"next subpass of a rendering",
         [&](VkCommandBuffer cb) {
             // A dynamic rendering counts as a pass with a single subpass, so stepping on is
             // refused with the same line as at the end of a one-subpass render pass.
             KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
             KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
         },
         VK_ERROR_OUT_OF_HOST_MEMORY, "No subpass after subpass(0) of 1 in NextSubpass."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBuffer cb = BeginBuffer();
        LogLines log;
        c.record(cb);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count("ERROR", c.message), 1) << log.Text();
        } else {
            EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
        }
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), c.end);
    }
    // Both objects are local to this test but were allocated through m_host, so they must go
    // before TearDown counts. None of the recorded buffers was submitted, so no work on the device
    // can still be using them.
    KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, imageless, &m_host.callbacks);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, &m_host.callbacks);
}

// A secondary that inherits a dynamic rendering runs inside one, between a
// suspending and a resuming rendering, on the emulated device.
TEST_F(RenderPassLoaderTest, SecondariesExecuteInsideADynamicRendering)
{
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                            VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &secondary), VK_SUCCESS);
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    // Describes the rendering by formats instead of by objects: no view mask, one colour format, a
    // depth and a stencil format, one sample. It is chained to an inheritance info whose render
    // pass is left null, which is how Vulkan tells an inherited dynamic rendering from an
    // inherited pass.
    const VkCommandBufferInheritanceRenderingInfo inherited{
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO, nullptr, 0, 0, 1, &format,
        VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_1_BIT};
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.pNext = &inherited;
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    // A secondary that continues a rendering cannot end it.
    ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(secondary, &begin), VK_SUCCESS);
    {
        // The inner scope gives the refused end its own log. The clean log expected later is a
        // separate object made after this error.
        LogLines log;
        KREL_LOADER_FN(vkCmdEndRendering)(secondary);
        EXPECT_EQ(log.Count("ERROR", "No renderpass to end."), 1) << log.Text();
    }
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(secondary), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Beginning again discards the failed recording, so the earlier error must be gone and the
    // empty secondary ends successfully. This second recording is the one executed.
    ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(secondary, &begin), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(secondary), VK_SUCCESS);

    VkCommandBuffer cb = BeginBuffer();
    VkRenderingAttachmentInfo color{};
    color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 64}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    LogLines log;
    // Part one takes its contents from the secondary and suspends. Part two below has only the
    // resuming flag, keeps the same area, layer count and colour attachment, as Vulkan requires of
    // a resumed rendering, and records nothing of its own.
    rendering.flags = VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT | VK_RENDERING_SUSPENDING_BIT;
    KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
    KREL_LOADER_FN(vkCmdExecuteCommands)(cb, 1, &secondary);
    KREL_LOADER_FN(vkCmdEndRendering)(cb);
    rendering.flags = VK_RENDERING_RESUMING_BIT;
    KREL_LOADER_FN(vkCmdBeginRendering)(cb, &rendering);
    KREL_LOADER_FN(vkCmdEndRendering)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    EXPECT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // Waits for the emulated device to finish, as the pool destroyed in TearDown owns both
    // buffers.
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
}

// The command buffer's own state around a pass, linked in.
class RenderPassStateTest : public RecordingTest {};

// Reads the command buffer's internals between the API calls. The binning index is set to
// something other than 10 before a begin, so that finding 10 afterwards proves the begin reset it.
TEST_F(RenderPassStateTest, APassResetsTheBinningIndexAndEndsOutsideAPass)
{
    EmptyPass empty;
    // The helper's own fatal failures would not stop this test; the wrapper does. The pass is 64
    // by 32 with three layers, and the layer count must show up in the render-target state below.
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 3, empty));

    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 13;
    const VkRenderPassBeginInfo begin = empty.Begin();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    EXPECT_TRUE(Impl().InRenderPass());
    EXPECT_TRUE(Impl().GetRenderTargetState().valid);
    EXPECT_EQ(Impl().GetRenderTargetState().layerCount, 3u);
    EXPECT_EQ(Impl().GetRenderPassInstance().GetSubpassIndex(), 0u);
    vkCmdEndRenderPass(m_cb);
    EXPECT_FALSE(Impl().InRenderPass());
    EXPECT_FALSE(Impl().GetRenderTargetState().valid);
    EXPECT_TRUE(Impl().GetRenderPassInstance().HasEndRenderpass());

    // A suspending rendering leaves its render command areas for the part
    // that resumes it: it is the buffer's suspended instance.
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 32}};
    rendering.layerCount = 1;
    rendering.flags = VK_RENDERING_SUSPENDING_BIT;
    // Set to 12 so that the reset to 10 is shown for a dynamic rendering too, and not just left
    // over from the pass above.
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 12;
    vkCmdBeginRendering(m_cb, &rendering);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    EXPECT_TRUE(Impl().GetRenderPassInstance().GetResumeOrSuspend());
    EXPECT_TRUE(Impl().GetRenderTargetState().suspendResume);
    // Already true between begin and end: the begin itself registers the suspended instance.
    EXPECT_EQ(Impl().GetSuspendingRenderPass(), &Impl().GetRenderPassInstance());
    vkCmdEndRendering(m_cb);

    // At most eight colour attachments are rendered; a multiview rendering
    // has one layer whatever it asks for.
    std::vector<VkRenderingAttachmentInfo> colors(10);
    for (VkRenderingAttachmentInfo& a : colors) {
        a = {};
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    }
    rendering.flags = 0;
    rendering.viewMask = 0x3;
    // Four layers are asked for together with view mask 0x3; the multiview rule wins and the
    // instance reports one layer.
    rendering.layerCount = 4;
    rendering.colorAttachmentCount = 10;
    rendering.pColorAttachments = colors.data();
    vkCmdBeginRendering(m_cb, &rendering);
    const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
    // Ten attachments went in, and the image views and the render-target state must both stop at
    // eight. Code that takes the count from the application's structure would run past them.
    EXPECT_EQ(instance.GetImageViews().Size(), 8u);
    EXPECT_EQ(instance.GetRenderingInfo().GetFrameBufferNumLayers(), 1u);
    EXPECT_EQ(Impl().GetRenderTargetState().colorAttachmentCount, 8u);
    vkCmdEndRendering(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    // Created here without allocator callbacks and so destroyed without them, once the recording
    // that uses them has ended.
    vkDestroyFramebuffer(m_device, empty.framebuffer, nullptr);
    vkDestroyRenderPass(m_device, empty.pass, nullptr);
}

// A reset forgets a pass the recording left open, however many empty
// recordings (which skip the instance's reset) came between, and whether
// the reset was explicit or the implicit one of a begin.
TEST_F(RenderPassStateTest, AResetForgetsAPassLeftOpenAfterEmptyRecordings)
{
    std::vector<VkRenderingAttachmentInfo> colors(2);
    for (VkRenderingAttachmentInfo& a : colors) {
        a = {};
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    }
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 32}};
    rendering.layerCount = 1;
    // The rendering suspends and has two attachments, so an open pass leaves three kinds of state
    // to be forgotten: the open pass itself, its image views and the buffer's pointer to a
    // suspended instance.
    rendering.flags = VK_RENDERING_SUSPENDING_BIT;
    rendering.colorAttachmentCount = 2;
    rendering.pColorAttachments = colors.data();
    const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
    // The state of an instance that holds no pass: it counts as ended, has no views and no
    // subpasses, and the buffer has no suspended instance. The reference stays usable throughout
    // because the same instance serves each recording of the buffer.
    const auto expectForgotten = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(instance.HasEndRenderpass());
        EXPECT_EQ(instance.GetImageViews().Size(), 0u);
        EXPECT_EQ(instance.GetNumSubpasses(), 0u);
        EXPECT_EQ(Impl().GetSuspendingRenderPass(), nullptr);
    };
    for (const bool explicitReset : {false, true}) {
        SCOPED_TRACE(explicitReset);
        // The buffer arrives in the recording state, so each round ends it empty and begins it
        // again. Three rounds let the skipped instance reset happen repeatedly before a pass is
        // left open.
        for (int empty = 0; empty < 3; ++empty) {
            ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
            ASSERT_EQ(Begin(), VK_SUCCESS);
        }
        vkCmdBeginRendering(m_cb, &rendering);
        // Makes sure that there is something to forget; without these three checks the later ones
        // could pass on an instance that was never filled.
        ASSERT_FALSE(instance.HasEndRenderpass());
        ASSERT_EQ(instance.GetImageViews().Size(), 2u);
        ASSERT_EQ(Impl().GetSuspendingRenderPass(), &instance);
        (void)vkEndCommandBuffer(m_cb);
        // The end above was recorded with the pass still open, and its result is deliberately not
        // checked. With the explicit reset, the state must be gone before the next begin;
        // otherwise that begin has to clear it.
        if (explicitReset) {
            ASSERT_EQ(vkResetCommandBuffer(m_cb, 0), VK_SUCCESS);
            expectForgotten("after the reset");
        }
        ASSERT_EQ(Begin(), VK_SUCCESS);
        expectForgotten("after the begin");
        EXPECT_FALSE(Impl().InRenderPass());
        // The instance takes a new pass as one never used.
        vkCmdBeginRendering(m_cb, &rendering);
        EXPECT_EQ(instance.GetImageViews().Size(), 2u);
        vkCmdEndRendering(m_cb);
        EXPECT_TRUE(instance.HasEndRenderpass());
        ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        // A rendering that was ended properly but suspended must be forgotten too, including the
        // suspended instance it leaves behind at its end.
        expectForgotten("after a pass ended");
    }
    // Each round finishes with a begin, so the buffer is recording once more and is closed here.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Without command memory a slice renders every tile, and no render command
// area is handed out.
TEST_F(RenderPassStateTest, WithoutCommandMemoryNoTileMaskOrCommandArea)
{
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();
    // New memory requests to the emulated kernel driver fail with ENOMEM from here until the call
    // with zeros below. Memory the allocator already holds could still serve a request, so it is
    // used up next.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(memory, {Core::DEV_MEM_TYPE_CMD_SAME_VA});
    Core::RenderingInfo info;
    info.SetFrameBuffer(1920, 1080, 1);
    Core::DamageRectVector rects(Impl().GetHostMemAllocator());
    // One small damaged rectangle in a 1920 by 1080 framebuffer gives the function a reason to
    // build a tile mask, so that it reaches the allocation that fails.
    ASSERT_TRUE(rects.PushBack(Rect2D{{0, 0}, {16, 16}}));
    Core::DamageRegion::TemInfo tem = {};
    LogLines log;
    const bool configured = Core::DamageRegion::DisposeTemConfig(memory, info, rects, 2, tem);
    EXPECT_EQ(Core::CallocCommandAreaRender(memory, Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0)), nullptr);
    // Allocation works again before the results are checked, so that the fixture's teardown does
    // not run with the failure still in force.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_FALSE(configured);
    // The structure started zeroed, and after the failure it must not point to a mask: a null
    // pointer together with the false result tells the caller that there is none.
    EXPECT_EQ(tem.mask, nullptr);
    EXPECT_EQ(log.Count("ERROR", "Alloc tem memory failed."), 1) << log.Text();
}

}  // namespace
