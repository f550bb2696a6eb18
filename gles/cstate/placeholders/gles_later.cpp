// PLACEHOLDER: see gles_later.h.
#include "gles/cstate/placeholders/gles_later.h"

#include <stdlib.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"

namespace {

// Gives a draw state its defaults and its one allocation, a zeroed side record that
// cstate_draw_state_term frees.
constexpr size_t kDrawStateSideRecord = 64;

}  // namespace

void gles_texture_refresh_for_context(void*, gles_context*)
{
}

int cstate_draw_state_init(gles_context*, gles_draw_state* state)
{
    *state = gles_draw_state{};
    state->side_record = calloc(1, kDrawStateSideRecord);
    state->active_draw_buffers = 1;
    // On failure the record is null, so cstate_draw_state_term may still be called, and may be
    // called twice.
    return state->side_record != nullptr ? 0 : 2;
}

void cstate_draw_state_term(gles_draw_state* state)
{
    free(state->side_record);
    state->side_record = nullptr;
}

int cstate_draw_state_complete(gles_context*)
{
    return 0;
}
