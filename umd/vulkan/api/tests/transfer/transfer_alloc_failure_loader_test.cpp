// Transfers recorded through the system loader on the emulated device with
// each host allocation of their command pool refused in turn: a refused
// allocation fails the recording as host memory, never as device memory the
// device did not lack, and a recording that fails nothing succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/utils/testsupport/host_allocator.h"

namespace {

class TransferAllocFailureLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            KREL_LOADER_FN(vkDestroyImage)(m_device, m_image, nullptr);
            KREL_LOADER_FN(vkDestroyBuffer)(m_device, m_buffer, nullptr);
            for (VkDeviceMemory memory : m_memories) {
                KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
            }
        }
        LoaderDevice::TearDown();
    }

    VkDeviceMemory Bind(const VkMemoryRequirements& needs)
    {
        uint32_t type = 0;
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        m_memories.push_back(memory);
        return memory;
    }

    void Make()
    {
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_R8G8B8A8_UNORM;
        image.extent = {kExtent, kExtent, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &image, nullptr, &m_image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, m_image, &needs);
        ASSERT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, m_image, Bind(needs), 0), VK_SUCCESS);
        const VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                        nullptr,
                                        0,
                                        kExtent * kExtent * 4,
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        VK_SHARING_MODE_EXCLUSIVE,
                                        0,
                                        nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateBuffer)(m_device, &buffer, nullptr, &m_buffer), VK_SUCCESS);
        KREL_LOADER_FN(vkGetBufferMemoryRequirements)(m_device, m_buffer, &needs);
        ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, m_buffer, Bind(needs), 0), VK_SUCCESS);
    }

    static constexpr uint32_t kExtent = 32;
    VkImage m_image = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> m_memories;
};

TEST_F(TransferAllocFailureLoaderTest, ARefusedHostAllocationFailsTheRecordingAsHostMemory)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    // A whole-image region and a square inside it: the frame-shader and the
    // binning-and-rendering routes, both ways.
    const VkBufferImageCopy regions[2] = {
        {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}},
        {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {8, 8, 0}, {8, 8, 1}},
    };
    const VkClearColorValue colour{{0.25f, 0.5f, 0.75f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    bool succeeded = false;
    uint64_t failures = 0;
    for (uint64_t n = 1; n < 600 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        TestSupport::HostAllocator counter;
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, &counter.callbacks, &pool), VK_SUCCESS);
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(cb, &begin), VK_SUCCESS);
        counter.FailOnly(n);
        KREL_LOADER_FN(vkCmdClearColorImage)(cb, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        KREL_LOADER_FN(vkCmdCopyBufferToImage)(cb, m_buffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2,
                                               regions);
        KREL_LOADER_FN(vkCmdCopyImageToBuffer)(cb, m_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_buffer, 2,
                                               regions);
        const VkResult result = KREL_LOADER_FN(vkEndCommandBuffer)(cb);
        if (result == VK_SUCCESS) {
            succeeded = true;
        } else {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            ++failures;
        }
        KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, &counter.callbacks);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 3u);
}

}  // namespace
