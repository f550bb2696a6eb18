/*
 * Exercises an array that does not know its element type: callers pass the element size to each
 * allocating call and keep the count themselves. The tests read three results: 0 for success, 2
 * when storage is unavailable and 4 when the existing elements do not fit the new capacity. The
 * fixture replaces the shared g_defaultPath record before a test and looks for live blocks after
 * it, so a test must terminate its arrays before it ends.
 */
#include "umd/utils/containers/utils_parray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "umd/utils/containers/tests/default_path.h"
#include "umd/utils/dbg/dbg_log.h"

// The array takes its storage from the driver's default host allocation
// path: here the stand-in of default_path.cpp, which can refuse blocks and
// sees every request.
using ContainerTest::g_defaultPath;

namespace {

class PArrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DbgLogInit(); }
    static void TearDownTestSuite() { DbgLogUnInit(); }
    // A fresh record also undoes a refusal left switched on by an earlier test, as
    // RefusedStorageChangesNothing does.
    void SetUp() override { g_defaultPath = ContainerTest::DefaultPath{}; }
    void TearDown() override { EXPECT_TRUE(g_defaultPath.live.empty()) << g_defaultPath.live.size() << " blocks leaked"; }

    // An array of `capacity` uint32 elements holding 0, 1, 2 ... in its first `count`.
    static void Fill(UtilspArray* a, uint64_t capacity, uint64_t count)
    {
        ASSERT_EQ(UtilspArrayInit(a, sizeof(uint32_t), capacity), 0);
        for (uint64_t i = 0; i < count; ++i) {
            static_cast<uint32_t*>(a->data)[i] = static_cast<uint32_t>(i);
        }
        // Set last because Init writes the count itself; Reallocate relies on this value to know
        // how much to carry over.
        a->count = count;
    }
};

TEST_F(PArrayTest, InitWithoutCapacityAllocatesNothing)
{
    UtilspArray a;
    // Garbage in the fields proves that Init writes each of them, even when it allocates nothing.
    memset(&a, 0xCC, sizeof(a));
    EXPECT_EQ(UtilspArrayInit(&a, 8, 0), 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0U);
    EXPECT_EQ(a.capacity, 0U);
    EXPECT_TRUE(g_defaultPath.allocs.empty());
    UtilspArrayTerm(&a);

    ASSERT_EQ(UtilspArrayInit(&a, 24, 3), 0);
    EXPECT_EQ(a.capacity, 3U);
    EXPECT_EQ(g_defaultPath.allocs.back().size, 72U);
    EXPECT_EQ(g_defaultPath.allocs.back().alignment, 8U);
    UtilspArrayTerm(&a);
}

TEST_F(PArrayTest, GrowthRule)
{
    // Starting from capacity 10, growth yields the larger of the minimum and the capacity plus a
    // step, where the step is the old capacity limited by maxStep. Minimum 11 with limit 64 gives
    // 10 + 10 = 20, with limit 4 it gives 14, and minimum 100 beats 14.
    const struct {
        uint64_t minCapacity;
        uint64_t maxStep;
        uint64_t expected;
    } cases[] = {{11, 0, 11}, {11, 64, 20}, {11, 4, 14}, {100, 4, 100}, {10, 0, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.minCapacity << " step " << c.maxStep);
        UtilspArray a;
        Fill(&a, 10, 10);
        void* before = a.data;
        ASSERT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), c.minCapacity, c.maxStep), 0);
        EXPECT_EQ(a.capacity, c.expected);
        EXPECT_EQ(g_defaultPath.allocs.back().size, c.expected * sizeof(uint32_t));
        EXPECT_NE(a.data, before) << "every reallocation moves to a fresh block";
        EXPECT_EQ(a.count, 10U);
        for (uint32_t i = 0; i < 10; ++i) {
            EXPECT_EQ(static_cast<uint32_t*>(a.data)[i], i);
        }
        UtilspArrayTerm(&a);
    }
}

TEST_F(PArrayTest, ShrinkKeepsElementsOrRefuses)
{
    UtilspArray a;
    Fill(&a, 10, 3);
    // The step plays no part when the capacity goes down: the result is exactly 5, and three
    // elements still fit.
    ASSERT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), 5, 64), 0);
    EXPECT_EQ(a.capacity, 5U);
    EXPECT_EQ(static_cast<uint32_t*>(a.data)[2], 2U);
    UtilspArrayTerm(&a);

    Fill(&a, 10, 8);
    void* before = a.data;
    testing::internal::CaptureStderr();
    // Eight elements take 32 bytes but five slots hold only 20, so the copy is refused and the
    // array must stay on its old block.
    EXPECT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), 5, 64), 4);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("memcpy_sp failed."), std::string::npos) << out;
    EXPECT_EQ(a.data, before);
    EXPECT_EQ(a.capacity, 10U);
    EXPECT_EQ(g_defaultPath.live.size(), 1U) << "the refused block is handed back";
    EXPECT_EQ(static_cast<uint32_t*>(a.data)[7], 7U);
    UtilspArrayTerm(&a);
}

TEST_F(PArrayTest, GrowthFromNothingCopiesNothing)
{
    UtilspArray a;
    ASSERT_EQ(UtilspArrayInit(&a, 16, 0), 0);
    // With null data and a count of 5, a copy guided by the count alone would read 80 bytes from a
    // null pointer.
    a.count = 5;  // the caller's business
    ASSERT_EQ(UtilspArrayReallocate(&a, 16, 8, 0), 0);
    EXPECT_EQ(a.count, 5U);
    EXPECT_EQ(a.capacity, 8U);
    EXPECT_NE(a.data, nullptr);
    UtilspArrayTerm(&a);
}

TEST_F(PArrayTest, RefusedStorageChangesNothing)
{
    UtilspArray a;
    Fill(&a, 4, 4);
    const UtilspArray before = a;
    g_defaultPath.refuse = true;
    EXPECT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), 5, 4), 2);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    g_defaultPath.refuse = false;
    UtilspArrayTerm(&a);

    UtilspArray b;
    g_defaultPath.refuse = true;
    // A failed Init still leaves defined empty fields, so b needs no Term.
    EXPECT_EQ(UtilspArrayInit(&b, 8, 4), 2);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0U);
}

// Sizes that do not fit in 64 bits fail as unavailable storage instead of
// wrapping into a block smaller than the caller believes it has.
TEST_F(PArrayTest, SizesThatWouldWrapAreRefused)
{
    UtilspArray a;
    Fill(&a, 4, 4);
    const UtilspArray before = a;
    const size_t requests = g_defaultPath.allocs.size();
    // element count x size wraps: 2^62 + 1 elements of 4 bytes.
    EXPECT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), (1ULL << 62) + 1, 0), 2);
    // 2^40 times 2^30 is 2^70, which wraps to 0 and would otherwise pass for a valid request for
    // no storage.
    EXPECT_EQ(UtilspArrayReallocate(&a, 1ULL << 40, 1ULL << 30, 0), 2);
    EXPECT_EQ(g_defaultPath.allocs.size(), requests) << "nothing may be requested for a wrapped size";
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);

    // capacity plus step wraps.
    UtilspArray huge{nullptr, 0, 0xFFFFFFFFFFFFFFF0ULL};
    // With one-byte elements the product fits, so only the sum can fail: 0xFFFFFFFFFFFFFFF0 +
    // 0x100 wraps to 0xF0.
    EXPECT_EQ(UtilspArrayReallocate(&huge, 1, 0xFFFFFFFFFFFFFFF8ULL, 0x100), 2);
    EXPECT_EQ(huge.capacity, 0xFFFFFFFFFFFFFFF0ULL);
    EXPECT_EQ(g_defaultPath.allocs.size(), requests);
    UtilspArrayTerm(&a);
}

TEST_F(PArrayTest, ZeroByteRequestHoldsNoStorage)
{
    UtilspArray a;
    ASSERT_EQ(UtilspArrayInit(&a, 8, 0), 0);
    EXPECT_EQ(UtilspArrayReallocate(&a, 8, 0, 0), 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_TRUE(g_defaultPath.allocs.empty());

    // Shrinking to nothing releases empty storage, but never drops elements.
    Fill(&a, 4, 0);
    EXPECT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), 0, 0), 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0U);
    Fill(&a, 4, 2);
    testing::internal::CaptureStderr();
    // Two elements need 8 bytes and the new capacity offers none, so this fails like the partial
    // shrink and the block stays for Term.
    EXPECT_EQ(UtilspArrayReallocate(&a, sizeof(uint32_t), 0, 0), 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.capacity, 4U);
    UtilspArrayTerm(&a);
}

}  // namespace
