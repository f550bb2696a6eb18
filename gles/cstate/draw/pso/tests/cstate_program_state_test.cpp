/*
 * Checks when a draw may reuse the Pso and Dyd cached for its program, and which rebuild steps run
 * when it may not. Draw() plays the cache part of one draw: frame check, change tracking, Pso
 * refresh, Dyd refresh, then clearing the change marks. The rebuild steps are stubs in kOps that
 * append their names to g_steps, so a test changes one input, draws again, and compares the
 * descriptor pointers and the step names. The program and the draw state live on between the draws
 * of a test, because they carry the cache.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

// The rebuild steps a draw ran, by name.
std::vector<std::string> g_steps;

// One instance per name gives distinct functions with the signature the ops table needs. Returning
// 0 lets the rebuild go on, and the Pso is left untouched.
template <const char* Name>
int Record(cstate_draw_state*, const cstate_job_request*, cstate_pso*)
{
    g_steps.emplace_back(Name);
    return 0;
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kRule[] = "rule", kVsd[] = "vsd", kBvsd[] = "bvsd", kTcsd[] = "tcsd", kTess[] = "tess",
               kInputs[] = "inputs", kFsd[] = "fsd", kIsd[] = "isd", kDsd[] = "dsd", kBlend[] = "blend",
               kRsd[] = "rsd", kPersp[] = "persp";
// The fix-up is where the restart setting reaches the Pso.
int Fixup(cstate_draw_state*, const cstate_job_request* request, cstate_pso* pso, int restart_changed)
{
    // The flag goes into the recorded name, so a test sees both that the fix-up ran and whether
    // the restart setting counted as changed.
    g_steps.emplace_back(restart_changed != 0 ? "fixup restart" : "fixup");
    gles_block_store(*pso, CSTATE_PSO_PRIM_RESTART_ENABLE, request->restart_mode != 0 ? 1 : 0);
    return 0;
}
// The entries are positional and share one signature except for Fixup, so the compiler does not
// notice two swapped names. The order has to follow the fields of cstate_pso_rebuild_ops.
const cstate_pso_rebuild_ops kOps = {Record<kRule>, Record<kVsd>,   Record<kBvsd>, Record<kTcsd>, Record<kTess>,
                                     Record<kInputs>, Record<kFsd>, Record<kIsd>,  Record<kDsd>,  Record<kBlend>,
                                     Record<kRsd>,  Record<kPersp>, Fixup};

class CstateProgramState : public cstate_test::DescArena {
protected:
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked for here before going on.
        ASSERT_FALSE(HasFatalFailure());
        gl = std::make_unique<gles_context>();
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        // The state holds a pointer to the key, so a test starts a new frame just by changing
        // frame_key[0].
        state->frame = frame_key;
        state->mode = 1;
        state->stage_mask = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
        state->line_width = 1.0f;
        program.context = gl.get();
        // With everything marked, the first Draw() of a test builds from scratch.
        cstate_program_state_mark_all(&program);
        request.topology = 4;
    }
    // One program-object draw's cache steps; the Pso and Dyd it points at.
    std::pair<uint32_t, uint32_t> Draw()
    {
        // After Draw() returns, g_steps names the steps of that draw alone.
        g_steps.clear();
        // A fresh, zeroed descriptor for each draw: the pointers returned below must have been
        // stored by this draw, even when the cached blocks are reused.
        cstate_dcd dcd{};
        // The frame check and the change tracking come before the refreshes, which act on the
        // marks these two leave.
        cstate_program_state_frame_check(&program, state.get());
        cstate_program_track_changes(&program, state.get(), &request);
        EXPECT_EQ(0, cstate_refresh_cached_pso(&program, state.get(), &request, &dcd, &kOps));
        EXPECT_EQ(0, cstate_refresh_cached_dyd(&program, state.get(), &request, &record, &dcd));
        // The marks are cleared after both refreshes, since one mark can concern the Pso as well
        // as the Dyd. A mark left standing would make the next draw look changed.
        program.rebuild_all = 0;
        program.dirty = 0;
        state->program_changed = 0;
        return {gles_block_load(dcd, CSTATE_DCD_PSO_PTR), gles_block_load(dcd, CSTATE_DCD_DYD_PTR)};
    }
    std::unique_ptr<gles_context> gl;
    std::unique_ptr<cstate_draw_state> state;
    uint32_t frame_key[2] = {7, 1};
    cstate_program_state program{};
    cstate_job_request request{};
    cstate_draw_record record{};
};

TEST_F(CstateProgramState, StageDirtyMasks)
{
    // Indexed by stage number; 0, 7 and 8 mark nothing. Stage 6 marks the most: 0x1FFF6 is bits 0
    // to 16 without bits 0 and 3.
    const uint32_t expected[] = {0, 0xB620, 0x3050, 0x30BA, 0x1126, 0x1C800, 0x1FFF6, 0, 0};
    for (uint32_t stage = 0; stage < 9; ++stage) {
        SCOPED_TRACE(stage);
        cstate_program_state p{};
        cstate_mark_stage_dirty(&p, stage);
        EXPECT_EQ(expected[stage], p.dirty);
    }
    // A null program must be accepted; the test passes if the call returns.
    cstate_mark_stage_dirty(nullptr, 1);
}

// Two draws with nothing changed between them share the very same Pso and
// Dyd; a program change rebuilds both, the blend descriptors included.
TEST_F(CstateProgramState, UnchangedDrawsShareDescriptors)
{
    const auto first = Draw();
    EXPECT_NE(0u, first.first);
    EXPECT_NE(0u, first.second);
    // The order counts in this comparison, not just the set of names. The fix-up reports a changed
    // restart setting although restart_mode is 0, because nothing was built before.
    const std::vector<std::string> everything = {"rule", "vsd", "bvsd", "tcsd", "tess", "inputs", "fsd",
                                                 "isd",  "dsd", "blend", "rsd", "persp", "fixup restart"};
    EXPECT_EQ(everything, g_steps);
    const auto* window = reinterpret_cast<const void*>(Newest(&alternate)->region->address);
    const auto* pso = static_cast<const uint8_t*>(cstate_desc_follow(window, first.first));
    EXPECT_EQ(2, pso[189]);  // one viewport
    // The recorded steps write nothing and Fixup stores only the restart field, so the topology
    // must come from the refresh itself.
    EXPECT_EQ(cstate_topology_for_draw(state.get(), &request),
              gles_block_load(*reinterpret_cast<const cstate_pso*>(pso), CSTATE_PSO_TOPOLOGY));

    const auto second = Draw();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(g_steps.empty());

    // glUseProgram of another program, then its first draw.
    cstate_program_state_mark_all(&program);
    state->program_changed = 1;
    const auto third = Draw();
    // Different pointers show that new blocks were carved instead of the old ones being rewritten
    // in place.
    EXPECT_NE(first.first, third.first);
    EXPECT_NE(first.second, third.second);
    EXPECT_NE(std::find(g_steps.begin(), g_steps.end(), "blend"), g_steps.end());

    // Only the program's stages changed: stage 6 alone still rebuilds the
    // blend descriptors.
    state->program_changed = 1;
    const auto fourth = Draw();
    EXPECT_NE(third.first, fourth.first);
    EXPECT_EQ(third.second, fourth.second);
    EXPECT_NE(std::find(g_steps.begin(), g_steps.end(), "blend"), g_steps.end());
}

TEST_F(CstateProgramState, CountersSelectTheRebuilds)
{
    Draw();
    // The first draw uses up the marks of SetUp, so this one is a settled baseline.
    const auto before = Draw();

    // Counters are raised and never reset here. The later draws do not repeat the raster steps, so
    // a counter acts by differing from the value last seen.
    ++gl->state.counters[2];  // raster
    const auto raster = Draw();
    EXPECT_NE(before.first, raster.first);
    EXPECT_EQ(before.second, raster.second);
    EXPECT_EQ((std::vector<std::string>{"rsd", "persp", "fixup"}), g_steps);

    // The restart mode belongs to the request and has no counter; the tracking notices it by
    // itself. The last draw below keeps the mode at 1 and so gets a plain "fixup".
    request.restart_mode = 1;
    Draw();
    EXPECT_EQ((std::vector<std::string>{"persp", "fixup restart"}), g_steps);

    ++gl->state.counters[0];  // values: the Dyd only
    const auto values = Draw();
    EXPECT_TRUE(g_steps.empty());
    EXPECT_NE(raster.second, values.second);

    ++gl->state.counters[5];  // rectangles: the rendering rule, through the blend counter
    Draw();
    EXPECT_EQ((std::vector<std::string>{"rule", "fsd", "isd", "dsd", "blend", "persp", "fixup"}), g_steps);
}

// A new frame starts from an empty Pso and a fresh Dyd, and the stages'
// uniform blocks and constant tables, carved from the old frame's memory,
// are built again too.
TEST_F(CstateProgramState, NewFrameRebuildsEverything)
{
    const auto first = Draw();
    // Cleared by hand, so that bits set after the next two draws can be told apart from those the
    // first draw left.
    state->stage_uniforms_dirty = 0;
    state->stage_constants_dirty = 0;
    Draw();
    EXPECT_EQ(0u, state->stage_uniforms_dirty) << "the same frame keeps them";
    EXPECT_EQ(0u, state->stage_constants_dirty);
    frame_key[0] = 8;
    const auto next = Draw();
    EXPECT_NE(first.first, next.first);
    EXPECT_NE(first.second, next.second);
    // The twelve recorded steps and the fix-up.
    EXPECT_EQ(13u, g_steps.size());
    EXPECT_EQ(8u, program.frame_key[0]);
    EXPECT_EQ(CSTATE_GROUP_ALL, state->stage_uniforms_dirty);
    EXPECT_EQ(CSTATE_GROUP_ALL, state->stage_constants_dirty);

    // Without a frame nothing can be carved.
    state->frame = nullptr;
    cstate_dcd dcd{};
    // Draw() left no mark behind, so one is set to give the Pso refresh something to build. The
    // refreshes are called directly because Draw() expects them to return 0.
    program.dirty = 1;
    EXPECT_EQ(2, cstate_refresh_cached_pso(&program, state.get(), &request, &dcd, &kOps));
    EXPECT_EQ(2, cstate_refresh_cached_dyd(&program, state.get(), &request, &record, &dcd));
}

}  // namespace
