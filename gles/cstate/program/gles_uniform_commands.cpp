// The bodies of glUniform* and glProgramUniform*: each packs its shape
// (base type, columns, rows) and hands it to the set path of
// gles_uniform.cpp.  The commands differ only in that shape, so the
// bodies are written once per form and named by the rows below.
#include "gles/cstate/program/gles_uniform.h"

#include <type_traits>

#include "gles/cstate/state/gles_error.h"

namespace {

// The last branch takes whatever is neither GLfloat nor GLint; the instantiations below reach it
// with GLuint alone, and another type would silently be labelled unsigned.
template <typename T>
constexpr uint32_t kBaseType = std::is_same_v<T, GLfloat> ? GLES_UNIFORM_FLOAT
                               : std::is_same_v<T, GLint> ? GLES_UNIFORM_INT
                                                          : GLES_UNIFORM_UINT;

uint32_t Transposed(GLboolean transpose)
{
    // Any nonzero GLboolean becomes 1, so the set path sees only 0 or 1.
    return transpose != GL_FALSE ? 1u : 0u;
}

// Common end of the glUniform forms. The narrowing to uint8_t loses nothing, as columns and rows
// are 1 to 4 for the callers below, while count and location go on unchecked for gles_uniform_set
// to judge.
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
        // The error is recorded here, so a caller that gets false has only to return.
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return false;
    }
    return true;
}

template <typename T, typename... V>
void CurrentValues(gles_context* context, GLint location, V... v)
{
    // The array lives until this call returns, so the set path has to be done with the pointer by
    // then. Brace initialisation also makes the compiler reject a narrowing argument. Three GLint
    // arguments 7, 8, 9 become one column of three rows with a count of 1.
    const T values[] = {v...};
    Current(context, location, 1, 1, sizeof...(V), kBaseType<T>, 0, values);
}

template <typename T, uint32_t Rows>
void CurrentVector(gles_context* context, GLint location, GLsizei count, const T* value)
{
    // The null test comes before count is looked at, so a null array with a count of 0 still
    // raises the error.
    if (Present(context, value)) {
        Current(context, location, count, 1, Rows, kBaseType<T>, 0, value);
    }
}

template <uint32_t Columns, uint32_t Rows>
void CurrentMatrix(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat* value)
{
    if (Present(context, value)) {
        Current(context, location, count, Columns, Rows, GLES_UNIFORM_FLOAT, Transposed(transpose), value);
    }
}

template <typename T, typename... V>
void ProgramValues(gles_context* context, GLuint program, GLint location, V... v)
{
    const T values[] = {v...};
    // This call takes the base type before the count, and the transpose flag after the values,
    // unlike Current; swapped integer arguments would still compile.
    gles_program_uniform_set(context, program, location, kBaseType<T>, 1, 1, sizeof...(V), values, 0);
}

template <typename T, uint32_t Rows>
void ProgramVector(gles_context* context, GLuint program, GLint location, GLsizei count, const T* value)
{
    if (Present(context, value)) {
        gles_program_uniform_set(context, program, location, kBaseType<T>, count, 1, Rows, value, 0);
    }
}

template <uint32_t Columns, uint32_t Rows>
void ProgramMatrix(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose,
                   const GLfloat* value)
{
    if (Present(context, value)) {
        // Columns come before rows, as in Current: the 2x3 form passes 2 and 3, which is six
        // floats for each matrix.
        gles_program_uniform_set(context, program, location, GLES_UNIFORM_FLOAT, count, Columns, Rows, value,
                                 Transposed(transpose));
    }
}

}  // namespace

// One row per command: its body's name suffix and its shape.  The float
// forms of glUniform{2,3,4}f and glProgramUniform{1,2,3,4}f are the entry
// layer's (gles_api_bodies.cpp), which picks a merge policy for them.
#define GLES_UNIFORM_VALUES(X) \
    X(1i, GLint, (GLint v0), (v0)) \
    X(1ui, GLuint, (GLuint v0), (v0)) \
    X(2i, GLint, (GLint v0, GLint v1), (v0, v1)) \
    X(2ui, GLuint, (GLuint v0, GLuint v1), (v0, v1)) \
    X(3i, GLint, (GLint v0, GLint v1, GLint v2), (v0, v1, v2)) \
    X(3ui, GLuint, (GLuint v0, GLuint v1, GLuint v2), (v0, v1, v2))
#define GLES_UNIFORM_VECTORS(X) \
    X(1fv, GLfloat, 1) X(1iv, GLint, 1) X(1uiv, GLuint, 1) \
    X(2fv, GLfloat, 2) X(2iv, GLint, 2) X(2uiv, GLuint, 2) \
    X(3fv, GLfloat, 3) X(3iv, GLint, 3) X(3uiv, GLuint, 3) \
    X(4fv, GLfloat, 4) X(4iv, GLint, 4) X(4uiv, GLuint, 4)
// The suffix reads columns by rows, and the two numbers after it must repeat it in that order; a
// square form names its size once.
#define GLES_UNIFORM_MATRICES(X) \
    X(2fv, 2, 2) X(2x3fv, 2, 3) X(2x4fv, 2, 4) \
    X(3fv, 3, 3) X(3x2fv, 3, 2) X(3x4fv, 3, 4) \
    X(4fv, 4, 4) X(4x2fv, 4, 2) X(4x3fv, 4, 3)

// Strips the parentheses that let a parameter list with commas travel through a row as one macro
// argument: GLES_UNPAREN (v0, v1) becomes v0, v1.
#define GLES_UNPAREN(...) __VA_ARGS__
// The row for 2i becomes gles_uniform2i(context, location, GLint v0, GLint v1), which calls
// CurrentValues<GLint> with v0 and v1; the number of arguments then sets the rows.
#define GLES_CURRENT_VALUES(suffix, T, params, args) \
    void gles_uniform##suffix(gles_context* context, GLint location, GLES_UNPAREN params) \
    { \
        CurrentValues<T>(context, location, GLES_UNPAREN args); \
    }
#define GLES_PROGRAM_VALUES(suffix, T, params, args) \
    void gles_program_uniform##suffix(gles_context* context, GLuint program, GLint location, GLES_UNPAREN params) \
    { \
        ProgramValues<T>(context, program, location, GLES_UNPAREN args); \
    }
#define GLES_CURRENT_VECTOR(suffix, T, rows) \
    void gles_uniform##suffix(gles_context* context, GLint location, GLsizei count, const T* value) \
    { \
        CurrentVector<T, rows>(context, location, count, value); \
    }
#define GLES_PROGRAM_VECTOR(suffix, T, rows) \
    void gles_program_uniform##suffix(gles_context* context, GLuint program, GLint location, GLsizei count, \
                                      const T* value) \
    { \
        ProgramVector<T, rows>(context, program, location, count, value); \
    }
// The row for 2x4fv becomes gles_uniform_matrix2x4fv, which calls CurrentMatrix<2, 4>.
#define GLES_CURRENT_MATRIX(suffix, columns, rows) \
    void gles_uniform_matrix##suffix(gles_context* context, GLint location, GLsizei count, GLboolean transpose, \
                                     const GLfloat* value) \
    { \
        CurrentMatrix<columns, rows>(context, location, count, transpose, value); \
    }
#define GLES_PROGRAM_MATRIX(suffix, columns, rows) \
    void gles_program_uniform_matrix##suffix(gles_context* context, GLuint program, GLint location, GLsizei count, \
                                             GLboolean transpose, const GLfloat* value) \
    { \
        ProgramMatrix<columns, rows>(context, program, location, count, transpose, value); \
    }

// Each list is expanded twice, so a new row defines both the current-program and the named-program
// body; a command that needs only one of them has to be written by hand, as those below are.
GLES_UNIFORM_VALUES(GLES_CURRENT_VALUES)
GLES_UNIFORM_VALUES(GLES_PROGRAM_VALUES)
GLES_UNIFORM_VECTORS(GLES_CURRENT_VECTOR)
GLES_UNIFORM_VECTORS(GLES_PROGRAM_VECTOR)
GLES_UNIFORM_MATRICES(GLES_CURRENT_MATRIX)
GLES_UNIFORM_MATRICES(GLES_PROGRAM_MATRIX)

// glUniform{4i,4ui} reach their bodies with the four values packed by the
// entry row (PackFourValues); their program forms take them one by one.
void gles_uniform1f(gles_context* context, GLint location, GLfloat v0)
{
    // A 1f row in the value list would also define gles_program_uniform1f, which belongs to the
    // entry layer.
    CurrentValues<GLfloat>(context, location, v0);
}

void gles_uniform4i(gles_context* context, GLint location, const GLint* values)
{
    // The pointer goes on without the Present check, so the caller must supply four readable
    // values.
    Current(context, location, 1, 1, 4, GLES_UNIFORM_INT, 0, values);
}

void gles_uniform4ui(gles_context* context, GLint location, const GLuint* values)
{
    Current(context, location, 1, 1, 4, GLES_UNIFORM_UINT, 0, values);
}

void gles_program_uniform4i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1, GLint v2,
                            GLint v3)
{
    // A 4i row in the value list would also produce a current-program form taking four separate
    // values, at odds with the packed one above.
    ProgramValues<GLint>(context, program, location, v0, v1, v2, v3);
}

void gles_program_uniform4ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1, GLuint v2,
                             GLuint v3)
{
    ProgramValues<GLuint>(context, program, location, v0, v1, v2, v3);
}
