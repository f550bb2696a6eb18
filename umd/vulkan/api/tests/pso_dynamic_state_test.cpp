// The PSO part of extended dynamic state recorded through the entry points
// on the emulated device: which draws rebuild a PSO, the exact load, patch
// and store sequence, the fields the re-encoders write, how setters start
// from a static pipeline's values, and the error when the PSO's memory
// cannot be had.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "recording_fixture.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/utils/core/bits.h"

namespace {

// Each test builds pipelines by hand around one shared program, records setters and draws through
// Vulkan calls, and decodes the recorded words back into field writes and LdSt transfers. The
// helpers turn descriptor fields into bit positions in the same numbering as the decoded writes,
// so a check names a field and gets its value. A test notes the length of the recording just
// before a draw and looks at what follows, which keeps the bind and the setters out of the result.
// The last two tests also submit the command buffer and check what the device did with it.
constexpr uint32_t PSO_PTR_BIT = 1536 + DescLayout::Dcd::PsoPtr::offset;
// Place of the PSO image in the area LdSt copies to and from. With PSO_SIZE it tells PSO transfers
// from other LdSt; the image ends before byte 2624 + 660 = 3284.
constexpr uint32_t PSO_BYTE = 2624;
constexpr uint32_t PSO_SIZE = 660;
// Just a value to compare with: tests that submit replace it in the variants first. Its high half
// is 0x40, not zero, so checking a load's address covers both address words.
constexpr uint64_t VARIANT_PSO = 0x0000004000300000ULL;
constexpr uint32_t LDST_OP = Core::CQ::Cmd::LdSt::opCode;

// Field offsets count from their own descriptor. Adding the descriptor's base gives the position
// that DescWrite::bit uses; the two templates below do the same for their descriptors.
template <typename F>
constexpr uint32_t RsdBit()
{
    return DescLayout::Rsd::STATE_BASE_BIT + F::offset;
}
template <typename F>
constexpr uint32_t DsdBit()
{
    return DescLayout::Dsd::STATE_BASE_BIT + F::offset;
}
template <typename F>
constexpr uint32_t PsoBit()
{
    return DescLayout::Pso::STATE_BASE_BIT + F::offset;
}
constexpr uint32_t LINE_WIDTH_BIT = DescLayout::Dyd::STATE_BASE_BIT + DescLayout::Dyd::LineWidth::offset;

// The enum value cannot serve as a shift: VK_DYNAMIC_STATE_CULL_MODE, for one, is 1000267000. The
// driver's own mapping gives the mask bit, so tests and driver agree on it.
uint32_t DynBit(VkDynamicState state)
{
    return Core::DynamicStateCommon::Bit(state);
}

// A decoded LdSt instruction.
struct PsoLdSt {
    uint64_t address;
    uint32_t size;
    uint32_t tcmByte;
    // True copies memory to the area, false copies the area to memory.
    bool load;
};

// Gives nullopt for any other instruction, so callers can run it over a whole recording and must
// test the result before using it.
std::optional<PsoLdSt> AsLdSt(const Instruction& inst)
{
    // The length check has to come before the reads of words[1] to words[3].
    if (inst.opCode != LDST_OP || inst.words.size() != 4) {
        return std::nullopt;
    }
    // For a load of VARIANT_PSO, word 1 is 0x00300000, word 2 is 0x02940040 (size 660 above
    // address bits 32 to 47) and word 3 has 0x0A40 in its low half with bit 16 set. The cast comes
    // before the shift, or the high address bits would be lost.
    return PsoLdSt{inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32, inst.words[2] >> 16,
                   inst.words[3] & 0xFFFFU, ((inst.words[3] >> 16) & 1U) != 0};
}

// Compares the whole word, so a barrier with additional flags does not match.
bool IsBarrier(const Instruction& inst, uint32_t flags)
{
    return inst.words.size() == 1 && inst.words[0] == Core::CQ::BarrierWord(flags);
}

class PsoDynamicStateTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_program = std::make_unique<Core::Program>(m_host);
        m_program->kind = Core::PIPELINE_KIND_GRAPHICS;
        m_program->info.stageMask = 0x11;
        // All variants share one address, so the expected load does not depend on which variant a
        // pipeline selects.
        for (Core::VariantInfo& variant : m_program->variants) {
            variant.psoAddress = VARIANT_PSO;
        }
    }

    // A triangle-list pipeline with a depth and stencil attachment that
    // renders, leaving the given states dynamic.
    Core::Pipeline& MakePipeline(uint32_t mask)
    {
        m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
        Core::Pipeline& pipeline = *m_pipelines.back();
        pipeline.SetProgram(m_program.get());
        Core::PipelineInfo& info = pipeline.GetInfo();
        // Set before the bind. A state whose bit is clear keeps the pipeline's own value.
        info.dynamicStateMask = mask;
        info.iaTopology = 3;
        info.primitiveType = 2;
        info.sampleMask = 0xFFFF;
        // Primitive type and sample mask are held twice, here and in the info above. Both copies
        // get the same value so that they cannot disagree.
        info.dynState.primitiveType = 2;
        info.dynState.sampleMask = 0xFFFF;
        // Without a depth attachment the draw encodes the depth test as off, whatever the setters
        // said, so the depth tests depend on this.
        info.dynState.hasDepth = 1;
        info.dynState.hasStencil = 1;
        info.dynState.stageMask = 0x11;
        info.lineWidth = 1.0f;
        return pipeline;
    }
    void Bind(Core::Pipeline& pipeline) { vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline)); }
    std::vector<Instruction> Since(size_t from)
    {
        const std::vector<Instruction> all = Recorded();
        // The clamp keeps the start iterator inside the vector: with 10 instructions, from = 7
        // gives the last 3 and from = 12 gives an empty list.
        return std::vector<Instruction>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    // The SetDesc fields a draw wrote into the PSO image and the call
    // descriptor.
    std::vector<DescWrite> DrawWrites()
    {
        // Taken after the setters have run, so a field found in the result was written by this
        // draw.
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        return DescWrites(Since(before));
    }
    // Counts loads and stores alike: a rebuild from a variant's image gives 2, a draw that just
    // repoints gives 0.
    static size_t PsoTransfers(const std::vector<Instruction>& list)
    {
        size_t n = 0;
        for (const Instruction& inst : list) {
            const std::optional<PsoLdSt> op = AsLdSt(inst);
            // The && chain binds tighter than ?:, so the whole condition picks 1 or 0, and op is
            // tested before it is dereferenced.
            n += op && op->tcmByte == PSO_BYTE && op->size == PSO_SIZE ? 1 : 0;
        }
        return n;
    }

    // Declared before the pipelines, which are given its raw pointer. Members are destroyed in
    // reverse order, so the pipelines go first.
    std::unique_ptr<Core::Program> m_program;
    // Holding pointers keeps the references from MakePipeline valid when a later call makes the
    // vector grow.
    std::vector<std::unique_ptr<Core::Pipeline>> m_pipelines;
};

// When a field is written several times the last write counts. A missing write fails the test
// here, even if the caller expects inequality, and the ~0 returned matches no value the tests
// expect.
uint64_t WrittenAt(const std::vector<DescWrite>& writes, uint32_t bit)
{
    const std::optional<DescWrite> w = LastWrite(writes, bit);
    EXPECT_TRUE(w.has_value()) << "no write at bit " << bit;
    return w ? w->value : ~0ULL;
}

}  // namespace

TEST_F(PsoDynamicStateTest, ViewportAndScissorAloneNeverRebuildThePso)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_VIEWPORT) | DynBit(VK_DYNAMIC_STATE_SCISSOR)));
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    const std::vector<Instruction> list = Since(before);
    EXPECT_EQ(PsoTransfers(list), 0u);
    // The pointer must be left alone too; a draw that repointed without a transfer would pass the
    // count above.
    EXPECT_FALSE(LastWrite(DescWrites(list), PSO_PTR_BIT).has_value());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, ADrawLoadsPatchesAndStoresAFreshPsoThenOnlyRepointsIt)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE)));
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_BACK_BIT);
    size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    std::vector<Instruction> list = Since(before);

    // load 660 bytes of the variant's PSO to byte 2624, Barrier(1), the
    // patch group, the store to new memory, Barrier(2), the pointer.
    size_t at = list.size();
    // If no load is found, at stays list.size() and the assertion below stops the test before
    // anything is indexed.
    for (size_t i = 0; i < list.size(); ++i) {
        const std::optional<PsoLdSt> op = AsLdSt(list[i]);
        if (op && op->load && op->tcmByte == PSO_BYTE) {
            at = i;
            break;
        }
    }
    ASSERT_LT(at + 5, list.size());
    const PsoLdSt load = *AsLdSt(list[at]);
    EXPECT_EQ(load.address, VARIANT_PSO);
    EXPECT_EQ(load.size, PSO_SIZE);
    // The load must land before the patches, or the loaded image would overwrite them.
    EXPECT_TRUE(IsBarrier(list[at + 1], 1));
    const std::vector<DescWrite> patches = DescWrites({list[at + 2]});
    // Rendering disable is patched although no setter named it, because it is derived from the
    // cull mode: culling both faces sets it for triangles.
    ASSERT_EQ(patches.size(), 2u);   // cull mode, rendering disable
    EXPECT_EQ(WrittenAt(patches, RsdBit<DescLayout::Rsd::CullMode>()), 2u);
    EXPECT_EQ(WrittenAt(patches, PsoBit<DescLayout::Pso::RenderingDisable>()), 0u);
    const std::optional<PsoLdSt> store = AsLdSt(list[at + 3]);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->load);
    EXPECT_EQ(store->tcmByte, PSO_BYTE);
    EXPECT_EQ(store->size, PSO_SIZE);
    EXPECT_NE(store->address, 0u);
    EXPECT_EQ(store->address % 64, 0u);
    // The store must finish before the pointer leads the device to the new memory.
    EXPECT_TRUE(IsBarrier(list[at + 4], 2));
    const std::vector<DescWrite> pointer = DescWrites({list[at + 5]});
    ASSERT_EQ(pointer.size(), 1u);
    EXPECT_EQ(pointer[0].bit, PSO_PTR_BIT);
    // The field takes the low 32 bits of the address.
    EXPECT_EQ(pointer[0].value, store->address & 0xFFFFFFFFULL);

    // Nothing changed: no load, no patch, only the pointer again.
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    list = Since(before);
    EXPECT_EQ(PsoTransfers(list), 0u);
    const std::vector<DescWrite> second = DescWrites(list);
    // The same value as before shows that the PSO already stored is reused.
    EXPECT_EQ(WrittenAt(second, PSO_PTR_BIT), store->address & 0xFFFFFFFFULL);
    EXPECT_FALSE(LastWrite(second, RsdBit<DescLayout::Rsd::CullMode>()).has_value());

    // A setter makes the next draw build another PSO.
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_FRONT_BIT);
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    list = Since(before);
    // One load and one store.
    EXPECT_EQ(PsoTransfers(list), 2u);
    // The rebuilt PSO needs its own memory, since the earlier draws in this command buffer still
    // point at the old one.
    EXPECT_NE(WrittenAt(DescWrites(list), PSO_PTR_BIT), store->address & 0xFFFFFFFFULL);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, StencilOpFacesAccumulate)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_STENCIL_OP) | DynBit(VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE)));
    vkCmdSetStencilTestEnable(m_cb, VK_TRUE);
    // Back is set first and front second with different values, so a second call that replaced
    // both faces would show in the back fields below.
    vkCmdSetStencilOp(m_cb, VK_STENCIL_FACE_BACK_BIT, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE,
                      VK_STENCIL_OP_INVERT, VK_COMPARE_OP_LESS);
    vkCmdSetStencilOp(m_cb, VK_STENCIL_FACE_FRONT_BIT, VK_STENCIL_OP_INCREMENT_AND_WRAP, VK_STENCIL_OP_KEEP,
                      VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_COMPARE_OP_GREATER);
    // Front is 1 and back is 2, so 3 means both faces have been set.
    EXPECT_EQ(Impl().GetDynamicValues().dynstate.stencilFaceMask, 3u);
    const std::vector<DescWrite> w = DrawWrites();
    namespace Dsd = DescLayout::Dsd;
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilTestEnable>()), 1u);
    // The fields take Vulkan's own numbers: INCREMENT_AND_WRAP is 6, KEEP 0, DECREMENT_AND_CLAMP 4
    // and GREATER 4.
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontFailOp>()), 6u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontPassOp>()), 0u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontDepthFailOp>()), 4u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontCmprOp>()), 4u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilBackFailOp>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilBackPassOp>()), 2u);
    // The setter takes fail, pass, then depth fail, so INVERT (5) belongs here and REPLACE (2) in
    // the pass field.
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilBackDepthFailOp>()), 5u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilBackCmprOp>()), 1u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, FrontAndBackCullingDisablesTrianglesOnly)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE) | DynBit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)));
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_FRONT_AND_BACK);
    struct Case {
        VkPrimitiveTopology topology;
        // Lines have no faces to cull, so they must still be drawn when both faces are culled.
        uint64_t renderingDisable;
        uint64_t primitiveType;
    };
    const Case cases[] = {
        {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, 1, 2},
        {VK_PRIMITIVE_TOPOLOGY_LINE_LIST, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topology);
        // Setting the topology in each round also makes the draw patch again; an unchanged draw
        // would write just the pointer and the lookups below would fail.
        vkCmdSetPrimitiveTopology(m_cb, c.topology);
        const std::vector<DescWrite> w = DrawWrites();
        EXPECT_EQ(WrittenAt(w, PsoBit<DescLayout::Pso::RenderingDisable>()), c.renderingDisable);
        // Culling both faces is not passed on as 3: the field gets 0 and rendering disable does
        // the work.
        EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::CullMode>()), 0u);
        EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PrimitiveType>()), c.primitiveType);
        EXPECT_EQ(WrittenAt(w, PsoBit<DescLayout::Pso::Topology>()), static_cast<uint64_t>(c.topology));
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, DepthTestOffForcesAlwaysAndNoWrite)
{
    namespace Dsd = DescLayout::Dsd;
    const uint32_t mask = DynBit(VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE) | DynBit(VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE) |
                          DynBit(VK_DYNAMIC_STATE_DEPTH_COMPARE_OP);
    Bind(MakePipeline(mask));
    vkCmdSetDepthWriteEnable(m_cb, VK_TRUE);
    vkCmdSetDepthCompareOp(m_cb, VK_COMPARE_OP_LESS);
    vkCmdSetDepthTestEnable(m_cb, VK_FALSE);
    std::vector<DescWrite> w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthTestEnable>()), 0u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthWriteEnable>()), 0u);
    // 7 is VK_COMPARE_OP_ALWAYS, so the LESS set above is overridden while the test is off.
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthCmprOp>()), 7u);

    // Only the test is switched on again. Write enable and LESS (1) come back in the next draw, so
    // the override acts on the encoded fields and leaves the set values intact.
    vkCmdSetDepthTestEnable(m_cb, VK_TRUE);
    w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthTestEnable>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthWriteEnable>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthCmprOp>()), 1u);

    // A pipeline without a depth attachment: the same as the test off.
    Core::Pipeline& noDepth = MakePipeline(mask);
    // The depth test is still enabled from above, so the missing attachment alone must turn it
    // off.
    noDepth.GetInfo().dynState.hasDepth = 0;
    noDepth.GetInfo().variant = 1;
    Bind(noDepth);
    w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthTestEnable>()), 0u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthWriteEnable>()), 0u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthCmprOp>()), 7u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, PointListsWriteLineWidthOneAndGeometryKeepsTheTopology)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) | DynBit(VK_DYNAMIC_STATE_LINE_WIDTH)));
    vkCmdSetLineWidth(m_cb, 4.0f);
    vkCmdSetPrimitiveTopology(m_cb, VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
    std::vector<DescWrite> w = DrawWrites();
    // Compared as float bits: 1.0f is 0x3F800000. The 4.0f set above must not reach points.
    EXPECT_EQ(WrittenAt(w, LINE_WIDTH_BIT), F32ToU32(1.0f));
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PrimitiveType>()), 0u);
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PolygonMode>()), 0u);

    // Lines take the line width set.
    vkCmdSetPrimitiveTopology(m_cb, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
    w = DrawWrites();
    // The width set before the point draw was kept and is used now, without another setter call.
    EXPECT_EQ(WrittenAt(w, LINE_WIDTH_BIT), F32ToU32(4.0f));

    // With a geometry stage the topology and primitive class stay the
    // pipeline's.
    Core::Pipeline& geometry =
        MakePipeline(DynBit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) | DynBit(VK_DYNAMIC_STATE_LINE_WIDTH));
    // 0x19 is 0x11 plus 0x8, the value of VK_SHADER_STAGE_GEOMETRY_BIT.
    geometry.GetInfo().dynState.stageMask = 0x19;
    geometry.GetInfo().variant = 1;
    Bind(geometry);
    vkCmdSetPrimitiveTopology(m_cb, VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
    w = DrawWrites();
    EXPECT_FALSE(LastWrite(w, PsoBit<DescLayout::Pso::Topology>()).has_value());
    // The pipeline's triangle class; taking the point list just set would give 0.
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PrimitiveType>()), 2u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, SettersStartFromTheLastStaticPipeline)
{
    // The static pipeline culls back faces; the first setter after it
    // copies that, so a dynamic-cull pipeline bound later inherits it.
    Core::Pipeline& fixed = MakePipeline(0);
    fixed.GetInfo().cullMode = 2;
    fixed.GetInfo().frontFace = 1;
    Bind(fixed);
    vkCmdSetDepthBiasEnable(m_cb, VK_TRUE);
    // Depth bias has nothing to do with culling, so this 2 can only have come from the static
    // pipeline.
    EXPECT_EQ(Impl().GetDynamicValues().dynstate.cullMode, 2u);

    Core::Pipeline& dynamic = MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE) | DynBit(VK_DYNAMIC_STATE_FRONT_FACE) |
                                           DynBit(VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE));
    dynamic.GetInfo().variant = 1;
    Bind(dynamic);
    const std::vector<DescWrite> w = DrawWrites();
    // No setter named cull mode or front face, and this pipeline's info was not given them, so
    // both values are inherited.
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::CullMode>()), 2u);
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::FrontFace>()), 1u);
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::DepthBiasEnable>()), 1u);
    // This enable sits in two descriptors, and both must be patched.
    EXPECT_EQ(WrittenAt(w, DsdBit<DescLayout::Dsd::DepthBiasEnable>()), 1u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, WithoutMemoryForThePsoTheRecordingFailsWithErrorOne)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE)));
    // Makes the device memory request fail with ENOMEM until the call after the draw clears it.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    // Without this the draw could take its PSO from command memory already at hand and never meet
    // the failing request.
    UseUpCommandMemory(*Impl().GetCommandMemAllocator(), {31U});
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    const std::vector<Instruction> list = Since(before);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_FALSE(LastWrite(DescWrites(list), PSO_PTR_BIT).has_value());
    // The draw itself must be dropped, since it would run with a PSO that was not built.
    EXPECT_EQ(CountOp(list, Core::CQ::Cmd::Emit::opCode), 0u);
    // vkCmdDraw returns nothing, so the error is kept and reported when recording ends.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// The command processor runs the load, patch and store: the fresh memory
// holds the variant's 660 bytes with only the dynamic fields changed.
TEST_F(PsoDynamicStateTest, TheDevicePatchesTheVariantsPsoIntoTheFreshMemory)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    // A fatal assertion inside a helper leaves just the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    Core::DevMemAllocInfo allocInfo = {};
    const uint64_t source = Impl().GetCommandMemAllocator()->AllocSameVa(PSO_SIZE, 64, 31, &allocInfo);
    ASSERT_NE(source, 0u);
    std::vector<uint8_t> image(PSO_SIZE);
    for (uint32_t i = 0; i < PSO_SIZE; ++i) {
        // Bytes 0, 1 and 2 are 0xA5, 0xA2 and 0xAB. As 7 is odd, 256 bytes in a row all differ, so
        // a copy shifted by a few bytes would not match.
        image[i] = static_cast<uint8_t>(0xA5U ^ (i * 7U));
    }
    memcpy(reinterpret_cast<void*>(source), image.data(), PSO_SIZE);
    // Must happen before the draw, which records the address to load from.
    for (Core::VariantInfo& variant : m_program->variants) {
        variant.psoAddress = source;
    }

    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkRenderPassCreateInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(m_device, &passInfo, nullptr, &pass), VK_SUCCESS);
    // No attachments, so the framebuffer needs nothing but its 64 x 32 x 1 size.
    const VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 0, nullptr,
                                         64, 32, 1};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(m_device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);

    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer,
                                      {{0, 0}, {64, 32}}, 0, nullptr};
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE)));
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_BACK_BIT);
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    uint64_t fresh = 0;
    for (const Instruction& inst : Since(before)) {
        const std::optional<PsoLdSt> op = AsLdSt(inst);
        if (op && !op->load && op->tcmByte == PSO_BYTE) {
            fresh = op->address;
        }
    }
    ASSERT_NE(fresh, 0u);
    vkCmdEndRenderPass(m_cb);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    // Cleared after recording and before submission, so what is found there later was put there by
    // the device.
    memset(reinterpret_cast<void*>(fresh), 0, PSO_SIZE);

    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
    ASSERT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, 20ull * 1000 * 1000 * 1000), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

    // Bits relative to the image's start.
    const uint32_t cull = RsdBit<DescLayout::Rsd::CullMode>() - DescLayout::Pso::STATE_BASE_BIT;
    // The image starts at the PSO's base bit, so subtracting it makes the positions usable on the
    // stored bytes.
    const uint32_t disable = PsoBit<DescLayout::Pso::RenderingDisable>() - DescLayout::Pso::STATE_BASE_BIT;
    const void* stored = reinterpret_cast<const void*>(fresh);
    EXPECT_EQ(DescLayout::GetBits(stored, cull, 2), 2u);
    EXPECT_EQ(DescLayout::GetBits(stored, disable, 1), 0u);
    const uint8_t* bytes = static_cast<const uint8_t*>(stored);
    for (uint32_t i = 0; i < PSO_SIZE; ++i) {
        // Bytes holding a patched field may differ from the source, so they are left out here.
        if (i == cull / 8 || i == disable / 8) {
            continue;
        }
        ASSERT_EQ(bytes[i], image[i]) << "byte " << i;
    }
    // The other bits of the patched bytes are the source's too.
    const uint32_t cullByteMask = static_cast<uint32_t>(~(3U << (cull % 8)) & 0xFFU);
    // If the field began at bit 3 of its byte, the mask would be 0xFF without 0x18, that is 0xE7.
    EXPECT_EQ(bytes[cull / 8] & cullByteMask, image[cull / 8] & cullByteMask);

    vkDestroyFence(m_device, fence, nullptr);
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, pass, nullptr);
}

// Created pipelines do not give their variants a PSO image yet: the draw
// must not make the command processor load from address 0, which loses
// the device, but patch and store the image the bind left in the area.
TEST_F(PsoDynamicStateTest, AVariantWithoutAPsoImageIsPatchedInPlaceAndRuns)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    // Replaces the address SetUp gave, before the bind can read it.
    for (Core::VariantInfo& variant : m_program->variants) {
        variant.psoAddress = 0;
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkRenderPassCreateInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(m_device, &passInfo, nullptr, &pass), VK_SUCCESS);
    const VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 0, nullptr,
                                         64, 32, 1};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(m_device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);

    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer,
                                      {{0, 0}, {64, 32}}, 0, nullptr};
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE)));
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_BACK_BIT);
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    const std::vector<Instruction> list = Since(before);
    size_t loads = 0;
    size_t stores = 0;
    for (const Instruction& inst : list) {
        const std::optional<PsoLdSt> op = AsLdSt(inst);
        if (op && op->tcmByte == PSO_BYTE && op->size == PSO_SIZE) {
            (op->load ? loads : stores) += 1;
        }
    }
    EXPECT_EQ(loads, 0u);
    // The patched image still goes to memory of its own, so just the load is left out.
    EXPECT_EQ(stores, 1u);
    EXPECT_EQ(WrittenAt(DescWrites(list), RsdBit<DescLayout::Rsd::CullMode>()), 2u);
    vkCmdEndRenderPass(m_cb);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);

    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
    // Not a fatal check, so if the wait fails, the fault check below still runs and can show why.
    EXPECT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, 20ull * 1000 * 1000 * 1000), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

    vkDestroyFence(m_device, fence, nullptr);
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, pass, nullptr);
}
