// The physical device's format, image-format, sparse, multisample,
// shading-rate and external-handle queries through their entry points.
#include <gtest/gtest.h>

#include <cstring>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/test_allocator.h"

namespace {

// Checks the driver's capability queries by calling the Vulkan entry points on a physical device
// and comparing each answer with fixed expected values. The fixture makes one instance per test
// and takes a GPU from it; no logical device is created. Most tests run a table of cases. Result
// memory is usually filled with a recognisable pattern before the call, so a field the driver
// zeroed can be told from one it left alone. Core entry points and their KHR aliases are mixed on
// purpose of coverage, so both names get called.
class FormatPropertiesTest : public testing::Test {
protected:
    void SetUp() override
    {
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ASSERT_EQ(vkCreateInstance(&info, &m_allocator.callbacks, &m_instance), VK_SUCCESS);
        // The count goes in as the capacity of the output, here one handle. Were there more GPUs
        // than that, enumeration would return VK_INCOMPLETE and the assertion would stop the test
        // before its body runs.
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
    }
    // GoogleTest runs this even when an assertion in SetUp failed. That works with a failed
    // creation too, because m_instance starts as VK_NULL_HANDLE and Vulkan ignores a null instance
    // here. The callbacks must match those given at creation.
    void TearDown() override { vkDestroyInstance(m_instance, &m_allocator.callbacks); }

    // Asks through the version-2 query and hands back both the result code and whatever the driver
    // left in the properties, on failure as well as on success. The chain is attached to the input
    // structure, so it can carry extra request data such as a stencil usage, but not extra
    // outputs.
    VkResult ImageProperties(VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage,
                             VkImageCreateFlags flags, VkImageFormatProperties& out, const void* chain = nullptr)
    {
        std::memset(&out, 0xAB, sizeof(out));
        VkPhysicalDeviceImageFormatInfo2 info{};
        info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
        info.pNext = chain;
        info.format = format;
        info.type = type;
        info.tiling = tiling;
        info.usage = usage;
        info.flags = flags;
        VkImageFormatProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
        // The 0xAB filler travels into the structure the driver sees. If a refused query left the
        // fields alone, the filler would come back in out and a comparison with zero would fail.
        properties.imageFormatProperties = out;
        const VkResult result = vkGetPhysicalDeviceImageFormatProperties2(m_gpu, &info, &properties);
        out = properties.imageFormatProperties;
        return result;
    }

    // The instance keeps using these callbacks until TearDown destroys it, so the allocator has to
    // live as long as the fixture.
    CountingAllocator m_allocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
};

TEST_F(FormatPropertiesTest, FormatPropertiesAndTheirSixtyFourBitForm)
{
    // Expected feature masks, kept at 32 bits. The same three numbers are checked against both the
    // 32-bit and the 64-bit answers.
    struct Case {
        VkFormat format;
        uint32_t linear, optimal, buffer;
    };
    // The first three rows are formats with features and the last two expect empty masks. The last
    // row casts a plain number to VkFormat. These entry points return void, so a format without
    // support can be reported in no other way than by zeros.
    const Case cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 0x1DD83, 0x1DD83, 0x58},
        {VK_FORMAT_A8B8G8R8_UNORM_PACK32, 0x1DD83, 0x1DD83, 0x58},
        {VK_FORMAT_D24_UNORM_S8_UINT, 0x1DE01, 0x1DE01, 0},
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0, 0, 0},
        {static_cast<VkFormat>(1000156034), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        VkFormatProperties properties;
        // Without the filler, the all-zero rows would pass even if the driver wrote nothing.
        std::memset(&properties, 0xAB, sizeof(properties));
        vkGetPhysicalDeviceFormatProperties(m_gpu, c.format, &properties);
        EXPECT_EQ(properties.linearTilingFeatures, c.linear);
        EXPECT_EQ(properties.optimalTilingFeatures, c.optimal);
        EXPECT_EQ(properties.bufferFeatures, c.buffer);

        // Chained behind VkFormatProperties2, so a single call has to fill the 32-bit masks and
        // the 64-bit ones. Comparing the wide masks with 32-bit expectations also requires their
        // upper halves to be zero.
        VkFormatProperties3 wide{};
        wide.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
        VkFormatProperties2 two{};
        two.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
        two.pNext = &wide;
        vkGetPhysicalDeviceFormatProperties2KHR(m_gpu, c.format, &two);
        EXPECT_EQ(two.formatProperties.optimalTilingFeatures, c.optimal);
        EXPECT_EQ(wide.linearTilingFeatures, c.linear);
        EXPECT_EQ(wide.optimalTilingFeatures, c.optimal);
        EXPECT_EQ(wide.bufferFeatures, c.buffer);
    }
}

TEST_F(FormatPropertiesTest, ImageFormatsRefusedWithZeroedProperties)
{
    // A refused query must not just return an error but clear every field, so results are compared
    // with this as a whole.
    const VkImageFormatProperties zero{};
    struct Case {
        const char* name;
        VkFormat format;
        VkImageType type;
        VkImageTiling tiling;
        VkImageUsageFlags usage;
        VkImageCreateFlags flags;
    };
    // Each row has its own ground for refusal. Some differ from an accepted row of
    // ImageLimitsBySampleCountsAndType in a single point: sampled R8G8B8A8 in 3D is accepted
    // there, and adding the cube-compatible flag is what gets it refused here.
    const Case cases[] = {
        {"3D compressed", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"3D depth/stencil", VK_FORMAT_D16_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"3D Y'CbCr", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"no view format", VK_FORMAT_G12X4B12X4G12X4R12X4_422_UNORM_4PACK16, VK_IMAGE_TYPE_2D,
         VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"no features", VK_FORMAT_R64_SFLOAT, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0},
        {"cube-compatible 3D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
        {"linear transient attachment", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR,
         VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 0},
        {"storage of an sRGB format", VK_FORMAT_R8G8B8A8_SRGB, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_STORAGE_BIT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkImageFormatProperties out;
        EXPECT_EQ(ImageProperties(c.format, c.type, c.tiling, c.usage, c.flags, out), VK_ERROR_FORMAT_NOT_SUPPORTED);
        // Comparing raw bytes works because the structure has no padding: six 32-bit fields take
        // 24 bytes and the 64-bit maxResourceSize follows at an aligned offset, for 32 bytes in
        // all.
        EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
    }
    // The version-1 entry point answers the same.
    VkImageFormatProperties v1;
    std::memset(&v1, 0xAB, sizeof(v1));
    EXPECT_EQ(vkGetPhysicalDeviceImageFormatProperties(m_gpu, VK_FORMAT_BC7_UNORM_BLOCK, VK_IMAGE_TYPE_3D,
                                                       VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, &v1),
              VK_ERROR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(std::memcmp(&v1, &zero, sizeof(v1)), 0);
    // A null result pointer leaves nowhere to write. The format and type are otherwise ordinary,
    // so the error comes from the pointer, and the test pins the exact code returned.
    EXPECT_EQ(vkGetPhysicalDeviceImageFormatProperties(m_gpu, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                                                       VK_IMAGE_TILING_OPTIMAL, 0, 0, nullptr),
              VK_ERROR_OUT_OF_HOST_MEMORY);
}

TEST_F(FormatPropertiesTest, ImageLimitsBySampleCountsAndType)
{
    // The inputs of one query, followed by the limits expected from it. samples is a mask of
    // sample counts, so 0x7 means 1, 2 and 4 samples, and 0x1 means single-sampled.
    struct Case {
        const char* name;
        VkFormat format;
        VkImageType type;
        VkImageTiling tiling;
        VkImageUsageFlags usage;
        VkImageCreateFlags flags;
        VkSampleCountFlags samples;
        VkExtent3D extent;
        uint32_t mips, layers;
    };
    constexpr VkImageUsageFlags COLOR = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Multisampling is expected just for the optimal-tiling colour and depth targets; adding
    // storage usage or switching to linear tiling drops the mask from 0x7 to 0x1. Mip counts are a
    // full chain from the largest side: 8192 is 2^13, giving 14 levels, and 4096 is 2^12, giving
    // 13 for 3D. The Y'CbCr row is the exception, with one level and one layer.
    const Case cases[] = {
        {"colour target", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, COLOR, 0, 0x7,
         {8192, 8192, 1}, 14, 2048},
        {"colour target with storage", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
         COLOR | VK_IMAGE_USAGE_STORAGE_BIT, 0, 0x1, {8192, 8192, 1}, 14, 2048},
        {"cube", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT,
         VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, 0x1, {8192, 8192, 1}, 14, 2048},
        {"linear", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR, COLOR, 0, 0x1,
         {8192, 8192, 1}, 14, 2048},
        {"depth", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, 0x7, {8192, 8192, 1}, 14, 2048},
        {"sampled only, no attachment feature", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_IMAGE_TYPE_2D,
         VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, 0x1, {8192, 8192, 1}, 14, 2048},
        {"Y'CbCr", VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT, 0, 0x1, {8192, 8192, 1}, 1, 1},
        {"3D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
         0x1, {4096, 4096, 2048}, 13, 1},
        {"1D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_1D, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
         0x1, {8192, 1, 1}, 14, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkImageFormatProperties out;
        // A fatal assertion, since the limits below mean nothing after a refusal. It also ends the
        // loop, so rows after the first refused one are not run.
        ASSERT_EQ(ImageProperties(c.format, c.type, c.tiling, c.usage, c.flags, out), VK_SUCCESS);
        EXPECT_EQ(out.sampleCounts, c.samples);
        EXPECT_EQ(out.maxExtent.width, c.extent.width);
        EXPECT_EQ(out.maxExtent.height, c.extent.height);
        EXPECT_EQ(out.maxExtent.depth, c.extent.depth);
        EXPECT_EQ(out.maxMipLevels, c.mips);
        EXPECT_EQ(out.maxArrayLayers, c.layers);
        // The size limit is 2^31 bytes, 2 GiB, in every row, whatever the format, type or tiling.
        EXPECT_EQ(out.maxResourceSize, 0x80000000u);
    }
}

TEST_F(FormatPropertiesTest, StencilUsageAndYcbcrChains)
{
    // The image usage is the same depth/stencil attachment in all rows, so what decides the result
    // is the format together with the separate stencil usage.
    struct Case {
        VkFormat format;
        VkImageUsageFlags stencilUsage;
        VkResult result;
    };
    // D16 has no stencil aspect, so a stencil usage on it is refused. In the D24S8 rows, transient
    // usage is accepted beside an attachment usage but not beside sampling, while sampling
    // combined with input attachment is accepted.
    const Case cases[] = {
        {VK_FORMAT_D16_UNORM, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_ERROR_FORMAT_NOT_SUPPORTED},
        {VK_FORMAT_D24_UNORM_S8_UINT,
         VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_SUCCESS},
        {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
         VK_ERROR_FORMAT_NOT_SUPPORTED},
        {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_SUCCESS},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_USAGE_SAMPLED_BIT, VK_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.stencilUsage);
        VkImageStencilUsageCreateInfo stencil{};
        stencil.sType = VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO;
        stencil.stencilUsage = c.stencilUsage;
        VkImageFormatProperties out;
        EXPECT_EQ(ImageProperties(c.format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, out, &stencil),
                  c.result);
    }

    // This half builds its structures by hand because it needs an output chain, which
    // ImageProperties does not offer. The tiling is left at zero, which is
    // VK_IMAGE_TILING_OPTIMAL.
    VkPhysicalDeviceImageFormatInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    info.format = VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;
    info.type = VK_IMAGE_TYPE_2D;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkSamplerYcbcrConversionImageFormatProperties ycbcr{};
    ycbcr.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES;
    VkImageFormatProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    properties.pNext = &ycbcr;
    VkExternalImageFormatProperties external;
    // The filler also overwrites sType and pNext, so both must be set again afterwards; the driver
    // needs them to recognise the structure and to find the end of the chain.
    std::memset(&external, 0xAB, sizeof(external));
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
    external.pNext = nullptr;
    // The external structure comes second, so the driver has to fill the Y'CbCr one and carry on
    // along the chain to reach it.
    ycbcr.pNext = &external;
    ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties2(m_gpu, &info, &properties), VK_SUCCESS);
    // Three descriptors are expected for this format, which has three planes.
    EXPECT_EQ(ycbcr.combinedImageSamplerDescriptorCount, 3u);
    // The request names no external handle type, yet the chained structure must still be written:
    // the filler has to turn into zeros.
    EXPECT_EQ(external.externalMemoryProperties.externalMemoryFeatures, 0u) << "no external image memory";
    EXPECT_EQ(external.externalMemoryProperties.compatibleHandleTypes, 0u);
}

TEST_F(FormatPropertiesTest, SparseImageFormats)
{
    VkPhysicalDeviceSparseImageFormatInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SPARSE_IMAGE_FORMAT_INFO_2;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.type = VK_IMAGE_TYPE_2D;
    info.samples = VK_SAMPLE_COUNT_4_BIT;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Any value other than the expected 1 will do. With a null array the driver must ignore it and
    // store the number of entries available.
    uint32_t count = 99;
    vkGetPhysicalDeviceSparseImageFormatProperties2(m_gpu, &info, &count, nullptr);
    EXPECT_EQ(count, 1u);

    VkSparseImageFormatProperties2 entries[2];
    std::memset(entries, 0xAB, sizeof(entries));
    // Just the first element gets a valid header, as one entry is all that should be written. The
    // second keeps its filler and acts as a guard behind it.
    entries[0].sType = VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2;
    entries[0].pNext = nullptr;
    // Offers more room than there are entries, so the driver must lower the count from 2 to 1.
    count = 2;
    vkGetPhysicalDeviceSparseImageFormatProperties2KHR(m_gpu, &info, &count, entries);
    EXPECT_EQ(count, 1u) << "the count says how many entries were written";
    EXPECT_EQ(entries[0].sType, VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2);
    EXPECT_EQ(entries[0].pNext, nullptr);
    EXPECT_EQ(entries[0].properties.aspectMask, static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_EQ(entries[0].properties.flags, static_cast<VkSparseImageFormatFlags>(VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT));
    // The granularity is consistent with a 64 KiB block: 64 x 64 texels x 4 bytes x 4 samples =
    // 65536 bytes.
    EXPECT_EQ(entries[0].properties.imageGranularity.width, 64u);
    EXPECT_EQ(entries[0].properties.imageGranularity.height, 64u);
    EXPECT_EQ(entries[0].properties.imageGranularity.depth, 1u);
    uint32_t secondType = 0;
    // Copies the raw bytes because the filler is not a named value of the enum, and so that it can
    // be compared as an unsigned number.
    std::memcpy(&secondType, &entries[1].sType, sizeof(secondType));
    EXPECT_EQ(secondType, 0xABABABABu) << "only the first element is written";

    // An array the application says has no room gets nothing.
    VkSparseImageFormatProperties none;
    std::memset(&none, 0xAB, sizeof(none));
    // The array pointer is valid but the capacity is zero, which must not be mistaken for the
    // count query made with a null array.
    count = 0;
    vkGetPhysicalDeviceSparseImageFormatProperties(m_gpu, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                                                   VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT,
                                                   VK_IMAGE_TILING_OPTIMAL, &count, &none);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(none.aspectMask, 0xABABABABu);

    struct Case {
        const char* name;
        VkFormat format;
        VkImageType type;
        VkSampleCountFlagBits samples;
        uint32_t count;
    };
    // Zero entries is how this query says that sparse is not supported, as it has no result code.
    // The 8-sample row agrees with the 0x7 masks elsewhere, which stop at 4 samples.
    const Case cases[] = {
        {"8 samples", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_8_BIT, 0},
        {"1D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_1D, VK_SAMPLE_COUNT_1_BIT, 0},
        {"three components", VK_FORMAT_R8G8B8_UNORM, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, 0},
        {"Y'CbCr", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, 0},
        {"3D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_SAMPLE_COUNT_1_BIT, 1},
        {"compressed", VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a number no row expects, so a count the driver failed to write shows up as a
        // mismatch.
        uint32_t n = 7;
        vkGetPhysicalDeviceSparseImageFormatProperties(m_gpu, c.format, c.type, c.samples,
                                                       VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_OPTIMAL, &n,
                                                       nullptr);
        EXPECT_EQ(n, c.count);
    }
    VkSparseImageFormatProperties astc{};
    count = 1;
    vkGetPhysicalDeviceSparseImageFormatProperties(m_gpu, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_IMAGE_TYPE_2D,
                                                   VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT,
                                                   VK_IMAGE_TILING_OPTIMAL, &count, &astc);
    // Granularity is in texels, not compressed blocks. 512 / 8 gives 64 blocks per side, and 64 x
    // 64 blocks x 16 bytes is again 65536 bytes.
    EXPECT_EQ(astc.imageGranularity.width, 512u);
    EXPECT_EQ(astc.imageGranularity.height, 512u);
}

TEST_F(FormatPropertiesTest, ShadingRatesAndSampleLocationGrid)
{
    // Paired by index with samples below, and the order matters: the rates must come back largest
    // fragment first, ending with 1x1. The three sizes above 2x2 are limited to one sample, the
    // next three allow up to 4, and 1x1 has all bits set because it has to work with every sample
    // count.
    const VkExtent2D sizes[7] = {{4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 1}, {1, 2}, {1, 1}};
    const VkSampleCountFlags samples[7] = {0x1, 0x1, 0x1, 0x7, 0x7, 0x7, 0xFFFFFFFF};
    EXPECT_EQ(vkGetPhysicalDeviceFragmentShadingRatesKHR(m_gpu, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    uint32_t count = 0;
    ASSERT_EQ(vkGetPhysicalDeviceFragmentShadingRatesKHR(m_gpu, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 7u);

    // Capacities below, equal to and above the seven rates. For 3 the call returns VK_INCOMPLETE
    // with count 3; for 10 it returns VK_SUCCESS with count 7, and elements 7 to 9 must stay
    // untouched.
    for (uint32_t asked : {3u, 7u, 10u}) {
        SCOPED_TRACE(asked);
        VkPhysicalDeviceFragmentShadingRateKHR rates[10];
        std::memset(rates, 0xAB, sizeof(rates));
        // Runs after the fill, which would otherwise wipe the headers. All ten get one, since how
        // many the driver writes is what is being tested.
        for (auto& r : rates) {
            r.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_KHR;
            r.pNext = nullptr;
        }
        count = asked;
        EXPECT_EQ(vkGetPhysicalDeviceFragmentShadingRatesKHR(m_gpu, &count, rates),
                  asked < 7 ? VK_INCOMPLETE : VK_SUCCESS);
        EXPECT_EQ(count, asked < 7 ? asked : 7u);
        for (uint32_t i = 0; i < 10; ++i) {
            // Uses the count the driver returned, already compared with the expected one above.
            // Elements past it must still hold the filler, which catches a write beyond the given
            // capacity.
            if (i < count) {
                EXPECT_EQ(rates[i].sampleCounts, samples[i]) << i;
                EXPECT_EQ(rates[i].fragmentSize.width, sizes[i].width) << i;
                EXPECT_EQ(rates[i].fragmentSize.height, sizes[i].height) << i;
                EXPECT_EQ(rates[i].sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_KHR);
            } else {
                EXPECT_EQ(rates[i].sampleCounts, 0xABABABABu) << i;
            }
        }
    }

    for (VkSampleCountFlagBits s : {VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_4_BIT, VK_SAMPLE_COUNT_8_BIT}) {
        VkMultisamplePropertiesEXT properties{};
        // Neither 0 nor 1, so both expected grids show that the driver stored a value.
        properties.maxSampleLocationGridSize = {9, 9};
        vkGetPhysicalDeviceMultisamplePropertiesEXT(m_gpu, s, &properties);
        // A supported sample count gets a 1x1 grid. 8 samples is not supported and gets 0x0, which
        // is the way this void query reports it.
        const uint32_t grid = s == VK_SAMPLE_COUNT_8_BIT ? 0 : 1;
        EXPECT_EQ(properties.maxSampleLocationGridSize.width, grid) << s;
        EXPECT_EQ(properties.maxSampleLocationGridSize.height, grid) << s;
    }
}

TEST_F(FormatPropertiesTest, ExternalHandlesReportTheirRowOrNothing)
{
    // Shared by the semaphore and fence tables. The handle type is a plain integer because the two
    // use different enums, and it is cast to the right one at each call.
    struct Case {
        uint32_t handleType;
        uint32_t exportFrom, compatible, features;
    };
    // For a sync file, 0x10 is the handle type's own bit: it can be exported from an import of the
    // same kind and is compatible with itself. Features 0x3 are exportable and importable
    // together.
    const Case semaphores[] = {
        {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, 0x10, 0x10, 0x3},
        {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT, 0, 0, 0},
        {0x20, 0, 0, 0},  // no row: zeros, not the caller's memory
    };
    for (const Case& c : semaphores) {
        SCOPED_TRACE(c.handleType);
        VkPhysicalDeviceExternalSemaphoreInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
        info.handleType = static_cast<VkExternalSemaphoreHandleTypeFlagBits>(c.handleType);
        VkExternalSemaphoreProperties out{};
        out.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES;
        // Filler in all three masks, so the zero rows pass only if the driver cleared them.
        out.exportFromImportedHandleTypes = out.compatibleHandleTypes = out.externalSemaphoreFeatures = 0xABAB;
        vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(m_gpu, &info, &out);
        EXPECT_EQ(out.exportFromImportedHandleTypes, c.exportFrom);
        EXPECT_EQ(out.compatibleHandleTypes, c.compatible);
        EXPECT_EQ(out.externalSemaphoreFeatures, c.features);
    }

    // A timeline semaphore never shares itself as a sync file; a binary type
    // structure before it does not end the search.
    VkSemaphoreTypeCreateInfo timeline{};
    timeline.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    timeline.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreTypeCreateInfo binary{};
    binary.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    binary.semaphoreType = VK_SEMAPHORE_TYPE_BINARY;
    // Puts the binary structure first. A search that stopped there would treat the semaphore as
    // binary and answer 0x10 for both handle masks, as in the first table row, instead of the
    // zeros expected below.
    binary.pNext = &timeline;
    VkPhysicalDeviceExternalSemaphoreInfo syncInfo{};
    syncInfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
    syncInfo.pNext = &binary;
    syncInfo.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT;
    VkExternalSemaphoreProperties timelineOut{};
    vkGetPhysicalDeviceExternalSemaphoreProperties(m_gpu, &syncInfo, &timelineOut);
    EXPECT_EQ(timelineOut.exportFromImportedHandleTypes, 0u);
    EXPECT_EQ(timelineOut.compatibleHandleTypes, 0u);
    // The feature bits stay the same as for a binary semaphore; the timeline type empties just the
    // two handle-type masks.
    EXPECT_EQ(timelineOut.externalSemaphoreFeatures, 0x3u);

    // Fence handle types are numbered apart from semaphore ones. The sync file bit is 0x8 here,
    // and 0x10, which means a sync file for semaphores, is expected to give zeros.
    const Case fences[] = {
        {VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, 0x8, 0x8, 0x3},
        {VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT, 0, 0, 0},
        {0x10, 0, 0, 0},
    };
    for (const Case& c : fences) {
        SCOPED_TRACE(c.handleType);
        VkPhysicalDeviceExternalFenceInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO;
        info.handleType = static_cast<VkExternalFenceHandleTypeFlagBits>(c.handleType);
        VkExternalFenceProperties out{};
        out.exportFromImportedHandleTypes = out.compatibleHandleTypes = out.externalFenceFeatures = 0xABAB;
        vkGetPhysicalDeviceExternalFencePropertiesKHR(m_gpu, &info, &out);
        EXPECT_EQ(out.exportFromImportedHandleTypes, c.exportFrom);
        EXPECT_EQ(out.compatibleHandleTypes, c.compatible);
        EXPECT_EQ(out.externalFenceFeatures, c.features);
    }

    VkPhysicalDeviceExternalBufferInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO;
    bufferInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    VkExternalBufferProperties bufferOut;
    // Fills the whole structure, header included, so sType and pNext are restored before the call.
    std::memset(&bufferOut, 0xAB, sizeof(bufferOut));
    bufferOut.sType = VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES;
    bufferOut.pNext = nullptr;
    vkGetPhysicalDeviceExternalBufferPropertiesKHR(m_gpu, &bufferInfo, &bufferOut);
    EXPECT_EQ(bufferOut.externalMemoryProperties.externalMemoryFeatures, 0u);
    EXPECT_EQ(bufferOut.externalMemoryProperties.exportFromImportedHandleTypes, 0u);
    EXPECT_EQ(bufferOut.externalMemoryProperties.compatibleHandleTypes, 0u);
    // The driver must write the nested memory properties and leave the caller's chain pointer as
    // it was.
    EXPECT_EQ(bufferOut.pNext, nullptr);
}

}  // namespace
