// Clear colours as the tile buffer holds them: components in R, G, B, A
// order whatever the memory order, 4-, 5- and 8-bit unorm formats widened
// to 8- or 10-bit lanes, and a pixel of 32 bits or less repeated in all four
// words.
#include <algorithm>
#include <initializer_list>

#include "umd/utils/core/gpu_float.h"
#include "umd/utils/core/utils_math.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

constexpr Format YCBCR_420_2PLANE_8BIT = 1000156003;
constexpr Format YCBCR_420_2PLANE_10BIT = 1000156013;
constexpr Format A4R4G4B4 = 1000340000;
constexpr Format A4B4G4R4 = 1000340001;

void Fill(unsigned (&out)[4], uint32_t word)
{
    out[0] = out[1] = out[2] = out[3] = word;
}

// A shift by 32 is undefined for a 32-bit value, hence the separate case. Mask(10) is 1023.
uint32_t Mask(uint32_t n)
{
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

// The negated comparison sends NaN to 0 along with the negative values. At 8 bits, 0.2 gives 51
// and anything from 1.0 up gives 255.
uint32_t UnormOf(float v, uint32_t n)
{
    const float clamped = !(v > 0.0f) ? 0.0f : std::min(v, 1.0f);
    return static_cast<uint32_t>(RoundFloat(clamped * static_cast<float>(Mask(n))));
}

// Fixed at 8 bits, since PackLanes is its only caller.
uint32_t SrgbOf(float v)
{
    return static_cast<uint32_t>(RoundFloat(F32ToF32Srgb(v) * 255.0f));
}

// n-bit two's complement of the rounded, scaled, clamped value.
uint32_t SnormOf(float v, uint32_t n)
{
    // NaN ends at -1 here. The scale is the largest positive value, so at 8 bits -1.0 becomes
    // -127, stored as 0x81, and 0x80 is never produced.
    const float clamped = !(v > -1.0f) ? -1.0f : std::min(v, 1.0f);
    const auto scaled = static_cast<int32_t>(RoundFloat(clamped * static_cast<float>(Mask(n - 1))));
    return static_cast<uint32_t>(scaled) & Mask(n);
}

// Saturates instead of dropping high bits: 300 at 8 bits gives 255, not 44.
uint32_t UintOf(uint32_t v, uint32_t n)
{
    return std::min(v, Mask(n));
}

int32_t SintClamp(int32_t v, int32_t low, int32_t high)
{
    return std::clamp(v, low, high);
}

// n-bit two's complement of a signed value clamped to its n-bit range.
uint32_t SintOf(int32_t v, uint32_t n)
{
    // At 8 bits the range is -128 to 127, so -200 is stored as 0x80.
    const int32_t high = static_cast<int32_t>(Mask(n - 1));
    return static_cast<uint32_t>(SintClamp(v, -high - 1, high)) & Mask(n);
}

uint32_t HalfOf(float v)
{
    return InnerF32ToF16(v) & 0xFFFFu;
}

// Only the low half needs a mask, because the shift pushes out the upper bits of the other.
// Pair(0x1234, 0xABCD) is 0xABCD1234.
uint32_t Pair(uint32_t low, uint32_t high)
{
    return (low & 0xFFFF) | (high << 16);
}

bool Listed(Format f, std::initializer_list<Format> list)
{
    return std::find(list.begin(), list.end(), f) != list.end();
}

// The conversion also selects the member of the clear value that is read: float32 for UNORM, SNORM
// and HALF, uint32 for UINT, int32 for SINT.
enum Conversion { UNORM, SNORM, UINT, SINT, HALF };

// 8-bit lanes: {format, conversion, components taken from the value};
// missing R, G, B lanes are 0 and a missing A lane is 0xFF.
struct LaneRow {
    Format format;
    Conversion conversion;
    // Counted from R, so 2 means R and G.
    uint8_t components;
};
// A format stands in only one of the three tables, so the order in which they are searched does
// not affect the result. Formats narrower than 8 bits per component are listed here too and get
// full 8-bit lanes.
constexpr LaneRow LANE_ROWS[] = {
    {2, UNORM, 4},    {3, UNORM, 4},    {37, UNORM, 4},   {43, UNORM, 4},   {44, UNORM, 4},
    {50, UNORM, 4},   {51, UNORM, 4},   {57, UNORM, 4},   {YCBCR_420_2PLANE_8BIT, UNORM, 4},
    {A4R4G4B4, UNORM, 4}, {A4B4G4R4, UNORM, 4},
    {23, UNORM, 3},   {29, UNORM, 3},   {30, UNORM, 3},   {36, UNORM, 3},
    {16, UNORM, 2},   {22, UNORM, 2},   {9, UNORM, 1},    {15, UNORM, 1},
    {38, SNORM, 4},   {45, SNORM, 4},   {52, SNORM, 4},   {24, SNORM, 3},   {31, SNORM, 3},
    {17, SNORM, 2},   {10, SNORM, 1},
};

// 8-bit integers: all lanes from the value, the rest of the word 0; a lone
// R component fills the whole word (sign-extended when signed).
struct IntRow {
    Format format;
    Conversion conversion;
    uint8_t components;
};
constexpr IntRow INT_ROWS[] = {
    {39, UINT, 4}, {41, UINT, 4}, {46, UINT, 4}, {48, UINT, 4}, {55, UINT, 4},
    {40, SINT, 4}, {42, SINT, 4}, {47, SINT, 4}, {49, SINT, 4}, {56, SINT, 4},
    {27, UINT, 3}, {34, UINT, 3}, {28, SINT, 3}, {35, SINT, 3},
    {18, UINT, 2}, {20, UINT, 2}, {19, SINT, 2}, {21, SINT, 2},
    {11, UINT, 1}, {13, UINT, 1}, {12, SINT, 1}, {14, SINT, 1},
};

// 16-bit components: which 16-bit values go into the four words.
enum WordPattern {
    RGBA_PAIRS,    // G:R, A:B, G:R, A:B
    RGB_PAIRS,     // G:R, 0:B, G:R, 0:B
    RGB_HALF,      // G:R, B:B, G:R, B:B
    RG_PAIRS,      // G:R in all four
    R_LOW,         // 0:R in all four
    R_BOTH,        // R:R in all four
    R_WORD,        // R as the whole word
};
struct WideRow {
    Format format;
    Conversion conversion;
    WordPattern pattern;
};
constexpr WideRow WIDE_ROWS[] = {
    {91, UNORM, RGBA_PAIRS}, {92, SNORM, RGBA_PAIRS}, {93, UINT, RGBA_PAIRS}, {95, UINT, RGBA_PAIRS},
    {94, SINT, RGBA_PAIRS},  {96, SINT, RGBA_PAIRS},  {97, HALF, RGBA_PAIRS},
    {84, UNORM, RGB_PAIRS},  {85, SNORM, RGB_PAIRS},  {88, UINT, RGB_PAIRS},  {89, SINT, RGB_PAIRS},
    {90, HALF, RGB_HALF},
    {77, UNORM, RG_PAIRS},   {78, SNORM, RG_PAIRS},   {79, UINT, RG_PAIRS},   {81, UINT, RG_PAIRS},
    {80, SINT, RG_PAIRS},    {82, SINT, RG_PAIRS},    {83, HALF, RG_PAIRS},
    {70, UNORM, R_LOW},      {71, SNORM, R_BOTH},     {76, HALF, R_LOW},
    {72, UINT, R_WORD},      {74, UINT, R_WORD},      {73, SINT, R_WORD},     {75, SINT, R_WORD},
};

// Returns the component in the low 16 bits with the upper half clear, signed values included, so
// that Pair can join two of them.
uint32_t Convert16(const ClearValue& value, unsigned i, Conversion conversion)
{
    switch (conversion) {
        case UNORM:
            return UnormOf(value.float32[i], 16);
        case SNORM:
            return SnormOf(value.float32[i], 16);
        case UINT:
            return UintOf(value.uint32[i], 16);
        case SINT:
            return SintOf(value.int32[i], 16);
        case HALF:
            return HalfOf(value.float32[i]);
    }
    return 0;
}

void PackLanes(const LaneRow& row, const ClearValue& value, bool srgb, unsigned (&out)[4])
{
    uint32_t bytes[4] = {0, 0, 0, 0xFF};
    for (unsigned i = 0; i < row.components; ++i) {
        // SNORM is tested first, so the sRGB curve never touches signed values. The test on i
        // keeps alpha linear.
        if (row.conversion == SNORM) {
            bytes[i] = SnormOf(value.float32[i], 8);
        } else if (srgb && i < 3) {
            bytes[i] = SrgbOf(value.float32[i]);
        } else {
            bytes[i] = UnormOf(value.float32[i], 8);
        }
    }
    Fill(out, bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24));
}

void PackInts(const IntRow& row, const ClearValue& value, unsigned (&out)[4])
{
    // A lone signed value is clamped but not masked, so -5 fills the word as 0xFFFFFFFB. With more
    // components it would take just its own lane, as 0xFB.
    if (row.components == 1) {
        Fill(out, row.conversion == UINT ? UintOf(value.uint32[0], 8)
                                         : static_cast<uint32_t>(SintClamp(value.int32[0], -128, 127)));
        return;
    }
    uint32_t word = 0;
    for (unsigned i = 0; i < row.components; ++i) {
        // Each value is held to 8 bits before the shift, so it cannot spill into the next lane: 1,
        // 2, 3, 4 become 0x04030201.
        const uint32_t byte = row.conversion == UINT ? UintOf(value.uint32[i], 8) : SintOf(value.int32[i], 8);
        word |= byte << (8 * i);
    }
    Fill(out, word);
}

void PackWide(const WideRow& row, const ClearValue& value, unsigned (&out)[4])
{
    // Handled before Convert16, whose 16-bit result would lose the sign extension: -2 has to fill
    // the word as 0xFFFFFFFE, not 0x0000FFFE.
    if (row.pattern == R_WORD) {
        Fill(out, row.conversion == UINT ? UintOf(value.uint32[0], 16)
                                         : static_cast<uint32_t>(SintClamp(value.int32[0], -32768, 32767)));
        return;
    }
    const uint32_t r = Convert16(value, 0, row.conversion);
    switch (row.pattern) {
        case RGBA_PAIRS:
        case RGB_PAIRS:
        case RGB_HALF: {
            const uint32_t rg = Pair(r, Convert16(value, 1, row.conversion));
            const uint32_t b = Convert16(value, 2, row.conversion);
            // The upper half of the second word is alpha, a repeat of blue, or zero, as the
            // pattern asks.
            const uint32_t high = row.pattern == RGBA_PAIRS ? Convert16(value, 3, row.conversion)
                                  : row.pattern == RGB_HALF ? b
                                                            : 0;
            const uint32_t ba = Pair(b, high);
            // Such a pixel takes two words, so the pair is written twice to fill all four.
            out[0] = out[2] = rg;
            out[1] = out[3] = ba;
            return;
        }
        case RG_PAIRS:
            Fill(out, Pair(r, Convert16(value, 1, row.conversion)));
            return;
        case R_LOW:
            Fill(out, Pair(r, 0));
            return;
        case R_BOTH:
            Fill(out, Pair(r, r));
            return;
        // Already returned above; the case is here so that the switch names every pattern.
        case R_WORD:
            return;
    }
}

// Copies the 32-bit components bit for bit, with no clamping or conversion, whatever their numeric
// type. Three components repeat the third in the last word, two repeat as a pair, and one fills
// all four words. False means the format is outside these ranges and out has not been written.
bool PackRaw32(Format format, const ClearValue& value, unsigned (&out)[4])
{
    const uint32_t* v = value.uint32;
    if (format >= 107 && format <= 109) {
        out[0] = v[0], out[1] = v[1], out[2] = v[2], out[3] = v[3];
    } else if (format >= 104 && format <= 106) {
        out[0] = v[0], out[1] = v[1], out[2] = v[2], out[3] = v[2];
    } else if (format >= 101 && format <= 103) {
        out[0] = v[0], out[1] = v[1], out[2] = v[0], out[3] = v[1];
    } else if (format >= 98 && format <= 100) {
        Fill(out, v[0]);
    } else {
        return false;
    }
    return true;
}

// Shared exponent of E5B9G9R9: bias 15, 9 mantissa bits, exponent at most
// 31.
uint32_t PackSharedExponent(const ClearValue& value)
{
    // The largest value the encoding holds: exponent 31 gives a step of 128, and 511 steps make
    // 65408.
    constexpr float LARGEST = 65408.0f;  // 511/512 x 2^16
    constexpr int BIAS = 15;
    constexpr int MANTISSA_BITS = 9;
    float c[3];
    for (unsigned i = 0; i < 3; ++i) {
        // Negative values and NaN become 0, as the format has no sign.
        c[i] = !(value.float32[i] > 0.0f) ? 0.0f : std::min(value.float32[i], LARGEST);
    }
    const float maxc = std::max({c[0], c[1], c[2]});
    // Handles black, and values too small to matter, before the logarithm is taken.
    if (maxc < 1e-6f) {
        return 0;
    }
    // The exponent comes from the largest component and cannot go below 0. For 1.0 the logarithm
    // is 0, so e is 16 and the step is 2^-8.
    int e = std::max(-BIAS - 1, ILogb(maxc)) + BIAS + 1;
    // Rounding can push the largest mantissa to 512, which needs a tenth bit. For 0.9999 e starts
    // at 15 and the mantissa would round to 512; raising e to 16 makes it 256.
    if (static_cast<uint32_t>(maxc / Pow(2.0f, static_cast<float>(e - BIAS - MANTISSA_BITS)) + 0.5f) ==
        (1u << MANTISSA_BITS)) {
        ++e;
    }
    const float scale = Pow(2.0f, static_cast<float>(e - BIAS - MANTISSA_BITS));
    uint32_t m[3];
    for (unsigned i = 0; i < 3; ++i) {
        // All three share the scale of the largest component, so none exceeds 511 and the fields
        // below need no masks.
        m[i] = static_cast<uint32_t>(c[i] / scale + 0.5f);
    }
    // White has e at 16 and each mantissa at 256, which packs to 0x84020100.
    return (static_cast<uint32_t>(e) << 27) | (m[2] << 18) | (m[1] << 9) | m[0];
}

// The fields are not masked here; callers must pass at most 10 bits for each colour and 2 for
// alpha.
uint32_t PackA2Word(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    return (a << 30) | (b << 20) | (g << 10) | r;
}

}  // namespace

float RoundFloat(float x)
{
    return UtilsMathRound(x);
}

// Splits each 10-bit component: its upper 8 bits go into a byte lane, and its low 2 bits share the
// top byte with alpha. Red at 0x3FF with alpha 3 and the others 0 gives 0xC30000FF. Inputs must
// already fit, since a wider red would spill into the green lane.
void PackRgb10A2Lanes(unsigned r, unsigned g, unsigned b, unsigned a, unsigned (&out)[4])
{
    const uint32_t word = (r >> 2) | ((g >> 2) << 8) | ((b >> 2) << 16) | ((r & 3) << 24) | ((g & 3) << 26) |
                          ((b & 3) << 28) | ((a & 3) << 30);
    Fill(out, word);
}

void AdjustSwizzleForColorWrite(Gpu::ViewFormat format, unsigned (&swizzle)[4])
{
    // The test is made on the format used for colour writes, not on the view format itself. Only
    // the alpha entry can change.
    if (FormatQuery::ReadsAlphaFromTile(FormatQuery::GetColorWriteFormat(format))) {
        swizzle[3] = Gpu::SWIZZLE_A;
    }
}

void FormatQuery::PopulateClearColor(Format format, const ClearValue& value, bool srgb, unsigned (&out)[4])
{
    // Both must hold: the caller asks for encoding and the format's view is sRGB. Otherwise the
    // values are packed linearly.
    const bool encodeSrgb = srgb && IsSrgb(GetViewFormat(format));
    for (const LaneRow& row : LANE_ROWS) {
        if (row.format == format) {
            PackLanes(row, value, encodeSrgb, out);
            return;
        }
    }
    for (const IntRow& row : INT_ROWS) {
        if (row.format == format) {
            PackInts(row, value, out);
            return;
        }
    }
    for (const WideRow& row : WIDE_ROWS) {
        if (row.format == format) {
            PackWide(row, value, out);
            return;
        }
    }
    // Tried after the tables; whatever it refuses goes to the formats with a layout of their own.
    if (!PackRaw32(format, value, out)) {
        PopulateClearColorIrregularFormat(format, value, out);
    }
}

void FormatQuery::PopulateClearColorIrregularFormat(Format format, const ClearValue& value, unsigned (&out)[4])
{
    const float* f = value.float32;
    const uint32_t* u = value.uint32;
    const int32_t* s = value.int32;
    // Here the packed byte itself is kept instead of 8-bit lanes, with R in the upper four bits:
    // red 1.0 with green 0 gives 0xF0 in each word.
    if (format == 1) {  // R4G4_UNORM_PACK8
        Fill(out, (UnormOf(f[0], 4) << 4) | UnormOf(f[1], 4));
    } else if (Listed(format, {4, 5})) {  // 5-6-5: no alpha
        // Colours are widened to 10 bits, and alpha 3 makes the pixel opaque.
        PackRgb10A2Lanes(UnormOf(f[0], 10), UnormOf(f[1], 10), UnormOf(f[2], 10), 3, out);
    } else if (Listed(format, {6, 7, 8, 58, 64, YCBCR_420_2PLANE_10BIT})) {
        PackRgb10A2Lanes(UnormOf(f[0], 10), UnormOf(f[1], 10), UnormOf(f[2], 10), UnormOf(f[3], 2), out);
    } else if (Listed(format, {59, 65})) {
        // Two signed bits hold just -1, 0 and 1, so the clamped alpha is rounded without scaling;
        // -1 is stored as 3.
        const float alpha = !(f[3] > -1.0f) ? -1.0f : std::min(f[3], 1.0f);
        const uint32_t a = static_cast<uint32_t>(static_cast<int32_t>(RoundFloat(alpha))) & 3;
        PackRgb10A2Lanes(SnormOf(f[0], 10), SnormOf(f[1], 10), SnormOf(f[2], 10), a, out);
    } else if (Listed(format, {60, 61, 62, 66, 67, 68})) {
        // The SSCALED formats are read as unsigned as well.
        Fill(out, PackA2Word(UintOf(u[0], 10), UintOf(u[1], 10), UintOf(u[2], 10), UintOf(u[3], 2)));
    } else if (Listed(format, {63, 69})) {
        // The limits are symmetric, unlike those of SintOf, so -512 is never stored: -600 becomes
        // -511, which is 0x201 in 10 bits.
        const auto field = [](int32_t v, int32_t limit, uint32_t bits) {
            return static_cast<uint32_t>(SintClamp(v, -limit, limit)) & Mask(bits);
        };
        Fill(out, PackA2Word(field(s[0], 511, 10), field(s[1], 511, 10), field(s[2], 511, 10), field(s[3], 1, 2)));
    } else if (format == 122) {  // B10G11R11_UFLOAT_PACK32
        // Red and green take 11 bits each and blue 10, which fills the word exactly; the masks
        // keep each field out of its neighbour.
        const uint32_t r = Utils::GpuFloat_1_8_23ToGpuFloat_5_6(Utils::F32ToGpuFloat_1_8_23(f[0])) & 0x7FF;
        const uint32_t g = Utils::GpuFloat_1_8_23ToGpuFloat_5_6(Utils::F32ToGpuFloat_1_8_23(f[1])) & 0x7FF;
        const uint32_t b = Utils::GpuFloat_1_8_23ToGpuFloat_5_5(Utils::F32ToGpuFloat_1_8_23(f[2])) & 0x3FF;
        Fill(out, r | (g << 11) | (b << 22));
    } else if (format == 123) {  // E5B9G9R9_UFLOAT_PACK32
        Fill(out, PackSharedExponent(value));
    } else {
        // A format that no table or branch lists clears to zero, so out is always written.
        Fill(out, 0);
    }
}

}  // namespace Core
