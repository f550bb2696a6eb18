// Answers an application acts on without asking twice, through the Vulkan
// loader on the emulated GPU: image shapes a format allows, sparse aspects,
// image memory types, and a primary buffer handed to vkCmdExecuteCommands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

// The command pool and the fence are members created on demand, so TearDown can release them even
// when a failed ASSERT leaves a test early.
class QueryAnswersLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        // Without a device there is nothing to release. With one, the wait comes first, because
        // neither a fence nor a command pool may be destroyed while submitted work still uses it.
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            if (m_fence != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyFence)(m_device, m_fence, nullptr);
            }
            // Destroying the pool also frees every command buffer Allocate took from it, so the
            // tests do not free them one by one.
            if (m_pool != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
            }
        }
        // The base comes last because the calls above still need m_device.
        LoaderDevice::TearDown();
    }

    // Returns n handles of the given level. It checks with EXPECT because a function that returns
    // a value cannot use ASSERT; a failure is reported and the test goes on.
    std::vector<VkCommandBuffer> Allocate(VkCommandBufferLevel level, uint32_t n)
    {
        // The first call creates the pool, for queue family 0, and later calls reuse it. Primaries
        // and secondaries of a test thus share one pool.
        if (m_pool == VK_NULL_HANDLE) {
            VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
            EXPECT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, nullptr, &m_pool), VK_SUCCESS);
        }
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool, level, n};
        // Sized before the call, since Vulkan writes n handles into the storage it is given.
        std::vector<VkCommandBuffer> buffers(n);
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, buffers.data()), VK_SUCCESS);
        return buffers;
    }
    VkResult Begin(VkCommandBuffer cmd)
    {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        return KREL_LOADER_FN(vkBeginCommandBuffer)(cmd, &begin);
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
};

// What Vulkan lets an application make of a format: formats read through a
// Y'CbCr conversion make single-level, single-layer 2D images only and are
// never drawn to with linear tiling; other formats keep their full shapes.
TEST_F(QueryAnswersLoaderTest, ImageFormatPropertiesStayWithinWhatVulkanAllows)
{
    auto query = InstanceFn<PFN_vkGetPhysicalDeviceImageFormatProperties>("vkGetPhysicalDeviceImageFormatProperties");
    ASSERT_NE(query, nullptr);
    constexpr VkFormat NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    constexpr VkFormat YUYV = VK_FORMAT_G8B8G8R8_422_UNORM;
    constexpr VkFormat I420 = VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;
    constexpr VkImageUsageFlags SAMPLED = VK_IMAGE_USAGE_SAMPLED_BIT;
    constexpr VkImageUsageFlags COLOUR = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    constexpr VkImageCreateFlags CUBE = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    constexpr VkImageTiling LINEAR = VK_IMAGE_TILING_LINEAR;
    constexpr VkImageTiling OPTIMAL = VK_IMAGE_TILING_OPTIMAL;
    constexpr VkResult OK = VK_SUCCESS;
    constexpr VkResult NO = VK_ERROR_FORMAT_NOT_SUPPORTED;
    // The expected mips, layers and samples are all 0 in the refused rows, because a refusal has
    // to clear the structure too.
    struct Case {
        const char* name;
        VkFormat format;
        VkImageType type;
        VkImageTiling tiling;
        VkImageUsageFlags usage;
        VkImageCreateFlags flags;
        VkResult result;
        uint32_t mips, layers;
        VkSampleCountFlags samples;
    };
    // Fourteen levels are a full chain for sizes from 8192 (2 to the 13th, plus one level) up to
    // 16383. Samples are a bit mask: 0x7 allows 1, 2 and 4. The 1D and cube-compatible rows expect
    // 0x1, as Vulkan allows multisampling only for 2D images that are not cube-compatible.
    const Case cases[] = {
        {"NV12 2D sampled", NV12, VK_IMAGE_TYPE_2D, OPTIMAL, SAMPLED, 0, OK, 1, 1, 0x1},
        {"NV12 2D colour attachment", NV12, VK_IMAGE_TYPE_2D, OPTIMAL, COLOUR, 0, OK, 1, 1, 0x1},
        {"NV12 cube-compatible 2D", NV12, VK_IMAGE_TYPE_2D, OPTIMAL, SAMPLED, CUBE, NO, 0, 0, 0},
        {"NV12 1D", NV12, VK_IMAGE_TYPE_1D, OPTIMAL, SAMPLED, 0, NO, 0, 0, 0},
        {"NV12 3D", NV12, VK_IMAGE_TYPE_3D, OPTIMAL, SAMPLED, 0, NO, 0, 0, 0},
        {"NV12 linear colour attachment", NV12, VK_IMAGE_TYPE_2D, LINEAR, COLOUR, 0, NO, 0, 0, 0},
        {"YUYV 1D", YUYV, VK_IMAGE_TYPE_1D, OPTIMAL, SAMPLED, 0, NO, 0, 0, 0},
        {"YUYV cube-compatible 2D", YUYV, VK_IMAGE_TYPE_2D, OPTIMAL, SAMPLED, CUBE, NO, 0, 0, 0},
        {"I420 1D", I420, VK_IMAGE_TYPE_1D, OPTIMAL, SAMPLED, 0, NO, 0, 0, 0},
        {"RGBA8 cube-compatible 2D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, OPTIMAL, SAMPLED, CUBE, OK, 14, 2048,
         0x1},
        {"RGBA8 1D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_1D, OPTIMAL, SAMPLED, 0, OK, 14, 2048, 0x1},
        {"RGBA8 2D colour attachment", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, OPTIMAL, COLOUR, 0, OK, 14, 2048,
         0x7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkImageFormatProperties properties;
        // The fill makes an unwritten member show as 0xABABABAB, so the zeros expected of refused
        // rows must really have been written by the call.
        std::memset(&properties, 0xAB, sizeof(properties));
        EXPECT_EQ(query(m_gpu, c.format, c.type, c.tiling, c.usage, c.flags, &properties), c.result);
        EXPECT_EQ(properties.maxMipLevels, c.mips);
        EXPECT_EQ(properties.maxArrayLayers, c.layers);
        EXPECT_EQ(properties.sampleCounts, c.samples);
        // The table has no columns for extent and resource size; for refused rows they are checked
        // here to be zero as well.
        if (c.result == NO) {
            EXPECT_EQ(properties.maxExtent.width, 0u);
            EXPECT_EQ(properties.maxResourceSize, 0u);
        }
    }
}

// A sparse image's aspect is the format's own, never none.
TEST_F(QueryAnswersLoaderTest, SparseImageFormatPropertiesNameTheFormatsAspects)
{
    auto query = InstanceFn<PFN_vkGetPhysicalDeviceSparseImageFormatProperties>(
        "vkGetPhysicalDeviceSparseImageFormatProperties");
    ASSERT_NE(query, nullptr);
    struct Case {
        const char* name;
        VkFormat format;
        VkImageUsageFlags usage;
        VkImageAspectFlags aspects;
    };
    // Depth and stencil of D24S8 are expected together in one entry's mask, not as two entries.
    // The usage follows the format, colour formats being sampled and depth formats attached.
    const Case cases[] = {
        {"RGBA8", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT},
        {"R32 float", VK_FORMAT_R32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT},
        {"D32 float", VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT},
        {"D24S8", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
         VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = 0;
        // With a null array the call only reports how many entries there are.
        query(m_gpu, c.format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, c.usage, VK_IMAGE_TILING_OPTIMAL, &count,
              nullptr);
        // This must stop the test: the next call passes the count as the capacity of a single
        // structure, and a larger one would let it write past the end.
        ASSERT_EQ(count, 1u);
        VkSparseImageFormatProperties properties;
        // The fill shows whether the second call really wrote the entry, and not only the count.
        std::memset(&properties, 0xAB, sizeof(properties));
        query(m_gpu, c.format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, c.usage, VK_IMAGE_TILING_OPTIMAL, &count,
              &properties);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(properties.aspectMask, c.aspects);
        // Compared for equality, so any further flag beside the single mip tail fails too.
        EXPECT_EQ(properties.flags, static_cast<VkSparseImageFormatFlags>(VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT));
    }
}

// An image that must keep its contents never gets the lazily-allocated type.
TEST_F(QueryAnswersLoaderTest, ImageMemoryTypes)
{
    VkPhysicalDeviceMemoryProperties memory{};
    InstanceFn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(m_gpu, &memory);
    // Bit i stands for memory type i, the same layout as memoryTypeBits, which lets the two be
    // compared directly.
    uint32_t lazy = 0;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) != 0) {
            lazy |= 1u << i;
        }
    }
    // Only type 3 is lazily allocated (1 << 3 = 0x8). The table below rests on this: 0x3 means
    // types 0 and 1 without the lazy one, 0x8 means the lazy one alone. Another layout would make
    // its rows meaningless, so the test stops here.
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
        // Zero initialisation also chooses optimal tiling, exclusive sharing and an undefined
        // initial layout, whose enum values are all 0.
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
        // Requirements can be asked for before any memory is bound, so no allocation is made and
        // the image is destroyed at once.
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        EXPECT_EQ(requirements.memoryTypeBits, c.bits);
        KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr);
    }
}

// A primary buffer executed from a primary (itself here) is refused when it
// is recorded: the recording fails, and a submission of it ends.
TEST_F(QueryAnswersLoaderTest, ExecuteCommandsRefusesPrimaryBuffers)
{
    std::vector<VkCommandBuffer> primaries = Allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2);
    std::vector<VkCommandBuffer> secondaries = Allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1);
    // The secondary is recorded empty and ended, which makes it executable; it cannot be the
    // reason why the mixed call below fails.
    ASSERT_EQ(Begin(secondaries[0]), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(secondaries[0]), VK_SUCCESS);

    // Itself.
    ASSERT_EQ(Begin(primaries[0]), VK_SUCCESS);
    // This command returns nothing. Its refusal becomes visible only in the result of
    // vkEndCommandBuffer.
    KREL_LOADER_FN(vkCmdExecuteCommands)(primaries[0], 1, &primaries[0]);
    ASSERT_NE(KREL_LOADER_FN(vkEndCommandBuffer)(primaries[0]), VK_SUCCESS);

    // A primary behind a valid secondary fails the whole call.
    ASSERT_EQ(Begin(primaries[1]), VK_SUCCESS);
    // The valid buffer stands first, so a check that looked at the first element alone would let
    // the primary through.
    const VkCommandBuffer mixed[] = {secondaries[0], primaries[0]};
    KREL_LOADER_FN(vkCmdExecuteCommands)(primaries[1], 2, mixed);
    ASSERT_NE(KREL_LOADER_FN(vkEndCommandBuffer)(primaries[1]), VK_SUCCESS);

    // Submitted all the same, the refused recording comes to an end.
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    // Kept in the member, so TearDown destroys it after waiting for the device.
    ASSERT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &primaries[0];
    // Either outcome of the submission is accepted. Only an accepted one is waited for, since a
    // refused submission would never signal the fence; the wait is bounded by kBound, so a hang
    // fails the test.
    if (KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, m_fence) == VK_SUCCESS) {
        EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &m_fence, VK_TRUE, kBound), VK_SUCCESS);
    }

    // The same buffers, re-recorded validly, execute the secondary.
    ASSERT_EQ(Begin(primaries[1]), VK_SUCCESS);
    // The secondary is the one from the refused mixed call, now passed alone. Success at the end
    // shows that the earlier failure does not stick to the primary.
    KREL_LOADER_FN(vkCmdExecuteCommands)(primaries[1], 1, &secondaries[0]);
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(primaries[1]), VK_SUCCESS);
}

}  // namespace
