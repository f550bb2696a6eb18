// PLACEHOLDER: see gles_state_ops.h.
#include "gles/cstate/placeholders/gles_state_ops.h"

#include <stdio.h>

#include "gles/base/base_kmd.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

namespace {

constexpr uint32_t kErrorInvalidEnum = 1;
constexpr uint32_t kErrorInvalidValue = 2;
constexpr uint32_t kMessageNullOutput = 61;
constexpr uint32_t kMessagePointerName = 11;
constexpr uint32_t kMessageStringName = 52;
constexpr uint32_t kMessageHintMode = 28;
constexpr uint32_t kMessageHintTarget = 53;

constexpr GLenum kDebugCallbackFunction = 0x8244;
constexpr GLenum kDebugCallbackUserParam = 0x8245;
constexpr GLenum kPerspectiveCorrectionHint = 0x0C50;
constexpr GLenum kPointSmoothHint = 0x0C51;
constexpr GLenum kLineSmoothHint = 0x0C52;
constexpr GLenum kFogHint = 0x0C54;
constexpr GLenum kFragmentShaderDerivativeHint = 0x8B8B;

const char kVendor[] = "QORVIX";
const char kGles1Version[] = "OpenGL ES-CM 1.1 Z4N0";
const char kShadingLanguageVersion[] = "OpenGL ES GLSL ES 3.20";
// The extension strings belong to the GL context state, built later.
const char kNoExtensions[] = "";

bool null_output(gles_context* context, const void* out)
{
    if (out == nullptr) {
        gles_set_error(context, kErrorInvalidValue, kMessageNullOutput);
        return true;
    }
    return false;
}

const GLubyte* common_string(gles_context* context, GLenum name)
{
    switch (name) {
    case GL_VENDOR:
        return reinterpret_cast<const GLubyte*>(kVendor);
    case GL_RENDERER:
        return reinterpret_cast<const GLubyte*>(context->driver_context != nullptr
                                                    ? base_gpu_name(context->driver_context)
                                                    : nullptr);
    case GL_EXTENSIONS:
        return reinterpret_cast<const GLubyte*>(kNoExtensions);
    default:
        return nullptr;
    }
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

// No debug callback and no client arrays exist yet: every pointer is null.
void gles1_get_pointerv(gles_context* context, GLenum, void** params)
{
    if (!null_output(context, params)) {
        *params = nullptr;
    }
}

void gles2_get_pointerv(gles_context* context, GLenum pname, void** params)
{
    if (null_output(context, params)) {
        return;
    }
    if (pname != kDebugCallbackFunction && pname != kDebugCallbackUserParam) {
        gles_set_error(context, kErrorInvalidEnum, kMessagePointerName);
        return;
    }
    *params = nullptr;
}

const GLubyte* gles1_get_string(gles_context* context, GLenum name)
{
    if (name == GL_VERSION) {
        return reinterpret_cast<const GLubyte*>(kGles1Version);
    }
    const GLubyte* text = common_string(context, name);
    if (text == nullptr) {
        gles_set_error(context, kErrorInvalidEnum, kMessageStringName);
    }
    return text;
}

const GLubyte* gles2_get_string(gles_context* context, GLenum name)
{
    // "OpenGL ES 3.2 Z4N0" and its terminator fill the buffer exactly.
    static char version[19];
    static const int formatted = snprintf(version, sizeof(version), "%s %s", "OpenGL ES 3.2", "Z4N0");
    (void)formatted;
    if (name == GL_VERSION) {
        return reinterpret_cast<const GLubyte*>(version);
    }
    if (name == GL_SHADING_LANGUAGE_VERSION) {
        return reinterpret_cast<const GLubyte*>(kShadingLanguageVersion);
    }
    const GLubyte* text = common_string(context, name);
    if (text == nullptr) {
        gles_set_error(context, kErrorInvalidEnum, kMessageStringName);
    }
    return text;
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
