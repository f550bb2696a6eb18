// OpenGL ES 1.1 fog, points, shade model and the user clip plane: the
// commands keep their values, write what the generated programs read into
// the uniform blocks and keep the matching key bits current.
#include <math.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/fixed/gles_fixed_internal.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

// The fog equations rewritten for base-2 exponentials: log2(e) and
// sqrt(log2(e)).
constexpr float kLog2E = 1.442695f;
// Its square is 1.442695, so exp(-(d * z)^2) equals 2^-((d * z * 1.2011224)^2): the factor can be
// applied to the density before squaring.
constexpr float kSqrtLog2E = 1.2011224f;

// Upper bound for the maximum size written to the vertex block, and the default maximum.
constexpr float kLargestPoint = 1024.0f;

// For commands that report missing fixed-function state in the log; the others call
// gles_fixed_state_get and return silently.
gles_fixed_state* StateOrLog(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "params are NULL");
    }
    return state;
}

// Factor applied to the fog distance, by mode code rather than GL enumerant. The linear factor
// (end - z) / (end - start) splits into an offset plus scale * z: start 10 and end 50 give scale
// -0.025 and offset 1.25, so z = 30 yields 1.25 - 0.75 = 0.5.
float FogScale(const gles_fixed_state* state)
{
    switch (state->fog_mode) {
    case 1: {
        const float span = state->fog_end - state->fog_start;
        // Equal start and end would divide by zero; the scale becomes -1 and PublishFogOffset
        // writes 0 to match.
        return span == 0.0f ? -1.0f : -1.0f / span;
    }
    case 2:
        return state->fog_density * kLog2E;
    case 3:
        return state->fog_density * kSqrtLog2E;
    default:
        return 0.0f;
    }
}

// Has to run after a change of mode, density, start or end, since each can alter the scale.
void PublishFogScale(gles_fixed_state* state)
{
    const float scale = FogScale(state);
    gles_fixed_publish_vertex(state, kGlesFixedVertexFogScale, &scale, 1);
}

// Depends on start and end but not on the mode, so it is kept current in the exponential modes
// too, and a switch to linear needs only a new scale.
void PublishFogOffset(gles_fixed_state* state)
{
    const float span = state->fog_end - state->fog_start;
    const float offset = span == 0.0f ? 0.0f : state->fog_end / span;
    gles_fixed_publish_fragment(state, kGlesFixedFragmentFogOffset, &offset, 1);
}

// These codes are what the state and the fragment key store. 0 stands for no valid mode, which Fog
// turns into an error.
uint32_t FogModeCode(int32_t mode)
{
    switch (mode) {
    case GL_LINEAR:
        return 1;
    case GL_EXP:
        return 2;
    case GL_EXP2:
        return 3;
    default:
        return 0;
    }
}

float Clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN gives 0
}

// The fog body over float values; `mode` is the mode value as an integer
// (and `mode_valid` whether the value was one).
void Fog(gles_context* context, GLenum pname, const float* values, int32_t mode, bool mode_valid)
{
    switch (pname) {
    case GL_FOG_DENSITY:
        // Written as a negated comparison so that NaN is refused along with negative densities.
        if (!(values[0] >= 0.0f)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        if (gles_fixed_state* state = StateOrLog(context); state != nullptr) {
            state->fog_density = values[0];
            PublishFogScale(state);
        }
        return;
    case GL_FOG_START:
    case GL_FOG_END:
        if (gles_fixed_state* state = StateOrLog(context); state != nullptr) {
            (pname == GL_FOG_START ? state->fog_start : state->fog_end) = values[0];
            // Both values derive from end - start, so changing either limit refreshes the two
            // blocks.
            PublishFogOffset(state);
            PublishFogScale(state);
        }
        return;
    case GL_FOG_MODE: {
        const uint32_t code = mode_valid ? FogModeCode(mode) : 0;
        if (code == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        gles_fixed_state* state = StateOrLog(context);
        // Setting the current mode again touches neither the key nor the block. Otherwise the mode
        // is stored first, because the encoding and the scale both read it from the state.
        if (state != nullptr && code != state->fog_mode) {
            state->fog_mode = code;
            gles_fixed_encode_fog(context);
            PublishFogScale(state);
        }
        return;
    }
    case GL_FOG_COLOR:
        if (gles_fixed_state* state = StateOrLog(context); state != nullptr) {
            // Reads four floats, so callers must supply that many for GL_FOG_COLOR. Components are
            // stored clamped: 1.5 becomes 1 and -0.2 becomes 0.
            for (uint32_t i = 0; i < 4; ++i) {
                state->fog_colour[i] = Clamp01(values[i]);
            }
            gles_fixed_publish_fragment(state, kGlesFixedFragmentFogColour, state->fog_colour, 4);
        }
        return;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
}

// An enumerant passed as a float: a float that is not exactly an integer
// names none.
bool EnumFromFloat(float value, int32_t* out)
{
    // Converting a float outside the int32 range is undefined in C++, so the range is tested
    // first; NaN fails it as well. The upper bound is exclusive because 2147483648 itself does not
    // fit.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        return false;
    }
    *out = static_cast<int32_t>(value);
    // 2048.0 passes and names GL_EXP, while 2048.5 truncates to 2048, differs from the input and
    // is refused.
    return static_cast<float>(*out) == value;
}

int32_t FixedCopy(float value)
{
    int32_t fixed = 0;
    gles_convert_value(&fixed, GLES_VALUE_FIXED, &value, 1, GLES_VALUE_FLOAT);
    return fixed;
}

// One of the three sizes, with its fixed copy; the value is already known
// to be non-negative.
void StorePointParameter(gles_fixed_state* state, GLenum pname, float value, int32_t fixed)
{
    // Each case keeps the float and fixed forms together, so both must describe the same value.
    switch (pname) {
    case GL_POINT_SIZE_MIN:
        state->point_min = value;
        state->point_min_fixed = fixed;
        // The minimum goes through its own function because the published slot also depends on the
        // smoothing and sprite flags.
        gles_fixed_publish_point_minimum(state);
        break;
    case GL_POINT_SIZE_MAX: {
        state->point_max = value;
        state->point_max_fixed = fixed;
        // The state keeps the value as given while the block gets at most 1024: a maximum of 2000
        // is stored as 2000 and published as 1024.
        const float slot = fminf(value, kLargestPoint);
        gles_fixed_publish_vertex(state, kGlesFixedVertexPointMax, &slot, 1);
        break;
    }
    // Any other name lands here, so callers check with IsPointSize first.
    default: {
        state->point_fade = value;
        state->point_fade_fixed = fixed;
        const float zero = 0.0f;
        gles_fixed_publish_vertex(state, kGlesFixedVertexPointFade, &zero, 1);
        break;
    }
    }
}

// Leaves out GL_POINT_DISTANCE_ATTENUATION, which takes three values and follows a separate path.
bool IsPointSize(GLenum pname)
{
    return pname == GL_POINT_SIZE_MIN || pname == GL_POINT_SIZE_MAX || pname == GL_POINT_FADE_THRESHOLD_SIZE;
}

void PointAttenuation(gles_context* context, const float* v)
{
    gles_fixed_state* state = StateOrLog(context);
    if (state == nullptr) {
        return;
    }
    gles_fixed_publish_vertex(state, kGlesFixedVertexPointAttenuation, v, 3);
    // Coefficients (1, 0, 0) divide the size by sqrt(1), leaving it unchanged, so the key bit is
    // cleared. While it is set, gles_fixed_update_point_state treats the size as varying.
    const bool plain = v[0] == 1.0f && v[1] == 0.0f && v[2] == 0.0f;
    uint32_t& vk = state->vertex_key.words[0];
    vk = plain ? vk & ~kGlesVkPointAttenuation : vk | kGlesVkPointAttenuation;
}

// Widens a smooth point for rasterisation. Below 2 it adds half a pixel, so 1.5 gives 2.0; from 2
// up it goes to just under the next whole size, so both 3.0 and 3.7 give 3.99609375.
float SmoothRasterSize(float size)
{
    if (size < 2.0f) {
        return size + 0.5f;
    }
    return floorf(size) + 1.0f - 1.0f / 256.0f;
}

}  // namespace

void gles_fixed_publish_point_minimum(gles_fixed_state* state)
{
    // Point sprites override smoothing: the test holds only with the smooth flag set and the
    // sprite flag clear.
    const bool smooth = (state->flags & (kGlesFixedPointSmooth | kGlesFixedPointSprite)) == kGlesFixedPointSmooth;
    // A minimum of 0 is published as 1.0, or as 1.5 with smoothing. The slot goes stale when
    // either flag changes, until this runs again.
    const float slot = fmaxf(state->point_min, 1.0f) + (smooth ? 0.5f : 0.0f);
    gles_fixed_publish_vertex(state, kGlesFixedVertexPointMin, &slot, 1);
}

// Combines the enable flag with the stored mode, so it must run after either changes.
void gles_fixed_encode_fog(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    const bool on = (state->flags & kGlesFixedFog) != 0;
    uint32_t& vk = state->vertex_key.words[0];
    vk = on ? vk | kGlesVkFog : vk & ~kGlesVkFog;
    // Disabled fog puts 0 in the field but leaves fog_mode alone, so enabling it again brings back
    // the chosen mode.
    gles_fixed_fragment_key_set(&state->fragment_key, 0, kGlesFkFogShift, kGlesFkFogWidth, on ? state->fog_mode : 0);
}

void gles_fixed_fog_defaults(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    // Code 2 is GL_EXP. With density 1, start 0 and end 1 the published scale is 1.442695 and the
    // offset 1.
    state->fog_mode = 2;
    state->fog_density = 1.0f;
    state->fog_start = 0.0f;
    state->fog_end = 1.0f;
    // The fields must be filled in first, since the encoding and both publish calls read them from
    // the state.
    gles_fixed_encode_fog(context);
    PublishFogScale(state);
    PublishFogOffset(state);
}

void gles_fogf(gles_context* context, GLenum pname, GLfloat value)
{
    int32_t mode = 0;
    // A value that is no integer, such as a density of 0.5, is fine here: only GL_FOG_MODE looks
    // at the result.
    const bool valid = EnumFromFloat(value, &mode);
    // Fog would read four floats for a colour, and there is just the one behind &value.
    if (pname == GL_FOG_COLOR) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    Fog(context, pname, &value, mode, valid);
}

void gles_fogfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint /*count*/)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    int32_t mode = 0;
    const bool valid = EnumFromFloat(params[0], &mode);
    Fog(context, pname, params, mode, valid);
}

void gles_fogx(gles_context* context, GLenum pname, GLfixed param)
{
    // The colour is left out because a single value cannot supply its four components.
    if (pname != GL_FOG_DENSITY && pname != GL_FOG_START && pname != GL_FOG_END && pname != GL_FOG_MODE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    const float value = gles_fixed_to_float(param);
    // The mode is passed as the raw integer, not as 16.16: GL_LINEAR arrives as 9729, which the
    // fixed conversion would turn into about 0.148.
    Fog(context, pname, &value, param, true);
}

void gles_fogxv(gles_context* context, GLenum pname, const GLfixed* param)
{
    if (param == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    float values[4] = {};
    // Only the colour reads beyond the first element, as the caller's array may hold just one
    // value for the other names.
    const uint32_t n = pname == GL_FOG_COLOR ? 4 : 1;
    for (uint32_t i = 0; i < n; ++i) {
        values[i] = gles_fixed_to_float(param[i]);
    }
    // Raw first element for the mode, as in gles_fogx; for the other names Fog ignores it.
    Fog(context, pname, values, param[0], true);
}

void gles_fixed_point_defaults(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    state->point_size = 1.0f;
    state->point_size_fixed = 0x10000;
    // Zero is kept in the state, while gles_fixed_publish_point_minimum raises the slot to at
    // least 1.
    StorePointParameter(state, GL_POINT_SIZE_MIN, 0.0f, 0);
    // 1024 in 16.16 is 67108864, which fits a 32-bit integer.
    StorePointParameter(state, GL_POINT_SIZE_MAX, kLargestPoint, 1024 * 0x10000);
    StorePointParameter(state, GL_POINT_FADE_THRESHOLD_SIZE, 1.0f, 0x10000);
    // The neutral coefficients, which clear the attenuation bit in the vertex key.
    const float attenuation[3] = {1, 0, 0};
    PointAttenuation(context, attenuation);
}

void gles_point_size(gles_context* context, GLfloat size)
{
    // NaN fails the comparison and is refused together with zero and negative sizes.
    if (!(size > 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
        return;
    }
    if (gles_fixed_state* state = gles_fixed_state_get(context); state != nullptr) {
        // Nothing is published here; gles_fixed_update_point_state picks the size up at the next
        // draw of points.
        state->point_size = size;
        state->point_size_fixed = FixedCopy(size);
    }
}

void gles_point_sizex(gles_context* context, GLfixed size)
{
    if (size <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
        return;
    }
    if (gles_fixed_state* state = gles_fixed_state_get(context); state != nullptr) {
        state->point_size = gles_fixed_to_float(size);
        // Keeps the caller's exact value, since a float has 24 significant bits and may round a
        // large fixed number.
        state->point_size_fixed = size;
    }
}

void gles_point_parameterfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint /*count*/)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // Handled before the sign test below, which applies to the three sizes only; the coefficients
    // are taken as given.
    if (pname == GL_POINT_DISTANCE_ATTENUATION) {
        PointAttenuation(context, params);
        return;
    }
    if (!IsPointSize(pname)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (!(params[0] >= 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (gles_fixed_state* state = StateOrLog(context); state != nullptr) {
        StorePointParameter(state, pname, params[0], FixedCopy(params[0]));
    }
}

// The scalar form checks the value before the name.
void gles_point_parameterf(gles_context* context, GLenum pname, GLfloat value)
{
    if (!(value >= 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    // One scalar cannot supply the three coefficients that gles_point_parameterfv would read.
    if (pname == GL_POINT_DISTANCE_ATTENUATION) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_point_parameterfv(context, pname, &value, 1);
}

void gles_point_parameterx(gles_context* context, GLenum pname, GLfixed param)
{
    // As in the float scalar form, a bad value is reported ahead of a bad name.
    if (param < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (!IsPointSize(pname)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (gles_fixed_state* state = StateOrLog(context); state != nullptr) {
        StorePointParameter(state, pname, gles_fixed_to_float(param), param);
    }
}

void gles_point_parameterxv(gles_context* context, GLenum pname, const GLfixed* params, GLuint /*count*/)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (pname == GL_POINT_DISTANCE_ATTENUATION) {
        const float values[3] = {gles_fixed_to_float(params[0]), gles_fixed_to_float(params[1]),
                                 gles_fixed_to_float(params[2])};
        PointAttenuation(context, values);
        return;
    }
    // The remaining names take one value, so the scalar form does their checks and the store.
    gles_point_parameterx(context, pname, params[0]);
}

void gles_fixed_update_point_state(gles_context* context, uint32_t primitive_class)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    uint32_t& vk = state->vertex_key.words[0];
    uint32_t& fk = state->fragment_key.words[0];
    // Cleared for every primitive class, so a bit left by an earlier draw of smooth points does
    // not leak into lines or triangles.
    fk &= ~kGlesFkSmoothPoints;
    if (primitive_class != 1) {
        vk &= ~kGlesVkPointSizeVaries;
        if (primitive_class == 2 || primitive_class == 4 || primitive_class == 6) {
            gles_set_line_width_state(context, GlesState::S(context).line_width_effective);
        }
        return;
    }
    int array = 0;
    gles_client_array_enabled(context, GL_POINT_SIZE_ARRAY_OES, &array);
    // The size varies by vertex when a point size array is enabled or attenuation is on; otherwise
    // one raster size serves the whole draw.
    const bool varies = array != 0 || (vk & kGlesVkPointAttenuation) != 0;
    const bool smooth = (state->flags & (kGlesFixedPointSmooth | kGlesFixedPointSprite)) == kGlesFixedPointSmooth;
    if (smooth) {
        fk |= kGlesFkSmoothPoints;
    }
    if (varies) {
        // Supplies the size as the current value of attribute 1, which GL uses for each vertex
        // while that attribute has no array enabled.
        gles_set_current_attrib(context, 1, state->point_size, 0.0f, 0.0f, 0.0f);
    } else {
        float minimum = 0.0f;
        float maximum = 0.0f;
        // The slots are read back instead of point_min and point_max because they already include
        // the floor of 1, the smoothing half pixel and the 1024 cap.
        memcpy(&minimum, state->vertex_block + kGlesFixedVertexPointMin, 4);
        memcpy(&maximum, state->vertex_block + kGlesFixedVertexPointMax, 4);
        // The minimum wins over a smaller maximum: minimum 8, maximum 4 and size 6 give 8.
        float size = minimum >= state->point_size ? minimum : fminf(maximum, state->point_size);
        // With smoothing, size 3 becomes 3.99609375, while sizes of 5 and up are used unchanged.
        if (smooth && size < 5.0f) {
            size = SmoothRasterSize(size);
        }
        gles_state& s = GlesState::S(context);
        // Compared before the assignment below, which would otherwise hide the change from the
        // counter.
        GlesState::CountChange(context, GLES_COUNTER_RASTER, size != s.point_size_raster);
        s.point_size_raster = size;
    }
    vk = varies ? vk | kGlesVkPointSizeVaries : vk & ~kGlesVkPointSizeVaries;
}

void gles_shade_model(gles_context* context, GLenum mode)
{
    if (mode != GL_FLAT && mode != GL_SMOOTH) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    // Both keys carry the bit so that the vertex and fragment programs are generated for the same
    // kind of interpolation.
    const bool flat = mode == GL_FLAT;
    uint32_t& vk = state->vertex_key.words[0];
    uint32_t& fk = state->fragment_key.words[0];
    vk = flat ? vk | kGlesVkFlat : vk & ~kGlesVkFlat;
    fk = flat ? fk | kGlesFkFlat : fk & ~kGlesFkFlat;
}

void gles_clip_planef(gles_context* context, GLenum plane, const GLfloat* equation, GLuint /*count*/)
{
    if (plane != GL_CLIP_PLANE0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PLANE);
        return;
    }
    if (equation == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    // A plane goes to eye space by the inverse transpose of the
    // model-view; a singular model-view leaves the plane as it was.
    gles_matrix inverse;
    // Uses the model-view in force at this call, so later matrix changes do not move the plane.
    if (UtilsMathMat4Inverse(&inverse, gles_fixed_model_view(state)) != 0) {
        return;
    }
    gles_matrix transposed;
    UtilsMathMat4Transpose(&transposed, &inverse);
    const UtilsMathVec4 eye =
        UtilsMathMat4TransformVec4(&transposed, {equation[0], equation[1], equation[2], equation[3]});
    const float stored[4] = {eye.x, eye.y, eye.z, eye.w};
    // The state keeps the eye-space plane with its original signs, which is what
    // gles_get_clip_planef returns.
    memcpy(state->clip_plane, stored, sizeof(stored));
    float sign = 0.0f;
    float largest = 0.0f;
    // Finds the sign of the coefficient with the largest magnitude; on a tie the earlier one
    // decides. An all-zero plane leaves the sign at 0.
    for (float v : stored) {
        if (fabsf(v) > largest) {
            largest = fabsf(v);
            sign = v > 0.0f ? 1.0f : -1.0f;
        }
    }
    // Only signs change, not lengths: (0, -2, 0, 1) has sign -1 and is published as (0, 2, 0, -1).
    // Multiplying by the sign sent to the fragment block gives back the original plane.
    const float normalised[4] = {stored[0] * sign, stored[1] * sign, stored[2] * sign, stored[3] * sign};
    gles_fixed_publish_vertex(state, kGlesFixedVertexClipPlane, normalised, 4);
    gles_fixed_publish_fragment(state, kGlesFixedFragmentClipSign, &sign, 1);
}

void gles_clip_planex(gles_context* context, GLenum plane, const GLfixed* equation)
{
    // Passed on as null so that the float form picks the error: an invalid plane is reported ahead
    // of the null input.
    if (equation == nullptr) {
        gles_clip_planef(context, plane, nullptr, 4);
        return;
    }
    const float values[4] = {gles_fixed_to_float(equation[0]), gles_fixed_to_float(equation[1]),
                             gles_fixed_to_float(equation[2]), gles_fixed_to_float(equation[3])};
    gles_clip_planef(context, plane, values, 4);
}

void gles_get_clip_planef(gles_context* context, GLenum plane, GLfloat* equation, GLuint /*size*/)
{
    if (plane != GL_CLIP_PLANE0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PLANE);
        return;
    }
    if (equation == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (const gles_fixed_state* state = gles_fixed_state_get(context); state != nullptr) {
        memcpy(equation, state->clip_plane, sizeof(state->clip_plane));
    }
}

void gles_get_clip_planex(gles_context* context, GLenum plane, GLfixed* equation)
{
    float values[4] = {};
    // A null output is forwarded so the float query raises the same errors in the same order.
    gles_get_clip_planef(context, plane, equation != nullptr ? values : nullptr, 16);
    // Repeats the query's checks so that the caller's array is written only when no error was
    // raised. Without fixed-function state the zeros from the initialiser are returned.
    if (plane == GL_CLIP_PLANE0 && equation != nullptr) {
        gles_convert_value(equation, GLES_VALUE_FIXED, values, 4, GLES_VALUE_FLOAT);
    }
}
