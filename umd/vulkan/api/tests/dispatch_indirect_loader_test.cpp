// Indirect dispatches through the system loader with the Khronos validation
// layer on, on the emulated device: the group counts the host writes into a
// buffer reach each compute job through the patch job that runs before it,
// a dispatch of zero groups completes without running, and a patch job
// whose command data is not mapped loses the device.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/shader/spv_binary.h"

namespace {

// Records indirect dispatches, submits them and reads the emulated device's list of jobs to see
// what ran. SetUp builds an instance with the validation layer, whose messages are counted in
// m_reports, then a device and its queue. A test calls IndirectBuffer before Record, which records
// the buffer's handle, then SubmitAndWait, and only then Jobs. One test follows each patch job to
// the compute job it rewrote; the other spoils a patch job through a hook and expects the device
// to be lost.
constexpr uint64_t kIndirectFenceNs = 20'000'000'000ULL;
// A named pointer and not a bare literal, because ppEnabledLayerNames takes its address as an
// array of one name.
const char* const kValidation = "VK_LAYER_KHRONOS_validation";

// The body is empty and uses no resources, so the pipeline layout can stay empty too and the group
// counts are what the tests look at.
const char* const kEmptyCompute = "#version 450\nlayout(local_size_x = 8, local_size_y = 4) in;\nvoid main() {}\n";

// What the validation layer reported, counted by the messenger.
struct Reports {
    int errors = 0;
    int warnings = 0;
    // The first error or warning of the run, printed when a count is not zero.
    std::string first;
};

// Returns VK_FALSE on every path, so the Vulkan call that caused the message carries on and the
// test sees its normal result.
VKAPI_ATTR VkBool32 VKAPI_CALL CountReport(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                           VkDebugUtilsMessageTypeFlagsEXT,
                                           const VkDebugUtilsMessengerCallbackDataEXT* data, void* user)
{
    Reports* reports = static_cast<Reports*>(user);
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        ++reports->errors;
    } else if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0) {
        ++reports->warnings;
    } else {
        // Other severities leave before the text is stored, so they can't take the place of the
        // first real finding.
        return VK_FALSE;
    }
    if (reports->first.empty() && data != nullptr && data->pMessage != nullptr) {
        reports->first = data->pMessage;
    }
    return VK_FALSE;
}

// Handles start out null and are filled in as creation proceeds. Vulkan's destroy commands ignore
// null handles, so TearDown also works after a test or SetUp that stopped half way.
class IndirectDispatchLoaderTest : public TestSupport::VulkanLoaderTest {
protected:
    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure()) {
            return;
        }
        // The loader fixture keeps every layer away; this test lets the
        // validation layer in for its own instance only.
        const char* disabled = getenv("VK_LOADER_LAYERS_DISABLE");
        // Copied before the variable is removed, since the pointer from getenv may not outlive the
        // change.
        m_disabled = disabled != nullptr ? disabled : "";
        unsetenv("VK_LOADER_LAYERS_DISABLE");
        // Set only once the variable is gone, so a SetUp that returned earlier leaves TearDown
        // nothing to put back.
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
        // The reports are a member of the fixture and so outlive the instance, which can still
        // send messages while TearDown destroys it.
        messenger.pUserData = &m_reports;
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const std::vector<const char*> extensions = {"VK_EXT_debug_utils"};
        info.Extensions(extensions);
        info.info.enabledLayerCount = 1;
        info.info.ppEnabledLayerNames = &kValidation;
        // The same structure is used twice. Chained here it covers vkCreateInstance and
        // vkDestroyInstance, when no messenger object exists; the messenger created below covers
        // the calls between them.
        info.info.pNext = &messenger;
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info));
        auto createMessenger =
            Get<PFN_vkCreateDebugUtilsMessengerEXT>(m_instance, "vkCreateDebugUtilsMessengerEXT");
        ASSERT_NE(createMessenger, nullptr);
        ASSERT_EQ(createMessenger(m_instance, &messenger, nullptr, &m_messenger), VK_SUCCESS);

        const TestSupport::DeviceCreateInfo device;
        ASSERT_EQ(Get<PFN_vkCreateDevice>(m_instance, "vkCreateDevice")(m_gpu, &device.info, nullptr, &m_device),
                  VK_SUCCESS);
        // Fn looks commands up through this pointer, so it must be set before the first use of Fn.
        m_gdpa = Get<PFN_vkGetDeviceProcAddr>(m_instance, "vkGetDeviceProcAddr");
        Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(m_device, 0, 0, &m_queue);
        ASSERT_NE(m_queue, VK_NULL_HANDLE);
    }

    void TearDown() override
    {
        // The hook goes first, because the state it was given is a local of a test body that has
        // already ended. The wait then lets submitted work finish before its objects are
        // destroyed; its result is ignored, as one test leaves the device lost.
        if (m_device != VK_NULL_HANDLE) {
            (void)KmdModelSetJobHook(QueueId(), nullptr, nullptr);
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, m_fence, nullptr);
            // Destroying the pool also frees the command buffer allocated from it, which is why
            // the fixture keeps no handle for that.
            Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, m_pipeline, nullptr);
            Fn<PFN_vkDestroyPipelineLayout>("vkDestroyPipelineLayout")(m_device, m_layout, nullptr);
            Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, m_module, nullptr);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_buffer, nullptr);
            // Freeing the memory also ends its mapping, so there is no separate unmap.
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_memory, nullptr);
            Get<PFN_vkDestroyDevice>(m_instance, "vkDestroyDevice")(m_device, nullptr);
        }
        // The messenger is a child of the instance and has to go before it.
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

    // The model's functions find a queue by this number, which the API does not expose, so the
    // handle is cast to the driver's own queue object. The page that GetSWCtx also fills in is not
    // used.
    uint32_t QueueId()
    {
        uint32_t id = 0;
        uint64_t page = 0;
        Core::ApiObjectCast<Core::Queue*>(m_queue)->GetTriQueue()->GetSWCtx(id, page);
        return id;
    }

    // A host-visible indirect buffer of 64 bytes holding `counts` at each
    // of `offsets`, mapped through the whole test.
    void IndirectBuffer(const std::vector<std::pair<VkDeviceSize, std::array<uint32_t, 3>>>& counts)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 64,
                                      VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &info, nullptr, &m_buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, m_buffer, &needs);
        VkPhysicalDeviceMemoryProperties properties{};
        Get<PFN_vkGetPhysicalDeviceMemoryProperties>(m_instance, "vkGetPhysicalDeviceMemoryProperties")(m_gpu,
                                                                                                        &properties);
        // UINT32_MAX stands for no type found, and the loop stops at the first match. With
        // memoryTypeBits 0b110, type 0 is passed over and type 1 is taken if it is both
        // host-visible and coherent.
        uint32_t type = UINT32_MAX;
        // Coherent memory lets the counts written below reach the device without a flush.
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
        // The bytes outside the entries get a pattern, so a read at a wrong offset yields
        // 0xCDCDCDCD and not a plausible group count.
        memset(mapped, 0xCD, 64);
        // Each entry takes 12 bytes, so an offset may be at most 52; the entry at 24 ends at 36.
        for (const auto& [offset, groups] : counts) {
            memcpy(static_cast<uint8_t*>(mapped) + offset, groups.data(), sizeof(groups));
        }
    }

    // A command buffer binding an empty compute shader of local size
    // 8 x 4 and dispatching from each offset of the indirect buffer.
    VkCommandBuffer Record(const std::vector<VkDeviceSize>& offsets)
    {
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary =
            Core::ShaderGenerator::ConvertGlslToSpv(kEmptyCompute, GLSLANG_STAGE_COMPUTE, host);
        // EXPECT is used throughout, since a fatal assertion can't appear in a function that
        // returns a value. Failures don't stop the recording, so callers check HasFailure before
        // they submit.
        EXPECT_NE(binary, nullptr);
        if (binary == nullptr) {
            return VK_NULL_HANDLE;
        }
        const VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                                  binary->GetSize(), binary->GetCode()};
        EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &moduleInfo, nullptr, &m_module),
                  VK_SUCCESS);
        // vkCreateShaderModule needs the code only during the call, so the binary can go back to
        // the allocator it came from.
        host.DeleteObject(binary);
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        EXPECT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr, &m_layout),
                  VK_SUCCESS);
        VkComputePipelineCreateInfo pipelineInfo{};
        pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                              VK_SHADER_STAGE_COMPUTE_BIT, m_module, "main", nullptr};
        pipelineInfo.layout = m_layout;
        EXPECT_EQ(Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                              &pipelineInfo, nullptr, &m_pipeline),
                  VK_SUCCESS);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        EXPECT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        // One-time submission means the returned command buffer may be submitted only once.
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_pipeline);
        // A single pipeline bind serves all the dispatches, and their order here is the order in
        // which the test later expects the patch jobs.
        for (VkDeviceSize offset : offsets) {
            Fn<PFN_vkCmdDispatchIndirect>("vkCmdDispatchIndirect")(cb, m_buffer, offset);
        }
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        return cb;
    }

    // Returns the submission's error or else the wait's result, so a lost device shows up
    // whichever call reports it. Each call stores a new fence in m_fence and TearDown destroys
    // only the one held there, so call it once per test.
    VkResult SubmitAndWait(VkCommandBuffer cb)
    {
        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        const VkResult submitted = Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, m_fence);
        if (submitted != VK_SUCCESS) {
            return submitted;
        }
        // The wait is bounded at 20 seconds; a hang comes back as VK_TIMEOUT and fails the test.
        return Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &m_fence, VK_TRUE, kIndirectFenceNs);
    }

    std::vector<KmdModelJob> Jobs()
    {
        // The vector offers room for 1024 jobs and is then cut to the number the model returned.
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

// The compute job a patch job rewrote: where its output landed, less the
// 16 bytes of the job it skips.
uint64_t PatchedJob(const KmdModelJob& patch)
{
    for (uint32_t k = 0; k < patch.followedCount; ++k) {
        if (patch.followed[k].what == Kmd::CP_POINTER_FCP_DESTINATION) {
            // An output address of 0x1010, for example, means that the compute job starts at
            // 0x1000.
            return patch.followed[k].address - 16;
        }
    }
    // Zero means that the patch job followed no destination pointer; the caller asserts against
    // it.
    return 0;
}

}  // namespace

// Two dispatches share one command buffer: 3 x 5 x 7 groups from offset 0 and 0 x 9 x 2 from
// offset 24. The patch jobs are found by their program type, and each one's destination leads to
// the compute job whose recorded counts are checked.
TEST_F(IndirectDispatchLoaderTest, EachComputeJobRunsWithTheCountsTheHostWrote)
{
    // The second parameters start in the middle of a 16-byte line.
    ASSERT_NO_FATAL_FAILURE(IndirectBuffer({{0, {3, 5, 7}}, {24, {0, 9, 2}}}));
    VkCommandBuffer cb = Record({0, 24});
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    const std::vector<KmdModelJob> jobs = Jobs();
    std::vector<size_t> patches;
    // Indices are kept, not copies, because the position in the list is needed again to look for
    // what came after each patch.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].fcpProgram == GPU_FCP_TYPE_DISPATCH_INDIRECT) {
            patches.push_back(i);
        }
    }
    // Fatal, as the loop below indexes both entries and takes the first for offset 0 and the
    // second for offset 24.
    ASSERT_EQ(patches.size(), 2u);
    for (size_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const uint64_t compute = PatchedJob(jobs[patches[d]]);
        ASSERT_NE(compute, 0u);
        // The compute job completed after its patch.
        size_t found = jobs.size();
        // The search starts behind the patch, so a job listed before it does not count. If found
        // stays at jobs.size(), there was no such job.
        for (size_t i = patches[d] + 1; i < jobs.size() && found == jobs.size(); ++i) {
            if (jobs[i].address == compute) {
                found = i;
            }
        }
        ASSERT_LT(found, jobs.size());
        const KmdModelJob& job = jobs[found];
        if (d == 0) {
            EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
            EXPECT_EQ(job.groups[0], 3u);
            EXPECT_EQ(job.groups[1], 5u);
            EXPECT_EQ(job.groups[2], 7u);
            // The job that ran did follow pointers, which gives the zero expected of the null job
            // below its meaning.
            EXPECT_NE(job.followedCount, 0u);
        } else {
            // Zero groups: the job completed as a null job, reading nothing.
            EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_NULL));
            EXPECT_EQ(job.followedCount, 0u);
        }
    }
    // Checked last, so the counts cover recording, submission and the wait; the text of the first
    // message explains a failure.
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

// The hook changes one pointer in the patch job as the model reaches it. The submission must then
// end in a lost device, with the fault naming that pointer.
TEST_F(IndirectDispatchLoaderTest, APatchJobWhoseEntriesAreUnmappedLosesTheDevice)
{
    // The counts are ordinary, one group in each dimension, so the changed pointer is the only
    // thing that can go wrong.
    ASSERT_NO_FATAL_FAILURE(IndirectBuffer({{0, {1, 1, 1}}}));
    VkCommandBuffer cb = Record({0});
    ASSERT_FALSE(HasFailure());
    struct Hook {
        // Limits the change to the first matching job and shows afterwards that the hook found
        // one.
        bool done = false;
    } hook;
    // The lambda captures nothing, so it converts to a plain function pointer, and its state
    // travels through the user argument. A result of 1 means that the hook was installed.
    ASSERT_EQ(KmdModelSetJobHook(
                  QueueId(),
                  [](void* user, uint32_t type, uint64_t address) {
                      Hook* h = static_cast<Hook*>(user);
                      // The job's address is used directly as a host pointer, so the write changes
                      // the very descriptor the model is about to process.
                      uint8_t* job = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
                      // A patch job carries the null job type, so the type alone does not single
                      // it out; its program type does. That field is read only once the job is
                      // known to be a null job.
                      if (h->done || type != GPU_JDH_JOB_TYPE_NULL ||
                          DescLayout::Load<DescLayout::Fcp::_Fcp::FcpType>(job) != GPU_FCP_TYPE_DISPATCH_INDIRECT) {
                          return;
                      }
                      // A 32-bit pointer below every allocation of the window.
                      DescLayout::Store<DescLayout::Fcp::_Fcp::CsharpAddr>(job, 0x10U);
                      h->done = true;
                  },
                  &hook),
              1);
    EXPECT_EQ(SubmitAndWait(cb), VK_ERROR_DEVICE_LOST);
    // Without this check, a device lost for some other reason could pass for the expected fault.
    EXPECT_TRUE(hook.done);
    uint32_t pointer = 0;
    // Besides the fault code, the call reports which kind of pointer was bad, so a fault on
    // another pointer of the job would not pass.
    EXPECT_EQ(KmdModelQueueLastCpFault(QueueId(), &pointer), static_cast<uint32_t>(Kmd::CP_FAULT_BAD_POINTER));
    EXPECT_EQ(pointer, static_cast<uint32_t>(Kmd::CP_POINTER_FCP_CSHARP));
    // Neither the patch nor the job it patches completed.
    for (const KmdModelJob& job : Jobs()) {
        // Looks for the patch by its program and for the compute job by its type, since no
        // destination address was recorded to follow.
        EXPECT_NE(job.fcpProgram, static_cast<uint32_t>(GPU_FCP_TYPE_DISPATCH_INDIRECT));
        EXPECT_NE(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    }
}
