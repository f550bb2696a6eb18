// Barriers recorded between jobs are kept by the emulated device: a job
// after a barrier starts only once the jobs before it have completed, with
// the channel of the earlier job held by the model as behind a long job.
// The buffers are recorded and submitted through the entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/stage_masks.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/testsupport/workers.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

class BarrierModelTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        Base::TriQueue* triple = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(m_queueHandle, triple, m_queueId));
        vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_COMPUTE, Handle(ComputePipeline()));
    }
    void TearDown() override
    {
        KmdModelHoldChannel(m_queueId, Gpu::EMIT_CHANNEL_COMPUTE, 0);
        EXPECT_EQ(vkQueueWaitIdle(m_queueHandle), VK_SUCCESS);
        RecordingTest::TearDown();
    }

    void Barrier(uint64_t src, uint64_t dst)
    {
        vkCmdPipelineBarrier(m_cb, static_cast<VkPipelineStageFlags>(src), static_cast<VkPipelineStageFlags>(dst), 0, 0,
                             nullptr, 0, nullptr, 0, nullptr);
    }
    // Submits the buffer as an application does.
    void Submit()
    {
        ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &m_cb;
        ASSERT_EQ(vkQueueSubmit(m_queueHandle, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        KmdModelPump();
    }
    // The jobs that did work, in completion order: compute jobs, cache
    // flushes and FCP jobs; the null jobs closing the lists are left out.
    std::vector<KmdModelJob> WorkDone()
    {
        std::vector<KmdModelJob> jobs(64);
        jobs.resize(KmdModelQueueJobs(m_queueId, jobs.data(), jobs.size()));
        std::vector<KmdModelJob> work;
        for (const KmdModelJob& job : jobs) {
            if (job.type != GPU_JDH_JOB_TYPE_NULL || job.fcpCommand != UINT32_MAX) {
                work.push_back(job);
            }
        }
        return work;
    }
    // Releases the held compute channel and lets the queue run the rest.
    void Release()
    {
        ASSERT_EQ(KmdModelHoldChannel(m_queueId, Gpu::EMIT_CHANNEL_COMPUTE, 0), 1);
        uint32_t read = 0, write = 0;
        ASSERT_TRUE(TestSupport::WaitUntil([&] {
            KmdModelPump();
            return KmdModelQueueIndices(m_queueId, &read, &write) == 1 && read == write;
        }));
        ASSERT_EQ(KmdModelQueueCpFault(m_queueId), 0u);
    }

    VkQueue m_queueHandle = VK_NULL_HANDLE;
    uint32_t m_queueId = 0;
};

// Compute after compute: the cache flush sits between the two dispatches
// on the compute chain, and the second dispatch starts after the first.
TEST_F(BarrierModelTest, TwoDispatchesAroundAComputeBarrierRunInOrder)
{
    vkCmdDispatch(m_cb, 8, 8, 1);
    Barrier(COMPUTE, COMPUTE);
    vkCmdDispatch(m_cb, 4, 4, 1);
    ASSERT_EQ(KmdModelHoldChannel(m_queueId, Gpu::EMIT_CHANNEL_COMPUTE, 1), 1);
    Submit();
    EXPECT_TRUE(WorkDone().empty()) << "the held channel started nothing";
    Release();

    const std::vector<KmdModelJob> work = WorkDone();
    ASSERT_EQ(work.size(), 3u);
    EXPECT_EQ(work[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    EXPECT_EQ(work[0].index, Core::JOB_INDEX_START);
    EXPECT_EQ(work[1].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_CACHE_FLUSH));
    EXPECT_EQ(work[1].cacheFlushFlags, 0x3E73u);
    EXPECT_EQ(work[2].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    EXPECT_EQ(work[2].index, Core::JOB_INDEX_START + 1);
}

// Across channels the barrier is a sync command: a fill after a dispatch
// waits for the held dispatch with the barrier, and runs ahead of it
// without one.
TEST_F(BarrierModelTest, ATransferAfterAComputeBarrierWaitsForTheDispatch)
{
    for (bool barrier : {true, false}) {
        SCOPED_TRACE(barrier ? "with the barrier" : "without a barrier");
        ASSERT_EQ(Begin(), VK_SUCCESS);
        KmdModelResetLog();
        vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_COMPUTE, Handle(ComputePipeline()));
        Core::Buffer buffer;
        buffer.address = Impl().GetCommandMemAllocator()->AllocSameVa(256, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        ASSERT_NE(buffer.address, 0u);
        buffer.size = 256;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer.address);
        memset(bytes, 0, 256);
        const size_t before = WorkDone().size();

        vkCmdDispatch(m_cb, 8, 8, 1);
        if (barrier) {
            Barrier(COMPUTE, TRANSFER);
        }
        Core::FillBuffer(Front(), buffer, 0, 256, 0x11111111U);
        ASSERT_EQ(KmdModelHoldChannel(m_queueId, Gpu::EMIT_CHANNEL_COMPUTE, 1), 1);
        Submit();
        std::vector<KmdModelJob> work = WorkDone();
        if (barrier) {
            EXPECT_EQ(work.size(), before) << "the fill waits behind the dispatch";
            EXPECT_EQ(bytes[0], 0u);
        } else {
            ASSERT_EQ(work.size(), before + 1);
            EXPECT_EQ(work.back().fcpCommand, static_cast<uint32_t>(GPU_FCP_CMD_BUFFER_CLEAR));
        }
        Release();
        work = WorkDone();
        ASSERT_EQ(work.size(), before + 2);
        const KmdModelJob& first = work[before];
        const KmdModelJob& second = work[before + 1];
        EXPECT_EQ(first.type, static_cast<uint32_t>(barrier ? GPU_JDH_JOB_TYPE_COMPUTE : GPU_JDH_JOB_TYPE_NULL));
        EXPECT_EQ(second.type, static_cast<uint32_t>(barrier ? GPU_JDH_JOB_TYPE_NULL : GPU_JDH_JOB_TYPE_COMPUTE));
        EXPECT_EQ(bytes[0], 0x11u);
        EXPECT_EQ(bytes[255], 0x11u);
    }
}

}  // namespace
