// Repeated instance + device creation and destruction on the emulated device:
// whatever the driver holds once the first cycles have set up what lives as
// long as the process must not grow with further cycles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "umd/vulkan/api/tests/default_callbacks.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace {

// What the driver holds between cycles, by the measures it keeps itself.
struct DriverHoldings {
    // Blocks and bytes live from the default host callbacks (plain heap
    // memory in this binary).
    int64_t defaultBlocks = 0;
    int64_t defaultBytes = 0;
    // Bytes of every histogram cell: device memory of every usage, and the
    // host blocks of the driver's own callbacks where they are in use.
    uint64_t accountedBytes = 0;
    uint64_t accountedBlocks = 0;
    // Pages the host backend has handed out of its arenas, and the arenas.
    uint64_t arenaPages = 0;
    uint32_t arenas = 0;
};

DriverHoldings Measure()
{
    DriverHoldings h;
    h.defaultBlocks = g_defaultLiveBlocks.load();
    h.defaultBytes = g_defaultLiveBytes.load();
    const Mmngr::ContextMemoryHistogram* histogram = Mmngr::PeekContextMemoryHistogram();
    if (histogram != nullptr) {
        for (uint32_t channel = 0; channel < Mmngr::HISTOGRAM_CHANNELS; ++channel) {
            for (uint32_t usage = 0; usage < Mmngr::MEM_USAGE_COUNT; ++usage) {
                const Mmngr::HistogramBucket* buckets = histogram->GetCell(channel, usage).GetHistogramRecord();
                for (uint32_t k = 0; k < Mmngr::HISTOGRAM_BUCKETS; ++k) {
                    h.accountedBytes += buckets[k].bytes.load();
                    h.accountedBlocks += buckets[k].count.load();
                }
            }
        }
    }
    h.arenaPages = Mmngr::HostMemBackend::GetArenaPagesInUse();
    h.arenas = Mmngr::HostMemBackend::GetArenaCount();
    return h;
}

// One instance and one device on its GPU, created and destroyed, with the
// given callbacks (null: the driver's own).
void Cycle(const VkAllocationCallbacks* callbacks)
{
    const TestSupport::InstanceCreateInfo instanceInfo;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&instanceInfo.info, callbacks, &instance), VK_SUCCESS);
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &gpu);
    EXPECT_TRUE(enumerated == VK_SUCCESS || enumerated == VK_INCOMPLETE);
    if (gpu != VK_NULL_HANDLE) {
        const TestSupport::DeviceCreateInfo deviceInfo;
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateDevice(gpu, &deviceInfo.info, callbacks, &device), VK_SUCCESS);
        if (device != VK_NULL_HANDLE) {
            vkDestroyDevice(device, callbacks);
        }
    }
    vkDestroyInstance(instance, callbacks);
}

// Two hundred cycles, alternately through application callbacks and the
// driver's own: after a warm-up, every later cycle ends with no more held
// than the warm-up left, and the application's callbacks with nothing live.
class InstanceDeviceCycles : public testing::Test {
private:
    TestSupport::ScopedKrelDevice m_emulated;
};

TEST_F(InstanceDeviceCycles, DriverHoldingsDoNotGrow)
{
    constexpr int CYCLES = 200;
    constexpr int WARM_UP = 10;
    CountingAllocator application;
    DriverHoldings base;
    for (int i = 0; i < CYCLES; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        Cycle(i % 2 == 0 ? nullptr : &application.callbacks);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(application.Live(), 0) << "application callbacks hold blocks after the instance is gone";
        DriverHoldings now = Measure();
        if (i + 1 == WARM_UP) {
            base = now;
            continue;
        }
        if (i + 1 < WARM_UP) {
            continue;
        }
        ASSERT_LE(now.defaultBytes, base.defaultBytes)
            << "default callbacks' live bytes grew by " << now.defaultBytes - base.defaultBytes << " since cycle "
            << WARM_UP;
        ASSERT_LE(now.defaultBlocks, base.defaultBlocks);
        ASSERT_LE(now.accountedBytes, base.accountedBytes)
            << "accounted bytes grew by " << now.accountedBytes - base.accountedBytes << " since cycle " << WARM_UP;
        ASSERT_LE(now.accountedBlocks, base.accountedBlocks);
        ASSERT_LE(now.arenaPages, base.arenaPages);
        ASSERT_LE(now.arenas, base.arenas);
    }
    EXPECT_GT(application.Allocations(), 0u) << "the application's callbacks were never used";
    EXPECT_GT(g_defaultAllocations.load(), 0u) << "the default callbacks were never used";
}

}  // namespace
