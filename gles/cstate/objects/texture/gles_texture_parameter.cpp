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
#include "gles/cstate/objects/gles_sampling_parameter.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "umd/utils/secure/securec.h"

namespace {

// Texture targets 0..7 without the cube-map faces.
constexpr uint32_t kParameterMask = GLES_TEXTURE_CLASS_2D | GLES_TEXTURE_CLASS_LAYERED | GLES_TEXTURE_CLASS_EXTERNAL |
                                    GLES_TEXTURE_CLASS_SINGLE_SAMPLE | GLES_TEXTURE_CLASS_MULTISAMPLE;
// Device flag: external textures take any wrap.
constexpr uint32_t kDeviceExternalWraps = 0x400;

// Several pnames are split by this test: some are taken in ES1 alone, others in ES2/3 alone.
bool Es1(const gles_context* context)
{
    return context->api_version == GLES_API_ES1;
}

// Both the plain and the array form count, as the setters apply the same refusals to them.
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
    // The border colour is not listed here; StoreBorder refuses it for multisample targets itself.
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
    // No face is asked for, since parameters belong to the whole cube map. The index starts at -1
    // and is tested too, so a lookup that leaves it unset is refused, and the caller's index is
    // written on success alone.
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
    // External images have no mipmap chain to sample, hence the limit to the two plain filters,
    // and clamping to the edge is the sole wrap mode unless the device flag lifts that rule.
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
        // The error code is the same for both versions and just the message differs: ES1 knows the
        // pname, so there the target is at fault.
        if (pname == GL_GENERATE_MIPMAP) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM,
                           Es1(context) ? GLES_MESSAGE_TARGET_NOT_ACCEPTED : GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            return false;
        }
    }
    // Refused whatever the value is, so the message blames the pname.
    if (Multisample(*index) && SamplingOnly(pname)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
    // These targets have a single level, so the base must stay 0. A negative value gets this
    // INVALID_OPERATION as well, because the INVALID_VALUE test in Apply comes later.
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
    // The held-back draw was issued under the old parameters, so it has to go out before they
    // change.
    gles_draw_flush_deferred_cb(context);
    gles_texture* texture = gles_texture_bound(context, index);
    // On success the update is open, and the caller must close it with gles_texture_end_update on
    // each path, including those where nothing changed.
    const int status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return nullptr;
    }
    return texture;
}

// The level rule of GL_TEXTURE_BASE_LEVEL and GL_TEXTURE_MAX_LEVEL.
void SetLevel(gles_context* context, gles_texture* texture, GLenum pname, int32_t value)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    // Both copies take the value together; writing one alone would leave the texture object and
    // its master record disagreeing.
    if (pname == GL_TEXTURE_BASE_LEVEL) {
        master->base_level = value;
        texture->base_level = value;
    } else {
        master->max_level = value;
        texture->max_level = value;
    }
    texture->levels_stale = 1;
    const bool complete = (texture->flags & GLES_TEXTURE_FLAG_COMPLETENESS) == GLES_TEXTURE_MIPMAP_COMPLETE;
    // Compared with the range found by the last evaluation. With effective levels 0 to 5, a new
    // maximum of 3 is covered, while 8 is not.
    const bool covered = value >= texture->effective_base && value <= texture->effective_max;
    // A mipmap-complete texture without arenas whose new level lies inside the evaluated range
    // takes the lighter path: resources are marked dirty, the views are flagged as moved and the
    // context is told of a change. Otherwise the views are dropped with the stronger argument, as
    // the old evaluation says nothing about the new level.
    if (complete && (texture->flags & GLES_TEXTURE_FLAG_ARENAS) == 0 && covered) {
        // A context may have no draw path yet, in which case there is no resource group to mark.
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
    // Without a surface there is nothing to update now; the swizzle remains stored in the texture
    // object.
    if (texture->surface == nullptr) {
        return;
    }
    int32_t swizzle[4];
    // The texture holds unsigned codes and the surface call takes signed ones, so they are
    // converted one by one.
    for (uint32_t i = 0; i < 4; ++i) {
        swizzle[i] = static_cast<int32_t>(texture->swizzle[i]);
    }
    cobj_texture_set_swizzle(texture->surface, swizzle);
}

// Turns a GL enum into its position in the table, which is the form both copies store: GL_ALPHA
// becomes 3 and GL_ONE becomes 5. A value outside the table gives -1, which Apply reports as an
// error. The order must match the table in SwizzleToGl, or queries would answer a different enum
// from the one set.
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

// The inverse of SwizzleCode for queries; a code beyond the table answers 0.
uint32_t SwizzleToGl(uint32_t code)
{
    static const GLenum kCodes[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ZERO, GL_ONE};
    return code < 6 ? kCodes[code] : 0;
}

// Where the texture keeps its sampling parameters: the texture object
// is A, its master record B.
gles_sampling_object Sampling(gles_texture* texture)
{
    // The result is a set of pointers into the two records, not a copy, so the shared sampling
    // code writes straight to the texture. It must not be used after the texture is gone.
    gles_texture_master* master = gles_texture_master_of(texture);
    gles_sampling_object object{};
    object.record = &texture->sampler;
    object.shared_word = &master->sampler_word;
    // Filled by position. This list and the shared one below name the same parameters in the same
    // order, so a new parameter has to go into both at the same place.
    object.own = {&texture->flags,         &texture->min_lod,        &texture->max_lod,
                  &texture->lod_bias,      &texture->max_anisotropy, texture->border_colour,
                  texture->sampler.border_converted};
    object.shared = {&master->header.flags, &master->min_lod,        &master->max_lod,
                     &master->lod_bias,     &master->max_anisotropy, master->border_colour,
                     master->border_converted};
    // Tells the shared sampling code which bits of a texture's flag word stand for these states.
    object.linear_flag = GLES_TEXTURE_FLAG_LINEAR;
    object.mipmap_flag = GLES_TEXTURE_FLAG_MIPMAP_FILTER;
    object.compare_flag = GLES_TEXTURE_FLAG_COMPARE;
    object.shared_srgb_skip = &master->srgb_skip;
    return object;
}

// The pnames textures share with sampler objects that an ES1 context does
// not take.
bool Es3Sampling(GLenum pname)
{
    // The LOD bias is left out on purpose of this list, as ES1 may set it;
    // gles_tex_parameter_query excludes it separately when reading.
    switch (pname) {
    case GL_TEXTURE_WRAP_R:
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
    case GL_TEXTURE_COMPARE_MODE:
    case GL_TEXTURE_COMPARE_FUNC:
    case GL_TEXTURE_SRGB_DECODE_EXT:
    case GL_TEXTURE_BORDER_COLOR:
        return true;
    default:
        return false;
    }
}

// Applies the integer command's pname: 1 when a stored value changed, 0
// when nothing changed or after an error.
int Apply(gles_context* context, gles_texture* texture, GLenum pname, int32_t value)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    const bool es1 = Es1(context);
    const auto u = static_cast<uint32_t>(value);
    // Parameters shared with samplers are tried first. When the helper takes the pname, its
    // changed flag is the answer; otherwise the switch below decides. An ES1 context skips the
    // helper for the newer pnames, which have no case below and so end in the INVALID_ENUM at the
    // bottom.
    if (!es1 || !Es3Sampling(pname)) {
        int changed = 0;
        if (gles_sampling_set_integer(context, Sampling(texture), pname, value, &changed)) {
            return changed;
        }
    }
    switch (pname) {
    case GL_TEXTURE_BASE_LEVEL:
    case GL_TEXTURE_MAX_LEVEL: {
        // In this switch, a break means that the context's version does not take the pname, and it
        // leads to the common error after the switch.
        if (es1) {
            break;
        }
        if (value < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        const int32_t current = pname == GL_TEXTURE_BASE_LEVEL ? texture->base_level : texture->max_level;
        // An equal value returns before SetLevel, which would otherwise drop views for nothing.
        if (value == current) {
            return 0;
        }
        SetLevel(context, texture, pname, value);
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
        // The four swizzle enums are consecutive in GL, so the difference is the component's
        // index: blue minus red is 2.
        const uint32_t component = pname - GL_TEXTURE_SWIZZLE_R;
        if (texture->swizzle[component] == static_cast<uint32_t>(code)) {
            return 0;
        }
        texture->swizzle[component] = static_cast<uint32_t>(code);
        master->swizzle[component] = static_cast<uint32_t>(code);
        // Runs after the new code is stored, since it reads all four components back from the
        // texture object. The views are dropped afterwards because they were made with the old
        // swizzle.
        ApplySwizzle(texture);
        gles_texture_drop_views(texture, 1);
        return 1;
    }
    case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT:
        if (es1) {
            break;
        }
        // The three decode formats the extension defines; the enum itself is stored, so queries
        // can return it unchanged.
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
        // Compares the stored bit with the wanted mode, so asking for the current mode reports no
        // change and keeps the views.
        if (((texture->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0) == stencil) {
            return 0;
        }
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_STENCIL_MODE, stencil);
        gles_texture_drop_views(texture, 1);
        // Besides dropping the views, this switch asks for the levels to be evaluated again, since
        // depth and stencil differ in how they may be sampled.
        texture->levels_stale = 1;
        return 1;
    }
    case GL_GENERATE_MIPMAP: {
        if (!es1) {
            break;
        }
        // Only the two boolean values pass; any other is refused instead of being read as true.
        if (value != 0 && value != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        // The old state is read from the master record before the flags are set, as afterwards the
        // two could no longer be compared.
        const bool before = (master->header.flags & GLES_TEXTURE_FLAG_GENERATE_MIPMAP) != 0;
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_GENERATE_MIPMAP, value != 0);
        return before != (value != 0) ? 1 : 0;
    }
    case GL_TEXTURE_PROTECTED_EXT: {
        // Taken in every API version, and a bad value gives INVALID_VALUE here, unlike the
        // INVALID_ENUM of the mipmap generation flag above.
        if (value != 0 && value != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return 0;
        }
        // The value was checked first, so a bad one is an error even here; a good one is silently
        // ignored when the context has no protected content.
        if (context->protected_content == 0) {
            return 0;
        }
        // The whole flag word is compared, so a change of either of the two bits set below reports
        // the texture as changed.
        const uint32_t before = master->header.flags;
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_PROTECTED, value != 0);
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_NO_COMPRESSION, true);
        return before != master->header.flags ? 1 : 0;
    }
    default:
        break;
    }
    // Reached by unknown pnames and by those the context's version does not take.
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    return 0;
}

// The border colour store of the vector forms, after the target checks.
void StoreBorder(gles_context* context, GLenum target, const gles_sampling_border& border)
{
    uint32_t index = 0;
    if (!LookUp(context, target, &index)) {
        return;
    }
    // Checked here because SamplingOnly does not list the border colour, and before Begin, so a
    // refusal flushes no draw.
    if (Multisample(index)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_texture* texture = Begin(context, index);
    if (texture == nullptr) {
        return;
    }
    const int changed = gles_sampling_store_border(Sampling(texture), border);
    gles_texture_end_update(texture, changed);
}

int32_t FixedToInt(GLfixed value)
{
    // GLfixed is 16.16, so 98304 stands for 1.5. The division is exact in double, and the rounding
    // to an integer is left to the same helper the float commands use.
    const double x = static_cast<double>(value) / 65536.0;
    return gles_parameter_float_to_int(static_cast<float>(x));
}

GLfixed IntToFixed(int32_t value)
{
    // Used when the crop rectangle is read back as fixed point; the counterpart of FixedToInt.
    GLfixed out = 0;
    gles_convert_value(&out, GLES_VALUE_FIXED, &value, 1, GLES_VALUE_INT);
    return out;
}

bool GetTarget(gles_context* context, GLenum target, uint32_t* index)
{
    // Queries need the target check alone, as there is no value for the extra rules of CheckTarget
    // to judge.
    return LookUp(context, target, index);
}

uint32_t ImmutableLevels(gles_texture* texture)
{
    // A texture without immutable storage answers 0, whatever levels it has.
    if ((texture->flags & GLES_TEXTURE_FLAG_IMMUTABLE) == 0) {
        return 0;
    }
    const gles_texture_master* master = gles_texture_master_of(texture);
    uint32_t answer = 0;
    // Looks at the first layer and face of each level. There is no early exit, so the answer is
    // one more than the highest level with a primary surface: surfaces at 0 to 4 give 5, even if
    // one between them were absent.
    for (uint32_t level = 0; level < master->levels; ++level) {
        const gles_level_desc* desc =
            gles_texture_desc_at(master, gles_texture_grid_index(level, 0, 0, master->layers, master->faces));
        if (desc != nullptr && desc->surface.primary != nullptr) {
            answer = level + 1;
        }
    }
    return answer;
}

// One of two overloads handed to SetVector, which selects the one matching its element type.
// Integers pass unchanged, while the float form rounds.
int32_t CropValue(GLint value)
{
    return value;
}

int32_t CropValue(GLfloat value)
{
    return gles_parameter_float_to_int(value);
}

// The iv and fv forms: the border colour (ES2/3) and the ES1 crop
// rectangle take all four values in the form's reading, any other pname
// its first value through the form's scalar command.
template <typename T>
void SetVector(gles_context* context, GLenum target, GLenum pname, const T* params,
               gles_sampling_border (*border)(const T*), int32_t (*crop_value)(T),
               void (*scalar)(gles_context*, GLenum, GLenum, T))
{
    // Tested before the pname, because each branch below reads at least the first element.
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // In an ES1 context the border colour does not get this treatment and goes on to the scalar
    // command.
    if (!Es1(context) && pname == GL_TEXTURE_BORDER_COLOR) {
        StoreBorder(context, target, border(params));
        return;
    }
    if (Es1(context) && pname == GL_TEXTURE_CROP_RECT_OES) {
        int32_t rect[4];
        // Converted into a local array first, so the crop command needs a single integer form for
        // the iv and fv callers.
        for (uint32_t c = 0; c < 4; ++c) {
            rect[c] = crop_value(params[c]);
        }
        gles_tex_parameter_crop_rect(context, target, rect);
        return;
    }
    // Just the first element is read, so a caller may pass a single value for these pnames.
    scalar(context, target, pname, params[0]);
}

// The Iiv and Iuiv forms: the border colour as integers, any other pname
// through the iv form.
template <typename T>
void SetIntegerVector(gles_context* context, GLenum target, GLenum pname, const T* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // The overload is chosen by the element type, so signed and unsigned colours are each taken as
    // such. No version test is made here.
    if (pname == GL_TEXTURE_BORDER_COLOR) {
        StoreBorder(context, target, gles_sampling_border_of(params));
        return;
    }
    // GLint and GLuint have the same size, so the cast keeps the bits; an unsigned value above
    // 2147483647 arrives as a negative one.
    gles_tex_parameteriv(context, target, pname, reinterpret_cast<const GLint*>(params));
}

}  // namespace

// The integer path that the other setters fall back on. The target rules run before anything is
// touched, then Begin flushes and opens the update, Apply changes both copies, and the update is
// closed with the changed flag. An unknown pname is found in Apply, so its error comes after the
// flush.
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
    // Saved before Apply overwrites them, so that the test at the end can tell whether the
    // filtering moved. Other flag bits are masked out, as their changes do not affect which view
    // is read.
    const uint32_t filtering = texture->flags & (GLES_TEXTURE_FLAG_LINEAR | GLES_TEXTURE_FLAG_MIPMAP_FILTER);
    const int changed = Apply(context, texture, pname, param);
    // Called even when Apply recorded an error. The flag is 0 then, which closes the update
    // without reporting a change.
    gles_texture_end_update(texture, changed);
    // Which view a unit reads depends on the filtering applied to it.
    if ((texture->flags & (GLES_TEXTURE_FLAG_LINEAR | GLES_TEXTURE_FLAG_MIPMAP_FILTER)) != filtering) {
        gles_texture_refresh_views(texture);
    }
}

void gles_tex_parameterx(gles_context* context, GLenum target, GLenum pname, GLfixed param)
{
    // The value is passed on unscaled, so an enum such as GL_LINEAR given as GLfixed keeps its
    // meaning; dividing it by 65536 would destroy it.
    gles_tex_parameter(context, target, pname, param);
}

void gles_tex_parameterf(gles_context* context, GLenum target, GLenum pname, GLfloat param)
{
    // A pname without a fractional value, and any pname in ES1, takes the integer path after
    // rounding. The remaining ones keep their fraction below.
    if (Es1(context) || !gles_sampling_float_pname(pname)) {
        gles_tex_parameter(context, target, pname, gles_parameter_float_to_int(param));
        return;
    }
    uint32_t index = 0;
    if (!LookUp(context, target, &index)) {
        return;
    }
    // CheckTarget works on integer values and is not used on this path, so the multisample refusal
    // of the LOD limits is repeated here.
    if ((pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD) && Multisample(index)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    // Runs before Begin, so a refused value neither flushes the held-back draw nor opens an
    // update. The parameter is passed by address, and what it holds afterwards is what gets
    // stored.
    if (!gles_sampling_float_accepted(context, pname, &param)) {
        return;
    }
    gles_texture* texture = Begin(context, index);
    if (texture == nullptr) {
        return;
    }
    const int changed = gles_sampling_set_float(context, Sampling(texture), pname, param);
    gles_texture_end_update(texture, changed);
}

void gles_tex_parameteriv(gles_context* context, GLenum target, GLenum pname, const GLint* params)
{
    // Integer border colours are scaled in this form; gles_tex_parameter_iiv takes the same
    // integers as they are.
    SetVector(context, target, pname, params, gles_sampling_border_scaled, CropValue, gles_tex_parameter);
}

void gles_tex_parameterfv(gles_context* context, GLenum target, GLenum pname, const GLfloat* params)
{
    // The float border colour needs no scaling, and other pnames go through gles_tex_parameterf,
    // so fractional LOD limits survive.
    SetVector(context, target, pname, params, gles_sampling_border_of, CropValue, gles_tex_parameterf);
}

void gles_tex_parameter_iiv(gles_context* context, GLenum target, GLenum pname, const GLint* params)
{
    // Stores border components as signed integers, for textures with integer formats.
    SetIntegerVector(context, target, pname, params);
}

void gles_tex_parameter_iuiv(gles_context* context, GLenum target, GLenum pname, const GLuint* params)
{
    // As the signed form, but the border components are read as unsigned, so large values are
    // kept.
    SetIntegerVector(context, target, pname, params);
}

void gles_tex_parameterxv(gles_context* context, GLenum target, GLenum pname, const GLfixed* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // Unlike the scalar values, the rectangle is a set of numbers, so its components are
    // converted: 655360 becomes 10.
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        int32_t rect[4];
        for (uint32_t c = 0; c < 4; ++c) {
            rect[c] = FixedToInt(params[c]);
        }
        gles_tex_parameter_crop_rect(context, target, rect);
        return;
    }
    // Unscaled, as in gles_tex_parameterx.
    gles_tex_parameter(context, target, pname, params[0]);
}

// The common end of the iv, fv and fixed-point forms, which hand over four integers already
// converted. Other targets than 2D and external are refused before Begin, so nothing is flushed
// for them.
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
    // The new rectangle is not compared with the old one, so setting the same values again still
    // counts as a change.
    int changed = 1;
    // The texture object is written first, then the master record. A failed copy is logged and
    // clears the changed flag, and the update is closed either way.
    if (memcpy_s(texture->crop_rect, sizeof(texture->crop_rect), rect, sizeof(texture->crop_rect)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "Texture slave drawn coordinates memcpy_sp failed");
        changed = 0;
    } else if (memcpy_s(master->crop_rect, sizeof(master->crop_rect), rect, sizeof(master->crop_rect)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "Texture master drawn coordinates memcpy_sp failed");
        changed = 0;
    }
    gles_texture_end_update(texture, changed);
}

// Serves the integer, unsigned, fixed-point and most float queries. It returns 1 once the answer
// is written and 0 after an error with the output untouched, which its callers test before
// converting. Most answers fill one element, but the crop rectangle fills four, so the output must
// have room for that when it is asked for.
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
    // Read from the bound texture object, with no update begun and no draw flushed, because
    // nothing changes.
    gles_texture* texture = gles_texture_bound(context, index);
    const bool es1 = Es1(context);
    // The bias is taken in an ES1 context but answered only in ES2/3.
    if (!(es1 && (Es3Sampling(pname) || pname == GL_TEXTURE_LOD_BIAS)) &&
        gles_sampling_query_integer(Sampling(texture), pname, params)) {
        return 1;
    }
    const uint32_t flags = texture->flags;
    // Writes the first element and yields the success result, so that a case can answer in a
    // single return.
    auto answer = [params](uint32_t value) {
        params[0] = static_cast<GLint>(value);
        return 1;
    };
    // Cases for both versions, or for ES1 alone. One that breaks because of the version finds no
    // match in the second switch either and ends in the error.
    switch (pname) {
    case GL_GENERATE_MIPMAP:
        if (!es1) {
            break;
        }
        return answer((flags & GLES_TEXTURE_FLAG_GENERATE_MIPMAP) != 0 ? 1 : 0);
    case GL_TEXTURE_CROP_RECT_OES:
        if (!es1) {
            break;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            params[c] = texture->crop_rect[c];
        }
        return 1;
    case GL_TEXTURE_PROTECTED_EXT:
        // Answers 0 without protected content in the context, even if the flag is set on the
        // texture.
        return answer(context->protected_content != 0 && (flags & GLES_TEXTURE_FLAG_PROTECTED) != 0 ? 1 : 0);
    case GL_REQUIRED_TEXTURE_IMAGE_UNITS_OES:
        return answer(1);
    case GL_TEXTURE_IMMUTABLE_FORMAT:
        return answer((flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0 ? 1 : 0);
    default:
        break;
    }
    // An ES1 context skips these and gets the INVALID_ENUM below, matching what its setters
    // refuse.
    if (!es1) {
        switch (pname) {
        case GL_TEXTURE_BASE_LEVEL:
            params[0] = texture->base_level;
            return 1;
        case GL_TEXTURE_MAX_LEVEL:
            params[0] = texture->max_level;
            return 1;
        case GL_TEXTURE_IMMUTABLE_LEVELS:
            return answer(ImmutableLevels(texture));
        case GL_TEXTURE_SWIZZLE_R:
        case GL_TEXTURE_SWIZZLE_G:
        case GL_TEXTURE_SWIZZLE_B:
        case GL_TEXTURE_SWIZZLE_A:
            // The texture stores table positions, so they are turned back into GL enums; the
            // subtraction finds the component as in Apply.
            return answer(SwizzleToGl(texture->swizzle[pname - GL_TEXTURE_SWIZZLE_R]));
        case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT:
            return answer(texture->astc_precision);
        case GL_IMAGE_FORMAT_COMPATIBILITY_TYPE:
            return answer(GL_IMAGE_FORMAT_COMPATIBILITY_BY_SIZE);
        case GL_DEPTH_STENCIL_TEXTURE_MODE:
            // The mode is kept as one flag bit, and depth is the answer while it is clear.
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
    // These are read directly as floats, since going through the integer query would lose their
    // fraction.
    if (!Es1(context) && (pname == GL_TEXTURE_BORDER_COLOR || gles_sampling_float_pname(pname))) {
        uint32_t index = 0;
        if (GetTarget(context, target, &index)) {
            gles_sampling_query_float(Sampling(gles_texture_bound(context, index)), pname, params);
        }
        return;
    }
    // Four elements, because the query may write a whole crop rectangle; the caller's array is not
    // touched if it fails.
    GLint values[4] = {};
    if (gles_tex_parameter_query(context, target, pname, values) == 0) {
        return;
    }
    // Copying more than the answer would write past an array the caller sized for one value.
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
    // Handled apart from the shared query, so that the stored components are returned without the
    // scaling that belongs to the plain iv form.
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
        // The signed form copies the stored components with plain casts, so reading them through
        // the unsigned pointer gives the same bits.
        gles_get_tex_parameter_iiv(context, target, pname, reinterpret_cast<GLint*>(params));
        return;
    }
    GLint values[4] = {};
    if (gles_tex_parameter_query(context, target, pname, values) == 0) {
        return;
    }
    const uint32_t count = pname == GL_TEXTURE_CROP_RECT_OES ? 4 : 1;
    for (uint32_t c = 0; c < count; ++c) {
        // A negative answer becomes 0 instead of wrapping: -1000 gives 0, not 4294966296.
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
    // Mirrors gles_tex_parameterxv: the rectangle's numbers are converted to 16.16, while the
    // value returned for other pnames stays unscaled, so an enum comes back as it was set.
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
    // The result can be dropped because the query has already recorded its error, including the
    // one for a null output.
    gles_tex_parameter_query(context, target, pname, params);
}

gles_sampler_state* gles_texture_sampler_state_at(gles_context* context, uint32_t target, uint32_t unit)
{
    // Both indices are tested before the binding table is read.
    if (target >= GLES_TEXTURE_TARGETS || unit > GLES_TEXTURE_UNITS_MAX) {
        return nullptr;
    }
    gles_texture* texture = context->textures.bindings[target][unit];
    // Points into the texture object itself, so the caller sees later parameter changes and must
    // not keep the pointer beyond the texture's life. An empty binding gives null.
    return texture != nullptr ? &texture->sampler : nullptr;
}
