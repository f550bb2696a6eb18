// Answers an application acts on without asking twice, through the Vulkan
// loader on the emulated GPU: image shapes a format allows, sparse aspects,
// image memory types, and a primary buffer handed to vkCmdExecuteCommands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "loader_device.h"

namespace {

constexpr uint64_t kBound = 10ull * 1000 * 1000 * 1000;   // 10 s: a wait that must end

// Fixture that adds a command pool and a fence to the loader device. Both handles start null, and
// the pool is made by the first Allocate, so a test that records nothing creates neither and
// TearDown skips them.
class QueryAnswersLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        // The device handle is null when set-up stopped before creating one. Otherwise the wait
        // comes first, because a fence or a pool may not be destroyed while submitted work still
        // uses it.
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            if (m_fence != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyFence)(m_device, m_fence, nullptr);
            }
            if (m_pool != VK_NULL_HANDLE) {
                // Destroying the pool also frees every command buffer Allocate took from it, so
                // tests do not free them one by one.
                KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
            }
        }
        LoaderDevice::TearDown();
    }

    std::vector<VkCommandBuffer> Allocate(VkCommandBufferLevel level, uint32_t n)
    {
        if (m_pool == VK_NULL_HANDLE) {
            // Without the reset flag a buffer cannot be begun a second time unless the whole pool
            // is reset. The last 0 is the queue family the buffers may be submitted to.
            VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
            EXPECT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, nullptr, &m_pool), VK_SUCCESS);
        }
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool, level, n};
        std::vector<VkCommandBuffer> buffers(n);
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, buffers.data()), VK_SUCCESS);
        return buffers;
    }
    VkResult Begin(VkCommandBuffer cmd)
    {
        // The null inheritance info suits primary buffers only; a secondary one must be given it.
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        return KREL_LOADER_FN(vkBeginCommandBuffer)(cmd, &begin);
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
};

// An image that must keep its contents never gets the lazily-allocated type.
TEST_F(QueryAnswersLoaderTest, ImageMemoryTypes)
{
    VkPhysicalDeviceMemoryProperties memory{};
    InstanceFn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(m_gpu, &memory);
    uint32_t lazy = 0;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) != 0) {
            // Bit i stands for memory type i, as in memoryTypeBits, so the 0x8 expected below
            // means type 3 alone is lazily allocated.
            lazy |= 1u << i;
        }
    }
    // The masks in the table rest on this layout, so the test stops here if it differs. 0x3 is
    // types 0 and 1 and shares no bit with 0x8.
    ASSERT_EQ(lazy, 0x8u);
    const struct {
        const char* name;
        VkImageUsageFlags usage;
        uint32_t bits;
    } cases[] = {
        {"sampled", VK_IMAGE_USAGE_SAMPLED_BIT, 0x3},
        {"colour attachment", VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0x3},
        {"transient colour attachment", VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
         0x8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {32, 32, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = c.usage;
        VkImage image = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        // The whole mask is compared, so an extra type fails as well as a missing one. A mismatch
        // does not leave the loop, and the image is still destroyed.
        EXPECT_EQ(requirements.memoryTypeBits, c.bits);
        KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr);
    }
}

}  // namespace
