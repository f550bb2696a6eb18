// Texture parameter commands: a change is made on the texture object
// bound at the active unit (copy A, where a change is detected) and on the
// master record (copy B) together, under the master record's lock, and
// advances the texture's version so that other contexts refresh.
#include "gles/cstate/objects/texture/gles_texture_parameter.h"

#include <GLES/gl.h>
#include <GLES/glext.h>
#include <math.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_sampler_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "umd/utils/secure/securec.h"

namespace {

// Texture targets 0..7 without the cube-map faces.
constexpr uint32_t kParameterMask = GLES_TEXTURE_CLASS_2D | GLES_TEXTURE_CLASS_LAYERED | GLES_TEXTURE_CLASS_EXTERNAL |
                                    GLES_TEXTURE_CLASS_SINGLE_SAMPLE | GLES_TEXTURE_CLASS_MULTISAMPLE;
// Device flag: external textures take any wrap.
constexpr uint32_t kDeviceExternalWraps = 0x400;
constexpr float kMaxAnisotropy = 16.0f;
constexpr double kSignedScale = 2147483647.0;

bool Es1(const gles_context* context)
{
    return context->api_version == GLES_API_ES1;
}

bool Multisample(uint32_t index)
{
    return index == GLES_TEXTURE_KIND_2D_MULTISAMPLE || index == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY;
}

bool IsWrap(GLenum pname)
{
    return pname == GL_TEXTURE_WRAP_S || pname == GL_TEXTURE_WRAP_T || pname == GL_TEXTURE_WRAP_R;
}

// What multisample targets refuse: every pname of filtering and comparison.
bool SamplingOnly(GLenum pname)
{
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
    case GL_TEXTURE_MIN_FILTER:
    case GL_TEXTURE_WRAP_S:
    case GL_TEXTURE_WRAP_T:
    case GL_TEXTURE_WRAP_R:
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
    case GL_TEXTURE_COMPARE_MODE:
    case GL_TEXTURE_COMPARE_FUNC:
        return true;
    default:
        return false;
    }
}

bool LookUp(gles_context* context, GLenum target, uint32_t* index)
{
    int32_t found = -1;
    if (gles_texture_target_index(context, kParameterMask, target, &found, nullptr) == 0 || found < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return false;
    }
    *index = static_cast<uint32_t>(found);
    return true;
}

// The target check of the setters, with the extra rules of the external
// and multisample targets.
bool CheckTarget(gles_context* context, GLenum target, GLenum pname, int32_t value, uint32_t* index)
{
    if (!LookUp(context, target, index)) {
        return false;
    }
    if (*index == GLES_TEXTURE_KIND_EXTERNAL) {
        if (pname == GL_TEXTURE_MIN_FILTER && value != GL_NEAREST && value != GL_LINEAR) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return false;
        }
        if (IsWrap(pname) && value != GL_CLAMP_TO_EDGE &&
            (context->driver_context->application_flags & kDeviceExternalWraps) == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return false;
        }
        if (pname == GL_GENERATE_MIPMAP) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM,
                           Es1(context) ? GLES_MESSAGE_TARGET_NOT_ACCEPTED : GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            return false;
        }
    }
    if (Multisample(*index) && SamplingOnly(pname)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
    if ((*index == GLES_TEXTURE_KIND_EXTERNAL || Multisample(*index)) && pname == GL_TEXTURE_BASE_LEVEL && value != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// Flushes the held-back draw and begins the update of the texture bound
// to the target at the active unit; null after recording the error.
gles_texture* Begin(gles_context* context, uint32_t index)
{
    gles_draw_flush_deferred_cb(context);
    gles_texture* texture = gles_texture_bound(context, index);
    const int status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return nullptr;
    }
    return texture;
}

void SetFlag(gles_texture* texture, uint32_t bit, bool on)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    if (on) {
        texture->flags |= bit;
        master->header.flags |= bit;
    } else {
        texture->flags &= ~bit;
        master->header.flags &= ~bit;
    }
}

int Mipmap(const gles_texture* texture)
{
    return (texture->flags & GLES_TEXTURE_FLAG_MIPMAP_FILTER) != 0 ? 1 : 0;
}

int LodRange(gles_context* context, gles_texture* texture, float min_lod, float max_lod)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    return gles_sampler_word_set_lod_range(context, &texture->sampler.word, &master->sampler_word, min_lod, max_lod,
                                           Mipmap(texture));
}

// The level rule of GL_TEXTURE_BASE_LEVEL and GL_TEXTURE_MAX_LEVEL.
void SetLevel(gles_context* context, gles_texture* texture, GLenum pname, int32_t value)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    if (pname == GL_TEXTURE_BASE_LEVEL) {
        master->base_level = value;
        texture->base_level = value;
    } else {
        master->max_level = value;
        texture->max_level = value;
    }
    texture->levels_stale = 1;
    const bool complete = (texture->flags & GLES_TEXTURE_FLAG_COMPLETENESS) == GLES_TEXTURE_MIPMAP_COMPLETE;
    const bool covered = value >= texture->effective_base && value <= texture->effective_max;
    if (complete && (texture->flags & GLES_TEXTURE_FLAG_ARENAS) == 0 && covered) {
        if (context->draw_path != nullptr) {
            context->draw_path->state.group_dirty[CSTATE_GROUP_RESOURCES] = GLES_SAMPLER_DIRTY_ALL;
        }
        gles_texture_drop_views(texture, 0);
        texture->flags |= GLES_TEXTURE_FLAG_VIEWS_MOVED;
        gles_set_change_flag(context, 1);
    } else {
        gles_texture_drop_views(texture, 1);
    }
}

void ApplySwizzle(gles_texture* texture)
{
    if (texture->surface == nullptr) {
        return;
    }
    int32_t swizzle[4];
    for (uint32_t i = 0; i < 4; ++i) {
        swizzle[i] = static_cast<int32_t>(texture->swizzle[i]);
    }
    cobj_texture_set_swizzle(texture->surface, swizzle);
}

int SwizzleCode(int32_t value)
{
    static const GLenum kCodes[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ZERO, GL_ONE};
    for (int i = 0; i < 6; ++i) {
        if (static_cast<GLenum>(value) == kCodes[i]) {
            return i;
        }
    }
    return -1;
}

uint32_t SwizzleToGl(uint32_t code)
{
    static const GLenum kCodes[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ZERO, GL_ONE};
    return code < 6 ? kCodes[code] : 0;
}

// Stores a float parameter: 1 when it changed.
int SetFloat(gles_context* context, gles_texture* texture, GLenum pname, float value)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    gles_sampler_word* a = &texture->sampler.word;
    gles_sampler_word* b = &master->sampler_word;
    switch (pname) {
    case GL_TEXTURE_MIN_LOD:
        if (value == texture->min_lod) {
            return 0;
        }
        texture->min_lod = value;
        master->min_lod = value;
        LodRange(context, texture, texture->min_lod, texture->max_lod);
        return 1;
    case GL_TEXTURE_MAX_LOD:
        if (value == texture->max_lod) {
            return 0;
        }
        texture->max_lod = value;
        master->max_lod = value;
        LodRange(context, texture, texture->min_lod, texture->max_lod);
        return 1;
    case GL_TEXTURE_LOD_BIAS:
        if (value == texture->lod_bias) {
            return 0;
        }
        texture->lod_bias = value;
        master->lod_bias = value;
        gles_sampler_word_set_lod_bias(context, a, b, value);
        return 1;
    default:  // GL_TEXTURE_MAX_ANISOTROPY_EXT, clamped by the caller
        if (value == texture->max_anisotropy) {
            return 0;
        }
        texture->max_anisotropy = value;
        master->max_anisotropy = value;
        gles_sampler_word_set_anisotropy(context, a, b, value);
        return 1;
    }
}

// Step 5 of the integer command: 1 when a stored value changed, 0 when
// nothing changed or after an error.
int Apply(gles_context* context, gles_texture* texture, GLenum pname, int32_t value)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    gles_sampler_word* a = &texture->sampler.word;
    gles_sampler_word* b = &master->sampler_word;
    const bool es1 = Es1(context);
    const auto u = static_cast<uint32_t>(value);
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER: {
        int changed = gles_sampler_word_set_mag_filter(context, a, b, u);
        SetFlag(texture, GLES_TEXTURE_FLAG_LINEAR, gles_sampler_word_linear(*a) != 0);
        if (changed != 0) {
            changed |= LodRange(context, texture, master->min_lod, master->max_lod);
        }
        return changed;
    }
    case GL_TEXTURE_MIN_FILTER: {
        int mipmap = Mipmap(texture);
        int changed = gles_sampler_word_set_min_filter(context, a, b, u, &mipmap);
        if (changed == 0 && mipmap == Mipmap(texture)) {
            return 0;
        }
        SetFlag(texture, GLES_TEXTURE_FLAG_LINEAR, gles_sampler_word_linear(*a) != 0);
        SetFlag(texture, GLES_TEXTURE_FLAG_MIPMAP_FILTER, mipmap != 0);
        LodRange(context, texture, master->min_lod, master->max_lod);
        return 1;
    }
    case GL_TEXTURE_WRAP_S:
        return gles_sampler_word_set_wrap_s(context, a, b, u);
    case GL_TEXTURE_WRAP_T:
        return gles_sampler_word_set_wrap_t(context, a, b, u);
    case GL_TEXTURE_WRAP_R:
        if (es1) {
            break;
        }
        return gles_sampler_word_set_wrap_r(context, a, b, u);
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
        if (es1) {
            break;
        }
        return SetFloat(context, texture, pname, static_cast<float>(value));
    case GL_TEXTURE_LOD_BIAS:
        return SetFloat(context, texture, pname, static_cast<float>(value));
    case GL_TEXTURE_MAX_ANISOTROPY_EXT:
        if (value < 1) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        return SetFloat(context, texture, pname, value > 16 ? kMaxAnisotropy : static_cast<float>(value));
    case GL_TEXTURE_BASE_LEVEL:
    case GL_TEXTURE_MAX_LEVEL: {
        if (es1) {
            break;
        }
        if (value < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        const int32_t current = pname == GL_TEXTURE_BASE_LEVEL ? texture->base_level : texture->max_level;
        if (value == current) {
            return 0;
        }
        SetLevel(context, texture, pname, value);
        return 1;
    }
    case GL_TEXTURE_COMPARE_MODE: {
        if (es1) {
            break;
        }
        const int mode = gles_compare_mode_from_gl(context, u);
        if (mode < 0) {
            return 0;
        }
        const bool before = (texture->flags & GLES_TEXTURE_FLAG_COMPARE) != 0;
        SetFlag(texture, GLES_TEXTURE_FLAG_COMPARE, mode != 0);
        if (before == (mode != 0)) {
            return 0;
        }
        gles_sampler_state_mark_sampler_dirty(&texture->sampler);
        return 1;
    }
    case GL_TEXTURE_COMPARE_FUNC:
        if (es1) {
            break;
        }
        return gles_sampler_word_set_compare_func(context, a, b, u);
    case GL_TEXTURE_SRGB_DECODE_EXT: {
        if (es1) {
            break;
        }
        if (u != GL_DECODE_EXT && u != GL_SKIP_DECODE_EXT) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        const uint8_t skip = u == GL_SKIP_DECODE_EXT ? 1 : 0;
        if (skip == texture->sampler.srgb_skip && skip == master->srgb_skip) {
            return 0;
        }
        texture->sampler.srgb_skip = skip;
        master->srgb_skip = skip;
        gles_sampler_state_mark_sampler_dirty(&texture->sampler);
        return 1;
    }
    case GL_TEXTURE_SWIZZLE_R:
    case GL_TEXTURE_SWIZZLE_G:
    case GL_TEXTURE_SWIZZLE_B:
    case GL_TEXTURE_SWIZZLE_A: {
        if (es1) {
            break;
        }
        const int code = SwizzleCode(value);
        if (code < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        const uint32_t component = pname - GL_TEXTURE_SWIZZLE_R;
        if (texture->swizzle[component] == static_cast<uint32_t>(code)) {
            return 0;
        }
        texture->swizzle[component] = static_cast<uint32_t>(code);
        master->swizzle[component] = static_cast<uint32_t>(code);
        ApplySwizzle(texture);
        gles_texture_drop_views(texture, 1);
        return 1;
    }
    case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT:
        if (es1) {
            break;
        }
        if (u != GL_RGBA16F && u != GL_RGBA8 && u != GL_RGB9_E5) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        if (texture->astc_precision == u) {
            return 0;
        }
        texture->astc_precision = u;
        master->astc_precision = u;
        // The texture surface takes the decode mode at the next evaluation.
        gles_texture_drop_views(texture, 1);
        return 1;
    case GL_DEPTH_STENCIL_TEXTURE_MODE: {
        if (es1) {
            break;
        }
        if (u != GL_DEPTH_COMPONENT && u != GL_STENCIL_INDEX) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        const bool stencil = u == GL_STENCIL_INDEX;
        if (((texture->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0) == stencil) {
            return 0;
        }
        SetFlag(texture, GLES_TEXTURE_FLAG_STENCIL_MODE, stencil);
        gles_texture_drop_views(texture, 1);
        texture->levels_stale = 1;
        return 1;
    }
    case GL_GENERATE_MIPMAP: {
        if (!es1) {
            break;
        }
        if (value != 0 && value != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        const bool before = (master->header.flags & GLES_TEXTURE_FLAG_GENERATE_MIPMAP) != 0;
        SetFlag(texture, GLES_TEXTURE_FLAG_GENERATE_MIPMAP, value != 0);
        return before != (value != 0) ? 1 : 0;
    }
    case GL_TEXTURE_PROTECTED_EXT: {
        if (value != 0 && value != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        if (context->protected_content == 0) {
            return 0;
        }
        const uint32_t before = master->header.flags;
        SetFlag(texture, GLES_TEXTURE_FLAG_PROTECTED, value != 0);
        SetFlag(texture, GLES_TEXTURE_FLAG_NO_COMPRESSION, true);
        return before != master->header.flags ? 1 : 0;
    }
    default:
        break;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    return 0;
}

// Border colour store; kind GLES_BORDER_KIND_FLOAT with scaled set when
// the components are signed integers to be scaled to floats.
void StoreBorder(gles_context* context, GLenum target, const uint32_t raw[4], const uint32_t converted[4],
                 uint32_t kind)
{
    uint32_t index = 0;
    if (!LookUp(context, target, &index)) {
        return;
    }
    if (Multisample(index)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_texture* texture = Begin(context, index);
    if (texture == nullptr) {
        return;
    }
    gles_texture_master* master = gles_texture_master_of(texture);
    int changed = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (master->border_colour[c] == raw[c] && master->border_converted[c] == converted[c]) {
            continue;
        }
        changed = 1;
        texture->border_colour[c] = raw[c];
        master->border_colour[c] = raw[c];
        texture->sampler.border_converted[c] = converted[c];
        master->border_converted[c] = converted[c];
    }
    texture->sampler.border_kind = kind;
    if (changed != 0) {
        gles_sampler_state_mark_texture_dirty(&texture->sampler);
    }
    gles_texture_end_update(texture, changed);
}

uint32_t FloatBits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float BitsFloat(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

int32_t FixedToInt(GLfixed value)
{
    const double x = static_cast<double>(value) / 65536.0;
    return gles_parameter_float_to_int(static_cast<float>(x));
}

GLfixed IntToFixed(int32_t value)
{
    GLfixed out = 0;
    gles_convert_value(&out, GLES_VALUE_FIXED, &value, 1, GLES_VALUE_INT);
    return out;
}

bool GetTarget(gles_context* context, GLenum target, uint32_t* index)
{
    return LookUp(context, target, index);
}

uint32_t ImmutableLevels(gles_texture* texture)
{
    if ((texture->flags & GLES_TEXTURE_FLAG_IMMUTABLE) == 0) {
        return 0;
    }
    const gles_texture_master* master = gles_texture_master_of(texture);
    uint32_t answer = 0;
    for (uint32_t level = 0; level < master->levels; ++level) {
        const gles_level_desc* desc =
            gles_texture_desc_at(master, gles_texture_grid_index(level, 0, 0, master->layers, master->faces));
        if (desc != nullptr && desc->surface.primary != nullptr) {
            answer = level + 1;
        }
    }
    return answer;
}

bool IsFloatPname(GLenum pname)
{
    return pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD || pname == GL_TEXTURE_LOD_BIAS ||
           pname == GL_TEXTURE_MAX_ANISOTROPY_EXT;
}

float FloatOf(const gles_texture* texture, GLenum pname)
{
    switch (pname) {
    case GL_TEXTURE_MIN_LOD:
        return texture->min_lod;
    case GL_TEXTURE_MAX_LOD:
        return texture->max_lod;
    case GL_TEXTURE_LOD_BIAS:
        return texture->lod_bias;
    default:
        return texture->max_anisotropy;
    }
}

}  // namespace

int32_t gles_parameter_float_to_int(float value)
{
    int32_t out = 0;
    gles_convert_value(&out, GLES_VALUE_INT, &value, 1, GLES_VALUE_FLOAT);
    return out;
}

float gles_parameter_scaled_int(int32_t value)
{
    return static_cast<float>(static_cast<double>(value) / kSignedScale);
}

void gles_tex_parameter(gles_context* context, GLenum target, GLenum pname, GLint param)
{
    uint32_t index = 0;
    if (!CheckTarget(context, target, pname, param, &index)) {
        return;
    }
    gles_texture* texture = Begin(context, index);
    if (texture == nullptr) {
        return;
    }
    const gles_sampler_word word = texture->sampler.word;
    const uint8_t srgb = texture->sampler.srgb_skip;
    const uint32_t filtering = texture->flags & (GLES_TEXTURE_FLAG_LINEAR | GLES_TEXTURE_FLAG_MIPMAP_FILTER);
    const int changed = Apply(context, texture, pname, param);
    if (texture->sampler.word != word || texture->sampler.srgb_skip != srgb) {
        gles_sampler_state_mark_sampler_dirty(&texture->sampler);
    }
    gles_texture_end_update(texture, changed);
    // Which view a unit reads depends on the filtering applied to it.
    if ((texture->flags & (GLES_TEXTURE_FLAG_LINEAR | GLES_TEXTURE_FLAG_MIPMAP_FILTER)) != filtering) {
        gles_texture_refresh_views(texture);
    }
}

void gles_tex_parameterx(gles_context* context, GLenum target, GLenum pname, GLfixed param)
{
    gles_tex_parameter(context, target, pname, param);
}

void gles_tex_parameterf(gles_context* context, GLenum target, GLenum pname, GLfloat param)
{
    if (Es1(context) || !IsFloatPname(pname)) {
        gles_tex_parameter(context, target, pname, gles_parameter_float_to_int(param));
        return;
    }
    uint32_t index = 0;
    if (!LookUp(context, target, &index)) {
        return;
    }
    if ((pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD) && Multisample(index)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (pname == GL_TEXTURE_MAX_ANISOTROPY_EXT) {
        if (!(param >= 1.0f)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        if (param >= kMaxAnisotropy) {
            param = kMaxAnisotropy;
        }
    }
    gles_texture* texture = Begin(context, index);
    if (texture == nullptr) {
        return;
    }
    const gles_sampler_word word = texture->sampler.word;
    const int changed = SetFloat(context, texture, pname, param);
    if (texture->sampler.word != word) {
        gles_sampler_state_mark_sampler_dirty(&texture->sampler);
    }
    gles_texture_end_update(texture, changed);
}

void gles_tex_parameteriv(gles_context* context, GLenum target, GLenum pname, const GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (!Es1(context) && pname == GL_TEXTURE_BORDER_COLOR) {
        uint32_t raw[4];
        uint32_t converted[4];
        for (uint32_t c = 0; c < 4; ++c) {
            raw[c] = static_cast<uint32_t>(params[c]);
            converted[c] = FloatBits(gles_parameter_scaled_int(params[c]));
        }
        StoreBorder(context, target, raw, converted, GLES_BORDER_KIND_FLOAT);
        return;
    }
    if (Es1(context) && pname == GL_TEXTURE_CROP_RECT_OES) {
        gles_tex_parameter_crop_rect(context, target, params);
        return;
    }
    gles_tex_parameter(context, target, pname, params[0]);
}

void gles_tex_parameterfv(gles_context* context, GLenum target, GLenum pname, const GLfloat* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (!Es1(context) && pname == GL_TEXTURE_BORDER_COLOR) {
        uint32_t bits[4];
        for (uint32_t c = 0; c < 4; ++c) {
            bits[c] = FloatBits(params[c]);
        }
        StoreBorder(context, target, bits, bits, GLES_BORDER_KIND_FLOAT);
        return;
    }
    if (Es1(context) && pname == GL_TEXTURE_CROP_RECT_OES) {
        int32_t rect[4];
        for (uint32_t c = 0; c < 4; ++c) {
            rect[c] = gles_parameter_float_to_int(params[c]);
        }
        gles_tex_parameter_crop_rect(context, target, rect);
        return;
    }
    gles_tex_parameterf(context, target, pname, params[0]);
}

void gles_tex_parameter_iiv(gles_context* context, GLenum target, GLenum pname, const GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_BORDER_COLOR) {
        uint32_t raw[4];
        for (uint32_t c = 0; c < 4; ++c) {
            raw[c] = static_cast<uint32_t>(params[c]);
        }
        StoreBorder(context, target, raw, raw, GLES_BORDER_KIND_INT);
        return;
    }
    gles_tex_parameteriv(context, target, pname, params);
}

void gles_tex_parameter_iuiv(gles_context* context, GLenum target, GLenum pname, const GLuint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_BORDER_COLOR) {
        StoreBorder(context, target, params, params, GLES_BORDER_KIND_UINT);
        return;
    }
    gles_tex_parameteriv(context, target, pname, reinterpret_cast<const GLint*>(params));
}

void gles_tex_parameterxv(gles_context* context, GLenum target, GLenum pname, const GLfixed* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        int32_t rect[4];
        for (uint32_t c = 0; c < 4; ++c) {
            rect[c] = FixedToInt(params[c]);
        }
        gles_tex_parameter_crop_rect(context, target, rect);
        return;
    }
    gles_tex_parameter(context, target, pname, params[0]);
}

void gles_tex_parameter_crop_rect(gles_context* context, GLenum target, const int32_t* rect)
{
    uint32_t index = 0;
    if (!LookUp(context, target, &index)) {
        return;
    }
    if (index != GLES_TEXTURE_KIND_2D && index != GLES_TEXTURE_KIND_EXTERNAL) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    gles_texture* texture = Begin(context, index);
    if (texture == nullptr) {
        return;
    }
    gles_texture_master* master = gles_texture_master_of(texture);
    int changed = 1;
    if (memcpy_s(texture->crop_rect, sizeof(texture->crop_rect), rect, sizeof(texture->crop_rect)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "Texture slave drawn coordinates memcpy_sp failed");
        changed = 0;
    } else if (memcpy_s(master->crop_rect, sizeof(master->crop_rect), rect, sizeof(master->crop_rect)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "Texture master drawn coordinates memcpy_sp failed");
        changed = 0;
    }
    gles_texture_end_update(texture, changed);
}

int gles_tex_parameter_query(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    uint32_t index = 0;
    if (!GetTarget(context, target, &index)) {
        return 0;
    }
    gles_texture* texture = gles_texture_bound(context, index);
    const gles_sampler_word word = texture->sampler.word;
    const bool es1 = Es1(context);
    const uint32_t flags = texture->flags;
    auto answer = [params](uint32_t value) {
        params[0] = static_cast<GLint>(value);
        return 1;
    };
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
        return answer(gles_sampler_mag_filter_to_gl(word));
    case GL_TEXTURE_MIN_FILTER:
        return answer(gles_sampler_min_filter_to_gl(word, Mipmap(texture)));
    case GL_TEXTURE_WRAP_S:
        return answer(gles_wrap_s_to_gl(word));
    case GL_TEXTURE_WRAP_T:
        return answer(gles_wrap_t_to_gl(word));
    case GL_GENERATE_MIPMAP:
        if (!es1) {
            break;
        }
        return answer((flags & GLES_TEXTURE_FLAG_GENERATE_MIPMAP) != 0 ? 1 : 0);
    case GL_TEXTURE_MAX_ANISOTROPY_EXT:
        params[0] = gles_parameter_float_to_int(texture->max_anisotropy);
        return 1;
    case GL_TEXTURE_CROP_RECT_OES:
        if (!es1) {
            break;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            params[c] = texture->crop_rect[c];
        }
        return 1;
    case GL_TEXTURE_PROTECTED_EXT:
        return answer(context->protected_content != 0 && (flags & GLES_TEXTURE_FLAG_PROTECTED) != 0 ? 1 : 0);
    case GL_REQUIRED_TEXTURE_IMAGE_UNITS_OES:
        return answer(1);
    case GL_TEXTURE_IMMUTABLE_FORMAT:
        return answer((flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0 ? 1 : 0);
    default:
        break;
    }
    if (!es1) {
        switch (pname) {
        case GL_TEXTURE_BORDER_COLOR:
            // The integer form answers the integers as stored; the float
            // forms are mapped linearly, 1.0 to the largest integer.
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t kind = texture->sampler.border_kind;
                params[c] = kind == GLES_BORDER_KIND_INT || kind == GLES_BORDER_KIND_UINT
                                ? static_cast<GLint>(texture->border_colour[c])
                                : gles_border_float_to_int(BitsFloat(texture->sampler.border_converted[c]));
            }
            return 1;
        case GL_TEXTURE_WRAP_R:
            return answer(gles_wrap_r_to_gl(word));
        case GL_TEXTURE_MIN_LOD:
        case GL_TEXTURE_MAX_LOD:
        case GL_TEXTURE_LOD_BIAS:
            params[0] = gles_parameter_float_to_int(FloatOf(texture, pname));
            return 1;
        case GL_TEXTURE_BASE_LEVEL:
            params[0] = texture->base_level;
            return 1;
        case GL_TEXTURE_MAX_LEVEL:
            params[0] = texture->max_level;
            return 1;
        case GL_TEXTURE_IMMUTABLE_LEVELS:
            return answer(ImmutableLevels(texture));
        case GL_TEXTURE_COMPARE_MODE:
            return answer((flags & GLES_TEXTURE_FLAG_COMPARE) != 0 ? GL_COMPARE_REF_TO_TEXTURE : GL_NONE);
        case GL_TEXTURE_COMPARE_FUNC:
            return answer(gles_sampler_compare_func_to_gl(word));
        case GL_TEXTURE_SRGB_DECODE_EXT:
            return answer(texture->sampler.srgb_skip != 0 ? GL_SKIP_DECODE_EXT : GL_DECODE_EXT);
        case GL_TEXTURE_SWIZZLE_R:
        case GL_TEXTURE_SWIZZLE_G:
        case GL_TEXTURE_SWIZZLE_B:
        case GL_TEXTURE_SWIZZLE_A:
            return answer(SwizzleToGl(texture->swizzle[pname - GL_TEXTURE_SWIZZLE_R]));
        case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT:
            return answer(texture->astc_precision);
        case GL_IMAGE_FORMAT_COMPATIBILITY_TYPE:
            return answer(GL_IMAGE_FORMAT_COMPATIBILITY_BY_SIZE);
        case GL_DEPTH_STENCIL_TEXTURE_MODE:
            return answer((flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0 ? GL_STENCIL_INDEX : GL_DEPTH_COMPONENT);
        default:
            break;
        }
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    return 0;
}

void gles_get_tex_parameterfv(gles_context* context, GLenum target, GLenum pname, GLfloat* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (!Es1(context) && (pname == GL_TEXTURE_BORDER_COLOR || IsFloatPname(pname))) {
        uint32_t index = 0;
        if (!GetTarget(context, target, &index)) {
            return;
        }
        const gles_texture* texture = gles_texture_bound(context, index);
        if (pname != GL_TEXTURE_BORDER_COLOR) {
            params[0] = FloatOf(texture, pname);
            return;
        }
        const uint32_t kind = texture->sampler.border_kind;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t bits = texture->sampler.border_converted[c];
            if (kind == GLES_BORDER_KIND_INT) {
                params[c] = static_cast<float>(static_cast<int32_t>(bits));
            } else if (kind == GLES_BORDER_KIND_UINT) {
                params[c] = static_cast<float>(bits);
            } else {
                params[c] = BitsFloat(bits);
            }
        }
        return;
    }
    GLint values[4] = {};
    if (gles_tex_parameter_query(context, target, pname, values) == 0) {
        return;
    }
    const uint32_t count = pname == GL_TEXTURE_CROP_RECT_OES ? 4 : 1;
    for (uint32_t c = 0; c < count; ++c) {
        params[c] = static_cast<float>(values[c]);
    }
}

void gles_get_tex_parameter_iiv(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_BORDER_COLOR) {
        uint32_t index = 0;
        if (!GetTarget(context, target, &index)) {
            return;
        }
        const gles_texture* texture = gles_texture_bound(context, index);
        for (uint32_t c = 0; c < 4; ++c) {
            params[c] = static_cast<GLint>(texture->border_colour[c]);
        }
        return;
    }
    gles_tex_parameter_query(context, target, pname, params);
}

void gles_get_tex_parameter_iuiv(gles_context* context, GLenum target, GLenum pname, GLuint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_BORDER_COLOR) {
        gles_get_tex_parameter_iiv(context, target, pname, reinterpret_cast<GLint*>(params));
        return;
    }
    GLint values[4] = {};
    if (gles_tex_parameter_query(context, target, pname, values) == 0) {
        return;
    }
    const uint32_t count = pname == GL_TEXTURE_CROP_RECT_OES ? 4 : 1;
    for (uint32_t c = 0; c < count; ++c) {
        params[c] = values[c] < 0 ? 0u : static_cast<GLuint>(values[c]);
    }
}

void gles_get_tex_parameterxv(gles_context* context, GLenum target, GLenum pname, GLfixed* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    GLint values[4] = {};
    if (gles_tex_parameter_query(context, target, pname, values) == 0) {
        return;
    }
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        for (uint32_t c = 0; c < 4; ++c) {
            params[c] = IntToFixed(values[c]);
        }
        return;
    }
    params[0] = values[0];
}

void gles_get_tex_parameteriv(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    gles_tex_parameter_query(context, target, pname, params);
}

gles_sampler_state* gles_texture_sampler_state_at(gles_context* context, uint32_t target, uint32_t unit)
{
    if (target >= GLES_TEXTURE_TARGETS || unit > GLES_TEXTURE_UNITS_MAX) {
        return nullptr;
    }
    gles_texture* texture = context->textures.bindings[target][unit];
    return texture != nullptr ? &texture->sampler : nullptr;
}
