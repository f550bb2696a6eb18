// Word-array bit sets and single-word masks.
#include "umd/utils/core/bitset.h"

#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kWordBits = 32;

// Two's complement negation flips every bit above the lowest set one, so the AND leaves only that
// bit: 12 gives 4, and 0 gives 0.
inline uint32_t LowestBit(uint32_t x)
{
    return x & (0U - x);
}

// The value is a byte repeated by memset_s, so 0xFF yields words of all ones. An empty or reversed
// range writes nothing.
void FillWords(uint32_t* words, uint32_t from, uint32_t to, int value)
{
    if (to <= from) {
        return;
    }
    const size_t bytes = static_cast<size_t>(to - from) * sizeof(uint32_t);
    (void)memset_s(words + from, bytes, value, bytes);
}

}  // namespace

extern "C" {

void UtilsBitsetSetRange(uint32_t* words, uint32_t first, uint32_t count, uint32_t wordCount)
{
    const uint32_t end = first + count;
    const uint32_t firstWord = first / kWordBits;
    const uint32_t endWord = end / kWordBits;
    FillWords(words, 0, firstWord, 0);
    FillWords(words, firstWord, endWord, 0xFF);
    // This also clears the word that holds the range's end, which the OR below needs. For first 4
    // and count 8 it becomes 0xFFF, then 0xFF0 once the start is trimmed.
    FillWords(words, endWord, wordCount, 0);
    // Ends first, then starts: a range inside one word comes out right.
    if (end % kWordBits != 0) {
        // When the range ends on a word boundary, endWord may be one past the array, so the test
        // above also keeps this access inside it.
        words[endWord] |= (1U << (end % kWordBits)) - 1U;
    }
    if (first % kWordBits != 0) {
        words[firstWord] &= ~((1U << (first % kWordBits)) - 1U);
    }
}

uint32_t UtilsBitsetFindFirst(const uint32_t* words, uint32_t wordCount)
{
    for (uint32_t i = 0; i < wordCount; ++i) {
        const uint32_t bit = LowestBit(words[i]);
        if (bit != 0) {
            return kWordBits * i + Utils::Pow2U32FloorLog2(bit);
        }
    }
    return UTILS_BIT_NONE;
}

uint32_t UtilsBitsetFindNext(const uint32_t* words, uint32_t position, uint32_t wordCount)
{
    const uint32_t p = position + 1U;
    uint32_t b = 1U << (p % kWordBits);
    for (uint32_t i = p / kWordBits; i < wordCount; ++i) {
        const uint32_t w = words[i];
        // Subtracting b borrows from the lowest set bit at or above it, and only that bit changes
        // from 1 to 0. With w = 18 and b = 4, w - b is 14 and the result is 16. With no such bit
        // the result is 0.
        const uint32_t bit = w & ~(w - b);
        if (bit != 0) {
            return kWordBits * i + Utils::Pow2U32FloorLog2(bit);
        }
        // Later words are searched from their bit 0.
        b = 1;
    }
    return UTILS_BIT_NONE;
}

uint32_t UtilsBitsetFindLast(const uint32_t* words, uint32_t wordCount)
{
    for (uint32_t i = wordCount; i > 0; --i) {
        if (words[i - 1] != 0) {
            return kWordBits * (i - 1) + Utils::Pow2U32FloorLog2(words[i - 1]);
        }
    }
    return UTILS_BIT_NONE;
}

uint32_t UtilsBitsetFindPrevious(const uint32_t* words, uint32_t position)
{
    uint32_t i = position / kWordBits;
    // The mask leaves out position itself. At a multiple of 32 it is 0, so the search moves
    // straight to the word before.
    uint32_t w = words[i] & ((1U << (position % kWordBits)) - 1U);
    while (w == 0) {
        if (i == 0) {
            return UTILS_BIT_NONE;
        }
        --i;
        w = words[i];
    }
    return kWordBits * i + Utils::Pow2U32FloorLog2(w);
}

uint32_t UtilsBitsetCount(const uint32_t* words, uint32_t wordCount)
{
    uint32_t count = 0;
    for (uint32_t i = wordCount; i > 0; --i) {
        count += PopCount(words[i - 1]);
    }
    return count;
}

void UtilsBitmaskMake(uint32_t* out, uint32_t shift, uint32_t width)
{
    // A shift by 32 or more is undefined, so wide masks are set directly and ignore shift.
    if (width > 31) {
        *out = 0xFFFFFFFFU;
        return;
    }
    *out = ((1U << width) - 1U) << (shift % kWordBits);
}

uint32_t UtilsBitmaskFindFirst(uint32_t word)
{
    return Utils::Pow2U32FloorLog2(LowestBit(word));
}

uint32_t UtilsBitmaskFindNext(uint32_t word, uint32_t position)
{
    // Nothing lies above bit 31, and the shift below would be undefined. Unlike
    // UtilsBitsetFindNext, position 0xFFFFFFFF finds nothing here.
    if (position >= kWordBits - 1) {
        return UTILS_BIT_NONE;
    }
    const uint32_t b = 1U << (position + 1);
    return Utils::Pow2U32FloorLog2(word & ~(word - b));
}

uint32_t UtilsExtractBitField(uint32_t value, uint32_t shift, uint32_t width)
{
    // The mask is built in 64 bits so that a width of 32 keeps the whole word; width 0 gives 0.
    const uint64_t mask = ~(~0ULL << (width % 64));
    return static_cast<uint32_t>((value >> (shift % kWordBits)) & mask);
}

}  // extern "C"
