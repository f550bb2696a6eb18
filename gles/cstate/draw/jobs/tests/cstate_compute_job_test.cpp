/*
 * Tests how a compute dispatch is turned into jobs in a draw record, by reading back the finished
 * descriptors. The fixture wires a minimal program by hand, from code view and variant up to a
 * pipeline in the draw state, and supplies a stage callback that notes how it is called. A direct
 * dispatch gives one job; an indirect one adds a patch job ahead of it, and a further copy job
 * when the program reads the work-group counts. The callback reports through globals, so SetUp has
 * to reset them before each test.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>

#include "gles/base/base_kmd.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cstate/draw/jobs/cstate_compute_job.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace cstate_compute_job_test {
namespace {

uint64_t Load(const void* record, cstate_field field)
{
    return cstate_field_load(record, field);
}

uint64_t Addr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// What the stage binding step saw, and the marker it leaves in the
// binding descriptor.
struct BindingCalls {
    uint32_t count;
    uint32_t slot;
    const cpom_variant_entry* binding;
};
BindingCalls g_calls;
// The compute program's constants: one 16-byte constant-buffer entry.
constexpr uint8_t kConstants[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr cstate_csharp_descriptor kConstantEntry = {0, 1, 0};

// When set, the stage information handed out instead.
const cstate_stage_program_info* g_info = nullptr;

// Notes the call, then returns a default description with one constant entry, or `g_info` when a
// test has set it. The caller gets a pointer, so the description has to outlive the build.
const cstate_stage_program_info* RecordingInfo(void*, const cstate_draw_state*, uint32_t slot,
                                               const cpom_variant_entry* binding)
{
    ++g_calls.count;
    g_calls.slot = slot;
    g_calls.binding = binding;
    static const cstate_stage_program_info kInfo = [] {
        cstate_stage_program_info info{};
        info.buffer_address_first = CSTATE_NO_UNIFORM;
        info.runtime_size_first = CSTATE_NO_UNIFORM;
        info.constant_data = kConstants;
        info.constant_length = sizeof(kConstants);
        info.descriptor_count = 1;
        info.descriptors = &kConstantEntry;
        info.csharp_count = 1;
        return info;
    }();
    return g_info != nullptr ? g_info : &kInfo;
}

class CstateComputeJob : public cstate_test::DescArena {
protected:
    struct RecordStorage {
        // cstate_draw_record_init lays the record out inside these bytes, so `record` is valid
        // while `storage` lives. Another init over the same bytes starts an empty job list.
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // Both globals survive the previous test, and `g_info` may still point at a local variable
        // of one, so they are cleared before a build can read them.
        g_calls = {};
        g_info = nullptr;
        program_record.stage_info = RecordingInfo;
        gl = std::make_unique<gles_context>();
        gl->driver_context = context;
        // Paired with the term call in TearDown. It takes the GL context, whose driver context has
        // to be set first.
        ASSERT_EQ(0, cstate_descriptor_builders_init(gl.get()));
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        state->draw_program = &program_record;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        // The compute program: its code view (SimdMode set, a program
        // counter), its declared work-group size and one variant.
        gles_block_store(code, CSTATE_CSD_CS_ON, 1);
        gles_block_store(code, CSTATE_CSD_SIMD_MODE, 1);
        gles_block_store(code, CSTATE_CSD_PC, 0x1234560);
        tables.compute = code.bytes;
        variant.word116 = 5;
        variant.tls_size = 7;
        variant.wls_size = 96;
        entry.variant = &variant;
        entry.tables = &tables;
        executable.set.entries = &entry;
        executable.set.variant_count = 1;
        linked = std::make_unique<cpom_linked_program>();
        // Executable 0, stage instance 0 and stage flag 0x1 all refer to the same compute stage
        // and have to agree.
        linked->executables[0] = &executable;
        linked->local_size_present = 1;
        linked->local_size[0] = 8;
        linked->local_size[1] = 8;
        linked->local_size[2] = 2;
        instance.program = linked.get();
        pipeline.stage_instances[0] = &instance;
        pipeline.stage_flags = 0x1;
        // The pipeline is a plain fixture member passed under the refcounted type; TearDown
        // detaches it before the state is destroyed.
        state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
        state->compute_variant = &entry;
        request.kind = CSTATE_JOB_COMPUTE_DISPATCH;
        request.groups[0] = 4;
        request.groups[1] = 1;
        request.groups[2] = 1;
        request.context = gl.get();
    }
    void TearDown() override
    {
        // TearDown runs even if SetUp stopped at a fatal assertion, so either pointer may still be
        // null.
        if (state != nullptr) {
            state->pipeline = nullptr;
        }
        if (gl != nullptr) {
            cstate_descriptor_builders_term(gl.get());
        }
        DescArena::TearDown();
    }
    // Valid for `i` below `record->job_count`; the tests assert the count before they call this.
    const uint8_t* Job(uint32_t i)
    {
        return static_cast<const uint8_t*>(record->jobs[i].job);
    }
    std::unique_ptr<gles_context> gl;
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    cstate_csd code{};
    cpom_stage_tables tables{};
    cpom_stage_variant variant{};
    cpom_variant_entry entry{};
    cpom_stage_executable executable{};
    std::unique_ptr<cpom_linked_program> linked;
    cpom_program_instance instance{};
    cpom_pipeline pipeline{};
    cstate_job_request request{};
    cstate_draw_program program_record{};
};

// glDispatchCompute(4, 1, 1) of an 8 x 8 x 2 program: one compute job
// whose shader is the program's code with its binding descriptor, whose
// thread storage is reset and whose dimensions take two 64-wide warps.
TEST_F(CstateComputeJob, DispatchBuildsOneComputeJob)
{
    ASSERT_EQ(0, cstate_build_compute_job(state.get(), &request, record));
    ASSERT_EQ(1u, record->job_count);
    const cstate_job_entry& job = record->jobs[0];
    EXPECT_EQ(CSTATE_RECORD_KIND_COMPUTE, job.record_kind);
    EXPECT_EQ(0, job.first_flag);
    EXPECT_EQ(1, job.second_flag);
    EXPECT_EQ(-1, job.first_dependency);
    // The executable's three storage sizes, as a draw registers its own.
    EXPECT_EQ(5u, record->max_size_1);
    EXPECT_EQ(7u, record->max_size_2);
    EXPECT_EQ(96u, record->max_size_3);
    const uint8_t* block = Job(0);
    EXPECT_EQ(0u, Addr(block) % 256);
    // The build leaves the state pointing at the RMU inside the job block. ZeroCountsAndRefusals
    // relies on this: a null pointer there shows that the build stopped early.
    EXPECT_EQ(block + CSTATE_COMPUTE_RMU_OFFSET, state->current_rmu);
    const auto* cjd = reinterpret_cast<const cstate_cjd*>(block);
    EXPECT_EQ(CSTATE_JOB_TYPE_COMPUTE, gles_block_load(*cjd, CSTATE_CJD_JOB_TYPE));
    EXPECT_EQ(0x06, block[16]);
    EXPECT_EQ(0u, gles_block_load(*cjd, CSTATE_CJD_WORKGROUP_ID_MODE));
    EXPECT_EQ(0u, gles_block_load(*cjd, CSTATE_CJD_GLOBAL_OFFSET_ID));
    EXPECT_EQ((Addr(block) + CSTATE_COMPUTE_CSD_OFFSET) & 0xFFFFFFFF, gles_block_load(*cjd, CSTATE_CJD_CSD_PTR));
    const uint8_t* csd = block + CSTATE_COMPUTE_CSD_OFFSET;
    // The code view, then the binding descriptor the stage step filled:
    // only its constant table, one entry naming a copy of the constants.
    EXPECT_EQ(0, memcmp(code.bytes, csd, CSTATE_CSD_SBD_OFFSET));
    const auto* sbd = reinterpret_cast<const cstate_sbd*>(csd + CSTATE_CSD_SBD_OFFSET);
    // The table address is kept in 16-byte units, so it is shifted left by 4 before it is followed
    // from the Sbd.
    const auto* table = static_cast<const cstate_csharp*>(
        cstate_desc_follow(sbd, gles_block_load(*sbd, CSTATE_SBD_CSHARP_ADDR) << 4));
    ASSERT_NE(nullptr, table);
    // One entry reads as 0 here, so this count alone cannot tell whether a table is present.
    EXPECT_EQ(0u, gles_block_load(*sbd, CSTATE_SBD_CSHARP_COUNT));
    for (const auto& row : CSTATE_SBD_FIELDS) {
        if (row.field.first != CSTATE_SBD_CSHARP_ADDR.first && row.field.first != CSTATE_SBD_CSHARP_COUNT.first) {
            EXPECT_EQ(0u, gles_block_load(*sbd, row.field)) << row.name;
        }
    }
    EXPECT_EQ(16u, gles_block_load(*table, CSTATE_CSHARP_SIZE));
    // The high part is widened to 64 bits before the shift, or it would be lost. The test can read
    // the address as it stands, which is why it is cast to a pointer below.
    const uint64_t constants = gles_block_load(*table, CSTATE_CSHARP_ADDRESS_LOW) |
                               uint64_t{gles_block_load(*table, CSTATE_CSHARP_ADDRESS_HIGH)} << 32;
    EXPECT_EQ(0, memcmp(kConstants, reinterpret_cast<const void*>(constants), sizeof(kConstants)));
    EXPECT_EQ(1u, g_calls.count);
    EXPECT_EQ(0u, g_calls.slot);
    EXPECT_EQ(&entry, g_calls.binding);
    const auto* tsd = reinterpret_cast<const cstate_tsd*>(block + CSTATE_COMPUTE_TSD_OFFSET);
    EXPECT_EQ(0u, gles_block_load(*tsd, CSTATE_TSD_LOCAL_ATOMIC_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*tsd, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE));
    EXPECT_EQ(0u, gles_block_load(*tsd, CSTATE_TSD_MAX_FREE_LINE_USAGE));
    EXPECT_EQ(0u, gles_block_load(*tsd, CSTATE_TSD_SINGLE_GPC));
    // 128 invocations in 64-wide warps: two per work group.
    cstate_cjd expected{};
    // The expected fields come from cstate_set_dispatch_dimensions itself, so this checks the
    // arguments the build passes and not the packing. The 2 in `info` is 8 * 8 * 2 = 128
    // invocations over 64.
    const uint32_t local[3] = {8, 8, 2};
    const cstate_dispatch_info info = {2, base_gpu_prop_compute_word(context), 0};
    ASSERT_EQ(0, cstate_set_dispatch_dimensions(&expected, &code, local, request.groups, &info));
    for (const auto& row : CSTATE_CJD_FIELDS) {
        // Limits the comparison to fields that start from 256 to 383. The work-group id mode is
        // left out because its value was checked on its own above.
        if (row.field.first >= 256 && row.field.first < 384 && row.field.first != CSTATE_CJD_WORKGROUP_ID_MODE.first) {
            EXPECT_EQ(gles_block_load(expected, row.field), gles_block_load(*cjd, row.field)) << row.name;
        }
    }
}

// Zero counts build nothing; programs without a declared size and
// dispatches wider than the job's 61 dimension bits are refused before
// anything is carved.
TEST_F(CstateComputeJob, ZeroCountsAndRefusals)
{
    struct Case {
        uint32_t local[3];
        uint32_t groups[3];
        uint8_t size_present;
        int status;
    };
    // A zero count on x or on z succeeds with status 0 and no job, while an undeclared size gives
    // status 3. The last row needs one bit more than the 61 there are and is refused the same way.
    const Case cases[] = {
        {{8, 8, 2}, {0, 5, 5}, 1, 0},
        {{8, 8, 2}, {4, 1, 0}, 1, 0},
        {{8, 8, 2}, {4, 1, 1}, 0, 3},
        // 10 + 18 + 18 + 16 = 62 bits.
        {{1024, 1, 1}, {1u << 18, 1u << 18, 1u << 16}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local[0] << " " << c.groups[0] << " " << c.groups[1] << " "
                                        << c.groups[2]);
        memcpy(linked->local_size, c.local, sizeof(c.local));
        linked->local_size_present = c.size_present;
        memcpy(request.groups, c.groups, sizeof(c.groups));
        state->current_rmu = nullptr;
        EXPECT_EQ(c.status, cstate_build_compute_job(state.get(), &request, record));
        EXPECT_EQ(0u, record->job_count);
        EXPECT_EQ(nullptr, state->current_rmu);
    }
    // Without a program, and with a failing binding step.
    request.groups[0] = 4;
    request.groups[1] = 1;
    request.groups[2] = 1;
    linked->local_size_present = 1;
    // The request is valid again, so each refusal has one cause: first no pipeline, then, with the
    // pipeline restored, no stage callback.
    state->pipeline = nullptr;
    EXPECT_EQ(3, cstate_build_compute_job(state.get(), &request, record));
    state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
    program_record.stage_info = nullptr;
    EXPECT_EQ(3, cstate_build_compute_job(state.get(), &request, record));
    EXPECT_EQ(0u, record->job_count);
}

// The thread storage reset takes the executable's work-group local size
// for the slot count, whatever a previous dispatch left in the descriptor;
// without an executable there is none.
TEST_F(CstateComputeJob, ThreadStorageResetTakesTheWorkGroupLocalSize)
{
    struct Case {
        uint32_t wls_size;
        bool bound;
        uint32_t slots;
        uint32_t max_sm_in_lsc;
    };
    // The slot field holds 8192 / size, less one, and stops at 31. Size 320 gives 25 and stores
    // 24; 256 gives 32 and stores 31; 1 would give 8192 and is capped at 31. Size 8193 gives no
    // whole slot and stores 0, but still sets max_sm_in_lsc to 1, unlike size 0 or no executable,
    // where both fields are 0.
    const Case cases[] = {
        // shared float s[64]; shared vec4 v[4]: 8192 / 320 = 25 slots.
        {320, true, 24, 1},
        {256, true, 31, 1},
        {1, true, 31, 1},
        {8193, true, 0, 1},
        {0, true, 0, 0},
        {320, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wls_size << (c.bound ? " bound" : " unbound"));
        variant.wls_size = c.wls_size;
        const cpom_variant_entry* binding = c.bound ? &entry : nullptr;
        EXPECT_EQ(c.bound ? c.wls_size : 0u, cstate_executable_storage_of(binding).workgroup_local);
        cstate_tsd tsd{};
        // The stale values 5 and 2 match no expected result, so a field the reset failed to write
        // would be caught.
        gles_block_store(tsd, CSTATE_TSD_WLS_SLOTS, 5);
        gles_block_store(tsd, CSTATE_TSD_MAX_SM_IN_LSC, 2);
        cstate_reset_thread_storage(&tsd, binding);
        EXPECT_EQ(c.slots, gles_block_load(tsd, CSTATE_TSD_WLS_SLOTS));
        EXPECT_EQ(c.max_sm_in_lsc, gles_block_load(tsd, CSTATE_TSD_MAX_SM_IN_LSC));
    }
    // A dispatch's own thread storage gets them too.
    variant.wls_size = 320;
    ASSERT_EQ(0, cstate_build_compute_job(state.get(), &request, record));
    ASSERT_EQ(1u, record->job_count);
    const auto* tsd = reinterpret_cast<const cstate_tsd*>(Job(0) + CSTATE_COMPUTE_TSD_OFFSET);
    EXPECT_EQ(24u, gles_block_load(*tsd, CSTATE_TSD_WLS_SLOTS));
    EXPECT_EQ(1u, gles_block_load(*tsd, CSTATE_TSD_MAX_SM_IN_LSC));
}

// An indirect dispatch adds the FCP job that reads the counts: its table
// names the input pair, the job block and as many 16-byte units of the
// indirect buffer as the counts cover from its offset.
TEST_F(CstateComputeJob, IndirectDispatchAddsThePatchJob)
{
    // The two offsets are chosen so that the counts cover one 16-byte unit and then two.
    for (const uint32_t k : {4u, 5u}) {
        SCOPED_TRACE(testing::Message() << "offset " << k);
        // An empty list for each pass keeps the two jobs at indices 0 and 1.
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        request.indirect = 1;
        request.indirect_address = 0x7000120000 + k;
        ASSERT_EQ(0, cstate_build_compute_job(state.get(), &request, record));
        ASSERT_EQ(2u, record->job_count);
        // The patch job comes first in the list. The compute job after it has first_flag 1, where
        // a direct dispatch has 0.
        EXPECT_EQ(0u, record->jobs[0].record_kind);
        EXPECT_EQ(1, record->jobs[0].second_flag);
        EXPECT_EQ(CSTATE_RECORD_KIND_COMPUTE, record->jobs[1].record_kind);
        EXPECT_EQ(1, record->jobs[1].first_flag);
        const uint8_t* fcp = Job(0);
        const uint8_t* block = Job(1);
        EXPECT_EQ(4u, Load(fcp, CSTATE_FCP_TYPE));
        const auto* table = static_cast<const uint8_t*>(
            cstate_desc_follow(fcp, static_cast<uint32_t>(Load(fcp, CSTATE_FCP_CSHARP_ADDR))));
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(0u, Addr(table) % 256);
        // The pair gives the patch job the offset of the counts within the first unit and the
        // compute property word, the same word a direct dispatch puts in its cstate_dispatch_info.
        const auto* pair = reinterpret_cast<const uint32_t*>(Load(table, CSTATE_FCPCS_ADDRESS));
        EXPECT_EQ(1u, Load(table, CSTATE_FCPCS_SIZE));
        EXPECT_EQ(k, pair[0]);
        EXPECT_EQ(base_gpu_prop_compute_word(context), pair[1]);
        // Table entries are 8 bytes apart. The second covers 35 units of 16 bytes, 560 bytes from
        // the start of the job block.
        EXPECT_EQ(Addr(block), Load(table + 8, CSTATE_FCPCS_ADDRESS));
        EXPECT_EQ(35u, Load(table + 8, CSTATE_FCPCS_SIZE));
        // The third entry starts at the indirect address rounded down to 16; the remainder `k`
        // travels in the pair instead.
        EXPECT_EQ(0x7000120000u, Load(table + 16, CSTATE_FCPCS_ADDRESS));
        // The counts end at k + 12, rounded up to whole units by adding 15. For k = 4 this is 31
        // >> 4 = 1, for k = 5 it is 32 >> 4 = 2.
        EXPECT_EQ((k + 27) >> 4, Load(table + 16, CSTATE_FCPCS_SIZE));
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(0u, Load(table + 8 * i, CSTATE_FCPCS_JUMP_EN));
        }
        // The output address is in 16-byte units and points one unit into the job block, past its
        // first 16 bytes.
        EXPECT_EQ((Addr(block) + 16) / 16, Load(fcp + CSTATE_FCP_JOB_OUT_CMD_BYTE, CSTATE_FCPOUT_DMA_OUT_ADDR));
    }
}

// A program that reads the work-group counts of an indirect dispatch gets
// them copied from the indirect buffer into its uniform area, at the place
// its executable reads them; without a uniform area it is refused.
TEST_F(CstateComputeJob, IndirectCountsReachTheProgramsBuiltIn)
{
    cpom_type_node node{};
    node.kind = CPOM_KIND_UINT;
    node.vector_size = 3;
    node.data_type = 2;
    node.size = 12;
    node.slots = 1;
    node.active_stages = node.stored_stages = 0x1;
    node.name = "gl_orvanta_NumWorkGroups";
    cpom_type_node* nodes[] = {&node};
    // Offset 48 ties the pieces together: the relocation below repeats it and pairs it with 0x40,
    // the place in the uniform area where the copy is expected.
    cpom_uniform_element place{};
    place.offset = 48;
    cpom_uniform uniform{};
    uniform.stage_mask = 0x1;
    uniform.entries[0] = &place;
    linked->symbols.uniforms.symbol_count = 1;
    linked->symbols.uniforms.symbols = nodes;
    linked->symbols.uniforms.record_count = 1;
    linked->symbols.uniforms.records = &uniform;
    cpom_relocation relocation = {0, 48, 0, 0x40, 12, 0, 0, -1};
    variant.relocation_count = 1;
    variant.relocations = &relocation;
    // One uniform and a default block of 128 bytes give the program a uniform area. The 12 bytes
    // at 0x40 end at 76 and so fit inside it.
    cstate_stage_program_info info{};
    info.buffer_address_first = CSTATE_NO_UNIFORM;
    info.runtime_size_first = CSTATE_NO_UNIFORM;
    info.uniform_count = 1;
    info.default_block_length = 128;
    g_info = &info;
    request.indirect = 1;
    request.indirect_address = 0x7000120004;

    ASSERT_EQ(0, cstate_build_compute_job(state.get(), &request, record));
    // The copy is a third job at index 1, which moves the compute job to index 2.
    ASSERT_EQ(3u, record->job_count);
    const uint8_t* block = Job(2);
    const uint64_t area = cstate_compute_rmu_address(block);
    ASSERT_NE(0u, area);
    const uint8_t* copy = Job(1);
    EXPECT_EQ(0u, Load(copy, CSTATE_FCP_NUM_DMA));
    // The command address is stored in 16-byte units, so it is multiplied back before use.
    const auto* command =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Load(copy, CSTATE_FCP_DMA_CMD_ADDR) * 16));
    // Unlike the patch job's table, the copy takes the exact indirect address, with no rounding to
    // 16.
    EXPECT_EQ(0x7000120004u, Load(command, CSTATE_DMA_SRC_ADDR));
    EXPECT_EQ(area + 0x40, Load(command, CSTATE_DMA_DST_ADDR));
    // The size field holds the byte count less one: three 4-byte counts are 12 bytes, stored as
    // 11.
    EXPECT_EQ(11u, Load(command, CSTATE_DMA_SIZE));

    // `g_info` still points at this local, so the change reaches the next build, which then has no
    // uniform to make an area for.
    info.uniform_count = 0;
    record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
    // Forgets the uniform area the first dispatch left in the state, so the second build starts
    // without one.
    state->last_uniform_block[0] = 0;
    EXPECT_EQ(3, cstate_build_compute_job(state.get(), &request, record));
    // The fixture outlives this test's locals, so the linked program and the variant drop their
    // pointers to them.
    linked->symbols = {};
    variant.relocations = nullptr;
    variant.relocation_count = 0;
}

}  // namespace
}  // namespace cstate_compute_job_test
