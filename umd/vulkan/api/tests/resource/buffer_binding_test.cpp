// Buffer binding and the memory histogram, in this process: the driver
// linked into the test, on the emulated GPU.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/mmngr/mmngr_histogram.h"

namespace {

// Bytes counted under one usage of the Vulkan channel.
uint64_t UsageBytes(uint32_t usage)
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    // Without a histogram the count is zero before and after a bind, so the tests that expect a
    // change of kSize fail instead of passing unnoticed.
    if (histogram == nullptr) {
        return 0;
    }
    const Mmngr::HistogramBucket* buckets = histogram->GetCell(0, usage).GetHistogramRecord();
    uint64_t bytes = 0;
    // The sum over all size buckets lets the tests compare plain byte counts without knowing which
    // bucket an allocation falls in.
    for (uint32_t k = 0; k < Mmngr::HISTOGRAM_BUCKETS; ++k) {
        bytes += buckets[k].bytes.load();
    }
    return bytes;
}

// Gives each test its own emulated device and destroys the buffers and memories made through
// NewBuffer and NewMemory. The tests compare histogram readings taken before and after a step, so
// bytes counted earlier do not matter.
class BufferBindingTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(nullptr, m_instance, m_gpu, m_device)); }
    void TearDown() override
    {
        // Buffers go first, so no buffer is left bound to memory that has been freed.
        for (VkBuffer buffer : m_buffers) {
            vkDestroyBuffer(m_device, buffer, nullptr);
        }
        for (VkDeviceMemory memory : m_memories) {
            vkFreeMemory(m_device, memory, nullptr);
        }
        vkDestroyDevice(m_device, nullptr);
        vkDestroyInstance(m_instance, nullptr);
    }
    // Always uses the default allocator and registers the buffer for TearDown, so the caller must
    // not destroy it.
    VkBuffer NewBuffer(VkDeviceSize size)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      nullptr,
                                      0,
                                      size,
                                      VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                      VK_SHARING_MODE_EXCLUSIVE,
                                      0,
                                      nullptr};
        VkBuffer buffer = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(m_device, &info, nullptr, &buffer), VK_SUCCESS);
        m_buffers.push_back(buffer);
        return buffer;
    }
    // Allocates from memory type 0. The new memory is still pending: its backing is made by the
    // first map or the first bind, and the tests below depend on that.
    VkDeviceMemory NewMemory(VkDeviceSize size)
    {
        const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, 0};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(m_device, &info, nullptr, &memory), VK_SUCCESS);
        m_memories.push_back(memory);
        return memory;
    }

    // Only fills in the structure. The failure test creates from it directly, with flags or an
    // allocator that NewBuffer does not offer.
    VkBufferCreateInfo Info(VkDeviceSize size, VkBufferCreateFlags flags = 0) const
    {
        return {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                nullptr,
                flags,
                size,
                VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT,
                VK_SHARING_MODE_EXCLUSIVE,
                0,
                nullptr};
    }

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    std::vector<VkBuffer> m_buffers;
    std::vector<VkDeviceMemory> m_memories;
};

TEST_F(BufferBindingTest, FirstBindOfBackedMemoryMovesItToBufferUsageOnce)
{
    // 65536 bytes, far more than the 256-byte buffers, so the checks show that the whole
    // allocation changes usage and not just the bound range.
    constexpr VkDeviceSize kSize = 64 * 1024;
    const VkDeviceMemory memory = NewMemory(kSize);
    // Mapping backs the memory, counted as default usage.
    void* data = nullptr;
    ASSERT_EQ(vkMapMemory(m_device, memory, 0, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    vkUnmapMemory(m_device, memory);
    // Sampled after the mapping, when the memory is already counted as default. An earlier reading
    // would not include the bytes that the bind moves.
    const uint64_t defaultBefore = UsageBytes(Mmngr::MEM_USAGE_DEFAULT);
    const uint64_t bufferBefore = UsageBytes(Mmngr::MEM_USAGE_BUFFER);

    ASSERT_EQ(vkBindBufferMemory(m_device, NewBuffer(256), memory, 0), VK_SUCCESS);
    EXPECT_EQ(UsageBytes(Mmngr::MEM_USAGE_DEFAULT), defaultBefore - kSize);
    EXPECT_EQ(UsageBytes(Mmngr::MEM_USAGE_BUFFER), bufferBefore + kSize);

    // A second buffer on the same memory leaves the histogram alone.
    ASSERT_EQ(vkBindBufferMemory(m_device, NewBuffer(256), memory, 1024), VK_SUCCESS);
    // The expected values are still relative to the readings before the first bind; moving the
    // bytes a second time would make them differ by another 65536.
    EXPECT_EQ(UsageBytes(Mmngr::MEM_USAGE_DEFAULT), defaultBefore - kSize);
    EXPECT_EQ(UsageBytes(Mmngr::MEM_USAGE_BUFFER), bufferBefore + kSize);
}

TEST_F(BufferBindingTest, PendingMemoryIsBackedAtFirstBindAsBufferMemory)
{
    constexpr VkDeviceSize kSize = 32 * 1024;
    const VkDeviceMemory memory = NewMemory(kSize);
    // Sampled while the memory has no backing, so its 32768 bytes are in neither count yet.
    const uint64_t defaultBefore = UsageBytes(Mmngr::MEM_USAGE_DEFAULT);
    const uint64_t bufferBefore = UsageBytes(Mmngr::MEM_USAGE_BUFFER);
    const VkBuffer buffer = NewBuffer(512);
    ASSERT_EQ(vkBindBufferMemory(m_device, buffer, memory, 512), VK_SUCCESS);
    EXPECT_EQ(UsageBytes(Mmngr::MEM_USAGE_BUFFER), bufferBefore + kSize);
    // Unchanged, because memory backed by a bind is counted as buffer memory from the start and
    // does not pass through default usage.
    EXPECT_EQ(UsageBytes(Mmngr::MEM_USAGE_DEFAULT), defaultBefore);

    // The address is the backing's, made by the bind itself.
    const VkDeviceMemoryOpaqueCaptureAddressInfo memoryInfo{
        VK_STRUCTURE_TYPE_DEVICE_MEMORY_OPAQUE_CAPTURE_ADDRESS_INFO, nullptr, memory};
    const uint64_t base = vkGetDeviceMemoryOpaqueCaptureAddress(m_device, &memoryInfo);
    ASSERT_NE(base, 0u);
    const VkBufferDeviceAddressInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    // A buffer's address is the start of the backing plus the bind offset, here 512.
    EXPECT_EQ(vkGetBufferDeviceAddress(m_device, &bufferInfo), base + 512);
}

// Drives four failures in turn and checks the result code, the logged text and what is left
// behind. Checks made while stderr is captured are EXPECT, so a mismatch cannot leave the test
// with the capture still running.
TEST_F(BufferBindingTest, FailuresAreLoggedWithTheirMessages)
{
    // A sparse protected buffer.
    VkBuffer buffer = VK_NULL_HANDLE;
    // Vulkan does not allow sparse binding and protected memory together.
    const VkBufferCreateInfo refused =
        Info(4096, VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_PROTECTED_BIT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkCreateBuffer(m_device, &refused, nullptr, &buffer), VK_ERROR_INITIALIZATION_FAILED);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("init buffer object failed."), std::string::npos) << out;
    EXPECT_EQ(buffer, VK_NULL_HANDLE);

    // No host memory for the objects.
    CountingAllocator failing;
    // Affects only calls that are given these callbacks. NewBuffer further down passes none and
    // still succeeds.
    failing.FailAll(true);
    const VkBufferCreateInfo plain = Info(1024);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkCreateBuffer(m_device, &plain, &failing.callbacks, &buffer), VK_ERROR_OUT_OF_HOST_MEMORY);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("alloc buffer object failed."), std::string::npos) << out;
    buffer = NewBuffer(1024);
    const VkBufferViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buffer,
                                          VK_FORMAT_R32_UINT, 0, VK_WHOLE_SIZE};
    VkBufferView view = VK_NULL_HANDLE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkCreateBufferView(m_device, &viewInfo, &failing.callbacks, &view), VK_ERROR_OUT_OF_HOST_MEMORY);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("alloc bufferview object failed."), std::string::npos) << out;
    EXPECT_EQ(view, VK_NULL_HANDLE);

    // No device memory to back a pending memory at its first bind: the
    // buffer stays unbound.
    const VkDeviceMemory memory = NewMemory(256ULL << 20);
    // Set after NewMemory and withdrawn right after the bind, before the results are checked, so
    // that only the bind meets the failure.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    testing::internal::CaptureStderr();
    const VkResult result = vkBindBufferMemory(m_device, buffer, memory, 0);
    out = testing::internal::GetCapturedStderr();
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_NE(out.find("alloc memory failed (1)"), std::string::npos) << out;
    const VkBufferDeviceAddressInfo address{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    // Address 0 shows that the failed bind left no partial binding on the buffer.
    EXPECT_EQ(vkGetBufferDeviceAddress(m_device, &address), 0u);
    // Once memory is there again the same bind succeeds.
    EXPECT_EQ(vkBindBufferMemory(m_device, buffer, memory, 0), VK_SUCCESS);
    EXPECT_NE(vkGetBufferDeviceAddress(m_device, &address), 0u);
}

}  // namespace
