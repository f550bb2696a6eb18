// Shader modules through the system loader: the sizes a module may have,
// the arguments it refuses, and that a module's memory comes and goes with
// the application's callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/api/tests/loader_device.h"

namespace {

// Sends module creation and destruction through the loader and checks the result, the handle, the
// log and the allocator's live blocks. Create builds the create info so that a test varies only
// the code, its size and the callbacks; the refusal test fills its own, because Create cannot pass
// a null one.
class ShaderModuleLoaderTest : public LoaderDevice {
protected:
    // The size is in bytes and goes on unchecked, so a test can ask for a refused one. The code
    // must be aligned for uint32_t because of the cast.
    VkResult Create(const void* code, size_t size, VkShaderModule* module,
                    const VkAllocationCallbacks* callbacks = nullptr)
    {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = size;
        info.pCode = static_cast<const uint32_t*>(code);
        return KREL_LOADER_FN(vkCreateShaderModule)(m_device, &info, callbacks, module);
    }
};

TEST_F(ShaderModuleLoaderTest, SizesFromOneWordTo128MiB)
{
    // A lone magic number is shorter than the five-word SPIR-V header, so success here shows that
    // creation does not parse the code.
    const uint32_t word = 0x07230203;
    VkShaderModule module = VK_NULL_HANDLE;
    ASSERT_EQ(Create(&word, 4, &module), VK_SUCCESS);
    EXPECT_NE(module, VK_NULL_HANDLE);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);

    constexpr size_t kLimit = 134217728;
    // The limit is 128 * 1024 * 1024 bytes, or 33554432 words. The vector has one word more, so
    // the oversized request below still describes memory that exists.
    std::vector<uint32_t> large(kLimit / 4 + 1, 0x5A5A5A5A);
    module = VK_NULL_HANDLE;
    ASSERT_EQ(Create(large.data(), kLimit, &module), VK_SUCCESS);
    EXPECT_NE(module, VK_NULL_HANDLE);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);

    // One word more is refused with a null handle and without a message.
    module = reinterpret_cast<VkShaderModule>(uintptr_t(0x1234));
    testing::internal::CaptureStderr();
    // 134217732 is a multiple of four, so only the limit can refuse it. The result equals that for
    // bad arguments, which leaves the handle and the log to tell the two refusals apart.
    EXPECT_EQ(Create(large.data(), kLimit + 4, &module), VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(module, VK_NULL_HANDLE);
    EXPECT_EQ(log.find("vkCreateShaderModule"), std::string::npos) << log;
}

TEST_F(ShaderModuleLoaderTest, MissingOrUnalignedArgumentsAreRefusedWithTheMessage)
{
    const uint32_t words[2] = {0x07230203, 0};
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = 8;
    info.pCode = words;
    // Each row spoils one argument and keeps the others valid: 6 is not a multiple of the 4-byte
    // word, and 0 is a multiple but empty.
    const struct {
        const char* name;
        size_t codeSize;
        bool nullCode;
        bool nullInfo;
        bool nullOutput;
    } cases[] = {
        {"size 6", 6, false, false, false},
        {"size 0", 0, false, false, false},
        {"null code", 8, true, false, false},
        {"null create info", 8, false, true, false},
        {"null output", 8, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkShaderModuleCreateInfo bad = info;
        bad.codeSize = c.codeSize;
        bad.pCode = c.nullCode ? nullptr : words;
        VkShaderModule module = reinterpret_cast<VkShaderModule>(uintptr_t(0x1234));
        testing::internal::CaptureStderr();
        const VkResult result = KREL_LOADER_FN(vkCreateShaderModule)(m_device, c.nullInfo ? nullptr : &bad, nullptr,
                                                                     c.nullOutput ? nullptr : &module);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_NE(log.find("some param in vkCreateShaderModule is empty or not aligned"), std::string::npos) << log;
        // The output is not written.
        EXPECT_EQ(module, reinterpret_cast<VkShaderModule>(uintptr_t(0x1234)));
    }
}

TEST_F(ShaderModuleLoaderTest, ModuleKeepsItsCopyInTheApplicationsMemory)
{
    TestSupport::HostAllocator counter;
    VkShaderModule module = VK_NULL_HANDLE;
    const int before = counter.Live();
    ASSERT_EQ(Create(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), &module,
                     &counter.callbacks),
              VK_SUCCESS);
    // The object and the copy of the code.
    EXPECT_EQ(counter.Live(), before + 2);
    bool codeSeen = false;
    // Two live blocks alone would not show what they hold, so one request must have exactly the
    // size of the SPIR-V array.
    for (const auto& request : counter.Requests()) {
        codeSeen = codeSeen || request.size == sizeof(TestSupport::kProbeComputeSpirv);
    }
    EXPECT_TRUE(codeSeen);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, &counter.callbacks);
    EXPECT_EQ(counter.Live(), before);
    // A null module is ignored.
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, VK_NULL_HANDLE, &counter.callbacks);
}

TEST_F(ShaderModuleLoaderTest, FailedAllocationsLeaveANullHandleAndNothingLive)
{
    for (int fail = 0; fail < 2; ++fail) {
        SCOPED_TRACE(fail);
        TestSupport::HostAllocator counter;
        // The rounds fail request 1 and then request 2. In the second round the first block is
        // already handed out, so a live count of 0 requires that the failing call gave it back.
        counter.FailOnly(static_cast<uint64_t>(fail) + 1);
        VkShaderModule module = reinterpret_cast<VkShaderModule>(uintptr_t(0x1234));
        EXPECT_EQ(Create(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), &module,
                         &counter.callbacks),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(module, VK_NULL_HANDLE);
        EXPECT_EQ(counter.Live(), 0);
    }
}

}  // namespace
