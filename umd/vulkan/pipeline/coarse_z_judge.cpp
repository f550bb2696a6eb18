/*
 * Turns the depth, stencil, depth-bias and discard values of a dynamic-state record into a word of
 * coarse-Z restrictions and a parallel word of reasons. CheckCzConstraintPipelineForDynamicState
 * ORs bit patterns into two locals, rule after rule, and stores both in the PreJudgedDrawInfo on
 * each exit. That record is input as well as output: blendEnabled, partialColorWrite,
 * fsLoadsTileData, judgeRcz and zsOpMode are read from it and must be current before the call.
 */
#include "umd/vulkan/pipeline/coarse_z_judge.h"

#include <vulkan/vulkan_core.h>

#include "umd/utils/config/mdc_switches.h"
#include "umd/vulkan/pipeline/draw_enhance_verdict.h"
#include "umd/vulkan/pipeline/raster_state.h"

namespace Core {

namespace {

// Bits of the coarse-Z state word a verdict forces.
constexpr uint32_t CZ_UPDATE_OFF = 0x1;
constexpr uint32_t CZ_ALL_OFF = 0x7;
constexpr uint32_t CZ_RCZ_OFF = 0x4;
constexpr uint32_t CZ_BCZ_TEST_OFF = 0x2;
constexpr uint32_t CZ_UPDATE_AND_BCZ_UPDATE_OFF = 0x11;
constexpr uint32_t CZ_POINT_BIAS_OFF = 0x77;
constexpr uint32_t CZ_WRITE_ANY_DEPTH = 0x20000;
constexpr uint32_t CZ_DRAW_DISCARD = 0x800;
// Covers the whole low byte, so with the switch on the rules below can add just 0x800 and 0x20000.
constexpr uint32_t CZ_DISABLED = 0x80FF;

// The rule record.
constexpr uint64_t REASON_DISCARD = 0x2;
constexpr uint64_t REASON_NO_DEPTH_TEST = 0x4;
constexpr uint64_t REASON_POINT_DEPTH_BIAS = 0x8;
constexpr uint64_t REASON_NOT_EQUAL = 0x10;
constexpr uint64_t REASON_ALWAYS = 0x20;
constexpr uint64_t REASON_NEVER_OR_EQUAL = 0x40;
constexpr uint64_t REASON_NO_DEPTH_WRITE = 0x80;
constexpr uint64_t REASON_BOUNDS_WRITE = 0x100;
constexpr uint64_t REASON_BLEND_WRITE = 0x200;
constexpr uint64_t REASON_STENCIL = 0x400;
constexpr uint64_t REASON_RCZ = 0x800;
constexpr uint64_t REASON_ZS_LATE = 0x2000;
constexpr uint64_t REASON_ZS_EARLY_TEST_LATE_UPDATE = 0x4000;
constexpr uint64_t REASON_WRITE_ANY_DEPTH = 0x40000;
constexpr uint64_t REASON_PARTIAL_COLOUR_WRITE = 1ULL << 55;
constexpr uint64_t REASON_TILE_LOAD_WRITE = 1ULL << 62;

// Must match ZS_OP_LATE and ZS_OP_EARLY_TEST_LATE_UPDATE in depth_stencil_state.h, because
// TranslateZsOperationMode stores those numbers in the zsOpMode compared here.
constexpr uint32_t ZS_MODE_LATE = 2;
constexpr uint32_t ZS_MODE_EARLY_TEST_LATE_UPDATE = 3;
constexpr uint32_t TOPOLOGY_POINTS = 0;

// Test off (0x2) unless every face that draws keeps its stencil on fail and
// depth fail; update off (0x1) unless every face that draws always passes.
uint32_t StencilVerdict(const Dynstate& d)
{
    if (!d.stencilTestEnable) {
        return 0;
    }
    // A culled face counts as satisfied in both checks below, so with both faces culled the result
    // is 0 whatever the ops are.
    const bool frontCulled = (d.cullMode & VK_CULL_MODE_FRONT_BIT) != 0;
    const bool backCulled = (d.cullMode & VK_CULL_MODE_BACK_BIT) != 0;
    const auto keeps = [](const DynstateStencilOps& ops) {
        return ops.failOp == VK_STENCIL_OP_KEEP && ops.depthFailOp == VK_STENCIL_OP_KEEP;
    };
    const auto passes = [](const DynstateStencilOps& ops) { return ops.compareOp == VK_COMPARE_OP_ALWAYS; };
    uint32_t s = 0;
    // With the front culled and a back face of failOp REPLACE and compareOp ALWAYS, keeps fails
    // and passes holds, giving 0x2. passOp plays no part here; the caller's RCZ rule looks at it.
    if (!((frontCulled || keeps(d.front)) && (backCulled || keeps(d.back)))) {
        s |= CZ_BCZ_TEST_OFF;
    }
    if (!((frontCulled || passes(d.front)) && (backCulled || passes(d.back)))) {
        s |= CZ_UPDATE_OFF;
    }
    return s;
}

}  // namespace

// NEUTRAL means a known op without a direction; NONE is left for numbers outside the eight Vulkan
// compare ops.
CompareOpDirect CompareOpDirectOf(uint32_t compareOp)
{
    switch (compareOp) {
        case VK_COMPARE_OP_LESS:
        case VK_COMPARE_OP_LESS_OR_EQUAL:
            return COMPARE_DIRECT_LESS;
        case VK_COMPARE_OP_GREATER:
        case VK_COMPARE_OP_GREATER_OR_EQUAL:
            return COMPARE_DIRECT_GREATER;
        case VK_COMPARE_OP_NEVER:
        case VK_COMPARE_OP_EQUAL:
        case VK_COMPARE_OP_NOT_EQUAL:
        case VK_COMPARE_OP_ALWAYS:
            return COMPARE_DIRECT_NEUTRAL;
        default:
            return COMPARE_DIRECT_NONE;
    }
}

// Rules accumulate and none clears a bit. With compare op ALWAYS, depth writes on and no other
// rule holding, flags become 0x1 | 0x20000 = 0x20001 and reasons 0x20 | 0x40000 = 0x40020.
void CheckCzConstraintPipelineForDynamicState(const Dynstate& d, PreJudgedDrawInfo& judged)
{
    // The switch seeds the flags without raising a reason bit.
    uint32_t flags = Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableCoarseZ) ? CZ_DISABLED : 0;
    uint64_t reasons = 0;
    // Reasons are kept beside the flags because different rules force the same bits: 0x1 alone may
    // come from ALWAYS, from EQUAL or from a disabled depth write.
    const auto apply = [&flags, &reasons](bool holds, uint32_t bits, uint64_t reason) {
        if (holds) {
            flags |= bits;
            reasons |= reason;
        }
    };
    const auto done = [&judged, &flags, &reasons]() {
        judged.czFlags = flags;
        judged.czReasons = reasons;
    };
    // This exit precedes the copies below, so under rasterizer discard the record keeps its
    // earlier depth, compare and stencil values and only czFlags and czReasons are replaced.
    if (d.rasterizerDiscardEnable) {
        apply(true, CZ_ALL_OFF, REASON_DISCARD);
        return done();
    }
    const uint32_t op = d.depthCompareOp;
    judged.depthTestActive = d.depthTestEnable ? 1 : 0;
    judged.writeDepth = d.depthWriteEnable ? 1 : 0;
    judged.depthCompareOp = op;
    judged.compareDirection = CompareOpDirectOf(op);
    judged.stencilTestEnable = d.stencilTestEnable ? 1 : 0;
    judged.depthBoundsTestEnable = d.depthBoundsTestEnable ? 1 : 0;
    const bool discardEligible = DrawDiscardTopologyEligible(d.topology) &&
                                 op != VK_COMPARE_OP_NEVER && op != VK_COMPARE_OP_NOT_EQUAL &&
                                 op != VK_COMPARE_OP_ALWAYS && !d.stencilTestEnable;
    judged.drawDiscardEligible = discardEligible ? 1 : 0;
    // Has no reason bit; drawDiscardEligible carries the same answer. It is set before the next
    // two exits, so it survives them.
    if (discardEligible) {
        flags |= CZ_DRAW_DISCARD;
    }
    if (!d.depthTestEnable) {
        apply(true, CZ_ALL_OFF, REASON_NO_DEPTH_TEST);
        return done();
    }
    if (d.depthBiasEnable && d.topology == TOPOLOGY_POINTS) {
        apply(true, CZ_POINT_BIAS_OFF, REASON_POINT_DEPTH_BIAS);
        return done();
    }
    const bool write = d.depthWriteEnable;
    apply(op == VK_COMPARE_OP_NOT_EQUAL, CZ_ALL_OFF, REASON_NOT_EQUAL);
    apply(op == VK_COMPARE_OP_ALWAYS, CZ_UPDATE_OFF, REASON_ALWAYS);
    apply(write && (op == VK_COMPARE_OP_ALWAYS || op == VK_COMPARE_OP_NOT_EQUAL), CZ_WRITE_ANY_DEPTH,
          REASON_WRITE_ANY_DEPTH);
    apply(op == VK_COMPARE_OP_NEVER || op == VK_COMPARE_OP_EQUAL, CZ_UPDATE_OFF, REASON_NEVER_OR_EQUAL);
    apply(!write, CZ_UPDATE_OFF, REASON_NO_DEPTH_WRITE);
    apply(d.depthBoundsTestEnable && write, CZ_UPDATE_AND_BCZ_UPDATE_OFF, REASON_BOUNDS_WRITE);
    // Blending with depth writes and op LESS adds 0x11 and reason 0x200; without depth writes this
    // rule stays silent and the no-write rule gives 0x1.
    apply(judged.blendEnabled != 0 && write, CZ_UPDATE_AND_BCZ_UPDATE_OFF, REASON_BLEND_WRITE);
    apply(judged.judgeRcz != 0 && judged.partialColorWrite != 0 && write, CZ_UPDATE_AND_BCZ_UPDATE_OFF,
          REASON_PARTIAL_COLOUR_WRITE);
    const uint32_t stencil = StencilVerdict(d);
    apply(stencil != 0, stencil, REASON_STENCIL);
    // The switch widens only the RCZ rule below; the partial-colour rule above reads the record's
    // judgeRcz alone. The passOp check takes both faces, culled or not.
    const bool judgeRcz = judged.judgeRcz != 0 || Rirar::MdcIsSwitchOn(Rirar::kSwitchForceJudgeRcz);
    apply(judgeRcz && d.stencilTestEnable && judged.zsOpMode == ZS_MODE_EARLY_TEST_LATE_UPDATE &&
              (d.front.passOp != VK_STENCIL_OP_KEEP || d.back.passOp != VK_STENCIL_OP_KEEP),
          CZ_RCZ_OFF, REASON_RCZ);
    // zsOpMode has to describe the same draw state, so the ZS decision (SetDsdByDynState at draw
    // time) belongs before this call.
    apply(judged.zsOpMode == ZS_MODE_LATE, CZ_ALL_OFF, REASON_ZS_LATE);
    apply(judged.zsOpMode == ZS_MODE_EARLY_TEST_LATE_UPDATE, CZ_UPDATE_OFF, REASON_ZS_EARLY_TEST_LATE_UPDATE);
    apply(judged.fsLoadsTileData != 0 && write, CZ_UPDATE_AND_BCZ_UPDATE_OFF, REASON_TILE_LOAD_WRITE);
    done();
}

}  // namespace Core
