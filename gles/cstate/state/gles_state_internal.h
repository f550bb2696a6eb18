// Small helpers the state files share: bit tests on the enable bits word,
// the API version, a pending coalesced draw, and the descriptor block the
// viewport kind of the draw state uses.
#ifndef GLES_CSTATE_STATE_GLES_STATE_INTERNAL_H
#define GLES_CSTATE_STATE_GLES_STATE_INTERNAL_H

#include "gles/cstate/state/gles_context.h"

namespace GlesState {

inline gles_state& S(gles_context* context)
{
    return context->state;
}

inline const gles_state& S(const gles_context* context)
{
    return context->state;
}

inline bool On(const gles_context* context, uint32_t bits)
{
    return (context->state.enable_bits & bits) == bits;
}

// Sets or clears bits of the enable word; true when they changed.
inline bool SetBits(gles_context* context, uint32_t bits, bool on)
{
    const uint32_t before = context->state.enable_bits;
    context->state.enable_bits = on ? (before | bits) : (before & ~bits);
    return context->state.enable_bits != before;
}

inline bool IsEs2(const gles_context* context)
{
    return context->api_version != GLES_API_ES1;
}

inline void SetMaskBits(uint64_t& word, uint64_t field, uint64_t value)
{
    word = (word & ~field) | (value & field);
}

// A state change that alters a pending coalesced draw submits it first.
inline void FlushPending(gles_context* context)
{
    gles_draw_flush_deferred_cb(context);
}

// The viewport variant in use: B while scissor test is on.
inline uint32_t ActiveVariant(const gles_context* context)
{
    return context->state.scissor_switch != 0 ? 1 : 0;
}

// The widths the rasteriser draws lines with: a width set is rounded to a
// whole number of pixels (unless smooth lines of OpenGL ES 1.1 take it as
// set) and clamped to this range.
inline constexpr float kMinLineWidth = 1.0f;
inline constexpr float kMaxLineWidth = 4095.9375f;
inline constexpr float kLineWidthGranularity = 1.0f;

// Function codes of the depth-stencil word and the fixed-function key: the
// GL function minus GL_NEVER.
inline constexpr uint32_t kFunctionNever = 0;
inline constexpr uint32_t kFunctionAlways = GL_ALWAYS - GL_NEVER;

// Fields of the fixed-function key word.
inline constexpr uint32_t kFixedKeyAlphaRefShift = 0;
inline constexpr uint32_t kFixedKeyAlphaRefWidth = 16;
inline constexpr uint32_t kFixedKeyAlphaFunctionShift = 16;
inline constexpr uint32_t kFixedKeyAlphaFunctionWidth = 3;

// The alpha-test function of the key: the GL function minus GL_NEVER.
inline void SetAlphaKeyFunction(gles_state& s, uint32_t function)
{
    s.fixed_key = Utils::SetBits(s.fixed_key, function, kFixedKeyAlphaFunctionShift, kFixedKeyAlphaFunctionWidth);
}

void CountChange(gles_context* context, uint32_t counter, bool changed);
// Points the draw state's block of a kind at `block`.
void UseViewportBlock(gles_context* context, gles_viewport_block* block);
// Defaults of the depth-stencil, raster and pixel-store state at creation.
void DepthStencilDefaults(gles_context* context);
void RasterDefaults(gles_context* context);
void PixelStoreDefaults(gles_context* context);
void HintDefaults(gles_context* context);

}  // namespace GlesState

#endif
