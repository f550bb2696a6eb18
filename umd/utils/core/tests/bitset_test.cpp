/*
 * Checks the multi-word bit sets and the single-word masks against hand-worked words. Bit i lives
 * in word i / 32 at position i % 32, so the cases concentrate on word boundaries. Searches report
 * UTILS_BIT_NONE when nothing is found.
 */
#include "umd/utils/core/bitset.h"

#include <gtest/gtest.h>

namespace {

TEST(Bitset, SetRange)
{
    uint32_t w[3] = {0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU};
    // Bits 30 to 33 straddle two words: two land at the top of w[0] and two at the bottom of w[1].
    // The call also clears the other bits of the words it is given.
    UtilsBitsetSetRange(w, 30, 4, 2);
    EXPECT_EQ(w[0], 0xC0000000U);
    EXPECT_EQ(w[1], 0x00000003U);
    EXPECT_EQ(w[2], 0xFFFFFFFFU);  // outside the given word count

    uint32_t v[3] = {0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU};
    UtilsBitsetSetRange(v, 3, 2, 3);
    EXPECT_EQ(v[0], 0x00000018U);
    EXPECT_EQ(v[1], 0U);
    EXPECT_EQ(v[2], 0U);

    uint32_t z[2] = {0x1234U, 0x5678U};
    // An empty range still clears the words.
    UtilsBitsetSetRange(z, 5, 0, 2);
    EXPECT_EQ(z[0], 0U);
    EXPECT_EQ(z[1], 0U);

    // Whole words, ending on a word boundary.
    uint32_t x[3] = {};
    UtilsBitsetSetRange(x, 32, 64, 3);
    EXPECT_EQ(x[0], 0U);
    EXPECT_EQ(x[1], 0xFFFFFFFFU);
    EXPECT_EQ(x[2], 0xFFFFFFFFU);
    EXPECT_EQ(UtilsBitsetCount(x, 3), 64U);
}

TEST(Bitset, Searches)
{
    const uint32_t none[2] = {0, 0};
    EXPECT_EQ(UtilsBitsetFindFirst(none, 2), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitsetFindLast(none, 0), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitsetFindLast(none, 2), UTILS_BIT_NONE);

    const uint32_t w[2] = {0x80000011U, 0x00000104U};  // bits 0, 4, 31, 34, 40
    EXPECT_EQ(UtilsBitsetFindFirst(w, 2), 0U);
    // The start position is excluded, so the search begins one above it; 0xFFFFFFFF plus one wraps
    // to bit 0 and makes this a search from the start.
    EXPECT_EQ(UtilsBitsetFindNext(w, 0xFFFFFFFFU, 2), 0U);
    EXPECT_EQ(UtilsBitsetFindNext(w, 0, 2), 4U);
    EXPECT_EQ(UtilsBitsetFindNext(w, 4, 2), 31U);
    EXPECT_EQ(UtilsBitsetFindNext(w, 31, 2), 34U);
    EXPECT_EQ(UtilsBitsetFindNext(w, 34, 2), 40U);
    EXPECT_EQ(UtilsBitsetFindNext(w, 40, 2), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitsetFindNext(w, 63, 2), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitsetFindLast(w, 2), 40U);
    EXPECT_EQ(UtilsBitsetFindLast(w, 1), 31U);
    // Takes no word count, since it only walks down from the given position, which is itself
    // excluded.
    EXPECT_EQ(UtilsBitsetFindPrevious(w, 40), 34U);
    EXPECT_EQ(UtilsBitsetFindPrevious(w, 34), 31U);
    EXPECT_EQ(UtilsBitsetFindPrevious(w, 4), 0U);
    EXPECT_EQ(UtilsBitsetFindPrevious(w, 0), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitsetCount(w, 2), 5U);

    const uint32_t top[2] = {0x80000000U, 0};
    // Bit 32 is the lowest of its word, so the search must step to the word below at once.
    EXPECT_EQ(UtilsBitsetFindPrevious(top, 32), 31U);
    EXPECT_EQ(UtilsBitsetFindFirst(top, 2), 31U);
}

TEST(Bitset, SingleWordMasks)
{
    uint32_t mask = 0x1234U;
    // Width 32 gives a full mask whatever the shift; shifting 1 by 32 would be undefined.
    UtilsBitmaskMake(&mask, 5, 32);
    EXPECT_EQ(mask, 0xFFFFFFFFU);
    UtilsBitmaskMake(&mask, 8, 4);
    EXPECT_EQ(mask, 0x00000F00U);
    UtilsBitmaskMake(&mask, 8, 0);
    EXPECT_EQ(mask, 0U);
    UtilsBitmaskMake(&mask, 36, 1);  // shift modulo 32
    EXPECT_EQ(mask, 0x10U);

    EXPECT_EQ(UtilsBitmaskFindFirst(0), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitmaskFindFirst(0x80000000U), 31U);
    EXPECT_EQ(UtilsBitmaskFindFirst(0x30U), 4U);
    EXPECT_EQ(UtilsBitmaskFindNext(0x30U, 4), 5U);
    EXPECT_EQ(UtilsBitmaskFindNext(0x30U, 5), UTILS_BIT_NONE);
    EXPECT_EQ(UtilsBitmaskFindNext(0x80000001U, 0), 31U);
    EXPECT_EQ(UtilsBitmaskFindNext(0xFFFFFFFFU, 31), UTILS_BIT_NONE);

    EXPECT_EQ(UtilsExtractBitField(0x2F0U, 4, 4), 15U);
    EXPECT_EQ(UtilsExtractBitField(0xDEADBEEFU, 0, 32), 0xDEADBEEFU);
    // 36 becomes shift 4: 0xDEADBEEF >> 4 ends in 0xEE.
    EXPECT_EQ(UtilsExtractBitField(0xDEADBEEFU, 36, 8), 0xEEU);  // shift modulo 32
    EXPECT_EQ(UtilsExtractBitField(0xDEADBEEFU, 16, 16), 0xDEADU);
}

}  // namespace
