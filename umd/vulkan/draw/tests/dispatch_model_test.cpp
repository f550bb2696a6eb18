// A recorded dispatch runs on the emulated command processor: the command
// buffer's lists go through the device queue's ring as job-chain entries,
// the compute area's stores land in GPU memory and the stored compute job
// reaches the compute channel.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/cjd.h"
#include "umd/desc/cq_entry.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/device/queue.h"

namespace {

class DispatchModelTest : public DeviceRecordingTest {
protected:
    void Submit(Base::TriQueue& triple) { SubmitToRing(*Impl().GetCommandListPool(), triple); }
};

}  // namespace

TEST_F(DispatchModelTest, StoresLandInMemoryAndTheComputeJobRunsOnChannelTwo)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));

    // The compute area's job type comes from the device's command-area
    // image, which Begin loaded.
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    Front().Dispatch(0, 0, 0, 100, 50, 1);
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    uint64_t stored = 0;
    for (const Instruction& inst : Recorded()) {
        if (inst.opCode == Core::CQ::Cmd::LdSt::opCode) {
            stored = inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32;
        }
    }
    ASSERT_NE(stored, 0u);
    memset(reinterpret_cast<void*>(stored), 0xEE, 192);
    Submit(*triple);

    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    // The store copied the compute area out of the command processor's
    // memory, with the fields the dispatch set.
    std::vector<uint8_t> tcm(192);
    ASSERT_TRUE(KmdModelQueueTcm(queueId, 704, tcm.data(), tcm.size()));
    EXPECT_EQ(memcmp(tcm.data(), reinterpret_cast<const void*>(stored), tcm.size()), 0);
    const void* job = reinterpret_cast<const void*>(stored);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(job), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(job), 10u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::JobDimensions>(job), 0x31C603Fu);
    EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::Splits>(job), 0x069434C3u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::InvocationIds>(job), 0x3407E000u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::CsdPtr>(job), (stored + 96) & 0xFFFFFFFFu);

    // The compute channel got the stored job, closed as its chain's end.
    uint64_t addresses[4] = {};
    int chainEnds[4] = {};
    ASSERT_EQ(KmdModelQueueEmits(queueId, 2, addresses, chainEnds, 4), 1u);
    EXPECT_EQ(addresses[0], stored);
    EXPECT_EQ(chainEnds[0], 1);
    KmdModelJob jobs[4] = {};
    ASSERT_EQ(KmdModelQueueJobs(queueId, jobs, 4), 1u);
    EXPECT_EQ(jobs[0].address, stored);
    EXPECT_EQ(jobs[0].channel, 2u);
    EXPECT_EQ(jobs[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    EXPECT_EQ(jobs[0].index, 10u);
}
