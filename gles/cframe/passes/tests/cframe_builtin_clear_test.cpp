// The built-in clear draw over a frame of the emulated device: which
// targets draw, with which program, blend masks and request, and what the
// clear leaves in the draw record.  The internal-draw builder is recorded
// here so that each draw's request is seen whole (the builder's own tests
// are in cstate_internal_draw_job_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cframe/passes/cframe_builtin_clear.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace builtin_clear {

// These ids go into Format(), and kTwoPlaneYuv is used only as a first target. A request's clear
// mask spends four bits on each colour target, target 0 in bits 0 to 3 and target 2 in bits 8 to
// 11, and the depth bit lies above them at bit 40.
constexpr uint32_t kRgba8Id = 37;
constexpr uint32_t kTwoPlaneYuv = 203;
constexpr uint64_t kDepthBit = 1ull << 40;

// What a draw saw of the pipeline bound to its draw state: the draw state
// holds the last pipeline only, so earlier ones are copied here.
struct RecordedDraw {
    cstate_job_request request;
    uint32_t colour_masks[8];
    const cpom_pipeline* pipeline;
    cpom_program_instance* stage_instances[CPOM_STAGE_COUNT];
    uint16_t stage_flags;
    int32_t references;
};
// The hook in RecordingDraws captures nothing, so its results reach the tests through this global.
// SetUp and TearDown both empty it, which keeps one test's draws out of the next.
std::vector<RecordedDraw> g_draws;

// Copies the current operations once, on the first call, and replaces build_job alone, so the
// other entries keep working as they were. The table is static because its address is registered
// and has to outlive the call.
const gles_draw_ops& RecordingDraws()
{
    static gles_draw_ops ops = gles_draw_ops_current();
    ops.build_job = [](cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record*) {
        const auto* pipeline = reinterpret_cast<const cpom_pipeline*>(state->pipeline);
        // Without a bound pipeline the instances, flags and reference count stay zero, and the
        // null pointer tells the two cases apart.
        RecordedDraw draw{*request, {}, pipeline, {}, 0, 0};
        if (pipeline != nullptr) {
            std::memcpy(draw.stage_instances, pipeline->stage_instances, sizeof(draw.stage_instances));
            draw.stage_flags = pipeline->stage_flags;
            // The count is read while the draw is being built, so it shows who holds the pipeline
            // at that moment and not after the clear has returned.
            draw.references = __atomic_load_n(&pipeline->header.reference_count, __ATOMIC_ACQUIRE);
        }
        // All eight masks are copied whatever the target count is, so a test can also look at
        // targets that the draw was not meant for.
        for (uint32_t t = 0; t < 8; ++t) {
            draw.colour_masks[t] = cblend_state_get_color_mask(state->blend_targets[t]);
        }
        g_draws.push_back(draw);
        // Zero reports success, so the clear carries on to its next draw although no job was
        // built.
        return 0;
    };
    return ops;
}

// Raw memory in which cstate_draw_record_init places the record. The record points into it, so the
// storage has to live as long as the record is used.
struct RecordStorage {
    alignas(8) uint8_t bytes[cstate_draw_record_storage_size(16)];
};

class BuiltinClear : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would run on a fixture that is half set up.
        if (HasFatalFailure()) {
            return;
        }
        manager = cframe_manager_create(device, 0, 4);
        ASSERT_NE(nullptr, manager);
        // Nothing in this class releases the manager. It joins the fixture's list before the next
        // assertion can leave SetUp early.
        frames.push_back(manager);
        ASSERT_EQ(0, cframe_manager_set_layout(manager, 32, 16, 1));
        own = std::make_unique<cframe_builtin_draw_state>();
        // The draw state is built on the manager's frame and program cache, so the manager and its
        // layout have to come first.
        cframe_builtin_draw_state_init(own.get(), manager->frame, &manager->builtin_cache, device);
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        g_draws.clear();
        gles_draw_ops_register(&RecordingDraws());
    }
    // Runs even when SetUp stopped early, hence the null test on own. The order matters: failing
    // allocations are switched off first, the recorder is unregistered, and the draw state is
    // ended while the device and the manager's cache it was built on still exist.
    void TearDown() override
    {
        cpom_test_fail_allocations(0, 0);
        gles_draw_ops_register(nullptr);
        if (own != nullptr) {
            cframe_builtin_draw_state_term(own.get());
        }
        g_draws.clear();
        GlesStateTest::TearDown();
    }
    static cobj_format Format(uint32_t id)
    {
        static const uint32_t kIdentity[4] = {0, 1, 2, 3};
        return cobj_format_make(id, kIdentity, sizeof(kIdentity), 0);
    }
    // Builds a request that differs between tests in its mask alone. The bounds are left, top,
    // right and bottom, and lie strictly inside the 32 by 16 viewport, so a mix-up of the two
    // shows. The front and back stencil masks differ for the same reason.
    cframe_clear_request Request(uint64_t mask)
    {
        cframe_clear_request request{};
        const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        for (auto& target : request.colours) {
            memcpy(target, colour, sizeof(colour));
        }
        request.depth = 0.5f;
        request.stencil = 3;
        request.mask = mask;
        const uint32_t bounds[4] = {2, 2, 10, 8};
        memcpy(request.bounds, bounds, sizeof(bounds));
        request.viewport[2] = 32;
        request.viewport[3] = 16;
        request.stencil_write_masks[0] = 0xF0;
        request.stencil_write_masks[1] = 0x0F;
        return request;
    }
    // Only target 0 can take another format; the rest are kRgba8Id, and entries from count onwards
    // stay zero.
    cframe_clear_attachments Attachments(uint32_t count, uint32_t first = kRgba8Id)
    {
        cframe_clear_attachments attachments{};
        attachments.count = count;
        for (uint32_t i = 0; i < count; ++i) {
            attachments.formats[i] = Format(i == 0 ? first : kRgba8Id);
        }
        return attachments;
    }

    cframe_manager* manager = nullptr;
    std::unique_ptr<cframe_builtin_draw_state> own;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
};

// A pass draw state begins with each of its ten resource groups reset,
// its own viewport record linking it.
TEST_F(BuiltinClear, AFreshDrawStateHasEveryResourceGroupReset)
{
    // One bit for each group: ten groups give 0x3FF.
    EXPECT_EQ(0x3FFu, own->state.texture_tables_dirty);
    EXPECT_EQ(0x3FFu, own->state.sampler_tables_dirty);
    EXPECT_EQ(&own->viewport, own->state.viewport);
    EXPECT_EQ(CSTATE_GROUP_ALL, own->state.group_dirty[CSTATE_GROUP_BINDINGS]);
}

TEST_F(BuiltinClear, DepthOnlyClearDrawsOnceWithColourMaskZero)
{
    cframe_clear_request request = Request(kDepthBit);
    const cframe_clear_attachments attachments = Attachments(1);
    ASSERT_EQ(0, cframe_builtin_clear(own.get(), &request, manager->frame, record, 1, &attachments, 0));
    ASSERT_EQ(1u, g_draws.size());
    const RecordedDraw& draw = g_draws[0];
    EXPECT_EQ(0u, draw.colour_masks[0]);
    // The clear program serves each of its stages in a linked pipeline that
    // only the draw state holds once the clear has let its own go.
    cpom_program_instance* program = cframe_builtin_get_clear(&manager->builtin_cache, Format(kRgba8Id), 0, nullptr, 0);
    ASSERT_NE(nullptr, draw.pipeline);
    // The expected stages come from the program itself, so the loop below checks both that its
    // stages are filled and that the others are null.
    const uint16_t stages = program->program->stage_mask;
    EXPECT_NE(0u, stages & (1u << CPOM_STAGE_FRAGMENT));
    for (uint32_t s = 0; s < CPOM_STAGE_COUNT; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ((stages & (1u << s)) != 0 ? program : nullptr, draw.stage_instances[s]);
    }
    // Only the low six bits are compared with the stage mask; what the higher bits hold is not
    // checked here.
    EXPECT_EQ(stages, draw.stage_flags & 0x3F);
    EXPECT_EQ(1, draw.references);
    EXPECT_EQ(draw.pipeline, reinterpret_cast<const cpom_pipeline*>(own->state.pipeline));
    const cstate_job_request& job = draw.request;
    EXPECT_EQ(CSTATE_JOB_INTERNAL_DRAW, job.kind);
    EXPECT_EQ(1u, job.instance_count);
    EXPECT_EQ(1u, job.vertex_buffer_count);
    EXPECT_EQ(3u, job.target_sizes);
    EXPECT_EQ(4, job.internal_mode);
    EXPECT_EQ(0, job.internal_flag_a);
    // Only the depth bit was requested, so depth writes are on and stencil writes off. The stencil
    // reference and masks are passed on from the request all the same.
    EXPECT_EQ(1, job.internal_settings[CSTATE_INTERNAL_DEPTH_WRITE]);
    EXPECT_EQ(0, job.internal_settings[CSTATE_INTERNAL_STENCIL_WRITE]);
    EXPECT_EQ(3, job.internal_settings[CSTATE_INTERNAL_STENCIL_REFERENCE]);
    EXPECT_EQ(0xF0, job.internal_settings[CSTATE_INTERNAL_STENCIL_MASK_FRONT]);
    EXPECT_EQ(0x0F, job.internal_settings[CSTATE_INTERNAL_STENCIL_MASK_BACK]);
    ASSERT_NE(nullptr, job.vertex_inputs);
    EXPECT_EQ(0x58000010ull, job.vertex_inputs[0]);
    // The quad: a strip over the viewport at the clear depth.
    const auto* buffer = static_cast<const uint8_t*>(job.vertex_buffer);
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(buffer) % 32);
    // Four vertices of four floats each: 4 x 4 x 4 = 64 bytes.
    EXPECT_EQ(64u, cframe_job_get(buffer, CFRAME_BUFFER_SIZE));
    const auto* quad = reinterpret_cast<const float*>(cframe_job_get(buffer, CFRAME_BUFFER_ADDRESS));
    // The corners run top left, top right, bottom left, bottom right, each as x, y, z, w. The z of
    // 0.5 is the request's depth.
    const float expected[16] = {-1, 1, 0.5f, 1, 1, 1, 0.5f, 1, -1, -1, 0.5f, 1, 1, -1, 0.5f, 1};
    EXPECT_EQ(0, memcmp(expected, quad, sizeof(expected)));
    EXPECT_EQ(0u, request.mask) << "the draw consumes the mask";
    // The bits taken from the request end up in the record, together with the bounds as its
    // rectangle.
    EXPECT_EQ(kDepthBit, record->write_mask);
    EXPECT_EQ(2u, record->rect.x0);
    EXPECT_EQ(8u, record->rect.y1);
    EXPECT_EQ(&own->viewport, own->state.viewport);
    // The viewport record keeps two areas apart: rect takes the request's viewport, 32 wide, while
    // render takes its bounds, whose right edge is 10.
    EXPECT_EQ(32.0f, own->viewport.rect[2]);
    EXPECT_EQ(10u, own->viewport.render[2]);
}

TEST_F(BuiltinClear, EachClearedTargetDrawsWithItsProgramAndChannels)
{
    // Target 0 gets all four channels, target 2 its first two, and target 1 none, so target 1 is
    // not drawn.
    cframe_clear_request request = Request(0xFull | (0x3ull << 8));
    const cframe_clear_attachments attachments = Attachments(3);
    ASSERT_EQ(0, cframe_builtin_clear(own.get(), &request, manager->frame, record, 2, &attachments, 0));
    // The fifth argument of the clear is the number of draws per cleared target: 2 targets x 2
    // draws = 4. Draw 0 thus belongs to target 0 and draw 3 to target 2.
    ASSERT_EQ(4u, g_draws.size()) << "two draws for each of targets 0 and 2";
    EXPECT_NE(g_draws[0].stage_instances[CPOM_STAGE_FRAGMENT], g_draws[3].stage_instances[CPOM_STAGE_FRAGMENT]);
    EXPECT_EQ(cframe_builtin_get_clear(&manager->builtin_cache, Format(kRgba8Id), 2, nullptr, 0),
              g_draws[3].stage_instances[CPOM_STAGE_FRAGMENT]);
    // The draw for target 2 still carries the mask of target 0, so the masks alone do not say
    // which target a draw is for; the program differs with the target.
    EXPECT_EQ(0xFu, g_draws[3].colour_masks[0]);
    EXPECT_EQ(0x3u, g_draws[3].colour_masks[2]);
    EXPECT_EQ(1, g_draws[0].request.internal_flag_a);
    EXPECT_EQ(3u, own->state.target_count);
    // All three attachments stay bound, the uncleared target 1 included: bits 0 to 2 make 7.
    EXPECT_EQ(7u, own->state.target_mask);
    EXPECT_EQ(0u, request.mask);
}

TEST_F(BuiltinClear, ATwoPlaneFirstTargetMakesTheClearSingleTarget)
{
    cframe_clear_request request = Request(0xFull);
    const cframe_clear_attachments attachments = Attachments(3, kTwoPlaneYuv);
    (void)cframe_builtin_clear(own.get(), &request, manager->frame, record, 1, &attachments, 0);
    // Three attachments were passed, yet only target 0 remains bound.
    EXPECT_EQ(1u, own->state.target_count);
    EXPECT_EQ(1u, own->state.target_mask);
}

TEST_F(BuiltinClear, WithoutAPipelineNothingIsDrawnAndTheMaskStays)
{
    // The program is built first, so that the one failed allocation is the
    // pipeline's.
    ASSERT_NE(nullptr, cframe_builtin_get_clear(&manager->builtin_cache, Format(kRgba8Id), 0, nullptr, 0));
    // Fails the very next allocation and no later one.
    cpom_test_fail_allocations(0, 1);
    cframe_clear_request request = Request(0xFull);
    const cframe_clear_attachments attachments = Attachments(1);
    EXPECT_EQ(2, cframe_builtin_clear(own.get(), &request, manager->frame, record, 1, &attachments, 0));
    EXPECT_TRUE(g_draws.empty());
    // The mask is consumed only by a clear that draws, so after the failure the request still
    // names everything left to clear.
    EXPECT_EQ(0xFull, request.mask);
}

}  // namespace builtin_clear

namespace {

// A group of a pass draw state starts afresh: its cached tables go and
// are marked to be built anew, the other groups keep theirs, and the draw
// state its viewport record links has every binding group marked dirty.
TEST(PassDrawStateGroups, ResettingAGroupForgetsItsTablesAndMarksTheLinkedState)
{
    auto own = std::make_unique<cstate_draw_state>();
    auto other = std::make_unique<cstate_draw_state>();
    gles_viewport_block viewport{};
    // Gives each group its own values, so that a write to the wrong group shows, and starts with
    // no dirty bits and all ten expanded_form_mask bits set. It runs again for every case, because
    // a reset changes the state.
    const auto fill = [](cstate_draw_state* state) {
        for (uint32_t g = 0; g < CFRAME_DRAW_STATE_GROUPS; ++g) {
            state->texture_list_serial[g] = 7 + g;
            state->last_texture_table[g] = 0x1000 + g;
            state->last_sampler_table[g] = 0x2000 + g;
        }
        state->texture_tables_dirty = 0;
        state->sampler_tables_dirty = 0;
        state->expanded_form_mask = 0x3FF;
        state->group_dirty[CSTATE_GROUP_BINDINGS] = 0;
        state->group_dirty[CSTATE_GROUP_RESOURCES] = 0;
    };
    const struct {
        const char* what;
        cstate_draw_state* linked;
        bool with_viewport;
    } cases[] = {{"linked to itself", own.get(), true},
                 {"linked to another state", other.get(), true},
                 {"no viewport record", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill(own.get());
        fill(other.get());
        viewport.user = c.linked;
        own->viewport = c.with_viewport ? &viewport : nullptr;
        // Group 5 has neighbours on both sides; groups 4 and 6 are checked below for values that
        // must survive.
        cframe_draw_state_reset_group(own.get(), 5);
        EXPECT_EQ(0u, own->texture_list_serial[5]);
        EXPECT_EQ(0u, own->last_texture_table[5]);
        EXPECT_EQ(0u, own->last_sampler_table[5]);
        EXPECT_EQ(1u << 5, own->texture_tables_dirty);
        EXPECT_EQ(1u << 5, own->sampler_tables_dirty);
        // The reset clears just this group's bit: 0x3FF without 0x20 is 0x3DF.
        EXPECT_EQ(0x3FFu & ~(1u << 5), own->expanded_form_mask);
        EXPECT_EQ(0x1004u, own->last_texture_table[4]) << "another group keeps its tables";
        EXPECT_EQ(0x2006u, own->last_sampler_table[6]);
        // The mark follows viewport.user and not the state whose group is reset. In the second
        // case own stays at 0 and other is marked; without a viewport record neither is.
        EXPECT_EQ(c.linked == own.get() ? CSTATE_GROUP_ALL : 0, own->group_dirty[CSTATE_GROUP_BINDINGS]);
        EXPECT_EQ(c.linked == other.get() ? CSTATE_GROUP_ALL : 0, other->group_dirty[CSTATE_GROUP_BINDINGS]);
        EXPECT_EQ(0, own->group_dirty[CSTATE_GROUP_RESOURCES]);
    }
    // Group 10 is none: nothing changes.
    fill(own.get());
    // The viewport is linked back to own, so that a mark made for the invalid group would land in
    // the memory compared below.
    own->viewport = &viewport;
    viewport.user = own.get();
    auto before = std::make_unique<cstate_draw_state>(*own);
    // Valid groups are 0 to 9, so the count itself is the first index out of range.
    cframe_draw_state_reset_group(own.get(), CFRAME_DRAW_STATE_GROUPS);
    EXPECT_EQ(0, memcmp(before.get(), own.get(), sizeof(cstate_draw_state)));
}

}  // namespace
