// The 261-row format table, built at compile time from the format families
// (structural columns) and the driver's per-id lists (classes, flags,
// render-target classes, default swizzles, range codes).
#include <stddef.h>

#include <array>

#include "gles/cobj/cobj_format.h"

namespace {

using Row = cobj_format_row;
using Table = std::array<Row, COBJ_FORMAT_ROWS>;

struct IdRange {
    uint32_t first;
    uint32_t last;
};

constexpr void SetStructure(Row& row, uint32_t components, uint32_t bits0, uint32_t block_w = 1, uint32_t block_h = 1,
                            uint32_t block_d = 1)
{
    row.column[COBJ_COL_COMPONENTS] = components;
    row.column[COBJ_COL_PLANE_BITS] = bits0;
    row.column[COBJ_COL_BLOCK + 0] = block_w;
    row.column[COBJ_COL_BLOCK + 1] = block_h;
    row.column[COBJ_COL_BLOCK + 2] = block_d;
}

constexpr void SetOffsets(Row& row, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    row.column[COBJ_COL_OFFSET + 0] = r;
    row.column[COBJ_COL_OFFSET + 1] = g;
    row.column[COBJ_COL_OFFSET + 2] = b;
    row.column[COBJ_COL_OFFSET + 3] = a;
}

// Offsets of n evenly spaced components, the rest 0.
constexpr void SetSpaced(Row& row, uint32_t n, uint32_t step)
{
    for (uint32_t i = 0; i < 4; ++i) {
        row.column[COBJ_COL_OFFSET + i] = i < n ? i * step : 0;
    }
}

constexpr void SetPlane(Row& row, uint32_t plane, uint32_t bits, uint32_t w, uint32_t h)
{
    row.column[COBJ_COL_PLANE_BITS + plane] = bits;
    row.column[COBJ_COL_BLOCK + 3 * plane + 0] = w;
    row.column[COBJ_COL_BLOCK + 3 * plane + 1] = h;
    row.column[COBJ_COL_BLOCK + 3 * plane + 2] = 1;
}

template <size_t N>
constexpr void Assign(Table& t, uint32_t column, uint32_t value, const IdRange (&ids)[N])
{
    for (const IdRange& range : ids) {
        for (uint32_t id = range.first; id <= range.last; ++id) {
            t[id].column[column] = value;
        }
    }
}

template <size_t N>
constexpr void AssignSwizzle(Table& t, uint32_t r, uint32_t g, uint32_t b, uint32_t a, const IdRange (&ids)[N])
{
    Assign(t, COBJ_COL_SWIZZLE + 0, r, ids);
    Assign(t, COBJ_COL_SWIZZLE + 1, g, ids);
    Assign(t, COBJ_COL_SWIZZLE + 2, b, ids);
    Assign(t, COBJ_COL_SWIZZLE + 3, a, ids);
}

constexpr bool Empty(uint32_t id)
{
    return id == 0 || (id >= 51 && id <= 57) || id == 199 || (id >= 217 && id <= 220) || (id >= 252 && id <= 255);
}

constexpr void Structure(Table& t)
{
    // Packed 8- and 16-bit formats.
    SetStructure(t[1], 2, 8);
    SetOffsets(t[1], 4, 0, 0, 0);
    SetStructure(t[2], 4, 16);
    SetOffsets(t[2], 12, 8, 4, 0);
    SetStructure(t[3], 4, 16);
    SetOffsets(t[3], 4, 8, 12, 0);
    SetStructure(t[4], 3, 16);
    SetOffsets(t[4], 11, 5, 0, 0);
    SetStructure(t[5], 3, 16);
    SetOffsets(t[5], 0, 5, 11, 0);
    SetStructure(t[6], 4, 16);
    SetOffsets(t[6], 11, 6, 1, 0);
    SetStructure(t[7], 4, 16);
    SetOffsets(t[7], 1, 6, 11, 0);
    SetStructure(t[8], 4, 16);
    SetOffsets(t[8], 10, 5, 0, 15);
    // 8-bit R, RG, RGB, BGR, RGBA, BGRA in groups of seven.
    for (uint32_t i = 0; i < 7; ++i) {
        SetStructure(t[9 + i], 1, 8);
        SetStructure(t[16 + i], 2, 16);
        SetOffsets(t[16 + i], 0, 8, 0, 0);
        SetStructure(t[23 + i], 3, 24);
        SetOffsets(t[23 + i], 0, 8, 16, 0);
        SetStructure(t[30 + i], 3, 24);
        SetOffsets(t[30 + i], 16, 8, 0, 0);
        SetStructure(t[37 + i], 4, 32);
        SetOffsets(t[37 + i], 0, 8, 16, 24);
        SetStructure(t[44 + i], 4, 32);
        SetOffsets(t[44 + i], 16, 8, 0, 24);
    }
    for (uint32_t i = 0; i < 6; ++i) {
        SetStructure(t[58 + i], 4, 32);
        SetOffsets(t[58 + i], 20, 10, 0, 30);
        SetStructure(t[64 + i], 4, 32);
        SetOffsets(t[64 + i], 0, 10, 20, 30);
    }
    // 16-, 32- and 64-bit channel families.
    for (uint32_t n = 1; n <= 4; ++n) {
        for (uint32_t i = 0; i < 7; ++i) {
            Row& row = t[70 + 7 * (n - 1) + i];
            SetStructure(row, n, 16 * n);
            SetSpaced(row, n == 1 ? 0 : n, 16);
        }
        for (uint32_t i = 0; i < 3; ++i) {
            Row& r32 = t[98 + 3 * (n - 1) + i];
            SetStructure(r32, n, 32 * n);
            SetSpaced(r32, n == 1 ? 0 : n, 32);
            Row& r64 = t[110 + 3 * (n - 1) + i];
            SetStructure(r64, n, 64 * n);
            SetSpaced(r64, n == 1 ? 0 : n, 64);
        }
    }
    SetStructure(t[122], 3, 32);
    SetOffsets(t[122], 0, 11, 22, 0);
    SetStructure(t[123], 3, 32);
    SetOffsets(t[123], 0, 9, 18, 27);
    // Depth and stencil.
    SetStructure(t[124], 1, 16);
    SetStructure(t[125], 2, 32);
    SetStructure(t[126], 1, 32);
    SetStructure(t[127], 1, 8);
    SetStructure(t[128], 2, 24);
    SetStructure(t[129], 2, 32);
    SetStructure(t[130], 2, 64);
    // BC blocks: (components, bits) of 131..146.
    constexpr uint32_t bc[16][2] = {{3, 64},  {3, 64},  {4, 64},  {4, 64},  {4, 128}, {4, 128}, {4, 128}, {4, 128},
                                    {1, 64},  {1, 64},  {2, 128}, {2, 128}, {3, 128}, {3, 128}, {4, 128}, {4, 128}};
    for (uint32_t i = 0; i < 16; ++i) {
        Row& row = t[131 + i];
        SetStructure(row, bc[i][0], bc[i][1], 4, 4, 1);
        const bool bc6h = 131 + i == 143 || 131 + i == 144;
        SetSpaced(row, bc[i][0] == 1 ? 0 : bc[i][0], bc6h ? 16 : 8);
    }
    // ETC2 and EAC: (components, bits) of 147..156.
    constexpr uint32_t etc[10][2] = {{3, 64}, {3, 64}, {4, 64}, {4, 64}, {4, 128},
                                     {4, 128}, {1, 64}, {1, 64}, {2, 128}, {2, 128}};
    for (uint32_t i = 0; i < 10; ++i) {
        SetStructure(t[147 + i], etc[i][0], etc[i][1], 4, 4, 1);
        SetSpaced(t[147 + i], etc[i][0] == 1 ? 0 : etc[i][0], 8);
    }
    // ASTC 2D: LDR UNORM/SRGB pairs, then HDR.
    constexpr uint32_t astc[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                      {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    for (uint32_t i = 0; i < 14; ++i) {
        SetStructure(t[157 + 2 * i], 4, 128, astc[i][0], astc[i][1], 1);
        SetSpaced(t[157 + 2 * i], 4, 16);
        SetStructure(t[158 + 2 * i], 4, 128, astc[i][0], astc[i][1], 1);
        SetSpaced(t[158 + 2 * i], 4, 8);
        SetStructure(t[185 + i], 4, 128, astc[i][0], astc[i][1], 1);
        SetSpaced(t[185 + i], 4, 16);
    }
    // YUV, 8-bit (200..206) and 10-bit-in-16 (210..216).
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t base = k == 0 ? 200 : 210;
        const uint32_t e = k == 0 ? 8 : 16;
        for (uint32_t i = 0; i < 2; ++i) {
            SetStructure(t[base + i], 4, 4 * e, 2, 1, 1);
            SetSpaced(t[base + i], 4, e);
        }
        // three-plane 4:2:0, two-plane 4:2:0, three-plane 4:2:2, two-plane 4:2:2, three-plane 4:4:4
        constexpr uint32_t chroma[5][3] = {{3, 2, 2}, {2, 2, 2}, {3, 2, 1}, {2, 2, 1}, {3, 1, 1}};
        for (uint32_t i = 0; i < 5; ++i) {
            Row& row = t[base + 2 + i];
            row.column[COBJ_COL_COMPONENTS] = 3;
            SetPlane(row, 0, e, 1, 1);
            if (chroma[i][0] == 3) {
                SetPlane(row, 1, e, chroma[i][1], chroma[i][2]);
                SetPlane(row, 2, e, chroma[i][1], chroma[i][2]);
            } else {
                SetPlane(row, 1, 2 * e, chroma[i][1], chroma[i][2]);
                SetOffsets(row, 0, e, 0, 0);
            }
        }
    }
    SetStructure(t[207], 1, 16);
    SetStructure(t[208], 2, 32);
    SetOffsets(t[208], 0, 16, 0, 0);
    SetStructure(t[209], 4, 64);
    SetSpaced(t[209], 4, 16);
    // ASTC 3D in three groups of ten; no components.
    constexpr uint32_t astc3d[10][3] = {{3, 3, 3}, {4, 3, 3}, {4, 4, 3}, {4, 4, 4}, {5, 4, 4},
                                        {5, 5, 4}, {5, 5, 5}, {6, 5, 5}, {6, 6, 5}, {6, 6, 6}};
    for (uint32_t g = 0; g < 3; ++g) {
        for (uint32_t i = 0; i < 10; ++i) {
            Row& row = t[221 + 10 * g + i];
            SetStructure(row, 0, 128, astc3d[i][0], astc3d[i][1], astc3d[i][2]);
            SetSpaced(row, 4, 16);
        }
    }
    SetStructure(t[251], 2, 32);
    SetOffsets(t[251], 24, 0, 0, 0);
    SetStructure(t[256], 1, 32);
    SetStructure(t[257], 1, 32);
    SetStructure(t[258], 1, 32);
    SetStructure(t[259], 2, 32);
    SetStructure(t[260], 3, 64);
}

constexpr void DriverColumns(Table& t)
{
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_UNORM,
           {{1, 9},     {15, 16},   {22, 23},   {29, 30},   {36, 37},   {43, 44},   {50, 50},   {58, 58},
            {64, 64},   {70, 70},   {77, 77},   {84, 84},   {91, 91},   {124, 125}, {129, 129}, {131, 139},
            {141, 141}, {145, 153}, {155, 155}, {157, 184}, {200, 202}, {204, 212}, {214, 216}, {241, 250},
            {258, 258}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_SNORM,
           {{10, 10}, {17, 17}, {24, 24}, {31, 31}, {38, 38},   {45, 45},   {59, 59},   {65, 65},
            {71, 71}, {78, 78}, {85, 85}, {92, 92}, {140, 140}, {142, 142}, {154, 154}, {156, 156}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_UINT,
           {{13, 13},   {20, 20},   {27, 27},   {34, 34},   {41, 41},   {48, 48},   {62, 62},   {68, 68},
            {74, 74},   {81, 81},   {88, 88},   {95, 95},   {98, 98},   {101, 101}, {104, 104}, {107, 107},
            {110, 110}, {113, 113}, {116, 116}, {119, 119}, {127, 127}, {251, 251}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_SINT,
           {{14, 14}, {21, 21}, {28, 28}, {35, 35},   {42, 42},   {49, 49},   {63, 63},   {69, 69},   {75, 75},   {82, 82},
            {89, 89}, {96, 96}, {99, 99}, {102, 102}, {105, 105}, {108, 108}, {111, 111}, {114, 114}, {117, 117}, {120, 120}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_USCALED,
           {{11, 11}, {18, 18}, {25, 25}, {32, 32}, {39, 39}, {46, 46}, {60, 60}, {66, 66}, {72, 72}, {79, 79}, {86, 86}, {93, 93}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_SSCALED,
           {{12, 12}, {19, 19}, {26, 26}, {33, 33}, {40, 40}, {47, 47}, {61, 61}, {67, 67}, {73, 73}, {80, 80}, {87, 87}, {94, 94}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_SMALL_FLOAT,
           {{76, 76}, {83, 83}, {90, 90}, {97, 97}, {122, 123}, {185, 198}, {203, 203}, {213, 213}, {221, 240}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_FLOAT32, {{100, 100}, {103, 103}, {106, 106}, {109, 109}, {126, 126}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_FLOAT64, {{112, 112}, {115, 115}, {118, 118}, {121, 121}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_BC6H, {{143, 144}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_DEPTH_STENCIL, {{128, 128}, {130, 130}, {259, 260}});
    Assign(t, COBJ_COL_CLASS, COBJ_CLASS_OPAQUE32, {{256, 257}});

    Assign(t, COBJ_COL_UNIFORM, 1, {{1, 3}, {9, 50}, {70, 121}, {124, 124}, {126, 127}, {207, 209}, {258, 258}});
    Assign(t, COBJ_COL_SRGB, 1,
           {{15, 15},   {22, 22},   {29, 29},   {36, 36},   {43, 43},   {50, 50},   {132, 132},
            {134, 134}, {136, 136}, {138, 138}, {146, 146}, {148, 148}, {150, 150}, {152, 152}, {241, 250}});
    for (uint32_t id = 158; id <= 184; id += 2) {
        t[id].column[COBJ_COL_SRGB] = 1;
    }

    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        t[id].column[COBJ_COL_TARGET_CLASS] = 45;
    }
    Assign(t, COBJ_COL_TARGET_CLASS, 0, {{9, 9}, {203, 203}});
    Assign(t, COBJ_COL_TARGET_CLASS, 1, {{16, 16}});
    Assign(t, COBJ_COL_TARGET_CLASS, 2, {{23, 23}, {30, 30}});
    Assign(t, COBJ_COL_TARGET_CLASS, 3, {{37, 37}, {44, 44}});
    Assign(t, COBJ_COL_TARGET_CLASS, 4, {{2, 3}});
    Assign(t, COBJ_COL_TARGET_CLASS, 5, {{4, 5}});
    Assign(t, COBJ_COL_TARGET_CLASS, 6, {{58, 58}, {64, 64}});
    Assign(t, COBJ_COL_TARGET_CLASS, 8, {{6, 8}});
    Assign(t, COBJ_COL_TARGET_CLASS, 10, {{15, 15}, {22, 22}, {36, 36}, {43, 43}, {50, 50}});
    Assign(t, COBJ_COL_TARGET_CLASS, 11, {{13, 13}});
    Assign(t, COBJ_COL_TARGET_CLASS, 12, {{14, 14}});
    Assign(t, COBJ_COL_TARGET_CLASS, 13, {{20, 20}});
    Assign(t, COBJ_COL_TARGET_CLASS, 14, {{21, 21}});
    Assign(t, COBJ_COL_TARGET_CLASS, 15, {{74, 74}, {213, 213}});
    Assign(t, COBJ_COL_TARGET_CLASS, 16, {{75, 75}});
    Assign(t, COBJ_COL_TARGET_CLASS, 17, {{76, 76}});
    Assign(t, COBJ_COL_TARGET_CLASS, 18, {{81, 81}});
    Assign(t, COBJ_COL_TARGET_CLASS, 19, {{82, 82}});
    Assign(t, COBJ_COL_TARGET_CLASS, 20, {{83, 83}});
    Assign(t, COBJ_COL_TARGET_CLASS, 21, {{27, 27}, {34, 34}, {41, 41}, {48, 48}});
    Assign(t, COBJ_COL_TARGET_CLASS, 22, {{28, 28}, {35, 35}, {42, 42}, {49, 49}});
    Assign(t, COBJ_COL_TARGET_CLASS, 23, {{62, 62}, {68, 68}});
    Assign(t, COBJ_COL_TARGET_CLASS, 24, {{98, 98}});
    Assign(t, COBJ_COL_TARGET_CLASS, 25, {{99, 99}});
    Assign(t, COBJ_COL_TARGET_CLASS, 26, {{100, 100}});
    Assign(t, COBJ_COL_TARGET_CLASS, 27, {{122, 122}});
    Assign(t, COBJ_COL_TARGET_CLASS, 28, {{88, 88}, {95, 95}});
    Assign(t, COBJ_COL_TARGET_CLASS, 29, {{89, 89}, {96, 96}});
    Assign(t, COBJ_COL_TARGET_CLASS, 30, {{90, 90}, {97, 97}});
    Assign(t, COBJ_COL_TARGET_CLASS, 31, {{101, 101}});
    Assign(t, COBJ_COL_TARGET_CLASS, 32, {{102, 102}});
    Assign(t, COBJ_COL_TARGET_CLASS, 33, {{103, 103}});
    Assign(t, COBJ_COL_TARGET_CLASS, 34, {{104, 104}, {107, 107}});
    Assign(t, COBJ_COL_TARGET_CLASS, 35, {{105, 105}, {108, 108}});
    Assign(t, COBJ_COL_TARGET_CLASS, 36, {{106, 106}, {109, 109}});
    Assign(t, COBJ_COL_TARGET_CLASS, 37, {{29, 29}});
    Assign(t, COBJ_COL_TARGET_CLASS, 42, {{70, 70}});
    Assign(t, COBJ_COL_TARGET_CLASS, 43, {{77, 77}});
    Assign(t, COBJ_COL_TARGET_CLASS, 44, {{91, 91}});

    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        for (uint32_t i = 0; i < 4; ++i) {
            t[id].column[COBJ_COL_SWIZZLE + i] = COBJ_SELECT_ZERO;
        }
    }
    AssignSwizzle(t, 0, 1, 2, 3,
                  {{4, 4},     {6, 6},     {37, 43},   {64, 69},   {91, 97},   {107, 109}, {119, 121},
                   {133, 138}, {145, 146}, {149, 152}, {157, 198}, {221, 250}});
    AssignSwizzle(t, 0, 1, 2, 5,
                  {{5, 5},     {23, 29},   {84, 90},   {104, 106}, {116, 118}, {122, 123}, {131, 132},
                   {143, 144}, {147, 148}, {260, 260}});
    AssignSwizzle(t, 0, 1, 4, 5,
                  {{16, 22}, {77, 83}, {101, 103}, {113, 115}, {128, 128}, {130, 130}, {141, 142}, {155, 156}, {259, 259}});
    AssignSwizzle(t, 0, 4, 4, 5,
                  {{9, 15},   {70, 76},   {98, 100},  {110, 112}, {124, 127}, {129, 129},
                   {139, 140}, {153, 154}, {251, 251}, {258, 258}});
    AssignSwizzle(t, 1, 0, 4, 5, {{1, 1}});
    AssignSwizzle(t, 2, 1, 0, 3, {{8, 8}, {44, 50}, {58, 63}});
    AssignSwizzle(t, 2, 1, 0, 5, {{30, 36}});
    AssignSwizzle(t, 3, 0, 1, 2, {{3, 3}, {7, 7}});
    AssignSwizzle(t, 3, 2, 1, 0, {{2, 2}});
    AssignSwizzle(t, 4, 4, 4, 4, {{200, 216}});
    AssignSwizzle(t, 4, 4, 4, 5, {{256, 257}});

    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        t[id].column[COBJ_COL_RANGE] = 11;
    }
    Assign(t, COBJ_COL_RANGE, 0,
           {{1, 3},   {5, 5},   {7, 9},   {11, 11}, {13, 13}, {15, 16}, {18, 18}, {20, 20},   {22, 23},   {25, 25},
            {27, 27}, {29, 30}, {32, 32}, {34, 34}, {36, 37}, {39, 39}, {41, 41}, {43, 44},   {46, 46},   {48, 48},
            {50, 50}, {127, 127}, {131, 138}, {147, 152}, {157, 184}, {241, 251}});
    Assign(t, COBJ_COL_RANGE, 1,
           {{10, 10}, {12, 12}, {14, 14}, {17, 17}, {19, 19}, {21, 21}, {24, 24}, {26, 26}, {28, 28},
            {31, 31}, {33, 33}, {35, 35}, {38, 38}, {40, 40}, {42, 42}, {45, 45}, {47, 47}, {49, 49}});
    Assign(t, COBJ_COL_RANGE, 2, {{4, 4}, {6, 6}, {58, 58}, {60, 60}, {62, 62}, {64, 64}, {66, 66}, {68, 68}});
    Assign(t, COBJ_COL_RANGE, 3, {{59, 59}, {61, 61}, {63, 63}, {65, 65}, {67, 67}, {69, 69}});
    Assign(t, COBJ_COL_RANGE, 4,
           {{70, 70}, {72, 72}, {74, 74}, {77, 77}, {79, 79}, {81, 81}, {84, 84}, {86, 86},
            {88, 88}, {91, 91}, {93, 93}, {95, 95}, {124, 124}, {153, 153}, {155, 155}});
    Assign(t, COBJ_COL_RANGE, 5,
           {{71, 71}, {73, 73}, {75, 75}, {78, 78}, {80, 80}, {82, 82}, {85, 85}, {87, 87},
            {89, 89}, {92, 92}, {94, 94}, {96, 96}, {154, 154}, {156, 156}});
    Assign(t, COBJ_COL_RANGE, 6, {{76, 76}, {83, 83}, {90, 90}, {97, 97}, {122, 123}, {185, 198}, {221, 240}});
    Assign(t, COBJ_COL_RANGE, 7, {{98, 98}, {101, 101}, {104, 104}, {107, 107}, {258, 258}});
    Assign(t, COBJ_COL_RANGE, 8, {{99, 99}, {102, 102}, {105, 105}, {108, 108}});
    Assign(t, COBJ_COL_RANGE, 9, {{100, 100}, {103, 103}, {106, 106}, {109, 109}, {126, 126}});
    Assign(t, COBJ_COL_RANGE, 10, {{125, 125}, {129, 129}});
}

constexpr Table Build()
{
    Table t{};
    Structure(t);
    DriverColumns(t);
    // Empty rows: zero except the not-renderable class, zero selectors and
    // range 11.
    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        if (Empty(id)) {
            Row row{};
            row.column[COBJ_COL_TARGET_CLASS] = 45;
            for (uint32_t i = 0; i < 4; ++i) {
                row.column[COBJ_COL_SWIZZLE + i] = COBJ_SELECT_ZERO;
            }
            row.column[COBJ_COL_RANGE] = 11;
            t[id] = row;
        }
    }
    return t;
}

constexpr Table kTable = Build();

}  // namespace

const cobj_format_row* const cobj_format_table = kTable.data();

const int32_t cobj_format_class_type[10] = {
    COBJ_CHANNEL_UNORM, COBJ_CHANNEL_SNORM, COBJ_CHANNEL_UINT,  COBJ_CHANNEL_SINT,  COBJ_CHANNEL_NONE,
    COBJ_CHANNEL_NONE,  COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_FLOAT,
};
