/*
 * Keeps the blend state of one target twice, as plain values and as the packed blend and control
 * words, and turns it into the word the hardware reads. Setters ignore repeated values, update
 * both forms and mark the state dirty. cblend_state_build then settles, for a dirty state, whether
 * fixed-function codes serve it or a shader must come from the cache, and cblend_state_encode
 * writes the target word from that outcome. A build must therefore succeed before encoding; a null
 * current shader is how encode recognises the fixed-function case.
 */
#include "gles/cstate/draw/pso/cblend_state.h"

#include <string.h>

#include <initializer_list>

#include "gles/base/cctx_context.h"
#include "gles/base/gles_status.h"
#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cstate/state/gles_context.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/secure/securec.h"

namespace {

// Colour classes (format table column 20) and formats the decisions name.
constexpr uint32_t kClassPartialMaskShader = 23;
constexpr uint32_t kClassFeatureRead = 27;
constexpr uint32_t kClassNone = 45;
constexpr uint32_t kFormatDestinationAlphaOne = 90;
// Logic op 3 writes the source unchanged, which is why it is the one logic op the fixed-function
// path accepts, with the replace codes.
constexpr uint32_t kCopyLogicOp = 3;
constexpr uint32_t kFullMask = 0xF;
// The replace pair as the blend word's factor fields hold it: ADD with ONE
// and ZERO for RGB and alpha.
constexpr uint32_t kReplaceBlendWord = 0x01002000u;

// Hardware colour class by colour class under sRGB writes; 38 and above
// give 0.
constexpr uint8_t kHardwareClass[] = {32, 33, 1,  0,  4,  2,  5,  0,  3,  0,  45, 14, 14, 15, 15, 20, 20, 6,  21,
                                      21, 7,  16, 16, 16, 26, 26, 10, 13, 22, 22, 9,  27, 27, 11, 28, 28, 12, 46};

// Base codes by (source type, destination type), for ADD, SUBTRACT and
// REVERSE_SUBTRACT.
constexpr uint16_t kBaseCodes[4][4][3] = {
    {{33, 161, 41}, {2097, 2225, 2105}, {49, 177, 57}, {2097, 2225, 2105}},
    {{34, 162, 42}, {2098, 2226, 2106}, {50, 178, 58}, {2098, 2226, 2106}},
    {{33, 41, 161}, {35, 43, 163}, {17, 9, 129}, {3, 27, 147}},
    {{2081, 2089, 2209}, {2083, 2091, 2211}, {130, 146, 26}, {2065, 2057, 2177}},
};
// Indexed by a factor source and added above bit 7 of a base code in cblend_ff_code.
constexpr uint16_t kSelector[] = {1, 2, 3, 5, 6, 7};

// Pairs of a destination-colour source factor and a source-colour
// destination factor have their own codes per equation (ADD, SUBTRACT,
// REVERSE_SUBTRACT).
struct CrossPair {
    uint32_t source_type;
    uint32_t destination_type;
    uint16_t codes[3];
};
constexpr CrossPair kCrossPairs[] = {
    {CBLEND_TYPE_VALUE, CBLEND_TYPE_VALUE, {1073, 441, 441}},
    {CBLEND_TYPE_ONE_MINUS, CBLEND_TYPE_VALUE, {306, 1202, 1082}},
    {CBLEND_TYPE_VALUE, CBLEND_TYPE_ONE_MINUS, {307, 1083, 1203}},
};

// Null also means an unlisted pair of types. With ONE_MINUS on both sides, for example, there is
// no code, and cblend_ff_supported then refuses the triple.
const CrossPair* FindCrossPair(const cblend_triple& t)
{
    if (t.source != CBLEND_SOURCE_DST_COLOR || t.destination != CBLEND_SOURCE_SRC_COLOR) {
        return nullptr;
    }
    for (const CrossPair& pair : kCrossPairs) {
        if (pair.source_type == t.source_type && pair.destination_type == t.destination_type) {
            return &pair;
        }
    }
    return nullptr;
}

// The words are kept as plain integers, so the value is wrapped for the field store and then
// copied back.
uint32_t Store(uint32_t& word, gles_block_field<cblend_word> field, uint32_t value)
{
    cblend_word w{word};
    gles_block_store(w, field, value);
    word = w.value;
    return word;
}

// The hardware source of a factor source: constant alpha and constant
// colour swap places.
uint32_t HardwareSource(uint32_t source)
{
    switch (source) {
    case CBLEND_SOURCE_CONSTANT_ALPHA:
        return CBLEND_SOURCE_CONSTANT_COLOR;
    case CBLEND_SOURCE_CONSTANT_COLOR:
        return CBLEND_SOURCE_CONSTANT_ALPHA;
    default:
        return source & 7;
    }
}

// Bit 0 inverts and bits 1 to 3 hold the source. ONE is thus the inverse of ZERO: with source 0
// they pack to 1 and 0. ONE_MINUS of a source with hardware code 3 packs to (3 << 1) | 1 = 7.
uint32_t PackFactor(uint32_t type, uint32_t source)
{
    const uint32_t invert = type == CBLEND_TYPE_ONE || type == CBLEND_TYPE_ONE_MINUS ? 1 : 0;
    return (HardwareSource(source) << 1) | invert;
}

// True when some but not all four channels are written. An empty mask is not partial, as it writes
// nothing that would have to be merged.
bool Partial(uint32_t mask)
{
    return mask != 0 && mask != kFullMask;
}

bool HasTarget(const cblend_state* state)
{
    return state->format_id != 0;
}

// Gives 0 without a target or for an id beyond the table, so the index stays in range and callers
// see class 0.
uint32_t Column(const cblend_state* state, uint32_t column)
{
    if (!HasTarget(state) || state->format_id >= COBJ_FORMAT_ROWS) {
        return 0;
    }
    return cobj_format_table[state->format_id].column[column];
}

uint32_t ColourClass(const cblend_state* state)
{
    return Column(state, COBJ_COL_TARGET_CLASS);
}

uint32_t NumericClass(const cblend_state* state)
{
    return Column(state, COBJ_COL_CLASS);
}

uint32_t CombinedMask(const cblend_state* state)
{
    return static_cast<uint32_t>(state->color_mask & state->output_mask);
}

void Count(cblend_state* state, uint32_t counter)
{
    if (state->context != nullptr) {
        cstate_count_change(state->context, counter, 1);
    }
}

// A change made while blending is off does not dirty the state; cblend_state_set_enable does that
// when blending is switched on.
void MarkWhenEnabled(cblend_state* state)
{
    if (state->enable != 0) {
        state->dirty = 1;
        Count(state, CBLEND_COUNTER_BLEND);
    }
}

// The test for four equal components comes first, so (0,0,0,0) is class 2, not 3. (0,0,0,1) gives
// 3, (1,1,1,0.5) gives 4, (0.5,0.5,0.5,1) gives 1, and unequal colour components give 0.
uint32_t ConstantClass(const float* c)
{
    if (c[0] == c[1] && c[1] == c[2] && c[2] == c[3]) {
        return 2;
    }
    if (c[0] == c[1] && c[1] == c[2]) {
        return c[0] == 0.0f ? 3 : (c[0] == 1.0f ? 4 : 1);
    }
    return 0;
}

cblend_triple Triple(uint32_t equation, const uint32_t (&factors)[4])
{
    return cblend_triple{equation, factors[0], factors[1], factors[2], factors[3]};
}

// A constant-colour factor of the RGB triple folded by the constant's class.
void FoldConstantColour(uint32_t& type, uint32_t& source, uint32_t constant_class)
{
    if (source != CBLEND_SOURCE_CONSTANT_COLOR) {
        return;
    }
    switch (constant_class) {
    case 3:  // all zero
        // With a zero constant the plain factor is 0 and its one-minus form is 1 - 0 = 1. The
        // all-one case below is the mirror image.
        type = type == CBLEND_TYPE_VALUE ? CBLEND_TYPE_ZERO : CBLEND_TYPE_ONE;
        source = CBLEND_SOURCE_NONE;
        break;
    case 4:  // all one
        type = type == CBLEND_TYPE_VALUE ? CBLEND_TYPE_ONE : CBLEND_TYPE_ZERO;
        source = CBLEND_SOURCE_NONE;
        break;
    case 2:  // equal to the constant alpha
        // The type stays as it is, since both sources have the same value here. The alpha form is
        // one cblend_ff_supported can accept.
        source = CBLEND_SOURCE_CONSTANT_ALPHA;
        break;
    default:
        break;
    }
}

// A factor whose value is known to be one becomes a constant.
void FoldKnownOne(uint32_t& type, uint32_t& source, uint32_t which)
{
    if (source != which) {
        return;
    }
    if (type == CBLEND_TYPE_VALUE) {
        type = CBLEND_TYPE_ONE;
        source = CBLEND_SOURCE_NONE;
    } else if (type == CBLEND_TYPE_ONE_MINUS) {
        // One minus a value known to be one is zero. Types that are constant already pass through
        // unchanged.
        type = CBLEND_TYPE_ZERO;
        source = CBLEND_SOURCE_NONE;
    }
}

void FoldTripleKnownOne(cblend_triple& t, uint32_t which)
{
    FoldKnownOne(t.source_type, t.source, which);
    FoldKnownOne(t.destination_type, t.destination, which);
}

// RGB takes the upper 16 bits and alpha the lower, so a single compare with CBLEND_REPLACE_CODES
// or CBLEND_KEEP_CODES tests both codes.
void SetCodes(cblend_state* state, uint32_t codes)
{
    state->ff_rgb_code = static_cast<uint16_t>(codes >> 16);
    state->ff_alpha_code = static_cast<uint16_t>(codes & 0xFFFF);
}

uint32_t Codes(const cblend_state* state)
{
    return (static_cast<uint32_t>(state->ff_rgb_code) << 16) | state->ff_alpha_code;
}

// The fixed-function codes of the state; false when the fixed-function
// blender cannot serve it.
bool DeriveFixedFunctionCodes(cblend_state* state)
{
    const uint32_t m = CombinedMask(state);
    const uint32_t c = ColourClass(state);
    const uint32_t features = state->device != nullptr ? state->device->application_flags : 0;
    // Returning true here does not rule out a shader: for the partial-mask class,
    // cblend_state_needs_shader asks for one under the same condition, so the build takes the
    // shader path after all.
    if ((c == kClassPartialMaskShader && Partial(m)) ||
        (c == kClassFeatureRead && (features & CBLEND_FEATURE_CLASS27_READ) != 0)) {
        state->reads_destination = 1;
        SetCodes(state, CBLEND_REPLACE_CODES);
        return true;
    }
    if (state->alpha_to_one != 0) {
        return false;
    }
    // An enabled logic op is handled before blending, so the blend equation and factors have no
    // influence on the codes in this case.
    if (state->logic_op_enable != 0) {
        if (state->logic_op != static_cast<int32_t>(kCopyLogicOp)) {
            return false;
        }
        SetCodes(state, CBLEND_REPLACE_CODES);
        return true;
    }
    if (state->enable == 0) {
        SetCodes(state, CBLEND_REPLACE_CODES);
        return true;
    }
    if (static_cast<uint32_t>(state->equation_rgb) >= CBLEND_EQUATION_FIRST_ADVANCED) {
        return false;
    }
    cblend_triple rgb = Triple(static_cast<uint32_t>(state->equation_rgb), state->rgb_factors);
    cblend_triple alpha = Triple(state->equation_alpha, state->alpha_factors);
    // In the alpha channel the constant colour's component is the constant alpha, so both sources
    // mean the same number.
    for (uint32_t* source : {&alpha.source, &alpha.destination}) {
        if (*source == CBLEND_SOURCE_CONSTANT_COLOR) {
            *source = CBLEND_SOURCE_CONSTANT_ALPHA;
        }
    }
    FoldConstantColour(rgb.source_type, rgb.source, state->constant_class);
    FoldConstantColour(rgb.destination_type, rgb.destination, state->constant_class);
    // With several targets, cblend_ff_supported refuses the constant-alpha source, which sends
    // such states to a shader.
    const int several = state->target_count > 1 ? 1 : 0;
    if (cblend_ff_supported(&rgb, several) == 0 || cblend_ff_supported(&alpha, several) == 0) {
        return false;
    }
    // Tested before the folds below, so a destination-alpha factor counts as a read even when it
    // is then folded to a constant.
    if (rgb.destination_type != CBLEND_TYPE_ZERO || alpha.destination_type != CBLEND_TYPE_ZERO ||
        rgb.source == CBLEND_SOURCE_DST_COLOR || rgb.source == CBLEND_SOURCE_DST_ALPHA ||
        rgb.source == CBLEND_SOURCE_ALPHA_SATURATE || alpha.source == CBLEND_SOURCE_DST_COLOR ||
        alpha.source == CBLEND_SOURCE_DST_ALPHA) {
        state->reads_destination = 1;
    }
    // Destination alpha counts as one for this format: a DST_ALPHA factor becomes ONE and its
    // one-minus form ZERO.
    if (state->format_id == kFormatDestinationAlphaOne) {
        FoldTripleKnownOne(rgb, CBLEND_SOURCE_DST_ALPHA);
        FoldTripleKnownOne(alpha, CBLEND_SOURCE_DST_ALPHA);
    }
    // Bit 3 is the alpha channel. When the shader does not output it, source alpha counts as one,
    // so the pair SRC_ALPHA and one minus SRC_ALPHA becomes ONE and ZERO.
    if ((state->output_mask & 8) == 0) {
        FoldTripleKnownOne(rgb, CBLEND_SOURCE_SRC_ALPHA);
        FoldTripleKnownOne(alpha, CBLEND_SOURCE_SRC_ALPHA);
    }
    state->ff_rgb_code = cblend_ff_code(&rgb);
    state->ff_alpha_code = cblend_ff_code(&alpha);
    return true;
}

// Without a target alpha is assumed present, and a YUV format keeps the previous answer. Otherwise
// the fourth channel's bit width decides.
bool FormatHasAlpha(const cblend_state* state, bool previous)
{
    if (!HasTarget(state)) {
        return true;
    }
    if (cobj_format_is_yuv(&state->format_word) != 0) {
        return previous;
    }
    cobj_format_desc desc{};
    cobj_format_describe(&state->format_word, &desc);
    return desc.channel[3].bit_width != 0;
}

void PutCode(cblend_target_word& word, const cblend_code_place* places, size_t count, uint32_t code)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t width = places[i].field.width;
        // Code bits are scattered over several fields. Each place takes width bits from code_bit
        // upwards: a place of width 3 at code_bit 8 would take 1 from code 289.
        gles_block_store(word, places[i].field, (code >> places[i].code_bit) & ((1u << width) - 1));
    }
}

}  // namespace

// Says whether cblend_ff_code has a code for the triple. It refuses equations past
// REVERSE_SUBTRACT, sources past constant alpha, constant alpha with several targets, and most
// pairs of two different sources.
int cblend_ff_supported(const cblend_triple* t, int several_targets)
{
    if (t->equation > CBLEND_EQUATION_REVERSE_SUBTRACT) {
        return 0;
    }
    const uint32_t s = t->source;
    const uint32_t d = t->destination;
    const bool single = several_targets == 0;
    if (s < CBLEND_SOURCE_CONSTANT_ALPHA) {
        if (!(d < CBLEND_SOURCE_CONSTANT_ALPHA || (d == CBLEND_SOURCE_CONSTANT_ALPHA && single))) {
            return 0;
        }
    } else if (!(s == CBLEND_SOURCE_CONSTANT_ALPHA && single && d <= CBLEND_SOURCE_CONSTANT_ALPHA)) {
        return 0;
    }
    // A regular code has one selector for both factors, so it can name one source. SRC_ALPHA with
    // one minus SRC_ALPHA passes because the source is the same; two different ones need an entry
    // in the cross-pair table.
    if (d == CBLEND_SOURCE_NONE || s == CBLEND_SOURCE_NONE || s == d) {
        return 1;
    }
    return FindCrossPair(*t) != nullptr ? 1 : 0;
}

// Meant for triples cblend_ff_supported has accepted. An equation out of range is treated as code
// 0 so that the table index holds.
uint16_t cblend_ff_code(const cblend_triple* t)
{
    const uint32_t equation = t->equation <= CBLEND_EQUATION_REVERSE_SUBTRACT ? t->equation : 0;
    if (const CrossPair* pair = FindCrossPair(*t); pair != nullptr) {
        return pair->codes[equation];
    }
    // One source is none or both are equal at this point, so the larger is the one in use; this
    // relies on CBLEND_SOURCE_NONE being the lowest code.
    const uint32_t larger = t->source > t->destination ? t->source : t->destination;
    const uint32_t selector = kSelector[larger < sizeof(kSelector) / sizeof(kSelector[0]) ? larger : 0];
    // The base codes leave bits 8 to 10 clear and the selector is 1 to 7, so the addition cannot
    // carry: base 33 with selector 1 gives 33 + 256 = 289.
    return static_cast<uint16_t>(kBaseCodes[t->source_type & 3][t->destination_type & 3][equation] + (selector << 8));
}

uint32_t cblend_hardware_class(uint32_t colour_class)
{
    return colour_class < sizeof(kHardwareClass) ? kHardwareClass[colour_class] : 0;
}

// Starts as a plain replace with blending off. The plain values and the packed words set here must
// agree, because setters return early on an unchanged value and would not repair a mismatch.
void cblend_state_init(cblend_state* state, cctx_context* device, gles_context* context)
{
    *state = cblend_state{};
    state->device = device;
    state->context = context;
    state->color_mask = kFullMask;
    state->rgb_factors[0] = CBLEND_TYPE_ONE;
    state->alpha_factors[0] = CBLEND_TYPE_ONE;
    state->logic_op = static_cast<int32_t>(kCopyLogicOp);
    state->srgb_write = 1;
    state->output_type = 1;
    state->slot_word = -1;
    // The zero constant colour has all four components equal.
    state->constant_class = ConstantClass(state->constant_color);
    state->format_has_alpha = 1;
    // Starts dirty so that the first build does the work instead of returning early.
    state->dirty = 1;
    // The source factor sits in the low four bits and the destination in the next four, so a value
    // of 1 means ONE for the source and ZERO for the destination.
    Store(state->blend_word, CBLEND_BLEND_FACTORS_RGB, PackFactor(CBLEND_TYPE_ONE, 0));
    Store(state->blend_word, CBLEND_BLEND_FACTORS_ALPHA, PackFactor(CBLEND_TYPE_ONE, 0));
    Store(state->control_word, CBLEND_CONTROL_LOGIC_OP, kCopyLogicOp);
    Store(state->control_word, CBLEND_CONTROL_WRITE_MASK, kFullMask);
}

// Drops the current shader and the retired ones, clearing each pointer so that a repeated call
// releases nothing twice. It must run before cblend_module_term, since releasing an entry uses the
// cache.
void cblend_state_release(cblend_state* state)
{
    if (state->shader != nullptr) {
        cblend_shader_release(state->shader);
        state->shader = nullptr;
    }
    for (cblend_shader*& retired : state->retired_shaders) {
        if (retired != nullptr) {
            cblend_shader_release(retired);
            retired = nullptr;
        }
    }
    state->device = nullptr;
}

void cblend_state_set_enable(cblend_state* state, int enable)
{
    const uint8_t value = enable != 0 ? 1 : 0;
    if (state->enable == value) {
        return;
    }
    state->enable = value;
    Store(state->blend_word, CBLEND_BLEND_ENABLE, value);
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
    Count(state, GLES_COUNTER_VALUES);
}

void cblend_state_set_equation_rgb(cblend_state* state, uint32_t code)
{
    if (static_cast<uint32_t>(state->equation_rgb) == code) {
        return;
    }
    state->equation_rgb = static_cast<int32_t>(code);
    // Unlike the alpha equation, the RGB field is also written for advanced codes.
    Store(state->blend_word, CBLEND_BLEND_EQUATION_RGB, code);
    MarkWhenEnabled(state);
}

void cblend_state_set_equation_alpha(cblend_state* state, uint32_t code)
{
    if (state->equation_alpha == code) {
        return;
    }
    state->equation_alpha = code;
    // Advanced codes have no place in the alpha field; it keeps the last
    // basic equation.
    if (code < CBLEND_EQUATION_FIRST_ADVANCED) {
        Store(state->blend_word, CBLEND_BLEND_EQUATION_ALPHA, code);
    }
    MarkWhenEnabled(state);
}

void cblend_state_set_factors_rgb(cblend_state* state, uint32_t source_type, uint32_t source,
                                  uint32_t destination_type, uint32_t destination_source)
{
    const uint32_t next[4] = {source_type, source, destination_type, destination_source};
    if (memcmp(state->rgb_factors, next, sizeof(next)) == 0) {
        return;
    }
    memcpy(state->rgb_factors, next, sizeof(next));
    // The destination factor goes four bits above the source factor. A plain source with hardware
    // code 3 packs to 6 and its one-minus form to 7, which together give 6 | (7 << 4) = 0x76.
    Store(state->blend_word, CBLEND_BLEND_FACTORS_RGB,
          PackFactor(source_type, source) | (PackFactor(destination_type, destination_source) << 4));
    MarkWhenEnabled(state);
}

void cblend_state_set_factors_alpha(cblend_state* state, uint32_t source_type, uint32_t source,
                                    uint32_t destination_type, uint32_t destination_source)
{
    const uint32_t next[4] = {source_type, source, destination_type, destination_source};
    if (memcmp(state->alpha_factors, next, sizeof(next)) == 0) {
        return;
    }
    memcpy(state->alpha_factors, next, sizeof(next));
    Store(state->blend_word, CBLEND_BLEND_FACTORS_ALPHA,
          PackFactor(source_type, source) | (PackFactor(destination_type, destination_source) << 4));
    MarkWhenEnabled(state);
}

void cblend_state_set_constant_color(cblend_state* state, float red, float green, float blue, float alpha)
{
    const float next[4] = {red, green, blue, alpha};
    // Compares bits, not values: -0.0 after 0.0 counts as a change, while setting the same NaN
    // again does not.
    if (memcmp(state->constant_color, next, sizeof(next)) == 0) {
        return;
    }
    memcpy(state->constant_color, next, sizeof(next));
    // The getter returns constant_color but the shader descriptor is filled from this copy, so the
    // two must be written together.
    memcpy(state->constant_copy, next, sizeof(next));
    // Refreshed even while blending is off, because switching it on later does not recompute the
    // class.
    state->constant_class = ConstantClass(next);
    if (state->enable != 0) {
        state->dirty = 1;
        Count(state, GLES_COUNTER_VALUES);
        Count(state, CBLEND_COUNTER_BLEND);
    }
}

void cblend_state_set_color_mask(cblend_state* state, uint32_t mask)
{
    mask &= kFullMask;
    if (state->color_mask == mask) {
        return;
    }
    state->color_mask = static_cast<uint8_t>(mask);
    Store(state->control_word, CBLEND_CONTROL_WRITE_MASK, mask);
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
}

void cblend_state_set_shader_output_mask(cblend_state* state, uint32_t mask)
{
    mask &= kFullMask;
    if (state->output_mask == mask) {
        return;
    }
    state->output_mask = static_cast<uint8_t>(mask);
    Store(state->control_word, CBLEND_CONTROL_WRITE_MASK, state->color_mask & mask);
    state->dirty = 1;
}

void cblend_state_set_logic_op_enable(cblend_state* state, int enable)
{
    const uint8_t value = enable != 0 ? 1 : 0;
    if (state->logic_op_enable == value) {
        return;
    }
    state->logic_op_enable = value;
    Store(state->control_word, CBLEND_CONTROL_LOGIC_OP_ENABLE, value);
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
}

void cblend_state_set_logic_op(cblend_state* state, int32_t code)
{
    if (state->logic_op == code) {
        return;
    }
    state->logic_op = code;
    // The state keeps the full code while the word gets its low four bits. As with the factors,
    // the state turns dirty only while the feature is on; enabling it dirties the state anyway.
    Store(state->control_word, CBLEND_CONTROL_LOGIC_OP, static_cast<uint32_t>(code) & 0xF);
    if (state->logic_op_enable != 0) {
        state->dirty = 1;
        Count(state, CBLEND_COUNTER_BLEND);
    }
}

void cblend_state_set_alpha_to_one(cblend_state* state, int enable)
{
    const uint8_t value = enable != 0 ? 1 : 0;
    if (state->alpha_to_one == value) {
        return;
    }
    state->alpha_to_one = value;
    Store(state->control_word, CBLEND_CONTROL_ALPHA_TO_ONE, value);
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
}

void cblend_state_set_dither_disable(cblend_state* state, int disable)
{
    const uint8_t value = disable != 0 ? 1 : 0;
    if (state->dither_off == value) {
        return;
    }
    state->dither_off = value;
    Store(state->control_word, CBLEND_CONTROL_DITHER_OFF, value);
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
}

void cblend_state_set_target_flag(cblend_state* state, int flag)
{
    const uint8_t value = flag != 0 ? 1 : 0;
    if (state->target_flag == value) {
        return;
    }
    state->target_flag = value;
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
}

void cblend_state_set_target_format(cblend_state* state, const cobj_format* format, uint32_t mode)
{
    const cobj_format word = format != nullptr ? *format : 0;
    // A null format gives word 0 and id 0, and HasTarget reads id 0 as no target.
    const uint32_t id = format != nullptr ? cobj_format_id(word) : 0;
    if (state->format_word == word && state->format_id == id && state->target_mode == mode) {
        return;
    }
    state->format_word = word;
    state->format_id = id;
    state->target_mode = static_cast<uint8_t>(mode);
    state->dirty = 1;
    if (state->context != nullptr) {
        Count(state, CBLEND_COUNTER_BLEND);
        Count(state, GLES_COUNTER_VALUES);
        Count(state, CBLEND_COUNTER_TARGETS);
    }
}

void cblend_state_set_target_slot(cblend_state* state, uint32_t index, uint32_t count)
{
    if (state->target_index == index && state->target_count == count) {
        return;
    }
    state->target_index = static_cast<uint8_t>(index);
    state->target_count = static_cast<uint8_t>(count);
    // Below two targets the slot word is -1 whatever the index, so single-target states can share
    // cached shaders. Index 1 of 4 gives 1; index 0 of 1 gives -1.
    state->slot_word = count >= 2 ? static_cast<int32_t>(index) : -1;
    state->dirty = 1;
    Count(state, CBLEND_COUNTER_BLEND);
}

// Writes the same fields as cblend_state_set_target_slot, so the later of the two calls wins.
void cblend_state_set_sample_info(cblend_state* state, uint32_t index, uint32_t count)
{
    cblend_state_set_target_slot(state, index, count);
}

void cblend_state_set_shader_output_type(cblend_state* state, uint32_t type)
{
    // Types 0, 4 and 5 set the field and other types clear it. The store comes before the early
    // return, so the word follows the type even when the value is repeated.
    Store(state->control_word, CBLEND_CONTROL_OUTPUT_TYPE, type == 0 || type == 4 || type == 5 ? 1 : 0);
    if (state->output_type == type) {
        return;
    }
    state->output_type = type;
    state->dirty = 1;
}

void cblend_state_set_shader_output_info(cblend_state* state, uint32_t value)
{
    if (state->output_info == value) {
        return;
    }
    state->output_info = value;
    state->dirty = 1;
}

void cblend_state_set_program_flag(cblend_state* state, int flag)
{
    const uint8_t value = flag != 0 ? 1 : 0;
    if (state->program_flag == value) {
        return;
    }
    state->program_flag = value;
    Store(state->control_word, CBLEND_CONTROL_PROGRAM_FLAG, value);
    state->dirty = 1;
}

uint32_t cblend_state_get_color_mask(const cblend_state* state)
{
    return state->color_mask;
}

int cblend_state_get_logic_op_enable(const cblend_state* state)
{
    return state->logic_op_enable;
}

int32_t cblend_state_get_logic_op(const cblend_state* state)
{
    return state->logic_op;
}

uint8_t cblend_state_get_srgb_write(const cblend_state* state)
{
    return state->srgb_write;
}

uint8_t cblend_state_get_packed_word(const cblend_state* state)
{
    return cblend_state_get_srgb_write(state);
}

// The pointer leads into the state itself: its contents change with the next
// cblend_state_set_constant_color and it lasts as long as the state.
const float* cblend_state_get_constant_color(const cblend_state* state)
{
    return state->constant_color;
}

// Works from the colour mask and the format class alone, not from the flag the build computes, so
// no build is needed first. A mask of 0 or 15 gives 0; for class 27, mask 7 gives 0 and mask 3
// gives 1.
int cblend_state_reads_destination(const cblend_state* state)
{
    if (state == nullptr || !Partial(state->color_mask) || !HasTarget(state)) {
        return 0;
    }
    const uint32_t c = ColourClass(state);
    return (c >= 5 && c <= 9) || c == kClassPartialMaskShader || (c == kClassFeatureRead && state->color_mask != 7)
               ? 1
               : 0;
}

int cblend_state_is_replace(const cblend_state* state)
{
    return state != nullptr && Codes(state) == CBLEND_REPLACE_CODES ? 1 : 0;
}

// Depends on the codes in the state, so the build calls it after deriving them. The partial-mask
// class needs a shader whatever the codes are; the classes listed below need one unless the codes
// are plain replace.
int cblend_state_needs_shader(const cblend_state* state)
{
    if (state == nullptr || !HasTarget(state)) {
        return 0;
    }
    const uint32_t c = ColourClass(state);
    if (c == kClassPartialMaskShader && Partial(CombinedMask(state))) {
        return 1;
    }
    switch (c) {
    case 23:
    case 26:
    case 33:
    case 36:
    case 42:
    case 43:
    case 44:
        return Codes(state) != CBLEND_REPLACE_CODES ? 1 : 0;
    default:
        return 0;
    }
}

// Copies the words as the setters left them. cblend_constant_color_pack adds the format and mode
// classes to the copy, so the state's own words stay free of them.
void cblend_state_descriptor(const cblend_state* state, cblend_descriptor* out)
{
    out->blend_word = state->blend_word;
    out->control_word = state->control_word;
    memcpy(out->reserved, state->reserved, sizeof(out->reserved));
    memcpy(out->constant_color, state->constant_copy, sizeof(out->constant_color));
}

void cblend_constant_color_pack(const cblend_state* state, cblend_descriptor* descriptor)
{
    uint32_t hardware = 0;
    if (HasTarget(state)) {
        const uint32_t c = ColourClass(state);
        if (c == kClassNone) {
            // Leaves the descriptor untouched, with neither class stored nor constants clamped.
            return;
        }
        if (state->srgb_write != 0) {
            hardware = cblend_hardware_class(c);
        } else {
            // With sRGB writes off, two classes differ from the table: class 10 gives 0 instead of
            // 45, and class 37 gives 1 instead of 46.
            hardware = c == 10 ? 0 : (c == 37 ? 1 : cblend_hardware_class(c));
        }
        if (state->format_id == kFormatDestinationAlphaOne) {
            hardware = 8;
        }
    }
    Store(descriptor->blend_word, CBLEND_BLEND_CLASS, hardware);
    Store(descriptor->control_word, CBLEND_CONTROL_MODE_CLASS, static_cast<uint32_t>(state->mode_class));
    const uint32_t numeric = NumericClass(state);
    // Numeric classes in this range keep their constants as given; the others are clamped to 0 to
    // 1 below.
    if (numeric >= COBJ_CLASS_SMALL_FLOAT && numeric <= COBJ_CLASS_BC6H) {
        return;
    }
    for (float& component : descriptor->constant_color) {
        if (component > 1.0f) {
            component = 1.0f;
        } else if (component <= 0.0f) {
            component = 0.0f;
        }
    }
}

int cblend_state_build(cblend_state* state, cblend_build_result* out)
{
    if (state == nullptr || out == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Nothing changed since the last successful build, so the current shader is returned with the
    // second result field 0.
    if (state->dirty == 0) {
        *out = cblend_build_result{state->shader, 0};
        return 0;
    }
    switch (state->target_mode) {
    case 0:
    case 1:
        state->mode_class = 0;
        break;
    case 2:
        state->mode_class = 1;
        break;
    case 4:
        state->mode_class = 3;
        break;
    default:
        // A mode that is not listed keeps the mode class of the previous build.
        break;
    }
    state->format_has_alpha = FormatHasAlpha(state, state->format_has_alpha != 0) ? 1 : 0;
    const uint32_t m = CombinedMask(state);
    // Starting value for the read flag: a mask of 0 or 15 needs no old contents. Mask 7 leaves
    // alpha alone, which matters only if the format has alpha. Other partial masks must preserve a
    // channel, so they read.
    if (!Partial(m)) {
        state->reads_destination = 0;
    } else {
        state->reads_destination = m == 7 ? state->format_has_alpha : 1;
    }

    bool fixed_function;
    const uint32_t numeric = NumericClass(state);
    const bool integer = numeric == COBJ_CLASS_UINT || numeric == COBJ_CLASS_SINT;
    // Integer formats and states without a target skip blending and take the replace codes. The
    // exception is the partial-mask class, which still goes on to the shader decision.
    if ((HasTarget(state) && integer && !(ColourClass(state) == kClassPartialMaskShader && Partial(m))) ||
        !HasTarget(state)) {
        SetCodes(state, CBLEND_REPLACE_CODES);
        state->keeps_destination = 0;
        state->reads_destination = 0;
        fixed_function = true;
    } else {
        const bool accepted = DeriveFixedFunctionCodes(state);
        state->keeps_destination = Codes(state) == CBLEND_KEEP_CODES ? 1 : 0;
        // Both tests are needed: the codes may exist while the format class still demands a
        // shader. The second one reads the codes just set, so the order matters.
        fixed_function = accepted && cblend_state_needs_shader(state) == 0;
    }

    if (fixed_function) {
        // The shader must be taken out of the state, because encode picks shader mode whenever one
        // is present.
        if (state->shader != nullptr) {
            cblend_retire_shader(state);
        }
    } else {
        cblend_descriptor descriptor{};
        cblend_state_descriptor(state, &descriptor);
        if (ColourClass(state) == kClassPartialMaskShader && Partial(m)) {
            // Keeps the low byte and puts the replace pair in place of the equation and factors,
            // so partial-mask shaders do not vary with the blend factors set by the caller. The
            // two parts share no bits, so the addition acts as an OR.
            descriptor.blend_word = (descriptor.blend_word & 0xFF) + kReplaceBlendWord;
        }
        cblend_constant_color_pack(state, &descriptor);
        const int status = cblend_get_blend_shader(state, &descriptor, cmpbe_blend_shadergen_generate_shader);
        if (status != 0) {
            // The state stays dirty and out is not written, so the next build tries again.
            return status;
        }
    }
    state->dirty = 0;
    *out = cblend_build_result{state->shader, 1};
    return 0;
}

void cblend_state_encode(const cblend_state* state, int target_enabled, cblend_target_word* out)
{
    *out = cblend_target_word{};
    const uint32_t m = CombinedMask(state);
    gles_block_store(*out, CBLEND_WORD_WRITE_MASK, m);
    if (!HasTarget(state)) {
        return;
    }
    const uint32_t c = ColourClass(state);
    bool written = true;
    uint32_t mode = CBLEND_MODE_PLAIN;
    if (state->shader != nullptr) {
        mode = CBLEND_MODE_SHADER;
        uint32_t reads = state->shader->reads_destination;
        // A class that needs a shader reads the target whatever the shader's own flag says.
        // Classes 5, 6 and 8 do so for an incomplete mask, and in the remaining cases the shader's
        // flag decides.
        if (cblend_state_needs_shader(state) != 0) {
            reads = 1;
        } else if (c == 5 || c == 6 || c == 8) {
            reads = m == kFullMask ? state->shader->reads_destination : 1;
        }
        gles_block_store(*out, CBLEND_WORD_READS_TARGET, reads);
    } else {
        const uint32_t numeric = NumericClass(state);
        // Other numeric classes stay in plain mode, with no codes written.
        if (numeric == COBJ_CLASS_UNORM || numeric == COBJ_CLASS_SMALL_FLOAT) {
            // A full replace on classes 5 to 9 needs no blending and stays plain. Elsewhere even
            // the replace codes go through fixed mode.
            if (Codes(state) == CBLEND_REPLACE_CODES && c >= 5 && c <= 9 && m == kFullMask) {
                mode = CBLEND_MODE_PLAIN;
            } else {
                mode = CBLEND_MODE_FIXED;
                PutCode(*out, CBLEND_RGB_CODE_PLACES, sizeof(CBLEND_RGB_CODE_PLACES) / sizeof(CBLEND_RGB_CODE_PLACES[0]),
                        state->ff_rgb_code);
                PutCode(*out, CBLEND_ALPHA_CODE_PLACES,
                        sizeof(CBLEND_ALPHA_CODE_PLACES) / sizeof(CBLEND_ALPHA_CODE_PLACES[0]), state->ff_alpha_code);
                if (Column(state, COBJ_COL_SRGB) != 0 && state->srgb_write != 0) {
                    gles_block_store(*out, CBLEND_WORD_SRGB, 1);
                }
            }
        }
        gles_block_store(*out, CBLEND_WORD_READS_TARGET, state->reads_destination);
        // Keep codes leave the target as it is, so they are treated below like an empty write
        // mask.
        written = Codes(state) != CBLEND_KEEP_CODES;
    }
    gles_block_store(*out, CBLEND_WORD_MODE, mode);
    // Turns writes off last, overriding the mode and mask stored above. A colour mask of 15 with a
    // shader output mask of 0 ends here, as the combined mask is 0.
    if (m == 0 || target_enabled == 0 || !written) {
        gles_block_store(*out, CBLEND_WORD_MODE, CBLEND_MODE_PLAIN);
        gles_block_store(*out, CBLEND_WORD_WRITE_MASK, 0);
    }
}
