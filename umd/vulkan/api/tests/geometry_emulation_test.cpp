// The geometry emulation's per-draw buffers, internal uniforms, compute
// jobs and the FCP and DMA jobs that patch them, recorded into a command
// buffer on the emulated device for a geometry stage described by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording_fixture.h"
#include "umd/desc/cjd.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/tsd.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/geometry_emulation.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/shader/tests/geometry_shader_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"

namespace {

using Core::AdvancedDrawManager;
using Core::GsData;

constexpr uint32_t TOPOLOGY_POINT_LIST = 0;
constexpr uint32_t TOPOLOGY_LINE_STRIP = 2;
constexpr uint32_t TOPOLOGY_TRIANGLE_LIST = 3;
constexpr uint32_t TOPOLOGY_PATCH_LIST = 10;
constexpr uint32_t GS_POINTS = 1;
constexpr uint32_t GS_TRIANGLES = 4;
constexpr uint64_t INDIRECT_BYTES = 0x8000000;

// The bit of an internal-uniform word in the command area.
constexpr uint32_t Uniform(uint32_t byte)
{
    return Core::InternalUniform::COMMAND_AREA_BASE_BIT + byte * 8;
}

template <typename T>
T Read(uint64_t address, uint32_t offset)
{
    T value{};
    std::memcpy(&value, reinterpret_cast<const void*>(address + offset), sizeof(T));
    return value;
}

// Every Emit a pool holds, in order.
std::vector<JobDecoder::EmitRecord> EmitsOf(const std::vector<Instruction>& list)
{
    std::vector<JobDecoder::EmitRecord> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            JobDecoder::EmitRecord e;
            e.job = JobDecoder::EmitAddress(inst);
            out.push_back(e);
        }
    }
    return out;
}

// ---- primitive counts and buffer sizes -------------------------------------------------------

TEST(GeometryEmulationSizes, DirectDrawsCountTheirPrimitivesAndSizeTheBuffersFromThem)
{
    struct Case {
        const char* name;
        uint32_t topology;
        uint32_t count;
        uint32_t instances;
        uint32_t patch;
        uint32_t inputPrimitive;
        uint16_t maxVertices;
        uint16_t invocations;
        uint32_t stride;
        uint64_t primitives;
        Core::GsBufferSizes sizes;
    };
    const Case cases[] = {
        {"line strip of one vertex", TOPOLOGY_LINE_STRIP, 1, 1, 1, GS_POINTS, 4, 1, 16, 0, {4096, 4096, 4096}},
        // (7 / 3) x 2 primitives; (4 x 3 + 1) x 4 index bytes; 4 x 256 x 2 x
        // 64 + 4 and 4 x 256 x 2 x 8 + 4 output bytes, each rounded up.
        {"triangle list 7 x 2", TOPOLOGY_TRIANGLE_LIST, 7, 2, 1, GS_TRIANGLES, 256, 2, 64, 4,
         {4096, 135168, 20480}},
        // 9 / 3 patches x 24576 / 3 triangle vertices.
        {"patch list into triangles", TOPOLOGY_PATCH_LIST, 9, 1, 3, GS_TRIANGLES, 1, 1, 16, 24576,
         {299008, 397312, 200704}},
        {"patch list without control points", TOPOLOGY_PATCH_LIST, 9, 1, 0, GS_TRIANGLES, 1, 1, 16, 0,
         {4096, 4096, 4096}},
        {"unknown topology", 12, 9, 1, 1, GS_POINTS, 1, 1, 16, 0, {4096, 4096, 4096}},
        // Far beyond the GPU window: reported, not wrapped to a small size.
        {"too large", TOPOLOGY_POINT_LIST, 0xFFFFFFFF, 0xFFFFFFFF, 1, GS_TRIANGLES, 0xFFFF, 0xFFFF, 4096,
         0xFFFFFFFE00000001ULL, {Core::GS_BUFFER_TOO_LARGE, Core::GS_BUFFER_TOO_LARGE, Core::GS_BUFFER_TOO_LARGE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::GeometryShader::Info info;
        info.inputPrimitive = static_cast<uint8_t>(c.inputPrimitive);
        info.maxOutputVertices = c.maxVertices;
        info.invocations = c.invocations;
        info.outputStride = c.stride;
        const uint64_t primitives = Core::GetGsPrimitiveCount(c.topology, c.count, c.instances, c.patch, info);
        EXPECT_EQ(primitives, c.primitives);
        const Core::GsBufferSizes sizes = Core::GetGsBufferSizes(primitives, info);
        EXPECT_EQ(sizes.primitiveIndex, c.sizes.primitiveIndex);
        EXPECT_EQ(sizes.outputVertex, c.sizes.outputVertex);
        EXPECT_EQ(sizes.outputIndex, c.sizes.outputIndex);
    }
    const Core::GsBufferSizes indirect = Core::GetIndirectGsBufferSizes();
    EXPECT_EQ(indirect.primitiveIndex, INDIRECT_BYTES);
    EXPECT_EQ(indirect.outputVertex, INDIRECT_BYTES);
    EXPECT_EQ(indirect.outputIndex, INDIRECT_BYTES);
}

// ---- recording ---------------------------------------------------------------------------------

class GeometryEmulationTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_gsProgram.kind = Core::PIPELINE_KIND_GRAPHICS;
        m_gsProgram.info.stageMask = 0x19;
        m_gsProgram.graphicStages.geometry = &m_stage;
        m_gsPipeline.SetProgram(&m_gsProgram);
        m_gsPipeline.GetInfo().topology = TOPOLOGY_TRIANGLE_LIST;
        Core::GeometryShader::Info& info = Info();
        info.maxOutputVertices = 4;
        info.invocations = 2;
        info.inputPrimitive = GS_TRIANGLES;
        info.outputStride = 32;
    }

    Core::GeometryShader::Info& Info() { return Core::GeometryShaderTestAccess::Info(m_stage); }

    AdvancedDrawManager::DrawParam Param(Core::CommandBufferInternal& cb)
    {
        Core::BoundPipelineInfo& record = cb.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
        record.program = &m_gsProgram;
        AdvancedDrawManager::DrawParam param;
        param.m_programState = &record;
        param.m_program = &m_gsProgram;
        param.m_pipeline = &m_gsPipeline;
        param.m_resourceInfo = cb.CreateResourceInfo(Core::PIPELINE_KIND_GRAPHICS, Gpu::CQ_SUB_CHANNEL_1);
        return param;
    }

    // Gives the stage an output table of two words, {first, 7}, and the
    // count word `count`.
    void GiveOutputTable(uint32_t first, uint32_t count)
    {
        m_table[0] = first;
        m_table[1] = 7;
        Info().isStatic = 1;
        Info().staticData = reinterpret_cast<uint8_t*>(m_table);
        Info().staticDataSize = sizeof(m_table);
        Info().staticValue = count;
    }

    // A compute job of the pass whose uniform table lies at `table`.
    GpuCjd* PassJob(Core::CsPass pass, uint64_t table)
    {
        GpuCjd* job = nullptr;
        EXPECT_EQ(AdvancedDrawManager::InitGeomCjd(Impl(), job, nullptr, Info(), pass), EC_SUCCESS);
        const uint64_t rmu = Impl().GetCommandMemAllocator()->AllocSameVa(Core::RMU_BYTES, 32,
                                                                         Core::DEV_MEM_TYPE_CMD_SAME_VA);
        EXPECT_NE(rmu, 0u);
        std::memset(reinterpret_cast<void*>(rmu), 0, Core::RMU_BYTES);
        GpuRmuSetBvsCsRtRmuAddr(reinterpret_cast<Core::GpuRmu*>(rmu), static_cast<unsigned>(table >> 4));
        GpuCjdSetRmuPtr(job, rmu);
        return job;
    }

    ~GeometryEmulationTest() override { Info().staticData = nullptr; }

    Core::GeometryShader m_stage{m_host, Core::ApiMode::VULKAN};
    Core::Program m_gsProgram{m_host};
    Core::Pipeline m_gsPipeline{m_host};
    uint32_t m_table[2] = {};
};

// The FCP input record carries the stage's limit, the output table's first
// word and the instance count; the sized buffers follow the dynamic
// topology when topology is dynamic; an indirect draw takes the largest
// buffers and leaves the instance count to a patch.
TEST_F(GeometryEmulationTest, PreparedRecordsAndBuffersFollowTheDraw)
{
    struct Case {
        const char* name;
        bool indirect;
        bool dynamicTopology;
        bool outputTable;
        uint32_t instances;
        uint32_t outputVertexBytes;
        uint32_t outputIndexBytes;
    };
    // 7 vertices: 2 triangles or 7 points, x 32 vertices x 2 invocations.
    Info().maxOutputVertices = 32;
    const Case cases[] = {
        {"pipeline topology", false, false, false, 1, 8192, 4096},     // 2 x 64 x 32 + 4, 2 x 64 x 8 + 4
        {"dynamic points", false, true, true, 2, 32768, 8192},         // 14 x 64 x 32 + 4, 14 x 64 x 8 + 4
        {"indirect", true, false, false, 0, INDIRECT_BYTES, INDIRECT_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::DynamicValues& dynamic = Impl().GetDynamicValues();
        dynamic.pipelineDynStateMask =
            c.dynamicTopology ? Core::DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) : 0;
        dynamic.dynstate.topology = TOPOLOGY_POINT_LIST;
        Info().isStatic = 0;
        if (c.outputTable) {
            GiveOutputTable(0xABCD0123, 5);
        }
        const Core::DrawInfo draw = {7, c.instances, 0, 0, 0, false};
        AdvancedDrawManager::DrawParam param = Param(Impl());
        GsData data;
        ASSERT_EQ(AdvancedDrawManager::PrepareGsData(Impl(), Info(), c.indirect ? nullptr : &draw, param, data),
                  EC_SUCCESS);
        EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
        EXPECT_EQ(data.m_fcpInputSize, 16u);
        EXPECT_EQ(data.m_fcpOutputSize, 32u);
        EXPECT_EQ(data.m_countQuerySize, 256u);
        EXPECT_EQ(data.m_fcpInput % 16, 0u);
        EXPECT_NE(data.m_fcpOutput, 0u);
        EXPECT_EQ(data.m_countQuery % 256, 0u);
        EXPECT_EQ(Read<uint32_t>(data.m_fcpInput, 0), 32u);
        EXPECT_EQ(Read<uint32_t>(data.m_fcpInput, 4), c.outputTable ? 0xABCD0123u : 0u);
        EXPECT_EQ(Read<uint32_t>(data.m_fcpInput, 8), c.instances);
        EXPECT_EQ(data.m_outputVertexBufferSize, c.outputVertexBytes);
        EXPECT_EQ(data.m_outputIndexBufferSize, c.outputIndexBytes);
        for (const uint64_t buffer : {data.m_primitiveIndexBuffer, data.m_outputVertexBuffer, data.m_outputIndexBuffer}) {
            EXPECT_NE(buffer, 0u);
            EXPECT_EQ(buffer % 4096, 0u);
        }
    }
}

// Vulkan: the geometry words go into the command area's block in one
// group; a stage with an output table hands its first and count words on
// instead of the scratch buffers and the vertex-count address.
TEST_F(GeometryEmulationTest, InternalUniformsReachTheCommandAreaBlock)
{
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "output table" : "dynamic passes");
        if (table) {
            GiveOutputTable(0x5151, 9);
        }
        Info().maxOutputVertices = 8;
        Impl().CommandAreaDirtyMask() = 0;
        AdvancedDrawManager::DrawParam param = Param(Impl());
        GsData data;
        data.m_primitiveIndexBuffer = 0x10000;
        data.m_outputVertexBuffer = 0x20000;
        data.m_outputIndexBuffer = 0x30000;
        data.m_postBinningJob = reinterpret_cast<GpuBjd*>(0x40000);
        const Core::DrawInfo draw = {6, 1, 0, 0, 0, false};
        std::vector<DescWrite> writes;
        const std::vector<Instruction> list = RecordedBy([&] {
            EXPECT_EQ(AdvancedDrawManager::ProcessGsInternalUniform(Impl(), &draw, param, data), EC_SUCCESS);
        });
        writes = DescWrites(list);
        EXPECT_EQ(CountOp(list, OP_SETDESC), 1u);
        EXPECT_EQ(Value(writes, Uniform(360)), 0x10000u);
        EXPECT_EQ(Value(writes, Uniform(384)), 0x20000u);
        EXPECT_EQ(Value(writes, Uniform(392)), 0x30000u);
        EXPECT_EQ(Value(writes, Uniform(400)), 32u);
        const float eighth = 0.125F;
        uint32_t eighthBits = 0;
        std::memcpy(&eighthBits, &eighth, 4);
        EXPECT_EQ(Value(writes, Uniform(356)), eighthBits);
        EXPECT_EQ(Value(writes, Uniform(376)), 12u);
        EXPECT_EQ(Value(writes, Uniform(432)), 256u);
        // Vulkan writes no tessellation words and no pipeline floats.
        EXPECT_FALSE(LastWrite(writes, Uniform(458)).has_value());
        EXPECT_FALSE(LastWrite(writes, Uniform(0)).has_value());
        if (table) {
            EXPECT_EQ(Value(writes, Uniform(404)), 0x5151u);
            EXPECT_EQ(Value(writes, Uniform(408)), 9u);
            for (const uint32_t absent : {412U, 420U, 436U}) {
                EXPECT_FALSE(LastWrite(writes, Uniform(absent)).has_value()) << absent;
            }
        } else {
            EXPECT_EQ(Value(writes, Uniform(436)), 0x40000u + 56);
            const uint64_t a = Value(writes, Uniform(412));
            const uint64_t b = Value(writes, Uniform(420));
            EXPECT_NE(a, 0u);
            EXPECT_NE(b, a);
            EXPECT_EQ(a % 4096, 0u);
            EXPECT_FALSE(LastWrite(writes, Uniform(404)).has_value());
        }
        EXPECT_NE(Impl().CommandAreaDirtyMask() & (1U << 15), 0u);
    }
}

// GLES: the words are written straight into the draw's own block, the
// pipeline's eight floats and the tessellation flag with them; a draw
// whose block could not be had fails with 3 and writes nothing.
TEST_F(GeometryEmulationTest, GlesUniformsGoIntoTheDrawsBlockAndNeedOne)
{
    Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandBuffer front(*device, m_host, Core::ApiMode::GLES);
    ASSERT_EQ(front.Init(Core::CommandBufferAllocateInfo{Core::ApiObjectCast<Core::CommandPool*>(m_pool), true}),
              EC_SUCCESS);
    ASSERT_EQ(front.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    Core::CommandBufferInternal& cb = front.GetImpl();
    for (uint32_t i = 0; i < 8; ++i) {
        m_gsPipeline.GetInfo().tessUniformValues[i] = 0.5F + static_cast<float>(i);
    }
    AdvancedDrawManager::DrawParam param = Param(cb);
    ASSERT_NE(param.m_resourceInfo.scratchBlock, 0u);
    const uint64_t block = param.m_resourceInfo.scratchBlock;
    std::memset(reinterpret_cast<void*>(block), 0xEE, Core::InternalUniform::BLOCK_BYTES);
    GsData data;
    data.m_primitiveIndexBuffer = 0x1234000;
    data.m_outputVertexBuffer = 0x5678000;
    data.m_outputIndexBuffer = 0x9ABC000;
    const size_t before = Instructions(*cb.GetCommandListPool()).size();
    EXPECT_EQ(AdvancedDrawManager::ProcessGsInternalUniform(cb, nullptr, param, data), EC_SUCCESS);
    EXPECT_EQ(Instructions(*cb.GetCommandListPool()).size(), before);
    EXPECT_EQ(Read<uint32_t>(block, 458), 0u);
    EXPECT_EQ(Read<float>(block, 0), 0.5F);
    EXPECT_EQ(Read<float>(block, 28), 7.5F);
    EXPECT_EQ(Read<uint64_t>(block, 360), 0x1234000u);
    EXPECT_EQ(Read<uint64_t>(block, 384), 0x5678000u);
    EXPECT_EQ(Read<uint64_t>(block, 392), 0x9ABC000u);
    EXPECT_EQ(Read<uint32_t>(block, 400), 32u);
    EXPECT_EQ(Read<uint32_t>(block, 376), 12u);
    EXPECT_EQ(Read<uint32_t>(block, 432), 256u);
    // Indirect: both scratch buffers are of the largest size.
    EXPECT_NE(Read<uint64_t>(block, 412), 0u);
    EXPECT_NE(Read<uint64_t>(block, 420), 0u);
    // Words the block does not hold stay untouched.
    EXPECT_EQ(Read<uint32_t>(block, 144), 0xEEEEEEEEu);

    param.m_resourceInfo.scratchBlock = 0;
    TestSupport::LogLines log;
    EXPECT_EQ(AdvancedDrawManager::ProcessGsInternalUniform(cb, nullptr, param, data), EC_FAILURE);
    EXPECT_EQ(cb.GetErrorState(), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry draw has no internal uniform block."), 1);
}

// Each pass's job: a compute job header with barrier and no prefetch, its
// own copy of the pass's stage descriptor, thread storage with workgroup
// storage for CS3 only, and the fixed splits.
TEST_F(GeometryEmulationTest, PassJobsCarryTheirDescriptorCopyStorageAndSplits)
{
    GpuCsd source{};
    std::memset(&source, 0x5A, sizeof(source));
    for (const Core::CsPass pass : {Core::CS_PASS_CS2, Core::CS_PASS_CS3, Core::CS_PASS_CS4}) {
        SCOPED_TRACE(pass);
        GpuCjd* job = nullptr;
        ASSERT_EQ(AdvancedDrawManager::InitGeomCjd(Impl(), job, &source, Info(), pass), EC_SUCCESS);
        ASSERT_NE(job, nullptr);
        const JobDecoder::Header header = JobDecoder::ReadHeader(job);
        EXPECT_EQ(header.jobType, 3u);
        EXPECT_EQ(header.jobBarrier, 1u);
        EXPECT_EQ(header.suppressPrefetch, 1u);
        const uint64_t csd = JobDecoder::Widen(static_cast<uint32_t>(GpuCjdGetCsdPtr(job)), reinterpret_cast<uint64_t>(job));
        EXPECT_NE(csd, reinterpret_cast<uint64_t>(&source));
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(csd), &source, sizeof(source)), 0);
        using namespace DescLayout;
        const uint64_t tsd = JobDecoder::Widen(static_cast<uint32_t>(Load<Cjd::TsdPtr>(job)), reinterpret_cast<uint64_t>(job));
        const void* t = reinterpret_cast<const void*>(tsd);
        EXPECT_EQ(Load<Tsd::MaxSmInLsc>(t), pass == Core::CS_PASS_CS3 ? 1u : 0u);
        EXPECT_EQ(Load<Tsd::MaxVtcgtcLineUsage>(t), 1u);
        if (pass == Core::CS_PASS_CS3) {
            EXPECT_NE(Load<Tsd::WlsBasePtr>(t), 0u);
            EXPECT_GE(Load<Tsd::WlsSizeScale>(t), 7u);
        } else {
            EXPECT_EQ(Load<Tsd::WlsBasePtr>(t), 0u);
            EXPECT_EQ(Load<Tsd::WlsSizeScale>(t), 0u);
        }
        EXPECT_EQ(Load<Cjd::WorkgroupYsplit>(job), 8u);
        EXPECT_EQ(Load<Cjd::WorkgroupZsplit>(job), 8u);
        EXPECT_EQ(Load<Cjd::JobXsplit>(job), 13u);
        EXPECT_EQ(Load<Cjd::JobYsplit>(job), 32u);
        EXPECT_EQ(Load<Cjd::JobZsplit>(job), 32u);
        EXPECT_EQ(Load<Cjd::EndInvocationId>(job), 255u);
        EXPECT_EQ(Load<Cjd::JobTaskSplit>(job), 13u);
    }
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
}

// A built pass job takes the compute counter's index and a table, and the
// draw's bindless pointer is stored into it from the command area; CS4
// closes its stores with a barrier.
TEST_F(GeometryEmulationTest, BuiltPassJobsTakeComputeIndicesAndTheDrawsBindlessPointer)
{
    AdvancedDrawManager::DrawParam param = Param(Impl());
    GsData data;
    const uint32_t first = Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE);
    const std::vector<Instruction> list = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::BuildGeomCs2Job(Impl(), Info(), param, data), EC_SUCCESS);
        EXPECT_EQ(AdvancedDrawManager::BuildGeomCs4Job(Impl(), Info(), param, data), EC_SUCCESS);
    });
    ASSERT_NE(data.m_cs2Job, nullptr);
    ASSERT_NE(data.m_cs4Job, nullptr);
    EXPECT_EQ(JobDecoder::ReadHeader(data.m_cs2Job).jobIndex, first);
    EXPECT_EQ(JobDecoder::ReadHeader(data.m_cs4Job).jobIndex, first + 1);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE), first + 2);
    EXPECT_NE(GpuCjdGetRmuPtr(data.m_cs2Job), 0u);
    EXPECT_NE(GpuCjdGetRmuPtr(data.m_cs4Job), 0u);
    std::vector<std::array<uint32_t, 4>> stores;
    size_t barriersAfterLastStore = 0;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_LDST) {
            stores.push_back({inst.words[0], inst.words[1], inst.words[2], inst.words[3]});
            barriersAfterLastStore = 0;
        } else if (inst.opCode == OP_BARRIER) {
            ++barriersAfterLastStore;
        }
    }
    ASSERT_EQ(stores.size(), 2u);
    const std::array<uint32_t, 4> cs2 =
        Core::CQ::LdStWords(reinterpret_cast<uint64_t>(data.m_cs2Job) + 68, 220, 4, false);
    const std::array<uint32_t, 4> cs4 =
        Core::CQ::LdStWords(reinterpret_cast<uint64_t>(data.m_cs4Job) + 68, 220, 4, false);
    EXPECT_EQ(stores[0], cs2);
    EXPECT_EQ(stores[1], cs4);
    EXPECT_EQ(barriersAfterLastStore, 1u);
}

// The DMA patches of each pass: the FCP output's work-group count into the
// CS2 and CS4 jobs' dimensions and its uniform values into the slots the
// passes read them at; a uniform a pass does not read is not patched.
// Each patch takes the next binning index.
TEST_F(GeometryEmulationTest, PatchesCopyTheFcpOutputIntoTheJobsAndTheirTables)
{
    // The passes read kind 1 (key 444) and kinds 2/3 (keys 428, 450) at
    // these table offsets; CS4's slices are the stage's own.
    const Core::RmuSlice cs2Slices[] = {{Core::RmuSlice::MakeKey(0xFFFF, 0), 444, 0x20, 4},
                                        {Core::RmuSlice::MakeKey(0xFFFF, 0), 450, 0x28, 4}};
    const Core::RmuSlice cs3Slices[] = {{Core::RmuSlice::MakeKey(0xFFFF, 0), 428, 0x30, 4}};
    const Core::RmuSlice cs4Slices[] = {{Core::RmuSlice::MakeKey(0xFFFF, 0), 444, 0x40, 4},
                                        {Core::RmuSlice::MakeKey(0xFFFF, 0), 450, 0x44, 4}};
    m_stage.m_cs2EbinInfo.rmuSlices = cs2Slices;
    m_stage.m_cs2EbinInfo.rmuSliceCount = 2;
    m_stage.m_cs3EbinInfo.rmuSlices = cs3Slices;
    m_stage.m_cs3EbinInfo.rmuSliceCount = 1;
    Core::ShaderTestAccess::Ebin(m_stage).rmuSlices = cs4Slices;
    Core::ShaderTestAccess::Ebin(m_stage).rmuSliceCount = 2;

    AdvancedDrawManager::DrawParam param = Param(Impl());
    GsData data;
    data.m_fcpOutput = 0x7000100;
    data.m_cs2Job = PassJob(Core::CS_PASS_CS2, 0x7100000);
    data.m_cs3Job = PassJob(Core::CS_PASS_CS3, 0x7200000);
    data.m_cs4Job = PassJob(Core::CS_PASS_CS4, 0x7300000);
    const uint64_t high = reinterpret_cast<uint64_t>(data.m_cs2Job) & ~0xFFFFFFFFULL;
    const uint64_t out = data.m_fcpOutput;
    const uint64_t cs2 = reinterpret_cast<uint64_t>(data.m_cs2Job);
    const uint64_t cs4 = reinterpret_cast<uint64_t>(data.m_cs4Job);
    const uint32_t first = Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    const std::vector<Instruction> list = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::EmitDmaJobsForGeomCs2(Impl(), param, data), EC_SUCCESS);
        EXPECT_EQ(AdvancedDrawManager::EmitDmaJobsForGeomCs3(Impl(), param, data), EC_SUCCESS);
        EXPECT_EQ(AdvancedDrawManager::EmitDmaJobsForGeomCs4(Impl(), param, data), EC_SUCCESS);
    });
    const std::vector<JobDecoder::DmaCommand> expected = {
        {cs2 + 32, out + 0, 4},        {high + 0x7100020, out + 4, 4}, {high + 0x7100028, out + 16, 4},
        {high + 0x7200030, out + 8, 4}, {cs4 + 32, out + 0, 4},        {high + 0x7300040, out + 4, 4},
        {high + 0x7300044, out + 16, 4},
    };
    const std::vector<JobDecoder::EmitRecord> emits = EmitsOf(list);
    ASSERT_EQ(emits.size(), expected.size());
    for (size_t i = 0; i < emits.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<JobDecoder::DmaCommand> commands = JobDecoder::DmaCommands(emits[i].job);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0], expected[i]);
        const JobDecoder::Header header = JobDecoder::ReadHeader(emits[i].job);
        EXPECT_EQ(header.jobIndex, first + i);
        EXPECT_EQ(header.jobBarrier, 1u);
        EXPECT_EQ(header.suppressPrefetch, 1u);
    }
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), first + expected.size());

    // A pass that reads a uniform but has no table is refused: a patch
    // would land at the bare offset.
    GpuCjdSetRmuPtr(data.m_cs3Job, 0);
    TestSupport::LogLines log;
    const std::vector<Instruction> refused = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::EmitDmaJobsForGeomCs3(Impl(), param, data), EC_FAILURE);
    });
    EXPECT_TRUE(EmitsOf(refused).empty());
    EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry pass 1 reads internal uniform 2 but has no table."), 1);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
}

// An indirect record's instance count is patched into the FCP input.
TEST_F(GeometryEmulationTest, SplitIndirectDrawsPatchTheirInstanceCount)
{
    Core::Buffer args;
    args.BindBufferMemoryInternal(0x600000000ULL, 4096);
    GsData data;
    data.m_fcpInput = 0x7000040;
    const Core::DrawIndirectInfo info = {40, 1, 20, false};
    const std::vector<Instruction> list = RecordedBy(
        [&] { EXPECT_EQ(AdvancedDrawManager::EmitSplitMdiDmaJob(Impl(), args, info, data), EC_SUCCESS); });
    const std::vector<JobDecoder::EmitRecord> emits = EmitsOf(list);
    ASSERT_EQ(emits.size(), 1u);
    const std::vector<JobDecoder::DmaCommand> commands = JobDecoder::DmaCommands(emits[0].job);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (JobDecoder::DmaCommand{0x7000048, 0x600000000ULL + 44, 4}));
}

// The compute cache flushes and the order of the compute jobs: CS2 and
// CS3 each followed by a flush, CS4 by one that also invalidates L2 and
// ends the chain; with an output table CS4 alone.
TEST_F(GeometryEmulationTest, ComputeJobsAreEmittedWithTheirFlushes)
{
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "output table" : "dynamic passes");
        GsData data;
        data.m_cs2Job = reinterpret_cast<GpuCjd*>(0x7000000);
        data.m_cs3Job = reinterpret_cast<GpuCjd*>(0x7000100);
        data.m_cs4Job = reinterpret_cast<GpuCjd*>(0x7000200);
        const std::vector<Instruction> list =
            RecordedBy([&] { AdvancedDrawManager::EmitCsJobs(Impl(), table, data); });
        const std::vector<JobDecoder::EmitRecord> emits =
            JobDecoder::Emits(std::vector<uint32_t>([&] {
                std::vector<uint32_t> words;
                for (const Instruction& inst : list) {
                    words.insert(words.end(), inst.words.begin(), inst.words.end());
                }
                return words;
            }()));
        const size_t expected = table ? 2 : 6;
        ASSERT_EQ(emits.size(), expected);
        for (size_t i = 0; i < emits.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(emits[i].channel, 10u % 8u);
            EXPECT_EQ(emits[i].chainEnd, i + 1 == emits.size());
            if (i % 2 == 1) {
                EXPECT_EQ(JobDecoder::CacheFlushFlags(emits[i].job), i + 1 == emits.size() ? 0x3E31u : 0x3E21u);
            }
        }
        EXPECT_EQ(emits[expected - 2].job, 0x7000200u);
        if (!table) {
            EXPECT_EQ(emits[0].job, 0x7000000u);
            EXPECT_EQ(emits[2].job, 0x7000100u);
        }
    }
    // The flush around binning work ends the binning chain without the L2
    // invalidate.
    const std::vector<Instruction> list = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::BuildComputeCfd(Impl(), "", Gpu::EMIT_CHANNEL_BINNING, true, false), EC_SUCCESS);
    });
    const std::vector<JobDecoder::EmitRecord> emits = EmitsOf(list);
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_EQ(JobDecoder::CacheFlushFlags(emits[0].job), 0x3E21u);
}

// The geometry patch runs on the binning channel with the binning index of
// a direct draw or the compute index of an indirect one, and advances
// neither counter.
TEST_F(GeometryEmulationTest, TheGeometryPatchTakesItsIndexWithoutAdvancingACounter)
{
    AdvancedDrawManager::DrawParam param = Param(Impl());
    GsData data;
    ASSERT_EQ(AdvancedDrawManager::PrepareGsData(Impl(), Info(), nullptr, param, data), EC_SUCCESS);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE) = 40;
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect);
        const uint32_t binning = Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING);
        const std::vector<Instruction> list =
            RecordedBy([&] { EXPECT_EQ(Core::EmitGsPatchJob(Impl(), data, indirect), EC_SUCCESS); });
        const std::vector<JobDecoder::EmitRecord> emits = EmitsOf(list);
        ASSERT_EQ(emits.size(), 1u);
        const JobDecoder::Header header = JobDecoder::ReadHeader(emits[0].job);
        EXPECT_EQ(header.jobIndex, indirect ? 40u : binning);
        EXPECT_EQ(header.jobBarrier, 1u);
        EXPECT_EQ(header.suppressPrefetch, 1u);
        EXPECT_EQ(JobDecoder::ReadFcp(emits[0].job).fcpType, 5u);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), binning);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE), 40u);
    }
}

}  // namespace
