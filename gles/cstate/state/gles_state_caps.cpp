// Capabilities of both API versions, the state-change counters, the
// descriptor blocks the draw state points at, and the GL state module
// that puts every piece of fixed-function state at its creation value.
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES2/gl2ext.h>

#include "gles/base/cctx_context.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/state/gles_debug.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/draw/gles_shading_rate.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/cstate/state/gles_state_internal.h"

using namespace GlesState;

namespace {

// Switches and queries GL capabilities for ES 1 and ES 2.0/3.x contexts, and sets up and tears
// down the fixed-function state. An enable call tries its version's own names and the shared set
// in gles_set_common_capability, and raises INVALID_ENUM when none accepts the name. Most switches
// live as bits in the context; a change of such a bit goes on to the descriptor blocks, write
// masks or counters that depend on it. Vendor switches are bytes in the driver context and are
// accessed atomically. gles_state_module_init must run before other state is stored, because it
// overwrites the whole state.
constexpr uint32_t kDrawBuffers = 8;

// Vendor capabilities and their device bytes.
struct VendorCapability {
    GLenum capability;
    // Index into the driver context's vendor_capabilities array, not a bit number.
    uint32_t byte;
    bool counted;   // a change bumps counters 3 and 0
    bool queried;   // glIsEnabled answers it
};
// Byte 6 has no entry. The last capability can be set but not queried, so gles2_is_enabled answers
// it with an error.
const VendorCapability kVendorCapabilities[] = {
    {0xF407, 0, true, true},   {0xF408, 1, true, true},   {0xF40A, 2, false, true},
    {0xF40B, 3, false, true},  {0xF40C, 4, false, true},  {0xF40D, 5, false, true},
    {0xF410, 7, false, true},  {0xF411, 8, false, true},  {0xF412, 9, false, false},
};

// Creation values of the descriptor blocks; every other bit is 0.
constexpr gles_block_value<gles_raster_block> kRasterCreation[] = {
    {GLES_RASTER_CREATION_BITS, 3},
    {GLES_RASTER_SAMPLE_MASK, 0xFFFF},
    {GLES_RASTER_FIELD, 1},
};
// The depth function starts as always because the depth test starts off, and
// gles_depth_test_switch stores the same value whenever it turns the test off. The GL default of
// GL_LESS is kept apart in depth_func.
constexpr gles_block_value<gles_depth_stencil_block> kDepthStencilCreation[] = {
    {GLES_DS_DEPTH_FUNC, kFunctionAlways}, {GLES_DS_FRONT_FUNC, kFunctionAlways},
    {GLES_DS_BACK_FUNC, kFunctionAlways},  {GLES_DS_CREATED, 1},
    {GLES_DS_FIXED_TWO, 2},
};
// The block stores raw words, so the float goes in as its bit pattern, 0x3F800000 for 1.0f. The
// two 0xFF masks are the low bytes of GL's all-ones initial stencil value mask.
constexpr gles_block_value<gles_depth_bias_block> kDepthBiasCreation[] = {
    {GLES_DB_FLOAT_ONE, std::bit_cast<uint32_t>(1.0f)},
    {GLES_DB_SHADING_RATE, 5},
    {GLES_DB_FRONT_VALUE_MASK, 0xFF},
    {GLES_DB_BACK_VALUE_MASK, 0xFF},
};

// Sample-pattern words of the depth-bias-and-stencil block by sample count.

uint32_t g_block_misfits = 0;

const VendorCapability* FindVendor(GLenum capability)
{
    for (const VendorCapability& v : kVendorCapabilities) {
        if (v.capability == capability) {
            return &v;
        }
    }
    return nullptr;
}

// These bytes belong to the driver context rather than to one gles_context, so they are read and
// written with atomic operations.
uint8_t* VendorBytes(gles_context* context)
{
    return context->driver_context->gl.vendor_capabilities;
}

// The capabilities whose enable bit glIsEnabled reports, per API version.
struct BitCapability {
    GLenum capability;
    uint32_t bit;
    // FindBit ignores the version, so gles1_is_enabled tests this flag and gles2_is_enabled tests
    // es2. GL_ALPHA_TEST, for example, is found in an ES 2.0 context but still ends in an error.
    bool es1;
    bool es2;
};
// GL_BLEND and GL_COLOR_LOGIC_OP are missing on purpose: their state is kept with the blend
// states, and the query functions look it up there.
const BitCapability kBitCapabilities[] = {
    {GL_CULL_FACE, GLES_BIT_CULL_FACE, true, true},
    {GL_DEBUG_OUTPUT, GLES_BIT_DEBUG_OUTPUT, true, true},
    {GL_DEBUG_OUTPUT_SYNCHRONOUS, GLES_BIT_DEBUG_OUTPUT_SYNCHRONOUS, true, true},
    {GL_DEPTH_TEST, GLES_BIT_DEPTH_TEST, true, true},
    {GL_DITHER, GLES_BIT_DITHER, true, true},
    {GL_POLYGON_OFFSET_FILL, GLES_BIT_POLYGON_OFFSET_FILL, true, true},
    {GL_SAMPLE_ALPHA_TO_COVERAGE, GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE, true, true},
    {GL_SAMPLE_COVERAGE, GLES_BIT_SAMPLE_COVERAGE, true, true},
    {GL_SCISSOR_TEST, GLES_BIT_SCISSOR_TEST, true, true},
    {GL_STENCIL_TEST, GLES_BIT_STENCIL_TEST, true, true},
    {GL_ALPHA_TEST, GLES_BIT_ALPHA_TEST, true, false},
    {GL_MULTISAMPLE, GLES_BIT_MULTISAMPLE, true, false},
    {GL_SAMPLE_ALPHA_TO_ONE, GLES_BIT_SAMPLE_ALPHA_TO_ONE, true, false},
    {GL_PRIMITIVE_RESTART_FIXED_INDEX, GLES_BIT_PRIMITIVE_RESTART_FIXED_INDEX, false, true},
    {GL_RASTERIZER_DISCARD, GLES_BIT_RASTERIZER_DISCARD, false, true},
    {GL_SAMPLE_MASK, GLES_BIT_SAMPLE_MASK, false, true},
    {GL_BLEND_ADVANCED_COHERENT_KHR, GLES_BIT_BLEND_ADVANCED_COHERENT, false, true},
    {GL_SAMPLE_SHADING, GLES_BIT_SAMPLE_SHADING, false, true},
};

const BitCapability* FindBit(GLenum capability)
{
    for (const BitCapability& b : kBitCapabilities) {
        if (b.capability == capability) {
            return &b;
        }
    }
    return nullptr;
}

// Sets a bit, first submitting a pending coalesced draw of an OpenGL ES
// 2.0/3.x context when the bit is about to change.
bool ChangeBit(gles_context* context, uint32_t bit, bool on)
{
    // The result tells callers whether there is anything to recompute or count. A repeated enable
    // stops here and submits no draw.
    if (On(context, bit) == on) {
        return false;
    }
    if (IsEs2(context)) {
        FlushPending(context);
    }
    SetBits(context, bit, on);
    return true;
}

// The bit is recorded even when the framebuffer has no depth buffer; in that case the hardware
// word and the masks are left alone.
void DepthTestCapability(gles_context* context, bool on)
{
    if (!ChangeBit(context, GLES_BIT_DEPTH_TEST, on) || !On(context, GLES_BIT_FB_DEPTH)) {
        return;
    }
    gles_state& s = S(context);
    gles_depth_test_switch(context, on ? 1 : 0);
    if (on) {
        // Turning the test off stops depth writes, as GL requires, but leaves GLES_BIT_DEPTH_WRITE
        // as it was. Turning it on again therefore restores what glDepthMask last asked for.
        const bool write = On(context, GLES_BIT_DEPTH_WRITE);
        gles_depth_write_switch(context, write ? 1 : 0);
        SetMaskBits(s.effective_write_mask, GLES_WRITE_MASK_DEPTH, write ? GLES_WRITE_MASK_DEPTH : 0);
        s.write_effect_mask |= GLES_WRITE_MASK_DEPTH;
    } else {
        gles_depth_write_switch(context, 0);
        s.effective_write_mask &= ~GLES_WRITE_MASK_DEPTH;
        s.write_effect_mask &= ~GLES_WRITE_MASK_DEPTH;
    }
}

void StencilTestCapability(gles_context* context, bool on)
{
    if (!ChangeBit(context, GLES_BIT_STENCIL_TEST, on) || !On(context, GLES_BIT_FB_STENCIL)) {
        return;
    }
    gles_state& s = S(context);
    gles_stencil_test_switch(context, on ? 1 : 0);
    if (on) {
        // One field serves both faces, so their masks are joined: 0x0F and 0xF0 give 0xFF, which
        // the shift places in bits 32 to 39. Mask bits above the low byte are dropped.
        const uint64_t bytes = (s.stencil_write_mask[0] | s.stencil_write_mask[1]) & 0xFFu;
        SetMaskBits(s.effective_write_mask, GLES_WRITE_MASK_STENCIL, bytes << 32);
        s.write_effect_mask |= GLES_WRITE_MASK_STENCIL;
    } else {
        s.effective_write_mask &= ~GLES_WRITE_MASK_STENCIL;
        s.write_effect_mask &= ~GLES_WRITE_MASK_STENCIL;
    }
}

// ES 2.0/3.x has no GL_MULTISAMPLE switch, so there the framebuffer alone decides; an ES 1 context
// must also have the switch on.
bool Multisampled(const gles_context* context)
{
    return On(context, GLES_BIT_FB_MULTISAMPLED) && (IsEs2(context) || On(context, GLES_BIT_MULTISAMPLE));
}

// Names that exist only in this version are tried first, then the vendor table, then the shared
// set. The error is raised only when the shared set rejects the name too.
void Es2SetCapability(gles_context* context, GLenum capability, bool on)
{
    gles_state& s = S(context);
    switch (capability) {
    case GL_SAMPLE_SHADING:
        if (ChangeBit(context, GLES_BIT_SAMPLE_SHADING, on)) {
            context->draw_state.per_sample_shading = on ? 1 : 0;
            // Set on both enabling and disabling: the flag reports a change, and the new value is
            // in per_sample_shading.
            s.draw_mode_flags |= GLES_DRAW_MODE_SAMPLE_SHADING_CHANGED;
            CountChange(context, GLES_COUNTER_DEPTH_STENCIL, true);
        }
        return;
    case GL_RASTERIZER_DISCARD:
        if (ChangeBit(context, GLES_BIT_RASTERIZER_DISCARD, on)) {
            s.draw_mode_flags = on ? (s.draw_mode_flags | GLES_DRAW_MODE_DISCARD)
                                   : (s.draw_mode_flags & ~GLES_DRAW_MODE_DISCARD);
            CountChange(context, GLES_COUNTER_DISCARD_CULL, true);
        }
        return;
    case GL_PRIMITIVE_RESTART_FIXED_INDEX:
        ChangeBit(context, GLES_BIT_PRIMITIVE_RESTART_FIXED_INDEX, on);
        return;
    case GL_SAMPLE_MASK:
        // ChangeBit stands first so that the bit is stored for a single-sampled framebuffer as
        // well; only the mask recomputation is skipped there.
        if (ChangeBit(context, GLES_BIT_SAMPLE_MASK, on) && On(context, GLES_BIT_FB_MULTISAMPLED)) {
            CountChange(context, GLES_COUNTER_RASTER, gles_sample_mask_recompute(context, 0) != 0);
        }
        return;
    case GL_BLEND_ADVANCED_COHERENT_KHR:
        ChangeBit(context, GLES_BIT_BLEND_ADVANCED_COHERENT, on);
        return;
    case GL_SHADER_PIXEL_LOCAL_STORAGE_EXT:
        // Not a capability here; a pending draw is still submitted when
        // the call would have changed the bit.
        if (On(context, GLES_BIT_PIXEL_LOCAL_STORAGE) != on) {
            FlushPending(context);
        }
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
        return;
    default:
        break;
    }
    if (const VendorCapability* vendor = FindVendor(capability)) {
        uint8_t* byte = &VendorBytes(context)[vendor->byte];
        // The exchange returns the old byte in the same step, so when two threads set the same
        // value only the one that really changed it counts the change. Two enables in a row see 0
        // and then 1, and count once.
        const uint8_t before = __atomic_exchange_n(byte, on ? 1 : 0, __ATOMIC_RELAXED);
        if (vendor->counted && before != (on ? 1 : 0)) {
            CountChange(context, GLES_COUNTER_DEPTH_STENCIL, true);
            CountChange(context, GLES_COUNTER_VALUES, true);
        }
        return;
    }
    if (gles_set_common_capability(context, capability, on ? 1 : 0) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
    }
}

void Es1SetCapability(gles_context* context, GLenum capability, bool on)
{
    // Each function returns non-zero once it has taken the capability, and the short circuit keeps
    // the later ones from seeing it. The fixed-function hook comes first and so can claim a name
    // ahead of the shared code.
    if (gles_fixed_hook_set_capability(context, capability, on ? 1 : 0) != 0 ||
        gles_set_common_capability(context, capability, on ? 1 : 0) != 0 ||
        gles1_set_extra_capability(context, capability, on ? 1 : 0) != 0) {
        return;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
}

// The capability is checked before the index, so GL_DITHER with index 9 raises INVALID_ENUM and
// not INVALID_VALUE. For GL_BLEND the indices 0 to 7 pass.
bool IndexedArgumentsValid(gles_context* context, GLenum capability, GLuint index)
{
    if (capability != GL_BLEND) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
        return false;
    }
    if (index >= kDrawBuffers) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return false;
    }
    return true;
}

// The byte is held in both the state and the draw state. Changing it through here keeps the two
// equal.
void SetRasterByte(gles_context* context, uint8_t value)
{
    S(context).raster_byte = value;
    context->draw_state.raster_byte = value;
}

}  // namespace

namespace GlesState {

void CountChange(gles_context* context, uint32_t counter, bool changed)
{
    cstate_count_change(context, counter, changed ? 1 : 0);
}

// The block must not be null. The old block loses its back pointer before the new one gets it, so
// only the block in use points at the draw state through this path.
void UseViewportBlock(gles_context* context, gles_viewport_block* block)
{
    gles_draw_state& draw = context->draw_state;
    if (draw.viewport == block) {
        return;
    }
    if (draw.viewport != nullptr) {
        draw.viewport->user = nullptr;
    }
    draw.viewport = block;
    block->user = &draw;
    CountChange(context, GLES_COUNTER_VALUES, true);
}

}  // namespace GlesState

void cstate_count_change(gles_context* context, uint32_t counter, int changed)
{
    // A counter number out of range is ignored, which keeps the increment inside the array.
    if (changed != 0 && counter < GLES_STATE_COUNTERS) {
        ++context->state.counters[counter];
    }
}

void cstate_set_sample_count(gles_depth_bias_block* block, uint32_t samples)
{
    // The block is the draw state's raster template.
    cstate_set_sample_pattern(block->bytes, samples);
}

void gles_block_note_misfit()
{
    // The tally is shared by the whole process, hence the atomic add. Relaxed order is enough
    // because the number guards no other data.
    __atomic_add_fetch(&g_block_misfits, 1, __ATOMIC_RELAXED);
}

uint32_t gles_block_misfit_count()
{
    return __atomic_load_n(&g_block_misfits, __ATOMIC_RELAXED);
}

// Returns 1 for a capability it knows, even if nothing changed, and 0 for an unknown one. It
// raises no error itself, so that the callers can try other sets first or choose the error.
int gles_set_common_capability(gles_context* context, GLenum capability, int enable)
{
    const bool on = enable != 0;
    gles_state& s = S(context);
    switch (capability) {
    case GL_SCISSOR_TEST:
        if (ChangeBit(context, GLES_BIT_SCISSOR_TEST, on)) {
            gles_scissor_switch(context, enable);
        }
        return 1;
    case GL_CULL_FACE:
        if (On(context, GLES_BIT_CULL_FRONT | GLES_BIT_CULL_BACK)) {
            CountChange(context, GLES_COUNTER_DISCARD_CULL, true);
        }
        if (ChangeBit(context, GLES_BIT_CULL_FACE, on)) {
            gles_cull_switch(context, enable);
        }
        return 1;
    case GL_DEPTH_TEST:
        DepthTestCapability(context, on);
        return 1;
    case GL_STENCIL_TEST:
        StencilTestCapability(context, on);
        return 1;
    case GL_DITHER:
        if (ChangeBit(context, GLES_BIT_DITHER, on)) {
            // The blend states hold a disable flag, so the value is passed inverted.
            gles_blend_set_dither_disable_all(context, on ? 0 : 1);
        }
        SetMaskBits(s.requested_write_mask, GLES_WRITE_MASK_DITHER, on ? GLES_WRITE_MASK_DITHER : 0);
        return 1;
    case GL_BLEND:
        // The call without an index covers all eight draw buffers; gles_enablei and gles_disablei
        // reach one of them.
        for (uint32_t i = 0; i < kDrawBuffers; ++i) {
            gles_set_blend_enable_indexed(context, i, enable);
        }
        return 1;
    case GL_POLYGON_OFFSET_FILL:
        if (ChangeBit(context, GLES_BIT_POLYGON_OFFSET_FILL, on)) {
            gles_polygon_offset_switch(context, enable);
        }
        return 1;
    case GL_SAMPLE_ALPHA_TO_COVERAGE:
        // ChangeBit runs as an argument here, so this line both sets the bit and counts the
        // change.
        CountChange(context, GLES_COUNTER_DEPTH_STENCIL, ChangeBit(context, GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE, on));
        return 1;
    case GL_SAMPLE_COVERAGE:
        if (ChangeBit(context, GLES_BIT_SAMPLE_COVERAGE, on) && Multisampled(context)) {
            CountChange(context, GLES_COUNTER_RASTER, gles_sample_mask_recompute(context, 0) != 0);
        }
        return 1;
    case GL_DEBUG_OUTPUT_SYNCHRONOUS:
        // The debug switches do not affect what a draw renders, so they use SetBits directly and
        // leave a pending draw alone.
        SetBits(context, GLES_BIT_DEBUG_OUTPUT_SYNCHRONOUS, on);
        return 1;
    case GL_DEBUG_OUTPUT:
        SetBits(context, GLES_BIT_DEBUG_OUTPUT, on);
        return 1;
    default:
        return 0;
    }
}

int gles1_set_extra_capability(gles_context* context, GLenum capability, int enable)
{
    const bool on = enable != 0;
    gles_state& s = S(context);
    switch (capability) {
    case GL_ALPHA_TEST:
        if (SetBits(context, GLES_BIT_ALPHA_TEST, on)) {
            // Disabling installs the always function but leaves alpha_func untouched, so enabling
            // again brings back the function the application chose.
            SetAlphaKeyFunction(s, on ? s.alpha_func : kFunctionAlways);
        }
        return 1;
    case GL_COLOR_LOGIC_OP:
        gles_blend_set_logic_op_enable_all(context, enable);
        return 1;
    case GL_MULTISAMPLE:
        // SetBits is evaluated first, so the switch is remembered while the framebuffer is
        // single-sampled, although nothing else is updated then.
        if (SetBits(context, GLES_BIT_MULTISAMPLE, on) && On(context, GLES_BIT_FB_MULTISAMPLED)) {
            gles1_multisample_switch(context, enable);
        }
        return 1;
    case GL_SAMPLE_ALPHA_TO_ONE:
        if (SetBits(context, GLES_BIT_SAMPLE_ALPHA_TO_ONE, on) &&
            On(context, GLES_BIT_FB_MULTISAMPLED | GLES_BIT_MULTISAMPLE)) {
            gles_blend_set_alpha_to_one_all(context, enable);
        }
        return 1;
    default:
        return 0;
    }
}

void gles2_enable(gles_context* context, GLenum capability)
{
    Es2SetCapability(context, capability, true);
}

void gles2_disable(gles_context* context, GLenum capability)
{
    Es2SetCapability(context, capability, false);
}

void gles1_enable(gles_context* context, GLenum capability)
{
    Es1SetCapability(context, capability, true);
}

void gles1_disable(gles_context* context, GLenum capability)
{
    Es1SetCapability(context, capability, false);
}

GLboolean gles2_is_enabled(gles_context* context, GLenum capability)
{
    if (const BitCapability* b = FindBit(capability); b != nullptr && b->es2) {
        return On(context, b->bit) ? GL_TRUE : GL_FALSE;
    }
    // Blending is kept per draw buffer, and the query without an index reports buffer 0.
    if (capability == GL_BLEND) {
        return gles_get_blend_enable(context, 0) != 0 ? GL_TRUE : GL_FALSE;
    }
    if (const VendorCapability* v = FindVendor(capability); v != nullptr && v->queried) {
        return __atomic_load_n(&VendorBytes(context)[v->byte], __ATOMIC_RELAXED) != 0 ? GL_TRUE : GL_FALSE;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
    return GL_FALSE;
}

// Checks the bit table, the blend state, the client arrays and finally the fixed-function hook,
// whose answer is taken as it is. This function raises no error of its own.
GLboolean gles1_is_enabled(gles_context* context, GLenum capability)
{
    if (const BitCapability* b = FindBit(capability); b != nullptr && b->es1) {
        return On(context, b->bit) ? GL_TRUE : GL_FALSE;
    }
    if (capability == GL_BLEND) {
        return gles_blend_state(context, 0)->enable != 0 ? GL_TRUE : GL_FALSE;
    }
    if (capability == GL_COLOR_LOGIC_OP) {
        return gles_blend_state(context, 0)->logic_op_enable != 0 ? GL_TRUE : GL_FALSE;
    }
    int enabled = 0;
    if (gles_client_array_enabled(context, capability, &enabled) != 0) {
        return enabled != 0 ? GL_TRUE : GL_FALSE;
    }
    return gles_fixed_hook_is_enabled(context, capability) != 0 ? GL_TRUE : GL_FALSE;
}

void gles_enablei(gles_context* context, GLenum capability, GLuint index)
{
    if (IndexedArgumentsValid(context, capability, index)) {
        gles_set_blend_enable_indexed(context, index, 1);
    }
}

void gles_disablei(gles_context* context, GLenum capability, GLuint index)
{
    if (IndexedArgumentsValid(context, capability, index)) {
        gles_set_blend_enable_indexed(context, index, 0);
    }
}

GLboolean gles_is_enabledi(gles_context* context, GLenum capability, GLuint index)
{
    if (!IndexedArgumentsValid(context, capability, index)) {
        // IndexedArgumentsValid has already set the error, so false here can also mean a rejected
        // argument.
        return GL_FALSE;
    }
    return gles_get_blend_enable(context, index) != 0 ? GL_TRUE : GL_FALSE;
}

// Returns 0 on success, otherwise the failure code of cstate_draw_state_complete. After a failure
// the module has already been torn down here.
int gles_state_module_init(gles_context* context)
{
    gles_state& s = S(context);
    // Overwriting the state drops binding records without releasing their buffers, so this must
    // not run on a context that still has bindings.
    s = gles_state{};
    gles_draw_state& draw = context->draw_state;
    draw = gles_draw_state{};
    draw.active_draw_buffers = 1;
    gles_blend_states_init(context);
    if (draw.active_draw_buffers != 1) {
        draw.active_draw_buffers = 1;
        CountChange(context, GLES_COUNTER_DEPTH_STENCIL, true);
        CountChange(context, GLES_COUNTER_VALUES, true);
    }

    // Creation values of the blocks, and the draw state pointed at them.
    gles_block_pack(s.raster_block, kRasterCreation);
    gles_block_pack(s.depth_stencil_block, kDepthStencilCreation);
    gles_block_pack(s.depth_bias_block, kDepthBiasCreation);
    cstate_set_sample_count(&s.depth_bias_block, 1);
    // Block and draw state point at each other by raw address. Neither may be moved or copied
    // afterwards without setting both pointers again.
    draw.raster = &s.raster_block;
    s.raster_block.user = &draw;
    draw.depth_stencil = &s.depth_stencil_block;
    s.depth_stencil_block.user = &draw;
    draw.depth_bias = &s.depth_bias_block;
    s.depth_bias_block.user = &draw;

    // The raster byte starts with no front-face or cull bits.
    CountChange(context, GLES_COUNTER_RASTER, (s.raster_byte & GLES_RASTER_FRONT_CW) != 0);
    SetRasterByte(context, 0);
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, true);
    CountChange(context, GLES_COUNTER_VALUES, true);

    context->error_kind = GLES_ERROR_NONE;
    context->error_message = GLES_MESSAGE_NO_ERROR;

    // Blend defaults: every colour written, dither on, and only the colour
    // bits counted as effective writes.
    FlushPending(context);
    s.effective_write_mask |= GLES_WRITE_MASK_COLOUR;
    s.requested_write_mask |= GLES_WRITE_MASK_COLOUR;
    gles_set_color_mask_all(context, 0xF);
    gles_set_common_capability(context, GL_DITHER, 1);
    // A plain assignment, so it discards whatever the calls above added to this mask.
    s.write_effect_mask = GLES_WRITE_MASK_COLOUR;

    gles_debug_state_reset(context);
    if (context->debug != 0) {
        SetBits(context, GLES_BIT_DEBUG_OUTPUT, true);
    }
    // These defaults go through ordinary setters where they exist, which keeps GL values, packed
    // words and write masks in step. They rely on the blocks having been packed above.
    DepthStencilDefaults(context);
    PixelStoreDefaults(context);
    RasterDefaults(context);
    gles_depth_range_defaults(context);

    // Per-API defaults.
    HintDefaults(context);
    if (IsEs2(context)) {
        gles2_vertex_attrib_defaults(context);
        s.sample_mask_value = 0xFFFFFFFFu;
        // The device-wide default byte of ES 2.0/3.x contexts was set with
        // the creation's reset (ResetVendorCapabilities).
        ChangeBit(context, GLES_BIT_BLEND_ADVANCED_COHERENT, true);
    } else {
        gles_fixed_hook_matrix_defaults(context);
        gles1_vertex_attrib_defaults(context);
        gles_set_common_capability(context, GL_DITHER, 1);
        // GL_MULTISAMPLE is on in a new ES 1 context, unlike most capabilities.
        if (SetBits(context, GLES_BIT_MULTISAMPLE, true) && On(context, GLES_BIT_FB_MULTISAMPLED)) {
            gles1_multisample_switch(context, 1);
        }
    }
    gles_shading_rate_state_init(context);
    const int complete = cstate_draw_state_complete(context);
    if (complete != 0) {
        // The context is not made: what this module set up goes with it.
        gles_state_module_term(context);
    }
    return complete;
}

// The context's state must still be alive here, because releasing a uniform binding also writes
// the uniform cache and the dirty mask. The null buffer asks for every binding of the kind to be
// released.
void gles_state_module_term(gles_context* context)
{
    if (IsEs2(context)) {
        gles_context_unbind_buffer(context, GLES_TARGET_UNIFORM, nullptr);
        gles_context_unbind_buffer(context, GLES_TARGET_ATOMIC_COUNTER, nullptr);
        gles_context_unbind_buffer(context, GLES_TARGET_SHADER_STORAGE, nullptr);
    }
    gles_blend_states_release(context);
    gles_debug_state_free(context);
    cstate_descriptor_builders_term(context);
    gles_shading_rate_state_clear(context);
}
