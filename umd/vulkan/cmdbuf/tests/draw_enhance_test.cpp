// Draw enhancement as the recorder drives it: per-draw coarse-Z and
// draw-discard decisions, the binning counters, and the frame-descriptor
// configuration with its coarse-Z and draw-discard buffers, read back from
// real frame descriptors and the jobs recorded into a pool on the emulated
// device.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rsd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/utils/config/mdc.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/cmdbuf/draw_enhance.h"
#include "umd/vulkan/draw/enhance/draw_enhance_feedback.h"
#include "umd/vulkan/renderpass/attachment_clear_record.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/pipeline/coarse_z_judge.h"
#include "umd/vulkan/pipeline/draw_enhance_verdict.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/pipeline/raster_state.h"

namespace {

using Core::DrawEnhanceBuildInfo;
using Core::PreJudgedDrawInfo;

// What pipeline creation gives a pipeline with a depth attachment, depth
// test and write with `op`, triangles, no stencil.
PreJudgedDrawInfo Judged(VkCompareOp op, bool write = true)
{
    Core::GraphicsPipelineCreateInfo create;
    Core::PipelineDepthStencilStateCreateInfo ds = {};
    ds.depthTestEnable = VK_TRUE;
    ds.depthWriteEnable = write ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = op;
    Core::PipelineInputAssemblyStateCreateInfo ia = {};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    create.pDepthStencilState = &ds;
    create.pInputAssemblyState = &ia;
    create.subpass.hasDepth = true;
    const Core::PipelineRasterizationStateCreateInfo raster;
    PreJudgedDrawInfo judged;
    Core::CheckCzConstraintPipeline(create, &raster, judged);
    return judged;
}

DrawEnhanceBuildInfo Draw(const PreJudgedDrawInfo& judged, uint32_t count = 3, uint32_t instances = 1,
                          bool indirect = false)
{
    DrawEnhanceBuildInfo info;
    info.preJudged = judged;
    info.count = count;
    info.instanceCount = instances;
    info.indirect = indirect;
    return info;
}

// Captures the coarse-Z and draw-discard bits a draw writes into its
// draw-call descriptor.
struct DcdCapture {
    static constexpr int target = 1;
    struct Write {
        unsigned bit;
        unsigned width;
        unsigned long value;
    };
    std::vector<Write> writes;
    uint32_t groups = 0;
    void SetDescHeaderCount(uint32_t) { ++groups; }
    void SetDesc(unsigned bit, unsigned width, unsigned long value) { writes.push_back({bit, width, value}); }
    // Bit i of the merged field: CzEnable, RczTestEnable, BczTestEnable,
    // BczUpdateEnable, DrawDiscardEnable.
    unsigned long Last() const
    {
        const Write& w = writes.back();
        return w.value >> (DescLayout::Dcd::CzEnable::offset - (w.bit - Core::CommandAreaBit::DCD));
    }
};

class DrawEnhanceTest : public PoolFixture {
protected:
    Core::HostMemAllocator host;
    Core::DrawEnhanceInternal enhance{host};
    GpuFbd fbd = {};

    void Frame(uint32_t width, uint32_t height, uint32_t tileSize = 4)
    {
        fbd = {};
        DescLayout::Store<DescLayout::Fbd::Width>(&fbd, width);
        DescLayout::Store<DescLayout::Fbd::Height>(&fbd, height);
        DescLayout::Store<DescLayout::Fbd::NumLayers>(&fbd, 1U);
        GpuFbdSetEffectiveTileSize(&fbd, static_cast<GpuFbdEffectiveTileSize>(tileSize));
    }
    // The frame-descriptor callback as the render-pass instance runs it
    // after the recorder registered it.
    ErrorCode Configure(const Core::ConfigInfo& config = {})
    {
        Arm(config);
        return enhance.ConfigureFbd(&fbd);
    }
    void Arm(const Core::ConfigInfo& config);
    uint64_t Field(unsigned offset, unsigned width) const { return DescLayout::GetBits(&fbd, offset, width); }
    template <typename L>
    uint64_t Get() const
    {
        return DescLayout::Load<L>(&fbd);
    }
    // The FCP jobs emitted after the first `seen`.
    std::vector<JobDecoder::FcpCommand> Clears(size_t seen = 0)
    {
        std::vector<JobDecoder::FcpCommand> out;
        const std::vector<JobDecoder::EmitRecord> emits = Emits();
        for (size_t i = seen; i < emits.size(); ++i) {
            out.push_back(JobDecoder::ReadFcp(emits[i].job));
        }
        return out;
    }
};

// Tests reach the callback's state the way the recorder does: through a
// registration, here without an instance.
class ArmedEnhance : public Core::DrawEnhanceInternal {
public:
    using DrawEnhanceInternal::DrawEnhanceInternal;
    void Arm(Core::CommandMemAllocator* memory, Core::CommandListPool* pool, const Core::ConfigInfo& config)
    {
        m_fbdMemory = memory;
        m_fbdPool = pool;
        m_configInfo = config;
        m_configInfo.binInfo = m_binInfo;
        m_fbdPending = true;
    }
};

void DrawEnhanceTest::Arm(const Core::ConfigInfo& config)
{
    static_cast<ArmedEnhance&>(enhance).Arm(&cmd, &pool, config);
}

}  // namespace

// The verdict pipeline creation stores: every use off without
// rasterization state, without a depth attachment or with rasterizer
// discard; nothing forced for LESS with write (draw-discard eligible on
// triangles, not on lines); ALWAYS with write marks the pass and stops the
// update; a stencil that replaces on fail stops the BCZ test.
TEST(DrawEnhanceVerdict, PipelineVerdicts)
{
    Core::PipelineDepthStencilStateCreateInfo less = {};
    less.depthTestEnable = VK_TRUE;
    less.depthWriteEnable = VK_TRUE;
    less.depthCompareOp = VK_COMPARE_OP_LESS;
    Core::PipelineDepthStencilStateCreateInfo always = less;
    always.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    Core::PipelineDepthStencilStateCreateInfo stencil = less;
    stencil.stencilTestEnable = VK_TRUE;
    stencil.front = {VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0};
    stencil.back = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0};
    Core::PipelineInputAssemblyStateCreateInfo triangles = {};
    triangles.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    Core::PipelineInputAssemblyStateCreateInfo lines = {};
    lines.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    Core::PipelineInputAssemblyStateCreateInfo patches = {};
    patches.topology = static_cast<VkPrimitiveTopology>(11);
    Core::PipelineRasterizationStateCreateInfo raster;
    Core::PipelineRasterizationStateCreateInfo discard;
    discard.rasterizerDiscardEnable = 1;
    const struct {
        const char* name;
        const Core::PipelineRasterizationStateCreateInfo* raster;
        const Core::PipelineDepthStencilStateCreateInfo* ds;
        const Core::PipelineInputAssemblyStateCreateInfo* ia;
        bool hasDepth;
        uint32_t flags;
        uint8_t eligible;
    } cases[] = {
        {"no rasterization state", nullptr, &less, &triangles, true, 0x7, 0},
        {"rasterizer discard", &discard, &less, &triangles, true, 0x7, 0},
        {"no depth-stencil state", &raster, nullptr, &triangles, true, 0x7, 0},
        // Eligibility is judged before the depth attachment is.
        {"no depth attachment", &raster, &less, &triangles, false, 0x807, 1},
        {"LESS with write on triangles", &raster, &less, &triangles, true, 0x800, 1},
        {"LESS with write on lines", &raster, &less, &lines, true, 0x0, 0},
        {"LESS with write on the driver's patch list", &raster, &less, &patches, true, 0x800, 1},
        {"ALWAYS with write", &raster, &always, &triangles, true, 0x20001, 0},
        {"stencil replacing on fail", &raster, &stencil, &triangles, true, 0x2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::GraphicsPipelineCreateInfo create;
        create.pDepthStencilState = c.ds;
        create.pInputAssemblyState = c.ia;
        create.subpass.hasDepth = c.hasDepth;
        PreJudgedDrawInfo judged;
        Core::CheckCzConstraintPipeline(create, c.raster, judged);
        EXPECT_EQ(judged.czFlags, c.flags);
        EXPECT_EQ(judged.drawDiscardEligible, c.eligible);
    }
}

// With "Optimization.DisableCoarseZ" on every verdict carries 0x80FF, the
// pipeline's and the dynamic re-judge's alike, and a frame of such draws
// gets no coarse Z and no buffer.
TEST_F(DrawEnhanceTest, TheCoarseZSwitchTurnsEveryVerdictOff)
{
    Rirar::MdcOverrideFeatureForTest("Optimization.DisableCoarseZ", true);
    Utils::ScopeGuard restore([] { Rirar::MdcOverrideFeatureForTest(nullptr, false); });
    Core::PipelineDepthStencilStateCreateInfo ds = {};
    ds.depthTestEnable = VK_TRUE;
    ds.depthWriteEnable = VK_TRUE;
    ds.depthCompareOp = VK_COMPARE_OP_LESS;
    Core::PipelineInputAssemblyStateCreateInfo ia = {};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    Core::GraphicsPipelineCreateInfo create;
    create.pDepthStencilState = &ds;
    create.pInputAssemblyState = &ia;
    create.subpass.hasDepth = true;
    const Core::PipelineRasterizationStateCreateInfo raster;
    PreJudgedDrawInfo less;
    Core::CheckCzConstraintPipeline(create, &raster, less);
    EXPECT_EQ(less.czFlags, 0x80FFu | 0x800u);
    PreJudgedDrawInfo noRaster;
    Core::CheckCzConstraintPipeline(create, nullptr, noRaster);
    EXPECT_EQ(noRaster.czFlags, 0x80FFu);
    ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    PreJudgedDrawInfo always;
    Core::CheckCzConstraintPipeline(create, &raster, always);
    EXPECT_EQ(always.czFlags, 0x80FFu | 0x20001u);
    Core::Dynstate d;
    d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    d.depthTestEnable = true;
    d.depthWriteEnable = true;
    d.depthCompareOp = VK_COMPARE_OP_LESS;
    d.front.compareOp = VK_COMPARE_OP_ALWAYS;
    d.back.compareOp = VK_COMPARE_OP_ALWAYS;
    PreJudgedDrawInfo rejudged;
    Core::CheckCzConstraintPipelineForDynamicState(d, rejudged);
    EXPECT_EQ(rejudged.czFlags, 0x80FFu | 0x800u);

    const size_t seen = Emits().size();
    Frame(1920, 1080);
    enhance.Build(Draw(less));
    enhance.Build(Draw(less));
    EXPECT_EQ(enhance.GetCoarseZ().GetCzSettingLayout(), 0u);
    ASSERT_EQ(Configure(), EC_SUCCESS);
    EXPECT_EQ(GpuFbdGetCzEnable(&fbd), 0u);
    EXPECT_EQ(GpuFbdGetCzWriteAddress(&fbd), 0u);
    EXPECT_TRUE(Clears(seen).empty());
}

// Sequences of draws in one pass: the state word each leaves and the
// setting layout it encodes (0xF00 test and update, 0xE00 tests without
// update, 0x800 coarse Z kept for the frame but neither test nor update).
// The pipelines clip depth, so a draw without the BCZ test keeps CZ.
TEST(DrawEnhanceCoarseZ, DrawsOfOnePassCombineTheirDirections)
{
    const PreJudgedDrawInfo less = Judged(VK_COMPARE_OP_LESS);
    const PreJudgedDrawInfo greater = Judged(VK_COMPARE_OP_GREATER);
    const PreJudgedDrawInfo greaterReadOnly = Judged(VK_COMPARE_OP_GREATER, false);
    const PreJudgedDrawInfo always = Judged(VK_COMPARE_OP_ALWAYS);
    struct Step {
        const PreJudgedDrawInfo* judged;
        uint32_t layout;  // of the draw
    };
    const struct {
        const char* name;
        std::vector<Step> draws;
        uint32_t direction;
        bool remainingTestOff;
    } cases[] = {
        {"LESS, LESS", {{&less, 0xF00}, {&less, 0xF00}}, Core::CzBit::LESS, false},
        // The reversed draw writes depth: off for itself and the rest.
        {"LESS then GREATER", {{&less, 0xF00}, {&greater, 0x800}, {&less, 0x800}}, Core::CzBit::LESS, true},
        // Without a depth write only the reversed draw is off.
        {"LESS then read-only GREATER", {{&less, 0xF00}, {&greaterReadOnly, 0x800}, {&less, 0xF00}}, Core::CzBit::LESS,
         false},
        // ALWAYS records no direction but marks the pass; once LESS
        // records one, every later draw is off.
        {"ALWAYS (writing) then LESS", {{&always, 0xE00}, {&less, 0xF00}, {&less, 0x800}}, Core::CzBit::LESS, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::HostMemAllocator host;
        Core::DrawEnhanceInternal enhance(host);
        for (size_t i = 0; i < c.draws.size(); ++i) {
            SCOPED_TRACE(i);
            enhance.Build(Draw(*c.draws[i].judged));
            EXPECT_EQ(enhance.GetCoarseZ().GetCzSettingLayout(), c.draws[i].layout);
        }
        const uint32_t w = enhance.GetCoarseZ().GetCzMask();
        EXPECT_EQ(w & Core::CzBit::DIRECTIONS, c.direction);
        EXPECT_EQ(Core::CoarseZUtils::IsRemainingDrawStopCzTest(w), c.remainingTestOff);
        EXPECT_TRUE(Core::CoarseZUtils::CzStateGetFbdCzEnable(w));
    }
}

// A flat viewport (min depth equal to max depth) with depth clipping makes
// coarse Z meaningless for a draw: a dynamic one as the draw finds it, a
// static one judged with the pipeline.  A draw whose BCZ test is off keeps
// the frame's coarse Z only with depth clipping or the depth-bounds test.
// One draw each: its setting layout and whether the frame wants CZ.
TEST(DrawEnhanceCoarseZ, FlatViewportsAndDepthClipDecideADrawsCoarseZ)
{
    const struct {
        const char* name;
        bool dynamicViewport;
        bool staticFlat;
        bool clamp;  // depth clamp: no depth clipping
        bool bounds;
        VkCompareOp op;
        bool write;
        uint8_t flatAtTheDraw;
        uint32_t layout;
        bool frameWantsCz;
    } cases[] = {
        {"dynamic viewport, flat at the draw", true, false, false, false, VK_COMPARE_OP_LESS, true, 1, 0, false},
        {"dynamic viewport, deep at the draw", true, false, false, false, VK_COMPARE_OP_LESS, true, 0, 0xF00, true},
        {"static flat viewport, clipped", false, true, false, false, VK_COMPARE_OP_LESS, true, 0, 0, false},
        {"static flat viewport, clamped", false, true, true, false, VK_COMPARE_OP_LESS, true, 0, 0xF00, true},
        {"test off, clipped", false, false, false, false, VK_COMPARE_OP_NOT_EQUAL, false, 0, 0x800, true},
        {"test off, clamped, depth bounds", false, false, true, true, VK_COMPARE_OP_NOT_EQUAL, false, 0, 0x800, true},
        {"test off, clamped", false, false, true, false, VK_COMPARE_OP_NOT_EQUAL, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::PipelineDepthStencilStateCreateInfo ds = {};
        ds.depthTestEnable = VK_TRUE;
        ds.depthWriteEnable = c.write ? VK_TRUE : VK_FALSE;
        ds.depthCompareOp = c.op;
        ds.depthBoundsTestEnable = c.bounds ? VK_TRUE : VK_FALSE;
        Core::PipelineInputAssemblyStateCreateInfo ia = {};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        const Core::Viewport viewport = {0.0f, 0.0f, 64.0f, 64.0f, 0.5f, c.staticFlat ? 0.5f : 1.0f};
        Core::PipelineViewportStateCreateInfo vp = {};
        vp.viewportCount = 1;
        vp.pViewports = &viewport;
        const VkDynamicState dynamicViewport = VK_DYNAMIC_STATE_VIEWPORT;
        const Core::PipelineDynamicStateCreateInfo dynamic = {1, &dynamicViewport};
        Core::GraphicsPipelineCreateInfo create;
        create.pDepthStencilState = &ds;
        create.pInputAssemblyState = &ia;
        create.pViewportState = &vp;
        create.pDynamicState = c.dynamicViewport ? &dynamic : nullptr;
        create.subpass.hasDepth = true;
        Core::PipelineRasterizationStateCreateInfo raster;
        raster.depthClampEnable = c.clamp ? 1 : 0;
        PreJudgedDrawInfo judged;
        Core::CheckCzConstraintPipeline(create, &raster, judged);

        Core::HostMemAllocator host;
        Core::DrawEnhanceInternal enhance(host);
        DrawEnhanceBuildInfo draw = Draw(judged);
        draw.perDraw.flatViewport = c.flatAtTheDraw;
        enhance.Build(draw);
        EXPECT_EQ(enhance.GetCoarseZ().GetCzSettingLayout(), c.layout);
        EXPECT_EQ((enhance.GetCoarseZ().GetCzMask() & Core::CzBit::FBD_CZ) != 0, c.frameWantsCz);
    }
}

// A depth clear inside the pass: after depth-tested draws it stops test
// and update for the rest; before any direction it only marks the clear.
TEST(DrawEnhanceCoarseZ, DepthClearsStopTheRestOfThePass)
{
    Core::HostMemAllocator host;
    Core::DrawEnhanceInternal before(host);
    DcdCapture encoder;
    Core::ClearAttachmentInfo depth;
    depth.renderTargetMask = Core::CLEAR_MASK_DEPTH;
    before.BuildClearAttachment(encoder, Core::RenderTargetState{}, depth);
    EXPECT_EQ(before.GetCoarseZ().GetCzMask(), Core::CzBit::UNTOUCHED | Core::CzBit::DEPTH_CLEARED);

    Core::DrawEnhanceInternal after(host);
    after.Build(Draw(Judged(VK_COMPARE_OP_LESS)));
    after.BuildClearAttachment(encoder, Core::RenderTargetState{}, depth);
    after.Build(Draw(Judged(VK_COMPARE_OP_LESS)));
    EXPECT_EQ(after.GetCoarseZ().GetCzSettingLayout(), Core::CzLayout::ENABLE);
    EXPECT_TRUE(encoder.writes.empty());
}

// Secondaries: a different direction, or a secondary that stopped CZ after
// test-enabled draws, switches CZ off for the whole pass.
TEST(DrawEnhanceCoarseZ, SecondariesThatDisagreeSwitchThePassOff)
{
    Core::HostMemAllocator host;
    const auto primaryWith = [&host](VkCompareOp op) {
        auto* e = new Core::DrawEnhanceInternal(host);
        e->Build(Draw(Judged(op)));
        e->Build(Draw(Judged(op)));
        return e;
    };
    const struct {
        const char* name;
        VkCompareOp primary;
        VkCompareOp secondary;
        bool secondaryClearsDepth;
        bool off;
    } cases[] = {
        {"same direction", VK_COMPARE_OP_LESS, VK_COMPARE_OP_LESS, false, false},
        {"other direction", VK_COMPARE_OP_LESS, VK_COMPARE_OP_GREATER, false, true},
        {"secondary cleared depth", VK_COMPARE_OP_LESS, VK_COMPARE_OP_LESS, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Core::DrawEnhanceInternal> primary(primaryWith(c.primary));
        std::unique_ptr<Core::DrawEnhanceInternal> secondary(primaryWith(c.secondary));
        if (c.secondaryClearsDepth) {
            DcdCapture encoder;
            Core::ClearAttachmentInfo depth;
            depth.renderTargetMask = Core::CLEAR_MASK_DEPTH;
            secondary->BuildClearAttachment(encoder, Core::RenderTargetState{}, depth);
        }
        primary->SecCommandProc(nullptr, secondary->GetEnhancedState(), nullptr);
        EXPECT_EQ((primary->GetCoarseZ().GetCzMask() & Core::CzBit::MAIN_SWITCH_OFF) != 0, c.off);
        // The bin info adds the secondary's draws.
        EXPECT_EQ(primary->GetBinInfo().drawCount, 4u);
    }
}

// What a secondary's draws add to the primary's counters: its draws, its
// last count, its instance count added to the primary's, its total only
// while the primary's is at most 2999, its indirect mark.
TEST(DrawEnhanceBins, ASecondaryAddsItsDrawsToThePrimary)
{
    const PreJudgedDrawInfo less = Judged(VK_COMPARE_OP_LESS);
    const struct {
        const char* name;
        std::vector<uint32_t> primary;
        uint32_t count;
        uint32_t instances;
        bool indirect;
        Core::BinInfo expected;
    } cases[] = {
        {"into a primary without draws", {}, 6, 2, false, {6, 2, 6, 1, 0}},
        {"after a draw of the primary", {100}, 6, 2, false, {6, 3, 106, 2, 0}},
        {"after 3000 vertices of the primary", {3000}, 6, 2, false, {6, 3, 3000, 2, 0}},
        {"an indirect draw", {}, 1, 1, true, {1, 0, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::HostMemAllocator host;
        Core::DrawEnhanceInternal primary(host);
        Core::DrawEnhanceInternal secondary(host);
        for (uint32_t n : c.primary) {
            primary.Build(Draw(less, n));
        }
        secondary.Build(Draw(less, c.count, c.instances, c.indirect));
        primary.SecCommandProc(nullptr, secondary.GetEnhancedState(), nullptr);
        const Core::BinInfo& bins = primary.GetBinInfo();
        EXPECT_EQ(bins.lastCount, c.expected.lastCount);
        EXPECT_EQ(bins.lastInstanceCount, c.expected.lastInstanceCount);
        EXPECT_EQ(bins.totalCount, c.expected.totalCount);
        EXPECT_EQ(bins.drawCount, c.expected.drawCount);
        EXPECT_EQ(bins.anyIndirect, c.expected.anyIndirect);
    }
}

// The kept-buffer map of a command buffer's coarse-Z unit takes no host
// memory until a buffer is kept: lookups on the empty map find nothing,
// the first entry gives it room, an image's second entry replaces its
// first, and a reset empties it for the next recording.  With no room to
// be had the buffer is not kept (it serves its one frame) and a later
// entry still gets in.
TEST(DrawEnhanceCoarseZ, KeptBufferMapTakesRoomAtItsFirstEntry)
{
    TestSupport::HostAllocator host;
    int images[2] = {};
    Core::Image* first = reinterpret_cast<Core::Image*>(&images[0]);
    Core::Image* second = reinterpret_cast<Core::Image*>(&images[1]);
    const auto info = [](uint64_t row, uint64_t surface, uint32_t zMin) {
        Core::CzBufferInfo i = {};
        i.rowStride = row;
        i.surfaceStride = surface;
        i.zMinAsMajor = zMin;
        return i;
    };
    {
        Core::CoarseZInternal cz(host.allocator);
        EXPECT_EQ(host.Live(), 0);
        EXPECT_FALSE(cz.HasCzBuffer(first));
        EXPECT_FALSE(cz.HasCzBuffer(nullptr));
        cz.ResetCzBufferMap();
        EXPECT_EQ(host.Live(), 0);

        cz.InsertCzBufferMap(first, 0x10000, info(60, 69120, 0));
        EXPECT_GT(host.Live(), 0);
        ASSERT_TRUE(cz.HasCzBuffer(first));
        EXPECT_FALSE(cz.HasCzBuffer(second));
        EXPECT_EQ(cz.GetCzAddrFromCzBufferMap(first), 0x10000u);

        cz.InsertCzBufferMap(second, 0x20000, info(30, 17280, 1));
        cz.InsertCzBufferMap(first, 0x30000, info(15, 4320, 1));
        EXPECT_EQ(cz.GetCzAddrFromCzBufferMap(first), 0x30000u);
        EXPECT_EQ(cz.GetRowStrideFromCzBufferMap(first), 15u);
        EXPECT_EQ(cz.GetSurfaceStrideFromCzBufferMap(first), 4320u);
        EXPECT_EQ(cz.GetZMinAsMajorFromCzBufferMap(first), 1u);
        EXPECT_EQ(cz.GetCzAddrFromCzBufferMap(second), 0x20000u);

        cz.ResetCzBufferMap();
        EXPECT_FALSE(cz.HasCzBuffer(first));
        EXPECT_FALSE(cz.HasCzBuffer(second));
        cz.InsertCzBufferMap(second, 0x40000, info(60, 69120, 0));
        EXPECT_TRUE(cz.HasCzBuffer(second));
        EXPECT_EQ(cz.GetSurfaceStrideFromCzBufferMap(second), 69120u);
    }
    EXPECT_EQ(host.Live(), 0);

    Core::CoarseZInternal starved(host.allocator);
    host.FailAll(true);
    starved.InsertCzBufferMap(first, 0x10000, info(60, 69120, 0));
    host.FailAll(false);
    EXPECT_FALSE(starved.HasCzBuffer(first));
    starved.InsertCzBufferMap(first, 0x50000, info(60, 69120, 0));
    ASSERT_TRUE(starved.HasCzBuffer(first));
    EXPECT_EQ(starved.GetCzAddrFromCzBufferMap(first), 0x50000u);
}

// The draw-call bits are written once per state change; with coarse Z off
// draw discard is written 0 even when the draw uses it; with the update on
// all four coarse-Z bits are 1.
TEST_F(DrawEnhanceTest, DrawCallBitsFollowTheStateWord)
{
    Core::CommandMemAllocator* memory = &cmd;
    DcdCapture encoder;
    const PreJudgedDrawInfo less = Judged(VK_COMPARE_OP_LESS);
    enhance.Build(Draw(less));
    enhance.EncodePerDrawState(encoder, *memory);
    ASSERT_EQ(encoder.writes.size(), 1u);
    EXPECT_EQ(encoder.groups, 1u);
    // CzEnable, RczTestEnable, BczTestEnable, BczUpdateEnable, DrawDiscardEnable.
    EXPECT_EQ(encoder.Last() & 0x1F, 0x1Fu);
    enhance.Build(Draw(less));
    enhance.EncodePerDrawState(encoder, *memory);
    EXPECT_EQ(encoder.writes.size(), 1u);

    // A pipeline whose verdict turns coarse Z off for its draws while its
    // draws are draw-discard eligible and the BCZ test stays on.
    PreJudgedDrawInfo off = less;
    off.czFlags = Core::CzBit::CZ_OFF | Core::CzBit::DRAW_DISCARD;
    enhance.Build(Draw(off));
    EXPECT_TRUE(enhance.GetDrawDiscard().GetDzState().drawDz);
    enhance.EncodePerDrawState(encoder, *memory);
    ASSERT_EQ(encoder.writes.size(), 2u);
    EXPECT_EQ(encoder.Last() & 0x1F, 0u);
}

// The counters: the sum stops once past 2999 vertices; bin sorting is
// asked from 3000 vertices or an indirect draw, outside local groups.
TEST(DrawEnhanceBins, CountsAndBinSortRequests)
{
    const PreJudgedDrawInfo less = Judged(VK_COMPARE_OP_LESS);
    const struct {
        const char* name;
        std::vector<uint32_t> counts;
        bool indirect;
        bool insideLocalGroup;
        uint32_t total;
        bool sort;
    } cases[] = {
        {"three draws of 2000", {2000, 2000, 2000}, false, false, 4000, true},
        {"2999 vertices", {2998, 1}, false, false, 2999, false},
        {"3000 vertices", {2999, 1}, false, false, 3000, true},
        {"3000 vertices in a local group", {3000}, false, true, 3000, false},
        {"an indirect draw", {1}, true, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::HostMemAllocator host;
        Core::DrawEnhanceInternal enhance(host);
        for (uint32_t n : c.counts) {
            enhance.Build(Draw(less, n, 1, c.indirect));
        }
        EXPECT_EQ(enhance.GetBinInfo().totalCount, c.total);
        EXPECT_EQ(enhance.GetBinInfo().drawCount, c.counts.size());
        EXPECT_EQ(enhance.GetEnhanceInfo(Core::DRAW_ENHANCE_BIN_SORT,
                                         Core::BinSortParam{c.insideLocalGroup, 0, false}),
                  c.sort);
    }
}

// A 1920 x 1080 frame with two LESS draws gets a CZ buffer of 69,120 bytes
// cleared to 0xFFFFFFFF; GREATER clears to 0 and stores zmin as major; one
// draw, or none, gets nothing.
TEST_F(DrawEnhanceTest, CoarseZBufferOfAFrame)
{
    const struct {
        const char* name;
        VkCompareOp op;
        uint32_t draws;
        uint32_t czEnable;
        uint32_t clearValue;
        uint32_t zMinAsMajor;
    } cases[] = {
        {"no draws", VK_COMPARE_OP_LESS, 0, 0, 0, 0},
        {"one draw", VK_COMPARE_OP_LESS, 1, 0, 0, 0},
        {"two LESS draws", VK_COMPARE_OP_LESS, 2, 1, 0xFFFFFFFFu, 0},
        {"two GREATER draws", VK_COMPARE_OP_GREATER, 2, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t seen = Emits().size();
        enhance.Reset();
        Frame(1920, 1080);
        for (uint32_t i = 0; i < c.draws; ++i) {
            enhance.Build(Draw(Judged(c.op)));
        }
        ASSERT_EQ(Configure(), EC_SUCCESS);
        EXPECT_EQ(GpuFbdGetCzEnable(&fbd), c.czEnable);
        const std::vector<JobDecoder::FcpCommand> clears = Clears(seen);
        if (c.czEnable == 0) {
            EXPECT_EQ(GpuFbdGetCzWriteAddress(&fbd), 0u);
            EXPECT_TRUE(clears.empty());
            continue;
        }
        EXPECT_EQ(GpuFbdGetCzWriteRowStride(&fbd), 60u);
        EXPECT_EQ(GpuFbdGetCzWriteSurfaceStride(&fbd), 69120u);
        EXPECT_EQ(GpuFbdGetCzStoreZminAsMajor(&fbd), c.zMinAsMajor);
        // The CZ buffer's clear comes first (a DZ buffer's may follow).
        ASSERT_GE(clears.size(), 1u);
        EXPECT_EQ(clears[0].clearAddress, GpuFbdGetCzWriteAddress(&fbd));
        EXPECT_EQ(clears[0].clearAddress % 512, 0u);
        EXPECT_EQ(clears[0].clearValue, c.clearValue);
        EXPECT_EQ(clears[0].clearWords, 69120u / 4);  // BufSize 17,279
        // The callback leaves the next subpass a fresh count and word.
        EXPECT_EQ(enhance.GetBinInfo().drawCount, 0u);
        EXPECT_EQ(enhance.GetCoarseZ().GetCzMask(), Core::CzBit::UNTOUCHED);
    }
}

// With tile size 6 and a draw that used draw discard with the BCZ update
// on, the frame also gets a DZ buffer: row 15, surface 17,280, 276,480
// bytes of 0x7FFF7FFF.  Draws that only tested, or a frame without CZ,
// get none.
TEST_F(DrawEnhanceTest, DrawDiscardBufferOfAFrame)
{
    PreJudgedDrawInfo testOnly = Judged(VK_COMPARE_OP_LESS, false);
    const struct {
        const char* name;
        const PreJudgedDrawInfo judged;
        uint32_t draws;
        uint32_t dzEnable;
    } cases[] = {
        {"two writing LESS draws", Judged(VK_COMPARE_OP_LESS), 2, 1},
        {"draws without the BCZ update", testOnly, 2, 0},
        {"one draw: no CZ buffer", Judged(VK_COMPARE_OP_LESS), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t seen = Emits().size();
        enhance.Reset();
        Frame(1920, 1080, 6);
        for (uint32_t i = 0; i < c.draws; ++i) {
            enhance.Build(Draw(c.judged));
        }
        ASSERT_EQ(Configure(), EC_SUCCESS);
        EXPECT_EQ(Get<DescLayout::Fbd::DzEnable>(), c.dzEnable);
        const std::vector<JobDecoder::FcpCommand> clears = Clears(seen);
        const uint64_t dz = Get<DescLayout::Fbd::DzWriteAddress>();
        if (c.dzEnable == 0) {
            EXPECT_EQ(dz, 0u);
            continue;
        }
        EXPECT_EQ(Get<DescLayout::Fbd::DzWriteRowStride>(), 15u);
        EXPECT_EQ(Get<DescLayout::Fbd::DzWriteSurfaceStride>(), 17280u);
        ASSERT_EQ(clears.size(), 2u);  // CZ, then DZ
        EXPECT_EQ(clears[1].clearAddress, dz);
        EXPECT_EQ(clears[1].clearValue, 0x7FFF7FFFu);
        EXPECT_EQ(clears[1].clearWords, 276480u / 4);
    }
}

// Strides of the DZ buffer over tile sizes and sample counts.
TEST(DrawEnhanceDz, StridesFollowTileSizeAndSamples)
{
    const struct {
        uint32_t tile;
        GpuFbdMsaaMode msaa;
        uint32_t row;
        uint32_t surface;
    } cases[] = {
        {6, GPU_FBD_MSAA_1X, 15, 17280},   // 1920 x 1152 (1080 raised) over 64 x 64 tiles
        {7, GPU_FBD_MSAA_1X, 15, 17280},
        {0, GPU_FBD_MSAA_1X, 4, 4 * 256},  // 512 x 256
        {0, GPU_FBD_MSAA_4X, 8, 8 * 512},  // everything doubled
        {0, GPU_FBD_MSAA_2X, 4, 4 * 512},  // heights doubled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tile);
        GpuFbd fbd = {};
        DescLayout::Store<DescLayout::Fbd::Width>(&fbd, 1920U);
        DescLayout::Store<DescLayout::Fbd::Height>(&fbd, 1080U);
        GpuFbdSetEffectiveTileSize(&fbd, static_cast<GpuFbdEffectiveTileSize>(c.tile));
        GpuFbdSetMsaaMode(&fbd, c.msaa);
        uint32_t row = 0;
        uint32_t surface = 0;
        Core::CalcuDZBufferRowAndSurfaceStride(&fbd, row, surface);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(surface, c.surface);
    }
}

// Mend: without memory for the DZ buffer the frame does not keep DzEnable
// for a buffer it never got; the error still stops the callback.
TEST_F(DrawEnhanceTest, AFailedDzAllocationLeavesDrawDiscardOff)
{
    Frame(1920, 1080, 6);
    GpuFbdSetCzEnable(&fbd, GpuFbdCzEnable{1});
    GpuFbdSetCzWriteAddress(&fbd, 0x10000);
    Core::DrawDiscardInternal dz;
    dz.BuildPerDrawDz(true, true, true);
    EXPECT_EQ(dz.BuildAndSetDzBuffer(nullptr, pool, &fbd, Core::ConfigInfo{}), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Get<DescLayout::Fbd::DzEnable>(), 0u);
    EXPECT_EQ(Get<DescLayout::Fbd::DzWriteAddress>(), 0u);
    EXPECT_TRUE(Emits().empty());
}

// Single-bin rendering: one small non-instanced direct draw in a plain
// frame renders as one bin.
TEST_F(DrawEnhanceTest, OneSmallDrawRendersAsOneBin)
{
    const PreJudgedDrawInfo less = Judged(VK_COMPARE_OP_LESS);
    const struct {
        const char* name;
        uint32_t count;
        uint32_t instances;
        bool indirect;
        uint32_t layers;
        uint32_t oneBin;
    } cases[] = {
        {"6 vertices", 6, 1, false, 1, 1},
        {"5 vertices", 5, 1, false, 1, 0},
        {"two instances", 6, 2, false, 1, 0},
        {"indirect", 6, 1, true, 1, 0},
        {"two layers", 6, 1, false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enhance.Reset();
        Frame(256, 256);
        DescLayout::Store<DescLayout::Fbd::NumLayers>(&fbd, c.layers);
        enhance.Build(Draw(less, c.count, c.instances, c.indirect));
        ASSERT_EQ(Configure(), EC_SUCCESS);
        EXPECT_EQ(GpuFbdGetOneBinEnable(&fbd), c.oneBin);
        EXPECT_EQ(GpuFbdGetCzEnable(&fbd), 0u);
    }
}

// Partial clear: one rectangle over every attachment of the subpass, before
// blending, is kept and ends up in the pre-frame scissor, maxima exclusive.
TEST_F(DrawEnhanceTest, PartialClearRecordsOneRectangleOverEveryAttachment)
{
    Core::RenderTargetState depthOnly = {};
    depthOnly.colorAttachmentCount = 1;
    depthOnly.depthFormat = VK_FORMAT_D16_UNORM;
    const Core::Range2D rect = {10, 20, 99, 199};
    const struct {
        const char* name;
        uint32_t mask;
        uint32_t rects;
        bool blendFirst;
        bool recorded;
    } cases[] = {
        {"colour and depth", 0x101, 1, false, true},
        {"colour, depth and stencil of a depth-only format", 0x301, 1, false, false},
        {"colour only", 0x1, 1, false, false},
        {"two rectangles", 0x101, 2, false, false},
        {"after a blending pipeline", 0x101, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::PartialClearInternal partial;
        partial.FillInfoWithProgram(c.blendFirst, false);
        partial.BuildPartialClearInfo(depthOnly, c.mask, c.rects, rect);
        EXPECT_EQ(partial.GetPartialClearInfo().recorded, c.recorded);
    }
}

// A kept rectangle reaches the frame's pre-frame shader: the scissor of
// its first viewport, maxima made exclusive, and the scissor mode of its
// raster state, written into the descriptors in command memory.  Frames
// without a pre-frame shader, or whose shader takes texture coordinates,
// and passes that kept nothing are left alone; every frame descriptor
// leaves partial clear empty for the next pass.
TEST_F(DrawEnhanceTest, AKeptRectangleScissorsThePreFrameShader)
{
    const struct {
        const char* name;
        GpuFbdPreFrame preFrame;
        uint32_t texcoordMode;
        uint32_t rects;
        bool scissored;
    } cases[] = {
        {"one rectangle, pre-frame shader", GPU_FBD_PRE_FRAME_SHADER, 0, 1, true},
        {"texture-coordinate pre-frame", GPU_FBD_PRE_FRAME_SHADER, 1, 1, false},
        {"no pre-frame shader", GPU_FBD_PRE_FRAME_NONE, 0, 1, false},
        {"nothing kept", GPU_FBD_PRE_FRAME_SHADER, 0, 2, false},
    };
    Core::RenderTargetState state = {};
    state.colorAttachmentCount = 1;
    const Core::Range2D rect = {10, 20, 99, 199};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame's descriptors where the render pass leaves them: in
        // command memory, each named by the low half of its address.
        const auto place = [this](uint64_t bytes) {
            const uint64_t at = cmd.AllocSameVa(bytes, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
            EXPECT_NE(at, 0u);
            std::memset(reinterpret_cast<void*>(at), 0, bytes);
            return at;
        };
        auto* frame = reinterpret_cast<GpuFbd*>(place(sizeof(GpuFbd)));
        auto* dcd = reinterpret_cast<GpuDcd*>(place(sizeof(GpuDcd)));
        auto* dyd = reinterpret_cast<GpuDyd*>(place(sizeof(GpuDyd)));
        auto* pso = reinterpret_cast<GpuPso*>(place(sizeof(GpuPso)));
        ASSERT_TRUE(frame != nullptr && dcd != nullptr && dyd != nullptr && pso != nullptr);
        GpuFbdSetPreFrame(frame, c.preFrame);
        DescLayout::Store<DescLayout::Fbd::PreFrameTexcoordMode>(frame, c.texcoordMode);
        DescLayout::Store<DescLayout::Fbd::FrameShaderDcdPtr>(frame, static_cast<uint32_t>(reinterpret_cast<uint64_t>(dcd)));
        DescLayout::Store<DescLayout::Dcd::DydPtr>(dcd, static_cast<uint32_t>(reinterpret_cast<uint64_t>(dyd)));
        DescLayout::Store<DescLayout::Dcd::PsoPtr>(dcd, static_cast<uint32_t>(reinterpret_cast<uint64_t>(pso)));

        Core::PartialClearInternal partial;
        partial.BuildPartialClearInfo(state, 0x1, c.rects, rect);
        ASSERT_EQ(partial.CheckAndConfigFbd(frame), EC_SUCCESS);
        const GpuVpd* vpd = GpuDydGetVpd0(dyd);
        const auto scissor = std::make_tuple(vpd->scissor_min_x, vpd->scissor_min_y, vpd->scissor_max_x,
                                             vpd->scissor_max_y);
        const uint64_t mode = DescLayout::GetBits(GpuPsoGetRsd(pso), DescLayout::Rsd::SCISSOR_MODE_BIT, 1);
        if (c.scissored) {
            EXPECT_EQ(scissor, std::make_tuple(uint16_t{10}, uint16_t{20}, uint16_t{100}, uint16_t{200}));
            EXPECT_EQ(mode, 1u);
        } else {
            EXPECT_EQ(scissor, std::make_tuple(uint16_t{0}, uint16_t{0}, uint16_t{0}, uint16_t{0}));
            EXPECT_EQ(mode, 0u);
        }
        EXPECT_FALSE(partial.GetPartialClearInfo().recorded);
    }
}

// Bin sorting set-up from the render area's box and tile size.
TEST_F(DrawEnhanceTest, BinSortSizesTheBinsAndTakesScratch)
{
    const struct {
        const char* name;
        Core::Range2D box;
        uint32_t tile;
        bool sorted;
        uint32_t binsX;
        uint32_t binsY;
    } cases[] = {
        {"256 x 64 over 32 x 32", {0, 0, 256, 64}, 4, true, 8, 2},
        {"1024 x 1024 over 32 x 32: too many bins", {0, 0, 1024, 1024}, 4, false, 0, 0},
        {"not at the origin", {8, 0, 264, 64}, 4, false, 0, 0},
        {"too narrow", {0, 0, 224, 64}, 4, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::BinSizeInfo bins = {};
        EXPECT_EQ(Core::BinPrimitiveSortInternal::CheckByEndSubpass(cmd, 1, c.tile, c.box, bins), c.sorted);
        EXPECT_EQ(bins.binsX, c.binsX);
        EXPECT_EQ(bins.binsY, c.binsY);
        if (c.sorted) {
            EXPECT_EQ(bins.binsXEven, 8u);
            EXPECT_EQ(bins.binsYEven, 2u);
            EXPECT_NE(bins.scratch, 0u);
            EXPECT_EQ(bins.scratch % 64, 0u);
            // The scratch is 64 bytes for the one slice: the next job memory
            // follows right after it.
            EXPECT_EQ(cmd.AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA, nullptr), bins.scratch + 64);
        }
    }
    // Before the tiling job: a flush and the sort job, and the job's
    // sorting enable.
    GpuTjd tiler = {};
    uint64_t scratch = 0;
    Core::BinPrimitiveSortInternal sort;
    sort.CheckAndConfig(pool, cmd, &tiler, {1, 4, {0, 0, 256, 64}, true}, scratch);
    EXPECT_NE(scratch, 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tjd::BinSortingEnable>(&tiler), 1u);
    // The flush, the copy of the bins' address out of the tiling job, then
    // the sort job on channel 1 after all of them, writing the scratch.
    const std::vector<JobDecoder::EmitRecord> emits = Emits();
    ASSERT_EQ(emits.size(), 3u);
    EXPECT_EQ(JobDecoder::ReadHeader(emits[0].job).jobType, GPU_JDH_JOB_TYPE_CACHE_FLUSH);
    // Tiler cache invalidate and clean, L2 read-write invalidate and clean,
    // binning: the flag word 0x043C and nothing else.
    EXPECT_EQ(DescLayout::GetBits(reinterpret_cast<const void*>(emits[0].job), DescLayout::Cfd::Flags::offset,
                                  DescLayout::Cfd::Flags::width),
              0x043Cu);
    const std::vector<JobDecoder::DmaCommand> copies = JobDecoder::DmaCommands(emits[1].job);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].src, reinterpret_cast<uint64_t>(&tiler) + 40);
    const JobDecoder::FcpCommand sortJob = JobDecoder::ReadFcp(emits[2].job);
    EXPECT_EQ(sortJob.type, GPU_FCP_CMD_PROGRAM);
    EXPECT_EQ(sortJob.fcpType, GPU_FCP_TYPE_BIN_PRIMITIVE_SORT);
    EXPECT_EQ(JobDecoder::ReadHeader(emits[2].job).jobIndex, 13u);
    EXPECT_EQ(JobDecoder::ReadProgram(emits[2].job).outAddress, scratch);
    for (const JobDecoder::EmitRecord& e : emits) {
        EXPECT_EQ(e.channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_BINNING));
    }
    // Not requested: nothing.
    GpuTjd untouched = {};
    sort.CheckAndConfig(pool, cmd, &untouched, {1, 4, {0, 0, 256, 64}, false}, scratch);
    EXPECT_EQ(scratch, 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tjd::BinSortingEnable>(&untouched), 0u);
}

// Load/store analysis: what pipelines and clears of the pass may write.
TEST(DrawEnhanceLdSt, WriteBackMaskOfAPass)
{
    Core::GraphicsPipelineCreateInfo create;
    Core::PipelineDepthStencilStateCreateInfo ds = {};
    ds.depthTestEnable = VK_TRUE;
    ds.depthCompareOp = VK_COMPARE_OP_LESS;
    Core::PipelineColorBlendAttachmentState blend[2] = {};
    blend[0].colorWriteMask = 0xF;
    Core::PipelineColorBlendStateCreateInfo cb = {};
    cb.attachmentCount = 2;
    cb.attachments = blend;
    create.pDepthStencilState = &ds;
    create.pColorBlendState = &cb;
    Core::SubpassInfo subpass;
    subpass.colorAttachmentCount = 2;
    subpass.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    subpass.colorFormats[1] = VK_FORMAT_R8G8B8A8_UNORM;
    Core::LdStOpInfo info;
    Core::LdStOpInternal::ComputeLdStOpInfo(create, subpass, info);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.writeBackMask, 0xFFFFFFFFu & ~0x302u);
    EXPECT_EQ(info.depthStencilReadBack, 1u);

    // Depth and stencil whose state is dynamic are not analysed (their bits
    // stay); the colour analysis still holds.  The stencil write mask and
    // depth bounds count although coarse Z ignores them; a dynamic
    // viewport does not.
    const struct {
        VkDynamicState state;
        uint32_t mask;
    } dynamicCases[] = {
        {VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, 0xFFFFFFFFu & ~0x2u},
        {VK_DYNAMIC_STATE_DEPTH_BOUNDS, 0xFFFFFFFFu & ~0x2u},
        {VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, 0xFFFFFFFFu & ~0x2u},
        {VK_DYNAMIC_STATE_VIEWPORT, 0xFFFFFFFFu & ~0x302u},
    };
    for (const auto& c : dynamicCases) {
        SCOPED_TRACE(c.state);
        Core::GraphicsPipelineCreateInfo withDynamic = create;
        const Core::PipelineDynamicStateCreateInfo dynamic = {1, &c.state};
        withDynamic.pDynamicState = &dynamic;
        Core::LdStOpInfo judged;
        Core::LdStOpInternal::ComputeLdStOpInfo(withDynamic, subpass, judged);
        EXPECT_EQ(judged.valid, 1u);
        EXPECT_EQ(judged.writeBackMask, c.mask);
        EXPECT_EQ(judged.depthStencilReadBack, 1u);
    }

    Core::LdStOpInternal pass;
    EXPECT_EQ(pass.GetWriteBackMask(), 0xFFFFFFFFu);
    EXPECT_TRUE(pass.GetDepthStencilReadBackEnable());
    pass.Update(info);
    EXPECT_EQ(pass.GetWriteBackMask() & 0x3FF, 0xFDu);
    // A depth clear writes depth and stencil whatever the pipelines do.
    Core::AttachmentClear clear = {};
    clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    pass.SetLdStOpInfoForClearAttachment(1, &clear);
    EXPECT_EQ(pass.GetWriteBackMask() & 0x3FF, 0x3FDu);
}

namespace {

// A subpass as the detector asks about it: `colours` colour attachments,
// each with a resolve, and a depth-stencil attachment with its resolve,
// numbered in that order.
struct SubpassAttachments {
    uint32_t colours;
    uint32_t GetNumColorAttachmentsInSubpass(uint32_t) const { return colours; }
    uint32_t GetColorAttachmentInSubpass(uint32_t i, uint32_t) const { return 2 * i; }
    uint32_t GetResolveAttachmentInSubpass(uint32_t i, uint32_t) const { return 2 * i + 1; }
    uint32_t GetDepthStencilAttachmentInSubpass(uint32_t) const { return 2 * colours; }
    uint32_t GetDepthStencilResolveAttachmentInSubpass(uint32_t) const { return 2 * colours + 1; }
};

}  // namespace

// Mend: eight colour attachments with resolves and a depth-stencil
// attachment with its resolve are 18 entries for a table of 17: recording
// stops at the last slot and the full table matches nothing, so a sampled
// texture of that subpass is never reported.
TEST(DrawEnhanceFeedbackLoop, TheAttachmentTableStopsAtItsLastSlot)
{
    const Core::HostMemAllocator host;
    const struct {
        const char* name;
        uint32_t colours;
        uint32_t entries;
    } cases[] = {
        {"one colour attachment", 1, 4},
        {"seven colour attachments", 7, 16},
        {"eight colour attachments", 8, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::FeedbackLoopDetectorInternal detector(true, host);
        Core::ImageViewVector views(host);
        for (uint32_t i = 0; i < 2 * c.colours + 2; ++i) {
            ASSERT_TRUE(views.PushBack(nullptr));
        }
        detector.PrepareInternal(SubpassAttachments{c.colours}, 0, views);
        EXPECT_EQ(detector.GetAttachmentCount(), c.entries);
    }
}

// The sets of a program are scanned by the first draw after they were
// bound or the program changed; a record of a set past the sixth stops
// that walk and is skipped by later ones.  Without attribute 1 nothing is
// tracked at all.
TEST(DrawEnhanceFeedbackLoop, EachBoundSetIsScannedOnceAfterItsBind)
{
    const Core::HostMemAllocator host;
    const Core::TextureUsageInfo usage[] = {{0, 2, -1, 0, 0}, {6, 0, -1, 0, 0}, {1, 0, -1, 0, 0}};
    Core::FeedbackLoopDetectorInternal detector(true, host);
    detector.SetTextureUsage(usage, usage + 1);
    EXPECT_EQ(detector.GetPendingSets(), 0xFFFFFFFFu);
    detector.AddTextures();
    EXPECT_EQ(detector.GetPendingSets(), 0xFFFFFFFEu);
    detector.UpdateBoundDescSet(0, nullptr);
    EXPECT_EQ(detector.GetPendingSets(), 0xFFFFFFFFu);
    detector.UpdateBoundDescSet(6, nullptr);  // no such set slot
    // Set 6 stops the walk before set 1 is looked at; the next walk skips
    // set 6 and scans set 1.
    detector.SetTextureUsage(usage, usage + 3);
    detector.AddTextures();
    EXPECT_EQ(detector.GetPendingSets(), 0xFFFFFFFFu & ~0x41u);
    detector.AddTextures();
    EXPECT_EQ(detector.GetPendingSets(), 0xFFFFFFFFu & ~0x43u);

    Core::FeedbackLoopDetectorInternal off(false, host);
    off.SetTextureUsage(usage, usage + 3);
    off.AddTextures();
    EXPECT_EQ(off.GetPendingSets(), 0xFFFFFFFFu);
    Core::ImageViewVector views(host);
    ASSERT_TRUE(views.PushBack(nullptr));
    off.PrepareInternal(SubpassAttachments{1}, 0, views);
    EXPECT_EQ(off.GetAttachmentCount(), 0u);
}
