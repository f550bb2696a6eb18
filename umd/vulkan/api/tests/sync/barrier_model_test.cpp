// A barrier between a dispatch and a fill is kept by the emulated device:
// the fill after it starts only once the dispatch has completed, with the
// compute channel held by the model as behind a long job.  The buffers
// are recorded and submitted through the entry points: no folder below
// them has both the dispatches (the draw folder's) and the fills (the
// transfers').  Barriers between dispatches are the draw folder's test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/stage_masks.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/testsupport/workers.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/draw/tests/barrier_model_fixture.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

class BarrierModelTest : public BarrierModelRecording<RecordingTest> {
protected:
    void Barrier(uint64_t src, uint64_t dst) override
    {
        vkCmdPipelineBarrier(m_cb, static_cast<VkPipelineStageFlags>(src), static_cast<VkPipelineStageFlags>(dst), 0, 0,
                             nullptr, 0, nullptr, 0, nullptr);
    }
    // Submits the buffer as an application does.
    void Submit() override
    {
        ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &m_cb;
        ASSERT_EQ(vkQueueSubmit(m_queueHandle, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        KmdModelPump();
    }
};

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
