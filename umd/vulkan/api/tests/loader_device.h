// A device on the emulated GPU made through the system's Vulkan loader,
// with only our manifest visible: the driver as an application reaches it.
// Commands come from the loader (vkGetDeviceProcAddr), never from the
// driver code linked into the test binary.
#ifndef UMD_VULKAN_API_TESTS_LOADER_DEVICE_H
#define UMD_VULKAN_API_TESTS_LOADER_DEVICE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "empty_pass.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"

// How long a test waits for work that must end: far beyond what the work
// takes, even on a loaded machine.
constexpr uint64_t kBound = 10ull * 1000 * 1000 * 1000;

// The memory type tests allocate and map: host visible and coherent.
constexpr uint32_t kHostVisibleType = 0;

// One submission batch of buffers with its waits and signals.  The batch
// points into infos and into waits and signals, which the caller keeps
// until the batch is submitted.
inline VkSubmitInfo2 SubmitBatch(const std::vector<VkCommandBuffer>& buffers,
                                 const std::vector<VkSemaphoreSubmitInfo>& waits,
                                 const std::vector<VkSemaphoreSubmitInfo>& signals,
                                 std::vector<VkCommandBufferSubmitInfo>& infos, VkSubmitFlags flags = 0)
{
    infos.clear();
    for (VkCommandBuffer cb : buffers) {
        infos.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0});
    }
    return {VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
            nullptr,
            flags,
            static_cast<uint32_t>(waits.size()),
            waits.data(),
            static_cast<uint32_t>(infos.size()),
            infos.data(),
            static_cast<uint32_t>(signals.size()),
            signals.data()};
}

class LoaderDevice : public TestSupport::VulkanLoaderTest {
protected:
    // An instance, its one GPU and a device with both queues of its family.
    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const char* const layer = "VK_LAYER_KHRONOS_validation";
        const std::vector<const char*> debugUtils = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        if (m_validation) {
            // The layer checks every call from instance creation on; the
            // suite's loader set-up disables layers for everyone else.
            const char* disabled = getenv("VK_LOADER_LAYERS_DISABLE");
            m_layersDisabled = disabled != nullptr ? disabled : "";
            unsetenv("VK_LOADER_LAYERS_DISABLE");
            info.info.enabledLayerCount = 1;
            info.info.ppEnabledLayerNames = &layer;
            info.Extensions(debugUtils);
            messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            messenger.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            // The layer's findings; the loader's own notes about the
            // manifest are general messages.
            messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            messenger.pfnUserCallback = &LoaderDevice::OnValidationMessage;
            messenger.pUserData = &m_validationMessages;
            info.info.pNext = &messenger;
        }
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info, m_callbacks));
        if (m_validation) {
            ASSERT_EQ(InstanceFn<PFN_vkCreateDebugUtilsMessengerEXT>("vkCreateDebugUtilsMessengerEXT")(
                          m_instance, &messenger, nullptr, &m_messenger),
                      VK_SUCCESS);
        }
        VkPhysicalDevicePipelineCreationCacheControlFeatures cacheControl{};
        cacheControl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_CREATION_CACHE_CONTROL_FEATURES;
        cacheControl.pipelineCreationCacheControl = VK_TRUE;
        VkPhysicalDeviceHostQueryResetFeatures hostQueryReset{};
        hostQueryReset.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES;
        hostQueryReset.pNext = &cacheControl;
        hostQueryReset.hostQueryReset = VK_TRUE;
        VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
        timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
        timeline.pNext = &hostQueryReset;
        timeline.timelineSemaphore = VK_TRUE;
        VkPhysicalDeviceSynchronization2Features sync2{};
        sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
        sync2.pNext = &timeline;
        sync2.synchronization2 = VK_TRUE;
        VkPhysicalDeviceMultiviewFeatures multiview{};
        multiview.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES;
        multiview.pNext = &sync2;
        multiview.multiview = VK_TRUE;
        // The extension commands the tests reach through the loader.
        const std::vector<const char*> extensions = {"VK_KHR_synchronization2",   "VK_KHR_timeline_semaphore",
                                                     "VK_KHR_external_fence",     "VK_KHR_external_fence_fd",
                                                     "VK_KHR_external_semaphore", "VK_KHR_external_semaphore_fd",
                                                     "VK_KHR_draw_indirect_count",
                                                     "VK_KHR_sampler_ycbcr_conversion",
                                                     "VK_EXT_pipeline_creation_feedback",
                                                     "VK_EXT_pipeline_creation_cache_control"};
        std::vector<const char*> enabled = extensions;
        enabled.insert(enabled.end(), m_extraExtensions.begin(), m_extraExtensions.end());
        TestSupport::DeviceCreateInfo create(2);
        create.priorities[1] = 0.5f;
        create.info.pNext = m_multiview ? static_cast<void*>(&multiview) : static_cast<void*>(&sync2);
        create.Extensions(enabled);
        create.info.pEnabledFeatures = m_enabledFeatures;
        ASSERT_EQ(InstanceFn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &create.info, DeviceCallbacks(), &m_device),
                  VK_SUCCESS);
        m_gdpa = InstanceFn<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
        ASSERT_NE(m_gdpa, nullptr);
        auto getQueue = Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue");
        for (uint32_t i = 0; i < 2; ++i) {
            getQueue(m_device, 0, i, &m_queues[i]);
            ASSERT_NE(m_queues[i], VK_NULL_HANDLE);
        }
    }

    // A fence (signalled when asked), a binary semaphore (with its type
    // named, when one is given) and a timeline semaphore, made with the
    // application's callbacks and kept for IdleAndDestroy.
    VkFence Fence(bool signalled = false)
    {
        const VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                                     signalled ? VkFenceCreateFlags{VK_FENCE_CREATE_SIGNALED_BIT} : 0};
        VkFence fence = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &info, m_callbacks, &fence), VK_SUCCESS);
        m_fences.push_back(fence);
        return fence;
    }
    VkSemaphore Semaphore() { return MakeSemaphore(nullptr); }
    VkSemaphore Semaphore(VkSemaphoreType type, uint64_t initial = 0)
    {
        const VkSemaphoreTypeCreateInfo typeInfo{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, type, initial};
        return MakeSemaphore(&typeInfo);
    }
    VkSemaphore Timeline(uint64_t initial = 0) { return Semaphore(VK_SEMAPHORE_TYPE_TIMELINE, initial); }

    // The empty pass of empty_pass.h, made through the loader.
    void CreateEmptyPass(VkExtent2D extent, uint32_t layers, EmptyPass& out)
    {
        ::CreateEmptyPass(m_device, Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass"),
                          Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer"), extent, layers, out);
    }

    // A shader module of `bytes` bytes of code.
    VkShaderModule ShaderModule(const uint32_t* code, size_t bytes, const VkAllocationCallbacks* callbacks)
    {
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, code};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, callbacks, &module),
                  VK_SUCCESS);
        return module;
    }

    // A compute pipeline of module's "main".
    VkResult CreateComputePipeline(VkShaderModule module, VkPipelineLayout layout,
                                   const VkAllocationCallbacks* callbacks, VkPipeline* pipeline,
                                   const VkSpecializationInfo* specialization = nullptr)
    {
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.stage.pSpecializationInfo = specialization;
        info.layout = layout;
        return Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(m_device, VK_NULL_HANDLE, 1, &info,
                                                                           callbacks, pipeline);
    }

    // A primary command buffer of pool, begun.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void BeginPrimary(VkCommandPool pool, VkCommandBuffer& cb)
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
    }

    // Submits cb alone to the first queue with fence and waits for the
    // fence, timeout nanoseconds at most.
    VkResult SubmitAndWait(VkCommandBuffer cb, VkFence fence, uint64_t timeout)
    {
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        const VkResult submitted = Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queues[0], 1, &submit, fence);
        if (submitted != VK_SUCCESS) {
            return submitted;
        }
        return Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &fence, VK_TRUE, timeout);
    }

    // A buffer of `size` bytes for `usage`, bound at offset 0 to
    // host-visible memory of its own.  The caller destroys both.
    void BoundHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, VkDeviceMemory& memory)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage,
                                      VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, buffer, &needs);
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size,
                                            kHostVisibleType};
        ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &allocate, nullptr, &memory), VK_SUCCESS);
        ASSERT_EQ(Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, buffer, memory, 0), VK_SUCCESS);
    }

    // A Y'CbCr conversion made by `create`, the core command or the
    // extension's, with `callbacks`.  The caller destroys it.
    VkSamplerYcbcrConversion Conversion(PFN_vkCreateSamplerYcbcrConversion create, VkFormat format,
                                        VkSamplerYcbcrModelConversion model, VkFilter chromaFilter,
                                        const VkAllocationCallbacks* callbacks = nullptr)
    {
        VkSamplerYcbcrConversionCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
        info.format = format;
        info.ycbcrModel = model;
        info.chromaFilter = chromaFilter;
        VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
        EXPECT_EQ(create(m_device, &info, callbacks, &conversion), VK_SUCCESS);
        return conversion;
    }

    // Lets the device finish what the test queued, then destroys the fences
    // and semaphores the test made, which that work may still use.  A
    // fixture that made other objects that work uses calls it before
    // destroying them; TearDown calls it when fences or semaphores are left.
    void IdleAndDestroy()
    {
        EXPECT_EQ(Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device), VK_SUCCESS);
        for (VkFence fence : m_fences) {
            Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, fence, m_callbacks);
        }
        for (VkSemaphore semaphore : m_semaphores) {
            Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, semaphore, m_callbacks);
        }
        m_fences.clear();
        m_semaphores.clear();
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            if (!m_fences.empty() || !m_semaphores.empty()) {
                IdleAndDestroy();
            }
            Fn<PFN_vkDestroyDevice>("vkDestroyDevice")(m_device, DeviceCallbacks());
        }
        if (m_messenger != VK_NULL_HANDLE) {
            InstanceFn<PFN_vkDestroyDebugUtilsMessengerEXT>("vkDestroyDebugUtilsMessengerEXT")(m_instance,
                                                                                               m_messenger, nullptr);
        }
        if (m_instance != VK_NULL_HANDLE) {
            InstanceFn<PFN_vkDestroyInstance>("vkDestroyInstance")(m_instance, m_callbacks);
        }
        if (m_validation) {
            setenv("VK_LOADER_LAYERS_DISABLE", m_layersDisabled.c_str(), 1);
        }
    }

    // What the validation layer reported (warnings and errors), when a
    // fixture asked for it by setting m_validation before SetUp.
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                              VkDebugUtilsMessageTypeFlagsEXT,
                                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                              void* user)
    {
        static_cast<std::vector<std::string>*>(user)->push_back(
            data->pMessage != nullptr ? data->pMessage : "(no text)");
        return VK_FALSE;
    }
    bool m_validation = false;
    // Set before SetUp by a fixture whose passes have several views.
    bool m_multiview = false;
    // Device extensions a fixture enables beside the suite's, set before
    // SetUp.
    std::vector<const char*> m_extraExtensions;
    // The core features the device is made with, set before SetUp (none
    // when null).
    const VkPhysicalDeviceFeatures* m_enabledFeatures = nullptr;
    std::vector<std::string> m_validationMessages;

    template <typename F>
    F InstanceFn(const char* name) const
    {
        return reinterpret_cast<F>(s_gipa(m_instance, name));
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

    // The application's allocation callbacks for the instance and the
    // device, set by a fixture before SetUp; null for the driver's own.
    const VkAllocationCallbacks* m_callbacks = nullptr;
    // The device's alone, when set; m_callbacks otherwise.
    const VkAllocationCallbacks* m_deviceCallbacks = nullptr;
    const VkAllocationCallbacks* DeviceCallbacks() const
    {
        return m_deviceCallbacks != nullptr ? m_deviceCallbacks : m_callbacks;
    }
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queues[2] = {};
    PFN_vkGetDeviceProcAddr m_gdpa = nullptr;
    std::vector<VkFence> m_fences;
    std::vector<VkSemaphore> m_semaphores;

private:
    std::string m_layersDisabled;
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;

    VkSemaphore MakeSemaphore(const void* next)
    {
        const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, next, 0};
        VkSemaphore semaphore = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateSemaphore>("vkCreateSemaphore")(m_device, &info, m_callbacks, &semaphore),
                  VK_SUCCESS);
        m_semaphores.push_back(semaphore);
        return semaphore;
    }
};

// A device command of the fixture's device, named as in the standard:
//   KREL_LOADER_FN(vkCreateFence)(m_device, ...)
#define KREL_LOADER_FN(name) Fn<PFN_##name>(#name)

#endif
