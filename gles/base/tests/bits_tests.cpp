/*
 * Pins down the edge cases of word masks, bit walks over several words, growable arrays and
 * bucketed memory counters, using fixed inputs and exact results. The bitset tests treat an array
 * of 32-bit words as one long bit string, with bit b in word b / 32, and expect -1 when no bit is
 * found. The array tests run init, grow and term in that order, because the array owns its storage
 * in between. The counter test first checks which bucket a size maps to, then that adds and subs
 * land there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gles/base/cutils_bits.h"

namespace {

TEST(CutilsWords, MasksAndNextBit)
{
    uint32_t mask = 0;
    cutils_bit_range_mask(&mask, 4, 3);
    EXPECT_EQ(0x70u, mask);
    // A count of 32 has to give a full word even from start 9. A plain 1u << 32 could not build
    // this mask, as shifting a 32-bit value by its full width is undefined in C++.
    cutils_bit_range_mask(&mask, 9, 32);
    EXPECT_EQ(0xFFFFFFFFu, mask);
    EXPECT_EQ(-1, cutils_lowest_set_bit(0));
    EXPECT_EQ(31, cutils_lowest_set_bit(0x80000000u));

    // The search is strictly above the given bit: from bit 1 of 0b1011 the answer is 3, not 1.
    // Nothing lies above bit 31, so even a full word gives -1 there.
    struct {
        uint32_t word, bit;
        int32_t next;
    } cases[] = {{0b1011, 1, 3}, {0b1011, 0, 1}, {0b0011, 1, -1}, {0xFFFFFFFF, 31, -1}, {0x80000000, 30, 31},
                 {0x80000000, 0, 31}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.next, cutils_next_set_bit_in_word(c.word, c.bit)) << c.word << " after " << c.bit;
    }
}

std::vector<int> set_bits(const uint32_t* v, uint32_t words)
{
    std::vector<int> out;
    // Bit 0 is a valid hit, so the loop tests for >= 0 and ends on -1.
    for (int32_t b = cutils_bitset_lowest(v, words); b >= 0; b = cutils_bitset_next(v, b, words)) {
        out.push_back(b);
    }
    return out;
}

TEST(CutilsBitset, SetRangeAndWalks)
{
    // Junk in all three words shows that setting a range overwrites the whole array: bits outside
    // 5..44 must read back as 0.
    uint32_t v[3] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
    cutils_bitset_set_range(v, 5, 40, 3);
    std::vector<int> expected;
    for (int i = 5; i < 45; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, set_bits(v, 3));
    EXPECT_EQ(40u, cutils_bitset_count(v, 3));
    EXPECT_EQ(44, cutils_bitset_highest(v, 3));
    EXPECT_EQ(0u, v[2]);

    cutils_bitset_set_range(v, 33, 2, 3);
    EXPECT_EQ((std::vector<int>{33, 34}), set_bits(v, 3));
    // Start 32 with count 32 is exactly word 1, so neither neighbour may receive a bit.
    cutils_bitset_set_range(v, 32, 32, 3);
    EXPECT_EQ(0u, v[0]);
    EXPECT_EQ(0xFFFFFFFFu, v[1]);
    EXPECT_EQ(0u, v[2]);

    // Bits 0, 31 and 32 are set. The upper bound of highest_below is exclusive: below 32 finds 31,
    // below 31 finds 0.
    uint32_t w[2] = {0x80000001u, 0x1u};
    EXPECT_EQ(32, cutils_bitset_next(w, 31, 2)) << "starts in word 1";
    EXPECT_EQ(-1, cutils_bitset_next(w, 63, 2));
    EXPECT_EQ(31, cutils_bitset_highest_below(w, 32));
    EXPECT_EQ(0, cutils_bitset_highest_below(w, 31));
    EXPECT_EQ(-1, cutils_bitset_highest_below(w, 0));
    uint32_t zero[2] = {0, 0};
    EXPECT_EQ(-1, cutils_bitset_lowest(zero, 2));
    EXPECT_EQ(-1, cutils_bitset_highest(zero, 2));
}

TEST(CutilsArray, GrowthSteps)
{
    // The four rows fit max(required, capacity + min(step, capacity)): 8 + 4 = 12, 8 + 8 = 16
    // although the step is 16, and 5 or 30 where the requirement is larger.
    struct {
        uint64_t capacity, required, step, grown;
    } cases[] = {{8, 9, 4, 12}, {8, 9, 16, 16}, {0, 5, 100, 5}, {8, 30, 8, 30}};
    for (const auto& c : cases) {
        cutils_array a;
        ASSERT_EQ(0, cutils_array_init(&a, nullptr, sizeof(uint32_t), c.capacity));
        EXPECT_EQ(c.capacity == 0, a.storage == nullptr);
        for (uint64_t i = 0; i < c.capacity; ++i) {
            static_cast<uint32_t*>(a.storage)[i] = static_cast<uint32_t>(i * 3);
        }
        a.count = c.capacity;
        ASSERT_EQ(0, cutils_array_grow(&a, sizeof(uint32_t), c.required, c.step));
        EXPECT_EQ(c.grown, a.capacity) << c.capacity << "->" << c.required << " step " << c.step;
        for (uint64_t i = 0; i < c.capacity; ++i) {
            EXPECT_EQ(i * 3, static_cast<uint32_t*>(a.storage)[i]) << "elements kept";
        }
        cutils_array_term(&a);
    }
}

TEST(CutilsArray, ByteCountThatWouldWrapIsRefusedAndTheArrayKept)
{
    const size_t element = 16;
    cutils_array a;
    // With a 64-bit size_t this asks for 2^60 elements of 16 bytes, which is 2^64 bytes and would
    // wrap to 0.
    EXPECT_EQ(2, cutils_array_init(&a, nullptr, element, (SIZE_MAX / element) + 1));
    EXPECT_EQ(nullptr, a.storage);
    EXPECT_EQ(0u, a.capacity);

    ASSERT_EQ(0, cutils_array_init(&a, nullptr, element, 4));
    void* storage = a.storage;
    // Growing by at least the required amount would need more than 2^64 bytes.
    EXPECT_EQ(2, cutils_array_grow(&a, element, (SIZE_MAX / element) + 1, 4));
    EXPECT_EQ(storage, a.storage);
    EXPECT_EQ(4u, a.capacity);
    cutils_array_term(&a);
}

TEST(CutilsMemCounter, SizeBucketsAndAtomicTotals)
{
    cutils_mem_counter c;
    cutils_mem_counter_init(&c, "Channel: Test", 64, cutils_mem_size_bucket);
    // The bucket is the bit length of the size: 4096 needs 13 bits, 4095 needs 12. Sizes of 2^63
    // and up need 64 bits and are capped at 63.
    EXPECT_EQ(13u, cutils_mem_size_bucket(&c, 4096));
    EXPECT_EQ(12u, cutils_mem_size_bucket(&c, 4095));
    EXPECT_EQ(0u, cutils_mem_size_bucket(&c, 0));
    EXPECT_EQ(1u, cutils_mem_size_bucket(&c, 1));
    EXPECT_EQ(63u, cutils_mem_size_bucket(&c, 1ull << 63));
    EXPECT_EQ(63u, cutils_mem_size_bucket(&c, ~0ull));
    EXPECT_EQ(63u, cutils_mem_size_bucket(&c, 1ull << 62)) << "bit length 63 is the last bucket";

    // 4096 and 5000 share bucket 13, while 100 goes to bucket 7. Taking 5000 away leaves one
    // allocation of 4096 bytes.
    cutils_mem_counter_add(&c, 4096);
    cutils_mem_counter_add(&c, 5000);
    cutils_mem_counter_add(&c, 100);
    cutils_mem_counter_sub(&c, 5000);
    EXPECT_EQ(1, c.buckets[13].allocations);
    EXPECT_EQ(4096, c.buckets[13].bytes);
    EXPECT_EQ(1, c.buckets[7].allocations);
    cutils_mem_counter_reset(&c);
    EXPECT_EQ(0, c.buckets[13].allocations);
    EXPECT_EQ(0, c.buckets[13].bytes);
    EXPECT_STREQ("Channel: Test", c.name);
}

}  // namespace
