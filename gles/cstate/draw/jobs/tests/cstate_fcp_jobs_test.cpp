/*
 * Checks how FCP jobs are built and registered in a draw record, both the descriptor-building jobs
 * and the DMA copy lists. A request names a builder type and an input; the context's builder set
 * finds or makes the matching template in its cache, and the job gets its own patched copy in
 * descriptor memory. The tests then read the job's fields and follow its addresses to the commands
 * and package tables. Builder requests need both the builder set and the descriptor arenas, so the
 * tests also remove each in turn and expect an error with the record left unchanged.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <thread>
#include <vector>

#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

uint64_t Load(const void* record, cstate_field field)
{
    return cstate_field_load(record, field);
}

// Valid only where the GPU address equals the CPU address, as it does for the descriptor arenas
// here. Package tables live in the cache's own memory and are reached through TableHandle and a
// mapping instead.
const uint8_t* Follow(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}


class CstateFcpJobs : public cstate_test::DescArena {
protected:
    // The record is set up inside these raw bytes, so the storage has to live as long as the
    // record pointer is used.
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(2048)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        gl = std::make_unique<gles_context>();
        // The builder set takes its context from this field, so it must be assigned before the set
        // is initialised.
        gl->driver_context = context;
        ASSERT_EQ(0, cstate_descriptor_builders_init(gl.get()));
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp, so gl may still be null here.
        // The builder set is released before the base fixture takes down what lies beneath it.
        if (gl != nullptr) {
            cstate_descriptor_builders_term(gl.get());
        }
        DescArena::TearDown();
    }
    // Adds an FCP job of `type` and returns it (null on failure).
    const uint8_t* AddJob(uint32_t type, const void* input, uint64_t table = 0x1000, uint64_t output = 0x2000,
                          uint8_t flag = 0)
    {
        const cstate_fcp_job_request request = {table, output, input, type};
        const uint32_t before = record->job_count;
        if (cstate_add_fcp_job(record, gl.get(), state.get(), &request, flag) != 0 || record->job_count != before + 1) {
            return nullptr;
        }
        return static_cast<const uint8_t*>(record->jobs[before].job);
    }
    // The cache allocation whose address has these low 32 bits.
    cmem_handle* TableHandle(uint64_t low)
    {
        cstate_fcp_memory& memory = cstate_get_descriptor_builders(gl.get())->cache->memory;
        for (uint32_t i = 0; i < memory.count; ++i) {
            if ((memory.handles[i].address & 0xFFFFFFFF) == low) {
                return &memory.handles[i];
            }
        }
        return nullptr;
    }
    std::unique_ptr<gles_context> gl;
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
};

// Every builder's template as its job carries it, with the package table
// the FCP loads.
// The state module's last step makes the context's builder set, which FCP
// requests then fetch from; a context with none fails them.
TEST_F(CstateFcpJobs, CompletingTheDrawStateMakesTheBuilderSet)
{
    // SetUp has already made a set, so it is dropped first to start from a context with none.
    cstate_descriptor_builders_term(gl.get());
    ASSERT_EQ(nullptr, cstate_get_descriptor_builders(gl.get()));
    const uint32_t input = 4;
    EXPECT_EQ(nullptr, AddJob(0, &input)) << "no set, no FCP job";
    ASSERT_EQ(0, cstate_draw_state_complete(gl.get()));
    const cstate_descriptor_builders* set = cstate_get_descriptor_builders(gl.get());
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(context, set->context);
    EXPECT_NE(nullptr, set->cache);
    for (uint32_t type = 0; type < CSTATE_FCP_BUILDER_COUNT; ++type) {
        EXPECT_EQ(cstate_fcp_builder_of(type), set->builders[type]) << "builder " << type;
    }
    EXPECT_NE(nullptr, AddJob(0, &input)) << "the set answers the request";
}

TEST_F(CstateFcpJobs, TemplatesOfEveryBuilder)
{
    struct Pkg {
        uint32_t index, offset, size;
    };
    struct Case {
        uint32_t type;
        uint32_t input;
        uint32_t fcp_type, csharp, packages, input_size, total_size, dma_out, tcm;
        std::vector<Pkg> table;
    };
    // The first column is the builder type of the request, and fcp_type is the value the job
    // carries for it: 0 gives 4, 1 gives 5, 2 gives 6 and 4 gives 9. Type 0 appears twice because
    // its template varies with the input: 5 instead of 4 adds one to the input size and widens the
    // last package from 1 to 2. Type 3 is left out because it carries no package table address; it
    // has its own test below.
    const Case cases[] = {
        {0, 4, 4, 3, 3, 4, 4, 2, 1, {{0, 0, 1}, {1, 1, 2}, {2, 0, 1}}},
        {0, 5, 4, 3, 3, 5, 5, 2, 1, {{0, 0, 1}, {1, 1, 2}, {2, 0, 2}}},
        {1, 0, 5, 3, 3, 4, 4, 2, 2, {{0, 0, 1}, {1, 0, 1}, {2, 0, 2}}},
        {2, 0, 6, 3, 3, 7, 7, 4, 0, {{0, 0, 4}, {1, 0, 1}, {2, 0, 2}}},
        {4, 0, 9, 2, 2, 2, 2, 1, 0, {{0, 0, 1}, {1, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " input " << c.input);
        const uint8_t* job = AddJob(c.type, &c.input, 0x4440, 0x8880);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(0, reinterpret_cast<uintptr_t>(job) % 64);
        EXPECT_EQ(0x00, job[16]);
        EXPECT_EQ(0x09, job[17]);
        EXPECT_EQ(1u, Load(job, CSTATE_FCP_CMD_ENABLE));
        EXPECT_EQ(0u, Load(job, CSTATE_FCP_CMD_TYPE));
        EXPECT_EQ(c.fcp_type, Load(job, CSTATE_FCP_TYPE));
        EXPECT_EQ(1u, Load(job, CSTATE_FCP_MCU_EN));
        EXPECT_EQ(c.csharp, Load(job, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
        EXPECT_EQ(c.packages, Load(job, CSTATE_FCP_NUM_PACK_CMD));
        // The job is one 64-byte block: the header comes first, the command sits at byte 32 and
        // the output command at byte 48. The links between them are addresses cut to 32 bits, and
        // they must point into this copy of the job, not into the cached template.
        EXPECT_EQ((reinterpret_cast<uintptr_t>(job) + 32) & 0xFFFFFFFF, Load(job, CSTATE_FCP_CMD_ADDR));
        EXPECT_EQ(0x4440u, Load(job, CSTATE_FCP_CSHARP_ADDR));
        const uint8_t* cmd = job + 32;
        EXPECT_EQ(0u, Load(cmd, CSTATE_FCPCMD_INST_ADDR));
        EXPECT_EQ(0u, Load(cmd, CSTATE_FCPCMD_INST_SIZE));
        EXPECT_EQ(c.input_size, Load(cmd, CSTATE_FCPCMD_INPUT_SIZE));
        EXPECT_EQ(c.total_size, Load(cmd, CSTATE_FCPCMD_TOTAL_SIZE));
        EXPECT_EQ(1u, Load(cmd, CSTATE_FCPCMD_NUM_OUTPUT));
        EXPECT_EQ(c.dma_out, Load(cmd, CSTATE_FCPCMD_DMA_OUT_SIZE));
        EXPECT_EQ((reinterpret_cast<uintptr_t>(job) + 48) & 0xFFFFFFFF, Load(cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR));
        const uint8_t* out = job + 48;
        // The output address is stored in units of 16 bytes, so 0x8880 becomes 0x888. The table
        // address above is stored whole, as 0x4440.
        EXPECT_EQ(0x888u, Load(out, CSTATE_FCPOUT_DMA_OUT_ADDR));
        EXPECT_EQ(c.tcm, Load(out, CSTATE_FCPOUT_OUTPUT_TCM_ADDR));
        EXPECT_EQ(c.dma_out, Load(out, CSTATE_FCPOUT_DMA_OUT_SIZE));
        for (uint32_t b = 56; b < 64; ++b) {
            EXPECT_EQ(0, job[b]);
        }
        // The table lives in the cache's GPU memory, mapped on demand.
        cmem_handle* handle = TableHandle(Load(job, CSTATE_FCP_PACK_CMD_ADDR));
        ASSERT_NE(nullptr, handle);
        EXPECT_EQ(0u, handle->address % 16);
        cmem_mapping mapping{};
        // The checks in the loop below are EXPECTs, which do not return on failure, so the mapping
        // is released in either case.
        ASSERT_EQ(0, cmem_handle_map(handle, &mapping));
        for (size_t i = 0; i < c.table.size(); ++i) {
            SCOPED_TRACE(i);
            // Package entries are 4 bytes each and packed back to back.
            const uint8_t* pkc = mapping.cpu + 4 * i;
            EXPECT_EQ(c.table[i].index, Load(pkc, CSTATE_FCPPKC_INDEX));
            EXPECT_EQ(c.table[i].offset, Load(pkc, CSTATE_FCPPKC_OFFSET));
            EXPECT_EQ(c.table[i].size, Load(pkc, CSTATE_FCPPKC_SIZE));
        }
        cmem_map_release(&mapping);
    }
}

// Indirect buffers differing in the low four bits read different windows
// and so use different templates; the same low bits share one.
TEST_F(CstateFcpJobs, IndirectTemplatesKeyedByLowAddressBits)
{
    // The input is just the low four bits, here 4 and 5, and it serves as the cache key. The
    // package table address then tells which template a job came from.
    const uint32_t k4 = 0x10004 % 16;
    const uint32_t k5 = 0x10005 % 16;
    const uint8_t* a = AddJob(0, &k4);
    const uint8_t* b = AddJob(0, &k5);
    const uint8_t* c = AddJob(0, &k4);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, c);
    EXPECT_NE(Load(a, CSTATE_FCP_PACK_CMD_ADDR), Load(b, CSTATE_FCP_PACK_CMD_ADDR));
    EXPECT_EQ(Load(a, CSTATE_FCP_PACK_CMD_ADDR), Load(c, CSTATE_FCP_PACK_CMD_ADDR));
    EXPECT_NE(a, c);  // each job has its own copy
}

// The bin sort's template depends on the count n as well as the tiles: a
// render list with another n gets its own sizes.
TEST_F(CstateFcpJobs, BinSortTemplateFollowsTheCount)
{
    const cstate_fcp_bin_sort_input one = {1, 5, 3};
    const cstate_fcp_bin_sort_input three = {3, 5, 3};
    // The first input is requested again after the second, so the last job shows that building for
    // n = 3 did not replace the cached n = 1 template.
    const uint8_t* a = AddJob(3, &one);
    const uint8_t* b = AddJob(3, &three);
    const uint8_t* c = AddJob(3, &one);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, c);
    // 2 * n * ceil(5/2) * ceil(3/2) + 1 = 12n + 1.
    EXPECT_EQ(13u, Load(a + 32, CSTATE_FCPCMD_INPUT_SIZE));
    // The total is the input plus the DMA output, which is 4n: 13 + 4 = 17 for n = 1, and 37 + 12
    // = 49 for n = 3. The output starts in TCM right after the input, hence its address 13.
    EXPECT_EQ(17u, Load(a + 32, CSTATE_FCPCMD_TOTAL_SIZE));
    EXPECT_EQ(4u, Load(a + 32, CSTATE_FCPCMD_DMA_OUT_SIZE));
    EXPECT_EQ(13u, Load(a + 48, CSTATE_FCPOUT_OUTPUT_TCM_ADDR));
    EXPECT_EQ(37u, Load(b + 32, CSTATE_FCPCMD_INPUT_SIZE));
    EXPECT_EQ(49u, Load(b + 32, CSTATE_FCPCMD_TOTAL_SIZE));
    EXPECT_EQ(12u, Load(b + 32, CSTATE_FCPCMD_DMA_OUT_SIZE));
    EXPECT_EQ(13u, Load(c + 32, CSTATE_FCPCMD_INPUT_SIZE));
    EXPECT_EQ(2u, Load(a, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES));
    EXPECT_EQ(0u, Load(a, CSTATE_FCP_PACK_CMD_ADDR));  // the requester's
}

TEST_F(CstateFcpJobs, JobRegistrationAndRefusals)
{
    // The counting template reads no input.
    const uint8_t* job = AddJob(2, nullptr, 0x1000, 0x2000, 1);
    ASSERT_NE(nullptr, job);
    // The flag passed to AddJob ends up in second_flag, while first_flag stays 0.
    EXPECT_EQ(0u, record->jobs[0].record_kind);
    EXPECT_EQ(1, record->jobs[0].second_flag);
    EXPECT_EQ(0, record->jobs[0].first_flag);

    const cstate_fcp_job_request unknown = {0, 0, nullptr, 5};
    // An unknown type and a missing builder set both return 3, and neither may leave a
    // half-registered job behind, so the count stays at 1.
    EXPECT_EQ(3, cstate_add_fcp_job(record, gl.get(), state.get(), &unknown, 0));
    EXPECT_EQ(1u, record->job_count);

    // A context whose set could not be made refuses every request.
    cstate_descriptor_builders_term(gl.get());
    EXPECT_EQ(nullptr, cstate_get_descriptor_builders(gl.get()));
    const cstate_fcp_job_request counting = {0, 0, nullptr, 2};
    EXPECT_EQ(3, cstate_add_fcp_job(record, gl.get(), state.get(), &counting, 0));
    EXPECT_EQ(1u, record->job_count);

    // Without descriptor memory nothing is registered.
    state->desc_arenas = nullptr;
    // The set is made again first, so the only thing lacking is descriptor memory. That failure
    // has its own status, 1 instead of 3.
    ASSERT_EQ(0, cstate_descriptor_builders_init(gl.get()));
    EXPECT_EQ(1, cstate_add_fcp_job(record, gl.get(), state.get(), &counting, 0));
    EXPECT_EQ(1u, record->job_count);
}

// Two threads missing the same key build it once.
TEST_F(CstateFcpJobs, ConcurrentFetchesBuildOnce)
{
    cstate_descriptor_builders* set = cstate_get_descriptor_builders(gl.get());
    ASSERT_NE(nullptr, set);
    struct Slots {
        alignas(64) uint8_t bytes[64];
    };
    std::vector<Slots> slots(16);
    // Starting at -1 keeps a fetch that never ran from passing as a success, which is 0.
    std::vector<int> results(slots.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < slots.size(); ++i) {
        // Each thread writes only its own slot and its own result, so the builder set and its
        // cache are the only shared state the fetches can contend for. The index is captured by
        // value because the loop goes on changing it.
        threads.emplace_back([&, i] {
            const uint32_t k = 7;
            // The three pointers follow the layout of a real job: header, command at byte 32,
            // output command at byte 48.
            const cstate_fcp_job_slots target = {slots[i].bytes, slots[i].bytes + 32, slots[i].bytes + 48, 0, 0};
            results[i] = cstate_fetch_descriptor(set, 0, &k, &target);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(0, results[i]);
        EXPECT_EQ(Load(slots[0].bytes, CSTATE_FCP_PACK_CMD_ADDR), Load(slots[i].bytes, CSTATE_FCP_PACK_CMD_ADDR));
    }
    // Each package table is an allocation of its own, so a second build of the same key would show
    // up here as a count of 2.
    EXPECT_EQ(1u, set->cache->memory.count);
}

TEST_F(CstateFcpJobs, DmaCopyLists)
{
    // Nothing to copy: no job.
    const cstate_dma_copy_list empty = {nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(0, cstate_add_dma_copies(record, state.get(), &empty, 0, 4));
    EXPECT_EQ(0u, record->job_count);

    // The addresses lie above 4 GiB, so a field that kept just 32 bits would fail the comparison
    // below.
    const uint64_t sources[] = {0x100000010ull, 0x200000020ull, 0x300000030ull};
    const uint64_t destinations[] = {0x400000040ull, 0x500000050ull, 0x600000060ull};
    const uint32_t sizes[] = {4, 12, 4096};
    const cstate_dma_copy_list list = {sources, destinations, sizes, 3};
    ASSERT_EQ(0, cstate_add_dma_copies(record, state.get(), &list, 0, 4));
    ASSERT_EQ(1u, record->job_count);
    // The last argument of the call, 4, comes back as the record kind.
    EXPECT_EQ(4u, record->jobs[0].record_kind);
    const auto* job = static_cast<const uint8_t*>(record->jobs[0].job);
    EXPECT_TRUE(Inside(&primary, job));
    EXPECT_EQ(1u, Load(job, CSTATE_FCP_CMD_ENABLE));
    EXPECT_EQ(1u, Load(job, CSTATE_FCP_CMD_TYPE));  // a DMA list
    EXPECT_EQ(0x00, job[16]);
    EXPECT_EQ(0x09, job[17]);
    EXPECT_EQ(2, job[8]);  // NumDma holds count - 1
    // The command address is stored in units of 16 bytes and has to be multiplied back. The
    // commands are 16 bytes each and keep the order of the list.
    const uint8_t* commands = Follow(Load(job, CSTATE_FCP_DMA_CMD_ADDR) * 16);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* command = commands + 16 * i;
        EXPECT_EQ(destinations[i] & 0xFFFFFFFFFFFF, Load(command, CSTATE_DMA_DST_ADDR));
        EXPECT_EQ(sources[i] & 0xFFFFFFFFFFFF, Load(command, CSTATE_DMA_SRC_ADDR));
        // The size field holds the byte count minus one, so 4096 is stored as 4095.
        EXPECT_EQ(sizes[i] - 1, Load(command, CSTATE_DMA_SIZE));
    }

    // One copy: NumDma 0, record kind 0 with the caller's flag.
    ASSERT_EQ(0, cstate_add_dma_copy(record, state.get(), 0x1230, 0x4560, 4, 1));
    ASSERT_EQ(2u, record->job_count);
    EXPECT_EQ(0u, record->jobs[1].record_kind);
    EXPECT_EQ(1, record->jobs[1].second_flag);
    const auto* one = static_cast<const uint8_t*>(record->jobs[1].job);
    EXPECT_EQ(0, one[8]);
    const uint8_t* command = Follow(Load(one, CSTATE_FCP_DMA_CMD_ADDR) * 16);
    // Little-endian layout: the destination 0x4560 in bytes 0-5, the source 0x1230 in bytes 6-11,
    // and the size minus one, 4 - 1 = 3, from byte 12.
    const uint8_t expected[16] = {0x60, 0x45, 0, 0, 0, 0, 0x30, 0x12, 0, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, command, sizeof(expected)));

    // A zero-byte copy is refused rather than wrapped to 2^27 bytes.
    EXPECT_EQ(3, cstate_add_dma_copy(record, state.get(), 0x1230, 0x4560, 0, 0));
    EXPECT_EQ(2u, record->job_count);
}

// NumDma counts 1024 copies at most: a longer list takes a second job
// instead of losing copies.
TEST_F(CstateFcpJobs, LongDmaListsSplit)
{
    // One more than a single job can hold: the first job takes 1024 copies and stores 1023, the
    // second takes the remaining one and stores 0.
    const uint32_t n = 1025;
    std::vector<uint64_t> sources(n), destinations(n);
    std::vector<uint32_t> sizes(n, 16);
    for (uint32_t i = 0; i < n; ++i) {
        sources[i] = 0x10000 + 16 * i;
        destinations[i] = 0x90000 + 16 * i;
    }
    const cstate_dma_copy_list list = {sources.data(), destinations.data(), sizes.data(), n};
    ASSERT_EQ(0, cstate_add_dma_copies(record, state.get(), &list, 0, 0));
    ASSERT_EQ(2u, record->job_count);
    EXPECT_EQ(1023u, Load(record->jobs[0].job, CSTATE_FCP_NUM_DMA));
    EXPECT_EQ(0u, Load(record->jobs[1].job, CSTATE_FCP_NUM_DMA));
    // The second job's first command must be copy 1024, with source 0x10000 + 16 * 1024 = 0x14000.
    // A split that restarted the list or skipped an entry would show another address.
    const uint8_t* last = Follow(Load(record->jobs[1].job, CSTATE_FCP_DMA_CMD_ADDR) * 16);
    EXPECT_EQ(sources[1024], Load(last, CSTATE_DMA_SRC_ADDR));
}

}  // namespace
