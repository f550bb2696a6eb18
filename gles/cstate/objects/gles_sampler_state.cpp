// The sampler word and its setters.
#include "gles/cstate/objects/gles_sampler_state.h"

#include <math.h>

#include <atomic>

// Packs sampler parameters into a 64-bit word and reads them back as GL enums. A field table gives
// the place and width of each field, and the put and get accessors do all access by field through
// it. Most setters translate a GL value to a field code, store it in word A and carry the field to
// word B only if A's field changed, so the returned flag tells the caller whether B was touched. A
// rejected enum raises an error on the context and leaves both words alone. Helpers at the end
// mark draw state dirty and convert border colours.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"

// Indexed by gles_sampler_field, so the row order must follow that enum. Each row holds a name,
// first bit, width and signedness. Bit 54 and bits 60 to 63 belong to no row, so field writes
// leave them as they were.
const gles_sampler_field_row gles_sampler_fields[GLES_SAMPLER_FIELD_COUNT] = {
    {"mag filter", 0, 1, 0},
    {"min filter", 1, 1, 0},
    {"mipmap mode", 2, 2, 0},
    {"wrap S", 4, 3, 0},
    {"wrap T", 7, 3, 0},
    {"wrap R", 10, 3, 0},
    {"anisotropy enable", 13, 1, 0},
    {"reserved", 14, 1, 0},
    {"compare function", 15, 3, 0},
    {"reserved", 18, 3, 0},
    {"minimum LOD", 21, 11, 0},
    {"maximum LOD", 32, 11, 0},
    {"LOD bias", 43, 11, 1},
    {"max anisotropy minus one", 55, 4, 0},
    {"hardware flag", 59, 1, 0},
};

namespace {

// Process-wide count of values that did not fit their field. Relaxed order is enough because no
// other data is published through it.
std::atomic<uint64_t> g_misfits{0};

// GL_NEVER to GL_ALWAYS are eight consecutive enums, so a compare function is stored as its offset
// from this base.
constexpr uint32_t kCompareBase = GL_NEVER;
// Beyond this a LOD or bias is clamped to 14.0 before it is scaled.
constexpr float kLodScaleLimit = 31.984375f;
// LOD and bias are fixed point with six fraction bits, so 1.5 is stored as 96.
constexpr float kLodUnits = 64.0f;
// The field holds the ratio minus one in four bits, so 16 is the largest ratio it can express,
// stored as 15.
constexpr float kMaxAnisotropy = 16.0f;

// For wrap S, width 3 at bit 4, this gives 0x70. The 64-bit one is needed because fields reach
// past bit 31.
uint64_t FieldMask(const gles_sampler_field_row& row)
{
    return ((uint64_t{1} << row.width) - 1) << row.first_bit;
}

// Writes the field into A always and into B only when A's field changed.
int Store(gles_sampler_word* a, gles_sampler_word* b, gles_sampler_field field, int32_t value)
{
    // Taken before the put, since A is overwritten even when the value stays the same.
    const gles_sampler_word before = *a;
    gles_sampler_word_put(a, field, value);
    const uint64_t mask = FieldMask(gles_sampler_fields[field]);
    // The comparison is on the stored bits, after any truncation by the put. On no change B keeps
    // its own field, which may differ from A's.
    if ((before & mask) == (*a & mask)) {
        return 0;
    }
    *b = (*b & ~mask) | (*a & mask);
    return 1;
}

// Returns -1 for a value that is not accepted, which no real code can equal.
int WrapCode(uint32_t value)
{
    switch (value) {
    case GL_REPEAT:
        return GLES_SAMPLER_WRAP_REPEAT;
    case GL_MIRRORED_REPEAT:
        return GLES_SAMPLER_WRAP_MIRRORED_REPEAT;
    case GL_CLAMP_TO_EDGE:
        return GLES_SAMPLER_WRAP_CLAMP_TO_EDGE;
    case GL_CLAMP_TO_BORDER:
        return GLES_SAMPLER_WRAP_CLAMP_TO_BORDER;
    case GLES_SAMPLER_WRAP_VALUE_F406:
        return GLES_SAMPLER_WRAP_CODE_4;
    default:
        return -1;
    }
}

int SetWrap(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value,
            gles_sampler_field field)
{
    const int code = WrapCode(value);
    if (code < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return 0;
    }
    const int changed = Store(a, b, field, code);
    // Only a real change marks the resource group, and only once the context has a draw path to
    // hold the flag.
    if (changed != 0 && context != nullptr && context->draw_path != nullptr) {
        context->draw_path->state.group_dirty[CSTATE_GROUP_RESOURCES] = GLES_SAMPLER_DIRTY_ALL;
    }
    return changed;
}

uint32_t WrapToGl(gles_sampler_word word, gles_sampler_field field)
{
    // Code 4 reads back as the value that set it.
    static const uint32_t kValues[] = {GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER,
                                       GLES_SAMPLER_WRAP_VALUE_F406};
    const auto code = static_cast<uint32_t>(gles_sampler_word_get(word, field));
    // The three-bit field can hold 5 to 7, which have no entry here and read back as 0.
    return code < sizeof(kValues) / sizeof(kValues[0]) ? kValues[code] : 0;
}

// The magnitude rule of the LOD and bias encodings, for a value above 0.
int32_t ScaleLod(float value)
{
    // Tested before the conversion, because casting a huge or infinite float to int32_t is
    // undefined.
    if (value > kLodScaleLimit) {
        return GLES_SAMPLER_LOD_LIMIT;
    }
    // Adding one half before truncation rounds to nearest: 1.3 gives 83.2, then 83.7, stored as
    // 83.
    const auto scaled = static_cast<int32_t>(value * kLodUnits + 0.5f);
    return scaled > GLES_SAMPLER_LOD_LIMIT ? GLES_SAMPLER_LOD_LIMIT : scaled;
}

// Marks one group of the draw state that owns this record's binding; a record without an owner is
// left as it is.
void MarkOwner(gles_sampler_state* state, uint32_t group)
{
    auto* owner = static_cast<cstate_draw_state*>(state->binding.owner);
    if (owner != nullptr) {
        owner->group_dirty[group] = GLES_SAMPLER_DIRTY_ALL;
    }
}

}  // namespace

// Replaces one field and keeps all other bits. A value out of range is counted as a misfit but
// still stored, cut to its low bits.
void gles_sampler_word_put(gles_sampler_word* word, gles_sampler_field field, int32_t value)
{
    const gles_sampler_field_row& row = gles_sampler_fields[field];
    const uint64_t low = (uint64_t{1} << row.width) - 1;
    bool fits;
    if (row.is_signed != 0) {
        const int32_t limit = 1 << (row.width - 1);
        fits = value >= -limit && value < limit;
    } else {
        fits = value >= 0 && static_cast<uint64_t>(value) <= low;
    }
    if (!fits) {
        g_misfits.fetch_add(1, std::memory_order_relaxed);
    }
    // Widening through int64_t extends the sign before the mask, so -1 in an 11-bit field becomes
    // 0x7FF.
    const uint64_t bits = static_cast<uint64_t>(static_cast<int64_t>(value)) & low;
    *word = (*word & ~FieldMask(row)) | (bits << row.first_bit);
}

int32_t gles_sampler_word_get(gles_sampler_word word, gles_sampler_field field)
{
    const gles_sampler_field_row& row = gles_sampler_fields[field];
    const uint64_t bits = (word >> row.first_bit) & ((uint64_t{1} << row.width) - 1);
    // A set top bit means a negative value, so 2^width is subtracted: 0x7FF in the 11-bit bias
    // reads as 2047 - 2048 = -1.
    if (row.is_signed != 0 && (bits >> (row.width - 1)) != 0) {
        return static_cast<int32_t>(static_cast<int64_t>(bits) - (int64_t{1} << row.width));
    }
    return static_cast<int32_t>(bits);
}

uint64_t gles_sampler_field_misfits(void)
{
    return g_misfits.load(std::memory_order_relaxed);
}

// Writes the GL defaults: linear magnification, GL_NEAREST_MIPMAP_LINEAR minification, repeat
// wraps, GL_LEQUAL and an open LOD range. Bits outside the field table keep what the caller's word
// held.
void gles_sampler_word_init(gles_sampler_word* word)
{
    gles_sampler_word_put(word, GLES_SAMPLER_MAG_FILTER, 1);
    gles_sampler_word_put(word, GLES_SAMPLER_MIN_FILTER, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_MIPMAP_MODE, GLES_SAMPLER_MIPMAP_LINEAR);
    gles_sampler_word_put(word, GLES_SAMPLER_WRAP_S, GLES_SAMPLER_WRAP_REPEAT);
    gles_sampler_word_put(word, GLES_SAMPLER_WRAP_T, GLES_SAMPLER_WRAP_REPEAT);
    gles_sampler_word_put(word, GLES_SAMPLER_WRAP_R, GLES_SAMPLER_WRAP_REPEAT);
    gles_sampler_word_put(word, GLES_SAMPLER_ANISOTROPY_ENABLE, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_RESERVED_14, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_COMPARE_FUNC, GL_LEQUAL - kCompareBase);
    gles_sampler_word_put(word, GLES_SAMPLER_RESERVED_18, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_MIN_LOD, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_MAX_LOD, GLES_SAMPLER_LOD_LIMIT);
    gles_sampler_word_put(word, GLES_SAMPLER_LOD_BIAS, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_MAX_ANISOTROPY, 0);
    gles_sampler_word_put(word, GLES_SAMPLER_HARDWARE_FLAG, 1);
}

int gles_sampler_word_set_mag_filter(gles_context* context, gles_sampler_word* a, gles_sampler_word* b,
                                     uint32_t value)
{
    if (value != GL_NEAREST && value != GL_LINEAR) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return 0;
    }
    return Store(a, b, GLES_SAMPLER_MAG_FILTER, value == GL_LINEAR ? 1 : 0);
}

// One GL enum sets two fields, the filter inside a level and the mode between levels. The mipmap
// output is optional; it is written for each accepted value, changed or not, and left alone on an
// error.
int gles_sampler_word_set_min_filter(gles_context* context, gles_sampler_word* a, gles_sampler_word* b,
                                     uint32_t value, int* mipmap)
{
    struct Row {
        uint32_t value;
        uint8_t linear;
        uint8_t mode;
        uint8_t mipmap;
    };
    static const Row kRows[] = {
        {GL_NEAREST, 0, GLES_SAMPLER_MIPMAP_NONE, 0},
        {GL_LINEAR, 1, GLES_SAMPLER_MIPMAP_NONE, 0},
        {GL_NEAREST_MIPMAP_NEAREST, 0, GLES_SAMPLER_MIPMAP_NEAREST, 1},
        {GL_LINEAR_MIPMAP_NEAREST, 1, GLES_SAMPLER_MIPMAP_NEAREST, 1},
        {GL_NEAREST_MIPMAP_LINEAR, 0, GLES_SAMPLER_MIPMAP_LINEAR, 1},
        {GL_LINEAR_MIPMAP_LINEAR, 1, GLES_SAMPLER_MIPMAP_LINEAR, 1},
    };
    for (const Row& row : kRows) {
        if (row.value != value) {
            continue;
        }
        if (mipmap != nullptr) {
            *mipmap = row.mipmap;
        }
        // Both stores run before the results are joined, so a change in the first cannot skip the
        // second.
        const int linear = Store(a, b, GLES_SAMPLER_MIN_FILTER, row.linear);
        const int mode = Store(a, b, GLES_SAMPLER_MIPMAP_MODE, row.mode);
        return linear | mode;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    return 0;
}

int gles_sampler_word_set_wrap_s(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value)
{
    return SetWrap(context, a, b, value, GLES_SAMPLER_WRAP_S);
}

int gles_sampler_word_set_wrap_t(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value)
{
    return SetWrap(context, a, b, value, GLES_SAMPLER_WRAP_T);
}

int gles_sampler_word_set_wrap_r(gles_context* context, gles_sampler_word* a, gles_sampler_word* b, uint32_t value)
{
    return SetWrap(context, a, b, value, GLES_SAMPLER_WRAP_R);
}

int gles_sampler_word_set_compare_func(gles_context* context, gles_sampler_word* a, gles_sampler_word* b,
                                       uint32_t value)
{
    if (value < GL_NEVER || value > GL_ALWAYS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return 0;
    }
    // GL_NEVER is 0x0200, so the low three bits are already the offset: GL_LEQUAL, 0x0203, gives
    // 3.
    return Store(a, b, GLES_SAMPLER_COMPARE_FUNC, static_cast<int32_t>(value & 7));
}

int gles_sampler_word_set_anisotropy(gles_context*, gles_sampler_word* a, gles_sampler_word* b, float value)
{
    // Fractions round up before the one is taken off: 2.5 becomes 3 and is stored as 2. The mask
    // wraps rather than clamps, so 17 would be stored as 0; the value has to be within 1 to 16 on
    // entry.
    const auto field = static_cast<int32_t>((static_cast<int64_t>(ceilf(value)) - 1) & 15);
    const int changed = Store(a, b, GLES_SAMPLER_MAX_ANISOTROPY, field);
    gles_sampler_word_put(a, GLES_SAMPLER_ANISOTROPY_ENABLE, 1);
    if (changed != 0) {
        gles_sampler_word_put(b, GLES_SAMPLER_ANISOTROPY_ENABLE, 1);
    }
    return changed;
}

int32_t gles_sampler_lod_encode(float value)
{
    // Written as a negated test so that NaN takes this path too, along with zero and negative
    // values.
    if (!(value > 0.0f)) {
        return 0;
    }
    return ScaleLod(value);
}

int32_t gles_sampler_bias_encode(float value)
{
    if (value > 0.0f) {
        return ScaleLod(value);
    }
    if (value < 0.0f) {
        return -ScaleLod(-value);
    }
    return 0;
}

int gles_sampler_word_set_lod_bias(gles_context*, gles_sampler_word* a, gles_sampler_word* b, float value)
{
    return Store(a, b, GLES_SAMPLER_LOD_BIAS, gles_sampler_bias_encode(value));
}

int gles_sampler_word_set_lod_range(gles_context*, gles_sampler_word* a, gles_sampler_word* b, float min_lod,
                                    float max_lod, int mipmap)
{
    // Without mipmapping the given LODs are ignored and the range stays fully open.
    int32_t low = 0;
    int32_t high = GLES_SAMPLER_LOD_LIMIT;
    if (mipmap != 0) {
        low = gles_sampler_lod_encode(min_lod);
        high = gles_sampler_lod_encode(max_lod);
        // The test is on encoded values, so limits closer than one step can pass as equal. A truly
        // inverted pair, such as 5.0 and 2.0 (320 and 128), collapses to the upper limit at both
        // ends.
        if (high < low) {
            low = GLES_SAMPLER_LOD_LIMIT;
            high = GLES_SAMPLER_LOD_LIMIT;
        }
    }
    const int min_changed = Store(a, b, GLES_SAMPLER_MIN_LOD, low);
    const int max_changed = Store(a, b, GLES_SAMPLER_MAX_LOD, high);
    return min_changed | max_changed;
}

// Gives 0 or 1 for an accepted mode and -1 after raising the error, so callers must test for the
// negative before using it as a flag.
int gles_compare_mode_from_gl(gles_context* context, uint32_t value)
{
    if (value == GL_NONE) {
        return 0;
    }
    if (value == GL_COMPARE_REF_TO_TEXTURE) {
        return 1;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    return -1;
}

float gles_max_anisotropy(void)
{
    return kMaxAnisotropy;
}

// Relies on each linear enum being its nearest counterpart plus one. The caller passes the mipmap
// flag, and when it is 0 the mode field is not consulted.
uint32_t gles_sampler_min_filter_to_gl(gles_sampler_word word, int mipmap)
{
    const auto linear = static_cast<uint32_t>(gles_sampler_word_get(word, GLES_SAMPLER_MIN_FILTER));
    if (mipmap == 0) {
        return GL_NEAREST + linear;
    }
    if (gles_sampler_word_get(word, GLES_SAMPLER_MIPMAP_MODE) == GLES_SAMPLER_MIPMAP_NEAREST) {
        return GL_NEAREST_MIPMAP_NEAREST + linear;
    }
    return GL_NEAREST_MIPMAP_LINEAR + linear;
}

uint32_t gles_sampler_mag_filter_to_gl(gles_sampler_word word)
{
    return GL_NEAREST + static_cast<uint32_t>(gles_sampler_word_get(word, GLES_SAMPLER_MAG_FILTER));
}

uint32_t gles_wrap_s_to_gl(gles_sampler_word word)
{
    return WrapToGl(word, GLES_SAMPLER_WRAP_S);
}

uint32_t gles_wrap_t_to_gl(gles_sampler_word word)
{
    return WrapToGl(word, GLES_SAMPLER_WRAP_T);
}

uint32_t gles_wrap_r_to_gl(gles_sampler_word word)
{
    return WrapToGl(word, GLES_SAMPLER_WRAP_R);
}

uint32_t gles_sampler_compare_func_to_gl(gles_sampler_word word)
{
    return kCompareBase + static_cast<uint32_t>(gles_sampler_word_get(word, GLES_SAMPLER_COMPARE_FUNC));
}

int gles_sampler_word_linear(gles_sampler_word word)
{
    // Tests the magnification bit, the minification bit and the low bit of the two-bit mipmap
    // mode; the mode's high bit is not looked at.
    return (word & 0x7) != 0 ? 1 : 0;
}

void gles_sampler_state_mark_sampler_dirty(gles_sampler_state* state)
{
    MarkOwner(state, CSTATE_GROUP_BINDINGS);
}

void gles_sampler_state_mark_texture_dirty(gles_sampler_state* state)
{
    MarkOwner(state, CSTATE_GROUP_RESOURCES);
}

int32_t gles_border_float_to_int(float value)
{
    // ((2^32 - 1) c - 1) / 2, to nearest with ties to even by exact steps
    // so that the application's rounding mode does not matter.
    const double x = (4294967295.0 * static_cast<double>(value) - 1.0) / 2.0;
    // True only for NaN, which would otherwise pass both range checks and reach the cast.
    if (!(x == x)) {
        return 0;
    }
    // 1.0 gives exactly 2147483647 and -1.0 gives -2147483648, so those and anything beyond
    // saturate. What remains can round up without leaving int32_t.
    if (x >= 2147483647.0) {
        return 2147483647;
    }
    if (x <= -2147483648.0) {
        return INT32_MIN;
    }
    double r = floor(x);
    const double rest = x - r;
    // An exact half moves up only from an odd floor. For 0.0, x is -0.5 and the floor -1 is odd,
    // so the result is 0.
    if (rest > 0.5 || (rest == 0.5 && fmod(r, 2.0) != 0.0)) {
        r += 1.0;
    }
    return static_cast<int32_t>(r);
}
