// Every class question about a memory type, asked of every type number (and
// of numbers past the last type), against the lists the allocators are
// written for.
#include <gtest/gtest.h>

#include <set>

#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_types.h"
#include "umd/mmngr/syscache_policy.h"

using namespace Core;

namespace {

bool In(const std::set<DevMemTypes>& list, DevMemTypes t)
{
    return list.count(t) != 0;
}

TEST(MemTypeClasses, EveryTypeAnswersFromItsRow)
{
    const std::set<DevMemTypes> growable = {12, 13, 26, 27, 38, 43};
    const std::set<DevMemTypes> sparse = {14, 15};
    const std::set<DevMemTypes> replay = {16};
    const std::set<DevMemTypes> prot = {17, 37};
    const std::set<DevMemTypes> external = {29};
    const std::set<DevMemTypes> internalSc = {18, 19, 20, 21};
    const std::set<DevMemTypes> resourceSc = {22, 23, 24, 25, 26, 27};
    const std::set<DevMemTypes> cmdSc = {39, 40, 41, 42, 43};
    const std::set<DevMemTypes> coherent = {0, 6};
    const std::set<DevMemTypes> deferred = {0, 1, 3, 12};
    const std::set<DevMemTypes> cmdChain = {30, 31, 32, 33, 39, 40};
    const std::set<DevMemTypes> cmdHeap = {34, 35, 36, 37, 41, 42};
    const std::set<DevMemTypes> unhoarded = {14, 15, 16, 17, 29, 37};
    const std::set<DevMemTypes> smallPage = {30, 31};

    SysCachePolicyInternal policy;
    const DevMemTypes far[] = {44, 45, 63, 255, 256, 0xFFFFFFFFu};
    std::set<DevMemTypes> types;
    for (DevMemTypes t = 0; t < 44; ++t) {
        types.insert(t);
    }
    types.insert(std::begin(far), std::end(far));
    for (DevMemTypes t : types) {
        SCOPED_TRACE(t);
        EXPECT_EQ(IsGrowableMemType(t), In(growable, t));
        EXPECT_EQ(IsSparseMemType(t), In(sparse, t));
        EXPECT_EQ(IsReplayMemType(t), In(replay, t));
        EXPECT_EQ(IsProtectedMemType(t), In(prot, t));
        EXPECT_EQ(IsExternalMemType(t), In(external, t));
        EXPECT_EQ(SysCachePolicyInternal::IsInternalSysCacheMemType(t), In(internalSc, t));
        EXPECT_EQ(SysCachePolicyInternal::IsResourceSysCacheMemType(t), In(resourceSc, t));
        EXPECT_EQ(SysCachePolicyInternal::IsCmdSysCacheMemType(t), In(cmdSc, t));
        EXPECT_EQ(SysCachePolicyInternal::IsSysCacheMemType(t),
                  In(internalSc, t) || In(resourceSc, t) || In(cmdSc, t));
        EXPECT_EQ(DevMemAllocator::IsMemTypeCoherent(t), In(coherent, t));
        DevMemTypes asked = t;
        bool pgid = false;
        EXPECT_EQ(policy.IsMemTypeDeferAlloc(asked, nullptr, pgid), In(deferred, t));
        EXPECT_EQ(asked, t);
        EXPECT_EQ(IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_CHAIN), In(cmdChain, t));
        EXPECT_EQ(IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_HEAP), In(cmdHeap, t));
        EXPECT_EQ(Mmngr::IsUnhoardedMemType(t), In(unhoarded, t));
        EXPECT_EQ(Mmngr::IsSmallPageMemType(t), In(smallPage, t));
        EXPECT_EQ(IsHistogramCountedMemType(t),
                  !In(growable, t) && !In(sparse, t) && !In(prot, t) && !In(external, t));
        // Command memory is exactly one of chain, heap or growable.
        if (t >= DEV_MEM_TYPE_CMD_FIRST && t < DEV_MEM_TYPE_CMD_FIRST + DEV_MEM_TYPE_CMD_COUNT) {
            EXPECT_EQ(In(cmdChain, t) + In(cmdHeap, t) + In(growable, t), 1);
        }
    }
}

}  // namespace
