/*
 * Draws through a pipeline whose vertex and fragment stages come from one linked program, and
 * checks when the program's descriptors are reused, rebuilt or left dirty. A recording hook stands
 * in for the program's stage information; a global status makes it succeed, return nothing or run
 * out of descriptor memory. The fixture wires the executables, pipeline, frame key and cache
 * together, and its Draw helper prepares one draw and finds the resulting Dcd. The tests then
 * compare the Dcd's pointer fields between draws, or the status and dirty flags after a failure.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/pso/cstate_program_draw.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/cstate_draw_fixture.h"

namespace cstate_program_draw_test {
namespace {

struct BindingCall {
    uint32_t slot;
    const cpom_variant_entry* binding;
};
// Shared by the hook and the tests, so SetUp must clear it; otherwise calls from an earlier test
// would be counted.
std::vector<BindingCall> g_bindings;
// 0: a stage without tables; 1: a uniform block after the descriptor
// memory is gone; 3: no program information.
int g_binding_status = 0;

// Installed as the program's stage_info hook. It records the call before looking at
// g_binding_status, so failing calls are recorded too.
const cstate_stage_program_info* RecordBindings(void* user, const cstate_draw_state* state, uint32_t slot,
                                                const cpom_variant_entry* binding)
{
    g_bindings.push_back({slot, binding});
    // Static because the caller receives a pointer to it. One uniform and a 256-byte default block
    // make the stage need descriptor memory, which is what turns the empty arenas into a failure.
    static const cstate_stage_program_info kBlock = [] {
        cstate_stage_program_info info{};
        info.buffer_address_first = CSTATE_NO_UNIFORM;
        info.runtime_size_first = CSTATE_NO_UNIFORM;
        info.uniform_count = 1;
        info.default_block_length = 256;
        return info;
    }();
    static cmem_chunk_list unset{};
    static const cstate_desc_arenas exhausted{&unset, &unset, &unset, &unset};
    if (g_binding_status == 3) {
        return nullptr;
    }
    if (g_binding_status == 1) {
        // The hook gets a const state, so the cast is needed to swap the arenas in the middle of a
        // bind. The swap is not undone here: later carving through this state finds the empty
        // lists as well, so status 1 belongs at the end of a test.
        const_cast<cstate_draw_state*>(state)->desc_arenas = &exhausted;
        return &kBlock;
    }
    return cstate_test::Program::NoTables(user, state, slot, binding);
}

// A program object's draws through a pipeline whose vertex and fragment
// stages are served by one linked program.
class CstateProgramDraw : public cstate_test::DrawState {
protected:
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
    };
    void SetUp() override
    {
        DrawState::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_bindings.clear();
        g_binding_status = 0;
        program.record.stage_info = RecordBindings;
        program.Bind(&state);
        // The vertex stage's two variants share the executable's parts.
        vertex_variants[0] = program.vertex.variant;
        vertex_variants[1] = program.vertex.variant;
        vertex_variants[0].variant_flags = CSTATE_KEY_VERTEX_A;
        vertex_variants[1].variant_flags = CSTATE_KEY_VERTEX_B;
        for (uint32_t i = 0; i < 2; ++i) {
            vertex_entries[i].variant = &vertex_variants[i];
            vertex_entries[i].tables = &program.vertex.tables;
        }
        vertex_executable.set.entries = vertex_entries;
        vertex_executable.set.variant_count = 2;
        fragment_executable.set.entries = &program.fragment.entry;
        fragment_executable.set.variant_count = 1;
        linked = std::make_unique<cpom_linked_program>();
        // Index 1 is the vertex stage and 5 the fragment stage, in the linked program and in the
        // pipeline's stage_instances alike. Both stages point to one instance, which makes them a
        // single program.
        linked->executables[1] = &vertex_executable;
        linked->executables[5] = &fragment_executable;
        instance.program = linked.get();
        pipeline.stage_instances[1] = &instance;
        pipeline.stage_instances[5] = &instance;
        pipeline.stage_flags = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
        state.pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
        state.program_changed = 1;
        frame_key = 0x100000001;
        // The state holds a pointer to the key, so a test starts a new frame by changing
        // frame_key's value, and drops the frame by clearing the pointer.
        state.frame = &frame_key;
        gl = std::make_unique<gles_context>();
        cache.context = gl.get();
        // The cache starts fully dirty, so the first draw has to build everything.
        cstate_program_state_mark_all(&cache);
        storage = std::make_unique<RecordStorage>();
        request.kind = CSTATE_JOB_APPLICATION_DRAW;
        request.stage_select = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
        request.topology = 4;
        request.index_count = 3;
        request.instance_count = 1;
        request.last = 2;
    }
    void TearDown() override
    {
        // The pipeline is a member of this fixture, so the state lets go of it before the base
        // class tears the state down.
        state.pipeline = nullptr;
        state.draw_program = nullptr;
        DrawState::TearDown();
    }
    // One draw into a fresh record: its status, and the Dcd of its binning
    // job (null when none was registered).
    int Draw(const cstate_dcd** out)
    {
        // Each draw reuses the same storage and overwrites the previous record. Dcds from earlier
        // draws are still compared afterwards, as they are reached through the job's pointer field
        // and not kept in the record.
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        const int status = cstate_prepare_program_draw(&state, &request, record, &cache);
        *out = nullptr;
        // The job list may hold other job types, so the type is checked before the Dcd pointer is
        // followed. With several binning jobs the last one wins.
        for (uint32_t i = 0; i < record->job_count; ++i) {
            const auto* job = static_cast<const uint8_t*>(record->jobs[i].job);
            const auto* bjd = reinterpret_cast<const cstate_bjd*>(job);
            if (gles_block_load(*bjd, CSTATE_BJD_JOB_TYPE) == CSTATE_JOB_TYPE_BINNING) {
                *out = static_cast<const cstate_dcd*>(cstate_desc_follow(job, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
            }
        }
        return status;
    }
    static uint32_t PsoOf(const cstate_dcd* dcd)
    {
        // Returns the raw 32-bit pointer field. Equal values in two Dcds mean that both draws use
        // the same copy.
        return gles_block_load(*dcd, CSTATE_DCD_PSO_PTR);
    }
    static uint32_t DydOf(const cstate_dcd* dcd)
    {
        return gles_block_load(*dcd, CSTATE_DCD_DYD_PTR);
    }
    cstate_test::Program program;
    cpom_stage_variant vertex_variants[2]{};
    cpom_variant_entry vertex_entries[2]{};
    cpom_stage_executable vertex_executable{};
    cpom_stage_executable fragment_executable{};
    std::unique_ptr<cpom_linked_program> linked;
    cpom_program_instance instance{};
    cpom_pipeline pipeline{};
    uint64_t frame_key = 0;
    std::unique_ptr<gles_context> gl;
    cstate_program_state cache{};
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    cstate_job_request request{};
};

// Two unchanged draws share the program's Pso and Dyd; a program change
// and a new frame each give fresh copies.
TEST_F(CstateProgramDraw, UnchangedDrawsShareThePsoAndDyd)
{
    const cstate_dcd* first = nullptr;
    ASSERT_EQ(0, Draw(&first));
    ASSERT_NE(nullptr, first);
    // A successful draw consumes the change flag and all dirty state; the second draw can only
    // share the copies because of this.
    EXPECT_EQ(0, state.program_changed);
    EXPECT_EQ(0u, cache.dirty);
    EXPECT_EQ(0, cache.rebuild_all);
    EXPECT_EQ(&vertex_entries[0], state.vertex_variants[0]);
    EXPECT_EQ(&vertex_entries[1], state.vertex_variants[1]);
    EXPECT_NE(0u, PsoOf(first));
    EXPECT_NE(0u, DydOf(first));
    const uint32_t pso = PsoOf(first);
    const uint32_t dyd = DydOf(first);
    // The copy is built from the program: its fragment stage runs.
    auto* built = static_cast<cstate_pso*>(cstate_desc_follow(first, pso));
    ASSERT_NE(nullptr, built);
    EXPECT_EQ(1u, gles_block_load(*cstate_pso_part<cstate_fsd>(built, CSTATE_PSO_FSD_BYTE), CSTATE_FSD_FS_ON));

    const cstate_dcd* second = nullptr;
    ASSERT_EQ(0, Draw(&second));
    ASSERT_NE(nullptr, second);
    // The Dcd is new for each draw even when the Pso and Dyd it points to are shared.
    EXPECT_NE(first, second);
    EXPECT_EQ(pso, PsoOf(second));
    EXPECT_EQ(dyd, DydOf(second));
    // The frame's shared bindless block and thread storage are carved once.
    EXPECT_EQ(gles_block_load(*first, CSTATE_DCD_TSD_PTR), gles_block_load(*second, CSTATE_DCD_TSD_PTR));
    EXPECT_EQ(gles_block_load(*first, CSTATE_DCD_BINDLESS_PTR), gles_block_load(*second, CSTATE_DCD_BINDLESS_PTR));

    // glUseProgram of another program: everything is dirty again.
    cstate_program_state_mark_all(&cache);
    state.program_changed = 1;
    const cstate_dcd* third = nullptr;
    ASSERT_EQ(0, Draw(&third));
    ASSERT_NE(nullptr, third);
    EXPECT_NE(pso, PsoOf(third));
    EXPECT_NE(dyd, DydOf(third));

    // A new frame empties the cache even without a change.
    frame_key = 0x200000001;
    const cstate_dcd* fourth = nullptr;
    ASSERT_EQ(0, Draw(&fourth));
    ASSERT_NE(nullptr, fourth);
    EXPECT_NE(PsoOf(third), PsoOf(fourth));
    EXPECT_NE(DydOf(third), DydOf(fourth));
    EXPECT_NE(gles_block_load(*third, CSTATE_DCD_TSD_PTR), gles_block_load(*fourth, CSTATE_DCD_TSD_PTR));
}

// Without a frame nothing is built; a failing step leaves the dirty state
// so that the next draw rebuilds the same parts.
TEST_F(CstateProgramDraw, FailuresKeepTheDirtyState)
{
    // A missing frame is reported as status 2 and registers no job.
    state.frame = nullptr;
    const cstate_dcd* dcd = nullptr;
    EXPECT_EQ(2, Draw(&dcd));
    EXPECT_EQ(0u, record->job_count);
    state.frame = &frame_key;
    g_binding_status = 3;
    EXPECT_EQ(3, Draw(&dcd));
    EXPECT_EQ(nullptr, dcd);
    // SetUp marked everything dirty, and the failed draw must not clear any of it. The retry below
    // succeeds without another mark_all, relying on exactly these flags.
    EXPECT_NE(0u, cache.dirty);
    EXPECT_EQ(1, cache.rebuild_all);
    EXPECT_EQ(1, state.program_changed);
    g_binding_status = 0;
    EXPECT_EQ(0, Draw(&dcd));
    EXPECT_NE(nullptr, dcd);
}

// A fragment variant from the blend linkage gets its bindings as stage 5
// and the Fsd's IbCount cleared; without one nothing happens.
TEST_F(CstateProgramDraw, ExtraFragmentExecutableBindsStageFive)
{
    // This test calls the bind function directly, without a Draw before it, so it gives the Dcd a
    // descriptor table itself.
    auto* table = static_cast<uint8_t*>(cstate_desc_carve(&alternate, CSTATE_PROGRAM_DESCR_TBL_BYTES, 5));
    ASSERT_NE(nullptr, table);
    gles_block_store(*dcd, CSTATE_DCD_DESCR_TBL_PTR, Low(table));
    auto* fsd = Part<cstate_fsd>(CSTATE_PSO_FSD_BYTE);
    // The 7 is a marker: any non-zero count shows whether the call cleared the field.
    gles_block_store(*fsd, CSTATE_FSD_IB_COUNT, 7);
    EXPECT_EQ(0, cstate_bind_extra_fragment_executable(nullptr, &state, dcd, nullptr));
    EXPECT_TRUE(g_bindings.empty());
    EXPECT_EQ(7u, gles_block_load(*fsd, CSTATE_FSD_IB_COUNT));
    const cstate_fragment_variant variant{};
    EXPECT_EQ(0, cstate_bind_extra_fragment_executable(nullptr, &state, dcd, &variant));
    ASSERT_EQ(1u, g_bindings.size());
    EXPECT_EQ(5u, g_bindings[0].slot);
    // The binding handed to the hook is the state's fragment_variant, not the variant argument,
    // whose presence only triggers the bind.
    EXPECT_EQ(state.fragment_variant, g_bindings[0].binding);
    EXPECT_EQ(0u, gles_block_load(*fsd, CSTATE_FSD_IB_COUNT));
    g_binding_status = 1;
    gles_block_store(*fsd, CSTATE_FSD_IB_COUNT, 7);
    EXPECT_EQ(1, cstate_bind_extra_fragment_executable(nullptr, &state, dcd, &variant));
    // The count is cleared only once the bindings succeed, so after status 1 the marker is still
    // there.
    EXPECT_EQ(7u, gles_block_load(*fsd, CSTATE_FSD_IB_COUNT));
}

}  // namespace
}  // namespace cstate_program_draw_test
