// Sparse binding on the emulated device: binds become work-queue page bind
// and unbind operations whose pages read back through the sparse range, and
// the tile walk of image binds.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sparse_binder.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/queue_ring_fixture.h"
#include "umd/vulkan/device/tests/sync_test_values.h"
#include "umd/vulkan/resource/buffer.h"

namespace {


// One decoded work-ring entry: the operation code and its first three 64-bit operands. In the
// expectations below, op 3 binds and op 4 unbinds; w0 is the address in the sparse range, w1 the
// backing address (0 for an unbind) and w2 the number of 4 KiB pages.
struct WqOp {
    uint32_t op;
    uint64_t w0, w1, w2;
};

// Gives each test its own emulated queue. Tests pause that queue to read the entries a bind wrote,
// or let it run to see the resulting mapping through the CPU.
class SparseBinderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenEmulatedQueue(context, host, devMem, queue, id));
    }
    void TearDown() override
    {
        // A test may end with the queue still paused, so it is resumed before anything it uses is
        // torn down.
        KmdModelPauseQueue(id, 0);
        // The fence and the queue go before the memory that queued binds may name, and the context
        // closes last. CloseEmulatedQueue therefore receives an already empty queue pointer.
        fence.reset();
        queue.reset();
        for (Core::DeviceMemory* memory : memories) {
            devMem->Free(*memory);
        }
        CloseEmulatedQueue(context, devMem, queue);
    }
    // Records the allocation so that TearDown frees it; tests must not free it themselves. A
    // failed allocation is reported without stopping the test, and the returned pointer may then
    // be null.
    Core::DeviceMemory* Alloc(Core::DevMemTypes type, uint64_t size)
    {
        Core::DeviceMemory* memory = nullptr;
        EXPECT_EQ(devMem->Alloc(type, size, 4096, memory, nullptr), 0u);
        if (memory != nullptr) {
            memories.push_back(memory);
        }
        return memory;
    }
    // Copies the work ring without running it, so it shows a bind's entries only while the queue
    // is paused. Only slot 0 of each entry is decoded.
    std::vector<WqOp> DumpWork()
    {
        std::vector<wq_work_entry> raw(64);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(id, KMD_RING_WORK, raw.data(), raw.size(), &bytes);
        std::vector<WqOp> out;
        // The returned count is checked against the buffer as well, so a ring holding more than 64
        // entries cannot cause a read past the copy.
        for (size_t i = 0; i < n && i < raw.size(); ++i) {
            WqOp op = {raw[i].slot[0].op, 0, 0, 0};
            // The operands lie at byte offsets 0, 8 and 16; memcpy reads them as 64-bit values
            // without relying on their alignment.
            std::memcpy(&op.w0, raw[i].slot[0].operands, 8);
            std::memcpy(&op.w1, raw[i].slot[0].operands + 8, 8);
            std::memcpy(&op.w2, raw[i].slot[0].operands + 16, 8);
            out.push_back(op);
        }
        return out;
    }
    // The fixture keeps one fence, created unsignalled. A second call destroys the first fence, so
    // the earlier handle must have been waited on and must not be used again.
    VkFence MakeFence()
    {
        fence = std::make_unique<Core::Fence>();
        const VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(fence->Init(context, host, info), 0u);
        return reinterpret_cast<VkFence>(fence.get());
    }

    // Declared first so that it is destroyed last, after the members that were set up with it.
    Base::BaseContext context;
    Core::HostMemAllocator host;
    std::optional<Core::DevMemAllocator> devMem;
    std::unique_ptr<Core::QueueInternal> queue;
    std::unique_ptr<Core::Fence> fence;
    std::vector<Core::DeviceMemory*> memories;
    uint32_t id = 0;
};

TEST_F(SparseBinderTest, BufferBindsMapTheNamedPagesAndUnbindsTakeThemAway)
{
    Core::DeviceMemory* sparse = Alloc(Core::DEV_MEM_TYPE_SPARSE, 4 * 4096);
    Core::DeviceMemory* backing = Alloc(Core::DEV_MEM_TYPE_INTERNAL_UNCACHED, 2 * 4096);
    ASSERT_NE(sparse, nullptr);
    ASSERT_NE(backing, nullptr);
    auto* bytes = reinterpret_cast<uint8_t*>(backing->GetCpuAddr());
    ASSERT_NE(bytes, nullptr);
    // Byte 5 becomes 5 * 7 + 1 = 36, which differs from the 0xEE written later, so that write is
    // visible as a change.
    for (uint32_t i = 0; i < 2 * 4096; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Core::Buffer buffer;
    // The buffer needs nothing but the start of its sparse range; the bind's resource offset is
    // added to this address.
    buffer.SetSparseAddr(sparse->GetGpuAddr());

    // 4,097 bytes are two pages, placed one page into the range.
    const VkSparseMemoryBind bind = {4096, 4097, reinterpret_cast<VkDeviceMemory>(backing), 0, 0};
    const VkSparseBufferMemoryBindInfo bufferBind = {reinterpret_cast<VkBuffer>(&buffer), 1, &bind};
    VkBindSparseInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    info.bufferBindCount = 1;
    info.pBufferBinds = &bufferBind;

    // Holding the queue keeps the bind entry in the ring until DumpWork has read it.
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    VkFence handle = MakeFence();
    ASSERT_EQ(queue->BindSparse(1, &info, handle), 0u);
    const std::vector<WqOp> ops = DumpWork();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].op, 3u);
    EXPECT_EQ(ops[0].w0, sparse->GetGpuAddr() + 4096);
    EXPECT_EQ(ops[0].w1, backing->GetGpuAddr());
    EXPECT_EQ(ops[0].w2, 2u);
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    // The mapping may be read through the CPU only after this wait, since the bind is carried out
    // by the queue and not by the BindSparse call.
    ASSERT_EQ(Core::Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);

    // The sparse range's CPU view is its GPU address on this device.
    const auto* view = reinterpret_cast<const uint8_t*>(sparse->GetGpuAddr());
    // Both pages are compared in full, 8,192 bytes, although the bind asked for 4,097: mapping
    // works in whole pages.
    EXPECT_EQ(std::memcmp(view + 4096, bytes, 2 * 4096), 0);
    bytes[5] = 0xEE;
    EXPECT_EQ(view[4096 + 5], 0xEE) << "the range maps the backing pages themselves";

    // A null memory handle turns the bind into an unbind. Its size of 1 rounds up to one page, so
    // the page at offset 4096 goes and the one at 8192 stays.
    const VkSparseMemoryBind unbind = {4096, 1, VK_NULL_HANDLE, 0, 0};
    const VkSparseBufferMemoryBindInfo bufferUnbind = {reinterpret_cast<VkBuffer>(&buffer), 1, &unbind};
    info.pBufferBinds = &bufferUnbind;
    handle = MakeFence();
    ASSERT_EQ(queue->BindSparse(1, &info, handle), 0u);
    ASSERT_EQ(Core::Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
    // The unbound page is still read here, so the range has to stay readable; the test only
    // requires that the backing byte no longer shows.
    EXPECT_NE(view[4096 + 5], 0xEE);
    EXPECT_EQ(view[2 * 4096 + 5], bytes[4096 + 5]) << "only the one page was unbound";
}

TEST_F(SparseBinderTest, BadBindsAreRefused)
{
    Core::DeviceMemory* sparse = Alloc(Core::DEV_MEM_TYPE_SPARSE, 4096);
    Core::DeviceMemory* backing = Alloc(Core::DEV_MEM_TYPE_INTERNAL_UNCACHED, 4096);
    Core::Buffer buffer;
    buffer.SetSparseAddr(sparse->GetGpuAddr());
    VkBindSparseInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    info.bufferBindCount = 1;
    EXPECT_EQ(queue->BindSparse(1, &info, VK_NULL_HANDLE), EC_OUT_OF_HOST_MEMORY) << "null bind array";

    const VkSparseMemoryBind empty = {0, 0, reinterpret_cast<VkDeviceMemory>(backing), 0, 0};
    EXPECT_EQ(Core::SparseBinder::BindBuffer(queue->GetTriQueue(), reinterpret_cast<VkBuffer>(&buffer), 1, &empty,
                                             *devMem),
              EC_OUT_OF_HOST_MEMORY)
        << "zero pages";
    EXPECT_EQ(Core::SparseBinder::BindBuffer(queue->GetTriQueue(), VK_NULL_HANDLE, 1, &empty, *devMem),
              EC_OUT_OF_HOST_MEMORY);
    // Sizes round up to whole pages: 4096 still fits in one, and a single byte more takes a
    // second.
    EXPECT_EQ(Core::SparseBinder::PageCount(1), 1u);
    EXPECT_EQ(Core::SparseBinder::PageCount(4096), 1u);
    EXPECT_EQ(Core::SparseBinder::PageCount(4097), 2u);
}

// An image that answers the surface queries from a plain layout: plane p,
// sample s at base + p * 0x1000000 + s * 0x100000.
struct FakeImage {
    uint32_t width;
    uint32_t height;
    uint32_t samples;
    // Bytes from one slice to the next. A z offset of 1 adds 0x80000 to the address; the last case
    // below raises the stride to 1 GiB.
    uint64_t surfaceStride = 0x80000;
    Core::Format GetRealFormat() const { return VK_FORMAT_R8G8B8A8_UNORM; }
    uint32_t GetSamples() const { return samples; }
    uint32_t GetWidth(uint32_t) const { return width; }
    uint32_t GetHeight(uint32_t) const { return height; }
    uint64_t GetAddress(Core::Format, VkImageAspectFlags aspect, uint32_t, uint32_t, uint32_t sample) const
    {
        // The aspect is compared for equality, so a mask with both depth and stencil set would
        // yield plane 0. The walk has to ask for one aspect at a time to get 0x41000000 and
        // 0x42000000.
        const uint64_t plane = aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? 2 : aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? 1 : 0;
        return 0x40000000ULL + plane * 0x1000000 + sample * 0x100000;
    }
    // Bytes between rows of tiles. At 64 KiB this exceeds the bound part of a row in the multi-row
    // case, so its rows are not adjacent and each needs its own entry.
    uint64_t GetPlaneRowStride(Core::Format, VkImageAspectFlags, uint32_t, uint32_t) const { return 0x10000; }
    uint64_t GetSurfaceStride(Core::Format, VkImageAspectFlags, uint32_t, uint32_t) const { return surfaceStride; }
};

TEST_F(SparseBinderTest, ImageRegionsBindWholeRowsOfTiles)
{
    // Serves only as a source of addresses: some cases name far more than its one page, and the
    // entries are compared, not executed.
    Core::DeviceMemory* backing = Alloc(Core::DEV_MEM_TYPE_INTERNAL_UNCACHED, 4096);
    const VkDeviceMemory memory = reinterpret_cast<VkDeviceMemory>(backing);
    const uint64_t pa = backing->GetGpuAddr();
    struct Case {
        const char* name;
        // Width and height choose the tile size. The 63x1000 image gets 16x16 tiles, so one short
        // side is enough, while 256x256 gets 64x64 tiles.
        FakeImage image;
        VkImageAspectFlags aspect;
        VkOffset3D offset;
        // In the first case 20x20 grows to 32x32, which is two rows of two tiles. Each row is 2
        // KiB and takes one page entry, but the backing cursor moves by the 2,048 bytes, not by a
        // page.
        VkExtent3D extent;
        VkDeviceMemory memory;
        // Entries in ring order: aspects outermost, then samples. In the large case, x 64 skips
        // one 16 KiB tile and z 1 skips 0x80000; two tiles make 32 KiB, hence 8 pages. In the last
        // case, 4 * 0x40000000 is 0x100000000, which 32-bit arithmetic would wrap to 0.
        std::vector<WqOp> expected;
    };
    // 32-bit blocks: a 16x16 tile is 1 KiB, a 64x64 tile 16 KiB.
    const Case cases[] = {
        {"small image: 16x16 tiles, extent raised to powers of two", {63, 1000, 1}, VK_IMAGE_ASPECT_COLOR_BIT,
         {16, 32, 0}, {20, 20, 1}, memory,
         {{3, 0x40000000ULL + 1 * 1024 + 2 * 0x10000, pa, 1},
          {3, 0x40000000ULL + 1 * 1024 + 3 * 0x10000, pa + 2048, 1}}},
        {"large image: 64x64 tiles", {256, 256, 1}, VK_IMAGE_ASPECT_COLOR_BIT, {64, 0, 1}, {128, 64, 1}, memory,
         {{3, 0x40000000ULL + 0x80000 + 16384, pa, 8}}},
        {"wider than 2048 blocks is bound whole", {4096, 32, 1}, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0},
         {4096, 16, 1}, memory, {{3, 0x40000000ULL, pa, 64}}},
        {"no memory unbinds and moves no cursor", {63, 63, 2}, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16, 16, 1},
         VK_NULL_HANDLE, {{4, 0x40000000ULL, 0, 1}, {4, 0x40100000ULL, 0, 1}}},
        {"depth then stencil, every sample", {63, 63, 2}, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
         {0, 0, 0}, {16, 16, 1}, memory,
         {{3, 0x41000000ULL, pa, 1},
          {3, 0x41100000ULL, pa + 1024, 1},
          {3, 0x42000000ULL, pa + 2048, 1},
          {3, 0x42100000ULL, pa + 3072, 1}}},
        {"aspect 0 binds nothing", {63, 63, 1}, 0, {0, 0, 0}, {16, 16, 1}, memory, {}},
        {"a slice past 4 GiB", {256, 256, 1, 0x40000000}, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 4}, {64, 64, 1},
         memory, {{3, 0x40000000ULL + 0x100000000ULL, pa, 4}}},
    };
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroing also sets the memory offset to 0, so the backing cursor starts at the first byte
        // of the allocation.
        VkSparseImageMemoryBind bind = {};
        bind.subresource = {c.aspect, 0, 0};
        bind.offset = c.offset;
        bind.extent = c.extent;
        bind.memory = c.memory;
        ASSERT_EQ(Core::SparseBinder::BindImageRegions(host, *queue->GetTriQueue(), c.image, 1, &bind, *devMem), 0u);
        // Published only by a dispatch; the paused queue runs none of it.
        ASSERT_EQ(queue->Dispatch(), 0u);
        std::vector<WqOp> ops = DumpWork();
        // This has to stop the test on a mismatch, because the loop below indexes both lists by
        // the same number.
        ASSERT_EQ(ops.size(), c.expected.size());
        // What a kept bind is sized by: every entry the walk took.
        EXPECT_EQ(Core::SparseBinder::ImageBindEntries(c.image, bind), ops.size());
        for (size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ops[i].op, c.expected[i].op);
            EXPECT_EQ(ops[i].w0, c.expected[i].w0);
            EXPECT_EQ(ops[i].w1, c.expected[i].w1);
            EXPECT_EQ(ops[i].w2, c.expected[i].w2);
        }
        // Start the next case on an empty ring.
        // The reset waits for the loss flow the fault sends: a reset before
        // it would leave the queue lost again once it has run.
        ASSERT_EQ(KmdModelSetQueueFault(id, 1), 1);
        // Recovery reports EC_DEVICE_LOST even when it succeeds, so the check that the queue is
        // usable again is the IsLost call after it.
        ASSERT_EQ(Core::SyncManager::RecoverError(*queue->GetTriQueue(), *queue->GetBaseCtx()), EC_DEVICE_LOST);
        ASSERT_FALSE(queue->GetTriQueue()->IsLost());
        ASSERT_EQ(KmdModelSetQueueFault(id, 0), 1);
    }
}

}  // namespace
