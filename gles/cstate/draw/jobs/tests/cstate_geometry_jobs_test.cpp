/*
 * Builds geometry pass jobs into a draw record and reads the job bytes back against fixed values.
 * The fixture joins a context, a draw state, a hand-made linked program with three pass stages,
 * and a record laid over raw storage. Stage information comes from a callback that logs the
 * requested slots in g_calls and can swap in empty arenas halfway through a build, so g_calls is
 * reset before a build is checked. Builder tests cover job order, dependencies, flushes and
 * failure codes; the remaining tests call the patch-block and set-up helpers directly.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/draw/jobs/cstate_compute_job.h"
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace cstate_geometry_jobs_test {
namespace {

// Lets CPU pointers be compared with the addresses stored in descriptors; the tests rely on the
// arena memory having the same address in both.
uint64_t Addr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// The stage information the passes' binding descriptors were built from:
// which slots asked, and 1 to take the descriptor memory away first.
struct Calls {
    // Kept in call order with repeats, because tests compare the whole vector and not just its
    // contents.
    std::vector<uint32_t> slots;
    // An input set by the test before the build; values other than 1 leave the arenas alone.
    int binding_status;
};
// Global because PassInfo is a plain function pointer and can't capture the fixture.
Calls g_calls;

// Logs the slot first, so a failing binding is still recorded. The returned structures are static
// because the caller receives a pointer that must stay valid after the return.
const cstate_stage_program_info* PassInfo(void*, const cstate_draw_state* state, uint32_t slot,
                                          const cpom_variant_entry*)
{
    g_calls.slots.push_back(slot);
    static const cstate_stage_program_info kNone = [] {
        cstate_stage_program_info info{};
        // The two first-uniform fields get the explicit no-uniform marker instead of relying on
        // what zero would mean there.
        info.buffer_address_first = CSTATE_NO_UNIFORM;
        info.runtime_size_first = CSTATE_NO_UNIFORM;
        return info;
    }();
    static const cstate_stage_program_info kBlock = [] {
        cstate_stage_program_info info = kNone;
        // One uniform with a 256-byte default block gives the binding step data that needs
        // descriptor memory, which kNone does not.
        info.uniform_count = 1;
        info.default_block_length = 256;
        return info;
    }();
    static cmem_chunk_list unset{};
    // All four entries share one zeroed list. Such a list has no current chunk, so carving from it
    // returns null.
    static const cstate_desc_arenas exhausted{&unset, &unset, &unset, &unset};
    if (g_calls.binding_status != 1) {
        return &kNone;
    }
    // The swap happens during the build, after the opening flush has been carved from the real
    // arenas, which is why the binding failure leaves one job behind. The cast is legal since the
    // state object itself is not const.
    const_cast<cstate_draw_state*>(state)->desc_arenas = &exhausted;
    return &kBlock;
}

class CstateGeometryJobs : public cstate_test::DescArena {
protected:
    // Raw memory the record is laid over; initialising a record on the same bytes again gives an
    // empty one.
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        // An ASSERT in the base SetUp only returns from that function, so its failure has to be
        // checked here before the arenas are used.
        ASSERT_FALSE(HasFatalFailure());
        g_calls = {};
        gl = std::make_unique<gles_context>();
        gl->driver_context = context;
        ASSERT_EQ(0, cstate_descriptor_builders_init(gl.get()));
        // Set only once initialisation has succeeded, so TearDown never terminates builders that
        // were not started.
        builders_ready = true;
        gl->geometry_emulation = &emulation;
        program_record.stage_info = PassInfo;
        state = std::make_unique<cstate_draw_state>();
        cstate_draw_state_init(gl.get(), state.get());
        // The output fields are written through this pointer just below, so a null here has to
        // stop the set-up.
        ASSERT_NE(nullptr, state->geometry_record);
        state->desc_arenas = &arenas;
        state->draw_program = &program_record;
        auto* output = reinterpret_cast<cstate_geometry_indices*>(state->geometry_record);
        output->output_address = 0x7000500000;
        output->output_size = 4096;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        linked = std::make_unique<cpom_linked_program>();
        // Each pass gets its own variant, entry and executable, one variant per executable, filed
        // under the stage index that CSTATE_GEOMETRY_PASS_STAGES gives for that pass.
        for (uint32_t i = 0; i < 3; ++i) {
            entries[i].variant = &variants[i];
            executables[i].set.entries = &entries[i];
            executables[i].set.variant_count = 1;
            linked->executables[CSTATE_GEOMETRY_PASS_STAGES[i]] = &executables[i];
        }
        instance.program = linked.get();
        pipeline.stage_instances[4] = &instance;
        pipeline.stage_flags = 0x32;
        // The pipeline is a fixture member posing as a reference-counted object; the draw state
        // does not own it.
        state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
        request.kind = CSTATE_JOB_GEOMETRY_PASS;
        request.indirect = 1;
        request.context = gl.get();
    }
    void TearDown() override
    {
        // The state is still null if SetUp stopped early. The pipeline pointer is cleared first so
        // that terminating the state can't try to release a fixture member.
        if (state != nullptr) {
            state->pipeline = nullptr;
            cstate_draw_state_term(state.get());
        }
        if (builders_ready) {
            cstate_descriptor_builders_term(gl.get());
        }
        // Comes last, because the steps above still use the context and arenas that the base class
        // provides.
        DescArena::TearDown();
    }
    // Has no bounds check, so the job count should be asserted before indexing.
    const uint8_t* Job(uint32_t i)
    {
        return static_cast<const uint8_t*>(record->jobs[i].job);
    }
    std::unique_ptr<gles_context> gl;
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    // Points into storage->bytes and must not outlive it.
    cstate_draw_record* record = nullptr;
    cpom_stage_variant variants[3]{};
    cpom_variant_entry entries[3]{};
    cpom_stage_executable executables[3]{};
    std::unique_ptr<cpom_linked_program> linked;
    cpom_program_instance instance{};
    cpom_pipeline pipeline{};
    cstate_job_request request{};
    cstate_draw_program program_record{};
    // The three small words differ from one another, so a value written to the wrong input slot
    // would be noticed.
    const cstate_geometry_emulation emulation = {0x11, 0x22, 0x33, 0x7000600000, 0, 0};
    bool builders_ready = false;
};

// The fixed dispatch of a pass record and its shader inputs.
void ExpectPassRecord(const uint8_t* job, uint64_t buffer_table)
{
    const auto* cjd = reinterpret_cast<const cstate_cjd*>(job);
    EXPECT_EQ(0x06, job[16]);
    EXPECT_EQ(8u, gles_block_load(*cjd, CSTATE_CJD_WORKGROUP_YSPLIT));
    EXPECT_EQ(8u, gles_block_load(*cjd, CSTATE_CJD_WORKGROUP_ZSPLIT));
    // The X group count starts at bit 13 and the Y and Z splits sit at bit 32, which leaves 19
    // bits for X, more than the single group stored here needs.
    EXPECT_EQ(13u, gles_block_load(*cjd, CSTATE_CJD_JOB_XSPLIT));
    EXPECT_EQ(32u, gles_block_load(*cjd, CSTATE_CJD_JOB_YSPLIT));
    EXPECT_EQ(32u, gles_block_load(*cjd, CSTATE_CJD_JOB_ZSPLIT));
    EXPECT_EQ(0u, gles_block_load(*cjd, CSTATE_CJD_WORKGROUP_ID_MODE));
    const uint8_t word[4] = {0x00, 0xE0, 0x1F, 0x34};  // 0x341FE000 at bit 352
    EXPECT_EQ(0, memcmp(word, job + 44, 4));
    // Dimensions are stored minus one: 255 in the low 8 bits is the last of 256 local invocations,
    // and the zero bits from 13 upwards mean one group.
    EXPECT_EQ(0xFFu, gles_block_load(*cjd, CSTATE_CJD_JOB_DIMENSIONS_LOW));
    EXPECT_EQ(0u, gles_block_load(*cjd, CSTATE_CJD_JOB_DIMENSIONS_HIGH));
    const auto* csd = reinterpret_cast<const cstate_csd*>(job + CSTATE_COMPUTE_CSD_OFFSET);
    EXPECT_EQ(0u, gles_block_load(*csd, CSTATE_CSD_INPUT_GID));
    EXPECT_EQ(0u, gles_block_load(*csd, CSTATE_CSD_INPUT_SUB_GID));
    EXPECT_EQ(1u, gles_block_load(*csd, CSTATE_CSD_INPUT_LOCAL_INDEX));
    EXPECT_EQ((buffer_table >> 4) & 0x0FFFFFFF, gles_block_load(*csd, CSTATE_CSD_USHARP_ADDR));
    EXPECT_EQ(0u, gles_block_load(*csd, CSTATE_CSD_USHARP_COUNT));
    const auto* tsd = reinterpret_cast<const cstate_tsd*>(job + CSTATE_COMPUTE_TSD_OFFSET);
    EXPECT_EQ(1u, gles_block_load(*tsd, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE));
}

// The binding table of a pass record, as its shader descriptor names it.
uint64_t BufferTable(const uint8_t* job)
{
    const auto* csd = reinterpret_cast<const cstate_csd*>(job + CSTATE_COMPUTE_CSD_OFFSET);
    // The field holds the low 32 address bits in 16-byte units, so 0x51234 becomes 0x512340. That
    // alone is not a full address, which is why cstate_desc_follow also takes the job pointer.
    const uint32_t low = gles_block_load(*csd, CSTATE_CSD_USHARP_ADDR) << 4;
    return Addr(cstate_desc_follow(job, low));
}

// Flush bytes 32 and 33 of a cache-flush job.
struct Flush {
    uint8_t first, second;
};

TEST_F(CstateGeometryJobs, ThreePassesRunStage8Then9Then4WithFlushesBetween)
{
    state->geometry_pass_mode = 3;
    // A count an earlier one-pass draw kept, in memory of its own.
    state->geometry_builtins_address = 0x7F0000000C;
    ASSERT_EQ(0, cstate_build_geometry_pass_jobs(state.get(), &request, record));
    // Three passes keep no count for their rendering draw: they leave it
    // the patch of the counter word their last pass writes.
    EXPECT_EQ(0u, state->geometry_builtins_address);
    EXPECT_NE(0u, state->geometry_pending_patch.source);
    // The counter block is 256-byte aligned, so the remainder is the offset inside the block.
    EXPECT_EQ(CSTATE_GEOMETRY_COUNT_RENDER, state->geometry_pending_patch.source % 256) << "in the counter block";
    // No destination yet: the patch is only half filled in when the builder returns.
    EXPECT_EQ(0u, state->geometry_pending_patch.destination);
    // The binning flush, the counter patch and the counters' copies, then
    // the passes with their flushes.
    ASSERT_EQ(9u, record->job_count);
    // Kind 5 marks the flushes, 2 the passes, and 0 the counter patch and copies, so the passes
    // are entries 3, 5 and 7, each with a flush behind it.
    const uint32_t kinds[] = {5, 0, 0, 2, 5, 2, 5, 2, 5};
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(kinds[i], record->jobs[i].record_kind) << "entry " << i;
    }
    // Only the flush behind the last pass has 0x31 in byte 32; the ones between passes have 0x21.
    const Flush flushes[] = {{0x21, 0x06}, {0x21, 0x12}, {0x21, 0x12}, {0x31, 0x12}};
    const uint32_t flush_entries[] = {0, 4, 6, 8};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(flushes[i].first, Job(flush_entries[i])[32]) << "flush " << i;
        EXPECT_EQ(flushes[i].second, Job(flush_entries[i])[33]) << "flush " << i;
    }
    // Memory order differs from run order. The stage 4 record is first in the block but runs last,
    // while stages 8 and 9 lie 768 and 1536 bytes in and run before it.
    const uint8_t* block = Job(7);
    EXPECT_EQ(block + 768, Job(3));
    EXPECT_EQ(block + 1536, Job(5));
    // Dependencies chain the passes as 3, 5, 7 and skip the flushes between them; -1 means there
    // is nothing to wait for.
    EXPECT_EQ(-1, record->jobs[3].first_dependency);
    EXPECT_EQ(3, record->jobs[5].first_dependency);
    EXPECT_EQ(5, record->jobs[7].first_dependency);
    // Names the last pass, not the flush at entry 8 that follows it.
    EXPECT_EQ(7, record->last_job);
    for (const uint32_t i : {3u, 5u, 7u}) {
        EXPECT_EQ(1, record->jobs[i].first_flag);
        EXPECT_EQ(0, record->jobs[i].second_flag);
        SCOPED_TRACE(testing::Message() << "pass entry " << i);
        ExpectPassRecord(Job(i), BufferTable(Job(i)));
    }
    // Bindings are built in memory order, stage 4 first, although that stage runs last.
    EXPECT_EQ((std::vector<uint32_t>{4, 8, 9}), g_calls.slots);
    EXPECT_EQ(1, record->builder_bytes[CSTATE_RECORD_GEOMETRY_PASS_BYTE]);
    EXPECT_EQ(4u, state->mode);
    // The state is left on the first record of the block, the stage 4 pass.
    EXPECT_EQ(block + CSTATE_COMPUTE_RMU_OFFSET, state->current_rmu);
}

TEST_F(CstateGeometryJobs, OnePassRegistersOneJobAndAnL2Flush)
{
    state->geometry_pass_mode = 1;
    // What an earlier three-pass draw left is not this draw's.
    state->geometry_pending_patch = {0x7F0000000C, 0};
    ASSERT_EQ(0, cstate_build_geometry_pass_jobs(state.get(), &request, record));
    EXPECT_EQ(0u, state->geometry_pending_patch.source);
    // The same opening flush, patch and copies as with three passes, then one pass at entry 3 and
    // its flush at entry 4.
    ASSERT_EQ(5u, record->job_count);
    EXPECT_EQ(5u, record->jobs[0].record_kind);
    EXPECT_EQ(0x21, Job(0)[32]);
    EXPECT_EQ(0x06, Job(0)[33]);
    EXPECT_EQ(2u, record->jobs[3].record_kind);
    EXPECT_EQ(-1, record->jobs[3].first_dependency);
    EXPECT_EQ(5u, record->jobs[4].record_kind);
    // The single pass is also the last, so its flush matches the one that closes a three-pass
    // build.
    EXPECT_EQ(0x31, Job(4)[32]);
    EXPECT_EQ(0x12, Job(4)[33]);
    EXPECT_EQ((std::vector<uint32_t>{4}), g_calls.slots);
    ExpectPassRecord(Job(3), BufferTable(Job(3)));
    EXPECT_NE(0u, BufferTable(Job(3)));
}

// A failing step stops the builder with its code; the binning flush stays.
TEST_F(CstateGeometryJobs, FailingStepsStopTheBuild)
{
    struct Case {
        const char* what;
        bool emulation;
        // Handed to PassInfo through g_calls; 1 makes the default block's carve fail.
        int binding_status;
        bool arenas;
        int status;
        uint32_t jobs;
    };
    // Status 3 stands for missing emulation values and 1 for descriptor memory that can't be had.
    // Without arenas even the opening flush can't be carved, hence 0 jobs; the other two cases
    // fail after it and keep 1.
    const Case cases[] = {
        {"no geometry emulation values", false, 0, true, 3, 1},
        {"binding", true, 1, true, 1, 1},
        {"no arena", true, 0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record each round, or jobs from the previous case would add to the count.
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        g_calls = {};
        // Has to follow the reset above, which clears the status as well.
        g_calls.binding_status = c.binding_status;
        gl->geometry_emulation = c.emulation ? &emulation : nullptr;
        // Assigned in each round because the binding case leaves the state pointing at the
        // exhausted arenas.
        state->desc_arenas = c.arenas ? &arenas : nullptr;
        state->geometry_pass_mode = 3;
        EXPECT_EQ(c.status, cstate_build_geometry_pass_jobs(state.get(), &request, record));
        EXPECT_EQ(c.jobs, record->job_count);
        // A complete build sets this byte to 1, so 0 shows that the failed one was not marked as
        // done.
        EXPECT_EQ(0, record->builder_bytes[CSTATE_RECORD_GEOMETRY_PASS_BYTE]);
    }
    // The last case left the pointer null; TearDown should find the state as SetUp made it.
    state->desc_arenas = &arenas;
}

// The patch blocks and the FCP input the geometry builtins hand on.
TEST_F(CstateGeometryJobs, PatchBlocksAndInputs)
{
    cstate_geometry_patch_blocks blocks{};
    ASSERT_EQ(0, cstate_alloc_geometry_patch_blocks(&primary, &blocks));
    for (const void* b : {static_cast<const void*>(blocks.table), static_cast<const void*>(blocks.input),
                          static_cast<const void*>(blocks.counters)}) {
        EXPECT_EQ(0u, Addr(b) % 256);
    }
    // 24 bytes cover the three 8-byte table entries, and 20 of them are compared with the
    // counters.
    const uint8_t zero[24] = {};
    EXPECT_EQ(0, memcmp(zero, blocks.table, 24));
    EXPECT_EQ(0, memcmp(zero, blocks.counters, 20));
    const cstate_geometry_emulation values = {0x11, 0x22, 0x33, 0x7000600000, 0, 0};
    // The same blocks are filled twice, so in the second round the 0x22 written for mode 1 must be
    // replaced by 0, not just left unwritten.
    for (const uint32_t mode : {1u, 3u}) {
        ASSERT_EQ(0, cstate_fill_geometry_patch_inputs(&values, mode, blocks.table, blocks.input,
                                                       Addr(blocks.counters)));
        EXPECT_EQ(0x11u, blocks.input[0]);
        EXPECT_EQ(mode == 1 ? 0x22u : 0u, blocks.input[1]);
        EXPECT_EQ(0x33u, blocks.input[2]);
        // Table order is the input words, the buffer named by the emulation values, then the
        // counters.
        const uint64_t addresses[] = {Addr(blocks.input), 0x7000600000, Addr(blocks.counters)};
        const uint64_t sizes[] = {1, 10, 2};
        for (uint32_t i = 0; i < 3; ++i) {
            const uint8_t* e = blocks.table + 8 * i;
            EXPECT_EQ(addresses[i], cstate_field_load(e, CSTATE_FCPCS_ADDRESS));
            EXPECT_EQ(sizes[i], cstate_field_load(e, CSTATE_FCPCS_SIZE));
            EXPECT_EQ(0u, cstate_field_load(e, CSTATE_FCPCS_JUMP_EN));
        }
    }
    // Cleared so that a write by the refused call below would show up in the first word.
    memset(blocks.input, 0, 12);
    gl->geometry_emulation = nullptr;
    // Without emulation values the fill returns 3, the same code the pass builder gives, and
    // leaves the input alone.
    EXPECT_EQ(3, cstate_fill_geometry_patch_inputs(cstate_context_geometry_emulation(gl.get()), 1, blocks.table,
                                                   blocks.input, Addr(blocks.counters)));
    EXPECT_EQ(0u, blocks.input[0]);
}

}  // namespace
// The geometry set-up: one pass, the input words from the draw and the
// stage, the draw's primitives, the indirect instance count's address and
// the binning job's counted block; without that block the builtins step
// carves a counter source holding a direct draw's primitives from the
// draw's frame.
TEST_F(CstateGeometryJobs, TheSetUpChoosesOnePassAndKeepsTheDrawsValues)
{
    // Comes back below as geometry_word.
    reinterpret_cast<cstate_geometry_indices*>(state->geometry_record)->max_vertices = 12;
    // Starts at 3 so that the 1 found afterwards must be the set-up's own choice.
    state->geometry_pass_mode = 3;
    // The draw's binning job counted its primitives into its spare block:
    // the set-up takes that block as the counter source.
    uint8_t counted[CSTATE_GEOMETRY_SOURCE_BYTES] = {};
    state->spare_block = counted;
    cstate_geometry_emulation values{};
    // The last four arguments are told apart by value: 4 ends up in device_word, 28 in primitives,
    // 5 in pass_word and the address in pending_instances.
    cstate_setup_geometry_emulation(state.get(), gl.get(), &values, 4, 28, 5, 0x7000900004);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(counted), values.counter_source);
    EXPECT_EQ(nullptr, state->spare_block) << "a later draw cannot take it again";
    EXPECT_EQ(1u, state->geometry_pass_mode);
    // The context keeps a pointer to the caller's structure, so the structure must live as long as
    // the context uses it.
    EXPECT_EQ(&values, cstate_context_geometry_emulation(gl.get()));
    EXPECT_EQ(12u, values.geometry_word);
    EXPECT_EQ(5u, values.pass_word);
    EXPECT_EQ(4u, values.device_word);
    EXPECT_EQ(0x7000900004u, values.pending_instances);
    EXPECT_EQ(28u, values.primitives);
    // Without a counting binning job only a direct draw knows its
    // primitives: an indirect one is refused rather than patched from the
    // counts its CPU checks passed.
    values.counter_source = 0;
    uint8_t refused_block[CSTATE_GEOMETRY_RECORDS_MULTI * 768] = {};
    const uint32_t jobs = record->job_count;
    EXPECT_EQ(3, cstate_queue_geometry_builtins(state.get(), gl.get(), record, refused_block, 1, 768));
    // The refusal comes before anything is queued, so the record is unchanged.
    EXPECT_EQ(jobs, record->job_count);

    // Without room for the output, one pass bounds nothing: the program's
    // auxiliary passes count it, where it has their code.
    cstate_setup_geometry_emulation(state.get(), gl.get(), &values, 1, 3, 0, 0);
    EXPECT_EQ(3u, state->geometry_pass_mode);
    cpom_stage_executable* second = linked->executables[CSTATE_GEOMETRY_PASS_STAGES[2]];
    // One missing auxiliary stage is enough to fall back to a single pass; the pointer is put back
    // for the steps that follow.
    linked->executables[CSTATE_GEOMETRY_PASS_STAGES[2]] = nullptr;
    cstate_setup_geometry_emulation(state.get(), gl.get(), &values, 1, 3, 0, 0);
    EXPECT_EQ(1u, state->geometry_pass_mode) << "without the second auxiliary pass's code";
    linked->executables[CSTATE_GEOMETRY_PASS_STAGES[2]] = second;

    // A non-zero pass word and a zero instance address make this a direct one-pass draw, whose
    // primitive count of 3 is known on the CPU.
    cstate_setup_geometry_emulation(state.get(), gl.get(), &values, 1, 3, 2, 0);
    EXPECT_EQ(1u, state->geometry_pass_mode);
    EXPECT_EQ(2u, values.pass_word);
    EXPECT_EQ(0u, values.pending_instances);
    uint8_t block[CSTATE_GEOMETRY_RECORDS_MULTI * 768] = {};
    ASSERT_EQ(0, cstate_queue_geometry_builtins(state.get(), gl.get(), record, block, 1, 768));
    const uint8_t* table = nullptr;
    // Stops at the first job with command type 0 and follows its table offset from the job's own
    // address.
    for (uint32_t i = 0; i < record->job_count && table == nullptr; ++i) {
        const auto* job = static_cast<const uint8_t*>(record->jobs[i].job);
        if (cstate_field_load(job, CSTATE_FCP_CMD_TYPE) == 0) {
            table = static_cast<const uint8_t*>(
                cstate_desc_follow(job, static_cast<uint32_t>(cstate_field_load(job, CSTATE_FCP_CSHARP_ADDR))));
        }
    }
    ASSERT_NE(nullptr, table) << "the counter patch";
    // The counter source is the second table entry, one CSTATE_FCP_CSHARP_BYTES past the start.
    const auto* source =
        reinterpret_cast<const uint8_t*>(cstate_field_load(table + CSTATE_FCP_CSHARP_BYTES, CSTATE_FCPCS_ADDRESS));
    // Must be an ASSERT, as the next copy reads through this address.
    ASSERT_TRUE(Inside(&primary, source));
    // Preset to ones so that the expected 0 in the second word can only come from the source.
    uint64_t words[2] = {1, 1};
    memcpy(words, source, sizeof(words));
    EXPECT_EQ(3u, words[0]);
    EXPECT_EQ(0u, words[1]);
}

}  // namespace cstate_geometry_jobs_test
