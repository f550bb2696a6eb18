// Compute pipeline creation through the system loader on the emulated
// device, with each of its host allocations refused in turn by the
// application's callbacks: every refusal reaches the application as
// VK_ERROR_OUT_OF_HOST_MEMORY, never as device memory it did not lack,
// with a null handle and no block left behind.
#include <gtest/gtest.h>

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"

namespace {

using ComputePipelineAllocFailureLoaderTest = LoaderDevice;

TEST_F(ComputePipelineAllocFailureLoaderTest, EveryRefusedHostAllocationAnswersHostMemory)
{
    VkShaderModule module =
        ShaderModule(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), nullptr);
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    bool succeeded = false;
    uint64_t failures = 0;
    for (uint64_t n = 1; n < 400 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        TestSupport::HostAllocator counter;
        counter.FailOnly(n);
        VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
        const VkResult result = CreateComputePipeline(module, layout, &counter.callbacks, &pipeline);
        if (result == VK_SUCCESS) {
            ASSERT_NE(pipeline, VK_NULL_HANDLE);
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
            succeeded = true;
        } else {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(pipeline, VK_NULL_HANDLE);
            ++failures;
        }
        EXPECT_EQ(counter.Live(), 0);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 3u);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
}

}  // namespace
