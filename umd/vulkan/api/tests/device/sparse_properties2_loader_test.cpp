// The sparse image-format query's extended form, through the Vulkan loader:
// every element of the caller's VkSparseImageFormatProperties2 array gets
// its answer in its own properties member, and the sType and pNext the
// application set stay as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

using SparseProperties2LoaderTest = LoaderDevice;

// Compares field by field, with the three granularity extents taken one at a time. Neither
// argument has a header, so a core answer can be set directly against the properties member of an
// extended element.
bool SameProperties(const VkSparseImageFormatProperties& a, const VkSparseImageFormatProperties& b)
{
    return a.aspectMask == b.aspectMask && a.flags == b.flags && a.imageGranularity.width == b.imageGranularity.width &&
           a.imageGranularity.height == b.imageGranularity.height &&
           a.imageGranularity.depth == b.imageGranularity.depth;
}

// The core query serves as the reference: for each case its count and answers are read first, then
// the extended query must give the same ones, once into an array that is too long and, where there
// are several answers, once into one that is too short.
TEST_F(SparseProperties2LoaderTest, EachElementHoldsTheCoreAnswerAndKeepsItsHeader)
{
    auto core = InstanceFn<PFN_vkGetPhysicalDeviceSparseImageFormatProperties>(
        "vkGetPhysicalDeviceSparseImageFormatProperties");
    auto extended = InstanceFn<PFN_vkGetPhysicalDeviceSparseImageFormatProperties2>(
        "vkGetPhysicalDeviceSparseImageFormatProperties2");
    ASSERT_NE(core, nullptr);
    ASSERT_NE(extended, nullptr);
    struct Case {
        const char* name;
        VkFormat format;
        VkImageUsageFlags usage;
        // The number of answers the format must give: 2 where depth and stencil are reported
        // separately, 1 where a single answer covers the format.
        uint32_t entries;
    };
    const Case cases[] = {
        {"D32S8, depth and stencil apart", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 2},
        {"RGBA8", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, 1},
        {"D24S8", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1},
    };
    // A marker chain the driver must neither follow nor overwrite.
    int markers[3] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t coreCount = 0;
        core(m_gpu, c.format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, c.usage, VK_IMAGE_TILING_OPTIMAL, &coreCount,
             nullptr);
        // Fatal, because the later steps index the answers by this count, and a wrong one would
        // make the comparisons meaningless.
        ASSERT_EQ(coreCount, c.entries);
        std::vector<VkSparseImageFormatProperties> expected(coreCount);
        core(m_gpu, c.format, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, c.usage, VK_IMAGE_TILING_OPTIMAL, &coreCount,
             expected.data());

        // Carries the same five values as the core calls above, so any difference in the answers
        // comes from the extended entry point.
        const VkPhysicalDeviceSparseImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SPARSE_IMAGE_FORMAT_INFO_2,
                                                          nullptr,
                                                          c.format,
                                                          VK_IMAGE_TYPE_2D,
                                                          VK_SAMPLE_COUNT_1_BIT,
                                                          c.usage,
                                                          VK_IMAGE_TILING_OPTIMAL};
        uint32_t count = 0;
        extended(m_gpu, &info, &count, nullptr);
        ASSERT_EQ(count, c.entries);

        // One element more than the answer has: it must stay untouched.
        std::vector<VkSparseImageFormatProperties2> out(count + 1);
        // The fill comes before sType and pNext, which it would otherwise overwrite. A properties
        // member the driver skipped keeps 0xAB bytes and fails the comparison. The largest case
        // has 2 answers and so 3 elements, which is just what markers holds; a case with more
        // answers needs a longer marker array.
        for (uint32_t i = 0; i < out.size(); ++i) {
            std::memset(&out[i], 0xAB, sizeof(out[i]));
            out[i].sType = VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2;
            out[i].pNext = &markers[i];
        }
        // Copied before the call, so the last element can be compared afterwards as a whole,
        // header included.
        const VkSparseImageFormatProperties2 spare = out[count];
        uint32_t capacity = static_cast<uint32_t>(out.size());
        extended(m_gpu, &info, &capacity, out.data());
        // The count goes in as the array's capacity and comes back as the number written: for
        // D32S8 3 goes in and 2 comes out.
        ASSERT_EQ(capacity, c.entries);
        for (uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].sType, VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2);
            EXPECT_EQ(out[i].pNext, &markers[i]);
            EXPECT_TRUE(SameProperties(out[i].properties, expected[i]));
        }
        EXPECT_EQ(std::memcmp(&out[count], &spare, sizeof(spare)), 0);

        // A shorter array takes the first answers only.
        if (count > 1) {
            std::vector<VkSparseImageFormatProperties2> one(1);
            one[0].sType = VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2;
            one[0].pNext = &markers[0];
            // The query returns void, so no result code tells of the cut; the count staying at 1
            // is all the caller sees.
            uint32_t single = 1;
            extended(m_gpu, &info, &single, one.data());
            EXPECT_EQ(single, 1u);
            EXPECT_EQ(one[0].pNext, &markers[0]);
            EXPECT_TRUE(SameProperties(one[0].properties, expected[0]));
        }
    }
}

}  // namespace
