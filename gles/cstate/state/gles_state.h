// The fixed-function state of a GL context: the enable bits word, the
// three write-mask words and the eleven state-change counters; depth,
// stencil and depth range with the packed depth-stencil word; viewport,
// scissor, rasterisation, multisample and pixel-store state with the
// descriptor blocks the draw path copies; and the indexed buffer bindings
// with their GPU-address caches.  Every setter keeps the GL value and,
// beside it, the packed hardware value, and bumps the counter of what the
// draw path must rebuild.
#ifndef GLES_CSTATE_STATE_GLES_STATE_H
#define GLES_CSTATE_STATE_GLES_STATE_H

#include <GLES3/gl32.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <bit>

#include "umd/utils/core/bits.h"

struct gles_context;
struct gles_context_buffer;
struct cobj_surface;
struct gles_draw_call;

// Enable bits word.
enum : uint32_t {
    GLES_BIT_CULL_FACE = 1u << 0,
    GLES_BIT_DEBUG_OUTPUT = 1u << 1,
    GLES_BIT_DEBUG_OUTPUT_SYNCHRONOUS = 1u << 2,
    GLES_BIT_DEPTH_TEST = 1u << 3,
    GLES_BIT_DITHER = 1u << 4,
    GLES_BIT_POLYGON_OFFSET_FILL = 1u << 5,
    GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE = 1u << 6,
    GLES_BIT_SAMPLE_COVERAGE = 1u << 7,
    GLES_BIT_SCISSOR_TEST = 1u << 8,
    GLES_BIT_STENCIL_TEST = 1u << 9,
    GLES_BIT_ALPHA_TEST = 1u << 10,
    GLES_BIT_MULTISAMPLE = 1u << 11,
    GLES_BIT_SAMPLE_ALPHA_TO_ONE = 1u << 12,
    GLES_BIT_PRIMITIVE_RESTART_FIXED_INDEX = 1u << 13,
    GLES_BIT_RASTERIZER_DISCARD = 1u << 14,
    GLES_BIT_PIXEL_LOCAL_STORAGE = 1u << 15,
    GLES_BIT_DRAW_MULTISAMPLE = 1u << 16,
    GLES_BIT_SAMPLE_MASK = 1u << 17,
    GLES_BIT_BLEND_ADVANCED_COHERENT = 1u << 18,
    GLES_BIT_DRAW_SAMPLE_FLAG = 1u << 19,
    GLES_BIT_SAMPLE_SHADING = 1u << 20,
    GLES_BIT_PER_SAMPLE_SHADING = 1u << 21,
    GLES_BIT_FB_MULTISAMPLED = 1u << 22,
    GLES_BIT_FB_DEPTH = 1u << 23,
    GLES_BIT_FB_STENCIL = 1u << 24,
    GLES_BIT_DEPTH_WRITE = 1u << 25,
    GLES_BIT_CULL_FRONT = 1u << 26,
    GLES_BIT_CULL_BACK = 1u << 27,
    GLES_BIT_COVERAGE_INVERT = 1u << 28,
    GLES_BIT_LINES = 1u << 29,
    GLES_BIT_TRIANGLES = 1u << 30,
};

// Draw-mode flags.
enum : uint32_t {
    GLES_DRAW_MODE_DISCARD = 0x2,
    GLES_DRAW_MODE_EMPTY_AREA = 0x20,
    GLES_DRAW_MODE_SAMPLE_SHADING_CHANGED = 0x80,
    // Set by the program path; draws hand it to their frame.
    GLES_DRAW_MODE_PROGRAM_FLAG = 0x100,
};

// Write-mask word fields.
#define GLES_WRITE_MASK_COLOUR 0xFFFFFFFFull
#define GLES_WRITE_MASK_STENCIL (0xFFull << 32)
#define GLES_WRITE_MASK_DEPTH (1ull << 40)
#define GLES_WRITE_MASK_DITHER (1ull << 41)

#define GLES_STATE_COUNTERS 11u
// Counters this state bumps.
enum : uint32_t {
    GLES_COUNTER_VALUES = 0,
    GLES_COUNTER_RASTER = 2,
    GLES_COUNTER_DEPTH_STENCIL = 3,
    GLES_COUNTER_VIEW_COUNT = 4,
    GLES_COUNTER_RECTANGLES = 5,
    GLES_COUNTER_DISCARD_CULL = 9,
};

// Descriptor blocks; each is followed by the draw state that uses it.  The
// raster, depth-stencil and depth-bias-and-stencil blocks are sections of
// the hardware draw descriptor: their fields are the tables below, written
// and read only through gles_block_store and gles_block_load.
struct gles_depth_stencil_block {
    uint32_t word;  // the packed depth-stencil word
    uint8_t bytes[4];
    void* user;
};
#define GLES_DEPTH_BIAS_BLOCK_SIZE 160u
struct gles_depth_bias_block {
    uint8_t bytes[GLES_DEPTH_BIAS_BLOCK_SIZE];
    void* user;
};
struct gles_raster_block {
    uint16_t word;  // the raster word
    uint16_t sample_mask;
    uint16_t field;
    uint8_t rest[10];
    void* user;
};
struct gles_viewport_block {
    float rect[4];  // surface-space x0, y0, x1, y1
    float depth_min;
    float depth_max;
    uint16_t render[4];  // render rectangle in surface pixels
    void* user;
};
static_assert(sizeof(gles_viewport_block) - sizeof(void*) == 32, "a viewport block is 32 bytes");

// Raster byte.
enum : uint8_t {
    GLES_RASTER_FRONT_CW = 1u << 5,
    GLES_RASTER_CULL_FRONT = 1u << 6,
    GLES_RASTER_CULL_BACK = 1u << 7,
};
// A field of descriptor block B: its first bit, counted from the block's
// first byte as the hardware reads the descriptor (bit n is bit n mod 8 of
// byte n / 8), and its width.  A field lies within one 32-bit unit of the
// block, which gles_block_fields_valid checks for each table.
template <typename B>
struct gles_block_field {
    uint16_t first;
    uint8_t width;
};
template <typename B>
struct gles_block_field_row {
    const char* name;
    gles_block_field<B> field;
};
// A value of a field, for the creation values of a block.
template <typename B>
struct gles_block_value {
    gles_block_field<B> field;
    uint32_t value;
};

// Raster block (16 bytes).
inline constexpr gles_block_field<gles_raster_block> GLES_RASTER_CREATION_BITS = {4, 2};  // both set at creation
inline constexpr gles_block_field<gles_raster_block> GLES_RASTER_POLYGON_OFFSET = {6, 1};  // for triangles
inline constexpr gles_block_field<gles_raster_block> GLES_RASTER_LOG2_SAMPLES = {7, 3};
inline constexpr gles_block_field<gles_raster_block> GLES_RASTER_SAMPLE_MASK = {16, 16};
inline constexpr gles_block_field<gles_raster_block> GLES_RASTER_FIELD = {32, 16};  // 1 at creation
inline constexpr gles_block_field_row<gles_raster_block> GLES_RASTER_FIELDS[] = {
    {"creation bits", GLES_RASTER_CREATION_BITS}, {"polygon offset", GLES_RASTER_POLYGON_OFFSET},
    {"log2 samples", GLES_RASTER_LOG2_SAMPLES},   {"sample mask", GLES_RASTER_SAMPLE_MASK},
    {"field", GLES_RASTER_FIELD},
};

// Depth-stencil block (8 bytes): the packed depth-stencil word, then the
// polygon-offset enable, the fixed value 2 of byte 5 and the per-sample bit.
// Function fields hold the GL function minus GL_NEVER, operation fields the
// index of the operation in GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR,
// GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP.
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_DEPTH_TEST = {0, 1};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_DEPTH_WRITE = {1, 1};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_DEPTH_FUNC = {2, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_STENCIL_TEST = {6, 1};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_FRONT_SFAIL = {7, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_FRONT_DPASS = {10, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_FRONT_DFAIL = {13, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_FRONT_FUNC = {16, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_BACK_SFAIL = {19, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_BACK_DPASS = {22, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_BACK_DFAIL = {25, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_BACK_FUNC = {28, 3};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_CREATED = {31, 1};  // set at creation
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_POLYGON_OFFSET = {32, 1};
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_FIXED_TWO = {43, 2};  // 2 from creation on
inline constexpr gles_block_field<gles_depth_stencil_block> GLES_DS_PER_SAMPLE = {51, 1};
inline constexpr gles_block_field_row<gles_depth_stencil_block> GLES_DS_FIELDS[] = {
    {"depth test", GLES_DS_DEPTH_TEST},
    {"depth write", GLES_DS_DEPTH_WRITE},
    {"depth function", GLES_DS_DEPTH_FUNC},
    {"stencil test", GLES_DS_STENCIL_TEST},
    {"front stencil-fail operation", GLES_DS_FRONT_SFAIL},
    {"front depth-pass operation", GLES_DS_FRONT_DPASS},
    {"front depth-fail operation", GLES_DS_FRONT_DFAIL},
    {"front stencil function", GLES_DS_FRONT_FUNC},
    {"back stencil-fail operation", GLES_DS_BACK_SFAIL},
    {"back depth-pass operation", GLES_DS_BACK_DPASS},
    {"back depth-fail operation", GLES_DS_BACK_DFAIL},
    {"back stencil function", GLES_DS_BACK_FUNC},
    {"created", GLES_DS_CREATED},
    {"polygon offset", GLES_DS_POLYGON_OFFSET},
    {"fixed two", GLES_DS_FIXED_TWO},
    {"per sample", GLES_DS_PER_SAMPLE},
};

// Depth-bias-and-stencil block (160 bytes), as far as the GL state writes
// it.  The float fields hold IEEE-754 single-precision bits.
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_SAMPLE_PATTERN = {48 * 8, 32};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_FLOAT_ZERO = {56 * 8, 32};  // 0.0 at creation
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_FLOAT_ONE = {60 * 8, 32};   // 1.0 at creation
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_UNITS = {64 * 8, 32};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_FACTOR = {72 * 8, 32};
// Shading-rate bytes A (78) and B (79): the constant rate's code (5 at
// creation), the rate image's mode bit and the combiner code; the rate
// image's enable.
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_SHADING_RATE = {78 * 8, 4};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_SHADING_RATE_IMAGE_MODE = {78 * 8 + 4, 1};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_SHADING_RATE_COMBINER = {78 * 8 + 5, 3};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_SHADING_RATE_IMAGE_ENABLE = {79 * 8, 1};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_FRONT_VALUE_MASK = {80 * 8, 8};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_FRONT_WRITE_MASK = {81 * 8, 8};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_FRONT_REF = {82 * 8, 8};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_BACK_VALUE_MASK = {83 * 8, 8};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_BACK_WRITE_MASK = {84 * 8, 8};
inline constexpr gles_block_field<gles_depth_bias_block> GLES_DB_BACK_REF = {85 * 8, 8};
inline constexpr gles_block_field_row<gles_depth_bias_block> GLES_DB_FIELDS[] = {
    {"sample pattern", GLES_DB_SAMPLE_PATTERN},
    {"float zero", GLES_DB_FLOAT_ZERO},
    {"float one", GLES_DB_FLOAT_ONE},
    {"depth-bias units", GLES_DB_UNITS},
    {"polygon-offset factor", GLES_DB_FACTOR},
    {"shading rate", GLES_DB_SHADING_RATE},
    {"shading-rate image mode", GLES_DB_SHADING_RATE_IMAGE_MODE},
    {"shading-rate combiner", GLES_DB_SHADING_RATE_COMBINER},
    {"shading-rate image enable", GLES_DB_SHADING_RATE_IMAGE_ENABLE},
    {"front stencil value mask", GLES_DB_FRONT_VALUE_MASK},
    {"front stencil write mask", GLES_DB_FRONT_WRITE_MASK},
    {"front stencil reference", GLES_DB_FRONT_REF},
    {"back stencil value mask", GLES_DB_BACK_VALUE_MASK},
    {"back stencil write mask", GLES_DB_BACK_WRITE_MASK},
    {"back stencil reference", GLES_DB_BACK_REF},
};

// The bytes of a block that the hardware reads (without the draw-state
// pointer that follows them).
template <typename B>
inline constexpr uint32_t GLES_BLOCK_BYTES = offsetof(B, user);

// Every field of the table lies within one 32-bit unit of the block, and
// no two overlap.
template <typename B, size_t N>
constexpr bool gles_block_fields_valid(const gles_block_field_row<B> (&rows)[N])
{
    for (size_t i = 0; i < N; ++i) {
        const gles_block_field<B> f = rows[i].field;
        if (f.width == 0 || f.first % 32 + f.width > 32 || f.first + f.width > GLES_BLOCK_BYTES<B> * 8) {
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            const gles_block_field<B> g = rows[j].field;
            if (f.first < g.first + g.width && g.first < f.first + f.width) {
                return false;
            }
        }
    }
    return true;
}
static_assert(gles_block_fields_valid(GLES_RASTER_FIELDS));
static_assert(gles_block_fields_valid(GLES_DS_FIELDS));
static_assert(gles_block_fields_valid(GLES_DB_FIELDS));

// Debug builds count every value given to gles_block_store that does not
// fit its field; the store goes on with the value's low bits, as in
// release builds.
void gles_block_note_misfit();
uint32_t gles_block_misfit_count();

// The one routine that writes a field: the low width bits of value go into
// the field's bits and nothing else changes.  True when the field changed.
template <typename B>
inline bool gles_block_store(B& block, gles_block_field<B> field, uint32_t value)
{
    static_assert(std::endian::native == std::endian::little, "blocks are laid out in little-endian order");
#ifndef NDEBUG
    if (field.width < 32 && (value >> field.width) != 0) {
        gles_block_note_misfit();
    }
#endif
    uint8_t* unit = reinterpret_cast<uint8_t*>(&block) + field.first / 32 * 4;
    uint32_t before;
    memcpy(&before, unit, sizeof(before));
    const uint32_t after = Utils::SetBits(before, value, field.first % 32, field.width);
    memcpy(unit, &after, sizeof(after));
    return after != before;
}

template <typename B>
inline uint32_t gles_block_load(const B& block, gles_block_field<B> field)
{
    uint32_t unit;
    memcpy(&unit, reinterpret_cast<const uint8_t*>(&block) + field.first / 32 * 4, sizeof(unit));
    return Utils::ExtractBits(unit, field.first % 32, field.width);
}

template <typename B>
inline bool gles_block_store_float(B& block, gles_block_field<B> field, float value)
{
    return gles_block_store(block, field, F32ToU32(value));
}

template <typename B>
inline float gles_block_load_float(const B& block, gles_block_field<B> field)
{
    return U32ToF32(gles_block_load(block, field));
}

// Writes each (field, value) row; the creation values of a block.
template <typename B, size_t N>
inline void gles_block_pack(B& block, const gles_block_value<B> (&rows)[N])
{
    for (const gles_block_value<B>& row : rows) {
        gles_block_store(block, row.field, row.value);
    }
}

struct gles_pixel_store {
    int32_t row_length;
    int32_t skip_rows;
    int32_t skip_pixels;
    int32_t image_height;
    int32_t skip_images;
    int32_t alignment;
};

#define GLES_UNIFORM_BINDINGS 72u
#define GLES_ATOMIC_BINDINGS 16u
#define GLES_STORAGE_BINDINGS 32u
#define GLES_INDEXED_BINDINGS (GLES_UNIFORM_BINDINGS + GLES_ATOMIC_BINDINGS + GLES_STORAGE_BINDINGS)

// Target kinds of the generic binding table that have indexed bindings.
enum : uint32_t {
    GLES_TARGET_TRANSFORM_FEEDBACK = 6,
    GLES_TARGET_DRAW_INDIRECT = 7,
    GLES_TARGET_UNIFORM = 9,
    GLES_TARGET_ATOMIC_COUNTER = 10,
    GLES_TARGET_SHADER_STORAGE = 11,
};

struct gles_indexed_binding {
    gles_context_buffer* buffer;  // one reference held
    uint64_t offset;
    uint64_t size;
    uint8_t whole;
};
struct gles_binding_cache_entry {
    uint64_t address;
    uint32_t size;
};

// Hint slots.
enum : uint32_t {
    GLES_HINT_PERSPECTIVE_CORRECTION = 0,
    GLES_HINT_POINT_SMOOTH = 1,
    GLES_HINT_LINE_SMOOTH = 2,
    GLES_HINT_FOG = 3,
    GLES_HINT_GENERATE_MIPMAP = 4,
    GLES_HINT_FRAGMENT_SHADER_DERIVATIVE = 5,
    GLES_HINT_COUNT = 6,
};

// What the driver's state-block built-ins copy into a program: the
// viewport transform (x scale, y scale, depth scale, x-from-y, y-from-x,
// three slots the draw path owns), the three shader rotation matrices,
// the fragment-coordinate offsets and the depth range, fields in this
// order.
struct gles_driver_state_block {
    float viewport_transform[2][4];
    float rotation[4];
    float rotation_inverse[4];
    float point_rotation[4];
    float frag_coord_offset[2];
    float depth_near;
    float depth_far;
    float depth_difference;
};

struct gles_state {
    uint32_t enable_bits;
    uint32_t draw_mode_flags;
    uint64_t effective_write_mask;
    uint64_t write_effect_mask;
    uint64_t requested_write_mask;
    uint32_t counters[GLES_STATE_COUNTERS];

    gles_raster_block raster_block;
    gles_depth_stencil_block depth_stencil_block;
    gles_depth_bias_block depth_bias_block;
    gles_viewport_block viewport_variant[2];  // A, B
    uint8_t viewport_empty[2];
    uint8_t raster_byte;

    // Depth and stencil.
    uint32_t depth_func;  // function - GL_NEVER
    uint32_t stencil_write_mask[2];  // front, back
    uint32_t stencil_value_mask[2];
    float depth_near;
    float depth_far;
    float depth_difference;
    uint32_t depth_mode;  // 0 negative one to one, 1 zero to one
    float depth_scale;
    uint32_t depth_order;
    // The driver-state generation: advanced with every rebuild of
    // driver_state, so a program that saw another value copies it again.
    uint32_t viewport_version;

    // Viewport, scissor and the window surface.
    int32_t viewport[4];  // x0, y0, x1, y1
    int32_t scissor[4];
    int32_t effective_scissor[4];
    int32_t surface_width;
    int32_t surface_height;
    uint32_t surface_rotation;
    uint32_t surface_flip;
    uint32_t scissor_switch;
    uint32_t front_face;   // 1 GL_CW
    uint32_t clip_origin;  // 1 upper left
    // Viewport transform: x scale, y scale, x-from-y, y-from-x, the three
    // shader rotation matrices and the fragment-coordinate offsets.
    float x_scale;
    float y_scale;
    float x_from_y;
    float y_from_x;
    float rotation_matrices[3][4];
    float fragment_offset[2];
    gles_driver_state_block driver_state;

    // Rasterisation and multisampling.
    float line_width_requested;
    int32_t line_width_fixed;
    float line_width_effective;
    float line_width_raster;
    float point_size_raster;  // ES1: the size constant-size points are drawn with
    float polygon_units;
    uint8_t polygon_units_changed;
    float sample_coverage_value;
    uint32_t coverage_bits;
    uint32_t sample_mask_value;
    uint32_t hints[GLES_HINT_COUNT];
    gles_pixel_store pack;
    gles_pixel_store unpack;
    uint8_t upload_3d;
    uint32_t alpha_func;
    float alpha_ref;
    // The alpha-test field (bits 16..18) and the half-float reference
    // (bits 0..15) of the fixed-function key word.
    uint32_t fixed_key;

    // Indexed buffer bindings and their caches.
    gles_indexed_binding bindings[GLES_INDEXED_BINDINGS];
    gles_binding_cache_entry uniform_cache[GLES_UNIFORM_BINDINGS];
    gles_binding_cache_entry storage_cache[GLES_STORAGE_BINDINGS];
    uint64_t atomic_cache[GLES_ATOMIC_BINDINGS];

    uint32_t disjoint_counter;
};

// Draw path services this state uses.
void cstate_count_change(gles_context* context, uint32_t counter, int changed);
void cstate_set_sample_count(gles_depth_bias_block* block, uint32_t samples);

// State module (row 0 of the module table).
int gles_state_module_init(gles_context* context);
void gles_state_module_term(gles_context* context);

// Capabilities.
void gles1_enable(gles_context* context, GLenum capability);
void gles1_disable(gles_context* context, GLenum capability);
GLboolean gles1_is_enabled(gles_context* context, GLenum capability);
void gles2_enable(gles_context* context, GLenum capability);
void gles2_disable(gles_context* context, GLenum capability);
GLboolean gles2_is_enabled(gles_context* context, GLenum capability);
int gles_set_common_capability(gles_context* context, GLenum capability, int enable);
int gles1_set_extra_capability(gles_context* context, GLenum capability, int enable);
void gles_enablei(gles_context* context, GLenum capability, GLuint index);
void gles_disablei(gles_context* context, GLenum capability, GLuint index);
GLboolean gles_is_enabledi(gles_context* context, GLenum capability, GLuint index);

// Depth and stencil.
void gles_depth_func(gles_context* context, GLenum function);
void gles_depth_mask(gles_context* context, GLboolean flag);
void gles_stencil_func(gles_context* context, GLenum function, GLint reference, GLuint mask);
void gles_stencil_func_separate(gles_context* context, GLenum face, GLenum function, GLint reference, GLuint mask);
void gles_stencil_op(gles_context* context, GLenum stencil_fail, GLenum depth_fail, GLenum depth_pass);
void gles_stencil_op_separate(gles_context* context, GLenum face, GLenum stencil_fail, GLenum depth_fail,
                              GLenum depth_pass);
void gles_stencil_mask(gles_context* context, GLuint mask);
void gles_stencil_mask_separate(gles_context* context, GLenum face, GLuint mask);
void gles_depth_rangef(gles_context* context, GLfloat near_value, GLfloat far_value);
void gles_depth_rangex(gles_context* context, GLfixed near_value, GLfixed far_value);
void gles_update_depth_range(gles_context* context);
// Rebuilds the driver state block from the viewport transform and the
// depth range and advances the driver-state generation; every viewport,
// depth-range, clip-control or surface change ends with it.
void gles_driver_state_changed(gles_context* context);
void gles_set_depth_mode(gles_context* context, uint32_t mode);
void gles_depth_range_defaults(gles_context* context);
int gles_stencil_writes_effective(gles_context* context);
// Queries: face 1 back, else front.
GLenum gles_get_depth_func(const gles_context* context);
GLenum gles_get_stencil_func(const gles_context* context, uint32_t face);
uint32_t gles_get_stencil_ref(const gles_context* context, uint32_t face);
GLenum gles_get_stencil_fail(const gles_context* context, uint32_t face);
GLenum gles_get_stencil_depth_fail(const gles_context* context, uint32_t face);
GLenum gles_get_stencil_depth_pass(const gles_context* context, uint32_t face);
// The switches run when a capability or the framebuffer changes.
void gles_depth_test_switch(gles_context* context, int on);
void gles_depth_write_switch(gles_context* context, int on);
void gles_stencil_test_switch(gles_context* context, int on);

// Viewport, rasterisation, multisampling and pixel storage.
void gles_viewport(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_scissor(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_front_face(gles_context* context, GLenum mode);
void gles_cull_face(gles_context* context, GLenum mode);
void gles_clip_control(gles_context* context, GLenum origin, GLenum depth);
void gles_polygon_offset(gles_context* context, GLfloat factor, GLfloat units);
void gles_polygon_offsetx(gles_context* context, GLfixed factor, GLfixed units);
int gles_set_depth_bias_units(gles_context* context, float units);
void gles_line_width(gles_context* context, GLfloat width);
void gles_line_widthx(gles_context* context, GLfixed width);
void gles_line_width_update(gles_context* context);
void gles_set_line_width_state(gles_context* context, float width);
void gles_sample_coverage(gles_context* context, GLfloat value, GLboolean invert);
void gles_sample_coveragex(gles_context* context, GLfixed value, GLboolean invert);
void gles_sample_maski(gles_context* context, GLuint index, GLbitfield mask);
void gles_color_mask(gles_context* context, GLboolean r, GLboolean g, GLboolean b, GLboolean a);
void gles_color_maski(gles_context* context, GLuint index, GLboolean r, GLboolean g, GLboolean b, GLboolean a);
void gles_logic_op(gles_context* context, GLenum opcode);
void gles_alpha_func(gles_context* context, GLenum function, GLfloat reference);
void gles_alpha_funcx(gles_context* context, GLenum function, GLfixed reference);
void gles1_hint(gles_context* context, GLenum target, GLenum mode);
void gles2_hint(gles_context* context, GLenum target, GLenum mode);
void gles_pixel_storei(gles_context* context, GLenum pname, GLint value);
void gles_get_pack_state(const gles_context* context, gles_pixel_store* out, int32_t width, int32_t height);
void gles_get_unpack_state(const gles_context* context, gles_pixel_store* out, int32_t width, int32_t height);
uint32_t gles_bound_buffer_name(gles_context* context, uint32_t target);
void gles_update_for_framebuffer(gles_context* context);
void gles_state_update_for_primitive(gles_context* context, const gles_draw_call* draw);
void gles_state_reset_primitive(gles_context* context, gles_draw_call* draw);
void gles_update_sample_shading_flags(gles_context* context, uint32_t flag);
void gles_scissor_switch(gles_context* context, int on);
void gles_cull_switch(gles_context* context, int on);
void gles_polygon_offset_switch(gles_context* context, int on);
int gles_sample_mask_recompute(gles_context* context, int forced);
void gles1_multisample_switch(gles_context* context, int on);
// Blend queries of draw buffer `buffer`: the equation (rgb nonzero: RGB)
// and a factor (0 source RGB, 1 destination RGB, 2 source alpha, 3
// destination alpha) as GL enums.
GLenum gles_get_blend_equation(const gles_context* context, uint32_t buffer, int rgb);
GLenum gles_get_blend_factor(const gles_context* context, uint32_t buffer, uint32_t which);
GLenum gles_get_cull_face_mode(const gles_context* context);
// A rectangle {x, y, w, h} into the surface space of a window surface of
// that rotation code (0..3), flip and size.
void gles_rect_apply_orientation(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rotation, uint32_t flip,
                                 int32_t surface_width, int32_t surface_height, int32_t* out_x, int32_t* out_y,
                                 int32_t* out_w, int32_t* out_h);

// Indexed buffer bindings.
gles_context_buffer* gles_indexed_binding_buffer(gles_context* context, uint32_t kind, uint32_t index);
uint64_t gles_indexed_binding_offset(gles_context* context, uint32_t kind, uint32_t index);
uint64_t gles_indexed_binding_size(gles_context* context, uint32_t kind, uint32_t index, int raw);
// Binds (a reference is taken) or, with no buffer, clears binding `index`
// of a kind; the buffer layer's glBindBufferBase/Range land here.
void gles_indexed_binding_bind(gles_context* context, uint32_t kind, uint32_t index, gles_context_buffer* buffer,
                               uint64_t offset, uint64_t size, int whole);
void gles_context_unbind_buffer(gles_context* context, uint32_t kind, gles_context_buffer* buffer);
void gles_context_refresh_buffer_bindings(gles_context* context, gles_context_buffer* buffer);
int gles_indexed_binding_prepare(gles_context* context, uint32_t kind, uint32_t index, uint64_t minimum_size);
// A surface of width x 1 x 1 texels of a sized internal format over the
// buffer's current memory, its first texel at the byte offset; it holds
// the memory until it is released.  Null without storage, for a format
// texture buffers cannot use, or a range past the end of the memory.
cobj_surface* gles_buffer_make_texel_surface(gles_context* context, gles_context_buffer* buffer,
                                             uint32_t internalformat, uint32_t width, uint64_t offset);

#endif
