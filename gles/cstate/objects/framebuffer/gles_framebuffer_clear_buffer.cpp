// glClearBuffer{fv,iv,uiv}, which end in the common clear body, and the
// OpenGL ES 1.1 fixed-point clear values.
#include <GLES3/gl32.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "umd/utils/secure/securec.h"

namespace {

// Tells the shared body which entry point called it, since the value arrives as an untyped
// pointer. It decides only which buffers are allowed; the buffer then decides how the words are
// read.
enum class ValueKind { Float, Int, Uint };

// Which buffers a form clears: the float form colour and depth, the
// signed form colour and stencil, the unsigned form colour only.
bool Accepts(ValueKind kind, uint32_t buffer)
{
    switch (buffer) {
    case GL_COLOR:
        return true;
    case GL_DEPTH:
        return kind == ValueKind::Float;
    case GL_STENCIL:
        return kind == ValueKind::Int;
    default:
        return false;
    }
}

// The four 32-bit words of a value, as the command gives them.
void ClearBuffer(gles_context* context, ValueKind kind, uint32_t buffer, int32_t drawbuffer, const void* value)
{
    if (value == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // A known buffer with the wrong form fails here too: GL_DEPTH through the integer forms is an
    // invalid enum, as is GL_STENCIL through the float form.
    if (!Accepts(kind, buffer)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_BUFFER);
        return;
    }
    // The unsigned cast lets one comparison catch both ends of the range, since -1 becomes
    // 0xFFFFFFFF. Depth and stencil have a limit of 1, so only index 0 passes.
    const uint32_t index = static_cast<uint32_t>(drawbuffer);
    const uint32_t limit = buffer == GL_COLOR ? GLES_FRAMEBUFFER_COLOURS : 1;
    if (index >= limit) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DRAWBUFFER);
        return;
    }
    gles_clear_value clear{};
    uint32_t bits = 0;
    if (buffer == GL_COLOR) {
        (void)memcpy_s(clear.colour, sizeof(clear.colour), value, sizeof(clear.colour));
        // Selects a single colour point, where glClear names them all. The context's stored clear
        // values are neither read nor changed.
        bits = GLES_ATTACHMENT_COLOUR(index);
    } else if (buffer == GL_DEPTH) {
        clear.depth = static_cast<const float*>(value)[0];
        bits = GLES_ATTACHMENT_DEPTH;
    } else {
        // Keeps the low 8 bits, as gles_clear does: -1 clears with 0xFF and 256 with 0.
        clear.stencil = static_cast<uint8_t>(static_cast<const int32_t*>(value)[0] & 0xFF);
        bits = GLES_ATTACHMENT_STENCIL;
    }
    gles_clear_masked(context, bits, &clear);
}

}  // namespace

void gles_clear_bufferfv(gles_context* context, uint32_t buffer, int32_t drawbuffer, const float* value)
{
    ClearBuffer(context, ValueKind::Float, buffer, drawbuffer, value);
}

void gles_clear_bufferiv(gles_context* context, uint32_t buffer, int32_t drawbuffer, const int32_t* value)
{
    ClearBuffer(context, ValueKind::Int, buffer, drawbuffer, value);
}

void gles_clear_bufferuiv(gles_context* context, uint32_t buffer, int32_t drawbuffer, const uint32_t* value)
{
    ClearBuffer(context, ValueKind::Uint, buffer, drawbuffer, value);
}

void gles_clear_colorx(gles_context* context, int32_t red, int32_t green, int32_t blue, int32_t alpha)
{
    // Clamping is left to gles_clear_color, after the conversion to float.
    gles_clear_color(context, gles_fixed_to_float(red), gles_fixed_to_float(green), gles_fixed_to_float(blue),
                     gles_fixed_to_float(alpha));
}

void gles_clear_depthx(gles_context* context, int32_t depth)
{
    // The setter clamps the converted value, so 0x8000 stores 0.5 and 0x20000, which is 2.0,
    // stores 1.0.
    gles_set_clear_depth(context, gles_fixed_to_float(depth));
}
