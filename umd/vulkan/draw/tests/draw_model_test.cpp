// A render pass with draws, recorded with a stand-in graphics program and
// submitted to the emulated device: the draws' stores land in memory, their
// binning jobs run on the binning channel with their indices, the pass's
// tiling and rendering jobs complete, and the fence signals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/draw/tests/draw_recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/jdh.h"

namespace {

class DrawModelTest : public DrawRecordingTest {
protected:
    // One subpass without attachments over a 64 x 32 frame buffer.
    void MakePass() { m_begin = Passes().EmptyPass({64, 32}, 1); }

    VkRenderPassBeginInfo m_begin{};
};

}  // namespace

TEST_F(DrawModelTest, APassWithThreeDrawsRunsOnTheDevice)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    ASSERT_NO_FATAL_FAILURE(MakePass());

    Front().BeginRenderPass(&m_begin);
    Core::Pipeline& pipeline = GraphicsPipeline();
    ASSERT_NO_FATAL_FAILURE(GiveStateImage(*m_graphicsProgram, pipeline));
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &pipeline);
    const size_t before = Recorded().size();
    for (uint32_t i = 0; i < 3; ++i) {
        Core::Draw(Front(), 3 * (i + 1), 1, 0, 0, 0, false);
    }
    // Each draw stores its binning job (TCM byte 0) to fresh memory and
    // emits that copy.
    std::vector<uint64_t> stored;
    const std::vector<Instruction> all = Recorded();
    for (size_t i = before; i < all.size(); ++i) {
        const Instruction& inst = all[i];
        if (inst.opCode == Core::CQ::Cmd::LdSt::opCode && (inst.words[3] & 0xFFFFU) == 0) {
            stored.push_back(inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32);
        }
    }
    ASSERT_EQ(stored.size(), 3u);
    Front().EndRenderPass();
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    for (uint64_t job : stored) {
        memset(reinterpret_cast<void*>(job), 0xEE, 192);
    }

    ASSERT_NO_FATAL_FAILURE(SubmitAndWait(queue));
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);

    // The stores replaced the filler with the jobs the draws set up.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const void* job = reinterpret_cast<const void*>(stored[i]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(job), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_BINNING));
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(job), 10u + i);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::VertexCount>(job), 3u * (i + 1));
    }

    // The tiling job, the three binning jobs in order, then the rendering
    // job: the jobs that do work, in completion order.
    std::vector<KmdModelJob> jobs(256);
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    std::vector<KmdModelJob> work;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_BINNING || job.type == GPU_JDH_JOB_TYPE_TILING ||
            job.type == GPU_JDH_JOB_TYPE_RENDER) {
            work.push_back(job);
        }
    }
    ASSERT_EQ(work.size(), 5u);
    EXPECT_EQ(work[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_TILING));
    EXPECT_EQ(work[0].index, 2u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(work[1 + i].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_BINNING));
        EXPECT_EQ(work[1 + i].address, stored[i]);
        EXPECT_EQ(work[1 + i].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_BINNING));
        EXPECT_EQ(work[1 + i].index, 10u + i);
    }
    EXPECT_EQ(work[4].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_RENDER));
    EXPECT_EQ(work[4].channel, 0u);
    EXPECT_EQ(work[4].index, 10u);
}
