// The programs' per-device data: the empty fragment shader is compiled on
// the first request, once per device, and goes with the device.
#include <gtest/gtest.h>

#include "platform/compiler/cmpbe_api.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/api/device_data_slots.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/shader/program.h"

namespace {

TEST(ProgramDeviceData, EmptyFragmentShaderIsCompiledOnceAndValid)
{
    CountingAllocator allocator;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(&allocator.callbacks, instance, gpu, device));
    const Core::Device& object = *Core::ApiObjectCast<Core::Device*>(device);
    const unsigned index = Core::ProgramInternal::m_deviceDataIndex;
    const int beforeCompile = allocator.Live();

    const Core::ShaderGenerator::SpvBinary* binary = Core::GetDummyFsBinary(object, index);
    ASSERT_NE(binary, nullptr);
    ASSERT_NE(binary->GetCode(), nullptr);
    ASSERT_GT(binary->GetSize(), 20u);
    EXPECT_EQ(binary->GetSize() % 4, 0u);
    EXPECT_EQ(binary->GetCode()[0], 0x07230203u);
    // The object came from the device's callbacks.
    EXPECT_GT(allocator.Live(), beforeCompile);
    const int afterCompile = allocator.Live();

    // Once per device: the next request finds the same binary.
    EXPECT_EQ(Core::GetDummyFsBinary(object, index), binary);
    EXPECT_EQ(allocator.Live(), afterCompile);

    // A valid fragment stage: the compiler takes it.
    const void* source = binary->GetCode();
    const uint64_t size = binary->GetSize();
    const uint32_t stage = CMPBE_V2_STAGE_FRAGMENT;
    cmpbe_v2_compilation_result* result = nullptr;
    EXPECT_EQ(cmpbe_v2_compile_multiple_shaders(nullptr, 1, &source, &size, nullptr, &stage, CMPBE_V2_FLAGS_ORDINARY,
                                                0, nullptr, &result),
              0);
    cmpbe_v2_free_compilation_result(result);

    vkDestroyDevice(device, &allocator.callbacks);
    vkDestroyInstance(instance, nullptr);
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

}  // namespace
