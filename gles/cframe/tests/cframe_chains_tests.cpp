// Job chains, their run lists and queue programs, frame descriptors, and
// their run on the emulated device.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <vector>

#include "gles/base/cq.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bindless.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/desc/tsd.h"

namespace {

using cframe_test::FrameBuilder;

// Reads a 32-bit word in host byte order. memcpy is used because the callers pass plain byte
// buffers and offsets into them, which carry no alignment promise for a uint32_t load.
uint32_t ChainWord(const uint8_t* at)
{
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// Pins the 12-byte run-list entry byte for byte. The expected first words differ by 0x2000 a slot,
// so the slot number starts at bit 13: 0x23016 has 0x30 in its second byte, and 0x30 >> 5 is slot
// 1.
TEST(RunEntries, ExactBytesPerSlotAndListPadding)
{
    alignas(64) uint8_t job[64] = {};
    const uint64_t address = reinterpret_cast<uint64_t>(job);
    struct Case {
        uint32_t slot;
        uint32_t end;
        uint32_t first_word;
    } cases[] = {{0, 0, 0x21016}, {1, 0, 0x23016}, {2, 1, 0x25016}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        uint8_t entry[12];
        // The 0xAA fill makes a byte that the call leaves unwritten show up. Without it the zero
        // expected in byte 11 could pass by luck.
        memset(entry, 0xAA, sizeof(entry));
        cframe_run_entry_fill(entry, job, c.slot, c.end);
        EXPECT_EQ(c.first_word, ChainWord(entry));
        EXPECT_EQ(static_cast<uint32_t>(address), ChainWord(entry + 4));
        // The job address is split over the entry: bits 0 to 31 in the second word, bits 32 to 39
        // in byte 8 and bits 40 to 47 in byte 9. Byte 10 holds the end flag, so the third word is
        // not a plain upper half of the address.
        EXPECT_EQ((address >> 32) & 0xFF, entry[8]);
        EXPECT_EQ((address >> 40) & 0xFF, entry[9]);
        EXPECT_EQ(c.end, entry[10]);
        EXPECT_EQ(0, entry[11]);
    }
    // Pairs of entry count and list size. A list takes 12 bytes an entry, rounded up to 32: 2
    // entries need 24 and get 32, 3 need 36 and get 64, 5 need 60 and still fit 64, 6 need 72 and
    // get 96.
    const uint32_t lengths[][2] = {{1, 32}, {2, 32}, {3, 64}, {5, 64}, {6, 96}};
    for (const auto& l : lengths) {
        EXPECT_EQ(l[1], cframe_run_list_bytes(l[0])) << l[0];
    }
}

TEST(RunEntries, JumpAndCounterSampleCommands)
{
    alignas(32) uint8_t list[64] = {};
    cq_command jump;
    // A non-zero fill, so that the loop over bytes 12 to 31 proves the jump clears the rest of the
    // command and leaves nothing from earlier use of the memory.
    memset(jump.bytes, 0x55, sizeof(jump.bytes));
    cframe_cmd_jump(&jump, list, 64);
    const uint64_t address = reinterpret_cast<uint64_t>(list);
    EXPECT_EQ(static_cast<uint32_t>(address), ChainWord(jump.bytes));
    EXPECT_EQ((address >> 32) & 0xFFFF, ChainWord(jump.bytes + 4));
    // The length field counts 32-bit words, not bytes: the 64 bytes passed in become 16. read_list
    // further down has to multiply by 4 for the same reason.
    EXPECT_EQ(16u, ChainWord(jump.bytes + 8));
    for (uint32_t i = 12; i < 32; ++i) {
        EXPECT_EQ(0, jump.bytes[i]) << i;
    }
    cq_command sample;
    cframe_cmd_counter_sample(&sample);
    // The sample command is not filled beforehand, so these checks pick out separate fields with
    // masks and compare nothing outside them. Byte 6 is bits 16 to 23 of the same second word
    // whose bits 1 to 10 and bit 11 are checked before it.
    EXPECT_EQ(2, sample.bytes[0] & 3);
    EXPECT_EQ(2u, (ChainWord(sample.bytes + 4) >> 1) & 0x3FF);
    EXPECT_EQ(1u, (ChainWord(sample.bytes + 4) >> 11) & 1);
    EXPECT_EQ(0x3B, sample.bytes[6]);
}

TEST(JobChains, IndexWrapSetsTheBarrierAndRestartsAtOne)
{
    alignas(64) uint8_t jobs[3][64] = {};
    cframe_job_chain chain = {};
    cframe_job_chain_reset(&chain);
    // Starts two short of the end of the 16-bit index range, so three appends are enough to cross
    // it.
    chain.next_index = 0xFFFE;
    for (auto& job : jobs) {
        cframe_job_chain_append(&chain, job);
    }
    // Expected index and barrier of each job. The job that takes the last index, 0xFFFF, carries
    // the barrier, and the next one starts again at 1. Index 0 is skipped, since a dependency
    // field of 0 means that there is no dependency.
    const uint32_t expected[3][2] = {{0xFFFE, 0}, {0xFFFF, 1}, {1, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i][0], cframe_job_get_field(jobs[i], Kmd::GLES_JOB_INDEX));
        EXPECT_EQ(expected[i][1], cframe_job_get_field(jobs[i], Kmd::GLES_JOB_BARRIER));
    }
    // The third job took index 1 after the wrap, so 2 is the next one to hand out. The job count
    // keeps running through the wrap and must not be derived from the index.
    EXPECT_EQ(2u, chain.next_index);
    EXPECT_EQ(jobs[0], chain.first_job);
    EXPECT_EQ(jobs[1], cframe_job_next(jobs[0]));
    EXPECT_EQ(jobs[2], chain.last_job);
    EXPECT_EQ(3u, chain.job_count);
}

TEST(JobChains, KindsChooseChainsAndDependenciesStayInTheirChain)
{
    // Each row is kind, second flag, expected chain. Kinds 0 and 2 go to chain 0 without the flag
    // and to chain 4 with it, while kind 3 goes to chain 0. Kinds 1 and 8 belong to no chain and
    // give -1.
    const int32_t expected[][3] = {{0, 0, 0}, {0, 1, 4}, {2, 0, 0}, {2, 1, 4}, {5, 1, 4}, {3, 0, 0},
                                   {4, 0, 1}, {6, 0, 2}, {7, 0, 3}, {1, 0, -1}, {8, 0, -1}};
    for (const auto& e : expected) {
        cframe_draw_job entry = {};
        entry.kind = static_cast<uint32_t>(e[0]);
        entry.flags[1] = static_cast<uint8_t>(e[1]);
        EXPECT_EQ(e[2], cframe_job_kind_chain(&entry)) << e[0] << "/" << e[1];
    }
    alignas(64) uint8_t jobs[3][64] = {};
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, nullptr);
    cframe_draw_job entries[3] = {};
    // Dependencies name positions in the entries array, while the job header stores chain indices,
    // which start at 1. Entry 1 depends on entry 0, whose job got index 1 in chain 0, so its
    // dependency field reads 1 and not 0.
    entries[0] = {3, 1, jobs[0], {-1, -1}, {0, 0}};
    entries[1] = {0, 1, jobs[1], {0, -2}, {0, 0}};
    // Kind 4 goes to chain 1: a dependency on an entry of chain 0 is 0.
    entries[2] = {4, 1, jobs[2], {1, -2}, {0, 0}};
    // A pending barrier is used up by the first job added: jobs[0] gets the bit and jobs[1] in the
    // same chain does not.
    chains.barrier_pending = 1;
    for (uint32_t i = 0; i < 3; ++i) {
        cframe_job_chains_add_draw(&chains, entries, 3, i);
    }
    EXPECT_EQ(1u, cframe_job_get_field(jobs[0], Kmd::GLES_JOB_BARRIER));
    EXPECT_EQ(0u, cframe_job_get_field(jobs[1], Kmd::GLES_JOB_BARRIER));
    EXPECT_EQ(1u, cframe_job_get_field(jobs[1], Kmd::GLES_JOB_DEPENDENCY1));
    // The second dependency of both later entries is -2. It comes out as 1 for jobs[1], which has
    // a job before it in its chain, and as 0 for jobs[2], which is the first in chain 1.
    EXPECT_EQ(1u, cframe_job_get_field(jobs[1], Kmd::GLES_JOB_DEPENDENCY2));
    EXPECT_EQ(0u, cframe_job_get_field(jobs[2], Kmd::GLES_JOB_DEPENDENCY1));
    EXPECT_EQ(0u, cframe_job_get_field(jobs[2], Kmd::GLES_JOB_DEPENDENCY2));
    EXPECT_EQ(2u, chains.chains[0].job_count);
    EXPECT_EQ(1u, chains.chains[1].job_count);
    // The kinds were added in the order 3, 0, 4, so last_kind is not simply the kind of the entry
    // added last.
    EXPECT_EQ(3u, chains.last_kind);
    EXPECT_EQ(1u, chains.mask[0]);
}

// A frame manager on the emulated device whose flushes take the driver's
// own descriptors and programs.
class RealChains : public FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        // Comes after the base class set-up, so that null is the setting in force when the test
        // body starts.
        cframe_set_pass_builder(nullptr);
    }
    // Makes a job without the records a draw or dispatch would name. Tests that need type 3 or 4
    // jobs to run to completion on the device use EmptyDispatch and EmptyDraw instead.
    uint8_t* Job(cframe_frame* frame, uint32_t type)
    {
        return cframe_job_make(frame, type, 1);
    }
    static uint32_t Type(const uint8_t* job) { return static_cast<uint32_t>(cframe_job_get_field(job, Kmd::GLES_JOB_TYPE)); }
    // Records are named by the low 32 bits of their address. The upper half is taken from the
    // address of the job, so a record and its job have to lie in the same 4 GiB window.
    static uint32_t Low(const uint8_t* record)
    {
        return static_cast<uint32_t>(reinterpret_cast<uint64_t>(record) & 0xFFFFFFFFu);
    }
    // A job header of `bytes` from the frame's job memory; null without it.
    static uint8_t* Header(cframe_frame* frame, uint32_t bytes, uint32_t type)
    {
        uint8_t* job = cframe_frame_job_memory(frame, bytes);
        if (job != nullptr) {
            Kmd::GlesCmdPut(job, Kmd::GLES_JOB_TYPE, type);
            // Appending to a chain sets the index anew. This value counts for a job that is put
            // straight into a job list, as the thread storage test does with its dispatch.
            Kmd::GlesCmdPut(job, Kmd::GLES_JOB_INDEX, 1);
        }
        return job;
    }
    // A zero record of `bytes` from the frame's job memory that the
    // holder's 32-bit pointer `Field` names; null without memory.
    template <typename Field>
    static uint8_t* Name(cframe_frame* frame, uint8_t* holder, uint32_t bytes)
    {
        // A null holder gives a null record instead of a write through null. A failed allocation
        // thus travels down a row of Name calls, and the caller needs to check just the last
        // results.
        uint8_t* record = holder != nullptr ? cframe_frame_job_memory(frame, bytes) : nullptr;
        if (record != nullptr) {
            DescLayout::Store<Field>(holder, Low(record));
        }
        return record;
    }
    // A binning job of a draw that runs nothing: the device reads every
    // record a draw names before the job completes, so each is there, all
    // zero (no vertex inputs, no programs, no tables).
    uint8_t* EmptyDraw(cframe_frame* frame)
    {
        using namespace DescLayout;
        uint8_t* job = Header(frame, Bjd::BYTES, Kmd::GLES_JOB_BINNING);
        // The draw is a small tree: the job names the Dcd, and the Dcd names the six records
        // below. If the job or the Dcd is missing, the first Name call below returns null, the &&
        // row stops there, and the method returns null.
        uint8_t* dcd = Name<Bjd::DcdPtr>(frame, job, Dcd::BYTES);
        const bool named = Name<Dcd::DydPtr>(frame, dcd, Dyd::BYTES) != nullptr &&
                           Name<Dcd::DescrTblPtr>(frame, dcd, Dsc::BYTES) != nullptr &&
                           Name<Dcd::RmuPtr>(frame, dcd, Rmu::BYTES) != nullptr &&
                           Name<Dcd::BindlessPtr>(frame, dcd, Bindless::BYTES) != nullptr &&
                           Name<Dcd::TsdPtr>(frame, dcd, Tsd::BYTES) != nullptr &&
                           Name<Dcd::PsoPtr>(frame, dcd, Pso::BYTES) != nullptr;
        return named ? job : nullptr;
    }
    // A compute job that runs nothing, with every record it names there.
    uint8_t* EmptyDispatch(cframe_frame* frame)
    {
        using namespace DescLayout;
        uint8_t* job = Header(frame, Cjd::BYTES, Kmd::GLES_JOB_COMPUTE);
        // A dispatch has one level fewer than a draw: its four records hang directly on the job.
        // The Tsd named here is the one the thread storage test looks up again and rewrites.
        const bool named = Name<Cjd::CsdPtr>(frame, job, Csd::BYTES) != nullptr &&
                           Name<Cjd::TsdPtr>(frame, job, Tsd::BYTES) != nullptr &&
                           Name<Cjd::RmuPtr>(frame, job, Rmu::BYTES) != nullptr &&
                           Name<Cjd::BindlessPtr>(frame, job, Bindless::BYTES) != nullptr;
        return named ? job : nullptr;
    }
};

// Sink for the events made while a chain is split. Keep only stores the pointer, so the test that
// passes the sink has to release the events itself.
struct KeptEvents {
    std::vector<cq_event*> events;
    static void Keep(cq_event* event, void* data) { static_cast<KeptEvents*>(data)->events.push_back(event); }
};

TEST_F(RealChains, SlotSwitchesSplitTheMainChainIntoThreeLists)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_frame* frame = manager->frame;
    // Type 4 jobs run in slot 1 and type 3 jobs in slot 2, so the slot changes before B and again
    // before D.
    const uint32_t types[5] = {4, 3, 3, 4, 4};  // A, B, C, D, E
    uint8_t* jobs[5];
    cframe_job_chain chain = {};
    cframe_job_chain_reset(&chain);
    for (uint32_t i = 0; i < 5; ++i) {
        jobs[i] = Job(frame, types[i]);
        ASSERT_NE(nullptr, jobs[i]);
        cframe_job_chain_append(&chain, jobs[i]);
    }
    uint8_t* heap = cframe_job_make_heap(frame);
    ASSERT_NE(nullptr, heap);
    // Marks a byte of the heap job, so that the memcmp below compares a copy made after this point
    // and not one with matching default content.
    heap[40] = 0x5A;
    cq_command commands[16] = {};
    uint32_t used = 0;
    KeptEvents kept;
    const cframe_switch_sink sink = {KeptEvents::Keep, &kept};
    // The 5 is the number of jobs and the 2 the number of slot switches. Two switches make three
    // lists, hence three jumps and two signal/wait pairs, which gives the 7 commands expected.
    ASSERT_EQ(0, cframe_main_chain_switch_commands(frame, context, chain.first_job, 5, 2, heap, commands, &used, &sink));
    // jump {A}; signal 1; wait 2; jump {B, C}; signal 2; wait 1; jump {heap, D, E}.
    ASSERT_EQ(7u, used);
    ASSERT_EQ(2u, kept.events.size());
    struct List {
        uint32_t slot;
        std::vector<const uint8_t*> jobs;
    };
    // Turns a jump command back into the slot and jobs of its run list, undoing the layouts
    // checked in the RunEntries tests. The slot of the last entry read is returned, and 99 stays
    // in place if the list turns out empty.
    auto read_list = [](const cq_command& jump) {
        const uint64_t address = ChainWord(jump.bytes) | (static_cast<uint64_t>(ChainWord(jump.bytes + 4) & 0xFFFF) << 32);
        const uint32_t words = ChainWord(jump.bytes + 8);
        const uint8_t* list = reinterpret_cast<const uint8_t*>(address);
        List out{99, {}};
        for (uint32_t at = 0; at + 12 <= words * 4; at += 12) {
            // List sizes are rounded up to 32 bytes, so an entry may fit into the padding. {heap,
            // D, E} takes 36 bytes of 64, and a fourth entry at 36 would still end at 48. A zero
            // first word, or the end flag below, stops the walk before padding is read as a job.
            if (ChainWord(list + at) == 0) {
                break;
            }
            out.slot = (list[at + 1] >> 5) & 7;
            out.jobs.push_back(reinterpret_cast<const uint8_t*>(ChainWord(list + at + 4) |
                                                                (static_cast<uint64_t>(list[at + 8]) << 32) |
                                                                (static_cast<uint64_t>(list[at + 9]) << 40)));
            if ((list[at + 10] & 1) != 0) {
                break;
            }
        }
        return out;
    };
    const List first = read_list(commands[0]);
    EXPECT_EQ(1u, first.slot);
    EXPECT_EQ((std::vector<const uint8_t*>{jobs[0]}), first.jobs);
    const List second = read_list(commands[3]);
    EXPECT_EQ(2u, second.slot);
    EXPECT_EQ((std::vector<const uint8_t*>{jobs[1], jobs[2]}), second.jobs);
    const List third = read_list(commands[6]);
    EXPECT_EQ(1u, third.slot);
    ASSERT_EQ(3u, third.jobs.size());
    // Coming back to slot 1, the list starts with a heap job that has the same 64 bytes but
    // another address, so the original is not queued again.
    EXPECT_EQ(0, memcmp(third.jobs[0], heap, 64));
    EXPECT_NE(heap, third.jobs[0]);
    EXPECT_EQ(jobs[3], third.jobs[1]);
    EXPECT_EQ(jobs[4], third.jobs[2]);
    // Signal in the slot left, wait in the slot entered, on one event.
    const struct {
        // Positions in commands of the signal and the wait of each switch. With jumps at 0, 3 and
        // 6, the pairs sit at 1 and 2 and at 4 and 5. The pipes swap between the pairs, because
        // the chain goes from slot 1 to 2 and then back.
        uint32_t signal;
        uint32_t wait;
        uint32_t signal_pipe;
        uint32_t wait_pipe;
    } pairs[2] = {{1, 2, 1, 2}, {4, 5, 2, 1}};
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        const uint8_t* signal = commands[pairs[p].signal].bytes;
        const uint8_t* wait = commands[pairs[p].wait].bytes;
        EXPECT_EQ(Kmd::GLES_CMD_OP_SIGNAL, Kmd::GlesCmdGet(signal, Kmd::GLES_CMD_OPCODE));
        EXPECT_EQ(Kmd::GLES_CMD_OP_WAIT, Kmd::GlesCmdGet(wait, Kmd::GLES_CMD_OPCODE));
        EXPECT_EQ(pairs[p].signal_pipe, Kmd::GlesCmdGet(signal, Kmd::GLES_CMD_PIPE));
        EXPECT_EQ(pairs[p].wait_pipe, Kmd::GlesCmdGet(wait, Kmd::GLES_CMD_PIPE));
        // Both commands of a pair have to name the same event slot. If they differed, the wait
        // would hang on an event that this signal does not set.
        EXPECT_EQ(kept.events[p]->slot, Kmd::GlesCmdGet(signal, Kmd::GLES_CMD_SLOT));
        EXPECT_EQ(kept.events[p]->slot, Kmd::GlesCmdGet(wait, Kmd::GLES_CMD_SLOT));
    }
    for (cq_event* event : kept.events) {
        // The token is read from the event, so this has to come before the release, which may end
        // the event.
        cq_context_slot_query(context, event->token);
        cq_event_release(event);
    }
}

// The main chain counts the jobs that move it to the other slot after
// earlier jobs: each is one signal/wait pair of its split.
TEST_F(RealChains, MainChainCountsItsSlotSwitches)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    // Only a change from an earlier job counts. {3} gives 0 although it starts in the other slot,
    // {3, 3, 4} gives 1 and {3, 4, 3, 4} gives 3.
    const struct {
        std::vector<uint32_t> types;
        uint32_t switches;
    } cases[] = {
        {{4, 3, 3, 4, 4}, 2}, {{4, 4}, 0}, {{3}, 0}, {{3, 3, 4}, 1}, {{4, 3}, 1}, {{3, 4, 3, 4}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.types));
        std::vector<cframe_draw_job> entries;
        for (uint32_t type : c.types) {
            // Kind 3 entries and kind 0 entries without the late flag both
            // go to the main chain.
            entries.push_back({type == 3 ? 3u : 0u, 1, Job(manager->frame, type), {-1, -1}, {0, 0}});
            ASSERT_NE(nullptr, entries.back().job);
        }
        cframe_job_chains chains;
        // Initialised again for each case, so that counts from the previous row do not add up.
        cframe_job_chains_init(&chains, manager->frame);
        for (uint32_t i = 0; i < entries.size(); ++i) {
            cframe_job_chains_add_draw(&chains, entries.data(), static_cast<uint32_t>(entries.size()), i);
        }
        EXPECT_EQ(c.types.size(), chains.chains[CFRAME_CHAIN_MAIN].job_count);
        EXPECT_EQ(c.switches, chains.chains[CFRAME_CHAIN_MAIN].switch_count);
        // The reset has to clear the switch count and the slot state together. A leftover in
        // either would make the next main chain count switches against jobs that are no longer in
        // it.
        cframe_job_chains_reset_main(&chains);
        EXPECT_EQ(0u, chains.chains[CFRAME_CHAIN_MAIN].switch_count);
        EXPECT_EQ(0u, chains.main_slot_late);
    }
}

// A4, B3, C3, D4, E4 from the pass list run on the emulated device as three
// lists: {A} in slot 1, {B, C} in slot 2, {heap copy, D, E} in slot 1.
TEST_F(RealChains, SlotSwitchingMainChainRunsOnTheEmulatedDevice)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    const uint32_t types[5] = {4, 3, 3, 4, 4};
    cframe_draw_job entries[5];
    for (uint32_t i = 0; i < 5; ++i) {
        // The device reads what each job names: real (empty) draws and
        // dispatches, not bare headers.
        uint8_t* job = types[i] == 3 ? EmptyDispatch(frame) : EmptyDraw(frame);
        entries[i] = {types[i] == 3 ? 3u : 0u, 1, job, {-1, -1}, {0, 0}};
        ASSERT_NE(nullptr, entries[i].job);
    }
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, frame);
    for (uint32_t i = 0; i < 5; ++i) {
        cframe_job_chains_add_draw(&chains, entries, 5, i);
    }
    // Makes sure the split is really exercised. With a count of 0 the rest of the test would look
    // at an ordinary single list.
    ASSERT_EQ(2u, chains.chains[CFRAME_CHAIN_MAIN].switch_count);
    size_t kept = 0;
    // The device's job count runs on across tests, so later checks use the difference from this
    // value.
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    ASSERT_EQ(0, cframe_submit_frame_chains(manager, &chains, 0, 0));
    cmar_event* done = cframe_render_list_last_job_event(frame);
    ASSERT_NE(nullptr, done);
    // The event belongs to the render list. The test takes its own reference before the flush, so
    // that it can still wait on the event afterwards, and gives it back after the wait.
    cmar_event_retain(done);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    EXPECT_EQ(0, WaitBounded(done));
    cmar_event_release(done);
    std::vector<KmdModelJob> jobs(1024);
    uint64_t after = before;
    // Pumps the device until the eight jobs have been counted or the time bound is reached. The
    // bound turns a lost job into a failed assertion instead of a hang.
    for (auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
         after < before + 8 && std::chrono::steady_clock::now() < deadline;) {
        KmdModelPump();
        after = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
    }
    ASSERT_EQ(before + 8, after);
    std::vector<uint32_t> ran;
    std::vector<uint64_t> addresses;
    // The last eight records are the ones of this test; earlier records may still be in front of
    // them. Eight is the five jobs of the chain, the heap start, the heap job and the copy of the
    // heap job.
    for (size_t i = kept - 8; i < kept; ++i) {
        ran.push_back(jobs[i].type);
        addresses.push_back(jobs[i].address);
    }
    // Heap start and heap, then A; B and C; the heap copy, D and E.
    EXPECT_EQ((std::vector<uint32_t>{1, 9, 4, 3, 3, 9, 4, 4}), ran);
    for (uint32_t i = 0; i < 5; ++i) {
        // Maps an entry to its place in the run order, stepping over the heap jobs at 0, 1 and 5:
        // A is at 2, B and C at 3 and 4, D and E at 6 and 7.
        const size_t at = i == 0 ? 2 : (i < 3 ? i + 2 : i + 3);
        EXPECT_EQ(reinterpret_cast<uint64_t>(entries[i].job), addresses[at]) << i;
    }
    EXPECT_NE(addresses[1], addresses[5]) << "D runs behind a copy of the heap job";
}

// A dispatch bound to the frame's thread storage runs on the emulated
// device, which reads the storage block the job's Tsd names; the same job
// with its storage outside GPU memory faults the queue and does not run.
TEST_F(RealChains, ThreadStorageADispatchNamesMustBeGpuMemory)
{
    namespace Desc = DescLayout;
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    // The job's 32-bit pointer in the job's 4 GiB window.
    const auto tsd_of = [](uint8_t* job) {
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(job) & ~uint64_t{0xFFFFFFFF}) |
                                          Desc::Load<Desc::Cjd::TsdPtr>(job));
    };
    struct Case {
        const char* what;
        bool bound;      // the frame's storage, else a base below the window
        bool completes;
    };
    // The order matters: the second case faults the queue, and work queued behind a fault does not
    // complete, so the good case has to go first.
    const Case cases[] = {{"the frame's block", true, true}, {"a block outside GPU memory", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* job = EmptyDispatch(frame);
        ASSERT_NE(nullptr, job);
        uint8_t* tsd = tsd_of(job);
        if (c.bound) {
            // 40000 bytes lie between 32 KiB and 64 KiB, so the block is expected to be 64 KiB,
            // for which the size field reads 1.
            manager->thread_storage_size = 40000;
            // The job's header, not the entry, tells a dispatch.
            cstate_job_entry entry{};
            entry.count = 1;
            entry.job = job;
            // The binding writes size and base into the Tsd that the job already names. It has to
            // happen before the job is submitted, since the device reads the record when it runs
            // the job.
            ASSERT_EQ(0, cframe_job_bind_thread_storage(&entry, manager));
            ASSERT_EQ(1u, Desc::Load<Desc::Tsd::TlsSize>(tsd)) << "64 KiB hold 40000 bytes";
            ASSERT_NE(0u, Desc::Load<Desc::Tsd::TlsBasePtr>(tsd));
        } else {
            Desc::Store<Desc::Tsd::TlsBasePtr>(tsd, uint64_t{0x1000});
        }
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        const cframe_job_list list = {job, 1, CFRAME_JOB_SLOT_MAIN, 0};
        cmar_event* done = nullptr;
        // Keeps what is written to stderr during the run out of the test log. GetCapturedStderr
        // below ends the capture, and its text is dropped.
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, cframe_submit_job_list(manager, &list, 2, &done, 0));
        ASSERT_NE(nullptr, done);
        ASSERT_EQ(0, cframe_frame_flush_queue(frame));
        const int waited = WaitBounded(done);
        testing::internal::GetCapturedStderr();
        cmar_event_release(done);
        std::vector<KmdModelJob> jobs(1024);
        const uint64_t after = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
        if (c.completes) {
            EXPECT_EQ(0, waited);
            ASSERT_EQ(before + 1, after);
            EXPECT_EQ(reinterpret_cast<uint64_t>(job), jobs[kept - 1].address);
            EXPECT_EQ(3u, jobs[kept - 1].type);
        } else {
            // A fault has to be seen from both sides: the waiter gets a negative result, so it
            // does not wait in vain, and the device does not count the job as run.
            EXPECT_LT(waited, 0);
            EXPECT_EQ(before, after);
        }
    }
}

// The list is built for two jobs but holds three entries, because the build adds a closing job of
// its own.
TEST_F(RealChains, ChainListEndsWithTheClosingJobAndNoEndFlag)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_job_chain chain = {};
    cframe_job_chain_reset(&chain);
    for (int i = 0; i < 2; ++i) {
        cframe_job_chain_append(&chain, Job(manager->frame, 6));
    }
    cq_command jump = {};
    ASSERT_EQ(0, cframe_build_chain_list(manager->frame, chain.first_job, 2, &jump));
    EXPECT_EQ(16u, ChainWord(jump.bytes + 8));  // 3 entries: 36 bytes rounded up to 64
    const uint8_t* list = reinterpret_cast<const uint8_t*>(ChainWord(jump.bytes) |
                                                           (static_cast<uint64_t>(ChainWord(jump.bytes + 4) & 0xFFFF) << 32));
    // The third entry starts at byte 24, so its address word is at 28 and its two upper address
    // bytes are at 32 and 33.
    const uint8_t* closing = reinterpret_cast<const uint8_t*>(
        ChainWord(list + 28) | (static_cast<uint64_t>(list[32]) << 32) | (static_cast<uint64_t>(list[33]) << 40));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0x23016u, ChainWord(list + 12 * i));
        // None of the entries has the end flag, not even the last, so the end of this list is
        // given by the length in the jump and the zero padding.
        EXPECT_EQ(0, list[12 * i + 10]);
    }
    // The job type is stored from bit 1 of byte 16, so 4 means type 2. Byte 17 holds the barrier
    // bit, which makes the closing job wait for the jobs before it.
    EXPECT_EQ(4, closing[16]);
    EXPECT_EQ(1, closing[17]);
    EXPECT_EQ(45, closing[32]);
    EXPECT_EQ(6, closing[33]);
}

TEST_F(RealChains, FlushJobJoinsOnlyAChainWithJobs)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_job_chain chain = {};
    cframe_job_chain_reset(&chain);
    // Appending to an empty chain succeeds and adds nothing. Callers can therefore ask for a flush
    // without a check of their own, and an empty chain stays empty.
    ASSERT_EQ(0, cframe_append_flush_job(manager->frame, &chain));
    EXPECT_EQ(0u, chain.job_count);
    EXPECT_EQ(nullptr, chain.first_job);
    cframe_job_chain_append(&chain, Job(manager->frame, 4));
    ASSERT_EQ(0, cframe_append_flush_job(manager->frame, &chain));
    ASSERT_EQ(2u, chain.job_count);
    const uint8_t* flush = chain.last_job;
    EXPECT_EQ(flush, cframe_job_next(chain.first_job));
    // The index takes bytes 18 and 19, low byte first. It is 2 because the flush job goes through
    // the same numbering as the draw in front of it.
    const uint8_t expected[4] = {4, 1, 2, 0};  // type 2, barrier, index 2
    EXPECT_EQ(0, memcmp(expected, flush + 16, sizeof(expected)));
    EXPECT_EQ(0x31, flush[32]);
    EXPECT_EQ(4, flush[33]);
}

// The layer chain of a bound colour target runs on the emulated device: the
// queue front end follows the jump into the run list and checks the render
// job's frame-buffer and render-target descriptors.
TEST_F(RealChains, RenderJobRunsOnTheEmulatedDevice)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 64);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    uint8_t* descriptor = nullptr;
    ASSERT_EQ(0, cframe_build_frame_descriptor(frame, manager, 0, 1, &description, nullptr, &descriptor));
    ASSERT_NE(nullptr, descriptor);
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(descriptor) % 128);
    // Width and height are stored less one, so the 64 by 64 target reads 63 in both fields.
    EXPECT_EQ(63u, cframe_desc_get(descriptor, Kmd::FBD_WIDTH));
    EXPECT_EQ(63u, cframe_desc_get(descriptor, Kmd::FBD_HEIGHT));
    EXPECT_EQ(1u, cframe_desc_get(descriptor, Kmd::FBD_RT_NUMBER));
    EXPECT_EQ(4u, cframe_desc_get(descriptor, Kmd::FBD_IB_PARTITION));
    uint8_t* job = cframe_layer_job(frame);
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(10, job[16]);
    // The job holds just the low 32 bits of the descriptor address. The check of ran.value below
    // shows that the device arrives at the full address again.
    cframe_job_put(job, CFRAME_JOB_FRAME_DESCRIPTOR, reinterpret_cast<uint64_t>(descriptor) & 0xFFFFFFFFu);
    cframe_job_put(job, CFRAME_JOB_TARGET_COUNT, 1);
    size_t kept = 0;
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    const cframe_job_list list = {job, 1, CFRAME_JOB_SLOT_FRAGMENT, 0};
    cmar_event* done = nullptr;
    ASSERT_EQ(0, cframe_submit_job_list(manager, &list, 2, &done, 0));
    ASSERT_NE(nullptr, done);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    EXPECT_EQ(0, WaitBounded(done));
    cmar_event_release(done);
    std::vector<KmdModelJob> jobs(1024);
    const uint64_t after = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
    ASSERT_EQ(before + 1, after);
    const KmdModelJob& ran = jobs[kept - 1];
    EXPECT_EQ(reinterpret_cast<uint64_t>(job), ran.address);
    EXPECT_EQ(5u, ran.type);
    EXPECT_EQ(0u, ran.channel);
    EXPECT_EQ(reinterpret_cast<uint64_t>(descriptor), ran.value);
    // The device followed two structures from the job: the frame descriptor of 128 bytes, and the
    // 64-byte render-target descriptor that starts right behind it. Moving either would break the
    // address check at +128.
    ASSERT_EQ(2u, ran.followedCount);
    EXPECT_EQ(128u, ran.followed[0].bytes);
    EXPECT_EQ(reinterpret_cast<uint64_t>(descriptor) + 128, ran.followed[1].address);
    EXPECT_EQ(64u, ran.followed[1].bytes);
}

// What the heap-preface test checks of each job, copied while it runs: the
// frame's memory goes back once its last job is done.
struct PrefaceJob {
    uint32_t type;
    uint64_t address;
    uint64_t heap_start;  // a heap-start job's word at 48
    uint64_t heap_base;   // a tiler-heap job's words at 40 and 32, its
    uint64_t record;      // barrier bit, and its context record's heap
    uint32_t barrier;
    uint64_t record_heap;
};
// Reads the job through its device address, which is directly usable as a host pointer here. Types
// other than 1 and 9 keep zeros in the extra fields but still return true, so the test sees them
// in the run order.
bool CopyPrefaceJob(const KmdModelJob* job, PrefaceJob* seen)
{
    *seen = PrefaceJob{job->type, job->address, 0, 0, 0, 0, 0};
    const auto* at = reinterpret_cast<const uint8_t*>(job->address);
    if (job->type == 1) {
        memcpy(&seen->heap_start, at + 48, 8);
    } else if (job->type == 9) {
        memcpy(&seen->heap_base, at + 40, 8);
        memcpy(&seen->record, at + 32, 8);
        seen->barrier = at[17] & 1u;
        // A heap job without a record is kept with record 0, and the test's own assertion reports
        // it. Following the pointer here would crash instead.
        if (seen->record != 0) {
            seen->record_heap = cframe_desc_get(reinterpret_cast<const uint8_t*>(seen->record), Kmd::FBD_HEAP_PTR);
        }
    }
    return true;
}

// A frame's main chain goes behind its heap preface and chain 1 runs on its
// own, all on the emulated device.
TEST_F(RealChains, FrameChainsRunBehindTheHeapPreface)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, frame);
    uint8_t* main_jobs[2] = {EmptyDraw(frame), EmptyDraw(frame)};
    for (uint8_t* job : main_jobs) {
        ASSERT_NE(nullptr, job);
        // The jobs go straight into the chains, past the choice by kind. Both draws are type 4, so
        // the main chain needs no slot switch.
        cframe_job_chain_append(&chains.chains[0], job);
    }
    uint8_t* aux = Job(frame, 6);
    ASSERT_NE(nullptr, aux);
    cframe_job_chain_append(&chains.chains[1], aux);
    size_t kept = 0;
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    // Has to exist before the flush, because it copies the fields while the jobs run. Reading them
    // from the job addresses after the wait could hit memory that is already in use again.
    KmdJobRecorder<PrefaceJob> ran_jobs(CopyPrefaceJob);
    ASSERT_EQ(0, cframe_submit_frame_chains(manager, &chains, 0, 0));
    cmar_event* done = cframe_render_list_last_job_event(frame);
    ASSERT_NE(nullptr, done);
    cmar_event_retain(done);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    EXPECT_EQ(0, WaitBounded(done));
    cmar_event_release(done);
    uint64_t after = before;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         after < before + 5 && std::chrono::steady_clock::now() < deadline;) {
        KmdModelPump();
        after = KmdModelGlesJobs(nullptr, 0, &kept);
    }
    // Five is the job of chain 1, the heap start, the heap job and the two draws.
    ASSERT_EQ(before + 5, after);
    const std::vector<PrefaceJob> jobs = ran_jobs.All();
    ASSERT_EQ(5u, jobs.size());
    std::vector<uint32_t> types;
    for (const PrefaceJob& job : jobs) {
        types.push_back(job.type);
    }
    // Chain 1 first (its own program under index 0), then heap start,
    // tiler heap and the two main jobs.
    EXPECT_EQ((std::vector<uint32_t>{6, 1, 9, 4, 4}), types);
    EXPECT_EQ(reinterpret_cast<uint64_t>(main_jobs[1]), jobs[4].address);
    // The heap-start job names the heap job's start; the heap job's context
    // record names it as its HeapPtr.
    const PrefaceJob& start = jobs[1];
    const PrefaceJob& heap = jobs[2];
    // The heap job's base lies 128 bytes behind the start of the heap, while its record names the
    // start itself.
    EXPECT_EQ(start.heap_start + 128, heap.heap_base);
    EXPECT_EQ(1u, heap.barrier) << "the heap job is a barrier";
    ASSERT_NE(0u, heap.record);
    EXPECT_EQ(start.heap_start, heap.record_heap);
}

// The tiler job's context record is layer 0's descriptor slot: the pass
// built for layer 0 is emitted into it, and every layer's pass names the
// heap the tiler sorts into.  Layer 0 emitted again within the same render
// list gets a record of its own, leaving the one the tiler reads whole.
TEST_F(RealChains, EveryPassNamesTheTilerHeapOfItsRenderList)
{
    cframe_manager* manager = Make(0);
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(0, cframe_manager_set_layout(manager, 64, 64, 2));
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 2));
    // The expected result is 1 here, unlike the neighbouring calls, which return 0 on success.
    ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
    // Made before the passes, so that their descriptors can take over the heap start that is read
    // from its record here.
    const uint8_t* heap = cframe_make_heap_context(manager);
    ASSERT_NE(nullptr, heap);
    uint64_t record_address = 0;
    memcpy(&record_address, heap + 32, sizeof(record_address));
    const auto* record = reinterpret_cast<const uint8_t*>(record_address);
    const uint64_t heap_start = cframe_desc_get(record, Kmd::FBD_HEAP_PTR);
    ASSERT_NE(0u, heap_start);
    uint64_t heap_base = 0;
    memcpy(&heap_base, heap + 40, sizeof(heap_base));
    EXPECT_EQ(heap_start + 128, heap_base);

    uint8_t* passes[2] = {};
    for (uint32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        cframe_target_description description;
        cframe_describe_layer(&description, &manager->attachments, layer);
        ASSERT_EQ(0, cframe_build_pass(manager, layer, CFRAME_PASS_FULL, &description, nullptr, &passes[layer]));
        ASSERT_NE(nullptr, passes[layer]);
        EXPECT_EQ(0u, reinterpret_cast<uint64_t>(passes[layer]) % 128u);
        EXPECT_EQ(heap_start, cframe_desc_get(passes[layer], Kmd::FBD_HEAP_PTR));
        EXPECT_EQ(63u, cframe_desc_get(passes[layer], Kmd::FBD_WIDTH));
    }
    // The addresses are compared, not just the contents: layer 0 must be written into the very
    // record the heap job names, while layer 1 has to go elsewhere.
    EXPECT_EQ(record, passes[0]) << "the tiler reads layer 0's descriptor";
    EXPECT_NE(record, passes[1]);

    uint8_t kept[128];
    memcpy(kept, record, sizeof(kept));
    cframe_target_description description;
    cframe_describe_layer(&description, &manager->attachments, 0);
    // The changed clear value makes the second descriptor differ from the first. Had it been
    // written over the tiler's record, the memcmp with the saved 128 bytes would find the
    // difference.
    manager->clear_values.stencil = 0x33;
    uint8_t* again = nullptr;
    ASSERT_EQ(0, cframe_build_pass(manager, 0, CFRAME_PASS_FULL, &description, nullptr, &again));
    EXPECT_NE(record, again);
    EXPECT_EQ(0x33u, cframe_desc_get(again, Kmd::FBD_STENCIL_CLEAR_VALUE));
    EXPECT_EQ(0, memcmp(kept, record, sizeof(kept)));
}

// A frame without jobs still has to give its waiters an event that completes. The unchanged job
// count shows that no dummy job was run for it.
TEST_F(RealChains, FrameEndSignalsWithoutJobs)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(0, cframe_frame_open_render_list(manager->frame));
    size_t kept = 0;
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    ASSERT_EQ(0, cframe_submit_frame_end(manager));
    cmar_event* done = cframe_render_list_last_job_event(manager->frame);
    ASSERT_NE(nullptr, done);
    cmar_event_retain(done);
    ASSERT_EQ(0, cframe_frame_flush_queue(manager->frame));
    EXPECT_EQ(0, WaitBounded(done));
    cmar_event_release(done);
    EXPECT_EQ(before, KmdModelGlesJobs(nullptr, 0, &kept));
}

}  // namespace

namespace {

// Counts the free event tokens of the context. The fault tests compare the count before and after,
// since an event that is never released keeps its token. The mutex is held because other threads
// may return tokens at the same time.
uint32_t FreeTokens(cctx_context* context)
{
    cq_stack* free = &context->cq.tokens.free;
    pthread_mutex_lock(&free->mutex);
    const uint32_t count = free->count;
    pthread_mutex_unlock(&free->mutex);
    return count;
}

// A main chain split by a slot switch whose second list faults (a render
// job without a frame descriptor): the split's signal/wait events go with
// the rest.
TEST_F(RealChains, AFaultingSplitMainChainLeavesNoEventBehind)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    // Taken after the render list is open and before anything is submitted, so that a lower count
    // later is owed to the events of the submission.
    const uint32_t tokens = FreeTokens(context);
    uint8_t* bad = cframe_layer_job(frame);
    ASSERT_NE(nullptr, bad);
    cframe_job_put(bad, CFRAME_JOB_TARGET_COUNT, 1);
    // The kinds 0, 3, 0, 0 leave the first slot once and return to it once. That makes two
    // signal/wait pairs, whose events have to be given back although the queue faults before the
    // chain is through.
    cframe_draw_job entries[4] = {{0, 1, Job(frame, 4), {-1, -1}, {0, 0}},
                                  {3, 1, Job(frame, 3), {-1, -1}, {0, 0}},
                                  {0, 1, bad, {-1, -1}, {0, 0}},
                                  {0, 1, Job(frame, 4), {-1, -1}, {0, 0}}};
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, frame);
    for (uint32_t i = 0; i < 4; ++i) {
        cframe_job_chains_add_draw(&chains, entries, 4, i);
    }
    ASSERT_EQ(2u, chains.chains[CFRAME_CHAIN_MAIN].switch_count);
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, cframe_submit_frame_chains(manager, &chains, 0, 0));
    cmar_event* done = cframe_render_list_last_job_event(frame);
    ASSERT_NE(nullptr, done);
    cmar_event_retain(done);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    // The last event must report the failure as a negative result within the time bound, and not
    // stay pending because its signal was never reached.
    EXPECT_LT(WaitBounded(done), 0);
    testing::internal::GetCapturedStderr();
    cmar_event_release(done);
    const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
    // The wait can return before the last events are released, so the count is polled. The time
    // bound lets a kept event fail the comparison below instead of hanging the test.
    while (FreeTokens(context) != tokens && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(tokens, FreeTokens(context)) << "an event of the split was kept";
}

// A job list the device cannot run (its render job names no frame
// descriptor) faults the queue: every command-queue event the frame's
// programs made goes, the faulting list's and those queued behind it.
TEST_F(RealChains, AFaultingJobListLeavesNoEventBehind)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    const uint32_t tokens = FreeTokens(context);
    uint8_t* bad = cframe_layer_job(frame);
    ASSERT_NE(nullptr, bad);
    cframe_job_put(bad, CFRAME_JOB_TARGET_COUNT, 1);
    cmar_event* faulted = nullptr;
    const cframe_job_list list = {bad, 1, CFRAME_JOB_SLOT_FRAGMENT, 0};
    // Here the event comes back through the out parameter with a reference for the caller, so it
    // needs no retain, unlike the event fetched from the render list below.
    ASSERT_EQ(0, cframe_submit_job_list(manager, &list, 2, &faulted, 0));
    ASSERT_NE(nullptr, faulted);
    testing::internal::CaptureStderr();
    // Queues a second program behind the faulting list. It has no jobs of its own and would signal
    // on a healthy queue, so its negative wait result shows that the fault reaches work queued
    // later.
    ASSERT_EQ(0, cframe_submit_frame_end(manager));
    cmar_event* after = cframe_render_list_last_job_event(frame);
    ASSERT_NE(nullptr, after);
    cmar_event_retain(after);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    EXPECT_LT(WaitBounded(faulted), 0);
    EXPECT_LT(WaitBounded(after), 0);
    testing::internal::GetCapturedStderr();
    cmar_event_release(faulted);
    cmar_event_release(after);
    const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
    // Both events held by the test are released before this loop. Otherwise their own references
    // could keep the count from returning to its starting value.
    while (FreeTokens(context) != tokens && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(tokens, FreeTokens(context)) << "an event of the frame's programs was kept";
}

}  // namespace
