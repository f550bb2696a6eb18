// The 261 view-format records.  The usage class, equal-width flag, colour-
// write format, border-colour class and VRLC flag of every format are the
// lists below.  The component counts, bit widths, block sizes, swizzles and
// channel positions of the formats that the GPU documents only by group are
// derived here from the Vulkan description of the same format (its channel
// layout, texel block size and block extent), within those groups:
//   - uncompressed colour formats: components, widths, swizzles and shifts
//     from the channel layout (absent R, G, B read 0, absent A reads 1);
//   - depth/stencil formats and the compressed formats the GPU cannot sample
//     (BC) have no usable swizzle and no channel positions, other
//     compressed formats place their components 8 bits apart;
//   - Y'CbCr formats carry one record per plane of bits and block size, and
//     the planar 2-plane 4:2:0 formats (which render as RGBA) the identity
//     swizzle;
//   - formats that are not described repeat the record of format 0.
// Beside the records, the chroma subsampling of every format comes from the
// same Y'CbCr rows.
#include <array>
#include <cstddef>
#include <iterator>

#include "umd/desc/gpu_constants.h"
#include "umd/desc/gpu_format_layout.h"

namespace Gpu {
namespace {

// {first, last, value} over view-format codes; step 2 for odd/even runs.
struct Run {
    uint16_t first;
    uint16_t last;
    uint8_t value;
    uint8_t step = 1;
};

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
    {15, 50, USAGE_SRGB, 7}, {132, 138, USAGE_SRGB, 2}, {146, 152, USAGE_SRGB, 2}, {158, 184, USAGE_SRGB, 2},
    {241, 250, USAGE_SRGB},
};

constexpr Run EQUAL_BITS_RUNS[] = {
    {1, 3, 1}, {9, 50, 1}, {70, 121, 1}, {124, 124, 1}, {126, 127, 1}, {207, 209, 1}, {258, 258, 1},
};

constexpr Run COLOR_WRITE_RUNS[] = {
    {9, 9, 0}, {16, 16, 1}, {23, 23, 2}, {30, 30, 2}, {37, 37, 3}, {44, 44, 3}, {203, 203, 3},
    {2, 3, 4}, {4, 5, 5}, {58, 59, 6}, {64, 65, 6}, {213, 213, 6}, {6, 8, 8}, {43, 43, 10}, {50, 50, 10},
    {1, 1, 11}, {10, 10, 11}, {13, 13, 11}, {15, 15, 11}, {14, 14, 12}, {17, 17, 13}, {20, 20, 13},
    {22, 22, 13}, {21, 21, 14}, {71, 71, 15}, {74, 74, 15}, {75, 75, 16}, {76, 76, 17}, {78, 78, 18},
    {81, 81, 18}, {82, 82, 19}, {83, 83, 20}, {24, 24, 21}, {27, 27, 21}, {31, 31, 21}, {34, 34, 21},
    {38, 38, 21}, {41, 41, 21}, {45, 45, 21}, {48, 48, 21}, {28, 28, 22}, {35, 35, 22}, {42, 42, 22},
    {49, 49, 22}, {62, 63, 23}, {68, 69, 23}, {98, 98, 24}, {123, 123, 24}, {99, 99, 25}, {100, 100, 26},
    {122, 122, 27}, {85, 85, 28}, {88, 88, 28}, {92, 92, 28}, {95, 95, 28}, {89, 89, 29}, {96, 96, 29},
    {90, 90, 30}, {97, 97, 30}, {101, 101, 31}, {102, 102, 32}, {103, 103, 33}, {104, 104, 34},
    {107, 107, 34}, {105, 105, 35}, {108, 108, 35}, {106, 106, 36}, {109, 109, 36}, {29, 29, 37},
    {36, 36, 37}, {70, 70, 42}, {77, 77, 43}, {84, 84, 44}, {91, 91, 44},
};

constexpr Run VRLC_RUNS[] = {
    {2, 9, 1}, {13, 14, 1}, {16, 16, 1}, {20, 21, 1}, {23, 23, 1}, {27, 30, 1}, {34, 37, 1}, {41, 44, 1},
    {48, 50, 1}, {58, 58, 1}, {62, 62, 1}, {64, 64, 1}, {68, 68, 1}, {74, 76, 1}, {81, 83, 1}, {88, 90, 1},
    {95, 100, 1}, {122, 122, 1}, {124, 126, 1}, {129, 129, 1}, {203, 203, 1}, {213, 213, 1},
};

constexpr uint8_t BORDER_OTHER = 11;
constexpr Run BORDER_RUNS[] = {
    {1, 3, 0}, {5, 5, 0}, {7, 9, 0}, {11, 11, 0}, {13, 13, 0}, {15, 16, 0}, {18, 18, 0}, {20, 20, 0},
    {22, 23, 0}, {25, 25, 0}, {27, 27, 0}, {29, 30, 0}, {32, 32, 0}, {34, 34, 0}, {36, 37, 0}, {39, 39, 0},
    {41, 41, 0}, {43, 44, 0}, {46, 46, 0}, {48, 48, 0}, {50, 50, 0}, {127, 127, 0}, {131, 138, 0},
    {147, 152, 0}, {157, 184, 0}, {203, 203, 0},
    {10, 12, 1, 2}, {14, 14, 1}, {17, 21, 1, 2}, {24, 28, 1, 2}, {31, 35, 1, 2}, {38, 42, 1, 2}, {45, 49, 1, 2},
    {4, 6, 2, 2}, {58, 68, 2, 2}, {213, 213, 2},
    {59, 69, 3, 2},
    {70, 74, 4, 2}, {77, 81, 4, 2}, {84, 88, 4, 2}, {91, 95, 4, 2}, {124, 124, 4}, {153, 155, 4, 2},
    {71, 75, 5, 2}, {78, 82, 5, 2}, {85, 89, 5, 2}, {92, 96, 5, 2}, {154, 156, 5, 2},
    {76, 97, 6, 7}, {122, 123, 6}, {185, 198, 6},
    {98, 107, 7, 3},
    {99, 108, 8, 3},
    {100, 109, 9, 3}, {126, 126, 9},
    {125, 125, 10}, {129, 129, 10},
};

// Compressed formats: {first, count, components, bits per block, block
// width, height}.
struct BlockFamily {
    uint16_t first;
    uint8_t count;
    uint8_t components;
    uint8_t bits;
    uint8_t width;
    uint8_t height;
};

constexpr BlockFamily BLOCK_FAMILIES[] = {
    {131, 2, 3, 64, 4, 4},    {133, 2, 4, 64, 4, 4},    {135, 2, 4, 128, 4, 4},   {137, 2, 4, 128, 4, 4},
    {139, 2, 1, 64, 4, 4},    {141, 2, 2, 128, 4, 4},   {143, 2, 3, 128, 4, 4},   {145, 2, 4, 128, 4, 4},
    {147, 2, 3, 64, 4, 4},    {149, 2, 4, 64, 4, 4},    {151, 2, 4, 128, 4, 4},   {153, 2, 1, 64, 4, 4},
    {155, 2, 2, 128, 4, 4},
};
constexpr uint32_t FIRST_BC = 131;
constexpr uint32_t LAST_BC = 146;

// The fourteen 2-D ASTC block sizes in Vulkan order.
constexpr uint8_t ASTC_BLOCKS[14][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                        {8, 8},  {10, 5}, {10, 6}, {10, 8},  {10, 10}, {12, 10}, {12, 12}};
// The ten 3-D ASTC block sizes, the same in each of the three groups.
constexpr uint8_t ASTC_3D_BLOCKS[10][3] = {{3, 3, 3}, {4, 3, 3}, {4, 4, 3}, {4, 4, 4}, {5, 4, 4},
                                           {5, 5, 4}, {5, 5, 5}, {6, 5, 5}, {6, 6, 5}, {6, 6, 6}};

// Y'CbCr formats 200-216: chroma subsampling, components, then bits and
// block width x height of up to three planes.  R10X6 and its wider kin
// (207-209) lie in this range but carry no chroma.
constexpr uint32_t FIRST_YUV = 200;
struct YuvLayout {
    ChromaSubsampling chroma;
    uint8_t components;
    uint8_t bits[3];
    uint8_t clump[3][2];
};
constexpr YuvLayout YUV_LAYOUTS[17] = {
    {CHROMA_422, 4, {32}, {{2, 1}}},                          // 200 G8B8G8R8_422
    {CHROMA_422, 4, {32}, {{2, 1}}},                          // 201 B8G8R8G8_422
    {CHROMA_420, 3, {8, 8, 8}, {{1, 1}, {2, 2}, {2, 2}}},     // 202 3-plane 4:2:0
    {CHROMA_420, 3, {8, 16}, {{1, 1}, {2, 2}}},               // 203 2-plane 4:2:0
    {CHROMA_422, 3, {8, 8, 8}, {{1, 1}, {2, 1}, {2, 1}}},     // 204 3-plane 4:2:2
    {CHROMA_422, 3, {8, 16}, {{1, 1}, {2, 1}}},               // 205 2-plane 4:2:2
    {CHROMA_444, 3, {8, 8, 8}, {{1, 1}, {1, 1}, {1, 1}}},     // 206 3-plane 4:4:4
    {CHROMA_NONE, 1, {16}, {{1, 1}}},                         // 207 R10X6
    {CHROMA_NONE, 2, {32}, {{1, 1}}},                         // 208 R10X6G10X6
    {CHROMA_NONE, 4, {64}, {{1, 1}}},                         // 209 R10X6G10X6B10X6A10X6
    {CHROMA_422, 4, {64}, {{2, 1}}},                          // 210 10-bit 4:2:2 packed
    {CHROMA_422, 4, {64}, {{2, 1}}},                          // 211
    {CHROMA_420, 3, {16, 16, 16}, {{1, 1}, {2, 2}, {2, 2}}},  // 212 3-plane 4:2:0
    {CHROMA_420, 3, {16, 32}, {{1, 1}, {2, 2}}},              // 213 2-plane 4:2:0
    {CHROMA_422, 3, {16, 16, 16}, {{1, 1}, {2, 1}, {2, 1}}},  // 214 3-plane 4:2:2
    {CHROMA_422, 3, {16, 32}, {{1, 1}, {2, 1}}},              // 215 2-plane 4:2:2
    {CHROMA_444, 3, {16, 16, 16}, {{1, 1}, {1, 1}, {1, 1}}},  // 216 3-plane 4:4:4
};
constexpr uint32_t LAST_YUV = FIRST_YUV + std::size(YUV_LAYOUTS) - 1;

constexpr uint32_t SWIZZLE_OF_COUNT[5][4] = {
    {SWIZZLE_NONE, SWIZZLE_NONE, SWIZZLE_NONE, SWIZZLE_NONE},
    {SWIZZLE_R, SWIZZLE_ZERO, SWIZZLE_ZERO, SWIZZLE_ONE},
    {SWIZZLE_R, SWIZZLE_G, SWIZZLE_ZERO, SWIZZLE_ONE},
    {SWIZZLE_R, SWIZZLE_G, SWIZZLE_B, SWIZZLE_ONE},
    {SWIZZLE_R, SWIZZLE_G, SWIZZLE_B, SWIZZLE_A},
};

constexpr ViewFormatInfo UndescribedRecord()
{
    ViewFormatInfo r{};
    r.bits[0] = r.bits[1] = r.bits[2] = r.bits[3] = 8;
    r.colorWriteFormat = COLOR_WRITE_FORMAT_NONE;
    for (uint32_t& s : r.swizzle) {
        s = SWIZZLE_NONE;
    }
    r.borderColor = BORDER_OTHER;
    for (Dimensions& c : r.clump) {
        c = {1, 1, 1};
    }
    return r;
}

constexpr void SetNoSwizzle(ViewFormatInfo& r)
{
    for (uint32_t& s : r.swizzle) {
        s = SWIZZLE_NONE;
    }
}

constexpr void DescribeUncompressed(uint32_t format, ViewFormatInfo& r)
{
    const FormatLayout layout = GetCoreFormatLayout(format);
    bool depthStencil = false;
    uint32_t shift = 0;
    r.swizzle[0] = r.swizzle[1] = r.swizzle[2] = SWIZZLE_ZERO;
    r.swizzle[3] = SWIZZLE_ONE;
    for (uint32_t i = 0; i < 4 && layout.channels[i] != '\0'; ++i) {
        const char c = layout.channels[i];
        r.bits[0] += layout.bits[i];
        if (c == 'D' || c == 'S') {
            depthStencil = true;
            ++r.components;
        } else if (c != 'X' && c != 'E') {
            const uint32_t out = c == 'R' ? 0 : c == 'G' ? 1 : c == 'B' ? 2 : 3;
            r.swizzle[out] = r.components;
            r.leftShift[out] = shift;
            ++r.components;
        }
        shift += layout.bits[i];
    }
    if (depthStencil) {
        SetNoSwizzle(r);
    }
}

constexpr void DescribeCompressed(uint32_t format, ViewFormatInfo& r)
{
    for (const BlockFamily& f : BLOCK_FAMILIES) {
        if (format >= f.first && format < f.first + f.count) {
            r.components = f.components;
            r.bits[0] = f.bits;
            r.clump[0] = {f.width, f.height, 1};
        }
    }
    const uint32_t astcFirst = format >= 185 ? 185 : 157;
    if (format >= 157 && format <= 198) {
        const uint32_t block = format >= 185 ? format - astcFirst : (format - astcFirst) / 2;
        r.components = 4;
        r.bits[0] = 128;
        r.clump[0] = {ASTC_BLOCKS[block][0], ASTC_BLOCKS[block][1], 1};
    }
    for (uint32_t i = 0; i < 4; ++i) {
        r.swizzle[i] = SWIZZLE_OF_COUNT[r.components][i];
        r.leftShift[i] = i < r.components ? 8 * i : 0;
    }
    if (format >= FIRST_BC && format <= LAST_BC) {
        SetNoSwizzle(r);
    }
}

constexpr void DescribeYuv(uint32_t format, ViewFormatInfo& r)
{
    const YuvLayout& y = YUV_LAYOUTS[format - FIRST_YUV];
    r.components = y.components;
    for (uint32_t p = 0; p < 3; ++p) {
        r.bits[p] = y.bits[p];
        if (y.clump[p][0] != 0) {
            r.clump[p] = {y.clump[p][0], y.clump[p][1], 1};
        }
    }
    if (format == 203 || format == 213) {
        for (uint32_t i = 0; i < 4; ++i) {
            r.swizzle[i] = SWIZZLE_OF_COUNT[4][i];
        }
    } else if (format >= 207 && format <= 209) {
        // R10X6 and its wider kin: ten bits at the top of each 16.
        for (uint32_t i = 0; i < 4; ++i) {
            r.swizzle[i] = SWIZZLE_OF_COUNT[r.components][i];
            r.leftShift[i] = i < r.components ? 16 * i + 6 : 0;
        }
    } else {
        SetNoSwizzle(r);
    }
}

constexpr ViewFormatInfo Describe(uint32_t format)
{
    ViewFormatInfo r{};
    for (Dimensions& c : r.clump) {
        c = {1, 1, 1};
    }
    if (format >= 1 && format <= 130) {
        DescribeUncompressed(format, r);
    } else if (format >= 131 && format <= 198) {
        DescribeCompressed(format, r);
    } else if (format >= FIRST_YUV && format <= LAST_YUV) {
        DescribeYuv(format, r);
    } else if (format >= 221 && format <= 250) {
        const uint8_t* block = ASTC_3D_BLOCKS[(format - 221) % 10];
        r.components = 1;
        r.bits[0] = 128;
        r.clump[0] = {block[0], block[1], block[2]};
        SetNoSwizzle(r);
    } else if (format == 258) {
        r.components = 1;
        r.bits[0] = 32;
        for (uint32_t i = 0; i < 4; ++i) {
            r.swizzle[i] = SWIZZLE_OF_COUNT[1][i];
        }
    } else if (format == 259 || format == 260) {
        r.components = format == 259 ? 2 : 3;
        r.bits[0] = format == 259 ? 32 : 64;
        SetNoSwizzle(r);
    } else {
        return UndescribedRecord();
    }
    r.colorWriteFormat = COLOR_WRITE_FORMAT_NONE;
    r.borderColor = BORDER_OTHER;
    return r;
}

template <size_t N, typename Apply>
constexpr void ForEachRun(const Run (&runs)[N], Apply apply)
{
    for (const Run& run : runs) {
        for (uint32_t f = run.first; f <= run.last; f += run.step) {
            apply(f, run.value);
        }
    }
}

constexpr std::array<ViewFormatInfo, VIEW_FORMAT_COUNT> BuildViewFormatInfo()
{
    std::array<ViewFormatInfo, VIEW_FORMAT_COUNT> table{};
    for (uint32_t f = 0; f < VIEW_FORMAT_COUNT; ++f) {
        table[f] = Describe(f);
    }
    ForEachRun(USAGE_RUNS, [&](uint32_t f, uint8_t v) { table[f].usage = v; });
    ForEachRun(EQUAL_BITS_RUNS, [&](uint32_t f, uint8_t v) { table[f].equalBits = v; });
    ForEachRun(COLOR_WRITE_RUNS, [&](uint32_t f, uint8_t v) { table[f].colorWriteFormat = v; });
    ForEachRun(VRLC_RUNS, [&](uint32_t f, uint8_t v) { table[f].vrlc = v; });
    ForEachRun(BORDER_RUNS, [&](uint32_t f, uint8_t v) { table[f].borderColor = v; });
    return table;
}

constexpr std::array<ViewFormatInfo, VIEW_FORMAT_COUNT> VIEW_FORMAT_INFO = BuildViewFormatInfo();

constexpr std::array<ChromaSubsampling, VIEW_FORMAT_COUNT> BuildChromaSubsampling()
{
    std::array<ChromaSubsampling, VIEW_FORMAT_COUNT> table{};
    for (uint32_t f = FIRST_YUV; f <= LAST_YUV; ++f) {
        table[f] = YUV_LAYOUTS[f - FIRST_YUV].chroma;
    }
    return table;
}

constexpr std::array<ChromaSubsampling, VIEW_FORMAT_COUNT> CHROMA_SUBSAMPLING = BuildChromaSubsampling();

}  // namespace

const ViewFormatInfo* GetGpuViewFormatInfo(ViewFormat format)
{
    return &VIEW_FORMAT_INFO[format];
}

ChromaSubsampling GetChromaSubsampling(ViewFormat format)
{
    return CHROMA_SUBSAMPLING[format];
}

}  // namespace Gpu
