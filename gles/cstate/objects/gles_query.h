// State queries: the typed glGet* bodies of both API versions, the shared
// pname switch, the 65,536-slot getter table of OpenGL ES 2.0/3.x, the
// OpenGL ES 1.1 switch, the indexed queries, internal-format and shader
// precision queries.
#ifndef GLES_CSTATE_OBJECTS_GLES_QUERY_H
#define GLES_CSTATE_OBJECTS_GLES_QUERY_H

#include <GLES3/gl32.h>
#include <GLES/gl.h>
#include <stdint.h>

#include <array>

// Declares how GL state is read back: plain queries by pname, indexed queries by pname and index,
// and two separate calls for internal formats and shader precision. Callers choose the answer's
// type by choosing the typed entry point, and the values go through the caller's own pointer. The
// indexed bodies return 1 once they have written their values and 0 after recording an error, in
// which case the output is untouched.
struct gles_context;

#define GLES_QUERY_BUFFER_BYTES 64u

struct gles_state_query {
    gles_context* context;
    uint32_t pname;
    void* output;
    uint32_t destination_type;
    uint32_t source_type;
    uint32_t result;
    uint32_t convert;
    const uint32_t* enable_bits;
    uint32_t count;
    // 64 bytes hold sixteen 32-bit or eight 64-bit values, and the 8-byte alignment lets a 64-bit
    // value be read in place.
    alignas(8) uint8_t values[GLES_QUERY_BUFFER_BYTES];
};

typedef void (*gles_state_getter)(gles_state_query* query);
#define GLES_STATE_GETTER_SLOTS 65536u
// One slot for each 16-bit pname, 0x0000 to 0xFFFF; a GLenum is wider, so a larger pname needs a
// bounds check before it indexes the table.
extern const std::array<gles_state_getter, GLES_STATE_GETTER_SLOTS> gles_state_getters;

int gles_get_booleanv(gles_context* context, GLenum pname, GLboolean* params);
int gles_get_floatv(gles_context* context, GLenum pname, GLfloat* params);
int gles_get_integerv(gles_context* context, GLenum pname, GLint* params);
int gles_get_integer64v(gles_context* context, GLenum pname, GLint64* params);
int gles_get_fixedv(gles_context* context, GLenum pname, GLfixed* params);
int gles_get_common_state(gles_context* context, GLenum pname, void* params, uint32_t requested_type);

// Operation-table slots 3, 4 and 5 of each API version.
void gles1_get_booleanv(gles_context* context, GLenum pname, GLboolean* params);
void gles1_get_floatv(gles_context* context, GLenum pname, GLfloat* params);
void gles1_get_integerv(gles_context* context, GLenum pname, GLint* params);
void gles2_get_booleanv(gles_context* context, GLenum pname, GLboolean* params);
void gles2_get_floatv(gles_context* context, GLenum pname, GLfloat* params);
void gles2_get_integerv(gles_context* context, GLenum pname, GLint* params);

int gles_get_booleani_v(gles_context* context, GLenum pname, GLuint index, GLboolean* params);
int gles_get_integeri_v(gles_context* context, GLenum pname, GLuint index, GLint* params);
int gles_get_integer64i_v(gles_context* context, GLenum pname, GLuint index, GLint64* params);
void gles_get_internalformativ(gles_context* context, GLenum target, GLenum internalformat, GLenum pname,
                               GLsizei buf_size, GLint* params);
void gles_get_shader_precision_format(gles_context* context, GLenum shadertype, GLenum precisiontype, GLint* range,
                                      GLint* precision);

#endif
