// A Vulkan queue on the emulated device, held so that what it queues stays
// on the ring to be read back exactly, and the ring entries a queue writes
// for semaphore sets, waits and wait-for-idle, built from their field
// positions.
#ifndef UMD_VULKAN_DEVICE_TESTS_QUEUE_RING_FIXTURE_H
#define UMD_VULKAN_DEVICE_TESTS_QUEUE_RING_FIXTURE_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/device/tests/emulated_context.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_command_list.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/device_memory_rig.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"

using Raw = std::array<uint64_t, 4>;

// Entries as the ring holds them, from the field positions of a command
// entry: header in bits 32-63, semaphore address and token in word 1,
// value in word 2.
inline Raw Command(uint32_t opCode2, bool subFlag, uint32_t subChannel, uint64_t high16, uint64_t word1, uint64_t value)
{
    return {(1ULL << 1) | (uint64_t{opCode2} << 33) | (1ULL << 43) | (uint64_t{subFlag} << 44) |
                (uint64_t{subChannel} << 45) | (high16 << 48),
            word1, value, 0};
}
inline uint64_t Address(uint64_t address)
{
    return (address & 0xFFFFFFFFULL) | (((address >> 32) & 0xFFFFULL) << 32);
}
inline Raw SetEntry(uint32_t subChannel, uint64_t address, uint64_t value, uint32_t mode, bool notify, uint32_t token)
{
    return Command(3, true, subChannel, mode,
                   Address(address) | (uint64_t{notify} << 48) | (uint64_t{token & 0x3FFFU} << 50), value);
}
inline Raw WaitEntry(uint32_t subChannel, uint64_t address, uint64_t value)
{
    return Command(1, true, subChannel, 0, Address(address), value);
}
inline Raw WfiEntry(uint32_t extraInfo)
{
    return Command(2, false, 0, extraInfo, 0, 0);
}

// Channel bit to the sub-channel the ring names it by.
constexpr uint32_t kSub1 = 1, kSub2 = 0, kSub4 = 2, kSub8 = 3;

// A parameter as a recorded list holds it.
struct TestSyncList {
    Core::SyncParam param;
    uint32_t type = 0;
    const Core::SyncParam* GetSyncParam() const { return &param; }
    uint32_t GetSyncCommandType() const { return type; }
};

// Keeps what is recorded into it as sync command lists, as a command
// buffer's pool does.
struct TestSyncPool {
    std::vector<TestSyncList> lists;
    ErrorCode PrepareSyncCommandList(const Core::SyncParam& param)
    {
        lists.push_back(TestSyncList{param, 0});
        return EC_SUCCESS;
    }
};

// Opens the emulated device afresh, with its device memory, and makes one
// medium-priority queue of family 0 on it; id is the kernel queue it runs
// on.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void OpenEmulatedQueue(Base::BaseContext& context, Core::HostMemAllocator& host,
                              std::optional<Core::DevMemAllocator>& devMem, std::unique_ptr<Core::QueueInternal>& queue,
                              uint32_t& id)
{
    ASSERT_EQ(OpenEmulatedContext(context), 0u);
    ASSERT_EQ(OpenDeviceMemory(context, host, devMem), 0u);
    queue = std::make_unique<Core::QueueInternal>(&context, reinterpret_cast<uint64_t>(devMem->GetDevMemCtx()),
                                                  &host, &*devMem, Core::ApiMode::VULKAN);
    const Core::QueueCreateInfo record = {0, 0, 0, Core::QUEUE_GLOBAL_PRIORITY_MEDIUM, 1.0f};
    ASSERT_EQ(queue->Init(Core::QueueInitInfo{1, &record, 0, false, nullptr}), 0u);
    uint64_t page = 0;
    queue->GetTriQueue()->GetSWCtx(id, page);
}

// Undoes OpenEmulatedQueue, queue first; whatever else the test made on the
// context or from the device memory must be gone before.
inline void CloseEmulatedQueue(Base::BaseContext& context, std::optional<Core::DevMemAllocator>& devMem,
                               std::unique_ptr<Core::QueueInternal>& queue)
{
    queue.reset();
    CloseDeviceMemory(context, devMem);
    KmdModelReset();
}

class QueueRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);   // assemble channel 0x8
        ASSERT_NO_FATAL_FAILURE(OpenEmulatedQueue(context, host, devMem, queue, id));
        ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    }
    void TearDown() override
    {
        Core::SetQueueSwitches(Core::QueueSwitches{});
        KmdModelPauseQueue(id, 0);
        CloseEmulatedQueue(context, devMem, queue);
    }
    ErrorCode Submit(const Core::SyncParam& param, uint32_t type = 0)
    {
        TestSyncList list{param, type};
        return Core::SubmitSyncCommandList(*queue, list);
    }
    // Runs every list of the pool on the queue, in order.
    ErrorCode Submit(const TestSyncPool& pool)
    {
        for (const TestSyncList& list : pool.lists) {
            const ErrorCode result = Core::SubmitSyncCommandList(*queue, list);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        return EC_SUCCESS;
    }
    // Publishes what is queued (the queue stays held) and returns it.
    std::vector<Raw> Published()
    {
        EXPECT_EQ(queue->Dispatch(), 0u);
        std::vector<Raw> raw(64);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(id, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
        EXPECT_EQ(bytes, 32u);
        raw.resize(n < raw.size() ? n : raw.size());
        return raw;
    }
    // Lets the queue run everything published; true once it has.
    bool RunAll()
    {
        if (KmdModelPauseQueue(id, 0) != 1 || queue->Dispatch() != 0) {
            return false;
        }
        uint32_t read = 0, write = 0;
        return Eventually([&] {
            KmdModelPump();
            return KmdModelQueueIndices(id, &read, &write) == 1 && read == write;
        });
    }
    size_t FreeTokens() { return FreePoolTokens(context); }

    Base::BaseContext context;
    Core::HostMemAllocator host;
    std::optional<Core::DevMemAllocator> devMem;
    std::unique_ptr<Core::QueueInternal> queue;
    uint32_t id = 0;
};

#endif
