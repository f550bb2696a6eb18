// Draw recording through the entry points on the emulated device, with a
// stand-in graphics program bound: the binning job's fields of direct and
// indirect draws, the clamp of indirect record counts, the vertex-buffer
// array, draw parameters and the large-draw flag, dropped draws, and the
// completion of every draw (job indices, resource-mapping blocks, stores,
// barriers, dynamic offsets, the barrier cache-flush job).
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "umd/vulkan/api/tests/dynamic_pipeline_layout.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/shader/tests/fragment_shader_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"
#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rmu.h"
#include "umd/desc/svd_cfd.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/pipeline/coarse_z_judge.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"
#include "umd/vulkan/resource/buffer.h"

namespace {

namespace Bjd = DescLayout::Bjd;

constexpr uint32_t DCD_BIT = 1536;
constexpr uint32_t BINDLESS_BIT = 2048;
constexpr uint32_t DRAW_PARAMS_BIT = 15360 + 224 * 8;
constexpr uint64_t BUFFER_BASE = 0x0000004000200000ULL;

class DrawTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_program = StandInGraphicsProgram();
    }

    // A pipeline of the shared program with the given vertex bindings.
    Core::Pipeline& Pipeline(uint32_t bindings)
    {
        m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
        Core::Pipeline& pipeline = *m_pipelines.back();
        pipeline.SetProgram(m_program.get());
        pipeline.GetInfo().SetVertexInputBindingNum(bindings);
        return pipeline;
    }
    void Bind(Core::Pipeline& pipeline) { vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline)); }
    VkBuffer MakeBuffer(Core::Buffer& buffer, uint64_t address, uint64_t size)
    {
        buffer.BindBufferMemoryInternal(address, size);
        return reinterpret_cast<VkBuffer>(&buffer);
    }
    // What the command buffer recorded from instruction `from` on.
    std::vector<Instruction> Since(size_t from)
    {
        const std::vector<Instruction> all = Recorded();
        return std::vector<Instruction>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    uint32_t BinningIndex() { return Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING); }

    std::unique_ptr<Core::Program> m_program;
    std::vector<std::unique_ptr<Core::Pipeline>> m_pipelines;
};

// The SetDesc group whose first write lands at `bit`.
const Instruction* GroupStartingAt(const std::vector<Instruction>& list, uint32_t bit)
{
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_SETDESC && inst.words.size() >= 4 && (inst.words[1] & 0xFFFFU) == bit) {
            return &inst;
        }
    }
    return nullptr;
}

std::vector<DescWrite> WritesOf(const Instruction& group)
{
    return DescWrites(std::vector<Instruction>{group});
}

}  // namespace

// ---- the binning job of a direct draw -------------------------------------------------------

TEST_F(DrawTest, DirectDrawsWriteSixFieldsInOneGroup)
{
    Core::Buffer indices;
    const VkBuffer indexBuffer = MakeBuffer(indices, BUFFER_BASE, 4096);
    Bind(Pipeline(0));
    vkCmdBindIndexBuffer(m_cb, indexBuffer, 0, VK_INDEX_TYPE_UINT32);
    struct Case {
        const char* name;
        bool indexed;
        uint64_t mdiIndexType;   // MdiType 0 with the index type above it
        uint64_t instances;
        uint64_t countFirst;
        uint64_t vertexOffset;
    };
    // A non-indexed draw puts its first vertex where an indexed one puts
    // its first index, and has no index type and no vertex offset.
    const Case cases[] = {
        {"non-indexed", false, 0, 2 | 5ULL << 32, 3 | 7ULL << 32, 0},
        {"indexed", true, GPU_BJD_INDEX_UINT32 << 3, 2 | 5ULL << 32, 6 | 4ULL << 32, 0xFFFFFFFEu},
    };
    uint32_t index = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Recorded().size();
        if (c.indexed) {
            vkCmdDrawIndexed(m_cb, 6, 2, 4, -2, 5);
        } else {
            vkCmdDraw(m_cb, 3, 2, 7, 5);
        }
        const std::vector<Instruction> list = Since(before);
        const Instruction* group = GroupStartingAt(list, Bjd::DrawCount::offset);
        ASSERT_NE(group, nullptr);
        const std::vector<DescWrite> w = WritesOf(*group);
        ASSERT_GE(w.size(), 8u);
        const DescWrite expected[] = {
            {Bjd::DrawCount::offset, 32, 1},
            {Bjd::MdiType::offset, 5, c.mdiIndexType},
            {Bjd::DrawCountIndirectEnable::offset, 2, 0},
            {Bjd::InstanceCount::offset, 64, c.instances},
            {Bjd::VertexCount::offset, 64, c.countFirst},
            {Bjd::VertexOffset::offset, 32, c.vertexOffset},
            {DescLayout::Jdh::JobIndex::offset, 16, index},
        };
        for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(w[i].bit, expected[i].bit);
            EXPECT_EQ(w[i].width, expected[i].width);
            EXPECT_EQ(w[i].value, expected[i].value);
        }
        // Then the draw's resource-mapping block.
        const uint64_t rmu = reinterpret_cast<uint64_t>(Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu);
        EXPECT_EQ(w[7].bit, DCD_BIT + DescLayout::Dcd::RmuPtr::offset);
        EXPECT_EQ(w[7].value, rmu & 0xFFFFFFFFu);
        // The header counts every write of the group, the suffix's too.
        EXPECT_EQ(group->words[0], Core::CQ::GetSetDescHeader(static_cast<uint32_t>(w.size())));
        ++index;
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// ---- indirect draws -------------------------------------------------------------------------

TEST_F(DrawTest, IndirectRecordCountsAreClampedToTheBuffer)
{
    Core::Buffer args;
    const VkBuffer handle = MakeBuffer(args, BUFFER_BASE, 100);
    Bind(Pipeline(0));
    struct Case {
        const char* name;
        bool indexed;
        uint64_t offset;
        uint32_t drawCount;
        uint32_t stride;
        uint32_t recorded;   // 0: nothing recorded
    };
    const Case cases[] = {
        {"all fit", false, 0, 3, 32, 3},
        // 3 strides fit; the 4 bytes left cannot hold a 16-byte record.
        {"10 of stride 32 in 100 bytes", false, 0, 10, 32, 3},
        {"last record needs only its own bytes", false, 4, 10, 32, 3},
        {"offset past the end", false, 101, 1, 16, 0},
        {"one record, 10 bytes left", false, 90, 1, 16, 0},
        {"one record, 16 bytes left", false, 84, 1, 16, 1},
        {"one indexed record, 16 bytes left", true, 84, 1, 20, 0},
        {"one indexed record, 20 bytes left", true, 80, 1, 20, 1},
        {"stride below the record", false, 0, 20, 8, 1},
        // (count - 1) x stride is 2^32: it wraps to 0 in 32 bits and would
        // let 65,537 records through a 100-byte buffer.
        {"product wrapping in 32 bits", false, 0, 0x10001, 0x10000, 1},
        {"product wrapping in 32 bits, stride 16", false, 0, 0x10000001, 16, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Recorded().size();
        const uint32_t index = BinningIndex();
        if (c.indexed) {
            vkCmdDrawIndexedIndirect(m_cb, handle, c.offset, c.drawCount, c.stride);
        } else {
            vkCmdDrawIndirect(m_cb, handle, c.offset, c.drawCount, c.stride);
        }
        const std::vector<Instruction> list = Since(before);
        if (c.recorded == 0) {
            EXPECT_TRUE(list.empty());
            EXPECT_EQ(BinningIndex(), index);
            continue;
        }
        const std::vector<DescWrite> writes = DescWrites(list);
        EXPECT_EQ(Value(writes, Bjd::DrawCount::offset), c.recorded);
        EXPECT_EQ(BinningIndex(), index + 1);
        EXPECT_EQ(CountOp(list, OP_EMIT), 1u);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(DrawTest, IndirectDrawFieldsWithAndWithoutACountBuffer)
{
    Core::Buffer args;
    Core::Buffer counts;
    const VkBuffer argsHandle = MakeBuffer(args, BUFFER_BASE, 4096);
    const VkBuffer countHandle = MakeBuffer(counts, BUFFER_BASE + 0x10000, 64);
    Core::Buffer indices;
    const VkBuffer indexHandle = MakeBuffer(indices, BUFFER_BASE + 0x20000, 256);
    Bind(Pipeline(0));
    vkCmdBindIndexBuffer(m_cb, indexHandle, 0, VK_INDEX_TYPE_UINT16);

    size_t before = Recorded().size();
    vkCmdDrawIndirect(m_cb, argsHandle, 64, 4, 32);
    const Instruction* group = nullptr;
    std::vector<Instruction> list = Since(before);
    group = GroupStartingAt(list, Bjd::DrawCountIndirectBufferPtr::offset);
    ASSERT_NE(group, nullptr);
    std::vector<DescWrite> w = WritesOf(*group);
    ASSERT_GE(w.size(), 6u);
    const DescWrite direct[] = {
        {Bjd::DrawCountIndirectBufferPtr::offset, 64, 0},
        {Bjd::DrawCountIndirectEnable::offset, 2, 0},
        {Bjd::DrawCount::offset, 32, 4},
        {Bjd::MdiBuffer::offset, 64, BUFFER_BASE + 64},
        {Bjd::FirstIndex::offset, 32, 0},
        // Stride, MdiType 1, no index type for a non-indexed draw.
        {Bjd::MdiStride::offset, 37, 32 | 1ULL << 32},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].bit, direct[i].bit);
        EXPECT_EQ(w[i].width, direct[i].width);
        EXPECT_EQ(w[i].value, direct[i].value);
    }

    before = Recorded().size();
    vkCmdDrawIndexedIndirectCount(m_cb, argsHandle, 0, countHandle, 8, 7, 20);
    list = Since(before);
    group = GroupStartingAt(list, Bjd::DrawCountIndirectBufferPtr::offset);
    ASSERT_NE(group, nullptr);
    w = WritesOf(*group);
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[0].value, BUFFER_BASE + 0x10000 + 8);
    EXPECT_EQ(w[1].value, 1u);
    EXPECT_EQ(w[2].value, 7u);
    EXPECT_EQ(w[5].value, 20 | 2ULL << 32 | static_cast<uint64_t>(GPU_BJD_INDEX_UINT16) << 35);

    // The counted forms drop a draw whose count offset lies past its buffer.
    before = Recorded().size();
    vkCmdDrawIndirectCount(m_cb, argsHandle, 0, countHandle, 64, 7, 16);
    EXPECT_TRUE(Since(before).empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// ---- the vertex-buffer array ----------------------------------------------------------------

TEST_F(DrawTest, TheVertexBufferArrayIsRebuiltOnlyForMoreBindingsOrNewBindings)
{
    Core::Buffer vertices;
    const VkBuffer handle = MakeBuffer(vertices, BUFFER_BASE, 4096);
    std::vector<VkBuffer> handles(6, handle);
    const std::vector<VkDeviceSize> offsets = {0, 16, 32, 48, 64, 80};
    vkCmdBindVertexBuffers(m_cb, 0, 6, handles.data(), offsets.data());
    Core::Pipeline& five = Pipeline(5);
    Core::Pipeline& three = Pipeline(3);
    Core::Pipeline& six = Pipeline(6);
    const uint32_t binningPtr = DCD_BIT + DescLayout::Dcd::BinningVtxBufStPtr::offset;
    const uint32_t renderingPtr = DCD_BIT + DescLayout::Dcd::RenderingVtxBufStPtr::offset;

    // Draws one vertex and answers the array address written, or 0.
    auto draw = [&]() -> uint64_t {
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 1, 1, 0, 0);
        const std::vector<DescWrite> writes = DescWrites(Since(before));
        const std::optional<DescWrite> binning = LastWrite(writes, binningPtr);
        if (!binning) {
            EXPECT_FALSE(LastWrite(writes, renderingPtr).has_value());
            return 0;
        }
        EXPECT_EQ(Value(writes, renderingPtr), binning->value);
        return binning->value;
    };

    Bind(five);
    const uint64_t first = draw();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Impl().GetLastVertexBindingCount(), 5u);
    Bind(three);
    EXPECT_EQ(draw(), 0u);
    EXPECT_EQ(Impl().GetLastVertexBindingCount(), 5u);
    Bind(six);
    const uint64_t second = draw();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(Impl().GetLastVertexBindingCount(), 6u);
    EXPECT_EQ(draw(), 0u);
    // New bindings make the next draw copy them, with the count unchanged.
    vkCmdBindVertexBuffers(m_cb, 0, 1, handles.data(), offsets.data());
    EXPECT_NE(draw(), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(DrawTest, TheArrayCopiesTheBoundDescriptors)
{
    Core::Buffer vertices;
    const VkBuffer handle = MakeBuffer(vertices, BUFFER_BASE, 4096);
    const VkBuffer handles[3] = {handle, handle, handle};
    const VkDeviceSize offsets[3] = {0, 100, 200};
    vkCmdBindVertexBuffers(m_cb, 0, 3, handles, offsets);
    Bind(Pipeline(3));
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 1, 1, 0, 0);
    const uint64_t low = Value(DescWrites(Since(before)), DCD_BIT + DescLayout::Dcd::BinningVtxBufStPtr::offset);
    // Command memory shares one 4 GiB window with the resource-mapping
    // block, whose full address the record keeps.
    const uint64_t window =
        reinterpret_cast<uint64_t>(Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu) & ~0xFFFFFFFFULL;
    const uint8_t* array = reinterpret_cast<const uint8_t*>(window | low);
    EXPECT_EQ(memcmp(array, Impl().GetVbsharpTable().data(), 3 * GPU_VBSHARP_BYTES), 0);
    EXPECT_EQ(GpuVbsharpGetAddress(reinterpret_cast<const GpuVbsharp*>(array + 2 * GPU_VBSHARP_BYTES)),
              BUFFER_BASE + 200);
}

TEST_F(DrawTest, MoreThanSixteenBindingsAreRefused)
{
    Bind(Pipeline(17));
    const size_t before = Recorded().size();
    RenderPassTest::LogLines log;
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_EQ(log.Count("WARNING", "Binding num is invalid."), 1) << log.Text();
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(CountOp(Since(before), OP_EMIT), 0u);
    EXPECT_EQ(BinningIndex(), 10u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_HOST_MEMORY);
}

TEST_F(DrawTest, AProgramWithItsOwnTwoBindingsNeedsMoreThanOne)
{
    m_program->info.internalVertexBindings = true;
    Bind(Pipeline(1));
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(BinningIndex(), 10u);
}

// ---- draw parameters and large draws --------------------------------------------------------

TEST_F(DrawTest, DrawParametersAndTheLargeDrawFlag)
{
    Bind(Pipeline(0));
    // Without a vertex stage that reads them nothing is written, however
    // large the draw.
    size_t before = Recorded().size();
    vkCmdDraw(m_cb, 5000000, 1, 0, 0);
    EXPECT_FALSE(LastWrite(DescWrites(Since(before)), DRAW_PARAMS_BIT).has_value());
    EXPECT_FALSE(Impl().GetLargeDrawFlag());

    for (Core::VariantInfo& v : m_program->variants) {
        v.vertex.drawParameters = true;
    }
    // The draw parameters reach a vertex stage through its table: the draw
    // marks the table stale, and the draw's table build renews it and
    // clears the mark.
    Core::VertexShader vertex;
    Core::ShaderTestAccess::Uniforms(vertex).resourceMask = 0x10000u;
    Core::ShaderTestAccess::Ebin(vertex).registerCount = 8;
    m_program->graphicStages.vertex = &vertex;
    before = Recorded().size();
    vkCmdDraw(m_cb, 4999999, 2, 9, 4);
    std::vector<DescWrite> writes = DescWrites(Since(before));
    EXPECT_EQ(Value(writes, DRAW_PARAMS_BIT), 9ULL << 32);
    EXPECT_EQ(Value(writes, DRAW_PARAMS_BIT + 64), 4u);
    EXPECT_EQ(Impl().GetGraphicsResourceChangeMask() & 0x10000u, 0u);
    EXPECT_NE(DescLayout::Load<DescLayout::Rmu::BvsCsRtRmuAddr>(
                  Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu->bytes),
              0u);
    EXPECT_FALSE(Impl().GetLargeDrawFlag());
    // An indexed draw's base vertex is its vertex offset.
    before = Recorded().size();
    vkCmdDrawIndexed(m_cb, 3, 1, 1, 12, 0);
    EXPECT_EQ(Value(DescWrites(Since(before)), DRAW_PARAMS_BIT), 12ULL << 32);
    vkCmdDraw(m_cb, 5000000, 1, 0, 0);
    EXPECT_TRUE(Impl().GetLargeDrawFlag());
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_TRUE(Impl().GetLargeDrawFlag());

    // An indirect draw writes its kind, stride and record address and is
    // always large.
    ASSERT_EQ(Begin(), VK_SUCCESS);
    Bind(Pipeline(0));
    Core::Buffer args;
    const VkBuffer handle = MakeBuffer(args, BUFFER_BASE, 4096);
    before = Recorded().size();
    vkCmdDrawIndexedIndirect(m_cb, handle, 40, 2, 24);
    writes = DescWrites(Since(before));
    EXPECT_EQ(Value(writes, DRAW_PARAMS_BIT), 2 | 24ULL << 32);
    EXPECT_EQ(Value(writes, DRAW_PARAMS_BIT + 64), BUFFER_BASE + 40);
    EXPECT_TRUE(Impl().GetLargeDrawFlag());
    // Each draw's table copies its own parameters: an indirect draw after a
    // direct one with nothing else changed renews the vertex stage's table,
    // and so does the direct draw after it.
    const auto vertexTable = [this] {
        return DescLayout::Load<DescLayout::Rmu::BvsCsRtRmuAddr>(
            Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu->bytes);
    };
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    const uint64_t direct = vertexTable();
    vkCmdDrawIndirect(m_cb, handle, 0, 1, 16);
    const uint64_t indirect = vertexTable();
    EXPECT_NE(indirect, direct);
    EXPECT_EQ(Impl().GetGraphicsResourceChangeMask() & 0x10000u, 0u);
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_NE(vertexTable(), indirect);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(DrawTest, TheGlesFlavourKeepsTheHeapAfterALargeDrawOrWithEmulatedStages)
{
    // A command buffer of the GLES flavour on the same device and pool.
    Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandBuffer cb(*device, m_host, Core::ApiMode::GLES);
    ASSERT_EQ(cb.Init(Core::CommandBufferAllocateInfo{Core::ApiObjectCast<Core::CommandPool*>(m_pool), true}),
              EC_SUCCESS);
    ASSERT_EQ(cb.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    Core::CommandBufferInternal& impl = cb.GetImpl();
    auto keepHeap = [&impl] {
        Core::RenderPassState state = {};
        impl.TransferToRenderPassState(state);
        return state.keepHeapSize;
    };
    for (Core::VariantInfo& v : m_program->variants) {
        v.vertex.drawParameters = true;
    }
    // The program alone: this flavour binds a clean pipeline's program
    // only through its own state flush.
    impl.BindPipelineInternal(Core::PIPELINE_KIND_GRAPHICS, *m_program, 0);
    Core::Draw(cb, 4999999, 1, 0, 0, 0, false);
    EXPECT_FALSE(keepHeap());
    Core::Draw(cb, 5000000, 1, 0, 0, 0, false);
    ASSERT_TRUE(impl.GetLargeDrawFlag());
    EXPECT_TRUE(keepHeap());
    EXPECT_EQ(cb.End(), EC_SUCCESS);

    ASSERT_EQ(cb.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    ASSERT_FALSE(impl.GetLargeDrawFlag());
    EXPECT_FALSE(keepHeap());
    impl.SetAdvancedDrawFlag(true);
    EXPECT_TRUE(keepHeap());
    impl.SetAdvancedDrawFlag(false);
    EXPECT_EQ(cb.End(), EC_SUCCESS);
}

// A pipeline whose program names a geometry stage is bound like any other;
// a draw of a program that lacks the stage object it names fails the
// recording instead of drawing without that stage.
TEST_F(DrawTest, DrawsOfAGeometryStageFailTheRecording)
{
    m_program->info.stageMask |= Core::PROGRAM_STAGE_GEOMETRY;
    Bind(Pipeline(0));
    EXPECT_TRUE(Impl().GetAdvancedDrawFlag());
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_TRUE(Since(before).empty());
    EXPECT_NE(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// ---- draws that record nothing --------------------------------------------------------------

TEST_F(DrawTest, DrawsThatProduceNothingAndClusterDrawsRecordNothing)
{
    Core::Pipeline& discard = Pipeline(0);
    discard.GetInfo().renderingDisabled = 1;
    Bind(discard);
    size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    vkCmdDrawIndexed(m_cb, 3, 1, 0, 0, 0);
    EXPECT_TRUE(Since(before).empty());
    EXPECT_EQ(BinningIndex(), 10u);
    // Transform feedback still needs the draw's vertices.
    Impl().GetXfbState().active = true;
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_EQ(BinningIndex(), 11u);
    Impl().GetXfbState().active = false;

    before = Recorded().size();
    Core::Buffer args;
    const VkBuffer handle = MakeBuffer(args, BUFFER_BASE, 4096);
    vkCmdDrawClusterQORVIX(m_cb, 4, 2, 1);
    vkCmdDrawClusterIndirectQORVIX(m_cb, handle, 0);
    EXPECT_TRUE(Since(before).empty());
    // Without a program nothing is drawn either.
    ASSERT_EQ(Begin(), VK_SUCCESS);
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    vkCmdDrawIndirect(m_cb, handle, 0, 1, 16);
    EXPECT_TRUE(Since(before).empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// ---- completion -----------------------------------------------------------------------------

TEST_F(DrawTest, ConsecutiveDrawsTakeIndicesStoreTheirAreasAndEmitOnTheBinningChannel)
{
    Bind(Pipeline(0));
    Core::GpuRmu* previous = nullptr;
    for (uint32_t draw = 0; draw < 2; ++draw) {
        SCOPED_TRACE(draw);
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        const std::vector<Instruction> list = Since(before);
        EXPECT_EQ(Value(DescWrites(list), DescLayout::Jdh::JobIndex::offset), 10u + draw);

        // The stores come after the last SetDesc group, each group of them
        // closed by one Barrier(2) before the Emit.
        std::vector<const Instruction*> stores;
        size_t barriers = 0;
        const Instruction* emit = nullptr;
        for (const Instruction& inst : list) {
            if (inst.opCode == OP_LDST) {
                EXPECT_EQ(emit, nullptr);
                EXPECT_EQ(barriers, 0u);
                stores.push_back(&inst);
            } else if (inst.opCode == OP_BARRIER && !stores.empty()) {
                EXPECT_EQ(inst.words[0], Core::CQ::BarrierWord(2));
                ++barriers;
            } else if (inst.opCode == OP_EMIT) {
                emit = &inst;
            }
        }
        ASSERT_FALSE(stores.empty());
        EXPECT_EQ(barriers, 1u);
        // The first store holds the binning job and the draw-call
        // descriptor: every draw changes both.
        EXPECT_EQ(stores[0]->words[3] & 0xFFFFU, 0u);
        EXPECT_GE(stores[0]->words[2] >> 16, 256u);
        EXPECT_EQ(stores[0]->words[3] >> 16, 0u);
        ASSERT_NE(emit, nullptr);
        EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(emit->words[0]),
                  static_cast<uint32_t>(Gpu::EMIT_CHANNEL_BINNING));
        EXPECT_EQ(EmitAddress(*emit), stores[0]->words[1] | static_cast<uint64_t>(stores[0]->words[2] & 0xFFFFU) << 32);

        // A fresh block each draw: the first zeroed, the next a copy.
        Core::GpuRmu* rmu = Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu;
        ASSERT_NE(rmu, nullptr);
        if (previous == nullptr) {
            const Core::GpuRmu zero = {};
            EXPECT_EQ(memcmp(rmu, &zero, sizeof(zero)), 0);
            rmu->bytes[7] = 0x5A;
        } else {
            EXPECT_NE(rmu, previous);
            EXPECT_EQ(memcmp(rmu, previous, sizeof(*rmu)), 0);
        }
        previous = rmu;
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(DrawTest, AnEmptyStoreListWritesNeitherStoreNorBarrier)
{
    OpenFirstList();
    const size_t before = Recorded().size();
    Core::StoreToMemInfos stores;
    Core::StoreCommandAreas(Impl(), stores);
    EXPECT_TRUE(Since(before).empty());
    ASSERT_TRUE(stores.Append(192, 64, 0x4000001000ULL));
    ASSERT_TRUE(stores.Append(512, 192, 0x4000002000ULL));
    Core::StoreCommandAreas(Impl(), stores);
    const std::vector<Instruction> list = Since(before);
    ASSERT_EQ(list.size(), 3u);
    // {header, address low, address high | size << 16, TCM byte | store 0}.
    EXPECT_EQ(list[0].words, std::vector<uint32_t>({Core::CQ::LdStWords(0x4000001000ULL, 192, 64, false)[0],
                                                     0x00001000u, 0x40u | 64u << 16, 192u}));
    EXPECT_EQ(list[1].words[3], 512u);
    EXPECT_EQ(list[2].words, std::vector<uint32_t>({Core::CQ::BarrierWord(2)}));
}

TEST_F(DrawTest, OneDynamicOffsetCopiesFourBytesTwoCopyAll)
{
    Bind(Pipeline(0));
    for (uint32_t dynamicCount : {1U, 2U}) {
        SCOPED_TRACE(dynamicCount);
        const DynamicPipelineLayout layout({dynamicCount});
        Core::BoundPipelineInfo& record = Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
        record.layout = &layout.Get();
        for (uint32_t i = 0; i < Core::DYNAMIC_OFFSETS; ++i) {
            record.dynamicOffsets[i] = 0x100 * (i + 1);
        }
        record.dynOffsetDirtyBits = Core::CommandAreaDirty::BINDLESS;
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        const uint64_t field = Value(DescWrites(Since(before)), BINDLESS_BIT + 256);
        EXPECT_EQ(record.dynOffsetDirtyBits, 0u);
        const uint64_t window = reinterpret_cast<uint64_t>(record.currentRmu) & ~0xFFFFFFFFULL;
        const uint32_t* table = reinterpret_cast<const uint32_t*>(window | (field & 0xFFFFFFFu) << 4);
        EXPECT_EQ(table[0], 0x100u);
        for (uint32_t i = 1; i < Core::DYNAMIC_OFFSETS; ++i) {
            EXPECT_EQ(table[i], dynamicCount == 1 ? 0u : 0x100 * (i + 1)) << i;
        }
        record.layout = nullptr;
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(DrawTest, ARequestedVertexJobBarrierMarksTheJobAndAddsACacheFlush)
{
    Bind(Pipeline(0));
    // Begin leaves transform feedback's externed mode on, which keeps the
    // request for later.
    Impl().SetVertexJobBarrier(true);
    size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    std::vector<Instruction> list = Since(before);
    EXPECT_FALSE(LastWrite(DescWrites(list), DescLayout::Jdh::JobBarrier::offset).has_value());
    EXPECT_EQ(CountOp(list, OP_EMIT), 1u);
    EXPECT_TRUE(Impl().GetVertexJobBarrier());

    Impl().SetXfbExternedMode(false);
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    list = Since(before);
    EXPECT_EQ(Value(DescWrites(list), DescLayout::Jdh::JobBarrier::offset), 1u);
    std::vector<uint64_t> emits;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            emits.push_back(EmitAddress(inst));
        }
    }
    ASSERT_EQ(emits.size(), 2u);
    const void* flush = reinterpret_cast<const void*>(emits[1]);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(flush), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_CACHE_FLUSH));
    // Invalidate GPC read-write, clean the tiler cache, clean and
    // invalidate L2 read-write, on every kind of work.
    EXPECT_EQ(DescLayout::GetBits(flush, DescLayout::Cfd::InvalidateGpcrwCache::offset, 16), 0x3C39u);
    EXPECT_FALSE(Impl().GetVertexJobBarrier());

    // The request is consumed: the next draw has neither.
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    list = Since(before);
    EXPECT_FALSE(LastWrite(DescWrites(list), DescLayout::Jdh::JobBarrier::offset).has_value());
    EXPECT_EQ(CountOp(list, OP_EMIT), 1u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(DrawTest, WithoutCommandMemoryTheDrawFailsWithErrorOne)
{
    Bind(Pipeline(0));
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(*Impl().GetCommandMemAllocator());
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(BinningIndex(), 10u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

TEST_F(DrawTest, OnlySetsTheProgramUsesStoreTheBindingTables)
{
    m_program->info.descriptorSetMask = 0x1;
    Bind(Pipeline(0));
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    Core::BoundPipelineInfo& record = Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
    // {changed sets, bytes of the first store, changed sets left}: a set
    // the program does not read leaves the draw its job and draw-call
    // descriptor; one it reads adds the bindless and descriptor sub-areas.
    const struct {
        uint32_t changed;
        uint32_t storedBytes;
        uint32_t left;
    } cases[] = {{0x2, 256, 0x2}, {0x3, 512, 0x2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed);
        record.setChangedMask = c.changed;
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        const std::vector<Instruction> list = Since(before);
        ASSERT_EQ(CountOp(list, OP_LDST), 1u);
        for (const Instruction& inst : list) {
            if (inst.opCode == OP_LDST) {
                EXPECT_EQ(inst.words[3] & 0xFFFFU, 0u);
                EXPECT_EQ(inst.words[2] >> 16, c.storedBytes);
            }
        }
        EXPECT_EQ(record.setChangedMask, c.left);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A change of a set is consumed only by a draw whose program reads it: a
// rebind between draws reaches the next draw's tables, and a change the
// bound program ignores waits for the program that reads the set.
TEST_F(DrawTest, EveryDescriptorSetChangeReachesADrawThatReadsTheSet)
{
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4, VK_SHADER_STAGE_ALL, nullptr};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                     &binding};
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(m_device, &layoutInfo, nullptr, &setLayout), VK_SUCCESS);
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16};
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 4, 1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    const VkDescriptorSetLayout layouts[4] = {setLayout, setLayout, setLayout, setLayout};
    const VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 4,
                                                layouts};
    VkDescriptorSet sets[4] = {};
    ASSERT_EQ(vkAllocateDescriptorSets(m_device, &allocInfo, sets), VK_SUCCESS);
    const VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 2,
                                                        layouts, 0, nullptr};
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(m_device, &pipelineLayoutInfo, nullptr, &pipelineLayout), VK_SUCCESS);
    const auto address = [&sets](uint32_t i) {
        return reinterpret_cast<const Core::DescriptorSet*>(sets[i])->GetAddress();
    };

    // Program A reads set 0 and prefetches two textures from it; program
    // B reads sets 0 and 1 and prefetches from set 1.
    Core::FragmentShader fragmentA;
    Core::FragmentShaderTestAccess::PlainInfo(fragmentA).prefetchResources = {0, 1, 2, 0x1, 0, 0, 0, 0};
    m_program->graphicStages.fragment = &fragmentA;
    m_program->info.descriptorSetMask = 0x1;
    Core::Pipeline& pipelineA = Pipeline(0);
    Core::Program programB(m_host);
    programB.kind = Core::PIPELINE_KIND_GRAPHICS;
    programB.info.stageMask = 0x11;
    programB.info.descriptorSetMask = 0x3;
    Core::FragmentShader fragmentB;
    Core::FragmentShaderTestAccess::PlainInfo(fragmentB).prefetchResources = {1, 0, 3, 0x2, 0, 0, 0, 0};
    programB.graphicStages.fragment = &fragmentB;
    m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
    Core::Pipeline& pipelineB = *m_pipelines.back();
    pipelineB.SetProgram(&programB);

    Core::BoundPipelineInfo& record = Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
    const auto tsharp = [](uint64_t set, uint32_t index, uint32_t count) {
        return ((set + 32 * index) >> 4 & 0x0FFFFFFFU) | uint64_t{count - 1} << 28;
    };
    // The first store holds the job and draw-call descriptor (256 bytes);
    // 512 and more hold the bindless and shader-binding descriptors too (a
    // pipeline bind adds the dynamic state).
    struct Step {
        const char* name;
        std::function<void()> action;
        uint32_t storedBytes;
        std::optional<uint64_t> tsharp;
        uint32_t left;
    };
    const std::vector<Step> steps = {
        {"A, set 0 bound",
         [&] {
             Bind(pipelineA);
             vkCmdBindDescriptorSets(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &sets[0], 0, nullptr);
         },
         512, tsharp(address(0), 1, 2), 0},
        {"A, set 0 rebound elsewhere",
         [&] {
             vkCmdBindDescriptorSets(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &sets[1], 0, nullptr);
         },
         512, tsharp(address(1), 1, 2), 0},
        {"A, set 1 bound: A does not read it", [&] {
             vkCmdBindDescriptorSets(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 1, 1, &sets[2], 0, nullptr);
         },
         256, std::nullopt, 0x2},
        {"B: set 1's change is still there", [&] { Bind(pipelineB); }, 512, tsharp(address(2), 0, 3), 0},
        {"B, nothing rebound", [] {}, 256, std::nullopt, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        const std::vector<Instruction> list = Since(before);
        const Instruction* store = nullptr;
        for (const Instruction& inst : list) {
            if (inst.opCode == OP_LDST && store == nullptr) {
                store = &inst;
            }
        }
        ASSERT_NE(store, nullptr);
        if (step.storedBytes == 256) {
            EXPECT_EQ(store->words[2] >> 16, 256u);
        } else {
            EXPECT_GE(store->words[2] >> 16, step.storedBytes);
        }
        const std::optional<DescWrite> write = LastWrite(DescWrites(list), 2752);
        ASSERT_EQ(write.has_value(), step.tsharp.has_value());
        if (write) {
            EXPECT_EQ(write->value, *step.tsharp);
        }
        EXPECT_EQ(record.setChangedMask, step.left);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    vkDestroyPipelineLayout(m_device, pipelineLayout, nullptr);
    vkDestroyDescriptorPool(m_device, pool, nullptr);
    vkDestroyDescriptorSetLayout(m_device, setLayout, nullptr);
}

TEST_F(DrawTest, WhileTransformFeedbackRunsTheJobGoesWithItsWork)
{
    Bind(Pipeline(0));
    Impl().GetXfbState().active = true;
    Impl().SetXfbExternedMode(false);
    Impl().SetVertexJobBarrier(true);
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    const std::vector<Instruction> list = Since(before);
    EXPECT_EQ(Value(DescWrites(list), DescLayout::Jdh::JobBarrier::offset), 1u);
    // The job once, and no barrier cache-flush job: the request went with
    // the transform-feedback work.
    EXPECT_EQ(CountOp(list, OP_EMIT), 1u);
    EXPECT_FALSE(Impl().GetVertexJobBarrier());
    EXPECT_EQ(BinningIndex(), 11u);
    Impl().GetXfbState().active = false;
}

TEST_F(DrawTest, APipelineWithSampleLocationsCopiesTheStagedWord)
{
    Core::Pipeline& pipeline = Pipeline(0);
    pipeline.GetInfo().sampleLocationsEnabled = 1;
    Bind(pipeline);
    Impl().CommandAreaDirtyMask() = 0;
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    const std::vector<Instruction> list = Since(before);
    // From the word at byte 2496 into the dynamic-state descriptor's
    // sample-location field (bit 4096 + 384), 32 bits, before the job's
    // group; the dynamic-state descriptor is then stored with the job.
    ASSERT_FALSE(list.empty());
    const auto copy = Core::CQ::SetDescIndirectWords(2496 * 8, 4096 + 384, 32);
    EXPECT_EQ(list[0].words, std::vector<uint32_t>(copy.begin(), copy.end()));
    size_t stores = 0;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_LDST && (inst.words[3] & 0xFFFFU) == 512) {
            ++stores;
        }
    }
    EXPECT_EQ(stores, 1u);
}

TEST_F(DrawTest, ThePredicatesOfTheRenderPassCommands)
{
    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, empty));
    const VkRenderPassBeginInfo begin = empty.Begin();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);

    // A subpass without clears, resolves or draws has nothing to render;
    // outside a local group it needs no dummy draw either.
    EXPECT_TRUE(Impl().HasNoRenderingJobToSubmit());
    EXPECT_FALSE(Impl().NeedDummyDraw());
    EXPECT_FALSE(Impl().HasSubpassShading());
    EXPECT_FALSE(Impl().HasRayTracingSubpass());
    Bind(Pipeline(0));
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    EXPECT_TRUE(Impl().HasBinningJobs());
    EXPECT_FALSE(Impl().HasNoRenderingJobToSubmit());

    // The render-target state answers for subpass shading and ray tracing
    // only while it is valid.
    Core::RenderTargetState& state = Impl().GetRenderTargetState();
    state.hasSubpassShading = true;
    state.hasRayTracing = true;
    EXPECT_TRUE(Impl().HasSubpassShading());
    EXPECT_TRUE(Impl().HasRayTracingSubpass());
    state.valid = false;
    EXPECT_FALSE(Impl().HasSubpassShading());
    EXPECT_FALSE(Impl().HasRayTracingSubpass());
    state.valid = true;
    state.hasSubpassShading = false;
    state.hasRayTracing = false;
    vkCmdEndRenderPass(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    vkDestroyFramebuffer(m_device, empty.framebuffer, nullptr);
    vkDestroyRenderPass(m_device, empty.pass, nullptr);
}

TEST_F(DrawTest, TheDrawSelectsItsVariantBeforeReadingIt)
{
    Bind(Pipeline(0));
    EXPECT_EQ(Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).variant, 0u);
    // Only the newly selected variant reads draw parameters.
    m_program->selectedVariant = 2;
    m_program->variants[2].vertex.drawParameters = true;
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 5, 0);
    EXPECT_EQ(Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).variant, 2u);
    EXPECT_EQ(Value(DescWrites(Since(before)), DRAW_PARAMS_BIT), 5ULL << 32);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The coarse-Z and draw-discard bits of the draw-call descriptor follow a
// verdict and a viewport that change between draws, also after draws that
// left the coarse-Z state as they found it.
TEST_F(DrawTest, TheCoarseZBitsFollowWhatChangesBetweenDraws)
{
    // Bits 0-4: CzEnable, RczTestEnable, BczTestEnable, BczUpdateEnable,
    // DrawDiscardEnable; none when the draw wrote no bits.
    constexpr uint32_t ENABLES_BIT = DCD_BIT + DescLayout::Dcd::CzEnable::offset;
    const auto enables = [](const std::vector<Instruction>& list) -> std::optional<uint64_t> {
        std::optional<uint64_t> found;
        for (const DescWrite& w : DescWrites(list)) {
            if (w.bit <= ENABLES_BIT && ENABLES_BIT < w.bit + w.width) {
                found = w.value >> (ENABLES_BIT - w.bit) & 0x1FU;
            }
        }
        return found;
    };
    // Each verdict with a program of its own: a pipeline of the bound
    // program binds nothing.
    Core::Pipeline& untested = Pipeline(0);
    Core::Program testing(m_host);
    testing.kind = Core::PIPELINE_KIND_GRAPHICS;
    testing.info.stageMask = 0x11;
    m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
    Core::Pipeline& tested = *m_pipelines.back();
    tested.SetProgram(&testing);
    Core::PreJudgedDrawInfo& verdict = tested.GetInfo().preJudged;
    verdict.depthTestActive = 1;
    verdict.compareDirection = Core::COMPARE_DIRECT_LESS;
    verdict.depthClipEnable = 1;
    verdict.viewportDynamic = 1;
    const VkViewport deep = {0, 0, 64, 64, 0.0F, 1.0F};
    const VkViewport flat = {0, 0, 64, 64, 0.5F, 0.5F};
    struct Step {
        const char* name;
        std::function<void()> action;
        std::optional<uint64_t> bits;
    };
    const std::vector<Step> steps = {
        {"no depth test", [&] { Bind(untested); }, 0},
        {"the same again", [] {}, std::nullopt},
        {"and again", [] {}, std::nullopt},
        {"a LESS test", [&] { Bind(tested); vkCmdSetViewport(m_cb, 0, 1, &deep); }, 0xF},
        {"the same again", [] {}, std::nullopt},
        {"a flat viewport", [&] { vkCmdSetViewport(m_cb, 0, 1, &flat); }, 0},
        {"the same again", [] {}, std::nullopt},
        {"a deep viewport", [&] { vkCmdSetViewport(m_cb, 0, 1, &deep); }, 0xF},
        {"no depth test again", [&] { Bind(untested); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        EXPECT_EQ(enables(Since(before)), step.bits);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}
