// What the blit and resolve entry points make of their arguments: the
// structure forms move every region, whatever its chain, and pass the
// filter; calls with nothing to do record nothing; a region array the
// command buffer's allocator cannot give leaves it out of host memory.
// The blits and resolves themselves are the transfer folder's tests.
#include <gtest/gtest.h>

#include <vector>

#include "umd/desc/bindless.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/api/tests/image_transfer_fixture.h"
#include "umd/vulkan/transfer/tests/image_blit_draws.h"

namespace ImageTransferTests {

class ImageBlitTest : public ImageTransferTest {};

namespace {

uint64_t SamplerFilterOf(uint64_t draw)
{
    const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet1BaseAddr>(
        ImageJobBytes(draw + Core::BinningCommandArea::BINDLESS));
    return DescLayout::Load<DescLayout::Ssharp::MagFilter>(ImageJobBytes((draw & ~0xFFFFFFFFULL) | low));
}

}  // namespace

// The structure forms move every region, whatever its chain, and pass the
// filter; calls with nothing to do record nothing.
TEST_F(ImageBlitTest, StructureBlitsAndResolvesMoveTheirRegionsAndFilter)
{
    BoundImage src(Info2D(kRgba8, 16, 16), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16), 0x30000000);
    BoundImage multi(Info2D(kRgba8, 16, 16, 1, 1, 4), 0x40000000);
    const VkImage srcHandle = reinterpret_cast<VkImage>(&src.image);
    const VkImage dstHandle = reinterpret_cast<VkImage>(&dst.image);
    const VkBaseInStructure unknown{static_cast<VkStructureType>(0x7FFF0000), nullptr};
    const VkImageBlit2 blits[2] = {
        {VK_STRUCTURE_TYPE_IMAGE_BLIT_2, nullptr, {kColor, 0, 0, 1}, {{0, 0, 0}, {8, 8, 1}}, {kColor, 0, 0, 1},
         {{0, 0, 0}, {4, 4, 1}}},
        {VK_STRUCTURE_TYPE_IMAGE_BLIT_2, &unknown, {kColor, 0, 0, 1}, {{8, 0, 0}, {0, 8, 1}}, {kColor, 0, 0, 1},
         {{8, 8, 0}, {16, 16, 1}}},
    };
    const VkBlitImageInfo2 blit = {VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2, nullptr, srcHandle, VK_IMAGE_LAYOUT_GENERAL,
                                   dstHandle, VK_IMAGE_LAYOUT_GENERAL, 2, blits, VK_FILTER_LINEAR};
    VkBlitImageInfo2 none = blit;
    none.regionCount = 0;
    VkBlitImageInfo2 noSource = blit;
    noSource.srcImage = VK_NULL_HANDLE;
    const size_t before = Recorded().size();
    vkCmdBlitImage2(m_cb, &none);
    vkCmdBlitImage2KHR(m_cb, &noSource);
    vkCmdBlitImage2(m_cb, nullptr);
    vkCmdResolveImage(m_cb, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, dstHandle, VK_IMAGE_LAYOUT_GENERAL, 0, nullptr);
    EXPECT_EQ(Recorded().size(), before);

    vkCmdBlitImage2(m_cb, &blit);
    const VkImageResolve2 resolve = {VK_STRUCTURE_TYPE_IMAGE_RESOLVE_2, &unknown, {kColor, 0, 0, 1}, {0, 0, 0},
                                     {kColor, 0, 0, 1}, {0, 0, 0}, {16, 16, 1}};
    const VkResolveImageInfo2 resolveInfo = {VK_STRUCTURE_TYPE_RESOLVE_IMAGE_INFO_2, nullptr,
                                             reinterpret_cast<VkImage>(&multi.image), VK_IMAGE_LAYOUT_GENERAL,
                                             dstHandle, VK_IMAGE_LAYOUT_GENERAL, 1, &resolve};
    vkCmdResolveImage2KHR(m_cb, &resolveInfo);
    const std::vector<uint64_t> draws = Jobs(kBinning, GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(SamplerFilterOf(draws[0]), static_cast<uint64_t>(GPU_SSHARP_FILTER_LINEAR));
    EXPECT_EQ(SamplerFilterOf(draws[1]), static_cast<uint64_t>(GPU_SSHARP_FILTER_LINEAR));
    EXPECT_EQ(SamplerFilterOf(draws[2]), static_cast<uint64_t>(GPU_SSHARP_FILTER_NEAREST));
    // The second blit's mirror reached the draw.
    EXPECT_EQ(TexCorner(draws[1], 3, 0)[0], 8.0F);
    EXPECT_EQ(TexCorner(draws[1], 3, 1)[0], 0.0F);
    EXPECT_EQ(Position(draws[1], 0)[0], 8.0F);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The structure form's region array comes from the command buffer's
// allocator: when it cannot, the command buffer is out of host memory and
// nothing is recorded.
TEST_F(ImageBlitTest, AFailedRegionArrayLeavesTheCommandBufferOutOfHostMemory)
{
    TestSupport::HostAllocator host;
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, &host.callbacks, &pool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                            VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &cb), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    ASSERT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    BoundImage src(Info2D(kRgba8, 16, 16, 1, 1, 4), 0x20000000);
    BoundImage dst(Info2D(kRgba8, 16, 16), 0x30000000);
    // More regions than the array keeps inline.
    std::vector<VkImageResolve2> regions(
        9, {VK_STRUCTURE_TYPE_IMAGE_RESOLVE_2, nullptr, {kColor, 0, 0, 1}, {0, 0, 0}, {kColor, 0, 0, 1}, {0, 0, 0},
            {4, 4, 1}});
    const VkResolveImageInfo2 info = {VK_STRUCTURE_TYPE_RESOLVE_IMAGE_INFO_2, nullptr,
                                      reinterpret_cast<VkImage>(&src.image), VK_IMAGE_LAYOUT_GENERAL,
                                      reinterpret_cast<VkImage>(&dst.image), VK_IMAGE_LAYOUT_GENERAL,
                                      static_cast<uint32_t>(regions.size()), regions.data()};
    Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl();
    const size_t before = Instructions(*impl.GetCommandListPool()).size();
    host.FailAll(true);
    vkCmdResolveImage2KHR(cb, &info);
    host.FailAll(false);
    EXPECT_EQ(impl.GetErrorState(), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(Instructions(*impl.GetCommandListPool()).size(), before);
    EXPECT_EQ(vkEndCommandBuffer(cb), VK_ERROR_OUT_OF_HOST_MEMORY);
    vkDestroyCommandPool(m_device, pool, &host.callbacks);
}

}  // namespace ImageTransferTests
