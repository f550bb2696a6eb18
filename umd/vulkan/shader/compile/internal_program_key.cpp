#include "umd/vulkan/shader/compile/internal_program_key.h"

#include <cstring>

#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace ShaderGenerator {

namespace {
constexpr uint32_t VIEW_FORMAT_BITS = 8;  // the width of 255
constexpr uint32_t ACTIVE_MASK_BITS = 10;
constexpr uint32_t WORD_DIGITS = 16;
}  // namespace

void AddHashComponent(ProgramKey& key, uint32_t width, uint64_t value, uint32_t& cursor)
{
    if (width < 64) {
        value &= (uint64_t{1} << width) - 1;
    }
    const uint32_t word = cursor / 64;
    const uint32_t shift = cursor % 64;
    if (word < PROGRAM_KEY_WORDS) {
        key[word] |= value << shift;
        // A component that straddles two words.
        if (shift != 0 && shift + width > 64 && word + 1 < PROGRAM_KEY_WORDS) {
            key[word + 1] |= value >> (64 - shift);
        }
    }
    cursor += width;
}

void AddHashComponentForViewFormat(ProgramKey& key, Format format, uint32_t& cursor)
{
    AddHashComponent(key, VIEW_FORMAT_BITS, static_cast<uint64_t>(FormatQuery::GetViewFormat(format)), cursor);
}

void AddHashComponentForActiveMask(ProgramKey& key, uint32_t mask, uint32_t& cursor)
{
    AddHashComponent(key, ACTIVE_MASK_BITS, mask, cursor);
}

void TransU64ArrToCharArr(const ProgramKey& key, char (&text)[PROGRAM_KEY_TEXT_SIZE], uint32_t bits)
{
    // Every internal transfer, clear and blit looks its program up by this
    // text: digits by table, not through the formatted-print machinery,
    // which cost a transfer more than its key's hashing.
    static constexpr char DIGITS[] = "0123456789abcdef";
    (void)memset(text, 0, sizeof(text));
    const uint32_t words = bits <= 64 ? 1 : (bits > PROGRAM_KEY_BITS ? PROGRAM_KEY_WORDS : (bits + 63) / 64);
    for (uint32_t i = 0; i < words; ++i) {
        char* digits = text + i * WORD_DIGITS;
        uint64_t value = key[i];
        for (uint32_t d = WORD_DIGITS; d-- > 0;) {
            digits[d] = DIGITS[value & 0xF];
            value >>= 4;
        }
    }
}

}  // namespace ShaderGenerator
}  // namespace Core
