/*
 * Drives cstate_emit_draw_jobs and cstate_build_draw_job on a bound test program and checks which
 * jobs end up in the draw record, in which order and with which dependencies. The emit tests hand
 * over the fixture's own bjd and dcd, while the build tests let the call make a block and then
 * follow its pointers from the registered job. The draw state, the blend state, the request and
 * the record are shared by the steps of a test, so a step that counts jobs afresh first
 * initialises the record again. Refused draws are checked by their status and by a record that
 * still holds no job.
 */
#include <GLES3/gl32.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "gles/cobj/gles_format.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_emit.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/tests/cstate_draw_fixture.h"

namespace draw_emit_test {

using cstate_test::Executable;
using cstate_test::Program;

// The record lives inside storage, which must therefore neither be resized nor freed while record
// is in use. Calling cstate_draw_record_init again on the same bytes gives an empty record, which
// is how the tests start a new case without another allocation.
class CstateDrawEmit : public cstate_test::DrawState {
protected:
    void SetUp() override
    {
        DrawState::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be looked up here to stop this one as well.
        ASSERT_FALSE(HasFatalFailure());
        storage.resize(cstate_draw_record_storage_size(16));
        record = cstate_draw_record_init(storage.data(), storage.size());
        ASSERT_NE(nullptr, record);
        program.Bind(&state);
        request.kind = CSTATE_JOB_APPLICATION_DRAW;
        request.topology = 7;  // triangle list
        // Both ends are inclusive: 0 to 2 is 2 - 0 + 1 = 3 vertices, the count the built job is
        // later checked for.
        request.first = 0;
        request.last = 2;
        request.instance_count = 1;
        request.app_draw = 1;
    }
    // Entries are numbered in the order of registration. The pointer is dereferenced unchecked, so
    // index must name a job that has been registered.
    const cstate_job_entry& Job(int32_t index)
    {
        return *cstate_draw_record_job(record, index);
    }
    // Valid only for entries whose job is a cstate_bjd. The copy jobs of a geometry pass use
    // another layout and are read through cstate_field_load instead.
    uint32_t Pass(int32_t index)
    {
        return gles_block_load(*static_cast<const cstate_bjd*>(Job(index).job), CSTATE_BJD_PROCESSING_PASS);
    }
    // Target 0 is RGBA8 and blends, its state built as the draw's program
    // writes it; the caller hands it a blend shader.
    void BlendTargetZeroAsRgba8()
    {
        const gles_format rgba8 = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
        const cobj_format word = gles_format_to_pixel_format(&rgba8);
        cblend_state_set_target_format(&blend, &word, 0);
        cblend_state_set_enable(&blend, 1);
        cblend_state_set_shader_output_type(&blend, 0);
        cblend_state_set_shader_output_info(&blend, 0);
        cblend_state_set_program_flag(&blend, 0);
        program.record.blend.written_masks[0] = 0xF;
        program.record.blend.has_linked_program = 1;
        program.record.blend.linked_outputs = 0xF;
    }
    std::vector<uint8_t> storage;
    cstate_draw_record* record = nullptr;
    Program program;
    cstate_job_request request{};
};

// Each size is the maximum over the stages that count, taken separately: size_1 from word116 and
// size_2 from tls_size. With vertex (16, 64) and fragment (48, 32) the result is 48 and 64, one
// from each stage.
TEST_F(CstateDrawEmit, StorageSizesCountOnlyUnderThePipelinesStorageFlag)
{
    program.vertex.variant.word116 = 16;
    program.vertex.variant.tls_size = 64;
    program.fragment.variant.word116 = 48;
    program.fragment.variant.tls_size = 32;
    Executable binning;
    binning.variant.tls_size = 512;
    // This executable has the largest tls_size of the vertex side, 512, so a size_2 of 512 shows
    // that it was counted; the cases without capture must not reach it.
    state.vertex_variants[0] = const_cast<cpom_variant_entry*>(binning.get());
    // The two evaluation variants: the second runs only without geometry.
    Executable evaluation[2];
    evaluation[0].variant.tls_size = 100;
    evaluation[1].variant.tls_size = 700;
    state.tes_variants[0] = evaluation[0].get();
    state.tes_variants[1] = evaluation[1].get();
    const uint32_t tess = CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION;
    cpom_pipeline pipeline{};
    struct Case {
        const char* name;
        bool pipeline;
        uint8_t flag;
        uint8_t xfb;
        uint32_t extra_stages;
        uint32_t size_1, size_2;
    };
    // In the tessellation cases the second evaluation variant wins with 700. Adding geometry drops
    // both it and the fragment stage, so size_2 falls to the first variant's 100 and size_1 to the
    // vertex stage's 16.
    const Case cases[] = {
        {"no pipeline", false, 0, 0, 0, 0, 0},
        {"no storage flag", true, 0, 0, 0, 0, 0},
        {"vertex and fragment", true, 1, 0, 0, 48, 64},
        {"capture adds the binning executable", true, 1, 1, 0, 48, 512},
        {"geometry leaves the fragment stage out", true, 1, 0, CSTATE_STAGE_BIT_GEOMETRY, 16, 64},
        {"both evaluation variants", true, 1, 0, tess, 48, 700},
        {"geometry leaves the second evaluation variant out", true, 1, 0, tess | CSTATE_STAGE_BIT_GEOMETRY, 16,
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline.special_flag = c.flag;
        // The state holds its pipeline as a cstate_refcounted pointer, hence the cast. A null
        // pipeline must give zero sizes just as a cleared flag does.
        state.pipeline = c.pipeline ? reinterpret_cast<cstate_refcounted*>(&pipeline) : nullptr;
        state.xfb_was_active = c.xfb;
        state.stage_mask = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT | c.extra_stages;
        // Starting from 99, which no case expects, shows that both results are written even when
        // they are zero.
        uint32_t size_1 = 99;
        uint32_t size_2 = 99;
        cstate_draw_storage_sizes(&state, &size_1, &size_2);
        EXPECT_EQ(c.size_1, size_1);
        EXPECT_EQ(c.size_2, size_2);
    }
    // The pipeline and the evaluation variants are locals of this body, while the state lives on
    // into the fixture's teardown.
    state.pipeline = nullptr;
    state.tes_variants[0] = nullptr;
    state.tes_variants[1] = nullptr;
}

TEST_F(CstateDrawEmit, PlainDrawRegistersItsBinningJob)
{
    request.indirect = 1;
    // Planted so that a wait would be visible: a draw that depended on the last job would carry 0
    // as its first dependency instead of -1.
    record->last_job = 0;
    ASSERT_EQ(0, cstate_emit_draw_jobs(&state, &request, record, bjd, dcd));
    ASSERT_EQ(1u, record->job_count);
    const cstate_job_entry& job = Job(0);
    EXPECT_EQ(CSTATE_RECORD_KIND_BINNING, job.record_kind);
    EXPECT_EQ(bjd, job.job);
    EXPECT_EQ(1u, job.count);
    EXPECT_EQ(1, job.first_flag);
    EXPECT_EQ(0, job.second_flag);
    // An application draw does not wait for the record's last job.
    EXPECT_EQ(-1, job.first_dependency);
    EXPECT_EQ(0, record->last_job);
}

// The draw's cstate_bjd serves as the third pass, and the two earlier passes run from copies of
// it. In a chained draw each job waits for the entry before it; in an application draw all three
// carry -1, even between the passes.
TEST_F(CstateDrawEmit, TessellatedDrawRegistersThreePassesInOrder)
{
    state.stage_mask |= CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION;
    // Set on the draw's own job so that the copies can be told from it: they must have the bit
    // cleared without the original losing it.
    gles_block_store(*bjd, CSTATE_BJD_OUTPUT_INDEX_ENABLE, 1);
    struct Case {
        const char* name;
        uint8_t app_draw;
        int32_t dependencies[3];
    };
    // Entries: a job registered before the draw, then passes 1, 2 and the
    // binning job.
    const Case cases[] = {
        {"application draw", 1, {-1, -1, -1}},
        {"chained draw", 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = cstate_draw_record_init(storage.data(), storage.size());
        // Takes entry 0, so the draw's jobs are entries 1 to 3 and the chained case has an earlier
        // job to wait for.
        const cstate_job_registration before{5, 0, 0, 0, 0, 0};
        record->last_job = cstate_draw_record_add_job(record, &before, nullptr);
        request.app_draw = c.app_draw;
        ASSERT_EQ(0, cstate_emit_draw_jobs(&state, &request, record, bjd, dcd));
        ASSERT_EQ(4u, record->job_count);
        const uint32_t kinds[] = {CSTATE_RECORD_KIND_TESS_PASS_1, CSTATE_RECORD_KIND_TESS_PASS_2,
                                  CSTATE_RECORD_KIND_BINNING};
        for (int32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(kinds[i], Job(i + 1).record_kind);
            EXPECT_EQ(static_cast<uint32_t>(i + 1), Pass(i + 1));
            EXPECT_EQ(c.dependencies[i], Job(i + 1).first_dependency);
        }
        // The pass copies drop the output index; the binning job keeps it.
        EXPECT_EQ(0u, gles_block_load(*static_cast<const cstate_bjd*>(Job(1).job), CSTATE_BJD_OUTPUT_INDEX_ENABLE));
        EXPECT_EQ(1u, gles_block_load(*bjd, CSTATE_BJD_OUTPUT_INDEX_ENABLE));
        // Entry 3 is the binning job, so a chained draw that follows would wait for the whole
        // tessellated draw.
        EXPECT_EQ(3, record->last_job);
    }

    // The rendering draw of a geometry pass adds no passes.
    record = cstate_draw_record_init(storage.data(), storage.size());
    // The tessellation bits are still in stage_mask, so it is the mode alone that keeps the two
    // extra passes away.
    state.mode = CSTATE_MODE_GEOMETRY_RENDERING;
    ASSERT_EQ(0, cstate_emit_draw_jobs(&state, &request, record, bjd, dcd));
    EXPECT_EQ(1u, record->job_count);
}

// The same layer count of 6 is present in both halves. Without the geometry bit it is ignored and
// the job counts 1; with the bit the job counts 6.
TEST_F(CstateDrawEmit, GeometryDrawCountsTheFramebuffersLayers)
{
    state.layer_count = 6;
    ASSERT_EQ(0, cstate_emit_draw_jobs(&state, &request, record, bjd, dcd));
    EXPECT_EQ(1u, Job(0).count);

    record = cstate_draw_record_init(storage.data(), storage.size());
    state.stage_mask |= CSTATE_STAGE_BIT_GEOMETRY;
    ASSERT_EQ(0, cstate_emit_draw_jobs(&state, &request, record, bjd, dcd));
    EXPECT_EQ(6u, Job(0).count);
}

TEST_F(CstateDrawEmit, ApplicationDrawBuildsABlockTheRecordHolds)
{
    state.dirty = 0;
    ASSERT_EQ(0, cstate_build_draw_job(&state, &request, record));
    ASSERT_EQ(1u, record->job_count);
    // The job descriptor is at the start of the block, so the job's address is also the base for
    // the CSTATE_BLOCK_ offsets used below.
    const auto* block = static_cast<const uint8_t*>(Job(0).job);
    const auto& job = *reinterpret_cast<const cstate_bjd*>(block);
    EXPECT_EQ(CSTATE_RECORD_KIND_BINNING, Job(0).record_kind);
    // Byte 16 begins at bit 128 and the job type one bit later, so type 4 reads as 4 << 1 = 8.
    EXPECT_EQ(8, block[16]);
    EXPECT_EQ(3u, gles_block_load(job, CSTATE_BJD_VERTEX_COUNT));
    EXPECT_EQ(1u, gles_block_load(job, CSTATE_BJD_DRAW_COUNT));
    EXPECT_EQ(1u, gles_block_load(job, CSTATE_BJD_INSTANCE_COUNT));
    const auto* block_dcd = static_cast<const cstate_dcd*>(cstate_desc_follow(block, gles_block_load(job, CSTATE_BJD_DCD_PTR)));
    ASSERT_EQ(block + CSTATE_BLOCK_DCD, reinterpret_cast<const uint8_t*>(block_dcd));
    const auto* built = static_cast<const cstate_pso*>(
        cstate_desc_follow(block_dcd, gles_block_load(*block_dcd, CSTATE_DCD_PSO_PTR)));
    // The request's topology 7 arrives as 3: the Pso field has its own numbering, and the build
    // translates between the two.
    EXPECT_EQ(3u, gles_block_load(*built, CSTATE_PSO_TOPOLOGY));
    EXPECT_EQ(1u, gles_block_load(*built, CSTATE_PSO_FS_ENABLE));
    EXPECT_EQ(0u, gles_block_load(*built, CSTATE_PSO_RENDERING_DISABLE));
    // The state is left pointing at the Rmu inside this draw's block, not at one from an earlier
    // draw.
    EXPECT_EQ(block + CSTATE_BLOCK_RMU, state.current_rmu);
}

// An application draw whose target blends in a blend shader the program
// links no jump to is refused before any job is registered.
TEST_F(CstateDrawEmit, AnApplicationDrawWithAnUnlinkedBlendShaderRegistersNothing)
{
    state.dirty = 0;
    // Target 0 blends in a blend shader.
    BlendTargetZeroAsRgba8();
    cblend_shader shader{};
    blend.shader = &shader;
    // Cleared after the setters and the assignment of the shader, so that the draw starts from a
    // blend state marked as up to date. The check after the build confirms that the shader put in
    // by hand is still in place.
    blend.dirty = 0;
    // The test gives the program no blend_link, so nothing can supply the jump and the build
    // returns 3.
    EXPECT_EQ(3, cstate_build_draw_job(&state, &request, record));
    EXPECT_EQ(&shader, blend.shader) << "the draw blended in the shader";
    blend.shader = nullptr;
    EXPECT_EQ(0u, record->job_count);
}

// An application draw whose target blends in a blend shader binds the
// variant the program's linkage finds with the jump slots: the Pso's
// fragment descriptor takes that variant's property block (its code), the
// fragment bindings are built for it after the start values went to the
// program, and the draw state keeps the key's variant for the next draw.
// A linkage that finds no such variant refuses the draw, nothing recorded.
TEST_F(CstateDrawEmit, AnApplicationDrawBindsTheVariantItsBlendLinkageFinds)
{
    state.dirty = 0;
    BlendTargetZeroAsRgba8();
    cblend_shader shader{};
    shader.code_word = 0x40000;
    shader.program_value = 8;
    blend.shader = &shader;
    blend.dirty = 0;
    // The variant with the jump slots: its own code at 0x10000, one slot
    // 24 bytes after it.
    constexpr uint32_t kJumpingCode = 0x10000;
    Executable jumping;
    cstate_fragment_variant found{8, 24, 0x1, 0, {}, jumping.get()};
    cstate_fsd properties{};
    gles_block_store(properties, CSTATE_FSD_FS_ON, 1);
    gles_block_store(properties, CSTATE_FSD_PC, kJumpingCode);
    // The variant carries its properties as a copy of the bytes, so they must be complete before
    // this point.
    memcpy(found.properties, properties.bytes, sizeof(properties.bytes));
    // Log of the program's callbacks, and also their input, since found is what the linkage hands
    // out. bindings_when_stored notes how many fragment bindings had been asked for when the start
    // values arrived, which puts the two kinds of call in order.
    struct Seen {
        const cstate_fragment_variant* found;
        std::vector<uint32_t> keys;
        std::vector<uint8_t> stored;
        std::vector<const cpom_variant_entry*> fragment_bindings;
        size_t bindings_when_stored = 0;
    } seen{&found, {}, {}, {}, 0};
    cstate_blend_link link{};
    link.user = &seen;
    // The callbacks are plain function pointers and cannot capture, so they reach the log through
    // user. Answering key 2 only makes a draw with another key fail.
    link.find_variant = [](void* user, uint32_t key) -> const cstate_fragment_variant* {
        auto* s = static_cast<Seen*>(user);
        s->keys.push_back(key);
        return key == 2 ? s->found : nullptr;
    };
    // length counts bytes: eight 32-bit words come as 32. They are copied because the comparison
    // happens after the build has returned.
    link.store_start_values = [](void* user, const uint32_t* values, uint32_t length) {
        auto* s = static_cast<Seen*>(user);
        const auto* bytes = reinterpret_cast<const uint8_t*>(values);
        s->stored.assign(bytes, bytes + length);
        s->bindings_when_stored = s->fragment_bindings.size();
    };
    program.record.blend_link = &link;
    program.record.user = &seen;
    program.record.stage_info = [](void* user, const cstate_draw_state* s, uint32_t slot,
                                   const cpom_variant_entry* binding) {
        // Slot 5 is the fragment stage. All slots still get the fixture's usual answer, so the
        // logging does not change the draw.
        if (slot == 5) {
            static_cast<Seen*>(user)->fragment_bindings.push_back(binding);
        }
        return Program::NoTables(user, s, slot, binding);
    };

    ASSERT_EQ(0, cstate_build_draw_job(&state, &request, record));
    EXPECT_EQ(std::vector<uint32_t>{2}, seen.keys);
    // Must stop the test on an empty list: back() would be invalid and size() - 1 would wrap
    // around.
    ASSERT_FALSE(seen.fragment_bindings.empty());
    EXPECT_EQ(jumping.get(), seen.fragment_bindings.back()) << "the fragment bindings are the jumping variant's";
    // Exactly one fragment request may follow the storing. If there were two in all, the values
    // must have been stored when the count was 1.
    EXPECT_EQ(seen.fragment_bindings.size() - 1, seen.bindings_when_stored)
        << "its bindings are built after the start values are stored";
    EXPECT_EQ(program.fragment.get(), state.fragment_variant) << "the draw state keeps the key's variant";
    uint32_t starts[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    // The start value is the distance from the jump slot to the blend shader in units of 8 bytes:
    // the slot is at 0x10000 + 24 = 0x10018, and (0x40000 - 0x10018) >> 3 = 0x5FFD. The other
    // seven words are expected to stay 2.
    starts[0] = (0x40000 - (kJumpingCode + 24)) >> 3;
    ASSERT_EQ(sizeof(starts), seen.stored.size());
    EXPECT_EQ(0, memcmp(starts, seen.stored.data(), sizeof(starts)));
    ASSERT_EQ(1u, record->job_count);
    // These locals hide the fixture's members of the same names: the descriptors checked are those
    // of the block just built.
    const auto* bjd = static_cast<const cstate_bjd*>(Job(0).job);
    const auto* dcd = static_cast<const cstate_dcd*>(cstate_desc_follow(bjd, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    const cstate_fsd& fsd = *cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    EXPECT_EQ(kJumpingCode, gles_block_load(fsd, CSTATE_FSD_PC));
    EXPECT_EQ(0u, gles_block_load(fsd, CSTATE_FSD_IB_COUNT));

    // No variant with the jump slots: refused, nothing recorded.
    seen.found = nullptr;
    // Emptied so that values left from the successful draw cannot pass for a new call.
    seen.stored.clear();
    record = cstate_draw_record_init(storage.data(), storage.size());
    EXPECT_EQ(3, cstate_build_draw_job(&state, &request, record));
    EXPECT_EQ(0u, record->job_count);
    EXPECT_TRUE(seen.stored.empty()) << "no start values without a variant";
    blend.shader = nullptr;
}

// The rendering draw of a geometry pass draws as many vertices as the pass
// wrote: a GPU copy of the count the pass's builtins keep, registered
// before the draw's job, writes the job's vertex count.  A pass that kept
// no count leaves the draw nothing to draw from.
TEST_F(CstateDrawEmit, TheRenderingDrawOfAGeometryPassCopiesTheVertexCountIntoItsJob)
{
    state.dirty = 0;
    state.mode = CSTATE_MODE_GEOMETRY_RENDERING;
    // With neither a count address nor a pending patch the build returns 2 and registers nothing.
    state.geometry_builtins_address = 0;
    EXPECT_EQ(2, cstate_build_draw_job(&state, &request, record));
    EXPECT_EQ(0u, record->job_count);

    record = cstate_draw_record_init(storage.data(), storage.size());
    // The counters only lend their addresses: the test compares what the copy command names and
    // never runs the copy.
    alignas(16) uint32_t counters[8] = {};
    const uint64_t count = reinterpret_cast<uintptr_t>(&counters[3]);
    state.geometry_builtins_address = count;
    ASSERT_EQ(0, cstate_build_draw_job(&state, &request, record));
    ASSERT_EQ(2u, record->job_count);
    EXPECT_EQ(0u, Job(0).record_kind);
    EXPECT_EQ(0, Job(0).second_flag);
    EXPECT_EQ(CSTATE_RECORD_KIND_BINNING, Job(1).record_kind);
    const auto* dma = static_cast<const uint8_t*>(Job(0).job);
    EXPECT_EQ(0, dma[8]);  // one copy
    // The command's address is stored in units of 16 bytes, so it is multiplied back before use.
    const auto* command = reinterpret_cast<const uint8_t*>(
        static_cast<uintptr_t>(cstate_field_load(dma, CSTATE_FCP_DMA_CMD_ADDR) * 16));
    // The field's first is a bit position, and dividing by 8 gives its byte offset. The
    // destination lies inside the draw's own job, which is why the copy must be registered ahead
    // of it.
    const uint64_t vertex_count = reinterpret_cast<uintptr_t>(Job(1).job) + CSTATE_BJD_VERTEX_COUNT.first / 8;
    uint8_t expected[16] = {};
    // Both addresses are stored as 48 bits, low byte first: the destination in bytes 0 to 5 and
    // the source in bytes 6 to 11.
    for (int i = 0; i < 6; ++i) {
        expected[i] = static_cast<uint8_t>(vertex_count >> (8 * i));
        expected[6 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    expected[12] = 3;  // four bytes
    EXPECT_EQ(0, memcmp(expected, command, sizeof(expected)));

    // Three passes leave no count but their pending patch: the counter word
    // their last pass writes is copied into the job, once.
    record = cstate_draw_record_init(storage.data(), storage.size());
    // The count address is taken away so that only the pending patch can supply the vertex count.
    state.geometry_builtins_address = 0;
    const uint64_t written = reinterpret_cast<uintptr_t>(&counters[5]);
    state.geometry_pending_patch = {written, 0};
    ASSERT_EQ(0, cstate_build_draw_job(&state, &request, record));
    ASSERT_EQ(2u, record->job_count);
    EXPECT_EQ(CSTATE_RECORD_KIND_BINNING, Job(1).record_kind);
    const auto* patch = static_cast<const uint8_t*>(Job(0).job);
    const auto* patched = reinterpret_cast<const uint8_t*>(
        static_cast<uintptr_t>(cstate_field_load(patch, CSTATE_FCP_DMA_CMD_ADDR) * 16));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Job(1).job) + CSTATE_BJD_VERTEX_COUNT.first / 8,
              cstate_field_load(patched, CSTATE_DMA_DST_ADDR));
    EXPECT_EQ(written, cstate_field_load(patched, CSTATE_DMA_SRC_ADDR));
    EXPECT_EQ(0u, state.geometry_pending_patch.source) << "the patch is the draw's alone";
    record = cstate_draw_record_init(storage.data(), storage.size());
    // The build before it cleared the patch's source and the count address is still 0, so this is
    // again the case that returns 2.
    EXPECT_EQ(2, cstate_build_draw_job(&state, &request, record)) << "a second draw has neither";
}

TEST_F(CstateDrawEmit, OnlyADrawWithFragmentStageTakesABindlessRecord)
{
    // Without a fragment stage the fragment steps are skipped: the Dcd
    // keeps the block's own bindless area.
    state.dirty = 0;
    state.bindless = 1;
    state.bindless_set_base[0] = 0xCAFE0000;
    struct Case {
        const char* name;
        uint32_t stages;
        bool record;
    };
    // The same bases are set in both cases, so the stage mask alone decides whether the Dcd is
    // pointed at a separate record.
    const Case cases[] = {
        {"vertex only", CSTATE_STAGE_BIT_VERTEX, false},
        {"vertex and fragment", CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = cstate_draw_record_init(storage.data(), storage.size());
        state.stage_mask = c.stages;
        ASSERT_EQ(0, cstate_build_draw_job(&state, &request, record));
        const auto* block = static_cast<const uint8_t*>(Job(0).job);
        const auto* block_dcd = reinterpret_cast<const cstate_dcd*>(block + CSTATE_BLOCK_DCD);
        const auto* bindless = static_cast<const uint8_t*>(
            cstate_desc_follow(block_dcd, gles_block_load(*block_dcd, CSTATE_DCD_BINDLESS_PTR)));
        if (!c.record) {
            EXPECT_EQ(block + CSTATE_BLOCK_BINDLESS, bindless);
            continue;
        }
        ASSERT_NE(block + CSTATE_BLOCK_BINDLESS, bindless);
        uint32_t base = 0;
        // The record begins with the base of set 0, so its first word must be the value stored in
        // the state.
        memcpy(&base, bindless, sizeof(base));
        EXPECT_EQ(0xCAFE0000u, base);
    }
}

}  // namespace draw_emit_test
