// A recorded dispatch runs on the emulated command processor: the command
// buffer's lists go through the device queue's ring as job-chain entries,
// the compute area's stores land in GPU memory and the stored compute job
// reaches the compute channel; an indirect dispatch's patch job reads the
// group counts where the buffer and offset put them.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/cjd.h"
#include "umd/desc/cq_entry.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fcp_program.h"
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

TEST_F(DispatchModelTest, APatchJobReadsTheCountsAtTheBufferAddressPlusTheOffset)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));

    // The buffer starts 32 bytes into its memory so that its address is not
    // the memory's; 12 puts the counts across two 16-byte lines, 40 within
    // the third, and 64 KiB far past the first page.
    struct Case {
        uint64_t offset;
        uint32_t groups[3];
    } const cases[] = {{0, {2, 3, 4}}, {12, {5, 1, 6}}, {40, {7, 2, 1}}, {0x10000, {1, 9, 3}}};
    constexpr uint64_t BUFFER_SKIP = 32;
    constexpr uint64_t BUFFER_BYTES = 0x10000 + 64;
    const uint64_t memory = Impl().GetCommandMemAllocator()->AllocSameVa(BUFFER_SKIP + BUFFER_BYTES, 64,
                                                                          Core::DEV_MEM_TYPE_CMD_SAME_VA);
    ASSERT_NE(memory, 0u);
    // Zero counts elsewhere: a patch reading the wrong place makes a null job.
    memset(reinterpret_cast<void*>(memory), 0, BUFFER_SKIP + BUFFER_BYTES);
    Core::Buffer args;
    args.address = memory + BUFFER_SKIP;
    args.size = BUFFER_BYTES;
    for (const Case& c : cases) {
        memcpy(reinterpret_cast<void*>(args.address + c.offset), c.groups, sizeof(c.groups));
    }

    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    for (const Case& c : cases) {
        Front().DispatchIndirect(args, c.offset);
    }
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    Submit(*triple);
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);

    std::vector<KmdModelJob> jobs(32);
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    std::vector<const KmdModelJob*> patches;
    std::vector<const KmdModelJob*> computes;
    for (const KmdModelJob& job : jobs) {
        if (job.fcpProgram == GPU_FCP_TYPE_DISPATCH_INDIRECT) {
            patches.push_back(&job);
        } else if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            computes.push_back(&job);
        }
    }
    ASSERT_EQ(patches.size(), std::size(cases));
    ASSERT_EQ(computes.size(), std::size(cases));
    for (size_t d = 0; d < std::size(cases); ++d) {
        const Case& c = cases[d];
        SCOPED_TRACE(c.offset);
        // The program's inputs in package order: its parameters, the
        // compute job's bytes, then the lines holding the counts.
        std::vector<KmdModelPointer> inputs;
        for (uint32_t k = 0; k < patches[d]->followedCount; ++k) {
            if (patches[d]->followed[k].what == Kmd::CP_POINTER_FCP_INPUT) {
                inputs.push_back(patches[d]->followed[k]);
            }
        }
        ASSERT_EQ(inputs.size(), 3u);
        const uint64_t at = args.address + c.offset;
        EXPECT_EQ(inputs[2].address, at & ~uint64_t{15});
        EXPECT_EQ(inputs[2].bytes, ((at % 16 + 12 + 15) / 16) * 16);
        const void* parameters = reinterpret_cast<const void*>(inputs[0].address);
        EXPECT_EQ(DescLayout::Load<DescLayout::FcpProgram::DispatchIndirect::IndirectOffset>(parameters), at % 16);
        // and the compute job ran with those counts.
        EXPECT_EQ(computes[d]->groups[0], c.groups[0]);
        EXPECT_EQ(computes[d]->groups[1], c.groups[1]);
        EXPECT_EQ(computes[d]->groups[2], c.groups[2]);
    }
}
