// Images through the system's Vulkan loader on the emulated device: memory
// requirements, subresource layouts, sparse requirements and binding, as an
// application sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "loader_device.h"

namespace {

// Checks what the driver reports for images when every call goes through commands fetched from the
// loader. Each test creates its images with the fixture's helper, queries or binds them and
// destroys them before the base class tears the device down. Many output structures are first
// filled with a nonzero pattern, so a field the driver forgets to write shows up as a mismatch.
// Where Vulkan offers an older and a newer form of a query, both are asked about the same image
// and must agree.
class ImageLoaderTest : public LoaderDevice {
protected:
    // Makes a single-layer, single-sample image with the driver's own allocation. A failure is
    // recorded without ending the test and the null handle is returned, so callers that cannot go
    // on check for it. The fixture keeps no list of images: each one must be passed to Destroy
    // before TearDown destroys the device.
    VkImage Create(VkFormat format, VkExtent3D extent, VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL,
                   VkImageCreateFlags flags = 0, VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT,
                   uint32_t levels = 1, VkImageType type = VK_IMAGE_TYPE_2D)
    {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.flags = flags;
        info.imageType = type;
        info.format = format;
        info.extent = extent;
        info.mipLevels = levels;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = tiling;
        info.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_SUCCESS);
        return image;
    }
    void Destroy(VkImage image) { KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr); }
};

TEST_F(ImageLoaderTest, MemoryRequirements)
{
    struct Case {
        const char* name;
        VkFormat format;
        VkExtent3D extent;
        VkImageTiling tiling;
        VkImageCreateFlags flags;
        VkImageUsageFlags usage;
        VkDeviceSize size, alignment;
        uint32_t bits;
    };
    // The two 100 x 100 rows differ only in tiling. The optimal size equals a 128 x 128 area, 128
    // * 128 * 4 = 65536. In the linear one a row of 400 bytes takes a pitch of 512, and 100 rows
    // make 51200 bytes, rounded up to 13 pages or 53248. The three R8 images hold 1600 bytes of
    // texels and take one page each; they differ only in the memory types their flags and usage
    // allow.
    const Case cases[] = {
        {"RGBA8 100 x 100 optimal", VK_FORMAT_R8G8B8A8_UNORM, {100, 100, 1}, VK_IMAGE_TILING_OPTIMAL, 0,
         VK_IMAGE_USAGE_SAMPLED_BIT, 65536, 4096, 0x3},
        {"RGBA8 100 x 100 linear", VK_FORMAT_R8G8B8A8_UNORM, {100, 100, 1}, VK_IMAGE_TILING_LINEAR, 0,
         VK_IMAGE_USAGE_SAMPLED_BIT, 53248, 4096, 0x3},
        {"R8 40 x 40 optimal", VK_FORMAT_R8_UNORM, {40, 40, 1}, VK_IMAGE_TILING_OPTIMAL, 0,
         VK_IMAGE_USAGE_SAMPLED_BIT, 4096, 4096, 0x3},
        {"R8 40 x 40 transient", VK_FORMAT_R8_UNORM, {40, 40, 1}, VK_IMAGE_TILING_OPTIMAL, 0,
         VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 4096, 4096, 0x8},
        {"R8 40 x 40 protected", VK_FORMAT_R8_UNORM, {40, 40, 1}, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_CREATE_PROTECTED_BIT, VK_IMAGE_USAGE_SAMPLED_BIT, 4096, 4096, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkImage image = Create(c.format, c.extent, c.tiling, c.flags, c.usage);
        ASSERT_NE(image, VK_NULL_HANDLE);
        VkMemoryRequirements requirements;
        // The pattern makes sure the values compared below were written by this call.
        std::memset(&requirements, 0xAB, sizeof(requirements));
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        EXPECT_EQ(requirements.size, c.size);
        EXPECT_EQ(requirements.alignment, c.alignment);
        EXPECT_EQ(requirements.memoryTypeBits, c.bits);

        // The create-info form answers the same, and fills a chained
        // dedicated-requirements structure: an image without external
        // handle types needs no allocation of its own.
        VkMemoryDedicatedRequirements dedicated{};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
        // 7 is neither VK_TRUE nor VK_FALSE, so the checks for VK_FALSE below also prove that the
        // driver found the chained structure and wrote both members.
        dedicated.prefersDedicatedAllocation = dedicated.requiresDedicatedAllocation = 7;
        VkMemoryRequirements2 requirements2{};
        requirements2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        requirements2.pNext = &dedicated;
        VkImageMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, image};
        KREL_LOADER_FN(vkGetImageMemoryRequirements2)(m_device, &info, &requirements2);
        EXPECT_EQ(requirements2.memoryRequirements.size, c.size);
        EXPECT_EQ(requirements2.memoryRequirements.alignment, c.alignment);
        EXPECT_EQ(requirements2.memoryRequirements.memoryTypeBits, c.bits);
        EXPECT_EQ(dedicated.prefersDedicatedAllocation, VK_FALSE);
        EXPECT_EQ(dedicated.requiresDedicatedAllocation, VK_FALSE);
        Destroy(image);
    }
}

TEST_F(ImageLoaderTest, LinearSubresourceLayout)
{
    // The same linear image as in the memory requirements table, so the layout has to add up to
    // the size given there.
    const VkImage image = Create(VK_FORMAT_R8G8B8A8_UNORM, {100, 100, 1}, VK_IMAGE_TILING_LINEAR);
    const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout;
    std::memset(&layout, 0xAB, sizeof(layout));
    KREL_LOADER_FN(vkGetImageSubresourceLayout)(m_device, image, &subresource, &layout);
    EXPECT_EQ(layout.offset, 0u);
    EXPECT_EQ(layout.size, 53248u);
    // 100 texels of 4 bytes are 400 bytes, padded to 512. An application that writes rows through
    // mapped memory has to step by this pitch, not by the row's own width.
    EXPECT_EQ(layout.rowPitch, 512u);
    // With one layer and one depth slice, both pitches equal the whole padded size, 53248, rather
    // than the 51200 bytes the rows cover.
    EXPECT_EQ(layout.arrayPitch, 53248u);
    EXPECT_EQ(layout.depthPitch, 53248u);
    Destroy(image);
}

TEST_F(ImageLoaderTest, PlaneRequirementsOfAYcbcrImage)
{
    // The disjoint flag lets each plane be bound to memory of its own, and Vulkan allows the
    // per-plane query below only for images created with it.
    const VkImage image = Create(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, {128, 128, 1}, VK_IMAGE_TILING_OPTIMAL,
                                 VK_IMAGE_CREATE_DISJOINT_BIT);
    const struct {
        VkImageAspectFlagBits aspect;
        VkDeviceSize size;
    } cases[] = {{VK_IMAGE_ASPECT_PLANE_0_BIT, 16384}, {VK_IMAGE_ASPECT_PLANE_1_BIT, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspect);
        VkImagePlaneMemoryRequirementsInfo plane{VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO, nullptr,
                                                 c.aspect};
        // The plane structure is chained to the query's input, not its output; it picks the plane
        // whose requirements are returned.
        VkImageMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, &plane, image};
        VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
        KREL_LOADER_FN(vkGetImageMemoryRequirements2)(m_device, &info, &requirements);
        EXPECT_EQ(requirements.memoryRequirements.size, c.size);
    }
    Destroy(image);
}

TEST_F(ImageLoaderTest, SparseRequirements)
{
    const VkImageCreateFlags residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    struct Case {
        const char* name;
        VkImageCreateFlags flags;
        VkImageType type;
        VkExtent3D extent;
        uint32_t levels;
        uint32_t count;
        uint32_t formatFlags;
        VkDeviceSize alignment;
    };
    // 1024 texels halve down to 1 in 11 levels, so these are full mip chains. Sparse binding alone
    // already yields a record but keeps the 4096 alignment; only residency raises it to 65536, the
    // bytes of one 128 x 128 block of 4-byte texels. Format flag 1 is the single mip tail, and 5
    // adds the nonstandard block size bit, since the 128 x 128 x 1 block expected for the 3D image
    // is not Vulkan's standard 3D shape.
    const Case cases[] = {
        {"not sparse", 0, VK_IMAGE_TYPE_2D, {1024, 1024, 1}, 11, 0, 0, 4096},
        {"binding only", VK_IMAGE_CREATE_SPARSE_BINDING_BIT, VK_IMAGE_TYPE_2D, {1024, 1024, 1}, 11, 1, 1, 4096},
        {"residency", residency, VK_IMAGE_TYPE_2D, {1024, 1024, 1}, 11, 1, 1, 65536},
        {"3D residency", residency, VK_IMAGE_TYPE_3D, {1024, 1024, 2}, 11, 1, 5, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkImage image = Create(VK_FORMAT_R8G8B8A8_UNORM, c.extent, VK_IMAGE_TILING_OPTIMAL, c.flags,
                                     VK_IMAGE_USAGE_SAMPLED_BIT, c.levels, c.type);
        ASSERT_NE(image, VK_NULL_HANDLE);
        // With a null array the call only reports how many records there are. Starting from 7,
        // which no case expects, shows that the count is written even when it is 0.
        uint32_t count = 7;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, nullptr);
        EXPECT_EQ(count, c.count);
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        EXPECT_EQ(requirements.alignment, c.alignment);
        // An image without sparse binding has no record to read, so the rest of the round is
        // skipped. The image still has to be destroyed first.
        if (c.count == 0) {
            Destroy(image);
            continue;
        }
        VkSparseImageMemoryRequirements record;
        std::memset(&record, 0xAB, sizeof(record));
        // The count from the first call now serves as the array's capacity, and it comes back as
        // the number of records written.
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, &record);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(record.formatProperties.aspectMask, uint32_t{VK_IMAGE_ASPECT_COLOR_BIT});
        EXPECT_EQ(record.formatProperties.imageGranularity.width, 128u);
        EXPECT_EQ(record.formatProperties.imageGranularity.height, 128u);
        EXPECT_EQ(record.formatProperties.imageGranularity.depth, 1u);
        EXPECT_EQ(record.formatProperties.flags, c.formatFlags);
        // Levels 0 to 3 measure 1024, 512, 256 and 128 texels a side and fill whole blocks. Level
        // 4 is 64 wide, smaller than a block, so the mip tail starts there.
        EXPECT_EQ(record.imageMipTailFirstLod, 4u);
        EXPECT_EQ(record.imageMipTailStride, 0u);

        // The create-info form computes the same record.
        VkSparseImageMemoryRequirements2 record2{};
        record2.sType = VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2;
        VkImageSparseMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                                  image};
        count = 1;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements2)(m_device, &info, &count, &record2);
        EXPECT_EQ(record2.sType, VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2);
        // Comparing the bytes also covers the tail's size and offset, which are not checked by
        // value above. One record started as a pattern and the other as zeros, so a field that
        // either call left unwritten would differ.
        EXPECT_EQ(std::memcmp(&record2.memoryRequirements, &record, sizeof(record)), 0);

        // A count of 0 with an array writes nothing.
        VkSparseImageMemoryRequirements untouched;
        std::memset(&untouched, 0xAB, sizeof(untouched));
        count = 0;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, &untouched);
        EXPECT_EQ(count, 0u);
        // The fill pattern read back as a 32-bit value, which shows that the record was left
        // alone.
        EXPECT_EQ(untouched.imageMipTailFirstLod, 0xABABABABu);
        Destroy(image);
    }
}

// Create infos an image cannot be laid out from fail with an error code,
// and the create-info queries answer zeros.
TEST_F(ImageLoaderTest, CreateInfosWithoutLayoutAreRefused)
{
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {64, 64, 1};
    // A valid create info apart from its zero mip levels, so the refusal can only come from that
    // field.
    info.mipLevels = 0;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    // The level count is made valid again before the format is broken, so each refusal has one
    // cause.
    info.mipLevels = 1;
    info.format = static_cast<VkFormat>(0x7FFF0000);
    EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);

    // Takes the create info itself instead of an image, and it still carries the unknown format.
    // This query returns no result code, so zeroed requirements are how the failure shows.
    VkDeviceImageMemoryRequirements query{VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS, nullptr, &info,
                                          VkImageAspectFlagBits(0)};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
    // Without the fill, the zeros from the initialiser would pass the checks below even if the
    // driver wrote nothing.
    std::memset(&requirements.memoryRequirements, 0xAB, sizeof(requirements.memoryRequirements));
    KREL_LOADER_FN(vkGetDeviceImageMemoryRequirements)(m_device, &query, &requirements);
    EXPECT_EQ(requirements.memoryRequirements.size, 0u);
    EXPECT_EQ(requirements.memoryRequirements.alignment, 0u);
    EXPECT_EQ(requirements.memoryRequirements.memoryTypeBits, 0u);
}

TEST_F(ImageLoaderTest, BindChecksTheOffset)
{
    const VkImage image = Create(VK_FORMAT_R8G8B8A8_UNORM, {100, 100, 1});
    // This image needs 65536 bytes, as the table in MemoryRequirements shows, so the allocation
    // fits it exactly and offset 0 is the only one that works. Memory type 0 is among those the
    // image allows.
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 65536, 0};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &allocate, nullptr, &memory), VK_SUCCESS);

    // Offset 65536 is the very end of the allocation and leaves no room for the image. The two
    // bind commands refuse it with different codes: out of device memory here, out of host memory
    // from vkBindImageMemory2.
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, image, memory, 65536), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkBindImageMemoryInfo bind{VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, image, memory, 65536};
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory2)(m_device, 1, &bind), VK_ERROR_OUT_OF_HOST_MEMORY);
    bind.memory = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory2)(m_device, 1, &bind), VK_ERROR_OUT_OF_HOST_MEMORY)
        << "no memory and no swapchain";
    // The same image now binds at offset 0, so the refused attempts must not have left it bound:
    // Vulkan lets an image be bound to memory only once.
    bind.memory = memory;
    bind.memoryOffset = 0;
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory2)(m_device, 1, &bind), VK_SUCCESS);

    // The image goes first, so it is never left bound to freed memory.
    Destroy(image);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

}  // namespace
