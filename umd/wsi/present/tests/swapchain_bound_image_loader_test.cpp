// An image the application makes for a swapchain (VkImageSwapchainCreateInfoKHR)
// and binds to one of its images (VkBindImageMemorySwapchainInfoKHR), through
// the system's loader with the validation layer on the emulated device: a
// copy into it writes the memory of that swapchain image, which is then
// presented to the test compositor.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rtd.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

using State = TestSupport::WaylandTestCompositor::State;

// Format, extent and usage are shared by the swapchain and the application's image. Vulkan
// requires an image created for a swapchain to match that swapchain's own images, so a change made
// to one side alone would make the creation invalid.
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkExtent2D kExtent = {64, 48};
// Transfer destination is needed because the swapchain's image is cleared and the application's
// image is copied into, both as transfer commands.
constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Fixture that asks for validation and adds a helper for layout changes between transfer commands.
// The messages gathered during the test are checked at its very end.
class SwapchainBoundImageTest : public WsiTest::WsiSwapchainTest {
protected:
    void SetUp() override
    {
        // Set before the base set-up runs, so that the flag is already in place when that creates
        // what the test uses.
        m_validation = true;
        WsiSwapchainTest::SetUp();
    }
    // Records a layout change of the single colour level and layer. Both sides name the transfer
    // stage and transfer writes, so besides changing the layout it orders transfer commands
    // recorded before it ahead of those after it, even when they reach the memory through
    // different image handles.
    void Barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to)
    {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                                             nullptr, 1, &barrier);
    }
};

// Clears the swapchain's image and copies into the bound image in one command buffer, then
// presents. The proof is not a comparison of texels: the test takes the colour target address of
// each render job from the job log and shows that a word stored through one address is read
// through the other.
TEST_F(SwapchainBoundImageTest, ACopyIntoTheBoundImageWritesTheSwapchainImageThatIsPresented)
{
    const VkSwapchainCreateInfoKHR info = SwapchainInfo(kFormat, kExtent, 3, kUsage);
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain), VK_SUCCESS);
    // Guards run in reverse order of declaration, so this one runs last: the image bound to the
    // swapchain's memory goes before the swapchain does.
    Utils::ScopeGuard swapchainGuard([&] {
        Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
        Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, nullptr);
    });
    const std::vector<VkImage> images = SwapchainImages(swapchain);
    const uint32_t count = static_cast<uint32_t>(images.size());

    const VkSemaphore acquired = BinarySemaphore();
    const VkSemaphore copied = BinarySemaphore();
    ASSERT_NE(acquired, VK_NULL_HANDLE);
    ASSERT_NE(copied, VK_NULL_HANDLE);
    uint32_t index = 0;
    ASSERT_EQ(Fn<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR")(m_device, swapchain, WsiTest::kWaitBound,
                                                                     acquired, VK_NULL_HANDLE, &index),
              VK_SUCCESS);
    // The index subscripts the image list and is named in the bind below, so the test stops here
    // if it is out of range.
    ASSERT_LT(index, count);

    // The application's image, made for the swapchain and bound to the
    // acquired image's memory.
    const VkImageSwapchainCreateInfoKHR forSwapchain{VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR, nullptr,
                                                     swapchain};
    // Type, levels, layers, samples, tiling and sharing mode repeat what Vulkan implies for a
    // swapchain's images: 2D, one level, one layer, one sample, optimal tiling. They are not free
    // choices here.
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.pNext = &forSwapchain;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = kFormat;
    imageInfo.extent = {kExtent.width, kExtent.height, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = kUsage;
    imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &imageInfo, nullptr, &image), VK_SUCCESS);
    Utils::ScopeGuard imageGuard([&] {
        Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
        Fn<PFN_vkDestroyImage>("vkDestroyImage")(m_device, image, nullptr);
    });
    const VkBindImageMemorySwapchainInfoKHR toImage{VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_SWAPCHAIN_INFO_KHR, nullptr,
                                                    swapchain, index};
    // The memory handle is null and the offset zero because the chained structure picks the memory
    // by swapchain and image index. Vulkan demands a null handle in that case.
    const VkBindImageMemoryInfo bind{VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, &toImage, image, VK_NULL_HANDLE, 0};
    ASSERT_EQ(Fn<PFN_vkBindImageMemory2>("vkBindImageMemory2")(m_device, 1, &bind), VK_SUCCESS);

    // The texels to copy, in a host-visible buffer.
    const VkDeviceSize bytes = VkDeviceSize{kExtent.width} * kExtent.height * 4;
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Four bytes for each R8G8B8A8 texel: 64 * 48 * 4 = 12288 bytes.
    bufferInfo.size = bytes;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements requirements{};
    Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    Inst<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(m_gpu, &memoryProperties);
    uint32_t type = 0;
    // Takes the first type that the buffer allows and the host can map. With allowed bits 0b110
    // and only type 2 host-visible, types 0 and 1 are passed over and 2 is chosen. If none fits,
    // the loop ends with type equal to the count, which the assertion below catches.
    while (type < memoryProperties.memoryTypeCount &&
           ((requirements.memoryTypeBits & (1U << type)) == 0 ||
            (memoryProperties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0)) {
        ++type;
    }
    ASSERT_LT(type, memoryProperties.memoryTypeCount);
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &allocate, nullptr, &memory), VK_SUCCESS);
    // The buffer is destroyed before the memory it is bound to is freed.
    Utils::ScopeGuard bufferGuard([&] {
        Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
        Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, buffer, nullptr);
        Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, memory, nullptr);
    });
    ASSERT_EQ(Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, buffer, memory, 0), VK_SUCCESS);
    void* mapped = nullptr;
    ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    std::memset(mapped, 0x5A, bytes);
    Fn<PFN_vkUnmapMemory>("vkUnmapMemory")(m_device, memory);

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    // Also owns both semaphores. Destroying the pool frees the command buffer with it, and this
    // guard runs before those of the buffer and the image which the recorded commands use.
    Utils::ScopeGuard poolGuard([&] {
        Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
        Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, pool, nullptr);
        Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, acquired, nullptr);
        Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, copied, nullptr);
    });
    const VkCommandBufferAllocateInfo cbInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                             VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &cbInfo, &cb), VK_SUCCESS);
    const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &beginInfo), VK_SUCCESS);
    // The swapchain's own image is cleared, then the application's image is
    // copied into: both renderings must write one surface.
    Barrier(cb, images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue colour{{0.0f, 0.5f, 1.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage")(cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                         &colour, 1, &range);
    // This barrier also makes the copy follow the clear, which went through the other handle. The
    // old layout may be undefined because the copy covers the whole extent.
    Barrier(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Zero row length and image height mean tightly packed texels: 48 rows of 64 * 4 = 256 bytes,
    // exactly the 12288 bytes of the buffer.
    const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0},
                                   {kExtent.width, kExtent.height, 1}};
    Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(cb, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                             1, &region);
    // The swapchain's own handle is what gets presented, so it is the one moved to the present
    // layout, after the copy through the other handle.
    Barrier(cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);

    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence done = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fenceInfo, nullptr, &done), VK_SUCCESS);
    Utils::ScopeGuard fenceGuard([&] { Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, done, nullptr); });
    // Cleared just before the submission, so that render jobs logged earlier are not counted among
    // the two targets expected below.
    KmdModelResetLog();
    // The wait stage matches the source stage of the first barrier, so that its layout change
    // cannot happen before the acquire semaphore is signalled.
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submitInfo{};
    submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submitInfo.waitSemaphoreCount = 1;
    submitInfo.pWaitSemaphores = &acquired;
    submitInfo.pWaitDstStageMask = &stage;
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &cb;
    submitInfo.signalSemaphoreCount = 1;
    submitInfo.pSignalSemaphores = &copied;
    ASSERT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submitInfo, done), VK_SUCCESS);
    VkPresentInfoKHR presentInfo{};
    presentInfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    presentInfo.waitSemaphoreCount = 1;
    presentInfo.pWaitSemaphores = &copied;
    presentInfo.swapchainCount = 1;
    presentInfo.pSwapchains = &swapchain;
    presentInfo.pImageIndices = &index;
    ASSERT_EQ(Fn<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(m_queue, &presentInfo), VK_SUCCESS);
    // The fence covers the submitted command buffer: the job log and the mapped memory are
    // examined only once the clear and the copy have finished.
    ASSERT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &done, VK_TRUE, WsiTest::kWaitBound),
              VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    // The clear's and the copy's renderings wrote one surface.  Each image
    // maps the swapchain buffer's pages at an address of its own (GPU
    // address = CPU address here): a word written through the one mapping
    // reads back through the other.
    std::vector<KmdModelJob> jobs(1024);
    // The vector is sized first to give the call room, then cut to the number of jobs it returned.
    jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
    std::vector<uint64_t> targets;
    for (const KmdModelJob& job : jobs) {
        if (job.type != GPU_JDH_JOB_TYPE_RENDER) {
            continue;
        }
        // The job's value points at the frame buffer part of its command area. Taking off that
        // part's offset gives the start of the area, and adding the render target offset gives the
        // descriptor that holds the colour write address.
        const auto* rtd = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(
            job.value - Core::CommandAreaRender::FRAME_BUFFER_OFFSET + Core::CommandAreaRender::RENDER_TARGET_OFFSET));
        targets.push_back(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd));
    }
    // One target for the clear and one for the copy. The zero checks that follow matter because
    // the first address is dereferenced directly.
    ASSERT_EQ(targets.size(), 2u);
    ASSERT_NE(targets[0], 0u);
    ASSERT_NE(targets[1], 0u);
    // Volatile keeps each store in place, since the compiler cannot see that the read through the
    // other address depends on it.
    auto* cleared = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(targets[0]));
    const uint32_t kept = *cleared;
    // Two different words are tried, so that memory which happens to hold the first one already
    // cannot pass. The kept word goes back afterwards, as this is the image being presented.
    for (const uint32_t word : {0xA5C3E1F0U, 0x0F1E2D3CU}) {
        *cleared = word;
        uint32_t seen = 0;
        ASSERT_EQ(KmdModelReadGpu(targets[1], &seen, sizeof(seen)), 1);
        EXPECT_EQ(seen, word);
    }
    *cleared = kept;

    // The presented image reaches the compositor.
    EXPECT_TRUE(m_compositor.WaitFor([](State& state) {
        // Commits without an attached buffer carry no image and are passed over, here and in the
        // check below.
        for (const auto& commit : state.commits) {
            if (commit.attached) {
                return true;
            }
        }
        return false;
    }));
    m_compositor.Run([](State& state) {
        for (const auto& commit : state.commits) {
            if (commit.attached) {
                EXPECT_TRUE(commit.info.imported);
                EXPECT_EQ(commit.info.width, static_cast<EGLint>(kExtent.width));
                EXPECT_EQ(commit.info.height, static_cast<EGLint>(kExtent.height));
            }
        }
    });
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

}  // namespace
