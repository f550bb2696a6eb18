// PLACEHOLDER: see gles_state_ops.h.
#include "gles/cstate/placeholders/gles_state_ops.h"


#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

namespace {

constexpr uint32_t kErrorInvalidEnum = 1;
constexpr uint32_t kErrorInvalidValue = 2;
constexpr uint32_t kMessageNullOutput = 61;
constexpr uint32_t kMessageHintMode = 28;
constexpr uint32_t kMessageHintTarget = 53;

constexpr GLenum kPerspectiveCorrectionHint = 0x0C50;
constexpr GLenum kPointSmoothHint = 0x0C51;
constexpr GLenum kLineSmoothHint = 0x0C52;
constexpr GLenum kFogHint = 0x0C54;
constexpr GLenum kFragmentShaderDerivativeHint = 0x8B8B;


bool null_output(gles_context* context, const void* out)
{
    if (out == nullptr) {
        gles_set_error(context, kErrorInvalidValue, kMessageNullOutput);
        return true;
    }
    return false;
}

bool hint_mode_valid(gles_context* context, GLenum mode)
{
    if (mode < GL_DONT_CARE || mode > GL_NICEST) {
        gles_set_error(context, kErrorInvalidEnum, kMessageHintMode);
        return false;
    }
    return true;
}

}  // namespace

void gles1_set_active_texture(gles_context*, GLenum)
{
}

void gles_set_active_texture(gles_context*, GLenum)
{
}

void gles1_disable(gles_context*, GLenum)
{
}

void gles2_disable(gles_context*, GLenum)
{
}

void gles1_enable(gles_context*, GLenum)
{
}

void gles2_enable(gles_context*, GLenum)
{
}

void gles1_get_booleanv(gles_context* context, GLenum, GLboolean* data)
{
    null_output(context, data);
}

void gles2_get_booleanv(gles_context* context, GLenum, GLboolean* data)
{
    null_output(context, data);
}

void gles1_get_floatv(gles_context*, GLenum, GLfloat*)
{
}

void gles2_get_floatv(gles_context*, GLenum, GLfloat*)
{
}

void gles1_get_integerv(gles_context*, GLenum, GLint*)
{
}

void gles2_get_integerv(gles_context*, GLenum, GLint*)
{
}

void gles1_hint(gles_context* context, GLenum target, GLenum mode)
{
    if (!hint_mode_valid(context, mode)) {
        return;
    }
    switch (target) {
    case kPerspectiveCorrectionHint:
    case kPointSmoothHint:
    case kLineSmoothHint:
    case kFogHint:
    case GL_GENERATE_MIPMAP_HINT:
        return;
    default:
        gles_set_error(context, kErrorInvalidEnum, kMessageHintTarget);
    }
}

void gles2_hint(gles_context* context, GLenum target, GLenum mode)
{
    if (!hint_mode_valid(context, mode)) {
        return;
    }
    if (target != GL_GENERATE_MIPMAP_HINT && target != kFragmentShaderDerivativeHint) {
        gles_set_error(context, kErrorInvalidEnum, kMessageHintTarget);
    }
}

GLboolean gles1_is_enabled(gles_context*, GLenum)
{
    return GL_FALSE;
}

GLboolean gles2_is_enabled(gles_context*, GLenum)
{
    return GL_FALSE;
}
