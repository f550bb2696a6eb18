// The post-binning side of an emulated geometry draw, recorded into a
// command buffer on the emulated device: the resource-mapping table the
// post-binning job reads (the geometry stage's binning- and rendering-vertex
// tables and the fragment stage's), what happens to the job when transform
// feedback is active or paused, and the failures of both; and a capturing
// geometry pipeline through the system loader.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/empty_pass.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/cmdbuf/tests/graphics_draw_param.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/validated_loader.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/desc/xfb_state_block.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/draw/geometry_emulation.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/shader/tests/fragment_shader_test_access.h"
#include "umd/vulkan/shader/tests/geometry_shader_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"

namespace {

using Core::AdvancedDrawManager;
using Core::GsData;

// Where the stages' interface data lies; the copies are only recorded, so
// nothing is read there.
constexpr uint64_t PB_GEOMETRY_INTERFACE = 0x0000004000300000ULL;
constexpr uint64_t PB_FRAGMENT_INTERFACE = 0x0000004000400000ULL;
constexpr uint64_t PB_OUTPUT_BASE = 0x0000004000200000ULL;
constexpr uint32_t PB_URT_INTERFACE = 17;
constexpr uint32_t PB_NO_SET = 0xFFFF;
// The capturing program's slots in the table its output stage reads.
constexpr uint32_t PB_BUFFER_SLOT = 0x20;
constexpr uint32_t PB_CAPACITY_SLOT = 0x28;
constexpr uint32_t PB_STRIDE_SLOT = 0x30;
constexpr uint64_t PB_MAX_XF_PRIMITIVE_BYTE = DescLayout::Bjd::MaxXfPrimitive::offset / 8;
constexpr uint64_t PB_VERTEX_COUNT_BYTE = DescLayout::Bjd::VertexCount::offset / 8;
constexpr uint32_t PB_FILTER_BIT = DescLayout::Dsc::AREA_BIT + DescLayout::Dsc::FS_SBD;

// A table address as a resource-mapping record keeps it, completed with
// the record's own 4 GiB window.
uint64_t PbTable(const Core::GpuRmu& rmu, uint64_t field)
{
    return JobDecoder::Widen(static_cast<uint32_t>(field << 4), reinterpret_cast<uint64_t>(&rmu));
}

std::vector<uint32_t> PbWords(const Instruction& inst)
{
    return inst.words;
}

template <size_t N>
std::vector<uint32_t> PbWords(const std::array<uint32_t, N>& words)
{
    return std::vector<uint32_t>(words.begin(), words.end());
}

// The M2M, barrier and SetDesc instructions of a list, as their words.
std::vector<std::vector<uint32_t>> PbTableInstructions(const std::vector<Instruction>& list)
{
    std::vector<std::vector<uint32_t>> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == Core::CQ::Cmd::M2M::opCode || inst.opCode == OP_BARRIER || inst.opCode == OP_SETDESC) {
            out.push_back(PbWords(inst));
        }
    }
    return out;
}

// An emitted job, for reading an order: "job" for the job the test names,
// else its kind.
std::string PbKind(uint64_t job, uint64_t named)
{
    return job == named ? "job" : JobKind(job);
}

std::vector<uint64_t> PbEmits(const std::vector<Instruction>& list)
{
    std::vector<uint64_t> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            out.push_back(JobDecoder::EmitAddress(inst));
        }
    }
    return out;
}

class GeometryPostBinningTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_program.kind = Core::PIPELINE_KIND_GRAPHICS;
        m_program.info.stageMask = 0x19;
        m_program.graphicStages.geometry = &m_stage;
        m_program.graphicStages.fragment = &m_fragment;
        m_pipeline.SetProgram(&m_program);
        m_pipeline.GetInfo().topology = 3;   // triangle list
        m_pipeline.GetInfo().primitiveType = 2;
        Core::GeometryShader::Info& info = Core::GeometryShaderTestAccess::Info(m_stage);
        info.maxOutputVertices = 3;
        info.invocations = 1;
        info.inputPrimitive = 4;   // triangles
        info.outputStride = 32;
        Core::ShaderTestAccess::SetInterfaceAddress(m_stage, PB_GEOMETRY_INTERFACE);
        Core::ShaderTestAccess::SetInterfaceAddress(m_fragment, PB_FRAGMENT_INTERFACE);
    }
    void TearDown() override
    {
        Core::GeometryShaderTestAccess::Info(m_stage).staticData = nullptr;
        Core::ShaderTestAccess::SetInterfaceAddress(m_stage, 0);
        Core::ShaderTestAccess::SetInterfaceAddress(m_fragment, 0);
        RecordingTest::TearDown();
    }

    // The stage's binning-vertex, rendering-vertex and fragment tables of
    // `bvs`, `rvs` and `fs` registers, each fed by the slices the test
    // keeps.
    void GiveTables(uint32_t bvs, uint32_t rvs, uint32_t fs)
    {
        m_stage.m_bvsEbinInfo = {m_bvsSlices, bvs != 0 ? 2U : 0U, bvs, nullptr};
        m_stage.m_rvsEbinInfo = {m_rvsSlices, rvs != 0 ? 1U : 0U, rvs, nullptr};
        Core::ShaderTestAccess::Ebin(m_fragment) = {m_fsSlices, fs != 0 ? 1U : 0U, fs, nullptr};
    }

    // The stage's output table {first, count}.
    void GiveOutputTable()
    {
        Core::GeometryShader::Info& info = Core::GeometryShaderTestAccess::Info(m_stage);
        info.isStatic = 1;
        info.staticData = reinterpret_cast<uint8_t*>(m_outputTable);
        info.staticDataSize = sizeof(m_outputTable);
        info.staticValue = 3;
    }

    AdvancedDrawManager::DrawParam Param() { return GraphicsDrawParam(Impl(), m_program, m_pipeline); }

    // A zeroed 36-byte post-binning table in command memory, as the draw
    // makes it.
    Core::GpuRmu* NewRmu()
    {
        const uint64_t block =
            Impl().GetCommandMemAllocator()->AllocSameVa(Core::RMU_BYTES, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        EXPECT_NE(block, 0u);
        if (block == 0) {
            return nullptr;
        }
        std::memset(reinterpret_cast<void*>(block), 0, Core::RMU_BYTES);
        return reinterpret_cast<Core::GpuRmu*>(block);
    }

    // Takes the command memory away: the next allocation of command
    // memory fails.  Callers give it back with RestoreMemory.
    // The begin's deferred list is opened first: the memory runs out for
    // the command under test.
    void ExhaustMemory()
    {
        OpenFirstList();
        KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
        UseUpCommandMemory(*Impl().GetCommandMemAllocator());
    }
    static void RestoreMemory() { KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0); }

    // The program captures binding 0 (stride 16) through the slots above.
    static void Capture(Core::Program& program)
    {
        Core::XfbInfo& xfb = program.info.xfb;
        xfb.enabled = 1;
        xfb.bufferUsed[0] = 1;
        xfb.bufferValue[0] = 16;
        xfb.bufferDecoration[0] = PB_BUFFER_SLOT;
        xfb.stride[0] = PB_STRIDE_SLOT;
        xfb.auxValue = PB_CAPACITY_SLOT;
    }

    // Binds a window of 480 bytes and begins transform feedback, in the
    // extended mode a Vulkan command buffer records or in CPU mode.
    void BeginCapture(bool cpuMode)
    {
        Impl().SetXfbExternedMode(!cpuMode);
        m_output.BindBufferMemoryInternal(PB_OUTPUT_BASE, 480);
        Core::Buffer* buffers[] = {&m_output};
        const uint64_t offsets[] = {0};
        Core::BindXfbBuffers(Front(), 0, 1, buffers, offsets, nullptr);
        Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        ASSERT_NE(Impl().GetXfbState().remainingBuffer, 0u);
    }

    Core::GeometryShader m_stage{m_host, Core::ApiMode::VULKAN};
    Core::FragmentShader m_fragment;
    Core::Program m_program{m_host};
    Core::Pipeline m_pipeline{m_host};
    Core::Buffer m_output;
    uint32_t m_outputTable[2] = {0x11, 7};
    // Two slices of the binning-vertex table, one of the rendering-vertex
    // table, one of the fragment table, all from the stages' interface
    // data: {key, source offset, table offset, bytes}.
    const Core::RmuSlice m_bvsSlices[2] = {{Core::RmuSlice::MakeKey(PB_NO_SET, PB_URT_INTERFACE), 0x10, 0, 32},
                                           {Core::RmuSlice::MakeKey(PB_NO_SET, PB_URT_INTERFACE), 0x40, 48, 16}};
    const Core::RmuSlice m_rvsSlices[1] = {{Core::RmuSlice::MakeKey(PB_NO_SET, PB_URT_INTERFACE), 0x20, 4, 8}};
    const Core::RmuSlice m_fsSlices[1] = {{Core::RmuSlice::MakeKey(PB_NO_SET, PB_URT_INTERFACE), 0, 8, 88}};
};

// ---- the post-binning table ----------------------------------------------------------------------

// The table names the geometry stage's binning-vertex table (its counting
// slots), its rendering-vertex table and the fragment stage's table, each
// filled by one copy per slice; the geometry tables end with two barriers
// each, and a fragment stage with the advanced filter gets a 256-byte
// aligned table and its filter descriptor.  A part without words writes
// nothing of its own.
TEST_F(GeometryPostBinningTest, TheTableNamesTheGeometryVertexTablesAndTheFragmentTable)
{
    struct Case {
        const char* name;
        uint32_t bvs, rvs, fs;
        bool filter;
    };
    const Case cases[] = {
        {"all three tables", 16, 8, 24, false},
        {"no binning-vertex words", 0, 8, 24, false},
        {"no fragment words", 16, 8, 0, false},
        {"filtered fragment table", 16, 8, 24, true},
    };
    const uint32_t barrier = Core::CQ::BarrierWord(Core::CQ::BARRIER_AFTER_M2M);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GiveTables(c.bvs, c.rvs, c.fs);
        Core::AdvancedTextureFilterInfo filter;
        filter.reuseMode = c.filter ? 2 : 0;
        filter.param0 = 64;
        filter.param1 = 4;
        const Core::FragmentShaderTestAccess::ScopedFilter lent(m_fragment, &filter);
        AdvancedDrawManager::DrawParam param = Param();
        Core::GpuRmu* rmu = NewRmu();
        ASSERT_NE(rmu, nullptr);
        const std::vector<Instruction> list = RecordedBy(
            [&] { EXPECT_EQ(AdvancedDrawManager::BuildPostBjdRmu(Impl(), param, rmu), EC_SUCCESS); });
        EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);

        namespace R = DescLayout::Rmu;
        const uint64_t bvs = PbTable(*rmu, DescLayout::Load<R::BvsCsRtRmuAddr>(rmu->bytes));
        const uint64_t rvs = PbTable(*rmu, DescLayout::Load<R::VsRmuAddr>(rmu->bytes));
        const uint64_t fs = PbTable(*rmu, DescLayout::Load<R::FsRmuAddr>(rmu->bytes));
        // The whole record: counts in 32-byte units, addresses in 16-byte
        // units, nothing else.
        uint8_t expected[Core::RMU_BYTES] = {};
        if (c.bvs != 0) {
            DescLayout::Store<R::BvsCsRtRmuCount>(expected, c.bvs / 8);
            DescLayout::Store<R::BvsCsRtRmuAddr>(expected, static_cast<uint32_t>(bvs) >> 4);
            EXPECT_EQ(bvs % 32, 0u);
        }
        DescLayout::Store<R::VsRmuCount>(expected, c.rvs / 8);
        DescLayout::Store<R::VsRmuAddr>(expected, static_cast<uint32_t>(rvs) >> 4);
        EXPECT_EQ(rvs % 32, 0u);
        if (c.fs != 0) {
            DescLayout::Store<R::FsRmuCount>(expected, c.fs / 8);
            DescLayout::Store<R::FsRmuAddr>(expected, static_cast<uint32_t>(fs) >> 4);
            EXPECT_EQ(fs % (c.filter ? 256 : 32), 0u);
        }
        EXPECT_EQ(std::vector<uint8_t>(rmu->bytes, rmu->bytes + Core::RMU_BYTES),
                  std::vector<uint8_t>(expected, expected + Core::RMU_BYTES));
        // The tables hold their registers and do not overlap.
        struct Span {
            uint64_t at, bytes;
        };
        std::vector<Span> spans = {{rvs, c.rvs * 4ULL}};
        if (c.bvs != 0) {
            spans.push_back({bvs, c.bvs * 4ULL});
            // The binning-vertex table starts zeroed: the slots the compute
            // passes count into start at 0.
            for (uint32_t i = 0; i < c.bvs * 4; ++i) {
                ASSERT_EQ(reinterpret_cast<const uint8_t*>(bvs)[i], 0u) << i;
            }
        }
        if (c.fs != 0) {
            spans.push_back({fs, c.fs * 4ULL});
        }
        for (size_t i = 0; i < spans.size(); ++i) {
            for (size_t j = i + 1; j < spans.size(); ++j) {
                EXPECT_TRUE(spans[i].at + spans[i].bytes <= spans[j].at || spans[j].at + spans[j].bytes <= spans[i].at)
                    << i << " and " << j;
            }
        }

        // The copies and barriers, word for word, in order.
        std::vector<std::vector<uint32_t>> words;
        if (c.bvs != 0) {
            words.push_back(PbWords(Core::CQ::M2MWords(1, bvs + 0, PB_GEOMETRY_INTERFACE + 0x10, 32)));
            words.push_back(PbWords(Core::CQ::M2MWords(1, bvs + 48, PB_GEOMETRY_INTERFACE + 0x40, 16)));
            words.push_back({barrier});
            words.push_back({barrier});
        }
        words.push_back(PbWords(Core::CQ::M2MWords(1, rvs + 4, PB_GEOMETRY_INTERFACE + 0x20, 8)));
        words.push_back({barrier});
        words.push_back({barrier});
        if (c.fs != 0) {
            words.push_back(PbWords(Core::CQ::M2MWords(1, fs + 8, PB_FRAGMENT_INTERFACE + 0, 88)));
        }
        if (c.filter) {
            const auto value = DescLayout::Sbd::Afsharp::Pack(static_cast<unsigned>((fs + 64) / 128), 4U);
            const std::array<uint32_t, 3> set =
                Core::CQ::SetDescWords(PB_FILTER_BIT + DescLayout::Sbd::Afsharp::offset,
                                       DescLayout::Sbd::Afsharp::width, static_cast<unsigned long>(value));
            words.push_back({Core::CQ::GetSetDescHeader(1), set[0], set[1], set[2]});
        }
        EXPECT_EQ(PbTableInstructions(list), words);
        EXPECT_TRUE(PbEmits(list).empty());
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A table that cannot be allocated fails the step and the recording with
// 1, before any copy into it; the post-binning record keeps what it had.
TEST_F(GeometryPostBinningTest, ATableWithoutMemoryFailsTheRecordingWithOne)
{
    struct Case {
        const char* name;
        uint32_t bvs, rvs, fs;
    };
    const Case cases[] = {
        {"binning-vertex table", 16, 8, 24},
        {"fragment table", 0, 0, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        GiveTables(c.bvs, c.rvs, c.fs);
        AdvancedDrawManager::DrawParam param = Param();
        Core::GpuRmu* rmu = NewRmu();
        ASSERT_NE(rmu, nullptr);
        ExhaustMemory();
        const std::vector<Instruction> list = RecordedBy([&] {
            EXPECT_EQ(AdvancedDrawManager::BuildPostBjdRmu(Impl(), param, rmu), EC_OUT_OF_DEVICE_MEMORY);
        });
        RestoreMemory();
        EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(CountOp(list, Core::CQ::Cmd::M2M::opCode), 0u);
        EXPECT_EQ(std::vector<uint8_t>(rmu->bytes, rmu->bytes + Core::RMU_BYTES),
                  std::vector<uint8_t>(Core::RMU_BYTES, 0));
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
}

// ---- the job after the compute passes ------------------------------------------------------------

// With transform feedback running the transform-feedback manager emits the
// job with its work: in extended mode the windows and limits are copied in
// by DMA before it (the buffer address and vertex capacity into the table
// the geometry stage's output is written through, the primitive limit into
// the job) and the position patch follows it; in CPU mode they are written
// at once.  Either way its flush is the transform-feedback flush (0x3C39).
// A paused capture empties the capacity slot and the job goes out as
// without transform feedback, even while the capture is still active, and
// so does the job of a stage without output slots (no table to copy the
// window into); a stage with an output table first gets its vertex count.
TEST_F(GeometryPostBinningTest, TransformFeedbackTakesOverThePostBinningJob)
{
    Capture(m_program);
    struct Case {
        const char* name;
        bool cpuMode, active, paused, outputTable, slots;
        std::vector<std::string> jobs;
    };
    const Case cases[] = {
        {"active", false, true, false, false, true, {"dma", "job", "cfd3C39", "fcp10"}},
        {"active, output table", false, true, false, true, true, {"dma", "dma", "job", "cfd3C39", "fcp10"}},
        {"active in CPU mode", true, true, false, false, true, {"job", "cfd3C39"}},
        {"paused", false, true, true, false, true, {"clear", "job", "cfd3C29"}},
        {"paused in CPU mode", true, true, true, false, true, {"clear", "job", "cfd3C29"}},
        {"active, stage without output slots", false, true, false, false, false, {"job", "cfd3C29"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Core::GeometryShaderTestAccess::Info(m_stage).isStatic = 0;
        if (c.outputTable) {
            GiveOutputTable();
        }
        // The capture's stride record reads the bound pipeline.
        ASSERT_NO_FATAL_FAILURE(GiveStateImage(m_program, m_pipeline));
        vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(m_pipeline));
        ASSERT_NO_FATAL_FAILURE(BeginCapture(c.cpuMode));
        Impl().SetXfbPause(c.paused);
        Core::XfbState& state = Impl().GetXfbState();
        ASSERT_EQ(state.active, c.active);
        // The geometry stage's binning-vertex table, as the draw names it.
        const uint64_t table =
            Impl().GetCommandMemAllocator()->AllocSameVa(64, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        ASSERT_NE(table, 0u);
        std::memset(reinterpret_cast<void*>(table), 0, 64);
        state.rmuAddress = c.slots ? table : 0;
        const uint64_t job =
            Impl().GetCommandMemAllocator()->AllocSameVa(256, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        ASSERT_NE(job, 0u);
        GsData data;
        data.m_postBinningJob = reinterpret_cast<GpuBjd*>(job);
        data.m_fcpOutput = Impl().GetCommandMemAllocator()->AllocSameVa(32, 16, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        ASSERT_NE(data.m_fcpOutput, 0u);
        const uint64_t remaining = state.remainingBuffer;
        // CPU mode knows the limits now; extended mode on the device.
        const uint32_t maxVertices = DescLayout::Xfb::Read32(reinterpret_cast<const uint8_t*>(remaining) +
                                                             DescLayout::Xfb::MAX_VERTICES_OFFSET);
        ASSERT_EQ(maxVertices != 0, c.cpuMode);

        const std::vector<Instruction> list = RecordedBy([&] {
            EXPECT_EQ(AdvancedDrawManager::PostBinningJobPostProc(
                          Impl(), Core::GeometryShaderTestAccess::Info(m_stage), data),
                      EC_SUCCESS);
        });
        EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
        const std::vector<uint64_t> emits = PbEmits(list);
        std::vector<std::string> kinds;
        for (const uint64_t e : emits) {
            kinds.push_back(PbKind(e, job));
        }
        ASSERT_EQ(kinds, c.jobs);
        size_t next = 0;
        if (c.outputTable) {
            EXPECT_EQ(JobDecoder::DmaCommands(emits[next++]),
                      (std::vector<JobDecoder::DmaCommand>{
                          {job + PB_VERTEX_COUNT_BYTE, data.m_fcpOutput + 12, 4}}));
        }
        const uint8_t* slots = reinterpret_cast<const uint8_t*>(table);
        if (c.paused) {
            const JobDecoder::FcpCommand clear = JobDecoder::ReadFcp(emits[next]);
            EXPECT_EQ(clear.clearAddress, table + PB_CAPACITY_SLOT);
            EXPECT_EQ(clear.clearWords, 1u);
            EXPECT_EQ(clear.clearValue, 0u);
            // Nothing is captured: no window reaches the table.
            EXPECT_EQ(DescLayout::Xfb::Read64(slots + PB_BUFFER_SLOT), 0u);
        } else if (!c.slots) {
            EXPECT_EQ(DescLayout::Xfb::Read64(slots + PB_BUFFER_SLOT), 0u);
        } else if (!c.cpuMode) {
            EXPECT_EQ(JobDecoder::DmaCommands(emits[next]),
                      (std::vector<JobDecoder::DmaCommand>{
                          {table + PB_BUFFER_SLOT, remaining + 0, 8},
                          {table + PB_CAPACITY_SLOT, remaining + DescLayout::Xfb::MAX_VERTICES_OFFSET, 4},
                          {job + PB_MAX_XF_PRIMITIVE_BYTE, remaining + DescLayout::Xfb::MAX_PRIMITIVES_OFFSET, 4},
                      }));
            EXPECT_EQ(JobDecoder::ReadFcp(emits.back()).fcpType, GPU_FCP_TYPE_XFB_POSITION_PATCH);
        } else {
            EXPECT_EQ(DescLayout::Xfb::Read64(slots + PB_BUFFER_SLOT), PB_OUTPUT_BASE);
            EXPECT_EQ(DescLayout::Xfb::Read32(slots + PB_CAPACITY_SLOT), maxVertices);
        }
        Impl().SetXfbPause(false);
        Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

// The post-binning job's vertex-buffer record that cannot be allocated
// fails the job with 1 and leaves its descriptor group closed.
TEST_F(GeometryPostBinningTest, APostBinningJobWithoutMemoryForItsVerticesFailsWithOne)
{
    AdvancedDrawManager::DrawParam param = Param();
    GsData data;
    data.m_outputVertexBuffer = 0x0000004000630000ULL;
    auto* rmu = reinterpret_cast<Core::GpuRmu*>(0x0000004000650000ULL);
    ExhaustMemory();
    const std::vector<Instruction> list = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::BuildPostBinningJob(Impl(), nullptr, param, rmu, data),
                  EC_OUT_OF_DEVICE_MEMORY);
    });
    RestoreMemory();
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    // One whole group with the state pointer only: a group left without
    // its header would not read as one instruction.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].opCode, OP_SETDESC);
    const std::vector<DescWrite> writes = DescWrites(list);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bit, DescLayout::Dcd::STATE_BASE_BIT + DescLayout::Dcd::PsoPtr::offset);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// The vertex-count copy of a stage with an output table that cannot be
// made fails with 1, and the job that would bin an unknown count is not
// emitted.
TEST_F(GeometryPostBinningTest, AVertexCountCopyWithoutMemoryLeavesTheJobOut)
{
    GiveOutputTable();
    GsData data;
    data.m_postBinningJob = reinterpret_cast<GpuBjd*>(0x0000004000500000ULL);
    data.m_fcpOutput = 0x0000004000500200ULL;
    ExhaustMemory();
    const std::vector<Instruction> list = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::PostBinningJobPostProc(Impl(), Core::GeometryShaderTestAccess::Info(m_stage),
                                                              data),
                  EC_OUT_OF_DEVICE_MEMORY);
    });
    RestoreMemory();
    EXPECT_TRUE(PbEmits(list).empty());
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// In GLES mode an active primitives-generated query counts the emitted
// primitives of the post-binning job into its result; without one the job
// counts nothing.
TEST_F(GeometryPostBinningTest, AGlesPostBinningJobCountsIntoAnActivePrimitivesQuery)
{
    Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandBuffer front(*device, m_host, Core::ApiMode::GLES);
    ASSERT_EQ(front.Init(Core::CommandBufferAllocateInfo{Core::ApiObjectCast<Core::CommandPool*>(m_pool), true}),
              EC_SUCCESS);
    ASSERT_EQ(front.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    Core::CommandBufferInternal& cb = front.GetImpl();
    AdvancedDrawManager::DrawParam param = GraphicsDrawParam(cb, m_program, m_pipeline);
    GsData data;
    data.m_outputVertexBuffer = 0x0000004000630000ULL;
    data.m_outputIndexBuffer = 0x0000004000640000ULL;
    auto* rmu = reinterpret_cast<Core::GpuRmu*>(0x0000004000650000ULL);
    for (const bool counting : {false, true}) {
        SCOPED_TRACE(counting ? "query active" : "no query");
        Core::QueryInfo& queries = cb.GetQueryInfo();
        queries.flags[Core::QUERY_PRIMITIVES_GENERATED] = counting;
        queries.resultAddress = counting ? 0x0000004000660040ULL : 0;
        const size_t before = Instructions(*cb.GetCommandListPool()).size();
        EXPECT_EQ(AdvancedDrawManager::BuildPostBinningJob(cb, nullptr, param, rmu, data), EC_SUCCESS);
        const std::vector<Instruction> all = Instructions(*cb.GetCommandListPool());
        const std::vector<DescWrite> writes =
            DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end()));
        EXPECT_EQ(Value(writes, DescLayout::Bjd::PrimitivesQueryEnable::offset), counting ? 1u : 0u);
        EXPECT_EQ(Value(writes, DescLayout::Bjd::PrimitivesQueryResultPtr::offset), counting ? 0x00660040u : 0u);
        EXPECT_EQ(Value(writes, DescLayout::Bjd::ProcessingPass::offset), 5u);
        EXPECT_EQ(cb.GetErrorState(), EC_SUCCESS);
    }
    cb.GetQueryInfo().flags[Core::QUERY_PRIMITIVES_GENERATED] = false;
    cb.GetQueryInfo().resultAddress = 0;
}

// ---- whole draws ---------------------------------------------------------------------------------

// A geometry draw under transform feedback: the post-binning job turns the
// capture on and counts into the capture's query record, the windows go by
// DMA into the post-binning table's binning-vertex table, and the job is
// followed by its flush and the position patch.  The next ordinary draw
// captures through its own vertex table again, not the geometry draw's.
TEST_F(GeometryPostBinningTest, ADrawUnderTransformFeedbackCapturesThroughItsOwnTable)
{
    Capture(m_program);
    GiveTables(16, 8, 0);
    ASSERT_NO_FATAL_FAILURE(GiveStateImage(m_program, m_pipeline));
    Core::VertexShader vertex;
    Core::ShaderTestAccess::Ebin(vertex).registerCount = 16;
    Core::Program plain(m_host);
    plain.kind = Core::PIPELINE_KIND_GRAPHICS;
    plain.info.stageMask = 0x11;
    plain.graphicStages.vertex = &vertex;
    Capture(plain);
    Core::Pipeline plainPipeline(m_host);
    plainPipeline.SetProgram(&plain);
    plainPipeline.GetInfo().primitiveType = 2;
    ASSERT_NO_FATAL_FAILURE(GiveStateImage(plain, plainPipeline));

    const VkRenderPassBeginInfo begin = KeptEmptyPass();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(m_pipeline));
    ASSERT_NO_FATAL_FAILURE(BeginCapture(false));
    const uint64_t remaining = Impl().GetXfbState().remainingBuffer;
    const uint64_t query = Impl().GetXfbState().queryAddress;
    ASSERT_NE(query, 0u);

    const std::vector<Instruction> draw = RecordedBy([&] { vkCmdDraw(m_cb, 6, 1, 0, 0); });
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    // The post-binning job's group: its table, and the capture's switches.
    std::vector<DescWrite> post;
    for (const Instruction& inst : draw) {
        const std::vector<DescWrite> group = DescWrites({inst});
        const std::optional<DescWrite> pass = LastWrite(group, DescLayout::Bjd::ProcessingPass::offset);
        if (pass.has_value() && pass->value == GPU_BJD_PASS_GEOMETRY_POST) {
            post = group;
            break;
        }
    }
    ASSERT_FALSE(post.empty());
    const uint32_t rmuBit = DescLayout::Dcd::STATE_BASE_BIT + DescLayout::Dcd::RmuPtr::offset;
    const uint64_t rmuLow = Value(post, rmuBit);
    const auto* rmu = reinterpret_cast<const Core::GpuRmu*>(JobDecoder::Widen(static_cast<uint32_t>(rmuLow), remaining));
    const uint64_t table = PbTable(*rmu, DescLayout::Load<DescLayout::Rmu::BvsCsRtRmuAddr>(rmu->bytes));
    EXPECT_EQ(Value(post, DescLayout::Bjd::TransformFeedbackEnable::offset), 1u);
    EXPECT_EQ(Value(post, DescLayout::Bjd::PrimitivesQueryEnable::offset), 1u);
    EXPECT_EQ(Value(post, DescLayout::Bjd::PrimitivesQueryResultPtr::offset), query & 0xFFFFFFFFU);

    const std::vector<uint64_t> emits = PbEmits(draw);
    ASSERT_GE(emits.size(), 4u);
    const uint64_t job = emits[emits.size() - 3];
    std::vector<std::string> tail;
    for (size_t i = emits.size() - 4; i < emits.size(); ++i) {
        tail.push_back(PbKind(emits[i], job));
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"dma", "job", "cfd3C39", "fcp10"}));
    EXPECT_EQ(JobDecoder::DmaCommands(emits[emits.size() - 4]),
              (std::vector<JobDecoder::DmaCommand>{
                  {table + PB_BUFFER_SLOT, remaining + 0, 8},
                  {table + PB_CAPACITY_SLOT, remaining + DescLayout::Xfb::MAX_VERTICES_OFFSET, 4},
                  {job + PB_MAX_XF_PRIMITIVE_BYTE, remaining + DescLayout::Xfb::MAX_PRIMITIVES_OFFSET, 4},
              }));

    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(plainPipeline));
    const std::vector<Instruction> next = RecordedBy([&] { vkCmdDraw(m_cb, 3, 1, 0, 0); });
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    const uint64_t own = Impl().GetVertexRmuTable();
    ASSERT_NE(own, 0u);
    ASSERT_NE(own, table);
    std::vector<JobDecoder::DmaCommand> copies;
    for (const uint64_t e : PbEmits(next)) {
        if (PbKind(e, 0) == "dma") {
            const std::vector<JobDecoder::DmaCommand> c = JobDecoder::DmaCommands(e);
            copies.insert(copies.end(), c.begin(), c.end());
        }
    }
    ASSERT_GE(copies.size(), 2u);
    EXPECT_EQ(copies[0].dst, own + PB_BUFFER_SLOT);
    EXPECT_EQ(copies[1].dst, own + PB_CAPACITY_SLOT);

    Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    vkCmdEndRenderPass(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A geometry draw without command memory for its first records fails the
// recording with 1 and emits no job.
TEST_F(GeometryPostBinningTest, ADrawWithoutCommandMemoryFailsWithOneAndEmitsNothing)
{
    GiveTables(16, 8, 0);
    ASSERT_NO_FATAL_FAILURE(GiveStateImage(m_program, m_pipeline));
    const VkRenderPassBeginInfo begin = KeptEmptyPass();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(m_pipeline));
    ExhaustMemory();
    const std::vector<Instruction> draw = RecordedBy([&] { vkCmdDraw(m_cb, 6, 1, 0, 0); });
    RestoreMemory();
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    for (const uint64_t e : PbEmits(draw)) {
        EXPECT_EQ(e, Impl().GetNullJob());
    }
    vkCmdEndRenderPass(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

}  // namespace
