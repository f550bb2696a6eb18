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
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/shader/tests/fragment_shader_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/shader/tests/vertex_shader_test_access.h"

namespace {

constexpr uint32_t PSO_PTR_BIT = 1536 + DescLayout::Dcd::PsoPtr::offset;
constexpr uint32_t PSO_BYTE = 2624;
constexpr uint32_t PSO_SIZE = 660;
constexpr uint64_t VARIANT_PSO = 0x0000004000300000ULL;
constexpr uint32_t LDST_OP = Core::CQ::Cmd::LdSt::opCode;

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

uint32_t DynBit(VkDynamicState state)
{
    return Core::DynamicStateCommon::Bit(state);
}

// A decoded LdSt instruction.
struct PsoLdSt {
    uint64_t address;
    uint32_t size;
    uint32_t tcmByte;
    bool load;
};

std::optional<PsoLdSt> AsLdSt(const Instruction& inst)
{
    if (inst.opCode != LDST_OP || inst.words.size() != 4) {
        return std::nullopt;
    }
    return PsoLdSt{inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32, inst.words[2] >> 16,
                   inst.words[3] & 0xFFFFU, ((inst.words[3] >> 16) & 1U) != 0};
}

bool IsBarrier(const Instruction& inst, uint32_t flags)
{
    return inst.words.size() == 1 && inst.words[0] == Core::CQ::BarrierWord(flags);
}

class PsoDynamicStateTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_program = StandInGraphicsProgram();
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
        info.dynamicStateMask = mask;
        info.iaTopology = 3;
        info.primitiveType = 2;
        info.sampleMask = 0xFFFF;
        info.dynState.primitiveType = 2;
        info.dynState.sampleMask = 0xFFFF;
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
        return std::vector<Instruction>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    // The SetDesc fields a draw wrote into the PSO image and the call
    // descriptor.
    std::vector<DescWrite> DrawWrites()
    {
        const size_t before = Recorded().size();
        vkCmdDraw(m_cb, 3, 1, 0, 0);
        return DescWrites(Since(before));
    }
    static size_t PsoTransfers(const std::vector<Instruction>& list)
    {
        size_t n = 0;
        for (const Instruction& inst : list) {
            const std::optional<PsoLdSt> op = AsLdSt(inst);
            n += op && op->tcmByte == PSO_BYTE && op->size == PSO_SIZE ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<Core::Program> m_program;
    std::vector<std::unique_ptr<Core::Pipeline>> m_pipelines;
};

constexpr uint32_t ISD_BIT = DescLayout::Pso::STATE_BASE_BIT + DescLayout::Pso::Isd::offset;
constexpr uint32_t POINT_COORD_BIT = ISD_BIT + DescLayout::Isd::PointCoordInPeb::offset;
constexpr uint32_t ISD_PEB_BIT = ISD_BIT + DescLayout::Isd::NumPebComp::offset;
constexpr uint32_t RSD_PEB_BIT = DescLayout::Rsd::STATE_BASE_BIT + DescLayout::Rsd::NumPebComp::offset;

uint32_t NadIndexBit(uint32_t i)
{
    return GpuIsdGetNadArrayElemOffset(i, ISD_BIT) + DescLayout::Nad::AttrIndex::offset;
}
uint32_t PfdIndexBit(uint32_t i)
{
    return GpuIsdGetPfdArrayElemOffset(i, ISD_BIT) + DescLayout::Pfd::AttrIndex::offset;
}
uint32_t VibStrideBit(uint32_t i, bool rendering)
{
    constexpr unsigned base = DescLayout::Pso::STATE_BASE_BIT;
    return (rendering ? GpuPsoGetRenderingVibArrayElemOffset(i, base) : GpuPsoGetBinningVibArrayElemOffset(i, base)) +
           DescLayout::Vib::Stride::offset;
}

// A fragment stage whose PEB holds W (component 0) and the point
// coordinate (1-2) in front of PEB base 8; its elements read components
// 0, 1 and 3, its prefetch component 4.
void LinkPointCoordinate(Core::FragmentShader& fragment)
{
    Core::FragmentShader::Info& info = Core::FragmentShaderTestAccess::PlainInfo(fragment);
    info.pointCoordInPeb = 1;
    info.pointCoordPebIndex = 1;
    info.pebSpecialCount = 3;
    info.pebBase = 8;
    info.nadCount = 3;
    info.nads[0].attrIndex = 0;
    info.nads[1].attrIndex = 1;
    info.nads[2].attrIndex = 3;
    info.pfdCount = 1;
    info.pfds[0].attrIndex = 4;
}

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
    EXPECT_TRUE(IsBarrier(list[at + 1], 1));
    const std::vector<DescWrite> patches = DescWrites({list[at + 2]});
    // Cull mode and rendering disable, then the depth-stencil placement a
    // dynamic cull mode re-decides: no depth test, no colour write, so the
    // pipe ends after early Z and the fragment shader is off.
    ASSERT_EQ(patches.size(), 7u);
    EXPECT_EQ(WrittenAt(patches, RsdBit<DescLayout::Rsd::CullMode>()), 2u);
    EXPECT_EQ(WrittenAt(patches, PsoBit<DescLayout::Pso::RenderingDisable>()), 0u);
    EXPECT_EQ(WrittenAt(patches, DsdBit<DescLayout::Dsd::ZsOpMode>()), 0u);
    EXPECT_EQ(WrittenAt(patches, PsoBit<DescLayout::Pso::FsEnable>()), 0u);
    EXPECT_EQ(WrittenAt(patches, DsdBit<DescLayout::Dsd::ODepthEnable>()), 0u);
    const std::optional<PsoLdSt> store = AsLdSt(list[at + 3]);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->load);
    EXPECT_EQ(store->tcmByte, PSO_BYTE);
    EXPECT_EQ(store->size, PSO_SIZE);
    EXPECT_NE(store->address, 0u);
    EXPECT_EQ(store->address % 64, 0u);
    EXPECT_TRUE(IsBarrier(list[at + 4], 2));
    const std::vector<DescWrite> pointer = DescWrites({list[at + 5]});
    ASSERT_EQ(pointer.size(), 1u);
    EXPECT_EQ(pointer[0].bit, PSO_PTR_BIT);
    EXPECT_EQ(pointer[0].value, store->address & 0xFFFFFFFFULL);

    // Nothing changed: no load, no patch, only the pointer again.
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    list = Since(before);
    EXPECT_EQ(PsoTransfers(list), 0u);
    const std::vector<DescWrite> second = DescWrites(list);
    EXPECT_EQ(WrittenAt(second, PSO_PTR_BIT), store->address & 0xFFFFFFFFULL);
    EXPECT_FALSE(LastWrite(second, RsdBit<DescLayout::Rsd::CullMode>()).has_value());

    // A setter makes the next draw build another PSO.
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_FRONT_BIT);
    before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    list = Since(before);
    EXPECT_EQ(PsoTransfers(list), 2u);
    EXPECT_NE(WrittenAt(DescWrites(list), PSO_PTR_BIT), store->address & 0xFFFFFFFFULL);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, StencilOpFacesAccumulate)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_STENCIL_OP) | DynBit(VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE)));
    vkCmdSetStencilTestEnable(m_cb, VK_TRUE);
    vkCmdSetStencilOp(m_cb, VK_STENCIL_FACE_BACK_BIT, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE,
                      VK_STENCIL_OP_INVERT, VK_COMPARE_OP_LESS);
    vkCmdSetStencilOp(m_cb, VK_STENCIL_FACE_FRONT_BIT, VK_STENCIL_OP_INCREMENT_AND_WRAP, VK_STENCIL_OP_KEEP,
                      VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_COMPARE_OP_GREATER);
    EXPECT_EQ(Impl().GetDynamicValues().dynstate.stencilFaceMask, 3u);
    const std::vector<DescWrite> w = DrawWrites();
    namespace Dsd = DescLayout::Dsd;
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilTestEnable>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontFailOp>()), 6u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontPassOp>()), 0u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontDepthFailOp>()), 4u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilFrontCmprOp>()), 4u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilBackFailOp>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::StencilBackPassOp>()), 2u);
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
        uint64_t renderingDisable;
        uint64_t primitiveType;
    };
    const Case cases[] = {
        {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, 1, 2},
        {VK_PRIMITIVE_TOPOLOGY_LINE_LIST, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topology);
        vkCmdSetPrimitiveTopology(m_cb, c.topology);
        const std::vector<DescWrite> w = DrawWrites();
        EXPECT_EQ(WrittenAt(w, PsoBit<DescLayout::Pso::RenderingDisable>()), c.renderingDisable);
        EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::CullMode>()), 0u);
        EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PrimitiveType>()), c.primitiveType);
        EXPECT_EQ(WrittenAt(w, PsoBit<DescLayout::Pso::Topology>()), static_cast<uint64_t>(c.topology));
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The rendering-disable rule asks the draw's program variant whether its
// binning stage writes a position: a variant without one disables
// rendering whatever the cull mode, one with it renders.
TEST_F(PsoDynamicStateTest, AVariantWithoutAPositionDisablesRendering)
{
    m_program->variants[1].binningNoPosition = true;
    struct Case {
        uint32_t variant;
        uint64_t renderingDisable;
    };
    const Case cases[] = {{1, 1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        // The draw selects the program's variant.
        m_program->selectedVariant = c.variant;
        Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE)));
        vkCmdSetCullMode(m_cb, VK_CULL_MODE_BACK_BIT);
        const std::vector<DescWrite> w = DrawWrites();
        EXPECT_EQ(WrittenAt(w, PsoBit<DescLayout::Pso::RenderingDisable>()), c.renderingDisable);
        EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::CullMode>()), 2u);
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
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthCmprOp>()), 7u);

    vkCmdSetDepthTestEnable(m_cb, VK_TRUE);
    w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthTestEnable>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthWriteEnable>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthCmprOp>()), 1u);

    // A pipeline without a depth attachment: the same as the test off.
    Core::Pipeline& noDepth = MakePipeline(mask);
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
    EXPECT_EQ(WrittenAt(w, LINE_WIDTH_BIT), F32ToU32(1.0f));
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PrimitiveType>()), 0u);
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PolygonMode>()), 0u);

    // Lines take the line width set.
    vkCmdSetPrimitiveTopology(m_cb, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
    w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, LINE_WIDTH_BIT), F32ToU32(4.0f));

    // With a geometry stage the topology and primitive class stay the
    // pipeline's.
    Core::Pipeline& geometry =
        MakePipeline(DynBit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) | DynBit(VK_DYNAMIC_STATE_LINE_WIDTH));
    geometry.GetInfo().dynState.stageMask = 0x19;
    geometry.GetInfo().variant = 1;
    Bind(geometry);
    vkCmdSetPrimitiveTopology(m_cb, VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
    w = DrawWrites();
    EXPECT_FALSE(LastWrite(w, PsoBit<DescLayout::Pso::Topology>()).has_value());
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::PrimitiveType>()), 2u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Dynamic strides rewrite only the stride of each fetch record, from the
// binding the record's input location reads; an input whose binding
// cannot be named is logged and its record left alone, so the inputs after
// it keep their own records.
TEST_F(PsoDynamicStateTest, DynamicStridesRewriteTheStrideOfEachFetchRecord)
{
    Core::VertexShader vertex;
    Core::VertexShaderTestAccess::SetRenderingVariant(vertex, true);
    Core::VertexShaderTestAccess::SetBinningLocations(vertex, {0, 3, 1});
    Core::VertexShaderTestAccess::SetRenderingLocations(vertex, {1});
    m_program->graphicStages.vertex = &vertex;
    Core::Pipeline& pipeline = MakePipeline(DynBit(VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE));
    Core::PipelineInfo& info = pipeline.GetInfo();
    info.attributeBinding[0] = 2;
    info.attributeBinding[1] = 0;
    info.attributeBinding[3] = 16;
    Bind(pipeline);
    const VkBuffer buffers[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
    const VkDeviceSize offsets[3] = {0, 0, 0};
    const VkDeviceSize strides[3] = {12, 20, 36};
    vkCmdBindVertexBuffers2(m_cb, 0, 3, buffers, offsets, nullptr, strides);

    testing::internal::CaptureStderr();
    const std::vector<DescWrite> w = DrawWrites();
    const std::string log = testing::internal::GetCapturedStderr();
    m_program->graphicStages.vertex = nullptr;
    EXPECT_NE(log.find("binding index is greater than or equal to 16."), std::string::npos) << log;
    // Location 0 reads binding 2, location 3 is skipped, location 1 reads
    // binding 0 in the third record; the rendering pass's one input too.
    EXPECT_EQ(WrittenAt(w, VibStrideBit(0, false)), 36u);
    EXPECT_FALSE(LastWrite(w, VibStrideBit(1, false)).has_value());
    EXPECT_EQ(WrittenAt(w, VibStrideBit(2, false)), 12u);
    EXPECT_EQ(WrittenAt(w, VibStrideBit(0, true)), 12u);
    const std::optional<DescWrite> stride = LastWrite(w, VibStrideBit(0, false));
    ASSERT_TRUE(stride.has_value());
    EXPECT_EQ(stride->width, DescLayout::Vib::Stride::width);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A dynamic topology decides whether the PEB keeps the point coordinate:
// triangles take it out, Vulkan points keep the linked layout untouched,
// a point-sprite stage puts it back for points, and triangles drawn as
// points count as points.
TEST_F(PsoDynamicStateTest, DynamicTopologyMovesThePointCoordinate)
{
    Core::FragmentShader fragment;
    LinkPointCoordinate(fragment);
    m_program->graphicStages.fragment = &fragment;
    struct Case {
        const char* name;
        VkPrimitiveTopology topology;
        uint32_t polygonMode;
        bool pointSprite;
        bool written;
        uint64_t pointCoord;
        uint64_t nad1;
        uint64_t nad2;
        uint64_t pfd0;
        uint64_t peb;
    };
    const Case cases[] = {
        {"triangles", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 0, false, true, 0, 128, 1, 2, 9},
        {"points", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, 0, false, false, 0, 0, 0, 0, 0},
        {"sprite points", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, 0, true, true, 1, 1, 3, 4, 11},
        {"sprite triangles as points", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, 2, true, true, 1, 1, 3, 4, 11},
        {"sprite lines", VK_PRIMITIVE_TOPOLOGY_LINE_LIST, 2, true, true, 0, 128, 1, 2, 9},
    };
    uint32_t variant = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The GLES flavour puts the point coordinate back for points.
        Core::FragmentShaderTestAccess::SetApiMode(fragment,
                                                   c.pointSprite ? Core::ApiMode::GLES : Core::ApiMode::VULKAN);
        Core::Pipeline& pipeline = MakePipeline(DynBit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY));
        pipeline.GetInfo().dynState.polygonMode = c.polygonMode;
        pipeline.GetInfo().variant = variant++;
        Bind(pipeline);
        vkCmdSetPrimitiveTopology(m_cb, c.topology);
        const std::vector<DescWrite> w = DrawWrites();
        if (!c.written) {
            EXPECT_FALSE(LastWrite(w, POINT_COORD_BIT).has_value());
            EXPECT_FALSE(LastWrite(w, NadIndexBit(1)).has_value());
            EXPECT_FALSE(LastWrite(w, ISD_PEB_BIT).has_value());
            continue;
        }
        EXPECT_EQ(WrittenAt(w, POINT_COORD_BIT), c.pointCoord);
        EXPECT_EQ(WrittenAt(w, NadIndexBit(0)), 0u);
        EXPECT_EQ(WrittenAt(w, NadIndexBit(1)), c.nad1);
        EXPECT_EQ(WrittenAt(w, NadIndexBit(2)), c.nad2);
        EXPECT_FALSE(LastWrite(w, NadIndexBit(3)).has_value());
        EXPECT_EQ(WrittenAt(w, PfdIndexBit(0)), c.pfd0);
        EXPECT_EQ(WrittenAt(w, ISD_PEB_BIT), c.peb);
        EXPECT_EQ(WrittenAt(w, RSD_PEB_BIT), c.peb);
    }
    m_program->graphicStages.fragment = nullptr;
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The depth-stencil placement and the coarse-Z verdict of a draw land in
// the patched image and in the command buffer's own pre-judged record; the
// bound pipeline, which other command buffers may be recording with, is
// only read.
TEST_F(PsoDynamicStateTest, DrawTimeDepthStencilPlacementStaysWithTheCommandBuffer)
{
    const uint32_t zsBit = DsdBit<DescLayout::Dsd::ZsOpMode>();
    Core::Pipeline& pipeline = MakePipeline(DynBit(VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE));
    Core::PipelineInfo& info = pipeline.GetInfo();
    info.subpass.hasDepth = 1;
    info.dsState.depthCompareOp = VK_COMPARE_OP_LESS;
    info.preJudged.zsOpMode = 2;
    info.earlyZEndPipe = 0;
    Bind(pipeline);
    EXPECT_EQ(Impl().GetPreJudgedDrawInfo().zsOpMode, 2u);

    // Depth test on, nothing kills fragments: early Z, and with no colour
    // written the pipe ends there.
    vkCmdSetDepthTestEnable(m_cb, VK_TRUE);
    std::vector<DescWrite> w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, zsBit), 1u);
    // Depth source (the default, 2), early end and late end are one merged
    // write.
    namespace Dsd = DescLayout::Dsd;
    EXPECT_EQ(WrittenAt(w, DsdBit<Dsd::DepthDataSource>()),
              GPU_DSD_DEPTH_SOURCE_DEFAULT | 1u << (Dsd::EzEndPipe::offset - Dsd::DepthDataSource::offset));
    EXPECT_EQ(WrittenAt(w, PsoBit<DescLayout::Pso::FsEnable>()), 0u);
    EXPECT_EQ(Impl().GetPreJudgedDrawInfo().zsOpMode, 1u);
    // Coarse Z: LESS without depth writes keeps updates off, and the draw
    // may be discarded.
    EXPECT_EQ(Impl().GetPreJudgedDrawInfo().czFlags, 0x801u);
    EXPECT_EQ(info.preJudged.zsOpMode, 2u);
    EXPECT_EQ(info.preJudged.czFlags, 0u);
    EXPECT_EQ(info.earlyZEndPipe, 0u);

    vkCmdSetDepthTestEnable(m_cb, VK_FALSE);
    w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, zsBit), 0u);
    EXPECT_EQ(Impl().GetPreJudgedDrawInfo().zsOpMode, 0u);
    EXPECT_EQ(Impl().GetPreJudgedDrawInfo().czFlags, 0x807u);
    EXPECT_EQ(info.preJudged.zsOpMode, 2u);

    // A front face alone leaves the placement to the pipeline's image.
    Core::Pipeline& frontFace = MakePipeline(DynBit(VK_DYNAMIC_STATE_FRONT_FACE));
    frontFace.GetInfo().variant = 1;
    Bind(frontFace);
    vkCmdSetFrontFace(m_cb, VK_FRONT_FACE_CLOCKWISE);
    w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::FrontFace>()), 1u);
    EXPECT_FALSE(LastWrite(w, zsBit).has_value());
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
    EXPECT_EQ(Impl().GetDynamicValues().dynstate.cullMode, 2u);

    Core::Pipeline& dynamic = MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE) | DynBit(VK_DYNAMIC_STATE_FRONT_FACE) |
                                           DynBit(VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE));
    dynamic.GetInfo().variant = 1;
    Bind(dynamic);
    const std::vector<DescWrite> w = DrawWrites();
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::CullMode>()), 2u);
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::FrontFace>()), 1u);
    EXPECT_EQ(WrittenAt(w, RsdBit<DescLayout::Rsd::DepthBiasEnable>()), 1u);
    EXPECT_EQ(WrittenAt(w, DsdBit<DescLayout::Dsd::DepthBiasEnable>()), 1u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(PsoDynamicStateTest, WithoutMemoryForThePsoTheRecordingFailsWithErrorOne)
{
    Bind(MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE)));
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(*Impl().GetCommandMemAllocator(), {Core::DEV_MEM_TYPE_CMD_SAME_VA});
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    const std::vector<Instruction> list = Since(before);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_FALSE(LastWrite(DescWrites(list), PSO_PTR_BIT).has_value());
    // The draw ends at the PSO: the image was loaded but never stored, and
    // the draw's own job fields were never written (a draw that went on
    // with the previous PSO writes them before its tables fail too).
    EXPECT_EQ(PsoTransfers(list), 1u);
    EXPECT_FALSE(LastWrite(DescWrites(list), DescLayout::Bjd::DrawCount::offset).has_value());
    EXPECT_EQ(CountOp(list, Core::CQ::Cmd::Emit::opCode), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// The command processor runs the load, patch and store: the fresh memory
// holds the variant's 660 bytes with only the dynamic fields changed,
// among them the stride and point-coordinate patches of the stages; the
// same draw's copies fill its vertex resource-mapping table.
TEST_F(PsoDynamicStateTest, TheDevicePatchesTheVariantsPsoIntoTheFreshMemory)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    Core::DevMemAllocInfo allocInfo = {};
    const uint64_t source = Impl().GetCommandMemAllocator()->AllocSameVa(PSO_SIZE, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA,
                                                                         &allocInfo);
    ASSERT_NE(source, 0u);
    std::vector<uint8_t> image(PSO_SIZE);
    for (uint32_t i = 0; i < PSO_SIZE; ++i) {
        image[i] = static_cast<uint8_t>(0xA5U ^ (i * 7U));
    }
    // The device follows what the image names: here no vertex program, no
    // fetch slot and no fragment program, so that the pattern names no
    // unmapped memory.
    DescLayout::Store<DescLayout::Pso::VsEnable>(image.data(), GpuPsoVsEnable{0});
    DescLayout::PutBits(image.data(), DescLayout::Pso::Fsd::offset + DescLayout::Fsd::FsOn::offset, 1, 0);
    DescLayout::Store<DescLayout::Pso::NumBinningVib>(image.data(), 0U);
    DescLayout::Store<DescLayout::Pso::NumRenderingVib>(image.data(), 0U);
    DescLayout::PutBits(image.data(), DescLayout::Pso::Bvsd::offset + DescLayout::Bvsd::VsOn::offset, 1, 0);
    memcpy(reinterpret_cast<void*>(source), image.data(), PSO_SIZE);
    for (Core::VariantInfo& variant : m_program->variants) {
        variant.psoAddress = source;
    }

    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, empty));
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);

    const VkRenderPassBeginInfo begin = empty.Begin();
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Cull mode, topology and strides dynamic: the stage objects patch the
    // fetch record of location 0 (binding 1) and the point coordinate.
    Core::VertexShader vertex;
    Core::VertexShaderTestAccess::SetBinningLocations(vertex, {0});
    // The vertex stage's table takes words 2-5 of its interface buffer.
    const uint64_t ubo = Impl().GetCommandMemAllocator()->AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA,
                                                                      &allocInfo);
    ASSERT_NE(ubo, 0u);
    for (uint32_t i = 0; i < 16; ++i) {
        reinterpret_cast<uint32_t*>(ubo)[i] = 0x5A5A0000U + i;
    }
    const Core::RmuSlice slice = {17U << 16 | 0xFFFFU, 8, 0, 16};
    Core::ShaderTestAccess::SetInterfaceAddress(vertex, ubo);
    Core::ShaderTestAccess::Uniforms(vertex).resourceMask = 0x1;
    Core::ShaderTestAccess::Ebin(vertex).registerCount = 8;
    Core::ShaderTestAccess::Ebin(vertex).rmuSlices = &slice;
    Core::ShaderTestAccess::Ebin(vertex).rmuSliceCount = 1;
    Core::FragmentShader fragment;
    LinkPointCoordinate(fragment);
    m_program->graphicStages.vertex = &vertex;
    m_program->graphicStages.fragment = &fragment;
    Core::Pipeline& pipeline =
        MakePipeline(DynBit(VK_DYNAMIC_STATE_CULL_MODE) | DynBit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) |
                     DynBit(VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE));
    pipeline.GetInfo().attributeBinding[0] = 1;
    Bind(pipeline);
    vkCmdSetCullMode(m_cb, VK_CULL_MODE_BACK_BIT);
    vkCmdSetPrimitiveTopology(m_cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    const VkBuffer buffers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    const VkDeviceSize offsets[2] = {0, 0};
    const VkDeviceSize strides[2] = {8, 24};
    vkCmdBindVertexBuffers2(m_cb, 0, 2, buffers, offsets, nullptr, strides);
    const size_t before = Recorded().size();
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    m_program->graphicStages.vertex = nullptr;
    m_program->graphicStages.fragment = nullptr;
    const std::vector<DescWrite> patchWrites = DescWrites(Since(before));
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
    memset(reinterpret_cast<void*>(fresh), 0, PSO_SIZE);
    // Neither the image nor the table is written on the CPU.
    const uint64_t table = Impl().GetVertexRmuTable();
    ASSERT_NE(table, 0u);
    memset(reinterpret_cast<void*>(table), 0, 32);

    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
    ASSERT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, 20ull * 1000 * 1000 * 1000), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

    // Every field the draw patched holds its value; every other bit is the
    // source's.  Bits relative to the image's start.
    const void* stored = reinterpret_cast<const void*>(fresh);
    const auto at = [](uint32_t bit) { return bit - DescLayout::Pso::STATE_BASE_BIT; };
    EXPECT_EQ(DescLayout::GetBits(stored, at(RsdBit<DescLayout::Rsd::CullMode>()), 2), 2u);
    EXPECT_EQ(DescLayout::GetBits(stored, at(VibStrideBit(0, false)), 12), 24u);
    EXPECT_EQ(DescLayout::GetBits(stored, at(POINT_COORD_BIT), 1), 0u);
    EXPECT_EQ(DescLayout::GetBits(stored, at(NadIndexBit(1)), 8), 128u);
    EXPECT_EQ(DescLayout::GetBits(stored, at(NadIndexBit(2)), 8), 1u);
    EXPECT_EQ(DescLayout::GetBits(stored, at(ISD_PEB_BIT), 8), 9u);
    EXPECT_EQ(DescLayout::GetBits(stored, at(RSD_PEB_BIT), 8), 9u);
    std::vector<bool> patched(PSO_SIZE * 8, false);
    for (const DescWrite& w : patchWrites) {
        if (w.bit < DescLayout::Pso::STATE_BASE_BIT || w.bit >= DescLayout::Pso::STATE_BASE_BIT + PSO_SIZE * 8) {
            continue;
        }
        const uint32_t first = at(w.bit);
        EXPECT_EQ(DescLayout::GetBits(stored, first, w.width), w.value) << "bit " << first;
        for (uint32_t b = 0; b < w.width; ++b) {
            patched[first + b] = true;
        }
    }
    for (uint32_t b = 0; b < PSO_SIZE * 8; ++b) {
        if (!patched[b]) {
            ASSERT_EQ(DescLayout::GetBits(stored, b, 1), DescLayout::GetBits(image.data(), b, 1)) << "bit " << b;
        }
    }
    // The same draw's copies filled the vertex stage's table.
    const uint32_t* words = reinterpret_cast<const uint32_t*>(table);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(words[i], 0x5A5A0002U + i) << "table word " << i;
    }

    vkDestroyFence(m_device, fence, nullptr);
    vkDestroyFramebuffer(m_device, empty.framebuffer, nullptr);
    vkDestroyRenderPass(m_device, empty.pass, nullptr);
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
    for (Core::VariantInfo& variant : m_program->variants) {
        variant.psoAddress = 0;
    }
    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, empty));
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);

    const VkRenderPassBeginInfo begin = empty.Begin();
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
    EXPECT_EQ(stores, 1u);
    EXPECT_EQ(WrittenAt(DescWrites(list), RsdBit<DescLayout::Rsd::CullMode>()), 2u);
    vkCmdEndRenderPass(m_cb);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);

    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, 20ull * 1000 * 1000 * 1000), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

    vkDestroyFence(m_device, fence, nullptr);
    vkDestroyFramebuffer(m_device, empty.framebuffer, nullptr);
    vkDestroyRenderPass(m_device, empty.pass, nullptr);
}
