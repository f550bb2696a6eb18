// The hardware's own description of each view format: how many components
// it has, how many bits an element (or a compressed block) of each memory
// plane holds and over how many texels, where the R, G, B and A channels
// sit inside an element, how wide each component is, whether every
// component is equally wide, and the chroma subsampling of the Y'CbCr
// formats.
//
// Both drivers read their format records from this one table: the Vulkan
// view-format records (gpu_view_format.cpp) and the GL format table
// (gles/cobj) are built from it at compile time and add only what their API
// decides on its own (usage classes, render-target classes, swizzles,
// border and range classes).  It is plain constant data in a header, so each
// library compiles its own copy in and neither calls the other.
#ifndef UMD_DESC_GPU_VIEW_FORMAT_H
#define UMD_DESC_GPU_VIEW_FORMAT_H

#include <array>
#include <cstdint>

#include "umd/desc/gpu_constants.h"

namespace Gpu {

// One memory plane: bits per element (per block for block-compressed
// formats) and the element's extent in texels.  A plane with 0 bits does
// not exist.
struct ViewFormatPlane {
    uint16_t bits;
    uint8_t width;
    uint8_t height;
    uint8_t depth;
};

constexpr uint32_t VIEW_FORMAT_MAX_PLANES = 3;

struct ViewFormatLayout {
    uint8_t components;   // 0 for a code that names no format and for 3-D ASTC
    bool equalBits;       // components equally wide, in component order
    ChromaSubsampling chroma;
    ViewFormatPlane plane[VIEW_FORMAT_MAX_PLANES];
    uint8_t channelOffset[4];  // bit of R, G, B, A inside an element; 0 where none
    // Width of component 0-3; 0 past the components and for the formats
    // whose components the hardware gives no width (ASTC HDR, 3-D ASTC,
    // the stencil view of D24_S8 and the opaque 32-bit elements).
    uint8_t componentBits[4];

    // False for the codes that name no format at all.
    constexpr bool IsFormat() const { return plane[0].bits != 0; }
    constexpr uint32_t PlaneCount() const
    {
        uint32_t n = 0;
        while (n < VIEW_FORMAT_MAX_PLANES && plane[n].bits != 0) {
            ++n;
        }
        return n;
    }
};

namespace ViewFormatTable {

// {first, last, step}: the codes a row describes.
struct Codes {
    uint16_t first;
    uint16_t last;
    uint8_t step = 1;
};

struct Row {
    Codes codes;
    ViewFormatLayout layout;
};

constexpr ViewFormatLayout NOT_A_FORMAT{};

// The widths of a row's components, component i taking w[i]; widths past
// the row's components are dropped.
constexpr ViewFormatLayout Widths(ViewFormatLayout layout, uint8_t w0, uint8_t w1 = 0, uint8_t w2 = 0, uint8_t w3 = 0)
{
    const uint8_t w[4] = {w0, w1, w2, w3};
    for (uint32_t i = 0; i < 4; ++i) {
        layout.componentBits[i] = i < layout.components ? w[i] : 0;
    }
    return layout;
}

// Every component of the row `width` bits wide.
constexpr ViewFormatLayout Each(ViewFormatLayout layout, uint8_t width)
{
    return Widths(layout, width, width, width, width);
}

// An interleaved single-plane format of 1x1x1 texels; equally wide
// components share the element, others take their widths from Widths.
constexpr ViewFormatLayout Texel(uint8_t components, uint16_t bits, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0,
                                 uint8_t a = 0, bool equal = false)
{
    const ViewFormatLayout layout{components, equal, CHROMA_NONE, {{bits, 1, 1, 1}}, {r, g, b, a}, {}};
    return equal && components != 0 ? Each(layout, static_cast<uint8_t>(bits / components)) : layout;
}

// A single-plane format whose components are equally wide and lie in
// component order: component i at i times the width.
constexpr ViewFormatLayout Equal(uint8_t components, uint16_t bits)
{
    const uint8_t w = static_cast<uint8_t>(bits / components);
    const auto at = [&](uint8_t i) { return static_cast<uint8_t>(i < components ? i * w : 0); };
    const ViewFormatLayout layout{components, true, CHROMA_NONE, {{bits, 1, 1, 1}}, {at(0), at(1), at(2), at(3)}, {}};
    return Each(layout, w);
}

// A block-compressed format; components spaced `step` bits apart, their
// widths given by Widths or Each.
constexpr ViewFormatLayout Block(uint8_t components, uint16_t bits, uint8_t w, uint8_t h, uint8_t d, uint8_t step)
{
    const auto at = [&](uint8_t i) {
        return static_cast<uint8_t>(i < components && components > 1 ? i * step : 0);
    };
    return {components, false, CHROMA_NONE, {{bits, w, h, d}}, {at(0), at(1), at(2), at(3)}, {}};
}

// A Y'CbCr format of luma and chroma planes: the chroma in one plane of
// interleaved Cb and Cr (third 0) or in two planes of `third` bits each,
// every chroma plane subsampled to cw x ch luma texels.  Its channels have
// no single element to sit in; their widths come from Each.
constexpr ViewFormatLayout Planar(ChromaSubsampling chroma, uint16_t luma, uint16_t chromaBits, uint16_t third,
                                  uint8_t cw, uint8_t ch)
{
    ViewFormatLayout layout{3, false, chroma, {{luma, 1, 1, 1}, {chromaBits, cw, ch, 1}}, {0, 0, 0, 0}, {}};
    if (third != 0) {
        layout.plane[2] = {third, cw, ch, 1};
    }
    return layout;
}

// A packed 4:2:2 Y'CbCr format: four components in one 2x1 element, their
// widths from Each.
constexpr ViewFormatLayout Packed422(uint16_t bits)
{
    const uint8_t w = static_cast<uint8_t>(bits / 4);
    return {4, false, CHROMA_422, {{bits, 2, 1, 1}}, {0, w, uint8_t(2 * w), uint8_t(3 * w)}, {}};
}

// Every code not named here names no format: 0, 51-57 (the packed
// A8B8G8R8 family views as R8G8B8A8), 199, 217-220 and 252-255.
constexpr Row ROWS[] = {
    {{1, 1}, Texel(2, 8, 4, 0, 0, 0, true)},            // R4G4
    {{2, 2}, Texel(4, 16, 12, 8, 4, 0, true)},          // R4G4B4A4
    {{3, 3}, Texel(4, 16, 4, 8, 12, 0, true)},          // B4G4R4A4
    {{4, 4}, Widths(Texel(3, 16, 11, 5, 0), 5, 6, 5)},   // R5G6B5
    {{5, 5}, Widths(Texel(3, 16, 0, 5, 11), 5, 6, 5)},   // B5G6R5
    {{6, 6}, Widths(Texel(4, 16, 11, 6, 1, 0), 1, 5, 5, 5)},  // R5G5B5A1
    {{7, 7}, Widths(Texel(4, 16, 1, 6, 11, 0), 1, 5, 5, 5)},  // B5G5R5A1
    {{8, 8}, Widths(Texel(4, 16, 10, 5, 0, 15), 5, 5, 5, 1)}, // A1R5G5B5
    {{9, 15}, Equal(1, 8)},                             // R8
    {{16, 22}, Equal(2, 16)},                           // R8G8
    {{23, 29}, Equal(3, 24)},                           // R8G8B8
    {{30, 36}, Texel(3, 24, 16, 8, 0, 0, true)},        // B8G8R8
    {{37, 43}, Equal(4, 32)},                           // R8G8B8A8
    {{44, 50}, Texel(4, 32, 16, 8, 0, 24, true)},       // B8G8R8A8
    {{58, 63}, Widths(Texel(4, 32, 20, 10, 0, 30), 10, 10, 10, 2)},  // A2R10G10B10
    {{64, 69}, Widths(Texel(4, 32, 0, 10, 20, 30), 10, 10, 10, 2)},  // A2B10G10R10
    {{70, 76}, Equal(1, 16)},                           // R16
    {{77, 83}, Equal(2, 32)},                           // R16G16
    {{84, 90}, Equal(3, 48)},                           // R16G16B16
    {{91, 97}, Equal(4, 64)},                           // R16G16B16A16
    {{98, 100}, Equal(1, 32)},                          // R32
    {{101, 103}, Equal(2, 64)},                         // R32G32
    {{104, 106}, Equal(3, 96)},                         // R32G32B32
    {{107, 109}, Equal(4, 128)},                        // R32G32B32A32
    {{110, 112}, Equal(1, 64)},                         // R64
    {{113, 115}, Equal(2, 128)},                        // R64G64
    {{116, 118}, Equal(3, 192)},                        // R64G64B64
    {{119, 121}, Equal(4, 256)},                        // R64G64B64A64
    {{122, 122}, Widths(Texel(3, 32, 0, 11, 22), 11, 11, 10)},  // B10G11R11 unsigned float
    {{123, 123}, Each(Texel(3, 32, 0, 9, 18, 27), 9)},  // E5B9G9R9: the shared exponent at 27
    {{124, 124}, Texel(1, 16, 0, 0, 0, 0, true)},       // D16
    {{125, 125}, Widths(Texel(2, 32), 24, 8)},         // X8_D24: the padding counts as a component
    {{126, 126}, Texel(1, 32, 0, 0, 0, 0, true)},       // D32 float
    {{127, 127}, Texel(1, 8, 0, 0, 0, 0, true)},        // S8
    {{128, 128}, Widths(Texel(2, 24), 16, 8)},         // D16_S8
    {{129, 129}, Widths(Texel(2, 32), 24, 8)},         // D24_S8
    {{130, 130}, Widths(Texel(2, 64), 32, 8)},         // D32 float, S8 and 24 padding bits
    {{131, 132}, Widths(Block(3, 64, 4, 4, 1, 8), 5, 6, 5)},      // BC1 RGB
    {{133, 134}, Widths(Block(4, 64, 4, 4, 1, 8), 5, 6, 5, 1)},   // BC1 RGBA
    {{135, 136}, Widths(Block(4, 128, 4, 4, 1, 8), 5, 6, 5, 4)},  // BC2
    {{137, 138}, Widths(Block(4, 128, 4, 4, 1, 8), 5, 6, 5, 8)},  // BC3
    {{139, 140}, Each(Block(1, 64, 4, 4, 1, 8), 8)},     // BC4
    {{141, 142}, Each(Block(2, 128, 4, 4, 1, 8), 8)},    // BC5
    {{143, 144}, Each(Block(3, 128, 4, 4, 1, 16), 16)},  // BC6H: 16-bit channels
    {{145, 146}, Each(Block(4, 128, 4, 4, 1, 8), 8)},    // BC7
    {{147, 148}, Each(Block(3, 64, 4, 4, 1, 8), 8)},     // ETC2 RGB8
    {{149, 150}, Widths(Block(4, 64, 4, 4, 1, 8), 8, 8, 8, 1)},  // ETC2 RGB8A1
    {{151, 152}, Each(Block(4, 128, 4, 4, 1, 8), 8)},    // ETC2 RGBA8
    {{153, 154}, Each(Block(1, 64, 4, 4, 1, 8), 11)},    // EAC R11
    {{155, 156}, Each(Block(2, 128, 4, 4, 1, 8), 11)},   // EAC R11G11
    // ASTC LDR in UNORM (16-bit channels) and sRGB (8-bit channels) pairs,
    // then ASTC HDR in the same fourteen block sizes.
    {{157, 157}, Each(Block(4, 128, 4, 4, 1, 16), 16)},   {{158, 158}, Each(Block(4, 128, 4, 4, 1, 8), 8)},
    {{159, 159}, Each(Block(4, 128, 5, 4, 1, 16), 16)},   {{160, 160}, Each(Block(4, 128, 5, 4, 1, 8), 8)},
    {{161, 161}, Each(Block(4, 128, 5, 5, 1, 16), 16)},   {{162, 162}, Each(Block(4, 128, 5, 5, 1, 8), 8)},
    {{163, 163}, Each(Block(4, 128, 6, 5, 1, 16), 16)},   {{164, 164}, Each(Block(4, 128, 6, 5, 1, 8), 8)},
    {{165, 165}, Each(Block(4, 128, 6, 6, 1, 16), 16)},   {{166, 166}, Each(Block(4, 128, 6, 6, 1, 8), 8)},
    {{167, 167}, Each(Block(4, 128, 8, 5, 1, 16), 16)},   {{168, 168}, Each(Block(4, 128, 8, 5, 1, 8), 8)},
    {{169, 169}, Each(Block(4, 128, 8, 6, 1, 16), 16)},   {{170, 170}, Each(Block(4, 128, 8, 6, 1, 8), 8)},
    {{171, 171}, Each(Block(4, 128, 8, 8, 1, 16), 16)},   {{172, 172}, Each(Block(4, 128, 8, 8, 1, 8), 8)},
    {{173, 173}, Each(Block(4, 128, 10, 5, 1, 16), 16)},  {{174, 174}, Each(Block(4, 128, 10, 5, 1, 8), 8)},
    {{175, 175}, Each(Block(4, 128, 10, 6, 1, 16), 16)},  {{176, 176}, Each(Block(4, 128, 10, 6, 1, 8), 8)},
    {{177, 177}, Each(Block(4, 128, 10, 8, 1, 16), 16)},  {{178, 178}, Each(Block(4, 128, 10, 8, 1, 8), 8)},
    {{179, 179}, Each(Block(4, 128, 10, 10, 1, 16), 16)}, {{180, 180}, Each(Block(4, 128, 10, 10, 1, 8), 8)},
    {{181, 181}, Each(Block(4, 128, 12, 10, 1, 16), 16)}, {{182, 182}, Each(Block(4, 128, 12, 10, 1, 8), 8)},
    {{183, 183}, Each(Block(4, 128, 12, 12, 1, 16), 16)}, {{184, 184}, Each(Block(4, 128, 12, 12, 1, 8), 8)},
    // ASTC HDR: channel positions but no component widths.
    {{185, 185}, Block(4, 128, 4, 4, 1, 16)},   {{186, 186}, Block(4, 128, 5, 4, 1, 16)},
    {{187, 187}, Block(4, 128, 5, 5, 1, 16)},   {{188, 188}, Block(4, 128, 6, 5, 1, 16)},
    {{189, 189}, Block(4, 128, 6, 6, 1, 16)},   {{190, 190}, Block(4, 128, 8, 5, 1, 16)},
    {{191, 191}, Block(4, 128, 8, 6, 1, 16)},   {{192, 192}, Block(4, 128, 8, 8, 1, 16)},
    {{193, 193}, Block(4, 128, 10, 5, 1, 16)},  {{194, 194}, Block(4, 128, 10, 6, 1, 16)},
    {{195, 195}, Block(4, 128, 10, 8, 1, 16)},  {{196, 196}, Block(4, 128, 10, 10, 1, 16)},
    {{197, 197}, Block(4, 128, 12, 10, 1, 16)}, {{198, 198}, Block(4, 128, 12, 12, 1, 16)},
    // Y'CbCr, 8-bit, then the 10-bit-in-16 formats in the same order.
    {{200, 201}, Each(Packed422(32), 8)},               // G8B8G8R8, B8G8R8G8 4:2:2
    {{202, 202}, Each(Planar(CHROMA_420, 8, 8, 8, 2, 2), 8)},    // three-plane 4:2:0
    {{203, 203}, Each(Planar(CHROMA_420, 8, 16, 0, 2, 2), 8)},   // two-plane 4:2:0
    {{204, 204}, Each(Planar(CHROMA_422, 8, 8, 8, 2, 1), 8)},    // three-plane 4:2:2
    {{205, 205}, Each(Planar(CHROMA_422, 8, 16, 0, 2, 1), 8)},   // two-plane 4:2:2
    {{206, 206}, Each(Planar(CHROMA_444, 8, 8, 8, 1, 1), 8)},    // three-plane 4:4:4
    {{207, 207}, Equal(1, 16)},                         // R10X6
    {{208, 208}, Equal(2, 32)},                         // R10X6G10X6
    {{209, 209}, Equal(4, 64)},                         // R10X6G10X6B10X6A10X6
    {{210, 211}, Each(Packed422(64), 10)},
    {{212, 212}, Each(Planar(CHROMA_420, 16, 16, 16, 2, 2), 10)},
    {{213, 213}, Each(Planar(CHROMA_420, 16, 32, 0, 2, 2), 10)},
    {{214, 214}, Each(Planar(CHROMA_422, 16, 16, 16, 2, 1), 10)},
    {{215, 215}, Each(Planar(CHROMA_422, 16, 32, 0, 2, 1), 10)},
    {{216, 216}, Each(Planar(CHROMA_444, 16, 16, 16, 1, 1), 10)},
    // 3-D ASTC, 3x3x3 up to 6x6x6 in each of three groups of ten: blocks
    // whose channels the table does not describe.
    {{221, 241, 10}, Block(0, 128, 3, 3, 3, 0)}, {{222, 242, 10}, Block(0, 128, 4, 3, 3, 0)},
    {{223, 243, 10}, Block(0, 128, 4, 4, 3, 0)}, {{224, 244, 10}, Block(0, 128, 4, 4, 4, 0)},
    {{225, 245, 10}, Block(0, 128, 5, 4, 4, 0)}, {{226, 246, 10}, Block(0, 128, 5, 5, 4, 0)},
    {{227, 247, 10}, Block(0, 128, 5, 5, 5, 0)}, {{228, 248, 10}, Block(0, 128, 6, 5, 5, 0)},
    {{229, 249, 10}, Block(0, 128, 6, 6, 5, 0)}, {{230, 250, 10}, Block(0, 128, 6, 6, 6, 0)},
    {{251, 251}, Texel(2, 32, 24)},                     // D24_S8 seen as its stencil: component 0 at 24
    {{256, 257}, Texel(1, 32)},                         // opaque 32-bit elements
    {{258, 258}, Texel(1, 32, 0, 0, 0, 0, true)},       // one 32-bit component
    {{259, 259}, Widths(Texel(2, 32), 8, 24)},         // S8 in 0-7, D24 in 8-31
    {{260, 260}, Widths(Texel(3, 64), 32, 8, 24)},     // D32 float, S8, 24 padding bits
};

constexpr std::array<ViewFormatLayout, VIEW_FORMAT_COUNT> Build()
{
    std::array<ViewFormatLayout, VIEW_FORMAT_COUNT> table{};
    for (const Row& row : ROWS) {
        for (uint32_t code = row.codes.first; code <= row.codes.last; code += row.codes.step) {
            table[code] = row.layout;
        }
    }
    return table;
}

}  // namespace ViewFormatTable

inline constexpr std::array<ViewFormatLayout, VIEW_FORMAT_COUNT> VIEW_FORMAT_LAYOUTS = ViewFormatTable::Build();

// The layout of a view format code; codes past the table name no format.
constexpr const ViewFormatLayout& GetViewFormatLayout(uint32_t code)
{
    return code < VIEW_FORMAT_COUNT ? VIEW_FORMAT_LAYOUTS[code] : ViewFormatTable::NOT_A_FORMAT;
}

// The ASTC formats: the 2-D blocks 157-198 (LDR in UNORM and sRGB pairs,
// then HDR) and the 3-D blocks 221-250.  A layout alone cannot say it: a
// 4x4 sRGB ASTC block is laid out as BC7's, so the 2-D run is named here.
// The 3-D blocks are the only ones more than one texel deep.
constexpr uint32_t VIEW_FORMAT_ASTC_2D_FIRST = 157;
constexpr uint32_t VIEW_FORMAT_ASTC_2D_LAST = 198;

constexpr bool IsVolumeBlockViewFormat(uint32_t code)
{
    return GetViewFormatLayout(code).plane[0].depth > 1;
}

constexpr bool IsAstcViewFormat(uint32_t code)
{
    return (code >= VIEW_FORMAT_ASTC_2D_FIRST && code <= VIEW_FORMAT_ASTC_2D_LAST) || IsVolumeBlockViewFormat(code);
}

// The two-plane 4:2:0 Y'CbCr formats: luma, then Cb and Cr interleaved at
// half the width and height.
constexpr bool IsTwoPlane420ViewFormat(uint32_t code)
{
    const ViewFormatLayout& layout = GetViewFormatLayout(code);
    return layout.PlaneCount() == 2 && layout.chroma == CHROMA_420;
}

// The encoded alpha of one that a three-component texel takes when it is
// widened into a four-component slot: 255 for the 8-bit UNORM, SNORM and
// scaled and the 16-bit UNORM, SNORM and scaled RGB and BGR formats, 1 for
// their integer and sRGB forms and the 32- and 64-bit integer RGB
// formats, half-float one for RGB16 float and float one for RGB32 float;
// 0 for every other format.
namespace ViewFormatAlphaOne {

struct Run {
    uint16_t first;
    uint16_t last;
    uint32_t value;
};

constexpr uint32_t UNORM_ONE = 255;
constexpr uint32_t INT_ONE = 1;
constexpr uint32_t HALF_ONE = 0x3C00;
constexpr uint32_t FLOAT_ONE = 0x3F800000;

constexpr Run RUNS[] = {
    {23, 26, UNORM_ONE}, {30, 33, UNORM_ONE}, {84, 87, UNORM_ONE}, {27, 29, INT_ONE},
    {34, 36, INT_ONE},   {88, 89, INT_ONE},   {104, 105, INT_ONE}, {116, 117, INT_ONE},
    {90, 90, HALF_ONE},  {106, 106, FLOAT_ONE},
};

}  // namespace ViewFormatAlphaOne

constexpr uint32_t GetViewFormatAlphaOne(uint32_t code)
{
    for (const ViewFormatAlphaOne::Run& run : ViewFormatAlphaOne::RUNS) {
        if (code >= run.first && code <= run.last) {
            return run.value;
        }
    }
    return 0;
}

}  // namespace Gpu

#endif
