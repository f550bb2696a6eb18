// The library's instances of the entry layer's own OpenGL ES 1.1 bodies.
#include "gles/api/gles_es1_bodies.h"

#include "gles/cstate/state/gles_error.h"

// Gives the float ES 1.1 commands plain functions that hold almost no logic. Matrix commands pass
// their arguments on unchanged, and scalar setters become one-element calls of the vector setters.
// Current-value commands instantiate the header's templates with GlesDirect.
void gles_rotatef(gles_context* context, GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    gles_fixed_rotate(context, angle, x, y, z);
}

void gles_translatef(gles_context* context, GLfloat x, GLfloat y, GLfloat z)
{
    gles_fixed_translate(context, x, y, z);
}

void gles_scalef(gles_context* context, GLfloat x, GLfloat y, GLfloat z)
{
    gles_fixed_scale(context, x, y, z);
}

void gles_frustumf(gles_context* context, GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_value,
                   GLfloat far_value)
{
    gles_fixed_frustum(context, left, right, bottom, top, near_value, far_value);
}

void gles_orthof(gles_context* context, GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat near_value,
                 GLfloat far_value)
{
    gles_fixed_ortho(context, left, right, bottom, top, near_value, far_value);
}

// The scalar form sets only GL_LIGHT_MODEL_TWO_SIDE; the ambient colour
// needs the vector form.
void gles_light_modelf(gles_context* context, GLenum pname, GLfloat value)
{
    // The pointer is to this call's own parameter, so it is good only until the call returns.
    gles_light_modelfv(context, pname, &value, 1);
}

// The scalar form sets only the shininess.
void gles_materialf(gles_context* context, GLenum face, GLenum pname, GLfloat value)
{
    // Only the two-faced case is refused here: GL_FRONT with GL_AMBIENT still goes on to
    // gles_materialfv.
    if (face == GL_FRONT_AND_BACK && pname != GL_SHININESS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_materialfv(context, face, pname, &value, 1);
}

void gles_color4f(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    // Writes attribute slot 3 first, then the colour uniform.
    gles_color4f_with<GlesDirect>(context, red, green, blue, alpha);
}

void gles_normal3f(gles_context* context, GLfloat nx, GLfloat ny, GLfloat nz)
{
    // Slot 0 takes four components, so w is filled with 1.0.
    gles_normal3f_with<GlesDirect>(context, nx, ny, nz);
}

void gles_multi_tex_coord4f(gles_context* context, GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q)
{
    // The unit is target minus GL_TEXTURE0, unsigned, so a smaller target wraps high and fails the
    // same range check. An accepted GL_TEXTURE1 writes slot 6 + 1 = 7.
    gles_multi_tex_coord4f_with<GlesDirect>(context, target, s, t, r, q);
}
