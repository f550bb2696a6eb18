// The OpenGL ES 1.1 fixed-function record: creation, capabilities,
// glIsEnabled and the fixed-function part of glGet*.
#include "gles/base/gles_status.h"
#include "gles/fixed/gles_fixed.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed_internal.h"
#include "gles/fixed/gles_fixed_program.h"
#include "gles/cstate/objects/gles_query_internal.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

using GlesQuery::Answer;

namespace {

// Byte offset in the fragment block of the current colour, four floats long. The white default in
// gles_fixed_module_init and gles_fixed_set_colour_uniform both write here, so the later call
// replaces the earlier value.
constexpr uint32_t kFragmentColourOffset = 384;

// Logs the failed range check under the name of the encoder that was called, then aborts. It is
// marked noreturn because KeySet must not go on to write a value that does not fit its field.
[[noreturn]] void EncodeFailed(const char* function)
{
    CDBG_ERROR(CDBG_MODULE_GLES, "%s: assertion failed: %s", function, "(value & ~mask) == 0");
    cdbg_abort();
}

// Replaces one bit field of a key word and keeps the bits around it. A value wider than the field
// aborts instead of spilling into its neighbours. With shift 16 and width 3 the mask is 7, so bits
// 16 to 18 are cleared and then take the value.
void KeySet(uint32_t* words, uint32_t word, uint32_t shift, uint32_t width, uint32_t value, const char* function)
{
    // A shift by 32 on a 32-bit value is undefined in C++, so a full-width field gets its mask
    // directly.
    const uint32_t mask = width >= 32 ? ~0u : (1u << width) - 1u;
    if ((value & ~mask) != 0) {
        EncodeFailed(function);
    }
    words[word] = (words[word] & ~(mask << shift)) | (value << shift);
}

// Sets or clears bits; true when the word changed.
bool Assign(uint32_t* word, uint32_t bits, bool on)
{
    // The old word is kept so that callers can act on real transitions only. Setting a bit that is
    // already set returns false, and work tied to the change is skipped.
    const uint32_t old = *word;
    *word = on ? old | bits : old & ~bits;
    return *word != old;
}

uint32_t ActiveUnit(gles_context* context)
{
    // The mask wraps the unit into the fixed-function range, which needs kGlesFixedUnits to be a
    // power of two. With eight units, active unit 9 lands on unit 1, so indexing tex_env stays in
    // bounds.
    return gles_get_active_texture_unit(context) & (kGlesFixedUnits - 1);
}

// Maps a texture target to its row in target_units, or -1 for anything else. The row order is
// shared with gles_fixed_encode_texture_units, which reads row 0 as 2D, 1 as cube map and 2 as
// external, so both must change together.
int TargetIndex(uint32_t capability)
{
    switch (capability) {
    case GL_TEXTURE_2D:
        return 0;
    case GL_TEXTURE_CUBE_MAP_OES:
        return 1;
    case GL_TEXTURE_EXTERNAL_OES:
        return 2;
    default:
        return -1;
    }
}

bool UnitBit(const gles_fixed_state* state, int target, uint32_t unit)
{
    // Each target has one enable bit per unit, packed 32 to a word. Unit 40, for example, is bit 8
    // of word 1.
    return ((state->target_units[target][unit / 32] >> (unit % 32)) & 1) != 0;
}

// The answer for a capability the record owns; false for any other.
bool CapabilityValue(gles_context* context, const gles_fixed_state* state, uint32_t capability, bool* out)
{
    // Some capabilities live as bits of the vertex key itself, not in the flags, so a change to
    // them changes the key at once. The cases below must read the same place that
    // gles_fixed_set_capability writes.
    const uint32_t vk = state->vertex_key.words[0];
    switch (capability) {
    case GL_POINT_SMOOTH:
        *out = (state->flags & kGlesFixedPointSmooth) != 0;
        return true;
    case GL_POINT_SPRITE_OES:
        *out = (state->flags & kGlesFixedPointSprite) != 0;
        return true;
    case GL_LINE_SMOOTH:
        *out = (state->flags & kGlesFixedLineSmooth) != 0;
        return true;
    case GL_LIGHTING:
        *out = (state->flags & kGlesFixedLighting) != 0;
        return true;
    case GL_COLOR_MATERIAL:
        *out = (state->flags & kGlesFixedColourMaterial) != 0;
        return true;
    case GL_FOG:
        *out = (state->flags & kGlesFixedFog) != 0;
        return true;
    case GL_RESCALE_NORMAL:
        *out = (state->flags & kGlesFixedRescaleNormal) != 0;
        return true;
    case GL_LIGHT_MODEL_TWO_SIDE:
        *out = (state->flags & kGlesFixedTwoSide) != 0;
        return true;
    case GL_NORMALIZE:
        *out = (vk & kGlesVkNormalize) != 0;
        return true;
    case GL_CLIP_PLANE0:
        *out = (vk & kGlesVkClipPlane) != 0;
        return true;
    case GL_MATRIX_PALETTE_OES:
        *out = (vk & kGlesVkPalette) != 0;
        return true;
    // Coordinate generation is kept per unit, so the answer depends on which texture unit is
    // active at the time of the query.
    case GL_TEXTURE_GEN_STR_OES:
        *out = state->tex_env[ActiveUnit(context)].gen_enable != 0;
        return true;
    default:
        break;
    }
    // The lights are matched as a range because their enums are consecutive. GL_LIGHT3 tests bit 3
    // of the mask.
    if (capability >= GL_LIGHT0 && capability < GL_LIGHT0 + kGlesFixedLights) {
        *out = ((state->light_enable_mask >> (capability - GL_LIGHT0)) & 1) != 0;
        return true;
    }
    if (const int target = TargetIndex(capability); target >= 0) {
        *out = UnitBit(state, target, ActiveUnit(context));
        return true;
    }
    return false;
}

// Marks the four floats as normalised, which sets a colour apart from plain float answers such as
// the fog density when the value is converted for delivery.
void ColourAnswer(Answer& a, const float* rgba)
{
    a.Fs(rgba, 4);
    a.normalised = true;
}

// The fixed copy for fixed queries, else the float.
void PointAnswer(Answer& a, float value, int32_t fixed, uint32_t requested)
{
    // A fixed-point query gets the stored 16.16 bits back exactly. Going through the float could
    // lose low bits: 0x01000001 needs 25 significant bits and a float holds 24.
    if (requested == GLES_VALUE_FIXED) {
        memcpy(a.values, &fixed, 4);
        a.type = GLES_VALUE_FIXED;
        a.count = 1;
    } else {
        a.F(value);
    }
}

// Indexed by the fog_mode code of the record, so the order must match the codes that the fog
// setter stores. Slot 0 answers 0.
const GLenum kFogModes[4] = {0, GL_LINEAR, GL_EXP, GL_EXP2};

}  // namespace

// The context holds the record as an untyped pointer. It is null before gles_fixed_module_init and
// after gles_fixed_module_term, which is why the entry points test the result.
gles_fixed_state* gles_fixed_state_get(gles_context* context)
{
    return static_cast<gles_fixed_state*>(context->fixed_function);
}

void gles_fixed_vertex_key_set(gles_fixed_vertex_key* key, uint32_t word, uint32_t shift, uint32_t width,
                               uint32_t value)
{
    KeySet(key->words, word, shift, width, value, "vertex_shadergen_encode");
}

void gles_fixed_fragment_key_set(gles_fixed_fragment_key* key, uint32_t word, uint32_t shift, uint32_t width,
                                 uint32_t value)
{
    KeySet(key->words, word, shift, width, value, "fragment_shadergen_encode");
}

// Builds the record in stages and returns 0 or GLES_STATUS_NO_MEMORY. Until the record is attached
// to the context a failure frees the pieces by hand; after that, gles_fixed_module_term undoes the
// work.
int gles_fixed_module_init(gles_context* context)
{
    // Zeroed memory is part of the setup: every flag, key bit and enable mask starts out cleared,
    // and only the non-zero defaults are written below.
    auto* state = static_cast<gles_fixed_state*>(calloc(1, sizeof(gles_fixed_state)));
    if (state == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    state->vertex_block = static_cast<uint8_t*>(calloc(1, kGlesFixedVertexBlockSize));
    state->fragment_block = static_cast<uint8_t*>(calloc(1, kGlesFixedFragmentBlockSize));
    if (state->vertex_block == nullptr || state->fragment_block == nullptr) {
        // free accepts null, so one path covers either block failing.
        free(state->vertex_block);
        free(state->fragment_block);
        free(state);
        return GLES_STATUS_NO_MEMORY;
    }
    // The record is attached before the cache and program are set up because
    // gles_fixed_module_term finds it through the context. Attached later, a failure below would
    // leak it.
    context->fixed_function = state;
    if (gles_fixed_cache_init(context, state) != 0) {
        gles_fixed_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    gles_fixed_fragment_key_set(&state->fragment_key, 0, kGlesFkFixedFieldShift, kGlesFkFixedFieldWidth,
                                kGlesFkFixedFieldValue);
    // The alpha test passes everything until glAlphaFunc says otherwise.
    gles_fixed_fragment_key_set(&state->fragment_key, 1, 0, 16, 0);
    // GL_NEVER to GL_ALWAYS are eight consecutive enums, so the difference is 7 here and any
    // comparison function fits the three-bit field.
    gles_fixed_fragment_key_set(&state->fragment_key, 1, 16, 3, GL_ALWAYS - GL_NEVER);
    const float white[4] = {1, 1, 1, 1};
    // The block starts zeroed, which would make the current colour transparent black. GL starts it
    // as opaque white.
    gles_fixed_publish_fragment(state, kFragmentColourOffset, white, 4);
    state->flags &= ~kGlesFixedColourArray;
    gles_fixed_fragment_key_set(&state->fragment_key, 0, kGlesFkColourSourceShift, kGlesFkColourSourceWidth,
                                kGlesFkColourVertex);
    if (gles_fixed_program_init(context, state) != 0) {
        gles_fixed_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    // The default light position and spot direction go through the
    // model-view, so the matrices come first.
    gles_fixed_matrix_defaults(context);
    gles_fixed_set_defaults(context);
    return 0;
}

void gles_fixed_module_term(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state != nullptr) {
        // The pipelines go first: they hold the instance over the working
        // program.
        gles_fixed_cache_term(state);
        gles_fixed_program_term(context, state);
        free(state->vertex_block);
        free(state->fragment_block);
        free(state);
        // Clearing the pointer makes a second call do nothing and lets later entry points see that
        // the record is gone.
        context->fixed_function = nullptr;
    }
}

// Each group writes its own defaults into the record. The lighting group depends on the matrices,
// so gles_fixed_matrix_defaults has to run before this.
void gles_fixed_set_defaults(gles_context* context)
{
    gles_fixed_fog_defaults(context);
    gles_fixed_lighting_defaults(context);
    gles_fixed_point_defaults(context);
    gles_fixed_texenv_defaults(context);
}

// Copies bytes into a uniform block with bounds checking. A range that does not fit is logged and
// not written; the caller is not told. For example, 16 bytes at offset 384 need a block of at
// least 400 bytes.
void gles_fixed_publish(uint8_t* block, uint32_t block_size, uint32_t offset, const void* values, uint32_t bytes)
{
    // An offset past the end becomes a null destination of size 0, which memcpy_s rejects. The
    // comparison also keeps block_size - offset from wrapping round to a huge size.
    uint8_t* destination = block != nullptr && offset <= block_size ? block + offset : nullptr;
    if (memcpy_s(destination, destination != nullptr ? block_size - offset : 0, values, bytes) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "memcpy_sp failed");
    }
}

// The count is in floats and becomes bytes here, so 4 values copy 16 bytes. The state must not be
// null.
void gles_fixed_publish_vertex(gles_fixed_state* state, uint32_t offset, const float* values, uint32_t count)
{
    gles_fixed_publish(state->vertex_block, kGlesFixedVertexBlockSize, offset, values, 4 * count);
}

void gles_fixed_publish_fragment(gles_fixed_state* state, uint32_t offset, const float* values, uint32_t count)
{
    gles_fixed_publish(state->fragment_block, kGlesFixedFragmentBlockSize, offset, values, 4 * count);
}

void gles_fixed_set_colour_uniform(gles_context* context, float r, float g, float b, float a)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "params are NULL");
        return;
    }
    const float colour[4] = {r, g, b, a};
    gles_fixed_publish_fragment(state, kFragmentColourOffset, colour, 4);
}

// Returns 1 when the capability belongs to the fixed-function record, even if nothing changed, and
// 0 when it does not or there is no record. It raises no GL error for a 0; that is left to the
// caller.
int gles_fixed_set_capability(gles_context* context, uint32_t capability, int enable)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return 0;
    }
    const bool on = enable != 0;
    uint32_t* vk = &state->vertex_key.words[0];
    switch (capability) {
    case GL_POINT_SMOOTH:
        Assign(&state->flags, kGlesFixedPointSmooth, on);
        // Both point switches publish the minimum again, after the flag is stored, so the
        // published value is worked out from the new flags.
        gles_fixed_publish_point_minimum(state);
        return 1;
    case GL_POINT_SPRITE_OES:
        Assign(&state->flags, kGlesFixedPointSprite, on);
        gles_fixed_publish_point_minimum(state);
        return 1;
    case GL_LINE_SMOOTH:
        Assign(&state->flags, kGlesFixedLineSmooth, on);
        // The flag is written first, so gles_fixed_line_smooth already gives the new answer while
        // the line width is updated.
        gles_line_width_update(context);
        return 1;
    case GL_LIGHTING:
        // Only a real change marks lighting as changed, so repeated glEnable calls cost no
        // re-encoding.
        if (Assign(&state->flags, kGlesFixedLighting, on)) {
            state->flags |= kGlesFixedLightingChanged;
        }
        return 1;
    case GL_COLOR_MATERIAL:
        // Colour material is held twice, as a vertex key bit and as a flag. Both are written here
        // and have to agree, because queries read the flag.
        Assign(vk, kGlesVkColourMaterial, on);
        if (Assign(&state->flags, kGlesFixedColourMaterial, on)) {
            state->flags |= kGlesFixedLightingChanged;
            if (!on) {
                // The colour that tracked the material stays the material.
                float colour[4] = {};
                gles_get_current_attrib(context, GL_CURRENT_COLOR, colour, 4);
                gles_materialfv(context, GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, colour, 4);
            }
        }
        return 1;
    case GL_FOG:
        if (Assign(&state->flags, kGlesFixedFog, on)) {
            gles_fixed_encode_fog(context);
        }
        return 1;
    case GL_NORMALIZE:
        Assign(vk, kGlesVkNormalize, on);
        return 1;
    case GL_RESCALE_NORMAL:
        if (Assign(&state->flags, kGlesFixedRescaleNormal, on)) {
            state->flags |= kGlesFixedNormalStale;
        }
        return 1;
    case GL_CLIP_PLANE0:
        Assign(vk, kGlesVkClipPlane, on);
        // The clip plane bit exists in both generator keys, and both are set together so that the
        // vertex and fragment programs agree on it.
        Assign(&state->fragment_key.words[0], kGlesFkClipPlane, on);
        return 1;
    case GL_MATRIX_PALETTE_OES:
        Assign(vk, kGlesVkPalette, on);
        return 1;
    case GL_TEXTURE_GEN_STR_OES:
        // Only the record changes here. The key bits for coordinate generation are derived from it
        // by gles_fixed_encode_texture_units, which also takes into account whether the unit is
        // live.
        state->tex_env[ActiveUnit(context)].gen_enable = on ? 1 : 0;
        return 1;
    default:
        break;
    }
    if (capability >= GL_LIGHT0 && capability < GL_LIGHT0 + kGlesFixedLights) {
        if (Assign(&state->light_enable_mask, 1u << (capability - GL_LIGHT0), on)) {
            state->flags |= kGlesFixedLightingChanged;
        }
        return 1;
    }
    if (const int target = TargetIndex(capability); target >= 0) {
        const uint32_t unit = ActiveUnit(context);
        // The enable is recorded for each target separately, so one unit can have 2D and cube map
        // on at once. Which one wins is decided when the units are encoded.
        Assign(&state->target_units[target][unit / 32], 1u << (unit % 32), on);
        return 1;
    }
    return 0;
}

int gles_fixed_is_enabled(gles_context* context, uint32_t capability)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    bool on = false;
    // The two-sided light model is state, not a capability.
    if (state == nullptr || capability == GL_LIGHT_MODEL_TWO_SIDE ||
        !CapabilityValue(context, state, capability, &on)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
        return 0;
    }
    return on ? 1 : 0;
}

int gles_fixed_line_smooth(gles_context* context)
{
    const gles_fixed_state* state = gles_fixed_state_get(context);
    return state != nullptr && (state->flags & kGlesFixedLineSmooth) != 0 ? 1 : 0;
}

// Answers a glGet from the record in the requested type. It returns 0 with the output untouched
// when the name is not a fixed-function one, so the caller can look elsewhere.
int gles_fixed_get_state(gles_context* context, uint32_t pname, void* out, uint32_t requested_type)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return 0;
    }
    Answer a;
    bool on = false;
    // Capabilities are tried first. Unlike gles_fixed_is_enabled, this path accepts
    // GL_LIGHT_MODEL_TWO_SIDE, which is a valid glGet name.
    if (CapabilityValue(context, state, pname, &on)) {
        a.B(on);
    } else {
        switch (pname) {
        case GL_POINT_SIZE:
            PointAnswer(a, state->point_size, state->point_size_fixed, requested_type);
            break;
        case GL_POINT_SIZE_MIN:
            PointAnswer(a, state->point_min, state->point_min_fixed, requested_type);
            break;
        case GL_POINT_SIZE_MAX:
            PointAnswer(a, state->point_max, state->point_max_fixed, requested_type);
            break;
        case GL_POINT_FADE_THRESHOLD_SIZE:
            PointAnswer(a, state->point_fade, state->point_fade_fixed, requested_type);
            break;
        case GL_POINT_DISTANCE_ATTENUATION: {
            float v[3] = {};
            // The attenuation is read back from the published vertex block. memcpy avoids reading
            // floats through a byte pointer.
            memcpy(v, state->vertex_block + kGlesFixedVertexPointAttenuation, sizeof(v));
            a.Fs(v, 3);
            break;
        }
        case GL_LIGHT_MODEL_AMBIENT:
            ColourAnswer(a, state->light_model_ambient);
            break;
        case GL_FOG_COLOR:
            ColourAnswer(a, state->fog_colour);
            break;
        case GL_FOG_DENSITY:
            a.F(state->fog_density);
            break;
        case GL_FOG_START:
            a.F(state->fog_start);
            break;
        case GL_FOG_END:
            a.F(state->fog_end);
            break;
        case GL_FOG_MODE:
            // The mask keeps the index inside the four-entry table.
            a.E(kFogModes[state->fog_mode & 3]);
            break;
        case GL_SHADE_MODEL:
            // The shade model is read straight from its fragment key bit: set means flat, clear
            // means smooth.
            a.E((state->fragment_key.words[0] & kGlesFkFlat) != 0 ? GL_FLAT : GL_SMOOTH);
            break;
        default:
            return 0;
        }
    }
    GlesQuery::Deliver(a, out, requested_type);
    return 1;
}

void gles_fixed_set_array_flag(gles_context* context, int colour_array)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    // Only the exact value 1 turns the flag on; any other number, including other non-zero ones,
    // clears it.
    Assign(&state->flags, kGlesFixedColourArray, colour_array == 1);
    gles_fixed_fragment_key_set(&state->fragment_key, 0, kGlesFkColourSourceShift, kGlesFkColourSourceWidth,
                                kGlesFkColourVertex);
}

// Copies the enable bits of one target, 32 units to a word. A missing record or an unknown target
// gives three zero words, so the output is filled in every case.
void gles_fixed_get_target_units(gles_context* context, uint32_t target, uint32_t out[3])
{
    const gles_fixed_state* state = gles_fixed_state_get(context);
    for (uint32_t i = 0; i < 3; ++i) {
        out[i] = state != nullptr && target < kGlesFixedTargets ? state->target_units[target][i] : 0;
    }
}

// Calls the visitor once per enabled pair, in target order and then by rising unit. A unit enabled
// for two targets is visited twice.
void gles_fixed_list_enabled_units(gles_context* context, void (*visit)(void* user, uint32_t unit, uint32_t target),
                                   void* user)
{
    const gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    for (uint32_t target = 0; target < kGlesFixedTargets; ++target) {
        // 96 units are the three 32-bit words kept for each target.
        for (uint32_t unit = 0; unit < 96; ++unit) {
            if (UnitBit(state, static_cast<int>(target), unit)) {
                visit(user, unit, target);
            }
        }
    }
}
