// Barriers recorded between dispatches are kept by the emulated device: a
// job after a barrier starts only once the jobs before it have completed,
// with the channel of the earlier job held by the model as behind a long
// job.  The buffer is recorded on the driver's own command buffer and
// submitted through its queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/stage_masks.h"
#include "umd/vulkan/draw/tests/barrier_model_fixture.h"

namespace {

class BarrierModelTest : public BarrierModelRecording<DeviceRecordingTest> {
protected:
    void Barrier(uint64_t src, uint64_t dst) override
    {
        Core::PipelineBarrierInfo info{};
        info.srcStageMask = static_cast<VkPipelineStageFlags>(src);
        info.dstStageMask = static_cast<VkPipelineStageFlags>(dst);
        Front().PipelineBarrier(0, info);
    }
    void Submit() override
    {
        ASSERT_EQ(Front().End(), EC_SUCCESS);
        ASSERT_EQ(SubmitBatch(m_queueHandle, {m_cbObject}, VK_NULL_HANDLE), EC_SUCCESS);
        KmdModelPump();
    }
};

// Compute after compute: the cache flush sits between the two dispatches
// on the compute chain, and the second dispatch starts after the first.
TEST_F(BarrierModelTest, TwoDispatchesAroundAComputeBarrierRunInOrder)
{
    Front().Dispatch(0, 0, 0, 8, 8, 1);
    Barrier(COMPUTE, COMPUTE);
    Front().Dispatch(0, 0, 0, 4, 4, 1);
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

}  // namespace
