// The key of a driver-internal program: its generator's parameters and the
// pipeline state it is built for, packed bit by bit from bit 0 upward and
// printed as hexadecimal text, under which the device's internal pipeline
// cache keeps the program.
#ifndef UMD_VULKAN_SHADER_COMPILE_INTERNAL_PROGRAM_KEY_H
#define UMD_VULKAN_SHADER_COMPILE_INTERNAL_PROGRAM_KEY_H

#include <cstdint>

#include "umd/utils/core/bits.h"
#include "umd/vulkan/resource/format_tables.h"

namespace Core {
namespace ShaderGenerator {

// Three words: the widest generator (a read-back of every slot under a
// colour-blend state as wide) needs 161 bits.  A key of at most 128 bits
// leaves the third word zero and prints as 16 or 32 digits.
constexpr uint32_t PROGRAM_KEY_WORDS = 3;
constexpr uint32_t PROGRAM_KEY_BITS = PROGRAM_KEY_WORDS * 64;
// 16 digits a word and the terminating zero.
constexpr uint32_t PROGRAM_KEY_TEXT_SIZE = PROGRAM_KEY_WORDS * 16 + 1;

using ProgramKey = uint64_t[PROGRAM_KEY_WORDS];

// Significant bits of a value, 1 for 0: how many bits a key component
// takes.
inline uint32_t GetU64VauleBitsWidth(uint64_t value)
{
    return value == 0 ? 1 : 64 - ClzU64(value);
}

// Packs the low `width` bits of `value` at the cursor and advances it by
// `width`.  Only the value's own bits are set, so a value wider than its
// component cannot spill into the next one; bits past the key's end are
// dropped (the caller checks the cursor against PROGRAM_KEY_BITS).
void AddHashComponent(ProgramKey& key, uint32_t width, uint64_t value, uint32_t& cursor);
// 8 bits: the view format of the format.
void AddHashComponentForViewFormat(ProgramKey& key, Format format, uint32_t& cursor);
// 10 bits: a render-target mask.
void AddHashComponentForActiveMask(ProgramKey& key, uint32_t mask, uint32_t& cursor);
// Lower-case hexadecimal, the most significant digit of each word first:
// the first word, then one more word for every 64 bits used beyond the
// first 64 (so 16, 32 or 48 digits).
void TransU64ArrToCharArr(const ProgramKey& key, char (&text)[PROGRAM_KEY_TEXT_SIZE], uint32_t bits);

}  // namespace ShaderGenerator
}  // namespace Core

#endif
