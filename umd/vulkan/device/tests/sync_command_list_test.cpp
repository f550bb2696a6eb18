// Sync command lists run by a queue of the emulated device: the exact ring
// entries each kind of synchronisation parameter becomes, and msyncs the
// queue takes for a command that go back only once the GPU is done with
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/vulkan/device/tests/queue_ring_fixture.h"

namespace {

class SyncCommandListTest : public QueueRingTest {};

Core::SyncParam Param(uint32_t src, uint32_t dst, Base::Msync* msync = nullptr, uint32_t flags = 0)
{
    Core::SyncParam param;
    param.srcMask = src;
    param.dstMask = dst;
    param.msync = msync;
    param.flags = flags;
    return param;
}

TEST_F(SyncCommandListTest, ConditionalRenderingDestinationIsOneWaitForIdleOnTheSourceChannels)
{
    ASSERT_EQ(Submit(Param(0x2, 0x20)), 0u);
    const std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0], WfiEntry(0x10)) << "the only channel bit is bit 52 (channel 0x2)";
    EXPECT_EQ(ring[0][0] & (0xFFFFULL << 48), 1ULL << 52);
}

// The owner's msync (an event's) is written on the assemble channel after
// the source channels drain; the set happens even for an empty source mask
// with the always-set flag, whose drain queues nothing.
TEST_F(SyncCommandListTest, OwnersMsyncIsSetOnTheAssembleChannelAndAWriteZeroStillWaitsForTheTarget)
{
    Base::Msync* event = context.AllocMsync(2, 0);
    ASSERT_NE(event, nullptr);
    const uint64_t word = event->GetSemAddress();
    const uint64_t target = event->GetTarget();

    ASSERT_EQ(Submit(Param(0, 0, event, Core::SYNC_FLAG_SET_WHEN_EMPTY)), 0u);
    std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0], SetEntry(kSub8, word, target, 1, false, 0));

    // A reset after compute, then a wait on channel 0x1: the drain of the
    // source (set, wait, notify on the assemble channel), the write of 0,
    // and the wait for the target value.
    ASSERT_EQ(Submit(Param(0x4, 0x1, event, Core::SYNC_FLAG_WRITE_ZERO)), 0u);
    ring = Published();
    ASSERT_EQ(ring.size(), 1u + 3u + 2u);
    EXPECT_EQ(ring[4], SetEntry(kSub8, word, 0, 1, false, 0));
    EXPECT_EQ(ring[5], WaitEntry(kSub1, word, target));
    // The queue runs up to the wait, which holds with the word at 0 until
    // the host sets the target value.
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    ASSERT_EQ(queue->Dispatch(), 0u);
    uint32_t read = 0, write = 0;
    EXPECT_TRUE(Eventually([&] {
        KmdModelPump();
        return KmdModelQueueIndices(id, &read, &write) == 1 && read + 1 == write && *event->GetSemaphore() == 0;
    }));
    ASSERT_TRUE(event->Set());
    EXPECT_TRUE(RunAll());
    context.FreeMsync(event);
}

// Without msync or callback the queue takes a token-less msync, sets it on
// the source channels, waits on the destination channels and frees it
// once the GPU reports that they have passed.
TEST_F(SyncCommandListTest, BarrierTakesItsOwnMsyncAndFreesItOnlyAfterTheWaitChannels)
{
    const size_t tokens = FreeTokens();
    ASSERT_EQ(Submit(Param(0x2, 0x1)), 0u);
    const std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 3u);
    const uint64_t word = ring[0][1] & 0xFFFFFFFFFFFFULL;
    const uint64_t target = ring[0][2];
    EXPECT_NE(word, 0u);
    EXPECT_EQ(ring[0], SetEntry(kSub2, word, target, 1, false, 0));
    EXPECT_EQ(ring[1], WaitEntry(kSub1, word, target));
    const uint32_t freeToken = static_cast<uint32_t>(ring[2][1] >> 50);
    EXPECT_EQ(ring[2], SetEntry(kSub1, 0, 0, 0, true, freeToken)) << "notify from the one wait channel";
    EXPECT_EQ(FreeTokens(), tokens - 1) << "the free notification's token is held";
    ASSERT_TRUE(RunAll());
    EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; }));
}

// A set that nothing waits on: the msync goes back once the channel that
// writes it has passed, not after the assemble channel, which may run
// ahead of it.
TEST_F(SyncCommandListTest, SetWithoutWaitFreesItsMsyncAfterTheSetChannel)
{
    ASSERT_EQ(Submit(Param(0x4, 0, nullptr, Core::SYNC_FLAG_SET_WHEN_EMPTY)), 0u);
    const std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 2u);
    const uint64_t word = ring[0][1] & 0xFFFFFFFFFFFFULL;
    EXPECT_EQ(ring[0], SetEntry(kSub4, word, ring[0][2], 1, false, 0));
    const uint32_t freeToken = static_cast<uint32_t>(ring[1][1] >> 50);
    EXPECT_EQ(ring[1], SetEntry(kSub4, 0, 0, 0, true, freeToken));
}

// With the kernel bypassed a barrier that would need an msync of the
// queue's own queues nothing; an event's set still reaches the ring.
TEST_F(SyncCommandListTest, KmdBypassDropsOnlyBarriersWithoutMsyncOrCallback)
{
    Core::SetQueueSwitches(Core::QueueSwitches{false, false, true, false});
    Base::Msync* event = context.AllocMsync(2, 0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Submit(Param(0x2, 0x1)), 0u);
    EXPECT_TRUE(Published().empty());
    EXPECT_EQ(Submit(Param(0, 0, event, Core::SYNC_FLAG_SET_WHEN_EMPTY)), 0u);
    EXPECT_EQ(Published(), std::vector<Raw>{SetEntry(kSub8, event->GetSemAddress(), event->GetTarget(), 1, false, 0)});
    Core::SetQueueSwitches(Core::QueueSwitches{});
    ASSERT_TRUE(RunAll());
    context.FreeMsync(event);
}

struct CallbackSeen {
    std::atomic<int> calls{0};
    Base::Msync* msync = nullptr;
    uint32_t token = 0;
};
void RecordCallback(void* data, Base::Msync* msync)
{
    auto* seen = static_cast<CallbackSeen*>(data);
    if (msync != nullptr) {
        seen->msync = msync;
        seen->token = msync->GetToken();
    }
    seen->calls.fetch_add(1);
}

// The callback sees its token msync at submission; the token stays taken
// while the GPU still has to write it and comes back after.
TEST_F(SyncCommandListTest, CallbackMsyncTokenIsNotReusedBeforeTheGpuHasWrittenIt)
{
    const size_t tokens = FreeTokens();
    CallbackSeen seen;
    Core::SyncParam param = Param(0x4, 0, nullptr, Core::SYNC_FLAG_NOTIFY);
    param.callback = &RecordCallback;
    param.userData = &seen;
    ASSERT_EQ(Submit(param), 0u);
    EXPECT_EQ(seen.calls.load(), 1);
    ASSERT_NE(seen.msync, nullptr);
    const std::vector<Raw> ring = Published();
    ASSERT_GE(ring.size(), 1u);
    EXPECT_EQ(ring[0], SetEntry(kSub4, seen.msync->GetSemAddress(), seen.msync->GetTarget(), 1, true, seen.token));

    EXPECT_FALSE(context.IsPoolObjectFree(seen.token)) << "released while its set is still queued";
    // Every token the pool can give out now is another one.
    std::vector<Base::Msync*> taken;
    for (Base::Msync* m = context.AllocMsync(0, 0); m != nullptr; m = context.AllocMsync(0, 0)) {
        EXPECT_NE(m->GetToken(), seen.token);
        taken.push_back(m);
    }
    for (Base::Msync* m : taken) {
        context.FreeMsync(m);
    }
    ASSERT_TRUE(RunAll());
    EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; }));
}

// The diagnostic callback runs on the completion thread, with no msync,
// once the GPU reports the token: also when the set is a group of
// channels, whose conditional write reports no token of its own.
TEST_F(SyncCommandListTest, DiagnosticCallbackRunsOnceTheSetChannelsHavePassed)
{
    const size_t tokens = FreeTokens();
    struct Case {
        uint32_t src;
        size_t entries;
    } cases[] = {{0x4, 1}, {0x3, 4}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
        CallbackSeen seen;
        Core::SyncParam param = Param(c.src, 0, nullptr, Core::SYNC_FLAG_DIAG_CALLBACK);
        param.callback = &RecordCallback;
        param.userData = &seen;
        ASSERT_EQ(Submit(param), 0u);
        const std::vector<Raw> ring = Published();
        ASSERT_EQ(ring.size(), c.entries);
        const Raw& last = ring.back();
        EXPECT_EQ(last[1] >> 48 & 1, 1u) << "the last set reports the token";
        EXPECT_EQ(seen.calls.load(), 0);
        ASSERT_TRUE(RunAll());
        EXPECT_TRUE(Eventually([&] { return seen.calls.load() == 1; }));
        EXPECT_EQ(seen.msync, nullptr);
        EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; }));
    }
}

// A diagnostic callback whose set the queue refuses for a loss whose flow
// has already run: no flow is left to run its completion routine, so the
// queue runs it, once, as the flow would; its record goes back to the
// submitting thread's host slab.
TEST_F(SyncCommandListTest, ADiagnosticCallbackRefusedAfterTheLossFlowRanIsRunAndFreed)
{
    using Slab = Mmngr::SlabAllocator<Mmngr::HostMemRegionContext>;
    const uint32_t cls = Mmngr::HostSlabClass(sizeof(Core::DfxSyncCallbackInfo));
    Core::HostMemAllocator records;
    records.DeleteObject(records.NewObject<Core::DfxSyncCallbackInfo>());
    Slab* slab = Mmngr::t_hostCaches.slab[cls];
    ASSERT_NE(slab, nullptr);
    const uint64_t blocksBefore = slab->GetImpl()->GetUsedBlocks();

    Base::TriQueue& triQueue = *queue->GetTriQueue();
    ASSERT_EQ(KmdModelSetQueueFault(id, 1), 1);
    ASSERT_TRUE(Eventually([&] {
        return context.LossEpoch() != triQueue.GetRecoveredEpoch() && context.LossEpochDone() == context.LossEpoch();
    }));
    struct Case {
        uint32_t src;
    } cases[] = {{0x4}, {0x3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        CallbackSeen seen;
        Core::SyncParam param = Param(c.src, 0, nullptr, Core::SYNC_FLAG_DIAG_CALLBACK);
        param.callback = &RecordCallback;
        param.userData = &seen;
        EXPECT_EQ(Submit(param), EC_DEVICE_LOST);
        EXPECT_EQ(seen.calls.load(), 1) << "told of the loss as the flow tells";
        EXPECT_EQ(seen.msync, nullptr);
        EXPECT_EQ(slab->GetImpl()->GetUsedBlocks(), blocksBefore) << "the record went back";
    }
    EXPECT_EQ(Core::SyncManager::RecoverError(triQueue, context), EC_DEVICE_LOST);
    ASSERT_EQ(KmdModelSetQueueFault(id, 0), 1);
    EXPECT_FALSE(triQueue.IsLost());
}

TEST_F(SyncCommandListTest, DiagnosticKindsAndForeignListTypes)
{
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t flags;
        ErrorCode result;
        std::vector<Raw> entries;
    } cases[] = {
        {"lifecycle begin", 0, Core::SYNC_FLAG_DIAG_CHAIN_BEGIN, EC_SUCCESS, {}},
        {"lifecycle end", 0, Core::SYNC_FLAG_DIAG_CHAIN_END, EC_SUCCESS, {}},
        {"trace", 0, Core::SYNC_FLAG_DIAG_TRACE_2, EC_SUCCESS, {}},
        {"wait for idle on the destination", 0, Core::SYNC_FLAG_DIAG_WAIT_IDLE, EC_SUCCESS, {WfiEntry(0x1 << 3)}},
        {"system cache", 1, 0, EC_FAILURE, {}},
        {"hardware timeline semaphore", 2, 0, EC_FAILURE, {}},
        {"unknown", 7, 0, EC_FAILURE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Submit(Param(0x2, 0x4, nullptr, c.flags), c.type), c.result);
        const std::vector<Raw> ring = Published();
        EXPECT_EQ(ring, c.entries);
        ASSERT_TRUE(RunAll());
        ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    }
}

}  // namespace
