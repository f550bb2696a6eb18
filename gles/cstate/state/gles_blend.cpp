/*
 * Turns GL blend enums into the type, source and equation codes of the blend state and back, and
 * applies them to one or all of the states in context->blend_states. A command first encodes its
 * enums and records a GL error if one is refused, leaving the states as they were. It then flushes
 * the held-back draw, which has to go out under the old blending, and only after that writes the
 * states. The equation commands flush on each accepted call, while the factor commands first
 * compare and flush only on a change. The queries run the same two tables backwards.
 */
#include "gles/cstate/state/gles_blend.h"

#include <GLES/gl.h>
#include <GLES2/gl2ext.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"

namespace {

// Serves both as the highest valid index and as a bit mask. The mask use needs the state count to
// be a power of two: with eight states it is 7, so an index of 9 wraps to 9 & 7 = 1.
constexpr uint32_t kMaxBuffer = CBLEND_STATE_COUNT - 1;

// One GL factor with the pair that stands for it. Apart from zero and one, the pair has to be
// unique in the table, because gles_get_blend_factor searches by type and source to find the GL
// name again.
struct FactorRow {
    GLenum factor;
    uint8_t type;
    uint8_t source;
};
// GL_ZERO and GL_ONE carry no source. The other rows split a factor into what is read and whether
// it is taken as it is or as one minus it, so GL_ONE_MINUS_DST_ALPHA is ONE_MINUS with DST_ALPHA.
constexpr FactorRow kFactors[] = {
    {GL_ZERO, CBLEND_TYPE_ZERO, CBLEND_SOURCE_NONE},
    {GL_ONE, CBLEND_TYPE_ONE, CBLEND_SOURCE_NONE},
    {GL_SRC_COLOR, CBLEND_TYPE_VALUE, CBLEND_SOURCE_SRC_COLOR},
    {GL_ONE_MINUS_SRC_COLOR, CBLEND_TYPE_ONE_MINUS, CBLEND_SOURCE_SRC_COLOR},
    {GL_SRC_ALPHA, CBLEND_TYPE_VALUE, CBLEND_SOURCE_SRC_ALPHA},
    {GL_ONE_MINUS_SRC_ALPHA, CBLEND_TYPE_ONE_MINUS, CBLEND_SOURCE_SRC_ALPHA},
    {GL_DST_ALPHA, CBLEND_TYPE_VALUE, CBLEND_SOURCE_DST_ALPHA},
    {GL_ONE_MINUS_DST_ALPHA, CBLEND_TYPE_ONE_MINUS, CBLEND_SOURCE_DST_ALPHA},
    {GL_DST_COLOR, CBLEND_TYPE_VALUE, CBLEND_SOURCE_DST_COLOR},
    {GL_ONE_MINUS_DST_COLOR, CBLEND_TYPE_ONE_MINUS, CBLEND_SOURCE_DST_COLOR},
    {GL_SRC_ALPHA_SATURATE, CBLEND_TYPE_VALUE, CBLEND_SOURCE_ALPHA_SATURATE},
    {GL_CONSTANT_COLOR, CBLEND_TYPE_VALUE, CBLEND_SOURCE_CONSTANT_COLOR},
    {GL_ONE_MINUS_CONSTANT_COLOR, CBLEND_TYPE_ONE_MINUS, CBLEND_SOURCE_CONSTANT_COLOR},
    {GL_CONSTANT_ALPHA, CBLEND_TYPE_VALUE, CBLEND_SOURCE_CONSTANT_ALPHA},
    {GL_ONE_MINUS_CONSTANT_ALPHA, CBLEND_TYPE_ONE_MINUS, CBLEND_SOURCE_CONSTANT_ALPHA},
};

// Equation codes are the places in this table.
constexpr GLenum kEquations[CBLEND_EQUATION_COUNT] = {
    GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX, GL_MULTIPLY_KHR, GL_SCREEN_KHR,
    GL_OVERLAY_KHR, GL_DARKEN_KHR, GL_LIGHTEN_KHR, GL_COLORDODGE_KHR, GL_COLORBURN_KHR, GL_HARDLIGHT_KHR,
    GL_SOFTLIGHT_KHR, GL_DIFFERENCE_KHR, GL_EXCLUSION_KHR, GL_HSL_HUE_KHR, GL_HSL_SATURATION_KHR, GL_HSL_COLOR_KHR,
    GL_HSL_LUMINOSITY_KHR,
};

// A factor after encoding. A failed Encode leaves it at its zero defaults, so it may be used only
// after a success.
struct Factor {
    uint32_t type = 0;
    uint32_t source = 0;
};

bool Encode(GLenum gl, Factor& out)
{
    return gles_blend_factor_encode(gl, &out.type, &out.source) != 0;
}

// ES 1 contexts refuse some factors and the advanced equations, and this test picks the stricter
// rules.
bool IsEs1(const gles_context* context)
{
    return context->api_version == GLES_API_ES1;
}

// Looks at the source alone, so the one-minus forms of the constant factors are caught as well.
bool ConstantSource(const Factor& f)
{
    return f.source == CBLEND_SOURCE_CONSTANT_ALPHA || f.source == CBLEND_SOURCE_CONSTANT_COLOR;
}

// A basic equation's code; advanced ones too when `advanced`.
bool EquationCode(GLenum mode, bool advanced, uint32_t& code)
{
    // The code is written even when an advanced equation is then refused, so callers must not use
    // it after a false result.
    return gles_blend_equation_encode(mode, &code) != 0 && (advanced || code < CBLEND_EQUATION_FIRST_ADVANCED);
}

// Does no range check: the caller has to mask the index with kMaxBuffer, pass BufferValid first or
// loop below CBLEND_STATE_COUNT.
cblend_state* State(gles_context* context, uint32_t buffer)
{
    return &context->blend_states[buffer];
}

void SetEquations(cblend_state* state, uint32_t rgb, uint32_t alpha)
{
    cblend_state_set_equation_rgb(state, rgb);
    cblend_state_set_equation_alpha(state, alpha);
}

// Each factor array holds source type, source source, destination type and destination source, in
// that order. Both the colour and the alpha half must match before a flush can be skipped.
bool SameFactors(const cblend_state* state, const Factor& sr, const Factor& dr, const Factor& sa, const Factor& da)
{
    return state->rgb_factors[0] == sr.type && state->rgb_factors[1] == sr.source &&
           state->rgb_factors[2] == dr.type && state->rgb_factors[3] == dr.source &&
           state->alpha_factors[0] == sa.type && state->alpha_factors[1] == sa.source &&
           state->alpha_factors[2] == da.type && state->alpha_factors[3] == da.source;
}

void SetFactors(cblend_state* state, const Factor& sr, const Factor& dr, const Factor& sa, const Factor& da)
{
    cblend_state_set_factors_rgb(state, sr.type, sr.source, dr.type, dr.source);
    cblend_state_set_factors_alpha(state, sa.type, sa.source, da.type, da.source);
}

// All states from the first whose factors differ: the held-back draw is
// submitted only when one does.
void SetFactorsAll(gles_context* context, const Factor& sr, const Factor& dr, const Factor& sa, const Factor& da)
{
    // If states 0 to 2 already match and state 3 differs, the draw is flushed once and states 3 to
    // 7 are written. If no state differs, nothing is flushed or written.
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        if (SameFactors(State(context, i), sr, dr, sa, da)) {
            continue;
        }
        gles_draw_flush_deferred_cb(context);
        // The later states are written without comparing them, since the flush they might have
        // needed has just been made.
        for (uint32_t j = i; j < CBLEND_STATE_COUNT; ++j) {
            SetFactors(State(context, j), sr, dr, sa, da);
        }
        return;
    }
}

// The caller must have checked the buffer. The setters run even when the factors are equal, but
// only a real change costs a flush, and that flush comes before the write.
void SetFactorsOne(gles_context* context, uint32_t buffer, const Factor& sr, const Factor& dr, const Factor& sa,
                   const Factor& da)
{
    cblend_state* state = State(context, buffer);
    if (!SameFactors(state, sr, dr, sa, da)) {
        gles_draw_flush_deferred_cb(context);
    }
    SetFactors(state, sr, dr, sa, da);
}

// The four factors of the separate forms in order, each with its message;
// false (with the error recorded) at the first that is refused.
bool EncodeSeparate(gles_context* context, const GLenum (&gl)[4], Factor (&out)[4])
{
    static constexpr gles_message_id kMessages[4] = {
        GLES_MESSAGE_SRC_RGB_NOT_ACCEPTED,
        GLES_MESSAGE_DST_RGB_NOT_ACCEPTED,
        GLES_MESSAGE_SRC_ALPHA_NOT_ACCEPTED,
        GLES_MESSAGE_DST_ALPHA_NOT_ACCEPTED,
    };
    // This pass runs over the four factors before the ES 1 rules are looked at. On ES 1, a
    // constant source colour together with an unknown destination alpha is therefore reported as
    // the destination alpha.
    for (uint32_t i = 0; i < 4; ++i) {
        if (!Encode(gl[i], out[i])) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, kMessages[i]);
            return false;
        }
    }
    if (!IsEs1(context)) {
        return true;
    }
    // OpenGL ES 1.1 has no constant factors and no saturate destination.
    for (uint32_t i = 0; i < 4; ++i) {
        if (ConstantSource(out[i])) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, kMessages[i]);
            return false;
        }
    }
    // Entries 1 and 3 are the destinations. Saturate stays valid as a source, and the message here
    // is the general destination one, not one per channel.
    if (out[1].source == CBLEND_SOURCE_ALPHA_SATURATE || out[3].source == CBLEND_SOURCE_ALPHA_SATURATE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DFACTOR_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// The source is checked first, so when both factors are bad only the source message is recorded.
// On ES 1 the constant factors are refused on either side, but saturate only as a destination.
bool EncodePair(gles_context* context, GLenum sfactor, GLenum dfactor, Factor& s, Factor& d)
{
    if (!Encode(sfactor, s) || (IsEs1(context) && ConstantSource(s))) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SFACTOR_NOT_ACCEPTED);
        return false;
    }
    if (!Encode(dfactor, d) ||
        (IsEs1(context) && (ConstantSource(d) || d.source == CBLEND_SOURCE_ALPHA_SATURATE))) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DFACTOR_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// With eight states, 7 passes and 8 records an invalid value. Commands with an explicit buffer use
// this check, whereas the accessors wrap the index instead.
bool BufferValid(gles_context* context, GLuint buf)
{
    if (buf > kMaxBuffer) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BUFFER);
        return false;
    }
    return true;
}

// The codes of the separate equations, each refused with its own message.
bool SeparateEquationCodes(gles_context* context, GLenum modeRGB, GLenum modeAlpha, uint32_t* rgb, uint32_t* alpha)
{
    // Passing false keeps the advanced equations out of the separate forms on every API. They can
    // be set only through the commands that take a single mode for both colour and alpha.
    if (!EquationCode(modeRGB, false, *rgb)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_RGB_NOT_ACCEPTED);
        return false;
    }
    if (!EquationCode(modeAlpha, false, *alpha)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_ALPHA_NOT_ACCEPTED);
        return false;
    }
    return true;
}

}  // namespace

// A linear search of the factor table. The outputs are written only on a match, which lets callers
// keep their defaults on failure.
int gles_blend_factor_encode(GLenum factor, uint32_t* type, uint32_t* source)
{
    for (const FactorRow& row : kFactors) {
        if (row.factor == factor) {
            *type = row.type;
            *source = row.source;
            return 1;
        }
    }
    return 0;
}

// The code is the index in kEquations, so GL_FUNC_ADD gives 0 and GL_MAX gives 4. Reordering the
// table would change the codes handed to the blend state.
int gles_blend_equation_encode(GLenum mode, uint32_t* code)
{
    for (uint32_t i = 0; i < CBLEND_EQUATION_COUNT; ++i) {
        if (kEquations[i] == mode) {
            *code = i;
            return 1;
        }
    }
    return 0;
}

GLenum gles_get_blend_equation(const gles_context* context, uint32_t buffer, int rgb)
{
    const cblend_state* blend = gles_blend_state(context, buffer);
    const uint32_t code = rgb != 0 ? static_cast<uint32_t>(blend->equation_rgb) : blend->equation_alpha;
    // A code beyond the table gives 0 instead of reading past its end.
    return code < CBLEND_EQUATION_COUNT ? kEquations[code] : 0;
}

// Bit 1 of which selects alpha over colour and bit 0 selects destination over source. For 3 that
// means alpha_factors, with the type at index 2 and the source at index 3.
GLenum gles_get_blend_factor(const gles_context* context, uint32_t buffer, uint32_t which)
{
    const cblend_state* blend = gles_blend_state(context, buffer);
    const uint32_t* factors = (which & 2) == 0 ? blend->rgb_factors : blend->alpha_factors;
    const uint32_t type = factors[(which & 1) * 2];
    const uint32_t source = factors[(which & 1) * 2 + 1];
    // Zero and one are answered from the type alone, so whatever source is stored beside them
    // cannot make the table search miss.
    if (type == CBLEND_TYPE_ZERO || type == CBLEND_TYPE_ONE) {
        return type == CBLEND_TYPE_ZERO ? GL_ZERO : GL_ONE;
    }
    for (const FactorRow& row : kFactors) {
        if (row.type == type && row.source == source) {
            return row.factor;
        }
    }
    return 0;
}

void gles_set_color_mask_all(gles_context* context, uint32_t mask)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_set_color_mask(State(context, i), mask);
    }
}

// The index is wrapped, not refused, so an out-of-range buffer changes another state and records
// no error.
void gles_set_color_mask_indexed(gles_context* context, uint32_t mask, uint32_t buffer)
{
    cblend_state_set_color_mask(State(context, buffer & kMaxBuffer), mask);
}

uint32_t gles_get_color_mask(gles_context* context, uint32_t buffer)
{
    return cblend_state_get_color_mask(State(context, buffer & kMaxBuffer));
}

void gles_set_blend_enable_indexed(gles_context* context, uint32_t buffer, int enable)
{
    cblend_state* state = State(context, buffer & kMaxBuffer);
    // enable is reduced to 0 or 1 before the comparison, so passing 4 to a state that is already
    // enabled does not flush. ES 1 contexts do not flush here at all.
    if (!IsEs1(context) && state->enable != (enable != 0 ? 1 : 0)) {
        gles_draw_flush_deferred_cb(context);
    }
    cblend_state_set_enable(state, enable);
}

int gles_get_blend_enable(gles_context* context, uint32_t buffer)
{
    return State(context, buffer & kMaxBuffer)->enable;
}

const cblend_state* gles_blend_state(const gles_context* context, uint32_t buffer)
{
    return &context->blend_states[buffer & kMaxBuffer];
}

void gles_blend_set_dither_disable_all(gles_context* context, int disable)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_set_dither_disable(State(context, i), disable);
    }
}

void gles_blend_set_logic_op_enable_all(gles_context* context, int enable)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_set_logic_op_enable(State(context, i), enable);
    }
}

void gles_blend_set_logic_op_all(gles_context* context, uint32_t code)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_set_logic_op(State(context, i), static_cast<int32_t>(code));
    }
}

void gles_blend_set_alpha_to_one_all(gles_context* context, int enable)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_set_alpha_to_one(State(context, i), enable);
    }
}

// Gives each state both the driver context and the GL context, so context->driver_context must be
// set before this runs.
void gles_blend_states_init(gles_context* context)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_init(State(context, i), context->driver_context, context);
    }
}

void gles_blend_states_release(gles_context* context)
{
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        cblend_state_release(State(context, i));
    }
}

void gles_blend_equation(gles_context* context, GLenum mode)
{
    uint32_t code = 0;
    // Advanced equations are allowed here except on ES 1. The same code goes to colour and alpha.
    if (!EquationCode(mode, !IsEs1(context), code)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        SetEquations(State(context, i), code, code);
    }
}

void gles_blend_equationi(gles_context* context, GLuint buf, GLenum mode)
{
    // The buffer is checked before the mode, and from here on buf indexes the states without a
    // mask.
    if (!BufferValid(context, buf)) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    uint32_t code = 0;
    if (!EquationCode(mode, !IsEs1(context), code)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    SetEquations(State(context, buf), code, code);
}

void gles_blend_equation_separate(gles_context* context, GLenum modeRGB, GLenum modeAlpha)
{
    uint32_t rgb = 0;
    uint32_t alpha = 0;
    if (!SeparateEquationCodes(context, modeRGB, modeAlpha, &rgb, &alpha)) {
        return;
    }
    // Both modes are known to be good by now, so a refused call neither flushes nor touches a
    // state.
    gles_draw_flush_deferred_cb(context);
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        SetEquations(State(context, i), rgb, alpha);
    }
}

void gles_blend_equation_separatei(gles_context* context, GLuint buf, GLenum modeRGB, GLenum modeAlpha)
{
    if (!BufferValid(context, buf)) {
        return;
    }
    uint32_t rgb = 0;
    uint32_t alpha = 0;
    if (!SeparateEquationCodes(context, modeRGB, modeAlpha, &rgb, &alpha)) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    SetEquations(State(context, buf), rgb, alpha);
}

void gles_blend_func(gles_context* context, GLenum sfactor, GLenum dfactor)
{
    Factor s;
    Factor d;
    if (EncodePair(context, sfactor, dfactor, s, d)) {
        // The one pair serves for colour and for alpha, as the four-factor form would with the
        // pair given twice.
        SetFactorsAll(context, s, d, s, d);
    }
}

void gles_blend_funci(gles_context* context, GLuint buf, GLenum src, GLenum dst)
{
    Factor s;
    Factor d;
    // The factors are encoded before the buffer is checked, so a call with both wrong records the
    // invalid enum and not the invalid value.
    if (EncodePair(context, src, dst, s, d) && BufferValid(context, buf)) {
        SetFactorsOne(context, buf, s, d, s, d);
    }
}

void gles_blend_func_separate(gles_context* context, GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha,
                              GLenum dfactorAlpha)
{
    Factor f[4];
    if (EncodeSeparate(context, {sfactorRGB, dfactorRGB, sfactorAlpha, dfactorAlpha}, f)) {
        SetFactorsAll(context, f[0], f[1], f[2], f[3]);
    }
}

void gles_blend_func_separatei(gles_context* context, GLuint buf, GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha,
                               GLenum dstAlpha)
{
    Factor f[4];
    // As in gles_blend_funci, a bad factor is reported ahead of a bad buffer, and the states are
    // reached only when both checks pass.
    if (EncodeSeparate(context, {srcRGB, dstRGB, srcAlpha, dstAlpha}, f) && BufferValid(context, buf)) {
        SetFactorsOne(context, buf, f[0], f[1], f[2], f[3]);
    }
}
