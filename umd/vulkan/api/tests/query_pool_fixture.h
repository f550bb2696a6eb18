// A recording command buffer on the emulated device with the query pools a
// test makes, destroyed with it, and the driver's pool and queries behind
// their handles.
#ifndef UMD_VULKAN_API_TESTS_QUERY_POOL_FIXTURE_H
#define UMD_VULKAN_API_TESTS_QUERY_POOL_FIXTURE_H

#include <vector>

#include <vulkan/vulkan_core.h>

#include "recording_fixture.h"
#include "umd/vulkan/query/query_pool.h"

class QueryPoolFixture : public RecordingTest {
protected:
    void TearDown() override
    {
        for (VkQueryPool p : m_queryPools) {
            vkDestroyQueryPool(m_device, p, nullptr);
        }
        RecordingTest::TearDown();
    }

    VkQueryPool MakePool(VkQueryType type, uint32_t count)
    {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, type, count, 0};
        VkQueryPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateQueryPool(m_device, &info, nullptr, &pool), VK_SUCCESS);
        m_queryPools.push_back(pool);
        return pool;
    }
    static Core::QueryPool& PoolOf(VkQueryPool pool) { return *reinterpret_cast<Core::QueryPool*>(pool); }
    static Core::Query* QueryOf(VkQueryPool pool, uint32_t index) { return PoolOf(pool).GetQueryAt(index); }

    std::vector<VkQueryPool> m_queryPools;
};

#endif
