// Binary and timeline semaphores on the emulated device: device and
// work-queue signals and waits, the binary reset protocol, host signals and
// waits, and sync files.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync_test_fixture.h"
#include "umd/desc/desc_field.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/sync_test_values.h"

namespace {

using Core::Semaphore;
using Core::SemaphoreInitInfo;
using Core::SemaphoreWaitInfo;

// The fields of a command-queue entry the protocols fill.
struct Entry {
    uint32_t op;          // 1 wait, 3 set
    uint32_t subFlag;
    uint32_t sub;
    uint32_t mode;        // sets: 0 notify only, 1 write
    uint64_t address;
    uint64_t value;
    uint32_t notify;
};

Entry Decode(const Gpu::CqCmdQEntry& e)
{
    return {static_cast<uint32_t>(DescLayout::GetBits(&e, 33, 10)),
            static_cast<uint32_t>(DescLayout::GetBits(&e, 44, 1)),
            static_cast<uint32_t>(DescLayout::GetBits(&e, 45, 3)),
            static_cast<uint32_t>(DescLayout::GetBits(&e, 48, 3)),
            DescLayout::GetBits(&e, 64, 48),
            DescLayout::GetBits(&e, 128, 64),
            static_cast<uint32_t>(DescLayout::GetBits(&e, 112, 1))};
}

class SemaphoreTest : public SyncObjectTest {
protected:
    void SetUp() override
    {
        SyncObjectTest::SetUp();
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);   // assemble channel 0x8, sub-channel 3
    }
    Semaphore* Make(Core::SemaphoreType type, uint64_t initial = 0, uint32_t exportTypes = 0)
    {
        objects.emplace_back(std::make_unique<Semaphore>(&context, &host));
        EXPECT_EQ(objects.back()->Init(SemaphoreInitInfo{type, initial, exportTypes}), 0u);
        return objects.back().get();
    }
    uint64_t Value(Semaphore* s)
    {
        uint64_t v = 0;
        EXPECT_EQ(s->GetPayloadValue(&v), 0u);
        return v;
    }
    // The entries written since index `from`.
    std::vector<Entry> EntriesSince(uint32_t from)
    {
        uint64_t ring = 0;
        uint32_t to = 0;
        queue->GetCqCmdQEntries(ring, to);
        std::vector<Entry> out;
        for (uint32_t i = from; i != to; i = (i + 1) % 4096) {
            out.push_back(Decode(reinterpret_cast<const Gpu::CqCmdQEntry*>(ring)[i]));
        }
        return out;
    }
    void TearDown() override
    {
        KmdModelPauseQueue(queueId, 0);
        objects.clear();
        SyncObjectTest::TearDown();
    }
    Core::HostMemAllocator host;
    std::vector<std::unique_ptr<Semaphore>> objects;
};

TEST_F(SemaphoreTest, TimelineCounterAndHostSignals)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 5);
    EXPECT_EQ(Value(timeline), 5u);
    const uint32_t index = WriteIndex();
    EXPECT_EQ(timeline->HostSignal(5), 0u);
    EXPECT_EQ(timeline->DeviceSignal(*queue, 5), 0u);
    EXPECT_EQ(timeline->DeviceSignal(*queue, 3), 0u);
    EXPECT_EQ(WriteIndex(), index) << "values already reached queue nothing";
    EXPECT_EQ(Value(timeline), 5u);
    EXPECT_EQ(timeline->HostSignal(9), 0u);
    EXPECT_EQ(timeline->HostSignal(7), 0u);
    EXPECT_EQ(Value(timeline), 9u) << "never backwards";

    Semaphore* binary = Make(Core::SEMAPHORE_TYPE_BINARY);
    EXPECT_EQ(binary->HostSignal(100), 0u);
    EXPECT_EQ(Value(binary), 0u);
    EXPECT_FALSE(binary->IsSignaled(nullptr));
    binary->HostSignalInternal();
    EXPECT_TRUE(binary->IsSignaled(nullptr));
    EXPECT_EQ(binary->RegisterCallback([](void*) {}, nullptr, false), EC_OUT_OF_HOST_MEMORY)
        << "nothing left to call back for";
}

// A device wait on a timeline value is decided by the counter, not by the
// payload msync's own target value.
TEST_F(SemaphoreTest, TimelineDeviceWaitComparesTheCounterWithTheValue)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    const uint64_t target = timeline->GetMsync()->GetTarget();
    ASSERT_EQ(timeline->HostSignal(target), 0u);   // the msync now counts as set
    uint32_t index = WriteIndex();
    ASSERT_EQ(timeline->DeviceWait(*queue, kCompute, target + 10), 0u);
    std::vector<Entry> entries = EntriesSince(index);
    ASSERT_EQ(entries.size(), 1u) << "the counter has not reached the value";
    EXPECT_EQ(entries[0].op, 1u);
    EXPECT_EQ(entries[0].sub, 2u);
    EXPECT_EQ(entries[0].value, target + 10);
    EXPECT_EQ(entries[0].address, timeline->GetMsync()->GetSemAddress());

    index = WriteIndex();
    ASSERT_EQ(timeline->DeviceWait(*queue, kCompute, target), 0u);
    EXPECT_TRUE(EntriesSince(index).empty()) << "a reached value is not waited for";
}

// A timeline's callbacks wait for its next signal, whatever its counter
// says about the payload msync's own target, and that signal runs them.
TEST_F(SemaphoreTest, TimelineCallbacksRunAtTheNextDeviceSignal)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    const uint64_t target = timeline->GetMsync()->GetTarget();
    ASSERT_EQ(timeline->HostSignal(target), 0u);   // the payload msync counts as set
    static std::atomic<int> ran{0};
    ran = 0;
    ASSERT_EQ(timeline->RegisterCallback([](void*) { ++ran; }, nullptr, false), 0u);
    EXPECT_EQ(ran.load(), 0);
    ASSERT_EQ(timeline->DeviceSignal(*queue, target + 1), 0u);
    Dispatch();
    EXPECT_TRUE(Eventually([] { return ran.load() == 1; }));
}

// The binary reset protocol, entry by entry: with no waiting stage the
// assemble channel clears the word; with one, a checkpoint hands the wait on
// and a reset msync follows the waiting channel.
TEST_F(SemaphoreTest, BinaryWaitAndResetProtocolEntries)
{
    Semaphore* binary = Make(Core::SEMAPHORE_TYPE_BINARY);
    const uint64_t payload = binary->GetMsync()->GetSemAddress();
    const uint64_t target = binary->GetMsync()->GetTarget();
    uint32_t index = WriteIndex();
    ASSERT_EQ(binary->DeviceWait(*queue, kCompute), 0u);
    EXPECT_TRUE(EntriesSince(index).empty()) << "no pending signal: nothing to wait for";

    ASSERT_EQ(binary->DeviceSignal(*queue, 0), 0u);
    ASSERT_EQ(binary->DeviceWait(*queue, kBottom), 0u);
    std::vector<Entry> e = EntriesSince(index);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].op == 3 && e[0].sub == 3 && e[0].mode == 1 && e[0].address == payload && e[0].value == target);
    EXPECT_TRUE(e[1].op == 1 && e[1].sub == 3 && e[1].address == payload && e[1].value == target);
    EXPECT_TRUE(e[2].op == 3 && e[2].sub == 3 && e[2].mode == 1 && e[2].address == payload && e[2].value == 0)
        << "the assemble channel clears the word";

    index = WriteIndex();
    ASSERT_EQ(binary->DeviceSignal(*queue, 0), 0u);
    ASSERT_EQ(binary->DeviceWait(*queue, kCompute), 0u);
    e = EntriesSince(index);
    ASSERT_EQ(e.size(), 8u);
    const uint64_t checkpoint = e[2].address;
    const uint64_t reset = e[4].address;
    struct Want {
        uint32_t op, sub, mode;
        uint64_t address;
        bool zeroValue;
        uint32_t notify;
    } want[] = {
        {3, 3, 1, payload, false, 0},      // the signal
        {1, 3, 0, payload, false, 0},      // the assemble channel waits for it
        {3, 3, 1, checkpoint, false, 0},   // ... then passes the checkpoint
        {1, 2, 0, checkpoint, false, 0},   // compute waits for the checkpoint
        {3, 2, 1, reset, false, 0},        // compute has passed its wait
        {1, 3, 0, reset, false, 0},        // the assemble channel waits for that
        {3, 3, 0, reset, true, 1},         // and reports the reset msync
        {3, 3, 1, payload, true, 0},       // the word returns to 0
    };
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].op, want[i].op);
        EXPECT_EQ(e[i].sub, want[i].sub);
        if (want[i].op == 3) {
            EXPECT_EQ(e[i].mode, want[i].mode);
            EXPECT_EQ(e[i].notify, want[i].notify);
        }
        EXPECT_EQ(e[i].address, want[i].address);
        if (want[i].zeroValue) {
            EXPECT_EQ(e[i].value, 0u);
        }
    }
    EXPECT_NE(checkpoint, reset);
    Dispatch();
    KmdModelPump();
    EXPECT_TRUE(Eventually([&] { return Value(binary) == 0; }));
}

// A binary wait whose reset the queue refuses only after the reset msync
// was forced (as a loss flow forces every msync in use, here by the GPU's
// report of its token) gives back nothing the forced callback gave back:
// the reset record goes back to the waiting thread's host slab once.  The
// ring is left room for the wait's own three entries, so that the reset's
// first one waits for room, with the callback registered, until the fault.
TEST_F(SemaphoreTest, AResetRefusedAfterItsMsyncWasForcedFreesItsRecordOnce)
{
    Semaphore* binary = Make(Core::SEMAPHORE_TYPE_BINARY);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    ASSERT_EQ(binary->DeviceSignal(*queue, 0), 0u);
    {
        const uint32_t fill = queue->FreeCmdEntries() - 3;
        std::vector<Gpu::CqCmdQEntry*> entries(fill);
        ASSERT_EQ(queue->GetEntry(entries.data(), fill), Base::TRIQ_SUCCESS);
        Core::CqEntry::SetFields nothing;   // notifies no one, writes nothing
        nothing.address = binary->GetMsync()->GetSemAddress();
        for (Gpu::CqCmdQEntry* entry : entries) {
            Core::CqEntry::FillSet(entry, nothing);
        }
        ASSERT_EQ(queue->FreeCmdEntries(), 3u);
    }
    const size_t baseline = FreeTokens();
    std::vector<unsigned> usedBefore;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (!context.IsPoolObjectFree(token)) {
            usedBefore.push_back(token);
        }
    }
    const uint64_t scope = KmdModelLogScopeOpen(-1);
    std::atomic<uint32_t> waited{99};
    std::atomic<int64_t> slabBlocksBefore{-1};
    std::atomic<int64_t> slabBlocksAfter{-1};
    std::thread waiter([&] {
        using Slab = Mmngr::SlabAllocator<Mmngr::HostMemRegionContext>;
        const uint32_t cls = Mmngr::HostSlabClass(sizeof(Core::TempResetCallBackInfo));
        // The thread's slab of the record's class, made before the wait.
        Core::HostMemAllocator records;
        records.DeleteObject(records.NewObject<Core::TempResetCallBackInfo>());
        Slab* slab = Mmngr::t_hostCaches.slab[cls];
        if (slab == nullptr) {
            return;
        }
        slabBlocksBefore = static_cast<int64_t>(slab->GetImpl()->GetUsedBlocks());
        waited = binary->DeviceWait(*queue, kCompute);
        // What other threads freed into the slab goes back now, as the
        // slab's next drain would take it.
        (void)slab->GetImpl()->HandleDeferedElement();
        slabBlocksAfter = static_cast<int64_t>(slab->GetImpl()->GetUsedBlocks());
    });
    // The reset's first entry found the ring full and dispatched it.
    EXPECT_TRUE(Eventually([&] { return KmdModelLogScopeCount(scope, Kmd::CMD_QUEUE_DISPATCH) >= 1; }));
    KmdModelLogScopeClose(scope);
    // Its checkpoint and reset msyncs, reported as done: the reset's
    // callback runs on the completion thread and frees both with the record.
    int forced = 0;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (context.IsPoolObjectFree(token) ||
            std::find(usedBefore.begin(), usedBefore.end(), token) != usedBefore.end()) {
            continue;
        }
        Base::Msync* msync = context.GetPoolObject(token);
        ASSERT_NE(msync, nullptr);
        ASSERT_EQ(KmdModelSignal(msync->GetSemAddress(), msync->GetTarget(), token), 1);
        ++forced;
    }
    EXPECT_EQ(forced, 2);
    EXPECT_TRUE(TokensBack(baseline));
    // Only now is the entry refused.
    ASSERT_EQ(KmdModelSetQueueFault(queueId, 1), 1);
    waiter.join();
    EXPECT_EQ(waited.load(), EC_DEVICE_LOST);
    ASSERT_GE(slabBlocksBefore.load(), 0);
    EXPECT_EQ(slabBlocksAfter.load(), slabBlocksBefore.load()) << "the record went back once";
    ASSERT_TRUE(Eventually([&] {
        return context.LossEpoch() != queue->GetRecoveredEpoch() && context.LossEpochDone() == context.LossEpoch();
    }));
    EXPECT_EQ(Core::SyncManager::RecoverError(*queue, context), EC_DEVICE_LOST);
    EXPECT_FALSE(queue->IsLost());
}

// A timeline signal on a group of channels whose later entry the queue
// refuses without a loss, after its msync's callback already ran (as a
// concurrent loss flow runs it, here by the GPU's report of its token),
// frees nothing that callback freed: the signal record goes back to the
// signalling thread's host slab once.  The ring is left room for the
// group's own sets only once the callback has run, and is full again for
// the notification, whose dispatch then fails.
TEST_F(SemaphoreTest, ATimelineSignalRefusedAfterItsCallbackRanFreesItsRecordOnce)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE);
    const uint32_t groupMask = Core::SyncManager::VulkanStageMaskToSyncChannelMask(0x10000, false);   // all commands
    const uint32_t members = static_cast<uint32_t>(__builtin_popcount(groupMask));
    ASSERT_GE(members, 2u);
    Base::Msync* stall = context.AllocMsync(2, 0);
    ASSERT_NE(stall, nullptr);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    {
        // As many sets as the group takes, then a wait that holds the ring.
        const uint32_t fill = queue->FreeCmdEntries();
        std::vector<Gpu::CqCmdQEntry*> entries(fill);
        ASSERT_EQ(queue->GetEntry(entries.data(), fill), Base::TRIQ_SUCCESS);
        Core::CqEntry::SetFields nothing;   // notifies no one, writes nothing
        nothing.address = stall->GetSemAddress();
        for (uint32_t i = 0; i < fill; ++i) {
            if (i == members) {
                Core::CqEntry::FillWait(entries[i], false, 0, stall->GetSemAddress(), stall->GetTarget(),
                                        Gpu::CQ_SEM_OP_GE);
            } else {
                Core::CqEntry::FillSet(entries[i], nothing);
            }
        }
        ASSERT_EQ(queue->FreeCmdEntries(), 0u);
    }
    const size_t baseline = FreeTokens();
    std::vector<unsigned> usedBefore;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (!context.IsPoolObjectFree(token)) {
            usedBefore.push_back(token);
        }
    }
    const uint64_t scope = KmdModelLogScopeOpen(-1);
    std::atomic<uint32_t> signalled{99};
    std::atomic<int64_t> slabBlocksBefore{-1};
    std::atomic<int64_t> slabBlocksAfter{-1};
    std::thread signaller([&] {
        using Slab = Mmngr::SlabAllocator<Mmngr::HostMemRegionContext>;
        const uint32_t cls = Mmngr::HostSlabClass(sizeof(Core::DeviceSignalCallbackInfo));
        Core::HostMemAllocator records;
        records.DeleteObject(records.NewObject<Core::DeviceSignalCallbackInfo>());
        Slab* slab = Mmngr::t_hostCaches.slab[cls];
        if (slab == nullptr) {
            return;
        }
        slabBlocksBefore = static_cast<int64_t>(slab->GetImpl()->GetUsedBlocks());
        signalled = timeline->DeviceSignal(0x10000, *queue);
        (void)slab->GetImpl()->HandleDeferedElement();
        slabBlocksAfter = static_cast<int64_t>(slab->GetImpl()->GetUsedBlocks());
    });
    // The group's sets found the ring full and dispatched it.
    EXPECT_TRUE(Eventually([&] { return KmdModelLogScopeCount(scope, Kmd::CMD_QUEUE_DISPATCH) >= 1; }));
    KmdModelLogScopeClose(scope);
    int forced = 0;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (context.IsPoolObjectFree(token) ||
            std::find(usedBefore.begin(), usedBefore.end(), token) != usedBefore.end()) {
            continue;
        }
        Base::Msync* msync = context.GetPoolObject(token);
        ASSERT_NE(msync, nullptr);
        ASSERT_EQ(KmdModelSignal(msync->GetSemAddress(), msync->GetTarget(), token), 1);
        ++forced;
    }
    EXPECT_EQ(forced, 1);
    EXPECT_TRUE(TokensBack(baseline));
    // The next dispatch fails without a loss; the ring then frees the
    // group's room and stops at the wait.
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    KmdModelPump();
    signaller.join();
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 0, 0);
    EXPECT_EQ(signalled.load(), EC_OUT_OF_HOST_MEMORY);
    ASSERT_GE(slabBlocksBefore.load(), 0);
    EXPECT_EQ(slabBlocksAfter.load(), slabBlocksBefore.load()) << "the record went back once";
    EXPECT_FALSE(queue->IsLost());
    // The ring goes on.
    ASSERT_EQ(KmdModelSignal(stall->GetSemAddress(), stall->GetTarget(), 0), 1);
    Dispatch();
    EXPECT_TRUE(Eventually([&] { return queue->FreeCmdEntries() + 1 >= Kmd::CQ_RING_ENTRIES; }));
    context.FreeMsync(stall);
}

// A timeline value signalled by the device wakes a host waiter sleeping in
// ppoll; a wait for an unreached value times out after its time-out.
TEST_F(SemaphoreTest, HostWaitsWakeOnDeviceSignalsAndTimeOut)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    Semaphore* list[] = {timeline};
    uint64_t values[] = {4};
    SemaphoreWaitInfo all = {false, 1, list, values};

    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    ASSERT_EQ(timeline->DeviceSignal(*queue, 4), 0u);
    Dispatch();
    ScriptedPoll::Reset();
    std::atomic<uint32_t> result{99};
    std::thread waiter([&] { result = Core::SemaphoreInternal::HostWait(kLongNs, all, ScriptedPoll::Ops()); });
    EXPECT_TRUE(Eventually([] { return ScriptedPoll::inPoll.load(); }));
    EXPECT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    waiter.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(ScriptedPoll::polls.load(), 1) << "one poll that slept until the signal";
    EXPECT_EQ(Value(timeline), 4u);

    values[0] = 5;
    constexpr uint64_t kTimeoutNs = 50000000ULL;
    for (bool any : {false, true}) {
        SCOPED_TRACE(any);
        SemaphoreWaitInfo info = {any, 1, list, values};
        const uint64_t start = Core::HostWait::SystemPollOps().now();
        EXPECT_EQ(Semaphore::HostWait(kTimeoutNs, info), EC_TIMEOUT);
        EXPECT_GE(Core::HostWait::SystemPollOps().now() - start, kTimeoutNs);
    }
    EXPECT_EQ(timeline->GetInternal().HostWaitFdCount(), 0u);
}

// A timeline signal refused by a queue whose loss flow has already walked
// the pool: no flow is left to force its msync, so the refusal gives the
// token back and a wait for that value answers the loss at once.
TEST_F(SemaphoreTest, TimelineSignalRefusedAfterTheLossFlowLeavesNothingBehind)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    const size_t baseline = FreeTokens();
    ASSERT_EQ(timeline->DeviceSignal(*queue, 1), 0u);
    Dispatch();
    ASSERT_EQ(KmdModelSetQueueFault(queueId, 1), 1);
    // The flow has begun (the epoch moved past the queue's last reset) and
    // finished its walk: both hold only once it has run.
    ASSERT_TRUE(Eventually([&] {
        return queue->IsLost() && context.LossEpoch() != queue->GetRecoveredEpoch() &&
               context.LossEpochDone() == context.LossEpoch();
    }));

    EXPECT_EQ(timeline->DeviceSignal(*queue, 2), EC_DEVICE_LOST);
    Semaphore* list[] = {timeline};
    uint64_t values[] = {2};
    for (bool any : {false, true}) {
        SCOPED_TRACE(any);
        SemaphoreWaitInfo info = {any, 1, list, values};
        // Bounded only so that a missed answer fails rather than hangs.
        EXPECT_EQ(Semaphore::HostWait(kLongNs, info), EC_DEVICE_LOST);
    }
    EXPECT_FALSE(queue->IsLost());
    EXPECT_TRUE(TokensBack(baseline));
    EXPECT_EQ(timeline->GetInternal().HostWaitFdCount(), 0u);
}

// A poll that fails ends the wait with a failure and says so, for all and
// for any, and leaves no wake-up descriptor behind.
TEST_F(SemaphoreTest, FailedPollEndsTheHostWait)
{
    Semaphore* never = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    Semaphore* list[] = {never};
    uint64_t values[] = {1};
    const struct {
        bool any;
        const char* head;
        const char* tail;
    } cases[] = {
        {false, "Wait timeline semaphore all ppoll fail(timeout:5000000000, semIdx:0, fd:", ", return:-1, errno:9)."},
        {true, "Wait timeline semaphore any ppoll fail(timeout:5000000000, return:-1, errno:9).", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.any);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Core::SemaphoreInternal::HostWait(kLongNs, SemaphoreWaitInfo{c.any, 1, list, values},
                                                    FailingPollOps()),
                  EC_FAILURE);
        const std::string log = testing::internal::GetCapturedStderr();
        const size_t head = log.find(c.head);
        ASSERT_NE(head, std::string::npos) << log;
        EXPECT_NE(log.find(c.tail, head), std::string::npos) << log;
        EXPECT_EQ(never->GetInternal().HostWaitFdCount(), 0u);
    }
}

TEST_F(SemaphoreTest, HostWaitDescriptorsAndWaitForAny)
{
    Semaphore* reached = Make(Core::SEMAPHORE_TYPE_TIMELINE, 8);
    Semaphore* never = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    Semaphore* twice[] = {reached, reached};
    uint64_t values[] = {8, 3};
    ScriptedPoll::Reset();
    EXPECT_EQ(Core::SemaphoreInternal::HostWait(kLongNs, SemaphoreWaitInfo{false, 2, twice, values},
                                                ScriptedPoll::Ops()),
              0u);
    EXPECT_EQ(ScriptedPoll::polls.load(), 0) << "reached values are not polled";
    EXPECT_EQ(reached->GetInternal().HostWaitFdCount(), 0u) << "both descriptors removed";

    Semaphore* mixed[] = {never, reached};
    uint64_t wanted[] = {1, 8};
    EXPECT_EQ(Core::SemaphoreInternal::HostWait(kLongNs, SemaphoreWaitInfo{true, 2, mixed, wanted},
                                                ScriptedPoll::Ops()),
              0u);
    // A host signal from another thread ends a wait for any.
    wanted[1] = 20;
    std::thread signaller([&] {
        while (!ScriptedPoll::inPoll.load()) {
            std::this_thread::yield();
        }
        never->HostSignal(1);
    });
    ScriptedPoll::Reset();
    EXPECT_EQ(Core::SemaphoreInternal::HostWait(kLongNs, SemaphoreWaitInfo{true, 2, mixed, wanted},
                                                ScriptedPoll::Ops()),
              0u);
    signaller.join();
    EXPECT_EQ(never->GetInternal().HostWaitFdCount(), 0u);
}

// A wait for all registers a wake-up descriptor only on the semaphores it
// finds short; one whose values are all reached registers nothing at all.
TEST_F(SemaphoreTest, AWaitForAllRegistersOnlyWhatItWaitsFor)
{
    Semaphore* reached = Make(Core::SEMAPHORE_TYPE_TIMELINE, 8);
    Semaphore* later = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    Semaphore* list[] = {reached, later};
    uint64_t values[] = {8, 2};
    ScriptedPoll::Reset();
    std::atomic<uint32_t> result{99};
    std::thread waiter([&] {
        result = Core::SemaphoreInternal::HostWait(kLongNs, SemaphoreWaitInfo{false, 2, list, values},
                                                   ScriptedPoll::Ops());
    });
    ASSERT_TRUE(Eventually([] { return ScriptedPoll::inPoll.load(); }));
    EXPECT_EQ(reached->GetInternal().HostWaitFdCount(), 0u);
    EXPECT_EQ(later->GetInternal().HostWaitFdCount(), 1u);
    ASSERT_EQ(later->HostSignal(2), 0u);
    waiter.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(later->GetInternal().HostWaitFdCount(), 0u);
}

// A work-queue signal raises the counter from the CPU when the work queue
// gets there, and never lowers it below what the host signalled meanwhile.
TEST_F(SemaphoreTest, WorkQueueTimelineSignalNeverLowersTheCounter)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    ASSERT_EQ(timeline->WqSignal(*queue, 5), 0u);
    Dispatch();
    ASSERT_EQ(timeline->HostSignal(10), 0u);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    Semaphore* probe = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    ASSERT_EQ(probe->WqSignal(*queue, 1), 0u);   // queued after the first: done means the first ran
    Dispatch();
    Semaphore* list[] = {probe};
    uint64_t values[] = {1};
    ASSERT_EQ(Semaphore::HostWait(kLongNs, SemaphoreWaitInfo{false, 1, list, values}), 0u);
    EXPECT_EQ(Value(timeline), 10u);

    ASSERT_EQ(timeline->WqSignal(*queue, 12), 0u);
    Dispatch();
    Semaphore* mine[] = {timeline};
    uint64_t twelve[] = {12};
    EXPECT_EQ(Semaphore::HostWait(kLongNs, SemaphoreWaitInfo{false, 1, mine, twelve}), 0u);
}

// The work queue's binary signal and its waits hand over between the two
// rings, and every msync they take goes back to the pool.
TEST_F(SemaphoreTest, WorkQueueSignalsAndWaitsReturnTheirMsyncs)
{
    Semaphore* binary = Make(Core::SEMAPHORE_TYPE_BINARY);
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 3);
    Semaphore* done = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    const size_t baseline = FreeTokens();
    ASSERT_EQ(binary->WqSignal(*queue, 0), 0u);
    EXPECT_TRUE(binary->GetInternal().IsSignalPending());
    ASSERT_EQ(binary->WqWait(*queue, 0), 0u);
    EXPECT_FALSE(binary->GetInternal().IsSignalPending());
    ASSERT_EQ(timeline->WqWait(*queue, 3), 0u);
    ASSERT_EQ(done->WqSignal(*queue, 1), 0u);
    Dispatch();
    Semaphore* list[] = {done};
    uint64_t one[] = {1};
    ASSERT_EQ(Semaphore::HostWait(kLongNs, SemaphoreWaitInfo{false, 1, list, one}), 0u);
    EXPECT_EQ(Value(binary), binary->GetMsync()->GetTarget());
    EXPECT_TRUE(TokensBack(baseline));
}

// Host signals racing each other never move the counter backwards: the
// compare and the store are one step.
TEST_F(SemaphoreTest, RacingHostSignalsNeverMoveTheCounterBack)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    constexpr unsigned kThreads = 4;
    constexpr uint64_t kPerThread = 20000;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> backwards{0};
    std::thread monitor([&] {
        uint64_t last = 0;
        while (!stop.load()) {
            uint64_t now = 0;
            timeline->GetPayloadValue(&now);
            backwards += now < last ? 1 : 0;
            last = now;
        }
    });
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 1; i <= kPerThread; ++i) {
                timeline->HostSignal(i * kThreads + t);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    stop = true;
    monitor.join();
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_EQ(Value(timeline), kPerThread * kThreads + kThreads - 1);
}

// Binary payloads as sync files: the callbacks registered before an
// exportable signal travel with it; export, import, and the poll that lets a
// submission skip a wait whose imported file has signalled.
TEST_F(SemaphoreTest, SyncFileSharingOfBinaryPayloads)
{
    Semaphore* plain = Make(Core::SEMAPHORE_TYPE_BINARY);
    int fd = 5;
    EXPECT_EQ(plain->ExportFd(&fd, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT), EC_OUT_OF_HOST_MEMORY);

    Semaphore* exportable = Make(Core::SEMAPHORE_TYPE_BINARY, 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
    static std::atomic<int> ran{0};
    ran = 0;
    ASSERT_EQ(exportable->RegisterCallback([](void*) { ++ran; }, nullptr, false), 0u);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    ASSERT_EQ(exportable->DeviceSignal(*queue, 0), 0u);
    Dispatch();
    Base::Msync* external = exportable->GetInternal().GetExternalMsync();
    ASSERT_NE(external, nullptr);
    int file = -1;
    ASSERT_EQ(exportable->ExportFd(&file, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT), 0u);
    ASSERT_GE(file, 0);
    EXPECT_EQ(exportable->GetInternal().GetExternalMsync(), nullptr);
    EXPECT_FALSE(exportable->GetInternal().IsSignalPending()) << "the export consumed the signal";

    Semaphore* importer = Make(Core::SEMAPHORE_TYPE_BINARY);
    ASSERT_EQ(importer->ImportFd(dup(file), 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT,
                                 Core::FD_IMPORTED_BY_APP),
              0u);
    EXPECT_FALSE(importer->NeedPollImportedFd()) << "still pending after 16 ms";
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    struct pollfd p = {file, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    close(file);
    EXPECT_TRUE(Eventually([] { return ran.load() == 1; })) << "the pending callback ran with the signal";
    EXPECT_TRUE(importer->NeedPollImportedFd());
    EXPECT_FALSE(importer->GetInternal().IsSignalPending()) << "the submission skips the wait";
    EXPECT_EQ(importer->GetImportedFd(), -1);

    Semaphore* done = Make(Core::SEMAPHORE_TYPE_BINARY);
    ASSERT_EQ(done->ImportFd(-1, 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, Core::FD_IMPORTED_BY_APP), 0u);
    ASSERT_EQ(done->ExportFd(&fd, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT), 0u);
    EXPECT_EQ(fd, -1) << "an imported payload that has signalled exports as -1";
    EXPECT_EQ(done->ImportFd(0, 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, Core::FD_IMPORTED_BY_APP),
              EC_INVALID_EXTERNAL_HANDLE)
        << "a descriptor that is no sync file is an invalid handle, as for a fence";

    // An imported -1 lets the next device wait pass at once.
    Semaphore* passes = Make(Core::SEMAPHORE_TYPE_BINARY);
    ASSERT_EQ(passes->ImportFd(-1, 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, Core::FD_IMPORTED_BY_APP), 0u);
    Semaphore* after = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    ASSERT_EQ(passes->DeviceWait(*queue, kCompute), 0u);
    ASSERT_EQ(after->DeviceSignal(*queue, 1), 0u);
    Dispatch();
    Semaphore* list[] = {after};
    uint64_t one[] = {1};
    EXPECT_EQ(Semaphore::HostWait(kLongNs, SemaphoreWaitInfo{false, 1, list, one}), 0u);
}

// The msyncs of an exported payload, and of the sync file made for it, go
// back to the pool once the payload has signalled.
TEST_F(SemaphoreTest, ExportedPayloadsGoBackToThePool)
{
    Semaphore* exportable = Make(Core::SEMAPHORE_TYPE_BINARY, 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
    const size_t baseline = FreeTokens();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
        ASSERT_EQ(exportable->DeviceSignal(*queue, 0), 0u);
        Dispatch();
        int file = -1;
        ASSERT_EQ(exportable->ExportFd(&file, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT), 0u);
        ASSERT_GE(file, 0);
        ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
        struct pollfd p = {file, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        close(file);
        EXPECT_TRUE(TokensBack(baseline));
    }
}

// Four threads wait for and signal one timeline semaphore up to 10,000 in
// turn while a fifth submits its share as device signals: every value is
// reached, no wait returns before its value, the counter never goes back.
TEST_F(SemaphoreTest, StressFourHostThreadsAndASubmitter)
{
    constexpr uint64_t kLast = 10000;
    constexpr unsigned kThreads = 5;   // thread 4 submits
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    std::atomic<unsigned> early{0}, failed{0}, backwards{0};
    std::atomic<bool> done{false};
    auto worker = [&](unsigned t) {
        for (uint64_t v = t == 0 ? kThreads : t; v <= kLast; v += kThreads) {
            Semaphore* list[] = {timeline};
            uint64_t wanted[] = {v - 1};
            if (Semaphore::HostWait(kLongNs, SemaphoreWaitInfo{false, 1, list, wanted}) != 0) {
                ++failed;
                return;
            }
            uint64_t seen = 0;
            timeline->GetPayloadValue(&seen);
            if (seen < v - 1) {
                ++early;
            }
            if (t == kThreads - 1) {
                if (timeline->DeviceSignal(*queue, v) != 0 || !queue->Lock()) {
                    ++failed;
                    return;
                }
                const uint32_t dispatched = queue->Dispatch();
                queue->Unlock();
                if (dispatched != 0) {
                    ++failed;
                    return;
                }
            } else {
                timeline->HostSignal(v);
            }
        }
    };
    std::thread monitor([&] {
        uint64_t last = 0;
        while (!done.load()) {
            uint64_t now = 0;
            timeline->GetPayloadValue(&now);
            if (now < last) {
                ++backwards;
            }
            last = now;
        }
    });
    // Thread 0 owns 5, 10, ...; 1 owns 1, 6, ...: the chain starts at 1.
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker, t);
    }
    for (std::thread& th : threads) {
        th.join();
    }
    Semaphore* list[] = {timeline};
    uint64_t last[] = {kLast};
    EXPECT_EQ(Semaphore::HostWait(kLongNs, SemaphoreWaitInfo{false, 1, list, last}), 0u);
    done = true;
    monitor.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(early.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_EQ(Value(timeline), kLast);
}

}  // namespace
