// The bodies of glUniform*, glProgramUniform* and glGetUniform*: each
// packs its shape and hands it to the set or get path of gles_uniform.cpp.
#include "gles/cstate/program/gles_uniform.h"

#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_uniform.h"

namespace {

void Current(gles_context* context, GLint location, GLsizei count, uint32_t columns, uint32_t rows,
             uint32_t base_type, uint32_t transpose, const void* values)
{
    gles_uniform_request request{};
    request.count = count;
    request.columns = static_cast<uint8_t>(columns);
    request.rows = static_cast<uint8_t>(rows);
    request.base_type = static_cast<uint8_t>(base_type);
    request.transpose = static_cast<uint8_t>(transpose);
    request.values = values;
    gles_uniform_set(context, &request, location);
}

// The vector and matrix forms refuse a missing value array before anything.
bool Present(gles_context* context, const void* values)
{
    if (values == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return false;
    }
    return true;
}

}  // namespace

void gles_program_uniform1fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 1, 1, value, 0);
}

void gles_program_uniform1i(gles_context* context, GLuint program, GLint location, GLint v0)
{
    const GLint values[] = {v0};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, 1, 1, 1, values, 0);
}

void gles_program_uniform1iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, count, 1, 1, value, 0);
}

void gles_program_uniform1ui(gles_context* context, GLuint program, GLint location, GLuint v0)
{
    const GLuint values[] = {v0};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, 1, 1, 1, values, 0);
}

void gles_program_uniform1uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, count, 1, 1, value, 0);
}

void gles_program_uniform2fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 1, 2, value, 0);
}

void gles_program_uniform2i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1)
{
    const GLint values[] = {v0, v1};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, 1, 1, 2, values, 0);
}

void gles_program_uniform2iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, count, 1, 2, value, 0);
}

void gles_program_uniform2ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1)
{
    const GLuint values[] = {v0, v1};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, 1, 1, 2, values, 0);
}

void gles_program_uniform2uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, count, 1, 2, value, 0);
}

void gles_program_uniform3fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 1, 3, value, 0);
}

void gles_program_uniform3i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1, GLint v2)
{
    const GLint values[] = {v0, v1, v2};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, 1, 1, 3, values, 0);
}

void gles_program_uniform3iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, count, 1, 3, value, 0);
}

void gles_program_uniform3ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1, GLuint v2)
{
    const GLuint values[] = {v0, v1, v2};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, 1, 1, 3, values, 0);
}

void gles_program_uniform3uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, count, 1, 3, value, 0);
}

void gles_program_uniform4fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 1, 4, value, 0);
}

void gles_program_uniform4i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1, GLint v2, GLint v3)
{
    const GLint values[] = {v0, v1, v2, v3};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, 1, 1, 4, values, 0);
}

void gles_program_uniform4iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_INT, count, 1, 4, value, 0);
}

void gles_program_uniform4ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1, GLuint v2, GLuint v3)
{
    const GLuint values[] = {v0, v1, v2, v3};
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, 1, 1, 4, values, 0);
}

void gles_program_uniform4uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_UINT, count, 1, 4, value, 0);
}

void gles_program_uniform_matrix2fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 2, 2, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix2x3fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 2, 3, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix2x4fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 2, 4, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix3fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 3, 3, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix3x2fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 3, 2, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix3x4fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 3, 4, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix4fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 4, 4, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix4x2fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 4, 2, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_program_uniform_matrix4x3fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, 4, 3, value,
                             transpose != GL_FALSE ? 1u : 0u);
}

void gles_uniform1f(gles_context* context, GLint location, GLfloat v0)
{
    const GLfloat values[] = {v0};
    Current(context, location, 1, 1, 1, GLES_UNIFORM_FLOAT, 0, values);
}

void gles_uniform1fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 1, GLES_UNIFORM_FLOAT, 0, value);
}

void gles_uniform1i(gles_context* context, GLint location, GLint v0)
{
    const GLint values[] = {v0};
    Current(context, location, 1, 1, 1, GLES_UNIFORM_INT, 0, values);
}

void gles_uniform1iv(gles_context* context, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 1, GLES_UNIFORM_INT, 0, value);
}

void gles_uniform1ui(gles_context* context, GLint location, GLuint v0)
{
    const GLuint values[] = {v0};
    Current(context, location, 1, 1, 1, GLES_UNIFORM_UINT, 0, values);
}

void gles_uniform1uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 1, GLES_UNIFORM_UINT, 0, value);
}

void gles_uniform2fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 2, GLES_UNIFORM_FLOAT, 0, value);
}

void gles_uniform2i(gles_context* context, GLint location, GLint v0, GLint v1)
{
    const GLint values[] = {v0, v1};
    Current(context, location, 1, 1, 2, GLES_UNIFORM_INT, 0, values);
}

void gles_uniform2iv(gles_context* context, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 2, GLES_UNIFORM_INT, 0, value);
}

void gles_uniform2ui(gles_context* context, GLint location, GLuint v0, GLuint v1)
{
    const GLuint values[] = {v0, v1};
    Current(context, location, 1, 1, 2, GLES_UNIFORM_UINT, 0, values);
}

void gles_uniform2uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 2, GLES_UNIFORM_UINT, 0, value);
}

void gles_uniform3fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 3, GLES_UNIFORM_FLOAT, 0, value);
}

void gles_uniform3i(gles_context* context, GLint location, GLint v0, GLint v1, GLint v2)
{
    const GLint values[] = {v0, v1, v2};
    Current(context, location, 1, 1, 3, GLES_UNIFORM_INT, 0, values);
}

void gles_uniform3iv(gles_context* context, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 3, GLES_UNIFORM_INT, 0, value);
}

void gles_uniform3ui(gles_context* context, GLint location, GLuint v0, GLuint v1, GLuint v2)
{
    const GLuint values[] = {v0, v1, v2};
    Current(context, location, 1, 1, 3, GLES_UNIFORM_UINT, 0, values);
}

void gles_uniform3uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 3, GLES_UNIFORM_UINT, 0, value);
}

void gles_uniform4fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 4, GLES_UNIFORM_FLOAT, 0, value);
}

void gles_uniform4i(gles_context* context, GLint location, const GLint* values)
{
    Current(context, location, 1, 1, 4, GLES_UNIFORM_INT, 0, values);
}

void gles_uniform4iv(gles_context* context, GLint location, GLsizei count, const GLint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 4, GLES_UNIFORM_INT, 0, value);
}

void gles_uniform4ui(gles_context* context, GLint location, const GLuint* values)
{
    Current(context, location, 1, 1, 4, GLES_UNIFORM_UINT, 0, values);
}

void gles_uniform4uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 1, 4, GLES_UNIFORM_UINT, 0, value);
}

void gles_uniform_matrix2fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 2, 2, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix2x3fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 2, 3, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix2x4fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 2, 4, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix3fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 3, 3, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix3x2fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 3, 2, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix3x4fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 3, 4, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix4fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 4, 4, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix4x2fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 4, 2, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}

void gles_uniform_matrix4x3fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value)
{
    if (!Present(context, value)) {
        return;
    }
    Current(context, location, count, 4, 3, GLES_UNIFORM_FLOAT, transpose != GL_FALSE ? 1u : 0u, value);
}
