// PLACEHOLDER blend state of one draw buffer, eight per GL context: only
// its constant colour, which glBlendColor sets.  The blend-state layer is
// built later (classification for the blend unit, dirty marking, and the
// packed byte the clear and blit paths hand the frame manager: its sRGB
// write byte, which keeps its default of 1 until then).
#ifndef GLES_CSTATE_PLACEHOLDERS_CBLEND_STATE_H
#define GLES_CSTATE_PLACEHOLDERS_CBLEND_STATE_H

#define CBLEND_STATE_COUNT 8u

struct cblend_state {
    float constant_color[4];  // red, green, blue, alpha
};

const float* cblend_state_get_constant_color(const cblend_state* state);
unsigned char cblend_state_get_packed_word(const cblend_state* state);
void cblend_state_set_constant_color(cblend_state* state, float red, float green, float blue, float alpha);

#endif
