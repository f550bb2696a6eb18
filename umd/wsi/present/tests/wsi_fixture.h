// An application on the test compositor, as a Vulkan window-system client
// is one: its own connection, a wl_compositor and a wl_surface, and an
// instance made through the system's loader with the surface extensions
// on the emulated device.
#ifndef UMD_WSI_PRESENT_TESTS_WSI_FIXTURE_H
#define UMD_WSI_PRESENT_TESTS_WSI_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wayland-client.h>
#include <wayland-client-core.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>

#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/utils/testsupport/wayland_app.h"
#include "umd/utils/testsupport/wayland_compositor.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/wsi/present/tests/surface_instance_fixture.h"

namespace WsiTest {

// How long a test waits for work that must end: far beyond what it takes.
constexpr uint64_t kWaitBound = 10ull * 1000 * 1000 * 1000;

// The application's side of the connection.
using WaylandApp = TestSupport::WaylandApp;

// What an application clears each swapchain image with before presenting
// it: a pass of one colour attachment, cleared and left for presentation
// after the acquire's wait at the colour output stage, a view and a
// framebuffer per image, and the one command buffer and fence each frame
// is drawn with, made and destroyed through the device commands gdpa hands
// out.
struct PresentTargets {
    VkRenderPass pass = VK_NULL_HANDLE;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    VkExtent2D extent{};
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;

    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Create(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, VkFormat format, VkExtent2D size,
                const std::vector<VkImage>& images)
    {
        extent = size;
        const VkAttachmentDescription attachment{0,
                                                 format,
                                                 VK_SAMPLE_COUNT_1_BIT,
                                                 VK_ATTACHMENT_LOAD_OP_CLEAR,
                                                 VK_ATTACHMENT_STORE_OP_STORE,
                                                 VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                                 VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                 VK_IMAGE_LAYOUT_UNDEFINED,
                                                 VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
        const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        const VkSubpassDependency dependency{VK_SUBPASS_EXTERNAL,
                                             0,
                                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                             0,
                                             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                             0};
        VkRenderPassCreateInfo passInfo{};
        passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        passInfo.attachmentCount = 1;
        passInfo.pAttachments = &attachment;
        passInfo.subpassCount = 1;
        passInfo.pSubpasses = &subpass;
        passInfo.dependencyCount = 1;
        passInfo.pDependencies = &dependency;
        ASSERT_EQ(Fn<PFN_vkCreateRenderPass>(device, gdpa, "vkCreateRenderPass")(device, &passInfo, nullptr, &pass),
                  VK_SUCCESS);
        views.assign(images.size(), VK_NULL_HANDLE);
        framebuffers.assign(images.size(), VK_NULL_HANDLE);
        for (size_t i = 0; i < images.size(); ++i) {
            VkImageViewCreateInfo viewInfo{};
            viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            viewInfo.image = images[i];
            viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
            viewInfo.format = format;
            viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            ASSERT_EQ(Fn<PFN_vkCreateImageView>(device, gdpa, "vkCreateImageView")(device, &viewInfo, nullptr,
                                                                                   &views[i]),
                      VK_SUCCESS);
            VkFramebufferCreateInfo fbInfo{};
            fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
            fbInfo.renderPass = pass;
            fbInfo.attachmentCount = 1;
            fbInfo.pAttachments = &views[i];
            fbInfo.width = extent.width;
            fbInfo.height = extent.height;
            fbInfo.layers = 1;
            ASSERT_EQ(Fn<PFN_vkCreateFramebuffer>(device, gdpa, "vkCreateFramebuffer")(device, &fbInfo, nullptr,
                                                                                       &framebuffers[i]),
                      VK_SUCCESS);
        }
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>(device, gdpa, "vkCreateCommandPool")(device, &poolInfo, nullptr, &pool),
                  VK_SUCCESS);
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>(device, gdpa, "vkAllocateCommandBuffers")(device, &allocate,
                                                                                             &commands),
                  VK_SUCCESS);
        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(Fn<PFN_vkCreateFence>(device, gdpa, "vkCreateFence")(device, &fenceInfo, nullptr, &done),
                  VK_SUCCESS);
    }

    // One frame on image index: its clear recorded into the one command
    // buffer and submitted to queue after `acquired` at the colour output
    // stage, signalling `rendered` when one is given, and the fence.
    VkResult Draw(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, VkQueue queue, uint32_t index, uint32_t frame,
                  VkSemaphore acquired, VkSemaphore rendered = VK_NULL_HANDLE) const
    {
        const VkResult recorded = RecordClear(device, gdpa, commands, index, frame);
        if (recorded != VK_SUCCESS) {
            return recorded;
        }
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submitInfo{};
        submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submitInfo.waitSemaphoreCount = 1;
        submitInfo.pWaitSemaphores = &acquired;
        submitInfo.pWaitDstStageMask = &stage;
        submitInfo.commandBufferCount = 1;
        submitInfo.pCommandBuffers = &commands;
        submitInfo.signalSemaphoreCount = rendered != VK_NULL_HANDLE ? 1 : 0;
        submitInfo.pSignalSemaphores = &rendered;
        return Fn<PFN_vkQueueSubmit>(device, gdpa, "vkQueueSubmit")(queue, 1, &submitInfo, done);
    }

    // Waits for the last frame's fence and resets it for the next.
    VkResult WaitDrawn(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, uint64_t timeout) const
    {
        const VkResult waited = Fn<PFN_vkWaitForFences>(device, gdpa, "vkWaitForFences")(device, 1, &done, VK_TRUE,
                                                                                         timeout);
        if (waited != VK_SUCCESS) {
            return waited;
        }
        return Fn<PFN_vkResetFences>(device, gdpa, "vkResetFences")(device, 1, &done);
    }

    // Records into cb, which is ready to begin: one pass over image index,
    // cleared to a colour that changes with frame.
    VkResult RecordClear(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, VkCommandBuffer cb, uint32_t index,
                         uint32_t frame) const
    {
        const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                                 VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        const VkResult begun = Fn<PFN_vkBeginCommandBuffer>(device, gdpa, "vkBeginCommandBuffer")(cb, &beginInfo);
        if (begun != VK_SUCCESS) {
            return begun;
        }
        VkClearValue clear{};
        clear.color = {{0.25f * static_cast<float>(frame % 4), 0.5f, 1.0f, 1.0f}};
        VkRenderPassBeginInfo passBegin{};
        passBegin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        passBegin.renderPass = pass;
        passBegin.framebuffer = framebuffers[index];
        passBegin.renderArea = {{0, 0}, extent};
        passBegin.clearValueCount = 1;
        passBegin.pClearValues = &clear;
        Fn<PFN_vkCmdBeginRenderPass>(device, gdpa, "vkCmdBeginRenderPass")(cb, &passBegin,
                                                                            VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdEndRenderPass>(device, gdpa, "vkCmdEndRenderPass")(cb);
        return Fn<PFN_vkEndCommandBuffer>(device, gdpa, "vkEndCommandBuffer")(cb);
    }

    // The device has finished with the frames by now.
    void Destroy(VkDevice device, PFN_vkGetDeviceProcAddr gdpa)
    {
        Fn<PFN_vkDestroyCommandPool>(device, gdpa, "vkDestroyCommandPool")(device, pool, nullptr);
        Fn<PFN_vkDestroyFence>(device, gdpa, "vkDestroyFence")(device, done, nullptr);
        for (size_t i = 0; i < views.size(); ++i) {
            Fn<PFN_vkDestroyFramebuffer>(device, gdpa, "vkDestroyFramebuffer")(device, framebuffers[i], nullptr);
            Fn<PFN_vkDestroyImageView>(device, gdpa, "vkDestroyImageView")(device, views[i], nullptr);
        }
        Fn<PFN_vkDestroyRenderPass>(device, gdpa, "vkDestroyRenderPass")(device, pass, nullptr);
        *this = PresentTargets{};
    }

private:
    template <typename F>
    static F Fn(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, const char* name)
    {
        auto fn = reinterpret_cast<F>(gdpa(device, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
};

// Suites whose cases each start a compositor of their own: the compositor,
// an application connected to it, and an instance with a Wayland surface on
// the application's window.
class OwnCompositorTest : public TestSupport::VulkanLoaderTest {
protected:
    void TearDown() override { CloseSurface(); }

    // Starts the driver's own compositor (sharing 0) or one whose
    // buffer-sharing global has the version `sharing`, then the
    // application, the instance and the surface. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE and end the case with CloseSurface.
    void OpenSurface(uint32_t sharing)
    {
        m_compositor = std::make_unique<TestSupport::WaylandTestCompositor>();
        ASSERT_TRUE(sharing == 0 ? m_compositor->Start() : m_compositor->StartWithForeignSharingVersion(sharing));
        ASSERT_TRUE(m_app.Connect(m_compositor->SocketName()));
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const std::vector<const char*> extensions = {"VK_KHR_surface", "VK_KHR_wayland_surface"};
        info.Extensions(extensions);
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info));
        VkWaylandSurfaceCreateInfoKHR create{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                             m_app.display, m_app.surface};
        ASSERT_EQ(Inst<PFN_vkCreateWaylandSurfaceKHR>("vkCreateWaylandSurfaceKHR")(m_instance, &create, nullptr,
                                                                                   &m_surface),
                  VK_SUCCESS);
    }

    // Undoes what OpenSurface made, as far as it got.
    void CloseSurface()
    {
        if (m_surface != VK_NULL_HANDLE) {
            Inst<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(m_instance, m_surface, nullptr);
            m_surface = VK_NULL_HANDLE;
        }
        if (m_instance != VK_NULL_HANDLE) {
            Inst<PFN_vkDestroyInstance>("vkDestroyInstance")(m_instance, nullptr);
            m_instance = VK_NULL_HANDLE;
            m_gpu = VK_NULL_HANDLE;
        }
        m_app.Disconnect();
        m_compositor.reset();
    }

    template <typename F>
    F Inst(const char* name) const
    {
        return Get<F>(m_instance, name);
    }

    std::unique_ptr<TestSupport::WaylandTestCompositor> m_compositor;
    WaylandApp m_app;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
};

class WsiLoaderTest : public SurfaceInstanceTest {
protected:
    WsiLoaderTest()
    {
        m_instanceExtensions = {"VK_KHR_surface", "VK_KHR_wayland_surface", "VK_KHR_get_surface_capabilities2"};
    }

    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(m_compositor.Start(m_compositorNode));
        ASSERT_TRUE(m_app.Connect(m_compositor.SocketName()));
        ASSERT_NO_FATAL_FAILURE(CreateSurfaceInstance());
    }

    void TearDown() override
    {
        DestroySwapchainDevice();
        DestroySurfaceInstance();
        m_app.Disconnect();
        m_compositor.Stop();
    }

    VkResult CreateSurface(VkSurfaceKHR& surface, const VkAllocationCallbacks* callbacks = nullptr)
    {
        VkWaylandSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                           m_app.display, m_app.surface};
        return Inst<PFN_vkCreateWaylandSurfaceKHR>("vkCreateWaylandSurfaceKHR")(m_instance, &info, callbacks,
                                                                                &surface);
    }
    void DestroySurface(VkSurfaceKHR surface, const VkAllocationCallbacks* callbacks = nullptr)
    {
        Inst<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(m_instance, surface, callbacks);
    }

    // Another application's connection to the compositor and a surface on
    // its wl_surface, for tests that present to two windows.  Callers wrap
    // it in ASSERT_NO_FATAL_FAILURE, then destroy the surface before
    // disconnecting the application.
    void CreateOtherSurface(WaylandApp& app, VkSurfaceKHR& surface)
    {
        ASSERT_TRUE(app.Connect(m_compositor.SocketName()));
        VkWaylandSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                           app.display, app.surface};
        ASSERT_EQ(Inst<PFN_vkCreateWaylandSurfaceKHR>("vkCreateWaylandSurfaceKHR")(m_instance, &info, nullptr,
                                                                                   &surface),
                  VK_SUCCESS);
    }

    const char* m_compositorNode = "/dev/dri/renderD128";
    TestSupport::WaylandTestCompositor m_compositor;
    WaylandApp m_app;
};

// The application's surface on the compositor and a device that presents
// to it, made with m_deviceCallbacks (set before SetUp) when a fixture
// counts the device's allocations.
class WsiSwapchainTest : public WsiLoaderTest {
protected:
    void SetUp() override
    {
        WsiLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(CreateSurface(m_surface), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(CreateSwapchainDevice(m_deviceCallbacks));
    }

    void TearDown() override
    {
        DestroySwapchainDevice();
        if (m_surface != VK_NULL_HANDLE) {
            DestroySurface(m_surface);
            m_surface = VK_NULL_HANDLE;
        }
        WsiLoaderTest::TearDown();
    }

    // A swapchain on the application's surface, as SwapchainInfo makes it.
    using SurfaceInstanceTest::SwapchainInfo;
    VkSwapchainCreateInfoKHR SwapchainInfo(VkFormat format, VkExtent2D extent, uint32_t images,
                                           VkImageUsageFlags usage,
                                           VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR) const
    {
        return SurfaceInstanceTest::SwapchainInfo(m_surface, format, extent, images, usage, mode);
    }

    // The emulated kernel's number of the queue's software context.
    uint32_t QueueId() const
    {
        uint32_t id = 0;
        uint64_t page = 0;
        Core::ApiObjectCast<Core::Queue*>(m_queue)->GetTriQueue()->GetSWCtx(id, page);
        return id;
    }

    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
};

}  // namespace WsiTest

#endif
