// The draw-time coarse-Z re-judge: which state-word bits the dynamic depth,
// stencil, rasterizer-discard and depth-bias values force, and the rules
// that fired.
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/pipeline/coarse_z_judge.h"

namespace {

// Each row runs against a fresh base state, and both outputs are compared for equality rather than
// by single bits. A rule that starts firing for an unrelated row therefore fails that row too.
struct CzJudgeCase {
    const char* name;
    void (*setUp)(Core::Dynstate&, Core::PreJudgedDrawInfo&);
    uint32_t flags;
    // This is 64 bits wide because the tile-load row expects bit 62, which a 32-bit field would
    // lose.
    uint64_t reasons;
};

// Depth LESS with writes on triangles and nothing else: no rule fires.
Core::Dynstate CzJudgeBase()
{
    // Both faces compare with ALWAYS, so a row that only switches the stencil test on brings in no
    // rejecting comparison. Rows then change one face at a time to show which face a rule reacted
    // to.
    Core::Dynstate d;
    d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    d.depthTestEnable = true;
    d.depthWriteEnable = true;
    d.depthCompareOp = VK_COMPARE_OP_LESS;
    d.front.compareOp = VK_COMPARE_OP_ALWAYS;
    d.back.compareOp = VK_COMPARE_OP_ALWAYS;
    return d;
}

// The flags are not a plain sum over the base value 0x800. Depth test off adds the low three bits
// (0x807), while ALWAYS with writes drops 0x800 and gives 0x20001. Reasons are ORed, so 0x20 |
// 0x40000 means two rules fired for one draw. The line-strip row loses 0x800 without any reason
// being recorded.
const CzJudgeCase kCzJudgeCases[] = {
    {"less with writes", [](Core::Dynstate&, Core::PreJudgedDrawInfo&) {}, 0x800, 0},
    {"lines are no draw-discard candidates",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP; }, 0, 0},
    {"rasterizer discard", [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.rasterizerDiscardEnable = true; }, 0x7,
     0x2},
    {"depth test off", [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.depthTestEnable = false; }, 0x807, 0x4},
    {"depth bias on points",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) {
         // Points keep 0x800, unlike the line strip above, so 0x877 is the base plus the 0x77 that
         // the bias rule forces.
         d.depthBiasEnable = true;
         d.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
     },
     0x877, 0x8},
    {"always with writes", [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.depthCompareOp = VK_COMPARE_OP_ALWAYS; },
     0x20001, 0x20 | 0x40000},
    {"not equal with writes",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.depthCompareOp = VK_COMPARE_OP_NOT_EQUAL; }, 0x20007,
     0x10 | 0x40000},
    {"equal", [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.depthCompareOp = VK_COMPARE_OP_EQUAL; }, 0x801, 0x40},
    {"no depth write", [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.depthWriteEnable = false; }, 0x801, 0x80},
    {"bounds test with writes", [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) { d.depthBoundsTestEnable = true; },
     0x811, 0x100},
    {"blending with writes", [](Core::Dynstate&, Core::PreJudgedDrawInfo& j) { j.blendEnabled = 1; }, 0x811, 0x200},
    {"stencil replacing on fail, no culling",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) {
         // Only the front face writes, and only on failure. This gives 0x2, where a face that
         // merely compares gives 0x1 further down; both report the same reason, 0x400.
         d.stencilTestEnable = true;
         d.front.failOp = VK_STENCIL_OP_REPLACE;
     },
     0x2, 0x400},
    {"stencil replacing on a culled face",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) {
         d.stencilTestEnable = true;
         d.front.failOp = VK_STENCIL_OP_REPLACE;
         // Culling the front face removes the only face that writes stencil, so reason 0x400 goes
         // away. The 0x800 bit does not come back, because the stencil test itself is still on.
         d.cullMode = VK_CULL_MODE_FRONT_BIT;
     },
     0, 0},
    {"stencil comparing on the back face",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo&) {
         d.stencilTestEnable = true;
         d.back.compareOp = VK_COMPARE_OP_LESS;
     },
     0x1, 0x400},
    {"late depth-stencil", [](Core::Dynstate&, Core::PreJudgedDrawInfo& j) { j.zsOpMode = 2; }, 0x807, 0x2000},
    {"reversed coarse Z under a stencil pass write",
     [](Core::Dynstate& d, Core::PreJudgedDrawInfo& j) {
         // The record's own inputs matter here as well as the dynamic values: judgeRcz and mode 3
         // are set before the judge reads them. The result carries two reasons, and the plain
         // stencil reason 0x400 is not among them.
         j.judgeRcz = 1;
         j.zsOpMode = 3;
         d.stencilTestEnable = true;
         d.back.passOp = VK_STENCIL_OP_INCREMENT_AND_CLAMP;
     },
     0x5, 0x800 | 0x4000},
    {"tile loads with writes", [](Core::Dynstate&, Core::PreJudgedDrawInfo& j) { j.fsLoadsTileData = 1; }, 0x811,
     1ULL << 62},
};

TEST(CoarseZJudge, DynamicValuesDecideTheVerdict)
{
    for (const CzJudgeCase& c : kCzJudgeCases) {
        SCOPED_TRACE(c.name);
        // State and record are rebuilt for every row, so one row's edits cannot leak into the
        // next.
        Core::Dynstate d = CzJudgeBase();
        Core::PreJudgedDrawInfo judged;
        // A verdict left from an earlier draw must not survive.
        judged.czFlags = 0xFFFF0000;
        // No row expects all 64 bits, so a judge that ORed its reasons into the old value would
        // fail everywhere.
        judged.czReasons = ~0ULL;
        // The row's edits come after the stale verdict is planted and before the judge runs,
        // because some rows set inputs in the same record.
        c.setUp(d, judged);
        Core::CheckCzConstraintPipelineForDynamicState(d, judged);
        EXPECT_EQ(judged.czFlags, c.flags);
        EXPECT_EQ(judged.czReasons, c.reasons);
    }
}

// The judge also copies its inputs into the record. GREATER_OR_EQUAL is used because its direction
// differs from the base state's LESS, so a direction that ignored the override would show.
TEST(CoarseZJudge, TheVerdictRecordsTheDepthFactsItJudged)
{
    Core::Dynstate d = CzJudgeBase();
    d.depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
    d.depthBoundsTestEnable = true;
    Core::PreJudgedDrawInfo judged;
    Core::CheckCzConstraintPipelineForDynamicState(d, judged);
    EXPECT_EQ(judged.depthTestActive, 1);
    EXPECT_EQ(judged.writeDepth, 1);
    EXPECT_EQ(judged.depthBoundsTestEnable, 1);
    EXPECT_EQ(judged.stencilTestEnable, 0);
    EXPECT_EQ(judged.depthCompareOp, static_cast<uint32_t>(VK_COMPARE_OP_GREATER_OR_EQUAL));
    EXPECT_EQ(judged.compareDirection, Core::COMPARE_DIRECT_GREATER);
    // The bounds test does not cost a triangle draw its eligibility, which agrees with the bounds
    // row above keeping 0x800 in 0x811.
    EXPECT_EQ(judged.drawDiscardEligible, 1);

    // NEVER and ALWAYS have no direction but are still valid operations, hence NEUTRAL. The value
    // 8 is one past VK_COMPARE_OP_ALWAYS (7) and must give NONE, so out-of-range input stays
    // distinguishable from a neutral comparison.
    const struct {
        uint32_t op;
        Core::CompareOpDirect direction;
    } directions[] = {{VK_COMPARE_OP_LESS, Core::COMPARE_DIRECT_LESS},
                      {VK_COMPARE_OP_LESS_OR_EQUAL, Core::COMPARE_DIRECT_LESS},
                      {VK_COMPARE_OP_GREATER, Core::COMPARE_DIRECT_GREATER},
                      {VK_COMPARE_OP_NEVER, Core::COMPARE_DIRECT_NEUTRAL},
                      {VK_COMPARE_OP_ALWAYS, Core::COMPARE_DIRECT_NEUTRAL},
                      {8, Core::COMPARE_DIRECT_NONE}};
    for (const auto& r : directions) {
        SCOPED_TRACE(r.op);
        EXPECT_EQ(Core::CompareOpDirectOf(r.op), r.direction);
    }
}

}  // namespace
