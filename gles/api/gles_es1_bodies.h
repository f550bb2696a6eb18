// The bodies the entry layer owns of OpenGL ES 1.1 commands: the float
// forms of the matrix products, the scalar light-model and material
// setters, and the current colour, normal and texture coordinates.  The
// products and setters hand their values to the fixed-function module's
// shared bodies (gles_fixed.h), so each rule has one definition.  The
// current-value bodies
// are written over the entry policy (gles_entry_policy.h) so that a test
// sees the calls they make.
#ifndef GLES_API_GLES_ES1_BODIES_H
#define GLES_API_GLES_ES1_BODIES_H

#include "gles/api/gles_entry_policy.h"
#include "gles/api/gles_api_bodies.h"
#include "gles/fixed/gles_fixed.h"

void gles_rotatef(gles_context* context, GLfloat angle, GLfloat x, GLfloat y, GLfloat z);
void gles_translatef(gles_context* context, GLfloat x, GLfloat y, GLfloat z);
void gles_scalef(gles_context* context, GLfloat x, GLfloat y, GLfloat z);
void gles_frustumf(gles_context* context, GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_value,
                   GLfloat far_value);
void gles_orthof(gles_context* context, GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_value,
                 GLfloat far_value);
void gles_light_modelf(gles_context* context, GLenum pname, GLfloat value);
void gles_materialf(gles_context* context, GLenum face, GLenum pname, GLfloat value);
void gles_color4f(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void gles_normal3f(gles_context* context, GLfloat nx, GLfloat ny, GLfloat nz);
void gles_multi_tex_coord4f(gles_context* context, GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q);

// The vertex-attribute slots of the ES1 current values.
inline constexpr GLuint kGlesEs1SlotNormal = 0;
inline constexpr GLuint kGlesEs1SlotColour = 3;
inline constexpr GLuint kGlesEs1SlotTexCoord0 = 6;

// Neither step clamps: the colour is kept and published as given.
template <typename B>
void gles_color4f_with(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    B::template call<&gles_set_current_attrib>("gles_set_current_attrib", context, kGlesEs1SlotColour, red, green,
                                               blue, alpha);
    B::template call<&gles_fixed_set_colour_uniform>("gles_fixed_set_colour_uniform", context, red, green, blue,
                                                     alpha);
}

// The normal is not normalised here.
template <typename B>
void gles_normal3f_with(gles_context* context, GLfloat nx, GLfloat ny, GLfloat nz)
{
    B::template call<&gles_set_current_attrib>("gles_set_current_attrib", context, kGlesEs1SlotNormal, nx, ny, nz,
                                               1.0f);
}

template <typename B>
void gles_multi_tex_coord4f_with(gles_context* context, GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q)
{
    const uint32_t unit = static_cast<uint32_t>(target) - GL_TEXTURE0;
    if (unit > kGlesFixedUnits - 1) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TEXTURE_UNIT_RANGE);
        return;
    }
    B::template call<&gles_set_current_attrib>("gles_set_current_attrib", context, kGlesEs1SlotTexCoord0 + unit, s,
                                               t, r, q);
}

#endif
