/*
 * Checks the prime-sized, chained hash map largely through what its host allocator sees. Bucket
 * counts are read back from the sizes of recorded requests, chain order from iteration, and
 * failures are provoked by telling the test allocator which requests to refuse. The tests cover
 * sizing, growth, duplicates, erasing, clearing and alignment. The last one refuses allocations 1
 * to 105 in turn and compares the map with the keys that were reported as inserted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "umd/utils/containers/tests/test_allocator.h"
#include "umd/utils/containers/unordered_map.h"

using ContainerTest::kHeapFailed;
using ContainerTest::LogCapture;
using ContainerTest::TestAllocator;

namespace {

using U32Map = Utils::UnorderedMap<uint32_t, uint32_t, const Core::HostMemAllocator>;
using StringMap = Utils::UnorderedMap<uint32_t, std::string, const Core::HostMemAllocator>;

// The bucket vector asks for twice the bucket count of node pointers, so
// the bucket count shows in its request.
uint64_t BucketsOfLastGrowth(const TestAllocator& app)
{
    // Walks the requests from the newest back and takes the first that is a whole number of
    // pointer pairs and at least 53 of them; with 8-byte pointers, 848 bytes reads as 53 buckets.
    // The bound is the smallest table prime and keeps the much smaller node requests out. 0 means
    // that no request looked like a bucket vector.
    const std::vector<TestSupport::HostAllocator::Request> requests = app.Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->size % (2 * sizeof(void*)) == 0 && it->size / (2 * sizeof(void*)) >= 53) {
            return it->size / (2 * sizeof(void*));
        }
    }
    return 0;
}

// Collects the keys in iteration order, which goes through the buckets by ascending index and
// through a chain from its head, so comparing the result also checks the order within chains.
template <typename Map>
std::vector<uint32_t> Keys(const Map& map)
{
    std::vector<uint32_t> keys;
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    return keys;
}

TEST(HashTable, NextPrimeIsTheSmallestTablePrimeNotBelowTheCount)
{
    // A count that is a table prime stays as it is and one above it moves on to the next (53 gives
    // 53, 54 gives 97). Counts past the largest entry, 4294967291, are clamped to it.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 53},           {1, 53},          {10, 53},          {53, 53},
        {54, 97},          {98, 193},        {1024, 1543},      {3221225474ULL, 4294967291ULL},
        {4294967291ULL, 4294967291ULL},      {4294967292ULL, 4294967291ULL},      {UINT64_MAX, 4294967291ULL},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Utils::NextPrime(in), out) << in;
    }
}

TEST(HashTable, InitPicksThePrimeAndOnlyWorksOnce)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    EXPECT_EQ(map.Begin(), map.End());
    ASSERT_TRUE(map.Init(10));
    EXPECT_EQ(BucketsOfLastGrowth(app), 53u);
    EXPECT_EQ(app.Last().alignment, 8u);
    ASSERT_TRUE(map.Insert({1, 10}).second);
    // A second Init returns false without a request and without dropping the stored element, hence
    // the total of two allocations below.
    EXPECT_FALSE(map.Init(1024));
    EXPECT_EQ(app.Allocations(), 2u);  // buckets and one node
    EXPECT_EQ(map.At(1), 10u);

    U32Map large(app.Allocator());
    ASSERT_TRUE(large.Init(1024));
    EXPECT_EQ(BucketsOfLastGrowth(app), 1543u);
}

TEST(HashTable, NewestElementLeadsItsChainAndGrowthRelinksChains)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    ASSERT_TRUE(map.Insert({1, 0}).second);
    ASSERT_TRUE(map.Insert({54, 0}).second);  // bucket 1 as well
    EXPECT_EQ(Keys(map), (std::vector<uint32_t>{54, 1}));

    U32Map other(app.Allocator());
    ASSERT_TRUE(other.Init(10));
    ASSERT_TRUE(other.Insert({1, 0}).second);
    // 5142 is 53 * 97 + 1, so it leaves remainder 1 for both primes and shares a chain with key 1
    // before and after the growth.
    ASSERT_TRUE(other.Insert({5142, 0}).second);  // bucket 1 for 53 and for 97
    EXPECT_EQ(Keys(other), (std::vector<uint32_t>{5142, 1}));
    for (uint32_t k = 1000; other.Size() < 54; ++k) {
        // The 52 filler keys, 1000 to 1051, leave remainders 30 to 81 modulo 97, so after the
        // growth none of them joins 1 and 5142 in bucket 1.
        ASSERT_TRUE(other.Insert({k, 0}).second);
    }
    EXPECT_EQ(BucketsOfLastGrowth(app), 97u);
    // Relinking reverses the nodes that shared an old bucket.
    std::vector<uint32_t> keys = Keys(other);
    const auto one = std::find(keys.begin(), keys.end(), 1u);
    const auto far = std::find(keys.begin(), keys.end(), 5142u);
    ASSERT_NE(one, keys.end());
    ASSERT_NE(far, keys.end());
    // Key 1 now stands directly before 5142, the opposite of the order seen before the growth.
    EXPECT_EQ(far - one, 1);
}

TEST(HashTable, GrowsOnlyWhenTheCountWouldPassTheBuckets)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    // Keys 0 to 52 are 53 elements for 53 buckets; a table that is exactly full does not grow yet.
    for (uint32_t k = 0; k <= 52; ++k) {
        ASSERT_TRUE(map.Insert({k, k}).second);
    }
    EXPECT_EQ(BucketsOfLastGrowth(app), 53u);
    ASSERT_TRUE(map.Insert({53, 53}).second);  // the 54th element
    EXPECT_EQ(BucketsOfLastGrowth(app), 97u);
    // With 97 buckets a key below 54 is its own remainder, so iteration has to yield the keys in
    // ascending order.
    std::vector<uint32_t> ascending(54);
    for (uint32_t k = 0; k < 54; ++k) {
        ascending[k] = k;
    }
    EXPECT_EQ(Keys(map), ascending);

    struct Step {
        uint32_t elements;
        uint64_t buckets;
    };
    // The steps stand on both sides of a growth: 97 elements still fit 97 buckets and the 98th
    // brings 193; 193 still fit and the 194th brings 389.
    for (const Step step : {Step{97, 97}, Step{98, 193}, Step{193, 193}, Step{194, 389}}) {
        while (map.Size() < step.elements) {
            // The current size serves as the next key. Keys 0 to size - 1 are already present, so
            // it is a new one.
            ASSERT_TRUE(map.Insert({uint32_t(map.Size()), 0}).second);
        }
        EXPECT_EQ(BucketsOfLastGrowth(app), step.buckets) << step.elements << " elements";
    }

    TestAllocator wide;
    U32Map hinted(wide.Allocator());
    ASSERT_TRUE(hinted.Init(1024));
    while (hinted.Size() < 1543) {
        ASSERT_TRUE(hinted.Emplace(uint32_t(hinted.Size() * 7), 0u).second);
    }
    EXPECT_EQ(BucketsOfLastGrowth(wide), 1543u);
    // The keys so far are multiples of 7 up to 7 * 1542 = 10794, so 99999 is new and becomes the
    // 1544th element, one more than the buckets allow.
    ASSERT_TRUE(hinted.Emplace(99999u, 0u).second);
    EXPECT_EQ(BucketsOfLastGrowth(wide), 3079u);
    for (uint32_t i = 0; i < 1543; ++i) {
        ASSERT_NE(hinted.Find(i * 7), hinted.End()) << i;
    }
}

TEST(HashTable, DuplicateKeysKeepTheExistingElement)
{
    TestAllocator app;
    StringMap map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    ASSERT_TRUE(map.Insert({7, "first"}).second);

    // Insert looks first: nothing allocated, the pair left untouched.
    std::pair<const uint32_t, std::string> pair(7, std::string(40, 'y'));
    const uint64_t before = app.Allocations();
    auto [it, inserted] = map.Insert(std::move(pair));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(it->second, "first");
    EXPECT_EQ(pair.second, std::string(40, 'y'));
    EXPECT_EQ(app.Allocations(), before);

    // Emplace builds first: a full table grows, the argument is consumed.
    for (uint32_t k = 100; map.Size() < 53; ++k) {
        // Filling up to 53 elements puts the table at its limit, so the next Emplace has to grow
        // although its key turns out to exist.
        ASSERT_TRUE(map.Emplace(k, "x").second);
    }
    std::string moved(40, 'z');
    auto [again, emplaced] = map.Emplace(7u, std::move(moved));
    EXPECT_FALSE(emplaced);
    EXPECT_EQ(again->second, "first");
    // The string has gone into the node that was built and then dropped, so a caller cannot use
    // the argument again after a refused Emplace of a duplicate.
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(BucketsOfLastGrowth(app), 97u);
    EXPECT_EQ(map.Size(), 53u);
}

TEST(HashTable, FailedGrowthRefusesNewKeysAndKeepsEverything)
{
    TestAllocator app;
    StringMap map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    for (uint32_t k = 0; k < 53; ++k) {
        ASSERT_TRUE(map.Emplace(k, std::to_string(k)).second);
    }
    const uint64_t before = app.Allocations();
    app.FailFrom(1);
    {
        LogCapture log;
        auto result = map.Insert({500, "new"});
        EXPECT_EQ(result.first, map.End());
        EXPECT_FALSE(result.second);
        EXPECT_EQ(log.Count(kHeapFailed), 1);  // from the bucket vector
    }
    // 500 is a new key and 5 a present one. Emplace tries to grow before it looks for the key, so
    // both calls return End(), even though 5 is in the map.
    for (uint32_t key : {500u, 5u}) {
        std::string value = "v";
        auto result = map.Emplace(key, std::move(value));
        EXPECT_EQ(result.first, map.End()) << key;
        EXPECT_FALSE(result.second);
        EXPECT_EQ(value, "v");  // nothing was built
    }
    // Insert finds the present key before it needs memory, so it still returns the stored element
    // while allocations fail.
    auto present = map.Insert({5, "other"});
    EXPECT_FALSE(present.second);
    ASSERT_NE(present.first, map.End());
    EXPECT_EQ(present.first->second, "5");
    // The three attempts come from Insert of 500 and Emplace of 500 and 5; Insert of 5 makes none.
    EXPECT_EQ(app.Allocations(), before + 3);  // one growth attempt per call that grows
    EXPECT_EQ(map.Size(), 53u);
    for (uint32_t k = 0; k < 53; ++k) {
        auto it = map.Find(k);
        ASSERT_NE(it, map.End());
        EXPECT_EQ(it->second, std::to_string(k));
    }
}

TEST(HashTable, FailedNodeAllocationLeavesTheTableAsItWas)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    ASSERT_TRUE(map.Insert({1, 1}).second);
    // One element in 53 buckets leaves no growth due, so the refused requests are those for the
    // nodes.
    app.FailFrom(1);
    LogCapture log;
    EXPECT_EQ(map.Insert({2, 2}).first, map.End());
    EXPECT_EQ(map.Emplace(3u, 3u).first, map.End());
    EXPECT_EQ(log.Count(kHeapFailed), 2);
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_EQ(Keys(map), (std::vector<uint32_t>{1}));
}

TEST(HashTable, TableWithoutBucketsAnswersAbsentAndBuildsThemOnInsert)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    app.FailFrom(1);
    {
        LogCapture log;
        EXPECT_FALSE(map.Init(10));
        EXPECT_EQ(log.Count(kHeapFailed), 1);
    }
    app.FailNone();
    // With no buckets there is nothing to take a remainder by, so lookup, Erase and Clear have to
    // treat this state as an empty map.
    EXPECT_EQ(map.Find(4), map.End());
    const U32Map& constMap = map;
    EXPECT_EQ(constMap.Find(4), constMap.End());
    EXPECT_EQ(map.Erase(4), 0u);
    EXPECT_EQ(map.Begin(), map.End());
    map.Clear();

    // The first insertion makes the buckets that Init could not get, in the smallest size.
    ASSERT_TRUE(map.Insert({4, 40}).second);
    EXPECT_EQ(BucketsOfLastGrowth(app), 53u);
    EXPECT_EQ(map.At(4), 40u);

    U32Map fresh(app.Allocator());  // never initialised
    ASSERT_TRUE(fresh.Emplace(9u, 90u).second);
    EXPECT_EQ(BucketsOfLastGrowth(app), 53u);
}

TEST(HashTable, EraseUnlinksFromAnyPlaceInTheChain)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    // Chain of bucket 2: 161 108 55 2 (newest first); 3 alone in bucket 3.
    for (uint32_t k : {2u, 55u, 108u, 161u, 3u}) {
        ASSERT_TRUE(map.Insert({k, k}).second);
    }
    EXPECT_EQ(map.Erase(108), 1u);  // middle of the chain
    EXPECT_EQ(map.Erase(161), 1u);  // head of the chain
    EXPECT_EQ(map.Erase(3), 1u);    // only element of its bucket
    EXPECT_EQ(map.Erase(3), 0u);
    EXPECT_EQ(map.Erase(1000), 0u);
    EXPECT_EQ(map.Size(), 2u);
    EXPECT_EQ(Keys(map), (std::vector<uint32_t>{55, 2}));
    // One free for each successful Erase: the two calls that found nothing free nothing, and the
    // bucket memory stays.
    EXPECT_EQ(app.RealFrees(), 3u);
}

TEST(HashTable, ClearKeepsTheBuckets)
{
    TestAllocator app;
    StringMap map(app.Allocator());
    // Clear must also work before Init has made buckets, and again below on a table with buckets
    // but no elements.
    map.Clear();
    ASSERT_TRUE(map.Init(10));
    map.Clear();
    for (uint32_t k = 0; k < 10; ++k) {
        ASSERT_TRUE(map.Emplace(k, std::string(30, 'a')).second);
    }
    const uint64_t freesBefore = app.RealFrees();
    map.Clear();
    // The strings take their own memory from the standard allocator, so app sees just the ten
    // nodes; releasing the buckets too would make it eleven.
    EXPECT_EQ(app.RealFrees(), freesBefore + 10);
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.Begin(), map.End());
    const uint64_t allocations = app.Allocations();
    ASSERT_TRUE(map.Emplace(3u, "back").second);
    EXPECT_EQ(app.Allocations(), allocations + 1);  // only the node
}

TEST(HashTable, ElementsNeverMoveAndEndPositionsAreEqual)
{
    TestAllocator app;
    U32Map map(app.Allocator());
    ASSERT_TRUE(map.Init(10));
    ASSERT_TRUE(map.Insert({77, 1}).second);
    // The reference is taken before the growths and written after them. It stays valid because
    // growing relinks the nodes and does not copy them.
    uint32_t& value = map.Find(77)->second;
    for (uint32_t k = 0; k < 200; ++k) {
        ASSERT_TRUE(map.Emplace(k + 1000, k).second);
    }
    // 201 elements pass the limits of 53, 97 and 193, so the node has been through three growths.
    EXPECT_EQ(BucketsOfLastGrowth(app), 389u);
    value = 55;
    EXPECT_EQ(map.At(77), 55u);

    U32Map other(app.Allocator());
    // End positions of different maps compare equal, even when one of the maps was never
    // initialised.
    EXPECT_TRUE(map.End() == other.End());
    const U32Map& constMap = map;
    EXPECT_TRUE(constMap.End() == static_cast<const U32Map&>(other).End());
    EXPECT_EQ(Keys(constMap).size(), 201u);
}

TEST(HashTable, NodesAreRequestedWithThePointersAlignment)
{
    TestAllocator app;
    // A block that happens to be better aligned than requested would hide a request with too small
    // an alignment.
    app.SetTightAlignment(true);  // blocks aligned to exactly what was asked
    U32Map small(app.Allocator());
    ASSERT_TRUE(small.Init(10));
    ASSERT_TRUE(small.Insert({1, 2}).second);
    // Key and value need 4 bytes each, but the node also holds a chain pointer, and the stricter
    // alignment has to win.
    EXPECT_EQ(app.Last().alignment, alignof(void*));
    ASSERT_TRUE(small.Insert({54, 3}).second);  // links a pointer into the new node
    EXPECT_EQ(Keys(small), (std::vector<uint32_t>{54, 1}));

    Utils::UnorderedMap<std::string, uint32_t, const Core::HostMemAllocator> named(app.Allocator());
    ASSERT_TRUE(named.Init(10));
    ASSERT_TRUE(named.Emplace(std::string("pipeline"), 4u).second);
    EXPECT_EQ(app.Last().alignment, 8u);
    EXPECT_EQ(named.At("pipeline"), 4u);
    EXPECT_EQ(named.Find("other"), named.End());
}

}  // namespace

namespace {

// Whichever allocation fails during a run of insertions that crosses two
// growths, the map holds exactly the keys whose insertion succeeded, and
// nothing leaks (checked by the allocator when it goes away).
TEST(HashTable, AnyFailingAllocationLeavesAConsistentMap)
{
    // A run without failure makes 103 requests: the buckets from Init, 100 nodes, and the growths
    // to 97 and 193 buckets at the 54th and 98th element. The values 104 and 105 therefore refuse
    // nothing and check the undisturbed run.
    for (uint64_t failAt = 1; failAt <= 105; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
        TestAllocator app;
        app.FailOnly(failAt);
        std::vector<uint32_t> inserted;
        {
            StringMap map(app.Allocator());
            LogCapture log;
            const bool initialised = map.Init(10);
            bool failedAtEnd = true;
            for (uint32_t k = 0; k < 100; ++k) {
                // Even k goes through Insert and odd k through Emplace, so both kinds of insertion
                // meet refused allocations.
                auto result = (k % 2 == 0) ? map.Insert({k * 3, std::to_string(k)})
                                           : map.Emplace(k * 3, std::to_string(k));
                if (result.second) {
                    inserted.push_back(k * 3);
                } else {
                    // The keys are distinct, so a false result can only come from a refused
                    // allocation and must carry End().
                    failedAtEnd = failedAtEnd && result.first == map.End();
                }
            }
            EXPECT_EQ(log.Count(kHeapFailed), failAt > 103 ? 0 : 1);
            EXPECT_TRUE(failedAtEnd);
            // A failed Init costs no key: the first insertion makes the buckets.
            EXPECT_EQ(inserted.size(), (!initialised || failAt > 103) ? 100u : 99u);
            ASSERT_EQ(map.Size(), inserted.size());
            for (uint32_t k = 0; k < 100; ++k) {
                // Map and record have to agree on each key: a refused one must be absent, and an
                // accepted one must still hold its own value after later failures and growths.
                const bool expected = std::find(inserted.begin(), inserted.end(), k * 3) != inserted.end();
                auto it = map.Find(k * 3);
                ASSERT_EQ(it != map.End(), expected) << k;
                if (expected) {
                    EXPECT_EQ(it->second, std::to_string(k));
                }
            }
            EXPECT_EQ(Keys(map).size(), inserted.size());
        }
    }
}

}  // namespace
