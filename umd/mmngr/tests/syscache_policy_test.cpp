// The system-cache policy of this system: types keep what they asked for,
// four application types wait for first use, and the system-cache rows
// exist for the tables.
#include <gtest/gtest.h>

#include <type_traits>

#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/syscache_policy.h"

using namespace Core;

// Checks the policy's answers over the whole range of memory types, then its two tables of
// allocator rows. The first test asks the allocation and classification queries about each type in
// turn, the second pins how system-cache types map back to ordinary ones and which allocator kind
// a command type gets, and the third compares the rows with those same answers. The tests share no
// state and can run in either order.
TEST(SysCachePolicy, DecisionsOfThisSystem)
{
    static_assert(std::is_empty_v<SysCachePolicyInternal>, "the allocators carry it as an empty base");
    SysCachePolicyInternal policy;
    for (DevMemTypes t = 0; t < DEV_MEM_TYPE_TOTAL; ++t) {
        // A copy goes in, so comparing it with t afterwards would reveal a type rewritten by the
        // call. pgid starts false for the same reason.
        DevMemTypes asked = t;
        bool pgid = false;
        bool deferred = policy.IsMemTypeDeferAlloc(asked, nullptr, pgid);
        // Equality checks both directions: a fifth deferred type fails here just as a missing one
        // does.
        EXPECT_EQ(deferred, t == DEV_MEM_TYPE_COHERENT || t == DEV_MEM_TYPE_CACHED || t == DEV_MEM_TYPE_LARGE_PAGE ||
                                t == DEV_MEM_TYPE_LAZY)
            << t;
        EXPECT_EQ(asked, t);
        EXPECT_FALSE(pgid);
        EXPECT_EQ(policy.GetInternalSystemCacheType(t), t);
        EXPECT_EQ(policy.GetResourceSystemCacheType(t, 16), t);
        EXPECT_FALSE(SysCachePolicyInternal::IsMemTypeCoherent(t));
        // The system-cache types form two runs of the enum. The second needs no upper bound
        // because the loop stops before DEV_MEM_TYPE_TOTAL.
        EXPECT_EQ(SysCachePolicyInternal::IsSysCacheMemType(t),
                  (t >= DEV_MEM_TYPE_SC_INTERNAL && t <= DEV_MEM_TYPE_SC_LAZY_ALT) || t >= DEV_MEM_TYPE_CMD_SC_SMALL)
            << t;
    }
    EXPECT_EQ(policy.UpdatePolicy(nullptr, 0x100000000ULL, 4096, 0, 0), 0u);
    EXPECT_EQ(policy.UpdatePolicyAid(nullptr, 0x100000000ULL, 4096, 0), 0u);
    EXPECT_TRUE(SysCachePolicyInternal::IsInternalSysCacheMemType(DEV_MEM_TYPE_SC_INTERNAL_GPU_ONLY));
    EXPECT_FALSE(SysCachePolicyInternal::IsInternalSysCacheMemType(DEV_MEM_TYPE_SC_COHERENT));
    EXPECT_TRUE(SysCachePolicyInternal::IsResourceSysCacheMemType(DEV_MEM_TYPE_SC_COHERENT));
    EXPECT_TRUE(SysCachePolicyInternal::IsCmdSysCacheMemType(DEV_MEM_TYPE_CMD_SC_SMALL));
}

TEST(SysCachePolicy, OrdinaryTypesAndCommandAllocatorKinds)
{
    // The mapping is not one to one: each _ALT type shares its ordinary type with the plain one,
    // so it cannot be inverted. The last three entries are not system-cache types and must come
    // back unchanged, the end marker included.
    const struct {
        DevMemTypes sc, ordinary;
    } map[] = {
        {DEV_MEM_TYPE_SC_INTERNAL, DEV_MEM_TYPE_INTERNAL},
        {DEV_MEM_TYPE_SC_SHADER_CODE, DEV_MEM_TYPE_SHADER_CODE},
        {DEV_MEM_TYPE_SC_INTERNAL_COHERENT, DEV_MEM_TYPE_INTERNAL_COHERENT},
        {DEV_MEM_TYPE_SC_INTERNAL_GPU_ONLY, DEV_MEM_TYPE_INTERNAL_GPU_ONLY},
        {DEV_MEM_TYPE_SC_COHERENT, DEV_MEM_TYPE_COHERENT},
        {DEV_MEM_TYPE_SC_CACHED, DEV_MEM_TYPE_CACHED},
        {DEV_MEM_TYPE_SC_COHERENT_ALT, DEV_MEM_TYPE_COHERENT},
        {DEV_MEM_TYPE_SC_CACHED_ALT, DEV_MEM_TYPE_CACHED},
        {DEV_MEM_TYPE_SC_LAZY, DEV_MEM_TYPE_LAZY},
        {DEV_MEM_TYPE_SC_LAZY_ALT, DEV_MEM_TYPE_LAZY},
        {DEV_MEM_TYPE_CMD_SC_SMALL, DEV_MEM_TYPE_CMD_SMALL},
        {DEV_MEM_TYPE_CMD_SC_SAME_VA, DEV_MEM_TYPE_CMD_SAME_VA},
        {DEV_MEM_TYPE_CMD_SC_STORAGE, DEV_MEM_TYPE_CMD_STORAGE},
        {DEV_MEM_TYPE_CMD_SC_GPU_BUFFER, DEV_MEM_TYPE_CMD_GPU_BUFFER},
        {DEV_MEM_TYPE_CMD_SC_GROWABLE, DEV_MEM_TYPE_CMD_GROWABLE},
        {DEV_MEM_TYPE_INTERNAL_UNCACHED, DEV_MEM_TYPE_INTERNAL_UNCACHED},
        {DEV_MEM_TYPE_EXTERNAL, DEV_MEM_TYPE_EXTERNAL},
        {DEV_MEM_TYPE_TOTAL, DEV_MEM_TYPE_TOTAL},
    };
    for (const auto& m : map) {
        EXPECT_EQ(SysCachePolicyInternal::GetOrigNonScMemType(m.sc), m.ordinary) << m.sc;
    }
    // The two ordinary command types at the end get 3, the same answer as the growable
    // system-cache type.
    const struct {
        DevMemTypes type;
        uint8_t kind;
    } kinds[] = {
        {DEV_MEM_TYPE_CMD_SC_SMALL, 2},
        {DEV_MEM_TYPE_CMD_SC_SAME_VA, 2},
        {DEV_MEM_TYPE_CMD_SC_STORAGE, 0},
        {DEV_MEM_TYPE_CMD_SC_GPU_BUFFER, 0},
        {DEV_MEM_TYPE_CMD_SC_GROWABLE, 3},
        {DEV_MEM_TYPE_CMD_SMALL, 3},
        {DEV_MEM_TYPE_CMD_STORAGE, 3},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(SysCachePolicyInternal::GetCmdSysCacheTypeAllocatorAlgo(k.type), k.kind) << k.type;
    }
}

TEST(SysCachePolicy, SystemCacheRows)
{
    // These counts must be asserted, since the loops below index 10 and 5 rows and would read past
    // the end of a shorter table.
    ASSERT_EQ(SysCachePolicyInternal::GetDevSysCacheAllocatorCount(), 10u);
    ASSERT_EQ(SysCachePolicyInternal::GetCmdSysCacheAllocatorCount(), 5u);
    const Mmngr::AllocatorParam* dev = SysCachePolicyInternal::GetDevSysCacheAllocatorParam();
    const Mmngr::AllocatorParam* cmd = SysCachePolicyInternal::GetCmdSysCacheAllocatorParam();
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(dev[i].memInfo.memType, DEV_MEM_TYPE_SC_INTERNAL + i);
        EXPECT_NE(dev[i].memInfo.flags & SYS_CACHE_FLAG, 0u);
        // Rows 0 to 3 must lack the resource flag and rows 4 to 9 must carry it, so the order of
        // the rows matters.
        EXPECT_EQ((dev[i].memInfo.flags & SYS_CACHE_RESOURCE_FLAG) != 0, i >= 4) << i;
    }
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cmd[i].memInfo.memType, DEV_MEM_TYPE_CMD_SC_SMALL + i);
        EXPECT_NE(cmd[i].memInfo.flags & SYS_CACHE_FLAG, 0u);
        EXPECT_EQ(cmd[i].memInfo.flags & SYS_CACHE_RESOURCE_FLAG, 0u);
        // The kind is held both in the row and in the function, and the two must change together:
        // 2, 2, 0, 0, 3 in row order.
        EXPECT_EQ(cmd[i].kind, SysCachePolicyInternal::GetCmdSysCacheTypeAllocatorAlgo(DEV_MEM_TYPE_CMD_SC_SMALL + i));
    }
    // Whole-value equality, so a stray extra flag fails as well as a missing one.
    EXPECT_EQ(dev[1].memInfo.flags, 0xd7 | SYS_CACHE_FLAG);
    EXPECT_EQ(dev[1].memInfo.properties, 3);
    EXPECT_EQ(dev[4].mapMode, 3u);
    EXPECT_EQ(cmd[3].memInfo.flags, 0x30 | SYS_CACHE_FLAG);
    EXPECT_EQ(cmd[4].order, 0u);
}
