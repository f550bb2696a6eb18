// The per-API operation table of a GL context: the eleven commands whose
// work differs between OpenGL ES 1.1 and OpenGL ES 2.0/3.x contexts go
// through it; every other command calls its body directly.
#ifndef GLES_API_GLES_API_TABLE_H
#define GLES_API_GLES_API_TABLE_H

#include <GLES2/gl2.h>

struct gles_context;

struct gles_api_table {
    void (*set_active_texture)(gles_context* context, GLenum texture);
    void (*disable)(gles_context* context, GLenum capability);
    void (*enable)(gles_context* context, GLenum capability);
    void (*get_booleanv)(gles_context* context, GLenum pname, GLboolean* data);
    void (*get_floatv)(gles_context* context, GLenum pname, GLfloat* data);
    void (*get_integerv)(gles_context* context, GLenum pname, GLint* data);
    void (*get_pointerv)(gles_context* context, GLenum pname, void** params);
    void (*get_pointerv_khr)(gles_context* context, GLenum pname, void** params);
    const GLubyte* (*get_string)(gles_context* context, GLenum name);
    void (*hint)(gles_context* context, GLenum target, GLenum mode);
    GLboolean (*is_enabled)(gles_context* context, GLenum capability);
};

#define GLES_API_TABLE_SLOT_COUNT 11u
static_assert(sizeof(gles_api_table) == GLES_API_TABLE_SLOT_COUNT * sizeof(void*), "eleven slots, nothing else");

// The ES1 and the ES2/3 instance; GL context creation stores one of them.
const gles_api_table* gles1_api_table_get(void);
const gles_api_table* gles2_api_table_get(void);

#endif
