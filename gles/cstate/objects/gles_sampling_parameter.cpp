// The sampling parameters textures and sampler objects share: each pname
// taken apart once, on the two records the caller names.
#include "gles/cstate/objects/gles_sampling_parameter.h"

#include <GLES2/gl2ext.h>
#include <bit>

#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"

namespace {

// Applies and answers the sampling parameters on both copies at once, through the field pointers
// of the caller's gles_sampling_object. Integer pnames enter at gles_sampling_set_integer; the
// float ones among them pass gles_sampling_float_accepted and then join the float entry in
// SetFloat. Floats are stored first and the sampler word is re-encoded from them. Both entries
// save A's word beforehand, and a difference afterwards marks the draw state's bindings. Border
// colours go their own way: built into a gles_sampling_border, then stored. Queries read A only.
constexpr float kMaxAnisotropy = 16.0f;
constexpr double kSignedScale = 2147483647.0;

void SetFlag(const gles_sampling_object& object, uint32_t bit, bool on)
{
    if (on) {
        *object.own.flags |= bit;
        *object.shared.flags |= bit;
    } else {
        *object.own.flags &= ~bit;
        *object.shared.flags &= ~bit;
    }
}

// Reads A's flag, so a min filter change has to write the flag with SetFlag before LodRange asks
// for it.
int Mipmap(const gles_sampling_object& object)
{
    return (*object.own.flags & object.mipmap_flag) != 0 ? 1 : 0;
}

// Encodes both ends of the range together from B's floats, whichever end changed. B's floats and
// the mipmap flag must therefore be written before the call, or the word would be encoded from the
// old ones.
int LodRange(gles_context* context, const gles_sampling_object& object)
{
    return gles_sampler_word_set_lod_range(context, &object.record->word, object.shared_word,
                                           *object.shared.min_lod, *object.shared.max_lod, Mipmap(object));
}

uint8_t SharedSrgbSkip(const gles_sampling_object& object)
{
    if (object.shared_srgb_skip != nullptr) {
        return *object.shared_srgb_skip;
    }
    // The flag form is brought down to 0 or 1 so that it compares directly with A's srgb_skip
    // byte.
    return (*object.shared.flags & object.shared_srgb_flag) != 0 ? 1 : 0;
}

void SetSharedSrgbSkip(const gles_sampling_object& object, uint8_t skip)
{
    if (object.shared_srgb_skip != nullptr) {
        *object.shared_srgb_skip = skip;
    } else if (skip != 0) {
        *object.shared.flags |= object.shared_srgb_flag;
    } else {
        *object.shared.flags &= ~object.shared_srgb_flag;
    }
}

// The float a float pname names in one record.
float* FloatField(const gles_sampling_values& values, GLenum pname)
{
    switch (pname) {
    case GL_TEXTURE_MIN_LOD:
        return values.min_lod;
    case GL_TEXTURE_MAX_LOD:
        return values.max_lod;
    case GL_TEXTURE_LOD_BIAS:
        return values.lod_bias;
    // Anisotropy is what remains of the four float pnames. Any other pname would land here too, so
    // callers pass only those for which gles_sampling_float_pname holds.
    default:
        return values.max_anisotropy;
    }
}

int SetFloat(gles_context* context, const gles_sampling_object& object, GLenum pname, float value)
{
    float* own = FloatField(object.own, pname);
    // The floats are compared, not their encodings. Max LODs of 20.0 and 30.0 both lie above the
    // 14.0 clamp of the word, yet going from one to the other stores the new float and returns 1.
    if (value == *own) {
        return 0;
    }
    *own = value;
    *FloatField(object.shared, pname) = value;
    gles_sampler_word* a = &object.record->word;
    switch (pname) {
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
        LodRange(context, object);
        break;
    case GL_TEXTURE_LOD_BIAS:
        gles_sampler_word_set_lod_bias(context, a, object.shared_word, value);
        break;
    default:
        gles_sampler_word_set_anisotropy(context, a, object.shared_word, value);
        break;
    }
    return 1;
}

bool SetInteger(gles_context* context, const gles_sampling_object& object, GLenum pname, int32_t value,
                int* changed)
{
    gles_sampler_word* a = &object.record->word;
    gles_sampler_word* b = object.shared_word;
    const auto u = static_cast<uint32_t>(value);
    *changed = 0;
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
        *changed = gles_sampler_word_set_mag_filter(context, a, b, u);
        // The flag is read back from the whole word, bits 0 to 2, so a change to nearest
        // magnification leaves it set while another of those bits is still on.
        SetFlag(object, object.linear_flag, gles_sampler_word_linear(*a) != 0);
        if (*changed != 0) {
            LodRange(context, object);
        }
        return true;
    case GL_TEXTURE_MIN_FILTER: {
        // Starts at the present flag because a rejected filter leaves the variable alone. The test
        // below then sees neither a changed field nor a changed flag and returns with *changed
        // still 0. A filter that differs in the flag alone still counts as a change.
        const int before = Mipmap(object);
        int mipmap = before;
        if (gles_sampler_word_set_min_filter(context, a, b, u, &mipmap) == 0 && mipmap == before) {
            return true;
        }
        SetFlag(object, object.linear_flag, gles_sampler_word_linear(*a) != 0);
        SetFlag(object, object.mipmap_flag, mipmap != 0);
        LodRange(context, object);
        *changed = 1;
        return true;
    }
    case GL_TEXTURE_WRAP_S:
        *changed = gles_sampler_word_set_wrap_s(context, a, b, u);
        return true;
    case GL_TEXTURE_WRAP_T:
        *changed = gles_sampler_word_set_wrap_t(context, a, b, u);
        return true;
    case GL_TEXTURE_WRAP_R:
        *changed = gles_sampler_word_set_wrap_r(context, a, b, u);
        return true;
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
    case GL_TEXTURE_LOD_BIAS:
    case GL_TEXTURE_MAX_ANISOTROPY_EXT: {
        // An anisotropy of 20 becomes 20.0 and is then lowered to 16.0. One of 0 records the error
        // and leaves *changed at 0, but the answer is still true because the pname itself is
        // known.
        auto as_float = static_cast<float>(value);
        if (gles_sampling_float_accepted(context, pname, &as_float)) {
            *changed = SetFloat(context, object, pname, as_float);
        }
        return true;
    }
    case GL_TEXTURE_COMPARE_MODE: {
        const int mode = gles_compare_mode_from_gl(context, u);
        if (mode < 0) {
            return true;
        }
        const bool before = (*object.own.flags & object.compare_flag) != 0;
        SetFlag(object, object.compare_flag, mode != 0);
        // The comparison mode lives in the flags and not in the word, so MarkWordChange cannot
        // notice it and the bindings are marked here.
        if (before != (mode != 0)) {
            gles_sampler_state_mark_sampler_dirty(object.record);
            *changed = 1;
        }
        return true;
    }
    case GL_TEXTURE_COMPARE_FUNC:
        *changed = gles_sampler_word_set_compare_func(context, a, b, u);
        return true;
    case GL_TEXTURE_SRGB_DECODE_EXT: {
        if (u != GL_DECODE_EXT && u != GL_SKIP_DECODE_EXT) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return true;
        }
        const uint8_t skip = u == GL_SKIP_DECODE_EXT ? 1 : 0;
        // Both copies must already hold the value before the store is skipped; A's byte may match
        // while B's still differs. The skip is outside the word as well, hence the explicit mark
        // below.
        if (skip == object.record->srgb_skip && skip == SharedSrgbSkip(object)) {
            return true;
        }
        object.record->srgb_skip = skip;
        SetSharedSrgbSkip(object, skip);
        gles_sampler_state_mark_sampler_dirty(object.record);
        *changed = 1;
        return true;
    }
    default:
        return false;
    }
}

// A change of A's word reaches the draw state's bindings here, for both
// kinds; the pnames that mark it another way do so themselves.
void MarkWordChange(const gles_sampling_object& object, gles_sampler_word before)
{
    // A parameter whose new value encodes to the same bits leaves the bindings unmarked, even when
    // the setter reported a change.
    if (object.record->word != before) {
        gles_sampler_state_mark_sampler_dirty(object.record);
    }
}

}  // namespace

bool gles_sampling_set_integer(gles_context* context, const gles_sampling_object& object, GLenum pname,
                               int32_t value, int* changed)
{
    // Saved before the call because SetInteger rewrites the word in place through object.record.
    const gles_sampler_word before = object.record->word;
    const bool shared = SetInteger(context, object, pname, value, changed);
    MarkWordChange(object, before);
    return shared;
}

int gles_sampling_set_float(gles_context* context, const gles_sampling_object& object, GLenum pname, float value)
{
    const gles_sampler_word before = object.record->word;
    const int changed = SetFloat(context, object, pname, value);
    MarkWordChange(object, before);
    return changed;
}

bool gles_sampling_float_pname(GLenum pname)
{
    return pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD || pname == GL_TEXTURE_LOD_BIAS ||
           pname == GL_TEXTURE_MAX_ANISOTROPY_EXT;
}

bool gles_sampling_float_accepted(gles_context* context, GLenum pname, float* value)
{
    if (pname != GL_TEXTURE_MAX_ANISOTROPY_EXT) {
        return true;
    }
    // Written as a negated test so that NaN, which fails every comparison, is rejected along with
    // values such as 0.5.
    if (!(*value >= 1.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    if (*value >= kMaxAnisotropy) {
        *value = kMaxAnisotropy;
    }
    return true;
}

gles_sampling_border gles_sampling_border_scaled(const GLint* params)
{
    gles_sampling_border border{};
    for (uint32_t c = 0; c < 4; ++c) {
        border.raw[c] = static_cast<uint32_t>(params[c]);
        border.converted[c] = std::bit_cast<uint32_t>(gles_parameter_scaled_int(params[c]));
    }
    // The kind is float because the converted values are. An integer query therefore maps them
    // back, 2147483647 to 1.0 to 2147483647, and does not return the raw integers.
    border.kind = GLES_BORDER_KIND_FLOAT;
    return border;
}

gles_sampling_border gles_sampling_border_of(const GLfloat* params)
{
    gles_sampling_border border{};
    for (uint32_t c = 0; c < 4; ++c) {
        border.raw[c] = std::bit_cast<uint32_t>(params[c]);
        border.converted[c] = border.raw[c];
    }
    border.kind = GLES_BORDER_KIND_FLOAT;
    return border;
}

gles_sampling_border gles_sampling_border_of(const GLint* params)
{
    // Signed and unsigned integers share their storage, so -1 is kept as 0xFFFFFFFF; only the kind
    // set below tells the queries how to read it.
    gles_sampling_border border = gles_sampling_border_of(reinterpret_cast<const GLuint*>(params));
    border.kind = GLES_BORDER_KIND_INT;
    return border;
}

gles_sampling_border gles_sampling_border_of(const GLuint* params)
{
    gles_sampling_border border{};
    for (uint32_t c = 0; c < 4; ++c) {
        border.raw[c] = params[c];
        border.converted[c] = params[c];
    }
    border.kind = GLES_BORDER_KIND_UINT;
    return border;
}

int gles_sampling_store_border(const gles_sampling_object& object, const gles_sampling_border& border)
{
    int changed = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        // Raw bits alone do not identify a colour. The scaled integer 1065353216 and the float 1.0
        // both have raw bits 0x3F800000, but convert to about 0.496 and 1.0.
        if (object.shared.border_raw[c] == border.raw[c] && object.shared.border_converted[c] == border.converted[c]) {
            continue;
        }
        changed = 1;
        object.own.border_raw[c] = border.raw[c];
        object.shared.border_raw[c] = border.raw[c];
        object.own.border_converted[c] = border.converted[c];
        object.shared.border_converted[c] = border.converted[c];
    }
    // Stored outside the comparison because equal bits can come from different forms: integer 0
    // and float 0.0 are both all zero bits, and the queries choose their conversion by the kind.
    object.record->border_kind = border.kind;
    if (changed != 0) {
        gles_sampler_state_mark_texture_dirty(object.record);
    }
    return changed;
}

bool gles_sampling_query_integer(const gles_sampling_object& object, GLenum pname, GLint* params)
{
    const gles_sampler_word word = object.record->word;
    const uint32_t flags = *object.own.flags;
    uint32_t answer = 0;
    switch (pname) {
    case GL_TEXTURE_BORDER_COLOR: {
        // The integer forms answer the integers as stored; the float
        // forms are mapped linearly, 1.0 to the largest integer.
        const uint32_t kind = object.record->border_kind;
        for (uint32_t c = 0; c < 4; ++c) {
            params[c] = kind == GLES_BORDER_KIND_INT || kind == GLES_BORDER_KIND_UINT
                            ? static_cast<GLint>(object.own.border_raw[c])
                            : gles_border_float_to_int(std::bit_cast<float>(object.own.border_converted[c]));
        }
        return true;
    }
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
    case GL_TEXTURE_LOD_BIAS:
    case GL_TEXTURE_MAX_ANISOTROPY_EXT:
        // Rounds where the float query answers the stored value: an LOD of 2.5 is answered as 2
        // and 3.5 as 4.
        params[0] = gles_parameter_float_to_int(*FloatField(object.own, pname));
        return true;
    case GL_TEXTURE_MAG_FILTER:
        answer = gles_sampler_mag_filter_to_gl(word);
        break;
    case GL_TEXTURE_MIN_FILTER:
        answer = gles_sampler_min_filter_to_gl(word, Mipmap(object));
        break;
    case GL_TEXTURE_WRAP_S:
        answer = gles_wrap_s_to_gl(word);
        break;
    case GL_TEXTURE_WRAP_T:
        answer = gles_wrap_t_to_gl(word);
        break;
    case GL_TEXTURE_WRAP_R:
        answer = gles_wrap_r_to_gl(word);
        break;
    case GL_TEXTURE_COMPARE_MODE:
        answer = (flags & object.compare_flag) != 0 ? GL_COMPARE_REF_TO_TEXTURE : GL_NONE;
        break;
    case GL_TEXTURE_COMPARE_FUNC:
        answer = gles_sampler_compare_func_to_gl(word);
        break;
    case GL_TEXTURE_SRGB_DECODE_EXT:
        answer = object.record->srgb_skip != 0 ? GL_SKIP_DECODE_EXT : GL_DECODE_EXT;
        break;
    default:
        return false;
    }
    params[0] = static_cast<GLint>(answer);
    return true;
}

bool gles_sampling_query_float(const gles_sampling_object& object, GLenum pname, GLfloat* params)
{
    if (gles_sampling_float_pname(pname)) {
        params[0] = *FloatField(object.own, pname);
        return true;
    }
    if (pname != GL_TEXTURE_BORDER_COLOR) {
        return false;
    }
    // The kind decides what the stored bits mean. 0xFFFFFFFF is answered as -1.0 for the signed
    // kind and as 4294967296.0, the nearest float, for the unsigned one; every other kind takes
    // the bits as a float.
    const uint32_t kind = object.record->border_kind;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t bits = object.own.border_converted[c];
        if (kind == GLES_BORDER_KIND_INT) {
            params[c] = static_cast<float>(static_cast<int32_t>(bits));
        } else if (kind == GLES_BORDER_KIND_UINT) {
            params[c] = static_cast<float>(bits);
        } else {
            params[c] = std::bit_cast<float>(bits);
        }
    }
    return true;
}

int32_t gles_parameter_float_to_int(float value)
{
    int32_t out = 0;
    gles_convert_value(&out, GLES_VALUE_INT, &value, 1, GLES_VALUE_FLOAT);
    return out;
}

float gles_parameter_scaled_int(int32_t value)
{
    // Divides in double because a float holds only 24 significant bits, so the result is rounded
    // once, at the end. -2147483648 gives a quotient just below -1 that rounds to exactly -1.0f.
    return static_cast<float>(static_cast<double>(value) / kSignedScale);
}
