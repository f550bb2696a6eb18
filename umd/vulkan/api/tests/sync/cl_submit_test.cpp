// Submitting recorded command buffers on the emulated device, seen from the
// queue's rings: every command list becomes one job-chain entry,
// simultaneous-use buffers run once per submission, and protected job chains
// run between protected-mode switches.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/utils/testsupport/workers.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/cq_entry.h"
#include "umd/base/wq_ctx.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/desc/desc_field.h"
#include "umd/vulkan/cmdbuf/cl_submit.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/queue_record_ops.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/completion_hold.h"

namespace {

// One command-ring entry, decoded.
struct RingEntry {
    bool command;
    uint32_t op;
    uint64_t address;   // job chains: the chain; sets and waits: the word
    uint32_t words;     // job chains: the length in words
    bool protectedSwitch;
    uint32_t wfiChannels;
};

RingEntry Decode(const Gpu::CqCmdQEntry& e)
{
    using DescLayout::GetBits;
    if (GetBits(&e, 1, 1) == 0) {
        return {false, 0, (GetBits(&e, 2, 30) << 2) | (GetBits(&e, 32, 16) << 32),
                static_cast<uint32_t>(GetBits(&e, 64, 32)), false, 0};
    }
    return {true, static_cast<uint32_t>(GetBits(&e, 33, 10)), GetBits(&e, 64, 48), 0, GetBits(&e, 113, 1) != 0,
            static_cast<uint32_t>(GetBits(&e, 48, 6))};
}

class ClSubmitTest : public testing::Test {
protected:
    void SetUp() override { setenv("KREL_DEVICE", "emulated", 1); }
    void TearDown() override
    {
        for (uint32_t id : m_queueIds) {
            KmdModelPauseQueue(id, 0);
        }
        if (m_device != VK_NULL_HANDLE) {
            EXPECT_EQ(vkDeviceWaitIdle(m_device), VK_SUCCESS);
        }
        m_fences.clear();
        m_semaphores.clear();
        if (m_pool != VK_NULL_HANDLE) {
            vkDestroyCommandPool(m_device, m_pool, nullptr);
        }
        if (m_device != VK_NULL_HANDLE) {
            vkDestroyDevice(m_device, nullptr);
        }
        if (m_instance != VK_NULL_HANDLE) {
            vkDestroyInstance(m_instance, nullptr);
        }
    }

    // A device with two queues of one family (protected when asked) and a
    // command pool of the same kind.
    void CreateDevice(bool protectedQueues)
    {
        const TestSupport::InstanceCreateInfo info;
        ASSERT_EQ(vkCreateInstance(&info.info, nullptr, &m_instance), VK_SUCCESS);
        uint32_t count = 1;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &gpu), VK_SUCCESS);
        TestSupport::DeviceCreateInfo create(2);
        create.queue.flags = protectedQueues ? VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT : 0;
        ASSERT_EQ(vkCreateDevice(gpu, &create.info, nullptr, &m_device), VK_SUCCESS);
        for (uint32_t i = 0; i < 2; ++i) {
            const VkDeviceQueueInfo2 which = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, create.queue.flags, 0, i};
            vkGetDeviceQueue2(m_device, &which, &m_queues[i]);
            ASSERT_NE(m_queues[i], VK_NULL_HANDLE);
            uint64_t page = 0;
            Queue(i).GetTriQueue()->GetSWCtx(m_queueIds[i], page);
        }
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               protectedQueues ? static_cast<VkCommandPoolCreateFlags>(VK_COMMAND_POOL_CREATE_PROTECTED_BIT) : 0u, 0};
        ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
    }

    Core::Queue& Queue(uint32_t i) { return *Core::ApiObjectCast<Core::Queue*>(m_queues[i]); }
    Base::BaseContext& Context() { return *Core::ApiObjectCast<Core::Device*>(m_device)->GetBaseCtx(); }
    static Core::CommandBuffer& Buffer(VkCommandBuffer cb) { return *Core::ApiObjectCast<Core::CommandBuffer*>(cb); }

    // A recorded buffer: begun with the usage flags, filled by record, ended.
    template <typename Fn>
    VkCommandBuffer Record(uint32_t usage, Fn record)
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage, nullptr};
        EXPECT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
        record(Buffer(cb));
        EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        return cb;
    }
    VkCommandBuffer Empty(uint32_t usage = 0)
    {
        return Record(usage, [](Core::CommandBuffer&) {});
    }

    Core::Fence& MakeFence()
    {
        m_fences.push_back(std::make_unique<Core::Fence>());
        const VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(m_fences.back()->Init(Context(), m_host, info), 0u);
        return *m_fences.back();
    }
    Core::Semaphore& MakeSemaphore(Core::SemaphoreType type)
    {
        m_semaphores.push_back(std::make_unique<Core::Semaphore>(&Context(), &m_host));
        EXPECT_EQ(m_semaphores.back()->Init(Core::SemaphoreInitInfo{type, 0, 0}), 0u);
        return *m_semaphores.back();
    }
    static VkSemaphoreSubmitInfo SemInfo(Core::Semaphore& semaphore, uint64_t value = 0)
    {
        return {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, reinterpret_cast<VkSemaphore>(&semaphore), value,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    }

    // One batch on queue i.
    ErrorCode Submit(uint32_t i, const std::vector<VkCommandBuffer>& buffers, Core::Fence* fence = nullptr,
                     const std::vector<VkSemaphoreSubmitInfo>& waits = {},
                     const std::vector<VkSemaphoreSubmitInfo>& signals = {}, VkSubmitFlags flags = 0)
    {
        std::vector<VkCommandBufferSubmitInfo> infos;
        const VkSubmitInfo2 batch = SubmitBatch(buffers, waits, signals, infos, flags);
        return Queue(i).Submit(1, &batch, fence != nullptr ? reinterpret_cast<VkFence>(fence) : VK_NULL_HANDLE);
    }
    static ErrorCode Wait(Core::Fence& fence, uint64_t timeoutNs = kBound)
    {
        VkFence handle = reinterpret_cast<VkFence>(&fence);
        return Core::Fence::WaitForFences(1, &handle, 1, timeoutNs);
    }
    std::vector<RingEntry> DumpRing(uint32_t i)
    {
        std::vector<Gpu::CqCmdQEntry> raw(512);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(m_queueIds[i], KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
        m_raw.assign(raw.begin(), raw.begin() + static_cast<long>(n < raw.size() ? n : raw.size()));
        std::vector<RingEntry> out;
        for (const Gpu::CqCmdQEntry& e : m_raw) {
            out.push_back(Decode(e));
        }
        return out;
    }
    static std::vector<Core::CommandListImpl*> NormalLists(Core::CommandBuffer& buffer)
    {
        std::vector<Core::CommandListImpl*> lists;
        Core::CommandListPool& pool = *buffer.GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() == Core::CommandListBase::TYPE_NORMAL) {
                lists.push_back((*it).GetImpl<Core::CommandListImpl>());
            }
        }
        return lists;
    }
    // Emits the device's null job on a channel, as recorded work does.
    static void EmitNullJob(Core::CommandBuffer& buffer, int32_t channel)
    {
        buffer.GetImpl().GetMainEncoder().Emit(channel, buffer.GetImpl().GetNullJob(), false, "test");
    }

    VkInstance m_instance = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queues[2] = {};
    uint32_t m_queueIds[2] = {};
    VkCommandPool m_pool = VK_NULL_HANDLE;
    Core::HostMemAllocator m_host;
    std::vector<std::unique_ptr<Core::Fence>> m_fences;
    std::vector<std::unique_ptr<Core::Semaphore>> m_semaphores;
    std::vector<Gpu::CqCmdQEntry> m_raw;
};

// Two buffers, the first with two command lists: three job-chain entries
// in recording order, each naming its list's address and word count, and
// nothing between them.
TEST_F(ClSubmitTest, EveryCommandListIsOneJobChainEntryInOrder)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer two = Record(0, [](Core::CommandBuffer& b) {
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
        ASSERT_EQ(b.GetCommandListPool()->PrepareNewCommandList(Gpu::EMIT_CHANNEL_COMPUTE), 0u);
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
    });
    // A buffer that recorded nothing holds no list and queues nothing.
    const VkCommandBuffer none = Empty();
    EXPECT_TRUE(NormalLists(Buffer(none)).empty());
    const VkCommandBuffer one = Record(0, [](Core::CommandBuffer& b) { EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE); });
    std::vector<Core::CommandListImpl*> lists = NormalLists(Buffer(two));
    ASSERT_EQ(lists.size(), 2u);
    lists.push_back(NormalLists(Buffer(one)).at(0));

    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    ASSERT_EQ(Submit(0, {two, none, one}), 0u);
    const std::vector<RingEntry> ring = DumpRing(0);
    ASSERT_EQ(ring.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint64_t address = lists[i]->GetAddr();
        const uint32_t expect[8] = {static_cast<uint32_t>(address) & ~3U,
                                    static_cast<uint32_t>(address >> 32) & 0xFFFFU,
                                    lists[i]->GetCount(),
                                    0, 0, 0, 0, 0};
        uint32_t words[8];
        memcpy(words, &m_raw[i], sizeof(words));
        EXPECT_EQ(memcmp(words, expect, sizeof(words)), 0)
            << std::hex << words[0] << " " << words[1] << " " << words[2];
    }
    Core::Fence& fence = MakeFence();
    ASSERT_EQ(Submit(0, {}, &fence), 0u);
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    EXPECT_EQ(Wait(fence), 0u);
    uint64_t addresses[4];
    int chainEnds[4];
    EXPECT_EQ(KmdModelQueueEmits(m_queueIds[0], Gpu::EMIT_CHANNEL_COMPUTE, addresses, chainEnds, 4), 3u);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueIds[0]), 0u);
}

// A simultaneous-use buffer whose work uses a channel, submitted twice
// without waiting in between: its job runs twice and both submissions'
// fences signal.
TEST_F(ClSubmitTest, SimultaneousUseBufferSubmittedTwiceRunsTwice)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer cb = Record(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, [](Core::CommandBuffer& b) {
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
    });
    ASSERT_NE(Buffer(cb).GetCommandListPool()->GetSyncChannelMask(), 0u);
    Core::Fence& first = MakeFence();
    Core::Fence& second = MakeFence();
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    ASSERT_EQ(Submit(0, {cb}, &first), 0u);
    ASSERT_EQ(Submit(0, {cb}, &second), 0u);
    // Both executions are bracketed on the work queue: the pool's atomic
    // semaphore is shared by them.
    EXPECT_NE(Buffer(cb).GetCommandListPool()->GetMsync(), nullptr);
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    EXPECT_EQ(Wait(first), 0u);
    EXPECT_EQ(Wait(second), 0u);
    uint64_t addresses[4];
    int chainEnds[4];
    EXPECT_EQ(KmdModelQueueEmits(m_queueIds[0], Gpu::EMIT_CHANNEL_COMPUTE, addresses, chainEnds, 4), 2u);
    EXPECT_EQ(addresses[0], addresses[1]);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueIds[0]), 0u);

    // The executions overlapped: the buffer's sync object goes back to the
    // context's pool with the buffer at the latest.
    Base::Msync* atomic = Buffer(cb).GetCommandListPool()->GetMsync();
    ASSERT_NE(atomic, nullptr);
    const unsigned token = atomic->GetToken();
    VkCommandBuffer freed = cb;
    vkFreeCommandBuffers(m_device, m_pool, 1, &freed);
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return Context().IsPoolObjectFree(token); }));
}

// The same simultaneous-use buffer on both queues: while the first
// execution's work cannot finish, the second one's work queue waits for the
// pool's atomic semaphore, so its job does not start and its fence stays
// unsignalled; once the first execution has given the semaphore back, the
// second runs.
TEST_F(ClSubmitTest, SecondExecutionWaitsUntilTheFirstGivesTheAtomicSemaphoreBack)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer cb = Record(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, [](Core::CommandBuffer& b) {
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
    });
    Core::Fence& first = MakeFence();
    Core::Fence& second = MakeFence();
    ASSERT_EQ(KmdModelHoldChannel(m_queueIds[0], Gpu::EMIT_CHANNEL_COMPUTE, 1), 1);
    ASSERT_EQ(Submit(0, {cb}, &first), 0u);
    KmdModelPump();
    ASSERT_EQ(Submit(1, {cb}, &second), 0u);
    KmdModelPump();
    EXPECT_EQ(Wait(second, 0), EC_TIMEOUT);
    uint64_t addresses[2];
    int chainEnds[2];
    EXPECT_EQ(KmdModelQueueEmits(m_queueIds[1], Gpu::EMIT_CHANNEL_COMPUTE, addresses, chainEnds, 2), 0u);

    ASSERT_EQ(KmdModelHoldChannel(m_queueIds[0], Gpu::EMIT_CHANNEL_COMPUTE, 0), 1);
    EXPECT_EQ(Wait(first), 0u);
    EXPECT_EQ(Wait(second), 0u);
    EXPECT_EQ(KmdModelQueueEmits(m_queueIds[1], Gpu::EMIT_CHANNEL_COMPUTE, addresses, chainEnds, 2), 1u);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueIds[0]), 0u);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueIds[1]), 0u);
}

// In a protected batch, a protected buffer's compute chain runs between a
// switch out of and back into protected mode, each a drain of every channel
// and a notifying set marked as the switch; an unprotected buffer of the
// same batch runs as it is.
TEST_F(ClSubmitTest, ProtectedChainsRunBetweenTheTwoModeSwitches)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(true));
    const VkCommandBuffer cb = Record(0, [](Core::CommandBuffer& b) { EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE); });
    ASSERT_TRUE(Buffer(cb).IsProtected());
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(Submit(0, {cb}, nullptr, {}, {}, VK_SUBMIT_PROTECTED_BIT), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Protect submission and command buffer is protected begin"), std::string::npos) << log;
    std::vector<RingEntry> ring = DumpRing(0);
    ASSERT_EQ(ring.size(), 5u);
    EXPECT_EQ(ring[0].op, Gpu::CQ_ENTRY_WAIT_FOR_IDLE);
    EXPECT_EQ(ring[0].wfiChannels, 0x3Bu);   // every channel bit but bit 50
    EXPECT_EQ(ring[1].op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_TRUE(ring[1].protectedSwitch);
    EXPECT_FALSE(ring[2].command);
    EXPECT_EQ(ring[2].address, NormalLists(Buffer(cb)).at(0)->GetAddr());
    EXPECT_EQ(ring[3].op, Gpu::CQ_ENTRY_WAIT_FOR_IDLE);
    EXPECT_TRUE(ring[4].protectedSwitch);

    // Unprotected batch, or the same buffer outside a protected batch: the
    // chain alone.
    const size_t before = ring.size();
    ASSERT_EQ(Submit(0, {cb}), 0u);
    ring = DumpRing(0);
    ASSERT_EQ(ring.size(), before + 1);
    EXPECT_FALSE(ring[before].command);

    // A switch the kernel refuses fails the submission, and what it wrote
    // is taken back.
    KmdModelFailCommand(Kmd::CMD_TOKEN_PROTECT, 1, 22);
    testing::internal::CaptureStderr();
    EXPECT_NE(Submit(0, {cb}, nullptr, {}, {}, VK_SUBMIT_PROTECTED_BIT), 0u);
    const std::string failed = testing::internal::GetCapturedStderr();
    EXPECT_NE(failed.find("Process CQ entry fail."), std::string::npos) << failed;
    EXPECT_EQ(DumpRing(0).size(), before + 1);

    Core::Fence& fence = MakeFence();
    ASSERT_EQ(Submit(0, {}, &fence), 0u);
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    EXPECT_EQ(Wait(fence), 0u);
}

// A list that needs just-in-time memory gets it from the work queue before
// it runs; a later list that releases the last allocation frees it after it
// has run, and only then do the secondary pools held back until that
// release run.
TEST_F(ClSubmitTest, JitMemoryIsAllocatedBeforeAndFreedAfterAndHeldBackPoolsFollowTheRelease)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer held = Record(0, [](Core::CommandBuffer& b) { EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE); });
    Core::JitMem* record = nullptr;
    const VkCommandBuffer cb = Record(0, [&](Core::CommandBuffer& b) {
        Core::CommandListPool& pool = *b.GetCommandListPool();
        record = reinterpret_cast<Core::JitMem*>(
            b.GetImpl().GetCommandMemAllocator()->AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA));
        ASSERT_NE(record, nullptr);
        *record = Core::JitMem{0, 4096, UINT32_MAX};
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
        pool.AppendJitMem(record, 1);
        Core::SecCommandListPool view;
        ASSERT_EQ(pool.PrepareSecCommandListPool(1, view, false, Core::SEC_LIST_DEFERRED_SUBMIT), 0u);
        ASSERT_EQ(view.AppendCommandListPool(Buffer(held).GetCommandListPool()), 0u);
        ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_COMPUTE), 0u);
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
        pool.AppendJitMem(record, 3);
    });
    const std::vector<Core::CommandListImpl*> lists = NormalLists(Buffer(cb));
    ASSERT_EQ(lists.size(), 2u);
    const uint64_t heldChain = NormalLists(Buffer(held)).at(0)->GetAddr();

    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    ASSERT_EQ(Submit(0, {cb}), 0u);
    const std::vector<RingEntry> ring = DumpRing(0);
    ASSERT_EQ(ring.size(), 6u);
    // Channel 0 waits for the work queue's allocation, then reports it.
    EXPECT_EQ(ring[0].op, Gpu::CQ_ENTRY_SEM_WAIT);
    EXPECT_EQ(ring[1].op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_EQ(ring[1].address, ring[0].address);
    EXPECT_EQ(ring[2].address, lists[0]->GetAddr());
    // The held-back pool waits; the releasing list runs, then channel 1
    // reports it done, then the held-back pool runs.
    EXPECT_EQ(ring[3].address, lists[1]->GetAddr());
    EXPECT_EQ(ring[4].op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_FALSE(ring[5].command);
    EXPECT_EQ(ring[5].address, heldChain);

    std::vector<wq_work_entry> work(8);
    uint32_t bytes = 0;
    ASSERT_EQ(KmdModelDumpRing(m_queueIds[0], KMD_RING_WORK, work.data(), work.size(), &bytes), 2u);
    const auto operand = [&](size_t entry, uint32_t slot, uint32_t offset) {
        uint64_t value = 0;
        memcpy(&value, work[entry].slot[slot].operands + offset, sizeof(value));
        return value;
    };
    EXPECT_EQ(work[0].slot[0].op, Kmd::WQ_OP_ALLOC_JIT);
    EXPECT_EQ(static_cast<uint32_t>(operand(0, 0, 0)), 1u);
    EXPECT_EQ(operand(0, 0, 8), reinterpret_cast<uint64_t>(record));
    const uint64_t slot = operand(0, 0, 56);
    EXPECT_EQ(static_cast<uint32_t>(operand(0, 0, 104)), 4096u);
    EXPECT_EQ(work[0].slot[1].op, Kmd::WQ_OP_SET_SEM);
    EXPECT_EQ(operand(0, 1, 0), ring[0].address);
    EXPECT_EQ(work[1].slot[0].op, Kmd::WQ_OP_WAIT_SEM);
    EXPECT_EQ(operand(1, 0, 0), ring[4].address);
    EXPECT_EQ(work[1].slot[1].op, Kmd::WQ_OP_SET_SEM_NOTIFY);
    EXPECT_EQ(work[1].slot[2].op, Kmd::WQ_OP_FREE_JIT);
    EXPECT_EQ(static_cast<uint32_t>(operand(1, 2, 0)), 1u);
    EXPECT_EQ(operand(1, 2, 8), slot) << "the release names the memory by its backup slot";
    EXPECT_EQ(record->backupIndex, 0u);

    Core::Fence& fence = MakeFence();
    ASSERT_EQ(Submit(0, {}, &fence), 0u);
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    ASSERT_EQ(Wait(fence), 0u);
    EXPECT_NE(record->address, 0u) << "the work queue delivered the allocation";
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(slot), 0u) << "and took it back by the slot";
    EXPECT_EQ(KmdModelQueueCpFault(m_queueIds[0]), 0u);
}

// The last allocation is released by a list of a later submission after
// the allocating buffer has run and been freed: the release still names the
// allocation's backup slot, and reads nothing of the freed buffer.
TEST_F(ClSubmitTest, ReleaseOfTheLastAllocationOutlivesTheAllocatingBuffer)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const auto withJit = [](Core::JitMemRequire requirement) {
        return [requirement](Core::CommandBuffer& b) {
            auto* record = reinterpret_cast<Core::JitMem*>(
                b.GetImpl().GetCommandMemAllocator()->AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA));
            ASSERT_NE(record, nullptr);
            *record = Core::JitMem{0, 4096, UINT32_MAX};
            EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
            b.GetCommandListPool()->AppendJitMem(record, requirement);
        };
    };
    VkCommandBuffer allocating = Record(0, withJit(1));
    Core::Fence& ran = MakeFence();
    ASSERT_EQ(Submit(0, {allocating}, &ran), 0u);
    ASSERT_EQ(Wait(ran), 0u);
    vkFreeCommandBuffers(m_device, m_pool, 1, &allocating);
    // Reused memory would read as anything but the freed buffer's records.
    ASSERT_EQ(vkResetCommandPool(m_device, m_pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);

    const VkCommandBuffer releasing = Record(0, withJit(3));
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    Core::Fence& released = MakeFence();
    ASSERT_EQ(Submit(0, {releasing}, &released), 0u);
    std::vector<wq_work_entry> work(8);
    uint32_t bytes = 0;
    ASSERT_EQ(KmdModelDumpRing(m_queueIds[0], KMD_RING_WORK, work.data(), work.size(), &bytes), 2u);
    EXPECT_EQ(work[0].slot[2].op, Kmd::WQ_OP_FREE_JIT);
    uint32_t n = 0;
    uint64_t slot = 0;
    memcpy(&n, work[0].slot[2].operands, sizeof(n));
    memcpy(&slot, work[0].slot[2].operands + 8, sizeof(slot));
    EXPECT_EQ(n, 1u);
    const uint64_t first = reinterpret_cast<uint64_t>(Queue(0).GetInternal().GetBackupJitMem()->GetCpuAddr());
    EXPECT_EQ(slot, first) << "the allocation took the first backup slot";
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    ASSERT_EQ(Wait(released), 0u);
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(slot), 0u) << "the work queue took the memory back";
    EXPECT_EQ(KmdModelQueueCpFault(m_queueIds[0]), 0u);
}

// A release of just-in-time memory refused without a loss (its ring full
// and the dispatch failing) gives back the two msyncs and the record it
// took.  With the command ring full nothing of it was queued; with the work
// queue full the command ring's set of its first msync is, and that msync
// goes once the set has run.
TEST_F(ClSubmitTest, ARefusedJitReleaseGivesBackItsMsyncs)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer cb = Record(0, [](Core::CommandBuffer& b) {
        auto* record = reinterpret_cast<Core::JitMem*>(
            b.GetImpl().GetCommandMemAllocator()->AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA));
        ASSERT_NE(record, nullptr);
        *record = Core::JitMem{0, 4096, UINT32_MAX};
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
        b.GetCommandListPool()->AppendJitMem(record, 2);
    });
    Core::CommandListImpl& list = *NormalLists(Buffer(cb)).at(0);
    Core::QueueInternal& queue = Queue(0).GetInternal();
    Base::TriQueue& triQueue = *queue.GetTriQueue();
    Base::Msync* filler = Core::SyncManager::GetMsync(Context(), nullptr, 0);
    ASSERT_NE(filler, nullptr);
    for (const bool workQueueFull : {false, true}) {
        SCOPED_TRACE(workQueueFull ? "work queue full" : "command ring full");
        ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
        const size_t tokens = FreePoolTokens(Context());
        if (workQueueFull) {
            wq_work_entry* entry = nullptr;
            while (triQueue.GetEntry(entry) == Base::TRIQ_SUCCESS) {
            }
        } else {
            const uint32_t fill = triQueue.FreeCmdEntries();
            std::vector<Gpu::CqCmdQEntry*> entries(fill);
            ASSERT_EQ(triQueue.GetEntry(entries.data(), fill), Base::TRIQ_SUCCESS);
            Core::CqEntry::SetFields nothing;   // notifies no one, writes nothing
            nothing.address = filler->GetSemAddress();
            for (Gpu::CqCmdQEntry* entry : entries) {
                Core::CqEntry::FillSet(entry, nothing);
            }
        }
        KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
        EXPECT_EQ(Core::ReleaseJitMemFreeSync(queue, list), EC_OUT_OF_HOST_MEMORY);
        KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 0, 0);
        ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
        ASSERT_EQ(queue.Dispatch(), 0u);
        KmdModelPump();
        EXPECT_TRUE(Eventually([&] { return FreePoolTokens(Context()) == tokens; }))
            << tokens - FreePoolTokens(Context()) << " tokens held";
    }
    Context().FreeMsync(filler);
    EXPECT_FALSE(triQueue.IsLost());
}

// The release of a batch's resumption memory refused for a loss (its
// notification finds the ring full, then the queue faults) leaves its
// callback to the loss flow, which frees the memory, the msync and the
// record; taken back, the memory was never freed.  The completion thread
// is held so that the refusal comes before the flow.
TEST_F(ClSubmitTest, AResumptionReleaseRefusedForALossLeavesItsCallbackToTheFlow)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    Core::QueueInternal& queue = Queue(0).GetInternal();
    Base::TriQueue& triQueue = *queue.GetTriQueue();
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    // Room for the wait for the channels only.
    const Base::TriQueue::EntryMark mark = triQueue.MarkEntries();
    const uint32_t room = triQueue.FreeCmdEntries();
    ASSERT_EQ(queue.WaitCommands(Core::SYNC_CHANNEL_ALL), 0u);
    const uint32_t waits = room - triQueue.FreeCmdEntries();
    ASSERT_TRUE(triQueue.TakeBackEntries(mark));
    Base::Msync* filler = Core::SyncManager::GetMsync(Context(), nullptr, 0);
    ASSERT_NE(filler, nullptr);
    {
        const uint32_t fill = triQueue.FreeCmdEntries() - waits;
        std::vector<Gpu::CqCmdQEntry*> entries(fill);
        ASSERT_EQ(triQueue.GetEntry(entries.data(), fill), Base::TRIQ_SUCCESS);
        Core::CqEntry::SetFields nothing;   // notifies no one, writes nothing
        nothing.address = filler->GetSemAddress();
        for (Gpu::CqCmdQEntry* entry : entries) {
            Core::CqEntry::FillSet(entry, nothing);
        }
    }
    Core::HostMemAllocator& host = *queue.GetHostMemAllocator();
    auto* allocator = host.NewObject<Core::CommandMemAllocator>(queue.GetDevMemCtx(), Core::ApiMode::VULKAN, host);
    ASSERT_NE(allocator, nullptr);
    ASSERT_EQ(allocator->Init(), 0u);
    std::vector<bool> usedBefore(Base::MSYNC_POOL_TOKENS);
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        usedBefore[token] = !Context().IsPoolObjectFree(token);
    }
    const uint64_t scope = KmdModelLogScopeOpen(-1);
    std::atomic<uint32_t> released{99};
    std::thread submitter([&] { released = Core::SubmitResumeRenderPass(queue, allocator); });
    // The notification found the ring full and dispatched it: its callback
    // is registered.
    EXPECT_TRUE(Eventually([&] { return KmdModelLogScopeCount(scope, Kmd::CMD_QUEUE_DISPATCH) >= 1; }));
    KmdModelLogScopeClose(scope);
    // Its msync and the channel wait's: each callback runs once, in the
    // flow.
    static std::atomic<Base::Msync*> watched[2];
    static std::atomic<int> deliveries[2];
    size_t taken = 0;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        if (!usedBefore[token] && !Context().IsPoolObjectFree(token)) {
            ASSERT_LT(taken, 2u) << "the release's msync and the channel wait's";
            deliveries[taken] = 0;
            watched[taken++] = Context().GetPoolObject(token);
        }
    }
    ASSERT_EQ(taken, 2u);
    Base::Msync::SetDeliveryHook([](Base::Msync* msync) {
        for (size_t i = 0; i < 2; ++i) {
            if (msync == watched[i].load()) {
                ++deliveries[i];
            }
        }
    });
    {
        CompletionThreadHold hold(Context());
        ASSERT_TRUE(hold.Hold());
        ASSERT_EQ(KmdModelSetQueueFault(m_queueIds[0], 1), 1);
        submitter.join();
        EXPECT_EQ(released.load(), EC_DEVICE_LOST);
    }
    EXPECT_TRUE(Eventually([] { return deliveries[0].load() == 1 && deliveries[1].load() == 1; }))
        << deliveries[0].load() << " and " << deliveries[1].load() << " deliveries";
    Base::Msync::SetDeliveryHook(nullptr);
    Context().FreeMsync(filler);
    EXPECT_EQ(vkDeviceWaitIdle(m_device), VK_ERROR_DEVICE_LOST);
}

// With "Queue.WfiAfterCmdlist" on, each command list is followed by one
// wait-for-idle on all five channels.
TEST_F(ClSubmitTest, WaitForIdleAfterEveryListWhenSwitchedOn)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer cb = Record(0, [](Core::CommandBuffer& b) {
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
        ASSERT_EQ(b.GetCommandListPool()->PrepareNewCommandList(Gpu::EMIT_CHANNEL_COMPUTE), 0u);
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
    });
    Core::SetQueueSwitches(Core::QueueSwitches{false, true, false, false});
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    const ErrorCode submitted = Submit(0, {cb});
    Core::SetQueueSwitches(Core::QueueSwitches{false, false, false, false});
    ASSERT_EQ(submitted, 0u);
    const std::vector<RingEntry> ring = DumpRing(0);
    ASSERT_EQ(ring.size(), 4u);
    for (size_t i : {0, 2}) {
        EXPECT_FALSE(ring[i].command);
        EXPECT_EQ(ring[i + 1].op, Gpu::CQ_ENTRY_WAIT_FOR_IDLE);
        EXPECT_EQ(ring[i + 1].wfiChannels, 0x3Bu);
    }
}


// The command buffers of the other API flavours' submissions: their lists
// go to the ring as they are, a simultaneous-use buffer without the
// work-queue bracket, and a protected record runs its chains between the
// mode switches.
TEST_F(ClSubmitTest, RecordCommandBuffersRunWithoutTheBracketAndProtectedAsARecord)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(true));
    const VkCommandBuffer cb = Record(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, [](Core::CommandBuffer& b) {
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
    });
    Core::QueueInternal& queue = Queue(0).GetInternal();
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    ASSERT_EQ(Core::SubmitCommandBuffers(queue, &Buffer(cb), 1, false), 0u);
    ASSERT_EQ(queue.Dispatch(), 0u);
    std::vector<RingEntry> ring = DumpRing(0);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_FALSE(ring[0].command);
    uint32_t bytes = 0;
    std::vector<uint8_t> work(1 << 16);
    EXPECT_EQ(KmdModelDumpRing(m_queueIds[0], KMD_RING_WORK, work.data(), 1, &bytes), 0u);

    ASSERT_EQ(Core::SubmitCommandBuffers(queue, &Buffer(cb), 1, true), 0u);
    EXPECT_FALSE(queue.InProtected());
    ASSERT_EQ(queue.Dispatch(), 0u);
    ring = DumpRing(0);
    ASSERT_EQ(ring.size(), 6u);
    EXPECT_TRUE(ring[2].protectedSwitch);
    EXPECT_FALSE(ring[3].command);
    EXPECT_TRUE(ring[5].protectedSwitch);

    Core::Fence& fence = MakeFence();
    ASSERT_EQ(Submit(0, {}, &fence), 0u);
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    EXPECT_EQ(Wait(fence), 0u);
}


// A batch that fails at its second buffer takes back the job chains the
// first one wrote; the queue then runs the next submission alone.
TEST_F(ClSubmitTest, FailedBatchTakesBackTheListsAlreadyQueued)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer cb = Record(0, [](Core::CommandBuffer& b) {
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
        ASSERT_EQ(b.GetCommandListPool()->PrepareNewCommandList(Gpu::EMIT_CHANNEL_COMPUTE), 0u);
        EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE);
    });
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Submit(0, {cb, VK_NULL_HANDLE}), EC_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("CommandBuffer is null."), std::string::npos) << log;
    EXPECT_TRUE(DumpRing(0).empty());

    Core::Fence& fence = MakeFence();
    ASSERT_EQ(Submit(0, {}, &fence), 0u);
    ASSERT_EQ(KmdModelPauseQueue(m_queueIds[0], 0), 1);
    EXPECT_EQ(Wait(fence), 0u);
    uint64_t addresses[2];
    int chainEnds[2];
    EXPECT_EQ(KmdModelQueueEmits(m_queueIds[0], Gpu::EMIT_CHANNEL_COMPUTE, addresses, chainEnds, 2), 0u);
}

// A submission of the other API flavours that must wait keeps its command
// buffers: the copy takes them over from the caller's array, and the retry
// after the queue's recovery runs their lists from the copy, once.
TEST_F(ClSubmitTest, KeptRecordRunsTheCommandBuffersItTookOverOnce)
{
    ASSERT_NO_FATAL_FAILURE(CreateDevice(false));
    const VkCommandBuffer cb = Record(0, [](Core::CommandBuffer& b) { EmitNullJob(b, Gpu::EMIT_CHANNEL_COMPUTE); });
    const size_t lists = NormalLists(Buffer(cb)).size();
    ASSERT_GT(lists, 0u);
    Core::Device& device = *Core::ApiObjectCast<Core::Device*>(m_device);
    Core::QueueInternal queue(&Context(), reinterpret_cast<uint64_t>(device.GetDevMemoryCtx()), &m_host,
                              device.GetDevMemAllocator(), Core::ApiMode::GLES);
    const Core::QueueCreateInfo create = {0, 0, 0, Core::QUEUE_GLOBAL_PRIORITY_MEDIUM, 1.0f};
    ASSERT_EQ(queue.Init(Core::QueueInitInfo{1, &create, 0, false, nullptr, &Core::RecordingCommandBufferOps()}),
              0u);
    uint32_t id = 0;
    uint64_t page = 0;
    queue.GetTriQueue()->GetSWCtx(id, page);

    // Faulted, the queue keeps the submission until the completion thread
    // has reset it.
    CompletionThreadHold hold(Context());
    ASSERT_TRUE(hold.Hold());
    ASSERT_EQ(KmdModelSetQueueFault(id, 1), 1);
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    Core::Fence& fence = MakeFence();
    static std::atomic<int> completed{0};
    completed = 0;
    Core::QueueSubmitInfo record = {};
    record.commandBufferCount = 1;
    record.commandBuffers = &Buffer(cb);
    record.fence = &fence;
    record.completion = [](void*) { ++completed; };
    ASSERT_EQ(queue.Submit(record), 0u);
    EXPECT_EQ(completed.load(), 0);
    EXPECT_TRUE(NormalLists(Buffer(cb)).empty()) << "the copy took the lists over";

    hold.Release();
    ASSERT_TRUE(Eventually([] { return completed.load() == 1; }));
    std::vector<Gpu::CqCmdQEntry> raw(512);
    uint32_t bytes = 0;
    const size_t n = KmdModelDumpRing(id, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
    size_t chains = 0;
    for (size_t i = 0; i < n && i < raw.size(); ++i) {
        chains += Decode(raw[i]).command ? 0 : 1;
    }
    EXPECT_EQ(chains, lists);
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    EXPECT_EQ(Wait(fence), 0u);
    queue.Destroy();
    // The loss was the whole context's: the device's own queues answer it
    // once, and are reset.
    EXPECT_EQ(vkDeviceWaitIdle(m_device), VK_ERROR_DEVICE_LOST);
}

}  // namespace
