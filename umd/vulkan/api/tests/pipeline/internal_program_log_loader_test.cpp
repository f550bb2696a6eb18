// What the driver logs for the programs it makes itself, through the
// system loader on the emulated device: a transfer or clear program leaves
// its vertex slot empty by design and says nothing of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/utils/testsupport/log_lines.h"

namespace {

const char* const kNoVertex = "VUKLAN: load shader 0 is nullptr.";

class InternalProgramLogLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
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

    static constexpr uint32_t kExtent = 32;
    VkImage m_image = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> m_memories;
};

// A clear and a copy into an image run the driver's own programs, which
// have no vertex stage: no line of it.
TEST_F(InternalProgramLogLoaderTest, TransferProgramsSayNothingOfTheirEmptyVertexSlot)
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
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &image, nullptr, &m_image), VK_SUCCESS);
    VkMemoryRequirements needs{};
    KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, m_image, &needs);
    ASSERT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, m_image, Bind(needs), 0), VK_SUCCESS);
    const VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                    nullptr,
                                    0,
                                    kExtent * kExtent * 4,
                                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                    VK_SHARING_MODE_EXCLUSIVE,
                                    0,
                                    nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkCreateBuffer)(m_device, &buffer, nullptr, &m_buffer), VK_SUCCESS);
    KREL_LOADER_FN(vkGetBufferMemoryRequirements)(m_device, m_buffer, &needs);
    ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, m_buffer, Bind(needs), 0), VK_SUCCESS);
    const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);

    TestSupport::LogLines log;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const VkClearColorValue colour{{0.25f, 0.5f, 0.75f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    KREL_LOADER_FN(vkCmdClearColorImage)(cb, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                                         &range);
    const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}};
    KREL_LOADER_FN(vkCmdCopyBufferToImage)(cb, m_buffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
    EXPECT_EQ(log.Count("CORE", "WARNING", kNoVertex), 0) << log.Text();
    // Valid usage: nothing above INFO at all.
    EXPECT_EQ(log.Text().find("[WARNING]"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
}

}  // namespace
