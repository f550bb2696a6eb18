// Transfers recorded through the system loader on the emulated device with
// each host allocation of their command pool refused in turn: a refused
// allocation fails the recording as host memory, never as device memory the
// device did not lack, and a recording that fails nothing succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/utils/testsupport/host_allocator.h"

namespace {

class TransferAllocFailureLoaderTest : public PassDevice {
protected:
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Make()
    {
        m_image = TransferImage(VK_FORMAT_R8G8B8A8_UNORM, {kExtent, kExtent},
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        m_buffer = HostBuffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              std::vector<uint32_t>(kExtent * kExtent, 0));
        ASSERT_FALSE(HasFailure());
    }

    static constexpr uint32_t kExtent = 32;
    VkImage m_image = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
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
