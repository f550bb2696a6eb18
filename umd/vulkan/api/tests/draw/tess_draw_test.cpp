// Tessellated draws recorded through the command-buffer entries with a
// stand-in program of vertex, tessellation and fragment stages: the stage
// masks that are not emulated, the batch of stored passes and when it is
// emitted, the internal buffers a draw is given, the fields of the passes,
// and what binding a plain pipeline and the end of a subpass reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/sbd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/resource/buffer.h"

namespace {

namespace Bjd = DescLayout::Bjd;

constexpr uint32_t TESS_STAGES = 23;
// Invalidate GPC read-write, clean the tiler cache and L2 read-write, on
// every kind of work.
constexpr uint32_t TESS_FLUSH_FLAGS = 0x3C29;
constexpr uint64_t TESS_BUFFER_CAP = 0x8000000;
constexpr uint64_t TESS_INDIRECT_BASE = 0x0000004000200000ULL;
constexpr uint32_t TESS_USHARP_BIT = DescLayout::Dsc::AREA_BIT + DescLayout::Sbd::UsharpAddr::offset;

// One stored-job LdSt: where from in the area, how much, where to.
struct TessStore {
    uint32_t tcm;
    uint32_t size;
    uint64_t address;
};

std::vector<TessStore> TessStores(const std::vector<Instruction>& list)
{
    std::vector<TessStore> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_LDST && (inst.words[3] & 0x10000U) == 0) {
            out.push_back({inst.words[3] & 0xFFFFU, inst.words[2] >> 16,
                           inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32});
        }
    }
    return out;
}

std::vector<uint64_t> TessEmits(const std::vector<Instruction>& list)
{
    std::vector<uint64_t> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            out.push_back(EmitAddress(inst));
        }
    }
    return out;
}

bool IsTessFlush(uint64_t job)
{
    return DescLayout::Load<DescLayout::Jdh::JobType>(reinterpret_cast<const void*>(job)) ==
               static_cast<uint64_t>(GPU_JDH_JOB_TYPE_CACHE_FLUSH) &&
           JobDecoder::CacheFlushFlags(job) == TESS_FLUSH_FLAGS;
}

// The jobs of each draw's passes, in recording order: pass 1 is the stored
// binning area (its root and the changed sub-areas after it, from byte 0),
// passes 2 and 3 the 160-byte copies of its descriptor that follow.
struct TessPasses {
    std::vector<uint64_t> pass[3];
};

TessPasses StoredPasses(const std::vector<Instruction>& list)
{
    TessPasses out;
    for (const TessStore& s : TessStores(list)) {
        if (s.tcm != 0) {
            continue;
        }
        if (s.size != Bjd::BYTES) {
            out.pass[0].push_back(s.address);
        } else {
            const size_t k = out.pass[1].size() > out.pass[2].size() ? 2 : 1;
            out.pass[k].push_back(s.address);
        }
    }
    return out;
}

// The emits a flush of these draws makes: each pass's jobs, each pass
// followed by a cache flush.
void ExpectBatch(const std::vector<uint64_t>& emits, const TessPasses& passes, size_t draws)
{
    ASSERT_EQ(emits.size(), 3 * (draws + 1));
    size_t at = 0;
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p + 1);
        ASSERT_EQ(passes.pass[p].size(), draws);
        for (size_t d = 0; d < draws; ++d) {
            EXPECT_EQ(emits[at++], passes.pass[p][d]) << "draw " << d;
        }
        EXPECT_TRUE(IsTessFlush(emits[at++]));
    }
}

class TessDrawTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_program = MakeProgram(TESS_STAGES);
        // Slots out of entry order: the table is indexed by slot.
        Core::InternalBufferInfo& buffers = m_program->info.internalBuffers;
        buffers.usedCount = 5;
        buffers.entries[0] = {1, 1, 8};    // 4 control points of 8 bytes
        buffers.entries[1] = {0, 4, 16};   // 3 elements per patch of 16 bytes, counted in words
        buffers.entries[2] = {4, 0, 4};    // no unit: no buffer
        buffers.entries[3] = {2, 1, 16};   // the level factors, 2 per patch
        buffers.entries[4] = {3, 1, 32};   // the rendering vertices, 5 per patch
        m_program->info.tessOutputVertices = 4;
        m_plain = MakeProgram(0x11);
    }

    std::unique_ptr<Core::Program> MakeProgram(uint32_t stages)
    {
        auto program = StandInGraphicsProgram();
        program->info.stageMask = stages;
        return program;
    }
    Core::Pipeline& Pipeline(Core::Program& program)
    {
        m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
        Core::Pipeline& pipeline = *m_pipelines.back();
        pipeline.SetProgram(&program);
        Core::PipelineInfo& info = pipeline.GetInfo();
        info.patchControlPoints = 4;
        info.programInfoWord = 3;
        info.constructionWords[0] = 7;
        info.constructionWords[1] = 2;
        info.constructionWords[2] = 5;
        info.constructionWords[3] = 0x6000;
        return pipeline;
    }
    void Bind(Core::Pipeline& pipeline) { vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline)); }
    // What the command buffer recorded from instruction `from` on.
    std::vector<Instruction> Since(size_t from)
    {
        const std::vector<Instruction> all = Recorded();
        return std::vector<Instruction>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    // The internal-buffer table a draw's binding tables name.
    const GpuUsharp* Table(const std::vector<Instruction>& list)
    {
        const uint64_t field = Value(DescWrites(list), TESS_USHARP_BIT + DescLayout::Dsc::BVS_SBD);
        const uint64_t window =
            reinterpret_cast<uint64_t>(Impl().GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).currentRmu) &
            ~0xFFFFFFFFULL;
        return reinterpret_cast<const GpuUsharp*>(window | (field & 0xFFFFFFFU) << 4);
    }

    std::unique_ptr<Core::Program> m_program;
    std::unique_ptr<Core::Program> m_plain;
    std::vector<std::unique_ptr<Core::Pipeline>> m_pipelines;
};

TEST_F(TessDrawTest, StageMasksWithoutAnEmulationRecordNothing)
{
    // Control and geometry without evaluation; no fragment stage.
    for (uint32_t stages : {27U, 7U}) {
        SCOPED_TRACE(stages);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        EXPECT_FALSE(Impl().HasDrawAdvanced());
        std::unique_ptr<Core::Program> program = MakeProgram(stages);
        Bind(Pipeline(*program));
        ASSERT_TRUE(Impl().GetAdvancedDrawFlag());
        Core::Buffer args;
        args.BindBufferMemoryInternal(TESS_INDIRECT_BASE, 4096);
        const std::vector<Instruction> list = RecordedBy([&] {
            vkCmdDraw(m_cb, 12, 2, 0, 0);
            vkCmdDrawIndirect(m_cb, reinterpret_cast<VkBuffer>(&args), 0, 2, 16);
        });
        EXPECT_TRUE(list.empty());
        // It still counts as an emulated draw for the primary that runs it.
        EXPECT_TRUE(Impl().HasDrawAdvanced());
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

TEST_F(TessDrawTest, TwoDrawsWaitForTheSubpassEndAndGoOutPassByPass)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Bind(Pipeline(*m_program));
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 8, 1, 0, 0);
    vkCmdDraw(m_cb, 12, 1, 0, 0);
    const std::vector<Instruction> draws = Since(before);
    const TessPasses passes = StoredPasses(draws);
    EXPECT_TRUE(TessEmits(draws).empty());
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);

    const std::vector<Instruction> end = RecordedBy([&] { vkCmdEndRenderPass(m_cb); });
    std::vector<uint64_t> emits = TessEmits(end);
    // The render pass's own jobs follow the batch.
    ASSERT_GE(emits.size(), 9u);
    emits.resize(9);
    ExpectBatch(emits, passes, 2);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(TessDrawTest, TheThirdDrawInARowEmitsTheBatchOfThree)
{
    Bind(Pipeline(*m_program));
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 8, 1, 0, 0);
    vkCmdDraw(m_cb, 8, 1, 0, 0);
    EXPECT_TRUE(TessEmits(Since(before)).empty());
    vkCmdDraw(m_cb, 8, 1, 0, 0);
    const std::vector<Instruction> list = Since(before);
    ExpectBatch(TessEmits(list), StoredPasses(list), 3);

    // The batch is gone: a fourth draw starts the next one.
    EXPECT_TRUE(TessEmits(RecordedBy([&] { vkCmdDraw(m_cb, 8, 1, 0, 0); })).empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(TessDrawTest, EachInternalBufferIsSizedForTheDrawsPatches)
{
    // One more buffer whose bytes pass 32 bits: 6 patches x 0x6000
    // elements x 64 KiB.
    Core::InternalBufferInfo& buffers = m_program->info.internalBuffers;
    buffers.usedCount = 6;
    buffers.entries[5] = {5, 1, 0x10000};
    Bind(Pipeline(*m_program));
    // 10 vertices of 4-point patches, 3 instances: 2 x 3 = 6 patches.
    const std::vector<Instruction> list = RecordedBy([&] { vkCmdDraw(m_cb, 10, 3, 0, 0); });
    ASSERT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    const GpuUsharp* table = Table(list);
    const struct {
        const char* name;
        uint32_t slot;
        uint64_t bytes;
    } cases[] = {
        {"4 x 8 bytes per patch", 1, 6 * 4 * 8},
        // The unit is no divisor: a quarter of this would leave the
        // passes writing past the buffer.
        {"3 x 16 bytes per patch", 0, 6 * 3 * 16},
        {"no unit", 4, 0},
        {"level factors", 2, 6 * 2 * 16},
        {"rendering vertices", 3, 6 * 5 * 32},
        // Sized in 32 bits this would wrap round to 0.
        {"beyond the cap", 5, TESS_BUFFER_CAP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuUsharp* d = &table[c.slot];
        EXPECT_EQ(GpuUsharpGetSize(d), c.bytes);
        if (c.bytes == 0) {
            EXPECT_EQ(GpuUsharpGetAddress(d), 0u);
            continue;
        }
        EXPECT_NE(GpuUsharpGetAddress(d), 0u);
        EXPECT_EQ(GpuUsharpGetAddress(d) % 4096, 0u);
        EXPECT_EQ(GpuUsharpGetViewType(d), GPU_USHARP_VIEW_TYPE_BUFFER);
        EXPECT_EQ(static_cast<uint32_t>(GpuUsharpGetViewFormat(d)), 0u);
    }
    // The four vertex-side binding tables all name the table.
    const std::vector<DescWrite> writes = DescWrites(list);
    const uint64_t field = Value(writes, TESS_USHARP_BIT + DescLayout::Dsc::BVS_SBD);
    for (unsigned sbd : {DescLayout::Dsc::TCS_SBD, DescLayout::Dsc::TES_SBD, DescLayout::Dsc::VS_SBD}) {
        EXPECT_EQ(Value(writes, TESS_USHARP_BIT + sbd), field) << sbd;
    }
    // Pass 1 reads the level factors; the rendering jobs read their vertices
    // from buffer 4.
    EXPECT_EQ(Value(writes, Bjd::LevelFactorBufferPtr::offset), GpuUsharpGetAddress(&table[2]));
    const uint64_t window = reinterpret_cast<uint64_t>(table) & ~0xFFFFFFFFULL;
    const GpuVbsharp* vertices = reinterpret_cast<const GpuVbsharp*>(
        window | Value(writes, DescLayout::Dcd::STATE_BASE_BIT + DescLayout::Dcd::RenderingVtxBufStPtr::offset));
    EXPECT_EQ(GpuVbsharpGetAddress(vertices), GpuUsharpGetAddress(&table[3]));
    EXPECT_EQ(GpuVbsharpGetSize(vertices), 6u * 5 * 32);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A slot past the table the program asks for would send the passes past
// its end: the draw fails instead.
TEST_F(TessDrawTest, ABufferSlotBeyondTheTableFailsTheDraw)
{
    m_program->info.internalBuffers.entries[4].slot = 5;
    Bind(Pipeline(*m_program));
    const std::vector<Instruction> list = RecordedBy([&] { vkCmdDraw(m_cb, 8, 1, 0, 0); });
    EXPECT_TRUE(TessStores(list).empty());
    EXPECT_NE(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    EXPECT_EQ(Impl().GetErrorState(), EC_FAILURE);
}

TEST_F(TessDrawTest, ADrawOfFewerVerticesThanControlPointsStoresNoPass)
{
    Bind(Pipeline(*m_program));
    const std::vector<Instruction> list = RecordedBy([&] { vkCmdDraw(m_cb, 3, 5, 0, 0); });
    EXPECT_TRUE(TessStores(list).empty());
    EXPECT_FALSE(LastWrite(DescWrites(list), Bjd::ProcessingPass::offset).has_value());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(TessDrawTest, ThePassesDifferOnlyInTheirPassFields)
{
    Core::Buffer indices;
    indices.BindBufferMemoryInternal(TESS_INDIRECT_BASE + 8192, 4096);
    vkCmdBindIndexBuffer(m_cb, reinterpret_cast<VkBuffer>(&indices), 0, VK_INDEX_TYPE_UINT32);
    Bind(Pipeline(*m_program));
    const uint32_t index = Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    const std::vector<Instruction> list = RecordedBy([&] { vkCmdDrawIndexed(m_cb, 9, 2, 3, -1, 5); });
    const std::vector<DescWrite> writes = DescWrites(list);
    // {bit, width, value} of each field in the order the passes write them.
    std::vector<DescWrite> pass;
    for (const DescWrite& w : writes) {
        if (w.bit < Bjd::BYTES * 8) {
            pass.push_back(w);
        }
    }
    const uint32_t jobIndexBit = DescLayout::Jdh::JobIndex::offset;
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {
        {Bjd::DrawCountIndirectEnable::offset, 0},
        {Bjd::DrawCount::offset, 1},
        {Bjd::MdiType::offset, GPU_BJD_MDI_DIRECT},
        {Bjd::VertexOffset::offset, 0xFFFFFFFFu},
        {Bjd::VertexCount::offset, 9 | 3ULL << 32},
        {Bjd::InstanceCount::offset, 2 | 5ULL << 32},
        {Bjd::IndexType::offset, GPU_BJD_INDEX_UINT32},
        {Bjd::ProcessingPass::offset, 1},
        {Bjd::LevelFactorBufferPtr::offset, Value(writes, Bjd::LevelFactorBufferPtr::offset)},
        {Bjd::BtcAllocWarpBurst::offset, 2},
        {Bjd::BtcAllocPatchBurst::offset, 3},
        {jobIndexBit, index},
        {0, GPU_FCP_CMD_DISABLED},
        {Bjd::ProcessingPass::offset, 2},
        {jobIndexBit, index + 1},
        {Bjd::ProcessingPass::offset, 3},
        {jobIndexBit, index + 2},
    };
    // The stores of the binning area rewrite its pointers between the
    // pass-1 fields and those of passes 2 and 3.
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    for (const DescWrite& w : pass) {
        if (w.bit != Bjd::DcdPtr::offset) {
            seen.emplace_back(w.bit, w.value);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), index + 3);

    // An indirect draw reads its records; indexed takes MDI type 2 and the
    // bound index type, plain type 1 and none.
    Core::Buffer args;
    args.BindBufferMemoryInternal(TESS_INDIRECT_BASE, 4096);
    const VkBuffer handle = reinterpret_cast<VkBuffer>(&args);
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed);
        const std::vector<Instruction> recorded = RecordedBy([&] {
            if (indexed) {
                vkCmdDrawIndexedIndirect(m_cb, handle, 40, 2, 24);
            } else {
                vkCmdDrawIndirect(m_cb, handle, 40, 2, 24);
            }
        });
        const std::vector<DescWrite> w = DescWrites(recorded);
        // The patch count is unknown: the buffers hold as many patches as
        // the most demanding one holds at the cap, the rendering vertices'
        // 160 bytes a patch: floor(0x8000000 / 32) / 5 = 838860 patches.
        // The others get room for that many, not the cap; one without a
        // unit gets none.
        const GpuUsharp* table = Table(recorded);
        const uint64_t expected[5] = {838860ULL * 3 * 16, 838860ULL * 4 * 8, 838860ULL * 2 * 16,
                                      838860ULL * 5 * 32, 0};
        for (uint32_t slot = 0; slot < 5; ++slot) {
            EXPECT_EQ(GpuUsharpGetSize(&table[slot]), expected[slot]) << slot;
            EXPECT_LE(GpuUsharpGetSize(&table[slot]), TESS_BUFFER_CAP) << slot;
            EXPECT_EQ(GpuUsharpGetAddress(&table[slot]) == 0, expected[slot] == 0) << slot;
        }
        EXPECT_EQ(Value(w, Bjd::DrawCount::offset), 2u);
        EXPECT_EQ(Value(w, Bjd::MdiType::offset), indexed ? 2u : 1u);
        EXPECT_EQ(Value(w, Bjd::IndexType::offset), indexed ? GPU_BJD_INDEX_UINT32 : GPU_BJD_INDEX_NONE);
        EXPECT_EQ(Value(w, Bjd::MdiBuffer::offset), TESS_INDIRECT_BASE + 40);
        EXPECT_EQ(Value(w, Bjd::MdiStride::offset), 24u);
        EXPECT_EQ(Value(w, Bjd::FirstIndex::offset), 0u);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(TessDrawTest, APlainPipelineAfterAnEmulatedOneClearsThePassFieldsAndFlushes)
{
    const std::vector<uint32_t> fields = {Bjd::ProcessingPass::offset,      Bjd::PrimitivesQueryEnable::offset,
                                          Bjd::OutputIndexEnable::offset,   Bjd::LevelFactorBufferPtr::offset,
                                          Bjd::BtcAllocWarpBurst::offset,   Bjd::BtcAllocPatchBurst::offset};
    Core::Pipeline& tess = Pipeline(*m_program);
    Bind(tess);
    std::vector<Instruction> list = RecordedBy([&] { vkCmdDraw(m_cb, 8, 1, 0, 0); });
    const TessPasses passes = StoredPasses(list);

    // Another emulated pipeline neither clears nor flushes.
    list = RecordedBy([&] { Bind(Pipeline(*m_program)); });
    EXPECT_TRUE(TessEmits(list).empty());
    EXPECT_FALSE(LastWrite(DescWrites(list), Bjd::ProcessingPass::offset).has_value());

    Impl().CommandAreaDirtyMask() &= ~Core::CommandAreaDirty::VERTEX_BINDINGS;
    list = RecordedBy([&] { Bind(Pipeline(*m_plain)); });
    EXPECT_FALSE(Impl().GetAdvancedDrawFlag());
    std::vector<DescWrite> zeroed;
    for (const DescWrite& w : DescWrites(list)) {
        if (std::find(fields.begin(), fields.end(), w.bit) != fields.end()) {
            zeroed.push_back(w);
        }
    }
    ASSERT_EQ(zeroed.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(zeroed[i].bit, fields[i]);
        EXPECT_EQ(zeroed[i].value, 0u);
    }
    EXPECT_NE(Impl().CommandAreaDirtyMask() & Core::CommandAreaDirty::VERTEX_BINDINGS, 0u);
    ExpectBatch(TessEmits(list), passes, 1);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(TessDrawTest, OnlyASecondaryClearsThePassFieldsAtItsEnd)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass();
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                            VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &secondary), VK_SUCCESS);
    const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO,
                                                     nullptr,
                                                     begin.renderPass,
                                                     0,
                                                     begin.framebuffer,
                                                     VK_FALSE,
                                                     0,
                                                     0};
    const VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                        VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    ASSERT_EQ(vkBeginCommandBuffer(secondary, &info), VK_SUCCESS);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);

    for (VkCommandBuffer cb : {m_cb, secondary}) {
        const bool primary = cb == m_cb;
        SCOPED_TRACE(primary ? "primary" : "secondary");
        Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(Pipeline(*m_program)));
        vkCmdDraw(cb, 8, 1, 0, 0);
        const size_t before = Instructions(*impl.GetCommandListPool()).size();
        if (primary) {
            vkCmdEndRenderPass(cb);
        }
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        const std::vector<Instruction> all = Instructions(*impl.GetCommandListPool());
        const std::vector<Instruction> end(all.begin() + static_cast<long>(before), all.end());
        const std::optional<DescWrite> pass = LastWrite(DescWrites(end), Bjd::ProcessingPass::offset);
        const std::optional<DescWrite> levels = LastWrite(DescWrites(end), Bjd::LevelFactorBufferPtr::offset);
        EXPECT_EQ(pass.has_value(), !primary);
        EXPECT_EQ(levels.has_value(), !primary);
        if (!primary) {
            EXPECT_EQ(pass->value, 0u);
            EXPECT_EQ(levels->value, 0u);
        }
        EXPECT_GE(TessEmits(end).size(), 3u + 3u);
    }
}

TEST_F(TessDrawTest, TheEndOfTransformFeedbackEmitsTheBatchFirst)
{
    Bind(Pipeline(*m_program));
    std::vector<Instruction> list = RecordedBy([&] { vkCmdDraw(m_cb, 8, 1, 0, 0); });
    const TessPasses passes = StoredPasses(list);
    list = RecordedBy([&] { Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr); });
    std::vector<uint64_t> emits = TessEmits(list);
    ASSERT_GE(emits.size(), 6u);
    emits.resize(6);
    ExpectBatch(emits, passes, 1);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(TessDrawTest, AResetForgetsTheBatch)
{
    Bind(Pipeline(*m_program));
    vkCmdDraw(m_cb, 8, 1, 0, 0);
    vkCmdDraw(m_cb, 8, 1, 0, 0);
    ASSERT_EQ(vkResetCommandBuffer(m_cb, 0), VK_SUCCESS);
    ASSERT_EQ(Begin(), VK_SUCCESS);
    const VkRenderPassBeginInfo begin = KeptEmptyPass();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Bind(Pipeline(*m_program));
    // Two draws before the reset do not count towards this batch.
    const std::vector<Instruction> list = RecordedBy([&] { vkCmdDraw(m_cb, 8, 1, 0, 0); });
    EXPECT_TRUE(TessEmits(list).empty());
    std::vector<uint64_t> emits = TessEmits(RecordedBy([&] { vkCmdEndRenderPass(m_cb); }));
    ASSERT_GE(emits.size(), 6u);
    emits.resize(6);
    ExpectBatch(emits, StoredPasses(list), 1);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The GLES flavour writes the tessellation figures into the draw's own
// block of internal uniforms; without one the draw fails instead of
// writing through a null block.
TEST_F(TessDrawTest, AGlesDrawWritesItsUniformBlockOrFailsWithoutOne)
{
    Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandBuffer cb(*device, m_host, Core::ApiMode::GLES);
    ASSERT_EQ(cb.Init(Core::CommandBufferAllocateInfo{Core::ApiObjectCast<Core::CommandPool*>(m_pool), true}),
              EC_SUCCESS);
    ASSERT_EQ(cb.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    Core::CommandBufferInternal& impl = cb.GetImpl();
    m_program->info.internalBuffers.entries[2].total = 48;
    Core::Pipeline& pipeline = Pipeline(*m_program);
    for (uint32_t i = 0; i < 8; ++i) {
        pipeline.GetInfo().tessUniformValues[i] = 0.5f + static_cast<float>(i);
    }
    // This flavour binds a clean pipeline's program only through its own
    // state flush: the pipeline, then its program.
    impl.BindPipelineInternal(VK_PIPELINE_BIND_POINT_GRAPHICS, &pipeline);
    impl.BindPipelineInternal(Core::PIPELINE_KIND_GRAPHICS, *m_program, 0);
    ASSERT_EQ(impl.GetErrorState(), EC_SUCCESS);
    ASSERT_TRUE(impl.GetAdvancedDrawFlag());
    Core::Draw(cb, 8, 1, 0, 0, 0, false);
    ASSERT_EQ(impl.GetErrorState(), EC_SUCCESS);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(impl.GetScratchBlock());
    ASSERT_NE(block, nullptr);
    const auto word = [block](uint32_t offset) {
        uint32_t v = 0;
        memcpy(&v, block + offset, sizeof(v));
        return v;
    };
    EXPECT_EQ(word(144), 4u);
    EXPECT_EQ(word(148), 4u);
    EXPECT_EQ(word(324), 48u);
    EXPECT_EQ(word(458), 1u);
    for (uint32_t i = 0; i < 8; ++i) {
        float f = 0;
        memcpy(&f, block + 4 * i, sizeof(f));
        EXPECT_EQ(f, 0.5f + static_cast<float>(i)) << i;
    }

    // No room left for a new block, but a little for the draw's smaller
    // records (a program without internal buffers needs only its rendering
    // vertex descriptor before the block): the block cannot be had.
    m_program->info.internalBuffers.usedCount = 0;
    Core::CommandMemAllocator& memory = *impl.GetCommandMemAllocator();
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    Core::DevMemAllocInfo plain = {};
    for (uint32_t size : {4032U, 538U}) {
        while (memory.AllocSameVa(size, 4096, Core::DEV_MEM_TYPE_CMD_SAME_VA, &plain) != 0) {
        }
    }
    Core::Draw(cb, 8, 1, 0, 0, 0, false);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(impl.GetErrorState(), EC_FAILURE);
}

}  // namespace
