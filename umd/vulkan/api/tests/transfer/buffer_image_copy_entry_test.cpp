// What the buffer-image copy entry points make of their arguments: the
// structure forms move every region, whatever its chain, and calls with
// nothing to do record nothing.  The copies themselves are the transfer
// folder's tests.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/api/tests/image_transfer_fixture.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/transfer/tests/buffer_image_copy_fixture.h"

namespace ImageTransferTests {

using BufferToImageTest = BufferToImageRecording<ImageTransferTest>;
using ImageToBufferTest = ImageToBufferRecording<ImageTransferTest>;

// The entry points: the structure forms move every region, whatever its
// chain; calls with nothing to do record nothing.
TEST_F(BufferToImageTest, TheEntryPointsRecordTheirRegionsAndDropEmptyCalls)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 2));
    const VkBuffer buffer = reinterpret_cast<VkBuffer>(&m_buffer);
    const VkImage target = reinterpret_cast<VkImage>(&image.image);
    const VkBaseInStructure unknown{static_cast<VkStructureType>(0x7FFF0000), nullptr};
    const VkBufferImageCopy2 regions[2] = {
        {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2, nullptr, 0, 0, 0, {kColor, 0, 0, 2}, {0, 0, 0}, {32, 32, 1}},
        {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2, &unknown, 256, 0, 0, {kColor, 0, 1, 1}, {8, 8, 0}, {8, 8, 1}},
    };
    const VkCopyBufferToImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2, nullptr, buffer, target,
                                           VK_IMAGE_LAYOUT_GENERAL, 2, regions};
    VkCopyBufferToImageInfo2 none = info;
    none.regionCount = 0;
    VkCopyBufferToImageInfo2 noBuffer = info;
    noBuffer.srcBuffer = VK_NULL_HANDLE;
    const size_t before = Recorded().size();
    vkCmdCopyBufferToImage2(m_cb, &none);
    vkCmdCopyBufferToImage2KHR(m_cb, &noBuffer);
    vkCmdCopyBufferToImage2(m_cb, nullptr);
    vkCmdCopyBufferToImage(m_cb, buffer, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, 1, nullptr);
    EXPECT_EQ(Recorded().size(), before);

    vkCmdCopyBufferToImage2(m_cb, &info);
    // Two whole layers as frame-shader renders, the 8 x 8 square binned.
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 3u);
    EXPECT_EQ(Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING).size(), 1u);
    const VkBufferImageCopy plain = {0, 0, 0, {kColor, 0, 0, 1}, {0, 0, 0}, {32, 32, 1}};
    vkCmdCopyBufferToImage(m_cb, buffer, target, VK_IMAGE_LAYOUT_GENERAL, 1, &plain);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 4u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(ImageToBufferTest, TheEntryPointsRecordTheirRegionsAndDropEmptyCalls)
{
    BoundImage image(Info2D(VK_FORMAT_R8G8B8A8_UNORM, 128, 4, 1, 2));
    const VkBuffer buffer = reinterpret_cast<VkBuffer>(&m_buffer);
    const VkImage source = reinterpret_cast<VkImage>(&image.image);
    const VkBufferImageCopy2 regions[2] = {
        {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2, nullptr, 0, 0, 0, {kColor, 0, 0, 2}, {0, 0, 0}, {128, 4, 1}},
        {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2, nullptr, 100, 0, 0, {kColor, 0, 1, 1}, {0, 0, 0}, {64, 4, 1}},
    };
    const VkCopyImageToBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2, nullptr, source,
                                           VK_IMAGE_LAYOUT_GENERAL, buffer, 2, regions};
    VkCopyImageToBufferInfo2 none = info;
    none.regionCount = 0;
    const size_t before = Recorded().size();
    vkCmdCopyImageToBuffer2(m_cb, &none);
    vkCmdCopyImageToBuffer2KHR(m_cb, nullptr);
    vkCmdCopyImageToBuffer(m_cb, source, VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE, 1, nullptr);
    EXPECT_EQ(Recorded().size(), before);

    vkCmdCopyImageToBuffer2(m_cb, &info);
    // Two aligned layers, then three rows of the unaligned one.
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 5u);
    const VkBufferImageCopy plain = {0, 0, 0, {kColor, 0, 0, 1}, {0, 0, 0}, {128, 4, 1}};
    vkCmdCopyImageToBuffer(m_cb, source, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &plain);
    EXPECT_EQ(Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER).size(), 6u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

}  // namespace ImageTransferTests
