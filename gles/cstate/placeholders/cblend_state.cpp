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

unsigned char cblend_state_get_packed_word(const cblend_state*)
{
    return 0;
}
