// Image entry points on a device without a kernel context: creation with
// the application's callbacks, argument checks, extent clamps, memory types,
// and the device-group present queries that tools ask next to them.
#include <gtest/gtest.h>

#include <cstring>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/resource/image.h"

namespace {

// Calls the image entry points directly, not through the loader, and looks at result codes, memory
// requirements and, in one test, the driver's own image object. The fixture adds nothing to its
// base, which supplies the physical device and the counting allocators; each test builds its own
// device from them. ImageInfo gives a minimal valid create info that the tests then bend. Output
// structures are often filled with a marker first, so that a value the driver never wrote cannot
// pass for a correct one.
class ImageEntryTest : public InstanceWithCountedAllocators {};

// One level, one layer, one sample and sampled usage; fields not set stay zero, which means
// optimal tiling and an undefined initial layout. Tests that need more change the returned copy.
VkImageCreateInfo ImageInfo(VkFormat format, VkExtent3D extent, VkImageCreateFlags flags = 0)
{
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.flags = flags;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = extent;
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    return info;
}

TEST_F(ImageEntryTest, CreationUsesTheApplicationsCallbacksAndChecksItsArguments)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    // Levels and layers take surface arrays besides the object, all from
    // the application's callbacks, all returned at destruction.
    VkImageCreateInfo info = ImageInfo(VK_FORMAT_R8G8B8A8_UNORM, {64, 64, 1});
    // Seven levels are the full chain of a 64 x 64 image, from 64 down to 1. With six layers that
    // makes 42 subresources.
    info.mipLevels = 7;
    info.arrayLayers = 6;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateImage(device.Handle(), &info, &m_appAllocator.callbacks, &image), VK_SUCCESS);
    // Only a lower bound, the object and at least one array, so the driver may split its arrays
    // differently without breaking the test.
    EXPECT_GE(m_appAllocator.LiveCount(), 2u);
    vkDestroyImage(device.Handle(), image, &m_appAllocator.callbacks);
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);

    // Destruction takes the handle by value and leaves the old one in the variable. Without this
    // reset the null check after the failing calls would see that stale handle.
    image = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImage(device.Handle(), nullptr, nullptr, &image), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(vkCreateImage(device.Handle(), &info, nullptr, nullptr), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(vkCreateImage(VK_NULL_HANDLE, &info, nullptr, &image), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    vkDestroyImage(device.Handle(), VK_NULL_HANDLE, nullptr);

    // A failed initialisation leaves nothing behind.
    info = ImageInfo(VK_FORMAT_R8G8B8A8_UNORM, {64, 64, 1},
                     VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_PROTECTED_BIT);
    // Sparse binding together with protected is what makes the initialisation fail. The callbacks
    // are passed so that the count below can show that a half-made image was returned to them.
    EXPECT_NE(vkCreateImage(device.Handle(), &info, &m_appAllocator.callbacks, &image), VK_SUCCESS);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
}

// A create info whose surfaces cannot be laid out (more entries than an
// image can count) answers zeros, never the application's leftovers.
TEST_F(ImageEntryTest, RequirementsThatCannotBeComputedReadZero)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkImageCreateInfo info = ImageInfo(VK_FORMAT_R8_UNORM, {16, 16, 1});
    // 0x10000 levels times 0x10000 layers is 2 to the power of 32, which wraps to 0 in 32 bits. An
    // unchecked product would look like an image with no surfaces at all.
    info.mipLevels = 0x10000;
    info.arrayLayers = 0x10000;
    VkDeviceImageMemoryRequirements query{VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS, nullptr, &info,
                                          VkImageAspectFlagBits(0)};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
    // Fills only the nested requirements, so the structure type and chain pointer set above stay
    // valid for the call.
    std::memset(&requirements.memoryRequirements, 0xAB, sizeof(requirements.memoryRequirements));
    vkGetDeviceImageMemoryRequirements(device.Handle(), &query, &requirements);
    EXPECT_EQ(requirements.memoryRequirements.size, 0u);
    EXPECT_EQ(requirements.memoryRequirements.alignment, 0u);
    EXPECT_EQ(requirements.memoryRequirements.memoryTypeBits, 0u);
}

// The converted create info keeps the chained structures it knows by slot;
// of two structures of one type the later one counts.
TEST_F(ImageEntryTest, ChainedStructuresReachTheImage)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    const VkFormat first[] = {VK_FORMAT_R8G8B8A8_UNORM};
    const VkFormat second[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
    // The chain is declared back to front, because each structure points at the next. In the order
    // the driver walks it, the list of one format comes first, then the stencil usage, then the
    // list of two formats.
    VkImageFormatListCreateInfo later{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, nullptr, 2, second};
    VkImageStencilUsageCreateInfo stencil{VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO, &later,
                                          VK_IMAGE_USAGE_SAMPLED_BIT};
    VkImageFormatListCreateInfo earlier{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, &stencil, 1, first};
    VkImageCreateInfo info = ImageInfo(VK_FORMAT_R8G8B8A8_UNORM, {16, 16, 1});
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    info.pNext = &earlier;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateImage(device.Handle(), &info, nullptr, &image), VK_SUCCESS);
    // Looks behind the handle at the driver's object, because the API has no query for the stored
    // view formats or stencil usage.
    const Core::Image* object = Core::ApiObjectCast<Core::Image*>(image);
    // A count of 2 can only come from the later list. The sRGB entry checked next exists only
    // there too.
    ASSERT_EQ(object->GetViewFormatCount(), 2u);
    EXPECT_EQ(object->GetViewFormats()[1], uint32_t{VK_FORMAT_R8G8B8A8_SRGB});
    EXPECT_EQ(object->GetStencilUsage(), uint32_t{VK_IMAGE_USAGE_SAMPLED_BIT});
    // The slot holds a pointer to the application's own structure, not a copy, so it is only good
    // to follow while that structure is alive.
    EXPECT_EQ(object->GetCreateInfo().extensions[Core::IMAGE_SLOT_FORMAT_LIST], &later);
    vkDestroyImage(device.Handle(), image, nullptr);

    // A count without formats fails the creation.
    later.pViewFormats = nullptr;
    image = VK_NULL_HANDLE;
    // The count is still 2 while the format pointer is null. The earlier list in the same chain is
    // valid but does not rescue the creation.
    EXPECT_EQ(vkCreateImage(device.Handle(), &info, nullptr, &image), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
}

// Compares the answers for an oversized extent with those for the extent it should be cut to, so
// no expected byte size has to be written down.
TEST_F(ImageEntryTest, ExtentsAreClamped)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    struct Case {
        VkExtent3D asked, made;
    };
    // Each dimension is limited to 8192 on its own: 10000 x 100 becomes 8192 x 100, with the
    // height kept and no scaling to preserve the shape.
    const Case cases[] = {{{16384, 16384, 1}, {8192, 8192, 1}}, {{10000, 100, 1}, {8192, 100, 1}}};
    // Sparse resident: only such an image has sparse requirements.
    const VkImageCreateFlags residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked.width);
        const VkImageCreateInfo asked = ImageInfo(VK_FORMAT_R8_UNORM, c.asked, residency);
        const VkImageCreateInfo made = ImageInfo(VK_FORMAT_R8_UNORM, c.made, residency);
        VkMemoryRequirements2 a{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
        VkMemoryRequirements2 b{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
        VkDeviceImageMemoryRequirements query{VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS, nullptr, &asked,
                                              VkImageAspectFlagBits(0)};
        vkGetDeviceImageMemoryRequirements(device.Handle(), &query, &a);
        query.pCreateInfo = &made;
        vkGetDeviceImageMemoryRequirements(device.Handle(), &query, &b);
        // Needed because requirements that cannot be computed read zero, and two zeros would pass
        // the comparison that follows.
        EXPECT_NE(a.memoryRequirements.size, 0u);
        EXPECT_EQ(a.memoryRequirements.size, b.memoryRequirements.size);

        VkSparseImageMemoryRequirements2 sa{VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2, nullptr, {}};
        // Both structures start out identical, so a difference found later comes from what the
        // driver wrote.
        VkSparseImageMemoryRequirements2 sb = sa;
        // Carries the capacity in and the number of entries written out, so the value left by one
        // call is the capacity of the next.
        uint32_t count = 1;
        query.pCreateInfo = &asked;
        vkGetDeviceImageSparseMemoryRequirements(device.Handle(), &query, &count, &sa);
        query.pCreateInfo = &made;
        vkGetDeviceImageSparseMemoryRequirements(device.Handle(), &query, &count, &sb);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(std::memcmp(&sa.memoryRequirements, &sb.memoryRequirements, sizeof(sa.memoryRequirements)), 0);
        // With no output array the call only reports how many entries there are.
        vkGetDeviceImageSparseMemoryRequirementsKHR(device.Handle(), &query, &count, nullptr);
        EXPECT_EQ(count, 1u);
    }
}

// The lazily-allocated type backs transient attachments alone, and only
// them: an image that must keep its contents never lands in it.
TEST_F(ImageEntryTest, MemoryTypesFollowFlagsAndUsage)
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
    // Bits 0x3 stand for types 0 and 1, 0x8 for type 3 and 0x10 for type 4. The last row sets both
    // protected and transient and still expects 0x10, so protection takes precedence over lazy
    // allocation.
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
        // A cube-compatible image needs at least six layers, one for each face.
        info.arrayLayers = (c.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0 ? 6 : 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = c.usage;
        VkImage image = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateImage(device.Handle(), &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.Handle(), image, &requirements);
        EXPECT_EQ(requirements.memoryTypeBits, c.bits);
        const bool transient = (c.usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) != 0;
        // Finds the lazily-allocated type from the reported properties instead of the table, so
        // the rule is still checked if someone reorders the types and updates the expected bits
        // wrongly.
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
TEST_F(ImageEntryTest, DeviceGroupPresentCapabilities)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkDeviceGroupPresentCapabilitiesKHR capabilities;
    std::memset(&capabilities, 0xAB, sizeof(capabilities));
    // Set after the fill, which also overwrote these two header fields. The driver needs a valid
    // type and a null chain, while the remaining bytes keep the marker.
    capabilities.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_PRESENT_CAPABILITIES_KHR;
    capabilities.pNext = nullptr;
    ASSERT_EQ(vkGetDeviceGroupPresentCapabilitiesKHR(device.Handle(), &capabilities), VK_SUCCESS);
    // Entry 0 with bit 0 set means that device 0 can present images held by device 0. The other
    // entries have to be written as zero, since the marker would otherwise still be in them.
    EXPECT_EQ(capabilities.presentMask[0], 1u);
    for (uint32_t i = 1; i < VK_MAX_DEVICE_GROUP_SIZE; ++i) {
        EXPECT_EQ(capabilities.presentMask[i], 0u) << i;
    }
    EXPECT_EQ(capabilities.modes, static_cast<VkDeviceGroupPresentModeFlagsKHR>(VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR));
    EXPECT_EQ(vkGetDeviceGroupPresentCapabilitiesKHR(device.Handle(), nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    VkDeviceGroupPresentModeFlagsKHR modes = 0;
    // A null surface is refused, and the mode variable keeps the 0 it was given.
    EXPECT_EQ(vkGetDeviceGroupSurfacePresentModesKHR(device.Handle(), VK_NULL_HANDLE, &modes),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(modes, 0u);
}

}  // namespace
