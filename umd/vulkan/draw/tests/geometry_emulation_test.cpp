// The geometry emulation's per-draw buffers, internal uniforms, compute
// jobs and the FCP and DMA jobs that patch them, recorded into a command
// buffer on the emulated device for a geometry stage described by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "umd/vulkan/cmdbuf/tests/graphics_draw_param.h"
#include "umd/vulkan/draw/tests/draw_recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/pso.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/tsd.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/geometry_emulation.h"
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
}

// An indirect draw's buffers hold as many primitives as the most demanding
// of them holds at the cap, and no more: for triangles in, 4 vertices of
// 32 bytes out of each of 2 invocations, the output vertex buffer takes
// 256 bytes a primitive, so (0x8000000 - 4) / 256 = 524287 primitives.
// The others get room for those only, not the cap each.
TEST(GeometryBufferSizes, AnIndirectDrawIsSizedForWhatItsLargestBufferHolds)
{
    Core::GeometryShader::Info info;
    info.inputPrimitive = GS_TRIANGLES;
    info.maxOutputVertices = 4;
    info.invocations = 2;
    info.outputStride = 32;
    EXPECT_EQ(Core::GetIndirectGsPrimitiveBound(info), 524287u);
    const Core::GsBufferSizes sizes = Core::GetIndirectGsBufferSizes(info);
    EXPECT_EQ(sizes.outputVertex, INDIRECT_BYTES);
    EXPECT_EQ(sizes.outputIndex, 33554432u);   // 524287 x 8 x 8 + 4, in pages
    EXPECT_EQ(sizes.primitiveIndex, 6291456u); // (524287 x 3 + 1) x 4, in pages
    // A stage whose vertices are smaller than their index records: the
    // index buffer bounds the draw instead.
    info.outputStride = 4;
    EXPECT_EQ(Core::GetIndirectGsPrimitiveBound(info), (INDIRECT_BYTES - 4) / 64);
    EXPECT_EQ(Core::GetIndirectGsBufferSizes(info).outputIndex, INDIRECT_BYTES);
    EXPECT_LT(Core::GetIndirectGsBufferSizes(info).outputVertex, INDIRECT_BYTES);
}

// ---- recording ---------------------------------------------------------------------------------

class GeometryEmulationTest : public DrawRecordingTest {
protected:
    void SetUp() override
    {
        DrawRecordingTest::SetUp();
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
        return GraphicsDrawParam(cb, m_gsProgram, m_gsPipeline);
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

    // A 32-bit descriptor address completed with the command memory's
    // 4 GiB window.
    uint64_t InCommandMemory(uint64_t low)
    {
        const uint64_t reference =
            Impl().GetCommandMemAllocator()->AllocSameVa(16, 16, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        return JobDecoder::Widen(static_cast<uint32_t>(low), reference);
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
        // 65535 primitives fill the output vertices at the cap: 65535 x 64 x 8 + 4.
        {"indirect", true, false, false, 0, INDIRECT_BYTES, 33554432},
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
    Core::Device* device = &Device();
    Core::CommandBuffer front(*device, m_host, Core::ApiMode::GLES);
    ASSERT_NO_FATAL_FAILURE(BeginGles(front));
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

// GLES, with a tessellation control stage ahead of the geometry stage: the
// block gets the same tessellation words a tessellated draw writes, word
// 324 the control stage's patch buffer element size (not its divisor).
TEST_F(GeometryEmulationTest, GlesTessellationWordsOfAGeometryDrawAreATessellatedDraws)
{
    Core::Device* device = &Device();
    Core::CommandBuffer front(*device, m_host, Core::ApiMode::GLES);
    ASSERT_NO_FATAL_FAILURE(BeginGles(front));
    Core::CommandBufferInternal& cb = front.GetImpl();
    m_gsProgram.info.stageMask = 0x1F;
    m_gsProgram.info.tessOutputVertices = 5;
    // Slot 0, divisor 4, 48 bytes per element.
    m_gsProgram.info.internalBuffers.entries[2] = {0, 4, 48};
    m_gsPipeline.GetInfo().patchControlPoints = 3;
    AdvancedDrawManager::DrawParam param = Param(cb);
    ASSERT_NE(param.m_resourceInfo.scratchBlock, 0u);
    const uint64_t block = param.m_resourceInfo.scratchBlock;
    std::memset(reinterpret_cast<void*>(block), 0xEE, Core::InternalUniform::BLOCK_BYTES);
    GsData data;
    EXPECT_EQ(AdvancedDrawManager::ProcessGsInternalUniform(cb, nullptr, param, data), EC_SUCCESS);
    EXPECT_EQ(Read<uint32_t>(block, 148), 5u);
    EXPECT_EQ(Read<uint32_t>(block, 458), 1u);
    EXPECT_EQ(Read<uint32_t>(block, 324), 48u);
    EXPECT_EQ(Read<uint32_t>(block, 144), 3u);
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

// ---- binning jobs --------------------------------------------------------------------------------

namespace B = DescLayout::Bjd;

constexpr uint32_t Dcd(uint32_t fieldOffset)
{
    return DescLayout::Dcd::STATE_BASE_BIT + fieldOffset;
}

// The direct and indirect pre-binning columns: the draw's counts, or the
// indirect records with everything else 0; the bound index buffer only for
// an indexed draw.
TEST_F(GeometryEmulationTest, PreBinningJobsDescribeTheApplicationsDraw)
{
    Core::Buffer indices;
    indices.BindBufferMemoryInternal(0x610000000ULL, 4096);
    Impl().BindIndexBuffer(&indices, 64, 1);   // VK_INDEX_TYPE_UINT32
    Core::Buffer args;
    args.BindBufferMemoryInternal(0x620000000ULL, 4096);
    struct Case {
        const char* name;
        bool indirect;
        bool indexed;
        std::vector<std::pair<uint32_t, uint64_t>> fields;   // {bit, value}
    };
    const Case cases[] = {
        {"direct", false, false,
         {{B::DrawCountIndirectEnable::offset, 0}, {B::DrawCount::offset, 1}, {B::MdiType::offset, 0},
          {B::IndexBufferAddr::offset, 0}, {B::IndexBufferSize::offset, 0}, {B::VertexCount::offset, 9},
          {B::FirstIndex::offset, 2}, {B::InstanceCount::offset, 3}, {B::FirstInstance::offset, 4},
          {B::IndexType::offset, 0}}},
        {"direct indexed", false, true,
         {{B::VertexOffset::offset, static_cast<uint32_t>(-5)}, {B::IndexBufferAddr::offset, 0x610000040ULL},
          {B::IndexBufferSize::offset, 4096 - 64}, {B::IndexType::offset, 3}}},
        {"indirect indexed", true, true,
         {{B::DrawCount::offset, 2}, {B::MdiType::offset, 2}, {B::MdiBuffer::offset, 0x620000000ULL + 40},
          {B::MdiStride::offset, 20}, {B::IndexBufferAddr::offset, 0x610000040ULL}, {B::VertexCount::offset, 0},
          {B::FirstIndex::offset, 0}, {B::InstanceCount::offset, 0}, {B::FirstInstance::offset, 0},
          {B::IndexType::offset, 3}}},
        {"indirect", true, false, {{B::MdiType::offset, 1}, {B::IndexBufferAddr::offset, 0}, {B::IndexType::offset, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Instruction> list = RecordedBy([&] {
            if (c.indirect) {
                AdvancedDrawManager::BuildIndirectPreBinningJob(Impl(), args, {40, 2, 20, c.indexed});
            } else {
                AdvancedDrawManager::BuildPreBinningJob(Impl(), {9, 3, 2, -5, 4, c.indexed});
            }
        });
        EXPECT_EQ(CountOp(list, OP_SETDESC), 1u);
        const std::vector<DescWrite> writes = DescWrites(list);
        for (const auto& [bit, value] : c.fields) {
            EXPECT_EQ(Value(writes, bit), value) << bit;
        }
        EXPECT_EQ(LastWrite(writes, B::VertexOffset::offset).has_value(), !c.indirect && c.indexed);
    }
}

// With topology dynamic the pre-binning pass reads a copy of the 660-byte
// state object with the command buffer's topology; otherwise the object
// itself.
TEST_F(GeometryEmulationTest, APreBinningStateWithDynamicTopologyIsAPatchedCopy)
{
    std::vector<uint8_t> source(660, 0);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const auto* pso = reinterpret_cast<const GpuPso*>(source.data());
    Core::DynamicValues& dynamic = Impl().GetDynamicValues();
    dynamic.dynstate.topology = 6;
    for (const bool dynamicTopology : {false, true}) {
        SCOPED_TRACE(dynamicTopology);
        dynamic.pipelineDynStateMask =
            dynamicTopology ? Core::DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) : 0;
        const std::vector<Instruction> list = RecordedBy([&] {
            Impl().GetMainEncoder().BeginSetDesc(1);
            AdvancedDrawManager::SetPsoForGSPreBinning(Impl(), pso, DescLayout::Dcd::STATE_BASE_BIT);
            Impl().GetMainEncoder().EndSetDesc();
        });
        const uint64_t written = Value(DescWrites(list), Dcd(DescLayout::Dcd::PsoPtr::offset));
        const uint64_t sourceLow = reinterpret_cast<uint64_t>(pso) & 0xFFFFFFFFU;
        if (!dynamicTopology) {
            EXPECT_EQ(written, sourceLow);
            continue;
        }
        ASSERT_NE(written, sourceLow);
        ASSERT_NE(written, ~0ULL);
        const uint64_t copy = InCommandMemory(written);
        std::vector<uint8_t> expected = source;
        DescLayout::PutBits(expected.data(), DescLayout::Pso::Topology::offset, DescLayout::Pso::Topology::width, 6);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(copy), expected.data(), expected.size()), 0);
        EXPECT_EQ(DescLayout::GetBits(reinterpret_cast<const uint8_t*>(copy), DescLayout::Pso::Topology::offset,
                                      DescLayout::Pso::Topology::width),
                  6u);
    }
}

// The pre-binning pass counts and indexes the assembled primitives into
// the draw's buffers; with tessellation it is pass 1, followed by a flush,
// pass 2, a flush and pass 3, which takes over the counting.
TEST_F(GeometryEmulationTest, PreBinningPassesWithAndWithoutTessellation)
{
    AdvancedDrawManager::DrawParam param = Param(Impl());
    GsData data;
    data.m_countQuery = 0x7000100;
    data.m_primitiveIndexBuffer = 0x7010000;
    for (const bool tessellation : {false, true}) {
        SCOPED_TRACE(tessellation);
        const uint32_t first = Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING);
        const std::vector<Instruction> list = RecordedBy(
            [&] { AdvancedDrawManager::BuildPreBinningJobCommon(Impl(), param, tessellation, data); });
        EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
        const std::vector<DescWrite> writes = DescWrites(list);
        const std::vector<JobDecoder::EmitRecord> emits = EmitsOf(list);
        if (!tessellation) {
            EXPECT_EQ(Value(writes, B::ProcessingPass::offset), 4u);
            EXPECT_EQ(Value(writes, B::OutputIndexEnable::offset), 1u);
            EXPECT_EQ(Value(writes, B::PrimitivesQueryEnable::offset), 1u);
            EXPECT_EQ(Value(writes, B::PrimitivesQueryResultPtr::offset), 0x7000100u);
            EXPECT_EQ(Value(writes, B::InternalIndexBufferPtr::offset), 0x7010000u);
            EXPECT_EQ(Value(writes, B::BtcAllocWarpBurst::offset), 0u);
            EXPECT_EQ(Value(writes, B::TransformFeedbackEnable::offset), 0u);
            EXPECT_EQ(Value(writes, DescLayout::Jdh::JobIndex::offset), first);
            ASSERT_EQ(emits.size(), 1u);
            EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), first + 1);
            continue;
        }
        // Pass 1, flush, pass 2, flush, pass 3; indices first .. first + 2.
        ASSERT_EQ(emits.size(), 5u);
        EXPECT_EQ(JobDecoder::CacheFlushFlags(emits[1].job), 0x3C29u);
        EXPECT_EQ(JobDecoder::CacheFlushFlags(emits[3].job), 0x3C29u);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), first + 3);
        std::vector<uint64_t> passes;
        for (const DescWrite& w : writes) {
            if (w.bit == B::ProcessingPass::offset) {
                passes.push_back(w.value);
            }
        }
        EXPECT_EQ(passes, (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(Value(writes, B::BtcAllocPatchBurst::offset), 3u);
        // Pass 3 counts into the draw's block and indexes its buffer.
        EXPECT_EQ(Value(writes, B::PrimitivesQueryResultPtr::offset), 0x7000100u);
        EXPECT_EQ(Value(writes, B::InternalIndexBufferPtr::offset), 0x7010000u);
        // Each of passes 2 and 3 is a 160-byte store of the area to the
        // job that is emitted.
        std::vector<uint64_t> stored;
        for (const Instruction& inst : list) {
            if (inst.opCode == OP_LDST) {
                const uint64_t address = inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFF) << 32;
                stored.push_back(address);
            }
        }
        ASSERT_GE(stored.size(), 2u);
        EXPECT_EQ(stored[stored.size() - 2], emits[2].job);
        EXPECT_EQ(stored[stored.size() - 1], emits[4].job);
    }
}

// The post-binning pass bins the emitted vertices as one indexed draw of
// 32-bit indices; its state object is the variant's unless the pipeline's
// state is dynamic; in GLES mode an active primitives-generated query
// counts its primitives.
TEST_F(GeometryEmulationTest, ThePostBinningJobDrawsTheEmittedVertices)
{
    m_gsProgram.variants[0].psoAddress = 0x7400000;
    AdvancedDrawManager::DrawParam param = Param(Impl());
    GsData data;
    data.m_outputVertexBuffer = 0x7500000;
    data.m_outputVertexBufferSize = 0x3000;
    data.m_outputIndexBuffer = 0x7600000;
    data.m_outputIndexBufferSize = 0x2000;
    auto* rmu = reinterpret_cast<Core::GpuRmu*>(0x7700000);
    for (const bool dynamicPso : {false, true}) {
        SCOPED_TRACE(dynamicPso);
        Impl().GetDynamicValues().pipelineDynStateMask =
            dynamicPso ? Core::DynamicStateCommon::Bit(VK_DYNAMIC_STATE_CULL_MODE) : 0;
        Impl().GetDynamicValues().lastPsoAddress = 0x7800000;
        Impl().CommandAreaDirtyMask() = 0;
        const uint32_t first = Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING);
        const std::vector<Instruction> list = RecordedBy([&] {
            EXPECT_EQ(AdvancedDrawManager::BuildPostBinningJob(Impl(), nullptr, param, rmu, data), EC_SUCCESS);
        });
        const std::vector<DescWrite> writes = DescWrites(list);
        EXPECT_EQ(Value(writes, Dcd(DescLayout::Dcd::PsoPtr::offset)), dynamicPso ? 0x7800000u : 0x7400000u);
        EXPECT_EQ(Value(writes, Dcd(DescLayout::Dcd::RmuPtr::offset)), 0x7700000u);
        const uint64_t vbsharp = Value(writes, Dcd(DescLayout::Dcd::BinningVtxBufStPtr::offset));
        EXPECT_EQ(Value(writes, Dcd(DescLayout::Dcd::RenderingVtxBufStPtr::offset)), vbsharp);
        const uint64_t vb = InCommandMemory(vbsharp);
        EXPECT_EQ(GpuVbsharpGetAddress(reinterpret_cast<const GpuVbsharp*>(vb)), 0x7500000u);
        EXPECT_EQ(GpuVbsharpGetSize(reinterpret_cast<const GpuVbsharp*>(vb)), 0x3000u);
        const std::pair<uint32_t, uint64_t> fields[] = {
            {B::FirstIndex::offset, 0},         {B::VertexOffset::offset, 0},
            {B::InstanceCount::offset, 1},      {B::FirstInstance::offset, 0},
            {B::DrawCountIndirectEnable::offset, 0}, {B::DrawCount::offset, 1},
            {B::MdiType::offset, 0},            {B::IndexBufferAddr::offset, 0x7600000},
            {B::IndexBufferSize::offset, 0x2000}, {B::DrawInstance::offset, 0},
            {B::IndexType::offset, 3},          {B::OutputIndexEnable::offset, 0},
            {B::PrimitivesQueryEnable::offset, 0}, {B::PrimitivesQueryResultPtr::offset, 0},
            {B::InternalIndexBufferPtr::offset, 0}, {B::ProcessingPass::offset, 5},
            {B::BtcAllocWarpBurst::offset, 0},  {B::BtcAllocPatchBurst::offset, 0},
            {DescLayout::Jdh::JobIndex::offset, first},
        };
        for (const auto& [bit, value] : fields) {
            EXPECT_EQ(Value(writes, bit), value) << bit;
        }
        EXPECT_FALSE(LastWrite(writes, B::VertexCount::offset).has_value());
        const uint32_t dirty = Impl().CommandAreaDirtyMask();
        EXPECT_EQ(dirty & 0x4003U, 0x4003u);
    }
}

// The stored post-binning job is emitted with a flush after it; with an
// output table its vertex count first arrives by DMA from the FCP output;
// a draw without its job or FCP output bins nothing.
TEST_F(GeometryEmulationTest, ThePostBinningJobIsEmittedAfterItsVertexCount)
{
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table);
        Info().isStatic = table ? 1 : 0;
        GsData data;
        data.m_fcpOutput = 0x7000200;
        data.m_postBinningJob = reinterpret_cast<GpuBjd*>(0x7100000);
        const uint32_t first = Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING);
        const std::vector<Instruction> list = RecordedBy([&] {
            EXPECT_EQ(AdvancedDrawManager::PostBinningJobPostProc(Impl(), Info(), data), EC_SUCCESS);
        });
        const std::vector<JobDecoder::EmitRecord> emits = EmitsOf(list);
        ASSERT_EQ(emits.size(), table ? 3u : 2u);
        if (table) {
            EXPECT_EQ(JobDecoder::DmaCommands(emits[0].job),
                      (std::vector<JobDecoder::DmaCommand>{{0x7100000 + 56, 0x7000200 + 12, 4}}));
            EXPECT_EQ(JobDecoder::ReadHeader(emits[0].job).jobIndex, first);
        }
        EXPECT_EQ(emits[emits.size() - 2].job, 0x7100000u);
        EXPECT_EQ(JobDecoder::CacheFlushFlags(emits.back().job), 0x3C29u);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), first);
    }
    GsData missing;
    missing.m_fcpOutput = 0x7000200;
    const std::vector<Instruction> list = RecordedBy([&] {
        EXPECT_EQ(AdvancedDrawManager::PostBinningJobPostProc(Impl(), Info(), missing), EC_FAILURE);
    });
    EXPECT_TRUE(EmitsOf(list).empty());
    EXPECT_EQ(Impl().GetErrorState(), EC_FAILURE);
}

// ---- whole draws ---------------------------------------------------------------------------------

// What an emitted job is, for reading a draw's order: its channel and kind
// ("cs", "dma", "fcp<type>", "cfd<flags>", "type<n>", or "stored" for a
// binning job the list stores from the command area when it runs).
std::string Kind(const JobDecoder::EmitRecord& e)
{
    const JobDecoder::Header h = JobDecoder::ReadHeader(e.job);
    std::string kind;
    if (h.jobType == GPU_JDH_JOB_TYPE_CACHE_FLUSH) {
        char text[16];
        std::snprintf(text, sizeof(text), "cfd%X", JobDecoder::CacheFlushFlags(e.job));
        kind = text;
    } else if (h.jobType == GPU_JDH_JOB_TYPE_COMPUTE) {
        kind = "cs";
    } else if (h.jobType == GPU_JDH_JOB_TYPE_NULL) {
        const JobDecoder::FcpCommand c = JobDecoder::ReadFcp(e.job);
        kind = c.enable == 0 ? "stored" : c.type == 1 ? "dma" : "fcp" + std::to_string(c.fcpType);
    } else {
        kind = "type" + std::to_string(h.jobType);
    }
    return std::to_string(e.channel) + ":" + kind;
}

class GeometryDrawTest : public GeometryEmulationTest {
protected:
    void SetUp() override
    {
        GeometryEmulationTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(GiveStateImage(m_gsProgram, m_gsPipeline));
        const VkRenderPassBeginInfo begin = KeptEmptyPass();
        Front().BeginRenderPass(&begin);
        Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &m_gsPipeline);
    }

    // The kinds of the jobs a call emits, the device's null job left out.
    std::vector<std::string> JobsOf(const std::function<void()>& call)
    {
        const std::vector<Instruction> list = RecordedBy(call);
        std::vector<std::string> kinds;
        std::vector<uint32_t> words;
        for (const Instruction& inst : list) {
            words.insert(words.end(), inst.words.begin(), inst.words.end());
        }
        for (const JobDecoder::EmitRecord& e : JobDecoder::Emits(words)) {
            if (e.job != Impl().GetNullJob()) {
                kinds.push_back(Kind(e));
            }
        }
        return kinds;
    }
};

// A direct draw records, in order: the pre-binning job, a compute flush
// ending the chain, the geometry patch, the DMA patches of CS2 and CS4 (CS3
// reads no patched uniform here), another compute flush, CS2, CS3 and CS4
// each with its flush on the compute channel, the frame start and the
// post-binning job with its flush.  With an output table CS4 runs alone
// and its vertex count arrives by DMA just before the post-binning job.
TEST_F(GeometryDrawTest, ADirectDrawRecordsItsJobsInOrder)
{
    const std::vector<std::string> dynamic = JobsOf([&] { Core::Draw(Front(), 6, 1, 0, 0, 0, false); });
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    const std::vector<std::string> expected = {
        "1:stored", "1:cfd3E21", "1:fcp5", "1:dma", "1:dma", "1:cfd3E21", "2:cs", "2:cfd3E21", "2:cs",
        "2:cfd3E21", "2:cs", "2:cfd3E31",
    };
    ASSERT_GE(dynamic.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(dynamic.begin(), dynamic.begin() + expected.size()), expected);
    EXPECT_EQ(dynamic[dynamic.size() - 2], "1:stored");
    EXPECT_EQ(dynamic.back(), "1:cfd3C29");

    GiveOutputTable(0x77, 3);
    const std::vector<std::string> table = JobsOf([&] { Core::Draw(Front(), 6, 1, 0, 0, 0, false); });
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    const std::vector<std::string> expectedTable = {
        "1:stored", "1:cfd3E21", "1:fcp5", "1:dma", "1:cfd3E21", "2:cs", "2:cfd3E31",
    };
    ASSERT_GE(table.size(), expectedTable.size() + 3);
    EXPECT_EQ(std::vector<std::string>(table.begin(), table.begin() + expectedTable.size()), expectedTable);
    EXPECT_EQ(table[table.size() - 3], "1:dma");
    EXPECT_EQ(table[table.size() - 2], "1:stored");
    Front().EndRenderPass();
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// Under transform feedback the capture is patched through the table of the
// geometry stage's binning part: a stage without one fails the draw with 3
// before its pre-binning pass, instead of patching the bare window base.
TEST_F(GeometryDrawTest, ACaptureWithoutTheStagesBinningTableFailsTheDraw)
{
    Impl().GetXfbState().active = true;
    TestSupport::LogLines log;
    const std::vector<std::string> jobs = JobsOf([&] { Core::Draw(Front(), 6, 1, 0, 0, 0, false); });
    Impl().GetXfbState().active = false;
    EXPECT_EQ(Impl().GetErrorState(), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry draw has no table for its transform feedback."), 1);
    for (const std::string& job : jobs) {
        EXPECT_EQ(job.find(":stored"), std::string::npos) << job;
        EXPECT_EQ(job.find(":cs"), std::string::npos) << job;
    }
}

// An indirect draw of a geometry-only program is one geometry draw per
// record, each patching its record's instance count; with tessellation a
// draw below one patch of vertices records nothing.
TEST_F(GeometryDrawTest, IndirectRecordsAreSplitAndShortTessellatedDrawsDropped)
{
    Core::Buffer args;
    args.BindBufferMemoryInternal(0x0000004000200000ULL, 4096);
    const std::vector<Instruction> list =
        RecordedBy([&] { Core::DrawIndirect(Front(), args, 8, 3, 20, false, nullptr, 0); });
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    std::vector<uint64_t> sources;
    for (const Instruction& inst : list) {
        if (inst.opCode != OP_EMIT) {
            continue;
        }
        const uint64_t job = JobDecoder::EmitAddress(inst);
        if (job == Impl().GetNullJob() || JobDecoder::ReadHeader(job).jobType != GPU_JDH_JOB_TYPE_NULL ||
            JobDecoder::ReadFcp(job).type != 1) {
            continue;
        }
        for (const JobDecoder::DmaCommand& c : JobDecoder::DmaCommands(job)) {
            if (c.src >= 0x0000004000200000ULL && c.src < 0x0000004000201000ULL) {
                sources.push_back(c.src - 0x0000004000200000ULL);
            }
        }
    }
    EXPECT_EQ(sources, (std::vector<uint64_t>{12, 32, 52}));

    m_gsProgram.info.stageMask = 0x1F;
    m_gsPipeline.GetInfo().patchControlPoints = 4;
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &m_gsPipeline);
    EXPECT_TRUE(JobsOf([&] { Core::Draw(Front(), 3, 1, 0, 0, 0, false); }).empty());
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
}

}  // namespace
