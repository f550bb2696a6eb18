/*
 * Exercises the string and integer dictionaries through their public calls, and reads their fields
 * to check growth. Both get their memory from callbacks that here record blocks in a heap owned by
 * the fixture, so tests can count requests, refuse them and detect leaks. Each dictionary has to
 * be ended before its test returns if it holds memory, because the fixture then expects no live
 * block. The calls return 0 for success, 1 for out of memory and 3 for a bad or missing key.
 */
#include "umd/utils/core/utils_dict.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Caller callbacks that record every block and can refuse on demand.
struct Heap {
    // Maps each block still held to the size that was asked for.
    std::map<void*, uint64_t> live;
    // Sizes in call order, refused requests included.
    std::vector<uint64_t> requests;
    int failAfter = -1;  // allocations still granted; -1 means all
    int frees = 0;
};
// The callbacks have no context argument, so they reach the current test's heap through this
// pointer. It is valid only between SetUp and TearDown.
Heap* g_heap = nullptr;

void* TestAlloc(uint64_t size)
{
    g_heap->requests.push_back(size);
    // At 0 the counter stays put, so every later request is refused as well until the test resets
    // it.
    if (g_heap->failAfter == 0) {
        return nullptr;
    }
    if (g_heap->failAfter > 0) {
        --g_heap->failAfter;
    }
    // malloc(0) may return null, which the dictionary would take for a refusal.
    void* p = malloc(size == 0 ? 1 : size);
    g_heap->live[p] = size;
    return p;
}

void TestFree(void* p)
{
    // ASSERT leaves the function on failure, so an unknown or already freed pointer never reaches
    // free. A null pointer is not in the map either and fails in the same way.
    ASSERT_EQ(g_heap->live.count(p), 1U) << "freeing a block the dictionary does not own";
    g_heap->live.erase(p);
    ++g_heap->frees;
    free(p);
}

// Every test gets a fresh heap, and TearDown turns any block still held into a failure.
class DictTest : public ::testing::Test {
protected:
    void SetUp() override { g_heap = &heap; }
    void TearDown() override
    {
        EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " blocks leaked";
        g_heap = nullptr;
    }
    Heap heap;
};

std::string Key(int i)
{
    return "key-" + std::to_string(i);
}

// Collects the keys from oldest to newest. A null data pointer marks the end; the length is needed
// to build the string because a copied key has no terminator.
std::vector<std::string> Forward(const UtilsStrdict& d)
{
    std::vector<std::string> keys;
    UtilsStrdictIter it;
    UtilsStrdictIterInit(&it, &d);
    for (UtilsString k = UtilsStrdictIterNext(&it, nullptr); k.data != nullptr; k = UtilsStrdictIterNext(&it, nullptr)) {
        keys.emplace_back(k.data, k.length);
    }
    return keys;
}

// The same walk from newest to oldest, with the reverse pair of iterator calls.
std::vector<std::string> Backward(const UtilsStrdict& d)
{
    std::vector<std::string> keys;
    UtilsStrdictIter it;
    UtilsStrdictReverseIterInit(&it, &d);
    for (UtilsString k = UtilsStrdictReverseIterNext(&it, nullptr); k.data != nullptr;
         k = UtilsStrdictReverseIterNext(&it, nullptr)) {
        keys.emplace_back(k.data, k.length);
    }
    return keys;
}

TEST(UtilsString, FromCstringAndCompare)
{
    UtilsString s;
    EXPECT_EQ(UtilsStringFromCstringNocopy("abc", &s), 0);
    EXPECT_EQ(s.length, 3U);
    const std::string max(1024, 'x');
    const std::string over(1025, 'x');
    EXPECT_EQ(UtilsStringFromCstringNocopy(max.c_str(), &s), 0);
    // A refused text leaves the result empty, not pointing at the caller's string. Lengths 1 to
    // 1024 are accepted.
    EXPECT_EQ(UtilsStringFromCstringNocopy(over.c_str(), &s), 3);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.length, 0U);
    EXPECT_EQ(UtilsStringFromCstringNocopy("", &s), 3);

    const char text[] = "abcd";
    EXPECT_EQ(UtilsStringCmp(UtilsString{text, 3}, UtilsString{text, 3}), 0);
    EXPECT_EQ(UtilsStringCmp(UtilsString{text, 3}, UtilsString{"abc", 3}), 0);
    // When one text is a prefix of the other, the shorter sorts first. Otherwise the first
    // differing byte decides, so "b" sorts after "abc" despite being shorter.
    EXPECT_EQ(UtilsStringCmp(UtilsString{text, 3}, UtilsString{text, 4}), -1);
    EXPECT_EQ(UtilsStringCmp(UtilsString{text, 4}, UtilsString{text, 3}), 1);
    EXPECT_LT(UtilsStringCmp(UtilsString{"abc", 3}, UtilsString{"abd", 3}), 0);
    EXPECT_GT(UtilsStringCmp(UtilsString{"b", 1}, UtilsString{"abc", 3}), 0);
}

TEST(UtilsStrdict, ReversedFnvHash)
{
    UtilsString s{"abc", 3};
    // Needs more than one byte, as the order in which the bytes are hashed cannot show in a
    // single-byte key.
    EXPECT_EQ(UtilsStrdictHash(&s), 0x016D9863U);
    UtilsString one{"a", 1};
    EXPECT_EQ(UtilsStrdictHash(&one), 0xE40C292CU);  // one byte: same as forward FNV-1a
}

TEST_F(DictTest, StrdictGrowsAtFiveEighthsAndKeepsOrder)
{
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    std::vector<std::string> keys;
    // Without the reservation a growing vector would move its strings, and short texts stored
    // inside the string objects would move with them, leaving the dictionary with dangling keys.
    keys.reserve(41);  // the dictionary borrows the key texts
    for (int i = 0; i < 20; ++i) {
        keys.push_back(Key(i));
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(UtilsStrdictInsert(&d, keys[i].c_str(), reinterpret_cast<void*>(uintptr_t(i + 1)), false), 0);
    }
    EXPECT_TRUE(heap.requests.empty()) << "twenty entries fit the inline slots";
    // Five eighths of 32 is 20. The limit is tested before an insertion, so the twentieth one,
    // made with 19 slots used, still fits.
    EXPECT_EQ(d.mask, 31U);

    // Even a replacement made while 20 slots are used grows first.
    ASSERT_EQ(UtilsStrdictInsert(&d, keys[5].c_str(), reinterpret_cast<void*>(uintptr_t(99)), false), 0);
    EXPECT_EQ(d.mask, 63U);
    ASSERT_EQ(heap.requests.size(), 1U);
    EXPECT_EQ(heap.requests[0], 64 * sizeof(UtilsStrdictEntry));
    // The replacement changed the value and the capacity but not the number of entries.
    EXPECT_EQ(UtilsStrdictSize(&d), 20U);

    for (int i = 20; i < 40; ++i) {
        keys.push_back(Key(i));
        ASSERT_EQ(UtilsStrdictInsert(&d, keys[i].c_str(), reinterpret_cast<void*>(uintptr_t(i + 1)), false), 0);
    }
    EXPECT_EQ(d.mask, 63U);
    keys.push_back(Key(40));
    ASSERT_EQ(UtilsStrdictInsert(&d, keys[40].c_str(), nullptr, false), 0);
    // Five eighths of 64 is 40, so the insertion made with 40 slots used doubles the table again,
    // to 128.
    EXPECT_EQ(d.mask, 127U);
    EXPECT_EQ(heap.frees, 1) << "the 64-slot array is handed back, the inline one never";

    // Oldest first across both resizes; the replaced key kept its place.
    EXPECT_EQ(Forward(d), keys);
    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    EXPECT_EQ(Backward(d), reversed);
    void* value = nullptr;
    ASSERT_EQ(UtilsStrdictLookupKey(&d, keys[5].c_str(), &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(uintptr_t(99)));
    UtilsStrdictTerm(&d);
}

TEST_F(DictTest, StrdictKeyValidation)
{
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    const std::string max(1024, 'k');
    const std::string over(1025, 'k');
    // The longest key is copied, so ending the dictionary has to release it, which the fixture
    // checks.
    EXPECT_EQ(UtilsStrdictInsert(&d, max.c_str(), nullptr, true), 0);
    EXPECT_TRUE(UtilsStrdictHasKey(&d, max.c_str()));
    for (const char* bad : {over.c_str(), ""}) {
        // Starts non-null so that the failed lookup can be seen to clear it.
        void* value = reinterpret_cast<void*>(1);
        EXPECT_EQ(UtilsStrdictInsert(&d, bad, nullptr, false), 3);
        EXPECT_EQ(UtilsStrdictLookupKey(&d, bad, &value), 3);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(UtilsStrdictRemove(&d, bad, &value), 3);
        EXPECT_FALSE(UtilsStrdictHasKey(&d, bad));
    }
    EXPECT_EQ(UtilsStrdictSize(&d), 1U);
    UtilsStrdictTerm(&d);
}

TEST_F(DictTest, StrdictCopiedKeysAreOwnedAndReplaced)
{
    // A key is either borrowed or copied, chosen per insertion by the last argument. Copies belong
    // to the dictionary and must be released on replacement, removal, clearing and termination.
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    char key[] = "alpha";
    ASSERT_EQ(UtilsStrdictInsert(&d, key, reinterpret_cast<void*>(1), true), 0);
    ASSERT_EQ(heap.live.size(), 1U);
    void* firstCopy = heap.live.begin()->first;
    EXPECT_EQ(heap.live.begin()->second, 5U) << "the copy has no terminator";
    key[0] = 'A';  // the dictionary no longer depends on the caller's text
    EXPECT_FALSE(UtilsStrdictHasKey(&d, "Alpha"));
    EXPECT_TRUE(UtilsStrdictHasKey(&d, "alpha"));

    ASSERT_EQ(UtilsStrdictInsert(&d, "beta", reinterpret_cast<void*>(2), false), 0);
    // Replacing with a new copy hands the old one back first and keeps order.
    ASSERT_EQ(UtilsStrdictInsert(&d, "alpha", reinterpret_cast<void*>(3), true), 0);
    EXPECT_EQ(heap.live.count(firstCopy), 0U);
    EXPECT_EQ(heap.live.size(), 1U);
    EXPECT_EQ(UtilsStrdictSize(&d), 2U);
    // A replaced key keeps its old place in the order, here ahead of "beta".
    EXPECT_EQ(Forward(d), (std::vector<std::string>{"alpha", "beta"}));

    void* value = nullptr;
    EXPECT_EQ(UtilsStrdictRemove(&d, "alpha", &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(3));
    EXPECT_TRUE(heap.live.empty()) << "removal releases the owned key";
    // Removing a missing key reports 3 and clears the output value.
    EXPECT_EQ(UtilsStrdictRemove(&d, "alpha", &value), 3);
    EXPECT_EQ(value, nullptr);

    // Clear releases owned keys and keeps the capacity.
    ASSERT_EQ(UtilsStrdictInsert(&d, "gamma", nullptr, true), 0);
    UtilsStrdictClear(&d);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(UtilsStrdictSize(&d), 0U);
    // Unlike removal, clearing resets fill, so the whole capacity is available again.
    EXPECT_EQ(d.fill, 0U);
    EXPECT_TRUE(Forward(d).empty());
    UtilsStrdictTerm(&d);
}

TEST_F(DictTest, StrdictRemovalMarkers)
{
    // Removal leaves a marker in the slot. Fill counts live slots and markers together, while the
    // size counts live entries alone.
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    // A caller's key with the marker's text is an ordinary key.
    ASSERT_EQ(UtilsStrdictInsert(&d, "<dummy>", reinterpret_cast<void*>(7), false), 0);
    EXPECT_TRUE(UtilsStrdictHasKey(&d, "<dummy>"));
    ASSERT_EQ(UtilsStrdictRemove(&d, "<dummy>", nullptr), 0);
    EXPECT_FALSE(UtilsStrdictHasKey(&d, "<dummy>"));
    EXPECT_EQ(UtilsStrdictSize(&d), 0U);
    EXPECT_EQ(d.fill, 1U) << "a removed slot still counts as used";
    // Re-inserting the same key reuses its removed slot.
    ASSERT_EQ(UtilsStrdictInsert(&d, "<dummy>", reinterpret_cast<void*>(8), false), 0);
    EXPECT_EQ(d.fill, 1U);

    // Inserting and removing distinct keys never lowers fill, so it grows.
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) {
        keys.push_back(Key(i));
    }
    for (const auto& k : keys) {
        ASSERT_EQ(UtilsStrdictInsert(&d, k.c_str(), nullptr, false), 0);
        ASSERT_EQ(UtilsStrdictRemove(&d, k.c_str(), nullptr), 0);
    }
    // At most two entries were ever live at once, so the growth comes from the used slots and not
    // from the size.
    EXPECT_GT(d.mask, 31U);
    // Iteration skips the markers and still finds the key that was live throughout.
    EXPECT_EQ(Forward(d), (std::vector<std::string>{"<dummy>"}));
    UtilsStrdictTerm(&d);
}

TEST_F(DictTest, StrdictAllocationFailures)
{
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    std::vector<std::string> keys;
    keys.reserve(20);  // the dictionary borrows the key texts
    for (int i = 0; i < 20; ++i) {
        keys.push_back(Key(i));
        ASSERT_EQ(UtilsStrdictInsert(&d, keys[i].c_str(), nullptr, false), 0);
    }
    // With 20 slots used the next insertion has to grow the table, and that allocation is refused.
    // The old inline slots must stay in use with their contents and order unchanged.
    heap.failAfter = 0;
    EXPECT_EQ(UtilsStrdictInsert(&d, "new", nullptr, false), 1);
    EXPECT_EQ(d.mask, 31U);
    EXPECT_EQ(d.entries, d.inlineEntries);
    EXPECT_EQ(Forward(d), keys);

    // The table grows, then the key copy fails: 1, no entry added.
    heap.failAfter = 1;
    EXPECT_EQ(UtilsStrdictInsert(&d, "new", nullptr, true), 1);
    // The larger table is kept although the insertion failed, so a failed call can still change
    // the capacity.
    EXPECT_EQ(d.mask, 63U);
    EXPECT_FALSE(UtilsStrdictHasKey(&d, "new"));
    EXPECT_EQ(Forward(d), keys);
    UtilsStrdictTerm(&d);
}

// A table at the reach of the 32-bit links cannot double: the insertion
// fails as out of memory instead of asking for a wrapped, tiny slot array.
TEST_F(DictTest, StrdictLargestTableRefusesToGrow)
{
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    // Sets the size fields by hand, as a real table this large would need far too much memory.
    // Five eighths of 2^31 is 0x50000000, so this fill calls for growth; in 32 bits, 8 x
    // 0x60000000 would wrap to 0 and hide that, and doubling the slot count would wrap as well.
    d.mask = 0x7FFFFFFFU;  // 2^31 slots
    d.fill = 0x60000000U;  // past five eighths; 8 x fill does not fit 32 bits
    EXPECT_EQ(UtilsStrdictInsert(&d, "key", nullptr, false), 1);
    EXPECT_TRUE(heap.requests.empty());
    EXPECT_EQ(d.mask, 0x7FFFFFFFU);
    d.mask = 31;  // nothing was stored: back to the real inline table
    d.fill = 0;
    UtilsStrdictTerm(&d);
}

TEST_F(DictTest, StrdictEmptyIterationAndNullFree)
{
    UtilsStrdict d;
    UtilsStrdictInit(&d, TestAlloc, TestFree);
    UtilsStrdictIter it;
    UtilsStrdictIterInit(&it, &d);
    // Preset to non-null, so the null below proves that the end of iteration clears the value.
    void* value = reinterpret_cast<void*>(1);
    const UtilsString k = UtilsStrdictIterNext(&it, &value);
    EXPECT_EQ(k.data, nullptr);
    EXPECT_EQ(k.length, 0U);
    EXPECT_EQ(value, nullptr);
    UtilsStrdictTerm(&d);
}

// --- integer dictionary ---

std::vector<std::pair<uintptr_t, uintptr_t>> Entries(const UtilsUintdict& d, bool reverse)
{
    // Returns key and value pairs, since 0 is a valid integer key and cannot mark the end. The
    // walk ends on the return code instead: 0 means an entry was delivered.
    std::vector<std::pair<uintptr_t, uintptr_t>> out;
    UtilsUintdictIter it;
    if (reverse) {
        UtilsUintdictReverseIterInit(&it, &d);
    } else {
        UtilsUintdictIterInit(&it, &d);
    }
    uintptr_t key = 0;
    uintptr_t value = 0;
    while ((reverse ? UtilsUintdictReverseIterNext(&it, &key, &value) : UtilsUintdictIterNext(&it, &key, &value)) ==
           0) {
        out.emplace_back(key, value);
    }
    EXPECT_EQ(value, 0U) << "the end of iteration reports value 0";
    return out;
}

// The first entry lives in the record itself, in single-entry mode. Replacing it, removing it and
// storing another key in its place stay in that mode and allocate nothing.
TEST_F(DictTest, UintdictSingleEntryNeedsNoMemory)
{
    UtilsUintdict d;
    UtilsUintdictInit(&d, TestAlloc, TestFree);
    EXPECT_EQ(UtilsUintdictInsert(&d, 0, 10), 0);  // key 0 is a key like any other
    EXPECT_TRUE(UtilsUintdictHasKey(&d, 0));
    EXPECT_EQ(UtilsUintdictInsert(&d, 0, 11), 0);
    uintptr_t value = 0;
    EXPECT_EQ(UtilsUintdictLookupKey(&d, 0, &value), 0);
    EXPECT_EQ(value, 11U);
    EXPECT_EQ(Entries(d, false), (std::vector<std::pair<uintptr_t, uintptr_t>>{{0, 11}}));

    EXPECT_EQ(UtilsUintdictRemove(&d, 0, &value), 0);
    EXPECT_EQ(value, 11U);
    EXPECT_EQ(UtilsUintdictRemove(&d, 0, &value), 3);
    EXPECT_EQ(value, 0U);
    EXPECT_EQ(UtilsUintdictInsert(&d, 5, 50), 0);
    EXPECT_TRUE(d.singleEntry);
    EXPECT_TRUE(heap.requests.empty());
    EXPECT_TRUE(Entries(d, true).size() == 1);
    UtilsUintdictTerm(&d);
}

TEST_F(DictTest, UintdictFailedConversionKeepsFirstKey)
{
    UtilsUintdict d;
    UtilsUintdictInit(&d, TestAlloc, TestFree);
    // A second distinct key forces the move from the record to a table of 32 slots. If that
    // allocation is refused, the first entry has to stay where it was.
    ASSERT_EQ(UtilsUintdictInsert(&d, 1, 100), 0);
    heap.failAfter = 0;
    EXPECT_EQ(UtilsUintdictInsert(&d, 2, 200), 1);
    EXPECT_TRUE(d.singleEntry);
    EXPECT_TRUE(UtilsUintdictHasKey(&d, 1));
    EXPECT_FALSE(UtilsUintdictHasKey(&d, 2));
    heap.failAfter = -1;
    EXPECT_EQ(UtilsUintdictInsert(&d, 2, 200), 0);
    EXPECT_FALSE(d.singleEntry);
    // Looks at the last request, because the refused one was recorded too.
    ASSERT_EQ(heap.requests.back(), 32 * sizeof(UtilsUintdictEntry));
    EXPECT_EQ(Entries(d, false), (std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 100}, {2, 200}}));
    UtilsUintdictTerm(&d);
}

TEST_F(DictTest, UintdictGrowsAtHalfAndKeepsOrder)
{
    UtilsUintdict d;
    UtilsUintdictInit(&d, TestAlloc, TestFree);
    std::vector<std::pair<uintptr_t, uintptr_t>> expected;
    for (uintptr_t k = 0; k < 16; ++k) {
        ASSERT_EQ(UtilsUintdictInsert(&d, k * 1000, k), 0);
        expected.emplace_back(k * 1000, k);
    }
    // Here the limit is half, 16 of 32 slots. The sixteenth insertion is made with 15 used and
    // does not grow.
    EXPECT_EQ(d.mask, 31U);
    EXPECT_EQ(d.fill, 16U);
    // A replacement made while 16 slots are used doubles the table first.
    ASSERT_EQ(UtilsUintdictInsert(&d, 3000, 33), 0);
    expected[3].second = 33;
    EXPECT_EQ(d.mask, 63U);
    // The slot count is kept in two forms that must agree: 2^6 is 64 and the mask is 63.
    EXPECT_EQ(d.bits, 6U);
    for (uintptr_t k = 16; k < 200; ++k) {
        ASSERT_EQ(UtilsUintdictInsert(&d, k * 1000, k), 0);
        expected.emplace_back(k * 1000, k);
    }
    // Going from 16 to 200 entries crosses further doublings, and the order must survive each of
    // them.
    EXPECT_EQ(d.count, 200U);
    EXPECT_EQ(Entries(d, false), expected);
    std::vector<std::pair<uintptr_t, uintptr_t>> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(Entries(d, true), reversed);
    UtilsUintdictTerm(&d);
}

TEST_F(DictTest, UintdictRemoveClearValueAndClear)
{
    UtilsUintdict d;
    UtilsUintdictInit(&d, TestAlloc, TestFree);
    for (uintptr_t k = 1; k <= 5; ++k) {
        ASSERT_EQ(UtilsUintdictInsert(&d, k, k * 10), 0);
    }
    uintptr_t value = 0;
    // Hands back the old value and sets the stored one to 0, but keeps the entry. The return code
    // is therefore what tells a stored 0 from a missing key.
    EXPECT_EQ(UtilsUintdictClearValue(&d, 3, &value), 0);
    EXPECT_EQ(value, 30U);
    EXPECT_TRUE(UtilsUintdictHasKey(&d, 3));
    EXPECT_EQ(UtilsUintdictLookupKey(&d, 3, &value), 0);
    EXPECT_EQ(value, 0U);
    EXPECT_EQ(UtilsUintdictClearValue(&d, 9, &value), 3);

    const uint32_t fill = d.fill;
    EXPECT_EQ(UtilsUintdictRemove(&d, 2, &value), 0);
    EXPECT_EQ(value, 20U);
    // As in the string dictionary, removal lowers the count and leaves the slot in use.
    EXPECT_EQ(d.fill, fill);
    EXPECT_EQ(d.count, 4U);
    EXPECT_EQ(UtilsUintdictLookupKey(&d, 2, &value), 3);
    EXPECT_EQ(value, 0U);
    // The removed slot keeps its key and is reused for it.
    ASSERT_EQ(UtilsUintdictInsert(&d, 2, 21), 0);
    EXPECT_EQ(d.fill, fill);
    // Key 2 now comes last: removal gave up its place in the order, where a plain replacement
    // would have kept it. Key 3 still appears with its cleared value.
    EXPECT_EQ(Entries(d, false),
              (std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 10}, {3, 0}, {4, 40}, {5, 50}, {2, 21}}));

    UtilsUintdictClear(&d);
    EXPECT_FALSE(d.singleEntry) << "a table never returns to single-entry mode";
    EXPECT_EQ(d.count, 0U);
    EXPECT_FALSE(UtilsUintdictHasKey(&d, 1));
    EXPECT_TRUE(Entries(d, false).empty());
    // Goes into the table that was kept, and the order starts again from this key.
    ASSERT_EQ(UtilsUintdictInsert(&d, 7, 70), 0);
    EXPECT_EQ(Entries(d, false), (std::vector<std::pair<uintptr_t, uintptr_t>>{{7, 70}}));
    UtilsUintdictTerm(&d);
}

// At 2^26 slots with half of them used every insertion fails, a
// replacement included, before the table is touched.
TEST_F(DictTest, UintdictSizeLimit)
{
    UtilsUintdict d;
    UtilsUintdictInit(&d, TestAlloc, TestFree);
    // Builds the state of a full-size table by hand, with bits, mask and fill agreeing and half of
    // the slots used. As the slot pointer is null, a lookup made before the size check would
    // fault.
    d.singleEntry = false;
    d.bits = 26;
    d.mask = (1U << 26) - 1;
    d.fill = 1U << 25;
    d.count = 1U << 25;
    d.entries = nullptr;  // never reached
    d.first = d.last = -1;
    EXPECT_EQ(UtilsUintdictInsert(&d, 1, 1), 1);
    // The limit is checked before any memory is requested. Nothing is allocated here, so the
    // fixture finds an empty heap although the dictionary is not terminated.
    EXPECT_TRUE(heap.requests.empty());
    EXPECT_EQ(UtilsUintdictKey64ToUintptr(0xFFFFFFFFFFFFFFFFULL), UINTPTR_MAX);
}

}  // namespace
