// vkCreateDevice failing at each of its steps on the emulated GPU: every
// host request refused in turn, every kind of kernel command and every
// device mapping failed in turn.  Each failure returns
// VK_ERROR_OUT_OF_HOST_MEMORY, leaves the output handle alone and gives
// back every host block, kernel allocation and device descriptor it took
// (the sanitizer build catches what the counts cannot see).
#include "platform/kmd/kmd_command_log.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace {

// The kernel commands a device may send while it is made.
struct NamedCommand {
    const char* name;
    uint32_t word;
};
constexpr NamedCommand KERNEL_COMMANDS[] = {
    {"DRIVER_INFO", Kmd::CMD_DRIVER_INFO},
    {"CONTEXT_CONFIG", Kmd::CMD_CONTEXT_CONFIG},
    {"SOFTQ_CREATE", Kmd::CMD_SOFTQ_CREATE},
    {"QUERY_WORD", Kmd::CMD_QUERY_WORD},
    {"MEM_ALLOC", Kmd::CMD_MEM_ALLOC},
    {"MEM_IMPORT", Kmd::CMD_MEM_IMPORT},
    {"MEM_SYNC", Kmd::CMD_MEM_SYNC},
    {"MEM_QUERY", Kmd::CMD_MEM_QUERY},
    {"MEM_COMMIT", Kmd::CMD_MEM_COMMIT},
    {"MEM_ALIAS", Kmd::CMD_MEM_ALIAS},
    {"MEM_PROFILE", Kmd::CMD_MEM_PROFILE},
    {"MEM_TRANSLATE", Kmd::CMD_MEM_TRANSLATE},
    {"MEM_ATTR_CHANGE", Kmd::CMD_MEM_ATTR_CHANGE},
    {"MEM_PGID_ATTR", Kmd::CMD_MEM_PGID_ATTR},
    {"ADDRESS_WINDOW", Kmd::CMD_ADDRESS_WINDOW},
    {"QUEUE_CREATE", Kmd::CMD_QUEUE_CREATE},
    {"QUEUE_SETUP", Kmd::CMD_QUEUE_SETUP},
    {"SEM_AREA_CREATE", Kmd::CMD_SEM_AREA_CREATE},
    {"COMPLETION_REGISTER", Kmd::CMD_COMPLETION_REGISTER},
    {"HANDLER_CONTROL", Kmd::CMD_HANDLER_CONTROL},
    {"SC_POLICY_UPDATE", Kmd::CMD_SC_POLICY_UPDATE},
    {"TOKEN_PROTECT", Kmd::CMD_TOKEN_PROTECT},
    {"FREQ_HINT", Kmd::CMD_FREQ_HINT},
    {"PROFILING_CONFIG", Kmd::CMD_PROFILING_CONFIG},
    {"TOP_NOTIFY", Kmd::CMD_TOP_NOTIFY},
    {"TIMELINE_ENABLE", Kmd::CMD_TIMELINE_ENABLE},
    {"TIMELINE_BUFFER", Kmd::CMD_TIMELINE_BUFFER},
    {"CHAIN_ID_BUFFERS", Kmd::CMD_CHAIN_ID_BUFFERS},
};

class CreateDeviceUnwindTest : public testing::Test {
protected:
    void SetUp() override
    {
        KmdModelReset();
        const TestSupport::InstanceCreateInfo info;
        ASSERT_EQ(vkCreateInstance(&info.info, nullptr, &m_instance), VK_SUCCESS);
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
        m_create.priorities[1] = 0.5f;
        m_create.Extensions(m_extensions);
    }
    void TearDown() override
    {
        KmdModelReset();
        vkDestroyInstance(m_instance, nullptr);
    }

    struct Footprint {
        size_t kernelAllocations;
        size_t openDevices;
    };
    static Footprint Now() { return {KmdModelAllocationCount(), KmdModelOpenDevices(nullptr, 0)}; }

    // One creation expected to fail: the right code, the handle untouched,
    // nothing left behind.
    void ExpectCleanFailure(const Footprint& before)
    {
        VkDevice device = reinterpret_cast<VkDevice>(0x5678);
        const VkResult result = vkCreateDevice(m_gpu, &m_create.info, &m_allocator.callbacks, &device);
        EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
        if (result == VK_SUCCESS) {
            vkDestroyDevice(device, &m_allocator.callbacks);
        } else {
            EXPECT_EQ(device, reinterpret_cast<VkDevice>(0x5678));
        }
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
        EXPECT_EQ(KmdModelAllocationCount(), before.kernelAllocations);
        EXPECT_EQ(KmdModelOpenDevices(nullptr, 0), before.openDevices);
    }

    TestSupport::ScopedKrelDevice m_emulated;
    CountingAllocator m_allocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    const std::vector<const char*> m_extensions = {"VK_KHR_external_memory_fd", "VK_KHR_timeline_semaphore"};
    TestSupport::DeviceCreateInfo m_create{2};
};

TEST_F(CreateDeviceUnwindTest, EachHostRequestRefusedInTurn)
{
    const Footprint before = Now();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &m_create.info, &m_allocator.callbacks, &device), VK_SUCCESS);
    const uint64_t requests = m_allocator.Allocations();
    vkDestroyDevice(device, &m_allocator.callbacks);
    ASSERT_EQ(m_allocator.LiveCount(), 0u);
    ASSERT_GE(requests, 3u) << "the extension entries, the device object and the queue records at least";
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE("host request " + std::to_string(n) + " of " + std::to_string(requests));
        m_allocator.FailOnly(n);
        ExpectCleanFailure(before);
        m_allocator.FailNone();
    }
}

TEST_F(CreateDeviceUnwindTest, EachKindOfKernelCommandFailedInTurn)
{
    KmdCommandLog log;
    const Footprint before = Now();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &m_create.info, &m_allocator.callbacks, &device), VK_SUCCESS);
    std::vector<const NamedCommand*> sent;
    for (const NamedCommand& c : KERNEL_COMMANDS) {
        // The memory histogram's dump thread sends its profile on its own
        // schedule, now and then inside this window: creation never waits
        // for it, so its failure cannot fail the creation.
        // The memory query after an allocation asks which flags the kernel
        // keeps; unanswered, the flags asked for stand, which clean the CPU
        // caches when in doubt, so its failure does not fail the creation
        // either.
        if (c.word == Kmd::CMD_MEM_PROFILE || c.word == Kmd::CMD_MEM_QUERY) {
            continue;
        }
        if (log.Count(c.word) > 0) {
            sent.push_back(&c);
        }
    }
    vkDestroyDevice(device, &m_allocator.callbacks);
    ASSERT_GE(sent.size(), 3u) << "context configuration, memory and queues at least";
    for (const NamedCommand* c : sent) {
        SCOPED_TRACE(c->name);
        KmdModelFailCommand(c->word, -1, EIO);
        ExpectCleanFailure(before);
        KmdModelFailCommand(c->word, 0, 0);
    }
}

TEST_F(CreateDeviceUnwindTest, EachDeviceMappingFailedInTurn)
{
    const Footprint before = Now();
    int mappings = 0;
    // Count the mappings of one creation by failing later and later ones
    // until a creation gets through.
    for (int skip = 0; skip < 64; ++skip) {
        SCOPED_TRACE("mapping " + std::to_string(skip + 1));
        KmdModelFailMmapAfter(skip, 1);
        VkDevice device = reinterpret_cast<VkDevice>(0x5678);
        const VkResult result = vkCreateDevice(m_gpu, &m_create.info, &m_allocator.callbacks, &device);
        KmdModelFailMmap(0);
        if (result == VK_SUCCESS) {
            vkDestroyDevice(device, &m_allocator.callbacks);
            mappings = skip;
            break;
        }
        EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(device, reinterpret_cast<VkDevice>(0x5678));
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
        EXPECT_EQ(KmdModelAllocationCount(), before.kernelAllocations);
        EXPECT_EQ(KmdModelOpenDevices(nullptr, 0), before.openDevices);
    }
    EXPECT_GE(mappings, 1) << "a device maps at least its first memory";
}

}  // namespace
