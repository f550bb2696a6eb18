// What the GPU does with each view format besides laying it out: its usage
// class (how samplers and blending read its numbers), the colour-write code
// a render target of it is written with, its border-colour (range) class
// and whether its surfaces can be VRLC-compressed.
//
// Both drivers read these from this one table: the Vulkan view-format
// records (gpu_view_format.cpp) and the GL format table (gles/cobj), so an
// image shared between the two is sampled, written and compressed alike.
// What each API decides on its own stays with it: which formats an
// application may render to or sample, and the default swizzles.  It is
// plain constant data in a header, so each library compiles its own copy in
// and neither calls the other.
#ifndef UMD_DESC_GPU_VIEW_FORMAT_CLASSES_H
#define UMD_DESC_GPU_VIEW_FORMAT_CLASSES_H

#include <array>
#include <cstdint>

#include "umd/desc/gpu_constants.h"

namespace Gpu {

struct ViewFormatClasses {
    uint8_t usage;       // FormatUsage
    uint8_t colorWrite;  // ColorWriteFormat; 45 when no render target has it
    uint8_t border;      // BorderColor: the component limits
    bool vrlc;           // surfaces of it can be VRLC-compressed
};

// The border class of every format the runs below leave out: all limits 0.
constexpr uint8_t BORDER_COLOR_OTHER = 11;

namespace ViewFormatClassTable {

// {first, last, value, step} over view-format codes.
struct Run {
    uint16_t first;
    uint16_t last;
    uint8_t value;
    uint8_t step = 1;
};

// Codes no run names have usage 0 (unsupported).
constexpr Run USAGE_RUNS[] = {
    {1, 9, USAGE_UNORM}, {16, 16, USAGE_UNORM}, {23, 23, USAGE_UNORM}, {30, 30, USAGE_UNORM},
    {37, 37, USAGE_UNORM}, {44, 44, USAGE_UNORM}, {58, 58, USAGE_UNORM}, {64, 64, USAGE_UNORM},
    {70, 70, USAGE_UNORM}, {77, 77, USAGE_UNORM}, {84, 84, USAGE_UNORM}, {91, 91, USAGE_UNORM},
    {124, 125, USAGE_UNORM}, {129, 129, USAGE_UNORM}, {131, 141, USAGE_UNORM, 2}, {145, 155, USAGE_UNORM, 2},
    {157, 183, USAGE_UNORM, 2}, {200, 216, USAGE_UNORM}, {221, 230, USAGE_UNORM}, {258, 258, USAGE_UNORM},
    {10, 10, USAGE_SNORM}, {17, 17, USAGE_SNORM}, {24, 24, USAGE_SNORM}, {31, 31, USAGE_SNORM},
    {38, 38, USAGE_SNORM}, {45, 45, USAGE_SNORM}, {59, 59, USAGE_SNORM}, {65, 65, USAGE_SNORM},
    {71, 71, USAGE_SNORM}, {78, 78, USAGE_SNORM}, {85, 85, USAGE_SNORM}, {92, 92, USAGE_SNORM},
    {140, 142, USAGE_SNORM, 2}, {154, 156, USAGE_SNORM, 2},
    {13, 13, USAGE_UINT}, {20, 20, USAGE_UINT}, {27, 27, USAGE_UINT}, {34, 34, USAGE_UINT},
    {41, 41, USAGE_UINT}, {48, 48, USAGE_UINT}, {62, 62, USAGE_UINT}, {68, 68, USAGE_UINT},
    {74, 74, USAGE_UINT}, {81, 81, USAGE_UINT}, {88, 88, USAGE_UINT}, {95, 95, USAGE_UINT},
    {98, 119, USAGE_UINT, 3}, {127, 127, USAGE_UINT},
    {251, 251, USAGE_UINT},  // the stencil of D24_S8, as S8 (127) reads
    {14, 14, USAGE_SINT}, {21, 21, USAGE_SINT}, {28, 28, USAGE_SINT}, {35, 35, USAGE_SINT},
    {42, 42, USAGE_SINT}, {49, 49, USAGE_SINT}, {63, 63, USAGE_SINT}, {69, 69, USAGE_SINT},
    {75, 75, USAGE_SINT}, {82, 82, USAGE_SINT}, {89, 89, USAGE_SINT}, {96, 96, USAGE_SINT},
    {99, 120, USAGE_SINT, 3},
    {11, 11, USAGE_USCALED}, {18, 18, USAGE_USCALED}, {25, 25, USAGE_USCALED}, {32, 32, USAGE_USCALED},
    {39, 39, USAGE_USCALED}, {46, 46, USAGE_USCALED}, {60, 60, USAGE_USCALED}, {66, 66, USAGE_USCALED},
    {72, 72, USAGE_USCALED}, {79, 79, USAGE_USCALED}, {86, 86, USAGE_USCALED}, {93, 93, USAGE_USCALED},
    {12, 12, USAGE_SSCALED}, {19, 19, USAGE_SSCALED}, {26, 26, USAGE_SSCALED}, {33, 33, USAGE_SSCALED},
    {40, 40, USAGE_SSCALED}, {47, 47, USAGE_SSCALED}, {61, 61, USAGE_SSCALED}, {67, 67, USAGE_SSCALED},
    {73, 73, USAGE_SSCALED}, {80, 80, USAGE_SSCALED}, {87, 87, USAGE_SSCALED}, {94, 94, USAGE_SSCALED},
    {76, 97, USAGE_FLOAT_SMALL, 7}, {122, 123, USAGE_FLOAT_SMALL}, {185, 198, USAGE_FLOAT_SMALL},
    {231, 240, USAGE_FLOAT_SMALL},
    {100, 109, USAGE_FLOAT32, 3}, {126, 126, USAGE_FLOAT32},
    {112, 121, USAGE_FLOAT64, 3},
    {143, 144, USAGE_BC6H},
    {128, 128, USAGE_DEPTH_STENCIL}, {130, 130, USAGE_DEPTH_STENCIL}, {259, 260, USAGE_DEPTH_STENCIL},
    {256, 257, USAGE_OPAQUE32},
    {15, 50, USAGE_SRGB, 7}, {132, 138, USAGE_SRGB, 2}, {146, 152, USAGE_SRGB, 2}, {158, 184, USAGE_SRGB, 2},
    {241, 250, USAGE_SRGB},
};

// Each colour-write code serves one element layout; codes no run names
// have COLOR_WRITE_FORMAT_NONE.  The two-plane Y'CbCr formats 203 and 213
// carry the code of their colour aspect; their planes are written with
// codes of their own.
constexpr Run COLOR_WRITE_RUNS[] = {
    {9, 9, 0}, {16, 16, 1}, {23, 23, 2}, {30, 30, 2}, {37, 37, 3}, {44, 44, 3}, {203, 203, 3},
    {2, 3, 4}, {4, 5, 5}, {58, 59, 6}, {64, 65, 6}, {213, 213, 6}, {6, 8, 8}, {43, 43, 10}, {50, 50, 10},
    {15, 15, 10}, {22, 22, 10},  // sRGB: the fixed-point tile format, never an integer code's
    {1, 1, 11}, {10, 10, 11}, {13, 13, 11}, {14, 14, 12}, {17, 17, 13}, {20, 20, 13}, {21, 21, 14}, {71, 71, 15}, {74, 74, 15}, {75, 75, 16}, {76, 76, 17}, {78, 78, 18},
    {81, 81, 18}, {82, 82, 19}, {83, 83, 20}, {24, 24, 21}, {27, 27, 21}, {31, 31, 21}, {34, 34, 21},
    {38, 38, 21}, {41, 41, 21}, {45, 45, 21}, {48, 48, 21}, {28, 28, 22}, {35, 35, 22}, {42, 42, 22},
    {49, 49, 22}, {62, 63, 23}, {68, 69, 23}, {98, 98, 24}, {123, 123, 24}, {99, 99, 25}, {100, 100, 26},
    {122, 122, 27}, {85, 85, 28}, {88, 88, 28}, {92, 92, 28}, {95, 95, 28}, {89, 89, 29}, {96, 96, 29},
    {90, 90, 30}, {97, 97, 30}, {101, 101, 31}, {102, 102, 32}, {103, 103, 33}, {104, 104, 34},
    {107, 107, 34}, {105, 105, 35}, {108, 108, 35}, {106, 106, 36}, {109, 109, 36}, {29, 29, 37},
    {36, 36, 37}, {70, 70, 42}, {77, 77, 43}, {84, 84, 44}, {91, 91, 44},
};

// The VRLC-compressible formats; 251 is the stencil view of a (possibly
// compressed) D24_S8 surface.
constexpr Run VRLC_RUNS[] = {
    {2, 9, 1}, {13, 14, 1}, {16, 16, 1}, {20, 21, 1}, {23, 23, 1}, {27, 30, 1}, {34, 37, 1}, {41, 44, 1},
    {48, 50, 1}, {58, 58, 1}, {62, 62, 1}, {64, 64, 1}, {68, 68, 1}, {74, 76, 1}, {81, 83, 1}, {88, 90, 1},
    {95, 100, 1}, {122, 122, 1}, {124, 126, 1}, {129, 129, 1}, {203, 203, 1}, {213, 213, 1}, {251, 251, 1},
};

// Codes no run names have BORDER_COLOR_OTHER.
constexpr Run BORDER_RUNS[] = {
    {1, 3, 0}, {5, 5, 0}, {7, 9, 0}, {11, 11, 0}, {13, 13, 0}, {15, 16, 0}, {18, 18, 0}, {20, 20, 0},
    {22, 23, 0}, {25, 25, 0}, {27, 27, 0}, {29, 30, 0}, {32, 32, 0}, {34, 34, 0}, {36, 37, 0}, {39, 39, 0},
    {41, 41, 0}, {43, 44, 0}, {46, 46, 0}, {48, 48, 0}, {50, 50, 0}, {127, 127, 0}, {131, 138, 0},
    {147, 152, 0}, {157, 184, 0}, {203, 203, 0}, {251, 251, 0},
    {10, 12, 1, 2}, {14, 14, 1}, {17, 21, 1, 2}, {24, 28, 1, 2}, {31, 35, 1, 2}, {38, 42, 1, 2}, {45, 49, 1, 2},
    {4, 6, 2, 2}, {58, 68, 2, 2}, {213, 213, 2},
    {59, 69, 3, 2},
    {70, 74, 4, 2}, {77, 81, 4, 2}, {84, 88, 4, 2}, {91, 95, 4, 2}, {124, 124, 4}, {153, 155, 4, 2},
    {71, 75, 5, 2}, {78, 82, 5, 2}, {85, 89, 5, 2}, {92, 96, 5, 2}, {154, 156, 5, 2},
    {76, 97, 6, 7}, {122, 123, 6}, {185, 198, 6},
    {98, 107, 7, 3}, {258, 258, 7},  // 258's one 32-bit component reaches 0xFFFFFFFF
    {99, 108, 8, 3},
    {100, 109, 9, 3}, {126, 126, 9},
    {125, 125, 10}, {129, 129, 10},
};

template <typename Apply, unsigned N>
constexpr void ForEach(const Run (&runs)[N], Apply apply)
{
    for (const Run& run : runs) {
        for (uint32_t code = run.first; code <= run.last; code += run.step) {
            apply(code, run.value);
        }
    }
}

constexpr std::array<ViewFormatClasses, VIEW_FORMAT_COUNT> Build()
{
    std::array<ViewFormatClasses, VIEW_FORMAT_COUNT> table{};
    for (ViewFormatClasses& c : table) {
        c = {USAGE_UNSUPPORTED, static_cast<uint8_t>(COLOR_WRITE_FORMAT_NONE), BORDER_COLOR_OTHER, false};
    }
    ForEach(USAGE_RUNS, [&](uint32_t code, uint8_t v) { table[code].usage = v; });
    ForEach(COLOR_WRITE_RUNS, [&](uint32_t code, uint8_t v) { table[code].colorWrite = v; });
    ForEach(BORDER_RUNS, [&](uint32_t code, uint8_t v) { table[code].border = v; });
    ForEach(VRLC_RUNS, [&](uint32_t code, uint8_t v) { table[code].vrlc = v != 0; });
    return table;
}

}  // namespace ViewFormatClassTable

inline constexpr std::array<ViewFormatClasses, VIEW_FORMAT_COUNT> VIEW_FORMAT_CLASSES = ViewFormatClassTable::Build();

// The classes of a view format code; codes past the table are unsupported.
constexpr ViewFormatClasses GetViewFormatClasses(uint32_t code)
{
    return code < VIEW_FORMAT_COUNT
               ? VIEW_FORMAT_CLASSES[code]
               : ViewFormatClasses{USAGE_UNSUPPORTED, static_cast<uint8_t>(COLOR_WRITE_FORMAT_NONE),
                                   BORDER_COLOR_OTHER, false};
}

// The two-plane 4:2:0 formats write each plane with a code of its own
// (luma, then interleaved chroma); their record's code serves the colour
// aspect.  A frame that renders the whole format into the tile buffer and
// splits it into its planes on write-back renders through `split`, a
// target that is never written itself: for 203 the three-component 8-bit
// code (Y, Cb, Cr and no alpha to keep), where the colour aspect writes
// whole RGBA8 texels; for 213 the colour aspect's own 10-bit code.
struct PlaneColorWrites {
    uint16_t format;
    uint8_t split;
    uint8_t plane[2];
};
inline constexpr PlaneColorWrites PLANE_COLOR_WRITES[] = {{203, 2, {38, 39}}, {213, 6, {40, 41}}};

// The per-plane row of a format; null for a format without one.
constexpr const PlaneColorWrites* FindPlaneColorWrites(uint32_t code)
{
    for (const PlaneColorWrites& p : PLANE_COLOR_WRITES) {
        if (p.format == code) {
            return &p;
        }
    }
    return nullptr;
}

// The code a split frame of a two-plane 4:2:0 format renders through;
// COLOR_WRITE_FORMAT_NONE for any other format.
constexpr uint8_t GetSplitColorWrite(uint32_t code)
{
    const PlaneColorWrites* p = FindPlaneColorWrites(code);
    return p != nullptr ? p->split : static_cast<uint8_t>(COLOR_WRITE_FORMAT_NONE);
}

// The code plane 0 or 1 of a format is written with;
// COLOR_WRITE_FORMAT_NONE for a format without per-plane codes.
constexpr uint8_t GetPlaneColorWrite(uint32_t code, uint32_t plane)
{
    const PlaneColorWrites* p = FindPlaneColorWrites(code);
    return p != nullptr && plane < 2 ? p->plane[plane] : static_cast<uint8_t>(COLOR_WRITE_FORMAT_NONE);
}

// What a colour-write code makes of a render target: the tile buffer's
// internal format, the fragment output format, and whether the target
// reads alpha from the tile buffer's fourth component (the 16-bit snorm,
// integer and float and the 32-bit integer and float codes, which also
// serve their three-component formats) instead of a constant one.
struct ColorWriteCodeFormats {
    uint8_t internalBufferFormat;
    uint8_t fsOutputFormat;
    bool alphaFromTile = false;
};

namespace ColorWriteCodeTable {
constexpr bool TILE_ALPHA = true;
}  // namespace ColorWriteCodeTable

// 8-bit unorm (0-4), 10-bit lane (5-9) and sRGB (10, 37) codes live in the
// fixed-point tile formats 0-2, whose samples the write-back can average;
// integer and float codes in the raw 32-, 64- and 128-bit ones.
inline constexpr ColorWriteCodeFormats COLOR_WRITE_CODE_FORMATS[COLOR_WRITE_FORMAT_COUNT] = {
    {0, 6}, {0, 6}, {0, 6}, {0, 6}, {0, 6},                  // 0-4
    {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6},                  // 5-9
    {2, 6},                                                  // 10
    {7, 5}, {7, 4}, {7, 5}, {7, 4}, {7, 5}, {7, 4}, {7, 1},  // 11-17
    {7, 5}, {7, 4}, {7, 1}, {7, 5}, {7, 4}, {7, 5},          // 18-23
    {7, 3}, {7, 2}, {7, 0}, {7, 1},                          // 24-27
    {8, 5, ColorWriteCodeTable::TILE_ALPHA}, {8, 4, ColorWriteCodeTable::TILE_ALPHA},
    {8, 1, ColorWriteCodeTable::TILE_ALPHA}, {8, 3}, {8, 2}, {8, 0},  // 28-33
    {9, 3, ColorWriteCodeTable::TILE_ALPHA}, {9, 2, ColorWriteCodeTable::TILE_ALPHA},
    {9, 0, ColorWriteCodeTable::TILE_ALPHA},                 // 34-36
    {2, 6},                                                  // 37
    {7, 6}, {7, 6}, {7, 6}, {7, 6}, {7, 6}, {7, 6},          // 38-43
    {8, 6},                                                  // 44
    {1, 2},                                                  // 45: not renderable
    {5, 7},                                                  // 46
    {7, 3},                                                  // 47
};

}  // namespace Gpu

#endif
