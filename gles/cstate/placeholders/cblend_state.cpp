// PLACEHOLDER: see cblend_state.h.
#include "gles/cstate/placeholders/cblend_state.h"

const float* cblend_state_get_constant_color(const cblend_state* state)
{
    return state->constant_color;
}

void cblend_state_set_constant_color(cblend_state* state, float red, float green, float blue, float alpha)
{
    state->constant_color[0] = red;
    state->constant_color[1] = green;
    state->constant_color[2] = blue;
    state->constant_color[3] = alpha;
}

// The word the clear and blit paths read is the sRGB-write byte, 1 unless
// an application turns sRGB writes off; no command can do that before the
// blend-state layer exists, so every blend state holds the default.
unsigned char cblend_state_get_packed_word(const cblend_state*)
{
    return 1;
}
