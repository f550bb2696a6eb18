// Whole round trips of the queue's synchronisation on the emulated device:
// every msync a signal, wait or reset takes goes back to the pool once the
// device has run its entries, and the semaphore ends where it should.
#include <errno.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "sync_test_fixture.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/sync_test_values.h"

namespace {

using Core::Semaphore;
using Core::SemaphoreInitInfo;

constexpr uint32_t kSyncFd = 0x10;

class SyncRoundTripTest : public SyncObjectTest {
protected:
    void SetUp() override
    {
        SyncObjectTest::SetUp();
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);
    }
    // The semaphores hold msyncs of the context: they go before it does.
    void TearDown() override
    {
        KmdModelPauseQueue(queueId, 0);
        semaphores.clear();
        SyncObjectTest::TearDown();
    }
    Semaphore* Make(Core::SemaphoreType type, uint64_t initial = 0, uint32_t exportTypes = 0)
    {
        semaphores.emplace_back(std::make_unique<Semaphore>(&context, &host));
        EXPECT_EQ(semaphores.back()->Init(SemaphoreInitInfo{type, initial, exportTypes}), 0u);
        return semaphores.back().get();
    }
    uint64_t Word(Semaphore* s)
    {
        uint64_t v = 0;
        (void)s->GetPayloadValue(&v);
        return v;
    }
    Core::HostMemAllocator host;
    std::vector<std::unique_ptr<Semaphore>> semaphores;
};

// Each case queues its operations, the device runs them, and then every
// token msync is back in the pool and the payload word holds `word`.
TEST_F(SyncRoundTripTest, EveryMsyncGoesBackOnceTheDeviceHasRun)
{
    struct Case {
        const char* name;
        Core::SemaphoreType type;
        uint32_t exportTypes;
        std::function<ErrorCode(Semaphore&, Base::TriQueue&)> run;
        uint64_t word;   // UINT64_MAX: the payload's own target
    };
    const Case cases[] = {
        {"binary, wait names no channel", Core::SEMAPHORE_TYPE_BINARY, 0,
         [](Semaphore& s, Base::TriQueue& q) {
             ErrorCode r = s.DeviceSignal(q, 0);
             return r != 0 ? r : s.DeviceWait(q, kBottom);
         },
         0},
        {"binary, compute waits", Core::SEMAPHORE_TYPE_BINARY, 0,
         [](Semaphore& s, Base::TriQueue& q) {
             ErrorCode r = s.DeviceSignal(q, 0);
             return r != 0 ? r : s.DeviceWait(q, kCompute);
         },
         0},
        {"exportable binary, compute waits", Core::SEMAPHORE_TYPE_BINARY, kSyncFd,
         [](Semaphore& s, Base::TriQueue& q) {
             ErrorCode r = s.DeviceSignal(q, 0);
             return r != 0 ? r : s.DeviceWait(q, kCompute);
         },
         0},
        {"exportable binary, signalled twice, waited twice", Core::SEMAPHORE_TYPE_BINARY, kSyncFd,
         [](Semaphore& s, Base::TriQueue& q) {
             for (int i = 0; i < 2; ++i) {
                 ErrorCode r = s.DeviceSignal(q, 0);
                 r = r != 0 ? r : s.DeviceWait(q, kCompute);
                 if (r != 0) {
                     return r;
                 }
             }
             return ErrorCode{0};
         },
         0},
        {"binary through the work queue", Core::SEMAPHORE_TYPE_BINARY, 0,
         [](Semaphore& s, Base::TriQueue& q) {
             ErrorCode r = s.WqSignal(q, 0);
             return r != 0 ? r : s.WqWait(q, 0);
         },
         UINT64_MAX},
        {"timeline on the command queue", Core::SEMAPHORE_TYPE_TIMELINE, 0,
         [](Semaphore& s, Base::TriQueue& q) {
             ErrorCode r = s.DeviceSignal(q, 5);
             r = r != 0 ? r : s.DeviceWait(q, kCompute, 5);
             return r != 0 ? r : s.DeviceSignal(kCompute, q);
         },
         UINT64_MAX},
        {"timeline through the work queue", Core::SEMAPHORE_TYPE_TIMELINE, 0,
         [](Semaphore& s, Base::TriQueue& q) {
             ErrorCode r = s.WqSignal(q, 7);
             return r != 0 ? r : s.WqWait(q, 7);
         },
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = FreeTokens();
        Semaphore* s = Make(c.type, 0, c.exportTypes);
        ASSERT_EQ(c.run(*s, *queue), 0u);
        Dispatch();
        KmdModelPump();
        const uint64_t want = c.word == UINT64_MAX ? s->GetMsync()->GetTarget() : c.word;
        if (c.type == Core::SEMAPHORE_TYPE_TIMELINE && c.word == UINT64_MAX) {
            // A stage-mask signal writes the payload's target when that is higher.
            EXPECT_TRUE(Eventually([&] { return Word(s) == std::max<uint64_t>(5, want); })) << Word(s);
        } else {
            EXPECT_TRUE(Eventually([&] { return Word(s) == want; })) << Word(s);
        }
        EXPECT_TRUE(Eventually([&] { return FreeTokens() == before; }))
            << before - FreeTokens() << " token msyncs still taken";
        semaphores.clear();
    }
}

// Fences through both rings, waited for, reset and signalled again.
TEST_F(SyncRoundTripTest, FencesGiveTheirPayloadsBack)
{
    Core::HostMemAllocator fenceHost;
    const size_t before = FreeTokens();
    Core::Fence fence;
    VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    ASSERT_EQ(fence.Init(context, fenceHost, info), 0u);
    VkFence handle = reinterpret_cast<VkFence>(&fence);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(round % 2 == 0 ? fence.DeviceSignal(*queue) : fence.WqSignal(*queue), 0u);
        Dispatch();
        EXPECT_EQ(Core::Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
        EXPECT_EQ(Core::Fence::WaitForFences(1, &handle, 0, kLongNs), 0u);
        EXPECT_EQ(fence.GetStatus(), 0u);
        EXPECT_EQ(fence.Reset(), 0u);
        EXPECT_EQ(fence.GetStatus(), EC_NOT_READY);
    }
    EXPECT_TRUE(Eventually([&] { return FreeTokens() == before; })) << before - FreeTokens();
}

// The sync manager's multi-channel hand-over frees the msync it is given
// and its own once the group has arrived.
TEST_F(SyncRoundTripTest, WaitAndFreeMsyncOverEveryMaskShape)
{
    for (uint32_t mask : {0x0U, 0x4U, 0x3U, 0x1FU, 0x23U}) {
        SCOPED_TRACE(mask);
        const size_t before = FreeTokens();
        Base::Msync* msync = Core::SyncManager::GetMsync(context, queue, 0);
        ASSERT_NE(msync, nullptr);
        ASSERT_EQ(Core::SyncManager::WaitAndFreeMsync(*queue, context, msync, mask), 0u);
        Dispatch();
        KmdModelPump();
        EXPECT_TRUE(Eventually([&] { return FreeTokens() == before; })) << before - FreeTokens();
    }
}

// A hand-over refused by a queue whose loss flow has already walked the
// pool: no flow is left to force the fresh msync, so the refusal frees it
// and the msync it was given, single channel and group alike; they come
// back once the queue is reset.
TEST_F(SyncRoundTripTest, WaitAndFreeMsyncRefusedAfterTheLossFlowLeavesNothingBehind)
{
    const size_t before = FreeTokens();
    ASSERT_EQ(KmdModelSetQueueFault(queueId, 1), 1);
    ASSERT_TRUE(Eventually([&] {
        return context.LossEpoch() != queue->GetRecoveredEpoch() && context.LossEpochDone() == context.LossEpoch();
    }));
    for (uint32_t mask : {0x4U, 0x3U}) {
        SCOPED_TRACE(mask);
        Base::Msync* msync = Core::SyncManager::GetMsync(context, nullptr, 0);
        ASSERT_NE(msync, nullptr);
        EXPECT_EQ(Core::SyncManager::WaitAndFreeMsync(*queue, context, msync, mask), EC_DEVICE_LOST);
    }
    EXPECT_EQ(Core::SyncManager::RecoverError(*queue, context), EC_DEVICE_LOST);
    EXPECT_FALSE(queue->IsLost());
    EXPECT_TRUE(TokensBack(before));
}

// A timeline signal whose entry cannot be queued (the ring is full and the
// dispatch that would drain it fails, without a fault) gives its msync and
// its callback record back, leaves the counter alone and reports 2.
TEST_F(SyncRoundTripTest, TimelineSignalThatCannotBeQueuedGivesEverythingBack)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 1);
    const size_t before = FreeTokens();
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    for (;;) {
        Gpu::CqCmdQEntry* entry = nullptr;
        if (queue->GetEntry(&entry, 1) != Base::TRIQ_SUCCESS) {
            break;
        }
        Core::CqEntry::FillWfi(entry, 0x1F);
    }
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    EXPECT_EQ(timeline->DeviceSignal(*queue, 9), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(FreeTokens(), before) << "the signal's msync went back";
    EXPECT_EQ(Word(timeline), 1u);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    Dispatch();
    KmdModelPump();
    EXPECT_EQ(Word(timeline), 1u);
    EXPECT_EQ(FreeTokens(), before);
}

// A work-queue wait whose set cannot be queued (one ring slot left, and the
// dispatch that would drain the ring fails without a fault) gives both its
// msyncs back: the keep-alive callback on the first no longer holds it.
TEST_F(SyncRoundTripTest, WorkQueueWaitThatCannotBeQueuedGivesItsMsyncsBack)
{
    Semaphore* timeline = Make(Core::SEMAPHORE_TYPE_TIMELINE, 0);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    uint32_t capacity = 0;
    Gpu::CqCmdQEntry* entry = nullptr;
    while (queue->GetEntry(&entry, 1) == Base::TRIQ_SUCCESS) {
        Core::CqEntry::FillWfi(entry, 0x1F);
        ++capacity;
    }
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    Dispatch();
    KmdModelPump();
    ASSERT_TRUE(Eventually([&] {
        uint32_t read = 0;
        uint32_t write = 0;
        return KmdModelQueueIndices(queueId, &read, &write) == 1 && read == write;
    }));
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    for (uint32_t i = 0; i + 1 < capacity; ++i) {
        ASSERT_EQ(queue->GetEntry(&entry, 1), Base::TRIQ_SUCCESS);
        Core::CqEntry::FillWfi(entry, 0x1F);
    }
    const size_t before = FreeTokens();
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    EXPECT_EQ(timeline->WqWait(*queue, 3), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(FreeTokens(), before);
    ASSERT_EQ(timeline->HostSignal(3), 0u);   // lets the queued wait pass
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    Dispatch();
    KmdModelPump();
    EXPECT_EQ(FreeTokens(), before);
}

}  // namespace
