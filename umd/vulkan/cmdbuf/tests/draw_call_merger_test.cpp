// The draw-call merger and state bundle of a recording command buffer: the
// fixed answers that keep every caller on its ordinary path, and that none
// of their operations writes a command word.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/vulkan/cmdbuf/draw_call_merger.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace {

using DrawCallMergerTest = DeviceRecordingTest;

void ExpectSameInstructions(const std::vector<Instruction>& before, const std::vector<Instruction>& after)
{
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].opCode, before[i].opCode) << "instruction " << i;
        EXPECT_EQ(after[i].words, before[i].words) << "instruction " << i;
    }
}

}  // namespace

TEST_F(DrawCallMergerTest, EveryOperationAnswersTheFixedResultAndRecordsNothing)
{
    Core::CommandBufferInternal& impl = Impl();
    Core::DrawCallMerger& merger = impl.GetDrawCallMerger();
    Core::StateBundle& bundle = impl.GetStateBundle();
    Core::Program program(m_host);
    Core::Pipeline& pipeline = GraphicsPipeline();
    Core::ResourceInfo info = impl.CreateResourceInfo(Core::PIPELINE_KIND_GRAPHICS, Gpu::CqInstSubChannelType{});
    Core::GpuRmu rmu = {};
    Core::DescriptorSet set;
    Core::RenderPassInstance instance(m_host);
    const Core::CommandBufferBeginInfo beginInfo = {};
    const std::vector<Instruction> before = Recorded();

    // Drawing answers: every shape of draw is recorded normally, never
    // merged or dropped.
    struct DrawCase {
        const char* name;
        Core::DrawCallMergerBase::DrawInfo draw;
    };
    const DrawCase draws[] = {
        {"direct", {false, 3, 1, 0, 0, 0}},
        {"indexed with negative vertex offset", {true, 36, 4, 6, -2, 1}},
        {"empty", {false, 0, 0, 0, 0, 0}},
        {"largest", {true, UINT32_MAX, UINT32_MAX, UINT32_MAX, INT32_MIN, UINT32_MAX}},
    };
    for (const DrawCase& c : draws) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merger.TryMerge(c.draw), Core::DrawCallMergerBase::MERGE_RECORD_NORMALLY);
        EXPECT_EQ(merger.TryMerge(c.draw), 1u);
        EXPECT_FALSE(merger.IsMergeable());
    }

    // The operations that only a mergeable draw reaches refuse, so a branch
    // taken by mistake cannot record a half-built draw; the state bundle
    // succeeds at every subpass point.
    struct ResultCase {
        const char* name;
        ErrorCode result;
        ErrorCode expected;
    };
    const ResultCase results[] = {
        {"UpdateVertexBuffer 0", merger.UpdateVertexBuffer(0), EC_FAILURE},
        {"UpdateVertexBuffer 16", merger.UpdateVertexBuffer(16), EC_FAILURE},
        {"BuildSbd", merger.BuildSbd(program, 0, info), EC_FAILURE},
        {"BuildRmu", merger.BuildRmu(rmu, program, info), EC_FAILURE},
        {"BeginSubpass", bundle.BeginSubpass(instance), EC_SUCCESS},
        {"EndSubpass", bundle.EndSubpass(instance), EC_SUCCESS},
        {"BuildJobDoneSync", bundle.BuildJobDoneSync(*impl.GetCommandListPool()), EC_SUCCESS},
    };
    for (const ResultCase& c : results) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.result), static_cast<int>(c.expected));
    }
    EXPECT_EQ(static_cast<int>(EC_FAILURE), 3);

    merger.SetupMergeDraw(0x1000, &rmu);
    merger.AddDraw();
    merger.CompleteMergeDraw();
    merger.BeginCommandBuffer(beginInfo);
    merger.SetPipeline(pipeline, 0);
    merger.DisableMergeDraw();
    merger.EnableMergeDraw();
    merger.CheckDescriptorSet(set);
    merger.ShowMemUsage();
    merger.ShowStatAndClear();
    merger.Reset();
    bundle.Reset();

    const Core::GpuRmu zero = {};
    EXPECT_EQ(std::memcmp(&rmu, &zero, sizeof(rmu)), 0);
    EXPECT_FALSE(impl.GetCommandListPool()->HasError());
    ExpectSameInstructions(before, Recorded());
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}
