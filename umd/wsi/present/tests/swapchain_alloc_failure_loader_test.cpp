// Swapchain creation and present through the system's loader on the test
// compositor, with each host allocation they make refused in turn: every
// refusal answers host memory, nothing crashes, and what the failed call
// had taken is given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

class SwapchainAllocFailureTest : public WsiTest::WsiSwapchainTest {
protected:
    void SetUp() override
    {
        // The device's own allocations go to the same callbacks, so that a
        // present, which takes none of its own, is swept too.
        m_deviceCallbacks = &m_counter.callbacks;
        WsiSwapchainTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_create = Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR");
        m_destroy = Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR");
        m_acquire = Fn<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR");
        m_present = Fn<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
        m_waitIdle = Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle");
        m_submit = Fn<PFN_vkQueueSubmit>("vkQueueSubmit");
        m_destroySemaphore = Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore");
        ASSERT_FALSE(HasFailure());
    }

    void TearDown() override
    {
        m_counter.FailNone();
        if (m_device != VK_NULL_HANDLE) {
            DestroySwapchainDevice();
            EXPECT_EQ(m_counter.Live(), 0);
        }
        WsiSwapchainTest::TearDown();
    }

    VkResult Create(VkSwapchainKHR& swapchain, VkSurfaceKHR surface = VK_NULL_HANDLE)
    {
        const VkSwapchainCreateInfoKHR info =
            SwapchainInfo(surface != VK_NULL_HANDLE ? surface : m_surface, VK_FORMAT_R8G8B8A8_UNORM, {64, 48}, 3,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                          VK_PRESENT_MODE_MAILBOX_KHR);
        swapchain = VK_NULL_HANDLE;
        return m_create(m_device, &info, &m_counter.callbacks, &swapchain);
    }

    // A present that waits for a semaphore the queue signals first: the
    // wait is what a present takes host memory for.
    VkResult Present(VkSwapchainKHR swapchain, uint32_t index, VkSemaphore wait = VK_NULL_HANDLE)
    {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = wait != VK_NULL_HANDLE ? 1 : 0;
        info.pWaitSemaphores = &wait;
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain;
        info.pImageIndices = &index;
        return m_present(m_queue, &info);
    }

    // One whole cycle with nothing refused: whatever the device makes once,
    // on its first swapchain or present, is made before a sweep counts.
    void WarmUp()
    {
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        ASSERT_EQ(Create(swapchain), VK_SUCCESS);
        uint32_t index = 0;
        ASSERT_EQ(m_acquire(m_device, swapchain, WsiTest::kWaitBound, VK_NULL_HANDLE, VK_NULL_HANDLE, &index),
                  VK_SUCCESS);
        VkSemaphore rendered = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(Signalled(rendered));
        ASSERT_EQ(Present(swapchain, index, rendered), VK_SUCCESS);
        ASSERT_EQ(m_waitIdle(m_device), VK_SUCCESS);
        m_destroy(m_device, swapchain, &m_counter.callbacks);
        m_destroySemaphore(m_device, rendered, &m_counter.callbacks);
    }

    // Sweeps the host allocations of one call: `attempt` makes what the
    // call needs, makes the call through the `refusing` it is given (which
    // refuses the n-th allocation the call makes and answers its result)
    // and destroys what it made.  For n = 1, 2, ... up to the first
    // success, each refusal is VK_ERROR_OUT_OF_HOST_MEMORY and each attempt
    // gives back all it took; the sweep meets a refusal before that
    // success.  With a warm-up, n = 0 refuses nothing and counts neither
    // way.
    template <typename Attempt>
    void SweepRefusals(Attempt attempt, bool warmUp = false)
    {
        bool succeeded = false;
        bool refused = false;
        for (uint64_t n = warmUp ? 0 : 1; n < 2000 && !succeeded; ++n) {
            SCOPED_TRACE(n);
            const int live = m_counter.Live();
            VkResult result = VK_RESULT_MAX_ENUM;
            const auto refusing = [&](auto call) {
                if (n != 0) {
                    m_counter.FailOnly(n);
                }
                result = call();
                m_counter.FailNone();
                return result;
            };
            attempt(refusing);
            if (HasFatalFailure()) {
                return;
            }
            if (result == VK_SUCCESS) {
                succeeded = n != 0;
            } else {
                refused = true;
                EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            }
            if (n != 0) {
                EXPECT_EQ(m_counter.Live(), live);
            }
        }
        EXPECT_TRUE(succeeded);
        // The sweep reached allocations of the call, not only its success.
        EXPECT_TRUE(refused);
    }

    // A binary semaphore the queue signals, as rendering would.
    void Signalled(VkSemaphore& semaphore)
    {
        semaphore = BinarySemaphore();
        ASSERT_NE(semaphore, VK_NULL_HANDLE);
        VkSubmitInfo signal{};
        signal.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        signal.signalSemaphoreCount = 1;
        signal.pSignalSemaphores = &semaphore;
        ASSERT_EQ(m_submit(m_queue, 1, &signal, VK_NULL_HANDLE), VK_SUCCESS);
    }

    TestSupport::HostAllocator m_counter;
    PFN_vkCreateSwapchainKHR m_create = nullptr;
    PFN_vkDestroySwapchainKHR m_destroy = nullptr;
    PFN_vkAcquireNextImageKHR m_acquire = nullptr;
    PFN_vkQueuePresentKHR m_present = nullptr;
    PFN_vkDeviceWaitIdle m_waitIdle = nullptr;
    PFN_vkQueueSubmit m_submit = nullptr;
    PFN_vkDestroySemaphore m_destroySemaphore = nullptr;
};

TEST_F(SwapchainAllocFailureTest, EachRefusalOfCreationIsHostMemoryAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(WarmUp());
    SweepRefusals([this](auto refusing) {
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        if (refusing([&] { return Create(swapchain); }) == VK_SUCCESS) {
            m_destroy(m_device, swapchain, &m_counter.callbacks);
        } else {
            EXPECT_EQ(swapchain, VK_NULL_HANDLE);
        }
    });
}

TEST_F(SwapchainAllocFailureTest, EachRefusalOfAPresentIsHostMemoryAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(WarmUp());
    SweepRefusals([this](auto refusing) {
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        ASSERT_EQ(Create(swapchain), VK_SUCCESS);
        uint32_t index = 0;
        ASSERT_EQ(m_acquire(m_device, swapchain, WsiTest::kWaitBound, VK_NULL_HANDLE, VK_NULL_HANDLE, &index),
                  VK_SUCCESS);
        VkSemaphore rendered = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(Signalled(rendered));
        refusing([&] { return Present(swapchain, index, rendered); });
        EXPECT_EQ(m_waitIdle(m_device), VK_SUCCESS);
        m_destroy(m_device, swapchain, &m_counter.callbacks);
        m_destroySemaphore(m_device, rendered, &m_counter.callbacks);
    });
}

// Two swapchains of one present share its wait through a batch of their
// own: that batch's allocation is swept as well.
TEST_F(SwapchainAllocFailureTest, EachRefusalOfAPresentToTwoSwapchainsIsHostMemoryAndLeavesNothing)
{
    WsiTest::WaylandApp second;
    VkSurfaceKHR secondSurface = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateOtherSurface(second, secondSurface));
    // n == 0 refuses nothing: the warm-up of this path.
    SweepRefusals([&](auto refusing) {
        VkSwapchainKHR swapchains[2] = {};
        ASSERT_EQ(Create(swapchains[0]), VK_SUCCESS);
        ASSERT_EQ(Create(swapchains[1], secondSurface), VK_SUCCESS);
        uint32_t indices[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_EQ(m_acquire(m_device, swapchains[i], WsiTest::kWaitBound, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                &indices[i]),
                      VK_SUCCESS);
        }
        VkSemaphore rendered = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(Signalled(rendered));
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &rendered;
        info.swapchainCount = 2;
        info.pSwapchains = swapchains;
        info.pImageIndices = indices;
        VkResult results[2] = {VK_RESULT_MAX_ENUM, VK_RESULT_MAX_ENUM};
        info.pResults = results;
        if (refusing([&] { return m_present(m_queue, &info); }) == VK_SUCCESS) {
            EXPECT_EQ(results[0], VK_SUCCESS);
            EXPECT_EQ(results[1], VK_SUCCESS);
        }
        EXPECT_EQ(m_waitIdle(m_device), VK_SUCCESS);
        m_destroy(m_device, swapchains[0], &m_counter.callbacks);
        m_destroy(m_device, swapchains[1], &m_counter.callbacks);
        m_destroySemaphore(m_device, rendered, &m_counter.callbacks);
    }, true);
    DestroySurface(secondSurface);
    second.Disconnect();
}

}  // namespace
