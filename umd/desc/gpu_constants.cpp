// Storage sizes, sample positions, irregular component widths, the fixed-
// function blend parameter words and the border-colour limits.
#include "umd/desc/gpu_constants.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "umd/desc/gpu_view_format.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Gpu {

// Called only where a constant table does not add up; not being constexpr,
// it stops the build there.
void TableMismatch();

namespace {

struct SampleLocations {
    uint32_t samples;
    uint32_t standard;
    uint32_t centered;
};
constexpr SampleLocations SAMPLE_LOCATIONS[] = {
    {1, 0x88, 0x88},
    {2, 0x44CC, 0x8888},          // (12, 12), (4, 4)
    {4, 0xEAA26E26, 0x88888888},  // (6, 2), (14, 6), (2, 10), (10, 14)
};
constexpr uint32_t FALLBACK_SAMPLE_LOCATION = 0x88;

// Irregular component widths, grouped as {first, last, step, bits of
// components 0-3}; expanded in this order (the odd ASTC codes before the
// even ones).  The widths of the components a format has are those of the
// view formats' description, which the build holds them to; the words past
// a format's components (the fourth of R5G6B5, E5B9G9R9's exponent, the
// second and later of BC4) are this table's own and answer as they are.
struct IrregularGroup {
    uint16_t first;
    uint16_t last;
    uint8_t step;
    uint8_t bits[4];
};
constexpr IrregularGroup IRREGULAR_GROUPS[] = {
    {4, 5, 1, {5, 6, 5, 5}},       {6, 7, 1, {1, 5, 5, 5}},       {8, 8, 1, {5, 5, 5, 1}},
    {58, 69, 1, {10, 10, 10, 2}},  {122, 122, 1, {11, 11, 10, 11}}, {123, 123, 1, {9, 9, 9, 9}},
    {125, 125, 1, {24, 8, 8, 8}},  {128, 128, 1, {16, 8, 8, 8}},  {129, 129, 1, {24, 8, 8, 8}},
    {130, 130, 1, {32, 8, 8, 8}},  {131, 134, 1, {5, 6, 5, 1}},   {135, 136, 1, {5, 6, 5, 4}},
    {137, 138, 1, {5, 6, 5, 8}},   {139, 142, 1, {8, 8, 8, 8}},   {143, 144, 1, {16, 16, 16, 16}},
    {145, 148, 1, {8, 8, 8, 8}},   {149, 150, 1, {8, 8, 8, 1}},   {151, 152, 1, {8, 8, 8, 8}},
    {153, 156, 1, {11, 11, 11, 11}}, {157, 183, 2, {16, 16, 16, 16}}, {158, 184, 2, {8, 8, 8, 8}},
    {200, 206, 1, {8, 8, 8, 8}},   {210, 216, 1, {10, 10, 10, 10}},
};

struct IrregularRow {
    uint32_t format;
    uint32_t bits[4];
};

constexpr std::array<IrregularRow, IRREGULAR_FORMAT_ROW_COUNT> BuildIrregularRows()
{
    std::array<IrregularRow, IRREGULAR_FORMAT_ROW_COUNT> rows{};
    size_t n = 0;
    for (const IrregularGroup& g : IRREGULAR_GROUPS) {
        for (uint32_t f = g.first; f <= g.last; f += g.step) {
            const ViewFormatLayout& layout = GetViewFormatLayout(f);
            for (uint32_t i = 0; i < layout.components; ++i) {
                if (g.bits[i] != layout.componentBits[i]) {
                    TableMismatch();  // a width the view formats' description does not have
                }
            }
            rows[n++] = {f, {g.bits[0], g.bits[1], g.bits[2], g.bits[3]}};
        }
    }
    // A group list that does not expand to exactly the table stops the build.
    if (n != rows.size()) {
        TableMismatch();  // irregular-bits groups do not make 91 rows
    }
    return rows;
}
constexpr std::array<IrregularRow, IRREGULAR_FORMAT_ROW_COUNT> IRREGULAR_ROWS = BuildIrregularRows();

// Fixed-function blend parameter words: per source factor, per destination
// factor, the words of operations add, subtract and reverse subtract;
// NONE where the combination has no fixed-function form.
constexpr uint16_t NONE = 0xFFFF;
struct BlendLine {
    uint8_t src;
    uint8_t dst;
    uint16_t words[3];
};
constexpr BlendLine BLEND_LINES[] = {
    {0, 0, {0x051, 0x071, 0x055}},  {0, 1, {0x259, 0x279, 0x25D}},  {0, 2, {0x099, 0x0B9, 0x09D}},
    {0, 3, {0x299, 0x2B9, 0x29D}},  {0, 4, {0x0D9, 0x0F9, 0x0DD}},  {0, 5, {0x2D9, 0x2F9, 0x2DD}},
    {0, 6, {0x159, 0x179, 0x15D}},  {0, 7, {0x359, 0x379, 0x35D}},  {0, 8, {0x199, 0x1B9, 0x19D}},
    {0, 9, {0x399, 0x3B9, 0x39D}},  {0, 10, {0x019, 0x039, 0x01D}}, {0, 11, {0x219, 0x239, 0x21D}},
    {0, 12, {0x1D9, 0x1F9, 0x1DD}}, {0, 13, {0x3D9, 0x3F9, 0x3DD}},
    {1, 0, {0x052, 0x072, 0x056}},  {1, 1, {0x25A, 0x27A, 0x25E}},  {1, 2, {0x09A, 0x0BA, 0x09E}},
    {1, 3, {0x29A, 0x2BA, 0x29E}},  {1, 4, {0x0DA, 0x0FA, 0x0DE}},  {1, 5, {0x2DA, 0x2FA, 0x2DE}},
    {1, 6, {0x15A, 0x17A, 0x15E}},  {1, 7, {0x35A, 0x37A, 0x35E}},  {1, 8, {0x19A, 0x1BA, 0x19E}},
    {1, 9, {0x39A, 0x3BA, 0x39E}},  {1, 10, {0x01A, 0x03A, 0x01E}}, {1, 11, {0x21A, 0x23A, 0x21E}},
    {1, 12, {0x1DA, 0x1FA, 0x1DE}}, {1, 13, {0x3DA, 0x3FA, 0x3DE}},
    {2, 0, {0x091, 0x095, 0x0B1}},  {2, 1, {0x093, 0x097, 0x0B3}},  {2, 2, {0x089, 0x085, 0x0A1}},
    {2, 3, {0x083, 0x08F, 0x0AB}},
    {3, 0, {0x291, 0x295, 0x2B1}},  {3, 1, {0x293, 0x297, 0x2B3}},  {3, 2, {0x0A2, 0x0AA, 0x08E}},
    {3, 3, {0x289, 0x285, 0x2A1}},
    {4, 0, {0x0D1, 0x0D5, 0x0F1}},  {4, 1, {0x0D3, 0x0D7, 0x0F3}},  {4, 2, {0x119, 0x051, 0x051}},
    {4, 3, {0x259, 0x11F, 0x13B}},  {4, 4, {0x0C9, 0x0C5, 0x0E1}},  {4, 5, {0x0C3, 0x0CF, 0x0EB}},
    {5, 0, {0x2D1, 0x2D5, 0x2F1}},  {5, 1, {0x2D3, 0x2D7, 0x2F3}},  {5, 2, {0x052, 0x13A, 0x11E}},
    {5, 3, {NONE, 0x27A, 0x25E}},   {5, 4, {0x0E2, 0x0EA, 0x0CE}},  {5, 5, {0x2C9, 0x2C5, 0x2E1}},
    {6, 0, {0x151, 0x155, 0x171}},  {6, 1, {0x153, 0x157, 0x173}},  {6, 6, {0x149, 0x145, 0x161}},
    {6, 7, {0x143, 0x14F, 0x16B}},
    {7, 0, {0x351, 0x355, 0x371}},  {7, 1, {0x353, 0x357, 0x373}},  {7, 6, {0x162, 0x16A, 0x14E}},
    {7, 7, {0x349, 0x345, 0x361}},
    {8, 0, {0x191, 0x195, 0x1B1}},  {8, 1, {0x193, 0x197, 0x1B3}},  {8, 8, {0x189, 0x185, 0x1A1}},
    {8, 9, {0x183, 0x18F, 0x1AB}},
    {9, 0, {0x391, 0x395, 0x3B1}},  {9, 1, {0x393, 0x397, 0x3B3}},  {9, 8, {0x1A2, 0x1AA, 0x18E}},
    {9, 9, {0x389, 0x385, 0x3A1}},
    {10, 0, {0x011, 0x015, 0x031}}, {10, 1, {0x013, 0x017, 0x033}}, {10, 10, {0x009, 0x005, 0x021}},
    {10, 11, {0x003, 0x00F, 0x02B}},
    {11, 0, {0x211, 0x215, 0x231}}, {11, 1, {0x213, 0x217, 0x233}}, {11, 10, {0x022, 0x02A, 0x00E}},
    {11, 11, {0x209, 0x205, 0x221}},
    {12, 0, {0x1D1, 0x1D5, 0x1F1}}, {12, 1, {0x1D3, 0x1D7, 0x1F3}}, {12, 12, {0x1C9, 0x1C5, 0x1E1}},
    {12, 13, {0x1C3, 0x1CF, 0x1EB}},
    {13, 0, {0x3D1, 0x3D5, 0x3F1}}, {13, 1, {0x3D3, 0x3D7, 0x3F3}}, {13, 12, {0x1E2, 0x1EA, 0x1CE}},
    {13, 13, {0x3C9, 0x3C5, 0x3E1}},
};

struct BlendPair {
    uint16_t key;
    uint16_t word;
};

constexpr uint16_t MakeKey(uint32_t operation, uint32_t src, uint32_t dst)
{
    return static_cast<uint16_t>(((operation & 0x3F) << 10) | ((src & 0x7FF) << 5) | dst);
}

// The pairs sorted by key, so that a lookup is a binary search.
constexpr std::array<BlendPair, FIXED_FUNCTION_PARA_COUNT> BuildBlendPairs()
{
    std::array<BlendPair, FIXED_FUNCTION_PARA_COUNT> pairs{};
    size_t n = 0;
    for (const BlendLine& line : BLEND_LINES) {
        for (uint32_t op = 0; op < 3; ++op) {
            if (line.words[op] != NONE) {
                if (n == pairs.size()) {
                    TableMismatch();  // more blend pairs than the table holds
                }
                pairs[n++] = {MakeKey(op, line.src, line.dst), line.words[op]};
            }
        }
    }
    if (n != pairs.size()) {
        TableMismatch();  // blend lines do not make 239 pairs
    }
    std::sort(pairs.begin(), pairs.end(), [](const BlendPair& a, const BlendPair& b) { return a.key < b.key; });
    for (size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i - 1].key == pairs[i].key) {
            TableMismatch();  // two blend pairs share a key
        }
    }
    return pairs;
}
constexpr std::array<BlendPair, FIXED_FUNCTION_PARA_COUNT> BLEND_PAIRS = BuildBlendPairs();

constexpr uint32_t BORDER_COLOR_LIMITS[BORDER_COLOR_COUNT][4] = {
    {0xFF, 0xFF, 0xFF, 0xFF},
    {0x7F, 0x7F, 0x7F, 0x7F},
    {0x3FF, 0x3FF, 0x3FF, 0x3},
    {0x1FF, 0x1FF, 0x1FF, 0x1},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF},
    {0x3C00, 0x3C00, 0x3C00, 0x3C00},                  // half-float 1.0
    {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
    {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000},  // float 1.0
    {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
    {0, 0, 0, 0},
};

}  // namespace

uint32_t GetTotalTlsSize(uint32_t sizeCode)
{
    return (1u << (sizeCode % 32)) << TLS_BASE_SHIFT;
}

uint32_t GetTotalWlsSize(uint32_t sizeCode)
{
    return (1u << (sizeCode % 32)) << WLS_BASE_SHIFT;
}

bool GpuViewFormatIsYuv422(ViewFormat format)
{
    return GetChromaSubsampling(format) == CHROMA_422;
}

uint32_t GetDefaultSampleLocation(uint32_t samples, bool centered)
{
    for (const SampleLocations& row : SAMPLE_LOCATIONS) {
        if (row.samples == samples) {
            return centered ? row.centered : row.standard;
        }
    }
    KREL_LOG_WARN(LOG_MODULE_GPU, "Not supported samples: %u, fallback to SAMPLE_COUNT_1_BIT", samples);
    return FALLBACK_SAMPLE_LOCATION;
}

SamplePositions GetStandardSamplePositions(uint32_t samples)
{
    switch (samples) {
        case 1:
            return SamplePositions{{{0.5F, 0.5F}}};
        case 2:
            return SamplePositions{{{0.75F, 0.75F}, {0.25F, 0.25F}}};
        case 4:
            return SamplePositions{{{0.375F, 0.125F}, {0.875F, 0.375F}, {0.125F, 0.625F}, {0.625F, 0.875F}}};
        default:
            KREL_LOG_WARN(LOG_MODULE_GPU, "Not supported samples: %u, fallback to SAMPLE_COUNT_1_BIT", samples);
            return SamplePositions{{{0.5F, 0.5F}}};
    }
}

uint32_t GetIrregularFormatBits(ViewFormat format, uint32_t component)
{
    for (const IrregularRow& row : IRREGULAR_ROWS) {
        if (row.format == format) {
            return row.bits[component];
        }
    }
    return 0;
}

uint16_t GenFixedFunctionParaKey(uint32_t operation, uint32_t srcFactor, uint32_t dstFactor)
{
    return MakeKey(operation, srcFactor, dstFactor);
}

bool LookupFixedFunctionPara(uint16_t key, uint16_t& value)
{
    const BlendPair* it = std::lower_bound(BLEND_PAIRS.begin(), BLEND_PAIRS.end(), key,
                                           [](const BlendPair& p, uint16_t k) { return p.key < k; });
    if (it == BLEND_PAIRS.end() || it->key != key) {
        return false;
    }
    value = it->word;
    return true;
}

uint32_t GetBorderColorLimit(BorderColor color, uint32_t component)
{
    return BORDER_COLOR_LIMITS[color][component];
}

}  // namespace Gpu
