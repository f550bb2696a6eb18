// The 261-row format table, built at compile time from the hardware's
// description of each view format (structural columns, shared with the
// Vulkan driver) and this driver's per-id lists (classes, flags,
// render-target classes, default swizzles, range codes).
#include <stddef.h>

#include <array>

#include "gles/cobj/cobj_format.h"
#include "umd/desc/gpu_view_format.h"

namespace {

using Row = cobj_format_row;
using Table = std::array<Row, COBJ_FORMAT_ROWS>;

struct IdRange {
    uint32_t first;
    uint32_t last;
};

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

// Columns 0-16, 18 and 26-29 come from the hardware's description of the
// format; planes that do not exist have a zero block.
constexpr void Structure(Table& t)
{
    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        const Gpu::ViewFormatLayout& layout = Gpu::GetViewFormatLayout(id);
        Row& row = t[id];
        row.column[COBJ_COL_COMPONENTS] = layout.components;
        for (uint32_t p = 0; p < Gpu::VIEW_FORMAT_MAX_PLANES; ++p) {
            const Gpu::ViewFormatPlane& plane = layout.plane[p];
            row.column[COBJ_COL_PLANE_BITS + p] = plane.bits;
            row.column[COBJ_COL_BLOCK + 3 * p + 0] = plane.width;
            row.column[COBJ_COL_BLOCK + 3 * p + 1] = plane.height;
            row.column[COBJ_COL_BLOCK + 3 * p + 2] = plane.depth;
        }
        row.column[COBJ_COL_UNIFORM] = layout.equalBits ? 1 : 0;
        for (uint32_t c = 0; c < 4; ++c) {
            row.column[COBJ_COL_OFFSET + c] = layout.channelOffset[c];
        }
    }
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
        if (!Gpu::GetViewFormatLayout(id).IsFormat()) {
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
