// Images through the system's Vulkan loader on the emulated device: memory
// requirements, subresource layouts, sparse requirements and binding, as an
// application sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/resource/image.h"

namespace {

// Asks the driver for the sizes, layouts and sparse records of small images and compares the
// answers with exact figures or with one another. The tests mostly follow one path: Create makes
// an image, one or more queries fill structures on the stack, the checks run, and Destroy releases
// the handle. The fixture adds no state, so tests share only the device members and InstanceFn
// taken from LoaderDevice, and each case is independent of the one before. Output structures are
// often filled with 0xAB bytes or a sentinel count first, so that a field the driver failed to
// write cannot pass by chance. One test also casts the handle to Core::Image to check real
// addresses against the reported offsets.
class ImageLoaderTest : public LoaderDevice {
protected:
    // Fields not set here stay zero, which means exclusive sharing and an undefined initial
    // layout. A failed creation is reported with EXPECT_EQ because the ASSERT macros return
    // without a value and so cannot be used in a function that returns a handle; callers whose
    // later calls depend on the image therefore assert that it is not null.
    VkImage Create(VkFormat format, VkExtent3D extent, VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL,
                   VkImageCreateFlags flags = 0, VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT,
                   uint32_t levels = 1, VkImageType type = VK_IMAGE_TYPE_2D, uint32_t layers = 1)
    {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.flags = flags;
        info.imageType = type;
        info.format = format;
        info.extent = extent;
        info.mipLevels = levels;
        info.arrayLayers = layers;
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
    // The figures are exact. 100 x 100 RGBA8 optimal takes what 128 x 128 texels of 4 bytes take,
    // 65536. The linear one has rows of 400 bytes padded to 512, and 100 x 512 = 51200 rounds up
    // to thirteen 4096-byte units, 53248. 40 x 40 R8 needs 1600 bytes and gets one unit. Bit n of
    // the last column allows memory type n: 0x3 is types 0 and 1, 0x8 is type 3 for transient
    // attachments, and 0x10 is type 4 for protected images.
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
        // The pattern matches none of the expected values, so each of the three checks below also
        // proves that the field was written.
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
        // 7 is neither VK_FALSE nor VK_TRUE, so the checks for VK_FALSE pass only if the driver
        // walked the output chain and wrote both members.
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
    // This is the same image as the linear case in MemoryRequirements, so its only subresource
    // must span the whole allocation of 53248 bytes.
    const VkImage image = Create(VK_FORMAT_R8G8B8A8_UNORM, {100, 100, 1}, VK_IMAGE_TILING_LINEAR);
    const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout;
    std::memset(&layout, 0xAB, sizeof(layout));
    KREL_LOADER_FN(vkGetImageSubresourceLayout)(m_device, image, &subresource, &layout);
    EXPECT_EQ(layout.offset, 0u);
    EXPECT_EQ(layout.size, 53248u);
    // 100 texels of 4 bytes make 400 bytes, padded to 512. An application that writes texels
    // through a mapping has to step by this pitch and not by 400.
    EXPECT_EQ(layout.rowPitch, 512u);
    // With a single layer and a depth of 1 there is no second slice to step to. The driver still
    // answers both pitches with the full subresource size, and the test fixes that behaviour.
    EXPECT_EQ(layout.arrayPitch, 53248u);
    EXPECT_EQ(layout.depthPitch, 53248u);
    Destroy(image);
}

TEST_F(ImageLoaderTest, PlaneRequirementsOfAYcbcrImage)
{
    // The disjoint flag is what lets each plane have memory of its own, and Vulkan requires it
    // before requirements can be asked for one plane.
    const VkImage image = Create(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, {128, 128, 1}, VK_IMAGE_TILING_OPTIMAL,
                                 VK_IMAGE_CREATE_DISJOINT_BIT);
    // Plane 0 holds 128 x 128 one-byte luma texels, 16384 bytes. Plane 1 is halved in both
    // directions by 4:2:0 but stores two bytes per texel, so 64 x 64 x 2 = 8192.
    const struct {
        VkImageAspectFlagBits aspect;
        VkDeviceSize size;
    } cases[] = {{VK_IMAGE_ASPECT_PLANE_0_BIT, 16384}, {VK_IMAGE_ASPECT_PLANE_1_BIT, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspect);
        // The aspect goes in the chain of the input structure, since it selects what is asked; the
        // output structure has no chain here.
        VkImagePlaneMemoryRequirementsInfo plane{VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO, nullptr,
                                                 c.aspect};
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
    // count is the number of sparse records expected, formatFlags the VkSparseImageFormatFlagBits
    // of the record, and alignment that of the ordinary memory requirements. Binding without
    // residency keeps the 4096 of a normal image; residency raises it to 65536, the size of a
    // sparse block of 128 x 128 texels of 4 bytes.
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
    // Flag value 1 is the single-miptail bit, meaning one tail shared by all layers. The 3D case
    // reports 5, which adds the nonstandard-block-size bit (4), because its blocks are 128 x 128 x
    // 1 and not the standard 3D shape. 11 levels take 1024 down to 1.
    const Case cases[] = {
        {"not sparse", 0, VK_IMAGE_TYPE_2D, {1024, 1024, 1}, 11, 0, 0, 4096},
        // Bound as a whole: no residency, so no sparse requirements.
        {"binding only", VK_IMAGE_CREATE_SPARSE_BINDING_BIT, VK_IMAGE_TYPE_2D, {1024, 1024, 1}, 11, 0, 0, 4096},
        {"residency", residency, VK_IMAGE_TYPE_2D, {1024, 1024, 1}, 11, 1, 1, 65536},
        {"3D residency", residency, VK_IMAGE_TYPE_3D, {1024, 1024, 2}, 11, 1, 5, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkImage image = Create(VK_FORMAT_R8G8B8A8_UNORM, c.extent, VK_IMAGE_TILING_OPTIMAL, c.flags,
                                     VK_IMAGE_USAGE_SAMPLED_BIT, c.levels, c.type);
        ASSERT_NE(image, VK_NULL_HANDLE);
        // With a null array the count is output only. Starting from 7 shows that the driver stores
        // 0 for images without records and does not just leave the variable alone.
        uint32_t count = 7;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, nullptr);
        EXPECT_EQ(count, c.count);
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        EXPECT_EQ(requirements.alignment, c.alignment);
        // Without records there is nothing further to compare, and the image has to be released
        // here because the loop skips the Destroy at its end.
        if (c.count == 0) {
            Destroy(image);
            continue;
        }
        VkSparseImageMemoryRequirements record;
        std::memset(&record, 0xAB, sizeof(record));
        // count still holds the 1 from the first call, and here it becomes an input: the room in
        // the array, which is the single record passed.
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, &record);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(record.formatProperties.aspectMask, uint32_t{VK_IMAGE_ASPECT_COLOR_BIT});
        EXPECT_EQ(record.formatProperties.imageGranularity.width, 128u);
        EXPECT_EQ(record.formatProperties.imageGranularity.height, 128u);
        EXPECT_EQ(record.formatProperties.imageGranularity.depth, 1u);
        EXPECT_EQ(record.formatProperties.flags, c.formatFlags);
        // Levels 0 to 3 are 1024, 512, 256 and 128 texels wide, so each fills whole 128 x 128
        // blocks. Level 4 is 64 wide, smaller than a block, and opens the tail.
        EXPECT_EQ(record.imageMipTailFirstLod, 4u);
        // The stride is the distance between the tails of successive layers, so it is 0 when one
        // tail serves them all.
        EXPECT_EQ(record.imageMipTailStride, 0u);

        // The create-info form computes the same record.
        VkSparseImageMemoryRequirements2 record2{};
        record2.sType = VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2;
        VkImageSparseMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                                  image};
        count = 1;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements2)(m_device, &info, &count, &record2);
        EXPECT_EQ(record2.sType, VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2);
        // Comparing raw bytes is valid because the structure has no padding: six 4-byte fields are
        // followed by three 8-byte ones.
        EXPECT_EQ(std::memcmp(&record2.memoryRequirements, &record, sizeof(record)), 0);

        // A count of 0 with an array writes nothing.
        VkSparseImageMemoryRequirements untouched;
        std::memset(&untouched, 0xAB, sizeof(untouched));
        count = 0;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, &untouched);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(untouched.imageMipTailFirstLod, 0xABABABABu);
        Destroy(image);
    }
}

// Vulkan's two calls: the count of records, then as many records as the
// application has room for, with the count written back.  Non-sparse and
// binding-only images have none; a resident depth-stencil image kept as
// two surfaces has one per aspect.
TEST_F(ImageLoaderTest, SparseRequirementCountsFollowTheTwoCallRules)
{
    const VkImageCreateFlags residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    struct Case {
        const char* name;
        VkFormat format;
        VkImageCreateFlags flags;
        VkImageUsageFlags usage;
        uint32_t count;
    };
    const Case cases[] = {
        {"not sparse", VK_FORMAT_R8G8B8A8_UNORM, 0, VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"binding only", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_CREATE_SPARSE_BINDING_BIT, VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"resident colour", VK_FORMAT_R8G8B8A8_UNORM, residency, VK_IMAGE_USAGE_SAMPLED_BIT, 1},
        {"resident D32_SFLOAT_S8_UINT", VK_FORMAT_D32_SFLOAT_S8_UINT, residency,
         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 10 levels are the full chain for 512 texels, 512 down to 1.
        const VkImage image = Create(c.format, {512, 512, 1}, VK_IMAGE_TILING_OPTIMAL, c.flags, c.usage, 10);
        ASSERT_NE(image, VK_NULL_HANDLE);
        const VkImageSparseMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2,
                                                        nullptr, image};
        uint32_t count = 7;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, nullptr);
        EXPECT_EQ(count, c.count);
        // The count is set back to 7 so that the second entry point has to write it too and cannot
        // inherit the answer of the first.
        count = 7;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements2)(m_device, &info, &count, nullptr);
        EXPECT_EQ(count, c.count);

        // Room for four: the count comes back as the number written, and
        // the elements past it are not touched.
        VkSparseImageMemoryRequirements records[4];
        std::memset(records, 0xAB, sizeof(records));
        count = 4;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, records);
        EXPECT_EQ(count, c.count);
        // With four elements and at most two records, the index c.count is always inside the array
        // and names the first element past those written. For the cases without records that is
        // element 0.
        EXPECT_EQ(records[c.count].imageMipTailFirstLod, 0xABABABABu);
        VkSparseImageMemoryRequirements2 records2[4];
        // The fill also overwrites sType and pNext, so both are restored before the call; a pNext
        // of 0xAB bytes would send the driver down a wild pointer.
        for (VkSparseImageMemoryRequirements2& r : records2) {
            std::memset(&r, 0xAB, sizeof(r));
            r.sType = VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2;
            r.pNext = nullptr;
        }
        count = 4;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements2)(m_device, &info, &count, records2);
        EXPECT_EQ(count, c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(records2[i].sType, VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2);
            EXPECT_EQ(std::memcmp(&records2[i].memoryRequirements, &records[i], sizeof(records[i])), 0) << i;
        }
        EXPECT_EQ(records2[c.count].memoryRequirements.imageMipTailFirstLod, 0xABABABABu);

        // Room for fewer than there are: that many, and the count says so.
        if (c.count > 1) {
            count = 1;
            KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, records);
            EXPECT_EQ(count, 1u);
        }
        Destroy(image);
    }
}

// The mip tail of a resident image starts on a sparse block, and the image
// size covers it: the tail can be bound on its own at the offset reported,
// and every tail level lies inside [offset, offset + size).
// Every level before the tail starts on a sparse block in every layer, so
// that binds of whole blocks line up with each level's texels.
TEST_F(ImageLoaderTest, MipTailsStartOnASparseBlockAndHoldTheirLevels)
{
    const VkImageCreateFlags residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    struct Case {
        const char* name;
        VkFormat format;
        VkExtent3D extent;
        uint32_t levels;
        VkImageUsageFlags usage;
        uint32_t layers;
    };
    // The extents are mostly not powers of two, so levels end partway through a block and a wrong
    // rounding shows up in the offsets. The 64 x 64 RGBA8 image is smaller than one 128 x 128
    // block, so even level 0 belongs to the tail. Cases with 2 and 3 layers check the placement of
    // each layer, and the depth-stencil case that of two surfaces in one image.
    const Case cases[] = {
        {"R8 300 x 300", VK_FORMAT_R8_UNORM, {300, 300, 1}, 9, VK_IMAGE_USAGE_SAMPLED_BIT, 1},
        {"R8 1000 x 1000", VK_FORMAT_R8_UNORM, {1000, 1000, 1}, 10, VK_IMAGE_USAGE_SAMPLED_BIT, 1},
        {"RGBA8 1000 x 600", VK_FORMAT_R8G8B8A8_UNORM, {1000, 600, 1}, 10, VK_IMAGE_USAGE_SAMPLED_BIT, 1},
        {"RGBA8 1000 x 600, 3 layers", VK_FORMAT_R8G8B8A8_UNORM, {1000, 600, 1}, 10, VK_IMAGE_USAGE_SAMPLED_BIT, 3},
        {"RGBA16F 300 x 200, 2 layers", VK_FORMAT_R16G16B16A16_SFLOAT, {300, 200, 1}, 9, VK_IMAGE_USAGE_SAMPLED_BIT,
         2},
        {"RGBA8 64 x 64", VK_FORMAT_R8G8B8A8_UNORM, {64, 64, 1}, 7, VK_IMAGE_USAGE_SAMPLED_BIT, 1},
        {"D32_SFLOAT_S8_UINT 700 x 300", VK_FORMAT_D32_SFLOAT_S8_UINT, {700, 300, 1}, 10,
         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkImage image = Create(c.format, c.extent, VK_IMAGE_TILING_OPTIMAL, residency, c.usage, c.levels,
                                     VK_IMAGE_TYPE_2D, c.layers);
        ASSERT_NE(image, VK_NULL_HANDLE);
        VkMemoryRequirements memory{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &memory);
        // For a resident image the alignment is the sparse block size, and the checks below use it
        // as such. A size that is not a multiple of it would leave a last block that could not be
        // bound whole.
        EXPECT_EQ(memory.size % memory.alignment, 0u);
        VkSparseImageMemoryRequirements records[2] = {};
        uint32_t count = 2;
        KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, records);
        ASSERT_GE(count, 1u);
        // This relies on the handle being the address of the driver's own object, in the same
        // process, with no layer wrapping it. If the driver changes how it makes handles, this
        // cast has to change too.
        const auto* object = reinterpret_cast<const Core::Image*>(image);
        // Carries the end of one aspect's tail to the next record, so the check also requires the
        // tails to come in ascending order. It starts at 0, which any first tail satisfies.
        uint64_t previousEnd = 0;
        for (uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const VkSparseImageMemoryRequirements& r = records[i];
            // A first tail level equal to the level count would mean that there is no tail, and
            // the range checks below would have nothing to test.
            ASSERT_LT(r.imageMipTailFirstLod, c.levels);
            EXPECT_EQ(r.imageMipTailOffset % memory.alignment, 0u) << r.imageMipTailOffset;
            EXPECT_EQ(r.imageMipTailSize % memory.alignment, 0u) << r.imageMipTailSize;
            EXPECT_GE(r.imageMipTailOffset, previousEnd) << "the aspects' tails do not overlap";
            EXPECT_LE(r.imageMipTailOffset + r.imageMipTailSize, memory.size);
            previousEnd = r.imageMipTailOffset + r.imageMipTailSize;
            const uint32_t aspect = r.formatProperties.aspectMask;
            for (uint32_t level = 0; level < c.levels; ++level) {
                for (uint32_t layer = 0; layer < c.layers; ++layer) {
                    SCOPED_TRACE(testing::Message() << "level " << level << ", layer " << layer);
                    // Tail offsets count from the start of the image's sparse range while
                    // GetAddress returns an address, so the sparse base is subtracted to make the
                    // two comparable.
                    const uint64_t offset = object->GetAddress(object->GetRealFormat(), aspect, level, layer, 0) -
                                            object->GetSparseAddr();
                    // Levels before the tail must begin below it in every layer, so with several
                    // layers the shared tail comes after the last layer's whole-block levels.
                    // Levels inside the tail are packed and need no block alignment, only a start
                    // within its range.
                    if (level < r.imageMipTailFirstLod) {
                        EXPECT_LT(offset, r.imageMipTailOffset);
                        EXPECT_EQ(offset % memory.alignment, 0u) << offset;
                    } else {
                        EXPECT_GE(offset, r.imageMipTailOffset);
                        EXPECT_LT(offset, r.imageMipTailOffset + r.imageMipTailSize);
                    }
                }
            }
        }
        Destroy(image);
    }
}

// A depth-stencil image kept as a depth and a stencil surface answers one
// record per aspect, each with the granularity of its own surface's blocks,
// and the sparse-format query reports the same entries.
TEST_F(ImageLoaderTest, DepthAndStencilAspectsAnswerApart)
{
    const VkImageCreateFlags residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    auto sparseFormats = InstanceFn<PFN_vkGetPhysicalDeviceSparseImageFormatProperties>(
        "vkGetPhysicalDeviceSparseImageFormatProperties");
    // Runs the two-call query for one format: the first call gets the number of entries, the
    // second fills a vector of that size. The final resize follows the count the second call wrote
    // back.
    auto entries = [&](VkFormat format, VkImageUsageFlags usage) {
        uint32_t n = 0;
        sparseFormats(m_gpu, format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, usage, VK_IMAGE_TILING_OPTIMAL, &n,
                      nullptr);
        std::vector<VkSparseImageFormatProperties> out(n);
        sparseFormats(m_gpu, format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, usage, VK_IMAGE_TILING_OPTIMAL, &n,
                      out.data());
        out.resize(n);
        return out;
    };
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    const std::vector<VkSparseImageFormatProperties> depth = entries(VK_FORMAT_D32_SFLOAT, usage);
    const std::vector<VkSparseImageFormatProperties> stencil = entries(VK_FORMAT_S8_UINT, usage);
    const std::vector<VkSparseImageFormatProperties> both = entries(VK_FORMAT_D32_SFLOAT_S8_UINT, usage);
    // The exact sizes are asserted, not just expected, because the lines below index these
    // vectors. The stencil list is left out, as a driver may list nothing for S8_UINT alone.
    ASSERT_EQ(depth.size(), 1u);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].aspectMask, uint32_t{VK_IMAGE_ASPECT_DEPTH_BIT});
    EXPECT_EQ(both[1].aspectMask, uint32_t{VK_IMAGE_ASPECT_STENCIL_BIT});
    EXPECT_EQ(both[0].imageGranularity.width, depth[0].imageGranularity.width);
    EXPECT_EQ(both[0].imageGranularity.height, depth[0].imageGranularity.height);
    EXPECT_EQ(both[0].flags, depth[0].flags);
    // When the stencil format has no entry of its own there is nothing to compare with, and the
    // stencil half of the combined format is then checked only against the image's record further
    // down.
    if (!stencil.empty()) {
        EXPECT_EQ(both[1].imageGranularity.width, stencil[0].imageGranularity.width);
        EXPECT_EQ(both[1].imageGranularity.height, stencil[0].imageGranularity.height);
    }

    const VkImage image =
        Create(VK_FORMAT_D32_SFLOAT_S8_UINT, {1024, 1024, 1}, VK_IMAGE_TILING_OPTIMAL, residency, usage, 11);
    ASSERT_NE(image, VK_NULL_HANDLE);
    VkSparseImageMemoryRequirements records[2] = {};
    uint32_t count = 2;
    KREL_LOADER_FN(vkGetImageSparseMemoryRequirements)(m_device, image, &count, records);
    ASSERT_EQ(count, 2u);
    // Record i is compared with entry i, so both queries must use the same order: depth first,
    // then stencil, as the aspect checks above establish.
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].formatProperties.aspectMask, both[i].aspectMask);
        EXPECT_EQ(records[i].formatProperties.flags, both[i].flags);
        EXPECT_EQ(records[i].formatProperties.imageGranularity.width, both[i].imageGranularity.width);
        EXPECT_EQ(records[i].formatProperties.imageGranularity.height, both[i].imageGranularity.height);
        EXPECT_EQ(records[i].formatProperties.imageGranularity.depth, both[i].imageGranularity.depth);
        EXPECT_NE(records[i].imageMipTailSize, 0u) << "each aspect has its tail";
    }
    // Each aspect is bound through its own tail range, so equal offsets would make the two share
    // memory.
    EXPECT_NE(records[0].imageMipTailOffset, records[1].imageMipTailOffset);
    Destroy(image);
}

// Sparse residency has one rule in both queries: where the image-format
// query accepts a resident image, the sparse-format query lists the
// format, and where it refuses one (linear tiling, a three-component
// format, a multi-planar one) the sparse query lists nothing.
TEST_F(ImageLoaderTest, ImageAndSparseFormatQueriesAgreeOnResidency)
{
    auto imageFormat =
        InstanceFn<PFN_vkGetPhysicalDeviceImageFormatProperties>("vkGetPhysicalDeviceImageFormatProperties");
    auto sparseFormats = InstanceFn<PFN_vkGetPhysicalDeviceSparseImageFormatProperties>(
        "vkGetPhysicalDeviceSparseImageFormatProperties");
    const VkImageCreateFlags residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    struct Case {
        VkFormat format;
        VkImageTiling tiling;
        bool resident;
    };
    // The wide formats separate two possible reasons for a refusal: R32G32B32A32 is accepted at 16
    // bytes per texel while R32G32B32 is refused at 12, so it is the three components that count
    // and not the size. RGBA8 appears with both tilings, so that only the tiling differs between
    // its two rows.
    const Case cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL, true},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_LINEAR, false},
        {VK_FORMAT_R8_UNORM, VK_IMAGE_TILING_LINEAR, false},
        {VK_FORMAT_R8G8B8_UNORM, VK_IMAGE_TILING_OPTIMAL, false},
        {VK_FORMAT_R16G16B16_SFLOAT, VK_IMAGE_TILING_OPTIMAL, false},
        {VK_FORMAT_R32G32B32_SFLOAT, VK_IMAGE_TILING_OPTIMAL, false},
        {VK_FORMAT_B8G8R8_UNORM, VK_IMAGE_TILING_OPTIMAL, false},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_TILING_OPTIMAL, false},
        {VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_TILING_OPTIMAL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " tiling " << c.tiling);
        VkImageFormatProperties properties{};
        const VkResult result = imageFormat(m_gpu, c.format, VK_IMAGE_TYPE_2D, c.tiling, VK_IMAGE_USAGE_SAMPLED_BIT,
                                            residency, &properties);
        uint32_t n = 0;
        sparseFormats(m_gpu, c.format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT, c.tiling,
                      &n, nullptr);
        // The image-format query refuses through its result code. The sparse query returns void,
        // so an entry count of 0 is its only way to refuse. Comparing each with the same expected
        // value forces the two to agree.
        EXPECT_EQ(result == VK_SUCCESS, c.resident) << "image-format query";
        EXPECT_EQ(n != 0, c.resident) << "sparse-format query";
    }
}

// Create infos an image cannot be laid out from fail with an error code,
// and the create-info queries answer zeros.
TEST_F(ImageLoaderTest, CreateInfosWithoutLayoutAreRefused)
{
    // The structure is filled by hand because Create expects success. Everything except mipLevels
    // is valid, so the first refusal can only come from the count of 0.
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {64, 64, 1};
    info.mipLevels = 0;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    // The level count is made valid again, so the unknown format is now the only reason to refuse.
    info.mipLevels = 1;
    info.format = static_cast<VkFormat>(0x7FFF0000);
    EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);

    // The query points at info as it stands now, with one level and the unknown format, and needs
    // no image object. The command returns void, so zeros are the only sign of failure, and the
    // 0xAB fill shows that the driver really wrote them.
    VkDeviceImageMemoryRequirements query{VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS, nullptr, &info,
                                          VkImageAspectFlagBits(0)};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
    std::memset(&requirements.memoryRequirements, 0xAB, sizeof(requirements.memoryRequirements));
    KREL_LOADER_FN(vkGetDeviceImageMemoryRequirements)(m_device, &query, &requirements);
    EXPECT_EQ(requirements.memoryRequirements.size, 0u);
    EXPECT_EQ(requirements.memoryRequirements.alignment, 0u);
    EXPECT_EQ(requirements.memoryRequirements.memoryTypeBits, 0u);
}

TEST_F(ImageLoaderTest, BindChecksTheOffset)
{
    const VkImage image = Create(VK_FORMAT_R8G8B8A8_UNORM, {100, 100, 1});
    // 65536 bytes is exactly what this image needs, as the first case of MemoryRequirements shows,
    // so offset 0 is the only one at which it fits. Memory type 0 is among those its type bits
    // allow.
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 65536, 0};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &allocate, nullptr, &memory), VK_SUCCESS);

    // Offset 65536 is the very end of the allocation, leaving no bytes for the image. The two
    // entry points refuse with different codes, device memory here and host memory for
    // vkBindImageMemory2, and the test holds each to its own.
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, image, memory, 65536), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkBindImageMemoryInfo bind{VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, image, memory, 65536};
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory2)(m_device, 1, &bind), VK_ERROR_OUT_OF_HOST_MEMORY);
    // A null memory handle is meaningful only when a swapchain structure is chained to name the
    // image's backing. pNext is null here, so nothing is left to bind to.
    bind.memory = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory2)(m_device, 1, &bind), VK_ERROR_OUT_OF_HOST_MEMORY)
        << "no memory and no swapchain";
    // The valid bind comes last because Vulkan lets an image be bound only once. Its success also
    // shows that the refused attempts did not leave the image unusable.
    bind.memory = memory;
    bind.memoryOffset = 0;
    EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory2)(m_device, 1, &bind), VK_SUCCESS);

    Destroy(image);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

}  // namespace
