// The 64-bit pixel-format word and the constant format table it indexes:
// construction, comparisons, table queries, the channel description and the
// tile geometry of the layout codes.  Every operation is a pure function of
// its arguments and the constant tables.
#ifndef GLES_COBJ_COBJ_FORMAT_H
#define GLES_COBJ_COBJ_FORMAT_H

#include <stdint.h>

#include "gles/base/gles_status.h"

typedef uint64_t cobj_format;

#define COBJ_FORMAT_ROWS 261u
#define COBJ_FORMAT_COLUMNS 30u

// Fields of the word.
#define COBJ_FORMAT_ID_SHIFT 12u
#define COBJ_FORMAT_ID_MASK 0x1FFull
#define COBJ_FORMAT_CHROMA_SHIFT 21u
#define COBJ_FORMAT_LAYOUT_SHIFT 24u
#define COBJ_FORMAT_LAYOUT_MASK 0xFull
#define COBJ_FORMAT_PADDED_BIT (1ull << 32)
#define COBJ_FORMAT_VRLC_BIT (1ull << 33)
#define COBJ_FORMAT_CHROMA_SWAP_BIT (1ull << 34)
#define COBJ_FORMAT_FULL_RANGE_BIT (1ull << 35)
#define COBJ_FORMAT_COLOUR_SPACE_SHIFT 36u

// Selector values besides component indices 0..3.
enum : uint32_t {
    COBJ_SELECT_ZERO = 4,
    COBJ_SELECT_ONE = 5,
};

// Layout codes.
enum : uint32_t {
    COBJ_LAYOUT_LINEAR = 0,
    COBJ_LAYOUT_TILED_16 = 1,
    COBJ_LAYOUT_ADAPTIVE_64 = 2,
    COBJ_LAYOUT_TILED_32X4 = 3,
    COBJ_LAYOUT_TILED_64 = 4,
};

// Columns of a table row.
enum cobj_format_column : uint32_t {
    COBJ_COL_COMPONENTS = 0,
    COBJ_COL_PLANE_BITS = 1,    // 1..4, planes 0..3
    COBJ_COL_BLOCK = 5,         // 5..16, (w, h, d) of planes 0..3
    COBJ_COL_CLASS = 17,
    COBJ_COL_UNIFORM = 18,
    COBJ_COL_SRGB = 19,
    COBJ_COL_TARGET_CLASS = 20,
    COBJ_COL_SWIZZLE = 21,      // 21..24
    COBJ_COL_RANGE = 25,
    COBJ_COL_OFFSET = 26,       // 26..29
};

// Numeric classes (column 17).
enum : uint32_t {
    COBJ_CLASS_NONE = 0,
    COBJ_CLASS_UNORM = 1,
    COBJ_CLASS_SNORM = 2,
    COBJ_CLASS_UINT = 3,
    COBJ_CLASS_SINT = 4,
    COBJ_CLASS_USCALED = 5,
    COBJ_CLASS_SSCALED = 6,
    COBJ_CLASS_SMALL_FLOAT = 7,
    COBJ_CLASS_FLOAT32 = 8,
    COBJ_CLASS_FLOAT64 = 9,
    COBJ_CLASS_BC6H = 10,
    COBJ_CLASS_DEPTH_STENCIL = 11,
    COBJ_CLASS_OPAQUE32 = 12,
};

// Channel type codes of a description.
enum : int32_t {
    COBJ_CHANNEL_UINT = 0,
    COBJ_CHANNEL_UNORM = 1,
    COBJ_CHANNEL_SINT = 2,
    COBJ_CHANNEL_SNORM = 3,
    COBJ_CHANNEL_FLOAT = 4,
    COBJ_CHANNEL_ZERO = 5,
    COBJ_CHANNEL_ONE = 6,
    COBJ_CHANNEL_NONE = 7,
};

struct cobj_format_row {
    uint32_t column[COBJ_FORMAT_COLUMNS];
};
// COBJ_FORMAT_ROWS rows, indexed by format id.
extern const cobj_format_row* const cobj_format_table;
extern const int32_t cobj_format_class_type[10];

struct cobj_format_channel {
    uint8_t unit_index;
    uint8_t bit_offset;
    uint8_t bit_width;
    uint8_t reserved;
    int32_t channel_type;
};
struct cobj_format_desc {
    uint8_t unit_count;
    uint8_t unit_log2_bits;
    uint8_t reserved[2];
    cobj_format_channel channel[4];  // R, G, B, A
};
static_assert(sizeof(cobj_format_desc) == 36, "header and four 8-byte channels");

struct cobj_size {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};
// A box of texels of a plane: start x, y, z and extent w, h, d.
struct cobj_box {
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};

// Construction and selectors.
cobj_format cobj_format_make(uint32_t id, const uint32_t* selectors, uint32_t selectors_size, uint32_t layout);
uint32_t cobj_format_id(cobj_format word);
uint32_t cobj_format_layout(cobj_format word);
typedef uint32_t (*cobj_swizzle_getter)(const cobj_format* word);
typedef void (*cobj_swizzle_setter)(cobj_format* word, uint32_t value);
struct cobj_swizzle_ops {
    cobj_swizzle_getter get[4];  // R, G, B, A
    cobj_swizzle_setter set[4];
};
extern const cobj_swizzle_ops cobj_swizzle;
int cobj_format_fix_swizzle(cobj_format* word);
int cobj_format_stencil_view(cobj_format* word);

// Comparisons.
int cobj_format_equal(cobj_format a, cobj_format b);
int cobj_format_equal_ignoring_layout(cobj_format a, cobj_format b);
int cobj_format_equal_ignoring_swizzle(cobj_format a, cobj_format b);
int cobj_format_compatible(const cobj_format* a, const cobj_format* b);
int cobj_format_same_total_bits(cobj_format a, cobj_format b);

// Table queries.
uint32_t cobj_format_component_count(const cobj_format* word);
uint32_t cobj_format_flags(const cobj_format* word);
int cobj_format_is_yuv(const cobj_format* word);
int cobj_format_is_multiplanar_yuv(const cobj_format* word);
int cobj_format_has_two_planes(const cobj_format* word);
int cobj_format_is_compressed(const cobj_format* word);
int cobj_format_is_shared_exponent(const cobj_format* word);
// The GL side's name for the shared-exponent test: RGB9_E5 is the one
// shared-exponent format.
inline int cobj_format_is_rgb9e5(const cobj_format* word)
{
    return cobj_format_is_shared_exponent(word);
}
int cobj_format_is_opaque32(const cobj_format* word);
int cobj_format_is_plain_layout(cobj_format word);
int cobj_format_is_supported(cobj_format word);
uint32_t cobj_format_plane_count(cobj_format word);
uint32_t cobj_format_plane_bits(cobj_format word, uint32_t plane);
uint32_t cobj_format_plane_bits_pow2(cobj_format word, uint32_t plane);
void cobj_format_block_size(cobj_format word, uint32_t plane, cobj_size* out);
uint32_t cobj_format_alpha_one(const cobj_format* word);
int cobj_format_yuv_chroma_order(const cobj_format* word, uint32_t* out);
int cobj_size_is_zero(const cobj_size* size);

// Tile geometry; extent is the plane's extent in texels, or null.
struct cobj_tile_shift {
    uint8_t width;
    uint8_t height;
};
void cobj_format_tile_shift(cobj_format word, uint32_t plane, const cobj_size* extent, cobj_tile_shift* out);
void cobj_format_tile_blocks(cobj_format word, uint32_t plane, const cobj_size* extent, cobj_size* out);
void cobj_format_layout_extent(cobj_format word, uint32_t plane, const cobj_size* extent, cobj_size* out);
uint64_t cobj_format_tile_bits(cobj_format word, uint32_t plane, const cobj_size* extent, int widen);
uint64_t cobj_format_tile_row_bytes(cobj_format word, uint32_t plane, cobj_size* out);

void cobj_format_describe(const cobj_format* word, cobj_format_desc* out);

// Three-dimensional sizes, dimension by dimension.  A zero divisor gives
// a zero quotient.
void cobj_size_div_round_up(const cobj_size* size, const cobj_size* block, cobj_size* out);
// 1 when every dimension divides exactly; a zero divisor leaves the
// dimension whole in the remainder.
int cobj_size_div_mod(const cobj_size* size, const cobj_size* block, cobj_size* quotient, cobj_size* remainder);
void cobj_size_add(const cobj_size* a, const cobj_size* b, cobj_size* out);
void cobj_size_sub(const cobj_size* a, const cobj_size* b, cobj_size* out);
void cobj_size_mul(const cobj_size* a, const cobj_size* b, cobj_size* out);
int cobj_size_equal(const cobj_size* a, const cobj_size* b);
// Bit length of width | height | depth.
uint32_t cobj_size_bits(const cobj_size* size);
uint32_t cobj_div_round_up(uint32_t a, uint32_t b);
// value with every bit from n up cleared.
uint64_t cobj_low_bits(uint64_t value, uint32_t n);
// In place: the next power of two, 0 and 1 becoming 1.
void cobj_round_up_pow2(uint32_t* value);

// The bytes a box of units spans under signed strides: lead before the
// box's first unit (what negative strides reach back), span from there on.
struct cobj_span {
    uint64_t lead;
    uint64_t span;
};
void cobj_span_bytes(int64_t row_stride, int64_t layer_stride, uint64_t bits_per_unit, const cobj_size* extent,
                     cobj_span* out);
// The smallest run of k units (k >= 1) that is a whole number of bytes:
// its bits, with the extent's width multiplied by k.
uint64_t cobj_whole_byte_run(uint64_t bits, cobj_size* extent);

#endif
