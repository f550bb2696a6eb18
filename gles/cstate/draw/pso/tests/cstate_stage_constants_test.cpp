/*
 * Builds the jobs that run a stage's FCP programs for a draw and reads their bit fields back.
 * MakeDraw lays out a small draw whose records name each other by low address bits, and each
 * fixture points a variant at a program list that the tests fill in before they build. The first
 * fixture needs only descriptor arenas. The second adds a GL context, because draws share a job
 * through the render list of a frame manager. Jobs land in a draw record, where a test checks
 * their count, their order and the memory they lead to.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace cstate_stage_constants_test {
namespace {

uint64_t Load(const void* record, cstate_field field)
{
    return cstate_field_load(record, field);
}

uint64_t Addr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Descriptors keep just the low 32 bits of an address, so expected values are cut to the same
// width.
uint32_t Low(const void* pointer)
{
    return static_cast<uint32_t>(Addr(pointer) & 0xFFFFFFFF);
}

// Turns a stored low address back into a pointer with the help of the holder's own address. The
// holder therefore has to lie in the same descriptor window as the target; a copy on the stack
// would lead elsewhere.
template <typename T>
T* Follow(const void* holder, uint64_t low)
{
    return static_cast<T*>(cstate_desc_follow(holder, static_cast<uint32_t>(low)));
}

// An FcpCmd template with the given sizes.
std::array<uint64_t, 2> Template(uint32_t input, uint32_t total, uint32_t dma_out)
{
    // The fields are written with the same store function and field names that the tests later
    // load with, then copied out as the two 64-bit words a command carries. The address of the
    // output command stays zero here, since it is known only once a job is carved.
    uint8_t bytes[16] = {};
    cstate_field_store(bytes, CSTATE_FCPCMD_INPUT_SIZE, input);
    cstate_field_store(bytes, CSTATE_FCPCMD_TOTAL_SIZE, total);
    cstate_field_store(bytes, CSTATE_FCPCMD_NUM_OUTPUT, 1);
    cstate_field_store(bytes, CSTATE_FCPCMD_DMA_OUT_SIZE, dma_out);
    std::array<uint64_t, 2> words{};
    memcpy(words.data(), bytes, sizeof(bytes));
    return words;
}

// The parts of a draw the folding reads, carved from one arena so that
// they share the descriptor window: the draw-call descriptor, its
// descriptor table with three stage binding descriptors, the resource
// mapping, the pipeline state and a uniform table of two buffers.
struct DrawParts {
    cstate_dcd* dcd;
    uint8_t* table;
    uint8_t* rmu;
    cstate_pso* pso;
    cstate_csharp* uniforms;
    cstate_csharp* binning_uniforms;
    // The draw's own FCP slot, where the vertex stage's last command goes in place of a job. It is
    // part of this struct and not of the arena, so addresses stored in it cannot be resolved with
    // Follow.
    uint8_t slot[16];
    // Three made-up uniform areas. They are distinct so that an entry's address shows which stage
    // group was read.
    uint64_t fragment_area;
    uint64_t vertex_area;
    uint64_t shared_area;
};

// Returns zeroed memory, or null after recording a failure. EXPECT is used because a function that
// returns a value cannot use ASSERT, so callers have to check for themselves.
template <typename T>
T* Carve(cmem_chunk_list* list, uint64_t size)
{
    void* at = cstate_desc_carve(list, size, 6);
    EXPECT_NE(nullptr, at);
    if (at != nullptr) {
        memset(at, 0, size);
    }
    return static_cast<T*>(at);
}

// Stores the table's address in 16-byte units and the count less one, so 2 entries are written as
// 1. The count must be at least 1, since 0 would wrap.
void PointSbd(uint8_t* sbd, const cstate_csharp* table, uint32_t count)
{
    auto* d = reinterpret_cast<cstate_sbd*>(sbd);
    gles_block_store(*d, CSTATE_SBD_CSHARP_ADDR, Low(table) >> 4);
    gles_block_store(*d, CSTATE_SBD_CSHARP_COUNT, count - 1);
}

// Splits the address over two fields. The dynamic index has a meaning only together with the
// enable bit, which is off by default.
void SetUniform(cstate_csharp* entry, uint64_t address, uint32_t size, uint32_t dynamic_index = 0, bool dynamic = false)
{
    gles_block_store(*entry, CSTATE_CSHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
    gles_block_store(*entry, CSTATE_CSHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
    gles_block_store(*entry, CSTATE_CSHARP_SIZE, size);
    gles_block_store(*entry, CSTATE_CSHARP_DYN_OFFSET_ENABLE, dynamic ? 1 : 0);
    gles_block_store(*entry, CSTATE_CSHARP_DYN_OFFSET_SET_TB_INDEX, dynamic_index);
}

// Fills the records in dependency order: memory first, then the uniform entries, then the
// descriptors that name them, and last the draw-call descriptor. If a carve failed it returns
// early with null members, and the fixtures stop on the recorded failure.
DrawParts MakeDraw(cmem_chunk_list* list)
{
    DrawParts parts{};
    parts.dcd = Carve<cstate_dcd>(list, sizeof(cstate_dcd));
    parts.table = Carve<uint8_t>(list, 168);
    parts.rmu = Carve<uint8_t>(list, 64);
    parts.pso = Carve<cstate_pso>(list, sizeof(cstate_pso));
    parts.uniforms = Carve<cstate_csharp>(list, 2 * sizeof(cstate_csharp));
    parts.binning_uniforms = Carve<cstate_csharp>(list, sizeof(cstate_csharp));
    if (parts.dcd == nullptr || parts.table == nullptr || parts.rmu == nullptr || parts.pso == nullptr ||
        parts.uniforms == nullptr || parts.binning_uniforms == nullptr) {
        return parts;
    }
    // The sizes cover the three cases of the conversion to 16-byte units: 100 bytes round up to 7,
    // 70000 bytes would be 4375 and are cut to 4096, and 32 bytes are exactly 2.
    SetUniform(&parts.uniforms[0], 0x7000001000, 100);
    SetUniform(&parts.uniforms[1], 0x7000002000, 70000);
    SetUniform(&parts.binning_uniforms[0], 0x7000003000, 32);
    // Vertex and fragment share one table, while the binning descriptor gets a buffer of its own.
    // Address 0x7000003000 in an entry thus proves that the binning descriptor was read.
    PointSbd(parts.table + CSTATE_DSC_VS_SBD, parts.uniforms, 2);
    PointSbd(parts.table + CSTATE_DSC_FS_SBD, parts.uniforms, 2);
    PointSbd(parts.table + CSTATE_DSC_BVS_SBD, parts.binning_uniforms, 1);
    // The areas take the upper half of the mapping's address, so they fall into the same 4 GiB
    // window. The tests compare them as numbers and do not read through them.
    const uint64_t window = Addr(parts.rmu) & ~uint64_t{0xFFFFFFFF};
    parts.fragment_area = window | 0x5000;
    parts.vertex_area = window | 0x6000;
    parts.shared_area = window | 0x7000;
    // The sizes are counts of 32-byte units, so the fragment area's 3 units are 96 bytes and
    // appear as 6 units of 16 in a C# entry.
    cstate_record_stage_uniforms(parts.rmu, 5, parts.fragment_area, 3);
    cstate_record_stage_uniforms(parts.rmu, 7, parts.vertex_area, 2);
    cstate_record_stage_uniforms(parts.rmu, 0, parts.shared_area, 4);
    gles_block_store(*parts.dcd, CSTATE_DCD_RMU_PTR, Low(parts.rmu));
    gles_block_store(*parts.dcd, CSTATE_DCD_DESCR_TBL_PTR, Low(parts.table));
    gles_block_store(*parts.dcd, CSTATE_DCD_PSO_PTR, Low(parts.pso));
    return parts;
}

// A C# entry as (address, jump, 16-byte units).
struct Entry {
    uint64_t address;
    uint64_t jump;
    uint64_t units;
    // The defaulted comparison lets a test check all three fields in one EXPECT_EQ.
    bool operator==(const Entry&) const = default;
};
// Lets a failed comparison print the entry in readable form. The stream goes back to decimal after
// the address, so the other two numbers are not shown in hex.
std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << "{0x" << std::hex << e.address << std::dec << ", " << e.jump << ", " << e.units << "}";
}
Entry EntryAt(const uint8_t* table, uint32_t i)
{
    const uint8_t* e = table + i * CSTATE_FCP_CSHARP_BYTES;
    return {Load(e, CSTATE_FCPCS_ADDRESS), Load(e, CSTATE_FCPCS_JUMP_EN), Load(e, CSTATE_FCPCS_SIZE)};
}

// Carves the draw from the alternate arena and lets the build carve its jobs from the primary one.
// The binding leads to the variant and the variant to programs, so assigning programs is enough to
// change what the next build runs.
class CstateStageConstants : public cstate_test::DescArena {
protected:
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        draw = MakeDraw(&alternate);
        // Checks for any failure, not just fatal ones, because Carve reports a missing block with
        // EXPECT.
        ASSERT_FALSE(HasFailure());
        variant.fcp_programs = &programs;
        binding.variant = &variant;
    }
    // Reads draw.dcd at call time, so a test can swap the draw-call descriptor before it builds.
    // The value matters to compute, which takes its binding descriptor from there, and the slot to
    // the vertex stage.
    int Build(uint32_t stage, uint64_t value = 0, uint8_t* slot = nullptr)
    {
        const cstate_job_request request{};
        return cstate_build_stage_fcp_jobs(&request, record, state.get(), &primary, &last, &binding, value, slot,
                                           draw.dcd, stage);
    }
    // Gives null for an index that has no job, which the folding test relies on to carry on after
    // a failure.
    const uint8_t* Job(int32_t index)
    {
        const cstate_job_entry* entry = cstate_draw_record_job(record, index);
        return entry != nullptr ? static_cast<const uint8_t*>(entry->job) : nullptr;
    }
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    DrawParts draw{};
    cpom_fcp_programs programs{};
    cpom_stage_variant variant{};
    cpom_variant_entry binding{};
    // Starts at a number that is neither a job index nor the -1 used for no dependency, so an
    // index that was not written stands out.
    int32_t last = -7;
};

// One compiled command of the fragment stage: the null job, its FCP slot,
// the copied template, the output command into the stage's uniform area
// and the C# entries of the area and of two uniform buffers (one past
// 64 KiB).
TEST_F(CstateStageConstants, CompiledCommandPacksJobSlotOutputAndEntries)
{
    // Source 0 is the stage's uniform area and the other two are buffers 0 and 1 of the binding
    // descriptor's table, which makes the three C# entries the command announces.
    const uint8_t sources[] = {CPOM_FCP_SOURCE_UNIFORM_AREA, 0, 1};
    const auto words = Template(5, 9, 4);
    // Three C# entries and two packages at 0x7000009990. The output of size 4 goes 2 units of 16
    // bytes into the area and is taken from position 11 of the FCP's memory.
    cpom_fcp_command command{3, 2, 0x7000009990, {words[0], words[1]}, 1, 2, 4, 11, sources};
    programs = {1, 1, 1, &command, 0, 0, nullptr};
    ASSERT_EQ(0, Build(CSTATE_FOLD_STAGE_FRAGMENT));
    ASSERT_EQ(1u, record->job_count);
    EXPECT_EQ(0, last);
    EXPECT_EQ(0u, record->jobs[0].record_kind);
    EXPECT_EQ(0u, record->jobs[0].second_flag);
    const uint8_t* job = Job(0);
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(0u, Addr(job) % 64);
    EXPECT_EQ(0x00, job[16]);
    EXPECT_EQ(0x09, job[17]);
    EXPECT_EQ(1u, Load(job, CSTATE_FCP_CMD_ENABLE));
    EXPECT_EQ(0u, Load(job, CSTATE_FCP_CMD_TYPE));
    EXPECT_EQ(0u, Load(job, CSTATE_FCP_TYPE));
    EXPECT_EQ(1u, Load(job, CSTATE_FCP_MCU_EN));
    EXPECT_EQ(3u, Load(job, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
    EXPECT_EQ(2u, Load(job, CSTATE_FCP_NUM_PACK_CMD));
    // The job has room for the low 32 bits of the package address, so 0x7000009990 appears as
    // 0x9990.
    EXPECT_EQ(0x00009990u, Load(job, CSTATE_FCP_PACK_CMD_ADDR));
    const auto* cmd = Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CMD_ADDR));
    ASSERT_NE(nullptr, cmd);
    EXPECT_EQ(0u, Addr(cmd) % 32);
    // D = (1 x 1 x 8 + 47) rounded down to 32.
    EXPECT_EQ(Addr(cmd) + 32, Addr(Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CSHARP_ADDR))));
    EXPECT_EQ(5u, Load(cmd, CSTATE_FCPCMD_INPUT_SIZE));
    EXPECT_EQ(9u, Load(cmd, CSTATE_FCPCMD_TOTAL_SIZE));
    EXPECT_EQ(1u, Load(cmd, CSTATE_FCPCMD_NUM_OUTPUT));
    // The output command sits right behind the 16-byte command. It takes 8 bytes, so the block
    // ends at 24 and the C# table can start at the next 32-byte step.
    EXPECT_EQ((Addr(cmd) + 16) & 0xFFFFFFFF, Load(cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR));
    const uint8_t* out = cmd + 16;
    // Output addresses are in 16-byte units: the area's start plus the command's offset of 2,
    // which is byte 32 of the area.
    EXPECT_EQ(draw.fragment_area / 16 + 2, Load(out, CSTATE_FCPOUT_DMA_OUT_ADDR));
    EXPECT_EQ(11u, Load(out, CSTATE_FCPOUT_OUTPUT_TCM_ADDR));
    EXPECT_EQ(4u, Load(out, CSTATE_FCPOUT_DMA_OUT_SIZE));
    const uint8_t* table = cmd + 32;
    // The area's 3 x 32 = 96 bytes are 6 units, 100 bytes round up to 7, and the 70000-byte buffer
    // stops at 4096 units, which is 64 KiB.
    EXPECT_EQ((Entry{draw.fragment_area, 0, 6}), EntryAt(table, 0));
    EXPECT_EQ((Entry{0x7000001000, 0, 7}), EntryAt(table, 1));
    EXPECT_EQ((Entry{0x7000002000, 0, 4096}), EntryAt(table, 2));
}

// Every command but the vertex stage's last gets a null job chained to
// the one before; the vertex stage's last runs in the draw's own slot,
// and a tessellated vertex stage reads the binning group and binding
// descriptor.  Compute jobs carry the compute flag.
TEST_F(CstateStageConstants, CommandsChainAndTheVertexStageUsesTheDrawSlot)
{
    const uint8_t sources[] = {CPOM_FCP_SOURCE_UNIFORM_AREA, 0};
    const auto words = Template(1, 1, 0);
    std::vector<cpom_fcp_command> commands(3, cpom_fcp_command{2, 1, 0x100, {words[0], words[1]}, 0, 0, 0, 0,
                                                               sources});
    // One entry fewer marks the last command, so that the check of the entry count can tell
    // whether it landed in the slot or in the last job.
    commands[2].csharp_count = 1;
    programs = {1, 1, 3, commands.data(), 0, 0, nullptr};
    // Expected results for one stage. A vertex stage registers one job fewer than it has commands,
    // because its last command goes into the slot.
    struct Case {
        uint32_t stage;
        bool tessellated;
        uint32_t jobs;
        uint8_t flag;
        bool slot_used;
        uint64_t area;
        uint64_t uniform;
    };
    // The second row differs from the first only in tessellation, yet both its area and its buffer
    // change: the area comes from mapping slot 0 and the buffer from the binning descriptor.
    // Compute reads the same mapping slot but gets its buffers from the descriptor passed as the
    // value.
    const Case cases[] = {
        {CSTATE_FOLD_STAGE_VERTEX, false, 2, 0, true, draw.vertex_area, 0x7000001000},
        {CSTATE_FOLD_STAGE_VERTEX, true, 2, 0, true, draw.shared_area, 0x7000003000},
        {CSTATE_FOLD_STAGE_FRAGMENT, false, 3, 0, false, draw.fragment_area, 0x7000001000},
        {CSTATE_FOLD_STAGE_COMPUTE, false, 3, 1, false, draw.shared_area, 0x7000001000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << " tessellated " << c.tessellated);
        // Starts an empty record in the same storage, so job indices begin at 0 again for this
        // case.
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        gles_block_store(*draw.pso, CSTATE_PSO_TES_ENABLE, c.tessellated ? 1 : 0);
        // Cleared so that the enable bit checked below can only come from this case.
        memset(draw.slot, 0, sizeof(draw.slot));
        // Compute reads its binding descriptor from the value, and its area
        // from the draw state's current mapping.
        const uint64_t value = Addr(draw.table + CSTATE_DSC_FS_SBD);
        state->current_rmu = draw.rmu;
        // Compute is built without a draw-call descriptor, which shows that it does not depend on
        // one. The pointer is put back right after the build because the next case needs it.
        cstate_dcd* saved = draw.dcd;
        if (c.stage == CSTATE_FOLD_STAGE_COMPUTE) {
            draw.dcd = nullptr;
        }
        last = -7;
        ASSERT_EQ(0, Build(c.stage, value, draw.slot));
        draw.dcd = saved;
        ASSERT_EQ(c.jobs, record->job_count);
        // Even when the slot takes the final command, the index names the last registered job,
        // which is the one the draw has to wait for.
        EXPECT_EQ(static_cast<int32_t>(c.jobs) - 1, last);
        EXPECT_EQ(-1, record->jobs[0].first_dependency);
        for (uint32_t i = 1; i < c.jobs; ++i) {
            EXPECT_EQ(static_cast<int32_t>(i) - 1, record->jobs[i].first_dependency);
        }
        for (uint32_t i = 0; i < c.jobs; ++i) {
            EXPECT_EQ(c.flag, record->jobs[i].second_flag);
        }
        EXPECT_EQ(c.slot_used ? 1u : 0u, Load(draw.slot, CSTATE_FCP_CMD_ENABLE));
        // The final command is found in the slot or in the last job, depending on the stage.
        const uint8_t* holder = c.slot_used ? draw.slot : Job(c.jobs - 1);
        EXPECT_EQ(1u, Load(holder, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
        // Job 0 is used even for the vertex stage, since the slot lies outside the descriptor
        // window and its table could not be followed from there.
        const uint8_t* first = Follow<const uint8_t>(Job(0), Load(Job(0), CSTATE_FCP_CSHARP_ADDR));
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(c.area, EntryAt(first, 0).address);
        EXPECT_EQ(c.uniform, EntryAt(first, 1).address);
    }
}

// The check of a command's counts, alone and as a job that may not run:
// nothing is registered and the draw fails with 3.
TEST_F(CstateStageConstants, ConstraintCheckRefusesCommandsThatCannotRun)
{
    struct Case {
        uint32_t csharp, packages, input;
        int holds;
    };
    // The listed cases fit one rule: either all three counts are zero or all three are nonzero.
    // {0, 0, 0} and {2, 2, 4} hold, while {3, 0, 5} fails because it has input but no packages.
    const Case cases[] = {
        {0, 0, 0, 1}, {0, 0, 1, 0}, {3, 0, 0, 0}, {3, 0, 5, 0}, {0, 2, 2, 0}, {2, 2, 0, 0}, {2, 2, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.csharp << " " << c.packages << " " << c.input);
        // Captured anew for each case, so the message found belongs to this call alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.holds, cstate_fcp_constraint_holds(c.csharp, c.packages, c.input));
        const std::string log = testing::internal::GetCapturedStderr();
        // A failure says so once, in the words the log is searched for.
        const size_t at = log.find("Check fcp constraint fail during draw.");
        EXPECT_EQ(c.holds == 0, at != std::string::npos) << log;
        if (at != std::string::npos) {
            EXPECT_EQ(std::string::npos, log.find("Check fcp constraint fail during draw.", at + 1)) << log;
        }
    }
    const auto words = Template(0, 0, 0);
    // Three C# entries without a package break the rule, so the command must be turned down before
    // a job is registered.
    const cpom_fcp_command command{3, 0, 0x100, {words[0], words[1]}, 0, 0, 0, 0, nullptr};
    const cstate_fcp_sources sources{};
    int32_t index = -5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(3, cstate_add_stage_fcp_job(record, &primary, &index, &command, &sources, &binding, 0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Check fcp constraint fail during draw.")) << log;
    EXPECT_EQ(0u, record->job_count);
    // The index keeps its starting value, so a caller does not chain its next job to one that does
    // not exist.
    EXPECT_EQ(-5, index);
}

// Generated programs: the command comes from the program and its package
// table, the output goes to the program's byte offset in the area.
TEST_F(CstateStageConstants, GeneratedProgramsFillTheirCommands)
{
    // Two 4-byte packages of sizes 3 and 4. The input size is not given anywhere else, so the 7
    // checked below has to be their sum.
    auto* packages = static_cast<uint8_t*>(cstate_desc_carve(&alternate, 16, 4));
    ASSERT_NE(nullptr, packages);
    memset(packages, 0, 16);
    cstate_field_store(packages, CSTATE_FCPPKC_SIZE, 3);
    cstate_field_store(packages + 4, CSTATE_FCPPKC_SIZE, 4);
    // Elements name the uniform area and buffer 1 and skip buffer 0, so entry 1 of the table must
    // show 0x7000002000.
    const uint32_t elements[] = {CPOM_FCP_ELEMENT_UNIFORM_AREA, 1};
    // Code at 0x7000400000 of size 12, output at byte 64 of the area with size 2. The list holds
    // the same program twice to show that generated programs are chained too.
    std::vector<cpom_fcp_generated_program> list(2, cpom_fcp_generated_program{2, 2, 0x7000400000, 12, 64, 2, Addr(packages), 0,
                                                           nullptr, elements});
    programs = {1, 0, 0, nullptr, 1, 2, list.data()};
    ASSERT_EQ(0, Build(CSTATE_FOLD_STAGE_FRAGMENT));
    ASSERT_EQ(2u, record->job_count);
    EXPECT_EQ(0, record->jobs[1].first_dependency);
    EXPECT_EQ(1, last);
    for (int32_t i = 0; i < 2; ++i) {
        const uint8_t* job = Job(i);
        EXPECT_EQ(0x09, job[17]);
        EXPECT_EQ(2u, Load(job, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
        EXPECT_EQ(2u, Load(job, CSTATE_FCP_NUM_PACK_CMD));
        EXPECT_EQ(Low(packages), Load(job, CSTATE_FCP_PACK_CMD_ADDR));
        const auto* cmd = Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CMD_ADDR));
        ASSERT_NE(nullptr, cmd);
        // Instruction addresses are in 16-byte units, which is why the code address is divided
        // here.
        EXPECT_EQ(0x7000400000u / 16, Load(cmd, CSTATE_FCPCMD_INST_ADDR));
        EXPECT_EQ(12u, Load(cmd, CSTATE_FCPCMD_INST_SIZE));
        EXPECT_EQ(7u, Load(cmd, CSTATE_FCPCMD_INPUT_SIZE));
        // Input and output lie behind each other in the FCP's memory: 7 for the packages plus 2
        // for the output.
        EXPECT_EQ(9u, Load(cmd, CSTATE_FCPCMD_TOTAL_SIZE));
        EXPECT_EQ(1u, Load(cmd, CSTATE_FCPCMD_NUM_OUTPUT));
        EXPECT_EQ(2u, Load(cmd, CSTATE_FCPCMD_DMA_OUT_SIZE));
        const auto* out = Follow<const uint8_t>(cmd, Load(cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR));
        ASSERT_NE(nullptr, out);
        // Here the output offset is given in bytes, so it is added before the division: byte 64 is
        // unit 4 of the area. The compiled commands state theirs in 16-byte units instead.
        EXPECT_EQ((draw.fragment_area + 64) / 16, Load(out, CSTATE_FCPOUT_DMA_OUT_ADDR));
        // The output starts where the input ends, at 7.
        EXPECT_EQ(7u, Load(out, CSTATE_FCPOUT_OUTPUT_TCM_ADDR));
        EXPECT_EQ(2u, Load(out, CSTATE_FCPOUT_DMA_OUT_SIZE));
        const auto* table = Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CSHARP_ADDR));
        ASSERT_NE(nullptr, table);
        EXPECT_EQ((Entry{draw.fragment_area, 0, 6}), EntryAt(table, 0));
        EXPECT_EQ((Entry{0x7000002000, 0, 4096}), EntryAt(table, 1));
    }
}

// A variant installed with folding on: its one chunk becomes one FCP job
// of the fragment stage that runs the chunk's code on the chunk's
// packages and writes the chunk's output area back into the stage's area.
TEST_F(CstateStageConstants, InstalledFoldingChunkBecomesTheStagesJob)
{
    // The module has to be set up on the context before a variant can be installed, and it is
    // taken down again on the last line.
    ASSERT_EQ(1, cpom_module_init(context));
    context->settings.zent_fcp_constfold_on = 1;
    // Uniform buffer 1 plus the storage's bytes 16 to 31, written to byte 48.
    cmpbe_chunk_SYMB uniform = {};
    uniform.location = (1u << 28) | 16;
    cmpbe_chunk_CMMN common = {};
    common.uniforms = {1, 0, &uniform};
    cpom_fcp_leaf buffer = {};
    buffer.kind = CPOM_FCP_LEAF_BUFFER;
    buffer.components = 4;
    cpom_fcp_leaf storage = {};
    storage.kind = CPOM_FCP_LEAF_STORAGE;
    storage.components = 4;
    storage.offset = 16;
    const cpom_fcp_operand second = {nullptr, &storage};
    cpom_fcp_op op = {};
    // One four-component add with the buffer as first operand and the storage as second. The
    // operands are linked through pointers to locals, which outlive the install call.
    op.code = CPOM_FCP_ADD;
    op.components = 4;
    op.first.leaf = &buffer;
    op.second = &second;
    // 48 is the byte offset of the result in the stage's area, and it returns below as the output
    // address (area + 48) / 16.
    cpom_fcp_program folding = {48, 1, 0, &op};
    uint8_t code[32] = {};
    cmpbe_chunk_EBIN binary = {};
    binary.code = code;
    binary.code_size = sizeof(code);
    binary.folding_count = 1;
    binary.folding = &folding;
    cpom_code_view view = {};
    ASSERT_EQ(GLES_STATUS_OK, cpom_code_view_make(context, &view, 0, &binary));
    cpom_stage_variant installed = {};
    // Installed for the vertex slot but emitted for the fragment stage further down. The area that
    // gets written follows from the stage passed when the job is emitted, not from the slot used
    // here.
    const int rc = cpom_stage_variant_install(context, &installed, &view, cpom_stage_slot_of(CPOM_STAGE_VERTEX), nullptr, &common);
    const cpom_fcp_chunk* chunk = installed.chunks;
    // A plain branch is used in place of ASSERT, because leaving early would skip the release of
    // the variant and the module at the end.
    if (rc == GLES_STATUS_OK && installed.chunk_count == 1 && chunk != nullptr) {
        binding.variant = &installed;
        // The emit function works on stages marked dirty. It has to clear this bit, which leaves
        // the whole mask at 0.
        state->dirty = 1u << CSTATE_CONSTANTS_DIRTY_FRAGMENT;
        const cstate_job_request request{};
        EXPECT_EQ(0, cstate_emit_stage_constants(&request, record, state.get(), &primary, &last, &binding, 0, nullptr,
                                                 draw.dcd, CSTATE_FOLD_STAGE_FRAGMENT, CSTATE_CONSTANTS_DIRTY_FRAGMENT));
        EXPECT_EQ(0u, state->dirty);
        EXPECT_EQ(1u, record->job_count);
        EXPECT_EQ(0, last);
        const uint8_t* job = Job(0);
        const auto* cmd = job != nullptr ? Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CMD_ADDR)) : nullptr;
        const auto* out = cmd != nullptr ? Follow<const uint8_t>(cmd, Load(cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR)) : nullptr;
        const auto* table = job != nullptr ? Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CSHARP_ADDR)) : nullptr;
        EXPECT_NE(nullptr, out);
        EXPECT_NE(nullptr, table);
        if (out != nullptr && table != nullptr) {
            EXPECT_EQ(2u, Load(job, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
            EXPECT_EQ(2u, Load(job, CSTATE_FCP_NUM_PACK_CMD));
            // Package and code addresses are compared with what the install placed in memory, so
            // the job must refer to the chunk itself.
            EXPECT_EQ(chunk->package_memory.address & 0xFFFFFFFF, Load(job, CSTATE_FCP_PACK_CMD_ADDR));
            EXPECT_EQ(chunk->code_memory.address / 16, Load(cmd, CSTATE_FCPCMD_INST_ADDR));
            EXPECT_EQ(chunk->code_size, Load(cmd, CSTATE_FCPCMD_INST_SIZE));
            // Two 16-byte packages in, one 16-byte granule out behind them.
            EXPECT_EQ(2u, Load(cmd, CSTATE_FCPCMD_INPUT_SIZE));
            EXPECT_EQ(3u, Load(cmd, CSTATE_FCPCMD_TOTAL_SIZE));
            EXPECT_EQ(1u, Load(cmd, CSTATE_FCPCMD_DMA_OUT_SIZE));
            EXPECT_EQ((draw.fragment_area + 48) / 16, Load(out, CSTATE_FCPOUT_DMA_OUT_ADDR));
            EXPECT_EQ(2u, Load(out, CSTATE_FCPOUT_OUTPUT_TCM_ADDR));
            EXPECT_EQ(1u, Load(out, CSTATE_FCPOUT_DMA_OUT_SIZE));
            // The area is entry 0 and the buffer entry 1, although the buffer is the add's first
            // operand.
            EXPECT_EQ((Entry{draw.fragment_area, 0, 6}), EntryAt(table, 0));
            EXPECT_EQ((Entry{0x7000002000, 0, 4096}), EntryAt(table, 1));
        }
    } else {
        ADD_FAILURE() << "install " << rc << ", " << installed.chunk_count << " chunks";
    }
    cpom_stage_variant_release(&installed);
    cpom_module_term(context);
}

// Extended sources: the binding descriptor's table or the area for table
// 255, an extended table's entry with its dynamic offset, a jump to the
// entry itself, and an unknown table left zero.
TEST_F(CstateStageConstants, ExtendedSourcesReadTablesOffsetsAndJumps)
{
    // Entries 1 and 3 are filled in, one with a dynamic offset and one without; the two others
    // stay zero.
    auto* extended_table = Carve<cstate_csharp>(&alternate, 4 * sizeof(cstate_csharp));
    auto* offsets = Carve<uint32_t>(&alternate, 64);
    ASSERT_NE(nullptr, extended_table);
    ASSERT_NE(nullptr, offsets);
    SetUniform(&extended_table[1], 0x7000010000, 40, 2, true);
    SetUniform(&extended_table[3], 0x7000020000, 16);
    // Table 2 starts at offset index 5 and the entry asks for index 2 within it, so the build must
    // read offsets[7]. Address 0x7000010000 plus 0x300 gives the 0x7000010300 expected below.
    offsets[5 + 2] = 0x300;
    cstate_fcp_extended_tables tables{};
    // Tables 2 and 3 are the same memory, so the difference between their results comes from the
    // descriptor words and not from the data.
    tables.tables[2] = Low(extended_table);
    tables.tables[3] = Low(extended_table);
    tables.first_index[1] = 5;  // table 2
    // The offset table is named in 16-byte units, unlike the two tables above, which use plain low
    // addresses.
    tables.dynamic_offsets = Low(offsets) >> 4;
    // The table number starts at bit 1, and bit 0 asks for a jump. (3 << 1) | 1 is therefore a
    // jump through table 3, while table 9 has been given no address.
    const uint32_t descriptors[] = {255u << 1, 255u << 1, 2u << 1, (3u << 1) | 1, 9u << 1};
    // One element for each descriptor word, read in parallel: the area, then entry 0 of the
    // binding descriptor's table, entry 1 of table 2 and entry 3 of table 3. The last belongs to
    // the unknown table.
    const uint32_t elements[] = {CPOM_FCP_ELEMENT_UNIFORM_AREA, 0, 1, 3, 0};
    const cpom_fcp_generated_program program{5, 0, 0, 0, 32, 0, 0, 1, descriptors, elements};
    // The binding descriptor is the binning one, while the uniform table passed beside it is the
    // draw's. Getting 0x7000003000 in entry 1 shows that table 255 goes through the descriptor.
    const cstate_fcp_sources sources{reinterpret_cast<const cstate_sbd*>(draw.table + CSTATE_DSC_BVS_SBD),
                                     &tables, draw.fragment_area, 3, draw.uniforms, 2};
    auto* csharp = Carve<uint8_t>(&alternate, 5 * CSTATE_FCP_CSHARP_BYTES);
    ASSERT_NE(nullptr, csharp);
    uint64_t output = 0;
    cstate_fill_fcp_sources(&program, &sources, csharp, &output);
    EXPECT_EQ(draw.fragment_area + 32, output);
    EXPECT_EQ((Entry{draw.fragment_area, 0, 6}), EntryAt(csharp, 0));
    EXPECT_EQ((Entry{0x7000003000, 0, 2}), EntryAt(csharp, 1));
    // The 40 bytes round up to 3 units; the dynamic offset moves the address and leaves the size
    // alone.
    EXPECT_EQ((Entry{0x7000010300, 0, 3}), EntryAt(csharp, 2));
    // A jump entry holds the address of the table entry and not the buffer's 0x7000020000. Its
    // size of 1 unit is the 16-byte entry itself.
    EXPECT_EQ((Entry{Addr(&extended_table[3]), 1, 1}), EntryAt(csharp, 3));
    EXPECT_EQ((Entry{0, 0, 0}), EntryAt(csharp, 4));
    // Without a binding descriptor nothing is filled.
    const cstate_fcp_sources none{nullptr, &tables, draw.fragment_area, 3, nullptr, 0};
    // The first call has filled these entries, so they are cleared to show that the second leaves
    // them alone. The output is not cleared and still holds the old address, so the 0 expected
    // below has to be written by the call.
    memset(csharp, 0, 5 * CSTATE_FCP_CSHARP_BYTES);
    cstate_fill_fcp_sources(&program, &none, csharp, &output);
    EXPECT_EQ(0u, output);
    EXPECT_EQ((Entry{0, 0, 0}), EntryAt(csharp, 0));
}

// Batching needs the render list of a context's frame manager.
class CstateStageConstantBatches : public GlesStateTest {
protected:
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
    };
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        gl = Create(3);
        ASSERT_NE(nullptr, gl);
        Surface(gl, {8, 8, 8, 8, 0, 0});
        ASSERT_FALSE(HasFatalFailure());
        // An arena of the test's own replaces the ones of the descriptor fixture, since this
        // fixture derives from the GL state test.
        cmem_chunk_set* current = nullptr;
        ASSERT_EQ(0, cmem_chunk_list_init(&arena, device, 12, 0, &current));
        // Set once the list exists. TearDown runs even when SetUp stopped early, and without the
        // flag it would end a list that was not initialised.
        arena_ready = true;
        state = std::make_unique<cstate_draw_state>();
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        draw = MakeDraw(&arena);
        ASSERT_FALSE(HasFailure());
        variant.fcp_programs = &programs;
        binding.variant = &variant;
        // The context in the request is the way to the frame manager, so this line is what makes
        // batching possible.
        request.context = gl;
    }
    void TearDown() override
    {
        if (arena_ready) {
            // Released before the base class is torn down, because the list was initialised on the
            // base's device.
            cmem_chunk_list_term(&arena);
        }
        GlesStateTest::TearDown();
    }
    // Walks from the context to the render list that batching uses. The result is null while there
    // is no current frame, so it is meant to be called after a draw.
    cframe_render_list* List()
    {
        cframe_manager* manager = gl->framebuffers.draw_framebuffer->frame_manager;
        cframe_frame* frame = cframe_manager_current_frame(manager);
        return frame != nullptr ? frame->current : nullptr;
    }
    // One draw of the fragment stage with its constants dirty.
    int Emit(int32_t* index)
    {
        // A successful emit clears the bit and a clean stage emits nothing, so the bit must be set
        // again for each draw.
        state->dirty |= 1u << CSTATE_CONSTANTS_DIRTY_FRAGMENT;
        return cstate_emit_stage_constants(&request, record, state.get(), &arena, index, &binding, 0, nullptr,
                                           draw.dcd, CSTATE_FOLD_STAGE_FRAGMENT, CSTATE_CONSTANTS_DIRTY_FRAGMENT);
    }
    gles_context* gl = nullptr;
    cmem_chunk_list arena{};
    bool arena_ready = false;
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    DrawParts draw{};
    cpom_fcp_programs programs{};
    cpom_stage_variant variant{};
    cpom_variant_entry binding{};
    cstate_job_request request{};
};

// Batch count 4: four draws share one job whose NumOutput counts 1 to 4,
// whose outputs move in the FCP's memory and whose C# table grows; the
// fifth draw starts a new job.
TEST_F(CstateStageConstantBatches, FourDrawsShareAJobAndTheFifthStartsAnother)
{
    const uint8_t sources[] = {CPOM_FCP_SOURCE_UNIFORM_AREA, 0};
    const auto words = Template(6, 8, 2);
    // Two C# entries and three packages for each draw. The output has size 2, goes 1 unit into the
    // area and starts at position 5 of the FCP's memory.
    const cpom_fcp_command command{2, 3, 0x200, {words[0], words[1]}, 1, 1, 2, 5, sources};
    programs = {4, 1, 1, &command, 0, 0, nullptr};
    // Marks the program as new for the first draw. It is cleared inside the loop, since a draw
    // with this flag set would start its own job and nothing would be shared.
    state->program_changed = 1;
    for (uint32_t draw_number = 1; draw_number <= 5; ++draw_number) {
        SCOPED_TRACE(testing::Message() << "draw " << draw_number);
        // A draw that joins an existing job leaves the index alone, so -9 must survive draws 2 to
        // 4. Draws 1 and 5 set it to 0 and 1.
        int32_t index = -9;
        ASSERT_EQ(0, Emit(&index));
        EXPECT_EQ(0u, state->dirty);
        state->program_changed = 0;
        const uint32_t expected_jobs = draw_number <= 4 ? 1 : 2;
        ASSERT_EQ(expected_jobs, record->job_count);
        const uint8_t* job = static_cast<const uint8_t*>(record->jobs[expected_jobs - 1].job);
        // Position within the batch: the fifth draw is the first of the second job, so its counts
        // start again at one.
        const uint32_t in_batch = draw_number <= 4 ? draw_number : 1;
        EXPECT_EQ(draw_number == 1 || draw_number == 5 ? static_cast<int32_t>(expected_jobs) - 1 : -9, index);
        // Entries and packages are added once for each draw even though the draws are identical.
        // After the third draw the job has 6 entries and 9 packages.
        EXPECT_EQ(2u * in_batch, Load(job, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
        EXPECT_EQ(3u * in_batch, Load(job, CSTATE_FCP_NUM_PACK_CMD));
        const auto* cmd = Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CMD_ADDR));
        ASSERT_NE(nullptr, cmd);
        EXPECT_EQ(in_batch, Load(cmd, CSTATE_FCPCMD_NUM_OUTPUT));
        // Each draw adds the template's total of 8, so four draws need 32.
        EXPECT_EQ(8u * in_batch, Load(cmd, CSTATE_FCPCMD_TOTAL_SIZE));
        const uint8_t* outputs = cmd + 16;
        // The outputs start behind the input of all draws, so each new draw also moves the earlier
        // ones. With three draws the base is 15 and the outputs lie at 15, 17 and 19; with four it
        // is 20 and the last output is at 26.
        const uint32_t base = in_batch == 1 ? 5 : in_batch * 5;
        for (uint32_t k = 0; k < in_batch; ++k) {
            EXPECT_EQ(draw.fragment_area / 16 + 1, Load(outputs + 8 * k, CSTATE_FCPOUT_DMA_OUT_ADDR));
            EXPECT_EQ(2u, Load(outputs + 8 * k, CSTATE_FCPOUT_DMA_OUT_SIZE));
            EXPECT_EQ(base + 2 * k, Load(outputs + 8 * k, CSTATE_FCPOUT_OUTPUT_TCM_ADDR)) << "output " << k;
        }
        const auto* table = Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CSHARP_ADDR));
        ASSERT_NE(nullptr, table);
        for (uint32_t k = 0; k < in_batch; ++k) {
            // Each draw has its own pair of entries, the area at 2k and the buffer at 2k + 1, so
            // growth must not disturb the pairs already there.
            EXPECT_EQ((Entry{draw.fragment_area, 0, 6}), EntryAt(table, 2 * k));
            EXPECT_EQ((Entry{0x7000001000, 0, 7}), EntryAt(table, 2 * k + 1));
        }
    }
    cframe_render_list* list = List();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1u, list->fragment_batches);
}

// A program change ends the batch: the next draw builds a fresh job.  A
// draw whose grown command would fail the check fails with 3 and leaves
// the batch's job as it was.
TEST_F(CstateStageConstantBatches, ProgramChangeEndsABatchAndAFailedGrowthChangesNothing)
{
    const auto words = Template(0, 0, 0);
    // No C# entries and no packages pass only with InputSize 0; growing by
    // packages alone fails.
    cpom_fcp_command command{0, 0, 0x200, {words[0], words[1]}, 1, 0, 1, 1, nullptr};
    // The program list points to the command, so a later edit of package_count takes effect in the
    // next draw without another assignment.
    programs = {4, 1, 1, &command, 0, 0, nullptr};
    int32_t index = -1;
    state->program_changed = 1;
    ASSERT_EQ(0, Emit(&index));
    state->program_changed = 0;
    // The second draw joins the first one's job, which gives the batch something to lose when the
    // next one fails.
    ASSERT_EQ(0, Emit(&index));
    ASSERT_EQ(1u, record->job_count);
    const uint8_t* job = static_cast<const uint8_t*>(record->jobs[0].job);
    const auto* cmd = Follow<const uint8_t>(job, Load(job, CSTATE_FCP_CMD_ADDR));
    ASSERT_NE(nullptr, cmd);
    EXPECT_EQ(2u, Load(cmd, CSTATE_FCPCMD_NUM_OUTPUT));
    uint8_t before[16];
    // 32 bytes cover the 16-byte command and the two 8-byte output commands that follow it, so a
    // changed output would be noticed as well.
    uint8_t cmd_before[32];
    memcpy(before, job, sizeof(before));
    memcpy(cmd_before, cmd, sizeof(cmd_before));
    // A single package without C# entries or input breaks the rule on the counts. The check has to
    // come before the shared job is touched, because the job still serves the two earlier draws.
    command.package_count = 1;
    EXPECT_EQ(3, Emit(&index));
    // The stage stays dirty after the failure, so its constants still count as due.
    EXPECT_NE(0u, state->dirty);
    EXPECT_EQ(0, memcmp(before, job, sizeof(before)));
    EXPECT_EQ(0, memcmp(cmd_before, cmd, sizeof(cmd_before)));
    EXPECT_EQ(1u, record->job_count);
    // The command is made valid again, so the new job below can be put down to the program change
    // alone.
    command.package_count = 0;
    state->program_changed = 1;
    ASSERT_EQ(0, Emit(&index));
    EXPECT_EQ(2u, record->job_count);
    EXPECT_EQ(1, index);
}

// Without a frame manager (no context) or with a batch count of 1 every
// draw builds its own job.
TEST_F(CstateStageConstantBatches, NoBatchingWithoutAContextOrBatchCount)
{
    const uint8_t sources[] = {CPOM_FCP_SOURCE_UNIFORM_AREA};
    const auto words = Template(1, 1, 0);
    const cpom_fcp_command command{1, 1, 0x200, {words[0], words[1]}, 0, 0, 0, 0, sources};
    struct Case {
        uint32_t batch;
        bool context;
    };
    // The two cases take away one condition each: the first has a batch count of 4 but no context,
    // the second a context but a batch count of 1.
    for (const Case c : {Case{4, false}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << "batch " << c.batch << " context " << c.context);
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        programs = {c.batch, 1, 1, &command, 0, 0, nullptr};
        request.context = c.context ? gl : nullptr;
        // Left at 0 so that a program change cannot be what separates the jobs.
        state->program_changed = 0;
        int32_t index = -1;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, Emit(&index));
        }
        EXPECT_EQ(3u, record->job_count);
    }
    // A clean stage emits nothing.
    state->dirty = 0;
    int32_t index = -1;
    // Called directly because Emit would set the dirty bit again. The call succeeds, and the
    // record keeps the three jobs of the last case.
    EXPECT_EQ(0, cstate_emit_stage_constants(&request, record, state.get(), &arena, &index, &binding, 0, nullptr,
                                             draw.dcd, CSTATE_FOLD_STAGE_FRAGMENT, CSTATE_CONSTANTS_DIRTY_FRAGMENT));
    EXPECT_EQ(3u, record->job_count);
}

}  // namespace
}  // namespace cstate_stage_constants_test
