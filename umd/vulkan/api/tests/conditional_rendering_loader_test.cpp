// Conditional dispatches through the system loader with the Khronos
// validation layer on, on the emulated device: the device reads the
// predicate when it runs the command buffer, so one recording runs or
// skips its dispatch by the value the host wrote before each submission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/shader/spv_binary.h"

namespace conditional_loader {

constexpr uint64_t kFenceNs = 20'000'000'000ULL;
const char* const kLayer = "VK_LAYER_KHRONOS_validation";
const char* const kCompute = "#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}\n";

struct Findings {
    int errors = 0;
    int warnings = 0;
    std::string first;
};

VKAPI_ATTR VkBool32 VKAPI_CALL Note(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user)
{
    Findings* findings = static_cast<Findings*>(user);
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        ++findings->errors;
    } else if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0) {
        ++findings->warnings;
    } else {
        return VK_FALSE;
    }
    if (findings->first.empty() && data != nullptr && data->pMessage != nullptr) {
        findings->first = data->pMessage;
    }
    return VK_FALSE;
}

class ConditionalLoaderTest : public TestSupport::VulkanLoaderTest {
protected:
    void SetUp() override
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
        messenger.messageType =
            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger.pfnUserCallback = Note;
        messenger.pUserData = &m_findings;
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const std::vector<const char*> instanceExtensions = {"VK_EXT_debug_utils"};
        info.Extensions(instanceExtensions);
        info.info.enabledLayerCount = 1;
        info.info.ppEnabledLayerNames = &kLayer;
        info.info.pNext = &messenger;
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info));
        auto createMessenger = Get<PFN_vkCreateDebugUtilsMessengerEXT>(m_instance, "vkCreateDebugUtilsMessengerEXT");
        ASSERT_NE(createMessenger, nullptr);
        ASSERT_EQ(createMessenger(m_instance, &messenger, nullptr, &m_messenger), VK_SUCCESS);

        VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional{};
        conditional.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT;
        conditional.conditionalRendering = VK_TRUE;
        const std::vector<const char*> extensions = {"VK_EXT_conditional_rendering"};
        TestSupport::DeviceCreateInfo device;
        device.Extensions(extensions);
        device.info.pNext = &conditional;
        ASSERT_EQ(Get<PFN_vkCreateDevice>(m_instance, "vkCreateDevice")(m_gpu, &device.info, nullptr, &m_device),
                  VK_SUCCESS);
        m_gdpa = Get<PFN_vkGetDeviceProcAddr>(m_instance, "vkGetDeviceProcAddr");
        Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(m_device, 0, 0, &m_queue);
        ASSERT_NE(m_queue, VK_NULL_HANDLE);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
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
        uint32_t id = 0;
        uint64_t page = 0;
        Core::ApiObjectCast<Core::Queue*>(m_queue)->GetTriQueue()->GetSWCtx(id, page);
        return id;
    }

    // A host-visible predicate buffer of 64 bytes, mapped through the test.
    void PredicateBuffer()
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      nullptr,
                                      0,
                                      64,
                                      VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT,
                                      VK_SHARING_MODE_EXCLUSIVE,
                                      0,
                                      nullptr};
        ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &info, nullptr, &m_buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, m_buffer, &needs);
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
        ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &allocate, nullptr, &m_memory), VK_SUCCESS);
        ASSERT_EQ(Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, m_buffer, m_memory, 0), VK_SUCCESS);
        void* mapped = nullptr;
        ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, m_memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        m_predicate = static_cast<uint8_t*>(mapped);
        memset(m_predicate, 0, 64);
    }

    // An empty compute shader's pipeline and a pool of command buffers.
    void Pipeline()
    {
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary =
            Core::ShaderGenerator::ConvertGlslToSpv(kCompute, GLSLANG_STAGE_COMPUTE, host);
        ASSERT_NE(binary, nullptr);
        const VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                                  binary->GetSize(), binary->GetCode()};
        const VkResult made = Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &moduleInfo, nullptr,
                                                                                     &m_module);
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

    // A command buffer of one 2 x 3 x 1 dispatch under conditional
    // rendering from offset 8 of the predicate buffer.
    VkCommandBuffer Record(VkConditionalRenderingFlagsEXT flags)
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_pipeline);
        const VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr,
                                                      m_buffer, 8, flags};
        Fn<PFN_vkCmdBeginConditionalRenderingEXT>("vkCmdBeginConditionalRenderingEXT")(cb, &info);
        Fn<PFN_vkCmdDispatch>("vkCmdDispatch")(cb, 2, 3, 1);
        Fn<PFN_vkCmdEndConditionalRenderingEXT>("vkCmdEndConditionalRenderingEXT")(cb);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        return cb;
    }

    // Submits cb, waits for it and answers the jobs it ran.
    std::vector<KmdModelJob> Run(VkCommandBuffer cb)
    {
        std::vector<KmdModelJob> before(1024);
        before.resize(KmdModelQueueJobs(QueueId(), before.data(), before.size()));
        if (m_fence == VK_NULL_HANDLE) {
            const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
            EXPECT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
        } else {
            EXPECT_EQ(Fn<PFN_vkResetFences>("vkResetFences")(m_device, 1, &m_fence), VK_SUCCESS);
        }
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, m_fence), VK_SUCCESS);
        EXPECT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &m_fence, VK_TRUE, kFenceNs), VK_SUCCESS);
        std::vector<KmdModelJob> jobs(1024);
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        // The history keeps far more than these few submissions make.
        EXPECT_GE(jobs.size(), before.size());
        jobs.erase(jobs.begin(), jobs.begin() + static_cast<long>(std::min(before.size(), jobs.size())));
        return jobs;
    }

    Findings m_findings;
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
    uint8_t* m_predicate = nullptr;
    VkShaderModule m_module = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
};

}  // namespace conditional_loader

using conditional_loader::ConditionalLoaderTest;

// The same two recordings, plain and inverted, submitted after the host
// wrote each predicate: the compute job runs or is skipped (recorded as
// skipped, nothing read), and the null job after the pair always runs.
TEST_F(ConditionalLoaderTest, ADispatchRunsOrIsSkippedByThePredicateTheDeviceReads)
{
    ASSERT_NO_FATAL_FAILURE(PredicateBuffer());
    ASSERT_NO_FATAL_FAILURE(Pipeline());
    const VkCommandBuffer plain = Record(0);
    const VkCommandBuffer inverted = Record(VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT);
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* name;
        bool inverted;
        uint32_t predicate;
        bool runs;
    } cases[] = {
        {"zero", false, 0, false},
        {"non-zero", false, 5, true},
        {"only the high bit", false, 0x80000000U, true},
        {"inverted, zero", true, 0, true},
        {"inverted, non-zero", true, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The word before the predicate's is not read.
        memset(m_predicate, 0xFF, 8);
        memcpy(m_predicate + 8, &c.predicate, 4);
        const std::vector<KmdModelJob> jobs = Run(c.inverted ? inverted : plain);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        std::vector<KmdModelJob> compute;
        size_t after = jobs.size();
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].type == GPU_JDH_JOB_TYPE_COMPUTE) {
                compute.push_back(jobs[i]);
                after = i + 1;
            }
        }
        ASSERT_EQ(compute.size(), 1u);
        EXPECT_EQ(compute[0].skipped, c.runs ? 0u : 1u);
        if (c.runs) {
            EXPECT_EQ(compute[0].groups[0], 2u);
            EXPECT_EQ(compute[0].groups[1], 3u);
            EXPECT_NE(compute[0].followedCount, 0u);
        } else {
            EXPECT_EQ(compute[0].followedCount, 0u);
        }
        // Every job after the dispatch ran.
        ASSERT_LT(after, jobs.size());
        for (size_t i = after; i < jobs.size(); ++i) {
            EXPECT_EQ(jobs[i].skipped, 0u) << i;
        }
    }
    EXPECT_EQ(m_findings.errors, 0) << m_findings.first;
    EXPECT_EQ(m_findings.warnings, 0) << m_findings.first;
}
