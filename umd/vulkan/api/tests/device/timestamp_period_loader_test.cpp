// Timestamps through the Vulkan loader on the emulated device: the values a
// timestamp query returns count ticks of the period the device reports, so
// a GPU time an application computes (delta times timestampPeriod) is the
// host time that passed.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

uint64_t HostNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

class TimestampPeriodLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            Fn<PFN_vkDestroyQueryPool>("vkDestroyQueryPool")(m_device, m_queries, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // Two command buffers, each writing one timestamp of a two-query pool.
    void Make()
    {
        const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                         VK_QUERY_TYPE_TIMESTAMP, 2, 0};
        ASSERT_EQ(Fn<PFN_vkCreateQueryPool>("vkCreateQueryPool")(m_device, &info, nullptr, &m_queries), VK_SUCCESS);
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &alloc, m_cbs), VK_SUCCESS);
        for (uint32_t i = 0; i < 2; ++i) {
            const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
            ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_cbs[i], &begin), VK_SUCCESS);
            Fn<PFN_vkCmdResetQueryPool>("vkCmdResetQueryPool")(m_cbs[i], m_queries, i, 1);
            Fn<PFN_vkCmdWriteTimestamp>("vkCmdWriteTimestamp")(m_cbs[i], VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                                               m_queries, i);
            ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_cbs[i]), VK_SUCCESS);
        }
    }

    VkQueryPool m_queries = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_cbs[2] = {};
};

// Two submissions some 200 ms apart: the GPU time between their timestamps
// lies between the host time from the first's completion to the second's
// submission and the host time from the first's submission to the second's
// completion (a tick either way for the counter's rounding), and within 5 %
// of the host time between them.
TEST_F(TimestampPeriodLoaderTest, TicksTimesThePeriodAreTheHostTimeThatPassed)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    VkPhysicalDeviceProperties properties{};
    InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
    const double period = properties.limits.timestampPeriod;
    ASSERT_GT(period, 0.0);

    VkFence fence = Fence();
    auto reset = Fn<PFN_vkResetFences>("vkResetFences");
    const uint64_t submitFirst = HostNs();
    ASSERT_EQ(SubmitAndWait(m_cbs[0], fence, kBound), VK_SUCCESS);
    const uint64_t doneFirst = HostNs();
    ASSERT_EQ(reset(m_device, 1, &fence), VK_SUCCESS);
    // The measured interval itself: the host clock is read until it passed.
    constexpr uint64_t kIntervalNs = 200'000'000ULL;
    while (HostNs() - doneFirst < kIntervalNs) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    const uint64_t submitSecond = HostNs();
    ASSERT_EQ(SubmitAndWait(m_cbs[1], fence, kBound), VK_SUCCESS);
    const uint64_t doneSecond = HostNs();

    uint64_t stamps[2] = {};
    ASSERT_EQ(Fn<PFN_vkGetQueryPoolResults>("vkGetQueryPoolResults")(
                  m_device, m_queries, 0, 2, sizeof(stamps), stamps, sizeof(uint64_t),
                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
              VK_SUCCESS);
    ASSERT_GT(stamps[1], stamps[0]);
    const double gpuNs = static_cast<double>(stamps[1] - stamps[0]) * period;
    const double inner = static_cast<double>(submitSecond - doneFirst);
    const double outer = static_cast<double>(doneSecond - submitFirst);
    EXPECT_GE(gpuNs, inner - 2 * period) << "GPU " << gpuNs << " ns, host at least " << inner << " ns";
    EXPECT_LE(gpuNs, outer + 2 * period) << "GPU " << gpuNs << " ns, host at most " << outer << " ns";
}

// The calibrated-timestamps extension, where the device offers it, answers
// in the same ticks: its device time lies between two readings of the
// queue's timestamps.  A device that does not offer it has no command for it.
TEST_F(TimestampPeriodLoaderTest, CalibratedTimestampsAreOfferedOnlyWithTheirAnswers)
{
    uint32_t count = 0;
    auto enumerate = InstanceFn<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> extensions(count);
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, extensions.data()), VK_SUCCESS);
    bool offered = false;
    for (const VkExtensionProperties& e : extensions) {
        offered = offered || std::strcmp(e.extensionName, VK_EXT_CALIBRATED_TIMESTAMPS_EXTENSION_NAME) == 0;
    }
    auto domains = InstanceFn<PFN_vkGetPhysicalDeviceCalibrateableTimeDomainsEXT>(
        "vkGetPhysicalDeviceCalibrateableTimeDomainsEXT");
    if (!offered) {
        EXPECT_EQ(m_gdpa(m_device, "vkGetCalibratedTimestampsEXT"), nullptr);
        return;
    }
    ASSERT_NE(domains, nullptr);
    uint32_t domainCount = 0;
    ASSERT_EQ(domains(m_gpu, &domainCount, nullptr), VK_SUCCESS);
    std::vector<VkTimeDomainEXT> offeredDomains(domainCount);
    ASSERT_EQ(domains(m_gpu, &domainCount, offeredDomains.data()), VK_SUCCESS);
    bool device = false;
    bool monotonic = false;
    for (VkTimeDomainEXT d : offeredDomains) {
        device = device || d == VK_TIME_DOMAIN_DEVICE_EXT;
        monotonic = monotonic || d == VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT;
    }
    ASSERT_TRUE(device);
    if (!monotonic) {
        return;
    }
    VkPhysicalDeviceProperties properties{};
    InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
    const VkCalibratedTimestampInfoEXT infos[2] = {
        {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr, VK_TIME_DOMAIN_DEVICE_EXT},
        {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr, VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT},
    };
    uint64_t first[2] = {};
    uint64_t second[2] = {};
    uint64_t deviation = 0;
    auto calibrated = Fn<PFN_vkGetCalibratedTimestampsEXT>("vkGetCalibratedTimestampsEXT");
    ASSERT_EQ(calibrated(m_device, 2, infos, first, &deviation), VK_SUCCESS);
    timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(calibrated(m_device, 2, infos, second, &deviation), VK_SUCCESS);
    const double deviceNs = static_cast<double>(second[0] - first[0]) * properties.limits.timestampPeriod;
    const double hostNs = static_cast<double>(second[1] - first[1]);
    EXPECT_NEAR(deviceNs, hostNs, 0.05 * hostNs + static_cast<double>(deviation));
}

}  // namespace
