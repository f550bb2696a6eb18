// The library's instances of the entry layer's own OpenGL ES 1.1 bodies.
#include "gles/api/gles_es1_bodies.h"

#include <math.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/gles_convert.h"
#include "gles/cstate/gles_error.h"
#include "gles/cstate/placeholders/gles_state_later.h"

namespace {

// Single precision, bits 0x3C8EFA35.
constexpr float kRadiansPerDegree = 0.017453292f;

// Uniform offsets of the values these bodies publish.
constexpr uint32_t kVertexShininess = 24;
constexpr uint32_t kVertexFogScale = 28;
constexpr uint32_t kVertexPointMin = 80;
constexpr uint32_t kVertexPointMax = 84;
constexpr uint32_t kVertexPointFade = 88;
constexpr uint32_t kFragmentFogEndRatio = 412;

// Vertex key bit 14: the shader computes the eye distance for fog;
// fragment key bits 27..28: the fog mode code.
constexpr uint32_t kVertexKeyFogDistance = 1u << 14;
constexpr uint32_t kFragmentKeyFogShift = 27;
constexpr uint32_t kFragmentKeyFogMask = 3u << kFragmentKeyFogShift;

// The fog equations rewritten for base-2 exponentials: log2(e) and
// sqrt(log2(e)).
constexpr float kLog2E = 1.442695f;
constexpr float kSqrtLog2E = 1.2011224f;

constexpr float kLargestPoint = 1024.0f;

void PublishVertex(gles_fixed_state* state, uint32_t offset, float value)
{
    gles_fixed_publish(state->vertex_block, kGlesFixedVertexBlockSize, offset, &value, sizeof(value));
}

void PublishFragment(gles_fixed_state* state, uint32_t offset, float value)
{
    gles_fixed_publish(state->fragment_block, kGlesFixedFragmentBlockSize, offset, &value, sizeof(value));
}

// The state to publish from; without one the new value cannot reach the
// shaders, which is logged.
gles_fixed_state* PublishingState(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "params are NULL");
    }
    return state;
}

// An enumerant passed as a float: truncated toward zero; a float that is
// not exactly an integer names no enumerant.  -2^31 is one: it truncates
// to itself, and is then refused as a value, not as a fraction.
bool EnumFromFloat(float value, int32_t* out)
{
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        return false;
    }
    const int32_t i = static_cast<int32_t>(value);
    *out = i;
    return static_cast<float>(i) == value;
}

int32_t FixedCopy(float value)
{
    int32_t fixed = 0;
    gles_convert_value(&fixed, GLES_VALUE_FIXED, &value, 1, GLES_VALUE_FLOAT);
    return fixed;
}

float FogScale(const gles_fixed_state* state)
{
    switch (state->fog_mode) {
    case 1: {
        const float span = state->fog_end - state->fog_start;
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

// GL value to code of each texture-environment field; -1: no code.
int32_t EnvModeCode(int32_t v)
{
    switch (v) {
    case GL_REPLACE: return 0;
    case GL_ADD: return 1;
    case GL_MODULATE: return 2;
    case GL_DECAL: return 3;
    case GL_BLEND: return 4;
    case GL_COMBINE: return 5;
    default: return -1;
    }
}

int32_t CombineCode(int32_t v, bool rgb)
{
    switch (v) {
    case GL_REPLACE: return 0;
    case GL_MODULATE: return 1;
    case GL_ADD: return 2;
    case GL_ADD_SIGNED: return 3;
    case GL_INTERPOLATE: return 4;
    case GL_SUBTRACT: return 5;
    case GL_DOT3_RGB: return rgb ? 6 : -1;
    case GL_DOT3_RGBA: return rgb ? 7 : -1;
    default: return -1;
    }
}

bool SourceCode(int32_t v, uint32_t* code, uint8_t* unit)
{
    if (v >= GL_TEXTURE0 && v <= GL_TEXTURE7) {
        *code = 0;
        *unit = static_cast<uint8_t>(v - GL_TEXTURE0);
        return true;
    }
    *unit = 255;
    switch (v) {
    case GL_TEXTURE: *code = 0; return true;
    case GL_CONSTANT: *code = 1; return true;
    case GL_PRIMARY_COLOR: *code = 2; return true;
    case GL_PREVIOUS: *code = 3; return true;
    default: return false;
    }
}

int32_t OperandCode(int32_t v, bool rgb)
{
    switch (v) {
    case GL_SRC_COLOR: return rgb ? 0 : -1;
    case GL_ONE_MINUS_SRC_COLOR: return rgb ? 1 : -1;
    case GL_SRC_ALPHA: return 2;
    case GL_ONE_MINUS_SRC_ALPHA: return 3;
    default: return -1;
    }
}

// A GL_TEXTURE_ENV parameter of one unit; an error leaves the record.
void SetTexEnv(gles_context* context, gles_fixed_tex_env* env, GLenum pname, int32_t i)
{
    int32_t code = -1;
    switch (pname) {
    case GL_TEXTURE_ENV_MODE:
        code = EnvModeCode(i);
        if (code >= 0) {
            env->mode = static_cast<uint32_t>(code);
        }
        break;
    case GL_COMBINE_RGB:
    case GL_COMBINE_ALPHA:
        code = CombineCode(i, pname == GL_COMBINE_RGB);
        if (code >= 0) {
            (pname == GL_COMBINE_RGB ? env->combine_rgb : env->combine_alpha) = static_cast<uint32_t>(code);
        }
        break;
    case GL_SRC0_RGB:
    case GL_SRC1_RGB:
    case GL_SRC2_RGB:
    case GL_SRC0_ALPHA:
    case GL_SRC1_ALPHA:
    case GL_SRC2_ALPHA: {
        const bool rgb = pname <= GL_SRC2_RGB;
        gles_fixed_tex_argument& arg = env->argument[pname - (rgb ? GL_SRC0_RGB : GL_SRC0_ALPHA)];
        uint32_t source = 0;
        uint8_t unit = 0;
        if (SourceCode(i, &source, &unit)) {
            code = 0;
            (rgb ? arg.source_rgb : arg.source_alpha) = source;
            (rgb ? arg.source_rgb_unit : arg.source_alpha_unit) = unit;
        }
        break;
    }
    case GL_OPERAND0_RGB:
    case GL_OPERAND1_RGB:
    case GL_OPERAND2_RGB:
    case GL_OPERAND0_ALPHA:
    case GL_OPERAND1_ALPHA:
    case GL_OPERAND2_ALPHA: {
        const bool rgb = pname <= GL_OPERAND2_RGB;
        gles_fixed_tex_argument& arg = env->argument[pname - (rgb ? GL_OPERAND0_RGB : GL_OPERAND0_ALPHA)];
        code = OperandCode(i, rgb);
        if (code >= 0) {
            (rgb ? arg.operand_rgb : arg.operand_alpha) = static_cast<uint32_t>(code);
        }
        break;
    }
    case GL_RGB_SCALE:
    case GL_ALPHA_SCALE:
        if (i != 1 && i != 2 && i != 4) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        (pname == GL_RGB_SCALE ? env->rgb_scale : env->alpha_scale) = static_cast<uint8_t>(i);
        return;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (code < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    }
}

// The selected matrix times m; an identity matrix is replaced by m, bytes
// and all, instead.
void PostMultiply(gles_fixed_matrices* matrices, const gles_matrix& m)
{
    gles_matrix* current = matrices->current;
    if (current->isIdentity) {
        *current = m;
    } else {
        UtilsMathMat4Multiply(current, current, &m);
        current->isIdentity = false;
    }
    matrices->change_mask |= matrices->current_bit;
}

// The projections multiply also an identity matrix, and leave no byte set.
void PostMultiplyProjection(gles_fixed_matrices* matrices, const gles_matrix& m)
{
    gles_matrix* current = matrices->current;
    UtilsMathMat4Multiply(current, current, &m);
    current->isIdentity = false;
    current->isLinear = false;
    matrices->change_mask |= matrices->current_bit;
}

gles_fixed_matrices* Matrices(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    return state != nullptr ? &state->matrices : nullptr;
}

}  // namespace

void gles_rotatef(gles_context* context, GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    gles_fixed_matrices* matrices = Matrices(context);
    if (matrices == nullptr) {
        return;
    }
    // A zero axis is used as it is.
    UtilsMathVec3 axis{x, y, z};
    const float length = UtilsMathVec3Magnitude(axis);
    if (length > 0.0f && length != 1.0f) {
        axis = UtilsMathVec3Scale(axis, 1.0f / length);
    }
    gles_matrix rotation;
    UtilsMathMat4MakeRotation(&rotation, angle * kRadiansPerDegree, axis.x, axis.y, axis.z);
    PostMultiply(matrices, rotation);
}

void gles_translatef(gles_context* context, GLfloat x, GLfloat y, GLfloat z)
{
    gles_fixed_matrices* matrices = Matrices(context);
    if (matrices != nullptr) {
        gles_matrix translation;
        UtilsMathMat4MakeTranslation(&translation, x, y, z);
        PostMultiply(matrices, translation);
    }
}

void gles_scalef(gles_context* context, GLfloat x, GLfloat y, GLfloat z)
{
    gles_fixed_matrices* matrices = Matrices(context);
    if (matrices != nullptr) {
        gles_matrix scale;
        UtilsMathMat4MakeScale(&scale, x, y, z);
        PostMultiply(matrices, scale);
    }
}

void gles_frustumf(gles_context* context, GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_value,
                   GLfloat far_value)
{
    if (near_value <= 0.0f || far_value <= 0.0f || left - right == 0.0f || bottom - top == 0.0f ||
        near_value - far_value == 0.0f) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_FRUSTUM);
        return;
    }
    gles_fixed_matrices* matrices = Matrices(context);
    if (matrices != nullptr) {
        gles_matrix frustum;
        UtilsMathMat4MakeFrustum(&frustum, left, right, bottom, top, near_value, far_value);
        PostMultiplyProjection(matrices, frustum);
    }
}

// Near and far may be zero or negative.
void gles_orthof(gles_context* context, GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_value,
                 GLfloat far_value)
{
    if (left - right == 0.0f || bottom - top == 0.0f || near_value - far_value == 0.0f) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_ORTHO);
        return;
    }
    gles_fixed_matrices* matrices = Matrices(context);
    if (matrices != nullptr) {
        gles_matrix ortho;
        UtilsMathMat4MakeOrtho(&ortho, left, right, bottom, top, near_value, far_value);
        PostMultiplyProjection(matrices, ortho);
    }
}

void gles_light_modelf(gles_context* context, GLenum pname, GLfloat value)
{
    if (pname != GL_LIGHT_MODEL_TWO_SIDE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    const uint32_t flags = value != 0.0f ? state->flags | kGlesFixedTwoSide : state->flags & ~kGlesFixedTwoSide;
    if (flags != state->flags) {
        state->flags = flags | kGlesFixedLightingChanged;
    }
}

// Front and back share one shininess; the lighting-changed bit is not set.
void gles_materialf(gles_context* context, GLenum face, GLenum pname, GLfloat value)
{
    if (face != GL_FRONT_AND_BACK) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FACE_NOT_ACCEPTED);
        return;
    }
    if (pname != GL_SHININESS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (!(value >= 0.0f && value <= 128.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_EXPONENT_RANGE);
        return;
    }
    gles_fixed_state* state = PublishingState(context);
    if (state == nullptr) {
        return;
    }
    state->shininess = value;
    PublishVertex(state, kVertexShininess, value);
}

void gles_fogf(gles_context* context, GLenum pname, GLfloat value)
{
    if (pname < GL_FOG_DENSITY || pname > GL_FOG_MODE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    int32_t mode = 0;
    uint32_t code = 0;
    if (pname == GL_FOG_DENSITY && !(value >= 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (pname == GL_FOG_MODE) {
        code = EnumFromFloat(value, &mode) ? FogModeCode(mode) : 0;
        if (code == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
    }
    gles_fixed_state* state = PublishingState(context);
    if (state == nullptr) {
        return;
    }
    switch (pname) {
    case GL_FOG_DENSITY:
        state->fog_density = value;
        break;
    case GL_FOG_START:
    case GL_FOG_END: {
        (pname == GL_FOG_START ? state->fog_start : state->fog_end) = value;
        const float span = state->fog_end - state->fog_start;
        PublishFragment(state, kFragmentFogEndRatio, span == 0.0f ? 0.0f : state->fog_end / span);
        break;
    }
    default:
        if (code == state->fog_mode) {
            return;
        }
        state->fog_mode = code;
        if ((state->flags & kGlesFixedFog) != 0) {
            state->vertex_key |= kVertexKeyFogDistance;
            state->fragment_key = (state->fragment_key & ~kFragmentKeyFogMask) | (code << kFragmentKeyFogShift);
        } else {
            state->vertex_key &= ~kVertexKeyFogDistance;
            state->fragment_key &= ~kFragmentKeyFogMask;
        }
        break;
    }
    PublishVertex(state, kVertexFogScale, FogScale(state));
}

// Only the record changes: the next fragment key is built from it.
void gles_tex_envf(gles_context* context, GLenum target, GLenum pname, GLfloat value)
{
    int32_t i = 0;
    if (!EnumFromFloat(value, &i)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    const uint32_t unit = gles_get_active_texture_unit(context) & (kGlesFixedUnits - 1);
    if (target == GL_TEXTURE_ENV) {
        gles_fixed_tex_env scratch{};
        SetTexEnv(context, state != nullptr ? &state->tex_env[unit] : &scratch, pname, i);
    } else if (target == GL_POINT_SPRITE_OES) {
        if (pname != GL_COORD_REPLACE_OES) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        } else if (state != nullptr) {
            state->tex_env[unit].coord_replace = (i & 0xFF) != 0 ? 1 : 0;
        }
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    }
}

void gles_tex_genf_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat value)
{
    int32_t mode = 0;
    if (!EnumFromFloat(value, &mode)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (coord != GL_TEXTURE_GEN_STR_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_COORD_NOT_ACCEPTED);
        return;
    }
    if (pname != GL_TEXTURE_GEN_MODE_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (mode != GL_NORMAL_MAP_OES && mode != GL_REFLECTION_MAP_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state != nullptr) {
        const uint32_t unit = gles_get_active_texture_unit(context) & (kGlesFixedUnits - 1);
        state->tex_env[unit].gen_mode = mode == GL_NORMAL_MAP_OES ? 1 : 0;
    }
}

// No clamping here and nothing published: the draw preparation reads the
// size.
void gles_point_size(gles_context* context, GLfloat size)
{
    if (!(size > 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state != nullptr) {
        state->point_size = size;
        state->point_size_fixed = FixedCopy(size);
    }
}

void gles_point_parameterf(gles_context* context, GLenum pname, GLfloat value)
{
    if (!(value >= 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (pname != GL_POINT_SIZE_MIN && pname != GL_POINT_SIZE_MAX && pname != GL_POINT_FADE_THRESHOLD_SIZE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_fixed_state* state = PublishingState(context);
    if (state == nullptr) {
        return;
    }
    switch (pname) {
    case GL_POINT_SIZE_MIN: {
        state->point_min = value;
        state->point_min_fixed = FixedCopy(value);
        // A smooth point that is no sprite needs half a pixel more.
        const bool smooth = (state->flags & (kGlesFixedPointSmooth | kGlesFixedPointSprite)) == kGlesFixedPointSmooth;
        PublishVertex(state, kVertexPointMin, fmaxf(value, 1.0f) + (smooth ? 0.5f : 0.0f));
        break;
    }
    case GL_POINT_SIZE_MAX:
        state->point_max = value;
        state->point_max_fixed = FixedCopy(value);
        PublishVertex(state, kVertexPointMax, fminf(value, kLargestPoint));
        break;
    default:
        state->point_fade = value;
        state->point_fade_fixed = FixedCopy(value);
        PublishVertex(state, kVertexPointFade, 0.0f);
        break;
    }
}

void gles_color4f(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    gles_color4f_with<GlesDirect>(context, red, green, blue, alpha);
}

void gles_normal3f(gles_context* context, GLfloat nx, GLfloat ny, GLfloat nz)
{
    gles_normal3f_with<GlesDirect>(context, nx, ny, nz);
}

void gles_multi_tex_coord4f(gles_context* context, GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q)
{
    gles_multi_tex_coord4f_with<GlesDirect>(context, target, s, t, r, q);
}
