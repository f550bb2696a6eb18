// The packed sampler state every texture and sampler object carries: the
// 64-bit sampler word (the first half of the GPU's 16-byte sampler
// descriptor, copied as is into a draw's sampler descriptors), its field
// table and the one routine that packs and reads it, the setters that
// encode GL values into it, and the draw-side sampler record that holds it.
#ifndef GLES_CSTATE_OBJECTS_GLES_SAMPLER_STATE_H
#define GLES_CSTATE_OBJECTS_GLES_SAMPLER_STATE_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_draw_state.h"

struct gles_context;

typedef uint64_t gles_sampler_word;

// The word's fields.  Bit 0 is the least significant bit of the word.
enum gles_sampler_field : uint32_t {
    GLES_SAMPLER_MAG_FILTER = 0,
    GLES_SAMPLER_MIN_FILTER,
    GLES_SAMPLER_MIPMAP_MODE,
    GLES_SAMPLER_WRAP_S,
    GLES_SAMPLER_WRAP_T,
    GLES_SAMPLER_WRAP_R,
    GLES_SAMPLER_ANISOTROPY_ENABLE,
    GLES_SAMPLER_RESERVED_14,
    GLES_SAMPLER_COMPARE_FUNC,
    GLES_SAMPLER_RESERVED_18,
    GLES_SAMPLER_MIN_LOD,
    GLES_SAMPLER_MAX_LOD,
    GLES_SAMPLER_LOD_BIAS,
    GLES_SAMPLER_MAX_ANISOTROPY,
    GLES_SAMPLER_HARDWARE_FLAG,
    GLES_SAMPLER_FIELD_COUNT,
};

struct gles_sampler_field_row {
    const char* name;
    uint8_t first_bit;
    uint8_t width;
    uint8_t is_signed;  // two's complement
};
extern const gles_sampler_field_row gles_sampler_fields[GLES_SAMPLER_FIELD_COUNT];

// Writes a field; a value that does not fit is a caller's mistake, counted
// in debug builds (gles_sampler_field_misfits) and written truncated.
void gles_sampler_word_put(gles_sampler_word* word, gles_sampler_field field, int32_t value);
// Reads a field, sign-extended for the signed ones.
int32_t gles_sampler_word_get(gles_sampler_word word, gles_sampler_field field);
uint64_t gles_sampler_field_misfits(void);

// Field values.
enum : uint32_t {
    GLES_SAMPLER_MIPMAP_NEAREST = 0,
    GLES_SAMPLER_MIPMAP_LINEAR = 1,
    GLES_SAMPLER_MIPMAP_NONE = 2,
};
enum : uint32_t {
    GLES_SAMPLER_WRAP_REPEAT = 0,
    GLES_SAMPLER_WRAP_MIRRORED_REPEAT = 1,
    GLES_SAMPLER_WRAP_CLAMP_TO_EDGE = 2,
    GLES_SAMPLER_WRAP_CLAMP_TO_BORDER = 3,
    GLES_SAMPLER_WRAP_CODE_4 = 4,
};
// The LOD bias parameter of textures and samplers (the value desktop GL
// gives it; the ES headers lack it).
#ifndef GL_TEXTURE_LOD_BIAS
#define GL_TEXTURE_LOD_BIAS 0x8501
#endif
// The fifth accepted wrap value, passed to the GPU as wrap code 4.
inline constexpr uint32_t GLES_SAMPLER_WRAP_VALUE_F406 = 0xF406;
// 14.0 in units of 1/64: the clamp of every LOD field.
inline constexpr int32_t GLES_SAMPLER_LOD_LIMIT = 896;
inline constexpr uint16_t GLES_SAMPLER_DIRTY_ALL = 0x3FF;

// Border colour kinds of the sampler record.
enum : uint32_t {
    GLES_BORDER_KIND_NONE = 0,
    GLES_BORDER_KIND_UINT = 3,
    GLES_BORDER_KIND_INT = 4,
    GLES_BORDER_KIND_FLOAT = 8,
};

// The draw-side sampler record, embedded in every texture object and every
// sampler copy.  It begins with the binding record a draw-state slot
// links, whose first word names the owning draw state.
struct gles_sampler_state {
    cstate_binding_record binding;
    uint8_t srgb_skip;
    uint32_t border_kind;
    gles_sampler_word word;
    uint64_t second_word;
    uint32_t border_converted[4];
    uint8_t border_extra[16];
};

// The default word: linear magnification, GL_NEAREST_MIPMAP_LINEAR, all
// wraps GL_REPEAT, GL_LEQUAL, LOD range 0..14, no bias, anisotropy 1 and
// the hardware flag; bits 54 and 60-63 keep what the word held.
void gles_sampler_word_init(gles_sampler_word* word);

// Setters: A is the copy in which a change is detected, B the one that
// follows (written only when the field changed).  Each returns 1 when the
// field changed; an unaccepted value records GL_INVALID_ENUM and returns 0.
int gles_sampler_word_set_mag_filter(gles_context* context, gles_sampler_word* a, gles_sampler_word* b,
                                     uint32_t value);
// Also gives the mipmap flag of the filter (when mipmap is not null and
// the value is accepted).
int gles_sampler_word_set_min_filter(gles_context* context, gles_sampler_word* a, gles_sampler_word* b,
                                     uint32_t value, int* mipmap);
int gles_sampler_word_set_wrap_s(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value);
int gles_sampler_word_set_wrap_t(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value);
int gles_sampler_word_set_wrap_r(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value);
int gles_sampler_word_set_compare_func(gles_context* context, gles_sampler_word* a, gles_sampler_word* b,
                                       uint32_t value);
// value is in 1..16 (the callers clamp).
int gles_sampler_word_set_anisotropy(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, float value);
int gles_sampler_word_set_lod_bias(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, float value);
int gles_sampler_word_set_lod_range(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, float min_lod,
                                    float max_lod, int mipmap);

// The encodings on their own.
int32_t gles_sampler_lod_encode(float value);
int32_t gles_sampler_bias_encode(float value);
// 0 for GL_NONE, 1 for GL_COMPARE_REF_TO_TEXTURE, -1 (after recording
// GL_INVALID_ENUM) for anything else.
int gles_compare_mode_from_gl(gles_context* context, uint32_t value);
float gles_max_anisotropy(void);

// Query mappings.
uint32_t gles_sampler_min_filter_to_gl(gles_sampler_word word, int mipmap);
uint32_t gles_sampler_mag_filter_to_gl(gles_sampler_word word);
uint32_t gles_wrap_s_to_gl(gles_sampler_word word);
uint32_t gles_wrap_t_to_gl(gles_sampler_word word);
uint32_t gles_wrap_r_to_gl(gles_sampler_word word);
uint32_t gles_sampler_compare_func_to_gl(gles_sampler_word word);
// Linear filtering in use: bit 0, 1 or 2 of the word.
int gles_sampler_word_linear(gles_sampler_word word);

// The owner's dirty masks, when a draw state links the record.
void gles_sampler_state_mark_sampler_dirty(gles_sampler_state* state);
void gles_sampler_state_mark_texture_dirty(gles_sampler_state* state);

// The border colour components as the integer queries answer them: 1.0
// maps to 2147483647, -1.0 to -2147483648, linearly and saturated.
int32_t gles_border_float_to_int(float value);

#endif
