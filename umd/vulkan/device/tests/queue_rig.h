// A kernel context with one queue on the emulated device, and the ring
// entries read back from the model, for the queue tests.
#ifndef UMD_VULKAN_DEVICE_TESTS_QUEUE_RIG_H
#define UMD_VULKAN_DEVICE_TESTS_QUEUE_RIG_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/device/tests/emulated_context.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/desc/cq_entry.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/tests/device_memory_rig.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"

namespace QueueTest {

using Core::Fence;
using Core::Semaphore;

// One ring entry cut down to what the tests compare. DumpRing copies the raw ring from the model,
// Decode turns each entry into this form, and IndexOf with one of the Is... matchers finds a
// position, so that tests can check the order of entries.
struct Entry {
    bool chain;
    uint32_t op;   // commands: 1 wait, 3 set
    uint64_t address;
    uint64_t value;
};

// Bit 1 tells the two layouts apart: clear is a chain to another address, set is a command.
inline Entry Decode(const Gpu::CqCmdQEntry& e)
{
    using namespace Gpu::CqEntryField;
    if (DescLayout::GetBits(&e, 1, 1) == 0) {
        // The low address part is stored without its two zero bits: a 30-bit field of 0x400 with 1
        // in the upper 16 bits gives 0x100001000.
        const uint64_t address = (DescLayout::GetBits(&e, 2, 30) << 2) | (DescLayout::GetBits(&e, 32, 16) << 32);
        return {true, 0, address, 0};
    }
    // Only 48 bits of word 1 are taken, because a set keeps its notify flag and token above the
    // address; with them the address would not match a semaphore's.
    return {false, static_cast<uint32_t>(DescLayout::GetBits(&e, 33, 10)),
            DescLayout::GetBits(&e, 64, 48), DescLayout::GetBits(&e, 128, 64)};
}

// One kernel context with a queue of the given API mode on it; the queues
// take command buffers through ops, when given.  The context's own objects
// (its msyncs among them) come from contextHost.
struct QueueRig {
    explicit QueueRig(Core::ApiMode apiMode = Core::ApiMode::VULKAN, const Core::QueueCommandBufferOps* ops = nullptr,
                      const Core::HostMemAllocator& contextHost = Core::HostMemAllocator())
        : context(contextHost), commandBufferOps(ops)
    {
        // Device memory is opened only once the context is up; after a failure here queue stays
        // null, so tests check ok first.
        ok = InitTestContext(context) == 0 && OpenDeviceMemory(context, host, devMem) == 0;
        if (!ok) {
            return;
        }
        queue = MakeQueue(apiMode, id);
        ok = queue != nullptr;
    }
    // A further queue on the same context; null when it cannot be made.
    std::unique_ptr<Core::QueueInternal> MakeQueue(Core::ApiMode apiMode, uint32_t& queueId)
    {
        // The queue is given pointers to the rig's context, host and device memory, so a further
        // queue, which its caller owns, must be destroyed before the rig.
        auto made = std::make_unique<Core::QueueInternal>(
            &context, reinterpret_cast<uint64_t>(devMem->GetDevMemCtx()), &host, &*devMem, apiMode);
        const Core::QueueCreateInfo record = {0, 0, 0, Core::QUEUE_GLOBAL_PRIORITY_MEDIUM, 1.0f};
        if (made->Init(Core::QueueInitInfo{1, &record, 0, false, nullptr, commandBufferOps}) != 0) {
            return nullptr;
        }
        uint64_t page = 0;
        made->GetTriQueue()->GetSWCtx(queueId, page);
        return made;
    }
    ~QueueRig()
    {
        // A test may leave the queue held, so it is let go first; then the objects go, then the
        // queue, and last the device memory the queue was given.
        KmdModelPauseQueue(id, 0);
        semaphores.clear();
        fences.clear();
        queue.reset();
        CloseDeviceMemory(context, devMem);
    }
    Fence& MakeFence()
    {
        // Each fence has its own allocation, so references handed out earlier stay valid when the
        // vector grows.
        fences.push_back(std::make_unique<Fence>());
        const VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(fences.back()->Init(context, host, info), 0u);
        return *fences.back();
    }
    Semaphore* MakeSemaphore(Core::SemaphoreType type, uint64_t initial = 0, uint32_t exportTypes = 0)
    {
        semaphores.push_back(std::make_unique<Semaphore>(&context, &host));
        EXPECT_EQ(semaphores.back()->Init(Core::SemaphoreInitInfo{type, initial, exportTypes}), 0u);
        return semaphores.back().get();
    }
    // Token msyncs free in the context's pool.
    size_t FreeTokens() { return FreePoolTokens(context); }
    uint32_t WriteIndex() const
    {
        uint64_t ring = 0;
        uint32_t index = 0;
        queue->GetTriQueue()->GetCqCmdQEntries(ring, index);
        return index;
    }
    std::vector<Entry> DumpRing() const { return DumpRing(id); }
    // Static, so that the ring of a queue from MakeQueue can be read by its id too.
    static std::vector<Entry> DumpRing(uint32_t queueId)
    {
        std::vector<Gpu::CqCmdQEntry> raw(256);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(queueId, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
        std::vector<Entry> out;
        // Bounded by the buffer as well as by the reported count: a count of 300 would still
        // decode only 256 entries.
        for (size_t i = 0; i < n && i < raw.size(); ++i) {
            out.push_back(Decode(raw[i]));
        }
        return out;
    }

    bool ok = false;
    Base::BaseContext context;
    Core::HostMemAllocator host;
    std::optional<Core::DevMemAllocator> devMem;
    std::unique_ptr<Core::QueueInternal> queue;
    std::vector<std::unique_ptr<Fence>> fences;
    std::vector<std::unique_ptr<Semaphore>> semaphores;
    uint32_t id = 0;
    // Set before the constructor's body runs, since MakeQueue passes it to every queue; with null,
    // a submission holding command buffers is refused.
    const Core::QueueCommandBufferOps* commandBufferOps = nullptr;
};

// The search includes from itself; a miss, an empty list or a from past the end gives SIZE_MAX,
// which is larger than any index.
inline size_t IndexOf(const std::vector<Entry>& entries, bool (*match)(const Entry&, uint64_t), uint64_t key, size_t from = 0)
{
    for (size_t i = from; i < entries.size(); ++i) {
        if (match(entries[i], key)) {
            return i;
        }
    }
    return SIZE_MAX;
}

inline bool IsChain(const Entry& e, uint64_t address)
{
    return e.chain && e.address == address;
}
inline bool IsWaitOn(const Entry& e, uint64_t address)
{
    return !e.chain && e.op == Gpu::CQ_ENTRY_SEM_WAIT && e.address == address;
}
inline bool IsSetOf(const Entry& e, uint64_t address)
{
    return !e.chain && e.op == Gpu::CQ_ENTRY_SEM_SET && e.address == address;
}

}  // namespace QueueTest

#endif
