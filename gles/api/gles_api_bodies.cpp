// The library's instances of the entry layer's own bodies.
#include "gles/api/gles_api_bodies.h"

// Gives ordinary functions to bodies that are templates in the included header, by instantiating
// them with GlesDirect. The wrappers pass the context and their arguments on unchanged and in
// order, so checks and state changes belong in the templates, not here. The primitive bounding box
// is the exception: its body is written out here and stores straight into the context.
void gles_min_sample_shading(gles_context* context, GLfloat value)
{
    gles_min_sample_shading_with<GlesDirect>(context, value);
}

void gles_blend_color(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    gles_blend_color_with<GlesDirect>(context, red, green, blue, alpha);
}

// Checks nothing, flushes nothing, marks nothing: the draw path reads the
// box when it needs it.
void gles_primitive_bounding_box(gles_context* context, GLfloat min_x, GLfloat min_y, GLfloat min_z, GLfloat min_w,
                                 GLfloat max_x, GLfloat max_y, GLfloat max_z, GLfloat max_w)
{
    // Corner 0 is the minimum and corner 1 the maximum, with components in x, y, z, w order, so
    // max_z ends up in bounding_box[1][2]. The draw path has to read the box by the same layout.
    const float box[2][4] = {{min_x, min_y, min_z, min_w}, {max_x, max_y, max_z, max_w}};
    for (uint32_t corner = 0; corner < 2; ++corner) {
        for (uint32_t i = 0; i < 4; ++i) {
            context->bounding_box[corner][i] = box[corner][i];
        }
    }
}

void gles_clear_bufferfi(gles_context* context, GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil)
{
    gles_clear_bufferfi_with<GlesDirect>(context, buffer, drawbuffer, depth, stencil);
}

// The four attribute setters each have a template of their own, so a change to one body does not
// reach the others by itself.
void gles_vertex_attrib1f(gles_context* context, GLuint index, GLfloat x)
{
    gles_vertex_attrib1f_with<GlesDirect>(context, index, x);
}

void gles_vertex_attrib2f(gles_context* context, GLuint index, GLfloat x, GLfloat y)
{
    gles_vertex_attrib2f_with<GlesDirect>(context, index, x, y);
}

void gles_vertex_attrib3f(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z)
{
    gles_vertex_attrib3f_with<GlesDirect>(context, index, x, y, z);
}

void gles_vertex_attrib4f(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    gles_vertex_attrib4f_with<GlesDirect>(context, index, x, y, z, w);
}

// The float uniform setters share one template name, and the number of values passed tells the
// sizes apart: two here, three and four below.
void gles_uniform2f(gles_context* context, GLint location, GLfloat x, GLfloat y)
{
    gles_uniform_f_with<GlesDirect>(context, location, x, y);
}

void gles_uniform3f(gles_context* context, GLint location, GLfloat x, GLfloat y, GLfloat z)
{
    gles_uniform_f_with<GlesDirect>(context, location, x, y, z);
}

void gles_uniform4f(gles_context* context, GLint location, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    gles_uniform_f_with<GlesDirect>(context, location, x, y, z, w);
}

// Here the program is named by the caller and goes before the location. The one- to four-value
// forms again share a single template name.
void gles_program_uniform1f(gles_context* context, GLuint program, GLint location, GLfloat x)
{
    gles_program_uniform_f_with<GlesDirect>(context, program, location, x);
}

void gles_program_uniform2f(gles_context* context, GLuint program, GLint location, GLfloat x, GLfloat y)
{
    gles_program_uniform_f_with<GlesDirect>(context, program, location, x, y);
}

void gles_program_uniform3f(gles_context* context, GLuint program, GLint location, GLfloat x, GLfloat y, GLfloat z)
{
    gles_program_uniform_f_with<GlesDirect>(context, program, location, x, y, z);
}

void gles_program_uniform4f(gles_context* context, GLuint program, GLint location, GLfloat x, GLfloat y, GLfloat z,
                            GLfloat w)
{
    gles_program_uniform_f_with<GlesDirect>(context, program, location, x, y, z, w);
}
