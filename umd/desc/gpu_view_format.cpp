// The 261 view-format records of the Vulkan driver.  Components, bits,
// clumps, channel positions, equal widths and chroma subsampling come from
// the shared hardware description (gpu_view_format.h), the usage class,
// colour-write format, border-colour class and VRLC flag from the shared
// classes (gpu_view_format_classes.h); the swizzles follow the rules below.
// A code that names no format gets the no-format record (the record of
// format 0).
#include <array>
#include <cstddef>
#include <iterator>

#include "umd/desc/gpu_constants.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/desc/gpu_view_format_classes.h"

namespace Gpu {
namespace {

// {first, last, value, step} over view-format codes, as the shared classes
// table spells its runs.
using ViewFormatClassTable::Run;

constexpr uint32_t SWIZZLE_OF_COUNT[5][4] = {
    {SWIZZLE_NONE, SWIZZLE_NONE, SWIZZLE_NONE, SWIZZLE_NONE},
    {SWIZZLE_R, SWIZZLE_ZERO, SWIZZLE_ZERO, SWIZZLE_ONE},
    {SWIZZLE_R, SWIZZLE_G, SWIZZLE_ZERO, SWIZZLE_ONE},
    {SWIZZLE_R, SWIZZLE_G, SWIZZLE_B, SWIZZLE_ONE},
    {SWIZZLE_R, SWIZZLE_G, SWIZZLE_B, SWIZZLE_A},
};

// How the Vulkan records choose their swizzles: the uncompressed colour
// formats read each channel from the component its bit position makes it,
// block and 10-bit-in-16 formats read their components in order, the
// two-plane 4:2:0 formats (which render as RGBA) the identity, and depth,
// stencil, BC, the other Y'CbCr and the 3-D ASTC formats have none.
enum SwizzleRule : uint8_t { SWIZZLE_RULE_NONE, SWIZZLE_RULE_PLACED, SWIZZLE_RULE_IN_ORDER, SWIZZLE_RULE_IDENTITY };
constexpr Run SWIZZLE_RUNS[] = {
    {1, 123, SWIZZLE_RULE_PLACED}, {147, 198, SWIZZLE_RULE_IN_ORDER}, {203, 203, SWIZZLE_RULE_IDENTITY},
    {207, 209, SWIZZLE_RULE_IN_ORDER}, {213, 213, SWIZZLE_RULE_IDENTITY}, {258, 258, SWIZZLE_RULE_IN_ORDER},
};

// The record of a code that names no format.
constexpr ViewFormatInfo NotAFormatRecord()
{
    ViewFormatInfo r{};
    r.bits[0] = r.bits[1] = r.bits[2] = r.bits[3] = 8;
    r.colorWriteFormat = COLOR_WRITE_FORMAT_NONE;
    for (uint32_t& s : r.swizzle) {
        s = SWIZZLE_NONE;
    }
    r.borderColor = BORDER_COLOR_OTHER;
    for (Dimensions& c : r.clump) {
        c = {1, 1, 1};
    }
    return r;
}

// Output channel c reads the component that lies at its rank among the
// positions of the format's channels.
constexpr void SetPlacedSwizzle(const ViewFormatLayout& layout, ViewFormatInfo& r)
{
    const uint32_t n = layout.components;
    for (uint32_t c = 0; c < 4; ++c) {
        if (c >= n) {
            r.swizzle[c] = c == 3 ? SWIZZLE_ONE : SWIZZLE_ZERO;
            continue;
        }
        uint32_t rank = 0;
        for (uint32_t o = 0; o < n; ++o) {
            rank += layout.channelOffset[o] < layout.channelOffset[c] ? 1 : 0;
        }
        r.swizzle[c] = rank;
    }
}

constexpr ViewFormatInfo Describe(uint32_t format, uint8_t swizzleRule)
{
    const ViewFormatLayout& layout = GetViewFormatLayout(format);
    if (!layout.IsFormat()) {
        return NotAFormatRecord();
    }
    ViewFormatInfo r{};
    r.components = layout.components;
    r.equalBits = layout.equalBits ? 1 : 0;
    for (uint32_t p = 0; p < VIEW_FORMAT_MAX_PLANES; ++p) {
        const ViewFormatPlane& plane = layout.plane[p];
        r.bits[p] = plane.bits;
        r.clump[p] = plane.bits != 0 ? Dimensions{plane.width, plane.height, plane.depth} : Dimensions{1, 1, 1};
    }
    r.clump[3] = {1, 1, 1};
    for (uint32_t c = 0; c < 4; ++c) {
        r.leftShift[c] = layout.channelOffset[c];
        r.swizzle[c] = SWIZZLE_NONE;
    }
    if (swizzleRule == SWIZZLE_RULE_PLACED) {
        SetPlacedSwizzle(layout, r);
    } else if (swizzleRule == SWIZZLE_RULE_IN_ORDER) {
        for (uint32_t c = 0; c < 4; ++c) {
            r.swizzle[c] = SWIZZLE_OF_COUNT[r.components][c];
        }
    } else if (swizzleRule == SWIZZLE_RULE_IDENTITY) {
        for (uint32_t c = 0; c < 4; ++c) {
            r.swizzle[c] = SWIZZLE_OF_COUNT[4][c];
        }
    }
    r.colorWriteFormat = COLOR_WRITE_FORMAT_NONE;
    r.borderColor = BORDER_COLOR_OTHER;
    return r;
}

constexpr std::array<ViewFormatInfo, VIEW_FORMAT_COUNT> BuildViewFormatInfo()
{
    std::array<ViewFormatInfo, VIEW_FORMAT_COUNT> table{};
    std::array<uint8_t, VIEW_FORMAT_COUNT> swizzleRule{};
    ViewFormatClassTable::ForEach(SWIZZLE_RUNS, [&](uint32_t f, uint8_t v) { swizzleRule[f] = v; });
    for (uint32_t f = 0; f < VIEW_FORMAT_COUNT; ++f) {
        table[f] = Describe(f, swizzleRule[f]);
    }
    for (uint32_t f = 0; f < VIEW_FORMAT_COUNT; ++f) {
        const ViewFormatClasses classes = GetViewFormatClasses(f);
        table[f].usage = classes.usage;
        table[f].colorWriteFormat = classes.colorWrite;
        table[f].borderColor = classes.border;
        table[f].vrlc = classes.vrlc ? 1 : 0;
    }
    return table;
}

constexpr std::array<ViewFormatInfo, VIEW_FORMAT_COUNT> VIEW_FORMAT_INFO = BuildViewFormatInfo();

}  // namespace

const ViewFormatInfo* GetGpuViewFormatInfo(ViewFormat format)
{
    return &VIEW_FORMAT_INFO[format];
}

ChromaSubsampling GetChromaSubsampling(ViewFormat format)
{
    return GetViewFormatLayout(format).chroma;
}

}  // namespace Gpu
