// The system-cache policy of this system: types keep what they asked for,
// four application types wait for first use, and the system-cache rows
// exist for the tables.
#include <gtest/gtest.h>

#include <type_traits>

#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/syscache_policy.h"

using namespace Core;

TEST(SysCachePolicy, DecisionsOfThisSystem)
{
    static_assert(std::is_empty_v<SysCachePolicyInternal>, "the allocators carry it as an empty base");
    SysCachePolicyInternal policy;
    for (DevMemTypes t = 0; t < 44; ++t) {
        DevMemTypes asked = t;
        bool pgid = false;
        bool deferred = policy.IsMemTypeDeferAlloc(asked, nullptr, pgid);
        EXPECT_EQ(deferred, t == 0 || t == 1 || t == 3 || t == 12) << t;
        EXPECT_EQ(asked, t);
        EXPECT_FALSE(pgid);
        EXPECT_EQ(policy.GetInternalSystemCacheType(t), t);
        EXPECT_EQ(policy.GetResourceSystemCacheType(t, 16), t);
        EXPECT_FALSE(SysCachePolicyInternal::IsMemTypeCoherent(t));
        EXPECT_EQ(SysCachePolicyInternal::IsSysCacheMemType(t), (t >= 18 && t <= 27) || (t >= 39 && t <= 43)) << t;
    }
    EXPECT_EQ(policy.UpdatePolicy(nullptr, 0x100000000ULL, 4096, 0, 0), 0u);
    EXPECT_EQ(policy.UpdatePolicyAid(nullptr, 0x100000000ULL, 4096, 0), 0u);
    EXPECT_TRUE(SysCachePolicyInternal::IsInternalSysCacheMemType(21));
    EXPECT_FALSE(SysCachePolicyInternal::IsInternalSysCacheMemType(22));
    EXPECT_TRUE(SysCachePolicyInternal::IsResourceSysCacheMemType(22));
    EXPECT_TRUE(SysCachePolicyInternal::IsCmdSysCacheMemType(39));
}

TEST(SysCachePolicy, OrdinaryTypesAndCommandAllocatorKinds)
{
    const struct {
        DevMemTypes sc, ordinary;
    } map[] = {{18, 4}, {19, 5}, {20, 6}, {21, 8}, {22, 0}, {23, 1}, {24, 0}, {25, 1}, {26, 12},
               {27, 12}, {39, 30}, {40, 31}, {41, 34}, {42, 35}, {43, 38}, {7, 7}, {29, 29}, {44, 44}};
    for (const auto& m : map) {
        EXPECT_EQ(SysCachePolicyInternal::GetOrigNonScMemType(m.sc), m.ordinary) << m.sc;
    }
    const struct {
        DevMemTypes type;
        uint8_t kind;
    } kinds[] = {{39, 2}, {40, 2}, {41, 0}, {42, 0}, {43, 3}, {30, 3}, {34, 3}};
    for (const auto& k : kinds) {
        EXPECT_EQ(SysCachePolicyInternal::GetCmdSysCacheTypeAllocatorAlgo(k.type), k.kind) << k.type;
    }
}

TEST(SysCachePolicy, SystemCacheRows)
{
    ASSERT_EQ(SysCachePolicyInternal::GetDevSysCacheAllocatorCount(), 10u);
    ASSERT_EQ(SysCachePolicyInternal::GetCmdSysCacheAllocatorCount(), 5u);
    const Mmngr::AllocatorParam* dev = SysCachePolicyInternal::GetDevSysCacheAllocatorParam();
    const Mmngr::AllocatorParam* cmd = SysCachePolicyInternal::GetCmdSysCacheAllocatorParam();
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(dev[i].memInfo.memType, 18 + i);
        EXPECT_NE(dev[i].memInfo.flags & SYS_CACHE_FLAG, 0u);
        EXPECT_EQ((dev[i].memInfo.flags & SYS_CACHE_RESOURCE_FLAG) != 0, i >= 4) << i;
    }
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cmd[i].memInfo.memType, 39 + i);
        EXPECT_NE(cmd[i].memInfo.flags & SYS_CACHE_FLAG, 0u);
        EXPECT_EQ(cmd[i].memInfo.flags & SYS_CACHE_RESOURCE_FLAG, 0u);
        EXPECT_EQ(cmd[i].kind, SysCachePolicyInternal::GetCmdSysCacheTypeAllocatorAlgo(39 + i));
    }
    EXPECT_EQ(dev[1].memInfo.flags, 0xd7 | SYS_CACHE_FLAG);
    EXPECT_EQ(dev[1].memInfo.properties, 3);
    EXPECT_EQ(dev[4].mapMode, 3u);
    EXPECT_EQ(cmd[3].memInfo.flags, 0x30 | SYS_CACHE_FLAG);
    EXPECT_EQ(cmd[4].order, 0u);
}
