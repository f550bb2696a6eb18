// What the image copy entry points do with images of different sample
// counts: nothing recorded, no sync, and an error saying why, in both
// forms.  The copies themselves are the transfer folder's tests.
#include <gtest/gtest.h>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/api/tests/image_transfer_fixture.h"

namespace ImageTransferTests {

TEST_F(ImageTransferTest, CopiesBetweenSampleCountsRecordNothingAndSayWhy)
{
    BoundImage src(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 1, 4));
    BoundImage dst(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16));
    const VkImageCopy region = {{kColor, 0, 0, 1}, {0, 0, 0}, {kColor, 0, 0, 1}, {0, 0, 0}, {16, 16, 1}};
    const size_t before = Recorded().size();
    const size_t syncsBefore = Syncs().size();
    TestSupport::LogLines lines;
    vkCmdCopyImage(m_cb, reinterpret_cast<VkImage>(&src.image), VK_IMAGE_LAYOUT_GENERAL,
                   reinterpret_cast<VkImage>(&dst.image), VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    const VkImageCopy2 region2 = {VK_STRUCTURE_TYPE_IMAGE_COPY_2, nullptr, region.srcSubresource, region.srcOffset,
                                  region.dstSubresource, region.dstOffset, region.extent};
    const VkCopyImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2,
                                   nullptr,
                                   reinterpret_cast<VkImage>(&src.image),
                                   VK_IMAGE_LAYOUT_GENERAL,
                                   reinterpret_cast<VkImage>(&dst.image),
                                   VK_IMAGE_LAYOUT_GENERAL,
                                   1,
                                   &region2};
    vkCmdCopyImage2(m_cb, &info);
    EXPECT_EQ(lines.Count("VK", "ERROR", "src image sampleCount = 4, dest image sampleCount = 1"), 2);
    EXPECT_EQ(Recorded().size(), before);
    EXPECT_EQ(Syncs().size(), syncsBefore);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

}  // namespace ImageTransferTests
