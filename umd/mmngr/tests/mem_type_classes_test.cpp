// Every class question about a memory type, asked of every type number (and
// of numbers past the last type), against the lists the allocators are
// written for.
#include <gtest/gtest.h>

#include <iterator>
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

// Each list below is the whole expected membership of one class, so a type left out is expected to
// answer no. A type may stand in several lists: DEV_MEM_TYPE_SC_LAZY is both growable and a
// resource system-cache type.
TEST(MemTypeClasses, EveryTypeAnswersFromItsRow)
{
    const std::set<DevMemTypes> growable = {DEV_MEM_TYPE_LAZY, DEV_MEM_TYPE_GROWABLE, DEV_MEM_TYPE_SC_LAZY,
                                            DEV_MEM_TYPE_SC_LAZY_ALT, DEV_MEM_TYPE_CMD_GROWABLE,
                                            DEV_MEM_TYPE_CMD_SC_GROWABLE};
    const std::set<DevMemTypes> sparse = {DEV_MEM_TYPE_SPARSE, DEV_MEM_TYPE_SPARSE_ALT};
    const std::set<DevMemTypes> replay = {DEV_MEM_TYPE_REPLAY};
    const std::set<DevMemTypes> prot = {DEV_MEM_TYPE_PROTECTED, DEV_MEM_TYPE_CMD_PROTECTED};
    const std::set<DevMemTypes> external = {DEV_MEM_TYPE_EXTERNAL};
    const std::set<DevMemTypes> internalSc = {DEV_MEM_TYPE_SC_INTERNAL, DEV_MEM_TYPE_SC_SHADER_CODE,
                                              DEV_MEM_TYPE_SC_INTERNAL_COHERENT, DEV_MEM_TYPE_SC_INTERNAL_GPU_ONLY};
    const std::set<DevMemTypes> resourceSc = {DEV_MEM_TYPE_SC_COHERENT, DEV_MEM_TYPE_SC_CACHED,
                                              DEV_MEM_TYPE_SC_COHERENT_ALT, DEV_MEM_TYPE_SC_CACHED_ALT,
                                              DEV_MEM_TYPE_SC_LAZY, DEV_MEM_TYPE_SC_LAZY_ALT};
    // These types cut across the command split further down: the SMALL and SAME_VA ones are also
    // in cmdChain, STORAGE and GPU_BUFFER in cmdHeap, and GROWABLE in growable.
    const std::set<DevMemTypes> cmdSc = {DEV_MEM_TYPE_CMD_SC_SMALL, DEV_MEM_TYPE_CMD_SC_SAME_VA,
                                         DEV_MEM_TYPE_CMD_SC_STORAGE, DEV_MEM_TYPE_CMD_SC_GPU_BUFFER,
                                         DEV_MEM_TYPE_CMD_SC_GROWABLE};
    const std::set<DevMemTypes> coherent = {DEV_MEM_TYPE_COHERENT, DEV_MEM_TYPE_INTERNAL_COHERENT};
    const std::set<DevMemTypes> deferred = {DEV_MEM_TYPE_COHERENT, DEV_MEM_TYPE_CACHED, DEV_MEM_TYPE_LARGE_PAGE,
                                            DEV_MEM_TYPE_LAZY};
    const std::set<DevMemTypes> cmdChain = {DEV_MEM_TYPE_CMD_SMALL, DEV_MEM_TYPE_CMD_SAME_VA, DEV_MEM_TYPE_CMD_LIST,
                                            DEV_MEM_TYPE_CMD_STATE, DEV_MEM_TYPE_CMD_SC_SMALL,
                                            DEV_MEM_TYPE_CMD_SC_SAME_VA};
    const std::set<DevMemTypes> cmdHeap = {DEV_MEM_TYPE_CMD_STORAGE, DEV_MEM_TYPE_CMD_GPU_BUFFER,
                                           DEV_MEM_TYPE_CMD_MAPPED, DEV_MEM_TYPE_CMD_PROTECTED,
                                           DEV_MEM_TYPE_CMD_SC_STORAGE, DEV_MEM_TYPE_CMD_SC_GPU_BUFFER};
    // Holds the same types as sparse, replay, prot and external together, but is written out, so a
    // change to one of those four doesn't carry over by itself.
    const std::set<DevMemTypes> unhoarded = {DEV_MEM_TYPE_SPARSE, DEV_MEM_TYPE_SPARSE_ALT, DEV_MEM_TYPE_REPLAY,
                                             DEV_MEM_TYPE_PROTECTED, DEV_MEM_TYPE_EXTERNAL, DEV_MEM_TYPE_CMD_PROTECTED};
    const std::set<DevMemTypes> smallPage = {DEV_MEM_TYPE_CMD_SMALL, DEV_MEM_TYPE_CMD_SAME_VA};

    SysCachePolicyInternal policy;
    // Numbers that a table lookup or a narrowed index could get wrong: the first one past the end,
    // for instance, or 256, which cut to eight bits would be 0 and pass for the first type.
    const DevMemTypes far[] = {DEV_MEM_TYPE_TOTAL, DEV_MEM_TYPE_TOTAL + 1, 63, 255, 256, 0xFFFFFFFFu};
    std::set<DevMemTypes> types;
    for (DevMemTypes t = 0; t < DEV_MEM_TYPE_TOTAL; ++t) {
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
        // Asked through a separate variable so that a change made by the call shows in the
        // comparison after it, while t stays intact for the remaining checks. With a null second
        // argument, the type alone has to give the answer.
        DevMemTypes asked = t;
        bool pgid = false;
        EXPECT_EQ(policy.IsMemTypeDeferAlloc(asked, nullptr, pgid), In(deferred, t));
        EXPECT_EQ(asked, t);
        EXPECT_EQ(IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_CHAIN), In(cmdChain, t));
        EXPECT_EQ(IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_HEAP), In(cmdHeap, t));
        EXPECT_EQ(Mmngr::IsUnhoardedMemType(t), In(unhoarded, t));
        EXPECT_EQ(Mmngr::IsSmallPageMemType(t), In(smallPage, t));
        // Replay memory isn't among the exclusions, so it counts. A number past the last type is
        // in none of the lists, so the expected answer here is true, where the other questions
        // expect false.
        EXPECT_EQ(IsHistogramCountedMemType(t),
                  !In(growable, t) && !In(sparse, t) && !In(prot, t) && !In(external, t));
        // Command memory is exactly one of chain, heap or growable.
        if (t >= DEV_MEM_TYPE_CMD_FIRST && t < DEV_MEM_TYPE_CMD_FIRST + DEV_MEM_TYPE_CMD_COUNT) {
            // Checks the lists themselves: the three bools add up as ints, so 0 would mean a
            // command type in no list and 2 a type in two. DEV_MEM_TYPE_CMD_SC_GROWABLE gives 0 +
            // 0 + 1.
            EXPECT_EQ(In(cmdChain, t) + In(cmdHeap, t) + In(growable, t), 1);
        }
    }
}

}  // namespace

// vkAllocateMemory's memory type indexes 0-4 select types 0, 1, 3, 12 and
// 17; a type no index selects answers index 0's bit.
TEST(MemTypeClasses, IndexesSelectTheirTypes)
{
    const DevMemTypes expected[] = {0, 1, 3, 12, 17};
    // Has to stop the test on a mismatch, as the loop indexes expected up to
    // DEV_MEM_TYPE_INDEX_COUNT.
    ASSERT_EQ(DEV_MEM_TYPE_INDEX_COUNT, std::size(expected));
    for (uint32_t i = 0; i < DEV_MEM_TYPE_INDEX_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DEV_MEM_TYPE_OF_INDEX[i], expected[i]);
        // The reverse of the table: type 12 sits at index 3, so its bit is 1 << 3 = 8.
        EXPECT_EQ(DevMemTypeIndexBit(expected[i]), 1U << i);
    }
    EXPECT_EQ(DevMemTypeIndexBit(DEV_MEM_TYPE_INTERNAL), 1U);
    EXPECT_EQ(DevMemTypeIndexBit(DEV_MEM_TYPE_CMD_SAME_VA), 1U);
}
