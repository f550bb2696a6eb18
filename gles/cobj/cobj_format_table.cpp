// The 261-row format table, built at compile time from the hardware's
// description of each view format and its classes (shared with the Vulkan
// driver) and this driver's default swizzles.  An empty row is zero but for
// the not-renderable class, zero selectors and range 11.
#include <stddef.h>

#include <array>

#include "gles/cobj/cobj_format.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/desc/gpu_view_format_classes.h"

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

// Columns 0-20, 25 and 26-29 come from the hardware's description of the
// format and its classes; planes that do not exist have a zero block.  The
// numeric class is the usage class, an sRGB format being UNORM with the
// sRGB flag.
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
        const Gpu::ViewFormatClasses classes = Gpu::GetViewFormatClasses(id);
        const bool srgb = classes.usage == Gpu::USAGE_SRGB;
        row.column[COBJ_COL_CLASS] = srgb ? static_cast<uint32_t>(COBJ_CLASS_UNORM) : classes.usage;
        if (Gpu::IsTwoPlane420ViewFormat(id)) {
            // This driver renders a two-plane 4:2:0 target as RGBA small
            // floats in the tile buffer and splits it into its planes after
            // the frame; its draw path chooses that by the class.
            row.column[COBJ_COL_CLASS] = COBJ_CLASS_SMALL_FLOAT;
        }
        row.column[COBJ_COL_SRGB] = srgb ? 1 : 0;
        row.column[COBJ_COL_TARGET_CLASS] = classes.colorWrite;
        row.column[COBJ_COL_RANGE] = classes.border;
        for (uint32_t c = 0; c < 4; ++c) {
            row.column[COBJ_COL_OFFSET + c] = layout.channelOffset[c];
        }
    }
}

// The numeric classes are the hardware's usage classes.
constexpr bool Same(uint32_t cls, Gpu::FormatUsage usage)
{
    return cls == static_cast<uint32_t>(usage);
}
static_assert(Same(COBJ_CLASS_UNORM, Gpu::USAGE_UNORM) && Same(COBJ_CLASS_SNORM, Gpu::USAGE_SNORM) &&
              Same(COBJ_CLASS_UINT, Gpu::USAGE_UINT) && Same(COBJ_CLASS_SINT, Gpu::USAGE_SINT) &&
              Same(COBJ_CLASS_USCALED, Gpu::USAGE_USCALED) && Same(COBJ_CLASS_SSCALED, Gpu::USAGE_SSCALED) &&
              Same(COBJ_CLASS_SMALL_FLOAT, Gpu::USAGE_FLOAT_SMALL) && Same(COBJ_CLASS_FLOAT32, Gpu::USAGE_FLOAT32) &&
              Same(COBJ_CLASS_FLOAT64, Gpu::USAGE_FLOAT64) && Same(COBJ_CLASS_BC6H, Gpu::USAGE_BC6H) &&
              Same(COBJ_CLASS_DEPTH_STENCIL, Gpu::USAGE_DEPTH_STENCIL) && Same(COBJ_CLASS_OPAQUE32, Gpu::USAGE_OPAQUE32));

constexpr void DriverColumns(Table& t)
{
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
}

constexpr Table Build()
{
    Table t{};
    Structure(t);
    DriverColumns(t);
    return t;
}

constexpr Table kTable = Build();

}  // namespace

const cobj_format_row* const cobj_format_table = kTable.data();

const int32_t cobj_format_class_type[10] = {
    COBJ_CHANNEL_UNORM, COBJ_CHANNEL_SNORM, COBJ_CHANNEL_UINT,  COBJ_CHANNEL_SINT,  COBJ_CHANNEL_NONE,
    COBJ_CHANNEL_NONE,  COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_FLOAT,
};
