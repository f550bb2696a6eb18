// A pipeline barrier inside a render pass with a self-dependency, through
// the system loader with the validation layer on: over a layered
// framebuffer it records one barrier draw per layer, each a binning job of
// the full quad with the pipeline-barrier flag, and over one layer the
// device's prebuilt dummy draw; the emulated device follows every pointer
// of each job and the fence signals.  A multiview pass gets one draw for
// its views, and a one-layer pass of more samples the dummy draw of its
// sample count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/self_dependent_pass.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace {

constexpr uint32_t kBarrierExtent = 8;
constexpr uint64_t kBarrierFenceWaitNs = 20'000'000'000ULL;

const uint8_t* DrawBytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// A 32-bit pointer held in a record at `holder`, widened as the device
// widens it.
uint64_t WidenPointer(uint64_t holder, uint64_t low)
{
    return (holder & ~0xFFFFFFFFULL) | low;
}

class BarrierDrawLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        m_validation = true;
        m_multiview = true;
        LoaderDevice::SetUp();
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            if (m_pool != VK_NULL_HANDLE) {
                Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            }
            m_target.Destroy(m_device, m_gdpa);
        }
        LoaderDevice::TearDown();
    }

    uint32_t QueueId()
    {
        return KernelQueueId(m_queues[0]);
    }

    void MakePass(uint32_t layers, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, uint32_t viewMask = 0)
    {
        if (m_target.pass != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            m_target.Destroy(m_device, m_gdpa);
        }
        ASSERT_NO_FATAL_FAILURE(m_target.Create(m_device, m_gdpa, {kBarrierExtent, kBarrierExtent}, layers,
                                                VK_ATTACHMENT_LOAD_OP_DONT_CARE, samples, viewMask));
    }

    // Records the barrier inside the pass, runs it and returns the binning
    // jobs the device ran that carry the pipeline-barrier flag.
    std::vector<KmdModelJob> RunBarrier()
    {
        if (m_pool == VK_NULL_HANDLE) {
            const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
            EXPECT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                      VK_SUCCESS);
        }
        VkCommandBuffer cb = VK_NULL_HANDLE;
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        const VkRenderPassBeginInfo passBegin = m_target.Begin();
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        const VkMemoryBarrier access{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                     VK_ACCESS_SHADER_READ_BIT};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                                             m_target.dependencyFlags, 1, &access, 0, nullptr, 0,
                                                             nullptr);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);

        const VkFence fence = Fence();
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queues[0], 1, &submit, fence), VK_SUCCESS);
        EXPECT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &fence, VK_TRUE, kBarrierFenceWaitNs), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

        std::vector<KmdModelJob> jobs(256);
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        std::vector<KmdModelJob> barriers;
        for (const KmdModelJob& job : jobs) {
            if (job.type != GPU_JDH_JOB_TYPE_BINNING) {
                continue;
            }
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
        const float quad[16] = {0, 0, 0, 1, 8192, 0, 0, 1, 0, 8192, 0, 1, 8192, 8192, 0, 1};
        EXPECT_EQ(memcmp(DrawBytes(job.address + A::POSITIONS), quad, sizeof(quad)), 0);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::VertexCount>(DrawBytes(job.address)), 4u);
        EXPECT_EQ(Followed(job, Kmd::CP_POINTER_DCD), job.address + A::DCD);
        EXPECT_EQ(Followed(job, Kmd::CP_POINTER_DYD), job.address + A::DYD);
        EXPECT_EQ(Followed(job, Kmd::CP_POINTER_TSD), job.address + A::TSD);
        EXPECT_NE(Followed(job, Kmd::CP_POINTER_PSO), 0u);
        // The positions' vertex buffer, which the device reads only for a
        // state image with vertex-input slots.
        const uint64_t dcd = job.address + A::DCD;
        const uint64_t vertexBuffers =
            WidenPointer(dcd, DescLayout::Load<DescLayout::Dcd::BinningVtxBufStPtr>(DrawBytes(dcd)));
        EXPECT_EQ(vertexBuffers, job.address + A::POSITION_BUFFER);
        EXPECT_EQ(DescLayout::Load<DescLayout::Vbsharp::Address>(DrawBytes(vertexBuffers)), job.address + A::POSITIONS);
        EXPECT_EQ(DescLayout::Load<DescLayout::Vbsharp::Size>(DrawBytes(vertexBuffers)), sizeof(quad));
        const uint64_t followed = Followed(job, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS);
        if (followed != 0) {
            EXPECT_EQ(followed, vertexBuffers);
        }
    }

    SelfDependentPass m_target;
    VkCommandPool m_pool = VK_NULL_HANDLE;
};

TEST_F(BarrierDrawLoaderTest, ALayeredPassGetsOneBarrierDrawPerLayer)
{
    ASSERT_NO_FATAL_FAILURE(MakePass(3));
    const std::vector<KmdModelJob> draws = RunBarrier();
    ASSERT_EQ(draws.size(), 3u);
    for (uint32_t layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        const KmdModelJob& job = draws[layer];
        ExpectBarrierDraw(job);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::FirstInstance>(DrawBytes(job.address)), layer);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::InstanceCount>(DrawBytes(job.address)), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::CompressInstanceId>(DrawBytes(job.address)), 1u);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

TEST_F(BarrierDrawLoaderTest, OneLayerGetsTheDevicePrebuiltDummyDraw)
{
    ASSERT_NO_FATAL_FAILURE(MakePass(1));
    const std::vector<KmdModelJob> draws = RunBarrier();
    ASSERT_EQ(draws.size(), 1u);
    ExpectBarrierDraw(draws[0]);
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::FirstInstance>(DrawBytes(draws[0].address)), 0u);
    // The device's draw, not one the command buffer built: a second command
    // buffer runs the same job.  (The driver's own accessor cannot be asked:
    // the loader loaded another copy of the library than the test links.)
    const std::vector<KmdModelJob> again = RunBarrier();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().address, draws[0].address);
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

TEST_F(BarrierDrawLoaderTest, AMultiviewPassGetsOneBarrierDrawForItsViews)
{
    ASSERT_NO_FATAL_FAILURE(MakePass(2, VK_SAMPLE_COUNT_1_BIT, 0b11));
    const std::vector<KmdModelJob> draws = RunBarrier();
    ASSERT_EQ(draws.size(), 1u);
    ExpectBarrierDraw(draws[0]);
    // The views, not instances, tell the layers apart.
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::FirstInstance>(DrawBytes(draws[0].address)), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::CompressInstanceId>(DrawBytes(draws[0].address)), 0u);
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

TEST_F(BarrierDrawLoaderTest, AOneLayerPassTakesTheDummyDrawOfItsSampleCount)
{
    using A = Core::BinningCommandArea;
    std::vector<uint64_t> seen;
    for (const VkSampleCountFlagBits samples : {VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_2_BIT, VK_SAMPLE_COUNT_4_BIT}) {
        SCOPED_TRACE(samples);
        ASSERT_NO_FATAL_FAILURE(MakePass(1, samples));
        // The queue keeps the jobs of the earlier passes too.
        const std::vector<KmdModelJob> draws = RunBarrier();
        ASSERT_EQ(draws.size(), seen.size() + 1);
        const KmdModelJob& job = draws.back();
        ExpectBarrierDraw(job);
        EXPECT_EQ(DescLayout::Load<DescLayout::Dyd::SampleLocation>(DrawBytes(job.address + A::DYD)),
                  Gpu::GetDefaultSampleLocation(samples, false));
        for (const uint64_t other : seen) {
            EXPECT_NE(job.address, other);
        }
        seen.push_back(job.address);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace
