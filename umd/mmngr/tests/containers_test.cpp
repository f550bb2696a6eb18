/*
 * Exercises the slot containers, the lock-free list and the size and alignment helpers of Mmngr,
 * first from one thread and then from several at once. Searches for a free slot hand the claimed
 * slot to a callback that stores the value, while searches for a valid slot offer stored values to
 * a predicate and free the one it accepts. The single-threaded tests pin down slot order, growth
 * and status codes. The threaded put-and-take tests store distinct values counting up from 1, so
 * the taken and leftover values must add up to n values with sum n * (n + 1) / 2.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_container.h"
#include "umd/mmngr/mmngr_types.h"

using namespace Mmngr;

TEST(MmngrIdxedContainer, GrowsInBlocksAndNeverMovesElements)
{
    MmngrIdxedContainer<uint64_t, 64> c(64);
    EXPECT_EQ(c.GetCapacity(), 64u);
    // This pointer is held across the growth below, so the address comparison at the end can show
    // that existing elements stay where they are.
    uint64_t* e63 = &c[63];
    EXPECT_EQ(c.GetCapacity(), 64u);  // reachable without growth
    *e63 = 0xABCD;
    uint64_t* e64 = &c[64];
    EXPECT_EQ(c.GetCapacity(), 128u);
    *e64 = 1;
    (void)c[1000];
    // Index 1000 lies in block 15 (1000 / 64), so sixteen blocks of 64 are needed: capacity 1024,
    // reached in one access from 128.
    EXPECT_EQ(c.GetCapacity(), 1024u);
    EXPECT_EQ(&c[63], e63);
    EXPECT_EQ(&c[64], e64);
    EXPECT_EQ(c[63], 0xABCDu);
    EXPECT_EQ(c[500], 0u);  // new blocks start zeroed
}

// Eight threads race to grow the container from 64 to 2048 elements. If two of them ended up with
// different blocks for the same index range, the increments would be split between the copies and
// some count would fall short of 8.
TEST(MmngrIdxedContainer, ConcurrentGrowthKeepsOneElementPerIndex)
{
    MmngrIdxedContainer<std::atomic<uint32_t>, 64> c(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&c] {
            for (uint32_t i = 0; i < 2048; ++i) {
                c[i].fetch_add(1);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (uint32_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(c[i].load(), 8u) << i;
    }
}

TEST(MmngrLLContainer, FreeSearchOnFullContainerGrowsByOneBlock)
{
    MmngrLLContainer<int, 64> c(64);
    for (int i = 0; i < 64; ++i) {
        uint32_t where = 999;
        // The callback's index counts over the whole container and not within a block, which is
        // why the 65th fill below reports 64 and not 0.
        ASSERT_EQ(c.SearchForFreeSlot([&](uint32_t idx, int& v) {
            where = idx;
            v = i + 1;
        }),
                  EC_SUCCESS);
        EXPECT_EQ(where, static_cast<uint32_t>(i));
    }
    uint32_t where = 0;
    ASSERT_EQ(c.SearchForFreeSlot([&](uint32_t idx, int& v) {
        where = idx;
        v = 65;
    }),
              EC_SUCCESS);
    EXPECT_EQ(where, 64u);
    EXPECT_EQ(c.GetCapacity(), 128u);
    EXPECT_EQ(c[64], 65);
}

TEST(MmngrLLContainer, ValidSearchOffersEachValueOnceAndTakesAcceptedOnes)
{
    MmngrLLContainer<int, 64> c(64);
    int calls = 0;
    // With nothing stored the search must fail without calling the predicate, even though this
    // predicate would accept anything.
    EXPECT_EQ(c.SearchForValidSlot([&](int&) {
        ++calls;
        return true;
    }),
              EC_FAILURE);
    EXPECT_EQ(calls, 0);

    for (int v : {10, 20, 30}) {
        ASSERT_EQ(c.SearchForFreeSlot([v](uint32_t, int& slot) { slot = v; }), EC_SUCCESS);
    }
    std::vector<int> offered;
    // Refusing a value leaves it in place: each of the three is offered once, in slot order, and
    // the search then ends with EC_FAILURE. The next search relies on them still being there.
    EXPECT_EQ(c.SearchForValidSlot([&](int& v) {
        offered.push_back(v);
        return false;
    }),
              EC_FAILURE);
    EXPECT_EQ(offered, (std::vector<int>{10, 20, 30}));

    int taken = 0;
    EXPECT_EQ(c.SearchForValidSlot([&](int& v) {
        if (v != 20) {
            return false;
        }
        taken = v;
        return true;
    }),
              EC_SUCCESS);
    EXPECT_EQ(taken, 20);
    // The freed slot is claimed again by the next free search.
    uint32_t where = 99;
    ASSERT_EQ(c.SearchForFreeSlot([&](uint32_t idx, int& slot) {
        where = idx;
        slot = 40;
    }),
              EC_SUCCESS);
    // Slot 1 held 20. The search takes this lowest free slot before the untouched ones from slot 3
    // on.
    EXPECT_EQ(where, 1u);
}

TEST(MmngrLLContainer, ConcurrentPutAndTakeLosesNothing)
{
    MmngrLLContainer<int, 64> c(64);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::atomic<long> takenSum{0};
    std::atomic<int> takenCount{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread t stores t * 500 + 1 to t * 500 + 500, so the eight threads together
                // store 1 to 4000 without repeats.
                int v = t * kPerThread + i + 1;
                ASSERT_EQ(c.SearchForFreeSlot([v](uint32_t, int& s) { s = v; }), EC_SUCCESS);
                if (i % 2 == 1) {
                    int got = 0;
                    // The value taken may come from another thread, so only the totals over all
                    // threads can be checked. A search that finds nothing is allowed and adds
                    // nothing.
                    if (c.SearchForValidSlot([&](int& s) {
                            got = s;
                            return true;
                        }) == EC_SUCCESS) {
                        takenSum += got;
                        ++takenCount;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    long restSum = 0;
    int restCount = 0;
    // Runs after the joins, so plain counters will do. The predicate accepts whatever it is
    // offered, so the loop ends when the container is empty.
    while (c.SearchForValidSlot([&](int& s) {
               restSum += s;
               return true;
           }) == EC_SUCCESS) {
        ++restCount;
    }
    const long n = kThreads * kPerThread;
    EXPECT_EQ(takenCount + restCount, n);
    // For n = 4000 the sum is 8002000. A lost value lowers the total and one taken twice raises
    // it.
    EXPECT_EQ(takenSum + restSum, n * (n + 1) / 2);
}

TEST(MmngrLLArray, SlotReleaseOnlyWithExpectedValue)
{
    auto* block = new MmngrLLArray<unsigned int, 64>();
    ASSERT_EQ(block->SearchForFreeSlot([](uint32_t, unsigned int& v) { v = 7; }), 0);
    // Status 2 is a slot that holds a value and 1 a free one. A release with the wrong value must
    // leave the slot as it was; one with the right value frees it and clears the element to 0.
    EXPECT_FALSE(block->IsSlotToBeReleased(0, 8u));
    EXPECT_EQ(block->GetStatus(0), 2);
    EXPECT_TRUE(block->IsSlotToBeReleased(0, 7u));
    EXPECT_EQ(block->GetStatus(0), 1);
    EXPECT_EQ((*block)[0], 0u);
    // The element is 0 now and would match, so this shows that the release checks the slot's
    // status as well as its value.
    EXPECT_FALSE(block->IsSlotToBeReleased(0, 0u));  // not valid any more
    delete block;
}

TEST(MmngrLLLineArray, SearchesStartAtTheCallersGroupAndWrapAround)
{
    using Array = MmngrLLLineArray<unsigned int, 64>;
    auto array = std::make_unique<Array>();
    // Fills from group 5 take slots 40..63, then 0..39; the 65th finds none.
    std::vector<uint32_t> order;
    for (unsigned int v = 1; v <= 64; ++v) {
        // Groups are eight slots wide, so group 5 starts at slot 40. Value 1 goes to slot 40,
        // value 24 to slot 63 and value 25 to slot 0.
        ASSERT_EQ(array->SearchForFreeSlot(
                      [&](uint32_t slot, unsigned int& value) {
                          order.push_back(slot);
                          value = v;
                      },
                      5),
                  0);
    }
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(order[i], (40 + i) % 64) << i;
    }
    // The first 2 is the starting group, the second the result for a full array. The callback must
    // not run, since there is no slot to give it.
    EXPECT_EQ(array->SearchForFreeSlot([](uint32_t, unsigned int&) { ADD_FAILURE(); }, 2), 2);

    // A take from group 7 is offered slots 56..63 first, then 0 on, and
    // stops at the value it takes; what it refuses stays.  Slot s holds
    // (s + 24) % 64 + 1.
    std::vector<unsigned int> offered;
    ASSERT_EQ(array->SearchForValidSlot(
                  [&](unsigned int& value) {
                      offered.push_back(value);
                      return value == 2;
                  },
                  7),
              0);
    std::vector<unsigned int> expected;
    // Value 2 sits in slot 41. Starting from slot 56 the search passes 8 slots up to 63 and then
    // 42 from 0 to 41, which makes 50 offers, the last being (56 + 49 + 24) % 64 + 1 = 2.
    for (uint32_t k = 0; k < 50; ++k) {
        expected.push_back((56 + k + 24) % 64 + 1);
    }
    EXPECT_EQ(offered, expected);
    EXPECT_EQ(array->GetStatus(41), Array::SLOT_FREE);
    EXPECT_EQ(array->GetStatus(40), Array::SLOT_VALID);
    EXPECT_EQ(array->GetStatus(56), Array::SLOT_VALID);
    // The one free slot is found from any group.
    uint32_t where = 99;
    ASSERT_EQ(array->SearchForFreeSlot(
                  [&](uint32_t slot, unsigned int& value) {
                      where = slot;
                      value = 2;
                  },
                  0),
              0);
    EXPECT_EQ(where, 41u);
    // Released only with the value it holds.
    EXPECT_FALSE(array->IsSlotToBeReleased(41, 3u));
    // SlotHolds only compares: the slot is still valid afterwards, so the release on the next line
    // succeeds.
    EXPECT_TRUE(array->SlotHolds(41, 2u));
    EXPECT_TRUE(array->IsSlotToBeReleased(41, 2u));
    EXPECT_FALSE(array->SlotHolds(41, 2u));
    EXPECT_EQ(array->GetStatus(41), Array::SLOT_FREE);
    EXPECT_EQ((*array)[41], 0u);
}

TEST(MmngrLLLineArray, ThreadsInOwnAndSharedGroupsLoseNothing)
{
    // Ten threads over eight groups: two pairs share one, and every group
    // fills up, so that fills and takes spill into other threads' groups.
    using Array = MmngrLLLineArray<unsigned int, 64>;
    auto array = std::make_unique<Array>();
    constexpr unsigned int kThreads = 10;
    constexpr unsigned int kPerThread = 2000;
    std::atomic<uint64_t> takenSum{0};
    std::atomic<uint64_t> takenCount{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            uint32_t group = t % Array::GROUPS;
            std::vector<unsigned int> mine;
            for (unsigned int i = 0; i < kPerThread; ++i) {
                unsigned int v = t * kPerThread + i + 1;
                // A full array is expected here. The refused value never gets in, so it is booked
                // as taken to keep the final count and sum exact.
                if (array->SearchForFreeSlot([v](uint32_t, unsigned int& s) { s = v; }, group) != 0) {
                    ++refused;
                    takenSum += v;  // as if taken at once
                    ++takenCount;
                }
                // Takes follow two out of three fills, 1333 for the 2000 fills of a thread. Over
                // ten threads that is at least 6670 more fills than takes, far above the 64 slots,
                // so some fills must be refused.
                if (i % 3 != 0) {
                    unsigned int got = 0;
                    if (array->SearchForValidSlot(
                            [&](unsigned int& s) {
                                got = s;
                                return true;
                            },
                            group) == 0) {
                        takenSum += got;
                        ++takenCount;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    uint64_t restSum = 0;
    uint64_t restCount = 0;
    // Visits the values still stored and frees their slots, which the status loop at the end
    // confirms.
    array->SearchAllValidSlotAndFree([&](unsigned int& s) {
        restSum += s;
        ++restCount;
    });
    const uint64_t n = uint64_t(kThreads) * kPerThread;
    EXPECT_GT(refused.load(), 0u);  // the threads fill more than they take
    EXPECT_EQ(takenCount + restCount, n);
    EXPECT_EQ(takenSum + restSum, n * (n + 1) / 2);
    for (uint32_t s = 0; s < 64; ++s) {
        EXPECT_EQ(array->GetStatus(s), Array::SLOT_FREE) << s;
    }
}

TEST(MmngrLLlist, ConcurrentPushesAreAllDetachedNewestFirst)
{
    MmngrLLlist<uint64_t> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, t] {
            for (uint64_t i = 0; i < 1000; ++i) {
                ASSERT_EQ(list.AtomicPushFront(t * 1000 + i), EC_SUCCESS);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Detaches the whole chain in one step and leaves the list empty, so a second call returns
    // null. The caller then owns the nodes, and must finish reading them before handing them to
    // ReleaseNodes.
    auto* chain = list.AtomicAcquireWhole();
    std::set<uint64_t> seen;
    for (auto* n = chain; n != nullptr; n = n->next) {
        seen.insert(n->value);
    }
    EXPECT_EQ(seen.size(), 4000u);
    EXPECT_EQ(list.AtomicAcquireWhole(), nullptr);
    MmngrLLlist<uint64_t>::ReleaseNodes(chain);

    // The order of concurrent pushes is not predictable, so newest-first is checked with two
    // pushes from one thread.
    ASSERT_EQ(list.AtomicPushFront(1), EC_SUCCESS);
    ASSERT_EQ(list.AtomicPushFront(2), EC_SUCCESS);
    chain = list.AtomicAcquireWhole();
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->value, 2u);
    EXPECT_EQ(chain->next->value, 1u);
    MmngrLLlist<uint64_t>::ReleaseNodes(chain);
}

// The address is rounded up until address + offset is a multiple of 2^order. For 0x1001 with
// offset 16, the sum 0x1011 rounds up to 0x2000, and taking the offset off again gives 0x1FF0. On
// failure the address keeps its old value.
TEST(MmngrUtils, AlignWithOffset)
{
    struct Case {
        uint64_t address, order, offset;
        ErrorCode result;
        uint64_t expected;
    } cases[] = {
        {0x1001, 12, 16, EC_SUCCESS, 0x1FF0},
        {0x1000, 12, 0, EC_SUCCESS, 0x1000},
        {0x1FF0, 12, 16, EC_SUCCESS, 0x1FF0},
        {0, 12, 0, EC_FAILURE, 0},                    // result would be address 0
        {~0ULL - 8, 12, 0, EC_FAILURE, ~0ULL - 8},    // rounding overflows
        {~0ULL - 100, 0, 200, EC_FAILURE, ~0ULL - 100},
    };
    for (const Case& c : cases) {
        // The helper changes its argument in place, so it works on a copy and the case's own
        // address stays available for the failure message.
        uint64_t a = c.address;
        EXPECT_EQ(MmngrUtils::UtilsAlignWithOffset(a, c.order, c.offset), c.result) << std::hex << c.address;
        EXPECT_EQ(a, c.expected) << std::hex << c.address;
    }
}

TEST(MmngrUtils, SizeHelpers)
{
    uint64_t s = 0;
    EXPECT_EQ(MmngrUtils::AlignSizeToPages(1, s, 12), 1u);
    EXPECT_EQ(s, 4096u);
    // The returned count is in 4096-byte pages whatever the order: 5000 rounds up to 2 MiB at
    // order 21, which is 512 pages.
    EXPECT_EQ(MmngrUtils::AlignSizeToPages(5000, s, 21), 512u);
    EXPECT_EQ(s, 2097152u);
    EXPECT_EQ(MmngrUtils::AlignSizeToPages(8192, s, 12), 2u);
    EXPECT_EQ(s, 8192u);
    EXPECT_EQ(MmngrUtils::AlignSizeToPages(8192, s, 64 + 12), 2u);  // order taken modulo 64
    // Sizes that round past 2^64 - 1 have no aligned size: 0, never a
    // small wrapped one.
    const struct {
        // The limit at order 12 is 2^64 - 4096, written ~0ULL - 4095: it is already a multiple and
        // stays, while one byte more would round to 2^64 and gives 0. Order 0 rounds nothing, so
        // even ~0ULL passes, its page count rounded down.
        uint64_t size;
        uint64_t order;
        uint64_t aligned;
        uint64_t pages;
    } edges[] = {
        {~0ULL, 12, 0, 0},
        {~0ULL - 4094, 12, 0, 0},
        {~0ULL - 4095, 12, ~0ULL - 4095, (~0ULL - 4095) / 4096},
        {(1ULL << 63) + 1, 63, 0, 0},
        {1ULL << 63, 63, 1ULL << 63, 1ULL << 51},
        {~0ULL, 0, ~0ULL, ~0ULL / 4096},
    };
    for (const auto& e : edges) {
        // Starts from a nonzero value, so an expected 0 must have been written by the call and not
        // left over from the case before.
        s = 1;
        EXPECT_EQ(MmngrUtils::AlignSizeToPages(e.size, s, e.order), e.pages) << std::hex << e.size;
        EXPECT_EQ(s, e.aligned) << std::hex << e.size;
    }
    // Log2 rounds down, so 4097 still gives 12, and zero, which has no logarithm, gives 0.
    EXPECT_EQ(Log2(0), 0u);
    EXPECT_EQ(Log2(1), 0u);
    EXPECT_EQ(Log2(4096), 12u);
    EXPECT_EQ(Log2(4097), 12u);
}
