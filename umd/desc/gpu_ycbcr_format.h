// The Y'CbCr formats, named by their Vulkan numbers: how their texels sit
// in memory planes, how wide a component is and in what container, how
// the chroma is subsampled, which single-plane formats a plane is viewed
// or copied as, and which view format the hardware reads the whole format
// through.  Each fact is kept once, in the rows below; the Vulkan format
// rows, Y'CbCr records and plane queries are built from them, and the rows
// that have a view format are held against that view format's layout
// (gpu_view_format.h), so the two never tell a format's planes differently.
#ifndef UMD_DESC_GPU_YCBCR_FORMAT_H
#define UMD_DESC_GPU_YCBCR_FORMAT_H

#include <cstdint>

#include "umd/desc/gpu_constants.h"
#include "umd/desc/gpu_view_format.h"

namespace Gpu {

// How a row's components are laid out.
enum class YcbcrArrangement : uint8_t {
    ONE_CHANNEL,    // one component, low bits unused (R10X6, R12X4)
    TWO_CHANNELS,   // R10X6G10X6, R12X4G12X4
    FOUR_CHANNELS,  // R10X6G10X6B10X6A10X6, R12X4G12X4B12X4A12X4
    PACKED_422,     // G B G R or B G R G in one element of 2x1 texels
    THREE_PLANES,   // luma, Cb, Cr
    TWO_PLANES,     // luma, then interleaved Cb and Cr
};

// How the hardware reads a row.
enum class YcbcrHardware : uint8_t {
    VIEW_FORMAT,  // through its own view format, planes and all
    // No view format reads it: images of it have no features, so none can
    // be made; its planes' single-plane formats stay named, so a plane can
    // still be asked for.  The 12- and 16-bit rows and the two-plane 4:4:4
    // run.
    NOT_READ,
};

struct YcbcrFormatRow {
    uint32_t format;  // Vulkan format number
    YcbcrArrangement arrangement;
    uint8_t bits;  // significant bits of a component
    ChromaSubsampling chroma;  // CHROMA_NONE for the channel rows
    YcbcrHardware hardware;
    uint16_t viewFormat;  // 0 where the hardware reads none
    // The row has a Y'CbCr compatible-format record: every planar and
    // packed row but the two-plane 4:4:4 run.
    bool record;
};

namespace YcbcrTable {

constexpr uint32_t G8B8G8R8_422 = 1000156000;
constexpr uint32_t G8_B8R8_2PLANE_444 = 1000330000;

using A = YcbcrArrangement;
constexpr YcbcrHardware VIEW = YcbcrHardware::VIEW_FORMAT;
constexpr YcbcrHardware NOT_READ = YcbcrHardware::NOT_READ;

constexpr YcbcrFormatRow Row(uint32_t format, A arrangement, uint8_t bits, ChromaSubsampling chroma,
                             uint16_t view, bool record = true)
{
    return {format, arrangement, bits, chroma, view != 0 ? VIEW : NOT_READ, view, record};
}

}  // namespace YcbcrTable

// Every Y'CbCr format in Vulkan number order: two runs, 1000156000-033 and
// 1000330000-003.
inline constexpr YcbcrFormatRow YCBCR_FORMATS[] = {
    // 8-bit, view formats 200-206.
    YcbcrTable::Row(1000156000, YcbcrTable::A::PACKED_422, 8, CHROMA_422, 200),    // G8B8G8R8_422
    YcbcrTable::Row(1000156001, YcbcrTable::A::PACKED_422, 8, CHROMA_422, 201),    // B8G8R8G8_422
    YcbcrTable::Row(1000156002, YcbcrTable::A::THREE_PLANES, 8, CHROMA_420, 202),  // G8_B8_R8_3PLANE_420
    YcbcrTable::Row(1000156003, YcbcrTable::A::TWO_PLANES, 8, CHROMA_420, 203),    // G8_B8R8_2PLANE_420
    YcbcrTable::Row(1000156004, YcbcrTable::A::THREE_PLANES, 8, CHROMA_422, 204),  // G8_B8_R8_3PLANE_422
    YcbcrTable::Row(1000156005, YcbcrTable::A::TWO_PLANES, 8, CHROMA_422, 205),    // G8_B8R8_2PLANE_422
    YcbcrTable::Row(1000156006, YcbcrTable::A::THREE_PLANES, 8, CHROMA_444, 206),  // G8_B8_R8_3PLANE_444
    // 10 bits in 16, view formats 207-216; the channel rows have no record.
    YcbcrTable::Row(1000156007, YcbcrTable::A::ONE_CHANNEL, 10, CHROMA_NONE, 207, false),
    YcbcrTable::Row(1000156008, YcbcrTable::A::TWO_CHANNELS, 10, CHROMA_NONE, 208, false),
    YcbcrTable::Row(1000156009, YcbcrTable::A::FOUR_CHANNELS, 10, CHROMA_NONE, 209, false),
    YcbcrTable::Row(1000156010, YcbcrTable::A::PACKED_422, 10, CHROMA_422, 210),
    YcbcrTable::Row(1000156011, YcbcrTable::A::PACKED_422, 10, CHROMA_422, 211),
    YcbcrTable::Row(1000156012, YcbcrTable::A::THREE_PLANES, 10, CHROMA_420, 212),
    YcbcrTable::Row(1000156013, YcbcrTable::A::TWO_PLANES, 10, CHROMA_420, 213),
    YcbcrTable::Row(1000156014, YcbcrTable::A::THREE_PLANES, 10, CHROMA_422, 214),
    YcbcrTable::Row(1000156015, YcbcrTable::A::TWO_PLANES, 10, CHROMA_422, 215),
    YcbcrTable::Row(1000156016, YcbcrTable::A::THREE_PLANES, 10, CHROMA_444, 216),
    // 12 bits in 16: no view format.
    YcbcrTable::Row(1000156017, YcbcrTable::A::ONE_CHANNEL, 12, CHROMA_NONE, 0, false),
    YcbcrTable::Row(1000156018, YcbcrTable::A::TWO_CHANNELS, 12, CHROMA_NONE, 0, false),
    YcbcrTable::Row(1000156019, YcbcrTable::A::FOUR_CHANNELS, 12, CHROMA_NONE, 0, false),
    YcbcrTable::Row(1000156020, YcbcrTable::A::PACKED_422, 12, CHROMA_422, 0),
    YcbcrTable::Row(1000156021, YcbcrTable::A::PACKED_422, 12, CHROMA_422, 0),
    YcbcrTable::Row(1000156022, YcbcrTable::A::THREE_PLANES, 12, CHROMA_420, 0),
    YcbcrTable::Row(1000156023, YcbcrTable::A::TWO_PLANES, 12, CHROMA_420, 0),
    YcbcrTable::Row(1000156024, YcbcrTable::A::THREE_PLANES, 12, CHROMA_422, 0),
    YcbcrTable::Row(1000156025, YcbcrTable::A::TWO_PLANES, 12, CHROMA_422, 0),
    YcbcrTable::Row(1000156026, YcbcrTable::A::THREE_PLANES, 12, CHROMA_444, 0),
    // 16-bit: no view format (their planes' R16 and R16G16 have theirs).
    YcbcrTable::Row(1000156027, YcbcrTable::A::PACKED_422, 16, CHROMA_422, 0),
    YcbcrTable::Row(1000156028, YcbcrTable::A::PACKED_422, 16, CHROMA_422, 0),
    YcbcrTable::Row(1000156029, YcbcrTable::A::THREE_PLANES, 16, CHROMA_420, 0),
    YcbcrTable::Row(1000156030, YcbcrTable::A::TWO_PLANES, 16, CHROMA_420, 0),
    YcbcrTable::Row(1000156031, YcbcrTable::A::THREE_PLANES, 16, CHROMA_422, 0),
    YcbcrTable::Row(1000156032, YcbcrTable::A::TWO_PLANES, 16, CHROMA_422, 0),
    YcbcrTable::Row(1000156033, YcbcrTable::A::THREE_PLANES, 16, CHROMA_444, 0),
    // Two-plane 4:4:4 at 8, 10, 12 and 16 bits: no view format and no
    // record.
    YcbcrTable::Row(1000330000, YcbcrTable::A::TWO_PLANES, 8, CHROMA_444, 0, false),
    YcbcrTable::Row(1000330001, YcbcrTable::A::TWO_PLANES, 10, CHROMA_444, 0, false),
    YcbcrTable::Row(1000330002, YcbcrTable::A::TWO_PLANES, 12, CHROMA_444, 0, false),
    YcbcrTable::Row(1000330003, YcbcrTable::A::TWO_PLANES, 16, CHROMA_444, 0, false),
};

constexpr uint32_t YCBCR_FORMAT_COUNT = sizeof(YCBCR_FORMATS) / sizeof(YCBCR_FORMATS[0]);
// The rows of the first run, 1000156000-033.
constexpr uint32_t YCBCR_FIRST_RUN_COUNT = 34;

constexpr uint32_t YCBCR_NO_ROW = ~0u;

// The index of a Vulkan format number's row; YCBCR_NO_ROW for any other
// number.  The two runs are found by subtraction, so the many formats in
// neither cost two comparisons.
constexpr uint32_t YcbcrFormatIndex(uint32_t format)
{
    if (format - YcbcrTable::G8B8G8R8_422 < YCBCR_FIRST_RUN_COUNT) {
        return format - YcbcrTable::G8B8G8R8_422;
    }
    if (format - YcbcrTable::G8_B8R8_2PLANE_444 < YCBCR_FORMAT_COUNT - YCBCR_FIRST_RUN_COUNT) {
        return YCBCR_FIRST_RUN_COUNT + (format - YcbcrTable::G8_B8R8_2PLANE_444);
    }
    return YCBCR_NO_ROW;
}

// The row of a Vulkan format number; null for any other number.
inline const YcbcrFormatRow* FindYcbcrFormat(uint32_t format)
{
    const uint32_t i = YcbcrFormatIndex(format);
    return i != YCBCR_NO_ROW ? &YCBCR_FORMATS[i] : nullptr;
}

// Memory planes of a row.
constexpr uint32_t YcbcrPlaneCount(const YcbcrFormatRow& row)
{
    return row.arrangement == YcbcrArrangement::THREE_PLANES ? 3u
           : row.arrangement == YcbcrArrangement::TWO_PLANES ? 2u
                                                             : 1u;
}

// Bits of memory a component takes: above 8 bits, a 16-bit container.
constexpr uint32_t YcbcrContainerBits(const YcbcrFormatRow& row)
{
    return row.bits > 8 ? 16u : 8u;
}

// The base-2 logarithm of the chroma planes' subsampling in x and y.
constexpr uint32_t YcbcrChromaShiftX(ChromaSubsampling chroma)
{
    return chroma == CHROMA_420 || chroma == CHROMA_422 ? 1u : 0u;
}
constexpr uint32_t YcbcrChromaShiftY(ChromaSubsampling chroma)
{
    return chroma == CHROMA_420 ? 1u : 0u;
}

// The single-plane formats of each depth's planes: one component (luma and
// the planes of three-plane rows) and two (interleaved chroma).
struct YcbcrPlaneFormats {
    uint8_t bits;
    uint32_t oneComponent;
    uint32_t twoComponents;
};
inline constexpr YcbcrPlaneFormats YCBCR_PLANE_FORMATS[] = {
    {8, 9, 16},                      // R8_UNORM, R8G8_UNORM
    {10, 1000156007, 1000156008},    // R10X6, R10X6G10X6
    {12, 1000156017, 1000156018},    // R12X4, R12X4G12X4
    {16, 70, 77},                    // R16_UNORM, R16G16_UNORM
};

// The Vulkan format a view or copy of plane 0-2 of a row uses: a packed row
// is its own single plane; 0 for a plane the row lacks and for the channel
// rows, which are single-plane formats themselves.
constexpr uint32_t YcbcrPlaneFormat(const YcbcrFormatRow& row, uint32_t plane)
{
    if (row.arrangement == YcbcrArrangement::PACKED_422) {
        return plane == 0 ? row.format : 0u;
    }
    if (plane >= YcbcrPlaneCount(row) || row.chroma == CHROMA_NONE) {
        return 0;
    }
    for (const YcbcrPlaneFormats& p : YCBCR_PLANE_FORMATS) {
        if (p.bits == row.bits) {
            return plane == 1 && row.arrangement == YcbcrArrangement::TWO_PLANES ? p.twoComponents : p.oneComponent;
        }
    }
    return 0;
}

// The bits of one element of plane 0-2: components times container for a
// plane, the whole 2x1 element for a packed row.
constexpr uint32_t YcbcrPlaneElementBits(const YcbcrFormatRow& row, uint32_t plane)
{
    if (plane >= YcbcrPlaneCount(row)) {
        return 0;
    }
    uint32_t components = 1;
    switch (row.arrangement) {
    case YcbcrArrangement::TWO_CHANNELS:
        components = 2;
        break;
    case YcbcrArrangement::FOUR_CHANNELS:
    case YcbcrArrangement::PACKED_422:
        components = 4;
        break;
    case YcbcrArrangement::TWO_PLANES:
        components = plane == 1 ? 2 : 1;
        break;
    case YcbcrArrangement::ONE_CHANNEL:
    case YcbcrArrangement::THREE_PLANES:
        break;
    }
    return components * YcbcrContainerBits(row);
}

namespace YcbcrTable {

// A row read through a view format says what that format's layout says:
// planes, element bits and extent, chroma, component widths.
constexpr bool AgreesWithItsLayout(const YcbcrFormatRow& row)
{
    if ((row.viewFormat != 0) != (row.hardware == YcbcrHardware::VIEW_FORMAT)) {
        return false;
    }
    if (row.viewFormat == 0) {
        return true;
    }
    const ViewFormatLayout& layout = GetViewFormatLayout(row.viewFormat);
    if (layout.PlaneCount() != YcbcrPlaneCount(row) || layout.chroma != row.chroma) {
        return false;
    }
    const uint32_t width = row.chroma == CHROMA_NONE ? 1u : 1u << YcbcrChromaShiftX(row.chroma);
    const uint32_t height = row.chroma == CHROMA_NONE ? 1u : 1u << YcbcrChromaShiftY(row.chroma);
    for (uint32_t p = 0; p < YcbcrPlaneCount(row); ++p) {
        const ViewFormatPlane& plane = layout.plane[p];
        const bool chromaPlane = p > 0 || row.arrangement == YcbcrArrangement::PACKED_422;
        const uint32_t w = row.arrangement == YcbcrArrangement::PACKED_422 ? 2u : chromaPlane ? width : 1u;
        const uint32_t h = row.arrangement == YcbcrArrangement::PACKED_422 ? 1u : chromaPlane ? height : 1u;
        if (plane.bits != YcbcrPlaneElementBits(row, p) || plane.width != w || plane.height != h) {
            return false;
        }
    }
    // Y'CbCr layouts count their components at their significant bits,
    // the channel rows at their containers.
    const uint32_t componentBits = row.chroma == CHROMA_NONE ? YcbcrContainerBits(row) : row.bits;
    for (uint32_t c = 0; c < layout.components; ++c) {
        if (layout.componentBits[c] != componentBits) {
            return false;
        }
    }
    return true;
}

// A plane's single-plane format, where it has a view format of its own,
// holds elements as wide as the plane's.
constexpr bool PlaneFormatsHoldThePlanes(const YcbcrFormatRow& row)
{
    if (row.arrangement == YcbcrArrangement::PACKED_422) {
        return true;
    }
    for (uint32_t p = 0; p < YcbcrPlaneCount(row); ++p) {
        const uint32_t planeFormat = YcbcrPlaneFormat(row, p);
        const uint32_t channels = YcbcrFormatIndex(planeFormat);
        // R8, R8G8, R16 and R16G16 are core formats, each its own view format.
        const uint32_t view = channels != YCBCR_NO_ROW ? YCBCR_FORMATS[channels].viewFormat : planeFormat;
        if (view != 0 && GetViewFormatLayout(view).plane[0].bits != YcbcrPlaneElementBits(row, p)) {
            return false;
        }
    }
    return true;
}

constexpr bool RowsHold()
{
    for (uint32_t i = 0; i < YCBCR_FORMAT_COUNT; ++i) {
        const YcbcrFormatRow& row = YCBCR_FORMATS[i];
        const uint32_t expected = i < YCBCR_FIRST_RUN_COUNT ? G8B8G8R8_422 + i
                                                            : G8_B8R8_2PLANE_444 + (i - YCBCR_FIRST_RUN_COUNT);
        if (row.format != expected || !AgreesWithItsLayout(row) || !PlaneFormatsHoldThePlanes(row)) {
            return false;
        }
    }
    return true;
}
static_assert(RowsHold(), "the Y'CbCr rows must be two runs in order and agree with their view formats' layouts");

}  // namespace YcbcrTable

}  // namespace Gpu

#endif
