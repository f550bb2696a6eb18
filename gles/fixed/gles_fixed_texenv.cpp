// OpenGL ES 1.1 texture environments (with the combiner and point-sprite
// coordinate replacement) and texture-coordinate generation of the eight
// units, their queries, and the per-draw encoding of the live units into
// the generator keys.
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/fixed/gles_fixed_internal.h"
#include "gles/fixed/gles_fixed_program.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

// The mode codes are positions in kModeEnums. SetEnv stores the position it finds, EnvQuery maps
// it back and EncodeMode switches on it, so codes and table must keep the same order.
constexpr uint32_t kModeReplace = 0;
constexpr uint32_t kModeAdd = 1;
constexpr uint32_t kModeModulate = 2;
constexpr uint32_t kModeDecal = 3;
constexpr uint32_t kModeBlend = 4;
constexpr uint32_t kModeCombine = 5;

// These are positions in kCombineEnums and are also written unchanged into the three-bit function
// field of the combiner words. Only the functions that the code below names have a constant.
constexpr uint32_t kCombineReplace = 0;
constexpr uint32_t kCombineModulate = 1;
constexpr uint32_t kCombineAdd = 2;
constexpr uint32_t kCombineInterpolate = 4;

// Positions in kSourceEnums. Position 3, GL_PREVIOUS, has no constant and is handled by the
// default branch of SourceOf.
constexpr uint32_t kSourceTexture = 0;
constexpr uint32_t kSourceConstant = 1;
constexpr uint32_t kSourcePrimary = 2;
// Marks an argument that does not name a specific unit. It cannot clash with a real unit, since
// those run from 0 to 7.
constexpr uint32_t kNoUnit = 255;

// Positions in kOperandEnums, where the colour operands come first and the alpha operands start at
// 2.
constexpr uint32_t kOperandColour = 0;
constexpr uint32_t kOperandAlpha = 2;

// Source codes of the combiner word.
constexpr uint32_t kCodePrimary = 10;
constexpr uint32_t kCodePrevious = 28;
// Where the texture slots of cube-map and external units start.
constexpr uint32_t kCubeSlots = 96;
// The targets are 96 slots apart, matching the 96 units that each target has enable bits for. Unit
// 2 therefore reads slot 2 for 2D, 98 for a cube map and 194 for an external texture.
constexpr uint32_t kExternalSlots = 192;

const GLenum kModeEnums[6] = {GL_REPLACE, GL_ADD, GL_MODULATE, GL_DECAL, GL_BLEND, GL_COMBINE};
// The two dot-product functions come last on purpose: the alpha combiner does not accept them, and
// SetEnv excludes them by searching only the first six entries.
const GLenum kCombineEnums[8] = {GL_REPLACE, GL_MODULATE, GL_ADD, GL_ADD_SIGNED,
                                 GL_INTERPOLATE, GL_SUBTRACT, GL_DOT3_RGB, GL_DOT3_RGBA};
const GLenum kSourceEnums[4] = {GL_TEXTURE, GL_CONSTANT, GL_PRIMARY_COLOR, GL_PREVIOUS};
const GLenum kOperandEnums[4] = {GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};

// Finds the position of an enum in a table, or -1 when it is not there. Setters use the -1 to
// detect a value that is not accepted.
int32_t IndexOf(const GLenum* table, uint32_t count, int32_t value)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<int32_t>(table[i]) == value) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

uint32_t ActiveUnit(gles_context* context)
{
    return gles_get_active_texture_unit(context) & (kGlesFixedUnits - 1);
}

// Gives the caller's scratch record when the context has no fixed-function state. Setters can then
// validate and raise errors as usual while the write is thrown away, and queries read the
// scratch's zeros. The scratch must live as long as the returned pointer is used.
gles_fixed_tex_env* ActiveEnv(gles_context* context, gles_fixed_tex_env* scratch)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    return state != nullptr ? &state->tex_env[ActiveUnit(context)] : scratch;
}

// Splits a combiner source into a kind and a unit. GL_TEXTURE3 gives the texture kind with unit 3,
// while GL_TEXTURE gives the same kind with kNoUnit, meaning the unit being encoded. On false
// neither output is written.
bool SourceCode(int32_t v, uint32_t* kind, uint8_t* unit)
{
    if (v >= GL_TEXTURE0 && v <= GL_TEXTURE7) {
        *kind = kSourceTexture;
        *unit = static_cast<uint8_t>(v - GL_TEXTURE0);
        return true;
    }
    const int32_t i = IndexOf(kSourceEnums, 4, v);
    if (i < 0) {
        return false;
    }
    *kind = static_cast<uint32_t>(i);
    *unit = kNoUnit;
    return true;
}

// A GL_TEXTURE_ENV parameter of the active unit from an integer value;
// an error leaves the record.
void SetEnv(gles_context* context, GLenum pname, int32_t value)
{
    gles_fixed_tex_env scratch{};
    gles_fixed_tex_env* env = ActiveEnv(context, &scratch);
    // Stays negative unless a case accepts the value, so the single check at the end can report
    // every rejected enum.
    int32_t code = -1;
    switch (pname) {
    case GL_TEXTURE_ENV_MODE:
        if ((code = IndexOf(kModeEnums, 6, value)) >= 0) {
            env->mode = static_cast<uint32_t>(code);
        }
        break;
    case GL_COMBINE_RGB:
        if ((code = IndexOf(kCombineEnums, 8, value)) >= 0) {
            env->combine_rgb = static_cast<uint32_t>(code);
        }
        break;
    case GL_COMBINE_ALPHA:
        // Searching six entries instead of eight leaves out GL_DOT3_RGB and GL_DOT3_RGBA, which
        // are valid for the colour function only.
        if ((code = IndexOf(kCombineEnums, 6, value)) >= 0) {
            env->combine_alpha = static_cast<uint32_t>(code);
        }
        break;
    case GL_SRC0_RGB:
    case GL_SRC1_RGB:
    case GL_SRC2_RGB:
    case GL_SRC0_ALPHA:
    case GL_SRC1_ALPHA:
    case GL_SRC2_ALPHA: {
        // The RGB source enums are numerically below the alpha ones, so one comparison tells the
        // groups apart. Subtracting the group's first enum then gives the argument: GL_SRC1_ALPHA
        // minus GL_SRC0_ALPHA is 1.
        const bool rgb = pname <= GL_SRC2_RGB;
        gles_fixed_tex_argument& arg = env->argument[pname - (rgb ? GL_SRC0_RGB : GL_SRC0_ALPHA)];
        uint32_t kind = 0;
        uint8_t unit = 0;
        if (SourceCode(value, &kind, &unit)) {
            // The source is stored as a kind and a unit, so there is no table position to keep.
            // Zero only marks the value as accepted.
            code = 0;
            (rgb ? arg.source_rgb : arg.source_alpha) = kind;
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
        // An alpha operand may only be one of the two alpha enums, so the search starts at the
        // second half of the table. GL_ONE_MINUS_SRC_ALPHA is found at position 1 there and stored
        // as 3, its position in the whole table.
        code = rgb ? IndexOf(kOperandEnums, 4, value) : IndexOf(kOperandEnums + 2, 2, value);
        if (code >= 0) {
            (rgb ? arg.operand_rgb : arg.operand_alpha) = static_cast<uint32_t>(rgb ? code : code + 2);
        }
        break;
    }
    case GL_RGB_SCALE:
    case GL_ALPHA_SCALE:
        // The scales are numbers, not enums, so a bad one is GL_INVALID_VALUE. The case returns by
        // itself because code is still -1 and would raise the enum error below.
        if (value != 1 && value != 2 && value != 4) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        (pname == GL_RGB_SCALE ? env->rgb_scale : env->alpha_scale) = static_cast<uint8_t>(value);
        return;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (code < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    }
}

// The scalar body over (target, pname) once the value is an integer.
void TexEnvInteger(gles_context* context, GLenum target, GLenum pname, int32_t value)
{
    if (target == GL_TEXTURE_ENV) {
        // The colour needs four components, so the scalar calls refuse it. The vector forms handle
        // it before they get here.
        if (pname == GL_TEXTURE_ENV_COLOR) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            return;
        }
        SetEnv(context, pname, value);
    } else if (target == GL_POINT_SPRITE_OES) {
        if (pname != GL_COORD_REPLACE_OES) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            return;
        }
        gles_fixed_tex_env scratch{};
        // The flag is a byte: only the value's low byte counts.
        ActiveEnv(context, &scratch)->coord_replace = (value & 0xFF) != 0 ? 1 : 0;
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    }
}

bool EnumFromFloat(float value, int32_t* out)
{
    // The range is tested before the cast because converting an out-of-range float to an integer
    // is undefined. Writing the test as a negation also rejects NaN, for which every comparison is
    // false. The upper bound is exclusive, as 2147483648 does not fit.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        return false;
    }
    *out = static_cast<int32_t>(value);
    // Converting back detects a fraction: 2.5 becomes 2, which differs, so the value is refused.
    // The output has been written by then and must be ignored on false.
    return static_cast<float>(*out) == value;
}

// The vector forms: the colour from floats, else the first value.
template <typename T, typename ToInt>
void TexEnvVector(gles_context* context, GLenum target, GLenum pname, const T* values, uint32_t colour_type,
                  ToInt to_int)
{
    if (values == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (target == GL_TEXTURE_ENV && pname == GL_TEXTURE_ENV_COLOR) {
        float rgba[4];
        // The type passed in decides how the four components become floats. The integer entry
        // point passes GLES_VALUE_NORM_INT, so its colours are scaled as normalised values instead
        // of being cast.
        gles_convert_value(rgba, GLES_VALUE_FLOAT, values, 4, colour_type);
        gles_fixed_set_env_colour(context, rgba);
        return;
    }
    int32_t value = 0;
    // For every other name only the first element is read, so the caller's array may hold a single
    // value.
    if (!to_int(values[0], &value)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    TexEnvInteger(context, target, pname, value);
}

// The environment query in floats (colour) or integers (everything else);
// false with the error recorded.
bool EnvQuery(gles_context* context, GLenum target, GLenum pname, const void* out, float colour[4], int32_t* value,
              bool* is_colour)
{
    if (out == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return false;
    }
    // With no record the query still validates its arguments and answers from this zeroed scratch.
    gles_fixed_tex_env scratch{};
    const gles_fixed_tex_env* env = ActiveEnv(context, &scratch);
    *is_colour = false;
    if (target == GL_POINT_SPRITE_OES) {
        if (pname != GL_COORD_REPLACE_OES) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            return false;
        }
        *value = env->coord_replace;
        return true;
    }
    if (target != GL_TEXTURE_ENV) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return false;
    }
    // The remainders and masks in these cases keep each stored code inside its table, whatever the
    // record holds.
    switch (pname) {
    case GL_TEXTURE_ENV_MODE:
        *value = static_cast<int32_t>(kModeEnums[env->mode % 6]);
        return true;
    case GL_COMBINE_RGB:
        *value = static_cast<int32_t>(kCombineEnums[env->combine_rgb % 8]);
        return true;
    case GL_COMBINE_ALPHA:
        *value = static_cast<int32_t>(kCombineEnums[env->combine_alpha % 8]);
        return true;
    case GL_SRC0_RGB:
    case GL_SRC1_RGB:
    case GL_SRC2_RGB:
    case GL_SRC0_ALPHA:
    case GL_SRC1_ALPHA:
    case GL_SRC2_ALPHA: {
        const bool rgb = pname <= GL_SRC2_RGB;
        const gles_fixed_tex_argument& arg = env->argument[pname - (rgb ? GL_SRC0_RGB : GL_SRC0_ALPHA)];
        // A stored unit takes precedence over the kind, so a source set as GL_TEXTURE3 is reported
        // as GL_TEXTURE3 and not as plain GL_TEXTURE.
        const uint8_t unit = rgb ? arg.source_rgb_unit : arg.source_alpha_unit;
        const uint32_t kind = rgb ? arg.source_rgb : arg.source_alpha;
        *value = static_cast<int32_t>(unit != kNoUnit ? GL_TEXTURE0 + unit : kSourceEnums[kind & 3]);
        return true;
    }
    case GL_OPERAND0_RGB:
    case GL_OPERAND1_RGB:
    case GL_OPERAND2_RGB:
    case GL_OPERAND0_ALPHA:
    case GL_OPERAND1_ALPHA:
    case GL_OPERAND2_ALPHA: {
        const bool rgb = pname <= GL_OPERAND2_RGB;
        const gles_fixed_tex_argument& arg = env->argument[pname - (rgb ? GL_OPERAND0_RGB : GL_OPERAND0_ALPHA)];
        *value = static_cast<int32_t>(kOperandEnums[(rgb ? arg.operand_rgb : arg.operand_alpha) & 3]);
        return true;
    }
    case GL_RGB_SCALE:
        *value = env->rgb_scale;
        return true;
    case GL_ALPHA_SCALE:
        *value = env->alpha_scale;
        return true;
    case GL_TEXTURE_ENV_COLOR:
        // The colour goes to its own buffer and sets the flag, so GetEnv knows to convert four
        // floats and not one integer.
        memcpy(colour, env->colour, 16);
        *is_colour = true;
        return true;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
}

// Shared body of the three environment queries. EnvQuery validates and finds the value, then the
// rules here convert it to the caller's type. After an error the output is left alone.
template <typename T>
void GetEnv(gles_context* context, GLenum target, GLenum pname, T* out, uint32_t type)
{
    float colour[4];
    int32_t value = 0;
    bool is_colour = false;
    if (!EnvQuery(context, target, pname, out, colour, &value, &is_colour)) {
        return;
    }
    if (is_colour) {
        // An integer query of a colour asks for the normalised conversion, since a plain cast
        // would turn nearly every component between 0 and 1 into 0.
        gles_convert_value(out, type == GLES_VALUE_INT ? GLES_VALUE_NORM_INT : type, colour, 4, GLES_VALUE_FLOAT);
    } else if (target == GL_POINT_SPRITE_OES || pname == GL_RGB_SCALE || pname == GL_ALPHA_SCALE ||
               type != GLES_VALUE_FIXED) {
        // Real numbers are converted, so a scale of 2 reads as 131072 in 16.16 fixed point. Float
        // and integer queries also come this way for enumerants, which keep their value.
        gles_convert_value(out, type, &value, 1, GLES_VALUE_INT);
    } else {
        memcpy(out, &value, 4);  // an enumerant reaches a fixed query unconverted
    }
}

// Texture-coordinate generation over an integer mode.
void TexGen(gles_context* context, GLenum coord, GLenum pname, int32_t mode)
{
    // The checks run in the order coordinate, name, mode, and each returns at once, so a call with
    // several bad arguments records one error here.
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
    gles_fixed_tex_env scratch{};
    // Reflection mapping is the zero value, so a cleared record already holds the default mode.
    ActiveEnv(context, &scratch)->gen_mode = mode == GL_NORMAL_MAP_OES ? 1 : 0;
}

// The generation mode's enum, or 0 with the error recorded.
int32_t TexGenQuery(gles_context* context, GLenum coord, GLenum pname)
{
    if (coord != GL_TEXTURE_GEN_STR_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_COORD_NOT_ACCEPTED);
        return 0;
    }
    if (pname != GL_TEXTURE_GEN_MODE_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
    gles_fixed_tex_env scratch{};
    // Neither enum is 0, so the caller can tell a mode from the failed queries above.
    return ActiveEnv(context, &scratch)->gen_mode != 0 ? GL_NORMAL_MAP_OES : GL_REFLECTION_MAP_OES;
}

// A combiner word under construction.
struct Word {
    // Borrowed: the key must outlive the word, and writes go straight into it.
    gles_fixed_fragment_key* key;
    uint32_t index;
    // An argument takes eight bits, five for the source code and three for the operand. Argument 2
    // therefore fills bits 16 to 23, right below the function field. A code that does not fit
    // aborts in the key setter.
    void Argument(uint32_t n, uint32_t source, uint32_t operand)
    {
        gles_fixed_fragment_key_set(key, index, 8 * n, 5, source);
        gles_fixed_fragment_key_set(key, index, 8 * n + 5, 3, operand);
    }
    // The function takes bits 24 to 26 and the scale bits 27 and 28. Bits 29 to 31 are not
    // touched, because gles_fixed_encode_texture_units keeps its own fields there.
    void Function(uint32_t function, uint32_t scale_code)
    {
        gles_fixed_fragment_key_set(key, index, 24, 3, function);
        gles_fixed_fragment_key_set(key, index, 27, 2, scale_code);
    }
};

// Stores the scale as a power of two: 1 gives 0, 2 gives 1 and 4 gives 2. Other values cannot get
// past SetEnv.
uint32_t ScaleCode(uint8_t scale)
{
    return scale == 4 ? 2 : (scale == 2 ? 1 : 0);
}

// Replace reads one argument and interpolate three; the remaining functions read two.
uint32_t ArgumentsOf(uint32_t function)
{
    return function == kCombineReplace ? 1 : (function == kCombineInterpolate ? 3 : 2);
}

// Turns a source into its five-bit code, where n is the unit being encoded and not the argument
// number. Constants take codes 1 to 8 and textures 11 to 18, one per unit. An explicit unit 3
// gives 14 from whichever unit refers to it.
uint32_t SourceOf(uint32_t kind, uint8_t unit, uint32_t n)
{
    if (unit != kNoUnit) {
        return 11 + unit;
    }
    switch (kind) {
    case kSourceTexture:
        return 11 + n;
    case kSourceConstant:
        return 1 + n;
    case kSourcePrimary:
        return kCodePrimary;
    default:
        return kCodePrevious;
    }
}

// The format class: bit 0 the texture has colour, bit 1 alpha.
uint32_t FormatClass(gles_context* context, uint32_t target, uint32_t unit, uint32_t yuv_class)
{
    const gles_format format = gles_texture_format_at(context, target, unit);
    uint32_t cls = 0;
    // A format found in the table is classified by its flags. One outside the table is judged by
    // its component count instead.
    if (format.row < GLES_FORMAT_ROWS) {
        const uint32_t flags = gles_format_table[format.row].flags;
        cls = ((flags & GLES_FORMAT_COLOUR) != 0 ? 1u : 0u) | ((flags & GLES_FORMAT_HAS_ALPHA) != 0 ? 2u : 0u);
    } else {
        const cobj_format word = gles_format_to_pixel_format(&format);
        const uint32_t components = cobj_format_component_count(&word);
        // Two or four components are taken to include alpha, one or three are not. A
        // three-component format gives class 1 and a four-component one class 3.
        cls = (components >= 1 ? 1u : 0u) | (components == 4 || components == 2 ? 2u : 0u);
    }
    // An external YUV image may yield no class from its format. It is then treated as having
    // colour and alpha, because class 0 would make the environment ignore the texture.
    if (cls == 0 && target == GLES_TEXTURE_KIND_EXTERNAL && yuv_class != 0) {
        cls = 3;
    }
    return cls;
}

// Writes the colour and alpha combiner words of unit n from its environment mode. The classic
// modes are expressed as combiner functions, so the generator needs only one mechanism. Channels
// missing from the texture's class fall back to the previous unit's result.
void EncodeMode(gles_fixed_state* state, const gles_fixed_tex_env& env, uint32_t n, uint32_t cls)
{
    // Each unit owns two consecutive key words after the first two: unit 0 uses words 2 and 3,
    // unit 3 uses words 8 and 9.
    Word colour{&state->fragment_key, 2 + 2 * n};
    Word alpha{&state->fragment_key, 3 + 2 * n};
    // Clears the function and the scale first, so that a scale left over from combine mode does
    // not carry over.
    colour.Function(0, 0);
    alpha.Function(0, 0);
    // These match the codes SourceOf produces for this unit's texture, this unit's constant colour
    // and the previous result.
    const uint32_t t = 11 + n;
    const uint32_t c = 1 + n;
    const uint32_t p = kCodePrevious;
    const bool has_colour = (cls & 1) != 0;
    const bool has_alpha = (cls & 2) != 0;
    // The previous result combined with the texture by `function`, or the
    // previous result alone when the texture lacks the channel.
    auto with_texture = [&](Word& word, bool has, uint32_t operand, uint32_t function) {
        word.Argument(0, p, operand);
        if (has) {
            word.Argument(1, t, operand);
            word.Function(function, 0);
        } else {
            word.Function(kCombineReplace, 0);
        }
    };
    // Modulate, add and blend treat alpha alike: the previous alpha times the texture alpha, or
    // the previous alpha alone when the texture has none.
    auto alpha_modulate = [&] { with_texture(alpha, has_alpha, kOperandAlpha, kCombineModulate); };
    auto colour_two = [&](uint32_t function) { with_texture(colour, has_colour, kOperandColour, function); };
    switch (env.mode) {
    case kModeReplace:
        colour.Argument(0, has_colour ? t : p, kOperandColour);
        colour.Function(kCombineReplace, 0);
        alpha.Argument(0, has_alpha ? t : p, kOperandAlpha);
        alpha.Function(kCombineReplace, 0);
        break;
    case kModeModulate:
        colour_two(kCombineModulate);
        alpha_modulate();
        break;
    case kModeAdd:
        colour_two(kCombineAdd);
        alpha_modulate();
        break;
    case kModeDecal:
        // With colour and alpha, decal interpolates by the texture's alpha: Arg0 * Arg2 + Arg1 *
        // (1 - Arg2). A texture alpha of 0.25 gives a quarter texture colour and three quarters
        // previous colour. Without both channels the texture colour is used as it is.
        if (cls == 3) {
            colour.Argument(0, t, kOperandColour);
            colour.Argument(1, p, kOperandColour);
            colour.Argument(2, t, kOperandAlpha);
            colour.Function(kCombineInterpolate, 0);
        } else {
            colour.Argument(0, t, kOperandColour);
            colour.Function(kCombineReplace, 0);
        }
        // Decal leaves the alpha of the previous result unchanged.
        alpha.Argument(0, p, kOperandAlpha);
        alpha.Function(kCombineReplace, 0);
        break;
    case kModeBlend:
        if (has_colour) {
            // Blend interpolates from the previous colour to the environment colour with the
            // texture colour as the weight, so a white texel gives the environment colour and a
            // black one the previous colour.
            colour.Argument(0, c, kOperandColour);
            colour.Argument(1, p, kOperandColour);
            colour.Argument(2, t, kOperandColour);
            colour.Function(kCombineInterpolate, 0);
        } else {
            colour.Argument(0, p, kOperandColour);
            colour.Function(kCombineReplace, 0);
        }
        alpha_modulate();
        break;
    // Combine takes functions, sources, operands and scales as the application set them. It is the
    // only mode that uses the stored scales.
    case kModeCombine:
    default:
        // Only the arguments the function reads are encoded.
        for (uint32_t a = 0; a < ArgumentsOf(env.combine_rgb); ++a) {
            const gles_fixed_tex_argument& arg = env.argument[a];
            colour.Argument(a, SourceOf(arg.source_rgb, arg.source_rgb_unit, n), arg.operand_rgb);
        }
        colour.Function(env.combine_rgb, ScaleCode(env.rgb_scale));
        for (uint32_t a = 0; a < ArgumentsOf(env.combine_alpha); ++a) {
            const gles_fixed_tex_argument& arg = env.argument[a];
            alpha.Argument(a, SourceOf(arg.source_alpha, arg.source_alpha_unit, n), arg.operand_alpha);
        }
        alpha.Function(env.combine_alpha, ScaleCode(env.alpha_scale));
        break;
    }
}

// Units whose texture coordinates may carry q != 1: their array is
// disabled (the current value is used) or has four components.
uint32_t QMask(gles_context* context)
{
    // The test covers the bound vertex array; when none is bound, every unit counts as possibly
    // carrying q.
    const gles_vertex_array* array = context->vertex_arrays.bound;
    uint32_t mask = 0;
    for (uint32_t n = 0; n < kGlesFixedUnits; ++n) {
        const uint32_t slot = GLES_ES1_TEXCOORD0 + n;
        // An enabled array with two or three components always gets q = 1 from GL, so its bit
        // stays clear. A disabled array uses the current coordinate, whose q can be anything.
        if (array == nullptr || ((array->enabled_mask >> slot) & 1) == 0 || array->attribs[slot].size == 4) {
            mask |= 1u << n;
        }
    }
    return mask;
}

// True when the last row of the column-major matrix is 0, 0, 0, 1, so the transformed q equals the
// incoming one. Scaling, rotation and translation pass; a projective matrix does not.
bool KeepsQ(const gles_matrix& m)
{
    return m.m[3] == 0.0f && m.m[7] == 0.0f && m.m[11] == 0.0f && m.m[15] == 1.0f;
}

// The array of a coordinate-generation vector form or query: a null one
// records GL_INVALID_VALUE.
bool Given(gles_context* context, const void* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    return true;
}

}  // namespace

void gles_fixed_set_env_colour(gles_context* context, const float rgba[4])
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    const uint32_t unit = ActiveUnit(context);
    // The clamped colour is stored in the record for queries and then published from there, so
    // both hold the same values.
    float* colour = state->tex_env[unit].colour;
    for (uint32_t i = 0; i < 4; ++i) {
        colour[i] = rgba[i] > 0.0f ? (rgba[i] < 1.0f ? rgba[i] : 1.0f) : 0.0f;  // NaN gives 0
    }
    // Each unit's colour is four floats, or 16 bytes, so unit 3 writes 48 bytes past the start of
    // the array.
    gles_fixed_publish_fragment(state, kGlesFixedFragmentEnvColour + 16 * unit, colour, 4);
}

// An enum arrives as a float and must be a whole number: 8448.0 becomes GL_MODULATE.
void gles_tex_envf(gles_context* context, GLenum target, GLenum pname, GLfloat value)
{
    int32_t i = 0;
    if (!EnumFromFloat(value, &i)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    TexEnvInteger(context, target, pname, i);
}

void gles_tex_envi(gles_context* context, GLenum target, GLenum pname, GLint param)
{
    TexEnvInteger(context, target, pname, param);
}

// Enumerants are taken as integers; the scales from fixed point, where a
// fraction fails the scale test.
void gles_tex_envx(gles_context* context, GLenum target, GLenum pname, GLfixed param)
{
    // 0x00020000 is 2.0 and becomes 2. 0x00018000 is 1.5, has fraction bits and becomes -1, which
    // SetEnv refuses with GL_INVALID_VALUE.
    if (pname == GL_RGB_SCALE || pname == GL_ALPHA_SCALE) {
        param = (param & 0xFFFF) == 0 ? param >> 16 : -1;
    }
    TexEnvInteger(context, target, pname, param);
}

void gles_tex_envfv(gles_context* context, GLenum target, GLenum pname, const GLfloat* params, GLuint /*count*/)
{
    TexEnvVector(context, target, pname, params, GLES_VALUE_FLOAT, EnumFromFloat);
}

void gles_tex_enviv(gles_context* context, GLenum target, GLenum pname, const GLint* params)
{
    // The normalised type matters only for the colour. Enumerants and scales pass through the
    // lambda unchanged.
    TexEnvVector(context, target, pname, params, GLES_VALUE_NORM_INT, [](GLint v, int32_t* out) {
        *out = v;
        return true;
    });
}

void gles_tex_envxv(gles_context* context, GLenum target, GLenum pname, const GLfixed* params)
{
    // Environment names other than the colour go through the scalar form, which knows that scales
    // are in fixed point. A null array falls through so that TexEnvVector records the error.
    if (params != nullptr && target == GL_TEXTURE_ENV && pname != GL_TEXTURE_ENV_COLOR) {
        gles_tex_envx(context, target, pname, params[0]);
        return;
    }
    TexEnvVector(context, target, pname, params, GLES_VALUE_FIXED, [](GLfixed v, int32_t* out) {
        *out = v;
        return true;
    });
}

void gles_get_tex_envfv(gles_context* context, GLenum target, GLenum pname, GLfloat* params)
{
    GetEnv(context, target, pname, params, GLES_VALUE_FLOAT);
}

void gles_get_tex_enviv(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    GetEnv(context, target, pname, params, GLES_VALUE_INT);
}

void gles_get_tex_envxv(gles_context* context, GLenum target, GLenum pname, GLfixed* params)
{
    GetEnv(context, target, pname, params, GLES_VALUE_FIXED);
}

void gles_tex_genf_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat value)
{
    int32_t mode = 0;
    if (!EnumFromFloat(value, &mode)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    TexGen(context, coord, pname, mode);
}

void gles_tex_genfv_oes(gles_context* context, GLenum coord, GLenum pname, const GLfloat* params)
{
    if (!Given(context, params)) {
        return;
    }
    gles_tex_genf_oes(context, coord, pname, params[0]);
}

void gles_tex_geni_oes(gles_context* context, GLenum coord, GLenum pname, GLint param)
{
    TexGen(context, coord, pname, param);
}

void gles_tex_geniv_oes(gles_context* context, GLenum coord, GLenum pname, const GLint* params)
{
    if (!Given(context, params)) {
        return;
    }
    TexGen(context, coord, pname, params[0]);
}

void gles_tex_genx_oes(gles_context* context, GLenum coord, GLenum pname, GLfixed param)
{
    // The mode is an enumerant, so its bits are taken as they are, without a fixed-point shift.
    TexGen(context, coord, pname, param);
}

void gles_tex_genxv_oes(gles_context* context, GLenum coord, GLenum pname, const GLfixed* params)
{
    if (params != nullptr) {
        TexGen(context, coord, pname, params[0]);
    }
}

void gles_get_tex_genfv_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat* params)
{
    if (!Given(context, params)) {
        return;
    }
    params[0] = static_cast<float>(TexGenQuery(context, coord, pname));
}

void gles_get_tex_geniv_oes(gles_context* context, GLenum coord, GLenum pname, GLint* params)
{
    if (!Given(context, params)) {
        return;
    }
    // A result of 0 means the error is already recorded, and the caller's value is then kept.
    if (const int32_t mode = TexGenQuery(context, coord, pname); mode != 0) {
        params[0] = mode;
    }
}

void gles_get_tex_genxv_oes(gles_context* context, GLenum coord, GLenum pname, GLfixed* params)
{
    if (!Given(context, params)) {
        return;
    }
    params[0] = TexGenQuery(context, coord, pname);
}

// Resets all units, not just the active one, to the GL defaults. Does nothing without a record.
void gles_fixed_texenv_defaults(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    for (gles_fixed_tex_env& env : state->tex_env) {
        // Clearing the whole entry also drops the sprite replacement, the generation enable and
        // the remembered YUV class, so the next YUV texture publishes its rows again.
        env = gles_fixed_tex_env{};
        // The cleared value 0 is not a legal scale, so both scales have to be set to 1.
        env.rgb_scale = 1;
        env.alpha_scale = 1;
        env.mode = kModeModulate;
        env.combine_rgb = kCombineModulate;
        env.combine_alpha = kCombineModulate;
        // The default sources are the texture, the previous result (position 3 in kSourceEnums)
        // and the constant, the same for colour and alpha.
        const uint32_t sources[3] = {kSourceTexture, 3, kSourceConstant};
        // The third colour operand defaults to alpha, so an interpolate function set without
        // further calls is weighted by the constant's alpha.
        const uint32_t operands_rgb[3] = {kOperandColour, kOperandColour, kOperandAlpha};
        for (uint32_t i = 0; i < 3; ++i) {
            env.argument[i] = gles_fixed_tex_argument{sources[i], sources[i], operands_rgb[i], kOperandAlpha,
                                                      kNoUnit, kNoUnit};
        }
        env.gen_mode = 0;
    }
}

// Brings the generator keys in line with the texture units before a draw. For each unit it picks
// one target, updates the key bits and the sampler slot, and for live units encodes the coordinate
// kind and the environment. Key bits of dead units are cleared, so they do not keep an earlier
// draw's program in use.
void gles_fixed_encode_texture_units(gles_context* context, uint32_t primitive_class, int draw_texture)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    // Coordinate replacement applies only when this draw is of primitive class 1 and point sprites
    // are enabled.
    const bool sprites = primitive_class == 1 && (state->flags & kGlesFixedPointSprite) != 0;
    uint32_t live_2d = 0, live_cube = 0, live_external = 0;
    // Only the low eight enable bits are passed on, one for each fixed-function unit, although the
    // record keeps 96 per target.
    gles_texture_units_mask(context, GLES_TEXTURE_KIND_2D, state->target_units[0][0] & 0xFF, &live_2d);
    gles_texture_units_mask(context, GLES_TEXTURE_KIND_EXTERNAL, state->target_units[2][0] & 0xFF, &live_external);
    // Cube maps take no part in a draw-texture call: live_cube stays 0, and a unit with both
    // enables falls back to 2D.
    if (draw_texture == 0) {
        gles_texture_units_mask(context, GLES_TEXTURE_KIND_CUBE_MAP, state->target_units[1][0] & 0xFF, &live_cube);
    }
    const uint32_t q_mask = QMask(context);
    uint32_t& fk0 = state->fragment_key.words[0];
    uint32_t& vk1 = state->vertex_key.words[1];
    bool generating = false;
    for (uint32_t n = 0; n < kGlesFixedUnits; ++n) {
        gles_fixed_tex_env& env = state->tex_env[n];
        const uint32_t bit = 1u << n;
        // A unit with several live targets uses one: external goes before cube map, and cube map
        // before 2D.
        const bool external = (live_external & bit) != 0;
        const bool cube = !external && (live_cube & bit) != 0;
        const bool live = external || cube || (live_2d & bit) != 0;
        const uint32_t target = external ? uint32_t{GLES_TEXTURE_KIND_EXTERNAL}
                                         : (cube ? uint32_t{GLES_TEXTURE_KIND_CUBE_MAP} : uint32_t{GLES_TEXTURE_KIND_2D});
        Word alpha{&state->fragment_key, 3 + 2 * n};
        uint32_t yuv = 0;
        if (external) {
            yuv = gles_external_texture_yuv_kind(context, GLES_TEXTURE_KIND_EXTERNAL, n);
            // The conversion rows are published only when the unit's YUV class changes. The class
            // is remembered in the environment, so repeated draws with the same kind of image skip
            // the lookup.
            if (yuv != 0 && yuv != env.yuv_class) {
                float rows[12];
                for (uint32_t r = 0; r < 3; ++r) {
                    gles_component_map_lookup(yuv, r, &rows[4 * r], 4);
                }
                // Three rows of four floats are 48 bytes, which is also the distance between units
                // in the block.
                gles_fixed_publish_fragment(state, kGlesFixedFragmentYuv + 48 * n, rows, 12);
                env.yuv_class = yuv;
            }
            gles_fixed_fragment_key_set(&state->fragment_key, alpha.index, 30, 1, yuv != 0 ? 1 : 0);
        }
        // Each unit has two adjacent bits here, set or cleared together; unit 3 uses bits 6 and 7.
        fk0 = live ? fk0 | (3u << (2 * n)) : fk0 & ~(3u << (2 * n));
        const bool gen = live && env.gen_enable != 0;
        generating = generating || gen;
        // The top of the matrix stack is record depth - 1, so the depth must be at least 1.
        const gles_matrix& texture_matrix = state->matrices.texture[n].records[state->matrices.texture[n].depth - 1];
        const bool non_identity = live && !texture_matrix.isIdentity;
        // This vertex key word has four groups of eight bits, one bit per unit: live from bit 0,
        // texture matrix from bit 8, generation from bit 16 and generation mode from bit 24.
        vk1 = live ? vk1 | bit : vk1 & ~bit;
        vk1 = gen ? vk1 | (bit << 16) : vk1 & ~(bit << 16);
        // The mode is written as 0 when nothing is generated, so changing an unused mode does not
        // produce a different key.
        gles_fixed_vertex_key_set(&state->vertex_key, 1, 24 + n, 1, gen ? env.gen_mode : 0);
        vk1 = non_identity ? vk1 | (bit << 8) : vk1 & ~(bit << 8);
        // A matrix on unit n also turns on the live and matrix bits of all lower units. For n = 3
        // that is bits 0 to 2 and 8 to 10. It works because units are visited in rising order: a
        // lower unit's bits were settled earlier and are not cleared again in this pass.
        if (non_identity && n > 0) {
            vk1 |= (bit - 1) | ((bit - 1) << 8);
        }
        // The unit's sampler reads the texture slot of its target; a dead
        // unit's points at the 2D slot.
        gles_fixed_bind_sampler(state, n,
                                static_cast<int32_t>(n + (external ? kExternalSlots : (cube ? kCubeSlots : 0))));
        // A dead unit stops here, after its live, matrix and generation bits are cleared and its
        // sampler is bound.
        if (!live) {
            continue;
        }
        const uint32_t cls = FormatClass(context, target, n, yuv);
        uint32_t kind = 0;
        if (sprites && env.coord_replace != 0) {
            gles_fixed_fragment_key_set(&state->fragment_key, alpha.index, 29, 1, 1);
            // A replaced sprite coordinate does not come from the vertex array or the texture
            // matrix, so the q test of the other branch is not needed.
            kind = external ? 3 : (cube ? 6 : 0);
        } else {
            gles_fixed_fragment_key_set(&state->fragment_key, alpha.index, 29, 1, 0);
            // The coordinate is plain when q is sure to stay 1: the array cannot supply another q
            // and the matrix does not alter it. Draw-texture calls count as plain without these
            // tests.
            const bool plain = draw_texture != 0 || (KeepsQ(texture_matrix) && (q_mask & bit) == 0);
            kind = cube ? 6 : (external ? (plain ? 3 : 5) : (plain ? 0 : 2));
        }
        // The kind sits in the top three bits of the colour word, above the fields that EncodeMode
        // writes next, so neither overwrites the other.
        gles_fixed_fragment_key_set(&state->fragment_key, 2 + 2 * n, 29, 3, kind);
        EncodeMode(state, env, n, cls);
    }
    // Recomputed from all units on every call, so the flag also goes away once the last generating
    // unit is switched off or is no longer live.
    state->flags = generating ? state->flags | kGlesFixedTexGenLive : state->flags & ~kGlesFixedTexGenLive;
}
