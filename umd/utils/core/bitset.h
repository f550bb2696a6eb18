// Bit sets held in arrays of 32-bit words (bit i is bit i % 32 of word
// i / 32) and single 32-bit masks.  Searches return 0xFFFFFFFF for none.
#ifndef UMD_UTILS_CORE_BITSET_H
#define UMD_UTILS_CORE_BITSET_H

#include <cstdint>

extern "C" {

#define UTILS_BIT_NONE 0xFFFFFFFFU

// Exactly bits first .. first + count - 1 set, every other bit of the words
// cleared.  The range must end inside the words.
void UtilsBitsetSetRange(uint32_t* words, uint32_t first, uint32_t count, uint32_t wordCount);
uint32_t UtilsBitsetFindFirst(const uint32_t* words, uint32_t wordCount);
// Lowest set bit above position; position 0xFFFFFFFF searches from bit 0.
uint32_t UtilsBitsetFindNext(const uint32_t* words, uint32_t position, uint32_t wordCount);
uint32_t UtilsBitsetFindLast(const uint32_t* words, uint32_t wordCount);
// Highest set bit below position; position must lie inside the set.
uint32_t UtilsBitsetFindPrevious(const uint32_t* words, uint32_t position);
uint32_t UtilsBitsetCount(const uint32_t* words, uint32_t wordCount);

void UtilsBitmaskMake(uint32_t* out, uint32_t shift, uint32_t width);
uint32_t UtilsBitmaskFindFirst(uint32_t word);
uint32_t UtilsBitmaskFindNext(uint32_t word, uint32_t position);
uint32_t UtilsExtractBitField(uint32_t value, uint32_t shift, uint32_t width);
}

#endif
