// PLACEHOLDER: see gles_entry_bodies.h.
#include "gles/cstate/placeholders/gles_entry_bodies.h"

#include <type_traits>

#include "gles/cstate/placeholders/cblend_state.h"

namespace {

template <typename R>
R NoEffect(long long value)
{
    if constexpr (std::is_void_v<R>) {
        (void)value;
    } else if constexpr (std::is_pointer_v<R>) {
        (void)value;
        return nullptr;
    } else {
        return static_cast<R>(value);
    }
}

}  // namespace

// The bodies read none of their arguments yet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define GLES_ENTRY_BODY(ret, name, params, no_effect) \
    ret name params                                   \
    {                                                 \
        return NoEffect<ret>(no_effect);              \
    }
#include "gles/cstate/placeholders/gles_entry_bodies.inc"
#undef GLES_ENTRY_BODY

void gles_set_line_width_state(gles_context* context, float width)
{
}

int gles_fixed_is_enabled(gles_context* context, GLenum capability)
{
    return 0;
}

void gles_set_current_attrib(gles_context* context, GLuint slot, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
}

void gles_uniform_set(gles_context* context, const gles_uniform_request* request, GLint location)
{
}

void gles_program_uniform_set(gles_context* context, GLuint program, GLint location, uint32_t base_type,
                              GLsizei count, uint32_t columns, uint32_t rows, const void* values, uint32_t transpose)
{
}

void gles_clear_masked(gles_context* context, uint32_t mask, const gles_clear_value* value)
{
}
#pragma GCC diagnostic pop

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
