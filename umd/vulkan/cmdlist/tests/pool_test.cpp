// Command-list pools: list blocks in command memory, closing Emits and
// padding, chains across lists and channels, splicing, recycling,
// secondary and synchronisation lists, JIT entries and the error flag;
// cache-flush jobs; and lists run on the emulated command processor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "pool_fixture.h"
#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/device/sync_manager.h"

using namespace Core;

namespace {

using Encoder = PayloadEncoder<1, CommandListPool>;

uint64_t Cursor(CommandMemAllocator& cmd, Core::DevMemTypes type)
{
    return cmd.GetCommon().GetSubAllocator(type - Core::DEV_MEM_TYPE_CMD_FIRST).cursor;
}

// Every closed list: an Emit as its last instruction, then only NOPs up to
// a whole number of 32-byte units.
void ExpectClosed(CommandListImpl* list)
{
    ASSERT_NE(list, nullptr);
    const std::vector<uint32_t> words = AllWords(list);
    EXPECT_EQ(words.size() % 8, 0u);
    EXPECT_EQ(list->GetCapacity(), list->GetCount());
    const uint32_t end = list->GetLastEmitEnd();
    ASSERT_NE(end, CommandListImpl::NO_EMIT);
    ASSERT_GE(end, 3u);
    EXPECT_EQ(CQ::GetField<CQ::Cmd::Header::OpCode2>(words[end - 3]), CQ::Cmd::Emit::opCode);
    for (uint32_t i = end; i < words.size(); ++i) {
        EXPECT_EQ(words[i], 0u) << i;
    }
}

bool ChainEndOf(const uint32_t* emit)
{
    return CQ::GetField<CQ::Cmd::Emit::ChainEndFlag>(emit[2]) != 0;
}

}  // namespace

class ListPoolTest : public PoolFixture {};

TEST_F(ListPoolTest, BlocksOfFreshAndLaterLists)
{
    EXPECT_TRUE(pool.Empty());
    EXPECT_EQ(pool.GetNumCommandList(), 0u);
    EXPECT_TRUE(pool.GetChainEnd());
    EXPECT_EQ(pool.GetEmitChannelType(), 1);
    EXPECT_FALSE(pool.HasEmitJobs());

    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    CommandListImpl* first = pool.GetCurrentNormal();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetCapacity(), 4093u);
    EXPECT_EQ(first->GetAllocatedWords() * 4u, 16384u);
    EXPECT_EQ(first->GetAddr() % 32, 0u);
    EXPECT_EQ(Cursor(cmd, Core::DEV_MEM_TYPE_CMD_SMALL), first->GetAddr() + 16384);

    // Fill it: the next list is a default block from type 32.
    std::vector<uint32_t> words(4093, 0);
    pool.Put(words.data(), 4093);
    pool.Put(words.data(), 1);
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    CommandListImpl* second = pool.GetCurrentNormal();
    EXPECT_EQ(second->GetCapacity(), 131005u);
    EXPECT_EQ(second->GetAllocatedWords() * 4u, 524032u);
    EXPECT_EQ(Cursor(cmd, Core::DEV_MEM_TYPE_CMD_LIST), second->GetAddr() + 524032);
    ExpectClosed(first);
    // A list filled to its capacity takes the closing Emit in its reserve.
    EXPECT_EQ(first->GetCount(), 4096u);
    EXPECT_EQ(pool.GetChainEnd(), true);
}

// A list's own copy never writes past its room, for a few words (stored
// directly) as for many (copied in one go): what fits lands whole behind the
// words already there, what does not is refused and leaves the list as it
// was, and a closed list takes nothing.
TEST_F(ListPoolTest, AListTakesWordsUpToItsRoomOnly)
{
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING), EC_SUCCESS);
    CommandListImpl* list = pool.GetCurrentNormal();
    ASSERT_NE(list, nullptr);
    std::vector<uint32_t> source(list->GetCapacity() + 2);
    for (uint32_t i = 0; i < source.size(); ++i) {
        source[i] = 0xC0DE0000U + i;
    }
    const uint32_t capacity = list->GetCapacity();
    struct Case {
        const char* name;
        uint32_t before;  // words already in the list
        uint32_t n;
        bool fits;
    } cases[] = {
        {"a few into an empty list", 0, 4, true},
        {"a few filling the list exactly", capacity - 5, 5, true},
        {"a few, one too many", capacity - 4, 5, false},
        {"a few into a full list", capacity, 1, false},
        {"many filling the list exactly", capacity - 40, 40, true},
        {"many, one too many", capacity - 39, 40, false},
        {"more than the whole list", 0, capacity + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->m_count = c.before;
        const uint32_t guard = c.before + c.n < capacity ? c.before + c.n : 0;
        if (guard != 0) {
            list->Words()[guard] = 0x5A5A5A5AU;
        }
        if (c.before > 0) {
            list->Words()[c.before - 1] = 0x11111111U;
        }
        EXPECT_EQ(list->Put(source.data(), c.n), c.fits ? EC_SUCCESS : EC_RESERVED_4);
        EXPECT_EQ(list->GetCount(), c.fits ? c.before + c.n : c.before);
        if (c.before > 0) {
            EXPECT_EQ(list->Words()[c.before - 1], 0x11111111U);
        }
        if (c.fits) {
            EXPECT_EQ(std::memcmp(list->Words() + c.before, source.data(), c.n * 4U), 0);
        }
        if (guard != 0) {
            EXPECT_EQ(list->Words()[guard], 0x5A5A5A5AU);
        }
    }
    // Once closed, its room is what it holds.
    list->m_count = 0;
    pool.EndCommandList(true);
    const uint32_t closed = list->GetCount();
    EXPECT_EQ(list->Put(source.data(), 1), EC_RESERVED_4);
    EXPECT_EQ(list->GetCount(), closed);
}

TEST_F(ListPoolTest, LargeRequestGetsABlockOfItsOwnSize)
{
    std::vector<uint32_t> words(200000, 0);
    pool.Put(words.data(), 200000);
    CommandListImpl* list = pool.GetCurrentNormal();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCapacity(), 200000u);
    EXPECT_EQ(list->GetCount(), 200000u);
    EXPECT_EQ(list->GetAllocatedWords() * 4u, 800032u);
    EXPECT_EQ(Cursor(cmd, Core::DEV_MEM_TYPE_CMD_SMALL), list->GetAddr() + 800032);   // still the small type
    pool.Put(words.data(), 1);
    EXPECT_EQ(pool.GetCurrentNormal()->GetCapacity(), 131005u);
    EXPECT_EQ(Cursor(cmd, Core::DEV_MEM_TYPE_CMD_LIST), pool.GetCurrentNormal()->GetAddr() + 524032);
    ExpectClosed(list);
}

TEST_F(ListPoolTest, ClosingEmitsAndTheirChannels)
{
    // A list with words but no Emit closes with a null-job Emit on channel
    // 0 when the chain is closed and the channel is 1.
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    CommandListImpl* list = pool.GetCurrentNormal();
    pool.EndCommandList(true);
    ExpectClosed(list);
    const std::vector<uint32_t> closed = AllWords(list);
    const auto emit0 = CQ::EmitWords(0, NULL_JOB, true);
    EXPECT_EQ(std::vector<uint32_t>(closed.begin() + 1, closed.begin() + 4),
              std::vector<uint32_t>(emit0.begin(), emit0.end()));
    EXPECT_EQ(closed.size(), 8u);

    // A list whose last instruction is the recorded Emit gets none.
    Encoder enc(&pool);
    enc.Emit(2, 0x4000, true, "compute");
    list = pool.GetCurrentNormal();
    pool.EndCommandList(true);
    EXPECT_EQ(list->GetLastEmitEnd(), 3u);
    EXPECT_EQ(AllWords(list).size(), 8u);
    ExpectClosed(list);

    // An open chain on channel 2 stays open over a full-list switch: the
    // closing Emit continues it on channel 2 without chain end.
    enc.Emit(2, 0x5000, false, "compute");
    pool.Put(&nop, 1);
    list = pool.GetCurrentNormal();
    const uint32_t room = list->GetCapacity() - list->GetCount();
    std::vector<uint32_t> fill(room + 1, 0);
    pool.Put(fill.data(), room + 1);
    EXPECT_FALSE(pool.GetChainEnd());
    EXPECT_EQ(list->GetJobType(), 2);
    const std::vector<uint32_t> words = AllWords(list);
    const uint32_t end = list->GetLastEmitEnd();
    const auto emit2 = CQ::EmitWords(2, NULL_JOB, false);
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + end - 3, words.begin() + end),
              std::vector<uint32_t>(emit2.begin(), emit2.end()));
    // Ending the chain now patches that closing Emit, in the closed list.
    pool.EndCommandList(true);
    EXPECT_TRUE(ChainEndOf(list->Words() + end - 3));
}

TEST_F(ListPoolTest, ClosingPadsToWhole32ByteUnitsAfterTheEmit)
{
    const struct {
        uint32_t words;
        uint32_t closed;
    } cases[] = {
        {13, 16},   // the Emit fills the unit
        {14, 24},   // the Emit and 7 zero words
        {5, 8},
        {8, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
        CommandListImpl* list = pool.GetCurrentNormal();
        ASSERT_NE(list, nullptr);
        const std::vector<uint32_t> nops(c.words, 0U);
        pool.Put(nops.data(), c.words);
        pool.EndCommandList(false);
        const std::vector<uint32_t> closed = AllWords(list);
        ASSERT_EQ(closed.size(), c.closed);
        const auto channel = static_cast<int32_t>(CQ::GetField<CQ::Cmd::Header::SubChannelType>(closed[c.words]));
        const bool chainEnd = CQ::GetField<CQ::Cmd::Emit::ChainEndFlag>(closed[c.words + 2]) != 0;
        const auto emit = CQ::EmitWords(channel, NULL_JOB, chainEnd);
        EXPECT_EQ(CQ::GetField<CQ::Cmd::Header::OpCode2>(closed[c.words]), CQ::Cmd::Emit::opCode);
        EXPECT_EQ(std::vector<uint32_t>(closed.begin() + c.words, closed.begin() + c.words + 3),
                  std::vector<uint32_t>(emit.begin(), emit.end()));
        EXPECT_EQ(std::vector<uint32_t>(closed.begin() + c.words + 3, closed.end()),
                  std::vector<uint32_t>(c.closed - c.words - 3, 0U));
        EXPECT_EQ(list->GetLastEmitEnd(), c.words + 3);
    }
}

TEST_F(ListPoolTest, EmitOnAnotherChannelEndsTheChainAndTheList)
{
    Encoder enc(&pool);
    enc.Emit(1, 0x1000, false, "binning");
    enc.Emit(1, 0x1100, false, "binning");
    EXPECT_EQ(pool.GetNumCommandList(), 1u);
    CommandListImpl* first = pool.GetCurrentNormal();
    enc.Emit(2, 0x2000, false, "compute");
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_FALSE(ChainEndOf(first->Words()));
    EXPECT_TRUE(ChainEndOf(first->Words() + 3));
    EXPECT_EQ(first->GetLastEmitEnd(), 6u);   // no null-job Emit added
    ExpectClosed(first);
    EXPECT_EQ(first->GetJobType(), 1);
    EXPECT_EQ(pool.GetCurrentNormal()->GetJobType(), 2);
    EXPECT_EQ(pool.GetSyncChannelMask(), 0x6u);

    // EndCommandList(false) closes the list and leaves the chain open;
    // EndCommandList(true) then ends it in the closed list.
    CommandListImpl* second = pool.GetCurrentNormal();
    pool.EndCommandList(false);
    EXPECT_EQ(pool.GetCurrent(), nullptr);
    EXPECT_FALSE(pool.GetChainEnd());
    EXPECT_FALSE(ChainEndOf(second->Words()));
    pool.EndCommandList(true);
    EXPECT_TRUE(pool.GetChainEnd());
    EXPECT_TRUE(ChainEndOf(second->Words()));
}

TEST_F(ListPoolTest, ChainPatchTouchesOnlyAnEmitOfItsList)
{
    // A chain adopted on a fresh list records no Emit: ending it must write
    // nothing into the list's other instructions.
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    pool.SetEmitInfo(1, false);
    const uint32_t words[3] = {CQ::GetSetDescHeader(0), 0x11223344u, 0x55667788u};
    pool.Put(words, 3);
    pool.SetEmitInfo(1, false);   // the last three words are not an Emit
    CommandListImpl* list = pool.GetCurrentNormal();
    pool.EndCommandList(true);
    EXPECT_TRUE(pool.GetChainEnd());
    EXPECT_EQ(list->Words()[2], 0x55667788u);
}

TEST_F(ListPoolTest, TailOfAnEarlyClosedListIsReused)
{
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    CommandListImpl* first = pool.GetCurrentNormal();
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    CommandListImpl* second = pool.GetCurrentNormal();
    EXPECT_EQ(second->GetAddr(), first->GetAddr() + 32);
    EXPECT_EQ(second->GetAllocatedWords(), 4096u - 8u);
    EXPECT_EQ(second->GetCapacity(), 4096u - 8u - 3u);

    // With 32 words or fewer left, the tail is not handed on.
    std::vector<uint32_t> fill(second->GetCapacity() - 30, 0);
    pool.Put(fill.data(), static_cast<uint32_t>(fill.size()));
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    EXPECT_EQ(pool.GetMemInfo().leftoverSize, 0u);
    EXPECT_EQ(pool.GetCurrentNormal()->GetAllocatedWords() * 4u, 524032u);
}

TEST_F(ListPoolTest, AllocationFailureSetsTheErrorAndClearRecovers)
{
    pool.SetCommandMemAllocator(nullptr);
    const uint32_t word = 7;
    pool.Put(&word, 1);
    EXPECT_TRUE(pool.HasError());
    EXPECT_EQ(pool.GetNumCommandList(), 0u);
    EXPECT_EQ(pool.Reserve(1), nullptr);
    EXPECT_FALSE(pool.Request(1));
    pool.SetCommandMemAllocator(&cmd);
    pool.Put(&word, 1);   // still dropped: the flag is sticky
    EXPECT_EQ(pool.GetNumCommandList(), 0u);

    pool.Clear();
    EXPECT_FALSE(pool.HasError());
    pool.Put(&word, 1);
    ASSERT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_EQ(AllWords(NthList(pool, 0)), (std::vector<uint32_t>{7u}));
    // The recycled list object was reused; a cleared pool starts small.
    EXPECT_EQ(pool.GetCurrentNormal()->GetCapacity(), 4093u);

    // A copy from nowhere is refused by the bounded copy and sets the flag.
    pool.Put(nullptr, 2);
    EXPECT_TRUE(pool.HasError());
}

TEST_F(ListPoolTest, SpliceMovesListsAndCarriesTheChain)
{
    CommandListPool other(host, NULL_JOB, pool.GetFreeCommandListPool());
    other.SetCommandMemAllocator(&cmd);

    // An empty source changes nothing.
    Encoder enc(&pool);
    enc.Emit(1, 0x1000, false, "a");
    pool.Splice(pool.EndPosition(), other);
    EXPECT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_FALSE(pool.GetChainEnd());

    Encoder oenc(&other);
    oenc.Emit(2, 0x2000, false, "b");
    CommandListImpl* moved = other.GetCurrentNormal();
    pool.Splice(pool.EndPosition(), other);
    EXPECT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_TRUE(other.Empty());
    EXPECT_EQ(NthList(pool, 1), moved);
    EXPECT_TRUE(ChainEndOf(moved->Words()));
    EXPECT_TRUE(pool.GetChainEnd());
    EXPECT_EQ(pool.GetEmitChannelType(), 2);
    EXPECT_FALSE(pool.HasEmitJobs());
    EXPECT_EQ(pool.GetCurrent(), nullptr);
    EXPECT_EQ(pool.GetSyncChannelMask(), 0x6u);

    // Splicing at a position puts the lists in front of it, keeps the
    // target's list open and passes the error flag on.
    CommandListPool::Position position;
    ASSERT_EQ(pool.PrepareNewCommandList(position, Gpu::EMIT_CHANNEL_NONE), 0u);
    ASSERT_TRUE(position.IsValid());
    CommandListImpl* open = pool.GetCurrentNormal();
    const uint32_t nop = 0;
    other.Put(&nop, 1);
    CommandListImpl* inserted = other.GetCurrentNormal();
    other.SetError();
    pool.Splice(position, other);
    EXPECT_EQ(NthList(pool, 2), inserted);
    EXPECT_EQ(NthList(pool, 3), open);
    EXPECT_EQ(pool.GetCurrentNormal(), open);
    EXPECT_TRUE(pool.HasError());
    EXPECT_FALSE(other.HasError());
}

TEST_F(ListPoolTest, RecyclingKeepsAtMostFiftyThousandObjectsPerKind)
{
    pool.SetUsageFlags(4);
    SyncParam param;
    for (int i = 0; i < 50003; ++i) {
        ASSERT_EQ(pool.PrepareSyncCommandList(param), 0u);
    }
    pool.Clear();
    pool.SetUsageFlags(1);
    EXPECT_EQ(pool.GetUsageFlags(), 5u);
    EXPECT_EQ(pool.GetFreeCommandListPool()[CommandListBase::TYPE_SYNC].count, 50001u);
    EXPECT_TRUE(pool.Empty());
}

// A pool gives back every list object it holds when it goes, whether the
// objects are in its list of lists, only in its free lists, or were taken
// from the free lists it shares; one that never held any frees nothing.
TEST_F(ListPoolTest, DestructionFreesTheListObjectsOfEveryState)
{
    struct Case {
        const char* name;
        bool record;       // open lists of all three kinds
        bool clear;        // then recycle them into the free lists
        bool fromShared;   // the shared pool records them instead
    };
    const Case cases[] = {
        {"never used", false, false, false},
        {"holding lists", true, false, false},
        {"free lists only", true, true, false},
        {"drew on the shared free lists", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::HostAllocator counted;
        {
            CommandListPool main(counted.allocator, NULL_JOB, nullptr);
            CommandListPool amending(counted.allocator, NULL_JOB, main.GetFreeCommandListPool());
            main.SetCommandMemAllocator(&cmd);
            amending.SetCommandMemAllocator(&cmd);
            if (c.fromShared) {
                // Recycled objects of the main pool that the amending
                // pool takes and then holds as its own.
                ASSERT_EQ(main.PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING), 0u);
                ASSERT_EQ(main.PrepareSyncCommandList(SyncParam()), 0u);
                main.Clear();
            }
            CommandListPool& recorder = c.fromShared ? amending : main;
            if (c.record) {
                ASSERT_EQ(recorder.PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING), 0u);
                SecCommandListPool view;
                ASSERT_EQ(recorder.PrepareSecCommandListPool(2, view, false, 0), 0u);
                ASSERT_EQ(recorder.PrepareSyncCommandList(SyncParam()), 0u);
                EXPECT_GT(counted.Live(), 0);
            }
            if (c.clear) {
                recorder.Clear();
                EXPECT_TRUE(recorder.Empty());
                EXPECT_GT(counted.Live(), 0) << "recycled, not freed";
            }
            if (!c.record) {
                EXPECT_EQ(counted.Live(), 0);
            }
        }
        EXPECT_EQ(counted.Live(), 0);
        cmd.Reset();
    }
}

TEST_F(ListPoolTest, PipelineStageSyncsMergeOnlyWhileTheSyncListIsOpen)
{
    constexpr SyncMergeFn merge = &SyncManagerInternal::TryMergePipelineStageSync;
    Encoder enc(&pool);
    enc.Emit(1, 0x1000, false, "open chain");
    SyncParam a;
    a.srcMask = 0x1;
    a.dstMask = 0x4;
    SyncParam b = a;
    b.srcMask = 0x2;
    ASSERT_EQ(pool.PrepareSyncCommandList<merge>(a), 0u);
    // The sync list ended the pending chain.
    EXPECT_TRUE(pool.GetChainEnd());
    ASSERT_EQ(pool.PrepareSyncCommandList<merge>(b), 0u);
    EXPECT_EQ(pool.GetNumCommandList(), 2u);
    ASSERT_NE(pool.GetSyncParam(), nullptr);
    EXPECT_EQ(pool.GetSyncParam()->srcMask, 0x3u);

    // After a word, the same synchronisation opens a new list.
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    ASSERT_EQ(pool.PrepareSyncCommandList<merge>(b), 0u);
    EXPECT_EQ(pool.GetNumCommandList(), 4u);
    // The non-merging form always adds one.
    ASSERT_EQ(pool.PrepareSyncCommandList(b), 0u);
    EXPECT_EQ(pool.GetNumCommandList(), 5u);

    // The merge rule: containment either way, never across objects.
    struct Case {
        uint32_t os, od, ns, nd;
        bool differentObject, merged;
        uint32_t src, dst;
    } cases[] = {
        {0x1, 0x4, 0x2, 0x4, false, true, 0x3, 0x4},
        {0x3, 0x6, 0x1, 0x2, false, true, 0x3, 0x6},
        {0x1, 0x2, 0x3, 0x6, false, true, 0x3, 0x6},
        {0x1, 0x2, 0x4, 0x8, false, false, 0x1, 0x2},
        {0x1, 0x4, 0x2, 0x4, true, false, 0x1, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os * 1000 + c.od);
        SyncParam open;
        open.srcMask = c.os;
        open.dstMask = c.od;
        SyncParam next;
        next.srcMask = c.ns;
        next.dstMask = c.nd;
        next.userData = c.differentObject ? &open : nullptr;
        EXPECT_EQ(SyncManagerInternal::TryMergePipelineStageSync(open, next), c.merged);
        EXPECT_EQ(open.srcMask, c.src);
        EXPECT_EQ(open.dstMask, c.dst);
    }
}

TEST_F(ListPoolTest, SecondaryListsAndTheirSlots)
{
    Encoder enc(&pool);
    enc.Emit(1, 0x1000, false, "open chain");
    for (uint32_t n : {1u, 16u, 17u}) {
        SCOPED_TRACE(n);
        SecCommandListPool view;
        ASSERT_EQ(pool.PrepareSecCommandListPool(n, view, false, 2), 0u);
        EXPECT_FALSE(pool.GetChainEnd());   // the chain is not ended
        EXPECT_EQ(view.GetCapacity(), n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(view.AppendCommandListPool(i % 2 == 0 ? &pool : nullptr), 0u);
        }
        // A slot past the capacity is refused, not written.
        EXPECT_NE(view.AppendCommandListPool(&pool), 0u);
        EXPECT_EQ(view.GetCount(), n);
        EXPECT_EQ(view.GetLastCommandListPool(), (n - 1) % 2 == 0 ? &pool : nullptr);
        const SecCommandListImpl* list = pool.GetCurrent()->GetImpl<SecCommandListImpl>();
        EXPECT_EQ(list->GetType(), CommandListBase::TYPE_SECONDARY);
        EXPECT_EQ(list->GetNumCommandListPool(), n);
        EXPECT_EQ(list->GetFlags(), 2u);
    }
    // A word after a secondary list opens a normal list.
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    EXPECT_NE(pool.GetCurrentNormal(), nullptr);
    // Recycled and reused: the 17-slot array is freed on reuse (ASan).
    pool.Clear();
    SecCommandListPool view;
    ASSERT_EQ(pool.PrepareSecCommandListPool(2, view, false, 0), 0u);
    ASSERT_EQ(pool.PrepareSecCommandListPool(40, view, false, 0), 0u);
}

TEST_F(ListPoolTest, JitEntriesAreBoundedToFourPerList)
{
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    JitMem* mems[5];
    for (int i = 0; i < 5; ++i) {
        mems[i] = reinterpret_cast<JitMem*>(0x1000 * (i + 1));
    }
    for (int i = 0; i < 4; ++i) {
        pool.AppendJitMem(mems[i], static_cast<JitMemRequire>(i + 1));
    }
    pool.AppendJitMem(mems[0], 1);   // already present: not added again
    EXPECT_FALSE(pool.HasError());
    CommandListImpl* list = pool.GetCurrentNormal();
    EXPECT_EQ(list->GetJitMemCount(), 4u);
    EXPECT_EQ(list->GetJitMemMask(), 0x1Eu);
    EXPECT_TRUE(list->Has<3>());
    EXPECT_EQ(list->GetJitMemInfo(3).mem, mems[3]);
    pool.AppendJitMem(mems[4], 5);
    EXPECT_TRUE(pool.HasError());
    EXPECT_EQ(list->GetJitMemCount(), 4u);
}

// A list object handed back by a clear, whether the same pool or one
// sharing its free lists takes it, opens as a fresh list: nothing of its
// words, emit record, open header, JIT entries, job type or flags survives.
TEST_F(ListPoolTest, ARecycledListObjectOpensAsAFreshOne)
{
    CommandListPool sharing{host, NULL_JOB, pool.GetFreeCommandListPool()};
    sharing.SetCommandMemAllocator(&cmd);
    const struct {
        const char* name;
        CommandListPool* taker;
    } cases[] = {{"own free list", &pool}, {"shared free list", &sharing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pool.Clear();
        const auto emit = CQ::EmitWords(Gpu::EMIT_CHANNEL_COMPUTE, NULL_JOB, false);
        pool.Put(emit.data(), 3);
        pool.SetEmitInfo(Gpu::EMIT_CHANNEL_COMPUTE, false);
        pool.AppendJitMem(reinterpret_cast<JitMem*>(0x1000), 3);
        pool.PutHeader(nullptr, 2);
        CommandListImpl* used = pool.GetCurrentNormal();
        ASSERT_NE(used, nullptr);
        used->UpdateFlags(2);
        ASSERT_EQ(used->GetCount(), 4u);
        ASSERT_EQ(used->GetJitMemCount(), 1u);
        ASSERT_EQ(used->GetJobType(), Gpu::EMIT_CHANNEL_COMPUTE);
        pool.Clear();

        const uint32_t word = 0xA5A5A5A5U;
        c.taker->Put(&word, 1);
        CommandListImpl* list = c.taker->GetCurrentNormal();
        ASSERT_EQ(list, used);
        EXPECT_EQ(list->GetCount(), 1u);
        EXPECT_EQ(list->GetJitMemCount(), 0u);
        EXPECT_EQ(list->GetJitMemMask(), 0u);
        EXPECT_EQ(list->GetJobType(), -1);
        EXPECT_EQ(list->GetLastEmitEnd(), CommandListImpl::NO_EMIT);
        EXPECT_EQ(list->GetFlags(), 0u);
        // No header is open: filling one writes nothing and takes no word.
        c.taker->FillHeader(0);
        c.taker->FillHeader(7);
        EXPECT_EQ(AllWords(list), (std::vector<uint32_t>{word}));
        EXPECT_FALSE(c.taker->HasError());
        c.taker->Clear();
    }
}

// ---- cache-flush jobs ---------------------------------------------------------

TEST(CacheFlushFlags, MergedWordsOfTheInstancesInUse)
{
    using B = CacheFlushJobBuilder;
    EXPECT_EQ(B::GetMask(0, 1), 1u);
    EXPECT_EQ(B::GetMask(5, 1), 0x20u);
    EXPECT_EQ(B::GetMask(3, 0), 0xFFFFFFF8u);
    EXPECT_EQ(B::GetMergedFlags(0x1234), 0x1234u);
    struct Case {
        const char* name;
        uint32_t word, expected;
    } cases[] = {
        {"render-pass commands",
         B::GetMergedFlags(0x3FFF, GpuCfdInvalidateTilerCache{0}, GpuCfdCleanTilerCache{0}, GpuCfdCleanL2Ro{0},
                           GpuCfdInvalidateL2Bypass{0}, GpuCfdBinningEnable{0}, GpuCfdRenderingEnable{0},
                           GpuCfdRaytracingEnable{0}),
         0x1273},
        {"pixel-local start", B::GetMergedFlags(0, GpuCfdInvalidateTilerCache{1}, GpuCfdCleanTilerCache{1},
                                                GpuCfdBinningEnable{1}),
         0x40C},
        {"binning-only flush",
         B::GetMergedFlags(0, GpuCfdInvalidateGpcrwCache{1}, GpuCfdInvalidateGpcroCache{1}, GpuCfdCleanL2Rw{1},
                           GpuCfdCleanL2Bypass{1}, GpuCfdBinningEnable{1}, GpuCfdInvalidateL2Rw{1},
                           GpuCfdInvalidateL2Ro{1}),
         0x673},
        {"barriers and dispatches", B::GetMergedFlags(0x3FFF, GpuCfdInvalidateTilerCache{0}, GpuCfdCleanTilerCache{0},
                                                      GpuCfdCleanL2Ro{0}, GpuCfdInvalidateL2Bypass{0}),
         0x3E73},
        {"device binning chain", B::GetMergedFlags(0x673, GpuCfdInvalidateL2Rw{1}, GpuCfdInvalidateL2Ro{1}), 0x673},
        {"device rendering chain",
         B::GetMergedFlags(0x673, GpuCfdInvalidateL2Rw{1}, GpuCfdCleanL2Rw{1}, GpuCfdCleanL2Bypass{1},
                           GpuCfdRenderingEnable{1}),
         0xE73},
        {"only bit 0 counts", B::GetMergedFlags(0x4, GpuCfdInvalidateTilerCache{2}, GpuCfdCleanTilerCache{3}), 0x8},
        {"later listing wins", B::GetMergedFlags(0, GpuCfdBinningEnable{1}, GpuCfdBinningEnable{0}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.word, c.expected);
    }
}

TEST_F(ListPoolTest, CacheFlushJobIsBuiltInCommandMemoryAndEmitted)
{
    Encoder enc(&pool);
    enc.Emit(1, 0x1000, false, "open binning chain");
    CommandListImpl* first = pool.GetCurrentNormal();
    CacheFlushEmitInfo info{Gpu::EMIT_CHANNEL_COMPUTE, false, ""};
    const ErrorCode result =
        CacheFlushJobBuilder::Emit<GpuCfdInvalidateTilerCache, GpuCfdCleanTilerCache, GpuCfdCleanL2Ro,
                                   GpuCfdInvalidateL2Bypass>(info, pool, cmd, 0x3FFF, GpuCfdInvalidateTilerCache{0},
                                                             GpuCfdCleanTilerCache{0}, GpuCfdCleanL2Ro{0},
                                                             GpuCfdInvalidateL2Bypass{0});
    ASSERT_EQ(result, 0u);
    // The other channel ended the binning chain and opened a new list.
    EXPECT_TRUE(ChainEndOf(first->Words()));
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    const std::vector<uint32_t> words = AllWords(pool.GetCurrentNormal());
    ASSERT_EQ(words.size(), 3u);
    const uint64_t job = static_cast<uint64_t>(CQ::GetField<CQ::Cmd::Emit::AddrHigh>(words[2])) << 32 | words[1];
    EXPECT_EQ(job % 64, 0u);
    EXPECT_EQ(Cursor(cmd, Core::DEV_MEM_TYPE_CMD_SAME_VA), job + 64);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(job);
    EXPECT_EQ(DescLayout::GetBits(bytes, DescLayout::Jdh::JobType::offset, 7), 2u);
    EXPECT_EQ(DescLayout::GetBits(bytes, DescLayout::Jdh::JobIndex::offset, 16), 3u);
    EXPECT_EQ(DescLayout::GetBits(bytes, DescLayout::Jdh::JobBarrier::offset, 1), 1u);
    EXPECT_EQ(DescLayout::GetBits(bytes, 256, 16), 0x3E73u);
    // Nothing else of the job is set.
    std::vector<uint8_t> copy(bytes, bytes + 64);
    copy[16] = copy[17] = copy[18] = copy[19] = 0;
    copy[32] = copy[33] = 0;
    EXPECT_EQ(copy, std::vector<uint8_t>(64, 0));
}

TEST_F(ListPoolTest, CacheFlushWithoutCommandMemoryRecordsNothing)
{
    CommandMemAllocator empty(reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN);   // never initialised
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    CacheFlushEmitInfo info;
    EXPECT_EQ(CacheFlushJobBuilder::Emit(info, pool, empty, 0x673), 1u);
    EXPECT_EQ(pool.GetCurrentNormal()->GetCount(), 1u);
    EXPECT_FALSE(pool.HasError());
}

// ---- on the command processor ---------------------------------------------------

TEST_F(ListPoolTest, ListsRunOnTheCommandProcessorToTheirClosingEmit)
{
    // A real null job for the closing Emits.
    const uint64_t nullJob = cmd.AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
    ASSERT_NE(nullJob, 0u);
    memset(reinterpret_cast<void*>(nullJob), 0, 64);
    CommandListPool real(host, nullJob, nullptr);
    real.SetCommandMemAllocator(&cmd);

    Encoder enc(&real);
    enc.BeginSetDesc(2);
    enc.SetDesc(64, 32, 0xCAFEF00Du);
    enc.SetDesc(128, 16, 0xBEEFu);
    enc.EndSetDesc();
    CacheFlushEmitInfo info{Gpu::EMIT_CHANNEL_COMPUTE, false, "flush"};
    ASSERT_EQ(CacheFlushJobBuilder::Emit(info, real, cmd, 0x673), 0u);
    enc.SetNop();
    real.EndCommandList(true);
    ASSERT_EQ(real.GetNumCommandList(), 1u);
    CommandListImpl* list = NthList(real, 0);
    ExpectClosed(list);

    Kmd::CpMemory memory{nullptr, [](void*, uint64_t address, uint64_t) -> uint8_t* {
                             return address == 0 ? nullptr : reinterpret_cast<uint8_t*>(address);
                         }};
    Kmd::CommandProcessor cp;
    ASSERT_TRUE(cp.Run(list->GetAddr(), list->GetCount(), memory)) << cp.Fault() << " at " << cp.FaultWord();
    uint64_t tcm = 0;
    memcpy(&tcm, cp.Tcm() + 8, 8);
    EXPECT_EQ(tcm, 0xCAFEF00Du);
    // Ending the chain patched the flush's Emit; the closing null job that
    // follows the NOP runs on the same channel.
    const std::vector<Kmd::CpEmit>& compute = cp.Emits(2);
    ASSERT_EQ(compute.size(), 2u);
    EXPECT_TRUE(compute[0].chainEnd);
    EXPECT_EQ(compute[1].address, nullJob);
    EXPECT_TRUE(compute[1].chainEnd);
    ASSERT_EQ(cp.Jobs().size(), 2u);
    EXPECT_EQ(cp.Jobs()[0].type, 2u);
    EXPECT_EQ(cp.Jobs()[0].cacheFlushFlags, 0x673u);
    EXPECT_EQ(cp.Jobs()[1].address, nullJob);
    EXPECT_EQ(cp.PendingJobs(), 0u);
}

namespace {

// An owner's deferred opening: opens a list and writes one marker word,
// counting its runs.
struct DeferredOpener {
    CommandListPool* pool = nullptr;
    int runs = 0;
    static constexpr uint32_t MARKER = 0x00020814u;   // a barrier word
    static void Open(void* data)
    {
        auto* self = static_cast<DeferredOpener*>(data);
        ++self->runs;
        EXPECT_EQ(self->pool->PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING), 0u);
        self->pool->Put(&MARKER, 1);
    }
};

}  // namespace

TEST_F(ListPoolTest, ADeferredOpeningRunsOnceBeforeWhatFirstReachesTheLists)
{
    const uint32_t nop = 0;
    struct Case {
        const char* name;
        std::function<void(CommandListPool&)> first;
        CommandListBase::Type lastKind;   // of the list the operation leaves last
    } cases[] = {
        {"words", [&](CommandListPool& p) { p.Put(&nop, 1); }, CommandListBase::TYPE_NORMAL},
        {"emit", [](CommandListPool& p) { Encoder(&p).Emit(1, 0x1000, false, "a"); }, CommandListBase::TYPE_NORMAL},
        {"new list", [](CommandListPool& p) { (void)p.PrepareNewCommandList(Gpu::EMIT_CHANNEL_RENDER); },
         CommandListBase::TYPE_NORMAL},
        {"sync list", [](CommandListPool& p) { (void)p.PrepareSyncCommandList(SyncParam()); },
         CommandListBase::TYPE_SYNC},
        {"secondary list",
         [](CommandListPool& p) {
             SecCommandListPool view;
             (void)p.PrepareSecCommandListPool(1, view, false, 0);
         },
         CommandListBase::TYPE_SECONDARY},
        {"close", [](CommandListPool& p) { p.EndCommandList(true); }, CommandListBase::TYPE_NORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool.Clear();
        DeferredOpener opener{&pool};
        pool.DeferOpen(&DeferredOpener::Open, &opener);
        // Reading the pool opens nothing.
        EXPECT_TRUE(pool.Empty());
        EXPECT_FALSE(pool.HasError());
        EXPECT_EQ(pool.GetCurrent(), nullptr);
        EXPECT_EQ(opener.runs, 0);
        c.first(pool);
        EXPECT_EQ(opener.runs, 1);
        EXPECT_FALSE(pool.OpenDeferred());
        ASSERT_GE(pool.GetNumCommandList(), 1u);
        // The marker leads the first list, and the operation's own lists follow.
        ASSERT_NE(NthList(pool, 0), nullptr);
        EXPECT_EQ(AllWords(NthList(pool, 0)).front(), DeferredOpener::MARKER);
        uint64_t last = 0;
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            last = (*it).GetType();
        }
        EXPECT_EQ(last, static_cast<uint64_t>(c.lastKind));
        pool.Put(&nop, 1);
        EXPECT_EQ(opener.runs, 1);
    }

    // Words that fit go into the opened list, behind the marker.
    pool.Clear();
    DeferredOpener opener{&pool};
    pool.DeferOpen(&DeferredOpener::Open, &opener);
    const uint32_t words[2] = {7, 8};
    pool.Put(words, 2);
    EXPECT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_EQ(List(0), (std::vector<uint32_t>{DeferredOpener::MARKER, 7, 8}));

    // A clear, and a drop, forget an opening that never ran.
    for (bool drop : {false, true}) {
        pool.Clear();
        DeferredOpener never{&pool};
        pool.DeferOpen(&DeferredOpener::Open, &never);
        if (drop) {
            pool.DropDeferredOpen();
        } else {
            pool.Clear();
        }
        EXPECT_FALSE(pool.OpenDeferred());
        pool.Put(words, 2);
        EXPECT_EQ(never.runs, 0);
        EXPECT_EQ(List(0), (std::vector<uint32_t>{7, 8}));
    }
}
