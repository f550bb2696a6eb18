// A device and an X11 swapchain on a window of the test's Xvfb, and whole
// frames on it: acquire, clear, present.
#ifndef UMD_WSI_PRESENT_TESTS_X11_SWAPCHAIN_FIXTURE_H
#define UMD_WSI_PRESENT_TESTS_X11_SWAPCHAIN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "umd/wsi/present/tests/x11_fixture.h"
#include "umd/wsi/present/tests/x11_script.h"

namespace X11Test {

// Both the minimum asked for and the exact number MakeSwapchain expects back.
constexpr uint32_t kImages = 3;
// Ten seconds, in the nanoseconds that vkAcquireNextImageKHR takes.
constexpr uint64_t kAcquireBound = 10ull * 1000 * 1000 * 1000;

class X11SwapchainTest : public X11Test::X11LoaderTest {
protected:
    void SetUp() override
    {
        // Clears the record and turns DRI3 off before the base class creates the instance, so
        // nothing from an earlier test in this process leaks in.
        X11Script::Reset(false);
        X11LoaderTest::SetUp();
        // A skip or fatal failure only returns from the base SetUp, so it has to be tested here,
        // or the code below would run without a server or instance.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(MakeWindowSurface());
        ASSERT_NO_FATAL_FAILURE(CreateSwapchainDevice());
        // The reset flag lets vkBeginCommandBuffer reset the one command buffer implicitly, which
        // Frame relies on when it records it anew.
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                           VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &m_commands),
                  VK_SUCCESS);
        m_acquired = BinarySemaphore();
        ASSERT_NE(m_acquired, VK_NULL_HANDLE);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp failed or skipped, so each handle is tested
        // before it is destroyed.
        if (m_device != VK_NULL_HANDLE) {
            // Objects the queue may still be using must not be destroyed, so pending work has to
            // end first.
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            if (m_swapchain != VK_NULL_HANDLE) {
                Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, m_swapchain, nullptr);
            }
            if (m_acquired != VK_NULL_HANDLE) {
                Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, m_acquired, nullptr);
            }
            if (m_pool != VK_NULL_HANDLE) {
                // Also frees m_commands, which was allocated from this pool.
                Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            }
            DestroySwapchainDevice();
        }
        // After the swapchain, which was made on this surface, and before the base TearDown
        // destroys the instance.
        if (m_surface != VK_NULL_HANDLE) {
            DestroySurface(m_surface);
        }
        // The script's state is global to the process, so the switches are turned off here for
        // whatever runs next.
        X11Script::Deactivate();
        X11LoaderTest::TearDown();
    }
    // The window and its surface; an Xlib test makes them through Xlib.
    virtual void MakeWindowSurface()
    {
        m_window = MakeWindow(0, m_depth, m_extent.width, m_extent.height);
        ASSERT_NE(m_window, 0u);
        ASSERT_EQ(CreateSurface(m_window, m_surface), VK_SUCCESS);
    }

    // Returned by value, so a test can change single fields before creating a swapchain. The
    // transfer usage is needed because Frame clears the image with vkCmdClearColorImage.
    VkSwapchainCreateInfoKHR Info(VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR) const
    {
        return SwapchainInfo(m_surface, m_format, m_extent, kImages,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, mode);
    }

    void MakeSwapchain(VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR)
    {
        const VkSwapchainCreateInfoKHR info = Info(mode);
        ASSERT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &m_swapchain),
                  VK_SUCCESS);
        m_images = SwapchainImages(m_swapchain);
        // Vulkan may create more images than the minimum; the tests count on exactly three.
        ASSERT_EQ(m_images.size(), kImages);
    }

    // Signals m_acquired on success. A submission has to wait on that semaphore before the next
    // Acquire can use it again, as Frame does.
    VkResult Acquire(uint64_t timeout, uint32_t& index)
    {
        return Fn<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR")(m_device, m_swapchain, timeout, m_acquired,
                                                                      VK_NULL_HANDLE, &index);
    }

    // Acquire, clear, present; the present's result.
    VkResult Frame(VkClearColorValue colour = {{0.0f, 0.5f, 1.0f, 1.0f}})
    {
        uint32_t index = 0;
        const VkResult acquired = Acquire(kAcquireBound, index);
        // Any result but VK_SUCCESS ends the frame and is returned in place of a present result;
        // nothing is recorded or submitted then.
        if (acquired != VK_SUCCESS) {
            return acquired;
        }
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_commands, &begin), VK_SUCCESS);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // The old layout UNDEFINED discards what the image held, which is fine because the clear
        // overwrites all of it. It also works for an image's first use as well as for later ones.
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                     nullptr,
                                     0,
                                     VK_ACCESS_TRANSFER_WRITE_BIT,
                                     VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_QUEUE_FAMILY_IGNORED,
                                     VK_QUEUE_FAMILY_IGNORED,
                                     m_images[index],
                                     range};
        auto pipelineBarrier = Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
        // The source stage equals the stage at which the submission waits for m_acquired. This
        // chains the layout change behind the semaphore, so it cannot start before the image is
        // really available.
        pipelineBarrier(m_commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                        nullptr, 1, &barrier);
        Fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage")(m_commands, m_images[index],
                                                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        // Makes the clear's writes available and moves the image to the layout presenting
        // requires. No destination access is named, as no later command on this queue reads the
        // image.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = 0;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        pipelineBarrier(m_commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                        nullptr, 0, nullptr, 1, &barrier);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_commands), VK_SUCCESS);
        // The clear is transfer work, so holding back that stage keeps it off the image until the
        // acquire has signalled.
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &m_acquired, &stage, 1, &m_commands, 0,
                                  nullptr};
        EXPECT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        // The one command buffer is reused by the next frame.
        EXPECT_EQ(Fn<PFN_vkQueueWaitIdle>("vkQueueWaitIdle")(m_queue), VK_SUCCESS);
        // The image is rendered by now, so the present waits on nothing. A
        // present with wait semaphores goes through a release fence that the
        // page-flip thread gives 33 ms, and drops the frame when it is late:
        // on a loaded machine the emulated queue can take that long even for
        // an empty submission, and a frame counted here would go missing.
        const VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 0, nullptr, 1,
                                       &m_swapchain, &index, nullptr};
        return Fn<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(m_queue, &present);
    }

    // Size, depth and format are read while the window and swapchain are made, so a test that
    // wants others sets them before that. Depth and format belong together: a window of depth 16
    // offers R5G6B5, not this one.
    VkExtent2D m_extent = {64, 48};
    uint8_t m_depth = 24;
    VkFormat m_format = VK_FORMAT_B8G8R8A8_UNORM;
    xcb_window_t m_window = 0;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_commands = VK_NULL_HANDLE;
    VkSemaphore m_acquired = VK_NULL_HANDLE;
    // Stays null until a test calls MakeSwapchain; SetUp does not create one.
    VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
    // Owned by the swapchain and never destroyed singly; the index from Acquire selects one.
    std::vector<VkImage> m_images;
};

}  // namespace X11Test

#endif
