// A pipeline barrier inside a render pass with a self-dependency, through
// the system loader with the validation layer on: over a layered
// framebuffer it records one barrier draw per layer, each a binning job of
// the full quad with the pipeline-barrier flag, and over one layer the
// device's prebuilt dummy draw; the emulated device follows every pointer
// of each job and the fence signals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "loader_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/transfer/transfer_device_data.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace {

constexpr uint32_t kBarrierExtent = 8;
// Twenty seconds, in nanoseconds: a job that never finishes fails the wait instead of hanging the
// test.
constexpr uint64_t kBarrierFenceWaitNs = 20'000'000'000ULL;

// Device addresses can be read directly as host pointers here, which lets the checks inspect the
// records in place.
const uint8_t* DrawBytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// A 32-bit pointer held in a record at `holder`, widened as the device
// widens it.
uint64_t WidenPointer(uint64_t holder, uint64_t low)
{
    // The upper half comes from the record that holds the pointer, so the target must lie in the
    // same 4 GiB block. A holder at 0x7F1234567000 with low half 0x34568000 gives 0x7F1234568000.
    return (holder & ~0xFFFFFFFFULL) | low;
}

// Builds the pass, runs one barrier in it and checks the resulting jobs. A test calls MakePass
// first, then RunBarrier, which uses the pass and framebuffer made there, and hands each returned
// job to ExpectBarrierDraw. The handles are members so that TearDown can destroy them even when a
// test stops halfway.
class BarrierDrawLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        // Raised before the base class sets up, so that its set-up already sees the flag.
        m_validation = true;
        LoaderDevice::SetUp();
    }

    void TearDown() override
    {
        // Without a device nothing below was created, and there is nothing to call the destroy
        // functions on.
        if (m_device != VK_NULL_HANDLE) {
            // Objects must not be destroyed while the queue still uses them, which could be the
            // case after a failed fence wait.
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            if (m_pool != VK_NULL_HANDLE) {
                // Destroying the pool also frees the command buffer allocated from it.
                Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            }
            // Users go before what they use: the framebuffer before its pass and view, the view
            // before the image, the image before its memory. Handles still null after a partial
            // MakePass are fine, since Vulkan ignores them in these calls.
            Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, m_framebuffer, nullptr);
            Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, m_pass, nullptr);
            Fn<PFN_vkDestroyImageView>("vkDestroyImageView")(m_device, m_view, nullptr);
            Fn<PFN_vkDestroyImage>("vkDestroyImage")(m_device, m_image, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_memory, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // Goes from the API handle to the driver's queue object to get the id by which the emulated
    // device's query functions know the queue. The page returned beside it is not needed.
    uint32_t QueueId()
    {
        uint32_t id = 0;
        uint64_t page = 0;
        Core::ApiObjectCast<Core::Queue*>(m_queues[0])->GetTriQueue()->GetSWCtx(id, page);
        return id;
    }

    // A colour target of `layers` layers, a pass whose one subpass depends
    // on itself for shader writes read by later fragment shaders, and a
    // framebuffer over all the layers.
    void MakePass(uint32_t layers)
    {
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_R8G8B8A8_UNORM;
        image.extent = {kBarrierExtent, kBarrierExtent, 1};
        image.mipLevels = 1;
        image.arrayLayers = layers;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ASSERT_EQ(Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &image, nullptr, &m_image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, m_image, &needs);
        uint32_t type = 0;
        // Picks the lowest memory type the image accepts: bits 0b0110 give type 1. With no bit set
        // the loop ends at 32, which the assertion below catches; testing the bound first also
        // keeps the shift below 32.
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        ASSERT_LT(type, 32u);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &m_memory), VK_SUCCESS);
        ASSERT_EQ(Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, m_image, m_memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = m_image;
        // A plain 2D view can cover just one layer, so several layers need the array type.
        view.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        view.format = image.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        ASSERT_EQ(Fn<PFN_vkCreateImageView>("vkCreateImageView")(m_device, &view, nullptr, &m_view), VK_SUCCESS);

        VkAttachmentDescription colour{};
        colour.format = image.format;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        // The old contents are neither loaded nor cleared, which fits the undefined initial layout
        // and lets the pass begin without clear values.
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        const VkAttachmentReference target{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &target;
        // Source and destination are both subpass 0. Vulkan allows a pipeline barrier inside a
        // pass only if the subpass declares such a self-dependency, and the barrier's stages,
        // accesses and by-region flag must fit the ones given here. Change them together with the
        // barrier in RunBarrier.
        const VkSubpassDependency self{0,
                                       0,
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                       VK_ACCESS_SHADER_WRITE_BIT,
                                       VK_ACCESS_SHADER_READ_BIT,
                                       VK_DEPENDENCY_BY_REGION_BIT};
        VkRenderPassCreateInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        pass.attachmentCount = 1;
        pass.pAttachments = &colour;
        pass.subpassCount = 1;
        pass.pSubpasses = &subpass;
        pass.dependencyCount = 1;
        pass.pDependencies = &self;
        ASSERT_EQ(Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass")(m_device, &pass, nullptr, &m_pass), VK_SUCCESS);
        // The last field is the layer count, the one thing that differs between the two tests and
        // decides which kind of barrier draw is expected.
        const VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                                  nullptr,
                                                  0,
                                                  m_pass,
                                                  1,
                                                  &m_view,
                                                  kBarrierExtent,
                                                  kBarrierExtent,
                                                  layers};
        ASSERT_EQ(Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer")(m_device, &framebuffer, nullptr, &m_framebuffer),
                  VK_SUCCESS);
    }

    // Records the barrier inside the pass, runs it and returns the binning
    // jobs the device ran that carry the pipeline-barrier flag.
    std::vector<KmdModelJob> RunBarrier()
    {
        // The pool is for queue family 0, so the queue submitted to below must belong to that
        // family. Call RunBarrier once per test, since a second call would overwrite the pool
        // handle.
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        // These checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
        // function that returns void.
        EXPECT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        const VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                              nullptr,
                                              m_pass,
                                              m_framebuffer,
                                              {{0, 0}, {kBarrierExtent, kBarrierExtent}},
                                              0,
                                              nullptr};
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        // No draw is recorded in the pass, so the barrier is the only command between its begin
        // and end.
        const VkMemoryBarrier access{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                     VK_ACCESS_SHADER_READ_BIT};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                                             VK_DEPENDENCY_BY_REGION_BIT, 1, &access, 0, nullptr, 0,
                                                             nullptr);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);

        const VkFence fence = Fence();
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queues[0], 1, &submit, fence), VK_SUCCESS);
        // The job list is read only after this wait, when the device has finished the submission.
        // The command buffer stays allocated until TearDown, so the records the jobs point to can
        // still be read.
        EXPECT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &fence, VK_TRUE, kBarrierFenceWaitNs), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

        std::vector<KmdModelJob> jobs(256);
        // The vector starts with room for 256 jobs and is then cut to the number reported.
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        std::vector<KmdModelJob> barriers;
        for (const KmdModelJob& job : jobs) {
            if (job.type != GPU_JDH_JOB_TYPE_BINNING) {
                continue;
            }
            // The job's address is that of its own descriptor, which holds the low 32 bits of the
            // next record's address. The barrier flag sits in that second record, so the pointer
            // has to be widened before the flag can be read.
            const uint64_t dcd = WidenPointer(job.address, DescLayout::Load<DescLayout::Bjd::DcdPtr>(DrawBytes(job.address)));
            if (DescLayout::Load<DescLayout::Dcd::PipelineBarrierEnable>(DrawBytes(dcd)) == 1) {
                barriers.push_back(job);
            }
        }
        return barriers;
    }

    // What the device followed of one of a job's records, 0 when it did not.
    static uint64_t Followed(const KmdModelJob& job, uint32_t what)
    {
        // Bounded by the array's size as well as by the reported count, so a larger count cannot
        // lead past the end. The first match wins.
        for (uint32_t i = 0; i < job.followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
            if (job.followed[i].what == what) {
                return job.followed[i].address;
            }
        }
        return 0;
    }

    // Every barrier draw: job index 4 on the binning channel, the quad
    // (0, 0)-(8192, 8192) as its positions, and the records the device
    // followed where the area holds them.
    void ExpectBarrierDraw(const KmdModelJob& job)
    {
        using A = Core::BinningCommandArea;
        EXPECT_EQ(job.channel, 1u);
        EXPECT_EQ(job.index, 4u);
        // Four corners of four floats each, in the order top left, top right, bottom left, bottom
        // right. The comparison is bytewise over 16 x 4 = 64 bytes, so even a differing sign of
        // zero would fail.
        const float quad[16] = {0, 0, 0, 1, 8192, 0, 0, 1, 0, 8192, 0, 1, 8192, 8192, 0, 1};
        EXPECT_EQ(memcmp(DrawBytes(job.address + A::POSITIONS), quad, sizeof(quad)), 0);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::VertexCount>(DrawBytes(job.address)), 4u);
        // A job's address is also the start of its command area, so each record is expected at
        // that address plus the area's fixed offset.
        EXPECT_EQ(Followed(job, Kmd::CP_POINTER_DCD), job.address + A::DCD);
        EXPECT_EQ(Followed(job, Kmd::CP_POINTER_DYD), job.address + A::DYD);
        EXPECT_EQ(Followed(job, Kmd::CP_POINTER_TSD), job.address + A::TSD);
        // The area has no offset to compare this one with, so the check asks only that the device
        // followed it.
        EXPECT_NE(Followed(job, Kmd::CP_POINTER_PSO), 0u);
        // The positions' vertex buffer, which the device reads only for a
        // state image with vertex-input slots.
        const uint64_t dcd = job.address + A::DCD;
        // This pointer is held in the record at dcd, so it is widened with that record's address
        // and not with the job's.
        const uint64_t vertexBuffers =
            WidenPointer(dcd, DescLayout::Load<DescLayout::Dcd::BinningVtxBufStPtr>(DrawBytes(dcd)));
        EXPECT_EQ(vertexBuffers, job.address + A::POSITION_BUFFER);
        EXPECT_EQ(DescLayout::Load<DescLayout::Vbsharp::Address>(DrawBytes(vertexBuffers)), job.address + A::POSITIONS);
        EXPECT_EQ(DescLayout::Load<DescLayout::Vbsharp::Size>(DrawBytes(vertexBuffers)), sizeof(quad));
        const uint64_t followed = Followed(job, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS);
        // Zero means the device did not follow the pointer, which is allowed; if it did, it must
        // have arrived at the same buffer.
        if (followed != 0) {
            EXPECT_EQ(followed, vertexBuffers);
        }
    }

    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
};

TEST_F(BarrierDrawLoaderTest, ALayeredPassGetsOneBarrierDrawPerLayer)
{
    // An ASSERT inside MakePass only leaves MakePass; this wrapper makes the test stop as well,
    // before RunBarrier uses missing objects.
    ASSERT_NO_FATAL_FAILURE(MakePass(3));
    const std::vector<KmdModelJob> draws = RunBarrier();
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(draws.size(), 3u);
    for (uint32_t layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        const KmdModelJob& job = draws[layer];
        ExpectBarrierDraw(job);
        // The draws come in layer order and each names its layer as its first instance: 0, 1 and
        // 2, with one instance apiece.
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::FirstInstance>(DrawBytes(job.address)), layer);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::InstanceCount>(DrawBytes(job.address)), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::CompressInstanceId>(DrawBytes(job.address)), 1u);
    }
    // Comparing with an empty list, not just its size, makes a failure print the messages
    // themselves.
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

TEST_F(BarrierDrawLoaderTest, OneLayerGetsTheDevicePrebuiltDummyDraw)
{
    ASSERT_NO_FATAL_FAILURE(MakePass(1));
    const std::vector<KmdModelJob> draws = RunBarrier();
    ASSERT_EQ(draws.size(), 1u);
    ExpectBarrierDraw(draws[0]);
    const Core::Device& device = *Core::ApiObjectCast<Core::Device*>(m_device);
    // Equal addresses show that the job is the device's shared draw itself and not a copy recorded
    // for this command buffer.
    EXPECT_EQ(draws[0].address, Core::TransferInternal::GetPipelineBarrierDummyDraw(device, 1));
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::FirstInstance>(DrawBytes(draws[0].address)), 0u);
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace
