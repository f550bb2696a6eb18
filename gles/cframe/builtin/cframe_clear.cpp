/*
 * Turns a clear colour, held as four 32-bit words per attachment, into the bytes a colour format
 * stores, and merges one clear block into another under a bit mask. For packing, the format id is
 * looked up to get a pattern; the pattern decides whether the words are read as floats, integers
 * or untouched bits, and the packed pixel is repeated to fill 16 bytes. Raw patterns skip that
 * buffer and are copied straight to the output. The merge reports whether it found a difference,
 * and works on the same words without interpreting the colours.
 */
#include "gles/cframe/builtin/cframe_clear.h"

#include <fenv.h>
#include <math.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/stdlibp_float.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kYuvSplit10 = 213;
// Upper limit of what one packing call writes, equal to the size of the word buffer that the other
// patterns fill.
constexpr uint32_t kAllBytes = 16;

// Selects a case in cframe_pack_clear_value. Formats with the same pixel layout share a value, so
// a new format often needs only a new row in kRows.
enum class Pattern : uint8_t {
    Zero,
    U8x4Linear,  // never sRGB
    U8Red,
    U8RedGreen,
    U8Rgb,
    U8x4,
    Split10,
    Int1010102,
    Uf11Uf11Uf10,
    UInt8,
    SInt8,
    UInt16,
    SInt16,
    UInt16x4,
    SInt16x4,
    HalfR,
    HalfRg,
    HalfRgb,
    HalfRgba,
    Word32,
    Raw4,
    Words2,
    Raw8,
    Words4,
    Raw16,
};

struct Row {
    uint16_t id;
    Pattern pattern;
};

constexpr Row kRows[] = {
    {2, Pattern::U8x4Linear},   {3, Pattern::U8x4Linear},  {9, Pattern::U8Red},         {15, Pattern::U8Red},
    {16, Pattern::U8RedGreen},  {22, Pattern::U8RedGreen}, {23, Pattern::U8Rgb},        {29, Pattern::U8Rgb},
    {37, Pattern::U8x4},        {43, Pattern::U8x4},       {44, Pattern::U8x4},         {4, Pattern::Split10},
    {5, Pattern::Split10},      {6, Pattern::Split10},     {7, Pattern::Split10},       {58, Pattern::Split10},
    {64, Pattern::Split10},     {62, Pattern::Int1010102}, {68, Pattern::Int1010102},   {122, Pattern::Uf11Uf11Uf10},
    {13, Pattern::UInt8},       {20, Pattern::UInt8},      {41, Pattern::UInt8},        {14, Pattern::SInt8},
    {21, Pattern::SInt8},       {42, Pattern::SInt8},      {74, Pattern::UInt16},       {81, Pattern::UInt16},
    {75, Pattern::SInt16},      {82, Pattern::SInt16},     {95, Pattern::UInt16x4},     {96, Pattern::SInt16x4},
    {76, Pattern::HalfR},       {83, Pattern::HalfRg},     {90, Pattern::HalfRgb},      {97, Pattern::HalfRgba},
    {98, Pattern::Word32},      {99, Pattern::Word32},     {100, Pattern::Raw4},        {101, Pattern::Words2},
    {102, Pattern::Words2},     {103, Pattern::Raw8},      {107, Pattern::Words4},      {108, Pattern::Words4},
    {109, Pattern::Raw16},
};

// Searches kRows linearly. An id that is neither listed nor YUV gets Zero, so its clear value
// packs as all zero bytes.
Pattern pattern_of(cobj_format word)
{
    const uint32_t id = cobj_format_id(word);
    for (const Row& row : kRows) {
        if (row.id == id) {
            return row.pattern;
        }
    }
    // The 10-bit id 213 is kept out of the YUV fallback, which would otherwise pack it as four
    // 8-bit channels.
    if (id != kYuvSplit10 && cobj_format_is_yuv(&word) != 0) {
        return Pattern::U8x4Linear;
    }
    return id == kYuvSplit10 ? Pattern::Split10 : Pattern::Zero;
}


// Nearest, ties to even, whatever rounding mode the caller left set.
uint32_t round_nearest(float value)
{
    // The caller's mode is saved and put back because it is thread-wide state. Ties go to the even
    // number: 0.5 * 255 = 127.5 gives 128.
    const int mode = fegetround();
    fesetround(FE_TONEAREST);
    const float rounded = nearbyintf(value);
    fesetround(mode);
    return static_cast<uint32_t>(rounded);
}

uint32_t unorm8(float c)
{
    // Written as a negated comparison so that NaN also yields 0 and never reaches the integer
    // cast.
    if (!(c > 0.0f)) {
        return 0;
    }
    return c > 1.0f ? 255u : round_nearest(c * 255.0f);
}

uint32_t srgb8(float c)
{
    if (!(c > 0.0f)) {
        return 0;
    }
    if (c > 1.0f) {
        return 255u;
    }
    // The sRGB curve is linear near black and a power function above. For example, 0.5 becomes
    // about 0.7354, which scales to 187.5 and a little and rounds to 188, where unorm8 gives 128.
    if (c <= 0.0031308f) {
        return round_nearest(c * 12.92f * 255.0f);
    }
    return round_nearest((powf(c, 0.41666f) * 1.055f - 0.055f) * 255.0f);
}

// floor(c * range + 0.5), 0 at or below 0, range above 1.
uint32_t unorm_floor(float c, uint32_t range)
{
    if (!(c > 0.0f)) {
        return 0;
    }
    return c > 1.0f ? range : static_cast<uint32_t>(floorf(c * static_cast<float>(range) + 0.5f));
}

uint32_t umin(uint32_t value, uint32_t limit)
{
    return value < limit ? value : limit;
}

// Reads the word as signed, clamps it, then masks off the sign extension so neighbouring channels
// can be ORed in. With the 8-bit limits, -200 clamps to -128 and returns 0x80.
uint32_t sclamp(uint32_t bits, int32_t low, int32_t high, uint32_t mask)
{
    const int32_t value = static_cast<int32_t>(bits);
    const int32_t clamped = value < low ? low : (value > high ? high : value);
    return static_cast<uint32_t>(clamped) & mask;
}

uint32_t half(uint32_t bits)
{
    return stdlibp_neon_soft_f32_to_f16(U32ToF32(bits)) & 0xFFFFu;
}

// Repeats a pair of words over the 16 bytes. Pixels of up to 4 bytes pass the same word twice;
// 8-byte pixels pass their two halves.
void fill(uint32_t* words, uint32_t w0, uint32_t w1)
{
    words[0] = w0;
    words[1] = w1;
    words[2] = w0;
    words[3] = w1;
}

// Stores the upper eight bits of each channel in the three low bytes and the leftover low bits
// together in the top byte, below the 2-bit alpha. A channel of 513 puts 128 in its byte and 1 in
// its pair of low bits.
uint32_t split10(const float* c, uint32_t alpha)
{
    const uint32_t r = unorm_floor(c[0], 1023);
    const uint32_t g = unorm_floor(c[1], 1023);
    const uint32_t b = unorm_floor(c[2], 1023);
    return (r >> 2) | (g >> 2) << 8 | (b >> 2) << 16 | (r & 3) << 24 | (g & 3) << 26 | (b & 3) << 28 | alpha << 30;
}

// A raw value copied unchanged into every `size` bytes of the output; the
// destination size is never larger than the value, so a larger output
// never reads past it.
void copy_raw(const uint32_t* value, uint32_t size, uint8_t* out, size_t out_size)
{
    // Too small for even one value: nothing is written and the output keeps its old contents.
    if (out_size < size) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        return;
    }
    // Only whole values are copied, so with size 8 and out_size 12 the last 4 bytes stay
    // untouched.
    for (uint32_t at = 0; at + size <= kAllBytes && at + size <= out_size; at += size) {
        if (memcpy_s(out + at, size, value, size) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
            return;
        }
    }
}

}  // namespace

// The attachment indexes the colour array unchecked, so the caller must pass a valid one. At most
// 16 bytes are written, however large out_size is.
void cframe_pack_clear_value(const cframe_clear_block* clear_block, void* out, size_t out_size,
                             cobj_format format_word, uint32_t attachment)
{
    const uint32_t* v = clear_block->colour[attachment];
    // The same bits seen as floats. Normalized and small-float patterns start from float values,
    // while integer patterns must use v, where the words hold integers.
    const float c[4] = {U32ToF32(v[0]), U32ToF32(v[1]), U32ToF32(v[2]), U32ToF32(v[3])};
    // Encoding needs both the block's switch and a format with non-zero flags.
    const bool srgb = clear_block->srgb != 0 && cobj_format_flags(&format_word) != 0;
    auto colour8 = [&](uint32_t i) { return srgb ? srgb8(c[i]) : unorm8(c[i]); };
    const uint32_t components = cobj_format_component_count(&format_word);
    uint32_t w[4] = {};
    switch (pattern_of(format_word)) {
    case Pattern::Zero:
        break;
    case Pattern::U8x4Linear: {
        const uint32_t word = unorm8(c[0]) | unorm8(c[1]) << 8 | unorm8(c[2]) << 16 | unorm8(c[3]) << 24;
        fill(w, word, word);
        break;
    }
    case Pattern::U8Red:
        // Channels the format lacks are packed with alpha at 255 and the other colours at 0.
        fill(w, colour8(0) | 0xFF000000u, colour8(0) | 0xFF000000u);
        break;
    case Pattern::U8RedGreen: {
        const uint32_t word = colour8(0) | colour8(1) << 8 | 0xFF000000u;
        fill(w, word, word);
        break;
    }
    case Pattern::U8Rgb: {
        const uint32_t word = colour8(0) | colour8(1) << 8 | colour8(2) << 16 | 0xFF000000u;
        fill(w, word, word);
        break;
    }
    case Pattern::U8x4: {
        // Alpha goes through unorm8 even when sRGB is on, since the curve applies to colour
        // channels only.
        const uint32_t word = colour8(0) | colour8(1) << 8 | colour8(2) << 16 | unorm8(c[3]) << 24;
        fill(w, word, word);
        break;
    }
    case Pattern::Split10: {
        // Id 213 gets zero in the top two bits; the other formats here store alpha in 0 to 3, so
        // 0.5 becomes floor(1.5 + 0.5) = 2.
        const uint32_t word = split10(c, cobj_format_id(format_word) == kYuvSplit10 ? 0 : unorm_floor(c[3], 3));
        fill(w, word, word);
        break;
    }
    case Pattern::Int1010102: {
        // Each channel saturates before shifting, so 2000 becomes 1023 and cannot spill into the
        // next field.
        const uint32_t word = umin(v[0], 1023) | umin(v[1], 1023) << 10 | umin(v[2], 1023) << 20 | umin(v[3], 3) << 30;
        fill(w, word, word);
        break;
    }
    case Pattern::Uf11Uf11Uf10: {
        const uint32_t word = base_f32_to_uf11(&v[0]) | base_f32_to_uf11(&v[1]) << 11 | base_f32_to_uf10(&v[2]) << 22;
        fill(w, word, word);
        break;
    }
    case Pattern::UInt8:
    case Pattern::SInt8: {
        uint32_t word = 0;
        // Absent channels stay 0, unlike the normalized formats with their full alpha. Two
        // unsigned channels 300 and 7 give 0x07FF.
        for (uint32_t i = 0; i < components && i < 4; ++i) {
            word |= (pattern_of(format_word) == Pattern::UInt8 ? umin(v[i], 255) : sclamp(v[i], -128, 127, 0xFF))
                    << (8 * i);
        }
        fill(w, word, word);
        break;
    }
    case Pattern::UInt16:
    case Pattern::SInt16: {
        uint32_t word = 0;
        // Stops at two channels because a word holds no more; a third would shift by 32, which is
        // undefined. Four-channel formats have their own patterns.
        for (uint32_t i = 0; i < components && i < 2; ++i) {
            word |= (pattern_of(format_word) == Pattern::UInt16 ? umin(v[i], 65535) : sclamp(v[i], -32768, 32767, 0xFFFF))
                    << (16 * i);
        }
        fill(w, word, word);
        break;
    }
    case Pattern::UInt16x4:
        fill(w, umin(v[0], 65535) | umin(v[1], 65535) << 16, umin(v[2], 65535) | umin(v[3], 65535) << 16);
        break;
    case Pattern::SInt16x4:
        fill(w, sclamp(v[0], -32768, 32767, 0xFFFF) | sclamp(v[1], -32768, 32767, 0xFFFF) << 16,
             sclamp(v[2], -32768, 32767, 0xFFFF) | sclamp(v[3], -32768, 32767, 0xFFFF) << 16);
        break;
    case Pattern::HalfR:
        fill(w, half(v[0]) | half(v[0]) << 16, half(v[0]) | half(v[0]) << 16);
        break;
    case Pattern::HalfRg:
        fill(w, half(v[0]) | half(v[1]) << 16, half(v[0]) | half(v[1]) << 16);
        break;
    case Pattern::HalfRgb:
        fill(w, half(v[0]) | half(v[1]) << 16, half(v[2]) | half(v[2]) << 16);
        break;
    case Pattern::HalfRgba:
        fill(w, half(v[0]) | half(v[1]) << 16, half(v[2]) | half(v[3]) << 16);
        break;
    case Pattern::Word32:
        fill(w, v[0], v[0]);
        break;
    case Pattern::Words2:
        fill(w, v[0], v[1]);
        break;
    case Pattern::Words4:
        memcpy(w, v, sizeof(w));
        break;
    case Pattern::Raw4:
        // Unlike Word32, which is cut to the output size at the end, a raw value is written whole
        // or not at all.
        copy_raw(v, 4, static_cast<uint8_t*>(out), out_size);
        return;
    case Pattern::Raw8:
        copy_raw(v, 8, static_cast<uint8_t*>(out), out_size);
        return;
    case Pattern::Raw16:
        copy_raw(v, 16, static_cast<uint8_t*>(out), out_size);
        return;
    }
    // A short output receives just the leading bytes of the pattern.
    memcpy(out, w, out_size < sizeof(w) ? out_size : sizeof(w));
}

// Mask bits 0 to 31 select colour channels, four per attachment, bits 32 to 39 select stencil
// bits, and bit 40 selects depth. Attachment 2, channel 1 is bit 9.
int cframe_clear_block_merge(cframe_clear_state* target, const cframe_clear_block* source, uint64_t mask)
{
    cframe_clear_block& block = target->block;
    int changed = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t channel = 0; channel < 4; ++channel) {
            // Colours compare as bits, so an identical NaN is no change, while 0.0 against -0.0 is
            // one.
            if ((mask >> (4 * i + channel) & 1u) != 0 && block.colour[i][channel] != source->colour[i][channel]) {
                block.colour[i][channel] = source->colour[i][channel];
                changed = 1;
            }
        }
    }
    if (block.stencil != source->stencil) {
        const uint8_t bits = static_cast<uint8_t>(mask >> 32);
        // Mixes bit by bit: old 0xF0, new 0x0F and write bits 0x3C give 0xC0 | 0x0C = 0xCC.
        block.stencil = static_cast<uint8_t>((block.stencil & ~bits) | (source->stencil & bits));
        changed = 1;
    }
    // A NaN depth never equals anything, so it always counts as a change.
    if ((mask >> 40 & 1u) != 0 && !(block.depth == source->depth)) {
        block.depth = source->depth;
        changed = 1;
    }
    // Taken from the source whatever the mask selects.
    block.srgb = source->srgb;
    return changed;
}
