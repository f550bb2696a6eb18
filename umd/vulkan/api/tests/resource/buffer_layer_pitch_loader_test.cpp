// A buffer-to-image copy whose layers the source buffer cannot hold, through
// the Vulkan loader on the emulated device: a layer that starts past the
// buffer's end fails the recording instead of being dropped while the copy
// reports success.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

// Records one buffer-to-image copy per case and judges it by the result of ending the command
// buffer. Make creates the image, the buffer, their memory and the command buffer once, Record
// reuses that command buffer for each region, and TearDown releases it all. Nothing is submitted
// to a queue, so what is tested is the check made while recording. The handles live in the
// fixture, so they are released even when Make stops halfway.
class BufferLayerPitchLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        // The guard covers a set-up that ended without a device. The handles need no such check,
        // since Vulkan's destroy and free calls accept null ones.
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            // Destroying the pool also frees m_cb, which is why the command buffer has no release
            // of its own.
            Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            Fn<PFN_vkDestroyImage>("vkDestroyImage")(m_device, m_image, nullptr);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_buffer, nullptr);
            // Memory goes after the image and buffer bound to it.
            for (VkDeviceMemory memory : m_memories) {
                Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, memory, nullptr);
            }
        }
        // Comes last because the calls above still need the device.
        LoaderDevice::TearDown();
    }

    // Allocates memory that suits the requirements and leaves the binding to the caller. It takes
    // the lowest permitted type: bits 0x18 would give type 3.
    VkDeviceMemory Bind(const VkMemoryRequirements& needs)
    {
        uint32_t type = 0;
        // The bound of 32 comes first in the condition so that the shift never reaches the width
        // of the integer, which would be undefined.
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        EXPECT_LT(type, 32u);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        // Ownership passes to the list that TearDown frees, so callers must not free the returned
        // handle.
        m_memories.push_back(memory);
        return memory;
    }

    // A 16 x 16 RGBA8 image of two layers and a buffer of one layer's texels.
    void Make()
    {
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_R8G8B8A8_UNORM;
        image.extent = {kExtent, kExtent, 1};
        image.mipLevels = 1;
        image.arrayLayers = 2;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        ASSERT_EQ(Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &image, nullptr, &m_image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, m_image, &needs);
        ASSERT_EQ(Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, m_image, Bind(needs), 0), VK_SUCCESS);

        // The buffer is created with exactly 1024 bytes, one layer, while the image has two. That
        // difference is what the failing cases depend on.
        const VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                        nullptr,
                                        0,
                                        kLayerBytes,
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                        VK_SHARING_MODE_EXCLUSIVE,
                                        0,
                                        nullptr};
        ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &buffer, nullptr, &m_buffer), VK_SUCCESS);
        Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, m_buffer, &needs);
        ASSERT_EQ(Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, m_buffer, Bind(needs), 0), VK_SUCCESS);

        // The reset flag allows m_cb to be reset on its own, which Record does before each case.
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                           VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &alloc, &m_cb), VK_SUCCESS);
    }

    // The result of ending a command buffer that holds just the copy.
    VkResult Record(const VkBufferImageCopy& region)
    {
        // Puts the command buffer back in its initial state, so that an error recorded for the
        // previous region does not carry over to this one.
        EXPECT_EQ(Fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(m_cb, 0), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_cb, &begin), VK_SUCCESS);
        Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(m_cb, m_buffer, m_image,
                                                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The copy command returns nothing, so a problem found while recording it can only be
        // reported here.
        return Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_cb);
    }

    static constexpr uint32_t kExtent = 16;
    // 16 x 16 texels of 4 bytes are 1024 bytes. The factor 4 belongs to the RGBA8 format in Make,
    // and the two have to change together.
    static constexpr VkDeviceSize kLayerBytes = kExtent * kExtent * 4;
    VkImage m_image = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_cb = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> m_memories;
};

TEST_F(BufferLayerPitchLoaderTest, ALayerTheBufferCannotHoldFailsTheRecording)
{
    // Stops the test when Make failed, since Record would otherwise work on null handles.
    ASSERT_NO_FATAL_FAILURE(Make());
    const VkImageSubresourceLayers oneLayer{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    const VkImageSubresourceLayers twoLayers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 2};
    const VkExtent3D extent{kExtent, kExtent, 1};
    struct Case {
        const char* name;
        VkBufferImageCopy region;
        bool records;
    };
    // A row length and image height of 0 mean tightly packed, so layer two starts at 16 * 16 * 4 =
    // 1024, the buffer's very end. With an image height of 32 it starts at 16 * 32 * 4 = 2048
    // instead, although the first layer's texels still fit. The last region has a single layer but
    // begins at 1024 itself.
    const Case cases[] = {
        {"one layer the buffer holds", {0, 0, 0, oneLayer, {0, 0, 0}, extent}, true},
        {"the second layer starts at the buffer's end", {0, 0, 0, twoLayers, {0, 0, 0}, extent}, false},
        {"the second layer starts past the buffer's end", {0, kExtent, 2 * kExtent, twoLayers, {0, 0, 0}, extent},
         false},
        {"the copy starts past the buffer's end", {kLayerBytes, 0, 0, oneLayer, {0, 0, 0}, extent}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkResult result = Record(c.region);
        if (c.records) {
            EXPECT_EQ(result, VK_SUCCESS);
        } else {
            // Accepts any error code, as the point is that the recording does not report success.
            EXPECT_NE(result, VK_SUCCESS);
        }
    }
}

}  // namespace
