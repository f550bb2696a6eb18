// The stand-in image object (creation with the application's callbacks,
// memory requirements of a packed layout, destruction) and the device-group
// present queries that tools ask next to it.
#include <gtest/gtest.h>

#include <cstring>

#include "test_allocator.h"
#include "test_device.h"

namespace {

// Creates images on a device built by the test, reads back what the driver reports for them and
// destroys them again, calling the Vulkan entry points directly. The fixture supplies the physical
// device and separate counting allocators for the device and the application, so an image's host
// allocation can be counted apart from the device's. The size and memory-type tests run a table of
// cases, each making one image, querying it and destroying it before the next. The last test needs
// no image: it asks the device about group presentation.
class ImagePlaceholderTest : public InstanceWithCountedAllocators {};

TEST_F(ImagePlaceholderTest, SizesFollowLevelsLayersSamplesAndPlanes)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(m_gpu, &memory);
    ASSERT_GT(memory.memoryTypeCount, 0u);

    struct Case {
        const char* name;
        VkFormat format;
        VkExtent3D extent;
        uint32_t mips, layers;
        VkSampleCountFlagBits samples;
        VkDeviceSize size;
    };
    // Sizes are the texel bytes of all levels, layers, samples and planes, rounded up to 4096. The
    // plain case is 64 * 64 * 4 = 16384, and 4 samples on 2 layers make it 8 times that, 131072.
    // The nine R8 levels, 65536 + 16384 + 4096 and so on down to 1, add up to 87381, which rounds
    // to 22 pages or 90112. Rounding each level on its own would give 27 pages, so the levels must
    // be packed before the rounding. BC1 needs only 32 bytes and still takes a full page.
    const Case cases[] = {
        {"RGBA8 64x64", VK_FORMAT_R8G8B8A8_UNORM, {64, 64, 1}, 1, 1, VK_SAMPLE_COUNT_1_BIT, 16384},
        {"RGBA8 64x64, 4 samples, 2 layers", VK_FORMAT_R8G8B8A8_UNORM, {64, 64, 1}, 1, 2, VK_SAMPLE_COUNT_4_BIT,
         131072},
        {"R8 256x256 with its 9 levels", VK_FORMAT_R8_UNORM, {256, 256, 1}, 9, 1, VK_SAMPLE_COUNT_1_BIT, 90112},
        {"BC1 8x8 is four 8-byte blocks", VK_FORMAT_BC1_RGB_UNORM_BLOCK, {8, 8, 1}, 1, 1, VK_SAMPLE_COUNT_1_BIT, 4096},
        {"NV12 4096x4096: luma and half-size chroma", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, {4096, 4096, 1}, 1, 1,
         VK_SAMPLE_COUNT_1_BIT, 4096ull * 4096 * 3 / 2},
        {"extent clamped to 8192", VK_FORMAT_R8_UNORM, {16384, 1, 1}, 1, 1, VK_SAMPLE_COUNT_1_BIT, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = c.format;
        info.extent = c.extent;
        info.mipLevels = c.mips;
        info.arrayLayers = c.layers;
        info.samples = c.samples;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImage image = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateImage(device.Handle(), &info, &m_appAllocator.callbacks, &image), VK_SUCCESS);
        // The device was given the other allocator, so the one live allocation here is the
        // image's. The count stays at 1 in later rounds only because each round destroys its
        // image.
        EXPECT_EQ(m_appAllocator.LiveCount(), 1u) << "the image comes from the application's callbacks";
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.Handle(), image, &requirements);
        EXPECT_EQ(requirements.size, c.size);
        EXPECT_EQ(requirements.alignment, 4096u);
        // Bits 0 and 1 are set: an ordinary sampled image may go into memory type 0 or 1.
        EXPECT_EQ(requirements.memoryTypeBits, 0x3u);
        // The callbacks must match those given at creation, since the image's memory came from
        // them.
        vkDestroyImage(device.Handle(), image, &m_appAllocator.callbacks);
    }

    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    VkImage image = VK_NULL_HANDLE;
    // A null create info or a null output pointer is answered with an error code instead of being
    // dereferenced. Neither call may write to the handle, which is checked after both.
    EXPECT_EQ(vkCreateImage(device.Handle(), nullptr, nullptr, &image), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(vkCreateImage(device.Handle(), &info, nullptr, nullptr), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    // Vulkan defines destroying a null handle as a no-op, so this call only has to return.
    vkDestroyImage(device.Handle(), VK_NULL_HANDLE, nullptr);
}

// The lazily-allocated type backs transient attachments alone, and only
// them: an image that must keep its contents never lands in it.
TEST_F(ImagePlaceholderTest, MemoryTypesFollowFlagsAndUsage)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(m_gpu, &memory);

    struct Case {
        const char* name;
        VkImageCreateFlags flags;
        VkImageUsageFlags usage;
        uint32_t bits;
    };
    // Each mask has one bit per memory type: 0x3 allows types 0 and 1, 0x8 only type 3 and 0x10
    // only type 4. The last row sets both special properties and expects 0x10, so the protected
    // flag takes precedence over transient usage.
    const Case cases[] = {
        {"sampled", 0, VK_IMAGE_USAGE_SAMPLED_BIT, 0x3},
        {"colour attachment", 0, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 0x3},
        {"storage and transfer", 0,
         VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0x3},
        {"cube-compatible", VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, VK_IMAGE_USAGE_SAMPLED_BIT, 0x3},
        {"transient colour attachment", 0,
         VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0x8},
        {"transient input attachment", 0,
         VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT, 0x8},
        {"protected", VK_IMAGE_CREATE_PROTECTED_BIT, VK_IMAGE_USAGE_SAMPLED_BIT, 0x10},
        {"protected transient", VK_IMAGE_CREATE_PROTECTED_BIT,
         VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.flags = c.flags;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {16, 16, 1};
        info.mipLevels = 1;
        // Vulkan requires at least six array layers, one per face, for a cube-compatible image.
        info.arrayLayers = (c.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0 ? 6 : 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = c.usage;
        VkImage image = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateImage(device.Handle(), &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.Handle(), image, &requirements);
        EXPECT_EQ(requirements.memoryTypeBits, c.bits);
        const bool transient = (c.usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) != 0;
        // Checks the same rule against the properties the GPU reports rather than the table's
        // fixed masks, so it still holds if the lazily-allocated type moves to another index.
        // Transient cases are skipped, as they may use that type.
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            const bool lazy = (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) != 0;
            if (lazy && !transient) {
                EXPECT_EQ(requirements.memoryTypeBits & (1u << i), 0u) << "lazily-allocated type " << i;
            }
        }
        vkDestroyImage(device.Handle(), image, nullptr);
    }
}

}  // namespace

namespace {

// The single device of its group presents only its own images.
TEST_F(ImagePlaceholderTest, DeviceGroupPresentCapabilities)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkDeviceGroupPresentCapabilitiesKHR capabilities;
    // Filled with a nonzero pattern so that a mask entry the driver leaves unwritten fails the
    // zero checks below. The header fields are set afterwards because the fill overwrites them
    // too.
    std::memset(&capabilities, 0xAB, sizeof(capabilities));
    capabilities.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_PRESENT_CAPABILITIES_KHR;
    capabilities.pNext = nullptr;
    ASSERT_EQ(vkGetDeviceGroupPresentCapabilitiesKHR(device.Handle(), &capabilities), VK_SUCCESS);
    // Bit 0 stands for physical device 0 of the group, so the device can present images held by
    // itself. The remaining entries belong to device indices this group does not have.
    EXPECT_EQ(capabilities.presentMask[0], 1u);
    for (uint32_t i = 1; i < VK_MAX_DEVICE_GROUP_SIZE; ++i) {
        EXPECT_EQ(capabilities.presentMask[i], 0u) << i;
    }
    EXPECT_EQ(capabilities.modes, static_cast<VkDeviceGroupPresentModeFlagsKHR>(VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR));
    EXPECT_EQ(vkGetDeviceGroupPresentCapabilitiesKHR(device.Handle(), nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    // A null surface is refused, and the output must still read 0 after the failed call.
    VkDeviceGroupPresentModeFlagsKHR modes = 0;
    EXPECT_EQ(vkGetDeviceGroupSurfacePresentModesKHR(device.Handle(), VK_NULL_HANDLE, &modes),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(modes, 0u);
}

}  // namespace
