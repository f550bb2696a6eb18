// Transform feedback under the emulated tessellation, recorded into a
// command buffer on the emulated device: the third passes of a batch go out
// with their capture copies aimed at their own draws' tables, jobs stored
// without a running capture go out alone, and a program that captures
// nothing gets no copy into its table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "umd/vulkan/draw/tests/draw_recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rmu.h"
#include "umd/desc/xfb_state_block.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/shader/tess_evaluation_shader.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace {

constexpr uint32_t TC_TESS_STAGES = 23;
constexpr uint32_t TC_PLAIN_STAGES = 0x11;
constexpr uint64_t TC_INTERFACE = 0x0000004000300000ULL;
constexpr uint64_t TC_OUTPUT_BASE = 0x0000004000200000ULL;
constexpr uint32_t TC_WINDOW_BYTES = 480;
constexpr uint32_t TC_URT_INTERFACE = 17;
constexpr uint32_t TC_NO_SET = 0xFFFF;
// The capturing program's slots in its output stage's table.
constexpr uint32_t TC_BUFFER_SLOT = 0x20;
constexpr uint32_t TC_CAPACITY_SLOT = 0x28;
constexpr uint32_t TC_STRIDE_SLOT = 0x30;
constexpr uint64_t TC_MAX_XF_PRIMITIVE_BYTE = DescLayout::Bjd::MaxXfPrimitive::offset / 8;
// The flush between emulation passes.
constexpr uint32_t TC_PASS_FLUSH = 0x3C29;

// The 160-byte copies of the binning descriptor a tessellated draw stores,
// passes 2 and 3 in that order: the last is the third pass's job.
uint64_t TcThirdPass(const std::vector<Instruction>& list)
{
    uint64_t last = 0;
    for (const Instruction& inst : list) {
        const bool store = inst.opCode == OP_LDST && (inst.words[3] & 0x10000U) == 0;
        if (store && (inst.words[3] & 0xFFFFU) == 0 && inst.words[2] >> 16 == DescLayout::Bjd::BYTES) {
            last = inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32;
        }
    }
    return last;
}

std::vector<uint64_t> TcEmits(const std::vector<Instruction>& list)
{
    std::vector<uint64_t> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            out.push_back(JobDecoder::EmitAddress(inst));
        }
    }
    return out;
}

// An emitted job for reading an order: the name the test gave it, else
// its kind.
std::string TcKind(uint64_t job, const std::map<uint64_t, std::string>& named)
{
    if (const auto it = named.find(job); it != named.end()) {
        return it->second;
    }
    return JobKind(job);
}

// The third passes' part of a batch: what follows the second pass flush.
std::vector<uint64_t> TcThirdSection(const std::vector<uint64_t>& emits)
{
    int flushes = 0;
    for (size_t i = 0; i < emits.size(); ++i) {
        if (TcKind(emits[i], {}) == "cfd3C29" && ++flushes == 2) {
            return std::vector<uint64_t>(emits.begin() + static_cast<long>(i) + 1, emits.end());
        }
    }
    return {};
}

class TessCaptureTest : public DrawRecordingTest {
protected:
    void SetUp() override
    {
        DrawRecordingTest::SetUp();
        // Both stages build a table of their own on every draw; the
        // evaluation stage also runs as the rendering vertex stage, so its
        // table holds the output slots.
        for (Core::Shader* stage : {static_cast<Core::Shader*>(&m_vertex), static_cast<Core::Shader*>(&m_evaluation)}) {
            Core::ShaderTestAccess::SetInterfaceAddress(*stage, TC_INTERFACE);
            Core::ShaderTestAccess::Uniforms(*stage).resourceMask = 0x1;
            Core::ShaderTestAccess::Ebin(*stage) = {&m_slice, 1, 16, nullptr};
        }
        m_evaluation.renderingVariant = true;
    }
    void TearDown() override
    {
        Core::ShaderTestAccess::SetInterfaceAddress(m_vertex, 0);
        Core::ShaderTestAccess::SetInterfaceAddress(m_evaluation, 0);
        DrawRecordingTest::TearDown();
    }

    // A program of the stages above, capturing binding 0 (stride 16)
    // through the slots above when asked.
    Core::Program& NewProgram(uint32_t stages, bool captures)
    {
        m_programs.push_back(StandInGraphicsProgram());
        Core::Program& program = *m_programs.back();
        program.info.stageMask = stages;
        program.graphicStages.vertex = &m_vertex;
        if (stages == TC_TESS_STAGES) {
            program.graphicStages.tessEvaluation = &m_evaluation;
        }
        if (captures) {
            Core::XfbInfo& xfb = program.info.xfb;
            xfb.enabled = 1;
            xfb.bufferUsed[0] = 1;
            xfb.bufferValue[0] = 16;
            xfb.bufferDecoration[0] = TC_BUFFER_SLOT;
            xfb.stride[0] = TC_STRIDE_SLOT;
            xfb.auxValue = TC_CAPACITY_SLOT;
        }
        return program;
    }
    // Its pipeline, of 4-point patches and triangles, bound.
    void Bind(Core::Program& program)
    {
        m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
        Core::Pipeline& pipeline = *m_pipelines.back();
        pipeline.SetProgram(&program);
        pipeline.GetInfo().patchControlPoints = 4;
        pipeline.GetInfo().primitiveType = 2;
        if (program.info.stageMask == TC_PLAIN_STAGES) {
            ASSERT_NO_FATAL_FAILURE(GiveStateImage(program, pipeline));
        }
        Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &pipeline);
    }

    // A window of 480 bytes, bound, in a render pass, for transform
    // feedback in the extended mode or in CPU mode.
    void Prepare(bool cpuMode)
    {
        Impl().SetXfbExternedMode(!cpuMode);
        const VkRenderPassBeginInfo pass = KeptEmptyPass();
        Front().BeginRenderPass(&pass);
        m_output.BindBufferMemoryInternal(TC_OUTPUT_BASE, TC_WINDOW_BYTES);
        Core::Buffer* buffers[] = {&m_output};
        const uint64_t offsets[] = {0};
        Core::BindXfbBuffers(Front(), 0, 1, buffers, offsets, nullptr);
    }
    // Begins transform feedback with the bound pipeline's strides.
    void BeginCapture()
    {
        Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        ASSERT_TRUE(Impl().GetXfbState().active);
        ASSERT_NE(Impl().GetXfbState().remainingBuffer, 0u);
    }

    // One tessellated draw: its third pass's job and the table the draw's
    // resource-mapping record names for its output stage.
    struct TessDraw {
        std::vector<Instruction> list;
        uint64_t job = 0;
        uint64_t table = 0;
    };
    TessDraw Draw()
    {
        TessDraw d;
        d.list = RecordedBy([&] { Core::Draw(Front(), 8, 1, 0, 0, 0, false); });
        d.job = TcThirdPass(d.list);
        const Core::GpuRmu* rmu = Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu;
        EXPECT_NE(rmu, nullptr);
        if (rmu != nullptr) {
            const uint64_t field = DescLayout::Load<DescLayout::Rmu::TesRmuAddr>(rmu->bytes);
            d.table = JobDecoder::Widen(static_cast<uint32_t>(field << 4), reinterpret_cast<uint64_t>(rmu));
            EXPECT_EQ(DescLayout::Load<DescLayout::Rmu::VsRmuAddr>(rmu->bytes), field);
        }
        EXPECT_NE(d.job, 0u);
        return d;
    }

    // The copies a capture makes for one job of `table`: the window
    // address, the vertex capacity, the job's primitive limit.
    std::vector<JobDecoder::DmaCommand> Copies(uint64_t table, uint64_t job)
    {
        const uint64_t remaining = Impl().GetXfbState().remainingBuffer;
        return {{table + TC_BUFFER_SLOT, remaining, 8},
                {table + TC_CAPACITY_SLOT, remaining + DescLayout::Xfb::MAX_VERTICES_OFFSET, 4},
                {job + TC_MAX_XF_PRIMITIVE_BYTE, remaining + DescLayout::Xfb::MAX_PRIMITIVES_OFFSET, 4}};
    }

    void Finish()
    {
        Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        Front().EndRenderPass();
        EXPECT_EQ(Front().End(), EC_SUCCESS);
    }

    Core::VertexShader m_vertex{m_host, Core::ApiMode::VULKAN};
    Core::TessellationEvaluationShader m_evaluation{m_host, Core::ApiMode::VULKAN};
    const Core::RmuSlice m_slice = {Core::RmuSlice::MakeKey(TC_NO_SET, TC_URT_INTERFACE), 0x10, 0, 64};
    std::vector<std::unique_ptr<Core::Program>> m_programs;
    std::vector<std::unique_ptr<Core::Pipeline>> m_pipelines;
    Core::Buffer m_output;
};

// Two tessellated draws of two pipelines under one capture: when the batch
// goes out (here at the bind of a plain pipeline), each third pass has its
// window copy before it, aimed at its own draw's table, and its position
// patch after it.  The draw after the batch captures through its own table
// again.
TEST_F(TessCaptureTest, EachThirdPassCapturesThroughItsOwnDrawsTable)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(false));
    ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_TESS_STAGES, true)));
    ASSERT_NO_FATAL_FAILURE(BeginCapture());
    const TessDraw a = Draw();
    ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_TESS_STAGES, true)));
    const TessDraw b = Draw();
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    ASSERT_NE(a.table, 0u);
    ASSERT_NE(b.table, 0u);
    ASSERT_NE(a.table, b.table);
    // Nothing goes out before the batch does.
    EXPECT_TRUE(TcEmits(a.list).empty());
    EXPECT_TRUE(TcEmits(b.list).empty());

    Core::Program& plain = NewProgram(TC_PLAIN_STAGES, true);
    std::vector<Instruction> list;
    ASSERT_NO_FATAL_FAILURE(list = RecordedBy([&] { Bind(plain); }));
    const std::vector<uint64_t> third = TcThirdSection(TcEmits(list));
    const std::map<uint64_t, std::string> named = {{a.job, "A"}, {b.job, "B"}};
    std::vector<std::string> kinds;
    for (const uint64_t e : third) {
        kinds.push_back(TcKind(e, named));
    }
    ASSERT_EQ(kinds, (std::vector<std::string>{"dma", "A", "fcp10", "dma", "B", "fcp10", "cfd3C29"}));
    EXPECT_EQ(JobDecoder::DmaCommands(third[0]), Copies(a.table, a.job));
    EXPECT_EQ(JobDecoder::DmaCommands(third[3]), Copies(b.table, b.job));
    // The batch leaves the capture state naming no table of its own.
    EXPECT_EQ(Impl().GetXfbState().rmuAddress, 0u);

    const std::vector<Instruction> next = RecordedBy([&] { Core::Draw(Front(), 3, 1, 0, 0, 0, false); });
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    const uint64_t own = Impl().GetVertexRmuTable();
    ASSERT_NE(own, 0u);
    ASSERT_NE(own, b.table);
    std::vector<JobDecoder::DmaCommand> copies;
    for (const uint64_t e : TcEmits(next)) {
        if (TcKind(e, {}) == "dma") {
            const std::vector<JobDecoder::DmaCommand> c = JobDecoder::DmaCommands(e);
            copies.insert(copies.end(), c.begin(), c.end());
        }
    }
    ASSERT_GE(copies.size(), 2u);
    EXPECT_EQ(copies[0].dst, own + TC_BUFFER_SLOT);
    EXPECT_EQ(copies[1].dst, own + TC_CAPACITY_SLOT);
    Finish();
}

// A job stored before the capture began, or while it was paused, goes out
// alone in the batch: no copies, no position patch, and the captured job
// beside it still copies into its own table.  A paused draw empties its
// vertex capacity when it is recorded.
TEST_F(TessCaptureTest, JobsStoredWithoutARunningCaptureGoOutAlone)
{
    struct Case {
        const char* name;
        bool beforeBegin;   // else paused
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"stored before the capture began", true, {"A", "dma", "B", "fcp10", "cfd3C29"}},
        {"stored while paused", false, {"dma", "A", "fcp10", "B", "cfd3C29"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Prepare(false));
        ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_TESS_STAGES, true)));
        if (!c.beforeBegin) {
            ASSERT_NO_FATAL_FAILURE(BeginCapture());
        }
        const TessDraw a = Draw();
        if (c.beforeBegin) {
            ASSERT_NO_FATAL_FAILURE(BeginCapture());
        } else {
            Impl().SetXfbPause(true);
        }
        ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_TESS_STAGES, true)));
        const TessDraw b = Draw();
        Impl().SetXfbPause(false);
        ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);

        // Only the paused draw records a job of its own: the fill of its
        // vertex capacity.
        std::vector<std::string> drawn;
        for (const uint64_t e : TcEmits(b.list)) {
            drawn.push_back(TcKind(e, {}));
        }
        if (c.beforeBegin) {
            EXPECT_TRUE(drawn.empty());
        } else {
            ASSERT_EQ(drawn, std::vector<std::string>{"clear"});
            const JobDecoder::FcpCommand fill = JobDecoder::ReadFcp(TcEmits(b.list)[0]);
            EXPECT_EQ(fill.clearAddress, b.table + TC_CAPACITY_SLOT);
            EXPECT_EQ(fill.clearValue, 0u);
            EXPECT_EQ(fill.clearWords, 1u);
        }

        const std::vector<uint64_t> third =
            TcThirdSection(TcEmits(RecordedBy([&] { Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr); })));
        ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
        const std::map<uint64_t, std::string> named = {{a.job, "A"}, {b.job, "B"}};
        std::vector<std::string> kinds;
        for (const uint64_t e : third) {
            kinds.push_back(TcKind(e, named));
        }
        ASSERT_EQ(kinds, c.order);
        const TessDraw& captured = c.beforeBegin ? b : a;
        EXPECT_EQ(JobDecoder::DmaCommands(third[c.beforeBegin ? 1 : 0]), Copies(captured.table, captured.job));
        Front().EndRenderPass();
        EXPECT_EQ(Front().End(), EC_SUCCESS);
    }
}

// A program that writes no binding has no capacity slot: under a capture
// its draws copy nothing into their tables (the slot offset 0 would land on
// the table's first word), only the job's primitive limit.
// An evaluation stage that does not also run as the rendering vertex stage
// still captures through its own table: its draw's third pass copies the
// window into the evaluation table the draw built, not into the vertex
// stage's.
TEST_F(TessCaptureTest, AnEvaluationStageWithoutItsRenderingProgramCapturesThroughItsOwnTable)
{
    m_evaluation.renderingVariant = false;
    ASSERT_NO_FATAL_FAILURE(Prepare(false));
    ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_TESS_STAGES, true)));
    ASSERT_NO_FATAL_FAILURE(BeginCapture());
    const std::vector<Instruction> drawn = RecordedBy([&] { Core::Draw(Front(), 8, 1, 0, 0, 0, false); });
    const uint64_t job = TcThirdPass(drawn);
    ASSERT_NE(job, 0u);
    const Core::GpuRmu* rmu = Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu;
    ASSERT_NE(rmu, nullptr);
    const uint64_t field = DescLayout::Load<DescLayout::Rmu::TesRmuAddr>(rmu->bytes);
    const uint64_t table = JobDecoder::Widen(static_cast<uint32_t>(field << 4), reinterpret_cast<uint64_t>(rmu));
    const uint64_t vertexField = DescLayout::Load<DescLayout::Rmu::BvsCsRtRmuAddr>(rmu->bytes);
    ASSERT_NE(field, 0u);
    ASSERT_NE(vertexField, 0u);
    ASSERT_NE(field, vertexField) << "the two stages build tables of their own";
    const std::vector<uint64_t> third =
        TcThirdSection(TcEmits(RecordedBy([&] { Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr); })));
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    ASSERT_FALSE(third.empty());
    ASSERT_EQ(TcKind(third[0], {}), "dma");
    EXPECT_EQ(JobDecoder::DmaCommands(third[0]), Copies(table, job));
    Front().EndRenderPass();
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(TessCaptureTest, AProgramThatCapturesNothingCopiesNothingIntoItsTable)
{
    // Through the third pass, by DMA.
    ASSERT_NO_FATAL_FAILURE(Prepare(false));
    ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_TESS_STAGES, false)));
    ASSERT_NO_FATAL_FAILURE(BeginCapture());
    const TessDraw d = Draw();
    const std::vector<uint64_t> third =
        TcThirdSection(TcEmits(RecordedBy([&] { Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr); })));
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    ASSERT_EQ(third.size(), 4u);
    const uint64_t remaining = Impl().GetXfbState().remainingBuffer;
    EXPECT_EQ(JobDecoder::DmaCommands(third[0]),
              (std::vector<JobDecoder::DmaCommand>{
                  {d.job + TC_MAX_XF_PRIMITIVE_BYTE, remaining + DescLayout::Xfb::MAX_PRIMITIVES_OFFSET, 4}}));
    Front().EndRenderPass();
    ASSERT_EQ(Front().End(), EC_SUCCESS);

    // Through an ordinary draw in CPU mode, written on the CPU: the second
    // draw reuses the first one's table, whose first word stays as it was.
    ASSERT_EQ(Begin(), EC_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Prepare(true));
    ASSERT_NO_FATAL_FAILURE(Bind(NewProgram(TC_PLAIN_STAGES, false)));
    ASSERT_NO_FATAL_FAILURE(BeginCapture());
    Core::Draw(Front(), 3, 1, 0, 0, 0, false);
    const uint64_t table = Impl().GetVertexRmuTable();
    ASSERT_NE(table, 0u);
    constexpr uint32_t sentinel = 0xA5A5A5A5U;
    memcpy(reinterpret_cast<void*>(table), &sentinel, sizeof(sentinel));
    Core::Draw(Front(), 3, 1, 0, 0, 0, false);
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    ASSERT_EQ(Impl().GetVertexRmuTable(), table);
    uint32_t first = 0;
    memcpy(&first, reinterpret_cast<const void*>(table), sizeof(first));
    EXPECT_EQ(first, sentinel);
    Finish();
}

}  // namespace
