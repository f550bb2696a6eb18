// A device on the emulated GPU through the system loader with the Khronos
// validation layer on for its own instance, counting what the layer
// reports, and the objects the compute tests build on it: a host-visible
// buffer mapped through the test, an empty compute shader's pipeline and a
// command pool, all destroyed at TearDown.
#ifndef UMD_VULKAN_API_TESTS_VALIDATED_LOADER_H
#define UMD_VULKAN_API_TESTS_VALIDATED_LOADER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "kernel_queue_id.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace ValidatedLoader {

// What the validation layer reported, counted by the messenger.  A test
// may name messages (by their id) that a property the device reports as
// unsupported makes the layer raise for a command the device still does;
// they are kept apart in `expected` and counted nowhere else.
struct Reports {
    int errors = 0;
    int warnings = 0;
    std::string first;
    std::vector<std::string> allowed;
    std::vector<std::string> expected;
};

inline VKAPI_ATTR VkBool32 VKAPI_CALL CountReport(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void* user)
{
    Reports* reports = static_cast<Reports*>(user);
    if (data != nullptr && data->pMessageIdName != nullptr) {
        for (const std::string& id : reports->allowed) {
            if (id == data->pMessageIdName) {
                reports->expected.push_back(id);
                return VK_FALSE;
            }
        }
    }
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        ++reports->errors;
    } else if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0) {
        ++reports->warnings;
    } else {
        return VK_FALSE;
    }
    if (reports->first.empty() && data != nullptr && data->pMessage != nullptr) {
        reports->first = data->pMessage;
    }
    return VK_FALSE;
}

class Fixture : public TestSupport::VulkanLoaderTest {
protected:
    // The instance with the layer and a device with one queue, the given
    // extensions and feature chain.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void SetUpDevice(const std::vector<const char*>& extensions = {}, void* features = nullptr)
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The loader fixture keeps every layer away; this test lets the
        // validation layer in for its own instance only.
        const char* disabled = getenv("VK_LOADER_LAYERS_DISABLE");
        m_disabled = disabled != nullptr ? disabled : "";
        unsetenv("VK_LOADER_LAYERS_DISABLE");
        m_restore = true;

        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        // The layer's findings; the loader's own notes about the driver's
        // manifest come as general messages.
        messenger.messageType =
            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger.pfnUserCallback = CountReport;
        messenger.pUserData = &m_reports;
        static const char* const layer = "VK_LAYER_KHRONOS_validation";
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const std::vector<const char*> instanceExtensions = {"VK_EXT_debug_utils"};
        info.Extensions(instanceExtensions);
        info.info.enabledLayerCount = 1;
        info.info.ppEnabledLayerNames = &layer;
        info.info.pNext = &messenger;
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info));
        auto createMessenger = Get<PFN_vkCreateDebugUtilsMessengerEXT>(m_instance, "vkCreateDebugUtilsMessengerEXT");
        ASSERT_NE(createMessenger, nullptr);
        ASSERT_EQ(createMessenger(m_instance, &messenger, nullptr, &m_messenger), VK_SUCCESS);

        TestSupport::DeviceCreateInfo device;
        device.Extensions(extensions);
        device.info.pNext = features;
        ASSERT_EQ(Get<PFN_vkCreateDevice>(m_instance, "vkCreateDevice")(m_gpu, &device.info, nullptr, &m_device),
                  VK_SUCCESS);
        m_gdpa = Get<PFN_vkGetDeviceProcAddr>(m_instance, "vkGetDeviceProcAddr");
        Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(m_device, 0, 0, &m_queue);
        ASSERT_NE(m_queue, VK_NULL_HANDLE);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KmdModelSetJobHook(QueueId(), nullptr, nullptr);
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, m_fence, nullptr);
            Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, m_pipeline, nullptr);
            Fn<PFN_vkDestroyPipelineLayout>("vkDestroyPipelineLayout")(m_device, m_layout, nullptr);
            Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, m_module, nullptr);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_buffer, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_memory, nullptr);
            Get<PFN_vkDestroyDevice>(m_instance, "vkDestroyDevice")(m_device, nullptr);
        }
        if (m_messenger != VK_NULL_HANDLE) {
            Get<PFN_vkDestroyDebugUtilsMessengerEXT>(m_instance, "vkDestroyDebugUtilsMessengerEXT")(
                m_instance, m_messenger, nullptr);
        }
        if (m_instance != VK_NULL_HANDLE) {
            Get<PFN_vkDestroyInstance>(m_instance, "vkDestroyInstance")(m_instance, nullptr);
        }
        if (m_restore) {
            setenv("VK_LOADER_LAYERS_DISABLE", m_disabled.c_str(), 1);
        }
    }

    template <typename F>
    F Fn(const char* name)
    {
        F f = reinterpret_cast<F>(m_gdpa(m_device, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    uint32_t QueueId()
    {
        return KernelQueueId(m_queue);
    }

    // A host-visible, coherent buffer of `size` bytes and `usage`, mapped
    // through the test.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void HostVisibleBuffer(VkDeviceSize size, VkBufferUsageFlags usage, uint8_t*& mapped)
    {
        HostVisibleBuffer(size, usage, m_buffer, m_memory, mapped);
    }
    // The same into the caller's handles, which the caller destroys.
    void HostVisibleBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, VkDeviceMemory& memory,
                           uint8_t*& mapped)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage,
                                      VK_SHARING_MODE_EXCLUSIVE,           0,       nullptr};
        ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, buffer, &needs);
        VkPhysicalDeviceMemoryProperties properties{};
        Get<PFN_vkGetPhysicalDeviceMemoryProperties>(m_instance, "vkGetPhysicalDeviceMemoryProperties")(m_gpu,
                                                                                                        &properties);
        uint32_t type = UINT32_MAX;
        const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (uint32_t t = 0; t < properties.memoryTypeCount && type == UINT32_MAX; ++t) {
            if ((needs.memoryTypeBits & (1U << t)) != 0 && (properties.memoryTypes[t].propertyFlags & wanted) == wanted) {
                type = t;
            }
        }
        ASSERT_NE(type, UINT32_MAX);
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &allocate, nullptr, &memory), VK_SUCCESS);
        ASSERT_EQ(Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, buffer, memory, 0), VK_SUCCESS);
        void* pointer = nullptr;
        ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, memory, 0, VK_WHOLE_SIZE, 0, &pointer), VK_SUCCESS);
        mapped = static_cast<uint8_t*>(pointer);
    }

    // Submits the ended command buffer alone with the fixture's fence and
    // waits for the fence: the submission's or the wait's result.
    VkResult SubmitAndWait(VkCommandBuffer cb, uint64_t timeoutNs)
    {
        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        const VkResult submitted = Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, m_fence);
        if (submitted != VK_SUCCESS) {
            return submitted;
        }
        return Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &m_fence, VK_TRUE, timeoutNs);
    }

    // The pipeline of a compute shader's GLSL, without resources, and a
    // command pool.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void ComputePipelineAndPool(const char* glsl)
    {
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary =
            Core::ShaderGenerator::ConvertGlslToSpv(glsl, GLSLANG_STAGE_COMPUTE, host);
        ASSERT_NE(binary, nullptr);
        const VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                                  binary->GetSize(), binary->GetCode()};
        const VkResult made =
            Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &moduleInfo, nullptr, &m_module);
        host.DeleteObject(binary);
        ASSERT_EQ(made, VK_SUCCESS);
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr, &m_layout),
                  VK_SUCCESS);
        VkComputePipelineCreateInfo pipelineInfo{};
        pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                              VK_SHADER_STAGE_COMPUTE_BIT, m_module, "main", nullptr};
        pipelineInfo.layout = m_layout;
        ASSERT_EQ(Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                              &pipelineInfo, nullptr, &m_pipeline),
                  VK_SUCCESS);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
    }

    // A primary command buffer of the pool, begun, with the pipeline bound.
    VkCommandBuffer BegunWithPipeline(VkCommandBufferUsageFlags usage)
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_pipeline);
        return cb;
    }

    // The jobs the queue's command processor keeps, oldest first.
    std::vector<KmdModelJob> Jobs()
    {
        std::vector<KmdModelJob> jobs(1024);
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        return jobs;
    }

    Reports m_reports;
    std::string m_disabled;
    bool m_restore = false;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr m_gdpa = nullptr;
    VkQueue m_queue = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkShaderModule m_module = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
};

}  // namespace ValidatedLoader

#endif
