// An instance made through the system's loader on the emulated device with
// a window system's surface extensions, under the Khronos validation layer
// for tests that ask for it, whose findings are kept for the test; and the
// device, queue and swapchain create info a presenting test makes on it.
#ifndef UMD_WSI_PRESENT_TESTS_SURFACE_INSTANCE_FIXTURE_H
#define UMD_WSI_PRESENT_TESTS_SURFACE_INSTANCE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace WsiTest {

class SurfaceInstanceTest : public TestSupport::VulkanLoaderTest {
protected:
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void CreateSurfaceInstance()
    {
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const char* const layer = "VK_LAYER_KHRONOS_validation";
        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        if (m_validation) {
            // The suite's loader set-up disables layers for everyone else.
            const char* disabled = getenv("VK_LOADER_LAYERS_DISABLE");
            m_layersDisabled = disabled != nullptr ? disabled : "";
            unsetenv("VK_LOADER_LAYERS_DISABLE");
            m_instanceExtensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            info.info.enabledLayerCount = 1;
            info.info.ppEnabledLayerNames = &layer;
            messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            messenger.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            messenger.pfnUserCallback = &SurfaceInstanceTest::OnValidationMessage;
            messenger.pUserData = &m_validationMessages;
            info.info.pNext = &messenger;
        }
        info.Extensions(m_instanceExtensions);
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info));
        if (m_validation) {
            ASSERT_EQ(Inst<PFN_vkCreateDebugUtilsMessengerEXT>("vkCreateDebugUtilsMessengerEXT")(
                          m_instance, &messenger, nullptr, &m_messenger),
                      VK_SUCCESS);
        }
    }

    void DestroySurfaceInstance()
    {
        if (m_messenger != VK_NULL_HANDLE) {
            Inst<PFN_vkDestroyDebugUtilsMessengerEXT>("vkDestroyDebugUtilsMessengerEXT")(m_instance, m_messenger,
                                                                                         nullptr);
            m_messenger = VK_NULL_HANDLE;
        }
        if (m_validation && !m_layersDisabled.empty()) {
            setenv("VK_LOADER_LAYERS_DISABLE", m_layersDisabled.c_str(), 1);
        }
        if (m_instance != VK_NULL_HANDLE) {
            Get<PFN_vkDestroyInstance>(m_instance, "vkDestroyInstance")(m_instance, nullptr);
            m_instance = VK_NULL_HANDLE;
        }
    }

    static VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                              VkDebugUtilsMessageTypeFlagsEXT,
                                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                              void* user)
    {
        static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage != nullptr ? data->pMessage : "");
        return VK_FALSE;
    }

    template <typename F>
    F Inst(const char* name) const
    {
        auto fn = Get<F>(m_instance, name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    // A device with the swapchain extension (and `extensions` beside it),
    // made with `callbacks`, and its first queue.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void CreateSwapchainDevice(const VkAllocationCallbacks* callbacks = nullptr,
                               const std::vector<const char*>& extensions = {})
    {
        TestSupport::DeviceCreateInfo create;
        std::vector<const char*> enabled = {"VK_KHR_swapchain"};
        enabled.insert(enabled.end(), extensions.begin(), extensions.end());
        create.Extensions(enabled);
        ASSERT_EQ(Inst<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &create.info, callbacks, &m_device), VK_SUCCESS);
        m_deviceCallbacks = callbacks;
        m_gdpa = Inst<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
        ASSERT_NE(m_gdpa, nullptr);
        Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(m_device, 0, 0, &m_queue);
    }

    void DestroySwapchainDevice()
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyDevice>("vkDestroyDevice")(m_device, m_deviceCallbacks);
            m_device = VK_NULL_HANDLE;
            m_queue = VK_NULL_HANDLE;
        }
    }

    // A device command as the loader hands it out; the test fails when the
    // loader has none.
    template <typename F>
    F Fn(const char* name) const
    {
        auto fn = reinterpret_cast<F>(m_gdpa(m_device, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    // A swapchain of `images` images of one layer on `surface`, opaque, in
    // sRGB, not shared, clipped.
    static VkSwapchainCreateInfoKHR SwapchainInfo(VkSurfaceKHR surface, VkFormat format, VkExtent2D extent,
                                                  uint32_t images, VkImageUsageFlags usage,
                                                  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR)
    {
        VkSwapchainCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        info.surface = surface;
        info.minImageCount = images;
        info.imageFormat = format;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = extent;
        info.imageArrayLayers = 1;
        info.imageUsage = usage;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        info.presentMode = mode;
        info.clipped = VK_TRUE;
        return info;
    }

    // The swapchain's images, by the two-call query.
    std::vector<VkImage> SwapchainImages(VkSwapchainKHR swapchain) const
    {
        const auto query = Fn<PFN_vkGetSwapchainImagesKHR>("vkGetSwapchainImagesKHR");
        uint32_t count = 0;
        EXPECT_EQ(query(m_device, swapchain, &count, nullptr), VK_SUCCESS);
        std::vector<VkImage> images(count);
        EXPECT_EQ(query(m_device, swapchain, &count, images.data()), VK_SUCCESS);
        images.resize(count);
        return images;
    }

    // A binary semaphore, made with the device's callbacks; the caller
    // destroys it.
    VkSemaphore BinarySemaphore() const
    {
        const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
        VkSemaphore semaphore = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateSemaphore>("vkCreateSemaphore")(m_device, &info, m_deviceCallbacks, &semaphore),
                  VK_SUCCESS);
        return semaphore;
    }

    // Set by the window system's fixture, and before SetUp by tests that
    // want more.
    std::vector<const char*> m_instanceExtensions;
    // Set before SetUp: the instance runs under the validation layer.
    bool m_validation = false;
    std::string m_layersDisabled;
    std::vector<std::string> m_validationMessages;
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr m_gdpa = nullptr;
    const VkAllocationCallbacks* m_deviceCallbacks = nullptr;
};

}  // namespace WsiTest

#endif
