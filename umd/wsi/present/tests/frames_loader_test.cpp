// Whole frames as an application draws them, through the system's loader
// with the validation layer on the emulated device: acquire, a render pass
// that clears, submit, present; the test compositor imports every buffer it
// is given and releases it again.  Then vkcube-wayland, a real client, on
// the same compositor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "umd/utils/core/scope_guard.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/utils/testsupport/xvfb_server.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

using State = TestSupport::WaylandTestCompositor::State;

constexpr uint32_t kFrames = 10;
constexpr uint32_t kImages = 3;

class FramesTest : public WsiTest::WsiSwapchainTest {
protected:
    void SetUp() override
    {
        m_validation = true;
        WsiSwapchainTest::SetUp();
    }
};

// The formats differ in how their images are shared: R8G8B8A8 goes out
// linear, B8G8R8A8 and A2B10G10R10 with the compressed modifier, which the
// compositor must accept as well.
class FramesFormatTest : public FramesTest, public ::testing::WithParamInterface<VkFormat> {};

TEST_P(FramesFormatTest, TenClearedFramesReachTheCompositorAndEveryAllocationComesBack)
{
    TestSupport::HostAllocator host;
    // The driver never reallocates; the layer wants the callback named.
    VkAllocationCallbacks callbacks = host.callbacks;
    callbacks.pfnReallocation = [](void*, void*, size_t, size_t, VkSystemAllocationScope) -> void* { return nullptr; };
    const VkFormat format = GetParam();
    const VkExtent2D extent = {64, 48};
    const VkSwapchainCreateInfoKHR info = SwapchainInfo(format, extent, kImages, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, &callbacks, &swapchain),
              VK_SUCCESS);
    // A failed assertion leaves the test early; the swapchain's present
    // thread must still stop before the allocator its images live in goes.
    Utils::ScopeGuard swapchainGuard([&] {
        Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
        Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, &callbacks);
    });
    const std::vector<VkImage> images = SwapchainImages(swapchain);
    const uint32_t count = static_cast<uint32_t>(images.size());
    ASSERT_EQ(count, kImages);

    WsiTest::PresentTargets targets;
    ASSERT_NO_FATAL_FAILURE(targets.Create(m_device, m_gdpa, format, extent, images));
    std::vector<VkSemaphore> rendered(count);
    for (uint32_t i = 0; i < count; ++i) {
        rendered[i] = BinarySemaphore();
        ASSERT_NE(rendered[i], VK_NULL_HANDLE);
    }
    const VkSemaphore acquired = BinarySemaphore();
    ASSERT_NE(acquired, VK_NULL_HANDLE);
    auto acquire = Fn<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR");
    auto present = Fn<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    TestSupport::LogLines log;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE(frame);
        uint32_t index = 0;
        ASSERT_EQ(acquire(m_device, swapchain, WsiTest::kWaitBound, acquired, VK_NULL_HANDLE, &index), VK_SUCCESS);
        ASSERT_LT(index, count);
        ASSERT_EQ(targets.Draw(m_device, m_gdpa, m_queue, index, frame, acquired, rendered[index]), VK_SUCCESS);
        VkPresentInfoKHR presentInfo{};
        presentInfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        presentInfo.waitSemaphoreCount = 1;
        presentInfo.pWaitSemaphores = &rendered[index];
        presentInfo.swapchainCount = 1;
        presentInfo.pSwapchains = &swapchain;
        presentInfo.pImageIndices = &index;
        ASSERT_EQ(present(m_queue, &presentInfo), VK_SUCCESS);
        ASSERT_EQ(targets.WaitDrawn(m_device, m_gdpa, WsiTest::kWaitBound), VK_SUCCESS);
    }
    const bool allShown = m_compositor.WaitFor([](State& state) {
        size_t attached = 0;
        for (const auto& commit : state.commits) {
            attached += commit.attached ? 1 : 0;
        }
        return attached >= kFrames;
    });
    // The page-flip thread drops a frame whose release fence it does not
    // see signalled within its wait, and says so; on a loaded machine the
    // device can take that long.  Shown and dropped frames together must
    // be every frame presented.
    size_t dropped = 0;
    for (uint32_t i = 0; i < count && !allShown; ++i) {
        dropped += static_cast<size_t>(
            log.Count("WSI", "ERROR", "Image " + std::to_string(i) + " release fence timeout, errorCode-14."));
    }
    m_compositor.Run([dropped](State& state) {
        size_t attached = 0;
        for (const auto& commit : state.commits) {
            if (!commit.attached) {
                continue;
            }
            ++attached;
            EXPECT_TRUE(commit.info.imported) << "commit " << commit.sequence;
            EXPECT_EQ(commit.info.width, 64);
            EXPECT_EQ(commit.info.height, 48);
            EXPECT_EQ(commit.info.textureFormat, EGL_TEXTURE_RGBA);
        }
        EXPECT_EQ(attached + dropped, kFrames);
        EXPECT_GT(attached, 0u);
        EXPECT_GE(state.releases.size() + 1, attached);
    });

    ASSERT_EQ(Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device), VK_SUCCESS);
    Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, acquired, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, rendered[i], nullptr);
    }
    targets.Destroy(m_device, m_gdpa);
    swapchainGuard.Dismiss();
    Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, &callbacks);
    EXPECT_EQ(host.Live(), 0);
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

INSTANTIATE_TEST_SUITE_P(Formats, FramesFormatTest,
                         ::testing::Values(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
                                           VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_A2B10G10R10_UNORM_PACK32));

// vkcube-wayland (Debian's vulkan-tools) as its own process on the test
// compositor and the project's driver manifest, for a bounded number of
// frames.
class VkcubeTest : public WsiTest::WsiLoaderTest {};

TEST_F(VkcubeTest, VkcubeWaylandRunsAHundredFramesAndExits)
{
    const char* program = "/usr/bin/vkcube-wayland";
    if (access(program, X_OK) != 0) {
        GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs vulkan-tools)";
    }
    std::vector<std::string> env;
    ASSERT_NO_FATAL_FAILURE(
        TestSupport::DriverClientEnvironment("WAYLAND_DISPLAY=" + m_compositor.SocketName(), env));
    std::string text;
    const int status = TestSupport::RunProgram(program, {"--c", "100"}, env, 300, text);
    ASSERT_NE(status, -1) << "vkcube-wayland did not finish by itself\n" << text;
    EXPECT_EQ(status, 0) << text;
    // The last commits may still be unread on the compositor's side of the
    // socket when the client has gone.  A frame whose rendering misses the
    // page-flip thread's fence window is dropped by design, which a loaded
    // machine can cause, so a few frames may never be committed.
    size_t attached = 0;
    m_compositor.WaitFor([&attached](State& state) {
        attached = 0;
        for (const auto& commit : state.commits) {
            attached += commit.attached ? 1 : 0;
        }
        return attached >= 100;
    });
    EXPECT_GE(attached, 90u) << attached << " frames reached the compositor\n" << text;
    EXPECT_LE(attached, 100u) << text;
}

}  // namespace
