// Work-queue synchronisation and command-queue entries on a queue triple of
// the emulated kernel, which runs both rings as the GPU's front end would.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/device/tests/emulated_context.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/base/base_context.h"
#include "umd/base/wq_ctx.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"

namespace {

constexpr uint64_t kWaitNs = 5000000000ULL;

TEST(JitBackupSlots, IndexWrapsAndSkipsSlotsStillInUse)
{
    uint64_t slots[Core::JitBackupSlots::kSlots] = {};
    Core::JitBackupSlots backup;
    backup.Init(slots);
    backup.SetIndex(2047);
    uint32_t slot = 0;
    ASSERT_TRUE(backup.Take(slot));
    EXPECT_EQ(slot, 2047U);
    ASSERT_TRUE(backup.Take(slot));
    EXPECT_EQ(slot, 0U) << "2047 is followed by 0";
    ASSERT_TRUE(backup.Take(slot));
    EXPECT_EQ(slot, 1U);

    // Slot 2 still belongs to an allocation the work queue may be using.
    backup.SetIndex(2);
    ASSERT_TRUE(backup.Take(slot));
    EXPECT_EQ(slot, 2U);
    backup.SetIndex(2);
    ASSERT_TRUE(backup.Take(slot));
    EXPECT_EQ(slot, 3U) << "a slot in use is never handed out twice";
    backup.Release(2);
    backup.SetIndex(2);
    ASSERT_TRUE(backup.Take(slot));
    EXPECT_EQ(slot, 2U) << "a released slot is free again";

    // Every slot taken: no slot rather than one in use.
    Core::JitBackupSlots full;
    full.Init(slots);
    for (uint32_t i = 0; i < Core::JitBackupSlots::kSlots; ++i) {
        ASSERT_TRUE(full.Take(slot));
    }
    EXPECT_FALSE(full.Take(slot));
}

// A JIT table as a command list offers it.
struct FakeJitInfo {
    void* mem;
    uint32_t requirement;
};
struct FakeJitList {
    FakeJitInfo jit[4];
    uint32_t count;
    uint32_t GetJitMemCount() const { return count; }
    const FakeJitInfo& GetJitMemInfo(uint32_t i) const { return jit[i]; }
    uint32_t GetJitMemMask() const
    {
        uint32_t mask = 0;
        for (uint32_t i = 0; i < count; ++i) {
            mask |= 1U << jit[i].requirement;
        }
        return mask;
    }
};

// An entry's slots go in as a whole: one refused slot (here a slot index
// past the last) leaves the entry as it was taken, an entry that does
// nothing, never the slots before it alone (a take of a semaphore without
// the writes after it that give it back).
TEST(WqFillEntry, ARefusedSlotLeavesTheEntryAsTaken)
{
    Base::BaseDevice* device = nullptr;
    const Core::HostMemAllocator host;
    Base::Msync msync(device, 7, 0, host);
    auto wait = [&](wq_work_entry* e) { return Base::WqCtx::SetWqWaitAtomicSemaphore(e, 0, msync, 0, 1); };
    auto set = [&](wq_work_entry* e) { return Base::WqCtx::SetWqSetSemaphore(e, 1, msync, 1); };
    auto refused = [&](wq_work_entry* e) { return Base::WqCtx::SetWqBarrier(e, Kmd::WQ_SLOT_COUNT); };

    wq_work_entry taken;
    memset(&taken, 0, sizeof(taken));
    const wq_work_entry blank = taken;
    EXPECT_FALSE(Core::WqSync::FillEntry(&taken, wait, refused, set));
    EXPECT_EQ(memcmp(&taken, &blank, sizeof(taken)), 0) << "the slots before the refused one were written";
    EXPECT_FALSE(Core::WqSync::FillEntry(nullptr, wait));

    ASSERT_TRUE(Core::WqSync::FillEntry(&taken, wait, set));
    wq_work_entry direct = blank;
    ASSERT_TRUE(wait(&direct));
    ASSERT_TRUE(set(&direct));
    EXPECT_EQ(memcmp(&taken, &direct, sizeof(taken)), 0) << "an accepted fill writes what the setters write";
}

class QueueSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpenEmulatedContext(context), 0u);
        queue = context.AllocTriQueue(2, 5);
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override
    {
        for (Base::Msync* msync : msyncs) {
            context.FreeMsync(msync);
        }
        if (queue != nullptr) {
            context.FreeTriQueue(queue);
        }
        context.Destroy();
        KmdModelReset();
    }
    Base::Msync* NewMsync()
    {
        Base::Msync* msync = context.AllocMsync(0, 0);
        EXPECT_NE(msync, nullptr);
        if (msync != nullptr) {
            msyncs.push_back(msync);
        }
        return msync;
    }
    void Dispatch()
    {
        ASSERT_TRUE(queue->Lock());
        ASSERT_EQ(queue->Dispatch(), 0u);
        queue->Unlock();
    }
    Base::BaseContext context;
    Base::TriQueue* queue = nullptr;
    std::vector<Base::Msync*> msyncs;
};

// A set entry's value lands in memory; a wait entry holds the entries after
// it until the host writes the awaited word, with no further call.
TEST_F(QueueSyncTest, CommandRingSetsLandAndWaitsHoldLaterEntries)
{
    Base::Msync* first = NewMsync();
    Base::Msync* gate = NewMsync();
    Base::Msync* after = NewMsync();
    ASSERT_TRUE(first && gate && after);
    ASSERT_EQ(Core::SyncManagerInternal::Set(*queue, 0x4, first->GetSemAddress(), true, first->GetTarget(), true,
                                             first->GetToken()),
              0u);
    ASSERT_EQ(Core::SyncManagerInternal::Wait(*queue, 0x1, gate->GetSemAddress(), gate->GetTarget(),
                                              Gpu::CQ_SEM_OP_GE),
              0u);
    ASSERT_EQ(Core::SyncManagerInternal::Set(*queue, 0x1, after->GetSemAddress(), true, after->GetTarget(), true,
                                             after->GetToken()),
              0u);
    Dispatch();
    ASSERT_EQ(first->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(*first->GetSemaphore(), first->GetTarget());
    KmdModelPump();
    EXPECT_FALSE(after->IsSet()) << "held behind the wait";

    __atomic_store_n(gate->GetSemaphore(), gate->GetTarget(), __ATOMIC_RELEASE);
    ASSERT_EQ(after->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(*after->GetSemaphore(), after->GetTarget());
}

// The ring and the work queue hand a word back and forth, each step waiting
// for the other's last one: a pump returns only once the whole exchange has
// run, however many runs of the queue it takes, so what a test reads after
// it is what the queue does without further input.
TEST_F(QueueSyncTest, PumpRunsWorkThatNeedsManyRunsOfTheQueue)
{
    Base::Msync* ring = NewMsync();
    Base::Msync* work = NewMsync();
    ASSERT_TRUE(ring && work);
    constexpr uint64_t kSteps = 24;
    for (uint64_t step = 1; step <= kSteps; ++step) {
        ASSERT_EQ(Core::SyncManagerInternal::Set(*queue, 0x4, ring->GetSemAddress(), true, step, false, 0), 0u);
        ASSERT_EQ(Core::SyncManagerInternal::Wait(*queue, 0x1, work->GetSemAddress(), step, Gpu::CQ_SEM_OP_GE), 0u);
        wq_work_entry* entry = nullptr;
        ASSERT_EQ(queue->GetEntry(entry), 0u);
        ASSERT_TRUE(Base::WqCtx::SetWqWaitSemaphore(entry, 0, *ring, step));
        ASSERT_TRUE(Base::WqCtx::SetWqSetSemaphore(entry, 1, *work, step));
    }
    Dispatch();
    KmdModelPump();
    EXPECT_EQ(__atomic_load_n(work->GetSemaphore(), __ATOMIC_ACQUIRE), kSteps);
    uint32_t id = 0;
    uint64_t page = 0;
    queue->GetSWCtx(id, page);
    uint32_t read = 0;
    uint32_t write = 0;
    ASSERT_EQ(KmdModelQueueIndices(id, &read, &write), 1);
    EXPECT_EQ(read, write) << "the ring ran to its end";
}

// A conditional write over three channels lands once all three arrived.
TEST_F(QueueSyncTest, GroupWriteLandsWhenAllMembersArrive)
{
    Base::Msync* group = NewMsync();
    Base::Msync* done = NewMsync();
    ASSERT_TRUE(group && done);
    ASSERT_EQ(Core::SyncManagerInternal::Set(*queue, 0x13, group->GetSemAddress(), true, group->GetTarget(), false,
                                             0),
              0u);
    ASSERT_EQ(Core::SyncManagerInternal::Wait(*queue, 0x2, group->GetSemAddress(), group->GetTarget(),
                                              Gpu::CQ_SEM_OP_GE),
              0u);
    ASSERT_EQ(Core::SyncManagerInternal::Set(*queue, 0x2, done->GetSemAddress(), true, done->GetTarget(), true,
                                             done->GetToken()),
              0u);
    Dispatch();
    ASSERT_EQ(done->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(*group->GetSemaphore(), group->GetTarget());
}

TEST_F(QueueSyncTest, WorkQueueSignalsAndIdleWaits)
{
    Base::Msync* signal = NewMsync();
    Base::Msync* idle = NewMsync();
    ASSERT_TRUE(signal && idle);
    ASSERT_EQ(Core::SyncManager::WqSignalMsync(*queue, *signal, signal->GetTarget(), true), 0u);
    EXPECT_EQ(Core::SyncManager::WaitWqIdle(*queue, *idle), 0u);
    EXPECT_TRUE(signal->IsSet());
    EXPECT_TRUE(idle->IsSet());
}

// A work queue that never drains: the time-out reaches the caller, so it
// does not free memory the work queue may still use.
TEST_F(QueueSyncTest, IdleWaitTimeOutIsReported)
{
    Base::Msync* never = NewMsync();
    Base::Msync* other = NewMsync();
    Base::Msync* idle = NewMsync();
    ASSERT_TRUE(never && other && idle);
    ASSERT_EQ(Core::SyncManager::WqWaitMsync(*queue, *never, never->GetTarget(), true, *other), 0u);
    EXPECT_EQ(Core::WqSync::WaitWqIdle(*queue, *idle, 20000000ULL), EC_TIMEOUT);
    EXPECT_FALSE(other->IsSet());
    // Let the work queue finish before the queue goes.
    __atomic_store_n(never->GetSemaphore(), never->GetTarget(), __ATOMIC_RELEASE);
    ASSERT_EQ(idle->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_TRUE(other->IsSet());
}

TEST_F(QueueSyncTest, JitAllocationTakesBackupSlotsOfItsOwnRequirement)
{
    uint64_t slots[Core::JitBackupSlots::kSlots] = {};
    Core::JitBackupSlots backup;
    backup.Init(slots);
    backup.SetIndex(2047);
    Core::JitMem before1{0, 256, UINT32_MAX};
    Core::JitMem after{0, 128, UINT32_MAX};
    Core::JitMem before2{0, 64, UINT32_MAX};
    FakeJitList list{{{&before1, Core::JIT_MEM_ALLOC_BEFORE}, {&after, Core::JIT_MEM_FREE_AFTER},
                      {&before2, Core::JIT_MEM_ALLOC_BEFORE}, {nullptr, 0}},
                     3};
    Base::Msync* msync = NewMsync();
    ASSERT_NE(msync, nullptr);
    Core::WqWorkList work;
    ASSERT_EQ(Core::WqSync::SetWqAllocJitMemory(list, *queue, *msync, work, backup), 0u);
    EXPECT_EQ(work.count, 1u);
    EXPECT_EQ(before1.backupIndex, 2047u);
    EXPECT_EQ(before2.backupIndex, 0u);
    EXPECT_EQ(after.backupIndex, UINT32_MAX) << "released after the list, not allocated";
    EXPECT_EQ(backup.Index(), 1u);

    // The release gives the slots back; a record with an invalid index is
    // reported and left out.
    Core::JitMem invalid{0, 32, 2048};
    FakeJitList done{{{&before1, Core::JIT_MEM_ALLOC_BEFORE}, {&invalid, Core::JIT_MEM_ALLOC_BEFORE},
                      {&before2, Core::JIT_MEM_ALLOC_BEFORE}, {nullptr, 0}},
                     3};
    Base::Msync* first = NewMsync();
    Base::Msync* second = NewMsync();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(Core::WqSync::SetWqFreeJitMemory<Core::JIT_MEM_ALLOC_BEFORE>(done, *queue, *first, *second, work,
                                                                            backup),
              0u);
    EXPECT_FALSE(backup.InUse(2047));
    EXPECT_FALSE(backup.InUse(0));
}

}  // namespace

namespace {

TEST_F(QueueSyncTest, WaitIdleDrainsBothRings)
{
    Base::Msync* cq = NewMsync();
    Base::Msync* wq = NewMsync();
    ASSERT_TRUE(cq && wq);
    EXPECT_EQ(Core::SyncManager::WaitIdle(context, *queue, *cq, *wq), 0u);
    EXPECT_TRUE(cq->IsSet());
    EXPECT_TRUE(wq->IsSet());
}

// The switch is queued as a wait-for-idle and a notifying set flagged as
// the switch; a kernel that refuses the token's protection is reported.
TEST_F(QueueSyncTest, ProtectedModeSwitchReportsARefusedSwitch)
{
    Base::Msync* msync = NewMsync();
    ASSERT_NE(msync, nullptr);
    uint64_t ring = 0;
    uint32_t writeIndex = 0;
    queue->GetCqCmdQEntries(ring, writeIndex);
    ASSERT_EQ(Core::SyncManager::SwitchGpuProtectedMode(context, *queue, *msync, Base::PROTECT_FLAG_ENABLE), 0u);
    const auto* entries = reinterpret_cast<const Gpu::CqCmdQEntry*>(ring);
    EXPECT_EQ(DescLayout::GetBits(&entries[writeIndex], 33, 10), 2u);
    EXPECT_EQ(DescLayout::GetBits(&entries[writeIndex], 48, 16), 0x3Bu);
    const Gpu::CqCmdQEntry& set = entries[writeIndex + 1];
    EXPECT_EQ(DescLayout::GetBits(&set, 33, 10), 3u);
    EXPECT_EQ(DescLayout::GetBits(&set, 44, 4), 0u);
    EXPECT_EQ(DescLayout::GetBits(&set, 48, 3), 1u);
    EXPECT_EQ(DescLayout::GetBits(&set, 112, 2), 3u) << "notify and the switch flag";
    EXPECT_EQ(DescLayout::GetBits(&set, 114, 14), msync->GetToken() & 0x3FFFu);

    KmdModelFailCommand(Kmd::CMD_TOKEN_PROTECT, 1, EIO);
    EXPECT_EQ(Core::SyncManager::SwitchGpuProtectedMode(context, *queue, *msync, Base::PROTECT_FLAG_DISABLE),
              EC_FAILURE);
}

}  // namespace

namespace {

// An entry the front end does not know faults its queue, not the process;
// the reservation then reports device loss.
TEST_F(QueueSyncTest, MalformedEntryFaultsTheQueue)
{
    Gpu::CqCmdQEntry* entry = nullptr;
    ASSERT_EQ(Core::CqEntry::Reserve(*queue, &entry, 1), 0u);
    Core::CqEntry::FillWfi(entry, 0x1F);
    DescLayout::PutBits(entry, 33, 10, 9);   // no such command
    Dispatch();
    KmdModelPump();
    EXPECT_TRUE(queue->IsFault());
    Gpu::CqCmdQEntry* next = nullptr;
    EXPECT_EQ(Core::CqEntry::Reserve(*queue, &next, 1), EC_DEVICE_LOST);
}

}  // namespace

namespace {

// The allocation handshake on the emulated device: the work queue allocates
// each requirement-1 memory, delivers its address through the record and
// the backup slot, and the release handshake frees it by the slot.
TEST_F(QueueSyncTest, JitHandshakesAllocateAndFreeThroughTheWorkQueue)
{
    Base::BaseMemoryAttribute attr = {2, 0x33, 5, 5, 0};
    Base::BaseMemoryAddress memory = {0, 0};
    ASSERT_EQ(context.AllocMemory(attr, memory), 0u);
    auto* base = reinterpret_cast<uint8_t*>(memory.cpuAddress);
    auto* slots = reinterpret_cast<uint64_t*>(base);   // 16 KiB of backup slots
    auto* record = reinterpret_cast<Core::JitMem*>(base + 0x4000);
    *record = Core::JitMem{0, 3 * 4096, UINT32_MAX};
    Core::JitBackupSlots backup;
    backup.Init(slots);
    backup.SetIndex(2047);
    FakeJitList list{{{record, Core::JIT_MEM_ALLOC_BEFORE}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}}, 1};

    Base::Msync* allocated = NewMsync();
    ASSERT_NE(allocated, nullptr);
    ASSERT_EQ(Core::SyncManager::JitMemAllocSync(context, list, *queue, *allocated, backup), 0u);
    Dispatch();
    ASSERT_EQ(allocated->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(record->backupIndex, 2047u);
    ASSERT_NE(record->address, 0u);
    EXPECT_EQ(slots[2047], record->address);
    size_t live = KmdModelAllocationCount();

    Base::Msync* first = NewMsync();
    Base::Msync* second = NewMsync();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(Core::SyncManager::JitMemFreeSync(list, *queue, *first, *second, backup), 0u);
    Dispatch();
    ASSERT_EQ(second->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(slots[2047], 0u);
    EXPECT_EQ(KmdModelAllocationCount(), live - 1);
    EXPECT_FALSE(backup.InUse(2047));
    context.FreeMemory(memory.gpuAddress, 5);
}

}  // namespace

namespace {

// The queue signals a fresh msync after the channels of the mask and its
// callback frees both: the caller's msync and the fresh one.
TEST_F(QueueSyncTest, WaitAndFreeMsyncFreesBothOnceSignalled)
{
    for (uint32_t mask : {0x0U, 0x4U, 0x3U}) {
        SCOPED_TRACE(mask);
        Base::Msync* msync = context.AllocMsync(0, 0);
        ASSERT_NE(msync, nullptr);
        uint32_t token = msync->GetToken();
        ASSERT_EQ(Core::SyncManager::WaitAndFreeMsync(*queue, context, msync, mask), 0u);
        Dispatch();
        bool freed = false;
        for (int i = 0; i < 5000 && !freed; ++i) {
            freed = context.IsPoolObjectFree(token);
            if (!freed) {
                usleep(1000);
            }
        }
        EXPECT_TRUE(freed);
    }
}

// A notification taken back with the entry that carried it will never
// come: an msync whose callbacks only free msyncs or hold one until then
// has them run at once, through the front's callbacks as through the
// inner ones, so that neither it nor what its record frees stays held.
TEST_F(QueueSyncTest, ATakenBackNotificationRunsTheFrontsFreeingAndHoldingCallbacks)
{
    const size_t baseline = FreePoolTokens(context);
    {
        SCOPED_TRACE("the front's FreeMsyncCallback");
        Base::Msync* notified = context.AllocMsync(0, 0);
        Base::Msync* freed = context.AllocMsync(0, 0);
        ASSERT_TRUE(notified && freed);
        auto* record = Core::HostMemAllocator().NewObject<Core::FreeMsyncCallbackInfo>();
        ASSERT_NE(record, nullptr);
        record->context = &context;
        record->first = freed;
        record->second = notified;
        ASSERT_TRUE(notified->RegisterCallback(&Core::SyncManager::FreeMsyncCallback, record, false, 0));
        const uint32_t token = notified->GetToken();
        Core::SyncManager::ReleaseTakenBack(context, &token, 1);
        EXPECT_EQ(FreePoolTokens(context), baseline) << "the record's callback did not run";
    }
    {
        SCOPED_TRACE("HoldUntilNotified");
        Base::Msync* held = context.AllocMsync(0, 0);
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(held->RegisterCallback(&Core::SyncManager::HoldUntilNotified, nullptr, false, 0));
        context.FreeMsync(held);
        EXPECT_EQ(FreePoolTokens(context) + 1, baseline) << "the hold keeps it";
        const uint32_t token = held->GetToken();
        Core::SyncManager::ReleaseTakenBack(context, &token, 1);
        EXPECT_EQ(FreePoolTokens(context), baseline) << "the hold did not let it go";
    }
}

// A hand-over refused without a loss after the fresh msync's callback
// already ran (as a concurrent loss flow runs it, here by the GPU's report
// of its token) frees nothing that callback freed: the record, the fresh
// msync and the caller's go back once, and the answer (13) tells the caller
// that its msync went with the fresh one.  The ring is left room for the
// group's own sets only once the callback has run, and is full again for
// the assemble channel's wait, whose dispatch then fails.
TEST_F(QueueSyncTest, AHandOverRefusedAfterItsCallbackRanFreesEachMsyncOnce)
{
    auto within = [](auto pred) {
        for (int i = 0; i < 5000; ++i) {
            if (pred()) {
                return true;
            }
            usleep(1000);
        }
        return pred();
    };
    uint32_t id = 0;
    uint64_t page = 0;
    queue->GetSWCtx(id, page);
    Base::Msync* stall = NewMsync();
    ASSERT_NE(stall, nullptr);
    Base::Msync* given = context.AllocMsync(0, 0);
    ASSERT_NE(given, nullptr);
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    const uint32_t groupMask = 0x3;   // two sets, then the assemble channel's wait
    {
        const uint32_t fill = queue->FreeCmdEntries();
        std::vector<Gpu::CqCmdQEntry*> entries(fill);
        ASSERT_EQ(queue->GetEntry(entries.data(), fill), Base::TRIQ_SUCCESS);
        Core::CqEntry::SetFields nothing;   // notifies no one, writes nothing
        nothing.address = stall->GetSemAddress();
        for (uint32_t i = 0; i < fill; ++i) {
            if (i == 2) {
                Core::CqEntry::FillWait(entries[i], false, 0, stall->GetSemAddress(), stall->GetTarget(),
                                        Gpu::CQ_SEM_OP_GE);
            } else {
                Core::CqEntry::FillSet(entries[i], nothing);
            }
        }
        ASSERT_EQ(queue->FreeCmdEntries(), 0u);
    }
    std::vector<unsigned> usedBefore;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (!context.IsPoolObjectFree(token)) {
            usedBefore.push_back(token);
        }
    }
    const uint64_t scope = KmdModelLogScopeOpen(-1);
    std::atomic<uint32_t> handedOver{99};
    std::thread caller([&] { handedOver = Core::SyncManager::WaitAndFreeMsync(*queue, context, given, groupMask); });
    // The group's sets found the ring full and dispatched it.
    EXPECT_TRUE(within([&] { return KmdModelLogScopeCount(scope, Kmd::CMD_QUEUE_DISPATCH) >= 1; }));
    KmdModelLogScopeClose(scope);
    unsigned fresh = 0;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (!context.IsPoolObjectFree(token) &&
            std::find(usedBefore.begin(), usedBefore.end(), token) == usedBefore.end()) {
            EXPECT_EQ(fresh, 0u) << "one fresh msync";
            fresh = token;
        }
    }
    ASSERT_NE(fresh, 0u);
    Base::Msync* freshMsync = context.GetPoolObject(fresh);
    ASSERT_NE(freshMsync, nullptr);
    const uint32_t givenToken = given->GetToken();
    ASSERT_EQ(KmdModelSignal(freshMsync->GetSemAddress(), freshMsync->GetTarget(), fresh), 1);
    EXPECT_TRUE(within([&] { return context.IsPoolObjectFree(fresh) && context.IsPoolObjectFree(givenToken); }))
        << "the callback freed both";
    // The next dispatch fails without a loss; the ring then frees the
    // group's room and stops at the wait.
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    KmdModelPump();
    caller.join();
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 0, 0);
    EXPECT_EQ(handedOver.load(), EC_DEVICE_LOST);
    EXPECT_TRUE(context.IsPoolObjectFree(fresh)) << "freed once, not taken out of the pool twice";
    EXPECT_TRUE(context.IsPoolObjectFree(givenToken));
    EXPECT_FALSE(queue->IsLost());
    // Let the ring drain.
    ASSERT_TRUE(stall->Set());
    Dispatch();
}

}  // namespace

namespace {

uint32_t QueueId(Base::TriQueue& queue)
{
    uint32_t id = 0;
    uint64_t page = 0;
    queue.GetSWCtx(id, page);
    return id;
}

// A held executor leaves what the driver dispatched published and unrun:
// the dump shows both rings' pending entries byte for byte as the driver
// wrote them, and releasing the executor runs them.
TEST_F(QueueSyncTest, PausedQueueKeepsBothRingsPublishedUntilReleased)
{
    Base::Msync* cq = NewMsync();
    Base::Msync* wq = NewMsync();
    ASSERT_TRUE(cq && wq);
    const uint32_t id = QueueId(*queue);
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    EXPECT_EQ(KmdModelPauseQueue(id + 1000, 1), 0);

    uint64_t ring = 0;
    uint32_t writeIndex = 0;
    queue->GetCqCmdQEntries(ring, writeIndex);
    ASSERT_EQ(Core::SyncManagerInternal::Set(*queue, 0x13, cq->GetSemAddress(), true, cq->GetTarget(), false, 0),
              0u);
    ASSERT_EQ(Core::WqSync::WqSignalMsync(*queue, *wq, wq->GetTarget(), true), 0u);
    Dispatch();
    KmdModelPump();
    EXPECT_FALSE(cq->IsSet());
    EXPECT_FALSE(wq->IsSet());

    Gpu::CqCmdQEntry commands[4] = {};
    uint32_t bytes = 0;
    ASSERT_EQ(KmdModelDumpRing(id, KMD_RING_COMMAND, commands, 4, &bytes), 3u);
    ASSERT_EQ(bytes, sizeof(Gpu::CqCmdQEntry));
    const auto* written = reinterpret_cast<const Gpu::CqCmdQEntry*>(ring) + writeIndex;
    EXPECT_EQ(memcmp(commands, written, 3 * sizeof(Gpu::CqCmdQEntry)), 0);
    EXPECT_EQ(DescLayout::GetBits(&commands[0], 45, 3), 4u) << "the highest channel first";
    EXPECT_EQ(KmdModelDumpRing(id, KMD_RING_COMMAND, nullptr, 0, nullptr), 3u) << "a count alone";

    std::vector<uint8_t> work(4096);
    ASSERT_EQ(KmdModelDumpRing(id, KMD_RING_WORK, work.data(), 1, &bytes), 1u);
    ASSERT_GE(bytes, Kmd::WQ_SLOT_BASE + Kmd::WQ_SLOT_COUNT * Kmd::WQ_SLOT_STRIDE);
    uint32_t op = 0;
    memcpy(&op, work.data() + Kmd::WQ_SLOT_BASE, sizeof(op));
    EXPECT_EQ(op, static_cast<uint32_t>(Kmd::WQ_OP_SET_SEM_NOTIFY));
    EXPECT_EQ(KmdModelDumpRing(id, 7, work.data(), 1, &bytes), 0u);

    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    ASSERT_EQ(wq->Wait(kWaitNs), Base::MSYNC_WAIT_SUCCESS);
    KmdModelPump();
    EXPECT_TRUE(cq->IsSet());
    EXPECT_EQ(KmdModelDumpRing(id, KMD_RING_COMMAND, commands, 4, nullptr), 0u);
    EXPECT_EQ(KmdModelDumpRing(id, KMD_RING_WORK, work.data(), 1, nullptr), 0u);
}

}  // namespace
