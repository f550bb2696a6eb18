#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace cstate_stage_variants_test {
namespace {

// A stage executable whose variants carry the given flags, in order.
struct Executable {
    explicit Executable(std::initializer_list<uint32_t> flags) : variants(flags.size()), entries(flags.size())
    {
        size_t i = 0;
        for (uint32_t f : flags) {
            variants[i].variant_flags = f;
            entries[i].variant = &variants[i];
            entries[i].index = i;
            ++i;
        }
        executable.set.entries = entries.data();
        executable.set.variant_count = entries.size();
    }
    const cpom_variant_entry* At(size_t i) const
    {
        return &entries[i];
    }
    std::vector<cpom_stage_variant> variants;
    std::vector<cpom_variant_entry> entries;
    cpom_stage_executable executable{};
};

// A pipeline whose stages are served by one linked program.
class CstateStageVariants : public testing::Test {
protected:
    void SetUp() override
    {
        linked = std::make_unique<cpom_linked_program>();
        instance.program = linked.get();
        state = std::make_unique<cstate_draw_state>();
        linked->executables[1] = &vertex.executable;
        linked->executables[3] = &evaluation.executable;
        linked->executables[5] = &fragment.executable;
        linked->executables[0] = &compute.executable;
        for (uint32_t s = 0; s < CPOM_STAGE_COUNT; ++s) {
            pipeline.stage_instances[s] = &instance;
        }
        // The draw state only reads the pipeline here; no reference is
        // taken or dropped.
        state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
    }
    void TearDown() override
    {
        state->pipeline = nullptr;
    }
    Executable vertex{CSTATE_KEY_SPECIAL, CSTATE_KEY_VERTEX_XFB, CSTATE_KEY_VERTEX_A, CSTATE_KEY_VERTEX_B,
                      CSTATE_KEY_VERTEX_C, CSTATE_KEY_VERTEX_A};
    Executable evaluation{CSTATE_KEY_TES_GEOMETRY, CSTATE_KEY_TES_XFB, CSTATE_KEY_TES_A, CSTATE_KEY_TES_B};
    Executable fragment{0, CSTATE_KEY_TILE_LOAD};
    Executable compute{CSTATE_KEY_TILE_LOAD, 0};
    std::unique_ptr<cpom_linked_program> linked;
    cpom_program_instance instance{};
    cpom_pipeline pipeline{};
    std::unique_ptr<cstate_draw_state> state;
};

// Lookups read the override's executables before the pipeline's; the
// further job stages come from the program that has them.
TEST_F(CstateStageVariants, LookupsPreferTheOverrideThenThePipeline)
{
    pipeline.stage_flags = 0x22;
    EXPECT_EQ(0x22u, cstate_pipeline_stage_flags(state.get()));
    EXPECT_EQ(&vertex.executable, cstate_stage_program(state.get(), 1));
    EXPECT_EQ(linked.get(), cstate_stage_linked_info(state.get(), 5));
    EXPECT_EQ(nullptr, cstate_stage_program(state.get(), 4));
    EXPECT_EQ(nullptr, cstate_stage_program(state.get(), 8));
    Executable auxiliary{0};
    linked->executables[8] = &auxiliary.executable;
    EXPECT_EQ(&auxiliary.executable, cstate_stage_program(state.get(), 8));
    EXPECT_EQ(nullptr, cstate_stage_program(state.get(), 10));
    EXPECT_EQ(fragment.At(1), cstate_find_executable(state.get(), CSTATE_KEY_TILE_LOAD));

    auto other = std::make_unique<cpom_linked_program>();
    Executable other_vertex{CSTATE_KEY_VERTEX_A};
    other->executables[1] = &other_vertex.executable;
    other->stage_mask = 0x2;
    other->aux_mask = 0x100;
    state->program_override = other.get();
    EXPECT_EQ(0x102u, cstate_pipeline_stage_flags(state.get()));
    EXPECT_EQ(&other_vertex.executable, cstate_stage_program(state.get(), 1));
    EXPECT_EQ(nullptr, cstate_stage_program(state.get(), 5));
    state->program_override = nullptr;

    state->pipeline = nullptr;
    EXPECT_EQ(0u, cstate_pipeline_stage_flags(state.get()));
    EXPECT_EQ(nullptr, cstate_stage_program(state.get(), 1));
    EXPECT_EQ(0u, cstate_stage_variant_flag(state.get(), 5));
}

// The variants each stage combination and capture state selects; the last
// matching vertex variant wins.
TEST_F(CstateStageVariants, SelectionFollowsStagesAndTransformFeedback)
{
    struct Case {
        uint16_t flags;
        uint8_t xfb;
        size_t a, b, c;          // vertex variant indices
        int tes_first, tes_second;  // evaluation indices, -1 none
    };
    const Case cases[] = {
        {0x22, 0, 5, 3, 4, -1, -1},  // plain: A is the later of two equal keys
        {0x22, 1, 1, 3, 4, -1, -1},  // capture
        {0x32, 0, 0, 0, 0, -1, -1},  // geometry
        {0x2E, 0, 0, 0, 0, 2, 3},    // both tessellation stages
        {0x2A, 1, 1, 3, 4, 1, 3},    // evaluation alone is not special
        {0x3A, 0, 0, 0, 0, 0, 0},    // evaluation with geometry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " xfb " << int{c.xfb});
        pipeline.stage_flags = c.flags;
        state->xfb_was_active = c.xfb;
        state->program_changed = 1;
        state->variants_dirty = 1;
        cstate_update_stage_variants(state.get());
        EXPECT_EQ(0, state->variants_dirty);
        EXPECT_EQ(vertex.At(c.a), state->vertex_variants[0]);
        EXPECT_EQ(vertex.At(c.b), state->vertex_variants[1]);
        EXPECT_EQ(vertex.At(c.c), state->vertex_variants[2]);
        EXPECT_EQ(c.tes_first < 0 ? nullptr : evaluation.At(c.tes_first), cstate_tes_variant_entry(state.get(), 0));
        EXPECT_EQ(c.tes_second < 0 ? nullptr : evaluation.At(c.tes_second), cstate_tes_variant_entry(state.get(), 1));
        // No executable records a tile-load binding: the key-0 variant.
        EXPECT_EQ(fragment.At(0), state->fragment_variant);
    }
}

// Without a change nothing is re-selected; a re-selection keeps the
// previous fragment variant.
TEST_F(CstateStageVariants, ReselectionNeedsAChangeAndKeepsThePreviousFragmentVariant)
{
    pipeline.stage_flags = 0x22;
    int sentinel = 0;
    state->vertex_variants[0] = &sentinel;
    state->fragment_variant = &sentinel;
    cstate_update_stage_variants(state.get());
    EXPECT_EQ(&sentinel, state->vertex_variants[0]);
    state->variants_dirty = 1;
    cstate_update_stage_variants(state.get());
    EXPECT_EQ(vertex.At(5), state->vertex_variants[0]);
    EXPECT_EQ(&sentinel, state->fragment_variant_previous);
    EXPECT_EQ(fragment.At(0), state->fragment_variant);
    cstate_select_compute_variant(state.get());
    EXPECT_EQ(compute.At(1), state->compute_variant);
}

// The fragment variant the draw binds gives the draw state its
// late-fragment flag: code that writes the fragment's depth runs late,
// which the coarse-depth decisions and the blend linkage both read.
TEST_F(CstateStageVariants, AFragmentVariantThatWritesDepthRunsLate)
{
    pipeline.stage_flags = 0x22;
    for (const auto& [flags, late] : {std::pair{CPOM_FLAGS_WRITES_DEPTH, 1}, std::pair{0x1u, 0}}) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
        fragment.variants[0].flags = flags;
        state->fragment_late = static_cast<uint8_t>(1 - late);
        state->variants_dirty = 1;
        cstate_update_stage_variants(state.get());
        ASSERT_EQ(fragment.At(0), state->fragment_variant);
        EXPECT_EQ(late, state->fragment_late);
    }
    fragment.variants[0].flags = 0;
}

// The tile-load field is the executable's frame-buffer read mask (the
// read bits of any of its builds'); the information names no binding
// slot, so the key stays off and the draw runs the key-0 build, not the
// filtered one.  Binding a pipeline copies its fragment stage's field,
// and while it is set the variants are chosen again at every draw.
TEST_F(CstateStageVariants, AFragmentStageThatReadsItsTargetsIsChosenAgainAtEveryDraw)
{
    pipeline.stage_flags = 0x22;
    struct Case {
        uint32_t flags;
        uint8_t loads_tile;
    };
    const Case cases[] = {{0, 0}, {0x1, 1}, {0x4, 1}, {0x10, 1}, {0x2, 0}, {0x8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        fragment.variants[0].flags = c.flags;
        const cstate_tile_load_binding binding = cstate_executable_tile_load(state.get(), &fragment.executable);
        EXPECT_EQ(c.loads_tile, binding.loads_tile);
        EXPECT_EQ(0, binding.present);
        EXPECT_EQ(c.loads_tile, cstate_pipeline_fragment_tile_load(reinterpret_cast<cstate_refcounted*>(&pipeline)));
        EXPECT_EQ(0u, cstate_fragment_variant_key(state.get()));
    }
    EXPECT_EQ(0, cstate_executable_tile_load(state.get(), nullptr).loads_tile);
    EXPECT_EQ(0, cstate_pipeline_fragment_tile_load(nullptr));

    fragment.variants[1].flags = 0x1;  // only the filtered build reads
    state->pipeline = nullptr;
    auto* shared = reinterpret_cast<cstate_refcounted*>(&pipeline.header);
    cstate_set_program(state.get(), shared);
    EXPECT_EQ(1, state->fragment_tile_load);
    state->program_changed = 0;
    state->variants_dirty = 0;
    int sentinel = 0;
    state->fragment_variant = &sentinel;
    cstate_update_stage_variants(state.get());
    EXPECT_EQ(fragment.At(0), state->fragment_variant) << "chosen again without a change";
    EXPECT_EQ(&sentinel, state->fragment_variant_previous);

    fragment.variants[1].flags = 0;
    cstate_mark_program_dirty(state.get());  // the stages were rebuilt in place
    EXPECT_EQ(0, state->fragment_tile_load);
    state->fragment_variant = &sentinel;
    cstate_update_stage_variants(state.get());
    EXPECT_EQ(&sentinel, state->fragment_variant);
    cstate_set_program(state.get(), nullptr);
    EXPECT_EQ(0, state->fragment_tile_load);
    state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
}

// The key rule over a designated tile-load binding.
TEST(CstateTileLoadKey, RuleOverKindsFlagsAndComponents)
{
    struct Case {
        cstate_tile_load_binding binding;
        int on;
    };
    const Case cases[] = {
        {{0, 3, 2, 0, 0, 0, 0, 0}, 0},       // no designated slot
        {{1, 3, 3, 0, 0x20, 0, 0, 0}, 0},    // attachment whose binding has bit 5
        {{1, 3, 3, 0, 0x10, 0, 0, 0}, 1},    // attachment
        {{1, 3, 2, 0, 0, 0, 0, 0}, 1},       // other kinds
        {{1, 3, 1, 0xF, 0, 0x80, 4, 0}, 1},  // sampled, enough components
        {{1, 3, 1, 0xF, 0, 0x80, 3, 0}, 0},  // sampled, too few
        {{1, 3, 1, 0xF, 0, 0x40, 4, 0}, 0},  // sampled resource without bit 7
        {{1, 3, 1, 0, 0, 0x80, 0, 0}, 1},    // empty mask takes any count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.on, cstate_tile_load_key_on(&c.binding))
            << "kind " << c.binding.resource_kind << " mask " << c.binding.component_mask << " count "
            << c.binding.component_count;
    }
}

// Render targets count their changes in the context's state counters;
// only target 0 keeps its sample pattern in the raster template, and an
// attached blend state learns its target's format.
class CstateRenderTargets : public GlesStateTest {};

TEST_F(CstateRenderTargets, ChangesCountAndReachTheTemplateAndBlendStates)
{
    gles_context* gl = Create(3);
    ASSERT_NE(nullptr, gl);
    auto state = std::make_unique<cstate_draw_state>();
    cstate_draw_state_init(nullptr, state.get());
    uint8_t raster[160] = {};
    state->raster_template = raster;
    const uint64_t format = 0x123456;
    uint32_t before[GLES_STATE_COUNTERS];
    memcpy(before, gl->state.counters, sizeof(before));
    auto delta = [&](uint32_t i) { return gl->state.counters[i] - before[i]; };

    cstate_set_render_target(state.get(), 0, &format, 4, gl);
    uint8_t expected[160] = {};
    cstate_set_sample_pattern(expected, 4);
    EXPECT_EQ(0, memcmp(expected, raster, sizeof(raster)));
    EXPECT_EQ(1u, delta(8));
    EXPECT_EQ(1u, delta(7));
    EXPECT_EQ(2u, delta(3));  // samples and format
    EXPECT_EQ(1u, delta(2));
    EXPECT_EQ(&format, state->targets[0].format);
    EXPECT_EQ(4, state->targets[0].samples);

    memcpy(before, gl->state.counters, sizeof(before));
    cstate_set_render_target(state.get(), 0, &format, 4, gl);
    for (uint32_t i = 0; i < GLES_STATE_COUNTERS; ++i) {
        EXPECT_EQ(0u, delta(i)) << "counter " << i;
    }
    cstate_set_render_target(state.get(), 1, &format, 2, gl);
    EXPECT_EQ(0, memcmp(expected, raster, sizeof(raster)));
    EXPECT_EQ(0u, delta(2));
    EXPECT_EQ(1u, delta(8));

    // An attached blend state takes the target's format and the context
    // (whose counters it then bumps itself).
    cblend_state blend{};
    cblend_state_init(&blend, device, nullptr);
    cstate_set_blend_target(state.get(), 0, &blend, gl);
    EXPECT_EQ(gl, blend.context);
    EXPECT_EQ(format, blend.format_word);
    blend.context = nullptr;

    memcpy(before, gl->state.counters, sizeof(before));
    cstate_set_render_target_count(state.get(), 3, gl);
    EXPECT_EQ(1u, delta(7));
    EXPECT_EQ(1u, delta(3));
    EXPECT_EQ(3u, state->target_count);
    EXPECT_EQ(3, blend.target_count);
    cstate_set_render_target_count(state.get(), 3, gl);
    EXPECT_EQ(1u, delta(7));

    // Unbinding the surface leaves the target without a format.
    cstate_set_render_target(state.get(), 0, nullptr, 4, nullptr);
    EXPECT_EQ(0u, blend.format_word);
    cblend_state_release(&blend);
    cstate_draw_state_term(state.get());
}

}  // namespace
}  // namespace cstate_stage_variants_test
