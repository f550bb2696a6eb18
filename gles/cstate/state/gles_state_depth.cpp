// Depth and stencil commands and the depth range: the GL values, the
// packed depth-stencil word beside them, the stencil and depth parts of
// the write masks, and the counters of what the draw path rebuilds.
#include <math.h>
#include <string.h>

#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "platform/compiler/cmpbe_api.h"

using namespace GlesState;

namespace {

// Validates depth and stencil commands, keeps their GL values and mirrors them into packed block
// fields. A setter rejects bad enums before it changes anything, stores the new values, then
// updates the write masks and counts a change only where a stored field differed.
// gles_stencil_writes_effective reads the blocks back, so it has to run after the stores. Depth
// ranges pass through StoreDepthRange, which refreshes the scale, the order and the viewport
// variants together. The zero here is also the position of GL_KEEP in the operation table, so a
// freshly cleared word means keep.
constexpr uint32_t kKeep = 0;

// Stencil operation codes, in code order.
const GLenum kStencilOps[8] = {GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};

// The code is the table position, GL_INVERT being 5, so the getters can turn it back by indexing.
// On failure the output is left untouched.
bool StencilOpCode(GLenum op, uint32_t* code)
{
    for (uint32_t i = 0; i < 8; ++i) {
        if (kStencilOps[i] == op) {
            *code = i;
            return true;
        }
    }
    return false;
}

// GL numbers the eight comparison functions consecutively from GL_NEVER to GL_ALWAYS. This check
// is what makes function - GL_NEVER a code from 0 to 7.
bool FunctionValid(GLenum function)
{
    return function >= GL_NEVER && function <= GL_ALWAYS;
}

bool FaceValid(GLenum face)
{
    return face == GL_FRONT || face == GL_BACK || face == GL_FRONT_AND_BACK;
}

// Meaningful only after FaceValid, since any value other than GL_BACK counts as having a front.
bool HasFront(GLenum face)
{
    return face != GL_BACK;
}

bool HasBack(GLenum face)
{
    return face != GL_FRONT;
}

gles_depth_stencil_block& DepthStencil(gles_context* context)
{
    return S(context).depth_stencil_block;
}

// The field's type selects the overload, so a depth-stencil field can't be read from the
// depth-bias block by mistake.
uint32_t Get(const gles_context* context, gles_block_field<gles_depth_stencil_block> field)
{
    return gles_block_load(S(context).depth_stencil_block, field);
}

gles_depth_bias_block& Bias(gles_context* context)
{
    return S(context).depth_bias_block;
}

uint32_t Get(const gles_context* context, gles_block_field<gles_depth_bias_block> field)
{
    return gles_block_load(S(context).depth_bias_block, field);
}

// A depth-stencil switch: the word's bits are counted as a change of the
// depth-stencil block and of the values.
void CountWordChange(gles_context* context, bool changed)
{
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, changed);
    CountChange(context, GLES_COUNTER_VALUES, changed);
}

bool StencilActive(const gles_context* context)
{
    return On(context, GLES_BIT_STENCIL_TEST | GLES_BIT_FB_STENCIL);
}

// Skipped while stencil is inactive, so that the effect bits StencilTestCapability cleared are not
// set again by a mere change of function or operation.
void StencilEffectStep(gles_context* context)
{
    if (StencilActive(context)) {
        gles_stencil_writes_effective(context);
    }
}

// The process-wide depth mode the depth range was last stored under.
uint32_t g_last_depth_mode = 0;

float ClampUnit(float v)
{
    // NaN has to be caught explicitly: it fails both comparisons and would be returned unchanged.
    // So -0.5 and NaN give 0, and 1.5 gives 1.
    if (orvanta_isnan_sf32(orvanta_float_to_sf32(v)) != 0 || v < 0.0f) {
        return 0.0f;
    }
    return v > 1.0f ? 1.0f : v;
}

void StoreDepthRange(gles_context* context, float near_value, float far_value)
{
    gles_state& s = S(context);
    __atomic_store_n(&g_last_depth_mode, s.depth_mode, __ATOMIC_RELAXED);
    // The pending draw is submitted before the fields change, so it still sees the old range.
    // gles_update_depth_range comes last because it reads the new near and far values.
    FlushPending(context);
    s.depth_near = near_value;
    s.depth_far = far_value;
    s.depth_difference = far_value - near_value;
    gles_update_depth_range(context);
}

float DepthScale(const gles_state& s)
{
    // An empty range would give a scale of 0, so 1 is used instead.
    if (s.depth_near == s.depth_far) {
        return 1.0f;
    }
    const float difference = s.depth_far - s.depth_near;
    // The sign survives: near 1 and far 0 give -1 in mode 1 and -0.5 in other modes.
    return s.depth_mode == 1 ? difference : difference * 0.5f;
}

}  // namespace

// Decides whether the current functions and operations can alter the stencil buffer, and stores
// the verdict in the stencil part of write_effect_mask. The return value is that verdict, not
// whether it changed.
int gles_stencil_writes_effective(gles_context* context)
{
    gles_state& s = S(context);
    const uint32_t front_func = Get(context, GLES_DS_FRONT_FUNC);
    const uint32_t back_func = Get(context, GLES_DS_BACK_FUNC);
    const bool masks = Get(context, GLES_DB_FRONT_VALUE_MASK) != 0 || Get(context, GLES_DB_BACK_VALUE_MASK) != 0;
    bool effective;
    if (masks) {
        // When both faces pass unconditionally the stencil-fail operation can't occur. The
        // depth-fail operation counts unless the depth function is always, and the depth-pass one
        // unless it is never. With GL_LESS and GL_REPLACE on depth pass the result is true; with
        // GL_NEVER and only that operation set it is false.
        if (front_func == kFunctionAlways && back_func == kFunctionAlways) {
            const uint32_t depth = s.depth_func;
            effective = (depth != kFunctionAlways && Get(context, GLES_DS_FRONT_DFAIL) != kKeep) ||
                        (depth != kFunctionNever && Get(context, GLES_DS_FRONT_DPASS) != kKeep) ||
                        (depth != kFunctionAlways && Get(context, GLES_DS_BACK_DFAIL) != kKeep) ||
                        (depth != kFunctionNever && Get(context, GLES_DS_BACK_DPASS) != kKeep);
        } else {
            effective = front_func != kFunctionNever || back_func != kFunctionNever ||
                        Get(context, GLES_DS_FRONT_SFAIL) != kKeep || Get(context, GLES_DS_BACK_SFAIL) != kKeep;
        }
    } else {
        effective = !(front_func == kFunctionAlways && back_func == kFunctionAlways) &&
                    (front_func != kFunctionNever || back_func != kFunctionNever);
    }
    // The old mask is kept so that the counters move only when the verdict flips.
    const uint64_t before = s.write_effect_mask;
    SetMaskBits(s.write_effect_mask, GLES_WRITE_MASK_STENCIL, effective ? GLES_WRITE_MASK_STENCIL : 0);
    const bool changed = s.write_effect_mask != before;
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, changed);
    CountChange(context, GLES_COUNTER_VALUES, changed);
    return effective ? 1 : 0;
}

void gles_depth_test_switch(gles_context* context, int on)
{
    gles_depth_stencil_block& block = DepthStencil(context);
    bool changed = gles_block_store(block, GLES_DS_DEPTH_TEST, on != 0 ? 1 : 0);
    // The off state stores always in the word, while depth_func keeps the application's choice for
    // the next enable. The |= makes sure this store runs even when the first one already reported
    // a change; a || would skip it.
    changed |= gles_block_store(block, GLES_DS_DEPTH_FUNC, on != 0 ? S(context).depth_func : kFunctionAlways);
    CountWordChange(context, changed);
    CountChange(context, GLES_COUNTER_RASTER, changed);
}

void gles_depth_write_switch(gles_context* context, int on)
{
    CountWordChange(context, gles_block_store(DepthStencil(context), GLES_DS_DEPTH_WRITE, on != 0 ? 1 : 0));
}

void gles_stencil_test_switch(gles_context* context, int on)
{
    CountWordChange(context, gles_block_store(DepthStencil(context), GLES_DS_STENCIL_TEST, on != 0 ? 1 : 0));
}

void gles_depth_func(gles_context* context, GLenum function)
{
    if (!FunctionValid(function)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FUNC_NOT_ACCEPTED);
        return;
    }
    gles_state& s = S(context);
    // GL_LESS becomes 1 and GL_ALWAYS becomes 7.
    const uint32_t code = function - GL_NEVER;
    if (code != s.depth_func) {
        FlushPending(context);
        s.depth_func = code;
    }
    // The choice is already saved in depth_func, and gles_depth_test_switch copies it into the
    // word when the test is turned on.
    if (!On(context, GLES_BIT_DEPTH_TEST | GLES_BIT_FB_DEPTH)) {
        return;
    }
    const bool changed = gles_block_store(DepthStencil(context), GLES_DS_DEPTH_FUNC, code);
    // The stencil verdict depends on the depth function, so it is worked out again after
    // depth_func has its new value.
    StencilEffectStep(context);
    CountWordChange(context, changed);
    SetMaskBits(s.write_effect_mask, GLES_WRITE_MASK_DEPTH,
                code != kFunctionNever && code != kFunctionAlways ? GLES_WRITE_MASK_DEPTH : 0);
}

void gles_depth_mask(gles_context* context, GLboolean flag)
{
    const bool on = flag != GL_FALSE;
    // The requested flag is stored before either exit, so a mask set without a depth buffer is not
    // lost.
    if (!SetBits(context, GLES_BIT_DEPTH_WRITE, on) || !On(context, GLES_BIT_FB_DEPTH)) {
        return;
    }
    gles_state& s = S(context);
    FlushPending(context);
    // While the test is off only the requested mask follows the flag. DepthTestCapability reads
    // the stored bit later and brings the word and the effective mask up to date.
    if (On(context, GLES_BIT_DEPTH_TEST)) {
        gles_depth_write_switch(context, on ? 1 : 0);
        SetMaskBits(s.effective_write_mask, GLES_WRITE_MASK_DEPTH, on ? GLES_WRITE_MASK_DEPTH : 0);
    }
    SetMaskBits(s.requested_write_mask, GLES_WRITE_MASK_DEPTH, on ? GLES_WRITE_MASK_DEPTH : 0);
}

void gles_stencil_func_separate(gles_context* context, GLenum face, GLenum function, GLint reference, GLuint mask)
{
    if (!FaceValid(face)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FACE_NOT_ACCEPTED);
        return;
    }
    if (!FunctionValid(function)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FUNC_NOT_ACCEPTED);
        return;
    }
    gles_state& s = S(context);
    FlushPending(context);
    // The reference is clamped to the eight bits of the block field: -1 becomes 0 and 300 becomes
    // 255.
    const uint8_t ref = static_cast<uint8_t>(reference < 0 ? 0 : (reference > 255 ? 255 : reference));
    const uint32_t code = function - GL_NEVER;
    bool word_changed = false;
    bool bytes_changed = false;
    using BiasField = gles_block_field<gles_depth_bias_block>;
    // Side 0 is front and side 1 is back. The state keeps the full mask while the block gets its
    // low byte, so 0x1FF is stored there as 0xFF. The function parameter is a block field that
    // hides the outer GLenum; the value written comes from code.
    auto store = [&](uint32_t side, gles_block_field<gles_depth_stencil_block> function, BiasField mask_byte,
                     BiasField ref_byte) {
        s.stencil_value_mask[side] = mask;
        word_changed |= gles_block_store(DepthStencil(context), function, code);
        bytes_changed |= gles_block_store(Bias(context), mask_byte, static_cast<uint8_t>(mask));
        bytes_changed |= gles_block_store(Bias(context), ref_byte, ref);
    };
    if (HasFront(face)) {
        store(0, GLES_DS_FRONT_FUNC, GLES_DB_FRONT_VALUE_MASK, GLES_DB_FRONT_REF);
    }
    if (HasBack(face)) {
        store(1, GLES_DS_BACK_FUNC, GLES_DB_BACK_VALUE_MASK, GLES_DB_BACK_REF);
    }
    StencilEffectStep(context);
    // Functions live in the depth-stencil word, masks and references in the depth-bias block, so
    // the two kinds of change are counted separately.
    CountChange(context, GLES_COUNTER_VALUES, bytes_changed);
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, word_changed);
}

void gles_stencil_func(gles_context* context, GLenum function, GLint reference, GLuint mask)
{
    gles_stencil_func_separate(context, GL_FRONT_AND_BACK, function, reference, mask);
}

void gles_stencil_op_separate(gles_context* context, GLenum face, GLenum stencil_fail, GLenum depth_fail,
                              GLenum depth_pass)
{
    if (!FaceValid(face)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FACE_NOT_ACCEPTED);
        return;
    }
    uint32_t sfail = 0;
    uint32_t dfail = 0;
    uint32_t dpass = 0;
    // All three operations are decoded before the first store, so a bad one leaves the state as it
    // was. The first bad operation in argument order decides the message.
    if (!StencilOpCode(stencil_fail, &sfail)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SFAIL_NOT_ACCEPTED);
        return;
    }
    if (!StencilOpCode(depth_fail, &dfail)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DPFAIL_NOT_ACCEPTED);
        return;
    }
    if (!StencilOpCode(depth_pass, &dpass)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DPPASS_NOT_ACCEPTED);
        return;
    }
    FlushPending(context);
    gles_depth_stencil_block& block = DepthStencil(context);
    bool changed = false;
    if (HasFront(face)) {
        changed |= gles_block_store(block, GLES_DS_FRONT_SFAIL, sfail);
        changed |= gles_block_store(block, GLES_DS_FRONT_DPASS, dpass);
        changed |= gles_block_store(block, GLES_DS_FRONT_DFAIL, dfail);
    }
    if (HasBack(face)) {
        changed |= gles_block_store(block, GLES_DS_BACK_SFAIL, sfail);
        changed |= gles_block_store(block, GLES_DS_BACK_DPASS, dpass);
        changed |= gles_block_store(block, GLES_DS_BACK_DFAIL, dfail);
    }
    // Has to follow the stores above, because the operations are read back from the block.
    StencilEffectStep(context);
    CountWordChange(context, changed);
}

void gles_stencil_op(gles_context* context, GLenum stencil_fail, GLenum depth_fail, GLenum depth_pass)
{
    gles_stencil_op_separate(context, GL_FRONT_AND_BACK, stencil_fail, depth_fail, depth_pass);
}

void gles_stencil_mask_separate(gles_context* context, GLenum face, GLuint mask)
{
    if (!FaceValid(face)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FACE_NOT_ACCEPTED);
        return;
    }
    gles_state& s = S(context);
    FlushPending(context);
    // Only the low byte reaches the block: a mask of 0x100 writes no stencil bits there, although
    // the full value is kept in the state.
    const uint8_t byte = static_cast<uint8_t>(mask);
    bool changed = false;
    if (HasFront(face)) {
        s.stencil_write_mask[0] = mask;
        changed |= gles_block_store(Bias(context), GLES_DB_FRONT_WRITE_MASK, byte);
    }
    if (HasBack(face)) {
        s.stencil_write_mask[1] = mask;
        changed |= gles_block_store(Bias(context), GLES_DB_BACK_WRITE_MASK, byte);
    }
    if (On(context, GLES_BIT_FB_STENCIL)) {
        // The effective mask joins both faces, while the requested mask takes the front face
        // alone. Front 0x0F and back 0xF0 give 0xFF effective and 0x0F requested, both shifted up
        // by 32 bits.
        const uint64_t front = Get(context, GLES_DB_FRONT_WRITE_MASK);
        if (On(context, GLES_BIT_STENCIL_TEST)) {
            const uint64_t both = front | Get(context, GLES_DB_BACK_WRITE_MASK);
            SetMaskBits(s.effective_write_mask, GLES_WRITE_MASK_STENCIL, both << 32);
            gles_stencil_writes_effective(context);
        }
        SetMaskBits(s.requested_write_mask, GLES_WRITE_MASK_STENCIL, front << 32);
    }
    CountChange(context, GLES_COUNTER_VALUES, changed);
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, changed);
}

void gles_stencil_mask(gles_context* context, GLuint mask)
{
    gles_stencil_mask_separate(context, GL_FRONT_AND_BACK, mask);
}

void gles_update_depth_range(gles_context* context)
{
    gles_state& s = S(context);
    s.depth_scale = DepthScale(s);
    // 0 stands for near below far, 1 for equal and 2 for a reversed range. The viewport block
    // holds only the sorted pair, so the direction is kept here and in the sign of the scale.
    s.depth_order = s.depth_near > s.depth_far ? 2 : (s.depth_near == s.depth_far ? 1 : 0);
    const float low = fminf(s.depth_near, s.depth_far);
    const float high = fmaxf(s.depth_near, s.depth_far);
    // Only the variant in use decides whether a change is counted, but the loop below writes them
    // all, so a later switch of variant finds the right limits.
    const gles_viewport_block& used = s.viewport_variant[ActiveVariant(context)];
    const bool changed = used.depth_min != low || used.depth_max != high;
    for (gles_viewport_block& variant : s.viewport_variant) {
        variant.depth_min = low;
        variant.depth_max = high;
    }
    CountChange(context, GLES_COUNTER_VALUES, changed);
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, changed);
    // Called even when the limits are unchanged: going from 0..1 to 1..0 keeps low 0 and high 1
    // but flips the scale and the order.
    gles_driver_state_changed(context);
}

void gles_depth_rangef(gles_context* context, GLfloat near_value, GLfloat far_value)
{
    const gles_state& s = S(context);
    const float n = ClampUnit(near_value);
    const float f = ClampUnit(far_value);
    // The mode is compared as well, so an equal range is stored again after a mode change. The
    // remembered mode is shared by the process, so another context's store under a different mode
    // also leads to a new store here.
    if (n == s.depth_near && f == s.depth_far && s.depth_mode == __atomic_load_n(&g_last_depth_mode, __ATOMIC_RELAXED)) {
        return;
    }
    StoreDepthRange(context, n, f);
}

void gles_depth_rangex(gles_context* context, GLfixed near_value, GLfixed far_value)
{
    // GLfixed is 16.16, so 0x10000 is 1.0. Clamping is left to gles_depth_rangef.
    gles_depth_rangef(context, gles_fixed_to_float(near_value), gles_fixed_to_float(far_value));
}

void gles_depth_range_defaults(gles_context* context)
{
    // Goes straight to the store, past the equality test of gles_depth_rangef, so the derived
    // values and viewport limits are written in any case.
    StoreDepthRange(context, 0.0f, 1.0f);
}

void gles_set_depth_mode(gles_context* context, uint32_t mode)
{
    gles_state& s = S(context);
    if (s.depth_mode == mode) {
        return;
    }
    s.depth_mode = mode;
    CountChange(context, GLES_COUNTER_VALUES, true);
    // Of the derived depth values only the scale depends on the mode; limits and order stay valid.
    s.depth_scale = DepthScale(s);
    gles_driver_state_changed(context);
}

GLenum gles_get_depth_func(const gles_context* context)
{
    // Read from the state and not from the packed word, which holds always while the depth test is
    // off.
    return GL_NEVER + S(context).depth_func;
}

GLenum gles_get_stencil_func(const gles_context* context, uint32_t face)
{
    // Reading the packed word works here because gles_stencil_test_switch changes only the test
    // bit and leaves the functions alone. Face 1 is the back; any other value reads the front.
    return GL_NEVER + Get(context, face == 1 ? GLES_DS_BACK_FUNC : GLES_DS_FRONT_FUNC);
}

uint32_t gles_get_stencil_ref(const gles_context* context, uint32_t face)
{
    // Gives the clamped value, so a reference set as 300 reads back as 255.
    return Get(context, face == 1 ? GLES_DB_BACK_REF : GLES_DB_FRONT_REF);
}

GLenum gles_get_stencil_fail(const gles_context* context, uint32_t face)
{
    // The stored codes start at 0 or come from StencilOpCode, so the index stays inside the eight
    // entries.
    return kStencilOps[Get(context, face == 1 ? GLES_DS_BACK_SFAIL : GLES_DS_FRONT_SFAIL)];
}

GLenum gles_get_stencil_depth_fail(const gles_context* context, uint32_t face)
{
    return kStencilOps[Get(context, face == 1 ? GLES_DS_BACK_DFAIL : GLES_DS_FRONT_DFAIL)];
}

GLenum gles_get_stencil_depth_pass(const gles_context* context, uint32_t face)
{
    return kStencilOps[Get(context, face == 1 ? GLES_DS_BACK_DPASS : GLES_DS_FRONT_DPASS)];
}

namespace GlesState {

void DepthStencilDefaults(gles_context* context)
{
    // The attachment bits are set first because gles_depth_mask returns early without a depth
    // buffer and gles_stencil_mask_separate leaves the write masks alone without a stencil buffer.
    SetBits(context, GLES_BIT_FB_DEPTH | GLES_BIT_FB_STENCIL, true);
    gles_depth_mask(context, GL_TRUE);
    gles_depth_func(context, GL_LESS);
    gles_stencil_mask_separate(context, GL_FRONT_AND_BACK, 0xFFFFFFFFu);
    gles_stencil_func_separate(context, GL_FRONT_AND_BACK, GL_ALWAYS, 0, 0xFFFFFFFFu);
    gles_stencil_op_separate(context, GL_FRONT_AND_BACK, GL_KEEP, GL_KEEP, GL_KEEP);
}

}  // namespace GlesState
