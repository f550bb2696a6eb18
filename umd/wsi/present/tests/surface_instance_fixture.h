// An instance made through the system's loader on the emulated device with
// a window system's surface extensions, under the Khronos validation layer
// for tests that ask for it, whose findings are kept for the test.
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
};

}  // namespace WsiTest

#endif
