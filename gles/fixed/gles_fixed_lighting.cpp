// OpenGL ES 1.1 lights, light model and material: the commands keep the
// values (positions and spot directions in eye coordinates) and mark the
// lighting changed; the draw packs the enabled lights into the vertex
// uniform block and the lighting bits of the keys.
#include <math.h>
#include <string.h>

#include <type_traits>

#include "gles/base/cdbg.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/fixed/gles_fixed_internal.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

// Validates light, light-model and material commands, stores their values and feeds them to the
// generated programs by two routes. Values that stand alone, such as shininess, emission and the
// scene colour, are published to the vertex block as soon as they are set. Anything that enters a
// light-times-material product just raises kGlesFixedLightingChanged and waits for
// gles_fixed_update_lighting, which rebuilds the products and key bits and clears the flag.
// Fixed-point commands convert to float first and then join the float path, while queries read the
// stored values back through one shared template. A light's position and direction depend on the
// model-view matrix current when they are given.
constexpr float kRadiansPerDegree = 0.017453292f;

// A missing state is logged and not recorded as a GL error; the caller still has to test the
// result for null.
gles_fixed_state* StateOrLog(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "params are NULL");
    }
    return state;
}

// Copies no more than four values and no more than count, so a short input leaves the tail of the
// old colour in place: a count of 3 replaces red, green and blue and keeps alpha.
void Copy4(float* out, const float* in, uint32_t count)
{
    for (uint32_t i = 0; i < 4 && i < count; ++i) {
        out[i] = in[i];
    }
}

// Computes the part of the lit colour that depends on no light: emission plus model ambient times
// material ambient. With the defaults each channel is 0 + 0.2 * 0.2 = 0.04. It has to run again
// whenever one of those three inputs changes, or the slot goes stale. Alpha is not part of it; the
// material's diffuse alpha has its own slot.
void PublishSceneColour(gles_fixed_state* state)
{
    float scene[3];
    for (uint32_t i = 0; i < 3; ++i) {
        scene[i] = state->material_emission[i] + state->light_model_ambient[i] * state->material_ambient[i];
    }
    gles_fixed_publish_vertex(state, kGlesFixedVertexSceneColour, scene, 3);
}

// Turns a light name into an array index, GL_LIGHT0 + 3 giving 3. The lower bound is tested before
// the subtraction because GLenum is unsigned and would wrap. On failure the error is recorded and
// the index is left untouched.
bool LightIndex(gles_context* context, GLenum light, uint32_t* index)
{
    if (light < GL_LIGHT0 || light >= GL_LIGHT0 + kGlesFixedLights) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INDEX_LIGHTS);
        return false;
    }
    *index = light - GL_LIGHT0;
    return true;
}

// Transforms by the model-view matrix current at this call, so later matrix changes do not move
// the light. The w component is kept because gles_fixed_update_lighting reads it to tell a
// directional light (w = 0) from a positional one.
void StorePosition(gles_fixed_state* state, gles_fixed_light* light, const float* v)
{
    const UtilsMathVec4 eye = UtilsMathMat4TransformVec4(gles_fixed_model_view(state), {v[0], v[1], v[2], v[3]});
    light->position[0] = eye.x;
    light->position[1] = eye.y;
    light->position[2] = eye.z;
    light->position[3] = eye.w;
}

// Keeps two forms of the transformed direction: the unnormalised one answers queries in LightOut,
// the unit one is what gles_fixed_update_lighting publishes. Both must be written together.
void StoreSpotDirection(gles_fixed_state* state, gles_fixed_light* light, const float* v)
{
    const UtilsMathVec3 eye = UtilsMathMat4TransformVec3(gles_fixed_model_view(state), {v[0], v[1], v[2]});
    const UtilsMathVec3 unit = UtilsMathVec3Normalize(eye);
    const float stored[3] = {eye.x, eye.y, eye.z};
    const float normalised[3] = {unit.x, unit.y, unit.z};
    memcpy(light->spot_direction, stored, sizeof(stored));
    memcpy(light->spot_unit, normalised, sizeof(normalised));
}

// The scalar parameters; false (with the error recorded) when the value is
// refused.  NaN fails every range test.
bool StoreScalar(gles_context* context, gles_fixed_light* light, GLenum pname, float value)
{
    switch (pname) {
    case GL_SPOT_EXPONENT:
        if (!(value >= 0.0f && value <= 128.0f)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_EXPONENT_RANGE);
            return false;
        }
        light->spot_exponent = value;
        return true;
    case GL_SPOT_CUTOFF:
        // 180 is accepted on its own beside the 0 to 90 range and means no cone;
        // gles_fixed_update_lighting counts a light as a spot when its cutoff is below 180.
        if (!((value >= 0.0f && value <= 90.0f) || value == 180.0f)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_CUTOFF_RANGE);
            return false;
        }
        light->spot_cutoff = value;
        // The cosine is cached because the draw publishes it in place of the angle; a cutoff of 60
        // degrees stores about 0.5. Code that sets spot_cutoff must set this too.
        light->spot_cosine = cosf(value * kRadiansPerDegree);
        return true;
    case GL_CONSTANT_ATTENUATION:
    case GL_LINEAR_ATTENUATION:
    case GL_QUADRATIC_ATTENUATION:
        if (!(value >= 0.0f)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_ATTENUATION_NEGATIVE);
            return false;
        }
        // The three attenuation names have consecutive values, so the difference gives index 0 for
        // constant, 1 for linear and 2 for quadratic.
        light->attenuation[pname - GL_CONSTANT_ATTENUATION] = value;
        return true;
    default:
        // LightVector sends every name it does not recognise here, so this is where an unknown
        // light parameter gets its error.
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
}

// The colour a colour pname of a light names, null for another pname.
float* LightColour(gles_fixed_light& light, GLenum pname)
{
    // The result points into the light itself, so LightVector writes and LightOut reads through
    // the same mapping of names to fields.
    switch (pname) {
    case GL_AMBIENT:
        return light.ambient;
    case GL_DIFFUSE:
        return light.diffuse;
    case GL_SPECULAR:
        return light.specular;
    case GL_EMISSION:
        return light.emission;
    default:
        return nullptr;
    }
}

// Common path of the light setters. Colours honour count, but a position reads four values and a
// spot direction three whatever count says, so the caller must supply that many.
void LightVector(gles_context* context, GLenum light_name, GLenum pname, const float* values, uint32_t count)
{
    uint32_t index = 0;
    if (!LightIndex(context, light_name, &index)) {
        return;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    gles_fixed_light scratch{};
    // Without a state the values land in a throwaway light, so that bad names and out-of-range
    // scalars still record their errors.
    gles_fixed_light* light = state != nullptr ? &state->lights[index] : &scratch;
    if (float* colour = LightColour(*light, pname)) {
        Copy4(colour, values, count);
    } else if (pname == GL_POSITION) {
        if (state != nullptr) {
            StorePosition(state, light, values);
        }
    } else if (pname == GL_SPOT_DIRECTION) {
        if (state != nullptr) {
            StoreSpotDirection(state, light, values);
        }
    } else if (!StoreScalar(context, light, pname, values[0])) {
        // A refused value changed nothing, so the lighting is not marked as changed.
        return;
    }
    if (state != nullptr) {
        state->flags |= kGlesFixedLightingChanged;
    }
}

void LightModel(gles_context* context, GLenum pname, const float* values, uint32_t count)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    switch (pname) {
    case GL_LIGHT_MODEL_TWO_SIDE: {
        if (state == nullptr) {
            return;
        }
        // Any nonzero value turns two-sided lighting on. The changed flag is raised only if the
        // bit really flips, so repeating the same setting costs no repacking.
        const uint32_t flags =
            values[0] != 0.0f ? state->flags | kGlesFixedTwoSide : state->flags & ~kGlesFixedTwoSide;
        if (flags != state->flags) {
            state->flags = flags | kGlesFixedLightingChanged;
        }
        return;
    }
    case GL_LIGHT_MODEL_AMBIENT:
        if (count < 4) {
            break;  // the scalar forms take no colour
        }
        if ((state = StateOrLog(context)) != nullptr) {
            Copy4(state->light_model_ambient, values, count);
            // Published at once, without raising the changed flag, because no per-light product
            // contains the model ambient. The scene colour does contain it and is recomputed next.
            // Alpha stays in the state and is not sent.
            gles_fixed_publish_vertex(state, kGlesFixedVertexModelAmbient, state->light_model_ambient, 3);
            PublishSceneColour(state);
        }
        return;
    default:
        break;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
}

// Material and light reads; false with the error recorded.
bool MaterialOut(gles_context* context, GLenum face, GLenum pname, float out[4], uint32_t* n)
{
    // Queries name one face, while gles_materialfv insists on GL_FRONT_AND_BACK. A single material
    // is stored, so both faces return the same values.
    if (face != GL_FRONT && face != GL_BACK) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FACE_NOT_ACCEPTED);
        return false;
    }
    const gles_fixed_state* state = gles_fixed_state_get(context);
    // No error is recorded in this case; the false result makes Answer leave the caller's output
    // alone.
    if (state == nullptr) {
        return false;
    }
    const bool tracking = (state->flags & kGlesFixedColourMaterial) != 0;
    *n = 4;
    switch (pname) {
    case GL_AMBIENT:
    case GL_DIFFUSE:
        // While colour material is on, ambient and diffuse follow the current colour, so that is
        // what the query reports. The stored material values are kept and show again once tracking
        // is off.
        if (tracking) {
            gles_get_current_attrib(context, GL_CURRENT_COLOR, out, 4);
        } else {
            memcpy(out, pname == GL_AMBIENT ? state->material_ambient : state->material_diffuse, 16);
        }
        return true;
    case GL_SPECULAR:
        memcpy(out, state->material_specular, 16);
        return true;
    case GL_EMISSION:
        memcpy(out, state->material_emission, 16);
        return true;
    case GL_SHININESS:
        out[0] = state->shininess;
        *n = 1;
        return true;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
}

// Reads one light parameter as floats and sets n to how many are valid: four for colours and
// position, three for the spot direction, one for scalars. Position and direction come back in eye
// coordinates, as stored, not as the application passed them.
bool LightOut(gles_context* context, GLenum light_name, GLenum pname, float out[4], uint32_t* n)
{
    uint32_t index = 0;
    if (!LightIndex(context, light_name, &index)) {
        return false;
    }
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return false;
    }
    gles_fixed_light& light = state->lights[index];
    *n = 4;
    if (const float* colour = LightColour(light, pname)) {
        memcpy(out, colour, 16);
        return true;
    }
    switch (pname) {
    case GL_POSITION:
        memcpy(out, light.position, 16);
        return true;
    case GL_SPOT_DIRECTION:
        memcpy(out, light.spot_direction, 12);
        *n = 3;
        return true;
    case GL_SPOT_EXPONENT:
        out[0] = light.spot_exponent;
        break;
    case GL_SPOT_CUTOFF:
        out[0] = light.spot_cutoff;
        break;
    case GL_CONSTANT_ATTENUATION:
    case GL_LINEAR_ATTENUATION:
    case GL_QUADRATIC_ATTENUATION:
        out[0] = light.attenuation[pname - GL_CONSTANT_ATTENUATION];
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
    *n = 1;
    return true;
}

// Converts 16.16 values, 65536 becoming 1.0. It reads exactly count inputs, so callers derive
// count from the parameter name to stay inside the application's array.
void FixedToFloat(const GLfixed* in, float* out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = gles_fixed_to_float(in[i]);
    }
}

// The material and light queries: a null output records GL_INVALID_VALUE;
// what the read gives goes out as floats or converted to fixed point.
template <typename T>
void Answer(gles_context* context, bool (*read)(gles_context*, GLenum, GLenum, float*, uint32_t*), GLenum which,
            GLenum pname, T* params)
{
    // Tested before the read, so a null output records this error alone even when the names are
    // wrong as well.
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    float values[4];
    uint32_t n = 0;
    // On failure the caller's buffer is not written. On success n bounds the copy, so a shininess
    // query writes one element and not four.
    if (!read(context, which, pname, values, &n)) {
        return;
    }
    if constexpr (std::is_same_v<T, GLfixed>) {
        gles_convert_value(params, GLES_VALUE_FIXED, values, n, GLES_VALUE_FLOAT);
    } else {
        memcpy(params, values, sizeof(float) * n);
    }
}

}  // namespace

// Sets material values for both faces at once. The arguments are checked in full before the state
// is fetched, so errors are recorded even when there is no state, and a refused call changes
// nothing.
void gles_materialfv(gles_context* context, GLenum face, GLenum pname, const GLfloat* params, GLuint count)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (face != GL_FRONT_AND_BACK) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FACE_NOT_ACCEPTED);
        return;
    }
    // Written as a negated range test so that NaN is refused too.
    if (pname == GL_SHININESS && !(params[0] >= 0.0f && params[0] <= 128.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_EXPONENT_RANGE);
        return;
    }
    if (pname != GL_AMBIENT && pname != GL_DIFFUSE && pname != GL_SPECULAR && pname != GL_AMBIENT_AND_DIFFUSE &&
        pname != GL_EMISSION && pname != GL_SHININESS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_fixed_state* state = StateOrLog(context);
    if (state == nullptr) {
        return;
    }
    // Each case does just what its value feeds. Diffuse and specular enter the per-light products
    // and wait for the draw; emission and shininess are published here; ambient enters both the
    // products and the scene colour, so it needs both steps.
    switch (pname) {
    case GL_AMBIENT:
        Copy4(state->material_ambient, params, count);
        state->flags |= kGlesFixedLightingChanged;
        PublishSceneColour(state);
        break;
    case GL_DIFFUSE:
        Copy4(state->material_diffuse, params, count);
        state->flags |= kGlesFixedLightingChanged;
        break;
    case GL_SPECULAR:
        Copy4(state->material_specular, params, count);
        state->flags |= kGlesFixedLightingChanged;
        break;
    case GL_AMBIENT_AND_DIFFUSE:
        Copy4(state->material_ambient, params, count);
        Copy4(state->material_diffuse, params, count);
        state->flags |= kGlesFixedLightingChanged;
        PublishSceneColour(state);
        break;
    case GL_EMISSION:
        Copy4(state->material_emission, params, count);
        gles_fixed_publish_vertex(state, kGlesFixedVertexEmission, state->material_emission, 3);
        PublishSceneColour(state);
        break;
    // Shininess is the one name that can arrive here, since the check above has turned away those
    // not listed.
    default:
        state->shininess = params[0];
        gles_fixed_publish_vertex(state, kGlesFixedVertexShininess, &state->shininess, 1);
        break;
    }
}

// The single-value form takes shininess alone, as the other names need a whole colour. The face
// and the range are checked by gles_materialfv.
void gles_materialx(gles_context* context, GLenum face, GLenum pname, GLfixed param)
{
    if (pname != GL_SHININESS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    const float value = gles_fixed_to_float(param);
    gles_materialfv(context, face, pname, &value, 1);
}

void gles_materialxv(gles_context* context, GLenum face, GLenum pname, const GLfixed* param)
{
    if (param == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    const bool colour = pname == GL_AMBIENT || pname == GL_DIFFUSE || pname == GL_SPECULAR ||
                        pname == GL_EMISSION || pname == GL_AMBIENT_AND_DIFFUSE;
    float values[4] = {};
    // An unknown name reads a single value, so a short array is not overrun before gles_materialfv
    // rejects the name. The zeros fill the remaining elements.
    FixedToFloat(param, values, colour ? 4 : 1);
    gles_materialfv(context, face, pname, values, 4);
}

void gles_lightf(gles_context* context, GLenum light, GLenum pname, GLfloat param)
{
    uint32_t index = 0;
    // Checked here, although LightVector checks again, so that a bad light is reported ahead of a
    // bad parameter name.
    if (!LightIndex(context, light, &index)) {
        return;
    }
    // These names take several values and LightVector would read past the single param, so they
    // must be refused before the call.
    if (pname == GL_AMBIENT || pname == GL_DIFFUSE || pname == GL_SPECULAR || pname == GL_EMISSION ||
        pname == GL_POSITION || pname == GL_SPOT_DIRECTION) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    LightVector(context, light, pname, &param, 1);
}

void gles_lightfv(gles_context* context, GLenum light, GLenum pname, const GLfloat* params, GLuint count)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    LightVector(context, light, pname, params, count);
}

void gles_lightx(gles_context* context, GLenum light, GLenum pname, GLfixed param)
{
    // Going through gles_lightf keeps its refusal of the names that take several values.
    gles_lightf(context, light, pname, gles_fixed_to_float(param));
}

void gles_lightxv(gles_context* context, GLenum light, GLenum pname, const GLfixed* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // As many values as the name takes: an unknown name reads one.
    const bool colour_or_position = (pname >= GL_AMBIENT && pname <= GL_POSITION) || pname == GL_EMISSION;
    // GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR and GL_POSITION are consecutive, which lets one range
    // test cover them. The spot direction has three components, and reading a fourth could run off
    // the caller's array.
    const uint32_t n = colour_or_position ? 4 : (pname == GL_SPOT_DIRECTION ? 3 : 1);
    float values[4] = {};
    FixedToFloat(params, values, n);
    LightVector(context, light, pname, values, 4);
}

void gles_light_modelfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    LightModel(context, pname, params, count);
}

// Passing a count of 1 is what makes LightModel refuse GL_LIGHT_MODEL_AMBIENT here with
// GL_INVALID_ENUM.
void gles_light_modelx(gles_context* context, GLenum pname, GLfixed param)
{
    const float value = gles_fixed_to_float(param);
    LightModel(context, pname, &value, 1);
}

void gles_light_modelxv(gles_context* context, GLenum pname, const GLfixed* param)
{
    if (param == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    float values[4] = {};
    // Just the ambient colour has four values; any other name reads one. The count of 4 passed on
    // afterwards is valid because the local array is zero-filled.
    FixedToFloat(param, values, pname == GL_LIGHT_MODEL_AMBIENT ? 4 : 1);
    LightModel(context, pname, values, 4);
}

// The count is ignored: MaterialOut decides how many values are written, so the caller needs room
// for four with a colour and one for shininess.
void gles_get_materialfv(gles_context* context, GLenum face, GLenum pname, GLfloat* params, GLuint /*count*/)
{
    Answer(context, MaterialOut, face, pname, params);
}

void gles_get_materialxv(gles_context* context, GLenum face, GLenum pname, GLfixed* params, GLuint /*count*/)
{
    Answer(context, MaterialOut, face, pname, params);
}

void gles_get_lightfv(gles_context* context, GLenum light, GLenum pname, GLfloat* params)
{
    Answer(context, LightOut, light, pname, params);
}

void gles_get_lightxv(gles_context* context, GLenum light, GLenum pname, GLfixed* params)
{
    Answer(context, LightOut, light, pname, params);
}

// Resets lights, model and material to their initial values. Model and material go through the
// public commands so that their uniform slots are published along the way, while the lights are
// written directly and reach the block at the next gles_fixed_update_lighting. The model-view
// stack must already be usable, because positions and directions are transformed by it.
void gles_fixed_lighting_defaults(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    state->flags &= ~kGlesFixedTwoSide;
    const float model_ambient[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    // The scene colour published by this call still uses the old material; the ambient and
    // emission calls below recompute it, so the final value is right.
    gles_light_modelfv(context, GL_LIGHT_MODEL_AMBIENT, model_ambient, 4);
    const float ambient[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    const float diffuse[4] = {0.8f, 0.8f, 0.8f, 1.0f};
    const float black[4] = {0, 0, 0, 1};
    const float white[4] = {1, 1, 1, 1};
    const float shininess = 0.0f;
    gles_materialfv(context, GL_FRONT_AND_BACK, GL_AMBIENT, ambient, 4);
    gles_materialfv(context, GL_FRONT_AND_BACK, GL_DIFFUSE, diffuse, 4);
    gles_materialfv(context, GL_FRONT_AND_BACK, GL_SPECULAR, black, 4);
    gles_materialfv(context, GL_FRONT_AND_BACK, GL_EMISSION, black, 4);
    gles_materialfv(context, GL_FRONT_AND_BACK, GL_SHININESS, &shininess, 1);
    // With w = 0 this is a direction and not a point: the light shines along the z axis from
    // infinitely far away.
    const float position[4] = {0, 0, 1, 0};
    const float direction[3] = {0, 0, -1};
    for (uint32_t i = 0; i < kGlesFixedLights; ++i) {
        gles_fixed_light& light = state->lights[i];
        memcpy(light.ambient, black, 16);
        memcpy(light.emission, black, 16);
        // Light 0 starts with white diffuse and specular; the others start black and add nothing
        // until they are given colours.
        memcpy(light.diffuse, i == 0 ? white : black, 16);
        memcpy(light.specular, i == 0 ? white : black, 16);
        light.spot_exponent = 0.0f;
        light.spot_cutoff = 180.0f;
        // The cosine of 180 degrees, written by hand because these assignments bypass StoreScalar,
        // which would have derived it.
        light.spot_cosine = -1.0f;
        light.attenuation[0] = 1.0f;
        light.attenuation[1] = 0.0f;
        light.attenuation[2] = 0.0f;
        StorePosition(state, &light, position);
        StoreSpotDirection(state, &light, direction);
    }
    state->flags |= kGlesFixedLightingChanged;
}

// Brings the lighting bits of both program keys and the per-light uniforms up to date with the
// state. Enabled lights are packed into consecutive slots, so the slot number is not the light
// number: with lights 0 and 3 enabled, light 3 occupies slot 1.
void gles_fixed_update_lighting(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    uint32_t* vk = &state->vertex_key.words[0];
    uint32_t* fk = &state->fragment_key.words[0];
    const bool lighting = (state->flags & kGlesFixedLighting) != 0;
    const bool vertex_colour =
        (state->flags & (kGlesFixedLighting | kGlesFixedColourArray | kGlesFixedColourMaterial)) != 0;
    // Set ahead of the early return because unlit draws need it too: a colour array alone also
    // requires the interpolated vertex colour, and without any of the three flags the fragment
    // program uses the current colour.
    gles_fixed_fragment_key_set(&state->fragment_key, 0, kGlesFkColourSourceShift, kGlesFkColourSourceWidth,
                                vertex_colour ? kGlesFkColourVertex : kGlesFkColourCurrent);
    // Clearing the light count and the two-side bits keeps unlit programs from differing by
    // leftover light settings. kGlesFixedLightingChanged is not cleared on this path, so changes
    // made meanwhile stay marked.
    if (!lighting) {
        *fk &= ~kGlesFkTwoSide;
        *vk &= ~(kGlesVkLighting | kGlesVkTwoSide | (3u << kGlesVkLightCountShift));
        return;
    }
    const bool colour_material = (state->flags & kGlesFixedColourMaterial) != 0;
    bool spot = false;
    bool attenuated = false;
    bool specular = false;
    uint32_t slot = 0;
    for (uint32_t i = 0; i < kGlesFixedLights; ++i) {
        if (((state->light_enable_mask >> i) & 1) == 0) {
            continue;
        }
        const gles_fixed_light& light = state->lights[i];
        float ambient[3], diffuse[3], specular_product[3];
        for (uint32_t c = 0; c < 3; ++c) {
            // With colour material on, ambient and diffuse come from the current colour, which can
            // vary per vertex, so the light's own colour is sent unmultiplied. Otherwise the
            // product is made here once: light 0 at its defaults gives 1 * 0.8 = 0.8 diffuse.
            // Specular is not tracked and is multiplied either way.
            ambient[c] = colour_material ? light.ambient[c] : light.ambient[c] * state->material_ambient[c];
            diffuse[c] = colour_material ? light.diffuse[c] : light.diffuse[c] * state->material_diffuse[c];
            specular_product[c] = light.specular[c] * state->material_specular[c];
            // One nonzero channel in one enabled light is enough to need the specular variant; the
            // default black material specular keeps it off.
            specular = specular || specular_product[c] != 0.0f;
        }
        // A directional light has no distance to attenuate over, so its own factors are replaced
        // by 1, 0, 0 below and it does not turn the attenuated variant on.
        const bool positional = light.position[3] != 0.0f;
        const bool own_attenuation =
            light.attenuation[0] != 1.0f || light.attenuation[1] != 0.0f || light.attenuation[2] != 0.0f;
        static const float kNoAttenuation[3] = {1, 0, 0};
        spot = spot || light.spot_cutoff < 180.0f;
        attenuated = attenuated || (positional && own_attenuation);
        gles_fixed_publish_vertex(state, kGlesFixedVertexAmbientProduct + 16 * slot, ambient, 3);
        gles_fixed_publish_vertex(state, kGlesFixedVertexSpotCosine + 4 * slot, &light.spot_cosine, 1);
        gles_fixed_publish_vertex(state, kGlesFixedVertexSpotExponent + 4 * slot, &light.spot_exponent, 1);
        // All four components are sent because w carries the directional or positional
        // distinction.
        gles_fixed_publish_vertex(state, kGlesFixedVertexLightPosition + 16 * slot, light.position, 4);
        gles_fixed_publish_vertex(state, kGlesFixedVertexAttenuation + 16 * slot,
                                  positional ? light.attenuation : kNoAttenuation, 3);
        gles_fixed_publish_vertex(state, kGlesFixedVertexDiffuseProduct + 16 * slot, diffuse, 3);
        gles_fixed_publish_vertex(state, kGlesFixedVertexSpecularProduct + 16 * slot, specular_product, 3);
        gles_fixed_publish_vertex(state, kGlesFixedVertexSpotDirection + 16 * slot, light.spot_unit, 3);
        ++slot;
    }
    // The key holds a class and not the count: 1 for no enabled light, 2 for one, 3 for two or
    // more. Zero is left for unlighted programs, as cleared above. Going from two lights to five
    // therefore keeps this key field unchanged, and the real count travels in the uniform
    // published next.
    gles_fixed_vertex_key_set(&state->vertex_key, 0, kGlesVkLightCountShift, 2, slot == 0 ? 1 : (slot == 1 ? 2 : 3));
    gles_fixed_publish(state->vertex_block, kGlesFixedVertexBlockSize, kGlesFixedVertexLightCount, &slot,
                       sizeof(slot));
    *vk |= kGlesVkLighting;
    *vk = attenuated ? *vk | kGlesVkAttenuated : *vk & ~kGlesVkAttenuated;
    *vk = specular ? *vk | kGlesVkSpecular : *vk & ~kGlesVkSpecular;
    *vk = spot ? *vk | kGlesVkSpot : *vk & ~kGlesVkSpot;
    // The material alpha is sent from here, not from gles_materialfv; setting diffuse raises the
    // changed flag, which is what brings a new alpha to this line.
    gles_fixed_publish_vertex(state, kGlesFixedVertexDiffuseAlpha, &state->material_diffuse[3], 1);
    // Cleared after the products are published, so that changes made from here on are noticed as
    // new.
    state->flags &= ~kGlesFixedLightingChanged;
    // Two-sided lighting concerns both stages, so the bit is set or cleared in both keys together;
    // otherwise a vertex program could be paired with a fragment program built for the other mode.
    const bool two_side = (state->flags & kGlesFixedTwoSide) != 0;
    *vk = two_side ? *vk | kGlesVkTwoSide : *vk & ~kGlesVkTwoSide;
    *fk = two_side ? *fk | kGlesFkTwoSide : *fk & ~kGlesFkTwoSide;
}
