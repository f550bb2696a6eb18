// Set-value and cache-flush jobs, the job-chain trace hooks and the
// command-list trace helper's walkers, read back through the shared job
// decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pool_fixture.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdlist/command_list_trace.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"
#include "umd/vulkan/cmdlist/jobchain_trace.h"
#include "umd/vulkan/cmdlist/set_value_job.h"

namespace {

// Records jobs into a command-list pool, decodes the resulting command words and checks the fields
// against literal numbers. JobTraceTest supplies the emit settings for the builder tests, and
// ChainTraceTest adds a trace helper whose callbacks run as a job chain begins and ends. The chain
// tests then compare three views of one recording: the emitted jobs, the sync markers and the
// record reached through the helper's context. The walker test needs no pool, because it parses
// instruction words held in plain vectors. The last test builds a pool with secondary lists and
// checks the order in which traversal visits them.
class JobTraceTest : public PoolFixture {
protected:
    static Core::JobEmitInfo Emit(bool chainEnd) { return TransferEmit(chainEnd); }
};

}  // namespace

TEST_F(JobTraceTest, ASetValueJobCarriesItsConfigAndHeader)
{
    // The five values differ from each other, so two fields swapped by the builder would show up
    // in the decoded job.
    const Core::SetValueJobBuilder::Config config = {0x300001234ULL, GPU_SVD_VALUE_IMMEDIATE, 0x1122334455667788ULL,
                                                     GPU_SVD_INTERRUPT_ON, 0x2ABC};
    ASSERT_EQ(Core::SetValueJobBuilder(config, "").Emit(Emit(true), pool, cmd), EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_TRUE(emits[0].chainEnd);
    // The job descriptor has to start on a 64-byte boundary.
    EXPECT_EQ(emits[0].job % 64, 0u);
    EXPECT_EQ(JobDecoder::ReadHeader(emits[0].job), (JobDecoder::Header{1, 21, 20, 1, 1}));
    // The expected side uses plain numbers instead of the enumerators, so it checks the encoded
    // bits: GPU_SVD_VALUE_IMMEDIATE has to read back as 7 and GPU_SVD_INTERRUPT_ON as 1.
    EXPECT_EQ(JobDecoder::ReadSetValue(emits[0].job),
              (JobDecoder::SetValue{0x300001234ULL, 7, 0x1122334455667788ULL, 1, 0x2ABC}));
}

TEST_F(JobTraceTest, TheTemplateIsASetValueJobWithItsBarrierAndNothingElse)
{
    GpuSvd svd;
    // Filling the target with 0xFF makes any byte that Clone leaves unwritten differ from the
    // zero-based expected descriptor.
    std::memset(&svd, 0xFF, sizeof(svd));
    Core::SvdTemplate::Get().Clone(&svd);
    GpuSvd expected = {};
    // The expected job starts as all zeros and gets just two fields, a 7-bit type and a 1-bit
    // barrier, so the whole-struct compare also proves that every other bit is zero.
    DescLayout::PutBits(&expected, DescLayout::Jdh::JobType::offset, 7, GPU_JDH_JOB_TYPE_SET_VALUE);
    DescLayout::PutBits(&expected, DescLayout::Jdh::JobBarrier::offset, 1, 1);
    EXPECT_EQ(std::memcmp(&svd, &expected, sizeof(svd)), 0);
    Core::SvdTemplate::Get().Clone(nullptr);   // refused, not a crash
}

// ---- cache flush ----------------------------------------------------------------------

namespace {

// The sixteen flags in bit order, every call site's values given in full.
uint32_t FlushWord(Core::CommandMemAllocator& cmd, Core::CommandListPool& pool, uint32_t initial,
                   const uint32_t (&v)[16])
{
    // The pool is shared by all cases of a caller's loop; clearing it first is what lets the check
    // below expect exactly one emit.
    pool.Clear();
    const Core::CacheFlushEmitInfo info = {Gpu::EMIT_CHANNEL_BINNING, false, ""};
    // Each flag has its own wrapper type, and v[i] goes to the flag at bit i. The order of the
    // arguments here must therefore match the bit order of the expected words.
    EXPECT_EQ(Core::CacheFlushJobBuilder::Emit(
                  info, pool, cmd, initial, GpuCfdInvalidateGpcrwCache(v[0]), GpuCfdInvalidateGpcroCache(v[1]),
                  GpuCfdInvalidateTilerCache(v[2]), GpuCfdCleanTilerCache(v[3]), GpuCfdInvalidateL2Rw(v[4]),
                  GpuCfdCleanL2Rw(v[5]), GpuCfdInvalidateL2Ro(v[6]), GpuCfdCleanL2Ro(v[7]),
                  GpuCfdInvalidateL2Bypass(v[8]), GpuCfdCleanL2Bypass(v[9]), GpuCfdBinningEnable(v[10]),
                  GpuCfdRenderingEnable(v[11]), GpuCfdComputeEnable(v[12]), GpuCfdRaytracingEnable(v[13]),
                  GpuCfdInvalidateBvhCache(v[14]), GpuCfdCleanBvhCache(v[15])),
              EC_SUCCESS);
    const auto emits = JobDecoder::Emits(AllWords(pool.GetCurrentNormal()));
    EXPECT_EQ(emits.size(), 1u);
    // EXPECT_EQ records a failure but does not return, so this guard keeps emits[0] from being
    // read out of an empty vector. The returned value matches no word in the callers' table, so
    // the caller's comparison fails too.
    if (emits.empty()) {
        return 0xFFFFFFFFU;
    }
    // The type, index and barrier are not passed in by this function; the builder has to supply 2,
    // 3 and 1 by itself.
    const JobDecoder::Header h = JobDecoder::ReadHeader(emits[0].job);
    EXPECT_EQ(h.jobType, 2u);
    EXPECT_EQ(h.jobIndex, 3u);
    EXPECT_EQ(h.jobBarrier, 1u);
    return JobDecoder::CacheFlushFlags(emits[0].job);
}

}  // namespace

TEST_F(JobTraceTest, TheCallSitesFlagWords)
{
    struct Case {
        const char* name;
        uint32_t values[16];
        uint32_t word;
    };
    // Entry i of values becomes bit i of word. The emulation pass sets entries 0, 3, 5, 10, 11, 12
    // and 13, which gives 0x1 + 0x8 + 0x20 + 0x3C00 = 0x3C29. In the last case 2 has bit 0 clear
    // and adds nothing, 3 sets bit 1 and 5 sets bit 15, giving 0x8002.
    const Case cases[] = {
        {"emulation pass", {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0}, 0x3C29},
        {"geometry compute", {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0}, 0x3E21},
        {"geometry compute, L2 invalidated", {1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0}, 0x3E31},
        {"transform feedback", {1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0}, 0x3C39},
        {"bin sort", {0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 0x043C},
        {"values above 1 count by their bit 0", {2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0x8002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FlushWord(cmd, pool, 0, c.values), c.word);
    }
}

TEST_F(JobTraceTest, TheBinSortInstanceKeepsTheFlagsItDoesNotName)
{
    using B = Core::CacheFlushJobBuilder;
    // The five named flags sit at bits 2, 3, 4, 5 and 10, so together they cover the mask 0x043C.
    // The remaining bits of the result can come only from initial.
    const auto word = [](uint32_t initial, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        return B::GetMergedFlags(initial, GpuCfdInvalidateTilerCache(a), GpuCfdCleanTilerCache(b),
                                 GpuCfdInvalidateL2Rw(c), GpuCfdCleanL2Rw(d), GpuCfdBinningEnable(e));
    };
    EXPECT_EQ(word(0, 1, 1, 1, 1, 1), 0x043Cu);
    EXPECT_EQ(word(0, 0, 1, 0, 1, 1), 0x0428u);
    // Only bit 0 of each value counts, so five 2s clear the named flags just as zeros would.
    EXPECT_EQ(word(0, 2, 2, 2, 2, 2), 0u);
    // Named flags are set or cleared; the others keep the initial bits.
    EXPECT_EQ(word(0xFFFF, 0, 0, 0, 0, 0), 0xFFFFu & ~0x043Cu);
    // Bits 0 and 15 are not named and survive from 0x8001; the named values add 0x0428, giving
    // 0x8429.
    EXPECT_EQ(word(0x8001, 0, 1, 0, 1, 1), 0x8429u);

    // The same five flags now go through Emit, to show that the recorded job carries the merged
    // word and that the chain-end request reaches the emit instruction.
    const Core::CacheFlushEmitInfo info = {Gpu::EMIT_CHANNEL_BINNING, true, ""};
    ASSERT_EQ(B::Emit(info, pool, cmd, 0, GpuCfdInvalidateTilerCache(0), GpuCfdCleanTilerCache(1),
                      GpuCfdInvalidateL2Rw(0), GpuCfdCleanL2Rw(1), GpuCfdBinningEnable(1)),
              EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_TRUE(emits[0].chainEnd);
    EXPECT_EQ(JobDecoder::CacheFlushFlags(emits[0].job), 0x0428u);
}

// ---- job-chain trace ------------------------------------------------------------------

namespace {

class ChainTraceTest : public JobTraceTest {
protected:
    // A value of 1 turns the lifecycle trace on and 0 turns it off. The callbacks are installed in
    // both cases, so a test with 0 shows that the hooks themselves hold back.
    void Attach(uint64_t value)
    {
        helper.Init(value, pool, allocator);
        helper.SetCallbacks({&Core::JobchainLifecycleTrace::JobchainBegin, &Core::JobchainLifecycleTrace::JobchainEnd},
                            nullptr);
    }
    Core::CommandMemAllocator* allocator = &cmd;
    // As a member of the derived fixture, the helper is destroyed before the pool and allocator it
    // was initialised with, which belong to the base fixture.
    Core::CommandListPoolRirarHelper helper;
};

// Despite its name it collects the address of each visited list, in visiting order. The data
// pointer must be a vector of list pointers, and the lists are not copied.
void CountList(void* data, const Core::CommandList& list)
{
    static_cast<std::vector<const Core::CommandList*>*>(data)->push_back(&list);
}

}  // namespace

TEST_F(ChainTraceTest, WithTracingOnAChainIsBracketedByTimeStampsAndAnEndMark)
{
    // The helper has to be attached before the first job is recorded, since the begin hook runs as
    // the chain starts.
    Attach(1);
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x300000000ULL, 64, "").Emit(cmd, pool, Emit(true)), EC_SUCCESS);
    ASSERT_FALSE(pool.HasError());
    const auto emits = Emits();
    // The four emits are the begin stamp, the clear, the end stamp and the end mark. The count is
    // asserted because the arrays below are indexed by emit position.
    ASSERT_EQ(emits.size(), 4u);
    // The chain's own job no longer ends it; the end mark does.
    EXPECT_EQ(JobDecoder::ReadFcp(emits[1].job).type, 2u);
    const bool ends[] = {false, false, false, true};
    // The entry for the clear, at index 1, is a filler that the loop skips.
    const uint32_t descriptors[] = {2, 0, 2, 3};
    const auto* record = static_cast<const Core::JobchainLifecycleRecord*>(helper.GetContext().lifecycleRecord);
    ASSERT_NE(record, nullptr);
    const uint64_t values = reinterpret_cast<uint64_t>(record->values);
    ASSERT_NE(values, 0u);
    // The set-value jobs write to consecutive 8-byte slots of the record: begin stamp at +0, end
    // stamp at +8, end mark at +16.
    const uint64_t targets[] = {values, 0, values + 8, values + 16};
    for (size_t i = 0; i < emits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(emits[i].chainEnd, ends[i]);
        EXPECT_EQ(emits[i].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_TRANSFER));
        // The clear is an FCP job, type 2, so decoding it as a set-value job would give
        // meaningless fields.
        if (i == 1) {
            continue;
        }
        EXPECT_EQ(JobDecoder::ReadHeader(emits[i].job).jobType, 1u);
        EXPECT_EQ(JobDecoder::ReadHeader(emits[i].job).jobBarrier, 1u);
        const JobDecoder::SetValue v = JobDecoder::ReadSetValue(emits[i].job);
        EXPECT_EQ(v.valueDescriptor, descriptors[i]);
        EXPECT_EQ(v.writePointer, targets[i]);
    }
    // The record keeps the address of each trace job, which links the written values back to the
    // jobs that write them.
    EXPECT_EQ(reinterpret_cast<uint64_t>(record->beginSvd), emits[0].job);
    EXPECT_EQ(reinterpret_cast<uint64_t>(record->endSvd), emits[2].job);
    EXPECT_EQ(reinterpret_cast<uint64_t>(record->endFreeSvd), emits[3].job);
    EXPECT_EQ(record->channel, Gpu::EMIT_CHANNEL_TRANSFER);
    const auto syncs = Syncs();
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[0].flags, Core::SYNC_FLAG_DIAG_CHAIN_BEGIN);
    EXPECT_EQ(syncs[1].flags, Core::SYNC_FLAG_DIAG_CHAIN_END);
    // Both markers carry nothing but their flag and the record pointer; the masks are zero and
    // there is no msync.
    for (const Core::SyncParam& s : syncs) {
        EXPECT_EQ(s.userData, record);
        EXPECT_EQ(s.srcMask, 0u);
        EXPECT_EQ(s.dstMask, 0u);
        EXPECT_EQ(s.msync, nullptr);
    }

    // The traced range holds the lists the chain was recorded in.
    std::vector<const Core::CommandList*> visited;
    helper.TraverseCommandList(&CountList, &visited);
    ASSERT_FALSE(visited.empty());
    std::vector<uint64_t> jobs;
    for (const Core::CommandList* list : visited) {
        // DumpJobs accepts a null chain-end callback when just the job addresses are wanted.
        Core::CommandListPoolRirarHelper::DumpJobs(*list, [&](uint64_t job) { jobs.push_back(job); }, nullptr);
    }
    EXPECT_NE(std::find(jobs.begin(), jobs.end(), emits[1].job), jobs.end());

    // A cleared pool has nothing left to walk.
    pool.Clear();
    // CountList only appends, so the earlier results must be dropped for the empty check to mean
    // anything.
    visited.clear();
    helper.TraverseCommandList(&CountList, &visited);
    EXPECT_TRUE(visited.empty());
}

TEST_F(ChainTraceTest, WithTracingOffNoTraceJobIsRecorded)
{
    // With tracing off the clear keeps its own chain-end flag, as no end mark follows to take it
    // over.
    Attach(0);
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x300000000ULL, 64, "").Emit(cmd, pool, Emit(true)), EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_TRUE(emits[0].chainEnd);
    EXPECT_TRUE(Syncs().empty());
    EXPECT_EQ(helper.GetContext().lifecycleRecord, nullptr);
}

TEST_F(ChainTraceTest, AnEndWithoutABeginDoesNothing)
{
    // No callbacks are installed here, so recording the clear runs no begin hook and the direct
    // JobchainEnd call finds no record to close.
    helper.Init(1, pool, allocator);
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x300000000ULL, 64, "").Emit(cmd, pool, Emit(true)), EC_SUCCESS);
    Core::JobchainLifecycleTrace::JobchainEnd(&helper.GetContext(), Gpu::EMIT_CHANNEL_TRANSFER);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_TRUE(emits[0].chainEnd);
    EXPECT_TRUE(Syncs().empty());
    // Nor do hooks without an allocator.
    Core::CommandMemAllocator* none = nullptr;
    helper.Init(1, pool, none);
    Core::JobchainLifecycleTrace::JobchainBegin(&helper.GetContext(), Gpu::EMIT_CHANNEL_TRANSFER, "");
    // The pool was not cleared, so the one emit is still the clear from above and the begin hook
    // added nothing.
    EXPECT_EQ(Emits().size(), 1u);
}

// ---- list walkers ---------------------------------------------------------------------

TEST(CommandListWalkTest, JobsChainEndsAndTouchedMemory)
{
    using Helper = Core::CommandListPoolRirarHelper;
    struct Seen {
        std::vector<uint64_t> jobs;
        std::vector<uint32_t> chainEnds;
        std::vector<std::pair<uint64_t, uint32_t>> memory;
    };
    // Runs both walkers over the same words and requires them to report the same jobs in the same
    // order. The walkers take an address and a size in bytes, hence the word count times 4.
    const auto walk = [](const std::vector<uint32_t>& words) {
        Seen seen;
        // DumpJobs takes this callback by pointer, so it needs a named object that outlives the
        // call.
        const Helper::ChainEndFn chainEnd = [&](uint32_t channel) { seen.chainEnds.push_back(channel); };
        const uint64_t at = reinterpret_cast<uint64_t>(words.data());
        const uint32_t bytes = static_cast<uint32_t>(words.size() * 4);
        Helper::DumpJobs(at, bytes, [&](uint64_t job) { seen.jobs.push_back(job); }, &chainEnd);
        std::vector<uint64_t> cmdJobs;
        Helper::DumpCmds(at, bytes, [&](uint64_t job) { cmdJobs.push_back(job); },
                         [&](uint64_t address, uint32_t size) { seen.memory.push_back({address, size}); });
        EXPECT_EQ(cmdJobs, seen.jobs);
        return seen;
    };
    const auto append = [](std::vector<uint32_t>& words, const auto& inst) {
        words.insert(words.end(), inst.begin(), inst.end());
    };

    // An empty vector gives a zero byte count, which must yield no jobs.
    EXPECT_TRUE(walk({}).jobs.empty());

    std::vector<uint32_t> one;
    append(one, Core::CQ::EmitWords(Gpu::EMIT_CHANNEL_TRANSFER, 0x123456789A0ULL, true));
    const Seen single = walk(one);
    EXPECT_EQ(single.jobs, std::vector<uint64_t>{0x123456789A0ULL});
    // The chain-end callback receives the channel of the emit that ends the chain.
    EXPECT_EQ(single.chainEnds, std::vector<uint32_t>{static_cast<uint32_t>(Gpu::EMIT_CHANNEL_TRANSFER)});
    EXPECT_TRUE(single.memory.empty());

    std::vector<uint32_t> mixed;
    append(mixed, Core::CQ::LdStWords(0x300000100ULL, 0, 64, true));     // a load: not reported
    append(mixed, Core::CQ::M2MWords(3, 0, 0x300000200ULL, 32));          // to address 0: not reported
    append(mixed, Core::CQ::EmitWords(Gpu::EMIT_CHANNEL_COMPUTE, 0x300000400ULL, false));
    append(mixed, Core::CQ::LdStWords(0x300000500ULL, 16, 48, false));    // a store
    // The first address is the destination; it is the one reported as touched, together with the
    // 24-byte size, and the source is not.
    append(mixed, Core::CQ::M2MWords(3, 0x300000600ULL, 0x300000700ULL, 24));
    // A barrier is a single word that yields neither a job nor a memory range.
    mixed.push_back(Core::CQ::BarrierWord(Core::CQ::BARRIER_AFTER_STORE));
    const Seen seen = walk(mixed);
    EXPECT_EQ(seen.jobs, std::vector<uint64_t>{0x300000400ULL});
    EXPECT_TRUE(seen.chainEnds.empty());
    EXPECT_EQ(seen.memory, (std::vector<std::pair<uint64_t, uint32_t>>{{0x300000500ULL, 48}, {0x300000600ULL, 24}}));

    // An Emit cut off by the list's end is not read past it.
    std::vector<uint32_t> cut(one.begin(), one.begin() + 2);
    EXPECT_TRUE(walk(cut).jobs.empty());
}

namespace {

// Counts hook calls through the userData pointer given to SetCallbacks. The hooks receive the
// trace context as an untyped pointer, so they reach the counters in two casts.
struct ChainCounts {
    int begins = 0;
    int ends = 0;
    static void Begin(void* context, int32_t, const char*)
    {
        ++static_cast<ChainCounts*>(static_cast<Core::CommandListTraceContext*>(context)->userData)->begins;
    }
    static void End(void* context, int32_t)
    {
        ++static_cast<ChainCounts*>(static_cast<Core::CommandListTraceContext*>(context)->userData)->ends;
    }
};

}  // namespace

TEST_F(ChainTraceTest, TraversalExpandsSecondaryListsAndSkipsTheirEmptySlots)
{
    ChainCounts counts;
    // The value 0 switches off the lifecycle trace only; callbacks installed by the caller still
    // run, as the counts below show.
    helper.Init(0, pool, allocator);
    helper.SetCallbacks({&ChainCounts::Begin, &ChainCounts::End}, &counts);
    // This clear does not end the chain, so the begin hook has run once and the end hook must wait
    // for the second clear.
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x300000000ULL, 64, "").Emit(cmd, pool, Emit(false)), EC_SUCCESS);
    EXPECT_EQ(counts.begins, 1);
    EXPECT_EQ(counts.ends, 0);

    Core::CommandListPool first{host, NULL_JOB, nullptr};
    Core::CommandListPool second{host, NULL_JOB, nullptr};
    for (Core::CommandListPool* p : {&first, &second}) {
        p->SetCommandMemAllocator(&cmd);
        ASSERT_EQ(p->PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    }
    // The second pool now holds two lists and the first holds one, so the secondary entry should
    // expand to three.
    ASSERT_EQ(second.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    Core::SecCommandListPool view;
    // Three slots are reserved and the middle one is filled with a null pool, which traversal has
    // to step over.
    ASSERT_EQ(pool.PrepareSecCommandListPool(3, view, false, 0), EC_SUCCESS);
    ASSERT_EQ(view.AppendCommandListPool(&first), EC_SUCCESS);
    ASSERT_EQ(view.AppendCommandListPool(nullptr), EC_SUCCESS);
    ASSERT_EQ(view.AppendCommandListPool(&second), EC_SUCCESS);
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x300000100ULL, 64, "").Emit(cmd, pool, Emit(true)), EC_SUCCESS);
    EXPECT_EQ(counts.ends, 1);

    std::vector<const Core::CommandList*> visited;
    helper.TraverseCommandList(&CountList, &visited);
    // Rebuilds the expected order by hand: normal lists as they stand, and in place of the
    // secondary entry the lists of both pools in the order they were appended.
    std::vector<const Core::CommandList*> expected;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_NORMAL) {
            expected.push_back((*it).GetImpl<Core::CommandList>());
        } else if ((*it).GetType() == Core::CommandListBase::TYPE_SECONDARY) {
            for (Core::CommandListPool* p : {&first, &second}) {
                for (auto inner = p->Begin(); inner != p->End(); ++inner) {
                    expected.push_back((*inner).GetImpl<Core::CommandList>());
                }
            }
        }
    }
    EXPECT_EQ(visited, expected);
    // The secondary entry itself is not visited, hence the minus 1, and its 1 + 2 inner lists are
    // added. A pool of three entries, one of them secondary, would give 3 - 1 + 3 = 5 visits.
    EXPECT_EQ(expected.size(), pool.GetNumCommandList() - 1 + 3);
}
