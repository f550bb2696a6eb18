// The blend state of one render target: the GL blend settings, what the
// bound target and the current program add, the two packed words kept up to
// date by the setters, the fixed-function codes and the per-target 8-byte
// blend word, and the references to the blend shaders it uses.  The shared
// blend-shader cache (module CBLEND of the driver context) lives in
// cblend_shader_cache.h.
#ifndef GLES_CSTATE_DRAW_PSO_CBLEND_STATE_H
#define GLES_CSTATE_DRAW_PSO_CBLEND_STATE_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cstate/state/gles_state.h"

struct cctx_context;
struct cblend_shader;
struct gles_context;

#define CBLEND_STATE_COUNT 8u
#define CBLEND_RETIRED_SHADERS 24u

// Fixed-function code pairs (RGB code in the high half): plain replace
// (ONE, ZERO, ADD) and keep (ZERO, ONE, ADD, the target stays unchanged).
#define CBLEND_REPLACE_CODES 0x01220122u
#define CBLEND_KEEP_CODES 0x09310931u

// Equation codes; 5 and above are the advanced equations.
enum : uint32_t {
    CBLEND_EQUATION_ADD = 0,
    CBLEND_EQUATION_SUBTRACT = 1,
    CBLEND_EQUATION_REVERSE_SUBTRACT = 2,
    CBLEND_EQUATION_MIN = 3,
    CBLEND_EQUATION_MAX = 4,
    CBLEND_EQUATION_FIRST_ADVANCED = 5,
    CBLEND_EQUATION_COUNT = 20,
};

// Factor types and sources.
enum : uint32_t {
    CBLEND_TYPE_ZERO = 0,
    CBLEND_TYPE_ONE = 1,
    CBLEND_TYPE_VALUE = 2,
    CBLEND_TYPE_ONE_MINUS = 3,
};
enum : uint32_t {
    CBLEND_SOURCE_NONE = 0,
    CBLEND_SOURCE_SRC_COLOR = 1,
    CBLEND_SOURCE_DST_COLOR = 2,
    CBLEND_SOURCE_SRC_ALPHA = 3,
    CBLEND_SOURCE_DST_ALPHA = 4,
    CBLEND_SOURCE_CONSTANT_ALPHA = 5,
    CBLEND_SOURCE_CONSTANT_COLOR = 6,
    CBLEND_SOURCE_ALPHA_SATURATE = 7,
};

// The GL context's state-change counters the setters bump; they serve
// statistics only.
enum : uint32_t {
    CBLEND_COUNTER_BLEND = 1,
    CBLEND_COUNTER_TARGETS = 7,
};

// The device feature bit that sends colour class 27 through the replace
// codes with a tile read (from the application profile).
#define CBLEND_FEATURE_CLASS27_READ 0x800000u

// The descriptor that is hashed and stored with blend shaders: the packed
// words, eight reserved bytes and the constant colour.
struct cblend_descriptor {
    uint32_t blend_word;
    uint32_t control_word;
    uint8_t reserved[8];
    float constant_color[4];
};
static_assert(sizeof(cblend_descriptor) == 32, "the hashed 32 bytes");

struct cblend_state {
    cctx_context* device;
    uint8_t enable;
    uint8_t srgb_write;
    uint8_t alpha_to_one;
    uint8_t dither_off;
    uint8_t color_mask;
    uint8_t output_mask;
    uint8_t logic_op_enable;
    int32_t equation_rgb;
    uint32_t rgb_factors[4];  // source type, source, destination type, destination source
    uint32_t equation_alpha;
    uint32_t alpha_factors[4];
    float constant_color[4];
    uint32_t constant_class;
    int32_t logic_op;
    uint32_t format_id;
    uint8_t target_mode;
    uint8_t target_index;
    uint8_t target_count;
    uint8_t program_flag;
    uint8_t target_flag;
    uint8_t dirty;
    uint32_t output_type;
    uint32_t output_info;
    // blend_word .. constant_copy are laid out as a cblend_descriptor.
    uint32_t blend_word;
    uint32_t control_word;
    uint8_t reserved[8];
    float constant_copy[4];
    int32_t slot_word;
    int32_t mode_class;
    cblend_shader* shader;
    uint16_t ff_rgb_code;
    uint16_t ff_alpha_code;
    uint8_t keeps_destination;
    uint8_t format_has_alpha;
    uint8_t reads_destination;
    uint32_t ring_index;
    cblend_shader* retired_shaders[CBLEND_RETIRED_SHADERS];
    gles_context* context;
    // The whole format word of the target (0 for none): its table rows and
    // alpha width are read at build time.
    cobj_format format_word;
};

// Blend modes of the per-target word: plain write (or no write when the
// mask is cleared), fixed-function blending, blend shader.
enum : uint32_t {
    CBLEND_MODE_PLAIN = 0,
    CBLEND_MODE_FIXED = 1,
    CBLEND_MODE_SHADER = 2,
};

// The per-target 8-byte blend word of cblend_state_encode, a hardware
// format read through the field table below.
struct cblend_target_word {
    uint8_t bytes[8];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cblend_target_word> = sizeof(cblend_target_word);
inline constexpr gles_block_field<cblend_target_word> CBLEND_WORD_MODE = {0, 2};
inline constexpr gles_block_field<cblend_target_word> CBLEND_WORD_WRITE_MASK = {26, 4};
inline constexpr gles_block_field<cblend_target_word> CBLEND_WORD_SRGB = {30, 1};
inline constexpr gles_block_field<cblend_target_word> CBLEND_WORD_READS_TARGET = {32, 1};
inline constexpr gles_block_field<cblend_target_word> CBLEND_WORD_ALPHA_TO_ONE = {34, 1};
inline constexpr gles_block_field<cblend_target_word> CBLEND_WORD_FP16_SUPPRESS = {35, 1};
// The places of a fixed-function code's bits: each row takes `width` bits
// of the code from bit `code_bit` (bits 2 and 6 of a code have no place).
struct cblend_code_place {
    gles_block_field<cblend_target_word> field;
    uint8_t code_bit;
};
inline constexpr cblend_code_place CBLEND_RGB_CODE_PLACES[] = {
    {{2, 2}, 0}, {{4, 1}, 3}, {{5, 2}, 4}, {{7, 1}, 7}, {{8, 4}, 8},
};
inline constexpr cblend_code_place CBLEND_ALPHA_CODE_PLACES[] = {
    {{14, 2}, 0}, {{16, 1}, 3}, {{17, 2}, 4}, {{19, 1}, 7}, {{20, 3}, 8}, {{23, 1}, 11},
};
inline constexpr gles_block_field_row<cblend_target_word> CBLEND_WORD_FIELDS[] = {
    {"mode", CBLEND_WORD_MODE},
    {"rgb code 0-1", {2, 2}},
    {"rgb code 3", {4, 1}},
    {"rgb code 4-5", {5, 2}},
    {"rgb code 7", {7, 1}},
    {"rgb code 8-11", {8, 4}},
    {"alpha code 0-1", {14, 2}},
    {"alpha code 3", {16, 1}},
    {"alpha code 4-5", {17, 2}},
    {"alpha code 7", {19, 1}},
    {"alpha code 8-10", {20, 3}},
    {"alpha code 11", {23, 1}},
    {"write mask", CBLEND_WORD_WRITE_MASK},
    {"srgb", CBLEND_WORD_SRGB},
    {"reads target", CBLEND_WORD_READS_TARGET},
    {"alpha to one", CBLEND_WORD_ALPHA_TO_ONE},
    {"fp16 suppress", CBLEND_WORD_FP16_SUPPRESS},
};
static_assert(gles_block_fields_valid(CBLEND_WORD_FIELDS));

// Blend-word and control-word fields.
struct cblend_word {
    uint32_t value;
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cblend_word> = sizeof(cblend_word);
inline constexpr gles_block_field<cblend_word> CBLEND_BLEND_CLASS = {0, 6};
inline constexpr gles_block_field<cblend_word> CBLEND_BLEND_ENABLE = {6, 1};
inline constexpr gles_block_field<cblend_word> CBLEND_BLEND_EQUATION_RGB = {8, 5};
inline constexpr gles_block_field<cblend_word> CBLEND_BLEND_FACTORS_RGB = {13, 8};
inline constexpr gles_block_field<cblend_word> CBLEND_BLEND_EQUATION_ALPHA = {21, 3};
inline constexpr gles_block_field<cblend_word> CBLEND_BLEND_FACTORS_ALPHA = {24, 8};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_LOGIC_OP_ENABLE = {0, 1};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_LOGIC_OP = {1, 4};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_ALPHA_TO_ONE = {7, 1};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_MODE_CLASS = {8, 3};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_DITHER_OFF = {11, 1};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_WRITE_MASK = {13, 4};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_PROGRAM_FLAG = {17, 1};
inline constexpr gles_block_field<cblend_word> CBLEND_CONTROL_OUTPUT_TYPE = {22, 1};

// Setters: each stores the value and returns at once when it is unchanged.
void cblend_state_init(cblend_state* state, cctx_context* device, gles_context* context);
void cblend_state_release(cblend_state* state);
void cblend_state_set_enable(cblend_state* state, int enable);
void cblend_state_set_equation_rgb(cblend_state* state, uint32_t code);
void cblend_state_set_equation_alpha(cblend_state* state, uint32_t code);
void cblend_state_set_factors_rgb(cblend_state* state, uint32_t source_type, uint32_t source,
                                  uint32_t destination_type, uint32_t destination_source);
void cblend_state_set_factors_alpha(cblend_state* state, uint32_t source_type, uint32_t source,
                                    uint32_t destination_type, uint32_t destination_source);
void cblend_state_set_constant_color(cblend_state* state, float red, float green, float blue, float alpha);
void cblend_state_set_color_mask(cblend_state* state, uint32_t mask);
void cblend_state_set_shader_output_mask(cblend_state* state, uint32_t mask);
void cblend_state_set_logic_op_enable(cblend_state* state, int enable);
void cblend_state_set_logic_op(cblend_state* state, int32_t code);
void cblend_state_set_alpha_to_one(cblend_state* state, int enable);
void cblend_state_set_dither_disable(cblend_state* state, int disable);
void cblend_state_set_target_flag(cblend_state* state, int flag);
void cblend_state_set_target_format(cblend_state* state, const cobj_format* format, uint32_t mode);
void cblend_state_set_target_slot(cblend_state* state, uint32_t index, uint32_t count);
void cblend_state_set_shader_output_type(cblend_state* state, uint32_t type);
void cblend_state_set_shader_output_info(cblend_state* state, uint32_t value);
void cblend_state_set_program_flag(cblend_state* state, int flag);

// Getters.
uint32_t cblend_state_get_color_mask(const cblend_state* state);
int cblend_state_get_logic_op_enable(const cblend_state* state);
int32_t cblend_state_get_logic_op(const cblend_state* state);
uint8_t cblend_state_get_srgb_write(const cblend_state* state);
const float* cblend_state_get_constant_color(const cblend_state* state);
// The older name of cblend_state_get_srgb_write, as the draw path knows it.
uint8_t cblend_state_get_packed_word(const cblend_state* state);
// The older name of cblend_state_set_target_slot.
void cblend_state_set_sample_info(cblend_state* state, uint32_t index, uint32_t count);

// Classification.
int cblend_state_reads_destination(const cblend_state* state);
int cblend_state_is_replace(const cblend_state* state);
int cblend_state_needs_shader(const cblend_state* state);

struct cblend_build_result {
    cblend_shader* shader;  // the current blend shader, none for fixed function
    int changed;
};
// Brings a dirty state up to date: fixed-function codes or a blend shader.
// 0, 3 for a missing state or output, or the blend-shader lookup's failure
// (the state then stays dirty).
int cblend_state_build(cblend_state* state, cblend_build_result* out);

// The per-target 8-byte blend word.
void cblend_state_encode(const cblend_state* state, int target_enabled, cblend_target_word* out);
// Completes a descriptor for the target's format: hardware colour class,
// mode class and clamped constant colour.
void cblend_constant_color_pack(const cblend_state* state, cblend_descriptor* descriptor);
// The state's descriptor as it stands (packed words, reserved bytes,
// constant copy).
void cblend_state_descriptor(const cblend_state* state, cblend_descriptor* out);

// The fixed-function code of one (equation, source factor, destination
// factor) triple; factors are (type, source) pairs.
struct cblend_triple {
    uint32_t equation;
    uint32_t source_type;
    uint32_t source;
    uint32_t destination_type;
    uint32_t destination;
};
int cblend_ff_supported(const cblend_triple* triple, int several_targets);
uint16_t cblend_ff_code(const cblend_triple* triple);
// The hardware colour class of colour class c under the sRGB table.
uint32_t cblend_hardware_class(uint32_t colour_class);

#endif
