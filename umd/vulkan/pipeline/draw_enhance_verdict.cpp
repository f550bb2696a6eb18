/*
 * Turns a graphics pipeline's create info into flag and reason words for coarse-Z, and into a
 * summary of its attachment loads and stores. The static check hands over to the dynamic one when
 * IsCoarseZDynamicState says so; both gather rules in a Verdict and copy it into the draw info.
 * The blend, partial colour write, tile load, judgeRcz and zsOpMode fields must be filled
 * beforehand, because the rules read them. ComputeLdStOpInfo works apart from this and shares no
 * result with it.
 */
#include "umd/vulkan/pipeline/draw_enhance_verdict.h"

#include <vulkan/vulkan_core.h>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/pipeline/coarse_z_judge.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/pipeline/raster_state.h"

namespace Core {

namespace {

// Start value of the flags when the coarse-Z switch is on. It covers the low bits the rules set
// (0x77 at most) but neither 0x800 nor 0x20000, so those two are still judged.
constexpr uint32_t CZ_DISABLED = 0x80FF;
constexpr uint32_t ZS_MODE_LATE = 2;
constexpr uint32_t ZS_MODE_EARLY_TEST_LATE_UPDATE = 3;

// Collects the state bits and the rule record of one verdict.
struct Verdict {
    uint32_t flags;
    // One bit per rule, up to bit 62, hence 64 bits. Rules share flag bits, so only this field
    // tells which of them held.
    uint64_t reasons;
    // Bits are only added, so a later rule cannot lift an earlier ban.
    void Apply(bool holds, uint32_t bits, uint64_t reason)
    {
        if (holds) {
            flags |= bits;
            reasons |= reason;
        }
    }
};

bool Dynamic(uint32_t mask, VkDynamicState state) { return DynamicState::IsStateDynamic(mask, state); }

uint32_t TopologyOf(const GraphicsPipelineCreateInfo& create)
{
    // Point list is not a line topology, so a missing input assembly state does not block draw
    // discard. The depth bias rules test the pointer themselves, so that this default is not taken
    // for real points.
    return create.pInputAssemblyState != nullptr ? static_cast<uint32_t>(create.pInputAssemblyState->topology)
                                                 : static_cast<uint32_t>(VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
}

bool DrawDiscardEligible(uint32_t topology, uint32_t op, bool stencil)
{
    return DrawDiscardTopologyEligible(topology) && op != VK_COMPARE_OP_NEVER && op != VK_COMPARE_OP_NOT_EQUAL &&
           op != VK_COMPARE_OP_ALWAYS && !stencil;
}

// Test off (0x2) unless every face that draws keeps its stencil on fail and
// depth fail; update off (0x1) unless every face that draws always passes.
uint32_t StencilVerdict(const PipelineDepthStencilStateCreateInfo& ds, uint32_t cullMode)
{
    if (ds.stencilTestEnable == VK_FALSE) {
        return 0;
    }
    // A culled face counts as meeting both tests, whatever its ops. With back culling, front ops
    // KEEP and front compare LESS, only the pass test fails and the result is 0x1; with both faces
    // culled it is 0.
    const bool frontCulled = (cullMode & VK_CULL_MODE_FRONT_BIT) != 0;
    const bool backCulled = (cullMode & VK_CULL_MODE_BACK_BIT) != 0;
    const auto keeps = [](const PipelineStencilOpState& s) {
        return s.failOp == VK_STENCIL_OP_KEEP && s.depthFailOp == VK_STENCIL_OP_KEEP;
    };
    const auto passes = [](const PipelineStencilOpState& s) { return s.compareOp == VK_COMPARE_OP_ALWAYS; };
    uint32_t s = 0;
    if (!((frontCulled || keeps(ds.front)) && (backCulled || keeps(ds.back)))) {
        s |= 0x2;
    }
    if (!((frontCulled || passes(ds.front)) && (backCulled || passes(ds.back)))) {
        s |= 0x1;
    }
    return s;
}

// The pass op of either face counts here, culled or not, unlike in StencilVerdict. The switch can
// stand in for judgeRcz but not for the other conditions.
bool RczVerdict(const PipelineDepthStencilStateCreateInfo& ds, const PreJudgedDrawInfo& judged)
{
    const bool judge = judged.judgeRcz != 0 || Rirar::MdcIsSwitchOn(Rirar::kSwitchForceJudgeRcz);
    return judge && ds.stencilTestEnable != VK_FALSE && judged.zsOpMode == ZS_MODE_EARLY_TEST_LATE_UPDATE &&
           (ds.front.passOp != VK_STENCIL_OP_KEEP || ds.back.passOp != VK_STENCIL_OP_KEEP);
}

void FillViewport(const GraphicsPipelineCreateInfo& create, uint32_t mask, PreJudgedDrawInfo& judged)
{
    judged.viewportDynamic = Dynamic(mask, VK_DYNAMIC_STATE_VIEWPORT) ? 1 : 0;
    const PipelineViewportStateCreateInfo* vp = create.pViewportState;
    // Flat means that every depth lands on one value: a range of 0.5 to 0.5 is flat, 0 to 1 is
    // not. A dynamic viewport is reported as not flat, because its range is unknown here.
    judged.staticViewportFlat = judged.viewportDynamic == 0 && vp != nullptr && vp->viewportCount != 0 &&
                                        vp->pViewports != nullptr &&
                                        vp->pViewports[0].minDepth == vp->pViewports[0].maxDepth
                                    ? 1
                                    : 0;
}

}  // namespace

void CheckCzConstraintPipeline(const GraphicsPipelineCreateInfo& create,
                               const PipelineRasterizationStateCreateInfo* raster, PreJudgedDrawInfo& judged)
{
    // The switch seeds the flags without a reason bit, so 0x80FF with empty reasons points to the
    // switch and not to a rule.
    Verdict v = {Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableCoarseZ) ? CZ_DISABLED : 0, 0};
    const auto done = [&judged, &v]() {
        judged.czFlags = v.flags;
        judged.czReasons = v.reasons;
    };
    if (raster == nullptr) {
        v.Apply(true, 0x7, 0x1);
        return done();
    }
    const uint32_t mask = DynamicState::GetDynamicStateMask(create.pDynamicState);
    if (DynamicState::IsCoarseZDynamicState(mask)) {
        // The seed travels along, and the callee stores czFlags and czReasons itself. Calling done
        // here would overwrite its result with the still empty v.
        CheckCzConstraint4DynPipeline(create, *raster, v.flags, judged);
        return;
    }
    const PipelineDepthStencilStateCreateInfo* ds = create.pDepthStencilState;
    // Leaves before the depth and stencil fields are recorded, so on this path they keep what the
    // caller put there.
    if (ds == nullptr || raster->rasterizerDiscardEnable != 0) {
        v.Apply(true, 0x7, 0x2);
        return done();
    }
    const uint32_t op = ds->depthCompareOp;
    const bool write = ds->depthWriteEnable != VK_FALSE;
    judged.depthTestActive = ds->depthTestEnable != VK_FALSE && create.subpass.hasDepth ? 1 : 0;
    judged.writeDepth = write ? 1 : 0;
    judged.depthCompareOp = op;
    judged.compareDirection = CompareOpDirectOf(op);
    judged.stencilTestEnable = ds->stencilTestEnable != VK_FALSE ? 1 : 0;
    judged.depthClipEnable = DepthClippingOf(*raster) ? 1 : 0;
    judged.depthBoundsTestEnable = ds->depthBoundsTestEnable != VK_FALSE ? 1 : 0;
    FillViewport(create, mask, judged);
    const uint32_t topology = TopologyOf(create);
    judged.drawDiscardEligible = DrawDiscardEligible(topology, op, judged.stencilTestEnable != 0) ? 1 : 0;
    if (judged.drawDiscardEligible != 0) {
        // Set directly and not through Apply, since this bit permits something and has no reason
        // to record.
        v.flags |= 0x800;
    }
    if (judged.depthTestActive == 0) {
        v.Apply(true, 0x7, 0x4);
        return done();
    }
    // Points with depth bias get the wider mask 0x77 and end the check, so the rules below leave
    // no reason bits for them.
    if (create.pInputAssemblyState != nullptr && raster->depthBiasEnable != 0 &&
        topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST) {
        v.Apply(true, 0x77, 0x8);
        return done();
    }
    // From here the rules add up. With compare ALWAYS, writes on, the switch off and no other rule
    // holding, the flags become 0x20001 and the reasons 0x40020.
    v.Apply(op == VK_COMPARE_OP_NOT_EQUAL, 0x7, 0x10);
    v.Apply(op == VK_COMPARE_OP_ALWAYS, 0x1, 0x20);
    v.Apply(write && (op == VK_COMPARE_OP_ALWAYS || op == VK_COMPARE_OP_NOT_EQUAL), 0x20000, 0x40000);
    v.Apply(op == VK_COMPARE_OP_NEVER || op == VK_COMPARE_OP_EQUAL, 0x1, 0x40);
    v.Apply(!write, 0x1, 0x80);
    v.Apply(judged.depthBoundsTestEnable != 0 && write, 0x11, 0x100);
    v.Apply(judged.blendEnabled != 0 && write, 0x11, 0x200);
    const uint32_t stencil = StencilVerdict(*ds, raster->cullMode);
    v.Apply(stencil != 0, stencil, 0x400);
    v.Apply(RczVerdict(*ds, judged), 0x4, 0x800);
    v.Apply(judged.depthClipEnable != 0 && judged.staticViewportFlat != 0, 0x7, 0x1000);
    v.Apply(judged.zsOpMode == ZS_MODE_LATE, 0x7, 0x2000);
    v.Apply(judged.zsOpMode == ZS_MODE_EARLY_TEST_LATE_UPDATE, 0x1, 0x4000);
    v.Apply(judged.partialColorWrite != 0, 0x1, 0x8000);
    // Reads judgeRcz itself, so the force switch that RczVerdict honours has no effect here. The
    // ULL suffix is needed because shifting a 32-bit int by 55 is undefined.
    v.Apply(judged.judgeRcz != 0 && judged.partialColorWrite != 0 && write, 0x11, 1ULL << 55);
    v.Apply(judged.fsLoadsTileData != 0 && write, 0x11, 1ULL << 62);
    done();
}

// Skips a rule when the mask shows a state it depends on as dynamic, and then leaves the matching
// draw info fields untouched. A pipeline with an empty mask also arrives here when the dynamic
// state optimization is switched off.
void CheckCzConstraint4DynPipeline(const GraphicsPipelineCreateInfo& create,
                                   const PipelineRasterizationStateCreateInfo& raster, uint32_t flags,
                                   PreJudgedDrawInfo& judged)
{
    Verdict v = {flags, 0};
    const auto done = [&judged, &v]() {
        judged.czFlags = v.flags;
        judged.czReasons = v.reasons;
    };
    const uint32_t mask = DynamicState::GetDynamicStateMask(create.pDynamicState);
    const PipelineDepthStencilStateCreateInfo* ds = create.pDepthStencilState;
    // A dynamic discard enable replaces the pipeline's value, so the fixed one may end the check
    // only when it is not dynamic.
    if (ds == nullptr ||
        (raster.rasterizerDiscardEnable != 0 && !Dynamic(mask, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE))) {
        v.Apply(true, 0x7, 0x2);
        return done();
    }
    judged.depthClipEnable = DepthClippingOf(raster) ? 1 : 0;
    FillViewport(create, mask, judged);
    // Comes before the depth test check, so a flat, clipped viewport with the test fixed off
    // records both 0x1000 and 0x4, where the static path records only 0x4.
    v.Apply(judged.staticViewportFlat != 0 && judged.depthClipEnable != 0, 0x7, 0x1000);
    const bool writeDynamic = Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE);
    // Also false when the write enable is dynamic, which keeps the rules that need a write silent.
    const bool write = !writeDynamic && ds->depthWriteEnable != VK_FALSE;
    if (!Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE)) {
        judged.depthBoundsTestEnable = ds->depthBoundsTestEnable != VK_FALSE ? 1 : 0;
        v.Apply(judged.depthBoundsTestEnable != 0 && write, 0x11, 0x100);
    }
    if (!Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE)) {
        judged.depthTestActive = ds->depthTestEnable != VK_FALSE && create.subpass.hasDepth ? 1 : 0;
        if (judged.depthTestActive == 0) {
            v.Apply(true, 0x7, 0x4);
            return done();
        }
    }
    const bool topologyDynamic = Dynamic(mask, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY);
    const uint32_t topology = TopologyOf(create);
    // Bias enable and topology must both be fixed, because a draw could otherwise replace the very
    // values that this ban rests on.
    if (raster.depthBiasEnable != 0 && !Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE) && !topologyDynamic &&
        create.pInputAssemblyState != nullptr && topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST) {
        v.Apply(true, 0x77, 0x8);
        return done();
    }
    // Without this guard a dynamic write enable would look like disabled writes and record 0x80.
    if (!writeDynamic) {
        judged.writeDepth = write ? 1 : 0;
        v.Apply(!write, 0x1, 0x80);
        v.Apply(judged.blendEnabled != 0 && write, 0x11, 0x200);
        v.Apply(judged.judgeRcz != 0 && judged.partialColorWrite != 0 && write, 0x11, 1ULL << 55);
    }
    const bool compareDynamic = Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP);
    const uint32_t op = ds->depthCompareOp;
    if (!compareDynamic) {
        judged.depthCompareOp = op;
        judged.compareDirection = CompareOpDirectOf(op);
        v.Apply(op == VK_COMPARE_OP_NOT_EQUAL, 0x7, 0x10);
        v.Apply(op == VK_COMPARE_OP_ALWAYS, 0x1, 0x20);
        v.Apply(op == VK_COMPARE_OP_NEVER || op == VK_COMPARE_OP_EQUAL, 0x1, 0x40);
        v.Apply(write && (op == VK_COMPARE_OP_ALWAYS || op == VK_COMPARE_OP_NOT_EQUAL), 0x20000, 0x40000);
    }
    if (!Dynamic(mask, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE)) {
        judged.stencilTestEnable = ds->stencilTestEnable != VK_FALSE ? 1 : 0;
        // Draw discard needs topology, compare op and stencil enable fixed together; if one is
        // dynamic, 0x800 stays clear.
        if (!compareDynamic && !topologyDynamic) {
            judged.drawDiscardEligible = DrawDiscardEligible(topology, op, judged.stencilTestEnable != 0) ? 1 : 0;
            if (judged.drawDiscardEligible != 0) {
                v.flags |= 0x800;
            }
        }
        // The dynamic stencil op state replaces the compare op along with the fail, pass and depth
        // fail ops, and the cull mode decides which faces count, so StencilVerdict needs both
        // fixed.
        if (!Dynamic(mask, VK_DYNAMIC_STATE_CULL_MODE) && !Dynamic(mask, VK_DYNAMIC_STATE_STENCIL_OP)) {
            const uint32_t stencil = StencilVerdict(*ds, raster.cullMode);
            v.Apply(stencil != 0, stencil, 0x400);
        }
    }
    // These rules rest on zsOpMode, which a draw can invalidate by changing one of the states
    // behind it. They still run when, say, only the depth bias enable is dynamic.
    if (!DynamicState::IsZsModeDynamicState(mask)) {
        v.Apply(RczVerdict(*ds, judged), 0x4, 0x800);
        v.Apply(judged.zsOpMode == ZS_MODE_LATE, 0x7, 0x2000);
        v.Apply(judged.zsOpMode == ZS_MODE_EARLY_TEST_LATE_UPDATE, 0x1, 0x4000);
    }
    v.Apply(judged.partialColorWrite != 0, 0x1, 0x8000);
    v.Apply(judged.fsLoadsTileData != 0 && !writeDynamic && write, 0x11, 1ULL << 62);
    done();
}

void ComputeLdStOpInfo(const GraphicsPipelineCreateInfo& create, const SubpassInfo& subpass, LdStOpInfo& out)
{
    out = LdStOpInfo{};
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableLdStOp)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "LdStOp optimization is disabled");
        return;
    }
    const DynamicState::Mask dynamic = DynamicState::GetDynamicStateMask(create.pDynamicState);
    const auto isDynamic = [dynamic](VkDynamicState s) { return DynamicState::IsStateDynamic(dynamic, s); };
    const bool ldStDynamic = DynamicState::IsLdstOpDynamicState(dynamic);
    const PipelineDepthStencilStateCreateInfo* ds = create.pDepthStencilState;
    if (ds != nullptr && !ldStDynamic) {
        out.valid = 1;
        const bool depthTested = ds->depthTestEnable != VK_FALSE || ds->depthBoundsTestEnable != VK_FALSE;
        const bool depthWrite =
            depthTested && ds->depthCompareOp != VK_COMPARE_OP_NEVER && ds->depthWriteEnable != VK_FALSE;
        const bool stencil = ds->stencilTestEnable != VK_FALSE;
        const PipelineStencilOpState& f = ds->front;
        const PipelineStencilOpState& b = ds->back;
        // The faces are pooled, so the compare op of one and the write mask of the other can
        // report a write that neither makes. A real write is not missed: it needs a non-zero mask
        // and either a compare other than NEVER or a fail op other than KEEP.
        const bool stencilWrite = stencil &&
                                  (f.compareOp != VK_COMPARE_OP_NEVER || b.compareOp != VK_COMPARE_OP_NEVER ||
                                   f.failOp != VK_STENCIL_OP_KEEP || b.failOp != VK_STENCIL_OP_KEEP) &&
                                  (f.writeMask != 0 || b.writeMask != 0);
        const bool depthRead =
            depthTested && !(ds->depthCompareOp == VK_COMPARE_OP_NEVER ||
                             (ds->depthCompareOp == VK_COMPARE_OP_ALWAYS && ds->depthWriteEnable == VK_FALSE));
        const auto reads = [](uint32_t op) { return op != VK_COMPARE_OP_NEVER && op != VK_COMPARE_OP_ALWAYS; };
        const bool stencilRead = stencil && (reads(f.compareOp) || reads(b.compareOp) || f.writeMask != 0 ||
                                             b.writeMask != 0);
        // Depth and stencil give up the 0x300 bits together, only when neither is written. Compare
        // LESS with depth writes and stencil off clears them, yet depthStencilReadBack becomes 1.
        if (!depthWrite && !stencilWrite) {
            out.writeBackMask &= ~(0x300U);
        }
        out.depthStencilReadBack = depthRead || stencilRead ? 1 : 0;
    }
    const PipelineColorBlendStateCreateInfo* blend = create.pColorBlendState;
    if (blend == nullptr || blend->attachments == nullptr || isDynamic(VK_DYNAMIC_STATE_BLEND_CONSTANTS)) {
        return;
    }
    // The smaller count keeps the loop within what both the subpass and the blend state describe.
    const uint32_t count = subpass.colorAttachmentCount < blend->attachmentCount ? subpass.colorAttachmentCount
                                                                                 : blend->attachmentCount;
    for (uint32_t i = 0; i < count && i < MAX_COLOR_ATTACHMENTS; ++i) {
        if (subpass.colorFormats[i] != 0 && blend->attachments[i].colorWriteMask == 0) {
            // Slot 1 clears 0x2, for example. Setting valid here can happen with the depth part
            // skipped, so valid alone does not show that depth was analysed.
            out.writeBackMask &= ~(1U << i);
            out.valid = 1;
        }
    }
}

}  // namespace Core
