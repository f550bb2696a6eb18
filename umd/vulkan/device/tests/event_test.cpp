// Events on the emulated device: set, reset and read from the host, set,
// reset and waited for from recorded sync command lists that a queue runs,
// with the exact ring entries of a device set and a queue held by a wait
// until the host sets the event.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/device/event.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/tests/queue_ring_fixture.h"
#include "umd/vulkan/device/tests/sync_test_values.h"

namespace {

class EventTest : public QueueRingTest {
protected:
    std::unique_ptr<Core::Event> MakeEvent(VkEventCreateFlags flags = 0)
    {
        auto event = std::make_unique<Core::Event>(&context);
        const VkEventCreateInfo info = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, flags};
        EXPECT_EQ(event->Init(info), VK_SUCCESS);
        EXPECT_NE(event->GetMsync(), nullptr);
        return event;
    }
    // The queue signals fence after everything queued so far.
    void QueueFence(Core::Fence& fence)
    {
        const VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(fence.Init(context, host, info), 0u);
        ASSERT_EQ(queue->SignalFence(reinterpret_cast<VkFence>(&fence)), 0u);
    }
    ErrorCode WaitFence(Core::Fence& fence, uint64_t timeoutNs)
    {
        VkFence handle = reinterpret_cast<VkFence>(&fence);
        return Core::Fence::WaitForFences(1, &handle, 1, timeoutNs);
    }
};

TEST_F(EventTest, HostSetResetAndStatusAndDeviceOnlyEventsRefuseThemAll)
{
    auto event = MakeEvent();
    Base::Msync* msync = event->GetMsync();
    EXPECT_EQ(event->GetStatus(), VK_EVENT_RESET);
    EXPECT_EQ(event->HostSet(true), VK_SUCCESS);
    EXPECT_EQ(event->GetStatus(), VK_EVENT_SET);
    EXPECT_EQ(*msync->GetSemaphore(), msync->GetTarget());
    EXPECT_EQ(event->HostSet(false), VK_SUCCESS);
    EXPECT_EQ(event->GetStatus(), VK_EVENT_RESET);
    EXPECT_EQ(*msync->GetSemaphore(), 0u);

    auto deviceOnly = MakeEvent(VK_EVENT_CREATE_DEVICE_ONLY_BIT);
    const uint64_t word = *deviceOnly->GetMsync()->GetSemaphore();
    EXPECT_EQ(deviceOnly->GetStatus(), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(deviceOnly->HostSet(true), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(deviceOnly->HostSet(false), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(*deviceOnly->GetMsync()->GetSemaphore(), word);
}

// What the recording leaves in the pool: every wait is recorded, also one
// of the other form of the commands than the set before it.
TEST_F(EventTest, DeviceSetsAndWaitsRecordTheirParametersWhateverFormSetTheEvent)
{
    auto event = MakeEvent();
    Base::Msync* msync = event->GetMsync();
    TestSyncPool pool;
    event->DeviceSet(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, true, pool, 2);
    event->DeviceWait(0x1, pool, 1);   // set by the version-2 command: waited for all the same
    event->DeviceWait(0x3, pool, 2);
    event->DeviceSet(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, false, pool, 0);
    event->DeviceWait(0x1, pool, 1);   // after a reset any form waits
    event->DeviceSet(VK_PIPELINE_STAGE_TRANSFER_BIT, true, pool, 1);
    ASSERT_EQ(event->HostSet(false), VK_SUCCESS);
    event->DeviceWait(0x10, pool, 2);

    struct Expected {
        uint32_t src, dst, flags;
    } expected[] = {
        {0x4, 0, Core::SYNC_FLAG_SET_WHEN_EMPTY},
        {0, 0x1, 0},
        {0, 0x3, 0},
        {0, 0, Core::SYNC_FLAG_SET_WHEN_EMPTY | Core::SYNC_FLAG_WRITE_ZERO},
        {0, 0x1, 0},
        {0x8, 0, Core::SYNC_FLAG_SET_WHEN_EMPTY},
        {0, 0x10, 0},
    };
    ASSERT_EQ(pool.lists.size(), std::size(expected));
    for (size_t i = 0; i < pool.lists.size(); ++i) {
        SCOPED_TRACE(i);
        const Core::SyncParam& param = pool.lists[i].param;
        EXPECT_EQ(param.srcMask, expected[i].src);
        EXPECT_EQ(param.dstMask, expected[i].dst);
        EXPECT_EQ(param.flags, expected[i].flags);
        EXPECT_EQ(param.msync, msync);
        EXPECT_EQ(param.callback, nullptr);
        EXPECT_EQ(pool.lists[i].type, 0u);
    }
}

// A set after no stage at all is one write of the target on the assemble
// channel; a reset after compute first drains the compute channel.
TEST_F(EventTest, DeviceSetAndResetReachTheRingAndTheHostSeesThemOnceRun)
{
    auto event = MakeEvent();
    const uint64_t word = event->GetMsync()->GetSemAddress();
    const uint64_t target = event->GetMsync()->GetTarget();
    TestSyncPool set;
    event->DeviceSet(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, true, set, 1);
    ASSERT_EQ(Submit(set), 0u);
    std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0], SetEntry(kSub8, word, target, 1, false, 0));
    EXPECT_EQ(event->GetStatus(), VK_EVENT_RESET) << "not run yet";
    ASSERT_TRUE(RunAll());
    EXPECT_EQ(event->GetStatus(), VK_EVENT_SET);

    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    TestSyncPool reset;
    event->DeviceSet(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false, reset, 0);
    ASSERT_EQ(Submit(reset), 0u);
    ring = Published();
    ASSERT_EQ(ring.size(), 4u);
    const uint64_t drain = ring[0][1] & 0xFFFFFFFFFFFFULL;
    EXPECT_EQ(ring[0], SetEntry(kSub4, drain, ring[0][2], 1, false, 0));
    EXPECT_EQ(ring[1], WaitEntry(kSub8, drain, ring[0][2]));
    EXPECT_EQ(ring[3], SetEntry(kSub8, word, 0, 1, false, 0));
    ASSERT_TRUE(RunAll());
    EXPECT_EQ(event->GetStatus(), VK_EVENT_RESET);
}

// A recorded wait holds its queue (work queued after it, here a fence, does
// not run) until the host sets the event; one set before needs no help.
TEST_F(EventTest, QueuedWaitHoldsTheQueueUntilTheHostSetsTheEvent)
{
    auto event = MakeEvent();
    TestSyncPool pool;
    event->DeviceWait(0x1F, pool, 1);
    ASSERT_EQ(Submit(pool), 0u);
    Core::Fence fence;
    QueueFence(fence);
    const size_t waitEntries = 5;   // one wait per channel
    ASSERT_GE(Published().size(), waitEntries + 1);
    uint32_t start = 0, write = 0;
    ASSERT_EQ(KmdModelQueueIndices(id, &start, &write), 1);

    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    KmdModelPump();   // the queue has run as far as it can
    uint32_t read = 0;
    ASSERT_EQ(KmdModelQueueIndices(id, &read, &write), 1);
    EXPECT_EQ(read, start) << "the first wait holds";
    EXPECT_EQ(WaitFence(fence, 0), EC_TIMEOUT);

    ASSERT_EQ(event->HostSet(true), VK_SUCCESS);
    KmdModelPump();
    EXPECT_EQ(WaitFence(fence, kLongNs), 0u);

    // Already set when the wait is queued: it passes at once.
    Core::Fence second;
    TestSyncPool again;
    event->DeviceWait(0x2, again, 1);
    ASSERT_EQ(Submit(again), 0u);
    QueueFence(second);
    ASSERT_EQ(queue->Dispatch(), 0u);
    EXPECT_EQ(WaitFence(second, kLongNs), 0u);
}

}  // namespace
