/*
 * Tests how a draw advances the transform feedback buffers and which program supplies the capture
 * layout. cstate_account_xfb takes the layout, streams and stage mask from the draw state and the
 * vertex range from the request. It either adds bytes to the streams on the CPU or, on the slow
 * path, leaves them alone and adds a job to the record that names the state block, the query and
 * the strides. In the last test cstate_xfb_take_layout puts the layout into the state; the fixture
 * supplies a hand-made one instead.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_xfb_account.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

class CstateXfbAccount : public cstate_test::DescArena {
protected:
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(16)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it is checked
        // here before the context is used.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(0, cmem_chunk_list_init(&counting, context, 12, 0, &counting_set));
        counting_ready = true;
        arenas.counting = &counting;
        gl = std::make_unique<gles_context>();
        gl->driver_context = context;
        ASSERT_EQ(0, cstate_descriptor_builders_init(gl.get()));
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        state->mode = 1;
        state->stage_mask = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
        state->xfb_was_active = 1;
        state->xfb_primitive_code = 4;  // triangles
        state->xfb_layout = &layout;
        state->xfb_streams = &streams;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        request.context = gl.get();
        request.instance_count = 1;
        request.first = 0;
        // The range includes both ends: 9 - 0 + 1 = ten vertices, one more than three triangles
        // need.
        request.last = 9;
    }
    // Runs even when SetUp stopped early, hence the checks for what was made. The counting list
    // was made with the base fixture's context, so the base is torn down last.
    void TearDown() override
    {
        if (gl != nullptr) {
            cstate_descriptor_builders_term(gl.get());
        }
        if (counting_ready) {
            cmem_chunk_list_term(&counting);
        }
        DescArena::TearDown();
    }
    cmem_chunk_list counting{};
    cmem_chunk_set* counting_set = nullptr;
    bool counting_ready = false;
    std::unique_ptr<gles_context> gl;
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    // Count, strides and modes. The CPU path advances the buffers of modes 0, 1 and 2 alike, while
    // the job's input gets stride 0 for mode 2.
    cstate_xfb_layout layout{3, {16, 12, 40, 0}, {0, 1, 2, 0}};
    cstate_xfb_streams streams{};
    cstate_job_request request{};
    cstate_bjd bjd{};
};

// Ten triangle vertices hold three whole triangles: nine vertices a
// buffer.
TEST_F(CstateXfbAccount, CpuCountsWholePrimitives)
{
    // A nonzero start shows that the call adds to the total: 100 + 9 * 16 = 244.
    streams.buffers[0].used = 100;
    ASSERT_EQ(0, cstate_account_xfb(state.get(), &request, record, &bjd));
    EXPECT_EQ(100u + 9 * 16, streams.buffers[0].used);
    EXPECT_EQ(9u * 12, streams.buffers[1].used);
    EXPECT_EQ(9u * 40, streams.buffers[2].used);
    EXPECT_EQ(0u, streams.buffers[3].used);
    EXPECT_EQ(0u, record->job_count);

    // Instanced: n * ((2 * (w >> 5) + 1) << (w & 31)) vertices.
    request.instance_count = 2;
    // w = 2 gives (2 * 0 + 1) << 2 = 4, so two instances make 8 vertices, of which 6 form whole
    // triangles: 96 bytes. The range of ten would give 18 vertices instead.
    request.vertex_out_byte = 2;  // 4 vertices an instance
    // Cleared in place, because calls accumulate and the state points at this object.
    streams = {};
    ASSERT_EQ(0, cstate_account_xfb(state.get(), &request, record, &bjd));
    EXPECT_EQ(6u * 16, streams.buffers[0].used);
}

// A geometry-emulated draw counts only in its rendering draw.
TEST_F(CstateXfbAccount, GeometryCountsInItsRenderingDraw)
{
    state->stage_mask |= CSTATE_STAGE_BIT_GEOMETRY;
    // Succeeds without counting: the rendering draw below counts the same capture, and adding it
    // here too would advance the buffers twice.
    ASSERT_EQ(0, cstate_account_xfb(state.get(), &request, record, &bjd));
    EXPECT_EQ(0u, streams.buffers[0].used);
    state->mode = CSTATE_MODE_GEOMETRY_RENDERING;
    ASSERT_EQ(0, cstate_account_xfb(state.get(), &request, record, &bjd));
    EXPECT_EQ(9u * 16, streams.buffers[0].used);
}

// On the slow path the FCP counts: the CPU counters stay, and the job
// reads the state block, the query word and the strides.
TEST_F(CstateXfbAccount, SlowPathCountsOnTheGpu)
{
    state->xfb_slow_path = 1;
    state->xfb_state_block = 0x123450;
    auto* query = static_cast<uint8_t*>(cstate_desc_carve(&primary, 16, 4));
    ASSERT_NE(nullptr, query);
    // The field keeps the low 32 bits; the rest comes from the descriptor's own address, so the
    // job's table can still hold the full query address.
    gles_block_store(bjd, CSTATE_BJD_PRIMITIVES_QUERY_RESULT_PTR,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(query)));
    // The descriptor must sit in the window it names.
    auto* placed = static_cast<cstate_bjd*>(cstate_desc_carve(&primary, sizeof(cstate_bjd), 6));
    ASSERT_NE(nullptr, placed);
    memcpy(placed, &bjd, sizeof(bjd));
    ASSERT_EQ(0, cstate_account_xfb(state.get(), &request, record, placed));
    EXPECT_EQ(0u, streams.buffers[0].used);
    ASSERT_EQ(1u, record->job_count);
    const auto* job = static_cast<const uint8_t*>(record->jobs[0].job);
    EXPECT_EQ(6u, cstate_field_load(job, CSTATE_FCP_TYPE));
    // The output part starts 48 bytes into the job and holds the address in units of 16 bytes:
    // 0x123450 >> 4 = 0x12345.
    EXPECT_EQ(0x12345u, cstate_field_load(job + 48, CSTATE_FCPOUT_DMA_OUT_ADDR));
    const auto table_low = static_cast<uint32_t>(cstate_field_load(job, CSTATE_FCP_CSHARP_ADDR));
    const auto* table = static_cast<const uint8_t*>(cstate_desc_follow(job, table_low));
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(table) % 256) << "the overflow descriptor's boundary";
    // Table entries are 8 bytes apart: the state block, then the query, then the stride input.
    EXPECT_EQ(0x123450u, cstate_field_load(table, CSTATE_FCPCS_ADDRESS));
    EXPECT_EQ(4u, cstate_field_load(table, CSTATE_FCPCS_SIZE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(query), cstate_field_load(table + 8, CSTATE_FCPCS_ADDRESS));
    EXPECT_EQ(1u, cstate_field_load(table + 8, CSTATE_FCPCS_SIZE));
    EXPECT_EQ(2u, cstate_field_load(table + 16, CSTATE_FCPCS_SIZE));
    const auto* input = reinterpret_cast<const uint32_t*>(
        static_cast<uintptr_t>(cstate_field_load(table + 16, CSTATE_FCPCS_ADDRESS)));
    EXPECT_TRUE(Inside(&counting, input));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(input) % 256);
    const uint32_t expected[5] = {16, 12, 0, 0, 3};  // kind 2 is not counted
    EXPECT_EQ(0, memcmp(expected, input, sizeof(expected)));
}

// The capture layout is the one of the last vertex-processing stage the
// draw runs: geometry, else tessellation evaluation, else vertex, read
// from that stage's own linked program (separable programs each have
// theirs) or from the program that replaces the pipeline.
TEST(CstateXfbLayout, IsTakenFromTheCaptureStagesProgram)
{
    struct Stage {
        uint32_t slot;
        uint32_t stride;
    };
    const Stage stages[] = {{CPOM_STAGE_VERTEX, 16}, {CPOM_STAGE_TESS_EVAL, 24}, {CPOM_STAGE_GEOMETRY, 40}};
    std::unique_ptr<cpom_linked_program> programs[3];
    cpom_program_instance instances[3] = {};
    cpom_pipeline pipeline{};
    // Strides 16, 24 and 40 mark the programs, so the stride found tells which stage's program was
    // read. Buffer 1 is flagged empty and must come out as mode 1 with its stride of 4 kept.
    for (uint32_t i = 0; i < 3; ++i) {
        programs[i] = std::make_unique<cpom_linked_program>();
        cpom_xfb_varying_list& xfb = programs[i]->symbols.xfb;
        xfb.buffer_count = 2;
        xfb.buffers[0].stride = stages[i].stride;
        xfb.buffers[1].stride = 4;
        xfb.buffers[1].empty = 1;
        instances[i].program = programs[i].get();
        pipeline.stage_instances[stages[i].slot] = &instances[i];
    }
    auto state = std::make_unique<cstate_draw_state>();
    // The draw state only reads the pipeline here.
    state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
    const struct {
        const char* what;
        uint16_t flags;
        uint32_t stride;
    } cases[] = {
        {"vertex and fragment", CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT, 16},
        {"tessellated",
         CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION |
             CSTATE_STAGE_BIT_FRAGMENT,
         24},
        {"geometry after tessellation",
         CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION |
             CSTATE_STAGE_BIT_GEOMETRY,
         40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three instances stay in place throughout, so the flags alone decide the stage.
        pipeline.stage_flags = c.flags;
        cstate_xfb_take_layout(state.get());
        ASSERT_NE(nullptr, state->xfb_layout);
        EXPECT_EQ(2u, state->xfb_layout->count);
        EXPECT_EQ(c.stride, state->xfb_layout->stride[0]);
        EXPECT_EQ(0u, state->xfb_layout->mode[0]);
        EXPECT_EQ(4u, state->xfb_layout->stride[1]);
        EXPECT_EQ(1u, state->xfb_layout->mode[1]) << "nothing is written to the second buffer";
    }

    // A program that replaces the pipeline serves every stage.
    cpom_linked_program override_program{};
    // The pipeline's flags still name a geometry stage with stride 40; a result of 12 shows that
    // the override's mask and program replace them.
    override_program.stage_mask = CSTATE_STAGE_BIT_VERTEX;
    override_program.symbols.xfb.buffer_count = 1;
    override_program.symbols.xfb.buffers[0].stride = 12;
    state->program_override = &override_program;
    cstate_xfb_take_layout(state.get());
    ASSERT_NE(nullptr, state->xfb_layout);
    EXPECT_EQ(1u, state->xfb_layout->count);
    EXPECT_EQ(12u, state->xfb_layout->stride[0]);
    state->program_override = nullptr;

    // Without a program nothing is captured, and a draw needs no buffer.
    pipeline.stage_flags = CSTATE_STAGE_BIT_VERTEX;
    // The vertex flag stays set but has no instance behind it. The override had to be removed
    // first, or it would still supply the layout.
    pipeline.stage_instances[CPOM_STAGE_VERTEX] = nullptr;
    cstate_xfb_take_layout(state.get());
    EXPECT_EQ(nullptr, state->xfb_layout);
    EXPECT_EQ(1, cstate_xfb_has_room(state.get(), state->xfb_layout, 6));
    // The pipeline is a local object that the state holds no reference to, so the pointer is
    // cleared before the state is destroyed.
    state->pipeline = nullptr;
}

}  // namespace
